// A thread of its own for blocking work that must stay off the event loop (reading files,
// making writes durable): jobs run one at a time, in the order given.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/base/async.h"

namespace orvel {

// Carries a result from a job thread back to the loop. Dropped on the loop side, it delivers
// nothing more (the loop may be gone by then).
class LoopReturn {
  public:
    explicit LoopReturn(asio::any_io_executor ex) : ex_(std::move(ex)) {}
    template <class F>
    void post(F&& f) {
        std::lock_guard lock(mutex_);
        if (!closed_) asio::post(ex_, std::forward<F>(f));
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }

  private:
    std::mutex mutex_;
    bool closed_ = false;
    asio::any_io_executor ex_;
};

class JobThread {
  public:
    // `prepare` runs first on the new thread. The thread is never joined: a job stuck on a dead
    // share or a slow disk must not hold up the end of the process, so a JobThread is made once
    // and kept for the process's life.
    explicit JobThread(std::function<void()> prepare = {});
    JobThread(const JobThread&) = delete;
    JobThread& operator=(const JobThread&) = delete;

    void submit(std::function<void()> job);

    // Runs `job` here; the awaitable completes on the awaiting coroutine's loop with its result,
    // and the loop goes on meanwhile. A caller that stops waiting gets nothing back, and the job
    // still runs to its end. Nothing starts before the awaitable is awaited. Name the job before
    // the co_await: temporaries that own captures inside a co_await expression are not safe with
    // every compiler here.
    template <class T>
    Awaitable<T> result(std::function<T()> job) {
        auto state = std::make_shared<ResultState<T>>();
        state->job = std::move(job);
        state->thread = this;
        return awaitResult(std::move(state));
    }

  private:
    template <class T>
    struct ResultState {
        JobThread* thread = nullptr;
        std::function<T()> job;              // job thread only, once submitted
        std::optional<LoopReturn> back;      // set before the job is submitted
        std::optional<T> value;              // loop side only
        asio::steady_timer* wake = nullptr;  // loop side only
    };

    template <class T>
    static Awaitable<T> awaitResult(std::shared_ptr<ResultState<T>> state) {
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer wake(ex, asio::steady_timer::time_point::max());
        state->back.emplace(ex);
        state->wake = &wake;
        struct Leave {
            ResultState<T>& s;
            ~Leave() {
                s.wake = nullptr;
                s.back->close();
            }
        } leave{*state};
        state->thread->submit([state] {
            std::optional<T> value(state->job());
            state->job = nullptr;
            state->back->post([state, value = std::move(value)]() mutable {
                state->value = std::move(value);
                if (state->wake) state->wake->cancel();
            });
        });
        while (!state->value) {
            co_await wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        }
        co_return std::move(*state->value);
    }

    void run();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
};

}  // namespace orvel
