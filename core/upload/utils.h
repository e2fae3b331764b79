// The upload engine: binds a device by invitation code, matches commands with the device's
// replies, runs the upload session (producer + sending loop) and announces progress as typed
// events on handlerController. All of it runs on the application's event loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/async.h"
#include "core/connection/connection.h"
#include "core/connection/upload_item.h"
#include "core/service/api_service.h"
#include "core/upload/async_queue.h"
#include "core/upload/events.h"

namespace orvel {

// Result codes of one file transfer.
enum TransferResult : int {
    kTransferConfirmed = 1002,
    kTransferOpenFailed = 100011,
    kTransferSendFailed = 100012,
    kTransferShortRead = 100013,  // the file yielded fewer bytes than measured
    kTransferChanged = 100016,    // the file is not the one measured (replaced, rewritten, resized)
    kTransferCancelled = 100019,
};

constexpr size_t kChunkSize = 131072;

// Why a transfer that ended with a file fault failed that file; empty for other results.
const char* transferFailureText(int result);

// The item's command goes out now: a file small enough for one frame is read meanwhile, so that
// its transfer from byte 0 needs no further work off the loop.
void prepareForTurn(const UploadItemPtr& item);

class Utils {
  public:
    // Outcome map whose first key names the outcome: connectFail, newIp, tokenExpired,
    // undefineErr or connectSuccess (with xid and ip).
    static Awaitable<Json> connectDeviceByShareToken(std::string baseUrl, std::string token);
    static BroadcastChannel<UploadEvent>& handlerController();
    static PendingReplyPtr _createRemoteCompleter(
        const std::string& key, std::optional<std::chrono::milliseconds> timeout = {});
    static Awaitable<MsCmdPtr> _sendMsCmd(MsCmdPtr msg);
    static void _onMsCmdReceived(const std::string& key, const MsCmdPtr& msg);
    static void _onSockedClosed();
    static void closeConnect();

    // Queues a whole session and starts its sending loop; completes once the session-end item is
    // queued. Nobody needs to wait for it.
    static Awaitable<void> sendFile(std::string folder, std::vector<std::string> pictures,
                                    std::vector<std::string> videos);
    static Awaitable<void> createAndAddCmdUploadItemToQueue(int64_t type, std::string sessionId,
                                                            int64_t assetsNum = 0);
    static Awaitable<void> createAndSendUploadItemToQueue(
        std::filesystem::path file, std::string fileName, int64_t fileSize, std::string sessionId,
        OrvelAssetType assetKind, std::string timestamp, std::string picture = {},
        std::filesystem::path batchFolder = {}, std::optional<FileIdentity> measured = {});
    static Awaitable<int> _sendFile(UploadItemPtr item, int64_t breakPoint);

    static ApiService& apiService();
    static const std::shared_ptr<Connection>& connection();
    static const std::string& deviceXid();
    static const std::string& deviceIp();
    static AsyncQueue<UploadItemPtr>& uploadItemQueue();
    static bool sessionRunning();
    static size_t pendingRequests();

    // Drops all state; the next use builds it afresh on the current event loop.
    static void reset();
};

}  // namespace orvel
