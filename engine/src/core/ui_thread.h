// The UI thread: one asio event loop that runs the application module, builds ImGui frames as
// events on the same loop and hands them to the platform view.
//
// Frame pacing: a frame is built when something asks for one (input, requestFrame, a finished
// picture, the message bar expiring) and the previous one has been presented; at most ~120 per
// second after input and ~30 per second for animations. With nothing asking, the thread sleeps.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/damage.h"
#include "core/fonts.h"
#include "core/frame_times.h"
#include "core/images.h"
#include "core/input.h"
#include "core/overlays.h"
#include "core/picker.h"
#include "core/view.h"
#include "orvel/app_host.h"

struct OrvelEngine_;

namespace orvel::engine {

class UiRuntime final : public AppHost {
  public:
    UiRuntime(OrvelEngine_& engine, PlatformView& view, OrvelAppEntry entry);
    ~UiRuntime() override;

    void start();
    // Stops the loop and joins every thread the runtime started; handlers still queued are
    // destroyed with the loop, on the caller's thread.
    void stop();

    // Platform thread.
    void onInput(const InputEvent& event);
    void onPresented();

    // Any thread.
    void reloadFonts();

    // AppHost
    asio::io_context& loop() override { return _loop; }
    const std::vector<std::string>& arguments() const override;
    void setFrameBuilder(std::function<void()> build) override;
    void requestFrame() override;
    void pickFolder(std::function<void(std::optional<std::string>)> done) override;
    ImTextureID image(const std::string& path, int maxWidth, int maxHeight) override;
    ImFont* font(FontRole role) override;
    void addGlyphs(const std::string& text) override;
    float scale() const override { return _scale; }
    void showMessageBar(const std::string& text, std::chrono::milliseconds duration) override;
    void showDialog(const std::string& title, const std::string& text,
                    const std::string& button) override;
    void setLogSink(std::function<void(bool isError, const std::string&)> sink) override;
    void invokePlugin(const std::string& plugin, const std::string& method,
                      const std::string& argument,
                      std::function<void(std::optional<std::string>)> done) override;
    void setDropHandler(std::function<void(std::vector<std::string>)> handler) override;
    void setWindowTitle(const std::string& title) override { _view.setTitle(title); }
    void setTaskbarProgress(TaskbarProgress state, double fraction) override {
        _view.setTaskbarProgress(state, fraction);
    }
    void requestAttention() override { _view.requestAttention(); }

    // Frames built so far (UI thread), and the time the last build took.
    std::uint64_t framesBuilt() const { return _framesBuilt; }

  private:
    using Clock = std::chrono::steady_clock;

    void initialise();
    void loadFonts();
    void want(Clock::duration minGap);
    void schedule();
    void buildFrame();
    // Pacing after a frame was built (presented or not).
    void afterFrame(Clock::time_point now, std::optional<Clock::time_point> next, bool input);
    void log(bool isError, const std::string& text);  // any thread
    // `offered`: how many paths the system had, of which the platform converted the first ones.
    void deliverDrop(std::vector<std::string> paths, std::size_t offered);
    std::uint64_t createTexture(int width, int height, std::vector<unsigned char>&& rgba);
    void destroyTexture(std::uint64_t id);

    OrvelEngine_& _engine;
    PlatformView& _view;
    OrvelAppEntry _entry;
    asio::io_context _loop{1};
    asio::executor_work_guard<asio::io_context::executor_type> _guard;
    std::thread _thread;
    std::mutex _startMutex;
    std::thread::id _threadId;

    ImGuiContext* _imgui = nullptr;
    float _scale = 1;
    Fonts _fonts;
    std::uint64_t _fontTexture = 0;
    std::string _extraGlyphs;
    bool _fontsDirty = false;
    std::unique_ptr<ImageCache> _images;
    std::unique_ptr<FolderPicker> _picker;
    Overlays _overlays;
    std::unique_ptr<asio::thread_pool> _pluginPool;

    InputQueue _input;
    std::deque<InputEvent> _pendingInput;
    std::function<void()> _builder;
    std::function<void(bool, const std::string&)> _logSink;
    std::function<void(std::vector<std::string>)> _onDrop;

    // Frame pacing, UI thread only except the atomics.
    std::atomic<bool> _requestPosted{false};
    bool _building = false;
    bool _animate = false;
    bool _wanted = false;
    bool _inFlight = false;
    bool _timerArmed = false;
    Clock::time_point _timerAt{};
    std::uint64_t _timerGeneration = 0;
    int _followUps = 0;
    Clock::time_point _earliest{};
    Clock::time_point _lastFrame{};
    asio::steady_timer _frameTimer{_loop};
    asio::steady_timer _overlayTimer{_loop};
    std::uint64_t _framesBuilt = 0;
    std::uint64_t _framesSkipped = 0;
    bool _presentedAny = false;
    FrameDigest _lastDigest;
    Clock::duration _buildTime{};
    FrameTimes _frameTimes{"ui"};
    std::uint64_t _nextTexture = 1;
    std::vector<TextureUpdate> _textureUpdates;
};

}  // namespace orvel::engine
