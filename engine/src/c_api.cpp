// The C interface of orvel_engine.h over the engine core, and where the core meets the
// platform: the view the core draws into is made here.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "core/engine.h"
#include "core/paths.h"
#include "core/ui_thread.h"
#include "orvel/plugins.h"
#include "platform/platform.h"

using namespace orvel::engine;

namespace {

// A view handle is the controller's own address (see OrvelViewControllerGetView), so it is cast
// back rather than looked up.
OrvelViewController_* controllerOf(OrvelViewRef view) {
    return reinterpret_cast<OrvelViewController_*>(view);
}

}  // namespace

extern "C" {

// The struct must be at least as large as this build's, and it must name a module; otherwise no
// engine is made. A null entry point becomes "", which selects the default entry.
OrvelEngineRef OrvelEngineCreate(const OrvelEngineProperties* properties) {
    if (!properties || properties->struct_size < sizeof(OrvelEngineProperties) ||
        !properties->module_path)
        return nullptr;
    // The caller owns the released engine until it passes it to OrvelViewControllerCreate or
    // OrvelEngineDestroy.
    auto engine = std::make_unique<OrvelEngine_>();
    engine->assetsPath = resolveProjectPath(wideToUtf8(properties->assets_path));
    engine->modulePath = resolveProjectPath(wideToUtf8(properties->module_path));
    engine->entryPoint = properties->entry_point ? properties->entry_point : "";
    // A null argv ends the loop at once whatever argc says, and a negative argc adds nothing. Null
    // entries become empty texts so the argument positions stay the same.
    for (int i = 0; i < properties->entry_point_argc && properties->entry_point_argv; ++i)
        engine->arguments.emplace_back(
            properties->entry_point_argv[i] ? properties->entry_point_argv[i] : "");
    return engine.release();
}

// Deleting null does nothing, so this reports 1 in every case.
int OrvelEngineDestroy(OrvelEngineRef engine) {
    delete engine;
    return 1;
}

// The engine is wrapped in a unique_ptr as it is handed over, so the caller gives up ownership
// here.
OrvelViewControllerRef OrvelViewControllerCreate(int width, int height, OrvelEngineRef engine) {
    std::string error;
    auto controller = createViewController(width, height, std::unique_ptr<OrvelEngine_>(engine),
                                           &createPlatformView, &error);
    if (!controller) {
        // The detailed reason is printed only when ORVEL_ENGINE_DEBUG is set, to any value. The
        // fixed message below is always written.
        if (std::getenv("ORVEL_ENGINE_DEBUG"))
            std::fprintf(stderr, "orvel engine: %s\n", error.c_str());
        std::fputs("Failed to create view controller.\n", stderr);
        // Flushed so the message is seen even if the host exits straight after the NULL return.
        std::fflush(stderr);
        return nullptr;
    }
    return controller.release();
}

// The controller owns the engine and view, so this one delete shuts everything down.
void OrvelViewControllerDestroy(OrvelViewControllerRef controller) {
    delete controller;
}

OrvelEngineRef OrvelViewControllerGetEngine(OrvelViewControllerRef controller) {
    return controller ? controller->engine.get() : nullptr;
}

// A non-null view handle is given only when a view exists, so later calls can rely on
// controllerOf(view)->view.
OrvelViewRef OrvelViewControllerGetView(OrvelViewControllerRef controller) {
    return controller && controller->view ? reinterpret_cast<OrvelViewRef>(controller) : nullptr;
}

void* OrvelViewGetNativeWindow(OrvelViewRef view) {
    return view ? controllerOf(view)->view->nativeHandle() : nullptr;
}

// The callback is queued first, then a frame is asked for, so it runs after the next presentation.
// Before the runtime exists the callback is only queued.
void OrvelEngineSetNextFrameCallback(OrvelEngineRef engine, OrvelVoidCallback callback,
                                     void* user_data) {
    if (!engine || !callback) return;
    engine->addNextFrameCallback(callback, user_data);
    // The mutex guards engine->runtime, which may be set or cleared on another thread.
    std::lock_guard lock(engine->mutex);
    if (engine->runtime) engine->runtime->requestFrame();
}

void OrvelEngineReloadSystemFonts(OrvelEngineRef engine) {
    if (!engine) return;
    std::lock_guard lock(engine->mutex);
    if (engine->runtime) engine->runtime->reloadFonts();
}

OrvelPluginRegistrarRef OrvelEngineGetPluginRegistrar(OrvelEngineRef engine,
                                                      const char* plugin_name) {
    if (!engine || !plugin_name) return nullptr;
    return engine->plugins.registrar(plugin_name);
}

void OrvelPluginRegistrarSetMethodHandler(OrvelPluginRegistrarRef registrar,
                                          OrvelPluginMethodHandler handler, void* user_data) {
    if (!registrar) return;
    // Each registrar knows its owning plugin table, which stores the handler and user data under
    // that registrar.
    registrar->owner->setHandler(registrar, handler, user_data);
}

// Flushes the C streams, re-ties iostreams to them and clears any fail or bad state the iostreams
// may have set while the streams were closed.
void OrvelDesktopResyncOutputStreams(void) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::ios::sync_with_stdio(true);
    std::cout.clear();
    std::cerr.clear();
}

#ifdef _WIN32
HWND OrvelViewGetHWND(OrvelViewRef view) {
    return view ? static_cast<HWND>(controllerOf(view)->view->nativeHandle()) : nullptr;
}

// 0 tells the host to run its own window procedure. *result is written only when the view handled
// the message and result is non-null.
int OrvelViewControllerHandleTopLevelWindowProc(OrvelViewControllerRef controller, HWND hwnd,
                                                UINT message, WPARAM wparam, LPARAM lparam,
                                                LRESULT* result) {
    if (!controller || !controller->view) return 0;
    std::intptr_t answer = 0;
    if (!controller->view->handleTopLevelMessage(hwnd, message, wparam, lparam, &answer)) return 0;
    if (result) *result = answer;
    return 1;
}

UINT OrvelDesktopGetDpiForMonitor(HMONITOR monitor) {
    return platformDpiForMonitor(monitor);
}
#else
// Without a view this returns 1 at once instead of running a loop.
int OrvelDesktopRunLoop(OrvelViewControllerRef controller) {
    if (!controller || !controller->view) return 1;
    return controller->view->run([] {});
}

void OrvelDesktopRequestClose(OrvelViewControllerRef controller) {
    if (controller && controller->view) controller->view->requestClose();
}

void OrvelViewSetTitle(OrvelViewRef view, const char* title_utf8) {
    if (view && title_utf8) controllerOf(view)->view->setTitle(title_utf8);
}

void OrvelViewShow(OrvelViewRef view) {
    if (view) controllerOf(view)->view->show();
}

uint32_t OrvelDesktopGetDpiForMonitor(void* monitor) {
    return platformDpiForMonitor(monitor);
}
#endif

}  // extern "C"
