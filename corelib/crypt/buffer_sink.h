// A Crypto++ sink that writes what it receives at the cursor of a zr::io::Buffer it does not own
// (the buffer must outlive the sink).
#pragma once

#include <crypto++/filters.h>
#include <crypto++/secblock.h>

#include <cstdint>

#include "corelib/io/buffer.h"

namespace CryptoPP {

class BufferSink : public Sink {
  public:
    explicit BufferSink(zr::io::Buffer& buffer) : buffer_(&buffer) {}

    // Throws when the buffer cannot take the bytes, so a short output never passes as whole.
    size_t Put2(const byte* inString, size_t length, int messageEnd, bool blocking) override;
    bool IsolatedFlush(bool, bool) override { return false; }

  private:
    zr::io::Buffer* buffer_;
};

// The input of a call that writes into `out` (emptying it first) when the input lies inside
// `out`'s memory: copied into `copy`, so emptying `out` leaves it readable. Other inputs are
// returned as they are.
inline const void* input_apart_from(const zr::io::Buffer& out, const void* data, uint64_t length,
                                    SecByteBlock& copy) {
    const auto* p = static_cast<const byte*>(data);
    const byte* begin = out.data();
    if (!p || !begin || length == 0 || p >= begin + out.capacity() || p + length <= begin) return data;
    copy.Assign(p, static_cast<size_t>(length));
    return copy.data();
}

}  // namespace CryptoPP
