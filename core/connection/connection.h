// One TCP link to one peer at a time: connect, supervise with heartbeats, send with a flush time
// limit, close with a logged reason. Every connect attempt and every close advances a generation
// number so that late events of an abandoned socket are recognised and ignored.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/base/async.h"
#include "core/connection/enum_obj.h"
#include "core/protocol/frame_reader.h"
#include "core/protocol/mscmd.h"

namespace orvel {

constexpr uint16_t kDevicePort = 8081;
constexpr uint16_t kApiServerPort = 8083;

// Result codes carried in the type of a plain binary MsCmd.
enum ConnectResult : int64_t {
    kDeviceLinkUp = 100014,
    kDeviceConnectBusy = 100015,
    kDeviceConnectFailed = 100006,
    kApiLinkUp = 300001,
    kApiConnectError = 300002,
    kApiNoSocket = 300003,
};

struct TcpSocket {
    explicit TcpSocket(asio::any_io_executor ex);
    asio::ip::tcp::socket socket;
    const uint64_t hash;   // identifies this socket in log lines for the life of the process
    AsyncMutex writeLock;  // frames from several senders (heartbeat, commands) never interleave
    bool destroyed = false;
    void destroy();
};
using SocketPtr = std::shared_ptr<TcpSocket>;

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    using ReceiveCallback = std::function<void(const std::string& uuid, const MsCmdPtr& message)>;
    using CloseCallback = std::function<void()>;

    static std::shared_ptr<Connection> create(asio::any_io_executor ex, std::string xid,
                                              ReceiveCallback onReceive, CloseCallback onClose);

    Awaitable<MsCmdPtr> connectByWindows(std::string address);
    Awaitable<MsCmdPtr> apiServiceConnect(std::string host);
    bool checkAlive(std::string_view tag);
    Awaitable<bool> sendMsCmd(MsCmdPtr message, bool isVirtuallyHttp = false,
                              bool needReceive = false);
    Awaitable<bool> _send(Bytes bytes, SocketPtr socket = nullptr);
    Awaitable<bool> _sendBuffers(std::vector<asio::const_buffer> buffers,
                                 SocketPtr socket = nullptr);
    // Frames written to the socket by other means (file content sent from a worker) count as sends.
    void noteSent() { _sendIdleTicks = 0; }
    void closeSocket(const std::string& type = "", ConnectionType tcpType = ConnectionType::unKnow,
                     bool activeClose = false);
    void startHeart();
    // The owner is going away: no callback reaches it any more, and the link is closed.
    void detach();
    Awaitable<SocketPtr> _socketConnect(int64_t connectIndex, std::string host, uint16_t port,
                                        ConnectionType tcpType);
    // connectIndex: the generation the attempt began in. A socket whose attempt was overtaken by a
    // close or a newer attempt is destroyed, never installed.
    Awaitable<void> _onSocketConnected(SocketPtr socket, int64_t connectIndex);
    void readSocketData(std::span<const uint8_t> data, ConnectionType tcpType,
                        int64_t connectIndex);

    const std::string xid;

    // Observers for tests and diagnostics.
    int64_t connectIndex() const { return _connectIndex; }
    ConnectionType tcpType() const { return _tcpType; }
    const SocketPtr& socket() const { return _socket; }
    int sendIdleTicks() const { return _sendIdleTicks; }
    int receiveIdleTicks() const { return _receiveIdleTicks; }
    const FrameReader& reader() const { return _reader; }

  private:
    Connection(asio::any_io_executor ex, std::string xid, ReceiveCallback onReceive,
               CloseCallback onClose);
    Awaitable<void> readLoop(SocketPtr socket, ConnectionType tcpType, int64_t connectIndex);
    Awaitable<asio::error_code> openSocket(TcpSocket& sock, std::string host, uint16_t port);
    Awaitable<void> heartLoop(std::shared_ptr<asio::steady_timer> timer);
    Awaitable<asio::error_code> writeAll(SocketPtr socket, std::vector<asio::const_buffer> buffers,
                                         bool* started);
    void logSendError(const std::string& text);

    asio::any_io_executor _ex;
    SocketPtr _socket;
    ConnectionType _tcpType = ConnectionType::unKnow;
    FrameReader _reader;  // the reader state: waitHead, caches, flag, lengths
    std::shared_ptr<asio::steady_timer> _heartTimer;
    int _sendIdleTicks = 0;
    int _receiveIdleTicks = 0;
    AsyncMutex _connectMutex;
    AsyncMutex _socketMutex;
    ReceiveCallback _onReceive;
    CloseCallback _onClose;
    int64_t _connectIndex = 0;
    std::shared_ptr<Pending<MsCmdPtr>> _apiConnecting;
    std::shared_ptr<asio::steady_timer> _pollTimer;
};

MsCmdPtr resultCode(int64_t code);

}  // namespace orvel
