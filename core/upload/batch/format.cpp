#include "core/upload/batch/format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace orvel {

namespace {

const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};

// A whole number of bytes below 2^53 (every file size), in integers: one line per sent file asks
// for this, and printf's floating point costs more than the rest of the line. Rounds as "%.1f"
// does: to nearest, an exact half to even.
std::string wholeBytes(uint64_t bytes) {
    char out[48];
    char* p = out;
    if (bytes < 1024) {
        p = std::to_chars(p, out + sizeof out, bytes).ptr;
        *p++ = ' ';
        *p++ = 'B';
        return std::string(out, p);
    }
    int unit = 0;
    uint64_t scale = 1;
    while (bytes / scale >= 1024 && unit < 6) {
        scale *= 1024;
        ++unit;
    }
    uint64_t tenths = bytes * 10 / scale;
    const uint64_t rest = bytes * 10 % scale;
    if (2 * rest > scale || (2 * rest == scale && (tenths & 1) != 0)) ++tenths;
    p = std::to_chars(p, out + sizeof out, tenths / 10).ptr;
    *p++ = '.';
    *p++ = static_cast<char>('0' + tenths % 10);
    *p++ = ' ';
    for (const char* u = kUnits[unit]; *u != 0;) *p++ = *u++;
    return std::string(out, p);
}

}  // namespace

std::string formatBytes(double bytes) {
    if (!(bytes > 0) || !std::isfinite(bytes)) bytes = 0;
    if (bytes < 9007199254740992.0 && bytes == std::floor(bytes))
        return wholeBytes(static_cast<uint64_t>(bytes));
    int unit = 0;
    while (bytes >= 1024 && unit < 6) {
        bytes /= 1024;
        ++unit;
    }
    char out[48];
    if (unit == 0)
        std::snprintf(out, sizeof out, "%.0f B", std::floor(bytes));
    else
        std::snprintf(out, sizeof out, "%.1f %s", bytes, kUnits[unit]);
    return out;
}

std::string formatBytes(int64_t bytes) {
    return formatBytes(static_cast<double>(bytes));
}

std::string formatDuration(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 1e12) return "--:--";
    const long long s = static_cast<long long>(seconds + 0.5);
    char out[48];
    if (s >= 3600)
        std::snprintf(out, sizeof out, "%lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
    else
        std::snprintf(out, sizeof out, "%lld:%02lld", s / 60, s % 60);
    return out;
}

}  // namespace orvel
