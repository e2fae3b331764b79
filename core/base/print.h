// The print channel: every log line of the application goes through here into app_log.txt.
#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace orvel {

// "2024-05-06 09:03:07.042517", or "...07.042" when the microseconds within the millisecond are 0.
std::string formatTimestamp(std::chrono::system_clock::time_point when);
// The current local date and time in the log's form; used inside log texts ("time:" + nowText()).
std::string nowText();

// Appends one log line ("<timestamp>: <text>\n"). Never throws: logging must not change the
// outcome of the operation that logs. Control characters in text are escaped (printable()):
// a peer's or a folder's text inside it can neither start a forged entry nor drive a terminal.
// Each entry reaches the operating system before the call returns, unless buffering is on (see
// enableLogBuffering()).
void logPrint(std::string_view text);
// The same, followed by a part of our own making (a stack trace) whose line breaks are kept.
void logPrint(std::string_view text, std::string_view ownTail);
// Appends an error entry ("<timestamp>: ERROR - <error>\n<stack>\n"); the error is escaped,
// the stack is kept as it is.
void logError(std::string_view error, std::string_view stack);

// Entries that carry a peer's data: a token bucket bounds how many bytes of them per second reach
// the log. Entries over the budget are left out and counted; one line says how many once the
// budget is back.
void logPeerPrint(std::string_view text);
void logPeerError(std::string_view error, std::string_view stack);

// At most logLimits().peerTextBytes of a peer's text for one entry, then how much was left out.
std::string peerText(std::string_view text);
// Cuts text to at most limit bytes (not inside a UTF-8 sequence) and appends
// "... (N bytes left out)" when anything was cut.
std::string cutText(std::string_view text, size_t limit);
// The marker cutText() appends for a cut of n bytes.
std::string leftOutText(size_t n);

struct LogLimits {
    size_t peerTextBytes = 2048;            // of one peer value in one entry
    size_t peerBytesPerSecond = 64 * 1024;  // refill of the peer budget
    size_t peerBurstBytes = 256 * 1024;     // size of the peer budget
};
// Tests shorten these; call resetPeerLogBudget() afterwards.
LogLimits& logLimits();
// A full budget and nothing pending.
void resetPeerLogBudget();
// Error entry for an exception that nothing handled; the stack is the one at the report site.
void reportUncaught(std::exception_ptr error);

// A printable stack trace of the caller (best effort; may be short on some platforms).
std::string currentStackTrace();

// From now on entries are gathered in memory and written together: at most `interval` after the
// first one waiting, at once when enough have gathered, at every error entry, at flushLog(), when
// the log's path changes, at exit and (POSIX) on a fatal signal. An entry that was waiting when
// the process is killed outright may be lost; one written before a flush point is not. For a
// program that writes thousands of entries a second; not for a module that can be unloaded.
void enableLogBuffering(std::chrono::milliseconds interval);
// Writes every waiting entry now.
void flushLog();

// Where the log goes; app_log.txt in the working directory unless changed (tests use a sandbox).
// The file stays open between entries; a new path closes it, and the next entry opens the new one.
void setLogFilePath(std::filesystem::path path);
std::filesystem::path logFilePath();
// Creates the log file if it does not exist (missing parent folders first); keeps an existing one.
bool ensureLogFile();

// Extra observers of log lines (the headless front end mirrors nothing by default; tests watch).
using LogObserver = std::function<void(std::string_view line)>;
int addLogObserver(LogObserver observer);
void removeLogObserver(int id);

}  // namespace orvel
