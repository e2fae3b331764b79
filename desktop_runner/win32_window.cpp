/*
 * Implements the runner's top-level window. Open registers one process-wide window class on
 * demand, creates the window scaled by the monitor's DPI, and passes the object pointer through
 * creation so RouteMessage can bind it at WM_NCCREATE. From then on the object's virtual
 * HandleMessage receives messages: it keeps the content child sized and focused, follows DPI and
 * colour changes, and on WM_DESTROY clears the handle and tears down. liveWindowCount counts
 * objects rather than windows.
 */
#include "win32_window.h"

#include <dwmapi.h>

#include "orvel_engine.h"

namespace {

// Fixed and specific to us, so no other program's class can collide with it.
constexpr wchar_t kClassName[] = L"ORVEL_DESKTOP_RUNNER_WINDOW";
static_assert(sizeof(kClassName) / sizeof(wchar_t) - 1 == 27);

constexpr int kAppIconId = 101;
// Not in every SDK's headers under this name; the value is stable since Windows 10 20H1.
constexpr DWORD kDwmUseImmersiveDarkMode = 20;

// Raised in the constructor and lowered in the destructor before its Teardown, so it reaches zero
// only inside the last object's destruction.
int liveWindowCount = 0;

class SharedWindowClass {
  public:
    // The flag is set even when RegisterClassW fails, so registration is not tried again until
    // Unregister clears it.
    const wchar_t* EnsureRegistered() {
        if (!registered) {
            WNDCLASSW windowClass{};
            windowClass.style = CS_HREDRAW | CS_VREDRAW;
            windowClass.lpfnWndProc = Win32Window::RouteMessage;
            windowClass.cbClsExtra = 0;
            windowClass.cbWndExtra = 0;
            windowClass.hInstance = ::GetModuleHandleW(nullptr);
            windowClass.hIcon = ::LoadIconW(windowClass.hInstance, MAKEINTRESOURCEW(kAppIconId));
            windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
            windowClass.hbrBackground = nullptr;
            windowClass.lpszMenuName = nullptr;
            windowClass.lpszClassName = kClassName;
            // A failed registration shows up as a failed CreateWindowExW right after.
            ::RegisterClassW(&windowClass);
            registered = true;
        }
        return kClassName;
    }

    void Unregister() {
        ::UnregisterClassW(kClassName, nullptr);
        registered = false;
    }

    bool registered = false;
};

// Lives until the process ends: windows may still be torn down during static destruction.
SharedWindowClass& sharedWindowClass() {
    static SharedWindowClass* instance = new SharedWindowClass();
    return *instance;
}

// Truncates toward zero: 10 at factor 1.25 is 12.5 and becomes 12.
int scaled(int32_t value, double factor) {
    return static_cast<int>(value * factor);
}

void enableNonClientDpiScaling(HWND hwnd) {
    // Only present on Windows 10 1607 and later; looked up so older systems still start.
    HMODULE user32 = ::LoadLibraryA("User32.dll");
    if (user32 == nullptr) {
        return;
    }
    using EnableNcScaling = BOOL(WINAPI*)(HWND);
    auto enable = reinterpret_cast<EnableNcScaling>(
        reinterpret_cast<void*>(::GetProcAddress(user32, "EnableNonClientDpiScaling")));
    if (enable != nullptr) {
        enable(hwnd);
    }
    ::FreeLibrary(user32);
}

}  // namespace

Win32Window::Win32Window() {
    ++liveWindowCount;
}

// Decrementing first lets the last object's Teardown see zero. From inside the destructor, the
// base OnTeardown runs, not an override.
Win32Window::~Win32Window() {
    --liveWindowCount;
    Teardown();
}

bool Win32Window::Open(const std::wstring& title, LogicalPoint origin, LogicalSize size) {
    // Tearing down first means a second Open replaces the earlier window, which receives its
    // WM_DESTROY.
    Teardown();
    const wchar_t* className = sharedWindowClass().EnsureRegistered();

    // The logical origin is used directly as a screen point to pick the monitor; a monitor at 120
    // DPI gives a factor of 1.25.
    HMONITOR monitor = ::MonitorFromPoint(POINT{origin.x, origin.y}, MONITOR_DEFAULTTONEAREST);
    const double factor = OrvelDesktopGetDpiForMonitor(monitor) / 96.0;

    // this travels as the creation parameter that RouteMessage reads at WM_NCCREATE; without
    // WS_VISIBLE the window starts hidden.
    HWND window = ::CreateWindowExW(0, className, title.c_str(), WS_OVERLAPPEDWINDOW,
                                    scaled(origin.x, factor), scaled(origin.y, factor),
                                    scaled(size.width, factor), scaled(size.height, factor),
                                    nullptr, nullptr, ::GetModuleHandleW(nullptr), this);
    if (window == nullptr) {
        return false;
    }
    ApplyThemePreference(window);
    return OnOpened();
}

bool Win32Window::Reveal() {
    // ShowWindow reports the previous visibility, so the result is true only when the window was
    // already visible.
    return ::ShowWindow(nativeHandle, SW_SHOWNORMAL) != 0;
}

void Win32Window::Teardown() {
    OnTeardown();
    // DestroyWindow sends WM_DESTROY, whose handler clears nativeHandle and calls Teardown again.
    // That nested call finds no handle to destroy, but it does run OnTeardown a second time.
    if (nativeHandle != nullptr) {
        ::DestroyWindow(nativeHandle);
        nativeHandle = nullptr;
    }
    // A live object counts itself, so only the last destructor gets here with 0.
    if (liveWindowCount == 0) {
        sharedWindowClass().Unregister();
    }
}

void Win32Window::AttachContent(HWND content) {
    contentHandle = content;
    ::SetParent(content, nativeHandle);
    RECT frame = ClientBounds();
    ::MoveWindow(content, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top,
                 TRUE);
    ::SetFocus(contentHandle);
}

RECT Win32Window::ClientBounds() const {
    RECT frame{};
    ::GetClientRect(nativeHandle, &frame);
    return frame;
}

void Win32Window::SetQuitWhenClosed(bool value) {
    quitWhenClosed = value;
}

int Win32Window::LiveWindowCount() {
    return liveWindowCount;
}

bool Win32Window::ClassRegistered() {
    return sharedWindowClass().registered;
}

const wchar_t* Win32Window::ClassName() {
    return kClassName;
}

LRESULT CALLBACK Win32Window::RouteMessage(HWND hwnd, UINT message, WPARAM wparam,
                                           LPARAM lparam) noexcept {
    // Storing the pointer and handle here makes NativeHandle valid before any message reaches
    // HandleMessage. Messages that arrive before WM_NCCREATE find no pointer in GWLP_USERDATA and
    // go to DefWindowProcW below.
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        auto* self = static_cast<Win32Window*>(create->lpCreateParams);
        ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        enableNonClientDpiScaling(hwnd);
        self->nativeHandle = hwnd;
        return ::DefWindowProcW(hwnd, message, wparam, lparam);
    }
    auto* self = reinterpret_cast<Win32Window*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self != nullptr) {
        return self->HandleMessage(hwnd, message, wparam, lparam);
    }
    return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

LRESULT Win32Window::HandleMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) noexcept {
    switch (message) {
        case WM_DESTROY:
            // Cleared before Teardown so the nested call does not destroy the window a second
            // time.
            nativeHandle = nullptr;
            Teardown();
            if (quitWhenClosed) {
                ::PostQuitMessage(0);
            }
            return 0;
        case WM_SIZE: {
            // GetClientRect always gives a left and top of 0, so the content fills the client area
            // from its corner.
            RECT frame = ClientBounds();
            if (contentHandle != nullptr) {
                ::MoveWindow(contentHandle, frame.left, frame.top, frame.right - frame.left,
                             frame.bottom - frame.top, TRUE);
            }
            return 0;
        }
        case WM_ACTIVATE:
            // Refocuses the content on every activation change, whether wparam says active or
            // inactive.
            if (contentHandle != nullptr) {
                ::SetFocus(contentHandle);
            }
            return 0;
        case WM_DPICHANGED: {
            // lparam points to the window rectangle suggested for the new DPI; applying it causes
            // a WM_SIZE, which refits the content.
            const auto* suggested = reinterpret_cast<const RECT*>(lparam);
            ::SetWindowPos(hwnd, nullptr, suggested->left, suggested->top,
                           suggested->right - suggested->left, suggested->bottom - suggested->top,
                           SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_DWMCOLORIZATIONCOLORCHANGED:
            ApplyThemePreference(hwnd);
            return 0;
        default:
            // Unhandled messages go through the virtual hook, so a subclass can replace
            // DefWindowProcW.
            return DefaultProcessing(nativeHandle, message, wparam, lparam);
    }
}

LRESULT Win32Window::DefaultProcessing(HWND hwnd, UINT message, WPARAM wparam,
                                       LPARAM lparam) noexcept {
    return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

bool Win32Window::OnOpened() {
    return true;
}

void Win32Window::OnTeardown() {}

void ApplyThemePreference(HWND hwnd) {
    DWORD lightTheme = 0;
    DWORD size = sizeof(lightTheme);
    // RRF_RT_REG_DWORD rejects other value types, so an absent or non-DWORD value leaves the frame
    // unchanged.
    const LSTATUS status = ::RegGetValueW(
        HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
        L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &lightTheme, &size);
    if (status != ERROR_SUCCESS) {
        return;
    }
    // Written both ways so that switching back to light clears a dark frame.
    const BOOL dark = lightTheme == 0 ? TRUE : FALSE;
    ::DwmSetWindowAttribute(hwnd, kDwmUseImmersiveDarkMode, &dark, sizeof(dark));
}
