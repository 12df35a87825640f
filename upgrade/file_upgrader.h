// The part the shell and PLC-program upgraders share: both replace listed files in place when
// the first file of the update folder carries another version tag than the installed one.
//
// State: `upgradable` is set by a successful check and never cleared; the text values come from
// the component's configuration section and are emptied by reset.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "upgrade/upgradelib.h"

namespace zr::upgradelib::detail {

struct FileUpgradeState {
    bool upgradable = false;
    std::string install_path;
    std::string update_path;
    std::string version_name_tag;
    std::vector<std::string> files_to_update;
    std::string service_name;  // PLC only
    std::string process_name;  // PLC only
    zr_upgradelib_log_callback_t log = nullptr;
};

// Which of the two upgraders: its kind, the name its texts use and its section.
struct FileUpgradeProfile {
    Component kind;
    const char* name;       // "Shell" or "Plc"
    const char* component;  // "SHELL" or "PLC"
    const char* section;    // "shell_upgrade" or "plc_upgrade"
    const char* defaults;   // the section's default JSON text
    bool withService;       // the PLC runtime's service is stopped around the copy
};

void fileUpgradeInit(const FileUpgradeProfile& profile, FileUpgradeState& state,
                     const zr_upgradelib_config_t& config);
void fileUpgradeReset(FileUpgradeState& state);
void fileUpgradeCheck(const FileUpgradeProfile& profile, FileUpgradeState& state);
void fileUpgradeRun(const FileUpgradeProfile& profile, FileUpgradeState& state);

}  // namespace zr::upgradelib::detail
