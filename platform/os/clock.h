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

}  // namespace platform
