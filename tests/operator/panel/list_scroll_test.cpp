// The list scroll state: rubber band past the ends, spring-back at release, visible rows.
#include "operator/list_scroll.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* what;
    int visible, pitch, count, offset, drag;
    int wantOffset, wantDrag, wantFirst, wantLast;
};

}  // namespace

TEST(ListScroll, DragAndSpringBackTable) {
    // 500 px area: 20 rows of 50 px are 1000 px (long), 4 rows are 200 px (short).
    const Case cases[] = {
        {"empty list: nothing to show", 500, 50, 0, 0, 0, 0, 0, 0, 0},
        {"empty list: release springs back", 500, 50, 0, -40, 0, 0, 0, 0, 0},
        {"short list pulled up by 100 resists", 500, 50, 4, 0, -100, 0, -25, 0, 4},
        {"short list released below springs back", 500, 50, 4, -120, 0, 0, 0, 0, 4},
        {"long list pulled down by 100 at the top", 500, 50, 20, 0, 100, 0, 25, 0, 11},
        {"long list dragged inside its range", 500, 50, 20, -100, -60, -100, -60, 3, 14},
        {"long list released past the top", 500, 50, 20, 80, 0, 0, 0, 0, 11},
        {"long list released past the bottom rests on the last row", 500, 50, 20, -700, 0, -500, 0, 10, 20},
        {"long list pulled past the bottom resists", 500, 50, 20, -500, -100, -500, -25, 10, 20},
        {"offset inside its range is kept", 500, 50, 20, -275, 0, -275, 0, 5, 16},
    };
    for (const Case& c : cases) {
        ListScroll s;
        s.Set(100, c.visible, c.pitch, c.count);
        s.offset = c.offset;
        s.Update(c.drag);
        EXPECT_EQ(s.offset, c.wantOffset) << c.what;
        EXPECT_EQ(s.drag, c.wantDrag) << c.what;
        EXPECT_EQ(s.first, c.wantFirst) << c.what;
        EXPECT_EQ(s.last, c.wantLast) << c.what;
    }
}

TEST(ListScroll, SetKeepsPitchAndCountOnNegativeAndZeroPitchLeavesRows) {
    ListScroll s;
    s.Set(10, 300, 30, 50);
    EXPECT_EQ(s.last, 11);  // ten rows fit, and one more for a partly shown row
    s.Set(20, 300, -1, -1);
    EXPECT_EQ(s.origin, 20);
    EXPECT_EQ(s.pitch, 30);
    EXPECT_EQ(s.count, 50);

    ListScroll z;
    z.first = 3;
    z.last = 7;
    z.Set(0, 300, 0, 10);
    EXPECT_EQ(z.first, 3);
    EXPECT_EQ(z.last, 7);
}

TEST(ListScroll, ScrollToEndAndCommittedDrag) {
    ListScroll s;
    s.Set(0, 500, 50, 20);
    s.ScrollToEnd();
    EXPECT_EQ(s.offset, -500);
    EXPECT_EQ(s.first, 10);
    EXPECT_EQ(s.last, 20);

    ListScroll shortList;
    shortList.Set(0, 500, 50, 4);
    shortList.ScrollToEnd();
    EXPECT_EQ(shortList.offset, 0);

    // A release commits the drag: offset += drag, then the spring-back.
    s.offset = -100;
    s.Update(-900);  // far past the bottom: bent
    EXPECT_GT(s.drag, -900);
    s.offset += s.drag;
    s.Update(0);
    EXPECT_EQ(s.offset, -500);

    // A huge queue's content length does not wrap.
    ListScroll big;
    big.Set(0, 500, 100000, 100000);
    big.offset = -2000000000;
    big.Update(0);
    EXPECT_EQ(big.offset, -2000000000);
    EXPECT_EQ(big.first, 20000);
}
