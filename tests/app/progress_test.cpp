// The progress listener: how the upload engine's events move the status card.
#include <map>
#include <tuple>

#include "core/connection/upload_item.h"
#include "tests/app/page_support.h"

namespace orvel::test {
namespace {

using namespace event;

// The item the engine queues for one planned file of the batch in /batch: the same one for every
// event of the file. `sub` is "images" or "thumb".
ItemRef fileItem(int64_t fileId, int64_t size, const std::string& picture,
                 const std::string& sub = "images") {
    // The table is static, so it outlives a single test: every test in the process that names the
    // same file id, size, picture and subfolder gets back the very same UploadItem, and a change
    // in any of these four gives a new one.
    static std::map<std::tuple<int64_t, int64_t, std::string, std::string>,
                    std::shared_ptr<UploadItem>>
        items;
    auto& item = items[{fileId, size, picture, sub}];
    if (item) return item;
    item = std::make_shared<UploadItem>();
    item->filePath = pathFromUtf8(joinPath(joinPath("/batch", sub), picture));
    item->fileId = fileId;
    item->fileSize = size;
    // The asset id is the name up to its first dot, so "a.jpg" and "a.png" both give "a", which
    // the repeated-id case below relies on.
    item->assetId = picture.substr(0, picture.find('.'));
    item->fileName = "ts-" + picture;  // one timestamp per asset
    item->kind = sub == "thumb" ? OrvelAssetType::thumbImage : OrvelAssetType::image;
    item->picture = picture;
    return item;
}
// Builds the start event from the cached item, so the asset id it carries is the one that file's
// later chunk and confirmation events point to.
UploadEvent assetStart(int64_t fileId, int64_t size, const std::string& picture) {
    const ItemRef item = fileItem(fileId, size, picture);
    return AssetStarted{0, item->assetId, picture, item};
}
// `total` is the whole asset's byte count (picture plus thumbnail), the denominator of the asset
// percentage.
UploadEvent announced(const std::string& picture, int64_t total) {
    return AssetAnnounced{0, picture.substr(0, picture.find('.')), picture, total};
}
// `length` is the bytes in this chunk and `endOffset` the file offset just after it, so a chunk at
// an offset already passed is a resend.
UploadEvent chunk(int64_t fileId, int64_t size, const std::string& picture, int64_t length,
                  int64_t endOffset, const std::string& sub = "images") {
    return FileProgress{0, fileItem(fileId, size, picture, sub), length, endOffset};
}
UploadEvent confirmedFile(int64_t fileId, int64_t size, const std::string& picture,
                          const std::string& sub = "images") {
    return FileConfirmed{0, fileItem(fileId, size, picture, sub)};
}
UploadEvent heldFile(int64_t fileId, int64_t size, const std::string& picture) {
    // The held byte count is the file's full size: the device reports it has the whole file.
    return FileAlreadyHeld{0, fileItem(fileId, size, picture), size};
}

// A batch of two pictures, each with its thumbnail, in /batch; a session has begun.
class ProgressTest : public PageTest {
  protected:
    void SetUp() override {
        PageTest::SetUp();
        makePage("127.0.34.1");  // never asked
        useBatch({"a.jpg", "b.jpg"});
    }
    // A fresh session over these pictures; `sizes` are their files' (picture, thumbnail, ...),
    // as the worker measures them.
    void useBatch(std::vector<std::string> pictures, std::vector<int64_t> sizes = {}) {
        page->_folderPath = "/batch";
        page->_subfolderPaths = {joinPath("/batch", "images")};
        page->_subfolderFiles = {{joinPath("/batch", "images"), std::move(pictures)}};
        page->_folderSelected = true;
        // Each call starts a new session, so events from any earlier one no longer count.
        page->_beginSession();
        // Without measured sizes the detail line stays empty, as the detail test shows.
        if (!sizes.empty()) page->_onBatchMeasured(sizes);
    }
};

// Asset 0 totals 4194304 bytes: a resume at 1048576 gives 25.00%, the chunk to 1310720 gives
// 31.25%, the confirmed picture 4000000 / 4194304 = 95.37% with the file offset back to 0, and the
// thumbnail brings it to 100%. Asset 1 totals 1000, so 500 bytes is 50.00%.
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
    // a.jpg: 4000000 bytes and a thumbnail of 194304; b.jpg: 600 and 400.
    const Step steps[] = {
        {"asset 0 announced", announced("a.jpg", 4194304), S::wait, 0, -1, "", false},
        {"asset 0 begins", assetStart(1, 4000000, "a.jpg"), S::wait, 0, 0, "", false},
        {"resume at 1 MiB", FileResumed{0, fileItem(1, 4000000, "a.jpg"), 1048576}, S::uploading,
         1048576, 0, "25.00%", true},
        {"a chunk after the resume", chunk(1, 4000000, "a.jpg", 262144, 1310720), S::uploading,
         1310720, 0, "31.25%", true},
        {"picture confirmed", confirmedFile(1, 4000000, "a.jpg"), S::uploading, 0, 0, "95.37%",
         true},
        {"thumbnail sent", chunk(2, 194304, "a.jpg", 194304, 194304, "thumb"), S::uploading, 194304,
         0, "100.00%", true},
        {"thumbnail confirmed", confirmedFile(2, 194304, "a.jpg", "thumb"), S::uploading, 0, 0,
         "100.00%", true},
        {"asset 1 announced", announced("b.jpg", 1000), S::uploading, 0, 0, "100.00%", true},
        {"asset 1 begins", assetStart(3, 600, "b.jpg"), S::uploading, 0, 1, "0.00%", false},
        {"half of asset 1", chunk(3, 600, "b.jpg", 500, 500), S::uploading, 500, 1, "50.00%", true},
        {"a device progress message", DeviceProgress{0, 1004, 9, nullptr}, S::uploading, 500, 1,
         "50.00%", true},
        {"session end", SessionEnded{0, true}, S::end, 500, 1, "", false},
        {"a further upload", chunk(3, 600, "b.jpg", 10, 510), S::uploading, 510, 1, "", false},
    };
    // Before any event the card reads as waiting.
    EXPECT_EQ(page->statusText(), std::string("等待上传"));
    EXPECT_FALSE(page->previewPath());  // grey symbol before the first asset
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        page->onUploadEvent(s.event);
        EXPECT_EQ(page->_uploadStatus.get(), s.status);
        EXPECT_EQ(page->currentFileOffset(), s.sent);
        EXPECT_EQ(page->currentAssetIndex(), s.index);
        EXPECT_EQ(page->percentText(), s.percent);
        EXPECT_EQ(page->showsBar(), s.bar);
    }
    // After the session end, the further chunk moves the file offset to 510 and the status back to
    // uploading, but no percentage or fraction is shown.
    EXPECT_FALSE(page->assetFraction());  // none after the session end
    EXPECT_EQ(page->statusText(), std::string("正在上传"));
    // The preview keeps the last asset's picture.
    EXPECT_EQ(page->previewPath(), joinPath(joinPath("/batch", "images"), "b.jpg"));
}

// Assigning the status it already holds draws nothing. Real changes from the three events do draw.
TEST_F(ProgressTest, ChangesRedrawButEqualValuesDoNot) {
    int before = host->redraws;
    page->_uploadStatus = UploadStatus::wait;
    EXPECT_EQ(host->redraws, before);
    page->onUploadEvent(announced("a.jpg", 14));
    page->onUploadEvent(assetStart(1, 7, "a.jpg"));
    page->onUploadEvent(chunk(1, 7, "a.jpg", 7, 7));
    EXPECT_GT(host->redraws, before);
}

TEST_F(ProgressTest, EngineReportsReachTheUser) {
    page->_uploadActive = true;
    // A skipped asset leaves the batch's count, and its reason is shown after the path in
    // brackets.
    page->onUploadEvent(AssetSkipped{0, "b", "b.jpg", "/batch/thumb/b.jpg",
                                     "Cannot retrieve length of file: No such file or directory"});
    page->onUploadEvent(announced("a.jpg", 100));
    page->onUploadEvent(assetStart(1, 60, "a.jpg"));
    page->onUploadEvent(
        FileFailed{0, fileItem(1, 60, "a.jpg"), "/batch/images/a.jpg", "the file is shorter"});
    // Of the two planned assets only a.jpg is left to send: the failed file does not remove its
    // asset.
    EXPECT_EQ(page->_tracker->assetsToSend(), 1);  // the skipped asset is taken off
    page->onUploadEvent(SessionRefused{0, "an upload session is already running"});
    EXPECT_EQ(host->bars,
              (std::vector<std::string>{"已跳过无法读取的资源: /batch/thumb/b.jpg (Cannot retrieve "
                                        "length of file: No such file or directory)",
                                        "文件上传失败: /batch/images/a.jpg (the file is shorter)",
                                        "上传未开始: an upload session is already running"}));
    // A refused session clears the active flag, so stall checks stop.
    EXPECT_FALSE(page->_uploadActive);
}

// The batch is 2 × 2097152 bytes = 4.0 MiB. After 1 s and 1 MiB the rate is 1.0 MiB/s and the 3
// MiB left take 0:03. After 2 s and 2 MiB, 2 MiB are left: 0:02. The end line totals the 5 s from
// the first chunk's clock.
TEST_F(ProgressTest, DetailLineShowsAssetsBytesRateAndTimeLeft) {
    // Each picture 2 MiB less 1 KiB, each thumbnail 1 KiB.
    const int64_t picture = 2097152 - 1024, thumb = 1024;
    EXPECT_EQ(page->detailText(), "");  // nothing before the first chunk
    page->onUploadEvent(announced("a.jpg", 2097152));
    page->onUploadEvent(assetStart(1, picture, "a.jpg"));
    clock += std::chrono::seconds(1);
    page->onUploadEvent(chunk(1, picture, "a.jpg", 1048576, 1048576));
    EXPECT_EQ(page->detailText(), "");  // nor before the worker measured the batch
    page->_onBatchMeasured({picture, thumb, picture, thumb});
    EXPECT_EQ(page->detailText(), "资源 1 / 2 · 1.0 MiB / 4.0 MiB · 1.0 MiB/s · 剩余 0:03");
    clock += std::chrono::seconds(1);
    page->onUploadEvent(chunk(1, picture, "a.jpg", picture - 1048576, picture));
    page->onUploadEvent(confirmedFile(1, picture, "a.jpg"));
    page->onUploadEvent(chunk(2, thumb, "a.jpg", thumb, thumb, "thumb"));
    page->onUploadEvent(confirmedFile(2, thumb, "a.jpg", "thumb"));
    page->onUploadEvent(announced("b.jpg", 2097152));
    page->onUploadEvent(assetStart(3, picture, "b.jpg"));
    EXPECT_EQ(page->detailText(), "资源 2 / 2 · 2.0 MiB / 4.0 MiB · 1.0 MiB/s · 剩余 0:02");
    clock += std::chrono::seconds(3);
    page->onUploadEvent(chunk(3, picture, "b.jpg", picture, picture));
    page->onUploadEvent(confirmedFile(3, picture, "b.jpg"));
    page->onUploadEvent(chunk(4, thumb, "b.jpg", thumb, thumb, "thumb"));
    page->onUploadEvent(confirmedFile(4, thumb, "b.jpg", "thumb"));
    page->onUploadEvent(SessionEnded{0, true});
    EXPECT_EQ(page->detailText(), "2 个资源 · 4.0 MiB · 用时 0:05");
}

// The batch is 600 + 400 + 200 + 100 = 1300 bytes, shown as 1.3 KiB. Asset a.jpg's percentage is
// out of the 1000 announced.
TEST_F(ProgressTest, PercentageAndBatchLineStayExactWhenBytesComeAgain) {
    // Asset a.jpg: file 1 (600 bytes) and its thumbnail, file 2 (400). Asset a.png (id "a" too):
    // file 3 (200 bytes) and its thumbnail (100).
    struct Case {
        const char* what;
        std::vector<UploadEvent> events;
        int64_t index;
        const char* percent;
        const char* batch;  // the detail line's start
    };
    auto begin = [] { return assetStart(1, 600, "a.jpg"); };
    // Resend: the offset falls back to 256 and the batch counts 256 bytes, not 768. Held: the file
    // counts as its full 600, 60%. Double confirmation: still 600, not 1200. Same id: 600 + 400 +
    // 150 = 1150 B ≈ 1.1 KiB, and 150 of a.png's 300 is 50%.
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
          chunk(2, 400, "a.jpg", 400, 400, "thumb"), confirmedFile(2, 400, "a.jpg", "thumb"),
          announced("a.png", 300), chunk(3, 200, "a.png", 150, 150)},
         1,
         "50.00%",
         "资源 2 / 2 · 1.1 KiB / 1.3 KiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case begins its own session, so bytes from the case before do not carry over. The
        // cached items do.
        useBatch({"a.jpg", "a.png"}, {600, 400, 200, 100});
        page->onUploadEvent(announced("a.jpg", 1000));
        for (const auto& e : c.events) page->onUploadEvent(e);
        EXPECT_EQ(page->currentAssetIndex(), c.index);
        EXPECT_EQ(page->percentText(), c.percent);
        EXPECT_EQ(page->detailText().rfind(c.batch, 0), 0u) << page->detailText();
    }
}

// The shown rates match new bytes divided by the time since the first chunk: 4 MiB over 1 s, 5
// over 2 (2.5), 5 over 3 (1.7), 5 over 5, 6 over 6. Resends below the furthest offset add nothing.
// Twelve idle seconds later the window holds nothing and the rate is 0 B/s.
TEST_F(ProgressTest, RateCountsNewBytesOverTheLastSeconds) {
    using namespace std::chrono;
    useBatch({"a.jpg", "b.jpg"}, {20 << 20, 1024, 1024, 1024});
    page->onUploadEvent(announced("a.jpg", (20 << 20) + 1024));
    page->onUploadEvent(assetStart(1, 20 << 20, "a.jpg"));
    auto rateShown = [&] {
        const std::string line = page->detailText();
        const std::string sep = " · ";
        // The rate is the field after the one holding " / " past the first separator: in "资源 1 / 2
        // · 1.0 MiB / 4.0 MiB · 1.0 MiB/s · ..." that is "1.0 MiB/s".
        const auto at = line.find(sep, line.find(" / ", line.find(sep) + 1)) + sep.size();
        const auto end = line.find(sep, at);
        return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
    };
    struct Step {
        const char* what;
        milliseconds after;
        int64_t length, endOffset;  // of the bytes sent then; no bytes for 0
        const char* rate;
    };
    // Within the first second no rate is computed yet, so "-- /s" shows even after a 4 MiB burst.
    const Step steps[] = {
        {"a burst into the socket in the first half second", 500ms, 4 << 20, 4 << 20, "-- /s"},
        {"one second in", 500ms, 0, 0, "4.0 MiB/s"},
        {"the burst spreads over the time it took", 1000ms, 1 << 20, 5 << 20, "2.5 MiB/s"},
        {"a resend from 0 adds nothing", 1000ms, 1 << 20, 1 << 20, "1.7 MiB/s"},
        {"at the same place again", 2000ms, 2 << 20, 3 << 20, "1.0 MiB/s"},
        {"beyond the furthest offset", 1000ms, 3 << 20, 6 << 20, "1.0 MiB/s"},
        {"twelve quiet seconds: nothing in the window", 12000ms, 0, 0, "0 B/s"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        clock += s.after;
        if (s.length > 0) page->onUploadEvent(chunk(1, 20 << 20, "a.jpg", s.length, s.endOffset));
        EXPECT_EQ(rateShown(), s.rate) << page->detailText();
    }
}

TEST_F(ProgressTest, EventsOfAnEndedSessionChangeNothing) {
    // Events are delivered on a later turn of the loop; those of a session that has ended by
    // then are dropped, those of the session that runs are shown.
    page->_connectStatus = ConnectStatus::connected;
    // Events posted here reach the page only on a later turn of the loop, not at once.
    auto post = [](UploadEvent e) { Utils::handlerController().add(std::move(e)); };
    post(announced("a.jpg", 1000));
    post(assetStart(1, 1000, "a.jpg"));
    post(chunk(1, 1000, "a.jpg", 400, 400));
    // Disconnecting before the loop runs leaves the three queued events to be delivered after
    // their session ended.
    page->_disconnect();
    // Several poll rounds let handlers that post further handlers run too.
    for (int i = 0; i < 5; ++i) {
        io.restart();
        io.poll();
    }
    EXPECT_EQ(page->_uploadStatus.get(), UploadStatus::wait);
    EXPECT_EQ(page->currentAssetIndex(), -1);
    EXPECT_EQ(page->currentFileOffset(), 0);
    EXPECT_FALSE(page->assetFraction());
    EXPECT_FALSE(page->previewPath());

    // Queued under one session, delivered after the next began: dropped too.
    useBatch({"a.jpg", "b.jpg"});
    post(announced("a.jpg", 1000));
    post(assetStart(1, 1000, "a.jpg"));
    post(chunk(1, 1000, "a.jpg", 400, 400));
    // The three events just posted belong to the session this call replaces.
    page->_beginSession();
    // With a.jpg skipped, b.jpg is the batch's first remaining asset, hence index 0 below. 250 of
    // its 1000 bytes gives 25.00%.
    post(AssetSkipped{0, "a", "a.jpg", "/batch/images/a.jpg", "gone"});
    post(announced("b.jpg", 1000));
    post(assetStart(7, 1000, "b.jpg"));
    post(chunk(7, 1000, "b.jpg", 250, 250));
    // Waits for the current session's chunk, then polls more so that any stale event would also
    // have arrived.
    ASSERT_TRUE(runUntil([&] { return page->currentFileOffset() != 0; }));
    for (int i = 0; i < 5; ++i) {
        io.restart();
        io.poll();
    }
    EXPECT_EQ(page->currentAssetIndex(), 0);
    EXPECT_EQ(page->currentFileOffset(), 250);
    EXPECT_EQ(page->percentText(), "25.00%");
    EXPECT_EQ(page->previewPath(), joinPath(joinPath("/batch", "images"), "b.jpg"));
}

TEST_F(ProgressTest, NoNewByteWithinTheLimitEndsTheSession) {
    using namespace std::chrono;
    page->_connectStatus = ConnectStatus::connected;
    // Ten seconds with no new byte stops the upload. Resends and a resume no higher than the
    // furthest offset do not reset that timer.
    page->_stallLimit = 10s;
    useBatch({"a.jpg", "b.jpg"}, {1 << 20, 1024, 1024, 1024});
    page->_uploadActive = true;
    page->onUploadEvent(announced("a.jpg", (1 << 20) + 1024));
    page->onUploadEvent(assetStart(1, 1 << 20, "a.jpg"));
    struct Step {
        const char* what;
        seconds after;
        std::optional<UploadEvent> event;
        bool stalled;
    };
    // The chunk at 9 s is the last new byte. At 18 s only 9 s have passed since it, and the resend
    // at 131072 (below 262144) and the resume at 0 add none. One more second makes 10 s: stalled.
    const Step steps[] = {
        {"a new chunk", 9s, chunk(1, 1 << 20, "a.jpg", 262144, 262144), false},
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
    EXPECT_EQ(page->detailText(), "");
    // A stall ends only the upload session, not the connection.
    EXPECT_EQ(page->_connectStatus, ConnectStatus::connected);  // the device card stays
    ASSERT_FALSE(host->bars.empty());
    EXPECT_EQ(host->bars.back(), "上传已停止: 设备 10 秒没有新的进展, 可以重新上传");
    // What the ended session still sends is not shown.
    Utils::handlerController().add(chunk(1, 1 << 20, "a.jpg", 131072, 393216));
    for (int i = 0; i < 5; ++i) {
        io.restart();
        io.poll();
    }
    EXPECT_EQ(page->currentFileOffset(), 0);
    EXPECT_FALSE(page->_checkStall());
}

TEST(AppPreview, TheColumnKeepsItsWidthWhateverThePicture) {
    // A 60-pixel-high column is 80 wide, a 4:3 box.
    const float height = 60, column = previewColumnWidth(height);
    EXPECT_FLOAT_EQ(column, 80);
    // Aspect 0 is checked only for fitting, since it has no ratio to keep.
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
    // Below 1024 bytes the count stays in bytes, one decimal above, and a negative count shows as
    // 0 B.
    const Case bytes[] = {{0, "0 B"},        {1023, "1023 B"},        {1024, "1.0 KiB"},
                          {1536, "1.5 KiB"}, {1073741824, "1.0 GiB"}, {-5, "0 B"}};
    for (const auto& c : bytes) EXPECT_EQ(formatBytes(c.bytes), c.text) << c.bytes;
    EXPECT_EQ(formatDuration(59.0), "0:59");
    // 3725 s is 1 h 2 min 5 s. Hours appear only when there are any.
    EXPECT_EQ(formatDuration(3725.0), "1:02:05");
}

}  // namespace
}  // namespace orvel::test
