// The application module's entry: the log file, the print and error handlers, then the app.
#include <asio/execution_context.hpp>
#include <exception>
#include <memory>

#include "app/orvel_windows_app.h"
#include "core/base/async.h"
#include "core/base/print.h"
#include "core/service/api_service.h"
#include "core/upload/utils.h"

namespace {

std::unique_ptr<orvel::OrvelWindowsApp> gApp;

// The engine destroys its loop before it unloads the module, so whatever the module keeps for
// the whole run (the screen, the upload engine's sockets and timers) must go while the loop is
// being shut down, not in the module's static destructors.
class ModuleLifetime : public asio::execution_context::service {
  public:
    static asio::execution_context::id id;
    explicit ModuleLifetime(asio::execution_context& context) : service(context) {}

  private:
    void shutdown() override {
        orvel::ApiService::dismissToast() = nullptr;
        gApp.reset();
        orvel::Utils::reset();
        orvel::setEventLoop(nullptr);
    }
};

asio::execution_context::id ModuleLifetime::id;

}  // namespace

extern "C" void orvel_app_main(orvel::AppHost* host) {
    using namespace orvel;
    ensureLogFile();
    // From here on every log text goes to app_log.txt, and the engine's own errors and warnings
    // too; failures of detached tasks become error entries (spawnDetached reports them).
    host->setLogSink([](bool isError, const std::string& text) {
        if (isError)
            logError("engine: " + text, currentStackTrace());
        else
            logPrint("engine warning: " + text);
    });
    setEventLoop(&host->loop());
    asio::use_service<ModuleLifetime>(host->loop());
    try {
        gApp = std::make_unique<OrvelWindowsApp>(*host);
        gApp->run();
    } catch (...) {
        reportUncaught(std::current_exception());
    }
}
