// Gateway-board command replies that come late or never, through a stand-in network that holds
// the simulated board's replies: no value from another command's reply ever reaches a caller,
// a board out of step is given up and connected again.
#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>

#include "machine/uzo_fb.h"
#include "machine/zrf_monitor_sources.h"
#include "tools/sim-uzo/uzo_proxy.h"
#include "uzo_fixture.h"

namespace {

using namespace uzotest;

constexpr int kTimeoutMs = 20;  // the command time-out while the board runs

class UzoReplies : public UzoTest {
  protected:
    // The board (node 5 with subindexes 1-4 of 0x2000 holding 0x11 * sub; node 6 refused)
    // behind the proxy.
    void StartHeldBoard() {
        StartBoard();
        sim_->AddNode(0, 5);
        for (int sub = 1; sub <= 4; ++sub)
            sim_->SetObject(0, 5, 0x2000, sub, {static_cast<uint8_t>(0x11 * sub), 0, 0, 0});
        proxy_ = std::make_unique<uzosim::ReplyProxy>("127.0.0." + std::to_string(kBoard), sim_->CommandPort(),
                                                      sim_->EventPort());
        std::string error;
        ASSERT_TRUE(proxy_->Start(&error)) << error;
        UzoConfig().commandPort = proxy_->CommandPort();
        UzoConfig().eventPort = proxy_->EventPort();
        UzoConfig().commandTimeoutMs = kTimeoutMs;
        AddDevice("Dryer", "kelpo_uzo:1 can0:5");
        AddDevice("Refused", "kelpo_uzo:1 can0:6");
    }
    // SDO read replies held as the rule says; every other reply passes at once.
    void HoldReads(std::function<int()> hold) {
        proxy_->SetHold([hold](const std::array<uint8_t, 64>& c, int) { return c[0] == UZO_READ_SDO ? hold() : 0; });
    }
    // A board given up (its stream out of step) is connected again, as the manager does after a
    // lost connection.
    bool ReconnectWhenLost() {
        if (!Board()->commandLost) return true;
        ++reconnects_;
        Acc.Disconnect();
        return Acc.Connect(nullptr);
    }
    void TearDown() override {
        Acc.Disconnect();
        if (proxy_) proxy_->Stop();
        UzoTest::TearDown();
    }

    std::unique_ptr<uzosim::ReplyProxy> proxy_;
    int reconnects_ = 0;
};

// 1,000 SDO reads with every reply late at random by 0 to 2 time-outs, every third read to a
// node the board refuses: no read returns another read's value, no read of the refused node
// succeeds, and no error but the lost connection of a board given up is latched (the failures
// are allowed and counted).
TEST_F(UzoReplies, LateRepliesNeverGiveAnotherReadsValue) {
    StartHeldBoard();
    ASSERT_TRUE(Acc.Connect(nullptr));
    std::mt19937 random(58);
    std::uniform_int_distribution<int> late(0, 2 * kTimeoutMs);
    HoldReads([&] { return late(random); });
    int good = 0, failed = 0, wrong = 0, falseSuccess = 0, falseErrors = 0, statusLate = 0;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(ReconnectWhenLost()) << "read " << i;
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
        // 427: the board given up; 443: the status query after a refusal got no reply in time
        // (a loaded machine), said as such. Any other code was read from a reply that was not
        // the status (the refused node's, or another read's).
        const int code = Acc.ErrorCode();
        if (code == 443) {
            ++statusLate;
            Acc.ClearError();
        } else if (code != 0 && code != 427) {
            ++falseErrors;
            ADD_FAILURE() << "latched " << code << " at read " << i;
            Acc.ClearError();
        }
    }
    std::printf("late replies: %d good, %d failed, %d wrong, %d reconnects, %d status queries late, %d replies held\n",
                good, failed, wrong, reconnects_, statusLate, proxy_->Replies());
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(falseSuccess, 0);
    EXPECT_EQ(falseErrors, 0);
    EXPECT_GT(good, 0);
}

// Every reply later than the time-out and replies that never come: the first costs each read
// its value and nothing else (each late reply is read away before the next read goes out, the
// heartbeat goes on); the second gives the board up at the next command (427, commands fail
// without reaching the board) until it is connected again.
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
    const int sent = sim_->CommandCount(UZO_READ_SDO);
    reads(10, &good, &wrong);
    EXPECT_EQ(good + wrong, 0);
    EXPECT_TRUE(Board()->commandLost);
    EXPECT_EQ(sim_->CommandCount(UZO_READ_SDO), sent);  // none reached the board
    int code = 0, v1 = 0, v2 = 0;
    Acc.GetError(&code, &v1, &v2, nullptr, nullptr);
    EXPECT_EQ((std::vector<int>{code, v1, v2}), (std::vector<int>{427, kBoard, 103}));

    ASSERT_TRUE(ReconnectWhenLost());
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
    proxy_->SetHold([](const std::array<uint8_t, 64>& c, int) { return c[0] == UZO_CONF_MAPPED_IN ? 1000 : 0; });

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
    WaitFor([&] {
        if (!ZRFmonitorSource().Boards().empty()) ++pages;
        return done.load();
    }, 10000);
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

}  // namespace
