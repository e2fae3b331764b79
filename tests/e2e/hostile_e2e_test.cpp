// Devices and folders that misbehave, against the real orvel-upload: an outcome is never
// reported as success when the assets did not arrive, the stall limit holds against chatter and
// resends, retries pause, and odd names or codes end cleanly. Addresses: 127.0.22.64 - .127.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/e2e/e2e_support.h"

namespace orvel::e2e {
namespace {

class E2eHostile : public E2eTest {
  protected:
    static std::string addr22(int host) { return "127.0.22." + std::to_string(64 + host); }

    // Management server on host, device (with its faults) on host + 1.
    void peers(int host, const std::vector<std::string>& deviceFaults = {}) {
        startDevice(addr22(host + 1), deviceFaults);
        startMgmt(addr22(host), {std::string(kCode) + "=E2E-XID@" + addr22(host + 1)});
    }

    UploadRun send(const BatchFolder& batch, int host, std::vector<std::string> extra = {},
                   std::chrono::milliseconds limit = 30s) {
        std::vector<std::string> args{"--code",    kCode,         "--folder", batch.root().string(),
                                      "--receipt", "receipt.json"};
        args.insert(args.end(), extra.begin(), extra.end());
        return upload(args, addr22(host), limit);
    }

    // Empty when the run wrote none.
    Json receipt() const {
        const Json r = Json::parse(slurp(dir() / "receipt.json"), nullptr, false);
        EXPECT_TRUE(r.is_object()) << "no receipt";
        return r.is_object() ? r : Json::object();
    }
    size_t logCount(const std::string& needle) const {
        const std::string log = slurp(dir() / "app_log.txt");
        size_t n = 0;
        for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
            ++n;
        return n;
    }
};

// The device ends the session before anything arrived: the run must not call that success.
TEST_F(E2eHostile, NothingDeliveredIsNotSuccess) {
    struct Case {
        const char* what;
        std::vector<std::string> faults;
    };
    const Case cases[] = {
        {"session start answered with the session end", {"--session-start-reply", "1011"}},
        {"every upload-file message answered with type 0",
         {"--wrong-type", "0", "--wrong-times", "1000"}},
    };
    int host = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        peers(host, c.faults);
        BatchFolder batch(dir() / ("batch" + std::to_string(host)));
        batch.picture("a.jpg", 3000, 300);
        batch.picture("b.jpg", 4000, 400);
        const auto run = send(batch, host);
        host += 2;
        EXPECT_EQ(run.exit, 4) << run.err;
        EXPECT_NE(run.out.find("uploaded 0 of 2 assets"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("not delivered 2"), std::string::npos) << run.out;
        EXPECT_NE(run.err.find("incomplete: 2 of 2 assets"), std::string::npos) << run.err;
        const Json r = receipt();
        EXPECT_EQ(r.value("outcome", ""), "incomplete");
        EXPECT_EQ(r.value("notDelivered", -1), 2);
        EXPECT_EQ(r.value("delivered", -1), 0);
        for (const auto& a : r.value("assets", Json::array())) {
            EXPECT_EQ(a["status"], "failed") << a.dump();
            EXPECT_FALSE(a.value("reason", "").empty()) << a.dump();
        }
    }
}

// A file that shrinks after it was measured fails, and the run says so with its exit code.
TEST_F(E2eHostile, FileFailedByAShortReadIsNotSuccess) {
    // The reply waits until the picture has shrunk: between its command and its transfer.
    const fs::path release = dir() / "release";
    peers(4, {"--hold-upload-reply", release.string()});
    BatchFolder batch(dir() / "batch");
    batch.picture("a.jpg", 3 * kChunk, 300);
    Child& upload = spawnUpload(
        {"--code", kCode, "--folder", batch.root().string(), "--receipt", "receipt.json"},
        addr22(4));
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const auto& l : journal(deviceJournal(addr22(5)), "command")) {
                if (l["type"] == 1000) return true;
            }
            return false;
        },
        20s));
    fs::resize_file(batch.root() / "images" / "a.jpg", 1000);
    { std::ofstream(release) << "go"; }
    const auto exit = upload.wait(30s);
    ASSERT_TRUE(exit.has_value()) << upload.err();
    EXPECT_EQ(*exit, 4) << upload.err();
    EXPECT_NE(upload.err().find("failed: "), std::string::npos) << upload.err();
    const Json r = receipt();
    ASSERT_TRUE(r.contains("assets"));
    EXPECT_EQ(r["assets"][0]["status"], "failed");
}

// Only new bytes reaching the device hold off the stall limit: not chatter about unknown files,
// not the same bytes sent again and again. And no byte is counted twice.
TEST_F(E2eHostile, StallLimitHoldsAgainstChatterAndResends) {
    struct Case {
        const char* what;
        std::vector<std::string> faults;
        int64_t size;
    };
    const Case cases[] = {
        {"progress messages for a file nobody sends",
         {"--noise-ms", "100", "--delay-reply", "60000"},
         1000},
        {"a device that loses the file at every drop",
         {"--drop-after", "300000", "--drop-times", "100000", "--forget-on-drop"},
         2 * 1000 * 1000},
    };
    int host = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        peers(host, c.faults);
        BatchFolder batch(dir() / ("batch" + std::to_string(host)));
        batch.picture("a.jpg", c.size, 100);
        const auto run = send(batch, host, {"--stall-timeout", "2", "--json"});
        host += 2;
        EXPECT_EQ(run.exit, 3) << run.err;
        const Json r = receipt();
        EXPECT_EQ(r.value("outcome", ""), "stalled");
        EXPECT_LE(r.value("bytes", int64_t{-1}), c.size + 100) << "bytes counted more than once";
        for (const auto& l : run.lines()) {
            if (l.value("event", "") != "progress") continue;
            EXPECT_LE(l.value("batchSent", int64_t{0}), c.size + 100) << l.dump();
            EXPECT_LE(l.value("sent", int64_t{0}), l.value("size", int64_t{0})) << l.dump();
        }
    }
}

// The command goes again, as the device contract says, but after a growing pause, and the log
// gets one line per burst.
TEST_F(E2eHostile, CommandsThatGoAgainPause) {
    struct Case {
        const char* what;
        std::vector<std::string> faults;
        std::string journalEvent;  // one per try
    };
    const Case cases[] = {
        {"a device that accepts and closes", {"--close-on-accept"}, "accepted"},
        {"a breakPoint that is not a number", {"--bad-break-point", "100000"}, "badBreakPoint"},
        {"a reply type that is not final",
         {"--wrong-type", "1005", "--wrong-times", "100000"},
         "wrongType"},
    };
    int host = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(dir() / "app_log.txt");
        peers(host, c.faults);
        BatchFolder batch(dir() / ("batch" + std::to_string(host)));
        batch.picture("a.jpg", 1000, 100);
        const auto run = send(batch, host, {"--stall-timeout", "3"});
        EXPECT_EQ(run.exit, 3) << run.err;
        // 3 s hold pauses of 0.1 + 0.2 + 0.4 + 0.8 + 1.6 s: about six tries, not hundreds.
        const size_t tries = journal(deviceJournal(addr22(host + 1)), c.journalEvent).size();
        host += 2;
        EXPECT_GE(tries, 2u);
        EXPECT_LE(tries, 10u);
        EXPECT_EQ(logCount("设备命令未完成"), 1u);
    }
}

// breakPoint above the size: the device claims files it never got. The summary says what was
// sent (nothing) apart from what the device said it held.
TEST_F(E2eHostile, BreakPointAboveTheSizeIsNotCountedAsSent) {
    peers(30, {"--over-break-point", "1000"});
    BatchFolder batch(dir() / "batch");
    batch.picture("a.jpg", 180000, 5000);
    batch.picture("b.jpg", 180000, 5000);
    const auto run = send(batch, 30);
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_NE(
        run.out.find("uploaded 2 of 2 assets (4 files; sent 0 B, already on the device 361.3 KiB)"),
        std::string::npos)
        << run.out;
    const Json r = receipt();
    EXPECT_EQ(r.value("bytes", int64_t{-1}), 0);
    EXPECT_EQ(r.value("alreadyOnDevice", int64_t{-1}), 2 * (180000 + 5000));
    EXPECT_TRUE(journal(deviceJournal(addr22(31)), "content").empty());
}

// A name that is not UTF-8 skips its asset; a name with control characters reaches the terminal
// escaped; the rest of the batch arrives and the run ends.
TEST_F(E2eHostile, OddNamesSkipTheirAssetAndReachTheTerminalEscaped) {
    peers(40);
    BatchFolder batch(dir() / "batch");
    batch.picture("good.jpg", 2000, 200);
    const std::string notUtf8 = "bad\xff.jpg";
    const std::string escape = "evil\x1b[2J.jpg";
    batch.write(fs::path("images") / notUtf8, 100);
    batch.write(fs::path("thumb") / notUtf8, 10);
    batch.write(fs::path("images") / escape, 100);  // no thumbnail
    const auto run = send(batch, 40, {}, 20s);
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\xff'), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("evil\\x1b[2J.jpg"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("bad\\xff.jpg"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("not valid UTF-8"), std::string::npos) << run.err;
    const Json r = receipt();
    EXPECT_EQ(r.value("delivered", -1), 1);
    EXPECT_EQ(r.value("skipped", -1), 2);
    expectDeliveredIntact(r, deviceOut(addr22(41)));

    // --check names the same problems, escaped too.
    const auto check = upload({"--check", "--folder", batch.root().string()}, addr22(40));
    EXPECT_EQ(check.out.find('\x1b'), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("evil\\x1b[2J.jpg: missing thumbnail"), std::string::npos)
        << check.out;
}

TEST_F(E2eHostile, CodeThatIsNotUtf8FailsTheBindAtOnce) {
    peers(42);
    BatchFolder batch(dir() / "batch");
    batch.picture("a.jpg", 100, 10);
    const auto run =
        upload({"--code", "12\xff", "--folder", batch.root().string()}, addr22(42), 15s);
    EXPECT_EQ(run.exit, 2) << run.err;
    EXPECT_NE(run.err.find("bind failed: the invitation code is not valid UTF-8"),
              std::string::npos)
        << run.err;
}

// The code can come from a file, standard input or the environment instead of the process list.
TEST_F(E2eHostile, CodeFromAFileStandardInputOrTheEnvironment) {
    peers(44);
    BatchFolder batch(dir() / "batch");
    batch.picture("a.jpg", 100, 10);
    { std::ofstream(dir() / "code.txt") << kCode << "\r\n"; }
    const std::string folder = batch.root().string();
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        fs::path in;
        int exit;
    };
    const Case cases[] = {
        {"--code-file", {"--code-file", "code.txt", "--folder", folder}, {}, "/dev/null", 0},
        {"--code-file -", {"--code-file", "-", "--folder", folder}, {}, dir() / "code.txt", 0},
        {"ORVEL_CODE", {"--folder", folder}, {{"ORVEL_CODE", kCode}}, "/dev/null", 0},
        {"a missing code file",
         {"--code-file", "none.txt", "--folder", folder},
         {},
         "/dev/null",
         1},
        {"both --code and --code-file",
         {"--code", "1", "--code-file", "code.txt", "--folder", folder},
         {},
         "/dev/null",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto run = upload(c.args, addr22(44), 20s, c.env, c.in);
        EXPECT_EQ(run.exit, c.exit) << run.err;
    }
    const auto help = upload({"--help"}, addr22(44), 10s);
    EXPECT_EQ(help.exit, 0);
    EXPECT_NE(help.out.find("--code-file FILE"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("preferred"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("  4 "), std::string::npos) << help.out;
}

}  // namespace
}  // namespace orvel::e2e
