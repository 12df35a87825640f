// The queue lists' costs on the headless panel: the latency of a toolbar action (pause, one
// queue rewritten), a reorder by the row's handle and a move to the trash and back (two queues
// rewritten) with 100, 1,000 and 5,000 entries in Out.db, each beside the bound of writing and
// syncing the same bytes to one plain file ("x_write_sync"); and the frame time of drawing a
// full list in each view mode beside copying the list's pixels once ("x_copy").
//
// The store lies under $VARNOLT_BENCH_DIR (default: the system's temporary folder); put it on
// the disk of interest, a tmpfs measures the copy only.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "frameworklib/parameters/zrf_parm.h"
#include "frameworklib/ui/zrf_skin.h"
#include "operator/queue_load.h"
#include "operator/queue_views.h"
#include "operator/vn_panel.h"
#include "platform/gui/window.h"
#include "platform/os/paths.h"
#include "printserver/jobstore/queue_dbase.h"
#include "printserver/vn_parm_ids.h"
#include "printserver/vn_print_server.h"

namespace fs = std::filesystem;

namespace {

class BenchServer : public VNprintServer {
  public:
    VarnoltInfo Info() const override { return {}; }
    uint8_t ControllerState() const override { return 2; }
    std::string ExtendedCommands() const override { return ""; }
    std::string ControllerAddress() const override { return "127.0.0.1"; }
    int ControllerPortBase() const override { return 9100; }
    bool NoPrinter() const override { return true; }
    PrintStatus& Status() override { return status; }
    void SyncJobStoreSettings() override {}
    void SetPrintRequest(int, uint32_t, const char*, const std::string&) override {}
    std::string Version() const override { return "bench"; }
    void SetDiskSpace(float, float) override {}
    PrintStatus status;
};

// The fixture shared by every benchmark: the store root, the panel that receives the touches and
// draws the lists, and the two view-mode parameters.
struct Setup {
    fs::path root;
    VNpanel* panel = nullptr;
    // Owns the Out and Source view-mode parameters for the whole run. BM_DrawList finds them again
    // through ZRFparm::ById, so they must outlive every benchmark.
    std::vector<std::unique_ptr<ZRFparm>> parms;
};

// Builds the fixture once, on first call, through a function-local static initialised by a lambda,
// and returns the same one afterwards. Each benchmark calls it first, so the order the benchmarks
// run in does not matter. The Setup is allocated with new and never deleted, so the atexit handler
// below can still reach it.
Setup& Env() {
    static Setup* s = [] {
        auto* e = new Setup;
        const char* dir = std::getenv("VARNOLT_BENCH_DIR");
        // The process id is appended to the folder name, so two runs under one base folder never
        // share a store. An unset or empty VARNOLT_BENCH_DIR falls back to the system's temporary
        // folder.
        e->root = ((dir && *dir) ? fs::path(dir) : fs::temp_directory_path()) /
                  ("vn_queueviews_bench_" + std::to_string(::getpid()));
        for (const char* f : {"data", "layout", "receiving", "source"})
            fs::create_directories(e->root / "d" / "Varnolt" / f);
        // Maps drive D onto the "d" folder holding the four folders just created, so the store
        // paths the queue code resolves land inside this fixture.
        platform::set_drive_root('D', (e->root / "d").string());
        // The handler calls Env again; by then the static is set, so it gets this same root. The
        // error_code overload keeps a failed removal from throwing at exit.
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(Env().root, ec);
        });
        // The headless back end is set up before any window exists; its 1920 x 1080 screen matches
        // the rectangle the panel is created with below.
        platform::gui::System::init(platform::gui::BackendKind::Headless, {1920, 1080});
        ZRFgetSkin().dataFolder = VARNOLT_BINARY_DIR;
        static BenchServer server;
        VNprintServer::Register(&server);
        // Both view-mode parameters are created before the queues and panel load. BM_DrawList
        // later sets them to modes 0, 1 and 2.
        for (int id : {VN_PARM_OUTQ_VIEW_MODE, VN_PARM_SOURCEQ_VIEW_MODE})
            e->parms.push_back(
                std::make_unique<ZRFparm>("", 0, 0, 2, static_cast<int32_t*>(nullptr), id, "%.0lf"));
        SourceQ_Load();
        OutQ_Load();
        // Every yes/no box the actions raise is answered yes at once, so the timed steps never
        // wait for input.
        VNpanel::YesNoBoxHook = [](const char*) { return true; };
        e->panel = new VNpanel;
        // The panel is sized from VNpanel's constants and its grid built before create. Fonts,
        // skin images, background and touch areas follow, in that sequence.
        e->panel->SetGeometry(VNpanel::kWidth, VNpanel::kHeight, VNpanel::kGridColumns, VNpanel::kGridRows);
        e->panel->UpdateGrid();
        e->panel->create(nullptr, {0, 0, 1920, 1080}, "bench", 0);
        // The skin data folder is set again after create, before the fonts and skin images are
        // loaded from it.
        ZRFgetSkin().dataFolder = VARNOLT_BINARY_DIR;
        e->panel->LoadFonts();
        e->panel->LoadSkinImages();
        e->panel->SetBackground(nullptr);
        e->panel->RestoreBackground(0, 0, 0, 0);
        e->panel->SetMainTouchAreas();
        // Both views are zeroed and their geometry computed only after the panel's touch areas
        // exist. BM_Reorder reads the Out area from panel->areas.
        OutQ_View()->Zero();
        SourceQ_View()->Zero();
        OutQ_SetGeometry();
        SourceQ_SetGeometry();
        return e;
    }();
    return *s;
}

// Empties Out and its trash, then appends n copies of one entry that differ only in name
// ("1700000000-0" up to "1700000000-(n-1)") and saves once with Save(-1). Each run therefore
// starts from exactly n entries in Out and an empty trash.
void FillOut(int n) {
    const JobQueues& q = StoreQueues();
    for (QueueDbase* queue : {q.out, q.outTrash}) queue->Clear(true);
    QueueEntry e;
    e.SetLayoutName("A layout with a name of ordinary length");
    e.SetState(1);
    e.SetCopies(1);
    for (int i = 0; i < n; ++i) {
        e.SetName("1700000000-" + std::to_string(i));
        q.out->Append(e, false);
    }
    q.out->Save(-1);
}

// Sets one entry's mark flag while holding the queue's own lock (QueueDbase serves as the mutex
// type of lock_guard). It then sets OutQ.marking to 1, the state the following OutQ_Action call
// runs in.
void Mark(QueueDbase* q, int index) {
    std::lock_guard<QueueDbase> lock(*q);
    q->Entry(index)->mark = 1;
    OutQ.marking = 1;
}

// Writing and syncing `bytes` to one plain file: the disk's own bound for one queue rewrite.
double WriteSyncNs(size_t bytes) {
    std::vector<uint8_t> data(bytes, 0x5A);
    const std::string path = (Env().root / "plain.bin").string();
    // Keeps the fastest of five runs. The file is truncated each time, so every run writes all the
    // bytes afresh.
    double best = 1e18;
    for (int i = 0; i < 5; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        size_t done = 0;
        while (done < bytes) {
            const ssize_t w = ::write(fd, data.data() + done, bytes - done);
            // A write returning zero or an error stops the loop; fsync, close and the timing still
            // run.
            if (w <= 0) break;
            done += size_t(w);
        }
        ::fsync(fd);
        ::close(fd);
        best = std::min(
            best, std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

// Times only step(), with steady_clock, and reports the mean step time over boundFiles times the
// write-and-sync time of n * QueueEntry::kSize bytes. For example, a 6 ms mean against a 2 ms
// bound with boundFiles 1 gives x_write_sync = 3.0. WriteSyncNs runs after the loop, so its own
// cost never enters ns.
template <typename F>
void Timed(benchmark::State& state, int n, double boundFiles, F&& step) {
    double ns = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        step();
        ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    }
    state.counters["entries"] = n;
    state.counters["x_write_sync"] = ns / static_cast<double>(state.iterations()) /
                                     (boundFiles * WriteSyncNs(size_t(n) * QueueEntry::kSize));
}

// Each iteration marks the next entry in turn (k % n cycles 0 to n-1), so no entry is acted on
// twice before all have been. Each mark-and-action step is timed against one queue file's bound.
void BM_Action(benchmark::State& state) {
    Env();
    const int n = static_cast<int>(state.range(0));
    FillOut(n);
    OutQ_View()->Show(VNshownQueue::Current);
    int k = 0;
    Timed(state, n, 1.0, [&] {
        Mark(StoreQueues().out, k++ % n);
        OutQ_Action(9);  // pause the marked entry: the queue is rewritten
    });
}

// Drags the first visible row two rows down by its handle. It touches down 10 pixels left of the
// Out area's third coordinate, moves 20 pixels, then moves and releases two row pitches lower.
void BM_Reorder(benchmark::State& state) {
    Setup& env = Env();
    const int n = static_cast<int>(state.range(0));
    FillOut(n);
    OutQ_View()->Show(VNshownQueue::Current);
    OutQ_SetGeometry();
    const int x = env.panel->areas[VN_AREA_OUTQ][2] - 10;
    // y0 is the first row's vertical centre: the list top plus half a pitch. For example, with
    // listRect[1] = 200 and pitch 40, y0 = 220 and the release lands at 300.
    const int y0 = OutQ.listRect[1] + OutQ.pitch / 2;
    Timed(state, n, 1.0, [&] {
        env.panel->TouchDispatch(1, x, y0, false);
        env.panel->TouchMove(1, x, y0 + 20);
        env.panel->TouchMove(1, x, y0 + 2 * OutQ.pitch);
        env.panel->TouchUp(1, x, y0 + 2 * OutQ.pitch);
    });
}

// The view is switched before each action, so the marked entry is always index 0 of the queue
// being shown: first in Out, then in its trash.
void BM_MoveToTrashAndBack(benchmark::State& state) {
    Env();
    const int n = static_cast<int>(state.range(0));
    FillOut(n);
    const JobQueues& q = StoreQueues();
    Timed(state, n, 4.0, [&] {  // two moves, each rewriting both queues
        OutQ_View()->Show(VNshownQueue::Current);
        Mark(q.out, 0);
        OutQ_Action(2);
        OutQ_View()->Show(VNshownQueue::Trash);
        Mark(q.outTrash, 0);
        OutQ_Action(3);
    });
}

// Fills both Out and Source with 60 entries and sets both view modes to the tested one. It then
// times drawing one list against the fastest of 20 memcpys of that list's rectangle.
void BM_DrawList(benchmark::State& state) {
    Setup& env = Env();
    const int mode = static_cast<int>(state.range(0));
    const bool source = state.range(1) != 0;
    FillOut(60);
    const JobQueues& q = StoreQueues();
    q.source->Clear(true);
    QueueEntry e;
    for (int i = 0; i < 60; ++i) {
        e.SetName("1700000001-" + std::to_string(i));
        q.source->Append(e, false);
    }
    ZRFparm::ById(VN_PARM_OUTQ_VIEW_MODE)->SetValue(mode, false);
    ZRFparm::ById(VN_PARM_SOURCEQ_VIEW_MODE)->SetValue(mode, false);
    OutQ_View()->Show(VNshownQueue::Current);
    OutQ_SetGeometry();
    SourceQ_SetGeometry();
    const int32_t* r = source ? SourceQ.listRect : OutQ.listRect;
    // The bound: the list's pixels copied once.
    const size_t bytes = size_t(r[2]) * r[3] * 4;
    std::vector<uint8_t> a(bytes, 1), b(bytes);
    double copy = 1e18;
    for (int i = 0; i < 20; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        std::memcpy(b.data(), a.data(), bytes);
        benchmark::DoNotOptimize(b.data());
        copy = std::min(
            copy, std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
    }
    double ns = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (source)
            SourceQ_Draw();
        else
            OutQ_Draw();
        ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    }
    (void)env;
    // The number of rows drawn is taken from the scroll range, last minus first.
    state.counters["rows"] =
        source ? SourceQ.scroll.last - SourceQ.scroll.first : OutQ.scroll.last - OutQ.scroll.first;
    state.counters["x_copy"] = ns / static_cast<double>(state.iterations()) / copy;
}

}  // namespace

// UseRealTime reports wall time, which includes the fsync waits a CPU-time clock would not count.
BENCHMARK(BM_Action)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Reorder)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MoveToTrashAndBack)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// ArgsProduct gives six runs: modes 0, 1 and 2, each for Out (source 0) and for Source (source 1).
BENCHMARK(BM_DrawList)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->ArgNames({"mode", "source"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
