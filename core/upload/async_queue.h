// Bounded FIFO for one producer and one consumer on the event loop. The consumer peeks: getValue
// leaves the head in place, and the consumer removes an item itself once it is finished, which is
// what lets the sender retry the head item after any failure.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "core/base/async.h"

namespace orvel {

template <class T>
class AsyncQueue {
  public:
    static constexpr size_t kCapacity = 10;

    explicit AsyncQueue(asio::any_io_executor ex)
        : _ex(ex), _notFull(fresh()), _notEmpty(fresh()) {}

    Awaitable<void> addValue(T item) {
        const bool ok = co_await _canAdd();
        if (!ok) co_return;
        // A producer released by _notFull appends without counting again.
        _queue.push_back(std::move(item));
        auto signal = std::exchange(_notEmpty, fresh());
        signal->complete(true);
    }

    Awaitable<std::optional<T>> getValue() {
        const bool ok = co_await _canGet();
        if (ok && !_queue.empty()) {
            if (_queue.size() < kCapacity) {
                auto signal = std::exchange(_notFull, fresh());
                signal->complete(true);
            }
            co_return _queue.front();
        }
        co_return std::nullopt;
    }

    std::optional<T> findValue(const std::function<bool(const T&)>& test) const {
        for (const auto& item : _queue) {
            if (test(item)) return item;
        }
        return std::nullopt;
    }

    // Read access for the consumer: is an item still queued, and removing a given one.
    std::deque<T>& queue() { return _queue; }
    const std::deque<T>& queue() const { return _queue; }

    bool remove(const T& item) {
        for (auto it = _queue.begin(); it != _queue.end(); ++it) {
            if (*it == item) {
                _queue.erase(it);
                return true;
            }
        }
        return false;
    }

    Awaitable<bool> _canAdd() {
        if (_queue.size() < kCapacity) co_return true;
        auto signal = _notFull;
        co_return co_await signal->wait();
    }

    Awaitable<bool> _canGet() {
        if (!_queue.empty()) co_return true;
        auto signal = _notEmpty;
        co_return co_await signal->wait();
    }

    // Releases every waiter with false: used when a session is abandoned, so nobody waits on.
    void abandonWaiters() {
        std::exchange(_notFull, fresh())->complete(false);
        std::exchange(_notEmpty, fresh())->complete(false);
    }

  private:
    std::shared_ptr<Pending<bool>> fresh() { return std::make_shared<Pending<bool>>(_ex); }

    asio::any_io_executor _ex;
    std::deque<T> _queue;
    std::shared_ptr<Pending<bool>> _notFull;
    std::shared_ptr<Pending<bool>> _notEmpty;
};

}  // namespace orvel
