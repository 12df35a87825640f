// Channel log throughput.
//
//   BM_Print/threads:N   lines stored in the ring per second (no file open: printing alone)
//   BM_WriterDrain       lines per second the writer moves from the ring into the log file
//   BM_MemcpyEntries     the bound: copying the same 128-byte entries with memcpy
//
// Runs in a temporary folder (the log writes "Logs/" below the working directory).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "frameworklib/log/zrf_log.h"

namespace {

constexpr int kDrainLines = 6000;  // below the ring's 8192, so no line is overtaken

ZRFlog* g_printLog = nullptr;

void BM_Print(benchmark::State& state) {
    const int channel = g_printLog->RegisterChannel("Bench");
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(g_printLog->Print(channel, "job %d line %d of %s", i, i * 3, "bench.tif"));
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Print)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_WriterDrain(benchmark::State& state) {
    ZRFlog log;
    log.OpenFile(false);
    const int channel = log.RegisterChannel("Bench");
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < kDrainLines; ++i)
            log.Print(channel, "job %d line %d of %s", i, i * 3, "bench.tif");
        state.ResumeTiming();
        log.Flush();
    }
    state.SetItemsProcessed(state.iterations() * kDrainLines);
    log.Stop();
}
BENCHMARK(BM_WriterDrain)->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_MemcpyEntries(benchmark::State& state) {
    std::vector<ZRFlogEntry> ring(ZRFlog::kRingSize);
    ZRFlogEntry entry{};
    std::snprintf(entry.text, sizeof entry.text, " job 1 line 3 of bench.tif");
    size_t w = 0;
    for (auto _ : state) {
        std::memcpy(&ring[w % ring.size()], &entry, sizeof entry);
        benchmark::ClobberMemory();
        ++w;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemcpyEntries);

}  // namespace

int main(int argc, char** argv) {
    char pattern[] = "/tmp/varnolt-bench-log-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(pattern);
    int result = 0;
    {
        auto printLog = std::make_unique<ZRFlog>();
        g_printLog = printLog.get();
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
            result = 1;
        } else {
            benchmark::RunSpecifiedBenchmarks();
            benchmark::Shutdown();
        }
        g_printLog = nullptr;
    }
    std::filesystem::current_path(previous);
    std::error_code ec;
    std::filesystem::remove_all(pattern, ec);
    return result;
}
