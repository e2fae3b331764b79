/*
 * Draws the engine's overlays each frame: a bottom-centred message bar that vanishes at its
 * deadline, and a queue of dialogs over a dimmed full-window scrim. Only the front dialog of the
 * queue is shown. showMessageBar and showDialog only record state; draw, called inside an ImGui
 * frame, expires and renders that state. draw also pops the front dialog when its button or a
 * closing key is used. elideMiddle shortens long bar texts by binary-searching how many characters
 * to keep. noteHeldKeys runs whenever a dialog reaches the front, so keys already down at that
 * moment do not close it.
 */
#include "core/overlays.h"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <iterator>
#include <vector>

#include "orvel/widgets.h"

namespace orvel::engine {
namespace {

// The order must match Dialog::held: held[i] tracks kClosing[i].
constexpr ImGuiKey kClosing[] = {ImGuiKey_Enter, ImGuiKey_KeyPadEnter, ImGuiKey_Escape};

// Where each UTF-8 character of `text` starts.
std::vector<std::size_t> characterStarts(const std::string& text) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
    return starts;
}

}  // namespace

std::string elideMiddle(ImFont* font, float size, const std::string& text, float wrapWidth,
                        int lines) {
    // The text may be as tall as `lines` lines plus half a pixel of slack. A font without a size
    // gets a limit of 0.
    const float limit = font->FontSize > 0 ? size * float(lines) + 0.5f : 0;
    auto fits = [&](const std::string& t) {
        return font->CalcTextSizeA(size, FLT_MAX, wrapWidth, t.c_str()).y <= limit;
    };
    if (fits(text)) return text;
    const std::vector<std::size_t> starts = characterStarts(text);
    const std::size_t count = starts.size();
    // The most characters kept, half from each end, that still fit.
    auto keep = [&](std::size_t n) {
        // An odd count gives the extra character to the head: n = 5 keeps 3 leading and 2 trailing
        // characters. n = 0 yields the ellipsis alone.
        const std::size_t head = (n + 1) / 2, tail = n / 2;
        const std::size_t headEnd = head < count ? starts[head] : text.size();
        const std::size_t tailStart = tail == 0 ? text.size() : starts[count - tail];
        return text.substr(0, headEnd) + "\u2026" + text.substr(tailStart);
    };
    // A binary search for the largest n whose shortened text fits, relying on fewer characters
    // never taking more lines. mid rounds up so that setting low = mid always makes progress. If
    // not even the bare ellipsis fits, low stays 0.
    std::size_t low = 0, high = count;
    while (low < high) {
        const std::size_t mid = (low + high + 1) / 2;
        if (fits(keep(mid)))
            low = mid;
        else
            high = mid - 1;
    }
    return keep(low);
}

// Records which closing keys are down at this moment. Without an ImGui context, every key counts
// as up.
void Overlays::noteHeldKeys(Dialog& dialog) {
    static_assert(std::size(kClosing) == kClosingKeys);
    for (int i = 0; i < kClosingKeys; ++i)
        dialog.held[i] = ImGui::GetCurrentContext() && ImGui::IsKeyDown(kClosing[i]);
}

void Overlays::showMessageBar(const std::string& text, std::chrono::milliseconds duration,
                              Clock::time_point now) {
    // A new message replaces the one on screen, as a snackbar does.
    _bar = Bar{text, now + duration};
}

void Overlays::showDialog(const std::string& title, const std::string& text,
                          const std::string& button) {
    _dialogs.push_back({title, text, button});
    // Only a dialog that is at the front at once notes its held keys now; later ones do so in draw
    // when they reach the front.
    if (_dialogs.size() == 1) noteHeldKeys(_dialogs.back());
}

// Unlike draw, this does not clear an expired bar; it only hides it.
std::optional<std::string> Overlays::messageBar(Clock::time_point now) const {
    if (_bar && now < _bar->until) return _bar->text;
    return std::nullopt;
}

// Returns the bar's deadline so the caller can schedule a frame for its disappearance. Returns
// nullopt when only dialogs or nothing are shown, as those change only on input.
std::optional<Overlays::Clock::time_point> Overlays::draw(Clock::time_point now) {
    ImGuiIO& io = ImGui::GetIO();
    const auto flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                       ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing;
    std::optional<Clock::time_point> next;
    if (_bar && now >= _bar->until) _bar.reset();
    if (_bar) {
        next = _bar->until;
        ImGui::PushFont(ui::font(FontRole::body));
        // At most two lines inside the bar; a longer text (a path) loses its middle.
        const float padX = ui::px(24), padY = ui::px(14);
        const float maxWidth = io.DisplaySize.x - ui::px(32);
        const float wrap = std::max(ui::px(40), maxWidth - 2 * padX);
        ImFont* font = ImGui::GetFont();
        const std::string text = elideMiddle(font, font->FontSize, _bar->text, wrap, 2);
        const ImVec2 textSize = font->CalcTextSizeA(font->FontSize, FLT_MAX, wrap, text.c_str());
        // The bar is at least 320 px wide and grows with the text, up to the display width minus
        // 32 px.
        const float width = std::min(maxWidth, std::max(ui::px(320), textSize.x + 2 * padX));
        const float height = textSize.y + 2 * padY;
        const ImVec2 min((io.DisplaySize.x - width) / 2, io.DisplaySize.y - height - ui::px(24));
        ImGui::SetNextWindowPos(min);
        ImGui::SetNextWindowSize(ImVec2(width, height));
        ImGui::SetNextWindowBgAlpha(0);
        // NoInputs lets clicks pass through the bar to whatever lies beneath it.
        ImGui::Begin("##orvel_message_bar", nullptr, flags | ImGuiWindowFlags_NoInputs);
        ImDrawList* list = ImGui::GetWindowDrawList();
        ImVec2 max(min.x + width, min.y + height);
        // Bars sit outside the window's clip rect on purpose for the shadow.
        list->PushClipRectFullScreen();
        ui::drawCardBackground(list, min, max, ui::px(10), IM_COL32(0x32, 0x32, 0x36, 0xF2));
        list->AddRectFilled(min, ImVec2(min.x + ui::px(5), max.y), ui::primary, ui::px(10),
                            ImDrawFlags_RoundCornersLeft);
        list->AddText(font, font->FontSize, ImVec2(min.x + padX, min.y + padY), IM_COL32_WHITE,
                      text.c_str(), nullptr, wrap);
        list->PopClipRect();
        ImGui::End();
        ImGui::PopFont();
    }
    if (!_dialogs.empty()) {
        Dialog& d = _dialogs.front();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(io.DisplaySize);
        // The scrim covers the whole display and takes the focus every frame, so the windows
        // beneath it cannot be used while a dialog is open.
        ImGui::SetNextWindowFocus();
        ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(0, 0, 0, 0x50));
        ImGui::Begin("##orvel_dialog_scrim", nullptr, flags);
        ImGui::PopStyleColor();
        ImGui::PushFont(ui::font(FontRole::body));
        const float width = std::min(io.DisplaySize.x - ui::px(40), ui::px(400));
        const float wrap = width - ui::px(48);
        const ImVec2 textSize = ImGui::CalcTextSize(d.text.c_str(), nullptr, false, wrap);
        // Fixed space for the paddings, title, gaps and button row, plus the height of the wrapped
        // body text.
        const float height = ui::px(24 + 30 + 16 + 24 + 44 + 24) + textSize.y;
        const ImVec2 min((io.DisplaySize.x - width) / 2, (io.DisplaySize.y - height) / 2);
        ImGui::SetCursorScreenPos(min);
        ui::beginCard("##orvel_dialog", ImVec2(width, height), 24, 16);
        ImGui::PushFont(ui::font(FontRole::displayLarge));
        ImGui::TextUnformatted(d.title.c_str());
        ImGui::PopFont();
        ImGui::Dummy(ImVec2(0, ui::px(8)));
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap);
        ImGui::TextUnformatted(d.text.c_str());
        ImGui::PopTextWrapPos();
        ImGui::Dummy(ImVec2(0, ui::px(16)));
        const float buttonWidth =
            std::max(ui::px(88), ImGui::CalcTextSize(d.button.c_str()).x + ui::px(40));
        ImGui::SetCursorPosX(ImGui::GetWindowContentRegionMax().x - buttonWidth);
        bool close = ui::symbolButton(nullptr, d.button.c_str(), true, true,
                                      ImVec2(buttonWidth, ui::px(40)));
        // A key held since the dialog came to the front is cleared once it is seen up. After that,
        // only a fresh press closes the dialog; the false argument ignores key repeat.
        for (int i = 0; i < kClosingKeys; ++i) {
            if (d.held[i] && !ImGui::IsKeyDown(kClosing[i])) d.held[i] = false;
            if (!d.held[i] && ImGui::IsKeyPressed(kClosing[i], false)) close = true;
        }
        ui::endCard();
        ImGui::PopFont();
        ImGui::End();
        // The next dialog notes its held keys on arrival, so the key that closed this dialog does
        // not close that one too.
        if (close) {
            _dialogs.pop_front();
            if (!_dialogs.empty()) noteHeldKeys(_dialogs.front());
        }
    }
    return next;
}

}  // namespace orvel::engine
