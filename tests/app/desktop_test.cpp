// The desktop around the window during an upload: the percentage in the title, the taskbar
// button, the machine kept awake, the flash at the end, the finished card's way to the receipts,
// and the folder kept while the batch runs. Addresses of this file: 127.0.44.1 to 127.0.44.29.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <random>

#include "app/pages/desktop_progress.h"
#include "app/pages/keep_awake.h"
#include "tests/app/page_support.h"

namespace orvel::test {
namespace {

namespace fs = std::filesystem;

const char* stateName(TaskbarState s) {
    switch (s) {
        case TaskbarState::none:
            return "none";
        case TaskbarState::normal:
            return "normal";
        case TaskbarState::paused:
            return "paused";
        case TaskbarState::error:
            return "error";
    }
    return "?";
}

// Records what reaches the desktop, in order, as "title ...", "taskbar <state> <percent>",
// "attention", "awake on|off".
class DesktopHost : public FakeHost {
  public:
    explicit DesktopHost(asio::io_context& io) : FakeHost(io), _io(io) {}

    void setWindowTitle(const std::string& title) override { calls.push_back("title " + title); }
    void setTaskbarProgress(TaskbarState state, double fraction) override {
        std::string line = std::string("taskbar ") + stateName(state);
        if (state != TaskbarState::none)
            line += " " + std::to_string(static_cast<int>(std::lround(fraction * 100)));
        calls.push_back(line);
    }
    void requestAttention() override { calls.push_back("attention"); }
    void keepAwake(bool on) override { calls.push_back(on ? "awake on" : "awake off"); }
    // Answers on a later turn of the loop, as the plug-in's worker does.
    void openUrl(const std::string& url, std::function<void(bool)> done) override {
        urls.push_back(url);
        asio::post(_io, [done = std::move(done), ok = openerAnswers] { done(ok); });
    }

    std::vector<std::string> take() { return std::exchange(calls, {}); }
    std::vector<std::string> only(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& c : calls)
            if (c.rfind(prefix, 0) == 0) out.push_back(c);
        return out;
    }

    std::vector<std::string> calls;
    std::vector<std::string> urls;
    bool openerAnswers = true;

  private:
    asio::io_context& _io;
};

using Calls = std::vector<std::string>;

TEST(DesktopProgressTest, TitleAndTaskbarChangeOnlyWithTheWholePercentAndLetGoAtTheEnd) {
    asio::io_context io;
    DesktopHost host(io);
    DesktopProgress desk(host);
    using End = DesktopProgress::End;
    struct Step {
        const char* what;
        std::function<void()> act;
        Calls calls;
    };
    const Step steps[] = {
        {"before a session", [&] { desk.update(0.5, false); }, {}},
        {"a session begins",
         [&] { desk.begin(); },
         {"awake on", "title orvel — 0%", "taskbar normal 0"}},
        {"under a whole percent", [&] { desk.update(0.0099, false); }, {}},
        {"42%", [&] { desk.update(0.42, false); }, {"title orvel — 42%", "taskbar normal 42"}},
        {"still 42%", [&] { desk.update(0.4299, false); }, {}},
        {"no new byte for a while",
         [&] { desk.update(0.43, true); },
         {"title orvel — 43%", "taskbar paused 43"}},
        {"bytes again", [&] { desk.update(0.43, false); }, {"taskbar normal 43"}},
        {"not a number", [&] { desk.update(std::nan(""), false); }, {}},
        {"beyond the whole",
         [&] { desk.update(1.7, false); },
         {"title orvel — 100%", "taskbar normal 100"}},
        {"a file failed", [&] { desk.fileFailed(); }, {"taskbar error 100"}},
        {"the session fails",
         [&] { desk.end(End::failed); },
         {"awake off", "title orvel", "taskbar error 100", "attention"}},
        {"ended twice", [&] { desk.end(End::failed); }, {}},
        {"after the end", [&] { desk.update(0.9, false); }, {}},
        {"the next session starts afresh",
         [&] { desk.begin(); },
         {"awake on", "title orvel — 0%", "taskbar normal 0"}},
        {"and completes",
         [&] { desk.end(End::complete); },
         {"awake off", "title orvel", "taskbar none", "attention"}},
        {"one the user leaves",
         [&] {
             desk.begin();
             desk.update(0.3, false);
             desk.end(End::left);
         },
         {"awake on", "title orvel — 0%", "taskbar normal 0", "title orvel — 30%",
          "taskbar normal 30", "awake off", "title orvel", "taskbar none"}},
    };
    for (const auto& s : steps) {
        s.act();
        EXPECT_EQ(host.take(), s.calls) << s.what;
    }
    // A screen that goes with a session under way lets the machine sleep again.
    {
        DesktopProgress closing(host);
        closing.begin();
        host.take();
    }
    EXPECT_EQ(host.take(), (Calls{"awake off", "title orvel", "taskbar none"}));
}

TEST(DesktopProgressTest, FileUrlsCarryEveryPathAsOnePath) {
    struct Case {
        std::string path, url;
    };
    const Case cases[] = {
        {"/var/orvel/receipts", "file:///var/orvel/receipts"},
        {"/home/li lei/回执", "file:///home/li%20lei/%E5%9B%9E%E6%89%A7"},
        {"/a/100%#1?x=y&z;'$(rm -rf ~)`\\\"",
         "file:///a/100%25%231%3Fx%3Dy%26z%3B%27%24%28rm%20-rf%20~%29%60%5C%22"},
        {"/tmp/\n-x:y", "file:///tmp/%0A-x%3Ay"},
        {"/", "file:///"},
    };
    for (const auto& c : cases) EXPECT_EQ(fileUrl(c.path), c.url) << c.path;
    // A relative folder is taken from where the program runs.
    EXPECT_EQ(fileUrl("receipts"), fileUrl(fs::current_path() / "receipts"));
}

class DesktopTest : public PageTest {
  protected:
    // Four pictures of three chunks each: enough bytes for many whole percents.
    fs::path makeBatch() {
        const fs::path root = sandbox.dir / "batch";
        std::vector<std::pair<std::string, size_t>> files;
        for (const std::string name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"}) {
            files.emplace_back("images/" + name, 3 * 131072 + 5);
            files.emplace_back("thumb/" + name, 700);
        }
        writeBatch(root, files, 11);
        return root;
    }

    void connectedTo(const std::string& mgmtAddress, const std::string& device,
                     sim::DeviceOptions o) {
        mgmt = startMgmt(mgmtAddress, {"DK=dev-desk@" + device});
        o.listen = at(device, 8081);
        o.out = sandbox.dir / ("device-" + device);
        o.heartbeat = 0ms;
        sim = std::make_unique<DeviceSim>(o);
        auto recording = std::make_unique<DesktopHost>(io);
        desk = recording.get();
        makePage(mgmtAddress, std::move(recording));
        connectWith("DK");
        ASSERT_EQ(page->_connectStatus, ConnectStatus::connected);
        choose(makeBatch().string());
        ASSERT_TRUE(page->_folderSelected);
        desk->take();
    }
    void TearDown() override {
        page.reset();
        sim.reset();
        mgmt.reset();
        PageTest::TearDown();
    }

    std::unique_ptr<MgmtSim> mgmt;
    std::unique_ptr<DeviceSim> sim;
    DesktopHost* desk = nullptr;
};

TEST_F(DesktopTest, ACompleteSessionCountsUpInTheTitleThenLetsGo) {
    connectedTo("127.0.44.1", "127.0.44.2", {});
    page->_uploadFile();
    ASSERT_TRUE(runUntil([&] { return page->_uploadStatus.get() == UploadStatus::end; }, 20000ms));
    EXPECT_EQ(desk->only("awake"), (Calls{"awake on", "awake off"}));
    EXPECT_EQ(desk->only("attention"), Calls{"attention"});
    const Calls titles = desk->only("title ");
    ASSERT_GE(titles.size(), 4u) << ::testing::PrintToString(titles);
    EXPECT_EQ(titles.front(), "title orvel — 0%");
    EXPECT_EQ(titles.back(), "title orvel");
    // Between them the percentage only rises, one title per whole percent, up to the whole.
    int last = -1;
    for (size_t i = 0; i + 1 < titles.size(); ++i) {
        const std::string& t = titles[i];
        ASSERT_EQ(t.rfind("title orvel — ", 0), 0u) << t;
        ASSERT_EQ(t.back(), '%') << t;
        const int percent = std::stoi(t.substr(std::string("title orvel — ").size()));
        EXPECT_GT(percent, last) << ::testing::PrintToString(titles);
        last = percent;
    }
    EXPECT_EQ(last, 100);
    const Calls bar = desk->only("taskbar");
    ASSERT_FALSE(bar.empty());
    EXPECT_EQ(bar.front(), "taskbar normal 0");
    EXPECT_EQ(bar.back(), "taskbar none");
    EXPECT_EQ(std::count_if(bar.begin(), bar.end(),
                            [](const std::string& b) { return b.find("error") != b.npos; }),
              0);
}

// However the session ends before its end, the machine may sleep again, the title is the bare
// one, and only an end the user did not ask for flashes the button.
TEST_F(DesktopTest, EveryOtherEndLetsTheMachineSleepAndTheTitleGo) {
    using End = SessionEnd;
    struct Case {
        const char* what;
        End end;
        const char* lastBar;
        int attention;
    };
    const Case cases[] = {
        {"the window is closed mid-batch", End::closeWindow, "taskbar none", 0},
        {"the device is disconnected mid-batch", End::disconnect, "taskbar none", 0},
        {"the device stops making progress", End::stall, "taskbar error", 1},
    };
    int address = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string mgmtAddress = "127.0.44." + std::to_string(address);
        const std::string device = "127.0.44." + std::to_string(address + 1);
        address += 2;
        connectedTo(mgmtAddress, device, deviceFor(c.end));
        ASSERT_NO_FATAL_FAILURE(
            cutShort(c.end, [&] { EXPECT_EQ(desk->only("awake"), Calls{"awake on"}); }));
        EXPECT_EQ(desk->only("awake"), (Calls{"awake on", "awake off"}));
        EXPECT_EQ(desk->only("title ").back(), "title orvel");
        const std::string lastBar = desk->only("taskbar").back();
        EXPECT_EQ(lastBar.rfind(c.lastBar, 0), 0u) << lastBar;
        EXPECT_EQ(desk->only("attention").size(), size_t(c.attention));
        page.reset();
        sim.reset();
        mgmt.reset();
    }
}

// The finished card opens the folder the session's receipt went to, as one file:// URL however
// the folder is named; an opener that fails says so.
TEST_F(DesktopTest, TheFinishedCardOpensTheReceiptsFolder) {
    const fs::path logs = sandbox.dir / "logs of 李雷 #1";
    setLogFilePath(logs / "app_log.txt");
    connectedTo("127.0.44.21", "127.0.44.22", {});
    EXPECT_FALSE(page->offersReceiptFolder());
    page->_uploadFile();
    EXPECT_FALSE(page->offersReceiptFolder()) << "not while the upload runs";
    ASSERT_TRUE(runUntil([&] { return page->_uploadStatus.get() == UploadStatus::end; }, 20000ms));
    ASSERT_TRUE(page->offersReceiptFolder());
    page->_openReceiptFolder();
    const std::string expected = "file://" + pathToUtf8(logs.parent_path()) +
                                 "/logs%20of%20%E6%9D%8E%E9%9B%B7%20%231/receipts";
    ASSERT_EQ(desk->urls, std::vector<std::string>{expected});
    ASSERT_TRUE(runUntil([&] { return fs::is_directory(logs / "receipts"); }));

    desk->openerAnswers = false;
    const size_t bars = host->bars.size();
    page->_openReceiptFolder();
    ASSERT_TRUE(runUntil([&] { return host->bars.size() > bars; }));
    EXPECT_EQ(host->bars.back(),
              std::string(texts::openReceiptsFailed) + pathToUtf8(logs / "receipts"));
    page.reset();
    setLogFilePath(sandbox.dir / "app_log.txt");
}

// During an upload "选择文件" is refused like a drop: the grid stays the running batch's map.
TEST_F(DesktopTest, AnotherFolderIsRefusedWhileTheBatchRuns) {
    sim::DeviceOptions slow;
    slow.delayReply = 200ms;
    connectedTo("127.0.44.23", "127.0.44.24", slow);
    const std::string batch = page->_folderPath;
    const fs::path other = sandbox.dir / "other";
    fs::create_directories(other / "images");
    std::ofstream(other / "images" / "x.jpg") << "x";
    struct Case {
        const char* what;
        bool pickerOpenFirst;  // the picker was opened before the upload began
    };
    for (const Case c :
         {Case{"pressed during the upload", false}, Case{"answered during the upload", true}}) {
        SCOPED_TRACE(c.what);
        const size_t bars = host->bars.size();
        const int picked = host->picked;
        if (c.pickerOpenFirst) {
            host->answers.push_back(other.string());
            page->_selectFilePath();
        }
        page->_uploadFile();
        ASSERT_TRUE(page->_uploadActive);
        if (!c.pickerOpenFirst) page->_selectFilePath();  // the fake picker has no answer to give
        ASSERT_TRUE(runUntil([&] { return host->bars.size() > bars; }));
        ASSERT_TRUE(runUntil([&] { return !c.pickerOpenFirst || host->picked > picked; }));
        EXPECT_EQ(host->bars.back(), texts::uploadBusy);
        EXPECT_EQ(page->_folderPath, batch);
        EXPECT_FALSE(page->_listing);
        EXPECT_EQ(page->_tiles.tiles().size(), 4u);
        ASSERT_TRUE(runUntil([&] { return !page->_uploadActive; }, 20000ms));
        EXPECT_EQ(page->_uploadStatus.get(), UploadStatus::end);
    }
}

// The machine is kept awake by a systemd-inhibit child: started from an argument vector, with
// nothing of ours but the pipe it waits on, taking signals, and gone once released.
TEST(InhibitorTest, HoldsASleepBlockUntilReleased) {
    Sandbox sandbox;
    const fs::path bin = sandbox.dir / "bin";
    fs::create_directories(bin);
    const fs::path fake = bin / "systemd-inhibit";
    std::ofstream(fake) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args.tmp\"\n"
                           "mv \"$0.args.tmp\" \"$0.args\"\nexec cat\n";
    fs::permissions(fake, fs::perms::owner_all);
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (bin.string() + ":" + oldPath).c_str(), 1);
    // A descriptor of ours that a careless child would keep, and the host's blocked signals.
    const int ours = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(ours, 0);
    sigset_t quit, previous;
    sigemptyset(&quit);
    sigaddset(&quit, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &quit, &previous);

    InhibitorProcess inhibitor;
    inhibitor.hold();
    const pid_t pid = inhibitor.pid();
    ASSERT_GT(pid, 0);
    inhibitor.hold();
    EXPECT_EQ(inhibitor.pid(), pid) << "one block at a time";
    const fs::path args = bin / "systemd-inhibit.args";
    for (int i = 0; i < 500 && !fs::exists(args); ++i) usleep(10000);
    ASSERT_TRUE(fs::exists(args));
    EXPECT_EQ(readFile(args), "--what=sleep\n--who=orvel\n--why=" +
                                  std::string(InhibitorProcess::kWhy) + "\n--mode=block\ncat\n");
    EXPECT_EQ(::kill(pid, 0), 0);
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
    EXPECT_TRUE(fs::exists(fds + "0"));
    EXPECT_FALSE(fs::exists(fds + std::to_string(ours)));
    // The script blocks signals of its own while it runs; the mask it was given is the one it
    // hands to `cat`.
    const std::string comm = "/proc/" + std::to_string(pid) + "/comm";
    for (int i = 0; i < 500 && readFile(comm) != "cat\n"; ++i) usleep(10000);
    ASSERT_EQ(readFile(comm), "cat\n");
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    EXPECT_NE(status.find("SigBlk:\t0000000000000000"), std::string::npos) << status;

    inhibitor.release();
    EXPECT_EQ(inhibitor.pid(), -1);
    errno = 0;
    EXPECT_EQ(::kill(pid, 0), -1) << "the child is ended and reaped";
    EXPECT_EQ(errno, ESRCH);
    inhibitor.release();

    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(ours);
    // Where there is no inhibitor there is nothing to hold, and nothing fails.
    setenv("PATH", bin.string().c_str(), 1);
    fs::remove(fake);
    InhibitorProcess absent;
    absent.hold();
    EXPECT_EQ(absent.pid(), -1);
    absent.release();
    setenv("PATH", oldPath.c_str(), 1);
}

}  // namespace
}  // namespace orvel::test
