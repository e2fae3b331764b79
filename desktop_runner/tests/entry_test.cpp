// The process entry, run as a real process (win_orvel_double.exe: the runner's entry linked
// against the engine double), with the double's log read back from a file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

class EntryTest : public testing::Test {
  protected:
    // GetTempFileNameW with 0 creates an empty file under a fresh name, giving each test its own
    // log for the child to append to.
    void SetUp() override {
        wchar_t dir[MAX_PATH];
        GetTempPathW(MAX_PATH, dir);
        wchar_t file[MAX_PATH];
        GetTempFileNameW(dir, L"orv", 0, file);
        logPath = file;
    }
    void TearDown() override { DeleteFileW(logPath.c_str()); }

    std::vector<std::string> logLines() const {
        std::ifstream in{std::filesystem::path(logPath)};
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // The command is the quoted path of win_orvel_double.exe beside this binary plus tail, so tail
    // must begin with a space. The log variable is added to every run.
    ChildResult run(const std::wstring& tail, EnvironmentOverrides environment) const {
        environment.emplace_back(L"ORVEL_DOUBLE_LOG", logPath);
        return RunChild(Quoted(ProgramBeside(L"win_orvel_double.exe")) + tail, environment);
    }

    std::wstring logPath;
};

TEST_F(EntryTest, RunsUntilClosedAndExitsZero) {
    // Autoclose makes the child present a frame and close its own window, so it can exit without a
    // user.
    const ChildResult child = run(L" a \"b c\"", {{L"ORVEL_DOUBLE_AUTOCLOSE", L"1"}});
    ASSERT_TRUE(child.finished);
    EXPECT_EQ(child.exitCode, 0u) << child.err;

    const std::vector<std::string> lines = logLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(),
              "engine assets=data\\assets icu=data\\icudtl.dat module=data\\app.so entry= argc=2 "
              "[a] [b c]");
    // 1280 x 720 logical units at (10, 10): the view gets the client area of that window.
    EXPECT_EQ(lines.at(1).rfind("view_controller ", 0), 0u) << lines.at(1);
    // The last two lines show that the frame ran while the window was visible, then the controller
    // was destroyed while its parent still existed.
    const std::vector<std::string> tail(lines.end() - 2, lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"after_frame visible=1",
                                              "destroy_view_controller parent_alive=1"}));
}

TEST_F(EntryTest, ViewFailureExitsOneWithoutWindow) {
    const ChildResult child = run(L"", {{L"ORVEL_DOUBLE_FAIL_VIEW", L"1"}});
    ASSERT_TRUE(child.finished);
    EXPECT_EQ(child.exitCode, 1u);
    EXPECT_NE(child.err.find("Failed to create view controller."), std::string::npos) << child.err;
    const std::vector<std::string> lines = logLines();
    // Exactly two lines: after the failure there is no registrar request, no frame callback and no
    // controller to destroy.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "engine assets=data\\assets icu=data\\icudtl.dat module=data\\app.so entry= argc=0");
    EXPECT_EQ(lines[1], "view_controller failed");
}

}  // namespace
