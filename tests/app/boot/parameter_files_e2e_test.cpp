// The parameter files (".par", one a group, in the working folder) as the program itself reads
// and writes them: a file it cannot read is said and left alone, a damaged one is said and kept
// until one of its values changes, and a file written in place of another keeps its owner and
// mode, the service password's file (ZRF.par) being its owner's alone.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "boot_fixture.h"
#include "tests/support/varnolt_child.h"
#include "tools/simpeers/sim_controller.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string ReadAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteAll(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

struct Owner {
    uid_t uid;
    gid_t gid;
    mode_t mode;
};

Owner OwnerOf(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return {static_cast<uid_t>(-1), static_cast<gid_t>(-1), 0};
    return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

const std::vector<std::string> kArgs = {"-headless", "-no_printer", "-rip_port:0", "-http_port:0"};

// The program started in the workspace (as `user` when given), up until its web pages are
// served, then ended with SIGTERM; what it said on stderr.
std::string StartAndStop(const boottest::TempWorkspace& ws, const passwd* user = nullptr) {
    boottest::VarnoltChild child(ws.path().string(), kArgs, {"ZR_DRIVE_D=" + ws.drive().string()}, nullptr,
                                 user ? user->pw_uid : static_cast<uid_t>(-1),
                                 user ? user->pw_gid : static_cast<gid_t>(-1));
    EXPECT_TRUE(child.started());
    EXPECT_TRUE(child.WaitLine("web pages on http://127.0.0.1:", 30s)) << child.Output();
    EXPECT_EQ(child.Stop(SIGTERM, 30s), std::optional<int>(0)) << child.Output();
    return child.Output(true);
}

// The workspace handed to `user`, as an operator's working folder.
void GiveTo(const boottest::TempWorkspace& ws, const passwd* user) {
    for (const fs::path& folder : {ws.path(), ws.drive()})
        ASSERT_EQ(::chown(folder.c_str(), user->pw_uid, user->pw_gid), 0) << folder;
}

// As after one start with sudo: both files root's, 0600. The operator's start and stop changes
// nothing: each is said with its path and the reason, and neither is written with the defaults
// (which would turn the service log-in back on and lose the media width).
TEST(ParameterFiles, FilesAnotherUserCannotReadAreSaidAndLeftAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the program as another user";
    passwd account{};
    account.pw_uid = boottest::kOperatorUid;
    account.pw_gid = boottest::kOperatorGid;
    const passwd* operatorUser = &account;
    if (const std::string why = boottest::ProgramUnreachableAs(operatorUser->pw_uid, operatorUser->pw_gid);
        !why.empty())
        GTEST_SKIP() << why;
    boottest::TempWorkspace ws;
    GiveTo(ws, operatorUser);
    const std::vector<std::pair<std::string, std::string>> files = {
        {"ZRF.par", "ZRF.ServicePassword=\n"}, {"Settings.par", "Settings.Layout.MediaWidth=1500\n"}};
    for (const auto& [name, text] : files) {
        WriteAll(ws.path() / name, text);
        ASSERT_EQ(::chmod((ws.path() / name).c_str(), 0600), 0);
    }

    const std::string err = StartAndStop(ws, operatorUser);
    for (const auto& [name, text] : files) {
        const fs::path file = ws.path() / name;
        EXPECT_NE(err.find("cannot read " + file.string() + ": Permission denied"), std::string::npos)
            << name << "\n"
            << err;
        EXPECT_EQ(ReadAll(file), text) << name;
        const Owner o = OwnerOf(file);
        EXPECT_EQ(o.uid, 0u) << name;
        EXPECT_EQ(o.mode, 0600u) << name;
    }
}

// A Settings.par the program can read but not use whole: what is wrong is said with the line
// (a bounded number of lines), and the file is kept byte for byte over a start and a stop.
TEST(ParameterFiles, DamagedFileIsSaidAndKept) {
    std::mt19937 rng(81);
    std::string noise(4000, '\0');
    for (char& c : noise) c = static_cast<char>(rng() & 0xff);
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> said;
    };
    const std::vector<Case> cases = {
        {"a number beyond the range",
         "Settings.Layout.MediaWidth=99999999999999999999\n",
         {"Settings.par line 1: Settings.Layout.MediaWidth=99999999999999999999 is out of its range (10 to "
          "1800); "
          "0 is used"}},
        {"a value out of the range after a good one",
         "Settings.Layout.MediaWidth=0\nSettings.Nesting.Xspacing=5000\n",
         {"Settings.par line 2: Settings.Nesting.Xspacing=5000 is out of its range (0 to 3200); 10 is used"}},
        {"no number",
         "Settings.OutQ.ViewMode=two\n",
         {"line 1: Settings.OutQ.ViewMode=two is not a number; 0 is used"}},
        {"no value, where 0 would fit the range",
         "Settings.Layout.Grid=\nSettings.Nesting.Xspacing=\n",
         {"Settings.par line 1: Settings.Layout.Grid= has no value; 0 is used",
          "Settings.par line 2: Settings.Nesting.Xspacing= has no value; 10 is used"}},
        {"random bytes", noise, {"not a \"name=value\" line", "more lines that cannot be used"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        boottest::TempWorkspace ws;
        WriteAll(ws.path() / "Settings.par", c.text);
        const std::string err = StartAndStop(ws);
        for (const std::string& s : c.said) EXPECT_NE(err.find(s), std::string::npos) << s << "\n" << err;
        EXPECT_NE(err.find("Settings.par is left as it is"), std::string::npos) << err;
        // Said within bounds: a few lines, never one for each bad line.
        size_t lines = 0;
        for (size_t at = err.find("Settings.par"); at != std::string::npos;
             at = err.find("Settings.par", at + 1))
            ++lines;
        EXPECT_LE(lines, 8u) << err;
        EXPECT_EQ(ReadAll(ws.path() / "Settings.par"), c.text);
    }
}

// Run as root in an operator's folder: the service password's file, new, is written for the
// folder's owner alone; a Settings.par of the operator's, rewritten when the controller gives
// the media width, stays the operator's with its mode.
TEST(ParameterFiles, FilesWrittenKeepTheirOwnerAndTheSecretOneIsClosed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to write files in another user's folder";
    passwd account{};
    account.pw_uid = boottest::kOperatorUid;
    account.pw_gid = boottest::kOperatorGid;
    const passwd* operatorUser = &account;
    if (const std::string why = boottest::ProgramUnreachableAs(operatorUser->pw_uid, operatorUser->pw_gid);
        !why.empty())
        GTEST_SKIP() << why;
    boottest::TempWorkspace ws;
    GiveTo(ws, operatorUser);
    const fs::path settings = ws.path() / "Settings.par";
    WriteAll(settings, "Settings.Layout.MediaWidth=0\n");
    ASSERT_EQ(::chown(settings.c_str(), operatorUser->pw_uid, operatorUser->pw_gid), 0);
    ASSERT_EQ(::chmod(settings.c_str(), 0640), 0);

    sim::SimController::Options options;
    options.info.media_width_mm = 1200;
    sim::SimController sim(options);
    ASSERT_TRUE(sim.start());
    {
        boottest::VarnoltChild child(
            ws.path().string(),
            {"-headless", "-ip:127.0.0.1", "-printer_port:" + std::to_string(sim.port_base()), "-rip_port:0",
             "-http_port:0"},
            {"ZR_DRIVE_D=" + ws.drive().string()});
        ASSERT_TRUE(child.started());
        EXPECT_TRUE(sim.waitBootConnections(1, 30s)) << child.Output();
        // The width the controller gave is written by the saver (or at the end at the latest).
        for (int i = 0; i < 300 && ReadAll(settings).find("MediaWidth=1200") == std::string::npos; ++i)
            std::this_thread::sleep_for(100ms);
        EXPECT_EQ(child.Stop(SIGTERM, 30s), std::optional<int>(0)) << child.Output();
    }
    sim.stop();
    EXPECT_NE(ReadAll(settings).find("Settings.Layout.MediaWidth=1200\n"), std::string::npos)
        << ReadAll(settings);
    const Owner s = OwnerOf(settings);
    EXPECT_EQ(s.uid, operatorUser->pw_uid);
    EXPECT_EQ(s.mode, 0640u);
    const Owner z = OwnerOf(ws.path() / "ZRF.par");
    EXPECT_EQ(z.uid, operatorUser->pw_uid) << "a new file takes its folder's owner";
    EXPECT_EQ(z.mode, 0600u) << "ZRF.par holds the service password";
}

// A parameter file that cannot be written (a full disk) is said on stderr with its path and the
// reason when its first save fails, not only in the log, and once more at the end, where the
// changes it could not take are lost; the file keeps what it held.
TEST(ParameterFiles, AFileThatCannotBeWrittenIsSaid) {
    const std::string shim = std::string(VARNOLT_BINARY_DIR) + "/tools/fault-shim/libfault-shim.so";
    if (!fs::exists(shim)) GTEST_SKIP() << "fault shim not built";
    boottest::TempWorkspace ws;
    const fs::path settings = ws.path() / "Settings.par";
    WriteAll(settings, "Settings.Layout.MediaWidth=0\n");
    sim::SimController::Options options;
    options.info.media_width_mm = 1200;  // the controller's width: a change the saver writes
    sim::SimController sim(options);
    ASSERT_TRUE(sim.start());
    // A sanitizer runtime would otherwise refuse to come after the preloaded library.
    std::string asan = "verify_asan_link_order=0";
    if (const char* a = std::getenv("ASAN_OPTIONS")) asan = std::string(a) + ":" + asan;
    {
        boottest::VarnoltChild child(
            ws.path().string(),
            {"-headless", "-ip:127.0.0.1", "-printer_port:" + std::to_string(sim.port_base()), "-rip_port:0",
             "-http_port:0"},
            {"ZR_DRIVE_D=" + ws.drive().string(), "LD_PRELOAD=" + shim, "FAULT_SHIM_PATH=*Settings.par*",
             "FAULT_SHIM_OPS=fsync,rename", "ASAN_OPTIONS=" + asan});
        ASSERT_TRUE(child.started());
        EXPECT_TRUE(sim.waitBootConnections(1, 30s)) << child.Output();
        EXPECT_TRUE(child.WaitLine("cannot write " + settings.string() +
                                       ": No space left on device; its changes are kept and written once it can be",
                                   60s))
            << child.Output();
        EXPECT_EQ(child.Stop(SIGTERM, 30s), std::optional<int>(0)) << child.Output();
        EXPECT_NE(child.Output(true).find("could not be written at the end"), std::string::npos) << child.Output();
    }
    sim.stop();
    EXPECT_EQ(ReadAll(settings), "Settings.Layout.MediaWidth=0\n");
}

}  // namespace
