/*
 * Builds line reading and position-keeping peek and poke from the virtual read, write, tell and
 * seek.
 */
#include "corelib/io/stream.h"

namespace zr::io {

bool IStream::readLine(std::string& line) {
    line.clear();
    char c = 0;
    if (read(&c, 1) != 1) return false;
    for (;;) {
        if (c == '\n') return true;
        if (c != '\r') line += c;
        if (read(&c, 1) != 1) return true;
    }
}

uint32_t IStream::peek(void* buffer, uint32_t size) {
    const int64_t pos = tell();
    const uint32_t n = read(buffer, size);
    // The position is restored only when bytes moved; after a zero-byte transfer it stays where
    // read left it.
    if (n != 0) seek(pos, 0);
    return n;
}

uint32_t IStream::poke(const void* data, uint32_t size) {
    const int64_t pos = tell();
    const uint32_t n = write(data, size);
    if (n != 0) seek(pos, 0);
    return n;
}

}  // namespace zr::io
