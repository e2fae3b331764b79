// Test helpers: a raw protocol peer built on the simulators' codec (not the product's client),
// an in-process simulator on its own thread, a sandbox folder and journal reading.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim_codec.hpp"
#include "sim_journal.hpp"

namespace orvel::sim::test {

using namespace std::chrono_literals;

struct OwnedFrame {
    std::uint32_t flag = 0;
    std::int32_t type = -1;
    std::int32_t cmdId = -1;
    Bytes payload;
    std::string text() const { return {payload.begin(), payload.end()}; }
    Json json() const;  // the JSON object of the payload (after the head, for text frames)
};

// Sequential collector used by the peer and the codec tests: streamed content is gathered into
// a frame of its own, so both decoding paths can be compared.
struct FrameLog : FrameSink {
    std::deque<OwnedFrame> frames;
    Bytes streaming;
    int contentEnds = 0;
    bool onFrame(const Frame& f) override;
    bool onContent(ByteView data) override;
    bool onContentEnd() override;
};

class RawPeer {
  public:
    explicit RawPeer(const asio::ip::tcp::endpoint& at);
    void send(const Bytes& bytes);
    // Next frame within the time limit; heartbeats (binary type 2, text "heart…") are skipped
    // unless asked for.
    std::optional<OwnedFrame> next(std::chrono::milliseconds limit = 5s, bool heartbeats = false);
    // True once the peer closed the link (end of stream or reset) within the limit.
    bool waitClosed(std::chrono::milliseconds limit = 5s);

  private:
    bool _readSome(std::chrono::steady_clock::time_point deadline);
    asio::io_context _io;
    asio::ip::tcp::socket _socket;
    FrameDecoder _decoder;
    FrameLog _log;
    bool _closed = false;
};

// Runs one simulator on a private loop thread; stopped and joined on destruction.
template <typename Server, typename Options>
class Running {
  public:
    explicit Running(Options options) {
        _server = std::make_unique<Server>(_io, std::move(options));
        _server->start();
        _thread = std::thread([this] { _io.run(); });
    }
    ~Running() {
        asio::post(_io, [this] { _server->stop(); });
        _thread.join();
    }
    asio::ip::tcp::endpoint endpoint() const { return _server->endpoint(); }

  private:
    asio::io_context _io{1};
    std::unique_ptr<Server> _server;
    std::thread _thread;
};

class Sandbox {
  public:
    Sandbox();
    ~Sandbox();
    const std::filesystem::path& path() const { return _path; }

  private:
    std::filesystem::path _path;
};

std::vector<Json> readJournal(const std::filesystem::path& file);
// Waits, bounded, until some journal line satisfies the predicate; returns it.
std::optional<Json> waitJournal(const std::filesystem::path& file,
                                const std::function<bool(const Json&)>& match,
                                std::chrono::milliseconds limit = 5s);
std::vector<Json> journalEvents(const std::filesystem::path& file, const std::string& event);

Bytes readFile(const std::filesystem::path& file);
Bytes pattern(std::size_t size, unsigned seed);

// An ephemeral port on an address of this suite's loopback block.
asio::ip::tcp::endpoint anyPort(const char* address = "127.0.2.1");

}  // namespace orvel::sim::test
