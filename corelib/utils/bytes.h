// The bytes of plain values, texts, buffers and digests, as the crypt manager takes them.
// A wide text is its wchar_t units as stored (four bytes each here).
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "corelib/crypt/hash.h"
#include "corelib/io/buffer.h"

namespace zr::utils {

template <typename T, typename = std::enable_if_t<std::is_integral_v<T>>>
const void* bytes_of(const T& value) {
    return &value;
}
template <typename T, typename = std::enable_if_t<std::is_integral_v<T>>>
uint32_t byte_count_of(const T&) {
    return sizeof(T);
}

inline const void* bytes_of(const std::string& text) {
    return text.data();
}
inline uint32_t byte_count_of(const std::string& text) {
    return static_cast<uint32_t>(text.size());
}
inline const void* bytes_of(const std::wstring& text) {
    return text.data();
}
inline uint32_t byte_count_of(const std::wstring& text) {
    return static_cast<uint32_t>(text.size() * sizeof(wchar_t));
}
inline const void* bytes_of(const io::Buffer& buffer) {
    return buffer.data();
}
inline uint32_t byte_count_of(const io::Buffer& buffer) {
    return buffer.size();
}
inline const void* bytes_of(const crypt::Hash& hash) {
    return hash.buffer().data();
}
inline uint32_t byte_count_of(const crypt::Hash& hash) {
    return hash.buffer().size();
}

}  // namespace zr::utils
