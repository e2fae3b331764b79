#include "core/base/async.h"

#include <gtest/gtest.h>

#include <string>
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

}  // namespace
}  // namespace orvel
