#include "tools/upload/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/base/printable.h"

namespace orvel::cli {

const char* fateText(Fate f) {
    switch (f) {
        case Fate::pending:
            return "pending";
        case Fate::delivered:
            return "delivered";
        case Fate::skipped:
            return "skipped";
        case Fate::failed:
            return "failed";
    }
    return "pending";
}

static const char* kindText(OrvelAssetType k) {
    switch (k) {
        case OrvelAssetType::image:
            return "image";
        case OrvelAssetType::thumbImage:
            return "thumbImage";
        case OrvelAssetType::video:
            return "video";
    }
    return "image";
}

BatchReport::BatchReport(const std::string& folder, const std::vector<std::string>& pictures,
                         const std::vector<std::string>& videos,
                         StallRule::Clock::duration stallLimit)
    : stall_(stallLimit), started_(std::chrono::steady_clock::now()) {
    assets_.reserve(pictures.size() + videos.size());
    AssetPlanner planner(folder, pictures, videos);
    while (auto next = planner.next()) {
        const PlannedAsset& a = *next;
        AssetRecord rec;
        rec.assetId = a.assetId;
        rec.picture = a.picture;
        for (const auto& f : a.files) {
            FileRecord fr;
            fr.source = pathToUtf8(f.path);
            fr.kind = f.kind;
            std::error_code ec;
            const auto size = std::filesystem::file_size(f.path, ec);
            fr.size = ec ? 0 : static_cast<int64_t>(size);
            totalBytes_ += fr.size;
            slotsByPath_[fr.source].slots.emplace_back(assets_.size(), rec.files.size());
            rec.files.push_back(std::move(fr));
        }
        rec.filesPending = static_cast<int>(rec.files.size());
        filesByFate_[static_cast<size_t>(Fate::pending)] += rec.filesPending;
        assetsByFate_[static_cast<size_t>(Fate::pending)] += 1;
        // The engine names skipped assets in printable form.
        assetsByKey_[printable(rec.assetId) + "\n" + printable(rec.picture)].push_back(
            assets_.size());
        assets_.push_back(std::move(rec));
    }
}

FileRecord* BatchReport::fileFor(const std::shared_ptr<UploadItem>& item, AssetRecord** asset) {
    if (!item || !item->filePath) return nullptr;
    auto known = byFileId_.find(item->fileId);
    if (known == byFileId_.end()) {
        auto slots = slotsByPath_.find(pathToUtf8(*item->filePath));
        if (slots == slotsByPath_.end() || slots->second.taken >= slots->second.slots.size())
            return nullptr;
        known = byFileId_.emplace(item->fileId, slots->second.slots[slots->second.taken++]).first;
        auto& a = assets_[known->second.first];
        auto& f = a.files[known->second.second];
        f.fileId = item->fileId;
        // The engine measured the file when it queued it: that size is the one it sends.
        if (a.fate != Fate::skipped) totalBytes_ += item->fileSize - f.size;
        f.size = item->fileSize;
        f.deviceName = item->fileName + (item->kind == OrvelAssetType::video ? ".mp4" : ".jpg");
        stall_.addFile(item->fileId, item->fileSize);
    }
    auto& a = assets_[known->second.first];
    if (asset) *asset = &a;
    return &a.files[known->second.second];
}

void BatchReport::setAssetFate(AssetRecord& asset, Fate fate, const std::string& reason) {
    if (asset.fate == fate) return;
    assetsByFate_[static_cast<size_t>(asset.fate)] -= 1;
    assetsByFate_[static_cast<size_t>(fate)] += 1;
    if (fate == Fate::skipped) {
        for (const auto& f : asset.files) totalBytes_ -= f.size;
    }
    asset.fate = fate;
    if (!reason.empty()) asset.reason = reason;
    if (fate != Fate::pending) asset.finished = std::chrono::steady_clock::now();
}

void BatchReport::setFate(AssetRecord& asset, FileRecord& file, Fate fate,
                          const std::string& reason) {
    if (file.fate == fate) return;
    filesByFate_[static_cast<size_t>(file.fate)] -= 1;
    filesByFate_[static_cast<size_t>(fate)] += 1;
    if (file.fate == Fate::pending) asset.filesPending -= 1;
    file.fate = fate;
    if (!reason.empty()) file.reason = reason;
    if (fate == Fate::failed) asset.anyFailed = true;
    if (asset.filesPending == 0 && asset.fate == Fate::pending) {
        setAssetFate(asset, asset.anyFailed ? Fate::failed : Fate::delivered,
                     asset.anyFailed ? "a file of the asset was not delivered" : "");
    }
}

void BatchReport::updateHeldBefore(FileRecord& f) {
    const int64_t held =
        f.firstSentFrom < 0 ? f.acknowledged : std::min(f.firstSentFrom, f.acknowledged);
    heldBefore_ += held - f.heldBefore;
    f.heldBefore = held;
}

void BatchReport::acknowledge(FileRecord& f, int64_t offset) {
    stall_.acknowledged(f.fileId, offset);
    f.acknowledged = std::max(f.acknowledged, std::clamp<int64_t>(offset, 0, f.size));
    f.sentEnd = std::max(f.sentEnd, f.acknowledged);
    updateHeldBefore(f);
}

void BatchReport::sent(FileRecord& f, int64_t begin, int64_t end) {
    stall_.sent(f.fileId, begin, end);
    begin = std::clamp<int64_t>(begin, 0, f.size);
    if (f.firstSentFrom < 0 || begin < f.firstSentFrom) f.firstSentFrom = begin;
    f.sentEnd = std::max(f.sentEnd, std::clamp<int64_t>(end, 0, f.size));
    updateHeldBefore(f);
}

void BatchReport::settleRest(const std::string& reason) {
    if (complete()) return;
    for (auto& a : assets_) {
        if (a.fate != Fate::pending) continue;
        for (auto& f : a.files) {
            if (f.fate == Fate::pending) setFate(a, f, Fate::failed, reason);
        }
        a.reason = reason;
    }
}

Json BatchReport::apply(const MsCmd& constEvent) {
    MsCmd event = constEvent;  // getParam may cache decoded parameters
    auto param = [&](const char* key) -> Json {
        auto v = event.getParam(key);
        return v ? *v : Json();
    };
    auto text = [&](const char* key) -> std::string {
        const Json v = param(key);
        return v.is_string() ? v.get<std::string>() : "";
    };
    const auto& item = event.uploadItemParam();
    switch (event.type) {
        case kEventAssetStart: {
            ++assetsStarted_;
            currentPicture_ = text("picture");
            AssetRecord* asset = nullptr;
            fileFor(item, &asset);
            if (asset) asset->started = std::chrono::steady_clock::now();
            return Json{{"event", "asset_start"},
                        {"index", assetsStarted_},
                        {"total", assetCount()},
                        {"picture", currentPicture_},
                        {"assetId", param("assetId")}};
        }
        case kEventProgress: {
            FileRecord* f = fileFor(item);
            if (!f) return Json();  // an asset announcement
            const Json bp = param("breakPoint"), len = param("sendLength"), end = param("offset");
            if (len.is_null() && bp.is_number_integer()) {
                f->resumes += 1;
                acknowledge(*f, bp.get<int64_t>());
                return Json{
                    {"event", "resume"}, {"file", f->source}, {"offset", bp}, {"size", f->size}};
            }
            if (len.is_number_integer() && end.is_number_integer()) {
                sent(*f, end.get<int64_t>() - len.get<int64_t>(), end.get<int64_t>());
            }
            return Json{{"event", "progress"},      {"file", f->source},
                        {"sent", f->sentEnd},       {"size", f->size},
                        {"batchSent", sentBytes()}, {"batchTotal", totalBytes()}};
        }
        case kEventFileConfirmed:
        case kEventFileAlreadyDone: {
            AssetRecord* asset = nullptr;
            FileRecord* f = fileFor(item, &asset);
            if (!f) return Json();
            const Json bp = param("breakPoint");
            if (bp.is_number_integer()) acknowledge(*f, bp.get<int64_t>());
            stall_.confirmed(f->fileId);
            f->acknowledged = f->size;
            f->sentEnd = f->size;
            updateHeldBefore(*f);
            lastFinished_ = f->source;
            setFate(*asset, *f, Fate::delivered);
            Json line{{"event", "file_confirmed"},
                      {"file", f->source},
                      {"deviceName", f->deviceName},
                      {"kind", kindText(f->kind)},
                      {"size", f->size},
                      {"alreadyOnDevice", event.type == kEventFileAlreadyDone}};
            if (bp.is_number_integer()) line["breakPoint"] = bp;
            return line;
        }
        case kEventFileFailed: {
            AssetRecord* asset = nullptr;
            FileRecord* f = fileFor(item, &asset);
            const std::string reason = text("reason");
            if (f) {
                lastFinished_ = f->source;
                setFate(*asset, *f, Fate::failed, reason);
            }
            return Json{{"event", "file_failed"}, {"path", param("path")}, {"reason", reason}};
        }
        case kEventAssetSkipped: {
            const std::string path = text("path"), reason = text("reason");
            auto it = assetsByKey_.find(text("assetId") + "\n" + text("picture"));
            if (it != assetsByKey_.end()) {
                for (size_t index : it->second) {
                    auto& a = assets_[index];
                    if (a.fate != Fate::pending) continue;
                    setAssetFate(a, Fate::skipped, reason);
                    for (auto& f : a.files) {
                        setFate(a, f, Fate::skipped,
                                printable(f.source) == path
                                    ? reason
                                    : "another file of the asset cannot be sent");
                    }
                    break;
                }
            }
            return Json{{"event", "asset_failed"},
                        {"path", path},
                        {"reason", reason},
                        {"assetId", param("assetId")},
                        {"picture", param("picture")}};
        }
        case kEventSessionEnd:
            settleRest("the session ended before the device confirmed this file");
            return Json{{"event", "session_end"},
                        {"complete", complete()},
                        {"delivered", count(Fate::delivered)},
                        {"skipped", count(Fate::skipped)},
                        {"failed", count(Fate::failed)},
                        {"bytes", sentBytes()},
                        {"alreadyOnDevice", heldBeforeBytes()}};
        case kEventSessionStopped: {
            const std::string reason = text("reason");
            settleRest(reason.empty() ? "the upload was stopped" : reason);
            return Json{{"event", "session_stopped"}, {"reason", reason}};
        }
        case kEventSessionRefused:
            return Json{{"event", "session_refused"}, {"reason", param("reason")}};
        default:
            return Json();
    }
}

Json BatchReport::assetJson(const AssetRecord& a) const {
    Json files = Json::array();
    for (const auto& f : a.files) {
        Json jf = {{"source", f.source},
                   {"deviceName", f.deviceName},
                   {"kind", kindText(f.kind)},
                   {"size", f.size},
                   {"status", fateText(f.fate)},
                   {"resumes", f.resumes},
                   {"alreadyOnDevice", f.heldBefore}};
        if (!f.reason.empty()) jf["reason"] = f.reason;
        files.push_back(std::move(jf));
    }
    Json ja = {{"assetId", a.assetId},
               {"picture", a.picture},
               {"status", fateText(a.fate)},
               {"files", std::move(files)}};
    if (!a.reason.empty()) ja["reason"] = a.reason;
    if (a.started && a.finished) {
        ja["seconds"] = std::chrono::duration<double>(*a.finished - *a.started).count();
    }
    return ja;
}

double BatchReport::seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
}

void BatchReport::writeReceipt(std::ostream& out, const std::string& outcome,
                               const std::string& reason) const {
    auto dump = [](const Json& j) {
        return j.dump(-1, ' ', false, Json::error_handler_t::replace);
    };
    Json head = Json::object();
    if (!outcome.empty()) head["outcome"] = outcome;
    if (!reason.empty()) head["reason"] = reason;
    head["delivered"] = count(Fate::delivered);
    head["skipped"] = count(Fate::skipped);
    head["failed"] = count(Fate::failed);
    head["notDelivered"] = assetCount() - count(Fate::delivered) - count(Fate::skipped);
    head["bytes"] = sentBytes();
    head["alreadyOnDevice"] = heldBeforeBytes();
    head["seconds"] = seconds();
    out << "{\n";
    for (auto it = head.begin(); it != head.end(); ++it)
        out << "  " << dump(it.key()) << ": " << dump(it.value()) << ",\n";
    out << "  \"assets\": [";
    for (size_t i = 0; i < assets_.size(); ++i)
        out << (i ? ",\n    " : "\n    ") << dump(assetJson(assets_[i]));
    out << (assets_.empty() ? "]\n}\n" : "\n  ]\n}\n");
}

}  // namespace orvel::cli
