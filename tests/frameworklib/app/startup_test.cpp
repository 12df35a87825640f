// Start-up and shut-down of the application object, recorded step by step.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.h"
#include "frameworklib/app/zrf_startup.h"
#include "machine/zrf_auto.h"

namespace {

using Steps = std::vector<std::string>;

// A small application: records its hook and what the framework had done by then.
class RecordingApp : public ZRFapp {
  public:
    // The vector is only pointed to, so it must outlive the app. The fixture's steps member does,
    // and every recorder pushes into that same vector, so "Main" lands among the framework's own
    // steps.
    explicit RecordingApp(Steps* steps) : steps_(steps) {}
    int Main() override {
        steps_->push_back("Main");
        // Taken as Main runs, so it counts what InitInstance registered beforehand; the -1 default
        // shows that Main was never reached.
        errorsAtMain = ErrorCount();
        // Both names are relative, so the files are looked for in the working directory the
        // fixture set up.
        accountsExisted = std::filesystem::exists("admins.dat") && std::filesystem::exists("users.dat");
        return result;
    }
    // Returned from Main. The tests show 0 to 3 passed on as the exit code, and -1 asking for a
    // restart.
    int result = 0;
    int errorsAtMain = -1;
    bool accountsExisted = false;

  private:
    Steps* steps_;
};

// Every hook of the global ZRFstartupEnv is replaced by a recorder, so InitInstance runs without
// touching the machine and the test reads the order of the calls. TearDown puts the saved hooks
// back.
class Startup : public apptest::InTempDir {
  protected:
    void SetUp() override {
        InTempDir::SetUp();
        // Done before the copy below, so saved_ holds the installed framework hooks, and TearDown
        // restores those rather than whatever came before.
        ZRFauto::InstallFrameworkHooks();  // as the program's main does
        saved_ = ZRFstartup();
        // A reference to the global itself. The lambdas assigned through it capture this and read
        // the fixture's fields only when called, so a test may set embedded, alone, fonts,
        // netFailures or spawnWorks after SetUp and before Run.
        ZRFstartupEnv& env = ZRFstartup();
        env.coreInit = [this](int flags) {
            Step("coreInit(" + std::to_string(flags) + ")");
            return true;
        };
        // The comma operator records the step and then yields true.
        env.writeFilterInit = [this] { return Step("writeFilterInit"), true; };
        env.embedded = [this] { return embedded; };
        env.screenSaverOff = [this] { Step("screenSaverOff"); };
        // Returns the fixture's alone flag. wait is true only for a restarted successor, recorded
        // as "singleInstance(wait)".
        env.singleInstance = [this](const std::string& name, bool wait) {
            lockName = name;
            Step(wait ? "singleInstance(wait)" : "singleInstance");
            return alone;
        };
        env.changeToExecutableFolder = [this] { Step("chdir"); };
        env.listFonts = [this](const std::string&) { return fonts; };
        env.copyNoOverwrite = [this](const std::string& from, const std::string& to) {
            Step("copy " + from + " -> " + to);
            return true;
        };
        env.commit = [this](const char* path) { return Step(std::string("commit ") + path), true; };
        env.reboot = [this] { return Step("reboot"), true; };
        // Pops one queued failure code per call, front first, and returns 0 once the queue is
        // empty, so a run retries until the list is used up.
        env.netStartup = [this] {
            Step("netStartup");
            if (netFailures.empty()) return 0;
            int rc = netFailures.front();
            netFailures.erase(netFailures.begin());
            return rc;
        };
        env.netCleanup = [this] { Step("netCleanup"); };
        env.sleepMs = [this](int ms) { Step("sleep(" + std::to_string(ms) + ")"); };
        env.logStop = [this] { Step("logStop"); };
        env.saveParameters = [this] { Step("saveParameters"); };
        // Keeps the path and arguments for the restart tests and answers with spawnWorks.
        env.spawn = [this](const std::string& path, const std::vector<std::string>& argv) {
            spawnPath = path;
            spawnArgv = argv;
            Step("spawn");
            return spawnWorks;
        };
        env.writeFilterCleanup = [this] { Step("writeFilterCleanup"); };
        env.coreCleanup = [this] { Step("coreCleanup"); };
        // Only recorded, so InitInstance returns to the test instead of ending the process, and
        // its return value can be compared with the code it passed here.
        env.exit = [this](int code) { Step("exit(" + std::to_string(code) + ")"); };
    }
    void TearDown() override {
        ZRFstartup() = saved_;
        InTempDir::TearDown();
    }
    void Step(const std::string& s) { steps.push_back(s); }

    // args is taken by value and handed on after the program name. ExePath is set first because
    // the lock name and the restart path come from it.
    int Run(RecordingApp& app, std::vector<std::string> args) {
        app.ExePath = "/opt/varnolt/bin/varnolt";
        app.ExeName = "varnolt";
        app.SetArguments("varnolt", args);
        return app.InitInstance();
    }

    Steps steps;
    bool embedded = false;
    bool alone = true;
    bool spawnWorks = true;
    std::vector<std::string> fonts;
    std::vector<int> netFailures;
    std::string lockName, spawnPath;
    std::vector<std::string> spawnArgv;
    ZRFstartupEnv saved_;
};

TEST_F(Startup, RunsEveryStepInOrderAndPreparesTheApplication) {
    RecordingApp app(&steps);
    EXPECT_EQ(Run(app, {"-ip:10.0.0.5"}), 0);
    // Not embedded, so there is no chdir, font copy or reboot. Main falls between netStartup and
    // the shut-down steps.
    const Steps expected = {
        "coreInit(0)", "writeFilterInit", "screenSaverOff", "singleInstance",     "netStartup",  "Main",
        "logStop",     "saveParameters",  "netCleanup",     "writeFilterCleanup", "coreCleanup", "exit(0)"};
    EXPECT_EQ(steps, expected);
    // No data folder beside the working directory or the executable: the source tree's.
    EXPECT_EQ(app.DataPath, VARNOLT_SOURCE_DIR "/frameworklib/data");
    EXPECT_STREQ(app.VersionTable[0], "DA Zuvizeziv: 2.3.15");
    // The executable path with each '/' turned into '_': "/opt/varnolt/bin/varnolt" gives
    // "_opt_varnolt_bin_varnolt".
    EXPECT_EQ(lockName, "_opt_varnolt_bin_varnolt");
    // 900..905 and the 21 drive alarm texts were registered before Main; both account files exist.
    EXPECT_EQ(app.errorsAtMain, 6 + 21);
    EXPECT_TRUE(app.accountsExisted);
}

TEST_F(Startup, ExitCodesFollowTheMainResult) {
    struct Case {
        int main;
        int exit;
        bool updatePause;
    } cases[] = {{0, 0, false}, {1, 1, true}, {2, 2, false}, {3, 3, false}};
    for (const Case& c : cases) {
        steps.clear();
        RecordingApp app(&steps);
        app.result = c.main;
        EXPECT_EQ(Run(app, {}), c.exit) << c.main;
        EXPECT_EQ(steps.back(), "exit(" + std::to_string(c.exit) + ")");
        bool paused = std::find(steps.begin(), steps.end(), "sleep(5000)") != steps.end();
        EXPECT_EQ(paused, c.updatePause) << c.main;
        if (c.updatePause) {
            // The pause follows the parameter save and precedes the write-filter clean-up.
            auto at = [&](const char* s) { return std::find(steps.begin(), steps.end(), s) - steps.begin(); };
            EXPECT_LT(at("saveParameters"), at("sleep(5000)"));
            EXPECT_LT(at("sleep(5000)"), at("writeFilterCleanup"));
        }
    }
}

TEST_F(Startup, RestartStartsTheSameProgramWithItsArgumentsAndEndsWithZero) {
    RecordingApp app(&steps);
    app.result = -1;
    EXPECT_EQ(Run(app, {"-run_once", "-ip:1.2.3.4"}), 0);
    EXPECT_EQ(spawnPath, "/opt/varnolt/bin/varnolt");
    EXPECT_EQ(spawnArgv, (std::vector<std::string>{"varnolt", "-run_once", "-ip:1.2.3.4"}));
    // A successful restart spawns after the network clean-up and exits 0, without the write-filter
    // and core clean-ups.
    const Steps tail(steps.end() - 5, steps.end());
    EXPECT_EQ(tail, (Steps{"logStop", "saveParameters", "netCleanup", "spawn", "exit(0)"}));
}

TEST_F(Startup, FailedRestartCleansUpAndEndsWithMinusOne) {
    RecordingApp app(&steps);
    app.result = -1;
    spawnWorks = false;
    EXPECT_EQ(Run(app, {}), -1);
    // A failed spawn is followed by the two clean-ups, and the exit code becomes -1.
    const Steps tail(steps.end() - 4, steps.end());
    EXPECT_EQ(tail, (Steps{"spawn", "writeFilterCleanup", "coreCleanup", "exit(-1)"}));
}

TEST_F(Startup, SecondInstanceWithRunOnceEndsBeforeNetworkAccountsAndMain) {
    alone = false;
    RecordingApp app(&steps);
    EXPECT_EQ(Run(app, {"-run_once"}), 0);
    // With -run_once, a second instance exits 0 straight after the lock check.
    EXPECT_EQ(steps,
              (Steps{"coreInit(0)", "writeFilterInit", "screenSaverOff", "singleInstance", "exit(0)"}));
    // The account files are written only later in a run, so none exist here.
    EXPECT_FALSE(std::filesystem::exists("users.dat"));
}

TEST_F(Startup, WithoutRunOnceASecondInstanceGoesOn) {
    alone = false;
    RecordingApp app(&steps);
    Run(app, {});
    // Without -run_once, a failed lock check is ignored and the run reaches Main.
    EXPECT_NE(std::find(steps.begin(), steps.end(), "Main"), steps.end());
}

TEST_F(Startup, RestartedSuccessorWaitsForItsPredecessorsLock) {
    // Any value marks this process as a restarted successor.
    setenv(kZRFrestartVariable, "12345", 1);
    RecordingApp app(&steps);
    Run(app, {"-run_once"});
    // Index 3 comes after coreInit, writeFilterInit and screenSaverOff.
    EXPECT_EQ(steps[3], "singleInstance(wait)");
    // InitInstance removes the variable once it has read it.
    EXPECT_EQ(std::getenv(kZRFrestartVariable), nullptr);  // not handed on to later children
}

TEST_F(Startup, EmbeddedMachineInstallsFontsAndReboots) {
    embedded = true;
    // The name starting with '.' is skipped. The other two are copied and committed in list order.
    fonts = {"a.ttf", ".hidden", "b.otf"};
    RecordingApp app(&steps);
    EXPECT_EQ(Run(app, {}), 0);
    // An embedded run installs the fonts and reboots instead of starting the network or calling
    // Main, yet still exits 0.
    const Steps expected = {"coreInit(0)",
                            "writeFilterInit",
                            "screenSaverOff",
                            "singleInstance",
                            "chdir",
                            "copy Fonts\\a.ttf -> C:\\Windows\\Fonts\\a.ttf",
                            "commit C:\\Windows\\Fonts\\a.ttf",
                            "copy Fonts\\b.otf -> C:\\Windows\\Fonts\\b.otf",
                            "commit C:\\Windows\\Fonts\\b.otf",
                            "reboot",
                            "exit(0)"};
    EXPECT_EQ(steps, expected);
}

TEST_F(Startup, NetworkStartIsRetriedByTheRules) {
    // Four "not ready" failures wait, the fifth is logged at once, then a sixth waits again;
    // any other error is logged and retried without waiting.
    netFailures = {10091, 10036, 10091, 10091, 10091, 10091, 10050};
    RecordingApp app(&steps);
    // Only log lines written after this mark are read back below, so lines from earlier runs do
    // not count.
    uint64_t mark = apptest::LogMark();
    Run(app, {});
    Steps net;
    for (const auto& s : steps)
        if (s == "netStartup" || s.rfind("sleep", 0) == 0) net.push_back(s);
    const Steps expected = {"netStartup", "sleep(500)", "netStartup", "sleep(500)", "netStartup",
                            "sleep(500)", "netStartup", "sleep(500)", "netStartup", "netStartup",
                            "sleep(500)", "netStartup", "netStartup"};
    EXPECT_EQ(net, expected);
    auto lines = apptest::LogLinesSince(mark);
    // Of the not-ready failures, only the fifth is logged; the others only wait.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Network interface error: 10091"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Network interface error: 10050"), 1);
}

TEST_F(Startup, CommandLineSwitchesAndOptions) {
    struct Case {
        std::vector<std::string> args;
        std::string dataPath;
    } cases[] = {
        {{"-framework_path=../data"}, "../data"},
        {{"-framework_path:../data"}, "../data"},  // ':' like every other switch
        {{"/framework_path=x"}, "x"},
        {{"framework_path=x"}, VARNOLT_SOURCE_DIR "/frameworklib/data"},  // not a flag: ignored
        {{"-framework_path="}, VARNOLT_SOURCE_DIR "/frameworklib/data"},  // empty: found
    };
    // steps is not cleared in this loop, as only DataPath is checked.
    for (const Case& c : cases) {
        RecordingApp app(&steps);
        Run(app, c.args);
        EXPECT_EQ(app.DataPath, c.dataPath) << c.args[0];
    }

    // Cleared so that front() is this run's first step.
    steps.clear();
    RecordingApp app(&steps);
    Run(app, {"-debug_memory", "-no_auto", "-KT", "-VAVE=2", "-check_localization"});
    // The flags passed to coreInit are 1 here, against 0 with no switches in the first test.
    EXPECT_EQ(steps.front(), "coreInit(1)");
    EXPECT_EQ(app.NoAuto, 1);
    EXPECT_EQ(app.DebugAuto, 0);
    EXPECT_EQ(app.PlcSimulation, 0);
    EXPECT_EQ(app.KT, 1);
    EXPECT_EQ(app.Vave, 2);
    EXPECT_TRUE(app.CheckLocalization);
    // The arguments joined by single spaces, without the program name.
    EXPECT_EQ(app.CommandLine, "-debug_memory -no_auto -KT -VAVE=2 -check_localization");
}

TEST_F(Startup, AccountFilesAreLoadedAndWrittenBack) {
    {
        // Scoped so the first application is destroyed before the second starts. The second can
        // only find the user if the first run left it in the account files.
        RecordingApp first(&steps);
        Run(first, {});
        // AddUser returns 0 on success. The last argument, 2, is what CheckUser gives back below.
        ASSERT_EQ(first.AddUser(0, "anna", "pw1", "pw1", 2), 0);
    }
    RecordingApp second(&steps);
    Run(second, {});
    // CheckUser writes the found user's name into this buffer.
    char name[32] = "";
    EXPECT_EQ(second.CheckUser(name, "pw1", false), 2);
    EXPECT_STREQ(name, "anna");
}

// Real processes and a real lock file, with no fixture hooks: a forked child plays the running
// predecessor.
TEST(InstanceLock, HeldByAnotherProcessUntilItEnds) {
    // The process id keeps parallel test processes from sharing one lock file.
    const std::string name = "vn_app_lock_" + std::to_string(getpid());
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // XDG_RUNTIME_DIR when set and non-empty, else the system temp folder. The path built from it
    // must match where ZRFacquireInstanceLock puts "<name>.lock" for the check and the removal to
    // hit the same file.
    const std::string folder =
        runtime != nullptr && runtime[0] != 0 ? runtime : std::filesystem::temp_directory_path().string();
    const std::string path = folder + "/" + name + ".lock";
    // ready tells the parent that the child holds the lock; release tells the child to end.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t child = fork();
    if (child == 0) {
        // The predecessor: holds the lock until told to end (system calls only after fork).
        int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
        // 'y' only when the exclusive lock was taken, so the parent does not go on against a lock
        // nobody holds.
        char c = flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1) _exit(2);
        // Blocks until the parent writes to release. The lock then goes away as the child exits
        // and its descriptor closes.
        if (read(release[0], &c, 1) < 0) _exit(3);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    EXPECT_FALSE(ZRFacquireInstanceLock(name, false, 0));  // a second instance gives up at once
    // A successor waits; the predecessor ends while it waits.
    std::thread ender([&] {
        char go = 'g';
        EXPECT_EQ(write(release[1], &go, 1), 1);
    });
    EXPECT_TRUE(ZRFacquireInstanceLock(name, true, 20000));
    ender.join();
    int status = 0;
    pid_t waited = 0;
    // Polls up to 10000 times, 2 ms apart, about 20 seconds in all, for the child to end.
    for (int i = 0; i < 10000 && (waited = waitpid(child, &status, WNOHANG)) == 0; ++i) usleep(2000);
    if (waited == 0) {
        // A child that never ended is killed and reaped so it does not outlive the test.
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    ASSERT_EQ(waited, child) << "the predecessor did not end";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Now this process holds it: another open of the same lock is refused.
    EXPECT_FALSE(ZRFacquireInstanceLock(name, false, 0));
    // The lock file is removed and all four pipe ends are closed, so nothing is left behind for a
    // later run.
    std::filesystem::remove(path);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

}  // namespace
