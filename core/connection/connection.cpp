#include "core/connection/connection.h"

#include "core/base/print.h"
#include "core/base/timing.h"

namespace orvel {

using asio::experimental::as_tuple;
using namespace asio::experimental::awaitable_operators;

namespace {
std::string portText(uint16_t port) {
    return std::to_string(port);
}

int64_t failureCode(ConnectionType tcpType) {
    return tcpType == ConnectionType::local ? kDeviceConnectFailed : kApiNoSocket;
}
}  // namespace

MsCmdPtr resultCode(int64_t code) {
    return std::make_shared<MsCmd>(code);
}

std::shared_ptr<Connection> Connection::create(asio::any_io_executor ex, std::string xid,
                                               ReceiveCallback onReceive, CloseCallback onClose) {
    return std::shared_ptr<Connection>(
        new Connection(std::move(ex), std::move(xid), std::move(onReceive), std::move(onClose)));
}

Connection::Connection(asio::any_io_executor ex, std::string xid_, ReceiveCallback onReceive,
                       CloseCallback onClose)
    : xid(std::move(xid_)),
      _ex(ex),
      _onReceive(std::move(onReceive)),
      _onClose(std::move(onClose)) {}

Connection::~Connection() {
    // Attempts hold the connection while they run, so only the link can be left here.
    if (_link) _link->close();
}

bool Connection::checkAlive(std::string_view tag) {
    std::string line = "调用到这里的检查方法：";
    logPrint(line.append(tag));
    return _link != nullptr;
}

Connection::AttemptPtr Connection::_beginAttempt(ConnectionType tcpType, const std::string& host) {
    _abandonAttempt();
    _attempt = std::make_shared<Attempt>(_ex, tcpType, host);
    return _attempt;
}

void Connection::_abandonAttempt() {
    auto attempt = std::exchange(_attempt, nullptr);
    if (!attempt) return;
    attempt->abandon.complete(true);
    // Its callers learn it at once; the attempt itself ends as soon as its connect is cancelled.
    attempt->result.complete(resultCode(failureCode(attempt->tcpType)));
}

Awaitable<SocketPtr> Connection::_socketConnect(AttemptPtr attempt, uint16_t port) {
    const ConnectionType tcpType = attempt->tcpType;
    const std::string& host = attempt->host;
    logPrint(toText(tcpType) + "开始连接tcp服务器: ip is " + host + ",port is " + portText(port) +
             "----- time:" + nowText() + " ");
    if (host.empty()) co_return nullptr;
    auto self = shared_from_this();
    try {
        auto sock = std::make_shared<TcpSocket>(_ex);
        if (attempt->abandon.isCompleted()) throw std::runtime_error("connect abandoned");
        auto opened =
            co_await (withTimeout(_openSocket(*sock, host, port), timing().connectTimeout) ||
                      attempt->abandon.wait());
        if (opened.index() == 1) {
            sock->destroy();
            throw std::runtime_error("connect abandoned");
        }
        const auto& limited = std::get<0>(opened);
        if (!limited) {
            sock->destroy();
            throw std::runtime_error("connect time out after " +
                                     std::to_string(timing().connectTimeout.count()) + " ms");
        }
        if (*limited) throw std::system_error(*limited, "connect");
        // Commands and replies are small and paired; Nagle would hold each one back.
        sock->socket.set_option(asio::ip::tcp::no_delay(true));
        logPrint(toText(tcpType) + "建立socket成功:ip is " + host + ",port is " + portText(port) +
                 " xid=" + xid + " token=" + "============== tcpHashCode：" +
                 std::to_string(sock->hash) + " time:" + nowText());
        co_return sock;
    } catch (const std::exception& e) {
        logPrint(toText(tcpType) + "连接tcp服务器失败:ip is " + host + ",port is " +
                     portText(port) + " --------- time:" + nowText() + ", e is " + e.what() +
                     "     stack: ",
                 currentStackTrace());
    }
    co_return nullptr;
}

// Reports failure as a value: the race with the time limit waits for the first success, so a
// thrown refusal would only end at the limit.
Awaitable<asio::error_code> Connection::_openSocket(TcpSocket& sock, std::string host,
                                                    uint16_t port) {
    // An address needs no name lookup, and so no resolver thread to start and wake.
    asio::error_code notAddress;
    const auto address = asio::ip::make_address(host, notAddress);
    if (!notAddress) {
        auto [connectError] = co_await sock.socket.async_connect(
            asio::ip::tcp::endpoint(address, port), as_tuple(asio::use_awaitable));
        co_return connectError;
    }
    asio::ip::tcp::resolver resolver(_ex);
    auto [resolveError, endpoints] =
        co_await resolver.async_resolve(host, portText(port), as_tuple(asio::use_awaitable));
    if (resolveError) co_return resolveError;
    auto [connectError, endpoint] =
        co_await asio::async_connect(sock.socket, endpoints, as_tuple(asio::use_awaitable));
    co_return connectError;
}

void Connection::_install(SocketPtr sock, ConnectionType tcpType) {
    std::weak_ptr<Connection> weak = weak_from_this();
    _link = Link::create(
        std::move(sock), tcpType,
        [weak](const std::string& uuid, const MsCmdPtr& msg) {
            auto self = weak.lock();
            if (!self) return;
            // A copy: the owner may detach from inside its own callback.
            auto onReceive = self->_onReceive;
            if (onReceive) onReceive(uuid, msg);
        },
        [weak](const std::string& type, ConnectionType closeType) {
            if (auto self = weak.lock()) self->closeSocket(type, closeType, false);
        });
    _link->start();
}

bool Connection::_onSocketConnected(SocketPtr sock, const AttemptPtr& attempt) {
    // A close (the user disconnected) or a newer attempt came after this one began, or a link is
    // up already: installing this socket would revive a link nobody wants.
    if (sock == nullptr || _link != nullptr || attempt->abandon.isCompleted()) {
        logPrint("_socket已被赋值, 进行" + toText(ConnectionType::local) +
                 "的断开操作 -----------------------------------");
        if (sock) sock->destroy();
        return false;
    }
    _install(sock, ConnectionType::local);
    logPrint(toText(ConnectionType::local) + " socket connect is success, the socket hashcode is " +
             std::to_string(sock->hash));
    startHeart();
    return true;
}

Awaitable<void> Connection::_runDeviceAttempt(AttemptPtr attempt) {
    auto self = shared_from_this();
    bool installed = false;
    try {
        auto sock = co_await _socketConnect(attempt, kDevicePort);
        installed = _onSocketConnected(std::move(sock), attempt);
    } catch (...) {
        if (_attempt == attempt) _attempt.reset();
        attempt->result.complete(resultCode(kDeviceConnectFailed));
        throw;
    }
    if (_attempt == attempt) _attempt.reset();
    attempt->result.complete(resultCode(installed ? kDeviceLinkUp : kDeviceConnectFailed));
}

Awaitable<MsCmdPtr> Connection::connectByWindows(std::string address) {
    auto self = shared_from_this();
    if (checkAlive("raceConnect")) co_return resultCode(kDeviceLinkUp);
    AttemptPtr attempt = _attempt;
    // One caller at a time waits for the device; another is told so at once.
    if (attempt && attempt->callerWaiting) co_return resultCode(kDeviceConnectBusy);
    if (!attempt || attempt->tcpType != ConnectionType::local || attempt->host != address) {
        attempt = _beginAttempt(ConnectionType::local, address);
        spawnDetached(_ex, _runDeviceAttempt(attempt));
    }
    // The attempt goes on after this wait: a socket that comes later is still installed.
    struct Waiting {
        Attempt& attempt;
        explicit Waiting(Attempt& a) : attempt(a) { attempt.callerWaiting = true; }
        ~Waiting() { attempt.callerWaiting = false; }
    } waiting(*attempt);
    const auto window = timing().connectPollInterval * timing().connectPolls;
    auto result = co_await withTimeout(attempt->result.wait(), window);
    co_return result ? *result : resultCode(kDeviceConnectFailed);
}

Awaitable<void> Connection::_runApiAttempt(AttemptPtr attempt) {
    auto self = shared_from_this();
    MsCmdPtr result;
    try {
        auto sock = co_await _socketConnect(attempt, kApiServerPort);
        if (sock != nullptr && (attempt->abandon.isCompleted() || _link != nullptr)) {
            // Closed while connecting (a server switch, the owner gone): nobody wants this link.
            sock->destroy();
            sock = nullptr;
        }
        if (sock == nullptr) {
            result = resultCode(kApiNoSocket);
        } else {
            const auto hash = sock->hash;
            _install(std::move(sock), ConnectionType::apiServer);
            logPrint("apiServer socket connect is success, the socket hashcode is " +
                     std::to_string(hash));
            startHeart();
            result = resultCode(kApiLinkUp);
        }
    } catch (const std::exception& e) {
        logPrint(std::string("连接管理服务器失败： ") + e.what());
        result = resultCode(kApiConnectError);
    }
    if (_attempt == attempt) _attempt.reset();
    attempt->result.complete(result);
}

Awaitable<MsCmdPtr> Connection::apiServiceConnect(std::string host) {
    auto self = shared_from_this();
    if (checkAlive("apiServiceConnect")) co_return resultCode(kApiLinkUp);
    // Requests that find the link down while it is being opened share that attempt: a second
    // socket would orphan the first one and the replies that arrive on it.
    AttemptPtr attempt = _attempt;
    if (!attempt || attempt->tcpType != ConnectionType::apiServer || attempt->host != host) {
        attempt = _beginAttempt(ConnectionType::apiServer, host);
        spawnDetached(_ex, _runApiAttempt(attempt));
    }
    // Bounded: the attempt ends within its connect time limit, or at once when abandoned.
    co_return co_await attempt->result.wait();
}

Awaitable<bool> Connection::sendMsCmd(MsCmdPtr message, bool isVirtuallyHttp, bool needReceive) {
    if (isVirtuallyHttp) co_return co_await _send(message->asHTTPBytes());
    const int32_t flag = needReceive ? kFlagBinWithId : kFlagBin;
    if (!message->_isBin || !message->binData || message->binData->empty()) {
        co_return co_await _send(message->asUTF8Bytes(flag));
    }
    // Large payloads go out straight from the message's buffer: no copy per chunk.
    uint8_t prefix[16];
    const size_t prefixSize = message->encodeBinaryPrefix(flag, prefix);
    std::vector<asio::const_buffer> buffers{asio::buffer(prefix, prefixSize),
                                            asio::buffer(*message->binData)};
    co_return co_await _sendBuffers(std::move(buffers));
}

Awaitable<bool> Connection::_send(Bytes bytes, SocketPtr target) {
    std::vector<asio::const_buffer> buffers{asio::buffer(bytes)};
    co_return co_await _sendBuffers(std::move(buffers), std::move(target));
}

Awaitable<bool> Connection::_sendBuffers(std::vector<asio::const_buffer> buffers,
                                         SocketPtr target) {
    auto self = shared_from_this();
    LinkPtr link = _link;
    if (link && target && link->socket() != target) link = nullptr;
    if (!link) {
        logSendError("Exception: socket is null.");
        co_return false;
    }
    co_return co_await link->send(std::move(buffers));
}

void Connection::closeSocket(const std::string& type, ConnectionType tcpType,
                             bool /*activeClose*/) {
    logPrint("调用closeSocket的type：" + type + " --------------- time:" + nowText());
    if (tcpType != ConnectionType::unKnow && tcpType != this->tcpType()) {
        logPrint("socket已关闭，又进行了关闭操作 -----" + toText(tcpType) +
                 "---------- time:" + nowText());
        return;
    }
    logPrint("断开连接的类型：" + type + " ------- " + toText(tcpType) +
             "-------- time:" + nowText());
    // The next request opens a new link rather than joining an attempt begun before the close.
    _abandonAttempt();
    if (auto link = std::exchange(_link, nullptr)) link->close();
    auto onClose = _onClose;
    if (onClose) onClose();
}

void Connection::detach() {
    _onReceive = nullptr;
    _onClose = nullptr;
    closeSocket("detach");
}

void Connection::startHeart() {
    if (_link) _link->startHeart();
}

}  // namespace orvel
