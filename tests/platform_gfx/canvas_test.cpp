/*
 * Checks the software drawing layer on packed ARGB bitmaps: canvas blending, clipping, copying and
 * text, region set operations, and image files. Each test builds bitmaps and draws through a
 * Canvas, which may carry an origin, a base clip and a clip region. It then reads pixels back and
 * compares them with values worked out independently, such as a premultiplied OVER from Over. The
 * image test writes PNG and TIFF files into a per-process temporary folder and reads them back,
 * and it round-trips a sub-rectangle through JPEG in memory.
 */
#include "platform/gfx/canvas.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "platform/gfx/bitmap.h"
#include "platform/gfx/font.h"
#include "platform/gfx/image_io.h"
#include "platform/gfx/region.h"

namespace fs = std::filesystem;
using namespace platform::gfx;

namespace {

// Picks one 8-bit channel from a packed pixel: shift 24 is alpha, 16 red, 8 green and 0 blue.
uint8_t B(uint32_t p, int shift) {
    return static_cast<uint8_t>((p >> shift) & 0xFF);
}

// A w by h bitmap with every pixel set to argb.
Bitmap Solid(int w, int h, uint32_t argb) {
    Bitmap b(w, h);
    b.clear(argb);
    return b;
}

// Premultiplied OVER per channel: src * ca + dst * (1 - sa * ca).
int Over(int src, int srcA, int dst, int ca) {
    // Example for case 0x80102040 at constant alpha 100, blue channel 0x40: 64 × 100/255 ≈ 25.1,
    // plus 128 × (1 − 128 × 100/255/255 ≈ 0.197) ≈ 102.8, which rounds to 128.
    const double k = ca / 255.0;
    return static_cast<int>(std::lround(src * k + dst * (1.0 - srcA * k / 255.0)));
}

}  // namespace

TEST(Canvas, BlendFollowsPremultipliedOverWithConstantAndPixelAlpha) {
    struct Case {
        uint32_t src;
        int constAlpha;
        bool pixelAlpha;
    } cases[] = {
        {0xFF204080, 255, true}, {0xFF204080, 128, true},  {0x80102040, 255, true},
        {0x80102040, 100, true}, {0x80102040, 128, false}, {0x00000000, 255, true},
    };
    for (const Case& c : cases) {
        Bitmap dst = Solid(4, 4, 0xFF808080);
        Bitmap src = Solid(2, 2, c.src);
        Canvas cv(dst);
        // The 2x2 source lands on destination pixels (1,1) to (2,2).
        cv.blend({1, 1, 2, 2}, src, src.rect(), c.constAlpha, c.pixelAlpha);
        const uint32_t p = dst.pixel(1, 1);
        // Without pixel alpha the source counts as opaque, so 255 is used as its alpha.
        const int sa = c.pixelAlpha ? B(c.src, 24) : 255;
        for (int shift : {0, 8, 16}) {
            // Without pixel alpha the colour bytes count as an opaque colour.
            const int expect = Over(B(c.src, shift), sa, 0x80, c.constAlpha);
            // A tolerance of 1 allows the canvas to round differently from lround.
            EXPECT_NEAR(B(p, shift), expect, 1) << std::hex << c.src << " ca " << std::dec << c.constAlpha;
        }
        // (0,0) and (3,3) lie outside the 2x2 target and must keep the background.
        EXPECT_EQ(dst.pixel(0, 0), 0xFF808080u) << "outside the rectangle";
        EXPECT_EQ(dst.pixel(3, 3), 0xFF808080u);
    }
}

TEST(Canvas, ClipRegionsCombineLikeTheFrameworkModes) {
    // A 10x10 clip minus a 4x4 hole, drawn with a fill: the hole and the outside stay.
    Region clip(Rect{0, 0, 10, 10});
    // Diff cuts the 4x4 hole at 3..6 out of the 10x10 clip.
    clip.combine(Region(Rect{3, 3, 4, 4}), RegionOp::Diff);
    Bitmap dst(12, 12);
    Canvas c(dst);
    c.set_clip(&clip);
    c.fill({0, 0, 12, 12}, {255, 0, 0});
    EXPECT_EQ(dst.pixel(0, 0), 0xFFFF0000u);
    // (4,4) is in the hole and (11,11) outside the clip, so both keep the initial 0.
    EXPECT_EQ(dst.pixel(4, 4), 0u);
    EXPECT_EQ(dst.pixel(11, 11), 0u);
    // Without a clip the next fill reaches the whole bitmap, the hole included.
    c.set_clip(nullptr);
    c.fill({0, 0, 12, 12}, {0, 0, 255});
    EXPECT_EQ(dst.pixel(4, 4), 0xFF0000FFu);

    // Expected membership after combining A (0..9 square) with B (5..14 square): (1,1) is only in
    // A, (12,12) only in B and (7,7) in both; Copy replaces A with B.
    struct Op {
        RegionOp op;
        bool in_a, in_b, in_both;
    } ops[] = {{RegionOp::And, false, false, true},
               {RegionOp::Or, true, true, true},
               {RegionOp::Xor, true, true, false},
               {RegionOp::Diff, true, false, false},
               {RegionOp::Copy, false, true, true}};
    for (const Op& o : ops) {
        Region a(Rect{0, 0, 10, 10});
        a.combine(Region(Rect{5, 5, 10, 10}), o.op);
        EXPECT_EQ(a.contains(1, 1), o.in_a) << static_cast<int>(o.op);
        EXPECT_EQ(a.contains(12, 12), o.in_b) << static_cast<int>(o.op);
        EXPECT_EQ(a.contains(7, 7), o.in_both) << static_cast<int>(o.op);
    }
}

TEST(Canvas, CopiesAreExactAndRespectOriginAndBaseClip) {
    Bitmap src(3, 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x) src.set_pixel(x, y, 0x80000000u | static_cast<uint32_t>(y * 3 + x));
    Bitmap dst(10, 10);
    const Region base(Rect{0, 0, 6, 6});
    // Origin (2,2) shifts every draw, and the base clip limits output to bitmap pixels 0..5.
    Canvas c(dst, {2, 2}, &base);
    c.copy(0, 0, src, src.rect());
    EXPECT_EQ(dst.pixel(2, 2), 0x80000000u);  // alpha is copied as it is
    // Source pixel (2,2), index 8, placed at origin 2 + 2 = 4.
    EXPECT_EQ(dst.pixel(4, 4), 0x80000008u);
    c.copy(3, 3, src, src.rect());  // lands at 5..7: only (5,5) is inside the base clip
    EXPECT_EQ(dst.pixel(5, 5), 0x80000000u);
    EXPECT_EQ(dst.pixel(6, 6), 0u);
    // 2x nearest stretch repeats every pixel.
    Bitmap big(6, 6);
    Canvas s(big);
    // (5,4) maps back to (5/2, 4/2) = (2,2), and (1,1) to (0,0).
    s.stretch_copy({0, 0, 6, 6}, src, src.rect(), false);
    EXPECT_EQ(big.pixel(1, 1), src.pixel(0, 0));
    EXPECT_EQ(big.pixel(5, 4), src.pixel(2, 2));
}

TEST(Canvas, TextDrawsInsideItsRectangleAndMeasures) {
    Font f(FontDesc{"DejaVu Sans", 24, 0, 400, false});
    Bitmap dst(200, 40);
    Canvas c(dst);
    c.set_font(&f);
    c.set_text_colour({0, 0, 0});
    const Size s = c.measure_text("Hello");
    EXPECT_GT(s.w, 20);
    EXPECT_GE(s.h, 20);
    // Bounds of 20 to 30 bracket the 24 given in the font description.
    EXPECT_LE(s.h, 30);
    Rect r{10, 0, 100, 40};
    // Centred on a single line in the 100-pixel-wide box starting at x = 10; the count below
    // checks that no ink falls outside x 10..109.
    c.draw_text("Hello", r, text::kSingleLine | text::kVCenter | text::kCenter);
    int inked = 0, outside = 0;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 200; ++x)
            if (dst.pixel(x, y) >> 24) (x >= 10 && x < 110 ? inked : outside)++;
    EXPECT_GT(inked, 50);
    EXPECT_EQ(outside, 0);
    Rect calc{0, 0, 1000, 0};
    // With kCalcRect the call sets calc's height, and two lines give two line heights.
    c.draw_text("a\nbb", calc, text::kCalcRect);
    EXPECT_EQ(calc.h, 2 * f.line_height());
}

TEST(ImageIo, PngTiffAndJpegRoundTrip) {
    const fs::path dir = fs::temp_directory_path() / ("vn_gfx_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    Bitmap b(5, 4);
    b.clear(0xFF336699);
    // Premultiplied, so no colour byte exceeds the alpha 0x80, and each channel must come back
    // within 1.
    b.set_pixel(1, 1, 0x80402010);  // half transparent, premultiplied
    b.set_pixel(2, 2, 0);
    ASSERT_TRUE(save_png(b, (dir / "a.png").string()));
    ASSERT_TRUE(save_tiff(b, (dir / "a.tif").string()));
    for (const char* name : {"a.png", "a.tif"}) {
        Bitmap back = load_image((dir / name).string());
        ASSERT_EQ(back.width(), 5) << name;
        ASSERT_EQ(back.height(), 4) << name;
        EXPECT_EQ(back.pixel(0, 0), 0xFF336699u) << name;
        // Only alpha is checked here, as colour means nothing once alpha is 0.
        EXPECT_EQ(back.pixel(2, 2) >> 24, 0u) << name;
        for (int shift : {0, 8, 16, 24})
            EXPECT_NEAR(B(back.pixel(1, 1), shift), B(0x80402010, shift), 1) << name;
    }
    Bitmap flat = Solid(32, 32, 0xFF336699);
    // Only the 16x8 rectangle at (8,8) is encoded, at quality 90, so the decoded image has that
    // size.
    const auto jpg = encode_jpeg(flat, {8, 8, 16, 8}, 90);
    ASSERT_FALSE(jpg.empty());
    Bitmap j = decode_jpeg(jpg);
    ASSERT_EQ(j.width(), 16);
    ASSERT_EQ(j.height(), 8);
    // JPEG is lossy, so each channel may drift by up to 3.
    for (int shift : {0, 8, 16}) EXPECT_NEAR(B(j.pixel(5, 5), shift), B(0xFF336699, shift), 3);
    // A missing file yields an empty bitmap.
    EXPECT_TRUE(load_image((dir / "missing.png").string()).empty());
    fs::remove_all(dir);
}
