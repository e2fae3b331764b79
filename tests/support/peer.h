// A raw TCP peer on a loopback address for tests: accepts clients, records what they send,
// sends bytes back, and hangs up on demand.
#pragma once

#include <asio.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/protocol/mscmd.h"

namespace orvel::test {

// Each accepted client is appended to `clients`, and its position there is the client index that
// send, hangUp and onData use. All handlers run on the io_context given to the constructor.
class TestPeer {
  public:
    struct Client {
        asio::ip::tcp::socket socket;
        Bytes received;
        bool closed = false;
        // Checked only after a read completes: once a completed read finds it set, no further read
        // is queued.
        bool paused = false;  // stop reading: the client's writes back up
        explicit Client(asio::ip::tcp::socket s) : socket(std::move(s)) {}
    };

    // Accepting starts at once. reuse_address lets a fixed port be bound again soon after an
    // earlier socket on it closed.
    TestPeer(asio::io_context& io, const std::string& address, uint16_t port)
        : io_(io), acceptor_(io) {
        asio::ip::tcp::endpoint ep(asio::ip::make_address(address), port);
        acceptor_.open(ep.protocol());
        acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
        acceptor_.bind(ep);
        acceptor_.listen();
        accept();
    }

    // The error_code overloads keep the destructor from throwing on sockets that are already
    // closed.
    ~TestPeer() {
        asio::error_code ec;
        acceptor_.close(ec);
        for (auto& c : clients) c->socket.close(ec);
    }

    void send(size_t client, const Bytes& bytes) {
        // The bytes are copied into a shared buffer that the handler holds until the write
        // finishes, because async_write needs the buffer to stay alive. Write errors are ignored,
        // and at() throws for an unknown index.
        auto data = std::make_shared<Bytes>(bytes);
        asio::async_write(clients.at(client)->socket, asio::buffer(*data),
                          [data](const asio::error_code&, size_t) {});
    }

    void hangUp(size_t client) {
        asio::error_code ec;
        clients.at(client)->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        clients.at(client)->socket.close(ec);
    }

    void stopAccepting() {
        asio::error_code ec;
        acceptor_.close(ec);
    }

    std::vector<std::shared_ptr<Client>> clients;
    // Called after new bytes from a client were appended to its `received`.
    std::function<void(size_t client)> onData;

  private:
    void accept() {
        // An error, such as the acceptor being closed, ends the accept chain. Otherwise the new
        // client starts reading and the next accept is queued.
        acceptor_.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket s) {
            if (ec) return;
            auto c = std::make_shared<Client>(std::move(s));
            clients.push_back(c);
            read(c);
            accept();
        });
    }

    void read(std::shared_ptr<Client> c) {
        // The buffer is shared with the handler so it survives until the read completes.
        auto buf = std::make_shared<std::array<uint8_t, 65536>>();
        c->socket.async_read_some(
            asio::buffer(*buf), [this, c, buf](const asio::error_code& ec, size_t n) {
                if (ec) {
                    c->closed = true;
                    return;
                }
                c->received.insert(c->received.end(), buf->begin(), buf->begin() + n);
                if (onData) {
                    // The client's index is found by scanning `clients`, because the handler holds
                    // only the pointer.
                    for (size_t i = 0; i < clients.size(); ++i) {
                        if (clients[i] == c) onData(i);
                    }
                }
                if (!c->paused) read(c);
            });
    }

    asio::io_context& io_;
    asio::ip::tcp::acceptor acceptor_;
};

}  // namespace orvel::test
