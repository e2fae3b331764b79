// Static state of Utils, shared by its two source files.
#pragma once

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
    BroadcastChannel<MsCmdPtr> handlerController;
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

inline void emitEvent(MsCmdPtr event) { utilsState().handlerController.add(std::move(event)); }

inline MsCmdPtr newEvent(int64_t type) {
    auto e = std::make_shared<MsCmd>(type);
    return e;
}

}  // namespace orvel::detail
