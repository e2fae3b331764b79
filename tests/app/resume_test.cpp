// A batch cut short in the window goes on in a later one: the screen finds the batch's journal for
// the bound device, marks what the device already holds, "上传" sends nothing twice, "重新开始"
// starts over under new names, a completed batch is offered no more; the journal is taken off the
// UI thread. Addresses of this file: 127.0.42.1 to 127.0.42.30.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <set>

#include "tests/app/page_support.h"

namespace orvel::test {
namespace {

namespace fs = std::filesystem;

class ResumeTest : public PageTest {
  protected:
    // Four pictures with thumbnails; only c.jpg reaches the device's hold point, so the pictures
    // before it in the grid arrive whole, c.jpg in part, and the rest not at all.
    fs::path makeBatch() {
        const fs::path root = sandbox.dir / "batch";
        sources = writeBatch(root,
                             {
                                 {"images/a.jpg", 50000},
                                 {"thumb/a.jpg", 3000},
                                 {"images/b.jpg", 60000},
                                 {"thumb/b.jpg", 3100},
                                 {"images/c.jpg", 5 * 131072 + 13},
                                 {"thumb/c.jpg", 3200},
                                 {"images/d.jpg", 40000},
                                 {"thumb/d.jpg", 3300},
                             },
                             42);
        return root;
    }
    static constexpr int64_t kHoldAt = 2 * 131072;

    // Every file the device keeps, by its path below the device's folder.
    std::map<std::string, std::string> onDevice() const {
        std::map<std::string, std::string> out;
        const fs::path dir = sandbox.dir / ("device-" + deviceAddress);
        if (!fs::exists(dir)) return out;
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = readFile(e.path());
        return out;
    }
    // A file's size and a hash of its bytes: short enough to read in a failure.
    static std::string digest(const std::string& bytes) {
        char out[48];
        std::snprintf(out, sizeof out, "%zu:%016zx", bytes.size(), std::hash<std::string>{}(bytes));
        return out;
    }
    static std::vector<std::string> contents(const std::map<std::string, std::string>& files) {
        std::vector<std::string> out;
        for (const auto& [name, bytes] : files) out.push_back(digest(bytes));
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> sourceContents() const {
        std::vector<std::string> out;
        for (const auto& p : sources) out.push_back(digest(readFile(p)));
        std::sort(out.begin(), out.end());
        return out;
    }

    // `hold`: the device goes silent once, inside c.jpg.
    void startPeers(const std::string& mgmtAddress, const std::string& device, bool hold = true) {
        deviceAddress = device;
        mgmt = startMgmt(mgmtAddress, {"RS=dev-rs@" + device});
        sim::DeviceOptions o;
        o.listen = at(device, 8081);
        o.out = sandbox.dir / ("device-" + device);
        o.heartbeat = 0ms;
        if (hold) o.holdContent = kHoldAt;
        sim = std::make_unique<DeviceSim>(o);
        this->mgmtAddress = mgmtAddress;
    }
    // Connects and chooses the batch; waits until its journal has been looked for.
    void connectAndChoose() {
        connectWith("RS");
        ASSERT_EQ(page->_connectStatus, ConnectStatus::connected);
        choose(batch.string());
        ASSERT_TRUE(page->_folderSelected);
        ASSERT_TRUE(runUntil([&] { return !page->_lookingForJournal; }));
    }
    std::vector<std::string> tilesIn(TileState s) const {
        std::vector<std::string> out;
        for (const auto& t : page->_tiles.tiles())
            if (t.state == s) out.push_back(t.name);
        return out;
    }

    // A first run that ends mid-batch: the pictures before c.jpg are whole on the device, c.jpg
    // in part. Returns the tiles it delivered.
    enum class Cut { closeWindow, disconnect };
    std::vector<std::string> runCutShort(Cut cut) {
        makePage(mgmtAddress);
        connectAndChoose();
        EXPECT_FALSE(page->offersResume()) << "a folder never uploaded has nothing to resume";
        const fs::path journals = sandbox.dir / "journals";
        EXPECT_TRUE(!fs::exists(journals) || fs::is_empty(journals)) << "a look left a journal";
        page->_uploadFile();
        // The device goes silent inside c.jpg: everything before it was confirmed.
        EXPECT_TRUE(runUntil(
            [&] {
                auto i = page->_tiles.indexOf("c.jpg");
                return i && page->_tiles.tiles()[*i].state == TileState::sending &&
                       page->_tiles.tiles()[*i].fileOffset > 0;
            },
            15000ms));
        const auto delivered = tilesIn(TileState::delivered);
        if (cut == Cut::closeWindow)
            page.reset();
        else
            page->_disconnect();
        return delivered;
    }

    fs::path batch;
    std::vector<fs::path> sources;
    std::string mgmtAddress, deviceAddress;
    std::unique_ptr<MgmtSim> mgmt;
    std::unique_ptr<DeviceSim> sim;
};

// However the first run was cut short, the next one offers to go on, marks what the device
// holds, sends nothing twice, and a completed batch is offered no more.
TEST_F(ResumeTest, ABatchCutShortIsOfferedAndGoesOnWithoutSendingTwice) {
    struct Case {
        const char* what;
        Cut cut;
    };
    const Case cases[] = {
        {"the window was closed mid-batch", Cut::closeWindow},
        {"the device was disconnected mid-batch", Cut::disconnect},
    };
    int address = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(sandbox.dir / "batch");
        fs::remove_all(sandbox.dir / "journals");
        sources.clear();
        batch = makeBatch();
        startPeers("127.0.42." + std::to_string(address),
                   "127.0.42." + std::to_string(address + 1));
        address += 2;

        const auto delivered = runCutShort(c.cut);
        ASSERT_FALSE(delivered.empty());
        ASSERT_LT(delivered.size(), 4u);
        const auto heldBefore = onDevice();

        // A new window (or the same one connected again) on the same state folder.
        if (c.cut == Cut::closeWindow) makePage(mgmtAddress);
        connectAndChoose();
        ASSERT_TRUE(page->offersResume());
        const std::string offer = "上次的批次已有 " + std::to_string(delivered.size()) +
                                  " / 4 个资源在设备上，点击上传继续";
        EXPECT_EQ(page->resumeOfferText(), offer);
        EXPECT_NE(std::find(host->bars.begin(), host->bars.end(), offer), host->bars.end());
        EXPECT_EQ(page->detailText(), offer);
        EXPECT_EQ(tilesIn(TileState::alreadyHeld), delivered);

        page->_uploadFile();
        EXPECT_FALSE(page->offersResume());
        ASSERT_TRUE(
            runUntil([&] { return page->_uploadStatus.get() == UploadStatus::end; }, 20000ms));
        EXPECT_EQ(tilesIn(TileState::alreadyHeld), delivered);
        EXPECT_EQ(tilesIn(TileState::delivered).size(), 4u - delivered.size());
        // Every file once and whole: the device's files are the batch's, under the first run's
        // names (c.jpg went on from its part).
        const auto held = onDevice();
        EXPECT_EQ(contents(held), sourceContents());
        for (const auto& [name, bytes] : heldBefore) EXPECT_EQ(held.count(name), 1u) << name;

        // The batch is complete: choosing it again offers nothing.
        choose(batch.string());
        ASSERT_TRUE(runUntil([&] { return !page->_lookingForJournal; }));
        EXPECT_FALSE(page->offersResume());
        EXPECT_TRUE(tilesIn(TileState::alreadyHeld).empty());

        page.reset();
        sim.reset();
        mgmt.reset();
    }
}

// "重新开始" sets the journal aside: the marks go and the batch goes again under new names.
TEST_F(ResumeTest, StartingOverSendsTheBatchUnderNewNames) {
    batch = makeBatch();
    startPeers("127.0.42.11", "127.0.42.12");
    runCutShort(Cut::closeWindow);
    const auto first = onDevice();

    makePage(mgmtAddress);
    connectAndChoose();
    ASSERT_TRUE(page->offersResume());
    page->_startOver();
    EXPECT_FALSE(page->offersResume());
    EXPECT_TRUE(tilesIn(TileState::alreadyHeld).empty());
    EXPECT_EQ(page->detailText(), "");
    ASSERT_TRUE(runUntil([&] { return page->_resume != nullptr; }));

    page->_uploadFile();
    ASSERT_TRUE(runUntil([&] { return page->_uploadStatus.get() == UploadStatus::end; }, 20000ms));
    EXPECT_EQ(tilesIn(TileState::delivered).size(), 4u);
    // What the first run left stays; the whole batch arrived again beside it.
    auto now = onDevice();
    for (const auto& [name, bytes] : first) {
        ASSERT_EQ(now.count(name), 1u) << name;
        if (now[name] == bytes) now.erase(name);
    }
    EXPECT_EQ(contents(now), sourceContents());
}

// The journal is taken on the worker: while it is held up, frames go on, and "上传" waits for
// it instead of sending under other names.
TEST_F(ResumeTest, TheJournalIsTakenOffTheUiThread) {
    batch = makeBatch();
    startPeers("127.0.42.21", "127.0.42.22", false);
    makePage(mgmtAddress);
    struct Gate {
        std::mutex mutex;
        std::condition_variable cv;
        bool open = false;
        int entered = 0;
        std::set<std::thread::id> threads;
    };
    auto gate = std::make_shared<Gate>();
    page->_journalOpener = [gate](const std::string& xid, const std::string& folder,
                                  const std::vector<std::string>& pictures,
                                  const std::vector<std::string>& videos,
                                  const ResumeRequest& request) {
        {
            std::unique_lock lock(gate->mutex);
            ++gate->entered;
            gate->threads.insert(std::this_thread::get_id());
            // Bounded: a test gone wrong ends instead of hanging.
            gate->cv.wait_for(lock, 10s, [&] { return gate->open; });
        }
        return BatchResume::open(xid, folder, pictures, videos, request);
    };
    auto entered = [&] {
        std::lock_guard lock(gate->mutex);
        return gate->entered;
    };

    connectWith("RS");
    choose(batch.string());
    ASSERT_TRUE(runUntil([&] { return entered() == 1; }));
    EXPECT_TRUE(page->_lookingForJournal);
    // The loop turns while the journal is held up.
    bool turned = false;
    asio::post(io, [&] { turned = true; });
    EXPECT_TRUE(runUntil([&] { return turned; }));
    page->_uploadFile();
    EXPECT_TRUE(page->_uploadActive);
    runFor(100ms);
    EXPECT_EQ(page->currentAssetIndex(), -1) << "nothing is sent before the journal names it";
    {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
    }
    gate->cv.notify_all();
    ASSERT_TRUE(runUntil([&] { return page->_uploadStatus.get() == UploadStatus::end; }, 20000ms));
    EXPECT_EQ(entered(), 2);  // the look, and the take for the upload
    std::lock_guard lock(gate->mutex);
    EXPECT_EQ(gate->threads.count(std::this_thread::get_id()), 0u);
}

}  // namespace
}  // namespace orvel::test
