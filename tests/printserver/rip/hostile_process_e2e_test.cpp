// Hostile clients against the varnolt program itself (a child process between the simulated
// peers): on every port a crowd of clients that connect and then hold their connections idle,
// and a well-behaved client that is still served; announced HTTP bodies that never come cost
// no memory; two different body lengths are refused.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "printserver/rip/challenge.h"
#include "tests/support/connect_from.h"
#include "tests/support/varnolt_child.h"
#include "tools/simpeers/sim_controller.h"
#include "tools/simpeers/sim_rip.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kCrowd = 256;  // the connections one port serves at once

// Under a sanitizer the child's resident memory is mostly the sanitizer's own. The thread
// sanitizer keeps shadow words for every byte the program touches and about a megabyte of
// state for each thread, one per connection here; the address sanitizer keeps freed blocks in
// its quarantine, red zones around every block, shadow for every thread's stack and an
// allocator cache per thread (tens of megabytes for this crowd even with the quarantine off).
// The memory bound is checked in the other builds, where it is the program's.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define VARNOLT_TEST_SANITIZED_MEMORY 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__) || defined(VARNOLT_TEST_SANITIZED_MEMORY)
constexpr bool kResidentMemoryIsTheProgramsOwn = false;
#else
constexpr bool kResidentMemoryIsTheProgramsOwn = true;
#endif

int Connect(int port) {
    int fd = sim::connect_tcp("127.0.0.1", static_cast<uint16_t>(port));
    if (fd >= 0) {
        timeval tv{20, 0};  // every wait of this test ends
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    return fd;
}

bool SendText(int fd, const std::string& text) {
    return sim::send_all(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The first line of the answer to an HTTP request, read until the server closes or 20 s pass.
std::string HttpStatusLine(int port, const std::string& request) {
    int fd = Connect(port);
    if (fd < 0) return {};
    std::string got;
    if (SendText(fd, request)) {
        char buf[4096];
        for (ssize_t n; got.find("\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
            got.append(buf, static_cast<size_t>(n));
    }
    sim::close_fd(fd);
    return got.substr(0, got.find("\r\n"));
}

long ResidentKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

std::vector<uint8_t> Field(const char* word) {
    std::vector<uint8_t> f(16, 0);
    std::memcpy(f.data(), word, std::strlen(word));
    return f;
}

bool ControlLocal(int fd) {
    const auto field = Field("local");
    uint8_t answer = 0;
    return sim::send_all(fd, field.data(), field.size()) && sim::recv_all(fd, &answer, 1) && answer == 1;
}

bool StatusLetters(int fd) {
    const uint8_t code = 6;
    uint8_t reply[8] = {};
    return sim::send_all(fd, &code, 1) && sim::recv_all(fd, reply, sizeof reply) &&
           std::memcmp(reply + 2, "NUOCIT", 6) == 0;
}

// A connection to the program's port from the given loopback address, every wait of it bounded
// by `seconds`; -1 on failure.
int ConnectFrom(const std::string& from, uint16_t port, int seconds = 20) {
    return testsupport::ConnectFrom(from, port, seconds);
}

// `n` connections to the loopback port, the i-th from from(i): their handshakes begun one after
// the other, a millisecond apart (so that a short accept queue drops none), and then awaited
// together; each sends `opening` once connected. Every wait is bounded by `seconds`. -1 where a
// connection failed.
std::vector<int> OpenCrowd(int n, const std::function<std::string(int)>& from, uint16_t port,
                           const std::string& opening, int seconds) {
    std::vector<int> fds(static_cast<size_t>(n), -1);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < n; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) continue;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from(i).c_str(), &local.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
            ::close(fd);
            continue;
        }
        fds[static_cast<size_t>(i)] = fd;
        std::this_thread::sleep_for(1ms);
    }
    std::vector<bool> done(fds.size(), false);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        std::vector<pollfd> waiting;
        for (size_t i = 0; i < fds.size(); ++i)
            if (fds[i] >= 0 && !done[i]) waiting.push_back({fds[i], POLLOUT, 0});
        if (waiting.empty() || std::chrono::steady_clock::now() >= end) break;
        ::poll(waiting.data(), waiting.size(), 100);
        for (const pollfd& p : waiting) {
            if (p.revents == 0) continue;
            const size_t i = static_cast<size_t>(std::find(fds.begin(), fds.end(), p.fd) - fds.begin());
            int error = 0;
            socklen_t len = sizeof error;
            ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &len);
            done[i] = true;
            if (error != 0) sim::close_fd(fds[i]);
        }
    }
    for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i] < 0) continue;
        if (!done[i]) {
            sim::close_fd(fds[i]);
            continue;
        }
        ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) & ~O_NONBLOCK);
        timeval tv{seconds, 0};
        ::setsockopt(fds[i], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fds[i], SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        SendText(fds[i], opening);
    }
    return fds;
}

// One address (127.0.0.2) crowding each port: as many of its connections as its limit allows
// are served and held idle, every other is refused at once, and a well-behaved client at
// another address is served.
TEST(HostileClientsProcess, NoCrowdOfIdleClientsKeepsAWellBehavedOneOut) {
    const std::string program = std::string(VARNOLT_BINARY_DIR) + "/app/varnolt";
    if (!fs::exists(program)) GTEST_SKIP() << "varnolt not built";
    const fs::path ws = fs::temp_directory_path() / ("varnolt-hostile-" + std::to_string(::getpid()));
    fs::remove_all(ws);
    fs::create_directories(ws / "d");

    sim::SimController::Options options;
    options.modes = {sim::PrintModeRecord{}};  // 'A', what the simulated RIP sends
    options.info.address = "127.0.0.1";
    sim::SimController controller(options);
    ASSERT_TRUE(controller.start());
    boottest::VarnoltChild child(
        ws.string(),
        {"-headless", "-no_logs", "-ip:127.0.0.1", "-printer_port:" + std::to_string(controller.port_base()),
         "-rip_port:0", "-http_port:0"},
        {"ZR_DRIVE_D=" + (ws / "d").string()});
    ASSERT_TRUE(child.started());
    const auto ports = child.Ports(60s);
    ASSERT_EQ(ports.size(), 5u) << child.Output();
    ASSERT_TRUE(controller.waitBootConnections(1, 60s));
    const auto port = [&](const char* what) { return static_cast<uint16_t>(ports.at(what)); };
    sim::SimRip rip("127.0.0.1", port("data"), port("status"), port("control"), port("discovery"));

    // An HTTP request announcing the largest body the server takes, of which only a little comes.
    const std::string announced =
        "POST /varnolt/info HTTP/1.1\r\nHost: x\r\nContent-Length: 67108864\r\n\r\n" + std::string(4096, 'b');
    const std::string httpGet = "GET /varnolt/info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    int jobs = 0;
    struct Case {
        const char* what;
        const char* port;
        int crowd;
        std::function<bool(int fd)> holdIdle;  // makes the connection an idle one; false: failed
        std::function<bool()> served;
    } cases[] = {
        {"data port: connections that never authenticate", "data", kCrowd,
         [](int fd) {
             uint8_t challenge[32];
             return sim::recv_all(fd, challenge, sizeof challenge);  // accepted and waiting
         },
         [&] { return rip.sendJob(sim::JobSpec{}).has_value() && ++jobs > 0; }},
        {"status port: connections idle after a request", "status", kCrowd, StatusLetters,
         [&] {
             int fd = Connect(port("status"));
             const bool ok = fd >= 0 && StatusLetters(fd);
             sim::close_fd(fd);
             return ok;
         }},
        {"control port: a connection idle after a command", "control", 1, ControlLocal,
         [&] {
             int fd = Connect(port("control"));
             const bool ok = fd >= 0 && ControlLocal(fd);
             sim::close_fd(fd);
             return ok;
         }},
        {"HTTP: bodies announced and never sent", "http", 10, [&](int fd) { return SendText(fd, announced); },
         [&] { return HttpStatusLine(port("http"), httpGet).find(" 200 ") != std::string::npos; }},
    };
    for (const auto& c : cases) {
        const long before = ResidentKb(child.pid());
        const int limit = std::strcmp(c.port, "http") == 0 ? 16 : 4;
        std::vector<int> crowd;
        int refused = 0;
        for (int i = 0; i < c.crowd; ++i) {
            int fd = ConnectFrom("127.0.0.2", port(c.port));
            if (fd < 0 && errno == ECONNRESET && i >= limit) {
                ++refused;  // refused before the connect had returned
                continue;
            }
            ASSERT_GE(fd, 0) << c.what << " #" << i << ": " << std::strerror(errno);
            crowd.push_back(fd);
            if (i < limit) {
                ASSERT_TRUE(c.holdIdle(fd)) << c.what << " #" << i;
                continue;
            }
            uint8_t b;
            refused += ::recv(fd, &b, 1, 0) < 0 && errno == ECONNRESET;
        }
        EXPECT_EQ(refused, std::max(0, c.crowd - limit)) << c.what;
        EXPECT_TRUE(c.served()) << c.what << "\n" << child.Output();
        // Memory grows with the bytes received, not with what clients announce.
        const long grown = ResidentKb(child.pid()) - before;
        if (kResidentMemoryIsTheProgramsOwn) {
            EXPECT_LT(grown, 64 * 1024) << c.what << ": " << grown << " KB more";
        }
        for (int& fd : crowd) sim::close_fd(fd);
    }
    EXPECT_EQ(jobs, 1);

    EXPECT_NE(HttpStatusLine(port("http"),
                             "POST /varnolt/info HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n"
                             "Content-Length: 5\r\n\r\nabcde")
                  .find(" 400 "),
              std::string::npos);

    child.Stop(SIGKILL, 10s);
    controller.stop();
    std::error_code ec;
    if (!::testing::Test::HasFailure()) fs::remove_all(ws, ec);
}

// 256 connections crowding a RIP port, from one address or from 16, reconnecting as fast as
// the program ends them: on the control port each holds the first byte of a command; on the
// status port each keeps a request waiting on a controller that never answers (it asks again as
// soon as it has its empty answer). Another RIP's commands and status requests are answered
// every time.
TEST(HostileClientsProcess, OneAddressKeepsNoOtherRipOutOfTheControlOrStatusPort) {
    const std::string program = std::string(VARNOLT_BINARY_DIR) + "/app/varnolt";
    if (!fs::exists(program)) GTEST_SKIP() << "varnolt not built";
    const fs::path ws = fs::temp_directory_path() / ("varnolt-one-address-" + std::to_string(::getpid()));
    fs::remove_all(ws);
    fs::create_directories(ws / "d");
    sim::SimController::Options options;
    options.modes = {sim::PrintModeRecord{}};
    options.info.address = "127.0.0.1";
    sim::SimController controller(options);
    ASSERT_TRUE(controller.start());
    boottest::VarnoltChild child(
        ws.string(),
        {"-headless", "-no_logs", "-ip:127.0.0.1", "-printer_port:" + std::to_string(controller.port_base()),
         "-rip_port:0", "-http_port:0"},
        {"ZR_DRIVE_D=" + (ws / "d").string()});
    ASSERT_TRUE(child.started());
    const auto ports = child.Ports(60s);
    ASSERT_EQ(ports.size(), 5u) << child.Output();
    ASSERT_TRUE(controller.waitBootConnections(1, 60s));
    const auto port = [&](const char* what) { return static_cast<uint16_t>(ports.at(what)); };

    struct Case {
        const char* what;
        const char* port;
        int addresses;        // the crowd's 256 connections come from 127.0.<third>.1 up to this many
        int third;            // (one address or 16)
        std::string opening;  // what each crowd connection sends, then holds
        bool again;           // sends it again whenever an answer comes
        std::function<bool(int fd)> served;
    } cases[] = {
        {"control port: one-byte commands from one address", "control", 1, 3, "l", false, ControlLocal},
        {"status port: requests the controller never answers", "status", 1, 5, std::string(1, '\x01'), true,
         StatusLetters},
    };
    controller.holdStatusReplies(1, 1000000, -1ms);
    for (const Case& c : cases) {
        const auto from = [&](int i) {
            return "127.0." + std::to_string(c.third) + "." + std::to_string(1 + i % c.addresses);
        };
        // 256 connections at once, then each opened again as soon as the program ends it.
        std::vector<int> fds = OpenCrowd(kCrowd, from, port(c.port), c.opening, 20);
        EXPECT_GE(std::count_if(fds.begin(), fds.end(), [](int fd) { return fd >= 0; }), 4) << c.what;
        std::atomic<bool> stop{false};
        std::thread crowd([&] {
            while (!stop) {
                for (size_t i = 0; i < fds.size(); ++i) {
                    int& fd = fds[i];
                    if (fd >= 0) {
                        pollfd p{fd, POLLIN, 0};
                        char b[64];
                        if (::poll(&p, 1, 0) == 0) continue;
                        if (::recv(fd, b, sizeof b, MSG_DONTWAIT) > 0) {
                            if (c.again) SendText(fd, c.opening);
                            continue;
                        }
                        sim::close_fd(fd);
                    }
                    fd = ConnectFrom(from(static_cast<int>(i)), port(c.port), 2);
                    if (fd >= 0) SendText(fd, c.opening);
                }
                std::this_thread::sleep_for(10ms);
            }
            for (int& fd : fds) sim::close_fd(fd);
        });
        // The crowd's connections have their links to the controller (a control connection
        // makes one before it reads its command) and their first answers before the other RIP
        // comes: the controller holds a link for each of the 256, or its count of connections
        // holds still for 3 s (a refused connect is tried again after 1 s, then 2 s).
        for (int i = 0, last = -1, still = 0; i < 600 && still < 60 && last < kCrowd; ++i) {
            std::this_thread::sleep_for(50ms);
            const int now = controller.openConnections();
            still = now == last ? still + 1 : 0;
            last = now;
        }
        int served = 0;
        for (int i = 0; i < 10; ++i) {
            int fd = ConnectFrom("127.0.0.1", port(c.port), 10);
            served += fd >= 0 && c.served(fd);
            if (fd >= 0) {
                // Ended as a RIP ends it, waiting for the program to close its side: the next
                // connection never meets this one still counted for its address (on a loaded
                // machine the program may see a close made without waiting only later).
                ::shutdown(fd, SHUT_WR);
                char b[64];
                while (::recv(fd, b, sizeof b, 0) > 0) {
                }
            }
            sim::close_fd(fd);
        }
        EXPECT_EQ(served, 10) << c.what;
        stop = true;
        crowd.join();
    }
    child.Stop(SIGKILL, 10s);
    controller.stop();
    std::error_code ec;
    if (!::testing::Test::HasFailure()) fs::remove_all(ws, ec);
}

// A controller restart makes the RIP ports listen again while their connections go on: an
// address holding its cap of 4 status connections before the restart holds no more after it
// (a newcomer from it is refused; the port is the one it had), its four are still answered,
// and another address is served.
TEST(HostileClientsProcess, AnAddressHoldsNoMoreThanItsCapAcrossAControllerRestart) {
    const std::string program = std::string(VARNOLT_BINARY_DIR) + "/app/varnolt";
    if (!fs::exists(program)) GTEST_SKIP() << "varnolt not built";
    const fs::path ws = fs::temp_directory_path() / ("varnolt-restart-caps-" + std::to_string(::getpid()));
    fs::remove_all(ws);
    fs::create_directories(ws / "d");
    sim::SimController::Options options;
    options.modes = {sim::PrintModeRecord{}};
    options.info.address = "127.0.0.1";
    sim::SimController controller(options);
    ASSERT_TRUE(controller.start());
    boottest::VarnoltChild child(
        ws.string(),
        {"-headless", "-no_logs", "-ip:127.0.0.1", "-printer_port:" + std::to_string(controller.port_base()),
         "-rip_port:0", "-http_port:0"},
        {"ZR_DRIVE_D=" + (ws / "d").string()});
    ASSERT_TRUE(child.started());
    const auto ports = child.Ports(60s);
    ASSERT_EQ(ports.size(), 5u) << child.Output();
    ASSERT_TRUE(controller.waitBootConnections(1, 60s));
    const uint16_t status = static_cast<uint16_t>(ports.at("status"));

    std::vector<int> held;
    for (int i = 0; i < 4; ++i) {
        const int fd = ConnectFrom("127.0.0.2", status);
        ASSERT_TRUE(fd >= 0 && StatusLetters(fd)) << i;
        held.push_back(fd);
    }
    controller.flipToggle();
    // The status port listens again: said a second time.
    const std::string said = "RIP status port listening on TCP port ";
    std::vector<int> listened;
    for (int i = 0; i < 600 && listened.size() < 2; ++i) {
        listened.clear();
        const std::string out = child.Output();
        for (size_t at = out.find(said); at != std::string::npos; at = out.find(said, at + 1))
            listened.push_back(std::atoi(out.c_str() + at + said.size()));
        if (listened.size() < 2) std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(listened.size(), 2u) << child.Output();
    EXPECT_EQ(listened[1], status) << "the status port moved";

    int served = 0;
    for (int i = 0; i < 4; ++i) {
        int fd = ConnectFrom("127.0.0.2", status);
        served += fd >= 0 && StatusLetters(fd);
        sim::close_fd(fd);
    }
    EXPECT_EQ(served, 0) << "the address held more than its cap after the restart";
    int still = 0;
    for (int fd : held) still += StatusLetters(fd);
    EXPECT_EQ(still, 4) << "a connection of before the restart was ended";
    int other = ConnectFrom("127.0.0.3", status);
    EXPECT_TRUE(other >= 0 && StatusLetters(other));
    sim::close_fd(other);
    for (int& fd : held) sim::close_fd(fd);

    child.Stop(SIGKILL, 10s);
    controller.stop();
    std::error_code ec;
    if (!::testing::Test::HasFailure()) fs::remove_all(ws, ec);
}

// The n-th address of a crowd, each its own (127.0.<first + n / 200>.<1 + n % 200>).
std::string CrowdAddress(int first, int n) {
    return "127.0." + std::to_string(first + n / 200) + "." + std::to_string(1 + n % 200);
}

size_t StoredImages(const fs::path& store) {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(store / "source", ec)) n += e.path().extension() == ".image";
    return n;
}

// Crowds from many addresses on the RIP ports, one connection each: on the data port, connections
// that never answer the challenge, joined by more of them while a RIP sends eight jobs at once
// (each written whole before the RIP reads, sent again while it is not told stored); on the
// status port, connections idle after a request. Every job the RIP is told stored is in the
// store, every job is stored in the end, and a status request is answered. On the control port,
// a RIP relaying a long firmware block at 96 KB/s and one whose update is refused keep no other
// RIP's command waiting, and the refused one is closed while it still sends.
TEST(HostileClientsProcess, CrowdsFromManyAddressesNeitherCutNorKeepOutARip) {
    const std::string program = std::string(VARNOLT_BINARY_DIR) + "/app/varnolt";
    if (!fs::exists(program)) GTEST_SKIP() << "varnolt not built";
    const fs::path ws = fs::temp_directory_path() / ("varnolt-crowds-" + std::to_string(::getpid()));
    fs::remove_all(ws);
    fs::create_directories(ws / "d");

    sim::SimController::Options options;
    options.modes = {sim::PrintModeRecord{}};
    options.info.address = "127.0.0.1";
    sim::SimController controller(options);
    ASSERT_TRUE(controller.start());
    boottest::VarnoltChild child(
        ws.string(),
        {"-headless", "-no_logs", "-ip:127.0.0.1", "-printer_port:" + std::to_string(controller.port_base()),
         "-rip_port:0", "-http_port:0"},
        {"ZR_DRIVE_D=" + (ws / "d").string()});
    ASSERT_TRUE(child.started());
    const auto ports = child.Ports(60s);
    ASSERT_EQ(ports.size(), 5u) << child.Output();
    ASSERT_TRUE(controller.waitBootConnections(1, 60s));
    const auto port = [&](const char* what) { return static_cast<uint16_t>(ports.at(what)); };
    sim::SimRip rip("127.0.0.1", port("data"), port("status"), port("control"), port("discovery"));
    const fs::path store = ws / "d" / "Varnolt";

    constexpr int kJobs = 8;
    // Every slot but the RIP's taken by one unanswered connection per address.
    std::vector<int> crowd;
    for (int i = 0; i < kCrowd - kJobs; ++i) {
        const int fd = ConnectFrom(CrowdAddress(10, i), port("data"));
        ASSERT_GE(fd, 0) << i;
        uint8_t challenge[32];
        ASSERT_TRUE(sim::recv_all(fd, challenge, sizeof challenge)) << i;
        crowd.push_back(fd);
    }
    std::atomic<bool> jobsDone{false};
    std::atomic<int> newcomers{0};
    std::thread joining([&] {  // more of the crowd, from addresses of their own, while the jobs come
        for (int i = 0; i < 400 && !jobsDone; ++i) {
            const int fd = ConnectFrom(CrowdAddress(20, i), port("data"));
            if (fd < 0) continue;
            uint8_t challenge[32];
            if (sim::recv_all(fd, challenge, sizeof challenge)) ++newcomers;
            crowd.push_back(fd);
        }
    });
    std::atomic<int> toldStored{0};
    std::vector<std::thread> senders;
    for (int j = 0; j < kJobs; ++j) {
        senders.emplace_back([&, j] {
            sim::JobSpec order;
            order.name = "crowded " + std::to_string(j);
            order.width = 3000;
            order.height = 150;
            order.seed = static_cast<uint32_t>(j + 1);
            // Eight jobs at once from one address meet its cap of connections: a refused one
            // is sent again, as a RIP does, for up to 20 s.
            for (int attempt = 0; attempt < 200; ++attempt) {
                if (rip.sendJob(order)) {
                    ++toldStored;
                    return;
                }
                std::this_thread::sleep_for(100ms);
            }
        });
    }
    for (auto& t : senders) t.join();
    jobsDone = true;
    joining.join();
    EXPECT_GT(newcomers.load(), 0);
    EXPECT_EQ(toldStored.load(), kJobs);
    EXPECT_EQ(StoredImages(store), static_cast<size_t>(toldStored.load()))
        << "a job the RIP was told stored is not in the store";
    for (int& fd : crowd) sim::close_fd(fd);
    crowd.clear();

    for (int i = 0; i < kCrowd; ++i) {
        const int fd = ConnectFrom(CrowdAddress(30, i), port("status"));
        ASSERT_GE(fd, 0) << i;
        ASSERT_TRUE(StatusLetters(fd)) << i;
        crowd.push_back(fd);
    }
    {
        int fd = ConnectFrom("127.0.40.1", port("status"));
        EXPECT_TRUE(fd >= 0 && StatusLetters(fd)) << "status port";
        sim::close_fd(fd);
    }
    for (int& fd : crowd) sim::close_fd(fd);

    // Control port: the slow RIPs send at 96 KB/s.
    auto slowSender = [](int fd, std::atomic<bool>& stop, std::atomic<bool>& failed) {
        return std::thread([fd, &stop, &failed] {
            const std::vector<uint8_t> piece(6144, 0x5A);
            while (!stop) {
                if (!sim::send_all(fd, piece.data(), piece.size())) {
                    failed = true;
                    return;
                }
                std::this_thread::sleep_for(64ms);
            }
        });
    };
    auto begin = [](int fd, const char* word, uint32_t length) {
        auto field = Field(word);
        for (int b = 0; b < 4; ++b) field.push_back(static_cast<uint8_t>(length >> (8 * b)));
        return sim::send_all(fd, field.data(), field.size());
    };
    std::atomic<bool> stop{false}, relayFailed{false}, refusedFailed{false};
    int relaying = ConnectFrom("127.0.0.1", port("control"));
    ASSERT_GE(relaying, 0);
    ASSERT_TRUE(begin(relaying, "fw_update", 0xFFFF0000u));
    std::thread relay = slowSender(relaying, stop, relayFailed);
    int refused = ConnectFrom("127.0.0.1", port("control"));
    ASSERT_GE(refused, 0);
    ASSERT_TRUE(begin(refused, "vn_update", 0xFFFFFFFFu));
    std::thread refusedSend = slowSender(refused, stop, refusedFailed);
    uint8_t answer = 0xFF;
    EXPECT_TRUE(sim::recv_all(refused, &answer, 1));
    EXPECT_EQ(answer, 0);
    {
        // Another RIP's commands are answered within seconds.
        int other = ConnectFrom("127.0.0.1", port("control"), 10);
        EXPECT_TRUE(other >= 0 && ControlLocal(other) && ControlLocal(other)) << "control port held";
        sim::close_fd(other);
    }
    // The refused upload is closed while it is still sent.
    for (int i = 0; i < 100 && !refusedFailed; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(refusedFailed.load()) << "the refused upload is still read";
    EXPECT_FALSE(relayFailed.load());
    stop = true;
    relay.join();
    refusedSend.join();
    sim::close_fd(relaying);
    sim::close_fd(refused);

    child.Stop(SIGKILL, 10s);
    controller.stop();
    std::error_code ec;
    if (!::testing::Test::HasFailure()) fs::remove_all(ws, ec);
}

}  // namespace
