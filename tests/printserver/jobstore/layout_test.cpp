/*
 * Tests how a Layout places stored image jobs: saving and reloading them, working out the extent,
 * drawing the icon, and preparing a print with its memory estimate and overlap marks. Each test
 * first builds placements with AddImage, then calls ComputeExtent, and only then calls Save,
 * RenderIcon or Prepare, since those read the width, height and lengths that ComputeExtent sets.
 * Files live under the fixture's root_ folder, with one subfolder each for layout, source, data
 * and receiving files. The save test swaps the global QueueFileOps to record each file step and to
 * make one step fail.
 */
#include "printserver/jobstore/layout.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>

#include "jobstore_fixture.h"
#include "printserver/jobstore/image_job.h"
#include "printserver/jobstore/job_store_env.h"
#include "printserver/jobstore/queue_file.h"

namespace fs = std::filesystem;

class LayoutTest : public StoreTest {
  protected:
    // A stored image, opened as the editor holds it.
    std::unique_ptr<ImageJob> Stored(int32_t width, int32_t height) {
        // StoreJob returns an empty name when storing fails. EXPECT_FALSE then marks the test
        // failed but lets it go on.
        const std::string name = StoreJob(width, height);
        EXPECT_FALSE(name.empty());
        return std::make_unique<ImageJob>(name.c_str());
    }
};

TEST_F(LayoutTest, SavedLayoutLoadsBack) {
    // The image is 400 x 20 pixels. Its print mode comes from the fixture, and the millimetre
    // check below expects 600 pixels per inch across.
    auto image = Stored(400, 20);
    Layout layout;
    std::strcpy(layout.name, "Roll 7");
    std::strcpy(layout.text, "two placements");
    layout.printMode = image->printMode;
    layout.copies = 3;
    // Arguments after the image are x, y, repeat width, repeat length, step x and step y. This
    // matches the field order that records_test checks in the stored placement.
    layout.AddImage(image.get(), 0, 0, 1200, 0, 10, 0);
    layout.AddImage(image.get(), 1300, 50, 0, 100, 0, 5);
    layout.ComputeExtent();
    layout.RenderIcon();
    // AddImage only records a placement; the images list is filled by Prepare.
    EXPECT_TRUE(layout.images.empty());  // the editor keeps its images
    ASSERT_TRUE(layout.Save());

    Layout back(layout.storedName);
    EXPECT_STREQ(back.storedName, layout.storedName);
    EXPECT_STREQ(back.name, "Roll 7");
    EXPECT_STREQ(back.text, "two placements");
    EXPECT_EQ(back.printMode, layout.printMode);
    EXPECT_EQ(back.copies, 3);
    EXPECT_EQ(back.icon.pixels, layout.icon.pixels);
    ASSERT_EQ(back.placements.size(), 2u);
    EXPECT_EQ(back.placements[1].x, 1300);
    EXPECT_EQ(back.placements[1].repeatLength, 100);
    EXPECT_EQ(back.placements[0].width, 400);
    // The first placement's repeat reaches 0 + 1200. The second has no repeat width, so the
    // image's own 400 counts: 1300 + 400 = 1700. Across, the second placement's repeat length
    // gives 50 + 100 = 150.
    EXPECT_EQ(back.width, 1700);
    EXPECT_EQ(back.height, 150);
    EXPECT_NEAR(back.widthMm, 1700 * 25.4 / 600, 1e-3);
    // Save stamps the time; a loaded layout carries it back.
    EXPECT_GT(back.time, 0u);
    EXPECT_TRUE(back.ImagesPresent());

    DeleteImageFiles(image->storedName);
    // ImagesPresent looks for the files of every placed image, so it turns false once the only
    // image's files are deleted.
    EXPECT_FALSE(back.ImagesPresent());
    DeleteLayoutFile(layout.storedName);
    EXPECT_FALSE(fs::exists(root_ / "layout" / (std::string(layout.storedName) + ".layout")));
}

// Loading a missing file, or a count that does not match the file, leaves the placements empty and
// makes Load return false.
TEST_F(LayoutTest, DamagedOrMissingFileLeavesNoPlacements) {
    Layout missing("123-4");
    EXPECT_TRUE(missing.placements.empty());
    missing.ComputeExtent();
    // The extent is a maximum that starts from INT_MIN, so with no placements it stays there.
    EXPECT_EQ(missing.width, INT_MIN);  // the extent of nothing
    EXPECT_EQ(missing.height, INT_MIN);

    ImageJob image;
    std::strcpy(image.storedName, "1-1");
    image.header.width = image.header.height = 10;
    Layout layout;
    // The image has only a stored name and a header size, and no files. Saving a layout needs
    // nothing more.
    layout.AddImage(&image, 0, 0, 0, 0, 0, 0);
    ASSERT_TRUE(layout.Save());
    const fs::path file = root_ / "layout" / (std::string(layout.storedName) + ".layout");
    auto bytes = ReadFileBytes(file);
    for (uint32_t count : {2u, 0x80000000u, 0xFFFFFFFFu}) {
        // Offset 40464 holds the placement count, as records_test shows. The file holds one
        // placement, so 2 claims more than there is. The two large values would wrap a byte-size
        // calculation, and all three must be refused.
        std::memcpy(bytes.data() + 40464, &count, 4);
        // The stream is opened without append, so the file is truncated and fully rewritten with
        // the altered count.
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        Layout back(layout.storedName);
        EXPECT_TRUE(back.placements.empty()) << count;
        // Load on an existing object fails the same way, and the placements stay empty.
        EXPECT_FALSE(back.Load(layout.storedName)) << count;
    }
}

TEST_F(LayoutTest, ExtentIncludesTheOrigin) {
    ImageJob image;
    std::strcpy(image.storedName, "1-1");
    image.header.width = 1000;
    image.header.height = 500;
    Layout layout;
    layout.printMode = MakeMode('A', "A", 600, 300, 2, 0, 0, 0);
    layout.AddImage(&image, 200, 100, 0, 0, 0, 0);
    layout.AddImage(&image, 600, 0, 3000, 2000, 0, 0);
    layout.ComputeExtent();
    // The extent is measured from the origin, not from the leftmost placement. The first placement
    // ends at 200 + 1000 = 1200. The second repeat ends at 600 + 3000 = 3600, which is the larger.
    EXPECT_EQ(layout.width, 3600);
    EXPECT_EQ(layout.height, 2000);
    // Length in millimetres is height x 25.4 / vertical resolution: 2000 x 25.4 / 300.
    EXPECT_FLOAT_EQ(layout.lengthMm, 2000 * 25.4f / 300);
}

TEST_F(LayoutTest, IconDrawsPreviewsAndShadesLongLayouts) {
    ImageJob image;
    std::strcpy(image.storedName, "1-1");
    image.header.width = 1000;
    image.header.height = 1000;
    std::vector<uint8_t> red(10 * 10 * 3, 0);
    for (std::size_t i = 0; i < red.size(); i += 3) red[i] = 255;
    // This is a 10 x 10 RGB preview with only the first byte of each pixel set. The icon tests
    // below find that value at byte 2 of each 4-byte icon pixel.
    ASSERT_TRUE(image.SetPreview(10, 10, red.data(), red.size()));
    image.MakePreview();

    Layout layout;
    layout.printMode = MakeMode('A', "A", 600, 600, 2, 0, 0, 0);
    layout.AddImage(&image, 0, 0, 0, 0, 0, 0);
    layout.AddImage(&image, 1000, 0, 0, 0, 0, 0);
    layout.ComputeExtent();
    layout.RenderIcon();
    // 2000 x 1000 pixels at 20 per icon pixel: rows 25..74 are red, the rest stays empty.
    EXPECT_EQ(layout.icon.Row(50)[2], 255);
    // The icon is 100 pixels wide at 4 bytes each, so 4 * 99 + 2 is the last pixel of the row.
    EXPECT_EQ(layout.icon.Row(50)[4 * 99 + 2], 255);
    EXPECT_EQ(layout.icon.Row(10)[2], 0);
    // Byte 3 of an icon pixel stays 0 where nothing is drawn.
    EXPECT_EQ(layout.icon.Row(80)[3], 0);

    // A repeat fills its whole area with copies; outside it nothing is drawn.
    Layout repeated;
    repeated.printMode = layout.printMode;
    repeated.AddImage(&image, 0, 0, 3000, 0, 0, 0);
    repeated.ComputeExtent();
    repeated.RenderIcon();
    EXPECT_EQ(repeated.icon.Row(50)[2], 255);
    // The extent is 3000 x 1000, which gives 30 pixels per icon pixel and about 33 rows centred
    // from row 33 or so. Row 50 is inside them, and icon columns 60 and 98 fall on the second and
    // third copies.
    EXPECT_EQ(repeated.icon.Row(50)[4 * 60 + 2], 255);
    EXPECT_EQ(repeated.icon.Row(50)[4 * 98 + 2], 255);
    EXPECT_EQ(repeated.icon.Row(20)[4 * 60 + 3], 0);

    // 12 m long: drawn at the scale of its width, bottom 20 rows shaded.
    Layout longOne;
    longOne.printMode = MakeMode('A', "A", 600, 600, 2, 0, 0, 0);
    // A repeat length of 300000 pixels at 600 per inch is 300000 x 25.4 / 600 = 12700 mm.
    longOne.AddImage(&image, 0, 0, 0, 300000, 0, 0);
    longOne.ComputeExtent();
    ASSERT_GT(longOne.lengthMm, 10000);
    Bitmap32 shade(1, 1);
    shade.pixels = {0, 255, 0, 255};
    // The 1 x 1 shade bitmap supplies the colour that the bottom rows are filled with.
    longOne.RenderIcon(&shade);
    EXPECT_EQ(longOne.icon.Row(10)[2], 255);           // image
    EXPECT_EQ(longOne.icon.Row(85)[4 * 50 + 1], 255);  // shading
    EXPECT_EQ(longOne.icon.Row(85)[4 * 50 + 2], 0);
}

TEST_F(LayoutTest, PrepareOpensImagesAndMarksOverlaps) {
    auto a = Stored(1000, 10);
    auto b = Stored(1000, 10);
    struct Case {
        const char* what;
        int32_t xa, xb, repeatA;
        bool overlap;
    } cases[] = {
        // Marks look from the earlier placement's edges into the later one's span, strictly
        // inside it: the rule layouts have always been printed by, so a layout prints the same
        // as before. A later image starting inside the earlier one is composed over it either
        // way; only its empty channels differ.
        {"later image starts inside the earlier", 0, 500, 0, false},
        {"earlier image starts inside the later", 500, 0, 0, true},
        {"same x", 0, 0, 0, false},
        {"side by side", 0, 1000, 0, false},
        {"repeat of the earlier ends inside the later", 0, 2500, 3000, true},
        {"repeat of the earlier ends where the later ends", 0, 2000, 3000, false},
    };
    for (const Case& c : cases) {
        Layout layout;
        layout.printMode = a->printMode;
        layout.AddImage(a.get(), c.xa, 0, c.repeatA, 0, 0, 0);
        layout.AddImage(b.get(), c.xb, 0, 0, 0, 0, 0);
        layout.ComputeExtent();
        // Start with no open images, so Prepare must open each one from its stored name.
        layout.images.clear();
        // Starting at -1 shows that Prepare wrote an estimate.
        double gib = -1;
        ASSERT_EQ(layout.Prepare(&gib), kPrepareReady) << c.what;
        EXPECT_GT(gib, 0) << c.what;
        ASSERT_EQ(layout.images.size(), 2u);
        // Both placements carry the same mark. In the last two cases the earlier repeat spans
        // 0..3000: a later image at 2500..3500 runs past that end and is marked, while one at
        // 2000..3000 ends exactly there and is not.
        EXPECT_EQ(layout.images[0]->compose.overlap, c.overlap ? 1 : 0) << c.what;
        EXPECT_EQ(layout.images[1]->compose.overlap, c.overlap ? 1 : 0) << c.what;
        EXPECT_EQ(layout.simple, 0) << c.what;
        // Placements in output bytes from here on (4 pixels per byte).
        EXPECT_EQ(layout.placements[1].x, c.xb / 4) << c.what;
        EXPECT_EQ(layout.placements[0].width, 250) << c.what;
        // With 4 pixels per byte, each pixel takes 2 bits, and the line length is rounded up to
        // whole bytes.
        EXPECT_EQ(layout.lineBytes, (layout.width * 2 + 7) / 8) << c.what;
        ASSERT_NE(layout.LineBuffer(63, 7), nullptr);
        // If the buffer is shorter than lineBytes + 10001 bytes, this write lands outside it and
        // shows under the address sanitizer.
        layout.LineBuffer(63, 7)[layout.lineBytes + 10000] = 1;  // last byte of the last buffer
    }

    Layout simple;
    simple.printMode = a->printMode;
    simple.AddImage(a.get(), 0, 0, 0, 0, 0, 0);
    simple.ComputeExtent();
    ASSERT_EQ(simple.Prepare(), kPrepareReady);
    // A single placement at the origin with no repeat counts as simple. Moving it down by 10
    // pixels is enough to lose that.
    EXPECT_EQ(simple.simple, 1);
    Layout shifted;
    shifted.printMode = a->printMode;
    shifted.AddImage(a.get(), 0, 10, 0, 0, 0, 0);
    shifted.ComputeExtent();
    ASSERT_EQ(shifted.Prepare(), kPrepareReady);
    EXPECT_EQ(shifted.simple, 0);
}

TEST_F(LayoutTest, PrepareRefusesWhatCannotPrint) {
    // No placements (an unreadable file leaves none).
    Layout empty("55-5");
    EXPECT_EQ(empty.Prepare(), kPrepareError);

    // An image whose files are gone.
    auto a = Stored(100, 4);
    Layout layout;
    layout.printMode = a->printMode;
    layout.AddImage(a.get(), 0, 0, 0, 0, 0, 0);
    layout.ComputeExtent();
    layout.images.clear();
    DeleteImageFiles(a->storedName);
    EXPECT_EQ(layout.Prepare(), kPrepareError);
    // A refused Prepare keeps none of the images it opened.
    EXPECT_TRUE(layout.images.empty());

    // An image still being received: wait, and open again on the next call.
    auto job = NewJob(100, 4);
    ASSERT_TRUE(job->CreateFiles());
    const std::string name = job->storedName;
    // Copying the image record into source lets Prepare find the job while it is still incomplete.
    fs::copy_file(root_ / "receiving" / (name + ".image"), root_ / "source" / (name + ".image"));
    Layout waiting;
    waiting.printMode = a->printMode;
    waiting.AddImage(job.get(), 0, 0, 0, 0, 0, 0);
    waiting.ComputeExtent();
    waiting.images.clear();
    // An incomplete job means wait, not error. Nothing stays open, so the next call opens the job
    // again.
    EXPECT_EQ(waiting.Prepare(), kPrepareWait);
    EXPECT_TRUE(waiting.images.empty());
    for (int l = 0; l < 4; ++l) {
        auto line = MakeLine(l, job->bytesPerLine);
        const uint8_t* p[kLineChannels];
        for (int c = 0; c < kLineChannels; ++c) p[c] = line[c].data();
        // WriteLine takes one pointer per channel.
        job->WriteLine(p);
    }
    job->CloseFiles();
    ASSERT_EQ(job->state, kJobComplete);
    // After all four lines are written and the files closed, the same layout becomes ready without
    // being rebuilt.
    EXPECT_EQ(waiting.Prepare(), kPrepareReady);

    // An image stored at another pixel depth than the layout's print mode.
    auto shallow = Stored(100, 4);
    Layout deep;
    deep.printMode = shallow->printMode;
    // Pick a depth that differs from the stored one: 2 if the stored depth is above 3, otherwise
    // 4.
    deep.printMode.dotsPerPixel = shallow->header.dotsPerPixel > 3 ? 2 : 4;
    deep.AddImage(shallow.get(), 0, 0, 0, 0, 0, 0);
    deep.ComputeExtent();
    deep.images.clear();
    EXPECT_EQ(deep.Prepare(), kPrepareDepthMismatch);
    EXPECT_TRUE(deep.images.empty());
}

TEST_F(LayoutTest, MemoryEstimateIsSixtyFourBitAndChecked) {
    // 4 pixels wide repeated 30000 times: 64 x 30000 tile lines of 10008 bytes is about 18 GiB,
    // which 32-bit arithmetic would wrap to under 2 GiB.
    auto a = Stored(4, 2);
    auto make = [&](Layout& l) {
        l.printMode = a->printMode;
        l.AddImage(a.get(), 0, 0, 4 * 30000, 0, 0, 0);
        l.ComputeExtent();
        l.images.clear();
    };
    JobStoreEnv::SetMemoryCheck(true);
    Layout checked;
    make(checked);
    double gib = 0;
    EXPECT_EQ(checked.Prepare(&gib), kPrepareTooLarge);
    // The estimate is reported even when the size is refused.
    EXPECT_GT(gib, 15.0);
    EXPECT_TRUE(checked.images.empty());

    // The memory check is a global setting, and the test leaves it switched off.
    JobStoreEnv::SetMemoryCheck(false);
    Layout unchecked;
    make(unchecked);
    EXPECT_EQ(unchecked.Prepare(&gib), kPrepareReady);
    EXPECT_GT(gib, 15.0);
    // With the check off, the tiles are capped at kMaxTiles instead of the print being refused.
    EXPECT_EQ(unchecked.images[0]->TileCount(), kMaxTiles);
}

namespace {

// Records the file operations of a save; one step can be made to fail.
class RecordingOps : public QueueFileOps {
  public:
    // An empty failAt makes no step fail.
    explicit RecordingOps(std::string failAt = "") : failAt_(std::move(failAt)) {}
    std::vector<std::string> steps;

    // Returning -1 stands for a failed create, and the real file is then never made.
    int Create(const std::string& path) override {
        return Note("create " + fs::path(path).filename().string()) ? QueueFileOps::Create(path) : -1;
    }
    // Each override records its step first and calls the real operation only if the step is
    // allowed, so a failing step still shows in steps.
    bool Sync(int fd) override { return Note("sync") && QueueFileOps::Sync(fd); }
    bool Rename(const std::string& from, const std::string& to) override {
        return Note("rename " + fs::path(from).filename().string() + " " +
                    fs::path(to).filename().string()) &&
               QueueFileOps::Rename(from, to);
    }
    bool SyncFolder(const std::string& folder) override {
        return Note("sync folder " + fs::path(folder).filename().string()) &&
               QueueFileOps::SyncFolder(folder);
    }

  private:
    bool Note(const std::string& step) {
        steps.push_back(step);
        // A step fails when its text starts with failAt_. So "sync" also matches "sync folder",
        // though the earlier "sync" already fails first.
        return step.rfind(failAt_, 0) != 0 || failAt_.empty();
    }
    std::string failAt_;
};

}  // namespace

// A queue entry names the layout file once it is saved: the file is durable before that, and a
// failed save leaves the previous file whole.
TEST_F(LayoutTest, SaveIsDurableAndAFailedSaveKeepsThePreviousFile) {
    auto image = Stored(400, 20);
    Layout layout;
    std::strcpy(layout.name, "first");
    layout.printMode = image->printMode;
    layout.AddImage(image.get(), 0, 0, 0, 0, 0, 0);

    RecordingOps ops;
    set_queue_file_ops(&ops);
    const bool saved = layout.Save();
    // The global is restored before the assertion, so a failure cannot leave it pointing at the
    // local ops after this scope ends.
    set_queue_file_ops(nullptr);
    ASSERT_TRUE(saved);
    const std::string file = std::string(layout.storedName) + ".layout";
    // The data is written to a temporary file and synced, then renamed over the real name, and
    // then the folder is synced so the rename itself lasts.
    EXPECT_EQ(ops.steps, (std::vector<std::string>{"create " + file + ".tmp", "sync",
                                                   "rename " + file + ".tmp " + file, "sync folder layout"}));

    for (const char* step : {"create", "sync", "rename"}) {
        SCOPED_TRACE(step);
        std::strcpy(layout.name, "second");
        RecordingOps failing(step);
        set_queue_file_ops(&failing);
        const bool ok = layout.Save();
        set_queue_file_ops(nullptr);
        EXPECT_FALSE(ok);
        Layout back(layout.storedName);
        EXPECT_STREQ(back.name, "first");
        // Whichever step fails, the temporary file is removed and the old file still loads with
        // its first name.
        EXPECT_FALSE(fs::exists(root_ / "layout" / (file + ".tmp")));
    }
}
