// The application object's wrappers over the upgrade library's C entry.
//
// The library is bound through weak references: a program linked without it still links, and
// the wrappers then report failure ("UpgradeLib: library not present" on the log).
#include <atomic>

#include "frameworklib/app/zrf_app.h"
#include "frameworklib/log/zrf_log.h"
#include "upgrade/zr_upgradelib.h"

extern "C" {
int32_t zr_upgradelib_init(const zr_upgradelib_config_t* config) __attribute__((weak));
int32_t zr_upgradelib_upgrade(void) __attribute__((weak));
int32_t zr_upgradelib_check(void) __attribute__((weak));
int32_t zr_upgradelib_cleanup(void) __attribute__((weak));
}

namespace {

std::atomic<bool> g_upgradeInitialized{false};

int Channel() {
    return ZRFlog::Instance()->RegisterChannel("UpgradeLib");
}

bool Present() {
    if (zr_upgradelib_init && zr_upgradelib_upgrade && zr_upgradelib_check && zr_upgradelib_cleanup)
        return true;
    ZRFlog::Instance()->Print(Channel(), "UpgradeLib: library not present");
    return false;
}

}  // namespace

bool ZRFapp::UpgradeInit(const void* configuration) {
    if (g_upgradeInitialized.load()) return false;
    Channel();
    if (!Present()) return false;
    if (zr_upgradelib_init(static_cast<const zr_upgradelib_config_t*>(configuration)) != 0) return false;
    g_upgradeInitialized = true;
    return true;
}

int ZRFapp::UpgradeCleanup() {
    const int result = Present() ? zr_upgradelib_cleanup() : -1;
    g_upgradeInitialized = false;
    return result;
}

bool ZRFapp::UpgradeRun() {
    return Present() && zr_upgradelib_upgrade() == 0;
}

bool ZRFapp::UpgradeCheck() {
    return Present() && zr_upgradelib_check() == 0;
}

void ZRFapp::UpgradeLog(const char* text) {
    ZRFlog::Instance()->Print(Channel(), "%s", text ? text : "");
}
