// The boot thread: start-up, then connection cycles with the printer controller (see the
// design note in vn_app.h).
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "app/vn_app.h"
#include "app/vn_switches.h"
#include "frameworklib/app/zrf_app_internal.h"
#include "frameworklib/http/zrf_http.h"
#include "frameworklib/log/zrf_log.h"
#include "frameworklib/parameters/zrf_parm.h"
#include "frameworklib/system/zrf_sys.h"
#include "frameworklib/ui/zrf_messages.h"
#include "operator/queue_load.h"
#include "operator/vn_panel.h"
#include "printserver/controller/system_clock.h"
#include "printserver/jobstore/job_store_env.h"
#include "printserver/jobstore/maintenance.h"
#include "printserver/jobstore/queue_dbase.h"
#include "printserver/panel_command.h"
#include "printserver/print/print_keys.h"
#include "printserver/print_mode.h"
#include "printserver/web/vn_web_pages.h"

namespace {

// A print mode whose name's second character is 's' goes by its lower-case letter.
void LowerSmallModeLetters(PrintModeList& modes) {
    for (PrintMode& m : modes)
        if (m.name[1] == 's' && m.letter >= 'A' && m.letter <= 'Z')
            m.letter = static_cast<char>(m.letter - 'A' + 'a');
}

}  // namespace

void VNapp::Notify() {
    std::lock_guard lock(bootMutex_);
    bootCv_.notify_all();
}

bool VNapp::WaitBoot(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    std::unique_lock lock(bootMutex_);
    return bootCv_.wait_for(lock, timeout, pred);
}

void VNapp::RequestBootStop() {
    bootStop_ = true;
    // A status request of the boot thread (the tables) waiting for a silent controller ends now;
    // the program is ending, and the status link's later requests fail with it.
    statusLink.Abort();
    {
        std::lock_guard lock(stopMutex_);
        if (followedSocket_ >= 0) ::shutdown(followedSocket_, SHUT_RDWR);
    }
    Notify();
}

void VNapp::BootThread() {
    BootStart();
    // A cycle that ends soon after it began (a controller link that sends garbage or drops at
    // once) is followed by a pause that doubles up to a limit, so a faulty controller cannot
    // keep the server reconnecting at full speed; a cycle that lasted resets it.
    constexpr auto kSteadyCycle = std::chrono::seconds(10);
    constexpr int kFirstPauseMs = 250, kMaxPauseMs = 30000;
    int pauseMs = 0;
    for (;;) {
        const auto began = std::chrono::steady_clock::now();
        if (!BootCycle()) break;
        if (std::chrono::steady_clock::now() - began >= kSteadyCycle) {
            pauseMs = 0;
            continue;
        }
        pauseMs = pauseMs == 0 ? kFirstPauseMs : std::min(2 * pauseMs, kMaxPauseMs);
        Log("Boot cycle ended quickly: next one in %d ms", pauseMs);
        WaitBoot([this] { return bootStop_.load(); }, std::chrono::milliseconds(pauseMs));
    }
}

void VNapp::BootStart() {
    if (logChannels[0] == 0) logChannels[0] = ZRFlog::Instance()->RegisterChannel("Varnolt");
    if (logChannels[1] == 0) logChannels[1] = ZRFlog::Instance()->RegisterChannel("Network");
    Log("Booting Version %s", kVersion);

    // A port switch that cannot be used falls back to the default, and says so.
    auto portSwitch = [this](const char* key, bool anyFree) {
        const int base = VNswitches::PortSwitch(CommandLine, key, VNswitches::kDefaultPortBase, anyFree);
        const std::string text = VNswitches::SwitchText(CommandLine, key);
        if (SwitchAt(CommandLine, key) != std::string::npos && text != std::to_string(base))
            Complain("%s%s: not a port base (%s to %d); using %d", key, text.c_str(),
                     anyFree ? "0 for any" : "1", 65535 - (VNswitches::kPortSpan - 1), base);
        return base;
    };
    portBase = portSwitch("-printer_port:", false);
    ripPortBase = portSwitch("-rip_port:", true);
    ripPerAddress = kRipPerAddress;
    if (SwitchAt(CommandLine, "-rip_per_address:") != std::string::npos) {
        const std::string text = VNswitches::SwitchText(CommandLine, "-rip_per_address:");
        if (!text.empty() && text.size() <= 4 && text.find_first_not_of("0123456789") == std::string::npos &&
            std::stoi(text) >= 1 && std::stoi(text) <= ZRFsocket::kMaxConnections)
            ripPerAddress = std::stoi(text);
        else
            Complain("-rip_per_address:%s: not a count (1 to %d); using %d", text.c_str(),
                     ZRFsocket::kMaxConnections, ripPerAddress);
    }

    (void)ZRFparm::Load();
    SyncJobStoreSettings();
    // The data-port keys live in their own settings file (never logged).
    // A key file that is there but cannot be used keeps the RIP ports closed: the keys in use
    // would not be the site's, and the built-in ones are known to every installation.
    if (!PrintKeys::Load() && !PrintKeys::Problem().empty())
        Complain(
            "RIP keys: %s %s; the RIP ports stay closed (the file is left as it is: mend it and "
            "start the program again)",
            (std::filesystem::current_path() / PrintKeys::kFileName).c_str(), PrintKeys::Problem().c_str());
    else if (PrintKeys::UsingDefaults())
        Complain(
            "RIP keys: %s holds the built-in default keys, which every installation shares; "
            "set this site's own keys there",
            (std::filesystem::current_path() / PrintKeys::kFileName).c_str());

    {
        std::lock_guard lock(infoMutex_);
        info_ = VarnoltInfo{};
        extended_.fill(0);
    }
    controllerState_ = 0;

    if (panel != nullptr) panel->ShowPage(nullptr);

    // The job store reports queue file errors, boxes and log lines through the application;
    // the hooks are in place before the first queue loads.
    QueueDbase::SetErrorHandler([](int32_t code, const std::string& text) {
        if (theApp != nullptr) theApp->PostError(code, 0, 0, 0, text.empty() ? nullptr : text.c_str());
    });
    JobStoreEnv::SetOkBox([](const char* text) {
        if (VNpanel* p = TheVNpanel()) p->OkBox(text);
    });
    JobStoreEnv::SetRandom([] { return ZRFapp::Random(); });
    SourceQ_Load();
    OutQ_Load();
    ReconcileStoreOnce(StoreQueues());  // layouts and files a stop left outside their queues

    {
        const std::string address = VNswitches::ControllerAddress(CommandLine);
        std::lock_guard lock(infoMutex_);
        std::memset(controllerAddress_, 0, sizeof(controllerAddress_));
        std::memcpy(controllerAddress_, address.data(),
                    std::min(address.size(), sizeof(controllerAddress_) - 1));
    }
    if (!VNswitches::ValidAddress(ControllerAddress()))
        Log("Controller address %s is not a dotted IPv4 address", ControllerAddress().c_str());

    SetDumpSource(false);
    if (HasSwitch("-dump_source")) {
        SetDumpSource(true);
        Log("Dump source data------------- ------- --- -- -");
    }
    CreateDataFolders();
    CheckJobStore();
    if (const int error = ZRFlog::Instance()->FileOpenError(); error != 0 && !HasSwitch("-no_logs"))
        Complain("the log folder %s/Logs cannot be written: %s; the log stays in memory",
                 std::filesystem::current_path().c_str(), std::strerror(error));
    // An update upload that a stop cut short leaves its temporary file behind.
    if (const int stray = ControlChannel::RemoveStrayUploads(ripContext.UpdatePackagePath()); stray > 0)
        Log("Removed %d unfinished update upload(s)", stray);
    Notify();
}

bool VNapp::ConnectStatusLink() {
    // The previous cycle's connection goes first: one descriptor per link.
    statusLink.Close();
    const std::string address = ControllerAddress();
    bool said = false;
    while (!bootStop_) {
        errno = 0;  // what the attempt leaves, not an earlier call's
        if (statusLink.Open(address.c_str(), portBase + 1, kConnectSliceSeconds)) {
            if (said) Say("printer controller at %s:%d reached", address.c_str(), portBase + 1);
            return true;
        }
        if (!said) {
            // An address that is no dotted IPv4 address is never looked up, so errno says
            // nothing about it.
            Complain("waiting for the printer controller at %s:%d (%s)", address.c_str(), portBase + 1,
                     !VNswitches::ValidAddress(address) ? "not a dotted IPv4 address"
                     : errno != 0                       ? std::strerror(errno)
                                                        : "no answer");
            said = true;
        }
    }
    return false;
}

bool VNapp::BootCycle() {
    if (bootStop_) return false;
    const bool replay = HasSwitch("-no_printer") || statusLink.Replay();
    if (replay)
        statusLink.SetReplay(true);
    else if (!ConnectStatusLink())
        return false;

    cycleHasModes_ = ReadTables();
    if (cycleHasModes_) {
        TakeModeTable();
    } else {
        if (modeTableRead_)
            Log("Print-mode table not read in this cycle: the previous one stays");
        else
            Complain(
                "no print-mode table from the controller%s: received jobs are refused (invalid print mode), "
                "and jobs a stop left outside the queues are filed back once a table is read%s",
                replay ? " (no replay file XR_PRINTMODE_LIST)" : "",
                replay ? "" : "; it is asked for again while the controller is linked");
        if (!modeTableRead_) PostError(VN_ERROR_NO_PRINT_MODES);
    }
    SetAdapterAddress();
    OpenServers();
    if (replay) {
        Notify();
        return false;
    }

    const std::string address = ControllerAddress();
    bool linked = false;
    // A RIP port another program took is tried again between the connect attempts' slices.
    while (!bootStop_ && !linked) {
        RetryMissingServers();
        linked = controlLink_.Open(address.c_str(), portBase + 2, kConnectSliceSeconds, kVersion);
    }
    if (linked) {
        // Published before the stop flag is looked at: a stop asked in between shuts it down.
        bool stop;
        {
            std::lock_guard lock(stopMutex_);
            followedSocket_ = controlLink_.Handle();
            stop = bootStop_;
        }
        if (!stop) FollowControlLink();
        std::lock_guard lock(stopMutex_);
        followedSocket_ = -1;
    }
    EndCycle();
    return !bootStop_;
}

// Invariant: images a stop left outside the source queues are filed back only once a
// print-mode table came from the controller (this cycle or an earlier one), so each gets its
// print mode as a received job does, never an empty one for good; a cycle that starts without
// a table takes this step as soon as it reads one (FollowControlLink asks again).
void VNapp::TakeModeTable() {
    modeTableRead_ = true;
    FileBackImagesOnce(StoreQueues());
    // Layouts the RIP was promised with a stored job before the last stop are queued now,
    // through the panel as the RIP's own command would have been.
    for (const PendingImageCommand& owed : PendingImageCommandsOnce(StoreQueues())) {
        Log("Start-up: job %s: carrying out the RIP's command %d", owed.storedName.c_str(), owed.code);
        ZRFappPost(WM_ZRF_COMMAND, owed.code, 0, std::make_shared<std::string>(owed.storedName));
    }
}

bool VNapp::ReadTables() {
    int32_t n = 0;
    bool modesRead = false;
    if (auto reply = statusLink.Request(XR_PRINTMODE_LIST, &n)) {
        // Whole records only, up to the first zero letter: a short or ragged reply cannot
        // make a reader walk past the table.
        PrintModeList modes =
            ParsePrintModeList(std::span<const uint8_t>(reply.get(), static_cast<size_t>(n)));
        // A reply of length 0, or one without a whole mode, is no table: it is asked again,
        // and a table read before stays.
        if (modes.empty()) {
            Log("Print-mode table reply of %d bytes holds no print mode", static_cast<int>(n));
        } else {
            modesRead = true;
            LowerSmallModeLetters(modes);
            Log("List of printing modes:");
            for (const PrintMode& m : modes) Log("- %s", m.Name().c_str());
            SetCurrentPrintModes(std::move(modes));
        }
    }
    if (auto reply = statusLink.Request(XR_EXTENDED_COMMANDS, &n)) {
        std::lock_guard lock(infoMutex_);
        extended_.fill(0);
        std::memcpy(extended_.data(), reply.get(),
                    std::min<size_t>(static_cast<size_t>(n), extended_.size()));
    }
    if (auto reply = statusLink.Request(XR_VARNOLT_INFO, &n)) {
        const VarnoltInfo info = VarnoltInfo::FromReply(reply.get(), static_cast<size_t>(n));
        {
            std::lock_guard lock(infoMutex_);
            info_ = info;
        }
        controllerState_ = info.state;
        ApplyMediaWidth(info.mediaWidth);
        PostCommand(ID_PRINTER_INFO_CHANGED, 0);
    }
    Notify();
    return modesRead;
}

void VNapp::ApplyMediaWidth(uint16_t width) {
    // A controller that reports no width leaves the range as it is (a maximum of 0 would
    // leave no valid width at all).
    if (width == 0) return;
    ZRFparm* p = ZRFparm::ById(VN_PARM_MEDIA_WIDTH);
    if (!ZRFparm::IsValid(p)) return;
    std::lock_guard lock(ZRFparm::Mutex());
    p->SetMin(kMediaWidthMin);
    p->SetMax(width);
    // Invariant: the stored width is only ever the operator's (or the first the controller
    // gave); the width in use is the smaller of it and the controller's (OutQ_MediaWidthMm),
    // so media reported wide again is used again without the operator typing it anew.
    if (p->Value() == 0) {
        p->SetValue(static_cast<int>(width), true);
    } else if (p->Value() > width) {
        Complain("Media width %.0f mm is wider than the controller's %u mm: %u mm is used", p->Value(),
                 static_cast<unsigned>(width), static_cast<unsigned>(width));
    }
}

void VNapp::SetAdapterAddress() {
    if (!ZRFsys::IsEmbeddedWindows()) return;
    const VarnoltInfo info = Info();
    const std::string address = info.Address(), mask = info.Mask();
    if (address.empty() || mask.empty()) return;
    Log("Set IP address to RIP: %s", address.c_str());
    char adapter[64] = {};
    if (ZRFsys::GetAdapterMac("DataPort*", adapter) != 0) {
        Log("Found DataPort interface: %s", adapter);
        // The framework checks both addresses and runs no shell; it refuses unless the
        // machine allows address changes.
        if (!ZRFsys::SetIpAddress(adapter, address.c_str(), mask.c_str(), "none"))
            Log("Address of %s not changed", adapter);
    } else {
        Log("Cannot find DataPort interface");
        PostError(VN_ERROR_DATA_ADAPTER);
    }
}

void VNapp::OpenServers() {
    if (!PrintKeys::Problem().empty()) {  // said at start-up: no RIP port without the site's keys
        OpenWebServer();
        serversOpen_ = true;
        Notify();
        return;
    }
    // Each address holds at most ripPerAddress connections of a port; the listen queue has room
    // for a burst of newcomers from many, so one address's refused ones do not crowd it.
    for (ZRFsocket* server : std::initializer_list<ZRFsocket*>{&controlServer, &statusServer, &dataServer}) {
        server->SetAddressLimit(ripPerAddress);
        server->SetListenBacklog(kRipListenBacklog);
    }
    OpenRipServers(false);
    serverRetryAt_ = std::chrono::steady_clock::now() + kServerRetry;
    OpenWebServer();
    serversOpen_ = true;
    Notify();
}

void VNapp::OpenRipServers(bool quiet) {
    const int base = ripPortBase;
    // Base 0: every service takes a free port of its own at its first listen and keeps it
    // across boot cycles, as a set base does; the lines below say which.
    enum { kData, kStatus, kControl, kDiscovery };
    auto port = [this, base](int slot) {
        return base == 0 ? freePorts_[slot] : base + (slot == kDiscovery ? kStatus : slot);
    };
    auto opened = [this, base](int slot, const char* what, const ZRFsocket& s, const char* kind) {
        if (base == 0) freePorts_[slot] = s.LocalPort();
        Say("%s listening on %s port %d", what, kind, s.LocalPort());
    };
    // A retry leaves its refusal unsaid: the cycle said it when it first tried.
    auto refused = [this, quiet](const char* what, const char* kind, int p, int error, int value) {
        if (quiet) return;
        Complain("cannot open the %s (%s port %d): %s", what, kind, p, std::strerror(errno));
        PostError(error, value);
    };
    if (!controlServer.IsServer()) {
        if (controlServer.Listen("VN-ControlPort", port(kControl), true, false, true))
            opened(kControl, "RIP control port", controlServer, "TCP");
        else
            refused("RIP control port", "TCP", port(kControl), VN_ERROR_CONTROL_PORT, base + 2);
    }
    if (!statusServer.IsServer()) {
        if (statusServer.Listen("VN-StatusPort", port(kStatus), true, false, false))
            opened(kStatus, "RIP status port", statusServer, "TCP");
        else
            refused("RIP status port", "TCP", port(kStatus), VN_ERROR_STATUS_PORT, 0);
    }
    if (!responder.IsServer()) {
        if (responder.OpenUdp("VN-Responder", port(kDiscovery), false))
            opened(kDiscovery, "RIP discovery", responder, "UDP");
        else
            refused("RIP discovery", "UDP", port(kDiscovery), VN_ERROR_STATUS_PORT, 2);
    }
    if (!dataServer.IsServer()) {
        if (dataServer.Listen("VN-DataPort", port(kData), true, false, true))
            opened(kData, "RIP data port", dataServer, "TCP");
        else
            refused("RIP data port", "TCP", port(kData), VN_ERROR_DATA_PORT, 0);
    }
}

bool VNapp::RipServersMissing() const {
    if (!PrintKeys::Problem().empty()) return false;  // closed on purpose
    for (const ZRFsocket* server :
         std::initializer_list<const ZRFsocket*>{&controlServer, &statusServer, &responder, &dataServer})
        if (!server->IsServer()) return true;
    return false;
}

void VNapp::RetryMissingServers() {
    const auto now = std::chrono::steady_clock::now();
    if (now < serverRetryAt_ || !RipServersMissing()) return;
    serverRetryAt_ = now + kServerRetry;
    OpenRipServers(true);
    SayPortCap();  // a port that opened shares the open-file limit with the others
    Notify();
}

void VNapp::OpenWebServer() {
    // The print server's pages go into the route tables before the framework's own.
    VNregisterWebPages([] { return StoreQueues(); });
    if (!HttpServer) {
        const std::string httpText = VNswitches::SwitchText(CommandLine, "-http_port:");
        const bool badPort = SwitchAt(CommandLine, "-http_port:") != std::string::npos &&
                             (httpText.empty() || httpText.size() > 5 ||
                              httpText.find_first_not_of("0123456789") != std::string::npos ||
                              std::stol(httpText) > 65535);
        const std::string perAddress = VNswitches::SwitchText(CommandLine, "-http_per_address:");
        if (SwitchAt(CommandLine, "-http_per_address:") != std::string::npos &&
            (perAddress.empty() || perAddress.size() > 9 ||
             perAddress.find_first_not_of("0123456789") != std::string::npos || std::stoi(perAddress) < 1 ||
             std::stoi(perAddress) > ZRFsocket::kMaxConnections))
            Complain("-http_per_address:%s: not a count (1 to %d); using %d", perAddress.c_str(),
                     ZRFsocket::kMaxConnections, ZRFhttp::kAddressLimit);
        if (badPort)
            Complain("-http_port:%s: not a port number (0 for any, up to 65535); using %d", httpText.c_str(),
                     kHttpPort);
        StartHttpServer(kHttpRoot, kHttpPort);
        if (HttpServer && HttpServer->IsServer())
            Say("web pages on http://127.0.0.1:%d%s", HttpServer->LocalPort(), kHttpRoot);
        else
            Complain("cannot open the HTTP port %s: %s",
                     httpText.empty() || badPort ? std::to_string(kHttpPort).c_str() : httpText.c_str(),
                     std::strerror(errno));
    }
    // Pages the server does not have come from the controller's own web server, at the
    // address the controller was reached at.
    SetHttpForwarding("*", ControllerAddress().c_str(), 80);
    SayPortCap();
}

void VNapp::SayPortCap() {
    // Every port listens now: what the open-file limit leaves each is said, once as long as it
    // stays (a port that opens only later leaves the others less).
    int limit = 0;
    const int cap = ZRFsocket::PortCap(&limit);
    if (cap != portCapSaid_ && (cap < ZRFsocket::kMaxConnections || portCapSaid_ != 0)) {
        portCapSaid_ = cap;
        Complain("open-file limit %d: at most %d connections on each port", limit, cap);
    }
}

// Invariant: while the controller is linked and this cycle has no print-mode table, the table
// is asked for again, at a pace that doubles from 1 s up to 15 s, between the control link's
// records; the first answer takes effect at once (received jobs match it, waiting images are
// filed back). While a RIP port is not open it is tried again every second the same way. A boot
// stop wakes the wait.
bool VNapp::AwaitRecordOrModeTable() {
    using Clock = std::chrono::steady_clock;
    constexpr int kFirstRetryMs = 1000, kMaxRetryMs = 15000;
    int retryMs = kFirstRetryMs;
    auto askAt = Clock::now() + std::chrono::milliseconds(retryMs);
    auto msUntil = [](Clock::time_point at) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
        return static_cast<int>(std::clamp<int64_t>(left, 0, kMaxRetryMs));
    };
    while (!bootStop_) {
        // Also between records that come faster than the retries' pace.
        RetryMissingServers();
        const bool missing = RipServersMissing();
        if (cycleHasModes_ && !missing) return true;  // nothing to do meanwhile: ReadRecord waits
        int waitMs = cycleHasModes_ ? kMaxRetryMs : msUntil(askAt);
        if (missing) waitMs = std::min(waitMs, msUntil(serverRetryAt_));
        pollfd p{controlLink_.Handle(), POLLIN, 0};
        const int ready = ::poll(&p, 1, waitMs);
        if (ready != 0) return true;  // a record, an end or an error: ReadRecord tells
        if (bootStop_) return false;
        RetryMissingServers();
        if (cycleHasModes_ || Clock::now() < askAt) continue;
        if (ReadTables()) {
            cycleHasModes_ = true;
            Say("print-mode table read from the controller");
            TakeModeTable();
            continue;
        }
        Log("Print-mode table still not read; asked again in %d ms", std::min(2 * retryMs, kMaxRetryMs));
        retryMs = std::min(2 * retryMs, kMaxRetryMs);
        askAt = Clock::now() + std::chrono::milliseconds(retryMs);
    }
    return false;
}

void VNapp::FollowControlLink() {
    controlUp_ = true;
    Notify();
    VarnoltInfo record;
    while (AwaitRecordOrModeTable() && controlLink_.ReadRecord(&record)) {
        ++records_;
        LogNet("Varnolt data update");
        controllerState_ = record.state;
        bool renamed = false, flipped = false;
        {
            std::lock_guard lock(infoMutex_);
            info_.state = record.state;
            if (std::memcmp(info_.name, record.name, sizeof(info_.name)) != 0) {
                std::memcpy(info_.name, record.name, sizeof(info_.name));
                renamed = true;
            }
            if (record.toggle != info_.toggle) {
                info_.toggle = record.toggle;
                flipped = true;
            }
        }
        if (renamed) PostCommand(ID_PRINTER_INFO_CHANGED, 0);
        if (record.time.year != 0) {
            // A date from the network: recorded always, applied only where the machine allows.
            const SystemClock::Outcome outcome = SystemClock::Set(record.time);
            Log("Controller date %04u-%02u-%02u %02u:%02u:%02u UTC %s", record.time.year, record.time.month,
                record.time.day, record.time.hour, record.time.minute, record.time.second,
                outcome == SystemClock::Outcome::Applied    ? "applied"
                : outcome == SystemClock::Outcome::Recorded ? "recorded"
                : outcome == SystemClock::Outcome::Invalid  ? "refused (invalid)"
                                                            : "not applied");
        }
        Notify();
        if (flipped) break;
    }
}

void VNapp::EndCycle() {
    controllerState_ = 0;
    {
        std::lock_guard lock(infoMutex_);
        info_.state = 0;
    }
    controlServer.Disconnect();
    statusServer.Disconnect();
    dataServer.Disconnect();
    controlLink_.Disconnect();
    responder.Disconnect();
    serversOpen_ = false;
    controlUp_ = false;
    ++cycles_;
    Notify();
}
