// ComposeState: the line engine's per-image state, kept in each ImageJob. The layout's
// preparation clears and sets the overlap flag; the engine fills the rest before it starts.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

constexpr int kLineSlots = 64;    // line slots of the engine's ring
constexpr int kLineChannels = 8;  // ink channels
constexpr int kMaxTiles = 64;     // tiles across an image that the engine composes

// The 8 channel lines of one stored line: each points at the channel's flag byte, followed by
// the channel's bytes for that line.
using ChannelLines = std::array<const uint8_t*, kLineChannels>;

struct ComposeState {
    uint8_t overlap = 0;      // the image's span meets another placement's
    int32_t width = 0;        // pixels
    int32_t repeatWidth = 0;  // pixels, 0 = none
    int32_t stepX = 0;        // pixels
    int32_t imageBytes = 0;   // bytes per line of the image
    int32_t outputBytes = 0;  // bytes covered in an output line, plus 1
    int32_t tiles = 1;        // copies across
    std::array<std::array<uint8_t*, kLineChannels>, kLineSlots> destinations{};
    std::array<std::vector<ChannelLines>, kLineSlots> tileLines;  // per slot, one per tile
};
