#include "core/upload/batch/resume.h"

#include <chrono>
#include <optional>

#include "core/base/print.h"
#include "core/base/state_dir.h"
#include "core/upload/folder_model.h"
#include "core/upload/journal_events.h"

namespace orvel {

namespace {

struct Opened {
    std::shared_ptr<BatchJournal> journal;
    size_t assets = 0, onDevice = 0;
};

std::string assetKey(const PlannedAsset& asset) {
    return journalPathOf(asset.files.front().path);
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
    if (!o.journal) return o;
    AssetPlanner planner(a.folder, pictures, videos);
    while (auto asset = planner.next()) {
        ++o.assets;
        if (o.journal->resumed() && o.journal->assetOnDevice(assetKey(*asset))) ++o.onDevice;
    }
    return o;
}

}  // namespace

std::shared_ptr<BatchResume> BatchResume::attach(asio::any_io_executor ex, UploadEngine& engine,
                                                 const std::string& xid, const std::string& folder,
                                                 const std::vector<std::string>& pictures,
                                                 const std::vector<std::string>& videos,
                                                 const ResumeRequest& request) {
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

    std::shared_ptr<BatchResume> r(new BatchResume);
    r->engine_ = engine.weak_from_this();
    r->resumed_ = opened.journal->resumed();
    r->assets_ = opened.assets;
    r->onDevice_ = opened.onDevice;
    r->recorder_ = std::make_shared<JournalRecorder>(ex, opened.journal, request.timing);
    engine.setAssetNamer([journal = opened.journal](const PlannedAsset& asset,
                                                    const std::vector<FileIdentity>& identities) {
        std::vector<JournalFileIn> files;
        for (size_t i = 0; i < asset.files.size() && i < identities.size(); ++i) {
            files.push_back(
                {journalPathOf(asset.files[i].path), asset.files[i].kind, identities[i]});
        }
        return journal->assign(assetKey(asset), files).timestamp;
    });
    // Events already posted may arrive after we are gone.
    std::weak_ptr<JournalRecorder> recorder = r->recorder_;
    r->listener_ = engine.handlerController().listen([recorder](const UploadEvent& e) {
        if (auto live = recorder.lock()) recordUploadEvent(*live, e);
    });
    return r;
}

BatchResume::~BatchResume() {
    if (auto engine = engine_.lock()) engine->handlerController().cancel(listener_);
}

std::string BatchResume::resumingText() const {
    return "resuming: " + std::to_string(onDevice_) + " of " + std::to_string(assets_) +
           " assets already on the device";
}

Awaitable<bool> BatchResume::finish() {
    co_return co_await recorder_->finish();
}

bool BatchResume::finishNow() {
    return recorder_->finishNow();
}

}  // namespace orvel
