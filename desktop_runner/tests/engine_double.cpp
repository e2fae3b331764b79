/*
 * Fakes the engine's C interface in-process for the runner's tests. Most calls append a text event
 * to one process-wide State, and also to the file named by ORVEL_DOUBLE_LOG when that is set, so a
 * test can compare the sequence with what the runner should have asked. The engine, registrar,
 * view and view controller are plain structs: a view controller owns its engine, and the newest
 * one becomes the live controller that WinDoublePresentFrame and WinDoubleViewWindow act on. With
 * ORVEL_DOUBLE_AUTOCLOSE set, the view's window procedure presents a frame and then closes the
 * top-level window from the message loop. DllMain resets the state on load, so environment
 * settings apply before the first call.
 */
#include "engine_double.h"

#include <shellscalingapi.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Holds at most one pending next-frame callback with its data. Registrars are kept by plugin name,
// so asking twice for one name returns the same pointer.
struct OrvelEngine_ {
    OrvelVoidCallback nextFrame = nullptr;
    void* nextFrameData = nullptr;
    // Registrars are heap-owned through unique_ptr, so the pointers handed out stay valid until
    // the engine itself is deleted.
    std::map<std::string, std::unique_ptr<OrvelPluginRegistrar_>> registrars;
};

struct OrvelPluginRegistrar_ {
    std::string name;
};

struct OrvelView_ {
    HWND window = nullptr;
};

// Owns its engine. An engine passed to OrvelViewControllerCreate is freed together with the
// controller, whether creation succeeds or fails.
struct OrvelViewController_ {
    std::unique_ptr<OrvelEngine_> engine;
    OrvelView_ view;
};

namespace {

// A private message in the application range, so it cannot be confused with a system message the
// view also receives.
constexpr UINT kPresentFrameMessage = WM_APP + 1;

// Process-wide record of what the runner did. An event is appended per recorded call, and offered
// counts top-level messages per message id. A handledMessage of 0 means the engine claims nothing.
// live is the newest controller not yet destroyed.
struct State {
    std::vector<std::string> events;
    std::map<UINT, int> offered;
    bool failView = false;
    UINT handledMessage = 0;
    LRESULT handledResult = 0;
    OrvelViewController_* live = nullptr;
};

State& state() {
    static State instance;
    return instance;
}

// Only a value whose first character is '1' counts. Unset, empty or "0" is false, while "10" is
// true.
bool envSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '1';
}

// The first call measures the UTF-8 size including the terminator. The string is sized one less so
// it holds no trailing NUL. A null pointer prints "(null)", and a failed conversion gives an empty
// string.
std::string utf8(const wchar_t* text) {
    if (text == nullptr) return "(null)";
    const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(length > 0 ? length - 1 : 0, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
    return out;
}

// The log file is opened in append mode and closed after each line, so it holds every event
// written so far even when the process ends abruptly. The in-memory list is updated whether or not
// a log is set.
void record(std::string event) {
    if (const char* path = std::getenv("ORVEL_DOUBLE_LOG")) {
        if (FILE* log = std::fopen(path, "ab")) {
            std::fprintf(log, "%s\n", event.c_str());
            std::fclose(log);
        }
    }
    state().events.push_back(std::move(event));
}

// For the autoclose message this runs the pending frame callback, records whether the top-level
// window was visible right after it, then posts WM_CLOSE to that window as a user's close would.
// The entry test expects "after_frame visible=1" just before the view controller is destroyed.
LRESULT CALLBACK viewProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == kPresentFrameMessage) {
        WinDoublePresentFrame();
        // GA_ROOT finds the runner's top-level window once the view has been re-parented into it.
        HWND top = GetAncestor(hwnd, GA_ROOT);
        record(std::string("after_frame visible=") + (IsWindowVisible(top) ? "1" : "0"));
        PostMessageW(top, WM_CLOSE, 0, 0);
        return 0;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

HWND createViewWindow(int width, int height) {
    // The class is registered once per process by this static initializer. A failed registration
    // is remembered, so every later view window comes back null.
    static const bool registered = [] {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = viewProc;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"OrvelWinDoubleView";
        windowClass.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
        return RegisterClassW(&windowClass) != 0;
    }();
    if (!registered) return nullptr;
    // A child with no parent yet, the way an engine hands its view over for re-parenting.
    return CreateWindowExW(0, L"OrvelWinDoubleView", L"view", WS_CHILD | WS_VISIBLE, 0, 0, width,
                           height, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), nullptr);
}

}  // namespace

WIN_DOUBLE_API void WinDoubleReset() {
    State& s = state();
    s.events.clear();
    s.offered.clear();
    s.failView = envSet("ORVEL_DOUBLE_FAIL_VIEW");
    s.handledMessage = 0;
    s.handledResult = 0;
}
WIN_DOUBLE_API void WinDoubleSetFailView(int fail) {
    state().failView = fail != 0;
}
WIN_DOUBLE_API void WinDoubleSetHandledMessage(UINT message, LRESULT result) {
    state().handledMessage = message;
    state().handledResult = result;
}
WIN_DOUBLE_API void WinDoubleRecord(const char* event) {
    record(event);
}
WIN_DOUBLE_API int WinDoubleEventCount() {
    return static_cast<int>(state().events.size());
}
WIN_DOUBLE_API const char* WinDoubleEvent(int index) {
    return state().events.at(index).c_str();
}
WIN_DOUBLE_API int WinDoubleOfferedCount(UINT message) {
    return state().offered[message];
}
// Returns 0 when there is no live controller or no pending callback. The callback is cleared
// before it runs, so a second call returns 0, and a callback that installs a new one keeps it.
WIN_DOUBLE_API int WinDoublePresentFrame() {
    OrvelViewController_* live = state().live;
    if (live == nullptr || live->engine->nextFrame == nullptr) return 0;
    OrvelVoidCallback callback = live->engine->nextFrame;
    live->engine->nextFrame = nullptr;  // once, like the engine
    callback(live->engine->nextFrameData);
    return 1;
}
WIN_DOUBLE_API const char* WinDoubleRegistrarName(OrvelPluginRegistrarRef registrar) {
    // A null registrar yields an empty name rather than a crash.
    return registrar == nullptr ? "" : registrar->name.c_str();
}
WIN_DOUBLE_API HWND WinDoubleViewWindow() {
    return state().live == nullptr ? nullptr : state().live->view.window;
}

// The engine's C interface.

OrvelEngineRef OrvelEngineCreate(const OrvelEngineProperties* properties) {
    // Builds one line from the properties. For the paths under "data" with arguments a and "b c",
    // it reads "engine assets=data\assets icu=data\icudtl.dat module=data\app.so entry= argc=2 [a]
    // [b c]". An empty entry point prints nothing after "entry=", while a null one prints
    // "(null)".
    std::string event = "engine assets=" + utf8(properties->assets_path) +
                        " icu=" + utf8(properties->icu_data_path) +
                        " module=" + utf8(properties->module_path) +
                        " entry=" + (properties->entry_point ? properties->entry_point : "(null)") +
                        " argc=" + std::to_string(properties->entry_point_argc);
    for (int i = 0; i < properties->entry_point_argc; ++i) {
        event += std::string(" [") + properties->entry_point_argv[i] + "]";
    }
    // Flags a non-null argv paired with argc 0. The NoArgumentsPassNoArray test expects that
    // suffix to be absent.
    if (properties->entry_point_argc == 0 && properties->entry_point_argv != nullptr) {
        event += " argv-not-null";
    }
    record(event);
    // The caller owns the result until it is handed to OrvelViewControllerCreate.
    return new OrvelEngine_();
}

int OrvelEngineDestroy(OrvelEngineRef engine) {
    delete engine;
    return 1;
}

OrvelViewControllerRef OrvelViewControllerCreate(int width, int height, OrvelEngineRef engine) {
    // Ownership is taken before the failure check, so the failure path frees the engine as well.
    std::unique_ptr<OrvelEngine_> owned(engine);
    if (engine == nullptr || state().failView) {
        // The entry test looks for this exact text on the child's stderr.
        std::fputs("Failed to create view controller.\n", stderr);
        std::fflush(stderr);
        record("view_controller failed");
        return nullptr;
    }
    auto* controller = new OrvelViewController_();
    controller->engine = std::move(owned);
    // The window may be null if class registration failed. The controller is still returned, but
    // OrvelViewControllerGetView then yields null.
    controller->view.window = createViewWindow(width, height);
    // Replaces any earlier live controller. Only the newest is reachable from the test API.
    state().live = controller;
    record("view_controller " + std::to_string(width) + "x" + std::to_string(height));
    return controller;
}

void OrvelViewControllerDestroy(OrvelViewControllerRef controller) {
    if (controller == nullptr) return;
    // Records whether the view's parent still existed. The runner is expected to destroy the
    // controller before its top-level window, which gives parent_alive=1.
    HWND parent = GetParent(controller->view.window);
    record(std::string("destroy_view_controller parent_alive=") +
           (parent != nullptr && IsWindow(parent) ? "1" : "0"));
    DestroyWindow(controller->view.window);
    // live is cleared only when it points at this controller, so destroying an older one leaves
    // the newest reachable.
    if (state().live == controller) state().live = nullptr;
    delete controller;
}

OrvelEngineRef OrvelViewControllerGetEngine(OrvelViewControllerRef controller) {
    return controller->engine.get();
}

OrvelViewRef OrvelViewControllerGetView(OrvelViewControllerRef controller) {
    return controller->view.window == nullptr ? nullptr : &controller->view;
}

HWND OrvelViewGetHWND(OrvelViewRef view) {
    return view->window;
}

void* OrvelViewGetNativeWindow(OrvelViewRef view) {
    return view->window;
}

// Every offer is counted per message. Only the configured message is claimed, and because 0 means
// none, message 0 is never claimed.
int OrvelViewControllerHandleTopLevelWindowProc(OrvelViewControllerRef, HWND, UINT message, WPARAM,
                                                LPARAM, LRESULT* result) {
    ++state().offered[message];
    if (state().handledMessage != 0 && message == state().handledMessage) {
        *result = state().handledResult;
        return 1;
    }
    return 0;
}

UINT OrvelDesktopGetDpiForMonitor(HMONITOR monitor) {
    UINT x = 96, y = 96;
    // Uses the real effective-DPI query and returns the horizontal value. Any failure falls back
    // to 96.
    if (FAILED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &x, &y))) return 96;
    return x;
}

void OrvelEngineSetNextFrameCallback(OrvelEngineRef engine, OrvelVoidCallback callback,
                                     void* userData) {
    // Replaces any earlier callback and its data.
    engine->nextFrame = callback;
    engine->nextFrameData = userData;
    record("next_frame_callback_set");
    // The present-frame message is posted, not handled here, so the frame runs later from the
    // runner's message loop. It targets the live controller's view, not the engine passed in.
    if (envSet("ORVEL_DOUBLE_AUTOCLOSE") && state().live != nullptr) {
        PostMessageW(state().live->view.window, kPresentFrameMessage, 0, 0);
    }
}

void OrvelEngineReloadSystemFonts(OrvelEngineRef) {
    record("reload_system_fonts");
}

OrvelPluginRegistrarRef OrvelEngineGetPluginRegistrar(OrvelEngineRef engine,
                                                      const char* pluginName) {
    // Each request is recorded, including repeats. A registrar is created only on the first
    // request for a name.
    record(std::string("registrar ") + pluginName);
    auto& slot = engine->registrars[pluginName];
    if (!slot) slot = std::make_unique<OrvelPluginRegistrar_>(OrvelPluginRegistrar_{pluginName});
    return slot.get();
}

void OrvelDesktopResyncOutputStreams() {
    record("resync_output_streams");
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    // Resetting on attach reads ORVEL_DOUBLE_FAIL_VIEW once at load. Tests call WinDoubleReset
    // again to reread it and clear earlier events.
    if (reason == DLL_PROCESS_ATTACH) WinDoubleReset();
    return TRUE;
}
