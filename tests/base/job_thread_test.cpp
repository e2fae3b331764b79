#include "core/base/job_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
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
        if (i == 10) jobs->submit([] { throw std::runtime_error("a failing job"); });
    }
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
    ASSERT_EQ(p.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(p.get(), r.get());
}

}  // namespace
}  // namespace orvel
