// Implements CryptManager with short Crypto++ pipelines: a source feeds a filter that ends in a
// StringSink or a BufferSink over the caller's output. The codecs validate the text first and
// build the result in a local string or buffer. They swap it into out only on success, so a
// failure leaves out as it was. The RSA operations load the key before clearing out, and copy
// aside any input lying inside out. Each operation that needs randomness seeds its own pool, and
// no state is kept between calls.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include "corelib/crypt/crypt_manager.h"

#include <crypto++/base64.h>
#include <crypto++/files.h>
#include <crypto++/filters.h>
#include <crypto++/hex.h>
#include <crypto++/md4.h>
#include <crypto++/md5.h>
#include <crypto++/osrng.h>
#include <crypto++/rsa.h>
#include <crypto++/sha.h>

#include <cctype>

#include "corelib/crypt/buffer_sink.h"
#include "corelib/crypt/key.h"
#include "platform/os/paths.h"

namespace zr::crypt {

namespace {

// Bytes each pool draws from the system generator when it seeds itself. The pools are created
// non-blocking.
constexpr uint32_t kSeedBytes = 32;
constexpr uint32_t kRandomHashInput = 128;
constexpr int kRsaExponent = 17;
// Signed and verified to see that two keys belong together.
const char kPairProbe[] = "Varnolt";

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool is_base64_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
}

// Base64 alphabet, at most two '=' at the end, white space anywhere; a whole number of bytes.
bool valid_base64(const std::string& text) {
    // count includes '=' but not white space. "QQ==" gives count 4 and padding 2, accepted. "QQ"
    // gives 2, accepted unpadded. "Q" gives 1 and is refused, since it cannot hold a whole byte.
    // "QQ=A" is refused at the A after the padding.
    size_t count = 0;
    size_t padding = 0;
    for (char c : text) {
        if (is_blank(c)) continue;
        if (c == '=') {
            ++padding;
        } else if (!is_base64_char(c) || padding) {
            return false;
        }
        ++count;
    }
    if (padding > 2) return false;
    return padding ? count % 4 == 0 : count % 4 != 1;
}

// Hex digits in pairs with white space or ':' between them.
bool valid_hex(const std::string& text) {
    size_t digits = 0;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            ++digits;
        } else if ((c != ':' && !is_blank(c)) || digits % 2) {
            return false;
        }
    }
    return digits % 2 == 0;
}

template <typename H>
Hash digest_of(const void* data, uint32_t length, int32_t id) {
    // The HashFilter writes the digest into the sink when the pumping StringSource sends the
    // message end.
    H h;
    io::Buffer bytes(H::DIGESTSIZE);
    CryptoPP::StringSource(static_cast<const CryptoPP::byte*>(data), length, true,
                           new CryptoPP::HashFilter(h, new CryptoPP::BufferSink(bytes)));
    return Hash(bytes, id);
}

template <typename H>
Hash digest_of_file(const std::string& path, int32_t id) {
    H h;
    io::Buffer bytes(H::DIGESTSIZE);
    // The last argument opens the file in binary mode. A file that cannot be opened throws to the
    // caller.
    CryptoPP::FileSource(platform::native_path(path).c_str(), true,
                         new CryptoPP::HashFilter(h, new CryptoPP::BufferSink(bytes)), true);
    return Hash(bytes, id);
}

template <typename Key>
void load_key(Key& key, const io::Buffer& bytes) {
    // Load reads DER. Malformed bytes throw, which each caller turns into false.
    CryptoPP::StringSource source(bytes.data(), bytes.size(), true);
    key.Load(source);
}

}  // namespace

CryptManager::CryptManager() {
    // Fails early when the system generator cannot deliver.
    CryptoPP::AutoSeededRandomPool pool(false, kSeedBytes);
}

// The encoders write into a text of their own first: the caller may pass its output's own
// bytes as the input.
bool CryptManager::encodeBase64(const void* data, uint32_t length, std::string& out) {
    try {
        std::string text;
        // Line breaks are off, so the output is one line however long. MessageEnd flushes the
        // final group with its padding.
        CryptoPP::Base64Encoder encoder(new CryptoPP::StringSink(text), false, 72);
        encoder.Put(static_cast<const CryptoPP::byte*>(data), length);
        encoder.MessageEnd();
        // out changes only after the whole encoding has succeeded.
        out.swap(text);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool CryptManager::decodeBase64(const std::string& text, io::Buffer& out) {
    if (!valid_base64(text)) return false;
    try {
        // Decodes into a separate buffer of out's granularity, so a throw leaves out as it was.
        // The swap hands over the decoded bytes.
        io::Buffer bytes(out.granularity());
        CryptoPP::StringSource(text, true, new CryptoPP::Base64Decoder(new CryptoPP::BufferSink(bytes)));
        bytes.rewind();
        out.swap(bytes);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool CryptManager::encodeHex(const void* data, uint32_t length, std::string& out) {
    try {
        std::string text;
        CryptoPP::StringSource(static_cast<const CryptoPP::byte*>(data), length, true,
                               new CryptoPP::HexEncoder(new CryptoPP::StringSink(text), true));
        out.swap(text);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool CryptManager::decodeHex(const std::string& text, io::Buffer& out) {
    if (!valid_hex(text)) return false;
    try {
        io::Buffer bytes(out.granularity());
        CryptoPP::StringSource(text, true, new CryptoPP::HexDecoder(new CryptoPP::BufferSink(bytes)));
        bytes.rewind();
        out.swap(bytes);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

Hash CryptManager::md4(const void* data, uint32_t length) {
    return digest_of<CryptoPP::Weak::MD4>(data, length, HASH_MD4);
}
Hash CryptManager::md5(const void* data, uint32_t length) {
    return digest_of<CryptoPP::Weak::MD5>(data, length, HASH_MD5);
}
Hash CryptManager::sha1(const void* data, uint32_t length) {
    return digest_of<CryptoPP::SHA1>(data, length, HASH_SHA1);
}
Hash CryptManager::sha256(const void* data, uint32_t length) {
    return digest_of<CryptoPP::SHA256>(data, length, HASH_SHA256);
}
Hash CryptManager::sha512(const void* data, uint32_t length) {
    return digest_of<CryptoPP::SHA512>(data, length, HASH_SHA512);
}

// An unknown algorithm id yields a default-constructed Hash, and no digest is computed.
Hash CryptManager::hash(const void* data, uint32_t length, int32_t algorithm) {
    switch (algorithm) {
        case HASH_MD4:
            return md4(data, length);
        case HASH_MD5:
            return md5(data, length);
        case HASH_SHA1:
            return sha1(data, length);
        case HASH_SHA256:
            return sha256(data, length);
        case HASH_SHA512:
            return sha512(data, length);
        default:
            return Hash();
    }
}

Hash CryptManager::md4File(const std::string& path) {
    return digest_of_file<CryptoPP::Weak::MD4>(path, HASH_MD4);
}
Hash CryptManager::md5File(const std::string& path) {
    return digest_of_file<CryptoPP::Weak::MD5>(path, HASH_MD5);
}
Hash CryptManager::sha1File(const std::string& path) {
    return digest_of_file<CryptoPP::SHA1>(path, HASH_SHA1);
}
Hash CryptManager::sha256File(const std::string& path) {
    return digest_of_file<CryptoPP::SHA256>(path, HASH_SHA256);
}
Hash CryptManager::sha512File(const std::string& path) {
    return digest_of_file<CryptoPP::SHA512>(path, HASH_SHA512);
}

// As in hash, an unknown id yields a default Hash without opening the file.
Hash CryptManager::hashFile(const std::string& path, int32_t algorithm) {
    switch (algorithm) {
        case HASH_MD4:
            return md4File(path);
        case HASH_MD5:
            return md5File(path);
        case HASH_SHA1:
            return sha1File(path);
        case HASH_SHA256:
            return sha256File(path);
        case HASH_SHA512:
            return sha512File(path);
        default:
            return Hash();
    }
}

void CryptManager::random(void* out, uint32_t length) {
    // A fresh pool is made on each call. A failing system generator throws out of this method.
    CryptoPP::AutoSeededRandomPool pool(false, kSeedBytes);
    pool.GenerateBlock(static_cast<CryptoPP::byte*>(out), length);
}

Hash CryptManager::randomHash(int32_t algorithm) {
    // 128 random bytes are hashed, so the result has the digest's length. An unknown algorithm
    // gives a default Hash.
    io::Buffer bytes(kRandomHashInput);
    bytes.ensureSize(kRandomHashInput);
    random(bytes.data(), kRandomHashInput);
    return hash(bytes.data(), bytes.size(), algorithm);
}

bool CryptManager::generateKeyPair(int32_t bits, io::Buffer& privateKey, io::Buffer& publicKey,
                                   const std::string& seed) {
    // Both outputs are emptied first, so after a failure they may hold nothing or a partial
    // encoding.
    privateKey.clear();
    publicKey.clear();
    try {
        CryptoPP::BufferSink privateSink(privateKey);
        CryptoPP::BufferSink publicSink(publicKey);
        // The system generator makes the key; a seed text only adds to it.
        CryptoPP::AutoSeededRandomPool pool(false, kSeedBytes);
        if (!seed.empty())
            pool.IncorporateEntropy(reinterpret_cast<const CryptoPP::byte*>(seed.data()), seed.size());
        CryptoPP::InvertibleRSAFunction key;
        // A key size the library refuses throws here, and the call returns false.
        key.Initialize(pool, bits, kRsaExponent);
        key.DEREncode(privateSink);
        privateSink.MessageEnd();
        // The public key is derived from the private one just generated.
        CryptoPP::RSAFunction pub(key);
        pub.DEREncode(publicSink);
        publicSink.MessageEnd();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool CryptManager::rsaEncrypt(const io::Buffer& publicKey, const void* data, uint32_t length,
                              io::Buffer& out) {
    try {
        CryptoPP::SecByteBlock copy;
        // Must come before out.clear(): data may point into out's memory, and input_apart_from
        // copies it aside in that case.
        data = CryptoPP::input_apart_from(out, data, length, copy);
        CryptoPP::RSA::PublicKey key;
        // Loading before clearing means a bad key leaves out unchanged.
        load_key(key, publicKey);
        out.clear();
        CryptoPP::AutoSeededRandomPool pool(false, kSeedBytes);
        CryptoPP::RSAES_OAEP_SHA_Encryptor encryptor(key);
        // An input longer than the key allows throws and returns false, with out already cleared.
        CryptoPP::StringSource(
            static_cast<const CryptoPP::byte*>(data), length, true,
            new CryptoPP::PK_EncryptorFilter(pool, encryptor, new CryptoPP::BufferSink(out)));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool CryptManager::rsaDecrypt(const io::Buffer& privateKey, const void* data, uint32_t length,
                              io::Buffer& out) {
    try {
        CryptoPP::SecByteBlock copy;
        data = CryptoPP::input_apart_from(out, data, length, copy);
        CryptoPP::RSA::PrivateKey key;
        load_key(key, privateKey);
        out.clear();
        CryptoPP::AutoSeededRandomPool pool(false, kSeedBytes);
        CryptoPP::RSAES_OAEP_SHA_Decryptor decryptor(key);
        CryptoPP::StringSource(
            static_cast<const CryptoPP::byte*>(data), length, true,
            new CryptoPP::PK_DecryptorFilter(pool, decryptor, new CryptoPP::BufferSink(out)));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool CryptManager::sign(const io::Buffer& privateKey, const void* data, uint32_t length,
                        io::Buffer& signature) {
    try {
        CryptoPP::SecByteBlock copy;
        data = CryptoPP::input_apart_from(signature, data, length, copy);
        CryptoPP::RSA::PrivateKey key;
        load_key(key, privateKey);
        signature.clear();
        CryptoPP::AutoSeededRandomPool pool(false, kSeedBytes);
        CryptoPP::RSASSA_PKCS1v15_SHA_Signer signer(key);
        CryptoPP::StringSource(
            static_cast<const CryptoPP::byte*>(data), length, true,
            new CryptoPP::SignerFilter(pool, signer, new CryptoPP::BufferSink(signature), false));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool CryptManager::verify(const io::Buffer& publicKey, const void* data, uint32_t length,
                          const io::Buffer& signature) {
    try {
        CryptoPP::RSA::PublicKey key;
        load_key(key, publicKey);
        CryptoPP::RSASSA_PKCS1v15_SHA_Verifier verifier(key);
        // SIGNATURE_AT_BEGIN takes the first SignatureLength bytes put as the signature. A
        // signature of another length would shift into the message, so it is refused here.
        if (signature.size() != verifier.SignatureLength()) return false;
        CryptoPP::SignatureVerificationFilter filter(
            verifier, nullptr,
            CryptoPP::SignatureVerificationFilter::SIGNATURE_AT_BEGIN |
                CryptoPP::SignatureVerificationFilter::PUT_RESULT);
        filter.Put(signature.data(), signature.size());
        filter.Put(static_cast<const CryptoPP::byte*>(data), length);
        filter.MessageEnd();
        return filter.GetLastResult();
    } catch (const std::exception&) {
        return false;
    }
}

bool CryptManager::checkKeyPair(const io::Buffer& privateKey, const io::Buffer& publicKey) {
    io::Buffer signature(1024);
    // The probe's length without its terminating NUL.
    const uint32_t length = sizeof kPairProbe - 1;
    // Signs with the private key and verifies with the public key. A failure of either step gives
    // false.
    if (!sign(privateKey, kPairProbe, length, signature)) return false;
    return verify(publicKey, kPairProbe, length, signature);
}

bool CryptManager::encrypt(const Key& key, const void* data, uint64_t length, io::Buffer& out, bool digest) {
    return cipherEncrypt(key, data, length, out, digest);
}

bool CryptManager::decrypt(const Key& key, const void* data, uint64_t length, io::Buffer& out, bool digest) {
    return cipherDecrypt(key, data, length, out, digest);
}

}  // namespace zr::crypt

namespace zr::io {

// An encoding failure leaves an empty string, the same result as encoding an empty buffer.
std::string Buffer::toBase64() const {
    std::string out;
    crypt::CryptManager::instance().encodeBase64(data_, size_, out);
    return out;
}

std::string Buffer::toHex() const {
    std::string out;
    crypt::CryptManager::instance().encodeHex(data_, size_, out);
    return out;
}

// The decoders replace this buffer's contents only when the text is accepted.
bool Buffer::fromBase64(const std::string& text) {
    return crypt::CryptManager::instance().decodeBase64(text, *this);
}

bool Buffer::fromHex(const std::string& text) {
    return crypt::CryptManager::instance().decodeHex(text, *this);
}

}  // namespace zr::io
