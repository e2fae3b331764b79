#include "core/base/print.h"

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/base/printable.h"
#include "core/base/state_dir.h"

#if defined(__GLIBC__)
#include <cxxabi.h>
#include <execinfo.h>
#endif
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace orvel {
namespace {

struct PeerBudget {
    double tokens = -1;  // below zero: not started, the first use fills it
    std::chrono::steady_clock::time_point refilled;
    uint64_t leftOutEntries = 0;
    uint64_t leftOutBytes = 0;
};

struct LogState {
    std::mutex mutex;
    std::filesystem::path path = "app_log.txt";
    // Kept open between entries: an open and a close per entry cost more than the entry itself
    // on long runs.
    FILE* file = nullptr;
    std::map<int, LogObserver> observers;
    int nextObserver = 1;
    LogLimits limits;
    PeerBudget budget;
    // Buffering: entries wait in `pending` for the flusher thread, a full buffer or a flush point.
    bool buffering = false;
    std::string pending;
    std::chrono::milliseconds flushInterval{0};
    std::condition_variable flushWake;
    std::thread flusher;
    bool stopFlusher = false;
};

// Never destroyed: the flusher thread and a fatal-signal handler may still look at it while
// static objects go away.
LogState& state() {
    static LogState* s = new LogState;
    return *s;
}

constexpr size_t kPendingLimit = 64 * 1024;

FILE* openForAppend(const std::filesystem::path& path) {
#ifdef _WIN32
    return _wfopen(path.wstring().c_str(), L"abN");
#elif defined(__GLIBC__)
    return std::fopen(path.c_str(), "abe");  // not inherited by the programs we start
#else
    return std::fopen(path.c_str(), "ab");
#endif
}

void closeFile(LogState& s) {
    if (s.file != nullptr) std::fclose(s.file);
    s.file = nullptr;
}

// Caller holds the lock.
void writeOut(LogState& s, std::string_view text) {
    if (text.empty()) return;
    if (s.file == nullptr) s.file = openForAppend(s.path);
    if (s.file != nullptr) {
        const bool ok = std::fwrite(text.data(), 1, text.size(), s.file) == text.size() &&
                        std::fflush(s.file) == 0;
        // A failed write (disk full, file gone) is retried with a fresh open at the next entry.
        if (!ok) closeFile(s);
    }
}

// Caller holds the lock.
void flushLocked(LogState& s) {
    writeOut(s, s.pending);
    s.pending.clear();
}

// Caller holds the lock. Without buffering written through to the operating system before
// returning, so entries of a crashed run survive.
void writeLocked(LogState& s, std::string_view entry) {
    if (!s.buffering) {
        writeOut(s, entry);
    } else {
        const bool first = s.pending.empty();
        s.pending += entry;
        if (s.pending.size() >= kPendingLimit) {
            flushLocked(s);
        } else if (first) {
            s.flushWake.notify_one();  // the flusher's interval starts now
        }
    }
    for (auto& [id, observer] : s.observers) {
        try {
            observer(entry);
        } catch (...) {
        }
    }
}

void refill(LogState& s) {
    auto& b = s.budget;
    const auto now = std::chrono::steady_clock::now();
    const double burst = static_cast<double>(s.limits.peerBurstBytes);
    if (b.tokens < 0) {
        b.tokens = burst;
    } else {
        const std::chrono::duration<double> elapsed = now - b.refilled;
        b.tokens = std::min(
            burst, b.tokens + elapsed.count() * static_cast<double>(s.limits.peerBytesPerSecond));
    }
    b.refilled = now;
}

void writeLeftOutLocked(LogState& s, std::string_view stamp) {
    auto& b = s.budget;
    if (b.leftOutEntries == 0) return;
    std::string line(stamp);
    line += ": log limit: " + std::to_string(b.leftOutEntries) + " entries (" +
            std::to_string(b.leftOutBytes) + " bytes) with peer data left out\n";
    b.leftOutEntries = 0;
    b.leftOutBytes = 0;
    writeLocked(s, line);
}

void appendEntry(std::string_view stamp, std::string_view entry, bool fromPeer,
                 bool flushPoint = false) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    struct Flush {
        LogState& s;
        bool now;
        ~Flush() {
            if (now) flushLocked(s);
        }
    } flush{s, flushPoint};
    refill(s);
    auto& b = s.budget;
    if (fromPeer) {
        // An entry larger than the whole budget still passes when the budget is full.
        const double cost = std::min(static_cast<double>(entry.size()),
                                     static_cast<double>(s.limits.peerBurstBytes));
        if (b.tokens < cost) {
            b.leftOutEntries += 1;
            b.leftOutBytes += entry.size();
            return;
        }
        b.tokens -= cost;
        writeLeftOutLocked(s, stamp);
    } else if (b.leftOutEntries != 0 && b.tokens >= static_cast<double>(s.limits.peerBurstBytes)) {
        writeLeftOutLocked(s, stamp);
    }
    writeLocked(s, entry);
}

// "2024-05-06 09:03:07.042517" into out (kStampRoom bytes at least); returns its length.
constexpr size_t kStampRoom = 48;
size_t formatTimestampInto(std::chrono::system_clock::time_point when, char* out);

// Thousands of entries a second: each is put together in a buffer the thread keeps, with the
// timestamp and the escaped text written straight into it.
struct LineEntry {
    char stamp[kStampRoom];
    size_t stampSize;
    std::string& entry;

    LineEntry(std::string_view text, std::string_view ownTail)
        : stampSize(formatTimestampInto(std::chrono::system_clock::now(), stamp)), entry(buffer()) {
        entry.clear();
        entry.append(stamp, stampSize).append(": ");
        appendPrintable(entry, text);
        entry.append(ownTail).push_back('\n');
    }
    ~LineEntry() {
        if (entry.capacity() > 64 * 1024) std::string().swap(entry);  // a rare long entry
    }
    std::string_view stampText() const { return {stamp, stampSize}; }

    static std::string& buffer() {
        thread_local std::string kept;
        return kept;
    }
};

std::string errorEntry(const std::string& stamp, std::string_view error, std::string_view stack) {
    std::string entry = stamp;
    entry.append(": ERROR - ").append(printable(error)).push_back('\n');
    entry.append(stack).push_back('\n');
    return entry;
}

// Length of the longest prefix of text within limit bytes that does not end inside a UTF-8
// sequence.
size_t cutPoint(std::string_view text, size_t limit) {
    if (text.size() <= limit) return text.size();
    size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return n;
}

size_t formatTimestampInto(std::chrono::system_clock::time_point when, char* out) {
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
    auto seconds = static_cast<std::time_t>(micros / 1000000);
    long fraction = static_cast<long>(micros % 1000000);
    if (fraction < 0) {
        fraction += 1000000;
        seconds -= 1;
    }
    // Thousands of entries a second share their second: the local date and time of it are
    // worked out once per second and thread, only the fraction each time.
    struct Second {
        std::time_t seconds = 0;
        bool valid = false;
        char text[32] = {};
        size_t size = 0;
    };
    thread_local Second cached;
    if (!cached.valid || cached.seconds != seconds) {
        std::tm local{};
#ifdef _WIN32
        localtime_s(&local, &seconds);
#else
        localtime_r(&seconds, &local);
#endif
        const int n = std::snprintf(
            cached.text, sizeof cached.text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
            local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        cached.size = n > 0 ? std::min(static_cast<size_t>(n), sizeof cached.text - 1) : 0;
        cached.seconds = seconds;
        cached.valid = true;
    }
    const int millis = static_cast<int>(fraction / 1000);
    const int micro = static_cast<int>(fraction % 1000);
    std::memcpy(out, cached.text, cached.size);
    size_t n = cached.size;
    auto digits3 = [&](int v) {
        out[n++] = static_cast<char>('0' + v / 100);
        out[n++] = static_cast<char>('0' + v / 10 % 10);
        out[n++] = static_cast<char>('0' + v % 10);
    };
    out[n++] = '.';
    digits3(millis);
    if (micro != 0) digits3(micro);
    return n;
}

}  // namespace

std::string formatTimestamp(std::chrono::system_clock::time_point when) {
    char out[kStampRoom];
    return std::string(out, formatTimestampInto(when, out));
}

std::string nowText() {
    return formatTimestamp(std::chrono::system_clock::now());
}

void logPrint(std::string_view text) {
    logPrint(text, {});
}

void logPrint(std::string_view text, std::string_view ownTail) {
    try {
        const LineEntry line(text, ownTail);
        appendEntry(line.stampText(), line.entry, false);
    } catch (...) {
    }
}

void logError(std::string_view error, std::string_view stack) {
    try {
        const std::string stamp = nowText();
        appendEntry(stamp, errorEntry(stamp, error, stack), false, true);
    } catch (...) {
    }
}

void logPeerPrint(std::string_view text) {
    try {
        const LineEntry line(text, {});
        appendEntry(line.stampText(), line.entry, true);
    } catch (...) {
    }
}

void logPeerError(std::string_view error, std::string_view stack) {
    try {
        const std::string stamp = nowText();
        appendEntry(stamp, errorEntry(stamp, peerText(error), stack), true, true);
    } catch (...) {
    }
}

std::string leftOutText(size_t n) {
    return "... (" + std::to_string(n) + " bytes left out)";
}

std::string cutText(std::string_view text, size_t limit) {
    const size_t keep = cutPoint(text, limit);
    if (keep == text.size()) return std::string(text);
    std::string out(text.substr(0, keep));
    out += leftOutText(text.size() - keep);
    return out;
}

std::string peerText(std::string_view text) {
    return cutText(text, logLimits().peerTextBytes);
}

LogLimits& logLimits() {
    return state().limits;
}

void resetPeerLogBudget() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.budget = PeerBudget{};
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
    flushLocked(s);  // waiting entries belong to the file they were logged for
    closeFile(s);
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

namespace {

void flusherLoop() {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    while (!s.stopFlusher) {
        if (s.pending.empty()) {
            s.flushWake.wait(lock);
            continue;
        }
        s.flushWake.wait_for(lock, s.flushInterval, [&s] { return s.stopFlusher; });
        flushLocked(s);
    }
}

// At exit, or when the module that started buffering goes: what waits is written, the flusher
// ends, and later entries are written through.
void stopBuffering() {
    auto& s = state();
    {
        std::lock_guard lock(s.mutex);
        flushLocked(s);
        s.buffering = false;
        s.stopFlusher = true;
    }
    s.flushWake.notify_all();
    if (s.flusher.joinable()) s.flusher.join();
}

#ifndef _WIN32
// Best effort on a crash: what waits goes to the file without locks or stdio, then the signal does
// what it would have done.
void onFatalSignal(int signal) {
    auto& s = state();
    const std::string& text = s.pending;
    int fd = s.file != nullptr ? fileno(s.file) : -1;
    const bool own = fd < 0;
    if (own) fd = ::open(s.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    size_t done = 0;
    while (fd >= 0 && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    if (own && fd >= 0) ::close(fd);
    ::raise(signal);  // the handler was reset on entry: the default action follows
}

void catchFatalSignals() {
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL)
            continue;  // keep theirs
        struct sigaction act {};
        act.sa_handler = onFatalSignal;
        sigemptyset(&act.sa_mask);
        act.sa_flags = SA_RESETHAND | SA_NODEFER;
        sigaction(sig, &act, nullptr);
    }
}
#endif

}  // namespace

void enableLogBuffering(std::chrono::milliseconds interval) {
    auto& s = state();
    {
        std::lock_guard lock(s.mutex);
        if (s.buffering || s.flusher.joinable()) return;
        s.buffering = true;
        s.stopFlusher = false;
        s.flushInterval = std::max(interval, std::chrono::milliseconds(1));
        s.flusher = std::thread(flusherLoop);
    }
    std::atexit(stopBuffering);
#ifndef _WIN32
    catchFatalSignals();
#endif
}

void flushLog() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    flushLocked(s);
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
