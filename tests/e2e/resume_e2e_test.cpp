// A batch cut short in one run goes on in the next: the real orvel-upload against the storing
// simulator, stopped (or killed with SIGKILL) at chosen moments that the simulator holds still,
// then run again. Every file must end up on the device once and whole, and the bytes the device
// took in over all runs stay within one chunk per cut of the batch's size.
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <set>

#include "tests/e2e/e2e_support.h"

namespace orvel::e2e {
namespace {

int64_t sumOf(const std::vector<Json>& lines, const char* field) {
    int64_t n = 0;
    for (const auto& l : lines) n += l.value(field, int64_t{0});
    return n;
}

std::vector<fs::path> filesUnder(const fs::path& root) {
    std::vector<fs::path> out;
    std::error_code ec;
    if (!fs::exists(root, ec)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

int64_t bytesUnder(const fs::path& root) {
    int64_t n = 0;
    for (const auto& f : filesUnder(root)) n += static_cast<int64_t>(fs::file_size(f));
    return n;
}

// How many files on the device hold exactly this file's bytes.
int copiesOn(const fs::path& deviceOut, const fs::path& source) {
    const std::string content = slurp(source);
    int copies = 0;
    for (const auto& s : filesUnder(deviceOut))
        if (fs::file_size(s) == content.size() && slurp(s) == content) ++copies;
    return copies;
}

class E2eResume : public E2eTest {
  protected:
    static std::string at(int host) { return "127.0.36." + std::to_string(host); }

    // Device on host + 1 and its management server on host; `hold` goes to the device, or with
    // "--hold-bind" to the management server.
    void peers(int host, const std::vector<std::string>& hold = {}) {
        const bool bindHold = !hold.empty() && hold.front() == "--hold-bind";
        startDevice(at(host + 1), bindHold ? std::vector<std::string>{} : hold);
        startMgmt(at(host),
                  {std::string(kCode) + "=RESUME-" + std::to_string(host) + "@" + at(host + 1)},
                  bindHold ? hold : std::vector<std::string>{});
    }

    // A video asset small enough to go in one chunk per file, then pictures that take several.
    BatchFolder makeBatch(const std::string& name) {
        BatchFolder batch(dir() / name);
        batch.video("video_1.mp4", 100 * 1024 + 7, 20000, 2000);
        batch.picture("a.jpg", 300 * 1024 + 11, 5000);
        batch.picture("b.jpg", 200 * 1024, 4000);
        batch.picture("c.jpg", 9000, 1500);
        return batch;
    }

    std::vector<std::string> args(const BatchFolder& batch, std::vector<std::string> more = {}) {
        std::vector<std::string> a{"--code", kCode, "--folder", batch.root().string()};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }

    fs::path journals() const { return dir() / "state" / "orvel" / "journals"; }
    // The journal a next run would resume: the one snapshot not set aside or closed.
    std::vector<fs::path> openJournals() const {
        std::vector<fs::path> out;
        for (const auto& f : filesUnder(journals()))
            if (f.extension() == ".jsonl" && f.stem().extension().empty()) out.push_back(f);
        return out;
    }
    int journalsNamed(const std::string& part) const {
        int n = 0;
        for (const auto& f : filesUnder(journals()))
            n += f.filename().string().find(part) != std::string::npos;
        return n;
    }

    // Starts a run and waits until the simulator whose journal is given holds it at its moment.
    Child& runUntilHeld(const BatchFolder& batch, const std::string& mgmt,
                        const fs::path& simJournal, bool& held) {
        const size_t before = journal(simJournal, "hold").size();
        Child& run = spawnUpload(args(batch), mgmt);
        held = waitUntil([&] { return journal(simJournal, "hold").size() > before; }, 30s);
        return run;
    }

    // Stops a run the device holds in the middle of picture a (after the video asset went
    // whole) with SIGINT, as a user would; the journal keeps what was confirmed.
    void stoppedRun(const BatchFolder& batch, int host) {
        bool held = false;
        Child& run = runUntilHeld(batch, at(host), deviceJournal(at(host + 1)), held);
        ASSERT_TRUE(held) << run.err();
        run.signal(SIGINT);
        ASSERT_EQ(run.wait(20s), 130) << run.err();
        ASSERT_EQ(openJournals().size(), 1u);
    }

    // Content the device took in, over every run so far.
    int64_t contentBytes(const std::string& device) const {
        return sumOf(journal(deviceJournal(device), "content"), "bytes") +
               sumOf(journal(deviceJournal(device), "stray"), "bytes");
    }
    // Assets whose every file the device had whole: an asset's thumbnail is its last file.
    size_t wholeAssets(const std::string& device) const {
        std::set<std::string> thumbs;
        for (const auto& l : journal(deviceJournal(device), "completed")) {
            const std::string file = l.value("file", "");
            if (file.rfind("thumbImage/", 0) == 0) thumbs.insert(file);
        }
        return thumbs.size();
    }

    void expectEachFileOnce(const BatchFolder& batch, const std::string& device) {
        const auto sources = filesUnder(batch.root());
        EXPECT_EQ(filesUnder(deviceOut(device)).size(), sources.size());
        for (const auto& source : sources)
            EXPECT_EQ(copiesOn(deviceOut(device), source), 1) << source;
    }
};

// "resuming: ..." appears only when an earlier run left an open journal.
bool saysResuming(const UploadRun& run) {
    return run.err.find("resuming: ") != std::string::npos;
}

TEST_F(E2eResume, StoppedRunGoesOnWhereItStoppedAndTheCompletedBatchClosesItsJournal) {
    const int host = 1;
    peers(host, {"--hold-content", "150000"});
    const std::string device = at(host + 1);
    const BatchFolder batch = makeBatch("batch");
    stoppedRun(batch, host);
    ASSERT_EQ(wholeAssets(device), 1u);

    const auto second = upload(args(batch, {"--receipt", "receipt.json"}), at(host));
    ASSERT_EQ(second.exit, 0) << second.err;
    EXPECT_NE(second.err.find("resuming: 1 of 4 assets already on the device\n"), std::string::npos)
        << second.err;
    expectEachFileOnce(batch, device);
    expectContiguousContent(journal(deviceJournal(device)));
    EXPECT_LE(contentBytes(device), bytesUnder(batch.root()) + kChunk);
    expectDeliveredIntact(Json::parse(slurp(dir() / "receipt.json")), deviceOut(device));

    // Complete: the journal is kept but closed, and never resumed again.
    EXPECT_TRUE(openJournals().empty());
    EXPECT_EQ(journalsNamed(".done-"), 1);
    const auto third = upload(args(batch), at(host));
    ASSERT_EQ(third.exit, 0) << third.err;
    EXPECT_FALSE(saysResuming(third)) << third.err;
}

TEST_F(E2eResume, FreshStartsOverUnderNewNamesAndSetsTheJournalAside) {
    const int host = 3;
    peers(host, {"--hold-content", "150000"});
    const std::string device = at(host + 1);
    const BatchFolder batch = makeBatch("batch");
    stoppedRun(batch, host);

    const auto fresh = upload(args(batch, {"--fresh"}), at(host));
    ASSERT_EQ(fresh.exit, 0) << fresh.err;
    EXPECT_FALSE(saysResuming(fresh)) << fresh.err;
    EXPECT_EQ(journalsNamed(".old.jsonl"), 1);
    // The video asset went whole in the first run and again under its new name.
    EXPECT_EQ(copiesOn(deviceOut(device), batch.root() / "videos" / "video_1.mp4"), 2);
    EXPECT_EQ(copiesOn(deviceOut(device), batch.root() / "images" / "b.jpg"), 1);
}

TEST_F(E2eResume, ChangedFileGoesUnderANewNameTheRestResumes) {
    const int host = 5;
    peers(host, {"--hold-content", "150000"});
    const std::string device = at(host + 1);
    BatchFolder batch = makeBatch("batch");
    stoppedRun(batch, host);
    batch.write(fs::path("thumb") / "video_1.jpg", 2500);  // other bytes, other size

    const auto second = upload(args(batch), at(host));
    ASSERT_EQ(second.exit, 0) << second.err;
    EXPECT_NE(second.err.find("resuming: 1 of 4 assets already on the device"), std::string::npos);
    EXPECT_NE(slurp(dir() / "app_log.txt").find("资源文件已改变"), std::string::npos);
    // The changed thumbnail's asset goes whole under its new name: its unchanged files twice.
    for (const auto& source : filesUnder(batch.root())) {
        const bool again = source.filename().string().rfind("video_1.", 0) == 0 &&
                           source.parent_path().filename() != "thumb";
        EXPECT_EQ(copiesOn(deviceOut(device), source), again ? 2 : 1) << source;
    }
}

TEST_F(E2eResume, TornOrCorruptJournalIsSetAsideAndTheRunStartsFreshLosingNothing) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
    };
    const Case cases[] = {
        {"torn", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) / 2 + 3); }},
        {"corrupt",
         [](const fs::path& f) {
             std::string text = slurp(f);
             text[text.size() / 2] ^= 0x20;
             std::ofstream(f, std::ios::binary | std::ios::trunc) << text;
         }},
    };
    int host = 7;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peers(host, {"--hold-content", "150000"});
        const std::string device = at(host + 1);
        const BatchFolder batch = makeBatch(std::string("batch-") + c.name);
        stoppedRun(batch, host);
        c.damage(openJournals().at(0));

        const auto second = upload(args(batch), at(host));
        ASSERT_EQ(second.exit, 0) << second.err;
        EXPECT_FALSE(saysResuming(second)) << second.err;
        EXPECT_TRUE(openJournals().empty());  // the completed fresh batch closed its own
        EXPECT_GE(journalsNamed(".bad.jsonl"), 1);
        for (const auto& source : filesUnder(batch.root()))
            EXPECT_GE(copiesOn(deviceOut(device), source), 1) << source;
        host += 2;
    }
    EXPECT_NE(slurp(dir() / "app_log.txt").find("cannot be trusted"), std::string::npos);
}

// Killed with SIGKILL at each moment of a table, 20 times, each kill followed by a run that
// completes; the simulator holds the moment still, so no kill depends on timing.
TEST_F(E2eResume, KilledAtEveryMomentTheNextRunCompletesSendingNothingTwice) {
    struct Moment {
        const char* name;
        std::vector<std::string> hold;
        bool journalExists;  // the killed run got past the bind
    };
    const Moment moments[] = {
        {"during the bind", {"--hold-bind", "1"}, false},
        {"mid-file", {"--hold-content", "150000"}, true},
        {"between the last chunk and its confirmation", {"--hold-confirm"}, true},
        {"during the session end", {"--hold-session-end"}, true},
    };
    constexpr int kKills = 20;
    int64_t total = 0, batchTotal = 0;
    for (int k = 0; k < kKills; ++k) {
        const Moment& m = moments[k % 4];
        SCOPED_TRACE(std::string(m.name) + ", kill " + std::to_string(k + 1));
        const int host = 20 + 2 * k;
        peers(host, m.hold);
        const std::string device = at(host + 1);
        // Smaller than the other tests' batch: 20 of them.
        BatchFolder batch(dir() / ("batch-" + std::to_string(k)));
        batch.video("video_1.mp4", 40000, 3000, 500);
        batch.picture("a.jpg", 2 * kChunk + 99, 800);
        batch.picture("b.jpg", 7000, 700);

        bool held = false;
        Child& killed = runUntilHeld(
            batch, at(host), m.journalExists ? deviceJournal(device) : mgmtJournal(at(host)), held);
        ASSERT_TRUE(held) << killed.err();
        killed.signal(SIGKILL);
        ASSERT_EQ(killed.wait(10s), 128 + SIGKILL);

        const auto next = upload(args(batch), at(host));
        ASSERT_EQ(next.exit, 0) << next.err;
        EXPECT_EQ(saysResuming(next), m.journalExists) << next.err;
        expectEachFileOnce(batch, device);
        expectContiguousContent(journal(deviceJournal(device)));
        const int64_t sent = contentBytes(device), size = bytesUnder(batch.root());
        EXPECT_LE(sent, size + kChunk);
        total += sent;
        batchTotal += size;
    }
    std::cout << "[ resume ] " << kKills << " kills: " << total
              << " bytes taken in by the devices over all runs, for batches of " << batchTotal
              << " bytes (limit " << batchTotal + kKills * kChunk << ")\n";
    EXPECT_LE(total, batchTotal + kKills * kChunk);
}

}  // namespace
}  // namespace orvel::e2e
