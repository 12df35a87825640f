// The file-based filter.
//
// The filter's library is loaded with dlopen from the configured system folder only: a library
// found through a search path (the working or the program folder) could be planted and would
// run with the program's rights. Commits through the manager program start it from the same
// folder without a shell, with the volume and the path as separate arguments (a path with
// blanks stays one argument), and wait a bounded time for its exit code, so a failed commit
// is reported instead of being lost at the next start.
#include "writefilter/fbwf/fbwf_filter.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "corelib/text/text.h"
#include "platform/sim/writefilter_sim.h"
#include "writefilter/path_helpers.h"

extern char** environ;

namespace zr::writefilter::fbwf {
namespace {

// The filter's procedures return a Windows ULONG: 32 bits.
using CommitFileFn = uint32_t (*)(const wchar_t* volume, const wchar_t* path);
using IsFilterEnabledFn = uint32_t (*)(uint32_t* current, uint32_t* next);
using SwitchFn = uint32_t (*)();
using AnyFn = void (*)();

// The longest a commit through the manager program may take before it counts as failed.
constexpr auto kManagerTimeout = std::chrono::seconds(30);
// Windows error codes for a manager program that did not finish.
constexpr uint32_t kErrorTimeout = 1460;
constexpr uint32_t kErrorProcessAborted = 1067;

std::string hex(uint32_t code) {
    return fmt::format("{:x}", code);
}

[[noreturn]] void fail(const std::string& text, int32_t code = WriteFilterException::kError) {
    throw WriteFilterException(text, code);
}

// Runs the manager program and returns its exit code (0 = committed) or a Windows-style code
// for a program that could not run or did not end in time.
uint32_t run_manager(const std::wstring& volume, const std::wstring& rest) {
    const std::string folder = platform::sim::filter_system_folder();
    if (folder.empty()) return platform::sim::kErrorFileNotFound;
    const std::string program = folder + "/" + kManagerFile;
    std::string arg0 = kManagerName, arg1 = "/commit", arg2 = to_utf8(volume), arg3 = to_utf8(rest);
    char* argv[] = {arg0.data(), arg1.data(), arg2.data(), arg3.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    const int err = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) return static_cast<uint32_t>(err);

    const auto deadline = std::chrono::steady_clock::now() + kManagerTimeout;
    auto pause = std::chrono::milliseconds(1);
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) return kErrorProcessAborted;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return kErrorTimeout;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
    return kErrorProcessAborted;
}

}  // namespace

struct FBWFFilter::Record {
    bool flag0 = false;
    bool useManager = false;
    void* module = nullptr;
    CommitFileFn commitFile = nullptr;
    AnyFn restoreFile = nullptr;
    IsFilterEnabledFn isFilterEnabled = nullptr;
    AnyFn findFirst = nullptr;
    AnyFn findNext = nullptr;
    AnyFn findClose = nullptr;
    SwitchFn enableFilter = nullptr;
    SwitchFn disableFilter = nullptr;
};

FBWFFilter::FBWFFilter() : record_(std::make_unique<Record>()) {}

// The library stays loaded if cleanup was not called: its procedures may still be in use.
FBWFFilter::~FBWFFilter() = default;

void FBWFFilter::init(const zr_writefilterlib_config_t* config) {
    Record& r = *record_;
    if (r.module) fail("bad api call (filter already initialized)");
    const std::string folder = platform::sim::filter_system_folder();
    if (!folder.empty()) r.module = ::dlopen((folder + "/" + kLibraryFile).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!r.module)
        fail(std::string("cannot load library '") + kLibraryName + "'", WriteFilterException::kNotAvailable);
    try {
        auto lookup = [&r](const char* name) {
            void* p = ::dlsym(r.module, name);
            if (!p)
                fail(std::string("cannot find procedure '") + name + "' in library '" + kLibraryName + "'");
            return p;
        };
        r.commitFile = reinterpret_cast<CommitFileFn>(lookup("FbwfCommitFile"));
        r.restoreFile = reinterpret_cast<AnyFn>(lookup("FbwfRestoreFile"));
        r.findFirst = reinterpret_cast<AnyFn>(lookup("FbwfFindFirst"));
        r.findNext = reinterpret_cast<AnyFn>(lookup("FbwfFindNext"));
        r.findClose = reinterpret_cast<AnyFn>(lookup("FbwfFindClose"));
        r.enableFilter = reinterpret_cast<SwitchFn>(lookup("FbwfEnableFilter"));
        r.disableFilter = reinterpret_cast<SwitchFn>(lookup("FbwfDisableFilter"));
        r.isFilterEnabled = reinterpret_cast<IsFilterEnabledFn>(lookup("FbwfIsFilterEnabled"));
    } catch (...) {
        ::dlclose(r.module);
        r.module = nullptr;
        throw;
    }
    const int32_t flags = config ? config->flags : 0;
    r.flag0 = (flags & 1) != 0;
    r.useManager = (flags & ZR_WRITEFILTERLIB_COMMIT_WITH_MANAGER) != 0;
}

void FBWFFilter::cleanup() {
    Record& r = *record_;
    if (r.module) {
        ::dlclose(r.module);
        r.module = nullptr;
    }
}

FilterState FBWFFilter::getState() {
    Record& r = *record_;
    if (!r.module) fail("bad api call (filter not initialized)");
    uint32_t current = 0, next = 0;
    const uint32_t rc = r.isFilterEnabled(&current, &next);
    if (rc != 0) fail("could not query write filter state (error code = 0x" + hex(rc) + ")");
    return FilterState{current != 0, next != 0};
}

void FBWFFilter::enable() {
    Record& r = *record_;
    if (!r.module) fail("bad api call (filter not initialized)");
    const uint32_t rc = r.enableFilter();
    if (rc != 0) fail("could not enable write filter (error code = 0x" + hex(rc) + ")");
}

void FBWFFilter::disable() {
    Record& r = *record_;
    if (!r.module) fail("bad api call (filter not initialized)");
    const uint32_t rc = r.disableFilter();
    if (rc != 0) fail("could not disable write filter (error code = 0x" + hex(rc) + ")");
}

void FBWFFilter::commitFile(const char* utf8Path) {
    Record& r = *record_;
    if (!r.module) fail("bad api call (filter not initialized)");
    const std::string path = utf8Path ? utf8Path : "";
    const std::wstring wide = text::utf8_to_wide(path.c_str());
    // The filter's path buffers hold 260 characters with the terminator.
    if (wide.size() > kMaxPathChars) fail("cannot commit file '" + path + "' (path too long)");
    const auto [volume, rest] = split_path(make_absolute(wide));
    const uint32_t rc = r.useManager ? run_manager(volume, rest) : r.commitFile(volume.c_str(), rest.c_str());
    if (rc != 0) fail("cannot commit file '" + path + "' (error code = 0x" + hex(rc) + ")");
}

}  // namespace zr::writefilter::fbwf
