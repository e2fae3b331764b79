// Small widgets in the look of the app: a light desktop style with the yellow primary colour,
// rounded cards with soft shadows, outlined inputs and symbol buttons. Sizes are logical units;
// the helpers scale them by the display scale themselves. Call them inside a frame builder.
#ifndef ORVEL_WIDGETS_H_
#define ORVEL_WIDGETS_H_

#include <imgui.h>

#include <string>

#include "orvel/app_host.h"
#include "orvel/icons.h"

// The helpers live in the engine library beside ImGui and are exported the same way.
#define ORVEL_UI_API IMGUI_API

namespace orvel::ui {

// Colours as ImGui packs them (ABGR in memory); primary is 0xFFFFCE42 in ARGB.
inline constexpr ImU32 primary = IM_COL32(0xFF, 0xCE, 0x42, 0xFF);
inline constexpr ImU32 primaryPressed = IM_COL32(0xF0, 0xB8, 0x20, 0xFF);
inline constexpr ImU32 onPrimary = IM_COL32(0x1F, 0x1F, 0x1F, 0xFF);
inline constexpr ImU32 background = IM_COL32(0xF6, 0xF6, 0xF8, 0xFF);
inline constexpr ImU32 surface = IM_COL32(0xFF, 0xFF, 0xFF, 0xFF);
inline constexpr ImU32 outline = IM_COL32(0xCF, 0xCF, 0xD4, 0xFF);
inline constexpr ImU32 textPrimary = IM_COL32(0x00, 0x00, 0x00, 0xFF);
inline constexpr ImU32 textSecondary = IM_COL32(0x99, 0x99, 0x99, 0xFF);  // display-medium
inline constexpr ImU32 disabled = IM_COL32(0xE4, 0xE4, 0xE8, 0xFF);
inline constexpr ImU32 disabledText = IM_COL32(0xA8, 0xA8, 0xAE, 0xFF);

// Theme fonts, the same the host hands out.
ORVEL_UI_API ImFont* font(FontRole role);
// Logical units to pixels.
ORVEL_UI_API float px(float units);

// A window covering the whole viewport, without decoration, on the background colour.
ORVEL_UI_API void beginScreen(const char* id);
ORVEL_UI_API void endScreen();

// A title bar across the top (height 56) with the title at its start and, when `actionIcon` is
// given, an icon button at its end. Returns true when that button was pressed.
ORVEL_UI_API bool titleBar(const char* title, const char* actionIcon = nullptr,
                           const char* actionTooltip = nullptr);

// A soft shadow under a rounded rectangle, then the rectangle itself.
ORVEL_UI_API void drawCardBackground(ImDrawList* list, ImVec2 min, ImVec2 max, float roundingPx,
                                     ImU32 fill = surface);
// A card: a child region with shadow and rounded corners. size.y <= 0 takes the height left
// (minus -size.y), as ImGui::BeginChild does. Always pair with endCard.
ORVEL_UI_API void beginCard(const char* id, ImVec2 size, float padding = 12, float rounding = 12);
ORVEL_UI_API void endCard();

// A button with a symbol before its label. Disabled buttons are greyed and never report a press;
// `filled` draws it in the primary colour.
ORVEL_UI_API bool symbolButton(const char* icon, const char* label, bool enabled = true,
                               bool filled = false, ImVec2 size = ImVec2(0, 0));
// A tooltip for the item between itemMin and itemMax: a small card under it (above it near the
// bottom), inside the window.
ORVEL_UI_API void showTooltip(const char* text, ImVec2 itemMin, ImVec2 itemMax);
// A round button with only a symbol, and a tooltip on hover.
ORVEL_UI_API bool iconButton(const char* icon, const char* tooltip = nullptr, float diameter = 40);
// A single-line input with an outlined border and a label in the border, `width` pixels wide;
// a click anywhere in the box focuses it. Returns true when the text changed; `entered`, when
// given, tells whether Enter was pressed in it this frame.
ORVEL_UI_API bool outlinedInput(const char* label, std::string* text, float width,
                                bool centred = true, bool* entered = nullptr);
// A rounded horizontal bar filled to `fraction` (clamped to 0..1), `thickness` units high.
ORVEL_UI_API void progressBar(float fraction, float width, float thickness = 10,
                              ImU32 fill = primary);

// Text in a colour, centred horizontally in the available width.
ORVEL_UI_API void centredText(const char* text, ImU32 colour = textSecondary);
// Text cut with an ellipsis to fit `maxWidth` pixels.
ORVEL_UI_API void textEllipsis(const char* text, float maxWidth, ImU32 colour = textPrimary);

// A rounded, bordered scroll region with a visible bar and smooth wheel scrolling (the engine
// keeps frames coming while it glides). Always pair with endScrollArea.
ORVEL_UI_API void beginScrollArea(const char* id, ImVec2 size);
ORVEL_UI_API void endScrollArea();

// An image filling `size`, clipped to rounded corners (stretched, proportions not kept).
// A null texture draws a light placeholder.
ORVEL_UI_API void imageRounded(ImTextureID texture, ImVec2 size, float rounding = 12);

}  // namespace orvel::ui

#endif  // ORVEL_WIDGETS_H_
