// A window's pixels read straight from the X server, in the test's own process: a few
// milliseconds where an `import` child takes far longer on a busy machine, so a poll sees what
// stays on the screen only for a moment (a message bar).
#pragma once

#include <string>
#include <vector>

namespace orvel::test {

class WindowGrab {
  public:
    // `display` as in $DISPLAY; `window` the X window id.
    WindowGrab(const std::string& display, unsigned long window);
    ~WindowGrab();
    WindowGrab(const WindowGrab&) = delete;
    WindowGrab& operator=(const WindowGrab&) = delete;

    // The window's pixels as RGB rows; empty when they cannot be read (no display, the window is
    // gone or not mapped).
    std::vector<unsigned char> pixels(int* width, int* height);

  private:
    void* _display = nullptr;
    unsigned long _window = 0;
};

}  // namespace orvel::test
