#include "core/base/print.h"

#include "core/base/state_dir.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <system_error>

#if defined(__GLIBC__)
#include <cxxabi.h>
#include <execinfo.h>
#endif

namespace orvel {
namespace {

struct LogState {
    std::mutex mutex;
    std::filesystem::path path = "app_log.txt";
    std::map<int, LogObserver> observers;
    int nextObserver = 1;
};

LogState& state() {
    static LogState s;
    return s;
}

// Opened and closed per entry so that nothing is held open and entries of a crashed run survive.
void appendEntry(const std::string& entry) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
#ifdef _WIN32
    FILE* f = _wfopen(s.path.wstring().c_str(), L"ab");
#else
    FILE* f = std::fopen(s.path.c_str(), "ab");
#endif
    if (f != nullptr) {
        std::fwrite(entry.data(), 1, entry.size(), f);
        std::fclose(f);
    }
    for (auto& [id, observer] : s.observers) {
        try {
            observer(entry);
        } catch (...) {
        }
    }
}

}  // namespace

std::string formatTimestamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
    auto seconds = static_cast<std::time_t>(micros / 1000000);
    long fraction = static_cast<long>(micros % 1000000);
    if (fraction < 0) {
        fraction += 1000000;
        seconds -= 1;
    }
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    char buf[64];
    const int millis = static_cast<int>(fraction / 1000);
    const int micro = static_cast<int>(fraction % 1000);
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                          local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                          local.tm_sec, millis);
    if (micro != 0) {
        std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), "%03d", micro);
    }
    return buf;
}

std::string nowText() { return formatTimestamp(std::chrono::system_clock::now()); }

void logPrint(std::string_view text) {
    try {
        std::string entry = nowText();
        entry.append(": ").append(text).push_back('\n');
        appendEntry(entry);
    } catch (...) {
    }
}

void logError(std::string_view error, std::string_view stack) {
    try {
        std::string entry = nowText();
        entry.append(": ERROR - ").append(error).push_back('\n');
        entry.append(stack).push_back('\n');
        appendEntry(entry);
    } catch (...) {
    }
}

void reportUncaught(std::exception_ptr error) {
    std::string text = "unknown error";
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
    }
    logError(text, currentStackTrace());
}

std::string currentStackTrace() {
#if defined(__GLIBC__)
    void* frames[48];
    const int count = backtrace(frames, 48);
    char** symbols = backtrace_symbols(frames, count);
    std::string out;
    for (int i = 1; i < count; ++i) {
        if (i > 1) out.push_back('\n');
        out += "#" + std::to_string(i - 1) + "      ";
        out += symbols != nullptr ? symbols[i] : "?";
    }
    std::free(symbols);
    return out;
#else
    return "#0      <stack trace not available>";
#endif
}

void setLogFilePath(std::filesystem::path path) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.path = std::move(path);
}

std::filesystem::path logFilePath() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.path;
}

bool ensureLogFile() {
    auto path = logFilePath();
    // The bare default name means the working directory, unless that cannot be written to.
    if (const auto placed = placeOutput(path); placed != path) {
        path = placed;
        setLogFilePath(path);
    }
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
#ifdef _WIN32
    FILE* f = _wfopen(path.wstring().c_str(), L"ab");
#else
    FILE* f = std::fopen(path.c_str(), "ab");
#endif
    if (f == nullptr) return false;
    std::fclose(f);
    return true;
}

int addLogObserver(LogObserver observer) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    const int id = s.nextObserver++;
    s.observers.emplace(id, std::move(observer));
    return id;
}

void removeLogObserver(int id) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.observers.erase(id);
}

}  // namespace orvel
