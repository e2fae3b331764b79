/*
 * Rasterises frame snapshots on the CPU into a 32-bit pixel buffer whose pixels hold red, green
 * and blue in bits 16, 8 and 0. apply keeps textures converted from RGBA bytes into packed texels
 * with red in the low byte, the same order as ImGui colours. update chooses what to redraw: when a
 * frame has both damage and a shift, it moves the scrolled pixels with shiftPixels and redraws
 * only the damage parts; otherwise it redraws the damage. render clears the region to the clear
 * colour, then walks every draw command, drawing aligned quads as rectangles and everything else
 * as triangles, each clipped to the command's scissor and the region.
 */
#include "platform/cpu_raster.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace orvel::engine {
namespace {

// A texel with every channel at 255. Modulating by it changes nothing, and the samplers return it
// when a command has no texture.
constexpr std::uint32_t kWhite = 0xFFFFFFFFu;

// Half-open pixel bounds: columns x0 to x1 - 1, rows y0 to y1 - 1.
struct Clip {
    int x0, y0, x1, y1;
};

// Divides a product of two bytes by 255, rounding down, without a division: 255 * 128 = 32640
// gives (32640 + 1 + 127) >> 8 = 128.
inline std::uint32_t div255(std::uint32_t x) {
    return (x + 1 + (x >> 8)) >> 8;
}

struct Rgba {
    std::uint32_t r, g, b, a;
};

inline Rgba unpack(ImU32 c) {
    return {c & 255, (c >> 8) & 255, (c >> 16) & 255, c >> 24};
}

// Multiplies each channel by the matching texel channel out of 255; a white texel returns the
// colour unchanged.
inline Rgba modulate(Rgba c, std::uint32_t texel) {
    if (texel == kWhite) return c;
    return {div255(c.r * (texel & 255)), div255(c.g * ((texel >> 8) & 255)),
            div255(c.b * ((texel >> 16) & 255)), div255(c.a * (texel >> 24))};
}

// Source-over onto a pixel with no alpha of its own. Each channel becomes (s * a + d * (255 - a))
// / 255, so red 255 at alpha 128 over black gives 128. Fully transparent sources leave the pixel,
// and opaque ones replace it.
inline void blend(std::uint32_t& d, Rgba s) {
    if (s.a == 0) return;
    if (s.a == 255) {
        d = (s.r << 16) | (s.g << 8) | s.b;
        return;
    }
    const std::uint32_t ia = 255 - s.a;
    const std::uint32_t r = div255(s.r * s.a + ((d >> 16) & 255) * ia);
    const std::uint32_t g = div255(s.g * s.a + ((d >> 8) & 255) * ia);
    const std::uint32_t b = div255(s.b * s.a + (d & 255) * ia);
    d = (r << 16) | (g << 8) | b;
}

// One colour over a run of pixels: the bulk of a frame (backgrounds, cards, buttons).
void fillSpan(std::uint32_t* row, int x0, int x1, Rgba s) {
    if (s.a == 0 || x0 >= x1) return;
    if (s.a == 255) {
        std::fill(row + x0, row + x1, (s.r << 16) | (s.g << 8) | s.b);
        return;
    }
    // Red and blue share one multiply in 16-bit lanes; a lane never exceeds 255 * 255 + 128.
    const std::uint32_t ia = 255 - s.a;
    // The 0x80 bias in each lane, together with adding the lane shifted down by 8 before the final
    // shift, rounds the division by 255 to nearest instead of truncating.
    const std::uint32_t rb = ((s.r << 16) | s.b) * s.a + 0x00800080u;
    const std::uint32_t g = s.g * s.a + 0x80u;
    for (int x = x0; x < x1; ++x) {
        const std::uint32_t d = row[x];
        std::uint32_t lanes = (d & 0x00FF00FFu) * ia + rb;
        lanes = ((lanes + ((lanes >> 8) & 0x00FF00FFu)) >> 8) & 0x00FF00FFu;
        std::uint32_t green = ((d >> 8) & 0xFFu) * ia + g;
        green = (green + (green >> 8)) >> 8;
        row[x] = lanes | (green << 8);
    }
}

// Two channels at a time (0x00FF00FF lanes); f in 0..255 is q's weight out of 256.
inline std::uint32_t lerpTexel(std::uint32_t p, std::uint32_t q, std::uint32_t f) {
    const std::uint32_t rb =
        (((p & 0x00FF00FFu) * (256 - f) + (q & 0x00FF00FFu) * f) >> 8) & 0x00FF00FFu;
    const std::uint32_t ag =
        (((p >> 8) & 0x00FF00FFu) * (256 - f) + ((q >> 8) & 0x00FF00FFu) * f) & 0xFF00FF00u;
    return rb | ag;
}

}  // namespace

// The texture id travels inside ImTextureID as an integer. An unknown id gives null, which render
// treats as an untextured command.
const CpuRasteriser::Texture* CpuRasteriser::texture(ImTextureID id) const {
    auto it = _textures.find(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(id)));
    return it == _textures.end() ? nullptr : &it->second;
}

// destroy removes the id, if present. A create with a zero or negative size, or with fewer than
// width * height * 4 bytes, is ignored and leaves any texture of that id as it was. A valid create
// replaces an existing texture of the same id.
void CpuRasteriser::apply(const TextureUpdate& update) {
    if (update.kind == TextureUpdate::Kind::destroy) {
        _textures.erase(update.id);
        return;
    }
    const std::size_t count = std::size_t(std::max(update.width, 0)) * std::max(update.height, 0);
    if (count == 0 || update.rgba.size() < count * 4) return;
    Texture& t = _textures[update.id];
    t.width = update.width;
    t.height = update.height;
    t.texels.resize(count);
    const unsigned char* p = update.rgba.data();
    for (std::size_t i = 0; i < count; ++i, p += 4)
        t.texels[i] = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                      std::uint32_t(p[3]) << 24;
}

namespace {

// With no texels, both samplers return white, so drawing modulated by them uses the vertex colour
// alone.
struct Sampler {
    const std::uint32_t* texels = nullptr;
    int width = 1, height = 1;

    // s, t: texel space in 16.16 fixed point, texel centres at integers.
    std::uint32_t bilinear(std::int32_t s, std::int32_t t) const {
        if (!texels) return kWhite;
        int x0 = s >> 16, y0 = t >> 16;
        const std::uint32_t fx = (std::uint32_t(s) >> 8) & 255, fy = (std::uint32_t(t) >> 8) & 255;
        int x1 = x0 + 1, y1 = y0 + 1;
        x0 = std::clamp(x0, 0, width - 1);
        x1 = std::clamp(x1, 0, width - 1);
        y0 = std::clamp(y0, 0, height - 1);
        y1 = std::clamp(y1, 0, height - 1);
        const std::uint32_t* r0 = texels + std::size_t(y0) * width;
        const std::uint32_t* r1 = texels + std::size_t(y1) * width;
        return lerpTexel(lerpTexel(r0[x0], r0[x1], fx), lerpTexel(r1[x0], r1[x1], fx), fy);
    }

    // No bounds check; every caller clamps y first.
    const std::uint32_t* row(int y) const { return texels + std::size_t(y) * width; }

    // Picks one texel for draws whose texture coordinate is the same at every vertex, such as
    // ImGui's solid shapes, which all point at one texel.
    std::uint32_t nearest(ImVec2 uv) const {
        if (!texels) return kWhite;
        const int x = std::clamp(int(std::floor(uv.x * width)), 0, width - 1);
        const int y = std::clamp(int(std::floor(uv.y * height)), 0, height - 1);
        return texels[std::size_t(y) * width + x];
    }
};

// Rounds to 16.16 fixed point: 1.5 becomes 98304.
inline std::int32_t fixed(double v) {
    return std::int32_t(std::lround(v * 65536.0));
}

// Pixels whose centres lie in [lo, hi): the first and one past the last.
inline int firstCentreAtOrAfter(double v) {
    return int(std::ceil(v - 0.5));
}

// The two texels left and right of a column's sample point, and the right one's weight.
struct Tap {
    int left, right;
    std::uint32_t weight;
};

// Holds one draw command's state: target, clip, sampler and coordinate transform. columns is
// scratch storage shared by every command of a render, so rect reuses its allocation.
struct Drawer {
    const RasterTarget& target;
    Clip clip;
    Sampler sampler;
    ImVec2 offset;  // display position
    ImVec2 scale;   // framebuffer scale
    std::vector<Tap>& columns;

    // Display coordinates to framebuffer pixels: subtract the display position, then multiply by
    // the framebuffer scale.
    ImVec2 at(const ImDrawVert& v) const {
        return ImVec2((v.pos.x - offset.x) * scale.x, (v.pos.y - offset.y) * scale.y);
    }
    std::uint32_t* row(int y) const { return target.pixels + std::size_t(y) * target.stride; }

    // An axis-aligned rectangle with texture coordinates along its axes and one colour: glyphs,
    // images and solid rectangles, drawn without per-pixel edge tests.
    void rect(const ImDrawVert& a, const ImDrawVert& c) {
        const ImVec2 pa = at(a), pc = at(c);
        // Covers the pixels whose centres lie inside the rectangle, limited by the clip. A zero
        // width or height gives an empty range and returns, so the divisions below never see a
        // zero span.
        const int x0 = std::max(clip.x0, firstCentreAtOrAfter(std::min(pa.x, pc.x)));
        const int x1 = std::min(clip.x1, firstCentreAtOrAfter(std::max(pa.x, pc.x)));
        const int y0 = std::max(clip.y0, firstCentreAtOrAfter(std::min(pa.y, pc.y)));
        const int y1 = std::min(clip.y1, firstCentreAtOrAfter(std::max(pa.y, pc.y)));
        if (x0 >= x1 || y0 >= y1) return;
        const Rgba colour = unpack(a.col);
        if (colour.a == 0) return;
        // The same texture coordinate at both corners means a single texel, as for a solid
        // rectangle: one modulated colour fills each row.
        if (a.uv.x == c.uv.x && a.uv.y == c.uv.y) {
            const Rgba solid = modulate(colour, sampler.nearest(a.uv));
            for (int y = y0; y < y1; ++y) fillSpan(row(y), x0, x1, solid);
            return;
        }
        // Texel coordinates at pixel centres, linear along each axis: the horizontal taps are
        // the same for every row, so they are worked out once.
        const double dsdx = double(c.uv.x - a.uv.x) * sampler.width / (pc.x - pa.x);
        const double dtdy = double(c.uv.y - a.uv.y) * sampler.height / (pc.y - pa.y);
        // The -0.5 puts texel centres at whole numbers, which is what the taps and bilinear
        // weights expect.
        const double s0 = double(a.uv.x) * sampler.width + (x0 + 0.5 - pa.x) * dsdx - 0.5;
        const double t0 = double(a.uv.y) * sampler.height + (y0 + 0.5 - pa.y) * dtdy - 0.5;
        // An unknown texture draws the rectangle in its vertex colour alone.
        if (!sampler.texels) {
            for (int y = y0; y < y1; ++y) fillSpan(row(y), x0, x1, colour);
            return;
        }
        columns.resize(std::size_t(x1 - x0));
        std::int32_t s = fixed(s0);
        const std::int32_t ds = fixed(dsdx);
        for (auto& tap : columns) {
            const int left = s >> 16;
            tap.left = std::clamp(left, 0, sampler.width - 1);
            tap.right = std::clamp(left + 1, 0, sampler.width - 1);
            tap.weight = (std::uint32_t(s) >> 8) & 255;
            s += ds;
        }
        // When the vertex colour is opaque white, texels are used as they are and modulation is
        // skipped.
        const bool white = a.col == kWhite;
        for (int y = y0; y < y1; ++y) {
            const std::int32_t t = fixed(t0 + (y - y0) * dtdy);
            const int top = t >> 16;
            const std::uint32_t fy = (std::uint32_t(t) >> 8) & 255;
            const std::uint32_t* r0 = sampler.row(std::clamp(top, 0, sampler.height - 1));
            const std::uint32_t* r1 = sampler.row(std::clamp(top + 1, 0, sampler.height - 1));
            std::uint32_t* out = row(y) + x0;
            for (const Tap& tap : columns) {
                std::uint32_t texel =
                    tap.weight ? lerpTexel(r0[tap.left], r0[tap.right], tap.weight) : r0[tap.left];
                if (fy) {
                    const std::uint32_t below =
                        tap.weight ? lerpTexel(r1[tap.left], r1[tap.right], tap.weight)
                                   : r1[tap.left];
                    texel = lerpTexel(texel, below, fy);
                }
                // Fully transparent texels, such as the space around a glyph, leave the pixel
                // untouched.
                if ((texel >> 24) != 0) {
                    if (white) {
                        // Opaque texels are written directly, with red and blue swapped from texel
                        // order (red low) into pixel order (red at bit 16).
                        if ((texel >> 24) == 255)
                            *out =
                                ((texel & 0xFF) << 16) | (texel & 0xFF00) | ((texel >> 16) & 0xFF);
                        else
                            blend(*out, unpack(texel));
                    } else {
                        blend(*out, modulate(colour, texel));
                    }
                }
                ++out;
            }
        }
    }

    // If the vertices turn the other way, two are swapped so the area is positive and every edge
    // function is non-negative inside. The bounding box covers pixel centres within the vertices'
    // extent, limited by the clip. Each row then narrows it to the run where all three edges
    // agree, and colour and texture coordinates are interpolated across that run.
    void triangle(const ImDrawVert& va, const ImDrawVert& vb, const ImDrawVert& vc) {
        const ImDrawVert* v[3] = {&va, &vb, &vc};
        ImVec2 p[3] = {at(va), at(vb), at(vc)};
        double area = double(p[1].x - p[0].x) * (p[2].y - p[0].y) -
                      double(p[1].y - p[0].y) * (p[2].x - p[0].x);
        if (area == 0) return;
        if (area < 0) {
            std::swap(v[1], v[2]);
            std::swap(p[1], p[2]);
            area = -area;
        }
        const double minX = std::min({p[0].x, p[1].x, p[2].x});
        const double maxX = std::max({p[0].x, p[1].x, p[2].x});
        const double minY = std::min({p[0].y, p[1].y, p[2].y});
        const double maxY = std::max({p[0].y, p[1].y, p[2].y});
        const int bx0 = std::max(clip.x0, firstCentreAtOrAfter(minX));
        const int bx1 = std::min(clip.x1, int(std::floor(maxX - 0.5)) + 1);
        const int by0 = std::max(clip.y0, firstCentreAtOrAfter(minY));
        const int by1 = std::min(clip.y1, int(std::floor(maxY - 0.5)) + 1);
        if (bx0 >= bx1 || by0 >= by1) return;

        // Edge a->b is E(x, y) = A x + B y + C, non-negative inside. A pixel centre on an edge
        // shared by two triangles belongs to exactly one of them, so translucent fans do not
        // show their seams.
        struct Edge {
            double a, b, c;
        } edges[3];
        for (int i = 0; i < 3; ++i) {
            const ImVec2 a = p[i], b = p[(i + 1) % 3];
            edges[i].a = -(double(b.y) - a.y);
            edges[i].b = double(b.x) - a.x;
            edges[i].c = (double(b.y) - a.y) * a.x - (double(b.x) - a.x) * a.y;
        }

        // Attribute planes: value = base + ddx * (x - x0) + ddy * (y - y0).
        auto plane = [&](double f0, double f1, double f2, double* ddx, double* ddy) {
            *ddx = ((f1 - f0) * (p[2].y - p[0].y) - (f2 - f0) * (p[1].y - p[0].y)) / area;
            *ddy = ((f2 - f0) * (p[1].x - p[0].x) - (f1 - f0) * (p[2].x - p[0].x)) / area;
        };
        // Constant colour and constant texture coordinate each allow per-pixel work to be skipped;
        // when both hold, each row is a single fillSpan.
        const bool flatColour = v[0]->col == v[1]->col && v[1]->col == v[2]->col;
        const bool flatUv = v[0]->uv.x == v[1]->uv.x && v[1]->uv.x == v[2]->uv.x &&
                            v[0]->uv.y == v[1]->uv.y && v[1]->uv.y == v[2]->uv.y;
        const std::uint32_t flatTexel = flatUv ? sampler.nearest(v[0]->uv) : kWhite;

        // Each varying colour channel becomes a plane: its value at vertex 0 plus per-pixel steps
        // in x and y. These are found from the three vertex values by dividing by the doubled
        // area, which is positive here.
        double cBase[4] = {}, cDx[4] = {}, cDy[4] = {};
        if (!flatColour) {
            Rgba c[3] = {unpack(v[0]->col), unpack(v[1]->col), unpack(v[2]->col)};
            const std::uint32_t Rgba::*channel[4] = {&Rgba::r, &Rgba::g, &Rgba::b, &Rgba::a};
            for (int k = 0; k < 4; ++k) {
                cBase[k] = c[0].*channel[k];
                plane(c[0].*channel[k], c[1].*channel[k], c[2].*channel[k], &cDx[k], &cDy[k]);
            }
        }
        // Texture coordinates become texel positions minus 0.5, matching what bilinear expects,
        // with their own x and y steps.
        double sBase = 0, sDx = 0, sDy = 0, tBase = 0, tDx = 0, tDy = 0;
        if (!flatUv) {
            const double w = sampler.width, h = sampler.height;
            sBase = v[0]->uv.x * w - 0.5;
            tBase = v[0]->uv.y * h - 0.5;
            plane(sBase, v[1]->uv.x * w - 0.5, v[2]->uv.x * w - 0.5, &sDx, &sDy);
            plane(tBase, v[1]->uv.y * h - 0.5, v[2]->uv.y * h - 0.5, &tDx, &tDy);
        }
        const Rgba flat = modulate(unpack(v[0]->col), flatTexel);
        // A triangle with one colour and one texel that is fully transparent draws nothing.
        if (flatColour && flatUv && flat.a == 0) return;
        // An opaque white triangle over a varying texture, such as a rounded image, qualifies for
        // the faster per-row path below.
        const bool picture = flatColour && !flatUv && v[0]->col == kWhite && sampler.texels;

        for (int y = by0; y < by1; ++y) {
            const double yc = y + 0.5;
            double lo = bx0, hi = bx1;
            double left = -1e30, right = 1e30;
            bool empty = false;
            // A sloped edge bounds the row's run on the left (a > 0) or on the right (a < 0). A
            // horizontal edge either keeps the whole row or empties it. A centre exactly on a
            // horizontal edge counts only when b is positive, which gives the shared edge to
            // exactly one of the two triangles.
            for (const Edge& e : edges) {
                const double k = e.b * yc + e.c;
                if (e.a > 0) {
                    left = std::max(left, -k / e.a);  // x >= bound
                } else if (e.a < 0) {
                    right = std::min(right, -k / e.a);  // x < bound
                } else if (k < 0 || (k == 0 && e.b < 0)) {
                    empty = true;
                }
            }
            if (empty) continue;
            // The left bound is inclusive and the right one exclusive, the rule that keeps a pixel
            // centre on a shared sloped edge from being drawn twice.
            lo = std::max(lo, std::ceil(left - 0.5));
            hi = std::min(hi, std::ceil(right - 0.5));
            const int x0 = int(lo), x1 = int(hi);
            if (x0 >= x1) continue;
            std::uint32_t* r = row(y);
            if (flatColour && flatUv) {
                fillSpan(r, x0, x1, flat);
                continue;
            }
            // The attributes are evaluated at the run's first pixel centre relative to vertex 0,
            // then stepped by their x gradient for each pixel.
            const double dx = x0 + 0.5 - p[0].x, dy = yc - p[0].y;
            float col[4], colStep[4];
            for (int k = 0; k < 4; ++k) {
                col[k] = float(cBase[k] + cDx[k] * dx + cDy[k] * dy);
                colStep[k] = float(cDx[k]);
            }
            std::int32_t s = fixed(sBase + sDx * dx + sDy * dy),
                         t = fixed(tBase + tDx * dx + tDy * dy);
            const std::int32_t ds = fixed(sDx), dt = fixed(tDx);
            // When t does not change along the row, the two texture rows are the same for every
            // pixel, so they are looked up once.
            if (picture && dt == 0) {
                // A picture in an opaque white, its texture rows along the pixel rows (a rounded
                // tile): the two texture rows are the same for the whole span. The same texels,
                // weights and blending as below.
                const int top = t >> 16;
                const std::uint32_t fy = (std::uint32_t(t) >> 8) & 255;
                const std::uint32_t* r0 = sampler.row(std::clamp(top, 0, sampler.height - 1));
                const std::uint32_t* r1 = sampler.row(std::clamp(top + 1, 0, sampler.height - 1));
                const int last = sampler.width - 1;
                for (int x = x0; x < x1; ++x, s += ds) {
                    const int left = s >> 16;
                    const std::uint32_t fx = (std::uint32_t(s) >> 8) & 255;
                    const int a = std::clamp(left, 0, last), b = std::clamp(left + 1, 0, last);
                    const std::uint32_t texel =
                        lerpTexel(lerpTexel(r0[a], r0[b], fx), lerpTexel(r1[a], r1[b], fx), fy);
                    if ((texel >> 24) == 255)
                        r[x] = ((texel & 0xFF) << 16) | (texel & 0xFF00) | ((texel >> 16) & 0xFF);
                    else
                        blend(r[x], unpack(texel));
                }
                continue;
            }
            for (int x = x0; x < x1; ++x) {
                Rgba c = flat;
                if (!flatColour) {
                    auto channel = [&](int k) {
                        // Interpolated channels are clamped to 0..255 and rounded, since planes
                        // can step slightly past the vertex values at the edges.
                        return std::uint32_t(std::clamp(col[k], 0.0f, 255.0f) + 0.5f);
                    };
                    c = modulate({channel(0), channel(1), channel(2), channel(3)}, flatTexel);
                    for (int k = 0; k < 4; ++k) col[k] += colStep[k];
                }
                if (!flatUv) {
                    c = modulate(c, sampler.bilinear(s, t));
                    s += ds;
                    t += dt;
                }
                blend(r[x], c);
            }
        }
    }
};

// ImGui writes a rectangle as vertices a b c d (clockwise from the top left) and indices
// a b c a c d; such a quad is drawn as one rectangle when its edges and texture axes are
// aligned and its corners share one colour.
bool alignedQuad(const ImDrawVert* vtx, const ImDrawIdx* idx, const ImDrawVert** a,
                 const ImDrawVert** c) {
    if (idx[0] != idx[3] || idx[2] != idx[4]) return false;
    const ImDrawVert& va = vtx[idx[0]];
    const ImDrawVert& vb = vtx[idx[1]];
    const ImDrawVert& vc = vtx[idx[2]];
    const ImDrawVert& vd = vtx[idx[5]];
    if (va.col != vb.col || va.col != vc.col || va.col != vd.col) return false;
    const bool rows = va.pos.y == vb.pos.y && vc.pos.y == vd.pos.y && va.pos.x == vd.pos.x &&
                      vb.pos.x == vc.pos.x && va.uv.y == vb.uv.y && vc.uv.y == vd.uv.y &&
                      va.uv.x == vd.uv.x && vb.uv.x == vc.uv.x;
    if (!rows) return false;
    *a = &va;
    *c = &vc;
    return true;
}

}  // namespace

// Moves the rows of the shift's rectangle by dy pixels, within the columns and rows given by
// movedPixels. It refuses, returning false, when there is no buffer, nothing to move, or the
// rectangle reaches outside the target; the caller then redraws instead. For dy = 3, row y takes
// the contents of row y - 3.
bool shiftPixels(const RasterTarget& target, const PixelShift& shift) {
    const PixelRect to = movedPixels(shift);
    if (!target.pixels || to.empty() || shift.rect.x0 < 0 || shift.rect.y0 < 0 ||
        shift.rect.x1 > target.width || shift.rect.y1 > target.height)
        return false;
    const std::size_t bytes = std::size_t(to.width()) * sizeof(std::uint32_t);
    auto row = [&](int y) { return target.pixels + std::size_t(y) * target.stride + to.x0; };
    // Rows are taken before they are overwritten: from the far end when moving down.
    if (shift.dy > 0)
        for (int y = to.y1 - 1; y >= to.y0; --y) std::memmove(row(y), row(y - shift.dy), bytes);
    else
        for (int y = to.y0; y < to.y1; ++y) std::memmove(row(y), row(y - shift.dy), bytes);
    return true;
}

// Returns the pixel rectangle that changed, so only that part needs presenting. After a successful
// move, this encloses the moved rectangle and every redrawn damage part. If the move cannot be
// done, the union of the damage and the shifted rectangle is redrawn in full. Without a shift, the
// frame's damage, as damageToPixels converts it, is redrawn.
PixelRect CpuRasteriser::update(const FrameSnapshot& frame, const RasterTarget& target) {
    auto pixels = [&](const Damage& d) {
        return damageToPixels(d, frame.displayPos, frame.framebufferScale, target.width,
                              target.height);
    };
    auto draw = [&](const PixelRect& p) {
        if (p.empty()) return;
        const int region[4] = {p.x0, p.y0, p.x1, p.y1};
        render(frame, target, region);
    };
    if (frame.damage && frame.shift) {
        const auto shift = shiftToPixels(*frame.shift, frame.displayPos, frame.framebufferScale,
                                         target.width, target.height);
        if (shift && shiftPixels(target, *shift)) {
            PixelRect changed = shift->rect;
            for (const ImVec4& part : frame.shift->damage) {
                const PixelRect p = pixels(part);
                draw(p);
                changed = enclose(changed, p);
            }
            return changed;
        }
        // Not moved: drawn instead.
        const PixelRect p = pixels(unite(*frame.damage, frame.shift->rect));
        draw(p);
        return p;
    }
    const PixelRect p = pixels(frame.damage);
    draw(p);
    return p;
}

// region, when given, is x0, y0, x1, y1 in pixels, limited to the target; null draws the whole
// target. The region is cleared to the clear colour, without its alpha, before any list is drawn,
// so whatever was there is fully replaced.
void CpuRasteriser::render(const FrameSnapshot& frame, const RasterTarget& target,
                           const int* region) {
    if (!target.pixels || target.width <= 0 || target.height <= 0) return;
    Clip bounds{0, 0, target.width, target.height};
    if (region) {
        bounds = {std::max(0, region[0]), std::max(0, region[1]), std::min(target.width, region[2]),
                  std::min(target.height, region[3])};
        if (bounds.x0 >= bounds.x1 || bounds.y0 >= bounds.y1) return;
    }
    const Rgba clear = unpack(frame.clearColour);
    const std::uint32_t background = (clear.r << 16) | (clear.g << 8) | clear.b;
    for (int y = bounds.y0; y < bounds.y1; ++y)
        std::fill(target.pixels + std::size_t(y) * target.stride + bounds.x0,
                  target.pixels + std::size_t(y) * target.stride + bounds.x1, background);

    const ImVec2 scale = frame.framebufferScale;
    std::vector<Tap> columns;
    for (const auto& list : frame.lists) {
        if (!list) continue;
        const ImDrawVert* vertices = list->VtxBuffer.Data;
        const ImDrawIdx* indices = list->IdxBuffer.Data;
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            // Callbacks belong to the thread that built the frame; clones keep none we can run.
            if (cmd.UserCallback || cmd.ElemCount == 0) continue;
            const float cx0 = (cmd.ClipRect.x - frame.displayPos.x) * scale.x;
            const float cy0 = (cmd.ClipRect.y - frame.displayPos.y) * scale.y;
            const float cx1 = (cmd.ClipRect.z - frame.displayPos.x) * scale.x;
            const float cy1 = (cmd.ClipRect.w - frame.displayPos.y) * scale.y;
            // The same pixels a GPU scissor of the truncated rectangle would keep.
            Clip clip{std::max(bounds.x0, int(cx0)), std::max(bounds.y0, int(cy0)), 0, 0};
            clip.x1 = std::min(bounds.x1, int(cx0) + int(cx1 - cx0));
            clip.y1 = std::min(bounds.y1, int(cy0) + int(cy1 - cy0));
            if (clip.x0 >= clip.x1 || clip.y0 >= clip.y1) continue;

            // The sampler starts empty (white). It is filled only when the command's texture is
            // known, so an unknown id draws in vertex colours.
            Drawer drawer{target, clip, {}, frame.displayPos, scale, columns};
            if (const Texture* t = texture(cmd.TextureId))
                drawer.sampler = {t->texels.data(), t->width, t->height};
            const ImDrawVert* vtx = vertices + cmd.VtxOffset;
            const ImDrawIdx* idx = indices + cmd.IdxOffset;
            const ImDrawIdx* end = idx + cmd.ElemCount;
            // When six indices remain and they form an aligned quad, it is drawn as one rectangle;
            // otherwise one triangle is taken. Fewer than three trailing indices are ignored.
            while (idx + 3 <= end) {
                const ImDrawVert *a = nullptr, *c = nullptr;
                if (idx + 6 <= end && alignedQuad(vtx, idx, &a, &c)) {
                    drawer.rect(*a, *c);
                    idx += 6;
                    continue;
                }
                drawer.triangle(vtx[idx[0]], vtx[idx[1]], vtx[idx[2]]);
                idx += 3;
            }
        }
    }
}

}  // namespace orvel::engine
