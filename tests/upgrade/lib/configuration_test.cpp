/*
 * Tests how each upgrader reads, and when missing creates, upgrade_configuration.json in the
 * current directory. make() maps a Component to its upgrader class, and initError runs that
 * upgrader's init and turns a thrown exception into its text. The tests cover the file's path and
 * the defaults written when it is missing, the first bad key each section reports, a syntax error
 * that every reader refuses and none rewrites, the automatic kind's need for an existing file, and
 * a current directory that no longer exists.
 */
#include "upgrade/configuration.h"

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <fstream>
#include <memory>

#include "upgrade/automatic_upgradelib.h"
#include "upgrade/meteor_upgradelib.h"
#include "upgrade/plc_upgradelib.h"
#include "upgrade/rte_upgradelib.h"
#include "upgrade/shell_upgradelib.h"
#include "upgrade/utils.h"
#include "upgrade_fixture.h"

using namespace zr::upgradelib;

namespace {

// AUTOMATIC and any value not listed fall to the automatic upgrader.
std::unique_ptr<IUpgradelib> make(Component kind) {
    switch (kind) {
        case PLC:
            return std::make_unique<plc_upgradelib::PlcUpgradeLib>();
        case METEOR:
            return std::make_unique<meteor_upgradelib::MeteorUpgradeLib>();
        case SHELL:
            return std::make_unique<shell_upgradelib::ShellUpgradeLib>();
        case RTE:
            return std::make_unique<rte_upgradelib::RteUpgradeLib>();
        default:
            return std::make_unique<automatic_upgradelib::AutomaticUpgradeLib>();
    }
}

// The text init failed with, or "" when it succeeded.
std::string initError(Component kind) {
    zr_upgradelib_config_t config{kind, &uptest::record};
    try {
        // The upgrader lives only for this call; a successful init makes the function return "".
        make(kind)->init(config);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

class Configuration : public uptest::UpgradeMachine {};

TEST_F(Configuration, MissingFileIsCreatedWithTheReadersSectionOnly) {
    const std::string path = utils::currentDirectory() + "\\upgrade_configuration.json";
    // The path is the current directory, a backslash and the file name, and the next check
    // requires that it contains no forward slash at all.
    EXPECT_EQ(configuration::filePath(), path);
    EXPECT_EQ(path.find('/'), std::string::npos);

    // The first reader finds no file and writes one that holds only its own section's defaults.
    EXPECT_EQ(initError(SHELL), "");
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(configFile().string(), tree);
    ASSERT_EQ(tree.size(), 1u);
    EXPECT_EQ(tree.get<std::string>("shell_upgrade.install_path"), "C:\\ZR-Shell");
    EXPECT_EQ(tree.get<std::string>("shell_upgrade.version_name_tag"), "InstallerVersion ");
    EXPECT_EQ(tree.get_child("shell_upgrade.files_to_update").size(), 1u);

    // The file is never merged: the next reader finds no section of its own.
    EXPECT_EQ(initError(PLC),
              "upgradelib: Plc install path is empty. Check json configuration file: " + path);

    // Another current directory, another file (the defaults of that reader).
    std::filesystem::create_directories(root_ / "other");
    // A new current directory means a new file path, so the PLC reader finds no file and writes
    // its own defaults: 21 entries to update, beginning with zr\zr.app.
    std::filesystem::current_path(root_ / "other");
    EXPECT_EQ(initError(PLC), "");
    boost::property_tree::read_json((root_ / "other" / "upgrade_configuration.json").string(), tree);
    EXPECT_EQ(tree.get_child("plc_upgrade.files_to_update").size(), 21u);
    EXPECT_EQ(tree.get_child("plc_upgrade.files_to_update").front().second.data(), "zr\\zr.app");
    EXPECT_EQ(tree.get<std::string>("plc_upgrade.service_name"), "CODESYS Control RTE V3");
}

TEST_F(Configuration, BadSectionsNameTheirFirstBadKey) {
    const std::string check = ". Check json configuration file: " + configuration::filePath();
    const std::string shellOk =
        R"("install_path": "C:\\ZR-Shell", "update_path": "C:\\Updates\\ZR-Shell", "version_name_tag": "V ")";
    // Each case writes a whole file and expects the first failing check's text, or "" for success.
    // Wrong JSON types count as empty: an object for update_path and a plain string for
    // files_to_update both fail as empty, while a numeric version_name_tag of 5 is accepted.
    // Entries that climb out of their folder with .. are refused, and a duplicated section is read
    // from its first copy.
    struct Case {
        Component kind;
        std::string json;
        std::string error;  // "" for success
    } cases[] = {
        {SHELL,
         R"({"shell_upgrade": {"install_path": "", "update_path": "x", "version_name_tag": "t", "files_to_update": ["a"]}})",
         "upgradelib: Shell install path is empty" + check},
        {SHELL,
         R"({"shell_upgrade": {"install_path": "C:\\a", "update_path": {"x": "y"}, "version_name_tag": "t", "files_to_update": ["a"]}})",
         "upgradelib: Shell update path is empty" + check},
        {SHELL, "{\"shell_upgrade\": {" + shellOk + R"(, "files_to_update": "ZR-Shell.exe"}})",
         "upgradelib: Shell files to update is empty" + check},
        {SHELL, "{\"shell_upgrade\": {" + shellOk + R"(, "files_to_update": ["..\\..\\Windows\\evil.dll"]}})",
         "upgradelib: Shell files to update entry '..\\..\\Windows\\evil.dll' must name a file inside its "
         "folder" +
             check},
        {SHELL, "{\"shell_upgrade\": {" + shellOk + R"(, "files_to_update": ["ZR-Shell.exe"]}})", ""},
        // A section given twice: the first one counts.
        {SHELL,
         R"({"shell_upgrade": {"install_path": ""}, "shell_upgrade": {)" + shellOk +
             R"(, "files_to_update": ["a"]}})",
         "upgradelib: Shell install path is empty" + check},
        {PLC,
         R"({"plc_upgrade": {"install_path": "C:\\P", "update_path": "C:\\U", "version_name_tag": "T ", "files_to_update": ["zr\\zr.app"], "service_name": ""}})",
         "upgradelib: Plc service name is empty" + check},
        {PLC,
         R"({"plc_upgrade": {"install_path": "C:\\P", "update_path": "C:\\U", "version_name_tag": "T ", "files_to_update": ["zr\\zr.app"], "service_name": "S"}})",
         "upgradelib: Plc process name is empty" + check},
        {METEOR,
         R"({"meteor_upgrade": {"install_path": "C:\\M", "update_path": "C:\\U", "version_name_tag": "ProductVersion", "files_to_update": ["a.msi", "b.msi"]}})",
         "upgradelib: One single Meteor installer is required in files to update" + check},
        {METEOR,
         R"({"meteor_upgrade": {"install_path": "C:\\M", "update_path": "C:\\U", "version_name_tag": "", "files_to_update": ["a.msi"]}})",
         "upgradelib: Meteor version name tag is empty" + check},
        {RTE,
         R"({"rte_upgrade": {"install_path": "C:\\R", "update_path": "C:\\U", "version_name_tag": "K"}})",
         "upgradelib: Executable name for version check not defined" + check},
        {RTE,
         R"({"rte_upgrade": {"install_path": "C:\\R", "executable_version_check": "x.exe", "update_path": "C:\\U", "version_name_tag": 5}})",
         ""},
        {RTE,
         R"({"rte_upgrade": {"install_path": "C:\\R", "executable_version_check": "..\\x.exe", "update_path": "C:\\U", "version_name_tag": "K"}})",
         "upgradelib: Executable name for version check '..\\x.exe' must name a file inside its folder" +
             check},
    };
    // The fixture file is rewritten for each case, and the case's JSON is printed when it fails.
    for (const Case& c : cases) {
        writeConfig(c.json);
        EXPECT_EQ(initError(c.kind), c.error) << c.json;
    }
}

TEST_F(Configuration, SyntaxErrorFailsEveryReaderAndIsNotRepaired) {
    writeConfig("{\"shell_upgrade\": {\"install_path\": ");
    // Every component reader refuses the truncated file with the JSON reader's text, which starts
    // with "Error: ".
    for (Component kind : {PLC, METEOR, SHELL, RTE}) {
        const std::string e = initError(kind);
        EXPECT_EQ(e.rfind("Error: ", 0), 0u) << e;
    }
    // readFile returns an empty string for a path that does not exist.
    EXPECT_EQ(uptest::UpgradeMachine::readFile("C:\\none"), "");
    std::ifstream in(configFile());
    // The broken file is left exactly as written; no reader replaces it with defaults.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"shell_upgrade\": {\"install_path\": ");
}

TEST_F(Configuration, AutomaticNeedsTheFileAndDoesNotCreateIt) {
    // The automatic kind writes no defaults: it fails and leaves no file behind, and an empty
    // object is enough for it to pass.
    EXPECT_EQ(initError(AUTOMATIC),
              "upgradelib: Input json file not exist create it in " + configuration::filePath());
    EXPECT_FALSE(std::filesystem::exists(configFile()));
    writeConfig("{}");
    EXPECT_EQ(initError(AUTOMATIC), "");
}

TEST_F(Configuration, DeletedCurrentDirectoryFailsEveryReaderAndWritesNothing) {
    // With the current directory deleted, the file must not land at the filesystem root; a file
    // already there before the test is left alone.
    const std::filesystem::path atRoot = "/upgrade_configuration.json";
    const bool wasAtRoot = std::filesystem::exists(atRoot);
    std::filesystem::create_directories(root_ / "gone");
    std::filesystem::current_path(root_ / "gone");
    std::filesystem::remove(root_ / "gone");
    // All five kinds fail with the same text.
    for (Component kind : {PLC, METEOR, SHELL, RTE, AUTOMATIC})
        EXPECT_EQ(initError(kind),
                  "upgradelib: Current directory not found. Json configuration file cannot be placed");
    if (!wasAtRoot) {
        EXPECT_FALSE(std::filesystem::exists(atRoot));
        // Removes the file if the expectation above failed, so nothing is left at the root.
        std::filesystem::remove(atRoot);
    }
}

}  // namespace
