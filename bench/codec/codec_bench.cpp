// Line codec throughput on three kinds of channel lines, each reported beside memcpy of the
// same bytes measured in the same run ("vs_memcpy": 1.0 = as fast as copying the line).
//
// Lines are 10631 bytes: a flag byte and 10630 bytes of 2-bit pixels, a channel line of an
// 1800 mm wide layout at 600 dpi.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "printserver/jobstore/line_codec.h"

namespace {

constexpr std::size_t kLineBytes = 10631;

enum Kind { kZero = 0, kRandom = 1, kHalftone = 2 };

std::vector<uint8_t> MakeLine(int kind) {
    std::vector<uint8_t> line(kLineBytes, 0);
    line[0] = 1;
    std::mt19937 gen(42);
    if (kind == kRandom) {
        for (std::size_t i = 1; i < line.size(); ++i) line[i] = static_cast<uint8_t>(gen());
    } else if (kind == kHalftone) {
        // Random dither of a tone that rises and falls across the line, with blank margins:
        // runs where the tone is empty or full, short literals in between.
        for (std::size_t i = 1; i < line.size(); ++i) {
            if (i % 2600 < 400) continue;
            const int tone = static_cast<int>((i / 40) % 34);  // 0..33, in steps of 160 pixels
            const int t = tone > 16 ? 33 - tone : tone;        // 0..16
            uint8_t b = 0;
            for (int p = 0; p < 4; ++p) {
                const int level = static_cast<int>(gen() % 16) < t ? 3 : 0;
                b = static_cast<uint8_t>((b << 2) | level);
            }
            line[i] = b;
        }
    }
    return line;
}

// memcpy of one line, in bytes per second, measured once before the benchmarks.
double MemcpyRate() {
    static const double rate = [] {
        std::vector<uint8_t> src = MakeLine(kRandom), dst(kLineBytes);
        const auto start = std::chrono::steady_clock::now();
        std::size_t rounds = 0;
        std::chrono::duration<double> elapsed{};
        do {
            for (int i = 0; i < 1000; ++i) {
                std::memcpy(dst.data(), src.data(), kLineBytes);
                benchmark::ClobberMemory();
            }
            rounds += 1000;
            elapsed = std::chrono::steady_clock::now() - start;
        } while (elapsed.count() < 0.3);
        return static_cast<double>(rounds * kLineBytes) / elapsed.count();
    }();
    return rate;
}

using Clock = std::chrono::steady_clock;

// Throughput and its ratio to memcpy; seconds is the loop's own wall time.
void Report(benchmark::State& state, Clock::time_point start) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double bytes = static_cast<double>(state.iterations()) * kLineBytes;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    if (seconds > 0) state.counters["vs_memcpy"] = bytes / seconds / MemcpyRate();
}

void BM_Memcpy(benchmark::State& state) {
    std::vector<uint8_t> src = MakeLine(static_cast<int>(state.range(0))), dst(kLineBytes);
    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), kLineBytes);
        benchmark::ClobberMemory();
    }
    Report(state, start);
}

void BM_PackLine(benchmark::State& state) {
    std::vector<uint8_t> src = MakeLine(static_cast<int>(state.range(0)));
    std::vector<uint8_t> dst(PackLineBound(kLineBytes));
    std::size_t coded = 0;
    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
        coded = PackLine(src.data(), src.size(), dst.data());
        benchmark::DoNotOptimize(coded);
        benchmark::ClobberMemory();
    }
    state.counters["coded_ratio"] = static_cast<double>(coded) / kLineBytes;
    Report(state, start);
}

void BM_UnpackLine(benchmark::State& state) {
    std::vector<uint8_t> src = MakeLine(static_cast<int>(state.range(0)));
    std::vector<uint8_t> coded(PackLineBound(kLineBytes));
    coded.resize(PackLine(src.data(), src.size(), coded.data()));
    std::vector<uint8_t> dst(kLineBytes);
    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(UnpackLine(coded.data(), coded.size(), dst.data(), dst.size()));
        benchmark::ClobberMemory();
    }
    if (dst != src) state.SkipWithError("decoded line differs");
    Report(state, start);
}

void Kinds(benchmark::internal::Benchmark* b) {
    b->ArgName("zero0_random1_halftone2");
    for (int k : {kZero, kRandom, kHalftone}) b->Arg(k);
}

BENCHMARK(BM_Memcpy)->Apply(Kinds);
BENCHMARK(BM_PackLine)->Apply(Kinds);
BENCHMARK(BM_UnpackLine)->Apply(Kinds);

}  // namespace

BENCHMARK_MAIN();
