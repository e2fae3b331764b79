// What a platform offers the engine's composition (c_api.cpp): its window and its monitors'
// DPI. The view interface itself belongs to the core (core/view.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/view.h"

namespace orvel::engine {

// Creates the platform's window, hidden, of width x height pixels; null with a reason on failure.
std::unique_ptr<PlatformView> createPlatformView(int width, int height, std::string* error);
std::uint32_t platformDpiForMonitor(void* monitor);

}  // namespace orvel::engine
