#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "frameworklib/ui/zrf_dc.h"
#include "frameworklib/ui/zrf_skin.h"
#include "frameworklib/ui/zrf_wnd.h"
#include "ui_fixture.h"

using platform::gfx::Bitmap;

namespace {

// A 30 x 30 frame image whose nine parts have nine different opaque colours.
Bitmap NinePartImage() {
    Bitmap b(30, 30);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 30; ++x) {
            const int col = x < 10 ? 0 : x < 20 ? 1 : 2, row = y < 10 ? 0 : y < 20 ? 1 : 2;
            b.set_pixel(x, y, 0xFF000000u | static_cast<uint32_t>(0x10 * (row * 3 + col + 1)));
        }
    return b;
}

uint32_t Part(int row, int col) {
    return 0xFF000000u | static_cast<uint32_t>(0x10 * (row * 3 + col + 1));
}

class Dc : public ::testing::Test {
  protected:
    void SetUp() override {
        uitest::Setup();
        target = Bitmap(200, 120);
        dc.SelectBitmap(&target);
    }
    Bitmap target;
    ZRFdc dc;
};

}  // namespace

TEST_F(Dc, NineSliceKeepsCornersAndStretchesEdgesAndCentre) {
    const Bitmap img = NinePartImage();
    dc.DrawFrame(5, 5, 100, 60, &img, 255);
    struct Probe {
        int x, y, row, col;
    } probes[] = {
        {5, 5, 0, 0},    {14, 14, 0, 0}, {15, 5, 0, 1},  {94, 5, 0, 1},  {95, 5, 0, 2},
        {104, 14, 0, 2}, {5, 15, 1, 0},  {5, 54, 1, 0},  {50, 30, 1, 1}, {104, 40, 1, 2},
        {5, 55, 2, 0},   {14, 64, 2, 0}, {50, 64, 2, 1}, {95, 55, 2, 2}, {104, 64, 2, 2},
    };
    for (const Probe& p : probes) EXPECT_EQ(target.pixel(p.x, p.y), Part(p.row, p.col)) << p.x << "," << p.y;
    EXPECT_EQ(target.pixel(4, 4), 0u);
    EXPECT_EQ(target.pixel(105, 65), 0u);
}

TEST_F(Dc, FrameAtItsOwnSizeCopiesOpaquelyWithNegativeAlphaAndBlendsOtherwise) {
    Bitmap img = NinePartImage();
    img.set_pixel(3, 3, 0x80102030);  // half transparent
    target.clear(0xFFFF0000);
    dc.DrawFrame(0, 0, 0, 0, &img, -1);
    EXPECT_EQ(target.pixel(3, 3), 0x80102030u);  // the bytes as they are
    target.clear(0xFFFF0000);
    dc.DrawFrame(0, 0, 30, 30, &img, 255);
    EXPECT_EQ(target.pixel(3, 3) >> 24, 0xFFu);  // blended over the red ground
    EXPECT_NEAR(static_cast<int>((target.pixel(3, 3) >> 16) & 0xFF), 0x10 + 0xFF * 0x7F / 0xFF, 2);
}

TEST_F(Dc, SmallRectanglesNeverMirrorFramePieces) {
    const Bitmap img = NinePartImage();
    dc.DrawFrame(50, 50, 12, 12, &img, 255);
    for (int y = 40; y < 75; ++y)
        for (int x = 40; x < 75; ++x) {
            const bool inside = x >= 50 && x < 62 && y >= 50 && y < 62;
            if (!inside) EXPECT_EQ(target.pixel(x, y), 0u) << x << "," << y;
        }
}

TEST_F(Dc, RectFrameLiesThreePixelsOutside) {
    ZRFskin& skin = ZRFgetSkin();
    auto saved = skin.rect[0][0];
    skin.rect[0][0] = std::make_shared<Bitmap>(uitest::Solid(30, 30, 0xFF00FF00));
    dc.DrawRectFrame(10, 10, 100, 50, 0, false);
    EXPECT_NE(target.pixel(7, 7), 0u);
    EXPECT_NE(target.pixel(112, 62), 0u);
    EXPECT_EQ(target.pixel(6, 6), 0u);
    EXPECT_EQ(target.pixel(113, 63), 0u);
    skin.rect[0][0] = saved;
}

TEST_F(Dc, ClipDifferenceLeavesTheHoleAndZeroWidthRemovesTheClip) {
    dc.SetClip(20, 20, 10, 10, ZRF_RGN_DIFF);
    dc.FillRectAlpha(0, 0, 200, 120, 255, 0, 0, 255);
    EXPECT_EQ(target.pixel(25, 25), 0u);
    EXPECT_EQ(target.pixel(10, 10), 0xFFFF0000u);
    dc.SetClip(0, 0, 0, 0, ZRF_RGN_AND);
    dc.FillRectAlpha(0, 0, 200, 120, 0, 0, 255, 255);
    EXPECT_EQ(target.pixel(25, 25), 0xFF0000FFu);
    dc.SetClip(0, 0, 50, 50, ZRF_RGN_COPY);
    dc.SetClip(40, 40, 50, 50, ZRF_RGN_AND);
    dc.FillRectAlpha(0, 0, 200, 120, 0, 255, 0, 255);
    EXPECT_EQ(target.pixel(45, 45), 0xFF00FF00u);
    EXPECT_EQ(target.pixel(30, 30), 0xFF0000FFu);
}

TEST_F(Dc, FillRectAlphaMixesWithConstantAlpha) {
    target.clear(0xFF000000);
    struct Case {
        int r, g, b, a;
    } cases[] = {{255, 255, 255, 128}, {200, 100, 0, 64}, {10, 20, 30, 255}, {255, 0, 0, 0}};
    for (const Case& c : cases) {
        target.clear(0xFF000000);
        dc.FillRectAlpha(0, 0, 10, 10, c.r, c.g, c.b, c.a);
        const uint32_t p = target.pixel(5, 5);
        EXPECT_NEAR(static_cast<int>((p >> 16) & 0xFF), c.r * c.a / 255, 1);
        EXPECT_NEAR(static_cast<int>((p >> 8) & 0xFF), c.g * c.a / 255, 1);
        EXPECT_NEAR(static_cast<int>(p & 0xFF), c.b * c.a / 255, 1);
    }
}

// ---- blur and shadows ----

TEST(Blur, BoxWidthsFollowTheThreeBoxFormula) {
    struct Case {
        int sigma, b0, b1, b2;
    } cases[] = {{0, 1, 1, 1}, {1, 1, 1, 3}, {2, 3, 3, 5}, {3, 5, 5, 7}, {5, 9, 9, 11}, {10, 19, 19, 21}};
    for (const Case& c : cases) {
        int boxes[3];
        ZRFdc::BlurBoxes(c.sigma, boxes);
        EXPECT_EQ(boxes[0], c.b0) << c.sigma;
        EXPECT_EQ(boxes[1], c.b1) << c.sigma;
        EXPECT_EQ(boxes[2], c.b2) << c.sigma;
    }
}

TEST(Blur, ImpulseRowAndIdentityAndFlatField) {
    // One row 0 0 255 0 0, sigma 1: two copies then one box of three.
    std::vector<uint8_t> data(5 * 4, 0), work;
    data[2 * 4] = 255;
    work = data;
    ZRFdc::GaussianBlur(data.data(), work.data(), 0, 0, 5, 1, 1, 0);
    const int expect[5] = {0, 85, 85, 85, 0};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(work[i * 4], expect[i]) << i;

    // A 5 x 5 impulse, sigma 1: a 3 x 3 block of 255 / 3 / 3.
    std::vector<uint8_t> square(5 * 5 * 4, 0), squareOut;
    square[(2 * 5 + 2) * 4] = 255;
    squareOut = square;
    ZRFdc::GaussianBlur(square.data(), squareOut.data(), 0, 0, 5, 5, 1, 0);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x)
            EXPECT_EQ(squareOut[(y * 5 + x) * 4], (x >= 1 && x <= 3 && y >= 1 && y <= 3) ? 28 : 0)
                << x << "," << y;

    std::mt19937 rng(7);
    std::vector<uint8_t> noise(16 * 16 * 4);
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> copy = noise, out = noise;
    ZRFdc::GaussianBlur(copy.data() + 1, out.data() + 1, 2, 2, 10, 10, 0, 16);
    for (size_t i = 1; i < noise.size(); i += 4) EXPECT_EQ(out[i], noise[i]);

    std::vector<uint8_t> flat(20 * 20 * 4, 77), flatOut = flat;
    ZRFdc::GaussianBlur(flat.data(), flatOut.data(), 3, 4, 12, 9, 4, 20);
    for (size_t i = 0; i < flatOut.size(); i += 4) EXPECT_EQ(flatOut[i], 77);
}

TEST(Blur, StaysInsideTheRectangleEvenWhenItIsSmallerThanTheRadius) {
    const int W = 12, H = 12;
    std::vector<uint8_t> data(W * H * 4), work;
    for (int i = 0; i < W * H; ++i) data[i * 4] = static_cast<uint8_t>(i % 2 ? 200 : 20);
    const std::vector<uint8_t> original = data;
    work = data;
    ZRFdc::GaussianBlur(data.data(), work.data(), 4, 5, 3, 2, 10, W);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const int v = work[(y * W + x) * 4];
            if (x >= 4 && x < 7 && y >= 5 && y < 7) {
                EXPECT_GE(v, 20);
                EXPECT_LE(v, 200);
            } else {
                EXPECT_EQ(v, original[(y * W + x) * 4]) << x << "," << y;
            }
        }
}

TEST(Blur, OneAndThreeThreadsGiveTheSameScreen) {
    const int W = 64, H = 40;
    std::mt19937 rng(3);
    std::vector<uint8_t> a(W * H * 4);
    for (auto& b : a) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> b = a;
    ZRFwnd::BlurPixels(a.data(), W, H, 5, 3, 2, 50, 30, 1);
    ZRFwnd::BlurPixels(b.data(), W, H, 5, 3, 2, 50, 30, 3);
    EXPECT_EQ(a, b);
    for (size_t i = 3; i < a.size(); i += 4) ASSERT_EQ(a[i], 255);
}

TEST(Shadow, BitmapSizeModesAndOpacity) {
    Bitmap src(4, 3);
    src.clear(0xFF102030);
    src.set_pixel(0, 0, 0x80000000);
    ZRFdc dc;
    auto s0 = dc.MakeShadowBitmap(&src, 0, 192, 0);
    ASSERT_EQ(s0->width(), 4);
    EXPECT_EQ(s0->pixel(1, 1), static_cast<uint32_t>(192 * 255 / 255) << 24);
    EXPECT_EQ(s0->pixel(0, 0), static_cast<uint32_t>(192 * 0x80 / 255) << 24);
    auto s1 = dc.MakeShadowBitmap(&src, 0, 200, 1);
    EXPECT_EQ(s1->pixel(1, 1) >> 24, static_cast<uint32_t>(200 * (0x10 + 0x20 + 0x30) / 765));
    auto s2 = dc.MakeShadowBitmap(&src, 2, 192, 7);
    EXPECT_EQ(s2->width(), 4 + 12);
    EXPECT_EQ(s2->height(), 3 + 12);
    for (int y = 0; y < s2->height(); ++y)
        for (int x = 0; x < s2->width(); ++x) EXPECT_EQ(s2->pixel(x, y), 0u);
}

TEST(Shadow, HaloIsCentredAndDropShadowShiftedByTheRadius) {
    const Bitmap src = uitest::Solid(10, 10, 0xFFFFFFFF);
    for (int offsetMode : {-1, 0}) {
        Bitmap target(120, 120);
        ZRFdc dc;
        dc.SelectBitmap(&target);
        dc.DrawShadow(50, 50, &src, 2, offsetMode, 0);
        const int c = offsetMode < 0 ? 55 : 57;  // centre of the shadow
        EXPECT_NEAR(static_cast<int>(target.pixel(c, c) >> 24), 192, 2) << offsetMode;
        for (int d = 1; d < 11; ++d) {
            EXPECT_EQ(target.pixel(c - d, c) >> 24, target.pixel(c + d - 1, c) >> 24)
                << offsetMode << " " << d;
            EXPECT_EQ(target.pixel(c, c - d) >> 24, target.pixel(c, c + d - 1) >> 24)
                << offsetMode << " " << d;
        }
        EXPECT_EQ(target.pixel(c - 12, c), 0u);
    }
}
