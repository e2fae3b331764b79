// A value that tells its watchers when it changes; setting the value it already holds tells
// nobody. The screen's parts that show such a value watch it and redraw.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace orvel {

template <class T>
class Observable {
  public:
    using Watcher = std::function<void(const T&)>;

    explicit Observable(T initial) : _value(std::move(initial)) {}

    const T& get() const { return _value; }
    operator const T&() const { return _value; }

    void set(T value) {
        if (value == _value) return;
        _value = std::move(value);
        for (const auto& watcher : _watchers) watcher(_value);
    }
    Observable& operator=(T value) {
        set(std::move(value));
        return *this;
    }

    void watch(Watcher watcher) { _watchers.push_back(std::move(watcher)); }

  private:
    T _value;
    std::vector<Watcher> _watchers;
};

}  // namespace orvel
