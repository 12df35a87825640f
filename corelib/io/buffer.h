// A growable byte buffer with a cursor and a small record format: lengths below 0xFFFF as two
// little-endian bytes, longer ones as FF FF and four bytes; strings and blocks follow their
// length. Storage comes from the C heap; copies are deep.
//
// Sizes stay 32-bit: growth that would pass 4 GiB - 1 is refused, and a failed growth keeps the
// bytes the buffer held.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

#include "corelib/object.h"

namespace zr::memory {
class Block;
}

namespace zr::io {

class IStream;

class Buffer : public zr::Object {
  public:
    explicit Buffer(uint32_t granularity = 1024);
    Buffer(const Buffer& other);
    Buffer& operator=(const Buffer& other);
    ~Buffer() override;

    bool operator==(const Buffer& other) const { return equals(other.data_, other.size_); }
    bool operator!=(const Buffer& other) const { return !(*this == other); }
    bool equals(const void* data, uint32_t size) const;

    // Applies only to a buffer without storage: nothing is released.
    void init(uint32_t granularity);
    void clear();
    void reset();
    bool ensureSize(uint32_t n);
    bool makeRoom(uint32_t n);

    uint32_t assign(const void* data, uint32_t size);
    uint32_t append(const void* data, uint32_t size);
    uint32_t append(const Buffer& other) { return append(other.data_, other.size_); }
    uint32_t write(const void* data, uint32_t size);
    uint32_t write(const Buffer& other) { return write(other.data_, other.size_); }
    uint32_t poke(const void* data, uint32_t size);
    // The output must hold size bytes.
    uint32_t read(void* out, uint32_t size);
    uint32_t peek(void* out, uint32_t size) const;

    bool readLength(uint32_t& n);
    bool writeLength(uint32_t n);
    bool readString(std::string& out);
    bool readString(std::wstring& out);
    bool writeString(const std::string& text);
    bool writeString(const std::wstring& text);
    bool readBuffer(Buffer& out);
    bool writeBuffer(const Buffer& other);

    bool erase(uint32_t offset, uint32_t count);
    bool discardRead();

    uint8_t* find(const std::string& pattern, uint8_t* from = nullptr) const;
    uint8_t* find(const void* pattern, uint32_t size, uint8_t* from = nullptr) const;
    // Unchecked: index must be below the size.
    uint8_t& at(uint32_t index) const { return data_[index]; }

    bool seek(uint32_t offset);
    bool setCursor(uint8_t* p);
    bool skip(uint32_t n);
    bool rewind();
    bool seekEnd();
    void swap(Buffer& other) noexcept;

    memory::Block block(uint32_t n) const;
    memory::Block block() const;

    bool load(const std::string& path);
    bool load(const std::wstring& path);
    bool loadFrom(const boost::shared_ptr<IStream>& stream);
    bool save(const std::string& path) const;
    bool save(const std::wstring& path) const;
    bool saveTo(const boost::shared_ptr<IStream>& stream) const;

    // Text forms through the crypt manager. The decoders refuse text that is not Base64 or hex
    // and then leave the buffer as it was.
    std::string toBase64() const;
    std::string toHex() const;
    bool fromBase64(const std::string& text);
    bool fromHex(const std::string& text);

    uint8_t* data() const { return data_; }
    uint32_t size() const { return size_; }
    uint32_t capacity() const { return capacity_; }
    uint8_t* cursor() const { return cursor_; }
    uint32_t offset() const { return static_cast<uint32_t>(cursor_ - data_); }
    uint32_t remaining() const { return size_ - offset(); }
    uint32_t granularity() const { return granularity_; }
    uint32_t step() const { return step_; }
    bool empty() const { return size_ == 0; }

  private:
    int64_t ownOffset(const void* source) const;
    const uint8_t* source(const void* data, int64_t own) const;

    uint8_t* data_ = nullptr;
    uint8_t* cursor_ = nullptr;
    uint32_t size_ = 0;
    uint32_t capacity_ = 0;
    uint32_t granularity_ = 1;
    uint32_t step_ = 1;
};

}  // namespace zr::io
