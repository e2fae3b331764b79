#include "core/engine.h"

#include <dlfcn.h>

#include "core/ui_thread.h"

void OrvelEngine_::addNextFrameCallback(OrvelVoidCallback callback, void* userData) {
    std::lock_guard lock(mutex);
    nextFrame.push_back({callback, userData});
}

std::vector<orvel::engine::NextFrameCallback> OrvelEngine_::takeNextFrameCallbacks() {
    std::lock_guard lock(mutex);
    return std::exchange(nextFrame, {});
}

OrvelViewController_::~OrvelViewController_() {
    if (runtime) {
        runtime->stop();
        {
            std::lock_guard lock(engine->mutex);
            engine->runtime = nullptr;
        }
        runtime.reset();  // the loop and whatever module objects its handlers held
    }
    if (module) dlclose(module);
    view.reset();
}

namespace orvel::engine {

std::unique_ptr<OrvelViewController_> createViewController(int width, int height,
                                                           std::unique_ptr<OrvelEngine_> engine,
                                                           std::string* error) {
    if (!engine) {
        *error = "no engine";
        return nullptr;
    }
    if (width <= 0 || height <= 0) {
        *error = "empty view size";
        return nullptr;
    }
    auto controller = std::make_unique<OrvelViewController_>();
    controller->engine = std::move(engine);
    OrvelEngine_& e = *controller->engine;

    controller->module = dlopen(e.modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!controller->module) {
        const char* reason = dlerror();
        *error = reason ? reason : "cannot load " + e.modulePath.string();
        return nullptr;
    }
    const std::string entryName = e.entryPoint.empty() ? "orvel_app_main" : e.entryPoint;
    auto entry = reinterpret_cast<OrvelAppEntry>(dlsym(controller->module, entryName.c_str()));
    if (!entry) {
        *error = "the module has no entry point " + entryName;
        return nullptr;
    }

    controller->view = createPlatformView(width, height, error);
    if (!controller->view) return nullptr;

    controller->runtime = std::make_unique<UiRuntime>(e, *controller->view, entry);
    UiRuntime* runtime = controller->runtime.get();
    controller->view->setInputHandler([runtime](const InputEvent& event) { runtime->onInput(event); });
    controller->view->setPresentedHandler([runtime] { runtime->onPresented(); });
    {
        std::lock_guard lock(e.mutex);
        e.runtime = runtime;
    }
    runtime->start();
    return controller;
}

}  // namespace orvel::engine
