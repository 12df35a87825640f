/*
 * Calls step over and over on the thread and waits one interval on the scheduler after each idle
 * step. stop and cancel close the scheduler, which ends a wait in progress and then the loop.
 */
#include "corelib/threads/steady_executor.h"

namespace zr::threads {

ISteadyExecutor::ISteadyExecutor(int32_t intervalMs) : interval_(intervalMs) {}

ISteadyExecutor::~ISteadyExecutor() {
    scheduler_.close();
}

void ISteadyExecutor::run() {
    scheduler_.open();  // a stop or cancel of an earlier run closed it
    while (scheduler_.isOpen()) {
        if (isStopping()) break;
        if (!step()) {
            const int32_t ms = interval_.load();
            // An interval of zero or less gives wait(0), which returns at once, so an idle step is
            // retried with no pause.
            scheduler_.wait(ms > 0 ? static_cast<uint32_t>(ms) : 0u);
        }
    }
}

void ISteadyExecutor::stop() {
    scheduler_.close();
    // Closing first wakes a waiting run so that it can leave its loop; only then does the join
    // return.
    IThread::stop();
}

int32_t ISteadyExecutor::interval() const {
    return interval_.load();
}

void ISteadyExecutor::setInterval(int32_t ms) {
    interval_.exchange(ms);
}

void ISteadyExecutor::cancel() {
    scheduler_.close();
}

}  // namespace zr::threads
