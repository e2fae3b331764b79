/*
 * Per-file high-water marks for acknowledged and sent offsets, each clamped to the file's size,
 * turn device replies and outgoing chunks into counts of new bytes. Any new byte, or a file's
 * first confirmation, moves the last-progress time to now, and stalled() measures from that time.
 */
#include "core/upload/stall_rule.h"

#include <algorithm>

namespace orvel {

void StallRule::addFile(int64_t fileId, int64_t size) {
    // try_emplace keeps the first size given for an id, and a negative size is stored as 0.
    files_.try_emplace(fileId, File{std::max<int64_t>(size, 0)});
}

int64_t StallRule::acknowledged(int64_t fileId, int64_t offset, Clock::time_point now) {
    auto it = files_.find(fileId);
    if (it == files_.end()) return 0;
    File& f = it->second;
    // Example with size 100 and 40 already acknowledged: offset 150 clamps to 100 and returns 60,
    // then a later offset 70 returns 0 and leaves the clock alone.
    const int64_t at = std::clamp<int64_t>(offset, 0, f.size);
    if (at <= f.acknowledged) return 0;
    const int64_t fresh = at - f.acknowledged;
    f.acknowledged = at;
    acknowledgedBytes_ += fresh;
    progressed(now);
    return fresh;
}

int64_t StallRule::confirmed(int64_t fileId, Clock::time_point now) {
    auto it = files_.find(fileId);
    if (it == files_.end() || it->second.confirmed) return 0;
    const int64_t fresh = acknowledged(fileId, it->second.size, now);
    it->second.confirmed = true;
    // progressed runs again so that an empty file's first confirmation still restarts the clock
    // when acknowledged returned 0.
    progressed(now);
    return fresh;
}

int64_t StallRule::sent(int64_t fileId, int64_t endOffset, Clock::time_point now) {
    return sent(fileId, 0, endOffset, now);
}

int64_t StallRule::sent(int64_t fileId, int64_t beginOffset, int64_t endOffset,
                        Clock::time_point now) {
    auto it = files_.find(fileId);
    if (it == files_.end()) return 0;
    File& f = it->second;
    const int64_t at = std::clamp<int64_t>(endOffset, 0, f.size);
    if (at <= f.sent) return 0;
    // Example with size 100 and 30 already sent: chunk [50,80) counts 30, while chunk [10,80)
    // starts from 30 and counts 50.
    const int64_t from = std::clamp<int64_t>(beginOffset, f.sent, at);
    const int64_t fresh = at - from;
    f.sent = at;
    sentBytes_ += fresh;
    progressed(now);
    return fresh;
}

}  // namespace orvel
