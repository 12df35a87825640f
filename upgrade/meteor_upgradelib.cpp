/*
 * Installs the single Windows Installer package named in the meteor_upgrade section when its
 * configured property parses to a higher number than the file version of the installed library.
 * init loads the section into a private State and resets it on any error. check compares the two
 * versions and sets upgradable. upgrade needs that flag, verifies the update manifest, refuses to
 * run while the write filter is on, runs msiexec and turns its result into success or an
 * exception. Calls go in the order init, check, upgrade.
 */
#include "upgrade/meteor_upgradelib.h"

#include <string>
#include <vector>

#include "platform/os/paths.h"
#include "upgrade/configuration.h"
#include "upgrade/msi_property.h"
#include "upgrade/update_manifest.h"
#include "upgrade/utils.h"
#include "upgrade/write_filter_gate.h"

namespace zr::upgradelib::meteor_upgradelib {
namespace {

// Defaults for the meteor_upgrade section; files_to_update must hold exactly one entry, the
// package that check and upgrade use.
const char* const kDefaults = R"({
  "meteor_upgrade": {
    "install_path": "C:\\Program Files\\Meteor Inkjet\\Meteor",
    "update_path": "C:\\Updates\\Meteor",
    "version_name_tag": "ProductVersion",
    "files_to_update": ["PRINTENGINE-SDK-ALL-64-Bit.msi"]
  }
})";

// Joined to install_path in check; its file version is the installed version the package is
// compared against.
constexpr const char* kInstalledLibrary = "PrintEngine.dll";
constexpr const char* kInstallerLog = "meteor_install.log";
// The installer's own results that mean success (the second two ask for a restart).
constexpr uint32_t kSuccess = 0;
constexpr uint32_t kSuccessRestartRequired = 3010;
constexpr uint32_t kSuccessRestartStarted = 1641;

}  // namespace

// Holds the configured values between init and reset; upgradable is set only by a successful
// check, and nothing here clears it.
struct MeteorUpgradeLib::State {
    bool upgradable = false;
    std::string install_path;
    std::string update_path;
    std::string version_name_tag;
    std::vector<std::string> files_to_update;
    zr_upgradelib_log_callback_t log = nullptr;

    // front() needs a non-empty files_to_update, which a successful init provides.
    std::string package() const { return utils::joinPath(update_path, files_to_update.front()); }
};

MeteorUpgradeLib::MeteorUpgradeLib() : state_(std::make_unique<State>()) {}
MeteorUpgradeLib::~MeteorUpgradeLib() = default;

// Any exception from reading or validating the section empties the state through reset before it
// is rethrown, so a failed init leaves no half-filled paths.
void MeteorUpgradeLib::init(const zr_upgradelib_config_t& config) {
    try {
        state_->log = config.log;
        configuration::Section section(kDefaults);
        const std::string check = ". Check json configuration file: ";
        state_->install_path =
            section.value("meteor_upgrade.install_path", "Meteor install path is empty" + check);
        state_->update_path =
            section.value("meteor_upgrade.update_path", "Meteor update path is empty" + check);
        state_->version_name_tag =
            section.value("meteor_upgrade.version_name_tag", "Meteor version name tag is empty" + check);
        state_->files_to_update =
            section.values("meteor_upgrade.files_to_update", "Meteor files to update is empty" + check);
        // A list such as ["a.msi", "b.msi"] is refused, because package() would only ever install
        // the first entry.
        if (state_->files_to_update.size() > 1)
            throw UpgradeLibException(
                "One single Meteor installer is required in files to update" + check + section.path(), -1);
        section.requireContainedNames(state_->files_to_update, "Meteor files to update entry");
    } catch (...) {
        reset();
        throw;
    }
}

void MeteorUpgradeLib::reset() {
    state_->install_path.clear();
    state_->update_path.clear();
    state_->version_name_tag.clear();
    state_->files_to_update.clear();
    state_->log = nullptr;
}

// A missing update folder is created, and then the missing package makes the call throw. A package
// value of 0 means the tag was absent or did not parse.
void MeteorUpgradeLib::check() {
    State& s = *state_;
    if (!utils::isDirectory(s.update_path)) utils::createDirectories(s.update_path);
    const std::string package = s.package();
    if (!utils::fileExists(package))
        throw UpgradeLibException("No upgrade to do, file: " + package + " not exist", -1);
    const std::string text = msi::readProperty(platform::native_path(package), s.version_name_tag);
    const uint32_t next = utils::parseVersion(text.c_str());
    if (next == 0)
        throw UpgradeLibException(
            "No version tag found in the principal binary '" + package + "' in the list of files to update.",
            -1);
    std::wstring installedText;
    // If the installed text parses to 0, any non-zero package version counts as newer, so a first
    // install goes ahead.
    utils::getFileVersion(utils::toWide(utils::joinPath(s.install_path, kInstalledLibrary)), installedText);
    const uint32_t installed = utils::parseVersion(utils::toAnsi(installedText).c_str());
    // Equal or older versions throw; a flag set by an earlier successful check stays set.
    if (!(installed < next)) throw UpgradeLibException("No upgrade to do for METEOR component", -1);
    s.upgradable = true;
}

void MeteorUpgradeLib::upgrade() {
    State& s = *state_;
    if (!s.upgradable) throw UpgradeLibException("Software component '1' is not upgradable", -1);
    const std::string package = s.package();
    // Checked again as a regular file, since the folder may have changed after check and a
    // directory of that name would not do.
    if (!utils::isRegularFile(package))
        throw UpgradeLibException("No upgrade to do, file: " + package + " not exist", -1);
    verifyUpdateManifest(s.update_path, s.files_to_update);
    {
        // The gate is destroyed at the end of this block, before msiexec starts. With the filter
        // on, the installation would be lost at the next start, so it is refused.
        WriteFilterGate gate;
        if (gate.on())
            throw UpgradeLibException(
                "The write filter is on: what the installer writes would be lost at the next start. Turn the "
                "filter off and restart before upgrading the METEOR component",
                -1);
    }
    // The package path is one argument, whatever blanks it holds.
    const uint32_t result =
        utils::runProcess("Msiexec", {"/i", platform::native_path(package), "/qb!", "/l*v", kInstallerLog});
    if (result == utils::kProcessTimedOut)
        throw UpgradeLibException(
            "Meteor installer did not end in time and was stopped (see " + std::string(kInstallerLog) + ")",
            -1);
    // Only the three success results pass. Any other result throws with its number in the message.
    if (!utils::isResult(result, kSuccess) && !utils::isResult(result, kSuccessRestartRequired) &&
        !utils::isResult(result, kSuccessRestartStarted))
        throw UpgradeLibException("Meteor installer failed with result " + std::to_string(result) + " (see " +
                                      std::string(kInstallerLog) + ")",
                                  -1);
    report(s.log, "upgradelib: Meteor updated successfully", 0);
}

}  // namespace zr::upgradelib::meteor_upgradelib
