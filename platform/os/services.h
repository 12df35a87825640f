// The simulated service table: stands in for the system's service control manager.
//
// The table is a small state file (one service per line, tab-separated key=value pairs). Every
// operation reads it, applies the change and writes it back under a lock file, so a test, a
// demo script and the program can all script and watch the same table. The file's location is
// ZR_SERVICE_TABLE, default "C:\Windows\services.tbl" through the drive map; tests set their own.
//
// Each service carries its state and a script for how it reacts: how many status queries a
// start or stop stays pending, which state it ends in, and failures to report. Error codes are
// those the service control manager gives (5 access denied, 1056 already running, 1060 no such
// service, 1062 not started).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::services {

enum State : int32_t {
    kStopped = 1,
    kStartPending = 2,
    kStopPending = 3,
    kRunning = 4,
    kContinuePending = 5,
    kPausePending = 6,
    kPaused = 7,
};

constexpr int32_t kErrorAccessDenied = 5;
constexpr int32_t kErrorAlreadyRunning = 1056;
constexpr int32_t kErrorCannotAcceptControl = 1061;
constexpr int32_t kErrorDoesNotExist = 1060;
constexpr int32_t kErrorNotActive = 1062;
constexpr int32_t kErrorTableUnreadable = 1722;  // the manager cannot be reached

struct Service {
    std::string name;  // compared without regard to case, as the system does
    int32_t state = kStopped;

    // Script. A start request moves a stopped service to start pending; it stays pending for
    // start_polls status queries (-1: for ever), then takes start_result. Likewise for stop.
    int32_t start_polls = 0;
    int32_t start_result = kRunning;
    int32_t stop_polls = 0;
    int32_t stop_result = kStopped;
    bool deny_access = false;  // opening the service fails with access denied
    int32_t query_error = 0;   // non-zero: status queries fail with this code
    int32_t start_error = 0;   // non-zero: start requests fail with this code
    int32_t stop_error = 0;    // non-zero: stop requests fail with this code

    // Progress of a pending change (kept in the table).
    int32_t pending_left = 0;
    int32_t pending_target = 0;
};

std::string table_path();
void set_table_path(std::string path);  // empty restores the setting

// Scripting (tests, demo tools). put replaces a service of the same name; false when the name
// cannot be stored (empty, or holding a tab or line break) or the table cannot be written.
bool put(const Service& service);
std::optional<Service> get(const std::string& name);
bool remove(const std::string& name);
bool clear();
// Makes every connection to the manager fail with code (0 removes the failure).
bool set_manager_error(int32_t code);

// What the service control manager offers. Each returns 0 or an error code.
int32_t connect();                                       // open the manager
int32_t open(const std::string& name);                   // does the service exist and may we use it
int32_t query(const std::string& name, int32_t& state);  // advances a pending change by one poll
int32_t start(const std::string& name);
int32_t stop(const std::string& name);

}  // namespace platform::services
