// ControlChannel: the RIP-facing control port (TCP 9102). Each RIP connection gets a
// connection of its own to the controller's control port (port base + 2); every 16-byte
// command field is forwarded there with its parameters and the controller's answer byte is
// returned, except "vn_update": the print server's own update package, stored (after its size
// and its own package checks) as the update file, committed through the write filter before the
// RIP is told it is stored (a commit that fails refuses it), and acted on by ending the panel's
// loop with end code 5. Sessions outlive a boot cycle, so two may upload at once: each upload writes a
// temporary file of its own, and one package is taken at a time (the other is refused). Every RIP
// connection is served on a thread of its own, side by side, so no long upload keeps another RIP's
// commands waiting; a connection without a command for the idle time is closed (never earlier to
// make room for a newcomer), each command must arrive whole within its deadline, and a refused
// upload is closed after its answer without being read.
#pragma once

#include <cstdint>
#include <string>

#include "frameworklib/net/zrf_socket.h"
#include "printserver/rip/rip_context.h"

class ControlChannel : public ZRFsocket {
  public:
    static constexpr int kFieldSize = 16;
    static constexpr int kCopyNameSize = 64;
    static constexpr int kChunkSize = 65536;
    // Largest update package taken from the RIP.
    static constexpr uint32_t kMaxUpdatePackageBytes = 256u * 1024 * 1024;

    ControlChannel() = default;
    ControlChannel(const ControlChannel& other) = default;
    ~ControlChannel() override;

    ControlChannel* Clone() const override;
    void Serve(ZRFsocket* connection) override;

    // Removes the temporary files of uploads a stop cut short, beside the package path (each
    // upload writes "<package>.<random>.part" of its own). Only while no upload is under way:
    // the start of the next one, or start-up. Returns how many went.
    static int RemoveStrayUploads(const std::string& packagePath);

    void SetContext(rip::RipContext* context) { m_context = context; }

  private:
    rip::RipContext* m_context = nullptr;
};
