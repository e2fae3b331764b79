#include "platform/x11_present.h"

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xutil.h>

namespace orvel::engine {

struct X11Present::State {
    Display* display = nullptr;
    Window window = 0;
    Visual* visual = nullptr;
    int depth = 0;
    GC gc = nullptr;
};

std::unique_ptr<X11Present> X11Present::create(GLFWwindow* window) {
    auto state = std::make_unique<State>();
    state->display = glfwGetX11Display();
    state->window = glfwGetX11Window(window);
    if (!state->display || !state->window) return nullptr;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(state->display, state->window, &attributes) || !attributes.visual)
        return nullptr;
    const Visual* v = attributes.visual;
    // A 32-bit visual would read the pixels' empty fourth byte as transparency.
    if (attributes.depth != 24 || v->c_class != TrueColor || v->red_mask != 0xFF0000 ||
        v->green_mask != 0xFF00 || v->blue_mask != 0xFF ||
        ImageByteOrder(state->display) != LSBFirst)
        return nullptr;
    state->visual = attributes.visual;
    state->depth = attributes.depth;
    state->gc = XCreateGC(state->display, state->window, 0, nullptr);
    if (!state->gc) return nullptr;
    return std::unique_ptr<X11Present>(new X11Present(std::move(state)));
}

X11Present::X11Present(std::unique_ptr<State> state) : _state(std::move(state)) {}

X11Present::~X11Present() {
    if (_state && _state->gc) XFreeGC(_state->display, _state->gc);
}

void X11Present::put(const std::uint32_t* pixels, int stride, int width, int height,
                     const PixelRect& area) {
    if (!pixels || area.empty() || area.x1 > width || area.y1 > height || stride < width) return;
    XImage* image = XCreateImage(_state->display, _state->visual, unsigned(_state->depth), ZPixmap,
                                 0, reinterpret_cast<char*>(const_cast<std::uint32_t*>(pixels)),
                                 unsigned(width), unsigned(height), 32, stride * 4);
    if (!image) return;
    XPutImage(_state->display, _state->window, _state->gc, image, area.x0, area.y0, area.x0,
              area.y0, unsigned(area.width()), unsigned(area.height()));
    image->data = nullptr;  // the pixels are the caller's
    XDestroyImage(image);
    // Waits for the server to have taken it: a frame counts as shown once it is on screen, and
    // the next one is not piled up behind it.
    XSync(_state->display, False);
}

}  // namespace orvel::engine
