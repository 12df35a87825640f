/*
 * Runs the automatic component. init only stores the log callback and requires the configuration
 * file to exist. upgrade reads the file's top-level members and, for each recognised section name,
 * passes the matching PLC, shell or head-driver config and upgrader to a helper that runs that
 * upgrader's init and check. Only after every section has been checked are the upgraders that
 * passed upgraded, in the fixed order PLC, shell, meteor. Upgrader exceptions are reported at
 * level 0 rather than passed out.
 */
#include "upgrade/automatic_upgradelib.h"

#include <string>

#include "corelib/io/json_manager.h"
#include "upgrade/configuration.h"
#include "upgrade/meteor_upgradelib.h"
#include "upgrade/plc_upgradelib.h"
#include "upgrade/shell_upgradelib.h"
#include "upgrade/utils.h"

namespace zr::upgradelib::automatic_upgradelib {

// Each config is created with its component id and a null callback; upgrade copies the current
// callback into it before use.
struct AutomaticUpgradeLib::State {
    zr_upgradelib_log_callback_t log = nullptr;
    zr_upgradelib_config_t plc_config{PLC, nullptr};
    zr_upgradelib_config_t meteor_config{METEOR, nullptr};
    zr_upgradelib_config_t shell_config{SHELL, nullptr};
    plc_upgradelib::PlcUpgradeLib plc;
    meteor_upgradelib::MeteorUpgradeLib meteor;
    shell_upgradelib::ShellUpgradeLib shell;
    std::string config_path;
};

AutomaticUpgradeLib::AutomaticUpgradeLib() : state_(std::make_unique<State>()) {}
AutomaticUpgradeLib::~AutomaticUpgradeLib() = default;

void AutomaticUpgradeLib::init(const zr_upgradelib_config_t& config) {
    state_->log = config.log;
    state_->config_path = configuration::filePath();
    if (!utils::isRegularFile(state_->config_path))
        throw UpgradeLibException("Input json file not exist create it in " + state_->config_path, -1);
}

void AutomaticUpgradeLib::reset() {
    state_->log = nullptr;
}

// Does nothing, so a check call on this component always returns without error.
void AutomaticUpgradeLib::check() {}

void AutomaticUpgradeLib::upgrade() {
    State& s = *state_;
    io::JsonManager file(s.config_path);
    bool plcDue = false, shellDue = false, meteorDue = false;
    // due is set only when both init and check return without throwing; a check that finds nothing
    // to do throws and leaves it false.
    const auto prepare = [&s](zr_upgradelib_config_t& config, IUpgradelib& upgrader, bool& due) {
        config.log = s.log;
        try {
            upgrader.init(config);
            upgrader.check();
            due = true;
        } catch (const UpgradeLibException& e) {
            report(s.log, std::string("Error: ") + e.what(), 0);
        }
    };
    // Checks follow the file's member order, and names other than the three sections are ignored;
    // a name repeated in the file runs its init and check again.
    for (const auto& member : file.tree()) {
        if (member.first == "plc_upgrade")
            prepare(s.plc_config, s.plc, plcDue);
        else if (member.first == "shell_upgrade")
            prepare(s.shell_config, s.shell, shellDue);
        else if (member.first == "meteor_upgrade")
            prepare(s.meteor_config, s.meteor, meteorDue);
    }
    // The write filter's state is consulted by each upgrader when it changes files: committed
    // through the filter, or refused where the changes cannot be committed.
    try {
        // The first upgrade that throws skips the ones after it; for example, a failed PLC upgrade
        // leaves the shell and meteor untouched.
        if (plcDue) s.plc.upgrade();
        if (shellDue) s.shell.upgrade();
        if (meteorDue) s.meteor.upgrade();
    } catch (const UpgradeLibException& e) {
        // Level 0 is the information level, so this error does not reach the C layer's error
        // return.
        report(s.log, std::string("Error: ") + e.what(), 0);
    }
}

}  // namespace zr::upgradelib::automatic_upgradelib
