// The runner's only window: hosts the UI engine's view, registers the native plug-ins and shows
// itself once the engine has presented a frame.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "orvel_engine.h"
#include "win32_window.h"

// What the engine is created from; copied into the window and not changed afterwards.
struct EngineProject {
    explicit EngineProject(const std::wstring& dataDirectory);

    std::wstring assetsPath;
    std::wstring icuDataPath;
    std::wstring modulePath;
    std::string entryPoint;
    std::vector<std::string> entryPointArguments;
};

// One native plug-in library: the name it registers under and its registration entry point.
struct PluginLibrary {
    const char* registrationName;
    void (*registerWithRegistrar)(OrvelPluginRegistrarRef registrar);
};

// The plug-in libraries the runner is linked with, in registration order: network
// information, permissions, opening URLs.
std::span<const PluginLibrary> RunnerPluginLibraries();

void RegisterPluginLibraries(OrvelEngineRef engine);
void RegisterPluginLibraries(OrvelEngineRef engine, std::span<const PluginLibrary> libraries);

class EngineHostWindow : public Win32Window {
  public:
    explicit EngineHostWindow(const EngineProject& project);
    ~EngineHostWindow() override;

  protected:
    LRESULT HandleMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) noexcept override;
    bool OnOpened() override;
    void OnTeardown() override;

  private:
    struct ViewControllerDeleter {
        void operator()(OrvelViewControllerRef controller) const {
            OrvelViewControllerDestroy(controller);
        }
    };
    using ViewController = std::unique_ptr<OrvelViewController_, ViewControllerDeleter>;

    static void showOnFrame(void* window);

    EngineProject project;
    ViewController viewController;
};
