/*
 * Keeps a running account of an upload batch by folding engine events into per-asset and per-file
 * records, and produces the JSON progress lines and the final receipt. The constructor plans every
 * asset up front and indexes each file by its UTF-8 path. The first event naming an upload item
 * binds its fileId to the next free planned slot for that path, and later lookups go through the
 * fileId map. setFate and setAssetFate roll file fates up into asset fates and keep the per-fate
 * counters and byte totals in step, so no event scans the batch.
 */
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
    // Reached only if f holds a value that no case names, such as an integer cast to Fate.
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
    // Reached only if k holds a value that no case names; it then reads as an image.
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
            // A file that cannot be measured counts 0 bytes instead of throwing; fileFor replaces
            // the size with the engine's once the item arrives.
            fr.size = ec ? 0 : static_cast<int64_t>(size);
            totalBytes_ += fr.size;
            // The slot is recorded before either push, so assets_.size() is this asset's future
            // index and rec.files.size() is this file's. For example, the second file of the third
            // asset is (2, 1).
            slotsByPath_[fr.source].slots.emplace_back(assets_.size(), rec.files.size());
            rec.files.push_back(std::move(fr));
        }
        rec.filesPending = static_cast<int>(rec.files.size());
        // Every planned file and asset starts in the pending bucket; setFate and setAssetFate only
        // move counts between buckets, so each array always sums to the planned totals.
        filesByFate_[static_cast<size_t>(Fate::pending)] += rec.filesPending;
        assetsByFate_[static_cast<size_t>(Fate::pending)] += 1;
        // The engine names skipped assets in printable form.
        assetsByKey_[printable(rec.assetId) + "\n" + printable(rec.picture)].push_back(
            assets_.size());
        assets_.push_back(std::move(rec));
    }
}

// Returns null for an empty item, an item without a path, or a path whose planned slots are all
// taken. Binding happens once per fileId, so the size and device-name updates below run only on an
// item's first event.
FileRecord* BatchReport::fileFor(const ItemRef& item, AssetRecord** asset) {
    if (!item || !item->filePath) return nullptr;
    auto known = byFileId_.find(item->fileId);
    if (known == byFileId_.end()) {
        auto slots = slotsByPath_.find(pathToUtf8(*item->filePath));
        // A path planned twice gets slot 0 for the first fileId and slot 1 for the second; a third
        // distinct fileId finds no slot and yields null.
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
    // Returning on an unchanged fate keeps the counters from being moved twice, and keeps a
    // skipped asset's bytes from being subtracted twice.
    if (asset.fate == fate) return;
    assetsByFate_[static_cast<size_t>(asset.fate)] -= 1;
    assetsByFate_[static_cast<size_t>(fate)] += 1;
    if (fate == Fate::skipped) {
        for (const auto& f : asset.files) totalBytes_ -= f.size;
    }
    asset.fate = fate;
    // An empty reason keeps whatever reason was recorded before.
    if (!reason.empty()) asset.reason = reason;
    // With started, which the AssetStarted event sets, this gives the per-asset seconds written in
    // the receipt.
    if (fate != Fate::pending) asset.finished = std::chrono::steady_clock::now();
}

void BatchReport::setFate(AssetRecord& asset, FileRecord& file, Fate fate,
                          const std::string& reason) {
    if (file.fate == fate) return;
    filesByFate_[static_cast<size_t>(file.fate)] -= 1;
    filesByFate_[static_cast<size_t>(fate)] += 1;
    // filesPending drops only when a file leaves pending, so a later move between two final fates
    // does not count it twice.
    if (file.fate == Fate::pending) asset.filesPending -= 1;
    file.fate = fate;
    if (!reason.empty()) file.reason = reason;
    if (fate == Fate::failed) asset.anyFailed = true;
    // The asset settles on its own only while it is still pending. It fails if any file failed;
    // otherwise it is delivered. The skip branch in apply sets the asset's fate first, so this
    // roll-up leaves a skipped asset alone.
    if (asset.filesPending == 0 && asset.fate == Fate::pending) {
        setAssetFate(asset, asset.anyFailed ? Fate::failed : Fate::delivered,
                     asset.anyFailed ? "a file of the asset was not delivered" : "");
    }
}

// Bytes counted as held before this session are the acknowledged bytes if nothing was sent;
// otherwise they are capped at the first offset sent. For example, a device that acknowledges 1000
// after sending began at 400 counts 400 as held. Only the change is added to heldBefore_, which
// keeps the update O(1).
void BatchReport::updateHeldBefore(FileRecord& f) {
    const int64_t held =
        f.firstSentFrom < 0 ? f.acknowledged : std::min(f.firstSentFrom, f.acknowledged);
    heldBefore_ += held - f.heldBefore;
    f.heldBefore = held;
}

void BatchReport::acknowledge(FileRecord& f, int64_t offset) {
    stall_.acknowledged(f.fileId, offset);
    // The offset is clamped to [0, size], and acknowledged never decreases.
    f.acknowledged = std::max(f.acknowledged, std::clamp<int64_t>(offset, 0, f.size));
    f.sentEnd = std::max(f.sentEnd, f.acknowledged);
    updateHeldBefore(f);
}

void BatchReport::sent(FileRecord& f, int64_t begin, int64_t end) {
    stall_.sent(f.fileId, begin, end);
    // The stall rule receives the raw range; only the record's copy is clamped to the file.
    begin = std::clamp<int64_t>(begin, 0, f.size);
    if (f.firstSentFrom < 0 || begin < f.firstSentFrom) f.firstSentFrom = begin;
    f.sentEnd = std::max(f.sentEnd, std::clamp<int64_t>(end, 0, f.size));
    updateHeldBefore(f);
}

void BatchReport::settleRest(const std::string& reason) {
    // When every asset is already delivered or skipped, nothing is pending, so the loop is
    // skipped.
    if (complete()) return;
    for (auto& a : assets_) {
        if (a.fate != Fate::pending) continue;
        for (auto& f : a.files) {
            if (f.fate == Fate::pending) setFate(a, f, Fate::failed, reason);
        }
        // Failing the last pending file makes setFate give the asset a generic reason; this
        // overwrites it with the session's reason.
        a.reason = reason;
    }
}

// Each branch returns an empty Json when no line should go out, for example when fileFor finds no
// record for the item.
Json BatchReport::apply(const UploadEvent& event) {
    return std::visit(
        Overloaded{
            [&](const event::AssetStarted& e) -> Json {
                ++assetsStarted_;
                currentPicture_ = e.picture;
                AssetRecord* asset = nullptr;
                // The item is bound here so that its asset's start time can be stamped.
                fileFor(e.item, &asset);
                if (asset) asset->started = std::chrono::steady_clock::now();
                return Json{{"event", "asset_start"},
                            {"index", assetsStarted_},
                            {"total", assetCount()},
                            {"picture", currentPicture_},
                            {"assetId", e.assetId}};
            },
            [&](const event::AssetAnnounced&) -> Json { return Json(); },
            [&](const event::FileResumed& e) -> Json {
                FileRecord* f = fileFor(e.item);
                if (!f) return Json();
                f->resumes += 1;
                acknowledge(*f, e.breakPoint);
                return Json{{"event", "resume"},
                            {"file", f->source},
                            {"offset", e.breakPoint},
                            {"size", f->size}};
            },
            [&](const event::FileProgress& e) -> Json {
                FileRecord* f = fileFor(e.item);
                if (!f) return Json();
                // A progress event covers [offset - sent, offset): an offset of 3000 with 1000
                // sent records the range 2000 to 3000.
                sent(*f, e.offset - e.sent, e.offset);
                return Json{{"event", "progress"},      {"file", f->source},
                            {"sent", f->sentEnd},       {"size", f->size},
                            {"batchSent", sentBytes()}, {"batchTotal", totalBytes()}};
            },
            [&](const event::FileConfirmed& e) -> Json {
                return fileWhole(e.item, std::nullopt, false);
            },
            [&](const event::FileAlreadyHeld& e) -> Json {
                // A finished reply carries no usable offset, so none is acknowledged before the
                // file is marked whole.
                return fileWhole(
                    e.item, e.finishedReply ? std::nullopt : std::optional(e.breakPoint), true);
            },
            [&](const event::FileFailed& e) -> Json {
                AssetRecord* asset = nullptr;
                FileRecord* f = fileFor(e.item, &asset);
                if (f) {
                    lastFinished_ = f->source;
                    setFate(*asset, *f, Fate::failed, e.reason);
                }
                return Json{{"event", "file_failed"}, {"path", e.path}, {"reason", e.reason}};
            },
            [&](const event::AssetSkipped& e) -> Json {
                // The key matches the constructor's, which is built from the printable forms that
                // the engine uses in this event.
                auto it = assetsByKey_.find(e.assetId + "\n" + e.picture);
                if (it != assetsByKey_.end()) {
                    for (size_t index : it->second) {
                        auto& a = assets_[index];
                        // Only the first still-pending asset with this key is skipped; other
                        // assets planned under the same key wait for their own event.
                        if (a.fate != Fate::pending) continue;
                        setAssetFate(a, Fate::skipped, e.reason);
                        for (auto& f : a.files) {
                            // The file whose printable path matches the event carries the engine's
                            // reason; its siblings get the generic one.
                            setFate(a, f, Fate::skipped,
                                    printable(f.source) == e.path
                                        ? e.reason
                                        : "another file of the asset cannot be sent");
                        }
                        break;
                    }
                }
                return Json{{"event", "asset_failed"},
                            {"path", e.path},
                            {"reason", e.reason},
                            {"assetId", e.assetId},
                            {"picture", e.picture}};
            },
            [&](const event::SessionEnded&) -> Json {
                settleRest("the session ended before the device confirmed this file");
                return Json{{"event", "session_end"},
                            {"complete", complete()},
                            {"delivered", count(Fate::delivered)},
                            {"skipped", count(Fate::skipped)},
                            {"failed", count(Fate::failed)},
                            {"bytes", sentBytes()},
                            {"alreadyOnDevice", heldBeforeBytes()}};
            },
            [&](const event::SessionStopped& e) -> Json {
                settleRest(e.reason.empty() ? "the upload was stopped" : e.reason);
                return Json{{"event", "session_stopped"}, {"reason", e.reason}};
            },
            [&](const event::SessionRefused& e) -> Json {
                // A refused session changes no record; it only produces a line.
                return Json{{"event", "session_refused"}, {"reason", e.reason}};
            },
            [&](const event::DeviceProgress&) -> Json { return Json(); },
        },
        event);
}

Json BatchReport::fileWhole(const ItemRef& item, std::optional<int64_t> breakPoint,
                            bool alreadyOnDevice) {
    AssetRecord* asset = nullptr;
    FileRecord* f = fileFor(item, &asset);
    if (!f) return Json();
    // The device's offset is acknowledged before the file is forced whole, so updateHeldBefore
    // caps the held bytes at the first offset sent. A file never sent and held whole counts its
    // full size; one sent from 0 counts 0.
    if (breakPoint) acknowledge(*f, *breakPoint);
    stall_.confirmed(f->fileId);
    f->acknowledged = f->size;
    f->sentEnd = f->size;
    updateHeldBefore(*f);
    lastFinished_ = f->source;
    setFate(*asset, *f, Fate::delivered);
    Json line{
        {"event", "file_confirmed"}, {"file", f->source}, {"deviceName", f->deviceName},
        {"kind", kindText(f->kind)}, {"size", f->size},   {"alreadyOnDevice", alreadyOnDevice}};
    // breakPoint appears only when the device named an offset, so finished replies and plain
    // confirmations omit it.
    if (breakPoint) line["breakPoint"] = *breakPoint;
    return line;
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
    // Seconds appear only for assets that both started and finished within this session.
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
        // Each value is dumped on one line, and invalid UTF-8 in paths is replaced rather than
        // throwing.
        return j.dump(-1, ' ', false, Json::error_handler_t::replace);
    };
    Json head = Json::object();
    if (!outcome.empty()) head["outcome"] = outcome;
    if (!reason.empty()) head["reason"] = reason;
    head["delivered"] = count(Fate::delivered);
    head["skipped"] = count(Fate::skipped);
    head["failed"] = count(Fate::failed);
    // Failed and still-pending assets both count as not delivered.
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
    // An empty batch closes its list as "[]" on the same line.
    out << (assets_.empty() ? "]\n}\n" : "\n  ]\n}\n");
}

}  // namespace orvel::cli
