/*
 * Gives each accepted socket a send path. send writes straight to the non-blocking socket when
 * nothing is queued, and queues any remainder for the _writer coroutine. _writer drains the queue
 * in order and is woken by cancelling the _wake timer. The heartbeat coroutine goes through the
 * same send path, and close ends both coroutines by cancelling their timers. start captures
 * shared_from_this, so the Link must already be owned by a shared_ptr when start is called.
 */
#include "sim_link.hpp"

#include <asio/experimental/as_tuple.hpp>

namespace orvel::sim {

using asio::experimental::as_tuple;

std::string toText(const asio::ip::tcp::endpoint& endpoint) {
    auto address = endpoint.address();
    std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(endpoint.port());
}

asio::ip::tcp::acceptor listenOn(asio::io_context& io, const asio::ip::tcp::endpoint& at) {
    asio::ip::tcp::acceptor acceptor(io);
    acceptor.open(at.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(at);
    acceptor.listen();
    return acceptor;
}

Link::Link(asio::ip::tcp::socket socket)
    : _socket(std::move(socket)),
      _wake(_socket.get_executor()),
      _heartTimer(_socket.get_executor()) {
    std::error_code ec;
    auto remote = _socket.remote_endpoint(ec);
    // If the remote endpoint cannot be read, the peer is shown as "?".
    _peer = ec ? std::string("?") : toText(remote);
    _socket.set_option(asio::ip::tcp::no_delay(true), ec);
    // send() writes at once what the socket takes; it must never block the loop.
    _socket.non_blocking(true, ec);
}

void Link::start(std::chrono::milliseconds heartbeat, Bytes beat) {
    // _wake never expires on its own, so the writer's wait ends only when send or close cancels
    // it.
    _wake.expires_at(asio::steady_timer::time_point::max());
    asio::co_spawn(
        _socket.get_executor(), [self = shared_from_this()] { return self->_writer(); },
        asio::detached);
    if (heartbeat.count() > 0) {
        asio::co_spawn(
            _socket.get_executor(),
            [self = shared_from_this(), heartbeat, beat = std::move(beat)]() mutable {
                return self->_heartbeat(heartbeat, std::move(beat));
            },
            asio::detached);
    }
}

void Link::send(Bytes frame) {
    if (_closed || frame.empty()) return;
    if (_queue.empty()) {
        // Nothing is waiting to go out before it: written here, without waking the writer, as
        // far as the socket takes it (a reply to a small command nearly always goes whole).
        std::error_code ec;
        const std::size_t n = _socket.write_some(asio::buffer(frame), ec);
        // On would_block or try_again write_some returns zero, so the whole frame is queued. A
        // partial write queues only the unsent tail.
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
            close();
            return;
        }
        if (n == frame.size()) return;
        frame.erase(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n));
    }
    _queue.push_back(std::move(frame));
    _wake.cancel_one();
}

void Link::close() {
    if (_closed) return;
    _closed = true;
    std::error_code ec;
    _socket.shutdown(asio::socket_base::shutdown_both, ec);
    _socket.close(ec);
    _wake.cancel();
    _heartTimer.cancel();
}

asio::awaitable<void> Link::_writer() {
    while (!_closed) {
        if (_queue.empty()) {
            // A cancelled wait is expected here; the loop then rechecks _closed and the queue.
            co_await _wake.async_wait(as_tuple(asio::use_awaitable));
            continue;
        }
        auto [ec, n] = co_await asio::async_write(_socket, asio::buffer(_queue.front()),
                                                  as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) {
            close();
            break;
        }
        if (!_queue.empty()) _queue.pop_front();
    }
}

asio::awaitable<void> Link::_heartbeat(std::chrono::milliseconds interval, Bytes beat) {
    while (!_closed) {
        _heartTimer.expires_after(interval);
        auto [ec] = co_await _heartTimer.async_wait(as_tuple(asio::use_awaitable));
        // An error means close cancelled the timer.
        if (ec || _closed) break;
        send(beat);
    }
}

}  // namespace orvel::sim
