// What one upload engine owns, shared by its source files.
#pragma once

#include "core/base/pending_replies.h"
#include "core/base/print.h"
#include "core/upload/upload_engine.h"

namespace orvel::detail {

struct EngineState {
    EngineState(asio::any_io_executor ex, ApiService& apiService, Timing& timing)
        : ex(ex),
          apiService(apiService),
          timing(timing),
          requestMap(ex, {[](const DeviceKey& key) {
                              logPrint("waiterTimeOut ------- token: " + keyText(key) +
                                       "  -------- time:" + nowText());
                          },
                          nullptr}),
          handlerController(ex),
          uploadItemQueue(ex),
          progressMutex(ex) {}
    EngineState(const EngineState&) = delete;
    EngineState& operator=(const EngineState&) = delete;

    asio::any_io_executor ex;
    ApiService& apiService;
    Timing& timing;
    // Replies to commands and confirmations of files awaited on the device link.
    PendingReplies<DeviceKey> requestMap;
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
    bool shutDown = false;
    AssetNamer nextAssetNamer;     // for the next session only
    AssetNamer sessionAssetNamer;  // the running session's
    // The running session's batch folders, held open on the file worker's side.
    std::shared_ptr<BatchDirs> batchDirs;
};

}  // namespace orvel::detail
