// 32-bit bitmaps in the layout every drawing path of this system shares: premultiplied
// B,G,R,A bytes, top-down rows, stride 4 * width (cairo's ARGB32 on little-endian).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace platform::gfx {

struct Point {
    int x = 0;
    int y = 0;
};

struct Size {
    int w = 0;
    int h = 0;
};

struct Rect {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;

    bool empty() const { return w <= 0 || h <= 0; }
    int right() const { return x + w; }
    int bottom() const { return y + h; }
    bool contains(int px, int py) const { return px >= x && py >= y && px < x + w && py < y + h; }
    Rect intersect(const Rect& o) const;
};

// A colour as plain (not premultiplied) bytes.
struct Rgb {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
};

// Largest side a bitmap may have; guards allocations from decoded files.
inline constexpr int kMaxBitmapSide = 16384;

class Bitmap {
  public:
    Bitmap() = default;
    // Transparent black; a side <= 0 or above kMaxBitmapSide gives an empty bitmap.
    Bitmap(int width, int height);

    int width() const { return width_; }
    int height() const { return height_; }
    int stride() const { return width_ * 4; }
    bool empty() const { return width_ == 0 || height_ == 0; }
    Rect rect() const { return {0, 0, width_, height_}; }

    uint8_t* bits() { return data_.data(); }
    const uint8_t* bits() const { return data_.data(); }
    std::span<uint8_t> bytes() { return data_; }
    std::span<const uint8_t> bytes() const { return data_; }

    // Pixel (x, y) packed as 0xAARRGGBB (premultiplied); 0 outside.
    uint32_t pixel(int x, int y) const;
    void set_pixel(int x, int y, uint32_t argb);
    void clear(uint32_t argb = 0);

    // The dimension recorded on the bitmap by the image loader (its asked size).
    Size dimension() const { return dimension_; }
    void set_dimension(Size s) { dimension_ = s; }

  private:
    int width_ = 0;
    int height_ = 0;
    Size dimension_;
    std::vector<uint8_t> data_;
};

// Premultiplies plain B,G,R,A bytes in place.
void premultiply(std::span<uint8_t> bgra);

}  // namespace platform::gfx
