// Automatic nesting: known placements, seeded random sets checked for overlap and width, and
// re-nesting as one undo step with one redraw.
#include <random>
#include <vector>

#include "editor_fixture.h"
#include "operator/undo_stack.h"

namespace etest {
namespace {

class NestTest : public EditorTest {
  protected:
    // An image of w x h px (its extent) at (x, y); no image file behind it.
    void Put(int x, int y, int w, int h) {
        PlacedImage e;
        e.x = x;
        e.y = y;
        e.w = e.repeatWidthPx = w;
        e.h = e.repeatLengthPx = h;
        ed_.images.push_back(e);
    }
    std::pair<int, int> Nest(double w, double h) {
        const auto at = ed_.NestImage(w, h);
        return at ? std::make_pair(int(at->first), int(at->second)) : std::make_pair(-1, -1);
    }
    // No two images share an area (touching is allowed); everything inside the width.
    void CheckPlacement() {
        const auto& v = ed_.images;
        for (std::size_t i = 0; i < v.size(); ++i) {
            ASSERT_GE(v[i].x, 0);
            ASSERT_GE(v[i].y, 0);
            ASSERT_LE(v[i].x + v[i].w, ed_.width) << "image " << i;
            for (std::size_t j = 0; j < i; ++j) {
                const auto& a = v[i];
                const auto& b = v[j];
                const bool apart =
                    a.x >= b.x + b.w || b.x >= a.x + a.w || a.y >= b.y + b.h || b.y >= a.y + a.h;
                ASSERT_TRUE(apart) << "images " << j << " and " << i;
            }
        }
    }
};

TEST_F(NestTest, PlacesNextToWhatIsThere) {
    EXPECT_EQ(Nest(100, 50), std::make_pair(0, 0));  // empty editor
    Put(0, 0, 100, 50);
    EXPECT_EQ(Nest(100, 50), std::make_pair(110, 0));
    Geometry(205);
    EXPECT_EQ(Nest(100, 50), std::make_pair(0, 60));
    Geometry(206);  // exactly enough for both and the gap
    EXPECT_EQ(Nest(96, 50), std::make_pair(110, 0));
    EXPECT_EQ(Nest(207, 5), std::make_pair(-1, -1));  // wider than the area
}

TEST_F(NestTest, SpacingLargerThanTheImageIsAPitch) {
    host_.sx = 150;
    Put(0, 0, 100, 50);
    EXPECT_EQ(Nest(100, 50), std::make_pair(150, 0));
}

TEST_F(NestTest, NestsBesideTheImagesOfTheRowAbove) {
    Geometry(315);
    const int sizes[][2] = {{100, 50}, {100, 80}, {100, 30}, {100, 30}};
    for (const auto& s : sizes) {
        const auto [x, y] = Nest(s[0], s[1]);
        Put(x, y, s[0], s[1]);
    }
    EXPECT_EQ(ed_.images[1].x, 110);
    EXPECT_EQ(ed_.images[2].y, 60);
    CheckPlacement();
}

// Where the candidates lie: the left edge a gap below an image's top (not level with it), and
// a gap right of the left edge of an image whose span holds the top (0 Y spacing: an image
// ending just where the row starts).
TEST_F(NestTest, CandidatesAtTheLeftEdgeAndAGapRightOfAnImage) {
    struct Placed {
        int x, y, w, h;
    };
    struct Case {
        const char* what;
        int width, sx, sy;
        std::vector<Placed> placed;
        int w, h;
        std::pair<int, int> at;
    } cases[] = {
        {"left edge below the top", 1000, 10, 10, {{200, 0, 100, 50}}, 50, 50, {310, 0}},
        {"a gap right of an image's left edge",
         1000,
         10,
         0,
         {{0, 0, 955, 50}, {400, 50, 100, 50}, {0, 80, 5, 20}},
         40,
         40,
         {10, 50}},
        // The gap comes from the candidates alone: the left edge below B's bottom touches C.
        {"touching the image above",
         315,
         10,
         10,
         {{0, 0, 100, 50}, {110, 0, 100, 80}, {0, 60, 100, 30}},
         100,
         30,
         {0, 90}},
        // Level with C, right of A's left edge by C's own width and gap (not A's).
        {"right of an image by the width of the one level with it",
         400,
         10,
         10,
         {{0, 0, 20, 100}, {30, 0, 370, 45}, {100, 50, 200, 60}},
         40,
         20,
         {40, 50}},
        // Level with C are the images whose top lies at most C's own length above C's top: A,
        // taller, does not count (right of A would be (20, 50)).
        {"the row reaches C's length above its top",
         400,
         0,
         0,
         {{0, 0, 20, 100}, {25, 0, 375, 50}, {100, 50, 200, 20}},
         40,
         20,
         {25, 50}},
    };
    for (const Case& c : cases) {
        ed_.images.clear();
        Geometry(c.width);
        host_.sx = c.sx;
        host_.sy = c.sy;
        for (const Placed& p : c.placed) Put(p.x, p.y, p.w, p.h);
        EXPECT_EQ(Nest(c.w, c.h), c.at) << c.what;
    }
}

// Seeded sets: uniform, equal, tall-and-short, tiny, pitch spacing; every one placed without
// overlap, inside the width.
TEST_F(NestTest, SeededSetsNeitherOverlapNorLeaveTheWidth) {
    struct Set {
        const char* what;
        int minSide, maxSide, spacing, count;
    } sets[] = {{"uniform", 40, 300, 10, 64},
                {"equal", 100, 100, 10, 40},
                {"tall and short", 20, 400, 10, 48},
                {"tiny", 1, 5, 2, 128},
                {"pitch", 5, 30, 60, 64}};
    for (const Set& s : sets) {
        SCOPED_TRACE(s.what);
        ed_.images.clear();
        Geometry(914);
        host_.sx = host_.sy = s.spacing;
        std::mt19937 rng(1234);
        std::uniform_int_distribution<int> side(s.minSide, s.maxSide);
        for (int i = 0; i < s.count; ++i) {
            const int w = side(rng), h = side(rng);
            const auto [x, y] = Nest(w, h);
            ASSERT_GE(x, 0);
            Put(x, y, w, h);
        }
        CheckPlacement();
        // Re-nesting the same set keeps the same guarantees.
        for (auto& e : ed_.images) e.x = e.y = 0;
        ed_.NestAllImages();
        CheckPlacement();
    }
}

TEST_F(NestTest, NestAllIsOneUndoStepAndOneRedraw) {
    Put(500, 500, 100, 50);
    Put(0, 0, 100, 50);
    Put(220, 0, 50, 50);  // already where nesting puts it once the others moved
    const int redraws = host_.redraws;
    ed_.NestAllImages();
    EXPECT_EQ(host_.redraws, redraws + 1);
    EXPECT_EQ(ed_.images[0].x, 0);
    EXPECT_EQ(ed_.images[0].y, 0);
    EXPECT_EQ(ed_.images[1].x, 110);
    const std::size_t moved = ed_.Undo().UndoSize();
    EXPECT_EQ(moved, 2u);  // the third did not move: no record
    ed_.Undo().Undo();
    EXPECT_EQ(ed_.images[0].x, 500);
    EXPECT_EQ(ed_.images[1].x, 0);
    EXPECT_FALSE(ed_.Undo().CanUndo());
}

TEST_F(NestTest, LongRepeatsComputeWithoutOverflow) {
    PlacedImage e;
    e.w = e.h = 10;
    e.repeatLength = 3'000'000;  // mm at 1 mm/px: beyond 32-bit thousandths
    e.repeatLengthPx = 3'000'000;
    ed_.images.push_back(e);
    const auto [x, y] = Nest(10, 10);
    EXPECT_EQ(x, 10);  // a gap right of its left edge: touching it
    EXPECT_EQ(y, 0);
    const auto below = Nest(995, 10);
    EXPECT_EQ(below, std::make_pair(0, 3'000'010));
}

// An image wider than the media has no place: it stays where it was (at (0, 0) it would lie on
// the first image), and the images after it keep off it.
TEST_F(NestTest, ImageWithoutAPlaceStaysAndLaterOnesAvoidIt) {
    Geometry(300);
    Put(200, 200, 100, 50);
    Put(0, 60, 320, 40);  // wider than the media
    Put(250, 0, 100, 50);
    ed_.NestAllImages();
    EXPECT_EQ(ed_.images[0].x, 0);
    EXPECT_EQ(ed_.images[0].y, 0);
    EXPECT_EQ(ed_.images[1].x, 0);
    EXPECT_EQ(ed_.images[1].y, 60);
    EXPECT_EQ(ed_.images[2].x, 110);
    EXPECT_EQ(ed_.images[2].y, 0);
    Put(0, 0, 250, 20);
    EXPECT_EQ(Nest(250, 20), std::make_pair(0, 110));  // below the wide one, not onto it
}

// Kept images (wider than the media) come anywhere in the order: every image placed keeps off
// them, also the images placed before them. The first set is the field case: image 1 landed
// exactly on image 2.
TEST_F(NestTest, ImagesPlacedBeforeAKeptImageKeepOffItToo) {
    struct Img {
        int x, y, w, h;
    };
    struct Set {
        const char* what;
        int width, media;
        std::vector<Img> images;
    };
    const std::vector<Set> sets = {
        {"field case", 914, 800, {{0, 0, 457, 114}, {468, 0, 457, 114}, {0, 126, 1028, 228}}},
        {"kept first", 914, 800, {{0, 40, 1000, 100}, {0, 0, 300, 100}, {0, 0, 300, 100}, {0, 0, 500, 60}}},
        {"two kept, the row between them", 600, 600,
         {{0, 0, 200, 50}, {300, 0, 200, 50}, {0, 0, 250, 80}, {0, 61, 700, 30}, {0, 150, 640, 40}}},
        {"many small before a kept one", 500, 500,
         {{0, 0, 90, 40}, {0, 0, 90, 40}, {0, 0, 90, 40}, {0, 0, 90, 40}, {0, 0, 90, 40}, {0, 0, 90, 40},
          {0, 0, 90, 40}, {0, 45, 520, 100}}},
    };
    for (const Set& s : sets) {
        SCOPED_TRACE(s.what);
        ed_.images.clear();
        Geometry(s.width);
        host_.media = s.media;
        ed_.SetScale(double(s.media) / s.width);
        for (const Img& i : s.images) Put(i.x, i.y, i.w, i.h);
        ed_.NestAllImages();
        const auto& v = ed_.images;
        for (std::size_t i = 0; i < v.size(); ++i) {
            const bool kept = s.images[i].w > s.width;
            if (kept) {
                EXPECT_EQ(v[i].x, s.images[i].x) << "kept image " << i << " moved";
                EXPECT_EQ(v[i].y, s.images[i].y) << "kept image " << i << " moved";
            } else {
                EXPECT_LE(v[i].x + v[i].w, ed_.width) << "image " << i;
            }
            for (std::size_t j = 0; j < i; ++j) {
                const auto& a = v[i];
                const auto& b = v[j];
                if (s.images[i].w > s.width && s.images[j].w > s.width) continue;  // neither was placed
                EXPECT_TRUE(a.x >= b.x + b.w || b.x >= a.x + a.w || a.y >= b.y + b.h || b.y >= a.y + a.h)
                    << "images " << j << " (" << b.x << "," << b.y << ") and " << i << " (" << a.x << ","
                    << a.y << ") overlap";
            }
        }
    }
}

}  // namespace
}  // namespace etest
