// What the monitors read of gateway boards, their function blocks and soft PLCs. The monitors
// never reach those objects directly: whoever builds them installs a source here (nothing
// installed: no boards, no blocks, no soft PLC), so the monitors work and can be checked with
// any set of boards and PLCs.
//
// Sources are installed on the user-interface thread while no monitor is open; the monitors
// call them on that thread. Boards and blocks may be released on any thread: the sources take
// care that what they hand over never points into one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The statistics of one gateway board, each field by its meaning.
struct ZRFboardStats {
    int32_t temperature = 0;
    int32_t loopTime = 0, maxLoopTime = 0;                  // µs
    int32_t maxPdoSent = 0, maxPdoReceived = 0;             // PDO records in one flush / one packet
    int32_t canAverageRate[2] = {}, canCounterHigh[2] = {};  // per CAN line
    int32_t canMaxAverageRate[2] = {}, canMaxInstantRate[2] = {};
};

// One gateway board as the monitors see it.
struct ZRFboardView {
    int number = 0;    // board number (slot)
    std::string name;  // the board's name
    ZRFboardStats stats;
    std::vector<std::string> blocks;  // names of its function blocks, in block order
};

// One function block as its monitor sees it.
class ZRFblockView {
  public:
    virtual ~ZRFblockView() = default;
    virtual std::string Name() = 0;
    // Whether the block still exists (its window closes once it is gone).
    virtual bool Exists() { return true; }
    // Fast reports of the block's outputs (5) or the normal rate (0).
    virtual void SetOutputRefresh(int value) = 0;
    // Brings the computed values up to date before they are read.
    virtual void Prepare() = 0;
    struct Value {
        std::string name;
        double value = 0;
        bool isFloat = false;
    };
    // Named signal words (inputs from the input image, outputs and alarms from the output
    // image), computed values, parameters; each list in its order.
    virtual std::vector<Value> Signals() = 0;
    virtual std::vector<Value> Computed() = 0;
    virtual std::vector<Value> Parameters() = 0;
};

struct ZRFmonitorSources {
    static constexpr int kBoardSlots = 33;

    // The board in a slot (0-32); false when no board exists there.
    std::function<bool(int slot, ZRFboardView* out)> board;
    // Clears a board's largest PDO count: 0 sent per flush, 1 received per packet.
    std::function<void(int slot, int which)> resetBoardMaximum;
    // A board's function block; null when there is none.
    std::function<ZRFblockView*(int slot, int block)> block;
    // Number of soft PLCs.
    std::function<int()> plcCount;
    // A soft PLC's twelve transmit statistics counters ([0] average, [1] peak, µs); null
    // when the PLC does not exist.
    std::function<int32_t*(int plc)> plcStatistics;

    // The boards that exist, in slot order.
    std::vector<ZRFboardView> Boards() const;
    int PlcCount() const { return plcCount ? plcCount() : 0; }
};

// The process's sources (empty until installed).
ZRFmonitorSources& ZRFmonitorSource();

// Installs the sources of machine control itself: the field-bus manager's gateway boards with
// their statistics and function blocks, and its soft PLCs. They read the manager whenever a
// monitor asks, so boards and PLCs made or released later show as they come and go.
void ZRFinstallMonitorSources();
