/*
 * Tests that SourceDump writes each channel's packed 2- or 4-bit lines as an 8-bit greyscale TIFF
 * named ChannelNN.tif, where NN is the channel index plus one. 2-bit values are scaled by 85, and
 * 4-bit values by 63, saturating at 255. Lines are buffered and written in blocks. A channel whose
 * file cannot be opened is refused. Jobs written through ImageJob dump their channels when
 * JobStoreEnv turns dumping on.
 */
#include "printserver/jobstore/source_dump.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <filesystem>
#include <vector>

#include "jobstore_fixture.h"
#include "printserver/jobstore/job_store_env.h"

namespace fs = std::filesystem;

namespace {

// Every row of an 8-bit greyscale TIFF, read through libtiff.
std::vector<std::vector<uint8_t>> ReadTiff(const fs::path& path, uint32_t* width = nullptr) {
    std::vector<std::vector<uint8_t>> rows;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    // A file that cannot be opened yields no rows, so the caller's row-count assertion fails
    // instead of crashing.
    if (!tif) return rows;
    uint32_t w = 0, h = 0;
    uint16_t bits = 0, spp = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    // Any other layout leaves rows empty, but the width is still reported.
    if (bits == 8 && spp == 1) {
        for (uint32_t y = 0; y < h; ++y) {
            std::vector<uint8_t> row(w);
            // A read error stops early with fewer rows, which the size checks catch.
            if (TIFFReadScanline(tif, row.data(), y) < 0) break;
            rows.push_back(std::move(row));
        }
    }
    if (width) *width = w;
    TIFFClose(tif);
    return rows;
}

}  // namespace

class SourceDumpTest : public StoreTest {};

TEST_F(SourceDumpTest, ExpandsTwoAndFourBitPixels) {
    const fs::path folder = root_ / "dump";
    SourceDump dump(folder.string());
    ASSERT_TRUE(dump.OpenChannelDump(0, 1000, 2));
    ASSERT_TRUE(dump.OpenChannelDump(1, 5, 2));
    // 0x1B is 00 01 10 11, so each byte gives 0,1,2,3, and 250 bytes fill the 1000-pixel width.
    std::vector<uint8_t> two(250, 0x1B);  // 0,1,2,3
    dump.DumpChannelLine(0, two.data(), two.size(), 2);
    // A null, zero-length line still makes a row, all zero.
    dump.DumpChannelLine(0, nullptr, 0, 2);
    const uint8_t four[] = {0x45, 0xF0, 0x12};
    dump.DumpChannelLine(1, four, sizeof four, 4);
    // Only 0x45 is given, so the row is 4,5 → 252,255, followed by three zeros.
    dump.DumpChannelLine(1, four, 1, 4);  // short line: the rest is zero
    dump.CloseChannelDump(0);
    dump.CloseChannelDump(1);

    uint32_t w = 0;
    auto rows = ReadTiff(folder / "Channel01.tif", &w);
    ASSERT_EQ(rows.size(), 2u);
    ASSERT_EQ(w, 1000u);
    EXPECT_EQ((std::vector<uint8_t>(rows[0].begin(), rows[0].begin() + 4)),
              (std::vector<uint8_t>{0, 85, 170, 255}));
    EXPECT_EQ(rows[0][999], 255);
    EXPECT_EQ(rows[1], std::vector<uint8_t>(1000, 0));

    rows = ReadTiff(folder / "Channel02.tif");
    ASSERT_EQ(rows.size(), 2u);
    // 4 -> 252; values above 4 saturate instead of wrapping (5 would give 59): a wrapped value
    // would show the heaviest pixels of a 4-bit job lighter than light ones.
    EXPECT_EQ(rows[0], (std::vector<uint8_t>{252, 255, 255, 0, 63}));
    EXPECT_EQ(rows[1], (std::vector<uint8_t>{252, 255, 0, 0, 0}));
}

TEST_F(SourceDumpTest, BufferIsWrittenInBlocksWithoutOverrun) {
    // 3 pixels per line expand from a whole byte (4 pixels): the last line before a full
    // buffer ends exactly at its edge, where the fourth pixel would fall outside.
    const fs::path folder = root_ / "dump";
    SourceDump dump(folder.string());
    // 3 bytes × 2796203 lines = 8388609, one byte past 8 MiB (8388608).
    const int32_t lines = 2796203;
    ASSERT_TRUE(dump.OpenChannelDump(3, 3, lines));
    // 0xE4 is 11 10 01 00; only the first three pixels fit, giving 255,170,85.
    const uint8_t px = 0xE4;  // 3,2,1,0
    for (int32_t i = 0; i < lines; ++i) dump.DumpChannelLine(3, &px, 1, 2);
    dump.CloseChannelDump(3);
    const fs::path file = folder / "Channel04.tif";
    // 136 bytes of header and directory plus exactly 3 bytes per line, so the pixels are stored
    // uncompressed and nothing is written twice or past a line.
    ASSERT_EQ(fs::file_size(file), 136u + 3u * lines);
    auto rows = ReadTiff(file);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(lines));
    EXPECT_EQ(rows[2796202], (std::vector<uint8_t>{255, 170, 85}));
    EXPECT_EQ(rows[2796201], (std::vector<uint8_t>{255, 170, 85}));
}

TEST_F(SourceDumpTest, FailedChannelIsDiscarded) {
    const fs::path blocker = root_ / "blocked";
    std::ofstream(blocker) << "a file where the folder should be";
    SourceDump dump(blocker.string());
    // The folder path is an existing file, so the dump file cannot be created and the channel
    // stays closed.
    EXPECT_FALSE(dump.OpenChannelDump(0, 10, 10));
    EXPECT_FALSE(dump.IsOpen(0));
    EXPECT_FALSE(dump.OpenChannelDump(9, 10, 10));
    SourceDump other((root_ / "ok").string());
    // A zero width is refused even when the folder is usable.
    EXPECT_FALSE(other.OpenChannelDump(0, 0, 10));
}

TEST_F(SourceDumpTest, ReceivedJobsAreDumpedPerChannelEachWithItsOwnBuffers) {
    JobStoreEnv::SetDumpSource(true);
    const fs::path folder = root_ / "Dump";
    JobStoreEnv::SetDumpFolder(folder.string());
    // Two jobs received at once, one of 2-bit and one of 4-bit pixels, lines interleaved.
    auto a = NewJob(40, 6, 2);
    // At 40 pixels of 4 bits, each line is 20 bytes; the check below rebuilds lines with that
    // size.
    auto b = NewJob(40, 6, 4);
    ASSERT_TRUE(a->CreateFiles());
    ASSERT_TRUE(b->CreateFiles());
    for (int l = 0; l < 6; ++l) {
        for (ImageJob* job : {a.get(), b.get()}) {
            auto line = MakeLine(l, job->bytesPerLine);
            const uint8_t* p[kLineChannels];
            for (int c = 0; c < kLineChannels; ++c) p[c] = line[c].data();
            job->WriteLine(p);
        }
    }
    a->CloseFiles();
    b->CloseFiles();  // closed last: its files are the ones left
    // Restores the global switches so later tests do not dump.
    JobStoreEnv::SetDumpSource(false);
    JobStoreEnv::SetDumpFolder("Dump");
    ASSERT_EQ(b->state, kJobComplete);

    for (int c = 0; c < kLineChannels; ++c) {
        char name[32];
        std::snprintf(name, sizeof name, "Channel%02d.tif", c + 1);
        auto rows = ReadTiff(folder / name);
        ASSERT_EQ(rows.size(), 6u) << c;
        for (int l = 0; l < 6; ++l) {
            const auto line = MakeLine(l, 20);
            for (int x = 0; x < 40; ++x) {
                // If the channel's flag byte is 0, the expected value is 0. Otherwise the nibble
                // is taken high-first, e.g. x=3 is the low nibble of byte 2, and it is scaled by
                // 63 and capped at 255.
                const int v = line[c][0] ? (line[c][1 + x / 2] >> (x % 2 ? 0 : 4)) & 15 : 0;
                ASSERT_EQ(rows[l][x], std::min(v * 63, 255)) << c << "/" << l << "/" << x;
            }
        }
    }
    // The folder holds exactly eight entries, so neither job left extra files.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 8);
}
