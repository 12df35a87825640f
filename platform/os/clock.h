// Steady time for the whole program, with a hook so tests can drive it.
#pragma once

#include <cstdint>
#include <functional>

namespace platform {

// Milliseconds since an arbitrary start, never going back (the GetTickCount of this system).
uint64_t tick_ms();

// Microsecond counter for short intervals.
uint64_t tick_us();

// Tests install a clock of their own; an empty function restores the real one.
void set_tick_source(std::function<uint64_t()> ms_source);

// Sleeps the calling thread for ms milliseconds (0 yields). Tests that drive the clock install a
// hook so waits take no real time (the hook usually advances their clock); an empty function
// restores real sleeping.
void sleep_ms(uint32_t ms);
void set_sleep_hook(std::function<void(uint32_t)> hook);

}  // namespace platform
