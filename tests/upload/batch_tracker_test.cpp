// The batch tracker folded from synthetic engine events: a table of event sequences and the state
// and receipt each leaves.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "core/upload/batch/format.h"
#include "core/upload/batch/receipt.h"
#include "core/upload/batch/tracker.h"
#include "tests/support/sandbox.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = BatchTracker::Clock;

// Writes exactly bytes characters, so the sizes the tracker measures equal the numbers in the
// tables below.
void touch(const fs::path& p, size_t bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
}

// One video asset and two pictures; the files in plan order:
// 0 videos/video1.mp4 5000, 1 images/video1.jpg 400, 2 thumb/video1.jpg 100,
// 3 images/a.jpg 1000, 4 thumb/a.jpg 200, 5 images/b.jpg 3000, 6 thumb/b.jpg 300.
class BatchTrackerTest : public ::testing::Test {
  protected:
    // Builds the seven files described above and one UploadItem per planned file, in the order
    // planAssets yields them. As a result, items[i] is plan index i, the index Step.file uses.
    void SetUp() override {
        const fs::path root = sandbox.dir / "batch";
        folder = pathToUtf8(root);
        touch(root / "videos" / "video1.mp4", 5000);
        touch(root / "images" / "video1.jpg", 400);
        touch(root / "thumb" / "video1.jpg", 100);
        touch(root / "images" / "a.jpg", 1000);
        touch(root / "thumb" / "a.jpg", 200);
        touch(root / "images" / "b.jpg", 3000);
        touch(root / "thumb" / "b.jpg", 300);
        for (const auto& asset : planAssets(folder, pictures, videos)) {
            for (const auto& f : asset.files) {
                auto item = std::make_shared<UploadItem>();
                item->filePath = f.path;
                item->fileId = 100 + static_cast<int64_t>(items.size());
                item->fileSize = static_cast<int64_t>(fs::file_size(f.path));
                item->assetId = asset.assetId;
                item->fileName = "ts-" + asset.assetId;
                item->kind = f.kind;
                item->picture = asset.picture;
                items.push_back(item);
            }
        }
        // Every test indexes items by plan position, so a different count would misalign them all.
        ASSERT_EQ(items.size(), 7u);
    }

    // Gives a tracker whose clock reads the fixture's now, so tests move time by changing now. It
    // has a 30 s stall limit, and restartClock starts its timing at the current now.
    std::unique_ptr<BatchTracker> makeTracker() {
        BatchTracker::Options o;
        o.stallLimit = 30s;
        o.now = [this] { return now; };
        auto t = std::make_unique<BatchTracker>(folder, pictures, videos, o);
        t->restartClock();
        return t;
    }

    test::Sandbox sandbox;
    std::string folder;
    std::vector<std::string> pictures{"video1.jpg", "a.jpg", "b.jpg"};
    std::vector<std::string> videos{"video1.mp4"};
    std::vector<ItemRef> items;
    Clock::time_point now{std::chrono::hours(1)};
};

// Sizes in plan order as a size shown before the upload: a linked file counts as what it links
// to; a missing file, a folder in a file's place and a link to nothing count 0.
TEST_F(BatchTrackerTest, PlannedSizesFollowThePlanAndCountOnlyRegularFiles) {
    const fs::path root = fs::path(folder);
    EXPECT_EQ(measurePlannedSizes(folder, pictures, videos),
              (std::vector<int64_t>{5000, 400, 100, 1000, 200, 3000, 300}));
    fs::remove(root / "thumb" / "video1.jpg");
    fs::remove(root / "images" / "a.jpg");
    fs::create_directory(root / "images" / "a.jpg");
    fs::remove(root / "thumb" / "a.jpg");
    fs::create_symlink(root / "images" / "b.jpg", root / "thumb" / "a.jpg");
    fs::remove(root / "thumb" / "b.jpg");
    fs::create_symlink(root / "nowhere.jpg", root / "thumb" / "b.jpg");
    // The removed thumbnail gives 0, the folder standing as images/a.jpg gives 0, thumb/a.jpg
    // links to b.jpg and gives 3000, and the dangling link gives 0.
    EXPECT_EQ(measurePlannedSizes(folder, pictures, videos),
              (std::vector<int64_t>{5000, 400, 0, 0, 3000, 3000, 0}));
    // A subfolder that is missing counts 0 for each of its files.
    fs::remove_all(root / "videos");
    // The vector keeps seven entries, so every index stays in plan order even when a whole
    // subfolder is gone.
    EXPECT_EQ(measurePlannedSizes(folder, pictures, videos),
              (std::vector<int64_t>{0, 400, 0, 0, 3000, 3000, 0}));
}

// A front end that measures off its thread: sizes come from the measurement for files not yet
// queued, from the engine's item for queued ones, and an asset's percentage counts every file the
// engine announced, also the ones whose events have not come yet.
TEST_F(BatchTrackerTest, SizesMeasuredElsewhereAndAnnouncedAssetsMakeTheNumbers) {
    BatchTracker::Options o;
    // With measuring off, the tracker has no sizes until setPlannedSizes, so the total starts at
    // 0.
    o.measure = false;
    o.now = [this] { return now; };
    BatchTracker t(folder, pictures, videos, o);
    t.restartClock();
    EXPECT_EQ(t.totalBytes(), 0);
    // The skipped video asset first; then picture a's file as the engine queued it, 1000 bytes
    // although the measurement said 900.
    t.apply(event::AssetSkipped{0, "video1", "video1.jpg", "x", "gone"});
    // The announced 1200 is asset a's whole size, 1000 plus its 200 thumbnail, and becomes the
    // denominator of the asset fraction.
    t.apply(event::AssetAnnounced{0, "a", "a.jpg", 1200});
    t.apply(event::AssetStarted{0, "a", "a.jpg", items[3]});
    t.apply(event::FileProgress{0, items[3], 300, 300});
    t.setPlannedSizes({5000, 400, 100, 900, 200, 3000, 300});
    // The total is 4500: the skipped video asset's 5000+400+100 is left out, and a.jpg counts the
    // 1000 of the queued item instead of the measured 900.
    EXPECT_EQ(t.totalBytes(), 1000 + 200 + 3000 + 300);
    ASSERT_TRUE(t.assetFraction());
    EXPECT_DOUBLE_EQ(*t.assetFraction(), 300.0 / 1200);
    EXPECT_EQ(t.positionBytes(), 300);
    // A resend from 0 moves the position back; a confirmation counts the file once.
    t.apply(event::FileProgress{0, items[3], 100, 100});
    EXPECT_EQ(t.positionBytes(), 100);
    EXPECT_EQ(t.sentBytes(), 300);
    t.apply(event::FileConfirmed{0, items[3]});
    // A held report for a file already confirmed leaves it counted once at its size of 1000.
    t.apply(event::FileAlreadyHeld{0, items[3], 1000, true});
    EXPECT_EQ(t.positionBytes(), 1000);
    ASSERT_TRUE(t.assetFraction());
    EXPECT_DOUBLE_EQ(*t.assetFraction(), 1000.0 / 1200);
    t.apply(event::FileProgress{0, items[4], 200, 200});
    t.apply(event::FileConfirmed{0, items[4]});
    // Confirming a's 200-byte thumbnail finishes the asset: 1200 of 1200, and the position spans
    // both files.
    EXPECT_DOUBLE_EQ(t.assetFraction().value_or(0), 1.0);
    EXPECT_EQ(t.positionBytes(), 1200);
    // Three assets minus the skipped video leaves two to send.
    EXPECT_EQ(t.assetsToSend(), 2);
}

// Events by the plan's file index.
struct Step {
    // Kind chooses which engine event the loop builds; file is the plan index into items, and
    // kinds that need no file use 0.
    enum Kind { start, progress, resumed, confirmed, held, failed, skipped, ended, stopped } kind;
    int file = 0;
    int64_t a = 0, b = 0;  // progress: sent, offset; resumed/held: breakPoint
    const char* text = "";
};

// The state expected after a sequence: fate counts, byte totals, files already held, assets
// started, offset in the current file, the current asset's fraction and completeness.
struct Expect {
    int delivered, skipped, failed, notDelivered;
    int64_t sent, held, total;
    int filesHeld, started;
    int64_t offset;
    double fraction;  // < 0: none
    bool complete;
};

TEST_F(BatchTrackerTest, EventSequencesLeaveTheirState) {
    using S = Step;
    // Sends file f in one chunk of size bytes ending at offset size, then confirms it.
    auto whole = [](int f, int64_t size) {
        return std::vector<Step>{{S::progress, f, size, size}, {S::confirmed, f}};
    };
    // Concatenates step groups so cases can mix whole() blocks with single steps.
    auto join = [](std::initializer_list<std::vector<Step>> parts) {
        std::vector<Step> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        Expect expect;
    };
    // The fractions belong to the asset being followed last: b is 3000+300 = 3300, and the video
    // asset is 5000+400+100 = 5500.
    const Case cases[] = {
        {"every file sent whole",
         join({{{S::start, 0}},
               whole(0, 5000),
               whole(1, 400),
               whole(2, 100),
               {{S::start, 3}},
               whole(3, 1000),
               whole(4, 200),
               {{S::start, 5}},
               whole(5, 3000),
               whole(6, 300),
               {{S::ended}}}),
         {3, 0, 0, 0, 10000, 0, 10000, 0, 3, 0, 3300.0 / 3300, true}},
        {"resumes and files the device held already",
         join({{{S::start, 0},
                {S::resumed, 0, 2000},
                {S::progress, 0, 3000, 5000},
                {S::confirmed, 0}},
               {{S::held, 1, 400}, {S::held, 2, 0}},
               {{S::start, 3}},
               whole(3, 1000),
               whole(4, 200),
               {{S::start, 5}, {S::held, 5, 3000}, {S::held, 6, 300}, {S::ended}}}),
         {3, 0, 0, 0, 4200, 5800, 10000, 4, 3, 0, 1.0, true}},
        {"a skipped asset, a failed file, and a session ended early",
         join({{{S::skipped, 4, 0, 0, "Cannot retrieve length of file: gone"}, {S::start, 0}},
               whole(0, 5000),
               {{S::failed, 1, 0, 0, "the file changed"}, {S::confirmed, 2}},
               {{S::start, 5}, {S::progress, 5, 1000, 1000}, {S::ended}}}),
         {0, 1, 2, 2, 6000, 100, 10000 - 1200 - 400 - 2000 - 300, 0, 2, 1000, 1000.0 / 3300,
          false}},
        {"chunks sent again and a smaller breakPoint count once",
         {{S::start, 0},
          {S::progress, 0, 2000, 2000},
          {S::progress, 0, 2000, 2000},
          {S::resumed, 0, 1000},
          {S::progress, 0, 1000, 2000},
          {S::progress, 0, 3000, 5000}},
         {0, 0, 0, 3, 5000, 0, 10000, 0, 1, 5000, 5000.0 / 5500, false}},
        {"a file of the next asset enters it without a start event",
         join({{{S::start, 3}}, whole(3, 1000), whole(4, 200), {{S::progress, 5, 1500, 1500}}}),
         {1, 0, 0, 2, 2700, 0, 10000, 0, 2, 1500, 1500.0 / 3300, false}},
        {"stopped by the user",
         {{S::start, 0}, {S::progress, 0, 100, 100}, {S::stopped, 0, 0, 0, "disconnected"}},
         {0, 0, 3, 3, 100, 0, 10000 - 4900 - 400 - 100 - 1200 - 3300, 0, 1, 100, 100.0 / 5500,
          false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = makeTracker();
        // Ties the tracker to session 3, the id every event built below carries.
        t->follow(3);
        for (const auto& s : c.steps) {
            // Each step advances the clock a second, so time-based state moves as it would in a
            // real session.
            now += 1s;
            const ItemRef item = items[static_cast<size_t>(s.file)];
            switch (s.kind) {
                case S::start:
                    t->apply(event::AssetStarted{3, item->assetId, item->picture, item});
                    break;
                case S::progress:
                    t->apply(event::FileProgress{3, item, s.a, s.b});
                    break;
                case S::resumed:
                    t->apply(event::FileResumed{3, item, s.a});
                    break;
                case S::confirmed:
                    t->apply(event::FileConfirmed{3, item});
                    break;
                case S::held:
                    t->apply(event::FileAlreadyHeld{3, item, s.a});
                    break;
                case S::failed:
                    t->apply(event::FileFailed{3, item, pathToUtf8(*item->filePath), s.text});
                    break;
                case S::skipped:
                    t->apply(event::AssetSkipped{3, item->assetId, item->picture,
                                                 pathToUtf8(*item->filePath), s.text});
                    break;
                case S::ended:
                    t->apply(event::SessionEnded{3, true});
                    break;
                case S::stopped:
                    t->apply(event::SessionStopped{3, s.text});
                    break;
            }
            // Another session's events change nothing.
            t->apply(event::FileProgress{4, item, 999, 999});
            t->apply(event::SessionEnded{4, true});
        }
        const Expect& e = c.expect;
        EXPECT_EQ(t->count(Fate::delivered), e.delivered);
        EXPECT_EQ(t->count(Fate::skipped), e.skipped);
        EXPECT_EQ(t->count(Fate::failed), e.failed);
        EXPECT_EQ(t->notDelivered(), e.notDelivered);
        EXPECT_EQ(t->sentBytes(), e.sent);
        EXPECT_EQ(t->heldBeforeBytes(), e.held);
        EXPECT_EQ(t->totalBytes(), e.total);
        EXPECT_EQ(t->filesAlreadyHeld(), e.filesHeld);
        EXPECT_EQ(t->assetsStarted(), e.started);
        EXPECT_EQ(t->currentFileOffset(), e.offset);
        if (e.fraction < 0) {
            EXPECT_FALSE(t->assetFraction());
        } else {
            ASSERT_TRUE(t->assetFraction());
            EXPECT_DOUBLE_EQ(*t->assetFraction(), e.fraction);
        }
        EXPECT_EQ(t->complete(), e.complete);
        // Whatever the sequence, done bytes never exceed the total.
        EXPECT_LE(t->doneBytes(), t->totalBytes());
    }
}

TEST_F(BatchTrackerTest, RateTimeLeftAndTheStallRuleFollowTheClock) {
    auto t = makeTracker();
    EXPECT_FALSE(t->rate());  // under a second known
    t->apply(event::AssetStarted{0, "video1", "video1.jpg", items[0]});
    now += 500ms;
    t->apply(event::FileProgress{0, items[0], 1000, 1000});
    EXPECT_FALSE(t->rate());
    now += 1500ms;
    t->apply(event::FileProgress{0, items[0], 1000, 2000});
    ASSERT_TRUE(t->rate());
    // The remaining 10000 - 2000 = 8000 bytes at 1000 B/s give the 8 s below.
    EXPECT_DOUBLE_EQ(*t->rate(), 1000.0);  // 2000 bytes over 2 s
    ASSERT_TRUE(t->secondsLeft());
    EXPECT_DOUBLE_EQ(*t->secondsLeft(), 8.0);
    // A pause lowers the rate; a resend below the furthest offset is not progress.
    now += 2s;
    t->apply(event::FileProgress{0, items[0], 2000, 2000});
    // Four seconds have passed with no new furthest byte, so the rate is 2000 / 4 = 500.
    EXPECT_DOUBLE_EQ(*t->rate(), 500.0);
    // Only bytes inside the window count: 20 s later the early bytes are gone from it.
    now += 20s;
    t->apply(event::FileProgress{0, items[0], 3000, 5000});
    now += 1s;
    // The expected value implies a 10 s window, in which only the 3000 bytes of the jump to offset
    // 5000 fall.
    EXPECT_NEAR(*t->rate(), 3000.0 / 10, 1e-9);
    EXPECT_FALSE(t->stalled());
    now += 28s;
    EXPECT_FALSE(t->stalled());
    now += 1s;
    // The last new byte came 30 s ago, and reaching the limit itself counts as stalled.
    EXPECT_TRUE(t->stalled());  // 30 s without a new byte
    t->apply(event::FileConfirmed{0, items[0]});
    EXPECT_FALSE(t->stalled());  // the confirmation was new
    t->apply(event::SessionEnded{0, false});
    now += 1h;
    EXPECT_FALSE(t->stalled());            // an ended session never stalls
    // The clock ran 0.5+1.5+2+20+1+28+1 = 54 s before the session ended.
    EXPECT_DOUBLE_EQ(t->seconds(), 54.0);  // up to the end, not up to now
}

TEST_F(BatchTrackerTest, ReceiptListsEveryAssetWithItsFate) {
    auto t = makeTracker();
    // Asset a is skipped through its thumbnail, so the receipt gives the reason on that file and a
    // generic reason on a.jpg.
    t->apply(event::AssetSkipped{0, "a", "a.jpg", pathToUtf8(*items[4]->filePath),
                                 "Cannot retrieve length of file: gone"});
    t->apply(event::AssetStarted{0, "video1", "video1.jpg", items[0]});
    t->apply(event::FileResumed{0, items[0], 2000});
    now += 2s;
    t->apply(event::FileProgress{0, items[0], 3000, 5000});
    t->apply(event::FileConfirmed{0, items[0]});
    t->apply(event::FileAlreadyHeld{0, items[1], 400});
    t->apply(event::FileFailed{0, items[2], "thumb", "read short"});
    t->apply(event::SessionEnded{0, false});

    std::ostringstream out;
    writeReceipt(out, *t, "incomplete", "the device ended the session early");
    const Json r = Json::parse(out.str());
    EXPECT_EQ(r["outcome"], "incomplete");
    EXPECT_EQ(r["reason"], "the device ended the session early");
    EXPECT_EQ(r["delivered"], 0);
    EXPECT_EQ(r["skipped"], 1);
    EXPECT_EQ(r["failed"], 2);
    // Three assets with one skipped and none delivered leave two not delivered; bytes is the 3000
    // sent, and already-on-device is the 2000 resumed plus the 400 held.
    EXPECT_EQ(r["notDelivered"], 2);
    EXPECT_EQ(r["bytes"], 3000);
    EXPECT_EQ(r["alreadyOnDevice"], 2400);
    EXPECT_DOUBLE_EQ(r["seconds"].get<double>(), 2.0);
    const Json& assets = r["assets"];
    ASSERT_EQ(assets.size(), 3u);
    // Assets appear in plan order, not event order, so the video comes first although a's skip
    // came earlier.
    const Json& video = assets[0];
    EXPECT_EQ(video["status"], "failed");
    EXPECT_EQ(video["reason"], "a file of the asset was not delivered");
    EXPECT_DOUBLE_EQ(video["seconds"].get<double>(), 2.0);
    EXPECT_EQ(video["files"][0]["deviceName"], "ts-video1.mp4");
    EXPECT_EQ(video["files"][0]["status"], "delivered");
    EXPECT_EQ(video["files"][0]["resumes"], 1);
    EXPECT_EQ(video["files"][0]["alreadyOnDevice"], 2000);
    EXPECT_EQ(video["files"][1]["deviceName"], "ts-video1.jpg");
    EXPECT_EQ(video["files"][1]["alreadyOnDevice"], 400);
    EXPECT_EQ(video["files"][2]["status"], "failed");
    EXPECT_EQ(video["files"][2]["reason"], "read short");
    EXPECT_EQ(assets[1]["status"], "skipped");
    EXPECT_EQ(assets[1]["files"][1]["reason"], "Cannot retrieve length of file: gone");
    EXPECT_EQ(assets[1]["files"][0]["reason"], "another file of the asset cannot be sent");
    // Asset b never started, so its files take the reason that the session ended first.
    EXPECT_EQ(assets[2]["status"], "failed");
    EXPECT_EQ(assets[2]["files"][0]["reason"],
              "the session ended before the device confirmed this file");
    EXPECT_EQ(assets[2]["files"][0]["source"], pathToUtf8(*items[5]->filePath));
    // The same document through a file, its folder made on the way.
    const fs::path file = sandbox.dir / "receipts" / "s1.json";
    // writeReceiptFile creates the missing receipts folder and must write the same bytes as the
    // stream version.
    ASSERT_TRUE(writeReceiptFile(file, *t, "incomplete", "the device ended the session early"));
    EXPECT_EQ(test::readFile(file), out.str());
}

// A session's receipt is named after the session id of its first file's command; that command
// is the wire's, shared with the link, and is only read.
TEST_F(BatchTrackerTest, SessionIdComesFromTheFirstFilesCommandUntouched) {
    auto t = makeTracker();
    EXPECT_EQ(t->sessionId(), "");
    auto item = std::make_shared<UploadItem>(*items[3]);
    item->msCmd = getUploadProtocolBin(item->assetId, *item->filePath, item->fileName,
                                       item->fileSize, "windows_XID_17", item->kind);
    t->apply(event::AssetStarted{0, "a", "a.jpg", item});
    EXPECT_EQ(t->sessionId(), "windows_XID_17");
    // The id is read without filling the command's parsed params.
    EXPECT_FALSE(item->msCmd->params.has_value()) << "the tracker changed the wire's message";
}

// Several devices: the totals over all of them, then one entry per device holding exactly what
// that device's own receipt holds.
TEST_F(BatchTrackerTest, ReceiptOfSeveralDevicesHoldsOneEntryEach) {
    auto none = makeTracker(), two = makeTracker();
    // Confirming files 3 to 6 with no progress delivers assets a and b on the second device only.
    for (int i = 3; i < 7; ++i) two->apply(event::FileConfirmed{0, items[i]});
    for (auto* t : {none.get(), two.get()}) t->apply(event::SessionEnded{0, false});

    std::ostringstream single, several;
    writeReceipt(single, *two, "incomplete", "ended early");
    writeReceipt(several,
                 {DeviceReceipt{1, "XID-A", "10.0.0.1", none.get(), "bind failed", "expired"},
                  DeviceReceipt{2, "XID-B", "10.0.0.2", two.get(), "incomplete", "ended early"}},
                 "bind failed");
    const Json r = Json::parse(several.str());
    EXPECT_EQ(r["outcome"], "bind failed");
    EXPECT_FALSE(r.contains("assets"));
    // The totals add both devices: the first has three assets not delivered and the second has
    // one, 4 in all, and the same holds for failed.
    EXPECT_EQ(r["delivered"], 2);
    EXPECT_EQ(r["notDelivered"], 4);
    EXPECT_EQ(r["failed"], 4);
    ASSERT_EQ(r["devices"].size(), 2u);
    EXPECT_EQ(r["devices"][0]["device"], 1);
    EXPECT_EQ(r["devices"][0]["xid"], "XID-A");
    EXPECT_EQ(r["devices"][0]["outcome"], "bind failed");
    EXPECT_EQ(r["devices"][0]["assets"].size(), 3u);
    Json own = r["devices"][1];
    EXPECT_EQ(own["ip"], "10.0.0.2");
    // Without its device fields, an entry must equal that device's single receipt exactly.
    for (const char* key : {"device", "xid", "ip"}) own.erase(key);
    EXPECT_EQ(own, Json::parse(single.str()));
}

TEST(BatchReceipt, SessionReceiptsStayInTheReceiptsFolderBesideTheLog) {
    test::Sandbox sandbox;  // the log goes to sandbox.dir / "app_log.txt"
    const fs::path folder = sandbox.dir / "receipts";
    struct Case {
        std::string sessionId;
        std::string file;
    };
    // Slash, backslash, colon and newline each become an underscore, and a name of only dots and
    // the empty name get a leading underscore. A 300-character id is cut to 200 characters, and
    // every result stays directly in the receipts folder.
    const Case cases[] = {
        {"windows_XID-1_1700000000000", "windows_XID-1_1700000000000.json"},
        {"windows_../../etc/passwd_1", "windows_.._.._etc_passwd_1.json"},
        {"windows_a\\b:c\n_1", "windows_a_b_c__1.json"},
        {"..", "_...json"},
        {"", "_.json"},
        {std::string(300, 'x'), std::string(200, 'x') + ".json"},
    };
    for (const auto& c : cases) {
        const fs::path p = sessionReceiptPath(c.sessionId);
        EXPECT_EQ(p, folder / c.file) << c.sessionId;
        EXPECT_EQ(p.parent_path(), folder) << c.sessionId;
    }
}

TEST(BatchFormat, BinaryUnitsAndDurations) {
    struct Case {
        int64_t bytes;
        const char* text;
    };
    // Values under 1024 print as whole bytes, larger ones with one decimal in binary units, a
    // negative as 0 B, and INT64_MAX tops out at 8.0 EiB.
    const Case bytes[] = {{0, "0 B"},        {1023, "1023 B"},      {1024, "1.0 KiB"},
                          {1536, "1.5 KiB"}, {370000, "361.3 KiB"}, {1073741824, "1.0 GiB"},
                          {-5, "0 B"},       {INT64_MAX, "8.0 EiB"}};
    for (const auto& c : bytes) EXPECT_EQ(formatBytes(c.bytes), c.text) << c.bytes;
    // Whole sizes print exactly as printf's "%.1f" of the size in its unit: quarters of every unit
    // (the halves of a tenth, which round to even), their neighbours, and sizes at random.
    auto printfForm = [](double b) {
        static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
        int unit = 0;
        while (b >= 1024 && unit < 6) {
            b /= 1024;
            ++unit;
        }
        char out[48];
        if (unit == 0)
            std::snprintf(out, sizeof out, "%.0f B", b);
        else
            std::snprintf(out, sizeof out, "%.1f %s", b, units[unit]);
        return std::string(out);
    };
    std::vector<uint64_t> sizes;
    // For each unit from KiB to PiB, quarter steps up to 1100 times the unit cross into the next
    // unit, and each value's neighbours test the rounding edges.
    for (uint64_t scale = 1024; scale <= (uint64_t{1} << 50); scale *= 1024) {
        for (uint64_t m = 0; m < 4 * 1100; m += 1) {
            const uint64_t v = scale + m * (scale / 4);
            for (const uint64_t d : {v - 1, v, v + 1}) sizes.push_back(d);
        }
    }
    std::mt19937_64 random(20261217);
    // Shifting right by 11 to 60 bits keeps the values under 2^53, so they convert to double
    // exactly, and spreads them over every magnitude.
    for (int i = 0; i < 20000; ++i) sizes.push_back(random() >> (11 + random() % 50));
    // The largest integer a double holds exactly.
    sizes.push_back((uint64_t{1} << 53) - 1);
    for (const uint64_t v : sizes) {
        const double b = static_cast<double>(v);
        ASSERT_EQ(formatBytes(b), printfForm(b)) << v;
        // Both the double and the int64 overloads must agree with the reference.
        ASSERT_EQ(formatBytes(static_cast<int64_t>(v)), printfForm(b)) << v;
    }
    // Durations under an hour print as m:ss and longer ones as h:mm:ss; negative or infinite
    // seconds print as --:--.
    EXPECT_EQ(formatDuration(7.4), "0:07");
    EXPECT_EQ(formatDuration(720), "12:00");
    EXPECT_EQ(formatDuration(3723), "1:02:03");
    EXPECT_EQ(formatDuration(-1), "--:--");
    EXPECT_EQ(formatDuration(1.0 / 0.0), "--:--");
}

}  // namespace
}  // namespace orvel
