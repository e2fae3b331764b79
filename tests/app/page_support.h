// Helpers for the screen's tests: a fake PageHost that records what the screen shows, the
// simulators running on threads of their own as real loopback peers, and a fixture that builds
// a fresh screen on the test's event loop.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/pages/upload_page.h"
#include "core/base/timing.h"
#include "core/upload/utils.h"
#include "sim_device.hpp"
#include "sim_mgmt.hpp"
#include "tests/support/loop.h"

namespace orvel::test {

using namespace std::chrono_literals;

class FakeHost : public PageHost {
  public:
    explicit FakeHost(asio::io_context& io) : _io(io) {}

    void showMessageBar(const std::string& text, std::chrono::milliseconds duration) override {
        bars.push_back(text);
        barDurations.push_back(duration);
    }
    void dismissMessageBar() override { ++dismissed; }
    void showDialog(const std::string& title, const std::string& text,
                    const std::string& button) override {
        dialogs.push_back({title, text, button});
    }
    // Answers with the next queued choice on a later turn of the loop, as a real picker does.
    void pickFolder(std::function<void(std::optional<std::string>)> done) override {
        ASSERT_FALSE(answers.empty()) << "the test gave the picker no answer";
        auto answer = answers.front();
        answers.pop_front();
        asio::post(_io, [this, done = std::move(done), answer] {
            done(answer);
            ++picked;
        });
    }
    void redraw() override { ++redraws; }
    void addGlyphs(const std::string& text) override { glyphs += text; }

    struct Dialog {
        std::string title, text, button;
    };
    std::vector<std::string> bars;
    std::vector<std::chrono::milliseconds> barDurations;
    std::vector<Dialog> dialogs;
    std::deque<std::optional<std::string>> answers;
    int redraws = 0;
    int dismissed = 0;
    int picked = 0;  // picker answers handled
    std::string glyphs;

  private:
    asio::io_context& _io;
};

// One simulator on a private loop thread: a peer that is not the code under test.
template <class Server, class Options>
class RunningSim {
  public:
    explicit RunningSim(Options options) {
        _server = std::make_unique<Server>(_io, std::move(options));
        _server->start();
        _thread = std::thread([this] { _io.run(); });
    }
    ~RunningSim() {
        asio::post(_io, [this] {
            _server->stop();
            _io.stop();
        });
        _thread.join();
    }

  private:
    asio::io_context _io{1};
    std::unique_ptr<Server> _server;
    std::thread _thread;
};

// A batch folder for a page test: each (path below root, size) filled with random bytes from one
// seed. Returns the files written, in the table's order.
inline std::vector<std::filesystem::path> writeBatch(
    const std::filesystem::path& root, const std::vector<std::pair<std::string, size_t>>& files,
    unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<std::filesystem::path> written;
    for (const auto& [name, size] : files) {
        std::filesystem::create_directories((root / name).parent_path());
        std::string bytes(size, '\0');
        for (auto& c : bytes) c = static_cast<char>(gen() & 0xFF);
        std::ofstream(root / name, std::ios::binary) << bytes;
        written.push_back(root / name);
    }
    return written;
}

using MgmtSim = RunningSim<sim::MgmtServer, sim::MgmtOptions>;
using DeviceSim = RunningSim<sim::DeviceServer, sim::DeviceOptions>;

inline asio::ip::tcp::endpoint at(const std::string& address, uint16_t port) {
    return {asio::ip::make_address(address), port};
}

// The journal's lines of one event kind.
inline std::vector<Json> journal(const std::filesystem::path& file, const std::string& event) {
    std::vector<Json> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        Json entry = Json::parse(line, nullptr, false);
        if (entry.is_object() && entry.value("event", "") == event) out.push_back(entry);
    }
    return out;
}

class PageTest : public LoopTest {
  protected:
    void SetUp() override {
        LoopTest::SetUp();
        timing().apiReplyTimeout = 1500ms;
        timing().connectPollInterval = 50ms;
        Utils::reset();
    }
    void TearDown() override {
        page.reset();
        Utils::reset();
        unsetenv("ORVEL_HOST_AUTO");
        LoopTest::TearDown();
    }

    // A screen whose upload engine asks the management server at `mgmtAddress`.
    void makePage(const std::string& mgmtAddress, std::unique_ptr<FakeHost> own = nullptr) {
        page.reset();
        Utils::reset();
        setenv("ORVEL_HOST_AUTO", mgmtAddress.c_str(), 1);
        host = own ? std::move(own) : std::make_unique<FakeHost>(io);
        page = std::make_unique<UploadPageState>(*host, [this] { return clock; });
        // Batch journals stay in the test's own folder, one state folder for every page of it.
        page->_journalDir = sandbox.dir / "journals";
    }

    std::unique_ptr<MgmtSim> startMgmt(const std::string& address, std::vector<std::string> rules,
                                       bool silent = false) {
        sim::MgmtOptions o;
        o.listen = at(address, 8083);
        for (const auto& text : rules) {
            std::string error;
            auto rule = sim::parseTokenRule(text, error);
            EXPECT_TRUE(rule) << text << ": " << error;
            if (rule) o.tokens.push_back(*rule);
        }
        o.silent = silent;
        o.heartbeat = 0ms;
        o.journal = (sandbox.dir / ("mgmt-" + address + ".jsonl")).string();
        return std::make_unique<MgmtSim>(o);
    }

    std::unique_ptr<DeviceSim> startDevice(const std::string& address) {
        sim::DeviceOptions o;
        o.listen = at(address, 8081);
        o.out = sandbox.dir / ("device-" + address);
        o.heartbeat = 0ms;
        o.journal = deviceJournal(address).string();
        return std::make_unique<DeviceSim>(o);
    }
    std::filesystem::path mgmtJournal(const std::string& address) const {
        return sandbox.dir / ("mgmt-" + address + ".jsonl");
    }
    std::filesystem::path deviceJournal(const std::string& address) const {
        return sandbox.dir / ("device-" + address + ".jsonl");
    }
    // Tokens of the bind requests a management simulator received, in order.
    std::vector<std::string> tokensAt(const std::string& address) const {
        std::vector<std::string> out;
        for (const auto& r : journal(mgmtJournal(address), "request"))
            out.push_back(r["body"].value("token", "<none>"));
        return out;
    }

    // Types the code, presses "连接" and waits until the attempt has ended.
    void connectWith(const std::string& code) {
        page->_codeController = code;
        page->_connect();
        ASSERT_TRUE(
            runUntil([&] { return page->_connectStatus != ConnectStatus::connecting; }, 8000ms));
    }

    // Lets the picker answer `folder`, presses "选择文件" and waits until the folder is listed
    // and checked.
    void choose(const std::optional<std::string>& folder) {
        host->answers.push_back(folder);
        const int before = host->picked;
        page->_selectFilePath();
        // The listing runs on the page's worker; its result reaches the loop later.
        ASSERT_TRUE(
            runUntil([&] { return host->picked > before && !page->_listing && !page->_checking; }));
    }

    enum class SessionEnd { closeWindow, disconnect, stall };
    // A device slow enough for a session to be caught mid-batch; for a stall, one that answers
    // every upload-file message, never usefully.
    static sim::DeviceOptions deviceFor(SessionEnd end) {
        sim::DeviceOptions o;
        if (end == SessionEnd::stall) {
            o.wrongType = 4242;
            o.wrongTimes = 1000000;
            o.delayReply = 20ms;
        } else {
            o.delayReply = 300ms;
        }
        return o;
    }
    // Presses "上传" on a page connected to a device made by deviceFor(end), calls `sending` once
    // an asset is under way, then ends the session that way (the page is gone after closeWindow).
    void cutShort(SessionEnd end, const std::function<void()>& sending = {}) {
        if (end == SessionEnd::stall) {
            clock = UploadPageState::Clock::now();
            page->_stallLimit = 1500ms;
        }
        page->_uploadFile();
        ASSERT_TRUE(runUntil([&] { return page->currentAssetIndex() >= 0; }, 10000ms));
        if (sending) sending();
        switch (end) {
            case SessionEnd::closeWindow:
                page.reset();
                break;
            case SessionEnd::disconnect:
                page->_disconnect();
                break;
            case SessionEnd::stall:
                ASSERT_TRUE(runUntil(
                    [&] {
                        clock = UploadPageState::Clock::now();
                        return !page->_uploadActive;
                    },
                    15000ms));
                break;
        }
    }

    std::unique_ptr<FakeHost> host;
    std::unique_ptr<UploadPageState> page;
    UploadPageState::Clock::time_point clock{};
};

}  // namespace orvel::test
