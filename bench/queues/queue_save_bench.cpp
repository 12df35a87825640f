// Time of one queue save (rewrite of the whole file, sync, rename, folder sync) against the
// queue's length, beside the bound of the same bytes written and synced in one plain file.
// Out_Printed grows with every print, so this is the cost each change of it pays.
//
// The store lies under $VARNOLT_BENCH_DIR (default: the system's temporary folder); put it on
// the disk of interest, a tmpfs measures the copy only.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/os/paths.h"
#include "printserver/jobstore/queue_dbase.h"

namespace fs = std::filesystem;

namespace {

fs::path BenchRoot() {
    const char* dir = std::getenv("VARNOLT_BENCH_DIR");
    fs::path root = (dir && *dir) ? fs::path(dir) : fs::temp_directory_path();
    root /= "vn_queue_bench_" + std::to_string(::getpid());
    fs::create_directories(root / "d" / "Varnolt");
    platform::set_drive_root('D', (root / "d").string());
    return root;
}

void BM_QueueSave(benchmark::State& state) {
    const fs::path root = BenchRoot();
    const auto n = static_cast<int>(state.range(0));
    {
        QueueDbase q("Out_Printed.db", true, true);
        QueueEntry e;
        for (int i = 0; i < n; ++i) {
            e.SetName("1700000000-" + std::to_string(i % 256));
            q.Append(e, false);
        }
        for (auto _ : state) {
            if (!q.Save()) state.SkipWithError("save failed");
        }
    }
    state.SetBytesProcessed(state.iterations() * int64_t(n) * int64_t(QueueEntry::kSize));
    state.counters["entries"] = n;
    fs::remove_all(root);
}

// The same number of bytes written in one go to one file and synced: the disk's own bound.
void BM_PlainWriteSync(benchmark::State& state) {
    const fs::path root = BenchRoot();
    const size_t bytes = size_t(state.range(0)) * QueueEntry::kSize;
    std::vector<uint8_t> data(bytes, 0x5A);
    const std::string path = (root / "plain.bin").string();
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        size_t done = 0;
        while (done < bytes) {
            const ssize_t w = ::write(fd, data.data() + done, bytes - done);
            if (w <= 0) break;
            done += size_t(w);
        }
        ::fsync(fd);
        ::close(fd);
    }
    state.SetBytesProcessed(state.iterations() * int64_t(bytes));
    fs::remove_all(root);
}

}  // namespace

BENCHMARK(BM_QueueSave)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainWriteSync)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
