// libFuzzer target for the job data port's frame receiver. The first input byte picks the
// start: odd, the rest follows a correct answer to the challenge; even, the rest is the whole
// stream from the first byte, the answer included. The receiver runs on this thread on one end
// of a socket pair against a job store in a scratch folder; pass-through goes to a controller's
// data port on loopback that takes whatever is relayed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/paths.h"
#include "printserver/jobstore/image_job.h"
#include "printserver/jobstore/job_store_env.h"
#include "printserver/jobstore/queue_dbase.h"
#include "printserver/jobstore/store_paths.h"
#include "printserver/print_mode.h"
#include "printserver/rip/data_receiver.h"
#include "tools/simpeers/sim_rip.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

class FuzzContext : public rip::RipContext {
  public:
    QueueDbase receiving{nullptr, true, true};
    QueueDbase source{nullptr, true, true};
    int portBase = 0;

    QueueDbase& ReceivingQueue() override { return receiving; }
    QueueDbase& SourceQueue() override { return source; }
    void PostCommand(int, int) override {}
    void PostImageCommand(int, int, const std::string&) override {}
    bool SourceViewBusy() override { return false; }
    void EndUiLoop(int) override {}
    std::string ControllerAddress() override { return "127.0.0.1"; }
    int PortBase() override { return portBase; }
    std::string RipFacingAddress() override { return {}; }
    std::optional<std::vector<uint8_t>> StatusRequest(uint8_t) override { return std::nullopt; }
    std::string HandshakeKey() override { return std::string(sim::kDefaultHandshakeKey); }
    std::string PassThroughKey() override { return std::string(sim::kDefaultPassThroughKey); }
    rip::Timeouts GetTimeouts() override {
        rip::Timeouts t;
        t.headerMs = 2000;
        t.lineMs = 2000;
        return t;
    }
    void Log(rip::LogChannel, const char*) override {}
};

struct World {
    World() {
        dir = fuzz::ScratchFolder();
        platform::set_drive_root('D', (dir / "d").string());
        if (!CreateStoreFolders()) std::abort();
        PrintMode a;
        a.letter = 'A';
        a.dotsPerPixel = 2;
        a.xResolution = a.yResolution = 600;
        PrintMode b = a;
        b.letter = 'B';
        b.dotsPerPixel = 4;
        SetCurrentPrintModes({a, b});
        JobStoreEnv::SetDumpSource(false);
        JobStoreEnv::SetMemoryCheck(false);
        // The controller's data port for pass-through: a loopback listener of this process,
        // served for the whole run by a thread that sends each connection a challenge and drops
        // what is relayed.
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener, 4) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            std::abort();
        ctx.portBase = ntohs(addr.sin_port);
        std::thread([listener] {
            for (;;) {
                const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                const uint8_t challenge[DataReceiver::kChallengeSize] = {7, 1, 2, 3};
                fuzz::SendAll(fd, challenge, sizeof challenge);
                fuzz::Drain(fd);
                ::close(fd);
            }
        }).detach();
    }

    // Drops what earlier inputs left, so the store does not grow.
    void Tidy() {
        ctx.receiving.Clear(false);
        if (ctx.source.Count() > 50) {
            std::vector<std::string> names;
            {
                std::lock_guard<QueueDbase> lock(ctx.source);
                for (int i = 0; i < ctx.source.Count(); ++i) names.emplace_back(ctx.source.Entry(i)->Name());
            }
            ctx.source.Clear(false);
            for (const auto& n : names) DeleteImageFiles(n.c_str());
        }
    }

    std::filesystem::path dir;
    FuzzContext ctx;
};

World& GetWorld() {
    // Lives for the whole run: the controller's thread uses it.
    static World* world = new World();
    return *world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    unsigned start = 0;
    if (!fuzz::TakeSelector(data, size, 2, &start)) return 0;
    World& world = GetWorld();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    const int peer = fds[1];
    // The RIP's side: the answer to the challenge when asked for, the input, then the replies
    // are dropped until the server closes.
    fuzz::Helper& rip = fuzz::Helper::Get();
    rip.Start([peer, data, size, start] {
        std::vector<uint8_t> stream;
        if (start == 1) {
            uint8_t challenge[DataReceiver::kChallengeSize];
            if (sim::recv_all(peer, challenge, sizeof challenge)) {
                const auto answer = sim::challenge_answer(challenge, sim::kDefaultHandshakeKey);
                sim::put_frame(stream, 'A', {answer.begin(), answer.end()});
            }
        }
        stream.insert(stream.end(), data, data + size);
        fuzz::SendAll(peer, stream.data(), stream.size());
        ::shutdown(peer, SHUT_WR);
        fuzz::Drain(peer);
    });
    {
        DataReceiver connection;
        connection.SetContext(&world.ctx);
        connection.Attach(fds[0]);
        connection.Serve(&connection);
    }
    ::shutdown(peer, SHUT_RDWR);
    rip.Wait();
    ::close(peer);
    world.Tidy();
    return 0;
}
