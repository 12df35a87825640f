// The editor view's touch handling without a screen: the corner and ruler regions, dragging
// with its clamps and snapping, the remove zone, locks and double touch, scrolling to the next
// image, and the settings page's re-nest.
#include <cmath>

#include "editor_fixture.h"
#include "frameworklib/parameters/zrf_parm.h"
#include "operator/layout_view.h"
#include "operator/undo_stack.h"
#include "printserver/vn_parm_ids.h"

namespace etest {
namespace {

int32_t DotsOf(int px) {
    return static_cast<int32_t>(std::lround(px * 600 / 25.4));
}

// An area whose drawing part is 1000 x 900 px at (40, 40): one px is one mm.
class ViewTest : public EditorTest {
  protected:
    void SetUp() override {
        EditorTest::SetUp();
        view_.SetArea(0, 0, 1040, 940);
        ed().lock = false;
    }
    LayoutEditor& ed() { return view_.Editor(); }
    // An image of w x h px placed with its top-left at (x, y) px.
    void Place(int x, int y, int w, int h) {
        PlacementDots p{MakeImage(Header(DotsOf(w) + 2, DotsOf(h) + 2)),
                        0,
                        0,
                        0,
                        0,
                        std::make_pair(DotsOf(x), DotsOf(y))};
        ASSERT_TRUE(ed().AddImage(ed().Count(), p));
        ASSERT_EQ(ed().images.back().repeatWidthPx, w);
    }
    // A touch in drawing-area coordinates.
    bool Press(int x, int y, bool dbl = false) { return view_.LayoutHitTest(40 + x, 40 + y, dbl); }
    void MoveTo(int x, int y) { view_.TouchMove(40 + x, 40 + y); }
    void Release() { view_.TouchUp(0, 0); }

    VNlayoutView view_{nullptr};
};

TEST_F(ViewTest, CornerAndLeftRulerRegions) {
    const int unit = ed().unit;
    EXPECT_TRUE(Press(-20, -20));  // the corner
    EXPECT_NE(ed().unit, unit);
    EXPECT_TRUE(Press(-20, -20));
    EXPECT_EQ(ed().unit, unit);

    // Each unit keeps its own: from millimetres the corner goes to inches and back to them.
    const char* const labels[] = {"<inch>", "cm", "mm", nullptr};
    {
        ZRFparm setting("", 0, 2, 2, static_cast<uint8_t*>(nullptr), VN_PARM_LAYOUT_UNIT, labels, "");
        EXPECT_TRUE(Press(-20, -20));
        EXPECT_EQ(ed().unit, 0);
        EXPECT_EQ(setting.Value(), 0);
        EXPECT_TRUE(Press(-20, -20));
        EXPECT_EQ(ed().unit, 2);
        EXPECT_EQ(setting.Value(), 2);
    }
    ed().unit = static_cast<uint8_t>(unit);

    Place(0, 0, 100, 100);
    Place(0, 3000, 100, 100);  // the layout continues far below the view
    view_.Draw();              // the length follows the images
    ASSERT_EQ(ed().length, 3100);
    // The bottom 50 px of the ruler show the end with 100 px to spare.
    EXPECT_TRUE(Press(-20, 880));
    EXPECT_EQ(ed().vscroll, 900 - 3100 - 100);
    // The top 50 px jump back to the top.
    EXPECT_TRUE(Press(-20, 10));
    EXPECT_EQ(ed().vscroll, 0);
    // Elsewhere a ruler drag scrolls, never above the top.
    EXPECT_TRUE(Press(-20, 400));
    EXPECT_TRUE(ed().scrollDrag);
    MoveTo(-20, 100);
    EXPECT_EQ(ed().vscroll, -300);
    MoveTo(-20, 900);
    EXPECT_EQ(ed().vscroll, 0);
    Release();
    EXPECT_FALSE(ed().scrollDrag);
    // Nothing under the press: not taken.
    EXPECT_FALSE(Press(500, 500));
}

TEST_F(ViewTest, DragClampsAndRecordsOneStep) {
    Place(100, 100, 100, 50);
    EXPECT_TRUE(Press(150, 120));
    EXPECT_EQ(view_.TouchedItem(), 1);
    MoveTo(990, 10);  // the finger stays inside; the image would leave on the right and the top
    // The image is 100 px and 2 dots wide: all of it stays on the media.
    EXPECT_EQ(ed().images[0].x, 1000 - 101);
    EXPECT_EQ(ed().images[0].y, 0);
    Release();
    ASSERT_TRUE(ed().Undo().CanUndo());
    ed().Undo().Undo();
    EXPECT_EQ(ed().images[0].x, 100);
    EXPECT_EQ(ed().images[0].y, 100);
    // A release where the press began records nothing.
    ed().Undo().Redo();
    const std::size_t steps = ed().Undo().UndoSize();
    EXPECT_TRUE(Press(950, 20));
    MoveTo(960, 30);
    MoveTo(950, 20);
    Release();
    EXPECT_EQ(ed().Undo().UndoSize(), steps);
    EXPECT_EQ(ed().selection, -1);
}

TEST_F(ViewTest, EdgesSnapWithinSevenPixels) {
    Place(300, 0, 100, 100);
    Place(0, 400, 200, 60);
    struct Case {
        int dx;  // own left edge minus the other's edge after the move
        bool snaps;
    } cases[] = {{7, true}, {-7, true}, {8, false}, {-8, false}, {0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dx);
        ed().images[1].x = 0;
        ed().images[1].y = 400;
        ASSERT_TRUE(Press(10, 410));
        // Left edge to 300 + dx (the other's left edge), far from it vertically.
        MoveTo(10 + 300 + c.dx, 410);
        EXPECT_EQ(ed().images[1].x, c.snaps ? 300 : 300 + c.dx);
        EXPECT_EQ(ed().guideX, c.snaps ? 300 : -1);
        Release();
        EXPECT_EQ(ed().guideX, -1);
    }
    // A right edge snaps to a left edge.
    ed().images[1].x = 0;
    ASSERT_TRUE(Press(10, 410));
    MoveTo(10 + 105, 410);  // own right edge at 305
    EXPECT_EQ(ed().images[1].x, 100);
    EXPECT_EQ(ed().guideX, 300);
    Release();
}

TEST_F(ViewTest, RemoveZoneRemovesAndUndoPutsBack) {
    Place(200, 300, 100, 100);
    Place(500, 300, 50, 50);
    ASSERT_TRUE(Press(250, 350));
    MoveTo(-150, 350);  // left of the drawing area by more than 70 px
    EXPECT_TRUE(ed().images[0].removeOnDrop);
    MoveTo(250, 350);  // back out of the zone
    EXPECT_FALSE(ed().images[0].removeOnDrop);
    MoveTo(1100, 350);  // right of the drawing area
    EXPECT_TRUE(ed().images[0].removeOnDrop);
    Release();
    ASSERT_EQ(ed().Count(), 1);
    ed().Undo().Undo();
    ASSERT_EQ(ed().Count(), 2);
    EXPECT_EQ(ed().images[0].x, 200);  // where the drag began
    EXPECT_EQ(ed().images[0].y, 300);
    EXPECT_FALSE(ed().images[0].removeOnDrop);
}

TEST_F(ViewTest, LockedImagesTakeThePressAndDoubleTouchOpensProperties) {
    Place(100, 100, 100, 100);
    ed().lock = true;
    EXPECT_TRUE(Press(150, 150));
    EXPECT_EQ(view_.TouchedItem(), 0);
    MoveTo(400, 400);
    EXPECT_EQ(ed().images[0].x, 100);
    Release();
    EXPECT_EQ(view_.PropertiesIndex(), -1);
    EXPECT_TRUE(Press(150, 150, true));
    EXPECT_EQ(view_.PropertiesIndex(), 0);
    // The hit test is strict: the image's own edge is outside.
    EXPECT_FALSE(Press(100, 150));
}

TEST_F(ViewTest, ScrollToNextImageStopsFiftyPixelsBelowTheTop) {
    Place(0, 0, 50, 50);
    Place(0, 2000, 50, 50);
    Place(0, 5000, 50, 50);
    view_.Draw();
    view_.ScrollToNextImage(0, false);
    EXPECT_EQ(ed().vscroll, 50 - 2000);
    EXPECT_EQ(ed().targetFrames, 3);
    view_.ScrollToNextImage(ed().vscroll, false);
    EXPECT_EQ(ed().vscroll, 50 - 5000);
    view_.ScrollToNextImage(ed().vscroll, false);  // nothing further down
    EXPECT_EQ(ed().vscroll, 50 - 5000);
    view_.ScrollToNextImage(ed().vscroll, true);
    EXPECT_EQ(ed().vscroll, 50 - 2000);
    view_.ScrollToNextImage(ed().vscroll, true);
    EXPECT_EQ(ed().vscroll, 0);
    for (int i = 0; i < 3; ++i) view_.Tick();
    EXPECT_EQ(ed().targetFrames, 0);
}

TEST_F(ViewTest, SettingsCloseRescalesAndNests) {
    Place(600, 600, 100, 100);
    Place(0, 0, 100, 100);
    view_.ApplySettings();
    EXPECT_EQ(ed().images[0].x, 0);
    EXPECT_EQ(ed().images[0].y, 0);
    EXPECT_EQ(ed().images[1].x, 111);  // the first image is 100.11 mm wide, then 10 mm of gap
    EXPECT_EQ(ed().images[1].y, 0);
    ed().Undo().Undo();  // one step
    EXPECT_EQ(ed().images[0].x, 600);
    EXPECT_EQ(ed().images[1].x, 0);
}

}  // namespace
}  // namespace etest
