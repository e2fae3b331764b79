// Byte counts and durations as both front ends print them: binary units (KiB, MiB, ...), one
// decimal above a KiB, and m:ss or h:mm:ss.
#pragma once

#include <cstdint>
#include <string>

namespace orvel {

// "0 B", "1023 B", "1.0 KiB", "1.5 MiB"; negative counts read as 0.
std::string formatBytes(int64_t bytes);
std::string formatBytes(double bytes);
// "0:07", "12:00", "1:02:03"; "--:--" when unknown (negative or not finite).
std::string formatDuration(double seconds);

}  // namespace orvel
