/*
 * Exercises the job store's image jobs through the StoreTest fixture, which gives each test a
 * fresh store root and a two-mode table ('A' at 600 dpi with 2 dots per pixel, 'B' at 1200 dpi
 * with 4). A job is written in a fixed order: NewJob, then CreateFiles, then WriteLine or
 * WriteLines, then CloseFiles. CloseFiles either files it as complete under data/ and source/ or
 * ends it in error and removes its files. A stored job is then reopened by name: the constructor
 * reads its header, OpenForPrint maps the data and index, and ReadLine(line, tile, slot) hands
 * back one pointer per channel. The tests also cover geometry limits, print-mode matching,
 * previews, damaged files and stored-name generation.
 */
#include "printserver/jobstore/image_job.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "jobstore_fixture.h"
#include "printserver/jobstore/job_store_env.h"
#include "printserver/jobstore/store_paths.h"

namespace fs = std::filesystem;

namespace {

// Writes lines [from, to) from MakeLine and reports whether every write succeeded. The call comes
// before "&& all", so later lines are still written after one has failed.
bool WriteLines(ImageJob& job, int from, int to) {
    bool all = true;
    for (int l = from; l < to; ++l) {
        auto line = StoreTest::MakeLine(l, job.bytesPerLine);
        const uint8_t* ptrs[kLineChannels];
        for (int c = 0; c < kLineChannels; ++c) ptrs[c] = line[c].data();
        all = job.WriteLine(ptrs) && all;
    }
    return all;
}

// Counts the direct entries of a folder without descending into it, so tests can check that a
// folder was left empty.
std::size_t FilesIn(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace

class ImageJobTest : public StoreTest {};

TEST_F(ImageJobTest, StoredJobReadsBackLineByLineFromItsMapping) {
    const int32_t width = 1001, height = 40;
    const std::string name = StoreJob(width, height);
    ASSERT_FALSE(name.empty());
    // A complete job leaves its .data and .index in data/ and its .image in source/, and nothing
    // behind in receiving/.
    EXPECT_TRUE(fs::exists(root_ / "data" / (name + ".data")));
    EXPECT_TRUE(fs::exists(root_ / "data" / (name + ".index")));
    EXPECT_TRUE(fs::exists(root_ / "source" / (name + ".image")));
    EXPECT_EQ(FilesIn(root_ / "receiving"), 0u);
    uint64_t bytes = 0;
    EXPECT_TRUE(ImageFilesSize(name.c_str(), &bytes));
    EXPECT_GT(bytes, 0u);

    ImageJob job(name.c_str());
    ASSERT_EQ(job.state, kJobComplete) << job.Message();
    EXPECT_EQ(job.header.width, width);
    EXPECT_STREQ(job.printMode.name, "Standard");
    uint64_t memory = 0;
    // A tile argument of 0 opens the job as a single tile.
    ASSERT_TRUE(job.OpenForPrint(&memory, 0));
    // 1001 pixels at 2 bits each is 2002 bits, which rounds up to 251 bytes.
    EXPECT_EQ(job.bytesPerLine, 251);
    const uint64_t dataSize = fs::file_size(root_ / "data" / (name + ".data"));
    // The test expects twice the data file, plus 64 line buffers, plus one more buffer. Each
    // buffer is 251 * 8 + 10000 = 12008 bytes.
    const uint64_t lineBuffer = 251 * 8 + 10000;
    EXPECT_EQ(memory, 2 * dataSize + lineBuffer * 64 + lineBuffer);

    for (int l = 0; l < height; ++l) {
        const auto want = MakeLine(l, job.bytesPerLine);
        const ChannelLines got = job.ReadLine(l, 0, l % kLineSlots);
        for (int c = 0; c < kLineChannels; ++c) {
            ASSERT_NE(got[c], nullptr);
            // A channel that MakeLine left empty is only checked for its zero first byte, because
            // that byte marks whether the channel has data.
            if (want[c][0] == 0) {
                EXPECT_EQ(got[c][0], 0) << l << "/" << c;
            } else {
                ASSERT_TRUE(std::equal(want[c].begin(), want[c].end(), got[c])) << l << "/" << c;
            }
        }
    }
    // Outside the image: every channel empty.
    for (const uint8_t* p : job.ReadLine(height, 0, 0)) EXPECT_EQ(p[0], 0);
    // When the job is opened with tile argument 0 there is only tile 0, so asking for tile 1 is
    // also outside the image.
    for (const uint8_t* p : job.ReadLine(0, 1, 0)) EXPECT_EQ(p[0], 0);
}

TEST_F(ImageJobTest, WorkersReadTheirSlotsAndTilesAtOnce) {
    const int32_t width = 300, height = 100;
    const std::string name = StoreJob(width, height);
    ASSERT_FALSE(name.empty());
    ImageJob job(name.c_str());
    uint64_t memory = 0;
    // The test expects 300 * 5 / 2 = 750 to give three tiles across a 300-pixel job.
    ASSERT_TRUE(job.OpenForPrint(&memory, width * 5 / 2));  // three tiles across
    ASSERT_EQ(job.TileCount(), 3);
    // As the line engine does: worker k takes lines k, k + 8, ... in slot line % 64, one tile
    // line per tile, all workers at once.
    std::atomic<int> mismatches{0};
    std::vector<std::thread> workers;
    for (int k = 0; k < 8; ++k)
        workers.emplace_back([&, k] {
            for (int round = 0; round < 3; ++round)
                for (int l = k; l < height; l += 8)
                    for (int t = 0; t < 3; ++t) {
                        // Offsetting by 7 lines per tile makes each worker read a different line
                        // in each tile, so the reads do not line up across tiles. Every line still
                        // stays inside the image through the modulo.
                        const int line = (l + 7 * t) % height;
                        // Every worker k uses slots l % 64 for l = k, k + 8, and so on. No two
                        // workers share a slot in a round, which is the condition the concurrent
                        // reads depend on.
                        const ChannelLines got = job.ReadLine(line, t, l % kLineSlots);
                        const auto want = MakeLine(line, job.bytesPerLine);
                        for (int c = 0; c < kLineChannels; ++c)
                            if (want[c][0] ? !std::equal(want[c].begin(), want[c].end(), got[c])
                                           : got[c][0] != 0)
                                ++mismatches;
                    }
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// A line given only null channel pointers must still count as a written line and be stored with
// every channel empty.
TEST_F(ImageJobTest, LineWithoutChannelsIsStoredEmpty) {
    auto job = NewJob(16, 2);
    ASSERT_TRUE(job->CreateFiles());
    const std::string name = job->storedName;
    const uint8_t* none[kLineChannels] = {};
    ASSERT_TRUE(job->WriteLine(none));
    ASSERT_TRUE(WriteLines(*job, 1, 2));
    job->CloseFiles();
    ASSERT_EQ(job->state, kJobComplete);

    const auto index = ReadFileBytes(root_ / "data" / (name + ".index"));
    EXPECT_EQ(index[8] | index[9] | index[10] | index[11] | index[12], 0);
    ImageJob back(name.c_str());
    ASSERT_TRUE(back.OpenForPrint(nullptr, 0));
    for (const uint8_t* p : back.ReadLine(0, 0, 3)) EXPECT_EQ(p[0], 0);
}

TEST_F(ImageJobTest, LinesStoredInBatchesGiveTheFilesOfLineByLine) {
    // Wide enough that the channels are coded by helper threads.
    const int32_t width = 9000, height = 70;
    // Returns the exact bytes of a job's .data and .index, so the batch results can be compared
    // with the line-by-line result byte for byte.
    const auto files = [&](ImageJob& job) {
        const std::string name = job.storedName;
        return std::make_pair(ReadFileBytes(root_ / "data" / (name + ".data")),
                              ReadFileBytes(root_ / "data" / (name + ".index")));
    };
    auto one = NewJob(width, height);
    ASSERT_TRUE(one->CreateFiles());
    ASSERT_TRUE(WriteLines(*one, 0, height));
    one->CloseFiles();
    ASSERT_EQ(one->state, kJobComplete) << one->Message();
    const auto want = files(*one);
    ASSERT_FALSE(want.first.empty());
    {
        // The stored job reads back line for line (the index points at every line's data).
        ImageJob stored(one->storedName);
        ASSERT_EQ(stored.state, kJobComplete) << stored.Message();
        ASSERT_TRUE(stored.OpenForPrint(nullptr, 0));
        for (int l = 0; l < height; ++l) {
            const auto line = MakeLine(l, stored.bytesPerLine);
            const ChannelLines got = stored.ReadLine(l, 0, l % kLineSlots);
            for (int c = 0; c < kLineChannels; ++c) {
                ASSERT_NE(got[c], nullptr);
                if (line[c][0] == 0)
                    EXPECT_EQ(got[c][0], 0) << l << "/" << c;
                else
                    ASSERT_TRUE(std::equal(line[c].begin(), line[c].end(), got[c])) << l << "/" << c;
            }
        }
    }

    // Batch sizes of 1, 3, 32, 33 and the full height. Of these, 3, 32 and 33 leave a short last
    // batch on 70 lines (1, 6 and 4 lines), which tests the end of the input.
    for (int batch : {1, 3, 32, 33, height}) {
        auto job = NewJob(width, height);
        ASSERT_TRUE(job->CreateFiles());
        std::vector<std::vector<std::vector<uint8_t>>> lines;
        for (int l = 0; l < height; ++l) lines.push_back(MakeLine(l, job->bytesPerLine));
        for (int from = 0; from < height; from += batch) {
            const int n = std::min(batch, height - from);
            // ptrs is sized before any pointers are taken from it. set holds pointers into its
            // arrays, and growing ptrs later would leave them dangling.
            std::vector<std::array<const uint8_t*, kLineChannels>> ptrs(static_cast<std::size_t>(n));
            std::vector<ImageJob::LineChannels> set;
            for (int i = 0; i < n; ++i) {
                for (int c = 0; c < kLineChannels; ++c) ptrs[i][c] = lines[from + i][c].data();
                set.push_back(ptrs[i].data());
            }
            // Each call writes lines from through from + n - 1. Every batch result must match the
            // line-by-line files exactly.
            ASSERT_TRUE(job->WriteLines(set.data(), n)) << batch;
        }
        job->CloseFiles();
        ASSERT_EQ(job->state, kJobComplete) << batch << job->Message();
        EXPECT_TRUE(files(*job) == want) << batch;
    }

    // A batch running past the height stores the lines up to it, and the job is incomplete.
    auto job = NewJob(width, 4);
    ASSERT_TRUE(job->CreateFiles());
    std::vector<std::vector<std::vector<uint8_t>>> lines;
    // Six lines are prepared for a job four lines high, so one batch runs two lines past the
    // height.
    std::vector<std::array<const uint8_t*, kLineChannels>> ptrs(6);
    std::vector<ImageJob::LineChannels> set;
    for (int l = 0; l < 6; ++l) {
        lines.push_back(MakeLine(l, job->bytesPerLine));
        for (int c = 0; c < kLineChannels; ++c) ptrs[l][c] = lines[l][c].data();
        set.push_back(ptrs[l].data());
    }
    // The batch is reported as failed, yet the test expects linesWritten to count all six lines.
    // Closing then gives the incomplete message rather than a complete job.
    EXPECT_FALSE(job->WriteLines(set.data(), 6));
    EXPECT_EQ(job->linesWritten, 6);
    job->CloseFiles();
    EXPECT_EQ(job->Message(), "<Incomplete job!>");
}

TEST_F(ImageJobTest, IncompleteOrOverlongReceptionEndsInErrorWithoutFiles) {
    // For a 100-line job, 99 lines is one short and 101 is one too many; both must end in an
    // error.
    for (int lines : {99, 101}) {
        auto job = NewJob(100, 100);
        ASSERT_TRUE(job->CreateFiles());
        const std::string name = job->storedName;
        WriteLines(*job, 0, lines);
        job->CloseFiles();
        EXPECT_EQ(job->state, kJobError) << lines;
        EXPECT_EQ(job->Message(), "<Incomplete job!>") << lines;
        // After the error no files of the job may remain in data/, source/ or receiving/, and the
        // size check no longer finds it.
        EXPECT_EQ(FilesIn(root_ / "data"), 0u) << lines;
        EXPECT_EQ(FilesIn(root_ / "source"), 0u) << lines;
        EXPECT_EQ(FilesIn(root_ / "receiving"), 0u) << lines;
        EXPECT_FALSE(ImageFilesSize(name.c_str(), nullptr));
    }
}

// The line index grows with the lines stored: a header claiming the largest height costs nothing
// before its lines come (it used to take 16 bytes a claimed line at once, 128 MB here).
TEST_F(ImageJobTest, ClaimedHeightTakesNoMemoryBeforeItsLines) {
    // Reads the process's current VmSize, in kB, from /proc/self/status so that the address-space
    // limit can be set relative to it.
    long vmKb = 0;
    {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmSize:", 0) == 0) vmKb = std::stol(line.substr(7));
    }
    ASSERT_GT(vmKb, 0);
    auto job = NewJob(16, kMaxJobHeight);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &old), 0);
    rlimit tight = old;
    // VmSize is in kB and RLIMIT_AS is in bytes, hence the two factors of 1024. An index sized for
    // kMaxJobHeight up front would not fit in the 64 MB allowed.
    tight.rlim_cur = static_cast<rlim_t>(vmKb + 64 * 1024) * 1024;  // 64 MB more than now
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &tight), 0);
    bool created = false, written = false;
    // A std::bad_alloc is caught so that the old limit is always restored below before anything is
    // checked.
    try {
        created = job->CreateFiles();
        written = WriteLines(*job, 0, 3);
        job->CloseFiles();
    } catch (const std::bad_alloc&) {
    }
    ::setrlimit(RLIMIT_AS, &old);
    EXPECT_TRUE(created);
    EXPECT_TRUE(written);
    // Only 3 of kMaxJobHeight lines were written, so the job must still close as incomplete.
    EXPECT_EQ(job->state, kJobError);
    EXPECT_EQ(job->Message(), "<Incomplete job!>");
}

TEST_F(ImageJobTest, FailedIndexWriteIsNeverFiledAsComplete) {
    auto job = NewJob(64, 4);
    ASSERT_TRUE(job->CreateFiles());
    // Something in the way of the index file.
    fs::create_directory(root_ / "data" / (std::string(job->storedName) + ".index"));
    WriteLines(*job, 0, 4);
    job->CloseFiles();
    EXPECT_EQ(job->state, kJobError);
    EXPECT_EQ(job->Message(), "<Error writing index file!>");
    // After a failed index write, neither the .image nor the .data may be left where a complete
    // job would be looked for.
    EXPECT_FALSE(fs::exists(root_ / "source" / (std::string(job->storedName) + ".image")));
    EXPECT_FALSE(fs::exists(root_ / "data" / (std::string(job->storedName) + ".data")));
}

TEST_F(ImageJobTest, FailedCreationKeepsItsMessage) {
    // Without the receiving/ folder, CreateFiles cannot create its storage file.
    fs::remove_all(root_ / "receiving");
    auto job = NewJob(64, 4);
    EXPECT_FALSE(job->CreateFiles());
    EXPECT_EQ(job->Message(), "<Cannot create storage file>");
    const uint8_t* none[kLineChannels] = {};
    // Writing after a failed creation is refused. CloseFiles then keeps the creation message
    // rather than replacing it with an incomplete-job message.
    EXPECT_FALSE(job->WriteLine(none));
    job->CloseFiles();
    EXPECT_EQ(job->state, kJobError);
    EXPECT_EQ(job->Message(), "<Cannot create storage file>");
    EXPECT_EQ(job->receiving, 0);

    // With an empty mode table, no mode can match, so creation fails on the mode rather than on
    // the files.
    SetCurrentPrintModes({});
    auto unmatched = NewJob(64, 4);
    EXPECT_FALSE(unmatched->CreateFiles());
    unmatched->CloseFiles();
    EXPECT_EQ(unmatched->state, kJobError);
    EXPECT_EQ(unmatched->Message(), "<Invalid print mode>");
}

TEST_F(ImageJobTest, GeometryIsBoundedBeforeAnyBuffer) {
    struct Case {
        int32_t width, height;
        uint8_t dpd;
        bool ok;
    } cases[] = {
        {1048572, 1, 2, true},                          // 262143 bytes per line: the largest line
        {1048573, 1, 2, false}, {524287, 1, 4, false},  // 262144 bytes at 4 bits per pixel
        {0, 10, 2, false},      {-5, 10, 2, false},    {10, 0, 2, false}, {10, kMaxJobHeight + 1, 2, false},
    };
    for (const Case& c : cases) {
        JobHeader h;
        h.width = c.width;
        h.height = c.height;
        h.dotsPerPixel = c.dpd;
        EXPECT_EQ(JobGeometryValid(h), c.ok) << c.width << "x" << c.height;
    }
    // A negative width is refused by CreateFiles before anything is created in receiving/.
    auto job = NewJob(-100, 10);
    EXPECT_FALSE(job->CreateFiles());
    EXPECT_EQ(job->state, kJobError);
    EXPECT_EQ(FilesIn(root_ / "receiving"), 0u);
    job->CloseFiles();
    EXPECT_EQ(job->state, kJobError);

    EXPECT_TRUE(PreviewSizeValid(0, 0));
    EXPECT_TRUE(PreviewSizeValid(1000, 5000));
    EXPECT_FALSE(PreviewSizeValid(-1, 10));
    // The test expects a preview of 32767 by 32767 to be refused.
    EXPECT_FALSE(PreviewSizeValid(32767, 32767));
    ImageJob j;
    std::vector<uint8_t> rgb(12, 9);
    // A 2 by 2 RGB preview needs exactly 2 * 2 * 3 = 12 bytes, so 11 bytes is refused.
    EXPECT_FALSE(j.SetPreview(2, 2, rgb.data(), 11));
    EXPECT_TRUE(j.SetPreview(2, 2, rgb.data(), 12));
}

TEST_F(ImageJobTest, PrintModeMatching) {
    // The level masks work as bit sets. Bit n - 1 admits level n, so 15 admits levels 1 to 4 and 5
    // admits only levels 1 and 3. A mask of 0 accepts any levels.
    SetCurrentPrintModes({
        MakeMode('L', "by letter", 300, 300, 4, 1, 2, 0),
        MakeMode('M', "any levels", 600, 600, 2, 0, 0, 15),
        MakeMode('N', "levels 1 and 3", 720, 720, 2, 0, 0, 5),
        MakeMode('O', "no levels", 360, 360, 2, 0, 0, 0),
    });
    struct Case {
        const char* what;
        char letter;
        uint8_t mode0, mode3;
        int16_t res;
        uint8_t dpd;
        uint8_t levels[3];
        const char* match;  // null = none
        bool byLetter;
    } cases[] = {
        {"letter", 'L', 1, 2, 1, 1, {0, 0, 0}, "by letter", true},
        {"letter, other mode byte 3, then resolutions", 'L', 1, 9, 300, 4, {0, 0, 0}, nullptr, false},
        {"letter wrong, found by resolution", 'Z', 0, 0, 600, 2, {1, 2, 0}, "any levels", false},
        {"mask 15 takes 1,3,4", 0, 0, 0, 600, 2, {1, 3, 4}, "any levels", false},
        {"mask 5 takes 1,3", 0, 0, 0, 720, 2, {1, 3, 0}, "levels 1 and 3", false},
        {"mask 5 refuses 1,2", 0, 0, 0, 720, 2, {1, 2, 0}, nullptr, false},
        {"mask 5 refuses no levels", 0, 0, 0, 720, 2, {0, 0, 0}, nullptr, false},
        {"mask 0 takes any", 0, 0, 0, 360, 2, {4, 0, 0}, "no levels", false},
        {"dots per pixel differ", 0, 0, 0, 600, 3, {1, 0, 0}, nullptr, false},
    };
    for (const Case& c : cases) {
        ImageJob job;
        job.header.modeLetter = c.letter;
        job.header.modeByte0 = c.mode0;
        job.header.modeByte3 = c.mode3;
        job.header.xResolution = job.header.yResolution = c.res;
        job.header.dotsPerPixel = c.dpd;
        std::memcpy(job.header.levels, c.levels, 3);
        const bool found = job.MatchPrintMode();
        EXPECT_EQ(found, c.match != nullptr) << c.what;
        if (c.match) {
            EXPECT_STREQ(job.printMode.name, c.match) << c.what;
        } else {
            // On no match, printMode must be all zero, the job must be in error, and
            // matchedByLetter must stay 0.
            EXPECT_TRUE(job.printMode.IsZero()) << c.what;
            EXPECT_EQ(job.state, kJobError) << c.what;
            EXPECT_EQ(job.Message(), "<Invalid print mode!>") << c.what;
        }
        EXPECT_EQ(job.matchedByLetter, c.byLetter ? 1 : 0) << c.what;
        if (c.byLetter) {
            EXPECT_EQ(job.header.dotsPerPixel, 4) << c.what;
        }
    }
}

TEST_F(ImageJobTest, PackingFollowsDotsPerPixel) {
    // 3 dots per pixel still packs into 2 bits, giving 251 bytes. At 4 bits, 1001 pixels is 4004
    // bits, which rounds up to 501 bytes.
    EXPECT_EQ(BytesPerLine(1001, 3), 251);
    EXPECT_EQ(BytesPerLine(1001, 4), 501);
    auto job = NewJob(1001, 1, 4);
    ASSERT_TRUE(job->CreateFiles());
    EXPECT_EQ(job->bytesPerLine, 501);
    // The line buffer follows the same formula as in the first test: 501 * 8 + 10000.
    EXPECT_EQ(job->lineBufferSize, 501 * 8 + 10000);
}

TEST_F(ImageJobTest, DefaultPreviewIsScaledAndOneColour) {
    ImageJob job;
    job.header.width = 20000;
    job.header.height = 40000;
    job.header.xResolution = job.header.yResolution = 600;
    // The draws return 296, 336, 376, and so on. The expected bytes 40, 80 and 120 are the low
    // bytes of the first three draws, and the last pixel is expected to hold the same colour.
    JobStoreEnv::SetRandom([n = 0]() mutable { return 0x100 + 40 * ++n; });
    job.MakePreview();
    JobStoreEnv::SetRandom(nullptr);
    // Here both sides shrink by a factor of 20, from 20000 by 40000 to 1000 by 2000.
    EXPECT_EQ(job.header.previewWidth, 1000);
    EXPECT_EQ(job.header.previewHeight, 2000);
    ASSERT_EQ(job.preview.size(), 1000u * 2000 * 3);
    EXPECT_EQ(job.preview[0], 40);
    EXPECT_EQ(job.preview[1], 80);
    EXPECT_EQ(job.preview[2], 120);
    EXPECT_EQ(job.preview[job.preview.size() - 1], 120);
    EXPECT_EQ(job.previewBitmap.width, 1000);
    // The bitmap stores the third preview byte (120) first, so its pixel order is the reverse of
    // the preview's.
    EXPECT_EQ(job.previewBitmap.pixels[0], 120);  // blue first
    // The width in mm is pixels / dpi * 25.4; here 20000 / 600 * 25.4 is about 846.67 mm.
    EXPECT_NEAR(job.widthMm, 20000 / 600.0 * 25.4, 1e-9);
}

TEST_F(ImageJobTest, DamagedFilesAreRefused) {
    const std::string name = StoreJob(64, 8);
    ASSERT_FALSE(name.empty());
    // An ".image" whose preview does not match its length.
    {
        auto bytes = ReadFileBytes(root_ / "source" / (name + ".image"));
        // Dropping the last byte of a valid .image makes its preview shorter than its header
        // states. It is saved under the valid stored name "9-9".
        bytes.pop_back();
        std::ofstream(root_ / "source" / "9-9.image", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        ImageJob job("9-9");
        EXPECT_EQ(job.state, kJobError);
        EXPECT_EQ(job.Message(), "<Cannot read job info!>");
    }
    // An index record pointing past the data file.
    {
        auto index = ReadFileBytes(root_ / "data" / (name + ".index"));
        // Writes 0x7F at byte 4 of the fourth 16-byte index record, which the test's own comment
        // calls the offset's high bytes, so that line's offset points far past the data file.
        index[16 * 3 + 4] = 0x7F;  // offset high bytes
        std::ofstream(root_ / "data" / (name + ".index"), std::ios::binary)
            .write(reinterpret_cast<const char*>(index.data()), static_cast<std::streamsize>(index.size()));
        ImageJob job(name.c_str());
        // The constructor does not check the index, so the job still looks complete. The bad
        // offset is only found by OpenForPrint.
        ASSERT_EQ(job.state, kJobComplete);
        EXPECT_FALSE(job.OpenForPrint(nullptr, 0));
        EXPECT_EQ(job.Message(), "<Cannot read index file!>");
    }
    // Names that are not stored names never reach a path.
    ImageJob bad("../../etc/passwd");
    EXPECT_EQ(bad.state, kJobError);
    EXPECT_FALSE(ImageFilesSize("../x", nullptr));
}

TEST_F(ImageJobTest, DataFileIsOptionalForTheSizeTest) {
    const std::string name = StoreJob(32, 2);
    fs::remove(root_ / "data" / (name + ".data"));
    uint64_t bytes = 0;
    // The size check succeeds without the .data file, but it fails once the .index is gone as
    // well.
    EXPECT_TRUE(ImageFilesSize(name.c_str(), &bytes));
    EXPECT_GT(bytes, 0u);
    fs::remove(root_ / "data" / (name + ".index"));
    EXPECT_FALSE(ImageFilesSize(name.c_str(), nullptr));
    DeleteImageFiles(name.c_str());
    EXPECT_FALSE(fs::exists(root_ / "source" / (name + ".image")));
}

TEST_F(ImageJobTest, StoredNamesStayUniqueUnderBurstsAndExistingFiles) {
    // Files of a name that the counter would give next: it is skipped.
    const std::string first = NewStoredName(StoredNameKind::Job);
    // Stored names have the form "time-counter". The name the counter would give next (counter +
    // 1, kept in 0 to 255) gets a file placed in source/, so the generator has to skip it.
    const int counter = std::stoi(first.substr(first.find('-') + 1));
    const std::string time = first.substr(0, first.find('-'));
    const std::string blocked = time + "-" + std::to_string((counter + 1) & 0xFF);
    std::ofstream(root_ / "source" / (blocked + ".image")) << "x";

    std::set<std::string> names{first};
    std::mutex m;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                std::string n = NewStoredName(StoredNameKind::Job);
                std::lock_guard lock(m);
                names.insert(n);
            }
        });
    for (auto& t : threads) t.join();
    // The 800 new names plus the first one must all be distinct, even though 800 is more than the
    // 256 counter values available within one second.
    EXPECT_EQ(names.size(), 801u);  // 800 more than 256 per second: no repeats
    EXPECT_EQ(names.count(blocked), 0u);
    for (const std::string& n : names) EXPECT_TRUE(StoredNameValid(n)) << n;
    EXPECT_FALSE(StoredNameValid("12-"));
    EXPECT_FALSE(StoredNameValid("-1"));
    EXPECT_FALSE(StoredNameValid("1-2-3"));
    EXPECT_FALSE(StoredNameValid("1/2"));
}
