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
      _journalOpener(BatchResume::open),
      _host(host),
      _now(std::move(now)),
      _redrawTimer(eventLoop().get_executor()),
      _stallTimer(eventLoop().get_executor()) {
    // Each observable redraws the status card's parts that watch it.
    _uploadStatus.watch([this](const UploadStatus&) { _host.redraw(); });
    setUploadHandlerControllerListener();
}

UploadPageState::~UploadPageState() {
    if (_uploadActive) _writeReceipt("interrupted", "the window was closed during the upload");
    // A window closed mid-batch leaves the journal as far as the device got: the next run of the
    // folder goes on from there.
    if (_sessionJournal) _sessionJournal->finishNow();
    _desktop.end(DesktopProgress::End::left);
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
    _stallWatched = false;
    _stallTimer.cancel();
}

void UploadPageState::_beginSession() {
    ++_session;
    setUploadHandlerControllerListener();
    const auto* images = imagesList();
    const auto* videos = videosList();
    BatchTracker::Options options;
    options.measure = false;  // the worker measures; no disk work on this thread
    options.stallLimit = _stallLimit;
    options.rateWindow = kRateWindow;
    options.now = _now;
    _tracker =
        std::make_shared<BatchTracker>(_folderPath, images ? *images : std::vector<std::string>{},
                                       videos ? *videos : std::vector<std::string>{}, options);
    _tracker->restartClock();
    _tiles.begin();
    _batchMeasured = false;
    _receiptDue = true;
    _stallWatched = true;
    _armStallCheck();
    _desktop.begin();
}

void UploadPageState::_desktopProgressChanged() {
    if (!_tracker || !_desktop.active()) return;
    const int64_t total = _batchMeasured ? _tracker->totalBytes() : 0;
    const double fraction =
        total > 0 ? static_cast<double>(_tracker->positionBytes()) / static_cast<double>(total) : 0;
    _desktop.update(fraction, _tracker->stallRule().idle(_now()) >= kPausedAfter);
}

void UploadPageState::_onBatchMeasured(const std::vector<int64_t>& sizes) {
    if (!_tracker) return;
    _tracker->setPlannedSizes(sizes);
    _batchMeasured = true;
    _desktopProgressChanged();
    _host.redraw();
}

void UploadPageState::_armStallCheck() {
    _stallTimer.expires_after(
        std::min<std::chrono::milliseconds>(std::chrono::milliseconds(500), _stallLimit / 4));
    _stallTimer.async_wait([this, alive = _alive](const asio::error_code& ec) {
        if (ec || !*alive || !_stallWatched) return;
        if (_checkStall()) return;
        _desktopProgressChanged();  // a link being made again holds the bar
        _host.redraw();             // the rate and time left move on also while no byte comes
        _armStallCheck();
    });
}

bool UploadPageState::_checkStall() {
    if (!_stallWatched || !_tracker || !_tracker->stalled()) return false;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(_stallLimit).count();
    logPrint("上传无进展超过 " + std::to_string(seconds) + " 秒, 结束本次上传 ===========");
    _writeReceipt("stalled",
                  "no new bytes reached the device for " + std::to_string(seconds) + " seconds");
    // The link goes down with the session; the device card stays, the next press reconnects.
    // No stop event will reach the grid after this: the tile under way is let go here.
    _tiles.apply(event::SessionStopped{_tiles.session(), "stalled"});
    _desktop.end(DesktopProgress::End::failed);
    _endSessionEvents();
    _finishJournal();
    Utils::closeConnect();
    _uploadActive = false;
    _uploadStatus = UploadStatus::wait;
    _tracker.reset();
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
        _lookForJournal();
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
    _desktop.end(DesktopProgress::End::left);
    _receiptFolder.reset();
    _endSessionEvents();  // what the ended session still has queued must not reach the card
    _finishJournal();
    _dropJournal();
    Utils::closeConnect();
    _folderSelected = false;
    _connectStatus = ConnectStatus::notConnect;
    _folderPath.clear();
    _uploadStatus = UploadStatus::wait;
    _tracker.reset();
    _codeController.clear();
    _subfolderPaths.clear();
    _subfolderFiles.clear();
    _tiles.clear();
    _checking = false;
    _uploadActive = false;
    _listing = false;
    _listGeneration->fetch_add(1);
    _host.redraw();
    showMessageBar(texts::disconnected);
}

// ---------------------------------------------------------------- folder

void UploadPageState::_selectFilePath() {
    // The grid is the running batch's map: another folder waits until the batch is through.
    if (_uploadActive || Utils::sessionRunning()) {
        showMessageBar(texts::uploadBusy);
        return;
    }
    _host.pickFolder([this, alive = _alive](std::optional<std::string> path) {
        if (!*alive) return;
        // The upload may have been started while the picker was open.
        if (path && (_uploadActive || Utils::sessionRunning())) {
            showMessageBar(texts::uploadBusy);
            return;
        }
        _onFolderPicked(std::move(path));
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
        // The card is the chosen folder's from now on: an ended session's status, counts, detail
        // line, preview (a name that would now be looked up in this folder) and receipt go.
        _uploadStatus = UploadStatus::wait;
        _tracker.reset();
        _receiptFolder.reset();
    }
    _subfolderPaths.clear();
    _subfolderFiles.clear();
    _tiles.clear();
    _checking = false;
    _dropJournal();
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
    _planTiles(generation);
    _lookForJournal();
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
    // What the session will send, for "asset i of n" and the batch's bytes: measured on the
    // worker, the line appears when the sizes are known.
    auto& loop = eventLoop();
    _worker->post([this, alive = _alive, &loop, session = _session, folder = _folderPath, pictures,
                   movies] {
        auto sizes =
            std::make_shared<std::vector<int64_t>>(measurePlannedSizes(folder, pictures, movies));
        asio::post(loop, [this, alive, session, sizes] {
            if (*alive && session == _session) _onBatchMeasured(*sizes);
        });
    });
    _host.redraw();
    // The batch's journal names the session: the one found for the offer, else taken now on the
    // worker.
    _resumeOffer.clear();
    if (_resume && !_lookingForJournal) {
        auto journal = std::exchange(_resume, nullptr);
        ++_journalGeneration;
        _startSending(std::move(journal), std::move(pictures), std::move(movies));
        return;
    }
    _resume.reset();
    _lookingForJournal = false;
    _takeJournal({}, [this, session = _session, pictures = std::move(pictures),
                      movies = std::move(movies)](std::shared_ptr<BatchResume> journal) mutable {
        if (session != _session || !_uploadActive) return;  // ended or left meanwhile
        _startSending(std::move(journal), std::move(pictures), std::move(movies));
    });
}

void UploadPageState::_writeReceipt(const std::string& outcome, const std::string& reason) {
    if (!_tracker || !_receiptDue) return;
    _receiptDue = false;
    // The worker writes a copy: the screen still shows (and feeds) its own.
    auto tracker = std::make_shared<BatchTracker>(*_tracker);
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
        _receiptFolder = _receipts->jobs.back().file.parent_path();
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

void UploadPageState::onUploadEvent(const UploadEvent& event) {
    if (_tracker) _tracker->apply(event, false);  // the screen prints no JSON lines
    if (_tiles.apply(event)) _progressChanged();
    _desktopOnEvent(event);
    std::visit(Overloaded{
                   [&](const event::FileProgress&) {
                       _uploadStatus = UploadStatus::uploading;
                       _progressChanged();
                   },
                   [&](const event::FileResumed&) {
                       _uploadStatus = UploadStatus::uploading;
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
                       _uploadActive = false;
                       _finishJournal();
                       _stallWatched = false;
                       _stallTimer.cancel();
                       _host.redraw();
                   },
                   [&](const event::AssetSkipped& e) {  // an asset could not be measured: left out
                       showMessageBar(texts::assetSkipped + printable(e.path) + " (" +
                                      printable(e.reason) + ")");
                       _host.redraw();
                   },
                   [&](const event::FileFailed& e) {  // a file was given up
                       showMessageBar(texts::fileFailed + e.path + " (" + e.reason + ")");
                       _host.redraw();
                   },
                   [&](const event::SessionRefused& e) {
                       _writeReceipt("bind failed", e.reason);
                       showMessageBar(texts::uploadRefused + e.reason);
                       _uploadActive = false;
                       _finishJournal();
                       _tracker.reset();
                       _stallWatched = false;
                       _stallTimer.cancel();
                       _host.redraw();
                   },
                   [&](const event::SessionStopped& e) {  // stopped by a disconnect
                       _writeReceipt("incomplete",
                                     e.reason.empty() ? "the session stopped" : e.reason);
                       _uploadActive = false;
                       _finishJournal();
                       _stallWatched = false;
                       _stallTimer.cancel();
                   },
                   [&](const auto&) { _progressChanged(); },
               },
               event);
}

void UploadPageState::_desktopOnEvent(const UploadEvent& event) {
    using End = DesktopProgress::End;
    if (std::holds_alternative<event::FileFailed>(event)) {
        _desktop.fileFailed();
    } else if (std::holds_alternative<event::SessionEnded>(event)) {
        _desktop.end(_tracker && _tracker->complete() ? End::complete : End::failed);
    } else if (std::holds_alternative<event::SessionRefused>(event) ||
               std::holds_alternative<event::SessionStopped>(event)) {
        _desktop.end(End::failed);  // the engine gave the session up
    } else {
        _desktopProgressChanged();
    }
}

void UploadPageState::_openReceiptFolder() {
    if (!_receiptFolder) return;
    const std::string url = fileUrl(*_receiptFolder);
    _host.openUrl(url, [this, alive = _alive, folder = *_receiptFolder](bool opened) {
        if (*alive && !opened)
            showMessageBar(texts::openReceiptsFailed + printable(pathToUtf8(folder)));
    });
}

// ---------------------------------------------------------------- derived

bool UploadPageState::offersReceiptFolder() const {
    return _receiptFolder && !_uploadActive;
}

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
    if (currentAssetIndex() < 0 || !imagesList() || _tracker->currentPicture().empty())
        return std::nullopt;
    return imagePath(_tracker->currentPicture());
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

int64_t UploadPageState::currentAssetIndex() const {
    return _tracker ? _tracker->assetsStarted() - 1 : -1;
}

int64_t UploadPageState::currentFileOffset() const {
    return _tracker ? _tracker->currentFileOffset() : 0;
}

std::optional<double> UploadPageState::assetFraction() const {
    // What comes after the session's end belongs to no asset on the card.
    if (!_tracker || _tracker->ended()) return std::nullopt;
    return _tracker->assetFraction();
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
    const auto fraction = assetFraction();
    return _uploadStatus.get() == UploadStatus::uploading && fraction && *fraction > 0;
}

std::optional<double> UploadPageState::rate() const {
    return _tracker ? _tracker->rate() : std::nullopt;
}

std::string UploadPageState::detailText() const {
    if (offersResume()) return _resumeOffer;
    if (!_tracker || !_batchMeasured || _uploadStatus.get() == UploadStatus::wait) return {};
    const int64_t assets = _tracker->assetsToSend();
    if (assets <= 0) return {};
    const int64_t total = _tracker->totalBytes();
    const int64_t sent = std::min(_tracker->positionBytes(), total);
    if (_uploadStatus.get() == UploadStatus::end) {
        return std::to_string(assets) + " 个资源 · " + formatBytes(total) + " · 用时 " +
               formatDuration(std::floor(_tracker->seconds()));
    }
    const int64_t shown = std::clamp<int64_t>(_tracker->assetsStarted(), 1, assets);
    std::string line = "资源 " + std::to_string(shown) + " / " + std::to_string(assets) + " · " +
                       formatBytes(sent) + " / " + formatBytes(total);
    const auto r = rate();
    if (!r) {
        line += " · -- /s";
    } else {
        line += " · " + formatBytes(static_cast<int64_t>(*r)) + "/s";
        if (*r > 0) {
            const double left = static_cast<double>(std::max<int64_t>(total - sent, 0)) / *r;
            line += " · 剩余 " + formatDuration(left);
        }
    }
    return line;
}

}  // namespace orvel
