/*
 * Maps a component kind to its upgrader and holds it for the life of the instance. The constructor
 * runs the upgrader's init. If init throws, cleanup resets and drops the upgrader, any exception
 * from cleanup itself is swallowed, and init's exception is rethrown.
 */
#include "upgrade/upgradelib_app.h"

#include "upgrade/automatic_upgradelib.h"
#include "upgrade/meteor_upgradelib.h"
#include "upgrade/plc_upgradelib.h"
#include "upgrade/rte_upgradelib.h"
#include "upgrade/shell_upgradelib.h"

namespace zr::upgradelib {
namespace {

const char* const kNoImplementation = "bad api call (upgradelib no implementation instance)";

std::unique_ptr<IUpgradelib> create(int32_t kind) {
    switch (kind) {
        case PLC:
            return std::make_unique<plc_upgradelib::PlcUpgradeLib>();
        case METEOR:
            return std::make_unique<meteor_upgradelib::MeteorUpgradeLib>();
        case SHELL:
            return std::make_unique<shell_upgradelib::ShellUpgradeLib>();
        case RTE:
            return std::make_unique<rte_upgradelib::RteUpgradeLib>();
        case AUTOMATIC:
            return std::make_unique<automatic_upgradelib::AutomaticUpgradeLib>();
        default:
            return nullptr;
    }
}

}  // namespace

UpgradelibApp::UpgradelibApp(const zr_upgradelib_config_t& config) : impl_(create(config.component)) {
    // An unknown kind leaves impl_ null without throwing. Every later call then throws
    // kNoImplementation.
    if (!impl_) return;
    try {
        impl_->init(config);
    } catch (...) {
        try {
            cleanup();
        } catch (...) {
        }
        throw;
    }
}

UpgradelibApp::~UpgradelibApp() = default;

void UpgradelibApp::upgrade() {
    if (!impl_) throw UpgradeLibException(kNoImplementation, -1);
    impl_->upgrade();
}

void UpgradelibApp::check() {
    if (!impl_) throw UpgradeLibException(kNoImplementation, -1);
    impl_->check();
}

void UpgradelibApp::cleanup() {
    if (!impl_) throw UpgradeLibException(kNoImplementation, -1);
    // Moving the upgrader out first destroys it when this scope ends, even if reset throws. impl_
    // stays null afterwards, so a second cleanup throws.
    std::unique_ptr<IUpgradelib> impl = std::move(impl_);
    impl->reset();
}

}  // namespace zr::upgradelib
