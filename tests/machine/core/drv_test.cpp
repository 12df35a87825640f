// Driver base: axis commands and waits, signal names, status texts, object writes with their
// alarm, and the parameter files.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "machine_fixture.h"

namespace mctest {
namespace {

// Fixture alias for the driver-base tests.
class Drv : public MachineTest {};

TEST_F(Drv, AxisCommands) {
    // Passing ZRF_KEEP is expected to leave a stored parameter unchanged, as the third case shows.
    const int32_t K = ZRF_KEEP;
    using Field = int32_t (*)(const ZRFdrvAxis&);
    // Each accessor reads the one stored field a case checks after its command.
    const Field torque = [](const ZRFdrvAxis& a) { return a.torque[0]; };
    const Field homing = [](const ZRFdrvAxis& a) { return a.homing[0]; };
    const Field move = [](const ZRFdrvAxis& a) { return a.move[1]; };
    const Field jog = [](const ZRFdrvAxis& a) { return a.jog[1]; };
    struct Case {
        const char* what;
        void (*command)(ZRFdrv&);
        int state;     // GetAxisState afterwards
        bool done;     // the done event is set
        Field stored;  // a parameter the command stores, 7 before
        int32_t value;
    } cases[] = {
        {"torque on", [](ZRFdrv& d) { d.Torque(0, 1, 3, 40, K, K); }, 3, false, torque, 40},
        {"torque off while off completes at once", [](ZRFdrv& d) { d.Torque(0, 0, 9, 50, 0, 0); }, 0, true,
         torque, 7},
        {"torque keeps what 0x80000000 names", [](ZRFdrv& d) { d.Torque(0, 1, K, K, K, K); }, 3, false,
         torque, 7},
        {"move", [](ZRFdrv& d) { d.Move(0, 1, 1000, 5, 60, K, K); }, 4, false, move, 60},
        {"move mode 3 is a quick stop", [](ZRFdrv& d) { d.Move(0, 3, 1000, 5, 60, 0, 0); }, 0, false, move,
         7},
        {"jog", [](ZRFdrv& d) { d.Jog(0, 11, 70); }, 2, false, jog, 70},
        {"home", [](ZRFdrv& d) { d.Home(0, 1, 35, 80, K); }, 5, false, homing, 80},
        {"home off while off completes at once", [](ZRFdrv& d) { d.Home(0, 0, 1, 2, 3); }, 0, true, homing,
         7},
    };
    // Each case starts from a fresh driver with error code 509, all four checked fields at 7 and
    // the done event set. Every command must clear the error code. All but the two "off while off"
    // cases must also reset the done event.
    for (const Case& c : cases) {
        TestDriver d("axis");
        ZRFdrvAxis& a = d.axes[0];
        a.errorCode = 509;
        a.torque[0] = a.homing[0] = a.move[1] = a.jog[1] = 7;
        a.done->Set();
        c.command(d);
        EXPECT_EQ(d.GetAxisState(0), c.state) << c.what;
        EXPECT_EQ(a.done->IsSet(), c.done) << c.what;
        EXPECT_EQ(a.errorCode, 0) << c.what;
        EXPECT_EQ(c.stored(a), c.value) << c.what;
    }
    TestDriver d("axis");
    // Move mode 3 is expected to set stop mode 1, while Stop(1, 250) sets stop mode 2 and
    // deceleration 250 on axis 1.
    d.Move(0, 3, 0, 0, 0, 0, 0);
    EXPECT_EQ(d.axes[0].stopMode, 1);
    d.Stop(1, 250);
    EXPECT_EQ(d.axes[1].stopMode, 2);
    EXPECT_EQ(d.axes[1].stopDeceleration, 250);
    // With axis 2 faulted, the jog must still leave the state at -1.
    d.axes[2].fault = 1;
    d.Jog(2, 1, 1);
    EXPECT_EQ(d.GetAxisState(2), -1);  // a fault wins over every command
}

// With timeout 0, WaitAll gives 1 only when every listed item is done and WaitAny when one is. An
// error code on a done axis turns both into -1.
TEST_F(Drv, Waits) {
    TestDriver a("a"), b("b");
    struct Case {
        const char* what;
        bool aDone, bDone;
        int aError;
        int all, any;  // results of WaitAll and WaitAny with a timeout of 0
    } cases[] = {
        {"nothing done", false, false, 0, 0, 0},
        {"one done", true, false, 0, 0, 1},
        {"both done", true, true, 0, 1, 1},
        {"done with an error code", true, true, 512, -1, -1},
    };
    for (const Case& c : cases) {
        c.aDone ? a.axes[0].done->Set() : a.axes[0].done->Reset();
        c.bDone ? b.axes[1].done->Set() : b.axes[1].done->Reset();
        a.axes[0].errorCode = c.aError;
        // A driver stands for its axis 0; an axis is told from a driver by its tag.
        EXPECT_EQ(ZRFdrv::WaitAll(0, &a, &b.axes[1], nullptr), c.all) << c.what;
        EXPECT_EQ(ZRFdrv::WaitAny(0, &a, &b.axes[1], nullptr), c.any) << c.what;
    }

    // A command ended on another thread ends the wait.
    a.axes[0].errorCode = 0;
    // The thread waits for the moves counter before setting done, because Move resets the event: a
    // set before the move would be undone. The 10 s limit keeps a broken run from hanging.
    std::thread ender([&] {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (a.moves.load() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
        a.axes[0].done->Set();
    });
    EXPECT_EQ(ZRFdrv::MoveAndWait(10000, &a, 0, 1, 100, ZRF_KEEP, ZRF_KEEP, ZRF_KEEP, ZRF_KEEP), 1);
    ender.join();
    // With timeout 0 the wait ends before done is set again, reported as 2; a null driver gives
    // -2.
    EXPECT_EQ(ZRFdrv::MoveAndWait(0, &a, 0, 1, 100, 0, 0, 0, 0), 2);
    EXPECT_EQ(ZRFdrv::JogAndWait(0, nullptr, 0, 0, 0), -2);

    a.axes[0].ready = 1;
    b.axes[2].ready = 1;
    // Each argument is expected to own one bit: a's ready axis 0 sets bit 0, while the null entry
    // and b's unready axis 0 set nothing. AxisReadyMask pairs a driver with an axis: b axis 2 is
    // ready and a axis 1 is not. ZRF_END ends both lists.
    EXPECT_EQ(ZRFdrv::ReadyMask(&a, nullptr, &b, ZRF_END), 0x1u);
    EXPECT_EQ(ZRFdrv::AxisReadyMask(&b, 2, &a, 1, ZRF_END), 0x1u);
}

// A small I/O table: two columns over one receive and one transmit PDO.
const ACC_IO_ENTRY kTable[] = {{100, "Inputs"}, {101, nullptr},  {1, "D.IN:1"},    {1, "D.IN:2"},
                               {6, nullptr},    {-16, "A.IN:1"}, {100, "Outputs"}, {111, nullptr},
                               {8, "D.OUT:1"},  {16, "A.OUT:1"}, {0, nullptr}};

TEST_F(Drv, SignalNamesAndTheIOTable) {
    ACC_DEV* dev = Acc.CreateDevice("io", "virtual:can1:9", nullptr);
    dev->AddRxPdo(nullptr, 0, 0);
    dev->AddTxPdo(nullptr, 0);
    TestDriver d("io", dev);
    d.SetIOTable(kTable, sizeof(kTable));

    struct Case {
        const char* name;
        int direction;
        uint32_t descriptor;
    } cases[] = {
        {"d.in:2", 0, (1u << 1) | (9u << 4) | (0u << 10) | (1u << 14) | (1u << 21)},
        {"A.IN:1", 2, (1u << 1) | (9u << 4) | (8u << 14) | ((-16 & 63u) << 21)},
        {"A.OUT:1", 1, 1u | (1u << 1) | (9u << 4) | (8u << 14) | (16u << 21)},
        {"A.OUT:1", 2, 0},  // wrong direction
        {"D.IN:9", 0, 0},
    };
    // The first case shows names are matched without case. A wrong direction or an unknown name
    // gives descriptor 0.
    for (const Case& c : cases) EXPECT_EQ(d.FindSignal(c.name, c.direction), c.descriptor) << c.name;

    int columns = 0, rows = 0;
    ACC_IO_ENTRY* table = d.GetIOTable(&columns, &rows);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(columns, 2);
    // Columns count the entries with code 100; rows count this table's lines, not its entries.
    EXPECT_EQ(rows, 5);  // title, the PDO row and three named fields
    EXPECT_EQ(reinterpret_cast<const ACC_PDO*>(table[1].name), &dev->rx[0]);  // PDO rows point at the record

    uint8_t in = 0;
    // A bound input becomes findable under its label text.
    d.BindDigitalInput(0, 2, &in, "Door closed");
    EXPECT_NE(d.FindSignal("Door closed", 0), 0u);
    EXPECT_TRUE(d.SetIOLabel("A.OUT:1", "Speed"));
    EXPECT_FALSE(d.SetIOLabel("a.out:1", "x"));  // labels are matched with case
    const ACC_IO_ENTRY more[] = {{100, "More"}, {0, nullptr}};
    d.AppendIOTable(more);
    d.GetIOTable(&columns, &rows);
    EXPECT_EQ(columns, 3);

    // SetPdoSetting accepts a signal name or a label, so the call through "Speed" stores 250 as
    // the refresh of PDO 0.
    d.SetPdoSetting("A.OUT:1", 0);
    d.SetPdoSetting("Speed", 250);
    EXPECT_EQ(dev->refresh[0], 250);

    // A driver without a table must return null and zero both counts.
    TestDriver none("none");
    EXPECT_EQ(none.GetIOTable(&columns, &rows), nullptr);
    EXPECT_EQ(columns + rows, 0);
}

// Axis signal names are expected to match in any case; an unknown name binds nothing. Each list
// thus holds one item pointing at axis 1's field.
TEST_F(Drv, AxisSignalsAreBoundByNameInAnyCase) {
    TestDriver d("sig");
    uint8_t power = 0, ready = 0;
    d.BindAxisOutput(1, "power", &power);
    d.BindAxisOutput(1, "Volume", &power);  // unknown: nothing bound
    d.BindAxisInput(1, "READY", &ready);
    ASSERT_EQ(d.axisOutputs.count, 1);
    ASSERT_EQ(d.axisInputs.count, 1);
    EXPECT_EQ(d.axisOutputs.items[0].destination, &d.axes[1].power);
    EXPECT_EQ(d.axisInputs.items[0].source, &d.axes[1].ready);
}

// A null driver gives "Offline" with code -1, an unready axis code 0. An error text gives code -3:
// "Error: " is 7 characters plus 72 x's, 79 in all. GetErrorMessage yields 99 x's, since the test
// driver's GetVariable writes into 100 bytes.
TEST_F(Drv, StatusTexts) {
    int code = 0;
    EXPECT_STREQ(ZRFdrv::GetAxisStatusText(nullptr, 0, &code), "Offline");
    EXPECT_EQ(code, -1);
    TestDriver d("st");
    EXPECT_STREQ(ZRFdrv::GetAxisStatusText(&d, 0, &code), "Not ready!");
    EXPECT_EQ(code, 0);
    d.axes[0].ready = 1;
    EXPECT_STREQ(ZRFdrv::GetAxisStatusText(&d, 0, &code), "Ready");
    d.errorText = std::string(120, 'x');
    const char* text = ZRFdrv::GetAxisStatusText(&d, 0, &code);
    EXPECT_EQ(code, -3);
    EXPECT_EQ(std::string(text), "Error: " + std::string(72, 'x'));  // cut to 80 with its end
    EXPECT_EQ(std::string(ZRFdrv::GetErrorMessage(&d)), std::string(99, 'x'));
    EXPECT_STREQ(ZRFdrv::GetErrorMessage(nullptr), "");
}

// The failed write of listed object 0x6060 must clear the latched 414 and post one alarm #434 with
// unit and index. The unlisted 0x6061 posts no alarm.
TEST_F(Drv, FailedWriteOfAListedObjectRaisesAlarm434) {
    auto* dev = new RecordingDevice("virtual:can0:3");
    // The device is put into the manager's list by hand so the manager owns it like a created one.
    Acc.devs[Acc.count++] = dev;
    TestDriver d("writer", dev);
    d.unit = 4;
    ZRFauto::RegisterFieldbusAlarms();
    static const ZRFdrvObjectDesc listed[] = {{0x6060, 0, "Mode"}, {0, 0, nullptr}};
    d.AddObjectList(listed, "par");
    dev->failWrites = true;
    Acc.SetError(0, 414, 0, 0, 0, nullptr);
    EXPECT_FALSE(d.WriteDeviceValue(0x6060, 0, 1, 6, nullptr));
    EXPECT_EQ(Acc.ErrorCode(), 0);                               // cleared: the alarm says it instead
    EXPECT_FALSE(d.WriteDeviceValue(0x6061, 0, 1, 6, nullptr));  // not listed: no alarm
    EXPECT_EQ(ErrorCodes(), (std::vector<std::string>{"#434,U4,0x6060"}));
}

// Dumping writes Axis1.par with index, subindex, size and hex bytes per object. Comments read the
// bytes little-endian: 10 27 00 00 gives 10000, 01 02 gives 513. The 12-byte object gets only its
// name, and the unreadable 0x2002 gets "Read Error!".
TEST_F(Drv, ParameterDumpAndLoadRoundTrip) {
    auto* dev = new RecordingDevice("virtual:can0:3");
    Acc.devs[Acc.count++] = dev;
    TestDriver d("Axis1", dev);
    static const ZRFdrvObjectDesc list[] = {{0x6060, 0, "Mode"},    {0x607A, 0, "Target"},
                                            {0x2001, 101, "Table"}, {0x1008, 0, "Name"},
                                            {0x2002, 0, "Missing"}, {0, 0, nullptr}};
    d.AddObjectList(list, "par");
    dev->dictionary[{0x6060, 0}] = {0xFE};
    dev->dictionary[{0x607A, 0}] = {0x10, 0x27, 0, 0};
    dev->dictionary[{0x2001, 101}] = {1, 2};
    dev->dictionary[{0x1008, 0}] = {'D', 'r', 'i', 'v', 'e', 'r', '-', 'N', 'a', 'm', 'e', '!'};
    const auto original = dev->dictionary;
    d.DumpParameters();

    std::ifstream in("Axis1.par");
    std::stringstream text;
    text << in.rdbuf();
    const std::string expected =
        "0x6060,  0, 1,FE\t\t\t// Mode = 254\n"
        "0x607A,  0, 4,10,27,00,00\t// Target = 10000\n"
        "0x2001, 101, 2,01,02\t\t// Table = 513\n"
        "0x1008,  0, 12,44,72,69,76,65,72,2D,4E,61,6D,65,21// Name\n"
        "0x2002,  0, 0\t\t\t// Read Error!\n";
    EXPECT_EQ(text.str(), expected);

    // Zeroing keeps each size, so loading must bring back the exact dumped values.
    for (auto& [key, bytes] : dev->dictionary) bytes.assign(bytes.size(), 0);
    dev->writes.clear();
    bool changed = false;
    EXPECT_EQ(d.LoadParameters("Axis1.par", false, &changed), 0);
    EXPECT_EQ(dev->dictionary, original);
    EXPECT_EQ(dev->writes.size(), 4u);  // the object that could not be read is not written

    dev->writes.clear();
    // With the compare flag, objects already equal to the file are not written and changed stays
    // false. One differing object gives one write and sets changed.
    EXPECT_EQ(d.LoadParameters("Axis1.par", true, &changed), 0);
    EXPECT_TRUE(dev->writes.empty());
    EXPECT_FALSE(changed);

    dev->dictionary[{0x6060, 0}] = {1};
    EXPECT_EQ(d.LoadParameters("Axis1.par", true, &changed), 0);
    EXPECT_TRUE(changed);
    EXPECT_EQ(dev->writes.size(), 1u);

    // A missing file returns 2; a line with fewer bytes than its size field announces returns 5.
    EXPECT_EQ(d.LoadParameters("missing.par", false, &changed), 2);
    std::ofstream("bad.par") << "0x6060,  0, 2,FE\n";  // two bytes announced, one given
    EXPECT_EQ(d.LoadParameters("bad.par", false, &changed), 5);
}

// Lines hold index, subindex, size and values, written little-endian through WriteObject. Hex
// needs 0x and otherwise decimal is read, so -5 in 4 bytes becomes FB FF FF FF. The comment line
// and the line starting with x are skipped.
TEST_F(Drv, LoadObjectsReadsHexAndDecimalLines) {
    TestDriver d("obj");
    std::ofstream("objects.txt") << "// comment\n"
                                    "0x2000, 0x01, 2,0x34,0x12\n"
                                    "0x2001,  3, 4,-5\n"
                                    "x ignored\n";
    EXPECT_EQ(d.LoadObjects("objects.txt"), 0);
    ASSERT_EQ(d.objectWrites.size(), 2u);
    EXPECT_EQ(d.objectWrites[0], (RecordingDevice::Sdo{0x2000, 1, 2, {0x34, 0x12}}));
    EXPECT_EQ(d.objectWrites[1], (RecordingDevice::Sdo{0x2001, 3, 4, {0xFB, 0xFF, 0xFF, 0xFF}}));
    std::ofstream("objects2.txt") << "0x2001,  3, 4,12x\n0x2002,  3, 4,1\n";
    // Text after a number, such as the x in "12x", is expected to be ignored.
    EXPECT_EQ(d.LoadObjects("objects2.txt"), 0);  // "12" reads the same both ways
    std::ofstream("objects3.txt") << "0x2001,  3, 4,99999999999\n0x2002,  3, 4,1\n";
    d.objectWrites.clear();
    EXPECT_EQ(d.LoadObjects("objects3.txt"), 5);  // does not fit: the loop stops there
    EXPECT_TRUE(d.objectWrites.empty());
    EXPECT_EQ(d.LoadObjects("none.txt"), 2);
}

}  // namespace
}  // namespace mctest
