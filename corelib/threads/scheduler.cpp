/*
 * Lets threads wait with a timeout and lets others wake them through a condition variable that
 * exists only while the scheduler is open. The state mutex guards the pointer and is also the lock
 * the waits release while blocked. close wakes every waiter and drops the pointer, so each later
 * wait returns false at once until open makes a new one.
 */
#include "corelib/threads/scheduler.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "corelib/memory/allocator.h"

namespace zr::threads {

struct Scheduler::State {
    std::shared_ptr<std::condition_variable_any> cv;  // null while closed
    std::mutex mutex;
};

Scheduler::Scheduler() : state_(std::make_unique<State>()) {
    open();
}

Scheduler::~Scheduler() {
    close();
}

void Scheduler::open() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Repeated opens keep the current condition variable, so the threads already waiting on it are
    // not lost.
    if (!state_->cv)
        state_->cv = std::shared_ptr<std::condition_variable_any>(
            memory::make_malloced<std::condition_variable_any>(), memory::deleter_t());
}

bool Scheduler::isOpen() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->cv != nullptr;
}

void Scheduler::close() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->cv) {
        state_->cv->notify_all();
        state_->cv.reset();
    }
}

void Scheduler::notify() {
    std::shared_ptr<std::condition_variable_any> cv;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        cv = state_->cv;
    }
    // The notify comes after the mutex is released; a thread that has not yet started waiting
    // misses it.
    if (cv) cv->notify_all();
}

bool Scheduler::wait(uint32_t milliseconds) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (!state_->cv) return false;
    std::shared_ptr<std::condition_variable_any> cv = state_->cv;  // outlives a close during the wait
    // A steady deadline: a change of the system clock neither stretches nor cuts the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    // The open check comes first, but a zero wait never blocks and always reports false.
    if (milliseconds == 0) return false;
    cv->wait_until(lock, deadline);
    // Any return before the deadline counts as woken, whether it came from notify, close or a
    // spurious wake-up.
    return std::chrono::steady_clock::now() < deadline;
}

bool Scheduler::wait() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (!state_->cv) return false;
    std::shared_ptr<std::condition_variable_any> cv = state_->cv;
    // No predicate: any notify, a close or a spurious wake-up ends the wait, and each gives true.
    cv->wait(lock);
    return true;
}

}  // namespace zr::threads
