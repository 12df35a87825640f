// Entry of the varnolt executable: the print server's application object runs the program
// through the framework (start-up, panel, boot thread, shut-down).
//
// SIGINT and SIGTERM end the panel's loop as the operator's exit does, so the shut-down order
// runs (log written out, parameters saved); a second signal, or one before the panel exists,
// ends the process at once.
#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "app/vn_app.h"
#include "frameworklib/app/zrf_app.h"
#include "frameworklib/ui/zrf_panel.h"
#include "machine/zrf_auto.h"
#include "printserver/panel_command.h"

namespace {

VNapp theApplication;  // the one application object of the program

void WaitForStopSignals(sigset_t signals) {
    bool asked = false;
    for (;;) {
        int sig = 0;
        if (sigwait(&signals, &sig) != 0) continue;
        if (asked || thePanel == nullptr) std::_Exit(128 + sig);
        asked = true;
        thePanel->EndModalLoop(VN_END_EXIT);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Blocked before any thread starts, so every thread inherits the mask and only the
    // waiting thread takes these signals.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread(WaitForStopSignals, signals).detach();
    ZRFauto::InstallFrameworkHooks();  // machine control's alarm texts and names for the framework
    return ZRFappEntry(argc, argv);
}
