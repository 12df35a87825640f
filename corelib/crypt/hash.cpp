/*
 * Holds a digest's bytes and its algorithm id in a heap-allocated record, so copying and assigning
 * go through set, which copies both fields into the target's own record. Equality needs both the
 * algorithm and the bytes to match. isEmpty looks only at the bytes, while isValid also needs an
 * algorithm other than HASH_NONE. Decoding text goes through CryptManager into a separate buffer
 * that is swapped in only after it succeeds.
 */
#include "corelib/crypt/hash.h"

#include "corelib/crypt/crypt_manager.h"

namespace zr::crypt {

struct Hash::Record {
    io::Buffer bytes{1024};
    int32_t algorithm = HASH_NONE;
};

Hash::Hash() : record_(std::make_unique<Record>()) {}

Hash::Hash(const io::Buffer& bytes, int32_t algorithm) : Hash() {
    set(bytes, algorithm);
}

Hash::Hash(const Hash& other) : Hash() {
    *this = other;
}

Hash& Hash::operator=(const Hash& other) {
    // The self-check skips copying the record onto itself.
    if (this != &other) set(other.record_->bytes, other.record_->algorithm);
    return *this;
}

Hash::~Hash() = default;

bool Hash::operator==(const Hash& other) const {
    return record_->algorithm == other.record_->algorithm && record_->bytes == other.record_->bytes;
}

io::Buffer& Hash::buffer() {
    return record_->bytes;
}
const io::Buffer& Hash::buffer() const {
    return record_->bytes;
}
int32_t Hash::algorithm() const {
    return record_->algorithm;
}

void Hash::set(const io::Buffer& bytes, int32_t algorithm) {
    record_->bytes = bytes;
    record_->algorithm = algorithm;
}

void Hash::clear() {
    record_->bytes.clear();
    record_->algorithm = HASH_NONE;
}

bool Hash::isEmpty() const {
    return record_->bytes.empty();
}
// A hash with bytes but HASH_NONE is neither empty nor valid.
bool Hash::isValid() const {
    return record_->algorithm != HASH_NONE && !record_->bytes.empty();
}

std::string Hash::toBase64() const {
    return record_->bytes.toBase64();
}
std::string Hash::toHex() const {
    return record_->bytes.toHex();
}

bool Hash::fromBase64(const std::string& text, int32_t algorithm) {
    io::Buffer bytes(1024);
    if (!CryptManager::instance().decodeBase64(text, bytes)) return false;
    record_->bytes.swap(bytes);
    record_->algorithm = algorithm;
    return true;
}

bool Hash::fromHex(const std::string& text, int32_t algorithm) {
    io::Buffer bytes(1024);
    if (!CryptManager::instance().decodeHex(text, bytes)) return false;
    record_->bytes.swap(bytes);
    record_->algorithm = algorithm;
    return true;
}

}  // namespace zr::crypt
