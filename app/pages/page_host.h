// What the upload screen needs from its surroundings. The window supplies it through the engine;
// tests supply a fake one and drive the screen's state without any window.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace orvel {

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
};

}  // namespace orvel
