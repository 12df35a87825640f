// VNapp: the print server's application object (the framework's one ZRFapp of this program).
//
// Boot cycle (the boot thread; design note)
//   start-up: version line, port bases, parameters loaded, controller info cleared, queues
//   loaded, controller address, dump flag, job-store folders.
//   cycle:    status link (or replay files) -> print modes, extended letters, controller info
//             (media width rule, ID_PRINTER_INFO_CHANGED) -> adapter address (embedded
//             machines) -> RIP-facing servers and the web server open -> control link
//             announced -> records followed until the link ends or the restart toggle flips
//             -> controller state 0, servers and links closed -> next cycle.
//   replay:   one cycle without control link; the thread ends with the servers open.
//   Invariant: every RIP-facing port is open for as long as a cycle runs. The end of a cycle
//   frees its ports, and another program may take one before the next cycle listens again: a
//   port that cannot be opened is said once, with the reason, and tried again every second
//   while the cycle lasts (waiting for the control link and following it), said again when
//   open.
// Threads and locks: only the boot thread writes the controller info, the print-mode table
// and the extended letters. Readers take copies: the info and the letters under infoMutex_,
// the table as an immutable snapshot (CurrentPrintModes), the controller state through an
// atomic. The status link serialises its users itself.
// Ownership: the five socket members by value; the parameters it creates; the panel is made
// by Main and lives until the process ends (the boot thread and posted messages still use it
// while the process exits, so it is never deleted).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/vn_rip_context.h"
#include "frameworklib/app/zrf_app.h"
#include "printserver/controller/printer_control_link.h"
#include "printserver/controller/printer_status_channel.h"
#include "printserver/controller/varnolt_info.h"
#include "printserver/print/print_status.h"
#include "printserver/rip/control_channel.h"
#include "printserver/rip/data_receiver.h"
#include "printserver/rip/network_responder.h"
#include "printserver/rip/status_reporter.h"
#include "printserver/vn_parm_ids.h"
#include "printserver/vn_print_server.h"

class VNpanel;
class ZRFparm;

// Error codes of the print server.
inline constexpr int VN_ERROR_DATA_PORT = 243;
inline constexpr int VN_ERROR_STATUS_PORT = 244;  // value 1 = 2: the UDP discovery port
inline constexpr int VN_ERROR_CONTROL_PORT = 245;
inline constexpr int VN_ERROR_HTTP_PORT = 246;
inline constexpr int VN_ERROR_DATA_ADAPTER = 247;
inline constexpr int VN_ERROR_NO_PRINT_MODES = 248;  // a boot cycle without a print-mode table

class VNapp : public ZRFapp, public VNprintServer {
  public:
    static constexpr const char* kVersion = "4.5.7";
    static constexpr int kExtendedLetters = 10;
    static constexpr int kMediaWidthMin = 500;  // lower bound of the media width once known
    static constexpr const char* kHttpRoot = "/varnolt/";
    static constexpr int kHttpPort = 80;  // "-http_port:" moves it
    // Connect attempts are bounded to this many seconds so a stop request is seen between
    // them; with the framework's retry pause this is still "retry until connected".
    static constexpr int kConnectSliceSeconds = 1;
    // The longest the program's end waits for a job store save under way.
    static constexpr std::chrono::milliseconds kSaveWaitAtExit{15000};
    // Exit status of an end that left job store changes unsaved: one no other end uses (1 asks
    // the launcher to install the update package), sysexits' EX_IOERR.
    static constexpr int kExitUnsavedQueues = 74;
    // The longest the program's end waits for the print under way to stop (or, sent whole, to
    // be taken by the controller) and be filed; then its connections are cut and it is waited
    // for this long again.
    static constexpr std::chrono::milliseconds kPrintWaitAtExit{10000};
    static constexpr std::chrono::milliseconds kPrintCutWaitAtExit{5000};

    VNapp();
    ~VNapp() override;

    // ---- framework hooks ----
    int Main() override;
    void BootThread() override;
    void CreateParameters() override;
    bool SetError(ZRFerror* error) override;
    // A backup of every parameter group's file, for the web page's download.
    ZRFbackup* MakeBackup() override;

    // Operator exit from the maintenance menu (yes/no, then end code 4).
    void ConfirmExit();
    // The operator's stop (3) or abort (4) of the running print.
    void SetPrintRequest(int request, uint32_t colour, const char* text, const std::string& entry = {}) override;
    // The end code of the user-interface loop as the process exit code.
    static int MapEndCode(int code);
    // Shut-down: the RIP-facing servers close and every connection they serve (those of earlier
    // cycles too) is ended, waiting up to `bound` for them; false when some still run then.
    bool EndRipConnections(std::chrono::milliseconds bound);
    // Shut-down: waits (bounded) until the print under way, told to end, has been filed; cuts
    // its connections when it has not. False when it still runs then.
    bool EndPrint();
    static constexpr int kShutdownWaitMs = 5000;

    // ---- boot thread, in parts (BootThread runs them; tests drive them) ----
    void BootStart();
    // One connection cycle; false when the boot thread is to end (replay mode, stop request).
    bool BootCycle();
    // The web server with the print server's pages (part of every cycle's servers).
    void OpenWebServer();
    // Ends the boot thread at its next step; a blocked read of the control link ends with the
    // link, which this shuts down (shut-down, tests).
    void RequestBootStop();
    bool BootStopRequested() const { return bootStop_.load(); }
    // Waits until pred() holds, re-checked at every step of the boot thread.
    bool WaitBoot(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
    int BootCycles() const { return cycles_.load(); }
    bool ServersOpen() const { return serversOpen_.load(); }
    bool ControlLinkUp() const { return controlUp_.load(); }
    int RecordsRead() const { return records_.load(); }

    // ---- what the controller told the server ----
    VarnoltInfo Info() const override;
    uint8_t ControllerState() const override { return controllerState_.load(); }
    std::string ExtendedCommands() const override;
    bool HasExtendedCommand(char letter) const;
    std::string ControllerAddress() const override;
    int ControllerPortBase() const override { return portBase; }
    bool NoPrinter() const override { return statusLink.Replay(); }
    PrintStatus& Status() override { return printStatus; }
    std::string Version() const override { return kVersion; }
    void SetDiskSpace(float totalMb, float freeMb) override {
        diskTotal = totalMb;
        diskFree = freeMb;
    }
    void DiskSpace(float* totalMb, float* freeMb) const override {
        *totalMb = diskTotal.load();
        *freeMb = diskFree.load();
    }

    // ---- settings and flags ----
    bool DumpSource() const;
    void SetDumpSource(bool on);
    // Copies the "Settings.Printing." values to the job store (after loading and edits).
    void SyncJobStoreSettings() override;
    // Creates the job-store folders "D:\Varnolt" and its four folders; failures are ignored.
    static void CreateDataFolders();
    // Says where the job store is, or that it cannot be written.
    void CheckJobStore() const;

    // ---- members ----
    VNripContext ripContext{this};  // what the four RIP-facing servers take from the application
    DataReceiver dataServer;
    StatusReporter statusServer;
    ControlChannel controlServer;
    PrinterStatusChannel statusLink;
    NetworkResponder responder;
    VNpanel* panel = nullptr;         // made by Main, never deleted (see above)
    int32_t logChannels[2] = {0, 0};  // "Varnolt", "Network"
    int64_t counterFrequency = 0;     // ticks per second of the framework's timing
    PrintStatus printStatus;
    void* editedPlacement = nullptr;  // the layout editor's placement shown by the properties page
    int32_t editedPlacementIndex = 0;
    int32_t portBase = 9100;             // controller: data = base, status + 1, control + 2
    int32_t ripPortBase = 9100;          // RIP-facing: data = base, status/discovery + 1, control + 2
    // Connections one client address may hold on each RIP-facing port ("-rip_per_address:").
    static constexpr int kRipPerAddress = 4;
    int32_t ripPerAddress = kRipPerAddress;
    static constexpr int kRipListenBacklog = 256;
    uint8_t memoryCheck = 0;             // "Settings.Printing.MemoryCheck"
    uint8_t skipOrigin = 0;              // "Settings.Printing.SkipOriginCommand"
    int32_t imagePreload = 0;            // "Settings.Printing.ImagePreload" (MiB, -1 whole file)
    std::atomic<float> diskTotal{0.0f};  // drive D: in MB (written by the panel's disk display)
    std::atomic<float> diskFree{0.0f};

    // Fallback label lists for the parameters whose labels the panel owns, used when the
    // parameters are made without a panel (tests, headless tools).
    static const char* const kEmptyLabels[2];
    static const char* const kProfileLabels[2];

  private:
    void Log(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    // The person at the terminal: what is served and where on stdout, failures on stderr (both
    // also logged), each line prefixed with the program's name.
    void Say(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void Complain(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void LogNet(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void Notify();
    bool ConnectStatusLink();
    // The controller's tables; true when the print-mode table came.
    bool ReadTables();
    // A print-mode table was read: waiting images are filed back, owed commands carried out.
    void TakeModeTable();
    // Waits for the control link's next record; while this cycle has no print-mode table it
    // asks for one meanwhile. False on a boot stop.
    bool AwaitRecordOrModeTable();
    void SetAdapterAddress();
    void OpenServers();
    // The RIP-facing servers not listening yet; `quiet` leaves a refusal unsaid and unposted
    // (said when the cycle first tried).
    void OpenRipServers(bool quiet);
    // A RIP-facing server is not listening though the keys allow it.
    bool RipServersMissing() const;
    // Quietly tries the missing RIP-facing servers again, at most once every kServerRetry.
    void RetryMissingServers();
    // What the open-file limit leaves each port, when it changed since last said.
    void SayPortCap();
    void FollowControlLink();
    void EndCycle();
    void ApplyMediaWidth(uint16_t width);

    mutable std::mutex infoMutex_;
    VarnoltInfo info_;
    std::array<char, kExtendedLetters> extended_{};
    char controllerAddress_[32] = {};
    std::atomic<uint8_t> controllerState_{0};

    PrinterControlLink controlLink_;
    std::vector<std::unique_ptr<ZRFparm>> parms_;

    std::atomic<bool> bootStop_{false};
    bool modeTableRead_ = false;  // boot thread only: some cycle read the print-mode table
    bool cycleHasModes_ = false;  // boot thread only: this cycle read it
    // The control link's socket while the boot thread follows it, so that a stop can end the
    // read (guarded by stopMutex_; the link is closed only after it was cleared).
    std::mutex stopMutex_;
    int followedSocket_ = -1;
    // Boot thread only. Under "-rip_port:0" the free ports the RIP-facing services took at their
    // first listen (data, status, control, discovery), kept across boot cycles as a set base is.
    std::array<int, 4> freePorts_{};
    // Boot thread only: when the RIP-facing servers not listening are tried again next.
    static constexpr std::chrono::seconds kServerRetry{1};
    std::chrono::steady_clock::time_point serverRetryAt_{};
    // The connections the open-file limit leaves each port, as last said (0: never said).
    int portCapSaid_ = 0;
    std::atomic<int> cycles_{0};
    std::atomic<int> records_{0};
    std::atomic<bool> serversOpen_{false};
    std::atomic<bool> controlUp_{false};
    mutable std::mutex bootMutex_;
    std::condition_variable bootCv_;
};

// The program's VNapp (the framework's theApp as a VNapp), null before it is built.
extern VNapp* theVNapp;
