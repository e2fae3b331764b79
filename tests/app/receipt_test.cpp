// The screen's receipts: every session leaves receipts/<sessionId>.json beside the log, in the
// format of orvel-upload's --receipt, however it ends; one that cannot be written is a log line.
// Addresses of this file: 127.0.34.1 to 127.0.34.19.
#include <map>
#include <random>

#include "tests/app/page_support.h"

namespace orvel::test {
namespace {

namespace fs = std::filesystem;

class ReceiptTest : public PageTest {
  protected:
    // Two pictures of a few chunks each: long enough to be caught mid-batch by a slow device.
    fs::path makeBatch() {
        const fs::path root = sandbox.dir / "batch";
        writeBatch(root,
                   {{"images/a.jpg", 3 * 131072 + 11},
                    {"thumb/a.jpg", 900},
                    {"images/b.jpg", 3 * 131072 + 11},
                    {"thumb/b.jpg", 900}},
                   7);
        return root;
    }

    // The receipts written so far, by file name; a receipt still being written is not yet one.
    std::map<std::string, Json> receipts() const {
        std::map<std::string, Json> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(sandbox.dir / "receipts", ec)) {
            const Json r = Json::parse(readFile(e.path()), nullptr, false);
            if (r.is_object()) out[e.path().filename().string()] = r;
        }
        return out;
    }
    bool oneReceipt() { return receipts().size() == 1; }

    // Connected to a device at `device` that answers every reply `delay` late.
    void connectedTo(const std::string& mgmtAddress, const std::string& device,
                     sim::DeviceOptions o) {
        mgmt = startMgmt(mgmtAddress, {"RC=dev-rc@" + device});
        o.listen = at(device, 8081);
        o.out = sandbox.dir / ("device-" + device);
        o.heartbeat = 0ms;
        sim = std::make_unique<DeviceSim>(o);
        makePage(mgmtAddress);
        connectWith("RC");
        ASSERT_EQ(page->_connectStatus, ConnectStatus::connected);
        choose(makeBatch().string());
        ASSERT_TRUE(page->_folderSelected);
    }

    std::unique_ptr<MgmtSim> mgmt;
    std::unique_ptr<DeviceSim> sim;
};

// However the session ends, its receipt names the outcome, and what was not delivered is failed
// with a reason.
TEST_F(ReceiptTest, EverySessionLeavesItsReceiptHoweverItEnds) {
    using End = SessionEnd;
    struct Case {
        const char* what;
        End end;
        const char* outcome;
    };
    const Case cases[] = {
        {"the window is closed mid-batch", End::closeWindow, "interrupted"},
        {"the device is disconnected mid-batch", End::disconnect, "interrupted"},
        {"the device stops making progress", End::stall, "stalled"},
    };
    int host = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(sandbox.dir / "receipts");
        const std::string mgmtAddress = "127.0.34." + std::to_string(host);
        const std::string device = "127.0.34." + std::to_string(host + 1);
        host += 2;
        connectedTo(mgmtAddress, device, deviceFor(c.end));
        ASSERT_NO_FATAL_FAILURE(cutShort(c.end));
        ASSERT_TRUE(runUntil([&] { return oneReceipt(); }, 10000ms));
        const auto [name, r] = *receipts().begin();
        EXPECT_EQ(name.rfind("windows_dev-rc_", 0), 0u) << name;
        EXPECT_EQ(r.value("outcome", ""), c.outcome);
        EXPECT_FALSE(r.value("reason", "").empty());
        ASSERT_EQ(r["assets"].size(), 2u);
        EXPECT_GE(r.value("notDelivered", 0), 1);
        for (const auto& a : r["assets"]) {
            if (a["status"] == "delivered") continue;
            EXPECT_EQ(a["status"], "failed") << a.dump();
            EXPECT_FALSE(a.value("reason", "").empty()) << a.dump();
        }
        page.reset();
        sim.reset();
        mgmt.reset();
    }
}

// A receipt that cannot be written is a log line: the session still ends as it should.
TEST_F(ReceiptTest, AReceiptThatCannotBeWrittenIsALogLine) {
    std::ofstream(sandbox.dir / "receipts") << "a file where the folder should be";
    connectedTo("127.0.34.11", "127.0.34.12", {});
    page->_uploadFile();
    ASSERT_TRUE(runUntil([&] { return page->_uploadStatus.get() == UploadStatus::end; }, 20000ms));
    ASSERT_TRUE(runUntil([&] { return sandbox.count("回执无法写入") == 1; }));
    EXPECT_TRUE(fs::is_regular_file(sandbox.dir / "receipts"));
    // The next session goes as well.
    page->_uploadFile();
    ASSERT_TRUE(runUntil([&] { return sandbox.count("回执无法写入") == 2; }, 20000ms));
}

}  // namespace
}  // namespace orvel::test
