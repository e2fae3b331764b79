/*
 * Blocks system sleep while hold is in force. On Windows, ExecutionState sets the calling thread's
 * execution state. Elsewhere, InhibitorProcess spawns the inhibitor with a pipe as its standard
 * input and keeps the child's pid and the pipe's write end; release closes the pipe, then ends and
 * reaps the child. Both remember whether they hold, so repeated calls do nothing and destruction
 * releases.
 */
#include "app/pages/keep_awake.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

extern char** environ;
#endif

namespace orvel {

#ifdef _WIN32

namespace {

class ExecutionState final : public KeepAwake {
  public:
    ~ExecutionState() override { release(); }
    void hold() override {
        if (_held) return;
        // A zero return means the call failed, so _held stays false and a later release does
        // nothing.
        _held = ::SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) != 0;
    }
    void release() override {
        if (!_held) return;
        ::SetThreadExecutionState(ES_CONTINUOUS);
        _held = false;
    }

  private:
    bool _held = false;
};

}  // namespace

std::unique_ptr<KeepAwake> makeSystemKeepAwake() {
    return std::make_unique<ExecutionState>();
}

#else

InhibitorProcess::InhibitorProcess(std::string program) : _program(std::move(program)) {}

InhibitorProcess::~InhibitorProcess() {
    release();
}

void InhibitorProcess::hold() {
    if (_pid > 0) return;
    int fds[2];
    // O_CLOEXEC keeps both ends out of the child. The dup2 below onto descriptor 0 does not copy
    // the flag, so only that copy is inherited.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Nothing else of ours (sockets to the device above all) may live on in the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The host blocks the quit signals in every thread; the child must be able to take them.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> words{_program,       "--what=sleep",
                                   "--who=orvel",  std::string("--why=") + kWhy,
                                   "--mode=block", "cat"};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int failed =
        posix_spawnp(&pid, _program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(fds[0]);
    if (failed != 0) {
        ::close(fds[1]);  // no inhibitor on this system: nothing to hold
        return;
    }
    _pid = pid;
    _pipe = fds[1];
}

void InhibitorProcess::release() {
    if (_pid <= 0) return;
    ::close(_pipe);  // `cat` sees the end of its input
    _pipe = -1;
    ::kill(_pid, SIGTERM);
    // Reaped within a second; a child that ignores the request is ended for good.
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
        const pid_t done = ::waitpid(_pid, &status, WNOHANG);
        // The loop stops once the child is reaped, or when waitpid fails for any reason other than
        // an interruption.
        if (done == _pid || (done < 0 && errno != EINTR)) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(_pid, SIGKILL);
            while (::waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        // Polling every 2 ms makes about 500 tries within the one-second deadline, all on the
        // calling thread.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    _pid = -1;
}

std::unique_ptr<KeepAwake> makeSystemKeepAwake() {
    return std::make_unique<InhibitorProcess>();
}

#endif

}  // namespace orvel
