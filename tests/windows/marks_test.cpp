// orvel.exe as it ships, with its real application module, against the Linux simulators: a code
// typed and bound, a folder chosen in the shell's dialog, two sessions of it, and after each the
// tiles' marks as they reach the screen. Screenshots of every stage are kept as PNG files in the
// test's folder (win_e2e/<test name>). Addresses: 127.0.48.1 (management server) and 127.0.48.2
// (device).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "e2e_support.h"

namespace win_e2e {
namespace {

constexpr wchar_t kRunnerClass[] = L"ORVEL_DESKTOP_RUNNER_WINDOW";
constexpr wchar_t kViewClass[] = L"OrvelEngineView";
// Colours of the screen as they reach the display.
constexpr unsigned kSurface = 0xFFFFFF;
constexpr unsigned kDelivered = 0x2E9E4F, kHeld = 0x707078, kWarning = 0xE88A00, kFailed = 0xD32F2F;
constexpr int kMarkBox = 34;  // the corner of a tile where its mark sits
constexpr int kTileSpacing = 10;

fs::path fromUtf8(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

int channel(unsigned colour, int shift) {
    return int((colour >> shift) & 0xFF);
}

bool similar(unsigned a, unsigned b, int tolerance = 6) {
    for (int shift : {16, 8, 0})
        if (std::abs(channel(a, shift) - channel(b, shift)) > tolerance) return false;
    return true;
}

// The primary colour of a button, plain or lit up under the pointer.
bool yellow(unsigned colour) {
    return colour <= 0xFFFFFF && channel(colour, 16) >= 0xF0 && channel(colour, 8) >= 0xC0 &&
           channel(colour, 8) <= 0xE8 && channel(colour, 0) <= 0x90;
}

bool dark(unsigned colour) {
    return colour <= 0xFFFFFF && channel(colour, 16) < 0x40 && channel(colour, 8) < 0x40 &&
           channel(colour, 0) < 0x40;
}

// The first row of the grid, measured on its first tile: a video's cover, which the grid puts
// first, and dark. Nothing while that tile is not drawn (no folder yet, or still a placeholder).
struct Tiles {
    int left = 0, top = 0, size = 0;
};
std::optional<Tiles> findTiles(const Screenshot& shot) {
    // Below the device card, in the left third of the window.
    for (int y = 150; y < shot.height - 150; ++y) {
        for (int x = 0; x < shot.width / 3; ++x) {
            if (!dark(shot.pixel(x, y))) continue;
            const int row = y + 20;  // clear of the rounded corners
            int left = 0;
            while (left < shot.width / 3 && !dark(shot.pixel(left, row))) ++left;
            int right = left;
            while (dark(shot.pixel(right, row))) ++right;
            int bottom = y;
            while (dark(shot.pixel(left + 20, bottom))) ++bottom;
            const int size = right - left;
            if (size < 100 || std::abs(bottom - y - size) > 2) return std::nullopt;
            return Tiles{left, y, size};
        }
    }
    return std::nullopt;
}

// The marks on the first row of tiles, as "light|dark state" for the picture under the mark,
// sorted; tiles without a mark are left out.
std::vector<std::string> marksOf(const Screenshot& shot, const Tiles& tiles) {
    struct Mark {
        const char* state;
        unsigned colour;
    };
    const Mark marks[] = {
        {"delivered", kDelivered}, {"held", kHeld}, {"skipped", kWarning}, {"failed", kFailed}};
    std::vector<std::string> out;
    for (int i = 0; i < 5; ++i) {
        const int left = tiles.left + i * (tiles.size + kTileSpacing);
        const int right = left + tiles.size, bottom = tiles.top + tiles.size;
        const Mark* best = nullptr;
        int most = 0;
        for (const Mark& m : marks) {
            int n = 0;
            for (int y = bottom - kMarkBox; y < bottom; ++y)
                for (int x = right - kMarkBox; x < right; ++x)
                    if (similar(shot.pixel(x, y), m.colour, 24)) ++n;
            if (n > most) most = n, best = &m;
        }
        if (most < 8) continue;
        const unsigned under = shot.pixel(left + tiles.size / 4, tiles.top + tiles.size / 4);
        const bool light = channel(under, 16) + channel(under, 8) + channel(under, 0) > 3 * 128;
        std::string mark = std::string(light ? "light " : "dark ") + best->state;
        // On a dark picture the symbol must lie on its white disc: no ink beyond the disc.
        if (!light) {
            int ink[4] = {shot.width, shot.height, -1, -1},
                disc[4] = {shot.width, shot.height, -1, -1};
            auto grow = [](int* box, int x, int y) {
                box[0] = std::min(box[0], x), box[1] = std::min(box[1], y);
                box[2] = std::max(box[2], x), box[3] = std::max(box[3], y);
            };
            for (int y = bottom - kMarkBox; y < bottom; ++y)
                for (int x = right - kMarkBox; x < right; ++x) {
                    const unsigned c = shot.pixel(x, y);
                    if (similar(c, best->colour, 24)) grow(ink, x, y);
                    if (channel(c, 16) > 200 && channel(c, 8) > 200 && channel(c, 0) > 200)
                        grow(disc, x, y);
                }
            if (ink[0] < disc[0] || ink[1] < disc[1] || ink[2] > disc[2] || ink[3] > disc[3])
                mark += " off its disc";
        }
        out.push_back(mark);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class MarksTest : public testing::Test {
  protected:
    void SetUp() override {
        if (!fs::exists(fs::path(L"Z:") / fromUtf8(ORVEL_LINUX_SIM)))
            GTEST_SKIP() << "the Linux simulator " << ORVEL_LINUX_SIM
                         << " is not built; `make test` builds the linux preset first";
        dir = sandbox(testing::UnitTest::GetInstance()->current_test_info()->name());
        batch = dir / L"批次";
        const std::string d = unixPath(dir), s = ORVEL_LINUX_SIM;
        ASSERT_EQ(runUnixAndWait("cd '" + d + "'\n'" + s + "' mgmt --listen 127.0.48.1 --token '" +
                                     kCode +
                                     "=dev-marks@127.0.48.2' --heartbeat-ms 0 > mgmt.log 2>&1 "
                                     "&\necho $! > mgmt.pid",
                                 dir),
                  0);
        mgmtStarted = true;
        ASSERT_TRUE(waitFor([&] {
            return readText(dir / "mgmt.log").find("listening") != std::string::npos;
        })) << readText(dir / "mgmt.log");
        ASSERT_NO_FATAL_FAILURE(startDevice());
    }

    // The device answers its first upload-file command with "done" without taking the file: the
    // video, which a session sends first, fails. The files it keeps stay in device-files for the
    // next start.
    void startDevice() {
        const std::string d = unixPath(dir), s = ORVEL_LINUX_SIM;
        std::error_code ec;
        fs::remove(dir / "device.log", ec);
        ASSERT_EQ(
            runUnixAndWait("cd '" + d + "'\n'" + s + "' device --listen 127.0.48.2 --out '" + d +
                               "/device-files' --wrong-type 0 --wrong-times 1 "
                               "--heartbeat-ms 0 --journal device.jsonl >> device.log 2>&1 "
                               "&\necho $! > device.pid",
                           dir),
            0);
        deviceStarted = true;
        ASSERT_TRUE(waitFor([&] {
            return readText(dir / "device.log").find("listening") != std::string::npos;
        })) << readText(dir / "device.log");
    }

    // Stops the device and waits until it has let go of its port.
    void stopDevice() {
        deviceStarted = false;
        ASSERT_EQ(runUnixAndWait("cd '" + unixPath(dir) +
                                     "'\npid=$(cat device.pid)\nkill $pid\n"
                                     "timeout 20 sh -c \"while kill -0 $pid 2>/dev/null; do "
                                     "sleep 0.05; done\"",
                                 dir),
                  0);
    }

    void TearDown() override {
        std::string pids;
        if (mgmtStarted) pids += " $(cat mgmt.pid)";
        if (deviceStarted) pids += " $(cat device.pid)";
        if (!pids.empty()) runUnixAndWait("cd '" + unixPath(dir) + "'\nkill" + pids, dir);
    }

    // Light and dark pictures (800 x 600 gradients) made by ImageMagick.
    void makePictures(const std::vector<std::pair<fs::path, bool>>& pictures) {
        std::string script;
        for (const auto& [path, light] : pictures) {
            fs::create_directories(path.parent_path());
            script += std::string("convert -size 800x600 ") +
                      (light ? "gradient:#FFFFFF-#E0E0E0 '" : "gradient:#000000-#303030 '") +
                      unixPath(path) + "'\n";
        }
        ASSERT_EQ(runUnixAndWait(script, dir), 0);
    }

    void start() {
        const fs::path exe = binDir() / "orvel.exe";
        ASSERT_TRUE(fs::exists(exe)) << exe;
        ASSERT_TRUE(fs::exists(binDir() / "data" / "app.so"));
        // The journals of resumable batches go to the test's folder, not the prefix's profile.
        process = Process::start(L"\"" + exe.wstring() + L"\"", dir,
                                 {{L"ORVEL_HOST_AUTO", L"127.0.48.1"},
                                  {L"LOCALAPPDATA", (dir / "state").wstring()},
                                  {L"LC_ALL", L"C.UTF-8"}},
                                 dir / "stderr.txt");
        ASSERT_TRUE(process.started());
        HWND window = nullptr;
        ASSERT_TRUE(waitFor([&] {
            for (HWND w : windowsOf(process.id(), kRunnerClass))
                if (::IsWindowVisible(w)) window = w;
            return window != nullptr;
        })) << readText(dir / "stderr.txt");
        runner = window;
        view = ::FindWindowExW(window, nullptr, kViewClass, nullptr);
        ASSERT_NE(view, nullptr);
        RECT client{};
        ::GetClientRect(view, &client);
        width = client.right;
        height = client.bottom;
    }

    // A press and release of the left button at a point of the view, through the system's input
    // as a user's mouse gives it: a move there first, so the press lands where the pointer is.
    void click(int x, int y) {
        POINT at{x, y};
        ::ClientToScreen(view, &at);
        ASSERT_TRUE(::SetCursorPos(at.x, at.y));
        INPUT inputs[3] = {};
        for (INPUT& input : inputs) input.type = INPUT_MOUSE;
        inputs[0].mi.dx = LONG(at.x * 65536 / ::GetSystemMetrics(SM_CXSCREEN));
        inputs[0].mi.dy = LONG(at.y * 65536 / ::GetSystemMetrics(SM_CYSCREEN));
        inputs[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
        inputs[1].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
        inputs[2].mi.dwFlags = MOUSEEVENTF_LEFTUP;
        ASSERT_EQ(::SendInput(3, inputs, sizeof(INPUT)), 3u);
    }

    std::optional<Screenshot> shot(const std::string& keepAs = {}) {
        return takeScreenshot(dir, view, keepAs.empty() ? fs::path() : dir / (keepAs + ".png"));
    }

    // Presses "选择文件" and picks the batch in the shell's dialog.
    void chooseBatch() {
        click(width - 257, height - 42);
        HWND dialog = waitForFolderDialog(process.id());
        ASSERT_NE(dialog, nullptr) << "no folder dialog";
        ASSERT_TRUE(answerFolderDialog(dialog, batch));
    }

    // Waits until the first row of tiles shows `expected`, then keeps that screen as `keepAs`.
    void expectMarks(const std::vector<std::string>& expected, const std::string& keepAs) {
        std::vector<std::string> seen;
        const bool shown = waitFor(
            [&] {
                const auto s = shot();
                const auto tiles = s ? findTiles(*s) : std::nullopt;
                seen = tiles ? marksOf(*s, *tiles) : std::vector<std::string>{"no tiles"};
                return seen == expected;
            },
            30s);
        shot(keepAs);
        EXPECT_TRUE(shown) << "marks " << testing::PrintToString(seen) << ", expected "
                           << testing::PrintToString(expected) << "; see " << keepAs << ".png";
    }

    std::string log() const { return readText(dir / "app_log.txt"); }

    static constexpr const char* kCode = "135790";
    fs::path dir, batch;
    bool mgmtStarted = false, deviceStarted = false;
    Process process;
    HWND runner = nullptr, view = nullptr;
    int width = 0, height = 0;
};

TEST_F(MarksTest, TwoSessionsOfAFolderLeaveTheirMarksOnTheTiles) {
    // The video (dark cover) fails, a.jpg goes, skip.jpg has no thumbnail; b.jpg (dark) comes
    // into the folder after the first session.
    makePictures({{batch / "images" / "video_1.jpg", false},
                  {batch / "images" / "a.jpg", true},
                  {batch / "images" / "skip.jpg", true},
                  {dir / "later" / "b.jpg", false}});
    fs::create_directories(batch / "thumb");
    for (const char* name : {"video_1.jpg", "a.jpg"})
        fs::copy_file(batch / "images" / name, batch / "thumb" / name);
    fs::create_directories(batch / "videos");
    std::ofstream(batch / "videos" / "video_1.mp4", std::ios::binary) << std::string(40000, 'v');

    ASSERT_NO_FATAL_FAILURE(start());

    // 1. The code, typed into the input above the yellow "连接" (lit up when an earlier run left
    // the pointer there) and sent with it.
    const int column = width / 2 - 150;  // inside the input and the button, clear of the emblem
    int connectTop = -1;
    const bool codeView = waitFor(
        [&] {
            const auto s = shot();
            for (int y = 100; s && y < s->height && connectTop < 0; ++y)
                if (yellow(s->pixel(column, y))) connectTop = y;
            return connectTop > 0;
        },
        30s);
    shot("1-code");
    ASSERT_TRUE(codeView) << "no connect button; see 1-code.png";
    // The click reaches the window as input, the characters as posted messages, which a window
    // takes first: they go only once the input shows it has the keyboard (its outline turns
    // yellow), and "连接" only once they show.
    const int inputRow = connectTop - 60;
    const auto rowHas = [&](bool (*what)(unsigned), int from, int to) {
        const auto s = shot();
        for (int y = inputRow - 8; s && y <= inputRow + 8; ++y)
            for (int x = std::max(0, from); x < std::min(to, s->width); ++x)
                if (what(s->pixel(x, y))) return true;
        return false;
    };
    click(column, inputRow);
    ASSERT_TRUE(waitFor([&] { return rowHas(yellow, 0, column); }, 30s))
        << "the input did not take the keyboard; see 1-code.png";
    for (const char* c = kCode; *c; ++c) ::PostMessageW(view, WM_CHAR, WPARAM(*c), 1);
    ASSERT_TRUE(waitFor([&] { return rowHas(dark, column, width - column); }, 30s))
        << "the code did not show in the input";
    click(column, connectTop + 20);
    ASSERT_TRUE(waitFor(
        [&] {
            const auto s = shot();
            return s && similar(s->pixel(100, 106), kSurface);
        },
        30s))
        << "no device card; log:\n"
        << log();

    // 2. The folder, checked as it is listed: the picture without its thumbnail is marked.
    ASSERT_NO_FATAL_FAILURE(chooseBatch());
    expectMarks({"light skipped"}, "2-chosen");

    // 3. The first session: the video fails, a.jpg is delivered.
    click(width - 95, height - 42);
    ASSERT_TRUE(waitFor([&] { return occurrences(log(), "发送完成") == 1; }, 60s)) << log();
    expectMarks({"dark failed", "light delivered", "light skipped"}, "3-first-session");

    // 4. The device starts again, failing the next first command once more; b.jpg arrives. The
    // folder chosen again resumes the unfinished batch: what the device holds is marked before
    // anything is sent.
    ASSERT_NO_FATAL_FAILURE(stopDevice());
    ASSERT_NO_FATAL_FAILURE(startDevice());
    for (const char* sub : {"images", "thumb"})
        fs::copy_file(dir / "later" / "b.jpg", batch / sub / "b.jpg");
    ASSERT_NO_FATAL_FAILURE(chooseBatch());
    expectMarks({"light held", "light skipped"}, "4-chosen-again");

    // 5. The second session: a.jpg was already there, b.jpg goes, the video fails again.
    click(width - 95, height - 42);
    ASSERT_TRUE(waitFor([&] { return occurrences(log(), "发送完成") == 2; }, 60s)) << log();
    expectMarks({"dark delivered", "dark failed", "light held", "light skipped"},
                "5-second-session");

    ::PostMessageW(runner, WM_CLOSE, 0, 0);
    const auto code = process.wait(30s);
    ASSERT_TRUE(code.has_value()) << "orvel.exe did not end after WM_CLOSE";
    EXPECT_EQ(*code, 0u) << readText(dir / "stderr.txt");
    EXPECT_EQ(log().find(": ERROR - "), std::string::npos) << log();
}

}  // namespace
}  // namespace win_e2e
