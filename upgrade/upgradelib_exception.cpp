#include <cerrno>
#include <cstdio>

#include "upgrade/upgradelib.h"

namespace zr::upgradelib {

// The system texts of this machine are not those of the error numbers the library reports
// (they are Windows codes), so every number is given in its plain form.
void throwSystemError(uint32_t error, int32_t code) {
    char text[32];
    std::snprintf(text, sizeof text, "system error 0x%04x", error);
    throw UpgradeLibException(text, code);
}

void throwLastError(int32_t code) {
    throwSystemError(static_cast<uint32_t>(errno), code);
}

}  // namespace zr::upgradelib
