/*
 * Converts a JobHeader to and from its fixed 512-byte little-endian form and checks header sizes
 * before anything is sized from them. Serialize and Parse use the same offsets field by field, so
 * numeric and byte fields read back exactly as written. Bytes 410–411 and 477–511 are written as
 * zero and ignored on read. JobGeometryValid and PreviewSizeValid are standalone checks over the
 * sizes.
 */
#include "printserver/jobstore/job_header.h"

#include <cstring>

#include "printserver/jobstore/le_bytes.h"

void JobHeader::Serialize(std::span<uint8_t, kJobHeaderSize> out) const {
    uint8_t* p = out.data();
    // Zeroing first makes the gaps at 410–411 and 477–511 zero whatever the buffer held before.
    std::memset(p, 0, kJobHeaderSize);
    le::putText(p + 0, name, kJobNameSize);
    le::putText(p + 128, text, kJobTextSize);
    // Signed values are stored as their two's-complement bit pattern and Parse casts them back, so
    // an originX of -1 reads back as -1.
    le::put32(p + 384, static_cast<uint32_t>(width));
    le::put32(p + 388, static_cast<uint32_t>(height));
    le::put16(p + 392, static_cast<uint16_t>(previewWidth));
    le::put16(p + 394, static_cast<uint16_t>(previewHeight));
    le::put16(p + 396, static_cast<uint16_t>(xResolution));
    le::put16(p + 398, static_cast<uint16_t>(yResolution));
    p[400] = modeByte0;
    p[401] = static_cast<uint8_t>(modeLetter);
    p[402] = direction;
    p[403] = dotsPerPixel;
    p[404] = modeByte3;
    // levels fills 405 to 407 as raw bytes with no conversion; copies follows at 408, leaving
    // 410–411 unused.
    std::memcpy(p + 405, levels, 3);
    le::put16(p + 408, static_cast<uint16_t>(copies));
    le::put32(p + 412, static_cast<uint32_t>(originX));
    le::put32(p + 416, static_cast<uint32_t>(originY));
    le::put32(p + 420, static_cast<uint32_t>(repeatWidth));
    le::put32(p + 424, static_cast<uint32_t>(repeatLength));
    le::put32(p + 428, static_cast<uint32_t>(stepX));
    le::put32(p + 432, static_cast<uint32_t>(stepY));
    le::putText(p + 436, textCommand, kJobCommandSize);
    p[476] = endFlags;
}

JobHeader JobHeader::Parse(std::span<const uint8_t, kJobHeaderSize> in) {
    const uint8_t* p = in.data();
    // h starts from the struct defaults, but every field is overwritten below, so the -1 default
    // of originX never survives a parse.
    JobHeader h;
    le::getText(h.name, p + 0, kJobNameSize);
    le::getText(h.text, p + 128, kJobTextSize);
    h.width = static_cast<int32_t>(le::get32(p + 384));
    h.height = static_cast<int32_t>(le::get32(p + 388));
    h.previewWidth = static_cast<int16_t>(le::get16(p + 392));
    h.previewHeight = static_cast<int16_t>(le::get16(p + 394));
    h.xResolution = static_cast<int16_t>(le::get16(p + 396));
    h.yResolution = static_cast<int16_t>(le::get16(p + 398));
    h.modeByte0 = p[400];
    h.modeLetter = static_cast<char>(p[401]);
    h.direction = p[402];
    h.dotsPerPixel = p[403];
    h.modeByte3 = p[404];
    std::memcpy(h.levels, p + 405, 3);
    h.copies = static_cast<int16_t>(le::get16(p + 408));
    h.originX = static_cast<int32_t>(le::get32(p + 412));
    h.originY = static_cast<int32_t>(le::get32(p + 416));
    h.repeatWidth = static_cast<int32_t>(le::get32(p + 420));
    h.repeatLength = static_cast<int32_t>(le::get32(p + 424));
    h.stepX = static_cast<int32_t>(le::get32(p + 428));
    h.stepY = static_cast<int32_t>(le::get32(p + 432));
    le::getText(h.textCommand, p + 436, kJobCommandSize);
    h.endFlags = p[476];
    return h;
}

bool JobGeometryValid(const JobHeader& header) {
    // Width and height must be positive before BytesPerLine, which rounds up: width 5 at 4 dots
    // per pixel packs 2 pixels a byte, giving (5 + 1) / 2 = 3 bytes.
    if (header.width <= 0 || header.height <= 0) return false;
    if (header.height > kMaxJobHeight) return false;
    return BytesPerLine(header.width, header.dotsPerPixel) <= kMaxBytesPerLine;
}

bool PreviewSizeValid(int32_t width, int32_t height) {
    // 0 x 0 means no preview and passes; any other size needs both sides in 1..INT16_MAX, because
    // the header keeps them as int16_t.
    if (width == 0 && height == 0) return true;
    if (width <= 0 || height <= 0 || width > INT16_MAX || height > INT16_MAX) return false;
    // The product is taken in 64 bits because 32767 x 32767 would overflow int32_t; 1000 x 5000 =
    // 5,000,000 is within the 8,388,608-pixel limit.
    return static_cast<int64_t>(width) * height <= kMaxPreviewPixels;
}
