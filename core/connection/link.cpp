#include "core/connection/link.h"

#include <atomic>

#include "core/base/print.h"
#include "core/base/timing.h"

namespace orvel {

using asio::experimental::as_tuple;

namespace {
std::atomic<uint64_t> g_socketSerial{0x5A17};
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

void logSendError(const std::string& text) {
    logPrint("socket send error:" + text + " =====================  time:" + nowText(),
             " \n stack: " + currentStackTrace());
}

std::shared_ptr<Link> Link::create(SocketPtr socket, ConnectionType tcpType, FrameHandler onFrame,
                                   EndHandler onEnd) {
    return std::shared_ptr<Link>(
        new Link(std::move(socket), tcpType, std::move(onFrame), std::move(onEnd)));
}

Link::Link(SocketPtr socket, ConnectionType tcpType, FrameHandler onFrame, EndHandler onEnd)
    : _socket(std::move(socket)),
      _tcpType(tcpType),
      _onFrame(std::move(onFrame)),
      _onEnd(std::move(onEnd)),
      _heartTimer(_socket->socket.get_executor()) {}

void Link::start() {
    if (_reading || _closed) return;
    _reading = true;
    spawnDetached(_socket->socket.get_executor(), _readLoop());
}

void Link::close() {
    if (_closed) return;
    _closed = true;
    _socket->destroy();
    _heartTimer.cancel();
    // Stops a feed in progress: the rest of its bytes belong to a link that no longer exists.
    _reader.reset();
    _receiveIdleTicks = 0;
    _sendIdleTicks = 0;
}

void Link::_end(const std::string& type, ConnectionType tcpType) {
    if (_closed) return;
    auto self = shared_from_this();
    if (_onEnd) _onEnd(type, tcpType);
    // An owner that kept it after all still must not get another event from it.
    close();
}

Awaitable<void> Link::_readLoop() {
    auto self = shared_from_this();
    std::vector<uint8_t> buffer(256 * 1024);
    // A peer mostly answers what we sent. A read that left the socket empty means there is
    // nothing to take until the reactor reports more; reading again at once, as a plain
    // asynchronous read does, costs a call that finds nothing for every message. (Windows reads
    // through its completion port, where a read that finds nothing costs no call.)
    [[maybe_unused]] bool drained = false;
    while (!_closed) {
        asio::error_code ec;
        size_t n = 0;
#ifndef _WIN32
        if (drained) {
            auto [waited] = co_await _socket->socket.async_wait(asio::socket_base::wait_read,
                                                                as_tuple(asio::use_awaitable));
            if (waited || _closed) break;
            if (!_socket->socket.non_blocking()) _socket->socket.non_blocking(true, ec);
            if (!ec) n = _socket->socket.read_some(asio::buffer(buffer), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again ||
                ec == asio::error::interrupted)
                continue;  // reported, yet nothing there: wait again
        } else
#endif
        {
            auto [readError, got] = co_await _socket->socket.async_read_some(
                asio::buffer(buffer), as_tuple(asio::use_awaitable));
            ec = readError;
            n = got;
        }
        if (ec || _closed) break;
        drained = n < buffer.size();
        feed(std::span<const uint8_t>(buffer.data(), n));
    }
    _reading = false;
    _end("listen", _tcpType);
}

void Link::feed(std::span<const uint8_t> data) {
    if (_closed) return;
    _receiveIdleTicks = 0;
    const auto result = _reader.feed(data, [this](const std::string& uuid, const MsCmdPtr& msg) {
        if (!_closed && _onFrame) _onFrame(uuid, msg);
    });
    if (result == FrameReader::Result::flagError) {
        _end("flag error!", ConnectionType::unKnow);
    } else if (result == FrameReader::Result::lengthError) {
        _end("length error!", ConnectionType::unKnow);
    }
}

void Link::startHeart() {
    if (_heartStarted || _closed) return;
    _heartStarted = true;
    _heartRunning = true;
    logPrint(toText(_tcpType) + " heart timer start ------------- time:" + nowText());
    spawnDetached(_socket->socket.get_executor(), _heartLoop());
}

Awaitable<void> Link::_heartLoop() {
    auto self = shared_from_this();
    // Ticks keep to the schedule of the start, whatever time the work of a tick takes.
    auto next = std::chrono::steady_clock::now();
    while (!_closed) {
        next += timing().heartbeatPeriod;
        _heartTimer.expires_at(next);
        auto [ec] = co_await _heartTimer.async_wait(as_tuple(asio::use_awaitable));
        if (ec || _closed) break;
        _sendIdleTicks += 1;
        if (_sendIdleTicks >= timing().heartbeatSendTicks) {
            logPrint(toText(_tcpType) + " send heart ------------- time:" + nowText());
            // The tick does not wait for the beat to go out.
            spawnDetached(_socket->socket.get_executor(), [self]() -> Awaitable<void> {
                const Bytes beat = MsCmd(2).asUTF8Bytes(kFlagBin);
                std::vector<asio::const_buffer> buffers{asio::buffer(beat)};
                co_await self->send(std::move(buffers));
            });
        }
        _receiveIdleTicks += 1;
        if (_receiveIdleTicks >= timing().heartbeatReceiveTicks) {
            logPrint(toText(_tcpType) + " receive heart time out ------------- time:" + nowText());
            _end("heart done", ConnectionType::unKnow);
            break;
        }
    }
    _heartRunning = false;
}

Awaitable<asio::error_code> Link::_write(std::vector<asio::const_buffer> buffers, bool* started,
                                         std::optional<AsyncMutex::Guard> held) {
    std::optional<AsyncMutex::Guard> guard = std::move(held);
    if (!guard) guard.emplace(co_await _socket->writeLock.scoped());
    if (_closed) co_return asio::error::operation_aborted;
    *started = true;
    auto [ec, n] =
        co_await asio::async_write(_socket->socket, buffers, as_tuple(asio::use_awaitable));
    co_return ec;
}

Awaitable<bool> Link::send(std::vector<asio::const_buffer> buffers) {
    auto self = shared_from_this();
    _sendIdleTicks = 0;
    if (_closed) {
        logSendError("Exception: socket is null.");
        co_return false;
    }
    bool started = false;
    std::optional<AsyncMutex::Guard> held;
    if (!_socket->writeLock.isLocked()) {
        // A frame that fits into the socket's buffer goes out at once: no writer task and no
        // time limit to set up and tear down for it. Only what does not fit waits, within the
        // limit, still holding the lock so that no other frame cuts into it.
        held.emplace(co_await _socket->writeLock.scoped());
        asio::error_code ec;
        if (!_socket->socket.non_blocking()) _socket->socket.non_blocking(true, ec);
        const size_t n = ec ? 0 : _socket->socket.write_some(buffers, ec);
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
            logSendError(ec.message());
            co_return false;
        }
        size_t total = 0;
        for (const auto& b : buffers) total += b.size();
        if (n == total) co_return true;
        started = n > 0;
        // The rest of the frame, from where the socket stopped.
        std::vector<asio::const_buffer> rest;
        size_t skip = n;
        for (const auto& b : buffers) {
            if (skip >= b.size()) {
                skip -= b.size();
                continue;
            }
            rest.push_back(
                asio::buffer(static_cast<const uint8_t*>(b.data()) + skip, b.size() - skip));
            skip = 0;
        }
        buffers = std::move(rest);
    }
    const auto written = co_await withTimeout(_write(std::move(buffers), &started, std::move(held)),
                                              timing().flushTimeout);
    if (!written) {
        logSendError("Exception: useSocket.flush time out.");
        // Part of a frame may be on the wire: the stream cannot carry another frame.
        if (started) _end("flush time out", ConnectionType::unKnow);
        co_return false;
    }
    if (*written) {
        logSendError(written->message());
        co_return false;
    }
    co_return true;
}

}  // namespace orvel
