// The layout editor inside the panel: images added by the automatic command, dragged through
// the window system's touches, and the editor area compared with a reference image the
// project renders (regenerate on purpose with VARNOLT_UPDATE_REFERENCES=1).
#include <cstdlib>
#include <cstring>
#include <string>

#include "operator/layout_view.h"
#include "panel_fixture.h"
#include "platform/gfx/image_io.h"
#include "printserver/jobstore/image_job.h"
#include "printserver/panel_command.h"
#include "printserver/vn_parm_ids.h"

namespace ptest {
namespace {

namespace gfx = platform::gfx;

void CheckReference(const gfx::Bitmap& screen, const gfx::Rect& r, const std::string& name) {
    gfx::Bitmap actual(r.w, r.h);
    for (int y = 0; y < r.h; ++y)
        std::memcpy(actual.bits() + static_cast<size_t>(y) * r.w * 4,
                    screen.bits() + (static_cast<size_t>(r.y + y) * screen.width() + r.x) * 4,
                    static_cast<size_t>(r.w) * 4);
    const std::string path =
        std::string(VARNOLT_SOURCE_DIR) + "/tests/operator/panel/reference/" + name + ".png";
    if (std::getenv("VARNOLT_UPDATE_REFERENCES")) {
        ASSERT_TRUE(gfx::save_png(actual, path)) << path;
        return;
    }
    const gfx::Bitmap expected = gfx::load_image(path);
    ASSERT_FALSE(expected.empty()) << path << " missing: run with VARNOLT_UPDATE_REFERENCES=1";
    ASSERT_EQ(expected.width(), actual.width());
    ASSERT_EQ(expected.height(), actual.height());
    size_t different = 0;
    for (size_t i = 0; i < actual.bytes().size(); i += 4)
        for (int c = 0; c < 3; ++c)
            if (std::abs(int(actual.bytes()[i + c]) - int(expected.bytes()[i + c])) > 40) {
                ++different;
                break;
            }
    const size_t pixels = actual.bytes().size() / 4;
    if (different > pixels / 200)
        gfx::save_png(actual, std::string(VARNOLT_BINARY_DIR) + "/editor-actual-" + name + ".png");
    EXPECT_LE(different, pixels / 200) << name << ": " << different << " of " << pixels << " pixels differ";
}

TEST_F(PanelTest, EditorTakesImagesDragsThemAndDrawsThem) {
    PrintMode a;
    a.letter = 'A';
    std::snprintf(a.name, sizeof a.name, "A 600");
    a.xResolution = a.yResolution = 600;
    a.dotsPerPixel = 2;
    SetCurrentPrintModes({a});
    panel_->AttachViews(&out_, &src_, nullptr);  // the panel's own layout editor
    VNlayoutView* view = panel_->LayoutView();
    ASSERT_NE(view, nullptr);
    panel_->SetMainTouchAreas();
    LayoutEditor& ed = view->Editor();
    ASSERT_GT(ed.width, 0);

    // The store is shared with the other panel tests: the files go with the test.
    struct Cleanup {
        ~Cleanup() {
            for (const char* n : {"1700000100-1", "1700000100-2", "1700000100-3"}) DeleteImageFiles(n);
            SetCurrentPrintModes({});
        }
    } cleanup;
    MakeImageWithPreview("1700000100-1", "job 1700000100-1", 6000, 3000, 200, 30, 30);
    MakeImageWithPreview("1700000100-2", "job 1700000100-2", 3000, 6000, 30, 120, 200);
    MakeImageWithPreview("1700000100-3", "job 1700000100-3", 3, 2, 30, 160, 60);  // below one editor pixel
    for (const char* n : {"1700000100-1", "1700000100-2", "1700000100-3"})
        panel_->ImageCommand(ID_ADD_IMAGE_TO_LAYOUT, n);
    ASSERT_EQ(ed.Count(), 3);
    EXPECT_EQ(ed.images[0].x, 0);
    EXPECT_GT(ed.images[1].x, ed.images[0].x + ed.images[0].repeatWidthPx);  // nested beside it
    EXPECT_EQ(ed.images[2].w, 1);
    // The name field and its label show the composition.
    const ZRFwidget& nameField = panel_->slots[VN_PARM_LAYOUT_NAME];
    ASSERT_TRUE(nameField.exists);
    EXPECT_NE(std::wstring(nameField.mainLine).find(L"(3 "), std::wstring::npos);
    if (nameField.parameter != nullptr)  // the program's parameters exist
        EXPECT_STREQ(nameField.valueText, "job 1700000100-1+job 1700000100-2+job 1700000100-3");

    // A drag of the second image by the window system's touches (unlocked), then an undo.
    ed.lock = false;
    const int sx = ed.originX + ed.images[1].x + 10, sy = ed.originY + ed.images[1].y + 10;
    const int startX = ed.images[1].x, startY = ed.images[1].y;
    Press(sx, sy);
    Move(sx + 20, sy + 200);
    Move(sx + 40, sy + 300);
    Release(sx + 40, sy + 300);
    EXPECT_EQ(ed.images[1].x, startX + 40);
    EXPECT_EQ(ed.images[1].y, startY + 300);
    EXPECT_EQ(panel_->touchArea, VN_AREA_NONE);
    ASSERT_TRUE(view->CanUndo());
    ed.images[2].y = 400;
    ed.images[2].x = 600;
    ed.grid = true;
    view->Draw();
    CheckReference(*panel_->screenBitmap, {view->AreaLeft(), view->AreaTop(), ed.width + 40, ed.height + 40},
                   "editor_three_images");
    view->Undo();
    EXPECT_EQ(ed.images[1].x, startX);
}

}  // namespace
}  // namespace ptest

namespace ptest {
namespace {

// A long repeat of a tile of a few pixels (drawn in blocks of tiles) covers its area as a
// plain grid: every pixel equals the ones a tile to its left and above it.
TEST_F(PanelTest, SmallTileRepeatedIsAPlainGrid) {
    PrintMode a;
    a.letter = 'A';
    std::snprintf(a.name, sizeof a.name, "A 600");
    a.xResolution = a.yResolution = 600;
    a.dotsPerPixel = 2;
    SetCurrentPrintModes({a});
    panel_->AttachViews(&out_, &src_, nullptr);
    VNlayoutView* view = panel_->LayoutView();
    ASSERT_NE(view, nullptr);
    panel_->SetMainTouchAreas();
    LayoutEditor& ed = view->Editor();
    struct Cleanup {
        ~Cleanup() {
            DeleteImageFiles("1700000101-1");
            SetCurrentPrintModes({});
        }
    } cleanup;
    const int dots = static_cast<int>(4 * ed.scale * 600 / 25.4 + 0.5);  // about 4 px
    MakeImageWithPreview("1700000101-1", "job 1700000101-1", dots, dots, 200, 30, 30);
    panel_->ImageCommand(ID_ADD_IMAGE_TO_LAYOUT, "1700000101-1");
    ASSERT_EQ(ed.Count(), 1);
    PlacedImage& e = ed.images[0];
    const int t = e.w;
    ASSERT_EQ(e.h, t);
    ASSERT_GE(t, 2);
    e.x = 10;
    e.y = 20;
    e.repeatWidthPx = e.repeatLengthPx = 400;
    e.repeatWidth = e.repeatLength = 400 * ed.scale;
    view->Draw();
    const gfx::Bitmap& s = *panel_->screenBitmap;
    const int x0 = ed.originX + e.x, y0 = ed.originY + e.y;
    int off = 0;
    // From the third tile on: the first tile has the repeat's frame around it.
    for (int y = y0 + 2 * t; y < y0 + 399 && off < 5; ++y)
        for (int x = x0 + 2 * t; x < x0 + 400 && off < 5; ++x)
            if (s.pixel(x, y) != s.pixel(x - t, y) || s.pixel(x, y) != s.pixel(x, y - t)) {
                ++off;
                ADD_FAILURE() << "(" << x - x0 << ", " << y - y0 << ") breaks the grid of " << t << " px";
            }
    EXPECT_NE(s.pixel(x0 + 1, y0 + 1), s.pixel(x0 + 405, y0 + 1)) << "nothing drawn";
}

}  // namespace
}  // namespace ptest
