// The varnolt program as a child process (headless) between the simulated RIP and the simulated
// controller on loopback: a job lands in the source queue with its files, a work request finds
// it, pass-through reaches the controller, and status, control and discovery are answered.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/os/process.h"
#include "tests/support/varnolt_child.h"
#include "tools/simpeers/sim_controller.h"
#include "tools/simpeers/sim_rip.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<fs::path> Files(const fs::path& folder, const std::string& ext) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.path().extension() == ext) out.push_back(e.path());
    return out;
}

TEST(RipProcess, JobsWorkRequestsPassThroughAndRelaysThroughVarnolt) {
    const std::string program = std::string(VARNOLT_BINARY_DIR) + "/app/varnolt";
    if (!fs::exists(program)) GTEST_SKIP() << "varnolt not built";

    const fs::path ws = fs::temp_directory_path() / ("varnolt-rip-" + std::to_string(::getpid()));
    fs::remove_all(ws);
    fs::create_directories(ws / "d");

    sim::SimController::Options options;
    sim::PrintModeRecord mode;
    mode.letter = 'A';
    mode.name = "Standard";
    mode.dpd = 2;
    options.modes = {mode};
    options.info.address = "127.0.0.1";
    sim::SimController controller(options);
    ASSERT_TRUE(controller.start());
    // Free ports of its own; it says which.
    boottest::VarnoltChild child(
        ws.string(),
        {"-headless", "-no_logs", "-ip:127.0.0.1", "-printer_port:" + std::to_string(controller.port_base()),
         "-rip_port:0", "-http_port:0"},
        {"ZR_DRIVE_D=" + (ws / "d").string()});
    ASSERT_TRUE(child.started());
    const auto ports = child.Ports(60s);
    ASSERT_EQ(ports.size(), 5u) << child.Output();

    // The control link is made after the RIP-facing servers were opened.
    const bool booted = controller.waitBootConnections(1, 60s);
    EXPECT_TRUE(booted);
    if (booted) {
        const auto port = [&](const char* what) { return static_cast<uint16_t>(ports.at(what)); };
        sim::SimRip rip("127.0.0.1", port("data"), port("status"), port("control"), port("discovery"));
        const fs::path store = ws / "d" / "Varnolt";

        sim::JobSpec order;
        order.name = "process job";
        order.width = 300;
        order.height = 50;
        order.preview_w = 8;
        order.preview_h = 4;
        order.flags = 3;
        ASSERT_TRUE(rip.sendJob(order));
        EXPECT_EQ(Files(store / "source", ".image").size(), 1u);
        EXPECT_EQ(Files(store / "data", ".data").size(), 1u);
        EXPECT_EQ(Files(store / "data", ".index").size(), 1u);
        EXPECT_TRUE(Files(store / "receiving", ".data").empty());
        std::error_code ec;
        EXPECT_EQ(fs::file_size(store / "Source.db", ec) % 40960, 0u);
        EXPECT_GE(fs::file_size(store / "Source.db", ec), 40960u);

        // The job's own print is owed until the panel has queued its layout; each request is
        // refused meanwhile, and answered 1 once nothing is owed.
        const auto granted = [&](const char* name) {
            for (int i = 0; i < 300; ++i) {
                if (rip.workRequest(name) == 1) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            return false;
        };
        EXPECT_TRUE(granted("process job"));
        EXPECT_TRUE(granted("process"));  // a prefix of the name finds the job
        EXPECT_EQ(rip.workRequest("processes"), 0);

        sim::JobSpec relayed;
        relayed.name = "relayed";
        relayed.answer = false;
        std::vector<uint8_t> stream;
        sim::put_frame(stream, 'Q', {1});
        const auto body = sim::encode_job(sim::make_job(relayed), nullptr);
        stream.insert(stream.end(), body.begin(), body.end());
        ASSERT_TRUE(rip.sendRawAnswered(stream));
        // The prints the work requests asked for may end before or after the relayed one.
        std::vector<sim::ReceivedPrint> relayedPrints;
        for (int i = 0; i < 300 && relayedPrints.empty(); ++i) {
            for (const auto& p : controller.prints())
                if (p.pass_through) relayedPrints.push_back(p);
            if (relayedPrints.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_EQ(relayedPrints.size(), 1u);
        ASSERT_EQ(relayedPrints[0].jobs.size(), 1u);
        EXPECT_EQ(relayedPrints[0].jobs[0].name, "relayed");

        controller.setPrinterState(9);
        bool ok = false;
        const auto status = rip.status(1, &ok);
        ASSERT_TRUE(ok);
        ASSERT_FALSE(status.empty());
        EXPECT_EQ(status[0], 8);
        const auto letters = rip.status(6, &ok);
        EXPECT_EQ(std::string(letters.begin(), letters.end()), "NUOCIT");

        EXPECT_EQ(rip.control("local", {}), std::vector<uint8_t>{1});
        EXPECT_TRUE(controller.waitCommands(1, 30s));

        const auto reply = rip.discover("TARnaby", "WhoRU", 20000);
        ASSERT_EQ(reply.size(), 64u);
        EXPECT_STREQ(reinterpret_cast<const char*>(reply.data() + 8), "HereIM");
        EXPECT_STREQ(reinterpret_cast<const char*>(reply.data() + 16), "127.0.0.1");
    }
    child.Stop(SIGKILL, 10s);
    controller.stop();
    std::error_code ec;
    fs::remove_all(ws, ec);
}

}  // namespace
