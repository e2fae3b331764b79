#include "core/base/print.h"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#ifndef _WIN32
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

#include "core/base/global.h"
#include "tests/support/sandbox.h"

namespace orvel {
namespace {

std::chrono::system_clock::time_point localMoment(int micros) {
    std::tm t{};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 4;
    t.tm_mday = 6;
    t.tm_hour = 9;
    t.tm_min = 3;
    t.tm_sec = 7;
    t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&t)) +
           std::chrono::microseconds(micros);
}

TEST(PrintChannel, TimestampHasThreeOrSixFractionDigits) {
    EXPECT_EQ(formatTimestamp(localMoment(42517)), "2024-05-06 09:03:07.042517");
    EXPECT_EQ(formatTimestamp(localMoment(42000)), "2024-05-06 09:03:07.042");
    EXPECT_EQ(formatTimestamp(localMoment(0)), "2024-05-06 09:03:07.000");
    EXPECT_EQ(formatTimestamp(localMoment(999999)), "2024-05-06 09:03:07.999999");
}

TEST(PrintChannel, AppendsEntriesAndKeepsEarlierOnes) {
    test::Sandbox sandbox;
    const auto path = sandbox.dir / "app_log.txt";
    {
        std::ofstream old(path, std::ios::binary);
        old << "earlier run\n";
    }
    ASSERT_TRUE(ensureLogFile());
    logPrint("连接设备===============");
    logPrint("ends with a break\n");
    const std::string log = test::readFile(path);
    ASSERT_TRUE(log.starts_with("earlier run\n"));
    const auto first = log.find('\n') + 1;
    // "<timestamp>: <text>\n", timestamp of 23 or 26 characters.
    const auto colon = log.find(": ", first);
    const auto stampLength = colon - first;
    EXPECT_TRUE(stampLength == 23 || stampLength == 26) << log;
    EXPECT_NE(log.find(": 连接设备===============\n"), std::string::npos);
    // A line break of the text is escaped: only the entry's own line feed ends it.
    EXPECT_TRUE(log.ends_with(": ends with a break\\n\n"));
}

TEST(PrintChannel, ControlCharactersCannotForgeEntries) {
    test::Sandbox sandbox;
    logPrint("xid=d1\n2024-01-01 00:00:00.000: forged \x1b[31mred\r 中文 é");
    logError("bad\nERROR", "#0 main\n#1 start");
    logPrint("socket send error:x", " \n stack: #0 a\n#1 b");
    const std::string log = sandbox.log();
    EXPECT_NE(log.find(": xid=d1\\n2024-01-01 00:00:00.000: forged \\x1b[31mred\\r 中文 é\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(": ERROR - bad\\nERROR\n#0 main\n#1 start\n"), std::string::npos) << log;
    // Our own stack trace keeps its lines.
    EXPECT_NE(log.find(": socket send error:x \n stack: #0 a\n#1 b\n"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

TEST(PrintChannel, PeerDataIsCutAndRateLimited) {
    test::Sandbox sandbox;
    const LogLimits saved = logLimits();
    logLimits().peerTextBytes = 16;
    logLimits().peerBurstBytes = 4000;
    logLimits().peerBytesPerSecond = 20000;
    resetPeerLogBudget();

    EXPECT_EQ(peerText(std::string(100, 'p')), std::string(16, 'p') + "... (84 bytes left out)");
    EXPECT_EQ(peerText("short"), "short");

    // A flood: the budget lets through what it holds plus its refill, and everything else is
    // counted; our own entries are never held back.
    const std::string entry(200, 'n');
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) logPeerPrint("notify " + entry);
    logPrint("own entry during the flood");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const size_t passed = sandbox.count("notify " + entry);
    const size_t lineSize = 26 + 2 + 7 + 200 + 1;  // at most: timestamp, ": ", text, "\n"
    EXPECT_GE(passed, 4000 / lineSize);
    EXPECT_LE(passed * (lineSize - 3), 4000 + took.count() * 20000 + lineSize) << passed;
    EXPECT_LT(passed, 200u) << took.count();
    EXPECT_EQ(sandbox.count("own entry during the flood"), 1u);

    // What was left out is reported: before the next peer entry that passes, or once the budget
    // is full again. One line per stretch of left-out entries, and every entry counted once.
    const auto reported = [&](size_t* lines) {
        const std::string log = sandbox.log();
        const std::string marker = ": log limit: ";
        size_t sum = 0;
        *lines = 0;
        for (auto pos = log.find(marker); pos != std::string::npos;
             pos = log.find(marker, pos + 1)) {
            sum += std::stoul(log.substr(pos + marker.size()));
            ++*lines;
            EXPECT_NE(log.find(" bytes) with peer data left out\n", pos), std::string::npos);
        }
        return sum;
    };
    size_t lines = 0;
    ASSERT_TRUE([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (reported(&lines) != 200 - passed) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(
                std::chrono::milliseconds(20));  // the refill is time itself
            logPrint("own entry");
        }
        return true;
    }()) << sandbox.log();
    EXPECT_LE(lines, 1 + passed - 4000 / lineSize);

    logLimits() = saved;
    resetPeerLogBudget();
}

#ifdef __linux__
// Links of this process's open descriptors that point at path.
size_t openDescriptorsOf(const std::filesystem::path& path) {
    size_t n = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(fd.path(), ec);
        if (!ec && target == path) ++n;
    }
    return n;
}

TEST(PrintChannel, LogStaysOpenWritesThroughAndFollowsThePath) {
    test::Sandbox sandbox;
    const auto first = std::filesystem::canonical(sandbox.dir) / "one.txt";
    const auto second = std::filesystem::canonical(sandbox.dir) / "two.txt";
    setLogFilePath(first);
    logPrint("entry one");
    // On disk before the call returned, with the file still open for the next entry.
    EXPECT_NE(test::readFile(first).find(": entry one\n"), std::string::npos);
    EXPECT_EQ(openDescriptorsOf(first), 1u);
    logPrint("entry two");
    EXPECT_EQ(openDescriptorsOf(first), 1u);

    setLogFilePath(second);
    logPrint("entry three");
    EXPECT_EQ(openDescriptorsOf(first), 0u);
    EXPECT_EQ(openDescriptorsOf(second), 1u);
    EXPECT_EQ(test::readFile(first).find("entry three"), std::string::npos);
    EXPECT_NE(test::readFile(second).find(": entry three\n"), std::string::npos);
    EXPECT_EQ(sandbox.count("entry"), 0u);  // app_log.txt of the sandbox got nothing
}
#endif

#ifndef _WIN32
// With buffering on, entries are written together, and every way a run ends after a flush point
// keeps them: an exit, a crash, a kill after an error entry, after flushLog() or after the flush
// interval. Each case runs in a child process that logs three entries and then ends its way.
TEST(PrintChannel, BufferedEntriesReachTheFileAtExitCrashAndFlushPoints) {
    enum class End { exit, abort, killAfterFlush, killAfterError, killAfterInterval, killAtOnce };
    struct Case {
        const char* name;
        End end;
        bool kept;  // the entries are in the file afterwards
    };
    const Case cases[] = {
        {"exit", End::exit, true},
        {"crash (abort)", End::abort, true},
        {"killed after flushLog()", End::killAfterFlush, true},
        {"killed after an error entry", End::killAfterError, true},
        {"killed after the flush interval", End::killAfterInterval, true},
        // Before any flush point they are still in memory: they are gathered, not written one by
        // one.
        {"killed before any flush point", End::killAtOnce, false},
    };
    test::Sandbox sandbox;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path =
            sandbox.dir / (std::string("child-") + std::to_string(int(c.end)) + ".txt");
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            setLogFilePath(path);
            const bool shortInterval = c.end == End::killAfterInterval;
            enableLogBuffering(shortInterval ? std::chrono::milliseconds(20)
                                             : std::chrono::minutes(1));
            for (int i = 1; i <= 3; ++i) logPrint("entry " + std::to_string(i));
            switch (c.end) {
                case End::exit:
                    std::exit(0);
                case End::abort:
                    std::abort();
                case End::killAfterFlush:
                    flushLog();
                    break;
                case End::killAfterError:
                    logError("boom", "#0 main");
                    break;
                case End::killAfterInterval:
                case End::killAtOnce:
                    break;
            }
            (void)!::write(ready[1], "r", 1);
            ::pause();  // until killed
            _exit(3);
        }
        ::close(ready[1]);
        if (c.end != End::exit && c.end != End::abort) {
            pollfd p{ready[0], POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the child did not log";
            if (c.end == End::killAfterInterval) {
                // Written by the flusher within its interval: wait (bounded) until it shows.
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (test::readFile(path).find(": entry 3\n") == std::string::npos &&
                       std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            }
            ::kill(child, SIGKILL);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ::close(ready[0]);
        const std::string log = test::readFile(path);
        for (int i = 1; i <= 3; ++i) {
            const bool there = log.find(": entry " + std::to_string(i) + "\n") != std::string::npos;
            EXPECT_EQ(there, c.kept) << "entry " << i << " in:\n" << log;
        }
        if (c.end == End::killAfterError) {
            EXPECT_NE(log.find(": ERROR - boom\n#0 main\n"), std::string::npos);
        }
    }
}
#endif

TEST(PrintChannel, ErrorEntryLayout) {
    test::Sandbox sandbox;
    logError("Bad state: boom", "#0 main\n#1 start");
    const std::string log = sandbox.log();
    const auto pos = log.find(": ERROR - Bad state: boom\n#0 main\n#1 start\n");
    ASSERT_NE(pos, std::string::npos) << log;
    EXPECT_TRUE(log.ends_with("#1 start\n"));
}

TEST(PrintChannel, CreatesMissingFoldersForTheLog) {
    test::Sandbox sandbox;
    setLogFilePath(sandbox.dir / "a" / "b" / "app_log.txt");
    EXPECT_TRUE(ensureLogFile());
    EXPECT_TRUE(std::filesystem::exists(sandbox.dir / "a" / "b" / "app_log.txt"));
}

TEST(Enumerations, TextFormsAndCodes) {
    EXPECT_EQ(toText(ConnectStatus::connected), "ConnectStatus.connected");
    EXPECT_EQ(toText(UploadStatus::end), "UploadStatus.end");
    EXPECT_EQ(toText(OrvelAssetType::video), "OrvelAssetType.video");
    EXPECT_EQ(assetTypeCode(OrvelAssetType::image), 0);
    EXPECT_EQ(assetTypeCode(OrvelAssetType::thumbImage), 1);
    EXPECT_EQ(assetTypeCode(OrvelAssetType::video), 3);
    EXPECT_EQ(assetTypeDisplayText(OrvelAssetType::thumbImage), "缩略图");
    EXPECT_LT(static_cast<int>(UploadStatus::wait), static_cast<int>(UploadStatus::uploading));
    EXPECT_LT(static_cast<int>(UploadStatus::uploading), static_cast<int>(UploadStatus::end));
}

}  // namespace
}  // namespace orvel
