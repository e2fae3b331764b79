// Permissions on a desktop: the user who runs the program already has them all.
#include <cstring>

#include "orvel/plugins.h"

#ifdef _WIN32
#define strdup _strdup  // the same function under the name the strict headers declare
#endif

namespace {

char* answer(const char* method, const char*, void*) {
    if (std::strcmp(method, "check") == 0 || std::strcmp(method, "request") == 0)
        return strdup("granted");
    return nullptr;
}

}  // namespace

extern "C" ORVEL_PLUGIN_EXPORT void OrvelPermissionsPluginRegisterWithRegistrar(
    OrvelPluginRegistrarRef registrar) {
    OrvelPluginRegistrarSetMethodHandler(registrar, answer, nullptr);
}
