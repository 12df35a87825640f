// libFuzzer target: the Modbus device's reply thread reading a byte stream from the PLC. The
// input is written into one end of a stream pair by the fuzz helper thread, which then closes
// its sending side; the parse runs on this thread on the other end until the stream is lost.
#include <cstddef>
#include <cstdint>

#include "machine/acc.h"
#include "machine/acc_dev_modbus.h"
#include "machine/plc_driver.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::ServeBuffer(data, size, [](int fd) {
        SchneiderPLC plc("Fuzz", "modbus:1", "");
        auto* dev = static_cast<ACC_DEV_MODBUS*>(plc.device);
        if (dev != nullptr) {
            plc.socket.Attach(fd);
            plc.socket.SetReceiveTimeout(50);
            dev->plc = &plc;
            dev->connected = 1;
            dev->ReplyLoop();
            plc.socket.Disconnect();
        } else {
            ::close(fd);
        }
        Acc.RemoveDevices();
    });
    Acc.ClearError();
    return 0;
}
