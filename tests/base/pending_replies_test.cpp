// The pending-reply table: typed keys, every entry ends once (reply, limit, caller or failure),
// and limits of settled entries leave nothing running.
#include "core/base/pending_replies.h"

#include "tests/support/loop.h"

namespace orvel::test {
namespace {

using namespace std::chrono_literals;

class PendingRepliesTest : public LoopTest {};

TEST_F(PendingRepliesTest, EachEntryEndsOnceByReplyLimitCallerOrFailure) {
    std::vector<DeviceKey> timedOut;
    // The first callback receives each key whose limit passes while its entry is still waiting;
    // the second is unused here.
    PendingReplies<DeviceKey> table(io.get_executor(),
                                    {[&](const DeviceKey& k) { timedOut.push_back(k); }, nullptr});
    auto reply = std::make_shared<MsCmd>(0);
    struct Case {
        const char* what;
        std::function<void(const PendingReplyPtr&)> act;
        bool answered;
        bool timesOut;
    };
    // All cases wait on `CommandKey{41}` with a 100 ms limit; `answered` means the waiter gets
    // `reply` back, `timesOut` means the first callback fires exactly once.
    const Case cases[] = {
        {"answered",
         [&](const PendingReplyPtr&) { EXPECT_TRUE(table.complete(CommandKey{41}, reply)); }, true,
         false},
        {"the file of the same number is another key",
         [&](const PendingReplyPtr&) { EXPECT_FALSE(table.complete(FileKey{41}, reply)); }, false,
         true},
        {"given up by its caller",
         [&](const PendingReplyPtr& r) { table.settle(CommandKey{41}, r); }, false, false},
        {"the link closed", [&](const PendingReplyPtr&) { table.failAll(); }, false, false},
        {"nothing comes", [](const PendingReplyPtr&) {}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        timedOut.clear();
        // Expecting the same key each round works only because the round before left the table
        // empty.
        auto waiter = table.expect(CommandKey{41}, 100ms);
        EXPECT_TRUE(table.contains(CommandKey{41}));
        c.act(waiter);
        // The 2000 ms bound leaves room for the 100 ms limit in the cases that time out.
        ASSERT_TRUE(runUntil([&] { return waiter->isCompleted(); }, 2000ms));
        EXPECT_EQ(run(waiter->wait()) == reply, c.answered);
        EXPECT_EQ(table.size(), 0u);
        EXPECT_FALSE(table.complete(CommandKey{41}, reply));  // nothing left to answer
        // 150 ms is past the 100 ms limit, so a timer left running would add a second entry to
        // `timedOut`.
        runFor(150ms);                                        // past the limit: nothing more
        ASSERT_EQ(timedOut.size(), c.timesOut ? 1u : 0u);
        if (c.timesOut) {
            EXPECT_EQ(timedOut[0], DeviceKey(CommandKey{41}));
        }
        EXPECT_EQ(table.runningLimits(), 0u);
    }
}

TEST_F(PendingRepliesTest, LimitsEndInTheirOwnOrderWhateverTheOrderOfExpecting) {
    // One timer serves the table: a limit shorter than the one it is set for must move it.
    std::vector<DeviceKey> timedOut;
    PendingReplies<DeviceKey> table(io.get_executor(),
                                    {[&](const DeviceKey& k) { timedOut.push_back(k); }, nullptr});
    // Expected in the order 400, 40, 200 ms, so the one timer first set for 400 ms has to be
    // pulled in to 40 ms.
    auto slow = table.expect(FileKey{1}, 400ms);
    auto fast = table.expect(FileKey{2}, 40ms);
    auto middle = table.expect(CommandKey{3}, 200ms);
    auto none = table.expect(CommandKey{4}, 0ms);  // no limit
    // The first to end is `FileKey{2}`, whose limit is 40 ms, while both longer ones are still
    // waiting.
    ASSERT_TRUE(runUntil([&] { return timedOut.size() == 1; }, 2000ms));
    EXPECT_FALSE(slow->isCompleted());
    EXPECT_FALSE(middle->isCompleted());
    ASSERT_TRUE(runUntil([&] { return timedOut.size() == 3; }, 2000ms));
    // Keys time out by deadline (40, 200, 400 ms), not by the order they were expected in.
    EXPECT_EQ(timedOut, (std::vector<DeviceKey>{FileKey{2}, CommandKey{3}, FileKey{1}}));
    EXPECT_FALSE(none->isCompleted());
    EXPECT_EQ(table.size(), 1u);
    // The entry without a limit ends only by a reply, by being settled, or here by `failAll`.
    table.failAll();
    EXPECT_TRUE(none->isCompleted());
}

TEST_F(PendingRepliesTest, SettledEntriesLeaveNothingRunning) {
    // A batch of many files must not keep a limit per answered file: once all are settled the
    // loop has no work left, so run() returns at once instead of waiting out an hour.
    PendingReplies<DeviceKey> table(io.get_executor());
    // 50000 pairs of one-hour limits: if answering or settling left a limit running, `run_for`
    // below would use its full 2000 ms.
    for (int64_t i = 0; i < 50000; ++i) {
        auto command = table.expect(CommandKey{i}, 3600s);
        auto file = table.expect(FileKey{i}, 3600s);
        ASSERT_TRUE(table.complete(CommandKey{i}, std::make_shared<MsCmd>(1000)));
        table.settle(FileKey{i}, file);
        ASSERT_TRUE(file->isCompleted());
    }
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.runningLimits(), 0u);
    // Clears any stopped state from earlier runs so `run_for` really runs the loop.
    io.restart();
    const auto started = std::chrono::steady_clock::now();
    io.run_for(2000ms);
    // Returning well before 2000 ms shows the loop had no pending timer left.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
}

TEST_F(PendingRepliesTest, ASecondWaitUnderAKeyEndsTheFirst) {
    PendingReplies<DeviceKey> table(io.get_executor());
    auto first = table.expect(FileKey{5}, 3600s);
    // A second `expect` under the same key completes the first waiter with `nullptr` and takes its
    // place.
    auto second = table.expect(FileKey{5}, 3600s);
    EXPECT_TRUE(first->isCompleted());
    EXPECT_EQ(run(first->wait()), nullptr);
    auto confirmation = std::make_shared<MsCmd>(1002);
    EXPECT_TRUE(table.complete(FileKey{5}, confirmation));
    EXPECT_EQ(run(second->wait()), confirmation);
    EXPECT_EQ(table.runningLimits(), 0u);
}

TEST_F(PendingRepliesTest, CompletedEntriesCanStillHearTheirLimit) {
    std::vector<CommandKey> late;
    // The second callback receives keys whose limit passes after their entry was already answered
    // or settled.
    PendingReplies<CommandKey> table(io.get_executor(),
                                     {nullptr, [&](const CommandKey& k) { late.push_back(k); }});
    auto answered = table.expect(CommandKey{7}, 50ms);
    auto failed = table.expect(CommandKey{8}, 80ms);
    table.complete(CommandKey{7}, std::make_shared<MsCmd>(0));
    table.settle(CommandKey{8}, failed);
    EXPECT_TRUE(answered->isCompleted());
    EXPECT_EQ(table.size(), 0u);
    ASSERT_TRUE(runUntil([&] { return late.size() == 2; }, 2000ms));
    // 7 comes before 8 because their limits end at 50 and 80 ms.
    EXPECT_EQ(late, (std::vector<CommandKey>{CommandKey{7}, CommandKey{8}}));
    EXPECT_EQ(table.runningLimits(), 0u);
}

TEST(CommandKeyOf, OnlyTheDecimalTextWeSendNamesACommand) {
    struct Case {
        const char* text;
        std::optional<int64_t> id;
    };
    // Only the plain decimal form is accepted: no leading zero, no plus sign, no "-0", no spaces,
    // no prefix, no fraction, and nothing outside the `int64_t` range.
    const Case cases[] = {{"41", 41},
                          {"0", 0},
                          {"-3", -3},
                          {"041", std::nullopt},
                          {"+41", std::nullopt},
                          {"-0", std::nullopt},
                          {"", std::nullopt},
                          {"windows_41", std::nullopt},
                          {"41 ", std::nullopt},
                          {" 41", std::nullopt},
                          {"41.0", std::nullopt},
                          {"99999999999999999999", std::nullopt}};
    for (const auto& c : cases) {
        const auto key = commandKeyOf(c.text);
        EXPECT_EQ(key.has_value(), c.id.has_value()) << c.text;
        if (key && c.id) {
            EXPECT_EQ(key->id, *c.id) << c.text;
        }
    }
    // `keyText` gives a file key the "windows_" prefix and a command key bare decimal digits,
    // which is why "windows_41" is rejected above.
    EXPECT_EQ(keyText(DeviceKey(FileKey{17})), "windows_17");
    EXPECT_EQ(keyText(DeviceKey(CommandKey{17})), "17");
}

}  // namespace
}  // namespace orvel::test
