#include "core/damage.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string_view>

namespace orvel::engine {
namespace {

std::size_t hashBytes(const void* data, std::size_t size) {
    return std::hash<std::string_view>{}(std::string_view(static_cast<const char*>(data), size));
}

void mix(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
}

ListDigest digestList(const ImDrawList& list, const ImVec4& display) {
    ListDigest d;
    d.hash = hashBytes(list.VtxBuffer.Data, std::size_t(list.VtxBuffer.Size) * sizeof(ImDrawVert));
    mix(d.hash,
        hashBytes(list.IdxBuffer.Data, std::size_t(list.IdxBuffer.Size) * sizeof(ImDrawIdx)));
    // What a list covers: its drawing clipped by its commands' clip rectangles.
    ImVec4 clip(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX);
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
        const float fields[4] = {cmd.ClipRect.x, cmd.ClipRect.y, cmd.ClipRect.z, cmd.ClipRect.w};
        mix(d.hash, hashBytes(fields, sizeof fields));
        mix(d.hash, reinterpret_cast<std::uintptr_t>(cmd.TextureId));
        mix(d.hash, (std::size_t(cmd.VtxOffset) << 32) ^ cmd.IdxOffset);
        mix(d.hash, cmd.ElemCount);
        if (cmd.ElemCount > 0) clip = unite(clip, cmd.ClipRect);
    }
    ImVec4 drawn(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX);
    for (const ImDrawVert& v : list.VtxBuffer) {
        drawn.x = std::min(drawn.x, v.pos.x);
        drawn.y = std::min(drawn.y, v.pos.y);
        drawn.z = std::max(drawn.z, v.pos.x);
        drawn.w = std::max(drawn.w, v.pos.y);
    }
    d.bounds = intersect(intersect(drawn, clip), display);
    if (isEmpty(d.bounds)) d.bounds = ImVec4(0, 0, 0, 0);
    return d;
}

// Lists beyond this many vertices are compared as a whole (their copy would cost more than
// repainting them saves).
constexpr int kMaxKeptVertices = 1 << 17;

std::shared_ptr<const ListGeometry> keepGeometry(const ImDrawList& list) {
    if (list.VtxBuffer.Size > kMaxKeptVertices) return nullptr;
    auto g = std::make_shared<ListGeometry>();
    g->vertices.assign(list.VtxBuffer.begin(), list.VtxBuffer.end());
    g->indices.assign(list.IdxBuffer.begin(), list.IdxBuffer.end());
    g->shape = hashBytes(list.IdxBuffer.Data, std::size_t(list.IdxBuffer.Size) * sizeof(ImDrawIdx));
    mix(g->shape, std::size_t(list.VtxBuffer.Size));
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
        const float fields[4] = {cmd.ClipRect.x, cmd.ClipRect.y, cmd.ClipRect.z, cmd.ClipRect.w};
        mix(g->shape, hashBytes(fields, sizeof fields));
        mix(g->shape, reinterpret_cast<std::uintptr_t>(cmd.TextureId));
        mix(g->shape, (std::size_t(cmd.VtxOffset) << 32) ^ cmd.IdxOffset);
        mix(g->shape, cmd.ElemCount);
        // Callbacks draw what the geometry does not show.
        if (cmd.UserCallback) return nullptr;
        g->cmds.push_back({cmd.ClipRect, cmd.VtxOffset, cmd.IdxOffset, cmd.ElemCount});
    }
    return g;
}

bool sameVertex(const ImDrawVert& a, const ImDrawVert& b) {
    return a.pos.x == b.pos.x && a.pos.y == b.pos.y && a.uv.x == b.uv.x && a.uv.y == b.uv.y &&
           a.col == b.col;
}

// Where the triangles that changed between two lists of the same shape were and are; nothing
// when the geometry cannot be read safely (then the caller repaints the whole list).
std::optional<ImVec4> changedTriangles(const ListGeometry& a, const ListGeometry& b) {
    if (a.shape != b.shape || a.vertices.size() != b.vertices.size() ||
        a.indices.size() != b.indices.size() || a.cmds.size() != b.cmds.size())
        return std::nullopt;
    ImVec4 damage(0, 0, 0, 0);
    for (const ListGeometry::Cmd& cmd : b.cmds) {
        if (std::size_t(cmd.idxOffset) + cmd.elemCount > b.indices.size()) return std::nullopt;
        for (unsigned k = 0; k + 2 < cmd.elemCount; k += 3) {
            std::size_t v[3];
            bool changed = false;
            for (int j = 0; j < 3; ++j) {
                v[j] = std::size_t(cmd.vtxOffset) + b.indices[cmd.idxOffset + k + unsigned(j)];
                if (v[j] >= b.vertices.size()) return std::nullopt;
                changed = changed || !sameVertex(a.vertices[v[j]], b.vertices[v[j]]);
            }
            if (!changed) continue;
            ImVec4 box(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX);
            for (const auto* list : {&a.vertices, &b.vertices})
                for (std::size_t i : v) {
                    const ImVec2 p = (*list)[i].pos;
                    box = ImVec4(std::min(box.x, p.x), std::min(box.y, p.y), std::max(box.z, p.x),
                                 std::max(box.w, p.y));
                }
            box = intersect(box, cmd.clip);
            if (!isEmpty(box)) damage = unite(damage, box);
        }
    }
    return damage;
}

}  // namespace

ImVec4 unite(const ImVec4& a, const ImVec4& b) {
    if (isEmpty(a)) return b;
    if (isEmpty(b)) return a;
    return ImVec4(std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.z, b.z), std::max(a.w, b.w));
}

ImVec4 intersect(const ImVec4& a, const ImVec4& b) {
    return ImVec4(std::max(a.x, b.x), std::max(a.y, b.y), std::min(a.z, b.z), std::min(a.w, b.w));
}

Damage mergeDamage(const Damage& earlier, const Damage& later) {
    if (!earlier || !later) return std::nullopt;
    return unite(*earlier, *later);
}

PixelRect damageToPixels(const Damage& damage, ImVec2 origin, ImVec2 scale, int width, int height) {
    width = std::max(width, 0);
    height = std::max(height, 0);
    if (!damage) return PixelRect{0, 0, width, height};
    const ImVec4& d = *damage;
    // Rounded outwards and padded while still floating point, then clamped before the
    // conversion: a rectangle far outside the surface must not overflow an int.
    auto edge = [](float at, float from, float k, float limit, bool low) {
        const double pixel = double(at - from) * double(k);
        double e = low ? std::floor(pixel) - 1 : std::ceil(pixel) + 1;
        if (std::isnan(e)) e = low ? limit : 0;
        return int(std::clamp(e, 0.0, double(limit)));
    };
    if (isEmpty(d) || std::isnan(d.x) || std::isnan(d.y) || std::isnan(d.z) || std::isnan(d.w))
        return PixelRect{};
    PixelRect r{edge(d.x, origin.x, scale.x, float(width), true),
                edge(d.y, origin.y, scale.y, float(height), true),
                edge(d.z, origin.x, scale.x, float(width), false),
                edge(d.w, origin.y, scale.y, float(height), false)};
    return r.empty() ? PixelRect{} : r;
}

FrameDigest digestFrame(ImVec2 displaySize, const ImDrawList* const* lists, int count) {
    FrameDigest digest;
    digest.displaySize = displaySize;
    const ImVec4 display(0, 0, displaySize.x, displaySize.y);
    digest.lists.reserve(std::size_t(std::max(count, 0)));
    digest.geometry.reserve(std::size_t(std::max(count, 0)));
    for (int i = 0; i < count; ++i) {
        digest.lists.push_back(digestList(*lists[i], display));
        digest.geometry.push_back(keepGeometry(*lists[i]));
    }
    return digest;
}

FrameDigest digestFrame(const ImDrawData& data) {
    return digestFrame(data.DisplaySize, data.CmdLists, data.CmdListsCount);
}

ImVec4 damageBetween(const FrameDigest& before, const FrameDigest& after) {
    const ImVec4 whole(0, 0, after.displaySize.x, after.displaySize.y);
    if (before.displaySize.x != after.displaySize.x ||
        before.displaySize.y != after.displaySize.y || before.lists.size() != after.lists.size())
        return whole;
    ImVec4 damage(0, 0, 0, 0);
    for (std::size_t i = 0; i < after.lists.size(); ++i) {
        const ListDigest& a = before.lists[i];
        const ListDigest& b = after.lists[i];
        // A list that moved or changed repaints where it was and where it is; lists above and
        // below it are redrawn inside that area by the presenter.
        if (a.hash == b.hash) continue;
        const ImVec4 whole = unite(a.bounds, b.bounds);
        std::optional<ImVec4> part;
        if (i < before.geometry.size() && i < after.geometry.size() && before.geometry[i] &&
            after.geometry[i])
            part = changedTriangles(*before.geometry[i], *after.geometry[i]);
        damage = unite(damage, part ? intersect(*part, whole) : whole);
    }
    return damage;
}

}  // namespace orvel::engine
