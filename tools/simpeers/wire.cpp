/*
 * Shared helpers for the simulated peers. They cover the MD5 challenge answer, loops that send or
 * receive an exact byte count, loopback listeners and a client connect, and the fixed-size byte
 * layouts of the print-mode and info records.
 */
#include "tools/simpeers/wire.h"

// Crypto++ keeps MD5 in its Weak namespace, which this macro must enable before md5.h is included.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <arpa/inet.h>
#include <cerrno>
#include <cryptopp/md5.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sim {

// MD5 over the 32 challenge bytes followed by the key's bytes; the key is hashed at whatever
// length it has, not forced to 22.
std::array<uint8_t, 16> challenge_answer(const uint8_t* challenge32, std::string_view key22) {
    CryptoPP::Weak::MD5 md5;
    md5.Update(challenge32, 32);
    md5.Update(reinterpret_cast<const CryptoPP::byte*>(key22.data()), key22.size());
    std::array<uint8_t, 16> out{};
    md5.Final(out.data());
    return out;
}

bool send_all(int fd, const void* data, size_t len) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (len > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE.
        ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A send that returns 0 or fails with anything but EINTR ends with false, and part of the
        // data may already have gone out.
        if (n <= 0) return false;
        p += n;
        len -= size_t(n);
    }
    return true;
}

bool recv_all(int fd, void* data, size_t len) {
    auto* p = static_cast<uint8_t*>(data);
    while (len > 0) {
        ssize_t n = ::recv(fd, p, len, 0);
        if (n < 0 && errno == EINTR) continue;
        // recv returning 0 means the peer closed before len bytes came, and it is reported as
        // false, like an error.
        if (n <= 0) return false;
        p += n;
        len -= size_t(n);
    }
    return true;
}

// Binds to loopback only; port 0 asks for a free port, and the chosen port is written back into
// `port`.
int listen_tcp(uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t l = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
    return fd;
}

// Works like listen_tcp, for a datagram socket without SO_REUSEADDR.
int bind_udp(uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t l = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
    return fd;
}

// `host` must be a dotted IPv4 address, since inet_pton does no name lookup; TCP_NODELAY makes
// small frames go out at once.
int connect_tcp(const std::string& host, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// fd is taken by reference and set to -1, so a second call does nothing.
void close_fd(int& fd) {
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        fd = -1;
    }
}

std::array<uint8_t, 52> PrintModeRecord::bytes() const {
    std::array<uint8_t, 52> b{};
    b[0] = uint8_t(letter);
    // The name is cut to 38 bytes at offset 1, so byte 39 stays 0, and bytes 49 to 51 also stay 0.
    std::memcpy(&b[1], name.data(), std::min<size_t>(name.size(), 38));
    put_u16(&b[40], xres);
    put_u16(&b[42], yres);
    b[44] = dpd;
    b[45] = mode0;
    b[46] = mode3;
    b[47] = direction;
    b[48] = levels;
    return b;
}

std::array<uint8_t, 256> InfoRecord::bytes() const {
    std::array<uint8_t, 256> b{};
    // Each text field is cut to 31 bytes in a 32-byte slot, so it ends with a 0; bytes 64 to 95
    // and bytes 148 onward stay 0.
    std::memcpy(&b[0], address.data(), std::min<size_t>(address.size(), 31));
    std::memcpy(&b[32], mask.data(), std::min<size_t>(mask.size(), 31));
    std::memcpy(&b[96], printer_name.data(), std::min<size_t>(printer_name.size(), 31));
    b[128] = state;
    b[129] = toggle;
    put_u16(&b[130], media_width_mm);
    for (int i = 0; i < 8; ++i) put_u16(&b[132 + 2 * i], time[size_t(i)]);
    return b;
}

}  // namespace sim
