/*
 * Reports Windows 10 only when the simulated version is present and exactly 10.0.
 */
#include "writefilter/os_version.h"

#include "platform/sim/writefilter_windows_version.h"

namespace zr::writefilter {

bool is_windows_10() {
    const auto v = platform::sim::simulated_windows_version();
    return v && v->major == 10 && v->minor == 0;
}

}  // namespace zr::writefilter
