// What changed between two frames. Most frames of the screen differ from the one before in a
// small part (a progress card, a hovered button) or not at all; presenting only that part keeps
// a software rasteriser and the display server from repainting the whole window for it.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "core/view.h"

namespace orvel::engine {

// A window whose content scrolls: the rectangle its content is clipped to and how far it has
// scrolled down.
struct ScrollArea {
    ImVec4 clip{0, 0, 0, 0};
    float scrollY = 0;
};

struct ListDigest {
    std::size_t hash = 0;
    ImVec4 bounds{0, 0, 0, 0};  // x0, y0, x1, y1 of what the list draws, clipped to the display
    std::optional<ScrollArea> scroll;  // the list is a scrolling window's
};

// A list's geometry, kept so that a list whose shape stayed the same (same commands, indices and
// vertex count) repaints only the triangles that changed: a scrollbar grab that moves in the
// list of a whole screen must not repaint the whole screen.
struct ListGeometry {
    struct Cmd {
        ImVec4 clip;
        unsigned vtxOffset, idxOffset, elemCount;
        std::uintptr_t texture;
    };
    std::size_t shape = 0;
    std::vector<ImDrawVert> vertices;
    std::vector<ImDrawIdx> indices;
    std::vector<Cmd> cmds;
};

struct ScrolledList;

struct FrameDigest {
    ImVec2 displaySize{0, 0};
    std::vector<ListDigest> lists;
    // Parallel to `lists` when filled; an empty pointer for a list too large to keep.
    std::vector<std::shared_ptr<const ListGeometry>> geometry;
    // Where solid fills sample the font atlas (its one white texel): a fill is opaque only there.
    std::uintptr_t whiteTexture = 0;
    ImVec2 whiteUv{-1, -1};
    // What changeBetween worked out about the list that scrolled into this frame, kept for when
    // this frame is the one before.
    mutable std::shared_ptr<const ScrolledList> scrolled;
    mutable std::size_t scrolledIndex = 0;
};

FrameDigest digestFrame(const ImDrawData& data);
// The frame the current ImGui context has just rendered, with its scrolling windows and the
// white texel of its font atlas, whose texture is `fontTexture`.
FrameDigest digestRenderedFrame(const ImDrawData& data, std::uintptr_t fontTexture);
// `scrolls`, when given, is parallel to `lists`.
FrameDigest digestFrame(ImVec2 displaySize, const ImDrawList* const* lists, int count,
                        const std::optional<ScrollArea>* scrolls = nullptr);

// The rectangle (x0, y0, x1, y1) that has to be repainted to turn `before` into `after`: empty
// (x1 <= x0) when they draw the same, the whole display when the lists cannot be matched.
ImVec4 damageBetween(const FrameDigest& before, const FrameDigest& after);

// What to repaint, and what can be moved instead, to turn `before` into `after`. A window that
// scrolled by whole units, whose content is clipped to a rectangle it first covers with one
// opaque fill (what lies below cannot show through), moves; the damage then holds the rows the
// move uncovers, whatever changed inside the window beyond the move and whatever other lists
// draw over the moved rectangle. Otherwise the damage is damageBetween's and nothing moves.
struct FrameChange {
    ImVec4 damage{0, 0, 0, 0};
    std::optional<FrameShift> shift;
};
FrameChange changeBetween(const FrameDigest& before, const FrameDigest& after);

inline bool isEmpty(const ImVec4& r) {
    return r.z <= r.x || r.w <= r.y;
}
ImVec4 unite(const ImVec4& a, const ImVec4& b);
ImVec4 intersect(const ImVec4& a, const ImVec4& b);

// A frame's damage in display units; nothing means the whole frame.
using Damage = std::optional<ImVec4>;

// The damage of a frame that replaces `earlier` before that one was shown: the screen still
// holds what came before `earlier`, so both sets of changes have to be repainted. Nothing (the
// whole frame) when either is whole. One rectangle around both rather than two: the presenters
// repaint one rectangle, and a frame rarely changes two far-apart places.
Damage mergeDamage(const Damage& earlier, const Damage& later);

// Adds a rectangle to a frame's damage in parts: overlapping parts are joined, and past
// kMaxDamageParts the two closest are.
inline constexpr std::size_t kMaxDamageParts = 4;
void addDamage(std::vector<ImVec4>* parts, ImVec4 rect);

// Folds the change of `earlier`, a frame that never reached the screen, into `later`, which
// replaces it: damage as mergeDamage, and the moves of both as one.
void mergeChange(const FrameSnapshot& earlier, FrameSnapshot& later);

// Whole pixels of a surface, x0, y0 inclusive, x1, y1 exclusive; origin at the top left.
struct PixelRect {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
    int width() const { return empty() ? 0 : x1 - x0; }
    int height() const { return empty() ? 0 : y1 - y0; }
    bool operator==(const PixelRect&) const = default;
};

// The smallest rectangle holding both.
PixelRect enclose(const PixelRect& a, const PixelRect& b);

// The pixels of a width x height surface to repaint for `damage`, given the display position
// that maps to the surface's corner and the pixels per display unit. Every pixel the damaged
// rectangle touches, one more on each side for anti-aliased edges, clamped to the surface;
// the whole surface for nothing, an empty rectangle for empty damage.
PixelRect damageToPixels(const Damage& damage, ImVec2 origin, ImVec2 scale, int width, int height);

// A move in surface pixels: the rows of `rect` take the pixels `dy` rows above them (below for
// dy < 0) from inside `rect`.
struct PixelShift {
    PixelRect rect;
    int dy = 0;
};
// Nothing when the move does not fall on whole pixels of the surface (the presenter then draws
// the rectangle instead) or leaves nothing to move.
std::optional<PixelShift> shiftToPixels(const FrameShift& shift, ImVec2 origin, ImVec2 scale,
                                        int width, int height);
// The rows of `shift.rect` that receive moved pixels: the rest of it is the uncovered strip.
PixelRect movedPixels(const PixelShift& shift);

}  // namespace orvel::engine
