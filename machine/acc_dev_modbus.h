// ACC_DEV_MODBUS: a PLC speaking Modbus TCP, shown to machine control as a field-bus node. Its
// PDOs are blocks of four 16-bit holding registers, polled with function 3 and written with
// function 16. The PDO configuration written through ACC::ConfigurePdos is translated into
// request templates and polling periods; nothing of it goes to the PLC.
//
// Threads and ownership:
//   - The TCP connection belongs to the owning driver (SchneiderPLC), which connects it and
//     offers its own request operation for object reads.
//   - The loop thread sends at most one request per cycle (ACC_DEV::SendPdos): the first due
//     poll, else the next changed transmit PDO in rotation; PDO 1 is rewritten every second
//     (keep-alive), which shows the PLC the PC alive; its life bit 7 is set in every cycle.
//   - One reply thread per connection reads and checks the PLC's replies and writes the
//     device's direct receive entries (atomic 64-bit stores), counters and emergency record.
//     When it ends (stream lost, too many bad headers, a malformed reply) it latches error 460
//     and clears the device's connected byte: the inputs never freeze silently.
#pragma once

#include <atomic>
#include <cstdint>

#include "machine/acc.h"

class SchneiderPLC;

// Interval timer of the Modbus device.
struct ACC_TIMER {
    uint8_t stopped = 0;
    int64_t start = 0;  // ticks; 0: not started
    int64_t last = 0;
    int64_t interval = 0;
    // Not started: starts now, false. At least ms since the start: keeps the interval,
    // restarts, true.
    bool Elapsed(int ms);
    void Restart();
};

class ACC_DEV_MODBUS : public ACC_DEV {
  public:
    static constexpr int kDefaultPollMs = 100;
    static constexpr int kKeepAliveMs = 1000;
    static constexpr uint64_t kLifeBit = 0x80;  // bit 7 of transmit PDO 1
    static constexpr int kReadRequest = 12;
    static constexpr int kWriteRequest = 21;

    explicit ACC_DEV_MODBUS(const char* address);

    bool SendPdos() override;
    bool Stop() override { return true; }
    bool Disconnect() override;
    bool SendSDO(int index, int sub, int size, const void* data) override;
    int ReadSDO(int index, int sub, int size, void* buffer, bool report) override;
    bool RequestPDO(int n) override { return SendPdos(); }

    // The reply thread's parse of one connection (runs until the stream is lost).
    void ReplyLoop();

    uint8_t writeTemplate[kPdos][8] = {};  // txid hi, lo; unit; function; start hi, lo; count hi, lo
    uint8_t readTemplate[kPdos][8] = {};
    int32_t pollPeriod[kPdos];
    ACC_TIMER pollTimer[kPdos];
    ACC_TIMER keepAlive;
    uint8_t resend = 0;
    int32_t nextTx = 0;
    uint8_t sendErrorReported = 0;
    SchneiderPLC* plc = nullptr;  // the connection owner (the device's driver), set at connect

  private:
    bool SendRequest(const uint8_t* frame, int length);
    int32_t PlcNumber() const;
};
