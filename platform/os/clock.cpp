/*
 * Gives the program its millisecond clock and its sleep, each of which a test can replace with a
 * function of its own. The installed functions live behind shared pointers guarded by one mutex,
 * and an atomic flag beside each lets callers skip the lock when nothing is installed. tick_us
 * always reads the steady clock and ignores any installed source.
 */
#include "platform/os/clock.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {
namespace {
std::mutex g_mutex;
std::shared_ptr<std::function<uint64_t()>> g_source;
// Set under g_mutex with release and read without the lock, so the usual case with no source never
// takes the mutex.
std::atomic<bool> g_has_source{false};
std::shared_ptr<std::function<void(uint32_t)>> g_sleep_hook;
std::atomic<bool> g_has_sleep_hook{false};
}  // namespace

uint64_t tick_ms() {
    if (g_has_source.load(std::memory_order_acquire)) {
        std::shared_ptr<std::function<uint64_t()>> src;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            // The copy is taken under the lock and called after it is released: a source replaced
            // meanwhile stays alive for this call, and a source that itself calls set_tick_source
            // does not deadlock on g_mutex.
            src = g_source;
        }
        // The flag can be seen true just as the source is reset; src is then null and the real
        // clock answers.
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

void sleep_ms(uint32_t ms) {
    if (g_has_sleep_hook.load(std::memory_order_acquire)) {
        std::shared_ptr<std::function<void(uint32_t)>> hook;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            hook = g_sleep_hook;
        }
        if (hook) {
            (*hook)(ms);
            return;
        }
    }
    if (ms == 0)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void set_sleep_hook(std::function<void(uint32_t)> hook) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (hook) {
        g_sleep_hook = std::make_shared<std::function<void(uint32_t)>>(std::move(hook));
        g_has_sleep_hook.store(true, std::memory_order_release);
    } else {
        g_sleep_hook.reset();
        g_has_sleep_hook.store(false, std::memory_order_release);
    }
}

}  // namespace platform
