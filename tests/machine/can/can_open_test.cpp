// CAN nodes over the CANopen master library, against the simulated vendor libraries: the open
// sequence and its error codes, node supervision objects, PDO writes and the library's
// callbacks.
#include <dlfcn.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "canopen/vendor_library.h"
#include "machine/acc_cop.h"
#include "machine/acc_dev_xat.h"
#include "machine_fixture.h"
#include "tools/sim-cop/sim_cop_control.h"

namespace {

using namespace mctest;

const char* VendorFile(int generation) {
    return generation == 4 ? "cop40un6.dll" : generation == 5 ? "XatCOP50-64.dll" : "XatCOP60-64.dll";
}

// The control functions of the simulated library the CANopen library loaded.
struct Sim {
    SimCopResetFn reset;
    SimCopLastCallFn lastCall;
    SimCopScriptResultFn script;
    SimCopSetObjectFn setObject;
    SimCopGetObjectFn getObject;
    SimCopNodeStateFn nodeState;
    SimCopPdoValueFn pdoValue;
    SimCopSendPdoFn sendPdo;
    SimCopSendEmergencyFn sendEmergency;
    SimCopSendEventFn sendEvent;

    uint32_t Calls(const char* procedure) const {
        SimCopCall c{};
        return lastCall(procedure, &c) == 0 ? c.count : 0;
    }
    std::vector<uint64_t> Args(const char* procedure) const {
        SimCopCall c{};
        if (lastCall(procedure, &c) != 0) return {};
        return std::vector<uint64_t>(c.args, c.args + c.argc);
    }
    uint32_t Object(uint8_t node, uint16_t index, uint8_t sub) const {
        uint32_t v = 0;
        getObject(node, index, sub, &v, sizeof(v));
        return v;
    }
};

// Polls until the condition holds or 5 s pass (the library's callback thread delivers).
bool Eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class XatTest : public MachineTest {
  protected:
    void SetUp() override {
        MachineTest::SetUp();
        ::setenv(kCopVendorDirEnv, (std::string(VARNOLT_BINARY_DIR) + "/tools/sim-cop/vendor").c_str(), 1);
    }
    void TearDown() override {
        Acc.Disconnect();
        Acc.RemoveDevices();
        drivers_.clear();
        AccCop::Cleanup();
        ::unsetenv("ZR_COPLIB_GENERATION");
        MachineTest::TearDown();
    }

    // Loads the generation's simulated library (the open sequence then finds it loaded).
    Sim& Load(int generation) {
        AccCop::Cleanup();
        ::setenv("ZR_COPLIB_GENERATION", std::to_string(generation).c_str(), 1);
        zrCoplibConfig config{generation, AccCop::LogCallback};
        EXPECT_TRUE(AccCop::Init(&config, nullptr));
        const std::string path = cop_vendor_library_path(VendorFile(generation));
        void* m = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        EXPECT_NE(m, nullptr) << path;
        auto f = [&](const char* n) { return ::dlsym(m, n); };
        sim_ = Sim{reinterpret_cast<SimCopResetFn>(f("SimCop_Reset")),
                   reinterpret_cast<SimCopLastCallFn>(f("SimCop_LastCall")),
                   reinterpret_cast<SimCopScriptResultFn>(f("SimCop_ScriptResult")),
                   reinterpret_cast<SimCopSetObjectFn>(f("SimCop_SetObject")),
                   reinterpret_cast<SimCopGetObjectFn>(f("SimCop_GetObject")),
                   reinterpret_cast<SimCopNodeStateFn>(f("SimCop_NodeState")),
                   reinterpret_cast<SimCopPdoValueFn>(f("SimCop_PdoValue")),
                   reinterpret_cast<SimCopSendPdoFn>(f("SimCop_SendPdo")),
                   reinterpret_cast<SimCopSendEmergencyFn>(f("SimCop_SendEmergency")),
                   reinterpret_cast<SimCopSendEventFn>(f("SimCop_SendEvent"))};
        ::dlclose(m);
        sim_.reset();
        return sim_;
    }

    // A driver with a CAN node: options 0x20 heartbeat, 0x10 guarding; rx / tx PDOs.
    ACC_DEV* Node(int node, uint8_t options, int rxPdos = 2, int txPdos = 2) {
        const std::string address = "ixxat_can:" + std::to_string(node);
        auto drv = std::make_unique<TestDriver>(("node" + std::to_string(node)).c_str());
        ACC_DEV* d = Acc.CreateDevice(drv->name, address.c_str(), drv.get());
        EXPECT_NE(d, nullptr);
        drv->device = d;
        d->nodeOptions = options;
        for (int i = 0; i < rxPdos; ++i) d->AddRxPdo(&rxVars_[node % 4][i], 0, 0);
        for (int i = 0; i < txPdos; ++i) d->AddTxPdo(&txVars_[node % 4][i], 0);
        drivers_.push_back(std::move(drv));
        return d;
    }

    struct Latched {
        int code = 0, v1 = 0, v2 = 0;
    };
    static Latched Error() {
        Latched e;
        Acc.GetError(&e.code, &e.v1, &e.v2, nullptr, nullptr);
        return e;
    }

    Sim sim_{};
    std::vector<std::unique_ptr<TestDriver>> drivers_;
    uint64_t rxVars_[4][8] = {};
    uint64_t txVars_[4][8] = {};
};

TEST(AccCopGeneration, FromTheProgramPath) {
    const struct {
        const char* path;
        int generation;
    } cases[] = {{"C:\\Machine\\Cop6\\prog64.exe", 6},
                 {"C:\\prog64.EXE", 5},
                 {"/opt/varnolt/varnolt", 4},
                 {"cop", 4},
                 {"", 4},
                 {"d:\\COP6.exe", 6}};
    for (const auto& c : cases) EXPECT_EQ(AccCop::Generation(c.path), c.generation) << c.path;
    ::setenv("ZR_COPLIB_GENERATION", "5", 1);
    EXPECT_EQ(AccCop::ConfiguredGeneration("/opt/cop6"), 5);
    ::setenv("ZR_COPLIB_GENERATION", "9", 1);
    EXPECT_EQ(AccCop::ConfiguredGeneration("/opt/cop6"), 6);
    ::unsetenv("ZR_COPLIB_GENERATION");
}

// Every step of the open sequence fails with its own code; the failing call's result is value1.
TEST_F(XatTest, OpenFailuresRaiseTheirCodes) {
    const uint8_t bad2[2] = {0, 0};
    const struct Case {
        int generation;
        const char* procedure;
        int times;
        uint8_t options;
        int rx, tx;
        std::function<void(Sim&)> setup;
        int code, v1, v2, calls;
    } cases[] = {
        {6, "COP_InitBoard", 30, 0x20, 2, 2, nullptr, 401, 3, 0, 30},
        {4, "COP_InitBoard", 1, 0x20, 2, 2, nullptr, 401, 3, 0, 1},
        {5, "COP_InitInterface", 1, 0x20, 2, 2, nullptr, 402, 3, 0, 1},
        {6, "COP_SetSDOTimeOut", 1, 0x20, 2, 2, nullptr, 403, 3, 0, 1},
        {6, "COP_AddNode", 1, 0x10, 2, 2, nullptr, 404, 3, 1, 1},
        {6, "COP_CreatePDO", 1, 0x20, 2, 2, nullptr, 406, 1, 1, 1},
        {6, "COP_CreatePDO", 1, 0x20, 0, 1, nullptr, 405, 1, 1, 1},
        {6, "COP_SearchNode", 1, 0x20, 2, 2, nullptr, 407, 3, 1, 1},
        {6, "COP_WriteSDO", 1, 0x20, 2, 2, nullptr, 450, 3, 1, 1},
        {6, nullptr, 0, 0x20, 2, 2, [&](Sim& s) { s.setObject(1, 0x1016, 1, bad2, 2); }, 451, 10, 1, 0},
        {6, nullptr, 0, 0x10, 2, 2, [&](Sim& s) { s.setObject(1, 0x100C, 0, bad2, 1); }, 408, 10, 1, 0},
        {6, nullptr, 0, 0x10, 2, 2, [&](Sim& s) { s.setObject(1, 0x100D, 0, bad2, 2); }, 409, 10, 1, 0},
        {4, "COP_StartNode", 1, 0x20, 2, 2, nullptr, 410, 3, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " generation " + std::to_string(c.generation));
        Acc.RemoveDevices();
        Sim& s = Load(c.generation);
        ResetManager();
        Node(1, c.options, c.rx, c.tx);
        if (c.procedure != nullptr) s.script(c.procedure, 3, c.times);
        if (c.setup) c.setup(s);
        EXPECT_FALSE(Acc.Connect(nullptr));
        const Latched e = Error();
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.v1, c.v1);
        EXPECT_EQ(e.v2, c.v2);
        if (c.procedure != nullptr) EXPECT_EQ(s.Calls(c.procedure), static_cast<uint32_t>(c.calls));
        Acc.Disconnect();
    }
}

// Heartbeat and guarding objects, the interface's supervision word and which nodes are added,
// with and without "-no_guarding".
// Opening the board passes the storage each generation's library needs: generation 4 the
// board word and a zeroed 32-bit value, 5 and 6 a zero board id and a scratch area.
TEST_F(XatTest, BoardOpeningWordsOfEachGeneration) {
    for (int gen : {4, 5, 6}) {
        SCOPED_TRACE(gen);
        Acc.RemoveDevices();
        Sim& s = Load(gen);
        ResetManager();
        Node(1, 0x20);
        ASSERT_TRUE(Acc.Connect(nullptr)) << Error().code;
        const std::vector<uint64_t> a = s.Args("COP_InitBoard");
        ASSERT_EQ(a.size(), gen == 4 ? 3u : 4u);
        ASSERT_NE(a[2], 0u);
        if (gen == 4) {
            EXPECT_EQ(a[1], 0x01020700u);
            EXPECT_EQ(*reinterpret_cast<const uint32_t*>(a[2]), 0u);
        } else {
            const uint8_t zero[16] = {};
            ASSERT_NE(a[1], 0u);
            EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(a[1]), zero, sizeof(zero)), 0);
            EXPECT_EQ(a[3], 0u);
        }
        Acc.Disconnect();
    }
}

TEST_F(XatTest, SupervisionObjectsAndNodes) {
    for (const bool noGuarding : {false, true}) {
        SCOPED_TRACE(noGuarding ? "-no_guarding" : "supervised");
        Acc.RemoveDevices();
        app_->CommandLine = noGuarding ? "-no_guarding" : "";
        Sim& s = Load(6);
        ResetManager();
        Node(1, 0x20);                  // heartbeat
        Node(2, 0x10);                  // guarding
        if (noGuarding) Node(3, 0x00);  // neither: added only without supervision
        ASSERT_TRUE(Acc.Connect(nullptr)) << Error().code;
        EXPECT_EQ(s.Object(1, 0x1017, 0), noGuarding ? 0u : 500u);
        EXPECT_EQ(s.Object(1, 0x1016, 1), noGuarding ? 0x007F0000u : 0x007F03E8u);
        EXPECT_EQ(s.Object(2, 0x100C, 0), noGuarding ? 0u : 500u);
        EXPECT_EQ(s.Object(2, 0x100D, 0), noGuarding ? 0u : 4u);
        EXPECT_EQ(s.Calls("COP_AddNode"), noGuarding ? 3u : 2u);
        const std::vector<uint64_t> itf = s.Args("COP_InitInterface");
        ASSERT_EQ(itf.size(), 6u);
        EXPECT_EQ(itf[2], 2u);    // 500 kbit/s
        EXPECT_EQ(itf[3], 127u);  // master node
        EXPECT_EQ(itf[4], noGuarding ? 0u : 244u);
        const std::vector<uint64_t> created = s.Args("COP_CreatePDO");  // the last node's TxPDO 2
        EXPECT_EQ(created[6], (noGuarding ? 3u : 2u) + 0x300u);
        for (uint8_t n : {1, 2}) EXPECT_EQ(s.nodeState(n), 5) << int(n);
        Acc.Disconnect();
        // The stop and reset of every node, then the board's release.
        EXPECT_EQ(s.nodeState(1), 0x7F);
        EXPECT_EQ(ACC_DEV_XAT::BoardHandle(), 0);
    }
    // Supervised, a node asking for neither is not added (the simulated library then refuses
    // its PDOs).
    Acc.RemoveDevices();
    app_->CommandLine = "";
    Sim& s = Load(6);
    ResetManager();
    Node(3, 0x00);
    EXPECT_FALSE(Acc.Connect(nullptr));
    EXPECT_EQ(s.Calls("COP_AddNode"), 0u);
}

// A changed transmit PDO reaches the node; generation 6 tries a busy write 3 more times, the
// other generations do not.
TEST_F(XatTest, PdoWritesAndBusyRetries) {
    const struct {
        int generation, busy, calls, code;
    } cases[] = {{6, 3, 4, 0}, {6, 4, 4, 412}, {5, 1, 1, 412}, {6, 0, 1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE("generation " + std::to_string(c.generation) + " busy " + std::to_string(c.busy));
        Acc.RemoveDevices();
        Sim& s = Load(c.generation);
        ResetManager();
        txVars_[1][0] = 0;
        ACC_DEV* d = Node(1, 0x20, 1, 1);
        ASSERT_TRUE(Acc.Connect(nullptr));
        ASSERT_TRUE(Acc.SendPdos());  // the first cycle sends the initial value
        const uint32_t before = s.Calls("COP_WritePDO");
        txVars_[1][0] = 0x1122334455667788ull;
        if (c.busy > 0) s.script("COP_WritePDO", 17, c.busy);
        EXPECT_EQ(Acc.SendPdos(), c.code == 0);
        EXPECT_EQ(s.Calls("COP_WritePDO") - before, static_cast<uint32_t>(c.calls));
        EXPECT_EQ(Error().code, c.code);
        if (c.code == 0) {
            uint64_t v = 0;
            s.pdoValue(1, 1, &v);
            EXPECT_EQ(v, 0x1122334455667788ull);
        } else {
            EXPECT_EQ(Error().v1, 17);
        }
        Acc.SendPdos();  // unchanged: nothing more is sent
        EXPECT_EQ(s.Calls("COP_WritePDO") - before, static_cast<uint32_t>(c.calls));
        EXPECT_EQ(d->txCount.load(), 2);
        Acc.ClearError();
        Acc.Disconnect();
    }
}

// PDOs, emergencies and events arrive on the library's thread; a guarding failure latches 419
// there and the bus goes down only on the loop thread's next receive step.
TEST_F(XatTest, CallbacksDeliverAndFatalEventsWaitForTheLoop) {
    Sim& s = Load(6);
    ResetManager();
    ACC_DEV* d = Node(1, 0x20);
    ASSERT_TRUE(Acc.Connect(nullptr));

    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(s.sendPdo(1, 2, bytes, 8), 0);
    ASSERT_TRUE(Eventually([&] {
        Acc.ReceivePdos();
        return rxVars_[1][1] == 0x0807060504030201ull;
    }));

    const uint8_t data[5] = {0xA, 0xB, 0xC, 0xD, 0xE};
    ASSERT_EQ(s.sendEmergency(1, 0x2310, 4, data), 0);
    ASSERT_TRUE(Eventually([&] { return std::atomic_ref<uint16_t>(d->emergency.code).load() == 0x2310; }));
    EXPECT_EQ(d->emergency.errorRegister, 4);
    EXPECT_EQ(d->emergency.data[4], 0xE);

    ASSERT_EQ(s.sendEvent(1, 2, 1), 0);
    ASSERT_TRUE(Eventually([&] { return std::atomic_ref<uint8_t>(d->booted).load() == 1; }));

    ASSERT_EQ(s.sendEvent(1, 1, 1), 0);
    ASSERT_TRUE(Eventually([&] { return Acc.ErrorCode() == 419; }));
    EXPECT_EQ(Error().v2, 1);
    EXPECT_EQ(std::atomic_ref<uint8_t>(d->connected).load(), 0);
    // The callback thread took nothing down: the board is open and the node runs.
    EXPECT_NE(ACC_DEV_XAT::BoardHandle(), 0);
    EXPECT_EQ(s.nodeState(1), 5);
    EXPECT_FALSE(Acc.ReceivePdos());
    EXPECT_EQ(ACC_DEV_XAT::BoardHandle(), 0);
    EXPECT_EQ(s.nodeState(1), 0x7F);
    EXPECT_FALSE(Acc.ClearError());
}

// Bus faults and a failing drain: codes and values per event kind.
TEST_F(XatTest, EventKindsAndDrainFailures) {
    const struct {
        int kind, detail;
        const char* failing;
        int code, v1, v2;
    } cases[] = {{2, 7, nullptr, 421, 7, 1},
                 {3, 7, nullptr, 422, 7, 1},
                 {4, 7, nullptr, 423, 7, 1},
                 {5, 7, nullptr, 424, 1, 7},
                 {1, 2, "COP_GetEvent", 417, 3, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        Acc.RemoveDevices();
        Sim& s = Load(6);
        ResetManager();
        Node(1, 0x20);
        ASSERT_TRUE(Acc.Connect(nullptr));
        if (c.failing != nullptr) s.script(c.failing, 3, 1);
        ASSERT_EQ(s.sendEvent(static_cast<uint8_t>(c.kind), static_cast<uint8_t>(c.detail), 1), 0);
        ASSERT_TRUE(Eventually([&] { return Acc.ErrorCode() != 0; }));
        const Latched e = Error();
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.v1, c.v1);
        EXPECT_EQ(e.v2, c.v2);
        Acc.Disconnect();
    }
}

// SDO reads return the object's length; failures and unconnected nodes raise their codes.
TEST_F(XatTest, SdoTransfers) {
    Load(5);
    ResetManager();
    ACC_DEV* d = Node(1, 0x20);
    uint8_t buffer[8] = {};
    EXPECT_EQ(d->ReadSDO(0x1018, 1, 4, buffer, true), 0);
    EXPECT_EQ(Error().code, 426);
    ASSERT_TRUE(Acc.ClearError());
    ASSERT_TRUE(Acc.Connect(nullptr));
    EXPECT_EQ(d->ReadSDO(0x1018, 1, 8, buffer, true), 4);
    EXPECT_EQ(buffer[0], 0x1D);
    EXPECT_EQ(buffer[1], 0x5A);
    const uint8_t v[4] = {9, 8, 7, 6};
    EXPECT_TRUE(d->SendSDO(0x2000, 0, 4, v));
    EXPECT_EQ(d->ReadSDO(0x2000, 0, 4, buffer, true), 4);
    EXPECT_EQ(buffer[3], 6);
    EXPECT_EQ(Acc.ErrorCode(), 0);
    EXPECT_EQ(d->ReadSDO(0x2100, 0, 4, buffer, true), 0);
    EXPECT_EQ(Error().code, 413);
    EXPECT_EQ(Error().v1, 10);
    ASSERT_TRUE(Acc.ClearError());
    EXPECT_FALSE(d->SendSDO(0x1000, 0, 4, v));  // read-only
    EXPECT_EQ(Error().code, 414);
}

}  // namespace
