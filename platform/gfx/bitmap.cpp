/*
 * Implements the rectangle intersection and the pixel storage declared in the header. A bitmap
 * owns width*height*4 bytes, and pixel reads and writes pack or unpack 0xAARRGGBB against the
 * B,G,R,A byte order, ignoring coordinates outside.
 */
#include "platform/gfx/bitmap.h"

#include <algorithm>

namespace platform::gfx {

Rect Rect::intersect(const Rect& o) const {
    const int l = std::max(x, o.x);
    const int t = std::max(y, o.y);
    const int r = std::min(right(), o.right());
    const int b = std::min(bottom(), o.bottom());
    // Disjoint rectangles give a zero-size rectangle at the overlap corner: {0,0,10,10} with
    // {20,0,5,5} gives {20,0,0,0}.
    if (r <= l || b <= t) return {l, t, 0, 0};
    return {l, t, r - l, b - t};
}

Bitmap::Bitmap(int width, int height) {
    // Rejected sizes leave every field zero, so empty() is true and nothing is allocated.
    if (width <= 0 || height <= 0 || width > kMaxBitmapSide || height > kMaxBitmapSide) return;
    width_ = width;
    height_ = height;
    dimension_ = {width, height};
    data_.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0);
}

uint32_t Bitmap::pixel(int x, int y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
    const uint8_t* p = data_.data() + (static_cast<size_t>(y) * width_ + x) * 4;
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void Bitmap::set_pixel(int x, int y, uint32_t argb) {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
    uint8_t* p = data_.data() + (static_cast<size_t>(y) * width_ + x) * 4;
    p[0] = argb & 0xFF;
    p[1] = (argb >> 8) & 0xFF;
    p[2] = (argb >> 16) & 0xFF;
    p[3] = (argb >> 24) & 0xFF;
}

void Bitmap::clear(uint32_t argb) {
    for (int y = 0; y < height_; ++y)
        for (int x = 0; x < width_; ++x) set_pixel(x, y, argb);
}

void premultiply(std::span<uint8_t> bgra) {
    for (size_t i = 0; i + 3 < bgra.size(); i += 4) {
        const unsigned a = bgra[i + 3];
        // Opaque pixels are skipped; +127 rounds, so 200 at alpha 128 becomes (25600+127)/255 =
        // 100.
        if (a == 255) continue;
        for (int c = 0; c < 3; ++c) bgra[i + c] = static_cast<uint8_t>((bgra[i + c] * a + 127) / 255);
    }
}

}  // namespace platform::gfx
