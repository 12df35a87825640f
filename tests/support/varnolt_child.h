// The varnolt program as a child process of a test: started with fork and exec in its own
// working folder, its terminal output collected line by line, its ports read from what it says
// at start-up (it is started with -rip_port:0 and -http_port:0, so it takes free ports).
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace boottest {

class VarnoltChild {
  public:
    // `args` follow the program's path; `env` entries replace variables of the same name, and
    // an entry that is a bare name (no '=') takes that variable away. `openFiles`, when given,
    // is the program's open-file limit from its start. `uid`/`gid`, when given, run it as that
    // user (the test runs as root).
    VarnoltChild(const std::string& folder, const std::vector<std::string>& args,
                 const std::vector<std::string>& env = {}, const rlimit* openFiles = nullptr,
                 uid_t uid = static_cast<uid_t>(-1), gid_t gid = static_cast<gid_t>(-1));
    ~VarnoltChild();  // kills the program if it still runs

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The first line (stdout or stderr) containing `text`, waiting up to `timeout`.
    std::optional<std::string> WaitLine(const std::string& text, std::chrono::milliseconds timeout);
    // Everything said so far on stdout or stderr.
    std::string Output(bool stderrOnly = false);

    // Ports it said it listens on: "data", "status", "control", "discovery", "http"; waits for
    // all of them up to `timeout`.
    std::map<std::string, int> Ports(std::chrono::milliseconds timeout);

    // Sends a signal and waits for the exit status (nothing when it did not end in time); what
    // the program said before it ended is in Output() by then.
    std::optional<int> Stop(int signal, std::chrono::milliseconds timeout);

  private:
    void Read(int fd, bool isStderr);

    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::pair<bool, std::string>> lines_;  // (stderr, text)
    int readersEnded_ = 0;                             // of stdout and stderr, at their end
    std::thread out_, err_;
};

// An ordinary user for tests run as root that run the program as one: no account needs to exist
// for these ids.
constexpr uid_t kOperatorUid = 4321;
constexpr gid_t kOperatorGid = 4322;

// Why the program cannot be run as that user here (its build, or a folder above it, closed to
// the user); empty when it can.
std::string ProgramUnreachableAs(uid_t uid, gid_t gid);

}  // namespace boottest
