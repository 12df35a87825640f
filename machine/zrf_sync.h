// Timing and signalling of machine control: the 10 MHz tick and the driver events.
//
// The tick counts CLOCK_MONOTONIC in units of 100 ns, so a second is 10,000,000 ticks and the
// 32-bit tick differences the statistics keep (cycle times, SDO times) stay far from their
// limits. ZRFevent is a manual- or auto-reset event; any number of them can be waited on
// together (all or any) with a time limit. Every event shares one mutex and one condition
// variable: setting any event wakes every waiter, who re-checks its own events. Events are
// set rarely (a command ends), so the shared wake costs nothing that matters.
#pragma once

#include <cstdint>

constexpr int64_t ZRF_TICK_FREQUENCY = 10000000;  // ticks per second
constexpr uint32_t ZRF_INFINITE = 0xFFFFFFFFu;    // a wait without a time limit

// Monotonic ticks (100 ns) since an arbitrary start.
int64_t ZRFtick();

// Ticks to milliseconds and back.
inline double ZRFticksToMs(int64_t ticks) {
    return static_cast<double>(ticks) * 1000.0 / ZRF_TICK_FREQUENCY;
}

class ZRFevent {
  public:
    explicit ZRFevent(bool manualReset = true, bool initial = false);
    ZRFevent(const ZRFevent&) = delete;
    ZRFevent& operator=(const ZRFevent&) = delete;

    void Set();
    void Reset();
    bool IsSet() const;

    // Waits for the events: all of them (all = true) or any one. Returns the index of the
    // event that ended a wait for any, 0 for a wait for all, -1 on timeout. An auto-reset
    // event is reset by the wait it ends. count 0 returns -1 at once.
    static int Wait(ZRFevent* const* events, int count, bool all, uint32_t timeoutMs);
    bool Wait(uint32_t timeoutMs) {
        ZRFevent* self = this;
        return Wait(&self, 1, true, timeoutMs) == 0;
    }

  private:
    const bool manual_;
    bool state_;
};
