// Static state of Utils, shared by its two source files.
#pragma once

#include <unordered_map>

#include "core/upload/utils.h"

namespace orvel::detail {

struct UtilsState {
    explicit UtilsState(asio::any_io_executor ex)
        : ex(ex),
          apiService(ex, envBaseHost(EnvMode::auto_)),
          handlerController(ex),
          uploadItemQueue(ex),
          progressMutex(ex) {}
    ~UtilsState() {
        if (connection) connection->detach();
        for (auto& [key, waiter] : requestMap) waiter->complete(nullptr);
        uploadItemQueue.abandonWaiters();
    }
    UtilsState(const UtilsState&) = delete;
    UtilsState& operator=(const UtilsState&) = delete;

    asio::any_io_executor ex;
    ApiService apiService;
    std::map<std::string, PendingReplyPtr> requestMap;
    // The time limit of each open pending reply. Dropped as soon as the reply is settled: a batch
    // of 50,000 files must not keep 100,000 idle timers for their full 20 s.
    std::unordered_map<const PendingReply*, std::shared_ptr<asio::steady_timer>> replyTimers;
    BroadcastChannel<UploadEvent> handlerController;
    AsyncQueue<UploadItemPtr> uploadItemQueue;
    AsyncMutex progressMutex;
    std::shared_ptr<Connection> connection;
    std::string deviceXid;
    std::string deviceIp;
    uint64_t runningSession = 0;  // 0 when no session runs
    uint64_t sessionCounter = 0;
    // Advanced by closeConnect: a session started under an older value stops.
    uint64_t stopGeneration = 0;
    // The sending loop's pause before a command goes again; closeConnect cuts it short.
    std::shared_ptr<asio::steady_timer> retryPause;
};

UtilsState& utilsState();

// The waiter was answered (or given up): its time limit goes. One that was never completed is
// completed with nothing and leaves the request map.
inline void settleRemoteCompleter(const std::string& key, const PendingReplyPtr& waiter) {
    auto& s = utilsState();
    if (!waiter) return;
    if (!waiter->isCompleted()) {
        waiter->complete(nullptr);
        if (auto it = s.requestMap.find(key); it != s.requestMap.end() && it->second == waiter) {
            s.requestMap.erase(it);
        }
    }
    if (auto it = s.replyTimers.find(waiter.get()); it != s.replyTimers.end()) {
        auto timer = std::move(it->second);
        s.replyTimers.erase(it);
        timer->cancel();
    }
}

inline void emitEvent(UploadEvent event) {
    utilsState().handlerController.add(std::move(event));
}

}  // namespace orvel::detail
