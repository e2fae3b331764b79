// How long the UI thread's event loop goes without a turn while a chosen folder of 50,000 files
// is listed: the screen's listing (on its worker) against the same listing run on the loop
// itself, as the screen used to. A 2 ms timer on the loop stands in for the frames; its longest
// gap is the longest frame gap the listing causes. Not a test: the figures depend on the load.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "app/pages/upload_page.h"
#include "core/base/async.h"
#include "core/upload/utils.h"

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace orvel;

namespace {

class BenchHost : public PageHost {
  public:
    explicit BenchHost(asio::io_context& io) : _io(io) {}
    void showMessageBar(const std::string&, milliseconds) override {}
    void dismissMessageBar() override {}
    void showDialog(const std::string&, const std::string&, const std::string&) override {}
    void pickFolder(std::function<void(std::optional<std::string>)> done) override {
        asio::post(_io, [done = std::move(done), folder = folder] { done(folder); });
    }
    void redraw() override {}
    void addGlyphs(const std::string& text) override { glyphBytes += text.size(); }
    std::string folder;
    size_t glyphBytes = 0;

  private:
    asio::io_context& _io;
};

// Runs the loop with a 2 ms ticker until `done`; the longest time between two ticks.
milliseconds longestGap(asio::io_context& io, const std::function<bool()>& done) {
    asio::steady_timer ticker(io);
    auto last = steady_clock::now();
    auto longest = steady_clock::duration::zero();
    std::function<void()> tick = [&] {
        ticker.expires_after(2ms);
        ticker.async_wait([&](const asio::error_code& ec) {
            if (ec) return;
            const auto now = steady_clock::now();
            longest = std::max(longest, now - last);
            last = now;
            tick();
        });
    };
    tick();
    while (!done()) {
        io.restart();
        io.run_for(5ms);
    }
    longest = std::max(longest, steady_clock::now() - last);  // a wait the ticker saw end only now
    ticker.cancel();
    io.restart();
    io.poll();
    return duration_cast<milliseconds>(longest);
}

}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 50000;
    const fs::path root =
        fs::temp_directory_path() / ("orvel-listing-bench-" + std::to_string(::getpid()));
    fs::create_directories(root / "batch" / "images");
    fs::create_directories(root / "batch" / "thumb");
    for (int i = 0; i < files; ++i) {
        const std::string name = "p" + std::to_string(i) + ".jpg";
        std::ofstream(root / "batch" / "images" / name);
        if (i % 2 == 0) std::ofstream(root / "batch" / "thumb" / name);
    }
    fs::current_path(root);  // app_log.txt goes here
    const std::string folder = (root / "batch").string();

    asio::io_context io;
    setEventLoop(&io);
    BenchHost host(io);
    host.folder = folder;
    int runs = 3;
    milliseconds workerGap{0}, loopGap{0}, workerTime{0}, loopTime{0};
    for (int run = 0; run < runs; ++run) {
        // The screen: listing on its worker, the result applied on the loop.
        {
            UploadPageState page(host);
            const auto start = steady_clock::now();
            bool picked = false;
            page._selectFilePath();
            const auto gap = longestGap(io, [&] {
                picked = picked || page._listing;
                return picked && !page._listing;
            });
            const auto took = duration_cast<milliseconds>(steady_clock::now() - start);
            if (!page._folderSelected || !page.imagesList() ||
                page.imagesList()->size() != size_t(files)) {
                std::fprintf(stderr, "listing_bench: the screen did not list the folder\n");
                return 1;
            }
            if (run == 0 || gap < workerGap) workerGap = gap;
            if (run == 0 || took < workerTime) workerTime = took;
        }
        // Reference: the same listing and log texts on the loop, as one handler.
        {
            bool done = false;
            const auto start = steady_clock::now();
            asio::post(io, [&] {
                FolderListing listing;
                listFolderInto(folder, listing);
                if (auto* images = findSubfolderFiles(listing.subfolderFiles, folder, "images"))
                    sortImagesList(*images);
                logPrint("子文件夹路径: " + listText(listing.subfolderPaths));
                logPrint("子文件夹下的文件: " + mapText(listing.subfolderFiles));
                done = true;
            });
            const auto gap = longestGap(io, [&] { return done; });
            const auto took = duration_cast<milliseconds>(steady_clock::now() - start);
            if (run == 0 || gap < loopGap) loopGap = gap;
            if (run == 0 || took < loopTime) loopTime = took;
        }
    }
    Utils::reset();
    setEventLoop(nullptr);
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(root);

    std::printf("\nChoosing a folder of %d files (best of %d):\n", files, runs);
    std::printf(
        "  listing on the loop (reference)  longest loop gap %6lld ms, listed in %6lld ms\n",
        (long long)loopGap.count(), (long long)loopTime.count());
    std::printf(
        "  listing on the worker            longest loop gap %6lld ms, listed in %6lld ms   goal "
        "<= 100 ms\n",
        (long long)workerGap.count(), (long long)workerTime.count());
    std::printf("  gap ratio worker / loop          %6.3f\n",
                loopGap.count() > 0 ? double(workerGap.count()) / double(loopGap.count()) : 0.0);
    return workerGap <= 100ms ? 0 : 2;
}
