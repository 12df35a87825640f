#include "printserver/controller/printer_status_channel.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "boot_fixture.h"
#include "printserver/print_mode.h"
#include "tools/simpeers/sim_controller.h"
#include "tools/simpeers/wire.h"

namespace {

std::vector<uint8_t> Reply(PrinterStatusChannel& link, int code, bool* ok = nullptr) {
    int32_t n = -1;
    auto r = link.Request(code, &n);
    if (ok) *ok = r != nullptr;
    if (!r) return {};
    return std::vector<uint8_t>(r.get(), r.get() + n);
}

sim::SimController::Options TwoModes() {
    sim::SimController::Options o;
    sim::PrintModeRecord a;
    a.letter = 'A';
    a.name = "Quality";
    sim::PrintModeRecord b;
    b.letter = 'B';
    b.name = "Fast";
    o.modes = {a, b};
    o.letters = "JUY";
    return o;
}

class StatusChannelLive : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sim_.start());
        ASSERT_TRUE(link_.Open("127.0.0.1", sim_.port_base() + 1, 5));
    }
    sim::SimController sim_{TwoModes()};
    PrinterStatusChannel link_;
};

TEST_F(StatusChannelLive, AnswersEveryCode) {
    EXPECT_EQ(Reply(link_, XR_PRINTMODE_LIST).size(), 104u);
    EXPECT_EQ(ParsePrintModeList(Reply(link_, XR_PRINTMODE_LIST)).size(), 2u);
    const auto letters = Reply(link_, XR_EXTENDED_COMMANDS);
    EXPECT_EQ(std::string(letters.begin(), letters.end()), "JUY");
    EXPECT_EQ(Reply(link_, XR_VARNOLT_INFO).size(), 256u);
    EXPECT_EQ(Reply(link_, XR_STATUS).size(), 64u);
    // Code 3 is framed with a 32-bit length; the stream stays in step afterwards.
    sim_.setStatusReply(3, std::vector<uint8_t>(70000, 7));
    EXPECT_EQ(Reply(link_, XR_RAW_LONG).size(), 70000u);
    EXPECT_EQ(Reply(link_, XR_EXTENDED_COMMANDS).size(), 3u);
    EXPECT_EQ(sim_.statusRequests(XR_PRINTMODE_LIST), 2);
}

TEST_F(StatusChannelLive, EmptyReplyIsNotAFailure) {
    sim_.setStatusReply(XR_INKCONFIG, {});
    bool ok = false;
    EXPECT_TRUE(Reply(link_, XR_INKCONFIG, &ok).empty());
    EXPECT_TRUE(ok);
}

TEST_F(StatusChannelLive, FailedExchangeClosesTheLink) {
    sim_.setStatusSilent(true);
    bool ok = true;
    Reply(link_, XR_STATUS, &ok);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(link_.IsConnected());
    sim_.setStatusSilent(false);
    Reply(link_, XR_STATUS, &ok);  // not reconnected within this use
    EXPECT_FALSE(ok);
}

// The link shared by the RIP's status connections connects again at the next request.
TEST_F(StatusChannelLive, ReopeningLinkAnswersTheNextRequest) {
    link_.SetReopen(true);
    sim_.setStatusSilent(true);
    bool ok = true;
    Reply(link_, XR_STATUS, &ok);
    EXPECT_FALSE(ok);
    sim_.setStatusSilent(false);
    EXPECT_EQ(Reply(link_, XR_STATUS, &ok).size(), 64u);
    EXPECT_TRUE(ok);
    // Closed on purpose (the end of a cycle): it stays closed.
    link_.Close();
    Reply(link_, XR_STATUS, &ok);
    EXPECT_FALSE(ok);
}

// Shut-down: a request waiting for a reply that never comes ends at once, and no later request
// reaches the controller.
TEST(StatusChannelAbort, EndsTheRequestWaitingForItsReply) {
    sim::SimController sim{TwoModes()};
    ASSERT_TRUE(sim.start());
    PrinterStatusChannel link;
    link.SetReopen(true);
    link.SetReplyTimeout(600000);
    ASSERT_TRUE(link.Open("127.0.0.1", sim.port_base() + 1, 5));
    sim.holdStatusReplies(XR_STATUS, 1, std::chrono::milliseconds(-1));
    auto waiting = std::async(std::launch::async, [&] {
        bool ok = true;
        Reply(link, XR_STATUS, &ok);
        return ok;
    });
    for (int i = 0; i < 2000 && sim.statusRequests(XR_STATUS) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(sim.statusRequests(XR_STATUS), 1);
    link.Abort();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    bool ok = true;
    Reply(link, XR_INKCONFIG, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(sim.statusRequests(XR_INKCONFIG), 0);
    sim.stop();
}

// A controller that takes a request and never answers it holds the shared link for a reply's
// time: the requests queued behind it fail with it instead of each waiting a reply's time of
// its own in turn.
TEST(StatusChannelStuck, RequestsWaitingBehindALateReplyFailWithIt) {
    uint16_t port = 0;
    int listener = sim::listen_tcp(port);
    ASSERT_GE(listener, 0);
    std::atomic<bool> taken{false}, done{false};
    std::atomic<int> later{0};
    std::thread controller([&] {
        int fd = ::accept(listener, nullptr, nullptr);
        uint8_t request = 0;
        if (fd >= 0 && sim::recv_all(fd, &request, 1)) taken = true;
        while (!done) {  // never answered; later connections are closed at once
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                ++later;
                int next = ::accept(listener, nullptr, nullptr);
                sim::close_fd(next);
            }
        }
        sim::close_fd(fd);
    });
    PrinterStatusChannel link;
    link.SetReopen(true);
    link.SetReplyTimeout(3000);  // the queued requests are waiting long before it passes
    ASSERT_TRUE(link.Open("127.0.0.1", port, 5));
    auto ask = [&](int code) {
        return std::async(std::launch::async, [&link, code] {
            bool ok = true;
            Reply(link, code, &ok);
            return ok;
        });
    };
    auto stuck = ask(XR_STATUS);
    for (int i = 0; i < 2000 && !taken; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(taken);
    std::vector<std::future<bool>> queued;
    for (int i = 0; i < 6; ++i) queued.push_back(ask(XR_INKCONFIG));
    ASSERT_EQ(stuck.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(stuck.get());
    for (auto& q : queued) {
        ASSERT_EQ(q.wait_for(std::chrono::seconds(120)), std::future_status::ready);
        EXPECT_FALSE(q.get());
    }
    EXPECT_EQ(later.load(), 0) << "a queued request tried the controller again";
    // A request made afterwards connects again.
    Reply(link, XR_STATUS);
    for (int i = 0; i < 2000 && later == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(later.load(), 1);
    done = true;
    controller.join();
    sim::close_fd(listener);
}

// A controller that closes the link after each reply has failed no request: the next one
// connects again and is answered.
TEST(StatusChannelStuck, ControllerClosingAfterEachReplyAnswersEveryRequest) {
    uint16_t port = 0;
    int listener = sim::listen_tcp(port);
    ASSERT_GE(listener, 0);
    std::atomic<int> closed{0};
    std::atomic<bool> done{false};
    std::thread controller([&] {
        while (!done) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int fd = ::accept(listener, nullptr, nullptr);
            uint8_t request = 0;
            if (fd >= 0 && sim::recv_all(fd, &request, 1)) {
                const uint8_t reply[] = {1, 0, request};
                sim::send_all(fd, reply, sizeof reply);
            }
            sim::close_fd(fd);
            ++closed;
        }
    });
    PrinterStatusChannel link;
    link.SetReopen(true);
    ASSERT_TRUE(link.Open("127.0.0.1", port, 5));
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        EXPECT_EQ(Reply(link, XR_INKCONFIG, &ok), std::vector<uint8_t>{XR_INKCONFIG}) << "request " << i;
        for (int w = 0; w < 2000 && closed <= i; ++w)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    done = true;
    controller.join();
    sim::close_fd(listener);
}

// A reply that arrives only in part within the time-out is a failed exchange: taking it as
// whole would leave its rest to be read as the answer to the next request.
TEST(StatusChannelPartial, ShortReplyClosesTheLink) {
    for (const bool shortPrefix : {true, false}) {
        SCOPED_TRACE(shortPrefix ? "length cut" : "body cut");
        uint16_t port = 0;
        int listener = sim::listen_tcp(port);
        ASSERT_GE(listener, 0);
        std::atomic<bool> done{false};
        std::thread controller([&] {
            int fd = ::accept(listener, nullptr, nullptr);
            uint8_t request = 0;
            if (fd >= 0 && sim::recv_all(fd, &request, 1)) {
                const uint8_t partial[] = {10, 0, 1, 2, 3};  // 10 bytes announced, 3 sent
                sim::send_all(fd, partial, shortPrefix ? 1 : sizeof partial);
            }
            while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            sim::close_fd(fd);
        });
        PrinterStatusChannel link;
        ASSERT_TRUE(link.Open("127.0.0.1", port, 5));
        link.SetReceiveTimeout(200);
        bool ok = true;
        Reply(link, XR_STATUS, &ok);
        EXPECT_FALSE(ok);
        EXPECT_FALSE(link.IsConnected());
        done = true;
        controller.join();
        sim::close_fd(listener);
    }
}

// Several threads share one link: every reply must be the one for its own request.
TEST_F(StatusChannelLive, SharedLinkNeverMixesReplies) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    const int codes[] = {XR_STATUS, XR_PRINTMODE_LIST, XR_EXTENDED_COMMANDS, XR_VARNOLT_INFO};
    const size_t sizes[] = {64, 104, 3, 256};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                const int k = (t + i) % 4;
                bool ok = false;
                if (Reply(link_, codes[k], &ok).size() != sizes[k] || !ok) ++wrong;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(StatusChannelLive, RecordedRepliesReplayTheSameBytes) {
    boottest::TempWorkspace ws;
    link_.SetReplayFolder(ws.path().string());
    EXPECT_EQ(link_.RecordReplies(), 8);
    const auto live = Reply(link_, XR_VARNOLT_INFO);
    PrinterStatusChannel replay;
    replay.SetReplay(true);
    replay.SetReplayFolder(ws.path().string());
    EXPECT_EQ(Reply(replay, XR_VARNOLT_INFO), live);
    EXPECT_EQ(Reply(replay, XR_PRINTMODE_LIST).size(), 104u);
    EXPECT_TRUE(std::filesystem::exists(ws.path() / "XR_PRINTERINFO"));
    EXPECT_FALSE(std::filesystem::exists(ws.path() / "XR_RAW_LONG"));
}

TEST(StatusChannelReplay, FilesByRequestName) {
    boottest::TempWorkspace ws;  // also the working directory, the default replay folder
    PrinterStatusChannel replay;
    replay.SetReplay(true);
    bool ok = true;
    Reply(replay, XR_PRINTMODE_LIST, &ok);
    EXPECT_FALSE(ok);  // no file

    std::ofstream(ws.path() / "XR_PRINTMODE_LIST", std::ios::binary).write(std::string(104, 'A').data(), 104);
    EXPECT_EQ(Reply(replay, XR_PRINTMODE_LIST, &ok).size(), 104u);
    EXPECT_TRUE(ok);
    std::ofstream(ws.path() / "XR_INKCONFIG", std::ios::binary);  // empty file: an empty reply
    EXPECT_TRUE(Reply(replay, XR_INKCONFIG, &ok).empty());
    EXPECT_TRUE(ok);
    for (int code : {0, 3, 8, 9, -1}) {
        Reply(replay, code, &ok);
        EXPECT_FALSE(ok) << code;
    }
}

}  // namespace
