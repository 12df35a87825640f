// The program itself against a simulated controller that ends a print its own way: one that
// closes the data connection after the end frame, one that still prints physically after it
// (killed meanwhile), one silent on its status port at start-up. What the controller received
// is its own record; the job store is read from its files.
#include <gtest/gtest.h>
#include <signal.h>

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

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Program() {
    return std::string(VARNOLT_BINARY_DIR) + "/app/varnolt";
}

std::string ReadAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One layout record of a queue file: layout name, state and copies printed.
struct Record {
    std::string layout;
    int state = 0;
    int copiesPrinted = 0;
};
std::vector<Record> Records(const fs::path& file) {
    constexpr size_t kRecord = 40960, kLayout = 40032, kState = 40416, kCopiesPrinted = 40428;
    const std::string bytes = ReadAll(file);
    std::vector<Record> out;
    for (size_t at = 0; at + kRecord <= bytes.size(); at += kRecord) {
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + at);
        out.push_back({std::string(reinterpret_cast<const char*>(p + kLayout),
                                   strnlen(reinterpret_cast<const char*>(p + kLayout), 256)),
                       p[kState], p[kCopiesPrinted] | (p[kCopiesPrinted + 1] << 8)});
    }
    return out;
}

template <typename F>
bool WaitFor(F done, std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

class ControllerEnds : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fs::exists(Program())) GTEST_SKIP() << "varnolt not built";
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

    std::unique_ptr<boottest::VarnoltChild> Start() {
        auto child = std::make_unique<boottest::VarnoltChild>(
            ws_.path().string(),
            std::vector<std::string>{"-headless", "-ip:127.0.0.1",
                                     "-printer_port:" + std::to_string(sim_->port_base()), "-rip_port:0",
                                     "-http_port:0"},
            std::vector<std::string>{"ZR_DRIVE_D=" + ws_.drive().string()});
        EXPECT_TRUE(child->started());
        ports_ = child->Ports(60s);
        EXPECT_EQ(ports_.size(), 5u) << child->Output();
        return child;
    }
    sim::SimRip Rip() const {
        return sim::SimRip("127.0.0.1", uint16_t(ports_.at("data")), uint16_t(ports_.at("status")),
                           uint16_t(ports_.at("control")), uint16_t(ports_.at("discovery")));
    }
    static sim::JobSpec Job(const std::string& name) {
        sim::JobSpec order;
        order.name = name;
        order.width = 96;
        order.height = 24;
        order.flags = 2;  // a layout of its own, queued to print
        return order;
    }
    // Prints of that job the controller received whole (every line), with the end saying completed.
    int PrintedWhole(const std::string& job) const {
        int n = 0;
        for (const auto& p : sim_->prints())
            if (p.answered && p.end == 0)
                for (const auto& j : p.jobs)
                    if (j.name.find(job) != std::string::npos && j.rows.size() == 24) ++n;
        return n;
    }
    bool Settled(size_t printed) const {
        return Records(Store() / "Out.db").empty() && Records(Store() / "Out_Active.db").empty() &&
               Records(Store() / "Out_Printed.db").size() >= printed;
    }

    boottest::TempWorkspace ws_;
    std::unique_ptr<sim::SimController> sim_;
    std::map<std::string, int> ports_;
};

// A controller that reads every byte, the end frame included, and then closes the data
// connection itself: every print it took is filed as printed with its copy, none as aborted.
TEST_F(ControllerEnds, ACloseAfterTheEndFrameFilesEveryPrintAsPrinted) {
    sim_->setCloseAfterEnd(true);
    auto child = Start();
    const std::vector<std::string> jobs = {"closer-1", "closer-2", "closer-3", "closer-4"};
    // One print connection each: the next job comes once the print before has ended.
    for (size_t i = 0; i < jobs.size(); ++i) {
        ASSERT_TRUE(Rip().sendJob(Job(jobs[i]))) << child->Output();
        ASSERT_TRUE(sim_->waitPrints(i + 1, 60s)) << child->Output();
    }
    EXPECT_TRUE(WaitFor([&] { return Settled(jobs.size()); }, 30s)) << child->Output();
    EXPECT_EQ(child->Stop(SIGTERM, 30s), std::optional<int>(0)) << child->Output();
    const std::vector<Record> printed = Records(Store() / "Out_Printed.db");
    ASSERT_EQ(printed.size(), jobs.size());
    for (const std::string& job : jobs) {
        EXPECT_EQ(PrintedWhole(job), 1) << job;
        int filed = 0;
        for (const Record& r : printed)
            if (r.layout.find(job) != std::string::npos) {
                ++filed;
                EXPECT_EQ(r.state, 7) << job;
                EXPECT_EQ(r.copiesPrinted, 1) << job;
            }
        EXPECT_EQ(filed, 1) << job;
    }
}

// The controller took the whole print and its end and prints it for seconds more; the program
// is killed meanwhile (a power cut). The next start files it as printed, once, and queues
// nothing to print it again.
TEST_F(ControllerEnds, AKillWhileThePrinterStillPrintsATakenPrintFilesItPrinted) {
    sim_->setBusyAfterEnd(30s);
    {
        auto child = Start();
        ASSERT_TRUE(Rip().sendJob(Job("physical"))) << child->Output();
        auto ended = [&] {
            for (const auto& p : sim_->prints())
                if (p.end == 0) return true;
            return false;
        };
        ASSERT_TRUE(WaitFor(ended, 60s)) << child->Output();
        // The kill comes once Out_Active.db's file holds the print as taken, while the
        // controller still prints it.
        auto markedTaken = [&] {
            const auto active = Records(Store() / "Out_Active.db");
            return active.size() == 1 && active[0].state == 7;
        };
        ASSERT_TRUE(WaitFor(markedTaken, 20s)) << child->Output();
        ASSERT_EQ(PrintedWhole("physical"), 1);
        child->Stop(SIGKILL, 10s);
    }
    sim_->setBusyAfterEnd(0ms);
    auto child = Start();
    EXPECT_TRUE(WaitFor([&] { return Settled(1); }, 30s)) << child->Output();
    std::this_thread::sleep_for(1s);  // a layout wrongly queued again would be sent by now
    EXPECT_EQ(child->Stop(SIGTERM, 30s), std::optional<int>(0)) << child->Output();
    EXPECT_EQ(PrintedWhole("physical"), 1);
    EXPECT_EQ(sim_->prints().size(), 1u);
    const std::vector<Record> printed = Records(Store() / "Out_Printed.db");
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0].state, 7);
    EXPECT_EQ(printed[0].copiesPrinted, 1);
    EXPECT_TRUE(Records(Store() / "Out.db").empty());
}

// A controller silent on its status port while the program starts: jobs are refused (the RIP
// sees a reset, the controller gets nothing); once the controller answers, the same boot cycle
// reads the print-mode table, and the next job is stored and printed once.
TEST_F(ControllerEnds, AStatusPortSilentAtStartUpIsAskedAgainUntilItAnswers) {
    sim_->setStatusSilent(true);
    auto child = Start();
    sim::SimRip rip = Rip();
    EXPECT_FALSE(rip.sendJob(Job("refused")));
    EXPECT_TRUE(rip.lastEndedWithReset());
    sim_->setStatusSilent(false);
    // The RIP sends its job again until it is stored, as a RIP does with a job refused.
    bool stored = false;
    for (auto end = std::chrono::steady_clock::now() + 40s;
         !stored && std::chrono::steady_clock::now() < end;) {
        stored = rip.sendJob(Job("answered")).has_value();
        if (!stored) std::this_thread::sleep_for(500ms);
    }
    ASSERT_TRUE(stored) << child->Output();
    EXPECT_FALSE(rip.lastEndedWithReset());
    ASSERT_TRUE(sim_->waitPrints(1, 60s)) << child->Output();
    EXPECT_TRUE(WaitFor([&] { return Settled(1); }, 30s)) << child->Output();
    EXPECT_EQ(child->Stop(SIGTERM, 30s), std::optional<int>(0)) << child->Output();
    EXPECT_EQ(PrintedWhole("answered"), 1);
    EXPECT_EQ(PrintedWhole("refused"), 0);
    EXPECT_EQ(sim_->prints().size(), 1u);
    EXPECT_EQ(sim_->bootConnections(), 1);  // one cycle: no toggle needed
}

// Lines of the program's stderr that hold the text.
int StderrLines(boottest::VarnoltChild& child, const std::string& text) {
    const std::string err = child.Output(true);
    int n = 0;
    for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
    return n;
}

// Invariant: a print that sent nothing is never filed. Three layouts queued while the status
// port gives no reply for 15 s: nothing is filed, the wait is said once on stderr, and once the
// controller answers each layout prints exactly once, counted at the controller.
TEST_F(ControllerEnds, ThreeLayoutsQueuedWhileTheStatusPortIsSilentPrintOnceEachWhenItAnswers) {
    auto child = Start();
    sim::SimRip rip = Rip();
    sim_->holdStatusReplies(1, 1 << 30, std::chrono::milliseconds(-1));  // XR_STATUS never answered
    for (const char* name : {"silent-a", "silent-b", "silent-c"}) ASSERT_TRUE(rip.sendJob(Job(name))) << name;
    ASSERT_TRUE(child->WaitLine("gives no status reply", 60s)) << child->Output();
    std::this_thread::sleep_for(15s);
    EXPECT_TRUE(Records(Store() / "Out_Printed.db").empty());
    EXPECT_EQ(Records(Store() / "Out_Active.db").size(), 1u);
    sim_->holdStatusReplies(1, 0, std::chrono::milliseconds(0));
    EXPECT_TRUE(WaitFor([&] { return Settled(3); }, 90s)) << child->Output();
    EXPECT_EQ(StderrLines(*child, "gives no status reply"), 1) << child->Output(true);
    EXPECT_EQ(child->Stop(SIGTERM, 30s), std::optional<int>(0)) << child->Output();
    for (const char* name : {"silent-a", "silent-b", "silent-c"}) EXPECT_EQ(PrintedWhole(name), 1) << name;
    const auto printed = Records(Store() / "Out_Printed.db");
    ASSERT_EQ(printed.size(), 3u);
    for (const Record& r : printed) EXPECT_EQ(r.state, 7) << r.layout;
}

// SIGTERM while a print waits for a status reply: the program ends at once with status 0, the
// print is not filed and waits paused at the head of Out.db, as a stop before sending leaves it;
// after the restart it still waits there for the operator, and the controller got none of it.
TEST_F(ControllerEnds, ASigtermDuringTheStatusWaitLeavesThePrintPausedAndUnfiled) {
    auto child = Start();
    sim::SimRip rip = Rip();
    sim_->holdStatusReplies(1, 1 << 30, std::chrono::milliseconds(-1));
    ASSERT_TRUE(rip.sendJob(Job("term-wait")));
    ASSERT_TRUE(child->WaitLine("gives no status reply", 60s)) << child->Output();
    // A status request of the next attempt is under way, or the pause between two.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(child->Stop(SIGTERM, 8s), std::optional<int>(0)) << child->Output();
    sim_->holdStatusReplies(1, 0, std::chrono::milliseconds(0));
    EXPECT_TRUE(Records(Store() / "Out_Printed.db").empty());
    EXPECT_TRUE(Records(Store() / "Out_Active.db").empty());
    auto out = Records(Store() / "Out.db");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(out[0].layout.find("term-wait"), std::string::npos);
    EXPECT_EQ(out[0].state, 2);
    child = Start();
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(Records(Store() / "Out_Printed.db").empty());
    out = Records(Store() / "Out.db");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].state, 2);
    EXPECT_EQ(child->Stop(SIGTERM, 30s), std::optional<int>(0)) << child->Output();
    for (const auto& p : sim_->prints()) EXPECT_TRUE(p.jobs.empty());
}

// A controller that refuses the program's key: said once on stderr, nothing filed, the print
// waits in Out_Active.db; a controller that knows the key then takes it once.
TEST_F(ControllerEnds, ARefusedKeyIsSaidAndThePrintWaits) {
    sim_->setRefuseAnswers(true);
    auto child = Start();
    sim::SimRip rip = Rip();
    ASSERT_TRUE(rip.sendJob(Job("refused-key")));
    ASSERT_TRUE(child->WaitLine("refused the handshake key", 60s)) << child->Output();
    std::this_thread::sleep_for(4s);  // several attempts
    EXPECT_EQ(StderrLines(*child, "refused the handshake key"), 1) << child->Output(true);
    EXPECT_TRUE(Records(Store() / "Out_Printed.db").empty());
    EXPECT_EQ(Records(Store() / "Out_Active.db").size(), 1u);
    EXPECT_GE(sim_->prints().size(), 2u);
    for (const auto& p : sim_->prints()) EXPECT_TRUE(p.jobs.empty());
    sim_->setRefuseAnswers(false);
    EXPECT_TRUE(WaitFor([&] { return Settled(1); }, 60s)) << child->Output();
    EXPECT_EQ(child->Stop(SIGTERM, 30s), std::optional<int>(0)) << child->Output();
    EXPECT_EQ(PrintedWhole("refused-key"), 1);
}

// The program's log files (under its working folder) as one text.
std::string LogText(const fs::path& folder) {
    std::string text;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->path().extension() == ".log") text += ReadAll(it->path());
    return text;
}

// Layouts joined on one connection that the controller refuses later than the verdict wait
// (their frames on their way, unread): none is filed while it refuses, whatever ends the
// program meanwhile. Kept running, each prints once when the key is taken; stopped by SIGTERM,
// all three wait in Out.db (the first paused); killed, the restart puts them back there.
enum class LateRefusalEnd { kNone, kSigterm, kSigkill };
class LateRefusal : public ControllerEnds, public ::testing::WithParamInterface<LateRefusalEnd> {};

TEST_P(LateRefusal, LayoutsJoinedOnARefusedConnectionAreNeverFiled) {
    const std::vector<std::string> jobs = {"late-a", "late-b", "late-c"};
    sim_->setRefuseAnswers(true);
    // Long enough for the joins to go out before it, in slow (sanitizer) builds too.
    sim_->setRefuseDelay(2s);
    auto child = Start();
    sim::SimRip rip = Rip();
    // Queued while the status port is silent, so the first print joins all three.
    sim_->holdStatusReplies(1, 1 << 30, std::chrono::milliseconds(-1));
    for (const std::string& name : jobs) ASSERT_TRUE(rip.sendJob(Job(name))) << name;
    ASSERT_TRUE(child->WaitLine("gives no status reply", 60s)) << child->Output();
    sim_->holdStatusReplies(1, 0, std::chrono::milliseconds(0));
    ASSERT_TRUE(WaitFor([&] { return !sim_->prints().empty(); }, 30s)) << child->Output();
    const auto joined = [&] { return LogText(ws_.path()).find("joining jobs") != std::string::npos; };
    if (GetParam() == LateRefusalEnd::kNone) {
        std::this_thread::sleep_for(6s);  // the late refusal, its check and more attempts
        EXPECT_TRUE(Records(Store() / "Out_Printed.db").empty());
        sim_->setRefuseAnswers(false);
        EXPECT_TRUE(WaitFor([&] { return Settled(jobs.size()); }, 90s)) << child->Output();
        EXPECT_EQ(child->Stop(SIGTERM, 30s), std::optional<int>(0)) << child->Output();
        EXPECT_TRUE(joined()) << LogText(ws_.path());
        for (const std::string& job : jobs) EXPECT_EQ(PrintedWhole(job), 1) << job;
        const auto printed = Records(Store() / "Out_Printed.db");
        EXPECT_EQ(printed.size(), jobs.size());
        for (const Record& r : printed) EXPECT_EQ(r.state, 7) << r.layout;
        return;
    }
    // The layouts are on their way, the refusal not yet come.
    const auto joins = [&] {
        const std::string log = LogText(ws_.path());
        int n = 0;
        for (size_t at = log.find("==> joined to"); at != std::string::npos;
             at = log.find("==> joined to", at + 1))
            ++n;
        return n;
    };
    // Every layout joined before the end (on a loaded machine the last join may come a while
    // after the first; one never joined was never sent, and rightly stays queued to play).
    const int joinsWanted = static_cast<int>(jobs.size()) - 1;
    ASSERT_TRUE(WaitFor([&] { return joins() >= joinsWanted; }, 10s)) << LogText(ws_.path());
    if (GetParam() == LateRefusalEnd::kSigterm) {
        EXPECT_EQ(child->Stop(SIGTERM, 40s), std::optional<int>(0)) << child->Output();
    } else {
        child->Stop(SIGKILL, 10s);
        sim_->setRefuseAnswers(false);
        child = Start();
        std::this_thread::sleep_for(3s);  // a layout wrongly filed or queued to play would show
        EXPECT_EQ(child->Stop(SIGTERM, 30s), std::optional<int>(0)) << child->Output();
    }
    EXPECT_TRUE(joined());
    EXPECT_TRUE(Records(Store() / "Out_Printed.db").empty())
        << "filed though the controller took none of it\n"
        << LogText(ws_.path());
    EXPECT_TRUE(Records(Store() / "Out_Active.db").empty());
    const auto out = Records(Store() / "Out.db");
    ASSERT_EQ(out.size(), jobs.size()) << LogText(ws_.path());
    EXPECT_EQ(out[0].state, 2);
    if (GetParam() == LateRefusalEnd::kSigterm) {
        // The first paused at the head, the ones joined to it behind it, in their order, paused
        // too (the operator judges what a stop before the key's verdict left), as after a kill.
        for (size_t i = 0; i < jobs.size(); ++i) {
            EXPECT_NE(out[i].layout.find(jobs[i]), std::string::npos) << i;
            EXPECT_EQ(out[i].state, 2) << i;
        }
    }
    for (const std::string& job : jobs) EXPECT_EQ(PrintedWhole(job), 0) << job;
}

INSTANTIATE_TEST_SUITE_P(Ends, LateRefusal,
                         ::testing::Values(LateRefusalEnd::kNone, LateRefusalEnd::kSigterm,
                                           LateRefusalEnd::kSigkill),
                         [](const ::testing::TestParamInfo<LateRefusalEnd>& info) {
                             switch (info.param) {
                                 case LateRefusalEnd::kNone:
                                     return std::string("KeptRunning");
                                 case LateRefusalEnd::kSigterm:
                                     return std::string("Sigterm");
                                 default:
                                     return std::string("Sigkill");
                             }
                         });

// A print-mode table of length 0 is no table: the same boot cycle asks again, and once a good
// table comes a job is stored and printed, without a restart toggle.
TEST_F(ControllerEnds, AnEmptyPrintModeTableIsAskedAgainUntilATableComes) {
    sim_->setStatusReply(5, {});  // XR_PRINTMODE_LIST of length 0
    auto child = Start();
    sim::SimRip rip = Rip();
    EXPECT_FALSE(rip.sendJob(Job("no-table")));
    ASSERT_TRUE(child->WaitLine("no print-mode table", 30s)) << child->Output();
    sim::PrintModeRecord mode;
    mode.name = "Standard";
    const auto table = mode.bytes();
    sim_->setStatusReply(5, std::vector<uint8_t>(table.begin(), table.end()));
    bool stored = false;
    for (auto end = std::chrono::steady_clock::now() + 40s;
         !stored && std::chrono::steady_clock::now() < end;) {
        stored = rip.sendJob(Job("table")).has_value();
        if (!stored) std::this_thread::sleep_for(500ms);
    }
    ASSERT_TRUE(stored) << child->Output();
    EXPECT_TRUE(WaitFor([&] { return Settled(1); }, 30s)) << child->Output();
    EXPECT_EQ(child->Stop(SIGTERM, 30s), std::optional<int>(0)) << child->Output();
    EXPECT_EQ(PrintedWhole("table"), 1);
    EXPECT_EQ(PrintedWhole("no-table"), 0);
    EXPECT_EQ(sim_->bootConnections(), 1);  // one cycle: no toggle needed
}

}  // namespace
