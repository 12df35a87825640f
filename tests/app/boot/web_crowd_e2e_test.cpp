// The varnolt program's web server under a crowd from a few addresses: log-in guesses past the
// pause, event streams, bodies that trickle in or never come, requests for the controller's
// pages when the controller does not answer. A visitor from another address is served, memory
// stays near the bodies' limit, and SIGTERM still ends the program cleanly, with the crowd
// connected.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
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

// Everything the program wrote to its log files in `folder`.
std::string LogText(const std::filesystem::path& folder) {
    std::string text;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder / "Logs", ec)) {
        if (e.path().extension() != ".log") continue;
        std::ifstream in(e.path(), std::ios::binary);
        text.append(std::istreambuf_iterator<char>(in), {});
    }
    return text;
}

// False once the peer has closed the connection (what it sent before is read and dropped).
bool StillOpen(int fd) {
    for (;;) {
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// The program started against a simulated controller on 127.0.0.1, whose port 80 nobody
// serves: requests outside the web root go there and get no answer.
struct RunningProgram {
    sim::SimController controller{sim::SimController::Options{}};
    boottest::TempWorkspace ws;
    std::unique_ptr<boottest::VarnoltChild> child;
    int port = 0;

    bool Start() {
        if (!controller.start()) return false;
        child = std::make_unique<boottest::VarnoltChild>(
            ws.path().string(),
            std::vector<std::string>{"-headless", "-ip:127.0.0.1",
                                     "-printer_port:" + std::to_string(controller.port_base()), "-rip_port:0",
                                     "-http_port:0"},
            std::vector<std::string>{"ZR_DRIVE_D=" + ws.drive().string()});
        if (!child->started()) return false;
        const auto ports = child->Ports(60s);
        if (ports.count("http") != 1) return false;
        port = ports.at("http");
        return true;
    }
    ~RunningProgram() { controller.stop(); }
};

// Every slot taken by POST heads whose bodies never come, from 4, 8 or 16 addresses: a visitor
// from another address is served every time (the crowd refilling what it lost in between), and
// the event stream of a user at a fifth address is not what makes room.
TEST(WebCrowd, AVisitorIsServedBesideBodilessPostsFromAFewAddresses) {
    RunningProgram program;
    ASSERT_TRUE(program.Start()) << (program.child ? program.child->Output() : "");
    const int port = program.port;

    const int stream = ConnectFrom("127.0.0.30", port);
    ASSERT_GE(stream, 0);
    ASSERT_TRUE(SendText(stream, "GET /varnolt/sse HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(stream, &c, 1, 0) == 1) head += c;
    ASSERT_NE(head.find(" 200 "), std::string::npos) << head;

    const std::string bodiless = "POST /varnolt/info HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n";
    constexpr int kSlots = 256;
    constexpr int kVisits = 10;
    for (const int addresses : {4, 8, 16}) {
        struct Member {
            std::string from;
            int fd;
        };
        std::vector<Member> crowd;
        for (int i = 0; i < kSlots; ++i) {
            const std::string from = "127.0.0." + std::to_string(2 + i % addresses);
            const int fd = ConnectFrom(from.c_str(), port);
            if (fd < 0) continue;
            SendText(fd, bodiless);
            crowd.push_back({from, fd});
        }
        int served = 0;
        for (int visit = 0; visit < kVisits; ++visit) {
            // The crowd takes back every slot it lost.
            for (Member& m : crowd) {
                if (StillOpen(m.fd)) continue;
                ::close(m.fd);
                m.fd = ConnectFrom(m.from.c_str(), port);
                if (m.fd >= 0) SendText(m.fd, bodiless);
            }
            const std::string line = StatusLine("127.0.0.40", port, "GET /varnolt/ HTTP/1.1\r\nHost: x\r\n\r\n");
            if (line.find(" 200 ") != std::string::npos) ++served;
        }
        EXPECT_EQ(served, kVisits) << addresses << " addresses";
        for (Member& m : crowd)
            if (m.fd >= 0) ::close(m.fd);
    }
    EXPECT_TRUE(StillOpen(stream)) << "the crowd took the event stream of another address";
    ::close(stream);
    EXPECT_EQ(program.child->Stop(SIGTERM, 20s), std::optional<int>(0)) << program.child->Output();
}

// Requests for the controller's pages, 40 in a row on each of 10 connections, while the
// controller's web server does not answer: SIGTERM ends the program cleanly (status 0: the log
// stopped and the parameters saved; the RIP connections and the saves ended in order), not by
// the forced end 30 s later.
TEST(WebCrowd, SigtermEndsTheProgramWhileForwardedRequestsWaitForTheController) {
    RunningProgram program;
    ASSERT_TRUE(program.Start()) << (program.child ? program.child->Output() : "");
    std::string pipelined;
    for (int i = 0; i < 40; ++i) pipelined += "GET /outside/" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<int> clients;
    for (int i = 0; i < 10; ++i) {
        const int fd = ConnectFrom("127.0.0.2", program.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendText(fd, pipelined));
        clients.push_back(fd);
    }
    // The first answer comes once the first forward gave up: the rest wait behind it.
    std::string got;
    char buf[4096];
    for (ssize_t n; got.find("\r\n") == std::string::npos && (n = ::recv(clients[0], buf, sizeof buf, 0)) > 0;)
        got.append(buf, static_cast<size_t>(n));
    EXPECT_NE(got.find("HTTP/1.1 "), std::string::npos) << got;

    EXPECT_EQ(program.child->Stop(SIGTERM, 20s), std::optional<int>(0)) << program.child->Output();
    const std::string log = LogText(program.ws.path());
    EXPECT_NE(log.find("RIP connections ended"), std::string::npos) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_EQ(log.find("did not end"), std::string::npos) << "a save was cut short";
    for (int fd : clients) ::close(fd);
}

// Resident size of a process in bytes (0 when unknown).
int64_t ResidentBytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    return 0;
}

// Slow bodies from four addresses, each 600 KB into 60 MB announced: what the program holds for
// them stays near the 128 MiB all bodies may hold, whatever sizes they stopped at.
TEST(WebCrowd, ResidentMemoryFollowsTheBodiesReceived) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory and quarantine make the resident size no measure";
#endif
    RunningProgram program;
    ASSERT_TRUE(program.Start()) << (program.child ? program.child->Output() : "");
    // Settled after start-up: the first pages served once.
    for (int i = 0; i < 3; ++i) StatusLine("127.0.0.40", program.port, "GET /varnolt/ HTTP/1.1\r\nHost: x\r\n\r\n");
    const int64_t base = ResidentBytes(program.child->pid());
    ASSERT_GT(base, 0);

    const std::string head = "POST /varnolt/info HTTP/1.1\r\nHost: x\r\nContent-Length: 60000000\r\n\r\n";
    const std::string piece(600 * 1024, 'b');
    std::vector<int> crowd;
    int64_t peak = base;
    for (int wave = 0; wave < 2; ++wave) {
        for (int i = 0; i < 256; ++i) {
            const std::string from = "127.0.0." + std::to_string(2 + i % 4);
            const int fd = ConnectFrom(from.c_str(), program.port);
            if (fd < 0) continue;
            SendText(fd, head);
            SendText(fd, piece);
            crowd.push_back(fd);
            if (i % 16 == 15) peak = std::max(peak, ResidentBytes(program.child->pid()));
        }
        std::this_thread::sleep_for(500ms);
        peak = std::max(peak, ResidentBytes(program.child->pid()));
        for (int fd : crowd) ::close(fd);
        crowd.clear();
        std::this_thread::sleep_for(500ms);
    }
    const int64_t cap = 128LL << 20;
    EXPECT_LT(peak - base, cap + (64LL << 20)) << "resident " << (base >> 20) << " MiB before, peak " << (peak >> 20)
                                              << " MiB";
    EXPECT_EQ(program.child->Stop(SIGTERM, 20s), std::optional<int>(0)) << program.child->Output();
}

}  // namespace
