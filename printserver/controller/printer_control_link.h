// PrinterControlLink: the boot thread's control link to the printer controller.
//
// The print server connects to the controller's control port, announces itself with two
// 16-byte fields ("vn_connect", then its version text, each NUL-terminated and NUL-padded)
// and then reads the 256-byte VarnoltInfo records the controller pushes whenever its record
// changes. Records may be minutes apart, so a silent link is normal; a dead controller (cable
// pulled, machine off) is noticed by TCP keep-alive probes, which end the read with an error.
#pragma once

#include <cstdint>

#include "frameworklib/net/zrf_socket.h"
#include "printserver/controller/varnolt_info.h"

class PrinterControlLink : public ZRFsocket {
  public:
    static constexpr int kFieldSize = 16;
    static constexpr const char* kConnectWord = "vn_connect";
    // Keep-alive: first probe after this much silence, then every interval, dead after count.
    static constexpr int kKeepAliveIdleSeconds = 5;
    static constexpr int kKeepAliveIntervalSeconds = 2;
    static constexpr int kKeepAliveProbes = 3;

    PrinterControlLink() = default;
    ~PrinterControlLink() override;
    PrinterControlLink* Clone() const override { return new PrinterControlLink(*this); }

    // Connects ("PrinterControl", a log channel of its own), switches keep-alive on and sends
    // the two announcement fields. timeoutSeconds 0 retries until connected.
    bool Open(const char* address, int port, int timeoutSeconds, const char* version);

    // The next record; false when the link ended (closed, reset, dead peer).
    bool ReadRecord(VarnoltInfo* info);

    // Both fields of the announcement as sent.
    static void MakeField(const char* text, uint8_t (&field)[kFieldSize]);
};
