// Where the vendor's CANopen master libraries are found on this platform.
//
// The vendor names its libraries as Windows DLLs; the names stay in every text the library
// reports, and each maps to one shared object in one folder:
//
//   generation 4   "cop40un6.dll"      -> <folder>/cop40un6.so
//   generation 5   "XatCOP50-64.dll"   -> <folder>/XatCOP50-64.so
//   generation 6   "XatCOP60-64.dll"   -> <folder>/XatCOP60-64.so
//
// (the ".dll" suffix replaced by ".so"). The folder is named by the environment variable
// ZR_COPLIB_VENDOR_DIR and must be an absolute path. A library is never looked up through a
// search path (working folder, program folder, LD_LIBRARY_PATH): one found there could be
// planted and would run with the program's rights. No folder configured means no vendor
// library is installed.
#pragma once

#include <string>

inline constexpr const char* kCopVendorDirEnv = "ZR_COPLIB_VENDOR_DIR";

// The path of the shared object that stands for the vendor file dllName, or an empty text when
// no (absolute) folder is configured.
std::string cop_vendor_library_path(const char* dllName);
