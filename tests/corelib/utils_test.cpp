/*
 * Tests the zr::utils helpers: conversions between ptime and epoch milliseconds or time_t,
 * building and truncating dates, converting between local time and UTC under chosen time zones,
 * the timespec and timeval helpers, UUID generation, string joining, splitting, formatting and hex
 * helpers, byte-wise file comparison, and looking up processes by name. Conversions that need a
 * time after the epoch throw zr::Exception, which carries a message, a file tag, a line and a
 * function name. Zone sets TZ for one scope and restores it afterwards, so the time zone tests do
 * not leak into each other.
 */
#include "corelib/utils/utils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>

#include "corelib/exception.h"
#include "platform/os/process.h"

namespace pt = boost::posix_time;
namespace gr = boost::gregorian;
namespace u = zr::utils;

namespace {

TEST(Time, EpochMilliseconds) {
    const pt::ptime epoch(gr::date(1970, 1, 1));
    // Milliseconds are truncated, so 1999 µs gives 1. 2000-01-01 is 946684800 s after the epoch,
    // which is 946684800000 ms.
    EXPECT_EQ(u::ptime_to_epoch_milliseconds(epoch + pt::milliseconds(1)), 1u);
    EXPECT_EQ(u::ptime_to_epoch_milliseconds(epoch + pt::microseconds(1999)), 1u);  // truncated
    EXPECT_EQ(u::ptime_to_epoch_milliseconds(pt::ptime(gr::date(2000, 1, 1))), 946684800000u);
    // The epoch itself is rejected as well as earlier times, because the time must be strictly
    // greater. A not-a-date-time also throws.
    for (const pt::ptime& early : {epoch, epoch - pt::milliseconds(1)}) {
        try {
            u::ptime_to_epoch_milliseconds(early);
            ADD_FAILURE() << pt::to_simple_string(early);
        } catch (const zr::Exception& e) {
            EXPECT_EQ(e.message(), "time must be greater than epoch");
            EXPECT_EQ(e.file(), "corelib/utils");
            EXPECT_EQ(e.line(), 274);
            EXPECT_NE(e.function().find("ptime_to_epoch_milliseconds"), std::string::npos);
        }
    }
    EXPECT_THROW(u::ptime_to_epoch_milliseconds(pt::ptime()), zr::Exception);
    EXPECT_EQ(u::epoch_milliseconds_to_ptime(946684800123u),
              pt::ptime(gr::date(2000, 1, 1)) + pt::milliseconds(123));
}

TEST(Time, TimeTAgreesWithTheCLibraryForEveryDay) {
    for (int day = 0; day < 131 * 366; day += 1) {
        // Each day adds its own index as seconds (day is always below 86400 here), so the time of
        // day changes across the loop. The loop stops once gmtime_r reports a year past 2100.
        const std::time_t secs = static_cast<std::time_t>(day) * 86400 + (day % 86400);
        std::tm tm{};
        gmtime_r(&secs, &tm);
        if (tm.tm_year + 1900 > 2100) break;
        // Adding 999999 µs checks that sub-second parts are dropped rather than rounded up.
        const pt::ptime t = pt::from_time_t(secs) + pt::microseconds(999999);
        ASSERT_EQ(u::ptime_to_time_t(t), static_cast<int64_t>(secs)) << pt::to_simple_string(t);
    }
    // 2000-03-01 falls after the leap day, so 951868800 includes it. Times before the epoch and
    // not-a-date-time both give 0 instead of throwing.
    EXPECT_EQ(u::ptime_to_time_t(pt::ptime(gr::date(2000, 3, 1))), 951868800);
    EXPECT_EQ(u::ptime_to_time_t(pt::ptime(gr::date(1970, 1, 1)) - pt::seconds(1)), 0);
    EXPECT_EQ(u::ptime_to_time_t(pt::ptime()), 0);
}

TEST(Time, MakePtimeChecksTheDate) {
    struct Case {
        uint16_t y, mo, d, h, mi, s, ms;
        pt::ptime expected;
    } cases[] = {
        {2023, 2, 29, 0, 0, 0, 0, pt::ptime()},
        {2024, 2, 29, 0, 0, 0, 0, pt::ptime(gr::date(2024, 2, 29))},
        {1900, 2, 29, 0, 0, 0, 0, pt::ptime()},
        {2000, 2, 29, 0, 0, 0, 0, pt::ptime(gr::date(2000, 2, 29))},
        {2024, 4, 31, 0, 0, 0, 0, pt::ptime()},
        {2024, 1, 1, 25, 0, 0, 0, pt::ptime(gr::date(2024, 1, 2), pt::hours(1))},
        {1399, 1, 1, 0, 0, 0, 0, pt::ptime()},
        {2024, 13, 1, 0, 0, 0, 0, pt::ptime()},
        {2024, 1, 0, 0, 0, 0, 0, pt::ptime()},
        {2024, 1, 1, 0, 0, 0, 5, pt::ptime(gr::date(2024, 1, 1), pt::milliseconds(5))},
    };
    // An invalid date gives not-a-date-time: 1900 is not a leap year while 2000 is, and April has
    // 30 days. An hour of 25 rolls over into the next day. Years below 1400, a month of 13 and a
    // day of 0 are all rejected.
    for (const auto& c : cases)
        EXPECT_EQ(u::make_ptime(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms), c.expected)
            << c.y << "-" << c.mo << "-" << c.d << " " << c.h;
    const pt::ptime t(gr::date(2024, 5, 6), pt::microseconds(3723456789));
    // 3723456789 µs is 3723.456789 s, so truncation keeps 3723 s (01:02:03).
    EXPECT_EQ(u::truncate_to_seconds(t), pt::ptime(gr::date(2024, 5, 6), pt::seconds(3723)));
    EXPECT_TRUE(u::truncate_to_seconds(pt::ptime()).is_not_a_date_time());
}

// Runs the body under a time zone and restores the previous one.
class Zone {
  public:
    explicit Zone(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~Zone() {
        if (had_)
            ::setenv("TZ", old_.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

  private:
    std::string old_;
    bool had_ = false;
};

TEST(Time, LocalAndUtcUseTheZoneOfTheConvertedTime) {
    {
        // POSIX TZ offsets are written west-positive, so "-5:30" means UTC+5:30. Noon UTC
        // therefore becomes 17:30 local, which is +330 minutes, and milliseconds survive the round
        // trip.
        Zone z("IST-5:30");  // half-hour zone, no daylight saving
        const pt::ptime utc(gr::date(2024, 1, 15), pt::hours(12));
        const pt::ptime local = u::utc_to_local(utc);
        EXPECT_EQ(local, utc + pt::minutes(330));
        EXPECT_EQ(u::local_to_utc(local + pt::milliseconds(7)), utc + pt::milliseconds(7));
    }
    {
        Zone z("CET-1CEST,M3.5.0,M10.5.0/3");  // winter +1, summer +2
        const pt::ptime winter(gr::date(2024, 1, 15), pt::hours(12));
        const pt::ptime summer(gr::date(2024, 7, 15), pt::hours(12));
        EXPECT_EQ(u::local_to_utc(winter), winter - pt::hours(1));
        // The offset is taken from the date being converted: +1 in January and +2 in July under
        // this rule.
        EXPECT_EQ(u::local_to_utc(summer), summer - pt::hours(2));
        for (const auto& t : {winter, summer}) EXPECT_EQ(u::local_to_utc(u::utc_to_local(t)), t);
    }
    // A time before the epoch cannot be converted and throws std::out_of_range.
    EXPECT_THROW(u::utc_to_local(pt::ptime(gr::date(1969, 12, 31))), std::out_of_range);
}

TEST(Time, TimespecAndTimeval) {
    timespec ts{-1, -1};
    // With 2 the call returns 0 and leaves ts untouched. With 1 it returns 1 and fills in the
    // current time.
    EXPECT_EQ(u::timespec_now(&ts, 2), 0);
    EXPECT_EQ(ts.tv_sec, -1);
    EXPECT_EQ(u::timespec_now(&ts, 1), 1);
    EXPECT_GT(ts.tv_sec, 1600000000);
    EXPECT_LT(ts.tv_nsec, 1000000000);
    for (int i = 0; i < 50; ++i) {
        timespec after{};
        // 1999 ms is 1 s plus 999 ms. tv_nsec must stay normalised below one second even when the
        // current nanoseconds carry over.
        u::timespec_after_milliseconds(&after, 1999);
        EXPECT_GE(after.tv_nsec, 0);
        EXPECT_LT(after.tv_nsec, 1000000000);  // usable by POSIX timed waits
        EXPECT_GE(after.tv_sec, ts.tv_sec + 1);
    }
    timespec later{};
    u::timespec_after_seconds(&later, 10);
    EXPECT_GE(later.tv_sec, ts.tv_sec + 10);
    // 1500 ms splits into 1 s and 500000 µs.
    const timeval tv = u::milliseconds_to_timeval(1500);
    EXPECT_EQ(tv.tv_sec, 1);
    EXPECT_EQ(tv.tv_usec, 500000);
}

TEST(Identifiers, UuidFormatAndUniqueness) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = u::generate_uuid();
        ASSERT_EQ(id.size(), 36u);
        // The version digit '4' sits at index 14. Index 19 must be one of 8, 9, a or b, and all
        // hex digits are lowercase.
        for (size_t p : {8, 13, 18, 23}) EXPECT_EQ(id[p], '-');
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
        for (char c : id) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
        seen.insert(id);
    }
    // The set keeps only distinct ids, so 1000 entries means no repeats.
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(TextHelpers, JoinSplitHex) {
    EXPECT_EQ(u::join_with_separator("C:\\a", "b", "\\"), "C:\\a\\b");
    // The separator is added only when the first part does not already end with it. An empty part
    // returns the other part unchanged, and an empty separator simply concatenates.
    EXPECT_EQ(u::join_with_separator("C:\\a\\", "b", "\\"), "C:\\a\\b");
    EXPECT_EQ(u::join_with_separator("", "b", "\\"), "b");
    EXPECT_EQ(u::join_with_separator("a", "", "\\"), "a");
    EXPECT_EQ(u::join_with_separator("a", "b", ""), "ab");
    EXPECT_EQ(u::join_with_separator("xAND", "y", "and"), "xANDy");  // ends-with ignores case
    EXPECT_EQ(u::join_with_separator(std::wstring(L"a/"), std::wstring(L"b"), std::wstring(L"/")), L"a/b");

    u::StringVector v;
    // Empty tokens are dropped and the count of tokens is returned. Every character of the
    // delimiter string splits the text, so " ;" splits on spaces and semicolons.
    EXPECT_EQ(u::split(",a,,b,", v, ",", false), 2u);
    EXPECT_EQ(v[0], "a");
    EXPECT_EQ(v[1], "b");
    EXPECT_EQ(u::split("x y;x", v, " ;", true), 3u);
    u::StringSet s;
    // A StringSet drops duplicates and keeps its items sorted, so "b;a;b" gives 2 items with "a"
    // first.
    EXPECT_EQ(u::split("b;a;b", s, ";", true), 2u);
    EXPECT_EQ(*s.begin(), "a");
    EXPECT_EQ(u::split("", v, ",", true), 0u);

    EXPECT_EQ(u::printf_to_string("%s-%03d", "x", 7), "x-007");
    EXPECT_EQ(u::printf_to_string(nullptr), "");
    EXPECT_EQ(u::printf_to_string("%s", ""), "");

    EXPECT_EQ(u::hex_value('F'), 15);
    EXPECT_EQ(u::hex_value('a'), 10);
    EXPECT_EQ(u::hex_value('g'), -1);
    EXPECT_EQ(u::hex_digit(11), 'B');
    // hex_digit does no range check: 16 continues the letter sequence and gives 'G'.
    EXPECT_EQ(u::hex_digit(16), 'G');
    EXPECT_TRUE(u::is_hex_digit('9'));
    EXPECT_FALSE(u::is_hex_digit('x'));
    char text[] = "abcdef";
    // Only the first 3 characters are reversed in place. A null pointer is accepted.
    u::reverse_chars(text, 3);
    EXPECT_STREQ(text, "cbadef");
    u::reverse_chars(nullptr, 3);
    EXPECT_EQ(u::from_c_string(nullptr), "");
}

TEST(Files, EqualOnlyWithSameBytesAndLength) {
    const auto dir = boost::filesystem::temp_directory_path() / ("vn_eq_" + std::to_string(::getpid()));
    boost::filesystem::create_directories(dir);
    const std::string a = (dir / "a").string(), b = (dir / "b").string(), c = (dir / "c").string(),
                      d = (dir / "d").string();
    // The files are large, and d differs only at byte 150000. b extends a by one byte, so equal
    // prefixes alone must not count as a match.
    const std::string big(200000, 'x');
    std::ofstream(a) << big;
    std::ofstream(b) << big << "y";  // a is a prefix of b
    std::ofstream(c) << big;
    std::string other = big;
    other[150000] = 'z';
    std::ofstream(d) << other;
    EXPECT_TRUE(u::files_equal(a, a));
    EXPECT_TRUE(u::files_equal(a, c));
    EXPECT_FALSE(u::files_equal(a, b));
    EXPECT_FALSE(u::files_equal(b, a));
    EXPECT_FALSE(u::files_equal(a, d));
    // A missing file on either side compares as unequal rather than throwing.
    EXPECT_FALSE(u::files_equal(a, (dir / "missing").string()));
    EXPECT_FALSE(u::files_equal((dir / "missing").string(), a));
    boost::filesystem::remove_all(dir);
}

TEST(Processes, RunningByNameIgnoringCase) {
    std::string self = boost::filesystem::path(platform::executable_path()).filename().string();
    // The name is uppercased to check that the process lookup ignores case.
    for (auto& ch : self) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(u::is_process_running(self));
    EXPECT_FALSE(u::is_process_running("surely-not-running-vn.exe"));
}

}  // namespace
