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

namespace {

// Requests the controller knows (XR_STATUS .. XR_VARNOLT_INFO). Any other byte is a bad request.
bool KnownRequest(uint8_t code) {
    return code >= 1 && code <= 7;
}

// A run of bad requests (line noise, a peer speaking another protocol) is logged once with its
// count, so that garbage cannot fill the log and push older files out. A run that never ends
// is still said every so many requests.
constexpr uint32_t kBadRunLogEvery = 1u << 20;

class BadRequestRun {
  public:
    explicit BadRequestRun(rip::RipContext& ctx) : ctx_(ctx) {}
    void Add(uint8_t code) {
        if (count_++ == 0) first_ = code;
        if (count_ >= kBadRunLogEvery) End();
    }
    void End() {
        if (count_ == 0) return;
        ctx_.Logf(LogChannel::Network, "StatusPort: %u bad requests (first xrq=%d)", count_, first_);
        count_ = 0;
    }

  private:
    rip::RipContext& ctx_;
    uint32_t count_ = 0;
    int first_ = 0;
};

}  // namespace

void StatusReporter::Serve(ZRFsocket* connection) {
    if (!m_context || !connection) return;
    rip::RipContext& ctx = *m_context;
    BadRequestRun bad(ctx);
    // A request is one byte, so only waiting for it can take long: a connection without
    // requests for the idle time is closed.
    connection->SetReceiveTimeout(ctx.GetTimeouts().idleMs);
    try {
        for (;;) {
            uint8_t code = 0;
            const int got = connection->Receive(&code, 1, true);
            if (got < 1) break;
            if (KnownRequest(code)) bad.End();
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
                if (KnownRequest(code)) {
                    ctx.Logf(LogChannel::Network, "StatusPort: xrq=%d, reply_len=%d", code,
                             static_cast<int>(reply.size()));
                } else {
                    bad.Add(code);
                }
            }
            if (connection->SendValue(static_cast<uint32_t>(reply.size()), 2) != 2) break;
            if (!reply.empty() && connection->Send(reply.data(), static_cast<int>(reply.size())) !=
                                      static_cast<int>(reply.size()))
                break;
        }
    } catch (const std::exception&) {
        ctx.Log(LogChannel::Network, "StatusPort thread failure!");
    }
    bad.End();
    ctx.Log(LogChannel::Network, "StatusPort connection closed");
}
