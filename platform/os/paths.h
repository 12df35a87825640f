// Windows-style paths on Linux.
//
// Drive letters map to folders: "X:" is $ZR_DRIVE_X, default "./drives/x" below the working
// directory. Both separators are accepted. A path component that does not exist with its
// exact case is matched case-insensitively against the folder's entries, as Windows would.
// Relative paths stay relative to the working directory.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The Linux path for a path written the Windows way ("D:\Varnolt\data\x.data").
std::string native_path(std::string_view path);

// The folder a drive letter maps to (no trailing separator).
std::string drive_root(char letter);

// Overrides the folder of a drive for this process (tests); an empty root restores the default.
void set_drive_root(char letter, std::string root);

}  // namespace platform
