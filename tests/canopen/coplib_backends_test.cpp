// Generation x procedure: what each operation passes to the vendor procedure, and what a failing
// procedure gives back (text and code).
#include <functional>
#include <map>

#include "coplib_fixture.h"

using namespace coptest;

namespace {

// Four separate no-op functions give four distinct addresses, so the callbacks check can tell
// whether each pointer reached its own argument slot and in order.
void cb_a(uint16_t) {}
void cb_b(uint16_t) {}
void cb_c(uint16_t) {}
void cb_d(uint16_t) {}

// Turns a pointer into the 64-bit integer form the simulator records, so one expected list can
// hold addresses beside plain values; the records also store some out-fields this way.
uint64_t a(const void* p) {
    return reinterpret_cast<uintptr_t>(p);
}

// One set of call records with values that show truncation, sign handling and swapped fields.
struct Records {
    // The board reaches this through its handle pointer, so changing it between calls changes what
    // the next call must read.
    uint16_t handle = 0x1234;
    uint8_t nodeId = 0x42;
    uint8_t state = 0;
    uint16_t sdoTime = 400, commTime = 1000;
    uint8_t pdoNumber = 3;
    uint8_t pdoData[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t pdoCount = 0, pdoExtra = 0;
    uint8_t pdoRead[8] = {};
    uint8_t sdoData[4] = {0xE8, 0x03, 0, 0};
    uint32_t sdoReadLength = 4;
    uint32_t sdoRead = 0;
    uint32_t abortCode = 0;
    uint16_t emcyCode = 0;
    uint8_t emcyRegister = 0, emcyData[5] = {};
    uint8_t kind = 0, detail = 0, eventNode = 0;

    // Generation 4 receives initWord1 and initWord2; generations 5 and 6 receive initWord1,
    // initWord3 and the signed -2 widened to 0xFFFFFFFFFFFFFFFE, which shows sign extension rather
    // than zero extension.
    CopBoard board{&handle, 0x01020700, 0x1111222233334444, 0x5555666677778888, -2, nullptr};
    // Only the first five fields appear in the expected interface arguments; the sixth, 0x99, must
    // not reach the procedure.
    CopInterface iface{0xA1, 0xB2, 0x7F, 0xBEEF, 0xDEADBEEF, 0x99};
    CopCallbacks callbacks{&cb_a, &cb_b, &cb_c, &cb_d, nullptr};
    // AddNode expects the node id, 1, 0xC3D4 and 0xE5 by value; the state pointer is passed only
    // by GetNodeState, and 0x77 is never passed.
    CopNode node{&nodeId, 1, 0xC3D4, 0xE5, &state, 0x77};
    // CreatePDO takes the number, 1, 0xFE, 8 and 0x0481 by value, while ReadPDO takes addresses
    // for number, count, read buffer and, in generation 6 only, the extra byte.
    CopPDO pdo{&pdoNumber, 1, 0xFE, 8, 0x0481, pdoData, a(&pdoCount), pdoRead, a(&pdoExtra)};
    // The abort-code address sits before the read fields here, but ReadSDO expects it after the
    // read address and the length address, so a procedure that kept the record's order would fail.
    CopSDO sdo{1, 0, 0x1A2B, 0x3C, 0xFEDC, sdoData, a(&abortCode), &sdoRead, a(&sdoReadLength)};
    CopEmergency emergency{&emcyCode, &emcyRegister, emcyData};
    // The three out-pointers and the 64-bit value all reach GetEvent unchanged.
    CopEvent event{&kind, &detail, &eventNode, 0xABCDEF0123456789};
    // Only generation 6 passes this value to CheckSync; the others get the handle alone.
    CopSync sync{0x0102030405060708};
    CopStatus status{0x1010101020202020, 0x3030303040404040};
};

// Couples a C entry point with the argument list the simulated vendor procedure should have
// recorded for it.
struct Procedure {
    const char* name;
    std::function<int32_t(Records&)> call;
    // The arguments the vendor procedure receives in generation g.
    std::function<std::vector<uint64_t>(const Records&, int g)> args;
};

// Both parameterized tests walk this table; each call runs against a fresh Records so no earlier
// call leaves state behind.
std::vector<Procedure> procedures() {
    using R = Records;
    // Shared by the node operations whose procedures take only the handle and the node id by
    // value.
    auto hid = [](const R& r, int) { return std::vector<uint64_t>{r.handle, r.nodeId}; };
    return {
        {"COP_InitBoard", [](R& r) { return zrCoplibInitBoard(&r.board); },
         [](const R& r, int g) {
             // Generation 4 takes two init words and no signed field.
             if (g == 4) return std::vector<uint64_t>{a(&r.handle), r.board.initWord1, r.board.initWord2};
             return std::vector<uint64_t>{a(&r.handle), r.board.initWord1, r.board.initWord3,
                                          0xFFFFFFFFFFFFFFFEull};
         }},
        {"COP_InitInterface", [](R& r) { return zrCoplibInitInterface(&r.board, &r.iface); },
         [](const R& r, int) {
             return std::vector<uint64_t>{r.handle, 0xA1, 0xB2, 0x7F, 0xBEEF, 0xDEADBEEF};
         }},
        {"COP_DefineCallbacks", [](R& r) { return zrCoplibDefineCallbacks(&r.board, &r.callbacks); },
         [](const R& r, int) {
             // Casting to void* first lets a() take function addresses like any other pointer.
             return std::vector<uint64_t>{r.handle, a((void*)&cb_a), a((void*)&cb_b), a((void*)&cb_c),
                                          a((void*)&cb_d)};
         }},
        {"COP_SetSDOTimeOut", [](R& r) { return zrCoplibSetSDOTimeOut(&r.board, &r.sdoTime); },
         [](const R& r, int) {
             // The timeout is passed by pointer to the C entry but reaches the procedure as the
             // value 400.
             return std::vector<uint64_t>{r.handle, 400};
         }},
        {"COP_SetCommTimeOut", [](R& r) { return zrCoplibSetCommTimeOut(&r.board, &r.commTime); },
         [](const R& r, int) {
             return std::vector<uint64_t>{r.handle, 1000};
         }},
        {"COP_AddNode", [](R& r) { return zrCoplibAddNode(&r.board, &r.node); },
         [](const R& r, int) {
             return std::vector<uint64_t>{r.handle, r.nodeId, 1, 0xC3D4, 0xE5};
         }},
        {"COP_CreatePDO", [](R& r) { return zrCoplibCreatePDO(&r.board, &r.node, &r.pdo); },
         [](const R& r, int) { return std::vector<uint64_t>{r.handle, r.nodeId, 3, 1, 0xFE, 8, 0x0481}; }},
        {"COP_ResetComm", [](R& r) { return zrCoplibResetComm(&r.board, &r.node); }, hid},
        {"COP_SearchNode", [](R& r) { return zrCoplibSearchNode(&r.board, &r.node); }, hid},
        {"COP_WriteSDO", [](R& r) { return zrCoplibWriteSDO(&r.board, &r.node, &r.sdo); },
         [](const R& r, int) {
             // The 1 and 0 are the record's first two fields, followed by the address of the data
             // buffer and of the abort code.
             return std::vector<uint64_t>{r.handle,     r.nodeId,       1, 0, 0x1A2B, 0x3C, 0xFEDC,
                                          a(r.sdoData), a(&r.abortCode)};
         }},
        {"COP_StartNode", [](R& r) { return zrCoplibStartNode(&r.board, &r.node); }, hid},
        {"COP_StopNode", [](R& r) { return zrCoplibStopNode(&r.board, &r.node); }, hid},
        {"COP_ResetNode", [](R& r) { return zrCoplibResetNode(&r.board, &r.node); }, hid},
        {"COP_ReleaseBoard", [](R& r) { return zrCoplibReleaseBoard(&r.board); },
         [](const R& r, int) { return std::vector<uint64_t>{r.handle}; }},
        {"COP_ReadPDO", [](R& r) { return zrCoplibReadPDO(&r.board, &r.node, &r.pdo); },
         [](const R& r, int g) {
             // Node id and PDO number go by address here, unlike CreatePDO and WritePDO, which
             // take them by value.
             std::vector<uint64_t> v{r.handle, a(&r.nodeId), a(&r.pdoNumber), a(&r.pdoCount), a(r.pdoRead)};
             if (g == 6) v.push_back(a(&r.pdoExtra));
             return v;
         }},
        {"COP_GetEmergencyObj", [](R& r) { return zrCoplibGetEmergencyObj(&r.board, &r.node, &r.emergency); },
         [](const R& r, int) {
             return std::vector<uint64_t>{r.handle, a(&r.nodeId), a(&r.emcyCode), a(&r.emcyRegister),
                                          a(r.emcyData)};
         }},
        {"COP_CheckSync", [](R& r) { return zrCoplibCheckSync(&r.board, &r.sync); },
         [](const R& r, int g) {
             if (g == 6) return std::vector<uint64_t>{r.handle, 0x0102030405060708};
             return std::vector<uint64_t>{r.handle};
         }},
        {"COP_GetEvent", [](R& r) { return zrCoplibGetEvent(&r.board, &r.event); },
         [](const R& r, int) {
             return std::vector<uint64_t>{r.handle, a(&r.kind), a(&r.detail), a(&r.eventNode),
                                          0xABCDEF0123456789};
         }},
        {"COP_EnterPreOperational", [](R& r) { return zrCoplibEnterPreOperational(&r.board, &r.node); }, hid},
        {"COP_WritePDO", [](R& r) { return zrCoplibWritePDO(&r.board, &r.node, &r.pdo); },
         [](const R& r, int) {
             // Only the handle, node id, PDO number and data address are passed; length and other
             // PDO fields are not.
             return std::vector<uint64_t>{r.handle, r.nodeId, 3, a(r.pdoData)};
         }},
        {"COP_RequestPDO", [](R& r) { return zrCoplibRequestPDO(&r.board, &r.node, &r.pdo); },
         [](const R& r, int) {
             return std::vector<uint64_t>{r.handle, r.nodeId, 3};
         }},
        {"COP_ReadSDO", [](R& r) { return zrCoplibReadSDO(&r.board, &r.node, &r.sdo); },
         [](const R& r, int) {
             // The written data pointer and the 0xFEDC field are left out; the read goes through
             // the three addresses.
             return std::vector<uint64_t>{
                 r.handle, r.nodeId, 1, 0, 0x1A2B, 0x3C, a(&r.sdoRead), a(&r.sdoReadLength), a(&r.abortCode)};
         }},
        {"COP_DeleteNode", [](R& r) { return zrCoplibDeleteNode(&r.board, &r.node); }, hid},
        {"COP_GetStatus", [](R& r) { return zrCoplibGetStatus(&r.board, &r.status); },
         [](const R& r, int) {
             return std::vector<uint64_t>{r.handle, 0x1010101020202020, 0x3030303040404040};
         }},
        {"COP_GetNodeState", [](R& r) { return zrCoplibGetNodeState(&r.board, &r.node); },
         [](const R& r, int) {
             // The state is returned through its address; the node id is passed by value.
             return std::vector<uint64_t>{r.handle, r.nodeId, a(&r.state)};
         }},
    };
}

// The vendor's failure texts that are not "<name> <g> failed with error code = ".
const std::map<std::pair<std::string, int>, std::string> kIrregular = {
    {{"COP_InitBoard", 6}, "COP_InitBoard 6 failed with error code "},
    {{"COP_SetSDOTimeOut", 5}, "COP_SetSDOTimeOut 5 failed with error code "},
    {{"COP_ResetComm", 4}, "COP_ResetComm 4 failed with error code "},
    {{"COP_ResetComm", 5}, "COP_ResetComm 5 failed with error code "},
    {{"COP_ResetComm", 6}, "COP_ResetComm 6 failed with error code "},
    {{"COP_SearchNode", 4}, "COP_SearchNode 4 failed with error code "},
    {{"COP_SearchNode", 5}, "COP_SearchNode 5 failed with error code "},
    {{"COP_SearchNode", 6}, "COP_SearchNode 6 failed with error code "},
    {{"COP_WriteSDO", 4}, "COP_WriteSDO 4 failed with error code "},
    {{"COP_WriteSDO", 5}, "COP_WriteSDO 5 failed with error code "},
    {{"COP_WriteSDO", 6}, "COP_WriteSDO 6 failed with error code "},
    {{"COP_StopNode", 4}, "COP_StopNode 4 failed with error code "},
    {{"COP_StopNode", 5}, "COP_StopNode 5 failed with error code "},
    {{"COP_StopNode", 6}, "COP_StopNode 6 failed with error code "},
    {{"COP_ResetNode", 4}, "COP_ResetNode 4 failed with error code "},
    {{"COP_ResetNode", 5}, "COP_ResetNode 5 failed with error code "},
    {{"COP_ResetNode", 6}, "COP_ResetNode 6 failed with error code "},
    {{"COP_ReadPDO", 6}, "COP_ReadPDO 6 failed with error code "},
    {{"COP_GetEvent", 4}, "COP_GetEvent 4 failed with error code "},
    {{"COP_GetEvent", 5}, "COP_GetEvent 5 failed with error code "},
    {{"COP_GetEvent", 6}, "COP_GetEvent 6 failed with error code "},
    {{"COP_WritePDO", 5}, "COP_WritePDO 5 vfailed with error code = "},
    {{"COP_WritePDO", 6}, "COP_WritePDO 6 vfailed with error code = "},
};

// Falls back to the regular form unless the pair is listed, e.g. ("COP_AddNode", 5) gives
// "COP_AddNode 5 failed with error code = ", to which the test appends the result.
std::string prefix(const std::string& name, int g) {
    auto it = kIrregular.find({name, g});
    return it != kIrregular.end() ? it->second
                                  : name + " " + std::to_string(g) + " failed with error code = ";
}

// Runs each test once for generations 4, 5 and 6.
class CoplibGeneration : public Coplib, public ::testing::WithParamInterface<int> {};

TEST_P(CoplibGeneration, ScriptedFailureGivesTheProcedureTextAndCode) {
    const int g = GetParam();
    // init must succeed before SimControl can script or read the simulated library of that
    // generation.
    ASSERT_EQ(init(g), 0);
    SimControl sim(g);
    // 3 an ordinary error, 9 the empty queue of the draining reads, then results that must keep
    // their sign when widened.
    const struct {
        uint16_t vendor;
        int32_t result;
    } results[] = {{3, 3}, {9, 9}, {0x8000, -32768}, {0xFFFF, -1}};
    for (const Procedure& p : procedures()) {
        // Generation 4 has no GetStatus procedure; that refusal is checked in its own test.
        if (g == 4 && std::string(p.name) == "COP_GetStatus") continue;
        for (const auto& r : results) {
            SCOPED_TRACE(std::string(p.name) + " -> " + std::to_string(r.vendor));
            Records records;
            // Cleared so each comparison sees only the message of the one failing call.
            clear_messages();
            // The last argument matches the number of calls that follow: one here, two in the
            // arguments test.
            ASSERT_EQ(sim.scriptResult(p.name, r.vendor, 1), 0);
            // A failed release is reported like any failure but returns 0.
            EXPECT_EQ(p.call(records), std::string(p.name) == "COP_ReleaseBoard" ? 0 : r.result);
            // Every failure yields exactly one message at level 1, the prefix followed by the
            // widened result.
            EXPECT_EQ(messages(), (std::vector<Message>{{prefix(p.name, g) + std::to_string(r.result), 1}}));
        }
    }
}

TEST_P(CoplibGeneration, ArgumentsReachTheProcedureAsTheGenerationTakesThem) {
    const int g = GetParam();
    ASSERT_EQ(init(g), 0);
    SimControl sim(g);
    for (const Procedure& p : procedures()) {
        if (g == 4 && std::string(p.name) == "COP_GetStatus") continue;
        SCOPED_TRACE(p.name);
        Records records;
        // A scripted success: the simulated library records and does nothing else.
        sim.scriptResult(p.name, 0, 2);
        // On failure, the last logged text explains why.
        ASSERT_EQ(p.call(records), 0) << last_text();
        EXPECT_EQ(sim.args(p.name), p.args(records, g));
        // Handle and node id are read afresh at every call.
        records.handle = 0x0055;
        records.nodeId = 0x17;
        ASSERT_EQ(p.call(records), 0) << last_text();
        EXPECT_EQ(sim.args(p.name), p.args(records, g));
    }
    // Scripted successes of these procedures log nothing.
    EXPECT_TRUE(messages().empty());
}

// InitBoard and InitInterface log a level 0 success text through the board's log callback;
// SetSDOTimeOut logs nothing on success.
TEST_P(CoplibGeneration, BoardAndInterfaceReportSuccessOnlyThroughTheBoardCallback) {
    const int g = GetParam();
    ASSERT_EQ(init(g), 0);
    SimControl sim(g);
    Records r;
    r.board.log = &log_callback;
    ASSERT_EQ(zrCoplibInitBoard(&r.board), 0);
    // A successful InitBoard writes the simulator's handle back through the board's handle
    // pointer.
    EXPECT_EQ(r.handle, SIMCOP_BOARD_HANDLE);
    ASSERT_EQ(zrCoplibInitInterface(&r.board, &r.iface), 0);
    ASSERT_EQ(zrCoplibSetSDOTimeOut(&r.board, &r.sdoTime), 0);
    const std::string gs = std::to_string(g);
    EXPECT_EQ(messages(), (std::vector<Message>{{"COP_InitBoard " + gs + " success", 0},
                                                {"COP_InitInterface " + gs + " success", 0}}));
    clear_messages();
    // Without a log callback, a success is reported to no one, and the call still returns 0.
    r.board.log = nullptr;
    ASSERT_EQ(zrCoplibInitInterface(&r.board, &r.iface), 0);
    EXPECT_TRUE(messages().empty());
}

INSTANTIATE_TEST_SUITE_P(Generations, CoplibGeneration, ::testing::Values(4, 5, 6));

// Generation 4 refuses GetStatus with -1 and a level 1 message instead of calling any procedure.
TEST_F(Coplib, GenerationFourHasNoStatusProcedure) {
    ASSERT_EQ(init(4), 0);
    SimControl sim(4);
    Records r;
    EXPECT_EQ(zrCoplibGetStatus(&r.board, &r.status), -1);
    EXPECT_EQ(messages(), (std::vector<Message>{{"bad api call (cop4lib has no COP_GetStatus)", 1}}));
}

}  // namespace
