// Whole batches through the real orvel-upload into the device simulator, with and without the
// device's faults: what arrives, and what went over the wire to get it there.
#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace orvel::e2e {
namespace {

class E2eUpload : public E2eTest {
  protected:
    Json receipt() const { return Json::parse(slurp(dir() / "receipt.json")); }

    UploadRun send(const BatchFolder& batch, int mgmtHost, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--code",    kCode,         "--folder", batch.root().string(),
                                      "--receipt", "receipt.json"};
        args.insert(args.end(), extra.begin(), extra.end());
        return upload(args, addr(mgmtHost));
    }

    // device file ("kind/name" as the journal names it) -> its receipt entry
    static std::map<std::string, Json> filesByDeviceName(const Json& receipt) {
        std::map<std::string, Json> files;
        for (const auto& a : receipt["assets"]) {
            for (const auto& f : a["files"]) {
                files[f["kind"].get<std::string>() + "/" + f["deviceName"].get<std::string>()] = f;
            }
        }
        return files;
    }
};

size_t regularFilesUnder(const fs::path& root) {
    size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(root)) n += e.is_regular_file();
    return n;
}

TEST_F(E2eUpload, FolderOfPicturesAndVideosArrivesByteIdentical) {
    startPeers(10);
    BatchFolder batch(dir() / "批量 上传");
    batch.picture("照片_一.jpg", 1, 1);
    batch.picture("照片_二.jpg", kChunk - 1, 20 * 1024);
    batch.picture("照片_三.jpg", kChunk, kChunk + 1);
    batch.picture("风景.jpg", 300 * 1024, 20 * 1024);
    batch.video("video_长城.mp4", 2 * kChunk + 100, kChunk + 1, 5000);
    batch.video("video_2.mp4", 700 * 1024, 300 * 1024, 20 * 1024);

    const auto run = send(batch, 10);
    ASSERT_EQ(run.exit, 0) << run.err;
    const Json r = receipt();
    ASSERT_EQ(r["assets"].size(), 6u);
    EXPECT_EQ(r["delivered"], 6);
    size_t files = 0;
    for (const auto& a : r["assets"]) {
        EXPECT_EQ(a["status"], "delivered") << a.dump();
        for (const auto& f : a["files"]) {
            EXPECT_EQ(f["status"], "delivered") << f.dump();
            EXPECT_EQ(f["resumes"], 0) << f.dump();
            ++files;
        }
    }
    EXPECT_EQ(files, 14u);
    expectDeliveredIntact(r, deviceOut(addr(11)));
    // Nothing arrived twice or under another name.
    EXPECT_EQ(regularFilesUnder(deviceOut(addr(11))), 14u);
    expectContiguousContent(journal(deviceJournal(addr(11))));
    EXPECT_EQ(journal(deviceJournal(addr(11)), "sessionEnd").size(), 1u);
}

TEST_F(E2eUpload, CoverWithoutVideoInItsNameIsAccountedForBothTimes) {
    // Such a cover goes once with its video and once more as a picture; the receipt must follow
    // both sends instead of leaving one of them pending.
    startPeers(60);
    BatchFolder batch(dir() / "covers");
    batch.video("视频_1.mp4", 90000, 5000, 500);
    batch.picture("p.jpg", 7000, 700);
    const auto run = send(batch, 60);
    ASSERT_EQ(run.exit, 0) << run.err;
    const Json r = receipt();
    ASSERT_EQ(r["assets"].size(), 3u);
    for (const auto& a : r["assets"]) {
        EXPECT_EQ(a["status"], "delivered") << a.dump();
        for (const auto& f : a["files"])
            EXPECT_FALSE(f["deviceName"].get<std::string>().empty()) << f.dump();
    }
    expectDeliveredIntact(r, deviceOut(addr(61)));
}

TEST_F(E2eUpload, DroppedLinksResumeFromTheDeviceOffset) {
    // 150000 is not a chunk multiple and no file is a multiple of it: every drop cuts a chunk
    // and leaves a file partly held.
    startPeers(12, {"--drop-after", "150000", "--drop-times", "3"});
    BatchFolder batch(dir() / "断点");
    batch.picture("大图.jpg", 400 * 1024, 20 * 1024);
    batch.picture("中图.jpg", 300 * 1024, kChunk + 1);
    batch.video("video_1.mp4", 2 * kChunk + 100, kChunk - 1, 1);

    const auto run = send(batch, 12);
    ASSERT_EQ(run.exit, 0) << run.err;
    const Json r = receipt();
    EXPECT_EQ(r["delivered"], 3);
    expectDeliveredIntact(r, deviceOut(addr(13)));

    const auto lines = journal(deviceJournal(addr(13)));
    expectContiguousContent(lines);
    std::map<std::string, int> dropsPerFile;
    int drops = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i]["event"] != "drop") continue;
        ++drops;
        const std::string file = lines[i]["file"];
        ++dropsPerFile[file];
        // The next command for that file was told exactly what the device kept.
        bool resumed = false;
        for (size_t j = i + 1; j < lines.size() && !resumed; ++j) {
            resumed = lines[j]["event"] == "breakPoint" && lines[j]["file"] == file;
            if (resumed) {
                EXPECT_EQ(lines[j]["breakPoint"], lines[i]["held"]) << lines[j].dump();
            }
        }
        EXPECT_TRUE(resumed) << "no resume after " << lines[i].dump();
    }
    EXPECT_EQ(drops, 3);
    int resumes = 0;
    for (const auto& [name, f] : filesByDeviceName(r)) {
        EXPECT_EQ(f["resumes"].get<int>(), dropsPerFile[name]) << name;
        resumes += f["resumes"].get<int>();
    }
    EXPECT_EQ(resumes, 3);
}

TEST_F(E2eUpload, WrongReplyTypeSendsTheCommandAgain) {
    startPeers(14, {"--wrong-type", "1005", "--wrong-times", "2"});
    BatchFolder batch(dir() / "batch");
    batch.picture("a.jpg", kChunk + 1, 300);
    batch.picture("b.jpg", 1000, 200);

    const auto run = send(batch, 14);
    ASSERT_EQ(run.exit, 0) << run.err;
    expectDeliveredIntact(receipt(), deviceOut(addr(15)));
    EXPECT_EQ(receipt()["delivered"], 2);

    const auto lines = journal(deviceJournal(addr(15)));
    const auto wrong = journal(deviceJournal(addr(15)), "wrongType");
    ASSERT_EQ(wrong.size(), 2u);
    // The first upload-file command was answered wrongly twice and went again, same cmdId,
    // until the device accepted it.
    EXPECT_EQ(wrong[0]["type"], 1005);
    EXPECT_EQ(wrong[0]["cmdId"], wrong[1]["cmdId"]);
    int commands = 0, accepted = 0;
    for (const auto& l : lines) {
        if (l.value("cmdId", int64_t{-1}) != wrong[0]["cmdId"].get<int64_t>()) continue;
        commands += l["event"] == "command";
        accepted += l["event"] == "breakPoint";
    }
    EXPECT_EQ(commands, 3);
    EXPECT_EQ(accepted, 1);
}

// The device already holds the whole file but never confirmed it: it drops the link exactly
// as the last byte lands (drop-after = the file's size). The command goes again, the answer's
// breakPoint equals the size, and the file is done without a byte of content resent. (Losing
// the confirmation instead would cost the 20 s reply limit.)
TEST_F(E2eUpload, BreakPointAtTheSizeSkipsTheContent) {
    constexpr int64_t size = 2 * kChunk + 100;
    startPeers(16, {"--drop-after", std::to_string(size), "--drop-times", "1"});
    BatchFolder batch(dir() / "batch");
    batch.picture("whole.jpg", size, 5000);

    const auto run = send(batch, 16, {"--json"});
    ASSERT_EQ(run.exit, 0) << run.err;
    const Json r = receipt();
    expectDeliveredIntact(r, deviceOut(addr(17)));
    const Json& picture = r["assets"][0]["files"][0];
    EXPECT_EQ(picture["status"], "delivered");
    EXPECT_EQ(picture["resumes"], 0);
    const std::string file = "image/" + picture["deviceName"].get<std::string>();

    const auto lines = journal(deviceJournal(addr(17)));
    std::vector<int64_t> breakPoints;
    int runs = 0;
    for (const auto& l : lines) {
        if (l["event"] == "breakPoint" && l["file"] == file) breakPoints.push_back(l["breakPoint"]);
        if (l["event"] == "content" && l["file"] == file) ++runs;
    }
    EXPECT_EQ(breakPoints, (std::vector<int64_t>{0, size}));
    EXPECT_EQ(runs, 1);
    expectContiguousContent(lines);

    bool alreadyOnDevice = false;
    for (const auto& l : run.lines()) {
        alreadyOnDevice |= l["event"] == "file_confirmed" && l["alreadyOnDevice"] == true &&
                           l["deviceName"] == picture["deviceName"];
    }
    EXPECT_TRUE(alreadyOnDevice) << run.out;
}

}  // namespace
}  // namespace orvel::e2e
