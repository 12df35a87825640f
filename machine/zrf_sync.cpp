/*
 * Provides the 100 ns monotonic tick and the events, all guarded by one function-local mutex and
 * woken through one condition variable. Set changes its flag under the mutex and notifies every
 * waiter after releasing it, and each waiter re-tests only the events it was given. Wait tests its
 * condition and consumes auto-reset events under that one lock, so two waiters cannot both take
 * the same setting.
 */
#include "machine/zrf_sync.h"

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

std::mutex& EventMutex() {
    static std::mutex m;
    return m;
}
std::condition_variable& EventWake() {
    static std::condition_variable cv;
    return cv;
}

}  // namespace

int64_t ZRFtick() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // tv_nsec / 100 turns nanoseconds into 100 ns ticks.
    return static_cast<int64_t>(ts.tv_sec) * ZRF_TICK_FREQUENCY + ts.tv_nsec / 100;
}

ZRFevent::ZRFevent(bool manualReset, bool initial) : manual_(manualReset), state_(initial) {}

void ZRFevent::Set() {
    {
        std::lock_guard lock(EventMutex());
        state_ = true;
    }
    EventWake().notify_all();
}

void ZRFevent::Reset() {
    std::lock_guard lock(EventMutex());
    state_ = false;
}

bool ZRFevent::IsSet() const {
    std::lock_guard lock(EventMutex());
    return state_;
}

int ZRFevent::Wait(ZRFevent* const* events, int count, bool all, uint32_t timeoutMs) {
    if (count <= 0) return -1;
    std::unique_lock lock(EventMutex());
    int hit = -1;
    auto ready = [&] {
        if (all) {
            for (int i = 0; i < count; ++i)
                if (!events[i]->state_) return false;
            hit = 0;
            return true;
        }
        for (int i = 0; i < count; ++i) {
            if (events[i]->state_) {
                hit = i;
                return true;
            }
        }
        return false;
    };
    if (timeoutMs == ZRF_INFINITE) {
        EventWake().wait(lock, ready);
    } else if (!EventWake().wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
        return -1;
    }
    // Auto-reset events are consumed only after the condition held: a wait for all resets each of
    // them, a wait for any only the lowest-indexed set event that ended it.
    if (all) {
        for (int i = 0; i < count; ++i)
            if (!events[i]->manual_) events[i]->state_ = false;
    } else if (!events[hit]->manual_) {
        events[hit]->state_ = false;
    }
    return hit;
}
