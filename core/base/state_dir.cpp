#include "core/base/state_dir.h"

#include <atomic>
#include <cstdlib>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace orvel {
namespace fs = std::filesystem;

namespace {

// Creating a file is the only honest test: permission bits say nothing for root, and ACLs,
// read-only mounts or a removed folder are all invisible to them.
bool canCreateFileIn(const fs::path& dir) {
    static std::atomic<unsigned> counter{0};
#ifdef _WIN32
    const std::wstring name =
        L".orvel-probe-" + std::to_wstring(_getpid()) + L"-" + std::to_wstring(counter++);
    const fs::path probe = dir.empty() ? fs::path(name) : dir / name;
    const int fd =
        _wopen(probe.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return false;
    _close(fd);
    _wunlink(probe.c_str());
    return true;
#else
    const std::string name =
        ".orvel-probe-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    const fs::path probe = dir.empty() ? fs::path(name) : dir / name;
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
#endif
}

}  // namespace

fs::path userStateDir() {
#ifdef _WIN32
    // Only absolute values count: a relative one would land back in the working directory.
    for (const wchar_t* name : {L"LOCALAPPDATA", L"USERPROFILE"}) {
        const wchar_t* value = _wgetenv(name);
        if (value == nullptr || *value == L'\0') continue;
        fs::path base(value);
        if (!base.is_absolute()) continue;
        if (std::wstring(name) == L"USERPROFILE") base /= fs::path(L"AppData") / L"Local";
        return base / L"orvel";
    }
    return {};
#else
    // Per the XDG base directory rules a relative $XDG_STATE_HOME is ignored.
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/')
        return fs::path(state) / "orvel";
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
        return fs::path(home) / ".local" / "state" / "orvel";
    return {};
#endif
}

fs::path outputFolder() {
    if (canCreateFileIn({})) return {};
    const fs::path dir = userStateDir();
    if (dir.empty()) return {};
    std::error_code ec;
    fs::create_directories(dir, ec);
    return canCreateFileIn(dir) ? dir : fs::path{};
}

fs::path placeOutput(const fs::path& path) {
    if (path.empty() || path.has_root_path() || path.has_parent_path()) return path;
    return outputFolder() / path;
}

}  // namespace orvel
