// Gateway boards without a network: the formula compiler, the firmware file checks, the
// blocks' defaults and descriptors, devices sharing a board, and malformed event records.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "machine/uzo_fb.h"
#include "uzo_fixture.h"

namespace {

using namespace uzotest;

constexpr uint32_t kDestFloat = 1u << 26, kFirstFloat = 1u << 27, kSecondFloat = 1u << 28, kFormulaFloat = 1u << 29;

// One instruction word from its fields (kind and index of destination, first and second
// source).
uint32_t Word(char op, int dk, int di, int ak, int ai, int bk, int bi, uint32_t flags = 0) {
    return static_cast<uint8_t>(op) | static_cast<uint32_t>(dk & 3) << 8 | static_cast<uint32_t>(di & 15) << 10 |
           static_cast<uint32_t>(ak & 3) << 14 | static_cast<uint32_t>(ai & 15) << 16 |
           static_cast<uint32_t>(bk & 3) << 20 | static_cast<uint32_t>(bi & 15) << 22 | flags;
}

TEST(UzoFormula, Compiles) {
    const struct Case {
        const char* text;
        std::vector<uint32_t> words;
    } cases[] = {
        {"r1=v1+v2;", {Word('+', 1, 0, 0, 0, 0, 1)}},
        {"fr1=v1*p2;", {Word('*', 1, 0, 0, 0, 2, 1, kDestFloat | kFirstFloat | kSecondFloat | kFormulaFloat)}},
        {" r8 = p8 | v8 ; ", {Word('|', 1, 7, 2, 7, 0, 7)}},
        // A statement without '=' keeps the previous destination.
        {"r2=v1-v2;v3^v4;", {Word('-', 1, 1, 0, 0, 0, 1), Word('^', 1, 1, 0, 2, 0, 3)}},
        // The formula's float flag stays; the statement's float flags do not.
        {"r1=fv1/v2;r2=v3%v4;",
         {Word('/', 1, 0, 0, 0, 0, 1, kFirstFloat | kSecondFloat | kFormulaFloat),
          Word('%', 1, 1, 0, 2, 0, 3, kFormulaFloat)}},
        // 't' has no index: after ';' the index is all ones.
        {"r1=v1<v2;t>v1;", {Word('<', 1, 0, 0, 0, 0, 1), Word('>', 1, 0, 3, 15, 0, 0)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        UZO_FB_COMPUTE b;
        EXPECT_TRUE(b.CompileFormula(c.text));
        ASSERT_EQ(b.instructionCount, static_cast<int>(c.words.size()));
        for (size_t i = 0; i < c.words.size(); ++i) EXPECT_EQ(b.instructions[i], c.words[i]) << i;
    }
    // More statements than the table holds: the first 64 are kept and the formula refused.
    std::string many;
    for (int i = 0; i < 65; ++i) many += "r1=v1&v2;";
    UZO_FB_COMPUTE b;
    EXPECT_FALSE(b.CompileFormula(many.c_str()));
    EXPECT_EQ(b.instructionCount, 64);
}

TEST(UzoFirmware, FileChecks) {
    const std::string dir = std::filesystem::temp_directory_path() / ("vn_uzo_fw_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string badSum = FirmwareText(3);
    badSum[badSum.find('\n') - 1] ^= 1;
    const struct Case {
        const char* name;
        std::string text;
        bool write;
        size_t lines;  // 0: refused
    } cases[] = {
        {"good", FirmwareText(12), true, 12},
        {"CR LF and text after the end record", "S00600004844521B\r\nS5030001FB\r\nS70500000000FA\r\nxyz\r\n", true, 3},
        {"missing", "", false, 0},
        {"empty", "", true, 0},
        {"record sum", badSum, true, 0},
        {"not a record", "S00600004844521B\nhello\n", true, 0},
        {"count byte", "S00700004844521A\n", true, 0},
        {"line too long", "S1" + std::string(250, '0') + "\n", true, 0},
        {"blank line inside", "S00600004844521B\n\nS5030001FB\n", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/fw.mhx";
        std::filesystem::remove(path);
        if (c.write) std::ofstream(path, std::ios::binary) << c.text;
        const UzoFirmwareFile f = UZOreadFirmware(path.c_str());
        EXPECT_EQ(f.lines.size(), c.lines);
        EXPECT_EQ(f.error.empty(), c.lines != 0) << f.error;
    }
    std::filesystem::remove_all(dir);
}

TEST(UzoBlocks, DefaultsAndValues) {
    UZO_FB_DELTA delta;
    EXPECT_EQ((std::vector<int>{delta.kind, delta.inputPdoCount, delta.parameterCount}), (std::vector<int>{2, 3, 11}));
    // Default clamps pass every 32-bit value.
    EXPECT_EQ(delta.inputs[2][0], INT32_MIN);
    EXPECT_EQ(delta.inputs[2][1], INT32_MAX);
    EXPECT_EQ(delta.parameters[7], -1);

    UZO_FB_PID pid;
    float f;
    std::memcpy(&f, &pid.parameters[1], 4);
    EXPECT_EQ(f, -100.0f);
    EXPECT_EQ(pid.parameters[13], 1);
    pid.SetSetPoint(12);
    std::memcpy(&f, &pid.inputs[1][0], 4);
    EXPECT_EQ(f, 12.0f);
    pid.parameters[0] = 1;  // setp_is_int
    pid.SetSetPoint(7.9f);
    EXPECT_EQ(pid.inputs[1][0], 7);
    const float p = 1.5f, i = 2.0f, d = 0.25f, ff = -1.0f;
    std::memcpy(&pid.outputs[1][0], &p, 4);
    std::memcpy(&pid.outputs[1][1], &i, 4);
    std::memcpy(&pid.outputs[2][0], &d, 4);
    std::memcpy(&pid.outputs[2][1], &ff, 4);
    pid.inputs[0][0] = 10;
    pid.parameters[3] = 3;  // value_mul
    pid.parameters[4] = 4;  // value_div
    pid.Prepare();
    EXPECT_EQ(pid.computed[0], 2.75f);
    EXPECT_EQ(pid.computed[1], 7.5f);
    EXPECT_EQ(pid.floatFlags[2], 0);  // set_point shown as an integer now

    // Signals: the first matching row, without case; an unknown name links nothing.
    UZO_FB_SELECTOR sel;
    sel.blockNumber = 3;
    EXPECT_EQ(sel.FindSignal("OFFSET"), 5u << 1 | 3u << 4 | 32u << 14 | 32u << 21);
    EXPECT_EQ(sel.FindSignal("result"), 1u | 5u << 1 | 3u << 4 | 32u << 21);
    EXPECT_EQ(sel.FindSignal("nothing"), 0u);
    sel.LinkInput("value[3]", 0x1234);
    sel.LinkInput("nothing", 0x1);
    ASSERT_EQ(sel.inputLinks.size(), 1u);
    EXPECT_EQ(sel.inputLinks[0].offset, 3 * 8 - 4);
    EXPECT_EQ(sel.linkMasks[2], 0xFFFFFFFF00000000ull);
}

using UzoDevices = UzoTest;

// Two devices naming the same board share it; it is deleted with the last of them. Addresses
// without a usable board number give devices that are not attached.
TEST_F(UzoDevices, ShareOneBoard) {
    ACC_DEV_UZO* a = AddDevice("A", "kelpo_uzo:1 can0:5");
    ACC_DEV_UZO* b = AddDevice("B", "kelpo_uzo:1 can1:7");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->uzo, b->uzo);
    EXPECT_EQ(Board()->deviceCount, 2);
    EXPECT_EQ(Board()->lineMask, 3u);
    EXPECT_EQ(b->line, 1);
    EXPECT_EQ(b->node, 7);
    EXPECT_EQ(Acc.lookup[UZOlookupIndex(1, 1, 7)], b);
    for (const char* address : {"kelpo_uzo:40 can0:1", "kelpo_uzo:x can0:1"}) {
        ACC_DEV_UZO d(address);
        EXPECT_EQ(d.kind, 0) << address;
        EXPECT_EQ(d.uzo, nullptr) << address;
    }
    ResetManager();
    EXPECT_EQ(Acc.boards[1], nullptr);
}

// Without a connection SDO transfers fail with 426; a disabled device succeeds without the
// board. A full PDO buffer keeps the change for the next cycle.
TEST_F(UzoDevices, TransfersAndFullBuffer) {
    ACC_DEV_UZO* dev = AddDevice("A", "kelpo_uzo:1 can0:5");
    uint8_t buffer[4];
    EXPECT_EQ(dev->ReadSDO(0x1000, 0, 4, buffer, true), 0);
    EXPECT_EQ(Acc.ErrorCode(), 426);
    dev->enabled = 0;
    EXPECT_EQ(dev->ReadSDO(0x1000, 0, 4, buffer, true), 1);
    EXPECT_TRUE(dev->SendSDO(0x1000, 0, 4, buffer));
    dev->enabled = 1;

    UZO_PDO_RECORD r;
    while (Board()->QueuePdo(r)) {
    }
    EXPECT_EQ(Board()->pdoFill, UZO_BOARD::kPdoBuffer);
    tx_ = 0x42;
    dev->SendPdos();
    EXPECT_NE(dev->tx[0].value, 0x42u);  // not taken as sent
    Board()->pdoFill = 0;
    dev->SendPdos();
    EXPECT_EQ(dev->tx[0].value, 0x42u);
    EXPECT_EQ(Board()->pdoFill, 16);
    UZO_PDO_RECORD sent;
    std::memcpy(&sent, Board()->pdoBuffer, 16);
    EXPECT_EQ((std::vector<int>{sent.code, sent.length, sent.line, sent.node, sent.pdo, sent.bytes}),
              (std::vector<int>{0x62, 14, 0, 5, 1, 8}));
    EXPECT_EQ(sent.value, 0x42u);
}

// Records that are too short or run past their packet are skipped without reading past them.
TEST_F(UzoDevices, MalformedRecords) {
    AddDevice("A", "kelpo_uzo:1 can0:5");
    const std::vector<std::vector<uint8_t>> packets = {
        {97, 10, 0, 0, 5, 1, 0, 0, 1, 2},  // PDO record shorter than its fields
        {91, 200, 0, 0},                   // longer than the packet
        {97, 1},                           // a length that does not cover the header
        {250, 3, 1},                       // unknown code
        {250, 2},                          // unknown code, header only
    };
    for (const auto& p : packets) EXPECT_EQ(Board()->ParsePacket(p.data(), static_cast<int>(p.size())), 0);
    EXPECT_EQ(Acc.ErrorCode(), 0);
    EXPECT_EQ(Acc.lookup[UZOlookupIndex(1, 0, 5)]->rxCount.load(), 0);
}

// A PDO record for a number the device did not add is dropped and counted; the cycle after it
// is a normal one.
TEST_F(UzoDevices, PdoNumbersTheDeviceDidNotAddAreDropped) {
    ACC_DEV* dev = AddDevice("A", "kelpo_uzo:1 can0:5");
    for (uint8_t pdo : {2, 8, 0, 255}) {
        const std::vector<uint8_t> p = uzosim::PdoRecordBytes(0, 5, pdo, 0x99);
        Board()->ParsePacket(p.data(), static_cast<int>(p.size()));
    }
    const std::vector<uint8_t> known = uzosim::PdoRecordBytes(0, 5, 1, 0x42);
    Board()->ParsePacket(known.data(), static_cast<int>(known.size()));
    EXPECT_TRUE(Acc.ReceivePdos());
    EXPECT_EQ(rx_, 0x42u);
    EXPECT_EQ(dev->rxUnknown.load(), 4);
    EXPECT_EQ(dev->rxCount.load(), 1);
}

}  // namespace
