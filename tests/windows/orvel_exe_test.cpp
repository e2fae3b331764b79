// orvel.exe as it ships (real engine, real plug-ins) with the engine's test module as its
// application, on the virtual display: start-up, what reaches the screen, typing, closing.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "e2e_support.h"

namespace win_e2e {
namespace {

constexpr wchar_t kRunnerClass[] = L"ORVEL_DESKTOP_RUNNER_WINDOW";
constexpr wchar_t kViewClass[] = L"OrvelEngineView";
constexpr unsigned kBackground = 0xF6F6F8;  // the engine's clear colour
constexpr unsigned kRed = 0xFF0000, kBlue = 0x0000FF;

bool hasLine(const fs::path& file, const std::string& line) {
    const auto lines = readLines(file);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class OrvelExeTest : public testing::Test {
  protected:
    void SetUp() override {
        dir = sandbox(testing::UnitTest::GetInstance()->current_test_info()->name());
        events = dir / "events.txt";
    }

    // Starts bin/win_e2e_app/orvel.exe, whose data\app.so is the test module.
    void start(const std::wstring& arguments) {
        const fs::path exe = binDir() / "win_e2e_app" / "orvel.exe";
        ASSERT_TRUE(fs::exists(exe)) << exe;
        // wine reads typed characters through the Unix locale; Chinese ones need UTF-8.
        process =
            Process::start(L"\"" + exe.wstring() + L"\" --out=" + events.wstring() + arguments, dir,
                           {{L"LC_ALL", L"C.UTF-8"}}, dir / "stderr.txt");
        ASSERT_TRUE(process.started());
    }

    HWND waitForWindow() {
        HWND window = nullptr;
        waitFor([&] {
            auto found = windowsOf(process.id(), kRunnerClass);
            window = found.empty() ? nullptr : found.front();
            return window != nullptr;
        });
        return window;
    }

    HWND waitUntilShown() {
        HWND window = waitForWindow();
        if (window) waitFor([&] { return ::IsWindowVisible(window) != FALSE; });
        return window && ::IsWindowVisible(window) ? window : nullptr;
    }

    void closeAndExpectZero(HWND window) {
        ::PostMessageW(window, WM_CLOSE, 0, 0);
        const auto code = process.wait(30s);
        ASSERT_TRUE(code.has_value()) << "orvel.exe did not end after WM_CLOSE";
        EXPECT_EQ(*code, 0u) << readText(dir / "stderr.txt");
    }

    fs::path dir, events;
    Process process;
};

TEST_F(OrvelExeTest, HiddenUntilTheFirstFrameThenShownWithTheViewFillingItAndClosedWithZero) {
    const fs::path gate = dir / "gate";
    start(L" --gate=" + gate.wstring());
    HWND window = waitForWindow();
    ASSERT_NE(window, nullptr) << readText(dir / "stderr.txt");
    // The module holds its entry back: no frame can have been presented yet.
    ASSERT_TRUE(waitFor([&] { return hasLine(events, "gate-waiting"); }));
    EXPECT_FALSE(::IsWindowVisible(window));
    EXPECT_FALSE(hasLine(events, "frame"));

    { std::ofstream(gate).put('1'); }
    ASSERT_TRUE(waitFor([&] { return ::IsWindowVisible(window) != FALSE; }));
    EXPECT_TRUE(hasLine(events, "frame"));

    HWND view = ::FindWindowExW(window, nullptr, kViewClass, nullptr);
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(::IsWindowVisible(view));
    RECT client{}, viewRect{};
    ::GetClientRect(window, &client);
    ::MapWindowPoints(window, nullptr, reinterpret_cast<POINT*>(&client), 2);
    ::GetWindowRect(view, &viewRect);
    EXPECT_TRUE(::EqualRect(&client, &viewRect))
        << "client " << client.left << "," << client.top << "-" << client.right << ","
        << client.bottom << " view " << viewRect.left << "," << viewRect.top << "-"
        << viewRect.right << "," << viewRect.bottom;
    EXPECT_GT(client.right - client.left, 0);

    GUITHREADINFO gui{};
    gui.cbSize = sizeof gui;
    ASSERT_TRUE(::GetGUIThreadInfo(::GetWindowThreadProcessId(window, nullptr), &gui));
    EXPECT_EQ(gui.hwndFocus, view);

    closeAndExpectZero(window);
}

TEST_F(OrvelExeTest, WithoutItsDataFolderExitsOneWithTheMessageAndNoWindow) {
    const fs::path exe = binDir() / "win_e2e_nodata" / "orvel.exe";
    ASSERT_TRUE(fs::exists(exe)) << exe;
    ASSERT_FALSE(fs::exists(exe.parent_path() / "data"));
    process = Process::start(L"\"" + exe.wstring() + L"\"", dir, {}, dir / "stderr.txt");
    ASSERT_TRUE(process.started());
    bool shown = false;
    std::optional<DWORD> code;
    // Watched until it ends: a window must never become visible.
    waitFor([&] {
        for (HWND w : windowsOf(process.id(), kRunnerClass)) shown = shown || ::IsWindowVisible(w);
        code = process.wait(0ms);
        return code.has_value();
    });
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1u);
    EXPECT_FALSE(shown);
    // The C runtime's text mode ends the line with CR LF.
    EXPECT_EQ(readText(dir / "stderr.txt"), "Failed to create view controller.\r\n");
}

// What the module drew is on the X display: its rectangles with exact edges, the engine's
// background elsewhere, up to the client area's far corner.
TEST_F(OrvelExeTest, FramesReachTheScreenPixelForPixel) {
    start(L"");
    HWND window = waitUntilShown();
    ASSERT_NE(window, nullptr) << readText(dir / "stderr.txt");
    POINT origin{0, 0};
    ::ClientToScreen(window, &origin);
    RECT client{};
    ::GetClientRect(window, &client);

    std::optional<Screenshot> shot;
    // The first blit may lag the window's appearance by a moment.
    ASSERT_TRUE(waitFor(
        [&] {
            shot = takeScreenshot(dir);
            return shot && shot->pixel(origin.x + 140, origin.y + 90) == kRed;
        },
        20s))
        << "the red rectangle never reached the screen";

    struct Case {
        const char* what;
        int x, y;
        unsigned colour;
    } const cases[] = {
        {"red, top left pixel", 40, 40, kRed},
        {"red, bottom right pixel", 239, 139, kRed},
        {"left of red", 39, 40, kBackground},
        {"above red", 40, 39, kBackground},
        {"right of red", 240, 139, kBackground},
        {"below red", 239, 140, kBackground},
        {"blue, top left pixel", 300, 40, kBlue},
        {"blue, bottom right pixel", 499, 139, kBlue},
        {"between the rectangles", 270, 90, kBackground},
        {"client area, far corner", int(client.right) - 1, int(client.bottom) - 1, kBackground},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shot->pixel(origin.x + c.x, origin.y + c.y), c.colour)
            << c.what << " at client " << c.x << "," << c.y;
    }
    closeAndExpectZero(window);
}

TEST_F(OrvelExeTest, TypedTextOfAnyPlaneReachesTheModule) {
    start(L" --scenario=text");
    HWND window = waitUntilShown();
    ASSERT_NE(window, nullptr) << readText(dir / "stderr.txt");
    ASSERT_TRUE(waitFor([&] { return hasLine(events, "frame"); }));

    // A key through the X server, as a user types; with no window manager to give the window
    // the keyboard, it is given directly.
    ASSERT_EQ(
        runUnixAndWait(
            "xdotool windowfocus --sync "
            "\"$(timeout 20 xdotool search --sync --onlyvisible --name '^orvel$' | head -1)\"",
            dir),
        0);
    ASSERT_TRUE(waitFor([&] { return ::GetForegroundWindow() == window; }));
    ASSERT_EQ(runUnixAndWait("xdotool type a", dir), 0);
    ASSERT_TRUE(waitFor([&] { return hasLine(events, "text:a"); })) << readText(events);

    // Text as input methods and on-screen keyboards deliver it: UTF-16 units as VK_PACKET keys,
    // a character outside the Basic Multilingual Plane as its two surrogate halves.
    struct Case {
        const wchar_t* units;
        const char* expected;
    } const cases[] = {
        {L"\u00E9", "text:a\xC3\xA9"},                                    // é
        {L"\u4E2D", "text:a\xC3\xA9\xE4\xB8\xAD"},                        // 中
        {L"\xD842\xDFB7", "text:a\xC3\xA9\xE4\xB8\xAD\xF0\xA0\xAE\xB7"},  // 𠮷
    };
    for (const Case& c : cases) {
        std::vector<INPUT> inputs;
        for (const wchar_t* u = c.units; *u; ++u) {
            for (DWORD flags :
                 {DWORD(KEYEVENTF_UNICODE), DWORD(KEYEVENTF_UNICODE | KEYEVENTF_KEYUP)}) {
                INPUT input{};
                input.type = INPUT_KEYBOARD;
                input.ki.wScan = *u;
                input.ki.dwFlags = flags;
                inputs.push_back(input);
            }
        }
        ASSERT_EQ(::SendInput(UINT(inputs.size()), inputs.data(), sizeof(INPUT)), inputs.size());
        EXPECT_TRUE(waitFor([&] { return hasLine(events, c.expected); })) << readText(events);
    }
    closeAndExpectZero(window);
}

// The shell's folder dialog opens over the window, modal; the folder entered there comes back to
// the module as UTF-8.
TEST_F(OrvelExeTest, FolderDialogAnswersWithTheChosenFolderInUtf8) {
    const fs::path chosen = dir / L"dossier_é_批次";
    fs::create_directories(chosen);
    start(L" --scenario=picker");
    HWND window = waitUntilShown();
    ASSERT_NE(window, nullptr) << readText(dir / "stderr.txt");
    HWND dialog = waitForFolderDialog(process.id());
    ASSERT_NE(dialog, nullptr) << "no folder dialog";
    EXPECT_FALSE(::IsWindowEnabled(window)) << "the dialog is modal to the window";

    // The user's part, done through the dialog's own controls: the name field, then OK.
    ASSERT_TRUE(answerFolderDialog(dialog, chosen));

    const std::u8string path = chosen.u8string();
    EXPECT_TRUE(waitFor([&] {
        return hasLine(events, "picked:" + std::string(path.begin(), path.end()));
    })) << readText(events);
    EXPECT_TRUE(waitFor([&] { return ::IsWindowEnabled(window) != FALSE; }));
    closeAndExpectZero(window);
}

}  // namespace
}  // namespace win_e2e
