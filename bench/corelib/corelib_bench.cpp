// Core library costs.
//
//   BM_LogQueue/threads:N   messages queued per second by N threads (filter, allocate, append)
//   BM_LogFlush             messages delivered per second to one subscriber on the caller
//   BM_Utf8ToWide           bytes per second converted from UTF-8 to wide text
//   BM_Memcpy               the bound for the conversion: copying the same bytes
//   BM_FindProcess          one scan of /proc for a name that is not there (the worst case)
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/thread/lock_guard.hpp>
#include <cstring>
#include <string>
#include <vector>

#include "corelib/capi/zr_corelib.h"
#include "corelib/log/log_manager.h"
#include "corelib/text/text.h"
#include "corelib/utils/utils.h"

namespace {

constexpr size_t kTextBytes = 64 * 1024;

std::string sample_text() {
    std::string s;
    while (s.size() < kTextBytes) s += "Job \xc3\xa9t\xc3\xa9 line 0042 channel K ";
    s.resize(kTextBytes);
    return s;
}

void BM_LogQueue(benchmark::State& state) {
    auto* log = zr::log::LogManager::instance();
    for (auto _ : state)
        log->log("bench", "job 42 line 7 of bench.tif", 3, __FILE__, __LINE__, "BM_LogQueue");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogQueue)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_LogFlush(benchmark::State& state) {
    auto* log = zr::log::LogManager::instance();
    constexpr int kBatch = 10000;
    std::atomic<size_t> bytes{0};
    auto connection = log->connect([&](zr::log::MessagePtr m) { bytes += m->text.size(); });
    for (auto _ : state) {
        state.PauseTiming();
        boost::lock_guard<boost::recursive_mutex> hold(log->mutex());  // keep the worker out
        for (int i = 0; i < kBatch; ++i) log->log("bench", "job 42 line 7 of bench.tif", 3, "", i, "");
        state.ResumeTiming();
        log->flush();
    }
    connection.disconnect();
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_LogFlush)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Utf8ToWide(benchmark::State& state) {
    const std::string text = sample_text();
    for (auto _ : state) benchmark::DoNotOptimize(zr::text::utf8_to_wide(text));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Utf8ToWide);

void BM_Memcpy(benchmark::State& state) {
    const std::string text = sample_text();
    std::vector<char> out(text.size());
    for (auto _ : state) {
        std::memcpy(out.data(), text.data(), text.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Memcpy);

void BM_FindProcess(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(zr::utils::is_process_running("not-running-bench.exe"));
}
BENCHMARK(BM_FindProcess)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    zr_corelib_init(ZR_CORELIB_LOG);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    zr_corelib_cleanup();
    return 0;
}
