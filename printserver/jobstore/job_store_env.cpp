/*
 * Holds the process-wide settings and hooks that the job store reads through JobStoreEnv's static
 * methods, each backed by one variable here. The on/off and number settings are atomics read
 * without a lock, while the dump folder and the three hooks share one mutex. Calls that run a hook
 * copy it under the lock and invoke the copy after releasing it. A hook can therefore call a
 * setter without blocking on the mutex, and a hook that is replaced meanwhile still runs to its
 * end.
 */
#include "printserver/jobstore/job_store_env.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>

#include "frameworklib/log/zrf_log.h"

namespace {

std::atomic<bool> g_dumpSource{false};
std::atomic<bool> g_memoryCheck{false};
// Preload size in MiB: 256 unless set, and stored as given, including -1.
std::atomic<int> g_imagePreload{256};

std::mutex g_mutex;  // guards the hooks and the dump folder
std::string g_dumpFolder = "Dump";
std::function<void(const char*)> g_okBox;
std::shared_ptr<std::function<int()>> g_random;  // shared: a stateful generator keeps its state
std::function<void(const char*)> g_logSink;

int LogChannel() {
    // A function-local static registers the channel on first use only; its initialisation runs
    // once even when threads race to the first call.
    static const int channel = ZRFlog::Instance()->RegisterChannel("Varnolt");
    return channel;
}

}  // namespace

bool JobStoreEnv::DumpSource() {
    return g_dumpSource.load();
}
void JobStoreEnv::SetDumpSource(bool on) {
    g_dumpSource = on;
}

std::string JobStoreEnv::DumpFolder() {
    std::lock_guard lock(g_mutex);
    return g_dumpFolder;
}
void JobStoreEnv::SetDumpFolder(std::string folder) {
    std::lock_guard lock(g_mutex);
    g_dumpFolder = std::move(folder);
}

bool JobStoreEnv::MemoryCheck() {
    return g_memoryCheck.load();
}
void JobStoreEnv::SetMemoryCheck(bool on) {
    g_memoryCheck = on;
}
int JobStoreEnv::ImagePreloadMiB() {
    return g_imagePreload.load();
}
void JobStoreEnv::SetImagePreloadMiB(int mib) {
    g_imagePreload = mib;
}

void JobStoreEnv::OkBox(const char* text) {
    std::function<void(const char*)> box;
    {
        std::lock_guard lock(g_mutex);
        box = g_okBox;
    }
    // The text is logged before the hook runs, so it is recorded even without a hook or while the
    // box is open.
    Log("%s", text);
    if (box) box(text);
}
void JobStoreEnv::SetOkBox(std::function<void(const char*)> box) {
    std::lock_guard lock(g_mutex);
    g_okBox = std::move(box);
}

int JobStoreEnv::Random() {
    std::shared_ptr<std::function<int()>> random;
    {
        std::lock_guard lock(g_mutex);
        random = g_random;
    }
    // A set hook supplies every value; without one, each thread uses its own Mersenne Twister
    // seeded from random_device.
    if (random && *random) return (*random)();
    thread_local std::mt19937 gen{std::random_device{}()};
    // Masking the top bit keeps results in 0..2147483647, so they are never negative.
    return static_cast<int>(gen() & 0x7FFFFFFF);
}
void JobStoreEnv::SetRandom(std::function<int()> random) {
    // An empty function becomes a null pointer, so Random falls back to the local generator.
    // Random calls through this pointer rather than a copy, so one function object's state
    // advances across calls.
    auto next = random ? std::make_shared<std::function<int()>>(std::move(random)) : nullptr;
    std::lock_guard lock(g_mutex);
    g_random = std::move(next);
}

void JobStoreEnv::Log(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts longer output to 511 characters and terminates it.
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    ZRFlog::Instance()->Print(LogChannel(), "%s", line);
    std::function<void(const char*)> sink;
    {
        std::lock_guard lock(g_mutex);
        sink = g_logSink;
    }
    // The sink gets the same formatted, possibly cut line that went to the log.
    if (sink) sink(line);
}
void JobStoreEnv::SetLogSink(std::function<void(const char*)> sink) {
    std::lock_guard lock(g_mutex);
    g_logSink = std::move(sink);
}
