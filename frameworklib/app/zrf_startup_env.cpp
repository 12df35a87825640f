// The start-up environment of the real program: libraries, log, parameters, substitute layer.
#include <SDL2/SDL_hints.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <thread>

#include "corelib/capi/zr_corelib.h"
#include "frameworklib/app/zrf_startup.h"
#include "frameworklib/log/zrf_log.h"
#include "frameworklib/net/zrf_socket.h"
#include "frameworklib/parameters/zrf_parm.h"
#include "frameworklib/system/zrf_sys.h"
#include "platform/os/paths.h"
#include "platform/os/process.h"

extern char** environ;

namespace {

constexpr int kSuccessorWaitMs = 30000;  // a restarting predecessor ends within this
constexpr int kLockPollMs = 50;

bool SpawnSuccessor(const std::string& path, const std::vector<std::string>& argv) {
    // The successor's environment is ours plus the marker that makes it wait for this
    // process's single-instance lock (the process environment itself is left alone).
    std::vector<std::string> envText;
    const std::string marker = std::string(kZRFrestartVariable) + "=";
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        if (std::strncmp(*e, marker.c_str(), marker.size()) != 0) envText.emplace_back(*e);
    envText.push_back(marker + std::to_string(getpid()));
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argText = argv;
    std::vector<char*> args;
    for (std::string& a : argText) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    return posix_spawn(&pid, path.c_str(), nullptr, nullptr, args.data(), envp.data()) == 0;
}

std::vector<std::string> ListFiles(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(platform::native_path(folder), ec), end;
    for (; !ec && it != end; it.increment(ec))
        if (!it->is_directory(ec)) names.push_back(it->path().filename().string());
    return names;
}

bool CopyNoOverwrite(const std::string& from, const std::string& to) {
    std::error_code ec;
    return std::filesystem::copy_file(platform::native_path(from), platform::native_path(to),
                                      std::filesystem::copy_options::none, ec) &&
           !ec;
}

}  // namespace

std::string ZRFinstanceLockName(const std::string& executablePath) {
    std::string name = executablePath;
    for (char& c : name)
        if (c == '/' || c == '\\') c = '_';
    return name;
}

bool ZRFacquireInstanceLock(const std::string& name, bool waitForPrevious, int waitLimitMs) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string folder =
        runtime != nullptr && runtime[0] != 0 ? runtime : std::filesystem::temp_directory_path().string();
    std::string path = folder + "/" + name + ".lock";
    // Held until the process ends; close-on-exec so that a restarted successor does not
    // inherit it.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return true;  // no lock possible: behave as the only instance
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitLimitMs);
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK || !waitForPrevious || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(kLockPollMs));
    }
    close(fd);
    return false;
}

ZRFstartupEnv ZRFdefaultStartupEnv() {
    ZRFstartupEnv env;
    env.coreInit = [](int flags) {
        // The library lets its constructors' exceptions through; start-up logs and goes on.
        try {
            return zr_corelib_init(flags);
        } catch (const std::exception& e) {
            ZRFlog::Instance()->Print(0, "%s", e.what());
            return false;
        }
    };
    env.writeFilterInit = [] { return ZRFsys::WriteFilterInit(); };
    env.embedded = [] { return ZRFsys::EmbeddedMachine(); };
    // For this process only: the display layer keeps the screen saver off while it runs.
    env.screenSaverOff = [] { SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "0"); };
    env.singleInstance = [](const std::string& name, bool wait) {
        return ZRFacquireInstanceLock(name, wait, kSuccessorWaitMs);
    };
    env.changeToExecutableFolder = [] {
        std::error_code ec;
        std::filesystem::current_path(std::filesystem::path(platform::executable_path()).parent_path(), ec);
    };
    env.listFonts = ListFiles;
    env.copyNoOverwrite = CopyNoOverwrite;
    env.commit = [](const char* path) { return ZRFsys::WriteFilterCommit(path); };
    env.reboot = [] { return ZRFsys::Reboot(); };
    // Sockets need no start-up on Linux; the servers get every descriptor the system allows
    // this process (each port's cap of connections follows that limit).
    env.netStartup = [] {
        ZRFsocket::RaiseOpenFileLimit();
        return 0;
    };
    env.netCleanup = [] {};
    env.sleepMs = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    env.logStop = [] { ZRFlog::Instance()->Stop(); };
    env.saveParameters = [] {
        if (!ZRFparm::Save(true)) {
            std::fprintf(stderr,
                         "%s: parameters: a parameter file could not be written at the end (said above): the "
                         "changes made to it since it was last written are lost\n",
                         program_invocation_short_name);
            std::fflush(stderr);
        }
    };
    env.spawn = SpawnSuccessor;
    env.writeFilterCleanup = [] { ZRFsys::WriteFilterCleanup(); };
    env.coreCleanup = [] { zr_corelib_cleanup(); };
    env.exit = [](int code) { ZRFsys::Exit(code); };
    return env;
}

ZRFstartupEnv& ZRFstartup() {
    static ZRFstartupEnv env = ZRFdefaultStartupEnv();
    return env;
}
