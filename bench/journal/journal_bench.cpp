// The batch journal's cost over a batch of many small files, confirmed at a steady pace as the
// device would: durable writes per file and the time they take, each beside one small durable
// write (an append of one record and its flush to the disk) measured in the same run, and the
// event loop's own cost per file.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/async.h"
#include "core/base/print.h"
#include "core/upload/journal.h"

using namespace orvel;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

// CPU time of the calling thread: the machine is shared, so wall time would count other programs.
nanoseconds threadCpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec);
}

// One 120-byte append and its fdatasync: the budget the journal is held to, per confirmed file.
double smallWriteMicros(const fs::path& dir) {
    const fs::path p = dir / "reference.log";
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const std::string rec(119, 'x');
    const int n = 200;
    const auto t0 = steady_clock::now();
    for (int i = 0; i < n; ++i) {
        if (::write(fd, (rec + "\n").data(), 120) != 120) std::abort();
        ::fdatasync(fd);
    }
    const double us = duration<double, std::micro>(steady_clock::now() - t0).count() / n;
    ::close(fd);
    fs::remove(p);
    return us;
}

}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 50000;
    const int perSecond = argc > 2 ? std::atoi(argv[2]) : 10000;
    const fs::path dir =
        fs::temp_directory_path() / ("orvel-journal-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "batch");
    setLogFilePath(dir / "app_log.txt");
    const double reference = smallWriteMicros(dir);

    asio::io_context io;
    setEventLoop(&io);
    auto journal = BatchJournal::open(dir / "journals", "bench-xid", dir / "batch",
                                      "windows_bench_1", BatchJournal::Start::fresh);
    if (!journal) return 1;
    const uint64_t writesAtOpen = journal->writes();
    const auto timeAtOpen = journal->writeTime();

    // The producer's side: one question per asset of a picture and its thumbnail.
    std::vector<std::pair<std::shared_ptr<UploadItem>, std::shared_ptr<UploadItem>>> items;
    nanoseconds loopTime{0};
    auto t0 = threadCpu();
    for (int i = 0; i < files / 2; ++i) {
        const std::string name = "photo_" + std::to_string(i) + ".jpg";
        std::vector<JournalFileIn> in = {
            {"images/" + name, OrvelAssetType::image,
             FileIdentity{2048, 1700000000 + i, 2049, uint64_t(i) * 2}},
            {"thumb/" + name, OrvelAssetType::thumbImage,
             FileIdentity{200, 1700000000 + i, 2049, uint64_t(i) * 2 + 1}}};
        const auto ids = journal->assign("images/" + name, in);
        auto a = std::make_shared<UploadItem>(), b = std::make_shared<UploadItem>();
        a->filePath = "images/" + name;
        b->filePath = "thumb/" + name;
        a->fileName = b->fileName = ids.timestamp;
        a->kind = OrvelAssetType::image;
        b->kind = OrvelAssetType::thumbImage;
        items.emplace_back(a, b);
    }
    const auto askTime = threadCpu() - t0;

    // The sending loop's side: each file's last progress and its confirmation, at a steady pace.
    JournalRecorder recorder(io.get_executor(), journal);
    asio::steady_timer tick(io);
    size_t next = 0;
    const auto started = steady_clock::now();
    const int perTick = std::max(1, perSecond / 1000);
    std::function<void()> step = [&] {
        const auto s = threadCpu();
        for (int k = 0; k < perTick && next < items.size() * 2; ++k, ++next) {
            const auto& item = next % 2 == 0 ? items[next / 2].first : items[next / 2].second;
            const int64_t size = next % 2 == 0 ? 2048 : 200;
            recorder.fileProgress(*item, size);
            recorder.fileConfirmed(*item);
        }
        loopTime += threadCpu() - s;
        if (next < items.size() * 2) {
            tick.expires_at(started + microseconds(1000 * (next / perTick)));
            tick.async_wait([&](std::error_code) { step(); });
        } else {
            recorder.sessionEnded(true);
            spawnDetached(io.get_executor(),
                          [&]() -> Awaitable<void> { co_await recorder.finish(); });
        }
    };
    step();
    io.run();
    const double seconds = duration<double>(steady_clock::now() - started).count();

    const uint64_t writes = journal->writes() - writesAtOpen;
    const double writeMicros =
        duration<double, std::micro>(journal->writeTime() - timeAtOpen).count();
    std::printf("journal, %d small files confirmed at %d a second (%.1f s), provisional:\n", files,
                perSecond, seconds);
    std::printf("  durable writes: %llu (%.4f per file; goal <= 1: %s)\n",
                static_cast<unsigned long long>(writes), double(writes) / files,
                writes <= uint64_t(files) ? "met" : "MISSED");
    std::printf(
        "  write time per file %.2f us | one small durable write %.1f us | ratio %.3f (goal <= 1: "
        "%s)\n",
        writeMicros / files, reference, writeMicros / files / reference,
        writeMicros / files <= reference ? "met" : "MISSED");
    std::printf("  event loop CPU per file: %.2f us for the question, %.2f us for its two events\n",
                duration<double, std::micro>(askTime).count() / files,
                duration<double, std::micro>(loopTime).count() / files);
    std::printf("  closed: %s\n", journal->closed() ? "yes" : "NO");
    std::error_code ec;
    fs::remove_all(dir, ec);
    return journal->closed() ? 0 : 1;
}
