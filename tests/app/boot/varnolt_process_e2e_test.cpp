// The varnolt program itself, started as a child process (headless) against the simulated
// controller on loopback: the framework's entry runs the application object, the panel and
// the boot thread.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include "boot_fixture.h"
#include "platform/os/process.h"
#include "tools/simpeers/sim_controller.h"

namespace {

using namespace std::chrono_literals;

TEST(VarnoltProcess, BootsAgainstTheSimulatedControllerAndRestartsOnToggle) {
    const std::string program = std::string(VARNOLT_BINARY_DIR) + "/app/varnolt";
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "varnolt not built";

    boottest::TempWorkspace ws;
    sim::SimController::Options options;
    options.info.printer_name = "Child";
    sim::SimController sim(options);
    ASSERT_TRUE(sim.start());
    const int ripBase = boottest::FreePortBase();
    ASSERT_NE(ripBase, 0);

    ::setenv("ZR_DRIVE_D", ws.drive().c_str(), 1);
    const auto child = platform::spawn(
        program,
        {"-headless", "-no_logs", "-ip:127.0.0.1", "-printer_port:" + std::to_string(sim.port_base()),
         "-rip_port:" + std::to_string(ripBase), "-http_port:0"},
        {ws.path().string(), false});
    ::unsetenv("ZR_DRIVE_D");
    ASSERT_EQ(child.error, 0);
    ASSERT_GT(child.pid, 0);

    // The control link comes after the tables and the servers in a cycle.
    const bool booted = sim.waitBootConnections(1, 30s);
    EXPECT_TRUE(booted);
    if (booted) {
        EXPECT_EQ(sim.bootVersion(), "4.5.7");
        EXPECT_GE(sim.statusRequests(5), 1);
        EXPECT_GE(sim.statusRequests(7), 1);
        for (int port : {ripBase, ripBase + 1, ripBase + 2}) EXPECT_TRUE(boottest::Accepts(port)) << port;
        for (const char* folder : {"data", "layout", "receiving", "source"})
            EXPECT_TRUE(std::filesystem::is_directory(ws.drive() / "Varnolt" / folder)) << folder;

        sim.flipToggle();
        EXPECT_TRUE(sim.waitBootConnections(2, 30s));
        EXPECT_GE(sim.statusRequests(5), 2);
    }
    ::kill(child.pid, SIGKILL);
    sim.stop();
}

}  // namespace
