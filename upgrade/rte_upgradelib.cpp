/*
 * Upgrades the runtime by running setup executables from the update folder whose names match
 * kSetupName. Each setup's file version is normalised, parsed and compared with the parsed file
 * version of the configured executable under install_path. check needs a suitable folder and a
 * newer setup before setting upgradable. upgrade then uninstalls the present runtime with the
 * setup of its version and installs the newest one, both silently with response files from the
 * module's folder. check and upgrade call reset on any exception, so init must run again before a
 * retry.
 */
#include "upgrade/rte_upgradelib.h"

#include <boost/filesystem.hpp>
#include <regex>
#include <vector>

#include "platform/os/paths.h"
#include "upgrade/configuration.h"
#include "upgrade/update_manifest.h"
#include "upgrade/utils.h"
#include "upgrade/write_filter_gate.h"

namespace zr::upgradelib::rte_upgradelib {
namespace {

// executable_version_check is joined to install_path in init, and that file's version stands for
// the installed version.
const char* const kDefaults = R"({
  "rte_upgrade": {
    "install_path": "C:\\Program Files\\CODESYS\\CODESYS Control RTE3",
    "executable_version_check": "CODESYSControlRTESysTray.exe",
    "update_path": "C:\\Updates\\Rte",
    "version_name_tag": "KernelVersion"
  }
})";

// Matches the whole file name, case-sensitively; used both to count setups and to pick them.
const std::regex kSetupName("^CODESYS Control RTE.*\\.exe$");
constexpr uint32_t kElevationRequired = 740;
constexpr uint32_t kRestartRequired = 301;

// Returns one more part than there are separators: "3.5.1702.0" gives four parts, and an empty
// text gives one empty part.
std::vector<std::string> split(const std::wstring& text, wchar_t sep) {
    std::vector<std::string> parts;
    std::wstring cur;
    for (wchar_t c : text) {
        if (c == sep) {
            parts.push_back(utils::toAnsi(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    parts.push_back(utils::toAnsi(cur));
    return parts;
}

// The entries of a folder in the order the file system lists them (names only).
std::vector<std::string> folderEntries(const std::string& folder) {
    std::vector<std::string> names;
    // An error at open or during iteration ends the listing without throwing, so a missing folder
    // gives no names.
    boost::system::error_code ec;
    for (boost::filesystem::directory_iterator it(platform::native_path(folder), ec), end; !ec && it != end;
         it.increment(ec))
        names.push_back(it->path().filename().string());
    return names;
}

}  // namespace

struct RteUpgradeLib::State {
    bool upgradable = false;
    std::string install_path;
    std::string executable_version_check;
    std::string executable_path;
    std::string update_path;
    std::string version_name_tag;
    zr_upgradelib_log_callback_t log = nullptr;
};

std::wstring normalizeSetupVersion(const std::wstring& version) {
    const std::vector<std::string> parts = split(version, L'.');
    if (parts.size() != 4) return L"Invalid version format";
    if (parts[2].size() != 4) return L"Invalid format for third part";
    return utils::toWide(parts[0] + "." + parts[1] + "." + parts[2].substr(0, 2) + "." +
                         parts[2].substr(2, 2));
}

RteUpgradeLib::RteUpgradeLib() : state_(std::make_unique<State>()) {}
RteUpgradeLib::~RteUpgradeLib() = default;

void RteUpgradeLib::init(const zr_upgradelib_config_t& config) {
    try {
        state_->log = config.log;
        configuration::Section section(kDefaults);
        const std::string check = " not defined. Check json configuration file: ";
        state_->install_path = section.value("rte_upgrade.install_path", "Rte install path" + check);
        state_->executable_version_check = section.value("rte_upgrade.executable_version_check",
                                                         "Executable name for version check" + check);
        state_->update_path = section.value("rte_upgrade.update_path", "Rte update path" + check);
        state_->version_name_tag =
            section.value("rte_upgrade.version_name_tag", "Rte version name tag" + check);
        section.requireContainedNames({state_->executable_version_check},
                                      "Executable name for version check");
        // Built once here; fileVersionOf("") reads it, and upgrade uses it to tell whether the
        // runtime is installed.
        state_->executable_path = utils::joinPath(state_->install_path, state_->executable_version_check);
    } catch (...) {
        reset();
        throw;
    }
}

void RteUpgradeLib::reset() {
    state_->install_path.clear();
    state_->update_path.clear();
    state_->version_name_tag.clear();
    state_->log = nullptr;
}

// A missing folder is created and the call still throws, so the setups are copied in before a
// retry. An existing non-directory is refused and left untouched.
void RteUpgradeLib::folderTest() {
    const std::string& folder = state_->update_path;
    if (!utils::fileExists(folder)) {
        utils::createDirectories(folder);
        throw UpgradeLibException(
            folder + " directory created. Copy new and installed setups before procede.", -1);
    }
    if (!utils::isDirectory(folder))
        throw UpgradeLibException(folder + " is not a directory. Delete it, will be created automatically.",
                                  -1);
}

void RteUpgradeLib::checkUpdateFolder() {
    folderTest();
    // Only names are counted, so a third matching name throws even if it is not a regular file.
    // Zero matches pass here and fail later at the version comparison.
    int count = 0;
    for (const std::string& name : folderEntries(state_->update_path)) {
        if (!std::regex_match(name, kSetupName)) continue;
        if (++count > 2)
            throw UpgradeLibException(
                "'" + state_->update_path +
                    "' directory must contain the currently installed and update setup files.",
                -1);
    }
}

std::wstring RteUpgradeLib::fileVersionOf(const std::string& path) {
    // An empty path stands for the installed executable and is not checked for existence; a given
    // path must exist. An unreadable version gives an empty text.
    const std::string file = path.empty() ? state_->executable_path : path;
    if (!path.empty() && !utils::fileExists(path))
        throw UpgradeLibException("'" + path + "' file not exist.", -1);
    std::wstring version;
    if (!utils::getFileVersion(utils::toWide(file), version)) return L"";
    return version;
}

// Only regular files named like a setup count: another program that happens to lie in the
// folder is never run as the installer.
uint32_t RteUpgradeLib::setupValue(const std::string& name) {
    if (!std::regex_match(name, kSetupName)) return 0;
    const std::string path = utils::joinPath(state_->update_path, name);
    if (!utils::isRegularFile(path)) return 0;
    return utils::parseVersion(utils::toAnsi(normalizeSetupVersion(fileVersionOf(path))).c_str());
}

std::wstring RteUpgradeLib::newestSetupVersion() {
    folderTest();
    uint32_t best = 0;
    std::wstring chosen;
    for (const std::string& name : folderEntries(state_->update_path)) {
        const uint32_t v = setupValue(name);
        // With >=, a later listed entry of the same version replaces an earlier one.
        // newestSetupPath uses the same rule, so both pick the same file while the folder stays
        // unchanged.
        if (v != 0 && v >= best) {
            best = v;
            chosen = normalizeSetupVersion(fileVersionOf(utils::joinPath(state_->update_path, name)));
        }
    }
    return chosen;
}

std::string RteUpgradeLib::newestSetupPath() {
    folderTest();
    uint32_t best = 0;
    std::string chosen;
    for (const std::string& name : folderEntries(state_->update_path)) {
        const uint32_t v = setupValue(name);
        if (v != 0 && v >= best) {
            best = v;
            chosen = utils::joinPath(state_->update_path, name);
        }
    }
    return chosen;
}

std::string RteUpgradeLib::installedSetupPath() {
    folderTest();
    const std::wstring installedText = fileVersionOf("");
    // The installed text is parsed without normalisation. Only a setup whose normalised value
    // equals it is taken as the uninstaller; no match, or an installed value of 0, throws.
    const uint32_t installed = utils::parseVersion(utils::toAnsi(installedText).c_str());
    if (installed != 0) {
        for (const std::string& name : folderEntries(state_->update_path))
            if (setupValue(name) == installed) return utils::joinPath(state_->update_path, name);
    }
    throw UpgradeLibException("Setup to Uninstall the current '" + utils::toAnsi(installedText) +
                                  "' version not presente in '" + state_->update_path + "' directory.",
                              -1);
}

void RteUpgradeLib::check() {
    try {
        checkUpdateFolder();
        const uint32_t next = utils::parseVersion(utils::toAnsi(newestSetupVersion()).c_str());
        const uint32_t installed = utils::parseVersion(utils::toAnsi(fileVersionOf("")).c_str());
        // Compared as unsigned numbers: a major version of 8 or more would read as negative.
        if (!(installed < next)) throw UpgradeLibException("No upgrade to do for RTE component", -1);
        state_->upgradable = true;
    } catch (...) {
        reset();
        throw;
    }
}

void RteUpgradeLib::upgrade() {
    try {
        State& s = *state_;
        if (!s.upgradable) throw UpgradeLibException("Software component '3' is not upgradable", -1);
        const std::string newSetup = newestSetupPath();
        if (newSetup.empty())
            throw UpgradeLibException("No setup found in '" + s.update_path + "' directory.", -1);
        // The response files come from the running module's folder, not from the update folder.
        const std::string folder = utils::getModuleDirectory();
        const bool installed = utils::isRegularFile(s.executable_path);
        // Without the installed executable nothing is uninstalled, so no old setup is searched for
        // or added to the manifest list.
        const std::string oldSetup = installed ? installedSetupPath() : "";
        // Cuts the parent and one separator, so "C:\Updates\Rte\CODESYS Control RTE 3.exe" gives
        // "CODESYS Control RTE 3.exe".
        std::vector<std::string> setups{newSetup.substr(utils::parentOf(newSetup).size() + 1)};
        if (installed) setups.push_back(oldSetup.substr(utils::parentOf(oldSetup).size() + 1));
        verifyUpdateManifest(s.update_path, setups);
        {
            WriteFilterGate gate;
            if (gate.on())
                throw UpgradeLibException(
                    "The write filter is on: what the setup writes would be lost at the next start. Turn the "
                    "filter off and restart before upgrading the RTE component",
                    -1);
        }
        // Both setups get the same switches and differ only in the response file given with /f1.
        const auto run = [&](const std::string& setup, const char* response) {
            return utils::runProcess(setup,
                                     {"/s", "/x", "/f1" + platform::native_path(folder + "\\" + response)});
        };
        if (installed) {
            const uint32_t r = run(oldSetup, "rte_uninstaller.iss");
            // Missing elevation is reported at level 1, and because the result is not 0 it still
            // ends in the exception below.
            if (utils::isResult(r, kElevationRequired))
                report(s.log, "upgradelib: Required administrator rights.", 1);
            // Installing over a runtime that is still there leaves two versions: stop here.
            if (r != 0)
                throw UpgradeLibException("Uninstall setup '" + oldSetup + "' failed with result " +
                                              std::to_string(r) + "; nothing was installed",
                                          -1);
        }
        const uint32_t r = run(newSetup, "rte_installer.iss");
        // A restart-required result counts as success, and both this message and the plain success
        // message below are reported.
        if (utils::isResult(r, kRestartRequired))
            report(s.log, "upgradelib: Rte updated successfully. A restart is required.", 0);
        else if (r != 0)
            throw UpgradeLibException("Setup '" + newSetup + "' failed with result " + std::to_string(r), -1);
        report(s.log, "upgradelib: Rte updated successfully", 0);
    } catch (...) {
        reset();
        throw;
    }
}

}  // namespace zr::upgradelib::rte_upgradelib
