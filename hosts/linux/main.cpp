// orvel for Linux: a window through the engine, the application module from "data" beside the
// executable, and the plug-ins. Exits 0 when the window is closed, 1 when it cannot open.
#include <cmath>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "orvel_engine.h"
#include "plugin_registrant.h"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

void showWindow(void* view) {
    OrvelViewShow(static_cast<OrvelViewRef>(view));
}

}  // namespace

int main(int argc, char** argv) {
    // SIGTERM and SIGINT close the window like the user would; they are taken by a thread of our
    // own, since nothing of the engine is async-signal-safe. Blocked before any thread starts.
    sigset_t quitSignals;
    sigemptyset(&quitSignals);
    sigaddset(&quitSignals, SIGTERM);
    sigaddset(&quitSignals, SIGINT);
    sigaddset(&quitSignals, SIGUSR1);  // ends the signal thread
    pthread_sigmask(SIG_BLOCK, &quitSignals, nullptr);

    std::vector<const char*> arguments(argv + 1, argv + argc);
    OrvelEngineProperties properties{};
    properties.struct_size = sizeof properties;
    properties.assets_path = L"data/assets";
    properties.icu_data_path = L"data/icudtl.dat";
    properties.module_path = L"data/app.so";
    properties.entry_point = "";
    properties.entry_point_argc = int(arguments.size());
    properties.entry_point_argv = arguments.empty() ? nullptr : arguments.data();

    OrvelEngineRef engine = OrvelEngineCreate(&properties);
    const double scale = OrvelDesktopGetDpiForMonitor(nullptr) / 96.0;
    OrvelViewControllerRef controller = OrvelViewControllerCreate(
        int(std::lround(kWidth * scale)), int(std::lround(kHeight * scale)), engine);
    if (!controller) return 1;
    OrvelViewRef view = OrvelViewControllerGetView(controller);
    OrvelViewSetTitle(view, "orvel");
    orvel::host::registerPluginLibraries(OrvelViewControllerGetEngine(controller));
    // The window stays hidden until the engine has something to show in it.
    OrvelEngineSetNextFrameCallback(OrvelViewControllerGetEngine(controller), showWindow, view);
    std::thread signals([&] {
        int signal = 0;
        sigwait(&quitSignals, &signal);
        if (signal != SIGUSR1) OrvelDesktopRequestClose(controller);
    });
    OrvelDesktopRunLoop(controller);
    pthread_kill(signals.native_handle(), SIGUSR1);
    signals.join();
    OrvelViewControllerDestroy(controller);
    return 0;
}
