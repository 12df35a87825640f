/*
 * Implements a growable byte buffer with a read/write cursor: size_ never exceeds capacity_, and
 * the cursor stays between data_ and data_ + size_. Growth goes through ensureSize, which grows
 * capacity in whole steps that double after each growth. Writes go in at the cursor and may
 * overwrite, while append adds at the end without moving it. Length-prefixed strings and nested
 * buffers use writeLength and readLength. Operations that build new content do it in a separate
 * Buffer and swap it in.
 */
#include "corelib/io/buffer.h"

#include <boost/make_shared.hpp>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "corelib/io/file.h"
#include "corelib/memory/block.h"
#include "corelib/text/text.h"

namespace zr::io {

namespace {

// Sizes are 32-bit; the bound is held in 64 bits so sums can be tested before they wrap.
constexpr uint64_t kMaxSize = std::numeric_limits<uint32_t>::max();
constexpr uint32_t kLongLength = 0xFFFF;  // marks a 32-bit length after it
constexpr uint32_t kMaxStep = 0x80000000u;

}  // namespace

// A source inside our own storage moves with it when the storage grows: its offset, or -1.
int64_t Buffer::ownOffset(const void* source) const {
    const auto* p = static_cast<const uint8_t*>(source);
    // Checked before any growth, because realloc may move the storage and leave the caller's
    // pointer dangling; source() rebuilds it from the offset afterwards.
    if (data_ && p >= data_ && p < data_ + capacity_) return p - data_;
    return -1;
}

const uint8_t* Buffer::source(const void* data, int64_t own) const {
    return own >= 0 ? data_ + own : static_cast<const uint8_t*>(data);
}

Buffer::Buffer(uint32_t granularity) {
    init(granularity);
}

Buffer::Buffer(const Buffer& other) : Buffer(other.granularity_) {
    // The cursor is copied as an offset, so the copy reads on from the same point.
    if (other.size_ && assign(other.data_, other.size_) == other.size_) cursor_ = data_ + other.offset();
    // assign leaves the step doubled by its growth; resetting it makes the copy grow like a new
    // buffer.
    step_ = granularity_;
}

Buffer& Buffer::operator=(const Buffer& other) {
    if (this == &other) return *this;
    // Copy-and-swap: the old storage is freed with the temporary, and granularity comes from other
    // as well.
    Buffer copy(other);
    swap(copy);
    return *this;
}

Buffer::~Buffer() {
    std::free(data_);
}

bool Buffer::equals(const void* data, uint32_t size) const {
    if (size != size_) return false;
    if (size == 0) return true;
    return data && std::memcmp(data_, data, size) == 0;
}

void Buffer::init(uint32_t granularity) {
    data_ = cursor_ = nullptr;
    size_ = capacity_ = 0;
    // A granularity of at least 1 keeps the step nonzero, since ensureSize divides by it.
    granularity_ = granularity > 1 ? granularity : 1;
    step_ = granularity_;
}

void Buffer::clear() {
    std::free(data_);
    init(granularity_);
}

void Buffer::reset() {
    size_ = 0;
    cursor_ = data_;
}

bool Buffer::ensureSize(uint32_t n) {
    if (capacity_ >= n) {
        if (n > size_) size_ = n;
        return true;
    }
    // Whole steps up to n, computed wide so a large request cannot wrap to a small allocation.
    const uint64_t steps = (static_cast<uint64_t>(n) - capacity_ + step_ - 1) / step_;
    // E.g. capacity 0, step 1024, n 1500: 2 steps give 2048 and the step becomes 2048; then n 3000
    // needs 1 step, giving 4096.
    uint64_t wanted = capacity_ + steps * step_;
    if (wanted > kMaxSize) wanted = kMaxSize;
    const auto newCapacity = static_cast<uint32_t>(wanted);
    const uint32_t offset = this->offset();
    // Only the first allocation is zeroed; realloc keeps existing bytes, and the cursor is rebuilt
    // from its offset since the storage may move.
    uint8_t* grown = data_ ? static_cast<uint8_t*>(std::realloc(data_, newCapacity))
                           : static_cast<uint8_t*>(std::calloc(newCapacity, 1));
    if (!grown) return false;  // the old storage is untouched
    data_ = grown;
    cursor_ = data_ + offset;
    capacity_ = newCapacity;
    step_ = step_ >= kMaxStep ? kMaxStep : step_ * 2;
    // size_ rises to n, so bytes up to n count as content even before they are written.
    size_ = n;
    return true;
}

bool Buffer::makeRoom(uint32_t n) {
    // Room is measured from the cursor: with size 10 and the cursor at 4, writing 3 bytes
    // overwrites bytes 4 to 6 and size stays 10.
    const uint64_t end = static_cast<uint64_t>(offset()) + n;
    if (end > kMaxSize) return false;
    return ensureSize(static_cast<uint32_t>(end));
}

uint32_t Buffer::assign(const void* data, uint32_t size) {
    if (!data && size) return 0;
    // Built aside and swapped in, so a failed allocation leaves the content as it was; afterwards
    // the cursor is at the start, and a size of 0 frees the storage.
    Buffer fresh(granularity_);
    if (size) {
        if (!fresh.ensureSize(size)) return 0;
        std::memcpy(fresh.data_, data, size);
    }
    swap(fresh);
    return size;
}

uint32_t Buffer::append(const void* data, uint32_t size) {
    if (size == 0) return 0;
    if (!data) return 0;
    const uint64_t end = static_cast<uint64_t>(size_) + size;
    if (end > kMaxSize) return 0;
    const uint32_t old = size_;
    const int64_t own = ownOffset(data);
    if (!ensureSize(static_cast<uint32_t>(end))) return 0;
    std::memmove(data_ + old, source(data, own), size);
    return size;
}

uint32_t Buffer::write(const void* data, uint32_t size) {
    if (size == 0 || !data) return 0;
    const int64_t own = ownOffset(data);
    if (!makeRoom(size)) return 0;
    std::memmove(cursor_, source(data, own), size);
    cursor_ += size;
    return size;
}

// Writes like write but leaves the cursor where it was.
uint32_t Buffer::poke(const void* data, uint32_t size) {
    if (size == 0 || !data) return 0;
    const int64_t own = ownOffset(data);
    if (!makeRoom(size)) return 0;
    std::memmove(cursor_, source(data, own), size);
    return size;
}

uint32_t Buffer::read(void* out, uint32_t size) {
    const uint32_t n = peek(out, size);
    cursor_ += n;
    return n;
}

uint32_t Buffer::peek(void* out, uint32_t size) const {
    // Reads are clamped to the bytes after the cursor; the count actually copied is returned.
    const uint32_t n = std::min(size, remaining());
    if (n) std::memcpy(out, cursor_, n);
    return n;
}

bool Buffer::writeLength(uint32_t n) {
    uint8_t bytes[6];
    uint32_t count = 2;
    // Little-endian: 300 is written as 2C 01; 70000 (at least 0xFFFF) as FF FF then 70 11 01 00,
    // so 0xFFFF itself always takes the long form.
    const uint32_t first = n < kLongLength ? n : kLongLength;
    bytes[0] = static_cast<uint8_t>(first);
    bytes[1] = static_cast<uint8_t>(first >> 8);
    if (n >= kLongLength) {
        for (int i = 0; i < 4; ++i) bytes[2 + i] = static_cast<uint8_t>(n >> (8 * i));
        count = 6;
    }
    return write(bytes, count) == count;
}

bool Buffer::readLength(uint32_t& n) {
    uint8_t bytes[4];
    if (read(bytes, 2) != 2) return false;
    n = bytes[0] | (static_cast<uint32_t>(bytes[1]) << 8);
    // Any value but the marker is the whole length.
    if (n != kLongLength) return true;
    if (read(bytes, 4) != 4) return false;
    n = bytes[0] | (static_cast<uint32_t>(bytes[1]) << 8) | (static_cast<uint32_t>(bytes[2]) << 16) |
        (static_cast<uint32_t>(bytes[3]) << 24);
    return true;
}

bool Buffer::writeString(const std::string& text) {
    if (text.size() > kMaxSize) return false;
    const auto n = static_cast<uint32_t>(text.size());
    if (!writeLength(n)) return false;
    return n == 0 || write(text.data(), n) == n;
}

bool Buffer::writeString(const std::wstring& text) {
    return writeString(text::wide_to_utf8(text));
}

bool Buffer::readString(std::string& out) {
    out.clear();
    uint32_t n = 0;
    if (!readLength(n)) return false;
    // A length beyond the remaining bytes fails before anything is copied; the length prefix stays
    // consumed.
    if (n > remaining()) return false;
    out.assign(reinterpret_cast<const char*>(cursor_), n);
    cursor_ += n;
    return true;
}

bool Buffer::readString(std::wstring& out) {
    out.clear();
    std::string narrow;
    if (!readString(narrow)) return false;
    out = text::utf8_to_wide(narrow);
    return true;
}

bool Buffer::writeBuffer(const Buffer& other) {
    if (!writeLength(other.size_)) return false;
    return other.size_ == 0 || write(other.data_, other.size_) == other.size_;
}

bool Buffer::readBuffer(Buffer& out) {
    uint32_t n = 0;
    if (!readLength(n)) return false;
    if (n == 0) {
        out.clear();
        return true;
    }
    if (n > remaining()) return false;
    if (out.assign(cursor_, n) != n) return false;
    cursor_ += n;
    return true;
}

bool Buffer::erase(uint32_t offset, uint32_t count) {
    if (offset > size_) return false;
    count = std::min(count, size_ - offset);
    if (count == 0) return true;
    std::memmove(data_ + offset, data_ + offset + count, size_ - offset - count);
    size_ -= count;
    const uint32_t at = this->offset();
    // Cursor fix-up, e.g. size 10, erase(2, 3): a cursor at 7 moves to 4, one at 3 to 5 moves to
    // 2, and one at or before 2 stays.
    if (at > offset + count)
        cursor_ -= count;
    else if (at > offset)
        cursor_ = data_ + offset;
    return true;
}

bool Buffer::discardRead() {
    const uint32_t at = offset();
    // Bytes before the cursor are dropped and the rest moved to the front, with the cursor at the
    // start.
    if (at) std::memmove(data_, cursor_, size_ - at);
    size_ -= at;
    cursor_ = data_;
    return true;
}

uint8_t* Buffer::find(const std::string& pattern, uint8_t* from) const {
    return find(pattern.data(), static_cast<uint32_t>(pattern.size()), from);
}

uint8_t* Buffer::find(const void* pattern, uint32_t size, uint8_t* from) const {
    if (!from) from = data_;
    uint8_t* const end = data_ + size_;
    // Fails when from lies outside the content or fewer than size bytes remain; an empty pattern
    // matches at from.
    if (!data_ || from < data_ || from >= end || static_cast<uint32_t>(end - from) < size) return nullptr;
    if (size == 0) return from;
    const auto* p = static_cast<const uint8_t*>(pattern);
    for (uint8_t* at = from; at + size <= end; ++at)
        if (at[0] == p[0] && std::memcmp(at, p, size) == 0) return at;
    return nullptr;
}

bool Buffer::seek(uint32_t offset) {
    if (offset > size_) return false;
    cursor_ = data_ + offset;
    return true;
}

bool Buffer::setCursor(uint8_t* p) {
    if (p < data_ || p > data_ + size_) return false;
    cursor_ = p;
    return true;
}

bool Buffer::skip(uint32_t n) {
    if (n > remaining()) return false;
    cursor_ += n;
    return true;
}

bool Buffer::rewind() {
    cursor_ = data_;
    return true;
}

bool Buffer::seekEnd() {
    cursor_ = data_ + size_;
    return true;
}

void Buffer::swap(Buffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(cursor_, other.cursor_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(granularity_, other.granularity_);
    std::swap(step_, other.step_);
}

memory::Block Buffer::block(uint32_t n) const {
    return memory::Block(data_, std::min(n, size_), false);
}

memory::Block Buffer::block() const {
    return memory::Block(data_, size_, false);
}

bool Buffer::load(const std::string& path) {
    auto file = boost::make_shared<File>();
    if (!file->open(path, File::READ)) return false;
    return loadFrom(file);
}

bool Buffer::load(const std::wstring& path) {
    auto file = boost::make_shared<File>();
    if (!file->open(path, File::READ)) return false;
    return loadFrom(file);
}

bool Buffer::loadFrom(const boost::shared_ptr<IStream>& stream) {
    if (!stream) return false;
    const int64_t position = stream->tell();
    const int64_t end = stream->size();
    // Refuse rather than load a 32-bit remainder of a larger stream.
    if (position < 0 || end < position || static_cast<uint64_t>(end - position) > kMaxSize) return false;
    // Only the bytes from the stream's current position to its end are loaded.
    const auto count = static_cast<uint32_t>(end - position);
    Buffer fresh(granularity_);
    if (count) {
        if (!fresh.ensureSize(count)) return false;
        if (stream->read(fresh.data_, count) != count) return false;
    }
    swap(fresh);
    cursor_ = data_;
    return true;
}

bool Buffer::save(const std::string& path) const {
    auto file = boost::make_shared<File>();
    if (!file->open(path, File::WRITE)) return false;
    // close is checked too, so a failure while closing makes save fail.
    return saveTo(file) && file->close();
}

bool Buffer::save(const std::wstring& path) const {
    auto file = boost::make_shared<File>();
    if (!file->open(path, File::WRITE)) return false;
    return saveTo(file) && file->close();
}

bool Buffer::saveTo(const boost::shared_ptr<IStream>& stream) const {
    if (!stream) return false;
    return size_ == 0 || stream->write(data_, size_) == size_;
}

}  // namespace zr::io
