// Runs the event loop inside a test: a fresh io_context per test, installed as the application's
// loop, time limits shortened, and helpers to drive coroutines to completion with a bound.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>

#include "core/base/async.h"
#include "core/base/timing.h"
#include "tests/support/sandbox.h"

namespace orvel::test {

class LoopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setEventLoop(&io);
        timing() = Timing{};
    }
    void TearDown() override {
        io.stop();
        setEventLoop(nullptr);
        timing() = Timing{};
    }

    // Runs the loop until pred holds or the limit passes; true when pred held.
    bool runUntil(const std::function<bool()>& pred,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            io.restart();
            io.run_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    void runFor(std::chrono::milliseconds d) {
        const auto deadline = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < deadline) {
            io.restart();
            io.run_until(deadline);
        }
    }

    // Starts a coroutine on the loop; its result lands in the returned slot.
    template <class T>
    std::shared_ptr<std::optional<T>> start(Awaitable<T> task) {
        auto slot = std::make_shared<std::optional<T>>();
        asio::co_spawn(io, std::move(task), [slot](std::exception_ptr e, T value) {
            if (e) std::rethrow_exception(e);
            *slot = std::move(value);
        });
        return slot;
    }

    template <class T>
    T run(Awaitable<T> task, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        auto slot = start(std::move(task));
        EXPECT_TRUE(runUntil([&] { return slot->has_value(); }, limit)) << "task did not finish";
        if (!slot->has_value()) throw std::runtime_error("task did not finish");
        return std::move(**slot);
    }

    std::shared_ptr<std::optional<bool>> start(Awaitable<void> task) {
        auto slot = std::make_shared<std::optional<bool>>();
        asio::co_spawn(io, std::move(task), [slot](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
            *slot = true;
        });
        return slot;
    }

    void run(Awaitable<void> task,
             std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        auto slot = start(std::move(task));
        EXPECT_TRUE(runUntil([&] { return slot->has_value(); }, limit)) << "task did not finish";
    }

    asio::io_context io;
    Sandbox sandbox;
};

}  // namespace orvel::test
