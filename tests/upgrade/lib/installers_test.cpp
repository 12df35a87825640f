/*
 * Tests the installer-driven upgraders: Meteor, which runs an MSI package through Msiexec, and
 * RTE, which runs setup executables through a configured launcher. It also tests the MSI property
 * reader and RTE version normalisation. The fixtures write a config file, fake packages and
 * versioned executables onto the simulated C: drive, and they replace external programs with
 * logging shell scripts. Each test can then check both the thrown message and the exact command
 * lines recorded by calls(). upgrade() only acts after a successful check(), and the Rte fixture
 * calls init again on every check(), so each check reads the current files afresh.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/os/paths.h"
#include "upgrade/meteor_upgradelib.h"
#include "upgrade/msi_property.h"
#include "upgrade/rte_upgradelib.h"
#include "upgrade/utils.h"
#include "upgrade_fixture.h"

namespace fs = std::filesystem;
using namespace zr::upgradelib;

namespace {

class Installers : public uptest::UpgradeMachine {
  protected:
    // Runs one member function, such as check or upgrade, on the upgrader and returns the thrown
    // UpgradeLibException text, or "" when it returned normally.
    template <typename U>
    std::string run(U& u, void (U::*op)()) {
        try {
            (u.*op)();
        } catch (const UpgradeLibException& e) {
            return e.what();
        }
        return "";
    }
};

class Meteor : public Installers {
  protected:
    void SetUp() override {
        Installers::SetUp();
        writeConfig(
            R"({"meteor_upgrade": {"install_path": "C:\\Program Files\\Meteor", "update_path": "C:\\Updates\\Meteor",
          "version_name_tag": "ProductVersion", "files_to_update": ["Engine Setup.msi"]}})");
        // Windows path of the package; onC maps it onto the simulated drive, and the blank in its
        // name must survive into the installer call.
        package_ = "C:\\Updates\\Meteor\\Engine Setup.msi";
    }
    std::string package_;
};

TEST_F(Meteor, PackageVersionAgainstTheInstalledEngine) {
    struct Case {
        const char* package;           // ProductVersion of the package
        const char* property;          // the property the package has
        std::vector<uint16_t> engine;  // installed PrintEngine.dll version, empty: none
        std::string error;
    } cases[] = {
        {"2.10.3", "ProductVersion", {}, ""},
        {"2.10.3", "ProductVersion", {2, 9, 0, 0}, ""},
        {"2.9.0.0", "ProductVersion", {2, 9, 0, 0}, "upgradelib: No upgrade to do for METEOR component"},
        {"2.8", "ProductVersion", {2, 9, 0, 0}, "upgradelib: No upgrade to do for METEOR component"},
        {"2.10.3",
         "OtherVersion",
         {},
         "upgradelib: No version tag found in the principal binary 'C:\\Updates\\Meteor\\Engine Setup.msi' "
         "in the list of files to update."},
    };
    for (const Case& c : cases) {
        fs::remove_all(onC("C:\\Program Files"));
        fs::remove_all(onC(package_));
        uptest::writeMsi(onC(package_), c.property, c.package);
        if (!c.engine.empty())
            uptest::writeVersionedExe(onC("C:\\Program Files\\Meteor\\PrintEngine.dll"), c.engine[0],
                                      c.engine[1], c.engine[2], c.engine[3]);
        meteor_upgradelib::MeteorUpgradeLib meteor;
        meteor.init({METEOR, &uptest::record});
        EXPECT_EQ(run(meteor, &meteor_upgradelib::MeteorUpgradeLib::check), c.error) << c.package;
    }
}

TEST_F(Meteor, PropertyNameCannotChangeTheQuery) {
    uptest::writeMsi(onC(package_), "ProductVersion", "2.1");
    const std::string pkg = onC(package_).string();
    // Both rows written by writeMsi read back, so lookups reach more than the tag property.
    EXPECT_EQ(msi::readProperty(pkg, "ProductVersion"), "2.1");
    EXPECT_EQ(msi::readProperty(pkg, "Manufacturer"), "Head drivers");
    // Names holding quotes or a second condition are looked up as literal names and find nothing,
    // as do a missing property and a package file that does not exist.
    for (const char* name : {"x' OR '1'='1", "ProductVersion' OR `Property`='Manufacturer", "Missing"})
        EXPECT_EQ(msi::readProperty(pkg, name), "") << name;
    EXPECT_EQ(msi::readProperty((root_ / "none.msi").string(), "ProductVersion"), "");
}

TEST_F(Meteor, InstallerRunAndItsResult) {
    meteor_upgradelib::MeteorUpgradeLib meteor;
    meteor.init({METEOR, &uptest::record});
    // With no package the check fails but leaves the update folder created.
    EXPECT_EQ(run(meteor, &meteor_upgradelib::MeteorUpgradeLib::check),
              "upgradelib: No upgrade to do, file: " + package_ + " not exist");
    EXPECT_TRUE(fs::is_directory(onC("C:\\Updates\\Meteor")));
    // A failed check does not enable upgrade(); the component appears as its number, 1 for METEOR.
    EXPECT_EQ(run(meteor, &meteor_upgradelib::MeteorUpgradeLib::upgrade),
              "upgradelib: Software component '1' is not upgradable");

    uptest::writeMsi(onC(package_), "ProductVersion", "3.0.1");
    ASSERT_EQ(run(meteor, &meteor_upgradelib::MeteorUpgradeLib::check), "");

    // A failing installer is reported, not logged as success.
    fakeProgram("Msiexec", 67);
    EXPECT_EQ(run(meteor, &meteor_upgradelib::MeteorUpgradeLib::upgrade),
              "upgradelib: Meteor installer failed with result 67 (see meteor_install.log)");
    EXPECT_EQ(uptest::joined(), "");

    fakeProgram("Msiexec", 0);
    EXPECT_EQ(run(meteor, &meteor_upgradelib::MeteorUpgradeLib::upgrade), "");
    EXPECT_EQ(uptest::joined(), "0:upgradelib: Meteor updated successfully\n");
    // The package path with its blank stays one argument.
    EXPECT_EQ(calls().back(), (std::vector<std::string>{"Msiexec", "/i", onC(package_).string(), "/qb!",
                                                        "/l*v", "meteor_install.log"}));

    // With the write filter on, the installer's changes could not be kept: refused.
    writeFilter(true);
    // The call count taken before the refused run shows that Msiexec was not started.
    const size_t before = calls().size();
    const std::string e = run(meteor, &meteor_upgradelib::MeteorUpgradeLib::upgrade);
    EXPECT_EQ(e.rfind("upgradelib: The write filter is on", 0), 0u) << e;
    EXPECT_EQ(calls().size(), before);
}

TEST_F(Meteor, UpdateManifestGuardsThePackage) {
    uptest::writeMsi(onC(package_), "ProductVersion", "3.0.1");
    meteor_upgradelib::MeteorUpgradeLib meteor;
    meteor.init({METEOR, &uptest::record});
    ASSERT_EQ(run(meteor, &meteor_upgradelib::MeteorUpgradeLib::check), "");
    fakeProgram("Msiexec", 0);
    // A manifest next to the package lists a digest that is not the package's, so the upgrade
    // stops before Msiexec runs.
    writeFile("C:\\Updates\\Meteor\\SHA256SUMS", std::string(64, '0') + "  Engine Setup.msi\n");
    EXPECT_EQ(run(meteor, &meteor_upgradelib::MeteorUpgradeLib::upgrade),
              "upgradelib: Update file: " + package_ +
                  " does not match its digest in C:\\Updates\\Meteor\\SHA256SUMS; nothing was changed");
    EXPECT_TRUE(calls().empty());
    // sha256sum writes the package's real digest in the same "<digest>  <name>" layout; afterwards
    // the upgrade passes and runs the installer exactly once.
    ASSERT_EQ(std::system(("cd '" + onC("C:\\Updates\\Meteor").string() +
                           "' && sha256sum 'Engine Setup.msi' > SHA256SUMS")
                              .c_str()),
              0);
    EXPECT_EQ(run(meteor, &meteor_upgradelib::MeteorUpgradeLib::upgrade), "");
    EXPECT_EQ(calls().size(), 1u);
}

class Rte : public Installers {
  protected:
    void SetUp() override {
        Installers::SetUp();
        // executable_version_check names SysTray.exe under the install path, the file that
        // installed() writes with the installed version.
        writeConfig(R"({"rte_upgrade": {"install_path": "C:\\Rte", "executable_version_check": "SysTray.exe",
          "update_path": "C:\\Updates\\Rte", "version_name_tag": "KernelVersion"}})");
        fakeProgram("winrun", 0,
                    "code=$(cat \"" + (root_ / "codes").string() +
                        "/$(basename \"$1\")\" 2>/dev/null || echo 0)\nexit $code");
        ::setenv(utils::kWindowsLauncherSetting, "winrun", 1);
        fs::create_directories(root_ / "codes");
    }
    void TearDown() override {
        ::unsetenv(utils::kWindowsLauncherSetting);
        Installers::TearDown();
    }
    // Writes one setup into the update folder with the given file version, makes it executable and
    // stores, under its file name, the exit code the launcher returns for it. A shell exit status
    // keeps only eight bits, so codes above 255 must be passed reduced.
    void setup(const std::string& name, uint16_t a, uint16_t b, uint16_t c, uint16_t d, int exitCode = 0) {
        const fs::path p = onC("C:\\Updates\\Rte\\" + name);
        uptest::writeVersionedExe(p, a, b, c, d);
        fs::permissions(p, fs::perms::owner_all);
        std::ofstream(root_ / "codes" / name) << exitCode;
    }
    // Without this file the RTE tests run as a first install.
    void installed(uint16_t a, uint16_t b, uint16_t c, uint16_t d) {
        uptest::writeVersionedExe(onC("C:\\Rte\\SysTray.exe"), a, b, c, d);
    }
    // init runs before every check, so each call starts from the config file and folders as they
    // are now; upgrade() reuses the state left by the last check.
    std::string check() {
        rte_.init({RTE, &uptest::record});
        return run(rte_, &rte_upgradelib::RteUpgradeLib::check);
    }
    std::string upgrade() { return run(rte_, &rte_upgradelib::RteUpgradeLib::upgrade); }
    rte_upgradelib::RteUpgradeLib rte_;
};

TEST(RteVersions, SetupVersionsAreNormalised) {
    // The third part holds two two-digit numbers: 1730 becomes 17.30, and the fourth part 0 is
    // dropped, matching an installed version 3.5.17.30. Bad input gives an error text as the
    // result instead of a throw.
    EXPECT_EQ(rte_upgradelib::normalizeSetupVersion(L"3.5.1730.0"), L"3.5.17.30");
    EXPECT_EQ(rte_upgradelib::normalizeSetupVersion(L"3.5.17.30.1"), L"Invalid version format");
    EXPECT_EQ(rte_upgradelib::normalizeSetupVersion(L"3.5.173.0"), L"Invalid format for third part");
    EXPECT_EQ(rte_upgradelib::normalizeSetupVersion(L""), L"Invalid version format");
}

TEST_F(Rte, UpdateFolderStates) {
    // The first check creates the missing update folder and fails, asking for the setups to be
    // copied in.
    EXPECT_EQ(
        check(),
        "upgradelib: C:\\Updates\\Rte directory created. Copy new and installed setups before procede.");
    EXPECT_TRUE(fs::is_directory(onC("C:\\Updates\\Rte")));

    // Three setups of one version, with nothing installed, are refused by the check.
    for (const char* name :
         {"CODESYS Control RTE 1.exe", "CODESYS Control RTE 2.exe", "CODESYS Control RTE 3.exe"})
        setup(name, 3, 5, 1730, 0);
    EXPECT_EQ(check(),
              "upgradelib: 'C:\\Updates\\Rte' directory must contain the currently installed and update "
              "setup files.");
    // The failed check forgot the configuration: an upgrade now finds nothing to work on.
    EXPECT_EQ(upgrade(), "upgradelib: Software component '3' is not upgradable");

    // A plain file where the folder belongs gets its own message and is left in place.
    fs::remove_all(onC("C:\\Updates\\Rte"));
    writeFile("C:\\Updates\\Rte", "a file");
    EXPECT_EQ(check(),
              "upgradelib: C:\\Updates\\Rte is not a directory. Delete it, will be created automatically.");
}

TEST_F(Rte, FirstInstallRunsOnlyTheNewestSetup) {
    setup("CODESYS Control RTE 3.5.16.exe", 3, 5, 1620, 0);
    setup("CODESYS Control RTE 3.5.17.exe", 3, 5, 1730, 0, 45);  // 301 as this system's exit status
    setup("Helper tool.exe", 9, 0, 1000, 0);                     // not a setup: never chosen
    EXPECT_EQ(check(), "");
    EXPECT_EQ(upgrade(), "");
    ASSERT_EQ(calls().size(), 1u);
    // The response file rte_installer.iss comes from the module's directory as a native path,
    // joined to /f1 with no blank.
    const std::string folder = platform::native_path(utils::getModuleDirectory());
    EXPECT_EQ(calls()[0], (std::vector<std::string>{
                              "winrun", onC("C:\\Updates\\Rte\\CODESYS Control RTE 3.5.17.exe").string(),
                              "/s", "/x", "/f1" + folder + "/rte_installer.iss"}));
    // Exit status 45 still counts as success; it adds the restart line before the plain success
    // line.
    EXPECT_EQ(uptest::joined(),
              "0:upgradelib: Rte updated successfully. A restart is required.\n0:upgradelib: Rte updated "
              "successfully\n");
}

TEST_F(Rte, UpgradeUninstallsTheInstalledVersionFirst) {
    installed(3, 5, 16, 20);
    setup("CODESYS Control RTE 3.5.16.exe", 3, 5, 1620, 0);
    setup("CODESYS Control RTE 3.5.17.exe", 3, 5, 1730, 0);
    EXPECT_EQ(check(), "");
    EXPECT_EQ(upgrade(), "");
    ASSERT_EQ(calls().size(), 2u);
    EXPECT_EQ(calls()[0][1], onC("C:\\Updates\\Rte\\CODESYS Control RTE 3.5.16.exe").string());
    EXPECT_EQ(calls()[0][4].substr(calls()[0][4].rfind('/')), "/rte_uninstaller.iss");
    EXPECT_EQ(calls()[1][1], onC("C:\\Updates\\Rte\\CODESYS Control RTE 3.5.17.exe").string());
    // Both setups exit 0, so only the plain success line is logged.
    EXPECT_EQ(uptest::joined(), "0:upgradelib: Rte updated successfully\n");
}

TEST_F(Rte, RefusalsAndFailures) {
    // Equal versions: nothing to do, and the configuration is forgotten.
    installed(3, 5, 17, 30);
    setup("CODESYS Control RTE 3.5.17.exe", 3, 5, 1730, 0);
    EXPECT_EQ(check(), "upgradelib: No upgrade to do for RTE component");
    // A lower setup is no upgrade either.
    installed(3, 5, 18, 10);
    EXPECT_EQ(check(), "upgradelib: No upgrade to do for RTE component");

    // The installed version's setup is missing: nothing is run.
    installed(3, 5, 16, 20);
    // The check passes because a newer setup exists; the missing uninstall setup is found only by
    // upgrade(), before anything runs.
    EXPECT_EQ(check(), "");
    EXPECT_EQ(upgrade(),
              "upgradelib: Setup to Uninstall the current '3.5.16.20' version not presente in "
              "'C:\\Updates\\Rte' directory.");
    EXPECT_TRUE(calls().empty());

    // An uninstall that needs rights we lack: said, and nothing is installed over it.
    setup("CODESYS Control RTE 3.5.16.exe", 3, 5, 1620, 0, 740 & 0xFF);
    EXPECT_EQ(check(), "");
    const std::string e = upgrade();
    EXPECT_EQ(
        e.rfind("upgradelib: Uninstall setup 'C:\\Updates\\Rte\\CODESYS Control RTE 3.5.16.exe' failed", 0),
        0u)
        << e;
    EXPECT_EQ(uptest::joined(), "1:upgradelib: Required administrator rights.\n");
    EXPECT_EQ(calls().size(), 1u);

    // A failing installation is reported.
    setup("CODESYS Control RTE 3.5.16.exe", 3, 5, 1620, 0, 0);
    setup("CODESYS Control RTE 3.5.17.exe", 3, 5, 1730, 0, 3);
    EXPECT_EQ(check(), "");
    // The uninstall now exits 0, so the install setup runs and its code 3 is reported.
    EXPECT_EQ(upgrade(),
              "upgradelib: Setup 'C:\\Updates\\Rte\\CODESYS Control RTE 3.5.17.exe' failed with result 3");

    // A major version of 8 or more is still newer.
    fs::remove(onC("C:\\Updates\\Rte\\CODESYS Control RTE 3.5.17.exe"));
    setup("CODESYS Control RTE 9.exe", 9, 0, 1000, 0);
    EXPECT_EQ(check(), "");
}

}  // namespace
