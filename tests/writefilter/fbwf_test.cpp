// The file-based filter through the C entry, over the fake filter library and manager program.
#include <dlfcn.h>

#include <fstream>

#include "writefilter_fixture.h"

using namespace wftest;
using platform::sim::FilterSimState;

namespace {

// Every test starts with the file-based kind chosen and the default simulated filter and library
// installed, ready for init.
class FileBasedFilter : public WriteFilterMachine {
  protected:
    void SetUp() override {
        WriteFilterMachine::SetUp();
        useKind(Kind::FileBased);
        installFilter();
    }
};

TEST_F(FileBasedFilter, MissingProcedureFailsInitAndUnloadsTheLibrary) {
    platform::sim::set_filter_system_folder(fake_fbwf_folder("noproc"));
    // A library that loads but lacks a procedure is an error (-1), unlike a missing library, which
    // gives -2.
    EXPECT_EQ(init(), -1);
    EXPECT_EQ(messages(),
              (std::vector<Message>{{"Windows 7 version detected", 0},
                                    {"cannot find procedure 'FbwfFindNext' in library 'fbwflib.dll'", 1}}));
    const std::string lib = fake_fbwf_folder("noproc") + "/libfbwflib.so";
    // RTLD_NOLOAD returns a handle only for a library that is already loaded, so nullptr shows
    // that init unloaded it after the failure.
    EXPECT_EQ(::dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "left loaded";

    platform::sim::set_filter_system_folder(fake_fbwf_folder("nolib"));
    EXPECT_EQ(init(), -2);
    EXPECT_EQ(last_error(), "cannot load library 'fbwflib.dll'");
}

TEST_F(FileBasedFilter, CleanupUnloadsTheLibrary) {
    ASSERT_EQ(init(), 0);
    const std::string lib = fake_fbwf_folder("system") + "/libfbwflib.so";
    void* probe = ::dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(probe, nullptr);
    ::dlclose(probe);
    EXPECT_EQ(zr_writefilterlib_cleanup(), 0);
    EXPECT_EQ(::dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST_F(FileBasedFilter, FilterErrorCodesReachTheCallerInLowerCaseHex) {
    ASSERT_EQ(init(), 0);
    makeFile("Data/a.txt");
    bool b = false;
    const struct {
        // Points at the one failure field a case sets in a fresh FilterSimState, so each written
        // state carries only that case's failure.
        uint32_t FilterSimState::*fail;
        uint32_t code;
        std::function<int32_t()> call;
        const char* text;
    } cases[] = {
        {&FilterSimState::failEnable, 5, zr_writefilterlib_enable,
         "could not enable write filter (error code = 0x5)"},
        {&FilterSimState::failDisable, 0x8007000E, zr_writefilterlib_disable,
         "could not disable write filter (error code = 0x8007000e)"},
        {&FilterSimState::failQuery, 0x1F, [&] { return zr_writefilterlib_get_state(&b, &b); },
         "could not query write filter state (error code = 0x1f)"},
        {&FilterSimState::failCommit, 0xABC, [] { return zr_writefilterlib_commit_file("C:\\Data\\a.txt"); },
         "cannot commit file 'C:\\Data\\a.txt' (error code = 0xabc)"},
    };
    for (const auto& c : cases) {
        FilterSimState s;
        s.*(c.fail) = c.code;
        ASSERT_TRUE(platform::sim::write_filter_state(s));
        EXPECT_EQ(c.call(), -1) << c.text;
        EXPECT_EQ(last_error(), c.text);
    }
    // Not even the failing commit case reaches the commit log.
    EXPECT_TRUE(commits().empty());
}

// Each way a caller may write a path reaches the filter as volume and rest.
TEST_F(FileBasedFilter, CommitPathForms) {
    ASSERT_EQ(init(), 0);
    makeFile("Data/a.txt");
    makeFile("App/Data/b.txt");
    // Relative paths below resolve against C:\App, the App folder in the drive's directory.
    fs::current_path(driveC_ / "App");
    const struct {
        std::string given;
        std::string volume;
        std::string path;
    } cases[] = {
        {"C:\\Data\\a.txt", "C:", "\\Data\\a.txt"},
        {"c:/Data/a.txt", "c:", "\\Data\\a.txt"},    // the volume as written, as the filter takes it
        {"Data/b.txt", "C:", "\\App\\Data\\b.txt"},  // relative to the current directory
        {"..\\Data\\a.txt", "C:", "\\Data\\a.txt"},  // ".." collapsed against it
        {(driveC_ / "Data/a.txt").string(), "C:", "\\Data\\a.txt"},  // the drive's Linux folder
    };
    for (const auto& c : cases) {
        // The log is read before and after each call to find the single new entry that call adds.
        const size_t before = commits().size();
        ASSERT_EQ(zr_writefilterlib_commit_file(c.given.c_str()), 0) << c.given << ": " << last_error();
        ASSERT_EQ(commits().size(), before + 1);
        EXPECT_EQ(commits().back().volume, c.volume) << c.given;
        EXPECT_EQ(commits().back().path, c.path) << c.given;
    }
}

// Each refusal returns -1 with its own text and commits nothing. A drive-relative path and a bare
// server name have no root to skip. D: is not a protected volume, so the filter reports 0xf. The
// 300-character name gets a text of its own instead of a filter code.
TEST_F(FileBasedFilter, CommitRefusals) {
    ASSERT_EQ(init(), 0);
    std::filesystem::create_directories(driveD_ / "jobs");
    std::ofstream(driveD_ / "jobs" / "x.data") << "x";
    const std::string longName = "C:\\" + std::string(300, 'a');
    const struct {
        std::string given;
        std::string text;
    } cases[] = {
        {"C:Data\\a.txt", "PathSkipRoot failed on path 'C:Data\\a.txt'"},
        {"\\\\server", "PathSkipRoot failed on path '\\\\server'"},
        {"D:\\jobs\\x.data", "cannot commit file 'D:\\jobs\\x.data' (error code = 0xf)"},  // not protected
        {longName, "cannot commit file '" + longName + "' (path too long)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zr_writefilterlib_commit_file(c.given.c_str()), -1) << c.given;
        EXPECT_EQ(last_error(), c.text);
    }
    EXPECT_TRUE(commits().empty());
}

TEST_F(FileBasedFilter, ManagerProgramCommitsOnePathArgumentAndReportsItsResult) {
    // The flag sends commits through the manager program instead of the filter library, and the
    // log marks them "manager".
    ASSERT_EQ(init(ZR_WRITEFILTERLIB_COMMIT_WITH_MANAGER), 0);
    makeFile("Data/my file.txt");
    // A blank in the path must not split it, nor quotes add an argument.
    makeFile("Data/a \"b\" c.txt");
    ASSERT_EQ(zr_writefilterlib_commit_file("C:\\Data\\my file.txt"), 0) << last_error();
    ASSERT_EQ(zr_writefilterlib_commit_file("C:\\Data\\a \"b\" c.txt"), 0) << last_error();
    ASSERT_EQ(commits().size(), 2u);
    EXPECT_EQ(commits()[0].via, "manager");
    EXPECT_EQ(commits()[0].path, "\\Data\\my file.txt");
    EXPECT_EQ(commits()[1].path, "\\Data\\a \"b\" c.txt");

    // The program's failure is the caller's failure.
    EXPECT_EQ(zr_writefilterlib_commit_file("C:\\Data\\gone.txt"), -1);
    EXPECT_EQ(last_error(), "cannot commit file 'C:\\Data\\gone.txt' (error code = 0x2)");
}

TEST_F(FileBasedFilter, ManagerProgramMissingIsAFailure) {
    // A system folder with the library but without the program.
    const fs::path sys = root_ / "system";
    fs::create_directories(sys);
    // Only the library is copied, so init still succeeds and the failure first shows at the
    // commit.
    fs::copy_file(fake_fbwf_folder("system") + "/libfbwflib.so", sys / "libfbwflib.so");
    platform::sim::set_filter_system_folder(sys.string());
    ASSERT_EQ(init(ZR_WRITEFILTERLIB_COMMIT_WITH_MANAGER), 0);
    makeFile("Data/a.txt");
    EXPECT_EQ(zr_writefilterlib_commit_file("C:\\Data\\a.txt"), -1);
    EXPECT_EQ(last_error(), "cannot commit file 'C:\\Data\\a.txt' (error code = 0x2)");
    EXPECT_TRUE(commits().empty());
}

}  // namespace
