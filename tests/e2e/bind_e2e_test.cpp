// Binding by invitation code through the command line against the management simulator.
#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace orvel::e2e {
namespace {

class E2eBind : public E2eTest {
  protected:
    // A single picture of kChunk + 7 bytes, so its upload cannot fit in one chunk.
    fs::path smallBatch() {
        BatchFolder batch(dir() / "batch");
        batch.picture("p.jpg", kChunk + 7, 900);
        return batch.root();
    }
};

TEST_F(E2eBind, RedirectToAnotherServerThenUploads) {
    const std::string first = addr(20), second = addr(21), device = addr(22);
    startDevice(device);
    // The second server maps the code to an xid at the device's address, while the first only
    // redirects to the second.
    startMgmt(second, {std::string(kCode) + "=E2E-XID@" + device});
    startMgmt(first, {std::string(kCode) + "=redirect:" + second});

    const auto run = upload(
        {"--code", kCode, "--folder", smallBatch().string(), "--receipt", "receipt.json", "--json"},
        first);
    ASSERT_EQ(run.exit, 0) << run.err;
    ASSERT_FALSE(run.lines().empty());
    // The bind event comes first in the JSON output, ahead of any upload lines.
    const Json bind = run.lines().front();
    EXPECT_EQ(bind["event"], "bind");
    EXPECT_EQ(bind["outcome"], "connectSuccess");
    EXPECT_EQ(bind["xid"], "E2E-XID");
    EXPECT_EQ(bind["ip"], device);
    // Each server was asked once: the first redirected, the second bound.
    ASSERT_EQ(journal(mgmtJournal(first), "reply").size(), 1u);
    // Reply code 800 is the redirect and 0 the successful bind, as each server's journal records.
    EXPECT_EQ(journal(mgmtJournal(first), "reply")[0]["body"]["code"], 800);
    ASSERT_EQ(journal(mgmtJournal(second), "reply").size(), 1u);
    EXPECT_EQ(journal(mgmtJournal(second), "reply")[0]["body"]["code"], 0);
    // The receipt written by the run is checked against what the device actually stored.
    expectDeliveredIntact(Json::parse(slurp(dir() / "receipt.json")), deviceOut(device));
}

TEST_F(E2eBind, FailedBindExitsTwoWithTheOutcomeText) {
    struct Case {
        const char* name;
        int host;
        const char* token;  // nullptr: nothing listens there
        const char* text;
    };
    // Each case uses its own host, so a server started for an earlier case cannot answer a later
    // one.
    const Case cases[] = {
        {"expired", 30, "=expired", "The token expired"},
        {"unknown code", 31, nullptr, "undefine error"},
        {"other reply code", 32, "=code:500", "undefine error"},
        {"nothing listening", 33, nullptr, "there is no network "},
    };
    const fs::path folder = smallBatch();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string server = addr(c.host);
        if (c.token) startMgmt(server, {std::string(kCode) + c.token});
        // Here the server knows only a different code, so kCode is unknown to it. A null token
        // with any other name leaves nothing listening at all.
        if (std::string(c.name) == "unknown code") startMgmt(server, {"999999=X@" + addr(34)});
        const auto run = upload({"--code", kCode, "--folder", folder.string()}, server);
        EXPECT_EQ(run.exit, 2) << run.err;
        EXPECT_NE(run.err.find(std::string("bind failed: ") + c.text), std::string::npos)
            << run.err;
        // A failed bind must stop before any upload is reported on standard output.
        EXPECT_EQ(run.out.find("uploaded"), std::string::npos) << run.out;
    }
}

}  // namespace
}  // namespace orvel::e2e
