// The grid as the map of an upload: each tile's mark through real sessions against the simulated
// device, the check of a chosen folder, folders dropped on the window, and the grid following
// the tile under way. Addresses of this file: 127.0.38.1 to 127.0.38.9.
#include "app/pages/scroll_follower.h"
#include "core/base/printable.h"
#include "tests/app/page_support.h"

namespace orvel::test {
namespace {

namespace fs = std::filesystem;

class TilesTest : public PageTest {
  protected:
    // video_1 with its cover and thumbnail, a.jpg, b.jpg without its thumbnail, and video_2
    // without a cover.
    fs::path makeBatch() {
        const fs::path root = sandbox.dir / "batch";
        const std::pair<const char*, size_t> files[] = {
            {"videos/video_1.mp4", 40000}, {"images/video_1.jpg", 15000},
            {"thumb/video_1.jpg", 900},    {"images/a.jpg", 3 * 131072 + 7},
            {"thumb/a.jpg", 4000},         {"images/b.jpg", 5000},
            {"videos/video_2.mp4", 30000},
        };
        for (const auto& [name, size] : files) {
            fs::create_directories((root / name).parent_path());
            std::ofstream(root / name, std::ios::binary) << std::string(size, 'x');
        }
        return root;
    }

    // Every tile as "name state[: note]", by name (pictures of one group have no fixed order).
    std::vector<std::string> marks() const {
        std::vector<std::string> out;
        for (const auto& t : page->_tiles.tiles()) {
            std::string line = t.name + " " + tileStateText(t.state);
            if (!t.note().empty()) line += ": " + t.note();
            out.push_back(line);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    bool barShown(const std::string& text) const {
        return std::find(host->bars.begin(), host->bars.end(), text) != host->bars.end();
    }
};

TEST_F(TilesTest, TilesFollowASessionWithADropAFailureAndSkips) {
    auto mgmt = startMgmt("127.0.38.1", {"TL1=dev-tiles@127.0.38.2"});
    sim::DeviceOptions o;
    o.listen = at("127.0.38.2", 8081);
    o.out = sandbox.dir / "device-tiles";
    o.heartbeat = 0ms;
    o.dropAfter = 200000;  // a.jpg's link drops once part-way and resumes
    o.wrongType = 0;       // the first file (video_1.mp4) is ended without being taken
    o.wrongTimes = 1;
    DeviceSim device(o);
    makePage("127.0.38.1");
    connectWith("TL1");
    ASSERT_EQ(page->_connectStatus, ConnectStatus::connected);
    choose(makeBatch().string());

    // The check runs on the worker and marks the problem tiles before any upload; the video
    // without a cover gets a placeholder tile of its own.
    const std::string summary = "1 个资源缺少封面，1 个资源缺少缩略图，将被跳过";
    ASSERT_TRUE(runUntil([&] { return barShown(summary); }))
        << ::testing::PrintToString(host->bars);
    EXPECT_EQ(marks(),
              (std::vector<std::string>{"a.jpg waiting", "b.jpg waiting: 缺少缩略图",
                                        "video_1.jpg waiting", "video_2.jpg waiting: 缺少封面"}));
    ASSERT_EQ(page->_tiles.indexOf("video_2.jpg"), 3u);  // after the images list
    EXPECT_TRUE(page->_tiles.tiles()[3].placeholder);

    // What a.jpg's tile showed while it was under way, seen after the screen's own listener.
    std::vector<double> aFractions;
    bool resumed = false;
    page->_uploadFile();
    const int watcher = Utils::handlerController().listen([&](const UploadEvent& e) {
        if (std::holds_alternative<event::FileResumed>(e)) resumed = true;
        const auto sending = page->_tiles.sending();
        if (sending && page->_tiles.tiles()[*sending].name == "a.jpg")
            aFractions.push_back(page->_tiles.tiles()[*sending].fraction().value_or(-1));
    });
    ASSERT_TRUE(runUntil([&] { return page->_uploadStatus.get() == UploadStatus::end; }, 20000ms));
    Utils::handlerController().cancel(watcher);

    EXPECT_TRUE(resumed);
    EXPECT_TRUE(std::any_of(aFractions.begin(), aFractions.end(), [](double f) {
        return f > 0 && f < 1;
    })) << ::testing::PrintToString(aFractions);
    const auto m = marks();
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0], "a.jpg delivered");
    EXPECT_EQ(m[1], "b.jpg skipped: 缺少缩略图");
    EXPECT_EQ(m[2].rfind("video_1.jpg failed: the device ended the upload of this file", 0), 0u)
        << m[2];
    EXPECT_EQ(m[3], "video_2.jpg skipped: 缺少封面");
    EXPECT_FALSE(page->_tiles.sending());
    EXPECT_EQ(page->finishedCountsText(), "已送达 1 · 已在设备上 0 · 已跳过 2 · 失败 1");
}

TEST_F(TilesTest, FilesTheDeviceHeldShowAsAlreadyThereAndANewSessionStartsAfresh) {
    auto mgmt = startMgmt("127.0.38.3", {"TL2=dev-held@127.0.38.4"});
    sim::DeviceOptions o;
    o.listen = at("127.0.38.4", 8081);
    o.out = sandbox.dir / "device-held";
    o.heartbeat = 0ms;
    o.overBreakPoint = 0;  // the device claims every file whole
    DeviceSim device(o);
    makePage("127.0.38.3");
    connectWith("TL2");
    const fs::path root = makeBatch();
    fs::remove_all(root / "videos");  // only the pictures
    std::ofstream(root / "thumb" / "b.jpg") << "thumb";
    choose(root.string());
    const std::vector<std::string> held{"a.jpg already on the device",
                                        "b.jpg already on the device",
                                        "video_1.jpg already on the device"};
    page->_uploadFile();
    ASSERT_TRUE(runUntil([&] { return !page->_uploadActive; }, 20000ms));
    EXPECT_EQ(marks(), held);
    EXPECT_EQ(page->_tiles.count(TileState::alreadyHeld), 3);
    EXPECT_EQ(page->finishedCountsText(), "已送达 0 · 已在设备上 3 · 已跳过 0 · 失败 0");

    page->_uploadFile();
    EXPECT_EQ(page->_tiles.count(TileState::waiting), 3) << "a new session starts afresh";
    ASSERT_TRUE(runUntil([&] { return !page->_uploadActive; }, 20000ms));
    EXPECT_EQ(page->_uploadStatus.get(), UploadStatus::end);
    EXPECT_EQ(marks(), held);
}

TEST_F(TilesTest, DropsChooseOneFolderAndRefuseEverythingElse) {
    auto mgmt = startMgmt("127.0.38.5", {"TL3=dev-drop@127.0.38.6"});
    sim::DeviceOptions slow;
    slow.listen = at("127.0.38.6", 8081);
    slow.out = sandbox.dir / "device-drop";
    slow.heartbeat = 0ms;
    slow.delayReply = 200ms;
    DeviceSim device(slow);
    makePage("127.0.38.5");
    const fs::path root = makeBatch();
    const fs::path other = sandbox.dir / "other";
    fs::create_directories(other / "images");
    std::ofstream(other / "images" / "x.jpg") << "x";
    const std::string file = (root / "images" / "a.jpg").string();

    // Each drop, and the bar it leaves (empty: none, the folder is chosen).
    struct Case {
        const char* name;
        std::vector<std::string> paths;
        std::string bar;
    };
    auto dropped = [&](const Case& c) {
        SCOPED_TRACE(c.name);
        const size_t bars = host->bars.size();
        page->_dropPaths(c.paths);
        if (c.bar.empty()) {
            ASSERT_TRUE(runUntil([&] { return page->_folderSelected && !page->_listing; }));
            EXPECT_EQ(page->_folderPath, c.paths.front());
            return;
        }
        ASSERT_TRUE(runUntil([&] { return host->bars.size() > bars; }));
        EXPECT_EQ(host->bars.back(), c.bar);
    };
    dropped({"before a device is connected", {root.string()}, "请先连接设备, 再拖入文件夹"});
    connectWith("TL3");
    ASSERT_EQ(page->_connectStatus, ConnectStatus::connected);
    for (const Case& c : {
             Case{"a file", {file}, "只能拖入文件夹: a.jpg"},
             Case{"two folders", {root.string(), other.string()}, "请只拖入一个文件夹"},
             Case{"a path that is not there", {(root / "gone").string()}, "只能拖入文件夹: gone"},
             Case{"one folder", {root.string()}, ""},
         })
        dropped(c);
    EXPECT_EQ(page->_tiles.tiles().size(), 4u);
    EXPECT_FALSE(page->_tiles.tiles()[3].name.empty());

    // During an upload a drop is refused like a second press, and the grid stays the batch's.
    page->_uploadFile();
    ASSERT_TRUE(page->_uploadActive);
    dropped({"during an upload", {other.string()}, "正在上传,请等待本次上传结束"});
    EXPECT_EQ(page->_folderPath, root.string());
    EXPECT_EQ(page->_tiles.tiles().size(), 4u);
    ASSERT_TRUE(runUntil([&] { return !page->_uploadActive; }, 20000ms));
}

// An asset the upload leaves out is marked on its own tile however its file is named, and the
// bar names the file as it is on disk, escaped for the screen. (Addresses 127.0.44.31 to .32.)
TEST_F(TilesTest, SkippedAssetsFindTheirTilesWhateverTheirNames) {
    auto mgmt = startMgmt("127.0.44.31", {"TL9=dev-names@127.0.44.32"});
    auto device = startDevice("127.0.44.32");
    makePage("127.0.44.31");
    connectWith("TL9");
    const fs::path root = sandbox.dir / "names";
    struct Case {
        std::string name;  // on disk
        bool thumbnail;
        std::string shown;  // the file the bar names, relative to the folder
    };
    const Case cases[] = {
        {"tab\there.jpg", false, "thumb/tab\\there.jpg"},
        {"rtl\u202Egpj.exe.jpg", false, "thumb/rtl\\u{202e}gpj.exe.jpg"},
        {"bad\xff.jpg", true, "images/bad\\xff.jpg"},
        {"plain.jpg", false, "thumb/plain.jpg"},
    };
    for (const auto& c : cases) {
        fs::create_directories(root / "images");
        fs::create_directories(root / "thumb");
        std::ofstream(root / "images" / c.name) << "picture";
        if (c.thumbnail) std::ofstream(root / "thumb" / c.name) << "thumb";
    }
    std::ofstream(root / "images" / "ok.jpg") << "picture";
    std::ofstream(root / "thumb" / "ok.jpg") << "thumb";
    choose(root.string());
    page->_uploadFile();
    ASSERT_TRUE(runUntil([&] { return page->_uploadStatus.get() == UploadStatus::end; }, 20000ms));
    for (const auto& c : cases) {
        SCOPED_TRACE(printable(c.name));
        const auto index = page->_tiles.indexOf(c.name);
        ASSERT_TRUE(index);
        EXPECT_EQ(page->_tiles.tiles()[*index].state, TileState::skipped);
        const std::string bar = std::string(texts::assetSkipped) + pathToUtf8(root) + "/" + c.shown;
        EXPECT_TRUE(std::any_of(host->bars.begin(), host->bars.end(), [&](const std::string& b) {
            return b.rfind(bar + " (", 0) == 0;
        })) << ::testing::PrintToString(host->bars);
    }
    EXPECT_EQ(page->_tiles.count(TileState::delivered), 1);
}

// Once a batch has ended, choosing a folder (the same one again, or another) shows that folder's
// card: waiting, without the ended session's counts, detail line, preview or receipt. (Addresses
// 127.0.48.11 and 127.0.48.12.)
TEST_F(TilesTest, ChoosingAFolderAfterABatchShowsThatFoldersCard) {
    auto mgmt = startMgmt("127.0.48.11", {"TL10=dev-card@127.0.48.12"});
    auto device = startDevice("127.0.48.12");
    makePage("127.0.48.11");
    connectWith("TL10");
    ASSERT_EQ(page->_connectStatus, ConnectStatus::connected);
    const fs::path batch = sandbox.dir / "card", other = sandbox.dir / "card-other";
    writeBatch(batch,
               {{"images/a.jpg", 3000},
                {"thumb/a.jpg", 300},
                {"images/b.jpg", 2000},
                {"thumb/b.jpg", 200}},
               10);
    writeBatch(other, {{"images/a.jpg", 1000}, {"thumb/a.jpg", 100}}, 11);
    for (const fs::path& next : {batch, other}) {
        SCOPED_TRACE(next.string());
        choose(batch.string());
        page->_uploadFile();
        ASSERT_TRUE(
            runUntil([&] { return page->_uploadStatus.get() == UploadStatus::end; }, 20000ms));
        ASSERT_EQ(page->finishedCountsText(), "已送达 2 · 已在设备上 0 · 已跳过 0 · 失败 0");
        ASSERT_TRUE(page->previewPath());
        ASSERT_TRUE(page->offersReceiptFolder());
        // The line needs the batch's sizes, measured on the worker.
        ASSERT_TRUE(runUntil([&] { return !page->detailText().empty(); }));

        choose(next.string());
        EXPECT_STREQ(page->statusText(), texts::statusWait);
        EXPECT_EQ(page->finishedCountsText(), "");
        EXPECT_EQ(page->detailText(), "");
        EXPECT_EQ(page->percentText(), "");
        EXPECT_FALSE(page->previewPath()) << *page->previewPath();
        EXPECT_EQ(page->currentAssetIndex(), -1);
        EXPECT_FALSE(page->offersReceiptFolder());
    }
}

TEST(ScrollFollowerTest, FollowsTheTileUnderWayUnlessTheUserScrolledLately) {
    using Clock = ScrollFollower::Clock;
    using Row = ScrollFollower::Row;
    const Clock::time_point t0{std::chrono::hours(1)};
    struct Frame {
        int ms;         // since t0
        float scrollY;  // what the area reports
        std::optional<Row> sending;
        std::optional<float> expected;
    };
    // A view 300 high over 2000 of content (largest offset 1700).
    const Frame frames[] = {
        {0, 0, Row{100, 200}, std::nullopt},      // in view: left alone
        {100, 0, Row{700, 800}, 600.0f},          // out of view: centred
        {200, 600, Row{700, 800}, std::nullopt},  // our own scroll took effect
        {300, 600, Row{1900, 2000}, 1700.0f},     // clamped to the end
        {400, 1700, std::nullopt, std::nullopt},
        {500, 900, Row{100, 200}, std::nullopt},  // the user scrolled: hands off
        {4400, 900, Row{100, 200}, std::nullopt},
        {4600, 900, Row{100, 200}, 0.0f},  // a few seconds later it follows again
    };
    ScrollFollower follower;
    for (const auto& f : frames) {
        SCOPED_TRACE(f.ms);
        EXPECT_EQ(
            follower.frame(t0 + std::chrono::milliseconds(f.ms), f.scrollY, 1700, 300, f.sending),
            f.expected);
    }
}

}  // namespace
}  // namespace orvel::test
