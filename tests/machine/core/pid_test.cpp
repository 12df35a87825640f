// PID loops (computation, trend sampling, registry) and phases (state lists, registry).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine/zrf_pid.h"
#include "machine/zrf_sync.h"
#include "machine_fixture.h"

namespace mctest {
namespace {

class Pid : public MachineTest {};

TEST_F(Pid, Computation) {
    struct Case {
        const char* what;
        double kp, ki, deadBand;
        bool reset;
        std::vector<double> errors;  // set point minus input of each computation
        double p, i, out;            // terms after the last one
    } cases[] = {
        {"error equal to the dead band still counts", 1, 0, 2, false, {2}, 2, 0, 2},
        {"smaller error is 0", 1, 0, 2, false, {1.5}, 0, 0, 0},
        {"integral clamped", 0, 1, 0, false, {150}, 0, 100, 100},
        {"integral sums", 0, 1, 0, false, {10, 20}, 0, 30, 30},
        {"sign change -1 to +1 clears the integral", 0, 1, 0, true, {-1, 1}, 0, 0, 0},
        {"0 after 0 clears it too", 0, 1, 0, true, {0, 0}, 0, 0, 0},
        {"same sign keeps it (the first leaves 0)", 0, 1, 0, true, {2, 3}, 0, 3, 3},
        {"output clamped to the limits", 5, 0, 0, false, {30}, 150, 0, 100},
    };
    // Each case builds a fresh loop, so no integral or previous error carries over from the case
    // before.
    for (const Case& c : cases) {
        ZRFpid pid;
        pid.Kp = c.kp;
        pid.Ki = c.ki;
        pid.deadBand = c.deadBand;
        pid.resetOnSignChange = c.reset;
        // Enabled before the updates: a disabled loop computes nothing, as the scaled check below
        // shows.
        pid.Enable(true);
        for (double e : c.errors) {
            // Update(0) makes the input 0, so the set point is the error itself: in the clamp case
            // an error of 150 with Ki 1 is held at an integral of 100.
            pid.scaledSetPoint = e;
            pid.Update(0);
        }
        EXPECT_DOUBLE_EQ(pid.P, c.p) << c.what;
        EXPECT_DOUBLE_EQ(pid.I, c.i) << c.what;
        // In the last case P keeps the unclamped 5 * 30 = 150 while the output stops at 100, so
        // only the output is limited.
        EXPECT_DOUBLE_EQ(pid.outputPercent, c.out) << c.what;
    }

    ZRFpid scaled;
    scaled.SetInputScale(0, 0, 1000, 100);   // raw 0..1000 is 0..100 %
    scaled.SetOutputScale(-10, 0, 10, 100);  // 0..100 % drives -10..10
    scaled.Kp = 1;
    scaled.scaledSetPoint = 50;
    EXPECT_DOUBLE_EQ(scaled.Update(200), 0);  // disabled: the stored output, nothing computed
    scaled.Enable(true);
    // Raw 200 of 0..1000 is 20 %, the error is 50 - 20 = 30 %, and 30 % of the way from -10 to 10
    // is -10 + 0.3 * 20 = -4.
    EXPECT_DOUBLE_EQ(scaled.Update(200), -4);  // error 30 % -> 30 % -> -4
    EXPECT_DOUBLE_EQ(scaled.scaledInput, 20);
}

TEST_F(Pid, TrendSamplesCatchUpWithinOneRing) {
    ZRFpid pid;
    pid.samplePeriod = 10;
    // Ticks per millisecond, so every time below is written in milliseconds.
    const int64_t ms = ZRF_TICK_FREQUENCY / 1000;
    pid.TrendSample(1000 * ms);  // the first call only starts the clock
    EXPECT_EQ(pid.sampleCount, 0);
    // 5 ms is under the 10 ms sample period: nothing is sampled yet.
    pid.TrendSample(1005 * ms);
    EXPECT_EQ(pid.sampleCount, 0);
    pid.scaledInput = 7;
    pid.TrendSample(1035 * ms);  // 35 ms: three samples with the same values
    EXPECT_EQ(pid.sampleCount, 3);
    // The input set before the catch-up call goes into every sample it adds.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pid.trend[i][0], 7);
    EXPECT_EQ(pid.trendMarks[0], 1);  // every 100th sample starts a second
    EXPECT_EQ(pid.trendMarks[1], 0);
    pid.TrendSample(1035 * ms + 3600LL * 1000 * ms);  // an hour later: one ring, not 360,000 samples
    // 3,600,000 ms at 10 ms is 360,000 due samples; the count grows by only one ring of kTrend.
    EXPECT_EQ(pid.sampleCount, 3 + ZRFpid::kTrend);
    // A frozen trend takes no sample even a second later.
    pid.trendFrozen = true;
    pid.TrendSample(1035 * ms + 3601LL * 1000 * ms);
    EXPECT_EQ(pid.sampleCount, 3 + ZRFpid::kTrend);
}

TEST_F(Pid, RegistryKeepsNamedLoopsInOrder) {
    const int before = ZRFpid::count;
    {
        // b's name is cut to 34 characters, and unnamed is not counted until Register gives it a
        // name.
        ZRFpid a("Tension"), b("A name longer than thirty-four characters"), unnamed;
        EXPECT_EQ(ZRFpid::count, before + 2);
        EXPECT_EQ(ZRFpid::list[before], &a);
        EXPECT_EQ(std::string(b.name).size(), 34u);
        unnamed.Register("Late");
        EXPECT_EQ(ZRFpid::count, before + 3);
        a.Unregister();
        EXPECT_EQ(ZRFpid::list[before], &b);  // the following entries move down
    }
    // Leaving the scope takes all three loops off the list again.
    EXPECT_EQ(ZRFpid::count, before);
}

TEST_F(Pid, PhasesSplitTheirStatesAndReplaceSameNames) {
    ZRFphase phase;
    // Leading spaces are dropped, trailing ones kept, and the empty entry of the double comma is
    // skipped, leaving four states.
    phase.Define("Feed", "idle, loading ,  printing,,unloading");
    // Define stores the name with a colon appended.
    EXPECT_STREQ(phase.name, "Feed:");
    ASSERT_EQ(phase.stateCount, 4);
    const std::vector<std::string> states(phase.states, phase.states + 4);
    EXPECT_EQ(states, (std::vector<std::string>{"idle", "loading ", "printing", "unloading"}));
    EXPECT_STREQ(phase.current, "idle");
    phase.Set(2);
    EXPECT_STREQ(phase.current, "printing");
    phase.Set(9);  // outside the list: unchanged
    EXPECT_EQ(phase.currentIndex, 2);

    const int before = ZRFphase::count;
    ZRFphase again("Feed", "a", "b", nullptr);
    EXPECT_EQ(ZRFphase::count, before);  // took the first one's place
    bool found = false;
    // The replaced phase must be gone from the list and the new one present.
    for (int i = 0; i < ZRFphase::count; ++i) {
        EXPECT_NE(ZRFphase::list[i], &phase);
        found = found || ZRFphase::list[i] == &again;
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(again.stateCount, 2);

    std::string many;
    for (int i = 0; i < 70; ++i) many += "s" + std::to_string(i) + ",";
    // Seventy states, more than kStates: the ones past the limit are dropped.
    again.Define("Feed", many.c_str());
    EXPECT_EQ(again.stateCount, ZRFphase::kStates);
    again.Clear();
    EXPECT_STREQ(again.current, "");
}

}  // namespace
}  // namespace mctest
