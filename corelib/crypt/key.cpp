/*
 * Derives key and IV bytes and runs AES in counter mode over messages. The key is a SHA-256
 * digest, either of new data alone or, when chaining, of the current key followed by new data. The
 * IV is the MD5 of given bytes. cipherEncrypt and cipherDecrypt read both through Key's accessors
 * and turn every exception into false, including Crypto++ rejecting a key that was never set.
 */
#include "corelib/crypt/key.h"

#include <crypto++/aes.h>
#include <crypto++/filters.h>
#include <crypto++/hmac.h>
#include <crypto++/misc.h>
#include <crypto++/modes.h>
#include <crypto++/sha.h>

#include <limits>

#include "corelib/crypt/buffer_sink.h"
#include "corelib/crypt/crypt_manager.h"
#include "corelib/exception.h"

namespace zr {

template <>
class pimpl<crypt::Key> {
  public:
    io::Buffer key{1024};
    io::Buffer iv{1024};

    // reset chooses a fresh key (digest of data alone) or a chained one (digest of the old key,
    // then data); e.g. setKey("abc") then updateKey("d") gives the SHA-256 of the 32 key bytes
    // followed by "d".
    const io::Buffer& updateKey(const void* data, uint32_t length, bool reset) {
        // Null or empty input throws before the key changes, so a failed call keeps the old key.
        if (!data || length == 0)
            throw Exception("Invalid key", "corelib/crypt/key", 43, __PRETTY_FUNCTION__);
        CryptoPP::SHA256 sha;
        // The old bytes count only when chaining; the digest is made before anything changes.
        if (!reset && !key.empty()) sha.Update(key.data(), key.size());
        sha.Update(static_cast<const CryptoPP::byte*>(data), length);
        CryptoPP::byte digest[CryptoPP::SHA256::DIGESTSIZE];
        sha.Final(digest);
        key.clear();
        key.write(digest, sizeof digest);
        CryptoPP::SecureWipeBuffer(digest, sizeof digest);
        return key;
    }

    const io::Buffer& updateIV(const void* data, uint32_t length) {
        if (!data || length == 0) throw Exception("Invalid iv", "corelib/crypt/key", 68, __PRETTY_FUNCTION__);
        // MD5 gives 16 bytes, the kIvSize the ciphers require of a stored IV.
        const crypt::Hash h = crypt::CryptManager::instance().md5(data, length);
        iv.clear();
        iv.write(h.buffer().data(), h.buffer().size());
        return iv;
    }
};

namespace crypt {

namespace {

// A negative or zero length becomes 0, which updateKey rejects with "Invalid key".
uint32_t checked_length(int32_t length) {
    return length > 0 ? static_cast<uint32_t>(length) : 0;
}

}  // namespace

Key::Key() : impl_(std::make_unique<pimpl<Key>>()) {}

Key::Key(const std::string& password, const std::string& extra) : Key() {
    generateKey(password, extra);
}

Key::Key(const void* data, int32_t length) : Key() {
    setKey(data, length);
}

Key::~Key() {
    // Leave no key bytes behind in freed memory.
    if (impl_->key.data()) CryptoPP::SecureWipeBuffer(impl_->key.data(), impl_->key.capacity());
}

bool Key::operator==(const Key& other) const {
    return impl_->key == other.impl_->key && impl_->iv == other.impl_->iv;
}

const io::Buffer& Key::generateKey(const std::string& password, const std::string& extra) {
    if (password.empty()) throw Exception("Invalid password", "corelib/crypt/key", 126, __PRETTY_FUNCTION__);
    // Password and extra are joined before hashing, so ("ab", "c") and ("a", "bc") give the same
    // key.
    const std::string text = password + extra;
    return impl_->updateKey(text.data(), static_cast<uint32_t>(text.size()), true);
}

const io::Buffer& Key::setKey(const io::Buffer& data) {
    return impl_->updateKey(data.data(), data.size(), true);
}

const io::Buffer& Key::setKey(const void* data, int32_t length) {
    return impl_->updateKey(data, checked_length(length), true);
}

const io::Buffer& Key::updateKey(const std::string& text) {
    return impl_->updateKey(text.data(), static_cast<uint32_t>(text.size()), false);
}

const io::Buffer& Key::updateKey(const void* data, int32_t length) {
    return impl_->updateKey(data, checked_length(length), false);
}

const io::Buffer& Key::updateIV(const uint32_t& value) {
    // Hashes the value's four bytes as they lie in memory, so the IV depends on host byte order.
    return impl_->updateIV(&value, sizeof value);
}

const io::Buffer& Key::updateIV(const io::Buffer& data) {
    return impl_->updateIV(data.data(), data.size());
}

const io::Buffer& Key::updateIV(const std::string& text) {
    return impl_->updateIV(text.data(), static_cast<uint32_t>(text.size()));
}

const io::Buffer& Key::key() const {
    return impl_->key;
}
const io::Buffer& Key::iv() const {
    return impl_->iv;
}

io::Buffer Key::hmac(const void* data, uint32_t length) const {
    // A key never set is passed as zero length with a pointer to this byte rather than null.
    static const CryptoPP::byte kNoKey = 0;
    const io::Buffer& k = impl_->key;
    CryptoPP::HMAC<CryptoPP::SHA1> mac(k.size() ? k.data() : &kNoKey, k.size());
    mac.Update(static_cast<const CryptoPP::byte*>(data), length);
    io::Buffer out(1024);
    out.ensureSize(CryptoPP::SHA1::DIGESTSIZE);
    mac.Final(out.data());
    return out;
}

namespace {

// The IV a message is ciphered with: the key's own, else a fresh random one.
bool message_iv(const Key& key, CryptoPP::byte (&iv)[Key::kIvSize], bool& generated) {
    const io::Buffer& own = key.iv();
    if (own.size() == Key::kIvSize) {
        std::memcpy(iv, own.data(), Key::kIvSize);
        generated = false;
        return true;
    }
    if (!own.empty()) return false;  // neither empty nor 16 bytes
    CryptManager::instance().random(iv, Key::kIvSize);
    generated = true;
    return true;
}

}  // namespace

// CTR keeps lengths, so 100 bytes under a key without IV and with digest give 16 + 20 + 100 = 136
// bytes of output.
bool cipherEncrypt(const Key& key, const void* data, uint64_t length, io::Buffer& out, bool digest) {
    try {
        // hmac and the filter take 32-bit counts, so longer input is refused; a null pointer is
        // allowed only with length 0.
        if (length > std::numeric_limits<uint32_t>::max() || (!data && length)) return false;
        CryptoPP::SecByteBlock copy;
        data = CryptoPP::input_apart_from(out, data, length, copy);
        const auto n = static_cast<uint32_t>(length);
        CryptoPP::byte iv[Key::kIvSize];
        bool generated = false;
        if (!message_iv(key, iv, generated)) return false;
        CryptoPP::CTR_Mode<CryptoPP::AES>::Encryption cipher;
        // Crypto++ throws on a key length AES does not accept, such as the empty key of a Key
        // never set; the catch turns that into false.
        cipher.SetKeyWithIV(key.key().data(), key.key().size(), iv, sizeof iv);
        out.clear();
        if (generated && out.write(iv, sizeof iv) != sizeof iv) return false;
        CryptoPP::StreamTransformationFilter filter(cipher, new CryptoPP::BufferSink(out));
        if (digest) {
            const io::Buffer mac = key.hmac(data, n);
            // The MAC is put first so it is ciphered at the head of the stream, where
            // cipherDecrypt looks for it.
            filter.Put(mac.data(), mac.size());
        }
        filter.Put(static_cast<const CryptoPP::byte*>(data), n);
        filter.MessageEnd();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Needs the same key, IV setting and digest flag as cipherEncrypt: without a stored IV the first
// 16 bytes are the IV; with digest the first 20 decrypted bytes must equal the HMAC of the rest.
bool cipherDecrypt(const Key& key, const void* data, uint64_t length, io::Buffer& out, bool digest) {
    try {
        if (length > std::numeric_limits<uint32_t>::max() || (!data && length)) return false;
        CryptoPP::SecByteBlock copy;
        data = CryptoPP::input_apart_from(out, data, length, copy);
        auto n = static_cast<uint32_t>(length);
        const auto* in = static_cast<const CryptoPP::byte*>(data);
        CryptoPP::byte iv[Key::kIvSize];
        const io::Buffer& own = key.iv();
        if (own.size() == Key::kIvSize) {
            std::memcpy(iv, own.data(), Key::kIvSize);
        } else if (own.empty()) {
            // The sender's random IV leads the message.
            if (n < Key::kIvSize) return false;
            std::memcpy(iv, in, Key::kIvSize);
            in += Key::kIvSize;
            n -= Key::kIvSize;
        } else {
            return false;
        }
        CryptoPP::CTR_Mode<CryptoPP::AES>::Decryption cipher;
        cipher.SetKeyWithIV(key.key().data(), key.key().size(), iv, sizeof iv);
        out.clear();
        if (!digest) {
            CryptoPP::StringSource(
                in, n, true, new CryptoPP::StreamTransformationFilter(cipher, new CryptoPP::BufferSink(out)));
            return true;
        }
        const uint32_t macSize = key.digestSize();
        if (n < macSize) return false;
        // Decrypting into a separate buffer keeps unverified plain text out of out.
        io::Buffer plain(out.granularity());
        CryptoPP::StringSource(
            in, n, true, new CryptoPP::StreamTransformationFilter(cipher, new CryptoPP::BufferSink(plain)));
        const io::Buffer expected = key.hmac(plain.data() + macSize, plain.size() - macSize);
        if (!CryptoPP::VerifyBufsEqual(expected.data(), plain.data(), macSize)) {
            CryptoPP::SecureWipeBuffer(plain.data(), plain.size());
            return false;
        }
        plain.erase(0, macSize);
        plain.rewind();
        plain.seekEnd();
        out.swap(plain);
        return true;
    } catch (const std::exception&) {
        // A throw mid-decryption leaves no partial plain text in out.
        out.clear();
        return false;
    }
}

}  // namespace crypt
}  // namespace zr
