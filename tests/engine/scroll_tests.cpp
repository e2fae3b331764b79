// Scrolled frames presented by moving what is still on screen: a grid in the engine's scroll area
// is scrolled with the wheel while pictures arrive and a window passes over it; each frame is
// presented on the CPU rasteriser both ways (moved and drawn in part, and drawn whole) and the
// two must show the same pixels.
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/damage.h"
#include "core/frame_mailbox.h"
#include "core/input.h"
#include "core/theme.h"
#include "orvel/widgets.h"
#include "platform/cpu_raster.h"

namespace orvel::engine {
namespace {

constexpr int kWidth = 400, kHeight = 300;
constexpr std::uint64_t kFontTexture = 1, kFirstPicture = 2;
constexpr int kPictures = 3, kColumns = 4, kRows = 60;

struct Canvas {
    std::vector<std::uint32_t> pixels = std::vector<std::uint32_t>(kWidth * kHeight, 0x123456);
    RasterTarget target() { return {pixels.data(), kWidth, kHeight, kWidth}; }
};

// Pixels that differ by more than a rounding step in any channel.
int differing(const Canvas& a, const Canvas& b) {
    int n = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i)
        for (int shift : {0, 8, 16}) {
            const int x = int((a.pixels[i] >> shift) & 255), y = int((b.pixels[i] >> shift) & 255);
            if (std::abs(x - y) > 2) {
                ++n;
                break;
            }
        }
    return n;
}

class ScrollTest : public ::testing::Test {
  protected:
    struct Options {
        float wheel = 0;
        int loaded = kColumns * kRows;  // tiles before this index show their picture
        bool overlay = false;           // a window over the grid
    };
    struct Built {
        std::unique_ptr<FrameSnapshot> frame;
        FrameDigest digest;
        float scrollY = 0;
    };

    void SetUp() override {
        _context = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(kWidth, kHeight);
        installKeyMap(io);
        applyStyle(1.0f);
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        TextureUpdate atlas;
        atlas.id = kFontTexture;
        atlas.width = w;
        atlas.height = h;
        atlas.rgba.assign(pixels, pixels + std::size_t(w) * h * 4);
        io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(std::uintptr_t(kFontTexture)));
        // Pictures: gradients with a diagonal stripe, so a row out of place shows.
        std::vector<TextureUpdate> updates{std::move(atlas)};
        for (int p = 0; p < kPictures; ++p) {
            TextureUpdate t;
            t.id = kFirstPicture + std::uint64_t(p);
            t.width = t.height = 48;
            for (int y = 0; y < 48; ++y)
                for (int x = 0; x < 48; ++x) {
                    const bool stripe = (x + y + p * 7) % 16 < 3;
                    t.rgba.insert(t.rgba.end(),
                                  {static_cast<unsigned char>(stripe ? 255 : x * 5),
                                   static_cast<unsigned char>(y * 5 + p * 40),
                                   static_cast<unsigned char>(stripe ? 0 : 200 - p * 50), 255});
                }
            updates.push_back(std::move(t));
        }
        for (const auto& u : updates) {
            _movedRaster.apply(u);
            _wholeRaster.apply(u);
        }
    }
    void TearDown() override { ImGui::DestroyContext(_context); }

    // One frame of a screen with a grid of tiles in the engine's scroll area, as the upload
    // screen draws its pictures: rounded pictures with a shade and a label, or placeholders.
    Built build(const Options& o) {
        ImGuiIO& io = ImGui::GetIO();
        io.DeltaTime = 1.0f / 30;
        io.MousePos = ImVec2(150, 150);
        io.MouseWheel = o.wheel;
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(kWidth, kHeight));
        ImGui::Begin("screen", nullptr, ImGuiWindowFlags_NoDecoration);
        ImGui::SetCursorScreenPos(ImVec2(20, 30));
        ui::beginScrollArea("##grid", ImVec2(300, 220));
        const float tile = 58, spacing = 10;
        ImGuiListClipper clipper;
        clipper.Begin(kRows, tile + spacing);
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(spacing, spacing));
        while (clipper.Step())
            for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
                const ImVec2 start = ImGui::GetCursorScreenPos();
                ImDrawList* list = ImGui::GetWindowDrawList();
                for (int col = 0; col < kColumns; ++col) {
                    const int index = row * kColumns + col;
                    const ImVec2 min(start.x + col * (tile + spacing), start.y);
                    const ImVec2 max(min.x + tile, min.y + tile);
                    list->AddRect(ImVec2(min.x - 1, min.y), ImVec2(max.x + 1, max.y + 2),
                                  IM_COL32(0, 0, 0, 30), 9, 0, 3);
                    if (index < o.loaded)
                        list->AddImageRounded(
                            reinterpret_cast<ImTextureID>(
                                std::uintptr_t(kFirstPicture + std::uint64_t(index % kPictures))),
                            min, max, ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE, 8);
                    else
                        list->AddRectFilled(min, max, IM_COL32(0xEE, 0xEE, 0xF1, 0xFF), 8);
                    list->AddText(ImVec2(min.x + 4, min.y + 4), IM_COL32(255, 255, 255, 255),
                                  std::to_string(index).c_str());
                }
                ImGui::SetCursorScreenPos(start);
                ImGui::Dummy(ImVec2(tile, tile));
            }
        ImGui::PopStyleVar();
        clipper.End();
        const float scrollY = ImGui::GetScrollY();
        ui::endScrollArea();
        ImGui::End();
        if (o.overlay) {
            ImGui::SetNextWindowPos(ImVec2(200, 120));
            ImGui::SetNextWindowSize(ImVec2(150, 60));
            ImGui::Begin("over", nullptr, ImGuiWindowFlags_NoDecoration);
            ImGui::TextUnformatted("passing over");
            ImGui::End();
        }
        ImGui::Render();
        ImDrawData* data = ImGui::GetDrawData();
        Built b;
        b.digest = digestRenderedFrame(*data, kFontTexture);
        b.frame = std::make_unique<FrameSnapshot>();
        b.frame->displayPos = data->DisplayPos;
        b.frame->displaySize = data->DisplaySize;
        b.frame->framebufferScale = ImVec2(1, 1);
        b.frame->clearColour = IM_COL32(0xF6, 0xF6, 0xF8, 0xFF);
        for (int i = 0; i < data->CmdListsCount; ++i)
            b.frame->lists.emplace_back(data->CmdLists[i]->CloneOutput());
        b.scrollY = scrollY;
        return b;
    }

    Canvas _moved, _whole;
    CpuRasteriser _movedRaster, _wholeRaster;

  private:
    ImGuiContext* _context = nullptr;
};

TEST_F(ScrollTest, ScrolledFramesMovedAndDrawnInPartEqualFramesDrawnWhole) {
    struct Step {
        const char* what;
        Options options;
        int frames;  // built one after another with these options
    };
    const int all = kColumns * kRows;
    const Step steps[] = {
        {"still", {}, 2},
        {"a wheel step down, gliding", {-1, all, false}, 1},
        {"gliding on", {0, all, false}, 6},
        {"pictures arrive while gliding", {-2, 30, false}, 1},
        {"and the rest of them", {0, all, false}, 4},
        {"a window over the grid", {-1, all, true}, 3},
        {"the window goes", {0, all, false}, 3},
        {"back up", {3, all, false}, 8},
    };
    Built last = build({});
    _movedRaster.render(*last.frame, _moved.target());
    int movedFrames = 0, plainMoves = 0;
    for (const Step& step : steps)
        for (int f = 0; f < step.frames; ++f) {
            SCOPED_TRACE(std::string(step.what) + ", frame " + std::to_string(f));
            Built next = build(f == 0 ? step.options
                                      : Options{0, step.options.loaded, step.options.overlay});
            const FrameChange change = changeBetween(last.digest, next.digest);
            const float dy = last.scrollY - next.scrollY;
            // The grid's fill hides the screen below it, so every whole-unit scroll moves, but
            // for a frame in which a window opened or closed (drawn whole).
            const bool sameWindows = last.digest.lists.size() == next.digest.lists.size();
            EXPECT_EQ(change.shift.has_value(), dy != 0 && sameWindows) << "scrolled by " << dy;
            if (change.shift) {
                ++movedFrames;
                EXPECT_EQ(change.shift->dy, dy);
                // Nothing but the scroll changed: inside the moved rectangle only the rows it
                // uncovered are drawn (the scrollbar beside it is a part of its own).
                const bool plain = step.options.loaded == all && !step.options.overlay && f > 0;
                if (plain) {
                    ++plainMoves;
                    const ImVec4& rect = change.shift->rect;
                    double drawn = 0;
                    for (const ImVec4& part : change.shift->damage) {
                        const ImVec4 inside = intersect(part, rect);
                        if (!isEmpty(inside))
                            drawn += double(inside.z - inside.x) * (inside.w - inside.y);
                    }
                    EXPECT_EQ(drawn, std::fabs(dy) * (rect.z - rect.x));
                }
            }
            next.frame->damage = change.damage;
            next.frame->shift = change.shift;
            _movedRaster.update(*next.frame, _moved.target());
            _wholeRaster.render(*next.frame, _whole.target());
            EXPECT_EQ(differing(_moved, _whole), 0);
            last = std::move(next);
        }
    EXPECT_GE(movedFrames, 15);
    EXPECT_GE(plainMoves, 5);
}

TEST_F(ScrollTest, FramesThatNeverReachedTheScreenMoveAndRepaintWithTheOneThatDid) {
    // The presenter skips frames the UI thread made while it was busy: their moves and damage
    // reach it folded into the newest frame.
    struct Case {
        const char* what;
        std::vector<Options> posted;  // after the frame on screen
    };
    const int all = kColumns * kRows;
    const Case cases[] = {
        {"two moves", {{-1, all, false}, {0, all, false}, {0, all, false}}},
        {"a move, then pictures", {{-1, 20, false}, {0, 20, false}, {0, all, false}}},
        {"pictures, then a move", {{0, 20, false}, {-1, 20, false}, {0, 24, false}}},
        {"down and up", {{-2, all, false}, {0, all, false}, {3, all, false}, {0, all, false}}},
        {"a window, then a move", {{0, all, true}, {-1, all, false}, {0, all, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Built last = build({0, 20, false});
        _movedRaster.render(*last.frame, _moved.target());
        FrameMailbox mailbox;
        for (const Options& o : c.posted) {
            Built next = build(o);
            const FrameChange change = changeBetween(last.digest, next.digest);
            next.frame->damage = change.damage;
            next.frame->shift = change.shift;
            last.digest = std::move(next.digest);
            last.scrollY = next.scrollY;
            mailbox.post(std::move(next.frame));
        }
        auto frame = mailbox.take().frame;
        ASSERT_TRUE(frame);
        _movedRaster.update(*frame, _moved.target());
        _wholeRaster.render(*frame, _whole.target());
        EXPECT_EQ(differing(_moved, _whole), 0);
        // Let the glide come to rest before the next case.
        for (int i = 0; i < 30; ++i) build({0, all, false});
    }
}

}  // namespace
}  // namespace orvel::engine
