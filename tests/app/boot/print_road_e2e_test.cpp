// The whole road through the varnolt program (headless child process): the simulated RIP
// sends jobs that ask to be queued, the server stores them, the panel queues each as a
// one-image layout, the scheduling tick starts the print, and the simulated controller
// receives exactly the raster the RIP sent.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "boot_fixture.h"
#include "tests/support/varnolt_child.h"
#include "tools/simpeers/sim_controller.h"
#include "tools/simpeers/sim_rip.h"

namespace {

using namespace std::chrono_literals;

TEST(VarnoltProcess, QueuedJobsFromTheRipArePrintedBitForBit) {
    const std::string program = std::string(VARNOLT_BINARY_DIR) + "/app/varnolt";
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "varnolt not built";

    boottest::TempWorkspace ws;
    sim::SimController::Options options;
    sim::PrintModeRecord mode;  // letter 'A', 600 x 600, 2 bits: what the simulated RIP sends
    mode.name = "Standard";
    options.modes = {mode};
    sim::SimController sim(options);
    ASSERT_TRUE(sim.start());
    // Free ports of its own; it says which.
    boottest::VarnoltChild child(
        ws.path().string(),
        {"-headless", "-ip:127.0.0.1", "-printer_port:" + std::to_string(sim.port_base()), "-rip_port:0",
         "-http_port:0"},
        {"ZR_DRIVE_D=" + ws.drive().string()});
    ASSERT_TRUE(child.started());
    const auto ports = child.Ports(30s);
    ASSERT_EQ(ports.size(), 5u) << child.Output();

    ASSERT_TRUE(sim.waitBootConnections(1, 30s));
    sim::SimRip rip("127.0.0.1", uint16_t(ports.at("data")), uint16_t(ports.at("status")),
                    uint16_t(ports.at("control")), uint16_t(ports.at("discovery")));
    std::vector<sim::SentJob> sent;
    for (int i = 0; i < 2; ++i) {
        sim::JobSpec order;
        order.name = "road-" + std::to_string(i);
        order.width = 200 + 36 * i;
        order.height = 40;
        order.channels = i == 0 ? 0x0F : 0x81;
        order.flags = 2;  // queue it
        order.seed = uint32_t(7 + i);
        auto job = rip.sendJob(order);
        ASSERT_TRUE(job) << order.name;
        sent.push_back(*job);
    }

    // Both layouts are printed, joined into one print or one after the other.
    std::vector<sim::ReceivedJob> printed;
    for (size_t prints = 1; prints <= 2 && printed.size() < 2; ++prints) {
        if (!sim.waitPrints(prints, 60s)) break;
        printed.clear();
        for (const auto& p : sim.prints())
            if (p.closed && p.answered)
                for (const auto& j : p.jobs) printed.push_back(j);
    }
    ASSERT_EQ(printed.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(printed[i].name, sent[i].order.name);
        EXPECT_EQ(printed[i].width, sent[i].order.width);
        ASSERT_EQ(printed[i].rows.size(), sent[i].rows.size()) << i;
        for (size_t y = 0; y < sent[i].rows.size(); ++y)
            for (const auto& [channel, line] : sent[i].rows[y])
                EXPECT_EQ(printed[i].rows[y].at(channel), line)
                    << "job " << i << " line " << y << " channel " << channel;
    }

    // A clean stop: the signal ends the panel's loop and the program exits 0.
    EXPECT_EQ(child.Stop(SIGTERM, 30s), std::optional<int>(0)) << child.Output();
    sim.stop();
}

// Print-mode names of the entries of a queue file (the mode copy at byte 40544, name from 1).
std::vector<std::string> EntryModes(const std::filesystem::path& file) {
    constexpr size_t kRecord = 40960, kModeName = 40544 + 1, kNameBytes = 39;
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::string> names;
    for (size_t at = 0; at + kRecord <= bytes.size(); at += kRecord) {
        const char* name = bytes.data() + at + kModeName;
        names.emplace_back(name, strnlen(name, kNameBytes));
    }
    return names;
}

// A stop that left a stored job outside "Source.db" (here a "Source.db" the next start refuses):
// the job filed back at the next start has its print mode, as it had when it was received.
TEST(VarnoltProcess, AJobFiledBackAtStartUpHasItsPrintMode) {
    const std::string program = std::string(VARNOLT_BINARY_DIR) + "/app/varnolt";
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "varnolt not built";

    boottest::TempWorkspace ws;
    sim::SimController::Options options;
    sim::PrintModeRecord mode;  // letter 'A', 600 x 600, 2 bits: what the simulated RIP sends
    mode.name = "Standard";
    options.modes = {mode};
    sim::SimController sim(options);
    ASSERT_TRUE(sim.start());
    const std::vector<std::string> args = {
        "-headless",   "-no_logs",    "-ip:127.0.0.1", "-printer_port:" + std::to_string(sim.port_base()),
        "-rip_port:0", "-http_port:0"};
    const std::filesystem::path source = ws.drive() / "Varnolt" / "Source.db";
    {
        boottest::VarnoltChild child(ws.path().string(), args, {"ZR_DRIVE_D=" + ws.drive().string()});
        ASSERT_TRUE(child.started());
        const auto ports = child.Ports(30s);
        ASSERT_EQ(ports.size(), 5u) << child.Output();
        sim::SimRip rip("127.0.0.1", uint16_t(ports.at("data")), uint16_t(ports.at("status")),
                        uint16_t(ports.at("control")), uint16_t(ports.at("discovery")));
        sim::JobSpec order;
        order.name = "kept";
        order.width = 64;
        order.height = 8;
        ASSERT_TRUE(rip.sendJob(order));
        EXPECT_EQ(EntryModes(source), std::vector<std::string>{"Standard"});
        child.Stop(SIGKILL, 10s);
    }
    std::ofstream(source, std::ios::binary | std::ios::app).put('x');  // refused at the next start

    boottest::VarnoltChild child(ws.path().string(), args, {"ZR_DRIVE_D=" + ws.drive().string()});
    ASSERT_TRUE(child.started());
    ASSERT_EQ(child.Ports(30s).size(), 5u) << child.Output();
    EXPECT_EQ(EntryModes(source), std::vector<std::string>{"Standard"});
    EXPECT_EQ(child.Stop(SIGTERM, 30s), std::optional<int>(0)) << child.Output();
    sim.stop();
}

// The same stop, then a start whose controller is silent on the print-mode table: that boot
// cycle says it has no table (stderr, log, panel) and files nothing back; the next cycle reads
// the table and files the job back with its print mode.
TEST(VarnoltProcess, AJobFiledBackWaitsForACycleWithAPrintModeTable) {
    const std::string program = std::string(VARNOLT_BINARY_DIR) + "/app/varnolt";
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "varnolt not built";

    boottest::TempWorkspace ws;
    sim::SimController::Options options;
    sim::PrintModeRecord mode;  // letter 'A', 600 x 600, 2 bits: what the simulated RIP sends
    mode.name = "Standard";
    options.modes = {mode};
    sim::SimController sim(options);
    ASSERT_TRUE(sim.start());
    const std::vector<std::string> args = {
        "-headless",   "-no_logs",    "-ip:127.0.0.1", "-printer_port:" + std::to_string(sim.port_base()),
        "-rip_port:0", "-http_port:0"};
    const std::filesystem::path source = ws.drive() / "Varnolt" / "Source.db";
    {
        boottest::VarnoltChild child(ws.path().string(), args, {"ZR_DRIVE_D=" + ws.drive().string()});
        ASSERT_TRUE(child.started());
        const auto ports = child.Ports(30s);
        ASSERT_EQ(ports.size(), 5u) << child.Output();
        sim::SimRip rip("127.0.0.1", uint16_t(ports.at("data")), uint16_t(ports.at("status")),
                        uint16_t(ports.at("control")), uint16_t(ports.at("discovery")));
        sim::JobSpec order;
        order.name = "kept";
        order.width = 64;
        order.height = 8;
        ASSERT_TRUE(rip.sendJob(order));
        ASSERT_EQ(EntryModes(source), std::vector<std::string>{"Standard"});
        child.Stop(SIGKILL, 10s);
    }
    std::ofstream(source, std::ios::binary | std::ios::app).put('x');  // refused at the next start

    const int tableReads = sim.statusRequests(5);
    sim.holdStatusReplies(5, 1, std::chrono::milliseconds(-1));  // XR_PRINTMODE_LIST, never answered
    boottest::VarnoltChild child(ws.path().string(), args, {"ZR_DRIVE_D=" + ws.drive().string()});
    ASSERT_TRUE(child.started());
    ASSERT_EQ(child.Ports(60s).size(), 5u) << child.Output();
    EXPECT_EQ(sim.statusRequests(5), tableReads + 1);
    EXPECT_NE(child.Output().find("no print-mode table from the controller"), std::string::npos)
        << child.Output();
    ASSERT_TRUE(sim.waitBootConnections(2, 30s));
    sim.flipToggle();  // the next cycle: the table is answered
    std::vector<std::string> modes;
    for (int i = 0; i < 600 && modes != std::vector<std::string>{"Standard"}; ++i) {
        std::this_thread::sleep_for(100ms);
        modes = EntryModes(source);
    }
    EXPECT_EQ(modes, std::vector<std::string>{"Standard"});
    EXPECT_EQ(sim.statusRequests(5), tableReads + 2);
    EXPECT_EQ(child.Stop(SIGTERM, 30s), std::optional<int>(0)) << child.Output();
    sim.stop();
}

}  // namespace
