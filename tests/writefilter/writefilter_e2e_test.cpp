// Whole road: core library up, write-filter library up, a file committed, the filter switched
// on for the next start, a simulated restart, the state read back, and the commit log checked.
#include <dlfcn.h>

#include <algorithm>
#include <fstream>

#include "corelib/capi/zr_corelib.h"
#include "writefilter_fixture.h"

using namespace wftest;

namespace {

class WriteFilterRoad : public WriteFilterMachine,
                        public ::testing::WithParamInterface<std::pair<Kind, int32_t>> {};

TEST_P(WriteFilterRoad, CommitEnableRestartState) {
    const auto [kind, flags] = GetParam();
    useKind(kind);
    installFilter(platform::sim::FilterSimState{false, false});

    ASSERT_TRUE(zr_corelib_init(0));
    ASSERT_EQ(init(flags), 0) << last_error();
    EXPECT_EQ(
        messages().front(),
        (Message{kind == Kind::Unified ? "Windows 10 version detected" : "Windows 7 version detected", 0}));

    makeFile("Updates/fw update.pkg", std::string(1000, 'x'));
    ASSERT_EQ(zr_writefilterlib_commit_file("C:/Updates/fw update.pkg"), 0) << last_error();
    ASSERT_EQ(zr_writefilterlib_enable(), 0) << last_error();
    bool current = true, next = false;
    ASSERT_EQ(zr_writefilterlib_get_state(&current, &next), 0);
    EXPECT_FALSE(current);
    EXPECT_TRUE(next);

    ASSERT_TRUE(platform::sim::filter_restart());
    ASSERT_EQ(zr_writefilterlib_get_state(&current, &next), 0);
    EXPECT_TRUE(current);
    EXPECT_TRUE(next);

    const auto log = commits();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].event, "commit");
    EXPECT_EQ(log[0].via, kind == Kind::Unified ? "wmi" : flags ? "manager" : "library");
    EXPECT_EQ(log[0].volume, "C:");
    EXPECT_EQ(log[0].path, "\\Updates\\fw update.pkg");
    EXPECT_EQ(log[0].size, 1000u);
    EXPECT_EQ(log[1].event, "restart");

    EXPECT_EQ(zr_writefilterlib_cleanup(), 0);
    zr_corelib_cleanup();
}

// A Windows path names one file, the one the drive map gives: a file outside the drive
// folders is not taken for a missing file of drive C (".." included, which never leaves a
// drive's folder); files of a working directory inside drive C commit by their relative name.
TEST_P(WriteFilterRoad, CommitsNameTheFileTheDriveMapGives) {
    const auto [kind, flags] = GetParam();
    useKind(kind);
    installFilter(platform::sim::FilterSimState{true, true});
    fs::create_directories(driveC_ / "work");
    fs::current_path(driveC_ / "work");
    std::ofstream("Settings.par") << "A=1\n";
    std::ofstream(root_ / "outside.txt") << "secret";
    makeFile("inside.txt");
    ASSERT_TRUE(zr_corelib_init(0));
    ASSERT_EQ(init(flags), 0) << last_error();

    ASSERT_EQ(zr_writefilterlib_commit_file("Settings.par"), 0) << last_error();
    std::string hostName = "C:" + (root_ / "outside.txt").string();
    std::replace(hostName.begin(), hostName.end(), '/', '\\');
    EXPECT_NE(zr_writefilterlib_commit_file(hostName.c_str()), 0);
    EXPECT_NE(zr_writefilterlib_commit_file("C:\\..\\outside.txt"), 0);
    EXPECT_NE(zr_writefilterlib_commit_file("C:/Data/../../outside.txt"), 0);
    ASSERT_EQ(zr_writefilterlib_commit_file("C:\\Data\\..\\inside.txt"), 0) << last_error();

    const auto log = commits();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].volume, "C:");
    EXPECT_EQ(log[0].path, "\\work\\Settings.par");
    EXPECT_EQ(log[1].path, "\\inside.txt");
    EXPECT_EQ(zr_writefilterlib_cleanup(), 0);
    zr_corelib_cleanup();
}

INSTANTIATE_TEST_SUITE_P(Kinds, WriteFilterRoad,
                         ::testing::Values(std::pair{Kind::Unified, 0}, std::pair{Kind::FileBased, 0},
                                           std::pair{Kind::FileBased, ZR_WRITEFILTERLIB_COMMIT_WITH_MANAGER}),
                         [](const auto& info) {
                             return info.param.first == Kind::Unified ? std::string("Unified")
                                    : info.param.second               ? std::string("FileBasedManager")
                                                                      : std::string("FileBasedLibrary");
                         });

// The shared library works on its own: loaded at run time, configured only through the
// environment, it finds the same simulated filter.
TEST_F(WriteFilterMachine, SharedLibraryLoadsAndCommits) {
    useKind(Kind::FileBased);
    ::setenv("ZR_OS_VERSION", "6.1.7601", 1);  // the library's own copy of the setting
    installFilter();
    makeFile("Data/a.txt");
    const std::string path = std::string(VARNOLT_BINARY_DIR) + "/writefilter/libzr_writefilterlib.so";
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << ::dlerror();
    auto version = reinterpret_cast<const char* (*)()>(::dlsym(lib, "zr_writefilterlib_version"));
    auto init = reinterpret_cast<int32_t (*)(const zr_writefilterlib_config_t*)>(
        ::dlsym(lib, "zr_writefilterlib_init"));
    auto commit = reinterpret_cast<int32_t (*)(const char*)>(::dlsym(lib, "zr_writefilterlib_commit_file"));
    auto cleanup = reinterpret_cast<int32_t (*)()>(::dlsym(lib, "zr_writefilterlib_cleanup"));
    ASSERT_TRUE(version && init && commit && cleanup);
    EXPECT_STREQ(version(), "1.8.5");
    const zr_writefilterlib_config_t config{0, &record};
    ASSERT_EQ(init(&config), 0) << last_error();
    EXPECT_EQ(commit("C:\\Data\\a.txt"), 0) << last_error();
    EXPECT_EQ(cleanup(), 0);
    // Not unloaded: the library keeps its entry state until the process ends, by design.
    ::unsetenv("ZR_OS_VERSION");
    ASSERT_EQ(commits().size(), 1u);
    EXPECT_EQ(commits()[0].via, "library");
}

}  // namespace
