/*
 * Passes a chain's output to the buffer in pieces that fit a uint32_t count. Any short write
 * throws instead of dropping bytes.
 */
#include "corelib/crypt/buffer_sink.h"

#include <limits>

namespace CryptoPP {

size_t BufferSink::Put2(const byte* inString, size_t length, int, bool) {
    while (length) {
        const auto n = static_cast<uint32_t>(std::min<size_t>(length, std::numeric_limits<uint32_t>::max()));
        if (buffer_->write(inString, n) != n)
            throw Exception(Exception::OTHER_ERROR, "BufferSink: buffer full");
        inString += n;
        length -= n;
    }
    return 0;
}

}  // namespace CryptoPP
