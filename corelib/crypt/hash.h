// A digest value: its bytes and the algorithm that made them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "corelib/io/buffer.h"
#include "corelib/object.h"

namespace zr::crypt {

enum HashAlgorithm : int32_t {
    HASH_NONE = 0,
    HASH_MD4 = 1,
    HASH_MD5 = 2,
    HASH_SHA1 = 3,
    HASH_SHA256 = 4,
    HASH_SHA512 = 5,
};

class Hash : public zr::Object {
  public:
    Hash();
    Hash(const io::Buffer& bytes, int32_t algorithm);
    Hash(const Hash& other);
    Hash& operator=(const Hash& other);
    ~Hash() override;

    bool operator==(const Hash& other) const;
    bool operator!=(const Hash& other) const { return !(*this == other); }

    io::Buffer& buffer();
    const io::Buffer& buffer() const;
    int32_t algorithm() const;
    void set(const io::Buffer& bytes, int32_t algorithm);
    void clear();
    bool isEmpty() const;
    bool isValid() const;

    std::string toBase64() const;
    std::string toHex() const;
    // Leave the hash unchanged and return false when the text does not decode.
    bool fromBase64(const std::string& text, int32_t algorithm);
    bool fromHex(const std::string& text, int32_t algorithm);

  private:
    struct Record;
    std::unique_ptr<Record> record_;
};

}  // namespace zr::crypt
