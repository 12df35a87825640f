/*
 * Converts packed RGB previews to blue, green, red, alpha bitmaps and draws one bitmap into
 * another. The draw is scaled by nearest sample and alpha-blended. The target rectangle is first
 * cut to the destination's bounds and to the optional clip. Each remaining destination pixel is
 * then mapped back to a source pixel.
 */
#include "printserver/jobstore/bitmap32.h"

#include <algorithm>

Bitmap32 Bitmap32::FromRgb(const uint8_t* rgb, int w, int h) {
    Bitmap32 bmp(w, h);
    const std::size_t n = static_cast<std::size_t>(w) * h;
    for (std::size_t i = 0; i < n; ++i) {
        // Red and blue swap places, and every pixel becomes fully opaque.
        bmp.pixels[i * 4 + 0] = rgb[i * 3 + 2];
        bmp.pixels[i * 4 + 1] = rgb[i * 3 + 1];
        bmp.pixels[i * 4 + 2] = rgb[i * 3 + 0];
        bmp.pixels[i * 4 + 3] = 255;
    }
    return bmp;
}

void DrawBitmapStretched(Bitmap32& dst, int x, int y, int w, int h, const Bitmap32& src, int alpha,
                         const ClipRect& clip) {
    if (src.Empty() || dst.Empty() || w <= 0 || h <= 0) return;
    if (alpha < 0 || alpha > 255) alpha = 255;
    int x0 = std::max(x, 0), y0 = std::max(y, 0);
    int x1 = std::min(x + w, dst.width), y1 = std::min(y + h, dst.height);
    if (clip.w > 0 && clip.h > 0) {
        x0 = std::max(x0, clip.x);
        y0 = std::max(y0, clip.y);
        x1 = std::min(x1, clip.x + clip.w);
        y1 = std::min(y1, clip.y + clip.h);
    }
    for (int dy = y0; dy < y1; ++dy) {
        // The multiplication is done in 64 bits so large sizes cannot overflow. dy - y runs over
        // 0..h-1, so sy stays within 0..src.height-1. For example, a source 10 high drawn 20 high
        // maps row 15 to source row 7.
        const int sy = static_cast<int>(static_cast<int64_t>(dy - y) * src.height / h);
        const uint8_t* srow = src.Row(sy);
        uint8_t* drow = dst.Row(dy);
        for (int dx = x0; dx < x1; ++dx) {
            const int sx = static_cast<int>(static_cast<int64_t>(dx - x) * src.width / w);
            const uint8_t* s = srow + sx * 4;
            uint8_t* d = drow + dx * 4;
            // Combined alpha: a source alpha of 128 with alpha 255 gives 128, and 255 with 128
            // gives 128. At 0 the destination pixel stays as it is.
            const int a = s[3] * alpha / 255;
            if (a == 255) {
                d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = 255;
            } else if (a > 0) {
                for (int c = 0; c < 3; ++c) d[c] = static_cast<uint8_t>((s[c] * a + d[c] * (255 - a)) / 255);
                // The destination alpha only grows: it gets a plus the share of the old alpha that
                // remains uncovered.
                d[3] = static_cast<uint8_t>(a + d[3] * (255 - a) / 255);
            }
        }
    }
}
