// A real process: the program restarts itself with "-run_once", and the restarted instance
// runs once its predecessor has let go of the single-instance lock.
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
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

constexpr const char* kChildPipe = "VN_APP_E2E_PIPE";

// Each run reports a line on the pipe it inherited; the first asks for a restart, the second
// ends with 3.
class RestartingApp : public ZRFapp {
  public:
    RestartingApp(std::string folder, int pipe) : folder_(std::move(folder)), pipe_(pipe) {}
    int Main() override {
        const bool second = std::filesystem::exists(folder_ + "/restarted");
        if (!second) std::ofstream(folder_ + "/restarted") << "1";
        const std::string line = (second ? "second " : "first ") + std::to_string(getpid()) + "\n";
        if (::write(pipe_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
        return second ? 3 : -1;
    }

  private:
    std::string folder_;
    int pipe_;
};

// The process the test below starts is this test program again, with the folder and the pipe
// in its environment: before any test runs it becomes the restarting application, whose
// InitInstance ends the process.
class RestartedChild : public ::testing::Environment {
  public:
    void SetUp() override {
        const char* folder = std::getenv(kChildFolder);
        const char* pipe = std::getenv(kChildPipe);
        if (folder == nullptr || pipe == nullptr) return;
        std::filesystem::current_path(folder);
        RestartingApp app(folder, std::atoi(pipe));
        std::vector<std::string> args = OwnArguments();
        app.SetArguments(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
        app.InitInstance();  // ends the process
        std::_Exit(1);
    }
};
[[maybe_unused]] ::testing::Environment* const kRestartedChild =
    ::testing::AddGlobalTestEnvironment(new RestartedChild);

TEST(RealProcess, RestartWithRunOnce) {
    const std::string folder =
        (std::filesystem::temp_directory_path() / ("vn_app_e2e_" + std::to_string(getpid()))).string();
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    // Both runs inherit the write end: the read end sees the end once both have gone, also
    // when one of them dies early.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    setenv(kChildFolder, folder.c_str(), 1);
    setenv(kChildPipe, std::to_string(fds[1]).c_str(), 1);
    const std::string exe = platform::executable_path();
    std::string filter = "--gtest_filter=RealProcess.RestartWithRunOnce", runOnce = "-run_once";
    char* argv[] = {const_cast<char*>(exe.c_str()), filter.data(), runOnce.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
    unsetenv(kChildFolder);
    unsetenv(kChildPipe);
    ::close(fds[1]);

    std::string received;
    bool ended = false;  // every writer has gone
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                .count();
        pollfd p{fds[0], POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char buffer[256];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) {
            ended = n == 0;
            break;
        }
        received.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    std::vector<std::string> events;
    for (size_t at = 0, nl; (nl = received.find('\n', at)) != std::string::npos; at = nl + 1)
        events.push_back(received.substr(at, nl - at));
    if (!ended) ::kill(pid, SIGKILL);  // hung: end it so the wait below returns
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(ended) << "no end of the runs' reports within the time limit";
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
