/*
 * Answers discovery datagrams on the UDP socket until it fails or is shut down. Each datagram
 * carrying the magic text at offset 0 and the request text at offset 8 gets its own buffer back:
 * the reply text at offset 8 and the RIP-facing address at offset 16. Every other datagram is
 * dropped without an answer.
 */
#include "printserver/rip/network_responder.h"

#include <arpa/inet.h>
#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

using rip::LogChannel;

namespace {
constexpr const char* kMagic = "TARnaby";
constexpr const char* kRequest = "WhoRU";
constexpr const char* kReply = "HereIM";
constexpr int kWordOffset = 8;
constexpr int kWordSize = 8;
// A zero-time-out poll tells, without blocking, whether the read side hung up or the descriptor is
// invalid.
bool ShutDown(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLNVAL)) != 0;
}

}  // namespace

NetworkResponder::~NetworkResponder() {
    StopServing();
}

NetworkResponder* NetworkResponder::Clone() const {
    return new NetworkResponder(*this);
}

void NetworkResponder::Serve(ZRFsocket* connection) {
    if (!m_context || !connection) return;
    rip::RipContext& ctx = *m_context;
    ctx.Log(LogChannel::Network, "Responder running...");
    uint8_t datagram[kDatagramSize];
    for (;;) {
        // The whole 64 bytes are always sent back, so clearing first keeps bytes of an earlier,
        // longer datagram out of the reply.
        std::memset(datagram, 0, sizeof datagram);
        ZRFsocketAddress peer;
        const int n = connection->ReceiveFrom(&peer, datagram, sizeof datagram);
        if (n < 0) {
            ctx.Logf(LogChannel::Network, "Responder error %d", errno);
            break;
        }
        // A socket shut down for closing reads as empty datagrams from then on.
        if (n == 0 && ShutDown(connection->Handle())) {
            ctx.Log(LogChannel::Network, "Responder error: socket closed");
            break;
        }
        // Both texts must be terminated inside their 8-byte fields.
        if (n < kWordOffset + kWordSize ||
            std::strncmp(reinterpret_cast<const char*>(datagram), kMagic, kWordSize) != 0 ||
            std::strncmp(reinterpret_cast<const char*>(datagram + kWordOffset), kRequest, kWordSize) != 0)
            continue;
        char from[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.addr.sin_addr, from, sizeof from);
        // Anybody may send these, from any address (a datagram's sender is not even proven): the
        // line is the sender's own noise, bounded in the log.
        char line[64];
        std::snprintf(line, sizeof line, "UDP discover request from %s:%d", from, ntohs(peer.addr.sin_port));
        ctx.LogClientNoise(peer.addr.sin_addr.s_addr, LogChannel::Network, line);
        // "HereIM" and its terminator take 7 of the 8 bytes at offset 8; bytes 0..7 still hold the
        // sender's magic.
        std::memcpy(datagram + kWordOffset, kReply, std::strlen(kReply) + 1);
        const std::string address = ctx.RipFacingAddress();
        // At most 31 address bytes, so the terminator lands at offset 47 at most, inside the
        // 64-byte datagram.
        const size_t len = std::min<size_t>(strnlen(address.c_str(), kMaxAddressLength), kMaxAddressLength);
        std::memcpy(datagram + kAddressOffset, address.data(), len);
        datagram[kAddressOffset + len] = 0;
        connection->SendTo(&peer, datagram, kDatagramSize);
    }
    ctx.Log(LogChannel::Network, "Responder terminated.");
    connection->Disconnect();
}
