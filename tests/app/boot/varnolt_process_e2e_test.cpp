// The varnolt program itself, started as a child process (headless) against the simulated
// controller on loopback: the framework's entry runs the application object, the panel and
// the boot thread.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>
#include <vector>

#include "boot_fixture.h"
#include "platform/os/process.h"
#include "tests/support/varnolt_child.h"
#include "tools/simpeers/sim_controller.h"
#include "tools/simpeers/sim_rip.h"
#include "tools/simpeers/wire.h"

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
    boottest::VarnoltChild child(
        ws.path().string(),
        {"-headless", "-no_logs", "-ip:127.0.0.1", "-printer_port:" + std::to_string(sim.port_base()),
         "-rip_port:0", "-http_port:0", "-no_such_switch"},
        {"ZR_DRIVE_D=" + ws.drive().string()});
    ASSERT_TRUE(child.started());

    // The control link comes after the tables and the servers in a cycle.
    const bool booted = sim.waitBootConnections(1, 30s);
    EXPECT_TRUE(booted);
    if (booted) {
        EXPECT_EQ(sim.bootVersion(), "4.5.7");
        EXPECT_GE(sim.statusRequests(5), 1);
        EXPECT_GE(sim.statusRequests(7), 1);
        const auto ports = child.Ports(30s);
        for (const char* what : {"data", "status", "control"})
            EXPECT_TRUE(ports.count(what) && boottest::Accepts(ports.at(what))) << what << "\n"
                                                                                << child.Output();
        for (const char* folder : {"data", "layout", "receiving", "source"})
            EXPECT_TRUE(std::filesystem::is_directory(ws.drive() / "Varnolt" / folder)) << folder;

        // A switch it does not know is said, and the program runs all the same.
        EXPECT_NE(child.Output(true).find("unknown switch \"-no_such_switch\""), std::string::npos)
            << child.Output();

        sim.flipToggle();
        EXPECT_TRUE(sim.waitBootConnections(2, 30s));
        EXPECT_GE(sim.statusRequests(5), 2);
    }
    child.Stop(SIGKILL, 10s);
    sim.stop();
}

// A controller address that is no dotted IPv4 address is named as the reason the program
// waits, not whatever an earlier call left in errno.
TEST(VarnoltProcess, UnusableControllerAddressIsGivenAsTheReason) {
    const std::string program = std::string(VARNOLT_BINARY_DIR) + "/app/varnolt";
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "varnolt not built";
    boottest::TempWorkspace ws;
    boottest::VarnoltChild child(ws.path().string(),
                                 {"-headless", "-no_logs", "-ip:no.such.host", "-rip_port:0", "-http_port:0"},
                                 {"ZR_DRIVE_D=" + ws.drive().string()});
    ASSERT_TRUE(child.started());
    const auto line = child.WaitLine("waiting for the printer controller", 30s);
    ASSERT_TRUE(line.has_value()) << child.Output();
    EXPECT_NE(line->find("(not a dotted IPv4 address)"), std::string::npos) << *line;
    child.Stop(SIGKILL, 10s);
}

// Everything the program wrote to its log files in `folder`.
std::string LogText(const std::filesystem::path& folder) {
    std::string text;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder / "Logs", ec)) {
        if (e.path().extension() != ".log") continue;
        std::ifstream in(e.path(), std::ios::binary);
        text.append(std::istreambuf_iterator<char>(in), {});
    }
    return text;
}

// SIGTERM while a RIP is in the middle of a job and another waits for a status reply the
// controller never gives: the program ends those connections before its log stops and its
// parameters are saved (their last lines are in the log file), and exits 0.
TEST(VarnoltProcess, SigtermEndsTheRipConnectionsUnderWayBeforeTheSave) {
    const std::string program = std::string(VARNOLT_BINARY_DIR) + "/app/varnolt";
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "varnolt not built";
    boottest::TempWorkspace ws;
    sim::SimController::Options options;
    sim::PrintModeRecord mode;  // what the job below asks for
    mode.name = "Standard";
    options.modes = {mode};
    sim::SimController sim(options);
    ASSERT_TRUE(sim.start());
    boottest::VarnoltChild child(
        ws.path().string(),
        {"-headless", "-ip:127.0.0.1", "-printer_port:" + std::to_string(sim.port_base()), "-rip_port:0",
         "-http_port:0"},
        {"ZR_DRIVE_D=" + ws.drive().string()});
    ASSERT_TRUE(child.started());
    const auto ports = child.Ports(30s);
    ASSERT_EQ(ports.size(), 5u) << child.Output();
    ASSERT_TRUE(sim.waitBootConnections(1, 30s));

    auto connect = [](int port) {
        int fd = sim::connect_tcp("127.0.0.1", static_cast<uint16_t>(port));
        timeval tv{30, 0};
        if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return fd;
    };
    int data = connect(ports.at("data"));
    ASSERT_GE(data, 0);
    uint8_t challenge[32];
    ASSERT_TRUE(sim::recv_all(data, challenge, sizeof challenge));
    sim::JobSpec order;
    order.name = "cut-by-sigterm";
    order.width = 640;
    order.height = 400;
    const std::vector<uint8_t> job = sim::encode_job(sim::make_job(order), challenge);
    ASSERT_TRUE(sim::send_all(data, job.data(), job.size() / 2));
    // Mid-job once its lines are being stored.
    auto storing = [&] {
        std::error_code ec;
        for (const auto& e : std::filesystem::recursive_directory_iterator(ws.drive() / "Varnolt", ec))
            if (e.is_regular_file(ec) && e.path().extension() == ".data" && e.file_size(ec) > 0) return true;
        return false;
    };
    for (int i = 0; i < 3000 && !storing(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(storing());

    int status = connect(ports.at("status"));
    ASSERT_GE(status, 0);
    const int asked = sim.statusRequests(4);
    sim.holdStatusReplies(4, 1, std::chrono::milliseconds(-1));
    const uint8_t code = 4;
    ASSERT_TRUE(sim::send_all(status, &code, 1));
    for (int i = 0; i < 3000 && sim.statusRequests(4) == asked; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(sim.statusRequests(4), asked);

    EXPECT_EQ(child.Stop(SIGTERM, 60s), std::optional<int>(0)) << child.Output();
    const std::string log = LogText(ws.path());
    EXPECT_NE(log.find("DataReceiver ended"), std::string::npos) << log;
    EXPECT_NE(log.find("StatusPort connection closed"), std::string::npos) << log;
    EXPECT_NE(log.find("RIP connections ended"), std::string::npos) << log;
    sim::close_fd(data);
    sim::close_fd(status);
    sim.stop();
}

// A queue save that never ends (its file is a pipe nobody empties) holds the queue, and the
// panel that draws it: SIGTERM still ends the program, and says so.
TEST(VarnoltProcess, SigtermEndsTheProgramWhileAQueueSaveNeverEnds) {
    const std::string program = std::string(VARNOLT_BINARY_DIR) + "/app/varnolt";
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "varnolt not built";
    boottest::TempWorkspace ws;
    sim::SimController::Options options;
    sim::PrintModeRecord mode;
    mode.name = "Standard";
    options.modes = {mode};
    sim::SimController sim(options);
    ASSERT_TRUE(sim.start());
    boottest::VarnoltChild child(
        ws.path().string(),
        {"-headless", "-no_logs", "-ip:127.0.0.1", "-printer_port:" + std::to_string(sim.port_base()),
         "-rip_port:0", "-http_port:0"},
        {"ZR_DRIVE_D=" + ws.drive().string()});
    ASSERT_TRUE(child.started());
    const auto ports = child.Ports(30s);
    ASSERT_EQ(ports.size(), 5u) << child.Output();
    const std::filesystem::path store = ws.drive() / "Varnolt";
    auto send = [&](const char* name) {
        int data = sim::connect_tcp("127.0.0.1", static_cast<uint16_t>(ports.at("data")));
        ASSERT_GE(data, 0);
        timeval tv{30, 0};
        ::setsockopt(data, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        uint8_t challenge[32];
        ASSERT_TRUE(sim::recv_all(data, challenge, sizeof challenge));
        sim::JobSpec order;
        order.name = name;
        const std::vector<uint8_t> job = sim::encode_job(sim::make_job(order), challenge);
        ASSERT_TRUE(sim::send_all(data, job.data(), job.size()));
        sim::close_fd(data);
    };
    send("first");
    for (int i = 0; i < 3000 && !std::filesystem::exists(store / "Source.db"); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(store / "Source.db")) << child.Output();

    // The next save of the source queue writes two entries into a pipe that holds less.
    const std::filesystem::path pipe = store / "Source.db.tmp";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const int capacity = ::fcntl(reader, F_GETPIPE_SZ);
    send("second");
    int held = 0;
    for (int i = 0; i < 3000 && held < capacity; ++i) {
        std::this_thread::sleep_for(10ms);
        ::ioctl(reader, FIONREAD, &held);
    }
    ASSERT_EQ(held, capacity) << child.Output();

    // It ends either by its own bounded waits (the panel had not reached the held queue yet) or,
    // when the held queue keeps its shut-down from going on, by the forced end, which says so.
    const std::optional<int> status = child.Stop(SIGTERM, 120s);
    ASSERT_TRUE(status.has_value()) << child.Output();
    if (*status != 0) {
        EXPECT_EQ(status, std::optional<int>(128 + SIGTERM)) << child.Output();
        EXPECT_NE(child.Output(true).find("did not end within"), std::string::npos) << child.Output();
    }
    ::close(reader);
    if (!status) child.Stop(SIGKILL, 10s);
    sim.stop();
}

// SIGTERM while the control relay waits for an answer the controller never gives: the relay
// ends with the RIP's connection, so every RIP connection has ended before the save.
TEST(VarnoltProcess, SigtermEndsAControlRelayWaitingForTheController) {
    const std::string program = std::string(VARNOLT_BINARY_DIR) + "/app/varnolt";
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "varnolt not built";
    boottest::TempWorkspace ws;
    sim::SimController sim(sim::SimController::Options{});
    ASSERT_TRUE(sim.start());
    boottest::VarnoltChild child(
        ws.path().string(),
        {"-headless", "-ip:127.0.0.1", "-printer_port:" + std::to_string(sim.port_base()), "-rip_port:0",
         "-http_port:0"},
        {"ZR_DRIVE_D=" + ws.drive().string()});
    ASSERT_TRUE(child.started());
    const auto ports = child.Ports(30s);
    ASSERT_EQ(ports.size(), 5u) << child.Output();
    ASSERT_TRUE(sim.waitBootConnections(1, 30s));

    sim.setControlSilent(true);
    int control = sim::connect_tcp("127.0.0.1", static_cast<uint16_t>(ports.at("control")));
    ASSERT_GE(control, 0);
    uint8_t field[16] = {'l', 'o', 'c', 'a', 'l'};
    ASSERT_TRUE(sim::send_all(control, field, sizeof field));
    ASSERT_TRUE(sim.waitCommands(1, 30s));

    EXPECT_EQ(child.Stop(SIGTERM, 60s), std::optional<int>(0)) << child.Output();
    const std::string log = LogText(ws.path());
    EXPECT_NE(log.find("RIP connections ended"), std::string::npos) << log;
    sim::close_fd(control);
    sim.stop();
}

// Asked for its switches, the program lists them and ends, touching no file.
TEST(VarnoltProcess, HelpListsTheSwitchesAndStartsNothing) {
    const std::string program = std::string(VARNOLT_BINARY_DIR) + "/app/varnolt";
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "varnolt not built";
    for (const char* asking : {"--help", "-help", "-?", "/?"}) {
        SCOPED_TRACE(asking);
        boottest::TempWorkspace ws;
        boottest::VarnoltChild child(ws.path().string(), {"-headless", asking},
                                     {"ZR_DRIVE_D=" + ws.drive().string()});
        ASSERT_TRUE(child.started());
        EXPECT_EQ(child.Stop(0, 30s), std::optional<int>(0));
        EXPECT_TRUE(child.WaitLine("-printer_port:N", 10s)) << child.Output();
        EXPECT_TRUE(child.WaitLine("-http_port:N", 10s)) << child.Output();
        EXPECT_EQ(child.Output(true), "");
        std::vector<std::filesystem::path> entries;
        for (const auto& e : std::filesystem::recursive_directory_iterator(ws.path()))
            entries.push_back(e.path());
        EXPECT_EQ(entries, std::vector<std::filesystem::path>{ws.drive()});
    }
}

// A switch is known whole or not at all: "-no_printerZ" is said to be unknown and does not
// act as "-no_printer" (the program asks the controller, not replay files); a '/' argument is
// a switch too, and one the program does not read is said as well.
TEST(VarnoltProcess, ASwitchIsKnownWholeOrNotAtAll) {
    const std::string program = std::string(VARNOLT_BINARY_DIR) + "/app/varnolt";
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "varnolt not built";
    boottest::TempWorkspace ws;
    sim::SimController sim(sim::SimController::Options{});
    ASSERT_TRUE(sim.start());
    boottest::VarnoltChild child(
        ws.path().string(),
        {"-headless", "-no_logs", "-ip:127.0.0.1", "-printer_port:" + std::to_string(sim.port_base()),
         "-rip_port:0", "-http_port:0", "-no_printerZ", "/no_printer"},
        {"ZR_DRIVE_D=" + ws.drive().string()});
    ASSERT_TRUE(child.started());
    EXPECT_TRUE(sim.waitBootConnections(1, 30s)) << child.Output();
    EXPECT_GE(sim.statusRequests(5), 1);
    for (const char* unknown : {"-no_printerZ", "/no_printer"})
        EXPECT_NE(child.Output(true).find(std::string("unknown switch \"") + unknown + "\""),
                  std::string::npos)
            << child.Output();
    child.Stop(SIGKILL, 10s);
    sim.stop();
}

// A second instance refused by "-run_once" ends at once and leaves no trace in its folder.
TEST(VarnoltProcess, RefusedRunOnceStartTouchesNoFile) {
    const std::string program = std::string(VARNOLT_BINARY_DIR) + "/app/varnolt";
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "varnolt not built";
    boottest::TempWorkspace first, second;
    // The instance lock lives in the runtime folder: a private one keeps other tests' programs out.
    const std::filesystem::path runtime = first.path() / "runtime";
    std::filesystem::create_directories(runtime);
    const std::string lockFolder = "XDG_RUNTIME_DIR=" + runtime.string();
    boottest::VarnoltChild running(
        first.path().string(),
        {"-headless", "-no_logs", "-ip:127.0.0.1", "-printer_port:1", "-rip_port:0", "-http_port:0"},
        {"ZR_DRIVE_D=" + first.drive().string(), lockFolder});
    ASSERT_TRUE(running.started());
    ASSERT_TRUE(running.WaitLine("waiting for the printer controller", 30s)) << running.Output();
    boottest::VarnoltChild refused(second.path().string(), {"-headless", "-run_once", "-http_port:0"},
                                   {"ZR_DRIVE_D=" + second.drive().string(), lockFolder});
    ASSERT_TRUE(refused.started());
    EXPECT_EQ(refused.Stop(0, 30s), std::optional<int>(0)) << refused.Output();
    std::vector<std::filesystem::path> entries;
    for (const auto& e : std::filesystem::recursive_directory_iterator(second.path()))
        entries.push_back(e.path());
    EXPECT_EQ(entries, std::vector<std::filesystem::path>{second.drive()});
    running.Stop(SIGKILL, 10s);
}

// Backups uploaded for a restore that never came are kept only while the program runs: the
// next start removes them (the restore form of an earlier run cannot name them any more).
TEST(VarnoltProcess, UploadsOfAnEarlierRunAreRemovedAtStart) {
    const std::string program = std::string(VARNOLT_BINARY_DIR) + "/app/varnolt";
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "varnolt not built";
    boottest::TempWorkspace ws;
    for (const char* name : {"1700000000.bkfile", "notes.bkfile"})
        std::ofstream(ws.path() / name) << "backup";
    boottest::VarnoltChild child(ws.path().string(),
                                 {"-headless", "-no_logs", "-no_printer", "-rip_port:0", "-http_port:0"},
                                 {"ZR_DRIVE_D=" + ws.drive().string()});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.WaitLine("web pages on", 30s)) << child.Output();
    EXPECT_FALSE(std::filesystem::exists(ws.path() / "1700000000.bkfile"));
    EXPECT_TRUE(std::filesystem::exists(ws.path() / "notes.bkfile"));  // not a name the server gives
    child.Stop(SIGKILL, 10s);
}

// One working folder has one program: a second one started there ends at once with 75, saying
// the folder and the running one's pid, and the first goes on serving; once the first ended, a
// new one starts there.
TEST(VarnoltProcess, ASecondProgramInTheSameFolderIsRefused) {
    const std::string program = std::string(VARNOLT_BINARY_DIR) + "/app/varnolt";
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "varnolt not built";
    boottest::TempWorkspace ws;
    const std::vector<std::string> args = {"-headless", "-no_printer", "-rip_port:0", "-http_port:0"};
    const std::vector<std::string> env = {"ZR_DRIVE_D=" + ws.drive().string()};
    const auto webPort = [](boottest::VarnoltChild& child) {
        const auto web = child.WaitLine("web pages on http://127.0.0.1:", 30s);
        return web ? std::atoi(web->c_str() + web->find("127.0.0.1:") + 10) : 0;
    };
    {
        boottest::VarnoltChild first(ws.path().string(), args, env);
        ASSERT_TRUE(first.started());
        const int http = webPort(first);
        ASSERT_GT(http, 0) << first.Output();
        boottest::VarnoltChild second(ws.path().string(), args, env);
        ASSERT_TRUE(second.started());
        EXPECT_EQ(second.Stop(0, 30s), std::optional<int>(75)) << second.Output();
        const auto said = second.WaitLine("runs in " + std::filesystem::canonical(ws.path()).string(), 5s);
        ASSERT_TRUE(said) << second.Output();
        EXPECT_NE(said->find("(pid " + std::to_string(first.pid()) + ")"), std::string::npos) << *said;
        EXPECT_EQ(second.Output().find("web pages on"), std::string::npos) << second.Output();
        EXPECT_TRUE(boottest::Accepts(http)) << first.Output();
        EXPECT_EQ(first.Stop(SIGTERM, 30s), std::optional<int>(0)) << first.Output();
    }
    boottest::VarnoltChild next(ws.path().string(), args, env);
    ASSERT_TRUE(next.started());
    EXPECT_GT(webPort(next), 0) << next.Output();
    EXPECT_EQ(next.Stop(SIGTERM, 30s), std::optional<int>(0)) << next.Output();
}

// A working folder the program cannot open (closed to reading) cannot be held: the program and
// -create_admin end at once, said with the folder and the reason, and never run unlocked beside
// another program. Run as root, the folder is an operator's, where root acts as its owner.
TEST(VarnoltProcess, AFolderThatCannotBeHeldIsRefusedAndSaid) {
    boottest::TempWorkspace ws;
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(ws.path().c_str(), boottest::kOperatorUid, boottest::kOperatorGid), 0);
    }
    ASSERT_EQ(::chmod(ws.path().c_str(), 0311), 0);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-headless", "-no_printer", "-rip_port:0", "-http_port:0"},
          std::vector<std::string>{"-create_admin:chief"}}) {
        SCOPED_TRACE(args[0]);
        boottest::VarnoltChild child(ws.path().string(), args, {"ZR_DRIVE_D=" + ws.drive().string()});
        ASSERT_TRUE(child.started());
        EXPECT_EQ(child.Stop(0, 30s), std::optional<int>(73)) << child.Output();
        EXPECT_NE(child.Output(true).find("cannot hold the working folder " + ws.path().string() +
                                          ": Permission denied"),
                  std::string::npos)
            << child.Output();
        EXPECT_EQ(child.Output().find("web pages on"), std::string::npos) << child.Output();
    }
    ::chmod(ws.path().c_str(), 0755);
}

}  // namespace
