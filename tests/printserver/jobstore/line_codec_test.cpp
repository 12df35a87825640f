#include "printserver/jobstore/line_codec.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

std::vector<uint8_t> Pack(const std::vector<uint8_t>& src) {
    std::vector<uint8_t> out(PackLineBound(src.size()));
    out.resize(PackLine(src.data(), src.size(), out.data()));
    return out;
}

std::vector<uint8_t> Unpack(const std::vector<uint8_t>& coded, std::size_t capacity) {
    std::vector<uint8_t> out(capacity);
    std::ptrdiff_t n = UnpackLine(coded.data(), coded.size(), out.data(), capacity);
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
    EXPECT_EQ(UnpackLine(std::vector<uint8_t>{0x83}.data(), 1, out.data(), 8), -1);
    EXPECT_EQ(UnpackLine(std::vector<uint8_t>{0x07, 1, 2, 3, 4, 5, 6, 7, 8}.data(), 9, out.data(), 7), -1);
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
        for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i % 3 == 0 ? (i / 3) % 2 : 7);
        return v;
    };
    for (std::size_t n : {1u, 2u, 3u, 127u, 128u, 129u, 255u, 256u, 1000u, 10631u}) {
        for (const auto& src : {random(n), sparse(n), halftone(n), worst(n)}) {
            const auto coded = Pack(src);
            ASSERT_LE(coded.size(), PackLineBound(n)) << n;
            ASSERT_EQ(Unpack(coded, n), src) << n;
        }
    }
    // The worst case really grows by a third: the buffer bound is needed.
    const auto w = worst(3000);
    EXPECT_GE(Pack(w).size(), 3990u);
}
