/*
 * Turns values into text and back through boost::lexical_cast, mapping any failure to empty text
 * or a value-initialised result. Narrow and wide forms share the cast_text and cast_value
 * templates and differ only in character type. A table of byte-count rows drives format_byte_size.
 * Time stamps use a fixed digit layout that from_string reads back.
 */
#include "corelib/utils/format.h"

#include <fmt/format.h>

#include <boost/algorithm/string/trim.hpp>
#include <boost/lexical_cast.hpp>
#include <cmath>

#include "corelib/utils/utils.h"

namespace zr::utils {

namespace {

// One band of counts: the value divided by divisor is floored, then divided by scale, which gives
// a number with `decimals` digits after the point.
struct SizeRow {
    uint64_t limit;  // the row applies to counts below it; 0 in the last row
    double divisor;
    double scale;
    uint64_t decimals;
    const char* unit;
};

// Rows 9 and on divide a count of MiB, not of bytes.
constexpr SizeRow kSizeRows[16] = {
    {10240ull, 10.24, 100, 2, " KB"},
    {102400ull, 102.4, 10, 1, " KB"},
    {1024000ull, 1024, 1, 0, " KB"},
    {10485760ull, 10485.76, 100, 2, " MB"},
    {104857600ull, 104857.6, 10, 1, " MB"},
    {1048576000ull, 1048576, 1, 0, " MB"},
    {10737418240ull, 10737418.24, 100, 2, " GB"},
    {107374182400ull, 107374182.4, 10, 1, " GB"},
    {1073741824000ull, 1073741824, 1, 0, " GB"},
    {10995116277760ull, 10485.76, 100, 2, " TB"},
    {109951162777600ull, 104857.6, 10, 1, " TB"},
    {1099511627776000ull, 1048576, 1, 0, " TB"},
    {11258999068426240ull, 10737418.24, 100, 2, " PB"},
    {112589990684262400ull, 107374182.4, 10, 1, " PB"},
    {1125899906842624000ull, 1073741824, 1, 0, " PB"},
    {0ull, 10995116277.76, 100, 2, " EB"},
};
constexpr size_t kFirstMiBRow = 9;

// A value lexical_cast cannot render yields an empty text.
template <typename Char, typename T>
std::basic_string<Char> cast_text(const T& value) {
    try {
        return boost::lexical_cast<std::basic_string<Char>>(value);
    } catch (const boost::bad_lexical_cast&) {
        return {};
    }
}

template <typename T, typename Char>
T cast_value(const std::basic_string<Char>& text) {
    // Empty text skips the cast. lexical_cast needs the whole text to be the number, so "12a" or "
    // 12" also gives T().
    if (text.empty()) return T();
    try {
        return boost::lexical_cast<T>(text);
    } catch (const boost::bad_lexical_cast&) {
        return T();
    }
}

template <typename Char>
bool is_true(const std::basic_string<Char>& text) {
    // Only the exact lowercase word counts; "True", "TRUE" and "1" all give false.
    static const Char word[] = {'t', 'r', 'u', 'e', 0};
    return text == word;
}

}  // namespace

std::string format_byte_size(uint64_t bytes) {
    // Counts under 1024, zero included, print whole with the unit "byte".
    if (bytes < 1024) return fmt::format("{} byte", bytes);
    size_t row = 0;
    while (row < 15 && kSizeRows[row].limit <= bytes) ++row;
    const SizeRow& r = kSizeRows[row];
    // The small addition keeps an exact multiple from flooring one step low after floating-point
    // division. From row 9 on, the count is taken in whole MiB: 2^40 bytes gives 1048576 /
    // 10485.76, which floors to 100 and prints "1.00 TB".
    const double v =
        row < kFirstMiBRow ? static_cast<double>(bytes) + 0.00001 : static_cast<double>(bytes >> 20) + 0.001;
    const double number = std::floor(v / r.divisor) / r.scale;
    return fmt::format("{:.{}f}", number, static_cast<uint32_t>(r.decimals)) + r.unit;
}

// uint8 goes through a 16-bit number so that it gives digits, not a character.
std::string to_string(const uint8_t& value) {
    return cast_text<char>(static_cast<uint16_t>(value));
}
std::string to_string(const int16_t& value) {
    return cast_text<char>(value);
}
std::string to_string(const uint16_t& value) {
    return cast_text<char>(value);
}
std::string to_string(const int32_t& value) {
    return cast_text<char>(value);
}
std::string to_string(const uint32_t& value) {
    return cast_text<char>(value);
}
std::string to_string(const float& value) {
    return cast_text<char>(value);
}
std::string to_string(const double& value) {
    return cast_text<char>(value);
}
std::string to_string(const int64_t& value) {
    return cast_text<char>(value);
}
std::string to_string(const uint64_t& value) {
    return cast_text<char>(value);
}
std::string to_string(const bool& value) {
    return value ? "true" : "false";
}

// Elements come out in the set's iteration order, which is not sorted; an empty set gives an empty
// text.
std::string to_string(const NumberSet& value) {
    std::string out;
    for (uint32_t n : value) {
        if (!out.empty()) out += ',';
        out += to_string(n);
    }
    return out;
}

std::string to_string(const boost::posix_time::ptime& value) {
    // Not-a-date-time and the infinities give an empty text.
    if (value.is_special()) return {};
    const auto date = value.date();
    const auto time = value.time_of_day();
    // Only whole milliseconds are kept; microseconds below that are dropped.
    const auto ms = static_cast<uint32_t>((time.total_microseconds() % 1000000) / 1000);
    const auto year = static_cast<uint32_t>(date.year());
    const auto month = static_cast<uint32_t>(date.month());
    const auto day = static_cast<uint32_t>(date.day());
    const auto hours = static_cast<uint32_t>(time.hours());
    const auto minutes = static_cast<uint32_t>(time.minutes());
    const auto seconds = static_cast<uint32_t>(time.seconds());
    if (ms == 0)
        return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", year, month, day, hours, minutes, seconds);
    // The milliseconds are not padded: 5 ms prints as ".5", and from_string reads ".5" back as 5
    // ms, not as half a second.
    return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}.{}", year, month, day, hours, minutes, seconds, ms);
}

std::wstring to_wstring(const uint8_t& value) {
    return cast_text<wchar_t>(static_cast<uint16_t>(value));
}
std::wstring to_wstring(const int16_t& value) {
    return cast_text<wchar_t>(value);
}
std::wstring to_wstring(const uint16_t& value) {
    return cast_text<wchar_t>(value);
}
std::wstring to_wstring(const int32_t& value) {
    return cast_text<wchar_t>(value);
}
std::wstring to_wstring(const uint32_t& value) {
    return cast_text<wchar_t>(value);
}
std::wstring to_wstring(const float& value) {
    return cast_text<wchar_t>(value);
}
std::wstring to_wstring(const double& value) {
    return cast_text<wchar_t>(value);
}
std::wstring to_wstring(const int64_t& value) {
    return cast_text<wchar_t>(value);
}
std::wstring to_wstring(const uint64_t& value) {
    return cast_text<wchar_t>(value);
}
std::wstring to_wstring(const bool& value) {
    return value ? L"true" : L"false";
}

template <>
uint8_t from_string<uint8_t>(const std::string& t) {
    // Parsed as 16 bits and then narrowed, so "300" becomes 44, which is 300 modulo 256.
    return static_cast<uint8_t>(cast_value<uint16_t>(t));
}
template <>
int16_t from_string<int16_t>(const std::string& t) {
    return cast_value<int16_t>(t);
}
template <>
uint16_t from_string<uint16_t>(const std::string& t) {
    return cast_value<uint16_t>(t);
}
template <>
int32_t from_string<int32_t>(const std::string& t) {
    return cast_value<int32_t>(t);
}
template <>
uint32_t from_string<uint32_t>(const std::string& t) {
    return cast_value<uint32_t>(t);
}
template <>
float from_string<float>(const std::string& t) {
    return cast_value<float>(t);
}
template <>
double from_string<double>(const std::string& t) {
    return cast_value<double>(t);
}
template <>
int64_t from_string<int64_t>(const std::string& t) {
    return cast_value<int64_t>(t);
}
template <>
uint64_t from_string<uint64_t>(const std::string& t) {
    return cast_value<uint64_t>(t);
}
template <>
bool from_string<bool>(const std::string& t) {
    return is_true(t);
}

template <>
NumberSet from_string<NumberSet>(const std::string& text) {
    NumberSet out;
    StringVector tokens;
    // Empty tokens are skipped, so "1,,2" gives {1, 2}; a token that does not parse after trimming
    // adds 0 to the set.
    split(text, tokens, ",", true);
    for (auto& token : tokens) {
        boost::algorithm::trim(token);
        out.insert(from_string<uint32_t>(token));
    }
    return out;
}

template <>
boost::posix_time::ptime from_string<boost::posix_time::ptime>(const std::string& text) {
    // Accepts the 14 digits alone or followed by '.' and up to three millisecond digits.
    if (text.size() < 14 || text.size() > 18) return {};
    auto field = [&](size_t at, size_t n) {
        // A field that does not parse becomes 0; make_ptime rejects a 0 year, month or day with
        // not-a-date-time, but a 0 hour, minute or second passes.
        return static_cast<uint16_t>(from_string<uint32_t>(text.substr(at, n)));
    };
    uint16_t ms = 0;
    // If the 15th character is not '.', milliseconds stay 0 and the characters after the 14 digits
    // are ignored.
    if (text.size() >= 15 && text[14] == '.')
        ms = static_cast<uint16_t>(from_string<uint32_t>(text.substr(15)));
    return make_ptime(field(0, 4), field(4, 2), field(6, 2), field(8, 2), field(10, 2), field(12, 2), ms);
}

template <>
uint8_t from_wstring<uint8_t>(const std::wstring& t) {
    return static_cast<uint8_t>(cast_value<uint16_t>(t));
}
template <>
int16_t from_wstring<int16_t>(const std::wstring& t) {
    return cast_value<int16_t>(t);
}
template <>
uint16_t from_wstring<uint16_t>(const std::wstring& t) {
    return cast_value<uint16_t>(t);
}
template <>
int32_t from_wstring<int32_t>(const std::wstring& t) {
    return cast_value<int32_t>(t);
}
template <>
uint32_t from_wstring<uint32_t>(const std::wstring& t) {
    return cast_value<uint32_t>(t);
}
template <>
float from_wstring<float>(const std::wstring& t) {
    return cast_value<float>(t);
}
template <>
double from_wstring<double>(const std::wstring& t) {
    return cast_value<double>(t);
}
template <>
int64_t from_wstring<int64_t>(const std::wstring& t) {
    return cast_value<int64_t>(t);
}
template <>
uint64_t from_wstring<uint64_t>(const std::wstring& t) {
    return cast_value<uint64_t>(t);
}
template <>
bool from_wstring<bool>(const std::wstring& t) {
    return is_true(t);
}

}  // namespace zr::utils
