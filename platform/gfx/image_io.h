// Image files to and from Bitmaps: PNG (libpng), JPEG (TurboJPEG), TIFF (libtiff).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/gfx/bitmap.h"

namespace platform::gfx {

// Decodes .png, .jpg/.jpeg or .tif/.tiff (chosen by content) into a premultiplied bitmap;
// an unreadable file gives an empty bitmap.
Bitmap load_image(const std::string& path);
Bitmap decode_png(const std::vector<uint8_t>& data);
Bitmap decode_jpeg(const std::vector<uint8_t>& data);

// Writes the bitmap as RGBA PNG (colour un-premultiplied). False on failure.
bool save_png(const Bitmap& bitmap, const std::string& path);
bool save_tiff(const Bitmap& bitmap, const std::string& path);
// JPEG of a region (alpha ignored), 4:4:4, fast integer transform.
std::vector<uint8_t> encode_jpeg(const Bitmap& bitmap, const Rect& region, int quality);

}  // namespace platform::gfx
