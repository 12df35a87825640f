/*
 * Maps library priority levels to Linux nice values and applies them to single threads, since
 * PRIO_PROCESS with a kernel thread id acts on that one thread.
 */
#include "platform/os/thread.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

uint32_t current_thread_id() {
    return static_cast<uint32_t>(::syscall(SYS_gettid));
}

int nice_for_level(int32_t level) {
    switch (level) {
        case 0:
            return 19;  // idle
        case 1:
            return 10;  // lowest
        case 3:
            return -5;  // highest
        case 4:
            return -15;  // time-critical
        // Level 2 and every unknown level land here.
        default:
            return 0;  // normal
    }
}

PriorityResult set_thread_priority(uint32_t thread_id, int32_t level) {
    if (thread_id == 0) return PriorityResult::no_thread;  // 0 would mean "the caller"
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(thread_id), nice_for_level(level)) == 0)
        return PriorityResult::applied;
    if (errno == ESRCH) return PriorityResult::no_thread;
    return PriorityResult::refused;
}

bool thread_nice(uint32_t thread_id, int& nice) {
    if (thread_id == 0) return false;
    // getpriority can legitimately return -1, so errno is cleared first, and only a -1 with errno
    // set counts as failure.
    errno = 0;
    const int v = ::getpriority(PRIO_PROCESS, static_cast<id_t>(thread_id));
    if (v == -1 && errno != 0) return false;
    nice = v;
    return true;
}

}  // namespace platform
