// One upload session's progress as both front ends show it, folded from the engine's events:
// every planned asset and file with its fate, the current asset and its percentage, the batch's
// bytes (sent, already on the device, total), rate and time left, the counts, and the stall
// rule. Every event costs O(1) (a few hash lookups): a batch of 50,000 files is never scanned
// per event.
#pragma once

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/upload/events.h"
#include "core/upload/folder_model.h"
#include "core/upload/stall_rule.h"

namespace orvel {

enum class Fate { pending, delivered, skipped, failed };
const char* fateText(Fate f);
const char* kindText(OrvelAssetType k);

struct FileRecord {
    std::string source;      // local path, UTF-8
    std::string deviceName;  // the file's name on the device, once it was queued
    OrvelAssetType kind = OrvelAssetType::image;
    int64_t size = 0;
    int64_t fileId = -1;         // the upload item's id once it was queued
    int64_t sentEnd = 0;         // furthest offset sent or held
    int64_t firstSentFrom = -1;  // offset the first chunk went from; -1 while nothing was sent
    int64_t acknowledged = 0;    // bytes the device said it holds
    int64_t heldBefore = 0;      // bytes the device held that this session did not send
    int resumes = 0;
    bool alreadyHeld = false;  // the device had the whole file before it was sent
    Fate fate = Fate::pending;
    std::string reason;
};

struct AssetRecord {
    std::string assetId;
    std::string picture;
    std::vector<FileRecord> files;
    Fate fate = Fate::pending;
    std::string reason;
    int64_t bytes = 0;       // all its files
    int64_t doneBytes = 0;   // of its files the device holds whole
    int64_t announced = -1;  // all its files as the engine measured them; -1 before it said so
    int filesPending = 0;
    bool anyFailed = false;
    std::optional<std::chrono::steady_clock::time_point> started, finished;
};

// Sizes of the planned files in plan order, 0 for one that is not a regular file (links
// followed, as a size shown before the upload); what setPlannedSizes() takes. Blocking: run it off
// the UI thread.
std::vector<int64_t> measurePlannedSizes(const std::string& folder,
                                         const std::vector<std::string>& pictures,
                                         const std::vector<std::string>& videos);

class BatchTracker {
  public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        Clock::duration stallLimit = std::chrono::seconds(120);
        Clock::duration rateWindow = std::chrono::seconds(10);
        std::function<Clock::time_point()> now = Clock::now;
        // Measure every planned file now (blocking); otherwise sizes come with the queued items.
        bool measure = true;
    };

    // Plans the batch as the engine will send it, one asset at a time.
    BatchTracker(const std::string& folder, const std::vector<std::string>& pictures,
                 const std::vector<std::string>& videos, Options options);
    BatchTracker(const std::string& folder, const std::vector<std::string>& pictures,
                 const std::vector<std::string>& videos)
        : BatchTracker(folder, pictures, videos, Options{}) {}

    // Only events of this session count from here on (0, the default: every event).
    void follow(uint64_t session) { session_ = session; }
    // The upload starts now: time taken, rate and the stall clock count from here.
    void restartClock();
    // Sizes of the planned files in plan order, measured elsewhere (without `measure`); a file
    // already queued keeps the size the engine gave it.
    void setPlannedSizes(const std::vector<int64_t>& sizes);

    // Folds one engine event in; returns the line for the scripts' JSON stream (null when the
    // event makes none, or when `line` is false: a front end that prints no JSON does not pay for
    // building it per event).
    Json apply(const UploadEvent& event, bool line = true);
    // The planned file an upload item was matched to, once an event named it; null otherwise.
    const FileRecord* fileOf(const ItemRef& item) const;
    // The session is over: what is neither delivered nor skipped failed, for `reason`.
    void settleRest(const std::string& reason);

    // ---- the current asset
    // Assets entered so far: the current one is number assetsStarted() (0 before the first).
    int assetsStarted() const { return assetsStarted_; }
    const std::string& currentPicture() const { return currentPicture_; }
    // Where the current file stands (its resume point included); 0 between files.
    int64_t currentFileOffset() const { return currentOffset_; }
    // Share of the current asset's bytes the device holds or was sent, or nothing when no asset
    // is under way or it has no bytes.
    std::optional<double> assetFraction() const;

    // ---- the batch
    int assetCount() const { return static_cast<int>(assets_.size()); }
    // Assets that are sent: skipped ones taken off.
    int assetsToSend() const { return assetCount() - count(Fate::skipped); }
    // Bytes of the assets not skipped, less what failed files will not send.
    int64_t totalBytes() const { return totalBytes_; }
    // Bytes this session sent, each once.
    int64_t sentBytes() const { return stall_.sentBytes(); }
    // Bytes the device already held (its breakPoint) that this session did not send.
    int64_t heldBeforeBytes() const { return heldBefore_; }
    // What the device has or was sent.
    int64_t doneBytes() const { return sentBytes() + heldBefore_; }
    // Files the device holds whole, each counted once, plus where the current file stands.
    int64_t positionBytes() const { return confirmedBytes_ + currentOffset_; }
    int count(Fate fate) const { return assetsByFate_[static_cast<size_t>(fate)]; }
    int fileCount(Fate fate) const { return filesByFate_[static_cast<size_t>(fate)]; }
    int filesAlreadyHeld() const { return filesAlreadyHeld_; }
    // Assets neither delivered nor skipped.
    int notDelivered() const {
        return assetCount() - count(Fate::delivered) - count(Fate::skipped);
    }
    // Every asset was delivered or skipped because of the folder.
    bool complete() const { return notDelivered() == 0; }

    // Bytes sent per second over the last rate window, or nothing while under a second is known.
    std::optional<double> rate() const;
    // Seconds until the batch is through at the current rate, or nothing while no rate is known.
    std::optional<double> secondsLeft() const;
    // Since restartClock, up to the session's end once it ended.
    double seconds() const;

    bool ended() const { return ended_; }      // the device acknowledged the session end
    bool stopped() const { return stopped_; }  // stopped or refused
    bool stalled() const { return !ended_ && !stopped_ && stall_.stalled(now_()); }
    const StallRule& stallRule() const { return stall_; }

    const std::vector<AssetRecord>& assets() const { return assets_; }
    // The engine's session id, read from the first file of the session seen; empty before.
    const std::string& sessionId() const { return sessionId_; }

  private:
    FileRecord* fileFor(const ItemRef& item, AssetRecord** asset = nullptr);
    void enter(const AssetRecord* asset);
    void setFate(AssetRecord& asset, FileRecord& file, Fate fate, const std::string& reason = {});
    void setAssetFate(AssetRecord& asset, Fate fate, const std::string& reason = {});
    void acknowledge(FileRecord& f, int64_t offset);
    void sent(FileRecord& f, int64_t begin, int64_t end);
    void updateHeldBefore(FileRecord& f);
    void noteSent(int64_t fresh);
    void delivered(AssetRecord& asset, FileRecord& file, int64_t breakPoint, bool alreadyHeld);

    Json onEvent(const event::AssetStarted& e);
    Json onEvent(const event::FileResumed& e);
    Json onEvent(const event::FileProgress& e);
    Json onEvent(const event::FileConfirmed& e);
    Json onEvent(const event::FileAlreadyHeld& e);
    Json onEvent(const event::FileFailed& e);
    Json onEvent(const event::AssetSkipped& e);
    Json onEvent(const event::SessionEnded& e);
    Json onEvent(const event::SessionStopped& e);
    Json onEvent(const event::SessionRefused& e);
    Json onEvent(const event::AssetAnnounced& e);
    Json onEvent(const event::DeviceProgress&) { return Json(); }

    std::function<Clock::time_point()> now_;
    Clock::duration rateWindow_;
    uint64_t session_ = 0;
    std::vector<AssetRecord> assets_;
    // A file may be planned twice (a video's cover whose name lacks "video" is also a picture):
    // each path keeps its planned slots in order, and an item takes the next free one.
    struct Slots {
        std::vector<std::pair<size_t, size_t>> slots;
        size_t taken = 0;
    };
    std::unordered_map<std::string, Slots> slotsByPath_;
    std::unordered_map<int64_t, std::pair<size_t, size_t>> byFileId_;
    // printable assetId + '\n' + printable picture -> the assets with that key, in plan order
    std::unordered_map<std::string, std::vector<size_t>> assetsByKey_;
    std::array<int, 4> assetsByFate_{};
    std::array<int, 4> filesByFate_{};
    int filesAlreadyHeld_ = 0;
    StallRule stall_;
    int64_t totalBytes_ = 0;
    int64_t heldBefore_ = 0;
    int64_t confirmedBytes_ = 0;
    int assetsStarted_ = 0;
    static constexpr size_t kNone = static_cast<size_t>(-1);
    size_t current_ = kNone;  // index of the current asset
    std::string currentPicture_;
    int64_t currentOffset_ = 0;
    // (when, bytes sent) at most one per 100 ms, back to one at or before the window's start
    std::deque<std::pair<Clock::time_point, int64_t>> samples_;
    Clock::time_point started_;
    std::optional<Clock::time_point> finished_;
    bool ended_ = false, stopped_ = false;
    std::string sessionId_;
    bool wantLine_ = true;  // during apply()
};

}  // namespace orvel
