/*
 * Runs submitted jobs on one detached worker thread. The constructor starts it, and it runs
 * `prepare` before entering run(). submit appends a job under the mutex and wakes the worker.
 */
#include "core/base/job_thread.h"

#include <thread>
#include <utility>

#include "core/base/print.h"

namespace orvel {

JobThread::JobThread(std::function<void()> prepare) {
    std::thread([this, prepare = std::move(prepare)] {
        if (prepare) prepare();
        run();
    }).detach();
}

void JobThread::submit(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
}

void JobThread::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [this] { return !jobs_.empty(); });
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        try {
            // The job runs outside the lock, so submit is not held up, and an exception is
            // reported so the thread keeps serving.
            job();
        } catch (...) {
            reportUncaught(std::current_exception());
        }
    }
}

}  // namespace orvel
