/*
 * Checks a date received from a peer, keeps the most recent ones in a bounded history under one
 * mutex, and sets the real-time clock only when the environment allows it. Set records a valid
 * date before deciding whether to apply it, so a date that is not applied, or that fails to apply,
 * still shows in Received; ClearReceived empties that history.
 */
#include "printserver/controller/system_clock.h"

#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>

namespace {

std::mutex g_mutex;
std::deque<SystemTime> g_received;

// The variable is read on every call, so it takes effect without a restart; only a value starting
// with '1' enables setting the clock, and unset, empty or "0" leaves it untouched.
bool Allowed() {
    const char* v = std::getenv("ZR_ALLOW_CLOCK_SET");
    return v != nullptr && v[0] == '1';
}

}  // namespace

namespace SystemClock {

bool Valid(const SystemTime& t) {
    // The time fields are unsigned, so only their upper bounds need checking.
    return t.year >= 1970 && t.year <= 9999 && t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31 &&
           t.hour < 24 && t.minute < 60 && t.second < 60 && t.milliseconds < 1000;
}

Outcome Set(const SystemTime& utc) {
    if (!Valid(utc)) return Outcome::Invalid;
    {
        std::lock_guard lock(g_mutex);
        g_received.push_back(utc);
        while (g_received.size() > static_cast<size_t>(kKeep)) g_received.pop_front();
    }
    if (!Allowed()) return Outcome::Recorded;
    std::tm tm{};
    tm.tm_year = utc.year - 1900;
    tm.tm_mon = utc.month - 1;
    tm.tm_mday = utc.day;
    tm.tm_hour = utc.hour;
    tm.tm_min = utc.minute;
    tm.tm_sec = utc.second;
    // timegm reads the fields as UTC, with no time zone applied; dayOfWeek is not used.
    const time_t seconds = timegm(&tm);
    if (seconds == static_cast<time_t>(-1)) return Outcome::Invalid;
    // Milliseconds become nanoseconds: 250 ms gives 250000000.
    timespec ts{seconds, static_cast<long>(utc.milliseconds) * 1000000L};
    return clock_settime(CLOCK_REALTIME, &ts) == 0 ? Outcome::Applied : Outcome::Failed;
}

std::vector<SystemTime> Received() {
    std::lock_guard lock(g_mutex);
    return {g_received.begin(), g_received.end()};
}

void ClearReceived() {
    std::lock_guard lock(g_mutex);
    g_received.clear();
}

}  // namespace SystemClock
