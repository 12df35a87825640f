// The print path through the real varnolt program (a headless child process) between the
// simulated RIP and the simulated controller (count-only), one job per repetition:
//
//   receive: from the first frame the RIP sends to the job stored (the server closes the
//            connection after the end of data), beside raw loopback TCP carrying the same bytes;
//   gap:     from the job stored to the print starting (the controller's data connection);
//   send:    from the print starting to its last end of line, line bytes beside raw loopback;
//   memory:  the program's resident memory at its peak while printing, above what it held
//            before the job came.
//
// BM_EndToEnd/<MB>: a halftone job of about that many raw megabytes, 42520 pixels (1800 mm at
// 600 dpi) wide, 8 channels, queued by the RIP (flags 2) so the program prints it on its own.
// bench/run runs the 68 MB case; the 500 MB case shows that printing keeps memory bounded:
//   build/bench/e2e/bench_e2e --benchmark_filter=BM_EndToEnd/500
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/varnolt_child.h"
#include "tools/simpeers/sim_controller.h"
#include "tools/simpeers/sim_rip.h"
#include "tools/simpeers/wire.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int32_t kWidth = 42520;
constexpr int32_t kBytesPerLine = (kWidth + 3) / 4;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Resident memory of a process in bytes (0 when it is gone).
uint64_t ResidentBytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// Raw loopback TCP: the same bytes to a reader that drops them (1 MiB reads), one connection
// after another for at least a second.
double LoopbackRate(const std::vector<uint8_t>& body) {
    uint16_t port = 0;
    int listener = sim::listen_tcp(port);
    std::thread reader([listener] {
        std::vector<uint8_t> buf(1 << 20);
        for (;;) {
            int c = ::accept(listener, nullptr, nullptr);
            if (c < 0) return;
            while (::recv(c, buf.data(), buf.size(), 0) > 0) {
            }
            ::close(c);
        }
    });
    const auto start = Clock::now();
    double bytes = 0, seconds = 0;
    do {
        int fd = sim::connect_tcp("127.0.0.1", port);
        sim::send_all(fd, body.data(), body.size());
        ::shutdown(fd, SHUT_WR);
        uint8_t sink[64];
        while (::recv(fd, sink, sizeof sink, 0) > 0) {
        }
        sim::close_fd(fd);
        bytes += static_cast<double>(body.size());
        seconds = Seconds(Clock::now() - start);
    } while (seconds < 1.0);
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    reader.join();
    return bytes / seconds;
}

struct Program {
    std::filesystem::path dir;
    std::unique_ptr<sim::SimController> controller;
    std::unique_ptr<boottest::VarnoltChild> child;
    int dataPort = 0;

    bool Start() {
        dir = std::filesystem::temp_directory_path() / ("varnolt-bench-e2e-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir / "d");
        sim::SimController::Options options;
        sim::PrintModeRecord mode;  // 'A', 600 x 600, 2 bits: what the job is sent with
        mode.name = "Standard";
        options.modes = {mode};
        options.count_only = true;
        controller = std::make_unique<sim::SimController>(options);
        if (!controller->start()) return false;
        child = std::make_unique<boottest::VarnoltChild>(
            dir.string(),
            std::vector<std::string>{"-headless", "-ip:127.0.0.1",
                                     "-printer_port:" + std::to_string(controller->port_base()),
                                     "-rip_port:0", "-http_port:0"},
            std::vector<std::string>{"ZR_DRIVE_D=" + (dir / "d").string()});
        if (!child->started()) return false;
        const auto ports = child->Ports(30s);
        if (!ports.count("data")) return false;
        dataPort = ports.at("data");
        return controller->waitBootConnections(1, 30s);
    }
    ~Program() {
        if (child) child->Stop(SIGTERM, 30s);
        child.reset();
        if (controller) controller->stop();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// Sends the job's frames after the challenge; true when the server took them and closed.
bool SendJob(int port, const std::vector<uint8_t>& body, Clock::time_point& first,
             Clock::time_point& stored) {
    int fd = sim::connect_tcp("127.0.0.1", static_cast<uint16_t>(port));
    if (fd < 0) return false;
    uint8_t challenge[32];
    bool ok = sim::recv_all(fd, challenge, sizeof challenge);
    if (ok) {
        std::vector<uint8_t> a;
        const auto answer = sim::challenge_answer(challenge, sim::kDefaultHandshakeKey);
        sim::put_frame(a, 'A', {answer.begin(), answer.end()});
        first = Clock::now();
        ok = sim::send_all(fd, a.data(), a.size()) && sim::send_all(fd, body.data(), body.size());
        ::shutdown(fd, SHUT_WR);
        uint8_t sink[64];
        while (::recv(fd, sink, sizeof sink, 0) > 0) {
        }
        stored = Clock::now();
    }
    sim::close_fd(fd);
    return ok;
}

void BM_EndToEnd(benchmark::State& state) {
    const std::string program = VARNOLT_PROGRAM;
    if (!std::filesystem::exists(program)) {
        state.SkipWithError("varnolt not built");
        return;
    }
    const int64_t megabytes = state.range(0);
    sim::JobSpec order;
    order.name = "e2e";
    order.width = kWidth;
    order.height = static_cast<int32_t>(megabytes * 1000000 / (8 * kBytesPerLine));
    order.channels = 0xFF;
    order.data = sim::DataKind::kHalftone;
    order.flags = 2;  // queue it: the program prints it on its own
    order.answer = false;
    const std::vector<uint8_t> body = sim::encode_job(sim::make_job(order), nullptr);
    const double loopback = LoopbackRate(body);

    Program p;
    if (!p.Start()) {
        state.SkipWithError("the program did not start");
        return;
    }
    // When its ports open the program is still setting up its panel (skin, start-up page): a
    // small job goes through first, so the measured ones see the program as it runs.
    size_t prints = 0;
    {
        sim::JobSpec warm = order;
        warm.height = 16;
        const std::vector<uint8_t> small = sim::encode_job(sim::make_job(warm), nullptr);
        Clock::time_point first, stored;
        if (!SendJob(p.dataPort, small, first, stored) || !p.controller->waitPrints(++prints, 120s)) {
            state.SkipWithError("warm-up job not printed");
            return;
        }
    }
    double receive = 0, send = 0, gap = 0, lineBytes = 0, peak = 0;
    for (auto _ : state) {
        const uint64_t before = ResidentBytes(p.child->pid());
        Clock::time_point first, stored;
        if (!SendJob(p.dataPort, body, first, stored)) {
            state.SkipWithError("job not sent");
            return;
        }
        // The peak of resident memory while the program prints, sampled every 10 ms.
        uint64_t highest = before;
        ++prints;
        while (!p.controller->waitPrints(prints, 10ms)) {
            highest = std::max(highest, ResidentBytes(p.child->pid()));
            if (Clock::now() - stored > 300s) {
                state.SkipWithError("not printed");
                return;
            }
        }
        const sim::ReceivedPrint print = p.controller->prints().back();
        if (print.end != 0 || print.first_line == Clock::time_point{}) {
            state.SkipWithError("print did not complete");
            return;
        }
        receive += Seconds(stored - first);
        gap += Seconds(print.accepted - stored);
        send += Seconds(print.last_line - print.accepted);
        lineBytes += static_cast<double>(print.data_bytes);
        peak = std::max(peak, static_cast<double>(highest - std::min(highest, before)));
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["receive_GBps"] = static_cast<double>(body.size()) * n / receive / 1e9;
    state.counters["receive_vs_loopback"] = static_cast<double>(body.size()) * n / receive / loopback;
    state.counters["send_GBps"] = lineBytes / send / 1e9;
    state.counters["send_vs_loopback"] = lineBytes / send / loopback;
    state.counters["gap_ms"] = gap / n * 1e3;
    state.counters["loopback_GBps"] = loopback / 1e9;
    state.counters["peak_rss_MiB"] = peak / (1 << 20);
    state.counters["job_MB"] = static_cast<double>(body.size()) / 1e6;
}
BENCHMARK(BM_EndToEnd)->Arg(68)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
