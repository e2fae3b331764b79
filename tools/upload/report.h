// What orvel-upload knows about a running batch: every planned asset and file, their fate, and
// the figures for the progress line, the summary and the receipt. Every event costs O(1) (or a
// hash lookup): a batch of 50,000 files must not be scanned per event.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/upload/folder_model.h"
#include "core/upload/stall_rule.h"
#include "core/upload/utils.h"

namespace orvel::cli {

enum class Fate { pending, delivered, skipped, failed };
const char* fateText(Fate f);

struct FileRecord {
    std::string source;      // local path, UTF-8
    std::string deviceName;  // the file's name on the device
    OrvelAssetType kind = OrvelAssetType::image;
    int64_t size = 0;
    int64_t fileId = -1;         // the upload item's id once it was queued
    int64_t sentEnd = 0;         // furthest offset sent or held, for the JSON progress line
    int64_t firstSentFrom = -1;  // offset the first chunk went from; -1 while nothing was sent
    int64_t acknowledged = 0;    // bytes the device said it holds
    int64_t heldBefore = 0;      // bytes the device held that this session did not send
    int resumes = 0;
    Fate fate = Fate::pending;
    std::string reason;
};

struct AssetRecord {
    std::string assetId;
    std::string picture;
    std::vector<FileRecord> files;
    Fate fate = Fate::pending;
    std::string reason;
    int filesPending = 0;
    bool anyFailed = false;
    std::optional<std::chrono::steady_clock::time_point> started, finished;
};

class BatchReport {
  public:
    // Plans the batch itself, one asset at a time.
    BatchReport(const std::string& folder, const std::vector<std::string>& pictures,
                const std::vector<std::string>& videos,
                StallRule::Clock::duration stallLimit = std::chrono::seconds(120));

    // Folds one engine event in; returns a line for the JSON stream (empty when none).
    Json apply(const UploadEvent& event);
    // The session is over: what is neither delivered nor skipped failed, for `reason`.
    void settleRest(const std::string& reason);

    // Bytes of the assets not skipped.
    int64_t totalBytes() const { return totalBytes_; }
    // Bytes this session sent, each once.
    int64_t sentBytes() const { return stall_.sentBytes(); }
    // Bytes the device already held (its breakPoint) that this session did not send.
    int64_t heldBeforeBytes() const { return heldBefore_; }
    // For the progress bar: what the device has or was sent.
    int64_t doneBytes() const { return sentBytes() + heldBefore_; }

    int assetsStarted() const { return assetsStarted_; }
    int assetCount() const { return static_cast<int>(assets_.size()); }
    const std::string& currentPicture() const { return currentPicture_; }
    std::string lastFinishedFile() const { return lastFinished_; }
    int count(Fate fate) const { return assetsByFate_[static_cast<size_t>(fate)]; }
    int fileCount(Fate fate) const { return filesByFate_[static_cast<size_t>(fate)]; }
    // Every asset was delivered or skipped because of the folder.
    bool complete() const { return count(Fate::delivered) + count(Fate::skipped) == assetCount(); }

    // outcome: "complete", "incomplete", "stalled", "interrupted", ...; reason says why.
    // Written asset by asset: the whole document of a large batch is never held at once.
    void writeReceipt(std::ostream& out, const std::string& outcome = {},
                      const std::string& reason = {}) const;
    double seconds() const;

    void restartClock() { stall_.restart(); }
    bool stalled() const { return stall_.stalled(); }
    const StallRule& stallRule() const { return stall_; }

  private:
    FileRecord* fileFor(const ItemRef& item, AssetRecord** asset = nullptr);
    // A file the device holds whole: confirmed, or already there (with the offset it named).
    Json fileWhole(const ItemRef& item, std::optional<int64_t> breakPoint, bool alreadyOnDevice);
    void setFate(AssetRecord& asset, FileRecord& file, Fate fate, const std::string& reason = {});
    void setAssetFate(AssetRecord& asset, Fate fate, const std::string& reason = {});
    void acknowledge(FileRecord& f, int64_t offset);
    void sent(FileRecord& f, int64_t begin, int64_t end);
    void updateHeldBefore(FileRecord& f);
    Json assetJson(const AssetRecord& a) const;

    std::vector<AssetRecord> assets_;
    // A file may be planned twice (a video's cover whose name lacks "video" is also a picture):
    // each path keeps its planned slots in order, and an item takes the next free one.
    struct Slots {
        std::vector<std::pair<size_t, size_t>> slots;
        size_t taken = 0;
    };
    std::unordered_map<std::string, Slots> slotsByPath_;
    std::unordered_map<int64_t, std::pair<size_t, size_t>> byFileId_;
    // assetId + '\n' + picture -> the assets with that key, in plan order
    std::unordered_map<std::string, std::vector<size_t>> assetsByKey_;
    std::array<int, 4> assetsByFate_{};
    std::array<int, 4> filesByFate_{};
    StallRule stall_;
    int64_t totalBytes_ = 0;
    int64_t heldBefore_ = 0;
    int assetsStarted_ = 0;
    std::string currentPicture_;
    std::string lastFinished_;
    std::chrono::steady_clock::time_point started_;
};

}  // namespace orvel::cli
