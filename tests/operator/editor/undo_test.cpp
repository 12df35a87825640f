// The undo stack: groups, bounds, the redo future, and actions that no longer apply.
#include <filesystem>

#include "editor_fixture.h"
#include "operator/undo_stack.h"

namespace etest {
namespace {

class UndoTest : public EditorTest {
  protected:
    // Images placed at known positions, without undo records.
    void Place(int n) {
        for (int i = 0; i < n; ++i) {
            names.push_back(MakeImage(Header(600, 600)));
            ASSERT_TRUE(
                ed_.AddImage(i, PlacementDots{names.back(), 0, 0, 0, 0, std::make_pair(i * 3000, 0)}));
        }
    }
    void Move(int i, int x, int y) {
        ed_.Undo().Push(std::make_unique<UndoAction_ImageProperties>(i, ed_.images[i]));
        ed_.images[i].x = x;
        ed_.images[i].y = y;
    }
    std::vector<std::string> names;
};

TEST_F(UndoTest, UndoAndRedoFollowGroupsAndBounds) {
    UndoStack& u = ed_.Undo();
    u.Undo();
    u.Redo();
    EXPECT_FALSE(u.CanUndo());
    EXPECT_FALSE(u.CanRedo());
    Place(3);
    Move(0, 5, 5);
    Move(1, 6, 6);  // two ungrouped steps
    {
        UndoGroup g(u);
        Move(0, 7, 7);
        Move(2, 8, 8);
    }
    u.Undo();  // the group at once
    EXPECT_EQ(ed_.images[0].x, 5);
    EXPECT_EQ(ed_.images[2].x, 254);
    u.Undo();
    EXPECT_EQ(ed_.images[1].x, 127);
    EXPECT_EQ(ed_.images[0].x, 5);
    u.Undo();
    EXPECT_EQ(ed_.images[0].x, 0);
    EXPECT_FALSE(u.CanUndo());
    u.Redo();
    u.Redo();
    u.Redo();
    EXPECT_EQ(ed_.images[0].x, 7);
    EXPECT_EQ(ed_.images[2].x, 8);
    u.Undo();
    ASSERT_TRUE(u.CanRedo());
    Move(1, 1, 1);  // a new step discards the redo future
    EXPECT_FALSE(u.CanRedo());
    EXPECT_EQ(u.UndoSize(), 3u);
}

TEST_F(UndoTest, PropertiesSwapExactlyBothWays) {
    Place(1);
    PlacedImage before = ed_.images[0];
    ed_.Undo().Push(std::make_unique<UndoAction_ImageProperties>(0, before));
    PlacedImage& e = ed_.images[0];
    e.x = 40;
    e.repeatWidth = 1.0 / 3.0;
    e.repeatWidthPx = 333;
    e.stepY = 17;
    const PlacedImage after = e;
    ed_.Undo().Undo();
    EXPECT_EQ(e.x, before.x);
    EXPECT_EQ(e.repeatWidth, before.repeatWidth);
    EXPECT_EQ(e.repeatWidthPx, before.repeatWidthPx);
    EXPECT_EQ(e.stepY, before.stepY);
    ed_.Undo().Redo();
    EXPECT_EQ(e.x, after.x);
    EXPECT_EQ(e.repeatWidth, after.repeatWidth);  // exact
    EXPECT_EQ(e.stepY, 17);
}

// An image whose files went away cannot come back: its action and the rest of its group are
// dropped, and a later redo never removes another image in its place.
TEST_F(UndoTest, ActionsThatNoLongerApplyAreDropped) {
    Place(3);
    ed_.ClearLayout();  // Remove(2), Remove(1), Remove(0), name
    std::filesystem::remove(Store() / "source" / (names[1] + ".image"));
    ed_.Undo().Undo();
    // The name and image 0 came back; image 1 failed, so image 2 was not re-added either.
    EXPECT_EQ(ed_.Count(), 1);
    EXPECT_FALSE(ed_.Undo().CanUndo());
    ed_.Undo().Redo();  // redo the part that was applied
    EXPECT_EQ(ed_.Count(), 0);

    // A properties step whose index went stale is dropped.
    Place(2);
    Move(1, 9, 9);
    ed_.RemoveImage(1);
    ed_.Undo().Undo();
    EXPECT_EQ(ed_.images[0].x, 0);
    EXPECT_FALSE(ed_.Undo().CanRedo());

    // Undo of an add removes the last image; with none left the step is dropped.
    ed_.Undo().Push(std::make_unique<UndoAction_AddImage>(PlacementDots{names[0]}));
    ed_.RemoveImage(0);
    ed_.Undo().Undo();
    EXPECT_FALSE(ed_.Undo().CanRedo());
}

TEST_F(UndoTest, GroupsRefreshThePageOnce) {
    Place(4);
    const int before = host_.refreshes;
    {
        UndoGroup g(ed_.Undo());
        for (int i = 0; i < 4; ++i) Move(i, i, 100);
    }
    EXPECT_EQ(host_.refreshes, before + 1);
}

}  // namespace
}  // namespace etest
