// A Crypto++ sink that writes what it receives at the cursor of a zr::io::Buffer it does not own
// (the buffer must outlive the sink).
#pragma once

#include <crypto++/filters.h>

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

}  // namespace CryptoPP
