// The library over the simulated network: the open sequence, PDOs and SDOs both ways, the
// callbacks from the vendor library's own thread, and lengths a faulty vendor reports.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "coplib_fixture.h"

using namespace coptest;

namespace {

// What the callbacks drained, and on which thread.
struct Drained {
    // Guards every field below: the callbacks fill them from the vendor thread while the test
    // waits and reads.
    std::mutex mutex;
    std::condition_variable changed;
    // Unused data bytes stay zero, which the expected arrays rely on.
    std::vector<std::array<uint8_t, 11>> pdos;        // node, pdo, length, 8 data bytes
    std::vector<std::array<uint8_t, 9>> emergencies;  // node, code lo/hi, register, 5 bytes
    std::vector<std::array<uint8_t, 3>> events;
    int syncs = 0;
    // Each drain loop stops at its first non-zero result; that result is kept here.
    std::vector<int32_t> endResults;  // the non-zero result that ended each drain
    // Starts true and is cleared if any callback runs on the test thread.
    bool otherThread = true;

    // Waits at most ten seconds, so a missing callback fails the test instead of hanging it. pred
    // is checked under the lock.
    template <class Pred>
    bool waitFor(Pred pred) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), pred);
    }
};

// The callbacks are plain functions, so they reach the current fixture's Drained through this
// pointer. SetUp sets it and TearDown clears it.
Drained* g_drained = nullptr;
std::thread::id g_testThread;

void note_thread() {
    if (std::this_thread::get_id() == g_testThread) g_drained->otherThread = false;
}

// Rebuilds a board record around the handle the vendor passes in, then reads PDOs until the
// library reports a non-zero result. Each read gets freshly zeroed outputs.
void on_rx_pdo(uint16_t handle) {
    note_thread();
    uint16_t h = handle;
    CopBoard board = board_record(&h);
    for (;;) {
        uint8_t node = 0, pdoNumber = 0, count = 0, extra = 0;
        uint8_t data[ZR_COPLIB_PDO_DATA_MAX] = {};
        CopNode n{&node, 0, 0, 0, nullptr, 0};
        // The count and extra outputs travel as addresses in integer fields; the library writes
        // the received length through count.
        CopPDO p{&pdoNumber,
                 0,
                 0,
                 0,
                 0,
                 nullptr,
                 reinterpret_cast<uintptr_t>(&count),
                 data,
                 reinterpret_cast<uintptr_t>(&extra)};
        const int32_t r = zrCoplibReadPDO(&board, &n, &p);
        // The lock is taken only after the library call, so it covers just the record update and
        // never the vendor read.
        std::lock_guard<std::mutex> lock(g_drained->mutex);
        if (r != 0) {
            g_drained->endResults.push_back(r);
            break;
        }
        std::array<uint8_t, 11> e{node, pdoNumber, count};
        std::memcpy(e.data() + 3, data, count);  // the library vouches for count <= 8
        g_drained->pdos.push_back(e);
    }
    // Notifies once per drain, after its last record.
    g_drained->changed.notify_all();
}

void on_emergency(uint16_t handle) {
    note_thread();
    uint16_t h = handle;
    CopBoard board = board_record(&h);
    for (;;) {
        uint8_t node = 0, reg = 0, data[5] = {};
        uint16_t code = 0;
        CopNode n{&node, 0, 0, 0, nullptr, 0};
        CopEmergency e{&code, &reg, data};
        const int32_t r = zrCoplibGetEmergencyObj(&board, &n, &e);
        std::lock_guard<std::mutex> lock(g_drained->mutex);
        if (r != 0) {
            g_drained->endResults.push_back(r);
            break;
        }
        // The 16-bit code is stored low byte first: 0x8130 gives 0x30, 0x81.
        g_drained->emergencies.push_back({node, uint8_t(code & 0xFF), uint8_t(code >> 8), reg, data[0],
                                          data[1], data[2], data[3], data[4]});
    }
    g_drained->changed.notify_all();
}

void on_event(uint16_t handle) {
    note_thread();
    uint16_t h = handle;
    CopBoard board = board_record(&h);
    for (;;) {
        uint8_t kind = 0, detail = 0, node = 0;
        CopEvent e{&kind, &detail, &node, 0};
        const int32_t r = zrCoplibGetEvent(&board, &e);
        std::lock_guard<std::mutex> lock(g_drained->mutex);
        if (r != 0) {
            g_drained->endResults.push_back(r);
            break;
        }
        g_drained->events.push_back({kind, detail, node});
    }
    g_drained->changed.notify_all();
}

void on_sync(uint16_t handle) {
    note_thread();
    uint16_t h = handle;
    CopBoard board = board_record(&h);
    // One CopSync serves every call of the loop.
    CopSync s{0};
    for (;;) {
        const int32_t r = zrCoplibCheckSync(&board, &s);
        std::lock_guard<std::mutex> lock(g_drained->mutex);
        if (r != 0) {
            g_drained->endResults.push_back(r);
            break;
        }
        g_drained->syncs++;
    }
    g_drained->changed.notify_all();
}

// An open board with node 1 added, one receive and one transmit PDO (number 1), started.
class CoplibNetwork : public Coplib, public ::testing::WithParamInterface<int> {
  protected:
    // The order matters. init must load the library before SimControl can attach to it. The board
    // must be open before the interface, timeout, callbacks and node are set, and the PDOs must
    // exist before the node is searched and started. A failed ASSERT returns early and can leave
    // sim null.
    void SetUp() override {
        Coplib::SetUp();
        g_drained = &drained;
        g_testThread = std::this_thread::get_id();
        ASSERT_EQ(init(GetParam()), 0);
        sim = std::make_unique<SimControl>(GetParam());
        ASSERT_EQ(zrCoplibInitBoard(&board), 0) << last_text();
        ASSERT_EQ(zrCoplibInitInterface(&board, &iface), 0) << last_text();
        ASSERT_EQ(zrCoplibSetSDOTimeOut(&board, &sdoTime), 0);
        ASSERT_EQ(zrCoplibDefineCallbacks(&board, &callbacks), 0);
        ASSERT_EQ(zrCoplibAddNode(&board, &node), 0) << last_text();
        for (uint8_t direction : {0, 1}) {
            // Both PDOs use number 1, transmission type 0xFE and length 8. The identifier is 0x180
            // + id for direction 0 and 0x200 + id for direction 1: for node 1 that gives 0x181 and
            // 0x201.
            CopPDO pdo{&pdoNumber, direction, 0xFE, 8, uint16_t((direction ? 0x200 : 0x180) + nodeId)};
            ASSERT_EQ(zrCoplibCreatePDO(&board, &node, &pdo), 0) << last_text();
        }
        ASSERT_EQ(zrCoplibSearchNode(&board, &node), 0) << last_text();
        uint8_t all = 0;
        // Node id 0 is the CANopen network-management address of all nodes.
        CopNode everyone{&all};
        ASSERT_EQ(zrCoplibStartNode(&board, &everyone), 0) << last_text();
    }
    void TearDown() override {
        // The board is released only when SetUp got as far as creating sim.
        if (sim) {
            EXPECT_EQ(zrCoplibReleaseBoard(&board), 0) << last_text();
        }
        // Drops the SimControl reference before cleanup, so the cleanup can unload the simulated
        // library.
        sim.reset();
        Coplib::TearDown();
        // Cleared only after cleanup, once the library no longer calls back.
        g_drained = nullptr;
    }

    Drained drained;
    std::unique_ptr<SimControl> sim;
    uint16_t handle = 0, sdoTime = 400;
    uint8_t nodeId = 1, pdoNumber = 1, state = 0;
    // The record's handle word points at the member handle, which receives the board handle.
    CopBoard board = board_record(&handle);
    CopInterface iface{0, 2, 127, 0, 0, 0};
    CopCallbacks callbacks{&on_rx_pdo, &on_emergency, &on_event, &on_sync, nullptr};
    CopNode node{&nodeId, 1, 1000, 0, &state, 0};
};

TEST_P(CoplibNetwork, PdosTravelBothWaysAndArriveThroughTheCallbackThread) {
    // Receives the node state written by zrCoplibGetNodeState.
    node.state = &state;
    ASSERT_EQ(zrCoplibGetNodeState(&board, &node), 0);
    EXPECT_EQ(state, 5);  // operational

    uint8_t out[8] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
    CopPDO pdo{&pdoNumber, 0, 0, 0, 0, out};
    ASSERT_EQ(zrCoplibWritePDO(&board, &node, &pdo), 0) << last_text();
    uint8_t atNode[8] = {};
    // Reads what node 1 holds for PDO 1 at the simulated node side.
    ASSERT_EQ(sim->pdoValue(1, 1, atNode), 0);
    EXPECT_EQ(0, std::memcmp(atNode, out, 8));

    // The node answers a request with its value; a value it sends by itself follows.
    ASSERT_EQ(zrCoplibRequestPDO(&board, &node, &pdo), 0) << last_text();
    const uint8_t sent[3] = {0xAA, 0xBB, 0xCC};
    ASSERT_EQ(sim->sendPdo(1, 1, sent, 3), 0);
    // Two records are expected: the answer to the request, which carries the written value, then
    // the node's own three-byte PDO. That second record reports length 8, with the five unsent
    // bytes zero.
    ASSERT_TRUE(drained.waitFor([&] { return drained.pdos.size() == 2; }));
    // Held for the rest of the test, so the callback thread cannot change the vectors while they
    // are compared.
    std::lock_guard<std::mutex> lock(drained.mutex);
    EXPECT_EQ(drained.pdos[0],
              (std::array<uint8_t, 11>{1, 1, 8, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}));
    EXPECT_EQ(drained.pdos[1], (std::array<uint8_t, 11>{1, 1, 8, 0xAA, 0xBB, 0xCC}));
    EXPECT_TRUE(drained.otherThread);
    // Every drain must have ended because nothing was left to read.
    for (int32_t r : drained.endResults) EXPECT_EQ(r, SIMCOP_ERR_EMPTY);
}

TEST_P(CoplibNetwork, EmergenciesEventsAndSyncReachTheirCallbacks) {
    const uint8_t bytes[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(sim->sendEmergency(1, 0x8130, 0x11, bytes), 0);
    // A communication reset makes the node announce its boot-up.
    ASSERT_EQ(zrCoplibResetComm(&board, &node), 0) << last_text();
    ASSERT_EQ(sim->sendEvent(1, 3, 1), 0);
    ASSERT_EQ(sim->sendSync(), 0);
    // Waits for two events: the boot-up caused by the communication reset and the event sent
    // explicitly.
    ASSERT_TRUE(drained.waitFor(
        [&] { return drained.emergencies.size() == 1 && drained.events.size() == 2 && drained.syncs == 1; }));
    std::lock_guard<std::mutex> lock(drained.mutex);
    EXPECT_EQ(drained.emergencies[0], (std::array<uint8_t, 9>{1, 0x30, 0x81, 0x11, 1, 2, 3, 4, 5}));
    EXPECT_EQ(drained.events[0], (std::array<uint8_t, 3>{1, 2, 1}));  // boot-up of node 1
    EXPECT_EQ(drained.events[1], (std::array<uint8_t, 3>{1, 3, 1}));  // heartbeat failure
    EXPECT_TRUE(drained.otherThread);
}

TEST_P(CoplibNetwork, SdoTransfersCarryTheirLengthBothWays) {
    uint32_t abortCode = 0;
    // Addresses of outputs are passed in 64-bit integer fields of CopSDO.
    const auto info = [](void* p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); };

    // Write the heartbeat producer time, then read it back through the in/out length.
    uint8_t value[2] = {0xF4, 0x01};
    // The two bytes are little-endian 0x01F4, i.e. 500, written to index 0x1017 subindex 0 with
    // the abort code's address.
    CopSDO write{1, 0, 0x1017, 0, 2, value, info(&abortCode)};
    ASSERT_EQ(zrCoplibWriteSDO(&board, &node, &write), 0) << last_text();
    uint8_t stored[2] = {};
    // getObject reports the stored length, 2.
    EXPECT_EQ(sim->getObject(1, 0x1017, 0, stored, 2), 2);
    EXPECT_EQ(0, std::memcmp(stored, value, 2));

    // Length is in/out: capacity on entry, bytes read on return. "SIMNODE" is seven bytes, so
    // capacity 7 fits exactly and 6 fails with the length untouched.
    const struct {
        uint16_t index;
        uint32_t capacity;
        int32_t result;
        uint32_t length;  // afterwards
        std::string data;
    } reads[] = {
        {0x1017, 4, 0, 2, std::string("\xF4\x01", 2)},
        {0x1008, 16, 0, 7, "SIMNODE"},
        {0x1008, 7, 0, 7, "SIMNODE"},
        // Too small a buffer: nothing stored, the length stays the size given.
        {0x1008, 6, SIMCOP_ERR_BUFFER, 6, ""},
        {0x6000, 16, SIMCOP_ERR_SDO_ABORT, 16, ""},
    };
    for (const auto& r : reads) {
        SCOPED_TRACE(r.index);
        // The 16 bytes of '#' plus the terminator show whether the read wrote beyond its data. For
        // failed reads, buffer[0] staying '#' proves nothing was written.
        char buffer[17] = {};
        std::memset(buffer, '#', 16);
        uint32_t length = r.capacity;
        CopSDO read{1, 0, r.index, 0, 0, nullptr, 0, buffer, info(&length)};
        EXPECT_EQ(zrCoplibReadSDO(&board, &node, &read), r.result);
        EXPECT_EQ(length, r.length);
        EXPECT_EQ(std::string(buffer, r.data.size()), r.data);
        EXPECT_EQ(buffer[r.data.size()], '#');  // nothing beyond what was read
    }

    // A write to a read-only object is aborted, with the abort code where the caller asked.
    uint8_t type[4] = {};
    CopSDO readOnly{1, 0, 0x1000, 0, 4, type, info(&abortCode)};
    EXPECT_EQ(zrCoplibWriteSDO(&board, &node, &readOnly), SIMCOP_ERR_SDO_ABORT);
    EXPECT_EQ(abortCode, 0x06010002u);

    // A read without an in/out length is refused before the vendor sees it.
    clear_messages();
    // Comparing the vendor's call counts before and after proves the refused read never reached
    // it.
    SimCopCall before{}, after{};
    ASSERT_EQ(sim->lastCall("COP_ReadSDO", &before), 0);
    uint32_t buffer = 0;
    // A readInfo of 0 carries no length pointer.
    CopSDO noLength{1, 0, 0x1017, 0, 0, nullptr, 0, &buffer, 0};
    EXPECT_EQ(zrCoplibReadSDO(&board, &node, &noLength), -1);
    EXPECT_EQ(last_text(), "bad api call (CopSDO readInfo holds no read length)");
    ASSERT_EQ(sim->lastCall("COP_ReadSDO", &after), 0);
    EXPECT_EQ(after.count, before.count);
}

TEST_P(CoplibNetwork, LengthsAVendorReportsBeyondTheBufferAreRefused) {
    // The refusal messages name the generation.
    const std::string g = std::to_string(GetParam());
    // A PDO count above eight would have the callback copy beyond the 8-byte buffer.
    ASSERT_EQ(sim->scriptReportedLength("COP_ReadPDO", 200), 0);
    const uint8_t sent[2] = {1, 2};
    ASSERT_EQ(sim->sendPdo(1, 1, sent, 2), 0);
    // Waits for the end of the drain, since no PDO record will arrive.
    ASSERT_TRUE(drained.waitFor([&] { return !drained.endResults.empty(); }));
    {
        std::lock_guard<std::mutex> lock(drained.mutex);
        EXPECT_TRUE(drained.pdos.empty());
        EXPECT_EQ(drained.endResults, std::vector<int32_t>{-1});
    }
    // The message comes from the callback thread and is visible once the drain has ended.
    EXPECT_EQ(last_text(), "COP_ReadPDO " + g + " reported 200 data bytes, more than a PDO holds");

    ASSERT_EQ(sim->scriptReportedLength("COP_ReadSDO", 300), 0);
    uint8_t buffer[16] = {};
    uint32_t length = sizeof buffer;
    CopSDO read{1, 0, 0x1008, 0, 0, nullptr, 0, buffer, uint64_t(reinterpret_cast<uintptr_t>(&length))};
    EXPECT_EQ(zrCoplibReadSDO(&board, &node, &read), -1);
    // On this refusal the library sets the length to 0.
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(last_text(), "COP_ReadSDO " + g + " reported 300 bytes read into a buffer of 16");
}

// Runs every CoplibNetwork test for generations 4, 5 and 6.
INSTANTIATE_TEST_SUITE_P(Generations, CoplibNetwork, ::testing::Values(4, 5, 6));

}  // namespace
