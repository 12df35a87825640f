// Which filter kind this machine has: the unified filter on Windows 10 (version 10.0), the
// file-based filter on every other version.
#pragma once

namespace zr::writefilter {

bool is_windows_10();

}  // namespace zr::writefilter
