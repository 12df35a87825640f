// NetworkResponder: RIP discovery on UDP 9101. A 64-byte datagram "TARnaby"/"WhoRU" is
// answered with "HereIM" and the address under which the RIP reaches this server; other
// datagrams are ignored. Serve runs on the UDP thread until the socket is closed.
#pragma once

#include "frameworklib/net/zrf_socket.h"
#include "printserver/rip/rip_context.h"

class NetworkResponder : public ZRFsocket {
  public:
    static constexpr int kDatagramSize = 64;
    static constexpr int kAddressOffset = 16;
    static constexpr int kMaxAddressLength = 31;

    NetworkResponder() = default;
    NetworkResponder(const NetworkResponder& other) = default;
    ~NetworkResponder() override;

    NetworkResponder* Clone() const override;
    void Serve(ZRFsocket* connection) override;

    void SetContext(rip::RipContext* context) { m_context = context; }

  private:
    rip::RipContext* m_context = nullptr;
};
