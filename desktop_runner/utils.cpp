/*
 * Gives a process without a console one for debug output, turns the command line into UTF-8
 * arguments, and converts UTF-16 strictly to UTF-8. CollectArguments relies on WideToUtf8
 * returning empty on failure, so each argument still takes one slot.
 */
#include "utils.h"

#include <windows.h>
// After windows.h, which they need.
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <iostream>

#include "orvel_engine.h"

namespace {

// On failure the C stream is left as it was, and fallbackFd is pointed at stdout's descriptor
// instead.
void reopenOnConsole(FILE* stream, int fallbackFd) {
    FILE* reopened = nullptr;
    if (freopen_s(&reopened, "CONOUT$", "w", stream) != 0) {
        // Both fall back to stdout's descriptor: stderr's own may be as dead as the stream.
        _dup2(_fileno(stdout), fallbackFd);
    }
}

}  // namespace

void OpenDebugConsole() {
    // AllocConsole fails when the process already has a console, and then nothing is redirected.
    if (::AllocConsole() == 0) {
        return;
    }
    reopenOnConsole(stdout, 1);
    reopenOnConsole(stderr, 2);
    std::ios::sync_with_stdio(true);
    OrvelDesktopResyncOutputStreams();
}

std::vector<std::string> CollectArguments() {
    std::vector<std::string> arguments;
    int count = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (argv == nullptr) {
        return arguments;
    }
    for (int i = 1; i < count; ++i) {
        arguments.push_back(WideToUtf8(argv[i]));
    }
    ::LocalFree(argv);
    return arguments;
}

std::string WideToUtf8(const wchar_t* text) {
    if (text == nullptr) {
        return {};
    }
    // Strict conversion: an unpaired surrogate fails instead of becoming U+FFFD.
    const int targetLength = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr,
                                                   0, nullptr, nullptr) -
                             1;
    // The measuring call counts the terminator, hence the -1: L"ab" measures 3 and needs 2 bytes.
    // A failed call returns 0, giving -1, and empty input gives 0, so both return empty here.
    if (targetLength <= 0 || static_cast<size_t>(targetLength) > std::string{}.max_size()) {
        return {};
    }
    std::string utf8(static_cast<size_t>(targetLength), '\0');
    // Passing the exact length instead of -1 keeps the terminator out of the copy, since
    // std::string supplies its own.
    const int converted =
        ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, static_cast<int>(wcslen(text)),
                              utf8.data(), targetLength, nullptr, nullptr);
    if (converted == 0) {
        return {};
    }
    return utf8;
}
