// Draws frame snapshots with OpenGL through one shader program and one vertex array whose vertex
// and index buffers are refilled for each draw list, with GL textures kept per engine texture id.
// init must succeed before render, which redraws only a given area under the scissor. shift moves
// scrolled pixels through a scratch texture, and putPixels uploads pixels drawn on the CPU to a
// canvas texture and blits them to the screen. Every method takes rectangles with the origin at
// the top left and turns them into GL's bottom-left origin itself. shutdown deletes every GL
// object and zeroes its name.
#define GL_GLEXT_PROTOTYPES 1
#include "platform/gl_renderer.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>

#include "core/damage.h"

namespace orvel::engine {
namespace {

// Reads ImDrawVert's position, uv and colour; the projection uniform maps display coordinates to
// clip space.
const char* kVertexShader = R"(#version 330 core
layout (location = 0) in vec2 position;
layout (location = 1) in vec2 uv;
layout (location = 2) in vec4 colour;
uniform mat4 projection;
out vec2 fragUv;
out vec4 fragColour;
void main() {
    fragUv = uv;
    fragColour = colour;
    gl_Position = projection * vec4(position, 0, 1);
})";

// The vertex colour is multiplied by the sampled texel, so the texture's alpha shapes the coverage
// of what is drawn.
const char* kFragmentShader = R"(#version 330 core
in vec2 fragUv;
in vec4 fragColour;
uniform sampler2D tex;
layout (location = 0) out vec4 outColour;
void main() { outColour = fragColour * texture(tex, fragUv); })";

// A failed compile is only logged, with the log cut to 511 characters; the shader name is still
// returned, and the failure shows up as a link failure in init.
unsigned compile(GLenum kind, const char* source) {
    unsigned shader = glCreateShader(kind);
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint ok = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char log[512] = {};
        glGetShaderInfoLog(shader, sizeof log, nullptr, log);
        std::fprintf(stderr, "orvel engine: shader: %s\n", log);
    }
    return shader;
}

}  // namespace

// Answers false only when linking fails. In that case no vertex array or buffers are made, and
// _program keeps its name so that shutdown can delete it.
bool GlRenderer::init() {
    unsigned vs = compile(GL_VERTEX_SHADER, kVertexShader);
    unsigned fs = compile(GL_FRAGMENT_SHADER, kFragmentShader);
    _program = glCreateProgram();
    glAttachShader(_program, vs);
    glAttachShader(_program, fs);
    glLinkProgram(_program);
    // Deleting attached shaders only marks them; they are freed together with the program.
    glDeleteShader(vs);
    glDeleteShader(fs);
    GLint ok = 0;
    glGetProgramiv(_program, GL_LINK_STATUS, &ok);
    if (!ok) return false;
    _locTexture = glGetUniformLocation(_program, "tex");
    _locProjection = glGetUniformLocation(_program, "projection");
    glGenVertexArrays(1, &_vao);
    glGenBuffers(1, &_vbo);
    glGenBuffers(1, &_ebo);
    // The element buffer binding is stored in the vertex array. The array buffer is captured per
    // attribute by glVertexAttribPointer below, so it must be bound first.
    glBindVertexArray(_vao);
    glBindBuffer(GL_ARRAY_BUFFER, _vbo);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, _ebo);
    glEnableVertexAttribArray(0);
    glEnableVertexAttribArray(1);
    glEnableVertexAttribArray(2);
    // The attributes read ImDrawVert's interleaved fields, with offsetof giving the byte offsets
    // into the bound buffer.
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, sizeof(ImDrawVert),
                          reinterpret_cast<void*>(offsetof(ImDrawVert, pos)));
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, sizeof(ImDrawVert),
                          reinterpret_cast<void*>(offsetof(ImDrawVert, uv)));
    // The colour is four normalised bytes, so 255 becomes 1.0. ImU32 0xAABBGGRR lies in memory as
    // R, G, B, A on little-endian machines, matching the vec4 order.
    glVertexAttribPointer(2, 4, GL_UNSIGNED_BYTE, GL_TRUE, sizeof(ImDrawVert),
                          reinterpret_cast<void*>(offsetof(ImDrawVert, col)));
    glBindVertexArray(0);
    return true;
}

// Each name is zero when never made and is zeroed after deletion, so a second call does nothing.
void GlRenderer::shutdown() {
    for (auto& [id, name] : _textures) glDeleteTextures(1, &name);
    _textures.clear();
    for (unsigned* fbo : {&_scratchFbo, &_canvasFbo})
        if (*fbo) glDeleteFramebuffers(1, fbo);
    for (unsigned* texture : {&_scratchTexture, &_canvasTexture})
        if (*texture) glDeleteTextures(1, texture);
    // The sizes are reset too, so the next shift or putPixels builds its texture again.
    _scratchFbo = _scratchTexture = _canvasFbo = _canvasTexture = 0;
    _scratchWidth = _scratchHeight = _canvasWidth = _canvasHeight = 0;
    if (_vbo) glDeleteBuffers(1, &_vbo);
    if (_ebo) glDeleteBuffers(1, &_ebo);
    if (_vao) glDeleteVertexArrays(1, &_vao);
    if (_program) glDeleteProgram(_program);
    _vbo = _ebo = _vao = _program = 0;
}

// Destroying an unknown id does nothing. Every other update makes a fresh GL texture, and an older
// texture of the same id is deleted only after the new one is uploaded.
void GlRenderer::apply(const TextureUpdate& update) {
    if (update.kind == TextureUpdate::Kind::destroy) {
        if (auto it = _textures.find(update.id); it != _textures.end()) {
            glDeleteTextures(1, &it->second);
            _textures.erase(it);
        }
        return;
    }
    unsigned name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // Upload rows are read with no padding between them.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // update.rgba must hold width * height * 4 bytes.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, update.width, update.height, 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, update.rgba.data());
    if (auto it = _textures.find(update.id); it != _textures.end())
        glDeleteTextures(1, &it->second);
    _textures[update.id] = name;
}

bool GlRenderer::shift(const PixelShift& shift, int fbWidth, int fbHeight) {
    // `to` is where the pixels land. The move is refused when that is empty or the source
    // rectangle reaches outside the framebuffer.
    const PixelRect to = movedPixels(shift);
    if (to.empty() || shift.rect.x0 < 0 || shift.rect.y0 < 0 || shift.rect.x1 > fbWidth ||
        shift.rect.y1 > fbHeight)
        return false;
    const int w = to.width(), h = to.height();
    // The scratch texture only ever grows, so a smaller move reuses it.
    if (!_scratchFbo || w > _scratchWidth || h > _scratchHeight) {
        // Grown to the largest move asked for, so scrolling allocates once.
        if (!_scratchFbo) glGenFramebuffers(1, &_scratchFbo);
        if (!_scratchTexture) glGenTextures(1, &_scratchTexture);
        _scratchWidth = std::max(w, _scratchWidth);
        _scratchHeight = std::max(h, _scratchHeight);
        glBindTexture(GL_TEXTURE_2D, _scratchTexture);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, _scratchWidth, _scratchHeight, 0, GL_RGBA,
                     GL_UNSIGNED_BYTE, nullptr);
        glBindFramebuffer(GL_FRAMEBUFFER, _scratchFbo);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, _scratchTexture,
                               0);
        const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        // An incomplete framebuffer is dropped and the sizes zeroed, so the next call tries again
        // from scratch.
        if (!complete) {
            glDeleteFramebuffers(1, &_scratchFbo);
            glDeleteTextures(1, &_scratchTexture);
            _scratchFbo = _scratchTexture = 0;
            _scratchWidth = _scratchHeight = 0;
            return false;
        }
    }
    // GL counts rows from the bottom. The rows that land on `to` come from dy rows above them.
    const int fromBottom = fbHeight - (to.y1 - shift.dy);
    const int toBottom = fbHeight - to.y1;
    glDisable(GL_SCISSOR_TEST);  // a blit is scissored too
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    glReadBuffer(GL_BACK);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, _scratchFbo);
    // The first blit copies the source into the scratch texture's bottom-left w by h corner, and
    // the second copies it back onto `to`; two steps keep overlapping source and target apart.
    glBlitFramebuffer(to.x0, fromBottom, to.x1, fromBottom + h, 0, 0, w, h, GL_COLOR_BUFFER_BIT,
                      GL_NEAREST);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, _scratchFbo);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    glDrawBuffer(GL_BACK);
    glBlitFramebuffer(0, 0, w, h, to.x0, toBottom, to.x1, toBottom + h, GL_COLOR_BUFFER_BIT,
                      GL_NEAREST);
    // Leaves the default framebuffer bound for both reading and drawing.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return true;
}

bool GlRenderer::putPixels(const std::uint32_t* pixels, int stride, const PixelRect& area,
                           const PixelRect& show, int fbWidth, int fbHeight) {
    // Refuses an empty framebuffer or a stride shorter than a row.
    if (fbWidth <= 0 || fbHeight <= 0 || stride < fbWidth) return false;
    // The canvas is rebuilt whenever the framebuffer size changes, and its earlier pixels are
    // lost.
    if (!_canvasFbo || fbWidth != _canvasWidth || fbHeight != _canvasHeight) {
        if (!_canvasFbo) glGenFramebuffers(1, &_canvasFbo);
        if (!_canvasTexture) glGenTextures(1, &_canvasTexture);
        glBindTexture(GL_TEXTURE_2D, _canvasTexture);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        // No alpha: the pixels' fourth byte is not coverage, and the window must stay opaque.
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB8, fbWidth, fbHeight, 0, GL_BGRA, GL_UNSIGNED_BYTE,
                     nullptr);
        glBindFramebuffer(GL_FRAMEBUFFER, _canvasFbo);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, _canvasTexture,
                               0);
        const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        // The sizes are recorded before the completeness check and zeroed again if it fails.
        _canvasWidth = fbWidth;
        _canvasHeight = fbHeight;
        if (!complete) {
            glDeleteFramebuffers(1, &_canvasFbo);
            glDeleteTextures(1, &_canvasTexture);
            _canvasFbo = _canvasTexture = 0;
            _canvasWidth = _canvasHeight = 0;
            return false;
        }
    }
    if (!area.empty()) {
        // Texture rows are the pixels' rows, top down; the blit below turns them over.
        glBindTexture(GL_TEXTURE_2D, _canvasTexture);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        // A row length of `stride` lets the sub-image be picked out of the full-size pixel buffer.
        // It is reset afterwards because apply relies on the default of tightly packed rows.
        glPixelStorei(GL_UNPACK_ROW_LENGTH, stride);
        // GL_BGRA with the _REV packing reads each 32-bit word as 0xAARRGGBB, which matches
        // 0x00RRGGBB pixels on the host.
        glTexSubImage2D(GL_TEXTURE_2D, 0, area.x0, area.y0, area.width(), area.height(), GL_BGRA,
                        GL_UNSIGNED_INT_8_8_8_8_REV,
                        pixels + std::size_t(area.y0) * std::size_t(stride) + area.x0);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    }
    if (!show.empty()) {
        glDisable(GL_SCISSOR_TEST);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, _canvasFbo);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
        glDrawBuffer(GL_BACK);
        // The destination rows run backwards, which flips the image. Example: with fbHeight 600,
        // show rows 0..10 go to GL rows 600..590, so the top of the picture lands at the top of
        // the window.
        glBlitFramebuffer(show.x0, show.y0, show.x1, show.y1, show.x0, fbHeight - show.y0, show.x1,
                          fbHeight - show.y1, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
    }
    return true;
}

// A zero or negative display size gives 1. Example: an 800x600 display on a 1600x1200 framebuffer
// gives 2, 2.
ImVec2 framebufferScale(const FrameSnapshot& frame, int fbWidth, int fbHeight) {
    return ImVec2(frame.displaySize.x > 0 ? float(fbWidth) / frame.displaySize.x : 1.0f,
                  frame.displaySize.y > 0 ? float(fbHeight) / frame.displaySize.y : 1.0f);
}

void GlRenderer::render(const FrameSnapshot& frame, int fbWidth, int fbHeight,
                        const PixelRect& area) {
    // Nothing is drawn, and the viewport is left unchanged, for an empty framebuffer.
    if (fbWidth <= 0 || fbHeight <= 0) return;
    const float l = frame.displayPos.x, r = l + frame.displaySize.x;
    const float t = frame.displayPos.y, b = t + frame.displaySize.y;
    const ImVec2 scale = framebufferScale(frame, fbWidth, fbHeight);
    // The pixels of a clip rectangle, truncated as a scissor of its float edges would be,
    // inside the repainted area; false when there are none.
    auto clipPixels = [&](const ImVec4& rect, PixelRect* out) {
        // Values are clamped to 0..limit and then truncated, so 20.8 becomes 20 and -3 becomes 0.
        auto pixel = [](float v, float limit) { return int(std::clamp(v, 0.0f, limit)); };
        // Example: with displayPos 0 and scale 2, a clip of x 10.4..50.6 becomes 20.8..101.2 and
        // then pixels 20..101, before it is cut to `area`.
        const float x0 = (rect.x - l) * scale.x, y0 = (rect.y - t) * scale.y;
        const float x1 = (rect.z - l) * scale.x, y1 = (rect.w - t) * scale.y;
        *out = PixelRect{std::max(area.x0, pixel(x0, float(fbWidth))),
                         std::max(area.y0, pixel(y0, float(fbHeight))),
                         std::min(area.x1, pixel(x1, float(fbWidth))),
                         std::min(area.y1, pixel(y1, float(fbHeight)))};
        return !out->empty();
    };
    // GL's scissor has its origin at the bottom.
    auto scissor = [&](const PixelRect& p) {
        // Example: rows 100..150 with fbHeight 600 give a scissor at y 450 with height 50.
        glScissor(p.x0, fbHeight - p.y1, p.width(), p.height());
    };

    // The viewport is set even when `area` is empty.
    glViewport(0, 0, fbWidth, fbHeight);
    if (area.empty()) return;
    glEnable(GL_SCISSOR_TEST);
    // The scissor limits the clear to `area`.
    scissor(area);
    ImVec4 clear = ImGui::ColorConvertU32ToFloat4(frame.clearColour);
    glClearColor(clear.x, clear.y, clear.z, clear.w);
    glClear(GL_COLOR_BUFFER_BIT);

    glEnable(GL_BLEND);
    glBlendEquation(GL_FUNC_ADD);
    // Colour blends source over destination, while alpha adds the source's alpha to what the
    // destination keeps.
    glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    glDisable(GL_CULL_FACE);
    glDisable(GL_DEPTH_TEST);

    // A column-major orthographic matrix that maps l..r to -1..1 and t..b to 1..-1, so display y
    // grows downwards.
    const float projection[16] = {
        2.0f / (r - l),    0, 0, 0, 0, 2.0f / (t - b), 0, 0, 0, 0, -1, 0, (r + l) / (l - r),
        (t + b) / (b - t), 0, 1};
    glUseProgram(_program);
    glUniform1i(_locTexture, 0);
    glUniformMatrix4fv(_locProjection, 1, GL_FALSE, projection);
    glActiveTexture(GL_TEXTURE0);
    glBindVertexArray(_vao);
    glBindBuffer(GL_ARRAY_BUFFER, _vbo);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, _ebo);

    for (const auto& list : frame.lists) {
        PixelRect clip;
        // Lists with no drawable command inside `area` are skipped before their buffers are
        // uploaded; the loop below works out `clip` again for each command.
        const bool touches =
            std::any_of(list->CmdBuffer.begin(), list->CmdBuffer.end(), [&](const ImDrawCmd& cmd) {
                return !cmd.UserCallback && cmd.ElemCount > 0 && clipPixels(cmd.ClipRect, &clip);
            });
        if (!touches) continue;  // nothing of it inside the repainted area
        // Both buffers are specified anew for each list as stream data.
        glBufferData(GL_ARRAY_BUFFER, list->VtxBuffer.Size * sizeof(ImDrawVert),
                     list->VtxBuffer.Data, GL_STREAM_DRAW);
        glBufferData(GL_ELEMENT_ARRAY_BUFFER, list->IdxBuffer.Size * sizeof(ImDrawIdx),
                     list->IdxBuffer.Data, GL_STREAM_DRAW);
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            if (cmd.UserCallback) continue;  // the core never records callbacks
            if (cmd.ElemCount == 0 || !clipPixels(cmd.ClipRect, &clip)) continue;
            scissor(clip);
            // An unknown texture id binds texture 0.
            auto it = _textures.find(reinterpret_cast<std::uintptr_t>(cmd.TextureId));
            glBindTexture(GL_TEXTURE_2D, it == _textures.end() ? 0 : it->second);
            // IdxOffset is turned into a byte offset into the element buffer. VtxOffset is added
            // to every index, so a list can pass the 16-bit index range.
            glDrawElementsBaseVertex(
                GL_TRIANGLES, GLsizei(cmd.ElemCount),
                sizeof(ImDrawIdx) == 2 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_INT,
                reinterpret_cast<void*>(std::uintptr_t(cmd.IdxOffset * sizeof(ImDrawIdx))),
                GLint(cmd.VtxOffset));
        }
    }
    // Only the scissor test and the vertex array are reset; the program, blending and the bound
    // texture stay set.
    glDisable(GL_SCISSOR_TEST);
    glBindVertexArray(0);
}

}  // namespace orvel::engine
