/*
 * Makes the monitor test fixture: it starts the headless window backend when none runs and points
 * the monitor sources at the fixture's own board list, soft-PLC count and statistics, recording
 * each board maximum reset. Scheduler() builds one scheduler per test on first call, and each
 * Driver() call adds a virtual device and a test driver registered with that scheduler. TearDown
 * closes every monitor window before clearing the sources and freeing the scheduler, drivers and
 * devices in that order.
 */
#include "monitors_fixture.h"

#include "platform/gui/window.h"

namespace montest {

namespace {

// The I/O table of the test drivers: inputs in RxPDO 1, outputs in TxPDO 1.
const ACC_IO_ENTRY kTable[] = {
    {100, "Inputs"}, {101, nullptr}, {1, "Ready"}, {1, "Fault"}, {6, nullptr}, {-16, "Speed"}, {-32, "Position"},
    {100, "Outputs"}, {111, nullptr}, {1, "Enable"}, {7, nullptr}, {8, "Mode"}, {16, "Target"}, {0, nullptr}};

}  // namespace

void MonitorTest::SetUp() {
    mctest::MachineTest::SetUp();
    if (!platform::gui::System::running())
        platform::gui::System::init(platform::gui::BackendKind::Headless, {1920, 1080});
    ZRFmonitorSources& s = ZRFmonitorSource();
    // Copies the board whose number equals slot into out; false when no board has that number.
    s.board = [this](int slot, ZRFboardView* out) {
        for (const ZRFboardView& b : boards_)
            if (b.number == slot) {
                *out = b;
                return true;
            }
        return false;
    };
    s.resetBoardMaximum = [this](int slot, int which) { resets_.emplace_back(slot, which); };
    s.plcCount = [this] { return plcs_; };
    s.plcStatistics = [this](int plc) { return plc < plcs_ ? plcStats_ : nullptr; };
}

void MonitorTest::TearDown() {
    // The windows go first, since driver, block and PID windows were handed pointers to the
    // objects freed below.
    autoMonitor.Close();
    phaseMonitor.Close();
    gatewayMonitor.Close();
    for (auto& m : drvMonitors) m.Close();
    for (auto& m : pidMonitors) m.Close();
    for (auto& m : fbMonitors) m.Close();
    ZRFmonitorSource() = {};
    // The scheduler holds pointers to the drivers, and each driver to its device, hence this
    // order.
    scheduler_.reset();
    drivers_.clear();
    devices_.clear();
    mctest::MachineTest::TearDown();
}

ZRFauto& MonitorTest::Scheduler() {
    if (!scheduler_) {
        scheduler_ = std::make_unique<ZRFauto>();
        ZRFauto& s = *scheduler_;
        s.cycleCount = 1;
        s.period = 2;
        s.slowCycles = 3;
        s.slowPercent = 1;
        s.fastCycles = 4;
        s.fastPercent = 2;
        s.averageCycle = 1.5f;
        s.maxAverageCycle = 2.25f;
        s.maxCycleTime = 31250;  // 3.125 ms
        s.sdoWrittenWindow = 5;
        s.sdoReadWindow = 6;
        s.pdoSentWindow = 70;
        s.pdoReceivedWindow = 80;
        s.plcSentWindow = 9;
        s.plcReceivedWindow = 10;
    }
    return *scheduler_;
}

mctest::TestDriver& MonitorTest::Driver(const char* name, uint16_t kind) {
    // The node number follows the devices made so far: the first device is can0:10, the second
    // can0:11.
    const std::string address = "virtual:can0:" + std::to_string(10 + devices_.size());
    devices_.push_back(std::make_unique<ACC_DEV_VIRTUAL>(address.c_str()));
    ACC_DEV_VIRTUAL* dev = devices_.back().get();
    if (kind != 0) dev->kind = kind;
    drivers_.push_back(std::make_unique<mctest::TestDriver>(name, dev));
    mctest::TestDriver& d = *drivers_.back();
    // The PDO words live in a static table shared by all tests; a driver takes slot
    // drivers_.size() % 64, so the first takes slot 1, and the slot is zeroed before use.
    static uint64_t words[64][2];
    uint64_t* w = words[drivers_.size() % 64];
    w[0] = w[1] = 0;
    dev->AddRxPdo(&w[0], 0x180, 0);
    dev->AddTxPdo(&w[1], 0x200);
    // The table size is passed in bytes.
    d.SetIOTable(kTable, sizeof kTable);
    Scheduler().AddDriver(&d);
    return d;
}

}  // namespace montest
