#include "core/base/async.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loop.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;

class AsyncPrimitives : public test::LoopTest {};

TEST_F(AsyncPrimitives, PendingCompletesOnceForEveryWaiter) {
    auto pending = std::make_shared<Pending<int>>(io.get_executor());
    auto early = start(pending->wait());
    runFor(10ms);
    EXPECT_FALSE(early->has_value());
    EXPECT_TRUE(pending->complete(7));
    EXPECT_FALSE(pending->complete(8));
    auto late = start(pending->wait());
    ASSERT_TRUE(runUntil([&] { return early->has_value() && late->has_value(); }));
    EXPECT_EQ(**early, 7);
    EXPECT_EQ(**late, 7);
}

TEST_F(AsyncPrimitives, LockQueuesWaitersInOrder) {
    AsyncMutex mutex(io.get_executor());
    std::vector<std::string> order;
    auto worker = [&](std::string name) -> Awaitable<int> {
        auto guard = co_await mutex.scoped();
        order.push_back(name + "+");
        asio::steady_timer t(io, 5ms);
        co_await t.async_wait(asio::use_awaitable);
        order.push_back(name + "-");
        co_return 0;
    };
    auto a = start(worker("a"));
    auto b = start(worker("b"));
    auto c = start(worker("c"));
    ASSERT_TRUE(runUntil([&] { return a->has_value() && b->has_value() && c->has_value(); }));
    EXPECT_EQ(order, (std::vector<std::string>{"a+", "a-", "b+", "b-", "c+", "c-"}));
    EXPECT_FALSE(mutex.isLocked());

    // A failing holder still releases the lock.
    auto failing = [&]() -> Awaitable<int> {
        auto guard = co_await mutex.scoped();
        throw std::runtime_error("inside");
    };
    asio::co_spawn(io, failing(), [](std::exception_ptr, int) {});
    runFor(5ms);
    EXPECT_FALSE(mutex.isLocked());
}

TEST_F(AsyncPrimitives, AWaiterThatGivesUpLeavesTheLockToItsHolder) {
    AsyncMutex mutex(io.get_executor());
    std::vector<std::string> order;
    auto holder = [&](std::string name, std::chrono::milliseconds hold) -> Awaitable<int> {
        auto guard = co_await mutex.scoped();
        order.push_back(name + "+");
        asio::steady_timer t(io, hold);
        co_await t.async_wait(asio::use_awaitable);
        order.push_back(name + "-");
        co_return 0;
    };
    auto impatient = [&]() -> Awaitable<bool> {
        auto got = co_await withTimeout(mutex.scoped(), std::chrono::milliseconds(20));
        co_return got.has_value();
    };
    auto a = start(holder("a", 200ms));
    auto b = start(holder("b", 5ms));  // in line before the one that gives up
    auto gaveUp = start(impatient());
    ASSERT_TRUE(runUntil([&] { return gaveUp->has_value(); }));
    EXPECT_FALSE(**gaveUp);
    // Giving up neither hands the lock to the next in line nor keeps a place in the line.
    EXPECT_EQ(order, (std::vector<std::string>{"a+"}));
    ASSERT_TRUE(runUntil([&] { return a->has_value() && b->has_value(); }));
    EXPECT_EQ(order, (std::vector<std::string>{"a+", "a-", "b+", "b-"}));
    EXPECT_FALSE(mutex.isLocked());
    auto c = start(holder("c", 1ms));
    ASSERT_TRUE(runUntil([&] { return c->has_value(); }));
    EXPECT_FALSE(mutex.isLocked());
}

TEST_F(AsyncPrimitives, BroadcastDeliversLaterToListenersPresentWhenAdded) {
    BroadcastChannel<int> channel(io.get_executor());
    std::vector<std::string> seen;
    const int first =
        channel.listen([&](const int& v) { seen.push_back("1:" + std::to_string(v)); });
    channel.add(1);
    EXPECT_TRUE(seen.empty());  // never inside add
    channel.listen([&](const int& v) { seen.push_back("2:" + std::to_string(v)); });
    channel.add(2);
    channel.cancel(first);
    channel.add(3);
    runFor(10ms);
    EXPECT_EQ(seen, (std::vector<std::string>{"1:1", "1:2", "2:2", "2:3"}));
}

TEST_F(AsyncPrimitives, WithTimeoutRacesTheOperation) {
    auto slow = [&]() -> Awaitable<int> {
        asio::steady_timer t(io, 500ms);
        co_await t.async_wait(asio::use_awaitable);
        co_return 1;
    };
    auto fast = [&]() -> Awaitable<int> { co_return 2; };
    EXPECT_EQ(run(withTimeout(slow(), 20ms)), std::nullopt);
    EXPECT_EQ(run(withTimeout(fast(), 500ms)), std::optional<int>(2));
}

TEST_F(AsyncPrimitives, DetachedFailureBecomesAnErrorEntry) {
    spawnDetached(io.get_executor(), []() -> Awaitable<void> {
        throw std::runtime_error("Cannot retrieve length of file");
        co_return;
    });
    ASSERT_TRUE(
        runUntil([&] { return sandbox.count(": ERROR - Cannot retrieve length of file\n") == 1; }));
    // The loop keeps running after the failure.
    bool ran = false;
    asio::post(io, [&] { ran = true; });
    EXPECT_TRUE(runUntil([&] { return ran; }));
}

// The loop runs as run() does: every handler, whether posted while it looks for work or while it
// sleeps, and it ends when the work does.
TEST(RunPolling, RunsEveryHandlerAndEndsWhenTheWorkRunsOut) {
    asio::io_context loop;
    auto guard = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
        loop.get_executor());
    std::vector<int> seen;
    asio::steady_timer timer(loop, 30ms);
    timer.async_wait([&](std::error_code) { seen.push_back(0); });
    std::thread peer([&] {
        for (int i = 1; i <= 20; ++i) {
            // Some come at once, some after the loop has long gone to sleep.
            std::this_thread::sleep_for(i % 4 == 0 ? 5ms : 0ms);
            asio::post(loop, [&seen, i] { seen.push_back(i); });
        }
        std::this_thread::sleep_for(40ms);
        asio::post(loop, [&] { guard.reset(); });
    });
    runPolling(loop, 50us);
    peer.join();
    EXPECT_TRUE(loop.stopped());
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 0), 1) << "the timer fired once";
    std::erase(seen, 0);
    std::vector<int> posted(20);
    std::iota(posted.begin(), posted.end(), 1);
    EXPECT_EQ(seen, posted);
}

#ifndef _WIN32  // a thread's CPU clock there counts in scheduler ticks
// A peer that answers later than the window: the loop soon stops looking and sleeps instead of
// spending its time in windows that find nothing.
TEST(RunPolling, StopsLookingWhenLookingDoesNotPay) {
    asio::io_context loop;
    auto guard = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
        loop.get_executor());
    constexpr int kReplies = 150;
    constexpr auto kWindow = 200us;  // each reply comes ten windows after the last
    int replies = 0;
    std::thread peer([&] {
        for (int i = 0; i < kReplies; ++i) {
            std::this_thread::sleep_for(2ms);
            asio::post(loop, [&] {
                if (++replies == kReplies) guard.reset();
            });
        }
    });
    timespec before{}, after{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
    runPolling(loop, kWindow);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
    peer.join();
    ASSERT_EQ(replies, kReplies);
    const double cpuMs =
        (after.tv_sec - before.tv_sec) * 1e3 + (after.tv_nsec - before.tv_nsec) / 1e6;
    // Looking after every reply would take kReplies windows (30 ms) of the thread's time; a loop
    // that never sleeps, the whole run (300 ms and more).
    EXPECT_LT(cpuMs, 10.0);
}
#endif

}  // namespace
}  // namespace orvel
