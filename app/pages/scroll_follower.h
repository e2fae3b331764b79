// Keeps the grid's tile under way in view, unless the user scrolled the grid in the last few
// seconds: someone looking at another part of the batch is not pulled away from it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

namespace orvel {

class ScrollFollower {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kHandsOff{4};

    struct Row {
        float top, bottom;  // in the scroll area's content coordinates
    };

    // Once a frame, with where the area stands: its scroll offset, the largest offset and the
    // visible height, and the row of the tile under way. Returns the offset to scroll to.
    std::optional<float> frame(Clock::time_point now, float scrollY, float maxY, float viewHeight,
                               std::optional<Row> sending) {
        // An offset that moved without us asking for it was the user's doing.
        if (_seen && std::abs(scrollY - _last) > 0.5f &&
            !(_asked && std::abs(scrollY - *_asked) <= 0.5f))
            _userScrolled = now;
        _seen = true;
        _last = scrollY;
        _asked.reset();
        if (!sending) return std::nullopt;
        if (_userScrolled && now - *_userScrolled < kHandsOff) return std::nullopt;
        if (sending->top >= scrollY && sending->bottom <= scrollY + viewHeight) return std::nullopt;
        const float height = sending->bottom - sending->top;
        const float target =
            std::clamp(sending->top - (viewHeight - height) / 2, 0.0f, std::max(0.0f, maxY));
        if (std::abs(target - scrollY) <= 0.5f) return std::nullopt;
        _asked = target;
        return target;
    }

  private:
    bool _seen = false;
    float _last = 0;
    std::optional<float> _asked;
    std::optional<Clock::time_point> _userScrolled;
};

}  // namespace orvel
