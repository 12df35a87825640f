// Hostile clients against the varnolt program itself (a child process between the simulated
// peers): on every port a crowd of clients that connect and then hold their connections idle,
// and a well-behaved client that is still served; announced HTTP bodies that never come cost
// no memory; two different body lengths are refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "printserver/rip/challenge.h"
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
    boottest::VarnoltChild child(ws.string(),
                                 {"-headless", "-no_logs", "-ip:127.0.0.1",
                                  "-printer_port:" + std::to_string(controller.port_base()), "-rip_port:0",
                                  "-http_port:0"},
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
        {"HTTP: bodies announced and never sent", "http", 10,
         [&](int fd) { return SendText(fd, announced); },
         [&] { return HttpStatusLine(port("http"), httpGet).find(" 200 ") != std::string::npos; }},
    };
    for (const auto& c : cases) {
        const long before = ResidentKb(child.pid());
        std::vector<int> crowd;
        for (int i = 0; i < c.crowd; ++i) {
            int fd = Connect(port(c.port));
            ASSERT_GE(fd, 0) << c.what << " #" << i;
            crowd.push_back(fd);
            ASSERT_TRUE(c.holdIdle(fd)) << c.what << " #" << i;
        }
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

}  // namespace
