// One thread for the screen's slow work (listing a folder, reading picture headers), so the UI
// thread never waits for a disk or a share. Jobs run in order; each posts its result back to the
// event loop itself. The destructor drops jobs not started and waits for the running one, so a
// job must stop early when asked (see the listing's cancel check).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace orvel {

class Worker {
  public:
    Worker() : _thread([this] { _run(); }) {}
    ~Worker() {
        {
            std::lock_guard lock(_mutex);
            _stopping = true;
            _jobs.clear();
        }
        _wake.notify_one();
        _thread.join();
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void post(std::function<void()> job) {
        {
            std::lock_guard lock(_mutex);
            if (_stopping) return;
            _jobs.push_back(std::move(job));
        }
        _wake.notify_one();
    }

  private:
    void _run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(_mutex);
                _wake.wait(lock, [this] { return _stopping || !_jobs.empty(); });
                if (_stopping) return;
                job = std::move(_jobs.front());
                _jobs.pop_front();
            }
            try {
                job();
            } catch (...) {
                // Jobs report their own failures; one that slips through must not end the thread.
            }
        }
    }

    std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<std::function<void()>> _jobs;
    bool _stopping = false;
    std::thread _thread;  // last: starts once the rest exists
};

}  // namespace orvel
