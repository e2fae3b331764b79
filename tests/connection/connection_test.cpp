#include "core/connection/connection.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>

#include "core/base/print.h"
#include "tests/support/loop.h"
#include "tests/support/peer.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;

// A listener whose accept queue is full: the kernel drops SYNs to it (no answer at all) until it
// accepts. Linux keeps one connection queued at backlog 0; the filler takes that place.
struct FullListener {
    FullListener(asio::io_context& io, const std::string& address, uint16_t port)
        : acceptor(io), filler(io) {
        const asio::ip::tcp::endpoint ep(asio::ip::make_address(address), port);
        acceptor.open(ep.protocol());
        acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
        acceptor.bind(ep);
        acceptor.listen(0);
        filler.connect(ep);
    }

    // Takes the filler off the queue, so the next SYN retransmission gets through, and watches
    // the connection that comes in next: lateClosed once it has ended.
    void acceptLate() {
        acceptor.accept();
        acceptor.async_accept(late, [this](const asio::error_code& ec) {
            if (ec) return;
            lateAccepted = true;
            readUntilEnd();
        });
    }

    void readUntilEnd() {
        late.async_read_some(asio::buffer(buffer), [this](const asio::error_code& ec, size_t) {
            if (ec) {
                lateClosed = true;
                return;
            }
            readUntilEnd();
        });
    }

    asio::ip::tcp::acceptor acceptor;
    asio::ip::tcp::socket filler;
    asio::ip::tcp::socket late{acceptor.get_executor()};
    std::array<uint8_t, 4096> buffer{};
    bool lateAccepted = false;
    bool lateClosed = false;
};

// Loopback blocks of this binary: 127.0.1.0/24, 127.0.21.0/24 and 127.0.31.0/24.
class ConnectionTest : public test::LoopTest {
  protected:
    void SetUp() override {
        LoopTest::SetUp();
        timing().connectPollInterval = 20ms;
        conn = Connection::create(
            io.get_executor(), "xid-1",
            [this](const std::string& uuid, const MsCmdPtr& m) { received.emplace_back(uuid, m); },
            [this] { ++closes; });
    }

    std::shared_ptr<Connection> conn;
    std::vector<std::pair<std::string, MsCmdPtr>> received;
    int closes = 0;
};

TEST_F(ConnectionTest, DeviceConnectInstallsSocketAndLogs) {
    test::TestPeer device(io, "127.0.1.2", kDevicePort);
    auto result = run(conn->connectByWindows("127.0.1.2"));
    EXPECT_EQ(result->type, kDeviceLinkUp);
    EXPECT_EQ(conn->tcpType(), ConnectionType::local);
    const std::string log = sandbox.log();
    EXPECT_NE(
        log.find("ConnectionType.local开始连接tcp服务器: ip is 127.0.1.2,port is 8081----- time:"),
        std::string::npos);
    EXPECT_NE(log.find("ConnectionType.local建立socket成功:ip is 127.0.1.2,port is 8081 xid=xid-1 "
                       "token=============== tcpHashCode："),
              std::string::npos);
    EXPECT_NE(log.find("ConnectionType.local socket connect is success, the socket hashcode is " +
                       std::to_string(conn->socket()->hash)),
              std::string::npos);
    EXPECT_NE(log.find("ConnectionType.local heart timer start ------------- time:"),
              std::string::npos);

    // Already up: nothing new happens.
    const auto link = conn->link();
    EXPECT_EQ(run(conn->connectByWindows("127.0.1.2"))->type, kDeviceLinkUp);
    EXPECT_EQ(conn->link(), link);
    EXPECT_FALSE(conn->connecting());
    EXPECT_EQ(sandbox.count("开始连接tcp服务器"), 1u);
    ASSERT_TRUE(runUntil([&] { return device.clients.size() == 1; }));
}

TEST_F(ConnectionTest, UnreachableDeviceAndConcurrentAttempt) {
    // Nothing listens on 127.0.1.3: the connect is refused and the polls run out.
    auto first = start(conn->connectByWindows("127.0.1.3"));
    auto second = start(conn->connectByWindows("127.0.1.3"));
    ASSERT_TRUE(runUntil([&] { return first->has_value() && second->has_value(); }));
    EXPECT_EQ((**first)->type, kDeviceConnectFailed);
    EXPECT_EQ((**second)->type, kDeviceConnectBusy);
    EXPECT_NE(
        sandbox.log().find(
            "ConnectionType.local连接tcp服务器失败:ip is 127.0.1.3,port is 8081 --------- time:"),
        std::string::npos);
    EXPECT_EQ(run(conn->connectByWindows(""))->type, kDeviceConnectFailed);
    EXPECT_EQ(conn->tcpType(), ConnectionType::unKnow);
}

TEST_F(ConnectionTest, ApiServerConnectResults) {
    test::TestPeer server(io, "127.0.1.4", kApiServerPort);
    EXPECT_EQ(run(conn->apiServiceConnect("127.0.1.4"))->type, kApiLinkUp);
    EXPECT_EQ(conn->tcpType(), ConnectionType::apiServer);
    const auto socket = conn->socket();
    EXPECT_EQ(run(conn->apiServiceConnect("127.0.1.4"))->type, kApiLinkUp);
    EXPECT_EQ(conn->socket(), socket);

    auto other = Connection::create(io.get_executor(), "", nullptr, nullptr);
    EXPECT_EQ(run(other->apiServiceConnect("127.0.1.5"))->type, kApiNoSocket);
    EXPECT_EQ(run(other->apiServiceConnect(""))->type, kApiNoSocket);
}

TEST_F(ConnectionTest, SendUsesTheFrameKindOfItsFlags) {
    test::TestPeer device(io, "127.0.1.6", kDevicePort);
    run(conn->connectByWindows("127.0.1.6"));
    ASSERT_TRUE(runUntil([&] { return device.clients.size() == 1; }));
    auto msg = std::make_shared<MsCmd>(1009, "", 77, Bytes{'{', '}'});
    EXPECT_TRUE(run(conn->sendMsCmd(msg, false, true)));
    EXPECT_TRUE(run(conn->sendMsCmd(msg)));
    auto text = std::make_shared<MsCmd>(-1, "h", 5);
    text->addParam("uuid", "5");
    EXPECT_TRUE(run(conn->sendMsCmd(text, true, true)));  // isVirtuallyHttp wins
    Bytes expected = msg->asUTF8Bytes(kFlagBinWithId);
    const Bytes plain = msg->asUTF8Bytes(kFlagBin);
    const Bytes http = text->asHTTPBytes();
    expected.insert(expected.end(), plain.begin(), plain.end());
    expected.insert(expected.end(), http.begin(), http.end());
    ASSERT_TRUE(runUntil([&] { return device.clients[0]->received.size() >= expected.size(); }));
    EXPECT_EQ(device.clients[0]->received, expected);
}

TEST_F(ConnectionTest, DeliversFramesWithKeysAndClosesOnPeerEvents) {
    test::TestPeer device(io, "127.0.1.7", kDevicePort);
    run(conn->connectByWindows("127.0.1.7"));
    ASSERT_TRUE(runUntil([&] { return device.clients.size() == 1; }));
    device.send(0, MsCmd(1000, "", 42, Bytes{'{', '}'}).asUTF8Bytes(kFlagBinWithId));
    ASSERT_TRUE(runUntil([&] { return received.size() == 1; }));
    EXPECT_EQ(received[0].first, "42");

    const auto closed = conn->link();
    device.send(0, Bytes{0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3});
    ASSERT_TRUE(runUntil([&] { return closes == 1; }));
    EXPECT_NE(sandbox.log().find("调用closeSocket的type：flag error! --------------- time:"),
              std::string::npos);
    EXPECT_EQ(conn->tcpType(), ConnectionType::unKnow);
    // The closed link's own end of stream never comes back to the connection.
    ASSERT_TRUE(runUntil([&] { return !closed->reading(); }));
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(sandbox.count("调用closeSocket的type：listen"), 0u);

    run(conn->connectByWindows("127.0.1.7"));
    ASSERT_TRUE(runUntil([&] { return device.clients.size() == 2; }));
    device.hangUp(1);
    ASSERT_TRUE(runUntil([&] { return closes == 2; }));
    EXPECT_NE(
        sandbox.log().find("断开连接的类型：listen ------- ConnectionType.local-------- time:"),
        std::string::npos);
}

TEST_F(ConnectionTest, AClosedLinkNeverReachesTheConnection) {
    // Ticks pile up but never reach a heartbeat or the receive time-out.
    timing().heartbeatPeriod = 10ms;
    timing().heartbeatSendTicks = 100000;
    timing().heartbeatReceiveTicks = 100000;
    test::TestPeer device(io, "127.0.1.8", kDevicePort);
    run(conn->connectByWindows("127.0.1.8"));
    const auto old = conn->link();
    conn->closeSocket("windows");
    ASSERT_EQ(run(conn->connectByWindows("127.0.1.8"))->type, kDeviceLinkUp);
    const auto current = conn->link();
    ASSERT_NE(current, old);
    ASSERT_TRUE(runUntil([&] { return current->receiveIdleTicks() >= 2; }));
    const int ticks = current->receiveIdleTicks();

    // Whatever reaches the old link — half a header, a whole frame, a bad flag — changes
    // nothing in the connection or in the link that replaced it.
    const Bytes half = Bytes{0x4D, 0x3C, 0x2B};
    old->feed(half);
    old->feed(MsCmd(1000, "", 42, Bytes{'{', '}'}).asUTF8Bytes(kFlagBinWithId));
    old->feed(Bytes{0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(old->reader().headCacheSize(), 0u);
    EXPECT_EQ(current->reader().headCacheSize(), 0u);
    EXPECT_EQ(current->receiveIdleTicks(), ticks);
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(conn->link(), current);

    current->feed(half);
    EXPECT_EQ(current->reader().headCacheSize(), 3u);
    EXPECT_EQ(current->receiveIdleTicks(), 0);
}

TEST_F(ConnectionTest, ClosingALinkEndsItsReadLoopHeartbeatAndSends) {
    // Nothing ends by itself within the test: not the flush, not the heartbeat.
    timing().heartbeatPeriod = 10ms;
    timing().heartbeatSendTicks = 100000;
    timing().heartbeatReceiveTicks = 100000;
    timing().flushTimeout = 60000ms;
    test::TestPeer device(io, "127.0.31.1", kDevicePort);
    run(conn->connectByWindows("127.0.31.1"));
    ASSERT_TRUE(runUntil([&] { return device.clients.size() == 1; }));
    device.clients[0]->paused = true;
    const auto link = conn->link();
    ASSERT_TRUE(runUntil([&] { return link->receiveIdleTicks() >= 1; }));
    ASSERT_TRUE(link->reading());
    ASSERT_TRUE(link->heartRunning());
    // One send stuck in its flush (the device does not read), one waiting behind it.
    auto big = std::make_shared<MsCmd>(1001, "", -1, Bytes(64 * 1024 * 1024, 1));
    auto stuck = start(conn->sendMsCmd(big));
    auto queued = start(conn->sendMsCmd(MsCmd::make(2)));
    ASSERT_TRUE(runUntil([&] { return link->socket()->writeLock.isLocked(); }));
    ASSERT_FALSE(stuck->has_value());
    ASSERT_FALSE(queued->has_value());

    conn->closeSocket("windows");
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(conn->link(), nullptr);
    ASSERT_TRUE(runUntil(
        [&] {
            return stuck->has_value() && queued->has_value() && !link->reading() &&
                   !link->heartRunning();
        },
        1000ms));
    EXPECT_FALSE(**stuck);
    EXPECT_FALSE(**queued);
    EXPECT_TRUE(link->socket()->destroyed);
    // None of the three came back: one close, the user's, and nothing received.
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(sandbox.count("调用closeSocket的type："), 1u);
    EXPECT_EQ(sandbox.count("flush time out"), 0u);
    EXPECT_FALSE(link->socket()->writeLock.isLocked());
}

TEST_F(ConnectionTest, HeartbeatAndReceiveTimeOut) {
    using Clock = std::chrono::steady_clock;
    const auto period = 400ms;
    timing().heartbeatPeriod = period;
    std::optional<Clock::time_point> started, sent, timedOut;
    const int observer = addLogObserver([&](std::string_view line) {
        const auto now = Clock::now();
        if (line.find("ConnectionType.local heart timer start") != std::string_view::npos)
            started = now;
        if (line.find("ConnectionType.local send heart") != std::string_view::npos && !sent)
            sent = now;
        if (line.find("ConnectionType.local receive heart time out") != std::string_view::npos)
            timedOut = now;
    });
    test::TestPeer device(io, "127.0.1.9", kDevicePort);
    run(conn->connectByWindows("127.0.1.9"));
    ASSERT_TRUE(runUntil([&] { return device.clients.size() == 1; }));
    const Bytes heartbeat = MsCmd(2).asUTF8Bytes(kFlagBin);
    // Six idle ticks: one heartbeat frame.
    ASSERT_TRUE(runUntil([&] { return device.clients[0]->received.size() >= 12; }, 10 * period));
    EXPECT_EQ(Bytes(device.clients[0]->received.begin(), device.clients[0]->received.begin() + 12),
              heartbeat);
    // Ten ticks without data from the device: the link closes.
    ASSERT_TRUE(runUntil([&] { return closes == 1; }, 20 * period));
    removeLogObserver(observer);
    ASSERT_TRUE(started && sent && timedOut);
    // On the 6th and the 10th tick, not one tick earlier or later.
    const auto at = [&](Clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t - *started);
    };
    EXPECT_GT(at(*sent), 6 * period - period / 2);
    EXPECT_LT(at(*sent), 6 * period + period / 2);
    EXPECT_GT(at(*timedOut), 10 * period - period / 2);
    EXPECT_LT(at(*timedOut), 10 * period + period / 2);
    EXPECT_EQ(sandbox.count("ConnectionType.local send heart ------------- time:"), 1u);
    EXPECT_NE(sandbox.log().find("ConnectionType.local receive heart time out ------------- time:"),
              std::string::npos);
    EXPECT_NE(sandbox.log().find("调用closeSocket的type：heart done"), std::string::npos);
    ASSERT_TRUE(runUntil([&] { return device.clients[0]->closed; }));
}

TEST_F(ConnectionTest, SendFailures) {
    EXPECT_FALSE(run(conn->sendMsCmd(MsCmd::make(2))));
    EXPECT_NE(sandbox.log().find(
                  "socket send error:Exception: socket is null. =====================  time:"),
              std::string::npos);
    EXPECT_EQ(conn->sendIdleTicks(), 0);

    // A peer that never reads: the flush cannot finish in time and the link is given up.
    timing().flushTimeout = 200ms;
    test::TestPeer device(io, "127.0.1.10", kDevicePort);
    run(conn->connectByWindows("127.0.1.10"));
    ASSERT_TRUE(runUntil([&] { return device.clients.size() == 1; }));
    device.clients[0]->paused = true;
    auto big = std::make_shared<MsCmd>(1001, "", -1, Bytes(64 * 1024 * 1024, 1));
    EXPECT_FALSE(run(conn->sendMsCmd(big)));
    EXPECT_NE(sandbox.log().find("socket send error:Exception: useSocket.flush time out."),
              std::string::npos);
    EXPECT_EQ(closes, 1);
}

TEST_F(ConnectionTest, AFrameTheSocketCannotTakeAtOnceArrivesWholeBeforeTheNext) {
    // Loopback: 127.0.32.20. The frame goes out in parts: what the socket did not take at first
    // must follow from where it stopped, and a frame sent meanwhile must wait for the whole.
    test::TestPeer device(io, "127.0.32.20", kDevicePort);
    run(conn->connectByWindows("127.0.32.20"));
    ASSERT_TRUE(runUntil([&] { return device.clients.size() == 1; }));
    Bytes pattern(8 * 1024 * 1024 + 13);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7 + i / 251);
    const MsCmd big(1001, "", -1, pattern);
    auto first = start(conn->sendMsCmd(std::make_shared<MsCmd>(big)));
    auto second = start(conn->sendMsCmd(MsCmd::make(2)));
    Bytes expected = big.asUTF8Bytes(kFlagBin);
    const Bytes beat = MsCmd(2).asUTF8Bytes(kFlagBin);
    expected.insert(expected.end(), beat.begin(), beat.end());
    ASSERT_TRUE(
        runUntil([&] { return device.clients[0]->received.size() >= expected.size(); }, 10000ms));
    ASSERT_TRUE(runUntil([&] { return first->has_value() && second->has_value(); }));
    EXPECT_TRUE(**first);
    EXPECT_TRUE(**second);
    EXPECT_TRUE(device.clients[0]->received == expected);
}

TEST_F(ConnectionTest, CloseTwiceRunsTwiceAndForeignTypeOnlyLogs) {
    conn->closeSocket();
    conn->closeSocket();
    EXPECT_EQ(closes, 2);
    EXPECT_EQ(sandbox.count("断开连接的类型： ------- ConnectionType.unKnow-------- time:"), 2u);
    conn->closeSocket("listen", ConnectionType::local);
    EXPECT_EQ(closes, 2);
    EXPECT_EQ(sandbox.count("断开连接的类型："), 2u);
    EXPECT_EQ(
        sandbox.count("socket已关闭，又进行了关闭操作 -----ConnectionType.local---------- time:"),
        1u);
}

TEST_F(ConnectionTest, ConnectsGiveUpAtTheirTimeLimit) {
    // Hosts that never answer a SYN: each attempt ends at the limit, not at the system's.
    timing().connectTimeout = 300ms;
    {
        FullListener device(io, "127.0.21.1", kDevicePort);
        EXPECT_EQ(run(conn->connectByWindows("127.0.21.1"))->type, kDeviceConnectFailed);
        EXPECT_TRUE(runUntil(
            [&] {
                return sandbox.count(
                           "ConnectionType.local连接tcp服务器失败:ip is 127.0.21.1,port is 8081") ==
                       1;
            },
            3000ms));
        EXPECT_EQ(conn->socket(), nullptr);
    }
    {
        FullListener server(io, "127.0.21.2", kApiServerPort);
        auto api = Connection::create(io.get_executor(), "", nullptr, nullptr);
        EXPECT_EQ(run(api->apiServiceConnect("127.0.21.2"), 3000ms)->type, kApiNoSocket);
        EXPECT_NE(sandbox.log().find(
                      "ConnectionType.apiServer连接tcp服务器失败:ip is 127.0.21.2,port is 8083"),
                  std::string::npos);
    }
    EXPECT_EQ(sandbox.count("e is connect time out after 300 ms"), 2u);
}

TEST_F(ConnectionTest, CloseDuringDeviceConnectInstallsNothing) {
    timing().connectTimeout = 8000ms;
    FullListener device(io, "127.0.21.3", kDevicePort);
    auto result = start(conn->connectByWindows("127.0.21.3"));
    ASSERT_TRUE(
        runUntil([&] { return sandbox.count("开始连接tcp服务器: ip is 127.0.21.3") == 1; }));
    ASSERT_TRUE(conn->connecting());
    conn->closeSocket("windows");  // the user disconnects while the attempt waits for the device
    // The close ends the wait at once, and the attempt with it, long before its time limit: its
    // socket is closed and can never be installed.
    ASSERT_TRUE(runUntil([&] { return result->has_value(); }, 1000ms));
    EXPECT_EQ((**result)->type, kDeviceConnectFailed);
    ASSERT_TRUE(runUntil(
        [&] { return sandbox.count("_socket已被赋值, 进行ConnectionType.local的断开操作") == 1; },
        1000ms));
    EXPECT_FALSE(conn->connecting());
    EXPECT_EQ(sandbox.count("ConnectionType.local连接tcp服务器失败:ip is 127.0.21.3,port is 8081"),
              1u);
    EXPECT_EQ(sandbox.count("e is connect abandoned"), 1u);
    EXPECT_EQ(conn->socket(), nullptr);
    EXPECT_EQ(conn->tcpType(), ConnectionType::unKnow);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(sandbox.count("heart timer start"), 0u);
}

TEST_F(ConnectionTest, ALaterCallJoinsTheAttemptInFlight) {
    // The first call's wait ends long before the device answers; the attempt goes on.
    timing().connectPolls = 5;
    FullListener device(io, "127.0.31.2", kDevicePort);
    EXPECT_EQ(run(conn->connectByWindows("127.0.31.2"))->type, kDeviceConnectFailed);
    ASSERT_TRUE(conn->connecting());
    // A second call while it runs waits for the same attempt rather than opening another socket.
    auto second = start(conn->connectByWindows("127.0.31.2"));
    device.acceptLate();
    ASSERT_TRUE(runUntil([&] { return conn->link() != nullptr && second->has_value(); }, 4000ms));
    EXPECT_EQ(sandbox.count("开始连接tcp服务器: ip is 127.0.31.2"), 1u);
    EXPECT_EQ(sandbox.count("heart timer start"), 1u);
    EXPECT_TRUE(device.lateAccepted);
    EXPECT_FALSE(device.lateClosed);
    EXPECT_FALSE(conn->connecting());
}

TEST_F(ConnectionTest, ServerSwitchDuringConnectOpensTheNewLink) {
    timing().connectTimeout = 8000ms;
    FullListener old(io, "127.0.21.4", kApiServerPort);
    test::TestPeer fresh(io, "127.0.21.5", kApiServerPort);
    auto first = start(conn->apiServiceConnect("127.0.21.4"));
    auto joined = start(conn->apiServiceConnect("127.0.21.4"));
    ASSERT_TRUE(
        runUntil([&] { return sandbox.count("开始连接tcp服务器: ip is 127.0.21.4") == 1; }));
    conn->closeSocket();
    // The switch ends the old attempt for everyone waiting on it, at once.
    ASSERT_TRUE(runUntil([&] { return first->has_value() && joined->has_value(); }, 1000ms));
    EXPECT_EQ((**first)->type, kApiNoSocket);
    EXPECT_EQ((**joined)->type, kApiNoSocket);
    // The next request connects to the new host instead of waiting for the old attempt.
    EXPECT_EQ(run(conn->apiServiceConnect("127.0.21.5"), 3000ms)->type, kApiLinkUp);
    ASSERT_NE(conn->socket(), nullptr);
    EXPECT_EQ(conn->socket()->socket.remote_endpoint().address().to_string(), "127.0.21.5");
    EXPECT_EQ(conn->tcpType(), ConnectionType::apiServer);
    EXPECT_EQ(sandbox.count("开始连接tcp服务器: ip is 127.0.21.4"), 1u);
    EXPECT_EQ(sandbox.count("e is connect abandoned"), 1u);
}

}  // namespace
}  // namespace orvel
