#include "app/pages/upload_page.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>

#include "core/base/print.h"
#include "core/connection/upload_item.h"
#include "core/upload/utils.h"

namespace orvel {

namespace {

// The rate looks this far back; long enough to smooth the gaps between files.
constexpr auto kRateWindow = std::chrono::seconds(3);

Json outcomeOf(const char* key, const char* text) {
    Json out = Json::object();
    out[key] = text;
    return out;
}

std::string textOf(const Json& value) {
    return value.is_string() ? value.get<std::string>() : jsonToLogText(value);
}

}  // namespace

std::string formatBytes(int64_t bytes) {
    static const char* units[] = {"B", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(std::max<int64_t>(bytes, 0));
    int unit = 0;
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    char out[32];
    if (unit == 0)
        std::snprintf(out, sizeof out, "%" PRId64 " B", std::max<int64_t>(bytes, 0));
    else
        std::snprintf(out, sizeof out, "%.1f %s", value, units[unit]);
    return out;
}

std::string formatDuration(std::chrono::seconds d) {
    const long long total = std::max<long long>(d.count(), 0);
    const long long h = total / 3600, m = (total / 60) % 60, s = total % 60;
    char out[32];
    if (h > 0)
        std::snprintf(out, sizeof out, "%lld:%02lld:%02lld", h, m, s);
    else
        std::snprintf(out, sizeof out, "%lld:%02lld", m, s);
    return out;
}

_UploadPageState::_UploadPageState(PageHost& host, std::function<Clock::time_point()> now)
    : _connector(&Utils::connectDeviceByShareToken),
      _host(host),
      _now(std::move(now)),
      _redrawTimer(eventLoop().get_executor()) {
    // Each observable redraws the status card's parts that watch it.
    _sentBytes.watch([this](const int64_t&) { _progressChanged(); });
    _uploadStatus.watch([this](const UploadStatus&) { _host.redraw(); });
    _currentAssetIndex.watch([this](const int64_t&) { _progressChanged(); });
    setUploadHandlerControllerListener();
}

_UploadPageState::~_UploadPageState() { *_alive = false; }

void _UploadPageState::_progressChanged() {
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

void _UploadPageState::setUploadHandlerControllerListener() {
    // Never cancelled: the screen lives as long as the program. The flag only guards tests,
    // which build several screens in one process.
    _listenerId = Utils::handlerController().listen([this, alive = _alive](const MsCmdPtr& event) {
        if (*alive) onUploadEvent(event);
    });
}

// ---------------------------------------------------------------- connecting

void _UploadPageState::_connect() {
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

Awaitable<void> _UploadPageState::_connectAttempt(std::string code) {
    auto alive = _alive;
    std::string server;
    int redirects = 0;
    for (;;) {
        Json outcome;
        try {
            outcome = co_await _connector(server, code);
        } catch (...) {
            // The failure goes to the log; the screen must not stay stuck in `connecting`.
            reportUncaught(std::current_exception());
            if (!*alive) co_return;
            _finishConnect(outcomeOf("undefineErr", texts::undefineError));
            co_return;
        }
        if (!*alive) co_return;
        if (outcome.is_object() && !outcome.empty() && outcome.begin().key() == "newIp") {
            if (++redirects > kMaxServerRedirects) {
                logPrint("管理服务器重定向次数过多, 停止连接: " + std::to_string(redirects) + " ===========");
                _finishConnect(outcomeOf("connectFail", texts::noNetwork));
                co_return;
            }
            server = textOf(outcome.begin().value());
            continue;
        }
        _finishConnect(outcome);
        co_return;
    }
}

void _UploadPageState::_finishConnect(const Json& outcome) {
    const std::string key = outcome.is_object() && !outcome.empty() ? outcome.begin().key() : "";
    if (key == "connectSuccess") {
        _xid = outcome.contains("xid") ? textOf(outcome["xid"]) : "";
        _ip = outcome.contains("ip") ? textOf(outcome["ip"]) : "";
        _host.addGlyphs(_xid + _ip);
        _connectStatus = ConnectStatus::connected;
        _host.redraw();
        return;
    }
    // connectFail, tokenExpired, undefineErr, and anything unexpected: tell and let the user retry.
    const std::string text = key.empty() ? texts::undefineError : textOf(outcome.begin().value());
    showMessageBar(text);
    _connectStatus = ConnectStatus::notConnect;
    _host.redraw();
}

void _UploadPageState::_showErrorDialog() {
    _host.showDialog(texts::errorTitle, texts::errorEmptyCode, texts::errorButton);
}

void _UploadPageState::showMessageBar(const std::string& text) {
    _host.addGlyphs(text);
    _host.showMessageBar(text, std::chrono::seconds(2));
}

void _UploadPageState::_disconnect() {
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
    _host.redraw();
    showMessageBar(texts::disconnected);
}

// ---------------------------------------------------------------- folder

void _UploadPageState::_selectFilePath() {
    _host.pickFolder([this, alive = _alive](std::optional<std::string> path) {
        if (*alive) _onFolderPicked(std::move(path));
    });
}

void _UploadPageState::_onFolderPicked(std::optional<std::string> path) {
    if (path) {
        _folderPath = *path;
        showMessageBar(texts::folderChosen);
    }
    _subfolderPaths.clear();
    _subfolderFiles.clear();
    if (!path) return;
    std::error_code ec;
    if (!std::filesystem::is_directory(pathFromUtf8(_folderPath), ec)) {
        logPrint("选择的文件夹不存在");
        return;
    }
    FolderListing listing;
    try {
        listFolderInto(_folderPath, listing);
    } catch (...) {
        // What was gathered stays; the folder does not count as chosen.
        _subfolderPaths = std::move(listing.subfolderPaths);
        _subfolderFiles = std::move(listing.subfolderFiles);
        reportUncaught(std::current_exception());
        return;
    }
    _subfolderPaths = std::move(listing.subfolderPaths);
    _subfolderFiles = std::move(listing.subfolderFiles);
    // The grid's order, once: the upload and the preview use the same list.
    if (auto* images = findSubfolderFiles(_subfolderFiles, _folderPath, "images")) sortImagesList(*images);
    _host.addGlyphs(_folderPath);
    for (const auto& [sub, names] : _subfolderFiles)
        for (const auto& name : names) _host.addGlyphs(name);
    _folderSelected = true;
    _host.redraw();
    logPrint("子文件夹路径: " + listText(_subfolderPaths));
    logPrint("子文件夹下的文件: " + mapText(_subfolderFiles));
}

// ---------------------------------------------------------------- upload

void _UploadPageState::_uploadFile() {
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

    _resetProgress();
    _uploadActive = true;
    // What the session will send, for "asset i of n" and the batch's bytes.
    for (const auto& asset : planAssets(_folderPath, pictures, movies)) {
        int64_t bytes = 0;
        for (const auto& file : asset.files) {
            std::error_code ec;
            const auto size = std::filesystem::file_size(file.path, ec);
            if (!ec) bytes += static_cast<int64_t>(size);
        }
        _batch.assets += 1;
        _batch.totalBytes += bytes;
        _batch.assetBytes.emplace_back(asset.picture, bytes);
    }
    _batch.started = _now();
    _batch.samples.emplace_back(_batch.started, 0);
    _host.redraw();
    spawnDetached(eventLoop().get_executor(),
                  Utils::sendFile(_folderPath, std::move(pictures), std::move(movies)));
}

void _UploadPageState::_resetProgress() {
    _currentAssetIndex = -1;
    _assetSizes.clear();
    _sentBytes = 0;
    _assetDoneBytes = 0;
    _previewPicture.clear();
    _batch = Batch{};
}

int64_t _UploadPageState::_intParam(const MsCmdPtr& event, const char* key, bool* present) {
    *present = false;
    std::optional<Json> value;
    try {
        value = event->getParam(key);
    } catch (...) {
        return 0;
    }
    if (!value || !value->is_number_integer()) return 0;
    *present = true;
    return value->get<int64_t>();
}

void _UploadPageState::_noteTransferred(int64_t bytes) {
    _batch.transferred += bytes;
    const auto now = _now();
    // One sample per 50 ms is plenty; chunks come far more often on a fast link.
    auto& samples = _batch.samples;
    if (samples.size() >= 2 && now - samples[samples.size() - 2].first < std::chrono::milliseconds(50))
        samples.back() = {now, _batch.transferred};
    else
        samples.emplace_back(now, _batch.transferred);
    while (_batch.samples.size() > 2 && now - _batch.samples[1].first >= kRateWindow)
        _batch.samples.pop_front();
}

void _UploadPageState::onUploadEvent(const MsCmdPtr& event) {
    if (!event) return;
    const auto item = event->hasUploadItemParam() ? event->uploadItemParam() : nullptr;
    auto textParam = [&event](const char* key) -> std::string {
        try {
            auto v = event->getParam(key);
            return v ? textOf(*v) : std::string();
        } catch (...) {
            return {};
        }
    };
    switch (event->type) {
        case 1001: {
            bool hasSize = false, hasLength = false, hasBreak = false;
            const int64_t fileSize = _intParam(event, "fileSize", &hasSize);
            const int64_t sendLength = _intParam(event, "sendLength", &hasLength);
            const int64_t breakPoint = _intParam(event, "breakPoint", &hasBreak);
            if (hasSize) {
                _assetSizes.push_back(fileSize);
            } else if (hasLength) {
                _uploadStatus = UploadStatus::uploading;
                _noteTransferred(sendLength);
                _sentBytes = _sentBytes.get() + sendLength;
            } else if (hasBreak) {
                _uploadStatus = UploadStatus::uploading;
                _sentBytes = breakPoint;
            }
            break;
        }
        case 1002: {
            // The file is whole at the device: it counts for the asset and for the batch.
            const int64_t size = item ? item->fileSize : _sentBytes.get();
            _assetDoneBytes += size;
            _batch.doneBytes += size;
            _sentBytes = 0;
            _progressChanged();
            break;
        }
        case 1011:
            _uploadStatus = UploadStatus::end;
            _assetSizes.clear();
            _uploadActive = false;
            _batch.finished = _now();
            _host.redraw();
            break;
        case 70000:  // kEventAssetStart
            _currentAssetIndex = _currentAssetIndex.get() + 1;
            _previewPicture = textParam("picture");
            _assetDoneBytes = 0;
            _sentBytes = 0;
            _progressChanged();
            break;
        case 70001: {  // an asset could not be measured and is left out
            const std::string path = textParam("path");
            showMessageBar(texts::assetSkipped + path + " (" + textParam("reason") + ")");
            const std::string picture = textParam("picture");
            auto it = std::find_if(_batch.assetBytes.begin(), _batch.assetBytes.end(),
                                   [&](const auto& a) { return a.first == picture; });
            if (it != _batch.assetBytes.end()) {
                _batch.assets -= 1;
                _batch.totalBytes -= it->second;
                _batch.assetBytes.erase(it);
            }
            _host.redraw();
            break;
        }
        case 70002:  // a file was given up
            showMessageBar(texts::fileFailed + textParam("path") + " (" + textParam("reason") + ")");
            if (item) _batch.totalBytes -= item->fileSize;
            _sentBytes = 0;
            _host.redraw();
            break;
        case 70003:  // the engine refused the session
            showMessageBar(texts::uploadRefused + textParam("reason"));
            _uploadActive = false;
            _batch = Batch{};
            _host.redraw();
            break;
        case 70004:  // the session was stopped by a disconnect
            _uploadActive = false;
            break;
        case 70005:  // the device held the whole file already
            if (item) {
                _assetDoneBytes += item->fileSize;
                _batch.doneBytes += item->fileSize;
            }
            _progressChanged();
            break;
        default:
            break;
    }
}

// ---------------------------------------------------------------- derived

const char* _UploadPageState::titleText() const {
    return _connectStatus == ConnectStatus::connected ? texts::titleConnected : texts::titleLogin;
}

const std::vector<std::string>* _UploadPageState::imagesList() const {
    return findSubfolderFiles(_subfolderFiles, _folderPath, "images");
}

const std::vector<std::string>* _UploadPageState::videosList() const {
    return findSubfolderFiles(_subfolderFiles, _folderPath, "videos");
}

_UploadPageState::MediaArea _UploadPageState::mediaArea() const {
    if (_subfolderPaths.empty()) return MediaArea::chooseHint;
    if (!imagesList()) return MediaArea::emptyHint;
    return MediaArea::grid;
}

std::string _UploadPageState::imagePath(const std::string& name) const {
    return joinPath(joinPath(_folderPath, "images"), name);
}

std::optional<std::string> _UploadPageState::previewPath() const {
    if (_currentAssetIndex.get() < 0 || !imagesList() || _previewPicture.empty()) return std::nullopt;
    return imagePath(_previewPicture);
}

const char* _UploadPageState::statusText() const {
    switch (_uploadStatus.get()) {
        case UploadStatus::wait: return texts::statusWait;
        case UploadStatus::uploading: return texts::statusUploading;
        case UploadStatus::end: return texts::statusEnd;
    }
    return texts::statusWait;
}

std::optional<double> _UploadPageState::assetFraction() const {
    const int64_t index = _currentAssetIndex.get();
    if (index < 0 || index >= static_cast<int64_t>(_assetSizes.size())) return std::nullopt;
    const int64_t total = _assetSizes[static_cast<size_t>(index)];
    if (total <= 0) return std::nullopt;
    const double fraction = static_cast<double>(_assetDoneBytes + _sentBytes.get()) / static_cast<double>(total);
    return std::clamp(fraction, 0.0, 1.0);
}

std::string _UploadPageState::percentText() const {
    if (_uploadStatus.get() != UploadStatus::uploading) return {};
    const auto fraction = assetFraction();
    if (!fraction) return {};
    char out[16];
    std::snprintf(out, sizeof out, "%.2f%%", *fraction * 100.0);
    return out;
}

bool _UploadPageState::showsBar() const {
    return _uploadStatus.get() == UploadStatus::uploading && assetFraction().has_value() &&
           _assetDoneBytes + _sentBytes.get() != 0;
}

std::optional<double> _UploadPageState::rate() const {
    if (_batch.samples.size() < 2) return std::nullopt;
    const auto& first = _batch.samples.front();
    const auto& last = _batch.samples.back();
    const double seconds = std::chrono::duration<double>(last.first - first.first).count();
    if (seconds < 0.25) return std::nullopt;
    return static_cast<double>(last.second - first.second) / seconds;
}

std::string _UploadPageState::detailText() const {
    if (_batch.assets <= 0 || _uploadStatus.get() == UploadStatus::wait) return {};
    const int64_t sent = std::min(_batch.doneBytes + _sentBytes.get(), _batch.totalBytes);
    if (_uploadStatus.get() == UploadStatus::end) {
        const auto took = std::chrono::duration_cast<std::chrono::seconds>(_batch.finished - _batch.started);
        return std::to_string(_batch.assets) + " 个资源 · " + formatBytes(_batch.totalBytes) + " · 用时 " +
               formatDuration(took);
    }
    const int64_t shown = std::clamp<int64_t>(_currentAssetIndex.get() + 1, 1, std::max<int64_t>(_batch.assets, 1));
    std::string line = "资源 " + std::to_string(shown) + " / " + std::to_string(_batch.assets) + " · " +
                       formatBytes(sent) + " / " + formatBytes(_batch.totalBytes);
    const auto r = rate();
    if (r && *r > 0) {
        line += " · " + formatBytes(static_cast<int64_t>(*r)) + "/s";
        const double left = static_cast<double>(_batch.totalBytes - sent) / *r;
        line += " · 剩余 " + formatDuration(std::chrono::seconds(static_cast<int64_t>(left + 0.5)));
    } else {
        line += " · -- /s";
    }
    return line;
}

}  // namespace orvel
