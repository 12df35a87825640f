// Stateless helpers: time points and their other forms, UTC and local time, identifiers, and a
// few text, file and process helpers.
#pragma once

#include <sys/time.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "corelib/memory/allocator.h"

namespace zr::utils {

using ptime = boost::posix_time::ptime;
using StringVector = std::vector<std::string, memory::StdAllocator<std::string>>;
using StringSet = std::set<std::string, std::less<std::string>, memory::StdAllocator<std::string>>;

// Whole milliseconds since 1970-01-01 UTC; throws zr::Exception "time must be greater than
// epoch" for earlier (and special) times. The epoch itself is 0.
uint64_t ptime_to_epoch_milliseconds(const ptime& t);
ptime epoch_milliseconds_to_ptime(uint64_t ms);
// Seconds since the epoch with t read as UTC; 0 for not-a-date-time or years before 1970.
int64_t ptime_to_time_t(const ptime& t);
ptime truncate_to_seconds(const ptime& t);
// not-a-date-time when the date is invalid; the time of day is not range-checked.
ptime make_ptime(uint16_t year, uint16_t month, uint16_t day, uint16_t hour, uint16_t minute, uint16_t second,
                 uint16_t millisecond);
ptime utc_to_local(const ptime& utc);
// Uses the zone's rules for the converted time itself (half-hour zones, daylight saving).
ptime local_to_utc(const ptime& local);

// Current UTC time for base 1 (returns 1); any other base returns 0 and leaves ts alone.
int timespec_now(timespec* ts, int base);
// Now plus the span; the result is normalised (nanoseconds below one second).
timespec* timespec_after_milliseconds(timespec* ts, uint64_t ms);
timespec* timespec_after_seconds(timespec* ts, uint64_t s);
timeval milliseconds_to_timeval(uint32_t ms);

std::string generate_uuid();
std::string join_with_separator(const std::string& first, const std::string& second,
                                const std::string& separator);
std::wstring join_with_separator(const std::wstring& first, const std::wstring& second,
                                 const std::wstring& separator);
uint32_t split(const std::string& text, StringVector& out, const std::string& separators, bool skipEmpty);
uint32_t split(const std::string& text, StringSet& out, const std::string& separators, bool skipEmpty);
std::string printf_to_string(const char* format, ...) __attribute__((format(printf, 1, 2)));
int hex_value(char c);
char hex_digit(int v);
bool is_hex_digit(char c);
void reverse_chars(char* text, uint32_t length);
std::string from_c_string(const char* text);
// Same bytes and same length; false when either file is missing or unreadable.
bool files_equal(const std::string& path1, const std::string& path2);
// Some process of the system runs an executable of that name (case ignored).
bool is_process_running(const std::string& executableName);

}  // namespace zr::utils
