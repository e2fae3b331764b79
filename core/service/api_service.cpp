/*
 * Talks to the management server over one Connection. Each request carries a numeric cmdId, and a
 * PendingReplies entry keyed by it is registered, with a timeout, before the send.
 * _onMsCmdReceived completes that entry when a message with the same key text arrives. A socket
 * close hands all pending entries to failAll. Messages with head phone_app_notify are also passed
 * to handlers registered under their cmd parameter. The free functions map environment modes to
 * hosts, with an environment variable overriding each build default, and mask invitation codes for
 * the log.
 */
#include "core/service/api_service.h"

#include <cstdlib>

#include "core/base/print.h"
#include "core/base/timing.h"

namespace orvel {

namespace {
constexpr const char* kBindRequest = "bind_dev_by_windows";

const char* defaultHost(EnvMode mode) {
    switch (mode) {
        case EnvMode::auto_:
            return ORVEL_DEFAULT_HOST_AUTO;
        case EnvMode::usaProduct:
            return ORVEL_DEFAULT_HOST_USA_PRODUCT;
        case EnvMode::product:
            return ORVEL_DEFAULT_HOST_PRODUCT;
        case EnvMode::develop:
            return ORVEL_DEFAULT_HOST_DEVELOP;
        case EnvMode::adService:
            return ORVEL_DEFAULT_HOST_AD_SERVICE;
    }
    // Reached only for a value outside the listed enumerators.
    return "";
}

const char* envVariable(EnvMode mode) {
    switch (mode) {
        case EnvMode::auto_:
            return "ORVEL_HOST_AUTO";
        case EnvMode::usaProduct:
            return "ORVEL_HOST_USA_PRODUCT";
        case EnvMode::product:
            return "ORVEL_HOST_PRODUCT";
        case EnvMode::develop:
            return "ORVEL_HOST_DEVELOP";
        case EnvMode::adService:
            return "ORVEL_HOST_AD_SERVICE";
    }
    return "";
}
}  // namespace

const std::array<EnvModeInfo, 5>& envModes() {
    // Rows follow enumerator order, because envLabel indexes this array by the enum's numeric
    // value.
    static const std::array<EnvModeInfo, 5> modes{{
        {EnvMode::auto_, "auto", "自动选择服务器", 8083, "auto_server"},
        {EnvMode::usaProduct, "usaProduct", "美国服务器", 8083, "usa_server"},
        {EnvMode::product, "product", "中国服务器", 8083, "china_server"},
        {EnvMode::develop, "develop", "先锋服务器", 8083, "pioneer_server"},
        {EnvMode::adService, "adService", "多发服务器", 8083, "ad_service"},
    }};
    return modes;
}

std::string envBaseHost(EnvMode mode) {
    // An empty variable counts as unset and falls back to the build default.
    if (const char* value = std::getenv(envVariable(mode)); value != nullptr && *value != '\0') {
        return value;
    }
    return defaultHost(mode);
}

const char* envLabel(EnvMode mode) {
    return envModes()[static_cast<size_t>(mode)].label;
}

EnvMode getEnvByBaseUrl(const std::string& baseUrl) {
    // Compares each mode's resolved host in table order, so when two modes resolve to the same
    // host the earlier one wins; no match gives auto_.
    for (const auto& info : envModes()) {
        if (envBaseHost(info.mode) == baseUrl) return info.mode;
    }
    return EnvMode::auto_;
}

std::string maskToken(const std::string& token) {
    // Count code points, not bytes, so a masked code stays valid UTF-8.
    std::vector<size_t> starts;
    for (size_t i = 0; i < token.size(); ++i) {
        // A byte not of the form 10xxxxxx starts a code point.
        if ((static_cast<unsigned char>(token[i]) & 0xC0) != 0x80) starts.push_back(i);
    }
    // Two or fewer code points are masked entirely, one star per code point.
    if (starts.size() <= 2) return std::string(starts.size(), '*');
    // Keeps the last two code points. Example: "ab中" has 3 code points, keepFrom is the byte index
    // of b, and the result is "*b中". A six-character ASCII code "abc123" becomes "****23".
    const size_t keepFrom = starts[starts.size() - 2];
    return std::string(starts.size() - 2, '*') + token.substr(keepFrom);
}

ApiService::ApiService(asio::any_io_executor ex, std::string baseUrl)
    : _ex(ex),
      // Every request's limit is heard out, answered or not: people read the line below to see
      // that the server answered in time.
      _waiters(ex,
               {nullptr,
                [](const CommandKey&) {
                    logPrint("waiterTimeOut处理中，waiter已完成 --------------- time:" + nowText());
                }}),
      _baseUrl(std::move(baseUrl)) {
    // The callbacks capture this, which is why the destructor detaches the connection.
    _connection = Connection::create(
        ex, "", [this](const std::string& key, const MsCmdPtr& msg) { _onMsCmdReceived(key, msg); },
        [this]() { _onSockedClosed(); });
}

ApiService::~ApiService() {
    // Tasks of the link may outlive the service; they must not call back into it.
    _connection->detach();
    // Waiters still pending go to failAll here, as they do on a socket close.
    _waiters.failAll();
}

std::function<void()>& ApiService::dismissToast() {
    // One hook for the whole process, shared by every instance; it does nothing until the screen
    // assigns one.
    static std::function<void()> hook = [] {};
    return hook;
}

Awaitable<std::optional<Json>> ApiService::get(Json params) {
    // Only the logged copy has its token masked; the request sends params unchanged.
    Json shown = params;
    if (shown.is_object() && shown.contains("token") && shown["token"].is_string()) {
        shown["token"] = maskToken(shown["token"].get<std::string>());
    }
    logPrint(std::string("=== socket请求 ===  url:") + kBindRequest +
             "  params:" + jsonToLogText(shown) + "  baseUrl:" + _baseUrl + "， time:" + nowText());
    const int64_t n = nextCmdId();
    auto msg = std::make_shared<MsCmd>(-1, kBindRequest, n);
    msg->_isBin = true;
    // The uuid is the decimal cmdId, the key replies are matched by. Caller parameters are added
    // after it, so a caller's own uuid replaces it.
    msg->addParam("uuid", std::to_string(n));
    if (params.is_object()) msg->addParams(params);
    auto reply = co_await sendMsCmd(msg);
    if (!reply) co_return std::nullopt;
    // A binary reply carries no decoded parameters; its payload is not a reply of ours.
    if (!reply->params) co_return std::nullopt;
    co_return *reply->params;
}

Awaitable<MsCmdPtr> ApiService::sendMsCmd(MsCmdPtr msg) {
    // Any connect result other than kApiLinkUp ends the request with null.
    auto result = co_await _connection->apiServiceConnect(_baseUrl);
    if (!connectResultTools(result)) co_return nullptr;
    const CommandKey key{msg->cmdId};
    // The waiter exists before the send, so a reply arriving right after the write still finds it.
    auto waiter = _createRemoteCompleter(key, timing().apiReplyTimeout);
    const bool sent = co_await _connection->sendMsCmd(msg, true);
    if (!sent) {
        // A failed send removes the waiter at once instead of leaving it to its timeout.
        _waiters.settle(key, waiter);
        co_return nullptr;
    }
    co_return co_await waiter->wait();
}

PendingReplyPtr ApiService::_createRemoteCompleter(CommandKey key,
                                                   std::chrono::milliseconds timeout) {
    return _waiters.expect(key, timeout);
}

void ApiService::_onMsCmdReceived(const std::string& key, const MsCmdPtr& msg) {
    // Only the key text we send answers a request: "041" is not request 41.
    if (const auto command = commandKeyOf(key)) _waiters.complete(*command, msg);
    std::string paramsText = "null";
    if (msg->params) paramsText = jsonToLogText(*msg->params);
    logPeerPrint("=== socket回应 ===  type:" + peerText(msg->head) + "  result:" + paramsText +
                 " , time:" + nowText() + " ");
    if (msg->head == "phone_app_notify") {
        auto cmd = msg->getParam("cmd");
        const std::string name =
            cmd ? (cmd->is_string() ? cmd->get<std::string>() : jsonToLogText(*cmd)) : "null";
        if (auto it = _notifyHandlers.find(name); it != _notifyHandlers.end()) {
            // Handlers run in registration order; empty functions are skipped.
            for (const auto& handler : it->second) {
                if (handler) handler(msg);
            }
        }
    }
}

void ApiService::_onSockedClosed() {
    _waiters.failAll();
}

void ApiService::switchServer(std::string baseUrl) {
    // After the close, the next sendMsCmd passes the new base URL to apiServiceConnect.
    _connection->closeSocket();
    _baseUrl = std::move(baseUrl);
    _port = kApiServerPort;
}

bool ApiService::connectResultTools(const MsCmdPtr& result) {
    if (result->type == kApiLinkUp) return true;
    // Only a connect error or a missing socket also dismisses the toast; other results return
    // false without it.
    if (result->type == kApiConnectError || result->type == kApiNoSocket) {
        if (auto& dismiss = dismissToast()) dismiss();
    }
    return false;
}

void ApiService::addNotifyHandler(const std::string& cmd,
                                  std::function<void(const MsCmdPtr&)> handler) {
    // Registering the same cmd again adds another handler; none is replaced.
    _notifyHandlers[cmd].push_back(std::move(handler));
}

}  // namespace orvel
