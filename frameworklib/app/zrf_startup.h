// What ZRFapp::InitInstance asks of the libraries and the operating system, in one place.
//
// The program uses the defaults (the core library, the write filter, the log, the parameters,
// the substitute layer); tests replace single entries to record the order of start-up and
// shut-down and to keep the test process alive at the exit step.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct ZRFstartupEnv {
    std::function<bool(int flags)> coreInit;  // zr_corelib_init
    std::function<bool()> writeFilterInit;    // ZRFsys::WriteFilterInit
    std::function<bool()> embedded;           // the embedded-machine flag
    std::function<void()> screenSaverOff;
    // Takes the single-instance lock named `name`; false when another process holds it.
    // With waitForPrevious the call waits (bounded) for a restarting predecessor to let go.
    std::function<bool(const std::string& name, bool waitForPrevious)> singleInstance;
    std::function<void()> changeToExecutableFolder;
    std::function<std::vector<std::string>(const std::string& folder)> listFonts;  // file names
    std::function<bool(const std::string& from, const std::string& to)> copyNoOverwrite;
    std::function<bool(const char* path)> commit;  // ZRFsys::WriteFilterCommit
    std::function<bool()> reboot;                  // ZRFsys::Reboot
    std::function<int()> netStartup;               // 0, or a socket-layer error code
    std::function<void()> netCleanup;
    std::function<void(int ms)> sleepMs;
    std::function<void()> logStop;         // ZRFlog::Stop
    std::function<void()> saveParameters;  // ZRFparm::Save(true)
    // Starts the program again; false when it could not be started.
    std::function<bool(const std::string& path, const std::vector<std::string>& argv)> spawn;
    std::function<void()> writeFilterCleanup;  // ZRFsys::WriteFilterCleanup
    std::function<void()> coreCleanup;         // zr_corelib_cleanup
    std::function<void(int code)> exit;        // ZRFsys::Exit; returns only in tests
    std::string fontsFolder = "C:\\Windows\\Fonts";
};

// The process-wide environment (defaults on first use).
ZRFstartupEnv& ZRFstartup();
ZRFstartupEnv ZRFdefaultStartupEnv();

// Environment variable that a restarting process hands to its successor: the successor then
// waits for the predecessor's single-instance lock instead of giving up at once.
constexpr const char* kZRFrestartVariable = "ZRF_RESTARTED_FROM";

// The single-instance lock: a lock file named after the executable's full path with every
// separator replaced by '_', in $XDG_RUNTIME_DIR (or the temporary folder). The lock is held
// by a descriptor that stays open until the process ends (not inherited by children).
bool ZRFacquireInstanceLock(const std::string& name, bool waitForPrevious, int waitLimitMs);
std::string ZRFinstanceLockName(const std::string& executablePath);
