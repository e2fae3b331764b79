// The runner's top-level window: DPI-scaled creation, one child content window that fills the
// client area, and a frame that follows the user's light or dark app theme.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

// Logical units: one unit is one pixel at 96 DPI.
struct LogicalPoint {
    int32_t x = 0;
    int32_t y = 0;
};

struct LogicalSize {
    int32_t width = 0;
    int32_t height = 0;
};

class Win32Window {
  public:
    Win32Window();
    virtual ~Win32Window();

    Win32Window(const Win32Window&) = delete;
    Win32Window& operator=(const Win32Window&) = delete;

    // Creates the window, hidden, at origin and size scaled to the DPI of the monitor nearest
    // the origin. True when the window exists and OnOpened succeeded.
    bool Open(const std::wstring& title, LogicalPoint origin, LogicalSize size);
    bool Reveal();
    // Runs the hook, destroys the native window, unregisters the class when no objects are left.
    void Teardown();
    void AttachContent(HWND content);
    RECT ClientBounds() const;
    void SetQuitWhenClosed(bool value);

    HWND NativeHandle() const { return nativeHandle; }
    HWND ContentHandle() const { return contentHandle; }

    static LRESULT CALLBACK RouteMessage(HWND hwnd, UINT message, WPARAM wparam,
                                         LPARAM lparam) noexcept;

    // Process-wide state, for diagnostics and tests.
    static int LiveWindowCount();
    static bool ClassRegistered();
    static const wchar_t* ClassName();

  protected:
    virtual LRESULT HandleMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) noexcept;
    virtual bool OnOpened();
    virtual void OnTeardown();
    // What Windows does with a message nobody here handles (DefWindowProcW).
    virtual LRESULT DefaultProcessing(HWND hwnd, UINT message, WPARAM wparam,
                                      LPARAM lparam) noexcept;

  private:
    bool quitWhenClosed = false;
    HWND nativeHandle = nullptr;
    HWND contentHandle = nullptr;
};

// Sets the dark-mode frame attribute of hwnd from "AppsUseLightTheme"; leaves the frame alone
// when the value cannot be read.
void ApplyThemePreference(HWND hwnd);
