/*
 * Tests how a batch folder is read and turned into an upload plan. listFolderInto fills a
 * FolderListing with the direct subfolders of the chosen folder and, for each subfolder that has
 * files, their names. sortImagesList orders picture names, and the small text helpers format lists
 * and maps for logs. planAssets pairs pictures with videos to build per-asset file lists, and
 * countAssets must agree with the length of that plan.
 */
#include "core/upload/folder_model.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/sandbox.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

// Parent folders are created first so that nested paths work. Each file gets `bytes` copies of
// 'x', one by default, so no file is empty.
void touch(const fs::path& p, size_t bytes = 1) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
}

TEST(FolderModel, ListsDirectSubfoldersAndTheirFilesOnly) {
    test::Sandbox sb;
    // A non-ASCII folder name checks that pathToUtf8 and joinPath carry it through unchanged.
    const fs::path root = sb.dir / "批次";
    touch(root / "images" / "a.jpg");
    touch(root / "images" / "nested" / "deep.jpg");  // not descended into
    touch(root / "thumb" / "a.jpg");
    fs::create_directories(root / "empty");
    touch(root / "loose.txt");  // a file of the chosen folder: skipped
    // The linked folder must not show up among the subfolder paths, and the linked file must not
    // show up in the thumb listing.
    fs::create_directory_symlink(root / "images", root / "linked");  // links are not followed
    fs::create_symlink(root / "images" / "a.jpg", root / "thumb" / "link.jpg");

    FolderListing listing;
    const std::string folder = pathToUtf8(root);
    listFolderInto(folder, listing);
    // The list is sorted before comparing, so the test does not depend on the order the listing
    // returns.
    std::vector<std::string> paths = listing.subfolderPaths;
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths,
              (std::vector<std::string>{joinPath(folder, "empty"), joinPath(folder, "images"),
                                        joinPath(folder, "thumb")}));
    // Two entries: the empty subfolder has none, nested/ is not descended into, and the link is
    // skipped.
    ASSERT_EQ(listing.subfolderFiles.size(), 2u);  // the empty subfolder has no entry
    ASSERT_NE(findSubfolderFiles(listing.subfolderFiles, folder, "images"), nullptr);
    EXPECT_EQ(*findSubfolderFiles(listing.subfolderFiles, folder, "images"),
              std::vector<std::string>{"a.jpg"});
    EXPECT_EQ(*findSubfolderFiles(listing.subfolderFiles, folder, "thumb"),
              std::vector<std::string>{"a.jpg"});
    EXPECT_EQ(findSubfolderFiles(listing.subfolderFiles, folder, "Images"),
              nullptr);  // letter case counts
    // A folder that does not exist makes the call throw rather than return an empty listing.
    EXPECT_THROW(listFolderInto(pathToUtf8(sb.dir / "missing"), listing), fs::filesystem_error);
}

TEST(FolderModel, VideoCoversComeFirstAndLogForms) {
    std::vector<std::string> images{"a.jpg", "video_2.jpg", "b.jpg", "video_1.jpg", "Video_3.jpg"};
    sortImagesList(images);
    // Lowercase "video" names come first and keep their input order (video_2 before video_1). The
    // rest follow in input order too, so "Video_3.jpg" goes last even though it sorts before
    // "a.jpg" in byte order.
    EXPECT_EQ(images, (std::vector<std::string>{"video_2.jpg", "video_1.jpg", "a.jpg", "b.jpg",
                                                "Video_3.jpg"}));
    EXPECT_EQ(listText({"D:\\b\\images", "D:\\b\\thumb"}), "[D:\\b\\images, D:\\b\\thumb]");
    EXPECT_EQ(mapText({{"x", {"a", "b"}}, {"y", {"c"}}}), "{x: [a, b], y: [c]}");
    // The id ends at the first dot: "a.b.jpg" gives "a", and a name with no dot is kept whole.
    EXPECT_EQ(assetIdOf("a.b.jpg"), "a");
    EXPECT_EQ(assetIdOf("noext"), "noext");
}

TEST(FolderModel, PlanSendsVideosFirstAndSkipsTheirCovers) {
    // video_1.jpg matches video_1.mp4, so it becomes the cover of a video asset with three files
    // (video, image, thumb), and that asset comes first. b.jpg becomes an ordinary two-file
    // picture asset.
    const auto plan = planAssets("F", {"video_1.jpg", "b.jpg"}, {"video_1.mp4"});
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan[0].assetId, "video_1");
    EXPECT_EQ(plan[0].picture, "video_1.jpg");
    ASSERT_EQ(plan[0].files.size(), 3u);
    EXPECT_EQ(pathToUtf8(plan[0].files[0].path), joinPath(joinPath("F", "videos"), "video_1.mp4"));
    EXPECT_EQ(plan[0].files[0].kind, OrvelAssetType::video);
    EXPECT_EQ(pathToUtf8(plan[0].files[1].path), joinPath(joinPath("F", "images"), "video_1.jpg"));
    EXPECT_EQ(pathToUtf8(plan[0].files[2].path), joinPath(joinPath("F", "thumb"), "video_1.jpg"));
    EXPECT_EQ(plan[1].picture, "b.jpg");
    // The journal keys files by subfolder and file name: the video by its own name.
    const std::vector<std::string> relative = {plan[0].files[0].relative, plan[0].files[1].relative,
                                               plan[0].files[2].relative, plan[1].files[0].relative,
                                               plan[1].files[1].relative};
    // Relative keys always use '/', whatever separator joinPath puts into the absolute paths.
    EXPECT_EQ(relative,
              (std::vector<std::string>{"videos/video_1.mp4", "images/video_1.jpg",
                                        "thumb/video_1.jpg", "images/b.jpg", "thumb/b.jpg"}));
    EXPECT_EQ(countAssets({"video_1.jpg", "b.jpg"}, {"video_1.mp4"}), plan.size());
    // Without videos a name with "video" is an ordinary picture.
    EXPECT_EQ(planAssets("F", {"video_1.jpg"}, {}).size(), 1u);
    EXPECT_EQ(countAssets({"video_1.jpg"}, {}), 1u);
}

}  // namespace
}  // namespace orvel
