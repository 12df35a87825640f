// The file version of a Windows executable, read from the version resource of its PE image.
//
// Only the headers, the section table and the resource tree are read (not the whole file), and
// every offset is checked against the file before it is used: a truncated or crafted file gives
// no version rather than a wrong one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zr::upgradelib::pe {

struct FixedVersion {
    uint32_t fileVersionMS = 0;
    uint32_t fileVersionLS = 0;
};

// The fixed version record of the first version resource, when the file has one.
std::optional<FixedVersion> readFixedVersion(const std::string& nativePath);
// The same as "a.b.c.d" (high and low words of the most, then of the least significant word).
std::optional<std::string> readFileVersion(const std::string& nativePath);

}  // namespace zr::upgradelib::pe
