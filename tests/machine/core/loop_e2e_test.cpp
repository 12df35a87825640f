// The cyclic loop on its own thread with a virtual device: process data both ways, cyclic
// functions from the 21st cycle, a recoverable field-bus error that it survives and a fatal
// one that ends it; a scheduler destroyed on its own loop thread ends the process.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "machine_fixture.h"

namespace mctest {
namespace {

// What the loop thread tells the test.
struct Progress {
    std::mutex mutex;
    std::condition_variable changed;
    int firstCycle = 0;
    int calls = 0;
    uint64_t received = 0;
    int unloads = 0;

    template <typename Pred>
    bool WaitFor(Pred pred) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return pred(*this); });
    }
};

class LoopDriver : public TestDriver {
  public:
    LoopDriver(ACC_DEV* dev, Progress* progress) : TestDriver("Loop", dev), progress_(progress) {
        dev->AddRxPdo(&in, 0, 0);
        dev->AddTxPdo(&out, 0);
    }
    void CycleExecute() override { out = ++cycles; }
    void unload() override {
        std::lock_guard lock(progress_->mutex);
        ++progress_->unloads;
        progress_->changed.notify_all();
    }
    uint64_t in = 0, out = 0;
    int cycles = 0;

  private:
    Progress* progress_;
};

struct CallbackState {
    Progress* progress;
    LoopDriver* driver;
};

void EveryCycle(void* argument) {
    auto* s = static_cast<CallbackState*>(argument);
    std::lock_guard lock(s->progress->mutex);
    if (s->progress->calls++ == 0) s->progress->firstCycle = ZRFauto::instance->cycleCount.load();
    s->progress->received = s->driver->in;
    s->progress->changed.notify_all();
}

class Loop : public MachineTest {};

TEST_F(Loop, RunsCyclesSurvivesRecoverableErrorsAndEndsOnFatalOnes) {
    Progress progress;
    ACC_DEV* dev = Acc.CreateDevice("Loop", "virtual:can0:3", nullptr);
    LoopDriver driver(dev, &progress);
    CallbackState state{&progress, &driver};
    ZRFauto scheduler;
    scheduler.period = 2;
    scheduler.timerMode = 2;  // 1 ms timer
    scheduler.AddDriver(&driver);
    scheduler.AddCallback(EveryCycle, &state);
    ASSERT_TRUE(scheduler.Start());

    ASSERT_TRUE(progress.WaitFor([](Progress& p) { return p.calls > 0; }));
    EXPECT_EQ(progress.firstCycle, 21);

    dev->DeliverRxPdo(0, 0xABCD, 3);
    ASSERT_TRUE(progress.WaitFor([](Progress& p) { return p.received == 0xABCD; }));
    EXPECT_GT(dev->txCount.load(), 20);  // the driver's output changes every cycle

    Acc.SetError(0, 412, 1, 2, 0, nullptr);
    int calls = 0;
    {
        std::lock_guard lock(progress.mutex);
        calls = progress.calls;
    }
    ASSERT_TRUE(progress.WaitFor([&](Progress& p) { return p.calls > calls + 5; }));  // still running
    EXPECT_EQ(Acc.ErrorCode(), 0);

    Acc.SetError(2, 419, 4, 0, 0, nullptr);
    ASSERT_TRUE(progress.WaitFor([](Progress& p) { return p.unloads == 1; }));
    EXPECT_TRUE(scheduler.running.load());  // ended by itself: only Stop clears it
    EXPECT_TRUE(scheduler.loopThread.joinable());
    EXPECT_EQ(driver.device, dev);
    scheduler.Stop();  // joins the ended loop; the devices go
    EXPECT_EQ(driver.device, nullptr);
    EXPECT_EQ(Acc.count, 0);
    EXPECT_EQ(scheduler.driverCount, 0);
    EXPECT_EQ(scheduler.callbacks[0], nullptr);
    EXPECT_EQ(Acc.ErrorCode(), 419);

    const auto codes = ErrorCodes();
    EXPECT_NE(std::find(codes.begin(), codes.end(), "#412,1,2"), codes.end());
    EXPECT_NE(std::find(codes.begin(), codes.end(), "#419,4"), codes.end());
}

// A cyclic function that destroys the scheduler from its own loop would leave the loop running
// on a destroyed object: the process ends with a message instead of going on.
TEST_F(Loop, DestroyedOnItsOwnLoopThreadEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto* scheduler = new ZRFauto;
            scheduler->period = 2;
            scheduler->timerMode = 2;
            scheduler->AddCallback([](void* s) { delete static_cast<ZRFauto*>(s); }, scheduler);
            if (scheduler->Start()) std::this_thread::sleep_for(std::chrono::seconds(20));
        },
        "destroyed on its own loop thread");
}

}  // namespace
}  // namespace mctest
