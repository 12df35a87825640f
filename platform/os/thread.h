// Thread ids and priorities of this process.
//
// Priority levels are those of the library: 0 idle, 1 lowest, 2 normal, 3 highest,
// 4 time-critical. They map onto per-thread nice values; raising a thread above normal needs
// privilege on Linux, so without it the request is refused and the thread keeps its priority
// (best effort).
#pragma once

#include <cstdint>

namespace platform {

// The kernel id of the calling thread.
uint32_t current_thread_id();

// The nice value a level maps to (other levels are normal).
int nice_for_level(int32_t level);

enum class PriorityResult {
    applied,    // the thread now runs at the level's nice value
    refused,    // the thread exists but the system denied the change (no privilege)
    no_thread,  // no such thread
};

PriorityResult set_thread_priority(uint32_t thread_id, int32_t level);

// The nice value of a thread, or false when there is no such thread.
bool thread_nice(uint32_t thread_id, int& nice);

}  // namespace platform
