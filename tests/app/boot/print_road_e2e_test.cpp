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

#include "boot_fixture.h"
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

    // Started with fork and exec (not the platform's spawn, which reaps children in the
    // background) so the test can read the program's exit status.
    const std::vector<std::string> args = {program,
                                           "-headless",
                                           "-ip:127.0.0.1",
                                           "-printer_port:" + std::to_string(sim.port_base()),
                                           "-rip_port:" + std::to_string(ripBase),
                                           "-http_port:0"};
    // Everything the child needs is built before the fork: other threads of this process may
    // hold the allocator's lock at that moment.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env = {"ZR_DRIVE_D=" + ws.drive().string()};
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "ZR_DRIVE_D=", 11) != 0) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string folder = ws.path().string();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::chdir(folder.c_str()) == 0) ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    // However the test ends, the child does not outlive it.
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
        }
    } reaper{pid};

    ASSERT_TRUE(sim.waitBootConnections(1, 30s));
    sim::SimRip rip("127.0.0.1", uint16_t(ripBase), uint16_t(ripBase + 1), uint16_t(ripBase + 2),
                    uint16_t(ripBase + 1));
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
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    reaper.pid = 0;
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    sim.stop();
}

}  // namespace
