// Helpers shared by the runner's tests: child processes with captured output, registry values
// of the wine prefix, and the child modes a test binary runs in when started by a test.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

struct ChildResult {
    bool finished = false;
    DWORD exitCode = 0;
    std::string out;
    std::string err;
};

using EnvironmentOverrides = std::vector<std::pair<std::wstring, std::wstring>>;

// Starts commandLine (program included), waits at most timeoutMs and collects its output.
ChildResult RunChild(const std::wstring& commandLine, const EnvironmentOverrides& environment = {},
                     DWORD timeoutMs = 60000);

std::wstring SelfPath();
std::wstring ProgramBeside(const wchar_t* fileName);
std::wstring Quoted(const std::wstring& text);

// A DWORD under HKCU that a test changes and puts back as it found it.
class ScopedUserDword {
  public:
    ScopedUserDword(const wchar_t* key, const wchar_t* value);
    ~ScopedUserDword();
    void Set(DWORD data);
    void Remove();

  private:
    std::wstring _key;
    std::wstring _value;
    std::optional<DWORD> _original;
};

// When the environment names a child mode, runs it and returns its exit code.
std::optional<int> RunChildMode();
