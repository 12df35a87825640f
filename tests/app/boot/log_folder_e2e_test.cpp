// The log folder at start-up: one the program cannot write is said; and a start with sudo in an
// operator's folder makes everything there as the operator, so the operator's next start writes
// the log, reads the keys and receives jobs.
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

// A start with sudo in an operator's folder acts there as the operator: everything it makes
// (the log, the key file, the settings, the job store) is the operator's, so the operator's next
// start writes them all; a file closed to the operator is closed to it too: said and left alone.
TEST(LogFolder, AStartWithSudoInAnOperatorsFolderLeavesNothingClosedToTheOperator) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (a start with sudo)";
    boottest::TempWorkspace ws;
    constexpr uid_t kOperator = boottest::kOperatorUid;
    constexpr gid_t kOperatorGroup = boottest::kOperatorGid;
    for (const auto& folder : {ws.path(), ws.drive()})
        ASSERT_EQ(::chown(folder.c_str(), kOperator, kOperatorGroup), 0);
    const std::filesystem::path closed = ws.path() / "Settings.par";
    std::ofstream(closed) << "Settings.Layout.MediaWidth=1500\n";
    ASSERT_EQ(::chown(closed.c_str(), 4555, 4555), 0);
    ASSERT_EQ(::chmod(closed.c_str(), 0600), 0);
    // Root's group's file: closed to the operator, so closed to the program too (root's own
    // groups are not the operator's).
    const std::filesystem::path rootGroups = ws.path() / "ZRF.par";
    std::ofstream(rootGroups) << "ZRF.ServicePassword=\n";
    ASSERT_EQ(::chown(rootGroups.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(rootGroups.c_str(), 0640), 0);
    const std::string store = "ZR_DRIVE_D=" + (ws.path() / "drives" / "d").string();
    const auto run = [&](uid_t uid, gid_t gid) {
        boottest::VarnoltChild child(ws.path().string(),
                                     {"-headless", "-no_printer", "-rip_port:0", "-http_port:0"}, {store},
                                     nullptr, uid, gid);
        EXPECT_TRUE(child.started());
        EXPECT_TRUE(child.WaitLine("web pages on http://", 30s)) << child.Output();
        EXPECT_EQ(child.Stop(SIGTERM, 30s), std::optional<int>(0)) << child.Output();
        return child.Output();
    };

    const std::string said = run(static_cast<uid_t>(-1), static_cast<gid_t>(-1));
    for (const auto& file : {closed, rootGroups})
        EXPECT_NE(said.find("cannot read " + file.string() + ": Permission denied"), std::string::npos) << said;
    EXPECT_NE(said.find("job store in " + ws.path().string()), std::string::npos) << said;
    int made = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(ws.path())) {
        if (e.path() == closed || e.path() == rootGroups) continue;
        struct stat st {};
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kOperator) << e.path();
        EXPECT_EQ(st.st_gid, kOperatorGroup) << e.path();
        ++made;
    }
    EXPECT_GE(made, 10);  // Logs/ and its files, the account and key files, the job store's folders
    struct stat st {};
    ASSERT_EQ(::stat(closed.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4555u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((ws.path() / "varnolt_keys.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    if (const std::string why = boottest::ProgramUnreachableAs(kOperator, kOperatorGroup); !why.empty())
        GTEST_SKIP() << why;
    const std::string operatorSaid = run(kOperator, kOperatorGroup);
    EXPECT_NE(operatorSaid.find("job store in " + ws.path().string()), std::string::npos) << operatorSaid;
    for (const char* unsaid : {"cannot be written", "log folder", "the RIP ports stay closed"})
        EXPECT_EQ(operatorSaid.find(unsaid), std::string::npos) << unsaid << "\n" << operatorSaid;
}

}  // namespace
