/*
 * Runs one fork-join round at a time: Run publishes the work and n under the mutex, bumps the
 * generation and wakes the helpers, then the caller and the helpers each take indices in Drain.
 * Indices are claimed under the mutex but run outside it. Run returns once the finished count
 * reaches n.
 */
#include "printserver/jobstore/line_packer.h"

LinePacker::LinePacker(int helpers) {
    for (int i = 0; i < helpers; ++i) threads_.emplace_back([this] { Helper(); });
}

LinePacker::~LinePacker() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

int LinePacker::Drain(const std::function<void(int)>& fn, int n, unsigned long generation) {
    int ran = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    // A helper that wakes late may find the next round begun: it takes nothing of that one.
    while (generation_ == generation && next_ < n) {
        const int i = next_++;
        lock.unlock();
        fn(i);
        ++ran;
        lock.lock();
        // The last index to finish, whoever ran it, wakes Run.
        if (++finished_ == n) done_.notify_all();
    }
    return ran;
}

void LinePacker::Helper() {
    unsigned long seen = 0;
    for (;;) {
        const std::function<void(int)>* fn = nullptr;
        int n = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
            if (stop_) return;
            // Keeping the generation it served stops a helper from rejoining a round it already
            // drained.
            seen = generation_;
            fn = fn_;
            n = n_;
        }
        Drain(*fn, n, seen);
    }
}

void LinePacker::Run(int n, const std::function<void(int)>& fn) {
    if (n <= 0) return;
    // With no helpers, or a single index, the calls run inline with no locking.
    if (threads_.empty() || n == 1) {
        for (int i = 0; i < n; ++i) fn(i);
        return;
    }
    unsigned long generation = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fn_ = &fn;
        n_ = n;
        next_ = 0;
        finished_ = 0;
        generation = ++generation_;
    }
    wake_.notify_all();
    Drain(fn, n, generation);
    std::unique_lock<std::mutex> lock(mutex_);
    // This waits for the helpers' indices too, since fn_ points at the caller's fn and must stay
    // valid while they run it.
    done_.wait(lock, [&] { return finished_ == n; });
}
