/*
 * Run-length codes and decodes channel lines with one of three implementations: a portable byte
 * loop, and SSE2 and AVX2 builds of the same wide source included with different widths. PackLine
 * and UnpackLine go through Chosen, which picks an implementation on the first call and keeps it
 * for the whole process. The With variants look up the implementation they are given on each call,
 * so two implementations can be compared on the same input.
 */
#include "printserver/jobstore/line_codec.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VN_CODEC_X86 1
#endif

namespace {
constexpr std::size_t kMaxLiteral = 127;  // the coder's longest literal
constexpr std::size_t kMaxRun = 128;

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

inline uint64_t Load8(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
// Whether any byte of v is zero.
inline bool HasZeroByte(uint64_t v) {
    // Exact for "is there any zero byte". Applied to the XOR of eight bytes with their right-hand
    // neighbours, a zero byte marks two equal neighbours, which is where a literal must stop.
    return ((v - kOnes) & ~v & kHighs) != 0;
}

// Literals and runs alternate. A literal stops just before a pair of equal bytes so that the pair
// can start a run. Example "ABB": A differs from B, so lit is 1 and the output is 0x00 'A'; then
// "BB" becomes a run coded as 0x81 'B', giving 4 bytes for 3.
std::size_t PackPortable(const uint8_t* src, std::size_t n, uint8_t* dst) {
    uint8_t* out = dst;
    while (n > 0) {
        // A lone last byte can form neither a pair nor a run, so it becomes a one-byte literal
        // with header 0x00.
        if (n == 1) {
            *out++ = 0x00;
            *out++ = src[0];
            break;
        }
        // Literal: unequal neighbour pairs from the start, never taking the last byte.
        std::size_t pairs = n - 1 < kMaxLiteral ? n - 1 : kMaxLiteral;
        std::size_t lit = 0;
        // Eight pairs at a time while no two neighbours are equal (the common case of noise).
        while (lit + 8 <= pairs && !HasZeroByte(Load8(src + lit) ^ Load8(src + lit + 1))) lit += 8;
        while (lit < pairs && src[lit] != src[lit + 1]) ++lit;
        // lit is 0 only when src[0] equals src[1]. Since n is at least 2 here, there is always at
        // least one pair to test.
        if (lit > 0) {
            *out++ = static_cast<uint8_t>(lit - 1);
            std::memcpy(out, src, lit);
            out += lit;
            src += lit;
            n -= lit;
            continue;
        }
        // Run: src[0] == src[1].
        std::size_t limit = n < kMaxRun ? n : kMaxRun;
        // Starts at 2 because the first two bytes are already known to be equal.
        std::size_t run = 2;
        const uint8_t v = src[0];
        // v is copied into every byte, so that eight run bytes can be checked with one compare.
        const uint64_t pattern = kOnes * v;
        while (run + 8 <= limit && Load8(src + run) == pattern) run += 8;
        while (run < limit && src[run] == v) ++run;
        *out++ = static_cast<uint8_t>(0x80 + run - 1);
        *out++ = v;
        src += run;
        n -= run;
    }
    return static_cast<std::size_t>(out - dst);
}

std::ptrdiff_t UnpackPortable(const uint8_t* coded, std::size_t count, uint8_t* dst, std::size_t capacity) {
    std::size_t in = 0;
    std::size_t out = 0;
    while (in < count) {
        const uint8_t h = coded[in];
        if (h < 0x80) {
            const std::size_t len = static_cast<std::size_t>(h) + 1;
            // The checks subtract from the remaining counts, which cannot wrap because in < count
            // and out <= capacity. Comparing this way avoids adding len to an index, which could
            // overflow.
            if (count - in - 1 < len || capacity - out < len) return -1;
            std::memcpy(dst + out, coded + in + 1, len);
            in += len + 1;
            out += len;
        } else {
            const std::size_t len = static_cast<std::size_t>(h & 0x7F) + 1;
            // A run packet always needs two coded bytes: its header and the byte it repeats.
            if (count - in < 2 || capacity - out < len) return -1;
            std::memset(dst + out, coded[in + 1], len);
            in += 2;
            out += len;
        }
    }
    return static_cast<std::ptrdiff_t>(out);
}

#if VN_CODEC_X86
namespace sse2 {
#define VN_CODEC_WIDTH 16
#include "printserver/jobstore/line_codec_wide.inc"
#undef VN_CODEC_WIDTH
}  // namespace sse2

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace avx2 {
#define VN_CODEC_WIDTH 32
#include "printserver/jobstore/line_codec_wide.inc"
#undef VN_CODEC_WIDTH
}  // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

using PackFn = std::size_t (*)(const uint8_t*, std::size_t, uint8_t*);
using UnpackFn = std::ptrdiff_t (*)(const uint8_t*, std::size_t, uint8_t*, std::size_t);

struct Codec {
    PackFn pack;
    UnpackFn unpack;
};

// Any value without a wide implementation on this build falls back to the portable coder.
Codec CodecOf(LineCodecImpl impl) {
    switch (impl) {
#if VN_CODEC_X86
        case LineCodecImpl::kSse2:
            return {sse2::Pack, sse2::Unpack};
        case LineCodecImpl::kAvx2:
            return {avx2::Pack, avx2::Unpack};
#endif
        default:
            return {PackPortable, UnpackPortable};
    }
}

// The widest the processor runs; VARNOLT_LINE_CODEC=portable|sse2|avx2 asks for a narrower one.
LineCodecImpl Choose() {
    LineCodecImpl best = LineCodecImpl::kPortable;
    if (LineCodecSupported(LineCodecImpl::kAvx2))
        best = LineCodecImpl::kAvx2;
    else if (LineCodecSupported(LineCodecImpl::kSse2))
        best = LineCodecImpl::kSse2;
    // An unknown value, or a request for an implementation the processor lacks, leaves the widest
    // supported one in place.
    if (const char* want = std::getenv("VARNOLT_LINE_CODEC")) {
        const std::string_view w(want);
        LineCodecImpl asked = best;
        if (w == "portable") asked = LineCodecImpl::kPortable;
        if (w == "sse2") asked = LineCodecImpl::kSse2;
        if (w == "avx2") asked = LineCodecImpl::kAvx2;
        if (LineCodecSupported(asked)) best = asked;
    }
    return best;
}

const Codec& Chosen() {
    // The static is initialised once, on the first call, and that initialisation is thread-safe.
    static const Codec codec = CodecOf(Choose());
    return codec;
}
}  // namespace

// Off x86, only the portable coder is reported as supported.
bool LineCodecSupported(LineCodecImpl impl) {
    switch (impl) {
        case LineCodecImpl::kPortable:
            return true;
#if VN_CODEC_X86
        case LineCodecImpl::kSse2:
            return __builtin_cpu_supports("sse2");
        case LineCodecImpl::kAvx2:
            return __builtin_cpu_supports("avx2");
#endif
        default:
            return false;
    }
}

LineCodecImpl LineCodecChosen() {
    // Cached separately from Chosen, but computed from the same environment variable and processor
    // checks.
    static const LineCodecImpl impl = Choose();
    return impl;
}

std::size_t PackLine(const uint8_t* src, std::size_t n, uint8_t* dst) {
    return Chosen().pack(src, n, dst);
}

std::ptrdiff_t UnpackLine(const uint8_t* coded, std::size_t count, uint8_t* dst, std::size_t capacity) {
    return Chosen().unpack(coded, count, dst, capacity);
}

std::size_t PackLineWith(LineCodecImpl impl, const uint8_t* src, std::size_t n, uint8_t* dst) {
    return CodecOf(impl).pack(src, n, dst);
}

std::ptrdiff_t UnpackLineWith(LineCodecImpl impl, const uint8_t* coded, std::size_t count, uint8_t* dst,
                              std::size_t capacity) {
    return CodecOf(impl).unpack(coded, count, dst, capacity);
}
