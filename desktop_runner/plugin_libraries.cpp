// The native plug-in libraries orvel.exe is linked with. Their registration names and entry
// points are the plug-ins' own; the build passes them in (see desktop_runner/CMakeLists.txt).
#include "engine_host_window.h"

extern "C" {
__declspec(dllimport) void ORVEL_PLUGIN_NETWORK_INFO_ENTRY(OrvelPluginRegistrarRef registrar);
__declspec(dllimport) void ORVEL_PLUGIN_PERMISSIONS_ENTRY(OrvelPluginRegistrarRef registrar);
__declspec(dllimport) void ORVEL_PLUGIN_URL_OPENER_ENTRY(OrvelPluginRegistrarRef registrar);
}

std::span<const PluginLibrary> RunnerPluginLibraries() {
    static const PluginLibrary libraries[] = {
        {ORVEL_PLUGIN_NETWORK_INFO_NAME, &ORVEL_PLUGIN_NETWORK_INFO_ENTRY},
        {ORVEL_PLUGIN_PERMISSIONS_NAME, &ORVEL_PLUGIN_PERMISSIONS_ENTRY},
        {ORVEL_PLUGIN_URL_OPENER_NAME, &ORVEL_PLUGIN_URL_OPENER_ENTRY},
    };
    return libraries;
}
