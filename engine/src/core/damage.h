// What changed between two frames. Most frames of the screen differ from the one before in a
// small part (a progress card, a hovered button) or not at all; presenting only that part keeps
// a software rasteriser and the display server from repainting the whole window for it.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <vector>

namespace orvel::engine {

struct ListDigest {
    std::size_t hash = 0;
    ImVec4 bounds{0, 0, 0, 0};  // x0, y0, x1, y1 of what the list draws, clipped to the display
};

struct FrameDigest {
    ImVec2 displaySize{0, 0};
    std::vector<ListDigest> lists;
};

FrameDigest digestFrame(const ImDrawData& data);
FrameDigest digestFrame(ImVec2 displaySize, const ImDrawList* const* lists, int count);

// The rectangle (x0, y0, x1, y1) that has to be repainted to turn `before` into `after`: empty
// (x1 <= x0) when they draw the same, the whole display when the lists cannot be matched.
ImVec4 damageBetween(const FrameDigest& before, const FrameDigest& after);

inline bool isEmpty(const ImVec4& r) {
    return r.z <= r.x || r.w <= r.y;
}
ImVec4 unite(const ImVec4& a, const ImVec4& b);
ImVec4 intersect(const ImVec4& a, const ImVec4& b);

}  // namespace orvel::engine
