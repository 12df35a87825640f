// SourceDump: a received job written a second time as eight uncompressed 8-bit greyscale TIFF
// files, one per ink channel, "<folder>/Channel01.tif" to "Channel08.tif", for diagnosis.
//
// Each job owns its own SourceDump (files, 8 MiB buffers, fill levels), so jobs received at the
// same time never share buffers. A channel is written under a temporary name and renamed into
// place when it is closed: every job replaces the previous job's files, and two jobs closing
// at once leave whole files of one of them, never a mix.
//
// Used by one thread at a time (the job's receiving connection).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>

constexpr std::size_t kTiffHeaderSize = 136;
constexpr int kDumpChannels = 8;
constexpr std::size_t kDumpBufferSize = 8388608;

// The 136-byte little-endian TIFF header and its one 10-entry directory; pixel data follow.
void MakeTiffHeader(std::span<uint8_t, kTiffHeaderSize> out, uint32_t width, uint32_t height);

class SourceDump {
  public:
    explicit SourceDump(std::string folder);
    ~SourceDump();  // closes channels still open
    SourceDump(const SourceDump&) = delete;
    SourceDump& operator=(const SourceDump&) = delete;

    // Creates the folder and the channel's file and writes the header; false (channel
    // discarded) when the file cannot be created or written, or the size is not dumpable.
    bool OpenChannelDump(int channel, int32_t width, int32_t height);
    // Appends one line of packed pixels, expanded to one byte per pixel; mode 2 = 2-bit pixels
    // (x 85), other = 4-bit pixels (x 63, saturated at 255). No data or a short line gives
    // zero pixels for what is missing. Returns 0.
    int DumpChannelLine(int channel, const uint8_t* data, std::size_t length, int mode);
    bool FlushChannelDump(int channel);
    // Writes what is buffered, closes the file and moves it into place.
    bool CloseChannelDump(int channel);
    // Writes the filled part of the buffer (true when nothing was to be written or it was).
    bool WriteChannelBuffer(int channel);
    // Closes the channel when open and deletes its file; removes the folder when empty.
    bool DiscardChannelDump(int channel);

    bool IsOpen(int channel) const;
    std::string ChannelPath(int channel) const;  // the final file name

  private:
    struct Channel {
        FILE* file = nullptr;
        std::string tempPath;
        std::unique_ptr<uint8_t[]> buffer;
        std::size_t position = 0;
        int32_t width = 0;
        bool writeFailed = false;
    };
    bool Valid(int channel) const { return channel >= 0 && channel < kDumpChannels; }

    std::string folder_;
    std::array<Channel, kDumpChannels> channels_;
};
