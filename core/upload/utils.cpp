#include "core/upload/utils.h"

#include "core/base/print.h"
#include "core/base/printable.h"
#include "core/base/timing.h"
#include "core/protocol/utf8.h"
#include "core/upload/utils_state.h"

namespace orvel {

namespace detail {
namespace {
std::unique_ptr<UtilsState> g_state;
}

UtilsState& utilsState() {
    if (!g_state) g_state = std::make_unique<UtilsState>(eventLoop().get_executor());
    return *g_state;
}

void resetUtilsState() {
    g_state.reset();
}
}  // namespace detail

using detail::utilsState;

namespace {

Json outcome(const char* key, Json value) {
    Json out = Json::object();
    out[key] = std::move(value);
    return out;
}

}  // namespace

void Utils::reset() {
    detail::resetUtilsState();
}

ApiService& Utils::apiService() {
    return utilsState().apiService;
}
const std::shared_ptr<Connection>& Utils::connection() {
    return utilsState().connection;
}
const std::string& Utils::deviceXid() {
    return utilsState().deviceXid;
}
const std::string& Utils::deviceIp() {
    return utilsState().deviceIp;
}
AsyncQueue<UploadItemPtr>& Utils::uploadItemQueue() {
    return utilsState().uploadItemQueue;
}
bool Utils::sessionRunning() {
    return utilsState().runningSession != 0;
}
size_t Utils::pendingRequests() {
    return utilsState().requestMap.size();
}
BroadcastChannel<UploadEvent>& Utils::handlerController() {
    return utilsState().handlerController;
}

Awaitable<Json> Utils::connectDeviceByShareToken(std::string baseUrl, std::string token) {
    auto& s = utilsState();
    if (!baseUrl.empty()) {
        logPrint(std::string("设备在") + envLabel(getEnvByBaseUrl(baseUrl)) +
                 ",进行切换===========");
        s.apiService.switchServer(baseUrl);
    }
    logPrint("连接设备===============");
    if (!isStrictUtf8(token)) {
        // It cannot be put into a request at all.
        logPrint("邀请码不是有效的 UTF-8 文本 (the invitation code is not valid UTF-8): " +
                 printable(token));
        co_return outcome("undefineErr", "undefine error");
    }
    Json params = Json::object();
    params["token"] = token;
    auto reply = co_await s.apiService.get(params);
    if (!reply) {
        logPrint("连接失败,请检查网络");
        co_return outcome("connectFail", "there is no network ");
    }
    const Json code = reply->is_object() && reply->contains("code") ? (*reply)["code"] : Json();
    if (code.is_number() && code == 800) {
        if (reply->contains("ip") && !(*reply)["ip"].is_null() && (*reply)["ip"].is_string()) {
            co_return outcome("newIp", (*reply)["ip"]);
        }
        if (!reply->contains("ip") || (*reply)["ip"].is_null()) {
            logPrint("验证码过期===========");
            co_return outcome("tokenExpired", "The token expired");
        }
        co_return outcome("undefineErr", "undefine error");
    }
    if (!(code.is_number() && code == 0)) co_return outcome("undefineErr", "undefine error");
    // A bound device without a usable id or address cannot be reached.
    const Json xid = reply->contains("xid") ? (*reply)["xid"] : Json();
    const Json localIp = reply->contains("localIp") ? (*reply)["localIp"] : Json();
    if (!xid.is_string() || !localIp.is_string())
        co_return outcome("undefineErr", "undefine error");

    s.deviceXid = xid.get<std::string>();
    s.deviceIp = localIp.get<std::string>();
    logPrint("获取了xid和地址，开始本地连接 =====================");
    // Only the current device link may fail the pending commands: a replaced link that closes
    // later must not take the new link's waiters with it.
    auto self = std::make_shared<std::weak_ptr<Connection>>();
    auto link = Connection::create(
        s.ex, s.deviceXid,
        [](const std::string& key, const MsCmdPtr& msg) { _onMsCmdReceived(key, msg); },
        [self]() {
            auto current = self->lock();
            if (current && current == utilsState().connection) _onSockedClosed();
        });
    *self = link;
    s.connection = link;
    auto result = co_await s.connection->connectByWindows(s.deviceIp);
    logPrint("cmd : " + result->toString() + " =========");
    Json out = outcome("connectSuccess", "connect success");
    out["xid"] = s.deviceXid;
    out["ip"] = s.deviceIp;
    co_return out;
}

PendingReplyPtr Utils::_createRemoteCompleter(const std::string& key,
                                              std::optional<std::chrono::milliseconds> timeout) {
    auto& s = utilsState();
    const auto limit = timeout.value_or(timing().deviceReplyTimeout);
    auto waiter = std::make_shared<PendingReply>(s.ex);
    s.requestMap[key] = waiter;
    if (limit.count() > 0) {
        auto timer = std::make_shared<asio::steady_timer>(s.ex, limit);
        s.replyTimers[waiter.get()] = timer;
        std::weak_ptr<PendingReply> weak = waiter;
        timer->async_wait([weak, key](const asio::error_code& ec) {
            auto waiter = weak.lock();
            if (ec == asio::error::operation_aborted || !waiter) return;
            auto& state = utilsState();
            if (auto it = state.replyTimers.find(waiter.get()); it != state.replyTimers.end()) {
                state.replyTimers.erase(it);
            }
            if (waiter->isCompleted()) return;
            logPrint("waiterTimeOut ------- token: " + key + "  -------- time:" + nowText());
            waiter->complete(nullptr);
            auto& map = state.requestMap;
            if (auto it = map.find(key); it != map.end() && it->second == waiter) map.erase(it);
        });
    }
    return waiter;
}

Awaitable<MsCmdPtr> Utils::_sendMsCmd(MsCmdPtr msg) {
    auto& s = utilsState();
    const std::string key = std::to_string(msg->cmdId);
    auto waiter = _createRemoteCompleter(key, timing().deviceReplyTimeout);
    auto link = s.connection;
    const bool sent = link ? co_await link->sendMsCmd(msg, false, true) : false;
    if (!sent) {
        detail::settleRemoteCompleter(key, waiter);
        co_return nullptr;
    }
    auto reply = co_await waiter->wait();
    detail::settleRemoteCompleter(key, waiter);
    co_return reply;
}

void Utils::_onMsCmdReceived(const std::string& key, const MsCmdPtr& msg) {
    auto& s = utilsState();
    if (auto it = s.requestMap.find(key); it != s.requestMap.end()) {
        it->second->complete(msg);
        s.requestMap.erase(it);
    }
    if (msg->type == -1) return;
    if (msg->type < static_cast<int64_t>(DeviceReply::fileConfirmed) || msg->type > 1007) return;
    const Bytes empty;
    const Bytes& data = msg->binData ? *msg->binData : empty;
    if (data.size() < 4) {
        throw std::runtime_error("RangeError: file progress message of type " +
                                 std::to_string(msg->type) + " carries " +
                                 std::to_string(data.size()) + " bytes");
    }
    const int64_t fileId =
        data.size() >= 8 ? getDecodeCmd(std::span<const uint8_t>(data.data() + 4, 4)) : 0;
    const std::string fileKey = "windows_" + std::to_string(fileId);
    if (auto it = s.requestMap.find(fileKey); it != s.requestMap.end()) {
        auto confirmation = std::make_shared<MsCmd>(msg->type, "", fileId);
        it->second->complete(confirmation);
        s.requestMap.erase(it);
    }
    if (msg->type != static_cast<int64_t>(DeviceReply::fileConfirmed)) {
        auto item = s.uploadItemQueue.findValue(
            [fileId](const UploadItemPtr& i) { return i->fileId == fileId; });
        detail::emitEvent(
            event::DeviceProgress{s.runningSession, msg->type, fileId, item.value_or(nullptr)});
    }
}

void Utils::_onSockedClosed() {
    auto waiters = std::move(utilsState().requestMap);
    utilsState().requestMap.clear();
    for (auto& [key, waiter] : waiters) waiter->complete(nullptr);
}

void Utils::closeConnect() {
    auto& s = utilsState();
    if (s.runningSession != 0) {
        // The user left: the session ends here and nothing reconnects to this device.
        s.stopGeneration += 1;
        s.uploadItemQueue.queue().clear();
        s.uploadItemQueue.abandonWaiters();
        if (s.retryPause) s.retryPause->cancel();
    }
    if (s.connection) s.connection->closeSocket("windows");
}

}  // namespace orvel
