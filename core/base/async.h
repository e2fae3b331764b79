// Asynchronous primitives for the single event loop: a one-shot pending value, an exclusive lock
// whose waiters queue without blocking a thread, and a broadcast channel. All of them are used
// from the loop's thread only.
#pragma once

#include <algorithm>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/base/print.h"

namespace orvel {

template <class T>
using Awaitable = asio::awaitable<T>;

// The application's event loop. The program (or a test) installs it before anything runs.
asio::io_context& eventLoop();
void setEventLoop(asio::io_context* loop);

// Runs the loop until it stops, as run() does, but looks for work again for up to `window` before
// the thread goes to sleep: a peer on a fast link answers sooner than a sleeping thread wakes, and
// each round trip would pay for two wake-ups. Looking goes on only while it pays: after a few
// windows in a row that brought nothing, the loop sleeps at once for a while (longer each time
// the next window finds nothing either, up to a tenth of a second), until a wait shows that a
// window would have found the work.
void runPolling(asio::io_context& loop, std::chrono::microseconds window);

// Starts a task nobody waits for; a failure of it becomes an error entry in the log.
template <class Executor, class F>
void spawnDetached(Executor ex, F&& task) {
    asio::co_spawn(ex, std::forward<F>(task), [](std::exception_ptr e, auto&&...) {
        if (e) reportUncaught(e);
    });
}

// A one-shot promise: completed once with a value; every waiter (before or after) gets it.
template <class T>
class Pending {
  public:
    explicit Pending(asio::any_io_executor ex)
        : timer_(ex, asio::steady_timer::time_point::max()) {}

    bool isCompleted() const { return value_.has_value(); }

    // Returns false when it was already completed (the value stays the first one).
    bool complete(T value) {
        if (value_) return false;
        value_.emplace(std::move(value));
        timer_.cancel();
        return true;
    }

    Awaitable<T> wait() {
        while (!value_) {
            auto [ec] =
                co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            if (!value_ && ec != asio::error::operation_aborted) continue;
            if (!value_) {
                // Cancelled from outside (the waiting task itself was cancelled).
                throw asio::system_error(asio::error::operation_aborted);
            }
        }
        co_return *value_;
    }

  private:
    asio::steady_timer timer_;
    std::optional<T> value_;
};

// Exclusive lock for continuations: lock() waits in line, nothing blocks a thread.
class AsyncMutex {
  public:
    explicit AsyncMutex(asio::any_io_executor ex) : ex_(std::move(ex)) {}

    bool isLocked() const { return locked_; }

    Awaitable<void> lock() {
        if (!locked_) {
            locked_ = true;
            co_return;
        }
        auto waiter =
            std::make_shared<asio::steady_timer>(ex_, asio::steady_timer::time_point::max());
        waiters_.push_back(waiter);
        co_await waiter->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        // unlock() takes a waiter out of the line before it wakes it, handing over the lock with
        // locked_ still true. One still in line was cancelled (a time limit won): it owns nothing
        // and must not stay in line for a lock nobody will take.
        if (auto it = std::find(waiters_.begin(), waiters_.end(), waiter); it != waiters_.end()) {
            waiters_.erase(it);
            throw asio::system_error(asio::error::operation_aborted);
        }
    }

    void unlock() {
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        auto next = waiters_.front();
        waiters_.pop_front();
        next->cancel();
    }

    // Releases the lock when it goes out of scope, also on errors.
    class Guard {
      public:
        explicit Guard(AsyncMutex& m) : m_(&m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() {
            if (m_) m_->unlock();
        }

      private:
        AsyncMutex* m_;
    };

    Awaitable<Guard> scoped() {
        co_await lock();
        co_return Guard(*this);
    }

  private:
    asio::any_io_executor ex_;
    bool locked_ = false;
    std::deque<std::shared_ptr<asio::steady_timer>> waiters_;
};

// Every listener subscribed when an event is added receives it on a later turn of the loop, in
// the order of adding. Events are not kept for later listeners.
template <class T>
class BroadcastChannel {
  public:
    using Listener = std::function<void(const T&)>;

    explicit BroadcastChannel(asio::any_io_executor ex) : ex_(std::move(ex)) {}

    int listen(Listener listener) {
        const int id = nextId_++;
        auto next = std::make_shared<Entries>(*listeners_);
        next->emplace_back(id, std::make_shared<Listener>(std::move(listener)));
        listeners_ = std::move(next);
        return id;
    }

    void cancel(int id) {
        auto next = std::make_shared<Entries>(*listeners_);
        std::erase_if(*next, [id](const auto& entry) { return entry.first == id; });
        listeners_ = std::move(next);
    }

    void add(T event) {
        if (listeners_->empty()) return;
        // The listeners as they are now; a list is never changed once made, so an event shares
        // it instead of copying it (thousands of events a second).
        asio::post(ex_, [snapshot = listeners_, event = std::move(event)]() {
            for (const auto& entry : *snapshot) {
                try {
                    (*entry.second)(event);
                } catch (...) {
                    reportUncaught(std::current_exception());
                }
            }
        });
    }

  private:
    using Entries = std::vector<std::pair<int, std::shared_ptr<Listener>>>;
    asio::any_io_executor ex_;
    std::shared_ptr<const Entries> listeners_ = std::make_shared<Entries>();
    int nextId_ = 1;
};

// Waits for op at most `limit`; nothing when the limit is reached first (op is cancelled).
template <class T>
Awaitable<std::optional<T>> withTimeout(Awaitable<T> op,
                                        std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto result = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
    if (result.index() == 0) co_return std::get<0>(std::move(result));
    co_return std::nullopt;
}

}  // namespace orvel
