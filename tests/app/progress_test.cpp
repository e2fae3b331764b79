// The progress listener: how the upload engine's events move the status card.
#include <map>
#include <tuple>

#include "core/connection/upload_item.h"
#include "tests/app/page_support.h"

namespace orvel::test {
namespace {

using namespace event;

// An item of the given size that nothing else describes.
ItemRef sized(int64_t size) {
    auto item = std::make_shared<UploadItem>();
    item->fileSize = size;
    return item;
}

// The item of one file of an asset, as the engine's events carry it: the same one every time.
ItemRef fileItem(int64_t fileId, int64_t size, const std::string& asset) {
    static std::map<std::tuple<int64_t, int64_t, std::string>, std::shared_ptr<UploadItem>> items;
    auto& item = items[{fileId, size, asset}];
    if (item) return item;
    item = std::make_shared<UploadItem>();
    item->filePath = "/batch/images/" + asset;
    item->fileId = fileId;
    item->fileSize = size;
    item->assetId = asset.substr(0, asset.find('.'));
    item->fileName = "ts-" + asset;  // one timestamp per asset
    item->picture = asset;
    return item;
}
UploadEvent assetStart(int64_t fileId, int64_t size, const std::string& asset) {
    return AssetStarted{0, asset.substr(0, asset.find('.')), asset, fileItem(fileId, size, asset)};
}
UploadEvent chunk(int64_t fileId, int64_t size, const std::string& asset, int64_t length,
                  int64_t endOffset) {
    return FileProgress{0, fileItem(fileId, size, asset), length, endOffset};
}
UploadEvent confirmedFile(int64_t fileId, int64_t size, const std::string& asset) {
    return FileConfirmed{0, fileItem(fileId, size, asset)};
}
UploadEvent heldFile(int64_t fileId, int64_t size, const std::string& asset) {
    return FileAlreadyHeld{0, fileItem(fileId, size, asset), size};
}

class ProgressTest : public PageTest {
  protected:
    void SetUp() override {
        PageTest::SetUp();
        makePage("127.0.8.21");  // never asked
        page->_folderPath = "/batch";
        page->_subfolderPaths = {joinPath("/batch", "images")};
        page->_subfolderFiles = {{joinPath("/batch", "images"), {"a.jpg", "b.jpg"}}};
        page->_folderSelected = true;
    }
};

TEST_F(ProgressTest, WholeAssetPercentagesFromEventToEvent) {
    using S = UploadStatus;
    struct Step {
        const char* what;
        UploadEvent event;
        S status;
        int64_t sent;
        int64_t index;
        const char* percent;
        bool bar;
    };
    const Step steps[] = {
        {"asset 0 announced", AssetAnnounced{0, "a", "a.jpg", 4194304}, S::wait, 0, -1, "", false},
        {"asset 1 announced", AssetAnnounced{0, "b", "b.jpg", 1000}, S::wait, 0, -1, "", false},
        {"asset 0 begins", AssetStarted{0, "a", "a.jpg", nullptr}, S::wait, 0, 0, "", false},
        {"resume at 1 MiB", FileResumed{0, nullptr, 1048576}, S::uploading, 1048576, 0, "25.00%",
         true},
        {"a chunk after the resume", FileProgress{0, nullptr, 262144, 1310720}, S::uploading,
         1310720, 0, "31.25%", true},
        {"picture confirmed", FileConfirmed{0, sized(4000000)}, S::uploading, 0, 0, "95.37%", true},
        {"thumbnail sent", FileProgress{0, nullptr, 194304, 194304}, S::uploading, 194304, 0,
         "100.00%", true},
        {"thumbnail confirmed", FileConfirmed{0, sized(194304)}, S::uploading, 0, 0, "100.00%",
         true},
        {"asset 1 begins", AssetStarted{0, "b", "b.jpg", nullptr}, S::uploading, 0, 1, "0.00%",
         false},
        {"half of asset 1", FileProgress{0, nullptr, 500, 500}, S::uploading, 500, 1, "50.00%",
         true},
        {"a device progress message", DeviceProgress{0, 1004, 9, nullptr}, S::uploading, 500, 1,
         "50.00%", true},
        {"session end", SessionEnded{0, true}, S::end, 500, 1, "", false},
        {"a further upload", FileProgress{0, nullptr, 10, 510}, S::uploading, 510, 1, "", false},
    };
    EXPECT_EQ(page->statusText(), std::string("等待上传"));
    EXPECT_FALSE(page->previewPath());  // grey symbol before the first asset
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        page->onUploadEvent(s.event);
        EXPECT_EQ(page->_uploadStatus.get(), s.status);
        EXPECT_EQ(page->_sentBytes.get(), s.sent);
        EXPECT_EQ(page->_currentAssetIndex.get(), s.index);
        EXPECT_EQ(page->percentText(), s.percent);
        EXPECT_EQ(page->showsBar(), s.bar);
    }
    EXPECT_TRUE(page->_assetSizes.empty());  // emptied by the session end
    EXPECT_EQ(page->statusText(), std::string("正在上传"));
    // The preview keeps the last asset's picture.
    EXPECT_EQ(page->previewPath(), joinPath(joinPath("/batch", "images"), "b.jpg"));
}

TEST_F(ProgressTest, ChangesRedrawButEqualValuesDoNot) {
    int before = host->redraws;
    page->_sentBytes = 0;
    page->_uploadStatus = UploadStatus::wait;
    page->_currentAssetIndex = -1;
    EXPECT_EQ(host->redraws, before);
    page->onUploadEvent(FileProgress{0, nullptr, 7, 7});
    EXPECT_GT(host->redraws, before);
}

TEST_F(ProgressTest, EngineReportsReachTheUser) {
    page->_batch.assets = 2;
    page->_batch.totalBytes = 300;
    page->_batch.assetBytes = {{"a.jpg", 100}, {"b.jpg", 200}};
    page->_uploadActive = true;
    page->onUploadEvent(AssetSkipped{0, "b", "b.jpg", "/batch/thumb/b.jpg",
                                     "Cannot retrieve length of file: No such file or directory"});
    page->onUploadEvent(FileFailed{0, sized(60), "/batch/images/a.jpg", "the file is shorter"});
    page->onUploadEvent(SessionRefused{0, "an upload session is already running"});
    EXPECT_EQ(host->bars,
              (std::vector<std::string>{"已跳过无法读取的资源: /batch/thumb/b.jpg (Cannot retrieve "
                                        "length of file: No such file or directory)",
                                        "文件上传失败: /batch/images/a.jpg (the file is shorter)",
                                        "上传未开始: an upload session is already running"}));
    EXPECT_FALSE(page->_uploadActive);
}

TEST_F(ProgressTest, DetailLineShowsAssetsBytesRateAndTimeLeft) {
    page->_batch.assets = 2;
    page->_batch.totalBytes = 4194304;
    page->_batch.started = clock;
    page->_batch.samples = {{clock, 0}};
    EXPECT_EQ(page->detailText(), "");  // nothing before the first chunk
    page->onUploadEvent(AssetAnnounced{0, "a", "a.jpg", 2097152});
    page->onUploadEvent(AssetAnnounced{0, "b", "b.jpg", 2097152});
    page->onUploadEvent(AssetStarted{0, "", "a.jpg", nullptr});
    clock += std::chrono::seconds(1);
    page->onUploadEvent(FileProgress{0, nullptr, 1048576, 1048576});
    EXPECT_EQ(page->detailText(), "资源 1 / 2 · 1.0 MiB / 4.0 MiB · 1.0 MiB/s · 剩余 0:03");
    clock += std::chrono::seconds(1);
    page->onUploadEvent(FileProgress{0, nullptr, 1048576, 2097152});
    page->onUploadEvent(FileConfirmed{0, sized(2097152)});
    page->onUploadEvent(AssetStarted{0, "", "b.jpg", nullptr});
    EXPECT_EQ(page->detailText(), "资源 2 / 2 · 2.0 MiB / 4.0 MiB · 1.0 MiB/s · 剩余 0:02");
    clock += std::chrono::seconds(3);
    page->onUploadEvent(SessionEnded{0, true});
    EXPECT_EQ(page->detailText(), "2 个资源 · 4.0 MiB · 用时 0:05");
}

TEST_F(ProgressTest, PercentageAndBatchLineStayExactWhenBytesComeAgain) {
    // Asset a.jpg: file 1 (600 bytes) and its thumbnail, file 2 (400). Asset a.png (id "a" too):
    // file 3 (300 bytes).
    struct Case {
        const char* what;
        std::vector<UploadEvent> events;
        int64_t index;
        const char* percent;
        const char* batch;  // the detail line's start
    };
    auto begin = [] { return assetStart(1, 600, "a.jpg"); };
    const Case cases[] = {
        {"a resend from offset 0 starts the file again",
         {begin(), chunk(1, 600, "a.jpg", 256, 256), chunk(1, 600, "a.jpg", 256, 512),
          chunk(1, 600, "a.jpg", 256, 256)},
         0,
         "25.60%",
         "资源 1 / 2 · 256 B / 1.3 KiB"},
        {"a file the device already holds after part of it was sent",
         {begin(), chunk(1, 600, "a.jpg", 256, 256), heldFile(1, 600, "a.jpg")},
         0,
         "60.00%",
         "资源 1 / 2 · 600 B / 1.3 KiB"},
        {"a confirmation that comes twice",
         {begin(), chunk(1, 600, "a.jpg", 600, 600), confirmedFile(1, 600, "a.jpg"),
          heldFile(1, 600, "a.jpg")},
         0,
         "60.00%",
         "资源 1 / 2 · 600 B / 1.3 KiB"},
        {"the next asset has the same id and no start event of its own",
         {begin(), chunk(1, 600, "a.jpg", 600, 600), confirmedFile(1, 600, "a.jpg"),
          chunk(2, 400, "a.jpg", 400, 400), confirmedFile(2, 400, "a.jpg"),
          chunk(3, 300, "a.png", 150, 150)},
         1,
         "50.00%",
         "资源 2 / 2 · 1.1 KiB / 1.3 KiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        page->_beginSession();
        page->_batch.assets = 2;
        page->_batch.totalBytes = 1300;
        page->_batch.started = clock;
        page->onUploadEvent(AssetAnnounced{0, "a", "a.jpg", 1000});
        page->onUploadEvent(AssetAnnounced{0, "a", "a.png", 300});
        for (const auto& e : c.events) page->onUploadEvent(e);
        EXPECT_EQ(page->_currentAssetIndex.get(), c.index);
        EXPECT_EQ(page->percentText(), c.percent);
        EXPECT_EQ(page->detailText().rfind(c.batch, 0), 0u) << page->detailText();
    }
}

TEST_F(ProgressTest, RateCountsNewBytesOverTheLastSeconds) {
    using namespace std::chrono;
    page->_beginSession();
    page->_batch.assets = 1;
    page->_batch.totalBytes = 20 << 20;
    page->_batch.started = clock;
    page->_batch.samples = {{clock, 0}};
    page->onUploadEvent(AssetAnnounced{0, "v", "v.jpg", 20 << 20});
    page->onUploadEvent(assetStart(1, 20 << 20, "v.jpg"));
    auto rateShown = [&] {
        const std::string line = page->detailText();
        const std::string sep = " · ";
        const auto at = line.find(sep, line.find(" / ", line.find(sep) + 1)) + sep.size();
        const auto end = line.find(sep, at);
        return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
    };
    struct Step {
        const char* what;
        milliseconds after;
        int64_t endOffset;  // of a chunk sent then; 0 for none
        const char* rate;
    };
    const Step steps[] = {
        {"a burst into the socket in the first half second", 500ms, 4 << 20, "-- /s"},
        {"one second in", 500ms, 0, "4.0 MiB/s"},
        {"the burst spreads over the time it took", 1000ms, 5 << 20, "2.5 MiB/s"},
        {"a resend from 0 adds nothing", 1000ms, 1 << 20, "1.7 MiB/s"},
        {"at the same place again", 2000ms, 3 << 20, "1.0 MiB/s"},
        {"beyond the furthest offset", 1000ms, 6 << 20, "1.0 MiB/s"},
        {"twelve quiet seconds: nothing in the window", 12000ms, 0, "0 B/s"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        clock += s.after;
        if (s.endOffset > 0) page->onUploadEvent(chunk(1, 20 << 20, "v.jpg", 131072, s.endOffset));
        EXPECT_EQ(rateShown(), s.rate) << page->detailText();
    }
}

TEST_F(ProgressTest, EventsOfAnEndedSessionChangeNothing) {
    // Events are delivered on a later turn of the loop; those of a session that has ended by
    // then are dropped, those of the session that runs are shown.
    page->_connectStatus = ConnectStatus::connected;
    page->_beginSession();
    auto post = [](UploadEvent e) { Utils::handlerController().add(std::move(e)); };
    post(AssetAnnounced{0, "a", "a.jpg", 1000});
    post(assetStart(1, 1000, "a.jpg"));
    post(chunk(1, 1000, "a.jpg", 400, 400));
    page->_disconnect();
    for (int i = 0; i < 5; ++i) {
        io.restart();
        io.poll();
    }
    EXPECT_EQ(page->_uploadStatus.get(), UploadStatus::wait);
    EXPECT_EQ(page->_currentAssetIndex.get(), -1);
    EXPECT_EQ(page->_sentBytes.get(), 0);
    EXPECT_TRUE(page->_assetSizes.empty());
    EXPECT_FALSE(page->previewPath());

    // Queued under one session, delivered after the next began: dropped too.
    page->_folderPath = "/batch";
    page->_subfolderFiles = {{joinPath("/batch", "images"), {"a.jpg", "b.jpg"}}};
    page->_beginSession();
    post(chunk(1, 1000, "a.jpg", 400, 400));
    page->_beginSession();
    post(AssetAnnounced{0, "b", "b.jpg", 1000});
    post(assetStart(7, 1000, "b.jpg"));
    post(chunk(7, 1000, "b.jpg", 250, 250));
    ASSERT_TRUE(runUntil([&] { return page->_sentBytes.get() != 0; }));
    for (int i = 0; i < 5; ++i) {
        io.restart();
        io.poll();
    }
    EXPECT_EQ(page->_currentAssetIndex.get(), 0);
    EXPECT_EQ(page->_sentBytes.get(), 250);
    EXPECT_EQ(page->percentText(), "25.00%");
    EXPECT_EQ(page->previewPath(), joinPath(joinPath("/batch", "images"), "b.jpg"));
}

TEST_F(ProgressTest, NoNewByteWithinTheLimitEndsTheSession) {
    using namespace std::chrono;
    page->_connectStatus = ConnectStatus::connected;
    page->_stallLimit = 10s;
    page->_beginSession();
    page->_uploadActive = true;
    page->onUploadEvent(AssetAnnounced{0, "a", "a.jpg", 1 << 20});
    page->onUploadEvent(assetStart(1, 1 << 20, "a.jpg"));
    struct Step {
        const char* what;
        seconds after;
        std::optional<UploadEvent> event;
        bool stalled;
    };
    const Step steps[] = {
        {"a new chunk", 9s, chunk(1, 1 << 20, "a.jpg", 131072, 262144), false},
        {"nine more seconds", 9s, std::nullopt, false},
        {"a resend below the furthest offset is no progress", 0s,
         chunk(1, 1 << 20, "a.jpg", 131072, 131072), false},
        {"the device holding no more than before is none either", 0s,
         FileResumed{0, fileItem(1, 1 << 20, "a.jpg"), 0}, false},
        {"the limit since the last new byte", 1s, std::nullopt, true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        clock += s.after;
        if (s.event) page->onUploadEvent(*s.event);
        EXPECT_EQ(page->_checkStall(), s.stalled);
    }
    EXPECT_FALSE(page->_uploadActive);
    EXPECT_EQ(page->statusText(), std::string("等待上传"));
    EXPECT_EQ(page->percentText(), "");
    EXPECT_EQ(page->_connectStatus, ConnectStatus::connected);  // the device card stays
    ASSERT_FALSE(host->bars.empty());
    EXPECT_EQ(host->bars.back(), "上传已停止: 设备 10 秒没有新的进展, 可以重新上传");
    // What the ended session still sends is not shown.
    Utils::handlerController().add(chunk(1, 1 << 20, "a.jpg", 131072, 393216));
    for (int i = 0; i < 5; ++i) {
        io.restart();
        io.poll();
    }
    EXPECT_EQ(page->_sentBytes.get(), 0);
    EXPECT_FALSE(page->_checkStall());
}

TEST(AppPreview, TheColumnKeepsItsWidthWhateverThePicture) {
    const float height = 60, column = previewColumnWidth(height);
    EXPECT_FLOAT_EQ(column, 80);
    for (float aspect : {0.25f, 0.75f, 1.0f, 4.0f / 3.0f, 1.5f, 2.5f, 8.0f, 0.0f}) {
        SCOPED_TRACE(aspect);
        const PreviewSize size = previewPictureSize(height, aspect);
        EXPECT_LE(size.width, column + 1e-3f);
        EXPECT_LE(size.height, height + 1e-3f);
        // Whole and undistorted: it touches the column's height or its width.
        EXPECT_TRUE(std::abs(size.height - height) < 1e-3f ||
                    std::abs(size.width - column) < 1e-3f);
        if (aspect > 0) {
            EXPECT_NEAR(size.width / size.height, aspect, 1e-3f);
        }
    }
}

TEST(AppFormat, BytesAndDurations) {
    struct Case {
        int64_t bytes;
        const char* text;
    };
    const Case bytes[] = {{0, "0 B"},        {1023, "1023 B"},        {1024, "1.0 KiB"},
                          {1536, "1.5 KiB"}, {1073741824, "1.0 GiB"}, {-5, "0 B"}};
    for (const auto& c : bytes) EXPECT_EQ(formatBytes(c.bytes), c.text) << c.bytes;
    EXPECT_EQ(formatDuration(59.0), "0:59");
    EXPECT_EQ(formatDuration(3725.0), "1:02:05");
}

}  // namespace
}  // namespace orvel::test
