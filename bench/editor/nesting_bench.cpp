// Automatic nesting on seeded sets of image extents: the time of placing one more image among
// N placed ones (NestImage) and of re-nesting all N (NestAllImages), with the media used.
// The bound of the same run is a shelf packer (next fit by decreasing height) over the same
// extents and spacing; the last lines print the length ratios to the area bound and the time
// ratio of NestAllImages(128) to the shelf packer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "operator/layout_editor.h"
#include "operator/undo_stack.h"

namespace {

constexpr int kWidth = 914;  // px of the drawing area; one px is one mm
constexpr int kSpacing = 10;

struct Extent {
    int w, h;
};

class BenchHost : public LayoutHost {
  public:
    int MediaWidthMm() const override { return kWidth; }
    int SpacingXMm() const override { return kSpacing; }
    int SpacingYMm() const override { return kSpacing; }
};

enum SetKind { kUniform = 0, kEqual = 1, kTallShort = 2, kTiny = 3, kPitch = 4 };
const char* const kSetNames[] = {"uniform 40-300", "equal 100", "tall and short", "tiny 1-5", "pitch (5-30)"};

std::vector<Extent> MakeSet(int kind, int n) {
    std::mt19937 rng(20260 + kind);
    std::vector<Extent> v;
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int i = 0; i < n; ++i) {
        switch (kind) {
            case kEqual:
                v.push_back({100, 100});
                break;
            case kTallShort:
                v.push_back(i % 2 ? Extent{pick(60, 140), pick(20, 40)}
                                  : Extent{pick(60, 140), pick(200, 400)});
                break;
            case kTiny:
                v.push_back({pick(1, 5), pick(1, 5)});
                break;
            case kPitch:
                v.push_back({pick(5, 30), pick(5, 30)});
                break;
            default:
                v.push_back({pick(40, 300), pick(40, 300)});
                break;
        }
    }
    return v;
}

void Fill(LayoutEditor& ed, const std::vector<Extent>& set) {
    ed.images.clear();
    for (const Extent& e : set) {
        PlacedImage p;
        p.w = p.repeatWidthPx = e.w;
        p.h = p.repeatLengthPx = e.h;
        ed.images.push_back(p);
    }
}

// Places the set one by one as the editor does when images arrive.
int64_t NestInOrder(LayoutEditor& ed, const std::vector<Extent>& set) {
    ed.images.clear();
    for (const Extent& e : set) {
        const auto at = ed.NestImage(e.w, e.h);
        PlacedImage p;
        p.w = p.repeatWidthPx = e.w;
        p.h = p.repeatLengthPx = e.h;
        p.x = at ? static_cast<int32_t>(at->first) : 0;
        p.y = at ? static_cast<int32_t>(at->second) : 0;
        ed.images.push_back(p);
    }
    int64_t length = 0;
    for (const PlacedImage& p : ed.images) length = std::max<int64_t>(length, p.y + p.h);
    return length;
}

double AreaBound(const std::vector<Extent>& set) {
    double area = 0;
    for (const Extent& e : set) area += double(e.w) * e.h;
    return area / kWidth;
}

// Next fit by decreasing height, with the same gaps.
int64_t Shelf(std::vector<Extent> set) {
    std::sort(set.begin(), set.end(), [](const Extent& a, const Extent& b) { return a.h > b.h; });
    int64_t x = 0, y = 0, shelf = 0;
    for (const Extent& e : set) {
        if (x > 0 && x + e.w > kWidth) {
            y += shelf + kSpacing;
            x = 0;
            shelf = 0;
        }
        x += e.w + kSpacing;
        shelf = std::max<int64_t>(shelf, e.h);
    }
    return y + shelf;
}

struct Result {
    double nestAllNs = 0, shelfNs = 0;
    int64_t length = 0, shelfLength = 0;
    double bound = 0;
};
std::map<std::pair<int, int>, Result> g_results;

LayoutEditor& Editor() {
    static BenchHost host;
    static LayoutEditor ed(&host);
    static bool set = false;
    if (!set) {
        ed.Geometry(0, 0, kWidth + LayoutEditor::kRulerBand, 1000);
        set = true;
    }
    return ed;
}

void BM_NestImage(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0)), n = static_cast<int>(state.range(1));
    LayoutEditor& ed = Editor();
    const std::vector<Extent> set = MakeSet(kind, n + 1);
    NestInOrder(ed, std::vector<Extent>(set.begin(), set.end() - 1));
    for (auto _ : state) benchmark::DoNotOptimize(ed.NestImage(set.back().w, set.back().h));
    state.SetLabel(kSetNames[kind]);
}

void BM_NestAllImages(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0)), n = static_cast<int>(state.range(1));
    LayoutEditor& ed = Editor();
    const std::vector<Extent> set = MakeSet(kind, n);
    for (auto _ : state) {
        state.PauseTiming();
        Fill(ed, set);
        state.ResumeTiming();
        ed.NestAllImages();
    }
    int64_t length = 0;
    double area = 0;
    for (const PlacedImage& p : ed.images) {
        length = std::max<int64_t>(length, p.y + p.h);
        area += double(p.w) * p.h;
    }
    Result& r = g_results[{kind, n}];
    r.length = length;
    r.bound = AreaBound(set);
    state.counters["utilisation"] = area / (double(kWidth) * length);
    state.counters["length_mm"] = double(length);
    state.counters["length/bound"] = length / r.bound;
    state.SetLabel(kSetNames[kind]);
}

// The bound: a shelf packer over the same extents.
void BM_ShelfBound(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0)), n = static_cast<int>(state.range(1));
    const std::vector<Extent> set = MakeSet(kind, n);
    int64_t length = 0;
    for (auto _ : state) benchmark::DoNotOptimize(length = Shelf(set));
    g_results[{kind, n}].shelfLength = length;
    state.counters["length_mm"] = double(length);
    state.SetLabel(kSetNames[kind]);
}

void Args(benchmark::internal::Benchmark* b) {
    for (int kind = 0; kind <= kPitch; ++kind)
        for (int n : {8, 32, 64, 128}) b->Args({kind, n});
}

BENCHMARK(BM_NestImage)->Apply(Args)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NestAllImages)->Apply(Args)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShelfBound)->Apply(Args)->Unit(benchmark::kMicrosecond);

}  // namespace

// Wall time of one call (the fastest of five), measured here once more beside the shelf packer
// so the ratio comes from the same run and the same extents.
void PrintNestingRatios() {
    LayoutEditor& ed = Editor();
    for (int kind = 0; kind <= kPitch; ++kind) {
        const std::vector<Extent> set = MakeSet(kind, 128);
        // The fastest of a few runs of each: a shared machine stretches single runs.
        double nestMs = 1e300, shelfMs = 1e300;
        int64_t shelf = 0;
        for (int run = 0; run < 5; ++run) {
            Fill(ed, set);
            const auto t0 = std::chrono::steady_clock::now();
            ed.NestAllImages();
            const auto t1 = std::chrono::steady_clock::now();
            constexpr int kRepeat = 100;
            for (int i = 0; i < kRepeat; ++i) benchmark::DoNotOptimize(shelf = Shelf(set));
            const auto t2 = std::chrono::steady_clock::now();
            nestMs = std::min(nestMs, std::chrono::duration<double, std::milli>(t1 - t0).count());
            shelfMs = std::min(shelfMs, std::chrono::duration<double, std::milli>(t2 - t1).count() / kRepeat);
        }
        int64_t length = 0;
        for (const PlacedImage& p : ed.images) length = std::max<int64_t>(length, p.y + p.h);
        std::printf(
            "%-16s NestAllImages(128) %.2f ms, length %lld mm = %.3f x area bound, %.3f x shelf; time %.1f x "
            "shelf\n",
            kSetNames[kind], nestMs, static_cast<long long>(length), length / AreaBound(set),
            double(length) / double(shelf), nestMs / std::max(shelfMs, 1e-6));
    }
}
