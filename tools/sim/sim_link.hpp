// A peer's end of one accepted TCP link: frames queued by the session go out in order through
// one writer coroutine, and an optional heartbeat keeps the client's receive time-out quiet.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include "sim_codec.hpp"

namespace orvel::sim {

class Link : public std::enable_shared_from_this<Link> {
  public:
    explicit Link(asio::ip::tcp::socket socket);

    // Starts the writer and, for a positive interval, the heartbeat (each sends `beat`).
    void start(std::chrono::milliseconds heartbeat, Bytes beat);
    void send(Bytes frame);
    void close();
    bool closed() const { return _closed; }
    asio::ip::tcp::socket& socket() { return _socket; }
    std::string peer() const { return _peer; }

  private:
    asio::awaitable<void> _writer();
    asio::awaitable<void> _heartbeat(std::chrono::milliseconds interval, Bytes beat);

    asio::ip::tcp::socket _socket;
    asio::steady_timer _wake;
    asio::steady_timer _heartTimer;
    std::deque<Bytes> _queue;
    std::string _peer;
    bool _closed = false;
};

// Binds ADDR:PORT with address reuse so tests can restart a simulator at once.
asio::ip::tcp::acceptor listenOn(asio::io_context& io, const asio::ip::tcp::endpoint& at);

std::string toText(const asio::ip::tcp::endpoint& endpoint);

}  // namespace orvel::sim
