/*
 * generateBatch creates images, thumb and videos under the output folder. It renders each picture
 * with ImageMagick's convert and makes a 320 by 320 thumbnail of it. For each video it renders a
 * two-second ffmpeg test clip, takes its first frame as a JPEG in images, and thumbnails that too.
 * Every external command runs through step and runTool, and the first failure stops the batch with
 * a message in error. batchPictureNames lists the JPEG names that generateBatch writes into
 * images, in the same order: pictures, then video stills.
 */
#include "sim_batch.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>

extern char** environ;

namespace orvel::sim {

namespace fs = std::filesystem;

// Finds the program on PATH, sends stdin and stdout to /dev/null while stderr stays inherited, and
// waits, retrying when interrupted. It returns the exit status, or -1 if the spawn or the wait
// fails or the child ends by a signal.
int runTool(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

std::string pictureName(const BatchOptions& options, int k) {
    // With unicode on, even k take the Chinese name: k=1 gives photo_1.jpg, and k=2 takes the
    // Chinese form.
    if (options.unicode && k % 2 == 0) return "照片_" + std::to_string(k) + ".jpg";
    return "photo_" + std::to_string(k) + ".jpg";
}

bool step(const std::vector<std::string>& argv, std::string& error) {
    int rc = runTool(argv);
    if (rc == 0) return true;
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    // A negative code means the program never started; otherwise the message quotes the whole
    // command line.
    error = rc < 0 ? "could not start " + argv[0] + " (is it installed?)"
                   : line + " failed with exit status " + std::to_string(rc);
    return false;
}

constexpr std::array<const char*, 8> kColours = {"tomato", "steelblue", "gold", "seagreen",
                                                 "orchid", "sienna",    "navy", "khaki"};

}  // namespace

std::vector<std::string> batchPictureNames(const BatchOptions& options) {
    std::vector<std::string> names;
    for (int k = 1; k <= options.pictures; ++k) names.push_back(pictureName(options, k));
    for (int k = 1; k <= options.videos; ++k)
        names.push_back("video_" + std::to_string(k) + ".jpg");
    return names;
}

bool generateBatch(const BatchOptions& options, std::string& error) {
    std::error_code ec;
    for (const char* sub : {"images", "thumb", "videos"}) {
        fs::create_directories(options.out / sub, ec);
        if (ec) {
            error = "cannot create " + (options.out / sub).string() + ": " + ec.message();
            return false;
        }
    }
    const std::string size = std::to_string(options.width) + "x" + std::to_string(options.height);
    const std::string thumbBox = "320x320";
    auto thumbnail = [&](const std::string& name) {
        return step({"convert", (options.out / "images" / name).string(), "-thumbnail", thumbBox,
                     "-quality", "85", (options.out / "thumb" / name).string()},
                    error);
    };
    for (int k = 1; k <= options.pictures; ++k) {
        std::string name = pictureName(options, k);
        // The second index is 3k+1 modulo 8, which can never equal k modulo 8, so the two colours
        // always differ: k=1 gives steelblue-orchid, k=2 gives gold-khaki. The -seed k option
        // makes each picture repeatable.
        std::string plasma = std::string("plasma:") + kColours[k % kColours.size()] + "-" +
                             kColours[(k * 3 + 1) % kColours.size()];
        if (!step({"convert", "-seed", std::to_string(k), "-size", size, plasma, "-quality", "88",
                   (options.out / "images" / name).string()},
                  error) ||
            !thumbnail(name))
            return false;
    }
    // x264 wants even dimensions.
    const std::string videoSize =
        std::to_string(options.width & ~1) + "x" + std::to_string(options.height & ~1);
    for (int k = 1; k <= options.videos; ++k) {
        std::string stem = "video_" + std::to_string(k);
        fs::path video = options.out / "videos" / (stem + ".mp4");
        std::string source = "testsrc2=duration=2:size=" + videoSize + ":rate=25";
        // -nostdin keeps ffmpeg off the terminal and -y overwrites an older file. The second call
        // takes the first frame as a JPEG, which is then thumbnailed like a picture.
        if (!step({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", source, "-c:v",
                   "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart", video.string()},
                  error) ||
            !step({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", video.string(), "-frames:v",
                   "1", "-q:v", "3", (options.out / "images" / (stem + ".jpg")).string()},
                  error) ||
            !thumbnail(stem + ".jpg"))
            return false;
    }
    return true;
}

}  // namespace orvel::sim
