// The library's cryptographic toolbox over Crypto++: Base64 and hex text, digests of memory and
// files, random bytes, RSA key pairs (PKCS#8 and X.509 DER), OAEP encryption, PKCS#1 v1.5
// signatures, and the AES counter-mode cipher of zr::crypt::Key.
//
// The codec and RSA operations turn every error into false; the digest and random operations
// let Crypto++'s errors through (a file that cannot be read, a failing system generator).
#pragma once

#include <cstdint>
#include <string>

#include "corelib/crypt/hash.h"
#include "corelib/io/buffer.h"
#include "corelib/singleton.h"

namespace zr::crypt {

class Key;

class CryptManager : public Singleton<CryptManager>::Static<1> {
  public:
    ~CryptManager() override = default;

    bool encodeBase64(const void* data, uint32_t length, std::string& out);
    // Accepts the Base64 alphabet with padding and white space between; anything else is
    // refused and out is left as it was.
    bool decodeBase64(const std::string& text, io::Buffer& out);
    bool encodeHex(const void* data, uint32_t length, std::string& out);
    // Accepts pairs of hex digits of either case, with white space or ":" between; anything else
    // is refused and out is left as it was.
    bool decodeHex(const std::string& text, io::Buffer& out);

    Hash md4(const void* data, uint32_t length);
    Hash md5(const void* data, uint32_t length);
    Hash sha1(const void* data, uint32_t length);
    Hash sha256(const void* data, uint32_t length);
    Hash sha512(const void* data, uint32_t length);
    Hash hash(const void* data, uint32_t length, int32_t algorithm);
    Hash md4File(const std::string& path);
    Hash md5File(const std::string& path);
    Hash sha1File(const std::string& path);
    Hash sha256File(const std::string& path);
    Hash sha512File(const std::string& path);
    Hash hashFile(const std::string& path, int32_t algorithm);

    void random(void* out, uint32_t length);
    Hash randomHash(int32_t algorithm);

    // The seed text is mixed into the system generator's randomness.
    bool generateKeyPair(int32_t bits, io::Buffer& privateKey, io::Buffer& publicKey,
                         const std::string& seed);
    bool rsaEncrypt(const io::Buffer& publicKey, const void* data, uint32_t length, io::Buffer& out);
    bool rsaDecrypt(const io::Buffer& privateKey, const void* data, uint32_t length, io::Buffer& out);
    bool sign(const io::Buffer& privateKey, const void* data, uint32_t length, io::Buffer& signature);
    bool verify(const io::Buffer& publicKey, const void* data, uint32_t length, const io::Buffer& signature);
    bool checkKeyPair(const io::Buffer& privateKey, const io::Buffer& publicKey);

    bool encrypt(const Key& key, const void* data, uint64_t length, io::Buffer& out, bool digest);
    bool decrypt(const Key& key, const void* data, uint64_t length, io::Buffer& out, bool digest);

  protected:
    CryptManager();
};

}  // namespace zr::crypt
