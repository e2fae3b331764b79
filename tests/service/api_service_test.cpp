/*
 * Runs ApiService against TestPeer servers on loopback addresses inside the LoopTest event loop. A
 * test starts api.get, waits with runUntil until the peer holds the request, decodes what the peer
 * received and answers with hand-built text frames. Replies match requests by the uuid key in each
 * request. A request with no reply ends empty when the reply time limit passes, which SetUp
 * shortens to 300 ms. Further tests cover unreachable and switched servers, notification handlers,
 * bounded logging under hostile replies, and the environment and token-masking helpers.
 */
#include "core/service/api_service.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/protocol/frame_reader.h"
#include "tests/support/loop.h"
#include "tests/support/peer.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;

// Encodes a text message with the given head and params, the form in which the server answers.
Bytes replyFrame(const std::string& head, const Json& params) {
    MsCmd m(-1, head);
    m._isBin = false;
    m.params = params;
    return m.asUTF8Bytes(kFlagText);
}

// Reads the text requests a peer client has sent so far.
std::vector<MsCmdPtr> requestsOf(const test::TestPeer::Client& client) {
    std::vector<MsCmdPtr> out;
    FrameReader reader;
    // A fresh reader reads the whole received buffer each time, so the result lists every request
    // sent so far, in order.
    reader.feed(client.received, [&](const std::string&, const MsCmdPtr& m) { out.push_back(m); });
    return out;
}

// Loopback blocks of this binary: 127.0.1.32 to 127.0.1.63, 127.0.21.32 to 127.0.21.63.
class ApiServiceTest : public test::LoopTest {
  protected:
    void SetUp() override {
        LoopTest::SetUp();
        // Keeps unanswered requests short. Tests that must hold a request open raise this limit.
        timing().apiReplyTimeout = 300ms;
    }
};

TEST_F(ApiServiceTest, RequestIsMatchedWithItsReplyByKey) {
    test::TestPeer server(io, "127.0.1.32", kApiServerPort);
    ApiService api(io.get_executor(), "127.0.1.32");
    auto first = start(api.get(Json{{"token", "abc123"}}));
    auto second = start(api.get(Json{{"token", "xyz"}}));
    ASSERT_TRUE(runUntil(
        [&] { return !server.clients.empty() && requestsOf(*server.clients[0]).size() == 2; }));
    auto requests = requestsOf(*server.clients[0]);
    EXPECT_EQ(requests[0]->head, "bind_dev_by_windows");
    const std::string key1 = requests[0]->getParam("uuid")->get<std::string>();
    const std::string key2 = requests[1]->getParam("uuid")->get<std::string>();
    // Keys are the decimal text of consecutive numbers, one per request.
    EXPECT_EQ(std::stoll(key2), std::stoll(key1) + 1);
    // The uuid is written before the caller's params.
    EXPECT_EQ(jsonToWire(*requests[0]->params), "{\"uuid\":\"" + key1 + "\",\"token\":\"abc123\"}");

    // Answered out of order, each reaches its own caller; a stray key answers nobody.
    server.send(0, replyFrame("x", Json{{"uuid", "999999"}, {"code", 1}}));
    // The second request's answer arrives before the first one's.
    server.send(0, replyFrame("bind_dev_by_windows", Json{{"uuid", key2}, {"code", 800}}));
    server.send(
        0, replyFrame("bind_dev_by_windows", Json{{"uuid", key1}, {"code", 0}, {"xid", "d1"}}));
    ASSERT_TRUE(runUntil([&] { return first->has_value() && second->has_value(); }));
    EXPECT_EQ((**first)->at("xid"), "d1");
    EXPECT_EQ((**second)->at("code"), 800);
    // Both waiters are removed once answered.
    EXPECT_EQ(api.waiterCount(), 0u);

    const std::string log = sandbox.log();
    EXPECT_NE(log.find("=== socket请求 ===  url:bind_dev_by_windows  params:{token: ****23}  "
                       "baseUrl:127.0.1.32， time:"),
              std::string::npos);
    EXPECT_EQ(log.find("abc123"), std::string::npos);  // the code never reaches the log in full
    EXPECT_NE(log.find("=== socket回应 ===  type:bind_dev_by_windows  result:{uuid: " + key1 +
                       ", code: 0, xid: d1} , time:"),
              std::string::npos);
    // One "already completed" line per answered request, once its time limit has passed.
    ASSERT_TRUE(runUntil([&] {
        return sandbox.count("waiterTimeOut处理中，waiter已完成 --------------- time:") == 2;
    }));
}

// Loopback: 127.0.32.16.
TEST_F(ApiServiceTest, OnlyTheRequestsOwnKeyTextAnswersIt) {
    // 5000 ms keeps the request open through every near-miss reply.
    timing().apiReplyTimeout = 5000ms;
    test::TestPeer server(io, "127.0.32.16", kApiServerPort);
    ApiService api(io.get_executor(), "127.0.32.16");
    auto result = start(api.get(Json{{"token", "t"}}));
    ASSERT_TRUE(runUntil(
        [&] { return !server.clients.empty() && requestsOf(*server.clients[0]).size() == 1; }));
    const auto key = requestsOf(*server.clients[0])[0]->getParam("uuid")->get<std::string>();
    // Each variant names the same number in different text: a leading zero, a plus sign, a space,
    // or a decimal part. None completes the request and the waiter stays, yet each reply is still
    // logged.
    for (const std::string& near : {"0" + key, "+" + key, key + " ", " " + key, key + ".0"}) {
        SCOPED_TRACE(near);
        const size_t logged = sandbox.count("=== socket回应 ===");
        server.send(0, replyFrame("bind_dev_by_windows", Json{{"uuid", near}, {"code", 7}}));
        ASSERT_TRUE(runUntil([&] { return sandbox.count("=== socket回应 ===") > logged; }));
        EXPECT_FALSE(result->has_value());
        EXPECT_EQ(api.waiterCount(), 1u);
    }
    server.send(0, replyFrame("bind_dev_by_windows", Json{{"uuid", key}, {"code", 0}}));
    ASSERT_TRUE(runUntil([&] { return result->has_value(); }));
    ASSERT_TRUE(**result);
    EXPECT_EQ((**result)->at("code"), 0);
}

TEST_F(ApiServiceTest, UnansweredOrBinaryReplyYieldsNothing) {
    test::TestPeer server(io, "127.0.1.33", kApiServerPort);
    ApiService api(io.get_executor(), "127.0.1.33");
    auto result = start(api.get(Json{{"token", "t"}}));
    // With no reply, the 300 ms limit ends the request with an empty result.
    ASSERT_TRUE(runUntil([&] { return result->has_value(); }, 3000ms));
    EXPECT_FALSE(**result);
    EXPECT_EQ(api.waiterCount(), 0u);

    auto binary = start(api.get(Json{{"token", "t"}}));
    ASSERT_TRUE(runUntil([&] { return requestsOf(*server.clients[0]).size() == 2; }));
    const auto key = requestsOf(*server.clients[0])[1]->getParam("uuid")->get<std::string>();
    // A binary frame whose id equals the key does not answer the request, which still ends empty.
    server.send(0,
                MsCmd::fromMap(0, std::stoll(key), Json{{"code", 0}})->asUTF8Bytes(kFlagBinWithId));
    ASSERT_TRUE(runUntil([&] { return binary->has_value(); }));
    EXPECT_FALSE(**binary);
}

TEST_F(ApiServiceTest, UnreachableServerYieldsNothingAtOnce) {
    bool dismissed = false;
    // dismissToast is static shared state, so it is put back to a no-op at the end.
    ApiService::dismissToast() = [&] { dismissed = true; };
    ApiService api(io.get_executor(), "127.0.1.34");  // nothing listens there
    auto result = start(api.get(Json{{"token", "t"}}));
    // 200 ms is under the 300 ms reply limit, so the empty result comes from the failed
    // connection, not the time limit.
    ASSERT_TRUE(runUntil([&] { return result->has_value(); }, 200ms));
    EXPECT_FALSE(**result);
    EXPECT_TRUE(dismissed);
    ApiService::dismissToast() = [] {};
}

TEST_F(ApiServiceTest, SwitchServerFailsWaitersAndMovesOn) {
    timing().apiReplyTimeout = 5000ms;
    test::TestPeer first(io, "127.0.1.35", kApiServerPort);
    test::TestPeer second(io, "127.0.1.36", kApiServerPort);
    ApiService api(io.get_executor(), "127.0.1.35");
    auto waiting = start(api.get(Json{{"token", "t"}}));
    ASSERT_TRUE(
        runUntil([&] { return !first.clients.empty() && !first.clients[0]->received.empty(); }));
    // The pending waiter fails at once, well inside its 5000 ms limit, and later requests go to
    // the new server.
    api.switchServer("127.0.1.36");
    ASSERT_TRUE(runUntil([&] { return waiting->has_value(); }, 100ms));
    EXPECT_FALSE(**waiting);
    auto next = start(api.get(Json{{"token", "t"}}));
    ASSERT_TRUE(runUntil(
        [&] { return !second.clients.empty() && !requestsOf(*second.clients[0]).empty(); }));
    const auto key = requestsOf(*second.clients[0])[0]->getParam("uuid")->get<std::string>();
    second.send(0, replyFrame("r", Json{{"uuid", key}, {"code", 0}}));
    ASSERT_TRUE(runUntil([&] { return next->has_value(); }));
    EXPECT_TRUE(**next);
}

TEST_F(ApiServiceTest, NotificationsReachTheirHandlers) {
    test::TestPeer server(io, "127.0.1.37", kApiServerPort);
    ApiService api(io.get_executor(), "127.0.1.37");
    std::vector<std::string> calls;
    api.addNotifyHandler("refresh", [&](const MsCmdPtr&) { calls.push_back("a"); });
    api.addNotifyHandler("refresh", [&](const MsCmdPtr&) { calls.push_back("b"); });
    auto pending = start(api.get(Json{{"token", "t"}}));
    ASSERT_TRUE(runUntil([&] { return !server.clients.empty(); }));
    server.send(0, replyFrame("phone_app_notify", Json{{"cmd", "unknown"}}));
    // Handlers for the same cmd run in registration order, and an unknown cmd reaches none.
    server.send(0, replyFrame("phone_app_notify", Json{{"cmd", "refresh"}}));
    ASSERT_TRUE(runUntil([&] { return calls.size() == 2; }));
    EXPECT_EQ(calls, (std::vector<std::string>{"a", "b"}));
    // Waits for the outstanding request to end.
    runUntil([&] { return pending->has_value(); });
}

// Unlike replyFrame, the text is sent as given, so it can hold JSON the encoder would never
// produce.
Bytes rawTextFrame(const std::string& text) {
    Bytes out(8);
    MsCmd::_intToByteList(kFlagText, out.data());
    MsCmd::_intToByteList(static_cast<int64_t>(text.size()), out.data() + 4);
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

TEST_F(ApiServiceTest, HostileRepliesNeitherCrashNorFloodTheLog) {
    const LogLimits saved = logLimits();
    // A 16 KiB burst and 16 KiB per second of peer text, which the flood below exceeds many times
    // over.
    logLimits().peerBurstBytes = 16 * 1024;
    logLimits().peerBytesPerSecond = 16 * 1024;
    resetPeerLogBudget();
    test::TestPeer server(io, "127.0.21.32", kApiServerPort);
    ApiService api(io.get_executor(), "127.0.21.32");
    int floods = 0;
    api.addNotifyHandler("flood", [&](const MsCmdPtr&) { ++floods; });

    // A reply nested 100,000 deep: dropped as unparsable, the request ends unanswered.
    auto result = start(api.get(Json{{"token", "t"}}));
    ASSERT_TRUE(runUntil(
        [&] { return !server.clients.empty() && !requestsOf(*server.clients[0]).empty(); }));
    const auto key = requestsOf(*server.clients[0])[0]->getParam("uuid")->get<std::string>();
    server.send(0, rawTextFrame("bind_dev_by_windows{\"uuid\":\"" + key + "\",\"a\":" +
                                std::string(100000, '[') + std::string(100000, ']') + "}"));
    ASSERT_TRUE(runUntil([&] { return result->has_value(); }, 3000ms));
    EXPECT_FALSE(**result);
    // The drop is logged exactly once, with the depth as its reason.
    EXPECT_EQ(sandbox.count(": ERROR - FormatException: JSON nested deeper than 64 levels"), 1u);

    // One big notification: its entry shows a bounded part, escaped, and says what it left out.
    const std::string big =
        "line\n2024-01-01 00:00:00.000: forged\x1b[2J" + std::string(512 * 1024, 'b');
    // The text holds a newline, a forged timestamp and a terminal escape sequence, followed by 512
    // KiB of padding.
    server.send(0, replyFrame("phone_app_notify", Json{{"cmd", "flood"}, {"text", big}}));
    ASSERT_TRUE(runUntil([&] { return floods == 1; }));
    const std::string log = sandbox.log();
    const auto entry = log.find(
        "=== socket回应 ===  type:phone_app_notify  result:{cmd: flood, text: line\\n2024");
    ASSERT_NE(entry, std::string::npos);
    const auto end = log.find('\n', entry);
    // The entry stays on one line no longer than the peer text limit plus 200 bytes. The newline
    // appears escaped as \n, and no escape byte reaches the log anywhere.
    EXPECT_LT(end - entry, logLimits().peerTextBytes + 200);
    EXPECT_NE(log.substr(entry, end - entry).find(" bytes left out)"), std::string::npos);
    EXPECT_EQ(log.find('\x1b'), std::string::npos);

    // A flood of them: the log grows by the peer budget, not by what the peer sends.
    const auto before = log.size();
    const auto start = std::chrono::steady_clock::now();
    const Bytes one =
        replyFrame("phone_app_notify", Json{{"cmd", "flood"}, {"text", big.substr(0, 64 * 1024)}});
    Bytes flood;
    for (int i = 0; i < 200; ++i) flood.insert(flood.end(), one.begin(), one.end());
    server.send(0, flood);  // one write: writes in flight at once would interleave
    ASSERT_TRUE(runUntil([&] { return floods == 201; }, 20000ms));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // Allowed growth is the burst plus the rate times the elapsed seconds, checked with 4096 bytes
    // of slack. The count of 201 is the earlier big notification plus the 200 in the flood.
    const double budget = 16 * 1024 + took.count() * 16 * 1024;
    EXPECT_LT(static_cast<double>(sandbox.log().size() - before), budget + 4096) << took.count();
    // The limits are global, so they are restored for later tests.
    logLimits() = saved;
    resetPeerLogBudget();
}

TEST(EnvModes, LookUpByBaseHost) {
    // An empty or unknown host falls back to automatic server choice.
    EXPECT_EQ(getEnvByBaseUrl(""), EnvMode::auto_);
    EXPECT_EQ(getEnvByBaseUrl("nowhere.invalid"), EnvMode::auto_);
    EXPECT_STREQ(envLabel(getEnvByBaseUrl("nowhere.invalid")), "自动选择服务器");
    ::setenv("ORVEL_HOST_DEVELOP", "pioneer.test", 1);
    // The develop host comes from the environment variable set just before, and matching it is
    // exact.
    EXPECT_EQ(getEnvByBaseUrl("pioneer.test"), EnvMode::develop);
    EXPECT_EQ(getEnvByBaseUrl("PIONEER.test"), EnvMode::auto_);  // case-sensitive
    ::unsetenv("ORVEL_HOST_DEVELOP");
    // The fifth mode's server key.
    EXPECT_EQ(envModes()[4].serverKey, std::string("ad_service"));
}

TEST(EnvModes, TokenMasking) {
    // For longer tokens only the last two characters stay visible. A two-character token is fully
    // hidden and an empty one stays empty. Stars count characters, not bytes: the three Chinese
    // characters become three stars.
    EXPECT_EQ(maskToken("abc123"), "****23");
    EXPECT_EQ(maskToken("ab"), "**");
    EXPECT_EQ(maskToken(""), "");
    EXPECT_EQ(maskToken("邀请码12"), "***12");
}

}  // namespace
}  // namespace orvel
