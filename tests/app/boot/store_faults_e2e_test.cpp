// The program itself against the simulated controller and RIP, with its job store's file
// operations failed, held or stopped at by the preloaded fault shim (tools/fault-shim): what
// the RIP was told, what the controller printed, and what the next start makes of the store.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "boot_fixture.h"
#include "tests/support/varnolt_child.h"
#include "tools/simpeers/sim_controller.h"
#include "tools/simpeers/sim_rip.h"
#include "tools/simpeers/wire.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Program() {
    return std::string(VARNOLT_BINARY_DIR) + "/app/varnolt";
}
std::string Shim() {
    return std::string(VARNOLT_BINARY_DIR) + "/tools/fault-shim/libfault-shim.so";
}

std::string ReadAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One record of a queue file: stored name, layout state, and the layout's or image's job name.
struct Record {
    std::string name;
    int state = 0;
    std::string title;
};
std::vector<Record> Records(const fs::path& file) {
    constexpr size_t kRecord = 40960, kTitle = 40032, kState = 40416;
    const std::string bytes = ReadAll(file);
    std::vector<Record> out;
    for (size_t at = 0; at + kRecord <= bytes.size(); at += kRecord) {
        const char* p = bytes.data() + at;
        out.push_back({std::string(p, strnlen(p, 24)), static_cast<uint8_t>(p[kState]),
                       std::string(p + kTitle, strnlen(p + kTitle, 120))});
    }
    return out;
}

std::string LogText(const fs::path& folder) {
    std::string text;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder / "Logs", ec))
        if (e.path().extension() == ".log") text += ReadAll(e.path());
    return text;
}

template <typename F>
bool WaitFor(F done, std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

class StoreFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fs::exists(Program())) GTEST_SKIP() << "varnolt not built";
        if (!fs::exists(Shim())) GTEST_SKIP() << "fault shim not built";
        sim::SimController::Options options;
        sim::PrintModeRecord mode;  // letter 'A', 600 x 600, 2 bits: what the simulated RIP sends
        mode.name = "Standard";
        options.modes = {mode};
        sim_ = std::make_unique<sim::SimController>(options);
        ASSERT_TRUE(sim_->start());
    }
    void TearDown() override {
        if (sim_) sim_->stop();
    }

    fs::path Store() const { return ws_.drive() / "Varnolt"; }
    fs::path ShimLog() const { return ws_.path() / "shim.log"; }

    // The program, with the shim preloaded when settings are given.
    std::unique_ptr<boottest::VarnoltChild> Start(const std::vector<std::string>& shim = {}) {
        std::vector<std::string> env = {"ZR_DRIVE_D=" + ws_.drive().string()};
        if (!shim.empty()) {
            env.push_back("LD_PRELOAD=" + Shim());
            env.push_back("FAULT_SHIM_LOG=" + ShimLog().string());
            // A sanitizer runtime would otherwise refuse to come after the preloaded library.
            std::string asan = "verify_asan_link_order=0";
            if (const char* a = std::getenv("ASAN_OPTIONS")) asan = std::string(a) + ":" + asan;
            env.push_back("ASAN_OPTIONS=" + asan);
            env.insert(env.end(), shim.begin(), shim.end());
        }
        auto child = std::make_unique<boottest::VarnoltChild>(
            ws_.path().string(),
            std::vector<std::string>{"-headless", "-ip:127.0.0.1", "-printer_port:" + std::to_string(sim_->port_base()),
                                     "-rip_port:0", "-http_port:0"},
            env);
        EXPECT_TRUE(child->started());
        ports_ = child->Ports(30s);
        EXPECT_EQ(ports_.size(), 5u) << child->Output();
        return child;
    }
    sim::SimRip Rip() const {
        return sim::SimRip("127.0.0.1", uint16_t(ports_.at("data")), uint16_t(ports_.at("status")),
                           uint16_t(ports_.at("control")), uint16_t(ports_.at("discovery")));
    }
    static sim::JobSpec Job(const std::string& name, uint8_t flags) {
        sim::JobSpec order;
        order.name = name;
        order.width = 96;
        order.height = 24;
        order.flags = flags;
        return order;
    }
    // Prints of that job the controller received with lines, in every run so far.
    int Printed(const std::string& job) const {
        int n = 0;
        for (const auto& p : sim_->prints())
            if (p.answered)
                for (const auto& j : p.jobs)
                    if (j.name.find(job) != std::string::npos && !j.rows.empty()) ++n;
        return n;
    }
    // The output side has settled: nothing left to print, the print filed.
    bool Settled(size_t printed) const {
        return Records(Store() / "Out.db").empty() && Records(Store() / "Out_Active.db").empty() &&
               Records(Store() / "Out_Printed.db").size() >= printed;
    }
    bool ShimHit(const std::string& what) const { return ReadAll(ShimLog()).find(what) != std::string::npos; }

    boottest::TempWorkspace ws_;
    std::unique_ptr<sim::SimController> sim_;
    std::map<std::string, int> ports_;
};

// A job that asks to be queued and printed, killed just after the RIP heard it was stored (the
// panel held in the layout's save): the next start queues its layout, and the controller
// prints it exactly once.
struct StopCase {
    const char* name;
    int signal;
    const char* held;  // the files whose first write the shim holds
    uint8_t flags;     // 3: add to the layout, then queue; 2: a layout of its own, queued
};
class OwedPrint : public StoreFaults, public ::testing::WithParamInterface<StopCase> {};

TEST_P(OwedPrint, IsPrintedOnceAfterTheStop) {
    const StopCase c = GetParam();
    const std::string job = std::string("owed-") + c.name;
    {
        auto child = Start({std::string("FAULT_SHIM_PATH=*/Varnolt/") + c.held, "FAULT_SHIM_OPS=write",
                            "FAULT_SHIM_ERRNO=0", "FAULT_SHIM_DELAY_MS=4000"});
        ASSERT_TRUE(Rip().sendJob(Job(job, c.flags))) << child->Output();
        child->Stop(c.signal, 10s);
    }
    auto child = Start();
    ASSERT_TRUE(sim_->waitPrints(1, 60s)) << child->Output();
    EXPECT_TRUE(WaitFor([&] { return Settled(1); }, 30s)) << LogText(ws_.path());
    EXPECT_EQ(child->Stop(SIGTERM, 30s), std::optional<int>(0)) << child->Output();
    EXPECT_EQ(Printed(job), 1);
    EXPECT_EQ(Records(Store() / "Out_Printed.db").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(StoreFaults, OwedPrint,
                         ::testing::Values(StopCase{"AddToLayoutThenQueue", SIGKILL, "layout/*", 3},
                                           StopCase{"QueueAsItsOwnLayout", SIGKILL, "layout/*", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// A job to be queued whose layout cannot be saved (the disk is full): not lost; once the disk
// has room again its layout is made and printed, exactly once.
TEST_F(StoreFaults, AJobWhoseLayoutSaveHitsAFullDiskIsPrintedOnceThereIsRoom) {
    const fs::path control = ws_.path() / "disk-full";
    std::ofstream(control).close();
    auto child = Start({"FAULT_SHIM_PATH=*/Varnolt/layout/*", "FAULT_SHIM_CONTROL=" + control.string()});
    ASSERT_TRUE(Rip().sendJob(Job("full-layout", 2))) << child->Output();
    EXPECT_TRUE(WaitFor([&] { return ShimHit("ENOSPC") || ShimHit("No space"); }, 10s)) << ReadAll(ShimLog());
    EXPECT_FALSE(sim_->waitPrints(1, 1s));
    fs::remove(control);
    ASSERT_TRUE(sim_->waitPrints(1, 30s)) << child->Output();
    EXPECT_TRUE(WaitFor([&] { return Settled(1); }, 30s)) << LogText(ws_.path());
    EXPECT_EQ(child->Stop(SIGTERM, 30s), std::optional<int>(0)) << child->Output();
    EXPECT_EQ(Printed("full-layout"), 1);
    EXPECT_EQ(Records(Store() / "Out_Printed.db").size(), 1u);
}

// A stop while the job's entry is being saved into Source.db: the RIP sees the connection
// reset (not stored) and sends the job again after the restart; the store then holds it once.
TEST_F(StoreFaults, AJobTheRipHeardFailedIsNotKept) {
    {
        // The first save of Source.db goes through (the file exists), the second is cut off.
        auto child = Start({"FAULT_SHIM_PATH=*/Varnolt/Source.db.tmp", "FAULT_SHIM_OPS=rename",
                            "FAULT_SHIM_SIGNAL=KILL", "FAULT_SHIM_SKIP=1"});
        sim::SimRip rip = Rip();
        ASSERT_TRUE(rip.sendJob(Job("first", 0))) << child->Output();
        EXPECT_FALSE(rip.sendJob(Job("nine", 0)));
        EXPECT_TRUE(rip.lastEndedWithReset());
        child->Stop(SIGKILL, 10s);
        ASSERT_TRUE(ShimHit("rename"));
    }
    auto child = Start();
    ASSERT_TRUE(Rip().sendJob(Job("nine", 0)));  // what a RIP does with a job that failed
    EXPECT_EQ(child->Stop(SIGTERM, 30s), std::optional<int>(0)) << child->Output();
    int nine = 0, first = 0;
    for (const Record& r : Records(Store() / "Source.db")) {
        nine += r.title == "nine";
        first += r.title == "first";
    }
    EXPECT_EQ(nine, 1);
    EXPECT_EQ(first, 1);
}

// SIGTERM while a RIP holds a data connection whose job has not all arrived (the RIP still
// builds its lines after the challenge, or has sent only the header): the program ends the
// connection first, the RIP then sends the job whole and reads the end. What it hears must be
// what the next start holds: a normal end only for a job in a source queue.
struct CutCase {
    const char* name;
    bool headerFirst;  // the frames before the first line went out before the stop
};
class CutByStop : public StoreFaults, public ::testing::WithParamInterface<CutCase> {};

TEST_P(CutByStop, TheRipHearsStoredOnlyForAJobTheStoreHolds) {
    const CutCase c = GetParam();
    const std::string job = std::string("cut-") + c.name;
    bool heardStored = false;
    {
        auto child = Start();
        int fd = sim::connect_tcp("127.0.0.1", uint16_t(ports_.at("data")));
        ASSERT_GE(fd, 0);
        uint8_t challenge[32];
        ASSERT_TRUE(sim::recv_all(fd, challenge, sizeof challenge));
        const std::vector<uint8_t> bytes = sim::encode_job(sim::make_job(Job(job, 2)), challenge);
        size_t header = 0;  // the frames before the first line's data
        while (header + 2 < bytes.size() && bytes[header + 1] != 'D') header += 3 + bytes[header + 2];
        ASSERT_LT(header, bytes.size());
        if (c.headerFirst) {
            ASSERT_TRUE(sim::send_all(fd, bytes.data(), header));
            std::this_thread::sleep_for(300ms);  // read by the program, which waits for the lines
        }
        ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
        // The program ends the connection (a normal end or a reset) while it ends itself.
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        ASSERT_EQ(::poll(&p, 1, 20000), 1) << child->Output();
        const size_t from = c.headerFirst ? header : 0;
        const bool sent = sim::send_all(fd, bytes.data() + from, bytes.size() - from);
        ::shutdown(fd, SHUT_WR);
        char byte;
        ssize_t n;
        while ((n = ::recv(fd, &byte, 1, 0)) > 0) {
        }
        heardStored = sent && n == 0;
        ::close(fd);
        EXPECT_EQ(child->Stop(0, 30s), std::optional<int>(0)) << child->Output();
    }
    auto child = Start();
    EXPECT_EQ(child->Stop(SIGTERM, 30s), std::optional<int>(0)) << child->Output();
    int held = 0;
    for (const char* queue : {"Source.db", "Source_Archive.db", "Source_Trash.db"})
        for (const Record& r : Records(Store() / queue)) held += r.title == job;
    EXPECT_FALSE(heardStored) << "the stop came before the job was whole";
    EXPECT_EQ(held, heardStored ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(StoreFaults, CutByStop,
                         ::testing::Values(CutCase{"BeforeItsFrames", false}, CutCase{"AfterItsHeader", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The disk is full for Out_Printed.db while a print is filed (its save fails with ENOSPC, the
// small Out_Active.db still saves): the print is never lost from both files. With room again
// the retry files it; a stop while the disk is still full says what could not be saved, and
// the next start files it. Either way it is printed once and filed once, as printed.
class FullDisk : public StoreFaults, public ::testing::WithParamInterface<bool> {};

TEST_P(FullDisk, DuringTheFilingLosesNoPrintedRecord) {
    const bool roomAgain = GetParam();
    const fs::path full = ws_.path() / "disk-full";
    std::ofstream(full).put('1');
    {
        auto child = Start({"FAULT_SHIM_PATH=*/Varnolt/Out_Printed.db.tmp", "FAULT_SHIM_OPS=write",
                            "FAULT_SHIM_ERRNO=ENOSPC", "FAULT_SHIM_CONTROL=" + full.string()});
        ASSERT_TRUE(Rip().sendJob(Job("filed", 2))) << child->Output();
        ASSERT_TRUE(sim_->waitPrints(1, 60s)) << child->Output();
        ASSERT_TRUE(WaitFor([&] { return ShimHit("Out_Printed.db.tmp"); }, 30s)) << child->Output();
        if (roomAgain) {
            fs::remove(full);
            EXPECT_TRUE(WaitFor([&] { return Settled(1); }, 30s)) << child->Output();
            EXPECT_EQ(child->Stop(SIGTERM, 30s), std::optional<int>(0)) << child->Output();
        } else {
            std::this_thread::sleep_for(500ms);  // a wrong save 3 would have come by now
            EXPECT_EQ(child->Stop(SIGTERM, 30s), std::optional<int>(74)) << child->Output();
            const std::string said = child->Output(true);
            EXPECT_NE(said.find("Out_Printed.db (No space left on device)"), std::string::npos) << said;
        }
        const std::string log = LogText(ws_.path());
        EXPECT_NE(log.find("Out_Printed.db: No space left on device"), std::string::npos) << log;
    }
    fs::remove(full);
    auto child = Start();
    EXPECT_TRUE(WaitFor([&] { return Settled(1); }, 30s)) << child->Output();
    EXPECT_EQ(child->Stop(SIGTERM, 30s), std::optional<int>(0)) << child->Output();
    EXPECT_EQ(Printed("filed"), 1);
    const std::vector<Record> printed = Records(Store() / "Out_Printed.db");
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0].state, 7);
    EXPECT_TRUE(Records(Store() / "Out_Archive.db").empty());
    EXPECT_TRUE(Records(Store() / "Out.db").empty());
}

INSTANTIATE_TEST_SUITE_P(StoreFaults, FullDisk, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "RoomAgain" : "StillFullAtTheEnd"; });

// How often a text occurs in what the program said.
int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// A reprint the RIP was told is accepted (a work request answered 1 for an image printed
// before), killed before Out.db's file holds its new layout: the next start carries it out
// although an earlier layout of the same image is on file, and the controller prints the image
// twice in all. Either the layout's file is being written (held), or the disk is full for
// Out.db (the layout's file is written, its queue entry is not). Without marks: the store is
// then made one of an earlier version, which gave requests and layouts no marks (the reprint
// owed at the upgrade).
struct ReprintCase {
    const char* name;
    std::vector<std::string> shim;  // applied while the control file exists
    const char* hit;                // what the shim's log shows once the stop may come
    bool noMarks = false;
};

// Clears the request marks of every record of a queue file: what an earlier version wrote.
void ClearMarks(const fs::path& file, size_t offset) {
    constexpr size_t kRecord = 40960;
    std::string bytes = ReadAll(file);
    for (size_t at = 0; at + kRecord <= bytes.size(); at += kRecord)
        std::memset(bytes.data() + at + offset, 0, 8);
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), std::streamsize(bytes.size()));
}
class ReprintStop : public StoreFaults, public ::testing::WithParamInterface<ReprintCase> {};

TEST_P(ReprintStop, IsCarriedOutByTheNextStart) {
    const ReprintCase& c = GetParam();
    const fs::path control = ws_.path() / "fault-on";
    {
        std::vector<std::string> shim = c.shim;
        shim.push_back("FAULT_SHIM_CONTROL=" + control.string());
        auto child = Start(shim);
        sim::SimRip rip = Rip();
        ASSERT_TRUE(rip.sendJob(Job("again", 2))) << child->Output();
        ASSERT_TRUE(sim_->waitPrints(1, 60s)) << child->Output();
        ASSERT_TRUE(WaitFor([&] { return Settled(1); }, 30s)) << LogText(ws_.path());
        std::ofstream(control).close();
        ASSERT_EQ(rip.workRequest("again"), 1) << child->Output();
        EXPECT_TRUE(WaitFor([&] { return ShimHit(c.hit); }, 10s)) << ReadAll(ShimLog());
        child->Stop(SIGKILL, 10s);
    }
    fs::remove(control);
    if (c.noMarks) {
        ClearMarks(Store() / "Source.db", 40032 + 480);
        for (const char* q : {"Out.db", "Out_Active.db", "Out_Printed.db", "Out_Archive.db", "Out_Trash.db"})
            if (fs::exists(Store() / q)) ClearMarks(Store() / q, 40444);
    }
    auto child = Start();
    ASSERT_TRUE(sim_->waitPrints(2, 60s)) << LogText(ws_.path());
    EXPECT_TRUE(WaitFor([&] { return Settled(2); }, 30s)) << LogText(ws_.path());
    EXPECT_EQ(child->Stop(SIGTERM, 30s), std::optional<int>(0)) << child->Output();
    EXPECT_EQ(Printed("again"), 2);
    const std::string log = LogText(ws_.path());
    EXPECT_EQ(log.find("was queued before the stop"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    StoreFaults, ReprintStop,
    ::testing::Values(ReprintCase{"LayoutBeingWritten",
                                  {"FAULT_SHIM_PATH=*/Varnolt/layout/*", "FAULT_SHIM_OPS=write", "FAULT_SHIM_ERRNO=0",
                                   "FAULT_SHIM_DELAY_MS=4000"},
                                  "delay"},
                      ReprintCase{"OutDbOnAFullDisk",
                                  {"FAULT_SHIM_PATH=*/Varnolt/Out.db.tmp", "FAULT_SHIM_OPS=write"},
                                  "Out.db.tmp"},
                      ReprintCase{"LayoutBeingWrittenWithoutMarks",
                                  {"FAULT_SHIM_PATH=*/Varnolt/layout/*", "FAULT_SHIM_OPS=write",
                                   "FAULT_SHIM_ERRNO=0", "FAULT_SHIM_DELAY_MS=4000"},
                                  "delay",
                                  true}),
    [](const auto& info) { return std::string(info.param.name); });

// A stop right after Source.db's new file took its name (at the folder's sync that follows):
// the job is kept, so the RIP must have seen a normal end and sends nothing again; the
// controller prints it once.
TEST_F(StoreFaults, AStopRightAfterTheJobWasSavedLeavesItPrintedOnce) {
    const fs::path control = ws_.path() / "fault-on";
    bool resent = false;
    {
        auto child = Start({"FAULT_SHIM_PATH=*/Varnolt", "FAULT_SHIM_OPS=fsync", "FAULT_SHIM_SIGNAL=KILL",
                            "FAULT_SHIM_CONTROL=" + control.string()});
        std::ofstream(control).close();
        sim::SimRip rip = Rip();
        resent = !rip.sendJob(Job("once", 2));
        EXPECT_FALSE(resent) << "the RIP saw the job refused";
        child->Stop(SIGKILL, 10s);
        ASSERT_TRUE(ShimHit("fsync")) << ReadAll(ShimLog());
    }
    fs::remove(control);
    auto child = Start();
    if (resent) Rip().sendJob(Job("once", 2));  // what a RIP does with a job that failed
    ASSERT_TRUE(sim_->waitPrints(1, 60s)) << LogText(ws_.path());
    EXPECT_TRUE(WaitFor([&] { return Settled(1); }, 30s)) << LogText(ws_.path());
    std::this_thread::sleep_for(2s);  // a second print would have begun by now
    EXPECT_EQ(child->Stop(SIGTERM, 30s), std::optional<int>(0)) << child->Output();
    EXPECT_EQ(Printed("once"), 1);
    EXPECT_EQ(Records(Store() / "Out_Printed.db").size(), 1u);
}

// Every request the RIP was told would be printed survives a full disk for the layouts: an
// "add to queue" job, an "add to layout then to queue" job and a work request for a printed
// image. Each is printed exactly once when there is room again, and the operator is told once.
struct FullCase {
    const char* name;
    uint8_t flags;  // the job's; 0xFF: a work request for a job printed before the disk filled
};
class FullDiskRequest : public StoreFaults, public ::testing::WithParamInterface<FullCase> {};

TEST_P(FullDiskRequest, IsPrintedOnceThereIsRoom) {
    const FullCase c = GetParam();
    const bool work = c.flags == 0xFF;
    const std::string job = std::string("full-") + c.name;
    const fs::path control = ws_.path() / "disk-full";
    auto child = Start({"FAULT_SHIM_PATH=*/Varnolt/layout/*", "FAULT_SHIM_CONTROL=" + control.string()});
    sim::SimRip rip = Rip();
    if (work) {
        ASSERT_TRUE(rip.sendJob(Job(job, 2))) << child->Output();
        ASSERT_TRUE(sim_->waitPrints(1, 60s)) << child->Output();
        ASSERT_TRUE(WaitFor([&] { return Settled(1); }, 30s)) << LogText(ws_.path());
    }
    std::ofstream(control).close();
    if (work)
        ASSERT_EQ(rip.workRequest(job), 1) << child->Output();
    else
        ASSERT_TRUE(rip.sendJob(Job(job, c.flags))) << child->Output();
    EXPECT_TRUE(WaitFor([&] { return ShimHit("No space"); }, 10s)) << ReadAll(ShimLog());
    const size_t before = work ? 1 : 0;
    EXPECT_FALSE(sim_->waitPrints(before + 1, 5s));  // two retries at least
    fs::remove(control);
    ASSERT_TRUE(sim_->waitPrints(before + 1, 30s)) << child->Output();
    EXPECT_TRUE(WaitFor([&] { return Settled(before + 1); }, 30s)) << LogText(ws_.path());
    std::this_thread::sleep_for(2s);  // a second print would have begun by now
    EXPECT_EQ(child->Stop(SIGTERM, 30s), std::optional<int>(0)) << child->Output();
    EXPECT_EQ(Printed(job), static_cast<int>(before) + 1);
    EXPECT_EQ(Count(child->Output(true), "could not be saved (disk full?)"), 1) << child->Output(true);
}

INSTANTIATE_TEST_SUITE_P(StoreFaults, FullDiskRequest,
                         ::testing::Values(FullCase{"AddToQueue", 2}, FullCase{"AddToLayoutThenQueue", 3},
                                           FullCase{"WorkRequest", 0xFF}),
                         [](const auto& info) { return std::string(info.param.name); });

// A job wider than the media is refused once, with one message naming the job and its whole
// width, however it asks to be queued: alone, or added to the layout then queued (the editor cuts
// an image wider than the media to a repeat as wide as the media, and that layout was printed
// cut at the media's edge without a word), onto an empty layout or one holding an image. The
// request is settled (a restart says nothing more), the image stays in Source.db, the layout
// keeps what it held, and the program goes on serving: a job that fits is printed once.
struct WideCase {
    const char* name;
    uint8_t flags;     // the wide job's
    bool held;         // an image is in the layout first (added by the RIP, flags 1)
    int32_t width;     // dots at 600 dpi; the controller's media is 1800 mm
    const char* said;  // the width said (a dot too wide is never said as wide as the media)
};
class TooWide : public StoreFaults, public ::testing::WithParamInterface<WideCase> {};

TEST_P(TooWide, AJobIsRefusedOnceAndNotAfterARestart) {
    const WideCase c = GetParam();
    const std::string refusal = "not queued:";
    sim::JobSpec wide = Job("too-wide", c.flags);
    wide.width = c.width;
    wide.height = 4;
    {
        auto child = Start();
        if (c.held) {
            ASSERT_TRUE(Rip().sendJob(Job("held", 1))) << child->Output();
            ASSERT_TRUE(WaitFor([&] { return LogText(ws_.path()).find("Layout add new image (held)") !=
                                             std::string::npos; }, 30s))
                << LogText(ws_.path());
        }
        ASSERT_TRUE(Rip().sendJob(wide)) << child->Output();
        EXPECT_TRUE(WaitFor([&] { return Count(child->Output(true), refusal) >= 1; }, 10s)) << child->Output();
        const std::string said = child->Output(true);
        EXPECT_NE(said.find(std::string("RIP job too-wide) not queued: ") + c.said + " mm wide, the media is 1800 mm"),
                  std::string::npos)
            << said;
        std::this_thread::sleep_for(7s);  // three retries' worth
        // What fits is printed once, with what the layout held.
        ASSERT_TRUE(Rip().sendJob(Job("fits", c.flags))) << child->Output();
        ASSERT_TRUE(sim_->waitPrints(1, 30s)) << child->Output();
        EXPECT_TRUE(WaitFor([&] { return Settled(1); }, 30s)) << LogText(ws_.path());
        EXPECT_EQ(child->Stop(SIGTERM, 30s), std::optional<int>(0)) << child->Output();
        EXPECT_EQ(Count(child->Output(true), refusal), 1) << child->Output(true);
    }
    auto child = Start();
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(child->Stop(SIGTERM, 30s), std::optional<int>(0)) << child->Output();
    EXPECT_EQ(Count(child->Output(true), refusal), 0) << child->Output(true);
    EXPECT_EQ(Printed("too-wide"), 0);
    EXPECT_EQ(Printed("fits"), 1);
    EXPECT_EQ(Printed("held"), c.held && c.flags == 3 ? 1 : 0);
    int kept = 0;
    for (const Record& r : Records(Store() / "Source.db")) kept += r.title == "too-wide";
    EXPECT_EQ(kept, 1);
}

INSTANTIATE_TEST_SUITE_P(StoreFaults, TooWide,
                         ::testing::Values(WideCase{"AddToQueue", 2, false, 45000, "1905"},
                                           WideCase{"AddToLayoutThenQueue", 3, false, 45000, "1905"},
                                           WideCase{"OntoALayoutHoldingAnImage", 3, true, 45000, "1905"},
                                           WideCase{"ADotTooWide", 2, false, 42521, "1800.1"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
