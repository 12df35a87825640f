// Receive throughput of the job data port: a simulated RIP sends one job per iteration, the
// receiver stores it (coding, data and index files, queue moves), and the time until the server
// closes the connection counts. Reported beside raw loopback TCP carrying the same bytes, measured
// in the same run ("vs_loopback": 1.0 = as fast as the bare transport).
//
// The job is 42520 pixels wide at 2 bits a pixel (10630 bytes per channel line, an 1800 mm
// line at 600 dpi) with eight channels of halftone-like lines; the store lives in a temporary folder
// (BENCH_RIP_DIR picks another, e.g. a disk instead of tmpfs).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/paths.h"
#include "printserver/jobstore/image_job.h"
#include "printserver/jobstore/job_store_env.h"
#include "printserver/jobstore/queue_dbase.h"
#include "printserver/jobstore/store_paths.h"
#include "printserver/print_mode.h"
#include "printserver/rip/data_receiver.h"
#include "tools/simpeers/sim_rip.h"

namespace {

constexpr int32_t kWidth = 42520;
constexpr int32_t kHeight = 800;  // 8 channels: 68 MB of distinct halftone lines a job

class BenchContext : public rip::RipContext {
  public:
    QueueDbase receiving{nullptr, true, true};
    QueueDbase source{nullptr, true, true};
    QueueDbase& ReceivingQueue() override { return receiving; }
    QueueDbase& SourceQueue() override { return source; }
    void PostCommand(int, int) override {}
    void PostImageCommand(int, int, const std::string&) override {}
    bool SourceViewBusy() override { return false; }
    void EndUiLoop(int) override {}
    std::string ControllerAddress() override { return "127.0.0.1"; }
    int PortBase() override { return 1; }
    std::string RipFacingAddress() override { return {}; }
    std::optional<std::vector<uint8_t>> StatusRequest(uint8_t) override { return std::nullopt; }
    std::string HandshakeKey() override { return std::string(sim::kDefaultHandshakeKey); }
    std::string PassThroughKey() override { return std::string(sim::kDefaultPassThroughKey); }
    void Log(rip::LogChannel, const char*) override {}
};

struct Setup {
    Setup() {
        const char* base = std::getenv("BENCH_RIP_DIR");
        std::string tmpl = std::string(base ? base : "/tmp") + "/rip_bench_XXXXXX";
        if (!::mkdtemp(tmpl.data())) std::abort();
        dir = tmpl;
        platform::set_drive_root('D', (dir / "d").string());
        if (!CreateStoreFolders()) std::abort();
        PrintMode a;
        a.letter = 'A';
        a.dotsPerPixel = 2;
        a.xResolution = a.yResolution = 600;
        SetCurrentPrintModes({a});
        JobStoreEnv::SetDumpSource(false);
        server.SetContext(&ctx);
        if (!server.Listen("bench-data", 0, true, false, false)) std::abort();

        sim::JobSpec order;
        order.width = kWidth;
        order.height = kHeight;
        order.channels = 0xFF;
        order.data = sim::DataKind::kHalftone;
        order.answer = false;
        job = sim::make_job(order);
        body = sim::encode_job(job, nullptr);
    }
    ~Setup() {
        server.Disconnect();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // Deletes the stored jobs so the folder does not fill up.
    void Tidy() {
        std::vector<std::string> names;
        {
            std::lock_guard<QueueDbase> lock(ctx.source);
            for (int i = 0; i < ctx.source.Count(); ++i) names.emplace_back(ctx.source.Entry(i)->Name());
        }
        ctx.source.Clear(false);
        for (const auto& n : names) DeleteImageFiles(n.c_str());
    }

    std::filesystem::path dir;
    BenchContext ctx;
    DataReceiver server;
    sim::SentJob job;
    std::vector<uint8_t> body;
};

Setup& Get() {
    static Setup* s = [] {
        auto* setup = new Setup();
        // The server lives for the whole run; only its folder is removed at exit.
        static std::filesystem::path folder = setup->dir;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(folder, ec);
        });
        return setup;
    }();
    return *s;
}

// One job: challenge, answer, the frames, then wait for the server to close.
bool SendJob(Setup& s) {
    int fd = sim::connect_tcp("127.0.0.1", static_cast<uint16_t>(s.server.LocalPort()));
    if (fd < 0) return false;
    uint8_t challenge[32];
    bool ok = sim::recv_all(fd, challenge, 32);
    if (ok) {
        std::vector<uint8_t> a;
        const auto answer = sim::challenge_answer(challenge, sim::kDefaultHandshakeKey);
        sim::put_frame(a, 'A', {answer.begin(), answer.end()});
        ok = sim::send_all(fd, a.data(), a.size()) && sim::send_all(fd, s.body.data(), s.body.size());
        ::shutdown(fd, SHUT_WR);
        uint8_t sink[64];
        while (::recv(fd, sink, sizeof sink, 0) > 0) {
        }
    }
    sim::close_fd(fd);
    return ok;
}

// The same bytes over a bare loopback connection to a reader that drops them.
double LoopbackRate() {
    static const double rate = [] {
        Setup& s = Get();
        uint16_t port = 0;
        int listener = sim::listen_tcp(port);
        std::thread reader([listener] {
            for (;;) {
                int c = ::accept(listener, nullptr, nullptr);
                if (c < 0) return;
                std::vector<uint8_t> buf(1 << 20);
                while (::recv(c, buf.data(), buf.size(), 0) > 0) {
                }
                ::close(c);
            }
        });
        const auto start = std::chrono::steady_clock::now();
        size_t bytes = 0;
        std::chrono::duration<double> elapsed{};
        do {
            int fd = sim::connect_tcp("127.0.0.1", port);
            sim::send_all(fd, s.body.data(), s.body.size());
            ::shutdown(fd, SHUT_WR);
            uint8_t sink[64];
            while (::recv(fd, sink, sizeof sink, 0) > 0) {
            }
            sim::close_fd(fd);
            bytes += s.body.size();
            elapsed = std::chrono::steady_clock::now() - start;
        } while (elapsed.count() < 1.0);
        ::shutdown(listener, SHUT_RDWR);
        ::close(listener);
        reader.join();
        return static_cast<double>(bytes) / elapsed.count();
    }();
    return rate;
}

void BM_RawLoopback(benchmark::State& state) {
    const double rate = LoopbackRate();
    for (auto _ : state) benchmark::DoNotOptimize(rate);
    state.counters["MB_per_s"] = rate / 1e6;
    state.counters["vs_loopback"] = 1.0;
}

void BM_ReceiveJob(benchmark::State& state) {
    Setup& s = Get();
    const double loopback = LoopbackRate();
    size_t jobs = 0;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const bool sent = SendJob(s);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!sent) {
            state.SkipWithError("job not sent");
            break;
        }
        ++jobs;
        state.PauseTiming();
        if (s.ctx.source.Count() != 1) state.SkipWithError("job not stored");
        s.Tidy();
        state.ResumeTiming();
    }
    const double bytes = static_cast<double>(jobs) * s.body.size();
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["lines_per_s"] =
        benchmark::Counter(static_cast<double>(jobs) * kHeight, benchmark::Counter::kIsRate);
    // Ratio from the time of the jobs alone (tidying the store between jobs is not counted).
    if (seconds > 0) {
        state.counters["MB_per_s"] = bytes / seconds / 1e6;
        state.counters["vs_loopback"] = bytes / seconds / loopback;
    }
}

BENCHMARK(BM_RawLoopback)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReceiveJob)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
