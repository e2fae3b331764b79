#include "core/base/printable.h"

#include <gtest/gtest.h>

namespace orvel {
namespace {

TEST(PrintableTest, EscapesWhatCouldForgeALineOrDriveATerminal) {
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain text", "abc 123 C:\\photos\\a.jpg", "abc 123 C:\\photos\\a.jpg"},
        {"Chinese and emoji stay", "照片_1.jpg \xF0\x9F\x98\x80", "照片_1.jpg \xF0\x9F\x98\x80"},
        {"a newline forging an entry", "x\n2024-01-01 00:00:00.000: fake",
         "x\\n2024-01-01 00:00:00.000: fake"},
        {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
        {"ESC sequence", "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
        {"C1 control (U+009B CSI)",
         "a\xC2\x9B"
         "b",
         "a\\u{009b}b"},
        {"line separator and bidi override",
         "a\xE2\x80\xA8"
         "b\xE2\x80\xAE"
         "c",
         "a\\u{2028}b\\u{202e}c"},
        {"invalid bytes",
         "a\xFF\xC0\xAF"
         "b",
         "a\\xff\\xc0\\xafb"},
        {"truncated sequence at the end", "a\xE4\xB8", "a\\xe4\\xb8"},
        {"surrogate encoded", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(printable(c.in), c.out);
    }
}

// Long plain runs are skipped several bytes at a time: a byte to escape is found at any place in
// them, and the printable ASCII at the edges (space, tilde) is kept.
TEST(PrintableTest, FindsWhatToEscapeAtAnyPlaceInALongLine) {
    // Each pair holds an inserted input and its expected output. 0x1f and 0x7f sit just outside
    // printable ASCII, while space and tilde are its two edges and must survive, as must the
    // three-byte CJK character.
    const std::pair<std::string, std::string> inserts[] = {
        {"\x1f", "\\x1f"}, {"\x7f", "\\x7f"},
        {"\n", "\\n"},     {std::string(1, '\0'), "\\x00"},
        {"\xff", "\\xff"}, {"\xE7\x85\xA7", "\xE7\x85\xA7"},
        {" ", " "},        {"~", "~"},
    };
    // With 24 letters there are 25 insert positions, so the odd byte falls on every offset of any
    // chunk width up to 24.
    const std::string plain = "abcdefghijklmnopqrstuvwx";
    for (const auto& [in, out] : inserts) {
        for (size_t at = 0; at <= plain.size(); ++at) {
            SCOPED_TRACE(testing::Message()
                         << "byte " << testing::PrintToString(in) << " at " << at);
            EXPECT_EQ(printable(plain.substr(0, at) + in + plain.substr(at)),
                      plain.substr(0, at) + out + plain.substr(at));
        }
    }
}

}  // namespace
}  // namespace orvel
