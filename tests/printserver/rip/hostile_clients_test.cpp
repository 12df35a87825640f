// Clients that connect and say nothing, trickle their bytes or crowd a port: each one is closed
// or gives way, and a well-behaved RIP is still served.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "printserver/rip/challenge.h"
#include "rip_fixture.h"
#include "tests/support/connect_from.h"

namespace {

constexpr int kShortMs = 300;
constexpr int kBoundMs = 20000;  // every wait of these tests ends by then

// A loopback connection from `from` (any 127.x.y.z); -1 on failure.
int ConnectFrom(const char* from, int port) {
    return testsupport::ConnectFrom(from, port, 0);
}

int Connect(int port) {
    int fd = sim::connect_tcp("127.0.0.1", static_cast<uint16_t>(port));
    if (fd >= 0) {
        timeval tv{kBoundMs / 1000, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    return fd;
}

// True when the server has closed the connection (end of stream or reset); reads and drops
// whatever arrives before, waiting at most `ms`.
bool ClosedByServer(int fd, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[512];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return true;
    }
    return false;
}

// Sends `bytes` one at a time with a pause between them until the server closes the
// connection; true when it did before all were sent.
bool TrickleUntilClosed(int fd, const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes) {
        if (::send(fd, &b, 1, MSG_NOSIGNAL) != 1) return true;
        if (ClosedByServer(fd, 50)) return true;
    }
    return false;
}

bool WaitFor(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::vector<uint8_t> Field(const char* word) {
    std::vector<uint8_t> f(16, 0);
    std::memcpy(f.data(), word, std::strlen(word));
    return f;
}

// Reads the data port's challenge and sends the right answer.
bool Authenticate(int fd) {
    uint8_t challenge[32];
    if (!sim::recv_all(fd, challenge, sizeof challenge)) return false;
    const auto answer = rip::AnswerChallenge(challenge, sim::kDefaultHandshakeKey);
    std::vector<uint8_t> frame;
    sim::put_frame(frame, 'A', std::vector<uint8_t>(answer.begin(), answer.end()));
    return sim::send_all(fd, frame.data(), frame.size());
}

class HostileClientTest : public RipTest {
  public:
    HostileClientTest() {
        rip::Timeouts t;
        t.headerMs = t.lineMs = t.idleMs = t.commandMs = kShortMs;
        timeouts_ = t;
    }
};

}  // namespace

TEST_F(HostileClientTest, IdleAndTricklingClientsAreClosed) {
    // A trickle long enough to outlast every deadline many times over at one byte a pause.
    std::vector<uint8_t> frameTrickle = {'X', 'J', 255};
    frameTrickle.resize(3 + 255, 'n');
    std::vector<uint8_t> commandTrickle = Field("fw_update");
    commandTrickle.insert(commandTrickle.end(), {0x10, 0x27, 0, 0});  // 10000 bytes follow
    commandTrickle.resize(commandTrickle.size() + 240, 0xA5);
    struct Case {
        const char* what;
        int port;
        std::function<bool(int fd)> behave;  // true: the server closed the client
    } cases[] = {
        {"control port, idle", control_.LocalPort(), [](int fd) { return ClosedByServer(fd, kBoundMs); }},
        {"control port, trickled command", control_.LocalPort(),
         [&](int fd) { return TrickleUntilClosed(fd, commandTrickle); }},
        {"status port, idle", status_.LocalPort(), [](int fd) { return ClosedByServer(fd, kBoundMs); }},
        {"data port, idle before authenticating", data_.LocalPort(),
         [](int fd) { return ClosedByServer(fd, kBoundMs); }},
        {"data port, trickled frame", data_.LocalPort(),
         [&](int fd) { return Authenticate(fd) && TrickleUntilClosed(fd, frameTrickle); }},
    };
    for (const auto& c : cases) {
        int fd = Connect(c.port);
        ASSERT_GE(fd, 0) << c.what;
        EXPECT_TRUE(c.behave(fd)) << c.what;
        sim::close_fd(fd);
    }
    // The trickled job never reached a queue.
    EXPECT_EQ(ctx_.source->Count(), 0);
}

// With the default (long) time-outs: one address holding connections without using them, as
// many as it may and 252 more refused, does not keep a RIP at another address out.
TEST_F(RipTest, AnIdleClientDoesNotHoldAPortOthersNeed) {
    struct Case {
        const char* what;
        ZRFsocket* server;
        int crowd;  // idle connections opened first
        std::function<bool()> served;
    } cases[] = {
        {"control port", &control_, 1,
         [&] {
             int fd = Connect(control_.LocalPort());
             const auto field = Field("local");
             uint8_t answer = 0;
             const bool ok = fd >= 0 && sim::send_all(fd, field.data(), field.size()) &&
                             sim::recv_all(fd, &answer, 1) && answer == 1;
             sim::close_fd(fd);
             return ok;
         }},
        {"status port", &status_, 256,
         [&] {
             int fd = Connect(status_.LocalPort());
             const uint8_t code = 6;
             uint8_t reply[8] = {};
             const bool ok = fd >= 0 && sim::send_all(fd, &code, 1) && sim::recv_all(fd, reply, 8) &&
                             std::memcmp(reply + 2, "NUOCIT", 6) == 0;
             sim::close_fd(fd);
             return ok;
         }},
        {"data port", &data_, 256, [&] { return rip_->sendJob(JobOrder("crowded")).has_value(); }},
    };
    for (const auto& c : cases) {
        // Past its four, each of the crowd's connections is reset at once (its connect may
        // already see the reset).
        std::vector<int> crowd;
        int reset = 0;
        for (int i = 0; i < c.crowd; ++i) {
            const int fd = ConnectFrom("127.0.7.1", c.server->LocalPort());
            if (i < 4) {
                ASSERT_GE(fd, 0) << c.what << " #" << i << ": " << std::strerror(errno);
                crowd.push_back(fd);
                // One at a time, so the listen queue never overflows into the client's retries.
                ASSERT_TRUE(WaitFor([&] { return c.server->ConnectionCount() >= i + 1; })) << c.what;
                continue;
            }
            if (fd < 0) {
                reset += errno == ECONNRESET;
                continue;
            }
            crowd.push_back(fd);
            char b;
            pollfd p{fd, POLLIN, 0};
            reset +=
                ::poll(&p, 1, kBoundMs) == 1 && ::recv(fd, &b, 1, MSG_DONTWAIT) < 0 && errno == ECONNRESET;
        }
        EXPECT_EQ(reset, c.crowd - std::min(c.crowd, 4)) << c.what;
        EXPECT_EQ(c.server->ConnectionCount(), std::min(c.crowd, 4)) << c.what;
        EXPECT_TRUE(c.served()) << c.what;
        for (int& fd : crowd) sim::close_fd(fd);
    }
    ASSERT_TRUE(ctx_.source);
    EXPECT_EQ(ctx_.source->Count(), 1);
}

// Closing the servers at the end of a boot cycle does not wait for an idle control client.
TEST_F(RipTest, ClosingTheControlPortDoesNotWaitForAnIdleClient) {
    int fd = Connect(control_.LocalPort());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WaitFor([&] { return control_.ConnectionCount() == 1; }));
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        control_.Disconnect();
        closed = true;
    });
    const bool done = WaitFor([&] { return closed.load(); });
    if (!done) sim::close_fd(fd);  // lets the closer end, so the test can report
    closer.join();
    EXPECT_TRUE(done);
    sim::close_fd(fd);
}
