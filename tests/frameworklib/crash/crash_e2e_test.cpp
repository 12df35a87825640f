// The crash screen end to end: a program crashes on purpose (null write, abort, an exception
// escaping a worker thread), shows the crash screen headless, leaves a report in its log
// folder and ends with code 3 when the screen is double-clicked.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/gfx/image_io.h"

namespace fs = std::filesystem;
extern char** environ;

namespace {

constexpr auto kRunLimit = std::chrono::seconds(60);

struct CrashRun {
    int code = -1;       // exit code, or -signal
    std::string report;  // the crash report's text
    std::string log;     // the log files' text
    platform::gfx::Bitmap screen;
};

std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

CrashRun Crash(const std::string& mode) {
    CrashRun run;
    const fs::path dir = fs::temp_directory_path() / ("vn_crash_" + std::to_string(getpid()) + "_" + mode);
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string png = (dir / "screen.png").string();
    const char* argv[] = {CRASH_PROGRAM, mode.c_str(), png.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return run;
    const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    for (const auto& e : fs::directory_iterator(dir / "Logs")) {
        const std::string name = e.path().filename().string();
        if (name.rfind("crash_", 0) == 0) run.report = ReadAll(e.path());
        if (e.path().extension() == ".log") run.log += ReadAll(e.path());
    }
    run.screen = platform::gfx::load_image(png);
    fs::remove_all(dir);
    return run;
}

std::string FirstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

}  // namespace

TEST(CrashScreen, FaultsEndInTheCrashScreenWithTheStackAndAReport) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers own the fatal signals";
#endif
    struct Case {
        const char* mode;
        const char* first;     // first line of the report
        const char* detail;    // a line that tells the fault
        const char* function;  // the program's own function in the stack
    };
    const Case cases[] = {
        {"null-write", "FATAL ERROR: EXCEPTION_ACCESS_VIOLATION (WRITE)", "Signal 11", "CrashByNullWrite"},
        {"abort", "FATAL ERROR: EXCEPTION_UNKNOWN", "Signal 6", "CrashByAbort"},
        {"throw", "FATAL ERROR: EXCEPTION_UNKNOWN",
         "Uncaught exception std::runtime_error: crash program gave up", "CrashByThrow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const CrashRun run = Crash(c.mode);
        EXPECT_EQ(run.code, 3);
        EXPECT_EQ(FirstLine(run.report), c.first);
        EXPECT_NE(run.report.find(c.detail), std::string::npos) << run.report;
        // The program's own function, named from its symbols, with its source file.
        EXPECT_NE(run.report.find(std::string("    ") + c.function), std::string::npos) << run.report;
        EXPECT_NE(run.report.find("crash_program.cpp"), std::string::npos) << run.report;
        // The newest log lines follow the stack; the log file got the lines too.
        EXPECT_NE(run.report.find("crash program runs '" + std::string(c.mode) + "'"), std::string::npos);
        EXPECT_NE(run.log.find(c.first + 13), std::string::npos);
        EXPECT_NE(run.log.find(c.function), std::string::npos);
        // The screen: dark red with white text in the first line's band.
        ASSERT_EQ(run.screen.width(), 800);
        EXPECT_EQ(run.screen.pixel(400, 300) & 0xFFFFFF, 0xA00000u);
        int white = 0;
        for (int y = 0; y < 18; ++y)
            for (int x = 0; x < 400; ++x) white += (run.screen.pixel(x, y) & 0xFFFFFF) == 0xFFFFFF;
        EXPECT_GT(white, 20);
    }
}
