// Generated raster for the simulated RIP, tests and benchmarks: the kinds of channel lines a
// real RIP sends, from a seed, so the same line can be made again to check what was stored.
//
//   random    uniform random bytes (the old default of the simulated RIP)
//   halftone  a dithered tone in bands across the line: blank margins, light areas of sparse
//             dots (short runs of zeros), mid tones, near-solid areas; the common case
//   dither    dithered mid-grey noise: every byte differs from the next
//   flat      large areas of one byte value with occasional edges
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace sim {

enum class DataKind { kRandom, kHalftone, kDither, kFlat };

// "random", "halftone", "dither", "flat"; nothing for another text.
std::optional<DataKind> parse_data_kind(const std::string& text);
const char* data_kind_name(DataKind kind);

// Fills n bytes of a channel line of `bits` bits a pixel (2 or 4). Lines of the same seed,
// line number y and channel c are equal; neighbouring lines share their bands but not their dots.
void fill_line(DataKind kind, uint64_t seed, int32_t y, int c, int bits, uint8_t* line, std::size_t n);

}  // namespace sim
