/*
 * Fetches the engine's registrar for each native plug-in by its identifier and passes it to that
 * plug-in's own registration function.
 */
#include "plugin_registrant.h"

#include "orvel/plugins.h"

namespace orvel::host {

void registerPluginLibraries(OrvelEngineRef engine) {
    OrvelNetworkInfoPluginRegisterWithRegistrar(
        OrvelEngineGetPluginRegistrar(engine, ORVEL_PLUGIN_NETWORK_INFO));
    OrvelPermissionsPluginRegisterWithRegistrar(
        OrvelEngineGetPluginRegistrar(engine, ORVEL_PLUGIN_PERMISSIONS));
    OrvelUrlLauncherPluginRegisterWithRegistrar(
        OrvelEngineGetPluginRegistrar(engine, ORVEL_PLUGIN_URL_LAUNCHER));
}

}  // namespace orvel::host
