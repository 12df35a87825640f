// libFuzzer target for the RIP's status, control and discovery servers: the first input byte
// picks the server (0 status, 1 control, 2 discovery, modulo 3), the rest is what the RIP sends
// on one connection before it closes its side (discovery: datagrams, each one length byte and
// its bytes). The server runs on this thread on one end of a socket pair; the control port
// relays to a controller's port on loopback that answers every command at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "printserver/jobstore/queue_dbase.h"
#include "printserver/rip/control_channel.h"
#include "printserver/rip/network_responder.h"
#include "printserver/rip/status_reporter.h"
#include "tests/fuzz/fuzz_support.h"
#include "tools/simpeers/sim_rip.h"

namespace {

class FuzzContext : public rip::RipContext {
  public:
    QueueDbase receiving{nullptr, true, true};
    QueueDbase source{nullptr, true, true};
    int portBase = 0;
    std::string updatePath;

    QueueDbase& ReceivingQueue() override { return receiving; }
    QueueDbase& SourceQueue() override { return source; }
    void PostCommand(int, int) override {}
    void PostImageCommand(int, int, const std::string&) override {}
    bool SourceViewBusy() override { return false; }
    void EndUiLoop(int) override {}
    std::string ControllerAddress() override { return "127.0.0.1"; }
    int PortBase() override { return portBase; }
    std::string RipFacingAddress() override { return "192.168.7.20"; }
    // Replies of the sizes a controller gives: the printer status and the long status.
    std::optional<std::vector<uint8_t>> StatusRequest(uint8_t code) override {
        if (code % 3 == 0) return std::nullopt;
        return std::vector<uint8_t>(code % 2 ? 64 : 300, code);
    }
    std::string HandshakeKey() override { return std::string(sim::kDefaultHandshakeKey); }
    std::string PassThroughKey() override { return std::string(sim::kDefaultPassThroughKey); }
    bool IsEmbedded() override { return false; }
    std::string UpdatePackagePath() override { return updatePath; }
    bool CommitFile(const std::string&) override { return true; }
    rip::Timeouts GetTimeouts() override {
        rip::Timeouts t;
        t.idleMs = t.commandMs = 2000;
        return t;
    }
    void Log(rip::LogChannel, const char*) override {}
};

struct World {
    World() {
        dir = fuzz::ScratchFolder();
        ctx.updatePath = (dir / "fw_update.pkg").string();
        // The controller's control port: a loopback listener of this process.
        int listenPort = 0;
        listener = fuzz::LoopbackListener(4, &listenPort);
        ctx.portBase = listenPort - 2;
    }
    std::filesystem::path dir;
    FuzzContext ctx;
    int listener = -1;
};

World& GetWorld() {
    static World* world = new World();
    return *world;
}

// The controller's side of a relayed control connection: an answer byte ready for every
// command the input can hold, and whatever the relay forwards is dropped.
void StartController(World& world, size_t size) {
    fuzz::Helper::Get(1).Start([&world, size] {
        pollfd p{world.listener, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return;
        const int fd = ::accept4(world.listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        const std::vector<uint8_t> answers(size / 16 + 16, 1);
        fuzz::SendAll(fd, answers.data(), answers.size());
        fuzz::Drain(fd);
        ::close(fd);
    });
}

// Discovery: the datagrams of the input (a length byte, then up to that many bytes) are queued
// on one end of a datagram pair, whose receiving side is then shut, so the responder serves
// them all and ends.
void ServeDiscovery(World& world, const uint8_t* data, size_t size) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    for (int count = 0; size > 0 && count < 32; ++count) {
        const size_t n = std::min<size_t>(data[0], size - 1);
        if (::send(fds[1], data + 1, n, MSG_DONTWAIT) < 0) break;
        data += n + 1;
        size -= n + 1;
    }
    ::shutdown(fds[0], SHUT_RD);
    NetworkResponder responder;
    responder.SetContext(&world.ctx);
    responder.Attach(fds[0]);
    responder.Serve(&responder);
    ::close(fds[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    unsigned server = 0;
    if (!fuzz::TakeSelector(data, size, 3, &server)) return 0;
    World& world = GetWorld();
    if (server == 2) {
        ServeDiscovery(world, data, size);
        return 0;
    }
    fuzz::ServeBuffer(data, size, [&](int fd) {
        if (server == 1) {
            // A stored package keeps its path from further updates for good (the program ends
            // to install it): each input gets a path of its own, so none depends on another.
            static unsigned inputs = 0;
            world.ctx.updatePath = (world.dir / ("fw_update-" + std::to_string(++inputs) + ".pkg")).string();
            StartController(world, size);
            {
                ControlChannel connection;
                connection.SetContext(&world.ctx);
                connection.Attach(fd);
                connection.Serve(&connection);
            }
            fuzz::Helper::Get(1).Wait();
            std::error_code ec;
            std::filesystem::remove(world.ctx.updatePath, ec);
        } else {
            StatusReporter connection;
            connection.SetContext(&world.ctx);
            connection.Attach(fd);
            connection.Serve(&connection);
        }
    });
    return 0;
}
