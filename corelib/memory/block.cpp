/*
 * Implements a byte range that either owns malloc'ed memory or borrows another's, with a read
 * cursor inside it. copyFrom shares a borrowed pointer but duplicates owned bytes and keeps the
 * cursor offset. release frees only owned memory, and detach then resets every field. peek and
 * read clamp to the bytes after the cursor. Loading replaces the contents with a new owned buffer
 * read from the stream's position to its end.
 */
#include "corelib/memory/block.h"

#include <boost/make_shared.hpp>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "corelib/exception.h"
#include "corelib/io/file.h"

namespace zr::memory {

Block::Block(const void* data, uint32_t size, bool owned)
    : data_(static_cast<uint8_t*>(const_cast<void*>(data))), cursor_(data_), size_(size), owned_(owned) {}

Block::Block(const Block& other) {
    copyFrom(other);
}

Block& Block::operator=(const Block& other) {
    if (this == &other) return *this;
    // When the source points into bytes this block owns, release would free them before copyFrom
    // reads them, so a temporary copy is taken first.
    if (owned_ && other.data_ >= data_ && other.data_ < data_ + size_) {
        // The source lies in our own bytes: take a copy before they go.
        Block keep(other);
        release();
        copyFrom(keep);
        return *this;
    }
    release();
    copyFrom(other);
    return *this;
}

Block::~Block() {
    release();
}

void Block::copyFrom(const Block& other) {
    if (!other.owned_ || !other.data_) {
        data_ = other.data_;
        cursor_ = other.cursor_;
        size_ = other.size_;
        owned_ = false;
        return;
    }
    // A size of 0 asks for one byte, so a null return always means the allocation failed.
    auto* copy = static_cast<uint8_t*>(std::malloc(other.size_ ? other.size_ : 1));
    if (!copy) throw std::bad_alloc();
    std::memcpy(copy, other.data_, other.size_);
    data_ = copy;
    // The cursor keeps its offset, so a cursor 4 bytes into a 10-byte source ends up 4 bytes into
    // the copy.
    cursor_ = copy + other.offset();
    size_ = other.size_;
    owned_ = true;
}

void Block::release() {
    if (owned_) std::free(data_);
    detach();
}

bool Block::equals(const void* data, uint32_t size) const {
    if (size != size_) return false;
    if (size == 0) return true;
    return data && std::memcmp(data_, data, size) == 0;
}

void Block::assign(const void* data, uint32_t size, bool owned) {
    if (owned_ && data == data_) {
        // Taking the range we already hold: only the attributes change.
        owned_ = false;
    }
    // With owned_ cleared above, release only detaches, so the same pointer comes back with the
    // new size and ownership.
    release();
    data_ = static_cast<uint8_t*>(const_cast<void*>(data));
    cursor_ = data_;
    size_ = size;
    owned_ = owned;
}

void Block::clear() {
    release();
}

void Block::detach() {
    data_ = cursor_ = nullptr;
    size_ = 0;
    owned_ = false;
}

uint8_t Block::getAt(uint32_t index) const {
    if (index >= size_)
        throw Exception("Invalid buffer position", "corelib/memory/block", 49, __PRETTY_FUNCTION__);
    return data_[index];
}

const uint8_t* Block::find(const std::string& pattern, const uint8_t* from) const {
    return find(pattern.data(), static_cast<uint32_t>(pattern.size()), from);
}

const uint8_t* Block::find(const void* pattern, uint32_t size, const uint8_t* from) const {
    if (!from) from = data_;
    const uint8_t* const end = data_ + size_;
    // A match must fit before the end. With size 10, a start 8 bytes in and a 3-byte pattern leave
    // only 2 bytes, so nothing is found. A start at the very end fails even for an empty pattern.
    if (!data_ || from < data_ || from >= end || static_cast<uint32_t>(end - from) < size) return nullptr;
    if (size == 0) return from;
    for (const uint8_t* at = from; at + size <= end; ++at)
        if (std::memcmp(at, pattern, size) == 0) return at;
    return nullptr;
}

uint32_t Block::read(void* out, uint32_t size) {
    const uint32_t n = peek(out, size);
    cursor_ += n;
    return n;
}

uint32_t Block::peek(void* out, uint32_t size) const {
    // Copies at most what lies between the cursor and the end, so a 100-byte request at offset 90
    // of 96 copies 6 bytes.
    const uint32_t n = std::min(size, remaining());
    if (n) std::memcpy(out, cursor_, n);
    return n;
}

bool Block::seek(uint32_t offset) {
    if (offset > size_) return false;
    cursor_ = data_ + offset;
    return true;
}

bool Block::setCursor(const uint8_t* p) {
    if (p < data_ || p > data_ + size_) return false;
    cursor_ = const_cast<uint8_t*>(p);
    return true;
}

bool Block::skip(uint32_t n) {
    if (n > remaining()) return false;
    cursor_ += n;
    return true;
}

bool Block::rewind() {
    cursor_ = data_;
    return true;
}

bool Block::seekEnd() {
    cursor_ = data_ + size_;
    return true;
}

bool Block::load(const std::string& path) {
    auto file = boost::make_shared<io::File>();
    if (!file->open(path, io::File::READ)) return false;
    return loadFrom(file);
}

bool Block::loadFrom(const boost::shared_ptr<io::IStream>& stream) {
    // Clearing first means any failure below leaves an empty block rather than the old contents.
    clear();
    if (!stream) return false;
    const int64_t position = stream->tell();
    const int64_t end = stream->size();
    // Only the bytes between the stream's position and its end are read, and their count must fit
    // in 32 bits.
    if (position < 0 || end < position ||
        static_cast<uint64_t>(end - position) > std::numeric_limits<uint32_t>::max())
        return false;
    const auto count = static_cast<uint32_t>(end - position);
    if (count == 0) return true;
    auto* bytes = static_cast<uint8_t*>(std::malloc(count));
    if (!bytes) return false;
    if (stream->read(bytes, count) != count) {
        std::free(bytes);
        return false;
    }
    assign(bytes, count, true);
    return true;
}

bool Block::save(const std::string& path) const {
    auto file = boost::make_shared<io::File>();
    if (!file->open(path, io::File::WRITE)) return false;
    return saveTo(file) && file->close();
}

bool Block::saveTo(const boost::shared_ptr<io::IStream>& stream) const {
    if (!stream) return false;
    // An empty block writes nothing and succeeds; otherwise the stream must take every byte in one
    // write.
    return size_ == 0 || stream->write(data_, size_) == size_;
}

}  // namespace zr::memory
