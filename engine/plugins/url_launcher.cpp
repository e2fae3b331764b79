// Opens URLs with the desktop's opener: the shell on Windows; xdg-open elsewhere, started
// directly without a shell so that no character of the URL is ever interpreted. Local URLs are
// opened only for folders.
#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <objbase.h>
#include <shellapi.h>
#else
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "orvel/plugins.h"

namespace {

// A file:// URL is opened only when it names a folder, which the desktop shows in its file
// manager; a file's URL would have the opener run whatever that file is. `path` gets the folder
// (UTF-8, '/' separators, a drive letter first on Windows).
enum class FileUrl { other, folder, refused };

FileUrl fileUrlKind(const char* url, std::string* path) {
    static constexpr char kScheme[] = "file://";
    for (size_t i = 0; i + 1 < sizeof kScheme; ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return FileUrl::other;
    const char* p = url + sizeof kScheme - 1;
    if (*p != '/') return FileUrl::refused;  // another machine's path
    std::string decoded;
    for (; *p; ++p) {
        if (*p != '%') {
            decoded += *p;
            continue;
        }
        auto hex = [](char c) {
            return c >= '0' && c <= '9'   ? c - '0'
                   : c >= 'a' && c <= 'f' ? c - 'a' + 10
                   : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                          : -1;
        };
        const int high = hex(p[1]), low = high < 0 ? -1 : hex(p[2]);
        if (low < 0 || (high == 0 && low == 0)) return FileUrl::refused;
        decoded += static_cast<char>(high * 16 + low);
        p += 2;
    }
#ifdef _WIN32
    if (decoded.size() >= 3 && decoded[2] == ':') decoded.erase(0, 1);  // /C:/... is C:/...
    std::wstring wide;
    const int n =
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, decoded.c_str(), -1, nullptr, 0);
    if (n <= 1) return FileUrl::refused;
    wide.resize(std::size_t(n - 1));
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, decoded.c_str(), -1, wide.data(), n);
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return FileUrl::refused;
#else
    struct stat info {};
    if (::stat(decoded.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return FileUrl::refused;
#endif
    *path = decoded;
    return FileUrl::folder;
}

#ifdef _WIN32
std::wstring wide(const char* text) {
    int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (n <= 1) return {};
    std::wstring out(std::size_t(n - 1), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, out.data(), n);
    return out;
}

// The shell opens whatever has a handler; only web and mail links are offered, so a URL can
// never start a local program.
bool openable(const char* url) {
    std::string folder;
    if (fileUrlKind(url, &folder) != FileUrl::other) return !folder.empty();
    for (const char* scheme : {"http://", "https://", "mailto:"})
        if (_strnicmp(url, scheme, std::strlen(scheme)) == 0) return true;
    return false;
}

bool launch(const char* url) {
    if (!openable(url)) return false;
    // A folder goes to the shell as its path, which opens it in Explorer.
    std::string folder;
    const std::wstring target =
        fileUrlKind(url, &folder) == FileUrl::folder ? wide(folder.c_str()) : wide(url);
    if (target.empty()) return false;
    // The COM apartment the shell wants for its verbs; this worker thread has none yet.
    const HRESULT com =
        ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    auto result = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (SUCCEEDED(com)) ::CoUninitialize();
    return result > 32;
}

char* answer(const char* method, const char* argument, void*) {
    if (std::strcmp(method, "canLaunch") == 0)
        return _strdup(openable(argument) ? "true" : "false");
    if (std::strcmp(method, "launch") == 0) return _strdup(launch(argument) ? "true" : "false");
    return nullptr;
}
#else
bool hasOpener() {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string dirs(path);
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/xdg-open";
        if (end > start && access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

bool openable(const char* url) {
    std::string folder;
    return *url && *url != '-' && fileUrlKind(url, &folder) != FileUrl::refused;
}

bool launch(const char* url) {
    if (!openable(url) || !hasOpener()) return false;
    char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(url), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) return false;
    // xdg-open hands the URL to the browser and exits; its status tells whether that worked.
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

char* answer(const char* method, const char* argument, void*) {
    if (std::strcmp(method, "canLaunch") == 0)
        return strdup(openable(argument) && hasOpener() ? "true" : "false");
    if (std::strcmp(method, "launch") == 0) return strdup(launch(argument) ? "true" : "false");
    return nullptr;
}
#endif

}  // namespace

extern "C" ORVEL_PLUGIN_EXPORT void OrvelUrlLauncherPluginRegisterWithRegistrar(
    OrvelPluginRegistrarRef registrar) {
    OrvelPluginRegistrarSetMethodHandler(registrar, answer, nullptr);
}
