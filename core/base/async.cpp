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

Timing& timing() {
    static Timing t;
    return t;
}

}  // namespace orvel
