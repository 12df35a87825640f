// Automation loop: 64 virtual devices with 8 receive and 8 transmit PDOs each, one driver per
// device.
//
//   BM_CycleWork    one cycle's process-data work on the calling thread: the transports'
//                   values land in the receive PDOs, ReceivePdos, the drivers' cycle, SendPdos
//                   (every transmit PDO changes, so every one is sent)
//   BM_MemcpyBound  the bound: memcpy of the same bytes a cycle moves (4 KiB in, 4 KiB out)
//   BM_LoopJitter   the real loop on its own thread with the 1 ms timer: interval between
//                   cycles (median, 99th percentile, worst), late wakes; and, as its bound,
//                   a bare periodic timer on a thread of the same priority
//
// Allocations are counted per thread; a cycle that allocates fails the benchmark. The summary
// after the runs ends with the two ratios.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "machine/acc.h"
#include "machine/zrf_auto.h"
#include "machine/zrf_drv.h"
#include "machine/zrf_sync.h"

// ---- allocation counting (per thread) ----
// The replaced operators pair malloc with free; the compiler's pairing check does not see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
thread_local uint64_t t_allocations = 0;
}

void* operator new(size_t size) {
    ++t_allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size) {
    return operator new(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
    std::free(p);
}

namespace {

constexpr int kDevices = 64;
constexpr int kPdos = 8;
constexpr int kJitterCycles = 3000;  // 3 s at 1 ms
constexpr int kSkipCycles = 50;      // start-up cycles left out of the statistics

class BenchDriver : public ZRFdrv {
  public:
    explicit BenchDriver(ACC_DEV* dev) {
        device = dev;
        for (int i = 0; i < kPdos; ++i) {
            dev->AddRxPdo(&in[i], 0, ACC_PDO_DIRECT);
            dev->AddTxPdo(&out[i], 0);
        }
    }
    void CycleExecute() override {
        for (int i = 0; i < kPdos; ++i) out[i] = in[i] + ++counter;
    }
    uint64_t in[kPdos] = {};
    uint64_t out[kPdos] = {};
    uint64_t counter = 0;
};

std::vector<std::unique_ptr<BenchDriver>> MakeDrivers() {
    std::vector<std::unique_ptr<BenchDriver>> drivers;
    char address[32];
    for (int d = 0; d < kDevices; ++d) {
        std::snprintf(address, sizeof(address), "virtual:can%d:%d", d / 64, d % 64 + 1);
        ACC_DEV* dev = Acc.CreateDevice("Bench", address, nullptr);
        drivers.push_back(std::make_unique<BenchDriver>(dev));
    }
    return drivers;
}

struct Results {
    double cycleNs = 0, memcpyNs = 0;
    double median = 0, p99 = 0, worst = 0;  // loop intervals, ms
    double bareMedian = 0, bareP99 = 0, bareWorst = 0;
    int lateWakes = 0;
    uint64_t cycleAllocations = 0, loopAllocations = 0;
} g_results;

void BM_CycleWork(benchmark::State& state) {
    auto drivers = MakeDrivers();
    uint64_t value = 1;
    auto cycle = [&] {
        for (int d = 0; d < Acc.count; ++d)  // the transports' side: new values arrive
            for (int i = 0; i < kPdos; ++i)
                std::atomic_ref<uint64_t>(Acc.devs[d]->rx[i].value)
                    .store(value + i, std::memory_order_release);
        ++value;
        Acc.ReceivePdos();
        for (auto& d : drivers) d->CycleExecute();
        Acc.SendPdos();
    };
    cycle();  // first use out of the count
    const uint64_t before = t_allocations;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) cycle();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    g_results.cycleAllocations = t_allocations - before;
    g_results.cycleNs = seconds * 1e9 / static_cast<double>(state.iterations());
    if (g_results.cycleAllocations != 0) state.SkipWithError("the cycle allocates");
    state.counters["allocations"] = static_cast<double>(g_results.cycleAllocations);
    state.SetItemsProcessed(state.iterations() * kDevices * 2 * kPdos);
    Acc.RemoveDevices();
}
BENCHMARK(BM_CycleWork)->Unit(benchmark::kMicrosecond);

void BM_MemcpyBound(benchmark::State& state) {
    constexpr size_t kBytes = kDevices * kPdos * sizeof(uint64_t);
    std::vector<uint64_t> pdos(kBytes / 8, 1), variables(kBytes / 8), sent(kBytes / 8);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::memcpy(variables.data(), pdos.data(), kBytes);
        benchmark::ClobberMemory();
        std::memcpy(sent.data(), variables.data(), kBytes);
        benchmark::ClobberMemory();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    g_results.memcpyNs = seconds * 1e9 / static_cast<double>(state.iterations());
    state.SetBytesProcessed(state.iterations() * 2 * static_cast<int64_t>(kBytes));
}
BENCHMARK(BM_MemcpyBound)->Unit(benchmark::kMicrosecond);

// Median, 99th percentile and worst of the intervals, in ms.
void Spread(std::vector<int64_t> ticks, double* median, double* p99, double* worst) {
    std::vector<double> ms;
    for (size_t i = kSkipCycles + 1; i < ticks.size(); ++i)
        ms.push_back(ZRFticksToMs(ticks[i] - ticks[i - 1]));
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) return;
    *median = ms[ms.size() / 2];
    *p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    *worst = ms.back();
}

struct LoopProbe {
    std::vector<int64_t> ticks;
    std::atomic<int> n{0};
    uint64_t allocationsAtSkip = 0, allocationsAtEnd = 0;
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
};

void Probe(void* argument) {
    auto* p = static_cast<LoopProbe*>(argument);
    const int i = p->n.load(std::memory_order_relaxed);
    if (i >= kJitterCycles) return;
    p->ticks[i] = ZRFtick();
    if (i == kSkipCycles) p->allocationsAtSkip = t_allocations;
    p->n.store(i + 1, std::memory_order_relaxed);
    if (i + 1 == kJitterCycles) {
        p->allocationsAtEnd = t_allocations;
        std::lock_guard lock(p->mutex);
        p->finished = true;
        p->done.notify_all();
    }
}

// The bound: the same timer on a thread of the same priority, doing nothing.
std::vector<int64_t> BareTimer() {
    std::vector<int64_t> ticks(kJitterCycles);
    std::thread t([&] {
        sched_param sp{};
        sp.sched_priority = 20;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);  // as the loop asks; refusal is fine
        const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
        itimerspec period{};
        period.it_value.tv_nsec = 1;
        period.it_interval.tv_nsec = 1000000;
        timerfd_settime(fd, 0, &period, nullptr);
        for (int i = 0; i < kJitterCycles; ++i) {
            uint64_t expirations = 0;
            (void)!read(fd, &expirations, sizeof(expirations));
            ticks[i] = ZRFtick();
        }
        close(fd);
    });
    t.join();
    return ticks;
}

void BM_LoopJitter(benchmark::State& state) {
    for (auto _ : state) {
        auto drivers = MakeDrivers();
        LoopProbe probe;
        probe.ticks.assign(kJitterCycles, 0);
        {
            ZRFauto scheduler;
            scheduler.period = 1;
            scheduler.timerMode = 2;  // 1 ms timer
            for (auto& d : drivers) scheduler.AddDriver(d.get());
            scheduler.AddCallback(Probe, &probe);
            if (!scheduler.Start()) {
                state.SkipWithError("the scheduler did not start");
                return;
            }
            {
                std::unique_lock lock(probe.mutex);
                probe.done.wait_for(lock, std::chrono::seconds(60), [&] { return probe.finished; });
            }
            g_results.lateWakes = scheduler.lateWakes;
            scheduler.Stop();
        }
        if (!probe.finished) {
            state.SkipWithError("the loop did not run its cycles");
            return;
        }
        Spread(probe.ticks, &g_results.median, &g_results.p99, &g_results.worst);
        g_results.loopAllocations = probe.allocationsAtEnd - probe.allocationsAtSkip;
        Spread(BareTimer(), &g_results.bareMedian, &g_results.bareP99, &g_results.bareWorst);
    }
    state.counters["median_ms"] = g_results.median;
    state.counters["p99_ms"] = g_results.p99;
    state.counters["worst_ms"] = g_results.worst;
    state.counters["late_wakes"] = g_results.lateWakes;
    state.counters["allocations"] = static_cast<double>(g_results.loopAllocations);
    if (g_results.loopAllocations != 0) state.SkipWithError("the loop allocates per cycle");
}
BENCHMARK(BM_LoopJitter)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    char pattern[] = "/tmp/varnolt-bench-machine-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(pattern);  // the log and "debug.dat" go here
    int result = 0;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        result = 1;
    } else {
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        const Results& r = g_results;
        if (r.cycleNs > 0)
            std::printf("cycle work: %.2f us per cycle for %d devices x %d+%d PDOs, %llu allocations\n",
                        r.cycleNs / 1000, kDevices, kPdos, kPdos,
                        static_cast<unsigned long long>(r.cycleAllocations));
        if (r.memcpyNs > 0) std::printf("memcpy of the same bytes: %.2f us\n", r.memcpyNs / 1000);
        if (r.median > 0) {
            std::printf(
                "loop interval at 1 ms: median %.3f ms, p99 %.3f ms, worst %.3f ms, late wakes %d, "
                "%llu allocations in %d cycles\n",
                r.median, r.p99, r.worst, r.lateWakes, static_cast<unsigned long long>(r.loopAllocations),
                kJitterCycles - kSkipCycles);
            std::printf("bare timer at 1 ms: median %.3f ms, p99 %.3f ms, worst %.3f ms\n", r.bareMedian,
                        r.bareP99, r.bareWorst);
        }
        if (r.bareP99 > 0)
            std::printf("loop p99 interval / bare timer p99 interval: %.3f\n", r.p99 / r.bareP99);
        if (r.cycleNs > 0 && r.memcpyNs > 0)
            std::printf("cycle work / memcpy bound: %.2f\n", r.cycleNs / r.memcpyNs);
    }
    std::filesystem::current_path(previous);
    std::error_code ec;
    std::filesystem::remove_all(pattern, ec);
    return result;
}
