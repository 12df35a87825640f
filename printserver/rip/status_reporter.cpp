#include "printserver/rip/status_reporter.h"

#include <cstring>
#include <exception>

using rip::LogChannel;

namespace rip {

bool ExchangeStatus(ZRFsocket& link, uint8_t code, std::vector<uint8_t>& reply) {
    reply.clear();
    if (link.Send(&code, 1) != 1) return false;
    uint8_t len[4] = {};
    const int width = code == kLongStatusRequest ? 4 : 2;
    if (link.Receive(len, width, true) < width) return false;
    const uint32_t n = width == 4
                           ? (static_cast<uint32_t>(len[0]) | (static_cast<uint32_t>(len[1]) << 8) |
                              (static_cast<uint32_t>(len[2]) << 16) | (static_cast<uint32_t>(len[3]) << 24))
                           : static_cast<uint32_t>(len[0] | (len[1] << 8));
    if (n > kMaxLongStatusReply) return false;
    reply.resize(n);
    if (n > 0 && link.Receive(reply.data(), static_cast<int>(n), true) < static_cast<int>(n)) {
        reply.clear();
        return false;
    }
    return true;
}

}  // namespace rip

StatusReporter::~StatusReporter() {
    StopServing();
}

StatusReporter* StatusReporter::Clone() const {
    return new StatusReporter(*this);
}

void StatusReporter::Serve(ZRFsocket* connection) {
    if (!m_context || !connection) return;
    rip::RipContext& ctx = *m_context;
    // A request is one byte, so only waiting for it can take long: a connection without
    // requests for the idle time is closed, and while it waits it gives its slot up to a new
    // client when all slots are taken.
    connection->SetReceiveTimeout(ctx.GetTimeouts().idleMs);
    try {
        for (;;) {
            uint8_t code = 0;
            connection->SetIdle(true);
            const int got = connection->Receive(&code, 1, true);
            connection->SetIdle(false);
            if (got < 1) break;
            std::vector<uint8_t> reply;
            if (code == rip::kExtendedCommandsRequest) {
                // Answered here: these are the optional frames the data server accepts.
                const size_t n = std::strlen(rip::kOwnExtendedCommands);
                reply.assign(rip::kOwnExtendedCommands, rip::kOwnExtendedCommands + n);
            } else if (code == rip::kLongStatusRequest) {
                auto r = ctx.StatusRequest(code);
                if (r) reply = std::move(*r);
                if (connection->SendValue(static_cast<uint32_t>(reply.size()), 4) != 4) break;
                if (!reply.empty() && connection->Send(reply.data(), static_cast<int>(reply.size())) !=
                                          static_cast<int>(reply.size()))
                    break;
                continue;
            } else {
                auto r = ctx.StatusRequest(code);
                if (r) reply = std::move(*r);
                // The RIP always sees a ready printer, so it keeps sending while the controller prints.
                if (code == rip::kStatusRequest && !reply.empty()) reply[0] = rip::kPrinterReady;
                // The 16-bit framing cannot carry more.
                if (reply.size() > 0xFFFF) reply.resize(0xFFFF);
                ctx.Logf(LogChannel::Network, "StatusPort: xrq=%d, reply_len=%d", code,
                         static_cast<int>(reply.size()));
            }
            if (connection->SendValue(static_cast<uint32_t>(reply.size()), 2) != 2) break;
            if (!reply.empty() && connection->Send(reply.data(), static_cast<int>(reply.size())) !=
                                      static_cast<int>(reply.size()))
                break;
        }
    } catch (const std::exception&) {
        ctx.Log(LogChannel::Network, "StatusPort thread failure!");
    }
    ctx.Log(LogChannel::Network, "StatusPort connection closed");
}
