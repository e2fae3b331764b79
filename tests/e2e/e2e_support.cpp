/*
 * Implements the end-to-end harness: file and JSON-lines readers, a polling wait, child processes,
 * generated batch folders and the per-test fixture. SetUp makes a random temporary folder.
 * startDevice and startMgmt run the simulator through startServer, which waits for "listening on"
 * in its stdout. spawnUpload and upload run the uploader in the same folder, with ORVEL_HOST_AUTO
 * and XDG_STATE_HOME set. Each Child's stdout and stderr go to files that out() and err() reread
 * on every call. TearDown stops children newest first and deletes the folder unless the test
 * failed or ORVEL_E2E_KEEP is set.
 */
#include "tests/e2e/e2e_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

// The parent's environment, copied into each child's.
extern char** environ;

namespace orvel::e2e {

std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<Json> jsonLines(const std::string& text) {
    std::vector<Json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        // Parsing without exceptions turns a malformed line into a discarded value, which is
        // dropped instead of failing the test.
        auto j = Json::parse(line, nullptr, false);
        if (!j.is_discarded()) lines.push_back(std::move(j));
    }
    return lines;
}

// An empty event keeps every line. Otherwise only lines whose "event" equals it are kept.
std::vector<Json> journal(const fs::path& file, const std::string& event) {
    std::vector<Json> lines;
    for (auto& j : jsonLines(slurp(file))) {
        if (event.empty() || j.value("event", "") == event) lines.push_back(std::move(j));
    }
    return lines;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The condition is tried before the deadline check, so one that already holds returns true
        // even with a zero limit.
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

Child::Child(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& outFile,
             const fs::path& errFile, const std::map<std::string, std::string>& env,
             const fs::path& inFile)
    : _outFile(outFile), _errFile(errFile) {
    std::vector<char*> args;
    // These point into argv's strings, which outlive the posix_spawn call below.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const auto name = entry.substr(0, entry.find('='));
        // Parent entries named in `env` are dropped, so each override replaces the variable and
        // never appears twice.
        if (env.count(name) == 0) envText.push_back(entry);
    }
    for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 0, 1 and 2 are opened in the child, so it reads inFile and truncates its output
    // files at each start.
    posix_spawn_file_actions_addopen(&actions, 0, inFile.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // The working folder is changed in the child, so relative paths the child gets resolve there.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    // The child starts with default signal handling whatever the test runner set up.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // These four get default handling and the mask is emptied.
    for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // posix_spawn, not posix_spawnp, so args[0] must be a path; PATH is not searched.
    const int rc = posix_spawn(&_pid, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        _pid = -1;
        // Recording 127 makes running() false, so wait, signal and the destructor never act on pid
        // -1.
        _exit = 127;
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
        return;
    }
    // If pidfd_open fails, _pidfd stays negative and wait falls back to polling every 10 ms.
    _pidfd = static_cast<int>(syscall(SYS_pidfd_open, _pid, 0));
}

Child::~Child() {
    if (running()) {
        ::kill(_pid, SIGKILL);
        // The blocking reap after SIGKILL leaves no zombie behind.
        _reap(true);
    }
    if (_pidfd >= 0) ::close(_pidfd);
}

void Child::signal(int sig) const {
    // After the exit is recorded the pid may belong to another process, so no signal is sent.
    if (!_exit) ::kill(_pid, sig);
}

bool Child::_reap(bool block) {
    if (_exit) return true;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs, and the exit stays unset.
    const pid_t r = ::waitpid(_pid, &status, block ? 0 : WNOHANG);
    if (r != _pid) return false;
    // Death by a signal maps to 128 + its number, for example SIGKILL (9) gives 137 and SIGTERM
    // (15) gives 143.
    _exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!_reap(false)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The limit is checked only after a reap attempt, so a child that has already ended is
        // reported even with a zero limit.
        if (left.count() <= 0) return std::nullopt;
        if (_pidfd >= 0) {
            // The pidfd becomes readable when the process ends.
            pollfd p{_pidfd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
        }
    }
    return _exit;
}

void Child::stop() {
    if (!running()) return;
    signal(SIGTERM);
    // Three seconds for SIGTERM, then SIGKILL with five more.
    if (!wait(3s)) {
        signal(SIGKILL);
        wait(5s);
    }
}

BatchFolder::BatchFolder(fs::path root) : _root(std::move(root)) {
    // The three subfolders are created even if nothing is written into them.
    for (const char* sub : {"images", "thumb", "videos"}) fs::create_directories(_root / sub);
}

void BatchFolder::write(const fs::path& relative, int64_t size) {
    // The per-folder counter gives each file its own stream, so files differ from each other yet
    // are the same on every run with the same calls.
    std::mt19937_64 random(_seed++ * 0x9E3779B97F4A7C15ull);
    std::string bytes(static_cast<size_t>(size), '\0');
    for (size_t i = 0; i < bytes.size(); i += 8) {
        const uint64_t v = random();
        // Eight random bytes per step. The last step copies only what is left, for example 5 bytes
        // of a 13-byte file. A size of 0 writes an empty file.
        std::memcpy(bytes.data() + i, &v, std::min<size_t>(8, bytes.size() - i));
    }
    std::ofstream out(_root / relative, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void BatchFolder::picture(const std::string& name, int64_t size, int64_t thumbSize) {
    write(fs::path("images") / fs::u8path(name), size);
    // A negative thumbSize leaves the asset without a thumbnail. 0 still writes an empty one.
    if (thumbSize >= 0) write(fs::path("thumb") / fs::u8path(name), thumbSize);
}

void BatchFolder::video(const std::string& name, int64_t size, int64_t coverSize,
                        int64_t thumbSize) {
    // Everything before the first dot: "video_1.mp4" gives images/video_1.jpg and
    // thumb/video_1.jpg.
    const std::string id = name.substr(0, name.find('.'));
    write(fs::path("videos") / fs::u8path(name), size);
    picture(id + ".jpg", coverSize, thumbSize);
}

void E2eTest::SetUp() {
    std::random_device rd;
    // Two random_device values make clashes between parallel test processes unlikely.
    _dir = fs::temp_directory_path() / ("orvel-e2e-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(_dir);
}

void E2eTest::TearDown() {
    // Newest first, so uploaders stop before the servers they talk to.
    for (auto it = _children.rbegin(); it != _children.rend(); ++it) (*it)->stop();
    _children.clear();
    std::error_code ec;
    // ORVEL_E2E_KEEP=1 keeps every test's folder (programs' output, journals, device files).
    if (!HasFailure() && std::getenv("ORVEL_E2E_KEEP") == nullptr)
        fs::remove_all(_dir, ec);
    else
        std::cerr << "e2e: kept " << _dir << " for inspection\n";
}

static Child& startServer(std::vector<std::unique_ptr<Child>>& children, const fs::path& dir,
                          const std::vector<std::string>& argv, const std::string& label) {
    children.push_back(
        std::make_unique<Child>(argv, dir, dir / (label + ".out"), dir / (label + ".err")));
    Child& c = *children.back();
    const bool up = waitUntil(
        [&] { return !c.running() || c.out().find("listening on") != std::string::npos; }, 20s);
    // EXPECT rather than ASSERT: the test goes on and fails later with its own message.
    EXPECT_TRUE(up && c.running()) << label << " did not start: " << c.err();
    return c;
}

Child& E2eTest::startDevice(const std::string& address, const std::vector<std::string>& faults) {
    std::vector<std::string> argv{ORVEL_SIM_BINARY, "device",
                                  "--listen",       address,
                                  "--out",          deviceOut(address).string(),
                                  "--journal",      deviceJournal(address).string()};
    argv.insert(argv.end(), faults.begin(), faults.end());
    return startServer(_children, _dir, argv, "device-" + address);
}

Child& E2eTest::startMgmt(const std::string& address, const std::vector<std::string>& tokens,
                          const std::vector<std::string>& options) {
    std::vector<std::string> argv{ORVEL_SIM_BINARY, "mgmt",      "--listen",
                                  address,          "--journal", mgmtJournal(address).string()};
    for (const auto& t : tokens) {
        argv.push_back("--token");
        argv.push_back(t);
    }
    argv.insert(argv.end(), options.begin(), options.end());
    return startServer(_children, _dir, argv, "mgmt-" + address);
}

void E2eTest::startPeers(int host, const std::vector<std::string>& deviceFaults) {
    startDevice(addr(host + 1), deviceFaults);
    // The management server on host hands out kCode for device E2E-XID on host + 1.
    startMgmt(addr(host), {std::string(kCode) + "=E2E-XID@" + addr(host + 1)});
}

Child& E2eTest::spawnUpload(const std::vector<std::string>& args, const std::string& mgmtAddress,
                            const std::map<std::string, std::string>& env, const fs::path& inFile) {
    std::vector<std::string> argv{ORVEL_UPLOAD_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    // A per-test counter gives each run its own .out and .err files.
    const std::string label = "upload-" + std::to_string(++_spawned);
    auto vars = env;
    // The given management address always wins over any ORVEL_HOST_AUTO in `env`.
    vars["ORVEL_HOST_AUTO"] = mgmtAddress;
    // Batch journals go into the test's folder, never into the user's own.
    if (vars.count("XDG_STATE_HOME") == 0) vars["XDG_STATE_HOME"] = (_dir / "state").string();
    _children.push_back(std::make_unique<Child>(argv, _dir, _dir / (label + ".out"),
                                                _dir / (label + ".err"), vars, inFile));
    return *_children.back();
}

UploadRun E2eTest::upload(const std::vector<std::string>& args, const std::string& mgmtAddress,
                          std::chrono::milliseconds limit,
                          const std::map<std::string, std::string>& env, const fs::path& inFile) {
    Child& c = spawnUpload(args, mgmtAddress, env, inFile);
    UploadRun run;
    run.exit = c.wait(limit);
    // On timeout the child is killed, and its output is still collected for the failure message.
    if (!run.exit) {
        ADD_FAILURE() << "orvel-upload still running after " << limit.count() << " ms";
        c.signal(SIGKILL);
        c.wait(5s);
    }
    run.out = c.out();
    run.err = c.err();
    return run;
}

void expectDeliveredIntact(const Json& receipt, const fs::path& deviceOut) {
    ASSERT_TRUE(receipt.contains("assets")) << receipt.dump();
    for (const auto& asset : receipt["assets"]) {
        // Only delivered assets are compared; skipped ones have no files on the device.
        if (asset["status"] != "delivered") continue;
        for (const auto& f : asset["files"]) {
            const auto source = fs::u8path(f["source"].get<std::string>());
            const auto stored = deviceOut / f["kind"].get<std::string>() /
                                fs::u8path(f["deviceName"].get<std::string>());
            ASSERT_TRUE(fs::exists(stored)) << stored << " missing for " << source;
            EXPECT_EQ(fs::file_size(stored), fs::file_size(source)) << source;
            EXPECT_TRUE(slurp(stored) == slurp(source)) << source << " differs from " << stored;
        }
    }
}

void expectContiguousContent(const std::vector<Json>& lines) {
    // A file's first content run is compared with next's default of 0, so it must start at offset
    // 0.
    std::map<std::string, int64_t> next;  // file -> offset the next run must start at
    std::map<std::string, int64_t> size;
    for (const auto& l : lines) {
        const std::string event = l.value("event", "");
        if (event == "breakPoint") size[l["file"]] = l["fileSize"];
        if (event != "content") continue;
        const std::string file = l["file"];
        const int64_t offset = l["offset"], bytes = l["bytes"];
        EXPECT_EQ(offset, next[file])
            << file << ": a run starts at " << offset << " instead of where the device stopped";
        // For example, runs 0 + 131072 and then 131072 + 5 end at 131077, which must equal that
        // file's fileSize from breakPoint.
        next[file] = offset + bytes;
    }
    EXPECT_FALSE(next.empty()) << "no content in the journal";
    for (const auto& [file, end] : next) EXPECT_EQ(end, size[file]) << file << " was not completed";
}

}  // namespace orvel::e2e
