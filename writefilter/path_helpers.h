// Path helpers of both filter kinds. Paths are Windows path texts: "C:\Data\a.txt" (a volume
// and the rest), "\\server\share\x" (UNC). A Linux path ("/srv/x") is written with backslashes
// ("\srv\x") and read as a path on the volume "" unless it lies in a simulated drive's folder
// (platform/os/paths.h), where it becomes that drive's path ("C:\Data\a.txt").
#pragma once

#include <string>
#include <utility>

namespace zr::writefilter {

// The longest wide path the filters accept (the 260-character buffers less the terminator).
inline constexpr size_t kMaxPathChars = 259;

// "/" -> "\"; a relative path is joined to the current directory; "." and ".." segments are
// collapsed; Linux paths in a drive's folder become drive paths. Throws WriteFilterException
// (-1) for a result longer than kMaxPathChars.
std::wstring make_absolute(const std::wstring& path);

// Volume part and rest: "C:\Data\a.txt" -> {"C:", "\Data\a.txt"}; "\\srv\share\x" ->
// {"\\srv\share", "\x"}; "\srv\x" -> {"", "\srv\x"}. A path without root throws
// "PathSkipRoot failed on path '<path>'".
std::pair<std::wstring, std::wstring> split_path(const std::wstring& path);

std::string to_utf8(const std::wstring& text);

// The Windows form of a Linux absolute path (see above).
std::wstring windows_form(const std::string& nativePath);

}  // namespace zr::writefilter
