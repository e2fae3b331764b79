#pragma once

#include "orvel_engine.h"

namespace orvel::host {

// Registers the native plug-ins with the engine, in this order: network information,
// permissions, opening URLs.
void registerPluginLibraries(OrvelEngineRef engine);

}  // namespace orvel::host
