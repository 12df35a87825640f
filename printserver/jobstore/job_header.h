// JobHeader: the 512-byte header of a received image, stored in ".image" files and in the
// image entries of the queue files. Serialised field by field, little-endian; text fields are
// NUL-terminated (a parsed text is always terminated within its field).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

constexpr std::size_t kJobHeaderSize = 512;
constexpr std::size_t kJobNameSize = 128;  // 'J' frame keeps at most 120 characters
constexpr std::size_t kJobTextSize = 256;
constexpr std::size_t kJobCommandSize = 40;  // 'U' frame keeps at most 39 characters

// End-of-data flags (header byte 476).
constexpr uint8_t kJobFlagAddToLayout = 0x01;
constexpr uint8_t kJobFlagAddToOutput = 0x02;

struct JobHeader {
    char name[kJobNameSize] = {};            // 0
    char text[kJobTextSize] = {};            // 128
    int32_t width = 0;                       // 384, pixels
    int32_t height = 0;                      // 388, lines
    int16_t previewWidth = 0;                // 392
    int16_t previewHeight = 0;               // 394
    int16_t xResolution = 0;                 // 396, dpi
    int16_t yResolution = 0;                 // 398, dpi
    uint8_t modeByte0 = 0;                   // 400
    char modeLetter = 0;                     // 401
    uint8_t direction = 0;                   // 402: 0 uni, 1 bidi, 2 smart bidi
    uint8_t dotsPerPixel = 0;                // 403
    uint8_t modeByte3 = 0;                   // 404
    uint8_t levels[3] = {};                  // 405, one per dot size, 1 to 4
    int16_t copies = 0;                      // 408
    int32_t originX = -1;                    // 412, pixels; -1 = none
    int32_t originY = -1;                    // 416
    int32_t repeatWidth = 0;                 // 420
    int32_t repeatLength = 0;                // 424
    int32_t stepX = 0;                       // 428
    int32_t stepY = 0;                       // 432
    char textCommand[kJobCommandSize] = {};  // 436
    uint8_t endFlags = 0;                    // 476

    void Serialize(std::span<uint8_t, kJobHeaderSize> out) const;
    static JobHeader Parse(std::span<const uint8_t, kJobHeaderSize> in);
};

// Pixel packing: 4 bits per pixel from 4 dots per pixel up, else 2; pixels fill a byte from its
// most significant bits.
constexpr int PixelsPerByte(int dotsPerPixel) {
    return dotsPerPixel >= 4 ? 2 : 4;
}
constexpr int BitsPerPixel(int dotsPerPixel) {
    return dotsPerPixel >= 4 ? 4 : 2;
}
constexpr int64_t BytesPerLine(int64_t width, int dotsPerPixel) {
    return (width + PixelsPerByte(dotsPerPixel) - 1) / PixelsPerByte(dotsPerPixel);
}

// Limits applied before any buffer is sized from a header.
// A channel line (flag byte + pixel bytes) must fit the receiver's 262144-byte line buffer.
constexpr int64_t kMaxBytesPerLine = 262143;
// The index holds 16 bytes per line: 2^23 lines is 128 MiB of index and kilometres of media.
constexpr int32_t kMaxJobHeight = 8 * 1024 * 1024;
// A preview is drawn as an icon; the default one has at most 1000 x 5000 pixels.
constexpr int64_t kMaxPreviewPixels = 8 * 1024 * 1024;

// True when width, height and dots per pixel give a storable image (width and height > 0,
// bytes per line within kMaxBytesPerLine, height within kMaxJobHeight).
bool JobGeometryValid(const JobHeader& header);
// True when the preview size is 0 x 0, or both sides are positive with at most
// kMaxPreviewPixels pixels.
bool PreviewSizeValid(int32_t width, int32_t height);
