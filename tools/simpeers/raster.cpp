/*
 * Makes channel line bytes that depend only on the seed, line number and channel, so a stored line
 * can be made again and compared. fill_line picks one of three fillers by kind. Each filler starts
 * its own SplitMix state from those inputs, so no state is kept between calls. Random and dither
 * share the uniform filler. Halftone packs dots of a chosen tone into bits-wide pixels. Flat
 * writes long runs of a few byte values.
 */
#include "tools/simpeers/raster.h"

#include <cstring>

namespace sim {

namespace {
// Adds a fixed step to s in place and mixes the result, so repeated calls on the same state give a
// sequence that can be repeated.
inline uint64_t SplitMix(uint64_t& s) {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Takes one draw per 8 bytes; memcpy copies the value in host byte order. For n = 13 this is one
// full draw, then the first 5 bytes of a second draw.
void FillRandom(uint64_t& s, uint8_t* line, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint64_t v = SplitMix(s);
        std::memcpy(line + i, &v, 8);
    }
    if (i < n) {
        const uint64_t v = SplitMix(s);
        std::memcpy(line + i, &v, n - i);
    }
}

// Bands change every 48 lines, so neighbouring lines look alike as in a real image.
void FillHalftone(uint64_t seed, int32_t y, int c, int bits, uint8_t* line, std::size_t n) {
    uint64_t band =
        seed * 0x100000001B3ull + static_cast<uint64_t>(y / 48) * 131 + static_cast<uint64_t>(c) * 7 + 1;
    uint64_t dots =
        seed ^ (static_cast<uint64_t>(y) << 20) ^ (static_cast<uint64_t>(c) << 52) ^ 0x5DEECE66Dull;
    // With 2 bits a pixel this gives 4 pixels a byte and a top level of 3. With 4 bits it gives 2
    // pixels a byte and a top level of 15.
    const int ppb = 8 / bits;
    const unsigned maxLevel = (1u << bits) - 1;
    std::size_t i = 0;
    uint64_t r = 0;
    int left = 0;
    while (i < n) {
        const uint64_t b = SplitMix(band);
        // Runs are 200 to 2999 bytes long and are cut at the line's end.
        std::size_t len = 200 + static_cast<std::size_t>(b % 2800);
        if (len > n - i) len = n - i;
        // Tone in 1/256 of a dot per pixel: blank, light, mid or near solid.
        const unsigned pick = static_cast<unsigned>((b >> 32) % 100);
        unsigned tone;
        // pick runs from 0 to 99. Blank takes 30 of these, light (4..39) takes 30, mid (50..169)
        // takes 28 and near solid (230..255) takes 12.
        if (pick < 30)
            tone = 0;
        else if (pick < 60)
            tone = 4 + static_cast<unsigned>((b >> 40) % 36);
        else if (pick < 88)
            tone = 50 + static_cast<unsigned>((b >> 40) % 120);
        else
            tone = 230 + static_cast<unsigned>((b >> 40) % 26);
        // Tones above 128 set their dots at full level. Lighter tones use one level from 1 to
        // maxLevel for the whole run; for 2 bits that is 1 to 3.
        const unsigned level = tone > 128 ? maxLevel : 1 + static_cast<unsigned>((b >> 48) % maxLevel);
        for (std::size_t e = i + len; i < e; ++i) {
            if (tone == 0) {
                line[i] = 0;
                continue;
            }
            unsigned v = 0;
            // Each pixel uses one byte of r and is set when that byte is below tone, so about
            // tone/256 of the pixels are set. The first pixel ends up in the byte's highest bits.
            for (int p = 0; p < ppb; ++p) {
                if (left == 0) {
                    r = SplitMix(dots);
                    left = 8;
                }
                const unsigned t = static_cast<unsigned>(r & 0xFF);
                r >>= 8;
                --left;
                v = (v << bits) | (t < tone ? level : 0u);
            }
            line[i] = static_cast<uint8_t>(v);
        }
    }
}

// Bands here change every 200 lines. Runs are 500 to 4999 bytes long. Zero is listed twice, so it
// is picked twice as often as each other value.
void FillFlat(uint64_t seed, int32_t y, int c, uint8_t* line, std::size_t n) {
    static const uint8_t kValues[] = {0x00, 0x00, 0x55, 0xAA, 0xFF, 0x44};
    uint64_t band =
        seed * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(y / 200) * 977 + static_cast<uint64_t>(c) + 3;
    std::size_t i = 0;
    while (i < n) {
        const uint64_t b = SplitMix(band);
        std::size_t len = 500 + static_cast<std::size_t>(b % 4500);
        if (len > n - i) len = n - i;
        std::memset(line + i, kValues[(b >> 32) % sizeof kValues], len);
        i += len;
    }
    // An edge that moves from line to line.
    if (n > 0) line[(static_cast<std::size_t>(y) * 7 + static_cast<std::size_t>(c) * 131) % n] ^= 0x3C;
}
}  // namespace

// The match is exact and case-sensitive.
std::optional<DataKind> parse_data_kind(const std::string& text) {
    if (text == "random") return DataKind::kRandom;
    if (text == "halftone") return DataKind::kHalftone;
    if (text == "dither") return DataKind::kDither;
    if (text == "flat") return DataKind::kFlat;
    return std::nullopt;
}

const char* data_kind_name(DataKind kind) {
    switch (kind) {
        case DataKind::kRandom:
            return "random";
        case DataKind::kHalftone:
            return "halftone";
        case DataKind::kDither:
            return "dither";
        case DataKind::kFlat:
            return "flat";
    }
    // Reached only for a value that is none of the named enumerators.
    return "?";
}

// bits is used only by halftone. Random and dither give identical bytes for the same seed, y and
// c.
void fill_line(DataKind kind, uint64_t seed, int32_t y, int c, int bits, uint8_t* line, std::size_t n) {
    switch (kind) {
        case DataKind::kHalftone:
            FillHalftone(seed, y, c, bits, line, n);
            return;
        case DataKind::kFlat:
            FillFlat(seed, y, c, line, n);
            return;
        case DataKind::kRandom:
        case DataKind::kDither: {
            // y and c are shifted to different bit positions, so each line and channel starts from
            // its own state.
            uint64_t s = seed ^ (static_cast<uint64_t>(y) << 24) ^ (static_cast<uint64_t>(c) << 56) ^
                         0xD1B54A32D192ED03ull;
            FillRandom(s, line, n);
            return;
        }
    }
}

}  // namespace sim
