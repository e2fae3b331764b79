// Opens URLs with the desktop's opener (xdg-open), started directly without a shell so that no
// character of the URL is ever interpreted.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "orvel/plugins.h"

extern char** environ;

namespace {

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
    if (std::strcmp(method, "canLaunch") == 0) return strdup(*argument && hasOpener() ? "true" : "false");
    if (std::strcmp(method, "launch") == 0) return strdup(launch(argument) ? "true" : "false");
    return nullptr;
}

}  // namespace

extern "C" ORVEL_ENGINE_EXPORT void OrvelUrlLauncherPluginRegisterWithRegistrar(
    OrvelPluginRegistrarRef registrar) {
    OrvelPluginRegistrarSetMethodHandler(registrar, answer, nullptr);
}
