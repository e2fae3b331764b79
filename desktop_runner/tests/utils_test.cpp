/*
 * Checks the strict UTF-16 to UTF-8 conversion against fixed cases, and checks argument collection
 * by starting this test binary again as a child in the "arguments" mode and comparing what it
 * prints. The child writes the argument count and then each argument in hex, so the comparison is
 * byte-exact whatever the console's encoding.
 */
#include "utils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

struct WideCase {
    const char* name;
    const wchar_t* input;
    std::string expected;
};

// Every ill-formed surrogate case expects an empty result rather than a partial string, because
// the conversion fails as a whole.
const WideCase kWideCases[] = {
    {"null", nullptr, ""},
    {"empty", L"", ""},
    {"ascii", L"orvel upload", "orvel upload"},
    {"chinese", L"\u8fde\u63a5", "\xe8\xbf\x9e\xe6\x8e\xa5"},
    {"surrogate pair", L"\xd83d\xde00", "\xf0\x9f\x98\x80"},
    {"unpaired high surrogate", L"a\xd800z", ""},
    {"unpaired low surrogate", L"\xdc00", ""},
    {"high surrogate at end", L"abc\xd83d", ""},
};

class WideToUtf8Test : public testing::TestWithParam<WideCase> {};

TEST_P(WideToUtf8Test, ConvertsStrictly) {
    EXPECT_EQ(WideToUtf8(GetParam().input), GetParam().expected);
}

// gtest accepts only letters, digits and underscores in parameter names, so spaces in the case
// names become underscores.
INSTANTIATE_TEST_SUITE_P(Cases, WideToUtf8Test, testing::ValuesIn(kWideCases),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 if (c == ' ') c = '_';
                             }
                             return name;
                         });

// Each byte becomes two lowercase hex digits, high nibble first: "a" (0x61) gives "61", and an
// empty argument gives nothing between the angle brackets.
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

struct ArgumentsCase {
    const char* name;
    const wchar_t* tail;  // what follows the program name on the command line
    std::vector<std::string> expected;
};

// The surrogate case expects three entries, because the invalid middle argument still takes its
// slot as an empty string.
const ArgumentsCase kArgumentsCases[] = {
    {"two", L" a \"b c\"", {"a", "b c"}},
    {"none", L"", {}},
    {"unpaired surrogate in the middle", L" x \xd800 y", {"x", "", "y"}},
    {"empty and non ascii", L" \"\" \u8def\u5f84", {"", "\xe8\xb7\xaf\xe5\xbe\x84"}},
};

class CollectArgumentsTest : public testing::TestWithParam<ArgumentsCase> {};

// Runs this binary as a child started with the command line and reads back what it collected.
TEST_P(CollectArgumentsTest, SkipsProgramNameAndKeepsPositions) {
    const ArgumentsCase& c = GetParam();
    const ChildResult child =
        RunChild(Quoted(SelfPath()) + c.tail, {{L"ORVEL_WIN_TEST_CHILD", L"arguments"}});
    ASSERT_TRUE(child.finished);
    ASSERT_EQ(child.exitCode, 0u) << child.err;

    // For the "two" case the expected text is "2\n<61>\n<622063>\n": the count line, then one
    // "<hex>" line per argument.
    std::string expected = std::to_string(c.expected.size()) + "\n";
    for (const std::string& argument : c.expected) expected += "<" + hex(argument) + ">\n";
    EXPECT_EQ(child.out, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, CollectArgumentsTest, testing::ValuesIn(kArgumentsCases),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 if (c == ' ') c = '_';
                             }
                             return name;
                         });

}  // namespace
