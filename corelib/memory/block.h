// A fixed byte range, owned (released with free) or borrowed, with a read cursor. A block never
// grows.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

#include "corelib/object.h"

namespace zr::io {
class IStream;
}

namespace zr::memory {

class Block : public zr::Object {
  public:
    Block() = default;
    // An owned range must come from the C heap (malloc).
    Block(const void* data, uint32_t size, bool owned);
    // A copy of a borrowed block views the same bytes. A copy of an owned block owns a copy of
    // them, so neither outlives the other's storage.
    Block(const Block& other);
    Block& operator=(const Block& other);
    ~Block() override;

    bool operator==(const Block& other) const { return equals(other.data_, other.size_); }
    bool operator!=(const Block& other) const { return !(*this == other); }
    bool equals(const void* data, uint32_t size) const;

    void assign(const void* data, uint32_t size, bool owned);
    void clear();
    void detach();
    // Throws zr::Exception "Invalid buffer position" when index is not below the size.
    uint8_t getAt(uint32_t index) const;

    const uint8_t* find(const std::string& pattern, const uint8_t* from = nullptr) const;
    const uint8_t* find(const void* pattern, uint32_t size, const uint8_t* from = nullptr) const;
    uint32_t read(void* out, uint32_t size);
    uint32_t peek(void* out, uint32_t size) const;
    bool seek(uint32_t offset);
    bool setCursor(const uint8_t* p);
    bool skip(uint32_t n);
    bool rewind();
    bool seekEnd();

    bool load(const std::string& path);
    bool loadFrom(const boost::shared_ptr<io::IStream>& stream);
    bool save(const std::string& path) const;
    bool saveTo(const boost::shared_ptr<io::IStream>& stream) const;

    const uint8_t* data() const { return data_; }
    uint32_t size() const { return size_; }
    const uint8_t* cursor() const { return cursor_; }
    uint32_t offset() const { return static_cast<uint32_t>(cursor_ - data_); }
    uint32_t remaining() const { return size_ - offset(); }
    bool owned() const { return owned_; }

  private:
    void release();
    void copyFrom(const Block& other);

    uint8_t* data_ = nullptr;
    uint8_t* cursor_ = nullptr;
    uint32_t size_ = 0;
    bool owned_ = false;
};

}  // namespace zr::memory
