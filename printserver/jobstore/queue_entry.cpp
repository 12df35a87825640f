/*
 * QueueEntry keeps its persistent fields in bytes_, the record's file image, and reads and writes
 * them as little-endian values at fixed offsets. Serialize and Deserialize move the whole
 * 40960-byte record in one copy and treat bytes 40601..40951 apart: that area stays zero in
 * bytes_, and only the swipe offset, menu codes and mark are carried there from the ordinary
 * members. The job reference is never part of a record, so its bytes 40936..40943 are always zero
 * in a file.
 */
#include "printserver/jobstore/queue_entry.h"

#include <algorithm>
#include <bit>
#include <cstring>

QueueEntry::QueueEntry() = default;

void QueueEntry::Serialize(std::span<uint8_t, kSize> out) const {
    std::memcpy(out.data(), bytes_.data(), kSize);
    // The run-time area goes out as zeros except the list state; the job reference never does.
    std::memset(out.data() + kRuntimeOffset, 0, kRuntimeEnd - kRuntimeOffset);
    // The signed offset goes out as its 16-bit pattern, low byte first: -2 becomes 0xFFFE, written
    // FE FF.
    const auto s = static_cast<uint16_t>(swipe);
    out[kSwipeOffset] = static_cast<uint8_t>(s);
    out[kSwipeOffset + 1] = static_cast<uint8_t>(s >> 8);
    std::copy(menu.begin(), menu.end(), out.begin() + kMenuOffset);
    out[kMarkOffset] = mark;
}

void QueueEntry::Deserialize(std::span<const uint8_t, kSize> in, bool keep_runtime) {
    std::memcpy(bytes_.data(), in.data(), kSize);
    // Restores the rule that the run-time area in bytes_ is always zero, whatever the file held
    // there.
    std::memset(bytes_.data() + kRuntimeOffset, 0, kRuntimeEnd - kRuntimeOffset);
    job.reset();
    if (keep_runtime) {
        // Reverse of Serialize: bytes FE FF give 0xFFFE, read back as -2.
        swipe = static_cast<int16_t>(static_cast<uint16_t>(in[kSwipeOffset] | (in[kSwipeOffset + 1] << 8)));
        std::copy(in.begin() + kMenuOffset, in.begin() + kMenuOffset + kMenuSize, menu.begin());
        mark = in[kMarkOffset];
    } else {
        swipe = 0;
        menu.fill(0);
        mark = 0;
    }
}

// Gives the members the same values as Deserialize without keep_runtime; bytes_ is not touched.
void QueueEntry::ClearRuntime() {
    job.reset();
    swipe = 0;
    menu.fill(0);
    mark = 0;
}

std::string_view QueueEntry::Name() const {
    return GetText(kNameOffset, kNameSize);
}

void QueueEntry::SetName(std::string_view name) {
    PutText(kNameOffset, kNameSize, name);
}

uint16_t QueueEntry::GetU16(size_t off) const {
    return static_cast<uint16_t>(bytes_[off] | (bytes_[off + 1] << 8));
}

void QueueEntry::PutU16(size_t off, uint16_t v) {
    bytes_[off] = static_cast<uint8_t>(v);
    bytes_[off + 1] = static_cast<uint8_t>(v >> 8);
}

uint32_t QueueEntry::GetU32(size_t off) const {
    return static_cast<uint32_t>(bytes_[off]) | (static_cast<uint32_t>(bytes_[off + 1]) << 8) |
           (static_cast<uint32_t>(bytes_[off + 2]) << 16) | (static_cast<uint32_t>(bytes_[off + 3]) << 24);
}

void QueueEntry::PutU32(size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

float QueueEntry::GetF32(size_t off) const {
    // The float's IEEE bits are stored as a 32-bit value, so 1.0f is written as 00 00 80 3F.
    return std::bit_cast<float>(GetU32(off));
}

void QueueEntry::PutF32(size_t off, float v) {
    PutU32(off, std::bit_cast<uint32_t>(v));
}

std::string_view QueueEntry::GetText(size_t off, size_t size) const {
    const char* p = reinterpret_cast<const char*>(bytes_.data() + off);
    // A field read from a file may hold no NUL; strnlen then stops at the field's end, giving all
    // size bytes.
    return std::string_view(p, strnlen(p, size));
}

// Texts are cut so that a NUL always ends them inside their field.
void QueueEntry::PutText(size_t off, size_t size, std::string_view s) {
    // At most size - 1 bytes are kept: a 30-character name in the 24-byte name field keeps 23
    // characters; the memset clears the rest of any older, longer text.
    const size_t n = std::min(s.size(), size - 1);
    std::memset(bytes_.data() + off, 0, size);
    std::memcpy(bytes_.data() + off, s.data(), n);
}
