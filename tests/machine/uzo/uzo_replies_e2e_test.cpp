// Gateway-board command replies that come late or never, through a stand-in network that holds
// the simulated board's replies: no value from another command's reply ever reaches a caller,
// a board out of step is brought back in step on a new command connection by itself.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "frameworklib/log/zrf_log.h"
#include "machine/uzo_fb.h"
#include "machine/zrf_auto.h"
#include "machine/zrf_monitor_sources.h"
#include "platform/os/clock.h"
#include "tests/support/slowdown.h"
#include "tools/sim-uzo/uzo_proxy.h"
#include "uzo_fixture.h"

namespace {

using namespace uzotest;

// The command time-out while the board runs; threads started per connection by the proxy and
// the simulated board come up far slower in sanitizer builds, so the time-out is longer there.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kTimeoutMs = 80;
#else
constexpr int kTimeoutMs = 20;
#endif

class UzoReplies : public UzoTest {
  protected:
    // The board (node 5 with subindexes 1-4 of 0x2000 holding 0x11 * sub; node 6 refused)
    // behind the proxy.
    void StartHeldBoard(uzosim::Options options = {}) {
        StartBoard(options);
        sim_->AddNode(0, 5);
        for (int sub = 1; sub <= 4; ++sub)
            sim_->SetObject(0, 5, 0x2000, sub, {static_cast<uint8_t>(0x11 * sub), 0, 0, 0});
        proxy_ = std::make_unique<uzosim::ReplyProxy>("127.0.0." + std::to_string(kBoard),
                                                      sim_->CommandPort(), sim_->EventPort());
        std::string error;
        ASSERT_TRUE(proxy_->Start(&error)) << error;
        UzoConfig().commandPort = proxy_->CommandPort();
        UzoConfig().eventPort = proxy_->EventPort();
        UzoConfig().commandTimeoutMs = kTimeoutMs;
        // A board out of step is restored on new connections: a slow (sanitizer) build needs far
        // more than the start-up tests' short connect window for it.
        UzoConfig().connectWindowMs = 20000;
        AddDevice("Dryer", "kelpo_uzo:1 can0:5");
        AddDevice("Refused", "kelpo_uzo:1 can0:6");
    }
    // The machine's loop on a thread of its own: outputs every 5 ms, each a new value, until stop.
    std::thread FeedOutputs(const std::atomic<bool>& stop) {
        return std::thread([this, &stop] {
            for (uint64_t n = 1; !stop; ++n) {
                tx_ = n;
                Acc.SendPdos();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    // SDO read replies held as the rule says; every other reply passes at once.
    void HoldReads(std::function<int()> hold) {
        proxy_->SetHold(
            [hold](const std::array<uint8_t, 64>& c, int) { return c[0] == UZO_READ_SDO ? hold() : 0; });
    }
    // The stream put out of step (a read's reply never comes, the next read finds it so) while
    // each parameter write of the restore's block making is answered late by writeMs.
    void LoseStreamWithWritesLate(int writeMs) {
        UzoConfig().commandTimeoutMs = 500;
        Board()->SetCommandTimeoutForRun();
        auto lost = std::make_shared<std::atomic<bool>>(false);
        proxy_->SetHold([lost, writeMs](const std::array<uint8_t, 64>& c, int) {
            if (c[0] == UZO_READ_SDO) return lost->exchange(true) ? 0 : uzosim::ReplyProxy::kNever;
            return c[0] == UZO_WRITE_SDO ? writeMs : 0;
        });
        uint8_t v[4] = {};
        EXPECT_EQ(Board()->ReadSdo(0, 5, 0x2000, 1, 4, v), 0);  // its reply never comes
        EXPECT_EQ(Board()->ReadSdo(0, 5, 0x2000, 1, 4, v), 0);  // finds the stream out of step
    }
    // A board whose stream went out of step is back in step by itself within a bounded time.
    bool BackInStep() {
        return WaitFor([&] { return !Board()->commandLost; }, 5000 * testsupport::kSlowdown);
    }
    void TearDown() override {
        Acc.Disconnect();
        if (proxy_) proxy_->Stop();
        UzoTest::TearDown();
    }

    std::unique_ptr<uzosim::ReplyProxy> proxy_;
};

// 1,000 SDO reads with every reply late at random by 0 to 2 time-outs, every third read to a
// node the board refuses: no read returns another read's value, no read of the refused node
// succeeds, and no error is latched (the failures are allowed and counted; a stream out of step
// is back in step by itself).
TEST_F(UzoReplies, LateRepliesNeverGiveAnotherReadsValue) {
    StartHeldBoard();
    ASSERT_TRUE(Acc.Connect(nullptr));
    std::mt19937 random(58);
    std::uniform_int_distribution<int> late(0, 2 * kTimeoutMs);
    HoldReads([&] { return late(random); });
    int good = 0, failed = 0, wrong = 0, falseSuccess = 0, falseErrors = 0, statusLate = 0;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(BackInStep()) << "read " << i;
        const bool refused = i % 3 == 2;
        const int sub = 1 + i % 4;
        uint8_t v[4] = {};
        const int n = Board()->ReadSdo(0, refused ? 6 : 5, 0x2000, sub, 4, v);
        if (refused)
            falseSuccess += n != 0;
        else if (n == 0)
            ++failed;
        else if (n != 4 || v[0] != 0x11 * sub)
            ++wrong;
        else
            ++good;
        // 443: the status query after a refusal got no reply in time (a loaded machine), said as
        // such. Any other code was read from a reply that was not the status (the refused
        // node's, or another read's), or gave the board up.
        const int code = Acc.ErrorCode();
        if (code == 443) {
            ++statusLate;
            Acc.ClearError();
        } else if (code != 0) {
            ++falseErrors;
            ADD_FAILURE() << "latched " << code << " at read " << i;
            Acc.ClearError();
        }
    }
    std::printf(
        "late replies: %d good, %d failed, %d wrong, %d reopened, %d status queries late, %d replies held\n",
        good, failed, wrong, Board()->commandReopens.load(), statusLate, proxy_->Replies());
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(falseSuccess, 0);
    EXPECT_EQ(falseErrors, 0);
    EXPECT_GT(good, 0);
}

// Every reply later than the time-out and replies that never come: the first costs each read
// its value and nothing else (each late reply is read away before the next read goes out, the
// heartbeat goes on); the second costs the next read too, a new command connection takes the
// old one's place, and every read succeeds again with no error latched.
TEST_F(UzoReplies, RepliesPastTheTimeOutAndLostOnes) {
    StartHeldBoard();
    constexpr int kLongTimeoutMs = 200;  // room for a loaded machine between the hold and the extra wait
    UzoConfig().commandTimeoutMs = kLongTimeoutMs;
    ASSERT_TRUE(Acc.Connect(nullptr));
    auto reads = [&](int count, int* good, int* wrong) {
        *good = *wrong = 0;
        for (int i = 0; i < count; ++i) {
            const int sub = 1 + i % 4;
            uint8_t v[4] = {};
            if (Board()->ReadSdo(0, 5, 0x2000, sub, 4, v) == 0) continue;
            (v[0] == 0x11 * sub ? *good : *wrong) += 1;
        }
    };
    int good = 0, wrong = 0;
    HoldReads([] { return kLongTimeoutMs * 5 / 4; });
    const int fed = sim_->CommandCount(UZO_ETH_WATCHDOG);
    reads(10, &good, &wrong);
    EXPECT_EQ(wrong, 0);
    EXPECT_LT(good, 10);  // (a read whose thread was held up past the hold may find its reply in time)
    EXPECT_FALSE(Board()->commandLost);
    EXPECT_GT(sim_->CommandCount(UZO_ETH_WATCHDOG), fed);
    EXPECT_EQ(Acc.ErrorCode(), 0);

    HoldReads([] { return 0; });
    reads(8, &good, &wrong);  // the last late reply is read away first
    EXPECT_EQ(good, 8);
    EXPECT_EQ(wrong, 0);

    HoldReads([] { return uzosim::ReplyProxy::kNever; });
    uint8_t v[4] = {};
    EXPECT_EQ(Board()->ReadSdo(0, 5, 0x2000, 1, 4, v), 0);
    HoldReads([] { return 0; });
    EXPECT_EQ(Board()->ReadSdo(0, 5, 0x2000, 1, 4, v), 0);  // its owed reply never comes
    ASSERT_TRUE(BackInStep());
    EXPECT_EQ(Board()->commandReopens, 1);
    EXPECT_FALSE(Board()->heartbeatLost);
    reads(8, &good, &wrong);
    EXPECT_EQ(good, 8);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(Acc.ErrorCode(), 0);
}

// A block window opened while the board holds each mapped-in reply for a second: the loop's
// PDO step and the monitors' board page (the block-list lock and the life lock a device's
// removal takes too) go on meanwhile: the loop runs its cycles and the board receives their
// PDOs; the window's rate reaches the board.
TEST_F(UzoReplies, BlockWindowDoesNotStallTheLoop) {
    StartHeldBoard();
    UZO_FB_PID dancer;
    ASSERT_TRUE(dancer.Attach(&Acc, kBoard, "Dancer"));
    ASSERT_TRUE(Acc.Connect(nullptr));
    UzoConfig().commandTimeoutMs = 5000;
    Board()->SetCommandTimeoutForRun();
    proxy_->SetHold(
        [](const std::array<uint8_t, 64>& c, int) { return c[0] == UZO_CONF_MAPPED_IN ? 1000 : 0; });

    std::atomic<bool> stop{false};
    std::atomic<int> cycles{0};
    std::thread loop([&] {  // the automation loop's PDO step every 5 ms
        while (!stop) {
            tx_ = static_cast<uint64_t>(cycles.load()) + 1000;
            Acc.SendPdos();
            ++cycles;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    ZRFblockView* view = ZRFmonitorSource().block(kBoard, 0);
    ASSERT_NE(view, nullptr);
    const int mapped = sim_->CommandCount(UZO_CONF_MAPPED_IN);
    std::atomic<bool> done{false};
    std::thread ui([&] {
        view->SetOutputRefresh(5);
        done = true;
    });
    ASSERT_TRUE(sim_->WaitCommand(UZO_CONF_MAPPED_IN, mapped + 1, 5000));
    const int from = cycles;
    const size_t pdos = sim_->Pdos().size();
    int pages = 0;
    WaitFor(
        [&] {
            if (!ZRFmonitorSource().Boards().empty()) ++pages;
            return done.load();
        },
        10000);
    const int during = cycles - from;
    ui.join();
    stop = true;
    loop.join();
    std::printf("loop cycles while the window opened: %d, board page reads: %d\n", during, pages);
    // Two replies held a second each: a stalled loop would run about none.
    EXPECT_GE(during, 20);
    EXPECT_GE(pages, 20);
    EXPECT_GT(sim_->Pdos().size(), pdos + 10);
    const auto commands = sim_->Commands();
    int sent = 0;
    for (const auto& c : commands)
        if (c[0] == UZO_CONF_MAPPED_IN && c[12] == 5) ++sent;
    EXPECT_EQ(sent, 2);
}

// The board's last device goes while a block window's refresh waits for a reply that never
// comes: the board leaves the manager at once and is deleted (its threads stopped) when the
// refresh is done with it.
TEST_F(UzoReplies, BoardReleasedWhileARefreshWaits) {
    StartHeldBoard();
    UZO_FB_PID dancer;
    ASSERT_TRUE(dancer.Attach(&Acc, kBoard, "Dancer"));
    ASSERT_TRUE(Acc.Connect(nullptr));
    UzoConfig().commandTimeoutMs = 500;
    Board()->SetCommandTimeoutForRun();
    proxy_->SetHold([](const std::array<uint8_t, 64>& c, int) {
        return c[0] == UZO_CONF_MAPPED_IN ? uzosim::ReplyProxy::kNever : 0;
    });
    ZRFblockView* view = ZRFmonitorSource().block(kBoard, 0);
    ASSERT_NE(view, nullptr);
    const int mapped = sim_->CommandCount(UZO_CONF_MAPPED_IN);
    std::atomic<bool> done{false};
    std::thread ui([&] {
        view->SetOutputRefresh(5);
        done = true;
    });
    EXPECT_TRUE(sim_->WaitCommand(UZO_CONF_MAPPED_IN, mapped + 1, 5000));
    Acc.RemoveDevices();  // the board's only devices: it goes
    EXPECT_FALSE(done);
    EXPECT_EQ(Acc.boards[kBoard], nullptr);
    EXPECT_TRUE(ZRFmonitorSource().Boards().empty());
    ui.join();
    EXPECT_FALSE(view->Exists());
    drivers_.clear();
}

// A reconnect whose start-up loses the reply of an open block window's refresh (its last
// commands, whose failure the start-up goes on after): the stream found out of step before the
// automation's commands begin is brought back in step by itself, and reads succeed again with
// no wrong value.
TEST_F(UzoReplies, AReplyLostAtTheEndOfTheStartUpIsBroughtBackInStep) {
    StartHeldBoard();
    UzoConfig().startupCommandTimeoutMs = 200;
    UzoConfig().commandTimeoutMs = 300;  // room for a loaded machine while the board is restored
    UZO_FB_PID dancer;
    ASSERT_TRUE(dancer.Attach(&Acc, kBoard, "Dancer"));
    ASSERT_TRUE(Acc.Connect(nullptr));
    dancer.SetOutputRefresh(5);
    Acc.Disconnect();
    int mapped = sim_->CommandCount(UZO_CONF_MAPPED_IN);
    ASSERT_TRUE(Acc.Connect(nullptr));
    mapped = sim_->CommandCount(UZO_CONF_MAPPED_IN) - mapped;  // a start-up's, the window's two last
    Acc.Disconnect();
    std::atomic<int> seen{0};
    proxy_->SetHold([&](const std::array<uint8_t, 64>& c, int) {
        return c[0] == UZO_CONF_MAPPED_IN && ++seen == mapped - 1 ? uzosim::ReplyProxy::kNever : 0;
    });
    ASSERT_TRUE(Acc.Connect(nullptr)) << "error " << Acc.ErrorCode();
    EXPECT_EQ(seen, mapped - 1);  // the last one found the stream out of step
    ASSERT_TRUE(BackInStep());
    int good = 0, wrong = 0;
    for (int i = 0; i < 20; ++i) {
        const int sub = 1 + i % 4;
        uint8_t v[4] = {};
        const int n = Board()->ReadSdo(0, 5, 0x2000, sub, 4, v);
        good += n == 4 && v[0] == 0x11 * sub;
        wrong += n != 0 && !(n == 4 && v[0] == 0x11 * sub);
    }
    EXPECT_EQ(good, 20);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(Board()->commandReopens, 1);
}

// The board's devices removed while its restore thread makes a block again (each of the
// block's parameter writes answered late): the board goes without the block keeping a pointer
// to it, the block is destroyed afterwards, and nothing is left waiting.
TEST_F(UzoReplies, BoardReleasedWhileItsBlockIsMadeAgain) {
    StartHeldBoard();
    auto dancer = std::make_unique<UZO_FB_PID>();
    ASSERT_TRUE(dancer->Attach(&Acc, kBoard, "Dancer"));
    ASSERT_TRUE(Acc.Connect(nullptr));
    const int made = sim_->CommandCount(UZO_FB_NEW);
    LoseStreamWithWritesLate(100);
    ASSERT_TRUE(sim_->WaitCommand(UZO_FB_NEW, made + 1, 5000));
    Acc.RemoveDevices();  // the board's only devices: it goes
    EXPECT_EQ(Acc.boards[kBoard], nullptr);
    EXPECT_EQ(dancer->board, nullptr);
    dancer.reset();
    drivers_.clear();
}

// A block destroyed while the board's restore thread makes it again (its instruction writes each
// answered late): its destructor waits for the making before any part of the block is gone, and
// the board goes on with the blocks it still has.
TEST_F(UzoReplies, ABlockDestroyedWhileItIsMadeAgainIsWaitedFor) {
    StartHeldBoard();
    UZO_FB_PID dancer;
    auto mix = std::make_unique<UZO_FB_COMPUTE>();
    ASSERT_TRUE(dancer.Attach(&Acc, kBoard, "Dancer"));
    ASSERT_TRUE(mix->Attach(&Acc, kBoard, "Mix"));
    ASSERT_TRUE(mix->CompileFormula("r1=v1+v2;v3/v4;fr2=v3*fp1;"));
    ASSERT_TRUE(Acc.Connect(nullptr));
    const int made = sim_->CommandCount(UZO_FB_NEW);
    LoseStreamWithWritesLate(40);
    ASSERT_TRUE(sim_->WaitCommand(UZO_FB_NEW, made + 2, 5000));  // the second block: the mix
    mix.reset();
    ASSERT_TRUE(BackInStep());
    uint8_t v[4] = {};
    EXPECT_EQ(Board()->ReadSdo(0, 5, 0x2000, 1, 4, v), 4);
    EXPECT_EQ(Acc.ErrorCode(), 0);
}

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What the automation loop's reads found (written on the loop thread). A failed read is told
// apart by what it met: a restore under way at its start (it fails at once: the restore's
// cost, however long a loaded machine makes the restore), a reply held or lost by the relay
// (held names the reads whose reply the relay held, set on the relay's thread), the read after
// such a one (it finds that reply still owed), or none of these (its reply was late on a slow
// machine).
struct LoopReads {
    std::atomic<int> done{0}, good{0}, failed{0}, wrong{0};
    std::atomic<int> failedRestoring{0}, failedHeld{0}, failedSlow{0};
    std::array<std::atomic<int>, 2> held{-9, -9};
    int64_t lastMs = 0;
};

// A cyclic function of the loop: an SDO read of node 5 every 100 ms, its value checked.
void ReadEvery100Ms(void* argument) {
    auto* r = static_cast<LoopReads*>(argument);
    const int64_t now = NowMs();
    if (now - r->lastMs < 100) return;
    r->lastMs = now;
    const int sub = 1 + r->done % 4;
    uint8_t v[4] = {};
    const bool restoring = Acc.boards[kBoard]->commandLost;
    const int n = Acc.boards[kBoard]->ReadSdo(0, 5, 0x2000, sub, 4, v);
    if (n == 0) {
        ++r->failed;
        const int i = r->done;
        bool held = false;
        for (const auto& h : r->held) held = held || i == h || i == h + 1;
        ++(restoring ? r->failedRestoring : held ? r->failedHeld : r->failedSlow);
    } else if (n != 4 || v[0] != 0x11 * sub)
        ++r->wrong;
    else
        ++r->good;
    ++r->done;
}

// A normal automation run (the loop's cycles, a read every 100 ms, a function block) while the
// board's relay holds one read's reply past two time-outs and never sends another's: each costs
// its read and the next, the board is back in step on a new command connection each time (one
// that forgets its blocks and entries with the connection gets them again), the loop runs on,
// and 5 s later it still runs and every read succeeds; no read returns another's value, no
// error is latched, the heartbeat never stopped, and the board's record holds the one block and
// no command or record naming a block it does not have.
TEST_F(UzoReplies, AHeldOrLostReplyCostsItsReadsNeverTheAutomation) {
    for (const bool keeps : {true, false}) {
        SCOPED_TRACE(keeps ? "a board that keeps its blocks" : "a board that forgets them");
        uzosim::Options o;
        o.keepsBlocks = keeps;
        StartHeldBoard(o);
        UZO_FB_COMPUTE block;
        ASSERT_TRUE(block.Attach(&Acc, kBoard, "Mixer"));
        constexpr int kRunTimeoutMs = 100;
        UzoConfig().commandTimeoutMs = kRunTimeoutMs;
        std::atomic<int> readReplies{0};
        LoopReads reads;
        proxy_->SetHold([&](const std::array<uint8_t, 64>& c, int) {
            if (c[0] != UZO_READ_SDO) return 0;
            const int n = readReplies++;
            if (n == 10 || n == 30) reads.held[n == 30] = reads.done.load();  // the read waiting on it
            return n == 10 ? kRunTimeoutMs * 5 / 2 : n == 30 ? uzosim::ReplyProxy::kNever : 0;
        });
        ZRFauto scheduler;
        scheduler.period = 2;
        scheduler.timerMode = 2;  // 1 ms timer
        scheduler.AddDriver(drivers_[0].get());
        scheduler.AddCallback(ReadEvery100Ms, &reads);
        ASSERT_TRUE(scheduler.Start());
        // Each of the two replies puts the board out of step once; a loaded machine may need more
        // than one round (and new connection) to restore it.
        ASSERT_TRUE(WaitFor(
            [&] { return readReplies > 32 && Board()->linkLosses == 2 && !Board()->commandLost; }, 60000))
            << readReplies << " read replies, " << Board()->linkLosses << " losses, "
            << Board()->commandReopens << " reopened";
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const int cycles = scheduler.cycleCount, done = reads.done, good = reads.good;
        block.SetInput(0, 0x1234);  // the block made again takes its inputs
        EXPECT_TRUE(WaitFor([&] { return reads.done >= done + 10; }, 5000));
        EXPECT_GT(scheduler.cycleCount, cycles);
        EXPECT_EQ(reads.good - good, reads.done - done);  // every read since succeeded
        EXPECT_EQ(drivers_[0]->unloads, 0);
        EXPECT_EQ(reads.wrong, 0);
        // Each held or lost reply costs its read and the next one, and the reads begun while the
        // board it put out of step was restoring; none fails otherwise but for a reply late on a
        // loaded machine (counted, not charged to the held ones): those stay a few in the run's
        // reads, so a loss that costs the reads after it is seen however slow the restore.
        EXPECT_LE(reads.failedHeld, 4);
        EXPECT_LE(reads.failedSlow * 10, reads.done.load());
        EXPECT_EQ(Acc.ErrorCode(), 0);
        EXPECT_EQ(Board()->linkLosses, 2);
        EXPECT_GE(Board()->commandReopens, 2);
        EXPECT_FALSE(Board()->heartbeatLost);
        EXPECT_TRUE(WaitFor([&] {
            for (const auto& p : sim_->Pdos())
                if (p.line == 5 && p.node == block.blockNumber && p.value == 0x1234) return true;
            return false;
        }));
        EXPECT_EQ(sim_->LiveBlocks(), 1);
        EXPECT_EQ(sim_->Violations(), 0);
        for (const std::string& v : sim_->ViolationTexts()) ADD_FAILURE() << v;
        std::printf(
            "automation reads: %d good, %d failed (%d restoring, %d held or next, %d late), %d wrong; "
            "%d cycles, %d losses, %d reopened\n",
            reads.good.load(), reads.failed.load(), reads.failedRestoring.load(), reads.failedHeld.load(),
            reads.failedSlow.load(), reads.wrong.load(), scheduler.cycleCount.load(),
            Board()->linkLosses.load(), Board()->commandReopens.load());
        scheduler.Stop();
        proxy_->Stop();
        proxy_.reset();
        drivers_.clear();
        Restart();
        sim_->Stop();
    }
}

// Three boards whose every reply is 10 ms late (a slow network), each with a device and two
// function blocks, connected as the first connect of a program run: the connect takes a small
// multiple of the time with no delay, measured in the same run, since it sends the commands
// the boards need (each deletes the two blocks of the run before: the boards' own count), not
// one per possible block number.
TEST_F(UzoReplies, ThreeBoardsWithLateRepliesConnectInAboutTheTimeOfTheirCommands) {
    constexpr int kBoards = 3;
    std::vector<std::unique_ptr<uzosim::Board>> sims;
    std::vector<std::unique_ptr<uzosim::ReplyProxy>> proxies;
    // The boards share their port numbers, each on its own address (a port taken on one is tried again).
    for (int attempt = 0; attempt < 5 && static_cast<int>(proxies.size()) < kBoards; ++attempt) {
        sims.clear();
        proxies.clear();
        for (int b = 1; b <= kBoards; ++b) {
            uzosim::Options o;
            o.address = "127.0.0." + std::to_string(b);
            if (b > 1) {
                o.commandPort = sims[0]->CommandPort();
                o.eventPort = sims[0]->EventPort();
            }
            auto sim = std::make_unique<uzosim::Board>(o);
            std::string error;
            if (!sim->Start(&error)) break;
            sim->AddNode(0, 5);
            auto proxy = std::make_unique<uzosim::ReplyProxy>(o.address, sim->CommandPort(), sim->EventPort(),
                                                              b > 1 ? proxies[0]->CommandPort() : 0,
                                                              b > 1 ? proxies[0]->EventPort() : 0);
            sims.push_back(std::move(sim));
            if (!proxy->Start(&error)) break;
            proxies.push_back(std::move(proxy));
        }
    }
    ASSERT_EQ(static_cast<int>(proxies.size()), kBoards);
    UzoConfig().commandPort = proxies[0]->CommandPort();
    UzoConfig().eventPort = proxies[0]->EventPort();
    // The product's pause after each board's start-up, slept for real.
    UzoConfig().settleMs = 250;
    platform::set_sleep_hook({});
    std::vector<std::unique_ptr<UZO_FB>> blocks;
    for (int b = 1; b <= kBoards; ++b) {
        const std::string address = "kelpo_uzo:" + std::to_string(b) + " can0:5";
        ASSERT_NE(AddDevice(("Dryer" + std::to_string(b)).c_str(), address.c_str()), nullptr);
        for (int i = 0; i < 2; ++i) {
            blocks.push_back(std::make_unique<UZO_FB_COMPUTE>());
            ASSERT_TRUE(blocks.back()->Attach(&Acc, b, ("B" + std::to_string(i)).c_str()));
        }
    }
    auto connectMs = [&](int lateMs) {
        for (auto& p : proxies) p->SetHold([lateMs](const std::array<uint8_t, 64>&, int) { return lateMs; });
        UZO_BOARD::ForgetBlocksMade();  // a new run of the program
        const int64_t from = NowMs();
        const bool connected = Acc.Connect(nullptr);
        const int64_t ms = NowMs() - from;
        EXPECT_TRUE(connected) << "late by " << lateMs << " ms, error " << Acc.ErrorCode();
        Acc.Disconnect();
        return ms;
    };
    connectMs(0);  // the first run: its blocks are recorded
    const int64_t prompt = connectMs(0);
    const int64_t late = connectMs(10);
    std::printf("three boards connect: %lld ms with prompt replies, %lld ms with replies 10 ms late\n",
                static_cast<long long>(prompt), static_cast<long long>(late));
    EXPECT_LT(late, 4 * prompt);
    for (int b = 0; b < kBoards; ++b) {
        EXPECT_EQ(sims[static_cast<size_t>(b)]->CommandCount(UZO_FB_DELETE), 2 * 2) << "board " << b + 1;
        EXPECT_EQ(sims[static_cast<size_t>(b)]->LiveBlocks(), 2) << "board " << b + 1;
        EXPECT_EQ(sims[static_cast<size_t>(b)]->Violations(), 0) << "board " << b + 1;
    }
    EXPECT_EQ(Acc.ErrorCode(), 0);
    blocks.clear();
    Acc.RemoveDevices();
    drivers_.clear();
    for (auto& p : proxies) p->Stop();
    for (auto& s : sims) s->Stop();
}

// ---- the link state: in step, restoring, lost ----

class UzoLink : public UzoReplies {
  protected:
    // The board out of step by a read whose reply never comes (the test thread's two reads).
    void LoseStream() {
        auto once = std::make_shared<std::atomic<bool>>(false);
        proxy_->SetHold([this, once](const std::array<uint8_t, 64>& c, int i) {
            if (c[0] == UZO_READ_SDO && !once->exchange(true)) return uzosim::ReplyProxy::kNever;
            return rule_ ? rule_(c, i) : 0;
        });
        uint8_t v[4] = {};
        Board()->ReadSdo(0, 5, 0x2000, 1, 4, v);
        Board()->ReadSdo(0, 5, 0x2000, 1, 4, v);
        WaitFor([&] { return Board()->commandLost.load(); }, 5000);
    }
    // A line's error record that holdIt keeps from the program a while, the loop feeding the
    // board meanwhile: once the board is back in step, the record is judged, exactly once (its
    // details asked once).
    void ExpectRecordJudgedOnce(const std::function<void()>& holdIt) {
        StartHeldBoard();
        uzosim::ErrorDetails quiet;
        sim_->SetErrorDetails(0, quiet);
        UzoConfig().connectWindowMs = 20000;  // before the connect: the restore thread reads it
        ASSERT_TRUE(Acc.Connect(nullptr));
        std::atomic<bool> stop{false};
        std::thread loop = FeedOutputs(stop);
        int asked = 0;
        if (WaitFor([&] { return sim_->Pdos().size() > 10; }, 5000)) {
            asked = sim_->CommandCount(UZO_LCAN_GET_ERROR_DETAILS);
            holdIt();
            EXPECT_TRUE(WaitFor([&] { return !Board()->commandLost; }, 20000));
            EXPECT_TRUE(WaitFor([&] { return sim_->CommandCount(UZO_LCAN_GET_ERROR_DETAILS) > asked; }, 5000));
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        } else {
            ADD_FAILURE() << "the board took no outputs";
        }
        stop = true;
        loop.join();
        EXPECT_EQ(sim_->CommandCount(UZO_LCAN_GET_ERROR_DETAILS) - asked, 1);
        proxy_->Stop();
        proxy_.reset();
        drivers_.clear();
        Restart();
        sim_->Stop();
    }
    uzosim::ReplyProxy::HoldRule rule_;
};

// The loop's gaps and a reader every 50 ms (on the loop thread).
struct LoopGaps {
    std::atomic<int64_t> lastUs{0}, maxGapUs{0};
    int64_t lastReadMs = 0;
};
int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
void MeasureGaps(void* argument) {
    auto* g = static_cast<LoopGaps*>(argument);
    const int64_t now = NowUs(), last = g->lastUs.exchange(now);
    if (last != 0 && now - last > g->maxGapUs) g->maxGapUs = now - last;
    if (now / 1000 - g->lastReadMs >= 50) {
        g->lastReadMs = now / 1000;
        uint8_t v[4] = {};
        Acc.boards[kBoard]->ReadSdo(0, 5, 0x2000, 1, 4, v);
    }
}

// A restore whose block parameter writes are each answered 450 ms late (inside the time-out):
// the loop's largest gap and a block window's call during it stay within a small multiple of
// the loop's cycle and of its largest gap with no restore, and stopping the loop and removing the devices
// during another such restore takes less than a few command time-outs.
TEST_F(UzoLink, SlowRestoreNeverHoldsTheLoopOrAWindow) {
    StartHeldBoard();
    UZO_FB_PID dancer;
    ASSERT_TRUE(dancer.Attach(&Acc, kBoard, "Dancer"));
    constexpr int kRunTimeoutMs = 600;
    UzoConfig().commandTimeoutMs = kRunTimeoutMs;
    UzoConfig().connectWindowMs = 60000;
    LoopGaps gaps;
    ZRFauto scheduler;
    scheduler.period = 2;
    scheduler.timerMode = 2;
    scheduler.AddDriver(drivers_[0].get());
    scheduler.AddCallback(MeasureGaps, &gaps);
    ASSERT_TRUE(scheduler.Start());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The loop with no restore, over as long as the restore is measured: its average cycle and
    // its largest gap (what the machine's load alone gives it).
    const int cycles0 = scheduler.cycleCount;
    gaps.maxGapUs = 0;
    const int64_t quietFrom = NowUs();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const int64_t cycleUs = (NowUs() - quietFrom) / std::max(1, scheduler.cycleCount - cycles0);
    const int64_t quietGapUs = gaps.maxGapUs;

    rule_ = [](const std::array<uint8_t, 64>& c, int) { return c[0] == UZO_WRITE_SDO ? 450 : 0; };
    const int made = sim_->CommandCount(UZO_FB_NEW);
    LoseStream();
    ASSERT_TRUE(sim_->WaitCommand(UZO_FB_NEW, made + 1, 10000));
    gaps.maxGapUs = 0;
    ZRFblockView* view = ZRFmonitorSource().block(kBoard, 0);
    ASSERT_NE(view, nullptr);
    const int64_t from = NowUs();
    const int cycles1 = scheduler.cycleCount;
    view->SetOutputRefresh(5);
    const int64_t windowUs = NowUs() - from;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const int64_t restoreGapUs = gaps.maxGapUs;
    const int64_t restoreCycleUs = (NowUs() - from) / std::max(1, scheduler.cycleCount - cycles1);
    EXPECT_TRUE(Board()->commandLost);  // still restoring: the measure was taken during it
    std::printf(
        "no restore: cycle %lld us, largest gap %lld us; during the restore: cycle %lld us, largest gap %lld "
        "us, "
        "window call %lld us\n",
        static_cast<long long>(cycleUs), static_cast<long long>(quietGapUs),
        static_cast<long long>(restoreCycleUs), static_cast<long long>(restoreGapUs),
        static_cast<long long>(windowUs));
    // A restore's writes answered 450 ms late: a loop or a window waiting on one would take some
    // 250 cycles or more (one write; the block has 15). The bound is the larger of 100 cycles and
    // four times the largest gap the same loop had with no restore, so a loaded machine's own
    // scheduling gaps (which stretch the largest gap far more than the average cycle) never fail it.
    const int64_t boundUs = std::max(100 * cycleUs, 4 * quietGapUs);
    EXPECT_LT(restoreGapUs, boundUs);
    EXPECT_LT(windowUs, boundUs);
    EXPECT_LT(restoreCycleUs, 2 * cycleUs);
    // Back in step with the window's rate on the board.
    EXPECT_TRUE(WaitFor([&] { return !Board()->commandLost; }, 30000));
    EXPECT_EQ(Acc.ErrorCode(), 0);

    // Another restore: the stop and the devices' removal end it.
    const int made2 = sim_->CommandCount(UZO_FB_NEW);
    LoseStream();
    ASSERT_TRUE(sim_->WaitCommand(UZO_FB_NEW, made2 + 1, 10000));
    const int64_t stopFrom = NowUs();
    scheduler.Stop();
    const int64_t stopUs = NowUs() - stopFrom;
    std::printf("stop during a restore: %lld us\n", static_cast<long long>(stopUs));
    EXPECT_LT(stopUs, 4 * kRunTimeoutMs * 1000);
    drivers_.clear();
}

// A restore that loses or delays one reply of a block's making (its UZO_FB_NEW late past the
// time-out or never answered, one parameter write late): the board is declared in step only
// once the block is whole on the board (its own record: one block, every parameter), with no
// orphan block, no rule broken and no error latched.
TEST_F(UzoLink, InStepOnlyWithEveryBlockWhole) {
    struct Case {
        const char* name;
        int code, nth, holdMs;
    };
    const Case cases[] = {{"late UZO_FB_NEW", UZO_FB_NEW, 0, 5 * kTimeoutMs / 2},
                          {"lost UZO_FB_NEW", UZO_FB_NEW, 0, uzosim::ReplyProxy::kNever},
                          {"late parameter write", UZO_WRITE_SDO, 2, 5 * kTimeoutMs / 2}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        StartHeldBoard();
        UZO_FB_PID dancer;
        ASSERT_TRUE(dancer.Attach(&Acc, kBoard, "Dancer"));
        // The settings before the connect: the restore thread reads them.
        UzoConfig().connectWindowMs = 20000;
        UzoConfig().connectPauseMs = 0;
        ASSERT_TRUE(Acc.Connect(nullptr));
        auto seen = std::make_shared<std::atomic<int>>(0);
        rule_ = [k, seen](const std::array<uint8_t, 64>& c, int) {
            return c[0] == k.code && (*seen)++ == k.nth ? k.holdMs : 0;
        };
        LoseStream();
        ASSERT_TRUE(WaitFor([&] { return !Board()->commandLost && *seen > k.nth; }, 20000));
        // The block, and at most blocks the record names (a delete a slow machine saw unanswered
        // twice: deleted at the next restore or start), none orphaned.
        const std::vector<int> recorded = UZO_BOARD::BlocksMade(kBoard);
        EXPECT_GE(sim_->LiveBlocks(), 1);
        EXPECT_LE(sim_->LiveBlocks(), static_cast<int>(recorded.size()));
        EXPECT_NE(std::find(recorded.begin(), recorded.end(), dancer.blockNumber), recorded.end());
        int whole = 0;
        for (int i = 0; i < dancer.parameterCount; ++i) {
            const auto v = sim_->Object(5, dancer.blockNumber, 0xF001, i + 1);
            int32_t w = 0;
            if (v.size() == 4) std::memcpy(&w, v.data(), 4);
            whole += v.size() == 4 && w == dancer.parameters[i];
        }
        EXPECT_EQ(whole, dancer.parameterCount);
        EXPECT_EQ(sim_->Violations(), 0);
        for (const std::string& v : sim_->ViolationTexts()) ADD_FAILURE() << v;
        EXPECT_EQ(Acc.ErrorCode(), 0);
        proxy_->Stop();
        proxy_.reset();
        drivers_.clear();
        Restart();
        sim_->Stop();
    }
}

// A block maybe made (its UZO_FB_NEW answer lost) has the restore delete every number the board
// may hold; a round whose deletes are answered only in part leaves the next one only the rest:
// a number the board answered for is not sent again before a new block is asked for, and no
// block is left orphaned.
TEST_F(UzoLink, ASweepAnsweredInPartLeavesTheNextRoundOnlyTheRest) {
    StartHeldBoard();
    UZO_FB_PID dancer;
    ASSERT_TRUE(dancer.Attach(&Acc, kBoard, "Dancer"));
    UzoConfig().connectWindowMs = 20000;  // before the connect: the restore thread reads it
    UzoConfig().connectPauseMs = 0;
    ASSERT_TRUE(Acc.Connect(nullptr));
    constexpr int kAnswered = 100;  // the sweep's deletes answered before one answer is lost
    auto news = std::make_shared<std::atomic<int>>(0);
    auto sweep = std::make_shared<std::atomic<int>>(0);
    rule_ = [news, sweep](const std::array<uint8_t, 64>& c, int) {
        if (c[0] == UZO_FB_NEW) return (*news)++ == 0 ? uzosim::ReplyProxy::kNever : 0;
        if (c[0] == UZO_FB_DELETE && *news > 0 && (*sweep)++ == kAnswered) return uzosim::ReplyProxy::kNever;
        return 0;
    };
    const int deletes = sim_->CommandCount(UZO_FB_DELETE);
    LoseStream();
    ASSERT_TRUE(WaitFor([&] { return !Board()->commandLost && *news > 1; }, 20000));
    // The block's own delete, the first sweep (every other number), then at most its unanswered rest.
    const int sent = sim_->CommandCount(UZO_FB_DELETE) - deletes;
    std::printf("deletes sent: %d\n", sent);
    EXPECT_LE(sent, 1 + 255 + (255 - kAnswered));
    EXPECT_EQ(sim_->LiveBlocks(), 1);
    EXPECT_EQ(sim_->Violations(), 0);
    for (const std::string& v : sim_->ViolationTexts()) ADD_FAILURE() << v;
    EXPECT_EQ(Acc.ErrorCode(), 0);
}

// A block asked for on another thread whose note came before a restore's sweep and whose
// UZO_FB_NEW went out after the restore ended, its answer lost: the next restore deletes the
// block the board made for it (a sweep skips only numbers the board cannot hold), so the board
// ends holding only the program's block.
TEST_F(UzoLink, ABlockAskedForAcrossARestoreLeavesNoOrphan) {
    StartHeldBoard();
    UZO_FB_PID dancer;
    ASSERT_TRUE(dancer.Attach(&Acc, kBoard, "Dancer"));
    UzoConfig().connectWindowMs = 20000;  // before the connect: the restore thread reads it
    UzoConfig().connectPauseMs = 0;
    ASSERT_TRUE(Acc.Connect(nullptr));
    // The other thread's Create, held between its note and its command by the restore.
    Board()->NoteBlockExpected();
    LoseStream();
    ASSERT_TRUE(WaitFor([&] { return !Board()->commandLost; }, 20000));
    const int sweep = sim_->CommandCount(UZO_FB_DELETE);
    auto lost = std::make_shared<std::atomic<bool>>(false);
    rule_ = [lost](const std::array<uint8_t, 64>& c, int) {
        return c[0] == UZO_FB_NEW && !lost->exchange(true) ? uzosim::ReplyProxy::kNever : 0;
    };
    UZO_CMD ask = UZO_CMD::Make(UZO_FB_NEW);
    ask.Put32(4, static_cast<uint32_t>(dancer.kind));
    UZO_CMD reply;
    EXPECT_FALSE(Board()->SendCmd(ask, &reply));  // the board made it; its answer is lost
    ASSERT_TRUE(WaitFor([&] { return sim_->LiveBlocks() == 2; }, 5000));
    uint8_t v[4] = {};
    Board()->ReadSdo(0, 5, 0x2000, 1, 4, v);  // finds the answer owed: the board restores
    ASSERT_TRUE(WaitFor([&] { return Board()->commandLost.load(); }, 5000));
    ASSERT_TRUE(WaitFor([&] { return !Board()->commandLost; }, 20000));
    std::printf("deletes after the lost answer: %d\n", sim_->CommandCount(UZO_FB_DELETE) - sweep);
    EXPECT_EQ(sim_->LiveBlocks(), 1);
    EXPECT_EQ(sim_->Violations(), 0);
    for (const std::string& t : sim_->ViolationTexts()) ADD_FAILURE() << t;
    EXPECT_EQ(Acc.ErrorCode(), 0);
}

// A restore's command connection that fails before its deletes go out (bytes that answer no
// command on it, seen as the deletes are about to go, while the event connection is reopened),
// two rounds running: the deletes never reached the board, so the round ends as on a connection
// failed during their answers; none makes the blocks again while the old ones are still on the
// board, which in step holds only the program's block.
TEST_F(UzoLink, ADeleteRoundOnAFailedConnectionMakesNoBlock) {
    StartHeldBoard();
    UZO_FB_PID dancer;
    ASSERT_TRUE(dancer.Attach(&Acc, kBoard, "Dancer"));
    UzoConfig().connectWindowMs = 20000;  // before the connect: the restore thread reads it
    UzoConfig().connectPauseMs = 0;
    ASSERT_TRUE(Acc.Connect(nullptr));
    ASSERT_EQ(sim_->LiveBlocks(), 1);
    // The restore's command connections: each round's first one fails, the event connection
    // closed before each round (the round waits for the new one's first packet).
    auto connections = std::make_shared<std::atomic<int>>(0);
    proxy_->SetStray([connections] {
        const int n = ++*connections;
        return n == 1 || n == 3;
    });
    proxy_->CloseEventConnections();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (*connections < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    proxy_->CloseEventConnections();
    ASSERT_TRUE(WaitFor([&] { return Board()->commandLost.load(); }, 5000));
    ASSERT_TRUE(WaitFor([&] { return !Board()->commandLost; }, 20000));
    std::printf("command connections: %d, blocks on the board: %d\n", connections->load(),
                sim_->LiveBlocks());
    EXPECT_GE(connections->load(), 2);
    EXPECT_EQ(sim_->LiveBlocks(), 1);
    EXPECT_EQ(sim_->Violations(), 0);
    for (const std::string& v : sim_->ViolationTexts()) ADD_FAILURE() << v;
    EXPECT_EQ(Acc.ErrorCode(), 0);
}

// The board closes the command connection while no command is under way, or the event
// connection during a restore: the board is restored on new connections by itself, no error is
// latched, the heartbeat goes on, and the loop's PDOs reach the board again.
TEST_F(UzoLink, ClosedConnectionsAreRestored) {
    for (const bool event : {false, true}) {
        SCOPED_TRACE(event ? "event connection closed during a restore" : "command connection closed, idle");
        StartHeldBoard();
        UZO_FB_PID dancer;
        ASSERT_TRUE(dancer.Attach(&Acc, kBoard, "Dancer"));
        UzoConfig().connectWindowMs = 20000;  // before the connect: the restore thread reads it
        ASSERT_TRUE(Acc.Connect(nullptr));
        std::atomic<bool> stop{false};
        std::thread loop = FeedOutputs(stop);
        if (event) {
            rule_ = [](const std::array<uint8_t, 64>& c, int) {
                return c[0] == UZO_WRITE_SDO ? kTimeoutMs / 2 : 0;
            };
            const int made = sim_->CommandCount(UZO_FB_NEW);
            LoseStream();
            ASSERT_TRUE(sim_->WaitCommand(UZO_FB_NEW, made + 1, 10000));
            proxy_->CloseEventConnections();
        } else {
            // A new command connection shows the restore: its time out of step may be over before
            // a look at the flag (a loaded machine).
            auto made = std::make_shared<std::atomic<int>>(0);
            proxy_->SetStray([made] { return ++*made < 0; });
            proxy_->CloseCommandConnections();
            EXPECT_TRUE(WaitFor([&] { return *made > 0 || Acc.ErrorCode() != 0; }, 5000));
        }
        EXPECT_TRUE(WaitFor([&] { return !Board()->commandLost; }, 20000));
        const size_t pdos = sim_->Pdos().size();
        EXPECT_TRUE(WaitFor([&] { return sim_->Pdos().size() > pdos + 10; }, 5000));
        stop = true;
        loop.join();
        EXPECT_EQ(Acc.ErrorCode(), 0);
        EXPECT_FALSE(Board()->heartbeatLost);
        uint8_t v[4] = {};
        EXPECT_EQ(Board()->ReadSdo(0, 5, 0x2000, 1, 4, v), 4);
        EXPECT_EQ(sim_->LiveBlocks(), 1);
        proxy_->Stop();
        proxy_.reset();
        drivers_.clear();
        Restart();
        sim_->Stop();
    }
}

// The event connection closed as the restore says the board is in step, and just after it did
// (the moment widened while the callback thread sees the close): the board is restored once more
// and the loop's outputs reach it again, with no error.
// A new event connection is heard before the board is asked anything but its version: its
// first packet says whether the board restarted. Rounds that found no packet leave the next one
// an event connection still unheard, which it waits on too.
TEST_F(UzoLink, NothingIsSentBeforeANewEventConnectionIsHeard) {
    StartHeldBoard();
    ASSERT_TRUE(Acc.Connect(nullptr));
    auto setUp = [&] {
        int n = 0;
        for (int code : {UZO_FB_DELETE, UZO_FB_NEW, UZO_CONF_MAPPED_IN, UZO_WRITE_SDO, UZO_LCAN_NODE_CONFIG,
                         UZO_LCAN_NET_CONFIG, UZO_LCAN_OPERATIONAL})
            n += sim_->CommandCount(code);
        return n;
    };
    sim_->SetHeartbeats(false);  // the board's records stop: no new event connection is heard
    const int before = setUp();
    proxy_->CloseEventConnections();
    ASSERT_TRUE(WaitFor([&] { return Board()->commandLost.load(); }, 5000));
    // Several restore rounds, each giving up on an event connection that brought nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(4000));
    EXPECT_EQ(setUp(), before) << "set-up commands sent to a board not yet heard";
    EXPECT_TRUE(Board()->commandLost);
    sim_->SetHeartbeats(true);
    EXPECT_TRUE(BackInStep());
    // Its heartbeats reached it all along (the version's answers showed them): no trip.
    EXPECT_EQ(Acc.ErrorCode(), 0);
}

TEST_F(UzoLink, ALossAsTheBoardComesBackInStepIsRestored) {
    for (const int step : {1, 2}) {
        SCOPED_TRACE(step == 1 ? "as the board is said in step" : "just after it was");
        StartHeldBoard();
        UzoConfig().connectWindowMs = 20000;  // before the connect: the restore thread reads it
        ASSERT_TRUE(Acc.Connect(nullptr));
        std::atomic<bool> stop{false};
        std::thread loop = FeedOutputs(stop);
        auto cut = std::make_shared<std::atomic<bool>>(false);
        uzosim::ReplyProxy* proxy = proxy_.get();
        Board()->restoreStepHook = [step, cut, proxy](int at) {
            if (at != step || cut->exchange(true)) return;
            proxy->CloseEventConnections();
            std::this_thread::sleep_for(std::chrono::milliseconds(100 * testsupport::kSlowdown));
        };
        const int32_t losses = Board()->linkLosses;
        proxy_->CloseCommandConnections();  // the restore this starts meets the cut as it ends
        ASSERT_TRUE(WaitFor([&] { return cut->load(); }, 20000));
        const size_t pdos = sim_->Pdos().size();
        EXPECT_TRUE(WaitFor([&] { return !Board()->commandLost && sim_->Pdos().size() > pdos + 10; }, 20000))
            << "in step " << !Board()->commandLost << ", outputs " << sim_->Pdos().size() - pdos;
        stop = true;
        loop.join();
        EXPECT_EQ(Acc.ErrorCode(), 0);
        EXPECT_GE(Board()->linkLosses - losses, step == 1 ? 1 : 2);
        // The board answers again (with room for a loaded machine: the run's time-out is short).
        UzoConfig().commandTimeoutMs = 500;
        Board()->SetCommandTimeoutForRun();
        uint8_t v[4] = {};
        EXPECT_EQ(Board()->ReadSdo(0, 5, 0x2000, 1, 4, v), 4);
        proxy_->Stop();
        proxy_.reset();
        drivers_.clear();
        Restart();
        sim_->Stop();
    }
}

// The board restarted: gone a while (the network takes each connection and closes it at once),
// then back with its reset counter one up, the reply to the block its restore makes second
// lost. The rounds that met only closed connections leave the pause as it was, so the board is
// set up whole in three rounds (the restart heard, the reply lost, in step) well inside the
// connect window, each pause short: nothing latched, nothing made twice that it still holds.
TEST_F(UzoLink, ARestartedBoardWithASetUpReplyLostIsBackInAFewRounds) {
    StartHeldBoard();
    UZO_FB_PID dancer;
    ASSERT_TRUE(dancer.Attach(&Acc, kBoard, "Dancer"));
    UzoConfig().commandTimeoutMs = 200;
    // Enough for the rounds with short pauses, never for two pauses grown to 1 s.
    UzoConfig().connectWindowMs = 2500 * testsupport::kSlowdown;
    ASSERT_TRUE(Acc.Connect(nullptr));
    ASSERT_TRUE(WaitFor([&] { return Board()->resetCounterSeen.load(); }));  // its first heartbeat record
    auto made = std::make_shared<std::atomic<int>>(0);
    proxy_->SetHold([made](const std::array<uint8_t, 64>& c, int) {
        return c[0] == UZO_FB_NEW && made->fetch_add(1) == 1 ? uzosim::ReplyProxy::kNever : 0;
    });
    const int32_t losses = Board()->linkLosses, reopens = Board()->commandReopens;
    uzosim::Options o;
    o.address = "127.0.0." + std::to_string(kBoard);
    o.commandPort = sim_->CommandPort();
    o.eventPort = sim_->EventPort();
    o.resetCounter = 2;
    sim_->Stop();
    ASSERT_TRUE(WaitFor([&] { return Board()->commandReopens >= reopens + 10; }, 10000));
    sim_ = std::make_unique<uzosim::Board>(o);
    sim_->AddNode(0, 5);
    for (int sub = 1; sub <= 4; ++sub)
        sim_->SetObject(0, 5, 0x2000, sub, {static_cast<uint8_t>(0x11 * sub), 0, 0, 0});
    std::string error;
    ASSERT_TRUE(sim_->Start(&error)) << error;
    EXPECT_TRUE(WaitFor([&] { return !Board()->commandLost || Acc.ErrorCode() != 0; }, 20000));
    int code = 0, board = 0, detail = 0;
    Acc.GetError(&code, &board, &detail, nullptr, nullptr);
    EXPECT_EQ(code, 0) << "detail " << detail;
    EXPECT_FALSE(Board()->commandLost);
    EXPECT_EQ(Board()->linkLosses - losses, 1);
    EXPECT_EQ(sim_->CommandCount(UZO_LCAN_NET_CONFIG), 1);
    EXPECT_EQ(sim_->CommandCount(UZO_LCAN_OPERATIONAL), 1);
    EXPECT_EQ(sim_->CommandCount(UZO_FB_NEW), 3);
    EXPECT_EQ(sim_->LiveBlocks(), 1);
    for (int i = 0; i < dancer.parameterCount; ++i) {
        const auto v = sim_->Object(5, dancer.blockNumber, 0xF001, i + 1);
        int32_t w = 0;
        if (v.size() == 4) std::memcpy(&w, v.data(), 4);
        EXPECT_EQ(w, dancer.parameters[i]) << "parameter " << i + 1;
    }
    uint8_t v[4] = {};
    EXPECT_EQ(Board()->ReadSdo(0, 5, 0x2000, 1, 4, v), 4);
}

// The network between the PC and the board silent with the connections kept, or the relay
// gone, for longer than the board's watchdog (1 s): the board tripped, and its own record of it
// went out on a connection the restore gave up, so the program says it (427, detail 95), and the
// board is back in step with the loop's outputs reaching it. Silent for less than the event
// connection's deadline, nothing is lost and nothing latched. Only the board's records held
// 1.5 s, its commands answered until the event connection is given up: the board was fed, so
// nothing is latched. A silence begun a while after a heartbeat reached the board leaves it
// unfed for longer than the silence: said tripped exactly when that passed 1 s, judged by when
// the relay passed each heartbeat on (0.1 s either side left to chance).
TEST_F(UzoLink, ABoardUnheardPastItsWatchdogIsSaidTripped) {
    enum Cut { kSilent, kGone, kRecordsHeld, kSilentAfterBeat };
    const struct {
        const char* name;
        Cut cut;
        int ms;
        int detail;  // of the 427 latched (0: nothing latched)
        int afterBeatMs = 0;
        int record = 0;   // the board's record sent half-way through the cut: 95 its trip, 94 a line's error
        int retryMs = 0;  // what the board sent meanwhile passes on this long after the cut
    } cases[] = {
        {"silent, connections kept, 1.5 s", kSilent, 1500, 95},
        {"relay gone 1.5 s", kGone, 1500, 95},
        {"silent, connections kept, 0.3 s", kSilent, 300, 0},
        {"the board's records held 1.5 s, commands answered", kRecordsHeld, 1500, 0},
        // Each new event connection's first packet is held too: the restore gives up one
        // command connection after another while answers show the board fed.
        {"the board's records held 2.5 s, commands answered", kRecordsHeld, 2500, 0},
        // A line's error record sent as the hold begins: the connection it went out on is given up,
        // and its replacement too, before it comes.
        {"the board's records held 1.8 s, a line's error record sent as it began", kRecordsHeld, 1800, 94, 0, 94},
        {"silent 0.9 s, begun 0.22 s after a heartbeat reached the board", kSilentAfterBeat, 900, 95, 220},
        {"silent 0.8 s, begun 0.03 s after a heartbeat reached the board", kSilentAfterBeat, 800, 0, 30},
        // Given up as silent, the event connection still brings the record the cut held.
        {"silent 0.9 s, begun 0.03 s after a heartbeat, the board's trip record sent meanwhile", kSilentAfterBeat,
         900, 95, 30, 95},
        // ... and passed on only once the replacement is in place, while the board is restored.
        {"as above, the trip record passed on 80 ms after the cut", kSilentAfterBeat, 900, 95, 30, 95, 80},
        {"as above, a line's error record in place of the trip", kSilentAfterBeat, 900, 94, 30, 94, 80},
        // The board's TCP sends it again once its pause, doubled at every try, has passed: about
        // as long after the cut as the cut lasted.
        {"as above, the trip record passed on as long after the cut as it lasted", kSilentAfterBeat, 900, 95, 30,
         95, 900},
    };
    using Clock = std::chrono::steady_clock;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        StartHeldBoard();
        // When each heartbeat reached the board, as the relay passed it on.
        struct Beats {
            std::mutex m;
            std::vector<Clock::time_point> at;
        };
        auto beats = std::make_shared<Beats>();
        proxy_->SetStall([beats](const std::array<uint8_t, 64>& c) {
            if (c[0] == UZO_ETH_WATCHDOG) {
                std::lock_guard lock(beats->m);
                beats->at.push_back(Clock::now());
            }
            return 0;
        });
        auto boardUnfedMs = [beats] {
            std::lock_guard lock(beats->m);
            int64_t most = 0;
            for (size_t i = 1; i < beats->at.size(); ++i)
                most = std::max<int64_t>(
                    most,
                    std::chrono::duration_cast<std::chrono::milliseconds>(beats->at[i] - beats->at[i - 1]).count());
            return most;
        };
        UzoConfig().connectWindowMs = 20000;  // before the connect: the restore thread reads it
        if (k.cut == kSilentAfterBeat) UzoConfig().heartbeatPeriodMs = 250;  // the board's own pace
        proxy_->SetEventRetryMs(k.retryMs);
        uzosim::ErrorDetails lineDown;
        lineDown.errorClass = 1001;  // the line itself failed
        sim_->SetErrorDetails(0, lineDown);
        ASSERT_TRUE(Acc.Connect(nullptr));
        std::atomic<bool> stop{false};
        std::thread loop([&] {
            for (uint64_t n = 1; !stop; ++n) {
                tx_ = n;
                Acc.SendPdos();
                uint8_t v[4] = {};
                if (n % 4 == 0) Board()->ReadSdo(0, 5, 0x2000, 1, 4, v);  // fails at once while restoring
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        ASSERT_TRUE(WaitFor([&] { return sim_->Pdos().size() > 10; }, 5000));
        if (k.cut == kSilentAfterBeat) {
            // The cut begins afterBeatMs after a heartbeat reached the board, every heartbeat the
            // board had by then shown to the program by a command answered after it (one never
            // shown is taken as lost, the safe side). On a loaded machine one more may pass before
            // the cut begins: that cut is ended at once and begun again at the next heartbeat.
            bool begun = false;
            for (int attempt = 0; attempt < 10 && !begun; ++attempt) {
                size_t seen;
                {
                    std::lock_guard lock(beats->m);
                    seen = beats->at.size();
                }
                ASSERT_TRUE(WaitFor(
                    [&] {
                        std::lock_guard lock(beats->m);
                        return beats->at.size() > seen;
                    },
                    5000));
                Clock::time_point beat;
                {
                    std::lock_guard lock(beats->m);
                    beat = beats->at[seen];
                }
                std::this_thread::sleep_until(beat + std::chrono::milliseconds(k.afterBeatMs));
                size_t shown;
                {
                    std::lock_guard lock(beats->m);
                    shown = beats->at.size();
                }
                uint8_t v[4] = {};
                if (shown != seen + 1 || Board()->ReadSdo(0, 5, 0x2000, 1, 4, v) != 4) continue;
                proxy_->SetSilent(true);
                {
                    std::lock_guard lock(beats->m);
                    begun = beats->at.size() == shown;
                }
                if (!begun) proxy_->SetSilent(false);
            }
            ASSERT_TRUE(begun);
            if (k.record != 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(k.ms / 2));
                ASSERT_TRUE(sim_->SendPacket(uzosim::Packet({k.record == 95 ? uzosim::BridgeRecord(1, 0, 0)
                                                                            : uzosim::LineStateRecord(1, 0x20, 0, 0, 0)})));
                std::this_thread::sleep_for(std::chrono::milliseconds(k.ms - k.ms / 2));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(k.ms));
            }
            proxy_->SetSilent(false);
        } else if (k.cut == kSilent) {
            proxy_->SetSilent(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(k.ms));
            proxy_->SetSilent(false);
        } else if (k.cut == kRecordsHeld) {
            proxy_->HoldEventRecords(true);
            if (k.record != 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                ASSERT_TRUE(sim_->SendPacket(uzosim::Packet({uzosim::LineStateRecord(1, 0x20, 0, 0, 0)})));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(k.ms - (k.record != 0 ? 50 : 0)));
            proxy_->HoldEventRecords(false);
        } else {
            const uint16_t commandPort = proxy_->CommandPort(), eventPort = proxy_->EventPort();
            proxy_->Stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(k.ms));
            // On the same ports: a connection another program opens meanwhile may hold one a moment.
            std::string error;
            EXPECT_TRUE(WaitFor(
                [&] {
                    proxy_ = std::make_unique<uzosim::ReplyProxy>("127.0.0." + std::to_string(kBoard),
                                                                  sim_->CommandPort(), sim_->EventPort(),
                                                                  commandPort, eventPort);
                    return proxy_->Start(&error);
                },
                5000))
                << error;
        }
        const size_t pdos = sim_->Pdos().size();
        EXPECT_TRUE(WaitFor([&] { return !Board()->commandLost && sim_->Pdos().size() > pdos + 10; }, 20000))
            << "in step " << !Board()->commandLost << ", outputs " << sim_->Pdos().size() - pdos;
        // What a connection given up still brings comes within the cut's length and the event
        // deadline after its replacement was in place.
        std::this_thread::sleep_for(std::chrono::milliseconds(UzoConfig().eventTimeoutMs + 1000));
        stop = true;
        loop.join();
        int code = 0, board = 0, detail = 0;
        Acc.GetError(&code, &board, &detail, nullptr, nullptr);
        const int64_t unfed = boardUnfedMs();
        SCOPED_TRACE("the board unfed for " + std::to_string(unfed) + " ms at most");
        if (k.cut == kSilentAfterBeat && k.record == 0 && (k.detail == 0 ? unfed > 950 : unfed < 1050)) {
            // A loaded machine moved the silence against the heartbeats: judged by what the board had.
            if (unfed < 950) {
                EXPECT_EQ(code, 0) << "427 detail " << detail;
            }
            if (unfed > 1050) {
                EXPECT_EQ(detail, 95) << code;
            }
        } else if (k.detail == 0) {
            EXPECT_EQ(code, 0) << "detail " << detail;
        } else {
            EXPECT_EQ(code, 427);
            EXPECT_EQ(board, kBoard);
            EXPECT_EQ(detail, k.detail);
        }
        proxy_->Stop();
        proxy_.reset();
        drivers_.clear();
        Restart();
        sim_->Stop();
    }
}

// A line's error record held by a silence of 1 s, the board sending it again 0.9 s after it,
// but a second silence of 2 s begun just after the board was back in step holds it again: the
// connection it went out on is still read once the link is back, so it is judged, once.
TEST_F(UzoLink, ARecordHeldAcrossASecondCutIsJudgedOnce) {
    ExpectRecordJudgedOnce([this] {
        proxy_->SetEventRetryMs(900);
        proxy_->SetSilent(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ASSERT_TRUE(sim_->SendPacket(uzosim::Packet({uzosim::LineStateRecord(1, 0x20, 0, 0, 0)})));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        proxy_->SetSilent(false);
        EXPECT_TRUE(WaitFor([&] { return !Board()->commandLost; }, 20000));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        proxy_->SetEventRetryMs(0);
        proxy_->SetSilent(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));
        proxy_->SetSilent(false);
    });
}

// A line's error record cut in two (the first bytes came, the rest held on its way for 1 s while
// the board, fed, answers every command): the connection given up within the packet is read on,
// the record judged once.
TEST_F(UzoLink, ARecordCutInTwoOnItsWayIsJudgedOnce) {
    for (const size_t first : {size_t{1}, size_t{10}}) {
        SCOPED_TRACE("the first " + std::to_string(first) + " bytes before the hold");
        ExpectRecordJudgedOnce([this, first] {
            const std::vector<uint8_t> record = uzosim::Packet({uzosim::LineStateRecord(1, 0x20, 0, 0, 0)});
            ASSERT_LT(first, record.size());
            // The board's own records stop meanwhile: none comes between the record's two parts.
            sim_->SetHeartbeats(false);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ASSERT_TRUE(sim_->SendPacket(std::vector<uint8_t>(record.begin(), record.begin() + first)));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            proxy_->HoldEventRecords(true);
            ASSERT_TRUE(sim_->SendPacket(std::vector<uint8_t>(record.begin() + first, record.end())));
            sim_->SetHeartbeats(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            proxy_->HoldEventRecords(false);
        });
    }
}

// The restore's first block delete held 0.7 s on its way (a segment lost and sent again) while
// new connections pass: the round gives that connection up and the next makes the block anew,
// maybe with the same number; the delete held on the connection given up never reaches the
// board, so the board holds the block the program made.
TEST_F(UzoLink, ADeleteHeldOnAConnectionGivenUpNeverReachesTheBoard) {
    uzosim::Options o;
    o.lowestFreeNumber = true;        // the block made anew takes its old number
    o.servesOlderConnections = true;  // and a command late on a connection given up is acted on
    StartHeldBoard(o);
    UZO_FB_PID dancer;
    ASSERT_TRUE(dancer.Attach(&Acc, kBoard, "Dancer"));
    UzoConfig().connectWindowMs = 20000;  // before the connect: the restore thread reads it
    ASSERT_TRUE(Acc.Connect(nullptr));
    auto held = std::make_shared<std::atomic<int>>(0);
    proxy_->SetStall([held](const std::array<uint8_t, 64>& c) {
        return c[0] == UZO_FB_DELETE && held->fetch_add(1) == 0 ? 700 : 0;
    });
    LoseStream();
    ASSERT_TRUE(WaitFor([&] { return !Board()->commandLost; }, 20000));
    EXPECT_GE(held->load(), 2);  // asked again on a new connection
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // past the held one's time
    EXPECT_EQ(sim_->LiveBlocks(), 1);
    EXPECT_FALSE(Board()->commandLost);
    EXPECT_EQ(Acc.ErrorCode(), 0);
}

// The board's records held on every event connection (its commands answered: it is fed) while
// one connection after another is given up as silent, until the 32 read at once have made the
// oldest be reset three times: the first reset (a record it held may go with it) is said once,
// in the board's log and on stderr; each is counted, one at most for every connection given up
// past 31 (one whose own time ran out meanwhile, on a slow machine, ended before the bound).
TEST_F(UzoLink, TheOldestGivenUpResetAtTheBoundIsSaidOnceAndCounted) {
    const std::string kSaid =
        "32 event connections given up and still read: the oldest is reset, a record it held may be lost";
    uzosim::Options o;
    o.heartbeatMs = 20;  // the board's records often enough for a short event deadline
    StartHeldBoard(o);
    UzoConfig().eventTimeoutMs = 120;     // a connection given up about every 0.15 s
    UzoConfig().connectWindowMs = 60000;  // before the connect: the restore thread reads it
    // Every "opened again" of the log counted: folding off meanwhile.
    ZRFlog* log = ZRFlog::Instance();
    struct Unfold {
        ZRFlog* log;
        ~Unfold() { log->SetFoldBurst(log->Limits().foldBurst); }
    } unfold{log};
    log->SetFoldBurst(0);
    ASSERT_TRUE(Acc.Connect(nullptr));
    ASSERT_TRUE(BackInStep());
    testing::internal::CaptureStderr();
    const uint64_t from = log->WriteCount();
    proxy_->HoldEventRecords(true);
    // The command connections closed every 0.1 s meanwhile: the restore's pause between rounds,
    // up to 1 s while both connections are open, ends, and the next round puts a new event
    // connection in place of the one given up.
    std::atomic<bool> holding{true};
    std::thread closer([&] {
        for (; holding; std::this_thread::sleep_for(std::chrono::milliseconds(100)))
            proxy_->CloseCommandConnections();
    });
    const bool reached = WaitFor([&] { return Board()->givenUpResets >= 3; }, 60000 * testsupport::kSlowdown);
    holding = false;
    closer.join();
    proxy_->HoldEventRecords(false);
    const bool back = BackInStep();
    const std::string stderrText = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reached) << Board()->givenUpResets << " reset at the bound";
    ASSERT_TRUE(back);
    // Each connection given up is replaced once; the last replacement is the one back in step.
    int givenUp = 0, logged = 0;
    for (uint64_t w = from; w < log->WriteCount(); ++w) {
        ZRFlogEntry e{};
        ASSERT_TRUE(log->GetEntry(w, &e)) << "the log's ring came round";
        if (e.channel != Board()->logChannel) continue;
        const std::string text = e.text;
        givenUp += text.find("Event connection opened again") != std::string::npos;
        logged += text.find(kSaid) != std::string::npos;
    }
    int said = 0;
    for (size_t at = stderrText.find(kSaid); at != std::string::npos; at = stderrText.find(kSaid, at + 1))
        ++said;
    EXPECT_EQ(logged, 1);
    EXPECT_EQ(said, 1) << stderrText;
    EXPECT_LE(Board()->givenUpResets, givenUp - (32 - 1)) << givenUp << " given up";  // 32 with the current
}

// Both connections gone (the relay stopped) while the loop changes a device's output, the relay
// back on its ports a moment later: the board is restored and holds the device's last value (a
// change made while the event connection was gone waits for the new one).
TEST_F(UzoLink, ADeviceChangeWhileTheBoardIsAwayReachesIt) {
    StartHeldBoard();
    UzoConfig().connectWindowMs = 20000;  // before the connect: the restore thread reads it
    ASSERT_TRUE(Acc.Connect(nullptr));
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> value{0x11};
    std::thread loop([&] {
        while (!stop) {
            tx_ = value;
            Acc.SendPdos();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    auto last = [&] {
        uint64_t v = 0;
        for (const auto& p : sim_->Pdos())
            if (p.line == 0 && p.node == 5 && p.pdo == 1) v = p.value;
        return v;
    };
    ASSERT_TRUE(WaitFor([&] { return last() == 0x11; }, 5000));
    const uint16_t commandPort = proxy_->CommandPort(), eventPort = proxy_->EventPort();
    proxy_->Stop();
    ASSERT_TRUE(WaitFor([&] { return Board()->commandLost.load(); }, 5000));
    value = 0x1234;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the loop's cycles while it is away
    proxy_ = std::make_unique<uzosim::ReplyProxy>("127.0.0." + std::to_string(kBoard), sim_->CommandPort(),
                                                  sim_->EventPort(), commandPort, eventPort);
    std::string error;
    ASSERT_TRUE(proxy_->Start(&error)) << error;
    EXPECT_TRUE(WaitFor([&] { return !Board()->commandLost; }, 20000));
    EXPECT_TRUE(WaitFor([&] { return last() == 0x1234; }, 5000)) << std::hex << last();
    stop = true;
    loop.join();
    EXPECT_EQ(Acc.ErrorCode(), 0);
    EXPECT_EQ(sim_->Violations(), 0);
}

// The block record damaged (cut short, or a line that is not numbers) between two runs: the second run's
// start deletes what the first left, so the board holds only this run's block.
TEST_F(UzoLink, ADamagedOrMissingRecordLeavesNoBlockBehind) {
    for (const bool badLine : {false, true}) {
        SCOPED_TRACE(badLine ? "a line damaged" : "cut short");
        StartHeldBoard();
        UZO_FB_PID dancer;
        ASSERT_TRUE(dancer.Attach(&Acc, kBoard, "Dancer"));
        ASSERT_TRUE(Acc.Connect(nullptr));
        Acc.Disconnect();
        std::ofstream("UZO204Blocks.dat", std::ios::trunc) << (badLine ? "1 x\nend\n" : "1 ");
        UZO_BOARD::ForgetBlocksMade();  // a new run
        ASSERT_TRUE(Acc.Connect(nullptr));
        EXPECT_EQ(sim_->LiveBlocks(), 1);
        EXPECT_EQ(Acc.ErrorCode(), 0);
        proxy_->Stop();
        proxy_.reset();
        drivers_.clear();
        Restart();
        sim_->Stop();
    }
}

// The block record is a file in the data folder, whole (its end line) after each save, with no
// temporary file left beside it.
TEST_F(UzoLink, BlockRecordInTheDataFolder) {
    StartHeldBoard();
    std::filesystem::create_directories("datafolder");
    app_->DataPath = "datafolder";
    UZO_BOARD::ForgetBlocksMade();
    UZO_FB_PID dancer;
    ASSERT_TRUE(dancer.Attach(&Acc, kBoard, "Dancer"));
    ASSERT_TRUE(Acc.Connect(nullptr));
    std::ifstream in("datafolder/UZO204Blocks.dat");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "1 " + std::to_string(dancer.blockNumber) + "\nend\n");
    EXPECT_FALSE(std::filesystem::exists("datafolder\\UZO204Blocks.dat"));
    EXPECT_FALSE(std::filesystem::exists("datafolder/UZO204Blocks.dat.new"));
    Acc.Disconnect();
    app_->DataPath.clear();
    UZO_BOARD::ForgetBlocksMade();
}

// A later start whose deletes of the blocks recorded are never answered takes a small multiple
// of the first start's time (one bound for all the deletes, not a time-out each); a restore
// whose deletes are never answered is back in step as that start is (not lost after the connect
// window), within a small multiple of the same time, with every block the board holds named by
// the record (none orphaned), its blocks made again, and no entry of a block the board still
// holds given to another.
TEST_F(UzoLink, UnansweredDeletesCostOneBound) {
    StartHeldBoard();
    std::vector<std::unique_ptr<UZO_FB>> blocks;
    for (int i = 0; i < 4; ++i) {
        blocks.push_back(std::make_unique<UZO_FB_COMPUTE>());
        ASSERT_TRUE(blocks.back()->Attach(&Acc, kBoard, ("B" + std::to_string(i)).c_str()));
    }
    UzoConfig().startupCommandTimeoutMs = 1000;
    UZO_BOARD::ForgetBlocksMade();
    auto connectUs = [&] {
        const int64_t from = NowUs();
        EXPECT_TRUE(Acc.Connect(nullptr)) << Acc.ErrorCode();
        const int64_t us = NowUs() - from;
        Acc.Disconnect();
        return us;
    };
    connectUs();
    const int64_t first = connectUs();
    proxy_->SetHold([](const std::array<uint8_t, 64>& c, int) {
        return c[0] == UZO_FB_DELETE ? uzosim::ReplyProxy::kNever : 0;
    });
    const int64_t unanswered = connectUs();
    EXPECT_LT(unanswered, 4 * first + 2 * kTimeoutMs * 1000);

    // The restore: the board out of step while every delete goes unanswered.
    UzoConfig().connectWindowMs = 60000;  // a restore that waited for the answers would be lost only then
    proxy_->SetHold([](const std::array<uint8_t, 64>&, int) { return 0; });
    ASSERT_TRUE(Acc.Connect(nullptr)) << Acc.ErrorCode();
    rule_ = [](const std::array<uint8_t, 64>& c, int) {
        return c[0] == UZO_FB_DELETE ? uzosim::ReplyProxy::kNever : 0;
    };
    const int deletes = sim_->CommandCount(UZO_FB_DELETE);
    LoseStream();
    const int64_t from = NowUs();  // the restore's time, not the time the loss took to be found
    const bool back = WaitFor([&] { return !Board()->commandLost; }, 30000);
    const int64_t restoreUs = NowUs() - from;
    std::printf("start: %lld us; with unanswered deletes: %lld us; a restore with them: %lld us\n",
                static_cast<long long>(first), static_cast<long long>(unanswered),
                static_cast<long long>(restoreUs));
    EXPECT_TRUE(back);
    // A sanitizer's build on a loaded machine cannot judge a restore's time against a start's
    // (3.2 s against 1.3 s under ThreadSanitizer beside two soaks): judged without one.
    if (testsupport::kSlowdown == 1) EXPECT_LT(restoreUs, 4 * first + 2 * kTimeoutMs * 1000);
    EXPECT_GT(sim_->CommandCount(UZO_FB_DELETE), deletes);
    EXPECT_EQ(Acc.ErrorCode(), 0);
    // Every block on the board is one the record names (to be deleted later) or one of this run's.
    const std::vector<int> recorded = UZO_BOARD::BlocksMade(kBoard);
    EXPECT_LE(sim_->LiveBlocks(), static_cast<int>(recorded.size()));
    for (const auto& b : blocks)
        EXPECT_NE(std::find(recorded.begin(), recorded.end(), b->blockNumber), recorded.end()) << b->name;
    EXPECT_EQ(sim_->Violations(), 0);
    for (const std::string& v : sim_->ViolationTexts()) ADD_FAILURE() << v;
    Acc.Disconnect();
    blocks.clear();
}

// What the soak's loop found (the loop thread's callback).
struct SoakLoop {
    std::atomic<int64_t> lastUs{0}, maxGapUs{0};
    std::atomic<int> good{0}, wrong{0};
    int64_t lastReadMs = 0;
    int reads = 0;
};
void SoakCycle(void* argument) {
    auto* g = static_cast<SoakLoop*>(argument);
    const int64_t now = NowUs(), last = g->lastUs.exchange(now);
    if (last != 0 && now - last > g->maxGapUs) g->maxGapUs = now - last;
    if (now / 1000 - g->lastReadMs < 20) return;
    g->lastReadMs = now / 1000;
    const int sub = 1 + g->reads++ % 4;
    uint8_t v[4] = {};
    const int n = Acc.boards[kBoard]->ReadSdo(0, 5, 0x2000, sub, 4, v);
    if (n == 0) return;
    (n == 4 && v[0] == 0x11 * sub ? g->good : g->wrong) += 1;
}

// The board link under a random schedule (VARNOLT_BOARD_SOAK_TRIALS trials, default 3, from seed
// VARNOLT_BOARD_SOAK_SEED): replies of any command late or lost, the command or the event
// connection closed, the board restarted (both closed; one that forgets its blocks), the network
// silent with the connections kept (under the event connection's deadline, or past the board's
// watchdog), a loss of the event connection met by the restore as it says the board is in step
// or just after, at random moments while the loop runs with a block of each kind and reads every
// 20 ms. After each trial, against the board's own record: no wrong value, the loop's largest gap
// within two command time-outs (and a scheduling allowance), the board back in step with every
// block whole, no orphan block, no rule broken; no error latched but the trip of a board silent
// past its watchdog (427, detail 95), which is latched. A failing trial prints its seed.
TEST_F(UzoLink, RandomScheduleSoak) {
    const char* trialsText = std::getenv("VARNOLT_BOARD_SOAK_TRIALS");
    const char* seedText = std::getenv("VARNOLT_BOARD_SOAK_SEED");
    const int trials = trialsText != nullptr ? std::atoi(trialsText) : 3;
    const uint32_t firstSeed = seedText != nullptr
                                   ? static_cast<uint32_t>(std::strtoul(seedText, nullptr, 10))
                                   : static_cast<uint32_t>(NowUs());
    constexpr int kRunTimeoutMs = 5 * kTimeoutMs;
    int failedTrials = 0;
    for (int t = 0; t < trials; ++t) {
        const uint32_t seed = firstSeed + static_cast<uint32_t>(t);
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        uzosim::Options o;
        o.keepsBlocks = random() % 2 == 0;
        StartHeldBoard(o);
        UZO_FB_PID pid;
        UZO_FB_COMPUTE compute;
        ASSERT_TRUE(pid.Attach(&Acc, kBoard, "Pid"));
        ASSERT_TRUE(compute.Attach(&Acc, kBoard, "Mix"));
        UzoConfig().commandTimeoutMs = kRunTimeoutMs;
        UzoConfig().connectWindowMs = 30000;
        UzoConfig().connectPauseMs = 10;
        SoakLoop loop;
        ZRFauto scheduler;
        scheduler.period = 2;
        scheduler.timerMode = 2;
        scheduler.AddDriver(drivers_[0].get());
        scheduler.AddCallback(SoakCycle, &loop);
        ASSERT_TRUE(scheduler.Start());
        const int faults = 3 + static_cast<int>(random() % 5);
        std::string schedule;
        bool tripped = false, away = false;  // silent past the watchdog; any fault that cuts the link
        struct Aim {
            std::mutex m;
            int step = 0;  // the restore step a loss waits for
            uzosim::ReplyProxy* proxy = nullptr;
        };
        auto aim = std::make_shared<Aim>();
        aim->proxy = proxy_.get();
        Board()->restoreStepHook = [aim](int step) {
            std::lock_guard lock(aim->m);
            if (aim->step != step || aim->proxy == nullptr) return;
            aim->step = 0;
            aim->proxy->CloseEventConnections();
        };
        for (int f = 0; f < faults; ++f) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 500));
            const int kind = static_cast<int>(random() % 9);
            const int code =
                std::array<int, 6>{UZO_READ_SDO,  UZO_WRITE_SDO,      UZO_FB_NEW,
                                   UZO_FB_DELETE, UZO_CONF_MAPPED_IN, UZO_PDO_TO_PDO_MAP}[random() % 6];
            const int nth = static_cast<int>(random() % 4);
            auto seen = std::make_shared<std::atomic<int>>(0);
            switch (kind) {
                case 0:    // one reply late past the time-out
                case 1: {  // one reply lost
                    const int hold = kind == 0 ? kRunTimeoutMs * (3 + static_cast<int>(random() % 4)) / 2
                                               : uzosim::ReplyProxy::kNever;
                    proxy_->SetHold([=](const std::array<uint8_t, 64>& c, int) {
                        return c[0] == code && (*seen)++ == nth ? hold : 0;
                    });
                    schedule += (kind == 0 ? " late:" : " lost:") + std::to_string(code);
                    break;
                }
                case 2: {  // replies late within the time-out
                    const int hold = kRunTimeoutMs * 3 / 4;
                    proxy_->SetHold(
                        [=](const std::array<uint8_t, 64>& c, int) { return c[0] == code ? hold : 0; });
                    schedule += " slow:" + std::to_string(code);
                    break;
                }
                case 3:
                    proxy_->CloseCommandConnections();
                    schedule += " close-command";
                    break;
                case 4:
                    proxy_->CloseEventConnections();
                    schedule += " close-event";
                    break;
                case 5:
                    sim_->CloseConnections();
                    schedule += " restart";
                    break;
                case 6:
                case 7: {  // silent: under the event connection's deadline, or past the watchdog
                    const int ms = kind == 6 ? 100 + static_cast<int>(random() % 300)
                                             : 1300 + static_cast<int>(random() % 400);
                    proxy_->SetSilent(true);
                    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                    proxy_->SetSilent(false);
                    tripped |= kind == 7;
                    schedule += " silent:" + std::to_string(ms);
                    break;
                }
                default: {  // the next restore meets a loss as it says the board is in step, or just after
                    const int step = 1 + static_cast<int>(random() % 2);
                    {
                        std::lock_guard lock(aim->m);
                        aim->step = step;
                    }
                    proxy_->CloseCommandConnections();
                    schedule += " aimed:" + std::to_string(step);
                    break;
                }
            }
            away |= kind >= 3;
        }
        proxy_->SetHold([](const std::array<uint8_t, 64>&, int) { return 0; });
        // A slow (sanitizer) build may leave the board unheard past its watchdog after any cut.
        const auto errorDue = [&] {
            int code = 0, board = 0, detail = 0;
            Acc.GetError(&code, &board, &detail, nullptr, nullptr);
            const bool trip = code == 427 && detail == 95;
            return tripped ? trip : code == 0 || (trip && away && testsupport::kSlowdown > 1);
        };
        const bool back = WaitFor([&] { return !Board()->commandLost && errorDue(); }, 30000);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const int good = loop.good;
        WaitFor([&] { return loop.good > good + 5; }, 5000);
        scheduler.Stop();
        int whole = 0;
        for (int i = 0; i < pid.parameterCount; ++i) {
            const auto v = sim_->Object(5, pid.blockNumber, 0xF001, i + 1);
            int32_t w = 0;
            if (v.size() == 4) std::memcpy(&w, v.data(), 4);
            whole += v.size() == 4 && w == pid.parameters[i];
        }
        const int64_t gapMs = loop.maxGapUs / 1000;
        // (A latched 427 stops the machine: its loop reads no more.)
        const bool ok = back && loop.wrong == 0 && (loop.good > good || Acc.ErrorCode() == 427) &&
                        whole == pid.parameterCount &&
                        sim_->LiveBlocks() == 2 && sim_->Violations() == 0 && errorDue() &&
                        gapMs <= 2 * kRunTimeoutMs + 100;
        std::printf(
            "board soak seed %u:%s -> %s (back %d, wrong %d, good %d, gap %lld ms, blocks %d, whole %d/%d, "
            "violations %d, error %d)\n",
            seed, schedule.c_str(), ok ? "ok" : "FAILED", back, loop.wrong.load(), loop.good.load(),
            static_cast<long long>(gapMs), sim_->LiveBlocks(), whole, pid.parameterCount, sim_->Violations(),
            Acc.ErrorCode());
        for (const std::string& v : sim_->ViolationTexts()) std::printf("  violation: %s\n", v.c_str());
        failedTrials += !ok;
        EXPECT_TRUE(ok) << "failing seed " << seed;
        {
            std::lock_guard lock(aim->m);
            aim->proxy = nullptr;
        }
        proxy_->Stop();
        proxy_.reset();
        drivers_.clear();
        Restart();
        sim_->Stop();
    }
    std::printf("board soak: %d trials, %d failed\n", trials, failedTrials);
}

// The automation against a board started by hand (VARNOLT_PEER_BOARD="COMMAND_PORT:EVENT_PORT"
// on 127.0.0.1, e.g. an independent board behind a relay that holds or drops replies) for
// VARNOLT_PEER_SECONDS (default 10), or, with VARNOLT_PEER_END, until that file exists (at most
// ten minutes): a PID block, a device on node 5, the loop reading every 20 ms. Prints what the
// loop saw and the block as made; the board's own summary is checked by whoever started it
// (scripts/board-soak --peer).
TEST_F(UzoLink, AgainstABoardStartedByHand) {
    const char* ports = std::getenv("VARNOLT_PEER_BOARD");
    if (ports == nullptr) GTEST_SKIP() << "VARNOLT_PEER_BOARD not set";
    const char* secondsText = std::getenv("VARNOLT_PEER_SECONDS");
    const int seconds = secondsText != nullptr ? std::atoi(secondsText) : 10;
    const char* endFile = std::getenv("VARNOLT_PEER_END");
    UzoConfig().commandPort = static_cast<uint16_t>(std::atoi(ports));
    UzoConfig().eventPort = static_cast<uint16_t>(std::atoi(std::strchr(ports, ':') + 1));
    UzoConfig().heartbeatPeriodMs = 250;
    UzoConfig().eventTimeoutMs = 750;
    UzoConfig().commandTimeoutMs = 500;
    UzoConfig().connectWindowMs = 30000;
    UzoConfig().connectPauseMs = 100;
    AddDevice("Dryer", "kelpo_uzo:1 can0:5");
    UZO_FB_PID pid;
    ASSERT_TRUE(pid.Attach(&Acc, kBoard, "Pid"));
    SoakLoop loop;
    ZRFauto scheduler;
    scheduler.period = 5;
    scheduler.timerMode = 2;
    scheduler.AddDriver(drivers_[0].get());
    scheduler.AddCallback(SoakCycle, &loop);
    ASSERT_TRUE(scheduler.Start()) << Acc.ErrorCode();
    int lostSeen = 0, samples = 0;
    for (; endFile != nullptr ? !std::filesystem::exists(endFile) && samples < 6000 : samples < seconds * 10;
         ++samples) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        lostSeen += Board() != nullptr && Board()->commandLost.load();
    }
    const bool back = Board() != nullptr && !Board()->commandLost.load();
    int error = 0, board = 0, detail = 0;
    Acc.GetError(&error, &board, &detail, nullptr, nullptr);
    scheduler.Stop();
    std::printf(
        "peer run: back %d, error %d detail %d, largest gap %lld ms, reads good %d wrong %d, restoring seen "
        "%d/%d\n",
        back, error, detail, static_cast<long long>(loop.maxGapUs / 1000), loop.good.load(), loop.wrong.load(),
        lostSeen, samples);
    // The blocks as the program made them, for the check against the board's own record.
    std::string params;
    for (int i = 0; i < pid.parameterCount; ++i) params += (i ? "," : "") + std::to_string(pid.parameters[i]);
    std::printf("peer block %d kind %d parameters %s\n", pid.blockNumber, pid.kind, params.c_str());
    drivers_.clear();
}

}  // namespace
