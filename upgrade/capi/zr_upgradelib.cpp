// C entry of the upgrade library.
//
// State: the configuration copy of the last init (all zero before it) and at most one library
// instance. No lock: one thread at a time may call in. Exceptions end here: the library's own
// become their code, other standard ones -1, both with their text at level 1 to the stored
// callback; anything else -1 without a text.
#include "upgrade/capi/zr_upgradelib.h"

#include <memory>

#include "upgrade/upgradelib_app.h"

using zr::upgradelib::UpgradelibApp;
using zr::upgradelib::UpgradeLibException;

namespace {

constexpr const char* kVersion = "1.0.1";

zr_upgradelib_config_t g_config{};
// Released at exit without running its cleanup.
std::unique_ptr<UpgradelibApp> g_instance;

template <typename Step>
int32_t guarded(Step&& step) {
    try {
        return step();
    } catch (const UpgradeLibException& e) {
        zr::upgradelib::report(g_config.log, e.what(), 1);
        return e.code;
    } catch (const std::exception& e) {
        zr::upgradelib::report(g_config.log, e.what(), 1);
        return -1;
    } catch (...) {
        return -1;
    }
}

zr::upgradelib::IUpgradelib& upgrader() {
    if (!g_instance) throw UpgradeLibException("bad api call (upgradelib library not initialized)", -1);
    if (!g_instance->upgrader())
        throw UpgradeLibException("bad api call (upgradelib no implementation instance)", -1);
    return *g_instance->upgrader();
}

}  // namespace

extern "C" {

const char* zr_upgradelib_version(void) {
    return kVersion;
}

const char* zr_upgradelib_level_name(int32_t level) {
    switch (level) {
        case 0:
            return "Info";
        case 1:
            return "Error";
        case 2:
            return "Warning";
        case 3:
            return "Debug";
        default:
            return "Unknown";
    }
}

int32_t zr_upgradelib_init(const zr_upgradelib_config_t* config) {
    return guarded([config]() -> int32_t {
        if (g_instance)
            throw UpgradeLibException("bad api call (called zr_upgradelib_init function more than once)", -1);
        if (config)
            g_config = *config;
        else
            g_config.component = zr::upgradelib::PLC;
        g_instance = std::make_unique<UpgradelibApp>(g_config);
        return 0;
    });
}

int32_t zr_upgradelib_check(void) {
    return guarded([]() -> int32_t {
        upgrader().check();
        return 0;
    });
}

int32_t zr_upgradelib_upgrade(void) {
    return guarded([]() -> int32_t {
        upgrader().upgrade();
        return 0;
    });
}

int32_t zr_upgradelib_cleanup(void) {
    return guarded([]() -> int32_t {
        if (!g_instance) return 0;
        std::unique_ptr<UpgradelibApp> instance = std::move(g_instance);
        instance->cleanup();
        return 0;
    });
}

}  // extern "C"
