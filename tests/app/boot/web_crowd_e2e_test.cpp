// The varnolt program's web server under a crowd from a few addresses: log-in guesses past the
// pause, event streams and bodies that trickle in. A visitor from another address is served,
// and SIGTERM still ends the program cleanly, with the crowd connected.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "boot_fixture.h"
#include "tests/support/varnolt_child.h"
#include "tools/simpeers/sim_controller.h"

namespace {

using namespace std::chrono_literals;

// A loopback connection from the given local address (every 127.x.y.z is loopback); its
// receives and sends give up after 10 s. -1 on failure.
int ConnectFrom(const char* from, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool SendText(int fd, const std::string& text) {
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// The status line of the answer to one request (empty when none came).
std::string StatusLine(const char* from, int port, const std::string& request) {
    const int fd = ConnectFrom(from, port);
    if (fd < 0) return {};
    std::string got;
    if (SendText(fd, request)) {
        char buf[4096];
        for (ssize_t n; got.find("\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
            got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return got.substr(0, got.find("\r\n"));
}

TEST(WebCrowd, AVisitorIsServedAndSigtermEndsTheProgramWithTheCrowdConnected) {
    sim::SimController controller(sim::SimController::Options{});
    ASSERT_TRUE(controller.start());
    boottest::TempWorkspace ws;
    boottest::VarnoltChild child(
        ws.path().string(),
        {"-headless", "-ip:127.0.0.1", "-printer_port:" + std::to_string(controller.port_base()),
         "-rip_port:0", "-http_port:0"},
        {"ZR_DRIVE_D=" + ws.drive().string()});
    ASSERT_TRUE(child.started());
    const auto ports = child.Ports(60s);
    ASSERT_EQ(ports.count("http"), 1u) << child.Output();
    const int port = ports.at("http");

    const std::string guess =
        "GET /varnolt/info HTTP/1.1\r\nHost: x\r\nAuthorization: Basic YWRtaW46d3Jvbmc=\r\n\r\n";  // admin:wrong
    for (int i = 0; i < 5; ++i) EXPECT_NE(StatusLine("127.0.0.2", port, guess), "") << i;

    // The crowd: guesses past the pause, three in a row on each of 300 connections; event
    // streams; bodies announced large that trickle.
    struct Part {
        const char* from;
        int count;
        std::string opening;
    } parts[] = {
        {"127.0.0.2", 300, guess + guess + guess},
        {"127.0.0.3", 300, "GET /varnolt/sse HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"127.0.0.4", 300,
         "POST /varnolt/info HTTP/1.1\r\nHost: x\r\nContent-Length: 60000000\r\n\r\n" +
             std::string(4096, 'b')},
    };
    std::vector<int> crowd;
    for (const Part& p : parts)
        for (int i = 0; i < p.count; ++i) {
            const int fd = ConnectFrom(p.from, port);
            if (fd < 0) continue;
            SendText(fd, p.opening);
            crowd.push_back(fd);
        }

    // Connections are accepted in turn: the visitor comes after the whole crowd.
    EXPECT_NE(StatusLine("127.0.0.5", port, "GET /varnolt/ HTTP/1.1\r\nHost: x\r\n\r\n").find(" 200 "),
              std::string::npos);

    EXPECT_EQ(child.Stop(SIGTERM, 20s), std::optional<int>(0)) << child.Output();
    for (int fd : crowd) ::close(fd);
    controller.stop();
}

}  // namespace
