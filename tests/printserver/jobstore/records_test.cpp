// Byte offsets of every record the job store writes: a field at the wrong offset breaks the
// files other programs and older versions read.
#include <gtest/gtest.h>

#include <cstring>

#include "jobstore_fixture.h"
#include "printserver/jobstore/image_job.h"
#include "printserver/jobstore/job_header.h"
#include "printserver/jobstore/layout.h"
#include "printserver/jobstore/source_dump.h"
#include "printserver/jobstore/store_paths.h"
#include "printserver/print_mode.h"

namespace {

uint32_t U32(const uint8_t* p) {
    // The top byte is widened before the shift, so a value of 0x80 or more does not overflow a
    // signed int.
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint16_t U16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

JobHeader SampleHeader() {
    // Each field gets distinct bytes, so a field written at the wrong offset or in the wrong width
    // shows up.
    JobHeader h;
    std::strcpy(h.name, "name");
    std::strcpy(h.text, "text");
    h.width = 0x01020304;
    h.height = 0x05060708;
    h.previewWidth = 0x0A0B;
    h.previewHeight = 0x0C0D;
    h.xResolution = 600;
    h.yResolution = 1200;
    h.modeByte0 = 0x11;
    h.modeLetter = 'M';
    h.direction = 2;
    h.dotsPerPixel = 4;
    h.modeByte3 = 0x22;
    h.levels[0] = 1, h.levels[1] = 3, h.levels[2] = 4;
    h.copies = 0x1234;
    h.originX = -1;
    h.originY = 0x0F0E0D0C;
    h.repeatWidth = 0x100, h.repeatLength = 0x200, h.stepX = -5, h.stepY = 0x400;
    std::strcpy(h.textCommand, "cmd");
    h.endFlags = 3;
    return h;
}

}  // namespace

TEST(Records, JobHeaderOffsets) {
    uint8_t b[kJobHeaderSize];
    // Filling with 0xEE shows any byte that Serialize leaves unwritten.
    std::memset(b, 0xEE, sizeof b);
    SampleHeader().Serialize(b);
    EXPECT_STREQ(reinterpret_cast<char*>(b), "name");
    EXPECT_STREQ(reinterpret_cast<char*>(b + 128), "text");
    EXPECT_EQ(U32(b + 384), 0x01020304u);
    EXPECT_EQ(U32(b + 388), 0x05060708u);
    EXPECT_EQ(U16(b + 392), 0x0A0B);
    EXPECT_EQ(U16(b + 394), 0x0C0D);
    EXPECT_EQ(U16(b + 396), 600);
    EXPECT_EQ(U16(b + 398), 1200);
    EXPECT_EQ(b[400], 0x11);
    EXPECT_EQ(b[401], 'M');
    EXPECT_EQ(b[402], 2);
    EXPECT_EQ(b[403], 4);
    EXPECT_EQ(b[404], 0x22);
    EXPECT_EQ(b[405], 1);
    EXPECT_EQ(b[406], 3);
    EXPECT_EQ(b[407], 4);
    EXPECT_EQ(U16(b + 408), 0x1234);
    // The two bytes after copies are padding and are written as zero.
    EXPECT_EQ(U16(b + 410), 0);
    EXPECT_EQ(U32(b + 412), 0xFFFFFFFFu);
    EXPECT_EQ(U32(b + 416), 0x0F0E0D0Cu);
    EXPECT_EQ(U32(b + 420), 0x100u);
    EXPECT_EQ(U32(b + 424), 0x200u);
    EXPECT_EQ(U32(b + 428), static_cast<uint32_t>(-5));
    EXPECT_EQ(U32(b + 432), 0x400u);
    EXPECT_STREQ(reinterpret_cast<char*>(b + 436), "cmd");
    EXPECT_EQ(b[476], 3);
    for (int i = 477; i < 512; ++i) ASSERT_EQ(b[i], 0) << i;

    JobHeader back = JobHeader::Parse(b);
    uint8_t again[kJobHeaderSize];
    back.Serialize(again);
    // Parsing and serializing again must give back every byte, padding included.
    EXPECT_EQ(0, std::memcmp(b, again, sizeof b));
    JobHeader fresh;
    EXPECT_EQ(fresh.originX, -1);
    EXPECT_EQ(fresh.originY, -1);
}

TEST(Records, JobHeaderTextAlwaysTerminated) {
    uint8_t b[kJobHeaderSize];
    // The buffer holds no zero byte at all. Parse still ends each string within its field, at the
    // field size minus one.
    std::memset(b, 'x', sizeof b);
    JobHeader h = JobHeader::Parse(b);
    EXPECT_EQ(std::strlen(h.name), kJobNameSize - 1);
    EXPECT_EQ(std::strlen(h.text), kJobTextSize - 1);
    EXPECT_EQ(std::strlen(h.textCommand), kJobCommandSize - 1);
}

TEST(Records, PrintModeOffsetsAndList) {
    PrintMode m = MakeMode('s', "Smart 600", 600, 1200, 3, 7, 9, 5);
    m.direction = 2;
    uint8_t b[kPrintModeSize];
    std::memset(b, 0xEE, sizeof b);
    m.Serialize(b);
    EXPECT_EQ(b[0], 's');
    EXPECT_STREQ(reinterpret_cast<char*>(b + 1), "Smart 600");
    EXPECT_EQ(U16(b + 40), 600);
    EXPECT_EQ(U16(b + 42), 1200);
    EXPECT_EQ(b[44], 3);
    EXPECT_EQ(b[45], 7);
    EXPECT_EQ(b[46], 9);
    EXPECT_EQ(b[47], 2);
    EXPECT_EQ(b[48], 5);
    // Bytes 49..51 are padding and are written as zero.
    EXPECT_EQ(b[49] | b[50] | b[51], 0);
    EXPECT_EQ(PrintMode::Parse(b), m);

    // The list ends at a zero letter; a trailing partial record is never read.
    PrintModeList modes{m, MakeMode('A', "A", 300, 300, 2, 0, 0, 0)};
    std::vector<uint8_t> wire = SerializePrintModeList(modes);
    // Two modes are serialized as three records: the third has a zero letter and ends the list.
    ASSERT_EQ(wire.size(), 3 * kPrintModeSize);
    EXPECT_EQ(ParsePrintModeList(wire), modes);
    std::vector<uint8_t> cut(wire.begin(), wire.begin() + kPrintModeSize + 30);
    // One whole record plus 30 bytes parses as one mode.
    EXPECT_EQ(ParsePrintModeList(cut).size(), 1u);
    std::vector<uint8_t> noEnd(wire.begin(), wire.begin() + 2 * kPrintModeSize);
    // A list with no ending record still parses every whole record.
    EXPECT_EQ(ParsePrintModeList(noEnd), modes);
}

TEST(Records, LayoutImageOffsets) {
    LayoutImage li;
    std::strcpy(li.storedName, "1700000000-7");
    li.width = 1, li.height = 2, li.x = -3, li.y = 4, li.repeatWidth = 5, li.repeatLength = 6, li.stepX = 7,
    li.stepY = 8;
    uint8_t b[kLayoutImageSize];
    std::memset(b, 0xEE, sizeof b);
    li.Serialize(b);
    EXPECT_STREQ(reinterpret_cast<char*>(b), "1700000000-7");
    const int32_t want[] = {1, 2, -3, 4, 5, 6, 7, 8};
    // The name takes bytes 0..23, and the eight 32-bit signed fields follow from byte 24 in order:
    // width, height, x, y, repeat width, repeat length, step x and step y.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(static_cast<int32_t>(U32(b + 24 + 4 * i)), want[i]) << i;
    for (std::size_t i = 56; i < kLayoutImageSize; ++i) ASSERT_EQ(b[i], 0) << i;
    LayoutImage back = LayoutImage::Parse(b);
    EXPECT_EQ(back.x, -3);
    EXPECT_EQ(back.stepY, 8);
}

TEST(Records, IndexRecordOffsets) {
    LineIndexRecord r{0x0102030405060708ull, 0xA0B0C0D0u, 0x81};
    uint8_t b[kIndexRecordSize];
    std::memset(b, 0xEE, sizeof b);
    r.Serialize(b);
    // The 64-bit offset is stored little-endian, with its low word first.
    EXPECT_EQ(U32(b), 0x05060708u);
    EXPECT_EQ(U32(b + 4), 0x01020304u);
    EXPECT_EQ(U32(b + 8), 0xA0B0C0D0u);
    EXPECT_EQ(b[12], 0x81);
    EXPECT_EQ(b[13] | b[14] | b[15], 0);
    LineIndexRecord back = LineIndexRecord::Parse(b);
    EXPECT_EQ(back.offset, r.offset);
    EXPECT_EQ(back.size, r.size);
    EXPECT_EQ(back.mask, r.mask);
}

TEST(Records, TiffHeaderOffsets) {
    uint8_t b[kTiffHeaderSize];
    MakeTiffHeader(b, 1000, 20);
    EXPECT_EQ(b[0], 'I');
    EXPECT_EQ(b[1], 'I');
    EXPECT_EQ(U16(b + 2), 42);
    // Bytes 4..7 point the first directory at offset 10. Bytes 8..9 are zero, and the entry count
    // of 10 sits at offset 10.
    EXPECT_EQ(U32(b + 4), 10u);
    EXPECT_EQ(U16(b + 8), 0);
    EXPECT_EQ(U16(b + 10), 10);
    struct Entry {
        uint16_t tag, type;
        uint32_t value;
    };
    const Entry want[] = {{254, 4, 0}, {256, 4, 1000}, {257, 4, 20}, {258, 3, 8},  {259, 3, 1},
                          {262, 3, 0}, {273, 4, 136},  {277, 3, 1},  {278, 4, 20}, {279, 4, 20000}};
    for (int i = 0; i < 10; ++i) {
        const uint8_t* e = b + 12 + 12 * i;
        EXPECT_EQ(U16(e), want[i].tag) << i;
        EXPECT_EQ(U16(e + 2), want[i].type) << i;
        EXPECT_EQ(U32(e + 4), 1u) << i;
        EXPECT_EQ(U32(e + 8), want[i].value) << i;
    }
    // A zero next-directory link means this is the only image.
    EXPECT_EQ(U32(b + 132), 0u);
}

class FileRecords : public StoreTest {};

TEST_F(FileRecords, ImageAndIndexFiles) {
    auto job = NewJob(10, 3);
    ASSERT_TRUE(job->CreateFiles());
    const std::string name = job->storedName;
    uint8_t flagged[1 + 3] = {1, 0xAA, 0xAA, 0xAA};
    const uint8_t* ptrs[kLineChannels] = {};
    // Only channel 2 gets data: a flag byte and then 3 bytes. The other channel pointers stay
    // null.
    ptrs[2] = flagged;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(job->WriteLine(ptrs));
    job->CloseFiles();
    ASSERT_EQ(job->state, kJobComplete) << job->Message();

    const auto image = ReadFileBytes(root_ / "source" / (name + ".image"));
    const std::size_t previewBytes =
        static_cast<std::size_t>(job->header.previewWidth) * job->header.previewHeight * 3;
    // The file holds a 24-byte stored name, a state byte at 24, the 512-byte header from 25, and
    // then the RGB preview: 24 + 1 + 512 = 537.
    ASSERT_EQ(image.size(), 537 + previewBytes);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.data())), name);
    EXPECT_EQ(image[24], kJobComplete);
    EXPECT_EQ(U32(image.data() + 25 + 384), 10u);
    EXPECT_EQ(U32(image.data() + 25 + 388), 3u);
    EXPECT_EQ(image[25 + 401], 'A');

    // Each line: channel 2 only, flag byte + 3 bytes coded as 00 01 82 AA = 4 bytes.
    const auto index = ReadFileBytes(root_ / "data" / (name + ".index"));
    ASSERT_EQ(index.size(), 3 * kIndexRecordSize);
    for (int i = 0; i < 3; ++i) {
        const uint8_t* r = index.data() + 16 * i;
        EXPECT_EQ(U32(r), 4u * i);
        EXPECT_EQ(U32(r + 8), 4u);
        EXPECT_EQ(r[12], 1 << 2);
    }
    const auto data = ReadFileBytes(root_ / "data" / (name + ".data"));
    const std::vector<uint8_t> line = {0x00, 0x01, 0x82, 0xAA};
    ASSERT_EQ(data.size(), 12u);
    // Each line codes to 4 bytes, so the third line starts at data offset 8.
    EXPECT_TRUE(std::equal(line.begin(), line.end(), data.begin() + 8));
}

TEST_F(FileRecords, LayoutFileOffsets) {
    Layout layout;
    std::strcpy(layout.name, "layout name");
    std::strcpy(layout.text, "layout text");
    layout.printMode = MakeMode('A', "Standard", 600, 600, 2, 1, 0, 0);
    layout.copies = 42;
    layout.icon.pixels[0] = 0x5A;
    layout.icon.pixels[kLayoutIconBytes - 1] = 0xA5;
    ImageJob image;
    std::strcpy(image.storedName, "1-2");
    image.header.width = 100;
    image.header.height = 50;
    layout.AddImage(&image, 10, 20, 300, 0, 7, 0);
    layout.AddImage(&image, 500, 0, 0, 0, 0, 0);
    ASSERT_TRUE(layout.Save());

    const auto f = ReadFileBytes(root_ / "layout" / (std::string(layout.storedName) + ".layout"));
    // The fixed part has the stored name in 24 bytes, the name in 256 (24..279), the text in 128
    // (280..407), the icon in 40000, the print mode at 40408, copies at 40460 and the count at
    // 40464. That is 40468 bytes, followed by 128 bytes for each placement.
    ASSERT_EQ(f.size(), 40468u + 2 * 128);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data())), layout.storedName);
    EXPECT_STREQ(reinterpret_cast<const char*>(f.data() + 24), "layout name");
    EXPECT_STREQ(reinterpret_cast<const char*>(f.data() + 280), "layout text");
    EXPECT_EQ(f[408], 0x5A);
    EXPECT_EQ(f[408 + 39999], 0xA5);
    EXPECT_EQ(f[40408], 'A');
    EXPECT_EQ(U16(f.data() + 40408 + 40), 600);
    EXPECT_EQ(U32(f.data() + 40460), 42u);
    EXPECT_EQ(U32(f.data() + 40464), 2u);
    EXPECT_STREQ(reinterpret_cast<const char*>(f.data() + 40468), "1-2");
    EXPECT_EQ(U32(f.data() + 40468 + 32), 10u);
    // +32 is the placement's x and +40 its repeat width, after the 24-byte name.
    EXPECT_EQ(U32(f.data() + 40468 + 40), 300u);
    EXPECT_EQ(U32(f.data() + 40468 + 128 + 32), 500u);
}
