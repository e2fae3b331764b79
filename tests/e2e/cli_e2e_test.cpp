// The command line's contract: usage errors, the dry-run check, JSON events, the receipt, and
// the ways an upload can end early (interrupt, stall, incomplete asset).
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "tests/e2e/e2e_support.h"

namespace orvel::e2e {
namespace {

// Nothing listens here; a run that should never reach the network is pointed at it.
const std::string kNowhere = "127.0.3.250";

// Drives the real upload program through its command-line contract and checks only what it prints,
// the exit code it returns and the files it leaves behind. uploadArgs builds the common `--code
// kCode --folder <path>` prefix, and each test appends its own flags to it. Runs that must stop
// before any network traffic point at kNowhere. The others start simulator peers, either with
// startPeers or with startDevice and startMgmt on their own addresses. Every run then passes
// through upload or spawnUpload from the harness, which work in dir(), so relative paths such as
// receipt.json end up in the test's folder.
class E2eCli : public E2eTest {
  protected:
    // `extra` goes after the code and folder, so a test can add flags without repeating those two.
    std::vector<std::string> uploadArgs(const fs::path& folder,
                                        std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--code", kCode, "--folder", folder.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
};

TEST_F(E2eCli, BadUsageAndUnusableFoldersExitOneWithAMessage) {
    BatchFolder good(dir() / "good");
    good.picture("p.jpg", 10, 10);
    // The constructor always creates images, thumb and videos, so this folder exists and reaches
    // the "no pictures" case, not the "does not exist" one.
    BatchFolder empty(dir() / "empty");  // the three subfolders, nothing in them
    { std::ofstream(dir() / "plain-file") << "x"; }
    const std::string g = good.root().string();
    struct Case {
        std::vector<std::string> args;
        std::string message;
        bool showsUsage = true;  // folder problems name the folder instead
    };
    // Every case expects exit 1. showsUsage is true for argument errors and false for the three
    // folder errors, which name the folder instead of printing usage.
    const Case cases[] = {
        {{}, "--folder is required"},
        {{"--folder", g}, "--code is required"},
        {{"--code", "1", "--folder", g, "--bogus"}, "unknown option '--bogus'"},
        {{"--code", "1", "--folder"}, "--folder needs a value"},
        {{"--code", "", "--folder", g}, "the invitation code is empty"},
        {{"--code", "1", "--folder", g, "--stall-timeout", "soon"},
         "--stall-timeout takes a positive number"},
        {{"--code", "1", "--folder", g, "--stall-timeout", "0"},
         "--stall-timeout takes a positive number"},
        {{"--code", "1", "--folder", (dir() / "missing").string()},
         "the folder '" + (dir() / "missing").string() + "' does not exist or is not a folder",
         false},
        {{"--check", "--folder", (dir() / "plain-file").string()},
         "the folder '" + (dir() / "plain-file").string() + "' does not exist or is not a folder",
         false},
        {{"--code", "1", "--folder", (dir() / "empty").string()},
         "the folder '" + (dir() / "empty").string() +
             "' has no pictures in 'images' and no videos",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // kNowhere has no listener, so a run that got past argument checking would not quietly
        // succeed.
        const auto run = upload(c.args, kNowhere);
        EXPECT_EQ(run.exit, 1);
        // rfind with position 0 only matches at the start, so the program name must prefix the
        // first stderr line.
        EXPECT_EQ(run.err.rfind("orvel-upload: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("usage:") != std::string::npos, c.showsUsage) << run.err;
        // The child works in dir(), so an engine log would appear there; its absence shows the run
        // stopped while parsing arguments.
        EXPECT_FALSE(fs::exists(dir() / "app_log.txt")) << "a usage error reached the engine";
    }
}

TEST_F(E2eCli, CheckCountsACompleteBatch) {
    // The non-ASCII folder and file names check that paths round-trip; BatchFolder writes them
    // through u8path.
    BatchFolder batch(dir() / "完整");
    batch.picture("照片.jpg", 1000, 100);
    batch.picture("b.jpg", kChunk, 20);
    batch.video("video_1.mp4", 5000, 300, 30);
    const auto run = upload({"--check", "--folder", batch.root().string()}, kNowhere);
    EXPECT_EQ(run.exit, 0) << run.out << run.err;
    // 2 pictures × (image + thumb) plus video, cover and cover thumb gives 7 files. 1100 + 131092
    // + 5330 gives 137522 bytes.
    const int64_t bytes = 1000 + 100 + kChunk + 20 + 5000 + 300 + 30;
    EXPECT_NE(run.out.find("would send 3 assets, 7 files, "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("(" + std::to_string(bytes) + " bytes)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("the batch is complete"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("problem"), std::string::npos) << run.out;
}

TEST_F(E2eCli, CheckNamesEveryProblemOfAnIncompleteBatch) {
    BatchFolder batch(dir() / "incomplete");
    batch.picture("ok.jpg", 1000, 100);
    // A thumbSize of -1 writes no thumb file. 0 below writes an empty image, which is reported as
    // "empty file".
    batch.picture("no-thumb.jpg", 1000, -1);
    batch.picture("empty.jpg", 0, 100);
    // The video's cover thumbnail is missing, so the problem is reported under thumb/video_1.jpg
    // and not under the video's own name.
    batch.video("video_1.mp4", 5000, 300, -1);
    const auto run = upload({"--check", "--folder", batch.root().string()}, kNowhere);
    EXPECT_EQ(run.exit, 1) << run.out << run.err;
    const fs::path root = batch.root();
    for (const std::string& line : {
             "problem: " + (root / "thumb" / "no-thumb.jpg").string() + ": missing thumbnail",
             "problem: " + (root / "images" / "empty.jpg").string() + ": empty file",
             "problem: " + (root / "thumb" / "video_1.jpg").string() + ": missing thumbnail",
             std::string("3 problems: the batch is incomplete"),
         }) {
        EXPECT_NE(run.out.find(line), std::string::npos) << "missing \"" << line << "\" in\n"
                                                         << run.out;
    }
    // Only files with problems are listed; a complete asset never shows up in --check output.
    EXPECT_EQ(run.out.find("ok.jpg"), std::string::npos) << run.out;
}

TEST_F(E2eCli, JsonLinesDescribeTheWholeSession) {
    startPeers(40);
    BatchFolder batch(dir() / "batch");
    // 3 × kChunk + 5 bytes needs four chunks, so the events cover multi-chunk transfer.
    batch.picture("a.jpg", 3 * kChunk + 5, 100);
    batch.picture("b.jpg", 10, 10);
    const auto run = upload(uploadArgs(batch.root(), {"--json"}), addr(40));
    ASSERT_EQ(run.exit, 0) << run.err;

    std::map<std::string, int> seen;
    size_t count = 0;
    std::istringstream in(run.out);
    // count includes every line, while lines() below drops blank or non-JSON ones. Equal sizes
    // therefore mean stdout held nothing but JSON objects.
    for (std::string line; std::getline(in, line); ++count) {
        const Json j = Json::parse(line, nullptr, false);
        ASSERT_TRUE(j.is_object()) << "not a JSON object: " << line;
        ASSERT_TRUE(j.contains("event")) << line;
        ++seen[j["event"].get<std::string>()];
    }
    const auto lines = run.lines();
    ASSERT_EQ(lines.size(), count);
    EXPECT_EQ(lines.front()["event"], "bind");
    EXPECT_EQ(lines.front()["outcome"], "connectSuccess");
    EXPECT_EQ(seen["asset_start"], 2);
    // Two pictures, each an image and a thumbnail, give four confirmed files.
    EXPECT_EQ(seen["file_confirmed"], 4);
    EXPECT_EQ(lines.back()["event"], "session_end");
    EXPECT_EQ(lines.back()["delivered"], 2);
    // 393216 + 5 + 100 + 10 + 10 = 393341 bytes, every file of both assets.
    EXPECT_EQ(lines.back()["bytes"], 3 * kChunk + 5 + 100 + 10 + 10);
}

// Without a terminal every finished file gets its line; the lines are written in batches, so the
// last ones must still be out before the summary, also when the batch is done in a blink.
TEST_F(E2eCli, EveryFileGetsItsLineOnStandardErrorWithoutATerminal) {
    // These addresses lie outside addr()'s 127.0.3.x range, so the test picks them by hand.
    const std::string mgmt = "127.0.46.40", device = "127.0.46.41";
    startDevice(device);
    startMgmt(mgmt, {std::string(kCode) + "=E2E-XID@" + device});
    BatchFolder batch(dir() / "batch");
    constexpr int kPictures = 40;
    for (int i = 0; i < kPictures; ++i) batch.picture("p" + std::to_string(i) + ".jpg", 300, 20);
    // The picture without a thumbnail makes 41 assets, one of them skipped, and its stderr line
    // falls among the "sent" lines.
    batch.picture("failing.jpg", 100, -1);  // no thumbnail: its line comes in between
    const auto run = upload(uploadArgs(batch.root()), mgmt);
    ASSERT_EQ(run.exit, 0) << run.err;
    std::map<std::string, int> sent;
    int skipped = 0;
    std::istringstream in(run.err);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("skipped asset: ", 0) == 0) ++skipped;
        if (line.rfind("sent ", 0) != 0) continue;
        // Skips the five characters of "sent " and cuts at " (", which leaves just the file path
        // as the map key.
        const std::string file = line.substr(5, line.find(" (") - 5);
        ++sent[file];
        // The total in each line counts all 41 assets, the skipped one included.
        EXPECT_NE(line.find(" of " + std::to_string(kPictures + 1) + ")"), std::string::npos)
            << line;
    }
    EXPECT_EQ(skipped, 1) << run.err;
    // 40 pictures × (image + thumb) = 80 distinct files.
    ASSERT_EQ(sent.size(), 2u * kPictures) << run.err;
    // Each file exactly once: batched writing must neither drop nor repeat a line.
    for (const auto& [file, times] : sent) EXPECT_EQ(times, 1) << file;
    // p39's thumbnail is named as well as counted.
    EXPECT_EQ(sent.count((batch.root() / "thumb" / "p39.jpg").string()), 1u) << run.err;
    EXPECT_NE(run.out.find("uploaded 40 of 41 assets"), std::string::npos) << run.out;
}

TEST_F(E2eCli, InterruptStopsAWaitingUploadWithExit130) {
    // Replies are held back far longer than the waits below: only the interrupt can end it.
    startPeers(44, {"--delay-reply", "30000"});
    BatchFolder batch(dir() / "batch");
    batch.picture("a.jpg", 1000, 100);
    // spawnUpload returns at once, without waiting, so the test can signal the program while it
    // runs.
    Child& upload = spawnUpload(uploadArgs(batch.root(), {"--json"}), addr(44));
    // The device is host + 1 = .45. A "command" entry in its journal shows the upload reached the
    // device and is now waiting on a held reply.
    ASSERT_TRUE(
        waitUntil([&] { return !journal(deviceJournal(addr(45)), "command").empty(); }, 20s))
        << upload.err();
    upload.signal(SIGINT);
    const auto exit = upload.wait(10s);
    ASSERT_TRUE(exit.has_value()) << "still running 10 s after SIGINT";
    // The message check below tells a handled interrupt apart from death by the signal, since
    // _reap maps that to 128 + SIGINT (2) = 130 too.
    EXPECT_EQ(*exit, 130);
    EXPECT_NE(upload.err().find("interrupted"), std::string::npos) << upload.err();
}

TEST_F(E2eCli, NoProgressForTheStallTimeoutExitsThree) {
    startPeers(46, {"--delay-reply", "30000"});
    BatchFolder batch(dir() / "batch");
    batch.picture("a.jpg", 1000, 100);
    // With replies delayed 30 s and a 1 s stall timeout, the program should exit well inside the
    // 20 s limit.
    const auto run = upload(uploadArgs(batch.root(), {"--stall-timeout", "1"}), addr(46), 20s);
    EXPECT_EQ(run.exit, 3) << run.err;
    EXPECT_NE(run.err.find("no progress for 1 seconds"), std::string::npos) << run.err;
}

TEST_F(E2eCli, AssetWithoutThumbnailIsSkippedAndTheRestArrives) {
    startPeers(48);
    BatchFolder batch(dir() / "batch");
    // kChunk + 1 bytes makes a second chunk of a single byte.
    batch.picture("a.jpg", kChunk + 1, 100);
    batch.picture("b.jpg", 5000, -1);
    batch.picture("c.jpg", 7000, 200);
    // The relative receipt path lands in dir(), the child's working folder.
    const auto run = upload(uploadArgs(batch.root(), {"--receipt", "receipt.json"}), addr(48));
    ASSERT_EQ(run.exit, 0) << run.err;
    const std::string missing = (batch.root() / "thumb" / "b.jpg").string();
    EXPECT_NE(run.err.find("skipped asset: " + missing + ": "), std::string::npos) << run.err;

    const Json receipt = Json::parse(slurp(dir() / "receipt.json"));
    ASSERT_EQ(receipt["assets"].size(), 3u);
    std::map<std::string, std::string> status;
    // Keyed by picture name, so the comparison does not depend on the order of assets in the
    // receipt.
    for (const auto& a : receipt["assets"]) status[a["picture"]] = a["status"];
    EXPECT_EQ(status, (std::map<std::string, std::string>{
                          {"a.jpg", "delivered"}, {"b.jpg", "skipped"}, {"c.jpg", "delivered"}}));
    EXPECT_EQ(receipt["skipped"], 1);
    EXPECT_EQ(receipt["delivered"], 2);
    // The device is host + 1 = .49.
    expectDeliveredIntact(receipt, deviceOut(addr(49)));
    // Nothing of the skipped asset went to the device.
    EXPECT_EQ(journal(deviceJournal(addr(49)), "completed").size(), 4u);
    EXPECT_NE(run.out.find("skipped 1"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace orvel::e2e
