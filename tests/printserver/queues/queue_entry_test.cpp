/*
 * Checks the fixed-size byte record of one QueueEntry: where each field lies, how a record reads
 * back, what is cleared on load, and where texts are cut. Records are read back by hand with
 * little-endian readers, so each offset is tested directly rather than only through a round trip.
 * Serialize writes every byte of the record, including the run-time area and the reserved tail.
 * Deserialize with true keeps the run-time fields, and with false clears them; the failed flag is
 * kept either way.
 */
#include "printserver/jobstore/queue_entry.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>

namespace {

using Record = std::array<uint8_t, QueueEntry::kSize>;

// Four bytes read lowest first: 04 03 02 01 gives 0x01020304. The top byte is cast first, so a
// value of 0x80 or more never shifts into a signed int's sign bit.
uint32_t U32(const Record& r, size_t off) {
    return r[off] | (r[off + 1] << 8) | (r[off + 2] << 16) | (static_cast<uint32_t>(r[off + 3]) << 24);
}
uint16_t U16(const Record& r, size_t off) {
    return static_cast<uint16_t>(r[off] | (r[off + 1] << 8));
}
// The four bytes are taken as the float's bit pattern; memcpy copies them without breaking
// aliasing rules.
float F32(const Record& r, size_t off) {
    const uint32_t u = U32(r, off);
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// Filling with 0xEE first shows that Serialize writes every byte: any byte it skipped would fail
// the zero checks.
Record Bytes(const QueueEntry& e) {
    Record r;
    r.fill(0xEE);
    e.Serialize(r);
    return r;
}

TEST(QueueEntryRecord, LayoutEntryFieldsSitAtTheirOffsets) {
    QueueEntry e;
    e.SetName("1700000000-7");
    e.Icon()[0] = 0x11;
    e.Icon()[QueueEntry::kIconSize - 1] = 0x22;
    e.SetTime(0x01020304);
    e.SetTimeEnd(0x05060708);
    e.SetLayoutName("Banner");
    e.SetLayoutText("Profile A");
    e.SetState(QueueEntry::kStatePause);
    e.SetCopies(0xBEEF);
    e.SetWidthMm(1800.5f);
    e.SetLengthMm(12000.25f);
    e.SetCopiesPrinted(3);
    e.SetImageCount(4);
    e.SetMetres(36.5f);
    PrintMode mode;
    mode.letter = 'q';
    mode.xResolution = 600;
    e.SetMode(mode);
    e.SetFailed(1);
    e.swipe = -300;
    e.menu = {1, 2, 3, 4, 5};
    e.mark = 1;

    // Layout found here: name at 0 and the 40000-byte icon at 24, times at 40024 and 40028, layout
    // name at 40032 and text at 40288, state 40416, copies 40418, sizes 40420 and 40424, counts
    // 40428 and 40430, metres 40432, mode 40544, failed 40600, swipe 40944, menu 40946 and mark
    // 40951.
    const Record r = Bytes(e);
    EXPECT_STREQ(reinterpret_cast<const char*>(r.data()), "1700000000-7");
    EXPECT_EQ(r[24], 0x11);
    EXPECT_EQ(r[24 + 40000 - 1], 0x22);
    EXPECT_EQ(U32(r, 40024), 0x01020304u);
    EXPECT_EQ(U32(r, 40028), 0x05060708u);
    EXPECT_STREQ(reinterpret_cast<const char*>(r.data() + 40032), "Banner");
    EXPECT_STREQ(reinterpret_cast<const char*>(r.data() + 40288), "Profile A");
    // kStatePause is stored as the byte 2.
    EXPECT_EQ(r[40416], 2);
    EXPECT_EQ(r[40417], 0);
    EXPECT_EQ(U16(r, 40418), 0xBEEF);
    EXPECT_FLOAT_EQ(F32(r, 40420), 1800.5f);
    EXPECT_FLOAT_EQ(F32(r, 40424), 12000.25f);
    EXPECT_EQ(U16(r, 40428), 3);
    EXPECT_EQ(U16(r, 40430), 4);
    EXPECT_FLOAT_EQ(F32(r, 40432), 36.5f);
    EXPECT_EQ(r[40544], 'q');
    EXPECT_EQ(U16(r, 40544 + 40), 600);
    EXPECT_EQ(r[40600], 1);
    EXPECT_EQ(static_cast<int16_t>(U16(r, 40944)), -300);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(r[40946 + i], i + 1);
    EXPECT_EQ(r[40951], 1);
    // Nothing else of the run-time area, and none of the reserved tail, carries data.
    for (size_t i = 40601; i < 40944; ++i) ASSERT_EQ(r[i], 0) << i;
    for (size_t i = 40952; i < QueueEntry::kSize; ++i) ASSERT_EQ(r[i], 0) << i;

    QueueEntry back;
    // With true the run-time fields, swipe and mark, come back as saved, so re-serializing must
    // give the same bytes.
    back.Deserialize(r, true);
    EXPECT_EQ(back.Name(), "1700000000-7");
    EXPECT_EQ(back.LayoutText(), "Profile A");
    EXPECT_EQ(back.Copies(), 0xBEEF);
    EXPECT_FLOAT_EQ(back.Metres(), 36.5f);
    EXPECT_EQ(back.Mode(), mode);
    EXPECT_EQ(back.swipe, -300);
    EXPECT_EQ(back.mark, 1);
    EXPECT_EQ(Bytes(back), r);
}

TEST(QueueEntryRecord, ImageEntryKeepsTheHeaderAtItsOffset) {
    QueueEntry e;
    JobHeader h;
    std::strcpy(h.name, "poster");
    h.width = 20000;
    h.height = 40000;
    h.previewWidth = 100;
    e.SetHeader(h);
    e.SetSizeMb(12.5f);

    const Record r = Bytes(e);
    // The job header starts at 40032, the same offset as the layout name, with width at +384,
    // height at +388 and preview width at +392; size in MB is a float at 40596.
    EXPECT_STREQ(reinterpret_cast<const char*>(r.data() + 40032), "poster");
    EXPECT_EQ(U32(r, 40032 + 384), 20000u);
    EXPECT_EQ(U32(r, 40032 + 388), 40000u);
    EXPECT_EQ(U16(r, 40032 + 392), 100);
    EXPECT_FLOAT_EQ(F32(r, 40596), 12.5f);
    EXPECT_EQ(e.Header().height, 40000);
}

// The job reference lives in memory only: a file never holds a pointer, and a record read
// back from a file never refers to a job.
TEST(QueueEntryRecord, JobReferenceNeverReachesAFileAndLoadingClearsTheRunTimeArea) {
    auto owner = std::make_shared<int>(1);
    QueueEntry e;
    e.SetName("1-1");
    e.job = std::shared_ptr<ImageJob>(owner, reinterpret_cast<ImageJob*>(owner.get()));
    e.swipe = 80;
    e.mark = 1;
    e.SetFailed(1);
    const Record r = Bytes(e);
    // These 8 bytes of the run-time area stay zero even while the entry holds a job.
    for (size_t i = 40936; i < 40944; ++i) EXPECT_EQ(r[i], 0) << i;

    QueueEntry cleared;
    // With false, the job, swipe and mark are cleared, not read from the record.
    cleared.Deserialize(r, false);
    EXPECT_EQ(cleared.job, nullptr);
    EXPECT_EQ(cleared.swipe, 0);
    EXPECT_EQ(cleared.mark, 0);
    EXPECT_EQ(cleared.Failed(), 1);  // the failed flag is kept in the file
}

TEST(QueueEntryRecord, TextsAreCutInsideTheirFields) {
    QueueEntry e;
    e.SetName(std::string(40, 'n'));
    e.SetLayoutName(std::string(300, 'l'));
    e.SetLayoutText(std::string(200, 't'));
    // Fields hold one byte less than their size, ending in a zero: name 24 bytes, layout name 256,
    // layout text 128.
    EXPECT_EQ(e.Name().size(), 23u);
    EXPECT_EQ(e.LayoutName().size(), 255u);
    EXPECT_EQ(e.LayoutText().size(), 127u);
    const Record r = Bytes(e);
    EXPECT_EQ(r[23], 0);
    EXPECT_EQ(r[40032 + 255], 0);
    EXPECT_EQ(r[40288 + 127], 0);
}

}  // namespace
