/*
 * Exercises PlatformLinux and the free functions declared beside it, one gtest case per area:
 * lifecycle callbacks handed over in a platform_events_t, folders and temporary files, process,
 * thread and timing queries, shared libraries and content types, starting programs, FILE* streams,
 * and the pure helpers for OS versions, paths and debug output. Tests that touch the disk make a
 * folder under the system temp directory named after the process id and remove it at the end. The
 * global OS-version override is set and cleared inside one test, so the other tests see the real
 * value.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <cmath>
#include <ctime>
#include <stdexcept>
#include <thread>

#include "corelib/exception.h"
#include "corelib/system/platform_linux.h"
#include "corelib/text/text.h"
#include "platform/os/system_info.h"
#include "platform/os/thread.h"

namespace bfs = boost::filesystem;
using namespace zr::system;

namespace {

// Counters bumped by the plain callback functions below; they are static so function pointers can
// reach them, and they keep their values across tests, hence the reset before each scenario.
struct Calls {
    static inline int init = 0, exit = 0, start = 0, end = 0;
    static void reset() { init = exit = start = end = 0; }
};

bool init_ok(IPlatform*, platform_events_t*) {
    // The comma expression counts the call and then reports success, so construction goes on.
    return ++Calls::init, true;
}
bool init_refuses(IPlatform*, platform_events_t*) {
    // Counts the call, then reports failure, which makes the PlatformLinux constructor throw, as
    // the second scenario checks.
    return ++Calls::init, false;
}
void on_exit(IPlatform*) {
    ++Calls::exit;
}
void on_start(IPlatform*) {
    ++Calls::start;
}
void on_end(IPlatform*) {
    ++Calls::end;
}

TEST(Platform, EventCallbacks) {
    Calls::reset();
    // Positional initialisation, so the order must match platform_events_t's fields: init, exit,
    // thread start, thread end.
    platform_events_t events{init_ok, on_exit, on_start, on_end};
    {
        // The inner block destroys the platform before the exit count is checked, because the exit
        // callback runs on destruction.
        PlatformLinux p(&events);
        EXPECT_EQ(Calls::init, 1);
        p.threadStarted();
        p.threadEnded();
        EXPECT_EQ(Calls::start, 1);
        EXPECT_EQ(Calls::end, 1);
    }
    EXPECT_EQ(Calls::exit, 1);

    Calls::reset();
    // Thread callbacks are left null; only init and exit matter for this scenario.
    platform_events_t refusing{init_refuses, on_exit, nullptr, nullptr};
    try {
        PlatformLinux p(&refusing);
        // Reached only if the constructor failed to throw.
        FAIL();
    } catch (const zr::Exception& e) {
        EXPECT_EQ(e.message(), "internal error (init_callback failed)");
        // The exception carries the source location of the throwing code, so moving that throw
        // changes the expected file and line.
        EXPECT_EQ(e.file(), "corelib/system/iplatform");
        EXPECT_EQ(e.line(), 44);
    }
    EXPECT_EQ(Calls::exit, 0);  // a platform that never came to be does not exit

    // A null events pointer is accepted, and the platform then has no callbacks to call.
    PlatformLinux none(nullptr);
    none.threadStarted();  // no callbacks: nothing happens
}

TEST(Platform, FoldersAndTemporaryFiles) {
    PlatformLinux p;
    // The folder ends in a slash, so executablePath can append a file name directly.
    const std::wstring exe = p.executableFolder();
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(exe.back(), L'/');
    EXPECT_EQ(p.executablePath(L"x.dat"), exe + L"x.dat");
    const std::wstring tmp = p.tempFolder();
    EXPECT_EQ(tmp.back(), L'/');

    // An empty folder argument selects the default temp folder; the file is created at once,
    // empty.
    const std::wstring name = p.tempFileName(L"");
    ASSERT_FALSE(name.empty());
    // rfind with position 0 is a prefix test: the name must start with the temp folder.
    EXPECT_EQ(name.rfind(tmp, 0), 0u);
    const std::string narrow = zr::text::wide_to_utf8(name);
    EXPECT_TRUE(bfs::is_regular_file(narrow));
    EXPECT_EQ(bfs::file_size(narrow), 0u);
    // Each call creates a new file, so a second call must give a different name.
    EXPECT_NE(p.tempFileName(L""), name);
    bfs::remove(narrow);
    // A folder that does not exist yields an empty name and leaves an error text behind.
    EXPECT_TRUE(p.tempFileName(L"/no/such/folder").empty());
    EXPECT_FALSE(p.lastErrorText().empty());
}

TEST(Platform, ThreadsProcessesAndTime) {
    PlatformLinux p;
    EXPECT_GE(p.processorCount(), 1);
    EXPECT_EQ(p.numberOfProcessors(), p.processorCount());
    EXPECT_TRUE(p.isProcessAlive(p.currentProcessId()));
    // Process id 0 counts as not alive.
    EXPECT_FALSE(p.isProcessAlive(0));
    EXPECT_TRUE(p.sameThread(p.currentThreadId(), p.currentThreadId()));
    // A fresh thread is used so the niceness changes stay with it and end when it is joined.
    std::thread t([&] {
        // Lowering is always allowed; raising it back only with privilege, and the result
        // says which happened.
        const uint32_t self = p.currentThreadId();
        int nice = 0, before = 0;
        ASSERT_TRUE(platform::thread_nice(self, before));
        // Level 0 must give a higher nice value than the thread started with, that is, a lower
        // priority.
        EXPECT_TRUE(p.setThreadPriority(self, 0));
        ASSERT_TRUE(platform::thread_nice(self, nice));
        EXPECT_GT(nice, before);
        const int lowered = nice;
        // Level 2 asks for a higher priority than level 0; without privilege this may be refused.
        const bool raised = p.setThreadPriority(self, 2);
        ASSERT_TRUE(platform::thread_nice(self, nice));
        EXPECT_EQ(raised, nice != lowered) << "a refused change is not reported as done";
    });
    t.join();
    EXPECT_FALSE(p.setThreadPriority(0x7ffffff0u, 2));  // no such thread
    EXPECT_TRUE(p.processMemory().has_value());

    const double a = p.milliseconds();
    // The 1.0 ms lower bound leaves room for timer rounding below the requested 2.
    p.sleep(2);
    EXPECT_GE(p.milliseconds() - a, 1.0);

    // Levels 0 to 4 map to fixed values; anything outside that range, negative or too large, gives
    // 0, the same as level 2.
    struct Level {
        int32_t level, windows;
    } levels[] = {{0, -15}, {1, -2}, {2, 0}, {3, 2}, {4, 15}, {-1, 0}, {99, 0}};
    for (const auto& l : levels) EXPECT_EQ(to_windows_priority(l.level), l.windows);
}

TEST(Platform, CpuUsageIsAShareOfTheWholeMachine) {
    PlatformLinux p;
    const int processors = static_cast<int>(p.processorCount());
    ASSERT_GE(processors, 1);
    ASSERT_TRUE(p.processCpuUsage().has_value());  // the start of the measured span
    // One thread busy for 100 ms of its own processor time (at most 5 s of waiting): the
    // process used about one processor, 1/processors of the machine, never more.
    auto cpu_ms = [] {
        // Thread CPU time rather than wall time, so the loop ends only after real work on this
        // thread.
        timespec ts{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
    };
    const double start = cpu_ms(), give_up = p.milliseconds() + 5000;
    // volatile keeps the compiler from dropping the busy loop.
    volatile double x = 0;
    while (cpu_ms() - start < 100 && p.milliseconds() < give_up) x = x + std::sqrt(x + 1);
    auto usage = p.processCpuUsage();
    ASSERT_TRUE(usage.has_value());
    EXPECT_GT(*usage, 0);
    // Integer division: with 4 processors the bound is 100 / 4 + 10 = 35 percent.
    EXPECT_LE(*usage, 100 / processors + 10) << processors << " processors";
}

TEST(Platform, LibrariesAndContentTypes) {
    PlatformLinux p;
    // A failed load returns null and leaves an error text.
    EXPECT_EQ(p.loadLibrary("/no/such/lib.so"), nullptr);
    EXPECT_FALSE(p.lastErrorText().empty());
    // ZR_CORELIB_SHARED comes from the build and names a shared library that exports
    // zr_corelib_version.
    ModuleHandle m = p.loadLibrary(ZR_CORELIB_SHARED);
    ASSERT_NE(m, nullptr);
    EXPECT_NE(p.procAddress(m, "zr_corelib_version"), nullptr);
    EXPECT_EQ(p.procAddress(m, "no_such_symbol"), nullptr);
    // freeLibrary returns nonzero on success.
    EXPECT_NE(p.freeLibrary(m), 0);

    // The "kept" sentinel shows that a failed lookup leaves the output untouched.
    std::string type = "kept";
    EXPECT_TRUE(p.mimeTypeOf(".png", type));
    EXPECT_EQ(type, "image/png");
    type = "kept";
    EXPECT_FALSE(p.mimeTypeOf(".nothing-vn", type));
    EXPECT_EQ(type, "kept");
    std::string ext;
    EXPECT_TRUE(p.extensionOf("text/css", ext));
    EXPECT_EQ(ext, ".css");
}

TEST(Platform, StartingPrograms) {
    PlatformLinux p;
    // The folder name carries the process id, so concurrent test runs do not share it.
    const auto dir = bfs::temp_directory_path() / ("vn_exec_" + std::to_string(::getpid()));
    bfs::create_directories(dir);
    const std::string marker = (dir / "ran").string();
    // The marker is checked straight after, so with these flags the call must wait for the program
    // to finish before returning.
    EXPECT_TRUE(p.shellExecuteEx("touch", "\"" + marker + "\"", false, true));
    EXPECT_TRUE(bfs::exists(marker));
    EXPECT_FALSE(p.shellExecuteEx("no-such-program-vn", "", false, true));

    // Each case holds an operation, a target and the exact text of the exception expected.
    struct Case {
        const char* operation;
        std::string file;
        const char* text;
    } cases[] = {
        {"open", (dir / "no-such-program-vn").string(), "the specified file was not found"},
        {"open", (dir / "no-such-folder" / "x").string(), "the specified file was not found"},
        {"print", "true",
         "there is no application associated with the given file name extension. This error "
         "will also be returned if you attempt to print a file that is not printable"},
        {"", marker, "the operating system denied access to the specified file"},  // not executable
    };
    for (const auto& c : cases) {
        try {
            // shellExecute reports failure by throwing; returning normally is a test failure.
            p.shellExecute(nullptr, c.operation, c.file, "", "", 1);
            ADD_FAILURE() << c.file;
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
    // A non-empty working directory is accepted when starting a program that exists.
    EXPECT_NO_THROW(p.shellExecute(nullptr, "open", "true", "", dir.string(), 1));
    bfs::remove_all(dir);

    // Codes with no text of their own fall back to the generic message, while 32 has a specific
    // one.
    for (int64_t code : {4, 25, 33, -1})
        EXPECT_STREQ(shell_execute_error_text(code), "unknown ShellExecute error") << code;
    EXPECT_STREQ(shell_execute_error_text(32), "the specified DLL was not found");
}

TEST(Platform, FileStreams) {
    PlatformLinux p;
    const auto dir = bfs::temp_directory_path() / ("vn_pf_" + std::to_string(::getpid()));
    bfs::create_directories(dir);
    const std::string path = (dir / "f.bin").string();
    // "w+b" creates or truncates the file for reading and writing.
    FILE* f = p.openFile(path, "w+b");
    ASSERT_NE(f, nullptr);
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(p.writeFile(f, data, 5), 5u);
    EXPECT_TRUE(p.flushFile(f));
    EXPECT_TRUE(p.seekFile(f, 1, SEEK_SET));
    EXPECT_EQ(p.tellFile(f), 1);
    uint8_t back[8] = {};
    // After seeking to 1, four of the five bytes remain, so a read of 8 returns 4 and reaches end
    // of file.
    EXPECT_EQ(p.readFile(f, back, 8), 4u);
    EXPECT_EQ(back[0], 2);
    EXPECT_TRUE(p.endOfFile(f));
    // Null output pointers are allowed when only success matters.
    EXPECT_TRUE(p.statFile(f, nullptr, nullptr, nullptr));
    boost::posix_time::ptime created, modified, accessed;
    EXPECT_TRUE(p.statFile(f, &created, &modified, &accessed));
    const auto now = boost::posix_time::second_clock::universal_time();
    // The bounds compare against UTC now with leeway for a slow machine.
    EXPECT_LE(modified, now + boost::posix_time::seconds(2));
    EXPECT_GE(modified, now - boost::posix_time::minutes(5));
    EXPECT_TRUE(p.closeFile(f));
    // A null stream makes statFile fail.
    EXPECT_FALSE(p.statFile(nullptr, &created, nullptr, nullptr));

    // The wide overload takes path and mode; the "t" mode is accepted here.
    FILE* text = p.openFile(std::wstring(zr::text::utf8_to_wide(path)), L"rt");  // Windows text mode
    ASSERT_NE(text, nullptr);
    p.closeFile(text);
    EXPECT_EQ(p.openFile((dir / "missing").string(), "rb"), nullptr);
    bfs::remove_all(dir);
}

// 10.0 counts as Windows 10 and 6.1 as Windows 7; 6.3 and 0.0 are neither.
TEST(PlatformFunctions, VersionsAndPaths) {
    struct V {
        uint32_t major, minor;
        bool ten, seven;
    } versions[] = {{10, 0, true, false}, {6, 3, false, false}, {6, 1, false, true}, {0, 0, false, false}};
    for (const auto& v : versions) {
        OsVersion rec;
        rec.majorVersion = v.major;
        rec.minorVersion = v.minor;
        EXPECT_EQ(is_windows_10(rec), v.ten);
        EXPECT_EQ(is_windows_7(rec), v.seven);
    }
    // Overrides the reported version; it is reset to nullopt at the end so other tests see the
    // real one.
    platform::set_os_version(platform::OsVersion{6, 1, 7601, 2, "Service Pack 1"});
    OsVersion rec;
    get_os_version(rec);
    // get_os_version also fills in the record's size field.
    EXPECT_EQ(rec.size, 276u);
    EXPECT_EQ(rec.buildNumber, 7601u);
    EXPECT_EQ(std::wstring(rec.servicePack), L"Service Pack 1");
    EXPECT_TRUE(is_windows_7());
    EXPECT_FALSE(is_windows_10());
    platform::set_os_version(std::nullopt);

    // Backslashes become forward slashes, and exactly one separator joins the parts.
    EXPECT_EQ(join_path(L"C:\\Updates", L"fw.pkg"), L"C:/Updates/fw.pkg");
    EXPECT_EQ(join_path(L"/a/", L"b"), L"/a/b");
    EXPECT_EQ(join_path(L"", L""), L"");
    // With true a trailing slash is added, unless one is already there.
    EXPECT_EQ(folder_path(L"a\\b", true), L"a/b/");
    EXPECT_EQ(folder_path(L"a/b/", true), L"a/b/");
    EXPECT_EQ(folder_path(L"a\\b", false), L"a/b");
    EXPECT_EQ(folder_path(L"", true), L"");
    std::wstring s = L"aXbxcX";
    // Flag 0 matches case-sensitively, so in "aXbxcX" only the lowercase x changes; flag 1 then
    // also replaces both X, giving "a+b-c+".
    replace_all(s, L"x", L"-", 0);
    EXPECT_EQ(s, L"aXb-cX");
    replace_all(s, L"x", L"+", 1);
    EXPECT_EQ(s, L"a+b-c+");
    replace_all(s, L"aa", L"x", 0);
    EXPECT_EQ(s, L"a+b-c+");
}

TEST(PlatformFunctions, DebugOutputPrefix) {
    testing::internal::CaptureStderr();
    // The "file(line): " prefix appears only with a non-null file and a nonzero line; each message
    // ends with a newline.
    debug_output("hello", "corelib/x.cpp", 12);
    debug_output("plain", nullptr, 12);
    debug_output("plain too", "f", 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "corelib/x.cpp(12): hello\nplain\nplain too\n");
}

}  // namespace
