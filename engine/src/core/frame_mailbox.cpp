/*
 * Holds at most one waiting frame and an ordered list of texture updates under one mutex. Each
 * post reports whether the presenter must be woken.
 */
#include "core/frame_mailbox.h"

#include <utility>

#include "core/damage.h"

namespace orvel::engine {

bool FrameMailbox::post(std::unique_ptr<FrameSnapshot> frame) {
    if (!frame) return false;
    std::lock_guard lock(_mutex);
    // The waiting frame never reached the screen, so its damage and move are folded into the one
    // replacing it.
    if (_frame) mergeChange(*_frame, *frame);
    _frame = std::move(frame);
    return signalLocked();
}

bool FrameMailbox::post(std::vector<TextureUpdate> textures) {
    if (textures.empty()) return false;
    std::lock_guard lock(_mutex);
    if (_textures.empty())
        _textures = std::move(textures);
    else
        for (auto& t : textures) _textures.push_back(std::move(t));
    return signalLocked();
}

FrameMailbox::Delivery FrameMailbox::take() {
    std::lock_guard lock(_mutex);
    // Cleared under the lock, so the first post after this take signals again.
    _signalled = false;
    return Delivery{std::exchange(_textures, {}), std::move(_frame)};
}

bool FrameMailbox::signalLocked() {
    // True only for the first post since the last take.
    return !std::exchange(_signalled, true);
}

}  // namespace orvel::engine
