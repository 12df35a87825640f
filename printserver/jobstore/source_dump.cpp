/*
 * Dumps each channel's source lines as an 8-bit grey, uncompressed, single-strip TIFF.
 * OpenChannelDump writes the header to a per-process temporary file and allocates a line buffer;
 * DumpChannelLine expands each packed line to one byte per pixel into that buffer, which
 * WriteChannelBuffer empties to the file when the next line would not fit. CloseChannelDump writes
 * the rest and renames the temporary file to "ChannelNN.tif", while DiscardChannelDump drops the
 * temporary and the finished file. A channel counts as open exactly while its file pointer is set.
 */
#include "printserver/jobstore/source_dump.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>

#include "printserver/jobstore/le_bytes.h"

namespace {

// One directory entry: tag, type (3 SHORT, 4 LONG), count 1, value (a SHORT in the low bytes).
void PutEntry(uint8_t* p, uint16_t tag, uint16_t type, uint32_t value) {
    // Little-endian, matching the "II" byte order written in the header.
    le::put16(p, tag);
    le::put16(p + 2, type);
    le::put32(p + 4, 1);
    le::put32(p + 8, value);
}

constexpr uint16_t kShort = 3;
constexpr uint16_t kLong = 4;

std::atomic<uint32_t> g_tempSerial{0};

}  // namespace

void MakeTiffHeader(std::span<uint8_t, kTiffHeaderSize> out, uint32_t width, uint32_t height) {
    uint8_t* p = out.data();
    std::memset(p, 0, kTiffHeaderSize);
    p[0] = 'I';
    p[1] = 'I';
    le::put16(p + 2, 42);
    // The directory starts at byte 10, right after the 8-byte header and two zero bytes; its ten
    // 12-byte entries fill 12..131 and the next-directory offset sits at 132.
    le::put32(p + 4, 10);
    le::put16(p + 10, 10);
    PutEntry(p + 12, 254, kLong, 0);                // NewSubfileType
    PutEntry(p + 24, 256, kLong, width);            // ImageWidth
    PutEntry(p + 36, 257, kLong, height);           // ImageLength
    PutEntry(p + 48, 258, kShort, 8);               // BitsPerSample
    PutEntry(p + 60, 259, kShort, 1);               // Compression: none
    PutEntry(p + 72, 262, kShort, 0);               // Photometric: white is zero
    PutEntry(p + 84, 273, kLong, kTiffHeaderSize);  // StripOffsets
    PutEntry(p + 96, 277, kShort, 1);               // SamplesPerPixel
    PutEntry(p + 108, 278, kLong, height);          // RowsPerStrip
    // width * height fits 32 bits because OpenChannelDump refuses larger images.
    PutEntry(p + 120, 279, kLong, width * height);  // StripByteCounts
    le::put32(p + 132, 0);                          // no further directory
}

SourceDump::SourceDump(std::string folder) : folder_(std::move(folder)) {}

SourceDump::~SourceDump() {
    // Open dumps are closed, and so kept under their final names, rather than discarded.
    for (int c = 0; c < kDumpChannels; ++c)
        if (IsOpen(c)) CloseChannelDump(c);
}

bool SourceDump::IsOpen(int channel) const {
    return Valid(channel) && channels_[channel].file != nullptr;
}

std::string SourceDump::ChannelPath(int channel) const {
    char name[32];
    // Channels are named from 1: channel 0 writes "/Channel01.tif".
    std::snprintf(name, sizeof name, "/Channel%02d.tif", channel + 1);
    return folder_ + name;
}

bool SourceDump::OpenChannelDump(int channel, int32_t width, int32_t height) {
    if (!Valid(channel)) return false;
    // Opening again drops the unfinished dump and also deletes the channel's finished file.
    if (IsOpen(channel)) DiscardChannelDump(channel);
    Channel& ch = channels_[channel];
    // A line must fit the buffer and the whole image a classic TIFF strip.
    if (width <= 0 || height <= 0 || static_cast<std::size_t>(width) > kDumpBufferSize ||
        static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > UINT32_MAX - kTiffHeaderSize)
        return false;
    std::error_code ec;
    // A failure here is left to show up as the fopen below failing.
    std::filesystem::create_directories(folder_, ec);

    uint8_t header[kTiffHeaderSize];
    MakeTiffHeader(header, static_cast<uint32_t>(width), static_cast<uint32_t>(height));
    ch.position = 0;
    ch.width = width;
    ch.writeFailed = false;
    // The process id and a serial number keep two opens from sharing one temporary file, for
    // example "Channel01.tif.part1234-0".
    ch.tempPath = ChannelPath(channel) + ".part" + std::to_string(::getpid()) + "-" +
                  std::to_string(g_tempSerial.fetch_add(1));
    ch.file = std::fopen(ch.tempPath.c_str(), "wb");
    if (!ch.file || std::fwrite(header, 1, kTiffHeaderSize, ch.file) != kTiffHeaderSize) {
        DiscardChannelDump(channel);
        return false;
    }
    // The buffer starts zeroed; an allocation failure drops the file just written and returns
    // false.
    ch.buffer.reset(new (std::nothrow) uint8_t[kDumpBufferSize]());
    if (!ch.buffer) {
        DiscardChannelDump(channel);
        return false;
    }
    return true;
}

int SourceDump::DumpChannelLine(int channel, const uint8_t* data, std::size_t length, int mode) {
    if (!IsOpen(channel)) return 0;
    Channel& ch = channels_[channel];
    const std::size_t width = static_cast<std::size_t>(ch.width);
    // The buffer is written out when this line would not fit; since width is at most the buffer
    // size, one line always fits afterwards.
    if (ch.position + width > kDumpBufferSize) {
        WriteChannelBuffer(channel);
        ch.position = 0;
    }
    uint8_t* out = ch.buffer.get() + ch.position;
    // Only the line's first width pixels are expanded: pixels past the width belong to no line
    // and would run past the buffer at its end.
    std::size_t px = 0;
    if (data) {
        // Mode 2 packs four 2-bit pixels per byte, high bits first, scaled by 85: byte 0xE4 gives
        // 255, 170, 85, 0. Any other mode packs two 4-bit pixels: byte 0x4F gives 252 and 255, as
        // 15 * 63 saturates.
        if (mode == 2) {
            for (std::size_t i = 0; i < length && px < width; ++i)
                for (int shift = 6; shift >= 0 && px < width; shift -= 2)
                    out[px++] = static_cast<uint8_t>(((data[i] >> shift) & 3) * 85);
        } else {
            // 4-bit values above 4 would wrap at x 63; they saturate instead.
            for (std::size_t i = 0; i < length && px < width; ++i)
                for (int shift = 4; shift >= 0 && px < width; shift -= 4) {
                    const int v = ((data[i] >> shift) & 15) * 63;
                    out[px++] = static_cast<uint8_t>(v > 255 ? 255 : v);
                }
        }
    }
    // A short line, or no data at all, is padded with zero pixels up to the width.
    if (px < width) std::memset(out + px, 0, width - px);
    ch.position += width;
    return 0;
}

bool SourceDump::WriteChannelBuffer(int channel) {
    if (!IsOpen(channel)) return false;
    Channel& ch = channels_[channel];
    // An empty buffer writes nothing and counts as success.
    if (ch.position == 0) return true;
    const std::size_t written = std::fwrite(ch.buffer.get(), 1, ch.position, ch.file);
    // A short write is recorded in writeFailed, while the result only says whether any byte was
    // written.
    if (written != ch.position) ch.writeFailed = true;
    std::memset(ch.buffer.get(), 0, ch.position);
    return written > 0;
}

bool SourceDump::FlushChannelDump(int channel) {
    if (!IsOpen(channel)) return true;
    // The write's result is not passed on: flushing always reports true.
    WriteChannelBuffer(channel);
    channels_[channel].position = 0;
    return true;
}

bool SourceDump::CloseChannelDump(int channel) {
    if (!IsOpen(channel)) return true;
    Channel& ch = channels_[channel];
    WriteChannelBuffer(channel);
    ch.position = 0;
    if (std::fclose(ch.file) != 0) ch.writeFailed = true;
    ch.file = nullptr;
    ch.buffer.reset();
    std::error_code ec;
    // If the rename fails the temporary file is deleted, so no ".part" file is left; the result is
    // true either way, even after a failed write.
    std::filesystem::rename(ch.tempPath, ChannelPath(channel), ec);
    if (ec) std::filesystem::remove(ch.tempPath, ec);
    ch.tempPath.clear();
    return true;
}

bool SourceDump::DiscardChannelDump(int channel) {
    if (!Valid(channel)) return true;
    Channel& ch = channels_[channel];
    if (ch.file) std::fclose(ch.file);
    ch.file = nullptr;
    ch.buffer.reset();
    ch.position = 0;
    std::error_code ec;
    if (!ch.tempPath.empty()) std::filesystem::remove(ch.tempPath, ec);
    ch.tempPath.clear();
    // The channel's finished file is deleted as well, not only the temporary one.
    std::filesystem::remove(ChannelPath(channel), ec);
    // std::filesystem::remove fails on a folder that still holds files, and the error only lands
    // in ec.
    std::filesystem::remove(folder_, ec);  // only when empty
    return true;
}
