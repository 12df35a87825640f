/*
 * Computes the answer with Crypto++'s MD5, fed the challenge bytes first and the key after them.
 */
#include "printserver/print/challenge_answer.h"

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>

void ChallengeAnswer(const uint8_t* challenge32, const uint8_t* key22, uint8_t* out16) {
    CryptoPP::Weak::MD5 md5;
    md5.Update(challenge32, kChallengeSize);
    md5.Update(key22, kChallengeKeySize);
    md5.Final(out16);
}
