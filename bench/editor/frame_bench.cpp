// Frame time of the layout editor on the headless screen: a layout of 128 images, and one
// small tile repeated over a long repeat (only the visible tiles are drawn, a small tile in
// blocks of tiles). The bound of the same run is the least a frame costs: one copy of a
// picture of the whole drawing area, presented.
// The nesting figures (nesting_bench.cpp) come first; the frame ratio is printed last.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include "frameworklib/ui/zrf_dc.h"
#include "frameworklib/ui/zrf_skin.h"
#include "operator/layout_view.h"
#include "operator/vn_panel.h"
#include "platform/gui/window.h"
#include "printserver/jobstore/image_job.h"

void PrintNestingRatios();

namespace {

VNpanel* Panel() {
    static std::unique_ptr<VNpanel> panel;
    if (panel) return panel.get();
    platform::gui::System::init(platform::gui::BackendKind::Headless, {1920, 1080});
    ZRFskin& s = ZRFgetSkin();
    s.skinName = "Default";
    s.skinFolder = "Skins/Default";
    s.defaultSkinFolder = "Skins/Default";
    s.dataFolder = VARNOLT_BINARY_DIR;
    s.embedded = false;
    panel = std::make_unique<VNpanel>();
    panel->SetGeometry(VNpanel::kWidth, VNpanel::kHeight, VNpanel::kGridColumns, VNpanel::kGridRows);
    panel->UpdateGrid();
    panel->create(nullptr, {0, 0, 1920, 1080}, "panel", 0);
    panel->LoadFonts();
    panel->LoadSkinImages();
    panel->InitPanel();
    panel->SetMainTouchAreas();
    return panel.get();
}

std::shared_ptr<ImageJob> Job(int side) {
    auto job = std::make_shared<ImageJob>();
    job->previewBitmap = Bitmap32(side, side);
    for (std::size_t i = 0; i < job->previewBitmap.pixels.size(); ++i)
        job->previewBitmap.pixels[i] = static_cast<uint8_t>(i % 4 == 3 ? 255 : (i * 37) % 251);
    return job;
}

// 128 images of 60 x 40 px in rows, or one 2 x 2 px tile repeated over the width and 10 m.
void Compose(int kind) {
    LayoutEditor& ed = Panel()->LayoutView()->Editor();
    ed.images.clear();
    ed.vscroll = 0;
    if (kind == 0) {
        for (int i = 0; i < 128; ++i) {
            PlacedImage p;
            p.job = Job(64);
            p.w = p.repeatWidthPx = 60;
            p.h = p.repeatLengthPx = 40;
            p.x = (i % 12) * 70;
            p.y = (i / 12) * 50;
            ed.images.push_back(p);
        }
    } else {
        PlacedImage p;
        p.job = Job(2);
        p.w = p.h = 2;
        p.repeatWidthPx = ed.width;
        p.repeatLengthPx = 10'000'000;
        p.repeatWidth = ed.width * ed.scale;
        p.repeatLength = p.repeatLengthPx * ed.scale;
        ed.images.push_back(p);
        ed.vscroll = -5'000'000;  // the middle of the repeat
    }
}

// The least any frame costs: one picture of the whole drawing area copied onto the screen
// and presented.
void DrawAreaOnly() {
    VNpanel* panel = Panel();
    LayoutEditor& ed = panel->LayoutView()->Editor();
    static ZRFbitmap area(ed.width, ed.height);
    panel->screen.DrawBitmap(ed.originX, ed.originY, &area, -1);
    panel->Present(ed.originX, ed.originY, ed.width, ed.height);
}

const char* const kKinds[] = {"128 images", "2 px tile over 10 m"};

void BM_DrawLayout(benchmark::State& state) {
    Compose(static_cast<int>(state.range(0)));
    VNlayoutView* view = Panel()->LayoutView();
    for (auto _ : state) view->Draw();
    state.SetLabel(kKinds[state.range(0)]);
}

void BM_DrawAreaBound(benchmark::State& state) {
    Compose(static_cast<int>(state.range(0)));
    for (auto _ : state) DrawAreaOnly();
    state.SetLabel(kKinds[state.range(0)]);
}

BENCHMARK(BM_DrawLayout)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrawAreaBound)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The fastest of n calls: a shared machine stretches single calls.
double MsPerCall(void (*f)(), int n) {
    double best = 1e300;
    for (int i = 0; i < n; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintNestingRatios();
    for (int kind = 0; kind < 2; ++kind) {
        Compose(kind);
        const double frame = MsPerCall([] { Panel()->LayoutView()->Draw(); }, 5);
        const double bound = MsPerCall(DrawAreaOnly, 5);
        std::printf("frame %-20s %.2f ms, bound %.2f ms, ratio %.2f\n", kKinds[kind], frame, bound,
                    frame / bound);
    }
    return 0;
}
