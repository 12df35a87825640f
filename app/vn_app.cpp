#include "app/vn_app.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "corelib/filesystem/filesystem.h"
#include "frameworklib/log/zrf_log.h"
#include "frameworklib/parameters/zrf_parm.h"
#include "frameworklib/ui/zrf_sod.h"
#include "operator/vn_panel.h"
#include "platform/os/paths.h"
#include "printserver/jobstore/job_store_env.h"
#include "printserver/jobstore/queue_dbase.h"
#include "printserver/jobstore/queue_file.h"

VNapp* theVNapp = nullptr;

const char* const VNapp::kEmptyLabels[2] = {"", nullptr};
const char* const VNapp::kProfileLabels[2] = {"<Any profile>", nullptr};

VNapp::VNapp() {
    theVNapp = this;
    VNprintServer::Register(this);
    counterFrequency = ZRFapp::PerformanceFrequency;
    dataServer.SetContext(&ripContext);
    statusServer.SetContext(&ripContext);
    controlServer.SetContext(&ripContext);
    responder.SetContext(&ripContext);
    // Shared by every RIP status connection: a reply that fails or comes late costs that
    // request only, the next one connects again.
    statusLink.SetReopen(true);
}

VNapp::~VNapp() {
    // The boot thread uses the members: it ends first. The servers close their sockets in this
    // order as the members go; the parameters leave the registry before the base.
    RequestBootStop();
    JoinBootThread();
    StopHttpServer();
    responder.StopServing();
    statusLink.Disconnect();
    controlServer.StopServing();
    statusServer.StopServing();
    dataServer.StopServing();
    parms_.clear();
    VNprintServer::Unregister(this);
    if (theVNapp == this) theVNapp = nullptr;
}

namespace {

// One formatted line to the log channel, and to a terminal stream when one is given.
void Emit(int channel, std::FILE* terminal, const char* format, va_list args) {
    char line[512];
    std::vsnprintf(line, sizeof(line), format, args);
    ZRFlog::Instance()->Print(channel, "%s", line);
    if (terminal != nullptr) {
        std::fprintf(terminal, "varnolt: %s\n", line);
        std::fflush(terminal);
    }
}

}  // namespace

void VNapp::Log(const char* format, ...) const {
    va_list args;
    va_start(args, format);
    Emit(logChannels[0], nullptr, format, args);
    va_end(args);
}

void VNapp::Say(const char* format, ...) const {
    va_list args;
    va_start(args, format);
    Emit(logChannels[0], stdout, format, args);
    va_end(args);
}

void VNapp::Complain(const char* format, ...) const {
    va_list args;
    va_start(args, format);
    Emit(logChannels[0], stderr, format, args);
    va_end(args);
}

void VNapp::LogNet(const char* format, ...) const {
    va_list args;
    va_start(args, format);
    Emit(logChannels[1], nullptr, format, args);
    va_end(args);
}

int VNapp::MapEndCode(int code) {
    switch (code) {
        case 0:
            return 2;
        case 3:
        case 7:
            return 3;
        case 5:
            return 1;
        default:
            return 0;
    }
}

int VNapp::Main() {
    ZRFsod::Install(true, nullptr);
    logChannels[0] = ZRFlog::Instance()->RegisterChannel("Varnolt");
    logChannels[1] = ZRFlog::Instance()->RegisterChannel("Network");

    RegisterError(VN_ERROR_DATA_PORT, "<Can't open data port>", 32);
    RegisterError(VN_ERROR_STATUS_PORT, "<Can't open status port>", 32);
    RegisterError(VN_ERROR_STATUS_PORT, 2, "<Can't open status port> (UDP)", 32);
    RegisterError(VN_ERROR_CONTROL_PORT, "<Can't open control port>", 32);
    RegisterError(VN_ERROR_HTTP_PORT, "<Can't open HTTP port>", 32);
    RegisterError(VN_ERROR_DATA_ADAPTER, "<Can't discover DataPort>", 32);
    RegisterError(VN_ERROR_NO_PRINT_MODES, "<No print modes from the printer controller>", 32);
    // The file and the reason on a line of their own.
    RegisterError(QueueDbase::kErrorQueueSave, "<Error saving queue file!>|$m", 32);

    panel = new VNpanel;  // lives until the process ends
    panel->SetGeometry(VNpanel::kWidth, VNpanel::kHeight, VNpanel::kGridColumns, VNpanel::kGridRows);
    panel->swipeOpensLog = false;
    if (HasSwitch("simulator") || HasSwitch("-simulator")) panel->EnableCursor();
    const int end = panel->RunFullScreen();
    // The print under way begins to end now, while the rest shuts down: it stops at its next
    // line, or, sent whole, waits until the controller has taken it, and is filed before the
    // saves end.
    printStatus.ending = true;
    // The boot thread, the web server and the RIP connections under way end before the
    // shut-down writes the log and the parameters out (the process exits without joining).
    // Their connection threads, once done, wait for the process's exit: thousands of thread
    // exits would hold the rest of the end for seconds.
    ZRFsocket::SetProcessEnding(true);
    RequestBootStop();
    JoinBootThread();
    StopHttpServer();
    EndRipConnections(std::chrono::milliseconds(kShutdownWaitMs));
    EndPrint();
    // A queue or layout save under way (a print being filed, a job being stored) ends before
    // the process does; none starts after this.
    // A queue whose save failed (a full disk) gets one more try first; what still is not on
    // disk is said, and the program ends with a failure status: those changes are lost.
    QueueDbase::RetryFailedSaves();
    if (!StoreSaveScope::EndSaves(kSaveWaitAtExit))
        Log("Exit: a job store save did not end within %d s",
            static_cast<int>(kSaveWaitAtExit.count() / 1000));
    const std::string unsaved = QueueDbase::UnsavedQueues();
    if (!unsaved.empty()) {
        Complain("job store changes could not be saved and are lost: %s", unsaved.c_str());
        return kExitUnsavedQueues;
    }
    if (end == 7)
        Complain("settings restored from the web pages: ending with status 3 for what started the program "
                 "to start it again with them; one started by hand is not started again by itself");
    return MapEndCode(end);
}

bool VNapp::EndRipConnections(std::chrono::milliseconds bound) {
    // A status request waiting for the controller would hold every status connection behind it.
    statusLink.Abort();
    const auto deadline = std::chrono::steady_clock::now() + bound;
    bool ended = true;
    for (ZRFsocket* server :
         std::initializer_list<ZRFsocket*>{&dataServer, &statusServer, &controlServer, &responder})
        ended = server->StopServing(deadline) && ended;
    if (ended)
        Log("RIP connections ended");
    else
        Log("RIP connections still running after %lld ms", static_cast<long long>(bound.count()));
    return ended;
}

bool VNapp::EndPrint() {
    printStatus.ending = true;
    if (printStatus.WaitRunEnded(std::chrono::steady_clock::now() + kPrintWaitAtExit)) return true;
    Complain("the print under way did not end within %d s; its connections to the printer are cut",
             static_cast<int>(kPrintWaitAtExit.count() / 1000));
    printStatus.CutRun();
    if (printStatus.WaitRunEnded(std::chrono::steady_clock::now() + kPrintCutWaitAtExit)) return true;
    Complain("the print under way did not end after its connections were cut; it is not filed");
    return false;
}

bool VNapp::SetError(ZRFerror* error) {
    if (error == nullptr) return true;
    if ((error->flags & 0xFFFF) == 0) error->flags |= 32;  // the Continue button
    Log("SetError: %s = %s", error->codeText ? error->codeText : "", error->messageText);
    return true;
}

void VNapp::ConfirmExit() {
    if (panel != nullptr && panel->YesNoBox("Do you really want to exit from the application?"))
        panel->EndModalLoop(4);
}

void VNapp::SetPrintRequest(int request, uint32_t colour, const char* text, const std::string& entry) {
    printStatus.Ask(static_cast<uint8_t>(request), entry);
    printStatus.colour = colour;
    printStatus.SetText(text);
}

void VNapp::CreateDataFolders() {
    for (const char* path : {"D:\\Varnolt", "D:\\Varnolt\\data", "D:\\Varnolt\\layout",
                             "D:\\Varnolt\\receiving", "D:\\Varnolt\\source"})
        (void)zr::filesystem::create_directory_tree(path);
}

void VNapp::CheckJobStore() const {
    // A job store that cannot be written is found now, not when the first job fails.
    const std::string store = platform::native_path("D:\\Varnolt\\receiving");
    const std::string probe = store + "/.write-check";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        Complain("the job store %s cannot be written: %s", store.c_str(), std::strerror(errno));
        return;
    }
    ::close(fd);
    ::unlink(probe.c_str());
    Say("job store in %s", platform::native_path("D:\\Varnolt").c_str());
}

VarnoltInfo VNapp::Info() const {
    std::lock_guard lock(infoMutex_);
    VarnoltInfo copy = info_;
    copy.state = controllerState_.load();
    return copy;
}

std::string VNapp::ExtendedCommands() const {
    std::lock_guard lock(infoMutex_);
    return std::string(extended_.data(), strnlen(extended_.data(), extended_.size()));
}

bool VNapp::HasExtendedCommand(char letter) const {
    return letter != 0 && ExtendedCommands().find(letter) != std::string::npos;
}

std::string VNapp::ControllerAddress() const {
    std::lock_guard lock(infoMutex_);
    return std::string(controllerAddress_, strnlen(controllerAddress_, sizeof(controllerAddress_)));
}

bool VNapp::DumpSource() const {
    return JobStoreEnv::DumpSource();
}

void VNapp::SetDumpSource(bool on) {
    JobStoreEnv::SetDumpSource(on);
}

void VNapp::SyncJobStoreSettings() {
    std::lock_guard lock(ZRFparm::Mutex());
    JobStoreEnv::SetMemoryCheck(memoryCheck != 0);
    JobStoreEnv::SetImagePreloadMiB(imagePreload);
}
