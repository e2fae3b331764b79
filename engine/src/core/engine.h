// The engine object behind OrvelEngineRef and the view controller behind OrvelViewControllerRef.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/plugins.h"
#include "core/view.h"
#include "orvel_engine.h"

namespace orvel::engine {

class UiRuntime;

struct NextFrameCallback {
    OrvelVoidCallback callback;
    void* userData;
};

}  // namespace orvel::engine

struct OrvelEngine_ {
    std::filesystem::path assetsPath;
    std::filesystem::path modulePath;
    std::string entryPoint;
    std::vector<std::string> arguments;
    orvel::engine::PluginRegistry plugins;

    std::mutex mutex;
    std::vector<orvel::engine::NextFrameCallback> nextFrame;
    orvel::engine::UiRuntime* runtime = nullptr;  // set while a view controller runs the engine

    void addNextFrameCallback(OrvelVoidCallback callback, void* userData);
    std::vector<orvel::engine::NextFrameCallback> takeNextFrameCallbacks();
};

struct OrvelViewController_ {
    std::unique_ptr<OrvelEngine_> engine;
    std::unique_ptr<orvel::engine::PlatformView> view;
    void* module = nullptr;
    std::unique_ptr<orvel::engine::UiRuntime> runtime;

    ~OrvelViewController_();
};

namespace orvel::engine {

// Builds the controller: loads the module, opens the view `makeView` makes, starts the UI
// thread. Null with a reason on failure (the engine is destroyed then).
std::unique_ptr<OrvelViewController_> createViewController(int width, int height,
                                                           std::unique_ptr<OrvelEngine_> engine,
                                                           const ViewFactory& makeView,
                                                           std::string* error);

}  // namespace orvel::engine
