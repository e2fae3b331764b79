// Helpers for driving Windows programs under wine from a Windows test: processes with exit codes,
// programs of the Linux side (wine starts them, but cannot tell their exit codes, so they signal
// through files), windows of a process, and screenshots of the virtual display.
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace win_e2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Polls `done` until it holds or `limit` passes; the wait is bounded, never a bare sleep.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s);

// The folder of the running test program (bin of the Windows build).
fs::path binDir();
// "Z:\a\b" -> "/a/b": wine maps the Linux root to drive Z.
std::string unixPath(const fs::path& path);
std::string readText(const fs::path& path);
std::vector<std::string> readLines(const fs::path& path);
// A fresh, empty folder under the build tree for one test.
fs::path sandbox(const std::string& name);

class Process {
  public:
    Process() = default;
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    ~Process();  // terminates a process that is still running

    // Starts `commandLine` in `directory` with extra environment variables; standard error goes
    // to `errFile` when given.
    static Process start(const std::wstring& commandLine, const fs::path& directory,
                         const std::vector<std::pair<std::wstring, std::wstring>>& environment = {},
                         const fs::path& errFile = {});
    bool started() const { return _process != nullptr; }
    DWORD id() const { return _id; }
    // The exit code, or nothing when it is still running after `limit`.
    std::optional<DWORD> wait(std::chrono::milliseconds limit);

  private:
    HANDLE _process = nullptr;
    DWORD _id = 0;
};

// A Linux program run through /bin/sh: `script` runs with `set -e`; when it ends, `marker`
// appears holding its exit status. Nothing here waits for it.
void runUnix(const std::string& script, const fs::path& marker);
// Runs `script` and waits for its marker; its exit status, or nothing on time-out.
std::optional<int> runUnixAndWait(const std::string& script, const fs::path& workDir,
                                  std::chrono::milliseconds limit = 60s);

// The top-level windows of a process with the given class.
std::vector<HWND> windowsOf(DWORD processId, const wchar_t* className);

struct Screenshot {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    // The pixel at x, y of the screen as 0xRRGGBB.
    unsigned pixel(int x, int y) const;
};
// The whole virtual display, taken with ImageMagick's `import -window root`.
std::optional<Screenshot> takeScreenshot(const fs::path& workDir);
// The client area of `window` only (pixel 0, 0 is its top left corner); with `keepAs`, a copy is
// kept as that PNG file for a person to look at.
std::optional<Screenshot> takeScreenshot(const fs::path& workDir, HWND window,
                                         const fs::path& keepAs = {});

// The shell's folder dialog once it shows over a window of the process; null after `limit`.
HWND waitForFolderDialog(DWORD processId, std::chrono::milliseconds limit = 30s);
// Enters `folder` in the dialog's name field and presses OK, as a user does; false when the
// dialog has no name field.
bool answerFolderDialog(HWND dialog, const fs::path& folder);

}  // namespace win_e2e
