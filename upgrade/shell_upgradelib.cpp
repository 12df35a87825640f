/*
 * Shell component's upgrader: each of the four interface calls forwards to the shared file-upgrade
 * routines, with the one fixed profile below and the state object this class owns. Its behaviour
 * therefore comes from those routines and these defaults.
 */
#include "upgrade/shell_upgradelib.h"

#include "upgrade/file_upgrader.h"

namespace zr::upgradelib::shell_upgradelib {
namespace {

// JSON defaults under the key "shell_upgrade", the same key the profile names, listing the install
// and update folders, the version tag and the files to replace.
const char* const kDefaults = R"({
  "shell_upgrade": {
    "install_path": "C:\\ZR-Shell",
    "update_path": "C:\\Updates\\ZR-Shell",
    "version_name_tag": "InstallerVersion ",
    "files_to_update": ["ZR-Shell.exe"]
  }
})";

const detail::FileUpgradeProfile kProfile{SHELL, "Shell", "SHELL", "shell_upgrade", kDefaults, false};

}  // namespace

ShellUpgradeLib::ShellUpgradeLib() : state_(std::make_unique<detail::FileUpgradeState>()) {}
ShellUpgradeLib::~ShellUpgradeLib() = default;

void ShellUpgradeLib::init(const zr_upgradelib_config_t& config) {
    detail::fileUpgradeInit(kProfile, *state_, config);
}

void ShellUpgradeLib::reset() {
    detail::fileUpgradeReset(*state_);
}

void ShellUpgradeLib::upgrade() {
    detail::fileUpgradeRun(kProfile, *state_);
}

void ShellUpgradeLib::check() {
    detail::fileUpgradeCheck(kProfile, *state_);
}

}  // namespace zr::upgradelib::shell_upgradelib
