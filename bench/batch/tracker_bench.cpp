// Cost of one session's events folded into the batch tracker, per file, for 600 and 50,000 files
// of the same shape (a picture and its thumbnail per asset): the ratio of the two is the figure.
#include <benchmark/benchmark.h>

#include "core/upload/batch/tracker.h"

namespace orvel {
namespace {

void foldSession(benchmark::State& state) {
    const auto assets = static_cast<size_t>(state.range(0));
    std::vector<std::string> pictures;
    for (size_t i = 0; i < assets; ++i) pictures.push_back("p" + std::to_string(i) + ".jpg");
    const std::vector<std::string> videos;
    const std::string folder = "/nowhere/batch";
    // The items the engine would queue, in plan order.
    std::vector<ItemRef> items;
    for (const auto& asset : planAssets(folder, pictures, videos)) {
        for (const auto& f : asset.files) {
            auto item = std::make_shared<UploadItem>();
            item->filePath = f.path;
            item->fileId = static_cast<int64_t>(items.size()) + 1;
            item->fileSize = 300 * 1024;
            item->fileName = "ts";
            item->kind = f.kind;
            items.push_back(item);
        }
    }
    BatchTracker::Options options;
    options.measure = false;
    for (auto _ : state) {
        state.PauseTiming();
        BatchTracker tracker(folder, pictures, videos, options);
        tracker.restartClock();
        state.ResumeTiming();
        for (size_t i = 0; i < items.size(); ++i) {
            if (i % 2 == 0) tracker.apply(event::AssetStarted{0, "a", "p", items[i]});
            for (int64_t at = 131072; at < items[i]->fileSize + 131072; at += 131072) {
                const int64_t end = std::min(at, items[i]->fileSize);
                tracker.apply(event::FileProgress{0, items[i], end - (at - 131072), end});
            }
            tracker.apply(event::FileConfirmed{0, items[i]});
        }
        tracker.apply(event::SessionEnded{0, true});
        benchmark::DoNotOptimize(tracker.complete());
    }
    state.counters["time_per_file"] = benchmark::Counter(
        static_cast<double>(items.size()),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(foldSession)->Arg(300)->Arg(25000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvel

BENCHMARK_MAIN();
