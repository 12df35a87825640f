// The C entry over both filter kinds: results, misuse texts, messages and their levels.
#include <atomic>
#include <thread>

#include "writefilter_fixture.h"

using namespace wftest;
using platform::sim::FilterSimState;

namespace {

// Fixture for tests that choose the filter kind themselves, or none at all.
class WriteFilterApi : public WriteFilterMachine {};

// Runs each TEST_P once per filter kind. via() and detected() give the commit channel and the
// first init message expected for the kind in use.
class WriteFilterKinds : public WriteFilterMachine, public ::testing::WithParamInterface<Kind> {
  protected:
    void SetUp() override {
        WriteFilterMachine::SetUp();
        useKind(GetParam());
    }
    std::string via() const { return GetParam() == Kind::Unified ? "wmi" : "library"; }
    std::string detected() const {
        return GetParam() == Kind::Unified ? "Windows 10 version detected" : "Windows 7 version detected";
    }
};

TEST_F(WriteFilterApi, MisuseBeforeInitGivesMinusOneWithText) {
    // A failed init still installs the callback, so the misuse texts below reach it.
    ASSERT_EQ(init(), -2);
    messages().clear();
    bool current = true, next = true;
    // Each entry point refuses with -1 and exactly one level-1 message, including commit_file with
    // a null name.
    const struct {
        const char* name;
        std::function<int32_t()> call;
    } calls[] = {
        {"enable", [] { return zr_writefilterlib_enable(); }},
        {"disable", [] { return zr_writefilterlib_disable(); }},
        {"get_state", [&] { return zr_writefilterlib_get_state(&current, &next); }},
        {"commit_file", [] { return zr_writefilterlib_commit_file("C:\\a.txt"); }},
        {"commit_file null", [] { return zr_writefilterlib_commit_file(nullptr); }},
    };
    for (const auto& c : calls) {
        messages().clear();
        EXPECT_EQ(c.call(), -1) << c.name;
        EXPECT_EQ(messages(), (std::vector<Message>{{"bad api call (library not initialized)", 1}}))
            << c.name;
    }
    messages().clear();
    // Cleanup before any successful init is not misuse: it returns 0 and logs nothing.
    EXPECT_EQ(zr_writefilterlib_cleanup(), 0);
    EXPECT_TRUE(messages().empty());
    EXPECT_STREQ(zr_writefilterlib_version(), "1.8.5");
}

// Init returns -2, not -1, when the machine has no filter. Each route first logs at level 0 which
// Windows it detected, then the level-1 reason.
TEST_F(WriteFilterApi, NothingConfiguredMeansNotAvailableForEitherKind) {
    // Windows 10: the management namespace holds no filter object.
    EXPECT_EQ(init(), -2);
    EXPECT_EQ(messages(), (std::vector<Message>{
                              {"Windows 10 version detected", 0},
                              {"could not retrieve UWF Filter Object through query (error code = 0x1)", 1}}));
    // Other versions: no filter library in a configured system folder.
    platform::set_os_version(platform::OsVersion{6, 3, 9600});
    messages().clear();
    EXPECT_EQ(init(), -2);
    EXPECT_EQ(messages(), (std::vector<Message>{{"Windows 7 version detected", 0},
                                                {"cannot load library 'fbwflib.dll'", 1}}));
    // A later init may succeed.
    useKind(Kind::FileBased);
    installFilter();
    EXPECT_EQ(init(), 0);
}

// Only an absolute system folder is searched: a bare name or a relative folder fails as if no
// library were there (-2), although the fake library exists.
TEST_F(WriteFilterApi, FilterLibraryIsNeverLoadedByBareNameOrRelativeFolder) {
    useKind(Kind::FileBased);
    installFilter();
    for (const char* folder : {"fbwflib", "tools/fake-fbwf/system", "./system"}) {
        platform::sim::set_filter_system_folder(folder);
        EXPECT_EQ(init(), -2) << folder;
    }
    fs::current_path(fake_fbwf_folder("system"));  // even with the library in the working folder
    EXPECT_EQ(init(), -2);
}

// The callback runs after the library let go of its lock: a callback that logs under a lock of
// its own, or asks the library again, cannot deadlock.
TEST_F(WriteFilterApi, CallbackMayCallTheLibraryAgain) {
    useKind(Kind::FileBased);
    installFilter();
    // The callback is a captureless lambda stored as a plain function pointer, so its results go
    // to a static vector. Clearing it keeps repeated runs independent.
    static std::vector<int32_t> inner;
    inner.clear();
    const zr_writefilterlib_config_t config{0, [](const char* text, int32_t level) {
                                                bool c = false, n = false;
                                                inner.push_back(zr_writefilterlib_get_state(&c, &n));
                                                record(text, level);
                                            }};
    ASSERT_EQ(zr_writefilterlib_init(&config), 0);
    EXPECT_EQ(zr_writefilterlib_commit_file("C:\\missing.txt"), -1);
    // Two messages mean two callbacks, and the inner get_state call in each returned 0.
    EXPECT_EQ(inner, (std::vector<int32_t>{0, 0}));
    EXPECT_EQ(messages(),
              (std::vector<Message>{{"Windows 7 version detected", 0},
                                    {"cannot commit file 'C:\\missing.txt' (error code = 0x2)", 1}}));
}

TEST_P(WriteFilterKinds, StateSwitchAndCommit) {
    installFilter(FilterSimState{true, true});
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(messages(), (std::vector<Message>{{detected(), 0}}));

    bool current = false, next = false;
    ASSERT_EQ(zr_writefilterlib_get_state(&current, &next), 0);
    EXPECT_TRUE(current);
    EXPECT_TRUE(next);
    // Disable and enable act only on the next state; the current state stays true through both.
    ASSERT_EQ(zr_writefilterlib_disable(), 0);
    ASSERT_EQ(zr_writefilterlib_get_state(&current, &next), 0);
    EXPECT_TRUE(current);
    EXPECT_FALSE(next);
    ASSERT_EQ(zr_writefilterlib_enable(), 0);
    ASSERT_EQ(zr_writefilterlib_get_state(&current, &next), 0);
    EXPECT_TRUE(next);

    makeFile("Data/a.txt", "12345");
    ASSERT_EQ(zr_writefilterlib_commit_file("C:\\Data\\a.txt"), 0) << last_error();
    // The simulator logs each commit with the channel used, the volume, the path below it and the
    // file's size, here 5 bytes for "12345".
    const auto log = commits();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].event, "commit");
    EXPECT_EQ(log[0].via, via());
    EXPECT_EQ(log[0].volume, "C:");
    EXPECT_EQ(log[0].path, "\\Data\\a.txt");
    EXPECT_EQ(log[0].size, 5u);
    EXPECT_EQ(zr_writefilterlib_cleanup(), 0);
    // After cleanup every call is refused again, as before init.
    EXPECT_EQ(zr_writefilterlib_enable(), -1);
}

TEST_P(WriteFilterKinds, MisuseAfterInit) {
    installFilter();
    ASSERT_EQ(init(), 0);
    messages().clear();
    // A second init is refused with -1, and the instance the first one created keeps working.
    EXPECT_EQ(init(), -1);
    EXPECT_EQ(last_error(), "bad api call (called init function more than once)");
    bool flag = false;
    EXPECT_EQ(zr_writefilterlib_get_state(&flag, &flag), 0) << "the first instance stays";

    EXPECT_EQ(zr_writefilterlib_commit_file(nullptr), -1);
    EXPECT_EQ(last_error(), "invalid filename");
    // Either null pointer alone makes get_state fail with -1.
    EXPECT_EQ(zr_writefilterlib_get_state(nullptr, &flag), -1);
    EXPECT_EQ(zr_writefilterlib_get_state(&flag, nullptr), -1);
    EXPECT_EQ(last_error(), "bad api call (null state pointer)");
    // A file that is not there is not committed, and the caller hears it.
    EXPECT_EQ(zr_writefilterlib_commit_file("C:\\missing.txt"), -1);
    EXPECT_EQ(last_error(), "cannot commit file 'C:\\missing.txt' (error code = 0x2)");
}

TEST_P(WriteFilterKinds, FailedStateQueryLeavesTheCallersValues) {
    installFilter();
    ASSERT_EQ(init(), 0);
    // The failure is injected after a successful init: through the provider script for the unified
    // kind, or through the simulated state for the file-based one.
    if (GetParam() == Kind::Unified) {
        platform::wmi::ProviderScript s;
        s.query = platform::wmi::kFailed;
        platform::wmi::set_provider_script(s);
    } else {
        FilterSimState st;
        st.failQuery = 0x1f;
        platform::sim::write_filter_state(st);
    }
    bool current = true, next = true;
    EXPECT_EQ(zr_writefilterlib_get_state(&current, &next), -1);
    EXPECT_TRUE(current);
    EXPECT_TRUE(next);
    EXPECT_EQ(last_error(),
              GetParam() == Kind::Unified
                  ? "error in WQL query (error code = 0x80041001, query = 'SELECT * FROM UWF_Filter')"
                  : "could not query write filter state (error code = 0x1f)");
}

TEST_P(WriteFilterKinds, NullConfigurationGivesCodesOnly) {
    installFilter();
    // Without a configuration there is no callback, so failures show only as return codes and
    // nothing reaches messages().
    ASSERT_EQ(zr_writefilterlib_init(nullptr), 0);
    EXPECT_EQ(zr_writefilterlib_commit_file(nullptr), -1);
    EXPECT_EQ(zr_writefilterlib_init(nullptr), -1);
    EXPECT_TRUE(messages().empty());
}

// Commits from many threads while another thread cleans up: every call either runs on a live
// instance or is told the library is not initialised; none runs on a deleted one.
TEST_P(WriteFilterKinds, CleanupDoesNotRaceCommits) {
    installFilter();
    makeFile("Data/a.txt");
    // Three rounds check that init works again after each concurrent cleanup.
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(init(), 0);
        std::atomic<int> ok{0}, refused{0}, other{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                while (!go) std::this_thread::yield();
                for (int i = 0; i < 20; ++i) {
                    const int32_t rc = zr_writefilterlib_commit_file("C:\\Data\\a.txt");
                    (rc == 0 ? ok : rc == -1 ? refused : other)++;
                }
            });
        go = true;
        while (ok == 0) std::this_thread::yield();
        EXPECT_EQ(zr_writefilterlib_cleanup(), 0);
        for (auto& t : threads) t.join();
        EXPECT_EQ(other, 0);
        // 8 threads times 20 calls gives 160 calls, each either committed (0) or refused (-1); no
        // other result is allowed.
        EXPECT_EQ(ok + refused, 160);
    }
    // Refusals are the only errors: every level-1 message is the not-initialized text.
    for (const auto& m : messages()) {
        if (m.level == 1) {
            EXPECT_EQ(m.text, "bad api call (library not initialized)");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, WriteFilterKinds, ::testing::Values(Kind::Unified, Kind::FileBased),
                         [](const auto& info) {
                             // Test names end in Unified or FileBased instead of a parameter
                             // index.
                             return info.param == Kind::Unified ? "Unified" : "FileBased";
                         });

}  // namespace
