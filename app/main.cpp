// Entry of the varnolt executable: the print server's application object runs the program
// through the framework (start-up, panel, boot thread, shut-down).
//
// SIGINT and SIGTERM end the panel's loop as the operator's exit does, so the shut-down order
// runs (log written out, parameters saved). The waiting thread only posts the window-close
// message to the panel window; the user-interface thread ends its loop, also from inside an
// open box's loop. A signal before the panel window exists is posted once it does. A second
// signal ends the process at once, and so does a shut-down that has not ended within a bound.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/vn_app.h"
#include "app/vn_switches.h"
#include "frameworklib/app/zrf_account.h"
#include "frameworklib/app/zrf_app.h"
#include "frameworklib/app/zrf_startup.h"
#include "frameworklib/system/zrf_sys.h"
#include "frameworklib/ui/zrf_messages.h"
#include "machine/zrf_auto.h"
#include "platform/gui/message.h"
#include "platform/os/file_owner.h"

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
        int asked = 0;        // the signal that began the shut-down
        bool posted = false;  // the panel was told to close
        std::chrono::steady_clock::time_point deadline;
        for (;;) {
            int sig = 0;
            if (asked == 0) {
                if (sigwait(&signals_, &sig) != 0) continue;
            } else if (!posted) {
                // A stop signal before the panel window exists: the close is posted as soon as
                // it does, so the program still ends the operator's way (status 0).
                const timespec poll{0, 20'000'000};
                sig = sigtimedwait(&signals_, nullptr, &poll);
                if (sig < 0) {
                    if (ending_) return;
                    if (ZRFpostToPanel(platform::gui::msg::kClose, 0, 0))
                        posted = true;
                    else if (std::chrono::steady_clock::now() >= deadline) {
                        std::fprintf(
                            stderr,
                            "varnolt: the program did not end within %d s of the stop signal; ended now\n",
                            static_cast<int>(kShutdownLimit.count()));
                        std::fflush(stderr);
                        std::_Exit(128 + asked);
                    }
                    continue;
                }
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
            if (asked != 0) std::_Exit(128 + sig);  // a second signal: at once
            posted = ZRFpostToPanel(platform::gui::msg::kClose, 0, 0);
            asked = sig;
            deadline = std::chrono::steady_clock::now() + kShutdownLimit;
        }
    }

    // Well beyond the shut-down's own bounded waits (the RIP connections, the print under way,
    // the job store's saves).
    static constexpr std::chrono::seconds kShutdownLimit =
        std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::milliseconds(VNapp::kShutdownWaitMs) + VNapp::kPrintWaitAtExit +
            VNapp::kPrintCutWaitAtExit + VNapp::kSaveWaitAtExit) +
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

// The working folder's lock: one process holds it at a time, a program from its start to its
// end, "-create_admin" while it reads and writes the account files (so it never writes beside a
// running program that would later write its own tables over the file). The holder takes the
// folder with flock and marks it with a read lock of its own open file on one byte, 0 for
// "-create_admin", its pid for a program: another process can read that mark, and both locks
// end with the holder (a process that died blocks nothing). Two programs in different folders
// do not meet here. Kept open (close-on-exec: a restarted program does not inherit it).
constexpr off_t kMakerMark = 0;

int OpenWorkingFolder() {
    return ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// A folder that cannot be opened (closed to reading, no descriptor free) cannot be held: the
// process ends, said, rather than run beside another program it could not tell is there.
constexpr int kFolderNotHeld = 73;
void SayFolderNotHeld(const std::string& who, int error) {
    std::fprintf(stderr,
                 "varnolt: %scannot hold the working folder %s: %s; one working folder has one program, and "
                 "without its lock another one there could not be told, so this one ends\n",
                 who.c_str(), std::filesystem::current_path().c_str(), std::strerror(error));
    std::fflush(stderr);
}

// True when `folder` was taken and marked with `mark`.
bool TakeWorkingFolder(int folder, off_t mark) {
    if (::flock(folder, LOCK_EX | LOCK_NB) != 0) return false;
    struct flock marked {};
    marked.l_type = F_RDLCK;
    marked.l_whence = SEEK_SET;
    marked.l_start = mark;
    marked.l_len = 1;
    (void)::fcntl(folder, F_OFD_SETLK, &marked);  // without it the holder is only not named
    return true;
}

// The mark of the folder's holder; -1 when none is seen (none, or it is between its two locks).
off_t HolderMark(int folder) {
    struct flock asked {};
    asked.l_type = F_WRLCK;
    asked.l_whence = SEEK_SET;
    asked.l_start = 0;
    asked.l_len = 0;
    if (::fcntl(folder, F_OFD_GETLK, &asked) != 0 || asked.l_type == F_UNLCK) return -1;
    return asked.l_start;
}

// How long a program started by a restart waits for the one it replaces to end (as for the
// single-instance lock), and how long a holder that has not marked the folder yet is waited for.
constexpr std::chrono::seconds kPredecessorWait{30};
constexpr std::chrono::seconds kUnmarkedWait{2};
constexpr int kFolderTaken = 75;  // another program runs in this folder

// "-create_admin:NAME" (with "-admin_level:N"): the first web account of a fresh install. An
// account is added only when its name is new and can log in (Basic credentials end the name at
// the first ':'; no blanks at its ends, only printable ASCII), its password was read whole from
// standard input (never from the command line, never echoed or logged), no program runs in
// the folder, and the account files could be read; success is said only once the file holds
// it. The result is the program's exit status.
constexpr int kCreateRefused = 64;         // name, password or level unusable, or the name taken
constexpr int kCreateNoFiles = 73;         // an account file that cannot be read or written
constexpr int kCreateBusy = 75;            // a program runs in this folder
constexpr int kTopAdministratorLevel = 4;  // "ZR-Admin": the top level the access page grants
constexpr int kTopLevel = 5;               // "Developer": the remote panel page asks for it

int CreateAdministrator(const std::string& name, const std::optional<std::string>& levelSwitch) {
    if (name.empty()) {
        std::fputs("varnolt: -create_admin: needs the account's name (-create_admin:NAME)\n", stderr);
        return kCreateRefused;
    }
    if (name.size() > ZRFaccount::kNameMax) {
        std::fprintf(stderr, "varnolt: -create_admin:%s: the name is longer than %zu characters\n",
                     name.c_str(), ZRFaccount::kNameMax);
        return kCreateRefused;
    }
    if (const std::string fault = ZRFapp::LoginNameFault(name.c_str()); !fault.empty()) {
        std::string shown;  // the name as it can be read on a terminal
        for (const char c : name) {
            const auto b = static_cast<unsigned char>(c);
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", b);
            shown += b < 0x20 || b >= 0x7F ? std::string(hex) : std::string(1, c);
        }
        std::fprintf(stderr, "varnolt: -create_admin:\"%s\": refused, that name could never log in: %s\n",
                     shown.c_str(), fault.c_str());
        return kCreateRefused;
    }
    int level = kTopAdministratorLevel;
    if (levelSwitch) {
        const std::string& levelText = *levelSwitch;
        if (levelText.size() != 1 || levelText[0] < '1' || levelText[0] > '0' + kTopLevel) {
            std::fprintf(stderr, "varnolt: -admin_level:%s: a level from 1 to %d is needed\n",
                         levelText.c_str(), kTopLevel);
            return kCreateRefused;
        }
        level = levelText[0] - '0';
    }
    // A program running in this folder would write its own account tables over the file.
    const int folder = OpenWorkingFolder();
    if (folder < 0) {
        SayFolderNotHeld("-create_admin:" + name + ": ", errno);
        return kFolderNotHeld;
    }
    if (!TakeWorkingFolder(folder, kMakerMark)) {
        if (HolderMark(folder) == kMakerMark) {
            std::fprintf(stderr,
                         "varnolt: -create_admin:%s: another -create_admin is making an account in %s; "
                         "make this one once it has ended\n",
                         name.c_str(), std::filesystem::current_path().c_str());
            return kCreateBusy;
        }
        std::fprintf(stderr,
                     "varnolt: -create_admin:%s: a varnolt program runs in %s; end it first (it would "
                     "write its own accounts over the file), then make the account\n",
                     name.c_str(), std::filesystem::current_path().c_str());
        return kCreateBusy;
    }
    // An account file that is there but cannot be read would be written back without it: refused.
    ZRFsys::WriteFilterInit();
    if (!theApplication.LoadUsers("admins.dat", "users.dat", /*writeBack=*/false)) {
        std::string problems = theApplication.AccountFileProblems();
        for (std::size_t at = 0;
             (at = problems.find('\n', at)) != std::string::npos && at + 1 < problems.size();)
            problems.replace(at, 1, "; ");
        if (!problems.empty() && problems.back() == '\n') problems.pop_back();
        std::fprintf(stderr, "varnolt: -create_admin:%s: cannot use the account files in %s: %s\n",
                     name.c_str(), std::filesystem::current_path().c_str(), problems.c_str());
        return kCreateNoFiles;
    }
    if (theApplication.UserExists(name.c_str())) {
        std::fprintf(stderr, "varnolt: -create_admin:%s: an account of that name exists already\n",
                     name.c_str());
        return kCreateRefused;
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

    // Levels above the access page's "Admin" (3) are administrators' records, as the page files them.
    const int added =
        theApplication.AddUser(level > 3 ? 1 : 0, name.c_str(), password.c_str(), password.c_str(), level);
    std::fill(password.begin(), password.end(), '\0');
    if (added == -5) {  // its file could not be written: not made
        std::string faults = theApplication.AccountWriteFaults();
        if (!faults.empty() && faults.back() == '\n') faults.pop_back();
        std::fprintf(stderr, "varnolt: -create_admin:%s: cannot write the account files in %s: %s\n",
                     name.c_str(), std::filesystem::current_path().c_str(), faults.c_str());
        return kCreateNoFiles;
    }
    if (added != 0) {
        std::fprintf(stderr, "varnolt: -create_admin:%s: the account was refused (%d)\n", name.c_str(),
                     added);
        return kCreateRefused;
    }
    if (!theApplication.SaveUsers()) {
        std::fprintf(stderr, "varnolt: -create_admin:%s: cannot write admins.dat and users.dat in %s\n",
                     name.c_str(), std::filesystem::current_path().c_str());
        return kCreateNoFiles;
    }
    std::printf("varnolt: %s \"%s\" (%s) added to %s in %s\n", level > 3 ? "administrator" : "user",
                name.c_str(), ZRFapp::AccessLevelName(level), level > 3 ? "admins.dat" : "users.dat",
                std::filesystem::current_path().c_str());
    return 0;
}

// SIGINT and SIGTERM blocked before the shared libraries' and this program's static
// initialisers run (a loaded machine spends most of a second there), so a stop signal in the
// first moments of the start-up waits for the waiting thread and ends the program with 0
// instead of the default end (143). The switches that end at once take them back.
void BlockStopSignalsFromTheStart(int, char**, char**) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
}
__attribute__((section(".preinit_array"),
               used)) void (*const kBlockStopSignals)(int, char**, char**) = BlockStopSignalsFromTheStart;

// Started as root (sudo) in a working folder of another owner, the program acts on its files as
// that owner from its first instruction on, before any thread: what it makes there (logs,
// settings, accounts, keys, the job store) stays the operator's, and a file closed to the
// operator is closed to it too.
void ActAsTheWorkingFolderOwner(int, char**, char**) {
    (void)platform::ActAsOwnerOf(".");
}
__attribute__((section(".preinit_array"),
               used)) void (*const kActAsTheOwner)(int, char**, char**) = ActAsTheWorkingFolderOwner;

void UnblockStopSignals() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
}

// Takes the working folder for the whole run (see OpenWorkingFolder). Another program there
// ends this one at once with status 75, said with the folder and that program's pid; a
// "-create_admin" there is waited for, said, and a stop signal meanwhile ends the program with
// 0 (nothing has started yet). A program started by a restart waits for the one it replaces.
void HoldTheWorkingFolder(const sigset_t& stopSignals) {
    static const int folder = OpenWorkingFolder();
    if (folder < 0) {
        SayFolderNotHeld("", errno);
        std::_Exit(kFolderNotHeld);
    }
    const char* from = std::getenv(kZRFrestartVariable);
    const off_t predecessor = from != nullptr ? std::atoll(from) : 0;
    const auto start = std::chrono::steady_clock::now();
    bool said = false;
    std::chrono::steady_clock::time_point unmarkedSince{};
    while (!TakeWorkingFolder(folder, ::getpid())) {
        const off_t mark = HolderMark(folder);
        const auto now = std::chrono::steady_clock::now();
        if (mark != -1)
            unmarkedSince = {};
        else if (unmarkedSince == std::chrono::steady_clock::time_point{})
            unmarkedSince = now;
        const bool waitForIt = mark == kMakerMark ||
                               (mark > 0 && mark == predecessor && now - start < kPredecessorWait) ||
                               (mark == -1 && now - unmarkedSince < kUnmarkedWait);
        if (!waitForIt) {
            const std::string holder =
                mark > 0 ? "(pid " + std::to_string(mark) + ")" : "(its pid could not be read)";
            std::fprintf(stderr,
                         "varnolt: another varnolt %s runs in %s; one working folder has one program, "
                         "so this one ends\n",
                         holder.c_str(), std::filesystem::current_path().c_str());
            std::fflush(stderr);
            std::_Exit(kFolderTaken);
        }
        if (mark == kMakerMark && !said) {
            std::fprintf(stderr,
                         "varnolt: a -create_admin in %s is making an account; starting once it has ended\n",
                         std::filesystem::current_path().c_str());
            std::fflush(stderr);
            said = true;
        }
        const timespec poll{0, 100'000'000};
        if (sigtimedwait(&stopSignals, nullptr, &poll) > 0) std::_Exit(0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    platform::TakeTheOwnersGroups();  // acting as the working folder's owner (see above)
    // Asked for the switches: the list, and nothing started, no file touched (the static
    // objects' destructors are skipped: the application object's would open the log).
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (VNswitches::AsksForHelp(args)) {
        UnblockStopSignals();
        std::fputs(VNswitches::HelpText().c_str(), stdout);
        std::fflush(stdout);
        std::_Exit(0);
    }
    // A switch that only ends the program, malformed or alone: refused before anything starts
    // or is written (as a switch it would be ignored and the whole server started).
    if (const std::string wrong = VNswitches::MalformedEndingSwitch(args); !wrong.empty()) {
        UnblockStopSignals();
        std::fprintf(stderr, "%s\n", wrong.c_str());
        std::fflush(stderr);
        std::_Exit(kCreateRefused);
    }
    // Asked to make an administrator: that alone, then the end (as for the list above).
    for (const std::string& a : args) {
        if (a.rfind("-create_admin:", 0) != 0) continue;
        UnblockStopSignals();  // Ctrl-C at the password ends it, nothing written
        std::optional<std::string> level;
        for (const std::string& b : args)
            if (b.rfind("-admin_level:", 0) == 0) level = b.substr(std::strlen("-admin_level:"));
        const int status = CreateAdministrator(a.substr(std::strlen("-create_admin:")), level);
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
    HoldTheWorkingFolder(signals);
    static StopSignalWaiter waiter(signals);
    ZRFauto::InstallFrameworkHooks();  // machine control's alarm texts and names for the framework
    return ZRFappEntry(argc, argv);
}
