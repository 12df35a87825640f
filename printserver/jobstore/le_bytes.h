// Little-endian field access for the job store's records (never a struct dump).
#pragma once

#include <cstdint>
#include <cstring>

namespace le {

inline void put8(uint8_t* p, uint8_t v) {
    p[0] = v;
}
inline void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t get64(const uint8_t* p) {
    return static_cast<uint64_t>(get32(p)) | (static_cast<uint64_t>(get32(p + 4)) << 32);
}

// A text field: the bytes up to its size, the rest zero; the last byte is always 0 so that a
// reader finds a terminator within the field.
inline void putText(uint8_t* p, const char* text, std::size_t size) {
    std::size_t n = strnlen(text, size - 1);
    std::memcpy(p, text, n);
    std::memset(p + n, 0, size - n);
}
inline void getText(char* text, const uint8_t* p, std::size_t size) {
    std::memcpy(text, p, size);
    text[size - 1] = 0;
}

}  // namespace le
