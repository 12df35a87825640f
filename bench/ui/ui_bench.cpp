// Panel drawing costs: a full-screen present, a full-screen blur on one and on three
// threads, and a skin load. Each reports its time as a multiple of copying one 1920 x 1080
// screen with memcpy in the same run ("x_memcpy").
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "frameworklib/ui/zrf_panel.h"
#include "frameworklib/ui/zrf_skin.h"
#include "platform/gui/window.h"

namespace {

// One 1920 x 1080 screen at 4 bytes a pixel is 8,294,400 bytes, the copy every ratio in this file
// is measured against.
constexpr int kW = 1920, kH = 1080;
constexpr size_t kBytes = static_cast<size_t>(kW) * kH * 4;

// Computed once per process on first use: the fastest of 20 copies of one screen. DoNotOptimize
// keeps the copy from being dropped, and the minimum keeps one slow copy out of the denominator.
double MemcpyNs() {
    static double ns = [] {
        std::vector<uint8_t> a(kBytes, 1), b(kBytes);
        double best = 1e18;
        for (int i = 0; i < 20; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            std::memcpy(b.data(), a.data(), kBytes);
            benchmark::DoNotOptimize(b.data());
            const auto t1 = std::chrono::steady_clock::now();
            best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count());
        }
        return best;
    }();
    return ns;
}

// The mean time per iteration over the copy's time; for example, 40 ms over 10 iterations against
// a 2 ms copy gives x_memcpy = 2.0.
void Ratio(benchmark::State& state, double totalNs) {
    state.counters["x_memcpy"] = totalNs / static_cast<double>(state.iterations()) / MemcpyNs();
}

// A ZRFpanel whose only override is an empty Command.
struct BenchPanel : ZRFpanel {
    void Command(int, int, int) override {}
};

// Built once, on first use, on the headless back end. It is created over the full screen and
// loaded with fonts, skin images and background, and presentEnabled is switched on last.
BenchPanel& Panel() {
    static BenchPanel* panel = [] {
        platform::gui::System::init(platform::gui::BackendKind::Headless, {kW, kH});
        ZRFskin& s = ZRFgetSkin();
        s.dataFolder = VARNOLT_BINARY_DIR;
        auto* p = new BenchPanel;
        p->SetGeometry(kW, kH, 24, 18);
        p->UpdateGrid();
        p->create(nullptr, {0, 0, kW, kH}, "bench", 0);
        p->LoadFonts();
        p->LoadSkinImages();
        p->SetBackground(nullptr);
        p->RestoreBackground(0, 0, 0, 0);
        p->presentEnabled = true;
        return p;
    }();
    return *panel;
}

void BM_MemcpyScreen(benchmark::State& state) {
    std::vector<uint8_t> a(kBytes, 1), b(kBytes);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), kBytes);
        benchmark::DoNotOptimize(b.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_MemcpyScreen)->Unit(benchmark::kMillisecond);

void BM_PresentFullScreen(benchmark::State& state) {
    BenchPanel& p = Panel();
    double ns = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        p.Present(0, 0, 0, 0);
        ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    }
    Ratio(state, ns);
}
BENCHMARK(BM_PresentFullScreen)->Unit(benchmark::kMillisecond);

// A fixed-seed mt19937 fills the pixels, so every run starts from the same data. The same buffer
// is passed on every iteration, and the argument sets the thread count (1 or 3).
void BM_BlurFullScreen(benchmark::State& state) {
    std::vector<uint8_t> pixels(kBytes);
    std::mt19937 rng(1);
    for (auto& b : pixels) b = static_cast<uint8_t>(rng());
    const int threads = static_cast<int>(state.range(0));
    double ns = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        ZRFwnd::BlurPixels(pixels.data(), kW, kH, 10, 0, 0, kW, kH, threads);
        ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    }
    Ratio(state, ns);
}
BENCHMARK(BM_BlurFullScreen)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

// The image cache is cleared at the start of each iteration, before the fonts and skin images are
// loaded again.
void BM_SkinLoad(benchmark::State& state) {
    BenchPanel& p = Panel();
    double ns = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        ZRFclearImageCache();
        p.LoadFonts();
        p.LoadSkinImages();
        ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    }
    Ratio(state, ns);
}
BENCHMARK(BM_SkinLoad)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
