// The answer to the controller's data-port challenge: MD5 (RFC 1321) of the 32 challenge bytes
// followed by the 22-byte key.
#pragma once

#include <cstdint>

constexpr int kChallengeSize = 32;
constexpr int kChallengeKeySize = 22;
constexpr int kChallengeAnswerSize = 16;

void ChallengeAnswer(const uint8_t* challenge32, const uint8_t* key22, uint8_t* out16);
