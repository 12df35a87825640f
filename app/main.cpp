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

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/vn_app.h"
#include "app/vn_switches.h"
#include "frameworklib/app/zrf_app.h"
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
