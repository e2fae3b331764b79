// The UI engine's C interface, as the hosts (the Windows runner and the Linux host) drive it.
// Plain C so that the runner stays independent of the engine's C++ build.
#ifndef ORVEL_ENGINE_H_
#define ORVEL_ENGINE_H_

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef _WIN32
#include <windows.h>
#endif

#if defined(_WIN32)
#if defined(ORVEL_ENGINE_BUILDING)
#define ORVEL_ENGINE_EXPORT __declspec(dllexport)
#else
#define ORVEL_ENGINE_EXPORT __declspec(dllimport)
#endif
#else
#define ORVEL_ENGINE_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OrvelEngine_* OrvelEngineRef;
typedef struct OrvelViewController_* OrvelViewControllerRef;
typedef struct OrvelView_* OrvelViewRef;
typedef struct OrvelPluginRegistrar_* OrvelPluginRegistrarRef;

// What the engine is created from. Paths are wide texts (UTF-16 on Windows, UTF-32 elsewhere).
typedef struct {
    size_t struct_size;            // sizeof(OrvelEngineProperties)
    const wchar_t* assets_path;    // the engine's assets folder inside the data directory
    const wchar_t* icu_data_path;  // accepted; the engine does not need the file
    const wchar_t* module_path;    // the application module (data/app.so)
    const char* entry_point;       // UTF-8; NULL or "" selects the module's default entry
    int entry_point_argc;
    const char** entry_point_argv;  // UTF-8 texts; may be NULL when argc is 0
} OrvelEngineProperties;

// Creates an engine; NULL on failure. Nothing runs until a view controller takes it.
ORVEL_ENGINE_EXPORT OrvelEngineRef OrvelEngineCreate(const OrvelEngineProperties* properties);
// Destroys an engine that was never handed to a view controller.
ORVEL_ENGINE_EXPORT int OrvelEngineDestroy(OrvelEngineRef engine);

// Creates a view of width x height physical pixels; takes ownership of the engine, loads the
// application module and runs its entry on the engine's UI thread. On failure writes
// "Failed to create view controller." to standard error and returns NULL.
ORVEL_ENGINE_EXPORT OrvelViewControllerRef OrvelViewControllerCreate(int width, int height,
                                                                     OrvelEngineRef engine);
// Destroys the view and shuts the engine down.
ORVEL_ENGINE_EXPORT void OrvelViewControllerDestroy(OrvelViewControllerRef controller);
ORVEL_ENGINE_EXPORT OrvelEngineRef OrvelViewControllerGetEngine(OrvelViewControllerRef controller);
ORVEL_ENGINE_EXPORT OrvelViewRef OrvelViewControllerGetView(OrvelViewControllerRef controller);

#ifdef _WIN32
// The view's child window: it can be re-parented, moved and focused.
ORVEL_ENGINE_EXPORT HWND OrvelViewGetHWND(OrvelViewRef view);
// Offers a top-level window message to the engine first. Returns non-zero when the engine
// handled it, with the value to return in *result.
ORVEL_ENGINE_EXPORT int OrvelViewControllerHandleTopLevelWindowProc(
    OrvelViewControllerRef controller, HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam,
    LRESULT* result);
// DPI of a monitor (96 when it cannot be told).
ORVEL_ENGINE_EXPORT UINT OrvelDesktopGetDpiForMonitor(HMONITOR monitor);
#endif

#ifndef _WIN32
// Linux: the view is a top-level GLFW window, created hidden. GLFW wants its events on the
// process's main thread, so the host calls these from there.
//
// Runs the window's event loop until the window is closed (or OrvelDesktopRequestClose), then
// returns 0. Next-frame callbacks run on this thread, inside this loop.
ORVEL_ENGINE_EXPORT int OrvelDesktopRunLoop(OrvelViewControllerRef controller);
// Ends OrvelDesktopRunLoop as if the user had closed the window; any thread.
ORVEL_ENGINE_EXPORT void OrvelDesktopRequestClose(OrvelViewControllerRef controller);
ORVEL_ENGINE_EXPORT void OrvelViewSetTitle(OrvelViewRef view, const char* title_utf8);
// Makes the window visible (main thread; meant for the next-frame callback).
ORVEL_ENGINE_EXPORT void OrvelViewShow(OrvelViewRef view);
// DPI of a monitor (a GLFWmonitor*, NULL for the primary one) from its content scale; 96 when it
// cannot be told.
ORVEL_ENGINE_EXPORT uint32_t OrvelDesktopGetDpiForMonitor(void* monitor);
#endif

// The native window of the view (HWND on Windows; the platform window elsewhere).
ORVEL_ENGINE_EXPORT void* OrvelViewGetNativeWindow(OrvelViewRef view);

typedef void (*OrvelVoidCallback)(void* user_data);
// Runs callback once, after the engine presents its next frame.
ORVEL_ENGINE_EXPORT void OrvelEngineSetNextFrameCallback(OrvelEngineRef engine,
                                                         OrvelVoidCallback callback,
                                                         void* user_data);
ORVEL_ENGINE_EXPORT void OrvelEngineReloadSystemFonts(OrvelEngineRef engine);
ORVEL_ENGINE_EXPORT OrvelPluginRegistrarRef OrvelEngineGetPluginRegistrar(OrvelEngineRef engine,
                                                                          const char* plugin_name);
// Makes the engine's own output follow the process's standard streams after they were reopened.
ORVEL_ENGINE_EXPORT void OrvelDesktopResyncOutputStreams(void);

#ifdef __cplusplus
}
#endif

#endif  // ORVEL_ENGINE_H_
