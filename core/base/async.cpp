#include "core/base/async.h"

#include "core/base/timing.h"

namespace orvel {
namespace {
asio::io_context* g_loop = nullptr;
}

asio::io_context& eventLoop() {
    if (g_loop == nullptr) {
        static asio::io_context fallback;
        g_loop = &fallback;
    }
    return *g_loop;
}

void setEventLoop(asio::io_context* loop) {
    g_loop = loop;
}

void runPolling(asio::io_context& loop, std::chrono::microseconds window) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    constexpr int kFruitless = 4;  // windows in a row that found nothing: then rest
    constexpr milliseconds kFirstRest{1}, kLongestRest{100};
    int fruitless = 0;
    auto rest = kFirstRest;  // doubles while the windows between rests find nothing
    Clock::time_point restUntil{};
    while (!loop.stopped()) {
        if (loop.poll() > 0) continue;
        if (loop.stopped()) break;
        bool found = false;
        const auto now = Clock::now();
        const bool resting = now < restUntil;
        if (!resting) {
            const auto end = now + window;
            while (!found && !loop.stopped() && Clock::now() < end) found = loop.poll() > 0;
            if (found) {
                fruitless = 0;
                rest = kFirstRest;
            } else if (++fruitless >= kFruitless) {
                restUntil = Clock::now() + rest;
                rest = std::min(rest * 2, kLongestRest);
                fruitless = kFruitless - 1;  // after a rest, one window decides
            }
        }
        if (found || loop.stopped()) continue;
        loop.run_one();
        if (resting && Clock::now() - now < window) {
            // The work came within a window after all: look again from the next wait on.
            restUntil = {};
            rest = kFirstRest;
            fruitless = 0;
        }
    }
}

Timing& timing() {
    static Timing t;
    return t;
}

}  // namespace orvel
