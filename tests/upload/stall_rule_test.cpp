/*
 * Tests StallRule, which tracks how far each registered file has been sent and acknowledged, and
 * how long it has been since either one moved forward. The first test runs a table of sent,
 * acknowledged and confirmed steps, one second apart. It checks the fresh byte count each step
 * returns and the idle() time that follows. The second test checks the stall threshold and
 * restart(). The third checks the range form of sent(), where only bytes past the furthest offset
 * and within the file size count.
 */
#include "core/upload/stall_rule.h"

#include <gtest/gtest.h>

namespace orvel {
namespace {

using namespace std::chrono_literals;
using Clock = StallRule::Clock;

// Each step happens one second after the previous one; `progress` says whether it must restart
// the clock, `fresh` how many bytes it adds.
struct Step {
    // Shown through SCOPED_TRACE, so a failing row names itself.
    const char* what;
    // Picks the StallRule call for the step: acknowledged, confirmed or sent.
    enum Kind { ack, confirm, sent } kind;
    int64_t fileId;
    // For a sent step this is the chunk's end offset; for an ack it is the breakPoint; a confirm
    // ignores it.
    int64_t offset;
    int64_t fresh;
    bool progress;
};

// Worked numbers: the first chunk ends at 131072, so 131072 bytes are fresh. An ack at 100000 adds
// 100000. The ack at 999999999 is clamped to the 300000 size, adding 200000 over the earlier
// 100000. The last chunk, ending at 393216, is clamped to 300000, adding 300000 - 262144 = 37856.
// A file's first confirmation counts as progress with zero bytes; a second one does not.
TEST(StallRuleTest, OnlyNewBytesOfKnownFilesCountAsProgress) {
    const Clock::time_point t0{};
    StallRule rule(10s, t0);
    // File 1 holds 300000 bytes. File 2 is empty, so only its confirmation can count as progress.
    rule.addFile(1, 300000);
    rule.addFile(2, 0);
    const Step steps[] = {
        {"first chunk", Step::sent, 1, 131072, 131072, true},
        {"the same chunk again after a drop", Step::sent, 1, 131072, 0, false},
        {"resend from 0", Step::sent, 1, 65536, 0, false},
        {"a chunk of a file not in the session", Step::sent, 9, 131072, 0, false},
        {"device acknowledges a part", Step::ack, 1, 100000, 100000, true},
        {"the same breakPoint again", Step::ack, 1, 100000, 0, false},
        {"a smaller breakPoint", Step::ack, 1, 50000, 0, false},
        {"an acknowledgement of an unknown file", Step::ack, 7, 5000, 0, false},
        {"next chunk beyond the furthest", Step::sent, 1, 262144, 131072, true},
        {"breakPoint above the size is clamped", Step::ack, 1, 999999999, 200000, true},
        {"last chunk, clamped to the size", Step::sent, 1, 393216, 300000 - 262144, true},
        {"confirmation adds nothing new", Step::confirm, 1, 0, 0, true},
        {"second confirmation", Step::confirm, 1, 0, 0, false},
        {"empty file confirmed", Step::confirm, 2, 0, 0, true},
    };
    Clock::time_point now = t0;
    // This moves only on rows marked as progress; idle() must then equal now minus it.
    Clock::time_point lastProgress = t0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        // Each step adds a second, so a missed or spurious clock restart shows up as a one-second
        // difference in idle().
        now += 1s;
        int64_t fresh = 0;
        switch (s.kind) {
            case Step::ack:
                fresh = rule.acknowledged(s.fileId, s.offset, now);
                break;
            case Step::confirm:
                fresh = rule.confirmed(s.fileId, now);
                break;
            case Step::sent:
                fresh = rule.sent(s.fileId, s.offset, now);
                break;
        }
        EXPECT_EQ(fresh, s.fresh);
        if (s.progress) lastProgress = now;
        EXPECT_EQ(rule.idle(now), now - lastProgress);
    }
    // Both totals stop at the file size, because offsets beyond it were clamped.
    EXPECT_EQ(rule.acknowledgedBytes(), 300000);
    EXPECT_EQ(rule.sentBytes(), 300000);
}

TEST(StallRuleTest, StallsOnlyAfterTheLimitWithoutProgress) {
    const Clock::time_point t0{};
    StallRule rule(5s, t0);
    rule.addFile(1, 10);
    // With a 5 s limit, the rule is not stalled at 4999 ms but is stalled at exactly 5 s, so the
    // limit is inclusive.
    EXPECT_FALSE(rule.stalled(t0 + 4999ms));
    EXPECT_TRUE(rule.stalled(t0 + 5s));
    // The first byte sent at 4 s restarts the clock, so at 8 s only 4 s have passed.
    rule.sent(1, 1, t0 + 4s);
    EXPECT_FALSE(rule.stalled(t0 + 8s));
    // A trickle of resends below the furthest offset does not keep the session alive.
    for (int i = 1; i <= 10; ++i) rule.sent(1, 1, t0 + 4s + i * 500ms);
    // The ten resends up to 9 s add no new bytes, so by 9 s five seconds have passed without
    // progress.
    EXPECT_TRUE(rule.stalled(t0 + 9s));
    // restart() moves the reference to 20 s; at 24 s only 4 s have passed.
    rule.restart(t0 + 20s);
    EXPECT_FALSE(rule.stalled(t0 + 24s));
}

// Worked numbers: [1000, 132072) adds 131072, and the repeated range adds 0. [0, 131072) lies
// below the furthest offset. [132072, 200000) adds 67928. [150000, 250000) adds 0, since 200000 is
// both the furthest offset and the size.
TEST(StallRuleTest, ResumedChunksCountOnlyTheBytesTheySend) {
    // A transfer resumed at 1000 sends [1000, 132072): the first 1000 bytes were the device's.
    const Clock::time_point t0{};
    StallRule rule(10s, t0);
    rule.addFile(1, 200000);
    struct Case {
        int64_t begin, end, fresh;
    };
    const Case cases[] = {
        {1000, 132072, 131072},  {1000, 132072, 0},  // the same chunk again
        {0, 131072, 0},                              // from 0 again, all below the furthest
        {132072, 200000, 67928},                     // the rest
        {150000, 250000, 0},                         // beyond the size
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.begin) + ".." + std::to_string(c.end));
        EXPECT_EQ(rule.sent(1, c.begin, c.end, t0 + 1s), c.fresh);
    }
    // 131072 + 67928 = 199000; the first 1000 bytes were never sent.
    EXPECT_EQ(rule.sentBytes(), 199000);
}

}  // namespace
}  // namespace orvel
