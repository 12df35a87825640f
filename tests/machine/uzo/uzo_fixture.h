// Gateway-board tests: a simulated board on 127.0.0.<board> with ports of its own, the board
// settings pointed at it with short waits, and S-record firmware files in the update folder.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "machine/acc_dev_uzo.h"
#include "machine/uzo_board.h"
#include "machine_fixture.h"
#include "tools/sim-uzo/uzo_sim.h"

namespace uzotest {

constexpr int kBoard = 1;

// Waits (at most timeoutMs) until the condition holds.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 5000);

// n valid S-records, the last an S7 end record.
std::string FirmwareText(int lines);
// Writes "Updates/<name>-<number>.mhx" in the current folder; returns its path.
std::string WriteUpdate(const std::string& name, int number, const std::string& text);

class UzoTest : public mctest::MachineTest {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Starts the simulated board and points the settings at its ports.
    void StartBoard(uzosim::Options options = {});
    // A device on the board with one receive and one transmit PDO bound to rx_/tx_.
    ACC_DEV_UZO* AddDevice(const char* name, const char* address, mctest::TestDriver** driver = nullptr);
    UZO_BOARD* Board() const { return Acc.boards[kBoard]; }
    // Fresh latch, devices and connection for the next case of a table.
    void Restart();

    std::unique_ptr<uzosim::Board> sim_;
    std::vector<std::unique_ptr<mctest::TestDriver>> drivers_;
    uint64_t rx_ = 0, tx_ = 0;
};

}  // namespace uzotest
