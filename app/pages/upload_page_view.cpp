/*
 * Draws the upload screen with ImGui each frame, reading UploadPageState directly and calling its
 * methods when a button is pressed. build picks the login view or the connected view from the
 * connect status. The connected view stacks a device card, the media grid, an optional status card
 * and a button row, with the grid taking whatever height the others leave. Image headers are read
 * on a worker and the answer comes back to the host's loop through asio::post. Every posted
 * callback holds a copy of _alive, which the destructor clears, so callbacks that arrive late do
 * nothing.
 */
#include "app/pages/upload_page_view.h"

#include <stb_image.h>

#include <algorithm>
#include <asio/post.hpp>
#include <cmath>

#include "app/pages/tile_shadow.h"
#include "orvel/icons.h"
#include "orvel/widgets.h"

namespace orvel {

namespace {

// Symbols of the same font beyond the engine's list.
constexpr const char* kLinkIcon = "\uF339";         // link-variant
constexpr const char* kFolderImageIcon = "\uF24F";  // folder-image: add photos
constexpr const char* kRestartIcon = "\uF450";      // refresh: start a batch over
constexpr const char* kFileSendIcon = "\uF22A";     // file-send: nothing sent yet
constexpr const char* kDeliveredIcon = "\uF5E0";    // check-circle
constexpr const char* kHeldIcon = "\uF5E1";         // check-circle-outline: nothing had to go
constexpr const char* kWarningIcon = "\uF026";      // alert
constexpr const char* kFailedIcon = "\uF159";       // close-circle
constexpr const char* kNoCoverIcon = "\uF568";      // video-off

constexpr ImU32 kSending = IM_COL32(0xFF, 0xCE, 0x42, 0xFF);  // the app's primary 0xFFFFCE42
constexpr ImU32 kDelivered = IM_COL32(0x2E, 0x9E, 0x4F, 0xFF);
constexpr ImU32 kWarning = IM_COL32(0xE8, 0x8A, 0x00, 0xFF);
constexpr ImU32 kFailed = IM_COL32(0xD3, 0x2F, 0x2F, 0xFF);

constexpr ImU32 kAccent = IM_COL32(0xC8, 0x96, 0x00, 0xFF);  // primary, darkened for text
constexpr ImU32 kWhite = IM_COL32(0xFF, 0xFF, 0xFF, 0xFF);

// Rounds a pixel size up so that small layout changes reuse decoded textures.
int bucket(float pixels) {
    // Rounds up to a multiple of 32, never below 32: 70 gives ceil(2.19)·32 = 96, 64 stays 64, and
    // 10 gives 32.
    return std::max(32, int(std::ceil(pixels / 32.0f)) * 32);
}

// The first character of a UTF-8 text (symbols lie in the Basic Multilingual Plane).
unsigned firstCodepoint(const char* text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    // A single byte below 0x80 is ASCII and is returned as it is.
    if (p[0] < 0x80) return p[0];
    // Lead byte 110xxxxx: two-byte form, 5 bits from the lead and 6 from the next byte.
    if ((p[0] & 0xE0) == 0xC0) return ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    // Lead byte 1110xxxx: three-byte form, 4+6+6 bits. Continuation bytes are not validated; only
    // the icon constants are passed in.
    if ((p[0] & 0xF0) == 0xE0)
        return ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    // Four-byte leads and stray continuation bytes give U+FFFD.
    return 0xFFFD;
}

// Draws straight into the window's draw list with the current font, without moving the cursor or
// adding an item.
void textAt(ImVec2 pos, ImU32 colour, const std::string& text) {
    ImGui::GetWindowDrawList()->AddText(pos, colour, text.c_str());
}

}  // namespace

// Holds references only, so the host and the state must outlive the page.
UploadPage::UploadPage(AppHost& host, UploadPageState& state) : _host(host), _state(state) {}

// Posted callbacks that still hold a copy of _alive see false and return without touching the
// page.
UploadPage::~UploadPage() {
    *_alive = false;
}

void UploadPage::build() {
    ui::beginScreen("##upload_page");
    // The logout symbol, its tooltip and the title bar's click all count only while connected.
    const bool connected = _state._connectStatus == ConnectStatus::connected;
    const bool leave = ui::titleBar(_state.titleText(), connected ? icons::logout : nullptr,
                                    connected ? texts::disconnectTooltip : nullptr);
    if (connected && leave) _state._disconnect();
    // The status is read again instead of reusing connected, so a disconnect in this frame shows
    // the login view at once.
    if (_state._connectStatus == ConnectStatus::connected)
        _buildConnectedView();
    else
        _buildLoginView();
    ui::endScreen();
}

void UploadPage::_buildLoginView() {
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    // At least 220 scaled pixels, otherwise a third of the display width.
    const float width = std::max(ui::px(220), ImGui::GetIO().DisplaySize.x / 3);
    const float labelHeight = ImGui::GetTextLineHeight();
    // The stacked heights of the emblem, input and button, used to centre the block. It is lifted
    // 24 px and never placed closer than 16 px to the top: with avail.y 600 and a block of 230, y
    // = 185 − 24 = 161 at a scale of 1.
    const float blockHeight = ui::px(72) + labelHeight / 2 + ui::px(48) + ui::px(28) + ui::px(44);
    const float x = origin.x + (avail.x - width) / 2;
    float y = origin.y + std::max(ui::px(16), (avail.y - blockHeight) / 2 - ui::px(24));

    // A quiet emblem above the input: the link that is about to be made.
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 centre(origin.x + avail.x / 2, y + ui::px(28));
    list->AddCircleFilled(centre, ui::px(28), IM_COL32(0xFF, 0xCE, 0x42, 0x40), 48);
    ImFont* icon = ui::font(FontRole::icon);
    const float iconSize = ui::px(32);
    // The symbol is centred by its measured text box.
    const ImVec2 s = icon->CalcTextSizeA(iconSize, FLT_MAX, 0, kLinkIcon);
    list->AddText(icon, iconSize, ImVec2(centre.x - s.x / 2, centre.y - s.y / 2), kAccent,
                  kLinkIcon);
    y += ui::px(72);

    ImGui::SetCursorScreenPos(ImVec2(x, y));
    bool enter = false;
    ui::outlinedInput(texts::codeLabel, &_state._codeController, width, true, &enter);
    ImGui::SetCursorScreenPos(ImVec2(x, ImGui::GetCursorScreenPos().y + ui::px(24)));
    const bool pressed =
        ui::symbolButton(kLinkIcon, texts::connectButton, true, true, ImVec2(width, ui::px(44)));
    if (pressed) _state._connect();
    // Enter acts like the button, once the frame that saw the key is over: a dialog it opens
    // must not take the same key press as its own.
    if (enter)
        asio::post(_host.loop(), [state = &_state, alive = _alive] {
            // The page may be destroyed before the posted handler runs, and then _connect is not
            // called.
            if (*alive) state->_connect();
        });
}

void UploadPage::_buildConnectedView() {
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const float margin = ui::px(20), gap = ui::px(16);
    const float x = origin.x + margin;
    const float width = avail.x - 2 * margin;
    float y = origin.y + gap;

    ImGui::SetCursorScreenPos(ImVec2(x, y));
    ui::beginCard("##device_card", ImVec2(width, ui::px(60)), 0);
    _buildConnectionInfo();
    ui::endCard();
    y += ui::px(60) + gap;

    // The status card exists only once a folder is selected; otherwise its height and gap are not
    // reserved.
    const float statusHeight = _state._folderSelected ? ui::px(100) : 0;
    const float buttonsHeight = ui::px(44);
    const float bottom = origin.y + avail.y - margin;
    // The grid gets the rest, but at least 80 px. At a scale of 1, with avail.y 700 and origin.y
    // 0: y = 92 and bottom = 680, so with the status card 680 − 92 − 116 − 44 − 16 = 412.
    const float mediaHeight = std::max(
        ui::px(80), bottom - y - (statusHeight > 0 ? statusHeight + gap : 0) - buttonsHeight - gap);

    ImGui::SetCursorScreenPos(ImVec2(x, y));
    ImGui::BeginGroup();
    // _buildMediaGrid reads its width back through CalcItemWidth, so the pushed width sets the
    // grid's width.
    ImGui::PushItemWidth(width);
    _buildMediaGrid(mediaHeight);
    ImGui::PopItemWidth();
    ImGui::EndGroup();
    y += mediaHeight + gap;

    if (statusHeight > 0) {
        ImGui::SetCursorScreenPos(ImVec2(x, y));
        ui::beginCard("##upload_status", ImVec2(width, statusHeight), 18);
        _buildUploadStatus();
        ui::endCard();
        y += statusHeight + gap;
    } else {
        ImGui::SetCursorScreenPos(ImVec2(x, y));
        // After moving the cursor, an item is needed so that the layout takes in the new position.
        ImGui::Dummy(ImVec2(width, 0));  // the empty strip
    }

    // The button row is pinned to the bottom margin, wherever the grid ended.
    ImGui::SetCursorScreenPos(ImVec2(x, bottom - buttonsHeight));
    ImGui::BeginGroup();
    _buildActionButtons();
    ImGui::EndGroup();
}

// Draws the device and IP entries, each an icon plus text centred in its half of the card. With
// half 300 and total 200 the entry starts 50 px in; with a total of 290 the 12 px minimum applies.
void UploadPage::_buildConnectionInfo() {
    const ImVec2 min = ImGui::GetWindowPos();
    const ImVec2 size = ImGui::GetWindowSize();
    ImFont* text = ui::font(FontRole::displayMedium);
    const float fontSize = text->FontSize;
    struct Entry {
        const char* icon;
        std::string text;
    };
    const Entry entries[] = {{icons::monitor, texts::deviceLabel + _state._xid},
                             {icons::lan, texts::ipLabel + _state._ip}};
    ImDrawList* list = ImGui::GetWindowDrawList();
    const float half = size.x / 2;
    for (int i = 0; i < 2; ++i) {
        const Entry& e = entries[i];
        const float iconWidth = text->CalcTextSizeA(fontSize, FLT_MAX, 0, e.icon).x;
        const float textWidth = text->CalcTextSizeA(fontSize, FLT_MAX, 0, e.text.c_str()).x;
        const float total = iconWidth + ui::px(8) + textWidth;
        const float left = min.x + half * float(i) + std::max(ui::px(12), (half - total) / 2);
        const float top = min.y + (size.y - fontSize) / 2;
        list->AddText(text, fontSize, ImVec2(left, top), kAccent, e.icon);
        list->AddText(text, fontSize, ImVec2(left + iconWidth + ui::px(8), top), ui::textSecondary,
                      e.text.c_str());
    }
    // A hairline between the two halves.
    list->AddLine(ImVec2(min.x + half, min.y + ui::px(16)),
                  ImVec2(min.x + half, min.y + size.y - ui::px(16)), IM_COL32(0, 0, 0, 0x14));
}

// Outside the grid state, draws a framed hint chosen by the area. Otherwise draws five square
// tiles per row in a scroll area, builds only the visible rows, and lets the follower scroll
// toward the tile being sent.
void UploadPage::_buildMediaGrid(float height) {
    const float width = ImGui::CalcItemWidth();
    const auto area = _state.mediaArea();
    if (area != UploadPageState::MediaArea::grid) {
        const ImVec2 min = ImGui::GetCursorScreenPos();
        ImDrawList* list = ImGui::GetWindowDrawList();
        list->AddRectFilled(min, ImVec2(min.x + width, min.y + height), ui::surface, ui::px(12));
        list->AddRect(min, ImVec2(min.x + width, min.y + height), ui::outline, ui::px(12));
        using Area = UploadPageState::MediaArea;
        const char* hint = area == Area::chooseHint ? texts::chooseHint
                           : area == Area::listing  ? texts::listingFolder
                                                    : texts::emptyHint;
        ImFont* icon = ui::font(FontRole::icon);
        const char* symbol = area == Area::chooseHint ? kFolderImageIcon
                             : area == Area::listing  ? icons::folder
                                                      : icons::imageMultiple;
        const ImVec2 iconSize = icon->CalcTextSizeA(icon->FontSize, FLT_MAX, 0, symbol);
        const ImVec2 textSize = ImGui::CalcTextSize(hint);
        // The icon, an 8 px gap and the hint are centred together as one block.
        const float top = min.y + (height - iconSize.y - ui::px(8) - textSize.y) / 2;
        list->AddText(icon, icon->FontSize, ImVec2(min.x + (width - iconSize.x) / 2, top),
                      IM_COL32(0xD0, 0xD0, 0xD6, 0xFF), symbol);
        textAt(ImVec2(min.x + (width - textSize.x) / 2, top + iconSize.y + ui::px(8)),
               ui::textSecondary, hint);
        // The draw-list calls do not advance the layout, so a Dummy reserves the area.
        ImGui::Dummy(ImVec2(width, height));
        return;
    }
    const std::vector<std::string>& names = *_state.imagesList();
    // The laid-out tiles (the images list and the videos without a cover) once the listing is
    // complete; the bare names otherwise.
    const auto& tiles = _state._tiles.tiles();
    // Until there is at least one tile for each listed name, the bare names are drawn without
    // status. For example, 12 names and no tiles give 12 plain tiles.
    const bool laidOut = tiles.size() >= names.size() && !tiles.empty();
    const size_t count = laidOut ? tiles.size() : names.size();
    ui::beginScrollArea("##media_grid", ImVec2(width, height));
    const float spacing = ui::px(10);
    const float inner = ImGui::GetContentRegionAvail().x;
    // Five columns with four gaps: with inner 560 and spacing 10, each tile is (560 − 40) / 5 =
    // 104.
    const float tile = std::floor((inner - 4 * spacing) / 5);
    // Rows are rounded up: 12 items make 3 rows.
    const int rows = int((count + 4) / 5);
    {
        // The index of the sending tile is used only when the tiles are laid out, because it
        // indexes that list.
        const auto sending = laidOut ? _state._tiles.sending() : std::nullopt;
        std::optional<ScrollFollower::Row> row;
        if (sending) {
            // Row of the sending tile: index 7 is row 1, so top = tile + spacing.
            const float top = float(*sending / 5) * (tile + spacing);
            row = ScrollFollower::Row{top, top + tile};
        }
        // When the follower returns a position, the scroll is set and another frame is requested,
        // so the next frame comes without waiting for input.
        if (auto to = _follower.frame(ScrollFollower::Clock::now(), ImGui::GetScrollY(),
                                      ImGui::GetScrollMaxY(), ImGui::GetWindowHeight(), row)) {
            ImGui::SetScrollY(*to);
            _host.requestFrame();
        }
    }
    // With ItemSpacing at spacing, each row's Dummy of height tile plus the spacing below it
    // matches the clipper's step of tile + spacing.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(spacing, spacing));
    ImGuiListClipper clipper;
    clipper.Begin(rows, tile + spacing);
    while (clipper.Step()) {
        for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
            const ImVec2 start = ImGui::GetCursorScreenPos();
            for (int col = 0; col < 5; ++col) {
                const size_t index = size_t(row) * 5 + size_t(col);
                // The last row may be partial: with 12 items, row 2 stops after two tiles.
                if (index >= count) break;
                const ImVec2 at(start.x + float(col) * (tile + spacing), start.y);
                if (laidOut)
                    _buildMediaTile(tiles[index].name, &tiles[index], at, tile);
                else
                    _buildMediaTile(names[index], nullptr, at, tile);
            }
            // Tiles go straight to the draw list, so the cursor is reset to the row start and one
            // row-high Dummy advances the layout.
            ImGui::SetCursorScreenPos(start);
            ImGui::Dummy(ImVec2(inner, tile));
        }
    }
    clipper.End();
    ImGui::PopStyleVar();
    ui::endScrollArea();
}

// Draws a shadow, then either the no-cover placeholder or the picture. A grey box with an image
// symbol stands in while there is no texture. Videos get a play symbol unless they are being sent,
// and a status mark goes on top.
void UploadPage::_buildMediaTile(const std::string& name, const TileStatus* status, ImVec2 min,
                                 float size) {
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 max(min.x + size, min.y + size);
    const float rounding = ui::px(10);
    drawTileShadow(list, min, max, rounding);
    if (status && status->placeholder) {
        // A video whose cover is missing: no picture to ask for, a crossed-out camera instead.
        list->AddRectFilled(min, max, IM_COL32(0xEE, 0xEE, 0xF1, 0xFF), rounding);
        ImFont* icon = ui::font(FontRole::icon);
        const float iconSize = ui::px(36);
        const ImVec2 s = icon->CalcTextSizeA(iconSize, FLT_MAX, 0, kNoCoverIcon);
        list->AddText(icon, iconSize, ImVec2(min.x + (size - s.x) / 2, min.y + (size - s.y) / 2),
                      IM_COL32(0xB0, 0xB0, 0xB8, 0xFF), kNoCoverIcon);
        _drawTileMark(*status, min, size);
        return;
    }
    // Textures are asked for at the bucketed size, so tiles a few pixels apart share one decode.
    const int pixels = bucket(size);
    ImTextureID texture = _host.image(_state.imagePath(name), pixels, pixels);
    if (texture) {
        list->AddImageRounded(texture, min, max, ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE,
                              rounding);
    } else {
        list->AddRectFilled(min, max, IM_COL32(0xEE, 0xEE, 0xF1, 0xFF), rounding);
        ImFont* body = ui::font(FontRole::body);
        const ImVec2 s = body->CalcTextSizeA(body->FontSize * 1.6f, FLT_MAX, 0, icons::image);
        list->AddText(body, body->FontSize * 1.6f,
                      ImVec2(min.x + (size - s.x) / 2, min.y + (size - s.y) / 2),
                      IM_COL32(0xC8, 0xC8, 0xCE, 0xFF), icons::image);
    }
    // While sending, the ring overlay covers the centre, so the play symbol is left out.
    const bool sending = status && status->state == TileState::sending;
    if (containsVideo(name) && !sending) {
        // Centred by the glyph's ink, not its line box (which holds the ascent), and the shade
        // behind it a little smaller than the white disc: nothing dark shows beside the symbol.
        ImFont* icon = ui::font(FontRole::icon);
        const float iconSize = ui::px(40);
        const ImVec2 centre(min.x + size / 2, min.y + size / 2);
        const ImFontGlyph* glyph =
            icon->FindGlyph(static_cast<ImWchar>(firstCodepoint(icons::playCircle)));
        const float scale = iconSize / icon->FontSize;
        // With no glyph, or a glyph with no ink width, no play symbol or shade is drawn.
        if (glyph && glyph->X1 > glyph->X0) {
            // The ink's midpoint is measured from the text origin in scaled units; subtracting it
            // from the centre puts the ink itself at the tile's centre.
            const ImVec2 ink((glyph->X0 + glyph->X1) / 2 * scale,
                             (glyph->Y0 + glyph->Y1) / 2 * scale);
            // Half the shorter ink side, and the shade uses 0.9 of it so that it stays inside the
            // white symbol.
            const float radius = std::min(glyph->X1 - glyph->X0, glyph->Y1 - glyph->Y0) * scale / 2;
            list->AddCircleFilled(centre, radius * 0.9f, IM_COL32(0, 0, 0, 0x50), 32);
            list->AddText(icon, iconSize, ImVec2(centre.x - ink.x, centre.y - ink.y), kWhite,
                          icons::playCircle);
        }
    }
    if (status) _drawTileMark(*status, min, size);
}

void UploadPage::_drawTileMark(const TileStatus& status, ImVec2 min, float size) {
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 max(min.x + size, min.y + size);
    const float rounding = ui::px(10);
    if (status.state == TileState::sending) {
        // A shade so the ring reads on light and dark pictures alike, the ring in the primary
        // colour with the asset's percentage inside, and an outline in the same colour.
        list->AddRectFilled(min, max, IM_COL32(0, 0, 0, 0x70), rounding);
        list->AddRect(min, max, kSending, rounding, 0, ui::px(3));
        const ImVec2 centre(min.x + size / 2, min.y + size / 2);
        // At most 24 px, or 30% of the tile when that is smaller: a 60 px tile gets 18.
        const float radius = std::min(ui::px(24), size * 0.3f);
        const float thickness = ui::px(4);
        list->AddCircle(centre, radius, IM_COL32(0xFF, 0xFF, 0xFF, 0x50), 48, thickness);
        // A missing fraction counts as 0. The arc starts at the top (−π/2) and sweeps clockwise on
        // screen, so 0.25 draws a quarter ring to the three o'clock point and shows "25%".
        const float fraction = float(status.fraction().value_or(0));
        if (fraction > 0) {
            const float start = -3.14159265f / 2;
            list->PathArcTo(centre, radius, start, start + 2 * 3.14159265f * fraction, 48);
            list->PathStroke(kSending, 0, thickness);
        }
        // int() truncates, so 0.999 shows 99% and never rounds up to 100% early.
        const std::string percent = std::to_string(int(fraction * 100)) + "%";
        ImFont* body = ui::font(FontRole::body);
        const ImVec2 s = body->CalcTextSizeA(body->FontSize, FLT_MAX, 0, percent.c_str());
        list->AddText(body, body->FontSize, ImVec2(centre.x - s.x / 2, centre.y - s.y / 2), kWhite,
                      percent.c_str());
        return;
    }
    const char* icon = nullptr;
    ImU32 colour = 0;
    switch (status.state) {
        case TileState::delivered:
            icon = kDeliveredIcon, colour = kDelivered;
            break;
        case TileState::alreadyHeld:
            icon = kHeldIcon, colour = IM_COL32(0x70, 0x70, 0x78, 0xFF);
            break;
        case TileState::skipped:
            icon = kWarningIcon, colour = kWarning;
            break;
        case TileState::failed:
            icon = kFailedIcon, colour = kFailed;
            break;
        // A waiting tile shows the warning only when the check found a problem or the tile is a
        // placeholder.
        case TileState::waiting:
        case TileState::sending:
            // What the check found shows until the upload says more.
            if (!status.problem.empty() || status.placeholder)
                icon = kWarningIcon, colour = kWarning;
            break;
    }
    if (icon) {
        // A white disc under the symbol keeps it legible over any picture. Both are placed by
        // the glyph's ink, not its line box (whose ascent would lift the disc off the symbol),
        // and the disc reaches past the ink's corners: a triangle must not poke out onto a dark
        // picture.
        ImFont* symbols = ui::font(FontRole::icon);
        const float iconSize = ui::px(22);
        const float inset = ui::px(5);
        const float scale = iconSize / symbols->FontSize;
        const ImFontGlyph* glyph = symbols->FindGlyph(static_cast<ImWchar>(firstCodepoint(icon)));
        // Without usable glyph metrics, the whole icon square stands in for the ink box.
        ImVec2 inkMin(0, 0), inkMax(iconSize, iconSize);
        if (glyph && glyph->X1 > glyph->X0)
            inkMin = ImVec2(glyph->X0 * scale, glyph->Y0 * scale),
            inkMax = ImVec2(glyph->X1 * scale, glyph->Y1 * scale);
        const float inkWidth = inkMax.x - inkMin.x, inkHeight = inkMax.y - inkMin.y;
        // Half the ink's diagonal, so the disc reaches past all four ink corners: 20 × 18 of ink
        // gives about 13.45.
        const float radius = std::sqrt(inkWidth * inkWidth + inkHeight * inkHeight) / 2;
        // The disc sits in the bottom-right corner, 5 px in from both edges.
        const ImVec2 centre(max.x - inset - radius, max.y - inset - radius);
        list->AddCircleFilled(centre, radius, IM_COL32(0xFF, 0xFF, 0xFF, 0xF0), 32);
        list->AddText(
            symbols, iconSize,
            ImVec2(centre.x - (inkMin.x + inkMax.x) / 2, centre.y - (inkMin.y + inkMax.y) / 2),
            colour, icon);
    }
    // The reason on hover, in the screen's own tooltip card.
    const std::string& note = status.note();
    // Requiring the window to be hovered keeps the tooltip from showing through a popup that
    // covers the tile.
    if (!note.empty() && ImGui::IsWindowHovered() && ImGui::IsMouseHoveringRect(min, max))
        ui::showTooltip(note.c_str(), min, max);
}

// Returns a cached width/height ratio, or nullopt while it is unknown. The first request for a
// path posts a header read, and _aspectsAsked keeps repeat requests from posting it again. An
// unreadable header or a zero size is cached as 1, so that path is not read again.
std::optional<float> UploadPage::_aspect(const std::string& path) {
    auto it = _aspects.find(path);
    if (it != _aspects.end()) return it->second;
    // The header is read on the worker: a slow disk never holds up a frame.
    if (!_aspectsAsked.insert(path).second) return std::nullopt;
    _worker.post([this, alive = _alive, &loop = _host.loop(), path] {
        int w = 0, h = 0, channels = 0;
        float aspect = 1;
        // stbi_info reads only the header, not the pixels.
        if (stbi_info(path.c_str(), &w, &h, &channels) && w > 0 && h > 0)
            aspect = float(w) / float(h);
        asio::post(loop, [this, alive, path, aspect] {
            if (!*alive) return;
            _aspects.emplace(path, aspect);
            // A frame is requested so that the preview draws once the ratio has arrived.
            _host.requestFrame();
        });
    });
    return std::nullopt;
}

// Draws the current preview picture at its own proportions, centred in a column of
// previewColumnWidth. Until there is a path and its ratio, a square of side height stands in, with
// the file-send symbol only when there is no path at all.
void UploadPage::_buildPreview(float height) {
    const ImVec2 min = ImGui::GetCursorScreenPos();
    ImDrawList* list = ImGui::GetWindowDrawList();
    const float column = previewColumnWidth(height);
    const auto path = _state.previewPath();
    const auto aspect = path ? _aspect(*path) : std::nullopt;
    if (!path || !aspect) {
        const ImVec2 box(min.x + (column - height) / 2, min.y);
        list->AddRectFilled(box, ImVec2(box.x + height, box.y + height),
                            IM_COL32(0xF1, 0xF1, 0xF4, 0xFF), ui::px(10));
        if (!path) {
            ImFont* icon = ui::font(FontRole::icon);
            const float size = ui::px(34);
            const ImVec2 s = icon->CalcTextSizeA(size, FLT_MAX, 0, kFileSendIcon);
            list->AddText(icon, size,
                          ImVec2(box.x + (height - s.x) / 2, box.y + (height - s.y) / 2),
                          ui::textSecondary, kFileSendIcon);
        }
        ImGui::Dummy(ImVec2(column, height));
        return;
    }
    // The whole picture, proportions kept, centred in the column.
    const PreviewSize size = previewPictureSize(height, *aspect);
    const ImVec2 top(min.x + (column - size.width) / 2, min.y + (height - size.height) / 2);
    const ImVec2 max(top.x + size.width, top.y + size.height);
    ImTextureID texture = _host.image(*path, bucket(size.width), bucket(size.height));
    if (texture)
        list->AddImageRounded(texture, top, max, ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE,
                              ui::px(8));
    else
        list->AddRectFilled(top, max, IM_COL32(0xEE, 0xEE, 0xF1, 0xFF), ui::px(8));
    ImGui::Dummy(ImVec2(column, height));
}

// The preview sits on the left and the text column starts 18 px after it, at least 40 px wide. The
// column holds the status line, then either the bar or the finished counts, then the detail line.
void UploadPage::_buildUploadStatus() {
    const float previewHeight = ui::px(60);
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float available = ImGui::GetContentRegionAvail().x;
    _buildPreview(previewHeight);
    const float previewWidth = ImGui::GetItemRectSize().x;
    const float left = start.x + previewWidth + ui::px(18);
    const float width = std::max(ui::px(40), available - previewWidth - ui::px(18));

    // Status at the start, percentage at the end; once a session has left its receipt, the way
    // to the receipt's folder where the percentage was.
    const std::string percent = _state.percentText();
    ImFont* large = ui::font(FontRole::displayLarge);
    // This width is reserved at the right end for the percentage; when the receipt button is
    // shown, its width is reserved instead.
    float percentWidth =
        percent.empty() ? 0 : large->CalcTextSizeA(large->FontSize, FLT_MAX, 0, percent.c_str()).x;
    // The receipt button takes the percentage's place only when there is no percentage to show.
    if (percent.empty() && _state.offersReceiptFolder()) {
        const ImVec2 button(std::min(ui::px(170), width / 2), ui::px(30));
        ImGui::SetCursorScreenPos(ImVec2(left + width - button.x, start.y - ui::px(4)));
        if (ui::symbolButton(icons::folder, texts::openReceipts, true, false, button))
            _state._openReceiptFolder();
        percentWidth = button.x;
    }
    ImGui::SetCursorScreenPos(ImVec2(left, start.y));
    ImGui::PushFont(large);
    // The status text is cut to leave the reserved width plus a 16 px gap, but is given at least
    // 20 px.
    ui::textEllipsis(_state.statusText(), std::max(ui::px(20), width - percentWidth - ui::px(16)),
                     ui::textPrimary);
    ImGui::PopFont();
    if (!percent.empty())
        ImGui::GetWindowDrawList()->AddText(large, large->FontSize,
                                            ImVec2(left + width - percentWidth, start.y),
                                            ui::textPrimary, percent.c_str());

    const float barTop = start.y + large->FontSize + ui::px(8);
    ImGui::SetCursorScreenPos(ImVec2(left, barTop));
    const std::string counts = _state.finishedCountsText();
    // In order of precedence: the bar while showsBar, else the finished counts, else a 10 px Dummy
    // that keeps the detail line in place.
    if (_state.showsBar()) {
        ui::progressBar(float(_state.assetFraction().value_or(0)), width, 10);
    } else if (!counts.empty()) {
        // The finished card says what became of the batch where the bar was.
        ImGui::SetCursorScreenPos(ImVec2(left, barTop - ui::px(4)));
        ui::textEllipsis(counts.c_str(), width, ui::textPrimary);
    } else {
        ImGui::Dummy(ImVec2(width, ui::px(10)));
    }

    const std::string detail = _state.detailText();
    if (!detail.empty()) {
        // Placed the bar's 10 px plus 8 below the bar's top, whichever of the three was drawn
        // there.
        ImGui::SetCursorScreenPos(ImVec2(left, barTop + ui::px(10) + ui::px(8)));
        ui::textEllipsis(detail.c_str(), width, ui::textSecondary);
    }
}

// The buttons are right-aligned: with 780 px available and three buttons, the row starts 780 − 450
// − 24 = 306 px in, at a scale of 1.
void UploadPage::_buildActionButtons() {
    const float width = ImGui::GetContentRegionAvail().x - ui::px(20);
    const ImVec2 size(ui::px(150), ui::px(44));
    const ImVec2 start = ImGui::GetCursorScreenPos();
    // Primary action last, at the end of the row; starting a resumable batch over comes first.
    const bool offer = _state.offersResume();
    const int buttons = offer ? 3 : 2;
    ImGui::SetCursorScreenPos(
        ImVec2(start.x + width - buttons * size.x - (buttons - 1) * ui::px(12), start.y));
    if (offer) {
        if (ui::symbolButton(kRestartIcon, texts::startOverButton, true, false, size))
            _state._startOver();
        if (ImGui::IsItemHovered())
            ui::showTooltip(texts::startOverTooltip, ImGui::GetItemRectMin(),
                            ImGui::GetItemRectMax());
        ImGui::SameLine(0, ui::px(12));
    }
    if (ui::symbolButton(kFolderImageIcon, texts::chooseButton, true, false, size))
        _state._selectFilePath();
    ImGui::SameLine(0, ui::px(12));
    // Upload is enabled only once a folder is selected.
    const bool enabled = _state._folderSelected;
    if (ui::symbolButton(icons::cloudUpload, texts::uploadButton, enabled, enabled, size))
        _state._uploadFile();
}

}  // namespace orvel
