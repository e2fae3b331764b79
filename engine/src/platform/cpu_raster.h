// Draws frame snapshots on the CPU: textured, vertex-coloured triangles with clip rectangles,
// blended the way ImGui's GPU back ends blend (source alpha over). The target is a top-down
// 32-bit BGRX buffer, the layout of a Windows DIB section, so the result goes to the screen with
// one GDI blit; no GPU or OpenGL driver is involved.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/damage.h"
#include "core/view.h"

namespace orvel::engine {

struct RasterTarget {
    std::uint32_t* pixels = nullptr;  // 0x00RRGGBB per pixel, rows top to bottom
    int width = 0;
    int height = 0;
    int stride = 0;  // pixels per row
};

// Moves pixels of the target as `shift` says (scrolled content); a shift that does not lie
// inside the target moves nothing and answers false.
bool shiftPixels(const RasterTarget& target, const PixelShift& shift);

class CpuRasteriser {
  public:
    // Texture updates, in the order the engine made them.
    void apply(const TextureUpdate& update);
    // Clears the target with the frame's clear colour and draws every list; with `region`
    // (x0, y0, x1, y1 in target pixels) only that part, the rest of the target left as it was.
    void render(const FrameSnapshot& frame, const RasterTarget& target,
                const int* region = nullptr);
    // Turns a target that holds the frame before into `frame`: moves what scrolled and draws
    // the damage (all of it for a frame without damage). Returns the pixels that changed.
    PixelRect update(const FrameSnapshot& frame, const RasterTarget& target);

    std::size_t textureCount() const { return _textures.size(); }

  private:
    struct Texture {
        int width = 0;
        int height = 0;
        std::vector<std::uint32_t> texels;  // ImU32 layout: 0xAABBGGRR
    };

    const Texture* texture(ImTextureID id) const;

    std::unordered_map<std::uint64_t, Texture> _textures;
};

}  // namespace orvel::engine
