/*
 * Reads an X window's image through Xlib and turns it into packed RGB bytes. The constructor opens
 * its own display connection and installs a process-wide handler that ignores X errors, so a
 * vanished window makes calls fail instead of ending the process. pixels checks that the window is
 * viewable, fetches a ZPixmap image and shifts each channel down by its mask's lowest set bit.
 */
#include "tests/app/x_grab.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace orvel::test {

namespace {

// Xlib's default handler ends the process on an error, such as a window that went away.
int ignoreErrors(Display*, XErrorEvent*) {
    return 0;
}

int shiftOf(unsigned long mask) {
    // Counts the mask's trailing zero bits; for example 0xFF00 gives 8, and a zero mask gives 0.
    int shift = 0;
    while (mask && !(mask & 1)) mask >>= 1, ++shift;
    return shift;
}

}  // namespace

WindowGrab::WindowGrab(const std::string& display, unsigned long window)
    : _display(XOpenDisplay(display.c_str())), _window(window) {
    XSetErrorHandler(ignoreErrors);
}

WindowGrab::~WindowGrab() {
    if (_display) XCloseDisplay(static_cast<Display*>(_display));
}

std::vector<unsigned char> WindowGrab::pixels(int* width, int* height) {
    auto* d = static_cast<Display*>(_display);
    XWindowAttributes attributes{};
    // A failed display open or an unmapped window returns empty and leaves width and height
    // untouched.
    if (!d || !XGetWindowAttributes(d, _window, &attributes) || attributes.map_state != IsViewable)
        return {};
    XImage* image = XGetImage(d, _window, 0, 0, unsigned(attributes.width),
                              unsigned(attributes.height), AllPlanes, ZPixmap);
    if (!image) return {};
    const int r = shiftOf(image->red_mask), g = shiftOf(image->green_mask),
              b = shiftOf(image->blue_mask);
    std::vector<unsigned char> out(size_t(image->width) * size_t(image->height) * 3);
    unsigned char* q = out.data();
    for (int y = 0; y < image->height; ++y) {
        for (int x = 0; x < image->width; ++x) {
            // For example, with red_mask 0xFF0000, pixel 0x123456 gives red 0x12.
            const unsigned long p = XGetPixel(image, x, y);
            *q++ = static_cast<unsigned char>((p & image->red_mask) >> r);
            *q++ = static_cast<unsigned char>((p & image->green_mask) >> g);
            *q++ = static_cast<unsigned char>((p & image->blue_mask) >> b);
        }
    }
    *width = image->width;
    *height = image->height;
    XDestroyImage(image);
    return out;
}

}  // namespace orvel::test
