// Line codec throughput on many distinct channel lines of three kinds (halftone, dithered
// noise, large flat areas), each reported beside memcpy of the same bytes out of cache,
// measured in the same run ("vs_memcpy": 1.0 = as fast as copying the lines).
//
// Lines are 10631 bytes: a flag byte and 10630 bytes of 2-bit pixels, a channel line of an
// 1800 mm wide layout at 600 dpi. Each kind has 64 MiB of distinct lines (more than any cache
// holds, and too many for the branch predictor to learn), generated once; one benchmark
// iteration packs or unpacks every line once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "printserver/jobstore/line_codec.h"
#include "tools/simpeers/raster.h"

namespace {

constexpr std::size_t kLineBytes = 10631;
constexpr std::size_t kLines = ((64u << 20) + kLineBytes - 1) / kLineBytes + 1;

using Clock = std::chrono::steady_clock;

// The lines of one kind, their packed form and the memcpy rate over the same bytes.
struct DataSet {
    sim::DataKind kind;
    std::vector<uint8_t> raw;          // kLines lines back to back
    std::vector<uint8_t> coded;        // packed lines back to back
    std::vector<std::size_t> codedAt;  // offset of each packed line, and the end
    std::vector<uint8_t> out;          // destination of copies and decoding
    double memcpyRate = 0;             // bytes per second

    explicit DataSet(sim::DataKind k) : kind(k), raw(kLines * kLineBytes), out(kLines * kLineBytes + 64) {
        for (std::size_t l = 0; l < kLines; ++l) {
            uint8_t* line = raw.data() + l * kLineBytes;
            line[0] = 1;
            sim::fill_line(kind, 11, static_cast<int32_t>(l), static_cast<int>(l % 8), 2, line + 1,
                           kLineBytes - 1);
        }
        coded.resize(kLines * PackLineBound(kLineBytes));
        codedAt.push_back(0);
        for (std::size_t l = 0; l < kLines; ++l)
            codedAt.push_back(codedAt.back() + PackLine(raw.data() + l * kLineBytes, kLineBytes,
                                                        coded.data() + codedAt.back()));
        coded.resize(codedAt.back());
        // The bound: the median of five passes copying every line.
        std::vector<double> rates;
        for (int pass = 0; pass < 5; ++pass) {
            const Clock::time_point start = Clock::now();
            CopyAll();
            rates.push_back(static_cast<double>(raw.size()) /
                            std::chrono::duration<double>(Clock::now() - start).count());
        }
        std::sort(rates.begin(), rates.end());
        memcpyRate = rates[2];
    }
    void CopyAll() {
        for (std::size_t l = 0; l < kLines; ++l)
            std::memcpy(out.data() + l * kLineBytes, raw.data() + l * kLineBytes, kLineBytes);
        benchmark::ClobberMemory();
    }
};

// One data set at a time (the benchmarks run kind by kind), so memory stays near 300 MiB.
DataSet& Data(int kind) {
    static std::unique_ptr<DataSet> current;
    if (!current || static_cast<int>(current->kind) != kind) {
        current.reset();
        current = std::make_unique<DataSet>(static_cast<sim::DataKind>(kind));
    }
    return *current;
}

void Report(benchmark::State& state, const DataSet& d, double seconds) {
    const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(d.raw.size());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["coded_ratio"] = static_cast<double>(d.coded.size()) / static_cast<double>(d.raw.size());
    state.counters["memcpy_GBps"] = d.memcpyRate / 1e9;
    if (seconds > 0) state.counters["vs_memcpy"] = bytes / seconds / d.memcpyRate;
}

void BM_Memcpy(benchmark::State& state) {
    DataSet& d = Data(static_cast<int>(state.range(0)));
    const Clock::time_point start = Clock::now();
    for (auto _ : state) d.CopyAll();
    Report(state, d, std::chrono::duration<double>(Clock::now() - start).count());
}

void BM_PackLine(benchmark::State& state) {
    DataSet& d = Data(static_cast<int>(state.range(0)));
    std::vector<uint8_t> dst(kLines * PackLineBound(kLineBytes));
    std::size_t total = 0;
    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
        total = 0;
        for (std::size_t l = 0; l < kLines; ++l)
            total += PackLine(d.raw.data() + l * kLineBytes, kLineBytes, dst.data() + total);
        benchmark::ClobberMemory();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (total != d.coded.size() || std::memcmp(dst.data(), d.coded.data(), total) != 0)
        state.SkipWithError("packed lines differ");
    Report(state, d, seconds);
}

void BM_UnpackLine(benchmark::State& state) {
    DataSet& d = Data(static_cast<int>(state.range(0)));
    bool ok = true;
    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
        for (std::size_t l = 0; l < kLines; ++l)
            ok &= UnpackLine(d.coded.data() + d.codedAt[l], d.codedAt[l + 1] - d.codedAt[l],
                             d.out.data() + l * kLineBytes,
                             kLineBytes) == static_cast<std::ptrdiff_t>(kLineBytes);
        benchmark::ClobberMemory();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!ok || std::memcmp(d.out.data(), d.raw.data(), d.raw.size()) != 0)
        state.SkipWithError("decoded lines differ");
    Report(state, d, seconds);
}

// Kind by kind, so each data set is made once.
int Register() {
    for (sim::DataKind k : {sim::DataKind::kHalftone, sim::DataKind::kDither, sim::DataKind::kFlat}) {
        const std::string name = sim::data_kind_name(k);
        const int arg = static_cast<int>(k);
        benchmark::RegisterBenchmark(("BM_Memcpy/" + name).c_str(), BM_Memcpy)
            ->Arg(arg)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_PackLine/" + name).c_str(), BM_PackLine)
            ->Arg(arg)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_UnpackLine/" + name).c_str(), BM_UnpackLine)
            ->Arg(arg)
            ->Unit(benchmark::kMillisecond);
    }
    return 0;
}
const int kRegistered = Register();

}  // namespace

BENCHMARK_MAIN();
