// The framework's wrappers drive the upgrade library (the shared library the framework links)
// in a folder of the test's own.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "frameworklib/app/zrf_app.h"
#include "frameworklib/log/zrf_log.h"
#include "upgrade/capi/zr_upgradelib.h"
#include "upgrade_fixture.h"

namespace {

// Scans every entry written since `from`, WriteCount being a running total, and keeps only texts
// that mention upgradelib, so lines from other parts of the framework are left out; entries
// GetEntry cannot return are skipped.
std::vector<std::string> UpgradeLogSince(uint64_t from) {
    std::vector<std::string> out;
    ZRFlog* log = ZRFlog::Instance();
    for (uint64_t w = from; w < log->WriteCount(); ++w) {
        ZRFlogEntry e{};
        if (log->GetEntry(w, &e) && std::string(e.text).find("upgradelib") != std::string::npos)
            out.push_back(e.text);
    }
    return out;
}

class FrameworkUpgrade : public uptest::UpgradeMachine {
  protected:
    void TearDown() override {
        // Cleanup runs before the fixture's teardown, so a test that stops midway leaves the
        // library uninitialised for the next test.
        app_.UpgradeCleanup();
        UpgradeMachine::TearDown();
    }
    ZRFapp app_;
};

TEST_F(FrameworkUpgrade, WrappersReachTheSharedLibrary) {
    Dl_info info{};
    // dladdr names the loaded object that holds zr_upgradelib_init, and the test requires that
    // object to be the shared library.
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&zr_upgradelib_init), &info), 0);
    EXPECT_NE(std::string(info.dli_fname).find("zr_upgradelib.so"), std::string::npos) << info.dli_fname;
}

TEST_F(FrameworkUpgrade, ShellUpgradeEndToEnd) {
    writeConfig(R"({"shell_upgrade": {"install_path": "C:\\ZR Shell", "update_path": "C:\\Updates\\ZR Shell",
        "version_name_tag": "InstallerVersion ", "files_to_update": ["ZR-Shell.exe", "skins\\Default.skin"]}})");
    // The explicit length 23 keeps the trailing NUL after the 22 visible characters; the plain
    // C-string constructor would drop it.
    writeFile("C:\\ZR Shell\\ZR-Shell.exe", std::string("InstallerVersion 4.5.6\0", 23));
    writeFile("C:\\Updates\\ZR Shell\\ZR-Shell.exe", std::string("InstallerVersion 4.5.7\0", 23));
    writeFile("C:\\Updates\\ZR Shell\\skins\\Default.skin", "skin");
    writeFilter(true);

    const uint64_t mark = ZRFlog::Instance()->WriteCount();
    const zr_upgradelib_config_t config{2, &ZRFapp::UpgradeLog};
    ASSERT_TRUE(app_.UpgradeInit(&config));
    // The refused second init writes nothing to the log: only three upgradelib lines are found
    // below.
    EXPECT_FALSE(app_.UpgradeInit(&config));  // already initialised
    // Running before a check fails and produces the first log line, saying component 2 is not
    // upgradable.
    EXPECT_FALSE(app_.UpgradeRun());          // no check yet
    EXPECT_TRUE(app_.UpgradeCheck());
    EXPECT_TRUE(app_.UpgradeRun());
    EXPECT_FALSE(app_.UpgradeCheck());  // now installed: nothing to do
    EXPECT_EQ(app_.UpgradeCleanup(), 0);
    EXPECT_EQ(app_.UpgradeCleanup(), 0);

    EXPECT_EQ(readFile("C:\\ZR Shell\\ZR-Shell.exe"), std::string("InstallerVersion 4.5.7\0", 23));
    EXPECT_EQ(readFile("C:\\ZR Shell\\skins\\Default.skin"), "skin");
    // With the write filter on, the run leaves three entries in the simulated commit log.
    EXPECT_EQ(platform::sim::filter_commit_log().size(), 3u);
    const auto lines = UpgradeLogSince(mark);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("upgradelib: Software component '2' is not upgradable"), std::string::npos);
    EXPECT_NE(lines[1].find("upgradelib: Shell updated successfully"), std::string::npos);
    EXPECT_NE(lines[2].find("upgradelib: No upgrade to do for SHELL component"), std::string::npos);
}

TEST_F(FrameworkUpgrade, AutomaticUpgradeThroughTheWrappers) {
    writeConfig(R"({"shell_upgrade": {"install_path": "C:\\ZR-Shell", "update_path": "C:\\Updates\\ZR-Shell",
        "version_name_tag": "InstallerVersion ", "files_to_update": ["ZR-Shell.exe"]},
      "meteor_upgrade": {"install_path": "C:\\Meteor", "update_path": "C:\\Updates\\Meteor",
        "version_name_tag": "ProductVersion", "files_to_update": ["engine.msi"]}})");
    writeFile("C:\\Updates\\ZR-Shell\\ZR-Shell.exe", "InstallerVersion 5.0");
    uptest::writeMsi(onC("C:\\Updates\\Meteor\\engine.msi"), "ProductVersion", "2.1");
    // The simulated installer exits with 1, so the meteor step fails after the shell step has
    // succeeded, yet UpgradeRun still returns true.
    fakeProgram("Msiexec", 1);

    const uint64_t mark = ZRFlog::Instance()->WriteCount();
    // Kind 4 handles every section in the file, where kind 2 above covered the shell alone.
    const zr_upgradelib_config_t config{4, &ZRFapp::UpgradeLog};
    ASSERT_TRUE(app_.UpgradeInit(&config));
    EXPECT_TRUE(app_.UpgradeCheck());
    EXPECT_TRUE(app_.UpgradeRun());
    EXPECT_EQ(readFile("C:\\ZR-Shell\\ZR-Shell.exe"), "InstallerVersion 5.0");
    const auto lines = UpgradeLogSince(mark);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("upgradelib: Shell updated successfully"), std::string::npos);
    EXPECT_NE(lines[1].find("Error: upgradelib: Meteor installer failed with result 1"), std::string::npos);
    // The installer was started exactly once, by the meteor step.
    EXPECT_EQ(calls().size(), 1u);
}

}  // namespace
