// The upload engine: binds a device by invitation code, matches commands with the device's
// replies, runs the upload session (producer + sending loop) and announces progress as typed
// events on handlerController. One object per device link, with nothing shared between two of
// them but the process-wide message numbering; all of it runs on one event loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/async.h"
#include "core/base/timing.h"
#include "core/connection/connection.h"
#include "core/connection/upload_item.h"
#include "core/service/api_service.h"
#include "core/upload/async_queue.h"
#include "core/upload/events.h"
#include "core/upload/folder_model.h"

namespace orvel {

class BatchDirs;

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
// A chunk frame's header: flag, length of what follows it, type. The chunk follows without an id.
constexpr size_t kChunkHeaderSize = 12;

// Why a transfer that ended with a file fault failed that file; empty for other results.
const char* transferFailureText(int result);

// The item's command goes out now: a file small enough for one frame is read meanwhile on the
// file worker, so that its transfer from byte 0 needs no further work off the loop.
// `dirs`: the session's folders held open (may be empty).
void prepareForTurn(asio::any_io_executor ex, const UploadItemPtr& item,
                    std::shared_ptr<BatchDirs> dirs = {});

// Names an asset for the device: the timestamp its files are stored under, given the identities
// its files were measured with. Without one, every asset gets a fresh random UUID.
using AssetNamer =
    std::function<std::string(const PlannedAsset&, const std::vector<FileIdentity>&)>;

namespace detail {
struct EngineState;
}

class UploadEngine : public std::enable_shared_from_this<UploadEngine> {
  public:
    // `api` must outlive the engine and every task it started.
    static std::shared_ptr<UploadEngine> create(asio::any_io_executor ex, ApiService& api,
                                                Timing& timing);
    // With a request service of its own, made for the executor by `makeApi`.
    static std::shared_ptr<UploadEngine> create(
        asio::any_io_executor ex,
        const std::function<std::unique_ptr<ApiService>(asio::any_io_executor)>& makeApi,
        Timing& timing);
    ~UploadEngine();
    UploadEngine(const UploadEngine&) = delete;
    UploadEngine& operator=(const UploadEngine&) = delete;

    // Outcome map whose first key names the outcome: connectFail, newIp, tokenExpired,
    // undefineErr or connectSuccess (with xid and ip).
    Awaitable<Json> connectDeviceByShareToken(std::string baseUrl, std::string token);
    BroadcastChannel<UploadEvent>& handlerController();
    PendingReplyPtr _createRemoteCompleter(const DeviceKey& key,
                                           std::optional<std::chrono::milliseconds> timeout = {});
    Awaitable<MsCmdPtr> _sendMsCmd(MsCmdPtr msg);
    void _onMsCmdReceived(const std::string& key, const MsCmdPtr& msg);
    void _onSockedClosed();
    void closeConnect();

    // Queues a whole session and starts its sending loop; completes once the session-end item is
    // queued. Nobody needs to wait for it.
    Awaitable<void> sendFile(std::string folder, std::vector<std::string> pictures,
                             std::vector<std::string> videos);
    Awaitable<void> createAndAddCmdUploadItemToQueue(int64_t type, std::string sessionId,
                                                     int64_t assetsNum = 0);
    Awaitable<void> createAndSendUploadItemToQueue(
        std::filesystem::path file, std::string fileName, int64_t fileSize, std::string sessionId,
        OrvelAssetType assetKind, std::string timestamp, std::string picture = {},
        std::filesystem::path batchFolder = {}, std::optional<FileIdentity> measured = {},
        std::shared_ptr<std::vector<uint8_t>> content = {});
    Awaitable<int> _sendFile(UploadItemPtr item, int64_t breakPoint);
    // Names the assets of the next session (taken by the next sendFile only): a front end that
    // resumes a batch hands out the names an earlier run announced.
    void setAssetNamer(AssetNamer namer);

    // Stops the session, fails every waiting command and lets go of the device link, without a
    // word to the listeners: the owner is dropping the engine.
    void shutdown();

    ApiService& apiService();
    const std::shared_ptr<Connection>& connection() const;
    const std::string& deviceXid() const;
    const std::string& deviceIp() const;
    AsyncQueue<UploadItemPtr>& uploadItemQueue();
    bool sessionRunning() const;
    size_t pendingRequests() const;

  private:
    UploadEngine(asio::any_io_executor ex, ApiService& api, std::unique_ptr<ApiService> ownApi,
                 Timing& timing);
    class RetryPause;

    void _emit(UploadEvent event);
    // A confirmation that will not be awaited (or was answered) leaves the request map, and its
    // time limit goes; returns result.
    int _settled(const FileKey& key, const PendingReplyPtr& confirmation, int result);
    // The fast path of a file read for this turn: one frame from memory, then its confirmation.
    Awaitable<int> _sendPrepared(UploadItemPtr item, std::string path);
    void _endSession(uint64_t session, const std::string& reason = {});
    Awaitable<void> _sendingLoop(uint64_t session, uint64_t generation);
    Awaitable<void> _sendingLoopBody(uint64_t session, uint64_t generation);
    Awaitable<void> _produceSession(uint64_t session, uint64_t generation, std::string folder,
                                    std::vector<std::string> pictures,
                                    std::vector<std::string> videos);

    std::unique_ptr<ApiService> _ownApi;  // before the state, which refers to it
    std::unique_ptr<detail::EngineState> _s;
};

}  // namespace orvel
