/*
 * Immediate-mode widgets drawn over ImGui in the theme's colours, with every size in units that px
 * scales through a theme state shared by the whole file. Each widget paints its own shapes into
 * the current window's draw list and uses invisible ImGui items or Dummy space for hit testing and
 * layout, so callers place them with the normal cursor flow. Screens, cards and scroll areas open
 * child or top-level windows and must be closed by their matching end call, like Begin and End.
 * Scroll areas keep a glide per child window, across frames, from beginScrollArea to
 * endScrollArea. setTheme and clearTheme fill and reset the shared state, and applyStyle sets the
 * base ImGui style to match.
 */
#include "orvel/widgets.h"

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>

#include "core/theme.h"

namespace orvel::ui {
namespace {

// scale multiplies every unit given to px; fonts are indexed by FontRole, and a null entry falls
// back to the current ImGui font; animate, when set, is called on each frame a scroll glide is
// still short of its target.
struct ThemeState {
    float scale = 1;
    ImFont* fonts[4] = {};
    std::function<void()> animate;
};
// One instance for all widgets: setTheme fills it and clearTheme puts it back to scale 1, no fonts
// and no animate callback.
ThemeState gTheme;

// Wheel glides: where each scroll area is heading.
struct Glide {
    // The scroll offset the area eases towards, in the same units as ImGui's Scroll.y, kept within
    // 0 and the area's maximum scroll.
    float target = 0;
    // Frame count of the last beginScrollArea for this area; -1 makes the first call take the
    // current scroll as the target.
    int lastFrame = -1;
};
// Maps a scroll area's window ID to an index into gGlidePool. An index is stored rather than a
// pointer because push_back may move the pool's entries. Entries are only dropped, all at once, by
// clearTheme.
ImGuiStorage gGlides;
std::vector<Glide> gGlidePool;

}  // namespace

// The role's int value indexes the four font slots, so it must be 0 to 3; an unset slot, as before
// setTheme, gives ImGui's current font.
ImFont* font(FontRole role) {
    ImFont* f = gTheme.fonts[int(role)];
    return f ? f : ImGui::GetFont();
}

// Units to pixels: with a scale of 1.5, px(56) is 84.
float px(float units) {
    return units * gTheme.scale;
}

// A window that covers the whole display from the origin, with no decoration or padding, kept
// behind other windows. The style pushes only need to last until Begin, which reads them, so they
// are popped straight after it. Every call must be matched by endScreen.
void beginScreen(const char* id) {
    ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, background);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::Begin(id, nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor();
}

void endScreen() {
    ImGui::End();
}

// A 56-unit bar in the surface colour with a faint 4-unit strip below it, the title centred
// vertically in the displayLarge font 20 units from the left, and an optional 40-unit icon button
// 12 units from the right edge. Everything is painted straight into the draw list, so the cursor
// is moved below the strip and a zero-height Dummy claims that space for layout. Returns whether
// the action was pressed; always false without an icon.
bool titleBar(const char* title, const char* actionIcon, const char* actionTooltip) {
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    const float height = px(56);
    list->AddRectFilled(ImVec2(origin.x, origin.y + height),
                        ImVec2(origin.x + width, origin.y + height + px(4)),
                        IM_COL32(0, 0, 0, 0x10));
    list->AddRectFilled(origin, ImVec2(origin.x + width, origin.y + height), surface);
    ImGui::PushFont(font(FontRole::displayLarge));
    const float textHeight = ImGui::GetTextLineHeight();
    list->AddText(ImVec2(origin.x + px(20), origin.y + (height - textHeight) / 2), textPrimary,
                  title);
    ImGui::PopFont();
    bool pressed = false;
    if (actionIcon) {
        const float d = px(40);
        // Centres the round button vertically in the bar: at scale 1, (56 - 40) / 2 puts it 8
        // units from the top.
        ImGui::SetCursorScreenPos(
            ImVec2(origin.x + width - d - px(12), origin.y + (height - d) / 2));
        pressed = iconButton(actionIcon, actionTooltip, 40);
    }
    // Without the Dummy the window would not count the bar as content and the next item would draw
    // over it.
    ImGui::SetCursorScreenPos(ImVec2(origin.x, origin.y + height + px(4)));
    ImGui::Dummy(ImVec2(width, 0));
    return pressed;
}

// Layers run from i = 4 to 1: spreads of 6.4, 4.8, 3.2 and 1.6 units with alpha 7, 10, 13 and 16,
// so the widest and faintest is drawn first and the darker, tighter ones stack on it. Each layer
// reaches 2 units lower at the top and 3 lower at the bottom, so the shadow falls downwards. The
// card fill is drawn last, over all of them.
void drawCardBackground(ImDrawList* list, ImVec2 min, ImVec2 max, float rounding, ImU32 fill) {
    // Soft shadow: a few widening, fading layers offset downwards.
    for (int i = 4; i >= 1; --i) {
        const float spread = px(float(i) * 1.6f);
        const ImU32 shade = IM_COL32(0, 0, 0, 7 + (4 - i) * 3);
        list->AddRectFilled(ImVec2(min.x - spread, min.y - spread + px(2)),
                            ImVec2(max.x + spread, max.y + spread + px(3)), shade,
                            rounding + spread);
    }
    list->AddRectFilled(min, max, fill, rounding);
}

// A size of zero or less means the space left minus that amount: with 300 available, -20 gives
// 280, and never less than 1. The background is drawn in the parent's draw list before the child
// opens, so it lies under the card's content; the child itself is transparent. padding and
// rounding are units. Must be closed with endCard.
void beginCard(const char* id, ImVec2 size, float padding, float rounding) {
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    if (size.x <= 0) size.x = std::max(1.0f, avail.x + size.x);
    if (size.y <= 0) size.y = std::max(1.0f, avail.y + size.y);
    const ImVec2 min = ImGui::GetCursorScreenPos();
    ImDrawList* list = ImGui::GetWindowDrawList();
    drawCardBackground(list, min, ImVec2(min.x + size.x, min.y + size.y), px(rounding));
    ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(px(padding), px(padding)));
    ImGui::BeginChild(id, size, false,
                      ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar);
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
}

void endCard() {
    ImGui::EndChild();
}

// The label is pushed as the ID scope, so every button can use the same inner "##button" ID, and
// text after "##" is neither measured nor drawn. Default size: label plus icon (icon width and an
// 8-unit gap) plus 36 units wide, 40 units high. A disabled button still takes hover and clicks
// like any item but never reports a press, and it shows no shadow or hover highlight.
bool symbolButton(const char* icon, const char* label, bool enabled, bool filled, ImVec2 size) {
    ImGui::PushID(label);
    const ImVec2 labelSize = ImGui::CalcTextSize(label, nullptr, true);
    const float iconWidth = icon ? ImGui::CalcTextSize(icon).x + px(8) : 0;
    if (size.x <= 0) size.x = labelSize.x + iconWidth + px(36);
    if (size.y <= 0) size.y = px(40);
    const ImVec2 min = ImGui::GetCursorScreenPos();
    bool pressed =
        ImGui::InvisibleButton("##button", size, ImGuiButtonFlags_MouseButtonLeft) && enabled;
    const bool hovered = enabled && ImGui::IsItemHovered();
    const bool held = enabled && ImGui::IsItemActive();
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 max(min.x + size.x, min.y + size.y);
    const float rounding = px(8);
    ImU32 fill, text;
    if (!enabled) {
        fill = disabled;
        text = disabledText;
    } else if (filled) {
        fill = held ? primaryPressed : primary;
        text = onPrimary;
    } else {
        // Pressed outlined buttons turn a light grey instead of the surface colour.
        fill = held ? IM_COL32(0xEC, 0xEC, 0xF0, 0xFF) : surface;
        text = textPrimary;
    }
    // The drop shadow is drawn only when the button is enabled and not held, darker while hovered,
    // so a pressed button looks flat.
    if (enabled && !held)
        list->AddRectFilled(ImVec2(min.x, min.y + px(1)), ImVec2(max.x, max.y + px(2)),
                            IM_COL32(0, 0, 0, hovered ? 0x22 : 0x14), rounding);
    list->AddRectFilled(min, max, fill, rounding);
    // Outlined and disabled buttons get a border; a filled enabled button is outlined by its fill
    // alone.
    if (!filled || !enabled) list->AddRect(min, max, enabled ? outline : disabled, rounding);
    if (hovered && !held) list->AddRectFilled(min, max, IM_COL32(0xFF, 0xFF, 0xFF, 0x28), rounding);
    // Icon and label are centred as one group: the leftover width after both is split evenly on
    // either side.
    float x = min.x + (size.x - labelSize.x - iconWidth) / 2;
    const float y = min.y + (size.y - labelSize.y) / 2;
    if (icon) {
        list->AddText(ImVec2(x, y), text, icon);
        x += iconWidth;
    }
    list->AddText(ImVec2(x, y), text, label, ImGui::FindRenderedTextEnd(label));
    ImGui::PopID();
    return pressed;
}

// Example: an 800-pixel display at scale 1 gives a margin of 8. A tooltip 100 wide under an item
// spanning 760 to 790 starts centred at 725, then is clamped to 800 - 8 - 100 = 692. The font is
// pushed before measuring, so the measured size is the size drawn. OverridePreviousTooltip
// replaces any tooltip already begun this frame, and NoBackground leaves the window bare so the
// card drawn here is its only background.
void showTooltip(const char* text, ImVec2 itemMin, ImVec2 itemMax) {
    // Under the item, centred on it, kept inside the window with a margin; above it when there
    // is no room below. A card of its own, not ImGui's square box at the pointer.
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    const float margin = px(8), gap = px(6);
    const ImVec2 pad(px(12), px(7));
    ImGui::PushFont(font(FontRole::body));
    const ImVec2 textSize = ImGui::CalcTextSize(text);
    const ImVec2 size(textSize.x + 2 * pad.x, textSize.y + 2 * pad.y);
    float x = (itemMin.x + itemMax.x - size.x) / 2;
    x = std::max(margin, std::min(x, display.x - margin - size.x));
    float y = itemMax.y + gap;
    if (y + size.y > display.y - margin) y = std::max(margin, itemMin.y - gap - size.y);
    ImGui::SetNextWindowPos(ImVec2(x, y));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, pad);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::BeginTooltipEx(ImGuiTooltipFlags_OverridePreviousTooltip, ImGuiWindowFlags_NoBackground);
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->PushClipRectFullScreen();  // the shadow reaches past the window
    drawCardBackground(list, ImVec2(x, y), ImVec2(x + size.x, y + size.y), px(8));
    list->PopClipRect();
    ImGui::PushStyleColor(ImGuiCol_Text, textPrimary);
    ImGui::TextUnformatted(text);
    ImGui::PopStyleColor();
    ImGui::EndTooltip();
    // The padding and border pushes stay until after EndTooltip; the font pushed before measuring
    // is popped last.
    ImGui::PopStyleVar(2);
    ImGui::PopFont();
}

// The ID scope takes the icon and, when given, the tooltip, so two buttons with the same glyph and
// different tooltips do not collide. diameter is in units. The round highlight appears only on
// hover and darkens while the button is held. The tooltip is anchored to the button's square.
bool iconButton(const char* icon, const char* tooltip, float diameter) {
    ImGui::PushID(icon);
    if (tooltip) ImGui::PushID(tooltip);
    const float d = px(diameter);
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const bool pressed = ImGui::InvisibleButton("##icon", ImVec2(d, d));
    const bool hovered = ImGui::IsItemHovered();
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 centre(min.x + d / 2, min.y + d / 2);
    if (hovered)
        list->AddCircleFilled(centre, d / 2,
                              IM_COL32(0, 0, 0, ImGui::IsItemActive() ? 0x26 : 0x14));
    const ImVec2 s = ImGui::CalcTextSize(icon);
    list->AddText(ImVec2(centre.x - s.x / 2, centre.y - s.y / 2), textPrimary, icon);
    if (hovered && tooltip) showTooltip(tooltip, min, ImVec2(min.x + d, min.y + d));
    if (tooltip) ImGui::PopID();
    ImGui::PopID();
    return pressed;
}

// Shows an outlined text field whose label sits on its top border. The Dummy reserves half a label
// line above the box for it. InputText with EnterReturnsTrue reports only Enter, so the result
// compares the text with a copy taken before the call to tell whether it was edited. entered, when
// not null, receives the Enter state. width is in pixels, while the box height is 48 units.
bool outlinedInput(const char* label, std::string* text, float width, bool centred, bool* entered) {
    ImGui::PushID(label);
    const float height = px(48);
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const float labelHeight = ImGui::GetTextLineHeight();
    ImGui::Dummy(ImVec2(width, labelHeight / 2));  // room for the label on the border
    const ImVec2 boxMin(min.x, min.y + labelHeight / 2);
    const ImVec2 boxMax(min.x + width, boxMin.y + height);
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(boxMin, boxMax, surface, px(6));

    // The field covers the whole box, so every click inside the outline reaches it; the text is
    // centred by the field's own padding.
    const float padX = px(14);
    const float inner = width - 2 * padX;
    const float textWidth = ImGui::CalcTextSize(text->c_str()).x;
    // Centring is done by widening the left padding. At scale 1, a width of 300 gives an inner
    // width of 272, so a 100-wide text gets (272 - 100) / 2 - 4 = 82 extra. This is recomputed
    // every frame from the current text, and it is never negative when the text is too wide.
    const float offset = centred ? std::max(0.0f, (inner - textWidth) / 2 - px(4)) : 0;
    ImGui::SetCursorScreenPos(boxMin);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_Text, textPrimary);
    // The vertical padding centres one font line in the 48-unit box, so the field fills the box
    // exactly.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                        ImVec2(padX + offset, std::max(0.0f, (height - ImGui::GetFontSize()) / 2)));
    ImGui::SetNextItemWidth(width);
    const std::string before = *text;
    const bool enter = ImGui::InputText("##input", text, ImGuiInputTextFlags_EnterReturnsTrue);
    const bool changed = *text != before;
    const bool active = ImGui::IsItemActive();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(2);
    if (entered) *entered = enter;
    // The outline is drawn after the field so it lies on top, 2 units thick in the primary colour
    // while editing and 1 unit otherwise.
    list->AddRect(boxMin, boxMax, active ? primary : outline, px(6), 0, active ? px(2) : px(1));
    const ImVec2 labelSize = ImGui::CalcTextSize(label, nullptr, true);
    const ImVec2 labelPos(boxMin.x + px(10), boxMin.y - labelHeight / 2);
    // A strip in the background colour is painted over the border behind the label, so the outline
    // looks broken where the label sits.
    list->AddRectFilled(ImVec2(labelPos.x - px(4), boxMin.y - px(1)),
                        ImVec2(labelPos.x + labelSize.x + px(4), boxMin.y + px(2)), background);
    list->AddText(labelPos, active ? IM_COL32(0xC8, 0x96, 0x00, 0xFF) : textSecondary, label,
                  ImGui::FindRenderedTextEnd(label));
    ImGui::SetCursorScreenPos(ImVec2(min.x, boxMax.y + px(4)));
    ImGui::Dummy(ImVec2(width, 0));
    ImGui::PopID();
    return changed;
}

// A non-finite fraction counts as 0, and any value is clamped to 0..1. width is used as given, in
// pixels, while thickness goes through px. A non-zero fill is at least one thickness wide, so its
// rounded ends still form a full pill at tiny fractions.
void progressBar(float fraction, float width, float thickness, ImU32 fill) {
    fraction = std::clamp(std::isfinite(fraction) ? fraction : 0.0f, 0.0f, 1.0f);
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const float h = px(thickness);
    ImGui::Dummy(ImVec2(width, h));
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(min, ImVec2(min.x + width, min.y + h), IM_COL32(0xEC, 0xEC, 0xEF, 0xFF),
                        h / 2);
    if (fraction > 0)
        list->AddRectFilled(min, ImVec2(min.x + std::max(h, width * fraction), min.y + h), fill,
                            h / 2);
}

// When the text is wider than the space left, it starts at the cursor rather than moving left.
void centredText(const char* text, ImU32 colour) {
    const float avail = ImGui::GetContentRegionAvail().x;
    const float w = ImGui::CalcTextSize(text).x;
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (avail - w) / 2));
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::TextUnformatted(text);
    ImGui::PopStyleColor();
}

// Claims the full maxWidth whatever the text's length. RenderTextEllipsis reads ImGuiCol_Text, so
// the colour is set by pushing it. Text past maxWidth is cut and ends in an ellipsis.
void textEllipsis(const char* text, float maxWidth, ImU32 colour) {
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const float h = ImGui::GetTextLineHeight();
    ImGui::Dummy(ImVec2(maxWidth, h));
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::RenderTextEllipsis(ImGui::GetWindowDrawList(), min, ImVec2(min.x + maxWidth, min.y + h),
                              min.x + maxWidth, min.x + maxWidth, text, nullptr, nullptr);
    ImGui::PopStyleColor();
}

// Uses the same size rule as beginCard. The rounded frame is drawn in the parent.
// NoScrollWithMouse turns off ImGui's own wheel scrolling, so the wheel only moves the glide
// target below, and the scroll position eases there. Must be closed with endScrollArea, which
// keeps the glide in step with a grabbed scrollbar.
void beginScrollArea(const char* id, ImVec2 size) {
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    if (size.x <= 0) size.x = std::max(1.0f, avail.x + size.x);
    if (size.y <= 0) size.y = std::max(1.0f, avail.y + size.y);
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(min, ImVec2(min.x + size.x, min.y + size.y), surface, px(12));
    list->AddRect(min, ImVec2(min.x + size.x, min.y + size.y), outline, px(12));
    ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_ScrollbarBg, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, px(10));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(px(10), px(10)));
    ImGui::BeginChild(id, size, false,
                      ImGuiWindowFlags_AlwaysVerticalScrollbar |
                          ImGuiWindowFlags_NoScrollWithMouse |
                          ImGuiWindowFlags_AlwaysUseWindowPadding);
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(2);

    // The area's own opaque fill under its content, the colour of the card around it: what
    // scrolls then hides what lies below, and a presenter can move it instead of drawing it.
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    window->DrawList->AddRectFilled(window->InnerClipRect.Min, window->InnerClipRect.Max, surface);

    // Wheel input sets a target; the view glides there over a few frames.
    const ImGuiID key = window->ID;
    // The first time an area is seen it gets a pool entry aimed at its current scroll.
    int index = gGlides.GetInt(key, -1);
    if (index < 0) {
        index = int(gGlidePool.size());
        gGlidePool.push_back({window->Scroll.y, -1});
        gGlides.SetInt(key, index);
    }
    Glide& glide = gGlidePool[index];
    const int frame = ImGui::GetFrameCount();
    // If the area was not begun on the previous frame, because it is new or was not shown, the old
    // target no longer applies and the current scroll is taken instead.
    if (glide.lastFrame != frame - 1) glide.target = window->Scroll.y;  // dragged or new
    glide.lastFrame = frame;
    ImGuiIO& io = ImGui::GetIO();
    if (ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows) && io.MouseWheel != 0)
        glide.target -= io.MouseWheel * px(120);
    // While the mouse drags or the last item is held, the target follows the real scroll, so the
    // glide never pulls against the user.
    if (ImGui::IsMouseDragging(0) || ImGui::IsItemActive()) glide.target = window->Scroll.y;
    const float maxY = ImGui::GetScrollMaxY();
    glide.target = std::clamp(glide.target, 0.0f, maxY);
    const float current = window->Scroll.y;
    if (std::fabs(glide.target - current) > 0.5f) {
        // Frame-rate independent easing towards the target.
        const float k = 1.0f - std::pow(0.001f, std::min(io.DeltaTime, 0.1f) * 2.0f);
        ImGui::SetScrollY(current + (glide.target - current) * std::clamp(k, 0.15f, 1.0f));
        // The callback signals that another frame is needed while the glide moves.
        if (gTheme.animate) gTheme.animate();
    } else if (current != glide.target && std::fabs(glide.target - current) > 0) {
        ImGui::SetScrollY(glide.target);
    }
}

// Must run while the scroll area's child is still the current window, before EndChild, so the ID
// refers to that area.
void endScrollArea() {
    // A scrollbar grabbed by the user is the source of truth for the glide.
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    int index = gGlides.GetInt(window->ID, -1);
    if (index >= 0 && ImGui::GetActiveID() == ImGui::GetWindowScrollbarID(window, ImGuiAxis_Y))
        gGlidePool[index].target = window->Scroll.y;
    ImGui::EndChild();
}

// size is in pixels and rounding in units. A null texture draws a light grey rounded placeholder
// of the same size, so layout is identical either way.
void imageRounded(ImTextureID texture, ImVec2 size, float rounding) {
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const ImVec2 max(min.x + size.x, min.y + size.y);
    ImGui::Dummy(size);
    ImDrawList* list = ImGui::GetWindowDrawList();
    if (texture)
        list->AddImageRounded(texture, min, max, ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE,
                              px(rounding));
    else
        list->AddRectFilled(min, max, IM_COL32(0xEE, 0xEE, 0xF1, 0xFF), px(rounding));
}

}  // namespace orvel::ui

namespace orvel::engine {

// Copies all four font pointers and takes the animate callback over. Sizes given to px afterwards
// use the new scale.
void setTheme(float scale, ImFont* const fonts[4], std::function<void()> animate) {
    ui::gTheme.scale = scale;
    for (int i = 0; i < 4; ++i) ui::gTheme.fonts[i] = fonts[i];
    ui::gTheme.animate = std::move(animate);
}

// Besides the theme, drops every glide, so each scroll area next begun starts a fresh entry from
// its current scroll.
void clearTheme() {
    ui::gTheme = {};
    ui::gGlides.Clear();
    ui::gGlidePool.clear();
}

// The style is first reset to ImGui's defaults. ScaleAllSizes multiplies whatever is there, so
// calling twice with scale 2 would otherwise give four times the sizes. The values below are
// unscaled units and are scaled once at the end.
void applyStyle(float scale) {
    ImGuiStyle& style = ImGui::GetStyle();
    style = ImGuiStyle();
    ImGui::StyleColorsLight(&style);
    style.WindowRounding = 0;
    style.ChildRounding = 12;
    style.FrameRounding = 6;
    style.PopupRounding = 8;
    style.GrabRounding = 6;
    style.ScrollbarRounding = 6;
    style.ScrollbarSize = 10;
    style.WindowBorderSize = 0;
    style.ChildBorderSize = 0;
    style.FrameBorderSize = 0;
    style.ItemSpacing = ImVec2(10, 10);
    style.FramePadding = ImVec2(8, 6);
    style.WindowPadding = ImVec2(16, 16);
    auto c = [](ImU32 v) { return ImGui::ColorConvertU32ToFloat4(v); };
    style.Colors[ImGuiCol_Text] = c(ui::textPrimary);
    style.Colors[ImGuiCol_TextDisabled] = c(ui::disabledText);
    style.Colors[ImGuiCol_WindowBg] = c(ui::background);
    style.Colors[ImGuiCol_ChildBg] = c(IM_COL32(0, 0, 0, 0));
    style.Colors[ImGuiCol_PopupBg] = c(ui::surface);
    style.Colors[ImGuiCol_FrameBg] = c(ui::surface);
    style.Colors[ImGuiCol_Button] = c(ui::primary);
    style.Colors[ImGuiCol_ButtonHovered] = c(IM_COL32(0xFF, 0xD8, 0x66, 0xFF));
    style.Colors[ImGuiCol_ButtonActive] = c(ui::primaryPressed);
    style.Colors[ImGuiCol_ScrollbarBg] = c(IM_COL32(0, 0, 0, 0));
    style.Colors[ImGuiCol_ScrollbarGrab] = c(IM_COL32(0xB8, 0xB8, 0xC0, 0xFF));
    style.Colors[ImGuiCol_ScrollbarGrabHovered] = c(IM_COL32(0x98, 0x98, 0xA0, 0xFF));
    style.Colors[ImGuiCol_ScrollbarGrabActive] = c(IM_COL32(0x80, 0x80, 0x88, 0xFF));
    style.Colors[ImGuiCol_TextSelectedBg] = c(IM_COL32(0xFF, 0xCE, 0x42, 0x80));
    style.Colors[ImGuiCol_NavHighlight] = c(ui::primary);
    style.ScaleAllSizes(scale);
}

}  // namespace orvel::engine
