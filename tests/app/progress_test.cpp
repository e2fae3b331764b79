// The progress listener: how the upload engine's events move the status card.
#include "core/connection/upload_item.h"
#include "tests/app/page_support.h"

namespace orvel::test {
namespace {

MsCmdPtr event(int64_t type, Json params = Json::object(), int64_t itemSize = -1) {
    auto e = std::make_shared<MsCmd>(type);
    if (!params.empty()) e->params = params;
    if (itemSize >= 0) {
        auto item = std::make_shared<UploadItem>();
        item->fileSize = itemSize;
        e->setUploadItemParam(item);
    }
    return e;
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
        MsCmdPtr event;
        S status;
        int64_t sent;
        int64_t index;
        const char* percent;
        bool bar;
    };
    const Step steps[] = {
        {"asset 0 announced", event(1001, {{"fileSize", 4194304}}), S::wait, 0, -1, "", false},
        {"asset 1 announced", event(1001, {{"fileSize", 1000}}), S::wait, 0, -1, "", false},
        {"asset 0 begins", event(70000, {{"picture", "a.jpg"}, {"assetId", "a"}}), S::wait, 0, 0, "", false},
        {"resume at 1 MiB", event(1001, {{"breakPoint", 1048576}}), S::uploading, 1048576, 0, "25.00%", true},
        {"a chunk after the resume", event(1001, {{"breakPoint", 1048576}, {"sendLength", 262144}}),
         S::uploading, 1310720, 0, "31.25%", true},
        {"picture confirmed", event(1002, {}, 4000000), S::uploading, 0, 0, "95.37%", true},
        {"thumbnail sent", event(1001, {{"sendLength", 194304}}), S::uploading, 194304, 0, "100.00%", true},
        {"thumbnail confirmed", event(1002, {}, 194304), S::uploading, 0, 0, "100.00%", true},
        {"asset 1 begins", event(70000, {{"picture", "b.jpg"}, {"assetId", "b"}}), S::uploading, 0, 1, "0.00%", false},
        {"half of asset 1", event(1001, {{"sendLength", 500}}), S::uploading, 500, 1, "50.00%", true},
        {"unknown event", event(4242, {{"sendLength", 9}}), S::uploading, 500, 1, "50.00%", true},
        {"session end", event(1011), S::end, 500, 1, "", false},
        {"a further upload", event(1001, {{"sendLength", 10}}), S::uploading, 510, 1, "", false},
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
    page->onUploadEvent(event(1001, {{"sendLength", 7}}));
    EXPECT_GT(host->redraws, before);
}

TEST_F(ProgressTest, EngineReportsReachTheUser) {
    page->_batch.assets = 2;
    page->_batch.totalBytes = 300;
    page->_batch.assetBytes = {{"a.jpg", 100}, {"b.jpg", 200}};
    page->_uploadActive = true;
    page->onUploadEvent(event(70001, {{"path", "/batch/thumb/b.jpg"},
                                      {"reason", "Cannot retrieve length of file: No such file or directory"},
                                      {"assetId", "b"},
                                      {"picture", "b.jpg"}}));
    page->onUploadEvent(event(70002, {{"path", "/batch/images/a.jpg"}, {"reason", "the file is shorter"}}, 60));
    page->onUploadEvent(event(70003, {{"reason", "an upload session is already running"}}));
    EXPECT_EQ(host->bars,
              (std::vector<std::string>{
                  "已跳过无法读取的资源: /batch/thumb/b.jpg (Cannot retrieve length of file: No such file or directory)",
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
    page->onUploadEvent(event(1001, {{"fileSize", 2097152}}));
    page->onUploadEvent(event(1001, {{"fileSize", 2097152}}));
    page->onUploadEvent(event(70000, {{"picture", "a.jpg"}}));
    clock += std::chrono::seconds(1);
    page->onUploadEvent(event(1001, {{"sendLength", 1048576}}));
    EXPECT_EQ(page->detailText(), "资源 1 / 2 · 1.0 MB / 4.0 MB · 1.0 MB/s · 剩余 0:03");
    clock += std::chrono::seconds(1);
    page->onUploadEvent(event(1001, {{"sendLength", 1048576}}));
    page->onUploadEvent(event(1002, {}, 2097152));
    page->onUploadEvent(event(70000, {{"picture", "b.jpg"}}));
    EXPECT_EQ(page->detailText(), "资源 2 / 2 · 2.0 MB / 4.0 MB · 1.0 MB/s · 剩余 0:02");
    clock += std::chrono::seconds(3);
    page->onUploadEvent(event(1011));
    EXPECT_EQ(page->detailText(), "2 个资源 · 4.0 MB · 用时 0:05");
}

TEST(AppFormat, BytesAndDurations) {
    struct Case {
        int64_t bytes;
        const char* text;
    };
    const Case bytes[] = {{0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KB"}, {1536, "1.5 KB"},
                          {1073741824, "1.0 GB"}, {-5, "0 B"}};
    for (const auto& c : bytes) EXPECT_EQ(formatBytes(c.bytes), c.text) << c.bytes;
    EXPECT_EQ(formatDuration(std::chrono::seconds(59)), "0:59");
    EXPECT_EQ(formatDuration(std::chrono::seconds(3725)), "1:02:05");
}

}  // namespace
}  // namespace orvel::test
