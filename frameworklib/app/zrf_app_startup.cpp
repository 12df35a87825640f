// ZRFapp::InitInstance: the whole life of the process.
//
// Order (it binds): core library, write filter, command line, data folder, version row,
// screen saver, single instance, switches, fonts (embedded machines), network start,
// localisation check, accounts, "Languages.csv", framework error texts, drive alarm texts,
// Main; then log stop, parameter save, network clean-up, restart or update pause, write-filter
// and core clean-up, exit. Runs on the main thread; the objects that own threads join them
// (the application's boot thread when it is destroyed, or earlier in its Main).
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "frameworklib/app/zrf_app.h"
#include "frameworklib/app/zrf_app_internal.h"
#include "frameworklib/app/zrf_machine_hooks.h"
#include "frameworklib/app/zrf_startup.h"
#include "platform/os/paths.h"

namespace {

constexpr const char* kDefaultDataPath = "..\\src\\frameworklib\\data";

// The framework's data folder (web content, languages): the switch's folder, else the first of
// the usual places that holds web content: the default beside the working directory, the
// installed copy next to the executable, the source tree the program was built from.
std::string FindDataPath(const std::string& asked, const std::string& exePath) {
    if (!asked.empty()) {
        // A folder given that is not there, or holds no web content, is said: every page would
        // answer with an error and nothing else would tell why.
        std::error_code ec;
        const std::string native = platform::native_path(asked);
        const char* fault = !std::filesystem::is_directory(native, ec)             ? "is not a folder"
                            : !std::filesystem::is_directory(native + "/Http", ec) ? "holds no Http/ folder"
                                                                                   : nullptr;
        if (fault != nullptr) {
            const std::string program = std::filesystem::path(exePath).filename().string();
            std::fprintf(stderr, "%s: -framework_path:%s %s (%s): the web pages cannot be served\n",
                         program.empty() ? "program" : program.c_str(), asked.c_str(), fault,
                         std::filesystem::absolute(native, ec).c_str());
            ZRFappLog(0, "Framework data folder %s %s: the web pages cannot be served", asked.c_str(), fault);
        }
        return asked;
    }
    std::vector<std::string> places = {kDefaultDataPath};
    const std::filesystem::path exeDir = std::filesystem::path(exePath).parent_path();
    if (!exeDir.empty()) places.push_back((exeDir / ".." / "share" / "varnolt" / "data").string());
#ifdef VARNOLT_FRAMEWORK_DATA
    places.push_back(VARNOLT_FRAMEWORK_DATA);
#endif
    for (const std::string& p : places) {
        std::error_code ec;
        if (std::filesystem::is_directory(platform::native_path(p) + "/Http", ec)) return p;
    }
    const std::string program = std::filesystem::path(exePath).filename().string();
    std::fprintf(
        stderr,
        "%s: no framework data folder with web content (tried %s and the installed and built copies); "
        "give one with -framework_path:FOLDER\n",
        program.empty() ? "program" : program.c_str(), kDefaultDataPath);
    return kDefaultDataPath;
}
constexpr const char* kFrameworkName = "DA Zuvizeziv";
constexpr const char* kFrameworkVersion = "2.3.15";
constexpr int kNetInProgress = 10036;  // a blocking operation is in progress
constexpr int kNetNotReady = 10091;    // the network subsystem is not ready yet
constexpr int kNetRetryPauseMs = 500;
constexpr int kNetLoggedAttempt = 5;  // the fifth counted failure is logged instead of waited
constexpr int kUpdatePauseMs = 5000;

}  // namespace

int ZRFapp::ExitProcess(int code) {
    ZRFstartup().exit(code);
    return code;
}

int ZRFapp::InitInstance() {
    ZRFstartupEnv& env = ZRFstartup();

    // 1-2. Libraries.
    if (!env.coreInit(HasSwitch("-debug_memory") ? 1 : 0)) ZRFappLog(0, "core initialization failed!");
    if (!env.writeFilterInit()) ZRFappLog(0, "framework initialization failed!");

    // 3-4. Command line and the framework data folder.
    ParseCommandLine(Arguments, CmdInfo.get());
    // "-framework_path:FOLDER" like every other switch, or the pair "framework_path=FOLDER".
    std::string asked;
    if (const std::size_t at = SwitchAt(CommandLine, "-framework_path:"); at != std::string::npos) {
        const std::size_t from = at + std::strlen("-framework_path:");
        asked = CommandLine.substr(from, CommandLine.find(' ', from) - from);
    } else if (const std::string* pair = CmdInfo->Find("framework_path"); pair != nullptr) {
        asked = *pair;
    }
    DataPath = FindDataPath(asked, ExePath);

    // 5. Version row.
    SetComponentVersion(kFrameworkName, kFrameworkVersion);

    // 6. Screen saver off.
    env.screenSaverOff();

    // 7. Single instance. A successor started by a restart waits for its predecessor's lock.
    const char* restarted = std::getenv(kZRFrestartVariable);
    const bool successor = restarted != nullptr && restarted[0] != 0;
    if (successor) unsetenv(kZRFrestartVariable);
    const bool runOnce = HasSwitch("-run_once");
    const bool alone = env.singleInstance(ZRFinstanceLockName(ExePath), runOnce && successor);
    if (runOnce && !alone) return ExitProcess(0);

    // 8. Switches.
    NoAuto = HasSwitch("-no_auto") ? 1 : 0;
    DebugAuto = HasSwitch("-debug_auto") ? 1 : 0;
    PlcSimulation = HasSwitch("-plc_simulation") ? 1 : 0;
    KT = HasSwitch("-KT") ? 1 : 0;
    Vave = static_cast<int16_t>(GetVaveSwitch());

    // 9. Fonts, only on an embedded machine: a copied font needs a reboot to be seen.
    if (env.embedded()) {
        env.changeToExecutableFolder();
        bool copied = false;
        for (const std::string& name : env.listFonts("Fonts")) {
            if (name.empty() || name[0] == '.') continue;
            std::string to = env.fontsFolder + "\\" + name;
            if (env.copyNoOverwrite("Fonts\\" + name, to)) {
                env.commit(to.c_str());
                copied = true;
            }
        }
        if (copied) {
            env.reboot();
            return ExitProcess(0);
        }
    }

    // 10. Network start, until it succeeds.
    for (int counted = 0;;) {
        int rc = env.netStartup();
        if (rc == 0) break;
        if (rc == kNetInProgress || rc == kNetNotReady) {
            if (++counted == kNetLoggedAttempt)
                ZRFappLog(0, "Network interface error: %d", rc);
            else
                env.sleepMs(kNetRetryPauseMs);
        } else {
            ZRFappLog(0, "Network interface error: %d", rc);
        }
    }

    // 11-15. Localisation check, accounts, translations, error texts.
    if (HasSwitch("-check_localization")) CheckLocalization = true;
    ReadAccountFiles("admins.dat", "users.dat");
    SaveUsers();
    LoadLanguages();
    RegisterFrameworkErrors();
    if (ZRFmachine().registerDriverAlarms) ZRFmachine().registerDriverAlarms();

    // 16. The application.
    int r = Main();

    // 17-19. Shut-down.
    env.logStop();
    env.saveParameters();
    env.netCleanup();
    if (r == -1) {
        std::vector<std::string> argv;
        argv.push_back(ExeName);
        argv.insert(argv.end(), Arguments.begin(), Arguments.end());
        if (env.spawn(ExePath, argv)) return ExitProcess(0);
    } else if (r == 1) {
        env.sleepMs(kUpdatePauseMs);
    }
    env.writeFilterCleanup();
    env.coreCleanup();
    return ExitProcess(r);
}

int ZRFappEntry(int argc, char** argv) {
    if (theApp == nullptr) return 1;
    theApp->SetArguments(argc, argv);
    return theApp->InitInstance();
}
