// One JSON object per line for every event a simulator sees, written through at once so a test
// can read the file while the simulator runs.
#pragma once

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace orvel::sim {

using Json = nlohmann::ordered_json;

class Journal {
  public:
    Journal() = default;
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Empty path: journaling off. Returns false when the file cannot be opened.
    bool open(const std::string& path);
    bool enabled() const { return _file != nullptr; }

    // Writes {"ms": <since open>, "event": name, ...fields}.
    void write(const char* event, Json fields = Json::object());

  private:
    std::FILE* _file = nullptr;
    std::chrono::steady_clock::time_point _start = std::chrono::steady_clock::now();
};

}  // namespace orvel::sim
