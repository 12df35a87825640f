/*
 * Tests the line coding, which writes a line as a sequence of blocks, each starting with a header
 * byte. A header of 0x00..0x7F is followed by that many plus one literal bytes. A header of
 * 0x80..0xFF is followed by one byte repeated (header - 0x80) + 1 times. PackLine writes into a
 * buffer sized by PackLineBound and returns the coded length. UnpackLine returns the decoded
 * length, or -1 when the input is damaged or would not fit the capacity. The portable, SSE2 and
 * AVX2 implementations are each held to the byte-by-byte ReferencePack below, and an
 * implementation the processor lacks is skipped.
 */
#include "printserver/jobstore/line_codec.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

std::vector<uint8_t> Pack(const std::vector<uint8_t>& src) {
    std::vector<uint8_t> out(PackLineBound(src.size()));
    // The buffer is sized to the bound, then shrunk to the length PackLine reports.
    out.resize(PackLine(src.data(), src.size(), out.data()));
    return out;
}

std::vector<uint8_t> Unpack(const std::vector<uint8_t>& coded, std::size_t capacity) {
    std::vector<uint8_t> out(capacity);
    std::ptrdiff_t n = UnpackLine(coded.data(), coded.size(), out.data(), capacity);
    // A refusal is replaced by a two-byte marker, so it fails the comparison with the expected
    // bytes in these cases.
    if (n < 0) return {0xDE, 0xAD};
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::vector<uint8_t> Repeat(uint8_t v, std::size_t n) {
    return std::vector<uint8_t>(n, v);
}

}  // namespace

TEST(LineCodec, KnownCodings) {
    const uint8_t A = 0x41, B = 0x42, C = 0x43, X = 0x58;
    std::vector<uint8_t> alternating(200);
    for (std::size_t i = 0; i < alternating.size(); ++i) alternating[i] = static_cast<uint8_t>(i & 1);
    std::vector<uint8_t> alternatingCoded;
    alternatingCoded.push_back(0x7E);
    alternatingCoded.insert(alternatingCoded.end(), alternating.begin(), alternating.begin() + 127);
    alternatingCoded.push_back(0x47);
    // 0x7E carries 127 literal bytes (126 + 1). 0x47 carries the next 72, bytes 127..198. Byte 199
    // has no neighbour left to compare with, so it goes alone as 0x00 plus the byte, giving 1 +
    // 127 + 1 + 72 + 2 = 203.
    alternatingCoded.insert(alternatingCoded.end(), alternating.begin() + 127, alternating.begin() + 199);
    alternatingCoded.push_back(0x00);
    alternatingCoded.push_back(alternating[199]);

    struct Case {
        const char* what;
        std::vector<uint8_t> src, coded;
    } cases[] = {
        {"empty", {}, {}},
        {"one byte", {A}, {0x00, A}},
        {"two different", {A, B}, {0x00, A, 0x00, B}},
        {"literal then pair", {A, B, C, C}, {0x01, A, B, 0x81, C}},
        {"one then run", {A, B, B, B}, {0x00, A, 0x82, B}},
        {"300 equal", Repeat(X, 300), {0xFF, X, 0xFF, X, 0xAB, X}},
        {"200 unequal neighbours", alternating, alternatingCoded},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Pack(c.src), c.coded) << c.what;
        EXPECT_EQ(Unpack(c.coded, c.src.size()), c.src) << c.what;
    }
    ASSERT_EQ(alternatingCoded.size(), 203u);
}

TEST(LineCodec, DecoderAcceptsWhatTheCoderNeverWrites) {
    // A run of one, and a literal of 128 bytes.
    EXPECT_EQ(Unpack({0x80, 0x58}, 1), std::vector<uint8_t>{0x58});
    std::vector<uint8_t> lit(128);
    for (int i = 0; i < 128; ++i) lit[i] = static_cast<uint8_t>(i);
    std::vector<uint8_t> coded{0x7F};
    coded.insert(coded.end(), lit.begin(), lit.end());
    EXPECT_EQ(Unpack(coded, 128), lit);
}

TEST(LineCodec, DamagedInputIsRefusedWithoutOverrun) {
    std::vector<uint8_t> out(8, 0xCC);
    // Run longer than the destination, literal cut short, run without its byte.
    EXPECT_EQ(UnpackLine(std::vector<uint8_t>{0x89, 0x11}.data(), 2, out.data(), 8), -1);
    EXPECT_EQ(UnpackLine(std::vector<uint8_t>{0x04, 1, 2}.data(), 3, out.data(), 8), -1);
    // A run header with no byte to repeat.
    EXPECT_EQ(UnpackLine(std::vector<uint8_t>{0x83}.data(), 1, out.data(), 8), -1);
    EXPECT_EQ(UnpackLine(std::vector<uint8_t>{0x07, 1, 2, 3, 4, 5, 6, 7, 8}.data(), 9, out.data(), 7), -1);
    // Only 7 bytes were allowed in the last call, so out[7] must stay untouched. It stays 0xCC
    // after the earlier calls too, so a run that is too long is refused before anything is
    // written.
    EXPECT_EQ(out[7], 0xCC);
}

TEST(LineCodec, RoundTripsAndStaysWithinBound) {
    std::mt19937 gen(1234);
    // Random bytes, sparse runs, 2-bit halftone, and the costliest pattern (one, pair, one, pair).
    auto random = [&](std::size_t n) {
        std::vector<uint8_t> v(n);
        for (auto& b : v) b = static_cast<uint8_t>(gen());
        return v;
    };
    auto sparse = [&](std::size_t n) {
        std::vector<uint8_t> v(n, 0);
        for (std::size_t i = 0; i < n; i += 1 + gen() % 300) v[i] = static_cast<uint8_t>(gen());
        return v;
    };
    auto halftone = [&](std::size_t n) {
        std::vector<uint8_t> v(n);
        for (auto& b : v) b = static_cast<uint8_t>(gen() % 4 == 0 ? gen() : 0x55);
        return v;
    };
    auto worst = [&](std::size_t n) {
        std::vector<uint8_t> v(n);
        // The pattern goes x, 7, 7 with x alternating 0 and 1. Each group of three codes as a
        // one-byte literal plus a pair run, 4 bytes for every 3.
        for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i % 3 == 0 ? (i / 3) % 2 : 7);
        return v;
    };
    // The lengths sit around the 127-byte literal limit and the 128-byte run limit.
    for (std::size_t n : {1u, 2u, 3u, 127u, 128u, 129u, 255u, 256u, 1000u, 10631u}) {
        for (const auto& src : {random(n), sparse(n), halftone(n), worst(n)}) {
            const auto coded = Pack(src);
            ASSERT_LE(coded.size(), PackLineBound(n)) << n;
            ASSERT_EQ(Unpack(coded, n), src) << n;
        }
    }
    // The worst case really grows by a third: the buffer bound is needed.
    const auto w = worst(3000);
    // 3000 bytes of the worst pattern code to about 4000 bytes.
    EXPECT_GE(Pack(w).size(), 3990u);
}

namespace {

// The coding written the plain way, byte by byte, to hold every implementation to.
std::vector<uint8_t> ReferencePack(const std::vector<uint8_t>& s) {
    std::vector<uint8_t> out;
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        // A final lone byte has nothing to pair with, so it is always a one-byte literal.
        if (n - i == 1) {
            out.push_back(0x00);
            out.push_back(s[i]);
            break;
        }
        std::size_t lit = 0;
        while (lit < 127 && i + lit + 1 < n && s[i + lit] != s[i + lit + 1]) ++lit;
        if (lit > 0) {
            out.push_back(static_cast<uint8_t>(lit - 1));
            out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(i),
                       s.begin() + static_cast<std::ptrdiff_t>(i + lit));
            i += lit;
            continue;
        }
        // The loop only gets here when s[i] equals s[i + 1], so a run is always at least 2 bytes
        // long.
        std::size_t run = 2;
        while (run < 128 && i + run < n && s[i + run] == s[i]) ++run;
        out.push_back(static_cast<uint8_t>(0x80 + run - 1));
        out.push_back(s[i]);
        i += run;
    }
    return out;
}

}  // namespace

// Every implementation the processor runs codes exactly as the reference does and decodes its
// own output, on many lines of noise, halftone-like short runs, long runs and packet-boundary
// patterns, of lengths around the vector widths. Buffers are sized exactly, so a wide load or
// store past either end shows under the address sanitizer.
TEST(LineCodec, WideImplementationsMatchThePlainCoding) {
    std::mt19937 gen(2024);
    auto line = [&](int kind, std::size_t n) {
        std::vector<uint8_t> v(n);
        for (std::size_t i = 0; i < n;) {
            std::size_t len = 1 + gen() % (kind == 2 ? 400 : 9);
            const uint8_t b = static_cast<uint8_t>(gen());
            for (; len > 0 && i < n; --len, ++i) {
                if (kind == 0)
                    v[i] = static_cast<uint8_t>(gen());  // noise
                else if (kind == 1)
                    v[i] = gen() % 3 == 0 ? static_cast<uint8_t>(gen() & 0xCC) : 0;  // sparse dots
                else
                    v[i] = b;  // long flat areas
            }
        }
        return v;
    };
    const LineCodecImpl impls[] = {LineCodecImpl::kPortable, LineCodecImpl::kSse2, LineCodecImpl::kAvx2};
    int checked = 0;
    for (int round = 0; round < 300; ++round) {
        // Rounds 0..139 cover every length from 0 up, including the empty line. After that,
        // lengths are random up to 3000.
        const std::size_t n = round < 140 ? static_cast<std::size_t>(round) : 1 + gen() % 3000;
        const std::vector<uint8_t> src = line(round % 3, n);
        const std::vector<uint8_t> expected = ReferencePack(src);
        for (LineCodecImpl impl : impls) {
            if (!LineCodecSupported(impl)) continue;
            std::vector<uint8_t> coded(PackLineBound(n));
            coded.resize(PackLineWith(impl, src.data(), n, coded.data()));
            ASSERT_EQ(coded, expected) << "implementation " << static_cast<int>(impl) << ", length " << n;
            std::vector<uint8_t> out(n);
            ASSERT_EQ(UnpackLineWith(impl, coded.data(), coded.size(), out.data(), n),
                      static_cast<std::ptrdiff_t>(n));
            ASSERT_EQ(out, src) << "implementation " << static_cast<int>(impl) << ", length " << n;
            // Decoding into one byte less than the line must be refused. An empty line decodes to
            // 0 bytes even with capacity 0.
            ASSERT_EQ(UnpackLineWith(impl, coded.data(), coded.size(), out.data(), n == 0 ? 0 : n - 1),
                      n == 0 ? 0 : -1);
            ++checked;
        }
    }
    // At 300 rounds, this fails if no implementation ran in some rounds, for instance if all
    // reported unsupported.
    EXPECT_GE(checked, 300);
}

// Lines built from literals and runs of lengths next to the coder's limits and to where the wide
// coder finds packets (32, 64 and 128 bytes), side by side in every order, so packets start and
// end at every offset of the coder's 64-byte windows.
TEST(LineCodec, PacketLengthsAroundTheWindowsMatchThePlainCoding) {
    const std::size_t lengths[] = {1, 2, 3, 31, 32, 33, 62, 63, 64, 65, 66, 126, 127, 128, 129, 130};
    std::mt19937 gen(77);
    for (int round = 0; round < 200; ++round) {
        std::vector<uint8_t> src;
        while (src.size() < 2000) {
            const std::size_t len = lengths[gen() % std::size(lengths)];
            const uint8_t prev = src.empty() ? 0 : src.back();
            if (gen() % 2) {
                // Adding 1..200 modulo 256 never gives back prev, so a run never merges with the
                // byte before it.
                const uint8_t v = static_cast<uint8_t>(prev + 1 + gen() % 200);
                src.insert(src.end(), len, v);
            } else {
                for (std::size_t i = 0; i < len; ++i) {
                    uint8_t v = static_cast<uint8_t>(gen());
                    // The bump keeps neighbouring literal bytes different, so literal segments
                    // stay literals.
                    if (!src.empty() && v == src.back()) ++v;
                    src.push_back(v);
                }
            }
        }
        const std::vector<uint8_t> expected = ReferencePack(src);
        for (LineCodecImpl impl : {LineCodecImpl::kPortable, LineCodecImpl::kSse2, LineCodecImpl::kAvx2}) {
            if (!LineCodecSupported(impl)) continue;
            std::vector<uint8_t> coded(PackLineBound(src.size()));
            coded.resize(PackLineWith(impl, src.data(), src.size(), coded.data()));
            ASSERT_EQ(coded, expected) << "implementation " << static_cast<int>(impl) << ", round " << round;
            std::vector<uint8_t> out(src.size());
            ASSERT_EQ(UnpackLineWith(impl, coded.data(), coded.size(), out.data(), out.size()),
                      static_cast<std::ptrdiff_t>(src.size()));
            ASSERT_EQ(out, src) << "implementation " << static_cast<int>(impl) << ", round " << round;
        }
    }
}
