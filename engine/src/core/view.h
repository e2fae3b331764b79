// The seam between the portable engine core and a platform's window. The core builds ImGui
// frames on the UI thread and hands over self-contained snapshots; the platform shows them and
// reports input. Neither OpenGL nor the windowing system leaks past this header, so another
// platform can present the same snapshots differently (for instance rasterised on the CPU).
//
// The core owns this interface and the platform implements it: files under platform/ include
// core headers, never the other way round. The view itself is made by whoever composes the
// engine (c_api.cpp), so the core can be driven by a view that has no window at all.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvel/taskbar.h"

namespace orvel::engine {

// Texture ids are the core's; the platform maps them to whatever it draws with.
struct TextureUpdate {
    enum class Kind { create, destroy } kind = Kind::create;
    std::uint64_t id = 0;
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgba;  // width * height * 4 bytes for `create`
};

// Draw lists cloned by ImGui come from ImGui's allocator.
struct DrawListDelete {
    void operator()(ImDrawList* list) const { IM_DELETE(list); }
};
using DrawListCopy = std::unique_ptr<ImDrawList, DrawListDelete>;

// Content that scrolled: inside `rect` (x0, y0, x1, y1, display units) the frame shows what the
// frame before showed `dy` units higher up (dy < 0: the content moved up), except where the
// frame's damage says. A presenter that still holds the frame before moves those pixels instead
// of drawing them again; the rows uncovered by the move are part of the damage.
struct FrameShift {
    ImVec4 rect;
    float dy = 0;
    // The frame's damage in a few parts, after the move (the frame's damage is their bounds):
    // the uncovered rows at one end and a change at the other are drawn apart.
    std::vector<ImVec4> damage;
};

struct FrameSnapshot {
    ImVec2 displayPos;
    ImVec2 displaySize;
    ImVec2 framebufferScale{1, 1};
    ImU32 clearColour = 0;
    std::vector<DrawListCopy> lists;  // owned copies of the frame's draw lists
    // The part (x0, y0, x1, y1) that differs from the frame before; nothing: all of it.
    std::optional<ImVec4> damage;
    // With damage only: what scrolled since the frame before (see FrameShift).
    std::optional<FrameShift> shift;
};

// Input in the core's terms: keys are ImGuiKey_ values (1.86 named keys), positions are in
// window pixels.
struct InputEvent {
    enum class Kind { mouseMove, mouseButton, wheel, key, character, focus, resize, drop };
    Kind kind = Kind::mouseMove;
    float x = 0, y = 0;  // mouseMove position, wheel offsets, resize size
    int code = 0;        // mouse button (0 left, 1 right, 2 middle), ImGuiKey_ value, or for a drop
                         // the number of paths the system offered
    bool down = false;   // button/key pressed; focus gained
    bool ctrl = false, shift = false, alt = false, super = false;
    unsigned int character = 0;
    std::vector<std::string> paths;  // drop: UTF-8, at most kMaxDroppedPaths
};

// A drop carries no more paths than this (selecting a whole folder's files and dropping them
// must not flood the UI thread); the platform stops converting there.
inline constexpr std::size_t kMaxDroppedPaths = 1000;

class PlatformView {
  public:
    virtual ~PlatformView() = default;

    // Platform thread (input) and presentation callbacks; set before the loop runs.
    virtual void setInputHandler(std::function<void(const InputEvent&)> handler) = 0;
    // Runs on the platform thread after each presented frame.
    virtual void setPresentedHandler(std::function<void()> handler) = 0;

    // Any thread. Texture updates are applied in order before the next frame is drawn; of
    // several frames waiting, only the newest is drawn.
    virtual void updateTextures(std::vector<TextureUpdate> updates) = 0;
    virtual void present(std::unique_ptr<FrameSnapshot> frame) = 0;

    virtual ImVec2 size() const = 0;  // window size in pixels, thread-safe
    virtual float contentScale() const = 0;
    virtual void* nativeHandle() = 0;
    // Any thread; applied on the platform thread (the newest title wins).
    virtual void setTitle(const std::string& title) = 0;
    // Any thread; applied on the platform thread. Windows without a taskbar button ignore them.
    virtual void setTaskbarProgress(TaskbarProgress /*state*/, double /*fraction*/) {}
    virtual void requestAttention() {}
    virtual void show() = 0;

    // Runs the platform loop on the calling thread until the window closes; `onIdle` is run
    // there after every batch of events (next-frame callbacks go through it).
    virtual int run(const std::function<void()>& onIdle) = 0;
    virtual void requestClose() = 0;  // any thread
    virtual void wake() = 0;          // any thread: makes `run` call onIdle soon

    // Where the host runs the message loop (Windows): a message of the top-level window that
    // holds the view, offered before the host handles it. True when the view consumed it, with
    // the value to return in `result`.
    virtual bool handleTopLevelMessage(void* /*window*/, unsigned /*message*/,
                                       std::uintptr_t /*wparam*/, std::intptr_t /*lparam*/,
                                       std::intptr_t* /*result*/) {
        return false;
    }
};

// Makes a view, hidden, of width x height pixels; null with a reason on failure.
using ViewFactory =
    std::function<std::unique_ptr<PlatformView>(int width, int height, std::string* error)>;

}  // namespace orvel::engine
