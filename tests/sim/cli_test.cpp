/*
 * Tests the simulator's command line in two ways. The parse functions are called directly with
 * argument lists and must either return an error naming a given option or phrase, or fill the
 * options struct with the parsed values. The built binary is also started with posix_spawn, with
 * its stdout and stderr captured through pipes, so that exit codes and the device's announcement
 * line can be checked. For each child, call spawn, then readUntil, then waitExit, because waitExit
 * reaps the process and closes both pipe ends.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sim_cli.hpp"
#include "sim_support.hpp"

// Declared here so posix_spawn can hand the child this process's environment.
extern char** environ;

namespace orvel::sim::test {
namespace {

TEST(SimCli, RefusesBadUsageWithAMessage) {
    struct Case {
        const char* command;
        std::vector<std::string> args;
        const char* mentions;
    };
    const Case cases[] = {
        {"mgmt", {}, "--listen"},
        {"mgmt", {"--listen", "nowhere"}, "bad address"},
        {"mgmt", {"--listen", "127.0.2.1:99999"}, "bad port"},
        {"mgmt", {"--listen", "127.0.2.1", "--token", "abc"}, "--token"},
        {"mgmt", {"--listen", "127.0.2.1", "--bogus"}, "unknown option"},
        {"mgmt", {"--listen"}, "needs a value"},
        {"mgmt", {"--listen", "127.0.2.1", "--silent=yes"}, "takes no value"},
        {"device", {"--listen", "127.0.2.1"}, "--out"},
        {"device", {"--out", "x"}, "--listen"},
        {"device", {"--listen", "127.0.2.1", "--sink", "--drop-after", "0"}, "--drop-after"},
        {"device", {"--listen", "127.0.2.1", "--sink", "--drop-times", "2"}, "--drop-after"},
        {"device", {"--listen", "127.0.2.1", "--sink", "--wrong-times", "2"}, "--wrong-type"},
        {"device", {"--listen", "127.0.2.1", "--sink", "--delay-reply", "-5"}, "--delay-reply"},
        {"batch", {}, "--out"},
        {"batch", {"--out", "d", "--size", "640"}, "WxH"},
        {"batch", {"--out", "d", "--pictures", "0", "--videos", "0"}, "nothing"},
        {"demo", {"--mgmt", "not an address"}, "bad address"},
    };
    // Each command name picks its own parser and options struct, and any name other than mgmt,
    // device or batch goes to the demo parser. The check only asks that the error contain the
    // phrase, so the wording around it may change.
    for (const auto& c : cases) {
        std::string error;
        std::string command = c.command;
        if (command == "mgmt") {
            MgmtOptions o;
            error = parseMgmtArgs(c.args, o);
        } else if (command == "device") {
            DeviceOptions o;
            error = parseDeviceArgs(c.args, o);
        } else if (command == "batch") {
            BatchOptions o;
            error = parseBatchArgs(c.args, o);
        } else {
            DemoOptions o;
            error = parseDemoArgs(c.args, o);
        }
        EXPECT_NE(error.find(c.mentions), std::string::npos)
            << command << " " << (c.args.empty() ? "" : c.args[0]) << ": \"" << error << "\"";
    }
}

TEST(SimCli, ParsesDeviceFaultsAndAddresses) {
    DeviceOptions o;
    ASSERT_EQ(parseDeviceArgs({"--listen=127.0.2.5", "--out", "/tmp/x", "--drop-after", "4096",
                               "--drop-times", "3", "--delay-reply", "250", "--lose-confirm", "2",
                               "--wrong-type", "1005", "--journal", "j.jsonl"},
                              o),
              "");
    // No port was given, so the device address takes 8081, while parseEndpoint below fills in 8083
    // from kMgmtPort.
    EXPECT_EQ(toText(o.listen), "127.0.2.5:8081");
    EXPECT_EQ(o.out, "/tmp/x");
    EXPECT_EQ(o.dropAfter, 4096);
    EXPECT_EQ(o.dropTimes, 3);
    EXPECT_EQ(o.delayReply.count(), 250);
    EXPECT_EQ(o.loseConfirm, 2);
    EXPECT_EQ(o.wrongType, 1005);
    EXPECT_EQ(o.wrongTimes, 1);  // one wrong answer unless told otherwise
    EXPECT_EQ(o.journal, "j.jsonl");

    struct Case {
        const char* text;
        const char* want;
    };
    // IPv6 addresses come out in brackets whether or not the input had them, which keeps the port
    // separator unambiguous.
    const Case cases[] = {{"127.0.2.9", "127.0.2.9:8083"},
                          {"127.0.2.9:9000", "127.0.2.9:9000"},
                          {"::1", "[::1]:8083"},
                          {"[::1]:7000", "[::1]:7000"}};
    for (const auto& c : cases) {
        std::string error;
        auto at = parseEndpoint(c.text, kMgmtPort, error);
        ASSERT_TRUE(at) << c.text << ": " << error;
        EXPECT_EQ(toText(*at), c.want);
    }
}

// The real program: bad usage exits 1, and a device announces itself on the fixed port.
struct Child {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};

Child spawn(const std::vector<std::string>& args) {
    int out[2], err[2];
    // O_CLOEXEC keeps the original pipe descriptors out of the child; the dup2 actions below give
    // it stdout and stderr as copies that survive exec.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    // argv[0] is the binary's own path. The const_cast is needed because posix_spawn takes char*,
    // and the strings in args must outlive the call.
    std::vector<char*> argv{const_cast<char*>(ORVEL_SIM_BINARY)};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Child child;
    EXPECT_EQ(posix_spawn(&child.pid, ORVEL_SIM_BINARY, &actions, nullptr, argv.data(), environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    // The parent has closed its write ends, so once the child exits a read on these returns end of
    // stream.
    child.out = out[0];
    child.err = err[0];
    return child;
}

// Reads until the text appears, end of stream, or the limit.
std::string readUntil(int fd, const std::string& want, std::chrono::milliseconds limit) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Because the whole buffer is searched, text split across several reads still matches. On
    // timeout or end of stream, the text read so far is returned even if it lacks want.
    while (got.find(want) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd pfd{fd, POLLIN, 0};
        // Each poll waits only for the time left until the shared deadline, so the total wait
        // stays near limit.
        if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[512];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

int waitExit(Child& child) {
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ::close(child.out);
    ::close(child.err);
    // A child ended by a signal has no exit status and is reported as -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SimProgram, BadUsageExitsOneWithAClearMessage) {
    struct Case {
        std::vector<std::string> args;
        const char* mentions;
    };
    const Case cases[] = {{{}, "missing command"},
                          {{"fly"}, "unknown command"},
                          {{"device", "--listen", "127.0.2.40"}, "--out"}};
    for (const auto& c : cases) {
        Child child = spawn(c.args);
        // stderr is read up to the usage text before waiting, because waitExit closes the pipe.
        std::string err = readUntil(child.err, "usage:", 5s);
        EXPECT_EQ(waitExit(child), 1);
        EXPECT_NE(err.find(c.mentions), std::string::npos) << err;
    }
}

TEST(SimProgram, DeviceAnnouncesItselfAndAnswersOnTheFixedPort) {
    Sandbox sandbox;
    Child child =
        spawn({"device", "--listen", "127.0.2.41", "--out", (sandbox.path() / "o").string()});
    // The first line on stdout is the announcement, and it carries the fixed device port even
    // though only an address was given.
    std::string line = readUntil(child.out, "\n", 10s);
    EXPECT_NE(line.find("listening on 127.0.2.41:8081"), std::string::npos) << line;
    {
        // The peer lives in its own block, so its connection is closed before the child is told to
        // stop.
        RawPeer peer({asio::ip::make_address("127.0.2.41"), kDevicePort});
        peer.send(encodeWithId(1011, 3, asBytes("{}")));
        auto reply = peer.next();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->type, 1011);
    }
    ::kill(child.pid, SIGTERM);
    // SIGTERM must end the device with a normal exit of status 0; death by the signal would show
    // here as -1.
    EXPECT_EQ(waitExit(child), 0);
}

}  // namespace
}  // namespace orvel::sim::test
