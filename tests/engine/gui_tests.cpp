// The real `orvel` host on a virtual display, with the test module as its application: the window
// shows after the first frame, pixels show what the module drew, clicks reach the module, the
// folder picker returns zenity's answer, plug-ins answer the module, SIGTERM closes cleanly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stb_image_write.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

extern char** environ;

namespace {

using orvel::test::readFile;
using orvel::test::spawn;
using orvel::test::waitExit;
using orvel::test::waitFor;

// One Xvfb per test, on a display number it picks itself, and a sandbox with a copy of the host
// laid out as it ships: orvel, its libraries, data/app.so (the test module), data/assets.
class HostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/engine_gui_XXXXXX";
        _dir = ::mkdtemp(pattern);
        _display = orvel::test::startVirtualDisplay(&_xvfb);
        ASSERT_FALSE(_display.empty()) << "Xvfb did not start";

        fs::path bin = ORVEL_BIN_DIR;
        fs::create_directories(_dir / "data");
        fs::copy_file(bin / "orvel", _dir / "orvel");
        for (auto& entry : fs::directory_iterator(bin))
            if (entry.path().extension() == ".so")
                fs::create_symlink(entry.path(), _dir / entry.path().filename());
        fs::create_symlink(ORVEL_TEST_MODULE, _dir / "data" / "app.so");
        fs::create_symlink(bin / "data" / "assets", _dir / "data" / "assets");
        _events = _dir / "events.txt";
    }

    void TearDown() override {
        if (_host > 0) {
            ::kill(_host, SIGKILL);
            ::waitpid(_host, nullptr, 0);
        }
        if (_xvfb > 0) {
            ::kill(_xvfb, SIGTERM);
            ::waitpid(_xvfb, nullptr, 0);
        }
        fs::remove_all(_dir);
    }

    std::vector<std::string> env(const std::string& pathPrefix = "",
                                 const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> e{"DISPLAY=" + _display, "HOME=" + _dir.string(),
                                   "LIBGL_ALWAYS_SOFTWARE=1",
                                   // Mesa's driver leaks a few bytes from code it has unloaded by
                                   // exit, out of reach of suppressions.
                                   "ASAN_OPTIONS=detect_leaks=0"};
        std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        e.push_back("PATH=" + (pathPrefix.empty() ? path : pathPrefix + ":" + path));
        e.insert(e.end(), extra.begin(), extra.end());
        return e;
    }

    void startHost(std::vector<std::string> args, const std::string& pathPrefix = "",
                   const std::vector<std::string>& extraEnv = {}) {
        args.insert(args.begin(), {(_dir / "orvel").string(), "--out=" + _events.string()});
        _host = spawn(args, env(pathPrefix, extraEnv), _dir / "stdout.txt", _dir / "stderr.txt");
        ASSERT_GT(_host, 0);
    }

    bool hasEvent(const std::string& line) const {
        return ("\n" + readFile(_events)).find("\n" + line + "\n") != std::string::npos;
    }

    // Waits for the module to report `line`; a host that ends first ends the wait at once.
    ::testing::AssertionResult waitForEvent(const std::string& line) {
        int status = 0;
        bool exited = false;
        waitFor([&] {
            if (hasEvent(line)) return true;
            exited = ::waitpid(_host, &status, WNOHANG) == _host;
            return exited;
        });
        if (hasEvent(line)) return ::testing::AssertionSuccess();
        auto failure = ::testing::AssertionFailure() << "no \"" << line << "\"";
        if (exited) {
            _host = -1;
            failure << "; the host ended with status " << status;
        }
        return failure << "\nevents:\n"
                       << readFile(_events) << "stderr:\n"
                       << readFile(_dir / "stderr.txt");
    }

    // Runs a tool against our display and returns its stdout.
    std::string tool(const std::vector<std::string>& argv) {
        auto out = _dir / "tool.out";
        pid_t pid = spawn(argv, env(), out, _dir / "tool.err");
        waitExit(pid, 15s);
        return readFile(out);
    }

    // The id of the visible window titled "orvel", or empty.
    std::string visibleWindow() {
        std::string id = tool({"xdotool", "search", "--onlyvisible", "--name", "^orvel$"});
        while (!id.empty() && (id.back() == '\n')) id.pop_back();
        return id.substr(0, id.find('\n'));
    }

    struct Pixel {
        int r, g, b;
    };
    // The scroll scenario's tile colours, as the test module draws them.
    static Pixel tileColour(int i) {
        return {(i * 67) % 200 + 40, (i * 151) % 200 + 40, (i * 29) % 200 + 40};
    }
    // Screenshot of the window as a binary PPM, read back pixel by pixel.
    std::vector<unsigned char> screenshot(const std::string& window, int* w, int* h) {
        std::string ppm = tool({"import", "-window", window, "-depth", "8", "ppm:-"});
        std::istringstream in(ppm);
        std::string magic;
        int max = 0;
        in >> magic >> *w >> *h >> max;
        in.get();
        std::vector<unsigned char> pixels(std::size_t(*w) * *h * 3);
        in.read(reinterpret_cast<char*>(pixels.data()), std::streamsize(pixels.size()));
        if (magic != "P6" || !in) return {};
        return pixels;
    }

    fs::path _dir, _events;
    std::string _display;
    pid_t _xvfb = -1, _host = -1;
};

TEST_F(HostTest, WindowShowsAfterFirstFrameWithWhatTheModuleDrew) {
    startHost({});
    std::string window;
    ASSERT_TRUE(waitFor([&] { return !(window = visibleWindow()).empty(); }))
        << readFile(_dir / "stderr.txt");
    // Shown only once a frame has been presented: the module has drawn by then.
    EXPECT_TRUE(hasEvent("entry"));
    EXPECT_TRUE(hasEvent("frame"));
    std::string geometry = tool({"xdotool", "getwindowgeometry", window});
    EXPECT_NE(geometry.find("Geometry: 1280x720"), std::string::npos) << geometry;

    struct Case {
        int x, y;
        Pixel expected;
    };
    const Case cases[] = {
        {140, 90, {255, 0, 0}},       // the module's red rectangle
        {400, 90, {0, 0, 255}},       // the module's blue click target
        {900, 500, {246, 246, 248}},  // the engine's background
    };
    int w = 0, h = 0;
    std::vector<unsigned char> pixels;
    // The first frames may still be on their way to the screen: wait for the picture to settle.
    ASSERT_TRUE(waitFor([&] {
        pixels = screenshot(window, &w, &h);
        if (pixels.empty()) return false;
        const unsigned char* p = &pixels[(std::size_t(90) * w + 140) * 3];
        return p[0] == 255 && p[1] == 0 && p[2] == 0;
    }));
    for (const Case& c : cases) {
        const unsigned char* p = &pixels[(std::size_t(c.y) * w + c.x) * 3];
        EXPECT_EQ(Pixel({p[0], p[1], p[2]}).r, c.expected.r) << c.x << "," << c.y;
        EXPECT_EQ(int(p[1]), c.expected.g) << c.x << "," << c.y;
        EXPECT_EQ(int(p[2]), c.expected.b) << c.x << "," << c.y;
    }

    // SIGTERM closes the window like the user: clean exit 0.
    ::kill(_host, SIGTERM);
    EXPECT_EQ(waitExit(_host), 0);
    _host = -1;
}

TEST_F(HostTest, ClickReachesTheModuleAndMissesDoNot) {
    startHost({});
    std::string window;
    ASSERT_TRUE(waitFor([&] { return !(window = visibleWindow()).empty(); }));
    tool({"xdotool", "mousemove", "--window", window, "700", "400", "click", "1"});
    tool({"xdotool", "mousemove", "--window", window, "400", "90", "click", "1"});
    ASSERT_TRUE(waitFor([&] { return hasEvent("clicked"); }));
    // Exactly one click landed on the target.
    std::string events = readFile(_events);
    EXPECT_EQ(events.find("clicked"), events.rfind("clicked"));
}

TEST_F(HostTest, FolderPickerReturnsZenitysAnswer) {
    fs::path stubs = _dir / "stubs";
    fs::create_directories(stubs);
    std::ofstream(stubs / "zenity")
        << "#!/bin/sh\n[ \"$1 $2\" = '--file-selection --directory' ] || exit 5\n"
           "echo /media/batch/2024\n";
    fs::permissions(stubs / "zenity", fs::perms::owner_all);
    startHost({"--scenario=picker"}, stubs.string());
    EXPECT_TRUE(waitForEvent("picked:/media/batch/2024"));
}

TEST_F(HostTest, HostHoldsOneDisplayConnectionFromStartToClose) {
    // A display that ends with its last client: a host that lets go of it at start-up (to ask for
    // the DPI, say) and connects again finds it gone, as a busy virtual display in the middle of
    // its reset refuses it.
    ::kill(_xvfb, SIGTERM);
    ::waitpid(_xvfb, nullptr, 0);
    _display = orvel::test::startVirtualDisplay(&_xvfb, true);
    ASSERT_FALSE(_display.empty());
    startHost({});
    // No tool may touch the display before the host holds it: its leaving would end the display.
    ASSERT_TRUE(waitForEvent("frame"));
    EXPECT_NE(::waitpid(_xvfb, nullptr, WNOHANG), _xvfb) << "the display ended under the host";
    EXPECT_TRUE(waitFor([&] { return !visibleWindow().empty(); }));
    ::kill(_host, SIGTERM);
    EXPECT_EQ(waitExit(_host), 0);
    _host = -1;
}

TEST_F(HostTest, PicturesArriveAsTexturesAndPluginsAnswerTheModule) {
    std::vector<unsigned char> green(400 * 200 * 3);
    for (std::size_t i = 0; i < green.size(); i += 3) green[i + 1] = 255;
    fs::path picture = _dir / "green.png";
    ASSERT_TRUE(stbi_write_png(picture.c_str(), 400, 200, 3, green.data(), 400 * 3));
    startHost({"--scenario=plugins", "--image=" + picture.string()});
    ASSERT_TRUE(waitFor([&] { return hasEvent("image-ready"); })) << readFile(_events);
    EXPECT_TRUE(waitFor([&] { return hasEvent("permission:granted"); }));
    EXPECT_TRUE(waitFor([&] { return hasEvent("unknown:<none>"); }));
    EXPECT_NE(readFile(_events).find("network:[{\"interface\":"), std::string::npos);
    std::string window = visibleWindow();
    int w = 0, h = 0;
    ASSERT_TRUE(waitFor([&] {
        auto pixels = screenshot(window, &w, &h);
        if (pixels.empty()) return false;
        const unsigned char* p = &pixels[(std::size_t(210) * w + 70) * 3];
        return p[0] == 0 && p[1] == 255 && p[2] == 0;
    })) << "the decoded picture is on screen";
}

TEST_F(HostTest, ScrolledGridShowsEveryTileWhereItBelongsWhereverItWasDrawn) {
    // Scrolled frames move what is still on screen and draw only what they uncover: with the
    // frames drawn on the CPU (the default under a software OpenGL) and drawn by the OpenGL
    // itself. Either way, once the wheel stops the window shows the grid as the module last
    // placed it: every tile's own colour, the area's white between them, no stale rows.
    struct Case {
        const char* what;
        const char* raster;
    };
    const Case cases[] = {{"drawn on the CPU", "ORVEL_CPU_RASTER=1"},
                          {"drawn by the OpenGL", "ORVEL_CPU_RASTER=0"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (_host > 0) {
            ::kill(_host, SIGKILL);
            ::waitpid(_host, nullptr, 0);
        }
        fs::remove(_events);
        startHost({"--scenario=scroll"}, "", {c.raster});
        std::string window;
        ASSERT_TRUE(waitFor([&] { return !(window = visibleWindow()).empty(); }));
        ASSERT_TRUE(waitForEvent("grid:50,170"));
        // Where the module last placed the grid.
        auto gridY = [&] {
            const std::string events = readFile(_events);
            const auto at = events.rfind("grid:50,");
            return at == std::string::npos ? 0 : std::atoi(events.c_str() + at + 8);
        };
        // The screen against the grid's last place: tile centres and the gaps beside and below
        // them, wherever they lie well inside the area (x 45..425, y 165..455).
        auto shown = [&](std::string* mismatch) {
            int w = 0, h = 0;
            const auto pixels = screenshot(window, &w, &h);
            const int y0 = gridY();
            if (pixels.empty() || w < 500 || h < 500) return false;
            for (int row = 0; row < 200; ++row)
                for (int col = 0; col < 4; ++col) {
                    const int x = 50 + col * 90, y = y0 + row * 90;
                    const struct {
                        int x, y;
                        Pixel colour;
                    } samples[] = {{x + 40, y + 40, tileColour(row * 4 + col)},
                                   {x + 85, y + 40, {255, 255, 255}},
                                   {x + 40, y + 85, {255, 255, 255}}};
                    for (const auto& s : samples) {
                        if (s.y < 170 || s.y > 450) continue;
                        const unsigned char* p = &pixels[(std::size_t(s.y) * w + s.x) * 3];
                        if (p[0] != s.colour.r || p[1] != s.colour.g || p[2] != s.colour.b) {
                            *mismatch = "at " + std::to_string(s.x) + "," + std::to_string(s.y) +
                                        " for the grid at y " + std::to_string(y0);
                            return false;
                        }
                    }
                }
            return true;
        };
        // Down by several wheel steps, then part of the way back up.
        int before = gridY();
        for (const char* button : {"5", "4"}) {
            tool({"xdotool", "mousemove", "--window", window, "200", "300", "click", "--repeat",
                  button[0] == '5' ? "6" : "2", "--delay", "40", button});
            std::string mismatch;
            EXPECT_TRUE(waitFor([&] { return shown(&mismatch); }, 30s)) << mismatch;
            const int after = gridY();
            EXPECT_TRUE(button[0] == '5' ? after < before : after > before)
                << "the grid did not scroll: " << before << " -> " << after;
            before = after;
        }
    }
}

TEST_F(HostTest, MissingModuleExitsWithOneAndTheLine) {
    fs::remove(_dir / "data" / "app.so");
    startHost({});
    EXPECT_EQ(waitExit(_host), 1);
    _host = -1;
    EXPECT_EQ(readFile(_dir / "stderr.txt"), "Failed to create view controller.\n");
    EXPECT_TRUE(visibleWindow().empty());
}

}  // namespace
