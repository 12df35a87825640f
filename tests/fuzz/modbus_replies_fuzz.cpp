// libFuzzer target: the Modbus device's reply thread reading a byte stream from the PLC. The
// input is written into one end of a stream pair, which is then closed; the parse runs on the
// other end until the stream is lost.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <thread>

#include "machine/acc.h"
#include "machine/acc_dev_modbus.h"
#include "machine/plc_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    {
        SchneiderPLC plc("Fuzz", "modbus:1", "");
        auto* dev = static_cast<ACC_DEV_MODBUS*>(plc.device);
        if (dev != nullptr) {
            plc.socket.Attach(fds[1]);
            plc.socket.SetReceiveTimeout(50);
            dev->plc = &plc;
            dev->connected = 1;
            std::thread peer([&] {
                size_t sent = 0;
                while (sent < size) {
                    const ssize_t n = ::send(fds[0], data + sent, size - sent, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    sent += static_cast<size_t>(n);
                }
                ::shutdown(fds[0], SHUT_WR);
            });
            dev->ReplyLoop();
            peer.join();
            plc.socket.Disconnect();
        } else {
            ::close(fds[1]);
        }
        Acc.RemoveDevices();
    }
    ::close(fds[0]);
    Acc.ClearError();
    return 0;
}
