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
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "boot_fixture.h"
#include "printserver/jobstore/queue_entry.h"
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
    EXPECT_TRUE(child.WaitLine("no print-mode table from the controller", 30s).has_value()) << child.Output();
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

// Sets every paused entry of a queue file to play, as the operator's resume does; how many.
int ResumePaused(const std::filesystem::path& file) {
    std::string bytes;
    {
        std::ifstream in(file, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    int resumed = 0;
    for (size_t at = 0; at + QueueEntry::kSize <= bytes.size(); at += QueueEntry::kSize) {
        char& state = bytes[at + QueueEntry::kStateOffset];
        if (state != static_cast<char>(QueueEntry::kStatePause)) continue;
        state = static_cast<char>(QueueEntry::kStatePlay);
        ++resumed;
    }
    if (resumed > 0) std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
    return resumed;
}

// The states of the entries of a queue file, in their stored order.
std::vector<int> States(const std::filesystem::path& file) {
    std::string bytes;
    {
        std::ifstream in(file, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<int> states;
    for (size_t at = 0; at + QueueEntry::kSize <= bytes.size(); at += QueueEntry::kSize)
        states.push_back(static_cast<uint8_t>(bytes[at + QueueEntry::kStateOffset]));
    return states;
}

// The prints the controller received whole, by job name: every line the job announced and the
// end frame saying completed.
std::map<std::string, int> WholePrints(const sim::SimController& sim) {
    std::map<std::string, int> whole;
    for (const auto& p : sim.prints()) {
        if (p.end != 0) continue;
        for (const auto& j : p.jobs)
            if (j.lines > 0 && j.rows.size() == static_cast<size_t>(j.lines)) ++whole[j.name];
    }
    return whole;
}

// SIGTERM while a print is under way: in the middle of its lines, or with every line and the
// end sent while the controller still prints. The program ends by itself; it is started again
// with what it left paused resumed (what the operator does), and a new job is printed after
// it: the controller has received each print whole exactly once across both runs.
TEST(VarnoltProcess, APrintUnderWayAtSigtermIsPrintedOnceAcrossTheRestart) {
    const std::string program = std::string(VARNOLT_BINARY_DIR) + "/app/varnolt";
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "varnolt not built";
    struct Case {
        const char* name;
        int32_t width, height;
        std::chrono::microseconds perLine;  // the controller reads at its printing speed
        bool endSent;                       // SIGTERM once the end came, the controller printing
    } cases[] = {{"mid-lines", 8000, 4000, 500us, false},  // 32 MB: more than every buffer holds
                 {"end-sent", 640, 400, 5000us, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boottest::TempWorkspace ws;
        sim::SimController::Options options;
        sim::PrintModeRecord mode;  // letter 'A', 600 x 600, 2 bits: what the simulated RIP sends
        mode.name = "Standard";
        options.modes = {mode};
        sim::SimController sim(options);
        ASSERT_TRUE(sim.start());
        const std::vector<std::string> args = {"-headless", "-ip:127.0.0.1",
                                               "-printer_port:" + std::to_string(sim.port_base()),
                                               "-rip_port:0", "-http_port:0"};
        const std::string job = std::string("under way ") + c.name;
        {
            sim.setDataLineDelay(c.perLine);
            boottest::VarnoltChild child(ws.path().string(), args, {"ZR_DRIVE_D=" + ws.drive().string()});
            ASSERT_TRUE(child.started());
            const auto ports = child.Ports(30s);
            ASSERT_EQ(ports.size(), 5u) << child.Output();
            sim::SimRip rip("127.0.0.1", uint16_t(ports.at("data")), uint16_t(ports.at("status")),
                            uint16_t(ports.at("control")), uint16_t(ports.at("discovery")));
            sim::JobSpec order;
            order.name = job;
            order.width = c.width;
            order.height = c.height;
            order.flags = 2;  // queue it
            ASSERT_TRUE(rip.sendJob(order));
            for (int i = 0; i < 6000 && sim.dataBytes() < (1u << 20) / 64; ++i) std::this_thread::sleep_for(10ms);
            ASSERT_GT(sim.dataBytes(), 0u) << child.Output();
            if (c.endSent) {
                // The controller reports printing from now on; the end comes while it does.
                sim.setPrinterState(9);
                bool ended = false;
                for (int i = 0; i < 3000 && !ended; ++i) {
                    const auto prints = sim.prints();
                    ended = !prints.empty() && prints.back().end >= 0;
                    if (!ended) std::this_thread::sleep_for(10ms);
                }
                ASSERT_TRUE(ended);
            } else {
                for (int i = 0; i < 3000 && sim.dataBytes() < (1u << 20); ++i) std::this_thread::sleep_for(2ms);
                ASSERT_EQ(WholePrints(sim).count(job), 0u) << "the print ended before the stop";
            }
            EXPECT_EQ(child.Stop(SIGTERM, 60s), std::optional<int>(0)) << child.Output();
            // The print was ended, not cut off by the exit: stopped with an end saying "not
            // completed", or let finish.
            ASSERT_TRUE(sim.waitPrints(1, 10s));
            EXPECT_EQ(sim.prints().front().end, c.endSent ? 0 : 1);
            // Filed as it went: printed, or stopped with a paused copy at the head of Out.db.
            const auto store = ws.drive() / "Varnolt";
            EXPECT_EQ(States(store / "Out_Printed.db"),
                      std::vector<int>{c.endSent ? QueueEntry::kStatePrinted : QueueEntry::kStateStopped});
            EXPECT_EQ(States(store / "Out.db"), c.endSent ? std::vector<int>{} : std::vector<int>{QueueEntry::kStatePause});
        }
        sim.setPrinterState(8);
        sim.setDataLineDelay(0us);
        {
            // A start reconciles the store (what a stop left to print waits paused at the head
            // of Out.db, holding the queue); then the operator resumes it.
            boottest::VarnoltChild child(ws.path().string(), args, {"ZR_DRIVE_D=" + ws.drive().string()});
            ASSERT_TRUE(child.started());
            ASSERT_EQ(child.Ports(30s).size(), 5u) << child.Output();
            EXPECT_EQ(child.Stop(SIGTERM, 60s), std::optional<int>(0)) << child.Output();
        }
        ResumePaused(ws.drive() / "Varnolt" / "Out.db");

        boottest::VarnoltChild child(ws.path().string(), args, {"ZR_DRIVE_D=" + ws.drive().string()});
        ASSERT_TRUE(child.started());
        const auto ports = child.Ports(30s);
        ASSERT_EQ(ports.size(), 5u) << child.Output();
        sim::SimRip rip("127.0.0.1", uint16_t(ports.at("data")), uint16_t(ports.at("status")),
                        uint16_t(ports.at("control")), uint16_t(ports.at("discovery")));
        sim::JobSpec marker;
        marker.name = "after the restart";
        marker.flags = 2;
        ASSERT_TRUE(rip.sendJob(marker));
        // Prints go in queue order: once the new job is printed, whatever was queued before it is.
        size_t ended = 0;
        for (const auto& p : sim.prints()) ended += p.closed;
        std::map<std::string, int> whole = WholePrints(sim);
        for (size_t n = ended + 1; n <= ended + 4 && !whole.count(marker.name); ++n) {
            if (!sim.waitPrints(n, 60s)) break;
            whole = WholePrints(sim);
        }
        EXPECT_EQ(whole, (std::map<std::string, int>{{job, 1}, {marker.name, 1}}));
        EXPECT_EQ(child.Stop(SIGTERM, 60s), std::optional<int>(0)) << child.Output();
        sim.stop();
    }
}
}  // namespace
