// VciDownload: a CANopen node's firmware download over raw CAN, past the CANopen master
// library. The CAN interface is opened directly (can_vci.h), the node's boot loader is reached
// with a probe, and an S-record file goes out line by line with a running 8-bit checksum.
//
// Runs on the caller's thread; the interface handles are process-wide and one download runs
// at a time (a second caller waits). Waits for the node block on the interface's receive event
// up to their time limit. Results: 0 success, 1 the node refused the probe (or a receive
// reported a bad message), -1 failure; logs go to the "FieldBus" channel.
#pragma once

#include <cstdint>

class VciDownload {
  public:
    // The longest line text that fits: the first frame's byte carries its length (with CR LF)
    // plus 128.
    static constexpr int kMaxLineText = 125;

    // The whole download: -1 when the file is missing or unusable or the interface cannot be
    // opened (nothing sent then); otherwise the protocol's result. The interface is closed
    // afterwards; after a success the node is given 5 s to restart.
    static int Run(const char* title, int node, const char* file, int probe);

    static uint32_t Open();
    static uint32_t Close();
    static int Send(uint32_t id, const uint8_t* data, int length);
    static int SendByte(uint32_t id, uint8_t value);
    // 0 and up to 8 data bytes in buffer, 1 (time-out, unusable or error message) or the
    // interface's read error.
    static uint32_t Receive(uint8_t* buffer, uint32_t timeoutMs);
    static uint32_t SetFilter(uint32_t id);
    static int Drain();
    // The controller's bit timing for the manager's CAN bit-rate code.
    static void BitTiming(int code, uint8_t* btr0, uint8_t* btr1);
    // The text of the last failing interface call.
    static const char* ErrorText();
};
