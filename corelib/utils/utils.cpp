/*
 * Helpers for time values, texts, files and processes. Time helpers convert between boost ptime,
 * milliseconds since the Unix epoch, time_t, timespec and timeval, and move a time between local
 * and UTC. Text helpers join two parts with a separator, split on any of a set of characters, and
 * format printf-style into a std::string. The rest compare two files byte by byte, convert hex
 * digits and look up a running process by name.
 */
#include "corelib/utils/utils.h"

#include <algorithm>
#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/tokenizer.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>
#include <cstdarg>
#include <fstream>
#include <locale>

#include "corelib/exception.h"
#include "platform/os/paths.h"
#include "platform/os/process.h"

namespace pt = boost::posix_time;
namespace gr = boost::gregorian;

namespace zr::utils {
namespace {

const ptime& epoch() {
    // Built once, on first use; the function-local static makes that first construction
    // thread-safe.
    static const ptime e(gr::date(1970, 1, 1));
    return e;
}

constexpr int64_t kNanosPerSecond = 1000000000;

void normalise(timespec* ts) {
    // Only carries upward: the callers add less than one second of nanoseconds to a value already
    // below one second, so one division is enough.
    if (ts->tv_nsec >= kNanosPerSecond) {
        ts->tv_sec += ts->tv_nsec / kNanosPerSecond;
        ts->tv_nsec %= kNanosPerSecond;
    }
}

template <typename S>
S join(const S& first, const S& second, const S& separator) {
    // An empty side returns the other one unchanged, with no separator added.
    if (first.empty()) return second;
    if (second.empty()) return first;
    S out = first;
    bool ends = false;
    if (!separator.empty() && first.size() >= separator.size()) {
        const std::locale loc;
        // The tail of first is compared with separator case-insensitively under the global locale:
        // join("a/", "b", "/") and join("a", "b", "/") both give "a/b".
        ends = std::equal(separator.begin(), separator.end(), first.end() - separator.size(),
                          [&](auto a, auto b) { return std::toupper(a, loc) == std::toupper(b, loc); });
    }
    if (!separator.empty() && !ends) out += separator;
    out += second;
    return out;
}

template <typename Out>
uint32_t split_into(const std::string& text, Out& out, const std::string& separators, bool skipEmpty) {
    out.clear();
    // Each character of separators is a delimiter on its own: "a,b;c" split on ",;" gives three
    // tokens.
    const std::string seps(separators.c_str());  // up to the first NUL
    boost::char_separator<char> sep(seps.c_str());
    boost::tokenizer<boost::char_separator<char>> tokens(text, sep);
    for (const auto& t : tokens) {
        if (skipEmpty && t.empty()) continue;
        if constexpr (std::is_same_v<Out, StringSet>)
            out.insert(t);
        else
            out.push_back(t);
    }
    // The count is the container size after clearing, so a StringSet reports distinct tokens only.
    return static_cast<uint32_t>(out.size());
}

}  // namespace

uint64_t ptime_to_epoch_milliseconds(const ptime& t) {
    // The epoch itself is refused as well as earlier or special times.
    if (t.is_special() || t <= epoch())
        throw Exception("time must be greater than epoch", "corelib/utils", 274, __PRETTY_FUNCTION__);
    // Microseconds below a whole millisecond are dropped.
    return static_cast<uint64_t>((t - epoch()).total_microseconds() / 1000);
}

ptime epoch_milliseconds_to_ptime(uint64_t ms) {
    return epoch() + pt::microseconds(static_cast<int64_t>(ms) * 1000);
}

int64_t ptime_to_time_t(const ptime& t) {
    if (t.is_special()) return 0;
    const gr::date d = t.date();
    const int64_t y = d.year();
    // Years before 1970 give 0, the same result as the epoch itself.
    if (y < 1970) return 0;
    static constexpr int64_t before[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    const int64_t m = d.month() - 1;
    // Leap days are counted through yy; for January and February yy is the year before, because
    // this year's February 29 is still ahead.
    const int64_t yy = m >= 2 ? y : y - 1;
    // Worked case: 1972-03-01 gives 2*365 + 59 + 1 leap day + 0 = 790 days. The /100 and /400
    // terms keep 2000 as a leap year and drop 2100.
    const int64_t days =
        (y - 1970) * 365 + before[m] + (yy - 1968) / 4 - (yy - 1900) / 100 + (yy - 1600) / 400 + d.day() - 1;
    const pt::time_duration tod = t.time_of_day();
    // Fractional seconds are dropped.
    return ((days * 24 + tod.hours()) * 60 + tod.minutes()) * 60 + tod.seconds();
}

ptime truncate_to_seconds(const ptime& t) {
    if (t.is_special()) return t;
    const pt::time_duration tod = t.time_of_day();
    return ptime(t.date(), pt::time_duration(tod.hours(), tod.minutes(), tod.seconds()));
}

ptime make_ptime(uint16_t year, uint16_t month, uint16_t day, uint16_t hour, uint16_t minute, uint16_t second,
                 uint16_t millisecond) {
    try {
        // Ranges are checked first so that a bad date gives not-a-date-time; 1400 to 9999 is the
        // span that boost gregorian dates accept.
        if (day < 1 || day > 31 || month < 1 || month > 12 || year < 1400 || year > 9999) return ptime();
        const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        int len = 31;
        if (month == 2)
            len = leap ? 29 : 28;
        else if (month == 4 || month == 6 || month == 9 || month == 11)
            len = 30;
        if (day > len) return ptime();
        // Hour, minute, second and millisecond are not range-checked and roll over: hour 25 on
        // January 1 gives January 2 at 01:00.
        const int64_t us =
            (static_cast<int64_t>(hour) * 3600 + static_cast<int64_t>(minute) * 60 + second) * 1000000 +
            static_cast<int64_t>(millisecond) * 1000;
        return ptime(gr::date(year, month, day)) + pt::microseconds(us);
    } catch (const std::exception&) {
        return ptime();
    }
}

ptime utc_to_local(const ptime& utc) {
    return boost::date_time::c_local_adjustor<ptime>::utc_to_local(utc);
}

ptime local_to_utc(const ptime& local) {
    if (local.is_special()) return local;
    // The C library knows the zone's rules for any date: let it find the instant whose local
    // reading is the given one.
    const gr::date d = local.date();
    const pt::time_duration tod = local.time_of_day();
    std::tm tm{};
    tm.tm_year = d.year() - 1900;
    tm.tm_mon = d.month() - 1;
    tm.tm_mday = d.day();
    tm.tm_hour = static_cast<int>(tod.hours());
    tm.tm_min = static_cast<int>(tod.minutes());
    tm.tm_sec = static_cast<int>(tod.seconds());
    // A negative tm_isdst lets mktime decide whether daylight saving applies to that local time.
    tm.tm_isdst = -1;
    // -1 is also a real result, one second before the epoch, so only a set errno marks a failure.
    errno = 0;
    const std::time_t secs = std::mktime(&tm);
    if (secs == static_cast<std::time_t>(-1) && errno != 0)
        throw std::runtime_error("could not convert calendar time to UTC time");
    // mktime works in whole seconds, so the fraction is added back afterwards.
    return pt::from_time_t(secs) + pt::microseconds(tod.fractional_seconds());
}

int timespec_now(timespec* ts, int base) {
    // A null ts, or any base other than 1, returns 0 and leaves ts untouched.
    if (base != 1 || !ts) return 0;
    const int64_t us = (pt::microsec_clock::universal_time() - epoch()).total_microseconds();
    ts->tv_sec = static_cast<time_t>(us / 1000000);
    // The clock gives microseconds, so tv_nsec is always a multiple of 1000.
    ts->tv_nsec = static_cast<long>((us % 1000000) * 1000);
    return 1;
}

timespec* timespec_after_milliseconds(timespec* ts, uint64_t ms) {
    // The result of timespec_now is not checked, so ts must not be null.
    timespec_now(ts, 1);
    ts->tv_sec += static_cast<time_t>(ms / 1000);
    ts->tv_nsec += static_cast<long>((ms % 1000) * 1000000);
    normalise(ts);  // POSIX timed waits refuse nanoseconds of a second or more
    return ts;
}

timespec* timespec_after_seconds(timespec* ts, uint64_t s) {
    timespec_now(ts, 1);
    // Whole seconds leave tv_nsec below one second, so no normalising is needed.
    ts->tv_sec += static_cast<time_t>(s);
    return ts;
}

timeval milliseconds_to_timeval(uint32_t ms) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    // Worked case: 1500 ms gives 1 s and 500000 us.
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return tv;
}

std::string generate_uuid() {
    // A new random generator is built on each call.
    boost::uuids::random_generator gen;
    return boost::uuids::to_string(gen());
}

std::string join_with_separator(const std::string& first, const std::string& second,
                                const std::string& separator) {
    return join(first, second, separator);
}

std::wstring join_with_separator(const std::wstring& first, const std::wstring& second,
                                 const std::wstring& separator) {
    return join(first, second, separator);
}

uint32_t split(const std::string& text, StringVector& out, const std::string& separators, bool skipEmpty) {
    return split_into(text, out, separators, skipEmpty);
}

uint32_t split(const std::string& text, StringSet& out, const std::string& separators, bool skipEmpty) {
    return split_into(text, out, separators, skipEmpty);
}

std::string printf_to_string(const char* format, ...) {
    if (!format) return {};
    va_list args;
    va_start(args, format);
    va_list copy;
    // A va_list can be used only once, so the measuring pass works on a copy and the original
    // stays for the real write.
    va_copy(copy, args);
    // With a null buffer and size 0, vsnprintf only reports the length the output needs.
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out;
    // Empty output or a formatting error (n <= 0) gives an empty string.
    if (n > 0) {
        std::vector<char> buf(static_cast<size_t>(n) + 1);
        const int written = std::vsnprintf(buf.data(), buf.size(), format, args);
        if (written > 0) out.assign(buf.data(), static_cast<size_t>(std::min(written, n)));
    }
    va_end(args);
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Expects 0 to 15 and gives uppercase letters for 10 to 15.
char hex_digit(int v) {
    return static_cast<char>(v < 10 ? '0' + v : 'A' + v - 10);
}

bool is_hex_digit(char c) {
    return hex_value(c) >= 0;
}

// Reverses exactly `length` chars in place and does not stop at a NUL.
void reverse_chars(char* text, uint32_t length) {
    if (!text) return;
    std::reverse(text, text + length);
}

std::string from_c_string(const char* text) {
    return text ? std::string(text) : std::string();
}

bool files_equal(const std::string& path1, const std::string& path2) {
    try {
        const std::string a = platform::native_path(path1), b = platform::native_path(path2);
        for (const auto& p : {a, b}) {
            const auto type = boost::filesystem::status(p).type();
            // A path that is missing, or whose status cannot be read, makes the result false, so
            // two missing files are not equal.
            if (type == boost::filesystem::status_error || type == boost::filesystem::file_not_found)
                return false;
        }
        std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
        if (!fa || !fb) return false;
        constexpr size_t kChunk = 64 * 1024;
        std::vector<char> ba(kChunk), bb(kChunk);
        while (true) {
            fa.read(ba.data(), kChunk);
            fb.read(bb.data(), kChunk);
            const auto na = fa.gcount(), nb = fb.gcount();
            // Each round compares both the counts read and the bytes, so files of different
            // lengths differ at the latest on the last chunk.
            if (na != nb || !std::equal(ba.begin(), ba.begin() + na, bb.begin())) return false;
            // A short read means the data has ended; the files are equal only if both streams
            // reached end of file together.
            if (na < static_cast<std::streamsize>(kChunk)) return fa.eof() && fb.eof();
        }
    } catch (const std::exception&) {
        // Any filesystem or stream exception gives false.
        return false;
    }
}

bool is_process_running(const std::string& executableName) {
    return platform::find_process(executableName);
}

}  // namespace zr::utils
