// Entry of the varnolt executable: the print server's application object runs the program
// through the framework (start-up, panel, boot thread, shut-down).
//
// SIGINT and SIGTERM end the panel's loop as the operator's exit does, so the shut-down order
// runs (log written out, parameters saved). The waiting thread only posts the window-close
// message to the panel window; the user-interface thread ends its loop, also from inside an
// open box's loop. A second signal, or one before the panel window exists, ends the process
// at once.
#include <pthread.h>

#include <atomic>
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
        bool asked = false;
        for (;;) {
            int sig = 0;
            if (sigwait(&signals_, &sig) != 0) continue;
            if (ending_) return;
            if (asked || !ZRFpostToPanel(platform::gui::msg::kClose, 0, 0)) std::_Exit(128 + sig);
            asked = true;
        }
    }

    sigset_t signals_;
    std::atomic<bool> ending_{false};
    std::thread thread_;
};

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
