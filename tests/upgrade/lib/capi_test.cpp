/*
 * Tests the upgrade library's C API: its fixed texts, the init and cleanup rules around the one
 * global instance, the state a failed init leaves, and the null configuration. The fixture calls
 * cleanup in TearDown so no instance carries over into the next test. Each config carries
 * uptest::record as its callback, and joined() renders the recorded lines as level:text.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "upgrade/capi/zr_upgradelib.h"
#include "upgrade/configuration.h"
#include "upgrade/upgradelib.h"
#include "upgrade_fixture.h"

namespace {

class CApi : public uptest::UpgradeMachine {
  protected:
    void TearDown() override {
        zr_upgradelib_cleanup();
        UpgradeMachine::TearDown();
    }
    zr_upgradelib_config_t config(int32_t kind) { return {kind, &uptest::record}; }
};

TEST(CApiTexts, VersionAndLevels) {
    EXPECT_STREQ(zr_upgradelib_version(), "1.0.1");
    const char* names[] = {"Info", "Error", "Warning", "Debug"};
    // Levels 0 to 3 have names; any value below or above that range is Unknown.
    for (int32_t l = 0; l < 4; ++l) EXPECT_STREQ(zr_upgradelib_level_name(l), names[l]);
    EXPECT_STREQ(zr_upgradelib_level_name(4), "Unknown");
    EXPECT_STREQ(zr_upgradelib_level_name(-1), "Unknown");

    zr::upgradelib::UpgradeLibException e("No upgrade to do for RTE component", -1);
    zr::upgradelib::UpgradeLibException copy = e;
    // The exception prefixes its text with "upgradelib: ", and a copy keeps both the text and the
    // code.
    EXPECT_STREQ(copy.what(), "upgradelib: No upgrade to do for RTE component");
    EXPECT_EQ(copy.code, -1);
    try {
        // throwSystemError prints its first argument as four hex digits, so 5 becomes 0x0005, and
        // uses the second argument as the code.
        zr::upgradelib::throwSystemError(5, -7);
    } catch (const zr::upgradelib::UpgradeLibException& s) {
        EXPECT_STREQ(s.what(), "upgradelib: system error 0x0005");
        EXPECT_EQ(s.code, -7);
    }
}

TEST_F(CApi, Lifecycle) {
    const std::string notInit = "1:upgradelib: bad api call (upgradelib library not initialized)\n";
    const zr_upgradelib_config_t shell = config(2);
    // Cleanup with nothing initialised still returns 0.
    EXPECT_EQ(zr_upgradelib_cleanup(), 0);
    EXPECT_EQ(zr_upgradelib_init(&shell), 0);
    EXPECT_EQ(zr_upgradelib_cleanup(), 0);
    uptest::lines().clear();
    EXPECT_EQ(zr_upgradelib_check(), -1);
    EXPECT_EQ(zr_upgradelib_upgrade(), -1);
    // Each call on an uninitialised library returns -1 and logs one level-1 line.
    EXPECT_EQ(uptest::joined(), notInit + notInit);

    // A second init is refused and the first instance keeps working.
    uptest::lines().clear();
    EXPECT_EQ(zr_upgradelib_init(&shell), 0);
    const zr_upgradelib_config_t rte = config(3);
    EXPECT_EQ(zr_upgradelib_init(&rte), -1);
    EXPECT_EQ(zr_upgradelib_upgrade(), -1);
    // Upgrade without a prior check is refused for the first instance, which is still component 2.
    EXPECT_EQ(uptest::joined(),
              "1:upgradelib: bad api call (called zr_upgradelib_init function more than once)\n"
              "1:upgradelib: Software component '2' is not upgradable\n");
    EXPECT_EQ(zr_upgradelib_cleanup(), 0);
    EXPECT_EQ(zr_upgradelib_cleanup(), 0);

    // Re-initialised with another kind, the instance is of that kind (with a file of its own).
    uptest::lines().clear();
    // The shell init's file has no rte section, so it is removed to let the rte init write its own
    // defaults.
    std::filesystem::remove(configFile());
    EXPECT_EQ(zr_upgradelib_init(&rte), 0);
    EXPECT_EQ(zr_upgradelib_upgrade(), -1);
    EXPECT_EQ(uptest::joined(), "1:upgradelib: Software component '3' is not upgradable\n");
    EXPECT_EQ(zr_upgradelib_cleanup(), 0);

    // A kind without upgrader: init succeeds, everything else says so, cleanup empties the slot.
    uptest::lines().clear();
    const zr_upgradelib_config_t odd = config(7);
    const std::string noImpl = "1:upgradelib: bad api call (upgradelib no implementation instance)\n";
    EXPECT_EQ(zr_upgradelib_init(&odd), 0);
    EXPECT_EQ(zr_upgradelib_check(), -1);
    // Cleanup returns -1 here yet still empties the slot, as the not-initialised line that follows
    // shows.
    EXPECT_EQ(zr_upgradelib_cleanup(), -1);
    EXPECT_EQ(zr_upgradelib_check(), -1);
    EXPECT_EQ(uptest::joined(), noImpl + noImpl + notInit);
}

TEST_F(CApi, FailedInitLeavesTheLibraryUninitialised) {
    writeConfig(R"({"meteor_upgrade": {"install_path": ""}})");
    const zr_upgradelib_config_t meteor = config(1);
    // An empty install_path makes init fail, and the message names the configuration file's path.
    EXPECT_EQ(zr_upgradelib_init(&meteor), -1);
    EXPECT_EQ(zr_upgradelib_check(), -1);
    EXPECT_EQ(uptest::joined(),
              "1:upgradelib: Meteor install path is empty. Check json configuration file: " +
                  zr::upgradelib::configuration::filePath() +
                  "\n1:upgradelib: bad api call (upgradelib library not initialized)\n");
    // A syntax error is the JSON reader's text.
    uptest::lines().clear();
    writeConfig("{");
    EXPECT_EQ(zr_upgradelib_init(&meteor), -1);
    ASSERT_EQ(uptest::lines().size(), 1u);
    EXPECT_EQ(uptest::lines()[0].text.rfind("Error: ", 0), 0u);
}

TEST_F(CApi, NullConfigurationIsThePlcWithoutCallback) {
    const zr_upgradelib_config_t quiet{2, nullptr};
    ASSERT_EQ(zr_upgradelib_init(&quiet), 0);
    ASSERT_EQ(zr_upgradelib_cleanup(), 0);
    std::filesystem::remove(configFile());
    // With the file removed, the null configuration writes the PLC defaults; with no callback, the
    // failing upgrade logs nothing.
    EXPECT_EQ(zr_upgradelib_init(nullptr), 0);
    EXPECT_EQ(zr_upgradelib_upgrade(), -1);
    EXPECT_TRUE(uptest::lines().empty());
    // The PLC's defaults were written: the instance is the PLC upgrader.
    std::ifstream in(configFile());
    EXPECT_NE(std::string(std::istreambuf_iterator<char>(in), {}).find("plc_upgrade"), std::string::npos);
}

}  // namespace
