// One property of a Windows Installer package, read from the package's database.
#pragma once

#include <string>

namespace zr::upgradelib::msi {

// Longest property value read (the installer's own buffer size for it).
constexpr size_t kMaxPropertyChars = 255;

// The value of the property `name` in the package's Property table; "" when the package cannot
// be opened, has no such property or the query fails. The name travels as a query parameter, so
// no text of it can change the query.
std::string readProperty(const std::string& nativePackagePath, const std::string& name);

}  // namespace zr::upgradelib::msi
