/*
 * Tests where state and output files go. userStateDir() takes XDG_STATE_HOME only when it is
 * absolute, otherwise HOME plus .local/state when HOME is absolute, appends orvel, and gives an
 * empty path when neither applies. The OutputFolder fixture points XDG_STATE_HOME into a sandbox
 * and changes the working directory. Its tests check that the log and bare output names stay in a
 * writable working directory, move to the state folder when it is not writable, and fail without
 * throwing when neither place works. EnvValue restores each variable it touches, so cases do not
 * leak into each other.
 */
#include "core/base/state_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/base/print.h"
#include "tests/support/sandbox.h"

namespace orvel {
namespace {
namespace fs = std::filesystem;

// Sets or clears an environment variable for the life of the object.
class EnvValue {
  public:
    // The old value is read before it is overwritten. A nullopt value unsets the variable rather
    // than setting it empty.
    EnvValue(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~EnvValue() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    // Only the pointer is kept, so the name must outlive the object; every use here passes a
    // literal.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(UserStateDir, FollowsXdgStateHomeThenHome) {
    struct Case {
        std::optional<std::string> xdg, home;
        std::string expected;
    } cases[] = {
        {"/x/state", "/home/u", "/x/state/orvel"},
        {std::nullopt, "/home/u", "/home/u/.local/state/orvel"},
        {"", "/home/u", "/home/u/.local/state/orvel"},
        // A relative value is not a base directory; it must not land back in the working dir.
        {"state", "/home/u", "/home/u/.local/state/orvel"},
        {"state", "home", ""},
        {std::nullopt, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        // Both objects are destroyed at the end of each iteration, so the real environment is back
        // before the next case sets its own.
        EnvValue xdg("XDG_STATE_HOME", c.xdg), home("HOME", c.home);
        EXPECT_EQ(userStateDir(), fs::path(c.expected))
            << "XDG_STATE_HOME=" << c.xdg.value_or("(unset)")
            << " HOME=" << c.home.value_or("(unset)");
    }
}

// Runs with the working directory somewhere else and the state home in a sandbox.
class OutputFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        old_ = fs::current_path();
        // state_ is declared after sandbox_ and so is destroyed first, restoring XDG_STATE_HOME
        // before the sandbox goes away.
        state_.emplace("XDG_STATE_HOME", (sandbox_.dir / "state").string());
    }
    void TearDown() override {
        // The working directory must leave the sandbox before the sandbox is deleted, and the log
        // path goes back to the bare name so later tests do not write into the removed folder.
        fs::current_path(old_);
        setLogFilePath("app_log.txt");
    }
    // A working directory that nobody, root included, can create files in: it was removed.
    void enterRemovedFolder() {
        const fs::path gone = sandbox_.dir / "gone";
        fs::create_directories(gone);
        fs::current_path(gone);
        // An empty directory can be removed while it is the current directory; the process stays
        // in it, and creating any file relative to it then fails.
        fs::remove(gone);
    }
    fs::path stateFolder() const { return sandbox_.dir / "state" / "orvel"; }

    test::Sandbox sandbox_;
    fs::path old_;
    std::optional<EnvValue> state_;
};

TEST_F(OutputFolder, LogGoesToTheStateFolderWhenTheWorkingDirCannotBeWritten) {
    enterRemovedFolder();
    setLogFilePath("app_log.txt");
    ASSERT_TRUE(ensureLogFile());
    logPrint("installed copy");
    EXPECT_EQ(logFilePath(), stateFolder() / "app_log.txt");
    EXPECT_NE(test::readFile(stateFolder() / "app_log.txt").find(": installed copy\n"),
              std::string::npos);
}

TEST_F(OutputFolder, LogStaysInAWritableWorkingDir) {
    const fs::path work = sandbox_.dir / "work";
    fs::create_directories(work);
    fs::current_path(work);
    setLogFilePath("app_log.txt");
    ASSERT_TRUE(ensureLogFile());
    logPrint("portable copy");
    EXPECT_EQ(logFilePath(), fs::path("app_log.txt"));
    EXPECT_NE(test::readFile(work / "app_log.txt").find(": portable copy\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(sandbox_.dir / "state")) << "nothing is left outside the working dir";
    // Only app_log.txt may remain, so whatever was written to test the directory for writing must
    // have been deleted.
    EXPECT_EQ(std::distance(fs::directory_iterator(work), fs::directory_iterator()), 1)
        << "the probe file was left behind";
}

TEST_F(OutputFolder, OnlyBareNamesAreMoved) {
    enterRemovedFolder();
    struct Case {
        fs::path given, expected;
    } cases[] = {
        {"receipt.json", stateFolder() / "receipt.json"},
        {"out/receipt.json", "out/receipt.json"},
        {"./receipt.json", "./receipt.json"},
        {"/tmp/x/receipt.json", "/tmp/x/receipt.json"},
    };
    // Only a name with no directory part is moved: "./receipt.json", a subfolder and an absolute
    // path come back unchanged.
    for (const Case& c : cases) EXPECT_EQ(placeOutput(c.given), c.expected) << c.given;
}

TEST_F(OutputFolder, NoWritablePlaceKeepsTheNameAndFailsQuietly) {
    enterRemovedFolder();
    // A state home that cannot be created either: its parent is a file.
    const fs::path file = sandbox_.dir / "file";
    std::ofstream(file) << "x";
    // This local object is destroyed before the fixture's state_, so the sandbox value is restored
    // first and the original value last.
    EnvValue xdg("XDG_STATE_HOME", file.string());
    EXPECT_EQ(outputFolder(), fs::path());
    setLogFilePath("app_log.txt");
    EXPECT_FALSE(ensureLogFile());
    logPrint("nowhere to go");  // must not throw
}

}  // namespace
}  // namespace orvel
