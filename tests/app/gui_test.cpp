// The real Linux build of orvel with the real application module, on a virtual display, against
// the simulators: type a code, connect, choose the folder (a stub zenity answers the picker),
// upload, disconnect — all with X input events. Screenshots of every stage are kept in the build
// tree (tests/app/artefacts). Addresses: 127.0.8.30 and 127.0.8.31.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "tests/app/x_grab.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

extern char** environ;

namespace {

using orvel::test::readFile;
using orvel::test::spawn;
using orvel::test::waitExit;
using orvel::test::waitFor;

void stop(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    waitExit(pid, 10s);
    pid = -1;
}

std::vector<std::string> sortedContents(const fs::path& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out.push_back(readFile(e.path()));
    std::sort(out.begin(), out.end());
    return out;
}

struct Rgb {
    int r, g, b;
};

// Colours of the theme as they reach the screen.
constexpr Rgb kBackground{246, 246, 248};
constexpr Rgb kSurface{255, 255, 255};
constexpr Rgb kPrimary{255, 206, 66};
constexpr Rgb kDelivered{0x2E, 0x9E, 0x4F};
constexpr Rgb kHeld{0x70, 0x70, 0x78};
constexpr Rgb kWarning{0xE8, 0x8A, 0x00};
constexpr Rgb kFailed{0xD3, 0x2F, 0x2F};
constexpr Rgb kBar{0x3C, 0x3C, 0x40};  // the message bar's card over the background
// The first row of tiles and the corner where a tile's mark sits.
constexpr int kTileLeft = 33, kTileTop = 172, kTileSize = 230, kTilePitch = 240, kMarkBox = 34;
constexpr int kBarRow = 658;

class AppGuiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/app_gui_XXXXXX";
        _dir = ::mkdtemp(pattern);
        fs::create_directories(ORVEL_ARTEFACTS);
        startXvfb();
        fs::path bin = ORVEL_BIN_DIR;
        fs::create_directories(_dir / "data");
        fs::copy_file(bin / "orvel", _dir / "orvel");
        for (auto& entry : fs::directory_iterator(bin))
            if (entry.path().extension() == ".so")
                fs::create_symlink(entry.path(), _dir / entry.path().filename());
        fs::create_symlink(ORVEL_APP_MODULE, _dir / "data" / "app.so");
        fs::create_symlink(bin / "data" / "assets", _dir / "data" / "assets");
    }

    void TearDown() override {
        _grab.reset();  // before the display goes: Xlib ends the process on a lost connection
        stop(_host);
        stop(_device);
        stop(_mgmt);
        if (_xvfb > 0) {
            ::kill(_xvfb, SIGTERM);
            ::waitpid(_xvfb, nullptr, 0);
        }
        if (!HasFailure()) fs::remove_all(_dir);
    }

    void startXvfb() {
        _display = orvel::test::startVirtualDisplay(&_xvfb);
        ASSERT_FALSE(_display.empty()) << "Xvfb did not start";
    }

    std::vector<std::string> env(const std::string& extra = "") const {
        std::vector<std::string> e{"DISPLAY=" + _display, "HOME=" + _dir.string(),
                                   "LIBGL_ALWAYS_SOFTWARE=1", "ASAN_OPTIONS=detect_leaks=0",
                                   "ORVEL_HOST_AUTO=" + _mgmtAddr};
        const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        e.push_back("PATH=" + (_dir / "stubs").string() + ":" + path);
        if (!extra.empty()) e.push_back(extra);
        return e;
    }

    // Runs a tool to its end; its standard output.
    std::string tool(const std::vector<std::string>& argv, std::chrono::milliseconds limit = 15s) {
        const auto out = _dir / "tool.out";
        pid_t pid = spawn(argv, env(), out, _dir / "tool.err");
        waitExit(pid, limit);
        return readFile(out);
    }

    std::string visibleWindow() {
        std::string id = tool({"xdotool", "search", "--onlyvisible", "--name", "^orvel$"});
        return id.substr(0, id.find('\n'));
    }

    // The window's pixels, read back from a PPM screenshot.
    std::vector<unsigned char> pixels(int* w, int* h) {
        std::string ppm = tool({"import", "-window", _window, "-depth", "8", "ppm:-"});
        std::istringstream in(ppm);
        std::string magic;
        int max = 0;
        in >> magic >> *w >> *h >> max;
        in.get();
        std::vector<unsigned char> out(size_t(*w) * size_t(*h) * 3);
        in.read(reinterpret_cast<char*>(out.data()), std::streamsize(out.size()));
        if (magic != "P6" || !in) return {};
        return out;
    }
    Rgb pixel(int x, int y) {
        int w = 0, h = 0;
        auto p = pixels(&w, &h);
        if (p.empty() || x >= w || y >= h) return {-1, -1, -1};
        const unsigned char* q = &p[(size_t(y) * size_t(w) + size_t(x)) * 3];
        return {q[0], q[1], q[2]};
    }
    static bool near(Rgb a, Rgb b, int tolerance = 6) {
        return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
               std::abs(a.b - b.b) <= tolerance;
    }
    // Waits until the pixel shows the colour (frames may still be on their way).
    bool showsColour(int x, int y, Rgb colour, std::chrono::milliseconds limit = 10s) {
        return waitFor([&] { return near(pixel(x, y), colour); }, limit);
    }
    // Decoded pictures have replaced the placeholders in the first row of tiles (sampled a
    // quarter into each tile, clear of the play symbol).
    bool firstRowDecoded() {
        return waitFor(
            [&] {
                for (int x : {90, 330, 570, 810, 1050})
                    if (near(pixel(x, 230), Rgb{238, 238, 241}, 2)) return false;
                return true;
            },
            20s);
    }
    // Pixels in a rectangle that are near a colour.
    int countColour(int x0, int y0, int x1, int y1, Rgb colour) {
        int w = 0, h = 0;
        auto p = pixels(&w, &h);
        int n = 0;
        for (int y = y0; y < std::min(y1, h); ++y)
            for (int x = x0; x < std::min(x1, w); ++x) {
                const unsigned char* q = &p[(size_t(y) * size_t(w) + size_t(x)) * 3];
                if (near({q[0], q[1], q[2]}, colour, 10)) ++n;
            }
        return n;
    }
    // Dark (text) pixels inside the code input's box, clear of its border and label.
    int textPixelsInInput() {
        int w = 0, h = 0;
        auto p = pixels(&w, &h);
        int n = 0;
        for (int y = 358; y < std::min(394, h); ++y)
            for (int x = 432; x < std::min(848, w); ++x) {
                const unsigned char* q = &p[(size_t(y) * size_t(w) + size_t(x)) * 3];
                if (q[0] < 110 && q[1] < 110 && q[2] < 110) ++n;
            }
        return n;
    }
    // Width of the message bar (the dark card near the bottom, measured above its text), 0 when
    // none shows. The shortest bar is 320 wide; a longer text widens it. Read in this process
    // (see WindowGrab): the bar stays only 2 s.
    int messageBarWidth() {
        if (!_grab)
            _grab = std::make_unique<orvel::test::WindowGrab>(_display, std::stoul(_window));
        int w = 0, h = 0;
        auto p = _grab->pixels(&w, &h);
        const int y = kBarRow;
        if (p.empty() || y >= h) return 0;
        int longest = 0, run = 0;
        for (int x = 0; x < w; ++x) {
            const unsigned char* q = &p[(size_t(y) * size_t(w) + size_t(x)) * 3];
            run = near({q[0], q[1], q[2]}, kBar, 12) ? run + 1 : 0;
            longest = std::max(longest, run);
        }
        return longest;
    }
    // The marks on the first row of tiles, as "light|dark state" for the picture under the mark,
    // sorted; tiles without a mark are left out.
    std::vector<std::string> tileMarks() {
        int w = 0, h = 0;
        auto p = pixels(&w, &h);
        std::vector<std::string> out;
        if (p.empty()) return {"no screenshot"};
        auto at = [&](int x, int y) {
            const unsigned char* q = &p[(size_t(y) * size_t(w) + size_t(x)) * 3];
            return Rgb{q[0], q[1], q[2]};
        };
        struct Mark {
            const char* state;
            Rgb colour;
        };
        const Mark marks[] = {
            {"delivered", kDelivered}, {"held", kHeld}, {"skipped", kWarning}, {"failed", kFailed}};
        for (int i = 0; i < 5; ++i) {
            const int left = kTileLeft + i * kTilePitch, right = left + kTileSize;
            const int bottom = kTileTop + kTileSize;
            const char* best = nullptr;
            int most = 0;
            for (const Mark& m : marks) {
                int n = 0;
                for (int y = bottom - kMarkBox; y < bottom; ++y)
                    for (int x = right - kMarkBox; x < right; ++x)
                        if (y < h && x < w && near(at(x, y), m.colour, 24)) ++n;
                if (n > most) most = n, best = m.state;
            }
            if (most < 8) continue;
            const Rgb under = at(left + kTileSize / 4, kTileTop + kTileSize / 4);
            const bool light = under.r + under.g + under.b > 3 * 128;
            std::string mark = std::string(light ? "light " : "dark ") + best;
            // On a dark picture the symbol must lie on its white disc: no ink beyond the disc.
            if (!light) {
                const Rgb colour = std::find_if(std::begin(marks), std::end(marks), [&](auto& m) {
                                       return m.state == best;
                                   })->colour;
                int ink[4] = {w, h, -1, -1}, disc[4] = {w, h, -1, -1};
                auto grow = [](int* box, int x, int y) {
                    box[0] = std::min(box[0], x), box[1] = std::min(box[1], y);
                    box[2] = std::max(box[2], x), box[3] = std::max(box[3], y);
                };
                for (int y = bottom - kMarkBox; y < std::min(bottom, h); ++y)
                    for (int x = right - kMarkBox; x < std::min(right, w); ++x) {
                        const Rgb c = at(x, y);
                        if (near(c, colour, 24)) grow(ink, x, y);
                        if (c.r > 200 && c.g > 200 && c.b > 200) grow(disc, x, y);
                    }
                if (ink[0] < disc[0] || ink[1] < disc[1] || ink[2] > disc[2] || ink[3] > disc[3])
                    mark += " off its disc";
            }
            out.push_back(mark);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    void key(const char* name) { tool({"xdotool", "key", "--window", _window, name}); }
    void screenshot(const std::string& name) {
        tool(
            {"import", "-window", _window, (fs::path(ORVEL_ARTEFACTS) / (name + ".png")).string()});
    }
    void click(int x, int y) {
        tool({"xdotool", "mousemove", "--window", _window, std::to_string(x), std::to_string(y),
              "click", "1"});
    }
    std::string log() const { return readFile(_dir / "app_log.txt"); }
    std::string journal(const char* name) const { return readFile(_dir / name); }

    // Starts the window's host and waits for its window.
    void startHost() {
        // Under a sanitizer on a busy machine the virtual display has refused the first window
        // once; a host that gives up at start-up gets one more try, with its reason kept.
        std::string firstStart;
        for (int attempt = 0; attempt < 2; ++attempt) {
            _host = spawn({(_dir / "orvel").string()}, env("ORVEL_ENGINE_DEBUG=1"),
                          _dir / "host.out", _dir / "host.err", _dir);
            ASSERT_GT(_host, 0);
            bool exited = false;
            ASSERT_TRUE(waitFor([&] {
                if (::waitpid(_host, nullptr, WNOHANG) == _host) return exited = true;
                return !(_window = visibleWindow()).empty();
            })) << firstStart
                << readFile(_dir / "host.err");
            if (!exited) break;
            _host = -1;
            firstStart = "first start: " + readFile(_dir / "host.err") + "\n";
            ASSERT_EQ(attempt, 0) << firstStart;
        }
    }

    // Starts dropping paths on the middle of the window, as a file manager does.
    pid_t startDrop(const std::vector<std::string>& paths) {
        std::vector<std::string> argv{ORVEL_XDND_DROP, std::to_string(std::stoul(_window)), "640",
                                      "360"};
        argv.insert(argv.end(), paths.begin(), paths.end());
        return spawn(argv, env(), _dir / "drop.out", _dir / "drop.err");
    }
    // The same, to its end; the helper's exit code.
    int drop(const std::vector<std::string>& paths) {
        const pid_t pid = startDrop(paths);
        return pid > 0 ? waitExit(pid, 20s) : -1;
    }

    pid_t startSim(const std::vector<std::string>& args, const std::string& name) {
        std::vector<std::string> argv{ORVEL_SIM};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_t pid = spawn(argv, env(), _dir / (name + ".out"), _dir / (name + ".err"));
        EXPECT_GT(pid, 0);
        EXPECT_TRUE(waitFor([&] {
            return readFile(_dir / (name + ".out")).find("listening on") != std::string::npos;
        })) << readFile(_dir / (name + ".err"));
        return pid;
    }

    fs::path _dir;
    std::unique_ptr<orvel::test::WindowGrab> _grab;  // the host's window, once needed
    std::string _mgmtAddr = "127.0.8.30";
    std::string _display, _window;
    pid_t _xvfb = -1, _host = -1, _mgmt = -1, _device = -1;
};

TEST_F(AppGuiTest, ConnectChooseUploadAndDisconnectWithRealInput) {
    // A prepared batch and the simulators; the device answers slowly so the upload can be seen.
    const fs::path batch = _dir / "batch";
    ASSERT_EQ(tool({ORVEL_SIM, "batch", "--out", batch.string(), "--pictures", "7", "--videos", "1",
                    "--size", "800x600"},
                   120s)
                  .find("error"),
              std::string::npos);
    ASSERT_TRUE(fs::exists(batch / "images"));
    _mgmt = startSim({"mgmt", "--listen", "127.0.8.30", "--token", "246810=dev-gui@127.0.8.31",
                      "--heartbeat-ms", "0", "--journal", (_dir / "mgmt.jsonl").string()},
                     "mgmt");
    _device = startSim(
        {"device", "--listen", "127.0.8.31", "--out", (_dir / "device").string(), "--delay-reply",
         "120", "--heartbeat-ms", "0", "--journal", (_dir / "device.jsonl").string()},
        "device");
    fs::create_directories(_dir / "stubs");
    std::ofstream(_dir / "stubs" / "zenity") << "#!/bin/sh\necho '" << batch.string() << "'\n";
    fs::permissions(_dir / "stubs" / "zenity", fs::perms::owner_all);

    ASSERT_NO_FATAL_FAILURE(startHost());

    // The pointer starts in the middle of the screen, where it would light up the button.
    tool({"xdotool", "mousemove", "--window", _window, "5", "700"});
    // 1. The code view: yellow "连接" button under the outlined input, on the light background.
    ASSERT_TRUE(showsColour(440, 454, kPrimary)) << "connect button";
    EXPECT_TRUE(near(pixel(100, 500), kBackground));
    EXPECT_TRUE(near(pixel(640, 28), kSurface));  // title bar
    screenshot("1-code");

    // Enter in the empty input acts like "连接": the dialog, which stays until it is closed (a
    // dialog that the same key press closed would never be seen). The click lands in the box's
    // left part, where the empty field's text area used not to reach.
    click(450, 375);
    key("Return");
    ASSERT_TRUE(waitFor([&] { return !near(pixel(100, 500), kBackground); }, 5s))
        << "no dialog after Enter";
    screenshot("1-empty-code-dialog");
    EXPECT_FALSE(near(pixel(100, 500), kBackground)) << "the dialog went away by itself";
    key("Escape");
    ASSERT_TRUE(showsColour(100, 500, kBackground)) << "the dialog did not close";

    // A code typed after a click at the box's left edge, then Enter: the device is bound.
    EXPECT_LT(textPixelsInInput(), 25);
    click(440, 375);
    tool({"xdotool", "type", "--delay", "40", "246810"});
    EXPECT_TRUE(waitFor([&] { return textPixelsInInput() > 60; }, 5s))
        << "the typed code is not shown";
    screenshot("1-code-typed");
    key("Return");
    ASSERT_TRUE(waitFor([&] { return log().find("cmd : ") != std::string::npos; })) << log();

    // 2. Connected: the device card (white) where the background was, the hint in the media area.
    ASSERT_TRUE(showsColour(100, 106, kSurface)) << "device card";
    EXPECT_NE(journal("mgmt.jsonl").find("\"token\":\"246810\""), std::string::npos);
    EXPECT_TRUE(near(pixel(1185, 678), Rgb{228, 228, 232})) << "upload disabled before a folder";
    screenshot("2-connected");

    // 3. Choose the folder: tiles, the status card, and "上传" in the primary colour.
    click(1023, 678);
    ASSERT_TRUE(waitFor([&] { return log().find("子文件夹下的文件: ") != std::string::npos; }))
        << log();
    tool({"xdotool", "mousemove", "--window", _window, "5", "700"});
    ASSERT_TRUE(showsColour(1130, 668, kPrimary)) << "upload enabled";
    const bool decoded = firstRowDecoded();
    screenshot("3-folder");
    ASSERT_TRUE(decoded) << "tiles still show placeholders";
    // The first tile is the video's cover: its play symbol's shade stays inside the white disc,
    // so above the disc the picture keeps its own colour.
    {
        int w = 0, h = 0;
        const auto p = pixels(&w, &h);
        ASSERT_FALSE(p.empty());
        auto at = [&](int x, int y) {
            const unsigned char* q = &p[(size_t(y) * size_t(w) + size_t(x)) * 3];
            return Rgb{q[0], q[1], q[2]};
        };
        for (int x : {139, 155}) {
            int top = -1;
            for (int y = 249; y < 290 && top < 0; ++y)
                if (near(at(x, y), Rgb{255, 255, 255}, 20)) top = y;
            ASSERT_GT(top, 249 + 12) << "no white disc found in column " << x;
            const Rgb edge = at(x, top - 3), away = at(x, top - 12);
            EXPECT_TRUE(near(edge, away, 30))
                << "column " << x << ": shade above the disc (" << edge.r << "," << edge.g << ","
                << edge.b << ") against (" << away.r << "," << away.g << "," << away.b << ")";
        }
    }

    // 4. Upload: the bar fills in the primary colour while the device takes the files.
    click(1185, 678);
    tool({"xdotool", "mousemove", "--window", _window, "5", "700"});
    ASSERT_TRUE(waitFor(
        [&] { return journal("device.jsonl").find("\"completed\"") != std::string::npos; }));
    EXPECT_TRUE(waitFor([&] { return countColour(100, 560, 1250, 600, kPrimary) > 100; }, 5s))
        << "progress bar";
    screenshot("4-uploading");
    ASSERT_TRUE(waitFor([&] { return log().find("发送完成") != std::string::npos; }, 60s)) << log();
    std::vector<std::string> sent;
    for (const char* sub : {"images", "thumb", "videos"}) {
        auto part = sortedContents(batch / sub);
        sent.insert(sent.end(), part.begin(), part.end());
    }
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sortedContents(_dir / "device"), sent)
        << "files at the device are the batch's, byte for byte";
    EXPECT_TRUE(waitFor([&] { return countColour(100, 560, 1250, 600, kPrimary) == 0; }, 5s))
        << "no bar at the end";
    // Every delivered tile carries the green check in its lower right corner.
    EXPECT_TRUE(waitFor([&] { return countColour(20, 100, 1260, 540, kDelivered) > 5 * 40; }, 5s))
        << "no check marks on the tiles";
    screenshot("5-uploaded");

    // 5. Disconnect: back to the code view with an empty input.
    click(1248, 28);
    tool({"xdotool", "mousemove", "--window", _window, "5", "700"});
    ASSERT_TRUE(showsColour(100, 106, kBackground)) << "device card gone";
    EXPECT_TRUE(near(pixel(440, 454), kPrimary));
    EXPECT_EQ(textPixelsInInput(), 0) << "the input still shows text";
    screenshot("6-disconnected");

    ::kill(_host, SIGTERM);
    EXPECT_EQ(waitExit(_host), 0);
    _host = -1;
    const std::string text = log();
    EXPECT_NE(text.find("上传按钮被点击，开始上传文件..."), std::string::npos);
    EXPECT_EQ(text.find(": ERROR - "), std::string::npos) << text;
}

}  // namespace

// Folders and files dropped on the window (a real XDND drop), and the tiles' marks after a session
// where the device refuses one asset, already holds the others and the folder leaves two out; every
// mark on a light picture and on a dark one. Addresses: 127.0.45.1 and 127.0.45.2.
TEST_F(AppGuiTest, DropsAndTheMarksOfASessionOnLightAndDarkPictures) {
    _mgmtAddr = "127.0.45.1";
    // One row of tiles: the video (dark cover) first, then pictures light and dark, with and
    // without their thumbnails.
    const fs::path batch = _dir / "drop batch";
    for (const char* sub : {"images", "thumb", "videos"}) fs::create_directories(batch / sub);
    const char* dark = "gradient:#000000-#303030";
    const char* light = "gradient:#FFFFFF-#E0E0E0";
    struct Picture {
        const char* name;
        const char* fill;
        bool thumb;
    };
    for (const Picture& p :
         {Picture{"video_1.jpg", dark, true}, Picture{"held_light.jpg", light, true},
          Picture{"held_dark.jpg", dark, true}, Picture{"skip_light.jpg", light, false},
          Picture{"skip_dark.jpg", dark, false}}) {
        tool({"convert", "-size", "800x600", p.fill, (batch / "images" / p.name).string()}, 60s);
        ASSERT_TRUE(fs::exists(batch / "images" / p.name)) << p.name;
        if (p.thumb) fs::copy_file(batch / "images" / p.name, batch / "thumb" / p.name);
    }
    std::ofstream(batch / "videos" / "video_1.mp4", std::ios::binary) << std::string(40000, 'v');

    _mgmt = startSim({"mgmt", "--listen", "127.0.45.1", "--token", "135790=dev-drop@127.0.45.2",
                      "--heartbeat-ms", "0"},
                     "mgmt");
    // The first file asked for is answered with the wrong type (its asset fails); every other
    // one is claimed whole.
    _device = startSim({"device", "--listen", "127.0.45.2", "--out", (_dir / "device").string(),
                        "--wrong-type", "0", "--over-break-point", "0", "--heartbeat-ms", "0",
                        "--journal", (_dir / "device.jsonl").string()},
                       "device");
    ASSERT_NO_FATAL_FAILURE(startHost());
    tool({"xdotool", "mousemove", "--window", _window, "5", "700"});
    ASSERT_TRUE(showsColour(440, 454, kPrimary)) << "connect button";
    click(440, 375);
    tool({"xdotool", "type", "--delay", "40", "135790"});
    key("Return");
    ASSERT_TRUE(showsColour(100, 106, kSurface)) << "device card";

    // A file is refused: the message bar names it, nothing is listed. The bar stays 2 s: it is
    // watched from the moment the drop begins, not after the helper has ended.
    const std::string file = "a picture that is not a folder at all.jpg";
    fs::copy_file(batch / "images" / "held_light.jpg", _dir / file);
    const pid_t dropping = startDrop({(_dir / file).string()});
    ASSERT_GT(dropping, 0);
    int widest = 0;
    const bool barShown = waitFor(
        [&] {
            widest = std::max(widest, messageBarWidth());
            return widest > 350;
        },
        15s);
    screenshot("7-file-dropped");
    ASSERT_EQ(waitExit(dropping, 20s), 0) << readFile(_dir / "drop.err");
    EXPECT_TRUE(barShown) << "no bar naming the file (at most " << widest << " px wide)";
    EXPECT_EQ(log().find("子文件夹下的文件: "), std::string::npos);

    // A folder is listed as if picked, and the check marks the two pictures left out at once.
    ASSERT_EQ(drop({batch.string()}), 0) << readFile(_dir / "drop.err");
    ASSERT_TRUE(waitFor([&] { return log().find("子文件夹下的文件: ") != std::string::npos; }))
        << log();
    EXPECT_NE(log().find("拖入文件夹: "), std::string::npos);
    tool({"xdotool", "mousemove", "--window", _window, "5", "700"});
    const bool decoded = firstRowDecoded();
    screenshot("8-folder-dropped");
    ASSERT_TRUE(decoded) << "tiles still show placeholders";
    const std::vector<std::string> checked{"dark skipped", "light skipped"};
    EXPECT_TRUE(waitFor([&] { return tileMarks() == checked; }, 10s))
        << ::testing::PrintToString(tileMarks());

    // The session: one failure, two already there, two left out.
    click(1185, 678);
    tool({"xdotool", "mousemove", "--window", _window, "5", "700"});
    const std::vector<std::string> settled{"dark failed", "dark held", "dark skipped", "light held",
                                           "light skipped"};
    EXPECT_TRUE(waitFor([&] { return tileMarks() == settled; }, 30s))
        << ::testing::PrintToString(tileMarks());
    screenshot("9-marks");
}
