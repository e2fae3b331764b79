/*
 * Runs the batch generator into a sandbox and checks what it leaves on disk. Each name
 * batchPictureNames reports must have a picture and a thumbnail that start with the JPEG signature
 * bytes, and the images folder must hold exactly those names. The video must carry its ftyp box at
 * offset 4. runTool is expected to return -1 for a program that cannot start, and its exit status
 * otherwise.
 */
#include <gtest/gtest.h>

#include "sim_batch.hpp"
#include "sim_support.hpp"

namespace orvel::sim::test {
namespace {

bool startsWith(const Bytes& data, std::initializer_list<std::uint8_t> magic, std::size_t at = 0) {
    // The size check comes first, so a file shorter than the offset plus the magic reports false
    // instead of comparing past its end.
    if (data.size() < at + magic.size()) return false;
    return std::equal(magic.begin(), magic.end(), data.begin() + static_cast<long>(at));
}

TEST(SimBatch, MakesRealPicturesThumbnailsVideosAndCovers) {
    Sandbox sandbox;
    BatchOptions o;
    o.out = sandbox.path() / "batch";
    o.pictures = 2;
    o.videos = 1;
    o.width = 96;
    o.height = 64;
    o.unicode = true;
    std::string error;
    ASSERT_TRUE(generateBatch(o, error)) << error;

    auto names = batchPictureNames(o);
    // With unicode set, the second picture gets a non-ASCII name, and the video's cover sits
    // beside the pictures under the same name scheme.
    EXPECT_EQ(names, (std::vector<std::string>{"photo_1.jpg", "照片_2.jpg", "video_1.jpg"}));
    std::size_t images = 0;
    for (auto& entry : std::filesystem::directory_iterator(o.out / "images")) {
        (void)entry;
        ++images;
    }
    EXPECT_EQ(images, names.size());
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        Bytes picture = readFile(o.out / "images" / name);
        Bytes thumb = readFile(o.out / "thumb" / name);
        EXPECT_TRUE(startsWith(picture, {0xFF, 0xD8, 0xFF}));
        EXPECT_TRUE(startsWith(thumb, {0xFF, 0xD8, 0xFF}));
    }
    Bytes video = readFile(o.out / "videos" / "video_1.mp4");
    EXPECT_TRUE(startsWith(video, {'f', 't', 'y', 'p'}, 4));
    EXPECT_GT(video.size(), 1000u);
}

TEST(SimBatch, ReportsAToolThatCannotRun) {
    EXPECT_EQ(runTool({"orvel-no-such-tool-anywhere"}), -1);
    EXPECT_EQ(runTool({"false"}), 1);
    EXPECT_EQ(runTool({"true"}), 0);
}

}  // namespace
}  // namespace orvel::sim::test
