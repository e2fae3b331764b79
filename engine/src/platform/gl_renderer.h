// Draws frame snapshots with OpenGL 3.3 core. Lives on the thread that owns the GL context.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "core/damage.h"
#include "core/view.h"

namespace orvel::engine {

// Framebuffer pixels per display unit: the projection stretches the display over the whole
// framebuffer, whatever scale the frame was built with.
ImVec2 framebufferScale(const FrameSnapshot& frame, int framebufferWidth, int framebufferHeight);

class GlRenderer {
  public:
    bool init();
    void shutdown();
    void apply(const TextureUpdate& update);
    // Repaints `area` (framebuffer pixels, origin at the top left) of the framebuffer with the
    // frame and leaves the rest of it as it was.
    void render(const FrameSnapshot& frame, int framebufferWidth, int framebufferHeight,
                const PixelRect& area);
    // Moves pixels of the framebuffer as `shift` says (scrolled content), through a scratch
    // texture: a framebuffer cannot be copied onto itself where source and target overlap.
    // False when it could not, and the framebuffer is as it was.
    bool shift(const PixelShift& shift, int framebufferWidth, int framebufferHeight);
    // Puts `area` of a frame drawn elsewhere (0x00RRGGBB pixels, rows top down, `stride`
    // pixels apart, framebuffer-sized) into the framebuffer. The pixels go to a texture that
    // keeps them, so `area` may be smaller than `show`, the part of the framebuffer to fill.
    bool putPixels(const std::uint32_t* pixels, int stride, const PixelRect& area,
                   const PixelRect& show, int framebufferWidth, int framebufferHeight);

  private:
    unsigned _program = 0, _vao = 0, _vbo = 0, _ebo = 0;
    unsigned _scratchFbo = 0, _scratchTexture = 0;
    int _scratchWidth = 0, _scratchHeight = 0;
    unsigned _canvasFbo = 0, _canvasTexture = 0;
    int _canvasWidth = 0, _canvasHeight = 0;
    int _locTexture = -1, _locProjection = -1;
    std::unordered_map<std::uint64_t, unsigned> _textures;
};

}  // namespace orvel::engine
