// libFuzzer target for what the print server reads from the printer controller. The first
// input byte picks the reader (modulo 6), the rest is what the controller sent:
//   0 the print-mode list, 1 a VarnoltInfo reply, 2 the records pushed on the control link,
//   3 the printer status reply, 4 replies on the status link (a request code byte, then the
//   stream the controller answers with), 5 the same replies as the RIP status port relays them.
// Readers of a link get the bytes through one end of a socket pair; the status link, which
// connects by itself, through a loopback connection of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "printserver/controller/printer_control_link.h"
#include "printserver/controller/printer_status_channel.h"
#include "printserver/controller/system_clock.h"
#include "printserver/controller/varnolt_info.h"
#include "printserver/print/job_sender.h"
#include "printserver/print_mode.h"
#include "printserver/rip/status_reporter.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

void PrintModes(const uint8_t* data, size_t size) {
    const PrintModeList modes = ParsePrintModeList(std::span<const uint8_t>(data, size));
    for (const PrintMode& m : modes) {
        if (m.letter == 0 || m.Name().size() > kPrintModeNameSize) std::abort();
        (void)m.IsZero();
    }
    // What the server keeps must read back as itself.
    const std::vector<uint8_t> bytes = SerializePrintModeList(modes);
    if (ParsePrintModeList(bytes) != modes) std::abort();
}

void Info(const uint8_t* data, size_t size) {
    const VarnoltInfo info = VarnoltInfo::FromReply(data, size);
    if (info.Address().size() > kVarnoltInfoText || info.Mask().size() > kVarnoltInfoText ||
        info.Name().size() > kVarnoltInfoText)
        std::abort();
    (void)SystemClock::Valid(info.time);
    const auto bytes = info.Bytes();
    if (VarnoltInfo::Parse(bytes).Bytes() != bytes) std::abort();
}

void Records(const uint8_t* data, size_t size) {
    fuzz::ServeBuffer(data, size, [](int fd) {
        PrinterControlLink link;
        link.Attach(fd);
        VarnoltInfo record;
        while (link.ReadRecord(&record)) (void)SystemClock::Valid(record.time);
    });
}

void Status(const uint8_t* data, size_t size) {
    ControllerStatus status;
    const bool ok = ParseControllerStatus(size ? data : nullptr, static_cast<int32_t>(size), status);
    if (ok != (size > 0)) std::abort();
}

// A loopback listener the status link connects to once per input.
struct StatusPeer {
    int listener = -1;
    int port = 0;
    StatusPeer() {
        listener = fuzz::LoopbackListener(4, &port);
    }
};

void StatusLink(const uint8_t* data, size_t size) {
    static StatusPeer peer;
    if (size < 1) return;
    const uint8_t first = data[0];
    ++data;
    --size;
    PrinterStatusChannel channel;
    fuzz::Helper& controller = fuzz::Helper::Get();
    controller.Start([&] {
        const int fd = ::accept4(peer.listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        fuzz::SendAll(fd, data, size);
        ::shutdown(fd, SHUT_WR);
        fuzz::Drain(fd);
        ::close(fd);
    });
    if (channel.Open("127.0.0.1", peer.port, 5)) {
        // Requests in turn from the first code on, until the link fails.
        for (int i = 0; i < 64; ++i) {
            const int code = 1 + (first + i) % 7;
            int32_t length = -1;
            auto reply = channel.Request(code, &length);
            if (!reply) break;
            if (length < 0 || (code != XR_RAW_LONG && length > 0xFFFF)) std::abort();
            if (code == XR_VARNOLT_INFO) (void)VarnoltInfo::FromReply(reply.get(), static_cast<size_t>(length));
            if (code == XR_PRINTMODE_LIST)
                (void)ParsePrintModeList(std::span<const uint8_t>(reply.get(), static_cast<size_t>(length)));
            if (code == XR_STATUS) {
                ControllerStatus status;
                (void)ParseControllerStatus(reply.get(), length, status);
            }
        }
    }
    channel.Close();
    controller.Wait();
}

void RelayedStatus(const uint8_t* data, size_t size) {
    if (size < 1) return;
    const uint8_t first = data[0];
    fuzz::ServeBuffer(data + 1, size - 1, [first](int fd) {
        ZRFsocket link;
        link.Attach(fd);
        std::vector<uint8_t> reply;
        for (int i = 0; i < 64; ++i) {
            const uint8_t code = static_cast<uint8_t>(1 + (first + i) % 7);
            if (!rip::ExchangeStatus(link, code, reply)) break;
        }
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    unsigned reader = 0;
    if (!fuzz::TakeSelector(data, size, 6, &reader)) return 0;
    switch (reader) {
        case 0: PrintModes(data, size); break;
        case 1: Info(data, size); break;
        case 2: Records(data, size); break;
        case 3: Status(data, size); break;
        case 4: StatusLink(data, size); break;
        default: RelayedStatus(data, size); break;
    }
    return 0;
}
