/*
 * Queries, starts and stops one service through platform/os/services, optionally also watching a
 * named process. Each outcome is a Result carrying a state or a done flag, plus a message on
 * failure. Every operation connects and opens the service again, so no handle outlives a call.
 * status is the only writer of state_, and a failed status returns the last state it stored. start
 * and stop pause, send the request and poll with wait_while. In start, the pending wait and the
 * process wait share one 20-second time-out counted from the request.
 */
#include "corelib/system/service_manager.h"

#include "corelib/utils/utils.h"
#include "platform/os/clock.h"
#include "platform/os/services.h"

namespace svc = platform::services;

namespace zr::system {
namespace {

// With a watched process, status reports this value, or this value plus one while the process
// runs, in place of the service state.
constexpr int32_t kProcessNotRunning = 8;

enum class Purpose { status, start, stop };

// Connects to the manager, opens the service and reads its state; on failure the message.
bool open_and_query(const std::string& name, Purpose purpose, int32_t& state, std::string& message) {
    if (const int32_t err = svc::connect()) {
        message = "Failed to open service manager. Error code: " + std::to_string(err);
        return false;
    }
    if (const int32_t err = svc::open(name)) {
        if (err == svc::kErrorAccessDenied)
            message = "Access denied. Make sure to run the application as an administrator.";
        else if (err == svc::kErrorDoesNotExist && purpose == Purpose::stop)
            message = "Failed to stop the '" + name + "'. It does not exist.";
        else if (err == svc::kErrorDoesNotExist)
            message = "Failed to open the '" + name + "'. It does not exist.";
        else
            message = "Failed to open service '" + name + "'. Error code: " + std::to_string(err);
        return false;
    }
    if (const int32_t err = svc::query(name, state)) {
        message = "Error to get status of service '" + name + "'. Error code: " + std::to_string(err);
        return false;
    }
    return true;
}

// Polls while the service reads `pending`, at most the time-out; a failed query keeps the last
// state. Returns whether the time-out was reached.
bool wait_while(const std::string& name, int32_t pending, uint64_t t0, int32_t& state) {
    // Starting at pending means that if the first query fails, the loop keeps polling instead of
    // returning an old state.
    state = pending;
    while (true) {
        int32_t now = state;
        if (svc::query(name, now) == 0) state = now;
        if (state != pending) return false;
        if (platform::tick_ms() - t0 >= ServiceManager<bool>::kTimeoutMs) return true;
        platform::sleep_ms(ServiceManager<bool>::kPendingPollMs);
    }
}

template <typename T>
T state_value(int32_t state) {
    // E.g. state 9 yields true for bool and 9 for DWORD.
    if constexpr (std::is_same_v<T, bool>)
        return state != 0;
    else
        return static_cast<T>(state);
}

template <typename T>
T done_value(bool ok) {
    if constexpr (std::is_same_v<T, bool>)
        return ok;
    else
        return ok ? 1 : 0;
}

}  // namespace

template <typename T>
ServiceManager<T>::ServiceManager(const std::string& serviceName, const std::string& processName)
    : serviceName_(serviceName),
      processName_(processName),
      state_(processName.empty() ? 1 : kProcessNotRunning) {}

template <typename T>
ServiceManager<T>::~ServiceManager() {
    serviceName_.clear();
}

template <typename T>
Result<T> ServiceManager<T>::status() {
    int32_t state = 0;
    std::string message;
    if (!open_and_query(serviceName_, Purpose::status, state, message))
        return Result<T>::failure(state_value<T>(state_), message);
    // E.g. a running service whose process is absent reports 8, not 4.
    if (!processName_.empty()) state = kProcessNotRunning + (utils::is_process_running(processName_) ? 1 : 0);
    state_ = state;
    return Result<T>::success(state_value<T>(state_));
}

template <typename T>
Result<T> ServiceManager<T>::start() {
    const auto fail = [](std::string message) {
        return Result<T>::failure(done_value<T>(false), std::move(message));
    };
    int32_t state = 0;
    std::string message;
    if (!open_and_query(serviceName_, Purpose::start, state, message)) return fail(message);
    // Already running, and the watched process present if there is one: success with no pause and
    // no request.
    if (state == svc::kRunning && (processName_.empty() || utils::is_process_running(processName_)))
        return Result<T>::success(done_value<T>(true));

    platform::sleep_ms(kPauseMs);
    if (const int32_t err = svc::open(serviceName_))
        return fail("Failed to start service '" + serviceName_ + "'. Error code: " + std::to_string(err));
    if (const int32_t err = svc::start(serviceName_)) {
        if (err == svc::kErrorAlreadyRunning) return fail("Service is already running.");
        return fail("Failed to start service '" + serviceName_ + "'. Error code: " + std::to_string(err));
    }

    const uint64_t t0 = platform::tick_ms();
    // The time-out result is ignored here; the process check below gets only what remains of the
    // same 20 s from t0.
    wait_while(serviceName_, svc::kStartPending, t0, state);
    // The start was accepted: whatever state the service reached, the callers (upgrade, machine
    // control) read it with status when they need it.
    if (processName_.empty()) return Result<T>::success(done_value<T>(true));
    while (true) {
        if (utils::is_process_running(processName_)) return Result<T>::success(done_value<T>(true));
        if (platform::tick_ms() - t0 >= kTimeoutMs)
            return fail("Process '" + processName_ + "' start timeout.");
        platform::sleep_ms(kProcessPollMs);
    }
}

template <typename T>
Result<T> ServiceManager<T>::stop() {
    const auto fail = [](std::string message) {
        return Result<T>::failure(done_value<T>(false), std::move(message));
    };
    int32_t state = 0;
    std::string message;
    if (!open_and_query(serviceName_, Purpose::stop, state, message)) return fail(message);
    // Already stopped: success with no pause and no request.
    if (state == svc::kStopped) return Result<T>::success(done_value<T>(true));

    platform::sleep_ms(kPauseMs);
    if (const int32_t err = svc::open(serviceName_))
        return fail("Failed to stop service '" + serviceName_ + "'. Error code: " + std::to_string(err));
    if (const int32_t err = svc::stop(serviceName_))
        return fail("Failed to stop service '" + serviceName_ + "'. Error code: " + std::to_string(err));

    const uint64_t t0 = platform::tick_ms();
    if (wait_while(serviceName_, svc::kStopPending, t0, state))
        return fail("Service '" + serviceName_ + "' not stopped in timeout");
    // Left stop pending in time: a success, whatever state the service reached.
    return Result<T>::success(done_value<T>(true));
}

// The only instantiations; T must be DWORD or bool.
template class ServiceManager<DWORD>;
template class ServiceManager<bool>;

}  // namespace zr::system
