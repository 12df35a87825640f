// CAN nodes over the CANopen master library: the open sequence, the library's callbacks and
// the node operations (design notes in acc_dev_xat.h).
#include "machine/acc_dev_xat.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "canopen/vendor_library.h"
#include "frameworklib/app/zrf_app.h"
#include "frameworklib/system/zrf_sys.h"
#include "machine/acc_cop.h"
#include "machine/vci_download.h"
#include "machine/zrf_drv.h"
#include "machine/zrf_machine_internal.h"
#include "platform/os/clock.h"

namespace {

constexpr int kEmpty = 9;          // the library's "nothing more pending"
constexpr int kGen6Busy = 17;      // generation 6: the transmit path is busy, try again
constexpr int kBusyRetries = 3;    // further tries of a busy PDO write
constexpr int kBusyPauseMs = 3;    // between them
constexpr int kBoardTries = 30;    // opening the board at connect, 1 s apart
constexpr int kMissingTries = 10;  // the board check, 1 s apart
constexpr uint8_t kMasterNode = 127;
constexpr uint16_t kSupervisionHeartbeat = 244;
constexpr uint16_t kSdoTimeoutMs = 400;
constexpr uint16_t kCommTimeoutMs = 1000;

// Shared by every node and by the callbacks' board records. It stays 0 until the board is opened,
// and ReleaseXat sets it back to 0. ConnectXat skips the opening when it is already non-zero, for
// example when BoardMissing has left the board open.
uint16_t boardHandle = 0;
// Set by ConnectXat or BoardMissing from the configured generation. It picks the board record's
// layout, the retry counts, the interface fields and the generation-6 busy retry. A value of 0
// makes ConnectXat give up.
int generation = 0;
const char* libraryName = nullptr;
// Cleared at each connect and set by StopXat. While it is set, EventCallback does not latch error
// 417 for its end code.
std::atomic<bool> stopping{false};
uint8_t boardId[16] = {};
// The caller's storage the board's opening needs: generation 4 a zeroed 32-bit value,
// generations 5 and 6 a scratch area.
uint32_t boardInitValue = 0;
alignas(8) uint8_t boardScratch[64] = {};

// Returns false when there is no application object, so a switch then counts as absent.
bool Switch(const char* text) {
    return theApp != nullptr && theApp->HasSwitch(text);
}

// Every call gets the whole board record. The opening words point at this file's storage,
// which only InitBoardRecord writes (before the opening, the one call that reads it).
CopBoard BoardRecord(uint16_t* handle) {
    // Value-initialised, so every word not set below is zero. Generation 4 fills initWord1 and
    // initWord2; every other generation fills initWord1 and initWord3.
    CopBoard b{};
    b.handle = handle;
    if (generation == 4) {
        b.initWord1 = 0x01020700;
        b.initWord2 = reinterpret_cast<uintptr_t>(&boardInitValue);
    } else {
        b.initWord1 = reinterpret_cast<uintptr_t>(boardId);
        b.initWord3 = reinterpret_cast<uintptr_t>(boardScratch);
    }
    b.log = AccCop::LogCallback;
    return b;
}

// The record for opening the board: a zero board id, or all bits set for the interactive choice.
CopBoard InitBoardRecord(uint16_t* handle, bool dialog) {
    // With the dialog every byte is 0xFF, otherwise all 16 bytes are 0; boardInitValue is zeroed
    // in both cases.
    std::memset(boardId, dialog ? 0xFF : 0x00, sizeof(boardId));
    boardInitValue = 0;
    return BoardRecord(handle);
}

// Returns null for an index outside the lookup table, an empty slot or a device of another kind.
// The callbacks therefore skip frames from unknown node ids.
ACC_DEV* XatDevice(int node) {
    if (node < 0 || node >= ACC::kLookup) return nullptr;
    ACC_DEV* d = Acc.lookup[node];
    return d != nullptr && d->kind == ACC_TYPE_XAT ? d : nullptr;
}

uint8_t Load(const uint8_t& b) {
    // Byte flags such as connected and booted are plain fields that the library's threads also
    // write. The atomic_ref acquire/release pair lets each side see the other's stores.
    return std::atomic_ref<const uint8_t>(b).load(std::memory_order_acquire);
}
void Store(uint8_t& b, uint8_t v) {
    std::atomic_ref<uint8_t>(b).store(v, std::memory_order_release);
}

// ---- library callbacks (the library's threads) ----

void RxPdoCallback(uint16_t h) {
    // The record points at this local copy of the callback's handle, not at the shared
    // boardHandle.
    uint16_t handle = h;
    CopBoard board = BoardRecord(&handle);
    int r;
    // Drains the library's queue. A result of kEmpty is the normal end, and any other non-zero
    // result latches 411 after the loop.
    for (;;) {
        uint8_t id = 0, pdo = 0, length = 0, queued = 0;
        uint8_t data[ZR_COPLIB_PDO_DATA_MAX] = {};
        CopNode node{&id};
        CopPDO p{};
        p.pdoNumber = &pdo;
        p.readInfo = reinterpret_cast<uintptr_t>(&length);
        p.readData = data;
        // Only generation 6 gets the extra output; other generations pass 0.
        p.readExtra = generation == 6 ? reinterpret_cast<uintptr_t>(&queued) : 0;
        r = AccCop::ReadPDO(&board, &node, &p);
        if (r != 0) break;
        ACC_DEV* d = XatDevice(id);
        // The library numbers PDOs from 1 and the device from 0, so PDO 1 lands in slot 0.
        if (d == nullptr || !d->HasRxPdo(pdo - 1)) continue;
        uint64_t value = 0;
        // Copies at most 8 bytes; bytes past the received length stay zero in value.
        std::memcpy(&value, data, length < 8 ? length : 8);
        d->DeliverRxPdo(pdo - 1, value, id, 1, true);
    }
    if (r != kEmpty) Acc.SetError(1, 411, r, 0, 0, nullptr);
}

void EmergencyCallback(uint16_t h) {
    uint16_t handle = h;
    CopBoard board = BoardRecord(&handle);
    int r;
    for (;;) {
        uint8_t id = 0, reg = 0, bytes[5] = {};
        uint16_t code = 0;
        CopNode node{&id};
        CopEmergency e{&code, &reg, bytes};
        r = AccCop::GetEmergencyObj(&board, &node, &e);
        if (r != 0) break;
        ACC_DEV* d = XatDevice(id);
        // An emergency code of 0 leaves the device's record untouched.
        if (code == 0 || d == nullptr) continue;
        ZRFmcLog(d->logChannel, "EMCY: value=0x%04X, register=%d, err_data=%02X,%02X,%02X,%02X,%02X", code,
                 reg, bytes[0], bytes[1], bytes[2], bytes[3], bytes[4]);
        // Other threads read the record: the code goes last, so one that sees it sees the rest.
        d->emergency.errorRegister = reg;
        std::memcpy(d->emergency.data, bytes, sizeof(bytes));
        std::atomic_ref<uint16_t>(d->emergency.code).store(code, std::memory_order_release);
    }
    if (r != kEmpty) Acc.SetError(1, 415, r, 0, 0, nullptr);
}

void EventCallback(uint16_t h) {
    uint16_t handle = h;
    CopBoard board = BoardRecord(&handle);
    int r;
    for (;;) {
        uint8_t kind = 0, detail = 0, id = 0;
        CopEvent e{&kind, &detail, &id, 0};
        r = AccCop::GetEvent(&board, &e);
        if (r != 0) break;
        ACC_DEV* d = XatDevice(id);
        switch (kind) {
            case 1:
                // In kind 1, detail 1 latches 419 and detail 3 latches 420; both mark the node
                // disconnected. Detail 2 sets booted, which ConnectXat's reset wait polls.
                if (detail == 1 || detail == 3) {
                    Acc.SetError(1, detail == 1 ? 419 : 420, 0, id, 0, nullptr);
                    if (d != nullptr) Store(d->connected, 0);
                } else if (detail == 2 && d != nullptr) {
                    Store(d->booted, 1);
                }
                break;
            case 2:
            case 3:
            case 4:
                // Kinds 2 to 4 map onto 421 to 423, so kind 3 gives 422. Kind 5 latches 424 with
                // the id and detail in swapped argument positions.
                Acc.SetError(1, 419 + kind, detail, id, 0, nullptr);
                break;
            case 5:
                Acc.SetError(1, 424, id, detail, 0, nullptr);
                break;
            default:
                break;
        }
    }
    if (r != kEmpty && !stopping.load()) Acc.SetError(1, 417, r, 0, 0, nullptr);
}

void SyncCallback(uint16_t h) {
    uint16_t handle = h;
    CopBoard board = BoardRecord(&handle);
    CopSync s{0};
    int r;
    // Sync results are only drained, never used. Only a result other than 0 or kEmpty is reported.
    while ((r = AccCop::CheckSync(&board, &s)) == 0) {
    }
    if (r != kEmpty) Acc.SetError(1, 416, r, 0, 0, nullptr);
}

bool WriteObject(ACC_DEV* d, int index, int sub, int size, uint32_t value, int code) {
    // Bytes go out least significant first whatever the host order. For example, 0x007F03E8
    // becomes E8 03 7F 00, and size 2 sends only E8 03.
    uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                        static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    uint8_t id = d->node;
    CopNode node{&id};
    CopSDO sdo{};
    sdo.mode1 = 1;
    sdo.index = static_cast<uint16_t>(index);
    sdo.subIndex = static_cast<uint8_t>(sub);
    sdo.length = static_cast<uint16_t>(size);
    sdo.data = bytes;
    CopBoard board = BoardRecord(&boardHandle);
    const int r = AccCop::WriteSDO(&board, &node, &sdo);
    if (r == 0) return true;
    // On failure the caller's own error code is latched with the library's result and the node id.
    Acc.SetError(1, code, r, d->node, 0, nullptr);
    return false;
}

}  // namespace

// ---- the device ----

ACC_DEV_XAT::ACC_DEV_XAT(const char* address) : ACC_DEV(address) {
    kind = ACC_TYPE_XAT;
    // The number after the 10-character prefix is clamped to 0..127: "ixxat_can:200" gives 127 and
    // non-digits give 0. Without the prefix, node keeps the value the base constructor left.
    const char* at = address != nullptr ? std::strstr(address, "ixxat_can:") : nullptr;
    if (at != nullptr) {
        const long n = std::strtol(at + 10, nullptr, 10);
        node = static_cast<uint8_t>(n < 0 ? 0 : n > 127 ? 127 : n);
    }
}

uint16_t ACC_DEV_XAT::BoardHandle() {
    return boardHandle;
}
int ACC_DEV_XAT::LibraryGeneration() {
    return generation;
}

void ACC_DEV_XAT::StartNode() {
    uint8_t id = node;
    CopNode n{&id};
    CopBoard board = BoardRecord(&boardHandle);
    AccCop::StartNode(&board, &n);
}

void ACC_DEV_XAT::EnterPreOperational() {
    uint8_t id = node;
    CopNode n{&id};
    CopBoard board = BoardRecord(&boardHandle);
    AccCop::EnterPreOperational(&board, &n);
}

bool ACC_DEV_XAT::Disconnect() {
    // The node is deleted from the library only when it is enabled and connected. Connected is
    // cleared and true returned in every case.
    if (enabled && Load(connected)) {
        uint8_t id = node;
        CopNode n{&id};
        CopBoard board = BoardRecord(&boardHandle);
        AccCop::DeleteNode(&board, &n);
    }
    Store(connected, 0);
    return true;
}

int ACC_DEV_XAT::ReadSDO(int index, int sub, int size, void* buffer, bool report) {
    // A disabled node reports 1 without any transfer.
    if (!enabled) return 1;
    // A node that is not connected latches 426 and returns 0, with no library call.
    if (!Load(connected)) {
        Acc.SetError(1, 426, 0, node, 0, nullptr);
        return 0;
    }
    uint8_t id = node;
    CopNode n{&id};
    uint32_t length = static_cast<uint32_t>(size);
    CopSDO sdo{};
    sdo.mode1 = 1;
    sdo.index = static_cast<uint16_t>(index);
    sdo.subIndex = static_cast<uint8_t>(sub);
    sdo.readData = buffer;
    sdo.readInfo = reinterpret_cast<uintptr_t>(&length);
    CopBoard board = BoardRecord(&boardHandle);
    const int r = AccCop::ReadSDO(&board, &n, &sdo);
    // Returns the byte count the library wrote back into length, which starts at the caller's
    // size. Any failure returns 0.
    if (r == 0) return static_cast<int>(length);
    ZRFmcLog(Acc.LogChannel(), "ReadSDO: node=%d id=0x%X subid=%d failed", node, index, sub);
    // The failure is always logged, but latched only when report is set.
    if (report) Acc.SetError(1, 413, r, node, 0, nullptr);
    return 0;
}

bool ACC_DEV_XAT::SendSDO(int index, int sub, int size, const void* data) {
    // A disabled node counts as a successful send.
    if (!enabled) return true;
    if (!Load(connected)) {
        Acc.SetError(1, 426, 0, node, 0, nullptr);
        return false;
    }
    uint8_t id = node;
    CopNode n{&id};
    CopSDO sdo{};
    sdo.mode1 = 1;
    sdo.index = static_cast<uint16_t>(index);
    sdo.subIndex = static_cast<uint8_t>(sub);
    sdo.length = static_cast<uint16_t>(size);
    sdo.data = const_cast<void*>(data);
    CopBoard board = BoardRecord(&boardHandle);
    const int r = AccCop::WriteSDO(&board, &n, &sdo);
    if (r == 0) return true;
    ZRFmcLog(Acc.LogChannel(), "SendSDO: node=%d id=0x%X subid=%d failed", node, index, sub);
    Acc.SetError(1, 414, r, node, 0, nullptr);
    return false;
}

bool ACC_DEV_XAT::SendPdos() {
    bool result = true;
    CopBoard board = BoardRecord(&boardHandle);
    for (int i = 0; i < txPdos; ++i) {
        uint64_t value = 0;
        // Only PDOs whose value changed since the last send are written. The counters rise before
        // the write, so they include writes that fail.
        if (!TakeTxChange(i, &value)) continue;
        if (logTx) ZRFmcLog(logChannel, "TxPDO%d=0x%016llX", i + 1, static_cast<unsigned long long>(value));
        txCount.fetch_add(1, std::memory_order_relaxed);
        Acc.txSent.fetch_add(1, std::memory_order_relaxed);
        uint8_t id = node, pdo = static_cast<uint8_t>(i + 1);
        uint8_t bytes[8];
        std::memcpy(bytes, &value, sizeof(bytes));
        CopNode n{&id};
        CopPDO p{};
        p.pdoNumber = &pdo;
        p.data = bytes;
        int r = AccCop::WritePDO(&board, &n, &p);
        // Only generation 6 retries a busy result: up to 3 more writes 3 ms apart, so roughly 9 ms
        // of pauses at most per PDO.
        for (int retry = 0; r == kGen6Busy && generation == 6 && retry < kBusyRetries; ++retry) {
            platform::sleep_ms(kBusyPauseMs);
            r = AccCop::WritePDO(&board, &n, &p);
        }
        // A failed PDO latches 412 but does not stop the remaining ones; the overall result just
        // becomes false.
        if (r != 0) {
            Acc.SetError(1, 412, r, node, 0, nullptr);
            result = false;
        }
    }
    return result;
}

bool ACC_DEV_XAT::RequestPDO(int n) {
    uint8_t id = node, pdo = static_cast<uint8_t>(n);
    CopNode nd{&id};
    CopPDO p{};
    p.pdoNumber = &pdo;
    CopBoard board = BoardRecord(&boardHandle);
    // The library's result is ignored and true is always returned.
    AccCop::RequestPDO(&board, &nd, &p);
    return true;
}

int ACC_DEV_XAT::UpdateFirmware(const char* file) {
    if (file == nullptr) return 1;
    // Passes the download's result straight through.
    return VciDownload::Run(name, node, file, 1);
}

bool ACC_DEV_XAT::BoardMissing() {
    // Loads the library first if no connect has done so, which also sets generation.
    if (!AccCop::IsInitialised()) {
        generation = AccCop::ConfiguredGeneration(theApp != nullptr ? theApp->ExePath.c_str() : "");
        zrCoplibConfig config{generation, AccCop::LogCallback};
        AccCop::Init(&config, &libraryName);
    }
    CopBoard board = InitBoardRecord(&boardHandle, false);
    // Ten tries mean nine 1 s pauses; a success leaves boardHandle set for ConnectXat.
    const int tries = generation == 4 ? 1 : kMissingTries;
    for (int i = 0; i < tries; ++i) {
        if (i > 0) platform::sleep_ms(1000);
        if (AccCop::InitBoard(&board) == 0) return false;
    }
    return true;
}

// ---- the manager's CAN steps ----

bool ACC::ConnectXat() {
    // 1. The library of the configured generation.
    generation = AccCop::ConfiguredGeneration(theApp != nullptr ? theApp->ExePath.c_str() : "");
    // Generation 0 ends the open with no error latched.
    if (generation == 0) return false;
    zrCoplibConfig config{generation, AccCop::LogCallback};
    AccCop::Init(&config, &libraryName);
    if (libraryName != nullptr && theApp != nullptr) {
        std::string version;
        if (ZRFsys::GetFileVersion(cop_vendor_library_path(libraryName).c_str(), &version))
            theApp->SetComponentVersion("CANopen Library", version.c_str());
    }
    // Cleared so that a stop from an earlier session does not hide event errors in this one.
    stopping.store(false);

    // 2. The interface's bit-rate index for the manager's code.
    uint8_t rate;
    // Maps the manager's setting onto the interface's index: 1 gives 4, 2 gives 3, 4 gives 0, and
    // 3 or any unlisted value gives 2.
    switch (xatBitrate) {
        case 1:
            rate = 4;
            break;
        case 2:
            rate = 3;
            break;
        case 3:
            rate = 2;
            break;
        case 4:
            rate = 0;
            break;
        default:
            rate = 2;
            break;
    }

    // 3. The board.
    CopBoard board = InitBoardRecord(&boardHandle, Switch("-IXXAT_BOARD_DIALOG"));
    // Up to 30 tries with 29 pauses of 1 s; generation 4 gets one try. Only the last result is
    // reported, as 401.
    if (boardHandle == 0) {
        const int tries = generation == 4 ? 1 : kBoardTries;
        int r = 0;
        for (int i = 0; i < tries; ++i) {
            if (i > 0) platform::sleep_ms(1000);
            r = AccCop::InitBoard(&board);
            if (r == 0) break;
        }
        if (r != 0) {
            SetError(1, 401, r, 0, 0, nullptr);
            return false;
        }
    }
    board = BoardRecord(&boardHandle);

    // 4. The interface.
    const bool noGuarding = Switch("-no_guarding");
    bool heartbeat = false;
    // Any XAT device with option 0x20 counts here, enabled or not.
    for (int i = 0; i < count; ++i)
        if (devs[i] != nullptr && devs[i]->kind == ACC_TYPE_XAT && (devs[i]->nodeOptions & 0x20))
            heartbeat = true;
    CopInterface itf{};
    itf.interfaceByte1 = 0;
    itf.interfaceByte2 = rate;
    itf.masterNodeId = generation == 4 ? 0 : kMasterNode;
    // The supervision word is set only when some node asks for heartbeat, "-no_guarding" is absent
    // and the generation is not 4.
    itf.interfaceWord = generation != 4 && heartbeat && !noGuarding ? kSupervisionHeartbeat : 0;
    itf.interfaceLong = 0;
    if (int r = AccCop::InitInterface(&board, &itf); r != 0) {
        SetError(1, 402, r, 0, 0, nullptr);
        return false;
    }

    // 5. SDO time-out.
    if (int r = AccCop::SetSDOTimeOut(&board, kSdoTimeoutMs); r != 0) {
        SetError(1, 403, r, 0, 0, nullptr);
        return false;
    }

    // 6. Callbacks and the communication time-out (their results do not stop the open).
    CopCallbacks callbacks{RxPdoCallback, EmergencyCallback, EventCallback, SyncCallback, nullptr};
    // Registered only after the interface and SDO time-out succeed, so no callback runs before the
    // board is fully set up.
    AccCop::DefineCallbacks(&board, &callbacks);
    AccCop::SetCommTimeOut(&board, kCommTimeoutMs);

    // 7. The nodes.
    for (int i = 0; i < count; ++i) {
        ACC_DEV* d = devs[i];
        if (d == nullptr || d->kind != ACC_TYPE_XAT || !d->enabled) continue;
        uint8_t id = d->node;
        CopNode node{&id};
        const bool wantsHeartbeat = d->nodeOptions & 0x20;
        const bool wantsGuarding = d->nodeOptions & 0x10;
        bool add = true;
        // "-no_guarding" wins over both options. Heartbeat (0x20) wins over guarding (0x10), and a
        // node with neither is not added but still gets its PDOs and search.
        if (noGuarding) {
            node.monitorMode = 0;
        } else if (wantsHeartbeat) {
            node.monitorMode = 1;
            node.monitorTime = 1000;
        } else if (wantsGuarding) {
            node.monitorMode = 0;
            node.monitorTime = static_cast<uint16_t>(guardTime);
            node.lifeTimeFactor = static_cast<uint8_t>(lifeTimeFactor);
        } else {
            add = false;
        }
        if (add) {
            if (int r = AccCop::AddNode(&board, &node); r != 0) {
                SetError(1, 404, r, d->node, 0, nullptr);
                return false;
            }
        }
        for (int dir = 0; dir < 2; ++dir) {
            const int pdos = dir == 0 ? d->rxPdos : d->txPdos;
            for (int j = 0; j < pdos; ++j) {
                uint8_t number = static_cast<uint8_t>(j + 1);
                CopPDO p{};
                p.pdoNumber = &number;
                p.direction = static_cast<uint8_t>(dir);
                p.transmissionType = 0xFE;
                p.length = 8;
                // The node id is added to the configured base, so node 5 with a base of 0x180 gets
                // 0x185.
                p.cobId = static_cast<uint16_t>(d->node + (dir == 0 ? d->rx[j].cob : d->tx[j].cob));
                if (AccCop::CreatePDO(&board, &node, &p) != 0) {
                    // Receive PDOs latch 406 and transmit PDOs 405, always with detail 1 rather
                    // than the library's result.
                    SetError(1, dir == 0 ? 406 : 405, 1, d->node, 0, nullptr);
                    return false;
                }
            }
        }
        // Option 0x04 resets the node's communication, then waits up to 1 s in 10 ms steps for
        // EventCallback's boot report. The open continues whether or not that report arrives.
        if (d->nodeOptions & 0x04) {
            Store(d->booted, 0);
            AccCop::ResetComm(&board, &node);
            for (int waited = 0; waited < 1000 && !Load(d->booted); waited += 10) platform::sleep_ms(10);
        }
        // A failed search aborts the whole open; nodes handled before it stay marked connected.
        if (int r = AccCop::SearchNode(&board, &node); r != 0) {
            SetError(1, 407, r, d->node, 0, nullptr);
            return false;
        }
        // Set before the owner's Init so that SDO transfers from here on pass the connected check
        // in ReadSDO and SendSDO.
        Store(d->connected, 1);
        if (progress != nullptr) {
            char text[96];
            std::snprintf(text, sizeof(text), "<Initializing %s>...", d->name);
            progress(text);
        }
        if (d->owner != nullptr) {
            if (int r = d->owner->Init(); r != 0) {
                d->ReportInitResult(r);
                return false;
            }
        }
    }

    // 8. Node supervision objects.
    for (int i = 0; i < count; ++i) {
        ACC_DEV* d = devs[i];
        if (d == nullptr || d->kind != ACC_TYPE_XAT || !d->enabled) continue;
        const bool wantsHeartbeat = d->nodeOptions & 0x20;
        const bool wantsGuarding = d->nodeOptions & 0x10;
        // Without supervision ("-no_guarding") the same objects are written with time 0 (the
        // heartbeat consumer entry keeps the master's node 127).
        if (wantsHeartbeat) {
            // These are the CANopen heartbeat objects. 0x1017 is the node's producer time, 500 ms.
            // 0x1016 sub 1 holds the consumer entry, whose low 16 bits 0x03E8 give 1000 ms for
            // node 127.
            if (!WriteObject(d, 0x1017, 0, 2, noGuarding ? 0 : 500, 450) ||
                !WriteObject(d, 0x1016, 1, 4, noGuarding ? 0x007F0000 : 0x007F03E8, 451))
                return false;
        } else if (wantsGuarding) {
            // The guarding objects take the manager's guard time (2 bytes) and life-time factor (1
            // byte).
            if (!WriteObject(d, 0x100C, 0, 2, noGuarding ? 0 : static_cast<uint32_t>(guardTime), 408) ||
                !WriteObject(d, 0x100D, 0, 1, noGuarding ? 0 : static_cast<uint32_t>(lifeTimeFactor), 409))
                return false;
        }
    }

    // 9. Start every node.
    uint8_t all = 0;
    // Node id 0 is the CANopen NMT broadcast, so one call starts every node.
    CopNode everyone{&all};
    if (int r = AccCop::StartNode(&board, &everyone); r != 0) {
        SetError(1, 410, r, 0, 0, nullptr);
        return false;
    }
    return true;
}

void ACC::StopXat() {
    // Does nothing unless an XAT device exists and the board is open.
    if (!(kindMask & ACC_TYPE_XAT) || boardHandle == 0) return;
    // Set even when keepNodes leaves the nodes running, so the stop's end code is never reported.
    stopping.store(true);
    if (keepNodes) return;
    uint8_t all = 0;
    CopNode everyone{&all};
    CopBoard board = BoardRecord(&boardHandle);
    AccCop::StopNode(&board, &everyone);
    AccCop::ResetNode(&board, &everyone);
}

void ACC::ReleaseXat() {
    if (!(kindMask & ACC_TYPE_XAT) || boardHandle == 0) return;
    CopBoard board = BoardRecord(&boardHandle);
    AccCop::ReleaseBoard(&board);
    // Zeroing the handle makes later StopXat and ReleaseXat calls no-ops and lets a new connect
    // reopen the board.
    boardHandle = 0;
}
