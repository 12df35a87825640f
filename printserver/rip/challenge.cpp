/*
 * Makes the data port's 32-byte challenge with getrandom, answers it through the job sender's
 * ChallengeAnswer with the key fitted to 22 bytes, and compares two answers without stopping at
 * the first difference.
 */
#include "printserver/rip/challenge.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "printserver/print/challenge_answer.h"

namespace rip {

bool MakeChallenge(uint8_t* out32) {
    size_t got = 0;
    while (got < 32) {
        // getrandom may return fewer bytes than asked for, or be interrupted, so the loop
        // continues until all 32 bytes are filled.
        const ssize_t n = ::getrandom(out32 + got, 32 - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

std::array<uint8_t, 16> AnswerChallenge(const uint8_t* challenge32, std::string_view key) {
    // The job sender's answer, so both directions of the handshake agree.
    uint8_t key22[kChallengeKeySize] = {};
    // A key longer than 22 bytes is truncated; a 20-byte key gets two zero bytes after it.
    std::copy_n(key.data(), std::min<size_t>(key.size(), kChallengeKeySize), key22);
    std::array<uint8_t, 16> out{};
    ChallengeAnswer(challenge32, key22, out.data());
    return out;
}

bool AnswersEqual(const uint8_t* a16, const uint8_t* b16) {
    uint8_t diff = 0;
    // The differences are ORed together, so all 16 bytes are always compared, wherever they
    // differ.
    for (int i = 0; i < 16; ++i) diff |= static_cast<uint8_t>(a16[i] ^ b16[i]);
    return diff == 0;
}

}  // namespace rip
