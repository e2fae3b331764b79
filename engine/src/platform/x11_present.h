// Showing frames drawn on the CPU straight on the X window. With a software OpenGL, showing
// them through it costs an upload and a copy on its rasteriser's threads, and then the same
// put to the X server this does alone.
#pragma once

#include <cstdint>
#include <memory>

#include "core/damage.h"

struct GLFWwindow;

namespace orvel::engine {

class X11Present {
  public:
    // Null when the window's visual does not take 0x00RRGGBB pixels as they are (24-bit
    // TrueColor, red in the high byte, least significant byte first).
    static std::unique_ptr<X11Present> create(GLFWwindow* window);
    ~X11Present();

    // Puts `area` of a width x height frame (rows top down, `stride` pixels apart) on the window.
    void put(const std::uint32_t* pixels, int stride, int width, int height, const PixelRect& area);

  private:
    struct State;
    explicit X11Present(std::unique_ptr<State> state);
    std::unique_ptr<State> _state;
};

}  // namespace orvel::engine
