// Process-level helpers of the runner: the debug console, the command line, UTF-16 to UTF-8.
#pragma once

#include <string>
#include <vector>

// Gives a process started without a console (under a debugger) one of its own and points the
// C and C++ standard streams, and the engine's, at it.
void OpenDebugConsole();

// The process's command-line arguments after the program name, as UTF-8. Every argument yields
// exactly one entry (empty when it is not valid UTF-16), so positions are kept.
std::vector<std::string> CollectArguments();

// UTF-8 of a null-terminated UTF-16 text; empty for a null pointer and on every failure.
std::string WideToUtf8(const wchar_t* text);
