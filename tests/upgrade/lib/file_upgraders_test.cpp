/*
 * Tests the shell and PLC file upgraders on a simulated C: drive. Each test writes installed and
 * update files, runs init, check and upgrade, and compares file contents, the log lines gathered
 * by uptest::record, the simulated service state and the write filter's commit log. upgrade() only
 * acts after a successful check(). The helpers turn a thrown UpgradeLibException into its message,
 * so failures compare as plain strings. The shell upgrader accepts only a higher version and keeps
 * the replaced file as "<name>.old", the PLC upgrader any different version, and both restore the
 * old files when a step fails.
 */
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "platform/os/process.h"
#include "platform/os/services.h"
#include "upgrade/plc_upgradelib.h"
#include "upgrade/shell_upgradelib.h"
#include "upgrade_fixture.h"

namespace svc = platform::services;
using namespace zr::upgradelib;

namespace {

// Shell settings as a complete JSON object; SetUp drops its opening brace with substr(1) and
// appends it after the PLC entry, so the config file holds one object with both components.
const char* const kShellConfig = R"({"shell_upgrade": {
  "install_path": "C:\\ZR-Shell", "update_path": "C:\\Updates\\ZR-Shell", "version_name_tag": "InstallerVersion ",
  "files_to_update": ["ZR-Shell.exe", "lib\\helper.dll"]}})";

// The explicit length 23 keeps the embedded NUL and the text after it, which the const char*
// constructor would cut off. The result holds the tag and version, then a NUL and a second tag
// followed by a quote instead of a version; the cases that take 4.6 and refuse 4.5.6 show the real
// version is the one compared.
std::string shellExe(const char* version) {
    return std::string("MZ...InstallerVersion ") + version + std::string("\0...\"InstallerVersion \"", 23);
}

// The version follows the configured tag and ends at the newline, e.g. plcApp("1.2.3") gives "app
// PLC_VERSION_TAG 1.2.3\n".
std::string plcApp(const char* version) {
    return std::string("app PLC_VERSION_TAG ") + version + "\n";
}

class FileUpgraders : public uptest::UpgradeMachine {
  protected:
    void SetUp() override {
        UpgradeMachine::SetUp();
        // process_name is set to this test executable's own file name, a process that is running
        // while the test runs.
        self_ = boost::filesystem::path(platform::executable_path()).filename().string();
        writeConfig(std::string(R"({"plc_upgrade": {
          "install_path": "C:\\PlcLogic", "update_path": "C:\\Updates\\PlcLogic", "version_name_tag": "PLC_VERSION_TAG ",
          "files_to_update": ["zr\\zr.app", "visu\\webvisu.htm"], "service_name": "Plc Runtime", "process_name": ")") +
                    self_ + "\"}, " + std::string(kShellConfig).substr(1));
        // The simulated runtime service starts out running; the PLC tests check that it runs again
        // after each upgrade.
        ASSERT_TRUE(svc::put({.name = "Plc Runtime", .state = svc::kRunning}));
    }

    // The text check threw, or "" when an upgrade is due.
    template <typename U>
    std::string check(U& u) {
        try {
            u.check();
        } catch (const UpgradeLibException& e) {
            return e.what();
        }
        return "";
    }
    // Same pattern for upgrade(): the exception text, or "" when it returned normally.
    template <typename U>
    std::string upgrade(U& u) {
        try {
            u.upgrade();
        } catch (const UpgradeLibException& e) {
            return e.what();
        }
        return "";
    }

    // Component and log callback handed to init(); tests set component to PLC before init when
    // they need the PLC upgrader.
    zr_upgradelib_config_t config_{SHELL, &uptest::record};
    std::string self_;
};

TEST_F(FileUpgraders, ShellTakesOnlyAHigherVersion) {
    struct Case {
        const char* installed;  // nullptr: not installed
        std::string update;
        std::string error;
    } cases[] = {
        {nullptr, shellExe("4.5.7"), ""},
        {"4.5.7", shellExe("4.5.7"), "upgradelib: No upgrade to do for SHELL component"},
        {"4.5.7", shellExe("4.5.6"), "upgradelib: No upgrade to do for SHELL component"},
        {"4.5.7", "no tag inside", "upgradelib: No upgrade to do for SHELL component"},
        {"4.5.7", shellExe("4.6"), ""},
    };
    // The install folder is wiped each round so an earlier case's exe and .old copy cannot leak
    // into the next; the update files are rewritten every time.
    for (const Case& c : cases) {
        std::filesystem::remove_all(onC("C:\\ZR-Shell"));
        if (c.installed) writeFile("C:\\ZR-Shell\\ZR-Shell.exe", shellExe(c.installed));
        writeFile("C:\\Updates\\ZR-Shell\\ZR-Shell.exe", c.update);
        writeFile("C:\\Updates\\ZR-Shell\\lib\\helper.dll", "helper v2");
        shell_upgradelib::ShellUpgradeLib shell;
        shell.init(config_);
        // A refused check ends the case, so no upgrade is tried; the update content is streamed
        // into the failure message to show which case broke.
        EXPECT_EQ(check(shell), c.error) << c.update;
        if (!c.error.empty()) continue;
        // Earlier rounds' log lines are dropped so joined() shows only this upgrade's line.
        uptest::lines().clear();
        EXPECT_EQ(upgrade(shell), "");
        EXPECT_EQ(readFile("C:\\ZR-Shell\\ZR-Shell.exe"), c.update);
        // A file in a sub-folder gets its folder.
        EXPECT_EQ(readFile("C:\\ZR-Shell\\lib\\helper.dll"), "helper v2");
        // The .old copy appears only when there was an installed exe to replace.
        EXPECT_EQ(exists("C:\\ZR-Shell\\ZR-Shell.exe.old"), c.installed != nullptr);
        EXPECT_EQ(uptest::joined(), "0:upgradelib: Shell updated successfully\n");
    }
}

TEST_F(FileUpgraders, PlcTakesAnyOtherVersion) {
    struct Case {
        const char* installed;
        std::string update;
        std::string error;
    } cases[] = {
        {nullptr, plcApp("1.2.3"), ""},
        {"1.2.3", plcApp("1.2.3"), "upgradelib: No upgrade to do for PLC component"},
        {"1.2.3", plcApp("1.2.2"), ""},  // an older program is taken back as well
        {"1.2.3", "untagged",
         "upgradelib: No version tag 'PLC_VERSION_TAG ' found in 'C:\\Updates\\PlcLogic\\zr\\zr.app' file."},
        {nullptr, "untagged", "upgradelib: No upgrade to do for PLC component"},
    };
    // The same config file serves both components, so only the component in config_ changes.
    config_.component = PLC;
    for (const Case& c : cases) {
        std::filesystem::remove_all(onC("C:\\PlcLogic"));
        if (c.installed) writeFile("C:\\PlcLogic\\zr\\zr.app", plcApp(c.installed));
        writeFile("C:\\Updates\\PlcLogic\\zr\\zr.app", c.update);
        writeFile("C:\\Updates\\PlcLogic\\visu\\webvisu.htm", "<html>");
        plc_upgradelib::PlcUpgradeLib plc;
        plc.init(config_);
        // An untagged update is an error when a program is installed, but only "No upgrade to do"
        // when nothing is installed.
        EXPECT_EQ(check(plc), c.error) << c.update;
        if (!c.error.empty()) continue;
        EXPECT_EQ(upgrade(plc), "");
        EXPECT_EQ(readFile("C:\\PlcLogic\\zr\\zr.app"), c.update);
        EXPECT_EQ(readFile("C:\\PlcLogic\\visu\\webvisu.htm"), "<html>");
        // The runtime was stopped for the copy and runs again.
        EXPECT_EQ(svc::get("Plc Runtime")->state, svc::kRunning);
    }
}

TEST_F(FileUpgraders, MisuseAndMissingUpdates) {
    shell_upgradelib::ShellUpgradeLib shell;
    shell.init(config_);
    // upgrade() before any successful check is refused; the message prints the component as its
    // number, 2 for SHELL and 0 for PLC below.
    EXPECT_EQ(upgrade(shell), "upgradelib: Software component '2' is not upgradable");
    // The update folder is created when it is missing.
    EXPECT_EQ(check(shell),
              "upgradelib: No upgrade to do, file: C:\\Updates\\ZR-Shell\\ZR-Shell.exe not exist");
    EXPECT_TRUE(std::filesystem::is_directory(onC("C:\\Updates\\ZR-Shell")));

    config_.component = PLC;
    plc_upgradelib::PlcUpgradeLib plc;
    plc.init(config_);
    EXPECT_EQ(upgrade(plc), "upgradelib: Software component '0' is not upgradable");
}

TEST_F(FileUpgraders, FailedStepRestoresTheOldFiles) {
    writeFile("C:\\ZR-Shell\\ZR-Shell.exe", shellExe("4.0"));
    writeFile("C:\\ZR-Shell\\ZR-Shell.exe.old", "older still");
    writeFile("C:\\Updates\\ZR-Shell\\ZR-Shell.exe", shellExe("4.5.7"));
    shell_upgradelib::ShellUpgradeLib shell;
    shell.init(config_);
    // This one check is enough for every upgrade() call below, including those after a failed run.
    ASSERT_EQ(check(shell), "");

    // A missing update file is found before anything changes.
    EXPECT_EQ(
        upgrade(shell),
        "upgradelib: Update file: C:\\Updates\\ZR-Shell\\lib\\helper.dll not exist; nothing was changed");
    // The earlier .old copy is untouched, so the missing file was caught before any file moved.
    EXPECT_EQ(readFile("C:\\ZR-Shell\\ZR-Shell.exe.old"), "older still");

    // A step that fails half way: the second file's folder cannot be made (a file has its name).
    writeFile("C:\\Updates\\ZR-Shell\\lib\\helper.dll", "helper v2");
    writeFile("C:\\ZR-Shell\\lib", "in the way");
    const std::string e = upgrade(shell);
    EXPECT_EQ(
        e, "upgradelib: Upgrade failed: cannot create folder 'C:\\ZR-Shell\\lib'; previous files restored");
    // After the restore the exe is back at 4.0 and no success line is logged.
    EXPECT_EQ(readFile("C:\\ZR-Shell\\ZR-Shell.exe"), shellExe("4.0"));
    EXPECT_EQ(uptest::joined(), "");

    // Then it works, and a second run keeps the replaced file as the new ".old".
    std::filesystem::remove(onC("C:\\ZR-Shell\\lib"));
    EXPECT_EQ(upgrade(shell), "");
    // The first success moves 4.0 into .old, replacing "older still"; the next run with 4.6 moves
    // 4.5.7 there, so only one previous version is kept.
    EXPECT_EQ(readFile("C:\\ZR-Shell\\ZR-Shell.exe.old"), shellExe("4.0"));
    writeFile("C:\\Updates\\ZR-Shell\\ZR-Shell.exe", shellExe("4.6"));
    EXPECT_EQ(upgrade(shell), "");
    EXPECT_EQ(readFile("C:\\ZR-Shell\\ZR-Shell.exe.old"), shellExe("4.5.7"));
    EXPECT_EQ(readFile("C:\\ZR-Shell\\ZR-Shell.exe"), shellExe("4.6"));
}

TEST_F(FileUpgraders, PlcServiceFailures) {
    writeFile("C:\\PlcLogic\\zr\\zr.app", plcApp("1.0"));
    writeFile("C:\\Updates\\PlcLogic\\zr\\zr.app", plcApp("2.0"));
    writeFile("C:\\Updates\\PlcLogic\\visu\\webvisu.htm", "<html>");
    config_.component = PLC;
    plc_upgradelib::PlcUpgradeLib plc;
    plc.init(config_);
    ASSERT_EQ(check(plc), "");

    // A runtime that does not stop: nothing is touched.
    ASSERT_TRUE(svc::put({.name = "Plc Runtime", .state = svc::kRunning, .stop_polls = -1}));
    EXPECT_EQ(upgrade(plc), "upgradelib: Service 'Plc Runtime' not stopped in timeout");
    EXPECT_EQ(readFile("C:\\PlcLogic\\zr\\zr.app"), plcApp("1.0"));

    // A copy that fails: the old program is back and the runtime runs it again.
    ASSERT_TRUE(svc::put({.name = "Plc Runtime", .state = svc::kRunning}));
    // A plain file at the visu folder's path blocks the second file's copy, as in the shell test.
    writeFile("C:\\PlcLogic\\visu", "in the way");
    EXPECT_EQ(
        upgrade(plc),
        "upgradelib: Upgrade failed: cannot create folder 'C:\\PlcLogic\\visu'; previous files restored");
    EXPECT_EQ(readFile("C:\\PlcLogic\\zr\\zr.app"), plcApp("1.0"));
    EXPECT_EQ(svc::get("Plc Runtime")->state, svc::kRunning);

    // A runtime that does not start again: the files are new, the failure is reported.
    std::filesystem::remove(onC("C:\\PlcLogic\\visu"));
    // start_error makes the simulated start fail with that code, which the message repeats; the
    // files stay new because the copy itself succeeded.
    ASSERT_TRUE(svc::put({.name = "Plc Runtime", .state = svc::kRunning, .start_error = 1053}));
    EXPECT_EQ(upgrade(plc), "upgradelib: Failed to start service 'Plc Runtime'. Error code: 1053");
    EXPECT_EQ(readFile("C:\\PlcLogic\\zr\\zr.app"), plcApp("2.0"));
    // None of the three failures logs a success line.
    EXPECT_EQ(uptest::joined(), "");
}

TEST_F(FileUpgraders, WriteFilterDecides) {
    writeFile("C:\\ZR-Shell\\ZR-Shell.exe", shellExe("4.0"));
    writeFile("C:\\Updates\\ZR-Shell\\ZR-Shell.exe", shellExe("4.5.7"));
    writeFile("C:\\Updates\\ZR-Shell\\lib\\helper.dll", "helper v2");
    shell_upgradelib::ShellUpgradeLib shell;
    shell.init(config_);
    ASSERT_EQ(check(shell), "");

    // Filter off: nothing to commit.
    writeFilter(false);
    EXPECT_EQ(upgrade(shell), "");
    EXPECT_TRUE(platform::sim::filter_commit_log().empty());

    // Filter on: every changed file and the kept copy are committed.
    writeFilter(true);
    EXPECT_EQ(upgrade(shell), "");
    std::vector<std::string> committed;
    // Volume and path are joined so the records compare with full Windows paths.
    for (const auto& c : platform::sim::filter_commit_log()) committed.push_back(c.volume + c.path);
    // Commits follow the file order, each replaced file followed by its .old copy.
    EXPECT_EQ(committed, (std::vector<std::string>{
                             "C:\\ZR-Shell\\ZR-Shell.exe", "C:\\ZR-Shell\\ZR-Shell.exe.old",
                             "C:\\ZR-Shell\\lib\\helper.dll", "C:\\ZR-Shell\\lib\\helper.dll.old"}));

    // A commit that fails undoes the replacement.
    auto state = *platform::sim::read_filter_state();
    state.failCommit = 5;
    platform::sim::write_filter_state(state);
    writeFile("C:\\Updates\\ZR-Shell\\ZR-Shell.exe", shellExe("4.6"));
    const std::string e = upgrade(shell);
    // rfind(prefix, 0) == 0 is a starts-with test, since the message may go on after the named
    // file.
    EXPECT_EQ(
        e.rfind("upgradelib: Upgrade failed: write filter commit of 'C:\\ZR-Shell\\ZR-Shell.exe' failed", 0),
        0u)
        << e;
    // The exe is back at 4.5.7, the version the previous successful run installed.
    EXPECT_EQ(readFile("C:\\ZR-Shell\\ZR-Shell.exe"), shellExe("4.5.7"));
}

}  // namespace
