// Frame reader over a stream of 128 KiB file chunks fed in 64 KiB reads, next to a plain memcpy
// of the same bytes; and the allocations of encoding one chunk frame.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "core/base/print.h"
#include "core/protocol/frame_reader.h"

namespace {

// Every call of the global operator new replaced below adds one here, from any thread;
// BM_EncodeChunkFrame reads it before and after its loop to get allocations per encode.
std::atomic<long> g_allocations{0};

constexpr size_t kChunk = 131072;
// The payload alone fills two reads, so each frame spans more than one feed and the reader must
// carry a partial frame from one call to the next.
constexpr size_t kRead = 65536;
constexpr int kFrames = 64;

// Built once, on the first call, as 64 copies of one encoded frame. The payload byte i is i * 31
// cut to 8 bits (i = 9 gives 279, stored as 23), so the data is not one repeated value.
const orvel::Bytes& stream() {
    static const orvel::Bytes s = [] {
        orvel::Bytes chunk(kChunk);
        for (size_t i = 0; i < kChunk; ++i) chunk[i] = static_cast<uint8_t>(i * 31);
        const orvel::Bytes frame = orvel::MsCmd(1001, "", 5, chunk).asUTF8Bytes(orvel::kFlagBin);
        orvel::Bytes out;
        for (int i = 0; i < kFrames; ++i) out.insert(out.end(), frame.begin(), frame.end());
        return out;
    }();
    return s;
}

void BM_FrameReader(benchmark::State& state) {
    const auto& s = stream();
    size_t delivered = 0;
    for (auto _ : state) {
        // A new reader for each iteration, so no partial frame is left over from the previous
        // pass.
        orvel::FrameReader reader;
        for (size_t pos = 0; pos < s.size(); pos += kRead) {
            const size_t n = std::min(kRead, s.size() - pos);
            reader.feed(std::span<const uint8_t>(s.data() + pos, n),
                        [&](const std::string&, const orvel::MsCmdPtr& m) {
                            // Summing the payload sizes gives the callback work that the compiler
                            // cannot drop.
                            delivered += m->binData->size();
                            benchmark::DoNotOptimize(m->binData->data());
                        });
        }
    }
    // Setting the byte count makes the library report bytes_per_second, which RatioReporter
    // collects.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
    benchmark::DoNotOptimize(delivered);
}

void BM_Memcpy(benchmark::State& state) {
    const auto& s = stream();
    // The target is allocated once, outside the timed loop, so only the copies are measured.
    orvel::Bytes target(s.size());
    for (auto _ : state) {
        for (size_t pos = 0; pos < s.size(); pos += kRead) {
            const size_t n = std::min(kRead, s.size() - pos);
            std::memcpy(target.data() + pos, s.data() + pos, n);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

void BM_EncodeChunkFrame(benchmark::State& state) {
    orvel::MsCmd chunk(1001, "", 5, orvel::Bytes(kChunk, 7));
    // The chunk is built before the counter is read, so its own allocations are not counted. The
    // figure is the allocations made over all iterations, divided by the iteration count.
    long before = g_allocations.load();
    for (auto _ : state) {
        auto bytes = chunk.asUTF8Bytes(orvel::kFlagBin);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.counters["allocs_per_encode"] = static_cast<double>(g_allocations.load() - before) /
                                          static_cast<double>(state.iterations());
}

BENCHMARK(BM_FrameReader);
BENCHMARK(BM_Memcpy);
BENCHMARK(BM_EncodeChunkFrame);

// Keeps each benchmark's bytes_per_second and the last allocs_per_encode seen, then prints as the
// console reporter does. An allocs value of -1 means that no run reported the counter.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
            auto a = r.counters.find("allocs_per_encode");
            if (a != r.counters.end()) allocs = a->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
    double allocs = -1;
};

}  // namespace

void* operator new(size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, so at least one byte is asked for; null is then only out of
    // memory, which throws as operator new must.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
// The sized form also frees, since the library may call either form for memory from the operator
// new above.
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}

int main(int argc, char** argv) {
    orvel::setLogFilePath("/dev/null");
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // operator[] gives 0 for a benchmark that did not run (for example, one left out by a filter),
    // so the ratio line is printed only when both ran.
    const double reader = reporter.rates["BM_FrameReader"], copy = reporter.rates["BM_Memcpy"];
    if (reader > 0 && copy > 0) {
        std::printf("\nframe reader %.2f GB/s, memcpy %.2f GB/s, ratio %.2f (goal >= 0.50)\n",
                    reader / 1e9, copy / 1e9, reader / copy);
    }
    if (reporter.allocs >= 0) {
        std::printf("allocations per 128 KiB chunk frame encode: %.2f (goal <= 1)\n",
                    reporter.allocs);
    }
    benchmark::Shutdown();
    return 0;
}
