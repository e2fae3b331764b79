#include <chrono>
#include <utility>

#include "core/base/print.h"
#include "core/base/printable.h"
#include "core/base/timing.h"
#include "core/base/uuid.h"
#include "core/protocol/utf8.h"
#include "core/upload/engine_state.h"
#include "core/upload/file_reader.h"
#include "core/upload/folder_model.h"
#include "core/upload/upload_engine.h"

// GCC 12 reports asio's coroutine frames as freed by a mismatched delete once a coroutine here
// grows another suspension point; asio's frames use its own new and delete in pairs.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace orvel {

namespace {

// Assets planned together are measured together: one hand-off to the file worker and back for
// the lot, not one per asset. Small files are read with the measuring (one opening each). An asset
// whose names cannot go on the wire is not touched.
struct PlannedBatch {
    std::vector<PlannedAsset> assets;
    std::vector<std::string> problems;  // per asset: why it cannot go, empty when it can
};

Awaitable<std::vector<std::vector<Measurement>>> measureAssets(
    std::filesystem::path folder, std::shared_ptr<const PlannedBatch> batch,
    std::shared_ptr<BatchDirs> dirs) {
    std::function<std::vector<std::vector<Measurement>>()> measure =
        [folder = std::move(folder), batch = std::move(batch), dirs = std::move(dirs)] {
            std::vector<std::vector<Measurement>> out(batch->assets.size());
            for (size_t a = 0; a < batch->assets.size(); ++a) {
                if (!batch->problems[a].empty()) continue;
                for (const auto& file : batch->assets[a].files) {
                    out[a].push_back(measureBatchFile(folder, file.path, dirs.get(), kChunkSize,
                                                      kChunkHeaderSize));
                }
            }
            return out;
        };
    auto measured = fileWorker().result(std::move(measure));
    co_return co_await std::move(measured);
}

// Assets measured in one hand-off once the first is on its way: few enough that what is read
// ahead of the bounded queue stays small (at most this many assets of small files).
constexpr size_t kMeasureBatchAssets = 8;

// The reply a device nearly always gives, {"breakPoint":N}, read without building a document;
// nothing when the payload has any other form.
std::optional<int64_t> plainBreakPoint(const MsCmd& reply) {
    constexpr std::string_view head = "{\"breakPoint\":";
    if (reply.params || !reply.binData) return std::nullopt;
    const std::string_view text(reinterpret_cast<const char*>(reply.binData->data()),
                                reply.binData->size());
    if (text.size() < head.size() + 2 || text.substr(0, head.size()) != head || text.back() != '}')
        return std::nullopt;
    const std::string_view digits = text.substr(head.size(), text.size() - head.size() - 1);
    // At most 18 digits, no leading zero: a JSON integer that fits.
    if (digits.empty() || digits.size() > 18 || (digits.size() > 1 && digits.front() == '0'))
        return std::nullopt;
    int64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// breakPoint of a 1000 reply: absent means 0; anything but a non-negative integer is no answer.
std::optional<int64_t> readBreakPoint(const MsCmdPtr& reply) {
    if (const auto plain = plainBreakPoint(*reply)) return plain;
    try {
        const auto value = reply->getParam("breakPoint");
        if (!value) return 0;
        if (value->is_number_unsigned()) {
            const auto v = value->get<uint64_t>();
            if (v <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v);
            return std::nullopt;
        }
        if (value->is_number_integer() && value->get<int64_t>() >= 0) return value->get<int64_t>();
    } catch (const std::exception& e) {
        logPrint(std::string("breakPoint 解析失败: ") + e.what());
    }
    return std::nullopt;
}

}  // namespace

// Ends a session that is still the running one: nothing of it stays queued, a producer waiting
// for room gives up, and the screen learns that it stopped (and why, when it was not the user).
void UploadEngine::_endSession(uint64_t session, const std::string& reason) {
    auto& s = *_s;
    if (s.runningSession != session) return;
    s.runningSession = 0;
    s.batchDirs.reset();  // held folders are let go with the session (a stick can be taken out)
    s.uploadItemQueue.queue().clear();
    s.uploadItemQueue.abandonWaiters();
    _emit(event::SessionStopped{session, reason});
}

// A command that goes again without progress pauses first, longer each time; the log gets one
// line when such a burst starts and one when progress ends it, not a line per try.
class UploadEngine::RetryPause {
  public:
    explicit RetryPause(detail::EngineState& s) : s_(s) {}

    bool quiet() const { return tries_ > 0; }

    Awaitable<void> pause(const std::string& reason) {
        auto& s = s_;
        const auto& t = s.timing;
        pause_ = tries_ == 0 ? t.retryPauseFirst : std::min(pause_ * 2, t.retryPauseMax);
        if (tries_ == 0) {
            logPrint(
                "设备命令未完成, 暂停后重发 (the command goes again after a pause growing from " +
                std::to_string(t.retryPauseFirst.count()) + " ms to " +
                std::to_string(t.retryPauseMax.count()) + " ms): " + reason);
        }
        ++tries_;
        auto timer = std::make_shared<asio::steady_timer>(s.ex, pause_);
        s.retryPause = timer;
        co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (s.retryPause == timer) s.retryPause.reset();
    }

    void progressed() {
        if (tries_ > 0) {
            logPrint("设备命令重发结束 (the device made progress again) after " +
                     std::to_string(tries_) + " pause(s)");
        }
        tries_ = 0;
    }

  private:
    detail::EngineState& s_;
    int tries_ = 0;
    std::chrono::milliseconds pause_{0};
};

Awaitable<void> UploadEngine::_sendingLoopBody(uint64_t session, uint64_t generation) {
    auto& s = *_s;
    auto stopped = [&s, session, generation] {
        return s.stopGeneration != generation || s.runningSession != session;
    };
    std::string lastAssetId;
    RetryPause retry(s);
    // The furthest offset the device reported for the head item: a higher one is progress.
    UploadItemPtr heldItem;
    int64_t held = -1;
    while (!stopped()) {
        auto next = co_await s.uploadItemQueue.getValue();
        if (stopped()) break;
        const UploadItemPtr item = next.value_or(nullptr);
        if (!retry.quiet()) {
            std::string line = "从异步队列中取到item: ";
            line.reserve(256);
            if (item) {
                item->msCmd->appendText(line);
                line.append(" ============== ").append(item->fileName).append("=========  ");
                line.append(item->assetId).append(" =============== ");
            } else {
                line.append("null ============== null=========  null =============== ");
            }
            logPrint(line);
        }
        if (!item) continue;
        if (item != heldItem) {
            heldItem = item;
            held = -1;
        }

        if (!item->assetId.empty() && item->assetId != lastAssetId) {
            lastAssetId = item->assetId;
            _emit(event::AssetStarted{session, item->assetId, item->picture, item});
        }
        auto link = s.connection;
        if (!link->checkAlive("byWindows")) {
            if (!retry.quiet()) logPrint("本地连接断开，进行重连 ================== ");
            co_await link->connectByWindows(s.deviceIp);
            if (stopped()) break;
        }
        prepareForTurn(s.ex, item, s.batchDirs);
        auto reply = co_await _sendMsCmd(item->msCmd);
        if (!retry.quiet()) {
            std::string line = "设备返回消息: ";
            line.reserve(192);
            if (reply) {
                reply->appendText(line);
            } else {
                line.append("null");
            }
            logPrint(line.append(" ====================================="));
        }
        if (stopped()) break;
        if (!reply) {
            co_await retry.pause("no reply to command " + std::to_string(item->msCmd->cmdId));
            continue;
        }

        const bool sessionEndItem = item->msCmd->type == 1011;
        switch (static_cast<DeviceReply>(reply->type)) {
            case DeviceReply::done:
            case DeviceReply::sessionStarted:
            case DeviceReply::accepted:
            case DeviceReply::acknowledged:
                s.uploadItemQueue.remove(item);
                retry.progressed();
                if (sessionEndItem) {
                    // The device took the session end as done: nothing else will answer it.
                    logPrint("发送完成 ========================= ");
                    s.runningSession = 0;
                    s.batchDirs.reset();
                    s.uploadItemQueue.queue().clear();
                    _emit(event::SessionEnded{session, true});
                    co_return;
                }
                if (item->filePath) {
                    // "Done" without a byte of it: the file did not reach the device.
                    _emit(
                        event::FileFailed{session, item, printable(pathToUtf8(*item->filePath)),
                                          "the device ended the upload of this file (reply type " +
                                              std::to_string(reply->type) + ") without taking it"});
                }
                break;
            case DeviceReply::breakPoint: {
                const auto breakPoint = readBreakPoint(reply);
                if (!breakPoint) {  // as if nothing came: the command goes again
                    co_await retry.pause("the device's breakPoint is not a non-negative integer");
                    break;
                }
                if (*breakPoint > held) {
                    if (held >= 0) retry.progressed();
                    held = *breakPoint;
                }
                if (*breakPoint < item->fileSize) {
                    const int result = co_await _sendFile(item, *breakPoint);
                    if (stopped()) break;
                    if (result == kTransferConfirmed) {
                        item->status = ItemStatus::over;
                        s.uploadItemQueue.remove(item);
                        retry.progressed();
                        _emit(event::FileConfirmed{session, item});
                    } else if (result == kTransferShortRead || result == kTransferChanged) {
                        s.uploadItemQueue.remove(item);
                        retry.progressed();
                        _emit(event::FileFailed{session, item,
                                                printable(pathToUtf8(*item->filePath)),
                                                transferFailureText(result)});
                    } else {
                        co_await retry.pause("the transfer of " +
                                             printable(pathToUtf8(*item->filePath)) +
                                             " ended with " + std::to_string(result));
                    }
                } else {
                    s.uploadItemQueue.remove(item);
                    retry.progressed();
                    _emit(event::FileAlreadyHeld{session, item, *breakPoint});
                }
                break;
            }
            case DeviceReply::finished:
                item->status = ItemStatus::over;
                s.uploadItemQueue.remove(item);
                retry.progressed();
                // The device calls the file finished.
                if (item->filePath) {
                    _emit(event::FileAlreadyHeld{session, item, 0, true});
                }
                break;
            case DeviceReply::sessionEnded: {
                s.uploadItemQueue.remove(item);
                logPrint("发送完成 ========================= ");
                // Anything still queued (or still to come from the producer) will not be sent.
                const bool complete = sessionEndItem && s.uploadItemQueue.queue().empty();
                if (s.runningSession == session) {
                    s.runningSession = 0;
                    s.batchDirs.reset();
                    s.uploadItemQueue.queue().clear();
                    s.uploadItemQueue.abandonWaiters();
                }
                _emit(event::SessionEnded{session, complete});
                co_return;
            }
            default:  // any other answer: the same command goes again
                co_await retry.pause("reply type " + std::to_string(reply->type) + " to command " +
                                     std::to_string(item->msCmd->cmdId));
                break;
        }
    }
    _endSession(session);
}

Awaitable<void> UploadEngine::_sendingLoop(uint64_t session, uint64_t generation) {
    auto self = shared_from_this();  // the engine stays until its loop has ended
    std::string error;
    try {
        co_await _sendingLoopBody(session, generation);
        co_return;
    } catch (const std::exception& e) {
        error = e.what();
    }
    logPrint("upload session error ---- err: " + error + "  time:" + nowText() + "  ");
    _endSession(session, "the upload stopped after an error: " + error);
}

namespace {

// Every name that goes into the asset's messages must be UTF-8 text; empty when it is.
std::string nameProblem(const PlannedAsset& asset) {
    for (const auto& file : asset.files) {
        // The file's own name is the last part of its "<subfolder>/<name>" form.
        const std::string_view name =
            std::string_view(file.relative).substr(file.relative.find('/') + 1);
        if (!isStrictUtf8(file.name) || !isStrictUtf8(name)) {
            return "the file name is not valid UTF-8: " + printable(name);
        }
    }
    return {};
}

// The session's namer may know the asset from an earlier run; otherwise a random UUID.
std::string assetName(const AssetNamer& namer, const PlannedAsset& asset,
                      const std::vector<Measurement>& measured) {
    std::string name;
    if (namer) {
        std::vector<FileIdentity> identities;
        for (const auto& m : measured) identities.push_back(*m.identity);
        name = namer(asset, identities);
    }
    return name.empty() ? randomUuidV4() : name;
}

}  // namespace

Awaitable<void> UploadEngine::_produceSession(uint64_t session, uint64_t generation,
                                              std::string folder, std::vector<std::string> pictures,
                                              std::vector<std::string> videos) {
    auto& s = *_s;
    auto stopped = [&s, session, generation] {
        return s.stopGeneration != generation || s.runningSession != session;
    };
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const std::string sessionId = "windows_" + s.deviceXid + "_" + std::to_string(millis);
    co_await createAndAddCmdUploadItemToQueue(1009, sessionId,
                                              static_cast<int64_t>(pictures.size()));

    auto dirs = std::make_shared<BatchDirs>();
    s.batchDirs = dirs;
    const std::filesystem::path folderPath = pathFromUtf8(folder);
    AssetPlanner planner(folder, pictures, videos);
    // The first asset alone, so that its bytes go out at once; the rest a few at a time.
    size_t batchAssets = 1;
    for (;;) {
        auto batch = std::make_shared<PlannedBatch>();
        while (batch->assets.size() < batchAssets) {
            auto next = planner.next();
            if (!next) break;
            batch->problems.push_back(nameProblem(*next));
            batch->assets.push_back(std::move(*next));
        }
        if (batch->assets.empty()) break;
        batchAssets = kMeasureBatchAssets;
        if (stopped()) co_return;
        // Measured off the loop, each file opened as it will be sent: no link is followed.
        auto measuredBatch = co_await measureAssets(folderPath, batch, dirs);
        if (stopped()) co_return;
        for (size_t a = 0; a < batch->assets.size(); ++a) {
            PlannedAsset& asset = batch->assets[a];
            std::vector<Measurement>& measured = measuredBatch[a];
            int64_t total = 0;
            std::string failedPath, reason = batch->problems[a];
            if (!reason.empty()) failedPath = pathToUtf8(asset.files.front().path);
            for (size_t i = 0; reason.empty() && i < measured.size(); ++i) {
                const auto& m = measured[i];
                if (!m.identity) {
                    failedPath = pathToUtf8(asset.files[i].path);
                    const bool unmeasured =
                        m.problem == FileProblem::missing || m.problem == FileProblem::unreadable;
                    reason = unmeasured ? "Cannot retrieve length of file: " + m.reason : m.reason;
                    break;
                }
                total += m.identity->size;
            }
            if (!reason.empty()) {
                // One incomplete asset must not stop the batch: skip it and say which file and
                // why.
                logPrint("资源文件无法读取, 跳过该资源: " + printable(failedPath) + " (" + reason +
                         ")");
                _emit(
                    event::AssetSkipped{session, asset.assetId, asset.picture, failedPath, reason});
                continue;
            }
            const std::string timestamp = assetName(s.sessionAssetNamer, asset, measured);
            _emit(event::AssetAnnounced{session, asset.assetId, asset.picture, total});
            for (size_t i = 0; i < asset.files.size(); ++i) {
                auto& file = asset.files[i];
                co_await createAndSendUploadItemToQueue(
                    std::move(file.path), file.name, measured[i].identity->size, sessionId,
                    file.kind, timestamp, asset.picture, folderPath, measured[i].identity,
                    std::move(measured[i].content));
                if (stopped()) co_return;
            }
        }
    }
    if (stopped()) co_return;
    co_await createAndAddCmdUploadItemToQueue(1011, sessionId);
}

Awaitable<void> UploadEngine::sendFile(std::string folder, std::vector<std::string> pictures,
                                       std::vector<std::string> videos) {
    auto self = shared_from_this();
    auto& s = *_s;
    // The names were meant for this request alone, even one that is refused.
    AssetNamer namer = std::exchange(s.nextAssetNamer, nullptr);
    if (s.runningSession != 0 || !s.connection) {
        const std::string reason =
            s.connection ? "an upload session is already running" : "no device is bound";
        logPrint("上传请求被拒绝: " + reason + " ==============");
        _emit(event::SessionRefused{0, reason});
        co_return;
    }
    const uint64_t session = ++s.sessionCounter;
    const uint64_t generation = s.stopGeneration;
    s.runningSession = session;
    s.sessionAssetNamer = std::move(namer);

    spawnDetached(s.ex, _sendingLoop(session, generation));

    // Whatever goes wrong while queueing, the session must not stay marked as running with a
    // loop that waits for items nobody will queue.
    std::string error;
    try {
        co_await _produceSession(session, generation, std::move(folder), std::move(pictures),
                                 std::move(videos));
        co_return;
    } catch (const std::exception& e) {
        error = e.what();
    }
    logPrint("upload session error ---- err: " + error + "  time:" + nowText() + "  ");
    _endSession(session, "the upload stopped after an error: " + error);
}

void UploadEngine::setAssetNamer(AssetNamer namer) {
    _s->nextAssetNamer = std::move(namer);
}

Awaitable<void> UploadEngine::createAndAddCmdUploadItemToQueue(int64_t type, std::string sessionId,
                                                               int64_t assetsNum) {
    Json map = Json::object();
    if (type == 1009) {
        map["username"] = "windows";
        map["sessionId"] = sessionId;
        map["assets_num"] = assetsNum;
        map["session_type"] = 2;
    } else if (type == 1011) {
        map["sessionId"] = sessionId;
    } else {
        logPrint("===============createAndSendCmdUploadItem接收参数错误");
        co_return;
    }
    auto item = std::make_shared<UploadItem>();
    item->msCmd = MsCmd::fromMap(type, nextCmdId(), map);
    co_await _s->uploadItemQueue.addValue(item);
}

Awaitable<void> UploadEngine::createAndSendUploadItemToQueue(
    std::filesystem::path file, std::string fileName, int64_t fileSize, std::string sessionId,
    OrvelAssetType assetKind, std::string timestamp, std::string picture,
    std::filesystem::path batchFolder, std::optional<FileIdentity> measured,
    std::shared_ptr<std::vector<uint8_t>> content) {
    const std::string assetId = assetIdOf(fileName);
    auto msg = getUploadProtocolBin(assetId, file, timestamp, fileSize, sessionId, assetKind);
    auto item = std::make_shared<UploadItem>();
    item->filePath = std::move(file);
    item->fileId = msg->cmdId;
    item->fileSize = fileSize;
    item->msCmd = msg;
    item->assetId = assetId;
    item->fileName = timestamp;
    item->kind = assetKind;
    item->picture = picture.empty() ? fileName : picture;
    item->batchFolder = std::move(batchFolder);
    item->measured = measured;
    item->content = std::move(content);
    co_await _s->uploadItemQueue.addValue(item);
}

}  // namespace orvel
