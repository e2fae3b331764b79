// What the upload screen needs from its surroundings. The window supplies it through the engine;
// tests supply a fake one and drive the screen's state without any window.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace orvel {

// What the window's taskbar button shows of an upload: nothing, a bar, the bar held, the bar red.
enum class TaskbarState { none, normal, paused, error };

class PageHost {
  public:
    virtual ~PageHost() = default;

    // A transient bar at the bottom of the screen (2 seconds unless said otherwise).
    virtual void showMessageBar(const std::string& text,
                                std::chrono::milliseconds duration = std::chrono::seconds(2)) = 0;
    // Takes a bar that is on display away at once.
    virtual void dismissMessageBar() = 0;
    // A modal dialog with one button that closes it.
    virtual void showDialog(const std::string& title, const std::string& text,
                            const std::string& button) = 0;
    // Native folder choice; `done` runs on the event loop with the path, or nothing on cancel.
    virtual void pickFolder(std::function<void(std::optional<std::string>)> done) = 0;
    // Asks for a new frame.
    virtual void redraw() = 0;
    // Texts that will be drawn (file and folder names may hold rare characters).
    virtual void addGlyphs(const std::string& text) = 0;

    // The desktop around the window. Hosts without a window (benchmarks) leave them out.
    virtual void setWindowTitle(const std::string& /*title*/) {}
    // `fraction` in [0, 1] of the batch.
    virtual void setTaskbarProgress(TaskbarState /*state*/, double /*fraction*/) {}
    // The taskbar button flashes when the window is not in front.
    virtual void requestAttention() {}
    // Keeps the machine from going to sleep while `on` (the screen may still turn off).
    virtual void keepAwake(bool /*on*/) {}
    // Hands a URL to the desktop's opener; `done` runs on the event loop with whether it opened.
    virtual void openUrl(const std::string& /*url*/, std::function<void(bool)> done) {
        if (done) done(false);
    }
};

}  // namespace orvel
