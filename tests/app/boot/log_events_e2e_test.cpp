// The varnolt program's log keeps every distinct event: failed web log-ins from many addresses
// (an attacker's few among them) interleaved with prints of many layouts each leave their own
// line; only lines that repeat exactly are folded.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "boot_fixture.h"
#include "tests/support/varnolt_child.h"
#include "tools/simpeers/sim_controller.h"
#include "tools/simpeers/sim_rip.h"

namespace {

using namespace std::chrono_literals;

// Standard Base64 with '=' padding, for the Basic Authorization header: each group of up to three
// bytes is packed into 24 bits, short groups being zero-filled, and cut into four 6-bit indexes.
std::string Base64(const std::string& text) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < text.size(); i += 3) {
        const size_t n = std::min<size_t>(3, text.size() - i);
        uint32_t v = 0;
        for (size_t j = 0; j < 3; ++j) v = (v << 8) | (j < n ? static_cast<unsigned char>(text[i + j]) : 0u);
        // Only n + 1 of the four characters come from the alphabet; the rest are '='. For "ab" (n
        // = 2), three characters are drawn and one '=' ends the group.
        for (size_t j = 0; j < 4; ++j) out += j <= n ? k[(v >> (18 - 6 * j)) & 63] : '=';
    }
    return out;
}

// One request with wrong credentials from the given local address; true when its answer came.
bool FailLogIn(const std::string& from, int port, const std::string& credentials) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // The 10 s receive timeout makes recv give up rather than block when no answer comes, so the
    // call returns false instead of hanging.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool answered = false;
    // Binding to `from` before connecting makes the program see the request as coming from that
    // local address; if bind or connect fails nothing is sent and the result is false.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        const std::string request =
            "GET /varnolt/access HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
            "Authorization: Basic " +
            Base64(credentials) + "\r\n\r\n";
        char buf[512];
        // Counts as answered only when the whole request went out in one send and recv then
        // returned at least one byte; MSG_NOSIGNAL keeps a peer that already closed from raising
        // SIGPIPE.
        answered = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                       static_cast<ssize_t>(request.size()) &&
                   ::recv(fd, buf, sizeof buf, 0) > 0;
    }
    ::close(fd);
    return answered;
}

TEST(LogEvents, InterleavedFailedLogInsAndPrintsEachKeepTheirLine) {
    const std::string program = std::string(VARNOLT_BINARY_DIR) + "/app/varnolt";
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "varnolt not built";

    boottest::TempWorkspace ws;
    sim::SimController::Options options;
    sim::PrintModeRecord mode;  // what the simulated RIP sends
    mode.name = "Standard";
    options.modes = {mode};
    sim::SimController controller(options);
    ASSERT_TRUE(controller.start());
    boottest::VarnoltChild child(
        ws.path().string(),
        {"-headless", "-ip:127.0.0.1", "-printer_port:" + std::to_string(controller.port_base()),
         "-rip_port:0", "-http_port:0"},
        {"ZR_DRIVE_D=" + ws.drive().string()});
    ASSERT_TRUE(child.started());
    const auto ports = child.Ports(30s);
    ASSERT_EQ(ports.size(), 5u) << child.Output();
    ASSERT_TRUE(controller.waitBootConnections(1, 30s));
    sim::SimRip rip("127.0.0.1", uint16_t(ports.at("data")), uint16_t(ports.at("status")),
                    uint16_t(ports.at("control")), uint16_t(ports.at("discovery")));

    // 60 addresses fail once each, one address three times among them; 70 small jobs to be
    // queued and printed come in between.
    constexpr int kJobs = 70;
    std::vector<std::string> failures;
    for (int i = 0; i < kJobs; ++i) {
        if (i < 60) {
            // Gives 60 distinct addresses, e.g. i = 23 gives 127.1.2.4.
            const std::string from = "127.1." + std::to_string(i / 10) + "." + std::to_string(i % 10 + 1);
            ASSERT_TRUE(FailLogIn(from, ports.at("http"), "user" + std::to_string(i) + ":wrong")) << from;
            failures.push_back("HTTP: log-in failed from " + from + " (1 in a row)");
        }
        // Fires at i = 5, 25 and 45, so n runs 1, 2, 3 and the expected lines count the same
        // address's run upward, making 63 lines with the 60 above.
        if (i % 20 == 5 && i < 60) {
            const int n = i / 20 + 1;
            ASSERT_TRUE(FailLogIn("127.77.1.1", ports.at("http"), "chief:guess" + std::to_string(n)));
            failures.push_back("HTTP: log-in failed from 127.77.1.1 (" + std::to_string(n) + " in a row)");
        }
        sim::JobSpec order;
        order.name = "ev-" + std::to_string(i);
        order.width = 64;
        order.height = 4;
        order.flags = 2;  // queue it
        // Seeds run from 1 to 70, a different one for each job.
        order.seed = uint32_t(i + 1);
        ASSERT_TRUE(rip.sendJob(order)) << order.name;
    }

    // Every job printed, by the controller's own record.
    std::set<std::string> printed;
    const auto deadline = std::chrono::steady_clock::now() + 240s;
    // Each pass rebuilds the set from closed prints only; the wait's result is ignored because the
    // loop re-checks the count and the 240 s deadline.
    while (printed.size() < static_cast<size_t>(kJobs) && std::chrono::steady_clock::now() < deadline) {
        controller.waitPrints(controller.prints().size() + 1, 5s);
        printed.clear();
        for (const auto& p : controller.prints())
            if (p.closed)
                for (const auto& j : p.jobs) printed.insert(j.name);
    }
    ASSERT_EQ(printed.size(), static_cast<size_t>(kJobs));
    // The log files are read only after the program has ended with status 0.
    ASSERT_EQ(child.Stop(SIGTERM, 30s), std::optional<int>(0)) << child.Output();
    controller.stop();

    std::string log;
    // Every .log file in Logs is appended to one string, so a line is found whichever file holds
    // it.
    for (const auto& e : std::filesystem::directory_iterator(ws.path() / "Logs"))
        if (e.path().extension() == ".log") {
            std::ifstream in(e.path());
            log.append(std::istreambuf_iterator<char>(in), {});
        }
    auto linesEndingWith = [&](const std::string& text) {
        int n = 0;
        // A hit counts only when it ends a line, so "Start new print: ev-1" does not count the
        // lines for ev-10 to ev-19.
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            if (at + text.size() == log.size() || log[at + text.size()] == '\n') ++n;
        return n;
    };
    // The leading space makes each expected text start at a word boundary as well; exactly one
    // line per text means none was folded or lost.
    for (const std::string& f : failures) EXPECT_EQ(linesEndingWith(" " + f), 1) << f;
    EXPECT_EQ(failures.size(), 63u);
    // Each printed job name must begin exactly one "Start new print" line.
    for (const std::string& name : printed) EXPECT_EQ(linesEndingWith("Start new print: " + name), 1) << name;
}

}  // namespace
