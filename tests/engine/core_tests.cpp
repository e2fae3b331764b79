// Engine parts that need no display: pictures, input, plug-ins, picker, fonts, module loading.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <stb_image_write.h>
#include <sys/stat.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <cfloat>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/engine.h"
#include "core/fonts.h"
#include "core/images.h"
#include "core/input.h"
#include "core/overlays.h"
#include "core/paths.h"
#include "core/picker.h"
#include "core/theme.h"
#include "core/ui_thread.h"
#include "orvel/icons.h"
#include "orvel/plugins.h"
#include "orvel/widgets.h"
#include "plugin_registrant.h"

namespace fs = std::filesystem;
using namespace orvel::engine;
using namespace std::chrono_literals;

namespace {

// Gives each test a fresh directory under /tmp that is deleted with everything in it afterwards,
// plus helpers to write solid-colour PNG files there and to pump an asio loop until a condition
// holds.
class Sandbox : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the pattern has to be a writable array rather
        // than a string literal.
        char pattern[] = "/tmp/engine_core_XXXXXX";
        _dir = ::mkdtemp(pattern);
    }
    // remove_all takes the whole tree, so files a test leaves behind go with it.
    void TearDown() override { fs::remove_all(_dir); }
    fs::path dir() const { return _dir; }

    // Writes a w by h RGB picture with every pixel set to (r, g, b); rows are packed with no
    // padding, hence the stride of w * 3.
    fs::path writePng(const std::string& name, int w, int h, unsigned char r, unsigned char g,
                      unsigned char b) {
        // The byte count is taken in std::size_t; for 32x32 it is 3072 bytes.
        std::vector<unsigned char> pixels(std::size_t(w) * h * 3);
        for (std::size_t i = 0; i < pixels.size(); i += 3) {
            pixels[i] = r;
            pixels[i + 1] = g;
            pixels[i + 2] = b;
        }
        auto path = _dir / name;
        // stbi_write_png returns zero on failure, so a picture that could not be written is
        // reported here and not later as a decoding problem.
        EXPECT_TRUE(stbi_write_png(path.c_str(), w, h, 3, pixels.data(), w * 3));
        return path;
    }

    // Runs the loop until `done` holds or five seconds pass.
    template <class Pred>
    bool runUntil(asio::io_context& loop, Pred done) {
        // Five seconds from now bounds the wait, so a result that never comes fails the test
        // instead of hanging it.
        auto limit = std::chrono::steady_clock::now() + 5s;
        while (!done() && std::chrono::steady_clock::now() < limit) {
            // An io_context that ran out of work stays stopped until restart() is called, so every
            // slice restarts it before running for up to 20 ms.
            loop.restart();
            loop.run_for(20ms);
        }
        // The condition is checked once more here, so false means the deadline passed first.
        return done();
    }

  private:
    fs::path _dir;
};

// ---------------------------------------------------------------------------------------------
// Pictures

struct Textures {
    // One entry per call of the texture-making hook: the id handed back, the size, the calling
    // thread and the first RGBA pixel.
    struct Made {
        std::uint64_t id;
        int width, height;
        std::thread::id thread;
        unsigned char firstPixel[4];
    };
    std::vector<Made> made;
    std::vector<std::uint64_t> destroyed;
    std::vector<std::string> logs;
    std::vector<std::thread::id> decodeThreads;
    // Each made texture takes the current value and bumps it, so the first is 100 and the second
    // 101.
    std::uint64_t next = 100;
    // Guards logs and decodeThreads, which the log and decode-thread hooks may write from another
    // thread; made and destroyed are read without it.
    std::mutex mutex;

    // Builds the cache's hooks, each recording into this object: make a texture, destroy a
    // texture, a hook that does nothing, log a line, report the decoding thread; the last member
    // is left null.
    ImageCache::Hooks hooks() {
        return {
            [this](int w, int h, std::vector<unsigned char>&& rgba) {
                // Only the first four bytes of the RGBA data are kept, which is enough to check
                // the colour of a uniform picture.
                made.push_back(
                    {next, w, h, std::this_thread::get_id(), {rgba[0], rgba[1], rgba[2], rgba[3]}});
                return next++;
            },
            [this](std::uint64_t id) { destroyed.push_back(id); },
            [] {},
            [this](bool, const std::string& text) {
                std::lock_guard lock(mutex);
                logs.push_back(text);
            },
            [this](std::thread::id id) {
                std::lock_guard lock(mutex);
                decodeThreads.push_back(id);
            },
            nullptr};
    }
};

using ImageCacheTest = Sandbox;

// Each case gets its own loop, recorder and cache, so counts start at zero. The expected sizes
// keep the aspect ratio inside the bounds: 1000x500 into 64x64 scales by min(64/1000, 64/500) =
// 0.064 to give 64x32, and 500x1000 into 100x50 scales by min(0.2, 0.05) = 0.05 to give 25x50.
TEST_F(ImageCacheTest, DecodesOffTheCallingThreadAndDownscalesToFit) {
    struct Case {
        int width, height, maxWidth, maxHeight, expectWidth, expectHeight;
    };
    const Case cases[] = {
        {1000, 500, 64, 64, 64, 32},   // wide: bound by width
        {500, 1000, 100, 50, 25, 50},  // tall: bound by height
        {30, 20, 64, 64, 30, 20},      // small pictures are never enlarged
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        asio::io_context loop;
        Textures textures;
        ImageCache cache(loop, textures.hooks());
        auto path = writePng("p.png", c.width, c.height, 10, 200, 30);
        // Asking never blocks: nothing is ready until the worker's result comes back as an event.
        EXPECT_EQ(cache.get(path, c.maxWidth, c.maxHeight), nullptr);
        ASSERT_TRUE(runUntil(loop, [&] { return !textures.made.empty(); }));
        const auto& made = textures.made.front();
        EXPECT_EQ(made.width, c.expectWidth);
        EXPECT_EQ(made.height, c.expectHeight);
        // Texture creation is checked on the test's thread because the test's thread is the one
        // running the loop.
        EXPECT_EQ(made.thread, std::this_thread::get_id()) << "textures are made on the UI thread";
        ASSERT_EQ(textures.decodeThreads.size(), 1u);
        EXPECT_NE(textures.decodeThreads[0], std::this_thread::get_id())
            << "decoding is a worker's job";
        // The green channel written by writePng, 200, must survive decoding and scaling.
        EXPECT_EQ(made.firstPixel[1], 200);
        // Once loaded, the handle is the hook's id cast to ImTextureID.
        EXPECT_EQ(cache.get(path, c.maxWidth, c.maxHeight),
                  reinterpret_cast<ImTextureID>(std::uintptr_t(made.id)));
        // Four bytes per pixel: the wide case holds 64 * 32 * 4 = 8192 bytes.
        EXPECT_EQ(cache.residentBytes(), std::size_t(c.expectWidth) * c.expectHeight * 4);
        // Removed so that the next case writes p.png anew.
        fs::remove(path);
    }
}

// A file whose bytes are plain text is requested as a picture; the failure must be logged, no
// texture made, and later requests still return null.
TEST_F(ImageCacheTest, UndecodableFileStaysEmptyAndIsLogged) {
    asio::io_context loop;
    Textures textures;
    ImageCache cache(loop, textures.hooks());
    auto path = dir() / "broken.jpg";
    std::ofstream(path) << "not a picture";
    EXPECT_EQ(cache.get(path, 64, 64), nullptr);
    ASSERT_TRUE(runUntil(loop, [&] {
        std::lock_guard lock(textures.mutex);
        return !textures.logs.empty();
    }));
    // The log line can arrive before the loop has run everything already queued; one poll runs
    // those handlers before the cache is asked again.
    loop.restart();
    loop.poll();
    // Searched for rather than compared, so the line may carry more text after the path.
    EXPECT_NE(textures.logs[0].find("cannot decode picture " + path.string()), std::string::npos);
    EXPECT_EQ(cache.get(path, 64, 64), nullptr);
    EXPECT_TRUE(textures.made.empty());
}

// Three 32x32 pictures make 12288 bytes against a budget of 8192, so after a frame in which only
// the last one is drawn, one picture must be destroyed to get back under the budget.
TEST_F(ImageCacheTest, DropsLeastRecentlyDrawnOverBudgetAndReloadsOnDemand) {
    asio::io_context loop;
    Textures textures;
    // Each picture is 32x32 RGBA = 4 KiB; room for two.
    ImageCache cache(loop, textures.hooks(), ImageCache::Limits{8 * 1024, 1, 100});
    std::vector<std::string> paths;
    for (int i = 0; i < 3; ++i)
        paths.push_back(writePng("p" + std::to_string(i) + ".png", 32, 32, 0, 0, 0));
    // All three are requested in the same frame.
    for (auto& p : paths) cache.get(p, 32, 32);
    ASSERT_TRUE(runUntil(loop, [&] { return textures.made.size() == 3; }));
    cache.endFrame();
    // Only the last picture is drawn in the next frame: the others are older, first goes first.
    cache.get(paths[2], 32, 32);
    cache.endFrame();
    EXPECT_LE(cache.residentBytes(), 8u * 1024);
    ASSERT_EQ(textures.destroyed.size(), 1u);
    EXPECT_NE(cache.get(paths[2], 32, 32), nullptr) << "a drawn picture is kept";
    // The dropped one comes back when drawn again.
    std::uint64_t droppedId = textures.destroyed[0];
    // The destroyed id has to be one the cache actually made.
    auto dropped = std::find_if(textures.made.begin(), textures.made.end(),
                                [&](auto& m) { return m.id == droppedId; });
    ASSERT_NE(dropped, textures.made.end());
    // Whichever path now returns null is the dropped one; that same call asks for it to be loaded
    // again.
    int index = 0;
    for (int i = 0; i < 3; ++i)
        if (cache.get(paths[i], 32, 32) == nullptr) index = i;
    // Reloading goes through the worker and the hook again, making a fourth texture.
    ASSERT_TRUE(runUntil(loop, [&] { return textures.made.size() == 4; }));
    EXPECT_NE(cache.get(paths[index], 32, 32), nullptr);
}

// A decoder that throws std::bad_alloc for one path must fail only that picture, with one log
// line, while the worker still serves the next request.
TEST_F(ImageCacheTest, PictureThatDoesNotFitInMemoryFailsAloneAndTheWorkerGoesOn) {
    asio::io_context loop;
    Textures textures;
    auto hooks = textures.hooks();
    // The decode hook is replaced: any path containing "huge" throws bad_alloc, and every other
    // path goes to decodePicture.
    hooks.decode = [](const std::string& path, int maxWidth, int maxHeight, int* w, int* h,
                      std::string* error) -> std::vector<unsigned char> {
        if (path.find("huge") != std::string::npos) throw std::bad_alloc();
        return decodePicture(path, maxWidth, maxHeight, w, h, error);
    };
    // The budget is 96 << 20 = 100663296 bytes, so memory limits of the cache play no part in the
    // failure.
    ImageCache cache(loop, hooks, ImageCache::Limits{96u << 20, 1, 100});
    // Both pictures are 8x8; only the name decides which one fails.
    auto huge = writePng("huge.png", 8, 8, 0, 0, 0);
    auto small = writePng("small.png", 8, 8, 0, 0, 0);
    EXPECT_EQ(cache.get(huge, 64, 64), nullptr);
    EXPECT_EQ(cache.get(small, 64, 64), nullptr);
    // The worker takes the newest request first: the small picture may be ready before the huge
    // one has failed.
    ASSERT_TRUE(runUntil(loop, [&] {
        std::lock_guard lock(textures.mutex);
        // Waits for both outcomes: the small picture made and the huge one logged.
        return textures.made.size() == 1 && !textures.logs.empty();
    })) << "the worker survived";
    // Runs handlers already queued, so the failure has reached the cache before it is asked again.
    loop.restart();
    loop.poll();
    EXPECT_EQ(cache.get(huge, 64, 64), nullptr) << "a placeholder stays in its place";
    EXPECT_NE(cache.get(small, 64, 64), nullptr);
    std::lock_guard lock(textures.mutex);
    ASSERT_EQ(textures.logs.size(), 1u);
    // The bad_alloc is reported with the path and the words "out of memory".
    EXPECT_EQ(textures.logs[0], "cannot decode picture " + huge.string() + ": out of memory");
}

// ---------------------------------------------------------------------------------------------
// Input

TEST(InputTest, ChangesOfTheSameButtonOrKeyAreSpreadOverFrames) {
    // applyInputForFrame moves events from the front of the queue into ImGuiIO, and stops before a
    // second change of a button or key already changed in that frame, so a press and its release
    // are seen in different frames. In each call here it returns true while events remain queued
    // and false once the queue is drained.
    ImGuiContext* context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    installKeyMap(io);
    auto move = [](float x, float y) {
        InputEvent e;
        e.kind = InputEvent::Kind::mouseMove;
        e.x = x;
        e.y = y;
        return e;
    };
    auto button = [](bool down) {
        InputEvent e;
        e.kind = InputEvent::Kind::mouseButton;
        e.code = 0;
        e.down = down;
        return e;
    };
    auto key = [](int code, bool down) {
        InputEvent e;
        e.kind = InputEvent::Kind::key;
        e.code = code;
        e.down = down;
        return e;
    };
    // A click as xdotool sends it: move, press, release, all before the next frame.
    std::deque<InputEvent> pending{move(10, 20), button(true), button(false), move(50, 60)};
    // The first frame takes the move and the press, then stops at the release of the same button.
    EXPECT_TRUE(applyInputForFrame(io, pending));
    EXPECT_TRUE(io.MouseDown[0]);
    EXPECT_EQ(io.MousePos.x, 10);
    // The release is seen where the press was: moving on waits one more frame.
    EXPECT_TRUE(applyInputForFrame(io, pending));
    EXPECT_FALSE(io.MouseDown[0]);
    EXPECT_EQ(io.MousePos.x, 10);
    // The third frame takes the last move and drains the queue.
    EXPECT_FALSE(applyInputForFrame(io, pending));
    EXPECT_EQ(io.MousePos.x, 50);
    EXPECT_TRUE(pending.empty());

    // Typing: a key press and release split the same way; characters and other keys flow on.
    pending = {key(ImGuiKey_Backspace, true), key(ImGuiKey_Enter, true),
               key(ImGuiKey_Backspace, false)};
    // Enter is a different key from Backspace, so its press goes in the same frame; the Backspace
    // release waits.
    EXPECT_TRUE(applyInputForFrame(io, pending));
    EXPECT_TRUE(io.KeysDown[ImGuiKey_Backspace]);
    EXPECT_TRUE(io.KeysDown[ImGuiKey_Enter]);
    EXPECT_FALSE(applyInputForFrame(io, pending));
    EXPECT_FALSE(io.KeysDown[ImGuiKey_Backspace]);
    ImGui::DestroyContext(context);
}

// ---------------------------------------------------------------------------------------------
// Overlays

TEST(OverlayTest, DialogClosesOnlyOnAKeyPressThatBeganAfterItOpened) {
    // A dialog must not be closed by Enter, keypad Enter or Escape when that press was already
    // down as it opened, including the key repeats a held key produces; only a press that starts
    // afterwards closes it.
    ImGuiContext* context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(800, 600);
    installKeyMap(io);
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    // Building the font atlas pixels is needed before ImGui::NewFrame, which expects a built
    // atlas.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    // One frame with `key` up or down; the module may open a dialog while it draws.
    auto frame = [&](Overlays& overlays, int key, bool down, bool open = false) {
        io.DeltaTime = 0.25f;  // long frames: a held key repeats after the first
        // KeysDown is indexed by the key value handed to the lambda.
        io.KeysDown[key] = down;
        ImGui::NewFrame();
        if (open) overlays.showDialog("连接错误", "邀请码为空!", "确定");
        overlays.draw(Overlays::Clock::now());
        ImGui::Render();
        return overlays.dialogOpen();
    };
    // The same sequence runs for each closing key, each with a fresh Overlays.
    for (int key : {ImGuiKey_Enter, ImGuiKey_KeyPadEnter, ImGuiKey_Escape}) {
        SCOPED_TRACE(key);
        Overlays overlays;
        // The key starts up with nothing open.
        ASSERT_FALSE(frame(overlays, key, false));
        EXPECT_TRUE(frame(overlays, key, true, true)) << "the press that opened it";
        // At 0.25 s per frame, a held key produces repeats, and none of them may close the dialog.
        for (int i = 0; i < 4; ++i) EXPECT_TRUE(frame(overlays, key, true)) << "held, repeating";
        EXPECT_TRUE(frame(overlays, key, false)) << "let go";
        // Released, then pressed again: that new press closes it.
        EXPECT_FALSE(frame(overlays, key, true)) << "a new press closes it";

        // Opened between frames while the key is up: its next press closes it.
        overlays.showDialog("连接错误", "邀请码为空!", "确定");
        EXPECT_TRUE(frame(overlays, key, false));
        EXPECT_FALSE(frame(overlays, key, true));

        // Two dialogs: the press that closes the first does not close the second.
        frame(overlays, key, false);
        overlays.showDialog("a", "first", "OK");
        overlays.showDialog("b", "second", "OK");
        // One press closes the first dialog; the second appeared during that press, so the press
        // does not count for it.
        EXPECT_TRUE(frame(overlays, key, true)) << "the first closed, the second shows";
        EXPECT_TRUE(frame(overlays, key, true));
        EXPECT_TRUE(frame(overlays, key, false));
        EXPECT_FALSE(frame(overlays, key, true));
        // The ImGui context outlives each Overlays, so the key is left up before the next key's
        // run starts.
        frame(overlays, key, false);
    }
    ImGui::DestroyContext(context);
}

// Whether the point is inside a triangle of `list` drawn in `colour`.
bool painted(const ImDrawList& list, ImVec2 p, ImU32 colour) {
    for (int i = 0; i + 2 < list.IdxBuffer.Size; i += 3) {
        const ImDrawVert& a = list.VtxBuffer[list.IdxBuffer[i]];
        const ImDrawVert& b = list.VtxBuffer[list.IdxBuffer[i + 1]];
        const ImDrawVert& c = list.VtxBuffer[list.IdxBuffer[i + 2]];
        if (a.col != colour || b.col != colour || c.col != colour) continue;
        auto side = [&](const ImDrawVert& u, const ImDrawVert& v) {
            return (v.pos.x - u.pos.x) * (p.y - u.pos.y) - (v.pos.y - u.pos.y) * (p.x - u.pos.x);
        };
        const float d1 = side(a, b), d2 = side(b, c), d3 = side(c, a);
        // The point is inside when the three signs never include both a negative and a positive; a
        // zero, lying on an edge, counts as inside.
        if (!((d1 < 0 || d2 < 0 || d3 < 0) && (d1 > 0 || d2 > 0 || d3 > 0))) return true;
    }
    return false;
}

// Each test gets its own ImGui context with an 800-line-free 1280x720 display, the engine's key
// map and style at scale 1, and a built font atlas; the context is destroyed afterwards.
class LooksTest : public ::testing::Test {
  protected:
    void SetUp() override {
        _context = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(1280, 720);
        installKeyMap(io);
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        applyStyle(1.0f);
    }
    void TearDown() override { ImGui::DestroyContext(_context); }

    // Returns the first active window whose name contains `name`, or nullptr; a substring match
    // also finds windows ImGui names with a suffix, such as its tooltips.
    ImGuiWindow* window(const char* name) {
        for (ImGuiWindow* w : GImGui->Windows)
            if (w->Active && std::string(w->Name).find(name) != std::string::npos) return w;
        return nullptr;
    }

  private:
    ImGuiContext* _context = nullptr;
};

// An icon button is hovered near the right edge and near the bottom left corner; its tooltip must
// stay 8 px inside the 1280x720 display, sit above or below the button, and be filled in the
// surface colour except at its rounded corners.
TEST_F(LooksTest, TooltipIsARoundedCardInsideTheWindow) {
    struct Case {
        const char* where;
        ImVec2 button;
    };
    // The title bar's action at the right edge, and a button at the bottom left corner.
    const Case cases[] = {{"right edge", ImVec2(1280 - 52, 8)},
                          {"bottom left", ImVec2(0, 720 - 40)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        // The mouse rests 20 px right of and below the button's corner, over the button.
        ImGui::GetIO().MousePos = ImVec2(c.button.x + 20, c.button.y + 20);
        for (int frame = 0; frame < 3; ++frame) {  // hovering takes a frame to settle
            ImGui::GetIO().DeltaTime = 1.0f / 60;
            ImGui::NewFrame();
            orvel::ui::beginScreen("screen");
            ImGui::SetCursorScreenPos(c.button);
            orvel::ui::iconButton(orvel::icons::logout, "断开连接");
            orvel::ui::endScreen();
            ImGui::Render();
        }
        ImGuiWindow* tip = window("##Tooltip");
        ASSERT_NE(tip, nullptr);
        const float margin = 8;
        // With a margin of 8, the tooltip must lie within x 8 to 1272 and y 8 to 712.
        EXPECT_GE(tip->Pos.x, margin);
        EXPECT_GE(tip->Pos.y, margin);
        EXPECT_LE(tip->Pos.x + tip->Size.x, 1280 - margin);
        EXPECT_LE(tip->Pos.y + tip->Size.y, 720 - margin);
        // Beside the button, not over it.
        const bool below = tip->Pos.y >= c.button.y + 40,
                   above = tip->Pos.y + tip->Size.y <= c.button.y;
        EXPECT_TRUE(below || above);
        // Filled in the card colour, but not in its corners.
        const ImDrawList& list = *tip->DrawList;
        EXPECT_TRUE(painted(list,
                            ImVec2(tip->Pos.x + tip->Size.x / 2, tip->Pos.y + tip->Size.y / 2),
                            orvel::ui::surface));
        // A point half a pixel inside a corner lies outside a rounded fill, so no surface-coloured
        // triangle may cover it.
        EXPECT_FALSE(
            painted(list, ImVec2(tip->Pos.x + 0.5f, tip->Pos.y + 0.5f), orvel::ui::surface));
        EXPECT_FALSE(
            painted(list, ImVec2(tip->Pos.x + tip->Size.x - 0.5f, tip->Pos.y + tip->Size.y - 0.5f),
                    orvel::ui::surface));
    }
}

// A path of thirty folders is far wider than the display; the message bar must stay on screen and
// wrap its text onto at most two lines.
TEST_F(LooksTest, LongMessageBarTextStaysInsideTheBarOnTwoLines) {
    std::string path = "/home/user/照片";
    for (int i = 0; i < 30; ++i) path += "/folder_" + std::to_string(i);
    path += "/IMG_0001.jpg";
    Overlays overlays;
    const auto now = Overlays::Clock::now();
    // Shown for five seconds from `now`, and drawn at that same instant so it is fully in place.
    overlays.showMessageBar("跳过 " + path, std::chrono::seconds(5), now);
    ImGui::GetIO().DeltaTime = 1.0f / 60;
    ImGui::NewFrame();
    overlays.draw(now);
    ImGui::Render();
    ImGuiWindow* bar = window("##orvel_message_bar");
    ASSERT_NE(bar, nullptr);
    EXPECT_GE(bar->Pos.x, 0);
    EXPECT_LE(bar->Pos.x + bar->Size.x, 1280);
    // Every glyph of the text (drawn in white) lies inside the bar, on at most two lines.
    float top = FLT_MAX, bottom = -FLT_MAX;
    int glyphs = 0;
    for (const ImDrawVert& v : bar->DrawList->VtxBuffer) {
        // Only white vertices count, taking them to be the text's glyphs.
        if (v.col != IM_COL32_WHITE) continue;
        ++glyphs;
        EXPECT_GE(v.pos.x, bar->Pos.x);
        EXPECT_LE(v.pos.x, bar->Pos.x + bar->Size.x);
        top = std::min(top, v.pos.y);
        bottom = std::max(bottom, v.pos.y);
    }
    EXPECT_GT(glyphs, 0);
    // The glyphs' vertical spread may be at most two font heights, with 1 px of slack.
    EXPECT_LE(bottom - top, 2 * ImGui::GetFontSize() + 1);

    // The start and the file name stay; the middle goes.
    ImFont* font = ImGui::GetFont();
    // Shortened to fit 600 px wide on at most two lines.
    const std::string shown = elideMiddle(font, font->FontSize, path, 600, 2);
    // rfind with position 0 checks that the text begins with the prefix.
    EXPECT_EQ(shown.rfind("/home/user/", 0), 0u) << shown;
    // U+2026 is the ellipsis put where the middle was cut out.
    EXPECT_NE(shown.find("\u2026"), std::string::npos) << shown;
    // 13 is the length of "/IMG_0001.jpg", so this compares the last 13 bytes.
    EXPECT_EQ(shown.substr(shown.size() - 13), "/IMG_0001.jpg") << shown;
    EXPECT_LE(font->CalcTextSizeA(font->FontSize, FLT_MAX, 600, shown.c_str()).y,
              2 * font->FontSize);
    // Text that already fits comes back unchanged.
    EXPECT_EQ(elideMiddle(font, font->FontSize, "short", 600, 2), "short");
}

// ---------------------------------------------------------------------------------------------
// Plug-ins

TEST(PluginTest, HostRegistersThePluginsInOrderAndTheyAnswer) {
    // Registering plug-ins on a created engine must list them in the given order, and each answers
    // its methods; an unknown method or plug-in name yields an empty optional instead of an
    // answer.
    OrvelEngineProperties properties{};
    // struct_size carries the size of the properties struct the caller was built with.
    properties.struct_size = sizeof properties;
    properties.module_path = L"data/app.so";
    OrvelEngineRef engine = OrvelEngineCreate(&properties);
    ASSERT_NE(engine, nullptr);
    orvel::host::registerPluginLibraries(engine);
    EXPECT_EQ(engine->plugins.names(),
              (std::vector<std::string>{ORVEL_PLUGIN_NETWORK_INFO, ORVEL_PLUGIN_PERMISSIONS,
                                        ORVEL_PLUGIN_URL_LAUNCHER}));
    struct Case {
        const char *plugin, *method, *argument, *expected;  // expected: a part of the answer
    };
    const Case cases[] = {
        {ORVEL_PLUGIN_PERMISSIONS, "check", "storage", "granted"},
        {ORVEL_PLUGIN_PERMISSIONS, "request", "camera", "granted"},
        {ORVEL_PLUGIN_NETWORK_INFO, "addresses", "", "\"address\":\"127.0.0.1\""},
        {ORVEL_PLUGIN_URL_LAUNCHER, "canLaunch", "", "false"},
    };
    for (const Case& c : cases) {
        // Each answer is searched for the expected part, not compared whole.
        auto answer = engine->plugins.call(c.plugin, c.method, c.argument);
        ASSERT_TRUE(answer.has_value()) << c.plugin << " " << c.method;
        EXPECT_NE(answer->find(c.expected), std::string::npos) << *answer;
    }
    EXPECT_FALSE(engine->plugins.call(ORVEL_PLUGIN_PERMISSIONS, "unknown", "").has_value());
    EXPECT_FALSE(engine->plugins.call("orvel.absent", "check", "").has_value());
    OrvelEngineDestroy(engine);
}

// A fake xdg-open placed first on PATH writes its argument count and first argument, one per line,
// so the test sees exactly what the launcher ran.
TEST(PluginTest, UrlOpenerStartsXdgOpenWithTheUrlAsOneArgument) {
    char pattern[] = "/tmp/engine_url_XXXXXX";
    fs::path dir = ::mkdtemp(pattern);
    auto record = dir / "args";
    std::ofstream(dir / "xdg-open")
        << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > " << record.string() << "\n";
    // owner_all includes the execute bit, which the script needs to be run.
    fs::permissions(dir / "xdg-open", fs::perms::owner_all);
    std::string oldPath = std::getenv("PATH");
    ::setenv("PATH", (dir.string() + ":" + oldPath).c_str(), 1);
    OrvelEngineProperties properties{};
    properties.struct_size = sizeof properties;
    properties.module_path = L"app.so";
    OrvelEngineRef engine = OrvelEngineCreate(&properties);
    orvel::host::registerPluginLibraries(engine);
    // A space, a semicolon and $(...) in the URL: split or expanded by a shell, the count would
    // not be 1 or the argument would differ.
    const std::string url = "https://example.org/a b;$(touch x)";
    EXPECT_EQ(engine->plugins.call(ORVEL_PLUGIN_URL_LAUNCHER, "launch", url), "true");
    ::setenv("PATH", oldPath.c_str(), 1);
    std::ifstream in(record);
    std::string count, argument;
    std::getline(in, count);
    std::getline(in, argument);
    EXPECT_EQ(count, "1");
    EXPECT_EQ(argument, url);
    OrvelEngineDestroy(engine);
    fs::remove_all(dir);
}

// A local URL reaches the opener only for a folder: a file's would have it run the file.
TEST(PluginTest, UrlOpenerOpensLocalUrlsOnlyForFolders) {
    char pattern[] = "/tmp/engine_url_XXXXXX";
    fs::path dir = ::mkdtemp(pattern);
    auto record = dir / "args";
    // This fake appends its first argument, so every URL that reached it adds one line.
    std::ofstream(dir / "xdg-open")
        << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << record.string() << "\n";
    fs::permissions(dir / "xdg-open", fs::perms::owner_all);
    // A folder whose name has spaces, non-ASCII letters and a # sign.
    fs::create_directories(dir / "receipts of 李雷 #1");
    // A shell script next to it, which must never be handed to the opener.
    std::ofstream(dir / "run me.sh") << "#!/bin/sh\n";
    std::string oldPath = std::getenv("PATH");
    ::setenv("PATH", (dir.string() + ":" + oldPath).c_str(), 1);
    OrvelEngineProperties properties{};
    properties.struct_size = sizeof properties;
    properties.module_path = L"app.so";
    OrvelEngineRef engine = OrvelEngineCreate(&properties);
    orvel::host::registerPluginLibraries(engine);
    const std::string base = "file://" + dir.string();
    struct Case {
        std::string url;
        const char* answer;
    };
    // Only the first two cases, both naming the created folder, are expected to open; a file, a
    // missing path, an escaped NUL, a bad escape, another host and a bare "-h" must all answer
    // false.
    const Case cases[] = {
        {base + "/receipts%20of%20%E6%9D%8E%E9%9B%B7%20%231", "true"},
        {"FILE://" + dir.string(), "true"},
        {base + "/run%20me.sh", "false"},
        {base + "/absent", "false"},
        {base + "/receipts%20of%20%E6%9D%8E%E9%9B%B7%20%231%00/x", "false"},
        {base + "/%zz", "false"},
        {"file://elsewhere" + dir.string(), "false"},
        {"-h", "false"},
    };
    std::string opened;
    for (const auto& c : cases) {
        // canLaunch and launch must give the same answer for every URL.
        EXPECT_EQ(engine->plugins.call(ORVEL_PLUGIN_URL_LAUNCHER, "canLaunch", c.url), c.answer)
            << c.url;
        EXPECT_EQ(engine->plugins.call(ORVEL_PLUGIN_URL_LAUNCHER, "launch", c.url), c.answer)
            << c.url;
        // Builds the record the fake should have written: only accepted URLs, in order.
        if (std::string(c.answer) == "true") opened += c.url + "\n";
    }
    ::setenv("PATH", oldPath.c_str(), 1);
    std::ifstream in(record);
    // The whole record is compared, so a refused URL that still reached xdg-open fails here.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), opened);
    OrvelEngineDestroy(engine);
    fs::remove_all(dir);
}

// ---------------------------------------------------------------------------------------------
// Folder picker

using PickerTest = Sandbox;

// A fake zenity first on PATH writes its arguments, then runs each case's script; its printed
// folder must come back through the loop, on the loop's thread, and a non-zero exit must come back
// as nullopt.
TEST_F(PickerTest, ZenityAnswerReachesTheCallerOnItsLoop) {
    struct Case {
        const char* script;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"echo '/home/me/批次 one'; exit 0", "/home/me/批次 one"},
        {"exit 1", std::nullopt},  // cancelled
    };
    std::string oldPath = std::getenv("PATH");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        auto args = dir() / "args";
        // Writes "$@" as one line into args, then appends the case's commands.
        std::ofstream(dir() / "zenity") << "#!/bin/sh\necho \"$@\" > " << args.string() << "\n"
                                        << c.script << "\n";
        fs::permissions(dir() / "zenity", fs::perms::owner_all);
        ::setenv("PATH", (dir().string() + ":" + oldPath).c_str(), 1);
        asio::io_context loop;
        // The second argument takes log lines; the third is the one the window test counts as
        // asking for a frame.
        FolderPicker picker(
            loop, [](bool, const std::string&) {}, [] {});
        bool done = false;
        std::optional<std::string> result;
        std::thread::id thread;
        picker.pick([&](std::optional<std::string> r) {
            done = true;
            result = r;
            thread = std::this_thread::get_id();
        });
        // Delivery happens only while the loop runs, which is on this thread.
        EXPECT_TRUE(runUntil(loop, [&] { return done; }));
        ::setenv("PATH", oldPath.c_str(), 1);
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(thread, std::this_thread::get_id());
        std::string line;
        std::getline(std::ifstream(args), line);
        // echo joins the arguments with spaces, so this is the full argument list.
        EXPECT_EQ(line, "--file-selection --directory");
        EXPECT_FALSE(picker.promptOpen());
    }
}

// Three dialogs in a row with one picker: after each answer no child may still be tracked, and at
// most one thread may be held.
TEST_F(PickerTest, FinishedDialogsLeaveNoChildOrThreadBehind) {
    std::ofstream(dir() / "zenity") << "#!/bin/sh\necho /media/a\n";
    fs::permissions(dir() / "zenity", fs::perms::owner_all);
    std::string oldPath = std::getenv("PATH");
    ::setenv("PATH", (dir().string() + ":" + oldPath).c_str(), 1);
    asio::io_context loop;
    FolderPicker picker(
        loop, [](bool, const std::string&) {}, [] {});
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        std::optional<std::string> answer;
        picker.pick([&](std::optional<std::string> r) { answer = std::move(r); });
        ASSERT_TRUE(runUntil(loop, [&] { return answer.has_value(); }));
        EXPECT_EQ(answer.value_or(""), "/media/a");
        // Its pid is free for anyone once reaped: nothing may signal it any more.
        EXPECT_EQ(picker.childrenTracked(), 0u);
        // Threads of earlier dialogs are joined when the next one opens.
        EXPECT_LE(picker.threadsHeld(), 1u);
    }
    ::setenv("PATH", oldPath.c_str(), 1);
}

// A Perl zenity that records SIGTERM and otherwise sleeps 25 s; stop() must end it within 20 s
// even though SIGTERM was blocked when the dialog started.
TEST_F(PickerTest, StopClosesAnOpenDialogEvenWhenTheCallerBlocksQuitSignals) {
    // The host blocks SIGTERM in every thread for its signal thread; the dialog must still close.
    // Perl keeps the signal mask it is given (a shell would clear it).
    auto record = dir() / "ended";
    std::ofstream(dir() / "zenity")
        << "#!/usr/bin/perl\n$SIG{TERM} = sub { open(my $f, '>', '" << record.string()
        << "'); print $f \"term\\n\"; close $f; exit 0 };\nopen(my $s, '>', '"
        << (dir() / "started").string() << "'); close $s;\nsleep 25;\n";
    fs::permissions(dir() / "zenity", fs::perms::owner_all);
    std::string oldPath = std::getenv("PATH");
    ::setenv("PATH", (dir().string() + ":" + oldPath).c_str(), 1);
    // SIGTERM is blocked in this thread before pick(), so the child starts with that mask, as it
    // does under the host.
    sigset_t quit, previous;
    sigemptyset(&quit);
    sigaddset(&quit, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &quit, &previous);
    asio::io_context loop;
    bool answered = false;
    FolderPicker picker(
        loop, [](bool, const std::string&) {}, [] {});
    picker.pick([&](std::optional<std::string>) { answered = true; });
    // The old mask comes back once the child has been started.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::setenv("PATH", oldPath.c_str(), 1);
    // The child must be tracked before stop() is tried.
    ASSERT_TRUE(runUntil(loop, [&] { return picker.childrenTracked() == 1; }));
    // The script creates "started" after setting its handler, so waiting for it means SIGTERM will
    // be caught and recorded.
    ASSERT_TRUE(runUntil(loop, [&] { return fs::exists(dir() / "started"); }))
        << "the handler is set";
    // stop() runs on another thread so a hang is caught by the 20 s wait instead of blocking the
    // test; the 25 s sleep is longer than that.
    auto stopped = std::async(std::launch::async, [&] { picker.stop(); });
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready)
        << "stop() waits for a dialog that never closes";
    std::string ended;
    // The handler wrote "term" before exiting.
    std::getline(std::ifstream(record), ended);
    EXPECT_EQ(ended, "term") << "closed by SIGTERM, as asked";
    EXPECT_EQ(picker.childrenTracked(), 0u);
    EXPECT_EQ(picker.threadsHeld(), 0u);
    // Running what was queued shows that no answer was posted after stop().
    loop.restart();
    loop.poll();
    EXPECT_FALSE(answered) << "a stopped picker answers nobody";
}

// With PATH holding only the empty sandbox, no zenity is found and the picker opens its own
// prompt.
TEST_F(PickerTest, StopFromAnotherThreadLeavesThePromptToTheUiThread) {
    std::string oldPath = std::getenv("PATH");
    ::setenv("PATH", dir().c_str(), 1);
    asio::io_context loop;
    int answers = 0;
    auto picker = std::make_unique<FolderPicker>(
        loop, [](bool, const std::string&) {}, [] {});
    picker->pick([&](std::optional<std::string>) { ++answers; });
    ::setenv("PATH", oldPath.c_str(), 1);
    ASSERT_TRUE(picker->promptOpen());
    // The platform thread stops the picker while the UI thread may be drawing the prompt: the
    // prompt is not touched from there.
    std::thread([&] { picker->stop(); }).join();
    EXPECT_TRUE(picker->promptOpen());
    // The picker is destroyed on the test's thread, then the loop runs what was queued; no answer
    // may come out of it.
    picker.reset();
    loop.restart();
    loop.poll();
    EXPECT_EQ(answers, 0);
}

// With no zenity found, pick() opens the in-window prompt at once and asks for exactly one frame
// so that it appears.
TEST_F(PickerTest, WithoutZenityTheWindowAsks) {
    std::string oldPath = std::getenv("PATH");
    ::setenv("PATH", dir().c_str(), 1);
    asio::io_context loop;
    int frames = 0;
    FolderPicker picker(
        loop, [](bool, const std::string&) {}, [&] { ++frames; });
    picker.pick([](std::optional<std::string>) {});
    ::setenv("PATH", oldPath.c_str(), 1);
    EXPECT_TRUE(picker.promptOpen());
    EXPECT_EQ(frames, 1) << "the prompt needs a frame to appear";
}

// ---------------------------------------------------------------------------------------------
// Fonts, paths, module loading

TEST(FontTest, ScreenTextsAndSymbolsHaveGlyphs) {
    // load returns an empty string on success and takes extra characters to include.
    ImFontAtlas atlas;
    Fonts fonts;
    // Beyond the common set, the screen names the characters it uses.
    EXPECT_EQ(fonts.load(atlas, ORVEL_ASSETS_DIR, 1.0f, "请先预处理图片视频"), "");
    const char* texts[] = {"文件上传",
                           "建立连接",
                           "断开连接",
                           "输入邀请码",
                           "连接",
                           "连接错误",
                           "邀请码为空!",
                           "确定",
                           "设备:",
                           "选择文件",
                           "上传",
                           "文件夹被选择",
                           "等待上传",
                           "正在上传",
                           "上传结束",
                           "所选文件夹为空,请先预处理图片视频",
                           "请点击 \"选择文件\" 选择待上传的图片视频",
                           "there is no network "};
    // Each text is checked in both the body and the large display font.
    for (orvel::FontRole role : {orvel::FontRole::body, orvel::FontRole::displayLarge}) {
        ImFont* font = fonts.get(role);
        for (const char* text : texts) {
            for (const char* p = text; *p;) {
                unsigned int c = 0;
                // ImTextCharFromUtf8 returns how many bytes it read, which moves p to the next
                // character.
                p += ImTextCharFromUtf8(&c, p, nullptr);
                EXPECT_NE(font->FindGlyphNoFallback(ImWchar(c)), nullptr)
                    << "U+" << std::hex << c << " in " << text;
            }
        }
    }
    for (const char* symbol :
         {orvel::icons::logout, orvel::icons::cloudUpload, orvel::icons::playCircle}) {
        unsigned int c = 0;
        ImTextCharFromUtf8(&c, symbol, nullptr);
        // The symbols must be found in the icon font and also in the body font.
        EXPECT_NE(fonts.get(orvel::FontRole::icon)->FindGlyphNoFallback(ImWchar(c)), nullptr);
        EXPECT_NE(fonts.get(orvel::FontRole::body)->FindGlyphNoFallback(ImWchar(c)), nullptr);
    }
}

// uncovered lists characters no loaded font has, each once in first-seen order, and after a
// rebuild that asked for them it leaves out those that still have no glyph.
TEST(FontTest, CharacterThatNoFontHasIsAskedForOnce) {
    ImFontAtlas atlas;
    Fonts fonts;
    const std::string tibetan = "\u0F00";  // in none of the bundled fonts
    ASSERT_EQ(fonts.load(atlas, ORVEL_ASSETS_DIR, 1.0f), "");
    // The Tibetan character occurs twice in the input but is listed once.
    EXPECT_EQ(fonts.uncovered("文件 " + tibetan + "\u4E02" + tibetan), tibetan + "\u4E02")
        << "each missing character once";
    // Rebuilt with them: the rare Chinese one now has its glyph, the Tibetan one never will.
    ASSERT_EQ(fonts.load(atlas, ORVEL_ASSETS_DIR, 1.0f, tibetan + "\u4E02"), "");
    ImWchar c = 0x0F00;
    ASSERT_EQ(fonts.get(orvel::FontRole::body)->FindGlyphNoFallback(c), nullptr);
    // Both were asked for already, so nothing is left that a rebuild would add.
    EXPECT_EQ(fonts.uncovered("文件 " + tibetan + "\u4E02"), "") << "nothing a rebuild would add";
    // A character not asked for before is still reported.
    EXPECT_EQ(fonts.uncovered("\u4E04"), "\u4E04");
}

// wideToUtf8 turns wide text into UTF-8 bytes, with a code point above U+FFFF as four bytes and
// nullptr as an empty string; resolveProjectPath puts relative paths under the executable's
// directory and leaves absolute ones as they are.
TEST(PathTest, WideTextsBecomeUtf8AndRelativePathsFollowTheExecutable) {
    struct Case {
        const wchar_t* wide;
        const char* utf8;
    };
    const Case cases[] = {{L"data/app.so", "data/app.so"},
                          {L"D:\\批次\\images", "D:\\\xE6\x89\xB9\xE6\xAC\xA1\\images"},
                          {L"\U0001F600", "\xF0\x9F\x98\x80"},
                          {L"", ""}};
    for (const Case& c : cases) EXPECT_EQ(wideToUtf8(c.wide), c.utf8);
    EXPECT_EQ(wideToUtf8(nullptr), "");
    EXPECT_EQ(resolveProjectPath("data/app.so"), executableDirectory() / "data/app.so");
    EXPECT_EQ(resolveProjectPath("/abs/app.so"), fs::path("/abs/app.so"));
}

// Engine creation succeeds even when the module path does not exist; the failure shows up at view
// controller creation as null and one stderr line, and a null engine gives the same line.
TEST(ModuleTest, MissingModuleFailsViewControllerCreationWithTheLine) {
    OrvelEngineProperties properties{};
    properties.struct_size = sizeof properties;
    properties.module_path = L"/nonexistent/data/app.so";
    OrvelEngineRef engine = OrvelEngineCreate(&properties);
    ASSERT_NE(engine, nullptr);
    ::testing::internal::CaptureStderr();
    OrvelViewControllerRef controller = OrvelViewControllerCreate(1280, 720, engine);
    EXPECT_EQ(controller, nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to create view controller.\n");
    // Without an engine the same line is written.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(OrvelViewControllerCreate(1280, 720, nullptr), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to create view controller.\n");
}

// ---------------------------------------------------------------------------------------------
// The engine core driven by a view without a window: what a platform reports reaches the module.

class HeadlessView final : public PlatformView {
  public:
    // The handler is kept in the public `input`, so the test can feed events straight into the
    // engine.
    void setInputHandler(std::function<void(const InputEvent&)> handler) override {
        input = std::move(handler);
    }
    void setPresentedHandler(std::function<void()> handler) override {
        _presented = std::move(handler);
    }
    void updateTextures(std::vector<TextureUpdate>) override {}
    // The snapshot is dropped; calling the presented handler tells the engine the frame is done.
    void present(std::unique_ptr<FrameSnapshot>) override {
        if (_presented) _presented();
    }
    // The size matches the 800x600 the controller is created with.
    ImVec2 size() const override { return ImVec2(800, 600); }
    float contentScale() const override { return 1; }
    void* nativeHandle() override { return nullptr; }
    void setTitle(const std::string&) override {}
    void show() override {}
    // Returns at once, since the engine's runtime loop is driven without it.
    int run(const std::function<void()>&) override { return 0; }
    void requestClose() override {}
    void wake() override {}

    std::function<void(const InputEvent&)> input;

  private:
    std::function<void()> _presented;
};

using DropTest = Sandbox;

// The engine loads the test module with a drop scenario writing to out.txt; dropped paths must
// reach it as UTF-8, with empty or invalid entries left out and logged, and with at most
// kMaxDroppedPaths passed on from a larger drop.
TEST_F(DropTest, DroppedPathsReachTheModuleAsUtf8BoundedInNumber) {
    const std::string out = (dir() / "out.txt").string();
    const std::string outArgument = "--out=" + out;
    const char* arguments[] = {outArgument.c_str(), "--scenario=drop"};
    // Each byte of the ASCII macro becomes one wchar_t.
    const std::wstring assets(ORVEL_ASSETS_DIR, ORVEL_ASSETS_DIR + std::strlen(ORVEL_ASSETS_DIR));
    const std::wstring module(ORVEL_TEST_MODULE,
                              ORVEL_TEST_MODULE + std::strlen(ORVEL_TEST_MODULE));
    OrvelEngineProperties properties{};
    properties.struct_size = sizeof properties;
    properties.assets_path = assets.c_str();
    properties.module_path = module.c_str();
    // The module gets two arguments: where to write, and which scenario to run.
    properties.entry_point_argc = 2;
    properties.entry_point_argv = arguments;
    HeadlessView* view = nullptr;
    std::string error;
    // The factory keeps a raw pointer to the view it makes; the controller owns it.
    auto controller = createViewController(
        800, 600, std::unique_ptr<OrvelEngine_>(OrvelEngineCreate(&properties)),
        [&view](int, int, std::string*) {
            auto made = std::make_unique<HeadlessView>();
            view = made.get();
            return made;
        },
        &error);
    ASSERT_TRUE(controller) << error;
    ASSERT_TRUE(view && view->input);

    // The event's code carries how many paths the platform offered, which may exceed the paths
    // actually given.
    auto drop = [&](std::vector<std::string> paths, int offered = 0) {
        InputEvent e;
        e.kind = InputEvent::Kind::drop;
        e.code = offered;
        e.paths = std::move(paths);
        view->input(e);
    };
    // Seven entries: the expected log counts four left out, and three reach the module.
    drop({"/home/user/照片 批次", "C:\\Users\\é\\dossier_é_批次", "bad\xff\xfename", "",
          "overlong\xc0\xafslash", "surrogate\xed\xa0\x80half", "/last"});
    std::vector<std::string> many;
    // Five more than the limit; the expected lines take kMaxDroppedPaths to be 1000.
    for (std::size_t i = 0; i < kMaxDroppedPaths + 5; ++i)
        many.push_back("/f/" + std::to_string(i));
    // 50000 offered is what the log line reports, not the number of strings sent.
    drop(many, 50000);  // a whole folder's files: the platform converted only some
    // The loop runs what was posted in order: once this runs, both drops were handed over.
    std::promise<void> handled;
    // This task is posted after both drops were handed over, so once it runs both have been
    // handled.
    asio::post(controller->runtime->loop(), [&handled] { handled.set_value(); });
    ASSERT_EQ(handled.get_future().wait_for(10s), std::future_status::ready);

    std::ifstream file(out);
    std::vector<std::string> lines;
    // Keeps only the lines about drops, dropped paths and drop logs.
    for (std::string line; std::getline(file, line);)
        if (line.rfind("dropped:", 0) == 0 || line.rfind("drops:", 0) == 0 ||
            line.rfind("log:dropped", 0) == 0)
            lines.push_back(line);
    std::vector<std::string> expected = {"log:dropped paths left out (empty or not UTF-8): 4",
                                         "dropped:/home/user/照片 批次",
                                         "dropped:C:\\Users\\é\\dossier_é_批次",
                                         "dropped:/last",
                                         "drops:3",
                                         "log:dropped 50000 paths; passing on the first 1000"};
    for (std::size_t i = 0; i < kMaxDroppedPaths; ++i)
        expected.push_back("dropped:/f/" + std::to_string(i));
    expected.push_back("drops:1000");
    EXPECT_EQ(lines, expected);
    // Destroyed here, while the sandbox directory holding out.txt still exists.
    controller.reset();
}

}  // namespace
