// Field-bus manager: device creation, the receive and transmit rules, the error latch, PDO
// configuration and SDO transfers.
#include <gtest/gtest.h>

#include <thread>

#include "machine_fixture.h"

namespace mctest {
namespace {

// Tests that loop over cases call ResetManager at the top of each case, so devices and latched
// errors from one case do not carry into the next.
class Acc_ : public MachineTest {};

TEST_F(Acc_, CreatesVirtualDevicesFromTheirAddressOnly) {
    struct Case {
        const char* address;
        bool made;
        uint8_t line, node;
    } cases[] = {
        {"virtual:can1:7", true, 1, 7},
        {"virtual:can0:3/can3:9", true, 3, 9},  // the last line named wins
        {"virtual:can0:200", true, 0, 127},     // node numbers stop at 127
        {"nothing:can0:1", false, 0, 0},
        {"shm:1", false, 0, 0},             // a soft-PLC address without its node
    };
    // Only three of the five addresses yield a device, which is where the count of 3 below comes
    // from.
    for (const Case& c : cases) {
        ACC_DEV* d = Acc.CreateDevice("dev", c.address, nullptr);
        ASSERT_EQ(d != nullptr, c.made) << c.address;
        if (d == nullptr) continue;
        EXPECT_EQ(d->kind, ACC_TYPE_UZO) << c.address;
        EXPECT_EQ(d->line, c.line) << c.address;
        EXPECT_EQ(d->node, c.node) << c.address;
        // The lookup table is indexed per virtual line in blocks of 64, so "virtual:can0:3/can3:9"
        // lands at kVirtualBase + 3 * 64 + 9 = kVirtualBase + 201.
        EXPECT_EQ(Acc.lookup[ACC::kVirtualBase + c.line * 64 + c.node], d) << c.address;
    }
    // Every device made here is virtual, so the kind mask holds only ACC_TYPE_UZO.
    EXPECT_EQ(Acc.count, 3);
    EXPECT_EQ(Acc.kindMask, ACC_TYPE_UZO);
    Acc.RemoveDevices();
    EXPECT_EQ(Acc.count, 0);
    // Removing the devices also clears their lookup slots; this checks the one made for
    // "virtual:can1:7".
    EXPECT_EQ(Acc.lookup[ACC::kVirtualBase + 64 + 7], nullptr);
}

// One receive PDO: what its variable holds after each cycle, given values delivered at once.
TEST_F(Acc_, ReceiveRule) {
    // All of delivered is pushed before the first cycle, and afterCycle[i] is the variable after
    // the i-th ReceivePdos call. Ring: {1,2,3} gives 1, 2, 3, and then 3 stays once the ring is
    // empty. Mask and force: 0xFF & 0xF0 | 0x1 = 0xF1.
    struct Case {
        const char* what;
        uint8_t flags;
        uint64_t mask, force;
        std::vector<uint64_t> delivered;
        std::vector<uint64_t> afterCycle;
    } cases[] = {
        {"ring: one value of a PDO per cycle", 0, ~0ull, 0, {1, 2, 3}, {1, 2, 3, 3}},
        {"direct: the last value wins", ACC_PDO_DIRECT, ~0ull, 0, {1, 2, 3}, {3, 3}},
        {"mask and force", ACC_PDO_MASKFORCE, 0xF0, 0x1, {0xFF}, {0xF1, 0xF1}},
    };
    for (const Case& c : cases) {
        ResetManager();
        ACC_DEV* d = Acc.CreateDevice("dev", "virtual:can0:4", nullptr);
        uint64_t variable = 0;
        ASSERT_TRUE(d->AddRxPdo(&variable, 0, c.flags));
        d->rx[0].mask = c.mask;
        d->rx[0].force = c.force;
        // The third argument is carried into the error raised on a drop: the full-ring test below
        // reads it back as value1 of code 425.
        for (uint64_t v : c.delivered) d->DeliverRxPdo(0, v, 4);
        for (size_t i = 0; i < c.afterCycle.size(); ++i) {
            EXPECT_TRUE(Acc.ReceivePdos()) << c.what;
            EXPECT_EQ(variable, c.afterCycle[i]) << c.what << ", cycle " << i;
        }
        // rxCount counts each delivered value, whichever rule applies, so direct mode still counts
        // 3 although only the last value reaches the variable.
        EXPECT_EQ(d->rxCount.load(), static_cast<int>(c.delivered.size())) << c.what;
    }
}

// The 200 values alternate between PDO index 0 and 1, and the ring keeps kRing - 1 of them, so the
// rest are dropped and counted. The first value not queued is value kRing - 1; the test expects it
// on index 1, reported 1-based as 2.
TEST_F(Acc_, FullRingDropsNewValuesCountsAndReportsThem) {
    ACC_DEV* d = Acc.CreateDevice("dev", "virtual:can0:4", nullptr);
    uint64_t a = 0, b = 0;
    d->AddRxPdo(&a, 0, 0);
    d->AddRxPdo(&b, 0, 0);
    for (uint64_t v = 0; v < 200; ++v) d->DeliverRxPdo(static_cast<int>(v % 2), v, 77);
    EXPECT_EQ(d->ringDropped.load(), 200 - (ACC_DEV::kRing - 1));
    int code = 0, v1 = 0, v2 = 0;
    Acc.GetError(&code, &v1, &v2, nullptr, nullptr);
    EXPECT_EQ(code, 425);
    EXPECT_EQ(v1, 77);
    EXPECT_EQ(v2, 2);  // the PDO whose value was dropped first (1-based)
    // What was queued arrives intact and in order, one value per PDO per cycle.
    ASSERT_TRUE(Acc.ClearError());
    // Each cycle takes one value per PDO, so a gets the even value v and b gets v + 1. The guard
    // skips b on the last pass, because value kRing - 1 was dropped.
    for (uint64_t v = 0; v + 1 < ACC_DEV::kRing; v += 2) {
        Acc.ReceivePdos();
        EXPECT_EQ(a, v);
        if (v + 1 < ACC_DEV::kRing - 1) EXPECT_EQ(b, v + 1);
    }
}

// A PDO number the device did not add, whichever transport brings it, is dropped and counted:
// it reaches neither the ring nor the device's receive count.
TEST_F(Acc_, ReceivePdoTheDeviceDidNotAddIsDroppedAndCounted) {
    ACC_DEV* d = Acc.CreateDevice("dev", "virtual:can0:4", nullptr);
    uint64_t a = 0;
    d->AddRxPdo(&a, 0, 0);
    // Only index 0 was added, so all five of these, including the negative one, count as unknown.
    // Only the later 0x66 counts as received.
    for (int index : {1, 7, -1, 8, 200}) d->DeliverRxPdo(index, 0x55, 4);
    d->DeliverRxPdo(0, 0x66, 4);
    EXPECT_TRUE(Acc.ReceivePdos());
    EXPECT_EQ(a, 0x66u);
    EXPECT_EQ(d->rxUnknown.load(), 5);
    EXPECT_EQ(d->rxCount.load(), 1);
}

// With DebugAuto set, a new device starts disabled. ReceivePdos copies rx[0].value to the variable
// even though nothing was delivered through the ring, and it marks the device changed.
TEST_F(Acc_, DebugAutoCopiesEveryReceiveValueAndDisablesDevices) {
    app_->DebugAuto = 1;
    ACC_DEV* d = Acc.CreateDevice("dev", "virtual:can0:4", nullptr);
    EXPECT_EQ(d->enabled, 0);
    uint64_t variable = 0;
    d->AddRxPdo(&variable, 0, 0);
    d->rx[0].value = 42;
    Acc.ReceivePdos();
    EXPECT_EQ(variable, 42u);
    EXPECT_EQ(d->changed, 1u);
    // The request's arguments are device, index, subindex, size and one more value; it is the same
    // constructor used in the SDO test below.
    ACC_SDO_REQUEST read(d, 0x1000, 0, 4, 1);
    EXPECT_TRUE(read.Read());  // a disabled device takes no part and fails nothing
}

// One transmit PDO over three cycles: its variable before each cycle and what is sent.
TEST_F(Acc_, TransmitRule) {
    // Mask and force are applied before comparing with the last sent value: 0xFF & 0x0F | 0x100 =
    // 0x10F, then 0xF3 gives 0x103. The third cycle gives 0x103 again, so it is not sent and only
    // 2 sends are counted.
    struct Case {
        const char* what;
        uint64_t mask, force;
        std::vector<uint64_t> variable;
        std::vector<uint64_t> value;  // the PDO's last sent value after each cycle
        int sends;
    } cases[] = {
        {"never written: sent in the first cycle", ~0ull, 0, {0, 0, 0}, {0, 0, 0}, 1},
        {"sent again only when changed", ~0ull, 0, {5, 5, 6}, {5, 5, 6}, 2},
        {"mask and force", 0x0F, 0x100, {0xFF, 0xF3, 0xF3}, {0x10F, 0x103, 0x103}, 2},
    };
    for (const Case& c : cases) {
        ResetManager();
        ACC_DEV* d = Acc.CreateDevice("dev", "virtual:can0:4", nullptr);
        uint64_t variable = c.variable[0];
        d->AddTxPdo(&variable, 0);
        d->tx[0].mask = c.mask;
        d->tx[0].force = c.force;
        // txSent is counted for the whole manager, so the check uses the difference from before
        // the cycles.
        const int sentBefore = Acc.txSent.load();
        for (size_t i = 0; i < c.variable.size(); ++i) {
            variable = c.variable[i];
            EXPECT_TRUE(Acc.SendPdos()) << c.what;
            EXPECT_EQ(d->tx[0].value, c.value[i]) << c.what << ", cycle " << i;
        }
        EXPECT_EQ(d->txCount.load(), c.sends) << c.what;
        EXPECT_EQ(Acc.txSent.load() - sentBefore, c.sends) << c.what;
    }
}

// The second SetError leaves the first code, values and text in place. In the loop, ClearError
// reports success exactly when ACCisFatal says the code is not fatal, and a fatal code stays
// latched.
TEST_F(Acc_, ErrorLatchKeepsTheFirstAndRefusesToClearFatalCodes) {
    Acc.SetError(0, 412, 1, 2, 3, "first");
    Acc.SetError(0, 413, 9, 9, 9, "second");
    int code = 0, v1 = 0, v3 = 0;
    const char* text = nullptr;
    Acc.GetError(&code, &v1, nullptr, &v3, &text);
    EXPECT_EQ(code, 412);
    EXPECT_EQ(v1, 1);
    EXPECT_EQ(v3, 3);
    EXPECT_STREQ(text, "first");
    for (int c : {412, 425, 426, 419, 420, 421, 427}) {
        ResetManager();
        Acc.SetError(0, c, 0, 0, 0, nullptr);
        EXPECT_EQ(Acc.ClearError(), !ACCisFatal(c)) << c;
        EXPECT_EQ(Acc.ErrorCode(), ACCisFatal(c) ? c : 0) << c;
    }
}

// The cases show that the source argument matters: 419 from source 2 leaves the bus up. A 420
// still takes the bus down when an earlier 412 already holds the latch.
TEST_F(Acc_, FatalCanErrorFromAnotherThreadTakesTheBusDownOnTheLoopThread) {
    struct Case {
        int source, code;
        bool latchedBefore;  // another error already holds the latch
        bool busDown;
    } cases[] = {{1, 419, false, true},
                 {1, 425, false, true},
                 {1, 420, true, true},
                 {2, 419, false, false},
                 {1, 412, false, false}};
    for (const Case& c : cases) {
        ResetManager();
        // The device is added straight into devs and kindMask instead of through CreateDevice.
        // connected is set so that there is a bus to take down.
        auto* d = new RecordingDevice("virtual:can0:2");
        Acc.devs[Acc.count++] = d;
        Acc.kindMask |= d->kind;
        d->connected = 1;
        if (c.latchedBefore) Acc.SetError(0, 412, 0, 0, 0, nullptr);
        // join() returns before the checks, so the raising thread has finished and has not
        // disconnected anything itself.
        std::thread([&] { Acc.SetError(c.source, c.code, 1, 2, 0, nullptr); }).join();
        EXPECT_EQ(d->disconnects, 0) << c.code;  // nothing happened on the raising thread
        EXPECT_FALSE(Acc.ReceivePdos()) << c.code;
        EXPECT_EQ(d->disconnects, c.busDown ? 1 : 0) << c.source << "/" << c.code;
        EXPECT_EQ(d->connected, c.busDown ? 0 : 1) << c.code;
    }
}

// comm rows read kind (2 transmit, 1 receive), number, base COB-ID, type, inhibit and event time.
// The COB-ID is base + node, 0x180 + 5 = 0x185; a base of 0 writes 0x80000000 | node. Inhibit (sub
// 3) and event time (sub 5) are written only where sub 0 reads 5. For example, 500 becomes {0xF4,
// 0x01}. Each mapping zeroes sub 0, writes its entries, then sets the count.
TEST_F(Acc_, ConfigurePdosWritesTheCommunicationAndMappingObjects) {
    using Sdo = RecordingDevice::Sdo;
    auto u32 = [](uint32_t v) {
        return std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    };
    RecordingDevice d("virtual:can0:5");
    d.dictionary[{0x1800, 0}] = {5};  // five entries: inhibit and event time exist
    d.dictionary[{0x1801, 0}] = {2};  // two entries: neither exists
    const ACC_PDO_COMM comm[] = {{2, 1, 0x180, 255, 10, 500}, {2, 2, 0x280, 254, 10, 500},
                                 {2, 3, 0, 0, 0, 0},          {1, 1, 0x200, 253, 0, 0},
                                 {1, 2, 0, 0, 0, 0},          {0, 0, 0, 0, 0, 0}};
    const ACC_PDO_MAP map[] = {{2, 1, {0x60410010, 0x60640020, 0}}, {1, 1, {0x60400010, 0}}, {0, 0, {0}}};
    const int writesBefore = Acc.sdoWrite.count.load();
    EXPECT_TRUE(Acc.ConfigurePdos(&d, comm, map));
    const std::vector<Sdo> expected = {
        {0x1800, 1, 4, u32(0x185)},      {0x1800, 2, 1, {255}},      {0x1800, 3, 2, {10, 0}},
        {0x1800, 5, 2, {0xF4, 0x01}},    {0x1801, 1, 4, u32(0x285)}, {0x1801, 2, 1, {254}},
        {0x1802, 1, 4, u32(0x80000005)}, {0x1400, 1, 4, u32(0x205)}, {0x1400, 2, 1, {253}},
        {0x1401, 1, 4, u32(0x80000005)}, {0x1A00, 0, 1, {0}},        {0x1A00, 1, 4, u32(0x60410010)},
        {0x1A00, 2, 4, u32(0x60640020)}, {0x1A00, 0, 1, {2}},        {0x1600, 0, 1, {0}},
        {0x1600, 1, 4, u32(0x60400010)}, {0x1600, 0, 1, {1}},
    };
    EXPECT_EQ(d.writes, expected);
    EXPECT_EQ((d.reads), (std::vector<std::pair<int, int>>{{0x1800, 0}, {0x1801, 0}}));
    EXPECT_EQ(Acc.sdoWrite.count.load() - writesBefore, static_cast<int>(expected.size()));

    // With every write failing, the whole configuration reports failure.
    d.failWrites = true;
    EXPECT_FALSE(Acc.ConfigurePdos(&d, comm, map));  // any failed write fails the whole
}

// The layout "24" splits the 6 bytes into a 2-byte group and a 4-byte group, each reversed:
// {1,2,3,4,5,6} becomes {2,1,6,5,4,3}. ReadSdo with the same layout undoes it.
TEST_F(Acc_, SdoTransfersReorderAndRefuseDevicesThatAreNotConnected) {
    RecordingDevice d("virtual:can0:6");
    const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_TRUE(Acc.WriteSdo(&d, 0x2000, 1, 6, data, "24"));
    ASSERT_EQ(d.writes.size(), 1u);
    EXPECT_EQ(d.writes[0].bytes, (std::vector<uint8_t>{2, 1, 6, 5, 4, 3}));
    uint8_t back[6] = {};
    EXPECT_EQ(Acc.ReadSdo(&d, 0x2000, 1, 6, back, "24"), 6);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 6), std::vector<uint8_t>(data, data + 6));

    // The device is not connected yet, so Read fails with 426, and value2 is the node number 6.
    ACC_SDO_REQUEST request(&d, 0x2000, 1, 4, 1);
    EXPECT_FALSE(request.Read());
    int code = 0, v2 = 0;
    Acc.GetError(&code, nullptr, &v2, nullptr, nullptr);
    EXPECT_EQ(code, 426);
    EXPECT_EQ(v2, 6);
    d.connected = 1;
    uint32_t word = 0;
    EXPECT_TRUE(request.Read(&word));
    // The device holds 02 01 06 05 first, which read little-endian gives 0x05060102.
    EXPECT_EQ(word, 0x05060102u);  // the first four bytes as the device holds them
}

}  // namespace
}  // namespace mctest
