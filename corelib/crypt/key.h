// A 32-byte symmetric key (SHA-256 of passwords or other data) and a 16-byte initialisation
// vector (MD5 of some bytes), and the AES counter-mode cipher keyed by it.
//
// Cipher text: AES-256 in CTR mode with the IV as initial counter block over [HMAC-SHA1 of the
// plain text, keyed with the key bytes (with the digest flag)] and the plain text. A key without
// an IV makes a random one for every message and puts it in front of the cipher text, so no two
// messages share a key stream; a key with an IV uses it as given and stores nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "corelib/io/buffer.h"
#include "corelib/object.h"
#include "corelib/pimpl.h"

namespace zr::crypt {
class Key;
}

namespace zr {
template <>
class pimpl<crypt::Key>;
}

namespace zr::crypt {

class Key : public zr::Object {
  public:
    static constexpr uint32_t kIvSize = 16;

    Key();
    Key(const std::string& password, const std::string& extra);
    Key(const void* data, int32_t length);
    ~Key() override;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    bool operator==(const Key& other) const;
    bool operator!=(const Key& other) const { return !(*this == other); }

    // Throws zr::Exception "Invalid password" for an empty password.
    const io::Buffer& generateKey(const std::string& password, const std::string& extra);
    // Throw zr::Exception "Invalid key" for no data.
    const io::Buffer& setKey(const io::Buffer& data);
    const io::Buffer& setKey(const void* data, int32_t length);
    const io::Buffer& updateKey(const std::string& text);
    const io::Buffer& updateKey(const void* data, int32_t length);
    // Throw zr::Exception "Invalid iv" for no data.
    const io::Buffer& updateIV(const uint32_t& value);
    const io::Buffer& updateIV(const io::Buffer& data);
    const io::Buffer& updateIV(const std::string& text);

    const io::Buffer& key() const;
    const io::Buffer& iv() const;
    io::Buffer hmac(const void* data, uint32_t length) const;
    uint32_t digestSize() const { return 20; }

  private:
    std::unique_ptr<pimpl<Key>> impl_;
};

// Never throw: a bad IV length, a key AES refuses and a digest that does not match give false
// (after a mismatch out is empty).
bool cipherEncrypt(const Key& key, const void* data, uint64_t length, io::Buffer& out, bool digest);
bool cipherDecrypt(const Key& key, const void* data, uint64_t length, io::Buffer& out, bool digest);

}  // namespace zr::crypt
