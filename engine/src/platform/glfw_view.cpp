// The Linux view: a top-level GLFW window whose main thread both reads input and presents the
// frames the UI thread hands over, so the UI thread never waits on the GPU (or on llvmpipe).
#include <GLFW/glfw3.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/damage.h"
#include "core/frame_mailbox.h"
#include "core/frame_times.h"
#include "platform/cpu_raster.h"
#include "platform/gl_renderer.h"
#include "platform/key_map.h"
#include "platform/partial_present.h"
#include "platform/platform.h"
#include "platform/x11_present.h"

namespace orvel::engine {
namespace {

// GLFW holds one connection to the display. It stays open from the first use (the host asks for
// the monitor's DPI before it makes the window) until the last window closes: a virtual display
// resets, or ends, when its last client leaves, and a reconnect in that moment is refused.
std::mutex gGlfwMutex;
bool gGlfwReady = false;
int gGlfwUsers = 0;

bool initGlfwLocked() {
    if (!gGlfwReady) gGlfwReady = glfwInit() == GLFW_TRUE;
    return gGlfwReady;
}

bool acquireGlfw() {
    std::lock_guard lock(gGlfwMutex);
    if (!initGlfwLocked()) return false;
    ++gGlfwUsers;
    return true;
}

void releaseGlfw() {
    std::lock_guard lock(gGlfwMutex);
    if (--gGlfwUsers == 0 && gGlfwReady) {
        glfwTerminate();
        gGlfwReady = false;
    }
}

// A software OpenGL gains nothing from drawing the frame's triangles itself: the engine's own
// rasteriser draws this screen's rectangles and pictures several times faster, and the GL
// only shows the result. ORVEL_CPU_RASTER=1 or 0 decides instead.
bool softwareGl() {
    if (const char* force = std::getenv("ORVEL_CPU_RASTER"); force && *force)
        return std::strcmp(force, "0") != 0;
    const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    if (!name) return false;
    for (const char* software : {"llvmpipe", "softpipe", "Software Rasterizer", "SWR"})
        if (std::strstr(name, software)) return true;
    return false;
}

int toImGuiKey(int key) {
    switch (key) {
        ORVEL_ENGINE_KEYS(ORVEL_KEY_FROM_GLFW)
        default:
            return -1;
    }
}

class GlfwView final : public PlatformView {
  public:
    ~GlfwView() override {
        if (_presented && std::getenv("ORVEL_ENGINE_DEBUG"))
            std::fprintf(stderr,
                         "orvel engine: %llu frames presented, %.3f ms average on the main thread, "
                         "%.0f pixels repainted on average%s%s\n",
                         static_cast<unsigned long long>(_presented),
                         std::chrono::duration<double, std::milli>(_presentTime).count() /
                             double(_presented),
                         _presentedPixels / double(_presented),
                         _copySubBuffer ? "" : " (whole frames)", _cpu ? ", drawn on the CPU" : "");
        if (_window) {
            glfwMakeContextCurrent(_window);
            _shown.reset();
            _x11.reset();
            _renderer.shutdown();
            glfwMakeContextCurrent(nullptr);
            glfwDestroyWindow(_window);
        }
        if (_glfwHeld) releaseGlfw();
    }

    bool create(int width, int height, std::string* error) {
        if (!acquireGlfw()) {
            *error = "cannot initialise GLFW (no display?)";
            return false;
        }
        _glfwHeld = true;
        glfwDefaultWindowHints();
        glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
        glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
        glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
        _window = glfwCreateWindow(width, height, "orvel", nullptr, nullptr);
        if (!_window) {
            *error = "cannot create the window";
            return false;
        }
        glfwSetWindowUserPointer(_window, this);
        glfwMakeContextCurrent(_window);
        glfwSwapInterval(0);  // the UI thread paces frames itself
        if (!_renderer.init()) {
            *error = "cannot set up OpenGL 3.3";
            return false;
        }
        _copySubBuffer = findCopySubBuffer(_window);
        int w = 0, h = 0;
        glfwGetFramebufferSize(_window, &w, &h);
        // Frames drawn on the CPU need a texture to show them through: checked once, here.
        _cpu = softwareGl();
        if (_cpu) _x11 = X11Present::create(_window);
        if (_cpu && !_x11) _cpu = _renderer.putPixels(nullptr, w, {}, {}, w, h);
        glfwGetWindowSize(_window, &w, &h);
        _width = float(w);
        _height = float(h);
        float sx = 1, sy = 1;
        glfwGetWindowContentScale(_window, &sx, &sy);
        _scale = sx;
        installCallbacks();
        return true;
    }

    void setInputHandler(std::function<void(const InputEvent&)> handler) override {
        _onInput = std::move(handler);
    }
    void setPresentedHandler(std::function<void()> handler) override {
        _onPresented = std::move(handler);
    }

    void updateTextures(std::vector<TextureUpdate> updates) override {
        if (_mailbox.post(std::move(updates))) wake();
    }

    void present(std::unique_ptr<FrameSnapshot> frame) override {
        if (_mailbox.post(std::move(frame))) wake();
    }

    ImVec2 size() const override { return ImVec2(_width.load(), _height.load()); }
    float contentScale() const override { return _scale; }
    void* nativeHandle() override { return _window; }
    // GLFW takes window changes on the main thread only: they wait for the loop there.
    void setTitle(const std::string& title) override {
        {
            std::lock_guard lock(_requestsMutex);
            _pendingTitle = title;
        }
        wake();
    }
    void requestAttention() override {
        {
            std::lock_guard lock(_requestsMutex);
            _attention = true;
        }
        wake();
    }
    void show() override { glfwShowWindow(_window); }

    int run(const std::function<void()>& onIdle) override {
        while (!_closeRequested && !glfwWindowShouldClose(_window)) {
            applyRequests();
            drawPending();
            onIdle();
            if (_closeRequested || glfwWindowShouldClose(_window)) break;
            glfwWaitEvents();
        }
        return 0;
    }

    void requestClose() override {
        _closeRequested = true;
        wake();
    }
    void wake() override { glfwPostEmptyEvent(); }

  private:
    void applyRequests() {
        std::optional<std::string> title;
        bool attention = false;
        {
            std::lock_guard lock(_requestsMutex);
            title.swap(_pendingTitle);
            attention = std::exchange(_attention, false);
        }
        if (title && *title != _title) {
            _title = *title;
            glfwSetWindowTitle(_window, _title.c_str());
        }
        if (attention && !glfwGetWindowAttrib(_window, GLFW_FOCUSED))
            glfwRequestWindowAttention(_window);
    }

    void drawPending() {
        auto [textures, frame] = _mailbox.take();
        for (const auto& t : textures) {
            if (_cpu)
                _raster.apply(t);
            else
                _renderer.apply(t);
        }
        if (!frame) {
            // Uncovered or resized with nothing new to show: the last frame again, whole.
            if (_exposed && _shown) draw(*_shown, true);
            _exposed = false;
            return;
        }
        int fbw = 0, fbh = 0;
        glfwGetFramebufferSize(_window, &fbw, &fbh);
        // What the GL renderer stretches the frame by, for the rasteriser to do the same.
        frame->framebufferScale = framebufferScale(*frame, fbw, fbh);
        draw(*frame, _exposed);
        _exposed = false;
        _shown = std::move(frame);  // kept for repainting after an expose
        if (_onPresented) _onPresented();
    }

    void draw(const FrameSnapshot& frame, bool whole) {
        int fbw = 0, fbh = 0;
        glfwGetFramebufferSize(_window, &fbw, &fbh);
        const auto start = std::chrono::steady_clock::now();
        // Partial repaints need a back buffer that outlives presenting, which only the copy gives.
        const bool partial = _copySubBuffer && !whole && fbw == _drawnWidth && fbh == _drawnHeight;
        const ImVec2 scale = framebufferScale(frame, fbw, fbh);
        auto pixels = [&](const Damage& d) {
            return damageToPixels(d, frame.displayPos, scale, fbw, fbh);
        };
        PixelRect area;
        std::optional<PixelShift> shift;
        if (partial && frame.damage && frame.shift)
            shift = shiftToPixels(*frame.shift, frame.displayPos, scale, fbw, fbh);
        if (_cpu) {
            const PixelRect changed = drawOnCpu(frame, whole, fbw, fbh);
            if (_x11) {
                _x11->put(_canvas.data(), fbw, fbw, fbh, changed);
                finish(start, fbw, fbh, changed);
                return;
            }
            // The back buffer keeps what was put there only with the copy; swapped, it is
            // filled whole.
            area = partial ? changed : PixelRect{0, 0, fbw, fbh};
            _renderer.putPixels(_canvas.data(), fbw, changed, area, fbw, fbh);
        } else if (shift && _renderer.shift(*shift, fbw, fbh)) {
            // Scrolled content was moved within the back buffer; what it uncovered and what
            // changed besides are drawn part by part.
            area = shift->rect;
            for (const ImVec4& part : frame.shift->damage) {
                const PixelRect p = pixels(part);
                if (!p.empty()) _renderer.render(frame, fbw, fbh, p);
                area = enclose(area, p);
            }
        } else {
            Damage damage = partial ? frame.damage : std::nullopt;
            if (damage && frame.shift) damage = unite(*damage, frame.shift->rect);  // not moved
            area = pixels(damage);
            _renderer.render(frame, fbw, fbh, area);
        }
        if (_copySubBuffer) {
            if (!area.empty()) {
                glFlush();
                _copySubBuffer(area.x0, fbh - area.y1, area.width(), area.height());
            }
        } else {
            glfwSwapBuffers(_window);
        }
        finish(start, fbw, fbh, area);
    }

    void finish(std::chrono::steady_clock::time_point start, int fbw, int fbh,
                const PixelRect& presented) {
        _drawnWidth = fbw;
        _drawnHeight = fbh;
        const auto took = std::chrono::steady_clock::now() - start;
        _presentTime += took;
        _frameTimes.add(took);
        _presentedPixels += double(presented.width()) * presented.height();
        ++_presented;
    }

    // Draws the frame into the canvas, over the frame before where it can; returns the pixels
    // that changed.
    PixelRect drawOnCpu(const FrameSnapshot& frame, bool whole, int fbw, int fbh) {
        if (fbw <= 0 || fbh <= 0) return {};
        if (fbw != _canvasWidth || fbh != _canvasHeight) {
            _canvas.assign(std::size_t(fbw) * std::size_t(fbh), 0);
            _canvasWidth = fbw;
            _canvasHeight = fbh;
            _canvasCurrent = false;
        }
        const RasterTarget target{_canvas.data(), fbw, fbh, fbw};
        if (whole || !_canvasCurrent || !frame.damage) {
            _raster.render(frame, target);
            _canvasCurrent = true;
            return PixelRect{0, 0, fbw, fbh};
        }
        return _raster.update(frame, target);
    }

    static GlfwView* self(GLFWwindow* w) {
        return static_cast<GlfwView*>(glfwGetWindowUserPointer(w));
    }

    void emit(InputEvent event) {
        if (_onInput) _onInput(event);
    }

    static void withMods(InputEvent& e, int mods) {
        e.ctrl = mods & GLFW_MOD_CONTROL;
        e.shift = mods & GLFW_MOD_SHIFT;
        e.alt = mods & GLFW_MOD_ALT;
        e.super = mods & GLFW_MOD_SUPER;
    }

    void installCallbacks() {
        glfwSetCursorPosCallback(_window, [](GLFWwindow* w, double x, double y) {
            InputEvent e;
            e.kind = InputEvent::Kind::mouseMove;
            e.x = float(x);
            e.y = float(y);
            self(w)->emit(e);
        });
        glfwSetCursorEnterCallback(_window, [](GLFWwindow* w, int entered) {
            if (entered) return;
            InputEvent e;
            e.kind = InputEvent::Kind::mouseMove;
            e.x = e.y = -FLT_MAX;
            self(w)->emit(e);
        });
        glfwSetMouseButtonCallback(_window, [](GLFWwindow* w, int button, int action, int mods) {
            if (button > 4) return;
            InputEvent e;
            e.kind = InputEvent::Kind::mouseButton;
            e.code = button;
            e.down = action == GLFW_PRESS;
            withMods(e, mods);
            self(w)->emit(e);
        });
        glfwSetScrollCallback(_window, [](GLFWwindow* w, double dx, double dy) {
            InputEvent e;
            e.kind = InputEvent::Kind::wheel;
            e.x = float(dx);
            e.y = float(dy);
            self(w)->emit(e);
        });
        glfwSetKeyCallback(_window, [](GLFWwindow* w, int key, int, int action, int mods) {
            if (action == GLFW_REPEAT) action = GLFW_PRESS;
            InputEvent e;
            e.kind = InputEvent::Kind::key;
            e.code = toImGuiKey(key);
            e.down = action == GLFW_PRESS;
            withMods(e, mods);
            // Modifier keys themselves only update the modifier state.
            if (key == GLFW_KEY_LEFT_CONTROL || key == GLFW_KEY_RIGHT_CONTROL) e.ctrl = e.down;
            if (key == GLFW_KEY_LEFT_SHIFT || key == GLFW_KEY_RIGHT_SHIFT) e.shift = e.down;
            if (key == GLFW_KEY_LEFT_ALT || key == GLFW_KEY_RIGHT_ALT) e.alt = e.down;
            self(w)->emit(e);
        });
        glfwSetCharCallback(_window, [](GLFWwindow* w, unsigned int c) {
            InputEvent e;
            e.kind = InputEvent::Kind::character;
            e.character = c;
            self(w)->emit(e);
        });
        glfwSetDropCallback(_window, [](GLFWwindow* w, int count, const char** paths) {
            InputEvent e;
            e.kind = InputEvent::Kind::drop;
            e.code = std::max(count, 0);
            const std::size_t n = std::min(std::size_t(e.code), kMaxDroppedPaths);
            e.paths.reserve(n);
            for (std::size_t i = 0; i < n; ++i)
                if (paths[i]) e.paths.emplace_back(paths[i]);
            self(w)->emit(std::move(e));
        });
        glfwSetWindowFocusCallback(_window, [](GLFWwindow* w, int focused) {
            InputEvent e;
            e.kind = InputEvent::Kind::focus;
            e.down = focused;
            self(w)->emit(e);
        });
        glfwSetWindowSizeCallback(_window, [](GLFWwindow* w, int width, int height) {
            auto* v = self(w);
            v->_width = float(width);
            v->_height = float(height);
            InputEvent e;
            e.kind = InputEvent::Kind::resize;
            e.x = float(width);
            e.y = float(height);
            v->emit(e);
        });
        glfwSetWindowRefreshCallback(_window, [](GLFWwindow* w) {
            self(w)->_exposed = true;
            InputEvent e;
            e.kind = InputEvent::Kind::resize;
            e.x = self(w)->_width;
            e.y = self(w)->_height;
            self(w)->emit(e);
        });
    }

    GLFWwindow* _window = nullptr;
    bool _glfwHeld = false;
    GlRenderer _renderer;
    bool _cpu = false;  // frames drawn by the rasteriser into the canvas
    CpuRasteriser _raster;
    std::unique_ptr<X11Present> _x11;  // shows the canvas without the GL where it can
    std::vector<std::uint32_t> _canvas;
    int _canvasWidth = 0, _canvasHeight = 0;
    bool _canvasCurrent = false;  // the canvas holds the last frame drawn
    std::function<void(const InputEvent&)> _onInput;
    std::function<void()> _onPresented;
    FrameMailbox _mailbox;
    std::mutex _requestsMutex;
    std::optional<std::string> _pendingTitle;  // guarded by _requestsMutex
    bool _attention = false;                   // guarded by _requestsMutex
    std::string _title = "orvel";              // what the window shows (main thread)
    std::atomic<float> _width{0}, _height{0};
    float _scale = 1;
    std::atomic<bool> _closeRequested{false};
    std::unique_ptr<FrameSnapshot> _shown;
    CopySubBuffer _copySubBuffer;
    bool _exposed = false;
    int _drawnWidth = 0, _drawnHeight = 0;
    std::uint64_t _presented = 0;
    double _presentedPixels = 0;
    std::chrono::steady_clock::duration _presentTime{};
    FrameTimes _frameTimes{"present"};
};

}  // namespace

std::unique_ptr<PlatformView> createPlatformView(int width, int height, std::string* error) {
    auto view = std::make_unique<GlfwView>();
    if (!view->create(width, height, error)) return nullptr;
    return view;
}

std::uint32_t platformDpiForMonitor(void* monitor) {
    std::lock_guard lock(gGlfwMutex);
    if (!initGlfwLocked()) return 96;
    auto* m = monitor ? static_cast<GLFWmonitor*>(monitor) : glfwGetPrimaryMonitor();
    float sx = 1, sy = 1;
    if (m) glfwGetMonitorContentScale(m, &sx, &sy);
    return m ? std::uint32_t(std::lround(96.0f * sx)) : 96;
}

}  // namespace orvel::engine
