// What orvel-upload knows about a running batch: every planned asset and file, their fate, and
// the figures for the progress line, the summary and the receipt.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/upload/folder_model.h"
#include "core/upload/utils.h"

namespace orvel::cli {

enum class Fate { pending, delivered, skipped, failed };
const char* fateText(Fate f);

struct FileRecord {
    std::string source;      // local path, UTF-8
    std::string deviceName;  // the file's name on the device
    OrvelAssetType kind = OrvelAssetType::image;
    int64_t size = 0;
    int64_t sent = 0;  // bytes of this file the device holds, as far as we know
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
    std::optional<std::chrono::steady_clock::time_point> started, finished;
};

class BatchReport {
public:
    explicit BatchReport(const std::vector<PlannedAsset>& plan);

    // Folds one engine event in; returns a line for the JSON stream (empty when none).
    Json apply(const MsCmd& event);

    int64_t totalBytes() const;
    int64_t sentBytes() const;
    int assetsStarted() const { return assetsStarted_; }
    int assetCount() const { return static_cast<int>(assets_.size()); }
    const std::string& currentPicture() const { return currentPicture_; }
    std::string lastFinishedFile() const { return lastFinished_; }
    int count(Fate fate) const;
    int fileCount(Fate fate) const;
    Json receipt() const;
    std::chrono::steady_clock::time_point lastActivity() const { return lastActivity_; }

private:
    FileRecord* fileFor(const std::shared_ptr<UploadItem>& item, AssetRecord** asset = nullptr);
    void settle(AssetRecord& asset);

    std::vector<AssetRecord> assets_;
    // A file may be planned twice (a video's cover whose name lacks "video" is also a picture):
    // each path keeps its planned slots in order, and an item takes the next free one.
    std::map<std::string, std::vector<std::pair<size_t, size_t>>> slotsByPath_;
    std::map<std::string, size_t> slotsTaken_;
    std::map<int64_t, std::pair<size_t, size_t>> byFileId_;
    int assetsStarted_ = 0;
    std::string currentPicture_;
    std::string lastFinished_;
    std::chrono::steady_clock::time_point started_, lastActivity_;
};

std::string humanBytes(double bytes);
std::string humanDuration(double seconds);

}  // namespace orvel::cli
