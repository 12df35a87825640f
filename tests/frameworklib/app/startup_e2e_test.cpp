// A real process: the program restarts itself with "-run_once", and the restarted instance
// runs once its predecessor has let go of the single-instance lock.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "frameworklib/app/zrf_app.h"
#include "frameworklib/app/zrf_startup.h"
#include "platform/os/process.h"

extern char** environ;

namespace {

constexpr const char* kChildFolder = "VN_APP_E2E_FOLDER";

std::vector<std::string> OwnArguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
    return args;
}

// Each run reports on the FIFO; the first asks for a restart, the second ends with 3.
class RestartingApp : public ZRFapp {
  public:
    explicit RestartingApp(std::string folder) : folder_(std::move(folder)) {}
    int Main() override {
        const bool second = std::filesystem::exists(folder_ + "/restarted");
        if (!second) std::ofstream(folder_ + "/restarted") << "1";
        std::ofstream(folder_ + "/events") << (second ? "second " : "first ") << getpid() << "\n";
        return second ? 3 : -1;
    }

  private:
    std::string folder_;
};

// Runs only inside the process that the test below starts.
TEST(RealProcess, Child) {
    const char* folder = std::getenv(kChildFolder);
    if (folder == nullptr) GTEST_SKIP() << "started by RealProcess.RestartWithRunOnce";
    std::filesystem::current_path(folder);
    RestartingApp app(folder);
    std::vector<std::string> args = OwnArguments();
    app.SetArguments(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
    app.InitInstance();  // ends the process
    FAIL() << "InitInstance returned";
}

TEST(RealProcess, RestartWithRunOnce) {
    const std::string folder =
        (std::filesystem::temp_directory_path() / ("vn_app_e2e_" + std::to_string(getpid()))).string();
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    ASSERT_EQ(mkfifo((folder + "/events").c_str(), 0600), 0);
    setenv(kChildFolder, folder.c_str(), 1);
    const std::string exe = platform::executable_path();
    std::string filter = "--gtest_filter=RealProcess.Child", runOnce = "-run_once";
    char* argv[] = {const_cast<char*>(exe.c_str()), filter.data(), runOnce.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
    unsetenv(kChildFolder);

    // Both runs write a line; the reader sees the end of the FIFO after each writer closed it.
    std::vector<std::string> events;
    while (events.size() < 2) {
        std::ifstream in(folder + "/events");
        std::string line;
        while (std::getline(in, line)) events.push_back(line);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);  // a successful restart ends the old process with 0
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].rfind("first ", 0), 0u);
    EXPECT_EQ(events[1].rfind("second ", 0), 0u);
    EXPECT_NE(events[0].substr(6), events[1].substr(7));  // two processes
    std::filesystem::remove_all(folder);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::filesystem::path locks =
        runtime != nullptr && runtime[0] != 0 ? runtime : std::filesystem::temp_directory_path();
    std::filesystem::remove(locks / (ZRFinstanceLockName(exe) + ".lock"));
}

}  // namespace
