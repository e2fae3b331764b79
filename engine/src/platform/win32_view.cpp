// The Windows view: a child window whose frames are rasterised on the CPU into a DIB section and
// put on the screen with GDI. That shows the same everywhere: on machines whose only OpenGL is
// the 1.1 software one (virtual machines, remote sessions) and under wine, where OpenGL drawn
// into a child window never reaches the screen.
//
// Threads: the window belongs to the host's main thread, which runs the message loop. The UI
// thread hands frames over with present(); the main thread draws the newest one when the posted
// message arrives, blits it, and then runs the presented handler (next-frame callbacks, which
// show the host window).
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/damage.h"
#include "core/frame_mailbox.h"
#include "core/paths.h"
#include "platform/cpu_raster.h"
#include "platform/key_map.h"
#include "platform/platform.h"
#include "platform/taskbar_win32.h"

namespace orvel::engine {
namespace {

// Registered once per process and reused: create() looks the class up before registering it.
constexpr wchar_t kClassName[] = L"OrvelEngineView";
constexpr UINT kFrameMessage = WM_APP + 0x0F1;  // a frame or texture updates are waiting
// Only wakes GetMessageW so that run() calls onIdle; the handler does nothing else.
constexpr UINT kWakeMessage = WM_APP + 0x0F2;
constexpr UINT kDesktopMessage = WM_APP + 0x0F3;  // a title, taskbar state or flash is waiting

using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);

// shcore exists from Windows 8.1; older systems get 96.
GetDpiForMonitorFn dpiQuery() {
    // Resolved once, as a function-local static whose initialisation C++ makes thread-safe; shcore
    // is not freed here, so the pointer stays valid.
    static const GetDpiForMonitorFn query = [] {
        HMODULE shcore = ::LoadLibraryW(L"shcore.dll");
        return shcore ? reinterpret_cast<GetDpiForMonitorFn>(
                            reinterpret_cast<void*>(::GetProcAddress(shcore, "GetDpiForMonitor")))
                      : nullptr;
    }();
    return query;
}

UINT dpiOfMonitor(HMONITOR monitor) {
    // A null monitor means the primary one. x is the horizontal effective DPI; a missing function,
    // a failed query or an answer of 0 falls back to 96, which is a scale of 1.
    if (!monitor) monitor = ::MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    UINT x = 0, y = 0;
    const auto query = dpiQuery();
    if (!query || !monitor || FAILED(query(monitor, 0 /* MDT_EFFECTIVE_DPI */, &x, &y)) || x == 0)
        return 96;
    return x;
}

int toImGuiKey(WPARAM vk, LPARAM lparam) {
    // The keypad's Enter arrives as VK_RETURN with KF_EXTENDED in the high word of lparam; folding
    // it lets the shared key table tell the two Enter keys apart.
    const int key =
        vk == VK_RETURN && (HIWORD(lparam) & KF_EXTENDED) ? kVirtualKeypadEnter : int(vk);
    switch (key) {
        ORVEL_ENGINE_KEYS(ORVEL_KEY_FROM_VIRTUAL)
        default:
            return -1;
    }
}

bool keyHeld(int vk) {
    // The high bit of GetKeyState is set while the key is down, as of the message being processed.
    return (::GetKeyState(vk) & 0x8000) != 0;
}

class Win32View final : public PlatformView {
  public:
    ~Win32View() override {
        if (_presented && std::getenv("ORVEL_ENGINE_DEBUG"))
            std::fprintf(stderr,
                         "orvel engine: %llu frames presented, %.3f ms average rasterising\n",
                         static_cast<unsigned long long>(_presented),
                         std::chrono::duration<double, std::milli>(_rasterTime).count() /
                             double(_presented));
        // Clearing GWLP_USERDATA first means windowProc sends DestroyWindow's own messages to
        // DefWindowProcW, not to this view while it is being torn down.
        if (_hwnd) {
            ::SetWindowLongPtrW(_hwnd, GWLP_USERDATA, 0);
            ::DestroyWindow(_hwnd);
        }
        // The DIB section and memory DC are freed after the window that painted from them is gone.
        releaseSurface();
    }

    // Registers the class if needed and creates the window with this view as its creation
    // parameter. The first scale comes from the primary monitor; the view's own monitor is read
    // once the host has adopted it.
    bool create(int width, int height, std::string* error) {
        HINSTANCE instance = ::GetModuleHandleW(nullptr);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        if (!::GetClassInfoExW(instance, kClassName, &wc)) {
            wc = WNDCLASSEXW{};
            wc.cbSize = sizeof wc;
            wc.lpfnWndProc = &Win32View::windowProc;
            wc.hInstance = instance;
            wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
            wc.lpszClassName = kClassName;
            // Another thread may register the class between the lookup and this call; that still
            // counts as success.
            if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
                *error = "cannot register the view's window class";
                return false;
            }
        }
        // A child from the start, parked under the message-only parent until the host adopts
        // it with SetParent: child styles cannot be given to a window without a parent.
        _hwnd = ::CreateWindowExW(0, kClassName, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0,
                                  width, height, HWND_MESSAGE, nullptr, instance, this);
        if (!_hwnd) {
            *error =
                "cannot create the view window (error " + std::to_string(::GetLastError()) + ")";
            return false;
        }
        _width = float(width);
        _height = float(height);
        // Scale is DPI over 96: a 144 DPI monitor gives 1.5.
        _scale = float(dpiOfMonitor(nullptr)) / 96.0f;
        ::DragAcceptFiles(_hwnd, TRUE);
        return true;
    }

    void setInputHandler(std::function<void(const InputEvent&)> handler) override {
        _onInput = std::move(handler);
    }
    void setPresentedHandler(std::function<void()> handler) override {
        _onPresented = std::move(handler);
    }

    void updateTextures(std::vector<TextureUpdate> updates) override {
        // A message is posted only when post returns true; drawPending then takes whatever the
        // mailbox holds.
        if (_mailbox.post(std::move(updates))) ::PostMessageW(_hwnd, kFrameMessage, 0, 0);
    }

    void present(std::unique_ptr<FrameSnapshot> frame) override {
        if (_mailbox.post(std::move(frame))) ::PostMessageW(_hwnd, kFrameMessage, 0, 0);
    }

    // Atomics, because the UI thread reads size and scale while the main thread's WM_SIZE and DPI
    // handling write them.
    ImVec2 size() const override { return ImVec2(_width.load(), _height.load()); }
    float contentScale() const override { return _scale.load(); }
    void* nativeHandle() override { return _hwnd; }

    // From the UI thread these wait for the message loop: SetWindowTextW on another thread's
    // window would block until that thread answers, which at shutdown it never does.
    void setTitle(const std::string& title) override {
        {
            std::lock_guard lock(_requestsMutex);
            _pendingTitle = title;
        }
        ::PostMessageW(_hwnd, kDesktopMessage, 0, 0);
    }
    void setTaskbarProgress(TaskbarProgress state, double fraction) override {
        {
            std::lock_guard lock(_requestsMutex);
            // Only the newest state and fraction are kept; one not yet applied is replaced.
            _pendingProgress = std::make_pair(state, fraction);
        }
        ::PostMessageW(_hwnd, kDesktopMessage, 0, 0);
    }
    void requestAttention() override {
        {
            std::lock_guard lock(_requestsMutex);
            _attention = true;
        }
        ::PostMessageW(_hwnd, kDesktopMessage, 0, 0);
    }

    void show() override { ::ShowWindow(_hwnd, SW_SHOW); }

    // Ends when GetMessageW returns 0 (WM_QUIT) or -1. onIdle runs after every dispatched message,
    // kWakeMessage included, so wake() is how another thread gets onIdle run.
    int run(const std::function<void()>& onIdle) override {
        MSG message;
        while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
            onIdle();
        }
        return 0;
    }

    void requestClose() override {
        // Once adopted, the host's top-level window gets WM_CLOSE; when GetAncestor yields none or
        // the view itself, the view gets it.
        HWND root = ::GetAncestor(_hwnd, GA_ROOT);
        ::PostMessageW(root && root != _hwnd ? root : _hwnd, WM_CLOSE, 0, 0);
    }
    void wake() override { ::PostMessageW(_hwnd, kWakeMessage, 0, 0); }

    // Never consumes the message: returning false leaves it to the host. HIWORD of wparam is the
    // new vertical DPI.
    bool handleTopLevelMessage(void*, unsigned message, std::uintptr_t wparam, std::intptr_t,
                               std::intptr_t*) override {
        // The host resizes its window to the suggested rectangle; the view only follows the new
        // scale (fonts and sizes are rebuilt with the next frame, which the resize brings).
        if (message == WM_DPICHANGED) setScale(HIWORD(wparam));
        return false;
    }

  private:
    // The requests go to the top-level window that holds the view; before the host has adopted
    // the view they wait for the next message.
    void applyDesktopRequests() {
        HWND root = ::GetAncestor(_hwnd, GA_ROOT);
        if (!root || root == _hwnd) return;
        std::optional<std::string> title;
        std::optional<std::pair<TaskbarProgress, double>> progress;
        bool attention = false;
        {
            std::lock_guard lock(_requestsMutex);
            // The requests are swapped out under the lock and applied outside it, so the UI thread
            // never waits on SetWindowTextW or the shell.
            title.swap(_pendingTitle);
            progress.swap(_pendingProgress);
            attention = std::exchange(_attention, false);
        }
        if (title) ::SetWindowTextW(root, pathFromUtf8(*title).c_str());
        if (progress) _taskbar.show(root, progress->first, progress->second);
        if (attention) _taskbar.requestAttention(root);
    }

    void emit(const InputEvent& event) {
        if (_onInput) _onInput(event);
    }

    // A DPI of 0 counts as 96. Only a real change emits a resize with the current size, so the UI
    // rebuilds for the new scale.
    void setScale(UINT dpi) {
        const float scale = float(dpi ? dpi : 96) / 96.0f;
        if (scale == _scale.load()) return;
        _scale = scale;
        InputEvent e;
        e.kind = InputEvent::Kind::resize;
        e.x = _width;
        e.y = _height;
        emit(e);
    }

    // The DC gets its previous bitmap back before DeleteDC so the DIB can be deleted. Zeroing the
    // size makes the next ensureSurface build a new surface.
    void releaseSurface() {
        if (_memoryDc) {
            ::SelectObject(_memoryDc, _previousBitmap);
            ::DeleteDC(_memoryDc);
            _memoryDc = nullptr;
        }
        if (_bitmap) ::DeleteObject(_bitmap);
        _bitmap = nullptr;
        _bits = nullptr;
        _surfaceWidth = _surfaceHeight = 0;
    }

    // Keeps the surface when the size matches. Otherwise it rebuilds the surface and marks it not
    // current, so the next frame is drawn whole instead of patched over pixels that are not there.
    bool ensureSurface(int width, int height) {
        if (_bits && width == _surfaceWidth && height == _surfaceHeight) return true;
        releaseSurface();
        _surfaceCurrent = false;
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = width;
        info.bmiHeader.biHeight = -height;  // top-down rows
        info.bmiHeader.biPlanes = 1;
        // 32 bits with BI_RGB gives one uint32 per pixel and rows exactly width pixels apart, the
        // stride RasterTarget is given.
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        void* bits = nullptr;
        _bitmap = ::CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        // On failure _bits stays null, so the next frame tries again.
        if (!_bitmap) return false;
        _memoryDc = ::CreateCompatibleDC(nullptr);
        _previousBitmap = ::SelectObject(_memoryDc, _bitmap);
        _bits = static_cast<std::uint32_t*>(bits);
        _surfaceWidth = width;
        _surfaceHeight = height;
        return true;
    }

    // Runs on kFrameMessage. Texture updates are applied first, since the frame may use them; then
    // the newest frame is drawn into the DIB and what changed is invalidated. UpdateWindow paints
    // at once, before the presented handler runs.
    void drawPending() {
        auto [textures, frame] = _mailbox.take();
        for (const auto& t : textures) _raster.apply(t);
        if (!frame) return;
        RECT client{};
        ::GetClientRect(_hwnd, &client);
        int width = client.right - client.left, height = client.bottom - client.top;
        // With no client area yet, the frame's own size is used: 800×600 at a framebuffer scale of
        // 1.25 gives 1000×750.
        if (width <= 0 || height <= 0) {
            width = int(frame->displaySize.x * frame->framebufferScale.x);
            height = int(frame->displaySize.y * frame->framebufferScale.y);
        }
        const auto start = std::chrono::steady_clock::now();
        if (width > 0 && height > 0 && ensureSurface(width, height)) {
            const RasterTarget target{_bits, width, height, width};
            // Patching needs both damage and a surface that holds the previous frame whole;
            // otherwise the whole frame is drawn and the whole window invalidated.
            if (frame->damage && _surfaceCurrent) {
                // Only what changed since the frame on screen is moved, drawn and repainted.
                const PixelRect p = _raster.update(*frame, target);
                if (!p.empty()) {
                    ::GdiFlush();
                    // PixelRect's x1 and y1 are exclusive, as RECT's right and bottom are.
                    RECT dirty{p.x0, p.y0, p.x1, p.y1};
                    ::InvalidateRect(_hwnd, &dirty, FALSE);
                }
            } else {
                _raster.render(*frame, target);
                _surfaceCurrent = true;
                ::GdiFlush();
                ::InvalidateRect(_hwnd, nullptr, FALSE);
            }
            ::UpdateWindow(_hwnd);
        } else {
            _surfaceCurrent = false;  // this frame never reached the surface
        }
        _rasterTime += std::chrono::steady_clock::now() - start;
        // Counted even when the surface could not be made, and the presented handler still runs,
        // so next-frame callbacks are not held back.
        ++_presented;
        frame.reset();  // free the copies before the next one is built
        if (_onPresented) _onPresented();
    }

    // Blits the whole surface from the top left whatever rcPaint asks for; the paint DC clips it
    // to the update region.
    void paint() {
        PAINTSTRUCT ps;
        HDC dc = ::BeginPaint(_hwnd, &ps);
        if (_memoryDc) {
            ::BitBlt(dc, 0, 0, _surfaceWidth, _surfaceHeight, _memoryDc, 0, 0, SRCCOPY);
        } else {
            // Nothing drawn yet: the engine's background colour, never garbage.
            HBRUSH brush = ::CreateSolidBrush(RGB(0xF6, 0xF6, 0xF8));
            ::FillRect(dc, &ps.rcPaint, brush);
            ::DeleteObject(brush);
        }
        ::EndPaint(_hwnd, &ps);
    }

    // e.code carries the full file count, capped at INT_MAX, while paths holds at most
    // kMaxDroppedPaths names, fewer when one cannot be read.
    void dropped(HDROP drop) {
        InputEvent e;
        e.kind = InputEvent::Kind::drop;
        // Index 0xFFFFFFFF asks DragQueryFileW for the number of files.
        const UINT count = ::DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
        const UINT n = UINT(std::min<std::size_t>(count, kMaxDroppedPaths));
        e.code = int(std::min<UINT>(count, INT_MAX));
        std::wstring path;
        for (UINT i = 0; i < n; ++i) {
            const UINT length = ::DragQueryFileW(drop, i, nullptr, 0);
            if (length == 0 || length > 32767) continue;  // longer than any Windows path
            path.assign(length + 1, L'\0');
            // The copy must return exactly the length reported before; the buffer holds one more
            // unit for the terminator.
            if (::DragQueryFileW(drop, i, path.data(), length + 1) != length) continue;
            path.resize(length);
            // Not UTF-16 (an unpaired surrogate): empty, which the runtime leaves out.
            e.paths.push_back(wideToUtf8(path.c_str()));
        }
        ::DragFinish(drop);
        emit(e);
    }

    // Each press takes focus so keys reach the view, and the first held button captures the mouse
    // so drags keep reporting outside the window. Left down makes 1 and captures, right down 2,
    // left up 1, and right up 0, which releases the capture.
    void mouseButton(int button, bool down) {
        if (down) {
            if (::GetFocus() != _hwnd) ::SetFocus(_hwnd);
            if (_buttonsDown++ == 0) ::SetCapture(_hwnd);
        } else if (_buttonsDown > 0 && --_buttonsDown == 0 && ::GetCapture() == _hwnd) {
            ::ReleaseCapture();
        }
        InputEvent e;
        e.kind = InputEvent::Kind::mouseButton;
        e.code = button;
        e.down = down;
        withModifiers(e);
        emit(e);
    }

    static void withModifiers(InputEvent& e) {
        e.ctrl = keyHeld(VK_CONTROL);
        e.shift = keyHeld(VK_SHIFT);
        e.alt = keyHeld(VK_MENU);
        e.super = keyHeld(VK_LWIN) || keyHeld(VK_RWIN);
    }

    // Joins UTF-16 pairs split over two messages. A low half with no stored high half is dropped,
    // and any other unit clears a stored high half.
    void character(wchar_t unit) {
        unsigned int c = unit;
        if (c >= 0xD800 && c <= 0xDBFF) {
            _highSurrogate = unit;  // the low half follows in the next WM_CHAR
            return;
        }
        if (c >= 0xDC00 && c <= 0xDFFF) {
            if (!_highSurrogate) return;
            // 0xD83D then 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            c = 0x10000 + ((unsigned(_highSurrogate) - 0xD800) << 10) + (c - 0xDC00);
        }
        _highSurrogate = 0;
        InputEvent e;
        e.kind = InputEvent::Kind::character;
        e.character = c;
        emit(e);
    }

    // Returns 0 or the message's own answer for what it handles; everything else, the system keys
    // included, goes to DefWindowProcW.
    LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam) {
        switch (message) {
            case kFrameMessage:
                drawPending();
                return 0;
            case kWakeMessage:
                return 0;
            case kDesktopMessage:
                applyDesktopRequests();
                return 0;
            case WM_PAINT:
                paint();
                return 0;
            case WM_ERASEBKGND:
                // Nonzero tells Windows the background is erased, so no fill shows before paint()
                // blits the surface.
                return 1;
            case WM_SIZE: {
                _width = float(LOWORD(lparam));
                _height = float(HIWORD(lparam));
                // Only once the view has a root other than itself does it read the DPI of the
                // monitor it is on.
                if (::GetAncestor(_hwnd, GA_ROOT) != _hwnd)
                    setScale(dpiOfMonitor(::MonitorFromWindow(_hwnd, MONITOR_DEFAULTTONEAREST)));
                InputEvent e;
                e.kind = InputEvent::Kind::resize;
                e.x = _width;
                e.y = _height;
                emit(e);
                return 0;
            }
            case WM_MOUSEMOVE: {
                if (!_tracking) {
                    // TME_LEAVE asks for one WM_MOUSELEAVE; it must be asked for again after each
                    // leave, which _tracking records.
                    TRACKMOUSEEVENT track{sizeof track, TME_LEAVE, _hwnd, 0};
                    _tracking = ::TrackMouseEvent(&track) != FALSE;
                }
                InputEvent e;
                e.kind = InputEvent::Kind::mouseMove;
                e.x = float(GET_X_LPARAM(lparam));
                e.y = float(GET_Y_LPARAM(lparam));
                emit(e);
                return 0;
            }
            case WM_MOUSELEAVE: {
                _tracking = false;
                InputEvent e;
                e.kind = InputEvent::Kind::mouseMove;
                // Both coordinates at -FLT_MAX report that the mouse has left the view.
                e.x = e.y = -FLT_MAX;
                emit(e);
                return 0;
            }
            case WM_LBUTTONDOWN:
                mouseButton(0, true);
                return 0;
            case WM_LBUTTONUP:
                mouseButton(0, false);
                return 0;
            case WM_RBUTTONDOWN:
                mouseButton(1, true);
                return 0;
            case WM_RBUTTONUP:
                mouseButton(1, false);
                return 0;
            case WM_MBUTTONDOWN:
                mouseButton(2, true);
                return 0;
            case WM_MBUTTONUP:
                mouseButton(2, false);
                return 0;
            case WM_XBUTTONDOWN:
            case WM_XBUTTONUP:
                mouseButton(GET_XBUTTON_WPARAM(wparam) == XBUTTON1 ? 3 : 4,
                            message == WM_XBUTTONDOWN);
                // The XBUTTON messages expect TRUE when handled. XBUTTON1 maps to 3 and the other
                // to 4.
                return TRUE;
            case WM_CAPTURECHANGED:
                // Another window took the capture, so the releases may never arrive here: the
                // count restarts, and the next press captures again.
                if (reinterpret_cast<HWND>(lparam) != _hwnd) _buttonsDown = 0;
                return 0;
            case WM_MOUSEWHEEL:
            case WM_MOUSEHWHEEL: {
                InputEvent e;
                e.kind = InputEvent::Kind::wheel;
                // One notch of WHEEL_DELTA (120) gives 1.0; vertical goes in y and horizontal in
                // x, and the other axis is not set here.
                const float delta = float(GET_WHEEL_DELTA_WPARAM(wparam)) / float(WHEEL_DELTA);
                (message == WM_MOUSEWHEEL ? e.y : e.x) = delta;
                emit(e);
                return 0;
            }
            case WM_KEYDOWN:
            case WM_KEYUP:
            case WM_SYSKEYDOWN:
            case WM_SYSKEYUP: {
                InputEvent e;
                e.kind = InputEvent::Kind::key;
                e.code = toImGuiKey(wparam, lparam);
                // Keys outside the shared table are still sent, with code -1.
                e.down = message == WM_KEYDOWN || message == WM_SYSKEYDOWN;
                withModifiers(e);
                emit(e);
                // Alt+F4 and the system menu stay the system's.
                if (message == WM_SYSKEYDOWN || message == WM_SYSKEYUP) break;
                return 0;
            }
            case WM_CHAR:
                character(wchar_t(wparam));
                return 0;
            case WM_UNICHAR:
                // Answering TRUE to UNICODE_NOCHAR tells the sender that WM_UNICHAR is understood.
                if (wparam == UNICODE_NOCHAR) return TRUE;
                // Code points above the basic plane arrive whole; smaller ones go through
                // character(), which also drops stray surrogates.
                if (wparam >= 0x10000) {
                    InputEvent e;
                    e.kind = InputEvent::Kind::character;
                    e.character = unsigned(wparam);
                    emit(e);
                } else {
                    character(wchar_t(wparam));
                }
                return 0;
            case WM_SETFOCUS:
            case WM_KILLFOCUS: {
                InputEvent e;
                e.kind = InputEvent::Kind::focus;
                e.down = message == WM_SETFOCUS;
                emit(e);
                return 0;
            }
            case WM_DROPFILES:
                dropped(reinterpret_cast<HDROP>(wparam));
                return 0;
            case WM_GETDLGCODE:
                // Asking for every key and character keeps dialog navigation from taking Tab, the
                // arrows and Enter.
                return DLGC_WANTALLKEYS | DLGC_WANTCHARS;
            case WM_MOUSEACTIVATE:
                // The click activates the window and is passed on, so the first click on an
                // inactive window also reaches the view.
                return MA_ACTIVATE;
            case WM_DPICHANGED_AFTERPARENT:
                // Sent to children after the top level's DPI has changed; the monitor the view is
                // on decides its scale.
                setScale(dpiOfMonitor(::MonitorFromWindow(_hwnd, MONITOR_DEFAULTTONEAREST)));
                return 0;
            default:
                break;
        }
        return ::DefWindowProcW(_hwnd, message, wparam, lparam);
    }

    static LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
        // WM_NCCREATE carries lpCreateParams. Storing the view here routes every later message to
        // it and sets _hwnd before CreateWindowExW returns; messages before it go to
        // DefWindowProcW.
        if (message == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
            auto* view = static_cast<Win32View*>(create->lpCreateParams);
            view->_hwnd = hwnd;
            ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(view));
        }
        auto* view = reinterpret_cast<Win32View*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (!view) return ::DefWindowProcW(hwnd, message, wparam, lparam);
        return view->handle(message, wparam, lparam);
    }

    HWND _hwnd = nullptr;
    CpuRasteriser _raster;
    std::function<void(const InputEvent&)> _onInput;
    std::function<void()> _onPresented;
    FrameMailbox _mailbox;
    std::atomic<float> _width{0}, _height{0}, _scale{1};

    std::mutex _requestsMutex;
    std::optional<std::string> _pendingTitle;                            // guarded
    std::optional<std::pair<TaskbarProgress, double>> _pendingProgress;  // guarded
    bool _attention = false;                                             // guarded
    // Used only from applyDesktopRequests, on the window's thread.
    TaskbarButton _taskbar{makeSystemTaskbarShell()};

    HBITMAP _bitmap = nullptr;
    HDC _memoryDc = nullptr;
    HGDIOBJ _previousBitmap = nullptr;
    std::uint32_t* _bits = nullptr;
    int _surfaceWidth = 0, _surfaceHeight = 0;
    bool _surfaceCurrent = false;  // holds the last frame presented, whole

    bool _tracking = false;
    // Buttons held while this view has the capture.
    int _buttonsDown = 0;
    // A high surrogate waiting for its low half, 0 when there is none.
    wchar_t _highSurrogate = 0;
    std::uint64_t _presented = 0;
    std::chrono::steady_clock::duration _rasterTime{};
};

}  // namespace

std::unique_ptr<PlatformView> createPlatformView(int width, int height, std::string* error) {
    auto view = std::make_unique<Win32View>();
    if (!view->create(width, height, error)) return nullptr;
    return view;
}

std::uint32_t platformDpiForMonitor(void* monitor) {
    // A null monitor gives the primary monitor's DPI, and 96 where it cannot be read.
    return dpiOfMonitor(static_cast<HMONITOR>(monitor));
}

}  // namespace orvel::engine
