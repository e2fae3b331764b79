// End-to-end harness: the real orvel-upload and orvel-sim programs as child processes on
// loopback, a batch folder of generated files, and readers for their journals and receipts.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace orvel::e2e {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr int64_t kChunk = 131072;

std::string slurp(const fs::path& file);
std::vector<Json> jsonLines(const std::string& text);  // lines that are not JSON are skipped
std::vector<Json> journal(const fs::path& file, const std::string& event = {});

// Polls a condition until it holds or the limit passes; true when it held.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// One program started with posix_spawn (argv, no shell), its standard output and error going
// to files. A child still running when this is destroyed is killed.
class Child {
  public:
    Child(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& outFile,
          const fs::path& errFile, const std::map<std::string, std::string>& env = {},
          const fs::path& inFile = "/dev/null");
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return _pid; }
    bool running() const { return !_exit.has_value(); }
    void signal(int sig) const;
    // The exit code (128 + signal when killed by one), or nothing if still running at the limit.
    std::optional<int> wait(std::chrono::milliseconds limit);
    // SIGTERM, a short grace, then SIGKILL.
    void stop();
    std::string out() const { return slurp(_outFile); }
    std::string err() const { return slurp(_errFile); }

  private:
    bool _reap(bool block);

    pid_t _pid = -1;
    int _pidfd = -1;
    std::optional<int> _exit;
    fs::path _outFile, _errFile;
};

struct UploadRun {
    std::optional<int> exit;  // nothing when it had to be killed at the limit
    std::string out, err;
    std::vector<Json> lines() const { return jsonLines(out); }
};

// A batch in the images / thumb / videos layout, filled with random bytes of chosen sizes.
class BatchFolder {
  public:
    explicit BatchFolder(fs::path root);
    const fs::path& root() const { return _root; }
    // images/NAME and, unless thumbSize is negative, thumb/NAME.
    void picture(const std::string& name, int64_t size, int64_t thumbSize);
    // videos/NAME, its cover images/ID.jpg and the cover's thumbnail thumb/ID.jpg.
    void video(const std::string& name, int64_t size, int64_t coverSize, int64_t thumbSize);
    void write(const fs::path& relative, int64_t size);

  private:
    fs::path _root;
    uint64_t _seed = 1;
};

// A temporary folder per test plus the programs it started; everything is stopped and removed
// at the end. Each test picks its own addresses in 127.0.3.0/24.
class E2eTest : public ::testing::Test {
  protected:
    static std::string addr(int host) { return "127.0.3." + std::to_string(host); }

    void SetUp() override;
    void TearDown() override;

    fs::path dir() const { return _dir; }
    // orvel-sim device on ADDR:8081 storing under deviceOut(ADDR), journal deviceJournal(ADDR).
    Child& startDevice(const std::string& address, const std::vector<std::string>& faults = {});
    Child& startMgmt(const std::string& address, const std::vector<std::string>& tokens,
                     const std::vector<std::string>& options = {});
    fs::path deviceOut(const std::string& address) const { return _dir / ("device-" + address); }
    fs::path deviceJournal(const std::string& address) const {
        return _dir / ("device-" + address + ".jsonl");
    }
    fs::path mgmtJournal(const std::string& address) const {
        return _dir / ("mgmt-" + address + ".jsonl");
    }
    // Management server and device on host and host + 1, the code bound to that device.
    void startPeers(int host, const std::vector<std::string>& deviceFaults = {});
    static constexpr const char* kCode = "246810";

    // Starts orvel-upload with ORVEL_HOST_AUTO = mgmtAddress (plus `env`), working in the test's
    // folder, its standard input read from `inFile`.
    Child& spawnUpload(const std::vector<std::string>& args, const std::string& mgmtAddress,
                       const std::map<std::string, std::string>& env = {},
                       const fs::path& inFile = "/dev/null");
    UploadRun upload(const std::vector<std::string>& args, const std::string& mgmtAddress,
                     std::chrono::milliseconds limit = 60s,
                     const std::map<std::string, std::string>& env = {},
                     const fs::path& inFile = "/dev/null");

    fs::path _dir;
    std::vector<std::unique_ptr<Child>> _children;
    int _spawned = 0;
};

// Every file the receipt lists as delivered is byte-identical at <out>/<kind>/<deviceName>.
void expectDeliveredIntact(const Json& receipt, const fs::path& deviceOut);
// The journal's content runs of every file are contiguous: each starts where the previous one
// ended, the first at 0, and the last completes the file.
void expectContiguousContent(const std::vector<Json>& journalLines);

}  // namespace orvel::e2e
