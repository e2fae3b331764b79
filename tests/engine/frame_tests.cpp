// What makes frames cheap: photos decoded already reduced, and frames compared with the one on
// screen so that only what changed is repainted.
#include <gtest/gtest.h>
#include <imgui.h>
#include <stb_image_write.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <semaphore>
#include <thread>

#include "core/damage.h"
#include "core/frame_mailbox.h"
#include "core/images.h"
#include "core/jpeg.h"

namespace fs = std::filesystem;
using namespace orvel::engine;

namespace orvel::engine {
// For the assertions' messages.
void PrintTo(const PixelRect& r, std::ostream* out) {
    *out << "(" << r.x0 << ", " << r.y0 << ")-(" << r.x1 << ", " << r.y1 << ")";
}
}  // namespace orvel::engine

namespace {

TEST(JpegTest, ReductionIsTheLargestThatStillCoversTheTarget) {
    struct Case {
        int width, height, targetWidth, targetHeight, expect;
    };
    const Case cases[] = {
        {4000, 3000, 224, 168, 8},  // a photo as a tile: an eighth is plenty
        {4000, 3000, 600, 450, 4},  // an eighth (500) would have to be enlarged
        {801, 601, 101, 76, 8},     // reduced sizes round up
        {800, 600, 101, 75, 4},    {100, 100, 100, 100, 1},  // already the size asked for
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

    fs::path dir() const { return _dir; }
    static std::string readBytes(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string writeJpeg(const std::string& name, int w, int h, int channels,
                          const unsigned char* colour) {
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
        auto path =
            writeJpeg("p" + std::to_string(c.channels) + ".jpg", 1600, 1200, c.channels, c.colour);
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
// Pictures too large to decode: refused from their header, whatever the file's own size.

std::uint32_t crc32(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void putBigEndian(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += char((v >> shift) & 0xFF);
}

// A zlib stream of `n` zero bytes: one fixed-Huffman block of a literal and then copies of 258
// bytes at distance 1, 13 bits each; a few hundred kilobytes for gigabytes of pixels.
std::string zlibOfZeros(std::size_t n) {
    std::string out = "\x78\x01";
    std::uint32_t bits = 0;
    int count = 0;
    auto put = [&](std::uint32_t value, int width) {  // least significant bit first
        bits |= value << count;
        count += width;
        while (count >= 8) {
            out += char(bits & 0xFF);
            bits >>= 8;
            count -= 8;
        }
    };
    auto code = [&](std::uint32_t value, int width) {  // Huffman codes go most significant first
        for (int i = width - 1; i >= 0; --i) put((value >> i) & 1u, 1);
    };
    put(1, 1);  // last block
    put(1, 2);  // fixed codes
    std::size_t left = n;
    if (left > 0) {
        code(0x30, 8);  // literal 0
        --left;
    }
    for (; left >= 258; left -= 258) {
        code(0xC5, 8);  // length 258
        code(0, 5);     // distance 1
    }
    for (; left > 0; --left) code(0x30, 8);
    code(0, 7);  // end of block
    if (count > 0) put(0, 8 - count);
    putBigEndian(out, std::uint32_t((n % 65521) << 16 | 1));  // Adler-32 of zeros
    return out;
}

std::string pngChunk(const char* type, const std::string& data) {
    std::string chunk;
    putBigEndian(chunk, std::uint32_t(data.size()));
    std::string body = std::string(type) + data;
    chunk += body;
    putBigEndian(chunk, crc32(body));
    return chunk;
}

// A PNG whose header says width x height; with `wholeData`, a complete black picture of one bit
// per pixel, otherwise a header that lies about a few bytes of data.
std::string pngFile(std::uint32_t width, std::uint32_t height, bool wholeData, int bitDepth,
                    int colourType) {
    std::string header;
    putBigEndian(header, width);
    putBigEndian(header, height);
    header += char(bitDepth);
    header += char(colourType);
    header += std::string(3, '\0');
    const std::size_t row = 1 + (std::size_t(width) * bitDepth + 7) / 8;
    return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header) +
           pngChunk("IDAT", zlibOfZeros(wholeData ? row * height : 64)) + pngChunk("IEND", "");
}

TEST_F(JpegFileTest, PicturesBeyondThePixelLimitAreRefusedFromTheirHeader) {
    // A small JPEG whose frame header is rewritten to claim 65000 x 65000: even an eighth of that
    // is 66 megapixels.
    const unsigned char grey[3] = {128, 128, 128};
    std::string jpeg = readBytes(writeJpeg("small.jpg", 16, 16, 3, grey));
    const std::size_t sof = jpeg.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    for (std::size_t at : {sof + 5, sof + 7}) {
        jpeg[at] = char(0xFD);
        jpeg[at + 1] = char(0xE8);
    }
    struct Case {
        const char* name;
        std::string bytes;
        const char* size;
    };
    const Case cases[] = {
        {"huge.png", pngFile(30000, 30000, true, 1, 0), "30000x30000"},  // real, and 700 KB on disk
        {"lying.png", pngFile(16000, 16000, false, 8, 6), "16000x16000"},  // claims 1 GB of pixels
        {"lying.jpg", jpeg, "65000x65000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir() / c.name;
        std::ofstream(path, std::ios::binary) << c.bytes;
        EXPECT_LT(fs::file_size(path), 1u << 20);
        int w = 0, h = 0;
        std::string error;
        EXPECT_TRUE(decodePicture(path.string(), 200, 200, &w, &h, &error).empty());
        EXPECT_NE(error.find(std::string("too large to show (") + c.size), std::string::npos)
            << error;
    }
    // Under the limit, the same kind of picture is shown.
    const auto fits = dir() / "fits.png";
    std::ofstream(fits, std::ios::binary) << pngFile(2000, 1000, true, 1, 0);
    int w = 0, h = 0;
    std::string error;
    auto out = decodePicture(fits.string(), 200, 200, &w, &h, &error);
    EXPECT_EQ(out.size(), 200u * 100 * 4) << error;
    EXPECT_EQ(out.empty() ? -1 : out[0], 0) << "black";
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
        ImGui::GetWindowDrawList()->AddRectFilled(rectAt, ImVec2(rectAt.x + 50, rectAt.y + 40),
                                                  colour);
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
    const ImVec4 recoloured =
        damageBetween(first, frame(ImVec2(100, 100), false, IM_COL32(0, 0, 200, 255)));
    EXPECT_FALSE(isEmpty(recoloured));
    EXPECT_LE(recoloured.x, 100);
    EXPECT_GE(recoloured.z, 150);
    // ...bounded by the display.
    EXPECT_GE(recoloured.x, 0);
    EXPECT_LE(recoloured.z, 800);
    EXPECT_LE(recoloured.w, 600);
}

TEST_F(DamageTest, ShapeKeptRepaintsOnlyTheTrianglesThatChanged) {
    // The rectangle moves, or changes colour, inside the list of a whole-screen window (as a
    // scrollbar grab does in the list of the screen): where it was and where it is, no more.
    struct Case {
        const char* what;
        ImVec2 to;
        ImU32 colour;
        ImVec4 expected;
    };
    const ImU32 red = IM_COL32(200, 0, 0, 255);
    const Case cases[] = {
        {"moved", ImVec2(130, 110), red, ImVec4(100, 100, 180, 150)},
        {"recoloured", ImVec2(100, 100), IM_COL32(0, 0, 200, 255), ImVec4(100, 100, 150, 140)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FrameDigest before = frame(ImVec2(100, 100), false, red);
        const ImVec4 damage = damageBetween(before, frame(c.to, false, c.colour));
        EXPECT_EQ(damage.x, c.expected.x);
        EXPECT_EQ(damage.y, c.expected.y);
        EXPECT_EQ(damage.z, c.expected.z);
        EXPECT_EQ(damage.w, c.expected.w);
    }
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
    before.lists = {{1, ImVec4(0, 0, 800, 600), {}}, {2, ImVec4(10, 10, 60, 50), {}}};
    after.lists = {{1, ImVec4(0, 0, 800, 600), {}}, {3, ImVec4(200, 300, 250, 340), {}}};
    const ImVec4 damage = damageBetween(before, after);
    EXPECT_EQ(damage.x, 10);
    EXPECT_EQ(damage.y, 10);
    EXPECT_EQ(damage.z, 250);
    EXPECT_EQ(damage.w, 340);
}

// ---------------------------------------------------------------------------------------------
// From damage to the pixels a view repaints, and the hand-over of frames to the view.

TEST(DamagePixelsTest, TouchedPixelsPaddedByOneAndClampedToTheSurface) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        Damage damage;
        ImVec2 origin, scale;
        PixelRect expected;  // on a 100 x 80 surface
    };
    const Case cases[] = {
        {"whole frame", std::nullopt, {0, 0}, {1, 1}, {0, 0, 100, 80}},
        {"empty", ImVec4(10, 10, 10, 20), {0, 0}, {1, 1}, {}},
        {"inverted", ImVec4(30, 30, 20, 40), {0, 0}, {1, 1}, {}},
        {"inside, fractional edges",
         ImVec4(10.2f, 20.5f, 30, 40.7f),
         {0, 0},
         {1, 1},
         {9, 19, 31, 42}},
        {"at the corner", ImVec4(0, 0, 5, 5), {0, 0}, {1, 1}, {0, 0, 6, 6}},
        {"past the far edges", ImVec4(90, 70, 150, 200), {0, 0}, {1, 1}, {89, 69, 100, 80}},
        {"wholly outside", ImVec4(200, 200, 300, 300), {0, 0}, {1, 1}, {}},
        {"wholly before", ImVec4(-50, -50, -10, -10), {0, 0}, {1, 1}, {}},
        {"beyond what an int holds",
         ImVec4(-1e30f, -1e30f, 1e30f, 1e30f),
         {0, 0},
         {1, 1},
         {0, 0, 100, 80}},
        {"infinite", ImVec4(-inf, 5, inf, 6), {0, 0}, {1, 1}, {0, 4, 100, 7}},
        {"not a number", ImVec4(nan, 0, 10, 10), {0, 0}, {1, 1}, {}},
        {"scaled by two", ImVec4(10.2f, 5, 20, 10.25f), {0, 0}, {2, 2}, {19, 9, 41, 22}},
        {"scaled by one and a half",
         ImVec4(10, 10, 20, 20),
         {0, 0},
         {1.5f, 1.5f},
         {14, 14, 31, 31}},
        {"scaled past the surface", ImVec4(40, 30, 60, 50), {0, 0}, {2, 2}, {79, 59, 100, 80}},
        {"display shifted", ImVec4(60, 60, 70, 70), {50, 50}, {1, 1}, {9, 9, 21, 21}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(damageToPixels(c.damage, c.origin, c.scale, 100, 80), c.expected);
    }
    // A surface that has no pixels yet gets no repaint.
    EXPECT_TRUE(damageToPixels(std::nullopt, {0, 0}, {1, 1}, 0, 80).empty());
    EXPECT_TRUE(damageToPixels(ImVec4(0, 0, 10, 10), {0, 0}, {1, 1}, -5, 80).empty());
}

std::unique_ptr<FrameSnapshot> frameWith(Damage damage, ImU32 tag = 0) {
    auto frame = std::make_unique<FrameSnapshot>();
    frame->displaySize = ImVec2(800, 600);
    frame->damage = damage;
    frame->clearColour = tag;
    return frame;
}

TEST(FrameMailboxTest, FrameReplacingOneNeverShownRepaintsBothChanges) {
    struct Case {
        const char* what;
        std::vector<Damage> posted;  // before the view takes
        Damage expected;
    };
    const Case cases[] = {
        {"one frame", {ImVec4(10, 10, 20, 20)}, ImVec4(10, 10, 20, 20)},
        {"overlapping", {ImVec4(10, 10, 50, 50), ImVec4(30, 30, 80, 60)}, ImVec4(10, 10, 80, 60)},
        {"adjacent", {ImVec4(0, 0, 10, 10), ImVec4(10, 0, 20, 10)}, ImVec4(0, 0, 20, 10)},
        {"apart", {ImVec4(0, 0, 10, 10), ImVec4(700, 500, 710, 520)}, ImVec4(0, 0, 710, 520)},
        {"three in a row",
         {ImVec4(100, 100, 110, 110), ImVec4(5, 200, 6, 201), ImVec4(300, 0, 301, 1)},
         ImVec4(5, 0, 301, 201)},
        {"empty then changed",
         {ImVec4(0, 0, 0, 0), ImVec4(10, 10, 20, 20)},
         ImVec4(10, 10, 20, 20)},
        {"whole then part", {std::nullopt, ImVec4(10, 10, 20, 20)}, std::nullopt},
        {"part then whole", {ImVec4(10, 10, 20, 20), std::nullopt}, std::nullopt},
        {"whole, part, part", {std::nullopt, ImVec4(1, 1, 2, 2), ImVec4(3, 3, 4, 4)}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FrameMailbox mailbox;
        ImU32 tag = 0;
        for (const Damage& d : c.posted) mailbox.post(frameWith(d, ++tag));
        auto [textures, frame] = mailbox.take();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->clearColour, tag) << "the newest frame is the one drawn";
        ASSERT_EQ(frame->damage.has_value(), c.expected.has_value());
        if (c.expected) {
            EXPECT_EQ(frame->damage->x, c.expected->x);
            EXPECT_EQ(frame->damage->y, c.expected->y);
            EXPECT_EQ(frame->damage->z, c.expected->z);
            EXPECT_EQ(frame->damage->w, c.expected->w);
        }
        EXPECT_FALSE(mailbox.take().frame) << "taken once";
        // A frame after the take only carries its own changes: the earlier one was shown.
        mailbox.post(frameWith(ImVec4(40, 40, 41, 41)));
        const auto later = mailbox.take().frame;
        ASSERT_TRUE(later && later->damage);
        EXPECT_EQ(later->damage->x, 40);
        EXPECT_EQ(later->damage->z, 41);
    }
}

TEST(FrameMailboxTest, TexturesArriveInOrderBeforeTheFrameAndOneWakeUpPerTake) {
    auto texture = [](std::uint64_t id, TextureUpdate::Kind kind = TextureUpdate::Kind::create) {
        TextureUpdate t;
        t.kind = kind;
        t.id = id;
        return t;
    };
    FrameMailbox mailbox;
    std::vector<TextureUpdate> first;
    first.push_back(texture(1));
    first.push_back(texture(2));
    EXPECT_TRUE(mailbox.post(std::move(first))) << "the view has nothing yet: wake it";
    EXPECT_FALSE(mailbox.post(frameWith(ImVec4(0, 0, 1, 1)))) << "already woken";
    std::vector<TextureUpdate> second;
    second.push_back(texture(1, TextureUpdate::Kind::destroy));
    second.push_back(texture(3));
    EXPECT_FALSE(mailbox.post(std::move(second)));
    EXPECT_FALSE(mailbox.post(std::vector<TextureUpdate>{})) << "nothing to hand over";

    auto [textures, frame] = mailbox.take();
    ASSERT_EQ(textures.size(), 4u);
    const std::uint64_t ids[] = {1, 2, 1, 3};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(textures[i].id, ids[i]) << i;
    EXPECT_EQ(textures[2].kind, TextureUpdate::Kind::destroy);
    EXPECT_TRUE(frame);

    // Textures alone are delivered too; after each take the next post wakes the view again.
    std::vector<TextureUpdate> third;
    third.push_back(texture(4));
    EXPECT_TRUE(mailbox.post(std::move(third)));
    auto alone = mailbox.take();
    EXPECT_EQ(alone.textures.size(), 1u);
    EXPECT_FALSE(alone.frame);
    EXPECT_TRUE(mailbox.post(frameWith(ImVec4(0, 0, 1, 1))));
    EXPECT_FALSE(mailbox.post(nullptr));
}

TEST(FrameMailboxTest, ViewOnAnotherThreadMissesNoChangeAndNoWakeUp) {
    // The UI thread posts frames, each changing one column of pixels, as fast as it can; the view
    // takes whenever it is woken. Whatever it skipped, the frames it drew repaint every column,
    // and the last frame always reaches it.
    constexpr int kFrames = 2000;
    FrameMailbox mailbox;
    std::counting_semaphore<> wakeUps(0);
    std::thread ui([&] {
        for (int i = 1; i <= kFrames; ++i)
            if (mailbox.post(frameWith(ImVec4(float(i), 0, float(i + 1), 1), ImU32(i))))
                wakeUps.release();
    });
    std::vector<bool> repainted(kFrames + 2, false);
    ImU32 last = 0;
    while (last != kFrames) {
        if (!wakeUps.try_acquire_for(std::chrono::seconds(10))) break;
        auto frame = mailbox.take().frame;
        if (!frame) continue;  // taken already with an earlier wake-up
        ASSERT_TRUE(frame->damage);
        EXPECT_GT(frame->clearColour, last) << "frames arrive newest last";
        last = frame->clearColour;
        for (int x = int(frame->damage->x); x < int(frame->damage->z); ++x) repainted[x] = true;
    }
    ui.join();
    EXPECT_EQ(last, ImU32(kFrames)) << "the last frame was never handed over";
    for (int i = 1; i <= kFrames; ++i) EXPECT_TRUE(repainted[i]) << "column " << i;
}

}  // namespace
