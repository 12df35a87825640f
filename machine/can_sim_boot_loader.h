// A simulated CANopen node with a firmware boot loader, on the simulated CAN bus.
//
// States: application (answers the probe: an expedited SDO write of 40 to object 0x4800/0 on
// 0x600 + n, confirmed on 0x580 + n, then restarts into its boot loader) -> announcing (sends
// 'k' on 0x5C0 + n whenever the program waits on it) -> handshake ('k' then 'M' on 0x640 + n;
// answers 'M' and, erase done, 'h') -> lines (a first frame n + 128 with up to 7 bytes, further
// frames up to 8; each line confirmed with 'c' and the running 8-bit sum of every byte
// received) -> end frame {128, line count LE32} confirmed with 'o' and the sum -> 'R' answered
// with 'r' (restart). Runs on the posting thread of the bus; tests read it after the download.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "machine/can_sim_bus.h"

class SimBootLoader : public SimCanNode {
  public:
    explicit SimBootLoader(uint8_t node, bool inBootLoader = false);

    void OnFrame(SimCanBus& bus, const VciMessage& message) override;
    void OnIdle(SimCanBus& bus) override;

    // Behaviour switches for failure tests.
    bool refuseProbe = false;     // answer the probe with an SDO abort
    bool corruptLineSum = false;  // confirm lines with a wrong sum

    // What the node received and sent.
    std::vector<std::string> lines;            // each line as received, CR LF included
    std::vector<std::vector<uint8_t>> frames;  // every frame on 0x640 + n
    uint32_t endCount = 0;                     // line count of the end frame
    uint8_t endSum = 0;                        // the sum confirmed with 'o'
    bool restarted = false;                    // 'R' received and answered

  private:
    enum class State { Application, Announcing, WaitM, Lines, WaitRestart, Done };
    void Send(SimCanBus& bus, uint32_t id, std::initializer_list<uint8_t> bytes);

    uint8_t node_;
    State state_;
    uint8_t sum_ = 0;
    int lineLength_ = 0;  // bytes of the line in progress (0: next frame starts a line)
    std::string line_;
};
