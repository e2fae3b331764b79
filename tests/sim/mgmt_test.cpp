/*
 * Tests a management-server simulator through a raw TCP peer that speaks the simulators' own frame
 * codec. Each fixture test starts a fresh MgmtServer on a private loop thread through Running,
 * connects one RawPeer, and checks both the frames that come back and the JSON-lines journal the
 * server writes into the sandbox. Bind requests are text frames: the bind head followed by a JSON
 * body with a uuid and a token. The answer to a request depends on which token rule matches its
 * token. Token-rule parsing is also tested alone, with no server running.
 */
#include <gtest/gtest.h>

#include "sim_mgmt.hpp"
#include "sim_support.hpp"

namespace orvel::sim::test {
namespace {

// The text payload is kBindHead directly followed by the dumped JSON object, with nothing between
// them.
Bytes bindRequest(const std::string& uuid, const std::string& token) {
    Json body = Json::object();
    body["uuid"] = uuid;
    body["token"] = token;
    return encodeText(std::string(kBindHead) + body.dump());
}

// A text that fails to parse records a test failure carrying the parser's error and is left out,
// so the list can come back shorter than the input.
std::vector<TokenRule> rules(std::initializer_list<const char*> texts) {
    std::vector<TokenRule> out;
    for (const char* t : texts) {
        std::string error;
        auto rule = parseTokenRule(t, error);
        EXPECT_TRUE(rule) << t << ": " << error;
        if (rule) out.push_back(*rule);
    }
    return out;
}

// The sandbox is declared before journal on purpose: members are initialized in declaration order,
// and journal needs sandbox.path() to exist.
class MgmtSim : public ::testing::Test {
  protected:
    Sandbox sandbox;
    std::filesystem::path journal = sandbox.path() / "mgmt.jsonl";
    // Listens on an ephemeral port and loads one token rule of each kind. The heartbeat interval
    // is zero here; only the heartbeat test raises it.
    MgmtOptions options(bool silent = false) {
        MgmtOptions o;
        o.listen = anyPort("127.0.2.10");
        o.tokens = rules(
            {"111=dev-1@127.0.2.20", "222=redirect:mgmt2.example", "333=expired", "444=code:1234"});
        o.silent = silent;
        o.heartbeat = std::chrono::milliseconds(0);
        o.journal = journal.string();
        return o;
    }
};

// Each case gives a token, the reply code it must get, members the body must hold with exact
// values, and members it must not hold.
TEST_F(MgmtSim, AnswersEveryTokenKindWithTheRequestsUuid) {
    struct Case {
        const char* token;
        int code;
        std::vector<std::pair<const char*, const char*>> texts;  // further members expected
        std::vector<const char*> absent;
    };
    // Token "999" matches no rule, so it must get kUnknownTokenCode.
    const Case cases[] = {
        {"111", 0, {{"xid", "dev-1"}, {"localIp", "127.0.2.20"}}, {"ip"}},
        {"222", 800, {{"ip", "mgmt2.example"}}, {"xid"}},
        {"333", 800, {}, {"ip", "xid"}},
        {"444", 1234, {}, {"ip", "xid"}},
        {"999", kUnknownTokenCode, {}, {"ip", "xid"}},
    };
    Running<MgmtServer, MgmtOptions> sim(options());
    RawPeer peer(sim.endpoint());
    int uuid = 40;
    for (const auto& c : cases) {
        // The pre-increment makes the ids 41 to 45, one per case, so a reply that echoed an
        // earlier uuid would fail the check.
        std::string id = std::to_string(++uuid);
        peer.send(bindRequest(id, c.token));
        auto reply = peer.next();
        ASSERT_TRUE(reply) << c.token;
        EXPECT_EQ(reply->flag, kTextFlag);
        // rfind with position 0 is a starts-with test: the reply must open with the bind head.
        EXPECT_EQ(reply->text().rfind(kBindHead, 0), 0u) << reply->text();
        Json body = reply->json();
        ASSERT_TRUE(body.is_object()) << reply->text();
        EXPECT_EQ(body["uuid"], id) << c.token;
        EXPECT_EQ(body["code"], c.code) << c.token;
        for (auto [key, value] : c.texts) EXPECT_EQ(body[key], value) << c.token << " " << key;
        for (auto key : c.absent) EXPECT_FALSE(body.contains(key)) << c.token << " " << key;
    }
    // Exactly one journal "reply" event per request sent, which is five here.
    EXPECT_EQ(journalEvents(journal, "reply").size(), std::size(cases));
}

// A binary heartbeat and two bind requests go out in one write, so the server must split several
// frames out of a single read and drop the heartbeat without answering it.
TEST_F(MgmtSim, IgnoresHeartbeatsAndAnswersRequestsSharingOneRead) {
    Running<MgmtServer, MgmtOptions> sim(options());
    RawPeer peer(sim.endpoint());
    Bytes burst = encodeBinary(kHeartbeatType);
    for (auto* id : {"7", "8"}) {
        Bytes r = bindRequest(id, "111");
        burst.insert(burst.end(), r.begin(), r.end());
    }
    peer.send(burst);
    // next() skips heartbeats by default, so only the two replies are seen, in the order 7 and
    // then 8.
    for (auto* id : {"7", "8"}) {
        auto reply = peer.next();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->json()["uuid"], id);
    }
    // An empty "ignored" list shows that the heartbeat was not journaled as an ignored frame.
    EXPECT_TRUE(journalEvents(journal, "ignored").empty());
}

TEST_F(MgmtSim, SilentServerReadsButNeverAnswers) {
    Running<MgmtServer, MgmtOptions> sim(options(true));
    RawPeer peer(sim.endpoint());
    peer.send(bindRequest("5", "111"));
    // Waiting for the "request" journal line first means the 300 ms silence check below starts
    // only after the server has read the request.
    ASSERT_TRUE(waitJournal(journal, [](const Json& j) { return j["event"] == "request"; }));
    // Heartbeats are asked for here, so even a beat would count as an answer.
    EXPECT_FALSE(peer.next(300ms, true));
    EXPECT_TRUE(journalEvents(journal, "reply").empty());
}

TEST_F(MgmtSim, SendsTextHeartbeatsToKeepTheClientAlive) {
    auto o = options();
    o.heartbeat = std::chrono::milliseconds(20);
    Running<MgmtServer, MgmtOptions> sim(o);
    RawPeer peer(sim.endpoint());
    // Passes true so that next() returns the beat instead of skipping it.
    auto beat = peer.next(5s, true);
    ASSERT_TRUE(beat);
    EXPECT_EQ(beat->flag, kTextFlag);
    EXPECT_EQ(beat->text().rfind("heart", 0), 0u);
}

TEST_F(MgmtSim, ClosesTheLinkOnABadFlag) {
    Running<MgmtServer, MgmtOptions> sim(options());
    RawPeer peer(sim.endpoint());
    // Eight zero bytes arrive as the first frame; the server must close the link and journal the
    // reason "bad flag".
    peer.send(Bytes{0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_TRUE(peer.waitClosed());
    EXPECT_TRUE(waitJournal(
        journal, [](const Json& j) { return j["event"] == "closed" && j["why"] == "bad flag"; }));
}

// The bind case with two '@' signs shows the split is made at the last '@', giving xid "b@c".
// Every refused text must also leave a non-empty error.
TEST(MgmtTokenRule, ParsesEveryKindAndRefusesMalformedOnes) {
    struct Case {
        const char* text;
        bool ok;
        TokenRule::Kind kind;
        const char* detail;  // xid, host or code as text
    };
    const Case cases[] = {
        {"123=xid-9@192.168.1.5", true, TokenRule::Kind::bind, "xid-9"},
        {"a=b@c@10.0.0.2", true, TokenRule::Kind::bind, "b@c"},
        {"123=redirect:other.example", true, TokenRule::Kind::redirect, "other.example"},
        {"123=expired", true, TokenRule::Kind::expired, ""},
        {"123=code:-7", true, TokenRule::Kind::code, "-7"},
        {"123", false, {}, ""},
        {"=x@1.2.3.4", false, {}, ""},
        {"123=", false, {}, ""},
        {"123=redirect:", false, {}, ""},
        {"123=code:abc", false, {}, ""},
        {"123=xid", false, {}, ""},
        {"123=@1.2.3.4", false, {}, ""},
    };
    for (const auto& c : cases) {
        std::string error;
        auto rule = parseTokenRule(c.text, error);
        ASSERT_EQ(rule.has_value(), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_FALSE(error.empty()) << c.text;
            continue;
        }
        EXPECT_EQ(rule->kind, c.kind) << c.text;
        // Picks the field that carries each kind's data. The code is compared as text through
        // to_string, so "-7" also checks the sign.
        std::string detail = rule->kind == TokenRule::Kind::bind       ? rule->xid
                             : rule->kind == TokenRule::Kind::redirect ? rule->host
                             : rule->kind == TokenRule::Kind::code ? std::to_string(rule->replyCode)
                                                                   : "";
        EXPECT_EQ(detail, c.detail) << c.text;
    }
}

}  // namespace
}  // namespace orvel::sim::test
