// Scheduler: timer modes, the driver list, cyclic functions, the debug flags and the start's
// failure paths (the cyclic loop itself runs in loop_e2e_test.cpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "frameworklib/app/zrf_machine_hooks.h"
#include "frameworklib/http/zrf_http_monitor.h"
#include "frameworklib/http/zrf_http_resource.h"
#include "frameworklib/ui/zrf_messages.h"
#include "machine/zrf_pid.h"
#include "machine_fixture.h"

namespace mctest {
namespace {

// Fixture alias, so each test here gets the fixture's temporary folder, recorded posts and reset
// device manager.
class Auto : public MachineTest {};

// Each mode is checked against the period and the PDO-event flag that TimerForMode writes. Mode 0
// is the only one expecting the PDO event. Mode -1 is expected to give period 5 without the event,
// like modes 1, 6 and 7.
TEST_F(Auto, TimerModes) {
    struct Case {
        int8_t mode;
        int period;
        bool pdoEvent;
    } cases[] = {{0, 1, true},  {1, 5, false}, {2, 1, false}, {5, 4, false},
                 {6, 5, false}, {7, 5, false}, {-1, 5, false}};
    // The outputs start at 0 and true, so a case passes only if the call writes both. The mode is
    // streamed as int because an int8_t would print as a character.
    for (const Case& c : cases) {
        int period = 0;
        bool pdo = true;
        ZRFauto::TimerForMode(c.mode, &period, &pdo);
        EXPECT_EQ(period, c.period) << int(c.mode);
        EXPECT_EQ(pdo, c.pdoEvent) << int(c.mode);
    }
}

// Two distinct function addresses for AddCallback; their bodies are empty because no loop runs in
// this test.
void Callback(void*) {}
void Other(void*) {}

TEST_F(Auto, DriversAndCyclicFunctions) {
    ZRFauto scheduler;
    // Constructing a scheduler is expected to register it as ZRFauto::instance.
    EXPECT_EQ(ZRFauto::instance, &scheduler);
    int x = 0;
    scheduler.AddCallback(Callback, &x);
    scheduler.AddCallback(Other, &x);
    scheduler.AddCallback(Callback, &x);  // already there
    scheduler.AddCallback(Callback, nullptr);
    // Duplicates are told by function and argument together. The third call adds nothing, the
    // fourth, with a null argument, takes slot 2, and slot 3 stays empty.
    EXPECT_EQ(scheduler.callbacks[2], &Callback);
    EXPECT_EQ(scheduler.callbacks[3], nullptr);

    // Only b gets a device; AddDriver is expected to give b a log channel that its device then
    // shares.
    ACC_DEV* dev = Acc.CreateDevice("Second", "virtual:can0:2", nullptr);
    ZRFdrv* a = new TestDriver("First");
    ZRFdrv* b = new TestDriver("Second", dev);
    ZRFdrv* c = new TestDriver("Third");
    for (ZRFdrv* d : {a, b, c}) scheduler.AddDriver(d);
    EXPECT_NE(b->logChannel, 0);
    EXPECT_EQ(dev->logChannel, b->logChannel);

    // The extra reference means the first release only takes b out of the scheduler: the handle is
    // cleared, the count falls to 1 and the object survives.
    b->AddRef();
    ZRFdrv* handle = b;
    scheduler.ReleaseDriver(&handle);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(b->refCount, 1);  // still referenced elsewhere
    // The list closes up: the third driver keeps running.
    EXPECT_EQ(scheduler.driverCount, 2);
    EXPECT_EQ(scheduler.GetDriver(0), a);
    EXPECT_EQ(scheduler.GetDriver(1), c);
    EXPECT_EQ(scheduler.GetDriver(2), nullptr);
    handle = b;
    scheduler.ReleaseDriver(&handle);  // the last reference: destroyed
    for (ZRFdrv* d : {a, c}) {
        handle = d;
        scheduler.ReleaseDriver(&handle);
    }
    EXPECT_EQ(scheduler.driverCount, 0);
    // A null handle pointer is expected to be accepted without effect.
    scheduler.ReleaseDriver(nullptr);
}

// The first scheduler's Start gives the driver level 2 and no device logging; the changed flags
// are then saved to debug.dat. A second scheduler's Start reads them back into the same driver.
TEST_F(Auto, DebugFlagsDefaultToLevelTwoAndSurviveASave) {
    app_->NoAuto = 1;  // neither loop nor field bus: only the flags are exercised
    ACC_DEV* dev = Acc.CreateDevice("Feeder", "virtual:can1:5", nullptr);
    TestDriver d("Feeder", dev);
    {
        ZRFauto scheduler;
        scheduler.AddDriver(&d);
        ASSERT_TRUE(scheduler.Start());
        EXPECT_EQ(d.debugLevel, 2);
        EXPECT_EQ(dev->logRx + dev->logTx, 0);
        d.debugLevel = 5;
        dev->logTx = 1;
        EXPECT_TRUE(scheduler.SaveDebugFlags());
    }
    // The first scheduler is destroyed at the closing brace before the file is checked. The file
    // has a fixed size of 384 bytes, and byte 0 keeps the default level 2.
    ASSERT_EQ(std::filesystem::file_size("debug.dat"), 384u);
    std::ifstream in("debug.dat", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(static_cast<uint8_t>(bytes[128 + 5]), 0x15);  // level 5, transmit log
    EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 2);

    // The flags are cleared in memory first, so the values expected after the second Start can
    // only come from the file.
    d.debugLevel = 0;
    dev->logTx = 0;
    ZRFauto again;
    again.AddDriver(&d);
    ASSERT_TRUE(again.Start());
    EXPECT_EQ(d.debugLevel, 5);
    EXPECT_EQ(dev->logTx, 1);
}

// A start whose soft-PLC driver fails leaves no loop and no field bus behind; a driver asking
// for a restart lets the start go on and asks the panel once.
TEST_F(Auto, StartFailuresAndRestartRequests) {
    // Init result 4 makes the start fail with an alarm starting #429. Result 9 lets it start and
    // posts one restart request, and 0 starts with neither.
    struct Case {
        int init;
        bool started;
        const char* alarm;
    } cases[] = {{4, false, "#429"}, {9, true, nullptr}, {0, true, nullptr}};
    for (const Case& c : cases) {
        // Each case starts from an empty manager, so a zero device count after a failed start
        // speaks only of this case's device.
        ResetManager();
        ACC_DEV* dev = Acc.CreateDevice("Plc", "virtual:can0:1", nullptr);
        dev->kind = 8;  // stands in for a soft-PLC device, whose drivers the start initializes
        TestDriver d("Plc", dev);
        d.initResult = c.init;
        // Only posts made after this point are scanned, so earlier cases' restart requests and
        // alarms are not counted.
        const size_t postsBefore = Posts().size();
        ZRFauto scheduler;
        // Period 2 with timer mode 2, as in the loop tests, so a successful start leaves a
        // joinable loop thread.
        scheduler.period = 2;
        scheduler.timerMode = 2;
        scheduler.AddDriver(&d);
        EXPECT_EQ(scheduler.Start(), c.started) << c.init;
        EXPECT_EQ(scheduler.loopThread.joinable(), c.started) << c.init;
        if (!c.started) {
            EXPECT_EQ(Acc.count, 0) << c.init;  // the field bus is gone
            EXPECT_EQ(d.unloads.load(), 1) << c.init;
            EXPECT_EQ(scheduler.driverCount, 0) << c.init;
        }
        int restarts = 0;
        std::string alarm;
        const auto posts = Posts();
        for (size_t i = postsBefore; i < posts.size(); ++i) {
            // A restart request is a WM_ZRF_COMMAND post with w -2 and l 1; of the WM_ZRF_ERROR
            // posts, the last one's code text is kept.
            if (posts[i].message == WM_ZRF_COMMAND && posts[i].w == -2 && posts[i].l == 1) ++restarts;
            if (posts[i].message == WM_ZRF_ERROR) alarm = posts[i].code;
        }
        EXPECT_EQ(restarts, c.init == 9 ? 1 : 0) << c.init;
        if (c.alarm != nullptr) {
            // rfind at position 0 checks that the alarm text begins with the expected code,
            // whatever details follow it.
            EXPECT_EQ(alarm.rfind(c.alarm, 0), 0u) << alarm;
        }
        // Stop runs in every case, after a failed start too, and must leave no joinable thread.
        scheduler.Stop();
        EXPECT_FALSE(scheduler.loopThread.joinable());
        dev = nullptr;
    }
}

}  // namespace
}  // namespace mctest

namespace mctest {
namespace {

// The log menu is expected to list only drivers with an I/O table, each as a pdo_monitor link by
// driver id. A divider follows, then one pid_monitor link per PID loop. The monitor link must then
// serve the same drivers, PIDs and phases.
TEST_F(Auto, LogPageListsDriversWithAnIOTableAndThePidLoops) {
    ZRFauto scheduler;
    ACC_DEV* dev = Acc.CreateDevice("Feeder", "virtual:can0:2", nullptr);
    TestDriver withTable("Feeder", dev), without("Plain");
    // The {0, nullptr} entry ends the table; the {101, nullptr} row is the one later read back as
    // tied to the device's receive PDO.
    const ACC_IO_ENTRY table[] = {{100, "In"}, {101, nullptr}, {1, "D.IN:1"}, {100, "Out"}, {0, nullptr}};
    uint64_t input = 0x1234;
    // The receive PDO's variable is input, so pdoValue on that row is expected to read 0x1234.
    dev->AddRxPdo(&input, 0, 0);
    withTable.SetIOTable(table, sizeof(table));
    scheduler.AddDriver(&without);
    scheduler.AddDriver(&withTable);
    ZRFpid pid("Tension");
    ZRFhttpresource page;
    // The hook is expected to exist once the fixture's SetUp has called InstallFrameworkHooks.
    ASSERT_NE(ZRFmachine().writeLogMenu, nullptr);
    ZRFmachine().writeLogMenu(&page);
    const std::string html(page.Output(), page.OutputLength());
    EXPECT_NE(html.find("window.open(\"pdo_monitor?id=1\", \"Feeder\", "
                        "\"width=370,height=74,scrollbar=0,location\")'>Feeder</a></li>"),
              std::string::npos)
        << html;
    // The driver without a table must not appear anywhere in the menu.
    EXPECT_EQ(html.find("Plain"), std::string::npos);
    EXPECT_NE(
        html.find(
            "<li class='divider'></li><li><a href='#' onclick='window.open(\"pid_monitor?pid_index=0\", "
            "\"Tension\", \"width=185,height=300,scrollbar=0,location\")'>Tension</a></li>"),
        std::string::npos)
        << html;

    // The monitor pages read the same scheduler and registries through their link.
    const ZRFmonitorLink link = ZRFhttpMonitorLink();
    ZRFmonitorDriver driver;
    // Id 1 is expected to be Feeder, the only driver with a table; id 2 is refused.
    ASSERT_TRUE(link.getDriver && link.getDriver(1, &driver));
    EXPECT_STREQ(driver.name, "Feeder");
    ASSERT_NE(driver.table, nullptr);
    EXPECT_EQ(driver.table[1].code, 101);
    EXPECT_EQ(driver.pdoValue(driver.table[1]), 0x1234u);  // a receive PDO shows its variable
    EXPECT_EQ(driver.logTx, &dev->logTx);
    EXPECT_FALSE(link.getDriver(2, &driver));
    // The PID loop made here is expected to be the last registered, so index pidCount() - 1 names
    // it.
    EXPECT_EQ(link.pidName(link.pidCount() - 1), "Tension");
    ZRFphase phase("Feed", "idle", "busy", nullptr);
    // A new phase is appended to ZRFphase::list, so its index is count - 1.
    const int at = ZRFphase::count - 1;
    ASSERT_EQ(ZRFphase::list[at], &phase);
    link.togglePhaseLog(at);
    EXPECT_TRUE(phase.log);
    link.setPhaseLog(at, false);
    EXPECT_FALSE(phase.log);
    link.togglePhaseLog(-1);  // no phase: nothing
}

}  // namespace
}  // namespace mctest
