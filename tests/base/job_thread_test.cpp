/*
 * Tests for a worker thread that runs submitted jobs one at a time, in submission order, away from
 * the caller. They also cover an optional prepare callback that runs on that thread before any
 * job, and `result()`, which hands a job's return value back to a coroutine suspended on an `asio`
 * loop. Promises and futures carry the test thread's waits, each bounded so a stuck thread fails
 * the test instead of hanging it. Every test leaks its `JobThread` through a static pointer, so no
 * thread is destroyed while a job may still be running.
 */
#include "core/base/job_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orvel {
namespace {

TEST(JobThread, RunsJobsInOrderOffTheCallerAndOutlivesAJobThatThrows) {
    static JobThread* jobs = new JobThread;  // never joined, as in the program
    std::vector<int> order;                  // touched by the job thread only until `done`
    std::thread::id ranOn;
    std::promise<void> done;
    jobs->submit([&] { ranOn = std::this_thread::get_id(); });
    for (int i = 0; i < 50; ++i) {
        jobs->submit([&order, i] { order.push_back(i); });
        // The throwing job sits between job 10 and job 11, so finding all 50 numbers in order
        // afterwards shows the thread survived the exception and went on with the queue.
        if (i == 10) jobs->submit([] { throw std::runtime_error("a failing job"); });
    }
    // Submitted last, so when this promise is ready every earlier job has finished, which makes
    // reading `order` and `ranOn` without a lock sound.
    jobs->submit([&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(ranOn, std::this_thread::get_id());
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
}

TEST(JobThread, PrepareRunsFirstOnTheNewThread) {
    std::promise<std::thread::id> prepared;
    std::promise<std::thread::id> ran;
    static JobThread* jobs = nullptr;
    jobs = new JobThread([&] { prepared.set_value(std::this_thread::get_id()); });
    jobs->submit([&] { ran.set_value(std::this_thread::get_id()); });
    auto p = prepared.get_future(), r = ran.get_future();
    ASSERT_EQ(r.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // A zero wait is enough: prepare runs before the first job on the same thread, so once `ran`
    // is ready `prepared` must be too.
    ASSERT_EQ(p.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(p.get(), r.get());
}

// A job's result comes back to the awaiting coroutine on its loop; the loop keeps turning
// meanwhile.
TEST(JobThread, ResultComesBackOnTheLoopWhileTheLoopGoesOn) {
    static JobThread* jobs = new JobThread;
    asio::io_context io;
    std::promise<void> release;
    // The shared future is copied into the job, so the job blocks on it while the loop keeps
    // ticking; the fifth tick releases it.
    std::shared_future<void> released = release.get_future().share();
    std::thread::id jobOn, resumedOn;
    std::optional<std::vector<int>> got;
    asio::co_spawn(
        io,
        [&]() -> Awaitable<void> {
            std::function<std::vector<int>()> job = [&jobOn, released] {
                jobOn = std::this_thread::get_id();
                released.wait_for(std::chrono::seconds(20));
                return std::vector<int>{1, 2, 3};
            };
            auto pending = jobs->result(std::move(job));
            // The coroutine suspends here and resumes only when the result is posted back to `io`.
            got = co_await std::move(pending);
            resumedOn = std::this_thread::get_id();
        },
        asio::detached);
    // The loop handles other work while the job is held.
    int ticks = 0;
    asio::steady_timer tick(io);
    // Re-arms a 1 ms timer until `got` is set, so `ticks` counts loop turns made while the job was
    // blocked; at least five must pass because the job waits for the fifth.
    std::function<void()> again = [&] {
        if (++ticks == 5) release.set_value();
        if (got) return;
        tick.expires_after(std::chrono::milliseconds(1));
        tick.async_wait([&](std::error_code) { again(); });
    };
    again();
    // Returns once the coroutine has finished and the timer chain has stopped, or after 20 s.
    io.run_for(std::chrono::seconds(20));
    ASSERT_TRUE(got);
    EXPECT_EQ((std::vector<int>{1, 2, 3}), *got);
    EXPECT_GE(ticks, 5);
    EXPECT_NE(jobOn, std::this_thread::get_id());
    // `io.run_for` ran on the test thread, so the coroutine resuming there shows the result came
    // back through the loop.
    EXPECT_EQ(resumedOn, std::this_thread::get_id());
}

// A loop that is gone before the job ends gets nothing posted to it; the job still runs.
TEST(JobThread, ResultOfAJobThatOutlivesItsLoopGoesNowhere) {
    static JobThread* jobs = new JobThread;
    std::promise<void> started, release, finished;
    std::shared_future<void> released = release.get_future().share();
    {
        asio::io_context io;
        asio::co_spawn(
            io,
            [&]() -> Awaitable<void> {
                // `started` and `finished` live outside the inner scope, so the job may still
                // touch them after `io` is gone.
                std::function<int()> job = [&started, &finished, released] {
                    started.set_value();
                    released.wait_for(std::chrono::seconds(20));
                    finished.set_value();
                    return 7;
                };
                auto pending = jobs->result(std::move(job));
                co_await std::move(pending);
                ADD_FAILURE() << "a result reached a loop that was given up";
            },
            asio::detached);
        auto s = started.get_future();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Drives the loop in 5 ms steps until the job has begun, so the coroutine is surely
        // suspended in `co_await` before the loop is destroyed.
        while (s.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < deadline) {
            io.run_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(std::future_status::ready, s.wait_for(std::chrono::seconds(0)));
    }  // the loop and the waiting coroutine are destroyed here
    // Released only after the inner scope has ended, so the job finishes with no loop left to
    // receive its result.
    release.set_value();
    EXPECT_EQ(std::future_status::ready, finished.get_future().wait_for(std::chrono::seconds(20)));
    // Let the job's hand-back run against the closed return (ASan sees a post to a dead loop).
    std::promise<void> after;
    // Jobs run one at a time, so this one finishing means the thread is done with everything it
    // did after the first job returned.
    jobs->submit([&] { after.set_value(); });
    EXPECT_EQ(std::future_status::ready, after.get_future().wait_for(std::chrono::seconds(20)));
}

}  // namespace
}  // namespace orvel
