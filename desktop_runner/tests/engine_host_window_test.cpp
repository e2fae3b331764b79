/*
 * Drives EngineHostWindow against the engine double. Each test resets the double's process-wide
 * state, opens a window at logical (10, 10) sized 640 by 480, and compares the double's event list
 * or counters with what the runner must have done. The tests cover the order of engine creation,
 * view controller, plugin registration and frame callback, staying hidden until a frame is
 * presented, offering top-level messages to the engine before the runner handles them, tearing the
 * engine down before the quit, and the failure path. Helpers read events back, pump the queue and
 * look for a posted WM_QUIT.
 */
#include "engine_host_window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_double.h"

namespace {

// Copies the events as they are at the call, so events recorded later need a new call.
std::vector<std::string> events() {
    std::vector<std::string> out;
    for (int i = 0; i < WinDoubleEventCount(); ++i) out.emplace_back(WinDoubleEvent(i));
    return out;
}

bool hasEvent(const std::string& wanted) {
    for (const std::string& e : events()) {
        if (e == wanted) return true;
    }
    return false;
}

void drainMessages() {
    MSG message;
    // A WM_QUIT removed here is dropped, so a test that cares about the quit must call quitPosted
    // before draining.
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

bool quitPosted() {
    MSG message;
    // Removes the quit it finds, so a second call returns false. TearDown uses this to keep a
    // leftover quit from reaching the next test.
    return PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != 0;
}

RECT windowRect(HWND hwnd) {
    RECT r{};
    GetWindowRect(hwnd, &r);
    return r;
}

bool sameSize(const RECT& a, const RECT& b) {
    // Compares widths and heights only: window rectangles are in screen coordinates while client
    // rectangles start at 0.
    return a.right - a.left == b.right - b.left && a.bottom - a.top == b.bottom - b.top;
}

class EngineHostWindowTest : public testing::Test {
  protected:
    void SetUp() override {
        // The double's state outlives each test, so it is cleared here. "b c" checks that an
        // argument containing a space arrives as one entry, shown as "[b c]".
        WinDoubleReset();
        project.entryPointArguments = {"a", "b c"};
    }
    void TearDown() override {
        drainMessages();
        quitPosted();
    }

    bool open(EngineHostWindow& window) {
        return window.Open(L"host", LogicalPoint{10, 10}, LogicalSize{640, 480});
    }

    EngineProject project{L"data"};
};

TEST_F(EngineHostWindowTest, ProjectPathsDeriveFromDataDirectory) {
    EXPECT_EQ(project.assetsPath, L"data\\assets");
    EXPECT_EQ(project.icuDataPath, L"data\\icudtl.dat");
    EXPECT_EQ(project.modulePath, L"data\\app.so");
    EXPECT_EQ(project.entryPoint, "");
}

TEST_F(EngineHostWindowTest, OpenCreatesViewRegistersPluginsAndAttachesHidden) {
    EngineHostWindow window(project);
    ASSERT_TRUE(open(window));

    // The view controller is made at the size of the client area as it ended up: measured here,
    // not taken from the runner's own helper, and neither empty nor the whole window.
    RECT client{};
    GetClientRect(window.NativeHandle(), &client);
    const RECT outer = windowRect(window.NativeHandle());
    EXPECT_GT(client.right, 0);
    EXPECT_GT(client.bottom, 0);
    EXPECT_LT(client.right - client.left, outer.right - outer.left) << "the frame is not content";
    EXPECT_LT(client.bottom - client.top, outer.bottom - outer.top)
        << "the title bar is not content";
    // Engine first, then the view at client size, then each plugin's registrar request immediately
    // followed by that plugin's registration, and the frame callback last.
    const std::vector<std::string> expected = {
        "engine assets=data\\assets icu=data\\icudtl.dat module=data\\app.so entry= argc=2 [a] [b "
        "c]",
        "view_controller " + std::to_string(client.right - client.left) + "x" +
            std::to_string(client.bottom - client.top),
        "registrar test.network_info",
        "plugin 0 registrar=test.network_info",
        "registrar test.permissions",
        "plugin 1 registrar=test.permissions",
        "registrar test.url_opener",
        "plugin 2 registrar=test.url_opener",
        "next_frame_callback_set",
    };
    EXPECT_EQ(events(), expected);

    HWND view = WinDoubleViewWindow();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(window.ContentHandle(), view);
    EXPECT_EQ(GetParent(view), window.NativeHandle());
    RECT viewRect{};
    GetClientRect(view, &viewRect);
    EXPECT_TRUE(sameSize(viewRect, client));

    // Nothing shows before the engine has presented a frame.
    drainMessages();
    EXPECT_FALSE(IsWindowVisible(window.NativeHandle()));
    ASSERT_EQ(WinDoublePresentFrame(), 1);
    EXPECT_TRUE(IsWindowVisible(window.NativeHandle()));
    EXPECT_EQ(GetFocus(), view);
    EXPECT_EQ(WinDoublePresentFrame(), 0) << "the show callback is set once";
}

TEST_F(EngineHostWindowTest, NoArgumentsPassNoArray) {
    project.entryPointArguments.clear();
    EngineHostWindow window(project);
    ASSERT_TRUE(open(window));
    ASSERT_GE(WinDoubleEventCount(), 1);
    EXPECT_EQ(std::string(WinDoubleEvent(0)),
              "engine assets=data\\assets icu=data\\icudtl.dat module=data\\app.so entry= argc=0");
}

TEST_F(EngineHostWindowTest, MessagesTheEngineHandlesSkipTheRunner) {
    EngineHostWindow window(project);
    ASSERT_TRUE(open(window));
    HWND view = WinDoubleViewWindow();

    // The engine claims WM_SIZE: its result comes back and the view is not resized for it.
    WinDoubleSetHandledMessage(WM_SIZE, 77);
    const RECT before = windowRect(view);
    EXPECT_EQ(SendMessageW(window.NativeHandle(), WM_SIZE, 0, 0), 77);
    SetWindowPos(window.NativeHandle(), nullptr, 0, 0, 900, 700, SWP_NOZORDER | SWP_NOACTIVATE);
    EXPECT_TRUE(sameSize(windowRect(view), before));

    // Left to the runner, the view follows the client area again.
    WinDoubleSetHandledMessage(0, 0);
    SetWindowPos(window.NativeHandle(), nullptr, 0, 0, 1000, 760, SWP_NOZORDER | SWP_NOACTIVATE);
    RECT viewClient{};
    GetClientRect(view, &viewClient);
    EXPECT_TRUE(sameSize(viewClient, window.ClientBounds()));
    // Three is the explicit send plus the WM_SIZE from each of the two SetWindowPos resizes.
    EXPECT_GE(WinDoubleOfferedCount(WM_SIZE), 3);
}

// Notes which messages reached default processing, and whether the fonts had been reloaded by then.
class RecordingHostWindow : public EngineHostWindow {
  public:
    using EngineHostWindow::EngineHostWindow;
    int fontChangesDefaulted = 0;
    bool reloadedBeforeDefault = false;

  protected:
    LRESULT DefaultProcessing(HWND hwnd, UINT message, WPARAM wparam,
                              LPARAM lparam) noexcept override {
        if (message == WM_FONTCHANGE) {
            ++fontChangesDefaulted;
            reloadedBeforeDefault = hasEvent("reload_system_fonts");
        }
        return EngineHostWindow::DefaultProcessing(hwnd, message, wparam, lparam);
    }
};

TEST_F(EngineHostWindowTest, FontChangeReloadsFontsThenDefaultProcessing) {
    RecordingHostWindow window(project);
    ASSERT_TRUE(open(window));
    // A baseline, so only the offer caused by the send below is counted.
    const int offered = WinDoubleOfferedCount(WM_FONTCHANGE);
    EXPECT_EQ(SendMessageW(window.NativeHandle(), WM_FONTCHANGE, 0, 0), 0);
    EXPECT_EQ(WinDoubleOfferedCount(WM_FONTCHANGE), offered + 1) << "offered to the engine first";
    EXPECT_EQ(window.fontChangesDefaulted, 1);
    EXPECT_TRUE(window.reloadedBeforeDefault);
    int reloads = 0;
    // Adding a bool counts one for each matching event.
    for (const std::string& e : events()) reloads += e == "reload_system_fonts";
    EXPECT_EQ(reloads, 1);

    // An engine that handles the message itself leaves nothing to the runner.
    WinDoubleSetHandledMessage(WM_FONTCHANGE, 5);
    EXPECT_EQ(SendMessageW(window.NativeHandle(), WM_FONTCHANGE, 0, 0), 5);
    WinDoubleSetHandledMessage(0, 0);
    EXPECT_EQ(window.fontChangesDefaulted, 1);
    reloads = 0;
    for (const std::string& e : events()) reloads += e == "reload_system_fonts";
    EXPECT_EQ(reloads, 1);
}

TEST_F(EngineHostWindowTest, ClosingShutsEngineDownBeforeQuit) {
    EngineHostWindow window(project);
    ASSERT_TRUE(open(window));
    window.SetQuitWhenClosed(true);
    drainMessages();
    ASSERT_FALSE(quitPosted());

    SendMessageW(window.NativeHandle(), WM_CLOSE, 0, 0);
    // The window is destroyed within the WM_CLOSE send, so its handle is already cleared here.
    EXPECT_EQ(window.NativeHandle(), nullptr);
    // The top-level window still existed while the view controller went away.
    EXPECT_EQ(events().back(), "destroy_view_controller parent_alive=1");
    EXPECT_EQ(WinDoubleViewWindow(), nullptr);
    EXPECT_TRUE(quitPosted());
}

TEST_F(EngineHostWindowTest, FailedViewLeavesWindowHiddenAndRegistersNothing) {
    // Set before the window is constructed so that Open meets the failure.
    WinDoubleSetFailView(1);
    {
        EngineHostWindow window(project);
        EXPECT_FALSE(open(window));
        for (const std::string& e : events()) {
            // rfind with position 0 finds only a prefix, so any event starting with "registrar"
            // fails the check.
            EXPECT_EQ(e.rfind("registrar", 0), std::string::npos) << e;
        }
        ASSERT_NE(window.NativeHandle(), nullptr);
        EXPECT_FALSE(IsWindowVisible(window.NativeHandle()));
    }
    WinDoubleSetFailView(0);
    // Once the only window has gone out of scope, the runner's window class must be unregistered
    // again.
    EXPECT_FALSE(Win32Window::ClassRegistered());
}

}  // namespace
