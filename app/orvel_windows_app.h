// The root of the interface: fixed look and language of the app, and its one screen.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/pages/keep_awake.h"
#include "app/pages/page_host.h"
#include "app/pages/upload_page.h"
#include "app/pages/upload_page_view.h"
#include "core/base/global.h"
#include "orvel/app_host.h"

namespace orvel {

struct TextStyle {
    uint32_t colour;  // ARGB
    float size;
    int weight;
};

// PageHost over the engine's AppHost.
class EnginePageHost : public PageHost {
  public:
    explicit EnginePageHost(AppHost& host) : _host(host) {}
    void showMessageBar(const std::string& text, std::chrono::milliseconds duration) override;
    void dismissMessageBar() override;
    void showDialog(const std::string& title, const std::string& text,
                    const std::string& button) override;
    void pickFolder(std::function<void(std::optional<std::string>)> done) override;
    void redraw() override;
    void addGlyphs(const std::string& text) override;
    void setWindowTitle(const std::string& title) override;
    void setTaskbarProgress(TaskbarState state, double fraction) override;
    void requestAttention() override;
    void keepAwake(bool on) override;
    void openUrl(const std::string& url, std::function<void(bool)> done) override;

  private:
    AppHost& _host;
    std::unique_ptr<KeepAwake> _keepAwake = makeSystemKeepAwake();
};

class OrvelWindowsApp {
  public:
    static constexpr const char* title = "Sevrin";  // the window's own title is the runner's
    static constexpr const char* fontFamily = "arial";
    static constexpr uint32_t primaryColour = 0xFFFFCE42;
    static constexpr TextStyle displayLarge{0xFF000000, 20, 500};
    static constexpr TextStyle displayMedium{0xFF999999, 16, 500};
    static inline const std::vector<std::string> supportedLocales{"en_US"};

    explicit OrvelWindowsApp(AppHost& host);
    // Builds the home screen and hands its drawing to the engine.
    void run();

  private:
    AppHost& _host;
    EnginePageHost _pageHost;
    std::unique_ptr<UploadPageState> _state;
    std::unique_ptr<UploadPage> _page;
};

}  // namespace orvel
