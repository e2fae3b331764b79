// One batch to several devices at once: one engine per device on one loop, one summary line and
// one receipt entry per device, the exit code the worst outcome; a failing device leaves the
// others to finish. Addresses: 127.0.34.20 - .39.
#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace orvel::e2e {
namespace {

// Sends one batch to two devices in a single upload run and checks each device's own result and
// the run's combined result. addr34 places management and devices in 127.0.34.x, and each test
// takes its own hosts. batch() rebuilds the same three-asset folder for every run, and receipt()
// reads dir()/receipt.json, which the uploader writes because it runs in dir(). With several
// devices the stdout summary lines are prefixed "device N: " and the receipt gains a "devices"
// array. A single device keeps the plain format.
class E2eDevices : public E2eTest {
  protected:
    static std::string addr34(int host) { return "127.0.34." + std::to_string(20 + host); }

    // A video and two pictures, each file over several chunks so both sessions overlap.
    BatchFolder batch() {
        // The video is 5 × kChunk + 1 bytes, six chunks, and it adds a cover and a thumbnail, so
        // the batch has 3 assets.
        BatchFolder b(dir() / "batch");
        b.picture("a.jpg", 3 * kChunk + 5, 4000);
        b.picture("b.jpg", 2 * kChunk + 77, 300);
        b.video("video_1.mp4", 5 * kChunk + 1, 90000, 2000);
        return b;
    }
    // A missing or unparsable receipt adds one failure and gives an empty object, so later value()
    // calls return their defaults instead of throwing.
    Json receipt() const {
        const Json r = Json::parse(slurp(dir() / "receipt.json"), nullptr, false);
        EXPECT_TRUE(r.is_object()) << "no receipt";
        return r.is_object() ? r : Json::object();
    }
    // Restarting the search at at + 1 counts overlapping matches as well.
    static size_t count(const std::string& text, const std::string& needle) {
        size_t n = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            ++n;
        return n;
    }
};

TEST_F(E2eDevices, TheBatchReachesEveryDeviceWhole) {
    startDevice(addr34(1));
    startDevice(addr34(2));
    // Each token is CODE=XID@address, one code per device.
    startMgmt(addr34(0), {"A-CODE=XID-A@" + addr34(1), "B-CODE=XID-B@" + addr34(2)});
    const BatchFolder b = batch();
    const auto run = upload({"--code", "A-CODE", "--code", "B-CODE", "--folder", b.root().string(),
                             "--receipt", "receipt.json"},
                            addr34(0));
    ASSERT_EQ(run.exit, 0) << run.err;
    // Exactly two summary lines, one per device.
    EXPECT_EQ(count(run.out, "uploaded 3 of 3 assets"), 2u) << run.out;
    EXPECT_NE(run.out.find("device 1: uploaded 3 of 3 assets"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("device 2: uploaded 3 of 3 assets"), std::string::npos) << run.out;

    const Json r = receipt();
    EXPECT_EQ(r.value("outcome", ""), "complete");
    // 3 assets × 2 devices.
    EXPECT_EQ(r.value("delivered", -1), 6);
    ASSERT_EQ(r["devices"].size(), 2u) << r.dump();
    // Devices are numbered 1 and 2 in the order of their --code flags, and the receipt lists them
    // in that order.
    const std::pair<const char*, int> devices[] = {{"XID-A", 1}, {"XID-B", 2}};
    for (size_t i = 0; i < 2; ++i) {
        const auto& [xid, host] = devices[i];
        SCOPED_TRACE(xid);
        const Json& d = r["devices"][i];
        EXPECT_EQ(d.value("device", 0), host);
        EXPECT_EQ(d.value("xid", ""), xid);
        EXPECT_EQ(d.value("outcome", ""), "complete");
        EXPECT_EQ(d.value("delivered", -1), 3);
        expectDeliveredIntact(d, deviceOut(addr34(host)));
        // One session per device: the devices run side by side, and a retry would add a session.
        EXPECT_EQ(journal(deviceJournal(addr34(host)), "sessionStart").size(), 1u);
        expectContiguousContent(journal(deviceJournal(addr34(host))));
    }

    // With --json every line names its device.
    const auto json =
        upload({"--code", "A-CODE", "--code", "B-CODE", "--folder", b.root().string(), "--json"},
               addr34(0));
    ASSERT_EQ(json.exit, 0) << json.err;
    std::map<int, int> ends;
    for (const auto& l : json.lines()) {
        ASSERT_TRUE(l.contains("device")) << l.dump();
        if (l.value("event", "") == "session_end") ++ends[l["device"].get<int>()];
    }
    EXPECT_EQ(ends, (std::map<int, int>{{1, 1}, {2, 1}}));
}

// One device failing makes the run fail, while the other still gets the whole batch.
TEST_F(E2eDevices, OneDeviceFailingLeavesTheOtherDelivered) {
    // The failing device is always the first --code, so it is device 1 and the good one is device
    // 2.
    struct Case {
        const char* what;
        std::vector<std::string> faults;  // of the failing device
        std::string failingRule;          // its code's rule at the management server
        int exit;
        const char* outcome;
    };
    const Case cases[] = {
        {"its code has expired", {}, "BAD=expired", 2, "bind failed"},
        {"it ends the session at once",
         {"--session-start-reply", "1011"},
         "BAD=XID-BAD@",
         4,
         "incomplete"},
    };
    // Each case uses three consecutive hosts: .24 to .26, then .27 to .29.
    int host = 4;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string mgmt = addr34(host), good = addr34(host + 1), bad = addr34(host + 2);
        host += 3;
        startDevice(good);
        startDevice(bad, c.faults);
        std::string rule = c.failingRule;
        if (rule.back() == '@') rule += bad;
        startMgmt(mgmt, {"GOOD=XID-GOOD@" + good, rule});
        const BatchFolder b = batch();
        const auto run = upload({"--code", "BAD", "--code", "GOOD", "--folder", b.root().string(),
                                 "--receipt", "receipt.json"},
                                mgmt);
        // A run killed at the time limit would have no exit code; this test requires the program
        // to end by itself.
        ASSERT_TRUE(run.exit.has_value()) << run.err;
        EXPECT_EQ(*run.exit, c.exit) << run.err;
        EXPECT_NE(run.out.find("device 2: uploaded 3 of 3 assets"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("device 1: "), std::string::npos) << run.out;
        const Json r = receipt();
        EXPECT_EQ(r.value("outcome", ""), c.outcome);
        ASSERT_EQ(r["devices"].size(), 2u) << r.dump();
        EXPECT_EQ(r["devices"][0].value("outcome", ""), c.outcome);
        // The failing device delivered nothing, yet the good one below still got all 3 assets.
        EXPECT_EQ(r["devices"][0].value("delivered", -1), 0);
        EXPECT_EQ(r["devices"][1].value("outcome", ""), "complete");
        EXPECT_EQ(r["devices"][1].value("delivered", -1), 3);
        expectDeliveredIntact(r["devices"][1], deviceOut(good));
    }
}

// A single device keeps today's receipt and lines exactly: no device numbers anywhere.
TEST_F(E2eDevices, ASingleDeviceKeepsTheFormat) {
    startDevice(addr34(11));
    startMgmt(addr34(10), {std::string(kCode) + "=XID-ONE@" + addr34(11)});
    const BatchFolder b = batch();
    const auto run = upload(
        {"--code", kCode, "--folder", b.root().string(), "--receipt", "receipt.json"}, addr34(10));
    ASSERT_EQ(run.exit, 0) << run.err;
    // Position 0: stdout begins with the summary itself, with no device prefix.
    EXPECT_EQ(run.out.rfind("uploaded 3 of 3 assets", 0), 0u) << run.out;
    EXPECT_EQ(run.err.find("device 1: "), std::string::npos) << run.err;
    EXPECT_EQ(run.err.rfind("bound device XID-ONE at ", 0), 0u) << run.err;
    const Json r = receipt();
    EXPECT_FALSE(r.contains("devices"));
    // Json is ordered_json, which keeps insertion order, so this checks "outcome" is the receipt's
    // first key.
    EXPECT_EQ(r.begin().key(), "outcome");
    EXPECT_EQ(r.value("delivered", -1), 3);
    expectDeliveredIntact(r, deviceOut(addr34(11)));
}

}  // namespace
}  // namespace orvel::e2e
