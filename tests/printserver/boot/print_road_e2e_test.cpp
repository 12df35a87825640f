// The whole road through the varnolt program (headless child process): the simulated RIP
// sends jobs that ask to be queued, the server stores them, the panel queues each as a
// one-image layout, the scheduling tick starts the print, and the simulated controller
// receives exactly the raster the RIP sent.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include "boot_fixture.h"
#include "platform/os/process.h"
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
    const int ripBase = boottest::FreePortBase();
    ASSERT_NE(ripBase, 0);

    ::setenv("ZR_DRIVE_D", ws.drive().c_str(), 1);
    const auto child =
        platform::spawn(program,
                        {"-headless", "-ip:127.0.0.1", "-printer_port:" + std::to_string(sim.port_base()),
                         "-rip_port:" + std::to_string(ripBase), "-http_port:0"},
                        {ws.path().string(), false});
    ::unsetenv("ZR_DRIVE_D");
    ASSERT_EQ(child.error, 0);
    // However the test ends, the child does not outlive it.
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
        }
    } reaper{child.pid};

    ASSERT_TRUE(sim.waitBootConnections(1, 30s));
    sim::SimRip rip("127.0.0.1", uint16_t(ripBase), uint16_t(ripBase + 1), uint16_t(ripBase + 2),
                    uint16_t(ripBase + 1));
    std::vector<sim::SentJob> sent;
    for (int i = 0; i < 2; ++i) {
        sim::JobSpec spec;
        spec.name = "road-" + std::to_string(i);
        spec.width = 200 + 36 * i;
        spec.height = 40;
        spec.channels = i == 0 ? 0x0F : 0x81;
        spec.flags = 2;  // queue it
        spec.seed = uint32_t(7 + i);
        auto job = rip.sendJob(spec);
        ASSERT_TRUE(job) << spec.name;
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
        EXPECT_EQ(printed[i].name, sent[i].spec.name);
        EXPECT_EQ(printed[i].width, sent[i].spec.width);
        ASSERT_EQ(printed[i].rows.size(), sent[i].rows.size()) << i;
        for (size_t y = 0; y < sent[i].rows.size(); ++y)
            for (const auto& [channel, line] : sent[i].rows[y])
                EXPECT_EQ(printed[i].rows[y].at(channel), line)
                    << "job " << i << " line " << y << " channel " << channel;
    }

    // A clean stop: the signal ends the panel's loop and the program exits 0.
    ::kill(child.pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    reaper.pid = 0;
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    sim.stop();
}

}  // namespace
