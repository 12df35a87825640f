// The log folder at start-up: one the program cannot write is said, and one it makes as root in
// an operator's folder is the operator's, as the key file it makes there, so the operator's next
// start goes on writing the log and reads the keys.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "boot_fixture.h"
#include "tests/support/varnolt_child.h"

namespace {

using namespace std::chrono_literals;

// Runs the program in the workspace until its web pages are up, then ends it; its output.
std::string StartAndStop(const boottest::TempWorkspace& ws) {
    boottest::VarnoltChild child(ws.path().string(),
                                 {"-headless", "-no_printer", "-rip_port:0", "-http_port:0"},
                                 {"ZR_DRIVE_D=" + ws.drive().string()});
    EXPECT_TRUE(child.started());
    EXPECT_TRUE(child.WaitLine("web pages on http://", 30s)) << child.Output();
    EXPECT_EQ(child.Stop(SIGTERM, 30s), std::optional<int>(0)) << child.Output();
    return child.Output(true);
}

TEST(LogFolder, OneThatCannotBeWrittenIsSaid) {
    boottest::TempWorkspace ws;
    std::ofstream(ws.path() / "Logs") << "not a folder";
    const std::string said = StartAndStop(ws);
    EXPECT_NE(said.find("the log folder " + ws.path().string() + "/Logs cannot be written: "),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("the log stays in memory"), std::string::npos) << said;
}

TEST(LogFolder, MadeByRootInAnOperatorsFolderItAndTheKeyFileAreTheOperators) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (a start with sudo)";
    boottest::TempWorkspace ws;
    constexpr uid_t kOperator = 4321;
    constexpr gid_t kOperatorGroup = 4322;
    ASSERT_EQ(::chown(ws.path().c_str(), kOperator, kOperatorGroup), 0);
    const std::string said = StartAndStop(ws);
    EXPECT_EQ(said.find("log folder"), std::string::npos) << said;
    int files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(ws.path() / "Logs")) {
        struct stat st {};
        ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kOperator) << e.path();
        EXPECT_EQ(st.st_gid, kOperatorGroup) << e.path();
        ++files;
    }
    struct stat folder {};
    ASSERT_EQ(::stat((ws.path() / "Logs").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_uid, kOperator);
    EXPECT_GE(files, 1);
    struct stat keys {};
    ASSERT_EQ(::stat((ws.path() / "varnolt_keys.json").c_str(), &keys), 0);
    EXPECT_EQ(keys.st_uid, kOperator);
    EXPECT_EQ(keys.st_mode & 07777, 0600u);
}

}  // namespace
