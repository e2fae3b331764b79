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

}  // namespace
}  // namespace orvel
