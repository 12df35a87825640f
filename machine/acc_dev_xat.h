// ACC_DEV_XAT: one CANopen node on the IXXAT CAN interface, driven through the CANopen master
// library (AccCop). All such nodes share one board handle and one library instance.
//
// Threads:
//   - The loop thread (and the scheduler's start) run the open sequence ACC::ConnectXat, the
//     node operations, PDO sends and SDO transfers.
//   - The library calls the four callbacks on threads of its own. They only drain the library's
//     queues, write the device rings, direct entries, emergency records and flags, and latch
//     errors. They never stop, reset or release anything: a fatal error (419-425) latched here
//     is acted on by the loop thread's next ACC::ReceivePdos, which disconnects the whole bus.
//   - The stopping flag is set by ACC::StopXat before the NMT stop, so the event callback's end
//     code caused by the stop is not reported.
#pragma once

#include "machine/acc.h"

class ACC_DEV_XAT : public ACC_DEV {
  public:
    explicit ACC_DEV_XAT(const char* address);

    bool SendPdos() override;
    void StartNode() override;
    void EnterPreOperational() override;
    bool Stop() override { return true; }
    bool Disconnect() override;
    bool SendSDO(int index, int sub, int size, const void* data) override;
    int ReadSDO(int index, int sub, int size, void* buffer, bool report) override;
    bool RequestPDO(int n) override;
    // With a file: the node's firmware download over raw CAN and its result (0 success, 1 the
    // node refused the probe, -1 failure); without one: 1.
    int UpdateFirmware(const char* file) override;

    // True when the CAN board cannot be opened (10 tries 1 s apart; generation 4: one). A
    // successful try leaves the board open.
    static bool BoardMissing();

    // The shared board handle (0: board not open) and the generation in use.
    static uint16_t BoardHandle();
    static int LibraryGeneration();
};
