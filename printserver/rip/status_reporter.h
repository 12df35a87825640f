// StatusReporter: the RIP-facing status port (TCP 9101). One-byte requests are relayed to the
// controller over the application's status link and answered with a 16-bit length and the
// reply (32-bit length for code 3). Code 6 is answered here ("NUOCIT": the optional frames the
// data server accepts); in the reply to code 1 the printer state is always 8 (ready), so that
// the RIP keeps sending jobs while the controller prints.
#pragma once

#include <cstdint>
#include <vector>

#include "frameworklib/net/zrf_socket.h"
#include "printserver/rip/rip_context.h"

namespace rip {

constexpr uint8_t kStatusRequest = 1;            // XR_STATUS
constexpr uint8_t kLongStatusRequest = 3;        // replied with a 32-bit length
constexpr uint8_t kExtendedCommandsRequest = 6;  // XR_EXTENDED_COMMANDS
constexpr uint8_t kPrinterReady = 8;
constexpr const char* kOwnExtendedCommands = "NUOCIT";
// A code-3 reply longer than this is refused (the controller's reply is held in memory).
constexpr uint32_t kMaxLongStatusReply = 16u * 1024 * 1024;

// One request on a connected status link in the controller's framing: the code byte, then a
// 16-bit length (32-bit for code 3) and that many bytes. False (reply empty) when the link
// fails or a code-3 length exceeds kMaxLongStatusReply. An application's StatusRequest may use
// it for the live link.
bool ExchangeStatus(ZRFsocket& link, uint8_t code, std::vector<uint8_t>& reply);

}  // namespace rip

class StatusReporter : public ZRFsocket {
  public:
    StatusReporter() = default;
    StatusReporter(const StatusReporter& other) = default;
    ~StatusReporter() override;

    StatusReporter* Clone() const override;
    void Serve(ZRFsocket* connection) override;

    void SetContext(rip::RipContext* context) { m_context = context; }

  private:
    rip::RipContext* m_context = nullptr;
};
