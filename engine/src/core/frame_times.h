// Per-frame times for the window's benchmarks: with ORVEL_ENGINE_FRAME_TIMES=FILE set, each
// thread that makes frames keeps one line per frame and appends them to FILE when it stops
// ("LABEL WALL_MS DURATION_US", wall clock in milliseconds since the epoch so a script can cut
// out the stretch it drove). Off, it costs one branch a frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace orvel::engine {

class FrameTimes {
  public:
    explicit FrameTimes(const char* label) : _label(label) {
        if (const char* path = std::getenv("ORVEL_ENGINE_FRAME_TIMES"); path && *path) {
            _path = path;
            _samples.reserve(4096);
        }
    }
    ~FrameTimes() { flush(); }
    FrameTimes(const FrameTimes&) = delete;
    FrameTimes& operator=(const FrameTimes&) = delete;

    void add(std::chrono::steady_clock::duration took) {
        // A bound, so a window left open for days does not grow without end.
        if (_path.empty() || _samples.size() >= kMaxSamples) return;
        using namespace std::chrono;
        _samples.push_back(
            {duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count(),
             duration_cast<microseconds>(took).count()});
    }

    void flush() {
        if (_path.empty() || _samples.empty()) return;
        std::ofstream out(_path, std::ios::app);
        for (const auto& s : _samples) out << _label << ' ' << s.wallMs << ' ' << s.us << '\n';
        _samples.clear();
    }

  private:
    static constexpr std::size_t kMaxSamples = 1u << 20;
    struct Sample {
        std::int64_t wallMs, us;
    };
    const char* _label;
    std::string _path;
    std::vector<Sample> _samples;
};

}  // namespace orvel::engine
