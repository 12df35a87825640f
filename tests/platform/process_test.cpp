/*
 * Checks the process helpers: Windows-style command-line splitting, direct program launch and
 * start errors reported as errno values. It also covers finding and probing processes, memory and
 * CPU figures, priority levels mapped to nice values, and OS version, folder and content-type
 * lookups. The Spawn fixture gives each test an empty folder named by process id and removes it
 * afterwards. Children are either waited for by spawn, or left to the platform code, which must
 * reap them.
 */
#include "platform/os/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/os/system_info.h"
#include "platform/os/thread.h"

namespace fs = std::filesystem;

namespace {

TEST(CommandLine, SplitsLikeWindowsPrograms) {
    struct Case {
        const char* line;
        std::vector<std::string> args;
    } cases[] = {
        {"", {}},
        {"  a  b\tc ", {"a", "b", "c"}},
        {"\"C:\\Program Files\\x.exe\" /q", {"C:\\Program Files\\x.exe", "/q"}},
        {"a\\\\\"b c\" d", {"a\\b c", "d"}},   // 2n backslashes + quote: n backslashes, quote groups
        {"a\\\"b", {"a\"b"}},                  // 2n+1: literal quote
        {"a\\b\\\\c", {"a\\b\\\\c"}},          // backslashes not before a quote are literal
        {"\"a\"\"b\"", {"a\"b"}},              // "" inside quotes
        {"\"\"", {""}},                        // an empty quoted argument counts
        {"x;rm -rf /", {"x;rm", "-rf", "/"}},  // no shell: separators are just characters
    };
    for (const auto& c : cases) EXPECT_EQ(platform::split_command_line(c.line), c.args) << c.line;
}

class Spawn : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vn_spawn_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(Spawn, RunsWithoutShellAndReportsExitCodes) {
    // An argument full of shell syntax reaches the program untouched.
    const std::string marker = (dir_ / "out").string();
    // sh -c takes "sh" as $0, so the shell-syntax string is $1 and the output path $2; printf
    // writes $1 unexpanded, which holds only if spawn passed it as one argv entry.
    auto r = platform::spawn("sh", {"-c", "printf '%s' \"$1\" > \"$2\"", "sh", "a;b $(x) `y`", marker},
                             {.folder = "", .wait = true});
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(r.exit_code, 0);
    std::ifstream in(marker);
    std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got, "a;b $(x) `y`");

    // false exits with 1 while error stays 0: a program that started and failed is kept apart from
    // one that never started.
    r = platform::spawn("false", {}, {.folder = "", .wait = true});
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.exit_code, 1);

    // folder becomes the child's working directory, so the relative "here" is written inside dir_.
    r = platform::spawn("sh", {"-c", "pwd > here"}, {.folder = dir_.string(), .wait = true});
    ASSERT_EQ(r.error, 0);
    std::ifstream here(dir_ / "here");
    std::string pwd;
    std::getline(here, pwd);
    EXPECT_EQ(fs::path(pwd), dir_);
}

TEST_F(Spawn, ReportsWhyAProgramDidNotStart) {
    {
        // A search path of our own: an unreadable folder on the caller's PATH would turn "not
        // found" into "access denied".
        const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", dir_.c_str(), 1);
        // An unknown bare name, searched only in the empty fixture folder, reports ENOENT.
        EXPECT_EQ(platform::spawn("no-such-program-vn", {}).error, ENOENT);
        ::setenv("PATH", saved.c_str(), 1);
    }
    // An absolute path skips the search and still gives ENOENT when the file does not exist.
    EXPECT_EQ(platform::spawn((dir_ / "missing").string(), {}).error, ENOENT);
    const fs::path plain = dir_ / "plain.txt";
    std::ofstream(plain) << "not a program";
    // The file exists but has no execute bit, so starting it gives EACCES.
    EXPECT_EQ(platform::spawn(plain.string(), {}).error, EACCES);
}

TEST(Processes, FindsOwnProcessByNameWithoutCaseOrExe) {
    // The test binary's own file name, which find_process must match.
    const std::string self = fs::path(platform::executable_path()).filename().string();
    ASSERT_FALSE(self.empty());
    std::string upper = self;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    EXPECT_TRUE(platform::find_process(self));
    EXPECT_TRUE(platform::find_process(upper));
    // Case and a trailing .EXE are both ignored, so Windows-style names still match.
    EXPECT_TRUE(platform::find_process(upper + ".EXE"));
    EXPECT_FALSE(platform::find_process("no-such-process-vn.exe"));
    // An empty name matches nothing rather than every process.
    EXPECT_FALSE(platform::find_process(""));

    EXPECT_TRUE(platform::process_alive(platform::current_process_id()));
    // Pid 0 must report false; kill(0, 0) would address the caller's process group instead.
    EXPECT_FALSE(platform::process_alive(0));
    // A child that has ended and been reaped is gone.
    auto r = platform::spawn("true", {}, {.folder = "", .wait = true});
    ASSERT_EQ(r.error, 0);
    // spawn with wait has already reaped the child, so its pid no longer answers.
    EXPECT_FALSE(platform::process_alive(static_cast<uint32_t>(r.pid)));
}

TEST(Processes, ChildrenNobodyWaitsForAreReaped) {
    // A zombie still answers kill(pid, 0): the child is gone only once it was reaped.
    std::vector<int> pids;
    for (int i = 0; i < 3; ++i) {
        // Not waited for: the platform code itself must reap these for process_alive to turn
        // false.
        auto r = platform::spawn("true", {});
        ASSERT_EQ(r.error, 0);
        pids.push_back(r.pid);
    }
    // One 20-second deadline shared by all three, polled every 5 ms, so a slow machine passes
    // while a child never reaped still fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int pid : pids) {
        while (platform::process_alive(static_cast<uint32_t>(pid)) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(platform::process_alive(static_cast<uint32_t>(pid))) << pid;
    }
}

TEST(Processes, MemoryAndCpuFigures) {
    auto mem = platform::process_memory_bytes();
    ASSERT_TRUE(mem.has_value());
    EXPECT_GT(*mem, 0u);
    uint64_t k = 0, u = 0;
    EXPECT_TRUE(platform::process_cpu_times(k, u));
    // Counted in 100-nanosecond units; two calls in order must not go backwards.
    const uint64_t first = platform::sample_time_100ns();
    EXPECT_LE(first, platform::sample_time_100ns());
}

TEST(Threads, PrioritiesByLevel) {
    const struct {
        int32_t level;
        int nice;
    } levels[] = {{0, 19}, {1, 10}, {2, 0}, {3, -5}, {4, -15}, {-1, 0}, {99, 0}};
    // Levels 0 to 4 map to nice 19, 10, 0, -5 and -15, and a level outside that range, such as -1
    // or 99, gives 0.
    for (const auto& l : levels) EXPECT_EQ(platform::nice_for_level(l.level), l.nice) << l.level;

    // Run on a thread of our own so the test process keeps its priority.
    std::thread t([] {
        const uint32_t tid = platform::current_thread_id();
        int nice = 0;
        ASSERT_TRUE(platform::thread_nice(tid, nice));
        const int before = nice;
        // Level 1 asks for nice 10; the outcome is read back through thread_nice instead of
        // relying on the result alone.
        const auto result = platform::set_thread_priority(tid, 1);
        ASSERT_TRUE(platform::thread_nice(tid, nice));
        if (result == platform::PriorityResult::applied)
            EXPECT_EQ(nice, 10);
        else  // from a nicer start, level 1 is a raise, which needs privilege
            EXPECT_TRUE(result == platform::PriorityResult::refused && before > 10 && nice == before);
        // Raising needs privilege: either applied or refused, never "no thread".
        EXPECT_NE(platform::set_thread_priority(tid, 3), platform::PriorityResult::no_thread);
    });
    t.join();
    // Id 0, and an id far above any live thread, are both reported as no_thread rather than
    // refused.
    EXPECT_EQ(platform::set_thread_priority(0, 2), platform::PriorityResult::no_thread);
    EXPECT_EQ(platform::set_thread_priority(0x7ffffff0u, 2), platform::PriorityResult::no_thread);
}

TEST(SystemInfo, VersionFoldersAndContentTypes) {
    // An explicit version overrides detection, and nullopt removes the override again.
    platform::set_os_version(platform::OsVersion{6, 1, 7601, 2, ""});
    EXPECT_EQ(platform::os_version().major, 6u);
    platform::set_os_version(std::nullopt);
    // When no ZR_OS_VERSION variable is set, the reported version defaults to 10.0.
    if (!std::getenv("ZR_OS_VERSION")) {
        EXPECT_EQ(platform::os_version().major, 10u);
        EXPECT_EQ(platform::os_version().minor, 0u);
    }
    EXPECT_GE(platform::processor_count(), 1);
    const std::string tmp = platform::temp_folder();
    ASSERT_FALSE(tmp.empty());
    // Folder helpers end in a slash, so callers append a file name directly.
    EXPECT_EQ(tmp.back(), '/');
    EXPECT_EQ(platform::executable_folder().back(), '/');

    std::string type = "unchanged";
    // Extension lookup ignores case: ".HTML" finds text/html.
    EXPECT_TRUE(platform::mime_type_of(".HTML", type));
    EXPECT_EQ(type, "text/html");
    type = "unchanged";
    EXPECT_FALSE(platform::mime_type_of(".no-such-extension", type));
    EXPECT_FALSE(platform::mime_type_of("html", type));  // the dot is part of the key
    // Failed lookups leave the output as it was, so a caller's preset value survives.
    EXPECT_EQ(type, "unchanged");
    std::string ext;
    // The reverse lookup returns the extension with its dot.
    EXPECT_TRUE(platform::extension_of("image/png", ext));
    EXPECT_EQ(ext, ".png");
    EXPECT_FALSE(platform::extension_of("x-no/such", ext));
}

}  // namespace
