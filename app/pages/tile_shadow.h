// The grid's tiles cast the screen's card shadow without filling the area under the tile: a
// fill per shadow layer covered every tile five times over, and a software rasteriser pays for
// every covered pixel on each scroll frame. Each layer is a thick rounded outline whose inner
// edge lies under the (opaque) tile, so what shows around the tile is as before.
#pragma once

#include <imgui.h>

#include "orvel/widgets.h"

namespace orvel {

inline void drawTileShadow(ImDrawList* list, ImVec2 min, ImVec2 max, float rounding) {
    for (int i = 4; i >= 1; --i) {
        const float spread = ui::px(float(i) * 1.6f);
        const ImU32 shade = IM_COL32(0, 0, 0, 7 + (4 - i) * 3);
        // The layer's rectangle as the card's shadow has it (a little lower than the tile).
        const ImVec2 outerMin(min.x - spread, min.y - spread + ui::px(2));
        const ImVec2 outerMax(max.x + spread, max.y + spread + ui::px(3));
        // A band from the layer's edge to 3 units inside the tile: the stroke runs along the
        // band's middle.
        const float width = spread + ui::px(3);
        const float half = width / 2;
        list->AddRect(ImVec2(outerMin.x + half, outerMin.y + half),
                      ImVec2(outerMax.x - half, outerMax.y - half), shade,
                      std::max(0.0f, rounding + spread - half), 0, width);
    }
}

}  // namespace orvel
