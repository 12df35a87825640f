// Processes: starting programs without a shell, telling whether a process lives, finding
// processes by executable name, and this process's own memory and CPU figures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Splits a command line into arguments the way Windows programs split theirs: blanks separate,
// double quotes group, 2n backslashes before a quote give n backslashes, 2n+1 give n and a
// literal quote, "" inside quotes is a literal quote.
std::vector<std::string> split_command_line(std::string_view line);

struct SpawnOptions {
    std::string folder;  // working directory of the child; empty = ours
    bool wait = false;   // wait for the child to end
};

struct SpawnResult {
    int error = 0;       // 0 when started, else the errno of the failure
    int pid = 0;         // the child's process id
    int exit_code = -1;  // with wait: the exit status, or 128 + signal when killed
};

// Starts program with args (argv[1..]) through posix_spawn, never through a shell. A program
// without a "/" (or "\") is looked up on PATH; a Windows-style path goes through native_path.
// Children that are not waited for are reaped in the background.
SpawnResult spawn(const std::string& program, const std::vector<std::string>& args,
                  const SpawnOptions& options = {});

// Reaps a child that nobody waits for once it ends, so that no zombie stays behind.
void reap_child(int pid);

uint32_t current_process_id();
bool process_alive(uint32_t pid);

struct ProcessInfo {
    uint32_t pid = 0;
    std::vector<std::string> names;  // executable base name, argv[0] base name, or comm
};

// Every process the system shows in /proc (no limit on the count).
std::vector<ProcessInfo> list_processes();

// True when some process's executable is called name, without regard to case. A ".exe" ending
// on name is optional, since the names we get are often written the Windows way.
bool find_process(std::string_view name);

// Private memory the process has committed (resident anonymous plus swapped), in bytes.
std::optional<uint64_t> process_memory_bytes();

// Kernel and user CPU time of this process, in 100 ns units.
bool process_cpu_times(uint64_t& kernel, uint64_t& user);

// A steady time in 100 ns units for CPU sampling.
uint64_t sample_time_100ns();

// Full path of the running executable.
std::string executable_path();

}  // namespace platform
