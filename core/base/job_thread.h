// A thread of its own for blocking work that must stay off the event loop (reading files,
// making writes durable): jobs run one at a time, in the order given.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace orvel {

class JobThread {
  public:
    // `prepare` runs first on the new thread. The thread is never joined: a job stuck on a dead
    // share or a slow disk must not hold up the end of the process, so a JobThread is made once
    // and kept for the process's life.
    explicit JobThread(std::function<void()> prepare = {});
    JobThread(const JobThread&) = delete;
    JobThread& operator=(const JobThread&) = delete;

    void submit(std::function<void()> job);

  private:
    void run();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
};

}  // namespace orvel
