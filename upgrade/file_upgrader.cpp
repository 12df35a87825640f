/*
 * Holds the init, check, run and reset steps shared by upgraders that replace files. A profile
 * supplies the section, the display name, the default JSON, the component kind and whether a
 * service is involved. The state carries what init reads on to check and run. check compares
 * version tags and sets upgradable, which run requires before it stops the service, replaces and
 * commits the files, and restarts the service.
 */
#include "upgrade/file_upgrader.h"

#include "corelib/system/service_manager.h"
#include "upgrade/configuration.h"
#include "upgrade/file_replacement.h"
#include "upgrade/update_manifest.h"
#include "upgrade/utils.h"
#include "upgrade/write_filter_gate.h"

namespace zr::upgradelib::detail {

void fileUpgradeReset(FileUpgradeState& state) {
    state.install_path.clear();
    state.update_path.clear();
    state.version_name_tag.clear();
    state.files_to_update.clear();
    state.service_name.clear();
    state.process_name.clear();
    state.log = nullptr;
}

void fileUpgradeInit(const FileUpgradeProfile& profile, FileUpgradeState& state,
                     const zr_upgradelib_config_t& config) {
    try {
        state.log = config.log;
        configuration::Section section(profile.defaults);
        // Keys are the section name, a dot and the field, in the property tree's path syntax.
        const std::string s = std::string(profile.section) + ".";
        const std::string n = profile.name;
        const std::string check = ". Check json configuration file: ";
        state.install_path = section.value(s + "install_path", n + " install path is empty" + check);
        state.update_path = section.value(s + "update_path", n + " update path is empty" + check);
        state.version_name_tag =
            section.value(s + "version_name_tag", n + " version name tag is empty" + check);
        state.files_to_update =
            section.values(s + "files_to_update", n + " files to update is empty" + check);
        // Rejects entries with a root, a drive or "..", so joined paths stay inside the install
        // and update folders.
        section.requireContainedNames(state.files_to_update, n + " files to update entry");
        if (profile.withService) {
            state.service_name = section.value(s + "service_name", n + " service name is empty" + check);
            state.process_name = section.value(s + "process_name", n + " process name is empty" + check);
        }
    } catch (...) {
        fileUpgradeReset(state);
        throw;
    }
}

void fileUpgradeCheck(const FileUpgradeProfile& profile, FileUpgradeState& state) {
    // A missing update folder is created. The missing file then ends the check below as no
    // upgrade.
    if (!utils::isDirectory(state.update_path)) utils::createDirectories(state.update_path);
    // Only the first listed file carries the version. A successful init guarantees the list is not
    // empty, because values throws on none.
    const std::string& first = state.files_to_update.front();
    const std::string next = utils::joinPath(state.update_path, first);
    const std::string current = utils::joinPath(state.install_path, first);
    if (!utils::fileExists(next))
        throw UpgradeLibException("No upgrade to do, file: " + next + " not exist", -1);
    const uint32_t n = utils::readVersionTag(next.c_str(), state.version_name_tag.c_str());
    const uint32_t c = utils::readVersionTag(current.c_str(), state.version_name_tag.c_str());
    // SHELL takes only a newer version. For example, with n=6 and c=5 it upgrades, but with c=6 or
    // c=7 it does not. Other kinds take any differing version, so n=4 with c=5 is a downgrade that
    // still proceeds. For those kinds, n=0 with c=0 reports no upgrade before the missing-tag
    // error can be raised.
    if (profile.kind == SHELL) {
        if (n == 0 || c >= n) throw UpgradeLibException("No upgrade to do for SHELL component", -1);
    } else {
        // Any other version than the installed one is taken, an older one included.
        if (n == c) throw UpgradeLibException("No upgrade to do for PLC component", -1);
        if (n == 0)
            throw UpgradeLibException(
                "No version tag '" + state.version_name_tag + "' found in '" + next + "' file.", -1);
    }
    state.upgradable = true;
}

void fileUpgradeRun(const FileUpgradeProfile& profile, FileUpgradeState& state) {
    if (!state.upgradable)
        throw UpgradeLibException(
            "Software component '" + std::to_string(static_cast<int>(profile.kind)) + "' is not upgradable",
            -1);

    // Everything that can be known before the first change is checked first: the new files
    // are all there and match the update folder's manifest, and the write filter's state is
    // known.
    FileReplacement replacement(state.install_path, state.update_path, state.files_to_update);
    // Every check that can be done before the first change runs while the service is still
    // running.
    replacement.verifySources();
    verifyUpdateManifest(state.update_path, state.files_to_update);
    WriteFilterGate gate;

    if (profile.withService) {
        system::ServiceManager<bool> service(state.service_name, "");
        const Result<bool> stopped = service.stop();
        if (!stopped.ok()) throw UpgradeLibException(stopped.message(), -1);
    }
    std::string failure;
    try {
        replacement.apply();
        replacement.commit(gate);
    } catch (const UpgradeLibException& e) {
        // Without a service, the replacement's exception passes out unchanged.
        if (!profile.withService) throw;
        // Drops as many leading characters as the "upgradelib: " prefix has before the text is
        // reused in a new exception.
        failure = e.message.substr(std::string("upgradelib: ").size());
    }
    if (profile.withService) {
        // The runtime is started again also after a failed copy: it then runs the old program.
        system::ServiceManager<bool> service(state.service_name, state.process_name);
        const Result<bool> started = service.start();
        // A replacement failure and a start failure are reported together. Otherwise the
        // replacement failure is reported before any start failure.
        if (!failure.empty() && !started.ok())
            throw UpgradeLibException(failure + "; " + started.message(), -1);
        if (!failure.empty()) throw UpgradeLibException(failure, -1);
        if (!started.ok()) throw UpgradeLibException(started.message(), -1);
    }
    // Success is reported at level 0, after any service restart.
    report(state.log, std::string("upgradelib: ") + profile.name + " updated successfully", 0);
}

}  // namespace zr::upgradelib::detail
