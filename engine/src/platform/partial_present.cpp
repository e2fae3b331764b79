/*
 * Looks up glXCopySubBufferMESA and wraps it, with the X display and GLX window it needs, in a
 * CopySubBuffer. When the environment switch is set or any piece is missing, the result is empty
 * and the caller swaps whole frames instead.
 */
#include "platform/partial_present.h"

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#define GLFW_EXPOSE_NATIVE_GLX
#include <GLFW/glfw3native.h>

#include <cstdlib>
#include <cstring>

namespace orvel::engine {

CopySubBuffer findCopySubBuffer(GLFWwindow* window) {
    // An escape hatch for drivers whose copy is broken: whole frames, swapped.
    if (const char* off = std::getenv("ORVEL_FULL_FRAMES"); off && std::strcmp(off, "0") != 0)
        return {};
    if (!glfwExtensionSupported("GLX_MESA_copy_sub_buffer")) return {};
    using Copy = void (*)(Display*, GLXDrawable, int, int, int, int);
    auto copy = reinterpret_cast<Copy>(glfwGetProcAddress("glXCopySubBufferMESA"));
    Display* display = glfwGetX11Display();
    GLXWindow drawable = glfwGetGLXWindow(window);
    // All three must be present: the lambda captures them by value and calls the function with no
    // checks of its own.
    if (!copy || !display || !drawable) return {};
    return [copy, display, drawable](int x, int y, int width, int height) {
        copy(display, drawable, x, y, width, height);
    };
}

}  // namespace orvel::engine
