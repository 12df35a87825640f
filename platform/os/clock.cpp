#include "platform/os/clock.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

namespace platform {
namespace {
std::mutex g_mutex;
std::shared_ptr<std::function<uint64_t()>> g_source;
std::atomic<bool> g_has_source{false};
}  // namespace

uint64_t tick_ms() {
    if (g_has_source.load(std::memory_order_acquire)) {
        std::shared_ptr<std::function<uint64_t()>> src;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            src = g_source;
        }
        if (src) return (*src)();
    }
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint64_t tick_us() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

void set_tick_source(std::function<uint64_t()> ms_source) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (ms_source) {
        g_source = std::make_shared<std::function<uint64_t()>>(std::move(ms_source));
        g_has_source.store(true, std::memory_order_release);
    } else {
        g_source.reset();
        g_has_source.store(false, std::memory_order_release);
    }
}

}  // namespace platform
