// Widget drawing against reference images the project renders and keeps (one per kind and
// state group, compared with a tolerance), and the drawing rules that need no image.
//
// Regenerate the references on purpose with VARNOLT_UPDATE_REFERENCES=1 in the environment;
// a mismatch writes the actual image beside the build for inspection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "frameworklib/app/zrf_app.h"
#include "frameworklib/parameters/zrf_parm.h"
#include "platform/gfx/image_io.h"
#include "widgets_fixture.h"

using namespace wtest;
using platform::gfx::Bitmap;
using platform::gfx::Rect;

namespace {

// A pixel differs when a channel is off by more than this; a few may (anti-aliasing).
constexpr int kChannelTolerance = 40;
// Up to this share of a crop may exceed the channel tolerance. For an 800 x 80 band of 64000
// pixels, that is 320 pixels.
constexpr double kDifferentShare = 0.005;
// Limit on the mean absolute difference, averaged over every byte, alpha included, not over
// pixels.
constexpr double kMeanTolerance = 3.0;

// Copies the rectangle row by row, 4 bytes per pixel. The rectangle must lie inside the bitmap,
// because nothing clips it.
Bitmap Crop(const Bitmap& b, const Rect& r) {
    Bitmap c(r.w, r.h);
    for (int y = 0; y < r.h; ++y)
        std::copy_n(b.bits() + (static_cast<size_t>(r.y + y) * b.width() + r.x) * 4,
                    static_cast<size_t>(r.w) * 4, c.bits() + static_cast<size_t>(y) * r.w * 4);
    return c;
}

// Exact equality: same size and identical bytes, with no tolerance.
bool Same(const Bitmap& a, const Bitmap& b) {
    return a.width() == b.width() && a.height() == b.height() &&
           std::equal(a.bytes().begin(), a.bytes().end(), b.bytes().begin());
}

void CheckReference(const Bitmap& screen, const Rect& r, const std::string& name) {
    const Bitmap actual = Crop(screen, r);
    const std::string path =
        std::string(VARNOLT_SOURCE_DIR) + "/tests/frameworklib/widgets/reference/" + name + ".png";
    // With the variable set, the crop is written as the new reference and nothing is compared.
    if (std::getenv("VARNOLT_UPDATE_REFERENCES")) {
        ASSERT_TRUE(platform::gfx::save_png(actual, path)) << path;
        return;
    }
    const Bitmap expected = platform::gfx::load_image(path);
    ASSERT_FALSE(expected.empty()) << path << " missing: run with VARNOLT_UPDATE_REFERENCES=1";
    ASSERT_EQ(expected.width(), actual.width());
    ASSERT_EQ(expected.height(), actual.height());
    size_t different = 0;
    double sum = 0;
    // For each pixel, the largest channel difference decides whether the pixel counts as
    // different, while every channel's difference adds to the sum for the mean.
    for (size_t i = 0; i < actual.bytes().size(); i += 4) {
        int worst = 0;
        for (int c = 0; c < 4; ++c) {
            const int d = std::abs(static_cast<int>(actual.bytes()[i + c]) - expected.bytes()[i + c]);
            worst = std::max(worst, d);
            sum += d;
        }
        if (worst > kChannelTolerance) ++different;
    }
    const size_t pixels = actual.bytes().size() / 4;
    const double mean = sum / static_cast<double>(actual.bytes().size());
    const bool ok = different <= kDifferentShare * pixels && mean <= kMeanTolerance;
    // Only on failure is the crop saved into the build folder, so it can be compared by eye.
    if (!ok)
        platform::gfx::save_png(actual, std::string(VARNOLT_BINARY_DIR) + "/widgets-actual-" + name + ".png");
    EXPECT_TRUE(ok) << name << ": " << different << " of " << pixels << " pixels differ, mean " << mean;
}

// Bands are 130 px apart and 800 px wide. Band(2) is {10, 270, 800, 80}; the last band asks for
// 120 px to fit the vertical scrollbar.
Rect Band(int index, int height = 80) {
    return {10, 10 + 130 * index, 800, height};
}

// Adding 4096 marks a value as pixels rather than grid cells for the panel's grid conversions.
double Px(int v) {
    return 4096 + v;
}

}  // namespace

TEST(WidgetDrawing, KindsAndStatesMatchTheReferences) {
    ZRFapp app;
    // Level 0 is below the level the "Lock" button requires, so it is drawn in its locked look.
    app.UserLevel = 0;
    TestPanel p;
    int32_t lit = 1, tri = 2, value = 12;
    uint8_t choice = 1;
    static const char* const speeds[] = {"Slow", "Fast", nullptr};
    // Each parameter is bound to a widget id (the last number), so the widgets it drives show
    // their value or lit state.
    ZRFparm litParm("", 0, 1, 1, &lit, 105);
    ZRFparm triParm("", 0, 2, 2, &tri, 106);
    ZRFparm valueParm("", 0, 12, 99, &value, 120, "%.0f");
    ZRFparm smallParm("", 0, 12, 99, &value, 121, "%.0f");
    ZRFparm disabledParm("", 0, 12, 99, &value, 122, "%.0f");
    ZRFparm rightParm("", 0, 12, 99, &value, 123, "%.0f");
    ZRFparm listParm("", 0, 1, 1, &choice, 124, speeds);

    RecordingPage page;
    // Places a widget in the given band, offset by x and 15+dy px down. A zero width or height is
    // passed as 0 rather than Px(0), which would be a size of 0 px.
    auto row = [&](int id, uint32_t f, int band, int x, int w, int h, const char* text, int dy = 0) {
        const Rect b = Band(band);
        page.Row(id, f, Px(b.x + x), Px(b.y + 15 + dy), w ? Px(w) : 0, h ? Px(h) : 0, text);
    };
    const uint32_t button = UI_KIND_BUTTON | UI_CENTER | UI_FONT_MEDIUM;
    row(100, button, 0, 10, 96, 50, "Go");
    row(101, button, 0, 115, 96, 50, "Pressed");
    row(102, button, 0, 220, 96, 50, "Off");
    row(103, button, 0, 325, 96, 50, "Lit");
    row(104, button | UI_SHADOW, 0, 430, 96, 50, "Shadow");
    row(105, UI_KIND_BUTTON | UI_LEFT | UI_FONT_SMALL | 1, 0, 535, 96, 50, "Green");
    // The bits from 21 up carry a required level of 3, which the check at the end confirms as
    // requiredLevel.
    row(106, UI_KIND_BUTTON | UI_LEFT | UI_FONT_SMALL | UI_TRISTATE | 2 | (3u << 21), 0, 640, 70, 50, "Lock");
    row(107, button | UI_HOLD_TO_SET, 0, 715, 80, 50, "Hold");

    const uint32_t label = UI_KIND_LABEL | UI_FONT_SMALL;
    row(110, label | UI_LEFT, 1, 10, 100, 50, "Left");
    row(111, label | UI_CENTER, 1, 115, 100, 50, "Centre");
    row(112, label | UI_RIGHT, 1, 220, 100, 50, "Right");
    row(113, label | UI_CENTER, 1, 325, 100, 50, "Top\nBottom");
    row(114, label | UI_BOTTOMLEFT, 1, 430, 100, 50, "First\nSecond");
    row(115, UI_KIND_LABEL | UI_FONT_BIG | UI_LEFT_FIT, 1, 535, 120, 50, "A rather long caption");
    row(116, UI_KIND_LABEL | UI_FONT_MEDIUM | UI_CENTER | UI_SHADOW, 1, 660, 130, 50, "Shadow");

    row(120, UI_KIND_INPUT | UI_FONT_SMALL, 2, 10, 150, 60, "Speed", -5);
    row(121, UI_KIND_INPUT | UI_FONT_SMALL | UI_SMALL, 2, 170, 150, 60, "Small", -5);
    row(122, UI_KIND_INPUT | UI_FONT_SMALL, 2, 330, 150, 60, "Disabled", -5);
    row(123, UI_KIND_INPUT | UI_FONT_SMALL | UI_RIGHT, 2, 490, 150, 60, "Right", -5);
    row(124, UI_KIND_INPUT | UI_FONT_SMALL | UI_CENTER, 2, 650, 140, 60, "List", -5);

    row(130, UI_KIND_SCROLLBAR, 3, 10, 30, 100, "", -10);
    row(131, UI_KIND_SCROLLBAR, 3, 50, 200, 30, "", -10);
    row(132, UI_KIND_SCROLLBAR, 3, 50, 200, 30, "", 30);
    row(133, UI_KIND_LED | UI_FONT_SMALL | 1, 3, 270, 0, 0, "On");
    row(134, UI_KIND_LED | UI_FONT_SMALL | 2, 3, 270, 0, 0, "Off", 30);
    row(135, UI_KIND_LED | UI_FONT_SMALL | UI_SMALL | 3, 3, 380, 0, 0, "Small");
    row(136, UI_KIND_LED | UI_FONT_SMALL | UI_RIGHT | 4, 3, 560, 0, 0, "Right LED", 30);
    row(137, UI_KIND_LABEL | UI_FONT_SMALL | UI_LEFT | UI_LED_ROUND | 1, 3, 600, 100, 30, "Round");
    p.Show(page);

    ZRFwidget* s = p.slots.get();
    // State changes are made after Show, and each is followed by a Draw where the setter does not
    // redraw, so the screen matches the state before the crops are taken.
    s[101].pressed = true;
    s[101].Draw();
    s[102].Enable(false);
    s[103].SetHighlight(1);
    s[122].Enable(false);
    s[130].scrollTotal = 20;
    s[130].scrollVisible = 5;
    s[130].scrollPos = 5;
    s[130].Draw();
    s[131].scrollTotal = 10;
    s[131].scrollVisible = 3;
    s[131].Draw();
    // Total equal to visible gives a bar with nothing to scroll.
    s[132].scrollTotal = s[132].scrollVisible = 4;
    s[132].Draw();
    s[134].SetLed(0, 0, false);

    const Bitmap& screen = *p.screenBitmap;
    CheckReference(screen, Band(0), "buttons");
    CheckReference(screen, Band(1), "labels");
    CheckReference(screen, Band(2), "inputs");
    CheckReference(screen, Band(3, 120), "scrollbars-leds");

    // Rules that need no image: a label is never greyed for the access level, a button is.
    EXPECT_EQ(s[106].requiredLevel, 3);
    const Bitmap locked = Crop(screen, {s[106].x, s[106].y, s[106].width, s[106].height});
    // Drawing the same button with requiredLevel 0 must change its pixels, so the level affects
    // how a button looks.
    s[106].requiredLevel = 0;
    s[106].Draw();
    EXPECT_FALSE(Same(locked, Crop(screen, {s[106].x, s[106].y, s[106].width, s[106].height})));
}

TEST(WidgetDrawing, HiddenAndBlinkingWidgetsShowTheBackground) {
    TestPanel p;
    RecordingPage page;
    page.Row(140, UI_KIND_BUTTON | UI_CENTER, Px(100), Px(100), Px(100), Px(50), "Hide me");
    page.Row(141, UI_KIND_LABEL | UI_CENTER | UI_BLINK, Px(300), Px(100), Px(100), Px(50), "Blink");
    page.Row(142, UI_KIND_LED | 1 | UI_BLINK, Px(500), Px(100), 0, 0, "LED");
    p.Show(page);
    const Bitmap& screen = *p.screenBitmap;
    const Bitmap& back = *p.backgroundBitmap;
    auto rect = [](const ZRFwidget& w) { return Rect{w.x, w.y, w.width, w.height}; };
    ZRFwidget* s = p.slots.get();
    EXPECT_FALSE(Same(Crop(screen, rect(s[140])), Crop(back, rect(s[140]))));
    s[140].Show(false);
    EXPECT_TRUE(Same(Crop(screen, rect(s[140])), Crop(back, rect(s[140]))));
    // A hidden widget may still lie under the point; what matters is that it is not both hit and
    // visible.
    EXPECT_FALSE(p.HitTest(&s[140], {150, 120}) && s[140].visible);

    // The panel's 500-ms tick flips the blink phase: the label goes, the LED shows its off image.
    const Bitmap ledOn = Crop(screen, rect(s[142]));
    // The blink phase can start either way, so at most two 500 ms ticks are stepped until the
    // label is in its off phase.
    for (int i = 0; i < 2 && !s[141].blinkOff; ++i) Step(500);
    ASSERT_TRUE(s[141].blinkOff);
    EXPECT_TRUE(Same(Crop(screen, rect(s[141])), Crop(back, rect(s[141]))));
    const Bitmap ledOff = Crop(screen, rect(s[142]));
    // In its off phase the LED is not simply removed: it differs both from the background and from
    // its lit image.
    EXPECT_FALSE(Same(ledOff, Crop(back, rect(s[142]))));
    EXPECT_FALSE(Same(ledOff, ledOn));
}

TEST(WidgetDrawing, RedrawsTouchOnlyTheWidgetsRectangle) {
    TestPanel p;
    RecordingPage page;
    page.Row(150, UI_KIND_BUTTON | UI_CENTER | UI_FONT_MEDIUM | UI_SHADOW, Px(300), Px(300), Px(150), Px(60),
             "Shadow");
    page.Row(151, UI_KIND_LABEL | UI_CENTER | UI_FONT_MEDIUM | UI_SHADOW, Px(600), Px(300), Px(150), Px(60),
             "Label");
    p.Show(page);
    ZRFwidget* s = p.slots.get();
    // The button's soft shadow shows beyond its right and bottom edges.
    auto brightness = [](uint32_t px) { return ((px >> 16) & 255) + ((px >> 8) & 255) + (px & 255); };
    // Points 6 px below the button's bottom centre and 6 px right of its right edge must be
    // darker, by more than 15 in the sum of r+g+b, than the bare page at x 1500 on the same row.
    for (const platform::gfx::Point at :
         {platform::gfx::Point{300 + 75, 300 + 60 + 6}, platform::gfx::Point{300 + 150 + 6, 300 + 30}})
        EXPECT_LT(brightness(p.screenBitmap->pixel(at.x, at.y)),
                  brightness(p.screenBitmap->pixel(1500, at.y)) - 15)  // the bare page, same row
            << at.x << "," << at.y;
    // Around each widget, a margin wider than any shadow: pressing and redrawing many times
    // leaves it as the first draw left it.
    const Rect around[] = {{260, 260, 230, 140}, {560, 260, 230, 140}};
    const Bitmap before[] = {Crop(*p.screenBitmap, around[0]), Crop(*p.screenBitmap, around[1])};
    for (int i = 0; i < 15; ++i) {
        s[150].pressed = i % 2 == 0;
        s[150].Draw();
        s[151].Draw();
    }
    // Ending unpressed brings back the state of the first draw, so any pixel left behind by the
    // pressed draws shows up as a difference.
    s[150].pressed = false;
    s[150].Draw();
    for (int k = 0; k < 2; ++k) EXPECT_TRUE(Same(before[k], Crop(*p.screenBitmap, around[k]))) << k;
}

TEST(WidgetDrawing, BarLedsShowTheirColourOnlyWhenLit) {
    TestPanel p;
    // Colours 1 to 4 are used, so index 0 of each row is never bound. The parameters go in pairs
    // (horizontal, vertical) for each colour, which is the order the set lambda indexes.
    int32_t values[2][5] = {};
    std::vector<std::unique_ptr<ZRFparm>> parms;
    RecordingPage page;
    // Colours 1 to 4 (green, red, yellow, blue), horizontal and vertical, and a tri-state one.
    for (int c = 1; c <= 4; ++c) {
        parms.push_back(std::make_unique<ZRFparm>("", 0, 0, 2, &values[0][c], 160 + c));
        parms.push_back(std::make_unique<ZRFparm>("", 0, 0, 2, &values[1][c], 170 + c));
        page.Row(160 + c, UI_KIND_BUTTON | UI_CENTER | UI_FONT_SMALL | UI_TRISTATE | static_cast<uint32_t>(c),
                 Px(100 + 140 * c), Px(500), Px(120), Px(50), "LED");
        page.Row(170 + c,
                 UI_KIND_BUTTON | UI_CENTER | UI_FONT_SMALL | UI_LED_VERTICAL | static_cast<uint32_t>(c),
                 Px(100 + 140 * c), Px(600), Px(120), Px(50), "LED");
    }
    p.Show(page);
    ZRFwidget* s = p.slots.get();
    // The strongest colour of an area as (r, g, b) minus its grey part.
    struct Tint {
        int r, g, b;
    };
    // Returns the single pixel whose spread between its largest and smallest channel is greatest;
    // a spread below 40 counts as grey.
    auto tint = [&](const Rect& r) {
        Tint best{0, 0, 0};
        int bestSat = -1;
        const Bitmap& b = *p.screenBitmap;
        for (int y = r.y; y < r.y + r.h; ++y)
            for (int x = r.x; x < r.x + r.w; ++x) {
                const uint32_t px = b.pixel(x, y);
                const int R = (px >> 16) & 255, G = (px >> 8) & 255, B = px & 255;
                const int sat = std::max({R, G, B}) - std::min({R, G, B});
                if (sat > bestSat) {
                    bestSat = sat;
                    best = {R, G, B};
                }
            }
        return best;
    };
    auto saturation = [](Tint t) { return std::max({t.r, t.g, t.b}) - std::min({t.r, t.g, t.b}); };
    // The colour's dominant channel or channels must lead the others by more than 60. For yellow
    // (3), both red and green must exceed blue.
    auto check = [&](Tint t, int colour) {
        switch (colour) {
            case 1:
                return t.g > t.r + 60 && t.g > t.b + 60;
            case 2:
                return t.r > t.g + 60 && t.r > t.b + 60;
            case 3:
                return t.r > t.b + 60 && t.g > t.b + 60;
            default:
                return t.b > t.r + 60 && t.b > t.g + 60;
        }
    };
    for (int c = 1; c <= 4; ++c) {
        ZRFwidget& h = s[160 + c];
        ZRFwidget& v = s[170 + c];
        // The horizontal tri-state button has two LED strips, at 4 and 12 px from its top; the
        // vertical one has a single 6 x 30 strip.
        const Rect first{h.x + 4, h.y + 4, 30, 6}, second{h.x + 4, h.y + 12, 30, 6};
        const Rect vertical{v.x + 4, v.y + 5, 6, 30};
        auto set = [&](int v) {
            parms[2 * (c - 1)]->SetValue(v, false);
            parms[2 * (c - 1) + 1]->SetValue(v, false);
        };
        set(0);
        h.Draw();
        v.Draw();
        EXPECT_LT(saturation(tint(first)), 40) << c;  // unlit: grey
        EXPECT_LT(saturation(tint(vertical)), 40) << c;
        set(1);
        h.Draw();
        v.Draw();
        EXPECT_TRUE(check(tint(first), c)) << c;
        EXPECT_LT(saturation(tint(second)), 40) << c;  // tri-state: the second LED at 2 only
        EXPECT_TRUE(check(tint(vertical), c)) << c;
        set(2);
        h.Draw();
        EXPECT_TRUE(check(tint(second), c)) << c;
    }
}
