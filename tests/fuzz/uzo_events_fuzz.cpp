// libFuzzer target for a gateway board's event records: each input is the body of one packet
// as the callback thread hands it to the parser (at most the 4096-byte receive buffer). A
// device on line 0 node 5 and a function block (node 1 of line 5) take the PDO, emergency and
// block records; the board has no connection, so the records that ask it for details fail
// their command at once.
#include <cstddef>
#include <cstdint>

#include "machine/acc.h"
#include "machine/acc_dev_uzo.h"
#include "machine/uzo_board.h"
#include "machine/uzo_fb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static UZO_BOARD* board = [] {
        ACC_DEV* dev = Acc.CreateDevice("node", "kelpo_uzo:1 can0:5", nullptr);
        static uint64_t rx[8];
        for (uint64_t& v : rx) dev->AddRxPdo(&v, 0, 0);
        static UZO_FB_COMPUTE block;
        block.Attach(&Acc, 1, "block");
        block.LinkInput("v2", 0x1234);
        return Acc.boards[1];
    }();
    const int length = size > UZO_BOARD::kPacketBuffer ? UZO_BOARD::kPacketBuffer : static_cast<int>(size);
    board->ParsePacket(data, length);
    // Keep the device's ring drained so the ring paths stay reachable.
    Acc.ReceivePdos();
    Acc.ClearError();
    return 0;
}
