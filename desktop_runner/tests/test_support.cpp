/*
 * Supports tests that run processes. RunChild starts a command line with piped stdout and stderr
 * and temporary environment overrides, gathering output until the child exits or times out.
 * SelfPath, ProgramBeside and Quoted build such command lines, and ScopedUserDword puts back a
 * per-user registry DWORD when it goes out of scope. RunChildMode lets a test binary act as the
 * child when ORVEL_WIN_TEST_CHILD names a mode, printing a result on stdout for the parent to
 * parse.
 */
#include "test_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "utils.h"
#include "win32_window.h"

namespace {

// Takes what the pipe holds now, without waiting for more.
void takeAvailable(HANDLE pipe, std::string& text) {
    DWORD available = 0;
    // Reads at most 4096 bytes per round and returns once the pipe reports nothing available, on a
    // failed read or on a zero-byte read, so it never blocks.
    while (PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
        char buffer[4096];
        DWORD got = 0;
        if (!ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof(buffer)), &got, nullptr) ||
            got == 0) {
            return;
        }
        text.append(buffer, got);
    }
}

void emit(const std::string& text) {
    // Writes straight to the stdout handle, so nothing sits in C runtime buffers when the child
    // returns.
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()),
              &written, nullptr);
}

// Two lowercase digits per byte: "b c" becomes "622063", and an empty string becomes an empty
// string.
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Prints the arguments the runner would hand to the app module: the count, then each one in
// hex so that empty and non-ASCII entries survive the pipe unchanged.
int argumentsChild() {
    const std::vector<std::string> arguments = CollectArguments();
    // For the arguments a and "b c" the output is "2\n<61>\n<622063>\n".
    std::string text = std::to_string(arguments.size()) + "\n";
    for (const std::string& argument : arguments) text += "<" + hex(argument) + ">\n";
    emit(text);
    return 0;
}

// Opens a window the way the runner does and prints its outer rectangle.
int placementChild() {
    Win32Window window;
    if (!window.Open(L"placement", LogicalPoint{10, 10}, LogicalSize{1280, 720})) {
        emit("open failed\n");
        // 3 marks a failed open, distinct from the 2 returned for an unknown mode.
        return 3;
    }
    RECT frame{};
    GetWindowRect(window.NativeHandle(), &frame);
    // Prints left, top, width and height of the outer frame, separated by spaces.
    emit(std::to_string(frame.left) + " " + std::to_string(frame.top) + " " +
         std::to_string(frame.right - frame.left) + " " + std::to_string(frame.bottom - frame.top) +
         "\n");
    return 0;
}

}  // namespace

ChildResult RunChild(const std::wstring& commandLine, const EnvironmentOverrides& environment,
                     DWORD timeoutMs) {
    ChildResult result;
    // Both pipes are created inheritable. The read ends are then made non-inheritable so that only
    // the write ends pass to the child.
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
    if (!CreatePipe(&outRead, &outWrite, &inherit, 0) ||
        !CreatePipe(&errRead, &errWrite, &inherit, 0)) {
        return result;
    }
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;

    // The child inherits this process's environment, changed for the duration of the start.
    std::vector<std::pair<std::wstring, std::optional<std::wstring>>> saved;
    for (const auto& [name, value] : environment) {
        wchar_t buffer[32768];
        const DWORD length = GetEnvironmentVariableW(name.c_str(), buffer, 32768);
        // A variable that reads back with length 0, missing or empty, is saved as absent and later
        // removed rather than restored.
        saved.emplace_back(name, length > 0 ? std::optional<std::wstring>(buffer) : std::nullopt);
        SetEnvironmentVariableW(name.c_str(), value.c_str());
    }
    // CreateProcessW may write into the command-line buffer, so it gets a modifiable copy.
    std::wstring mutableLine = commandLine;
    PROCESS_INFORMATION process{};
    // Handle inheritance must be on for the child to receive the pipe write ends.
    const BOOL started = CreateProcessW(nullptr, mutableLine.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &startup, &process);
    // Restored right after the start, whether or not it succeeded. An absent value deletes the
    // variable again.
    for (const auto& [name, value] : saved) {
        SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
    }
    // The parent keeps only the read ends. Its copies of the write ends are closed here.
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    if (!started) {
        CloseHandle(outRead);
        CloseHandle(errRead);
        return result;
    }
    // Output is collected while waiting for the child's exit rather than until end-of-file:
    // helper processes the child starts may inherit the pipes and keep them open.
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
        // Waits 20 ms at a time and drains both pipes each round, so a child that writes more than
        // a pipe buffer holds is not left blocked. The drain after a completed wait also picks up
        // the child's last output.
        const DWORD waited = WaitForSingleObject(process.hProcess, 20);
        takeAvailable(outRead, result.out);
        takeAvailable(errRead, result.err);
        if (waited == WAIT_OBJECT_0) {
            result.finished = true;
            GetExitCodeProcess(process.hProcess, &result.exitCode);
            break;
        }
        // On timeout the child is killed with exit code 99 and awaited. finished stays false and
        // the exit code is not read.
        if (GetTickCount64() >= deadline) {
            TerminateProcess(process.hProcess, 99);
            WaitForSingleObject(process.hProcess, INFINITE);
            break;
        }
    }
    CloseHandle(outRead);
    CloseHandle(errRead);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return result;
}

std::wstring SelfPath() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::wstring(path, length);
}

// Keeps this executable's directory with its trailing separator. With no separator, npos + 1 is 0
// and the bare file name is returned.
std::wstring ProgramBeside(const wchar_t* fileName) {
    std::wstring self = SelfPath();
    return self.substr(0, self.find_last_of(L"\\/") + 1) + fileName;
}

std::wstring Quoted(const std::wstring& text) {
    // Embedded quotes are not escaped.
    return L"\"" + text + L"\"";
}

ScopedUserDword::ScopedUserDword(const wchar_t* key, const wchar_t* value)
    : _key(key), _value(value) {
    // The original is remembered only when a DWORD value was read, and the destructor then writes
    // it back. Otherwise the destructor deletes the value.
    DWORD data = 0, size = sizeof(data);
    if (RegGetValueW(HKEY_CURRENT_USER, key, value, RRF_RT_REG_DWORD, nullptr, &data, &size) ==
        ERROR_SUCCESS) {
        _original = data;
    }
}

ScopedUserDword::~ScopedUserDword() {
    if (_original) {
        Set(*_original);
    } else {
        Remove();
    }
}

void ScopedUserDword::Set(DWORD data) {
    RegSetKeyValueW(HKEY_CURRENT_USER, _key.c_str(), _value.c_str(), REG_DWORD, &data,
                    sizeof(data));
}

void ScopedUserDword::Remove() {
    RegDeleteKeyValueW(HKEY_CURRENT_USER, _key.c_str(), _value.c_str());
}

std::optional<int> RunChildMode() {
    const char* mode = std::getenv("ORVEL_WIN_TEST_CHILD");
    // Without the variable this process runs as a normal test binary. An unknown mode reports
    // itself on stderr and exits with 2.
    if (mode == nullptr) return std::nullopt;
    const std::string name = mode;
    if (name == "arguments") return argumentsChild();
    if (name == "placement") return placementChild();
    std::fprintf(stderr, "unknown child mode %s\n", mode);
    return 2;
}
