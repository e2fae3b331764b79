/*
 * Checks isStrictUtf8 against a table of byte sequences. ASCII, three- and four-byte characters,
 * the largest code point and empty input pass. Overlong forms, surrogates, values above U+10FFFF,
 * truncation at the end, stray or wrong continuation bytes and an impossible lead byte fail.
 */
#include "core/protocol/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvel {
namespace {

struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool valid;
};

TEST(Utf8, StrictDecodingRules) {
    const Case cases[] = {
        {"ascii", {'a', 'b', '{', '}'}, true},
        {"chinese", {0xE4, 0xB8, 0xAD, 0xE6, 0x96, 0x87}, true},
        {"four-byte emoji", {0xF0, 0x9F, 0x98, 0x80}, true},
        {"largest code point", {0xF4, 0x8F, 0xBF, 0xBF}, true},
        {"empty", {}, true},
        {"overlong slash", {0xC0, 0xAF}, false},
        {"overlong three-byte", {0xE0, 0x80, 0xAF}, false},
        {"overlong four-byte", {0xF0, 0x80, 0x80, 0xAF}, false},
        {"surrogate", {0xED, 0xA0, 0x80}, false},
        {"above U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, false},
        {"truncated at end", {'a', 0xE4, 0xB8}, false},
        {"lone continuation", {0x80}, false},
        {"bad continuation", {0xE4, 0x41, 0xAD}, false},
        {"invalid lead byte", {0xFF}, false},
    };
    for (const auto& c : cases) {
        // One bad sequence anywhere makes the whole buffer invalid, as the truncated case after a
        // valid 'a' shows.
        EXPECT_EQ(isStrictUtf8(c.bytes.data(), c.bytes.size()), c.valid) << c.name;
    }
}

}  // namespace
}  // namespace orvel
