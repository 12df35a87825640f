// Run-length coding of one channel line of a stored job.
//
// A packet starts with a header h: 0x00..0x7F is a literal of h + 1 bytes that follow;
// 0x80..0xFF repeats the next byte (h & 0x7F) + 1 times. The coder writes literals of 1 to 127
// bytes and runs of 2 to 128; the decoder also accepts literals of 128 and runs of 1.
#pragma once

#include <cstddef>
#include <cstdint>

// Largest coded size of n source bytes: a one-byte literal followed by a two-byte run costs
// 4 bytes per 3, plus at most 2 bytes for the tail.
constexpr std::size_t PackLineBound(std::size_t n) {
    return 4 * n / 3 + 2;
}

// Codes n bytes of src into dst (which holds at least PackLineBound(n) bytes); returns the
// number of bytes written.
std::size_t PackLine(const uint8_t* src, std::size_t n, uint8_t* dst);

// Decodes count coded bytes into dst, which holds capacity bytes. Returns the number of bytes
// decoded, or -1 when the coded bytes are damaged: a packet cut short, or more output than
// capacity (nothing is written beyond capacity; bytes between the decoded end and capacity
// may change).
std::ptrdiff_t UnpackLine(const uint8_t* coded, std::size_t count, uint8_t* dst, std::size_t capacity);

// The implementations: the same coding, byte for byte, with plain loops or with 16- or 32-byte
// compares. PackLine and UnpackLine use the widest the processor runs, chosen at the first
// call (the environment variable VARNOLT_LINE_CODEC=portable|sse2|avx2 asks for another).
enum class LineCodecImpl { kPortable, kSse2, kAvx2 };
bool LineCodecSupported(LineCodecImpl impl);
LineCodecImpl LineCodecChosen();
std::size_t PackLineWith(LineCodecImpl impl, const uint8_t* src, std::size_t n, uint8_t* dst);
std::ptrdiff_t UnpackLineWith(LineCodecImpl impl, const uint8_t* coded, std::size_t count, uint8_t* dst,
                              std::size_t capacity);
