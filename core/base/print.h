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
// outcome of the operation that logs.
void logPrint(std::string_view text);
// Appends an error entry ("<timestamp>: ERROR - <error>\n<stack>\n").
void logError(std::string_view error, std::string_view stack);
// Error entry for an exception that nothing handled; the stack is the one at the report site.
void reportUncaught(std::exception_ptr error);

// A printable stack trace of the caller (best effort; may be short on some platforms).
std::string currentStackTrace();

// Where the log goes; app_log.txt in the working directory unless changed (tests use a sandbox).
void setLogFilePath(std::filesystem::path path);
std::filesystem::path logFilePath();
// Creates the log file if it does not exist (missing parent folders first); keeps an existing one.
bool ensureLogFile();

// Extra observers of log lines (the headless front end mirrors nothing by default; tests watch).
using LogObserver = std::function<void(std::string_view line)>;
int addLogObserver(LogObserver observer);
void removeLogObserver(int id);

}  // namespace orvel
