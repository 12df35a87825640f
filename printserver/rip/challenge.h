// The data port's challenge and answer: 32 random bytes from the system's cryptographic source,
// answered with MD5(challenge || 22-byte key).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace rip {

constexpr int kKeySize = 22;

// Fills 32 bytes from the system's cryptographic random source; false when it fails.
bool MakeChallenge(uint8_t* out32);
// MD5 over the 32 challenge bytes followed by the 22-byte key (a shorter key is padded with 0).
std::array<uint8_t, 16> AnswerChallenge(const uint8_t* challenge32, std::string_view key);
// Compares two answers in time independent of their content.
bool AnswersEqual(const uint8_t* a16, const uint8_t* b16);

}  // namespace rip
