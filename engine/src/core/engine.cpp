/*
 * Loads the application module, finds its entry point, opens the platform view and starts the UI
 * runtime that drives it; the controller's destructor takes these down again. The engine's mutex
 * guards both the next-frame callback list and the runtime pointer. That pointer is set only after
 * the view's handlers are wired, and cleared before the runtime is destroyed.
 */
#include "core/engine.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "core/paths.h"
#include "core/ui_thread.h"

namespace {

// The application module is a DLL on Windows (still named app.so) and a shared object elsewhere.
void* loadModule(const std::filesystem::path& path, std::string* error) {
#ifdef _WIN32
    // The module's own folder is searched for its dependencies as well as the program's.
    HMODULE module = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module)
        *error = "cannot load " + orvel::engine::pathToUtf8(path) + " (error " +
                 std::to_string(::GetLastError()) + ")";
    return reinterpret_cast<void*>(module);
#else
    // RTLD_NOW resolves every symbol at load, so a module with an unresolved symbol fails here
    // rather than at its first call; RTLD_LOCAL keeps its symbols from resolving those of modules
    // loaded later.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        // dlerror can return null, and then a message naming the path takes its place.
        const char* reason = dlerror();
        *error = reason ? reason : "cannot load " + path.string();
    }
    return module;
#endif
}

void* moduleSymbol(void* module, const std::string& name) {
#ifdef _WIN32
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(module), name.c_str()));
#else
    return dlsym(module, name.c_str());
#endif
}

void unloadModule(void* module) {
#ifdef _WIN32
    ::FreeLibrary(static_cast<HMODULE>(module));
#else
    dlclose(module);
#endif
}

}  // namespace

void OrvelEngine_::addNextFrameCallback(OrvelVoidCallback callback, void* userData) {
    // Pairs with takeNextFrameCallbacks, which empties the list under the same mutex.
    std::lock_guard lock(mutex);
    nextFrame.push_back({callback, userData});
}

std::vector<orvel::engine::NextFrameCallback> OrvelEngine_::takeNextFrameCallbacks() {
    std::lock_guard lock(mutex);
    // Swaps in an empty list, so each callback is returned once; callbacks added afterwards wait
    // for the next take.
    return std::exchange(nextFrame, {});
}

OrvelViewController_::~OrvelViewController_() {
    if (runtime) {
        // The order matters: the runtime stops, its pointer is cleared from the engine under the
        // mutex, and only then is it destroyed, before the module whose code its objects may still
        // use is unloaded.
        runtime->stop();
        {
            std::lock_guard lock(engine->mutex);
            engine->runtime = nullptr;
        }
        runtime.reset();  // the loop and whatever module objects its handlers held
    }
    if (module) unloadModule(module);
    view.reset();
}

namespace orvel::engine {

std::unique_ptr<OrvelViewController_> createViewController(int width, int height,
                                                           std::unique_ptr<OrvelEngine_> engine,
                                                           const ViewFactory& makeView,
                                                           std::string* error) {
    // The engine argument is destroyed with its unique_ptr on these early returns.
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

    // From here the controller owns the engine, and a failed step returns null so that the
    // controller's destructor unloads whatever module was loaded.
    controller->module = loadModule(e.modulePath, error);
    if (!controller->module) return nullptr;
    const std::string entryName = e.entryPoint.empty() ? "orvel_app_main" : e.entryPoint;
    auto entry = reinterpret_cast<OrvelAppEntry>(moduleSymbol(controller->module, entryName));
    if (!entry) {
        *error = "the module has no entry point " + entryName;
        return nullptr;
    }

    if (!makeView) {
        *error = "no view";
        return nullptr;
    }
    // makeView writes its own reason into `error` when it returns null.
    controller->view = makeView(width, height, error);
    if (!controller->view) return nullptr;

    controller->runtime = std::make_unique<UiRuntime>(e, *controller->view, entry);
    UiRuntime* runtime = controller->runtime.get();
    // The handlers capture the raw runtime pointer, which the controller owns.
    controller->view->setInputHandler(
        [runtime](const InputEvent& event) { runtime->onInput(event); });
    controller->view->setPresentedHandler([runtime] { runtime->onPresented(); });
    {
        std::lock_guard lock(e.mutex);
        // The runtime is published only after the view's handlers are in place, and before start.
        e.runtime = runtime;
    }
    runtime->start();
    return controller;
}

}  // namespace orvel::engine
