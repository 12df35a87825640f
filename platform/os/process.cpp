/*
 * Starts programs through posix_spawn, either waiting for them or handing them to a background
 * reaper, and reads /proc to tell which processes exist and what they are called. ChildReaper is
 * one lazily created object whose thread polls its list of children with waitpid.
 * split_command_line turns a Windows-style command line into the argument vector that spawn takes.
 * The remaining functions report this process's own id, memory, CPU times and executable path.
 */
#include "platform/os/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/os/paths.h"
#include "platform/os/strings.h"

extern char** environ;

namespace platform {
namespace {

// "/usr/bin/foo" gives "foo"; a name with no slash comes back whole.
std::string base_name(std::string_view p) {
    const auto slash = p.find_last_of('/');
    return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// The length must be above 4, so a name that is only ".exe" is never cut down to nothing.
bool ends_with_exe(std::string_view n) {
    return n.size() > 4 && iequal(n.substr(n.size() - 4), ".exe");
}

std::string read_link(const std::string& p) {
    char buf[4096];
    // One byte is kept back because readlink writes no terminating NUL; an error or an empty
    // result gives "".
    const ssize_t n = ::readlink(p.c_str(), buf, sizeof(buf) - 1);
    if (n <= 0) return {};
    std::string s(buf, static_cast<size_t>(n));
    // An executable replaced while running reads "<path> (deleted)".
    constexpr std::string_view deleted = " (deleted)";
    // "/opt/app (deleted)" becomes "/opt/app"; the suffix alone, with nothing before it, is kept
    // as it is.
    if (s.size() > deleted.size() && s.compare(s.size() - deleted.size(), deleted.size(), deleted) == 0)
        s.resize(s.size() - deleted.size());
    return s;
}

// The names come in order: the executable's base name, then argv[0]'s base name when it differs
// from the first. comm is read only when neither is found, as for kernel threads, which have no
// exe link and an empty cmdline.
std::vector<std::string> names_of(const std::string& dir) {
    std::vector<std::string> names;
    const std::string exe = read_link(dir + "/exe");
    if (!exe.empty()) names.push_back(base_name(exe));
    {
        std::ifstream in(dir + "/cmdline", std::ios::binary);
        std::string argv0;
        // cmdline holds the arguments separated by NULs, so reading up to the first NUL gives
        // argv[0].
        if (in && std::getline(in, argv0, '\0') && !argv0.empty()) {
            std::string b = base_name(argv0);
            if (!b.empty() && (names.empty() || b != names.front())) names.push_back(std::move(b));
        }
    }
    if (names.empty()) {
        std::ifstream in(dir + "/comm");
        std::string comm;
        if (in && std::getline(in, comm) && !comm.empty()) names.push_back(comm);
    }
    return names;
}

// Children nobody waits for are reaped by one thread, started with the first of them and
// stopped and joined when the process ends (children still running then are left to the
// system). It looks at its children every few milliseconds and sleeps while it has none.
class ChildReaper {
  public:
    // A function-local static, so its destructor runs at program exit and stops the thread.
    static ChildReaper& instance() {
        static ChildReaper reaper;
        return reaper;
    }

    void add(pid_t pid) {
        {
            std::lock_guard lock(mutex_);
            children_.push_back(pid);
            // The thread is created under the lock, so at most one is ever started, by the first
            // add.
            if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        }
        cv_.notify_all();
    }

    ~ChildReaper() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

  private:
    ChildReaper() = default;

    void run() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (children_.empty()) {
                cv_.wait(lock, [this] { return stopping_ || !children_.empty(); });
                continue;
            }
            // A waitpid result of 0 means the child still runs, so it is kept. The pid is dropped
            // when it was reaped, or on -1 after EINTR retries, for example when it is no longer
            // our child. The lock is held throughout, so add blocks during a pass.
            std::erase_if(children_, [](pid_t pid) {
                int st = 0;
                pid_t done;
                while ((done = ::waitpid(pid, &st, WNOHANG)) < 0 && errno == EINTR) {
                }
                return done != 0;  // ended and reaped, or not (any longer) our child
            });
            // Only stopping_ ends the wait early. A child added meanwhile is picked up at the next
            // pass, within 20 ms.
            cv_.wait_for(lock, std::chrono::milliseconds(20), [this] { return stopping_; });
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<pid_t> children_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace

// Example: the text "x\"y" z (with its quotes) gives x"y and z. An argument that begins at a
// non-blank is always pushed, so "" on its own gives one empty argument, while trailing blanks
// give none.
std::vector<std::string> split_command_line(std::string_view line) {
    std::vector<std::string> args;
    size_t i = 0;
    const size_t n = line.size();
    while (true) {
        while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= n) break;
        std::string arg;
        bool in_quotes = false;
        while (i < n) {
            const char c = line[i];
            if (!in_quotes && (c == ' ' || c == '\t')) break;
            if (c == '\\') {
                size_t count = 0;
                while (i < n && line[i] == '\\') {
                    ++count;
                    ++i;
                }
                if (i < n && line[i] == '"') {
                    // Four backslashes and then a quote give two backslashes. The quote is not
                    // consumed, so it goes on to open or close quoting.
                    arg.append(count / 2, '\\');
                    if (count % 2) {
                        arg += '"';
                        ++i;
                    }
                } else {
                    arg.append(count, '\\');
                }
                continue;
            }
            if (c == '"') {
                // Within quotes, "a""b" gives a"b.
                if (in_quotes && i + 1 < n && line[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                    continue;
                }
                in_quotes = !in_quotes;
                ++i;
                continue;
            }
            arg += c;
            ++i;
        }
        args.push_back(std::move(arg));
    }
    return args;
}

SpawnResult spawn(const std::string& program, const std::vector<std::string>& args,
                  const SpawnOptions& options) {
    SpawnResult result;
    if (program.empty()) {
        result.error = ENOENT;
        return result;
    }
    // A separator anywhere, or a leading drive letter as in "C:x", marks a path; a bare name goes
    // unchanged to posix_spawnp, which searches PATH.
    const bool has_dir =
        program.find_first_of("/\\") != std::string::npos ||
        (program.size() >= 2 && std::isalpha(static_cast<unsigned char>(program[0])) && program[1] == ':');
    const std::string file = has_dir ? native_path(program) : program;

    std::vector<std::string> argv_store;
    argv_store.reserve(args.size() + 1);
    argv_store.push_back(file);
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers point into argv_store, which must stay unchanged until the spawn call returns.
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string folder;
    if (!options.folder.empty()) {
        folder = native_path(options.folder);
        // The change of directory happens in the child before exec, so this process's working
        // directory is untouched.
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    }
    pid_t pid = 0;
    // posix_spawn returns its error number rather than setting errno.
    const int rc = has_dir ? ::posix_spawn(&pid, file.c_str(), &actions, nullptr, argv.data(), environ)
                           : ::posix_spawnp(&pid, file.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        result.error = rc;
        return result;
    }
    result.pid = pid;
    if (!options.wait) {
        reap_child(pid);
        return result;
    }
    int st = 0;
    // Interrupted waits are retried; any other failure leaves exit_code at -1 and reports errno.
    while (::waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) {
            result.error = errno;
            return result;
        }
    }
    // Killed by signal 9, the child gives 137. waitpid without WUNTRACED returns only when the
    // child ends.
    if (WIFEXITED(st))
        result.exit_code = WEXITSTATUS(st);
    else if (WIFSIGNALED(st))
        result.exit_code = 128 + WTERMSIG(st);
    return result;
}

void reap_child(int pid) {
    if (pid > 0) ChildReaper::instance().add(static_cast<pid_t>(pid));
}

uint32_t current_process_id() {
    return static_cast<uint32_t>(::getpid());
}

bool process_alive(uint32_t pid) {
    // A pid above INT32_MAX would turn negative as pid_t, and kill would then aim at a process
    // group; 0 would aim at our own group.
    if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    if (errno == EPERM) return true;  // exists, owned by someone else
    return false;
}

std::vector<ProcessInfo> list_processes() {
    std::vector<ProcessInfo> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        const char* n = e->d_name;
        // Entries such as "self" or "meminfo" are skipped, and only all-digit names are taken as
        // pids.
        if (!*n || !std::isdigit(static_cast<unsigned char>(*n))) continue;
        bool digits = true;
        for (const char* p = n; *p; ++p)
            if (!std::isdigit(static_cast<unsigned char>(*p))) digits = false;
        if (!digits) continue;
        ProcessInfo info;
        info.pid = static_cast<uint32_t>(std::strtoul(n, nullptr, 10));
        info.names = names_of(std::string("/proc/") + n);
        // A process that ends between readdir and reading its files yields no names and is left
        // out.
        if (!info.names.empty()) out.push_back(std::move(info));
    }
    ::closedir(d);
    return out;
}

bool find_process(std::string_view name) {
    if (name.empty()) return false;
    // "Foo.EXE" also matches a process called "foo"; "notepad" matches "notepad" only.
    const std::string_view stem = ends_with_exe(name) ? name.substr(0, name.size() - 4) : name;
    for (const auto& p : list_processes()) {
        for (const auto& n : p.names) {
            if (iequal(n, name) || iequal(n, stem)) return true;
        }
    }
    return false;
}

std::optional<uint64_t> process_memory_bytes() {
    std::ifstream in("/proc/self/status");
    if (!in) return std::nullopt;
    std::string line;
    uint64_t total = 0;
    bool found = false;
    while (std::getline(in, line)) {
        // rfind at position 0 is a starts-with test. The values are in kB, so "RssAnon:  1234 kB"
        // adds 1234 * 1024 bytes, and the two lines are summed.
        if (line.rfind("RssAnon:", 0) == 0 || line.rfind("VmSwap:", 0) == 0) {
            total += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10) * 1024;
            found = true;
        }
    }
    if (!found) return std::nullopt;
    return total;
}

bool process_cpu_times(uint64_t& kernel, uint64_t& user) {
    rusage ru{};
    if (::getrusage(RUSAGE_SELF, &ru) != 0) return false;
    // 1.5 s (tv_sec 1, tv_usec 500000) gives 15,000,000 units.
    auto to100ns = [](const timeval& tv) {
        return static_cast<uint64_t>(tv.tv_sec) * 10000000ull + static_cast<uint64_t>(tv.tv_usec) * 10ull;
    };
    kernel = to100ns(ru.ru_stime);
    user = to100ns(ru.ru_utime);
    return true;
}

uint64_t sample_time_100ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 10000000ull + static_cast<uint64_t>(ts.tv_nsec) / 100ull;
}

std::string executable_path() {
    // Empty when the link cannot be read.
    return read_link("/proc/self/exe");
}

}  // namespace platform
