// Text forms of values: byte counts with a binary unit, numbers and booleans to and from narrow
// and wide text (empty text or 0 instead of an exception), a comma-separated set of numbers and
// a compact time stamp ("YYYYMMDDhhmmss", with ".<milliseconds>" when there are any).
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>

#include "corelib/memory/allocator.h"

namespace zr::utils {

using NumberSet = std::unordered_set<uint32_t, std::hash<uint32_t>, std::equal_to<uint32_t>,
                                     memory::StdAllocator<uint32_t, memory::SysAllocator<uint32_t>>>;

// "<n> byte" below 1024, else three significant digits (truncated) and " KB" ... " EB".
std::string format_byte_size(uint64_t bytes);

std::string to_string(const uint8_t& value);
std::string to_string(const int16_t& value);
std::string to_string(const uint16_t& value);
std::string to_string(const int32_t& value);
std::string to_string(const uint32_t& value);
std::string to_string(const float& value);
std::string to_string(const double& value);
std::string to_string(const NumberSet& value);
std::string to_string(const boost::posix_time::ptime& value);
std::string to_string(const int64_t& value);
std::string to_string(const uint64_t& value);
std::string to_string(const bool& value);

std::wstring to_wstring(const uint8_t& value);
std::wstring to_wstring(const int16_t& value);
std::wstring to_wstring(const uint16_t& value);
std::wstring to_wstring(const int32_t& value);
std::wstring to_wstring(const uint32_t& value);
std::wstring to_wstring(const float& value);
std::wstring to_wstring(const double& value);
std::wstring to_wstring(const int64_t& value);
std::wstring to_wstring(const uint64_t& value);
std::wstring to_wstring(const bool& value);

// 0, false, an empty set or not-a-date-time for an empty or unreadable text.
template <typename T>
T from_string(const std::string& text);
template <typename T>
T from_wstring(const std::wstring& text);

template <>
uint8_t from_string<uint8_t>(const std::string&);
template <>
int16_t from_string<int16_t>(const std::string&);
template <>
uint16_t from_string<uint16_t>(const std::string&);
template <>
int32_t from_string<int32_t>(const std::string&);
template <>
uint32_t from_string<uint32_t>(const std::string&);
template <>
float from_string<float>(const std::string&);
template <>
double from_string<double>(const std::string&);
template <>
NumberSet from_string<NumberSet>(const std::string&);
template <>
boost::posix_time::ptime from_string<boost::posix_time::ptime>(const std::string&);
template <>
int64_t from_string<int64_t>(const std::string&);
template <>
uint64_t from_string<uint64_t>(const std::string&);
template <>
bool from_string<bool>(const std::string&);

template <>
uint8_t from_wstring<uint8_t>(const std::wstring&);
template <>
int16_t from_wstring<int16_t>(const std::wstring&);
template <>
uint16_t from_wstring<uint16_t>(const std::wstring&);
template <>
int32_t from_wstring<int32_t>(const std::wstring&);
template <>
uint32_t from_wstring<uint32_t>(const std::wstring&);
template <>
float from_wstring<float>(const std::wstring&);
template <>
double from_wstring<double>(const std::wstring&);
template <>
int64_t from_wstring<int64_t>(const std::wstring&);
template <>
uint64_t from_wstring<uint64_t>(const std::wstring&);
template <>
bool from_wstring<bool>(const std::wstring&);

}  // namespace zr::utils
