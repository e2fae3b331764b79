/*
 * Writes each event as one JSON line stamped with milliseconds since open, flushing after every
 * line. An empty path leaves the file unset, so every write does nothing.
 */
#include "sim_journal.hpp"

namespace orvel::sim {

Journal::~Journal() {
    if (_file) std::fclose(_file);
}

bool Journal::open(const std::string& path) {
    if (path.empty()) return true;
    _file = std::fopen(path.c_str(), "a");
    // Resetting the start here makes the ms stamps count from open rather than from construction.
    _start = std::chrono::steady_clock::now();
    return _file != nullptr;
}

void Journal::write(const char* event, Json fields) {
    if (!_file) return;
    Json line = Json::object();
    line["ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - _start)
                     .count();
    line["event"] = event;
    for (auto& [key, value] : fields.items()) line[key] = std::move(value);
    std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), _file);
    std::fflush(_file);
}

}  // namespace orvel::sim
