/*
 * Runs the varnolt program as a child through fork and execve, with its stdout and stderr going
 * through two pipes to two reader threads. The readers split the output into lines, store them
 * under one mutex and wake waiters on a condition variable. WaitLine, Output and Ports read those
 * stored lines, and Ports waits for each start-up announcement in turn against one shared
 * deadline. Stop signals the child, polls waitpid until it is reaped, then waits briefly for both
 * readers to finish before decoding the status. ProgramUnreachableAs separately forks a child that
 * takes the given ids and tests whether the program is executable for it.
 */
#include "tests/support/varnolt_child.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

extern char** environ;

namespace boottest {

// The id change happens only in the forked child. Exit 2 means the ids could not be taken and 1
// means access denies execution; both, like a killed child, yield the message.
std::string ProgramUnreachableAs(uid_t uid, gid_t gid) {
    const std::string program = std::string(VARNOLT_BINARY_DIR) + "/app/varnolt";
    const pid_t pid = ::fork();
    if (pid < 0) return "cannot fork";
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
            ::setresuid(uid, uid, uid) != 0)
            ::_exit(2);
        ::_exit(::access(program.c_str(), X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    return program + " cannot be run by uid " + std::to_string(uid) + " (its folders are closed to it)";
}

VarnoltChild::VarnoltChild(const std::string& folder, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, const rlimit* openFiles, uid_t uid,
                           gid_t gid) {
    const std::string program = std::string(VARNOLT_BINARY_DIR) + "/app/varnolt";
    // Everything the child needs is built before the fork: other threads of the test may hold
    // the allocator's lock at that moment.
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // An entry without '=' names a variable the program does not get.
    std::vector<std::string> vars;
    for (const auto& mine : env)
        if (mine.find('=') != std::string::npos) vars.push_back(mine);
    // The window's start-up (SDL) looks for the desktop's session bus; without an address the
    // bus library forks the many-threaded program to launch a bus, and under the address
    // sanitizer a child forked while another thread holds the allocator's lock never gets past
    // it. The program is given a bus address where nothing listens: no bus is reached, none is
    // launched, nothing is forked.
    const std::string kBus = "DBUS_SESSION_BUS_ADDRESS";
    bool busGiven = false;
    // Both a "NAME=value" entry and a bare "NAME" entry count, so a test that removes the bus
    // variable gets no substitute address either.
    for (const auto& mine : env) busGiven = busGiven || mine.rfind(kBus + "=", 0) == 0 || mine == kBus;
    if (!busGiven) vars.push_back(kBus + "=unix:path=" + folder + "/no-session-bus");
    // Each inherited variable is kept unless env names it or it is the bus variable, which was
    // settled above; for example env {"HOME=/x"} drops the test's own HOME and keeps "HOME=/x".
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string v = *e;
        const std::string name = v.substr(0, v.find('='));
        bool replaced = name == kBus;
        for (const auto& mine : env) replaced = replaced || mine.rfind(name + "=", 0) == 0 || mine == name;
        if (!replaced) vars.push_back(v);
    }
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    int out[2], err[2];
    // On failure pid_ stays -1, so started() is false and the destructor neither kills nor joins
    // anything.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return;
    }
    // In the child, a failed setrlimit, chdir or exec exits with 127 and a failed id change with
    // 126, and Stop reports these codes. O_CLOEXEC closes the original pipe ends at exec, while
    // the dup'd 1 and 2 stay open.
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        if (openFiles != nullptr && ::setrlimit(RLIMIT_NOFILE, openFiles) != 0) ::_exit(127);
        if (uid != static_cast<uid_t>(-1) &&
            (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
             ::setresuid(uid, uid, uid) != 0))
            ::_exit(126);
        if (::chdir(folder.c_str()) == 0) ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (pid_ < 0) {
        ::close(out[0]);
        ::close(err[0]);
        return;
    }
    out_ = std::thread([this, fd = out[0]] { Read(fd, false); });
    err_ = std::thread([this, fd = err[0]] { Read(fd, true); });
}

VarnoltChild::~VarnoltChild() {
    // reaped_ is set only by a Stop that saw the exit. Otherwise the child is killed and reaped
    // here, which ends the pipes so that the joins below can return.
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_.joinable()) out_.join();
    if (err_.joinable()) err_.join();
}

// Bytes collect in pending and each complete line is stored. A final fragment with no newline is
// dropped at end of file. Waiters are notified after the lock is released.
void VarnoltChild::Read(int fd, bool isStderr) {
    std::string pending;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                lines_.emplace_back(isStderr, pending.substr(0, nl));
            }
            cv_.notify_all();
            pending.erase(0, nl + 1);
        }
    }
    ::close(fd);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++readersEnded_;
    }
    cv_.notify_all();
}

std::optional<std::string> VarnoltChild::WaitLine(const std::string& text,
                                                  std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<std::string> found;
    // The predicate rescans every line from the first on each wake, so the earliest match wins.
    // The result is empty on timeout.
    cv_.wait_for(lock, timeout, [&] {
        for (const auto& [isErr, line] : lines_)
            if (line.find(text) != std::string::npos) {
                found = line;
                return true;
            }
        return false;
    });
    return found;
}

std::string VarnoltChild::Output(bool stderrOnly) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const auto& [isErr, line] : lines_)
        if (isErr || !stderrOnly) all += line + "\n";
    return all;
}

std::map<std::string, int> VarnoltChild::Ports(std::chrono::milliseconds timeout) {
    static const std::pair<const char*, const char*> kSaid[] = {
        {"data", "RIP data port listening on TCP port "},
        {"status", "RIP status port listening on TCP port "},
        {"control", "RIP control port listening on TCP port "},
        {"discovery", "RIP discovery listening on UDP port "},
        {"http", "web pages on http://127.0.0.1:"},
    };
    std::map<std::string, int> ports;
    const auto end = std::chrono::steady_clock::now() + timeout;
    // All five announcements share one deadline. For example, with a 5000 ms timeout, if "data"
    // takes 3000 ms the rest share the remaining 2000. Once the deadline has passed, left is
    // clamped to 0, which still checks lines already read. An announcement never seen leaves its
    // key out of the map.
    for (const auto& [key, said] : kSaid) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        const auto line = WaitLine(said, std::max(left, std::chrono::milliseconds(0)));
        if (!line) continue;
        // atoi reads the digits after the phrase and stops at the first non-digit, so
        // "...127.0.0.1:8080/" gives 8080.
        ports[key] = std::atoi(line->c_str() + line->find(said) + std::strlen(said));
    }
    return ports;
}

std::optional<int> VarnoltChild::Stop(int signal, std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return std::nullopt;
    // Once the child is reaped, a repeated Stop sends no signal and returns the same status.
    if (!reaped_) ::kill(pid_, signal);
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!reaped_) {
        const pid_t r = ::waitpid(pid_, &status_, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            break;
        }
        // A timeout returns without reaping, so a later Stop or the destructor can still do it.
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    {
        // Its last lines may still be on their way through the pipes (a process it started and
        // that outlives it keeps them open: waited for a few seconds at most).
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(5), [this] { return readersEnded_ == 2; });
    }
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    // For example, SIGTERM (15) gives 143.
    if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
    return -1;
}

}  // namespace boottest
