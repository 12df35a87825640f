// The varnolt program as the person at its terminal meets it: start-up says what is served and
// where, the web pages answer on the port it says, failures are said with the value and the
// reason, and SIGTERM ends it cleanly even with a box open.
#include <algorithm>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "boot_fixture.h"
#include "frameworklib/app/zrf_app.h"
#include "frameworklib/net/zrf_socket.h"
#include "tests/support/connect_from.h"
#include "tests/support/varnolt_child.h"
#include "tools/simpeers/sim_controller.h"
#include "tools/simpeers/sim_rip.h"

namespace {

using namespace std::chrono_literals;

// One request on loopback as given; the whole answer (head and body), empty on failure.
std::string HttpExchange(int port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
            // The head, then as many body bytes as it announces (a kept-alive connection does
            // not end after the answer).
            char buf[65536];
            size_t want = std::string::npos;
            for (ssize_t n; answer.size() < want && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
                answer.append(buf, static_cast<size_t>(n));
                const size_t head = answer.find("\r\n\r\n");
                if (want == std::string::npos && head != std::string::npos) {
                    const size_t at = answer.find("Content-Length: ");
                    if (at != std::string::npos && at < head)
                        want = head + 4 + std::stoul(answer.substr(at + 16));
                }
            }
        }
    }
    ::close(fd);
    return answer;
}

// One GET on loopback; the whole answer (head and body), empty on failure.
std::string HttpGet(int port, const std::string& path) {
    return HttpExchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

class Terminal : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::SimController::Options options;
        options.modes = {sim::PrintModeRecord{}};  // a controller with a print mode: nothing to say
        sim_ = std::make_unique<sim::SimController>(options);
        ASSERT_TRUE(sim_->start());
    }
    std::vector<std::string> Args(const std::string& rip) {
        return {"-headless", "-ip:127.0.0.1", "-printer_port:" + std::to_string(sim_->port_base()),
                "-rip_port:" + rip, "-http_port:0"};
    }
    std::vector<std::string> Env() { return {"ZR_DRIVE_D=" + ws_.drive().string()}; }

    boottest::TempWorkspace ws_;
    std::unique_ptr<sim::SimController> sim_;
};

TEST_F(Terminal, StartUpSaysItsPortsAndTheWebPagesAnswerThere) {
    // This site's own keys: nothing to warn about.
    {
        std::ofstream keys(ws_.path() / "varnolt_keys.json");
        keys
            << R"({ "handshake_key": "abcdefghijklmnopqrstuv", "pass_through_key": "0123456789012345678901" })";
    }
    boottest::VarnoltChild child(ws_.path().string(), Args("0"), Env());
    ASSERT_TRUE(child.started());
    const auto ports = child.Ports(30s);
    ASSERT_EQ(ports.size(), 5u) << child.Output();
    for (const auto& [what, port] : ports) EXPECT_GT(port, 0) << what;
    EXPECT_TRUE(child.WaitLine("job store in ", 1s)) << child.Output();

    // The page the README names: the framework's frame, with its style sheet.
    const std::string page = HttpGet(ports.at("http"), "/varnolt/");
    EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page.substr(0, 200);
    EXPECT_NE(page.find("<html"), std::string::npos) << page.substr(0, 400);
    const std::string css = HttpGet(ports.at("http"), "/varnolt/css/bootstrap.min.css");
    EXPECT_EQ(css.rfind("HTTP/1.1 200", 0), 0u) << css.substr(0, 200);

    EXPECT_EQ(child.Stop(SIGTERM, 20s), std::optional<int>(0)) << child.Output();
    // A machine whose open-file limit leaves each port fewer connections than the program
    // would take has that said, once; nothing else is said on stderr.
    std::string err = child.Output(true);
    if (const size_t said = err.find(": open-file limit "); said != std::string::npos) {
        const size_t line = err.rfind('\n', said) == std::string::npos ? 0 : err.rfind('\n', said) + 1;
        err.erase(line, err.find('\n', said) + 1 - line);
    }
    EXPECT_EQ(err, "") << "nothing went wrong, so nothing is said on stderr";
}

// Binds a socket of `type` on any address to `port` (0: the kernel picks one); -1 when taken.
int BindPort(int type, int port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 1) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int BoundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

// A base for the RIP ports (data; status and discovery; control) whose ports were all free a
// moment ago; the one of `type` at `offset` stays held by the socket returned (-1: none found).
// Bases are drawn below the system's range of ports for outgoing connections, which a busy
// machine (crowds of connections, their ends waiting) fills.
int HoldRipPort(int type, int offset, int* base) {
    int first = 32768;
    {
        std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
        range >> first;
    }
    const int low = 10000, high = std::max(low + 1000, first) - 3;
    std::mt19937 draw(static_cast<unsigned>(::getpid()));
    static const std::pair<int, int> kPorts[] = {
        {SOCK_STREAM, 0}, {SOCK_STREAM, 1}, {SOCK_DGRAM, 1}, {SOCK_STREAM, 2}};
    for (int attempt = 0; attempt < 500; ++attempt) {
        const int at = std::uniform_int_distribution<int>(low, high)(draw);
        int fds[std::size(kPorts)], held = -1;
        bool free = true;
        for (size_t i = 0; i < std::size(kPorts); ++i) {
            fds[i] = BindPort(kPorts[i].first, at + kPorts[i].second);
            free = free && fds[i] >= 0;
        }
        for (size_t i = 0; i < std::size(kPorts); ++i) {
            if (free && kPorts[i] == std::pair(type, offset))
                held = fds[i];
            else if (fds[i] >= 0)
                ::close(fds[i]);
        }
        if (free) {
            *base = at;
            return held;
        }
    }
    return -1;
}

TEST_F(Terminal, ATakenPortIsSaidAndSigtermEndsItWithTheBoxOpen) {
    // A port of ours is the program's data port: it is taken. The ports after it (status and
    // discovery, control) must be free, or their boxes would come first: another process may
    // hold one, so a base is looked for whose next two ports were free a moment ago.
    int port = 0;
    const int taken = HoldRipPort(SOCK_STREAM, 0, &port);
    ASSERT_GE(taken, 0) << "no three free ports in a row";

    boottest::VarnoltChild child(ws_.path().string(), Args(std::to_string(port)), Env());
    ASSERT_TRUE(child.started());
    const auto said = child.WaitLine(
        "cannot open the RIP data port (TCP port " + std::to_string(port) + "): Address already in use", 30s);
    EXPECT_TRUE(said) << child.Output();
    // The box that asks the operator is said too, as it opens.
    EXPECT_TRUE(child.WaitLine("error box: <Can't open data port>", 10s)) << child.Output();
    // The box's loop is running: the signal still ends the program the operator's way.
    EXPECT_EQ(child.Stop(SIGTERM, 20s), std::optional<int>(0)) << child.Output();
    ::close(taken);
}

// One RIP-facing port held by another program when a cycle opens them.
struct TakenRipPort {
    const char* name;
    const char* what;  // as the program names it
    const char* kind;
    int type;
    int offset;  // from the base
};
void PrintTo(const TakenRipPort& t, std::ostream* os) {
    *os << t.name;
}

class ATakenRipPort : public Terminal, public ::testing::WithParamInterface<TakenRipPort> {};

// The port is said once, with the reason, and tried again while the cycle runs: once the other
// program lets it go, it listens, says so, and the RIP is served on every port.
TEST_P(ATakenRipPort, IsSaidOnceAndListensOnceFreed) {
    const TakenRipPort& t = GetParam();
    int base = 0;
    const int taken = HoldRipPort(t.type, t.offset, &base);
    ASSERT_GE(taken, 0) << "no free RIP ports";
    const int port = base + t.offset;

    boottest::VarnoltChild child(ws_.path().string(), Args(std::to_string(base)), Env());
    ASSERT_TRUE(child.started());
    const std::string refusal = std::string("cannot open the ") + t.what + " (" + t.kind + " port " +
                                std::to_string(port) + "): Address already in use";
    EXPECT_TRUE(child.WaitLine(refusal, 30s)) << child.Output();
    // Linked to the controller, then a few of the tries while the cycle follows the link.
    EXPECT_TRUE(sim_->waitBootConnections(1, 30s)) << child.Output();
    std::this_thread::sleep_for(3s);
    ::close(taken);
    const std::string listening =
        std::string(t.what) + " listening on " + t.kind + " port " + std::to_string(port);
    EXPECT_TRUE(child.WaitLine(listening, 15s)) << child.Output();

    sim::SimRip rip("127.0.0.1", uint16_t(base), uint16_t(base + 1), uint16_t(base + 2), uint16_t(base + 1));
    sim::JobSpec order;
    order.name = "after-the-port";
    order.width = 96;
    order.height = 24;
    EXPECT_TRUE(rip.sendJob(order)) << child.Output();
    bool ok = false;
    EXPECT_FALSE(rip.status(6, &ok).empty());
    EXPECT_TRUE(ok);
    EXPECT_EQ(rip.control("local", {}), std::vector<uint8_t>{1});
    EXPECT_FALSE(rip.discover().empty());

    const std::string out = child.Output();
    size_t refusals = 0;
    for (size_t at = out.find(refusal); at != std::string::npos; at = out.find(refusal, at + 1)) ++refusals;
    EXPECT_EQ(refusals, 1u) << out;
    EXPECT_EQ(child.Stop(SIGTERM, 20s), std::optional<int>(0)) << child.Output();
}

INSTANTIATE_TEST_SUITE_P(Terminal, ATakenRipPort,
                         ::testing::Values(TakenRipPort{"data", "RIP data port", "TCP", SOCK_STREAM, 0},
                                           TakenRipPort{"status", "RIP status port", "TCP", SOCK_STREAM, 1},
                                           TakenRipPort{"discovery", "RIP discovery", "UDP", SOCK_DGRAM, 1},
                                           TakenRipPort{"control", "RIP control port", "TCP", SOCK_STREAM, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Terminal, ARestoreFromTheWebRestartsTheProgramWithAnErrorBoxOpen) {
    // An administrator of the web pages (the accounts are files of the working folder).
    {
        ZRFapp accounts;
        ASSERT_EQ(accounts.AddUser(0, "boss", "bosspw", "bosspw", 3), 0);
    }
    const std::string auth = "Authorization: Basic Ym9zczpib3NzcHc=\r\n";  // boss:bosspw
    // The data port is taken: its error box opens and stays open (nobody answers it).
    const int taken = BindPort(SOCK_STREAM, 0);
    ASSERT_GE(taken, 0);
    const int port = BoundPort(taken);
    std::vector<std::string> args = Args(std::to_string(port));
    boottest::VarnoltChild child(ws_.path().string(), args, Env());
    ASSERT_TRUE(child.started());
    const auto web = child.WaitLine("web pages on http://127.0.0.1:", 30s);
    ASSERT_TRUE(web) << child.Output();
    const int http = std::atoi(web->c_str() + web->find("127.0.0.1:") + 10);
    ASSERT_TRUE(child.WaitLine("error box: <Can't open data port>", 30s)) << child.Output();

    // A backup of this machine, uploaded and restored through the pages (as a script, which
    // says so with the header the pages send).
    const std::string head =
        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-Varnolt-Request: 1\r\n" + auth;
    std::string backup = HttpExchange(http, "GET /varnolt/Backup-machine.zrfbk" + head + "\r\n");
    ASSERT_EQ(backup.rfind("HTTP/1.1 200", 0), 0u) << backup.substr(0, 200);
    backup = backup.substr(backup.find("\r\n\r\n") + 4);
    const std::string body =
        "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.zrfbk\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n" +
        backup + "\r\n--XyZ--\r\n";
    const std::string listed =
        HttpExchange(http, "POST /varnolt/restore_selection" + head +
                               "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body);
    const std::string marker = "name=\"restore_path\" value=\"";
    const size_t at = listed.find(marker);
    ASSERT_NE(at, std::string::npos) << listed.substr(0, 400);
    const std::string stored =
        listed.substr(at + marker.size(), listed.find('"', at + marker.size()) - at - marker.size());
    const std::string form = "restore_path=" + stored;
    const std::string restored =
        HttpExchange(http, "POST /varnolt/restore" + head +
                               "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                               std::to_string(form.size()) + "\r\n\r\n" + form);
    EXPECT_NE(restored.find("Restarting"), std::string::npos) << restored.substr(0, 400);
    // The page says that the program ends and that its supervisor is what starts it again.
    EXPECT_NE(restored.find("ends with exit status 3"), std::string::npos) << restored.substr(0, 800);
    EXPECT_NE(restored.find("started by hand"), std::string::npos) << restored.substr(0, 800);

    // The program ends by itself for its restart (status 3), the box left unanswered, and says
    // why on its terminal.
    EXPECT_EQ(child.Stop(0, 30s), std::optional<int>(3)) << child.Output();
    EXPECT_NE(child.Output(true).find("settings restored from the web pages: ending with status 3"),
              std::string::npos)
        << child.Output();
    ::close(taken);
}

// A key file that is there but cannot be used never lets the built-in default key in: the RIP
// ports stay closed, stderr names the file and what is wrong, and the file is left as it was.
TEST_F(Terminal, ADamagedKeyFileKeepsTheRipPortsClosedAndIsLeftAsItIs) {
    struct Case {
        const char* what;
        std::string content;  // empty: a folder of that name
        const char* said;
    } cases[] = {
        {"not JSON", R"({ "handshake_key": "abcdefghijklmnopqrstuv", )",
         "is not a readable key file (line 1: expected key string)"},
        {"a 21-byte key",
         R"({ "handshake_key": "abcdefghijklmnopqrstu", "pass_through_key": "0123456789012345678901" })",
         "\"handshake_key\" of 21 bytes"},
        {"a folder", "", "is a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        boottest::TempWorkspace ws;
        const std::filesystem::path file = ws.path() / "varnolt_keys.json";
        if (c.content.empty()) {
            std::filesystem::create_directory(file);
            std::ofstream(file / "mine") << "kept";
        } else {
            std::ofstream(file) << c.content;
        }
        const int free = BindPort(SOCK_STREAM, 0);
        ASSERT_GE(free, 0);
        const int rip = BoundPort(free);
        ::close(free);
        boottest::VarnoltChild child(ws.path().string(), Args(std::to_string(rip)),
                                     {"ZR_DRIVE_D=" + ws.drive().string()});
        ASSERT_TRUE(child.started());
        // The web pages open after the RIP ports would have: by then each was said or not.
        ASSERT_TRUE(child.WaitLine("web pages on http://127.0.0.1:", 30s)) << child.Output();
        // The two output streams reach the test apart: the key line is waited for itself.
        EXPECT_TRUE(child.WaitLine("the RIP ports stay closed", 30s)) << child.Output();
        const std::string err = child.Output(true);
        EXPECT_NE(err.find("RIP keys: " + file.string()), std::string::npos) << err;
        EXPECT_NE(err.find(c.said), std::string::npos) << err;
        EXPECT_NE(err.find("the RIP ports stay closed"), std::string::npos) << err;
        EXPECT_EQ(err.find("built-in default keys"), std::string::npos) << err;
        EXPECT_EQ(child.Output().find("RIP data port listening"), std::string::npos) << child.Output();
        // A RIP holding the shared default key finds no port to answer it.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(rip));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "the data port is open";
        ::close(fd);
        EXPECT_EQ(child.Stop(SIGTERM, 20s), std::optional<int>(0)) << child.Output();
        if (c.content.empty()) {
            struct stat st {};
            ASSERT_EQ(::stat(file.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 0700, 0700u) << "the folder is not closed to its owner";
            EXPECT_TRUE(std::filesystem::exists(file / "mine"));
        } else {
            std::ifstream in(file);
            std::ostringstream now;
            now << in.rdbuf();
            EXPECT_EQ(now.str(), c.content) << "the file is left as it was";
        }
    }
}

// A web-content folder given that is not there is said on stderr and in the log, with its path.
TEST_F(Terminal, AMissingWebContentFolderIsSaid) {
    const std::string missing = (ws_.path() / "no-such-web").string();
    std::vector<std::string> args = Args("0");
    args.push_back("-framework_path:" + missing);
    boottest::VarnoltChild child(ws_.path().string(), args, Env());
    ASSERT_TRUE(child.started());
    EXPECT_TRUE(child.WaitLine("-framework_path:" + missing + " is not a folder", 30s)) << child.Output();
    EXPECT_NE(child.Output(true).find("-framework_path:" + missing + " is not a folder"), std::string::npos)
        << child.Output(true);
    EXPECT_EQ(child.Stop(SIGTERM, 20s), std::optional<int>(0)) << child.Output();
    std::string log;
    for (const auto& e : std::filesystem::recursive_directory_iterator(ws_.path() / "Logs")) {
        std::ifstream in(e.path());
        std::ostringstream all;
        all << in.rdbuf();
        log += all.str();
    }
    EXPECT_NE(log.find("Framework data folder " + missing + " is not a folder"), std::string::npos);
}

// SIGTERM in the first moments of the start-up (once the program takes the signal itself,
// before its panel exists) still ends it the operator's way, with status 0.
TEST_F(Terminal, ASigtermWhileStartingEndsWithZero) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        boottest::TempWorkspace ws;
        boottest::VarnoltChild child(ws.path().string(), Args("0"), {"ZR_DRIVE_D=" + ws.drive().string()});
        ASSERT_TRUE(child.started());
        // Wait until the program blocks SIGTERM for its own waiting thread (its first step).
        const std::string status = "/proc/" + std::to_string(child.pid()) + "/status";
        bool blocked = false;
        for (int i = 0; i < 2000 && !blocked; ++i) {
            std::ifstream in(status);
            for (std::string line; std::getline(in, line);)
                if (line.rfind("SigBlk:", 0) == 0)
                    blocked = (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGTERM - 1))) != 0;
            if (!blocked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(blocked) << child.Output();
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * round));
        EXPECT_EQ(child.Stop(SIGTERM, 60s), std::optional<int>(0)) << child.Output();
    }
}

TEST_F(Terminal, TheBuiltInDefaultKeysAreSaid) {
    boottest::VarnoltChild child(ws_.path().string(), Args("0"), Env());
    ASSERT_TRUE(child.started());
    EXPECT_TRUE(child.WaitLine("RIP keys: " + (ws_.path() / "varnolt_keys.json").string() +
                                   " holds the built-in default keys",
                               30s))
        << child.Output();
    EXPECT_NE(child.Output(true).find("built-in default keys"), std::string::npos) << "said on stderr";
    EXPECT_EQ(child.Output().find(sim::kDefaultHandshakeKey), std::string::npos) << "the key itself is not";
    child.Stop(SIGKILL, 10s);
}

TEST_F(Terminal, BadSwitchValuesAreSaidWithTheFallback) {
    boottest::VarnoltChild child(
        ws_.path().string(),
        {"-headless", "-ip:127.0.0.1", "-printer_port:" + std::to_string(sim_->port_base()),
         "-rip_port:20660x", "-http_port:abc"},
        Env());
    ASSERT_TRUE(child.started());
    EXPECT_TRUE(child.WaitLine("-rip_port:20660x: not a port base", 30s)) << child.Output();
    EXPECT_TRUE(child.WaitLine("-http_port:abc: not a port number", 30s)) << child.Output();
    child.Stop(SIGKILL, 10s);
    // A signed port is no port number either: the server stays on the default it names (it
    // opens there, or says why not), never on the number behind the sign.
    boottest::VarnoltChild signedPort(ws_.path().string(),
                                      {"-headless", "-ip:127.0.0.1",
                                       "-printer_port:" + std::to_string(sim_->port_base()),
                                       "-rip_port:0", "-http_port:+0"},
                                      Env());
    ASSERT_TRUE(signedPort.started());
    EXPECT_TRUE(signedPort.WaitLine("-http_port:+0: not a port number (0 for any, up to 65535); using 80", 30s))
        << signedPort.Output();
    std::string said;
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(50ms)) {
        const std::string out = signedPort.Output();
        const size_t at = std::min(out.find("web pages on http://127.0.0.1:"), out.find("cannot open the HTTP port"));
        if (at == std::string::npos) continue;
        said = out.substr(at, out.find('\n', at) - at);
        break;
    }
    EXPECT_TRUE(said.rfind("web pages on http://127.0.0.1:80/", 0) == 0 ||
                said.rfind("cannot open the HTTP port 80:", 0) == 0)
        << signedPort.Output();
    signedPort.Stop(SIGKILL, 10s);
}

// A loopback connection to port with a 10 s time-out (-1 when it failed).
int ConnectLoopback(int port) {
    return testsupport::ConnectFrom("127.0.0.1", port, 10);
}

// -http_per_address takes plain decimal digits from 1 to the port's cap; any other value given
// is said on stderr with the reason and the default that stays.
TEST_F(Terminal, TheWebPortsAddressLimitTakesOnlyACount) {
    const std::string cap = std::to_string(ZRFsocket::kMaxConnections);
    const std::string over = std::to_string(ZRFsocket::kMaxConnections + 1);
    const struct {
        std::string value;
        bool said;
    } cases[] = {{"+5", true},  {"", true},      {"0", true}, {over, true},
                 {"abc", true}, {"2\t", true}, {"2\"x", true}, {"5", false}};
    for (const auto& c : cases) {
        const std::string arg = "-http_per_address:" + c.value;
        SCOPED_TRACE(arg);
        std::vector<std::string> args = Args("0");
        args.push_back(arg);
        boottest::VarnoltChild child(ws_.path().string(), args, Env());
        ASSERT_TRUE(child.started());
        const auto ports = child.Ports(30s);  // the web port is said after the switch is read
        ASSERT_EQ(ports.count("http"), 1u) << child.Output();
        if (c.said) {
            const auto line = child.WaitLine(arg + ": not a count (1 to " + cap + "); using 16", 10s);
            EXPECT_TRUE(line) << child.Output();
            // Said as the program says every failure (to its log too): on stderr, under its name.
            if (line) {
                EXPECT_NE(child.Output(true).find(*line), std::string::npos) << "said on stderr";
                EXPECT_EQ(line->rfind("varnolt: ", 0), 0u) << *line;
            }
        } else {
            EXPECT_EQ(child.Output().find("-http_per_address"), std::string::npos) << child.Output();
        }
        // What is said is what holds: one address holds the count taken (16 when refused), and
        // the next is refused at once (refusals come in the connections' order, so by then a
        // refusal of the last one held would have come too).
        const int limit = c.said ? 16 : 5;
        std::vector<int> held;
        for (int i = 0; i < limit; ++i) held.push_back(ConnectLoopback(ports.at("http")));
        const int next = ConnectLoopback(ports.at("http"));
        char answer[64] = {};
        const ssize_t n = next < 0 ? -1 : ::recv(next, answer, sizeof answer - 1, 0);
        EXPECT_EQ(std::string(answer, n > 0 ? static_cast<size_t>(n) : 0u).rfind("HTTP/1.1 503", 0), 0u);
        char none;
        EXPECT_TRUE(held.back() >= 0 && ::recv(held.back(), &none, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN)
            << "the last one the count lets in was refused";
        for (int fd : held) ::close(fd);
        if (next >= 0) ::close(next);
        child.Stop(SIGKILL, 10s);
    }
}

}  // namespace
