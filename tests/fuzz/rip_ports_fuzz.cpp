// libFuzzer target for the RIP's status and control ports: the first input byte picks the port
// (even: status, odd: control), the rest is what the RIP sends on one connection before it
// closes its side. The server runs on one end of a socket pair; the control port relays to a
// simulated controller on loopback.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "printserver/jobstore/queue_dbase.h"
#include "printserver/rip/control_channel.h"
#include "printserver/rip/status_reporter.h"
#include "tools/simpeers/sim_controller.h"
#include "tools/simpeers/sim_rip.h"
#include "tools/simpeers/wire.h"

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
    std::string RipFacingAddress() override { return {}; }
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
        char tmpl[] = "/tmp/rip_ports_fuzz_XXXXXX";
        if (!::mkdtemp(tmpl)) std::abort();
        dir = tmpl;
        ctx.updatePath = (dir / "fw_update.pkg").string();
        controller = std::make_unique<sim::SimController>(sim::SimController::Options{});
        if (!controller->start()) std::abort();
        ctx.portBase = controller->port_base();
    }
    std::filesystem::path dir;
    FuzzContext ctx;
    std::unique_ptr<sim::SimController> controller;
};

World& GetWorld() {
    static World* world = [] {
        auto* w = new World();
        static std::filesystem::path folder = w->dir;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(folder, ec);
        });
        return w;
    }();
    return *world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    World& world = GetWorld();
    const bool control = data[0] % 2 == 1;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    std::thread server([&world, control, fd = fds[0]] {
        if (control) {
            ControlChannel connection;
            connection.SetContext(&world.ctx);
            connection.Attach(fd);
            connection.Serve(&connection);
        } else {
            StatusReporter connection;
            connection.SetContext(&world.ctx);
            connection.Attach(fd);
            connection.Serve(&connection);
        }
    });
    const int peer = fds[1];
    // Replies are drained beside the sending, so a reply larger than the socket's buffer
    // cannot stop the server.
    std::thread drain([peer] {
        uint8_t sink[4096];
        while (::recv(peer, sink, sizeof sink, 0) > 0) {
        }
    });
    sim::send_all(peer, data + 1, size - 1);
    ::shutdown(peer, SHUT_WR);
    server.join();
    ::shutdown(peer, SHUT_RDWR);
    drain.join();
    ::close(peer);
    return 0;
}
