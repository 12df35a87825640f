/*
 * Checks the path layer and the clock. A fixture maps drive D to a fresh temporary tree, and
 * native_path is tested on drive letters, separators and case. drive_root is tested on its
 * environment override and its default. tick_ms is tested as its source is swapped in and out.
 */
#include "platform/os/clock.h"
#include "platform/os/paths.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class DriveMap : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("vn_paths_" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "d" / "Varnolt" / "Data");
        // Set after the folders exist, because case-insensitive matches are resolved against real
        // directory names on disk.
        platform::set_drive_root('D', (root_ / "d").string());
    }
    void TearDown() override {
        // Cleared before the tree is deleted, so the mapping does not outlive the folder it points
        // at.
        platform::set_drive_root('D', "");
        fs::remove_all(root_);
    }
    fs::path root_;
};

TEST_F(DriveMap, MapsDrivesSeparatorsAndCase) {
    const std::string d = (root_ / "d").string();
    struct Case {
        const char* in;
        std::string out;
    } cases[] = {
        {"D:\\Varnolt\\Data\\x.data", d + "/Varnolt/Data/x.data"},
        {"d:/varnolt/data/x.data", d + "/Varnolt/Data/x.data"},   // case-insensitive match
        {"D:/VARNOLT\\new\\y", d + "/Varnolt/new/y"},             // missing parts keep their case
        {"D:\\", d + "/"},
        {"Logs/a.log", "Logs/a.log"},
        {"Logs\\a.log", "Logs/a.log"},
        {"/tmp", "/tmp"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::native_path(c.in), c.out) << c.in;
}

TEST(DriveDefaults, EnvironmentAndDefaultRoot) {
    ::unsetenv("ZR_DRIVE_C");
    // With the variable unset, the root falls back to the relative "drives/" plus the lower-case
    // letter.
    EXPECT_EQ(platform::drive_root('c'), "drives/c");
    ::setenv("ZR_DRIVE_C", "/srv/c/", 1);
    // The upper-case letter reads the same ZR_DRIVE_C variable, and the trailing slash of
    // "/srv/c/" is dropped.
    EXPECT_EQ(platform::drive_root('C'), "/srv/c");
    EXPECT_EQ(platform::native_path("C:\\Updates\\fw.pkg"), "/srv/c/Updates/fw.pkg");
    ::unsetenv("ZR_DRIVE_C");
}

TEST(Clock, TestSourceReplacesAndRestores) {
    platform::set_tick_source([] { return uint64_t{42}; });
    EXPECT_EQ(platform::tick_ms(), 42u);
    platform::set_tick_source({});
    // With the source cleared this is the real clock again, so it cannot be the stubbed 42, and a
    // later read must not be earlier.
    const auto a = platform::tick_ms();
    EXPECT_GE(platform::tick_ms(), a);
    EXPECT_NE(a, 42u);
}

}  // namespace
