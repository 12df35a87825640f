// The application object's wrappers over the upgrade library's C entry.
//
// The library is the shared library zr_upgradelib, linked like any other; its texts reach the
// log channel "UpgradeLib" through UpgradeLog when the caller names it in the configuration.
#include <atomic>

#include "frameworklib/app/zrf_app.h"
#include "frameworklib/log/zrf_log.h"
#include "upgrade/zr_upgradelib.h"

namespace {

std::atomic<bool> g_upgradeInitialized{false};

int Channel() {
    return ZRFlog::Instance()->RegisterChannel("UpgradeLib");
}

}  // namespace

bool ZRFapp::UpgradeInit(const void* configuration) {
    if (g_upgradeInitialized.load()) return false;
    Channel();
    if (zr_upgradelib_init(static_cast<const zr_upgradelib_config_t*>(configuration)) != 0) return false;
    g_upgradeInitialized = true;
    return true;
}

int ZRFapp::UpgradeCleanup() {
    const int result = zr_upgradelib_cleanup();
    g_upgradeInitialized = false;
    return result;
}

bool ZRFapp::UpgradeRun() {
    return zr_upgradelib_upgrade() == 0;
}

bool ZRFapp::UpgradeCheck() {
    return zr_upgradelib_check() == 0;
}

void ZRFapp::UpgradeLog(const char* text, int32_t /*level*/) {
    ZRFlog::Instance()->Print(Channel(), "%s", text ? text : "");
}
