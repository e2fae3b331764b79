#include <chrono>

#include "core/base/print.h"
#include "core/base/timing.h"
#include "core/base/uuid.h"
#include "core/upload/file_reader.h"
#include "core/upload/folder_model.h"
#include "core/upload/utils.h"
#include "core/upload/utils_state.h"

namespace orvel {

using detail::emitEvent;
using detail::newEvent;
using detail::utilsState;

namespace {

Awaitable<std::vector<Measurement>> measureAsset(const std::string& folder, const PlannedAsset& asset) {
    std::vector<std::filesystem::path> paths;
    for (const auto& file : asset.files) paths.push_back(file.path);
    return measureBatchFiles(pathFromUtf8(folder), std::move(paths));
}

void removeItem(const UploadItemPtr& item) { utilsState().uploadItemQueue.remove(item); }

MsCmdPtr eventWith(int64_t type, const Json& params, const UploadItemPtr& item = nullptr) {
    auto e = newEvent(type);
    if (!params.empty()) e->params = params;
    if (item) e->setUploadItemParam(item);
    return e;
}

// breakPoint of a 1000 reply: absent means 0; anything but a non-negative integer is no answer.
std::optional<int64_t> readBreakPoint(const MsCmdPtr& reply) {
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

Awaitable<void> sendingLoop(uint64_t session, uint64_t generation) {
    auto& s = utilsState();
    auto stopped = [&s, generation] { return s.stopGeneration != generation; };
    std::string lastAssetId;
    while (!stopped()) {
        auto next = co_await s.uploadItemQueue.getValue();
        if (stopped()) break;
        const UploadItemPtr item = next.value_or(nullptr);
        logPrint("从异步队列中取到item: " + (item ? item->msCmd->toString() : "null") +
                 " ============== " + (item ? item->fileName : std::string("null")) + "=========  " +
                 (item ? item->assetId : std::string("null")) + " =============== ");
        if (!item) continue;

        if (!item->assetId.empty() && item->assetId != lastAssetId) {
            lastAssetId = item->assetId;
            emitEvent(eventWith(kEventAssetStart,
                                Json{{"picture", item->picture}, {"assetId", item->assetId}}, item));
        }
        auto link = s.connection;
        if (!link->checkAlive("byWindows")) {
            logPrint("本地连接断开，进行重连 ================== ");
            co_await link->connectByWindows(s.deviceIp);
            if (stopped()) break;
        }
        auto reply = co_await Utils::_sendMsCmd(item->msCmd);
        logPrint("设备返回消息: " + (reply ? reply->toString() : std::string("null")) +
                 " =====================================");
        if (stopped()) break;
        if (!reply) continue;

        switch (reply->type) {
            case 0:
            case 1009:
            case 1010:
            case 10001:
                removeItem(item);
                break;
            case 1000: {
                const auto breakPoint = readBreakPoint(reply);
                if (!breakPoint) break;  // as if nothing came: the command goes again
                if (*breakPoint < item->fileSize) {
                    const int result = co_await Utils::_sendFile(item, *breakPoint);
                    if (stopped()) break;
                    if (result == kTransferConfirmed) {
                        item->status = ItemStatus::over;
                        removeItem(item);
                        emitEvent(eventWith(kEventFileConfirmed, Json::object(), item));
                    } else if (result == kTransferShortRead || result == kTransferChanged) {
                        removeItem(item);
                        emitEvent(eventWith(kEventFileFailed,
                                            Json{{"path", pathToUtf8(*item->filePath)},
                                                 {"reason", transferFailureText(result)}},
                                            item));
                    }
                } else {
                    removeItem(item);
                    emitEvent(eventWith(kEventFileAlreadyDone, Json::object(), item));
                }
                break;
            }
            case 1008:
                item->status = ItemStatus::over;
                removeItem(item);
                break;
            case 1011:
                removeItem(item);
                logPrint("发送完成 ========================= ");
                if (s.runningSession == session) s.runningSession = 0;
                emitEvent(newEvent(kEventSessionEnd));
                co_return;
            default:
                break;  // any other answer: the same command goes again
        }
    }
    if (s.runningSession == session) s.runningSession = 0;
    emitEvent(newEvent(kEventSessionStopped));
}

}  // namespace

Awaitable<void> Utils::sendFile(std::string folder, std::vector<std::string> pictures,
                                std::vector<std::string> videos) {
    auto& s = utilsState();
    if (s.runningSession != 0 || !s.connection) {
        const std::string reason =
            s.connection ? "an upload session is already running" : "no device is bound";
        logPrint("上传请求被拒绝: " + reason + " ==============");
        emitEvent(eventWith(kEventSessionRefused, Json{{"reason", reason}}));
        co_return;
    }
    const uint64_t session = ++s.sessionCounter;
    const uint64_t generation = s.stopGeneration;
    s.runningSession = session;
    auto stopped = [&s, generation] { return s.stopGeneration != generation; };

    spawnDetached(s.ex, sendingLoop(session, generation));

    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const std::string sessionId = "windows_" + s.deviceXid + "_" + std::to_string(millis);
    co_await createAndAddCmdUploadItemToQueue(1009, sessionId,
                                              static_cast<int64_t>(pictures.size()));

    for (const auto& asset : planAssets(folder, pictures, videos)) {
        if (stopped()) co_return;
        // Measured off the loop, each file opened as it will be sent: no link is followed.
        const auto measured = co_await measureAsset(folder, asset);
        if (stopped()) co_return;
        int64_t total = 0;
        std::string failedPath, reason;
        for (size_t i = 0; i < measured.size(); ++i) {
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
        if (!failedPath.empty()) {
            // One incomplete asset must not stop the batch: skip it and say which file and why.
            logPrint("资源文件无法读取, 跳过该资源: " + failedPath + " (" + reason + ")");
            emitEvent(eventWith(kEventAssetSkipped, Json{{"path", failedPath},
                                                         {"reason", reason},
                                                         {"assetId", asset.assetId},
                                                         {"picture", asset.picture}}));
            continue;
        }
        const std::string timestamp = randomUuidV4();
        emitEvent(eventWith(kEventProgress, Json{{"fileSize", total}}));
        for (size_t i = 0; i < asset.files.size(); ++i) {
            const auto& file = asset.files[i];
            co_await createAndSendUploadItemToQueue(file.path, file.name, measured[i].identity->size,
                                                    sessionId, file.kind, timestamp, asset.picture,
                                                    pathFromUtf8(folder), measured[i].identity);
            if (stopped()) co_return;
        }
    }
    if (stopped()) co_return;
    co_await createAndAddCmdUploadItemToQueue(1011, sessionId);
}

Awaitable<void> Utils::createAndAddCmdUploadItemToQueue(int64_t type, std::string sessionId,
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
    co_await utilsState().uploadItemQueue.addValue(item);
}

Awaitable<void> Utils::createAndSendUploadItemToQueue(std::filesystem::path file,
                                                      std::string fileName, int64_t fileSize,
                                                      std::string sessionId,
                                                      OrvelAssetType assetKind,
                                                      std::string timestamp, std::string picture,
                                                      std::filesystem::path batchFolder,
                                                      std::optional<FileIdentity> measured) {
    const std::string assetId = assetIdOf(fileName);
    auto msg = getUploadProtocolBin(assetId, file, timestamp, fileSize, sessionId, assetKind);
    auto item = std::make_shared<UploadItem>();
    item->filePath = file;
    item->fileId = msg->cmdId;
    item->fileSize = fileSize;
    item->msCmd = msg;
    item->assetId = assetId;
    item->fileName = timestamp;
    item->kind = assetKind;
    item->picture = picture.empty() ? fileName : picture;
    item->batchFolder = std::move(batchFolder);
    item->measured = measured;
    co_await utilsState().uploadItemQueue.addValue(item);
}

}  // namespace orvel
