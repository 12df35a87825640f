/*
 * Opens the boot thread's control link to the printer controller and reads the records it pushes.
 * Open connects, switches on keep-alive and sends the two announcement fields built by MakeField;
 * it must succeed before ReadRecord. ReadRecord waits through idle time-outs until a whole record
 * or the end of the link.
 */
#include "printserver/controller/printer_control_link.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

PrinterControlLink::~PrinterControlLink() {
    Disconnect();
}

// At most 15 bytes are copied, so the last byte stays NUL: "vn_connect" fills 10 bytes plus 6
// NULs, a longer text is cut to 15, and null gives 16 NULs.
void PrinterControlLink::MakeField(const char* text, uint8_t (&field)[kFieldSize]) {
    std::memset(field, 0, kFieldSize);
    if (text != nullptr) std::memcpy(field, text, strnlen(text, kFieldSize - 1));
}

bool PrinterControlLink::Open(const char* address, int port, int timeoutSeconds, const char* version) {
    if (!Connect("PrinterControl", address, port, timeoutSeconds, true)) return false;
    const int fd = Handle();
    // With 5, 2 and 3, a dead peer is noticed about 5 + 2 × 3 = 11 seconds after the link falls
    // silent.
    int on = 1, idle = kKeepAliveIdleSeconds, interval = kKeepAliveIntervalSeconds, probes = kKeepAliveProbes;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes));
    uint8_t field[kFieldSize];
    MakeField(kConnectWord, field);
    // A short send disconnects, so a failed Open never leaves a half-announced link open.
    if (Send(field, kFieldSize) != kFieldSize) {
        Disconnect();
        return false;
    }
    MakeField(version, field);
    if (Send(field, kFieldSize) != kFieldSize) {
        Disconnect();
        return false;
    }
    return true;
}

bool PrinterControlLink::ReadRecord(VarnoltInfo* info) {
    std::array<uint8_t, kVarnoltInfoSize> record{};
    for (;;) {
        const int n = Receive(record.data(), static_cast<int>(record.size()), true);
        if (n < 0) return false;
        // 0 is a receive time-out with nothing read: the link is idle, not dead (keep-alive
        // decides that); a whole record otherwise.
        if (n == 0) {
            if (!IsConnected()) return false;
            continue;
        }
        // A partial record is not parsed: for example, 100 of the kVarnoltInfoSize bytes ends the
        // read with false.
        if (n != static_cast<int>(record.size())) return false;
        *info = VarnoltInfo::Parse(record);
        return true;
    }
}
