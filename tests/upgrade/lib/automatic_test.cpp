/*
 * Runs the automatic upgrader, kind 4, through the C API on the fixture's simulated machine. SetUp
 * builds one JSON section string per component, marks the service Plc Runtime as running, places
 * update files and an msi of version 2.0, and makes the fake installer exit with 0. run() joins
 * the chosen sections into the configuration file, then calls init, check, upgrade and cleanup in
 * that order and returns the upgrade's result. uptest::record collects each logged line, and
 * joined() renders those lines as level:text.
 */
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "platform/os/process.h"
#include "platform/os/services.h"
#include "upgrade/capi/zr_upgradelib.h"
#include "upgrade_fixture.h"

namespace svc = platform::services;

namespace {

class Automatic : public uptest::UpgradeMachine {
  protected:
    void SetUp() override {
        UpgradeMachine::SetUp();
        // The PLC section's process_name is this test binary's own file name, a process that runs
        // for the whole test.
        const std::string self = boost::filesystem::path(platform::executable_path()).filename().string();
        meteor_ = R"("meteor_upgrade": {"install_path": "C:\\Meteor", "update_path": "C:\\Updates\\Meteor",
            "version_name_tag": "ProductVersion", "files_to_update": ["engine.msi"]})";
        shell_ = R"("shell_upgrade": {"install_path": "C:\\ZR-Shell", "update_path": "C:\\Updates\\ZR-Shell",
            "version_name_tag": "InstallerVersion ", "files_to_update": ["ZR-Shell.exe"]})";
        plc_ = R"("plc_upgrade": {"install_path": "C:\\PlcLogic", "update_path": "C:\\Updates\\PlcLogic",
            "version_name_tag": "PLC_VERSION_TAG ", "files_to_update": ["zr\\zr.app"], "service_name": "Plc Runtime",
            "process_name": ")" +
               self + "\"}";
        // The rte section gets no files in its update folder and produces no line in any run here.
        rte_ = R"("rte_upgrade": {"install_path": "C:\\Rte", "executable_version_check": "x.exe",
            "update_path": "C:\\Updates\\Rte", "version_name_tag": "K"})";
        ASSERT_TRUE(svc::put({.name = "Plc Runtime", .state = svc::kRunning}));
        uptest::writeMsi(onC("C:\\Updates\\Meteor\\engine.msi"), "ProductVersion", "2.0");
        writeFile("C:\\Updates\\ZR-Shell\\ZR-Shell.exe", "InstallerVersion 4.5.7");
        writeFile("C:\\Updates\\PlcLogic\\zr\\zr.app", "PLC_VERSION_TAG 1.1");
        fakeProgram("Msiexec", 0);
    }
    void TearDown() override {
        zr_upgradelib_cleanup();
        UpgradeMachine::TearDown();
    }
    // Runs the automatic kind over the sections; returns the upgrade's result.
    int32_t run(const std::vector<std::string>& sections) {
        std::string json = "{";
        // Sections after the first get a ", " separator, e.g. two sections a and b give "{a, b}".
        for (size_t i = 0; i < sections.size(); ++i) json += (i ? ", " : "") + sections[i];
        writeConfig(json + "}");
        const zr_upgradelib_config_t config{4, &uptest::record};
        // Every step except the upgrade must return 0; the upgrade's result is handed back for the
        // test to judge.
        EXPECT_EQ(zr_upgradelib_init(&config), 0);
        EXPECT_EQ(zr_upgradelib_check(), 0);
        const int32_t r = zr_upgradelib_upgrade();
        EXPECT_EQ(zr_upgradelib_cleanup(), 0);
        return r;
    }
    std::string meteor_, shell_, plc_, rte_;
};

TEST_F(Automatic, ChecksInFileOrderAndUpgradesInFixedOrder) {
    // The file order is meteor, rte, shell, plc, yet the lines come out plc, shell, meteor: the
    // upgrade order does not follow the file.
    EXPECT_EQ(run({meteor_, rte_, shell_, plc_}), 0);
    EXPECT_EQ(uptest::joined(),
              "0:upgradelib: Plc updated successfully\n"
              "0:upgradelib: Shell updated successfully\n"
              "0:upgradelib: Meteor updated successfully\n");
    EXPECT_EQ(readFile("C:\\ZR-Shell\\ZR-Shell.exe"), "InstallerVersion 4.5.7");
    EXPECT_EQ(readFile("C:\\PlcLogic\\zr\\zr.app"), "PLC_VERSION_TAG 1.1");
    // One installer call, made by the meteor step.
    EXPECT_EQ(calls().size(), 1u);
    // The rte section was left alone: no update folder of its own was made.
    EXPECT_FALSE(exists("C:\\Updates\\Rte"));
}

TEST_F(Automatic, ComponentFailuresAreLinesAndTheRunGoesOn) {
    // The shell is already at the update's version, so its line is an error at level 0; the later
    // components still run and the result stays 0.
    writeFile("C:\\ZR-Shell\\ZR-Shell.exe", "InstallerVersion 4.5.7");
    EXPECT_EQ(run({shell_, plc_, meteor_}), 0);
    EXPECT_EQ(uptest::joined(),
              "0:Error: upgradelib: No upgrade to do for SHELL component\n"
              "0:upgradelib: Plc updated successfully\n"
              "0:upgradelib: Meteor updated successfully\n");

    // Nothing due at all: only error lines, still 0.
    uptest::lines().clear();
    writeFile("C:\\PlcLogic\\zr\\zr.app", "PLC_VERSION_TAG 1.1");
    uptest::writeVersionedExe(onC("C:\\Meteor\\PrintEngine.dll"), 2, 0, 0, 0);
    EXPECT_EQ(run({shell_, plc_, meteor_}), 0);
    EXPECT_EQ(uptest::joined(),
              "0:Error: upgradelib: No upgrade to do for SHELL component\n"
              "0:Error: upgradelib: No upgrade to do for PLC component\n"
              "0:Error: upgradelib: No upgrade to do for METEOR component\n");
}

TEST_F(Automatic, FirstFailingUpgradeEndsTheRun) {
    // This service entry never reaches the stopped state, as the logged timeout shows. The plc
    // step runs first in the fixed order, so its failure ends the run before the shell file is
    // copied or the installer is started.
    ASSERT_TRUE(svc::put({.name = "Plc Runtime", .state = svc::kRunning, .stop_polls = -1}));
    EXPECT_EQ(run({shell_, meteor_, plc_}), 0);
    EXPECT_EQ(uptest::joined(), "0:Error: upgradelib: Service 'Plc Runtime' not stopped in timeout\n");
    EXPECT_FALSE(exists("C:\\ZR-Shell\\ZR-Shell.exe"));
    EXPECT_TRUE(calls().empty());
}

TEST_F(Automatic, WriteFilterOnCommitsFilesAndRefusesTheInstaller) {
    writeFilter(true);
    EXPECT_EQ(run({meteor_, shell_}), 0);
    ASSERT_EQ(uptest::lines().size(), 2u);
    EXPECT_EQ(uptest::lines()[0].text, "upgradelib: Shell updated successfully");
    // With the filter on, the shell file is committed under its path without a drive letter, and
    // the installer step is refused rather than run.
    EXPECT_EQ(uptest::lines()[1].text.rfind("Error: upgradelib: The write filter is on", 0), 0u);
    ASSERT_EQ(platform::sim::filter_commit_log().size(), 1u);
    EXPECT_EQ(platform::sim::filter_commit_log()[0].path, "\\ZR-Shell\\ZR-Shell.exe");
    EXPECT_TRUE(calls().empty());

    // Filter off: both go through, nothing committed.
    uptest::lines().clear();
    writeFilter(false);
    // Removing the installed shell makes it due again for the second run.
    std::filesystem::remove_all(onC("C:\\ZR-Shell"));
    EXPECT_EQ(run({meteor_, shell_}), 0);
    EXPECT_EQ(uptest::joined(),
              "0:upgradelib: Shell updated successfully\n0:upgradelib: Meteor updated successfully\n");
    EXPECT_TRUE(platform::sim::filter_commit_log().empty());
}

TEST_F(Automatic, UnreadableFileIsAnError) {
    writeConfig("{\"shell_upgrade\": ");
    const zr_upgradelib_config_t config{4, &uptest::record};
    // Init succeeds on a truncated file; the upgrade then fails with -1 and a single level-1 line
    // starting with "Error: ".
    ASSERT_EQ(zr_upgradelib_init(&config), 0);
    EXPECT_EQ(zr_upgradelib_upgrade(), -1);
    ASSERT_EQ(uptest::lines().size(), 1u);
    EXPECT_EQ(uptest::lines()[0].level, 1);
    EXPECT_EQ(uptest::lines()[0].text.rfind("Error: ", 0), 0u);
}

}  // namespace
