// Printing throughput on a wide job: 1800 mm at 600 dpi (42520 pixels), 2 bits per pixel, all
// 8 channels of halftone-like lines, 800 distinct lines per image (more than the caches hold).
//
//   BM_Compose/<layout>/<workers>: the line engine alone, a consumer releasing every line at
//     once; layouts: one wide image, one image tiled across with a step, several images at
//     offsets with a repeat. "vs_memcpy" compares with memcpy of as many output bytes out of
//     cache by as many threads (1.0 = as fast as copying); "cpu_us_per_line": processor time of
//     all threads per line.
//   BM_Send: a whole print to the simulated controller in count-only mode over loopback;
//     "vs_loopback" compares with raw loopback TCP carrying the same bytes in 8 MiB sends.
//   BM_PeakMemory: peak resident memory added by a print beside the preparation's estimate
//     (mapped image data counted twice, decoding buffers, the line ring) plus the two send
//     buffers; the simulated controller runs in this process too, so its buffers count.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "platform/os/paths.h"
#include "printserver/jobstore/image_job.h"
#include "printserver/jobstore/job_header.h"
#include "printserver/jobstore/job_store_env.h"
#include "printserver/jobstore/layout.h"
#include "printserver/jobstore/line_engine.h"
#include "printserver/jobstore/queue_dbase.h"
#include "printserver/jobstore/store_paths.h"
#include "printserver/print/job_sender.h"
#include "printserver/print/print_status.h"
#include "tools/simpeers/raster.h"
#include "tools/simpeers/sim_controller.h"
#include "tools/simpeers/sim_rip.h"
#include "tools/simpeers/wire.h"

namespace {

constexpr int32_t kWidePixels = 42520;  // 1800 mm at 600 dpi
constexpr int32_t kImageLines = 800;    // 8 channels of 800 wide lines: 68 MB of distinct pixels
constexpr int64_t kLinesPerRun = 1024;
constexpr int32_t kLineBytes = (kWidePixels * 2 + 7) / 8;

PrintMode Mode() {
    PrintMode m;
    m.letter = 'A';
    std::snprintf(m.name, sizeof m.name, "A: 600 dpi");
    m.xResolution = m.yResolution = 600;
    m.dotsPerPixel = 2;
    m.modeByte0 = 1;
    return m;
}

// A job store in a temporary folder with two images: the full width, and a third of it (for a
// layout of three tiles moved by a step).
struct Store {
    std::filesystem::path dir;
    std::string wide, third, sixth;
    std::string simpleLayout, tiledLayout, severalLayout;

    Store() {
        dir = std::filesystem::temp_directory_path() / ("varnolt-bench-print-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        platform::set_drive_root('D', dir.string());
        CreateStoreFolders();
        SetCurrentPrintModes({Mode()});
        JobStoreEnv::SetImagePreloadMiB(-1);
        wide = StoreImage(kWidePixels);
        third = StoreImage(kWidePixels / 3 + 1);
        sixth = StoreImage(kWidePixels / 6);
        simpleLayout = SaveLayout(wide, 0, 0, 1);
        tiledLayout = SaveLayout(third, kWidePixels, 3, 1);
        severalLayout = SaveSeveral();
    }
    ~Store() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    static std::string StoreImage(int32_t width) {
        ImageJob job;
        job.header.width = width;
        job.header.height = kImageLines;
        job.header.xResolution = job.header.yResolution = 600;
        job.header.modeByte0 = 1;
        job.header.dotsPerPixel = 2;
        std::snprintf(job.header.name, sizeof job.header.name, "wide %d", width);
        if (!job.CreateFiles()) return {};
        std::vector<std::vector<uint8_t>> ch(kLineChannels, std::vector<uint8_t>(1 + job.bytesPerLine));
        const uint8_t* ptrs[kLineChannels];
        for (int l = 0; l < kImageLines; ++l) {
            for (int c = 0; c < kLineChannels; ++c) {
                ch[c][0] = 1;
                // Halftone-like lines, distinct in every line and channel.
                sim::fill_line(sim::DataKind::kHalftone, static_cast<uint64_t>(width), l, c, 2,
                               ch[c].data() + 1, static_cast<std::size_t>(job.bytesPerLine));
                ptrs[c] = ch[c].data();
            }
            job.WriteLine(ptrs);
        }
        job.CloseFiles();
        return job.state == kJobComplete ? std::string(job.storedName) : std::string();
    }

    // Several images as a print uses them: two thirds side by side at different heights, and a
    // sixth repeated twice across the last third with a step.
    std::string SaveSeveral() const {
        ImageJob a(third.c_str()), b(third.c_str()), c(sixth.c_str());
        Layout layout;
        layout.AddImage(&a, 0, 0, 0, 0, 0, 0);
        layout.AddImage(&b, kWidePixels / 3 + 1, 150, 0, 0, 0, 0);
        layout.AddImage(&c, 2 * (kWidePixels / 3 + 1), 60, 2 * (kWidePixels / 6), 0, 5, 0);
        std::snprintf(layout.name, sizeof layout.name, "bench several");
        layout.printMode = Mode();
        layout.copies = 1;
        layout.ComputeExtent();
        layout.Save();
        layout.images.clear();
        return layout.storedName;
    }

    static std::string SaveLayout(const std::string& image, int32_t repeatWidth, int32_t stepX,
                                  int32_t copies) {
        ImageJob job(image.c_str());
        Layout layout;
        layout.AddImage(&job, 0, 0, repeatWidth, 0, stepX, 0);
        std::snprintf(layout.name, sizeof layout.name, "bench");
        layout.printMode = Mode();
        layout.copies = copies;
        layout.ComputeExtent();
        layout.Save();
        layout.images.clear();
        return layout.storedName;
    }
};

Store& TheStore() {
    static Store store;
    return store;
}

// The bound of composition: `threads` threads copying output lines out of cache (a 128 MiB
// source into as much again, each thread its own share of lines), the median of five passes.
double MemcpyRate(std::size_t lineBytes, int threads) {
    const std::size_t lines = (128u << 20) / lineBytes;
    std::vector<uint8_t> src(lines * lineBytes), dst(lines * lineBytes);
    for (std::size_t l = 0; l < lines; ++l)
        sim::fill_line(sim::DataKind::kHalftone, 3, static_cast<int32_t>(l), 0, 2, src.data() + l * lineBytes,
                       lineBytes);
    std::memcpy(dst.data(), src.data(), dst.size());  // fault the pages in first
    std::vector<double> rates;
    for (int pass = 0; pass < 5; ++pass) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                for (std::size_t l = static_cast<std::size_t>(t); l < lines;
                     l += static_cast<std::size_t>(threads))
                    std::memcpy(dst.data() + l * lineBytes, src.data() + l * lineBytes, lineBytes);
            });
        for (auto& th : pool) th.join();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        rates.push_back(static_cast<double>(src.size()) / elapsed.count());
    }
    std::sort(rates.begin(), rates.end());
    return rates[2];
}

// Processor time of the whole process (every thread), in seconds.
double ProcessCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_Compose(benchmark::State& state) {
    Store& store = TheStore();
    const int64_t which = state.range(0);
    const int workers = static_cast<int>(state.range(1));
    Layout layout((which == 0   ? store.simpleLayout
                   : which == 1 ? store.tiledLayout
                                : store.severalLayout)
                      .c_str());
    if (layout.Prepare() != kPrepareReady) {
        state.SkipWithError("prepare failed");
        return;
    }
    for (std::size_t i = 0; i < layout.placements.size(); ++i)
        layout.images[i]->SetRepeat(layout.placements[i].repeatWidth, layout.placements[i].stepX);
    const std::size_t lineOut = static_cast<std::size_t>(layout.lineBytes) * kLineChannels;
    const double cpuBefore = ProcessCpuSeconds();
    for (auto _ : state) {
        StartLineEngine(layout, workers);
        for (int64_t l = 0; l < kLinesPerRun; ++l) {
            auto b = layout.WaitLine(l);
            benchmark::DoNotOptimize(b[0][1]);
            layout.ReleaseLine(l);
        }
        layout.StopEngine();
    }
    const double cpu = ProcessCpuSeconds() - cpuBefore;
    const double bytes = static_cast<double>(state.iterations()) * kLinesPerRun * lineOut;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    // Processor time of all threads per line: the same with 1 and 8 workers when they do not
    // get in each other's way, whatever else runs on the machine.
    state.counters["cpu_us_per_line"] = cpu * 1e6 / (static_cast<double>(state.iterations()) * kLinesPerRun);
    state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kLinesPerRun,
                                                       benchmark::Counter::kIsRate);
    // The bound: copying the same output bytes with as many threads, measured in this run.
    static std::map<int, double> rates;
    if (!rates.count(workers)) rates[workers] = MemcpyRate(lineOut, workers);
    const double memcpyRate = rates[workers];
    state.counters["memcpy_GBps"] = memcpyRate / 1e9;
    // bytes / time / memcpy rate: 1.0 = composing runs as fast as copying the output.
    state.counters["vs_memcpy"] = benchmark::Counter(bytes / memcpyRate, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Compose)
    ->ArgNames({"simple0_tiled1_several2", "workers"})
    ->ArgsProduct({{0, 1, 2}, {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Raw loopback TCP: bytes/s of one stream with 8 MiB sends into a reader of 1 MiB reads.
double LoopbackRate(std::size_t total) {
    uint16_t port = 0;
    int lfd = sim::listen_tcp(port);
    std::thread reader([&] {
        int fd = ::accept(lfd, nullptr, nullptr);
        std::vector<uint8_t> buf(1 << 20);
        while (::recv(fd, buf.data(), buf.size(), 0) > 0) {
        }
        ::close(fd);
    });
    int fd = sim::connect_tcp("127.0.0.1", port);
    std::vector<uint8_t> chunk(8u << 20, 0x33);
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t sent = 0; sent < total; sent += chunk.size())
        sim::send_all(fd, chunk.data(), std::min(chunk.size(), total - sent));
    ::shutdown(fd, SHUT_WR);
    reader.join();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    ::close(fd);
    ::close(lfd);
    return static_cast<double>(total) / elapsed.count();
}

struct PrintRig {
    std::unique_ptr<sim::SimController> controller;
    std::unique_ptr<QueueDbase> out, active, printed;
    PrintStatus status;
    PrintContext ctx;
    std::string layout;

    explicit PrintRig(int32_t copies) {
        Store& store = TheStore();
        sim::SimController::Options opt;
        sim::PrintModeRecord m;
        m.mode0 = 1;
        opt.modes = {m};
        opt.count_only = true;
        controller = std::make_unique<sim::SimController>(opt);
        controller->start();
        out = std::make_unique<QueueDbase>("Out.db", true, false);
        active = std::make_unique<QueueDbase>("Out_Active.db", true, true);
        printed = std::make_unique<QueueDbase>("Out_Printed.db", true, false);
        ctx.portBase = controller->port_base();
        ctx.extendedLetters = [] { return std::string("UY"); };
        ctx.status = &status;
        ctx.out = out.get();
        ctx.outActive = active.get();
        ctx.outPrinted = printed.get();
        ctx.timings.endPollMs = 10;
        layout = Store::SaveLayout(store.wide, 0, 0, copies);
    }
    void PrintOnce() {
        Layout l(layout.c_str());
        out->AddLayout(l, QueueEntry::kStatePlay, false);
        ScheduleNextPrint(*out, *active);
        PrintJob_Run(ctx);
        printed->Clear(false);
    }
};

void BM_Send(benchmark::State& state) {
    // Long enough (about 8000 lines) that connecting, preparing and filing weigh little.
    const int32_t copies = static_cast<int32_t>(kLinesPerRun / kImageLines) * 8;
    PrintRig rig(copies);
    const uint64_t before = rig.controller->dataBytes();
    for (auto _ : state) rig.PrintOnce();
    const double bytes = static_cast<double>(rig.controller->dataBytes() - before);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    const double lines = static_cast<double>(state.iterations()) * copies * kImageLines;
    state.counters["lines_per_s"] = benchmark::Counter(lines, benchmark::Counter::kIsRate);
    state.counters["m_per_min"] =
        benchmark::Counter(lines / 600.0 * 0.0254 * 60.0, benchmark::Counter::kIsRate);
    static const double loopback = LoopbackRate(2048ull << 20);
    state.counters["loopback_GBps"] = loopback / 1e9;
    // 1.0 = the print moves line bytes as fast as raw loopback TCP.
    state.counters["vs_loopback"] = benchmark::Counter(bytes / loopback, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Send)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The simulated controller alone in count-only mode: a bare client sends it print frames (8
// channels of 'D' lines and an 'L', as the sender does) as fast as loopback takes them. Its
// line bytes per second must be well above BM_Send's, so that the controller is not the limit
// of the send benchmark; bench/run prints the ratio of the two.
void BM_ControllerAlone(benchmark::State& state) {
    sim::SimController::Options opt;
    opt.count_only = true;
    sim::SimController controller(opt);
    if (!controller.start()) {
        state.SkipWithError("controller did not start");
        return;
    }
    // 64 distinct halftone lines of frames, sent again and again.
    std::vector<uint8_t> frames;
    std::vector<uint8_t> line(kLineBytes);
    uint64_t linePayload = 0;
    for (int y = 0; y < 64; ++y) {
        for (int c = 0; c < kLineChannels; ++c) {
            sim::fill_line(sim::DataKind::kHalftone, 11, y, c, 2, line.data(), line.size());
            const uint8_t head[8] = {'X', 'D', 5, static_cast<uint8_t>(c), 0, static_cast<uint8_t>(kLineBytes),
                                     static_cast<uint8_t>(kLineBytes >> 8), static_cast<uint8_t>(kLineBytes >> 16)};
            frames.insert(frames.end(), head, head + 8);
            frames.insert(frames.end(), line.begin(), line.end());
            linePayload += kLineBytes;
        }
        const uint8_t eol[4] = {'X', 'L', 1, 0};
        frames.insert(frames.end(), eol, eol + 4);
    }
    double bytes = 0, seconds = 0;
    for (auto _ : state) {
        int fd = sim::connect_tcp("127.0.0.1", controller.port_base());
        uint8_t challenge[32];
        if (fd < 0 || !sim::recv_all(fd, challenge, sizeof challenge)) {
            state.SkipWithError("no challenge");
            return;
        }
        std::vector<uint8_t> a;
        const auto answer = sim::challenge_answer(challenge, sim::kDefaultHandshakeKey);
        sim::put_frame(a, 'A', {answer.begin(), answer.end()});
        sim::send_all(fd, a.data(), a.size());
        const uint64_t before = controller.dataBytes();
        const auto start = std::chrono::steady_clock::now();
        constexpr int kRounds = 256;  // about 700 MB of line bytes
        for (int r = 0; r < kRounds; ++r) sim::send_all(fd, frames.data(), frames.size());
        ::shutdown(fd, SHUT_WR);
        const uint64_t want = before + linePayload * kRounds;
        while (controller.dataBytes() < want) std::this_thread::sleep_for(std::chrono::microseconds(200));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        bytes += static_cast<double>(linePayload) * kRounds;
        sim::close_fd(fd);
    }
    controller.stop();
    state.counters["absorb_GBps"] = bytes / seconds / 1e9;
}
BENCHMARK(BM_ControllerAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Resident memory of this process: current and peak, in bytes.
uint64_t StatusField(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field))) * 1024;
    return 0;
}

void BM_PeakMemory(benchmark::State& state) {
    PrintRig rig(2);
    double estimate = 0;
    {
        Layout l(rig.layout.c_str());
        double gib = 0;
        l.Prepare(&gib);
        // The images' estimate plus the line ring of 64 slots x 8 channels.
        estimate = gib * (1ull << 30) + 64.0 * kLineChannels * (l.lineBytes + 10001);
    }
    double peak = 0;
    for (auto _ : state) {
        std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
        const uint64_t base = StatusField("VmRSS:");
        rig.PrintOnce();
        peak = static_cast<double>(StatusField("VmHWM:") - base);
    }
    // The data link's two send buffers come on top of what the preparation counts.
    const double sendBuffers = 2.0 * kDataSendBuffer;
    state.counters["peak_MiB"] = peak / (1 << 20);
    state.counters["estimate_MiB"] = estimate / (1 << 20);
    state.counters["send_buffers_MiB"] = sendBuffers / (1 << 20);
    state.counters["peak_vs_estimate"] = estimate > 0 ? peak / (estimate + sendBuffers) : 0;
}
BENCHMARK(BM_PeakMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
