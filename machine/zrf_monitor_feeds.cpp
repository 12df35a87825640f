// The monitors' sources from machine control itself: the gateway boards of the field-bus
// manager (statistics by label, PDO maxima, function blocks) and its soft PLCs.
//
// Everything is looked up in the manager when a monitor asks, on the user-interface thread, as
// the monitors read the rest of the automation. A board is only used under the life lock
// (ZRFmcLifeLock), which a board's release takes to leave its slot and be deleted, so a board
// released on any thread is either still whole or already gone from its slot. The board's
// statistics and the blocks' image words are atomic words the board's callback thread writes;
// a block is only used under its board's block-list lock, which its destruction takes too. A
// block window holds a view of a board slot and one block by its serial, never the block
// itself: once that block is gone (its board released, or the blocks made anew by a reload)
// the view finds nothing and the window closes.
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "machine/acc.h"
#include "machine/soft_plc.h"
#include "machine/uzo_board.h"
#include "machine/uzo_fb.h"
#include "machine/zrf_machine_internal.h"
#include "machine/zrf_monitor_sources.h"

namespace {

// The board in a slot; the caller holds the life lock for as long as it uses the board.
UZO_BOARD* BoardAt(int slot) {
    return slot >= 0 && slot < ACC::kBoards ? Acc.boards[slot] : nullptr;
}

// Runs use(block) on the block of a board that the filter picks, under the life lock and the
// board's block-list lock; false when there is no such block.
template <class Pick, class Use>
bool WithBlockWhere(int slot, Pick&& pick, Use&& use) {
    std::lock_guard life(ZRFmcLifeLock());
    UZO_BOARD* b = BoardAt(slot);
    if (b == nullptr) return false;
    std::lock_guard lock(b->blocksMutex);
    int index = 0;
    for (UZO_FB* block : b->blocks) {
        if (block == nullptr) continue;
        if (pick(*block, index++)) {
            use(*block);
            return true;
        }
    }
    return false;
}

// A block by its serial.
template <class Use>
bool WithBlock(int slot, uint64_t serial, Use&& use) {
    return WithBlockWhere(
        slot, [serial](const UZO_FB& b, int) { return b.serial == serial; }, use);
}

int32_t Stat(const UZO_BOARD& b, const char* label) {
    const int64_t v = b.Statistic(label);
    return v < 0 ? 0 : static_cast<int32_t>(v);
}

void FillStats(const UZO_BOARD& b, ZRFboardStats* s) {
    s->temperature = Stat(b, "Temperature:");
    s->loopTime = Stat(b, "Instant.Loop Time:");
    s->maxLoopTime = Stat(b, "Max Loop Time:");
    s->maxPdoSent = Stat(b, "Max PDO sent/cycle:");
    s->maxPdoReceived = Stat(b, "Max PDO recv/cycle:");
    static const char* const kLine[2][4] = {
        {"Can0 Average Rate:", "Can0 Counter High:", "Can0 Max Average Rate:", "Can0 Max Instant.Rate:"},
        {"Can1 Average Rate:", "Can1 Counter High:", "Can1 Max Average Rate:", "Can1 Max Instant.Rate:"}};
    for (int line = 0; line < 2; ++line) {
        s->canAverageRate[line] = Stat(b, kLine[line][0]);
        s->canCounterHigh[line] = Stat(b, kLine[line][1]);
        s->canMaxAverageRate[line] = Stat(b, kLine[line][2]);
        s->canMaxInstantRate[line] = Stat(b, kLine[line][3]);
    }
}

// A word of a block image as the monitor shows it: the float its bits hold when flagged.
ZRFblockView::Value Word(const char* name, int32_t bits, bool isFloat) {
    ZRFblockView::Value v;
    v.name = name;
    v.isFloat = isFloat;
    if (isFloat) {
        float f;
        std::memcpy(&f, &bits, sizeof(f));
        v.value = f;
    } else {
        v.value = bits;
    }
    return v;
}

class BlockView : public ZRFblockView {
  public:
    BlockView(int slot, uint64_t serial) : slot_(slot), serial_(serial) {}

    bool Exists() override {
        return WithBlock(slot_, serial_, [](const UZO_FB&) {});
    }
    std::string Name() override {
        std::string name;
        WithBlock(slot_, serial_, [&](const UZO_FB& b) { name = b.name; });
        return name;
    }
    void SetOutputRefresh(int value) override {
        // The board round trips go without the life lock and the block-list lock (the loop's
        // PDO step and the pages need them); the pin keeps the board meanwhile.
        UZO_BOARD* board = nullptr;
        {
            std::lock_guard life(ZRFmcLifeLock());
            board = BoardAt(slot_);
            if (board != nullptr) board->Pin();
        }
        if (board == nullptr) return;
        board->SendOutputRefresh(serial_, value);
        board->Unpin();
    }
    void Prepare() override {
        WithBlock(slot_, serial_, [](UZO_FB& b) { b.Prepare(); });
    }
    std::vector<Value> Signals() override {
        std::vector<Value> out;
        WithBlock(slot_, serial_, [&](const UZO_FB& b) {
            if (b.signals == nullptr) return;
            for (const UZO_FB_SIGNAL* s = b.signals; s->pdo != 0; ++s) {
                if (s->pdo > 4) continue;
                const int pdo = s->pdo - 1;
                const bool input = s->direction == 0;
                const char* names[2] = {s->low, s->high};
                for (int w = 0; w < 2; ++w) {
                    if (names[w] == nullptr) continue;
                    const int32_t bits = input ? b.InputWord(pdo * 2 + w) : b.OutputWord(pdo * 2 + w);
                    const int flag = (input ? 0 : 8) + pdo * 2 + w;
                    out.push_back(Word(names[w], bits, b.floatFlags[flag] == 1));
                }
            }
        });
        return out;
    }
    std::vector<Value> Computed() override {
        std::vector<Value> out;
        WithBlock(slot_, serial_, [&](const UZO_FB& b) {
            if (b.computedNames == nullptr) return;
            for (int i = 0; b.computedNames[i] != nullptr && i < 3; ++i) {
                Value v;
                v.name = b.computedNames[i];
                v.value = b.computed[i];
                v.isFloat = b.floatFlags[32 + i] == 1;
                out.push_back(std::move(v));
            }
        });
        return out;
    }
    std::vector<Value> Parameters() override {
        std::vector<Value> out;
        WithBlock(slot_, serial_, [&](const UZO_FB& b) {
            if (b.parameterNames == nullptr) return;
            for (int i = 0; b.parameterNames[i] != nullptr && i < UZO_FB::kParameters; ++i)
                out.push_back(Word(b.parameterNames[i], b.parameters[i], b.floatFlags[16 + i] == 1));
        });
        return out;
    }

  private:
    int slot_;
    uint64_t serial_;
};

// The views handed out live for the process, one per block ever shown (a monitor may still
// hold the view of a block that is gone).
ZRFblockView* ViewOf(int slot, int index) {
    static std::map<std::pair<int, uint64_t>, std::unique_ptr<BlockView>> views;
    uint64_t serial = 0;
    if (index < 0 || !WithBlockWhere(
                         slot, [index](const UZO_FB&, int at) { return at == index; },
                         [&](const UZO_FB& b) { serial = b.serial; }))
        return nullptr;
    auto& v = views[{slot, serial}];
    if (!v) v = std::make_unique<BlockView>(slot, serial);
    return v.get();
}

PLC* PlcAt(int n) {
    for (PLC* p : Acc.plcBoards)
        if (p != nullptr && n-- == 0) return p;
    return nullptr;
}

}  // namespace

void ZRFinstallMonitorSources() {
    ZRFmonitorSources& s = ZRFmonitorSource();
    s.board = [](int slot, ZRFboardView* out) {
        std::lock_guard life(ZRFmcLifeLock());
        UZO_BOARD* b = BoardAt(slot);
        if (b == nullptr) return false;
        out->number = slot;
        out->name = b->name;
        FillStats(*b, &out->stats);
        out->blocks.clear();
        std::lock_guard lock(b->blocksMutex);
        for (const UZO_FB* block : b->blocks)
            if (block != nullptr) out->blocks.push_back(block->name);
        return true;
    };
    s.resetBoardMaximum = [](int slot, int which) {
        std::lock_guard life(ZRFmcLifeLock());
        UZO_BOARD* b = BoardAt(slot);
        if (b == nullptr) return;
        if (which == 0)
            b->maxPdoSent.store(0, std::memory_order_relaxed);
        else
            b->maxPdoParsed.store(0, std::memory_order_relaxed);
    };
    s.block = ViewOf;
    s.plcCount = [] {
        int n = 0;
        for (const PLC* p : Acc.plcBoards)
            if (p != nullptr) ++n;
        return n;
    };
    s.plcStatistics = [](int plc) -> int32_t* {
        PLC* p = PlcAt(plc);
        return p != nullptr ? p->txStatistics : nullptr;
    };
}
