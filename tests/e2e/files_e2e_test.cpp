// The dry run looks at every file as the upload would open it: a thumbnail, cover or folder that
// is a link, or a file that is not a regular file, is named as a problem, never counted as sent.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/e2e/e2e_support.h"

namespace orvel::e2e {
namespace {

// Nothing listens here: the dry run never reaches the network.
const std::string kNowhere = "127.0.23.250";

class E2eFiles : public E2eTest {};

TEST_F(E2eFiles, CheckNamesLinksAndFilesThatAreNotRegular) {
    const fs::path secret = dir() / "private" / "secret.jpg";
    fs::create_directories(secret.parent_path());
    { std::ofstream(secret) << "not for the device"; }

    BatchFolder files(dir() / "files");
    files.picture("ok.jpg", 1000, 100);
    files.picture("p1.jpg", 1000, -1);
    fs::create_symlink(secret, files.root() / "thumb" / "p1.jpg");
    files.video("video_1.mp4", 5000, 300, 30);
    fs::remove(files.root() / "images" / "video_1.jpg");
    fs::create_symlink(secret, files.root() / "images" / "video_1.jpg");
    files.picture("f.jpg", 1000, -1);
    ASSERT_EQ(mkfifo((files.root() / "thumb" / "f.jpg").c_str(), 0600), 0);

    BatchFolder folder(dir() / "folder");
    folder.picture("a.jpg", 1000, -1);
    fs::remove(folder.root() / "thumb");
    fs::create_directories(dir() / "elsewhere");
    { std::ofstream(dir() / "elsewhere" / "a.jpg") << "thumbnail from elsewhere"; }
    fs::create_symlink(dir() / "elsewhere", folder.root() / "thumb");

    struct Case {
        fs::path root;
        std::vector<std::string> problems;
    };
    const Case cases[] = {
        {files.root(),
         {"problem: " + (files.root() / "thumb" / "p1.jpg").string() +
              ": the file is a link; links are not followed",
          "problem: " + (files.root() / "images" / "video_1.jpg").string() +
              ": the file is a link; links are not followed",
          "problem: " + (files.root() / "thumb" / "f.jpg").string() + ": not a regular file",
          "3 problems: the batch is incomplete"}},
        {folder.root(),
         {"problem: " + (folder.root() / "thumb" / "a.jpg").string() +
              ": the folder 'thumb' is a link; links are not followed",
          "1 problem: the batch is incomplete"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root.string());
        const auto run = upload({"--check", "--folder", c.root.string()}, kNowhere, 20s);
        ASSERT_TRUE(run.exit.has_value()) << "the check did not finish";
        EXPECT_EQ(*run.exit, 1) << run.out << run.err;
        for (const auto& line : c.problems) {
            EXPECT_NE(run.out.find(line), std::string::npos) << "missing \"" << line << "\" in\n"
                                                             << run.out;
        }
        EXPECT_EQ(run.out.find("ok.jpg"), std::string::npos) << run.out;
    }
}

}  // namespace
}  // namespace orvel::e2e
