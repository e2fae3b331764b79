#include "core/damage.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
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
        g->cmds.push_back({cmd.ClipRect, cmd.VtxOffset, cmd.IdxOffset, cmd.ElemCount,
                           reinterpret_cast<std::uintptr_t>(cmd.TextureId)});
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

// What list i (matched by position) needs repainted.
ImVec4 listDamage(const FrameDigest& before, const FrameDigest& after, std::size_t i) {
    const ListDigest& a = before.lists[i];
    const ListDigest& b = after.lists[i];
    // A list that moved or changed repaints where it was and where it is; lists above and
    // below it are redrawn inside that area by the presenter.
    if (a.hash == b.hash) return ImVec4(0, 0, 0, 0);
    const ImVec4 whole = unite(a.bounds, b.bounds);
    std::optional<ImVec4> part;
    if (i < before.geometry.size() && i < after.geometry.size() && before.geometry[i] &&
        after.geometry[i])
        part = changedTriangles(*before.geometry[i], *after.geometry[i]);
    return part ? intersect(*part, whole) : whole;
}

ImVec4 moved(const ImVec4& r, float dy) {
    return ImVec4(r.x, r.y + dy, r.z, r.w + dy);
}

// Positions in 1/64 of a unit: the same content scrolled by a whole number of units may round
// its last bits differently. (A rounding that still falls apart only costs a repaint.)
std::int64_t quantise(float v) {
    // Not llround: this runs for every vertex of a scrolled window, every frame.
    const double x = double(v) * 64.0;
    if (!(std::fabs(x) < 1e18)) return x > 0 ? INT64_MAX : INT64_MIN;  // and NaN
    return std::int64_t(x < 0 ? x - 0.5 : x + 0.5);
}

std::size_t mixFields(const std::int64_t* fields, std::size_t count) {
    std::size_t h = 0;
    for (std::size_t i = 0; i < count; ++i) mix(h, std::size_t(fields[i]));
    return h;
}

}  // namespace

// The window's triangles as keys: built once per frame, used against the frame before and then
// by the frame after.
struct ScrolledList {
    struct Triangle {
        std::size_t key;  // what it draws, content that scrolls placed where it is in the content
        ImVec4 box;       // where it draws in its frame, clipped
        bool moves;       // clipped to the scrolled rectangle, and moving with it
    };
    ImVec4 clip{0, 0, 0, 0};
    float scrollY = 0;
    ImVec4 backdrop{0, 0, 0, 0};
    std::vector<Triangle> triangles;  // in drawing order, leaving out the fill and what it hides
    // Open addressing over the keys (index + 1, 0 for none), and per triangle the next one with
    // the same key (index + 1).
    std::vector<std::uint32_t> table, sameKey;

    // The first triangle at or after `from` with `key`, or triangles.size().
    std::size_t find(std::size_t key, std::size_t from) const {
        const std::size_t mask = table.size() - 1;
        for (std::size_t slot = key & mask;; slot = (slot + 1) & mask) {
            const std::uint32_t at = table[slot];
            if (at == 0) return triangles.size();
            if (triangles[at - 1].key != key) continue;
            std::size_t i = at - 1;
            while (i < from) {
                if (sameKey[i] == 0) return triangles.size();
                i = sameKey[i] - 1;
            }
            return i;
        }
    }
};

namespace {

// The list's triangles, content inside `clip` placed where it is in the content, leaving out the
// opaque fill of `clip` that comes first and what is drawn under it. Null when there is no such
// fill: what lies below the list would show through and could not move with it.
std::shared_ptr<const ScrolledList> scrolledList(const ListGeometry& g, const FrameDigest& frame,
                                                 const ScrollArea& area) {
    auto list = std::make_shared<ScrolledList>();
    list->clip = area.clip;
    list->scrollY = area.scrollY;
    const ImVec4& clip = area.clip;
    auto sameRect = [](const ImVec4& a, const ImVec4& b) {
        return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
    };
    bool covered = false;
    for (const ListGeometry::Cmd& cmd : g.cmds) {
        if (std::size_t(cmd.idxOffset) + cmd.elemCount > g.indices.size()) return nullptr;
        const bool moves = sameRect(cmd.clip, clip);
        unsigned k = 0;
        if (moves && !covered) {
            // The fill: ImGui's rectangle (a b c, a c d) in one opaque colour from the white
            // texel, reaching over the whole clip rectangle.
            if (cmd.elemCount < 6) continue;
            const ImDrawIdx* idx = g.indices.data() + cmd.idxOffset;
            if (idx[0] != idx[3] || idx[2] != idx[4]) return nullptr;
            const std::size_t v[4] = {
                cmd.vtxOffset + std::size_t(idx[0]), cmd.vtxOffset + std::size_t(idx[1]),
                cmd.vtxOffset + std::size_t(idx[2]), cmd.vtxOffset + std::size_t(idx[5])};
            ImVec4 box(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX);
            for (std::size_t i : v) {
                if (i >= g.vertices.size()) return nullptr;
                const ImDrawVert& d = g.vertices[i];
                if (d.col != g.vertices[v[0]].col || (d.col >> IM_COL32_A_SHIFT) != 0xFF ||
                    d.uv.x != frame.whiteUv.x || d.uv.y != frame.whiteUv.y)
                    return nullptr;
                box = ImVec4(std::min(box.x, d.pos.x), std::min(box.y, d.pos.y),
                             std::max(box.z, d.pos.x), std::max(box.w, d.pos.y));
            }
            // Its corners are the box's: an axis-aligned rectangle, not a slanted quad.
            const ImDrawVert &a = g.vertices[v[0]], &c = g.vertices[v[2]];
            const bool corners =
                ((a.pos.x == box.x && c.pos.x == box.z) ||
                 (a.pos.x == box.z && c.pos.x == box.x)) &&
                ((a.pos.y == box.y && c.pos.y == box.w) || (a.pos.y == box.w && c.pos.y == box.y));
            const ImDrawVert &b = g.vertices[v[1]], &d = g.vertices[v[3]];
            const bool sides = (b.pos.x == a.pos.x || b.pos.x == c.pos.x) &&
                               (b.pos.y == a.pos.y || b.pos.y == c.pos.y) &&
                               (d.pos.x == a.pos.x || d.pos.x == c.pos.x) &&
                               (d.pos.y == a.pos.y || d.pos.y == c.pos.y) && (b.pos.x != d.pos.x) &&
                               (b.pos.y != d.pos.y);
            if (cmd.texture != frame.whiteTexture || !corners || !sides || box.x > clip.x ||
                box.y > clip.y || box.z < clip.z || box.w < clip.w)
                return nullptr;
            list->backdrop = box;
            covered = true;
            k = 6;
        }
        // Triangles under the fill are hidden, in this frame and the other.
        if (moves && !covered) continue;
        const float content = moves ? area.scrollY : 0;
        for (; k + 2 < cmd.elemCount; k += 3) {
            std::int64_t fields[3 * 5 + 6];
            ImVec4 box(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX);
            for (unsigned j = 0; j < 3; ++j) {
                const std::size_t i = cmd.vtxOffset + std::size_t(g.indices[cmd.idxOffset + k + j]);
                if (i >= g.vertices.size()) return nullptr;
                const ImDrawVert& d = g.vertices[i];
                box = ImVec4(std::min(box.x, d.pos.x), std::min(box.y, d.pos.y),
                             std::max(box.z, d.pos.x), std::max(box.w, d.pos.y));
                fields[j * 5 + 0] = quantise(d.pos.x);
                fields[j * 5 + 1] = quantise(d.pos.y + content);
                // Texture coordinates worked out from positions round the same way: to a 64th of
                // a texel of a 256-texel picture.
                fields[j * 5 + 2] = quantise(d.uv.x * float(1 << 8));
                fields[j * 5 + 3] = quantise(d.uv.y * float(1 << 8));
                fields[j * 5 + 4] = d.col;
            }
            fields[15] = std::int64_t(cmd.texture);
            fields[16] = moves;
            fields[17] = quantise(cmd.clip.x);
            fields[18] = quantise(cmd.clip.y);
            fields[19] = quantise(cmd.clip.z);
            fields[20] = quantise(cmd.clip.w);
            box = intersect(box, cmd.clip);
            if (isEmpty(box)) continue;  // clipped away: draws nothing
            list->triangles.push_back({mixFields(fields, 21), box, moves});
        }
    }
    if (!covered || list->triangles.size() >= (std::size_t(1) << 30)) return nullptr;
    std::size_t size = 16;
    while (size < list->triangles.size() * 2) size *= 2;
    list->table.assign(size, 0);
    list->sameKey.assign(list->triangles.size(), 0);
    for (std::size_t i = list->triangles.size(); i-- > 0;) {
        const std::size_t key = list->triangles[i].key;
        for (std::size_t slot = key & (size - 1);; slot = (slot + 1) & (size - 1)) {
            std::uint32_t& at = list->table[slot];
            if (at != 0 && list->triangles[at - 1].key != key) continue;
            list->sameKey[i] = at;
            at = std::uint32_t(i + 1);
            break;
        }
    }
    return list;
}

// The scrolled window's own repaint: the triangles of `after` that `before` does not draw in
// the same order, the triangles of `before` that `after` no longer draws (where the move took
// them), and whatever does not move but overlaps the moved rectangle.
void scrolledDamage(const ScrolledList& before, const ScrolledList& after, float dy,
                    std::vector<ImVec4>* parts) {
    const ImVec4& rect = after.clip;
    // Matched greedily in drawing order, so the matched triangles keep their order: where only
    // they draw, the moved pixels are the new ones. Mostly one run follows the other.
    std::vector<bool> matched(before.triangles.size(), false);
    std::size_t next = 0;  // the first triangle of `before` still free to match
    for (const auto& t : after.triangles) {
        std::size_t at = next;
        if (at >= before.triangles.size() || before.triangles[at].key != t.key)
            at = before.find(t.key, next);
        if (at < before.triangles.size()) {
            matched[at] = true;
            next = at + 1;
        } else {
            addDamage(parts, t.box);
        }
        // Still pixels over the moved rectangle were overwritten by the move.
        if (!t.moves) addDamage(parts, intersect(t.box, rect));
    }
    for (std::size_t i = 0; i < before.triangles.size(); ++i) {
        const auto& t = before.triangles[i];
        // Moving pixels went along with the move; still pixels inside the rectangle too.
        const ImVec4 left = intersect(moved(intersect(t.box, rect), dy), rect);
        if (!matched[i]) addDamage(parts, t.moves ? left : t.box);
        if (!t.moves) addDamage(parts, left);
    }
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

FrameDigest digestFrame(ImVec2 displaySize, const ImDrawList* const* lists, int count,
                        const std::optional<ScrollArea>* scrolls) {
    FrameDigest digest;
    digest.displaySize = displaySize;
    const ImVec4 display(0, 0, displaySize.x, displaySize.y);
    digest.lists.reserve(std::size_t(std::max(count, 0)));
    digest.geometry.reserve(std::size_t(std::max(count, 0)));
    for (int i = 0; i < count; ++i) {
        digest.lists.push_back(digestList(*lists[i], display));
        if (scrolls) digest.lists.back().scroll = scrolls[i];
        digest.geometry.push_back(keepGeometry(*lists[i]));
    }
    return digest;
}

FrameChange changeBetween(const FrameDigest& before, const FrameDigest& after) {
    FrameChange change;
    auto unmoved = [&] {
        change.damage = damageBetween(before, after);
        return change;
    };
    if (before.displaySize.x != after.displaySize.x ||
        before.displaySize.y != after.displaySize.y || before.lists.size() != after.lists.size() ||
        before.geometry.size() != before.lists.size() ||
        after.geometry.size() != after.lists.size())
        return unmoved();
    // The one window that scrolled, with the same clip rectangle in both frames.
    std::optional<std::size_t> scrolled;
    for (std::size_t i = 0; i < after.lists.size(); ++i) {
        const auto &a = before.lists[i].scroll, &b = after.lists[i].scroll;
        if (!a || !b || a->scrollY == b->scrollY) continue;
        if (scrolled) return unmoved();  // two at once: no move
        scrolled = i;
    }
    if (!scrolled) return unmoved();
    const std::size_t s = *scrolled;
    const ScrollArea &was = *before.lists[s].scroll, &is = *after.lists[s].scroll;
    const ImVec4 rect = is.clip;
    const float dy = was.scrollY - is.scrollY;
    if (rect.x != was.clip.x || rect.y != was.clip.y || rect.z != was.clip.z ||
        rect.w != was.clip.w || isEmpty(rect) || dy != std::floor(dy) ||
        std::fabs(dy) >= rect.w - rect.y || !before.geometry[s] || !after.geometry[s])
        return unmoved();
    // The frame before worked out its list when it was the frame after.
    auto a = before.scrolled && before.scrolledIndex == s
                 ? before.scrolled
                 : scrolledList(*before.geometry[s], before, was);
    auto b = scrolledList(*after.geometry[s], after, is);
    after.scrolled = b;
    after.scrolledIndex = s;
    if (!a || !b || a->scrollY != was.scrollY || a->clip.x != rect.x || a->clip.y != rect.y ||
        a->clip.z != rect.z || a->clip.w != rect.w || a->backdrop.x != b->backdrop.x ||
        a->backdrop.y != b->backdrop.y || a->backdrop.z != b->backdrop.z ||
        a->backdrop.w != b->backdrop.w)
        return unmoved();

    // The rows the move uncovers.
    std::vector<ImVec4> parts;
    addDamage(&parts, dy < 0 ? ImVec4(rect.x, rect.w + dy, rect.z, rect.w)
                             : ImVec4(rect.x, rect.y, rect.z, rect.y + dy));
    scrolledDamage(*a, *b, dy, &parts);
    for (std::size_t i = 0; i < after.lists.size(); ++i) {
        if (i == s) continue;
        addDamage(&parts, listDamage(before, after, i));
        // Lists under the window are hidden inside the rectangle by its fill; lists over it
        // left pixels there that went along with the move, and are drawn there again.
        if (i < s) continue;
        addDamage(&parts, intersect(after.lists[i].bounds, rect));
        addDamage(&parts, intersect(moved(intersect(before.lists[i].bounds, rect), dy), rect));
    }
    const ImVec4 display(0, 0, after.displaySize.x, after.displaySize.y);
    change.damage = ImVec4(0, 0, 0, 0);
    FrameShift shift{rect, dy, {}};
    for (const ImVec4& part : parts) addDamage(&shift.damage, intersect(part, display));
    for (const ImVec4& part : shift.damage) change.damage = unite(change.damage, part);
    change.shift = std::move(shift);
    return change;
}

void mergeChange(const FrameSnapshot& earlier, FrameSnapshot& later) {
    if (!earlier.damage || !later.damage) {
        later.damage.reset();
        later.shift.reset();
        return;
    }
    if (!earlier.shift && !later.shift) {
        later.damage = unite(*earlier.damage, *later.damage);
        return;
    }
    auto partsOf = [](const FrameSnapshot& f) {
        return f.shift ? f.shift->damage : std::vector<ImVec4>{*f.damage};
    };
    std::vector<ImVec4> parts = partsOf(later);
    if (!later.shift) {
        // The later frame moved nothing: the earlier move still has to happen.
        for (const ImVec4& part : earlier.shift->damage) addDamage(&parts, part);
        later.shift = earlier.shift;
    } else {
        // What the earlier frame changed has since moved with the later move; the part of it
        // outside the moved rectangle stayed where it was.
        for (const ImVec4& part : partsOf(earlier)) {
            addDamage(&parts, part);
            addDamage(&parts, moved(part, later.shift->dy));
        }
        if (earlier.shift) {
            const ImVec4 &a = earlier.shift->rect, &b = later.shift->rect;
            if (a.x != b.x || a.y != b.y || a.z != b.z || a.w != b.w) {
                later.damage.reset();  // two different moves: the whole frame
                later.shift.reset();
                return;
            }
            later.shift->dy += earlier.shift->dy;
        }
    }
    later.shift->damage = std::move(parts);
    ImVec4 bounds(0, 0, 0, 0);
    for (const ImVec4& part : later.shift->damage) bounds = unite(bounds, part);
    later.damage = bounds;
}

void addDamage(std::vector<ImVec4>* parts, ImVec4 rect) {
    if (isEmpty(rect)) return;
    // Overlapping rectangles become one, until none overlap.
    for (bool merged = true; merged;) {
        merged = false;
        for (auto it = parts->begin(); it != parts->end(); ++it)
            if (!isEmpty(intersect(*it, rect))) {
                rect = unite(rect, *it);
                parts->erase(it);
                merged = true;
                break;
            }
    }
    parts->push_back(rect);
    // Past the limit, the two whose union adds the least area become one.
    auto area = [](const ImVec4& r) { return double(r.z - r.x) * double(r.w - r.y); };
    while (parts->size() > kMaxDamageParts) {
        std::size_t bi = 0, bj = 1;
        double best = DBL_MAX;
        for (std::size_t i = 0; i < parts->size(); ++i)
            for (std::size_t j = i + 1; j < parts->size(); ++j) {
                const ImVec4 &a = (*parts)[i], &b = (*parts)[j];
                const double cost = area(unite(a, b)) - area(a) - area(b);
                if (cost < best) best = cost, bi = i, bj = j;
            }
        const ImVec4 joined = unite((*parts)[bi], (*parts)[bj]);
        parts->erase(parts->begin() + std::ptrdiff_t(bj));
        parts->erase(parts->begin() + std::ptrdiff_t(bi));
        addDamage(parts, joined);
    }
}

std::optional<PixelShift> shiftToPixels(const FrameShift& shift, ImVec2 origin, ImVec2 scale,
                                        int width, int height) {
    // Whole pixels only: a move by part of a pixel would blur what it moves.
    auto whole = [](double v, int* out) {
        const double r = std::round(v);
        if (!std::isfinite(v) || std::fabs(v - r) > 1e-3 || std::fabs(r) > 1e7) return false;
        *out = int(r);
        return true;
    };
    PixelShift p;
    if (!whole((double(shift.rect.x) - origin.x) * scale.x, &p.rect.x0) ||
        !whole((double(shift.rect.y) - origin.y) * scale.y, &p.rect.y0) ||
        !whole((double(shift.rect.z) - origin.x) * scale.x, &p.rect.x1) ||
        !whole((double(shift.rect.w) - origin.y) * scale.y, &p.rect.y1) ||
        !whole(double(shift.dy) * scale.y, &p.dy))
        return std::nullopt;
    // A rectangle past the surface's edge would move in rows the surface never had.
    if (p.rect.empty() || p.rect.x0 < 0 || p.rect.y0 < 0 || p.rect.x1 > width ||
        p.rect.y1 > height || p.dy == 0 || std::abs(p.dy) >= p.rect.height())
        return std::nullopt;
    return p;
}

PixelRect enclose(const PixelRect& a, const PixelRect& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return PixelRect{std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1),
                     std::max(a.y1, b.y1)};
}

PixelRect movedPixels(const PixelShift& shift) {
    PixelRect r = shift.rect;
    if (shift.dy > 0)
        r.y0 += shift.dy;
    else
        r.y1 += shift.dy;
    return r.empty() ? PixelRect{} : r;
}

FrameDigest digestRenderedFrame(const ImDrawData& data, std::uintptr_t fontTexture) {
    // The windows that scroll, by the list they draw into.
    std::vector<std::optional<ScrollArea>> areas(std::size_t(std::max(data.CmdListsCount, 0)));
    for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
        if (!window->Active || window->Hidden || window->ScrollMax.y <= 0) continue;
        for (int i = 0; i < data.CmdListsCount; ++i)
            if (data.CmdLists[i] == window->DrawList) {
                const ImRect& clip = window->InnerClipRect;
                areas[std::size_t(i)] = ScrollArea{
                    ImVec4(clip.Min.x, clip.Min.y, clip.Max.x, clip.Max.y), window->Scroll.y};
                break;
            }
    }
    FrameDigest digest =
        digestFrame(data.DisplaySize, data.CmdLists, data.CmdListsCount, areas.data());
    digest.whiteTexture = fontTexture;
    digest.whiteUv = ImGui::GetIO().Fonts->TexUvWhitePixel;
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
    for (std::size_t i = 0; i < after.lists.size(); ++i)
        damage = unite(damage, listDamage(before, after, i));
    return damage;
}

}  // namespace orvel::engine
