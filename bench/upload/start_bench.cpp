// Time from starting orvel-upload to the first byte of its session start (1009) at the device:
// process start, bind at the management server, device connect, first command. This program
// plays the device itself (a listener on ADDR:8081) so the moment of arrival is measured on the
// same clock as the spawn; the management server is a running `orvel-sim mgmt`.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim_codec.hpp"

// The inherited environment, copied into the child's below.
extern char** environ;

using namespace orvel::sim;
using Clock = std::chrono::steady_clock;

namespace {

// Keeps the type of the first frame that is not a heartbeat. The value -1 means none has come yet.
struct FirstCommand : FrameSink {
    std::int32_t type = -1;
    bool onFrame(const Frame& f) override {
        if (f.flag == kBinFlag && f.type == kHeartbeatType) return true;
        type = f.type;
        return false;
    }
};

// Exits the whole program on failure. SO_REUSEADDR lets a new run bind port 8081 again while
// earlier connections still linger.
int listenOn(const char* address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(8081);
    if (::inet_pton(AF_INET, address, &sa.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0) {
        std::perror("start_bench: listen");
        std::exit(1);
    }
    return fd;
}

// One run: milliseconds from spawn to the first byte of the 1009 frame, or a negative value.
double once(int listener, const std::vector<std::string>& argv, const std::string& mgmt) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The child gets ORVEL_HOST_AUTO pointed at the management server. Any inherited entry is
    // dropped (16 is the length of the prefix), so only this one is seen.
    std::vector<std::string> envText{"ORVEL_HOST_AUTO=" + mgmt};
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "ORVEL_HOST_AUTO=", 16) != 0) envText.push_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's output goes to /dev/null.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    // The clock starts just before the spawn. posix_spawn takes args[0] as a path and does no PATH
    // search.
    const auto t0 = Clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
        std::perror("start_bench: spawn");
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);

    double ms = -1;
    pollfd p{listener, POLLIN, 0};
    // The client has 10 s to connect, or the run returns -1. Either way the child is killed and
    // reaped afterwards, so each run starts a fresh process.
    if (::poll(&p, 1, 10000) == 1) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        FrameDecoder decoder;
        FirstCommand first;
        Clock::time_point frameStart{};
        std::uint8_t buffer[4096];
        pollfd q{fd, POLLIN, 0};
        while (first.type == -1 && ::poll(&q, 1, 10000) == 1) {
            // The time is taken after poll and before the read, which is the moment the bytes were
            // there.
            const auto now = Clock::now();
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            // The start time is set only at a read that begins a new frame. A 1009 frame split
            // over several reads is therefore timed from its first piece.
            if (!decoder.midFrame()) frameStart = now;
            decoder.feed(ByteView(buffer, static_cast<std::size_t>(n)), first);
        }
        if (first.type == 1009)
            ms = std::chrono::duration<double, std::milli>(frameStart - t0).count();
        else
            std::fprintf(stderr, "start_bench: first command was %d, not 1009\n", first.type);
        ::close(fd);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s UPLOAD_BIN MGMT_ADDR DEVICE_ADDR FOLDER [RUNS] [CODE]\n",
                     argv[0]);
        return 1;
    }
    // Defaults: 20 counted runs, and "135790" passed as --code.
    const int runs = argc > 5 ? std::atoi(argv[5]) : 20;
    const std::string code = argc > 6 ? argv[6] : "135790";
    const int listener = listenOn(argv[3]);
    const std::vector<std::string> upload{argv[1], "--code", code, "--folder", argv[4]};
    std::vector<double> times;
    once(listener, upload, argv[2]);  // warm the page cache; not counted
    for (int i = 0; i < runs; ++i) {
        const double ms = once(listener, upload, argv[2]);
        if (ms < 0) {
            std::fprintf(stderr, "start_bench: run %d got no session start\n", i + 1);
            return 1;
        }
        times.push_back(ms);
    }
    std::sort(times.begin(), times.end());
    // With 20 runs this is the mean of the sorted times[9] and times[10]. With 21 runs it is
    // times[10].
    const double median = times.size() % 2
                              ? times[times.size() / 2]
                              : (times[times.size() / 2 - 1] + times[times.size() / 2]) / 2;
    std::printf("start to first byte of 1009: median %.1f ms (min %.1f, max %.1f, %d runs)\n",
                median, times.front(), times.back(), runs);
    return 0;
}
