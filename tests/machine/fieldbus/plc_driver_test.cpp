// The PLC driver and its Modbus device without a network: addresses and options, parameters,
// I/O mapping, the request templates its PDO configuration gives, and Init's report of a
// diagnostics read that failed.
#include "machine/plc_driver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "machine/acc_dev_modbus.h"
#include "machine_fixture.h"

namespace mctest {
namespace {

class PlcDriverTest : public MachineTest {};

TEST_F(PlcDriverTest, AddressOptionsAndParameters) {
    auto a = std::make_unique<SchneiderPLC>("PLC-A", "modbus:7", "");
    auto b = std::make_unique<SchneiderPLC>("PLC-B", "modbus:9", "Speed:3 NetAddress:4");
    EXPECT_EQ(a->boardNumber, 1);
    EXPECT_EQ(a->nodeNumber, 7);
    EXPECT_EQ(b->boardNumber, 4);
    ASSERT_NE(a->device, nullptr);
    EXPECT_EQ(a->device->kind, ACC_TYPE_MODBUS);
    EXPECT_EQ(a->device->node, 7);

    const struct {
        const char* name;
        const char* value;
        int index;  // inhibit time changed, -1 = none
    } cases[] = {{"INHIBIT TIME 2", "50", 2},  {"inhibit time 8", "7", 8},    {"Inhibit Time 9", "60", -1},
                 {"Inhibit Time 0", "60", -1}, {"Inhibit Time 3x", "60", -1}, {"Event Time 1", "60", -1}};
    for (const auto& c : cases) {
        int32_t before[SchneiderPLC::kInhibitTimes + 1];
        std::memcpy(before, a->inhibitTimes, sizeof(before));
        EXPECT_EQ(a->SetParameter(c.name, c.value), 1) << c.name;
        for (int i = 0; i <= SchneiderPLC::kInhibitTimes; ++i) {
            const int32_t expected = i == c.index ? std::atoi(c.value) : before[i];
            EXPECT_EQ(a->inhibitTimes[i], expected) << c.name << " index " << i;
        }
    }

    // Each PLC has its own communication table: one PLC's Init leaves the other's alone. A
    // device that is not connected cannot be read: the read latches 463, Init still succeeds
    // and shows no text.
    EXPECT_EQ(a->Init(), 0);
    EXPECT_EQ(a->comm[1].inhibit, 50);
    EXPECT_EQ(a->comm[0].inhibit, 0);
    EXPECT_EQ(b->comm[1].inhibit, 0);
    EXPECT_EQ(a->diagnostics[0], 0);
    EXPECT_EQ(Acc.ErrorCode(), 463);
    char text[100] = "x";
    EXPECT_TRUE(a->GetVariable("io_alarms", text, 0));
    EXPECT_STREQ(text, "");
    EXPECT_FALSE(a->GetVariable("IO_Alarm", text, 0));
}

TEST_F(PlcDriverTest, ConfigurationBecomesRequestTemplates) {
    SchneiderPLC plc("PLC", "modbus:3", "NetAddress:0");
    auto* dev = static_cast<ACC_DEV_MODBUS*>(plc.device);
    ASSERT_NE(dev, nullptr);
    plc.Init();
    const uint8_t write[3][8] = {{0xF1, 0, 0xFF, 16, 0, 100, 0, 4},
                                 {0xF2, 0, 0xFF, 16, 0, 104, 0, 4},
                                 {0xF3, 0, 0xFF, 16, 0, 108, 0, 4}};
    const uint8_t read[3][8] = {
        {0xE1, 0, 0xFF, 3, 0, 0, 0, 4}, {0xE2, 0, 0xFF, 3, 0, 4, 0, 4}, {0xE3, 0, 0xFF, 3, 0, 8, 0, 4}};
    for (int n = 0; n < 3; ++n) {
        EXPECT_EQ(0, std::memcmp(dev->writeTemplate[n], write[n], 8)) << "transmit PDO " << n + 1;
        EXPECT_EQ(0, std::memcmp(dev->readTemplate[n], read[n], 8)) << "receive PDO " << n + 1;
    }
    EXPECT_EQ(dev->pollPeriod[0], 500);
    EXPECT_EQ(dev->pollPeriod[1], 700);
    EXPECT_EQ(dev->pollPeriod[2], 800);
    EXPECT_EQ(dev->pollPeriod[3], ACC_DEV_MODBUS::kDefaultPollMs);
    // The entry count of a communication object is answered without traffic.
    uint8_t entries = 0;
    EXPECT_EQ(dev->ReadSDO(0x1805, 0, 1, &entries, true), 1);
    EXPECT_EQ(entries, 5);
}

TEST_F(PlcDriverTest, InputsAndOutputsMapIntoTheImages) {
    SchneiderPLC plc("PLC", "modbus:1", "");
    uint8_t din = 0, dout = 0;
    int16_t ain = 0, aout = 0;
    struct Case {
        int module, channel;
        int image, byte, bit;  // image -1: nothing mapped
    };
    const Case digitalIn[] = {
        {0, 1, 0, 0, 0}, {0, 9, 0, 1, 0}, {1, 16, 0, 7, 7}, {1, 17, -1, 0, 0}, {2, 1, -1, 0, 0}};
    for (const Case& c : digitalIn) {
        const int before = plc.digitalIn.count;
        plc.MapDigitalInput(c.module, c.channel, &din);
        if (c.image < 0) {
            EXPECT_EQ(plc.digitalIn.count, before) << c.module << ":" << c.channel;
            continue;
        }
        ASSERT_EQ(plc.digitalIn.count, before + 1);
        const auto& copy = plc.digitalIn.items[before];
        EXPECT_EQ(copy.source, reinterpret_cast<uint8_t*>(&plc.rxImages[c.image]) + c.byte);
        EXPECT_EQ(copy.bit, c.bit);
    }
    plc.MapDigitalOutput(2, 3, &dout);
    ASSERT_EQ(plc.digitalOut.count, 1);
    EXPECT_EQ(plc.digitalOut.items[0].destination, reinterpret_cast<uint8_t*>(&plc.txImages[0]) + 6);
    EXPECT_EQ(plc.digitalOut.items[0].bit, 2);
    plc.MapAnalogInput(0, 2, &ain);  // image 1 from byte 2: word 1 = bytes 4-5
    plc.MapAnalogInput(4, 4, &ain);  // image 3, word 3
    plc.MapAnalogInput(0, 4, &ain);  // beyond the image: nothing
    ASSERT_EQ(plc.analogIn.count, 2);
    EXPECT_EQ(plc.analogIn.items[0].source,
              reinterpret_cast<int16_t*>(reinterpret_cast<uint8_t*>(&plc.rxImages[0]) + 4));
    EXPECT_EQ(plc.analogIn.items[1].source,
              reinterpret_cast<int16_t*>(reinterpret_cast<uint8_t*>(&plc.rxImages[2]) + 6));
    plc.MapAnalogOutput(5, 1, &aout);
    ASSERT_EQ(plc.analogOut.count, 1);
    EXPECT_EQ(plc.analogOut.items[0].destination, reinterpret_cast<int16_t*>(&plc.txImages[1]));

    // The named table agrees with the mapping: "D.IN:1:16" is the last bit of received PDO 1.
    const uint32_t d = plc.FindSignal("D.IN:1:16", 2);
    ASSERT_NE(d, 0u);
    EXPECT_EQ((d >> 10) & 0xF, 0u);
    EXPECT_EQ((d >> 14) & 0x7F, 63u);
    EXPECT_EQ((d >> 21) & 0x3F, 1u);
    const uint32_t a = plc.FindSignal("A.OUT:6:3", 1);
    ASSERT_NE(a, 0u);
    EXPECT_EQ(a & 1, 1u);
    EXPECT_EQ((a >> 10) & 0xF, 2u);
    EXPECT_EQ((a >> 14) & 0x7F, 32u);
    EXPECT_EQ((a >> 21) & 0x3F, 16u);
}

}  // namespace
}  // namespace mctest
