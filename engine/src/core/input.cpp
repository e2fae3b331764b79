#include "core/input.h"

#include <bitset>

namespace orvel::engine {

void InputQueue::push(const InputEvent& event) {
    std::lock_guard lock(_mutex);
    _events.push_back(event);
}

void InputQueue::takeInto(std::deque<InputEvent>& pending) {
    std::lock_guard lock(_mutex);
    for (auto& e : _events) pending.push_back(e);
    _events.clear();
}

void installKeyMap(ImGuiIO& io) {
    for (int k = 0; k < ImGuiKey_COUNT; ++k) io.KeyMap[k] = k;
}

bool applyInputForFrame(ImGuiIO& io, std::deque<InputEvent>& pending) {
    std::bitset<5> buttonsChanged;
    std::bitset<ImGuiKey_COUNT> keysChanged;
    while (!pending.empty()) {
        const InputEvent& e = pending.front();
        switch (e.kind) {
            case InputEvent::Kind::mouseMove:
                // A press is seen where the mouse is at the end of the frame: moving away after
                // a press in the same frame would misplace it.
                if (buttonsChanged.any()) return true;
                io.MousePos = ImVec2(e.x, e.y);
                break;
            case InputEvent::Kind::mouseButton:
                if (e.code < 0 || e.code >= 5) break;
                if (buttonsChanged[e.code]) return true;
                buttonsChanged[e.code] = true;
                io.MouseDown[e.code] = e.down;
                io.KeyCtrl = e.ctrl;
                io.KeyShift = e.shift;
                io.KeyAlt = e.alt;
                io.KeySuper = e.super;
                break;
            case InputEvent::Kind::wheel:
                io.MouseWheel += e.y;
                io.MouseWheelH += e.x;
                break;
            case InputEvent::Kind::key:
                if (e.code >= 0 && e.code < ImGuiKey_COUNT) {
                    if (keysChanged[e.code]) return true;
                    keysChanged[e.code] = true;
                    io.KeysDown[e.code] = e.down;
                }
                io.KeyCtrl = e.ctrl;
                io.KeyShift = e.shift;
                io.KeyAlt = e.alt;
                io.KeySuper = e.super;
                break;
            case InputEvent::Kind::character:
                io.AddInputCharacter(e.character);
                break;
            case InputEvent::Kind::focus:
                if (!e.down) {
                    // Releases that happen while another window has the focus never reach us.
                    for (bool& k : io.KeysDown) k = false;
                    io.KeyCtrl = io.KeyShift = io.KeyAlt = io.KeySuper = false;
                }
                break;
            case InputEvent::Kind::resize:
            case InputEvent::Kind::drop:  // not ImGui's: the runtime hands drops to the module
                break;
        }
        pending.pop_front();
    }
    return false;
}

}  // namespace orvel::engine
