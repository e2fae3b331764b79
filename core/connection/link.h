// One connected socket and everything that lives only as long as it does: its frame reader, its
// read loop, its writer and its heartbeat. Closing the link ends all of them at once, and from
// then on nothing of it reaches its owner: a link that is gone cannot be mistaken for the next.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/async.h"
#include "core/connection/enum_obj.h"
#include "core/protocol/frame_reader.h"
#include "core/protocol/mscmd.h"

namespace orvel {

struct TcpSocket {
    explicit TcpSocket(asio::any_io_executor ex);
    asio::ip::tcp::socket socket;
    const uint64_t hash;   // identifies this socket in log lines for the life of the process
    AsyncMutex writeLock;  // frames from several senders (heartbeat, commands) never interleave
    bool destroyed = false;
    void destroy();
};
using SocketPtr = std::shared_ptr<TcpSocket>;

// The "socket send error:" line of every failed send.
void logSendError(const std::string& text);

class Link : public std::enable_shared_from_this<Link> {
  public:
    using FrameHandler = std::function<void(const std::string& uuid, const MsCmdPtr& message)>;
    // The link ended by itself (the peer, a bad frame, silence, a cut frame): the owner closes it
    // with this type and link type, as it would close it for any other reason.
    using EndHandler = std::function<void(const std::string& type, ConnectionType tcpType)>;

    static std::shared_ptr<Link> create(SocketPtr socket, ConnectionType tcpType,
                                        FrameHandler onFrame, EndHandler onEnd);
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Starts the read loop.
    void start();
    // Starts the heartbeat once; later calls do nothing.
    void startHeart();
    // Destroys the socket and ends the read loop, the heartbeat and every send in flight. No
    // handler runs after this, not even one whose event was already on its way.
    void close();

    // Writes the frame whole, within the flush time limit. A limit reached once the frame has
    // begun to go out ends the link: the stream cannot carry another frame.
    Awaitable<bool> send(std::vector<asio::const_buffer> buffers);
    // One data event of the socket; the read loop's step, open to tests.
    void feed(std::span<const uint8_t> data);
    // Frames written by other means (file content from a worker) count as sends.
    void noteSent() { _sendIdleTicks = 0; }

    bool closed() const { return _closed; }
    bool heartRunning() const { return _heartRunning; }
    bool reading() const { return _reading; }
    ConnectionType tcpType() const { return _tcpType; }
    const SocketPtr& socket() const { return _socket; }
    int sendIdleTicks() const { return _sendIdleTicks; }
    int receiveIdleTicks() const { return _receiveIdleTicks; }
    const FrameReader& reader() const { return _reader; }

  private:
    Link(SocketPtr socket, ConnectionType tcpType, FrameHandler onFrame, EndHandler onEnd);
    Awaitable<void> _readLoop();
    Awaitable<void> _heartLoop();
    Awaitable<asio::error_code> _write(std::vector<asio::const_buffer> buffers, bool* started,
                                       std::optional<AsyncMutex::Guard> held);
    void _end(const std::string& type, ConnectionType tcpType);

    SocketPtr _socket;
    const ConnectionType _tcpType;
    FrameHandler _onFrame;
    EndHandler _onEnd;
    FrameReader _reader;
    asio::steady_timer _heartTimer;
    bool _closed = false;
    bool _reading = false;
    bool _heartStarted = false;
    bool _heartRunning = false;
    int _sendIdleTicks = 0;
    int _receiveIdleTicks = 0;
};
using LinkPtr = std::shared_ptr<Link>;

}  // namespace orvel
