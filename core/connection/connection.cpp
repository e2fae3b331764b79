#include "core/connection/connection.h"

#include <atomic>

#include "core/base/print.h"
#include "core/base/timing.h"

namespace orvel {

using asio::experimental::as_tuple;
using namespace asio::experimental::awaitable_operators;

namespace {
std::atomic<uint64_t> g_socketSerial{0x5A17};

std::string portText(uint16_t port) {
    return std::to_string(port);
}
}  // namespace

TcpSocket::TcpSocket(asio::any_io_executor ex)
    : socket(ex), hash(g_socketSerial.fetch_add(1) * 2654435761u % 1000000007u), writeLock(ex) {}

void TcpSocket::destroy() {
    if (destroyed) return;
    destroyed = true;
    asio::error_code ec;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket.close(ec);
}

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
      _connectMutex(ex),
      _socketMutex(ex),
      _onReceive(std::move(onReceive)),
      _onClose(std::move(onClose)) {}

bool Connection::checkAlive(std::string_view tag) {
    logPrint("调用到这里的检查方法：" + std::string(tag));
    return _socket != nullptr && _tcpType != ConnectionType::unKnow;
}

Awaitable<SocketPtr> Connection::_socketConnect(int64_t connectIndex, std::string host,
                                                uint16_t port, ConnectionType tcpType) {
    logPrint(toText(tcpType) + "开始连接tcp服务器: ip is " + host + ",port is " + portText(port) +
             "----- time:" + nowText() + " ");
    if (host.empty()) co_return nullptr;
    auto self = shared_from_this();
    try {
        auto sock = std::make_shared<TcpSocket>(_ex);
        asio::steady_timer limit(_ex, timing().connectTimeout);
        auto opened = co_await (openSocket(*sock, host, port) ||
                                limit.async_wait(as_tuple(asio::use_awaitable)));
        if (opened.index() == 1) {
            sock->destroy();
            throw std::runtime_error("connect time out after " +
                                     std::to_string(timing().connectTimeout.count()) + " ms");
        }
        if (const auto ec = std::get<0>(opened)) throw std::system_error(ec, "connect");
        // Commands and replies are small and paired; Nagle would hold each one back.
        sock->socket.set_option(asio::ip::tcp::no_delay(true));
        logPrint(toText(tcpType) + "建立socket成功:ip is " + host + ",port is " + portText(port) +
                 " xid=" + xid + " token=" + "============== tcpHashCode：" +
                 std::to_string(sock->hash) + " time:" + nowText());
        asio::co_spawn(_ex, readLoop(sock, tcpType, connectIndex), asio::detached);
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
Awaitable<asio::error_code> Connection::openSocket(TcpSocket& sock, std::string host,
                                                   uint16_t port) {
    asio::ip::tcp::resolver resolver(_ex);
    auto [resolveError, endpoints] =
        co_await resolver.async_resolve(host, portText(port), as_tuple(asio::use_awaitable));
    if (resolveError) co_return resolveError;
    auto [connectError, endpoint] =
        co_await asio::async_connect(sock.socket, endpoints, as_tuple(asio::use_awaitable));
    co_return connectError;
}

Awaitable<void> Connection::readLoop(SocketPtr sock, ConnectionType tcpType, int64_t connectIndex) {
    auto self = shared_from_this();
    std::vector<uint8_t> buffer(256 * 1024);
    for (;;) {
        auto [ec, n] = co_await sock->socket.async_read_some(asio::buffer(buffer),
                                                             as_tuple(asio::use_awaitable));
        if (ec) break;
        readSocketData(std::span<const uint8_t>(buffer.data(), n), tcpType, connectIndex);
    }
    // The end of a socket that lost the race to another installed one must not take the
    // installed link down with it.
    if (_socket != nullptr && _socket != sock) co_return;
    closeSocket("listen", tcpType, false);
}

void Connection::readSocketData(std::span<const uint8_t> data, ConnectionType tcpType,
                                int64_t connectIndex) {
    if (_tcpType != ConnectionType::unKnow && _tcpType != tcpType) return;
    if (connectIndex != _connectIndex) return;
    _receiveIdleTicks = 0;
    const auto result = _reader.feed(data, [this](const std::string& uuid, const MsCmdPtr& msg) {
        if (_onReceive) _onReceive(uuid, msg);
    });
    if (result == FrameReader::Result::flagError) {
        closeSocket("flag error!", ConnectionType::unKnow, false);
    } else if (result == FrameReader::Result::lengthError) {
        closeSocket("length error!", ConnectionType::unKnow, false);
    }
}

Awaitable<void> Connection::_onSocketConnected(SocketPtr sock, int64_t connectIndex) {
    auto self = shared_from_this();
    auto guard = co_await _socketMutex.scoped();
    // A close (the user disconnected) or a newer attempt came after this attempt began: installing
    // its socket would revive a link nobody wants, and the reader would ignore its data anyway.
    if (sock == nullptr || _socket != nullptr || connectIndex != _connectIndex) {
        logPrint("_socket已被赋值, 进行" + toText(ConnectionType::local) +
                 "的断开操作 -----------------------------------");
        if (sock) sock->destroy();
        co_return;
    }
    _socket = sock;
    _tcpType = ConnectionType::local;
    logPrint(toText(ConnectionType::local) + " socket connect is success, the socket hashcode is " +
             std::to_string(sock->hash));
    startHeart();
    if (_pollTimer) _pollTimer->cancel();
}

Awaitable<MsCmdPtr> Connection::connectByWindows(std::string address) {
    auto self = shared_from_this();
    if (checkAlive("raceConnect")) co_return resultCode(kDeviceLinkUp);
    if (_connectMutex.isLocked()) co_return resultCode(kDeviceConnectBusy);
    auto guard = co_await _connectMutex.scoped();
    _connectIndex += 1;
    _socket = nullptr;
    const int64_t index = _connectIndex;
    spawnDetached(_ex, [self, index, address]() -> Awaitable<void> {
        auto sock =
            co_await self->_socketConnect(index, address, kDevicePort, ConnectionType::local);
        co_await self->_onSocketConnected(sock, index);
    });
    // The wait between polls ends early when a socket gets installed: the answer is the same,
    // it just comes without sleeping out the interval.
    auto poll = std::make_shared<asio::steady_timer>(_ex);
    _pollTimer = poll;
    for (int i = 0;; ++i) {
        // A close while polling ends the attempt: its socket will not be installed.
        if (_socket != nullptr || i >= timing().connectPolls || _connectIndex != index) {
            _pollTimer.reset();
            co_return resultCode(_socket != nullptr ? kDeviceLinkUp : kDeviceConnectFailed);
        }
        poll->expires_after(timing().connectPollInterval);
        co_await poll->async_wait(as_tuple(asio::use_awaitable));
    }
}

Awaitable<MsCmdPtr> Connection::apiServiceConnect(std::string host) {
    auto self = shared_from_this();
    if (checkAlive("apiServiceConnect")) co_return resultCode(kApiLinkUp);
    // Requests that find the link down while it is being opened share that attempt: a second
    // socket would orphan the first one and the replies that arrive on it.
    if (_apiConnecting) {
        auto attempt = _apiConnecting;
        co_return co_await attempt->wait();
    }
    auto attempt = std::make_shared<Pending<MsCmdPtr>>(_ex);
    _apiConnecting = attempt;
    MsCmdPtr result;
    try {
        _connectIndex += 1;
        const int64_t index = _connectIndex;
        _socket = nullptr;
        auto sock = co_await _socketConnect(index, host, kApiServerPort, ConnectionType::apiServer);
        if (sock != nullptr && index != _connectIndex) {
            // Closed while connecting (a server switch, the owner gone): nobody wants this link.
            sock->destroy();
            sock = nullptr;
        }
        if (sock == nullptr) {
            result = resultCode(kApiNoSocket);
        } else {
            _socket = sock;
            _tcpType = ConnectionType::apiServer;
            logPrint("apiServer socket connect is success, the socket hashcode is " +
                     std::to_string(_socket->hash));
            startHeart();
            result = resultCode(kApiLinkUp);
        }
    } catch (const std::exception& e) {
        logPrint(std::string("连接管理服务器失败： ") + e.what());
        result = resultCode(kApiConnectError);
    }
    if (_apiConnecting == attempt) _apiConnecting.reset();
    attempt->complete(result);
    co_return result;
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

Awaitable<asio::error_code> Connection::writeAll(SocketPtr sock,
                                                 std::vector<asio::const_buffer> buffers,
                                                 bool* started) {
    auto guard = co_await sock->writeLock.scoped();
    *started = true;
    auto [ec, n] = co_await asio::async_write(sock->socket, buffers, as_tuple(asio::use_awaitable));
    co_return ec;
}

void Connection::logSendError(const std::string& text) {
    logPrint("socket send error:" + text + " =====================  time:" + nowText(),
             " \n stack: " + currentStackTrace());
}

Awaitable<bool> Connection::_sendBuffers(std::vector<asio::const_buffer> buffers,
                                         SocketPtr target) {
    auto self = shared_from_this();
    if (!target) target = _socket;
    _sendIdleTicks = 0;
    if (!target) {
        logSendError("Exception: socket is null.");
        co_return false;
    }
    bool started = false;
    asio::steady_timer timer(_ex, timing().flushTimeout);
    auto result = co_await (writeAll(target, std::move(buffers), &started) ||
                            timer.async_wait(as_tuple(asio::use_awaitable)));
    if (result.index() == 1) {
        logSendError("Exception: useSocket.flush time out.");
        // Part of a frame may be on the wire: the stream cannot carry another frame.
        if (started && target == _socket) closeSocket("flush time out");
        co_return false;
    }
    const auto ec = std::get<0>(result);
    if (ec) {
        logSendError(ec.message());
        co_return false;
    }
    co_return true;
}

void Connection::closeSocket(const std::string& type, ConnectionType tcpType,
                             bool /*activeClose*/) {
    logPrint("调用closeSocket的type：" + type + " --------------- time:" + nowText());
    if (tcpType != ConnectionType::unKnow && tcpType != _tcpType) {
        logPrint("socket已关闭，又进行了关闭操作 -----" + toText(tcpType) +
                 "---------- time:" + nowText());
        return;
    }
    logPrint("断开连接的类型：" + type + " ------- " + toText(tcpType) +
             "-------- time:" + nowText());
    _connectIndex += 1;
    if (_pollTimer) _pollTimer->cancel();
    // The next request opens a new link rather than joining an attempt begun before the close.
    _apiConnecting.reset();
    if (_socket) _socket->destroy();
    if (_heartTimer) {
        _heartTimer->cancel();
        _heartTimer.reset();
    }
    _socket = nullptr;
    _tcpType = ConnectionType::unKnow;
    _reader.reset();
    _receiveIdleTicks = 0;
    _sendIdleTicks = 0;
    if (_onClose) _onClose();
}

void Connection::detach() {
    _onReceive = nullptr;
    _onClose = nullptr;
    closeSocket("detach");
}

void Connection::startHeart() {
    if (_heartTimer) return;
    logPrint(toText(_tcpType) + " heart timer start ------------- time:" + nowText());
    _heartTimer = std::make_shared<asio::steady_timer>(_ex);
    asio::co_spawn(_ex, heartLoop(_heartTimer), asio::detached);
}

Awaitable<void> Connection::heartLoop(std::shared_ptr<asio::steady_timer> timer) {
    auto self = shared_from_this();
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        next += timing().heartbeatPeriod;
        timer->expires_at(next);
        auto [ec] = co_await timer->async_wait(as_tuple(asio::use_awaitable));
        if (ec || timer != _heartTimer) co_return;
        _sendIdleTicks += 1;
        if (_sendIdleTicks >= timing().heartbeatSendTicks) {
            logPrint(toText(_tcpType) + " send heart ------------- time:" + nowText());
            spawnDetached(_ex, sendMsCmd(MsCmd::make(2)));
        }
        _receiveIdleTicks += 1;
        if (_receiveIdleTicks >= timing().heartbeatReceiveTicks) {
            logPrint(toText(_tcpType) + " receive heart time out ------------- time:" + nowText());
            closeSocket("heart done");
            co_return;
        }
    }
}

}  // namespace orvel
