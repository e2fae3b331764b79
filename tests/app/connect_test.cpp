// Connecting and disconnecting through the screen, against the management and device
// simulators on loopback. Addresses of this file: 127.0.8.2 to 127.0.8.19.
#include "tests/app/page_support.h"

namespace orvel::test {
namespace {

class ConnectTest : public PageTest {};

// Each failing code must leave the page not connected, with one bar of its text for two seconds
// and the code still in the field, so pressing again resends the same code and fails the same way.
TEST_F(ConnectTest, FailedOutcomesShowTheirTextAndAllowARetry) {
    auto mgmt = startMgmt("127.0.8.2", {"EXP1=expired", "ODD1=code:17"});
    makePage("127.0.8.2");
    struct Case {
        const char* code;
        const char* shown;
    };
    // A code the simulator maps to an unknown result number, and one it does not know at all, both
    // end in the same generic text.
    const Case cases[] = {
        {"EXP1", "The token expired"},
        {"ODD1", "undefine error"},
        {"nobody-knows", "undefine error"},  // the simulator answers 404
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // Cleared for each case so that the size check and the two-entry comparison below see only
        // this case's bars.
        host->bars.clear();
        connectWith(c.code);
        EXPECT_EQ(page->_connectStatus, ConnectStatus::notConnect);
        ASSERT_EQ(host->bars.size(), 1u);
        EXPECT_EQ(host->bars[0], c.shown);
        EXPECT_EQ(host->barDurations.back(), 2000ms);
        EXPECT_EQ(page->_codeController, c.code);  // kept for the retry
        EXPECT_STREQ(page->titleText(), "建立连接");
        // "连接" works again: a second attempt reaches the engine and ends the same way.
        connectWith(c.code);
        EXPECT_EQ(host->bars, (std::vector<std::string>{c.shown, c.shown}));
    }
    // Every case asked twice, so the server must have seen each code twice, in case order; a
    // single entry would mean the retry never left the page.
    EXPECT_EQ(tokensAt("127.0.8.2"), (std::vector<std::string>{"EXP1", "EXP1", "ODD1", "ODD1",
                                                               "nobody-knows", "nobody-knows"}));
}

TEST_F(ConnectTest, UnreachableServerEndsAsConnectFail) {
    // With nothing answering, the page shows the network bar, and the log gets its own failure
    // line.
    makePage("127.0.8.9");  // nothing listens there
    connectWith("C1");
    EXPECT_EQ(page->_connectStatus, ConnectStatus::notConnect);
    EXPECT_EQ(host->bars, std::vector<std::string>{"there is no network "});
    EXPECT_NE(sandbox.log().find("连接失败,请检查网络"), std::string::npos);
}

TEST_F(ConnectTest, NewIpIsFollowedWithTheSameCodeAndTheSecondAnswerIsShown) {
    // The first server answers with a redirect. The page must ask the named server with the
    // unchanged code, then connect to the device and address that the second server returns.
    auto first = startMgmt("127.0.8.3", {"CODE42=redirect:127.0.8.4"});
    auto second = startMgmt("127.0.8.4", {"CODE42=dev-second@127.0.8.5"});
    auto device = startDevice("127.0.8.5");
    makePage("127.0.8.3");
    connectWith("CODE42");

    EXPECT_EQ(page->_connectStatus, ConnectStatus::connected);
    EXPECT_EQ(page->_xid, "dev-second");
    EXPECT_EQ(page->_ip, "127.0.8.5");
    EXPECT_STREQ(page->titleText(), "文件上传");
    EXPECT_TRUE(host->bars.empty());
    EXPECT_EQ(tokensAt("127.0.8.3"), std::vector<std::string>{"CODE42"});
    EXPECT_EQ(tokensAt("127.0.8.4"), std::vector<std::string>{"CODE42"});
    // The second call named the new server; the device link was opened.
    EXPECT_EQ(sandbox.count("设备在自动选择服务器,进行切换==========="), 1u);
    EXPECT_TRUE(runUntil([&] { return !journal(deviceJournal("127.0.8.5"), "accepted").empty(); }));
}

TEST_F(ConnectTest, EndlessRedirectionsEndAsConnectFail) {
    // Two servers that redirect to each other never yield a device, so the page has to stop after
    // kMaxServerRedirects further questions and report it like an unreachable server.
    auto a = startMgmt("127.0.8.6", {"LOOP=redirect:127.0.8.7"});
    auto b = startMgmt("127.0.8.7", {"LOOP=redirect:127.0.8.6"});
    makePage("127.0.8.6");
    connectWith("LOOP");
    EXPECT_EQ(page->_connectStatus, ConnectStatus::notConnect);
    EXPECT_EQ(host->bars, std::vector<std::string>{"there is no network "});
    // The first question plus five redirections were asked, no more.
    EXPECT_EQ(tokensAt("127.0.8.6").size() + tokensAt("127.0.8.7").size(),
              size_t(1 + kMaxServerRedirects));
}

TEST_F(ConnectTest, EmptyCodeShowsTheDialogAndSendsNothingButBlanksAreACode) {
    auto mgmt = startMgmt("127.0.8.8", {});
    makePage("127.0.8.8");
    // Calling _connect directly with an empty field checks the dialog path on its own; the token
    // list below shows nothing reached the server for it.
    page->_codeController = "";
    page->_connect();
    ASSERT_EQ(host->dialogs.size(), 1u);
    EXPECT_EQ(host->dialogs[0].title, "连接错误");
    EXPECT_EQ(host->dialogs[0].text, "邀请码为空!");
    EXPECT_EQ(host->dialogs[0].button, "确定");
    EXPECT_EQ(page->_connectStatus, ConnectStatus::notConnect);
    EXPECT_STREQ(page->titleText(), "建立连接");

    // Only the truly empty string counts as empty: three spaces are neither trimmed nor refused,
    // so no second dialog appears.
    connectWith("   ");  // sent as typed
    EXPECT_EQ(host->dialogs.size(), 1u);
    EXPECT_EQ(tokensAt("127.0.8.8"), std::vector<std::string>{"   "});
}

TEST_F(ConnectTest, SecondPressWhileConnectingStartsNothing) {
    // The silent server takes the question but never answers, which holds the page in the
    // connecting state long enough to press again.
    auto mgmt = startMgmt("127.0.8.10", {}, /*silent=*/true);
    makePage("127.0.8.10");
    page->_codeController = "WAIT1";
    page->_connect();
    EXPECT_EQ(page->_connectStatus, ConnectStatus::connecting);
    ASSERT_TRUE(runUntil([&] { return tokensAt("127.0.8.10").size() == 1; }));
    // While connecting, neither a repeated press nor an empty code may start a second request; the
    // single token checked below proves it.
    page->_connect();
    page->_codeController = "";
    page->_connect();  // not even the empty-code dialog while connecting
    EXPECT_TRUE(host->dialogs.empty());
    // The silent server never answers: the attempt ends after the reply limit.
    ASSERT_TRUE(
        runUntil([&] { return page->_connectStatus == ConnectStatus::notConnect; }, 8000ms));
    EXPECT_EQ(tokensAt("127.0.8.10"), std::vector<std::string>{"WAIT1"});
    EXPECT_EQ(host->bars, std::vector<std::string>{"there is no network "});
}

TEST_F(ConnectTest, AnErrorInsteadOfAnOutcomeIsLoggedAndReturnsToNotConnect) {
    makePage("127.0.8.11");
    // The co_return after the throw is never reached, but it makes the lambda a coroutine, so the
    // error is raised inside its body. The page must then log it as an error, show the generic bar
    // and stay not connected.
    page->_connector = [](std::string, std::string) -> Awaitable<Json> {
        throw std::runtime_error("bind blew up");
        co_return Json::object();
    };
    connectWith("X1");
    EXPECT_EQ(page->_connectStatus, ConnectStatus::notConnect);
    EXPECT_EQ(host->bars, std::vector<std::string>{"undefine error"});
    const std::string log = sandbox.log();
    EXPECT_NE(log.find(": ERROR - "), std::string::npos) << log;
    EXPECT_NE(log.find("bind blew up"), std::string::npos) << log;
}

// After a connection with a folder chosen and an upload part-way through, disconnecting must clear
// the folder, code, upload status and progress, redraw the page, close the device link, and still
// let another code connect to a different device.
TEST_F(ConnectTest, DisconnectResetsTheScreenAndTheNextConnectShowsTheNewDevice) {
    auto mgmt = startMgmt("127.0.8.12", {"ONE=dev-one@127.0.8.13", "TWO=dev-two@127.0.8.14"});
    auto d1 = startDevice("127.0.8.13");
    auto d2 = startDevice("127.0.8.14");
    makePage("127.0.8.12");
    connectWith("ONE");
    ASSERT_EQ(page->_connectStatus, ConnectStatus::connected);
    EXPECT_EQ(page->_xid, "dev-one");

    // Some connected state to be reset.
    const auto folder = sandbox.dir / "batch";
    std::filesystem::create_directories(folder / "images");
    std::ofstream(folder / "images" / "a.jpg") << "x";
    choose(folder.string());
    ASSERT_TRUE(page->_folderSelected);
    // A session with one asset five bytes into a ten-byte file gives asset index 0 and offset 5,
    // which disconnecting must reset to -1 and 0.
    page->_beginSession();
    auto item = std::make_shared<UploadItem>();
    item->filePath = folder / "images" / "a.jpg";
    item->fileId = 1;
    item->fileSize = 10;
    item->assetId = "a";
    item->picture = "a.jpg";
    page->onUploadEvent(event::AssetStarted{0, "a", "a.jpg", item});
    page->onUploadEvent(event::FileProgress{0, item, 5, 5});
    ASSERT_EQ(page->currentAssetIndex(), 0);
    ASSERT_EQ(page->currentFileOffset(), 5);
    host->bars.clear();

    const int redrawsBefore = host->redraws;
    page->_disconnect();
    EXPECT_EQ(page->_connectStatus, ConnectStatus::notConnect);
    EXPECT_FALSE(page->_folderSelected);
    EXPECT_EQ(page->_folderPath, "");
    EXPECT_TRUE(page->_subfolderPaths.empty());
    EXPECT_TRUE(page->_subfolderFiles.empty());
    EXPECT_EQ(page->_codeController, "");
    EXPECT_EQ(page->_uploadStatus.get(), UploadStatus::wait);
    EXPECT_EQ(page->currentAssetIndex(), -1);
    EXPECT_EQ(page->currentFileOffset(), 0);
    EXPECT_EQ(page->_xid, "dev-one");  // kept, not shown
    EXPECT_STREQ(page->titleText(), "建立连接");
    EXPECT_GT(host->redraws, redrawsBefore);
    EXPECT_EQ(host->bars, std::vector<std::string>{"断开连接"});
    // The device link was closed.
    EXPECT_TRUE(runUntil([&] { return !journal(deviceJournal("127.0.8.13"), "closed").empty(); }));

    // A different code on the same server now reaches the second device.
    connectWith("TWO");
    EXPECT_EQ(page->_connectStatus, ConnectStatus::connected);
    EXPECT_EQ(page->_xid, "dev-two");
    EXPECT_EQ(page->_ip, "127.0.8.14");
}

}  // namespace
}  // namespace orvel::test
