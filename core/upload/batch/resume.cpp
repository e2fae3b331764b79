/*
 * Opens the resume journal of one device and batch folder and ties it to an upload engine. open()
 * locates the journal folder, can refuse when no journal exists yet, and has openJournal walk the
 * planned assets to count those the journal marks as on the device and to collect the pictures
 * held whole. bind() then installs a namer through which the engine takes each asset's name from
 * the journal, plus a listener that feeds engine events into a JournalRecorder. The destructor
 * removes that listener, and finish and finishNow leave the closing to the recorder; attach() is
 * open() followed by bind().
 */
#include "core/upload/batch/resume.h"

#include <chrono>
#include <optional>
#include <unordered_map>

#include "core/base/print.h"
#include "core/base/state_dir.h"
#include "core/upload/folder_model.h"
#include "core/upload/journal_events.h"

namespace orvel {

namespace {

// Holds what openJournal learns: the journal (null when it could not be opened), the planned asset
// count, how many of those assets the journal marks as on the device, and the pictures held whole,
// in plan order.
struct Opened {
    std::shared_ptr<BatchJournal> journal;
    size_t assets = 0, onDevice = 0;
    std::vector<std::string> heldPictures;
};

// An asset is keyed in the journal by its first file's relative path, so a planned asset must have
// at least one file.
std::string assetKey(const PlannedAsset& asset) {
    return asset.files.front().relative;
}

struct OpenArgs {
    std::filesystem::path dir;
    std::string xid, folder, sessionId;
    BatchJournal::Start start = BatchJournal::Start::resume;
};

Opened openJournal(const OpenArgs& a, const std::vector<std::string>& pictures,
                   const std::vector<std::string>& videos) {
    Opened o;
    o.journal = BatchJournal::open(a.dir, a.xid, pathFromUtf8(a.folder), a.sessionId, a.start);
    // When there is no journal, every count stays zero and the caller gives up.
    if (!o.journal) return o;
    if (!o.journal->resumed()) {
        // A new journal holds nothing yet.
        o.assets = countAssets(pictures, videos);
        return o;
    }
    // A cover planned for two assets marks its tile only when the device holds both.
    std::unordered_map<std::string, bool> held;
    std::vector<std::string> order;
    AssetPlanner planner(a.folder, pictures, videos);
    while (auto asset = planner.next()) {
        ++o.assets;
        const bool onDevice = o.journal->assetOnDevice(assetKey(*asset));
        if (onDevice) ++o.onDevice;
        // emplace inserts only for a picture's first asset; a later asset with the same picture
        // ANDs its own state in, so held followed by not-held gives false.
        auto [it, added] = held.emplace(asset->picture, onDevice);
        // order keeps the pictures in plan order, which the unordered_map does not keep.
        if (added)
            order.push_back(asset->picture);
        else
            it->second = it->second && onDevice;
    }
    for (const auto& picture : order)
        if (held[picture]) o.heldPictures.push_back(picture);
    return o;
}

}  // namespace

std::shared_ptr<BatchResume> BatchResume::attach(asio::any_io_executor ex, UploadEngine& engine,
                                                 const std::string& xid, const std::string& folder,
                                                 const std::vector<std::string>& pictures,
                                                 const std::vector<std::string>& videos,
                                                 const ResumeRequest& request) {
    auto r = open(xid, folder, pictures, videos, request);
    if (r) r->bind(std::move(ex), engine);
    return r;
}

std::shared_ptr<BatchResume> BatchResume::open(const std::string& xid, const std::string& folder,
                                               const std::vector<std::string>& pictures,
                                               const std::vector<std::string>& videos,
                                               const ResumeRequest& request) {
    // A directory given in the request overrides the default journals folder under the user state
    // directory.
    std::filesystem::path dir = request.dir;
    if (dir.empty()) {
        const auto state = userStateDir();
        if (state.empty()) {
            logPrint(
                "没有用户状态目录, 本批次不记录 (no state folder: this batch cannot be resumed "
                "later)");
            return nullptr;
        }
        dir = state / "journals";
    }
    // With existingOnly and no journal file, the result is null and nothing is created; fresh
    // overrides existingOnly because it starts over anyway.
    if (request.existingOnly && !request.fresh) {
        std::error_code ec;
        const auto file =
            BatchJournal::fileFor(dir, xid, BatchJournal::canonicalFolder(pathFromUtf8(folder)));
        // symlink_status counts a link as present even when its target is gone; an error reading
        // the status counts as absent.
        if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) return nullptr;
    }
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // Recorded with the journal; every run still starts its own session.
    const std::string sessionId = "windows_" + xid + "_" + std::to_string(millis);
    const auto start = request.fresh ? BatchJournal::Start::fresh : BatchJournal::Start::resume;
    OpenArgs args;
    args.dir = std::move(dir);
    args.xid = xid;
    args.folder = folder;
    args.sessionId = sessionId;
    args.start = start;
    Opened opened = openJournal(args, pictures, videos);
    if (!opened.journal) return nullptr;

    // The constructor is private, so make_shared cannot reach it and new is used instead.
    std::shared_ptr<BatchResume> r(new BatchResume);
    r->journal_ = std::move(opened.journal);
    r->timing_ = request.timing;
    r->resumed_ = r->journal_->resumed();
    r->assets_ = opened.assets;
    r->onDevice_ = opened.onDevice;
    r->heldPictures_ = std::move(opened.heldPictures);
    return r;
}

void BatchResume::bind(asio::any_io_executor ex, UploadEngine& engine) {
    // A second bind is ignored, so one object never installs a second namer or listener.
    if (recorder_) return;  // one session per journal taken
    // Held weakly: the destructor cancels the listener only if the engine still exists.
    engine_ = engine.weak_from_this();
    recorder_ = std::make_shared<JournalRecorder>(ex, journal_, timing_);
    // The engine keeps a session's namer until its next session: held weakly, so the journal
    // closes with its session. An open journal cannot be replaced on Windows, and the next look
    // at the batch (choosing the folder again) replaces it.
    engine.setAssetNamer(
        [weak = std::weak_ptr<BatchJournal>(journal_)](
            const PlannedAsset& asset, const std::vector<FileIdentity>& identities) -> std::string {
            const auto journal = weak.lock();
            if (!journal) return {};  // a fresh name
            std::vector<JournalFileIn> files;
            // Each planned file is paired with the identity at the same index, stopping at the
            // shorter of the two lists.
            for (size_t i = 0; i < asset.files.size() && i < identities.size(); ++i) {
                files.push_back({asset.files[i].relative, asset.files[i].kind, identities[i]});
            }
            // assign records the asset under its key with its files, and the timestamp it returns
            // is the name the engine uses.
            return journal->assign(assetKey(asset), files).timestamp;
        });
    // Events already posted may arrive after we are gone.
    std::weak_ptr<JournalRecorder> recorder = recorder_;
    // The listener id is kept so that the destructor can cancel it.
    listener_ = engine.handlerController().listen([recorder](const UploadEvent& e) {
        // The recorder is locked for each event, so an event that arrives after the recorder is
        // gone is dropped.
        if (auto live = recorder.lock()) recordUploadEvent(*live, e);
    });
}

BatchResume::~BatchResume() {
    // engine_ is set only in bind, so an object that was never bound cancels nothing.
    if (auto engine = engine_.lock()) engine->handlerController().cancel(listener_);
}

std::string BatchResume::resumingText() const {
    // For example, 3 assets on the device out of 10 gives "resuming: 3 of 10 assets already on the
    // device".
    return "resuming: " + std::to_string(onDevice_) + " of " + std::to_string(assets_) +
           " assets already on the device";
}

Awaitable<bool> BatchResume::finish() {
    if (!recorder_) co_return false;
    co_return co_await recorder_->finish();
}

bool BatchResume::finishNow() {
    // The null check comes first, so an object that was never bound returns false without calling
    // the recorder.
    return recorder_ && recorder_->finishNow();
}

}  // namespace orvel
