/*
 * Tests BatchJournal, which keeps one journal per device id and canonical folder as a checksummed
 * snapshot plus an append log. assign hands out UUID-style timestamp names that stay stable across
 * reopen as long as the seed and the file identities are unchanged. The file* calls record states,
 * and flush and close write them out, close leaving a done file that is never resumed. Any unsound
 * journal is moved aside to a .bad file and a new seed is drawn. The tests also cover
 * replaceFileAtomically and JournalRecorder, which turns upload events on the loop's executor into
 * batched journal writes.
 */
#include "core/upload/journal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "core/upload/journal_events.h"
#include "tests/support/loop.h"
#include "tests/support/sandbox.h"

namespace orvel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Binary mode with truncation makes the file hold exactly `text`, with no conversion of line
// endings.
void writeText(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Every file gets the same volume value, so tests can tell files apart only by size, modification
// time and index.
FileIdentity identity(int64_t size, int64_t modified, uint64_t index) {
    return FileIdentity{size, modified, 2049, index};
}

// A picture asset: images/<name> and thumb/<name>.
std::vector<JournalFileIn> picture(const std::string& name, int64_t modified = 1000,
                                   uint64_t index = 7) {
    // The thumb gets index + 1. So b.jpg, given index 9, ends up with indexes 9 and 10, the same
    // values the hand-written journal of the previous version holds.
    return {{"images/" + name, OrvelAssetType::image, identity(300000, modified, index)},
            {"thumb/" + name, OrvelAssetType::thumbImage, identity(20000, modified, index + 1)}};
}

// Every call gives the same identities for the same files, so video("v") matches across reopen.
std::vector<JournalFileIn> video(const std::string& stem) {
    return {{"videos/" + stem + ".mp4", OrvelAssetType::video, identity(5000000, 5, 40)},
            {"images/" + stem + ".jpg", OrvelAssetType::image, identity(90000, 5, 41)},
            {"thumb/" + stem + ".jpg", OrvelAssetType::thumbImage, identity(9000, 5, 42)}};
}

// A journal line around any text, with a checksum that holds: what lies past the checksum is
// checked on its own.
std::string rawLine(const std::string& body) {
    // For each byte the hash XORs in the byte, then multiplies with 64-bit wrap-around. The result
    // is printed as 16 zero-padded lowercase hex digits plus a space, so the JSON body always
    // starts at offset 17, which is why the tests below use substr(17).
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : body) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    // 17 chars: 16 hex digits and the terminating null.
    char sum[17];
    std::snprintf(sum, sizeof sum, "%016llx", static_cast<unsigned long long>(h));
    return std::string(sum) + " " + body + "\n";
}

class JournalTest : public LoopTest {
  protected:
    // Only the batch folder is created here. The journals folder is left to open, and tests that
    // write journal files before opening create it themselves.
    void SetUp() override {
        LoopTest::SetUp();
        dir = sandbox.dir / "journals";
        folder = sandbox.dir / "batch";
        fs::create_directories(folder);
    }
    // The session id is fixed so that a resumed journal can be checked to return it unchanged.
    std::shared_ptr<BatchJournal> open(BatchJournal::Start start = BatchJournal::Start::resume,
                                       const std::string& xid = "xid-1",
                                       const JournalLimits& limits = {}) {
        return BatchJournal::open(dir, xid, folder, "windows_xid-1_1700000000000", start, limits);
    }
    // The path is worked out the same way the journal does, so tests read and plant exactly the
    // file it will open.
    fs::path snapshot() const {
        return BatchJournal::fileFor(dir, "xid-1", BatchJournal::canonicalFolder(folder));
    }
    fs::path logFile() const {
        fs::path p = snapshot();
        // The log shares the snapshot's stem; aside() swaps ".jsonl" for e.g. ".bad.jsonl" or
        // ".old.jsonl".
        return p.replace_extension(".log");
    }
    fs::path aside(const std::string& suffix) const {
        fs::path p = snapshot();
        return p.replace_extension("." + suffix + ".jsonl");
    }

    fs::path dir, folder;
};

TEST(JournalHash, SipHash128MatchesTheReferenceVectors) {
    // The reference implementation's first vectors: key 00..0f, messages "" and "\x00".
    uint8_t key[16];
    for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i);
    const uint8_t empty[16] = {0xa3, 0x81, 0x7f, 0x04, 0xba, 0x25, 0xa8, 0xe6,
                               0x6d, 0xf6, 0x72, 0x14, 0xc7, 0x55, 0x02, 0x93};
    const uint8_t one[16] = {0xda, 0x87, 0xc1, 0xd8, 0x6b, 0x99, 0xaf, 0x44,
                             0x34, 0x76, 0x59, 0x11, 0x9b, 0x22, 0xfc, 0x45};
    uint8_t out[16];
    // A zero length with an empty message checks that no bytes are read past the end.
    sipHash128(key, "", 0, out);
    EXPECT_EQ(0, std::memcmp(out, empty, 16));
    const uint8_t zero = 0;
    sipHash128(key, &zero, 1, out);
    EXPECT_EQ(0, std::memcmp(out, one, 16));
}

TEST_F(JournalTest, RoundTripKeepsNamesStatesAndSession) {
    std::string a, b, v;
    {
        auto j = open();
        ASSERT_TRUE(j);
        // A first open finds no journal, so nothing is resumed.
        EXPECT_FALSE(j->resumed());
        a = j->assign("images/a.jpg", picture("a.jpg")).timestamp;
        b = j->assign("images/b.jpg", picture("b.jpg", 1000, 9)).timestamp;
        v = j->assign("videos/v.mp4", video("v")).timestamp;
        EXPECT_NE(a, b);
        // Index 14 is the first character of the third group (8 + 1 + 4 + 1 = 14), which is where
        // the version digit sits.
        EXPECT_EQ(36u, a.size());
        EXPECT_EQ('4', a[14]);  // a version-4 UUID, as the device expects
        j->fileConfirmed(a, OrvelAssetType::image);
        j->fileConfirmed(a, OrvelAssetType::thumbImage);
        // fileResumed records what the device already held (131072) and fileProgress what has been
        // sent (393216). The reopen below finds both, with the state partial.
        j->fileResumed(v, OrvelAssetType::video, 131072);
        j->fileProgress(v, OrvelAssetType::video, 3 * 131072);
        ASSERT_TRUE(j->flush());
    }
    auto j = open();
    ASSERT_TRUE(j);
    EXPECT_TRUE(j->resumed());
    EXPECT_EQ("windows_xid-1_1700000000000", j->sessionId());
    EXPECT_EQ(3u, j->assetCount());
    // a is on the device because both of its files were confirmed; b has no confirmed file.
    EXPECT_TRUE(j->assetOnDevice("images/a.jpg"));
    EXPECT_FALSE(j->assetOnDevice("images/b.jpg"));
    const auto rv = j->asset("videos/v.mp4");
    ASSERT_TRUE(rv);
    EXPECT_EQ(JournalFileState::partial, rv->files[0].state);
    EXPECT_EQ(131072, rv->files[0].held);
    EXPECT_EQ(3 * 131072, rv->files[0].sent);
    // Only the video file of v had events, so its cover image is still notStarted.
    EXPECT_EQ(JournalFileState::notStarted, rv->files[1].state);

    // Assigning again with identical identities returns the stored name with known set. onDevice
    // follows the confirmed states: true for a, false for the partial video.
    const auto ia = j->assign("images/a.jpg", picture("a.jpg"));
    EXPECT_EQ(a, ia.timestamp);
    EXPECT_TRUE(ia.known);
    EXPECT_TRUE(ia.onDevice);
    const auto iv = j->assign("videos/v.mp4", video("v"));
    EXPECT_EQ(v, iv.timestamp);
    EXPECT_TRUE(iv.known);
    EXPECT_FALSE(iv.onDevice);
}

TEST_F(JournalTest, AnAssetsNameSurvivesACrashBeforeItsRecordWasWritten) {
    std::string a;
    {
        auto j = open();
        ASSERT_TRUE(j);
        a = j->assign("images/a.jpg", picture("a.jpg")).timestamp;
        // No flush: the process dies with the record only in memory.
    }
    auto j = open();
    ASSERT_TRUE(j);
    // The journal counts as resumed even though no record was flushed, so the header with its seed
    // must already be on disk from the first open. The name comes back the same because it follows
    // from that seed and the file identities.
    EXPECT_TRUE(j->resumed());
    EXPECT_EQ(0u, j->assetCount());
    EXPECT_EQ(a, j->assign("images/a.jpg", picture("a.jpg")).timestamp);
}

TEST_F(JournalTest, ChangedFileGetsNewNamesAndALine) {
    std::string a, b;
    {
        auto j = open();
        a = j->assign("images/a.jpg", picture("a.jpg")).timestamp;
        b = j->assign("images/b.jpg", picture("b.jpg", 1000, 9)).timestamp;
        j->fileConfirmed(a, OrvelAssetType::image);
        ASSERT_TRUE(j->flush());
    }
    struct Case {
        const char* what;
        std::vector<JournalFileIn> files;
    };
    auto resized = picture("a.jpg");
    // Each case changes one thing about a: the thumb's size, the picture's index, both
    // modification times, or a missing thumb.
    resized[1].identity.size += 1;
    auto replaced = picture("a.jpg");
    replaced[0].identity.index = 99;
    auto touched = picture("a.jpg", 2000);
    auto lost = picture("a.jpg");
    lost.pop_back();
    const Case cases[] = {{"thumbnail resized", resized},
                          {"picture replaced (new inode)", replaced},
                          {"modification time", touched},
                          {"a file fewer", lost}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto j = open();
        ASSERT_TRUE(j);
        // Counting the message before and after checks that exactly one change was logged for this
        // assign.
        const size_t before = sandbox.count("资源文件已改变");
        const auto ids = j->assign("images/a.jpg", c.files);
        EXPECT_NE(a, ids.timestamp);
        EXPECT_FALSE(ids.known);
        EXPECT_EQ(before + 1, sandbox.count("资源文件已改变"));
        // The unchanged asset keeps its name.
        EXPECT_EQ(b, j->assign("images/b.jpg", picture("b.jpg", 1000, 9)).timestamp);
        // The original record is never flushed over here, so each case meets it again.
    }
}

TEST_F(JournalTest, ChangedAssetIsRecordedUnderItsNewName) {
    std::string changed;
    {
        auto j = open();
        j->assign("images/a.jpg", picture("a.jpg"));
        ASSERT_TRUE(j->flush());
        // The same key with new modification times gets a new name. The confirmation is recorded
        // under that new name, and the reopen shows it replaced the old record.
        changed = j->assign("images/a.jpg", picture("a.jpg", 2000)).timestamp;
        j->fileConfirmed(changed, OrvelAssetType::image);
        ASSERT_TRUE(j->flush());
    }
    auto j = open();
    const auto rec = j->asset("images/a.jpg");
    ASSERT_TRUE(rec);
    EXPECT_EQ(changed, rec->timestamp);
    EXPECT_EQ(JournalFileState::confirmed, rec->files[0].state);
    EXPECT_TRUE(j->assign("images/a.jpg", picture("a.jpg", 2000)).known);
}

TEST_F(JournalTest, TornLastLogLineIsDroppedAndTheRestKept) {
    std::string a, b;
    {
        auto j = open();
        a = j->assign("images/a.jpg", picture("a.jpg")).timestamp;
        ASSERT_TRUE(j->flush());
        b = j->assign("images/b.jpg", picture("b.jpg", 1000, 9)).timestamp;
        j->fileConfirmed(a, OrvelAssetType::image);
        ASSERT_TRUE(j->flush());
    }
    // The crash cut the last append short.
    std::string log = readFile(logFile());
    // Cutting the last 25 bytes tears only the final fileConfirmed line. b's asset record and
    // everything before it survive whole.
    ASSERT_GT(log.size(), 40u);
    writeText(logFile(), log.substr(0, log.size() - 25));
    auto j = open();
    ASSERT_TRUE(j);
    EXPECT_TRUE(j->resumed());
    EXPECT_TRUE(j->asset("images/a.jpg"));
    EXPECT_EQ(1u, sandbox.count("cut short by a crash"));
    // Both names are unchanged after the torn line was dropped, because they come from the seed
    // and the identities, not from the lost line.
    EXPECT_EQ(a, j->assign("images/a.jpg", picture("a.jpg")).timestamp);
    EXPECT_EQ(b, j->assign("images/b.jpg", picture("b.jpg", 1000, 9)).timestamp);
    ASSERT_TRUE(j->flush());
    // Later records do not land after the torn bytes: the journal reads back whole.
    j.reset();
    auto again = open();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->resumed());
    // Two assets: a, and b, which was assigned again and flushed after the reopen.
    EXPECT_EQ(2u, again->assetCount());
}

// What a hostile or broken journal file may hold; every one of them is set aside, never trusted,
// and the batch starts with a new seed.
TEST_F(JournalTest, CorruptOrHostileJournalIsSetAsideAndNeverTrusted) {
    // The test builds one sound journal, then plants each broken variant of it in turn.
    std::string original, a;
    {
        auto j = open();
        a = j->assign("images/a.jpg", picture("a.jpg")).timestamp;
        j->assign("videos/v.mp4", video("v"));
        ASSERT_TRUE(j->flush());
    }
    {
        // Fold the log into the snapshot: reopening writes a fresh snapshot.
        auto j = open();
        ASSERT_TRUE(j->resumed());
    }
    original = readFile(snapshot());
    std::vector<std::string> lines;
    // Each piece keeps its trailing '\n', so join() rebuilds the exact bytes.
    for (size_t pos = 0; pos < original.size();) {
        const size_t end = original.find('\n', pos);
        lines.push_back(original.substr(pos, end - pos + 1));
        pos = end + 1;
    }
    // The end line carries the asset count, e.g. {"end":2} here.
    ASSERT_EQ(4u, lines.size());  // header, two assets, end
    // Skips the 16 hex digits and the space to reach the JSON.
    auto body = [](const std::string& l) { return Json::parse(l.substr(17)); };
    auto join = [](const std::vector<std::string>& ls) {
        std::string s;
        for (const auto& l : ls) s += l;
        return s;
    };
    // The edited header is re-encoded with journalLine, so its checksum holds and only the checks
    // on content can refuse it. withFile does the same for the first file of the first asset.
    auto withHeader = [&](auto edit) {
        auto ls = lines;
        Json h = body(ls[0]);
        edit(h["journal"]);
        ls[0] = journalLine(h);
        return join(ls);
    };
    auto withFile = [&](auto edit) {
        auto ls = lines;
        Json a1 = body(ls[1]);
        edit(a1["asset"]["files"][0]);
        ls[1] = journalLine(a1);
        return join(ls);
    };
    // 200 nested arrays under a checksum that holds exercise the reader's depth limit, not the
    // checksum.
    std::string deep = "{\"asset\":";
    for (int i = 0; i < 200; ++i) deep += "[";
    for (int i = 0; i < 200; ++i) deep += "]";
    deep += "}";
    std::string pathText = lines[1].substr(17, lines[1].size() - 18);
    std::string flipped = original;
    // Byte 40 of the second line lies past its 17-char prefix, so the flip lands in the JSON and
    // the checksum no longer matches.
    flipped[lines[0].size() + 40] ^= 0x01;

    struct Case {
        const char* what;
        std::string content;
    };
    // "end count off" keeps one asset line but the end line still says 2. "held beyond size" is
    // 300001 against a size of 300000. "path not UTF-8" swaps the first byte of the path for 0xff
    // under a checksum that holds. "identity edited" changes index 7 to 8, which keeps the JSON
    // valid but no longer matches the stored name.
    const Case cases[] = {
        {"a flipped bit", flipped},
        {"cut inside a line", original.substr(0, original.size() / 2)},
        {"cut at a line end (the end line lost)", join({lines[0], lines[1], lines[2]})},
        {"end count off", join({lines[0], lines[1], lines[3]})},
        {"empty", ""},
        {"binary noise", std::string("\x00\xff\xfe garbage\n\x01", 14)},
        {"another device", withHeader([](Json& h) { h["xid"] = "xid-2"; })},
        {"another folder", withHeader([](Json& h) { h["folder"] = "/elsewhere"; })},
        {"newer version", withHeader([](Json& h) { h["version"] = 2; })},
        {"seed not hex", withHeader([](Json& h) { h["seed"] = "zz"; })},
        {"other seed (names do not follow)",
         withHeader([](Json& h) { h["seed"] = "00112233445566778899aabbccddeeff"; })},
        {"done is a text", withHeader([](Json& h) { h["done"] = "no"; })},
        {"negative size", withFile([](Json& f) { f["size"] = -1; })},
        {"held beyond size", withFile([](Json& f) { f["held"] = 300001; })},
        {"kind 2", withFile([](Json& f) { f["kind"] = 2; })},
        {"unknown state", withFile([](Json& f) { f["state"] = "stolen"; })},
        {"size is a text", withFile([](Json& f) { f["size"] = "300000"; })},
        {"path not UTF-8",
         join({lines[0], rawLine(pathText.replace(pathText.find("images/a.jpg"), 1, "\xff")),
               lines[2], lines[3]})},
        {"identity edited (name no longer follows)", withFile([](Json& f) { f["index"] = 8; })},
        {"too deep", join({lines[0], rawLine(deep), lines[3]})},
        {"a line too long", join({lines[0], std::string(70000, 'a') + "\n", lines[3]})},
        {"unknown record", join({lines[0], journalLine(Json{{"evil", 1}}), lines[3]})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A leftover .bad file from the last case is removed so that its content can be compared
        // exactly.
        fs::remove(aside("bad"));
        writeText(snapshot(), c.content);
        fs::remove(logFile());
        const size_t before = sandbox.count("set aside");
        auto j = open();
        ASSERT_TRUE(j);
        EXPECT_FALSE(j->resumed());
        EXPECT_EQ(before + 1, sandbox.count("set aside"));
        // The refused bytes are kept as they were found, byte for byte.
        EXPECT_EQ(c.content, readFile(aside("bad")));
        // A new seed means a gets a different name.
        EXPECT_NE(a, j->assign("images/a.jpg", picture("a.jpg")).timestamp);
        j.reset();
        // The journal is released first so that the next case plants its content over a file no
        // longer in use.
        writeText(snapshot(), original);  // the next case starts from the sound journal
        fs::remove(logFile());
    }
}

TEST_F(JournalTest, HostileLogIsSetAsideUnlessOnlyItsLastLineIsTorn) {
    std::string a;
    {
        auto j = open();
        a = j->assign("images/a.jpg", picture("a.jpg")).timestamp;
        ASSERT_TRUE(j->flush());
    }
    const std::string snap = readFile(snapshot()), log = readFile(logFile());
    // The log starts with its own copy of the header. Raising its generation by one makes the log
    // claim to be newer than the snapshot.
    const std::string header = log.substr(0, log.find('\n') + 1);
    Json h = Json::parse(header.substr(17));
    h["journal"]["generation"] = h["journal"]["generation"].get<int>() + 1;
    struct Case {
        const char* what;
        std::string log;
        bool smallLimit = false;
    };
    // A checksum of zeros with an empty body, followed by more lines, is a spoilt line that is not
    // the last, so it cannot be taken for a torn append. The last case appends 300 bytes against a
    // limit set 200 past the log's size.
    const Case cases[] = {
        {"a record for no asset, then more",
         log +
             journalLine(Json{{"file", Json{{"timestamp", "00000000-0000-4000-8000-000000000000"},
                                            {"kind", 0},
                                            {"state", "confirmed"},
                                            {"held", 0},
                                            {"sent", 0}}}}) +
             log.substr(header.size())},
        {"a spoilt line in the middle", log + "0000000000000000 {}\n" + log.substr(header.size())},
        {"newer than its snapshot", journalLine(h) + log.substr(header.size())},
        {"larger than allowed", log + std::string(300, '\n'), true},
    };
    JournalLimits small;
    small.maxFileBytes = log.size() + 200;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeText(snapshot(), snap);
        writeText(logFile(), c.log);
        const size_t before = sandbox.count("set aside");
        auto j = open(BatchJournal::Start::resume, "xid-1", c.smallLimit ? small : JournalLimits{});
        ASSERT_TRUE(j);
        // Each case leaves the batch unresumed, with one more set-aside message and a new name for
        // a.
        EXPECT_FALSE(j->resumed());
        EXPECT_EQ(before + 1, sandbox.count("set aside"));
        EXPECT_NE(a, j->assign("images/a.jpg", picture("a.jpg")).timestamp);
    }
}

TEST_F(JournalTest, JournalThatIsALinkOrAFolderIsNotFollowed) {
    fs::create_directories(dir);
    const fs::path target = sandbox.dir / "elsewhere.jsonl";
    writeText(target, "precious");
    // The snapshot path is a link to an unrelated file.
    fs::create_symlink(target, snapshot());
    auto j = open();
    ASSERT_TRUE(j);
    EXPECT_FALSE(j->resumed());
    EXPECT_EQ("precious", readFile(target));  // neither read as a journal nor written through
    // After open the path is a regular file of the journal's own, not the link.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(snapshot())));
}

TEST_F(JournalTest, ClosedJournalIsKeptButNeverResumed) {
    std::string a;
    {
        auto j = open();
        a = j->assign("images/a.jpg", picture("a.jpg")).timestamp;
        j->fileConfirmed(a, OrvelAssetType::image);
        j->fileConfirmed(a, OrvelAssetType::thumbImage);
        // close requires nothing of the states; both files are confirmed here so that the done
        // file can be checked to contain them.
        ASSERT_TRUE(j->close());
        EXPECT_TRUE(j->closed());
        EXPECT_FALSE(fs::exists(snapshot()));
        EXPECT_FALSE(fs::exists(logFile()));
        // path() now names the done file, since the snapshot and log are both gone.
        ASSERT_TRUE(fs::exists(j->path()));
        EXPECT_NE(std::string::npos, readFile(j->path()).find("\"done\":true"));
        EXPECT_NE(std::string::npos, readFile(j->path()).find("confirmed"));
    }
    auto j = open();
    ASSERT_TRUE(j);
    EXPECT_FALSE(j->resumed());
    EXPECT_NE(a, j->assign("images/a.jpg", picture("a.jpg")).timestamp);

    // Closing cut short before the rename: marked done, still not resumed.
    std::string b = j->assign("images/b.jpg", picture("b.jpg")).timestamp;
    ASSERT_TRUE(j->close());
    const fs::path done = j->path();
    j.reset();
    // Putting the done file back under the snapshot name mimics a crash between writing it and
    // renaming it. Its done flag alone keeps it from being resumed.
    fs::rename(done, snapshot());
    auto again = open();
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->resumed());
    EXPECT_NE(b, again->assign("images/b.jpg", picture("b.jpg")).timestamp);
}

TEST_F(JournalTest, FreshStartDrawsNewNamesAndKeepsTheOldJournalAside) {
    std::string a;
    {
        auto j = open();
        a = j->assign("images/a.jpg", picture("a.jpg")).timestamp;
        ASSERT_TRUE(j->flush());
    }
    // A fresh start draws a new seed and keeps the old snapshot under .old.jsonl instead of
    // deleting it.
    auto j = open(BatchJournal::Start::fresh);
    ASSERT_TRUE(j);
    EXPECT_FALSE(j->resumed());
    EXPECT_NE(a, j->assign("images/a.jpg", picture("a.jpg")).timestamp);
    EXPECT_TRUE(fs::exists(aside("old")));
}

TEST_F(JournalTest, JournalsAreKeptPerDeviceAndFolder) {
    auto one = open(BatchJournal::Start::resume, "xid-1");
    auto two = open(BatchJournal::Start::resume, "xid-2");
    ASSERT_TRUE(one && two);
    // Another device id gives another file and another seed for the same folder.
    EXPECT_NE(one->path(), two->path());
    EXPECT_NE(one->assign("images/a.jpg", picture("a.jpg")).timestamp,
              two->assign("images/a.jpg", picture("a.jpg")).timestamp);
    // The same folder named another way is the same batch.
    EXPECT_EQ(BatchJournal::canonicalFolder(folder),
              BatchJournal::canonicalFolder(folder / ".." / "batch" / ""));
}

TEST_F(JournalTest, UnwritableStateFolderGivesNoJournal) {
    // A regular file stands where the state folder's parent should be, so the journals folder
    // cannot be created.
    writeText(sandbox.dir / "blocked", "a file where the folder should be");
    auto j = BatchJournal::open(sandbox.dir / "blocked" / "journals", "xid-1", folder, "s",
                                BatchJournal::Start::resume);
    // open returns null instead of a journal that cannot be saved, and logs the reason once.
    EXPECT_FALSE(j);
    EXPECT_EQ(1u, sandbox.count("cannot be written"));
}

// A crash at any moment of a replacement leaves the old file or the new one, whole.
TEST(JournalAtomicReplace, KilledAtAnyMomentLeavesOldOrNewWhole) {
    // A child process rewrites the file without end until it is killed at a random moment. The
    // parent then checks that the file holds one complete version.
    Sandbox box;
    const fs::path target = box.dir / "state.jsonl";
    auto version = [](int v) {
        // Each version is 256 KiB plus v bytes of one letter, so the size alone tells which
        // version is on disk. Comparing it to version(v) proves no mix of two.
        return std::string(256 * 1024 + v, static_cast<char>('a' + v % 26));
    };
    std::string why;
    ASSERT_TRUE(replaceFileAtomically(target, version(0), why)) << why;
    // A fixed seed makes the kill moments repeat from run to run.
    std::mt19937 rng(36);
    for (int round = 0; round < 20; ++round) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::string w;
            // The child never leaves this loop; only SIGKILL ends it.
            for (int v = 1;; ++v) replaceFileAtomically(target, version(v), w);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
        ::kill(pid, SIGKILL);
        // The parent waits for the child so it is fully dead before the file is read.
        int status = 0;
        ::waitpid(pid, &status, 0);
        const std::string now = readFile(target);
        ASSERT_GE(now.size(), 256u * 1024);
        const int v = static_cast<int>(now.size() - 256 * 1024);
        EXPECT_EQ(version(v), now) << "round " << round;
        // A kill in the middle can leave the temporary behind, so it is removed before the next
        // round.
        fs::remove(box.dir / "state.jsonl.tmp");
    }
}

TEST(JournalAtomicReplace, FailedReplacementKeepsTheOldFile) {
    Sandbox box;
    const fs::path target = box.dir / "state.jsonl";
    std::string why;
    ASSERT_TRUE(replaceFileAtomically(target, "old", why));
    // A folder occupying the temporary's name makes the replacement fail before the target is
    // touched.
    fs::create_directories(box.dir / "state.jsonl.tmp");  // the temporary cannot be made
    EXPECT_FALSE(replaceFileAtomically(target, "new", why));
    // The failure comes with a reason in `why`, and the target keeps "old".
    EXPECT_FALSE(why.empty());
    EXPECT_EQ("old", readFile(target));
}

ItemRef itemFor(const std::string& timestamp, OrvelAssetType kind, const std::string& path,
                int64_t size) {
    // fileName carries the journal timestamp, which is how the events below reach the right asset.
    // In one test filePath is just "x".
    auto item = std::make_shared<UploadItem>();
    item->filePath = path;
    item->fileName = timestamp;
    item->kind = kind;
    item->fileSize = size;
    return item;
}

TEST_F(JournalTest, RecorderCoalescesConfirmationsAndClosesACompleteBatch) {
    auto j = open();
    ASSERT_TRUE(j);
    std::vector<std::pair<std::string, std::vector<JournalFileIn>>> assets;
    // 200 pictures give 400 files, each with distinct indexes 100 + 2i and 101 + 2i.
    for (int i = 0; i < 200; ++i) {
        const std::string name = "p" + std::to_string(i) + ".jpg";
        auto files = picture(name, 1000, 100 + 2 * i);
        assets.emplace_back(j->assign("images/" + name, files).timestamp, files);
    }
    const uint64_t before = j->writes();
    {
        // The recorder runs on the test loop's executor with two timing values; finish() is run to
        // completion on that loop.
        JournalRecorder rec(io.get_executor(), j, {50ms, 2000ms});
        for (const auto& [ts, files] : assets) {
            for (const auto& f : files) {
                auto item = itemFor(ts, f.kind, f.path, f.identity.size);
                recordUploadEvent(rec,
                                  event::FileProgress{1, item, f.identity.size, f.identity.size});
                recordUploadEvent(rec, event::FileConfirmed{1, item});
            }
        }
        recordUploadEvent(rec, event::SessionEnded{1, true});
        // Every file confirmed and a successful session end make finish() close the journal and
        // report true.
        EXPECT_TRUE(run(rec.finish()));
    }
    // 400 confirmations arriving at once: a handful of writes, not one each.
    EXPECT_LE(j->writes() - before, 4u);
    EXPECT_TRUE(j->closed());
    EXPECT_FALSE(fs::exists(snapshot()));
    auto next = open();
    // A closed batch is never resumed, so the next open starts afresh.
    EXPECT_FALSE(next->resumed());
}

TEST_F(JournalTest, RecorderKeepsAnIncompleteBatchOpenWithItsProgress) {
    std::string a, b;
    {
        auto j = open();
        a = j->assign("images/a.jpg", picture("a.jpg")).timestamp;
        b = j->assign("images/b.jpg", picture("b.jpg", 1000, 9)).timestamp;
        JournalRecorder rec(io.get_executor(), j, {5ms, 20ms});
        // a's image is confirmed and its thumb is reported as already held, which together count
        // as on device after the reopen.
        recordUploadEvent(rec,
                          event::FileConfirmed{1, itemFor(a, OrvelAssetType::image, "x", 300000)});
        recordUploadEvent(rec, event::FileAlreadyHeld{
                                   1, itemFor(a, OrvelAssetType::thumbImage, "x", 20000), 20000});
        recordUploadEvent(
            rec, event::FileResumed{1, itemFor(b, OrvelAssetType::image, "x", 300000), 131072});
        recordUploadEvent(
            rec,
            event::FileProgress{1, itemFor(b, OrvelAssetType::image, "x", 300000), 131072, 262144});
        // b's thumb failed, so the batch is incomplete even though the session ended well.
        recordUploadEvent(
            rec, event::FileFailed{1, itemFor(b, OrvelAssetType::thumbImage, "x", 20000), "x",
                                   "the file changed"});
        recordUploadEvent(rec, event::SessionEnded{1, true});
        // The writes happen on their own, before anyone asks.
        const auto written = j->writes();
        // The recorder writes on its own timer; the test waits up to 5 s for the write count to
        // rise without calling finish.
        EXPECT_TRUE(runUntil([&] { return j->writes() > written; }, 5000ms));
        // finish reports false, and the journal stays open, for an incomplete batch.
        EXPECT_FALSE(run(rec.finish()));
        EXPECT_FALSE(j->closed());
    }
    auto j = open();
    ASSERT_TRUE(j->resumed());
    EXPECT_TRUE(j->assetOnDevice("images/a.jpg"));
    const auto rb = j->asset("images/b.jpg");
    ASSERT_TRUE(rb);
    EXPECT_EQ(JournalFileState::partial, rb->files[0].state);
    EXPECT_EQ(131072, rb->files[0].held);
    EXPECT_EQ(262144, rb->files[0].sent);
}

// A write that hangs (a slow disk, a dead share) holds up the writing thread only: the loop's
// calls for a whole batch go on meanwhile, and what they recorded reaches the disk afterwards.
TEST_F(JournalTest, LoopCallsNeverWaitForASlowWrite) {
    // With both compaction values at 0, every flush takes the snapshot path instead of an append.
    JournalLimits compacting;  // every flush folds the log into a new snapshot
    compacting.compactLogBytes = 0;
    compacting.compactFactor = 0;
    struct Case {
        const char* what;
        JournalLimits limits;
        bool close;
    };
    // Each case blocks a different kind of write: an append, a snapshot, or the closing write.
    const Case cases[] = {{"during an append", {}, false},
                          {"during a snapshot", compacting, false},
                          {"during the closing write", {}, true}};
    // Each asset has a picture and a thumb, so 5000 assets give 10,000 files.
    constexpr int kAssets = 5000;  // 10,000 files
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir);
        auto j = open(BatchJournal::Start::resume, "xid-1", c.limits);
        ASSERT_TRUE(j);
        std::promise<void> entered, release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> armed{true};
        j->setWriteHook([&armed, &entered, released] {
            // exchange lets only the first write block; every later write passes straight through.
            if (!armed.exchange(false)) return;
            entered.set_value();
            // The wait is bounded so that a failing test cannot hang the writer forever.
            released.wait_for(60s);
        });
        j->assign("images/first.jpg", picture("first.jpg", 1, 1));
        runOnJournalWriter([j, close = c.close] { close ? j->close() : j->flush(); });
        // The loop side only starts once the writer is inside the hook, so every call below
        // overlaps the blocked write.
        ASSERT_EQ(std::future_status::ready, entered.get_future().wait_for(20s));

        // The loop's side runs on a thread of its own, so that a wait shows as a missed deadline
        // rather than a hung test.
        auto loopSide = std::async(std::launch::async, [&j] {
            for (int i = 0; i < kAssets; ++i) {
                const std::string name = "p" + std::to_string(i) + ".jpg";
                const auto files = picture(name, 1000, 100 + 2 * i);
                const std::string ts = j->assign("images/" + name, files).timestamp;
                for (const auto& f : files) {
                    j->fileProgress(ts, f.kind, f.identity.size);
                    j->fileConfirmed(ts, f.kind);
                }
            }
        });
        // The write is released whatever the outcome, so the loop thread can always finish and be
        // joined.
        const bool finished = loopSide.wait_for(30s) == std::future_status::ready;
        release.set_value();
        loopSide.wait();
        EXPECT_TRUE(finished) << "the loop's calls waited for the write";
        if (c.close) {
            EXPECT_TRUE(j->close());
            EXPECT_TRUE(j->closed());
            EXPECT_NE(std::string::npos, readFile(j->path()).find("\"done\":true"));
            // The hook captures this iteration's locals by reference, so it is cleared before they
            // go out of scope.
            j->setWriteHook(nullptr);
            continue;
        }
        ASSERT_TRUE(j->flush());
        j->setWriteHook(nullptr);
        j.reset();
        auto back = open(BatchJournal::Start::resume, "xid-1", c.limits);
        ASSERT_TRUE(back && back->resumed());
        // One more than kAssets: the first asset assigned before the blocked write.
        EXPECT_EQ(size_t{kAssets + 1}, back->assetCount());
        int onDevice = 0;
        for (int i = 0; i < kAssets; ++i)
            onDevice += back->assetOnDevice("images/p" + std::to_string(i) + ".jpg");
        // All 5000 were confirmed while the write hung, and every confirmation still reached the
        // disk.
        EXPECT_EQ(kAssets, onDevice);
    }
}

// An asset whose record the reader would refuse goes unrecorded (it is still named): one such
// record must not cost the journal of the whole batch.
TEST_F(JournalTest, AssetTheReaderWouldRefuseIsNotRecorded) {
    // Each case gets a name from assign but no record, so the journal still reads back as sound.
    struct Case {
        const char* what;
        std::string key;
        std::vector<JournalFileIn> files;
    };
    auto twice = picture("twice.jpg");
    // Turning the thumb's kind into image makes the asset hold the same kind twice.
    twice[1].kind = OrvelAssetType::image;
    auto notUtf8 = picture("bad\xff.jpg");
    // A path of more than 5000 characters is longer than the reader accepts.
    auto longPath = picture(std::string(5000, 'x') + ".jpg");
    const Case cases[] = {
        {"a key that is not its first file", "images/other.jpg", picture("k.jpg")},
        {"one kind twice", "images/twice.jpg", twice},
        {"a path that is not UTF-8", "images/bad\xff.jpg", notUtf8},
        {"a path longer than the reader takes", longPath[0].path, longPath},
    };
    std::string good;
    {
        auto j = open();
        ASSERT_TRUE(j);
        good = j->assign("images/a.jpg", picture("a.jpg")).timestamp;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const auto ids = j->assign(c.key, c.files);
            // Even a refused asset gets a full 36-character name and is reported as not known.
            EXPECT_EQ(36u, ids.timestamp.size());
            EXPECT_FALSE(ids.known);
        }
        j->fileConfirmed(good, OrvelAssetType::image);
        ASSERT_TRUE(j->flush());
    }
    auto j = open();
    ASSERT_TRUE(j);
    EXPECT_TRUE(j->resumed());
    EXPECT_EQ(0u, sandbox.count("set aside"));
    EXPECT_EQ(1u, j->assetCount());
    // After the reopen only a's record is there: no set-aside message and one asset.
    EXPECT_EQ(good, j->assign("images/a.jpg", picture("a.jpg")).timestamp);
}

// A journal as the previous version wrote it (a snapshot and a log of later records, verbatim but
// for the folder of the header) resumes: same names, same states.
TEST_F(JournalTest, JournalOfThePreviousVersionResumes) {
    // The header is built from this machine's canonical folder; the rest of every line is kept
    // exactly as the previous version wrote it.
    auto header = [&](int generation) {
        Json folderName = BatchJournal::canonicalFolder(folder);
        return rawLine("{\"journal\":{\"version\":1,\"generation\":" + std::to_string(generation) +
                       ",\"xid\":\"xid-1\",\"folder\":" + folderName.dump() +
                       ",\"seed\":\"bd1e8a7d926119b111d692eaa77dfb14\",\"sessionId\":\"windows_"
                       "xid-1_1700000000000\",\"done\":false}}");
    };
    const std::string a = "ee035ef5-ce4f-4c83-b080-58f3e915579f",
                      b = "b72d8a7c-f814-4a07-8b5b-60ba2c3840ed",
                      v = "d238d2e4-bdae-4aa4-a1e5-9c57a0e5b9e8",
                      c = "60790f3e-e4f2-4d8e-bddf-073ad47d28d7";
    // The folder is made here because the files are planted before any open.
    fs::create_directories(dir);
    writeText(
        snapshot(),
        header(2) +
            "71b6382b673ea1bd "
            "{\"asset\":{\"key\":\"images/a.jpg\",\"timestamp\":\"ee035ef5-ce4f-4c83-b080-"
            "58f3e915579f\",\"files\":[{\"path\":\"images/a.jpg\",\"kind\":0,\"size\":300000,"
            "\"modified\":1000,\"volume\":2049,\"index\":7,\"state\":\"confirmed\",\"held\":"
            "300000,\"sent\":300000},{\"path\":\"thumb/a.jpg\",\"kind\":1,\"size\":20000,"
            "\"modified\":1000,\"volume\":2049,\"index\":8,\"state\":\"notStarted\",\"held\":"
            "0,\"sent\":0}]}}\n"
            "bfdfc240b9e11f1f "
            "{\"asset\":{\"key\":\"images/b.jpg\",\"timestamp\":\"b72d8a7c-f814-4a07-8b5b-"
            "60ba2c3840ed\",\"files\":[{\"path\":\"images/b.jpg\",\"kind\":0,\"size\":300000,"
            "\"modified\":1000,\"volume\":2049,\"index\":9,\"state\":\"notStarted\",\"held\":"
            "0,\"sent\":0},{\"path\":\"thumb/b.jpg\",\"kind\":1,\"size\":20000,\"modified\":"
            "1000,\"volume\":2049,\"index\":10,\"state\":\"notStarted\",\"held\":0,\"sent\":"
            "0}]}}\n"
            "d51ee60ac30dbecb "
            "{\"asset\":{\"key\":\"videos/v.mp4\",\"timestamp\":\"d238d2e4-bdae-4aa4-a1e5-"
            "9c57a0e5b9e8\",\"files\":[{\"path\":\"videos/v.mp4\",\"kind\":3,\"size\":5000000,"
            "\"modified\":5,\"volume\":2049,\"index\":40,\"state\":\"notStarted\",\"held\":0,"
            "\"sent\":0},{\"path\":\"images/v.jpg\",\"kind\":0,\"size\":90000,\"modified\":5,"
            "\"volume\":2049,\"index\":41,\"state\":\"notStarted\",\"held\":0,\"sent\":0},{"
            "\"path\":\"thumb/v.jpg\",\"kind\":1,\"size\":9000,\"modified\":5,\"volume\":2049,"
            "\"index\":42,\"state\":\"notStarted\",\"held\":0,\"sent\":0}]}}\n"
            "aa4a47529b3947ad {\"end\":3}\n");
    // The log header has the same generation as the snapshot. It adds asset c, confirms a's thumb
    // and records v's video as partial.
    writeText(logFile(),
              header(2) +
                  "c872780d9095c860 "
                  "{\"asset\":{\"key\":\"images/c.jpg\",\"timestamp\":\"60790f3e-e4f2-4d8e-bddf-"
                  "073ad47d28d7\",\"files\":[{\"path\":\"images/c.jpg\",\"kind\":0,\"size\":300000,"
                  "\"modified\":1000,\"volume\":2049,\"index\":11,\"state\":\"notStarted\","
                  "\"held\":0,\"sent\":0},{\"path\":\"thumb/c.jpg\",\"kind\":1,\"size\":20000,"
                  "\"modified\":1000,\"volume\":2049,\"index\":12,\"state\":\"notStarted\","
                  "\"held\":0,\"sent\":0}]}}\n"
                  "d8d5f94aa51c0c90 "
                  "{\"file\":{\"timestamp\":\"ee035ef5-ce4f-4c83-b080-58f3e915579f\",\"kind\":1,"
                  "\"state\":\"confirmed\",\"held\":20000,\"sent\":20000}}\n"
                  "36bf049dafc3892e "
                  "{\"file\":{\"timestamp\":\"d238d2e4-bdae-4aa4-a1e5-9c57a0e5b9e8\",\"kind\":3,"
                  "\"state\":\"partial\",\"held\":131072,\"sent\":393216}}\n");
    // In round 0 the planted files are read as found. The flush at its end rewrites them, so round
    // 1 reads them as this version writes them.
    for (int round = 0; round < 2; ++round) {  // as found, then as this version writes it back
        SCOPED_TRACE(round);
        auto j = open();
        ASSERT_TRUE(j);
        ASSERT_TRUE(j->resumed());
        EXPECT_EQ(0u, sandbox.count("set aside"));
        // Four assets: a, b and v from the snapshot, and c from the log.
        EXPECT_EQ(4u, j->assetCount());
        EXPECT_TRUE(j->assetOnDevice("images/a.jpg"));
        EXPECT_FALSE(j->assetOnDevice("images/b.jpg"));
        const auto rv = j->asset("videos/v.mp4");
        ASSERT_TRUE(rv);
        EXPECT_EQ(JournalFileState::partial, rv->files[0].state);
        EXPECT_EQ(131072, rv->files[0].held);
        EXPECT_EQ(393216, rv->files[0].sent);
        const auto ia = j->assign("images/a.jpg", picture("a.jpg"));
        EXPECT_EQ(a, ia.timestamp);
        // a is on the device because the snapshot confirmed its image and the log confirmed its
        // thumb.
        EXPECT_TRUE(ia.known && ia.onDevice);
        EXPECT_EQ(b, j->assign("images/b.jpg", picture("b.jpg", 1000, 9)).timestamp);
        EXPECT_EQ(v, j->assign("videos/v.mp4", video("v")).timestamp);
        EXPECT_EQ(c, j->assign("images/c.jpg", picture("c.jpg", 1000, 11)).timestamp);
        j->fileConfirmed(b, OrvelAssetType::image);
        ASSERT_TRUE(j->flush());
    }
}

TEST_F(JournalTest, OnlyTheNewestClosedJournalsAreKept) {
    fs::create_directories(dir);
    // The open journal and the .bad file must survive pruning.
    const fs::path other = dir / "00000000000000aa.jsonl";  // an open journal: never pruned
    const fs::path bad = dir / "00000000000000aa.bad.jsonl";
    writeText(other, "x");
    writeText(bad, "x");
    auto closedName = [&](int millis, const char* ext) {
        // The digit m % 10 gives each name a different prefix. m = 10 gets the smallest prefix yet
        // is kept, so name order is not close order: age comes from the number after "done-".
        return dir / ("00000000000000b" + std::to_string(millis % 10) + ".done-" +
                      std::to_string(1700000000000 + millis) + ext);
    };
    for (int m = 1; m <= 20; ++m) writeText(closedName(m, ".jsonl"), "x");
    writeText(closedName(2, ".log"), "x");  // a log set aside with a closed journal
    JournalLimits limits;
    // Out of 20 closed journals the 16 newest stay: m = 5 to 20 are kept and m = 1 to 4 are
    // removed.
    limits.keepClosed = 16;
    auto j = open(BatchJournal::Start::resume, "xid-1", limits);
    ASSERT_TRUE(j);
    for (int m = 1; m <= 20; ++m) {
        SCOPED_TRACE(m);
        EXPECT_EQ(m > 4, fs::exists(closedName(m, ".jsonl")));
    }
    // A log set aside next to a pruned closed journal goes with it.
    EXPECT_FALSE(fs::exists(closedName(2, ".log")));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::exists(bad));
    // A journal closed now is the newest: the next open lets the oldest kept one go.
    ASSERT_TRUE(j->close());
    const fs::path closedNow = j->path();
    j.reset();
    ASSERT_TRUE(open(BatchJournal::Start::resume, "xid-1", limits));
    EXPECT_TRUE(fs::exists(closedNow));
    EXPECT_FALSE(fs::exists(closedName(5, ".jsonl")));
    EXPECT_TRUE(fs::exists(closedName(6, ".jsonl")));
}

}  // namespace
}  // namespace orvel::test
