// The print server's start-up and connection cycles, run in this process against the
// simulated printer controller on loopback, with private ports, folders and drive map.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "app/vn_app.h"
#include "boot_fixture.h"
#include "frameworklib/log/zrf_log.h"
#include "frameworklib/parameters/zrf_parm.h"
#include "frameworklib/ui/zrf_messages.h"
#include "operator/queue_load.h"
#include "printserver/controller/system_clock.h"
#include "printserver/jobstore/maintenance.h"
#include "printserver/jobstore/queue_dbase.h"
#include "printserver/panel_command.h"
#include "printserver/print_mode.h"
#include "tools/simpeers/sim_controller.h"
#include "tools/simpeers/sim_rip.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 20s;  // generous bound for slow CI machines; tests wait for events

sim::SimController::Options Controller() {
    sim::SimController::Options o;
    sim::PrintModeRecord a;
    a.letter = 'A';
    a.name = "Quality";
    sim::PrintModeRecord b;
    b.letter = 'B';
    b.name = "Ms small drops";  // second character 's': the letter goes lower-case
    o.modes = {a, b};
    o.letters = "JUY";
    o.info.printer_name = "Sim";
    o.info.state = 1;
    o.info.media_width_mm = 1200;
    return o;
}

class BootE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        ZRFparm::StopSaverThread();
        ZRFparm::ResetRegistry();
        SystemClock::ClearReceived();
        SetCurrentPrintModes({});
        ws_ = std::make_unique<boottest::TempWorkspace>();
        posts_ = std::make_unique<boottest::PostRecorder>();
    }

    void TearDown() override {
        Stop();
        app_.reset();
        ZRFparm::StopSaverThread();
        ZRFparm::ResetRegistry();
        posts_.reset();
        ws_.reset();
    }

    void MakeApp(std::vector<std::string> args) {
        args.push_back("-rip_port:" + std::to_string(ripBase_));
        args.push_back("-http_port:0");
        app_ = std::make_unique<VNapp>();
        app_->SetArguments("varnolt", args);
        app_->CreateParameters();
    }

    void StartSim(sim::SimController::Options o = Controller()) {
        sim_ = std::make_unique<sim::SimController>(std::move(o));
        ASSERT_TRUE(sim_->start());
    }

    std::vector<std::string> LiveArgs() const {
        return {"-headless", "-printer_port:" + std::to_string(sim_->port_base()), "-ip:127.0.0.1"};
    }

    void RunBoot() {
        boot_ = std::thread([this] { app_->BootThread(); });
    }

    void Stop() {
        if (app_) app_->RequestBootStop();
        if (sim_) sim_->stop();
        if (boot_.joinable()) boot_.join();
    }

    bool Wait(const std::function<bool()>& pred) { return app_->WaitBoot(pred, kWait); }

    std::unique_ptr<boottest::TempWorkspace> ws_;
    std::unique_ptr<boottest::PostRecorder> posts_;
    std::unique_ptr<sim::SimController> sim_;
    std::unique_ptr<VNapp> app_;
    std::thread boot_;
    int ripBase_ = 0;  // 0: the servers take free ports of their own
    // The RIP-facing ports the servers listen on: data, status, control.
    std::vector<int> RipPorts() const {
        return {app_->dataServer.LocalPort(), app_->statusServer.LocalPort(),
                app_->controlServer.LocalPort()};
    }
};

TEST_F(BootE2E, BootsFollowsRecordsAndRestartsOnToggle) {
    StartSim();
    MakeApp(LiveArgs());
    RunBoot();
    ASSERT_TRUE(Wait([&] { return app_->ControlLinkUp() && app_->RecordsRead() >= 1; }));

    // Tables.
    auto modes = CurrentPrintModes();
    ASSERT_EQ(modes->size(), 2u);
    EXPECT_EQ((*modes)[0].letter, 'A');
    EXPECT_EQ((*modes)[1].letter, 'b');
    EXPECT_EQ(app_->ExtendedCommands(), "JUY");
    EXPECT_TRUE(app_->HasExtendedCommand('Y'));
    EXPECT_EQ(app_->Info().Name(), "Sim");
    EXPECT_EQ(app_->ControllerState(), 1);
    EXPECT_EQ(sim_->bootVersion(), "4.5.7");
    EXPECT_GE(posts_->count(WM_ZRF_COMMAND, ID_PRINTER_INFO_CHANGED), 1);

    // Media width: unset (0) takes the controller's width and range.
    ZRFparm* width = ZRFparm::ById(VN_PARM_MEDIA_WIDTH);
    EXPECT_EQ(width->Value(), 1200);
    EXPECT_EQ(width->Min(), 500);
    EXPECT_EQ(width->Max(), 1200);

    // RIP-facing servers on their own base; the job-store folders under the drive map.
    EXPECT_TRUE(app_->ServersOpen());
    for (int port : RipPorts()) EXPECT_TRUE(port != 0 && boottest::Accepts(port)) << port;
    for (const char* folder : {"data", "layout", "receiving", "source"})
        EXPECT_TRUE(std::filesystem::is_directory(ws_->drive() / "Varnolt" / folder)) << folder;

    // Records: the state byte follows; a new name is announced without ending the cycle; a
    // date is recorded, not applied (the machine does not allow it here); year 0 is no date.
    EXPECT_TRUE(SystemClock::Received().empty());
    sim_->setState(3);
    ASSERT_TRUE(Wait([&] { return app_->ControllerState() == 3; }));
    sim::InfoRecord renamed = sim_->info();
    renamed.printer_name = "Other";
    renamed.time = {2031, 5, 3, 14, 8, 30, 0, 0};
    const int before = posts_->count(WM_ZRF_COMMAND, ID_PRINTER_INFO_CHANGED);
    sim_->setInfo(renamed);
    ASSERT_TRUE(Wait([&] { return !SystemClock::Received().empty(); }));
    EXPECT_EQ(SystemClock::Received().back().year, 2031);
    EXPECT_EQ(app_->Info().Name(), "Other");
    EXPECT_EQ(posts_->count(WM_ZRF_COMMAND, ID_PRINTER_INFO_CHANGED), before + 1);
    EXPECT_EQ(app_->BootCycles(), 0);

    // The restart toggle ends the cycle: everything closes, the tables are read again and the
    // servers reopen.
    sim_->flipToggle();
    ASSERT_TRUE(Wait([&] { return app_->BootCycles() == 1 && app_->ControlLinkUp(); }));
    EXPECT_TRUE(sim_->waitBootConnections(2, kWait));
    EXPECT_EQ(sim_->statusRequests(XR_PRINTMODE_LIST), 2);
    for (int port : RipPorts()) EXPECT_TRUE(port != 0 && boottest::Accepts(port)) << port;

    // A controller that drops the link: a new cycle.
    sim_->dropBootLinks();
    ASSERT_TRUE(Wait([&] { return app_->BootCycles() == 2 && app_->ControlLinkUp(); }));
    EXPECT_TRUE(sim_->waitBootConnections(3, kWait));

    const int dataPort = RipPorts()[0];
    Stop();
    EXPECT_EQ(app_->ControllerState(), 0);
    EXPECT_FALSE(app_->ServersOpen());
    EXPECT_FALSE(boottest::Accepts(dataPort));
    EXPECT_TRUE(posts_->errors().empty());
}

// A loopback connection of the test's own, every read bounded in time.
struct RawClient {
    int fd = -1;
    explicit RawClient(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            ::close(fd);
            fd = -1;
            return;
        }
        timeval tv{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~RawClient() {
        if (fd >= 0) ::close(fd);
    }
    bool Send(const void* data, size_t n) {
        const auto* p = static_cast<const uint8_t*>(data);
        while (n > 0) {
            const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    bool Send(const std::string& text) { return Send(text.data(), text.size()); }
    // Exactly n bytes, or empty when the connection ended or went silent.
    std::vector<uint8_t> Read(size_t n) {
        std::vector<uint8_t> out(n);
        size_t got = 0;
        while (got < n) {
            const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
            if (r <= 0) return {};
            got += static_cast<size_t>(r);
        }
        return out;
    }
    // True when the peer closed the connection normally (no reset, no silence).
    bool EndsNormally() {
        uint8_t b;
        return ::recv(fd, &b, 1, 0) == 0;
    }
};

// One relayed status request on the RIP's status port (16-bit framing): the reply body, or
// nullopt when the connection ended or went silent.
std::optional<std::vector<uint8_t>> RelayedStatus(RawClient& rip, uint8_t code) {
    if (!rip.Send(&code, 1)) return std::nullopt;
    const std::vector<uint8_t> length = rip.Read(2);
    if (length.size() != 2) return std::nullopt;
    const size_t n = length[0] | (length[1] << 8);
    if (n == 0) return std::vector<uint8_t>{};
    std::vector<uint8_t> body = rip.Read(n);
    if (body.size() != n) return std::nullopt;
    return body;
}

// The simulated controller's XR_STATUS as the RIP sees it: the printer always ready.
std::vector<uint8_t> ReadyStatus() {
    std::vector<uint8_t> r(64, 0);
    r[0] = 8;
    return r;
}

// Connections being served when the restart toggle ends a cycle go on: a job half sent is
// received whole, and the status and control sessions keep answering.
TEST_F(BootE2E, SessionsUnderWayGoOnAcrossARestart) {
    StartSim();
    MakeApp(LiveArgs());
    RunBoot();
    ASSERT_TRUE(Wait([&] { return app_->ControlLinkUp() && app_->RecordsRead() >= 1; }));
    const std::vector<int> ports = RipPorts();

    RawClient data(ports[0]), status(ports[1]), control(ports[2]);
    ASSERT_TRUE(data.fd >= 0 && status.fd >= 0 && control.fd >= 0);
    const std::vector<uint8_t> challenge = data.Read(32);
    ASSERT_EQ(challenge.size(), 32u);
    sim::JobSpec order;
    order.name = "across-restart";
    order.width = 640;
    order.height = 400;
    const std::vector<uint8_t> job = sim::encode_job(sim::make_job(order), challenge.data());
    const size_t half = job.size() / 2;
    ASSERT_TRUE(data.Send(job.data(), half));

    const std::string ownLetters = "NUOCIT";
    auto statusAnswers = [&] {
        const uint8_t code = 6;
        if (!status.Send(&code, 1)) return false;
        const std::vector<uint8_t> reply = status.Read(2 + ownLetters.size());
        return reply.size() == 2 + ownLetters.size() &&
               std::string(reply.begin() + 2, reply.end()) == ownLetters;
    };
    auto controlAnswers = [&] {
        std::string field = "local";
        field.resize(16, '\0');
        if (!control.Send(field)) return false;
        const std::vector<uint8_t> answer = control.Read(1);
        return answer.size() == 1 && answer[0] == 1;
    };
    // A code the controller answers, through the status link the new cycle connects again.
    auto statusRelays = [&] { return RelayedStatus(status, XR_STATUS) == ReadyStatus(); };
    ASSERT_TRUE(statusAnswers());
    ASSERT_TRUE(statusRelays());
    ASSERT_TRUE(controlAnswers());

    sim_->flipToggle();
    ASSERT_TRUE(Wait([&] { return app_->BootCycles() == 1 && app_->ControlLinkUp(); }));

    EXPECT_TRUE(statusAnswers());
    EXPECT_TRUE(statusRelays());
    EXPECT_TRUE(controlAnswers());
    RawClient newStatus(RipPorts()[1]);
    EXPECT_EQ(RelayedStatus(newStatus, XR_STATUS), ReadyStatus());
    ASSERT_TRUE(data.Send(job.data() + half, job.size() - half));
    ::shutdown(data.fd, SHUT_WR);
    EXPECT_TRUE(data.EndsNormally());
    const JobQueues q = StoreQueues();
    ASSERT_EQ(q.source->Count(), 1);
    const JobHeader h = q.source->Entry(0)->Header();
    EXPECT_EQ(std::string(h.name, strnlen(h.name, sizeof h.name)), order.name);
    EXPECT_EQ(q.receiving->Count(), 0);
}

// The controller answers one relayed status request late, or never: that request gets length
// 0, and the status link is connected again so the next requests of every RIP are answered.
class SlowStatusReply : public BootE2E, public ::testing::WithParamInterface<int> {};

TEST_P(SlowStatusReply, CostsThatRequestOnly) {
    StartSim();
    MakeApp(LiveArgs());
    app_->statusLink.SetReplyTimeout(1000);
    RunBoot();
    ASSERT_TRUE(Wait([&] { return app_->ControlLinkUp() && app_->RecordsRead() >= 1; }));
    const int port = RipPorts()[1];
    RawClient first(port), second(port);
    ASSERT_TRUE(first.fd >= 0 && second.fd >= 0);
    const std::vector<uint8_t> info = {'S', 'i', 'm', ' ', 'c', 'o', 'n', 't', 'r', 'o', 'l', 'l', 'e', 'r'};
    ASSERT_EQ(RelayedStatus(first, XR_PRINTERINFO), info);

    sim_->holdStatusReplies(XR_PRINTERINFO, 1, std::chrono::milliseconds(GetParam()));
    EXPECT_EQ(RelayedStatus(first, XR_PRINTERINFO), std::vector<uint8_t>{});
    for (RawClient* rip : {&second, &first, &second}) {
        EXPECT_EQ(RelayedStatus(*rip, XR_STATUS), ReadyStatus());
        EXPECT_EQ(RelayedStatus(*rip, XR_INKCONFIG), std::vector<uint8_t>(16, 0));
        EXPECT_EQ(RelayedStatus(*rip, XR_PRINTERINFO), info);
    }
    // A controller that stops answering altogether: each request fails on its own, and the
    // link comes back with the controller.
    sim_->holdStatusReplies(XR_STATUS, 3, std::chrono::milliseconds(-1));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(RelayedStatus(first, XR_STATUS), std::vector<uint8_t>{});
    EXPECT_EQ(RelayedStatus(second, XR_STATUS), ReadyStatus());
    EXPECT_EQ(app_->BootCycles(), 0);
}

// Answered after the reply time-out, and never.
INSTANTIATE_TEST_SUITE_P(BootE2E, SlowStatusReply, ::testing::Values(2500, -1),
                         [](const ::testing::TestParamInfo<int>& p) {
                             return p.param < 0 ? "Never" : "Late";
                         });

// Log lines written since `first` that contain `text`.
int LogLinesWith(uint64_t first, const std::string& text) {
    int n = 0;
    for (uint64_t w = first; w < ZRFlog::Instance()->WriteCount(); ++w) {
        ZRFlogEntry e{};
        if (ZRFlog::Instance()->GetEntry(w, &e) &&
            std::string(e.text, strnlen(e.text, sizeof e.text)).find(text) != std::string::npos)
            ++n;
    }
    return n;
}

// The controller goes away while a RIP polls its status: the boot thread tries to reach it
// again without end, and every relayed request meanwhile fails at once (length 0) within the
// RIP's own limit of half a second, instead of waiting for those attempts; once the controller
// is back the requests are answered again.
TEST_F(BootE2E, StatusRequestsFailAtOnceWhileTheControllerIsGone) {
    StartSim();
    MakeApp(LiveArgs());
    RunBoot();
    ASSERT_TRUE(Wait([&] { return app_->ControlLinkUp() && app_->RecordsRead() >= 1; }));
    RawClient rip(RipPorts()[1]);
    ASSERT_TRUE(rip.fd >= 0);
    ASSERT_EQ(RelayedStatus(rip, XR_STATUS), ReadyStatus());

    const uint16_t base = sim_->port_base();
    const uint64_t firstLine = ZRFlog::Instance()->WriteCount();
    sim_->stop();
    ASSERT_TRUE(Wait([&] { return app_->BootCycles() == 1; }));
    // The boot thread is in its connect attempts once it said so (polled: a log line wakes no one).
    bool said = false;
    for (int i = 0; i < 2000 && !said; ++i) {
        said = LogLinesWith(firstLine, "waiting for the printer controller") > 0;
        if (!said) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(said);
    timeval half{0, 500000};
    ::setsockopt(rip.fd, SOL_SOCKET, SO_RCVTIMEO, &half, sizeof half);
    int failedAtOnce = 0;
    for (int i = 0; i < 30; ++i) {
        if (RelayedStatus(rip, XR_STATUS) != std::vector<uint8_t>{}) break;  // late: out of step
        ++failedAtOnce;
    }
    EXPECT_EQ(failedAtOnce, 30);

    sim::SimController::Options o = Controller();
    o.port_base = base;
    sim_ = std::make_unique<sim::SimController>(std::move(o));
    ASSERT_TRUE(sim_->start());
    ASSERT_TRUE(Wait([&] { return app_->BootCycles() == 1 && app_->ControlLinkUp(); }));
    timeval twenty{20, 0};
    ::setsockopt(rip.fd, SOL_SOCKET, SO_RCVTIMEO, &twenty, sizeof twenty);
    RawClient again(RipPorts()[1]);
    EXPECT_EQ(RelayedStatus(again, XR_STATUS), ReadyStatus());
    EXPECT_EQ(RelayedStatus(rip, XR_STATUS), ReadyStatus());
}

// A controller link that ends every cycle at once: each quick end is followed by a pause twice
// as long as the last one, so a faulty controller cannot keep the server reconnecting.
TEST_F(BootE2E, CyclesThatEndAtOnceArePacedByADoublingPause) {
    StartSim();
    MakeApp(LiveArgs());
    const uint64_t firstLine = ZRFlog::Instance()->WriteCount();
    RunBoot();
    ASSERT_TRUE(Wait([&] { return app_->ControlLinkUp() && app_->RecordsRead() >= 1; }));
    for (int cycles = 1; cycles <= 3; ++cycles) {
        ASSERT_TRUE(sim_->waitBootConnections(cycles, kWait)) << cycles;
        sim_->dropBootLinks();
        ASSERT_TRUE(Wait([&] { return app_->BootCycles() == cycles; })) << cycles;
    }
    ASSERT_TRUE(sim_->waitBootConnections(4, kWait));
    std::vector<std::string> pauses;
    const std::string said = "Boot cycle ended quickly: next one in ";
    for (uint64_t w = firstLine; w < ZRFlog::Instance()->WriteCount(); ++w) {
        ZRFlogEntry e{};
        if (!ZRFlog::Instance()->GetEntry(w, &e)) continue;
        const std::string text(e.text, strnlen(e.text, sizeof e.text));
        const size_t at = text.find(said);
        if (at != std::string::npos) pauses.push_back(text.substr(at + said.size()));
    }
    EXPECT_EQ(pauses, (std::vector<std::string>{"250 ms", "500 ms", "1000 ms"}));
}

// A stop in the middle of an update upload leaves its file: the next start removes it, and
// leaves a stored package and other files alone.
TEST_F(BootE2E, StartUpRemovesUpdateUploadsAStopCutShort) {
    MakeApp({"-headless", "-no_printer"});
    const std::filesystem::path package = app_->ripContext.UpdatePackagePath();
    std::filesystem::create_directories(package.parent_path());
    for (const char* name :
         {"fw_update.pkg.Ab3dEf.part", "fw_update.pkg.part", "fw_update.pkg", "notes.part"})
        std::ofstream(package.parent_path() / name) << "x";
    app_->BootStart();
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(package.parent_path()))
        left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"fw_update.pkg", "notes.part"}));
}

TEST_F(BootE2E, StoredMediaWidthStaysOnlyTheRangeChanges) {
    StartSim();
    MakeApp(LiveArgs());
    app_->BootStart();  // parameters loaded
    ZRFparm::ById(VN_PARM_MEDIA_WIDTH)->SetValue(900);
    boot_ = std::thread([this] {
        while (app_->BootCycle()) {
        }
    });
    ASSERT_TRUE(Wait([&] { return app_->ControlLinkUp(); }));
    ZRFparm* width = ZRFparm::ById(VN_PARM_MEDIA_WIDTH);
    EXPECT_EQ(width->Value(), 900);
    EXPECT_EQ(width->Min(), 500);
    EXPECT_EQ(width->Max(), 1200);
}

TEST_F(BootE2E, StoredMediaWidthAboveTheFirstRangeSurvivesTheRestart) {
    sim::SimController::Options o = Controller();
    o.info.media_width_mm = 2500;
    StartSim(o);
    std::ofstream(ws_->path() / "Settings.par") << "Settings.Layout.MediaWidth=2000\n";
    MakeApp(LiveArgs());
    app_->BootStart();  // parameters loaded
    EXPECT_EQ(ZRFparm::ById(VN_PARM_MEDIA_WIDTH)->Value(), 2000);
    boot_ = std::thread([this] {
        while (app_->BootCycle()) {
        }
    });
    ASSERT_TRUE(Wait([&] { return app_->ControlLinkUp(); }));
    ZRFparm* width = ZRFparm::ById(VN_PARM_MEDIA_WIDTH);
    EXPECT_EQ(width->Value(), 2000);
    EXPECT_EQ(width->Max(), 2500);
}

TEST_F(BootE2E, PortTakenIsReportedAndTheCycleGoesOn) {
    // Something else holds the RIP-facing data port.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof(a);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
    ripBase_ = ntohs(a.sin_port);

    StartSim();
    MakeApp(LiveArgs());
    RunBoot();
    ASSERT_TRUE(Wait([&] { return app_->ControlLinkUp(); }));
    // The ports beside ours may be taken by others too: the data port's error must be there.
    const std::vector<int> errors = posts_->errors();
    EXPECT_NE(std::find(errors.begin(), errors.end(), VN_ERROR_DATA_PORT), errors.end());
    EXPECT_FALSE(app_->dataServer.IsServer());
    Stop();
    ::close(holder);
}

TEST_F(BootE2E, ReplayModeRunsFromFilesWithoutController) {
    sim::PrintModeRecord a;
    a.letter = 'C';
    a.name = "Replay";
    std::vector<uint8_t> table;
    for (int i = 0; i < 2; ++i) {
        auto b = a.bytes();
        table.insert(table.end(), b.begin(), b.end());
    }
    std::ofstream(ws_->path() / "XR_PRINTMODE_LIST", std::ios::binary)
        .write(reinterpret_cast<const char*>(table.data()), static_cast<std::streamsize>(table.size()));
    sim::InfoRecord info;
    info.state = 2;
    info.printer_name = "Replayed";
    const auto infoBytes = info.bytes();
    std::ofstream(ws_->path() / "XR_VARNOLT_INFO", std::ios::binary)
        .write(reinterpret_cast<const char*>(infoBytes.data()),
               static_cast<std::streamsize>(infoBytes.size()));

    MakeApp({"-headless", "-no_printer", "-ip:127.0.0.1", "-printer_port:9"});
    app_->BootThread();  // ends by itself in replay mode
    EXPECT_TRUE(app_->statusLink.Replay());
    EXPECT_TRUE(app_->ServersOpen());
    EXPECT_EQ(CurrentPrintModes()->size(), 2u);
    EXPECT_EQ(app_->ControllerState(), 2);
    EXPECT_EQ(app_->Info().Name(), "Replayed");
    EXPECT_EQ(app_->ExtendedCommands(), "");  // no file: nothing offered
    for (int port : RipPorts()) EXPECT_TRUE(port != 0 && boottest::Accepts(port)) << port;
    EXPECT_FALSE(app_->ControlLinkUp());
}

TEST_F(BootE2E, SettingsParametersAndTheirFile) {
    MakeApp({"-headless", "-no_printer"});
    app_->BootStart();
    struct Row {
        const char* name;
        double def, min, max;
    } rows[] = {
        {"Settings.OutQ.ViewMode", 0, 0, 2},
        {"Settings.SourceQ.ViewMode", 0, 0, 2},
        {"Settings.Layout.Grid", 0, 0, 1},
        {"Settings.Layout.MediaWidth", 0, 10, 1800},
        {"Settings.Layout.Unit", 1, 0, 2},
        {"Settings.Layout.Lock", 1, 0, 1},
        {"Settings.Nesting.Xspacing", 10, 0, 3200},
        {"Settings.Nesting.Yspacing", 10, 0, 3200},
        {"Settings.Layout.RepeatUnit", 0, 0, 1},
        {"Settings.Printing.MemoryCheck", 0, 0, 1},
        {"Settings.Printing.ImagePreload", 256, -1, 1024},
        {"Settings.Printing.SkipOriginCommand", 1, 0, 1},
    };
    for (const Row& r : rows) {
        ZRFparm* p = ZRFparm::Find(r.name);
        ASSERT_TRUE(ZRFparm::IsValid(p)) << r.name;
        EXPECT_EQ(p->Value(), r.def) << r.name;
        EXPECT_EQ(p->Min(), r.min) << r.name;
        EXPECT_EQ(p->Max(), r.max) << r.name;
    }
    // Unnamed run-time values by ID.
    for (int id : {17, 34, 45, 32, 33, 81, 60, 61, 62, 63, 64, 65, 66, 67, 98})
        EXPECT_TRUE(ZRFparm::IsValid(ZRFparm::ById(id))) << id;
    EXPECT_EQ(ZRFparm::ById(VN_PARM_COPIES)->Value(), 1);
    // Bound values reach the job store.
    EXPECT_EQ(app_->imagePreload, 256);
    EXPECT_EQ(app_->skipOrigin, 1);

    // A change is written to the group file and read back by the next start; every unit the
    // layout editor offers is kept.
    ZRFparm::Find("Settings.Printing.ImagePreload")->SetValue(-1);
    EXPECT_TRUE(ZRFparm::Find("Settings.Layout.Unit")->SetText("mm", true));
    ASSERT_TRUE(ZRFparm::Save(true));
    EXPECT_EQ(ZRFparm::ReadFromFile("Settings.Printing.ImagePreload"), "-1");
    app_.reset();
    ZRFparm::StopSaverThread();
    ZRFparm::ResetRegistry();
    MakeApp({"-headless", "-no_printer"});
    app_->BootStart();
    EXPECT_EQ(app_->imagePreload, -1);
    EXPECT_STREQ(ZRFparm::Find("Settings.Layout.Unit")->GetText(true), "mm");
    app_->SyncJobStoreSettings();
    EXPECT_TRUE(std::filesystem::exists(ws_->path() / "Settings.par"));
}

}  // namespace
