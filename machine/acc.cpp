// The field-bus device manager and the device base (design notes in acc.h).
#include "machine/acc.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frameworklib/app/zrf_app.h"
#include "machine/acc_dev_modbus.h"
#include "machine/acc_dev_uzo.h"
#include "machine/acc_dev_xat.h"
#include "machine/soft_plc.h"
#include "machine/uzo_board.h"
#include "machine/zrf_drv.h"
#include "machine/zrf_machine_internal.h"
#include "machine/zrf_sync.h"
#include "platform/os/clock.h"

// The one process-wide device manager. The devices' own code (SDO requests, error reports, PDO
// delivery) reaches it through this name.
ACC Acc;

namespace {

constexpr int kVirtualLines = 4;  // lines 0, 1 and 3 of the virtual region
// The largest SDO payload ReadSdo and WriteSdo accept; it matches the request's data buffer, so
// their local reorder buffers can always hold it.
constexpr int kMaxSdo = ACC_SDO_REQUEST::kData;
// ConfigurePdos ors this into the node id, in place of a COB id, to switch a PDO off.
constexpr uint32_t kPdoOff = 0x80000000u;

// Default COB id of the n-th PDO when none is given: 0x180 + n * 0x100 for receive, 0x200 + n *
// 0x100 for transmit. Receive PDO 2 gives 0x380. From the fifth PDO on the result is 0, meaning no
// default.
uint16_t DefaultCob(bool receive, int n) {
    if (n >= 4) return 0;
    return static_cast<uint16_t>((receive ? 0x180 : 0x200) + n * 0x100);
}

// These values are plain uint64_t fields shared between DeliverRxPdo and the loop's ReceivePdos;
// atomic_ref gives them acquire and release order without making the fields atomic.
uint64_t LoadValue(const uint64_t& v) {
    return std::atomic_ref<const uint64_t>(v).load(std::memory_order_acquire);
}
void StoreValue(uint64_t& v, uint64_t value) {
    std::atomic_ref<uint64_t>(v).store(value, std::memory_order_release);
}

// Line and node from the last of "can0:", "can1:", "can3:" in the address.
void ParseCanAddress(const char* address, uint8_t* line, uint8_t* node) {
    static const struct {
        const char* text;
        uint8_t line;
    } kLines[] = {{"can0:", 0}, {"can1:", 1}, {"can3:", 3}};
    for (const auto& l : kLines) {
        const char* at = std::strstr(address, l.text);
        if (at == nullptr) continue;
        long n = std::strtol(at + 5, nullptr, 10);
        *line = l.line;
        *node = static_cast<uint8_t>(n < 0 ? 0 : n > 127 ? 127 : n);
    }
}

}  // namespace

// Copies fields of 1, 2 or 4 bytes in the order format lists them, reversing each field's bytes;
// other characters are skipped. It stops before a field that would pass limit and leaves the rest
// of to untouched. Example: format "24" with limit 6 fills to with from's bytes 1, 0, 5, 4, 3, 2.
void ACCreorder(const char* format, const uint8_t* from, uint8_t* to, int limit) {
    int at = 0;
    for (const char* f = format; f != nullptr && *f != 0; ++f) {
        int width = *f == '1' ? 1 : *f == '2' ? 2 : *f == '4' ? 4 : 0;
        if (width == 0) continue;
        if (at + width > limit) break;
        for (int i = 0; i < width; ++i) to[at + i] = from[at + width - 1 - i];
        at += width;
    }
}

// ---- ACC_DEV ----

namespace {
// Source of the devices' serials; the first device created gets 1.
std::atomic<uint64_t> g_deviceSerial{0};
}  // namespace

// In debug-auto mode a device starts disabled. SDO requests then succeed without touching the bus,
// and ReceivePdos copies the PDOs' own values.
ACC_DEV::ACC_DEV(const char* address) : serial(++g_deviceSerial) {
    enabled = ZRFmcDebugAuto() ? 0 : 1;
}

ACC_DEV::~ACC_DEV() {
    // A monitor reads the device through its driver: the driver lets go of it first.
    std::lock_guard lock(ZRFmcLifeLock());
    if (owner != nullptr && owner->device == this) owner->device = nullptr;
    // ioTable is released with free, so whatever fills it must allocate with the malloc family.
    std::free(ioTable);
    ioTable = nullptr;
}

// The base version sends nothing and succeeds; ACC::SendPdos calls it only for a connected device.
bool ACC_DEV::SendPdos() {
    return true;
}

// Adds the next receive PDO. It fails once kPdos are added, takes the default COB id for cob 0,
// and uses the PDO's own value field when no variable is given. Its flags join the device's
// options, which ReceivePdos checks before its direct and mask/force passes.
bool ACC_DEV::AddRxPdo(uint64_t* variable, uint16_t cob, uint8_t flags) {
    if (rxPdos >= kPdos) return false;
    const int n = rxPdos;
    ACC_PDO& p = rx[n];
    p.cob = cob != 0 ? cob : DefaultCob(true, n);
    p.index = static_cast<uint8_t>(n);
    p.flags = flags;
    p.variable = variable != nullptr ? variable : &p.value;
    options |= flags;
    // Applies only to a device whose gateway[0] is 14, as ACC_DEV_VIRTUAL sets it. The seven
    // entries repeat, so the eighth PDO marks the same entry as the first.
    if (gateway[0] == 14) gateway[1 + n % 7] = 0x88;
    ++rxPdos;
    return true;
}

// Adds the next transmit PDO; with no variable given, the PDO reads from the device's own cell for
// that index.
bool ACC_DEV::AddTxPdo(uint64_t* variable, uint16_t cob) {
    if (txPdos >= kPdos) return false;
    const int n = txPdos;
    ACC_PDO& p = tx[n];
    p.cob = cob != 0 ? cob : DefaultCob(false, n);
    p.index = static_cast<uint8_t>(n);
    p.variable = variable != nullptr ? variable : &txCells_[n];
    p.value = *p.variable ^ 0xFF;  // differs, so the first cycle sends it
    ++txPdos;
    return true;
}

int ACC_DEV::FindFirmware(std::string* path) {
    return ZRFapp::FindUpdate(firmware, "mhx", path);
}

// Code 1 latches error 400 with the node. Codes 2 to 8 post the table's alarm at that code through
// the owning driver, and nothing is posted without a driver. Any other code, 0 included, reports
// nothing.
void ACC_DEV::ReportInitResult(int code) {
    static const int kAlarms[] = {0, 0, 431, 432, 429, 433, 430, 428, 435};
    if (code == 1) {
        Acc.SetError(0, 400, 0, node, 0, nullptr);
    } else if (code >= 2 && code <= 8 && owner != nullptr) {
        owner->PostAlarm(kAlarms[code], 0, 0, 0, nullptr);
    }
}

bool ACC_DEV::HasRxPdo(int pdoIndex) {
    // An index outside the added PDOs is counted in rxUnknown rather than passing unnoticed.
    if (pdoIndex >= 0 && pdoIndex < rxPdos) return true;
    rxUnknown.fetch_add(1, std::memory_order_relaxed);
    return false;
}

// Hands one received value to the loop. A direct PDO overwrites its value, so only the latest
// counts. Any other PDO is queued in the device's ring, so ReceivePdos applies each value in
// order. Every call, even one whose value was dropped, bumps the counters and signals the PDO
// event.
void ACC_DEV::DeliverRxPdo(int pdoIndex, uint64_t value, int32_t lookup, int source, bool changesOnly) {
    // Only a PDO the device added has a variable for the cycle to write.
    if (!HasRxPdo(pdoIndex)) return;
    // The stamp is the manager's delivery count across all devices, not clock time.
    const int32_t serial = Acc.rxSerial.load(std::memory_order_relaxed);
    ACC_PDO& p = rx[pdoIndex];
    if (p.flags & ACC_PDO_DIRECT) {
        StoreValue(p.value, value);
        std::atomic_ref<int32_t>(p.time).store(serial, std::memory_order_relaxed);
    } else {
        const int32_t w = ringWrite.load(std::memory_order_relaxed);
        const int32_t next = (w + 1) % kRing;
        // One slot is always left empty so that a full ring (next == read) differs from an empty
        // one (write == read). The ring therefore holds kRing - 1 values.
        if (next == ringRead.load(std::memory_order_acquire)) {
            // Full: the loop has not drained for a long time. The new value is dropped and
            // counted; what is queued stays intact.
            if (ringDropped.fetch_add(1, std::memory_order_relaxed) == 0 || !ringFullLogged_) {
                // The eight entries written last are logged at the very first drop, and again at
                // the first drop after the ring has accepted a value since the last log.
                for (int i = 1; i <= 8; ++i) {
                    const ACC_RING_ENTRY& e = ring[(w - i + kRing) % kRing];
                    ZRFmcLog(logChannel, "RxPDO%d=0x%016llX", e.index + 1,
                             static_cast<unsigned long long>(e.value));
                }
                ringFullLogged_ = true;
            }
            // Every dropped value latches error 425 from the given source. With source 1 this also
            // sets the bus-down request that ReceivePdos acts on.
            Acc.SetError(source, 425, lookup, pdoIndex + 1, 0, nullptr);
        } else {
            ring[w].index = static_cast<uint8_t>(pdoIndex);
            ring[w].value = value;
            ring[w].time = serial;
            ringWrite.store(next, std::memory_order_release);
            ringFullLogged_ = false;
        }
    }
    // With changesOnly, a value equal to the one last logged is not logged again.
    if (logRx && (!changesOnly || value != p.lastLogged)) {
        ZRFmcLog(logChannel, "RxPDO%d=0x%016llX", pdoIndex + 1, static_cast<unsigned long long>(value));
        p.lastLogged = value;
    }
    rxCount.fetch_add(1, std::memory_order_relaxed);
    Acc.rxSerial.fetch_add(1, std::memory_order_relaxed);
    Acc.SetPdoEvent();
}

// Builds the outgoing value as the variable masked and forced. Only when that differs from the
// last value taken is it stored and true returned, so an unchanged PDO is not sent again.
bool ACC_DEV::TakeTxChange(int pdoIndex, uint64_t* value) {
    ACC_PDO& p = tx[pdoIndex];
    const uint64_t v = (*p.variable & p.mask) | p.force;
    *value = v;
    if (v == p.value) return false;
    p.value = v;
    return true;
}

// Fills gateway entries 1 to 7 with 0x80. Only for an address starting with "virtual:" does the
// device take the gateway-board kind, with its line and node parsed from the address.
ACC_DEV_VIRTUAL::ACC_DEV_VIRTUAL(const char* address) : ACC_DEV(address) {
    gateway[0] = 14;
    std::memset(gateway + 1, 0x80, 7);
    if (address != nullptr && std::strncmp(address, "virtual:", 8) == 0) {
        kind = ACC_TYPE_UZO;
        ParseCanAddress(address, &line, &node);
    }
}

// ---- ACC_SDO_REQUEST ----

ACC_SDO_REQUEST::ACC_SDO_REQUEST(ACC_DEV* device, int index, int sub, int size, uint8_t kind, void* target,
                                 int copyLength)
    : device(device),
      index(index),
      sub(static_cast<uint8_t>(sub)),
      size(static_cast<uint8_t>(size > kData ? kData : size)),
      copyLength(static_cast<uint8_t>(copyLength > kData ? kData : copyLength)),
      kind(kind),
      target(target) {}

// Reads the object into data, then copies it to buffer, or to target when buffer is null. The copy
// uses copyLength bytes when set, otherwise size, or the format's reordering. A disabled device
// succeeds without reading. A disconnected device latches error 426 only if no error is latched
// yet.
bool ACC_SDO_REQUEST::Read(void* buffer) {
    if (device == nullptr) return false;
    if (!device->enabled) return true;
    if (!device->IsConnected()) {
        if (Acc.ErrorCode() == 0) Acc.SetError(0, 426, 0, device->node, 0, nullptr);
        return false;
    }
    const int64_t t0 = ZRFtick();
    const int n = device->ReadSDO(index, sub, size, data, true);
    Acc.CountSdo(false, size, ZRFtick() - t0);
    // A read of zero or fewer bytes leaves the target untouched, but it has already been counted
    // in the statistics.
    if (n <= 0) return false;
    auto* to = static_cast<uint8_t*>(buffer != nullptr ? buffer : target);
    if (to != nullptr) {
        if (format != nullptr)
            ACCreorder(format, data, to, size);
        else
            std::memcpy(to, data, copyLength != 0 ? copyLength : size);
    }
    return true;
}

// Fills data from from, or from target, in the same way Read copies out, and then sends it. With
// neither source given, the bytes left in data from the last transfer are sent.
bool ACC_SDO_REQUEST::Write(const void* from) {
    if (device == nullptr) return false;
    if (!device->enabled) return true;
    if (!device->IsConnected()) {
        if (Acc.ErrorCode() == 0) Acc.SetError(0, 426, 0, device->node, 0, nullptr);
        return false;
    }
    auto* src = static_cast<const uint8_t*>(from != nullptr ? from : target);
    if (src != nullptr) {
        if (format != nullptr)
            ACCreorder(format, src, data, size);
        else
            std::memcpy(data, src, copyLength != 0 ? copyLength : size);
    }
    const int64_t t0 = ZRFtick();
    const bool ok = device->SendSDO(index, sub, size, data);
    Acc.CountSdo(true, size, ZRFtick() - t0);
    return ok;
}

// ---- ACC ----

ACC::ACC() {
    // Board and PLC slots start with these default names until SetBoardName replaces them.
    for (int i = 0; i < kBoards; ++i) std::snprintf(boardNames[i], sizeof(boardNames[i]), "UZO204[%d]", i);
    for (int i = 0; i < kPlcs; ++i) std::snprintf(plcNames[i], sizeof(plcNames[i]), "SOFTPLC[%d]", i);
    // A non-blocking event counter: SetPdoEvent adds to it and TakePdoEvent reads and resets it.
    // If creation failed it stays -1, and both calls then do nothing.
    pdoEvent_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

ACC::~ACC() {
    if (pdoEvent_ >= 0) close(pdoEvent_);
}

int32_t ACC::LogChannel() {
    // The channel is made on first use; Connect asks for it before any transport connects.
    if (logChannel_ == 0) logChannel_ = ZRFmcChannel("FieldBus");
    return logChannel_;
}

ACC_DEV_VIRTUAL* ACC::NewVirtualDevice(const char* address) {
    return new ACC_DEV_VIRTUAL(address);
}

// Picks the transport from the first entry of the list found anywhere in the address and files the
// new device in devs. An unknown address, a full table, or a soft-PLC address with no room gives
// null and adds nothing.
ACC_DEV* ACC::CreateDevice(const char* name, const char* address, ZRFdrv* owner) {
    if (address == nullptr) return nullptr;
    static const char* const kPrefixes[] = {"ixxat_can:", "kelpo_uzo:", "shm:", "modbus:", "virtual:"};
    const char* found = nullptr;
    for (const char* p : kPrefixes) {
        if (std::strstr(address, p) != nullptr) {
            found = p;
            break;
        }
    }
    if (found == nullptr) return nullptr;
    if (count >= kDevices) {
        ZRFmcLog(LogChannel(), "%s: no room for another device (%d)", address, count);
        return nullptr;
    }
    ACC_DEV* dev = nullptr;
    if (std::strcmp(found, "virtual:") == 0) {
        dev = NewVirtualDevice(address);
    } else if (std::strcmp(found, "ixxat_can:") == 0) {
        dev = new ACC_DEV_XAT(address);
    } else if (std::strcmp(found, "kelpo_uzo:") == 0) {
        dev = ACC_DEV_UZO::Create(address);
    } else if (std::strcmp(found, "shm:") == 0) {
        dev = ACC_DEV_PLC::Create(std::strstr(address, "shm:"));
        if (dev == nullptr) {
            ZRFmcLog(LogChannel(), "%s: not a soft-PLC module address, or no room in its PLC", address);
            return nullptr;
        }
    } else if (std::strcmp(found, "modbus:") == 0) {
        dev = new ACC_DEV_MODBUS(address);
    } else {
        ZRFmcLog(LogChannel(), "%s: no transport for this kind of device", address);
        return nullptr;
    }
    std::snprintf(dev->name, sizeof(dev->name), "%s", name != nullptr ? name : "");
    dev->owner = owner;
    // kindMask collects the kinds present, so Connect starts only the transports that have at
    // least one device.
    kindMask |= dev->kind;
    dev->enabled = ZRFmcDebugAuto() ? 0 : 1;
    devs[count++] = dev;
    // A CAN device takes the lookup entry of its node. A gateway-board device made from a
    // "kelpo_uzo:" address takes the entry UZOlookupIndex gives, if that entry is inside the
    // table.
    if (dev->kind == ACC_TYPE_XAT) lookup[dev->node] = dev;
    if (dev->kind == ACC_TYPE_UZO && found[0] == 'k') {
        const int at = UZOlookupIndex(dev->board, dev->line, dev->node);
        if (at < kLookup) lookup[at] = dev;
    }
    if (dev->kind == ACC_TYPE_MODBUS) lookup[dev->node] = nullptr;
    // A soft-PLC module goes at board * 4 + node, so board 1, node 2 is entry 6; node 0 takes no
    // entry.
    if (dev->kind == ACC_TYPE_PLC && dev->node > 0) {
        // Nodes above 3 would reach into the next PLC's entries: they stay out of the table.
        const int at = dev->board * 4 + dev->node;
        if (dev->node < 4 && at < kPlcs * 4) plcLookup[at] = dev;
    }
    if (dev->kind == ACC_TYPE_UZO && found[0] == 'v') {
        const int at = kVirtualBase + (dev->line % kVirtualLines) * 64 + dev->node;
        if (at < kLookup) lookup[at] = dev;
    }
    return dev;
}

// Clears the latched error and waits out the reconnect pause, then connects each transport that
// has a device. It stops at the first transport that fails, leaving the later ones unconnected.
// Zero settings take their defaults here. Once connected, each device is asked for each of its
// receive PDOs, numbered from 1. With no devices it returns true and clears nothing.
bool ACC::Connect(void (*progressCallback)(const char* text)) {
    if (kindMask == 0) return true;
    LogChannel();
    progress = progressCallback;
    {
        std::lock_guard lock(errorMutex_);
        errorCode_.store(0, std::memory_order_release);
        errorValue1_ = errorValue2_ = errorValue3_ = 0;
        errorText_ = nullptr;
    }
    // A bus-down request left over from before is dropped, so ReceivePdos does not disconnect the
    // new connection.
    busDownPending_.store(false);
    WaitAfterDisconnect();
    if (guardTime == 0) guardTime = 500;
    if (lifeTimeFactor == 0) lifeTimeFactor = 4;
    if (uzoBitrate == 0) uzoBitrate = 3;
    // The transports connect in the order CAN, soft PLC, gateway boards, Modbus; the virtual
    // devices need no connection.
    if ((kindMask & ACC_TYPE_XAT) && !ConnectXat()) return false;
    if ((kindMask & ACC_TYPE_PLC) && !ConnectPlc()) return false;
    if ((kindMask & ACC_TYPE_UZO) && !ConnectUzo()) return false;
    if ((kindMask & ACC_TYPE_MODBUS) && !ConnectModbus()) return false;
    for (int i = 0; i < count; ++i) {
        ACC_DEV* d = devs[i];
        if (d == nullptr) continue;
        for (int n = 1; n <= d->rxPdos; ++n) d->RequestPDO(n);
    }
    return true;
}

// Stops every device before the transports, and disconnects the devices after the CAN and gateway
// transports stop but before Modbus and the soft PLC. The stamps set at the end start the pause
// Connect waits out.
void ACC::Disconnect() {
    for (int i = 0; i < count; ++i)
        if (devs[i] != nullptr) devs[i]->Stop();
    StopXat();
    DisconnectUzo();
    for (int i = 0; i < count; ++i)
        if (devs[i] != nullptr) devs[i]->Disconnect();
    ReleaseXat();
    DisconnectModbus();
    DisconnectPlc();
    lastDisconnect = time(nullptr);
    lastDisconnectTick = ZRFtick();
}

void ACC::WaitAfterDisconnect() {
    // Sleeps in 100 ms steps until reconnectPauseMs has passed since the last Disconnect, and
    // returns at once if there was none. A 2000 ms pause entered 500 ms after Disconnect sleeps
    // about 15 times.
    if (lastDisconnectTick == 0) return;
    const int64_t pause = static_cast<int64_t>(reconnectPauseMs) * ZRF_TICK_FREQUENCY / 1000;
    while (ZRFtick() - lastDisconnectTick < pause) platform::sleep_ms(100);
}

// Empties the device table under the life lock. Each device is taken out of both lookup tables and
// out of its driver before it is freed. A device of any other kind than the four listed is taken
// out of the tables but not deleted here. Count and kind mask are reset, so the next CreateDevice
// fills slot 0.
void ACC::RemoveDevices() {
    std::lock_guard lock(ZRFmcLifeLock());  // no monitor reads a device while it goes
    for (int i = 0; i < count; ++i) {
        ACC_DEV* d = devs[i];
        devs[i] = nullptr;
        if (d == nullptr) continue;
        for (ACC_DEV*& l : lookup)
            if (l == d) l = nullptr;
        for (ACC_DEV*& l : plcLookup)
            if (l == d) l = nullptr;
        if (d->kind == ACC_TYPE_XAT || d->kind == ACC_TYPE_UZO || d->kind == ACC_TYPE_MODBUS ||
            d->kind == ACC_TYPE_PLC) {
            if (d->owner != nullptr && d->owner->device == d) d->owner->device = nullptr;
            delete d;
        }
    }
    kindMask = 0;
    count = 0;
}

// The loop's intake for one cycle. It first acts on a pending bus-down request, then moves each
// device's received values into their variables, setting one changed bit per PDO. It returns false
// while an error is latched.
bool ACC::ReceivePdos() {
    // A fatal CAN error raised on a transport's thread is acted on here, on the loop thread.
    if (busDownPending_.exchange(false)) {
        ZRFmcLog(LogChannel(), "Fatal field-bus error %d: disconnecting", ErrorCode());
        Disconnect();
    }
    const bool debugAuto = ZRFmcDebugAuto();
    bool plcChanged = false;
    for (int i = 0; i < count; ++i) {
        ACC_DEV* d = devs[i];
        if (d == nullptr) continue;
        // A connected soft-PLC module is read only when its status memory reports something new;
        // otherwise its changed bits stay clear for this cycle.
        if (d->kind == ACC_TYPE_PLC && !debugAuto && d->IsConnected()) {
            if (!static_cast<ACC_DEV_PLC*>(d)->PollStatus()) {
                d->changed = 0;
                continue;  // nothing new in the status memory for this module
            }
            plcChanged = true;
        }
        d->changed = 0;
        // In debug-auto mode nothing comes from the bus: each PDO's own value is copied and marked
        // changed every cycle.
        if (debugAuto) {
            for (int n = 0; n < d->rxPdos; ++n) {
                *d->rx[n].variable = LoadValue(d->rx[n].value);
                d->changed |= 1u << n;
            }
            continue;
        }
        int32_t r = d->ringRead.load(std::memory_order_relaxed);
        const int32_t w = d->ringWrite.load(std::memory_order_acquire);
        while (r != w) {
            const ACC_RING_ENTRY& e = d->ring[r];
            const uint32_t bit = 1u << e.index;
            // At most one value per PDO is taken each cycle, so a variable steps through every
            // queued value. With A and B queued for PDO 1 and C for PDO 2, A is taken now, and B
            // and C wait, since the drain stops at the first repeat.
            if (d->changed & bit) break;  // the next value of this PDO waits for the next cycle
            ACC_PDO& p = d->rx[e.index];
            *p.variable = e.value;
            p.time = e.time;
            d->changed |= bit;
            r = (r + 1) % ACC_DEV::kRing;
        }
        // Storing the read index with release frees the drained slots; DeliverRxPdo reads the
        // index with acquire.
        d->ringRead.store(r, std::memory_order_release);
        // Direct PDOs bypass the ring: the latest value is taken and marked changed only when it
        // differs from the variable.
        if (d->options & ACC_PDO_DIRECT) {
            for (int n = 0; n < d->rxPdos; ++n) {
                ACC_PDO& p = d->rx[n];
                if (!(p.flags & ACC_PDO_DIRECT)) continue;
                const uint64_t v = LoadValue(p.value);
                if (*p.variable != v) {
                    *p.variable = v;
                    d->changed |= 1u << n;
                }
            }
        }
        // Mask and force are applied last, over whichever source filled the variable. Every PDO of
        // the device is marked changed each cycle.
        if (d->options & ACC_PDO_MASKFORCE) {
            for (int n = 0; n < d->rxPdos; ++n) {
                ACC_PDO& p = d->rx[n];
                *p.variable = (*p.variable & p.mask) | p.force;
                d->changed |= 1u << n;
            }
        }
    }
    // A new soft-PLC status signals the PDO event, just as a delivered PDO does.
    if (plcChanged) SetPdoEvent();
    return ErrorCode() == 0;
}

// Every connected device sends through its own SendPdos, and all are tried even after one fails.
// For a disconnected device the changes are still taken, logged and counted in
// txWhileDisconnected. Taking them updates each PDO's last value, so they do not count as changes
// again later.
bool ACC::SendPdos() {
    const int64_t t0 = ZRFtick();
    bool result = true;
    for (int i = 0; i < count; ++i) {
        ACC_DEV* d = devs[i];
        if (d == nullptr) continue;
        if (d->IsConnected()) {
            result = d->SendPdos() && result;
            continue;
        }
        int32_t sent = 0;
        for (int n = 0; n < d->txPdos; ++n) {
            uint64_t v = 0;
            if (!d->TakeTxChange(n, &v)) continue;
            if (d->logTx)
                ZRFmcLog(d->logChannel, "TxPDO%d=0x%016llX", n + 1, static_cast<unsigned long long>(v));
            ++sent;
        }
        if (sent != 0) {
            d->txCount.fetch_add(sent, std::memory_order_relaxed);
            txSent.fetch_add(sent, std::memory_order_relaxed);
            txWhileDisconnected += sent;
        }
    }
    FlushUzoPdos();
    // The time covers the whole pass, including the board flush.
    sendTime = static_cast<int32_t>(ZRFtick() - t0);
    return result;
}

// Asks every device for each of its receive PDOs, as Connect does after connecting; it always
// returns true.
bool ACC::RequestAllPdos() {
    for (int i = 0; i < count; ++i) {
        ACC_DEV* d = devs[i];
        if (d == nullptr) continue;
        for (int n = 1; n <= d->rxPdos; ++n) d->RequestPDO(n);
    }
    return true;
}

void ACC::SetError(int source, int code, int value1, int value2, int value3, const char* text) {
    // A fatal CAN error takes the bus down even when an earlier error holds the latch.
    if (source == 1 && code >= 419 && code <= 425) busDownPending_.store(true);
    {
        std::lock_guard lock(errorMutex_);
        // Values and text are written before the code is stored, and a reader takes all of them
        // under the same lock.
        if (errorCode_.load(std::memory_order_relaxed) != 0) return;  // the first error stays
        errorValue1_ = value1;
        errorValue2_ = value2;
        errorValue3_ = value3;
        errorText_ = text;
        errorCode_.store(code, std::memory_order_release);
    }
}

bool ACC::ClearError() {
    {
        std::lock_guard lock(errorMutex_);
        // A fatal code stays latched and the call returns false. Any other code is cleared, and
        // then lost heartbeats are raised again into the empty latch.
        if (ACCisFatal(errorCode_.load(std::memory_order_relaxed))) return false;
        errorCode_.store(0, std::memory_order_release);
        errorValue1_ = errorValue2_ = errorValue3_ = 0;
        errorText_ = nullptr;
    }
    // A gateway board whose master heartbeat has stopped stays reported, even when an earlier
    // error held the latch as its heartbeat ended.
    RaiseLostHeartbeats();
    return true;
}

// Each pointer may be null to skip its part. All parts are read under one lock, so they always
// describe the same error.
void ACC::GetError(int* code, int* value1, int* value2, int* value3, const char** text) {
    std::lock_guard lock(errorMutex_);
    if (code) *code = errorCode_.load(std::memory_order_relaxed);
    if (value1) *value1 = errorValue1_;
    if (value2) *value2 = errorValue2_;
    if (value3) *value3 = errorValue3_;
    if (text) *text = errorText_;
}

void ACC::ClearSdoStatistics() {
    for (ACC_SDO_STATS* s : {&sdoRead, &sdoWrite}) {
        s->count.store(0, std::memory_order_relaxed);
        s->time.store(0, std::memory_order_relaxed);
        s->bytes.store(0, std::memory_order_relaxed);
    }
}

// Every SDO path calls this, failed transfers included, with the requested size rather than the
// bytes actually moved; ticks are added as 32 bits.
void ACC::CountSdo(bool write, int bytes, int64_t ticks) {
    ACC_SDO_STATS& s = write ? sdoWrite : sdoRead;
    s.count.fetch_add(1, std::memory_order_relaxed);
    s.bytes.fetch_add(bytes, std::memory_order_relaxed);
    s.time.fetch_add(static_cast<int32_t>(ticks), std::memory_order_relaxed);
}

void ACC::SetBoardName(int slot, const char* text) {
    // An out-of-range slot is ignored, and a null text empties the name.
    if (slot < 0 || slot >= kBoards) return;
    std::snprintf(boardNames[slot], sizeof(boardNames[slot]), "%s", text != nullptr ? text : "");
}

bool ACC::CanBoardMissing(const char* address) {
    return address != nullptr && std::strstr(address, "ixxat_can") != nullptr && ACC_DEV_XAT::BoardMissing();
}

void ACC::SetPdoEvent() {
    const uint64_t one = 1;
    // Repeated signals add up in the counter, and TakePdoEvent takes them as one event.
    if (pdoEvent_ >= 0) (void)!write(pdoEvent_, &one, sizeof(one));
}

bool ACC::TakePdoEvent() {
    uint64_t n = 0;
    // True when at least one signal came since the last take. The read empties the counter; with
    // nothing pending, the non-blocking read fails and the result is false.
    return pdoEvent_ >= 0 && read(pdoEvent_, &n, sizeof(n)) == sizeof(n) && n != 0;
}

// Writes each communication row, then each mapping row, by SDO, carrying on past failures; the
// result is false if any write failed. Rows end at kind 0. A row's PDO n uses object base + n - 1,
// so kind 2 with n 3 is 0x1802. A cob is added to the node id, and cob 0 writes the node id with
// kPdoOff instead.
bool ACC::ConfigurePdos(ACC_DEV* device, const ACC_PDO_COMM* comm, const ACC_PDO_MAP* map) {
    if (device == nullptr) return false;
    bool result = true;
    auto put = [&](int index, int sub, int size, uint32_t value) {
        uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
        const int64_t t0 = ZRFtick();
        const bool ok = device->SendSDO(index, sub, size, bytes);
        CountSdo(true, size, ZRFtick() - t0);
        result = ok && result;
    };
    const uint32_t nodeId = device->node;
    for (const ACC_PDO_COMM* c = comm; c != nullptr && c->kind != 0; ++c) {
        if (c->kind == 2) {
            const int object = 0x1800 + c->n - 1;
            if (c->cob == 0) {
                put(object, 1, 4, nodeId | kPdoOff);
                continue;
            }
            uint8_t entries = 0;
            const int64_t t0 = ZRFtick();
            // The object's entry count decides which optional subindexes are written: inhibit time
            // needs more than 2 entries, event time at least 5. A failed read leaves the count at
            // 0 and skips both. Negative settings are skipped as well.
            device->ReadSDO(object, 0, 1, &entries, true);
            CountSdo(false, 1, ZRFtick() - t0);
            if (c->cob > 0) put(object, 1, 4, static_cast<uint32_t>(c->cob) + nodeId);
            if (c->transmission >= 0) put(object, 2, 1, static_cast<uint32_t>(c->transmission));
            if (entries > 2 && c->inhibit >= 0) put(object, 3, 2, static_cast<uint32_t>(c->inhibit));
            if (entries >= 5 && c->event >= 0) put(object, 5, 2, static_cast<uint32_t>(c->event));
        } else {
            const int object = 0x1400 + c->n - 1;
            if (c->cob == 0) {
                put(object, 1, 4, nodeId | kPdoOff);
            } else {
                put(object, 1, 4, static_cast<uint32_t>(c->cob) + nodeId);
                put(object, 2, 1, static_cast<uint32_t>(c->transmission));
            }
        }
    }
    for (const ACC_PDO_MAP* m = map; m != nullptr && m->kind != 0; ++m) {
        const int object = (m->kind == 2 ? 0x1A00 : 0x1600) + m->n - 1;
        // The mapping count is set to 0 before the entries and to the number written after them,
        // with up to 8 objects ending at the first 0. Three objects give writes to subindexes 0,
        // 1, 2 and 3, then 0 again with 3.
        put(object, 0, 1, 0);
        int written = 0;
        while (written < 8 && m->objects[written] != 0) {
            put(object, written + 1, 4, m->objects[written]);
            ++written;
        }
        put(object, 0, 1, static_cast<uint32_t>(written));
    }
    return result;
}

// Returns the device's byte count, or 0 for a bad size or no device. With format, the bytes are
// read into a local copy and reordered into buffer only after a successful read.
int ACC::ReadSdo(ACC_DEV* device, int index, int sub, int size, void* buffer, const char* format) {
    if (device == nullptr || size <= 0 || size > kMaxSdo) return 0;
    const int64_t t0 = ZRFtick();
    int n;
    if (format != nullptr) {
        uint8_t tmp[kMaxSdo] = {};
        n = device->ReadSDO(index, sub, size, tmp, true);
        if (n > 0) ACCreorder(format, tmp, static_cast<uint8_t*>(buffer), size);
    } else {
        n = device->ReadSDO(index, sub, size, buffer, true);
    }
    CountSdo(false, size, ZRFtick() - t0);
    return n;
}

bool ACC::WriteSdo(ACC_DEV* device, int index, int sub, int size, const void* data, const char* format) {
    // Size 0 is accepted here, unlike in ReadSdo. With format, the data is reordered into a zeroed
    // local buffer before sending.
    if (device == nullptr || size < 0 || size > kMaxSdo) return false;
    const int64_t t0 = ZRFtick();
    bool ok;
    if (format != nullptr) {
        uint8_t tmp[kMaxSdo] = {};
        ACCreorder(format, static_cast<const uint8_t*>(data), tmp, size);
        ok = device->SendSDO(index, sub, size, tmp);
    } else {
        ok = device->SendSDO(index, sub, size, data);
    }
    CountSdo(true, size, ZRFtick() - t0);
    return ok;
}

// The value is sent little-endian as its low size bytes, with size capped at 8: 0x1234 with size 2
// sends 0x34 and then 0x12.
bool ACC::WriteSdoValue(ACC_DEV* device, int index, int sub, int size, uint64_t value, const char* format) {
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    return WriteSdo(device, index, sub, size > 8 ? 8 : size, bytes, format);
}

bool ACC::WriteSdoTable(ACC_DEV* device, const ACC_SDO_ROW* rows) {
    bool result = true;
    // Rows run until one with index 0, and rows with skip set are passed over.
    for (const ACC_SDO_ROW* r = rows; r != nullptr && r->index != 0; ++r) {
        if (r->skip != 0) continue;
        result = WriteSdoValue(device, r->index, r->sub, r->size, r->value, r->format);
    }
    return result;
}
