// ACC_DEV_UZO: one CANopen node on a CAN line of a gateway board. Its SDO transfers become the
// board's SDO commands, its transmit PDOs records in the board's PDO buffer; its receive PDOs
// and emergencies arrive through the board's callback thread.
#pragma once

#include "machine/acc.h"

class UZO_BOARD;

class ACC_DEV_UZO : public ACC_DEV {
  public:
    // "kelpo_uzo:<board>" and the last of "can0:", "can1:", "can3:" with the node number. The
    // board of that number is created on first use and the device attached to it; an address
    // without the prefix or with a board number outside 0-32 gives a device of kind 0 that is
    // not attached.
    explicit ACC_DEV_UZO(const char* address);
    ~ACC_DEV_UZO() override;
    static ACC_DEV_UZO* Create(const char* address) { return new ACC_DEV_UZO(address); }

    bool SendPdos() override;
    bool Stop() override { return true; }
    bool Disconnect() override {
        connected = 0;
        return true;
    }
    bool SendSDO(int index, int sub, int size, const void* data) override;
    int ReadSDO(int index, int sub, int size, void* buffer, bool report) override;
    bool RequestPDO(int n) override { return true; }
    // With a file: the node's download through the board (1 done, -1 failed); without one: the
    // whole board is reset (1).
    int UpdateFirmware(const char* file) override;

    UZO_BOARD* uzo = nullptr;
    int32_t boardNumber = 0;
    uint32_t pdoEpoch = 0;  // the board's devicePdoEpoch its PDOs were last all sent for (the loop's)
};
