// Opens URLs with the desktop's opener: the shell on Windows; xdg-open elsewhere, started
// directly without a shell so that no character of the URL is ever interpreted.
#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <objbase.h>
#include <shellapi.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

#include <cstdlib>
#include <cstring>
#include <string>

#include "orvel/plugins.h"

namespace {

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
    for (const char* scheme : {"http://", "https://", "mailto:"})
        if (_strnicmp(url, scheme, std::strlen(scheme)) == 0) return true;
    return false;
}

bool launch(const char* url) {
    if (!openable(url)) return false;
    const std::wstring target = wide(url);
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

bool launch(const char* url) {
    if (!*url || !hasOpener()) return false;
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
        return strdup(*argument && hasOpener() ? "true" : "false");
    if (std::strcmp(method, "launch") == 0) return strdup(launch(argument) ? "true" : "false");
    return nullptr;
}
#endif

}  // namespace

extern "C" ORVEL_PLUGIN_EXPORT void OrvelUrlLauncherPluginRegisterWithRegistrar(
    OrvelPluginRegistrarRef registrar) {
    OrvelPluginRegistrarSetMethodHandler(registrar, answer, nullptr);
}
