/*
 * Keeps the live account of one upload batch. The constructor lays out every planned asset and
 * file, and apply() turns each engine event into changes to those records and, when asked, a JSON
 * line describing the event. An engine item is matched to its file by file id, or on first sight
 * by source path through slotsByPath_, which hands out a path's slots in plan order. setFate and
 * setAssetFate keep the per-fate counts and totalBytes_ in step with every change; the stall
 * watcher hears of sends, acknowledgements and confirmations; and samples_ holds (time, bytes
 * sent) pairs from which rate() and secondsLeft() are derived. When a session ends or is stopped,
 * every file still pending is settled as failed.
 */
#include "core/upload/batch/tracker.h"

#include <algorithm>
#include <filesystem>
#include <string_view>

#ifdef __linux__
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/base/printable.h"

namespace orvel {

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
    // Reached only for a value outside the named cases, which is written as "pending".
    return "pending";
}

const char* kindText(OrvelAssetType k) {
    switch (k) {
        case OrvelAssetType::image:
            return "image";
        case OrvelAssetType::thumbImage:
            return "thumbImage";
        case OrvelAssetType::video:
            return "video";
    }
    // Reached only for a value outside the named cases, which is written as "image".
    return "image";
}

// Returns one size per planned file, in plan order, in the form setPlannedSizes expects; a file
// that is missing or not a regular file counts as 0.
std::vector<int64_t> measurePlannedSizes(const std::string& folder,
                                         const std::vector<std::string>& pictures,
                                         const std::vector<std::string>& videos) {
#ifdef __linux__
    // Each subfolder opened once and every file looked up by its name in it: a batch of 50,000
    // files would otherwise walk the folder's whole path 50,000 times.
    struct Dir {
        std::string name;
        int fd = -1;
    };
    std::vector<Dir> dirs;
    // A linear search over the folders opened so far; a folder that fails to open is cached with
    // fd -1, so it is not tried again and its files measure 0.
    auto dirOf = [&](std::string_view sub) {
        for (const auto& d : dirs)
            if (d.name == sub) return d.fd;
        const std::string path = joinPath(folder, std::string(sub));
        dirs.push_back(
            {std::string(sub), ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)});
        return dirs.back().fd;
    };
    auto sizeOf = [&](const PlannedFile& f) -> int64_t {
        // The part before the first '/' picks the subfolder and the rest is looked up in it; for
        // example, "trip/a.jpg" gives folder "trip" and name "a.jpg".
        const size_t slash = f.relative.find('/');
        const int fd = dirOf(std::string_view(f.relative).substr(0, slash));
        const std::string name = f.relative.substr(slash + 1);
        struct stat st {};
        // Flags 0 follow symlinks, so a link to a regular file is measured as that file.
        const bool regular =
            fd >= 0 && ::fstatat(fd, name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
        return regular ? static_cast<int64_t>(st.st_size) : 0;
    };
#else
    auto sizeOf = [](const PlannedFile& f) -> int64_t {
        std::error_code ec;
        const auto size = std::filesystem::file_size(f.path, ec);
        return ec ? 0 : static_cast<int64_t>(size);
    };
#endif
    std::vector<int64_t> sizes;
    // Reserves room for up to two files per picture and one per video.
    sizes.reserve(2 * pictures.size() + videos.size());
    AssetPlanner planner(folder, pictures, videos);
    while (auto next = planner.next())
        for (const auto& f : next->files) sizes.push_back(sizeOf(f));
#ifdef __linux__
    // Closes every folder that opened, once the whole plan has been measured.
    for (const auto& d : dirs)
        if (d.fd >= 0) ::close(d.fd);
#endif
    return sizes;
}

// A supplied clock replaces Clock::now, and the stall watcher, the start time and every later
// stamp all read from now_.
BatchTracker::BatchTracker(const std::string& folder, const std::vector<std::string>& pictures,
                           const std::vector<std::string>& videos, Options options)
    : now_(options.now ? std::move(options.now) : std::function<Clock::time_point()>(Clock::now)),
      rateWindow_(options.rateWindow),
      stall_(options.stallLimit, now_()),
      started_(now_()) {
    assets_.reserve(pictures.size() + videos.size());
    slotsByPath_.reserve(2 * pictures.size() + videos.size());
    assetsByKey_.reserve(pictures.size() + videos.size());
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
            // A path can belong to several planned assets; each occurrence appends an (asset
            // index, file index) slot, and fileFor binds those slots to engine items in this
            // order.
            slotsByPath_[fr.source].slots.emplace_back(assets_.size(), rec.files.size());
            rec.files.push_back(std::move(fr));
        }
        totalBytes_ += rec.bytes;
        rec.filesPending = static_cast<int>(rec.files.size());
        filesByFate_[static_cast<size_t>(Fate::pending)] += rec.filesPending;
        assetsByFate_[static_cast<size_t>(Fate::pending)] += 1;
        // The engine names skipped assets in printable form.
        assetsByKey_[printable(rec.assetId) + "\n" + printable(rec.picture)].push_back(
            assets_.size());
        assets_.push_back(std::move(rec));
    }
    // Measuring here runs only after every record exists, since setPlannedSizes walks assets_ in
    // plan order.
    if (options.measure) setPlannedSizes(measurePlannedSizes(folder, pictures, videos));
}

// Resets the elapsed time, the stall watcher and the rate samples, and seeds one sample at the
// bytes already sent, so the rate counts only bytes sent from now on.
void BatchTracker::restartClock() {
    started_ = now_();
    finished_.reset();
    stall_.restart(started_);
    samples_.clear();
    samples_.emplace_back(started_, sentBytes());
}

// Applies the sizes in plan order and stops when they run out; a file the engine has already bound
// (fileId >= 0) or already settled keeps its size, because the engine's own measure wins.
void BatchTracker::setPlannedSizes(const std::vector<int64_t>& sizes) {
    size_t i = 0;
    for (auto& a : assets_) {
        for (auto& f : a.files) {
            if (i >= sizes.size()) return;
            // A negative size counts as 0.
            const int64_t size = std::max<int64_t>(sizes[i++], 0);
            if (f.fileId >= 0 || f.fate != Fate::pending) continue;
            a.bytes += size - f.size;
            // A skipped asset's bytes have already left totalBytes_, so the total must not change
            // for it again.
            if (a.fate != Fate::skipped) totalBytes_ += size - f.size;
            f.size = size;
        }
    }
}

FileRecord* BatchTracker::fileFor(const ItemRef& item, AssetRecord** asset) {
    if (!item || !item->filePath) return nullptr;
    auto known = byFileId_.find(item->fileId);
    if (known == byFileId_.end()) {
        auto slots = slotsByPath_.find(pathToUtf8(*item->filePath));
        // An unknown path, or one whose slots are all taken, gives null: the item is treated as
        // not planned.
        if (slots == slotsByPath_.end() || slots->second.taken >= slots->second.slots.size())
            return nullptr;
        // The path's next free slot is bound to this file id, and every later event with the same
        // id goes straight to it.
        known = byFileId_.emplace(item->fileId, slots->second.slots[slots->second.taken++]).first;
        auto& a = assets_[known->second.first];
        auto& f = a.files[known->second.second];
        f.fileId = item->fileId;
        // The engine measured the file when it queued it: that size is the one it sends.
        const int64_t change = item->fileSize - f.size;
        a.bytes += change;
        if (a.fate != Fate::skipped) totalBytes_ += change;
        f.size = item->fileSize;
        f.deviceName = item->fileName + (item->kind == OrvelAssetType::video ? ".mp4" : ".jpg");
        stall_.addFile(item->fileId, item->fileSize);
        // The session id is taken from the first item whose command carries one, and it is read
        // only once.
        if (sessionId_.empty() && item->msCmd && item->msCmd->binData) {
            // Read from the upload command's body without touching the message itself: it is
            // the wire's, shared with the link that sends it.
            const auto& body = *item->msCmd->binData;
            // Parsing without exceptions: a bad body gives a discarded value, which fails
            // is_object and is ignored.
            const Json parsed = Json::parse(body.begin(), body.end(), nullptr, false);
            if (parsed.is_object() && parsed.contains("sessionId") &&
                parsed["sessionId"].is_string())
                sessionId_ = parsed["sessionId"].get<std::string>();
        }
    }
    auto& a = assets_[known->second.first];
    if (asset) *asset = &a;
    return &a.files[known->second.second];
}

// A file of another asset than the current one makes its asset the current one: two assets in a
// row with the same asset id get one start event between them.
void BatchTracker::enter(const AssetRecord* asset) {
    if (!asset) return;
    // asset points into assets_, so its offset from the start of that vector is its index.
    const size_t index = static_cast<size_t>(asset - assets_.data());
    // The same asset again starts nothing and keeps the current offset.
    if (index == current_) return;
    current_ = index;
    ++assetsStarted_;
    currentPicture_ = asset->picture;
    currentOffset_ = 0;
    // Only the asset's first entry stamps its start time.
    if (!assets_[index].started) assets_[index].started = now_();
}

void BatchTracker::setAssetFate(AssetRecord& asset, Fate fate, const std::string& reason) {
    // Returning on an unchanged fate keeps the per-fate counts from moving twice.
    if (asset.fate == fate) return;
    assetsByFate_[static_cast<size_t>(asset.fate)] -= 1;
    assetsByFate_[static_cast<size_t>(fate)] += 1;
    // A skipped asset's bytes leave the total once, here; later size changes and failures then
    // leave the total alone for it.
    if (fate == Fate::skipped) totalBytes_ -= asset.bytes;
    asset.fate = fate;
    if (!reason.empty()) asset.reason = reason;
    if (fate != Fate::pending) asset.finished = now_();
}

void BatchTracker::setFate(AssetRecord& asset, FileRecord& file, Fate fate,
                           const std::string& reason) {
    if (file.fate == fate) return;
    filesByFate_[static_cast<size_t>(file.fate)] -= 1;
    filesByFate_[static_cast<size_t>(fate)] += 1;
    // filesPending counts the files still pending, which decides below when the asset is settled.
    if (file.fate == Fate::pending) asset.filesPending -= 1;
    file.fate = fate;
    if (!reason.empty()) file.reason = reason;
    if (fate == Fate::failed) {
        asset.anyFailed = true;
        // What the file will not send any more is not waited for.
        if (asset.fate != Fate::skipped) totalBytes_ -= file.size - file.sentEnd;
    }
    // The last pending file settles a pending asset: failed if any of its files failed, delivered
    // otherwise; a skipped asset is not pending and keeps its fate.
    if (asset.filesPending == 0 && asset.fate == Fate::pending) {
        setAssetFate(asset, asset.anyFailed ? Fate::failed : Fate::delivered,
                     asset.anyFailed ? "a file of the asset was not delivered" : "");
    }
}

void BatchTracker::updateHeldBefore(FileRecord& f) {
    // The bytes the device already held are those acknowledged below the first byte this run sent;
    // for example, acknowledged 500 and firstSentFrom 300 give 300, and with nothing sent yet all
    // 500 count.
    const int64_t held =
        f.firstSentFrom < 0 ? f.acknowledged : std::min(f.firstSentFrom, f.acknowledged);
    // The batch sum changes by the difference, so calling this again for the same file never
    // counts it twice.
    heldBefore_ += held - f.heldBefore;
    f.heldBefore = held;
}

void BatchTracker::acknowledge(FileRecord& f, int64_t offset) {
    stall_.acknowledged(f.fileId, offset, now_());
    // The acknowledged offset is clamped to [0, size] and never moves back.
    f.acknowledged = std::max(f.acknowledged, std::clamp<int64_t>(offset, 0, f.size));
    f.sentEnd = std::max(f.sentEnd, f.acknowledged);
    updateHeldBefore(f);
}

void BatchTracker::noteSent(int64_t fresh) {
    // fresh is the count of new bytes reported by the stall watcher; resent bytes add no sample.
    if (fresh <= 0) return;
    const auto now = now_();
    const int64_t total = sentBytes();
    // One sample per 100 ms is plenty; chunks come far more often on a fast link.
    if (samples_.size() >= 2 &&
        now - samples_[samples_.size() - 2].first < std::chrono::milliseconds(100))
        samples_.back() = {now, total};
    else
        samples_.emplace_back(now, total);
    // Keep one sample at or before the window's start: the rate is measured from there.
    while (samples_.size() > 2 && now - samples_[1].first >= rateWindow_) samples_.pop_front();
}

void BatchTracker::sent(FileRecord& f, int64_t begin, int64_t end) {
    // The stall watcher sees the raw offsets before they are clamped to the file's size.
    const int64_t fresh = stall_.sent(f.fileId, begin, end, now_());
    begin = std::clamp<int64_t>(begin, 0, f.size);
    // firstSentFrom keeps the lowest offset this run ever sent from, which updateHeldBefore relies
    // on.
    if (f.firstSentFrom < 0 || begin < f.firstSentFrom) f.firstSentFrom = begin;
    f.sentEnd = std::max(f.sentEnd, std::clamp<int64_t>(end, 0, f.size));
    updateHeldBefore(f);
    noteSent(fresh);
}

void BatchTracker::settleRest(const std::string& reason) {
    // finished_ is stamped only once, so a stop that follows an end keeps the first time.
    if (!finished_) finished_ = now_();
    if (complete()) return;
    for (auto& a : assets_) {
        if (a.fate != Fate::pending) continue;
        for (auto& f : a.files) {
            if (f.fate == Fate::pending) setFate(a, f, Fate::failed, reason);
        }
        // Overwrites the per-file reason that setFate gave the asset, so the asset shows why the
        // session ended.
        a.reason = reason;
    }
}

std::optional<double> BatchTracker::assetFraction() const {
    if (current_ == kNone) return std::nullopt;
    const AssetRecord& a = assets_[current_];
    // Its files reach the tracker one by one; the announced total holds them all from the start.
    const int64_t bytes = a.announced >= 0 ? a.announced : a.bytes;
    // An asset with no known size has no fraction.
    if (bytes <= 0) return std::nullopt;
    const double fraction =
        static_cast<double>(a.doneBytes + currentOffset_) / static_cast<double>(bytes);
    return std::clamp(fraction, 0.0, 1.0);
}

std::optional<double> BatchTracker::rate() const {
    // Once finished, the rate is frozen at the finish time.
    const auto now = finished_.value_or(now_());
    // Less than a second after the start there is no rate.
    if (samples_.empty() || now - started_ < std::chrono::seconds(1)) return std::nullopt;
    // Bytes over the last window up to now (not up to the last chunk): a pause shows as a
    // falling rate, a burst into the socket's buffer is spread over the whole window.
    const auto windowStart = std::max(started_, now - rateWindow_);
    // before becomes the byte count of the last sample at or before the window's start; for
    // example, with a 5 s window at 12 s, that is the last sample at or before 7 s.
    int64_t before = samples_.front().second;
    for (const auto& [when, bytes] : samples_) {
        if (when > windowStart) break;
        before = bytes;
    }
    const double seconds = std::chrono::duration<double>(now - windowStart).count();
    if (seconds <= 0) return std::nullopt;
    return static_cast<double>(sentBytes() - before) / seconds;
}

std::optional<double> BatchTracker::secondsLeft() const {
    const auto r = rate();
    if (!r || *r <= 0) return std::nullopt;
    // The bytes left, never below 0, divided by the rate; for example, 6 MB left at 2 MB/s gives 3
    // s.
    return static_cast<double>(std::max<int64_t>(totalBytes_ - doneBytes(), 0)) / *r;
}

double BatchTracker::seconds() const {
    // Time from the start until the finish, or until now while the batch is still running.
    return std::chrono::duration<double>(finished_.value_or(now_()) - started_).count();
}

Json BatchTracker::apply(const UploadEvent& event, bool line) {
    // session_ 0 accepts events from any session; otherwise events from another session return an
    // empty Json.
    if (session_ != 0 && sessionOf(event) != session_) return Json();
    // wantLine_ tells the handlers whether to build their JSON line.
    wantLine_ = line;
    return std::visit([this](const auto& e) { return onEvent(e); }, event);
}

// A read-only lookup: unlike fileFor, it never binds a new slot.
const FileRecord* BatchTracker::fileOf(const ItemRef& item) const {
    if (!item) return nullptr;
    const auto known = byFileId_.find(item->fileId);
    if (known == byFileId_.end()) return nullptr;
    return &assets_[known->second.first].files[known->second.second];
}

Json BatchTracker::onEvent(const event::AssetAnnounced& e) {
    auto it = assetsByKey_.find(printable(e.assetId) + "\n" + printable(e.picture));
    if (it == assetsByKey_.end()) return Json();
    for (size_t index : it->second) {
        auto& a = assets_[index];
        // The total goes to the first pending asset of that key that is not yet announced.
        if (a.announced >= 0 || a.fate != Fate::pending) continue;
        // A negative total counts as 0.
        a.announced = std::max<int64_t>(e.totalBytes, 0);
        break;
    }
    return Json();
}

Json BatchTracker::onEvent(const event::AssetStarted& e) {
    AssetRecord* asset = nullptr;
    fileFor(e.item, &asset);
    if (asset) {
        enter(asset);
    } else {
        // Not a planned asset: it still counts as begun.
        current_ = kNone;
        ++assetsStarted_;
        currentPicture_ = e.picture;
        currentOffset_ = 0;
    }
    if (!wantLine_) return Json();
    return Json{{"event", "asset_start"},
                {"index", assetsStarted_},
                {"total", assetCount()},
                {"picture", currentPicture_},
                {"assetId", e.assetId}};
}

Json BatchTracker::onEvent(const event::FileResumed& e) {
    AssetRecord* asset = nullptr;
    FileRecord* f = fileFor(e.item, &asset);
    if (!f) return Json();
    enter(asset);
    f->resumes += 1;
    // The break point counts as acknowledged, which moves the held-before bytes as well.
    acknowledge(*f, e.breakPoint);
    currentOffset_ = std::clamp<int64_t>(e.breakPoint, 0, f->size);
    if (!wantLine_) return Json();
    return Json{
        {"event", "resume"}, {"file", f->source}, {"offset", e.breakPoint}, {"size", f->size}};
}

Json BatchTracker::onEvent(const event::FileProgress& e) {
    AssetRecord* asset = nullptr;
    FileRecord* f = fileFor(e.item, &asset);
    if (!f) return Json();
    enter(asset);
    // The chunk covers [offset - sent, offset); for example, offset 3000 and sent 1000 give [2000,
    // 3000).
    sent(*f, e.offset - e.sent, e.offset);
    currentOffset_ = std::clamp<int64_t>(e.offset, 0, f->size);
    if (!wantLine_) return Json();
    return Json{{"event", "progress"}, {"file", f->source},        {"sent", f->sentEnd},
                {"size", f->size},     {"batchSent", sentBytes()}, {"batchTotal", totalBytes()}};
}

void BatchTracker::delivered(AssetRecord& asset, FileRecord& f, int64_t breakPoint,
                             bool alreadyHeld) {
    enter(&asset);
    if (breakPoint > 0) acknowledge(f, breakPoint);
    stall_.confirmed(f.fileId, now_());
    // A file adds to done and confirmed bytes only while pending, so a second confirmation adds
    // nothing.
    if (f.fate == Fate::pending) {
        asset.doneBytes += f.size;
        confirmedBytes_ += f.size;
    }
    // Confirmation counts the whole file as acknowledged and sent.
    f.acknowledged = f.size;
    f.sentEnd = f.size;
    updateHeldBefore(f);
    // A file counts as already held at most once.
    if (alreadyHeld && !f.alreadyHeld && f.fate == Fate::pending) {
        f.alreadyHeld = true;
        ++filesAlreadyHeld_;
    }
    currentOffset_ = 0;
    setFate(asset, f, Fate::delivered);
}

Json BatchTracker::onEvent(const event::FileConfirmed& e) {
    AssetRecord* asset = nullptr;
    FileRecord* f = fileFor(e.item, &asset);
    if (!f) return Json();
    // A break point of 0 skips the acknowledge step.
    delivered(*asset, *f, 0, false);
    if (!wantLine_) return Json();
    return Json{{"event", "file_confirmed"}, {"file", f->source}, {"deviceName", f->deviceName},
                {"kind", kindText(f->kind)}, {"size", f->size},   {"alreadyOnDevice", false}};
}

Json BatchTracker::onEvent(const event::FileAlreadyHeld& e) {
    AssetRecord* asset = nullptr;
    FileRecord* f = fileFor(e.item, &asset);
    if (!f) return Json();
    delivered(*asset, *f, e.breakPoint, true);
    if (!wantLine_) return Json();
    Json line{{"event", "file_confirmed"}, {"file", f->source}, {"deviceName", f->deviceName},
              {"kind", kindText(f->kind)}, {"size", f->size},   {"alreadyOnDevice", true}};
    // breakPoint is added to the line only when the reply was not a finished reply.
    if (!e.finishedReply) line["breakPoint"] = e.breakPoint;
    return line;
}

Json BatchTracker::onEvent(const event::FileFailed& e) {
    AssetRecord* asset = nullptr;
    FileRecord* f = fileFor(e.item, &asset);
    // A file that is not planned still gets a line, but no record changes.
    if (f) {
        enter(asset);
        currentOffset_ = 0;
        setFate(*asset, *f, Fate::failed, e.reason);
    }
    if (!wantLine_) return Json();
    return Json{{"event", "file_failed"}, {"path", e.path}, {"reason", e.reason}};
}

Json BatchTracker::onEvent(const event::AssetSkipped& e) {
    auto it = assetsByKey_.find(printable(e.assetId) + "\n" + printable(e.picture));
    if (it != assetsByKey_.end()) {
        // Only the first pending asset with this key is skipped.
        for (size_t index : it->second) {
            auto& a = assets_[index];
            if (a.fate != Fate::pending) continue;
            // The asset is set to skipped before its files, so the file loop below cannot settle
            // it as delivered or failed, and its bytes leave the total once.
            setAssetFate(a, Fate::skipped, e.reason);
            for (auto& f : a.files) {
                setFate(a, f, Fate::skipped,
                        f.source == e.path ? e.reason : "another file of the asset cannot be sent");
            }
            break;
        }
    }
    if (!wantLine_) return Json();
    return Json{{"event", "asset_failed"},
                {"path", printable(e.path)},
                {"reason", printable(e.reason)},
                {"assetId", printable(e.assetId)},
                {"picture", printable(e.picture)}};
}

Json BatchTracker::onEvent(const event::SessionEnded&) {
    // ended_ and stopped_ are recorded before settling, and they are kept apart.
    ended_ = true;
    settleRest("the session ended before the device confirmed this file");
    if (!wantLine_) return Json();
    return Json{{"event", "session_end"},
                {"complete", complete()},
                {"delivered", count(Fate::delivered)},
                {"skipped", count(Fate::skipped)},
                {"failed", count(Fate::failed)},
                {"bytes", sentBytes()},
                {"alreadyOnDevice", heldBeforeBytes()}};
}

Json BatchTracker::onEvent(const event::SessionStopped& e) {
    stopped_ = true;
    settleRest(e.reason.empty() ? "the upload was stopped" : e.reason);
    if (!wantLine_) return Json();
    return Json{{"event", "session_stopped"}, {"reason", e.reason}};
}

Json BatchTracker::onEvent(const event::SessionRefused& e) {
    // Unlike a stop, a refusal settles nothing: every file keeps its fate and finished_ stays
    // unset.
    stopped_ = true;
    if (!wantLine_) return Json();
    return Json{{"event", "session_refused"}, {"reason", e.reason}};
}

}  // namespace orvel
