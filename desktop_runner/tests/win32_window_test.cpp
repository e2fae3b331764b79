/*
 * Exercises the runner's top-level window inside the test process. It checks that the window opens
 * hidden with the object bound before its first handled message, and that all windows share one
 * class that is unregistered with the last object. It also checks that WM_QUIT is posted only on
 * request, that attached content stays sized to the client area, and that the dark frame follows
 * the registry. DPI placement runs in child processes, because the DPI is read at process start.
 * The DWM call is observed by swapping this module's import slot for a recorder.
 */
#include "win32_window.h"

#include <dwmapi.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <vector>

#include "test_support.h"

// DwmSetWindowAttribute observed through this program's import slot for it: the runner calls
// through that slot, and wine's dwmapi keeps nothing that could be read back.
extern "C" HRESULT(WINAPI* __imp_DwmSetWindowAttribute)(HWND, DWORD, LPCVOID, DWORD);

namespace {
struct DwmCall {
    HWND hwnd;
    DWORD attribute;
    BOOL value;
    DWORD size;
};
// Filled by the recorder in call order; cleared by each fixture's SetUp and again by the theme
// test after the recorder is installed.
std::vector<DwmCall> dwmCalls;

HRESULT WINAPI recordDwmSetWindowAttribute(HWND hwnd, DWORD attribute, LPCVOID data, DWORD size) {
    dwmCalls.push_back({hwnd, attribute, *static_cast<const BOOL*>(data), size});
    return S_OK;
}

// Swaps the import slot for the recorder while alive.
class DwmRecorder {
  public:
    // Keeps the slot's previous value so the destructor can put it back; only calls made through
    // this module's import slot are redirected.
    DwmRecorder() { _original = swap(&recordDwmSetWindowAttribute); }
    ~DwmRecorder() { swap(_original); }

  private:
    using Function = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);
    static Function swap(Function replacement) {
        DWORD protection = 0;
        // The import slot may sit in read-only memory, so it is made writable for the store and
        // its old protection is put back afterwards.
        VirtualProtect(&__imp_DwmSetWindowAttribute, sizeof(Function), PAGE_READWRITE, &protection);
        Function previous = __imp_DwmSetWindowAttribute;
        __imp_DwmSetWindowAttribute = replacement;
        VirtualProtect(&__imp_DwmSetWindowAttribute, sizeof(Function), protection, &protection);
        return previous;
    }
    Function _original;
};
}  // namespace

namespace {

constexpr wchar_t kDesktopKey[] = L"Control Panel\\Desktop";
constexpr wchar_t kThemeKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

// Removes at most one WM_QUIT from this thread's queue; code receives its wParam, which is the
// exit code given to PostQuitMessage.
bool quitPosted(WPARAM* code = nullptr) {
    MSG message;
    if (PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) == 0) return false;
    if (code) *code = message.wParam;
    return true;
}

struct PlacementCase {
    DWORD dpi;
    LONG x, y, width, height;
};

// Each row is the logical rectangle (10, 10, 1280, 720) times dpi/96, truncated: at 120 DPI the
// factor is 1.25, so 10 becomes 12.5 and then 12, and 1280 becomes 1600.
const PlacementCase kPlacementCases[] = {
    {96, 10, 10, 1280, 720},
    {120, 12, 12, 1600, 900},
    {144, 15, 15, 1920, 1080},
};

class PlacementTest : public testing::TestWithParam<PlacementCase> {};

// wine reads the DPI from the prefix's registry when a process starts, so each DPI is tried in a
// fresh child process.
TEST_P(PlacementTest, ScalesLogicalUnitsByMonitorDpi) {
    const PlacementCase& c = GetParam();
    // At 144 DPI the expected window reaches 15 + 1920 = 1935 across and 15 + 1080 = 1095 down,
    // which fits inside these minimums.
    ASSERT_GE(GetSystemMetrics(SM_CXSCREEN), 1960) << "needs a screen wider than the window";
    ASSERT_GE(GetSystemMetrics(SM_CYSCREEN), 1120) << "needs a screen taller than the window";
    // Set in the prefix's registry before the child starts and restored when the test ends, so
    // later tests see the original DPI.
    ScopedUserDword logPixels(kDesktopKey, L"LogPixels");
    logPixels.Set(c.dpi);

    const ChildResult child =
        RunChild(Quoted(SelfPath()), {{L"ORVEL_WIN_TEST_CHILD", L"placement"}});
    ASSERT_TRUE(child.finished);
    ASSERT_EQ(child.exitCode, 0u) << child.out << child.err;
    std::istringstream fields(child.out);
    LONG x = 0, y = 0, width = 0, height = 0;
    fields >> x >> y >> width >> height;
    EXPECT_EQ(x, c.x);
    EXPECT_EQ(y, c.y);
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
}

INSTANTIATE_TEST_SUITE_P(Dpi, PlacementTest, testing::ValuesIn(kPlacementCases),
                         [](const auto& info) { return std::to_string(info.param.dpi); });

// Records what reaches the virtual handler, and whether the object knew its window by then.
class ProbeWindow : public Win32Window {
  public:
    std::vector<UINT> messages;
    bool sawMessageWithoutHandle = false;
    bool recording = true;

  protected:
    // Records only while recording is set, so messages caused later in the test, such as by
    // Reveal, do not affect what is checked.
    LRESULT HandleMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) noexcept override {
        if (recording) {
            messages.push_back(message);
            if (NativeHandle() == nullptr) sawMessageWithoutHandle = true;
        }
        return Win32Window::HandleMessage(hwnd, message, wparam, lparam);
    }
};

class Win32WindowTest : public testing::Test {
  protected:
    // A WM_QUIT left by an earlier test would otherwise be taken by quitPosted in this one.
    void SetUp() override {
        dwmCalls.clear();
        quitPosted();
    }
    static bool open(Win32Window& window) {
        return window.Open(L"test", LogicalPoint{10, 10}, LogicalSize{400, 300});
    }
};

TEST_F(Win32WindowTest, OpensHiddenBoundToObjectBeforeAnyHandling) {
    ProbeWindow window;
    ASSERT_TRUE(open(window));
    window.recording = false;
    EXPECT_FALSE(window.sawMessageWithoutHandle);
    EXPECT_FALSE(window.messages.empty());
    EXPECT_FALSE(IsWindowVisible(window.NativeHandle()));
    wchar_t className[64] = {};
    GetClassNameW(window.NativeHandle(), className, 64);
    EXPECT_STREQ(className, Win32Window::ClassName());
    // 27 is the class name's length, which the window code also checks at compile time.
    EXPECT_EQ(wcslen(className), 27u);
    EXPECT_EQ(GetWindowLongW(window.NativeHandle(), GWL_STYLE) & WS_OVERLAPPEDWINDOW,
              WS_OVERLAPPEDWINDOW);
    // ShowWindow returns zero when the window was hidden before the call, so the first Reveal
    // returns false.
    EXPECT_FALSE(window.Reveal()) << "ShowWindow reports the window was hidden before";
    EXPECT_TRUE(IsWindowVisible(window.NativeHandle()));
}

TEST_F(Win32WindowTest, ClassUnregisteredOnlyAfterLastObjectDies) {
    auto first = std::make_unique<Win32Window>();
    auto second = std::make_unique<Win32Window>();
    const int baseline = Win32Window::LiveWindowCount();
    EXPECT_FALSE(Win32Window::ClassRegistered());
    ASSERT_TRUE(open(*first));
    ASSERT_TRUE(open(*second));
    EXPECT_TRUE(Win32Window::ClassRegistered());

    // A destroyed window does not unregister while objects live.
    DestroyWindow(first->NativeHandle());
    // Destruction goes through WM_DESTROY, which clears the object's handle while the object lives
    // on.
    EXPECT_EQ(first->NativeHandle(), nullptr);
    EXPECT_TRUE(Win32Window::ClassRegistered());
    first.reset();
    EXPECT_EQ(Win32Window::LiveWindowCount(), baseline - 1);
    EXPECT_TRUE(Win32Window::ClassRegistered());
    WNDCLASSW info{};
    EXPECT_TRUE(GetClassInfoW(GetModuleHandleW(nullptr), Win32Window::ClassName(), &info));

    HWND last = second->NativeHandle();
    // The last live object's destructor destroys its window and, with the count at zero,
    // unregisters the class.
    second.reset();
    EXPECT_FALSE(IsWindow(last));
    EXPECT_FALSE(Win32Window::ClassRegistered());
    EXPECT_FALSE(GetClassInfoW(GetModuleHandleW(nullptr), Win32Window::ClassName(), &info));

    // A later window registers it again.
    Win32Window again;
    EXPECT_TRUE(open(again));
    EXPECT_TRUE(Win32Window::ClassRegistered());
}

TEST_F(Win32WindowTest, QuitPostedOnlyWhenAsked) {
    Win32Window window;
    ASSERT_TRUE(open(window));
    DestroyWindow(window.NativeHandle());
    EXPECT_FALSE(quitPosted());

    ASSERT_TRUE(open(window));
    window.SetQuitWhenClosed(true);
    HWND earlier = window.NativeHandle();
    // Opening again destroys the earlier window with the full WM_DESTROY handling.
    ASSERT_TRUE(open(window));
    EXPECT_FALSE(IsWindow(earlier));
    // Seeded with 99 so the check shows that the code was written as 0.
    WPARAM code = 99;
    EXPECT_TRUE(quitPosted(&code));
    EXPECT_EQ(code, 0u);
    // Cleared so that the destructor's teardown does not post another WM_QUIT into the next test's
    // queue.
    window.SetQuitWhenClosed(false);
}

TEST_F(Win32WindowTest, ContentFillsClientAreaAndFollowsResizeAndDpiChange) {
    Win32Window window;
    ASSERT_TRUE(open(window));
    // Created as a message-only window, so it is never a visible top-level window; AttachContent
    // then moves it under the test window.
    HWND content = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, 0, 0, 5, 5,
                                   HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(content, nullptr);
    window.AttachContent(content);
    EXPECT_EQ(GetParent(content), window.NativeHandle());

    auto expectCovers = [&] {
        RECT client = window.ClientBounds(), child{};
        GetWindowRect(content, &child);
        // Converts the child's screen rectangle to the parent's client coordinates, passing the
        // RECT as its two corner points.
        MapWindowPoints(nullptr, window.NativeHandle(), reinterpret_cast<POINT*>(&child), 2);
        EXPECT_EQ(child.left, 0);
        EXPECT_EQ(child.top, 0);
        EXPECT_EQ(child.right, client.right);
        EXPECT_EQ(child.bottom, client.bottom);
    };
    expectCovers();

    SetWindowPos(window.NativeHandle(), nullptr, 0, 0, 700, 500, SWP_NOMOVE | SWP_NOZORDER);
    expectCovers();

    RECT suggested{30, 40, 30 + 900, 40 + 650};
    // The handler applies the suggested rectangle exactly and returns 0 to mark the message
    // handled.
    EXPECT_EQ(SendMessageW(window.NativeHandle(), WM_DPICHANGED, MAKEWPARAM(144, 144),
                           reinterpret_cast<LPARAM>(&suggested)),
              0);
    RECT now{};
    GetWindowRect(window.NativeHandle(), &now);
    EXPECT_EQ(now.left, 30);
    EXPECT_EQ(now.top, 40);
    EXPECT_EQ(now.right - now.left, 900);
    EXPECT_EQ(now.bottom - now.top, 650);
    expectCovers();

    // The handler refocuses the content on any WM_ACTIVATE, even WA_INACTIVE, so focus comes back
    // from nullptr.
    SetFocus(nullptr);
    SendMessageW(window.NativeHandle(), WM_ACTIVATE, WA_INACTIVE, 0);
    EXPECT_EQ(GetFocus(), content);
}

struct ThemeCase {
    const char* name;
    bool present;
    DWORD appsUseLightTheme;
    bool expectCall;
    BOOL expectDark;
};

// Any nonzero AppsUseLightTheme counts as light, like 7 here; an absent value means no DWM call at
// all.
const ThemeCase kThemeCases[] = {
    {"absent", false, 0, false, FALSE},
    {"dark", true, 0, true, TRUE},
    {"light", true, 1, true, FALSE},
    {"other value is light", true, 7, true, FALSE},
};

class ThemeTest : public testing::TestWithParam<ThemeCase> {};

TEST_P(ThemeTest, FrameFollowsAppsUseLightTheme) {
    const ThemeCase& c = GetParam();
    ScopedUserDword theme(kThemeKey, L"AppsUseLightTheme");
    if (c.present) {
        theme.Set(c.appsUseLightTheme);
    } else {
        theme.Remove();
    }
    // Installed before the window opens so the call made inside Open is recorded, and restored
    // when the test ends.
    DwmRecorder recorder;
    dwmCalls.clear();
    Win32Window window;
    ASSERT_TRUE(window.Open(L"theme", LogicalPoint{10, 10}, LogicalSize{300, 200}));
    // Once at Open, once more when the system says the colours changed.
    SendMessageW(window.NativeHandle(), WM_DWMCOLORIZATIONCOLORCHANGED, 0, 0);

    if (!c.expectCall) {
        EXPECT_TRUE(dwmCalls.empty());
        return;
    }
    ASSERT_EQ(dwmCalls.size(), 2u);
    for (const DwmCall& call : dwmCalls) {
        EXPECT_EQ(call.hwnd, window.NativeHandle());
        // 20 is the attribute number the window code passes for the dark-mode frame, and 4 is
        // sizeof(BOOL).
        EXPECT_EQ(call.attribute, 20u);
        EXPECT_EQ(call.size, 4u);
        EXPECT_EQ(call.value, c.expectDark);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ThemeTest, testing::ValuesIn(kThemeCases), [](const auto& info) {
    std::string name = info.param.name;
    for (char& ch : name) {
        if (ch == ' ') ch = '_';
    }
    return name;
});

}  // namespace
