// The image-properties page's arithmetic: repeats, tiles, steps and fractions, the unit switch,
// and what Close writes back.
#include "editor_fixture.h"
#include "operator/layout_pages.h"
#include "operator/undo_stack.h"
#include "printserver/vn_parm_ids.h"

namespace etest {
namespace {

// A 200 mm x 100 mm image of 4724 x 2362 dots at x = 0 in a 500 mm editor of 500 px.
ImagePropertiesForm Form(int layoutUnit = 1, int repeatUnit = 0) {
    // The fixture keeps the image's millimetres, pixels and dots side by side, so that a change to
    // one field can be checked against the others it recomputes.
    ImagePropertiesForm f;
    f.u = ImagePropertiesForm::Unit(layoutUnit, repeatUnit);
    // Metres apply only when the layout unit is not zero (inches) and the repeat unit is 1.
    f.metres = layoutUnit != 0 && repeatUnit == 1;
    f.scale = 1;
    f.editorWidth = 500;
    f.imageX = 0;
    f.widthPx = 200;
    f.heightPx = 100;
    f.widthMm = 200;
    f.lengthMm = 100;
    f.widthDots = 1000;
    f.heightDots = 600;
    // The repeat starts as one tile, held in the repeat unit: 200 mm is 0.2 with u = 1000 and 200
    // / 25.4 in inches.
    f.repeatX = 200 / f.u;
    f.repeatY = 100 / f.u;
    return f;
}

TEST(ImagePropertiesForm, FieldsFollowEachOther) {
    struct Case {
        const char* what;
        int layoutUnit, repeatUnit;
        int id;
        double set;  // the typed value (or chosen index)
        // A zero in tilesX or tilesY means that value is not checked.
        double repeatX, repeatY, tilesX, tilesY;
        int stepX, stepY, fractionX, fractionY;
    } cases[] = {
        {"tiling X limited by the editor", 1, 0, VN_PARM_REP_X_N, 3, 500, 100, 3, 0, 0, 0, 5, 0},
        {"tiling X in metres", 1, 1, VN_PARM_REP_X_N, 3, 0.5, 0.1, 3, 0, 0, 0, 5, 0},
        {"tiling X in inches", 0, 0, VN_PARM_REP_X_N, 2, 400 / 25.4, 100 / 25.4, 2, 0, 0, 0, 5, 0},
        {"tiling Y", 1, 0, VN_PARM_REP_Y_N, 4, 200, 400, 0, 4, 0, 0, 5, 0},
        {"X repeat gives tiles", 1, 0, VN_PARM_REP_X, 300, 300, 100, 1.5, 0, 0, 0, 5, 0},
        {"Y repeat in metres", 1, 1, VN_PARM_REP_Y, 0.25, 0.2, 0.25, 0, 2.5, 0, 0, 5, 0},
        {"step X", 1, 0, VN_PARM_STEP_X, 250, 200, 100, 0, 0, 250, 0, 3, 0},
        {"step X of 0 keeps the fraction", 1, 0, VN_PARM_STEP_X, 0, 200, 100, 0, 0, 0, 0, 5, 0},
        {"step X of 100 is <Other>", 1, 0, VN_PARM_STEP_X, 100, 200, 100, 0, 0, 100, 0, 8, 0},
        {"fraction X 1/2", 1, 0, VN_PARM_STEP_X_N, 1, 200, 100, 0, 0, 500, 0, 1, 0},
        {"fraction X <Other> is a ninth", 1, 0, VN_PARM_STEP_X_N, 8, 200, 100, 0, 0, 111, 0, 8, 0},
        {"fraction Y clears step X", 1, 0, VN_PARM_STEP_Y_N, 2, 200, 100, 0, 0, 0, 200, 0, 2},
        {"fraction X 0 clears the step", 1, 0, VN_PARM_STEP_X_N, 0, 200, 100, 0, 0, 0, 0, 0, 0},
    };
    // The rows show a fraction index n standing for 1/(n + 1) of the dots, with 8 for <Other>. For
    // example, step X 250 of 1000 dots gives 3, fraction Y 2 gives 600 / 3 = 200, and a ninth of
    // 1000 truncates to 111. Three tiles of 200 mm would be 600, but the repeat stops at the 500
    // mm editor.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ImagePropertiesForm f = Form(c.layoutUnit, c.repeatUnit);
        // A fraction left set beforehand shows whether each change keeps it or replaces it.
        f.fractionX = 5;  // as an earlier choice left it
        // Step X is set so the fraction-Y row can show it being cleared.
        if (c.id == VN_PARM_STEP_Y_N) f.stepX = 123;
        switch (c.id) {
            case VN_PARM_REP_X:
                f.repeatX = c.set;
                break;
            case VN_PARM_REP_Y:
                f.repeatY = c.set;
                break;
            case VN_PARM_REP_X_N:
                f.tilesX = c.set;
                break;
            case VN_PARM_REP_Y_N:
                f.tilesY = c.set;
                break;
            case VN_PARM_STEP_X:
                f.stepX = static_cast<int>(c.set);
                break;
            default:
                break;
        }
        if (c.id == VN_PARM_STEP_X) f.stepY = 77;  // a step runs one way only
        // The typed value is passed as an int, which is the chosen index for the _N fields.
        f.Changed(c.id, static_cast<int>(c.set));
        EXPECT_NEAR(f.repeatX, c.repeatX, 1e-9);
        EXPECT_NEAR(f.repeatY, c.repeatY, 1e-9);
        if (c.tilesX != 0) EXPECT_NEAR(f.tilesX, c.tilesX, 1e-9);
        if (c.tilesY != 0) EXPECT_NEAR(f.tilesY, c.tilesY, 1e-9);
        EXPECT_EQ(f.stepX, c.stepX);
        if (c.id == VN_PARM_STEP_X && c.set == 0) {
            EXPECT_EQ(f.stepY, 77);  // nothing typed, nothing cleared
        } else {
            EXPECT_EQ(f.stepY, c.stepY);
        }
        EXPECT_EQ(f.fractionX, c.fractionX);
        EXPECT_EQ(f.fractionY, c.fractionY);
    }
}

TEST(ImagePropertiesForm, RepeatUnitSwitchesBothWays) {
    ImagePropertiesForm f = Form(1, 0);
    f.repeatX = 1500;
    f.Changed(VN_PARM_REPEAT_UNIT, 1);
    // 1500 mm becomes 1.5 once the repeat unit switches to metres.
    EXPECT_NEAR(f.repeatX, 1.5, 1e-12);
    EXPECT_EQ(f.u, 1000);
    f.Changed(VN_PARM_REPEAT_UNIT, 0);
    EXPECT_NEAR(f.repeatX, 1500, 1e-9);
    // A step of zero, or a step larger than the width, has no fraction.
    EXPECT_EQ(ImagePropertiesForm::Fraction(1000, 0), 0);
    EXPECT_EQ(ImagePropertiesForm::Fraction(1000, 2000), 0);
}

TEST_F(EditorTest, PropertiesOpenAndCloseWithOneUndoStep) {
    ASSERT_TRUE(ed_.AddImageAtEnd(MakeImage(Header(2400, 1200)), false));  // 101.6 x 50.8 mm
    ed_.unit = 0;  // inches: the repeat goes through 25.4 and back
    PlacedImage& e = ed_.images[0];
    ImagePropertiesForm f;
    f.Open(ed_, e);
    // Apply reports whether anything changed, so an unchanged close records no undo step.
    EXPECT_FALSE(f.Apply(e));  // unchanged: nothing to record
    f.tilesX = 2;
    f.Changed(VN_PARM_REP_X_N);
    f.stepY = 300;
    f.Changed(VN_PARM_STEP_Y);
    const PlacedImage before = e;
    ASSERT_TRUE(f.Apply(e));
    // Two 101.6 mm tiles give 203.2 mm. The extra 0.2 comes from the round trip through 25.4, and
    // only whole millimetres are written back.
    EXPECT_DOUBLE_EQ(e.repeatWidth, 203.0);  // whole millimetres of two tiles
    EXPECT_EQ(e.repeatWidthPx, 203);
    EXPECT_EQ(e.stepY, 300);
    // 1200 dots over a step of 300 is a quarter, which is index 3.
    EXPECT_EQ(f.fractionY, 3);
    // The snapshot taken before Apply is what undo swaps back into the image.
    ed_.Undo().Push(std::make_unique<UndoAction_ImageProperties>(0, before));
    ed_.Undo().Undo();
    EXPECT_EQ(e.repeatWidth, before.repeatWidth);
    EXPECT_EQ(e.stepY, 0);
}

}  // namespace
}  // namespace etest
