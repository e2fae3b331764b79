// One TCP link to one peer at a time: connect, supervise with heartbeats, send with a flush time
// limit, close with a logged reason. The socket and everything tied to it live in a `Link`; the
// connection holds the current one and drops it on close, so a late event of an earlier socket
// has nowhere to go.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/base/async.h"
#include "core/connection/enum_obj.h"
#include "core/connection/link.h"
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

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    using ReceiveCallback = std::function<void(const std::string& uuid, const MsCmdPtr& message)>;
    using CloseCallback = std::function<void()>;

    static std::shared_ptr<Connection> create(asio::any_io_executor ex, std::string xid,
                                              ReceiveCallback onReceive, CloseCallback onClose);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Awaitable<MsCmdPtr> connectByWindows(std::string address);
    Awaitable<MsCmdPtr> apiServiceConnect(std::string host);
    bool checkAlive(std::string_view tag);
    Awaitable<bool> sendMsCmd(MsCmdPtr message, bool isVirtuallyHttp = false,
                              bool needReceive = false);
    // socket: the installed link's socket, or none for the installed link; any other socket has
    // no link any more and the send fails.
    Awaitable<bool> _send(Bytes bytes, SocketPtr socket = nullptr);
    Awaitable<bool> _sendBuffers(std::vector<asio::const_buffer> buffers,
                                 SocketPtr socket = nullptr);
    // Frames written to the socket by other means (file content sent from a worker) count as sends.
    void noteSent() {
        if (_link) _link->noteSent();
    }
    void closeSocket(const std::string& type = "", ConnectionType tcpType = ConnectionType::unKnow,
                     bool activeClose = false);
    void startHeart();
    // The owner is going away: no callback reaches it any more, and the link is closed.
    void detach();

    const std::string xid;

    // Observers for tests and diagnostics.
    const LinkPtr& link() const { return _link; }
    // A connect attempt is running (it may outlive the wait of the call that began it).
    bool connecting() const { return _attempt != nullptr; }
    ConnectionType tcpType() const { return _link ? _link->tcpType() : ConnectionType::unKnow; }
    SocketPtr socket() const { return _link ? _link->socket() : nullptr; }
    int sendIdleTicks() const { return _link ? _link->sendIdleTicks() : 0; }
    int receiveIdleTicks() const { return _link ? _link->receiveIdleTicks() : 0; }

  private:
    // One connect in flight: every caller that finds it running waits for its result, and a close
    // abandons it, so that its socket, however late it comes, is never installed.
    struct Attempt {
        explicit Attempt(asio::any_io_executor ex, ConnectionType tcpType, std::string host)
            : tcpType(tcpType), host(std::move(host)), abandon(ex), result(ex) {}
        const ConnectionType tcpType;
        const std::string host;
        Pending<bool> abandon;
        Pending<MsCmdPtr> result;
        bool callerWaiting = false;  // a device connect call is within its wait
    };
    using AttemptPtr = std::shared_ptr<Attempt>;

    Connection(asio::any_io_executor ex, std::string xid, ReceiveCallback onReceive,
               CloseCallback onClose);
    AttemptPtr _beginAttempt(ConnectionType tcpType, const std::string& host);
    void _abandonAttempt();
    Awaitable<void> _runDeviceAttempt(AttemptPtr attempt);
    Awaitable<void> _runApiAttempt(AttemptPtr attempt);
    Awaitable<SocketPtr> _socketConnect(AttemptPtr attempt, uint16_t port);
    Awaitable<asio::error_code> _openSocket(TcpSocket& sock, std::string host, uint16_t port);
    // Installs a device socket unless a link is up or the attempt was abandoned meanwhile.
    bool _onSocketConnected(SocketPtr socket, const AttemptPtr& attempt);
    void _install(SocketPtr socket, ConnectionType tcpType);

    asio::any_io_executor _ex;
    LinkPtr _link;
    AttemptPtr _attempt;
    ReceiveCallback _onReceive;
    CloseCallback _onClose;
};

MsCmdPtr resultCode(int64_t code);

}  // namespace orvel
