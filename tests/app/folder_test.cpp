// Choosing a folder: what is listed, in which order, what the media area shows, what is logged.
#include <condition_variable>
#include <mutex>

#include "tests/app/page_support.h"

namespace orvel::test {
namespace {

namespace fs = std::filesystem;

// Fixture for choosing folders: each test gets a fresh page, and these tests only pick, cancel and
// list folders, so no simulator is started.
class FolderTest : public PageTest {
  protected:
    void SetUp() override {
        PageTest::SetUp();
        makePage("127.0.8.20");  // nothing listens: these tests never connect
    }
    // Builds a folder under the sandbox. Each file's content is its own relative path, so no two
    // files are alike. Parents are created per file so nested names such as
    // "images/nested/deep.jpg" work, and the entries in dirs stay as empty folders.
    fs::path make(const std::string& folder, std::initializer_list<const char*> files,
                  std::initializer_list<const char*> dirs = {}) {
        const fs::path root = sandbox.dir / folder;
        fs::create_directories(root);
        for (const char* d : dirs) fs::create_directories(root / d);
        for (const char* f : files) {
            fs::create_directories((root / f).parent_path());
            std::ofstream(root / f) << f;
        }
        return root;
    }
    // Runs whatever is ready on the loop, without waiting for time to pass.
    void drain() {
        // poll stops once no handler is ready and leaves the context stopped, so restart comes
        // first; five rounds let handlers posted by other handlers run too, up to five deep.
        for (int i = 0; i < 5; ++i) {
            io.restart();
            io.poll();
        }
    }
};

TEST_F(FolderTest, ListsDirectSubfoldersAndTheirFilesOnly) {
    const fs::path root =
        make("batch",
             {"images/a.jpg", "images/video_2.jpg", "images/b.jpg", "images/video_1.jpg",
              "images/nested/deep.jpg", "thumb/a.jpg", "videos/video_1.mp4", "notes.txt"},
             {"empty"});
    // A link to a file inside images and a link to the whole images folder; the listing must
    // follow neither.
    fs::create_symlink(root / "images" / "a.jpg", root / "images" / "link.jpg");
    fs::create_directory_symlink(root / "images", root / "linked-images");
    choose(root.string());

    // Expected order: whatever the file system lists, directories only, links not followed.
    std::vector<std::string> paths;
    // symlink_status keeps linked-images out, so the four expected are images, thumb, videos and
    // empty.
    for (const auto& e : fs::directory_iterator(root))
        if (fs::is_directory(e.symlink_status())) paths.push_back(e.path().string());
    EXPECT_EQ(page->_subfolderPaths, paths);
    EXPECT_EQ(paths.size(), 4u);

    std::vector<std::string> keys;
    for (const auto& [key, names] : page->_subfolderFiles) keys.push_back(key);
    std::vector<std::string> withFiles;
    for (const auto& p : paths)
        if (fs::path(p).filename() != "empty") withFiles.push_back(p);
    EXPECT_EQ(keys, withFiles);  // the empty subfolder has no entry

    // images holds a.jpg, b.jpg, video_1.jpg and video_2.jpg once the nested folder and link.jpg
    // are left out; the two pictures with video names are expected first.
    const auto* images = page->imagesList();
    ASSERT_NE(images, nullptr);
    ASSERT_EQ(images->size(), 4u);  // nested folder and link left out
    EXPECT_TRUE(containsVideo((*images)[0]) && containsVideo((*images)[1]));
    EXPECT_FALSE(containsVideo((*images)[2]) || containsVideo((*images)[3]));
    ASSERT_NE(page->videosList(), nullptr);
    EXPECT_EQ(*page->videosList(), std::vector<std::string>{"video_1.mp4"});

    EXPECT_TRUE(page->_folderSelected);
    EXPECT_EQ(page->_folderPath, root.string());
    // b.jpg and video_1's cover have no thumbnail: the check says so once the folder is listed.
    EXPECT_EQ(host->bars,
              (std::vector<std::string>{"文件夹被选择", "2 个资源缺少缩略图，将被跳过"}));
    EXPECT_EQ(page->mediaArea(), UploadPageState::MediaArea::grid);
    EXPECT_NE(host->glyphs.find("video_2.jpg"), std::string::npos);

    // Builds the list the way the log prints it, "[p1, p2, ...]", in the same order as the
    // listing.
    std::string pathList = "[";
    for (size_t i = 0; i < paths.size(); ++i) pathList += (i ? ", " : "") + paths[i];
    pathList += "]";
    EXPECT_EQ(sandbox.count("子文件夹路径: " + pathList + "\n"), 1u) << sandbox.log();
    const std::string log = sandbox.log();
    const auto mapLine = log.find("子文件夹下的文件: {");
    ASSERT_NE(mapLine, std::string::npos);
    EXPECT_NE(log.find((root / "videos").string() + ": [video_1.mp4]", mapLine), std::string::npos);
    // The paths line must be logged before the map of files.
    EXPECT_LT(log.find("子文件夹路径: "), mapLine);
}

TEST_F(FolderTest, MediaAreaFollowsTheListing) {
    struct Case {
        const char* name;
        std::vector<const char*> files;
        std::vector<const char*> dirs;
        UploadPageState::MediaArea area;
    };
    using Area = UploadPageState::MediaArea;
    // Letter case counts: a folder named "Images" is not images, so it shows the empty hint like a
    // missing one; a folder with no subfolders at all shows the choose hint instead.
    const Case cases[] = {
        {"no-subfolders", {"a.jpg"}, {}, Area::chooseHint},
        {"letter-case", {"Images/a.jpg", "thumb/a.jpg"}, {}, Area::emptyHint},
        {"images-empty", {"thumb/a.jpg"}, {"images"}, Area::emptyHint},
        {"images-missing", {"videos/v.mp4"}, {}, Area::emptyHint},
        {"images-present", {"images/a.jpg"}, {}, Area::grid},
    };
    // Every case reuses the same page, so each choice replaces the one before it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = sandbox.dir / c.name;
        fs::create_directories(root);
        for (const char* d : c.dirs) fs::create_directories(root / d);
        for (const char* f : c.files) {
            fs::create_directories((root / f).parent_path());
            std::ofstream(root / f) << "x";
        }
        choose(root.string());
        EXPECT_TRUE(page->_folderSelected);
        EXPECT_EQ(page->mediaArea(), c.area);
    }
}

TEST_F(FolderTest, CancelEmptiesTheListsButKeepsFolderAndUploadEnabled) {
    const fs::path root = make("batch", {"images/a.jpg", "thumb/a.jpg"});
    choose(root.string());
    ASSERT_TRUE(page->_folderSelected);
    const size_t bars = host->bars.size();
    // nullopt stands for a picker closed without an answer.
    choose(std::nullopt);
    EXPECT_TRUE(page->_subfolderPaths.empty());
    EXPECT_TRUE(page->_subfolderFiles.empty());
    EXPECT_EQ(page->_folderPath, root.string());
    EXPECT_TRUE(page->_folderSelected);
    EXPECT_EQ(host->bars.size(), bars);
    // Still one paths line: the cancel lists nothing and logs no new listing.
    EXPECT_EQ(sandbox.count("子文件夹路径: "), 1u);
    EXPECT_EQ(page->mediaArea(), UploadPageState::MediaArea::chooseHint);

    // "上传" with neither list says so and starts nothing.
    page->_uploadFile();
    drain();
    EXPECT_EQ(host->bars.back(), "所选文件夹为空,请先预处理图片视频");
    EXPECT_EQ(host->bars.size(), bars + 1);  // no refusal from the engine either: nothing was asked
    EXPECT_FALSE(page->_uploadActive);
    EXPECT_FALSE(Utils::sessionRunning());
    EXPECT_EQ(sandbox.count("上传按钮被点击，开始上传文件...\n"), 1u);
}

TEST_F(FolderTest, ListingRunsOffTheLoopAndALaterChoiceReplacesIt) {
    const fs::path first = make("first", {"images/old.jpg"});
    const fs::path second = make("second", {"images/new.jpg", "thumb/new.jpg"});
    // The first listing hangs like a slow share until the test lets it go (bounded).
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false, entered = false, firstDone = false;
    std::thread::id listingThread;
    // The first folder's listing blocks on the condition variable until released; any other folder
    // is listed at once. Both end in the real listFolderInto.
    page->_lister = [&](const std::string& folder, FolderListing& out,
                        const std::function<bool()>& cancelled) {
        if (folder == first.string()) {
            std::unique_lock lock(mutex);
            entered = true;
            listingThread = std::this_thread::get_id();
            cv.notify_all();
            // Bounded at 3 s so the test cannot hang if release is never set.
            cv.wait_for(lock, 3s, [&] { return release; });
        }
        listFolderInto(folder, out, cancelled);
        if (folder == first.string()) {
            std::lock_guard lock(mutex);
            firstDone = true;
        }
    };
    host->answers.push_back(first.string());
    page->_selectFilePath();
    // Reads the flags under the same mutex the listing thread writes them with.
    auto locked = [&](auto f) {
        std::lock_guard lock(mutex);
        return f();
    };
    // The loop goes on while the folder is listed, and the screen says it is listing.
    const auto began = std::chrono::steady_clock::now();
    // The listing blocks for up to 3 s, so reaching this point within 2 s shows the loop ran on
    // while the folder was being listed.
    ASSERT_TRUE(runUntil([&] { return locked([&] { return entered; }) && host->picked == 1; }));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s) << "the listing held up the loop";
    EXPECT_NE(locked([&] { return listingThread; }), std::this_thread::get_id());
    EXPECT_TRUE(page->_listing);
    EXPECT_EQ(page->mediaArea(), UploadPageState::MediaArea::listing);

    // A second choice while the first is still listed: its result is the one that counts.
    host->answers.push_back(second.string());
    // The second pick is made before the first listing is released, so the first listing's result
    // arrives after the newer choice.
    page->_selectFilePath();
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(runUntil([&] { return host->picked == 2 && !page->_listing; }));
    ASSERT_TRUE(runUntil([&] { return locked([&] { return firstDone; }); }));
    // Several short runs give a late result from the first listing the chance to reach the page;
    // the checks below show it did not replace the second folder.
    for (int i = 0; i < 5; ++i) {
        io.restart();
        io.run_for(10ms);
    }
    EXPECT_EQ(page->_folderPath, second.string());
    ASSERT_NE(page->imagesList(), nullptr);
    EXPECT_EQ(*page->imagesList(), std::vector<std::string>{"new.jpg"});
    EXPECT_EQ(page->mediaArea(), UploadPageState::MediaArea::grid);
    // One paths line only: the first listing's result is dropped without being logged.
    EXPECT_EQ(sandbox.count("子文件夹路径: "), 1u);
    // Each pick shows its own bar, whether or not its listing counts.
    EXPECT_EQ(host->bars, (std::vector<std::string>{"文件夹被选择", "文件夹被选择"}));
}

TEST_F(FolderTest, MissingFolderIsLoggedAndNothingIsListed) {
    // The bar still shows for a folder that does not exist; the listing stops before any subfolder
    // is recorded or logged.
    choose((sandbox.dir / "gone").string());
    EXPECT_EQ(host->bars, std::vector<std::string>{"文件夹被选择"});
    EXPECT_EQ(sandbox.count("选择的文件夹不存在\n"), 1u);
    EXPECT_FALSE(page->_folderSelected);
    EXPECT_TRUE(page->_subfolderPaths.empty());
    EXPECT_EQ(sandbox.count("子文件夹路径: "), 0u);
}

}  // namespace
}  // namespace orvel::test
