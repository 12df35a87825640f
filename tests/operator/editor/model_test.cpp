// The editor model: adding with its conversions, removing, opening, clearing, renaming,
// building the stored layout, and the print-mode rule.
#include <cstring>
#include <fstream>
#include <iterator>

#include "editor_fixture.h"
#include "operator/queue_load.h"
#include "operator/undo_stack.h"
#include "printserver/jobstore/image_job.h"
#include "printserver/jobstore/layout.h"
#include "printserver/jobstore/le_bytes.h"
#include "printserver/jobstore/maintenance.h"
#include "printserver/jobstore/queue_dbase.h"
#include "printserver/jobstore/queue_entry.h"

namespace etest {
namespace {

// A file that cannot be opened reads as an empty string.
std::string ReadAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Defaulted equality lets EXPECT_EQ compare positions and vectors of them.
struct Pos {
    int32_t x, y;
    bool operator==(const Pos&) const = default;
};

// Positions in px, in the editor's order of images.
std::vector<Pos> Positions(const LayoutEditor& ed) {
    std::vector<Pos> out;
    for (const PlacedImage& e : ed.images) out.push_back({e.x, e.y});
    return out;
}

// At 1000 mm over 1000 px one px is one mm; 600 dpi makes 600 dots 25.4 mm.
TEST_F(EditorTest, AddConvertsDotsToPixelsAndMillimetres) {
    // Worked numbers: 1200 dots at 600 dpi are 50.8 mm, so the width rounds to 51 px while the
    // repeat width in px is 50. The origin (1200, 2400) gives 50.8 and 101.6 mm, so (51, 102). A
    // 30000-dot image is 1270 mm wide, but its repeat width is held to the 1000 mm media. 5 x 3
    // dots still take 1 x 1 px.
    struct Case {
        const char* what;
        int32_t w, h;           // dots
        int32_t ox, oy;         // header origin (-1 none)
        int32_t hrw;            // header repeat width (dots)
        int32_t rw;             // argument repeat width (dots)
        std::optional<Pos> at;  // argument position (dots)
        bool skip;              // skip-origin setting
        int16_t copies;
        Pos want;
        int32_t ww, wh, wrwPx;
        double wrw;  // mm
        int wantCopies;
    } cases[] = {
        {"own size, nested", 1200, 600, -1, -1, 0, 0, {}, false, 2, {0, 0}, 51, 25, 50, 50.8, 2},
        {"header origin", 1200, 600, 1200, 2400, 0, 0, {}, false, 1, {51, 102}, 51, 25, 50, 50.8, 1},
        {"origin skipped", 1200, 600, 1200, 2400, 0, 0, {}, true, 1, {0, 0}, 51, 25, 50, 50.8, 1},
        {"header repeat", 1200, 600, -1, -1, 6000, 0, {}, false, 1, {0, 0}, 51, 25, 254, 254.0, 1},
        {"argument repeat", 1200, 600, -1, -1, 6000, 3000, {}, false, 1, {0, 0}, 51, 25, 127, 127.0, 1},
        {"wider than media", 30000, 600, -1, -1, 0, 0, {}, false, 1, {0, 0}, 1270, 25, 1000, 1000.0, 1},
        {"below one pixel", 5, 3, -1, -1, 0, 0, {}, false, 1, {0, 0}, 1, 1, 1, 5 * 25.4 / 600, 1},
        {"stored (0, 0) is a position",
         1200,
         600,
         1200,
         2400,
         0,
         0,
         Pos{0, 0},
         false,
         1,
         {0, 0},
         51,
         25,
         50,
         50.8,
         1},
        {"stored position",
         1200,
         600,
         -1,
         -1,
         0,
         0,
         Pos{1200, 6000},
         false,
         1,
         {51, 254},
         51,
         25,
         50,
         50.8,
         1},
        {"copies 0 counts 1", 1200, 600, -1, -1, 0, 0, {}, false, 0, {0, 0}, 51, 25, 50, 50.8, 1},
        {"negative copies", 1200, 600, -1, -1, 0, 0, {}, false, -4, {0, 0}, 51, 25, 50, 50.8, 1},
    };
    // Each case removes its image at the end, so the next one is added at index 0 to an empty
    // editor.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JobHeader h = Header(c.w, c.h);
        h.originX = c.ox;
        h.originY = c.oy;
        h.repeatWidth = c.hrw;
        h.copies = c.copies;
        host_.skipOrigin = c.skip;
        PlacementDots p;
        p.storedName = MakeImage(h);
        p.repeatWidth = c.rw;
        // A given position, even (0, 0), overrides the header origin.
        if (c.at) p.position = std::make_pair(c.at->x, c.at->y);
        ASSERT_TRUE(ed_.AddImage(0, p));
        const PlacedImage& e = ed_.images[0];
        EXPECT_EQ((Pos{e.x, e.y}), c.want);
        EXPECT_EQ(e.w, c.ww);
        EXPECT_EQ(e.h, c.wh);
        EXPECT_EQ(e.repeatWidthPx, c.wrwPx);
        EXPECT_NEAR(e.repeatWidth, c.wrw, 1e-9);
        // The editor passes the image's copies to the host; zero and negative counts become 1.
        EXPECT_EQ(host_.copies, c.wantCopies);
        ASSERT_TRUE(ed_.RemoveImage(0));
    }
}

// The first image fixes the layout's print-mode letter. An image of mode 'B', or one with a levels
// entry, is refused with the incompatible text and leaves no undo record.
TEST_F(EditorTest, AddRefusesWhatCannotJoin) {
    // A name with no image files is refused without a refusal text, since only two texts are
    // recorded below.
    EXPECT_FALSE(ed_.AddImageAtEnd("missing", true));
    const std::string a = MakeImage(Header(1200, 600, "a"));
    JobHeader hb = Header(1200, 600, "b");
    hb.modeLetter = 'B';
    const std::string b = MakeImage(hb);
    JobHeader hl = Header(1200, 600, "levels");
    hl.levels[0] = 2;
    const std::string l = MakeImage(hl);
    ASSERT_TRUE(ed_.AddImageAtEnd(a, true));
    EXPECT_EQ(ed_.letter, 'A');
    EXPECT_FALSE(ed_.AddImageAtEnd(b, true));
    EXPECT_FALSE(ed_.AddImageAtEnd(l, true));
    EXPECT_EQ(host_.refused,
              (std::vector<std::string>{LayoutEditor::kIncompatibleText, LayoutEditor::kIncompatibleText}));
    EXPECT_EQ(ed_.Count(), 1);
    EXPECT_EQ(ed_.Undo().UndoSize(), 1u);
    // With the editor emptied another mode may start a layout; the undone image then cannot
    // come back by redo and its action is dropped.
    ed_.Undo().Undo();
    ASSERT_TRUE(ed_.AddImage(0, PlacementDots{b}));
    EXPECT_EQ(ed_.letter, 'B');
    ed_.Undo().Redo();
    EXPECT_FALSE(ed_.Undo().CanRedo());
    EXPECT_EQ(ed_.Count(), 1);
    // The dropped redo adds a third refusal.
    EXPECT_EQ(host_.refused.size(), 3u);
    ed_.RemoveImage(0);
    // Removing the last image clears the mode letter and resets the vertical scroll.
    EXPECT_EQ(ed_.letter, 0);
    EXPECT_EQ(ed_.vscroll, 0);
}

TEST_F(EditorTest, NameJoinsImageNamesUntilRenamed) {
    const std::string longName(100, 'n');
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(ed_.AddImageAtEnd(MakeImage(Header(600, 600, longName.c_str())), false));
    // The joined names are cut to 63 characters, so only a prefix of the first name shows.
    EXPECT_EQ(host_.nameText, longName.substr(0, 63));
    EXPECT_EQ(host_.nameLabel, "<Layout> (2 <images>)");
    ed_.Rename("mine");
    EXPECT_EQ(host_.nameText, "mine");
    ed_.Undo().Undo();
    EXPECT_EQ(host_.nameText, longName.substr(0, 63));
    // With one image left, the label carries no count.
    ed_.RemoveImage(1);
    EXPECT_EQ(host_.nameLabel, "<Layout>");
}

// Three images, the second stored at the origin of the media; a built layout reopened, and
// cleared, and both undone, put every image back where it was.
TEST_F(EditorTest, OpenAndClearAreOneUndoStepAndKeepPositions) {
    const std::string n1 = MakeImage(Header(1200, 600, "one"));
    const std::string n2 = MakeImage(Header(600, 600, "two"));
    const std::string n3 = MakeImage(Header(600, 1200, "three"));
    // The fields are the stored name, repeat width, repeat length, step X, step Y and position;
    // zero lengths fall back to the header or the image size.
    ASSERT_TRUE(ed_.AddImage(0, PlacementDots{n1, 0, 0, 0, 0, std::make_pair(2400, 1200)}));
    ASSERT_TRUE(ed_.AddImage(1, PlacementDots{n2, 0, 0, 0, 0, std::make_pair(0, 0)}));
    ASSERT_TRUE(ed_.AddImage(2, PlacementDots{n3, 0, 0, 300, 0, std::make_pair(9000, 30000)}));
    const std::vector<Pos> placed = Positions(ed_);
    // 2400 and 1200 dots are 101.6 and 50.8 mm, which round to 102 and 51 px; 9000 and 30000 dots
    // give 381 and 1270.
    EXPECT_EQ(placed, (std::vector<Pos>{{102, 51}, {0, 0}, {381, 1270}}));
    std::unique_ptr<Layout> built = ed_.BuildLayout();
    ASSERT_TRUE(built);
    const std::string stored = built->storedName;

    ed_.ClearLayout();
    EXPECT_EQ(ed_.Count(), 0);
    // Undoing the clear brings back all three images with their positions and steps; the last undo
    // leaves them in place for the open below.
    ed_.Undo().Undo();
    EXPECT_EQ(Positions(ed_), placed);
    EXPECT_EQ(ed_.images[2].stepX, 300);
    ed_.Undo().Redo();
    EXPECT_EQ(ed_.Count(), 0);
    ed_.Undo().Undo();

    // Open replaces the composition by the stored one (here the same) as one undo step.
    ed_.RemoveImage(2);
    // This name must come back when the open is undone.
    ed_.name = "before";
    ASSERT_TRUE(ed_.OpenLayout(stored.c_str()));
    EXPECT_EQ(Positions(ed_), placed);
    EXPECT_EQ(ed_.name, built->name);
    ed_.Undo().Undo();
    EXPECT_EQ(Positions(ed_), (std::vector<Pos>{{102, 51}, {0, 0}}));
    EXPECT_EQ(ed_.name, "before");
    ed_.Undo().Redo();
    EXPECT_EQ(Positions(ed_), placed);

    // A layout naming a deleted image opens the others and reports it.
    std::filesystem::remove(Store() / "source" / (n2 + ".image"));
    // The open reports failure yet loads the two remaining images at their stored positions.
    EXPECT_FALSE(ed_.OpenLayout(stored.c_str()));
    EXPECT_EQ(Positions(ed_), (std::vector<Pos>{{102, 51}, {381, 1270}}));
    EXPECT_FALSE(ed_.OpenLayout("no-such-layout"));
}

TEST_F(EditorTest, BuiltLayoutFileHoldsEveryPlacementInDots) {
    host_.copies = 3;
    host_.nameText = "a layout";
    JobHeader h1 = Header(1200, 600, "first");
    h1.repeatWidth = 4800;
    const std::string n1 = MakeImage(h1);
    const std::string n2 = MakeImage(Header(600, 300, "second"));
    ASSERT_TRUE(ed_.AddImage(0, PlacementDots{n1, 0, 0, 0, 150, std::make_pair(3000, 0)}));
    ASSERT_TRUE(ed_.AddImage(1, PlacementDots{n2, 0, 2400, 0, 0, std::make_pair(0, 6000)}));
    host_.nameText = "a layout";
    // Adding the images rewrote the host's name and copies, so both are set again before building.
    host_.copies = 3;  // the first image set its own
    std::unique_ptr<Layout> built = ed_.BuildLayout();
    ASSERT_TRUE(built);
    const std::string file = ReadAll(Store() / "layout" / (std::string(built->storedName) + ".layout"));
    // A fixed part is followed by one fixed-size record for each image.
    ASSERT_EQ(file.size(), kLayoutFilePlacements + 2 * kLayoutImageSize);

    // The expected file starts zeroed, so any byte not put here must be zero in the file.
    std::string want(file.size(), '\0');
    auto put = [&](std::size_t at, const std::string& s) {
        std::memcpy(want.data() + at, s.data(), s.size());
    };
    auto put32 = [&](std::size_t at, int32_t v) {
        le::put32(reinterpret_cast<uint8_t*>(want.data()) + at, static_cast<uint32_t>(v));
    };
    put(0, built->storedName);
    put(kLayoutFileName, "a layout");
    // The layout text is the first image's header text.
    put(kLayoutFileText, "text of first");
    // The icon is copied from the file, since its rendered pixels are not predicted here.
    want.replace(kLayoutFileIcon, kLayoutIconBytes, file, kLayoutFileIcon, kLayoutIconBytes);  // rendered
    std::array<uint8_t, kPrintModeSize> mode{};
    ed_.images[0].job->printMode.Serialize(mode);
    want.replace(kLayoutFilePrintMode, kPrintModeSize, reinterpret_cast<const char*>(mode.data()),
                 mode.size());
    put32(kLayoutFileCopies, 3);
    put32(kLayoutFileCount, 2);
    struct Row {
        const std::string& name;
        int32_t w, h, x, y, rw, rl, sx, sy;
    } rows[] = {{n1, 1200, 600, 3000, 0, 4800, 600, 0, 150}, {n2, 600, 300, 0, 6000, 600, 2400, 0, 0}};
    for (std::size_t i = 0; i < 2; ++i) {
        const std::size_t at = kLayoutFilePlacements + i * kLayoutImageSize;
        put(at, rows[i].name);
        const int32_t v[] = {rows[i].w,  rows[i].h,  rows[i].x,  rows[i].y,
                             rows[i].rw, rows[i].rl, rows[i].sx, rows[i].sy};
        for (std::size_t k = 0; k < 8; ++k) put32(at + 24 + 4 * k, v[k]);
    }
    // Reports the first differing offset instead of dumping both files.
    std::size_t at = 0;
    while (at < file.size() && file[at] == want[at]) ++at;
    EXPECT_EQ(at, file.size()) << "first difference at offset " << at;
}

TEST_F(EditorTest, QueueAndArchiveKeepTheEditor) {
    ASSERT_FALSE(ed_.QueueLayout(1));  // empty
    ASSERT_TRUE(ed_.AddImageAtEnd(MakeImage(Header(600, 600)), false));
    EXPECT_TRUE(ed_.QueueLayout(2));
    EXPECT_TRUE(ed_.SaveToArchive());
    EXPECT_EQ(ed_.Count(), 1);
    EXPECT_EQ(StoreQueues().out->Count(), 1);
    // The entry keeps the state passed to QueueLayout.
    EXPECT_EQ(StoreQueues().out->Entry(0)->State(), 2);
    EXPECT_EQ(StoreQueues().outArchive->Count(), 1);
}

TEST_F(EditorTest, RescaleTruncatesAndClampsToTheMedia) {
    ASSERT_TRUE(ed_.AddImageAtEnd(MakeImage(Header(1200, 600)), false));  // 50.8 x 25.4 mm
    host_.media = 40;  // 0.04 mm per px: the image is wider than the media now
    // The scale is mm per px: 40 mm over the 1000 px area is 0.04, so 50.8 mm becomes 1270 px and
    // 25.4 mm 635 px. The repeat width is held to the 40 mm media, which is 1000 px.
    ed_.SetScale(host_.media / double(ed_.width));
    ed_.Rescale();
    const PlacedImage& e = ed_.images[0];
    EXPECT_EQ(e.w, 1270);
    EXPECT_EQ(e.h, 635);
    EXPECT_DOUBLE_EQ(e.repeatWidth, 40.0);
    EXPECT_EQ(e.repeatWidthPx, 1000);
}

}  // namespace
}  // namespace etest
