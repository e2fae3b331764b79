/*
 * Turns an upload's progress into the window title and taskbar bar, and builds file URLs for
 * opening folders. DesktopProgress keeps what it was told and what it last sent, and show sends
 * only a difference. update and fileFailed do nothing before begin, and the destructor ends any
 * running session as left.
 */
#include "app/pages/desktop_progress.h"

#include <algorithm>
#include <cmath>

#include "core/upload/folder_model.h"

namespace orvel {

std::string progressTitle(int percent) {
    return std::string(kWindowTitle) + " \u2014 " + std::to_string(percent) + "%";
}

std::string fileUrl(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    // If absolute fails, the path is used as given.
    if (ec) absolute = path;
    std::string text = pathToUtf8(absolute);
#ifdef _WIN32
    std::replace(text.begin(), text.end(), '\\', '/');
#endif
    std::string out = "file://";
    if (text.rfind("//", 0) == 0) {
        text.erase(0, 2);  // \\server\share: the server is the URL's host
    } else if (text.empty() || text.front() != '/') {
        out += '/';  // C:/...: the drive starts the path
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~' ||
                           c == '/';
        // The colon of a drive letter stays as it is; anywhere else it is data.
        const bool drive = c == ':' && i == 1 && out.size() == 8;
        if (plain || drive) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // Each byte, including each byte of a multi-byte UTF-8 character, becomes %XX with the
            // high nibble first.
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

DesktopProgress::~DesktopProgress() {
    end(End::left);
}

void DesktopProgress::begin() {
    if (!_active) _host.keepAwake(true);
    _active = true;
    _failed = false;
    _paused = false;
    _percent = 0;
    // -1 and none can never match percent 0 in state normal, so show always sends the first title
    // and bar.
    _shownPercent = -1;
    _shownState = TaskbarState::none;
    show();
}

void DesktopProgress::update(double fraction, bool paused) {
    if (!_active) return;
    // A NaN or infinite fraction keeps the last percent. For example, 0.4267 floors to 42, and the
    // title stays at 42% until 0.43.
    if (std::isfinite(fraction))
        _percent = static_cast<int>(std::floor(std::clamp(fraction, 0.0, 1.0) * 100.0));
    _paused = paused;
    show();
}

void DesktopProgress::fileFailed() {
    if (!_active) return;
    _failed = true;
    show();
}

void DesktopProgress::end(End how) {
    if (!_active) return;
    _active = false;
    _percent = -1;
    _host.keepAwake(false);
    _host.setWindowTitle(kWindowTitle);
    // A failed batch keeps its red bar until the next one starts; anything else leaves none.
    const TaskbarState state = how == End::failed ? TaskbarState::error : TaskbarState::none;
    // An end in state none is sent only if the bar showed something. An error end is always sent,
    // at the last shown percent, or 0 if none was shown.
    if (state != _shownState || state != TaskbarState::none)
        _host.setTaskbarProgress(state, std::max(0, _shownPercent) / 100.0);
    _shownState = state;
    if (how != End::left) _host.requestAttention();
}

void DesktopProgress::show() {
    const TaskbarState state = _failed   ? TaskbarState::error
                               : _paused ? TaskbarState::paused
                                         : TaskbarState::normal;
    if (_percent == _shownPercent && state == _shownState) return;
    if (_percent != _shownPercent) _host.setWindowTitle(progressTitle(_percent));
    _shownPercent = _percent;
    _shownState = state;
    _host.setTaskbarProgress(state, _percent / 100.0);
}

}  // namespace orvel
