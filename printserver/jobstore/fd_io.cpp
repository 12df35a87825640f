/*
 * Loops read, write and writev until the whole length is transferred. Calls interrupted by a
 * signal are retried, and any other error stops at once. A partial transfer moves the pointer, or
 * the piece list, forward and the call is repeated for the rest.
 */
#include "printserver/jobstore/fd_io.h"

#include <limits.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

bool WriteAll(int fd, const uint8_t* data, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            // An interrupted call transferred nothing, so the same range is tried again.
            if (errno == EINTR) continue;
            return false;
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool WriteAllParts(int fd, iovec* parts, std::size_t count) {
    while (count > 0) {
        // writev takes at most IOV_MAX pieces a call; the pieces after that go in later rounds.
        const int n = static_cast<int>(std::min<std::size_t>(count, IOV_MAX));
        ssize_t w = ::writev(fd, parts, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Skips what was written: whole pieces, then the start of a piece written in part.
        auto left = static_cast<std::size_t>(w);
        // For example, with pieces of 4, 6 and 5 bytes and 7 bytes written, the first piece is
        // skipped (3 bytes left). The second piece then starts 3 bytes further on with 3 bytes to
        // go.
        while (count > 0 && left >= parts->iov_len) {
            left -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<uint8_t*>(parts->iov_base) + left;
            parts->iov_len -= left;
        }
    }
    return true;
}

bool ReadAll(int fd, uint8_t* data, std::size_t n) {
    while (n > 0) {
        ssize_t r = ::read(fd, data, n);
        if (r < 0 && errno == EINTR) continue;
        // A read of 0 means the file ended before n bytes, which counts as failure.
        if (r <= 0) return false;
        data += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}
