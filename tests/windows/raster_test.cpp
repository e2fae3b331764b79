// The CPU rasteriser of the Windows view: coverage at pixel centres, seams, clipping, texture
// sampling and blending, on hand-made draw lists.
#include <gtest/gtest.h>

#include <initializer_list>

#include "platform/cpu_raster.h"

namespace orvel::engine {
namespace {

// Each test hand-builds a frame of one draw list and one command with `frame`, renders it with a
// fresh or reused `CpuRasteriser` into a zeroed 32 by 32 `Canvas`, and then counts or probes
// pixels. Expectations write pixels as 0xRRGGBB with the top byte zero, so opaque red is 0xFF0000
// and the black clear colour reads as 0. Only the texture test feeds the rasteriser state across
// renders: a texture applied once serves every case until it is destroyed.
constexpr int kSize = 32;
// Id under which the texture test registers and then destroys its 2 by 2 texture; `frame` defaults
// to 0 for untextured commands.
constexpr std::uint64_t kTexture = 7;

// Square, unpadded, row-major pixel buffer that starts all zero and is handed to the rasteriser as
// its target.
struct Canvas {
    std::vector<std::uint32_t> pixels = std::vector<std::uint32_t>(kSize * kSize);
    // All three size arguments are kSize because the buffer is square with no row padding.
    RasterTarget target() { return {pixels.data(), kSize, kSize, kSize}; }
    // Index is y * kSize + x with no bounds check, so callers keep x and y in 0..31.
    std::uint32_t at(int x, int y) const { return pixels[std::size_t(y) * kSize + x]; }
    int count(std::uint32_t colour) const {
        return int(std::count(pixels.begin(), pixels.end(), colour));
    }
};

// Builds one vertex; u and v default to 0.5 for draws that don't set them.
ImDrawVert vert(float x, float y, ImU32 col, float u = 0.5f, float v = 0.5f) {
    ImDrawVert d;
    d.pos = ImVec2(x, y);
    d.uv = ImVec2(u, v);
    d.col = col;
    return d;
}

// One list with one command; black background unless said otherwise.
std::unique_ptr<FrameSnapshot> frame(std::initializer_list<ImDrawVert> vertices,
                                     std::initializer_list<ImDrawIdx> indices,
                                     ImVec4 clip = ImVec4(0, 0, kSize, kSize),
                                     std::uint64_t texture = 0,
                                     ImU32 clear = IM_COL32(0, 0, 0, 255)) {
    // displaySize matches the canvas so positions map one to one onto pixels.
    auto f = std::make_unique<FrameSnapshot>();
    f->displaySize = ImVec2(kSize, kSize);
    f->clearColour = clear;
    DrawListCopy list(IM_NEW(ImDrawList)(nullptr));
    for (const auto& v : vertices) list->VtxBuffer.push_back(v);
    for (auto i : indices) list->IdxBuffer.push_back(i);
    ImDrawCmd cmd;
    cmd.ClipRect = clip;
    // The integer id is carried through uintptr_t because ImTextureID is a pointer type here.
    cmd.TextureId = reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(texture));
    // ElemCount covers every index, so the single command draws the whole list.
    cmd.ElemCount = unsigned(indices.size());
    list->CmdBuffer.push_back(cmd);
    f->lists.push_back(std::move(list));
    return f;
}

// Pixel centres sit at n + 0.5. Integral 4..14 covers centres 4.5..13.5, so pixels 4..13.
// Half-pixel 4.5..14.5 includes the centre 4.5 on its left edge and excludes 14.5 on its right
// edge, so again 4..13. Fractional 4.6..14.4 first covers centre 5.5, so pixels 5..13.
TEST(WinRaster, CoversExactlyThePixelsWhoseCentresLieInside) {
    struct Case {
        const char* what;
        float x0, y0, x1, y1;
        // False cases use the rectangle index order 0,1,2,0,2,3; true cases list the same two
        // triangles as 0,1,2,2,3,0.
        bool triangles;  // drawn as two triangles instead of an aligned quad
        int firstX, lastX;
    } const cases[] = {
        {"integral quad", 4, 4, 14, 14, false, 4, 13},
        {"half-pixel quad", 4.5f, 4.5f, 14.5f, 14.5f, false, 4, 13},
        {"fractional quad", 4.6f, 4.6f, 14.4f, 14.4f, false, 5, 13},
        {"integral triangles", 4, 4, 14, 14, true, 4, 13},
        {"half-pixel triangles", 4.5f, 4.5f, 14.5f, 14.5f, true, 4, 13},
    };
    const ImU32 red = IM_COL32(255, 0, 0, 255);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CpuRasteriser raster;
        Canvas canvas;
        auto f = c.triangles ? frame({vert(c.x0, c.y0, red), vert(c.x1, c.y0, red),
                                      vert(c.x1, c.y1, red), vert(c.x0, c.y1, red)},
                                     {0, 1, 2, 2, 3, 0})
                             : frame({vert(c.x0, c.y0, red), vert(c.x1, c.y0, red),
                                      vert(c.x1, c.y1, red), vert(c.x0, c.y1, red)},
                                     {0, 1, 2, 0, 2, 3});
        raster.render(*f, canvas.target());
        const int side = c.lastX - c.firstX + 1;
        // The filled area is a square: side 10 gives 100 red pixels, and the fractional case's
        // side 9 gives 81.
        EXPECT_EQ(canvas.count(0xFF0000), side * side);
        EXPECT_EQ(canvas.at(c.firstX, c.firstX), 0xFF0000u);
        EXPECT_EQ(canvas.at(c.lastX, c.lastX), 0xFF0000u);
        // The neighbours just outside each edge must keep the black clear colour.
        EXPECT_EQ(canvas.at(c.firstX - 1, c.firstX), 0x000000u);
        EXPECT_EQ(canvas.at(c.lastX + 1, c.lastX), 0x000000u);
    }
}

// A translucent square made of two triangles: the shared diagonal is blended once, like the rest.
TEST(WinRaster, TranslucentFansShowNoSeams) {
    CpuRasteriser raster;
    Canvas canvas;
    const ImU32 half = IM_COL32(255, 255, 255, 128);
    // Irregular fractional corners make the diagonal 0-2 cross pixel centres at odd places, where
    // a doubly covered pixel would be blended twice.
    auto f = frame({vert(3.3f, 2.7f, half), vert(27.1f, 5.2f, half), vert(25.9f, 29.4f, half),
                    vert(1.8f, 26.6f, half)},
                   {0, 1, 2, 2, 3, 0});
    raster.render(*f, canvas.target());
    // One blend of alpha 128 white over black gives 0x80 per channel. A second blend would give
    // about 0xC0, which the loop below rejects. The lower bound proves the quad was drawn at all.
    EXPECT_GT(canvas.count(0x808080), 400);
    for (std::uint32_t p : canvas.pixels) EXPECT_TRUE(p == 0x808080 || p == 0) << std::hex << p;
}

TEST(WinRaster, ClipRectangleBoundsEveryCommand) {
    CpuRasteriser raster;
    Canvas canvas;
    const ImU32 green = IM_COL32(0, 255, 0, 255);
    // The quad covers the whole canvas, so only the clip rectangle limits what is drawn.
    auto f = frame({vert(0, 0, green), vert(kSize, 0, green), vert(kSize, kSize, green),
                    vert(0, kSize, green)},
                   {0, 1, 2, 0, 2, 3}, ImVec4(5, 6, 15.9f, 16));
    raster.render(*f, canvas.target());
    // Columns 5..14 and rows 6..15 remain, 10 by 10. Pixel 15's centre 15.5 is inside 15.9, yet it
    // stays clear, so the fractional clip edge does not follow the pixel-centre rule of the
    // geometry.
    EXPECT_EQ(canvas.count(0x00FF00), 10 * 10);
    EXPECT_EQ(canvas.at(5, 6), 0x00FF00u);
    EXPECT_EQ(canvas.at(14, 15), 0x00FF00u);
    EXPECT_EQ(canvas.at(15, 15), 0u);
    EXPECT_EQ(canvas.at(4, 6), 0u);
}

// Texels are modulated by the vertex colour and blended by their alpha; at one texel per pixel
// the picture comes out exactly.
TEST(WinRaster, TexturesAreSampledModulatedAndBlended) {
    CpuRasteriser raster;
    TextureUpdate texture;
    texture.id = kTexture;
    texture.width = 2;
    texture.height = 2;
    // Texels in row order: opaque red, opaque green, opaque blue, and white with alpha 0.
    texture.rgba = {255,    0, 0,   255, /**/ 0,   255, 0,   255,
                    /**/ 0, 0, 255, 255, /**/ 255, 255, 255, 0};
    raster.apply(texture);
    // The first update leaves kind at its default, and the count shows that default adds the
    // texture.
    ASSERT_EQ(raster.textureCount(), 1u);

    struct Case {
        const char* what;
        ImU32 colour;
        std::uint32_t topLeft, topRight, bottomLeft, bottomRight;
    } const cases[] = {
        {"white vertices", IM_COL32(255, 255, 255, 255), 0xFF0000, 0x00FF00, 0x0000FF, 0x000000},
        {"half-bright vertices", IM_COL32(128, 128, 128, 255), 0x800000, 0x008000, 0x000080,
         0x000000},
        {"half-alpha vertices", IM_COL32(255, 255, 255, 128), 0x800000, 0x008000, 0x000080,
         0x000000},
    };
    // The rasteriser and its texture are shared across cases, while each case gets a fresh canvas.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Canvas canvas;
        // The quad spans 10..12 with uv 0..1, so each of the four pixels samples exactly one
        // texel.
        auto f = frame({vert(10, 10, c.colour, 0, 0), vert(12, 10, c.colour, 1, 0),
                        vert(12, 12, c.colour, 1, 1), vert(10, 12, c.colour, 0, 1)},
                       {0, 1, 2, 0, 2, 3}, ImVec4(0, 0, kSize, kSize), kTexture);
        raster.render(*f, canvas.target());
        EXPECT_EQ(canvas.at(10, 10), c.topLeft);
        EXPECT_EQ(canvas.at(11, 10), c.topRight);
        EXPECT_EQ(canvas.at(10, 11), c.bottomLeft);
        EXPECT_EQ(canvas.at(11, 11), c.bottomRight);  // fully transparent texel
        // Only three pixels change: the transparent texel blends to nothing over black. With
        // half-bright or half-alpha vertices, 255 * 128 / 255 gives 0x80 in the lit channel.
        EXPECT_EQ(canvas.count(0), kSize * kSize - 3);
    }

    TextureUpdate gone;
    gone.kind = TextureUpdate::Kind::destroy;
    gone.id = kTexture;
    raster.apply(gone);
    EXPECT_EQ(raster.textureCount(), 0u);
}

// Anti-aliased edges fade alpha across a triangle: the colour follows the vertices linearly.
TEST(WinRaster, VertexColoursAreInterpolated) {
    CpuRasteriser raster;
    Canvas canvas;
    // Left vertices are black and right ones red, over a blue clear. The two triangles share a
    // diagonal, so row 20 crosses both and checks that they agree.
    auto f = frame(
        {vert(0, 0, IM_COL32(0, 0, 0, 255)), vert(kSize, 0, IM_COL32(255, 0, 0, 255)),
         vert(kSize, kSize, IM_COL32(255, 0, 0, 255)), vert(0, kSize, IM_COL32(0, 0, 0, 255))},
        {0, 1, 2, 2, 3, 0}, ImVec4(0, 0, kSize, kSize), 0, IM_COL32(0, 0, 255, 255));
    raster.render(*f, canvas.target());
    for (int x : {0, 8, 16, 31}) {
        // Expected red at pixel centre x + 0.5 is rounded: x=0 gives 3.98, so 4; x=16 gives
        // 131.48, so 131; x=31 gives 251.0, so 251. The tolerance is 1.
        const int expected = int((x + 0.5) * 255 / kSize + 0.5);
        const int red = int(canvas.at(x, 20) >> 16);
        EXPECT_NEAR(red, expected, 1) << "x " << x;
        // Zero green and blue also prove the opaque quad hid every bit of the blue clear.
        EXPECT_EQ(canvas.at(x, 20) & 0xFFFF, 0u) << "x " << x;
    }
}

// A frame that changed only in part is drawn only there; the rest keeps the frame before.
TEST(WinRaster, RegionLeavesTheRestOfTheTargetAlone) {
    CpuRasteriser raster;
    Canvas canvas;
    const ImU32 green = IM_COL32(0, 255, 0, 255);
    // An empty frame whose clear colour is red paints the whole canvas red.
    auto whole = frame({}, {}, ImVec4(0, 0, kSize, kSize), 0, IM_COL32(255, 0, 0, 255));
    raster.render(*whole, canvas.target());
    ASSERT_EQ(canvas.count(0xFF0000), kSize * kSize);

    auto next = frame({vert(0, 0, green), vert(kSize, 0, green), vert(kSize, kSize, green),
                       vert(0, kSize, green)},
                      {0, 1, 2, 0, 2, 3});
    // The expectations read the region as x0, y0, x1, y1 with exclusive ends: x 4..11 and y 6..9,
    // 8 by 4, so 32 pixels.
    const int region[4] = {4, 6, 12, 10};
    raster.render(*next, canvas.target(), region);
    EXPECT_EQ(canvas.count(0x00FF00), 8 * 4);
    EXPECT_EQ(canvas.at(4, 6), 0x00FF00u);
    EXPECT_EQ(canvas.at(11, 9), 0x00FF00u);
    // Column 12 lies outside the region and keeps the previous frame's red, even though the new
    // frame clears to black and covers everything.
    EXPECT_EQ(canvas.at(12, 9), 0xFF0000u);
    EXPECT_EQ(canvas.count(0xFF0000), kSize * kSize - 8 * 4);
}

}  // namespace
}  // namespace orvel::engine
