#include "core/upload/batch/format.h"

#include <cmath>
#include <cstdio>

namespace orvel {

std::string formatBytes(double bytes) {
    static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (!(bytes > 0) || !std::isfinite(bytes)) bytes = 0;
    int unit = 0;
    while (bytes >= 1024 && unit < 6) {
        bytes /= 1024;
        ++unit;
    }
    char out[48];
    if (unit == 0)
        std::snprintf(out, sizeof out, "%.0f B", std::floor(bytes));
    else
        std::snprintf(out, sizeof out, "%.1f %s", bytes, units[unit]);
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
