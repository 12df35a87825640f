// The varnolt program's web server under a crowd from a few addresses: log-in guesses past the
// pause, event streams, bodies that trickle in or never come, requests for the controller's
// pages when the controller does not answer. A visitor from another address is served, memory
// stays near the bodies' limit, and SIGTERM still ends the program cleanly, with the crowd
// connected.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "boot_fixture.h"
#include "tests/support/connect_from.h"
#include "tests/support/slowdown.h"
#include "tests/support/varnolt_child.h"
#include "tools/simpeers/sim_controller.h"
#include "tools/simpeers/sim_rip.h"

namespace {

using namespace std::chrono_literals;

// A loopback connection from the given local address (every 127.x.y.z is loopback); its
// receives and sends give up after 10 s. -1 on failure.
// The time the program may take to end after SIGTERM with a crowd connected (a sanitizer's
// build ends many times slower).
constexpr auto kEndWait = 20s * testsupport::kSlowdown;

int ConnectFrom(const char* from, int port) {
    return testsupport::ConnectFrom(from, port, 10 * testsupport::kSlowdown);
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

    EXPECT_EQ(child.Stop(SIGTERM, kEndWait), std::optional<int>(0)) << child.Output();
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

// Crowds of hundreds of connections stay within the program's caps only when its open-file
// limit may be raised far enough: under a lower hard limit it refuses them, as it says at start.
#define SKIP_WITHOUT_ROOM_FOR_CROWDS()                                                               \
    do {                                                                                             \
        rlimit files{};                                                                              \
        ::getrlimit(RLIMIT_NOFILE, &files);                                                          \
        if (files.rlim_max != RLIM_INFINITY && files.rlim_max < 4096)                                \
            GTEST_SKIP() << "crowds of hundreds need a hard open-file limit of 4096; here it is "    \
                         << files.rlim_max;                                                          \
    } while (false)

// Every slot taken by POST heads whose bodies never come, from 4, 8 or 16 addresses: a visitor
// from another address is served every time (the crowd refilling what it lost in between), and
// the event stream of a user at a fifth address is not what makes room.
TEST(WebCrowd, AVisitorIsServedBesideBodilessPostsFromAFewAddresses) {
    SKIP_WITHOUT_ROOM_FOR_CROWDS();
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
            const std::string line =
                StatusLine("127.0.0.40", port, "GET /varnolt/ HTTP/1.1\r\nHost: x\r\n\r\n");
            if (line.find(" 200 ") != std::string::npos) ++served;
        }
        EXPECT_EQ(served, kVisits) << addresses << " addresses";
        for (Member& m : crowd)
            if (m.fd >= 0) ::close(m.fd);
    }
    EXPECT_TRUE(StillOpen(stream)) << "the crowd took the event stream of another address";
    ::close(stream);
    EXPECT_EQ(program.child->Stop(SIGTERM, kEndWait), std::optional<int>(0)) << program.child->Output();
}

// The n-th address of a crowd, each its own: 127.<first>.<n / 200>.<1 + n % 200>.
std::string CrowdAddress(int first, int n) {
    return "127." + std::to_string(first) + "." + std::to_string(n / 200) + "." + std::to_string(1 + n % 200);
}

const char* const kPageRequest = "GET /varnolt/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// The whole answer to kPageRequest read from `fd` (which it closes), sent when `sent`; empty
// when no whole answer came.
std::string WholeAnswerOn(int fd, bool sent) {
    std::string got;
    if (sent) {
        char buf[65536];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    const size_t end = got.find("\r\n\r\n");
    const size_t length = got.find("Content-Length: ");
    if (got.rfind("HTTP/1.1 200 ", 0) != 0 || end == std::string::npos || length == std::string::npos)
        return {};
    if (got.size() - end - 4 != std::stoul(got.substr(length + 16))) return {};
    return got;
}

// The whole answer to one request on a fresh connection from `from`, sent `delay` after the
// connect; empty when no whole answer came.
std::string WholeAnswer(const std::string& from, int port, std::chrono::milliseconds delay = 0ms) {
    const int fd = ConnectFrom(from.c_str(), port);
    if (fd < 0) return {};
    std::this_thread::sleep_for(delay);
    return WholeAnswerOn(fd, SendText(fd, kPageRequest));
}

// Reads an event stream's answer head; true when the stream opened.
bool StreamOpened(int fd) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
    return head.find(" 200 ") != std::string::npos;
}

// Crowds of many addresses, each address holding little: a visitor is served every time, and
// no connection of the crowd or of the visitor is ended to make room.
TEST(WebCrowd, EveryCrowdOfManyAddressesLeavesAVisitorServed) {
    SKIP_WITHOUT_ROOM_FOR_CROWDS();
    RunningProgram program;
    ASSERT_TRUE(program.Start()) << (program.child ? program.child->Output() : "");
    const int port = program.port;

    // 256 addresses, each holding one request body that trickles.
    {
        std::vector<int> crowd;
        for (int i = 0; i < 256; ++i) {
            const int fd = ConnectFrom(CrowdAddress(1, i).c_str(), port);
            ASSERT_GE(fd, 0) << i;
            SendText(fd, "POST /varnolt/info HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
                             std::string(1024, 'b'));
            crowd.push_back(fd);
        }
        int served = 0;
        for (int visit = 0; visit < 10; ++visit) served += !WholeAnswer("127.0.0.40", port).empty();
        EXPECT_EQ(served, 10) << "256 addresses x one slow body";
        int open = 0;
        for (int fd : crowd) open += StillOpen(fd);
        EXPECT_EQ(open, 256) << "a slow body was ended for a visitor";
        for (int fd : crowd) ::close(fd);
    }

    // A visitor whose own event stream is open, beside 255 addresses holding one stream each.
    {
        const int own = ConnectFrom("127.0.0.41", port);
        ASSERT_GE(own, 0);
        ASSERT_TRUE(SendText(own, "GET /varnolt/sse HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(StreamOpened(own));
        std::vector<int> crowd;
        for (int i = 0; i < 255; ++i) {
            const int fd = ConnectFrom(CrowdAddress(2, i).c_str(), port);
            ASSERT_GE(fd, 0) << i;
            SendText(fd, "GET /varnolt/sse HTTP/1.1\r\nHost: x\r\n\r\n");
            EXPECT_TRUE(StreamOpened(fd)) << i;
            crowd.push_back(fd);
        }
        int served = 0;
        for (int visit = 0; visit < 10; ++visit) served += !WholeAnswer("127.0.0.41", port).empty();
        EXPECT_EQ(served, 10) << "a visitor with its stream beside 255 one-stream addresses";
        EXPECT_TRUE(StillOpen(own));
        ::close(own);

        // The crowd's streams reconnecting all the while: a fresh visitor whose request follows
        // its connect by 20 ms gets every answer whole. A sanitizer's build starts each
        // connection's thread many times slower than the crowd queues its requests, so there the
        // visitor waits its turn behind thousands of them: a measure of that build's speed.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        std::atomic<bool> stop{false};
        std::thread churn([&] {
            for (size_t i = 0; !stop; i = (i + 1) % crowd.size()) {
                ::close(crowd[i]);
                crowd[i] = ConnectFrom(CrowdAddress(2, static_cast<int>(i)).c_str(), port);
                if (crowd[i] >= 0) SendText(crowd[i], "GET /varnolt/sse HTTP/1.1\r\nHost: x\r\n\r\n");
            }
        });
        int whole = 0;
        for (int visit = 0; visit < 20; ++visit) whole += !WholeAnswer("127.0.0.42", port, 20ms).empty();
        stop = true;
        churn.join();
        EXPECT_EQ(whole, 20) << "a fresh visitor in a stream crowd";
#endif
        for (int fd : crowd)
            if (fd >= 0) ::close(fd);
    }
    EXPECT_EQ(program.child->Stop(SIGTERM, kEndWait), std::optional<int>(0)) << program.child->Output();
}

// Counts the whole answers with status 200 in what one connection received, answer after
// answer; stops at the first that is not whole.
int WholeAnswersIn(const std::string& got) {
    int whole = 0;
    for (size_t at = 0; at < got.size(); ++whole) {
        const size_t end = got.find("\r\n\r\n", at);
        const size_t length = got.find("Content-Length: ", at);
        if (got.compare(at, 5, "HTTP/") != 0 || got.compare(at + 8, 5, " 200 ") != 0 ||
            end == std::string::npos || length == std::string::npos || length > end)
            break;
        at = end + 4 + std::stoul(got.substr(length + 16));
        if (at > got.size()) break;
    }
    return whole;
}

// An address at its cap of 16 web connections: fifteen event streams, and one that sent a
// series of HTTP/1.0 requests and half-closed, reading none of the answers yet (more than the
// largest send buffer the system gives a socket, so they are still owed). The address's 17th
// connection is refused with 503, and the half-closed one gets every answer whole.
TEST(WebCrowd, AHalfClosedRequestAtItsAddressCapIsAnsweredAndTheNextNewcomerRefused) {
    RunningProgram program;
    ASSERT_TRUE(program.Start()) << (program.child ? program.child->Output() : "");
    const char* const from = "127.0.0.70";
    const std::string page = "GET /varnolt/parms.html HTTP/1.0\r\n";
    size_t answerSize = 0;
    {
        const int fd = ConnectFrom("127.0.0.71", program.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendText(fd, page + "\r\n"));
        char buf[65536];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answerSize += static_cast<size_t>(n);
        ::close(fd);
    }
    ASSERT_GT(answerSize, 1000u);
    size_t sendBufferMax = 4 << 20;  // the system's bound of a socket's send buffer
    {
        std::ifstream wmem("/proc/sys/net/ipv4/tcp_wmem");
        size_t least = 0, initial = 0;
        wmem >> least >> initial >> sendBufferMax;
    }
    const int requests = static_cast<int>((sendBufferMax + (1 << 20)) / answerSize) + 1;
    std::vector<int> streams;
    for (int i = 0; i < 15; ++i) {
        const int fd = ConnectFrom(from, program.port);
        ASSERT_GE(fd, 0) << i;
        ASSERT_TRUE(SendText(fd, "GET /varnolt/sse HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(StreamOpened(fd)) << i;
        streams.push_back(fd);
    }
    // A small receive buffer, set before the connect: the answers soon wait for the client.
    const int owed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(owed, 0);
    const int small = 4096;
    ::setsockopt(owed, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const timeval limit{10, 0};
    ::setsockopt(owed, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in local{}, to{};
    local.sin_family = to.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(program.port));
    ASSERT_EQ(::bind(owed, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    ASSERT_EQ(::connect(owed, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    std::string series;
    for (int i = 1; i < requests; ++i) series += page + "Connection: keep-alive\r\n\r\n";
    series += page + "\r\n";
    ASSERT_TRUE(SendText(owed, series));
    ::shutdown(owed, SHUT_WR);
    pollfd answering{owed, POLLIN, 0};
    ASSERT_EQ(::poll(&answering, 1, 10000), 1) << "no answer began";

    EXPECT_NE(StatusLine(from, program.port, kPageRequest).find(" 503 "), std::string::npos)
        << "the address's 17th was not refused";
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = ::recv(owed, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(owed);
    EXPECT_EQ(WholeAnswersIn(got), requests) << got.size() << " bytes received";
    for (int fd : streams) ::close(fd);
    EXPECT_EQ(program.child->Stop(SIGTERM, kEndWait), std::optional<int>(0)) << program.child->Output();
}

// The program started under an open-file limit of 1024 (soft only, which it raises; or hard as
// well, which leaves each port a smaller cap, said once on stderr), while 64 addresses hold 16
// idle web connections each: a RIP's job is stored, and a fresh visitor is answered (its page,
// or 503 when the crowd holds the web port's whole cap), never left in silence. SIGTERM still
// ends the program cleanly.
TEST(WebCrowd, UnderALowOpenFileLimitARipJobIsStoredAndAVisitorAnsweredBesideACrowd) {
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max < 1024 + 64 * 16)
        GTEST_SKIP() << "the crowd needs more descriptors than this test may open";
    if (own.rlim_cur < 1024 + 64 * 16) {
        own.rlim_cur = own.rlim_max;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
    }
    for (const bool hardToo : {false, true}) {
        SCOPED_TRACE(hardToo ? "soft and hard limit 1024" : "soft limit 1024");
        rlimit files = own;
        files.rlim_cur = 1024;
        if (hardToo) files.rlim_max = 1024;
        sim::SimController::Options options;
        options.modes = {sim::PrintModeRecord{}};  // what the simulated RIP sends
        options.info.address = "127.0.0.1";
        sim::SimController controller(options);
        ASSERT_TRUE(controller.start());
        boottest::TempWorkspace ws;
        boottest::VarnoltChild child(
            ws.path().string(),
            {"-headless", "-ip:127.0.0.1", "-printer_port:" + std::to_string(controller.port_base()),
             "-rip_port:0", "-http_port:0"},
            {"ZR_DRIVE_D=" + ws.drive().string()}, &files);
        ASSERT_TRUE(child.started());
        const auto ports = child.Ports(60s);
        ASSERT_EQ(ports.size(), 5u) << child.Output();
        ASSERT_TRUE(controller.waitBootConnections(1, 60s));
        const int web = ports.at("http");

        std::vector<int> crowd;
        for (int i = 0; i < 64 * 16; ++i) {
            const int fd = ConnectFrom(CrowdAddress(6, i / 16).c_str(), web);
            if (fd >= 0) crowd.push_back(fd);
        }
        sim::SimRip rip("127.0.0.1", static_cast<uint16_t>(ports.at("data")),
                        static_cast<uint16_t>(ports.at("status")), static_cast<uint16_t>(ports.at("control")),
                        static_cast<uint16_t>(ports.at("discovery")));
        auto job = std::async(std::launch::async, [&rip] { return rip.sendJob(sim::JobSpec{}).has_value(); });
        const std::string visitor = StatusLine("127.0.0.44", web, kPageRequest);
        EXPECT_TRUE(visitor.find(" 200 ") != std::string::npos || visitor.find(" 503 ") != std::string::npos)
            << "the visitor got \"" << visitor << "\"";
        const bool jobEnded = job.wait_for(60s) == std::future_status::ready;
        if (!jobEnded) child.Stop(SIGKILL, 10s);  // ends the RIP's wait for its challenge
        EXPECT_TRUE(job.get() && jobEnded) << "the RIP's job was not stored";
        if (jobEnded) {
            EXPECT_EQ(child.Stop(SIGTERM, kEndWait), std::optional<int>(0)) << child.Output();
        }
        if (hardToo) {
            const std::string err = child.Output(true);
            size_t said = 0;
            for (size_t at = err.find("open-file limit 1024: at most "); at != std::string::npos;
                 at = err.find("open-file limit 1024: at most ", at + 1))
                ++said;
            EXPECT_EQ(said, 1u) << err;
        }
        for (int fd : crowd) ::close(fd);
        controller.stop();
    }
}

// The program's side of connections to `port` from 127.5.x.y in one of `states` (the kernel's
// codes: "01" established, "03" handshake not yet complete), as the kernel's table lists them.
int FifthCrowdIn(int port, std::initializer_list<const char*> states) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the header
    int n = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const size_t colon = local.find(':');
        if (colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
        // Addresses are listed as the 32-bit word in memory order: 127.5.x.y reads "yyxx057F".
        if (remote.size() < 8 || remote.compare(4, 4, "057F") != 0) continue;
        for (const char* wanted : states) n += state == wanted;
    }
    return n;
}

// True when every thread of the process is stopped by a signal.
bool EveryThreadStopped(pid_t pid) {
    std::error_code ec;
    int threads = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream stat(task.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const size_t end = text.rfind(')');  // the state follows the thread's name
        if (end == std::string::npos || end + 2 >= text.size() || text[end + 2] != 'T') return false;
        ++threads;
    }
    return !ec && threads > 0;
}

// Thousands of clients connect and leave again while the program takes nothing (held by a
// stop signal), filling the web port's listen queue; fresh visitors queued behind them are
// all served within their wait, and none of the gone connections is taken up.
TEST(WebCrowd, VisitorsQueuedBehindConnectionsWhoseClientsLeftAreServed) {
    RunningProgram program;
    ASSERT_TRUE(program.Start()) << (program.child ? program.child->Output() : "");
    const int port = program.port;
    constexpr int kGone = 3000;
    constexpr int kVisitors = 10;
    ASSERT_EQ(::kill(program.child->pid(), SIGSTOP), 0);
    // The signal is sent at once but a thread stops only when next it runs: on a busy machine
    // the accept thread could still take up a connection whose client is there.
    const auto stopBy = std::chrono::steady_clock::now() + 20s;
    while (!EveryThreadStopped(program.child->pid()) && std::chrono::steady_clock::now() < stopBy)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(EveryThreadStopped(program.child->pid()));
    int gone = 0;
    for (int i = 0; i < kGone; ++i) {
        const int fd = ConnectFrom(CrowdAddress(5, i).c_str(), port);
        if (fd < 0) continue;
        ::close(fd);
        ++gone;
    }
    // Every client's end has reached the program's side before it runs again (on a busy
    // machine the last ends may still be on their way as the closes return).
    const auto until = std::chrono::steady_clock::now() + 20s;
    // The table is read while other connections of the machine come and go, and such a read
    // may miss an entry: none is left only when three reads in a row find none.
    int clear = 0;
    while (clear < 3 && std::chrono::steady_clock::now() < until) {
        clear = FifthCrowdIn(port, {"01", "03"}) == 0 ? clear + 1 : 0;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(clear, 3);
    std::vector<std::pair<int, bool>> visitors;
    for (int i = 0; i < kVisitors; ++i) {
        const int fd = ConnectFrom("127.0.0.43", port);
        if (fd >= 0) visitors.emplace_back(fd, SendText(fd, kPageRequest));
    }
    ASSERT_EQ(::kill(program.child->pid(), SIGCONT), 0);
    int served = 0;
    for (const auto& [fd, sent] : visitors) served += !WholeAnswerOn(fd, sent).empty();
    EXPECT_EQ(gone, kGone);
    EXPECT_EQ(served, kVisitors) << "fresh visitors behind " << gone << " gone connections";
    EXPECT_EQ(program.child->Stop(SIGTERM, kEndWait), std::optional<int>(0)) << program.child->Output();
    // What the program says it closed unserved: every gone connection, and nothing else.
    const std::string log = LogText(program.ws.path());
    const std::string said = " connections closed unserved";
    long closedUnserved = 0;
    for (size_t at = 0; (at = log.find(said, at)) != std::string::npos; at += said.size()) {
        const size_t start = log.find_last_not_of("0123456789", at - 1) + 1;
        if (start < at) closedUnserved += std::stol(log.substr(start, at - start));
    }
    EXPECT_EQ(closedUnserved, gone);
}

// The controller's web server (127.0.0.77:80 here) does not answer: its listen queue is full,
// so a connect to it waits. One address sends requests for its pages on 256 connections; a
// visitor at another address is served every time.
TEST(WebCrowd, ForwardsFromOneAddressToASilentControllerLeaveAVisitorServed) {
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    int on = 1;
    ::setsockopt(silent, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(80);
    ::inet_pton(AF_INET, "127.0.0.77", &at.sin_addr);
    if (::bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(silent, 0) != 0) {
        ::close(silent);
        GTEST_SKIP() << "cannot listen on 127.0.0.77:80 (needs privilege): " << std::strerror(errno);
    }
    std::vector<int> filling;  // fill the listen queue: later connects get no answer
    for (int i = 0; i < 3; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
        filling.push_back(fd);
    }
    std::this_thread::sleep_for(200ms);

    boottest::TempWorkspace ws;
    boottest::VarnoltChild child(
        ws.path().string(), {"-headless", "-no_printer", "-ip:127.0.0.77", "-rip_port:0", "-http_port:0"},
        {"ZR_DRIVE_D=" + ws.drive().string()});
    ASSERT_TRUE(child.started());
    const auto ports = child.Ports(60s);
    ASSERT_EQ(ports.count("http"), 1u) << child.Output();
    const int port = ports.at("http");

    std::string pipelined;
    for (int i = 0; i < 40; ++i)
        pipelined += "GET /outside/" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<int> crowd;
    for (int i = 0; i < 256; ++i) {
        const int fd = ConnectFrom("127.0.0.2", port);
        if (fd < 0) continue;
        SendText(fd, pipelined);
        crowd.push_back(fd);
    }
    int served = 0;
    for (int visit = 0; visit < 10; ++visit) served += !WholeAnswer("127.0.0.40", port).empty();
    EXPECT_EQ(served, 10);
    EXPECT_EQ(child.Stop(SIGTERM, kEndWait), std::optional<int>(0)) << child.Output();
    for (int fd : crowd) ::close(fd);
    for (int fd : filling) ::close(fd);
    ::close(silent);
}

// "Connection: close" and HTTP/1.0 without keep-alive: the connection ends after the answer;
// HTTP/1.0 with keep-alive and HTTP/1.1 stay open.
TEST(WebCrowd, ConnectionsEndAfterTheAnswerWhenTheClientAsks) {
    RunningProgram program;
    ASSERT_TRUE(program.Start()) << (program.child ? program.child->Output() : "");
    struct Case {
        const char* request;
        bool ends;
    } cases[] = {
        {"GET /varnolt/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true},
        {"GET /varnolt/ HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, Close\r\n\r\n", true},
        {"GET /varnolt/ HTTP/1.0\r\n\r\n", true},
        {"GET /varnolt/ HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
        {"GET /varnolt/ HTTP/1.1\r\nHost: x\r\n\r\n", false},
    };
    int right = 0;
    for (const Case& c : cases) {
        const int fd = ConnectFrom("127.0.0.50", program.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendText(fd, c.request));
        // Whatever comes within 3 s, and whether the program ended the connection by then.
        std::string got;
        bool ended = false;
        const auto until = std::chrono::steady_clock::now() + 3s;
        while (!ended && std::chrono::steady_clock::now() < until) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            char buf[65536];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                ended = true;
            else
                got.append(buf, static_cast<size_t>(n));
        }
        const bool answered = got.find(" 200 ") != std::string::npos;
        EXPECT_TRUE(answered && ended == c.ends) << c.request << ": ended " << ended;
        right += answered && ended == c.ends;
        ::close(fd);
    }
    EXPECT_EQ(right, 5);
    EXPECT_EQ(program.child->Stop(SIGTERM, kEndWait), std::optional<int>(0)) << program.child->Output();
}

// A flood of distinct requests for missing pages from one address, then three failed log-ins
// from another: the log holds the address's first 20 lines and a line counting the rest, and
// every failed log-in; so no client can rotate the record of failed log-ins out of the folder.
TEST(WebCrowd, FailedLogInsAreKeptThroughAFloodOfDistinctRequests) {
    RunningProgram program;
    ASSERT_TRUE(program.Start()) << (program.child ? program.child->Output() : "");
    const int fd = ConnectFrom("127.0.0.60", program.port);
    ASSERT_GE(fd, 0);
    constexpr int kFlood = 2000;
    std::thread reader([fd] {
        char buf[65536];
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
    });
    for (int i = 0; i < kFlood; ++i)
        ASSERT_TRUE(
            SendText(fd, "GET /varnolt/missing-" + std::to_string(i) + ".css HTTP/1.1\r\nHost: x\r\n\r\n"));
    SendText(fd, "GET /varnolt/last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    reader.join();
    ::close(fd);
    const std::string guess =
        "GET /varnolt/info HTTP/1.1\r\nHost: x\r\nAuthorization: Basic YWRtaW46d3Jvbmc=\r\n\r\n";  // admin:wrong
    for (int i = 0; i < 3; ++i) EXPECT_NE(StatusLine("127.0.0.61", program.port, guess), "") << i;
    EXPECT_EQ(program.child->Stop(SIGTERM, kEndWait), std::optional<int>(0)) << program.child->Output();
    const std::string log = LogText(program.ws.path());
    auto count = [&log](const std::string& what) {
        int n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
        return n;
    };
    // The address's 20 lines: its connection accepted, then its first 19 missing pages.
    EXPECT_EQ(count("/missing-"), 19) << log.substr(0, 4000);
    EXPECT_EQ(count("lines of clients' requests left out"), 1);
    EXPECT_EQ(count("log-in failed from 127.0.0.61"), 3);
}

// The first web administrator made in `folder` ("-create_admin:NAME", the password on
// standard input), the program given 30 s to end; true when it made it.
bool CreateAdministrator(const std::filesystem::path& folder, const std::string& name,
                         const std::string& password) {
    const std::string program = std::string(VARNOLT_BINARY_DIR) + "/app/varnolt";
    std::string arg = "-create_admin:" + name;
    char* argv[] = {const_cast<char*>(program.c_str()), arg.data(), nullptr};
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(in[0], 0);
        ::dup2(quiet, 1);
        ::dup2(quiet, 2);
        if (::chdir(folder.c_str()) == 0) ::execv(program.c_str(), argv);
        ::_exit(127);
    }
    ::close(in[0]);
    const std::string line = password + "\n";
    if (pid > 0) (void)!::write(in[1], line.data(), line.size());
    ::close(in[1]);
    if (pid < 0) return false;
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Parameter changes (and a value refused) made by the administrator right after a flood of page
// loads, from the administrator's own address and then from 12 others: each is answered and has
// its line in the log, though the loads used up the lines the flooding addresses, and all
// addresses together, may make.
TEST(WebCrowd, ParameterChangesAreLoggedThroughAFloodOfPageLoads) {
    RunningProgram program;
    ASSERT_TRUE(CreateAdministrator(program.ws.path(), "chief", "first-pass"));
    ASSERT_TRUE(program.Start()) << (program.child ? program.child->Output() : "");
    const std::string credentials = "Authorization: Basic Y2hpZWY6Zmlyc3QtcGFzcw==\r\n";  // chief:first-pass
    const std::string load = "GET /varnolt/info HTTP/1.1\r\nHost: x\r\n" + credentials + "\r\n";
    auto set = [&](const std::string& value) {
        return "GET /varnolt/set_parm?Settings.Printing.ImagePreload=" + value + " HTTP/1.1\r\nHost: x\r\n" +
               credentials + "X-Varnolt-Request: 1\r\n\r\n";
    };
    std::vector<std::string> others;
    for (int i = 1; i <= 12; ++i) others.push_back("127.0.1." + std::to_string(i));
    struct Phase {
        const char* what;
        std::vector<std::string> flooding;
        const char* administrator;
        std::vector<std::string> values;  // the last one refused
    } phases[] = {
        {"the administrator's own loads",
         {"127.0.0.70"},
         "127.0.0.70",
         {"301", "302", "303", "304", "99999"}},
        {"12 other addresses' loads", others, "127.0.0.71", {"311", "312", "313", "314", "99999"}},
    };
    for (const Phase& phase : phases) {
        for (const std::string& from : phase.flooding)
            for (int i = 0; i < 25; ++i)
                ASSERT_EQ(StatusLine(from.c_str(), program.port, load), "HTTP/1.1 200 OK") << phase.what;
        for (const std::string& value : phase.values)
            EXPECT_EQ(StatusLine(phase.administrator, program.port, set(value)), "HTTP/1.1 200 OK")
                << phase.what << ": " << value;
    }
    // A value set back and forth, many more times than a repeated line may print at once, while
    // 200 addresses flood the RIP discovery port (anybody may, without an account): each change
    // is a line of its own, and the requests' own lines stay bounded.
    const int discovery = program.child->Ports(1s).at("discovery");
    std::atomic<bool> flooding{true};
    std::atomic<long> datagrams{0};
    std::thread flood([&] {
        std::vector<int> senders;
        for (int i = 0; i < 200; ++i) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl(0x7f000200u + static_cast<uint32_t>(i));  // 127.0.2.i
            if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0)
                senders.push_back(fd);
            else if (fd >= 0)
                ::close(fd);
        }
        char request[64] = "TARnaby";
        std::memcpy(request + 8, "WhoRU", 6);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(discovery));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        while (flooding)
            for (int fd : senders)
                datagrams += ::sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                             static_cast<ssize_t>(sizeof request);
        for (int fd : senders) ::close(fd);
    });
    const auto flooded = std::chrono::steady_clock::now();
    constexpr int kToggles = 120;
    for (int i = 0; i < kToggles; ++i)
        EXPECT_EQ(StatusLine("127.0.0.71", program.port, set(i % 2 ? "322" : "321")), "HTTP/1.1 200 OK") << i;
    flooding = false;
    flood.join();
    const long floodSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - flooded).count() + 1;
    ASSERT_EQ(program.child->Stop(SIGTERM, kEndWait), std::optional<int>(0)) << program.child->Output();
    const std::string log = LogText(program.ws.path());
    auto count = [&log](const std::string& what) {
        int n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("changed from 321 to 322\n"), kToggles / 2);
    EXPECT_EQ(count("changed from 322 to 321\n"), kToggles / 2 - 1);
    EXPECT_EQ(count("the last: Settings.Printing.ImagePreload"), 0);
    EXPECT_GT(datagrams.load(), 10000);
    // All clients' own lines: a burst of 200, then one a second (the page loads' ones included).
    EXPECT_LE(count("UDP discover request from 127.0.2."), 200 + floodSeconds) << datagrams.load();
    EXPECT_EQ(count("log overrun"), 0);
    EXPECT_EQ(count("ImagePreload changed from "), 8 + kToggles)
        << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    for (const char* line :
         {" to 301\n", "changed from 301 to 302\n", "changed from 302 to 303\n", "changed from 303 to 304\n",
          "not changed from 304 (value refused)\n", "changed from 304 to 311\n", "changed from 311 to 312\n",
          "changed from 312 to 313\n", "changed from 313 to 314\n", "not changed from 314 (value refused)\n",
          "changed from 314 to 321\n"})
        EXPECT_EQ(count(line), 1) << line;
    // The loads' own lines stay bounded: the administrator's address made 30 connections.
    EXPECT_LT(count("connection accepted  from 127.0.0.70\n"), 30);
}

// Requests for the controller's pages, 40 in a row on each of 10 connections, while the
// controller's web server does not answer: SIGTERM ends the program cleanly (status 0: the log
// stopped and the parameters saved; the RIP connections and the saves ended in order), not by
// the forced end 30 s later.
TEST(WebCrowd, SigtermEndsTheProgramWhileForwardedRequestsWaitForTheController) {
    RunningProgram program;
    ASSERT_TRUE(program.Start()) << (program.child ? program.child->Output() : "");
    std::string pipelined;
    for (int i = 0; i < 40; ++i)
        pipelined += "GET /outside/" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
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
    for (ssize_t n;
         got.find("\r\n") == std::string::npos && (n = ::recv(clients[0], buf, sizeof buf, 0)) > 0;)
        got.append(buf, static_cast<size_t>(n));
    EXPECT_NE(got.find("HTTP/1.1 "), std::string::npos) << got;

    EXPECT_EQ(program.child->Stop(SIGTERM, kEndWait), std::optional<int>(0)) << program.child->Output();
    const std::string log = LogText(program.ws.path());
    EXPECT_NE(log.find("RIP connections ended"), std::string::npos)
        << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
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
    for (int i = 0; i < 3; ++i)
        StatusLine("127.0.0.40", program.port, "GET /varnolt/ HTTP/1.1\r\nHost: x\r\n\r\n");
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
    EXPECT_LT(peak - base, cap + (64LL << 20))
        << "resident " << (base >> 20) << " MiB before, peak " << (peak >> 20) << " MiB";
    EXPECT_EQ(program.child->Stop(SIGTERM, kEndWait), std::optional<int>(0)) << program.child->Output();
}

}  // namespace
