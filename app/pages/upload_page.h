// The upload screen: connect a device by invitation code, choose a prepared folder, upload it,
// watch the progress, disconnect. `UploadPageState` holds the screen's state and behaviour and
// talks to its surroundings only through PageHost, so it runs without a window; `UploadPage`
// draws it with ImGui and turns clicks into calls on it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/pages/desktop_progress.h"
#include "app/pages/observable.h"
#include "app/pages/page_host.h"
#include "app/pages/worker.h"
#include "core/base/async.h"
#include "core/base/global.h"
#include "core/connection/upload_item.h"
#include "core/protocol/mscmd.h"
#include "core/upload/batch/asset_states.h"
#include "core/upload/batch/bind.h"
#include "core/upload/batch/format.h"
#include "core/upload/batch/listing.h"
#include "core/upload/batch/resume.h"
#include "core/upload/batch/tracker.h"
#include "core/upload/events.h"
#include "core/upload/folder_model.h"
#include "core/upload/stall_rule.h"

namespace orvel {

// Texts the screen shows; the tests and the drawing code use the same ones.
namespace texts {
inline constexpr const char* titleConnected = "文件上传";
inline constexpr const char* titleLogin = "建立连接";
inline constexpr const char* disconnectTooltip = "断开连接";
inline constexpr const char* disconnected = "断开连接";
inline constexpr const char* codeLabel = "输入邀请码";
inline constexpr const char* connectButton = "连接";
inline constexpr const char* errorTitle = "连接错误";
inline constexpr const char* errorEmptyCode = "邀请码为空!";
inline constexpr const char* errorButton = "确定";
inline constexpr const char* deviceLabel = "设备:";
inline constexpr const char* ipLabel = "ip:";
inline constexpr const char* folderChosen = "文件夹被选择";
inline constexpr const char* chooseHint = "请点击 \"选择文件\" 选择待上传的图片视频";
inline constexpr const char* emptyHint = "所选文件夹为空,请先预处理图片视频";
inline constexpr const char* chooseButton = "选择文件";
inline constexpr const char* uploadButton = "上传";
inline constexpr const char* statusWait = "等待上传";
inline constexpr const char* statusUploading = "正在上传";
inline constexpr const char* statusEnd = "上传结束";
inline constexpr const char* undefineError = "undefine error";
inline constexpr const char* noNetwork = "there is no network ";
inline constexpr const char* uploadBusy = "正在上传,请等待本次上传结束";
inline constexpr const char* assetSkipped = "已跳过无法读取的资源: ";
inline constexpr const char* fileFailed = "文件上传失败: ";
inline constexpr const char* uploadRefused = "上传未开始: ";
inline constexpr const char* listingFolder = "正在读取文件夹...";
inline constexpr const char* uploadStalledPrefix = "上传已停止: 设备";
inline constexpr const char* uploadStalledSuffix = "秒没有新的进展, 可以重新上传";
// What the check of a chosen folder found, per asset ("2 个资源缺少缩略图，将被跳过").
inline constexpr const char* missingThumbnail = "缺少缩略图";
inline constexpr const char* missingCover = "缺少封面";
inline constexpr const char* missingPicture = "缺少图片";
inline constexpr const char* missingVideo = "缺少视频";
inline constexpr const char* emptyFile = "文件为空";
inline constexpr const char* badName = "文件名不是有效的 UTF-8";
inline constexpr const char* unreadable = "无法读取";
inline constexpr const char* coverWithoutVideo = "没有对应的视频, 不会上传";
inline constexpr const char* assetsCount = " 个资源";
inline constexpr const char* willBeSkipped = "，将被跳过";
// Drops on the window.
inline constexpr const char* countDelivered = "已送达 ";
inline constexpr const char* countHeld = "已在设备上 ";
inline constexpr const char* countSkipped = "已跳过 ";
inline constexpr const char* countFailed = "失败 ";
inline constexpr const char* dropConnectFirst = "请先连接设备, 再拖入文件夹";
inline constexpr const char* dropOneFolder = "请只拖入一个文件夹";
inline constexpr const char* dropNotFolder = "只能拖入文件夹: ";
// An earlier run of the chosen folder to this device did not finish ("上次的批次已有 212 / 300
// 个资源在设备上，点击上传继续").
inline constexpr const char* resumeOfferPrefix = "上次的批次已有 ";
inline constexpr const char* resumeOfferSuffix = " 个资源在设备上，点击上传继续";
inline constexpr const char* startOverButton = "重新开始";
inline constexpr const char* startOverTooltip =
    "不续传上次的批次: 全部资源重新上传, 设备上已有的会再多一份";
inline constexpr const char* startedOver = "将作为新的批次上传";
// The finished card's way to the session's receipt.
inline constexpr const char* openReceipts = "打开回执文件夹";
inline constexpr const char* openReceiptsFailed = "无法打开回执文件夹: ";
}  // namespace texts

// The check's finding ("missing thumbnail", ...) as the grid's tooltip says it.
std::string problemText(const std::string& what);
// The message bar's line for the assets a check says the upload will leave out, grouped by why;
// empty when none will be.
std::string skipSummary(const BatchCheck& check);

// Every frame is built on the event loop that also moves the upload's bytes: a few progress
// frames a second look smooth and leave the loop to the transfer.
constexpr std::chrono::milliseconds kProgressRedraw{200};
// No new byte for this long ends an upload session; orvel-upload's default is the same.
constexpr std::chrono::seconds kStallLimit{120};
// Rate and time left look this far back.
constexpr std::chrono::seconds kRateWindow{10};

// The status card's preview sits in a column of fixed width, so the status text beside it never
// moves: a picture is fitted whole into the column (proportions kept), the symbol is centred.
constexpr float kPreviewColumnAspect = 4.0f / 3.0f;
struct PreviewSize {
    float width, height;
};
PreviewSize previewPictureSize(float columnHeight, float aspect);
inline float previewColumnWidth(float columnHeight) {
    return columnHeight * kPreviewColumnAspect;
}

class UploadPageState {
  public:
    using Clock = std::chrono::steady_clock;

    explicit UploadPageState(PageHost& host, std::function<Clock::time_point()> now = Clock::now);
    ~UploadPageState();
    UploadPageState(const UploadPageState&) = delete;
    UploadPageState& operator=(const UploadPageState&) = delete;

    // ---- state (drawing reads it; only the operations below write it)
    bool _folderSelected = false;
    std::string _xid;
    std::string _ip;
    std::string _folderPath;
    ConnectStatus _connectStatus = ConnectStatus::notConnect;
    std::vector<std::string> _subfolderPaths;
    SubfolderFiles _subfolderFiles;
    std::string _codeController;
    Observable<UploadStatus> _uploadStatus{UploadStatus::wait};
    bool _uploadActive = false;  // from the press of "上传" until the session ends
    // The running session's progress, folded from the engine's events; its snapshot is written
    // as receipts/<sessionId>.json beside the log when the session ends, fails, stalls, is left
    // or the window closes. Kept after the end for the finished card, until a folder is chosen.
    std::shared_ptr<BatchTracker> _tracker;
    bool _batchMeasured = false;  // the planned files' sizes came from the worker

    // How a code is turned into an outcome map; the upload engine's by default.
    using Connector = BindConnector;
    Connector _connector;
    // How a folder is listed; runs on the worker thread, asks `cancelled` as it goes.
    using Lister = FolderLister;
    Lister _lister;
    bool _listing = false;  // a chosen folder is being listed off the UI thread
    // Each tile's mark: the check's findings and the current session's fate of its asset.
    AssetStates _tiles;
    bool _checking = false;  // the chosen folder's files are being checked off the UI thread
    // Without a new byte for this long the session is ended.
    std::chrono::milliseconds _stallLimit = kStallLimit;
    // How the batch journal of (device, folder) is taken: on the worker, it reads and writes files.
    using JournalOpener = std::function<std::shared_ptr<BatchResume>(
        const std::string& xid, const std::string& folder, const std::vector<std::string>& pictures,
        const std::vector<std::string>& videos, const ResumeRequest& request)>;
    JournalOpener _journalOpener;
    std::filesystem::path _journalDir;  // empty: "journals" in the user's state folder
    bool _lookingForJournal = false;    // the chosen folder's journal is being looked for
    // The journal taken for the next session; "上传" goes on under its names.
    std::shared_ptr<BatchResume> _resume;

    // ---- operations
    void setUploadHandlerControllerListener();
    void _connect();
    void _showErrorDialog();
    void showMessageBar(const std::string& text);
    void _disconnect();
    void _selectFilePath();
    void _uploadFile();
    // The progress listener: one event of the upload engine.
    void onUploadEvent(const UploadEvent& event);
    // A new session's events are shown from here on; an earlier session's are dropped.
    void _beginSession();
    // Sets the earlier run's journal aside: the next upload goes under new names.
    void _startOver();
    // Paths dropped on the window: one folder is chosen as if picked; anything else is refused.
    void _dropPaths(std::vector<std::string> paths);
    // Ends the session when it has made no progress within the stall limit; true when it did.
    bool _checkStall();
    // The sizes of the current session's planned files, in plan order, measured off the UI
    // thread.
    void _onBatchMeasured(const std::vector<int64_t>& sizes);
    // Opens the folder of the last session's receipt with the desktop's opener.
    void _openReceiptFolder();

    // ---- what the drawing shows, derived from the state
    const char* titleText() const;
    enum class MediaArea { chooseHint, emptyHint, grid, listing };
    MediaArea mediaArea() const;
    const std::vector<std::string>* imagesList() const;
    const std::vector<std::string>* videosList() const;
    std::string imagePath(const std::string& name) const;
    // The preview's picture, or nothing for the grey symbol.
    std::optional<std::string> previewPath() const;
    const char* statusText() const;
    // Number of the asset under way from 0, -1 before the first.
    int64_t currentAssetIndex() const;
    // Where the current file stands (its resume point included); 0 between files.
    int64_t currentFileOffset() const;
    // Fraction of the current asset sent, or nothing when no asset is under way.
    std::optional<double> assetFraction() const;
    // "37.50%" while uploading, empty otherwise.
    std::string percentText() const;
    bool showsBar() const;
    // Asset i of n, bytes of the batch, rate and time left; empty before an upload.
    std::string detailText() const;
    // What became of the batch's tiles once the session ended ("已送达 3 · 已在设备上 1 · 已跳过 1
    // · 失败 0"); empty before.
    std::string finishedCountsText() const;
    // An earlier, unfinished run of the chosen folder to the bound device was found and no upload
    // runs: "上传" resumes it, "重新开始" starts over.
    bool offersResume() const { return !_resumeOffer.empty() && !_uploadActive; }
    const std::string& resumeOfferText() const { return _resumeOffer; }
    // The finished card offers the receipt's folder once a session has left its receipt.
    bool offersReceiptFolder() const;
    // Bytes per second over the last seconds, or nothing while too little is known.
    std::optional<double> rate() const;

  private:
    Awaitable<void> _connectAttempt(std::string code);
    void _finishConnect(const BindResult& bound);
    void _onFolderPicked(std::optional<std::string> path);
    struct ListResult;
    void _onFolderListed(uint64_t generation, std::shared_ptr<ListResult> result);
    // Lays out the listed folder's tiles and checks its files on the worker.
    void _planTiles(uint64_t generation);
    void _onChecked(const BatchCheck& check);
    void _endSessionEvents();
    void _armStallCheck();
    // Hands a snapshot of the session's record to the worker, which writes its receipt.
    void _writeReceipt(const std::string& outcome, const std::string& reason = {});
    // Progress comes with every chunk; the card is redrawn at most every kProgressRedraw.
    void _progressChanged();
    // Looks on the worker for an unfinished run of the chosen folder to the bound device.
    void _lookForJournal();
    // Forgets the journal found or taken for the next session and the offer.
    void _dropJournal();
    // Takes the journal on the worker (after the writes of an ended session's journal) and hands
    // it to `then` on the loop, unless something else was asked for meanwhile.
    void _takeJournal(ResumeRequest request,
                      std::function<void(std::shared_ptr<BatchResume>)> then);
    void _onJournalFound(std::shared_ptr<BatchResume> found);
    // Names the session from the journal (if any) and starts sending.
    void _startSending(std::shared_ptr<BatchResume> journal, std::vector<std::string> pictures,
                       std::vector<std::string> videos);
    // The session is over: its journal writes what is left, and is closed when complete.
    void _finishJournal();
    // The title and the taskbar follow the batch's progress.
    void _desktopProgressChanged();
    void _desktopOnEvent(const UploadEvent& event);

    PageHost& _host;
    std::function<Clock::time_point()> _now;
    DesktopProgress _desktop{_host};
    // Where the last session's receipt goes, once it has one.
    std::optional<std::filesystem::path> _receiptFolder;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    int _listenerId = 0;
    uint64_t _session = 1;  // events reach the screen only through this session's listener
    asio::steady_timer _redrawTimer;
    bool _redrawScheduled = false;
    std::chrono::steady_clock::time_point _lastProgressRedraw{};
    asio::steady_timer _stallTimer;
    bool _stallWatched = false;  // the stall check runs for the current session
    bool _receiptDue = false;    // the current session's receipt is not written yet
    // The newest choice; an older listing's result is dropped (shared with the worker's check).
    std::shared_ptr<std::atomic<uint64_t>> _listGeneration =
        std::make_shared<std::atomic<uint64_t>>(0);
    // Receipts handed to the worker; the ones it has not written when the page goes are written
    // by the destructor (the worker drops jobs it has not begun).
    struct ReceiptJob {
        std::filesystem::path file;
        std::shared_ptr<BatchTracker> tracker;
        std::string outcome, reason;
    };
    struct PendingReceipts {
        std::mutex mutex;
        std::deque<ReceiptJob> jobs;
        // Writes the oldest job; false when none was left.
        bool writeNext();
    };
    std::shared_ptr<PendingReceipts> _receipts = std::make_shared<PendingReceipts>();
    std::string _resumeOffer;                      // the offer's text; empty: none
    std::shared_ptr<BatchResume> _sessionJournal;  // the running session's
    uint64_t _journalGeneration = 0;               // the newest ask; older answers are dropped
    int _journalsFinishing = 0;
    std::vector<std::function<void()>> _afterJournalsFinish;
    std::unique_ptr<Worker> _worker = std::make_unique<Worker>();  // last: stops first
};

}  // namespace orvel
