#include "core/base/printable.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace orvel {
namespace {

// Length of the strict UTF-8 sequence at s[i] and its code point; 0 when it is not one.
size_t decode(std::string_view s, size_t i, uint32_t& cp) {
    const auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
    const uint8_t c = b(0);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    size_t n;
    uint32_t min;
    if ((c & 0xE0) == 0xC0) {
        n = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

// Whether all eight bytes are printable ASCII (0x20 to 0x7E); false may also mean "look closer".
bool plainAscii8(const char* p) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    const uint64_t below = (x - 0x20 * ones) & ~x & highs;  // some byte < 0x20
    const uint64_t above = (x + ones) | x;                  // some byte >= 0x7F (or a carry)
    return ((below | above) & highs) == 0;
}

bool needsEscape(uint32_t cp) {
    return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string printable(std::string_view text) {
    std::string out;
    appendPrintable(out, text);
    return out;
}

void appendPrintable(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size());
    char buf[16];
    // Text that needs no escape, the bulk of every log line (Chinese included), is copied in runs.
    size_t run = 0;
    auto flush = [&](size_t to) { out.append(text.data() + run, to - run); };
    for (size_t i = 0; i < text.size();) {
        while (i + 8 <= text.size() && plainAscii8(text.data() + i)) i += 8;
        if (i == text.size()) break;
        const auto c = static_cast<uint8_t>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            ++i;
            continue;
        }
        uint32_t cp = 0;
        const size_t n = decode(text, i, cp);
        if (n != 0 && !needsEscape(cp)) {
            i += n;
            continue;
        }
        flush(i);
        if (n == 0) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
            out += buf;
            ++i;
        } else {
            if (cp == '\n') {
                out += "\\n";
            } else if (cp == '\r') {
                out += "\\r";
            } else if (cp == '\t') {
                out += "\\t";
            } else if (cp < 0x80) {
                std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
                out += buf;
            } else {
                std::snprintf(buf, sizeof buf, "\\u{%04x}", static_cast<unsigned>(cp));
                out += buf;
            }
            i += n;
        }
        run = i;
    }
    flush(text.size());
}

}  // namespace orvel
