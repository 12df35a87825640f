// Bitmap32: a small 32-bit bitmap (blue, green, red, alpha per pixel, rows top to bottom), the
// byte order of the icons stored in queue and layout files, with the one drawing operation the
// job store needs: a stretched, clipped, alpha-blended copy.
#pragma once

#include <cstdint>
#include <vector>

struct Bitmap32 {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;  // width * height * 4

    Bitmap32() = default;
    Bitmap32(int w, int h) : width(w), height(h), pixels(static_cast<std::size_t>(w) * h * 4, 0) {}
    bool Empty() const { return width <= 0 || height <= 0; }
    uint8_t* Row(int y) { return pixels.data() + static_cast<std::size_t>(y) * width * 4; }
    const uint8_t* Row(int y) const { return pixels.data() + static_cast<std::size_t>(y) * width * 4; }

    // From packed red, green, blue rows (a job preview): blue, green, red, 255 per pixel.
    static Bitmap32 FromRgb(const uint8_t* rgb, int w, int h);
};

struct ClipRect {
    int x = 0, y = 0, w = 0, h = 0;  // w or h 0 = no clip
};

// Draws the whole of src stretched to the rectangle (x, y, w, h) of dst (nearest sample),
// blended with src's own alpha combined with alpha (0..255; negative counts as 255), limited to
// dst and to clip. Nothing is drawn for an empty source or rectangle.
void DrawBitmapStretched(Bitmap32& dst, int x, int y, int w, int h, const Bitmap32& src, int alpha,
                         const ClipRect& clip = {});
