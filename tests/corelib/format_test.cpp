/*
 * Pins the exact texts that the zr::utils helpers write and read: byte sizes with units, numbers
 * and booleans in narrow and wide text, sets of numbers, and time stamps. The expected strings act
 * as the specification. The parsing tests show that bad input yields zero, false or
 * not-a-date-time instead of an error. Round trips check that each parser reads back what its
 * formatter writes.
 */
#include "corelib/utils/format.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cmath>
#include <cstdint>
#include <limits>

namespace pt = boost::posix_time;
namespace gr = boost::gregorian;
namespace u = zr::utils;

namespace {

// Rows sit where the unit or the count of decimals changes, and each row expects truncation rather
// than rounding. For example, 10239 bytes is 9.999 KB and shows as 9.99 KB, while 1000 KiB =
// 1024000 bytes already moves up to 0.976 MB, shown as 0.97 MB.
TEST(Format, ByteSizeRowsAndTheirEdges) {
    const uint64_t KiB = 1024, MiB = KiB * 1024, TiB = MiB * MiB;
    struct Case {
        uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 byte"},
        {1023, "1023 byte"},
        {1024, "1.00 KB"},
        {1536, "1.50 KB"},
        {10 * KiB - 1, "9.99 KB"},
        {10 * KiB, "10.0 KB"},
        {100 * KiB, "100 KB"},
        {1000 * KiB - 1, "999 KB"},
        {1000 * KiB, "0.97 MB"},
        {MiB, "1.00 MB"},
        {MiB * 1024, "1.00 GB"},
        {TiB, "1.00 TB"},
        {TiB * 1000 - 1, "999 TB"},
        {TiB * 1024, "1.00 PB"},
        {uint64_t{1} << 60, "1.00 EB"},
        {std::numeric_limits<uint64_t>::max(), "15.99 EB"},
    };
    for (const auto& c : cases) EXPECT_EQ(u::format_byte_size(c.bytes), c.text) << c.bytes;
}

TEST(Format, NumbersToText) {
    EXPECT_EQ(u::to_string(uint8_t{65}), "65");  // digits, not a letter
    EXPECT_EQ(u::to_string(int16_t{-32768}), "-32768");
    EXPECT_EQ(u::to_string(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
    EXPECT_EQ(u::to_string(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
    // Doubles print 17 significant digits and floats 9, so the stored binary value of 0.1 shows
    // rather than a shortened form.
    EXPECT_EQ(u::to_string(0.1), "0.10000000000000001");
    EXPECT_EQ(u::to_string(0.1f), "0.100000001");
    EXPECT_EQ(u::to_string(std::numeric_limits<double>::infinity()), "inf");
    EXPECT_EQ(u::to_string(-std::numeric_limits<double>::infinity()), "-inf");
    EXPECT_EQ(u::to_string(true), "true");
    EXPECT_EQ(u::to_string(false), "false");
    EXPECT_EQ(u::to_wstring(uint8_t{65}), L"65");
    EXPECT_EQ(u::to_wstring(int32_t{-7}), L"-7");
    EXPECT_EQ(u::to_wstring(true), L"true");
}

// Text that cannot be used whole, or that leaves a signed type's range, reads as 0. Unsigned
// targets wrap instead: 300 as uint8_t is 300 - 256 = 44, and -1 as uint32_t is 2^32 - 1.
TEST(Format, TextToNumbersFailsQuietly) {
    EXPECT_EQ(u::from_string<int32_t>(""), 0);
    EXPECT_EQ(u::from_string<int32_t>("1 2"), 0);
    EXPECT_EQ(u::from_string<int32_t>(" 1"), 0);
    EXPECT_EQ(u::from_string<int32_t>("2147483648"), 0);
    EXPECT_EQ(u::from_string<int32_t>("+7"), 7);
    EXPECT_EQ(u::from_string<int32_t>("-2147483648"), INT32_MIN);
    EXPECT_EQ(u::from_string<uint32_t>("-1"), 4294967295u);
    EXPECT_EQ(u::from_string<uint8_t>("300"), 44);
    EXPECT_EQ(u::from_string<int16_t>("32768"), 0);
    EXPECT_EQ(u::from_string<uint64_t>("18446744073709551615"), UINT64_MAX);
    EXPECT_DOUBLE_EQ(u::from_string<double>("2.5e3"), 2500.0);
    EXPECT_TRUE(std::isinf(u::from_string<double>("-Infinity")));
    EXPECT_TRUE(std::isnan(u::from_string<float>("NaN")));
    // A dangling exponent or sign makes the whole text fail rather than giving 1.
    EXPECT_EQ(u::from_string<double>("1e"), 0.0);
    EXPECT_EQ(u::from_string<double>("1+"), 0.0);
    EXPECT_EQ(u::from_wstring<int32_t>(L"-12"), -12);
    EXPECT_EQ(u::from_wstring<uint8_t>(L"300"), 44);
    EXPECT_EQ(u::from_wstring<int32_t>(L"x"), 0);

    EXPECT_TRUE(u::from_string<bool>("true"));
    // Only the exact lower-case word true reads as true.
    for (const char* t : {"True", "1", "TRUE", " true", ""}) EXPECT_FALSE(u::from_string<bool>(t)) << t;
    EXPECT_TRUE(u::from_wstring<bool>(L"true"));
    EXPECT_FALSE(u::from_wstring<bool>(L"1"));
}

TEST(Format, NumberSetRoundTrip) {
    // Spaces around items are accepted, the unreadable x counts as 0 and the second 2 collapses,
    // giving {0, 1, 2}.
    const u::NumberSet set = u::from_string<u::NumberSet>(" 1, 2,x,2");
    EXPECT_EQ(set, (u::NumberSet{0, 1, 2}));
    EXPECT_TRUE(u::from_string<u::NumberSet>("").empty());
    EXPECT_EQ(u::to_string(u::NumberSet{}), "");
    const u::NumberSet many{7, 4000000000u, 12};
    EXPECT_EQ(u::from_string<u::NumberSet>(u::to_string(many)), many);
}

TEST(Format, TimeStamps) {
    const pt::ptime at(gr::date(2024, 1, 31), pt::hours(12) + pt::minutes(30) + pt::seconds(45));
    EXPECT_EQ(u::to_string(at), "20240131123045");
    // Milliseconds follow a point as an unpadded integer, so 5 ms gives .5 and 50 ms gives .50.
    EXPECT_EQ(u::to_string(at + pt::milliseconds(5)), "20240131123045.5");
    EXPECT_EQ(u::to_string(at + pt::milliseconds(50)), "20240131123045.50");
    EXPECT_EQ(u::to_string(at + pt::milliseconds(500)), "20240131123045.500");
    EXPECT_EQ(u::to_string(at + pt::microseconds(999)), "20240131123045");  // below a millisecond
    EXPECT_EQ(u::to_string(pt::ptime()), "");

    EXPECT_EQ(u::from_string<pt::ptime>("20240131123045.5"), at + pt::milliseconds(5));
    EXPECT_EQ(u::from_string<pt::ptime>("20240131123045"), at);
    EXPECT_EQ(u::from_string<pt::ptime>("20240131123045x99"), at);  // no point: no milliseconds
    EXPECT_TRUE(u::from_string<pt::ptime>("2024013112304").is_not_a_date_time());
    EXPECT_TRUE(u::from_string<pt::ptime>("20240131123045.1234").is_not_a_date_time());
    EXPECT_TRUE(u::from_string<pt::ptime>("20240230000000").is_not_a_date_time());
    // Hour 25 carries over instead of failing: 31 January plus 25 hours is 1 February at 01:00.
    EXPECT_EQ(u::from_string<pt::ptime>("20240131250000"), pt::ptime(gr::date(2024, 2, 1), pt::hours(1)));
    // Round trips at one, two and three digits need the unpadded writer and the integer reader to
    // agree.
    for (int ms : {0, 1, 9, 10, 99, 100, 999}) {
        const pt::ptime t = at + pt::milliseconds(ms);
        EXPECT_EQ(u::from_string<pt::ptime>(u::to_string(t)), t) << ms;
    }
}

}  // namespace
