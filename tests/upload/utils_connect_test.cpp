/*
 * Tests the engine's connection layer against scripted loopback peers. It covers the result kinds
 * of connectDeviceByShareToken from a management peer, a redirect to a second server, and how
 * device frames are routed to file waiters and events. It also covers how a pending command's
 * reply is matched, and what closeConnect and a command timeout do. Coroutines run on the
 * fixture's io loop through run, start and runUntil. Utils keeps process-wide state, so a test
 * calls Utils::reset before it binds again. Each test uses its own addresses so listeners never
 * collide.
 */
#include <gtest/gtest.h>

#include "tests/upload/utils_fixture.h"

namespace orvel {
namespace {

using namespace test;

// Loopback block: 127.0.1.64 - 127.0.1.95.
std::string addr(int i) {
    // An index i from 0 to 31 maps to 127.0.1.(64 + i), inside this file's block.
    return "127.0.1." + std::to_string(64 + i);
}

// The returned Json carries one key, which names the outcome; its value is a fixed message.
TEST_F(UtilsTest, BindOutcomes) {
    struct Case {
        const char* name;
        std::optional<Json> answer;
        std::string key;
        Json value;
    };
    // Rules the rows pin down: success needs the integer code 0, an xid and a textual localIp.
    // Code 800 with a non-null ip is a redirect; code 800 without an ip, or with a null one, means
    // the token expired. Any other answer is undefineErr, and no answer at all is connectFail.
    const Case cases[] = {
        {"bound (device unreachable)", Json{{"code", 0}, {"xid", "D1"}, {"localIp", addr(20)}},
         "connectSuccess", "connect success"},
        {"other server", Json{{"code", 800}, {"ip", "mgmt2.example"}}, "newIp", "mgmt2.example"},
        {"expired", Json{{"code", 800}}, "tokenExpired", "The token expired"},
        {"expired with null ip", Json{{"code", 800}, {"ip", nullptr}}, "tokenExpired",
         "The token expired"},
        {"code as text", Json{{"code", "0"}, {"xid", "D1"}, {"localIp", "x"}}, "undefineErr",
         "undefine error"},
        {"other code", Json{{"code", 7}}, "undefineErr", "undefine error"},
        {"bound without xid", Json{{"code", 0}, {"localIp", "x"}}, "undefineErr", "undefine error"},
        {"address not text", Json{{"code", 0}, {"xid", "D1"}, {"localIp", 5}}, "undefineErr",
         "undefine error"},
        {"silence", std::nullopt, "connectFail", "there is no network "},
    };
    int i = 0;
    for (const auto& c : cases) {
        // Clears the previous row's binding and stored device xid.
        Utils::reset();
        // Each row gets a fresh peer at its own address, which closes when the row ends.
        MgmtPeer mgmt(io, addr(i), [&](const MsCmdPtr&) { return c.answer; });
        const Json outcome = run(Utils::connectDeviceByShareToken(addr(i), "tok"));
        ++i;
        ASSERT_FALSE(outcome.empty()) << c.name;
        EXPECT_EQ(outcome.begin().key(), c.key) << c.name;
        EXPECT_EQ(outcome.begin().value(), c.value) << c.name;
        // Only success returns the xid and the device address, and it also stores the xid in
        // Utils.
        if (c.key == "connectSuccess") {
            EXPECT_EQ(outcome["xid"], "D1");
            EXPECT_EQ(outcome["ip"], addr(20));
            EXPECT_EQ(Utils::deviceXid(), "D1");
        }
    }
    // Each expected log line must appear once anywhere in the sandbox log, written by the expiry
    // row and the silent row.
    EXPECT_NE(sandbox.log().find("验证码过期==========="), std::string::npos);
    EXPECT_NE(sandbox.log().find("连接失败,请检查网络"), std::string::npos);
}

TEST_F(UtilsTest, UnreachableServerOrBinaryReplyIsConnectFail) {
    // Nothing listens at addr(10), so the connection attempt itself fails.
    EXPECT_EQ(run(Utils::connectDeviceByShareToken(addr(10), "tok")).begin().key(), "connectFail");
    ScriptedPeer mgmt(io, addr(11), kApiServerPort);
    // Unlike MgmtPeer's text reply, this peer answers through p.reply with type 0, using the
    // request's uuid as the id; that also yields connectFail.
    mgmt.script = [](ScriptedPeer& p, size_t client, const MsCmdPtr& msg) {
        p.reply(client, 0, std::stoll(msg->getParam("uuid")->get<std::string>()),
                Json{{"code", 0}});
    };
    EXPECT_EQ(run(Utils::connectDeviceByShareToken(addr(11), "tok")).begin().key(), "connectFail");
}

// The first bind has an empty server argument, so it goes to the host taken from the environment.
// That server redirects to addr(13), and the second call sends the same code to the server it
// named.
TEST_F(UtilsTest, NewIpThenSuccessSendsTheSameCodeToTheNamedServer) {
    std::vector<std::string> tokens;
    MgmtPeer first(io, addr(12), [&](const MsCmdPtr& m) {
        tokens.push_back(m->getParam("token")->get<std::string>());
        return std::optional<Json>(Json{{"code", 800}, {"ip", addr(13)}});
    });
    MgmtPeer second(io, addr(13), [&](const MsCmdPtr& m) {
        tokens.push_back(m->getParam("token")->get<std::string>());
        return std::optional<Json>(Json{{"code", 0}, {"xid", "D2"}, {"localIp", addr(21)}});
    });
    ::setenv("ORVEL_HOST_AUTO", addr(12).c_str(), 1);
    Utils::reset();  // the request service starts at the automatic environment's host
    const Json redirect = run(Utils::connectDeviceByShareToken("", " 12 "));
    ASSERT_EQ(redirect.begin().key(), "newIp");
    const Json bound = run(Utils::connectDeviceByShareToken(redirect["newIp"], " 12 "));
    ::unsetenv("ORVEL_HOST_AUTO");
    EXPECT_EQ(bound.begin().key(), "connectSuccess");
    EXPECT_EQ(bound["xid"], "D2");
    EXPECT_EQ(tokens, (std::vector<std::string>{" 12 ", " 12 "}));  // as typed, blanks included
    EXPECT_NE(sandbox.log().find("设备在自动选择服务器,进行切换==========="), std::string::npos);
}

// A 1002 frame completes the waiter registered for its file id. The 1004 and 1005 frames become
// DeviceProgress events, each carrying the queued item with that file id, or null when none is
// queued.
TEST_F(UtilsTest, DeviceMessagesCompleteFileWaitersAndBecomeEvents) {
    ScriptedPeer device(io, addr(22), kDevicePort);
    ASSERT_EQ(bind(addr(14), addr(22)).begin().key(), "connectSuccess");
    // The engine's connection to the device must be up before the device can send to it.
    ASSERT_TRUE(runUntil([&] { return device.peer.clients.size() == 1; }));

    auto item = std::make_shared<UploadItem>();
    item->fileId = 17;
    // Queued so the 1004 frame below can find the item for file 17.
    run(Utils::uploadItemQueue().addValue(item));
    // Registered before the frame arrives; the waiter is keyed by file id.
    auto waiter = Utils::_createRemoteCompleter(FileKey{17});
    device.fileMessage(0, 1002, 17);
    ASSERT_TRUE(runUntil([&] { return waiter->isCompleted(); }));
    auto confirmation = run(waiter->wait());
    ASSERT_TRUE(confirmation);
    EXPECT_EQ(confirmation->type, 1002);
    // A file confirmation carries the file id as its cmdId.
    EXPECT_EQ(confirmation->cmdId, 17);

    device.fileMessage(0, 1004, 17);
    device.fileMessage(0, 1005, 99);  // no such item: the event still goes out, without one
    // Exactly two events: the 1002 that completed the waiter produced none.
    ASSERT_TRUE(runUntil([&] { return events.size() == 2; }));
    const auto progress = eventsOf<event::DeviceProgress>();
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_EQ(progress[0].type, 1004);
    EXPECT_EQ(progress[0].fileId, 17);
    EXPECT_EQ(progress[0].item, item);
    EXPECT_EQ(progress[1].type, 1005);
    EXPECT_EQ(progress[1].fileId, 99);
    EXPECT_EQ(progress[1].item, nullptr);

    // Too short to name a file: an error entry, and the link keeps working.
    device.sendFrame(0, MsCmd(1003, "", -1, Bytes{1, 2}), kFlagBin);
    // The two-byte binary body is too short to hold a file id, so exactly one error entry is
    // logged.
    ASSERT_TRUE(runUntil([&] { return sandbox.count(": ERROR - ") == 1; }));
    EXPECT_TRUE(Utils::connection()->checkAlive("test"));
}

// Loopback block: 127.0.32.1 - 127.0.32.15.
TEST_F(UtilsTest, OnlyTheCommandsIdFrameOrTheFilesConfirmationAnswersIt) {
    // Long enough that no row's command times out before its real reply arrives.
    timing().deviceReplyTimeout = 5000ms;
    ScriptedPeer device(io, "127.0.32.2", kDevicePort);
    ASSERT_EQ(bind("127.0.32.1", "127.0.32.2").begin().key(), "connectSuccess");
    ASSERT_TRUE(runUntil([&] { return device.peer.clients.size() == 1; }));

    // Sends a text reply whose uuid is the given key, to test whether text keys match anything.
    auto text = [&](const std::string& key) {
        MsCmd m(-1, "reply");
        m._isBin = false;
        m.params = Json{{"uuid", key}, {"code", 0}};
        device.sendFrame(0, m, kFlagText);
    };
    struct Case {
        const char* what;
        std::function<void(int64_t command, int64_t file)> send;
    };
    // No stray may complete either the pending command or the file waiter. The strays are text
    // keys that spell the file or command differently, progress of the file, another file's
    // confirmation and another command's reply.
    const Case strays[] = {
        {"a text frame naming the file's key",
         [&](int64_t, int64_t f) { text("windows_" + std::to_string(f)); }},
        {"a text frame naming the file with a leading zero",
         [&](int64_t, int64_t f) { text("windows_0" + std::to_string(f)); }},
        {"progress of the file", [&](int64_t, int64_t f) { device.fileMessage(0, 1004, f); }},
        {"the confirmation of another file",
         [&](int64_t, int64_t f) { device.fileMessage(0, 1002, f + 1); }},
        {"a text frame naming the command", [&](int64_t c, int64_t) { text(std::to_string(c)); }},
        {"the command's id with a leading zero",
         [&](int64_t c, int64_t) { text("0" + std::to_string(c)); }},
        {"the command's id with a sign",
         [&](int64_t c, int64_t) { text("+" + std::to_string(c)); }},
        {"another command's reply", [&](int64_t c, int64_t) { device.reply(0, 0, c + 1); }},
    };
    int64_t n = 0;
    for (const auto& c : strays) {
        SCOPED_TRACE(c.what);
        // The ids move by 100 per row, so no row's ids, or their +1 neighbours, repeat another
        // row's.
        const int64_t commandId = 41 + 100 * n, fileId = 17 + 100 * n;
        ++n;
        const size_t sent = device.received.size();
        auto command = start(Utils::_sendMsCmd(MsCmd::fromMap(1009, commandId, Json::object())));
        auto file = Utils::_createRemoteCompleter(FileKey{fileId});
        // Waits until the 1009 command has reached the device, so the stray cannot arrive ahead of
        // it.
        ASSERT_TRUE(runUntil([&] { return device.received.size() > sent; }));
        c.send(commandId, fileId);
        // Progress for a file nobody waits for is an event: once it is out, the stray before it
        // has been handled.
        const size_t before = events.size();
        device.fileMessage(0, 1005, 99);
        ASSERT_TRUE(runUntil([&] { return events.size() > before; }));
        // Both are still pending after the stray.
        EXPECT_FALSE(command->has_value());
        EXPECT_FALSE(file->isCompleted());

        // The real answers: the file's own 1002 and a reply carrying the command's id.
        device.fileMessage(0, 1002, fileId);
        device.reply(0, 0, commandId);
        ASSERT_TRUE(runUntil([&] { return file->isCompleted() && command->has_value(); }));
        const auto confirmation = run(file->wait());
        ASSERT_TRUE(confirmation);
        EXPECT_EQ(confirmation->type, 1002);
        ASSERT_TRUE(**command);
        EXPECT_EQ((**command)->type, 0);
        // Once both are answered, no request entry is left behind.
        EXPECT_EQ(Utils::pendingRequests(), 0u);
    }
}

// The device never answers, so only closeConnect can end the command. The 100 ms bound proves it
// ends long before the 5 s timeout, with a null reply.
TEST_F(UtilsTest, CloseConnectEndsAWaitingCommandAtOnce) {
    timing().deviceReplyTimeout = 5000ms;
    ScriptedPeer device(io, addr(23), kDevicePort);  // never answers
    bind(addr(15), addr(23));
    auto pending = start(Utils::_sendMsCmd(MsCmd::fromMap(1009, 5, Json::object())));
    ASSERT_TRUE(runUntil([&] { return !device.received.empty(); }));
    Utils::closeConnect();
    ASSERT_TRUE(runUntil([&] { return pending->has_value(); }, 100ms));
    EXPECT_EQ(**pending, nullptr);
    EXPECT_EQ(Utils::pendingRequests(), 0u);
    EXPECT_NE(sandbox.log().find("调用closeSocket的type：windows"), std::string::npos);
}

// The silent device lets the fixture's 400 ms reply timeout end the command with null. A log line
// naming command id 41 is written.
TEST_F(UtilsTest, UnansweredCommandTimesOutWithALogLine) {
    ScriptedPeer device(io, addr(24), kDevicePort);
    bind(addr(16), addr(24));
    auto reply = run(Utils::_sendMsCmd(MsCmd::fromMap(1009, 41, Json::object())));
    EXPECT_EQ(reply, nullptr);
    EXPECT_NE(sandbox.log().find("waiterTimeOut ------- token: 41  -------- time:"),
              std::string::npos);
}

}  // namespace
}  // namespace orvel
