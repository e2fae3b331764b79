// Platform input applied to ImGui on the UI thread.
//
// ImGui 1.86 reads input as state (button down or up) once per frame, so a press and its release
// arriving between two frames would cancel out. Events are therefore applied in order only until
// one would overwrite a change made in the same frame; the rest waits for the next frame.
#pragma once

#include <deque>
#include <mutex>

#include "core/view.h"

namespace orvel::engine {

class InputQueue {
  public:
    void push(const InputEvent& event);  // any thread
    // UI thread: moves everything queued behind what is still waiting from earlier frames.
    void takeInto(std::deque<InputEvent>& pending);

  private:
    std::mutex _mutex;
    std::deque<InputEvent> _events;
};

// Applies events from the front of `pending` to `io` for one frame and removes them. Returns true
// when events are left for a later frame.
bool applyInputForFrame(ImGuiIO& io, std::deque<InputEvent>& pending);
// Key map for the core's key codes (ImGuiKey_ values index KeysDown directly).
void installKeyMap(ImGuiIO& io);

}  // namespace orvel::engine
