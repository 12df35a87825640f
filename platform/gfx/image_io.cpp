/*
 * Reads and writes image files for Bitmaps. load_image reads the file into memory through
 * read_file, looks at its first bytes, and hands the data to decode_png or decode_jpeg, or passes
 * the path to load_tiff, which reopens the file through libtiff. Each decoder checks the size
 * against kMaxBitmapSide before allocating and gives an empty Bitmap on failure, and each produces
 * four bytes per pixel in B, G, R, A order. save_png un-premultiplies a copy before writing,
 * save_tiff writes the premultiplied values marked as associated alpha, and encode_jpeg compresses
 * a clipped sub-rectangle to memory.
 */
#include "platform/gfx/image_io.h"

#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace platform::gfx {
namespace {

// Image files above this size are refused (skin images are small).
constexpr size_t kMaxImageFile = 64u << 20;

// Reads the whole file into memory. A file that cannot be opened, is empty, exceeds kMaxImageFile
// or reads short gives an empty vector, which load_image then rejects with its size check.
std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    in.seekg(0, std::ios::end);
    // If tellg fails it returns -1, which becomes the largest size_t here and so fails the limit
    // below.
    const auto size = static_cast<size_t>(in.tellg());
    // 64u << 20 is 67,108,864 bytes.
    if (size == 0 || size > kMaxImageFile) return {};
    in.seekg(0);
    std::vector<uint8_t> data(size);
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(size));
    return in ? data : std::vector<uint8_t>{};
}

Bitmap load_tiff(const std::string& path) {
    // Passing null removes libtiff's message handlers, so a bad file prints nothing.
    TIFFSetWarningHandler(nullptr);
    TIFFSetErrorHandler(nullptr);
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return {};
    uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    Bitmap out;
    // Zero or oversized dimensions are refused before the w*h raster is allocated.
    if (w > 0 && h > 0 && w <= static_cast<uint32_t>(kMaxBitmapSide) &&
        h <= static_cast<uint32_t>(kMaxBitmapSide)) {
        std::vector<uint32_t> raster(static_cast<size_t>(w) * h);
        // libtiff hands back associated (premultiplied) alpha, R in the lowest byte.
        if (TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 0)) {
            out = Bitmap(static_cast<int>(w), static_cast<int>(h));
            uint8_t* p = out.bits();
            // Reorders each packed pixel into B, G, R, A bytes, the same layout decode_png asks
            // libpng for.
            for (uint32_t v : raster) {
                p[0] = TIFFGetB(v);
                p[1] = TIFFGetG(v);
                p[2] = TIFFGetR(v);
                p[3] = TIFFGetA(v);
                p += 4;
            }
        }
    }
    // The TIFF is closed on every path after a successful open, and a failed read leaves out
    // empty.
    TIFFClose(tif);
    return out;
}

}  // namespace

Bitmap decode_png(const std::vector<uint8_t>& data) {
    png_image img;
    // The simplified libpng API needs a zeroed png_image with its version set before begin_read.
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, data.data(), data.size())) return {};
    // Dimensions are checked before the Bitmap is allocated, and on refusal the image state must
    // be freed here.
    if (img.width == 0 || img.height == 0 || img.width > static_cast<unsigned>(kMaxBitmapSide) ||
        img.height > static_cast<unsigned>(kMaxBitmapSide)) {
        png_image_free(&img);
        return {};
    }
    // Asking for BGRA makes libpng convert any stored format to 8-bit B, G, R, A, which matches
    // Bitmap's byte order.
    img.format = PNG_FORMAT_BGRA;
    Bitmap out(static_cast<int>(img.width), static_cast<int>(img.height));
    if (!png_image_finish_read(&img, nullptr, out.bits(), out.stride(), nullptr)) {
        png_image_free(&img);
        return {};
    }
    // PNG stores straight alpha, so colour is premultiplied here to match the form load_image
    // promises.
    premultiply(out.bytes());
    return out;
}

Bitmap decode_jpeg(const std::vector<uint8_t>& data) {
    tjhandle tj = tjInitDecompress();
    if (!tj) return {};
    int w = 0, h = 0, sub = 0, cs = 0;
    Bitmap out;
    // Only the header is read first, so the size can be checked before anything is allocated.
    if (tjDecompressHeader3(tj, data.data(), static_cast<unsigned long>(data.size()), &w, &h, &sub, &cs) ==
            0 &&
        w > 0 && h > 0 && w <= kMaxBitmapSide && h <= kMaxBitmapSide) {
        out = Bitmap(w, h);
        // A failed decode replaces the partly filled bitmap with an empty one.
        if (tjDecompress2(tj, data.data(), static_cast<unsigned long>(data.size()), out.bits(), w,
                          out.stride(), h, TJPF_BGRA, 0) != 0)
            out = Bitmap();
    }
    // Once created, the handle is destroyed on every path.
    tjDestroy(tj);
    return out;
}

Bitmap load_image(const std::string& path) {
    // TIFF is read through libtiff's own file access.
    std::vector<uint8_t> data = read_file(path);
    // Fewer than four bytes cannot hold any of the signatures tested below, and this check also
    // covers an unreadable file.
    if (data.size() < 4) return {};
    if (data[0] == 0x89 && data[1] == 'P' && data[2] == 'N' && data[3] == 'G') return decode_png(data);
    if (data[0] == 0xFF && data[1] == 0xD8) return decode_jpeg(data);
    // TIFF is recognised by its byte-order mark and then reloaded by path, so the bytes read here
    // go unused.
    if ((data[0] == 'I' && data[1] == 'I') || (data[0] == 'M' && data[1] == 'M')) return load_tiff(path);
    return {};
}

bool save_png(const Bitmap& bitmap, const std::string& path) {
    if (bitmap.empty()) return false;
    // The un-premultiply works on a copy, so the caller's bitmap keeps its premultiplied values.
    std::vector<uint8_t> plain(bitmap.bytes().begin(), bitmap.bytes().end());
    for (size_t i = 0; i < plain.size(); i += 4) {
        const unsigned a = plain[i + 3];
        // Alpha 0 is skipped to avoid dividing by zero, and alpha 255 because those values are
        // already straight.
        if (a == 0 || a == 255) continue;
        // Each colour becomes round(c * 255 / a), capped at 255. For example, c = 64 and a = 128
        // give (16320 + 64) / 128 = 128.
        for (int c = 0; c < 3; ++c)
            plain[i + c] = static_cast<uint8_t>(std::min(255u, (plain[i + c] * 255u + a / 2) / a));
    }
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    img.width = static_cast<png_uint_32>(bitmap.width());
    img.height = static_cast<png_uint_32>(bitmap.height());
    img.format = PNG_FORMAT_BGRA;
    // plain is a byte-for-byte copy of the bitmap, so the bitmap's stride also describes its rows.
    return png_image_write_to_file(&img, path.c_str(), 0, plain.data(), bitmap.stride(), nullptr) != 0;
}

bool save_tiff(const Bitmap& bitmap, const std::string& path) {
    if (bitmap.empty()) return false;
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif) return false;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(bitmap.width()));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(bitmap.height()));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // Associated alpha declares the samples premultiplied, so the bitmap's values are written
    // without conversion.
    uint16_t extra = EXTRASAMPLE_ASSOCALPHA;
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    std::vector<uint8_t> row(static_cast<size_t>(bitmap.width()) * 4);
    bool ok = true;
    for (int y = 0; y < bitmap.height() && ok; ++y) {
        const uint8_t* s = bitmap.bits() + static_cast<size_t>(y) * bitmap.stride();
        for (int x = 0; x < bitmap.width(); ++x) {
            // Swaps B and R so that each row is R, G, B, A, as the RGB photometric tag declares.
            row[x * 4 + 0] = s[x * 4 + 2];
            row[x * 4 + 1] = s[x * 4 + 1];
            row[x * 4 + 2] = s[x * 4 + 0];
            row[x * 4 + 3] = s[x * 4 + 3];
        }
        // Writing stops at the first failed scanline. The file is closed either way, and whatever
        // was written stays on disk.
        ok = TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), 0) >= 0;
    }
    TIFFClose(tif);
    return ok;
}

std::vector<uint8_t> encode_jpeg(const Bitmap& bitmap, const Rect& region, int quality) {
    // The region is clipped to the bitmap, and a region wholly outside it gives an empty result.
    Rect r = region.intersect(bitmap.rect());
    if (r.empty()) return {};
    tjhandle tj = tjInitCompress();
    if (!tj) return {};
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    std::vector<uint8_t> out;
    const uint8_t* start = bitmap.bits() + (static_cast<size_t>(r.y) * bitmap.width() + r.x) * 4;
    // BGRX makes TurboJPEG skip the fourth byte, so alpha does not affect the output. The bitmap's
    // stride steps between rows of the sub-rectangle.
    if (tjCompress2(tj, start, r.w, bitmap.stride(), r.h, TJPF_BGRX, &buf, &size, TJSAMP_444, quality,
                    TJFLAG_FASTDCT) == 0)
        out.assign(buf, buf + size);
    // TurboJPEG allocates buf itself, so after being copied into out it is released with tjFree.
    if (buf) tjFree(buf);
    tjDestroy(tj);
    return out;
}

}  // namespace platform::gfx
