/*
 * Implements the simulator test helpers. RawPeer reads a blocking socket and uses poll to bound
 * each wait. Its bytes go through the codec's FrameDecoder into a FrameLog, which queues owned
 * copies of the frames. next() pops from that queue and reads more only when the queue is empty.
 * The journal helpers re-read and re-parse the whole JSON-lines file on every call and skip lines
 * that do not parse, so waitJournal simply polls until a line matches. A seeded generator gives
 * reproducible byte patterns, and port 0 gives ephemeral endpoints.
 */
#include "sim_support.hpp"

#include <poll.h>

#include <fstream>
#include <random>

namespace orvel::sim::test {

// For text frames the JSON is taken from the first '{' onward, which skips the head. With no brace
// the text becomes empty. Parsing with exceptions off yields a discarded value instead of
// throwing, so callers check is_object().
Json OwnedFrame::json() const {
    std::string t = text();
    if (flag == kTextFlag) {
        auto brace = t.find('{');
        t = brace == std::string::npos ? "" : t.substr(brace);
    }
    return Json::parse(t, nullptr, false);
}

bool FrameLog::onFrame(const Frame& f) {
    // Copies the payload into the queued frame's own Bytes.
    frames.push_back({f.flag, f.type, f.cmdId, Bytes(f.payload.begin(), f.payload.end())});
    return true;
}

bool FrameLog::onContent(ByteView data) {
    streaming.insert(streaming.end(), data.begin(), data.end());
    return true;
}

bool FrameLog::onContentEnd() {
    ++contentEnds;
    // Pieces of streamed content are joined in `streaming` and queued here as one binary
    // content-type frame with cmdId -1. A moved-from vector is valid but unspecified, so clear()
    // makes it empty for the next stream.
    frames.push_back({kBinFlag, kContentType, -1, std::move(streaming)});
    streaming.clear();
    return true;
}

RawPeer::RawPeer(const asio::ip::tcp::endpoint& at) : _socket(_io) {
    _socket.connect(at);
}

void RawPeer::send(const Bytes& bytes) {
    asio::write(_socket, asio::buffer(bytes));
}

// Returns false when the deadline has passed, the link is already closed, poll times out, or the
// read fails. A failed read also sets _closed, which covers both end of stream and reset. Polling
// with the remaining milliseconds keeps read_some from blocking past the deadline.
bool RawPeer::_readSome(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || _closed) return false;
    pollfd pfd{_socket.native_handle(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
    std::uint8_t buffer[64 * 1024];
    std::error_code ec;
    std::size_t n = _socket.read_some(asio::buffer(buffer), ec);
    if (ec) {
        _closed = true;
        return false;
    }
    _decoder.feed(ByteView(buffer, n), _log);
    return true;
}

std::optional<OwnedFrame> RawPeer::next(std::chrono::milliseconds limit, bool heartbeats) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // One read can decode several frames, so queued frames are drained before reading again. A
        // heartbeat skipped here is gone for good.
        while (!_log.frames.empty()) {
            OwnedFrame f = std::move(_log.frames.front());
            _log.frames.pop_front();
            bool beat = (f.flag == kBinFlag && f.type == kHeartbeatType) ||
                        (f.flag == kTextFlag && f.text().rfind("heart", 0) == 0);
            if (!beat || heartbeats) return f;
        }
        if (!_readSome(deadline)) return std::nullopt;
    }
}

bool RawPeer::waitClosed(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Keeps reading, and queuing any frames that arrive, until the link closes or a wait times
    // out.
    while (!_closed && _readSome(deadline)) {
    }
    return _closed;
}

Sandbox::Sandbox() {
    std::random_device rd;
    _path = std::filesystem::temp_directory_path() /
            ("orvel-sim-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(_path);
}

Sandbox::~Sandbox() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(_path, ec);
}

std::vector<Json> readJournal(const std::filesystem::path& file) {
    std::vector<Json> lines;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        auto j = Json::parse(line, nullptr, false);
        if (!j.is_discarded()) lines.push_back(std::move(j));
    }
    return lines;
}

std::optional<Json> waitJournal(const std::filesystem::path& file,
                                const std::function<bool(const Json&)>& match,
                                std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (auto& line : readJournal(file))
            if (match(line)) return line;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

std::vector<Json> journalEvents(const std::filesystem::path& file, const std::string& event) {
    std::vector<Json> out;
    for (auto& line : readJournal(file))
        if (line["event"] == event) out.push_back(line);
    return out;
}

Bytes readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes pattern(std::size_t size, unsigned seed) {
    Bytes out(size);
    // A fixed seed gives the same bytes for the same size and seed on every run.
    std::mt19937 gen(seed);
    for (auto& b : out) b = static_cast<std::uint8_t>(gen());
    return out;
}

asio::ip::tcp::endpoint anyPort(const char* address) {
    // Port 0 lets the OS choose a free port; endpoint() reports the real one after binding.
    return {asio::ip::make_address(address), 0};
}

}  // namespace orvel::sim::test
