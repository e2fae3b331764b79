// What the engine draws over the module's frame: the transient message bar and modal dialogs.
#pragma once

#include <imgui.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>

namespace orvel::engine {

// `text` as it fits in `lines` lines of `wrapWidth` pixels: whole when it does, otherwise with
// its middle replaced by an ellipsis, so that both the start and the end (a path's file name)
// stay readable.
std::string elideMiddle(ImFont* font, float size, const std::string& text, float wrapWidth,
                        int lines);

class Overlays {
  public:
    using Clock = std::chrono::steady_clock;

    void showMessageBar(const std::string& text, std::chrono::milliseconds duration,
                        Clock::time_point now);
    void showDialog(const std::string& title, const std::string& text, const std::string& button);
    // Inside a frame; returns when the overlays next change by themselves (the bar expiring).
    std::optional<Clock::time_point> draw(Clock::time_point now);

    std::optional<std::string> messageBar(Clock::time_point now) const;
    bool dialogOpen() const { return !_dialogs.empty(); }

  private:
    struct Bar {
        std::string text;
        Clock::time_point until;
    };
    // Keys that close a dialog. One that was already down when the dialog opened (or came to
    // the front) closes it only after it was let go and pressed again: the Enter that opened it
    // must not close it in the same frame, nor by repeating.
    static constexpr int kClosingKeys = 3;
    struct Dialog {
        std::string title, text, button;
        bool held[kClosingKeys] = {};
    };
    static void noteHeldKeys(Dialog& dialog);
    std::optional<Bar> _bar;
    std::deque<Dialog> _dialogs;
};

}  // namespace orvel::engine
