// Entry of the varnolt executable: the print server's application object runs the program
// through the framework (start-up, panel, boot thread, shut-down).
//
// SIGINT and SIGTERM end the panel's loop as the operator's exit does, so the shut-down order
// runs (log written out, parameters saved). The waiting thread only posts the window-close
// message to the panel window; the user-interface thread ends its loop, also from inside an
// open box's loop. A second signal, or one before the panel window exists, ends the process
// at once, and so does a shut-down that has not ended within a bound.
#include <pthread.h>
#include <sys/stat.h>
#include <termios.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "app/vn_app.h"
#include "app/vn_switches.h"
#include "frameworklib/app/zrf_app.h"
#include "frameworklib/app/zrf_account.h"
#include "frameworklib/system/zrf_sys.h"
#include "frameworklib/ui/zrf_messages.h"
#include "machine/zrf_auto.h"
#include "platform/gui/message.h"

namespace {

VNapp theApplication;  // the one application object of the program

// Takes the stop signals on a thread of its own. The program ends through exit(), so the
// object is a static one: its destructor wakes the thread with a signal it waits for and
// joins it.
class StopSignalWaiter {
  public:
    explicit StopSignalWaiter(sigset_t signals) : signals_(signals), thread_([this] { Run(); }) {}
    ~StopSignalWaiter() {
        ending_ = true;
        pthread_kill(thread_.native_handle(), SIGTERM);
        thread_.join();
    }
    StopSignalWaiter(const StopSignalWaiter&) = delete;
    StopSignalWaiter& operator=(const StopSignalWaiter&) = delete;

  private:
    void Run() {
        int asked = 0;  // the signal that began the shut-down
        std::chrono::steady_clock::time_point deadline;
        for (;;) {
            int sig = 0;
            if (asked == 0) {
                if (sigwait(&signals_, &sig) != 0) continue;
            } else {
                // A shut-down held past its own bounds (a thread stuck inside a queue save that
                // the panel waits for) is ended here: the stop signal always ends the program.
                const auto left = std::max(deadline - std::chrono::steady_clock::now(),
                                           std::chrono::steady_clock::duration::zero());
                const auto s = std::chrono::duration_cast<std::chrono::seconds>(left);
                const timespec wait{static_cast<time_t>(s.count()),
                                    static_cast<long>(std::chrono::nanoseconds(left - s).count())};
                sig = sigtimedwait(&signals_, nullptr, &wait);
                if (sig < 0) {
                    if (errno != EAGAIN) continue;
                    if (ending_) return;
                    std::fprintf(
                        stderr,
                        "varnolt: the program did not end within %d s of the stop signal; ended now\n",
                        static_cast<int>(kShutdownLimit.count()));
                    std::fflush(stderr);
                    std::_Exit(128 + asked);
                }
            }
            if (ending_) return;
            if (asked != 0 || !ZRFpostToPanel(platform::gui::msg::kClose, 0, 0)) std::_Exit(128 + sig);
            asked = sig;
            deadline = std::chrono::steady_clock::now() + kShutdownLimit;
        }
    }

    // Well beyond the shut-down's own bounded waits (the RIP connections, the print under way,
    // the job store's saves).
    static constexpr std::chrono::seconds kShutdownLimit =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::milliseconds(VNapp::kShutdownWaitMs) +
                                                         VNapp::kPrintWaitAtExit + VNapp::kPrintCutWaitAtExit +
                                                         VNapp::kSaveWaitAtExit) +
        std::chrono::seconds(10);

    sigset_t signals_;
    std::atomic<bool> ending_{false};
    std::thread thread_;
};

// No session bus is started for the window: when the desktop gives none (no address, no socket
// in the user's runtime folder), the bus library that SDL's start-up calls would fork this
// many-threaded process to launch one, and a child forked while another thread holds the
// allocator's lock can stick there for ever (seen under the sanitizers). It is given an
// address no socket can ever be at instead, so the bus is asked for, refused at once, and
// nothing is forked. Called before any thread starts: setenv is then safe.
void KeepTheWindowFromLaunchingASessionBus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0') return;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
        struct stat st {};
        if (::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/dev/null/no-session-bus", 1);
}

// "-create_admin:NAME": the first web account of a fresh install. An account is added only
// when its name is new and its password was read whole from standard input (never from the
// command line, never echoed or logged), and success is said only once "admins.dat" holds it.
// The result is the program's exit status.
constexpr int kCreateRefused = 64;         // name or password unusable, or the name taken
constexpr int kCreateNoFiles = 73;         // an account file that cannot be read or written
constexpr int kTopAdministratorLevel = 4;  // "ZR-Admin": the top level the access page grants

int CreateAdministrator(const std::string& name) {
    if (name.empty()) {
        std::fputs("varnolt: -create_admin: needs the account's name (-create_admin:NAME)\n", stderr);
        return kCreateRefused;
    }
    if (name.size() > ZRFaccount::kNameMax) {
        std::fprintf(stderr, "varnolt: -create_admin:%s: the name is longer than %zu characters\n",
                     name.c_str(), ZRFaccount::kNameMax);
        return kCreateRefused;
    }
    // An account file that is there but cannot be read would be written back empty: refused.
    for (const char* file : {"admins.dat", "users.dat"}) {
        std::error_code ec;
        if (!std::filesystem::exists(file, ec)) continue;
        std::FILE* f = std::fopen(file, "rb");
        if (f == nullptr) {
            std::fprintf(stderr, "varnolt: -create_admin: cannot read %s: %s\n", file, std::strerror(errno));
            return kCreateNoFiles;
        }
        std::fclose(f);
    }

    // The password: one line of standard input, not echoed on a terminal.
    const bool terminal = ::isatty(STDIN_FILENO) != 0;
    termios saved{};
    const bool quiet = terminal && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (quiet) {
        termios silent = saved;
        silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
    }
    if (terminal) std::fprintf(stderr, "Password for %s: ", name.c_str());
    std::string password;
    const bool read = static_cast<bool>(std::getline(std::cin, password));
    if (quiet) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputs("\n", stderr);
    }
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (!read || password.empty()) {
        std::fprintf(stderr, "varnolt: -create_admin:%s: no password on standard input (one line)\n",
                     name.c_str());
        return kCreateRefused;
    }
    if (password.size() > ZRFaccount::kPasswordMax) {
        std::fprintf(stderr, "varnolt: -create_admin:%s: the password is longer than %zu characters\n",
                     name.c_str(), ZRFaccount::kPasswordMax);
        return kCreateRefused;
    }

    // The accounts as start-up reads them; commits go through the write filter as at run time.
    ZRFsys::WriteFilterInit();
    theApplication.LoadUsers("admins.dat", "users.dat");
    if (theApplication.UserExists(name.c_str())) {
        std::fprintf(stderr, "varnolt: -create_admin:%s: an account of that name exists already\n",
                     name.c_str());
        return kCreateRefused;
    }
    const int added =
        theApplication.AddUser(1, name.c_str(), password.c_str(), password.c_str(), kTopAdministratorLevel);
    std::fill(password.begin(), password.end(), '\0');
    if (added != 0) {
        std::fprintf(stderr, "varnolt: -create_admin:%s: the account was refused (%d)\n", name.c_str(), added);
        return kCreateRefused;
    }
    if (!theApplication.SaveUsers()) {
        std::fprintf(stderr, "varnolt: -create_admin:%s: cannot write admins.dat and users.dat in %s\n",
                     name.c_str(), std::filesystem::current_path().c_str());
        return kCreateNoFiles;
    }
    std::printf("varnolt: administrator \"%s\" (%s) added to admins.dat in %s\n", name.c_str(),
                ZRFapp::AccessLevelName(kTopAdministratorLevel), std::filesystem::current_path().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Asked for the switches: the list, and nothing started, no file touched (the static
    // objects' destructors are skipped: the application object's would open the log).
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (VNswitches::AsksForHelp(args)) {
        std::fputs(VNswitches::HelpText().c_str(), stdout);
        std::fflush(stdout);
        std::_Exit(0);
    }
    // Asked to make an administrator: that alone, then the end (as for the list above).
    for (const std::string& a : args) {
        if (a.rfind("-create_admin:", 0) != 0) continue;
        const int status = CreateAdministrator(a.substr(std::strlen("-create_admin:")));
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(status);
    }
    for (const std::string& s : VNswitches::UnknownSwitches(args))
        std::fprintf(stderr, "varnolt: unknown switch \"%s\" ignored (--help lists the switches)\n",
                     s.c_str());
    KeepTheWindowFromLaunchingASessionBus();
    // Blocked before any thread starts, so every thread inherits the mask and only the
    // waiting thread takes these signals.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    static StopSignalWaiter waiter(signals);
    ZRFauto::InstallFrameworkHooks();  // machine control's alarm texts and names for the framework
    return ZRFappEntry(argc, argv);
}
