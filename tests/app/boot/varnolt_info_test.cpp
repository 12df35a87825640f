/*
 * Checks that VarnoltInfo writes each field at a fixed byte offset in the record that Bytes
 * returns, and that Parse and FromReply read such records back. The tests cover a record built by
 * hand, one produced by the simulated controller's InfoRecord, and replies that are shorter or
 * longer than the record or null.
 */
#include "printserver/controller/varnolt_info.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tools/simpeers/wire.h"

namespace {

TEST(VarnoltInfo, FieldsSitAtTheirOffsets) {
    VarnoltInfo info;
    std::strcpy(info.address, "10.1.2.3");
    std::strcpy(info.mask, "255.255.0.0");
    std::strcpy(info.name, "Printer-7");
    info.unused[0] = 0xAB;
    info.state = 2;
    info.toggle = 1;
    info.mediaWidth = 0x04B0;  // 1200
    info.time = SystemTime{2031, 4, 2, 15, 13, 45, 59, 999};
    info.tail[0] = 0x11;
    info.tail[VarnoltInfo::kTailSize - 1] = 0x22;
    const auto b = info.Bytes();

    EXPECT_STREQ(reinterpret_cast<const char*>(&b[0]), "10.1.2.3");
    EXPECT_STREQ(reinterpret_cast<const char*>(&b[32]), "255.255.0.0");
    EXPECT_EQ(b[64], 0xAB);
    EXPECT_STREQ(reinterpret_cast<const char*>(&b[96]), "Printer-7");
    EXPECT_EQ(b[128], 2);
    EXPECT_EQ(b[129], 1);
    // mediaWidth is little-endian, so 0x04B0 puts 0xB0 at byte 130 and 0x04 at byte 131.
    EXPECT_EQ(b[130], 0xB0);
    EXPECT_EQ(b[131], 0x04);
    const uint16_t expected[8] = {2031, 4, 2, 15, 13, 45, 59, 999};
    // The eight 16-bit time fields are little-endian pairs from byte 132, so field i is at 132 +
    // 2i. The last one ends at 147, and the tail starts at 148.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(b[132 + 2 * i] | (b[133 + 2 * i] << 8), expected[i]) << i;
    EXPECT_EQ(b[148], 0x11);
    EXPECT_EQ(b[255], 0x22);

    // Serialising the parsed record again must give the same bytes, so the unused and tail bytes
    // survive the round trip too.
    const VarnoltInfo back = VarnoltInfo::Parse(b);
    EXPECT_EQ(back.Bytes(), b);
    EXPECT_EQ(back.Name(), "Printer-7");
    EXPECT_EQ(back.time, info.time);
}

TEST(VarnoltInfo, ReadsTheSimulatedControllersRecord) {
    sim::InfoRecord r;
    r.address = "192.168.7.20";
    r.printer_name = "Wide";
    r.state = 3;
    r.toggle = 9;
    r.media_width_mm = 1600;
    r.time = {2029, 12, 1, 31, 23, 59, 58, 500};
    const auto bytes = r.bytes();
    const VarnoltInfo info = VarnoltInfo::Parse(bytes);
    EXPECT_EQ(info.Address(), "192.168.7.20");
    EXPECT_EQ(info.Name(), "Wide");
    EXPECT_EQ(info.state, 3);
    EXPECT_EQ(info.toggle, 9);
    EXPECT_EQ(info.mediaWidth, 1600);
    EXPECT_EQ(info.time.year, 2029);
    EXPECT_EQ(info.time.milliseconds, 500);
}

TEST(VarnoltInfo, ShortOrLongRepliesAreBounded) {
    const uint8_t shortReply[130] = {'a', 'b'};
    // The 130 bytes reach through toggle at 129, which is zero from the zeroed array. They stop
    // before mediaWidth at 130, which stays zero.
    VarnoltInfo info = VarnoltInfo::FromReply(shortReply, sizeof(shortReply));
    EXPECT_EQ(info.Address(), "ab");
    EXPECT_EQ(info.toggle, 0);
    EXPECT_EQ(info.mediaWidth, 0);

    std::vector<uint8_t> longReply(400, 'x');
    info = VarnoltInfo::FromReply(longReply.data(), longReply.size());
    EXPECT_EQ(info.Address().size(), 32u);  // a field without terminator stays within its 32 bytes
    EXPECT_EQ(info.Name().size(), 32u);

    // A null reply of length zero leaves every byte of the record zero.
    info = VarnoltInfo::FromReply(nullptr, 0);
    EXPECT_EQ(info.Bytes(), (std::array<uint8_t, kVarnoltInfoSize>{}));
}

}  // namespace
