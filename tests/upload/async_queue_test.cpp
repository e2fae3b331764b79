/*
 * Exercises AsyncQueue on the shared test loop. getValue waits until an item exists and returns
 * the head without removing it, remove takes an item out, and findValue searches by predicate. A
 * producer blocked on a full queue is released only by a later getValue, and abandonWaiters ends
 * pending gets with no value. Pending operations are started with start() and watched through the
 * optional each one fills when it finishes.
 */
#include "core/upload/async_queue.h"

#include <gtest/gtest.h>

#include "tests/support/loop.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;
class AsyncQueueTest : public test::LoopTest {};

TEST_F(AsyncQueueTest, GetWaitsForAnItemAndPeeksWithoutRemoving) {
    AsyncQueue<int> q(io.get_executor());
    auto got = start(q.getValue());
    runFor(10ms);
    EXPECT_FALSE(got->has_value());
    run(q.addValue(1));
    run(q.addValue(2));
    ASSERT_TRUE(runUntil([&] { return got->has_value(); }));
    EXPECT_EQ(**got, std::optional<int>(1));
    EXPECT_EQ(run(q.getValue()), std::optional<int>(1));  // same head again
    EXPECT_TRUE(q.remove(1));
    EXPECT_EQ(run(q.getValue()), std::optional<int>(2));  // first in, first out
    EXPECT_EQ(q.findValue([](const int& v) { return v == 2; }), std::optional<int>(2));
    EXPECT_EQ(q.findValue([](const int& v) { return v == 9; }), std::nullopt);
}

TEST_F(AsyncQueueTest, FullQueueReleasesProducerOnlyOnTheNextGet) {
    AsyncQueue<int> q(io.get_executor());
    // Ten adds complete at once, so the queue holds ten and the eleventh add is the first to wait.
    for (int i = 0; i < 10; ++i) run(q.addValue(i));
    auto eleventh = start(q.addValue(10));
    runFor(10ms);
    EXPECT_FALSE(eleventh->has_value());
    // Popping through queue() goes around the queue's own methods, so the waiting addValue stays
    // parked until a getValue runs.
    q.queue().pop_front();  // removal alone does not release the producer
    runFor(10ms);
    EXPECT_FALSE(eleventh->has_value());
    // With 0 popped, the head is now 1, and this get is what lets the eleventh value in behind 9.
    EXPECT_EQ(run(q.getValue()), std::optional<int>(1));  // finds 9: releases
    ASSERT_TRUE(runUntil([&] { return eleventh->has_value(); }));
    ASSERT_EQ(q.queue().size(), 10u);
    EXPECT_EQ(q.queue().back(), 10);
}

TEST_F(AsyncQueueTest, AbandonReleasesWaitersEmptyHanded) {
    AsyncQueue<int> q(io.get_executor());
    auto got = start(q.getValue());
    runFor(5ms);
    q.abandonWaiters();
    ASSERT_TRUE(runUntil([&] { return got->has_value(); }));
    EXPECT_EQ(**got, std::nullopt);
}

}  // namespace
}  // namespace orvel
