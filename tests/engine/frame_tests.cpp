// What makes frames cheap: photos decoded already reduced, and frames compared with the one on
// screen so that only what changed is repainted.
#include <gtest/gtest.h>
#include <imgui.h>
#include <stb_image_write.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "core/damage.h"
#include "core/images.h"
#include "core/jpeg.h"

namespace fs = std::filesystem;
using namespace orvel::engine;

namespace {

TEST(JpegTest, ReductionIsTheLargestThatStillCoversTheTarget) {
    struct Case {
        int width, height, targetWidth, targetHeight, expect;
    };
    const Case cases[] = {
        {4000, 3000, 224, 168, 8},  // a photo as a tile: an eighth is plenty
        {4000, 3000, 600, 450, 4},  // an eighth (500) would have to be enlarged
        {801, 601, 101, 76, 8},     // reduced sizes round up
        {800, 600, 101, 75, 4},
        {100, 100, 100, 100, 1},    // already the size asked for
        {0, 0, 10, 10, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        EXPECT_EQ(jpegScaleDenominator(c.width, c.height, c.targetWidth, c.targetHeight), c.expect);
    }
}

class JpegFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/engine_frame_XXXXXX";
        _dir = ::mkdtemp(pattern);
    }
    void TearDown() override { fs::remove_all(_dir); }

    std::string writeJpeg(const std::string& name, int w, int h, int channels, const unsigned char* colour) {
        std::vector<unsigned char> pixels(std::size_t(w) * h * channels);
        for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = colour[i % channels];
        auto path = (_dir / name).string();
        EXPECT_TRUE(stbi_write_jpg(path.c_str(), w, h, channels, pixels.data(), 90));
        return path;
    }

private:
    fs::path _dir;
};

TEST_F(JpegFileTest, PhotosAreDecodedReducedThenFittedWithTheirColours) {
    struct Case {
        int channels;
        unsigned char colour[3];
    };
    const Case cases[] = {{3, {10, 200, 30}}, {1, {140, 0, 0}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channels);
        auto path = writeJpeg("p" + std::to_string(c.channels) + ".jpg", 1600, 1200, c.channels, c.colour);
        ASSERT_TRUE(looksLikeJpeg(path));
        int w = 0, h = 0, fw = 0, fh = 0;
        auto reduced = decodeJpegScaled(path, 100, 100, &w, &h, &fw, &fh);
        ASSERT_FALSE(reduced.empty()) << "libjpeg reads the file";
        EXPECT_EQ(w, 200) << "an eighth: 1600 / 8";
        EXPECT_EQ(h, 150);
        EXPECT_EQ(fw, 1600);
        EXPECT_EQ(fh, 1200);

        std::string error;
        auto out = decodePicture(path, 100, 100, &w, &h, &error);
        ASSERT_EQ(out.size(), 100u * 75 * 4) << error;
        EXPECT_EQ(w, 100);
        EXPECT_EQ(h, 75);
        const unsigned char* centre = &out[(37 * 100 + 50) * 4];
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(centre[k], c.colour[c.channels == 1 ? 0 : k], 6) << "component " << k;
        EXPECT_EQ(centre[3], 255);
    }
}

// ---------------------------------------------------------------------------------------------
// Damage between frames, on frames drawn by ImGui itself.

class DamageTest : public ::testing::Test {
protected:
    void SetUp() override {
        _context = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(800, 600);
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    }
    void TearDown() override { ImGui::DestroyContext(_context); }

    // One frame: a full-screen window with a rectangle, and optionally a second window on top.
    FrameDigest frame(ImVec2 rectAt, bool popup, ImU32 colour = IM_COL32(200, 0, 0, 255)) {
        ImGui::GetIO().DeltaTime = 1.0f / 60;
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(800, 600));
        ImGui::Begin("screen", nullptr, ImGuiWindowFlags_NoDecoration);
        ImGui::GetWindowDrawList()->AddRectFilled(rectAt, ImVec2(rectAt.x + 50, rectAt.y + 40), colour);
        ImGui::End();
        if (popup) {
            ImGui::SetNextWindowPos(ImVec2(300, 300));
            ImGui::SetNextWindowSize(ImVec2(100, 100));
            ImGui::Begin("popup", nullptr, ImGuiWindowFlags_NoDecoration);
            ImGui::End();
        }
        ImGui::Render();
        return digestFrame(*ImGui::GetDrawData());
    }

private:
    ImGuiContext* _context = nullptr;
};

TEST_F(DamageTest, OnlyWhatChangedIsRepainted) {
    const FrameDigest first = frame(ImVec2(100, 100), false);
    // Nothing moved: nothing to repaint.
    EXPECT_TRUE(isEmpty(damageBetween(first, frame(ImVec2(100, 100), false))));

    // A changed colour repaints the window's list, which is the whole screen here...
    const ImVec4 recoloured = damageBetween(first, frame(ImVec2(100, 100), false, IM_COL32(0, 0, 200, 255)));
    EXPECT_FALSE(isEmpty(recoloured));
    EXPECT_LE(recoloured.x, 100);
    EXPECT_GE(recoloured.z, 150);
    // ...bounded by the display.
    EXPECT_GE(recoloured.x, 0);
    EXPECT_LE(recoloured.z, 800);
    EXPECT_LE(recoloured.w, 600);
}

TEST_F(DamageTest, DifferentListsOrSizesRepaintEverything) {
    struct Case {
        const char* what;
        bool popupBefore, popupAfter;
        ImVec2 sizeAfter;
    };
    const Case cases[] = {
        {"a window opens", false, true, ImVec2(800, 600)},
        {"a window closes", true, false, ImVec2(800, 600)},
        {"the display grows", false, false, ImVec2(900, 600)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ImGui::GetIO().DisplaySize = ImVec2(800, 600);
        const FrameDigest before = frame(ImVec2(10, 10), c.popupBefore);
        ImGui::GetIO().DisplaySize = c.sizeAfter;
        const ImVec4 damage = damageBetween(before, frame(ImVec2(10, 10), c.popupAfter));
        EXPECT_EQ(damage.x, 0);
        EXPECT_EQ(damage.y, 0);
        EXPECT_EQ(damage.z, c.sizeAfter.x);
        EXPECT_EQ(damage.w, c.sizeAfter.y);
    }
}

TEST(DamageRectTest, ChangedListRepaintsWhereItWasAndWhereItIs) {
    // Two lists; only the second changes and moves.
    FrameDigest before, after;
    before.displaySize = after.displaySize = ImVec2(800, 600);
    before.lists = {{1, ImVec4(0, 0, 800, 600)}, {2, ImVec4(10, 10, 60, 50)}};
    after.lists = {{1, ImVec4(0, 0, 800, 600)}, {3, ImVec4(200, 300, 250, 340)}};
    const ImVec4 damage = damageBetween(before, after);
    EXPECT_EQ(damage.x, 10);
    EXPECT_EQ(damage.y, 10);
    EXPECT_EQ(damage.z, 250);
    EXPECT_EQ(damage.w, 340);
}

}  // namespace
