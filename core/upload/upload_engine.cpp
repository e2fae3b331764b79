/*
 * Binds a device from an invitation code through the API service, opens the local device link and
 * routes its binary frames. Replies complete pending commands by command id, a file confirmation
 * completes the wait kept under its file id, and other progress types become DeviceProgress
 * events. _sendMsCmd registers a waiter before sending and settles it on every path. shutdown and
 * closeConnect bump the stop generation, which makes the stopped() checks of a running session
 * loop and producer true.
 */
#include "core/upload/upload_engine.h"

#include "core/base/print.h"
#include "core/base/printable.h"
#include "core/base/timing.h"
#include "core/protocol/utf8.h"
#include "core/upload/engine_state.h"

namespace orvel {

namespace {

// Builds a one-key object: callers read the key as the outcome's name and the value as its detail.
Json outcome(const char* key, Json value) {
    Json out = Json::object();
    out[key] = std::move(value);
    return out;
}

}  // namespace

std::shared_ptr<UploadEngine> UploadEngine::create(asio::any_io_executor ex, ApiService& api,
                                                   Timing& timing) {
    // No service is owned here, so the caller's api must outlive the engine.
    return std::shared_ptr<UploadEngine>(new UploadEngine(ex, api, nullptr, timing));
}

std::shared_ptr<UploadEngine> UploadEngine::create(
    asio::any_io_executor ex,
    const std::function<std::unique_ptr<ApiService>(asio::any_io_executor)>& makeApi,
    Timing& timing) {
    auto api = makeApi(ex);
    // The reference is taken before the service is moved into the engine.
    ApiService& ref = *api;
    return std::shared_ptr<UploadEngine>(new UploadEngine(ex, ref, std::move(api), timing));
}

UploadEngine::UploadEngine(asio::any_io_executor ex, ApiService& api,
                           std::unique_ptr<ApiService> ownApi, Timing& timing)
    : _ownApi(std::move(ownApi)), _s(std::make_unique<detail::EngineState>(ex, api, timing)) {}

UploadEngine::~UploadEngine() {
    // A second shutdown call returns at once, so destroying an engine that was already shut down
    // does no further work.
    shutdown();
}

void UploadEngine::shutdown() {
    auto& s = *_s;
    if (std::exchange(s.shutDown, true)) return;
    // The stopped() checks compare against this counter, so any running loop or producer leaves at
    // its next check.
    s.stopGeneration += 1;
    s.runningSession = 0;
    s.batchDirs.reset();
    s.uploadItemQueue.queue().clear();
    s.uploadItemQueue.abandonWaiters();
    if (s.retryPause) s.retryPause->cancel();
    // Tasks of the link may outlive the engine; they must not call back into it.
    if (s.connection) s.connection->detach();
    // Every waiter still pending is failed, even when there was no link.
    _onSockedClosed();
}

ApiService& UploadEngine::apiService() {
    return _s->apiService;
}
const std::shared_ptr<Connection>& UploadEngine::connection() const {
    return _s->connection;
}
const std::string& UploadEngine::deviceXid() const {
    return _s->deviceXid;
}
const std::string& UploadEngine::deviceIp() const {
    return _s->deviceIp;
}
AsyncQueue<UploadItemPtr>& UploadEngine::uploadItemQueue() {
    return _s->uploadItemQueue;
}
bool UploadEngine::sessionRunning() const {
    return _s->runningSession != 0;
}
size_t UploadEngine::pendingRequests() const {
    return _s->requestMap.size();
}
BroadcastChannel<UploadEvent>& UploadEngine::handlerController() {
    return _s->handlerController;
}

void UploadEngine::_emit(UploadEvent event) {
    _s->handlerController.add(std::move(event));
}

Awaitable<Json> UploadEngine::connectDeviceByShareToken(std::string baseUrl, std::string token) {
    auto self = shared_from_this();
    auto& s = *_s;
    // An empty baseUrl keeps the current server.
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
        // No request is made, and the caller sees undefineErr.
        co_return outcome("undefineErr", "undefine error");
    }
    Json params = Json::object();
    params["token"] = token;
    auto reply = co_await s.apiService.get(params);
    if (!reply) {
        logPrint("连接失败,请检查网络");
        co_return outcome("connectFail", "there is no network ");
    }
    // code stays null when the reply is not an object or lacks the field, which leads to
    // undefineErr below.
    const Json code = reply->is_object() && reply->contains("code") ? (*reply)["code"] : Json();
    // With 800, a string ip means newIp, a missing or null ip means tokenExpired, and any other ip
    // value means undefineErr.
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

    // Stored before the link is created, because both Connection::create and connectByWindows take
    // these values.
    s.deviceXid = xid.get<std::string>();
    s.deviceIp = localIp.get<std::string>();
    logPrint("获取了xid和地址，开始本地连接 =====================");
    // Only the current device link may fail the pending commands: a replaced link that closes
    // later must not take the new link's waiters with it.
    auto current = std::make_shared<std::weak_ptr<Connection>>();
    // Both callbacks hold the engine only weakly, so the link never keeps it alive.
    std::weak_ptr<UploadEngine> engine = self;
    auto link = Connection::create(
        s.ex, s.deviceXid,
        [engine](const std::string& key, const MsCmdPtr& msg) {
            if (auto e = engine.lock()) e->_onMsCmdReceived(key, msg);
        },
        [engine, current]() {
            auto e = engine.lock();
            auto closed = current->lock();
            if (e && closed && closed == e->_s->connection) e->_onSockedClosed();
        });
    *current = link;
    s.connection = link;
    // The result is only logged: connectSuccess is returned once connectByWindows completes.
    auto result = co_await s.connection->connectByWindows(s.deviceIp);
    logPrint("cmd : " + result->toString() + " =========");
    Json out = outcome("connectSuccess", "connect success");
    out["xid"] = s.deviceXid;
    out["ip"] = s.deviceIp;
    co_return out;
}

PendingReplyPtr UploadEngine::_createRemoteCompleter(
    const DeviceKey& key, std::optional<std::chrono::milliseconds> timeout) {
    auto& s = *_s;
    // Without an explicit timeout, the configured device reply timeout applies.
    return s.requestMap.expect(key, timeout.value_or(s.timing.deviceReplyTimeout));
}

Awaitable<MsCmdPtr> UploadEngine::_sendMsCmd(MsCmdPtr msg) {
    auto& s = *_s;
    const CommandKey key{msg->cmdId};
    // The waiter exists before the frame goes out, so a reply that arrives during the send finds
    // it.
    auto waiter = _createRemoteCompleter(key, s.timing.deviceReplyTimeout);
    auto link = s.connection;
    const bool sent = link ? co_await link->sendMsCmd(msg, false, true) : false;
    if (!sent) {
        // A failed send, or no link, removes the waiter and returns null, which the sending loop
        // answers with a retry pause.
        s.requestMap.settle(key, waiter);
        co_return nullptr;
    }
    auto reply = co_await waiter->wait();
    // The waiter is settled after a reply and also after the wait ends without one.
    s.requestMap.settle(key, waiter);
    co_return reply;
}

void UploadEngine::_onMsCmdReceived(const std::string& key, const MsCmdPtr& msg) {
    auto& s = *_s;
    // The device answers a command only in a frame that carries the command's id; a text frame
    // answers nothing, whatever key it names.
    if (!msg->_isBin) return;
    if (const auto command = commandKeyOf(key)) s.requestMap.complete(*command, msg);
    // Only types from fileConfirmed through 1007 carry file progress; other frames end here after
    // any command completion.
    if (msg->type < static_cast<int64_t>(DeviceReply::fileConfirmed) || msg->type > 1007) return;
    const Bytes empty;
    const Bytes& data = msg->binData ? *msg->binData : empty;
    if (data.size() < 4) {
        throw std::runtime_error("RangeError: file progress message of type " +
                                 std::to_string(msg->type) + " carries " +
                                 std::to_string(data.size()) + " bytes");
    }
    // The file id is the second 4-byte field, and a payload of 4 to 7 bytes yields file id 0.
    const int64_t fileId =
        data.size() >= 8 ? getDecodeCmd(std::span<const uint8_t>(data.data() + 4, 4)) : 0;
    if (msg->type == static_cast<int64_t>(DeviceReply::fileConfirmed)) {
        // Only the confirmation ends the wait for a file; progress may come at any time.
        s.requestMap.complete(FileKey{fileId}, std::make_shared<MsCmd>(msg->type, "", fileId));
        return;
    }
    // The item can be gone from the queue already, and then the event carries null.
    auto item = s.uploadItemQueue.findValue(
        [fileId](const UploadItemPtr& i) { return i->fileId == fileId; });
    _emit(event::DeviceProgress{s.runningSession, msg->type, fileId, item.value_or(nullptr)});
}

void UploadEngine::_onSockedClosed() {
    _s->requestMap.failAll();
}

void UploadEngine::closeConnect() {
    auto& s = *_s;
    // runningSession is left set here, so once the sending loop sees the new generation, its
    // _endSession still matches the session and announces SessionStopped with no reason.
    if (s.runningSession != 0) {
        // The user left: the session ends here and nothing reconnects to this device.
        s.stopGeneration += 1;
        s.uploadItemQueue.queue().clear();
        s.uploadItemQueue.abandonWaiters();
        if (s.retryPause) s.retryPause->cancel();
    }
    // The link is closed even when no session runs.
    if (s.connection) s.connection->closeSocket("windows");
}

}  // namespace orvel
