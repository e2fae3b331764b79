// The names the screen and orvel-upload use for the upload engine, over one default engine that
// is built on first use on the current event loop, with the process's time limits.
#pragma once

#include "core/upload/upload_engine.h"

namespace orvel {

class Utils {
  public:
    static UploadEngine& engine();

    // Outcome map whose first key names the outcome: connectFail, newIp, tokenExpired,
    // undefineErr or connectSuccess (with xid and ip).
    static Awaitable<Json> connectDeviceByShareToken(std::string baseUrl, std::string token);
    static BroadcastChannel<UploadEvent>& handlerController();
    static PendingReplyPtr _createRemoteCompleter(
        const DeviceKey& key, std::optional<std::chrono::milliseconds> timeout = {});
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

    // Drops the default engine (its tasks end); the next use builds one afresh.
    static void reset();
};

}  // namespace orvel
