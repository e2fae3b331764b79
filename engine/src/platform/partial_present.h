// Presenting part of a window. With GLX_MESA_copy_sub_buffer (Mesa's software rasterisers
// have it) a rectangle of the back buffer goes to the window and the back buffer keeps its
// contents, so a frame that changed a progress card repaints and sends only that card.
#pragma once

#include <functional>

struct GLFWwindow;

namespace orvel::engine {

// Copies x, y, width, height (framebuffer pixels, origin at the bottom left) of the back
// buffer to the window. Empty when the window system offers no such thing.
using CopySubBuffer = std::function<void(int x, int y, int width, int height)>;
CopySubBuffer findCopySubBuffer(GLFWwindow* window);

}  // namespace orvel::engine
