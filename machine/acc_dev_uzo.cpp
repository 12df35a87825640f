// Gateway-board devices (design notes in acc_dev_uzo.h).
#include "machine/acc_dev_uzo.h"

#include <cstdlib>
#include <cstring>

#include "machine/uzo_board.h"
#include "machine/zrf_machine_internal.h"
#include "platform/os/clock.h"

namespace {

constexpr char kPrefix[] = "kelpo_uzo:";

}  // namespace

ACC_DEV_UZO::ACC_DEV_UZO(const char* address) : ACC_DEV(address) {
    const char* at = address != nullptr ? std::strstr(address, kPrefix) : nullptr;
    if (at == nullptr) return;
    char* end = nullptr;
    // sizeof counts the terminating NUL, so sizeof(kPrefix) - 1 is the prefix length and the board
    // number is read right after it.
    const long n = std::strtol(at + sizeof(kPrefix) - 1, &end, 10);
    // No digits or a number out of range: the device keeps kind 0 and is attached to no board.
    if (end == at + sizeof(kPrefix) - 1 || n < 0 || n >= ACC::kBoards) {
        ZRFmcLog(Acc.LogChannel(), "%s: no board number 0-%d", address, ACC::kBoards - 1);
        return;
    }
    kind = ACC_TYPE_UZO;
    boardNumber = static_cast<int32_t>(n);
    board = static_cast<uint8_t>(n);
    static const struct {
        const char* text;
        uint8_t line;
    } kLines[] = {{"can0:", 0}, {"can1:", 1}, {"can3:", 3}};
    for (const auto& l : kLines) {
        const char* p = std::strstr(address, l.text);
        if (p == nullptr) continue;
        const long v = std::strtol(p + 5, nullptr, 10);
        line = l.line;
        node = static_cast<uint8_t>(v < 0 ? 0 : v > 127 ? 127 : v);
    }
    gateway[0] = 14;
    std::memset(gateway + 1, 0x80, 7);
    std::lock_guard life(ZRFmcLifeLock());  // the monitors read the slots under it
    UZO_BOARD*& slot = Acc.boards[boardNumber];
    // The board is created by the first device with its number and shared by later ones; the
    // destructor's Release pairs with this attachment.
    if (slot == nullptr) slot = new UZO_BOARD(Acc.boardNames[boardNumber], boardNumber, false);
    uzo = slot;
    uzo->AddDevice(this);
    uzo->lineMask |= 1u << line;
    logChannel = uzo->logChannel;
}

ACC_DEV_UZO::~ACC_DEV_UZO() {
    if (uzo != nullptr) uzo->Release();
}

int ACC_DEV_UZO::ReadSDO(int index, int sub, int size, void* buffer, bool report) {
    if (!enabled) return 1;
    // Missing connection or board raises 426 whatever report is. A board failure raises 413 only
    // when report is set, while SendSDO's failure always raises 414.
    if (!connected || uzo == nullptr) {
        Acc.SetError(2, 426, 0, node, 0, nullptr);
        return 0;
    }
    const int n = uzo->ReadSdo(line, node, index, sub, size, buffer);
    if (n != 0) return n;
    ZRFmcLog(uzo->logChannel, "ReadSDO failed: node=%d id=0x%X subid=%d len=%d", node, index, sub, size);
    if (report) Acc.SetError(2, 413, 0, node, 0, nullptr);
    return 0;
}

bool ACC_DEV_UZO::SendSDO(int index, int sub, int size, const void* data) {
    if (!enabled) return true;
    if (!connected || uzo == nullptr) {
        Acc.SetError(2, 426, 0, node, 0, nullptr);
        return false;
    }
    if (uzo->WriteSdo(line, node, index, sub, size, data)) return true;
    ZRFmcLog(uzo->logChannel, "SendSDO failed: node=%d id=0x%X subid=%d", node, index, sub);
    Acc.SetError(2, 414, 0, node, 0, nullptr);
    return false;
}

bool ACC_DEV_UZO::SendPdos() {
    if (uzo == nullptr) return true;
    int32_t sent = 0;
    // A restarted board holds none of the values: every one goes out again.
    const uint32_t epoch = uzo->devicePdoEpoch.load(std::memory_order_acquire);
    bool all = epoch != pdoEpoch;
    for (int n = 0; n < txPdos; ++n) {
        ACC_PDO& p = tx[n];
        const uint64_t v = (*p.variable & p.mask) | p.force;
        // Unchanged values are skipped only while the epochs match.
        if (v == p.value && epoch == pdoEpoch) continue;
        UZO_PDO_RECORD r;
        r.line = line;
        r.node = node;
        r.pdo = static_cast<uint8_t>(n + 1);
        r.value = v;
        // A full buffer keeps the change for the next cycle instead of losing it.
        if (!uzo->QueuePdo(r)) {
            // The value is left unrecorded and the epoch unadopted, so the next cycle sends this
            // value and, after a restart, every value again.
            all = false;
            continue;
        }
        if (logTx) ZRFmcLog(logChannel, "TxPDO%d=0x%016llX", n + 1, static_cast<unsigned long long>(v));
        p.value = v;
        ++sent;
    }
    if (all) pdoEpoch = epoch;
    if (sent != 0) {
        txCount.fetch_add(sent, std::memory_order_relaxed);
        Acc.txSent.fetch_add(sent, std::memory_order_relaxed);
    }
    return true;
}

int ACC_DEV_UZO::UpdateFirmware(const char* file) {
    if (uzo == nullptr) return -1;
    if (file == nullptr) {
        // Without a file, the whole board is reset, which affects every device on it.
        uzo->Reset();
        return 1;
    }
    // The configured wait comes before each node download.
    platform::sleep_ms(static_cast<uint32_t>(UzoConfig().nodeFirmwareWaitMs));
    return uzo->UpdateFirmware(name, file, 48, line, node, 3) ? 1 : -1;
}
