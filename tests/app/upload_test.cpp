// Whole uploads through the screen against the simulated device: what arrives, what the status
// card shows on the way, a second upload in one connection, presses that must start nothing.
// Addresses of this file: 127.0.8.22 to 127.0.8.29.
#include <map>
#include <random>

#include "tests/app/page_support.h"

namespace orvel::test {
namespace {

namespace fs = std::filesystem;

std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
    return out;
}

class UploadTest : public PageTest {
  protected:
    // A prepared batch: one video with its cover and the cover's thumbnail, two pictures.
    fs::path makeBatch(bool withThumbOfB = true) {
        const fs::path root = sandbox.dir / "batch";
        const std::pair<const char*, size_t> files[] = {
            {"videos/video_1.mp4", 400000}, {"images/video_1.jpg", 150000},
            {"thumb/video_1.jpg", 9000},    {"images/a.jpg", 3 * 131072 + 7},
            {"thumb/a.jpg", 131072},        {"images/b.jpg", 50000},
            {"thumb/b.jpg", 4000},
        };
        unsigned seed = 1;
        for (const auto& [name, size] : files) {
            if (!withThumbOfB && std::string(name) == "thumb/b.jpg") continue;
            fs::create_directories((root / name).parent_path());
            std::ofstream(root / name, std::ios::binary) << randomBytes(size, seed++);
            sources.push_back(root / name);
        }
        return root;
    }

    // Contents of every file under a folder, as a sorted list.
    static std::vector<std::string> contentsUnder(const fs::path& dir) {
        std::vector<std::string> out;
        if (!fs::exists(dir)) return out;
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (e.is_regular_file()) out.push_back(readFile(e.path()));
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> sourceContents() const {
        std::vector<std::string> out;
        for (const auto& p : sources) out.push_back(readFile(p));
        std::sort(out.begin(), out.end());
        return out;
    }

    // What the status card shows after each event, seen by a listener subscribed after the
    // screen's own (which subscribes anew for every session).
    struct Seen {
        bool assetStart;
        int64_t index;
        std::string percent;
        std::optional<std::string> preview;
        std::string picture;  // of an asset start
    };
    void watchCard() {
        Utils::handlerController().cancel(watcher);
        watcher = Utils::handlerController().listen([this](const UploadEvent& e) {
            const auto* start = std::get_if<event::AssetStarted>(&e);
            seen.push_back({start != nullptr, page->currentAssetIndex(), page->percentText(),
                            page->previewPath(), start ? start->picture : std::string()});
        });
    }
    size_t assetStarts() const {
        return size_t(
            std::count_if(seen.begin(), seen.end(), [](const Seen& s) { return s.assetStart; }));
    }

    // Presses "上传"; the card's watcher follows the session's listener.
    void upload() {
        page->_uploadFile();
        if (watcher) watchCard();
    }

    std::vector<fs::path> sources;
    std::vector<Seen> seen;
    int watcher = 0;
};

TEST_F(UploadTest, UploadsTheBatchAndTheCardFollowsEveryAsset) {
    auto mgmt = startMgmt("127.0.8.22", {"UP1=dev-up@127.0.8.23"});
    auto device = startDevice("127.0.8.23");
    makePage("127.0.8.22");
    watchCard();
    connectWith("UP1");
    ASSERT_EQ(page->_connectStatus, ConnectStatus::connected);
    const fs::path root = makeBatch();
    choose(root.string());
    ASSERT_TRUE(page->_folderSelected);

    upload();
    EXPECT_TRUE(page->_uploadActive);
    // A second press while the upload runs starts nothing and says so.
    page->_uploadFile();
    EXPECT_EQ(host->bars.back(), "正在上传,请等待本次上传结束");
    ASSERT_TRUE(runUntil([&] { return page->_uploadStatus.get() == UploadStatus::end; }, 20000ms));

    EXPECT_EQ(contentsUnder(sandbox.dir / "device-127.0.8.23"), sourceContents());
    EXPECT_EQ(journal(deviceJournal("127.0.8.23"), "sessionStart").size(), 1u);
    EXPECT_FALSE(page->_uploadActive);

    // Three assets in the order the engine sends them; each reaches 100.00% before the next
    // begins, and percentages only grow within an asset.
    ASSERT_EQ(assetStarts(), 3u);
    std::map<int64_t, std::vector<double>> percents;
    for (const Seen& s : seen) {
        if (s.assetStart) {
            EXPECT_EQ(s.preview, page->imagePath(s.picture))
                << "the preview shows the asset's own picture";
        }
        if (!s.percent.empty() && !s.assetStart) percents[s.index].push_back(std::stod(s.percent));
    }
    ASSERT_EQ(percents.size(), 3u);
    for (const auto& [index, values] : percents) {
        SCOPED_TRACE(index);
        EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
        EXPECT_DOUBLE_EQ(values.back(), 100.0);
    }
    EXPECT_EQ(seen.front().index, -1);
    EXPECT_EQ(page->percentText(), "");
    EXPECT_FALSE(page->showsBar());
    EXPECT_EQ(page->statusText(), std::string("上传结束"));
    const auto lastStart =
        std::find_if(seen.rbegin(), seen.rend(), [](const Seen& s) { return s.assetStart; });
    EXPECT_EQ(page->previewPath(),
              page->imagePath(lastStart->picture));  // the last asset's picture stays
    EXPECT_EQ(page->detailText().rfind("3 个资源 · ", 0), 0u) << page->detailText();

    // The session's receipt lies beside the log, named after the session.
    const fs::path receipts = sandbox.dir / "receipts";
    Json receipt;
    std::string receiptName;
    ASSERT_TRUE(runUntil([&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(receipts, ec)) {
            try {
                receipt = Json::parse(readFile(e.path()));  // written whole or not at all yet
                receiptName = e.path().filename().string();
                return true;
            } catch (...) {
            }
        }
        return false;
    }));
    EXPECT_EQ(receiptName.rfind("windows_dev-up_", 0), 0u) << receiptName;
    EXPECT_EQ(receipt["outcome"], "complete");
    EXPECT_EQ(receipt["delivered"], 3);
    ASSERT_EQ(receipt["assets"].size(), 3u);
    for (const auto& a : receipt["assets"]) EXPECT_EQ(a["status"], "delivered");

    // A second upload in the same connection starts from the first asset again.
    seen.clear();
    upload();
    EXPECT_EQ(page->currentAssetIndex(), -1);
    EXPECT_FALSE(page->assetFraction());
    ASSERT_TRUE(runUntil([&] { return !page->_uploadActive; }, 20000ms));
    EXPECT_EQ(page->_uploadStatus.get(), UploadStatus::end);
    ASSERT_EQ(assetStarts(), 3u);
    const auto firstStart =
        std::find_if(seen.begin(), seen.end(), [](const Seen& s) { return s.assetStart; });
    EXPECT_EQ(firstStart->index, 0);
    EXPECT_EQ(journal(deviceJournal("127.0.8.23"), "sessionStart").size(), 2u);
    auto twice = sourceContents();
    auto again = sourceContents();
    twice.insert(twice.end(), again.begin(), again.end());
    std::sort(twice.begin(), twice.end());
    EXPECT_EQ(contentsUnder(sandbox.dir / "device-127.0.8.23"), twice);
}

TEST_F(UploadTest, AnAssetThatCannotBeReadIsShownAndTheRestArrives) {
    auto mgmt = startMgmt("127.0.8.24", {"UP2=dev-skip@127.0.8.25"});
    auto device = startDevice("127.0.8.25");
    makePage("127.0.8.24");
    connectWith("UP2");
    const fs::path root = makeBatch(/*withThumbOfB=*/false);
    choose(root.string());
    page->_uploadFile();
    ASSERT_TRUE(runUntil([&] { return page->_uploadStatus.get() == UploadStatus::end; }, 20000ms));
    const std::string missing = (root / "thumb" / "b.jpg").string();
    const auto shown =
        std::find_if(host->bars.begin(), host->bars.end(), [&](const std::string& b) {
            return b.rfind("已跳过无法读取的资源: " + missing + " (", 0) == 0;
        });
    EXPECT_NE(shown, host->bars.end()) << "bars: " << ::testing::PrintToString(host->bars);
    EXPECT_EQ(page->_tracker->assetsToSend(), 2);  // taken off the batch's count
    std::vector<std::string> expected;
    for (const auto& p : sources)
        if (p.filename() != "b.jpg") expected.push_back(readFile(p));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(contentsUnder(sandbox.dir / "device-127.0.8.25"), expected);
}

TEST_F(UploadTest, DisconnectDuringAnUploadResetsTheCard) {
    auto mgmt = startMgmt("127.0.8.26", {"UP3=dev-stop@127.0.8.27"});
    sim::DeviceOptions slow;
    slow.listen = at("127.0.8.27", 8081);
    slow.out = sandbox.dir / "device-slow";
    slow.heartbeat = 0ms;
    slow.delayReply = 300ms;
    DeviceSim device(slow);
    makePage("127.0.8.26");
    connectWith("UP3");
    const fs::path root = makeBatch();
    choose(root.string());
    page->_uploadFile();
    ASSERT_TRUE(runUntil([&] { return page->currentAssetIndex() >= 0; }, 10000ms));
    // Events the engine posted just before the disconnect are delivered after it.
    auto item = std::make_shared<UploadItem>();
    item->filePath = root / "images" / "a.jpg";
    item->fileId = 1000;
    item->fileSize = 3 * 131072 + 7;
    item->assetId = "a";
    item->picture = "a.jpg";
    Utils::handlerController().add(event::AssetStarted{0, "a", "a.jpg", item});
    Utils::handlerController().add(event::FileProgress{0, item, 131072, 131072});
    page->_disconnect();
    // The card is checked once the loop has delivered everything that was queued.
    ASSERT_TRUE(runUntil([&] { return !Utils::sessionRunning(); }));
    for (int i = 0; i < 5; ++i) {
        io.restart();
        io.poll();
    }
    EXPECT_EQ(page->currentAssetIndex(), -1);
    EXPECT_EQ(page->currentFileOffset(), 0);
    EXPECT_EQ(page->_uploadStatus.get(), UploadStatus::wait);
    EXPECT_FALSE(page->_folderSelected);
    EXPECT_FALSE(page->previewPath());
    EXPECT_FALSE(page->_uploadActive);
}

TEST_F(UploadTest, ADeviceThatAnswersNothingUsefulEndsTheSessionAfterTheLimit) {
    auto mgmt = startMgmt("127.0.24.1", {"ST1=dev-stall@127.0.24.2"});
    sim::DeviceOptions stuck;
    stuck.listen = at("127.0.24.2", 8081);
    stuck.out = sandbox.dir / "device-stuck";
    stuck.heartbeat = 0ms;
    stuck.wrongType = 4242;  // every upload-file message is answered, never usefully
    stuck.wrongTimes = 1000000;
    stuck.delayReply = 20ms;
    DeviceSim device(stuck);
    makePage("127.0.24.1");
    connectWith("ST1");
    ASSERT_EQ(page->_connectStatus, ConnectStatus::connected);
    choose(makeBatch().string());
    page->_stallLimit = 1500ms;
    auto realTime = [&] { clock = UploadPageState::Clock::now(); };
    realTime();
    const auto started = clock;
    page->_uploadFile();
    bool tileUnderWay = false;
    ASSERT_TRUE(runUntil(
        [&] {
            realTime();
            tileUnderWay = tileUnderWay || page->_tiles.sending().has_value();
            return !page->_uploadActive;
        },
        15000ms));
    EXPECT_GE(clock - started, 1500ms);
    // No stop event reaches the grid after a stall: the tile under way must be let go all the same.
    EXPECT_TRUE(tileUnderWay);
    EXPECT_FALSE(page->_tiles.sending());
    EXPECT_EQ(page->_tiles.count(TileState::sending), 0);
    ASSERT_FALSE(host->bars.empty());
    EXPECT_EQ(host->bars.back(), "上传已停止: 设备 1 秒没有新的进展, 可以重新上传");
    EXPECT_EQ(page->statusText(), std::string("等待上传"));
    EXPECT_EQ(page->_connectStatus, ConnectStatus::connected);  // the device card stays
    EXPECT_TRUE(page->_folderSelected);
    // The engine's session ends; a new press may start again.
    ASSERT_TRUE(runUntil([&] { return !Utils::sessionRunning(); }));
}

}  // namespace
}  // namespace orvel::test
