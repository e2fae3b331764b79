/*
 * Creates the UI engine and its view controller when the Win32 window opens, sized to the client
 * area. It then registers the runner's plug-ins on that engine and embeds the view's HWND as the
 * window content. The window stays hidden until the engine's first frame. Each message goes to the
 * view controller first, and only unconsumed ones reach Win32Window; a font change also makes the
 * engine reload system fonts. Teardown destroys the controller before the base class tears down.
 */
#include "engine_host_window.h"

namespace {

// The engine's build puts its assets here, inside the data directory.
constexpr wchar_t kAssetsFolderName[] = L"assets";

OrvelViewControllerRef createViewController(int width, int height, const EngineProject& project) {
    // argv points into project.entryPointArguments, so it is valid only while that project lives;
    // with no arguments, entry_point_argv is null and argc is 0.
    std::vector<const char*> argv;
    argv.reserve(project.entryPointArguments.size());
    for (const std::string& argument : project.entryPointArguments) {
        argv.push_back(argument.c_str());
    }
    OrvelEngineProperties properties{};
    properties.struct_size = sizeof(properties);
    properties.assets_path = project.assetsPath.c_str();
    properties.icu_data_path = project.icuDataPath.c_str();
    properties.module_path = project.modulePath.c_str();
    properties.entry_point = project.entryPoint.c_str();
    properties.entry_point_argc = static_cast<int>(argv.size());
    properties.entry_point_argv = argv.empty() ? nullptr : argv.data();
    // The pointer array only has to outlive this call; the texts stay in the window's copy.
    OrvelEngineRef engine = OrvelEngineCreate(&properties);
    return OrvelViewControllerCreate(width, height, engine);
}

}  // namespace

// For L"data" this gives data\assets, data\icudtl.dat and data\app.so; entryPoint and the
// arguments stay empty until the caller fills them in.
EngineProject::EngineProject(const std::wstring& dataDirectory)
    : assetsPath(dataDirectory + L"\\" + kAssetsFolderName),
      icuDataPath(dataDirectory + L"\\icudtl.dat"),
      modulePath(dataDirectory + L"\\app.so") {}

void RegisterPluginLibraries(OrvelEngineRef engine) {
    RegisterPluginLibraries(engine, RunnerPluginLibraries());
}

// Plug-ins register in span order, each with the registrar the engine returns for its
// registrationName.
void RegisterPluginLibraries(OrvelEngineRef engine, std::span<const PluginLibrary> libraries) {
    for (const PluginLibrary& library : libraries) {
        library.registerWithRegistrar(
            OrvelEngineGetPluginRegistrar(engine, library.registrationName));
    }
}

EngineHostWindow::EngineHostWindow(const EngineProject& project) : project(project) {}

EngineHostWindow::~EngineHostWindow() {
    // Resetting here destroys the controller before Win32Window's destructor runs, while this
    // derived window still exists.
    viewController.reset();
}

bool EngineHostWindow::OnOpened() {
    if (!Win32Window::OnOpened()) {
        return false;
    }
    const RECT frame = ClientBounds();
    // Width and height come from the client rectangle, e.g. left 0 and right 1280 give a
    // 1280-pixel-wide view.
    viewController.reset(
        createViewController(frame.right - frame.left, frame.bottom - frame.top, project));
    // A controller that lacks either an engine or a view counts as failure, and OnOpened reports
    // false.
    if (!viewController || OrvelViewControllerGetEngine(viewController.get()) == nullptr ||
        OrvelViewControllerGetView(viewController.get()) == nullptr) {
        return false;
    }
    OrvelEngineRef engine = OrvelViewControllerGetEngine(viewController.get());
    RegisterPluginLibraries(engine);
    AttachContent(OrvelViewGetHWND(OrvelViewControllerGetView(viewController.get())));
    // Shown only once there is something to see: no empty frame flashes at start-up.
    OrvelEngineSetNextFrameCallback(engine, &EngineHostWindow::showOnFrame, this);
    return true;
}

void EngineHostWindow::OnTeardown() {
    if (viewController) {
        // Cleared before destroying, so messages sent meanwhile are not offered to it.
        ViewController dying = std::move(viewController);
        dying.reset();
    }
    Win32Window::OnTeardown();
}

LRESULT EngineHostWindow::HandleMessage(HWND hwnd, UINT message, WPARAM wparam,
                                        LPARAM lparam) noexcept {
    if (viewController) {
        LRESULT result = 0;
        // A nonzero return means the controller consumed the message and wrote the reply into
        // result.
        if (OrvelViewControllerHandleTopLevelWindowProc(viewController.get(), hwnd, message, wparam,
                                                        lparam, &result) != 0) {
            return result;
        }
    }
    // Reached only for messages the controller did not consume.
    if (message == WM_FONTCHANGE && viewController) {
        OrvelEngineReloadSystemFonts(OrvelViewControllerGetEngine(viewController.get()));
    }
    return Win32Window::HandleMessage(hwnd, message, wparam, lparam);
}

void EngineHostWindow::showOnFrame(void* window) {
    static_cast<EngineHostWindow*>(window)->Reveal();
}
