// The stall limit of an upload session, shared by the window and orvel-upload.
//
// Progress is new bytes of the batch: bytes the device acknowledges beyond what it had
// acknowledged of that file (a breakPoint, or the whole file on its confirmation), or a chunk
// sent beyond the furthest offset sent of that file. Nothing else resets the clock: resends
// below the furthest offset, messages about files that are not in the session, heartbeats and
// replies that change nothing do not, and no byte is counted twice.
#pragma once

#include <chrono>
#include <cstdint>
#include <unordered_map>

namespace orvel {

class StallRule {
  public:
    using Clock = std::chrono::steady_clock;

    explicit StallRule(Clock::duration limit, Clock::time_point now = Clock::now())
        : limit_(limit), last_(now) {}

    // Starts the clock again, e.g. when a new session begins.
    void restart(Clock::time_point now = Clock::now()) { last_ = now; }

    // A file of the session, by its file id, with the size measured when it was queued.
    void addFile(int64_t fileId, int64_t size);
    bool knows(int64_t fileId) const { return files_.count(fileId) != 0; }

    // The device holds `offset` bytes of the file (clamped to its size). Returns the bytes that
    // are new to the batch; the clock restarts when there are any.
    int64_t acknowledged(int64_t fileId, int64_t offset, Clock::time_point now = Clock::now());
    // The device confirmed the whole file. The first confirmation counts as progress even for an
    // empty file; returns the bytes that are new to the batch.
    int64_t confirmed(int64_t fileId, Clock::time_point now = Clock::now());
    // A chunk ending at `endOffset` went out. Returns the bytes beyond the furthest offset sent
    // (clamped to the size); the clock restarts when there are any.
    int64_t sent(int64_t fileId, int64_t endOffset, Clock::time_point now = Clock::now());
    // The same for a chunk that covers [beginOffset, endOffset): bytes below beginOffset (held by
    // the device before a resume) are not counted as sent.
    int64_t sent(int64_t fileId, int64_t beginOffset, int64_t endOffset,
                 Clock::time_point now = Clock::now());

    // Bytes of the batch the device has acknowledged, each byte once.
    int64_t acknowledgedBytes() const { return acknowledgedBytes_; }
    // Bytes of the batch this session sent at least once, each byte once.
    int64_t sentBytes() const { return sentBytes_; }

    Clock::duration idle(Clock::time_point now = Clock::now()) const { return now - last_; }
    bool stalled(Clock::time_point now = Clock::now()) const { return idle(now) >= limit_; }
    Clock::duration limit() const { return limit_; }

  private:
    struct File {
        int64_t size = 0;
        int64_t acknowledged = 0;
        int64_t sent = 0;
        bool confirmed = false;
    };
    void progressed(Clock::time_point now) { last_ = now; }

    Clock::duration limit_;
    Clock::time_point last_;
    std::unordered_map<int64_t, File> files_;
    int64_t acknowledgedBytes_ = 0;
    int64_t sentBytes_ = 0;
};

}  // namespace orvel
