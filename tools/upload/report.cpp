#include "tools/upload/report.h"

#include <cmath>
#include <cstdio>

namespace orvel::cli {

const char* fateText(Fate f) {
    switch (f) {
        case Fate::pending: return "pending";
        case Fate::delivered: return "delivered";
        case Fate::skipped: return "skipped";
        case Fate::failed: return "failed";
    }
    return "pending";
}

static const char* kindText(OrvelAssetType k) {
    switch (k) {
        case OrvelAssetType::image: return "image";
        case OrvelAssetType::thumbImage: return "thumbImage";
        case OrvelAssetType::video: return "video";
    }
    return "image";
}

BatchReport::BatchReport(const std::vector<PlannedAsset>& plan)
    : started_(std::chrono::steady_clock::now()), lastActivity_(started_) {
    for (const auto& a : plan) {
        AssetRecord rec{a.assetId, a.picture, {}, Fate::pending, {}, {}, {}};
        for (const auto& f : a.files) {
            FileRecord fr;
            fr.source = pathToUtf8(f.path);
            fr.kind = f.kind;
            std::error_code ec;
            const auto size = std::filesystem::file_size(f.path, ec);
            fr.size = ec ? 0 : static_cast<int64_t>(size);
            slotsByPath_[fr.source].emplace_back(assets_.size(), rec.files.size());
            rec.files.push_back(fr);
        }
        assets_.push_back(std::move(rec));
    }
}

FileRecord* BatchReport::fileFor(const std::shared_ptr<UploadItem>& item, AssetRecord** asset) {
    if (!item || !item->filePath) return nullptr;
    auto known = byFileId_.find(item->fileId);
    if (known == byFileId_.end()) {
        const std::string path = pathToUtf8(*item->filePath);
        auto slots = slotsByPath_.find(path);
        if (slots == slotsByPath_.end()) return nullptr;
        size_t& taken = slotsTaken_[path];
        if (taken >= slots->second.size()) return nullptr;
        known = byFileId_.emplace(item->fileId, slots->second[taken++]).first;
    }
    auto& a = assets_[known->second.first];
    if (asset) *asset = &a;
    auto& f = a.files[known->second.second];
    f.deviceName = item->fileName + (item->kind == OrvelAssetType::video ? ".mp4" : ".jpg");
    return &f;
}

void BatchReport::settle(AssetRecord& asset) {
    bool allDone = true, anyFailed = false;
    for (const auto& f : asset.files) {
        if (f.fate == Fate::pending) allDone = false;
        if (f.fate == Fate::failed) anyFailed = true;
    }
    if (!allDone) return;
    asset.fate = anyFailed ? Fate::failed : Fate::delivered;
    asset.finished = std::chrono::steady_clock::now();
}

Json BatchReport::apply(const MsCmd& constEvent) {
    MsCmd event = constEvent;  // getParam may cache decoded parameters
    lastActivity_ = std::chrono::steady_clock::now();
    auto param = [&](const char* key) -> Json {
        auto v = event.getParam(key);
        return v ? *v : Json();
    };
    const auto& item = event.uploadItemParam();
    switch (event.type) {
        case kEventAssetStart: {
            ++assetsStarted_;
            currentPicture_ = param("picture").is_string() ? param("picture").get<std::string>() : "";
            AssetRecord* asset = nullptr;
            fileFor(item, &asset);
            if (asset) asset->started = lastActivity_;
            return Json{{"event", "asset_start"}, {"index", assetsStarted_}, {"total", assetCount()},
                        {"picture", currentPicture_}, {"assetId", param("assetId")}};
        }
        case kEventProgress: {
            FileRecord* f = fileFor(item);
            if (!f) return Json();  // an asset announcement
            const Json bp = param("breakPoint"), len = param("sendLength");
            if (len.is_null() && bp.is_number_integer()) {
                f->sent = bp.get<int64_t>();
                f->resumes += 1;
                return Json{{"event", "resume"}, {"file", f->source}, {"offset", f->sent}, {"size", f->size}};
            }
            if (len.is_number_integer()) f->sent += len.get<int64_t>();
            return Json{{"event", "progress"}, {"file", f->source}, {"sent", f->sent}, {"size", f->size},
                        {"batchSent", sentBytes()}, {"batchTotal", totalBytes()}};
        }
        case kEventFileConfirmed:
        case kEventFileAlreadyDone: {
            AssetRecord* asset = nullptr;
            FileRecord* f = fileFor(item, &asset);
            if (!f) return Json();
            f->fate = Fate::delivered;
            f->sent = f->size;
            lastFinished_ = f->source;
            settle(*asset);
            return Json{{"event", "file_confirmed"}, {"file", f->source}, {"deviceName", f->deviceName},
                        {"kind", kindText(f->kind)}, {"size", f->size},
                        {"alreadyOnDevice", event.type == kEventFileAlreadyDone}};
        }
        case kEventFileFailed: {
            AssetRecord* asset = nullptr;
            FileRecord* f = fileFor(item, &asset);
            const std::string reason = param("reason").is_string() ? param("reason").get<std::string>() : "";
            if (f) {
                f->fate = Fate::failed;
                f->reason = reason;
                lastFinished_ = f->source;
                settle(*asset);
            }
            return Json{{"event", "file_failed"}, {"path", param("path")}, {"reason", reason}};
        }
        case kEventAssetSkipped: {
            const std::string path = param("path").is_string() ? param("path").get<std::string>() : "";
            const std::string reason = param("reason").is_string() ? param("reason").get<std::string>() : "";
            for (auto& a : assets_) {
                if (a.assetId != param("assetId") || a.picture != param("picture")) continue;
                a.fate = Fate::skipped;
                a.reason = reason;
                for (auto& f : a.files) {
                    f.fate = Fate::skipped;
                    f.reason = f.source == path ? reason : "another file of the asset is missing";
                }
                break;
            }
            return Json{{"event", "asset_failed"}, {"path", path}, {"reason", reason},
                        {"assetId", param("assetId")}, {"picture", param("picture")}};
        }
        case kEventSessionEnd:
            return Json{{"event", "session_end"}, {"delivered", count(Fate::delivered)},
                        {"skipped", count(Fate::skipped)}, {"failed", count(Fate::failed)},
                        {"bytes", sentBytes()}};
        case kEventSessionRefused:
            return Json{{"event", "session_refused"}, {"reason", param("reason")}};
        default:
            return Json();
    }
}

int64_t BatchReport::totalBytes() const {
    int64_t total = 0;
    for (const auto& a : assets_) {
        if (a.fate == Fate::skipped) continue;
        for (const auto& f : a.files) total += f.size;
    }
    return total;
}

int64_t BatchReport::sentBytes() const {
    int64_t sent = 0;
    for (const auto& a : assets_) {
        for (const auto& f : a.files) sent += f.fate == Fate::skipped ? 0 : std::min(f.sent, f.size);
    }
    return sent;
}

int BatchReport::count(Fate fate) const {
    int n = 0;
    for (const auto& a : assets_) n += a.fate == fate;
    return n;
}

int BatchReport::fileCount(Fate fate) const {
    int n = 0;
    for (const auto& a : assets_) {
        for (const auto& f : a.files) n += f.fate == fate;
    }
    return n;
}

Json BatchReport::receipt() const {
    Json assets = Json::array();
    for (const auto& a : assets_) {
        Json files = Json::array();
        for (const auto& f : a.files) {
            Json jf = {{"source", f.source}, {"deviceName", f.deviceName}, {"kind", kindText(f.kind)},
                       {"size", f.size}, {"status", fateText(f.fate)}, {"resumes", f.resumes}};
            if (!f.reason.empty()) jf["reason"] = f.reason;
            files.push_back(jf);
        }
        Json ja = {{"assetId", a.assetId}, {"picture", a.picture}, {"status", fateText(a.fate)},
                   {"files", files}};
        if (!a.reason.empty()) ja["reason"] = a.reason;
        if (a.started && a.finished) {
            ja["seconds"] = std::chrono::duration<double>(*a.finished - *a.started).count();
        }
        assets.push_back(ja);
    }
    return Json{{"assets", assets},
                {"delivered", count(Fate::delivered)},
                {"skipped", count(Fate::skipped)},
                {"failed", count(Fate::failed)},
                {"bytes", sentBytes()},
                {"seconds", std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count()}};
}

std::string humanBytes(double bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    while (bytes >= 1024 && u < 4) {
        bytes /= 1024;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
    return buf;
}

std::string humanDuration(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) return "--:--";
    const long s = static_cast<long>(seconds + 0.5);
    char buf[32];
    if (s >= 3600) {
        std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
    } else {
        std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    }
    return buf;
}

}  // namespace orvel::cli
