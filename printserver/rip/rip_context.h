// RipContext: what the RIP-facing servers (data, status, control, discovery) need of the
// application that owns them. The application implements it once and hands it to each server
// with SetContext before the server listens; tests implement it over simulated peers.
//
// Every call may come from any connection thread at the same time; an implementation guards
// what it shares (the status link in particular: one request and its reply must not interleave
// with another's).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class ImageJob;
class QueueDbase;

namespace rip {

// Panel commands the data server posts (codes of the panel's command table).
constexpr int kIdQueuesChanged = 55;
constexpr int kIdAddImageToQueue = 56;
constexpr int kIdAddImageToLayout = 57;
constexpr int kIdAddImageAndPrint = 58;

// End code of the panel's user-interface loop after an update package was stored.
constexpr int kUiEndUpdatePackage = 5;

enum class LogChannel { Varnolt, Network };

// Receive time-outs of the data port; tests shorten them.
struct Timeouts {
    int headerMs = 120000;      // until the first end of line
    int lineMs = 10000;         // once lines arrive
    int passThroughSec = 1;     // connecting to the controller's data port
    int controlConnectSec = 1;  // one attempt of the control relay's connect (retried while the RIP waits)
    // A control or status connection without a request for this long is closed.
    int idleMs = 300000;
    // One control command (its field and fixed parameters) must arrive whole within this time;
    // data blocks get an extra millisecond per minBytesPerMs bytes, and must keep that average
    // rate over their whole length once a grace of commandMs has passed.
    int commandMs = 30000;
    int minBytesPerMs = 64;
};

// A SYSTEMTIME as the RIP sends it with "set_date" (UTC, eight little-endian uint16).
struct SystemTimeRecord {
    uint16_t year = 0, month = 0, dayOfWeek = 0, day = 0, hour = 0, minute = 0, second = 0, milliseconds = 0;
    static SystemTimeRecord Parse(const uint8_t* in16);
    bool Valid() const;
};

class RipContext {
  public:
    virtual ~RipContext() = default;

    // ---- job store ----
    virtual QueueDbase& ReceivingQueue() = 0;
    virtual QueueDbase& SourceQueue() = 0;

    // ---- panel ----
    // ID_QUEUES_CHANGED and the like: a command with a plain value.
    virtual void PostCommand(int command, int value) = 0;
    // A command about one image of the source queue. The image is named by its stored name, which
    // does not move; index is its source-queue index when the command was posted (for display).
    virtual void PostImageCommand(int command, int index, const std::string& storedName) = 0;
    // True while the source-image view has marked rows or a row with its swipe menu open.
    virtual bool SourceViewBusy() = 0;
    // Ends the panel's user-interface loop with an end code.
    virtual void EndUiLoop(int code) = 0;

    // ---- controller ----
    virtual std::string ControllerAddress() = 0;  // dotted IPv4 text
    virtual int PortBase() = 0;                   // data = base, status = base + 1, control = base + 2
    // The address under which the RIP reaches this server (controller info bytes 0..31); "" while
    // the info was not read.
    virtual std::string RipFacingAddress() = 0;
    // One status request on the application's status link, its reply body; nullopt when the
    // controller gave none. Code 3 is framed with a 32-bit length (see ExchangeStatus).
    virtual std::optional<std::vector<uint8_t>> StatusRequest(uint8_t code) = 0;

    // ---- keys (settings; never logged) ----
    virtual std::string HandshakeKey() = 0;    // the RIP's answer to the data port's challenge
    virtual std::string PassThroughKey() = 0;  // our answer to the controller in pass-through

    // ---- system ----
    virtual bool IsEmbedded();  // ZRFsys::IsEmbeddedWindows
    // Applies a clock from "set_date"; the default records it in the log only.
    virtual void SetSystemClock(const SystemTimeRecord& utc);
    // Where a received server update package is stored ("C:/Updates/fw_update.pkg").
    virtual std::string UpdatePackagePath();
    // Commits a written file through the write filter (ZRFsys::WriteFilterCommit).
    virtual bool CommitFile(const std::string& path);
    virtual Timeouts GetTimeouts();
    // One log line (already formatted). The default prints on the program's log.
    virtual void Log(LogChannel channel, const char* text);

    // Called once at the end of every data connection with the job it filled (state and message
    // as the connection left them). The default does nothing.
    virtual void JobEnded(const ImageJob& job);

    // One line a client at `address` (IPv4, network byte order) caused of itself: bounded per
    // address and in all in the log, the rest counted (a flood of requests cannot fill it).
    virtual void LogClientNoise(uint32_t address, LogChannel channel, const char* text);

    // printf-style front of Log.
    void Logf(LogChannel channel, const char* format, ...) __attribute__((format(printf, 3, 4)));
};

}  // namespace rip
