// The raw-CAN firmware download against the simulated boot loader: lines per second of a whole
// download (probe, handshake, every line with its confirmation, end frame, restart), and as the
// bound the same frames posted to the same simulated bus with nobody answering, on the same
// thread. The ratio (download / bound) is printed last.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "machine/can_sim_boot_loader.h"
#include "machine/can_sim_bus.h"
#include "machine/vci_download.h"
#include "platform/os/clock.h"

namespace {

constexpr int kLines = 2000;
constexpr int kNode = 5;

struct Results {
    double downloadLinesPerSecond = 0;
    double boundLinesPerSecond = 0;
} g_results;

std::string g_file;
std::vector<std::string> g_lines;

// A node that takes every frame and answers nothing.
class Sink : public SimCanNode {
  public:
    void OnFrame(SimCanBus&, const VciMessage&) override { ++frames; }
    uint64_t frames = 0;
};

void MakeFile() {
    g_file = (std::filesystem::temp_directory_path() / "varnolt-bench-can.mhx").string();
    std::ofstream out(g_file, std::ios::binary);
    char line[80];
    for (int i = 0; i < kLines; ++i) {
        std::snprintf(line, sizeof(line), "S315%08X00112233445566778899AABBCCDDEEFF%02X", i * 16, i & 0xFF);
        out << line << "\r\n";
        g_lines.push_back(std::string(line) + "\r\n");
    }
}

void BM_Download(benchmark::State& state) {
    SimCanBus& bus = SimCanBus::Instance();
    double seconds = 0;
    int64_t lines = 0;
    for (auto _ : state) {
        bus.Reset();
        SimBootLoader loader(kNode);
        bus.Attach(&loader);
        const auto start = std::chrono::steady_clock::now();
        if (VciDownload::Run("bench", kNode, g_file.c_str(), 1) != 0) state.SkipWithError("download failed");
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        lines += kLines;
        bus.Detach(&loader);
    }
    g_results.downloadLinesPerSecond = static_cast<double>(lines) / seconds;
    state.counters["lines/s"] = g_results.downloadLinesPerSecond;
}

// The same line frames through the same interface calls, without protocol or answers.
void BM_RawFrames(benchmark::State& state) {
    SimCanBus& bus = SimCanBus::Instance();
    double seconds = 0;
    int64_t lines = 0;
    for (auto _ : state) {
        bus.Reset();
        Sink sink;
        bus.Attach(&sink);
        VciDownload::Open();
        const auto start = std::chrono::steady_clock::now();
        for (const std::string& l : g_lines) {
            uint8_t frame[8];
            const int n = static_cast<int>(l.size());
            frame[0] = static_cast<uint8_t>(n + 128);
            int at = 0, used = 1;
            while (at < n && used < 8) frame[used++] = static_cast<uint8_t>(l[at++]);
            VciDownload::Send(0x640 + kNode, frame, used);
            while (at < n) {
                used = 0;
                while (at < n && used < 8) frame[used++] = static_cast<uint8_t>(l[at++]);
                VciDownload::Send(0x640 + kNode, frame, used);
            }
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        lines += kLines;
        VciDownload::Close();
        bus.Detach(&sink);
        benchmark::DoNotOptimize(sink.frames);
    }
    g_results.boundLinesPerSecond = static_cast<double>(lines) / seconds;
    state.counters["lines/s"] = g_results.boundLinesPerSecond;
}

}  // namespace

BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawFrames)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    platform::set_sleep_hook([](uint32_t) {});  // the node's 5-s settle pauses are not measured
    MakeFile();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove(g_file, ec);
    const Results& r = g_results;
    std::printf("download: %.0f lines/s of %d lines; raw frames of the same lines: %.0f lines/s\n",
                r.downloadLinesPerSecond, kLines, r.boundLinesPerSecond);
    if (r.boundLinesPerSecond > 0)
        std::printf("download lines/s / raw frame lines/s: %.3f\n",
                    r.downloadLinesPerSecond / r.boundLinesPerSecond);
    return 0;
}
