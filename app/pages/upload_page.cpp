#include "app/pages/upload_page.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "core/base/print.h"
#include "core/base/printable.h"
#include "core/connection/upload_item.h"
#include "core/upload/batch/receipt.h"
#include "core/upload/utils.h"

namespace orvel {

PreviewSize previewPictureSize(float columnHeight, float aspect) {
    const float width = previewColumnWidth(columnHeight);
    if (!(aspect > 0) || !std::isfinite(aspect)) return {columnHeight, columnHeight};
    // Full height unless the picture is wider than the column; then full width.
    if (columnHeight * aspect <= width) return {columnHeight * aspect, columnHeight};
    return {width, width / aspect};
}

UploadPageState::UploadPageState(PageHost& host, std::function<Clock::time_point()> now)
    : _connector(engineConnector()),
      _lister(
          [](const std::string& folder, FolderListing& out,
             const std::function<bool()>& cancelled) { listFolderInto(folder, out, cancelled); }),
      _host(host),
      _now(std::move(now)),
      _redrawTimer(eventLoop().get_executor()),
      _stallTimer(eventLoop().get_executor()) {
    // Each observable redraws the status card's parts that watch it.
    _sentBytes.watch([this](const int64_t&) { _progressChanged(); });
    _uploadStatus.watch([this](const UploadStatus&) { _host.redraw(); });
    _currentAssetIndex.watch([this](const int64_t&) { _progressChanged(); });
    setUploadHandlerControllerListener();
}

UploadPageState::~UploadPageState() {
    if (_uploadActive) _writeReceipt("interrupted", "the window was closed during the upload");
    *_alive = false;
    Utils::handlerController().cancel(_listenerId);
    _listGeneration->fetch_add(1);  // a listing under way stops at its next entry
    _worker.reset();
    // What the worker did not get to: a closing window still leaves every session's receipt.
    while (_receipts->writeNext()) {
    }
}

void UploadPageState::_progressChanged() {
    if (_redrawScheduled) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - _lastProgressRedraw >= kProgressRedraw) {
        _lastProgressRedraw = now;
        _host.redraw();
        return;
    }
    _redrawScheduled = true;
    _redrawTimer.expires_at(_lastProgressRedraw + kProgressRedraw);
    _redrawTimer.async_wait([this, alive = _alive](const asio::error_code& ec) {
        if (ec || !*alive) return;
        _redrawScheduled = false;
        _lastProgressRedraw = std::chrono::steady_clock::now();
        _host.redraw();
    });
}

void UploadPageState::setUploadHandlerControllerListener() {
    // Events are posted to the loop and delivered later; the channel hands each one to the
    // listeners subscribed when it was posted. One listener per session therefore ties every
    // event to the session it came from: an ended session's listener drops what is still queued.
    Utils::handlerController().cancel(_listenerId);
    _listenerId = Utils::handlerController().listen(
        [this, alive = _alive, session = _session](const UploadEvent& event) {
            if (*alive && session == _session) onUploadEvent(event);
        });
}

void UploadPageState::_endSessionEvents() {
    Utils::handlerController().cancel(_listenerId);
    _listenerId = 0;
    ++_session;
    _stall.reset();
    _stallTimer.cancel();
}

void UploadPageState::_beginSession() {
    ++_session;
    setUploadHandlerControllerListener();
    _resetProgress();
    _stall.emplace(_stallLimit, _now());
    _armStallCheck();
}

void UploadPageState::_armStallCheck() {
    _stallTimer.expires_after(
        std::min<std::chrono::milliseconds>(std::chrono::milliseconds(500), _stallLimit / 4));
    _stallTimer.async_wait([this, alive = _alive](const asio::error_code& ec) {
        if (ec || !*alive || !_stall) return;
        if (_checkStall()) return;
        _host.redraw();  // the rate and time left move on also while no byte comes
        _armStallCheck();
    });
}

bool UploadPageState::_checkStall() {
    if (!_stall || !_stall->stalled(_now())) return false;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(_stallLimit).count();
    logPrint("上传无进展超过 " + std::to_string(seconds) + " 秒, 结束本次上传 ===========");
    _writeReceipt("stalled",
                  "no new bytes reached the device for " + std::to_string(seconds) + " seconds");
    // The link goes down with the session; the device card stays, the next press reconnects.
    _endSessionEvents();
    Utils::closeConnect();
    _uploadActive = false;
    _uploadStatus = UploadStatus::wait;
    _sentBytes = 0;
    _assetSizes.clear();
    _batch = Batch{};
    const std::string text = std::string(texts::uploadStalledPrefix) + " " +
                             std::to_string(seconds) + " " + texts::uploadStalledSuffix;
    _host.addGlyphs(text);
    _host.showMessageBar(text, std::chrono::seconds(8));
    _host.redraw();
    return true;
}

// ---------------------------------------------------------------- connecting

void UploadPageState::_connect() {
    if (_connectStatus == ConnectStatus::connecting) return;
    const std::string code = _codeController;  // as typed: blanks are a code too
    if (code.empty()) {
        _showErrorDialog();
        return;
    }
    _connectStatus = ConnectStatus::connecting;
    _host.redraw();
    spawnDetached(eventLoop().get_executor(), _connectAttempt(code));
}

Awaitable<void> UploadPageState::_connectAttempt(std::string code) {
    auto alive = _alive;
    const BindResult bound = co_await bindByCode(std::move(code), {}, _connector);
    if (*alive) _finishConnect(bound);
}

void UploadPageState::_finishConnect(const BindResult& bound) {
    if (bound.ok()) {
        _xid = bound.xid;
        _ip = bound.ip;
        _host.addGlyphs(_xid + _ip);
        _connectStatus = ConnectStatus::connected;
        _host.redraw();
        return;
    }
    // connectFail, tokenExpired, undefineErr, and anything unexpected: tell and let the user retry.
    showMessageBar(bound.message);
    _connectStatus = ConnectStatus::notConnect;
    _host.redraw();
}

void UploadPageState::_showErrorDialog() {
    _host.showDialog(texts::errorTitle, texts::errorEmptyCode, texts::errorButton);
}

void UploadPageState::showMessageBar(const std::string& text) {
    _host.addGlyphs(text);
    _host.showMessageBar(text, std::chrono::seconds(2));
}

void UploadPageState::_disconnect() {
    if (_uploadActive) _writeReceipt("interrupted", "disconnected during the upload");
    _endSessionEvents();  // what the ended session still has queued must not reach the card
    Utils::closeConnect();
    _folderSelected = false;
    _connectStatus = ConnectStatus::notConnect;
    _folderPath.clear();
    _uploadStatus = UploadStatus::wait;
    _currentAssetIndex = -1;
    _sentBytes = 0;
    _codeController.clear();
    _subfolderPaths.clear();
    _subfolderFiles.clear();
    _assetDoneBytes = 0;
    _previewPicture.clear();
    _uploadActive = false;
    _batch = Batch{};
    _assetKey.clear();
    _assetKeyOpen = false;
    _furthest.clear();
    _doneFiles.clear();
    _listing = false;
    _listGeneration->fetch_add(1);
    _host.redraw();
    showMessageBar(texts::disconnected);
}

// ---------------------------------------------------------------- folder

void UploadPageState::_selectFilePath() {
    _host.pickFolder([this, alive = _alive](std::optional<std::string> path) {
        if (*alive) _onFolderPicked(std::move(path));
    });
}

struct UploadPageState::ListResult {
    BatchListing batch;
    std::string pathsText, filesText;  // the log lines' texts, built off the UI thread too
};

void UploadPageState::_onFolderPicked(std::optional<std::string> path) {
    if (path) {
        _folderPath = *path;
        showMessageBar(texts::folderChosen);
    }
    _subfolderPaths.clear();
    _subfolderFiles.clear();
    // Whatever is still being listed belongs to an older choice now.
    const uint64_t generation = _listGeneration->fetch_add(1) + 1;
    _listing = false;
    if (!path) {
        _host.redraw();
        return;
    }
    _listing = true;
    _host.redraw();
    auto& loop = eventLoop();
    _worker->post([this, alive = _alive, &loop, folder = _folderPath, lister = _lister, generation,
                   current = _listGeneration] {
        auto result = std::make_shared<ListResult>();
        auto cancelled = [&current, generation] { return current->load() != generation; };
        result->batch = listBatch(folder, cancelled, lister);
        if (cancelled()) return;
        if (result->batch.usable()) {
            result->pathsText = listText(result->batch.listing.subfolderPaths);
            result->filesText = mapText(result->batch.listing.subfolderFiles);
        }
        asio::post(loop, [this, alive, generation, result] {
            if (*alive) _onFolderListed(generation, result);
        });
    });
}

void UploadPageState::_onFolderListed(uint64_t generation, std::shared_ptr<ListResult> result) {
    if (generation != _listGeneration->load()) return;  // a later choice replaced this one
    _listing = false;
    if (!result->batch.exists) {
        logPrint("选择的文件夹不存在");
        _host.redraw();
        return;
    }
    _subfolderPaths = std::move(result->batch.listing.subfolderPaths);
    _subfolderFiles = std::move(result->batch.listing.subfolderFiles);
    if (result->batch.error) {
        // What was gathered stays; the folder does not count as chosen.
        reportUncaught(result->batch.error);
        _host.redraw();
        return;
    }
    std::string names = _folderPath;
    for (const auto& [sub, files] : _subfolderFiles)
        for (const auto& name : files) names += name;
    _host.addGlyphs(names);
    _folderSelected = true;
    _host.redraw();
    logPrint("子文件夹路径: " + result->pathsText);
    logPrint("子文件夹下的文件: " + result->filesText);
}

// ---------------------------------------------------------------- upload

void UploadPageState::_uploadFile() {
    logPrint("上传按钮被点击，开始上传文件...");
    if (_uploadActive || Utils::sessionRunning()) {
        showMessageBar(texts::uploadBusy);
        return;
    }
    const auto* images = imagesList();
    const auto* videos = videosList();
    if (!images && !videos) {
        showMessageBar(texts::emptyHint);
        return;
    }
    std::vector<std::string> pictures = images ? *images : std::vector<std::string>{};
    std::vector<std::string> movies = videos ? *videos : std::vector<std::string>{};

    _beginSession();
    _uploadActive = true;
    BatchTracker::Options trackerOptions;
    trackerOptions.measure = false;  // the engine's items bring the sizes; no disk work here
    trackerOptions.stallLimit = _stallLimit;
    trackerOptions.now = _now;
    _tracker = std::make_shared<BatchTracker>(_folderPath, pictures, movies, trackerOptions);
    _tracker->restartClock();
    _batch.started = _now();
    _batch.samples.emplace_back(_batch.started, 0);
    // What the session will send, for "asset i of n" and the batch's bytes: measured on the
    // worker, the line appears when the sizes are known.
    auto& loop = eventLoop();
    _worker->post([this, alive = _alive, &loop, session = _session,
                   plan = planAssets(_folderPath, pictures, movies)] {
        auto sizes = std::make_shared<std::vector<std::pair<std::string, int64_t>>>();
        for (const auto& asset : plan) {
            int64_t bytes = 0;
            for (const auto& file : asset.files) {
                std::error_code ec;
                const auto size = std::filesystem::file_size(file.path, ec);
                if (!ec) bytes += static_cast<int64_t>(size);
            }
            sizes->emplace_back(asset.picture, bytes);
        }
        asio::post(loop, [this, alive, session, sizes] {
            if (!*alive || session != _session) return;
            for (auto& [picture, bytes] : *sizes) {
                // An asset the engine skipped before this arrived stays out of the count.
                if (_skippedPictures.erase(picture) != 0) continue;
                _batch.assets += 1;
                _batch.totalBytes += bytes;
                _batch.assetBytes.emplace_back(picture, bytes);
            }
            _batchMeasured = true;
            _host.redraw();
        });
    });
    _host.redraw();
    spawnDetached(eventLoop().get_executor(),
                  Utils::sendFile(_folderPath, std::move(pictures), std::move(movies)));
}

void UploadPageState::_writeReceipt(const std::string& outcome, const std::string& reason) {
    if (!_tracker) return;
    auto tracker = std::move(_tracker);  // the worker owns it from here
    if (!reason.empty()) tracker->settleRest(reason);
    std::string id = tracker->sessionId();
    if (id.empty()) {
        // No file of the session was queued: it is named as the engine names its sessions.
        const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        id = "windows_" + _xid + "_" + std::to_string(millis);
    }
    {
        std::lock_guard lock(_receipts->mutex);
        _receipts->jobs.push_back(ReceiptJob{sessionReceiptPath(id), tracker, outcome, reason});
    }
    _worker->post([receipts = _receipts] { receipts->writeNext(); });
}

bool UploadPageState::PendingReceipts::writeNext() {
    ReceiptJob job;
    {
        std::lock_guard lock(mutex);
        if (jobs.empty()) return false;
        job = std::move(jobs.front());
        jobs.pop_front();
    }
    bool written = false;
    try {
        written = writeReceiptFile(job.file, *job.tracker, job.outcome, job.reason);
    } catch (...) {
        // A full disk or a folder that went away is the receipt's problem, never the window's.
    }
    if (!written) logPrint("回执无法写入: " + printable(pathToUtf8(job.file)));
    return true;
}

void UploadPageState::_resetProgress() {
    _currentAssetIndex = -1;
    _assetSizes.clear();
    _sentBytes = 0;
    _assetDoneBytes = 0;
    _previewPicture.clear();
    _batch = Batch{};
    _batchMeasured = false;
    _skippedPictures.clear();
    _assetKey.clear();
    _assetKeyOpen = false;
    _furthest.clear();
    _doneFiles.clear();
}

void UploadPageState::_noteTransferred(int64_t bytes) {
    if (bytes <= 0) return;
    _batch.transferred += bytes;
    const auto now = _now();
    // One sample per 100 ms is plenty; chunks come far more often on a fast link.
    auto& samples = _batch.samples;
    if (samples.size() >= 2 &&
        now - samples[samples.size() - 2].first < std::chrono::milliseconds(100))
        samples.back() = {now, _batch.transferred};
    else
        samples.emplace_back(now, _batch.transferred);
    // Keep one sample at or before the window's start: the rate is measured from there.
    while (samples.size() > 2 && now - samples[1].first >= kRateWindow) samples.pop_front();
}

void UploadPageState::_enterAsset(const ItemRef& item) {
    if (!item) return;
    const std::string& key = item->fileName.empty() ? item->assetId : item->fileName;
    if (key.empty() || key == _assetKey) return;  // nothing tells the assets apart
    const bool started = _assetKeyOpen;           // a start event without an item began this asset
    _assetKeyOpen = false;
    _assetKey = key;
    if (started) return;
    _currentAssetIndex = _currentAssetIndex.get() + 1;
    _previewPicture = item->picture;
    _assetDoneBytes = 0;
    _sentBytes = 0;
}

void UploadPageState::onUploadEvent(const UploadEvent& event) {
    const ItemRef item = std::visit(
        [](const auto& e) -> ItemRef {
            if constexpr (requires { e.item; })
                return e.item;
            else
                return nullptr;
        },
        event);
    if (_tracker) _tracker->apply(event);
    if (item && item->filePath && _stall && !_stall->knows(item->fileId))
        _stall->addFile(item->fileId, item->fileSize);
    // A file counts as whole once, however often the device says so.
    auto fileDone = [&](int64_t size) {
        if (item && !_doneFiles.insert(item).second) return;
        _assetDoneBytes += size;
        _batch.doneBytes += size;
        if (_stall && item) _stall->confirmed(item->fileId, _now());
    };
    std::visit(
        Overloaded{
            [&](const event::AssetAnnounced& e) { _assetSizes.push_back(e.totalBytes); },
            [&](const event::FileProgress& e) {
                _enterAsset(item);
                _uploadStatus = UploadStatus::uploading;
                // The chunk's end offset says where the file stands, also when a resend
                // began again at 0; only bytes beyond the furthest offset sent are new.
                const int64_t at = e.offset;
                if (item) {
                    int64_t& furthest = _furthest[item->fileId];
                    _noteTransferred(at - furthest);
                    furthest = std::max(furthest, at);
                    if (_stall) _stall->sent(item->fileId, at - e.sent, at, _now());
                } else {
                    _noteTransferred(e.sent);
                }
                _sentBytes = at;
            },
            [&](const event::FileResumed& e) {
                _enterAsset(item);
                _uploadStatus = UploadStatus::uploading;
                if (item) {
                    int64_t& furthest = _furthest[item->fileId];
                    furthest = std::max(furthest, e.breakPoint);  // held already: not sent now
                    if (_stall) _stall->acknowledged(item->fileId, e.breakPoint, _now());
                }
                _sentBytes = e.breakPoint;
            },
            [&](const event::FileConfirmed&) {
                // The file is whole at the device: it counts for the asset and for the
                // batch.
                _enterAsset(item);
                fileDone(item ? item->fileSize : _sentBytes.get());
                _sentBytes = 0;
                _progressChanged();
            },
            [&](const event::SessionEnded&) {
                if (_tracker)
                    _writeReceipt(_tracker->complete() ? "complete" : "incomplete",
                                  _tracker->complete()
                                      ? ""
                                      : "the device ended the session before every "
                                        "asset was delivered");
                _uploadStatus = UploadStatus::end;
                _assetSizes.clear();
                _uploadActive = false;
                _batch.finished = _now();
                _stall.reset();
                _stallTimer.cancel();
                _host.redraw();
            },
            [&](const event::AssetStarted& e) {
                if (item) {
                    _enterAsset(item);
                } else {
                    _assetKeyOpen = true;
                    _currentAssetIndex = _currentAssetIndex.get() + 1;
                    _previewPicture = e.picture;
                    _assetDoneBytes = 0;
                    _sentBytes = 0;
                }
                _progressChanged();
            },
            [&](const event::AssetSkipped& e) {  // an asset could not be measured: left out
                showMessageBar(texts::assetSkipped + e.path + " (" + e.reason + ")");
                auto it = std::find_if(_batch.assetBytes.begin(), _batch.assetBytes.end(),
                                       [&](const auto& a) { return a.first == e.picture; });
                if (it != _batch.assetBytes.end()) {
                    _batch.assets -= 1;
                    _batch.totalBytes -= it->second;
                    _batch.assetBytes.erase(it);
                } else if (!_batchMeasured) {
                    _skippedPictures.insert(e.picture);
                }
                _host.redraw();
            },
            [&](const event::FileFailed& e) {  // a file was given up
                _enterAsset(item);
                showMessageBar(texts::fileFailed + e.path + " (" + e.reason + ")");
                if (item) _batch.totalBytes -= item->fileSize;
                _sentBytes = 0;
                _host.redraw();
            },
            [&](const event::SessionRefused& e) {
                _writeReceipt("bind failed", e.reason);
                showMessageBar(texts::uploadRefused + e.reason);
                _uploadActive = false;
                _batch = Batch{};
                _stall.reset();
                _stallTimer.cancel();
                _host.redraw();
            },
            [&](const event::SessionStopped& e) {  // stopped by a disconnect
                _writeReceipt("incomplete", e.reason.empty() ? "the session stopped" : e.reason);
                _uploadActive = false;
                _stall.reset();
                _stallTimer.cancel();
            },
            [&](const event::FileAlreadyHeld&) {
                _enterAsset(item);
                if (item) fileDone(item->fileSize);
                _sentBytes = 0;  // bytes sent of it before now are inside the whole file
                _progressChanged();
            },
            [&](const event::DeviceProgress&) {},
        },
        event);
}

// ---------------------------------------------------------------- derived

const char* UploadPageState::titleText() const {
    return _connectStatus == ConnectStatus::connected ? texts::titleConnected : texts::titleLogin;
}

const std::vector<std::string>* UploadPageState::imagesList() const {
    return findSubfolderFiles(_subfolderFiles, _folderPath, "images");
}

const std::vector<std::string>* UploadPageState::videosList() const {
    return findSubfolderFiles(_subfolderFiles, _folderPath, "videos");
}

UploadPageState::MediaArea UploadPageState::mediaArea() const {
    if (_listing) return MediaArea::listing;
    if (_subfolderPaths.empty()) return MediaArea::chooseHint;
    if (!imagesList()) return MediaArea::emptyHint;
    return MediaArea::grid;
}

std::string UploadPageState::imagePath(const std::string& name) const {
    return joinPath(joinPath(_folderPath, "images"), name);
}

std::optional<std::string> UploadPageState::previewPath() const {
    if (_currentAssetIndex.get() < 0 || !imagesList() || _previewPicture.empty())
        return std::nullopt;
    return imagePath(_previewPicture);
}

const char* UploadPageState::statusText() const {
    switch (_uploadStatus.get()) {
        case UploadStatus::wait:
            return texts::statusWait;
        case UploadStatus::uploading:
            return texts::statusUploading;
        case UploadStatus::end:
            return texts::statusEnd;
    }
    return texts::statusWait;
}

std::optional<double> UploadPageState::assetFraction() const {
    const int64_t index = _currentAssetIndex.get();
    if (index < 0 || index >= static_cast<int64_t>(_assetSizes.size())) return std::nullopt;
    const int64_t total = _assetSizes[static_cast<size_t>(index)];
    if (total <= 0) return std::nullopt;
    const double fraction =
        static_cast<double>(_assetDoneBytes + _sentBytes.get()) / static_cast<double>(total);
    return std::clamp(fraction, 0.0, 1.0);
}

std::string UploadPageState::percentText() const {
    if (_uploadStatus.get() != UploadStatus::uploading) return {};
    const auto fraction = assetFraction();
    if (!fraction) return {};
    char out[16];
    std::snprintf(out, sizeof out, "%.2f%%", *fraction * 100.0);
    return out;
}

bool UploadPageState::showsBar() const {
    return _uploadStatus.get() == UploadStatus::uploading && assetFraction().has_value() &&
           _assetDoneBytes + _sentBytes.get() != 0;
}

std::optional<double> UploadPageState::rate() const {
    const auto now = _now();
    if (_batch.samples.empty() || now - _batch.started < std::chrono::seconds(1))
        return std::nullopt;
    // Bytes over the last kRateWindow up to now (not up to the last chunk): a pause shows as a
    // falling rate, a burst into the socket's buffer is spread over the whole window.
    const auto windowStart =
        std::max(_batch.started, now - std::chrono::duration_cast<Clock::duration>(kRateWindow));
    int64_t before = 0;
    for (const auto& [when, bytes] : _batch.samples) {
        if (when > windowStart) break;
        before = bytes;
    }
    const double seconds = std::chrono::duration<double>(now - windowStart).count();
    if (seconds <= 0) return std::nullopt;
    return static_cast<double>(_batch.transferred - before) / seconds;
}

std::string UploadPageState::detailText() const {
    if (_batch.assets <= 0 || _uploadStatus.get() == UploadStatus::wait) return {};
    const int64_t sent = std::min(_batch.doneBytes + _sentBytes.get(), _batch.totalBytes);
    if (_uploadStatus.get() == UploadStatus::end) {
        const auto took =
            std::chrono::duration_cast<std::chrono::seconds>(_batch.finished - _batch.started);
        return std::to_string(_batch.assets) + " 个资源 · " + formatBytes(_batch.totalBytes) +
               " · 用时 " + formatDuration(std::chrono::duration<double>(took).count());
    }
    const int64_t shown =
        std::clamp<int64_t>(_currentAssetIndex.get() + 1, 1, std::max<int64_t>(_batch.assets, 1));
    std::string line = "资源 " + std::to_string(shown) + " / " + std::to_string(_batch.assets) +
                       " · " + formatBytes(sent) + " / " + formatBytes(_batch.totalBytes);
    const auto r = rate();
    if (!r) {
        line += " · -- /s";
    } else {
        line += " · " + formatBytes(static_cast<int64_t>(*r)) + "/s";
        if (*r > 0) {
            const double left =
                static_cast<double>(std::max<int64_t>(_batch.totalBytes - sent, 0)) / *r;
            line += " · 剩余 " + formatDuration(left);
        }
    }
    return line;
}

}  // namespace orvel
