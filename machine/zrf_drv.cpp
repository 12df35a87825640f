// The driver base: axes and their commands, signals and I/O names, waits, status texts, alarms
// (design notes in zrf_drv.h; parameter files in zrf_drv_files.cpp).
#include "machine/zrf_drv.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "frameworklib/app/zrf_error.h"
#include "machine/zrf_machine_internal.h"
#include "machine/zrf_monitors.h"

namespace {

// Rows of kinds 101–118 are PDO headers whose name field holds a PDO record pointer (set by
// CopyEntries), so name searches must skip them.
bool IsPdoRow(int32_t kind) {
    return (kind >= 101 && kind <= 118);
}

// A null table counts as empty; counting stops at the kind-0 terminator.
int CountEntries(const ACC_IO_ENTRY* table) {
    int n = 0;
    while (table != nullptr && table[n].kind != 0) ++n;
    return n;
}

}  // namespace

template <typename T>
void ZRFdrv::Append(List<T>* list, const T& item) {
    // Grows by one element on each call. If realloc fails it throws, and the old block stays in
    // the list unchanged.
    void* grown = std::realloc(list->items, sizeof(T) * (list->count + 1));
    if (grown == nullptr) throw std::bad_alloc();
    list->items = static_cast<T*>(grown);
    // The count goes up only after the item is stored.
    list->items[list->count++] = item;
}

ZRFdrv::ZRFdrv() {
    for (int i = 0; i < kAxes; ++i) axis[i] = &axes[i];
}

ZRFdrv::~ZRFdrv() {
    {
        std::lock_guard lock(ZRFmcLifeLock());
        // Under the life lock, no monitor thread can be reading this driver while it is detached.
        ZRFdrvMonitor::Forget(this);  // a window left open shows no driver instead of a freed one
        // The device outlives its driver until the manager removes it: it must not point back here.
        if (device != nullptr && device->owner == this) device->owner = nullptr;
    }
    // The lists are freed with free because Append grows them with realloc.
    std::free(axisValues.items);
    std::free(analogIn.items);
    std::free(analogOut.items);
    std::free(digitalIn.items);
    std::free(digitalOut.items);
    std::free(axisOutputs.items);
    std::free(axisInputs.items);
    for (ZRFdrvAxis& a : axes) delete a.done;
}

// ---- signals and I/O ----

void ZRFdrv::BindAxisValue(int index, int32_t* variable) {
    ZRFdrvAxis* a = AxisAt(index);
    if (a == nullptr || variable == nullptr) return;
    // Copy holds the destination first and the source second, so here the axis value is copied
    // into the caller's variable.
    Append(&axisValues, Copy<int32_t, const int32_t>{variable, &a->value, 0});
}

void ZRFdrv::BindAxisOutput(int index, const char* signal, uint8_t* variable) {
    ZRFdrvAxis* a = AxisAt(index);
    if (a == nullptr || signal == nullptr || variable == nullptr) return;
    uint8_t* target = nullptr;
    // Names match case-insensitively, and an unknown name is ignored without error. For outputs
    // the caller's variable is the source and the axis field is the destination.
    if (strcasecmp(signal, "Power") == 0) target = &a->power;
    if (strcasecmp(signal, "Halt") == 0) target = &a->halt;
    if (strcasecmp(signal, "UnlockBrake") == 0) target = &a->unlockBrake;
    if (strcasecmp(signal, "ExternalStop") == 0) target = &a->externalStop;
    if (target != nullptr) Append(&axisOutputs, Copy<uint8_t, const uint8_t>{target, variable, 0});
}

void ZRFdrv::BindAxisInput(int index, const char* signal, uint8_t* variable) {
    ZRFdrvAxis* a = AxisAt(index);
    if (a == nullptr || signal == nullptr || variable == nullptr) return;
    static const struct {
        const char* name;
        uint8_t ZRFdrvAxis::*field;
    } kInputs[] = {{"Home", &ZRFdrvAxis::home},         {"NegLimit", &ZRFdrvAxis::negLimit},
                   {"PosLimit", &ZRFdrvAxis::posLimit}, {"Halt", &ZRFdrvAxis::haltInput},
                   {"RefDone", &ZRFdrvAxis::refDone},   {"Ready", &ZRFdrvAxis::ready},
                   {"Fault", &ZRFdrvAxis::fault},       {"Emergency", &ZRFdrvAxis::emergency}};
    for (const auto& in : kInputs) {
        if (strcasecmp(signal, in.name) == 0) {
            // Only the first matching name is bound; the caller's variable receives the axis
            // input.
            Append(&axisInputs, Copy<uint8_t, const uint8_t>{variable, &(a->*in.field), 0});
            return;
        }
    }
}

bool ZRFdrv::BindIO(const char* kind, int module, int channel, const char* label) {
    char ioName[32];
    // Module 0 gives a two-part name such as "D.IN:3"; otherwise the module is included, as in
    // "D.IN:2:3".
    if (module == 0)
        std::snprintf(ioName, sizeof(ioName), "%s:%d", kind, channel);
    else
        std::snprintf(ioName, sizeof(ioName), "%s:%d:%d", kind, module, channel);
    if (label != nullptr && device != nullptr) {
        for (ACC_IO_ENTRY* e = device->ioTable; e != nullptr && e->kind != 0; ++e) {
            if (IsPdoRow(e->kind) || e->name == nullptr) continue;
            if (std::strcmp(e->name, ioName) == 0) {
                // The label pointer itself is stored in the table, so it must stay valid for as
                // long as the table is used.
                e->name = label;
                break;
            }
        }
    }
    // Returns true even when no row was renamed or there is no device.
    return true;
}

void ZRFdrv::BindDigitalInput(int module, int channel, uint8_t* variable, const char* label) {
    BindIO("D.IN", module, channel, label);
    MapDigitalInput(module, channel, variable);
}
void ZRFdrv::BindDigitalOutput(int module, int channel, uint8_t* variable, const char* label) {
    BindIO("D.OUT", module, channel, label);
    MapDigitalOutput(module, channel, variable);
}
void ZRFdrv::BindAnalogInput(int module, int channel, int16_t* variable, const char* label) {
    BindIO("A.IN", module, channel, label);
    MapAnalogInput(module, channel, variable);
}
void ZRFdrv::BindAnalogOutput(int module, int channel, int16_t* variable, const char* label) {
    BindIO("A.OUT", module, channel, label);
    MapAnalogOutput(module, channel, variable);
}

void ZRFdrv::MapDigitalInputs(int count, int module, int first, int step, uint8_t* variables) {
    // For example, count 3, first 4 and step 2 map channels 4, 6 and 8 to variables[0], [1] and
    // [2].
    for (int i = 0; i < count; ++i) MapDigitalInput(module, first + i * step, &variables[i]);
}
void ZRFdrv::MapDigitalOutputs(int count, int module, int first, int step, uint8_t* variables) {
    for (int i = 0; i < count; ++i) MapDigitalOutput(module, first + i * step, &variables[i]);
}
void ZRFdrv::MapAnalogInputs(int count, int module, int first, int step, int16_t* variables) {
    for (int i = 0; i < count; ++i) MapAnalogInput(module, first + i * step, &variables[i]);
}
void ZRFdrv::MapAnalogOutputs(int count, int module, int first, int step, int16_t* variables) {
    for (int i = 0; i < count; ++i) MapAnalogOutput(module, first + i * step, &variables[i]);
}

void ZRFdrv::AddDigitalInputCopy(uint8_t* destination, const uint8_t* sourceByte, int bit) {
    // bit selects which bit of the source byte goes into the destination.
    Append(&digitalIn, Copy<uint8_t, const uint8_t>{destination, sourceByte, bit});
}
void ZRFdrv::AddDigitalOutputCopy(uint8_t* destinationByte, const uint8_t* source, int bit) {
    Append(&digitalOut, Copy<uint8_t, const uint8_t>{destinationByte, source, bit});
}
void ZRFdrv::AddAnalogInputCopy(int16_t* destination, const int16_t* source) {
    Append(&analogIn, Copy<int16_t, const int16_t>{destination, source, 0});
}
void ZRFdrv::AddAnalogOutputCopy(int16_t* destination, const int16_t* source) {
    Append(&analogOut, Copy<int16_t, const int16_t>{destination, source, 0});
}

bool ZRFdrv::SetIOLabel(const char* ioName, const char* label) {
    // Returns false with no device or a null name, and also when no non-PDO row has that name.
    if (device == nullptr || ioName == nullptr) return false;
    for (ACC_IO_ENTRY* e = device->ioTable; e != nullptr && e->kind != 0; ++e) {
        if (IsPdoRow(e->kind) || e->name == nullptr) continue;
        if (std::strcmp(e->name, ioName) == 0) {
            e->name = label;
            return true;
        }
    }
    return false;
}

namespace {

// Copies entries into a device's table; a PDO row points at the device's PDO record.
void CopyEntries(ACC_DEV* device, ACC_IO_ENTRY* to, const ACC_IO_ENTRY* from, int n) {
    for (int i = 0; i < n; ++i) {
        to[i] = from[i];
        // A header row's name is pointed at the matching receive or transmit record; for example,
        // kind 103 points at rx[2] and kind 112 at tx[1].
        if (from[i].kind >= 101 && from[i].kind <= 108)
            to[i].name = reinterpret_cast<const char*>(&device->rx[from[i].kind - 101]);
        else if (from[i].kind >= 111 && from[i].kind <= 118)
            to[i].name = reinterpret_cast<const char*>(&device->tx[from[i].kind - 111]);
    }
    // A terminator is written at to[n], so the destination must have room for n + 1 entries.
    to[n] = ACC_IO_ENTRY{0, nullptr};
}

}  // namespace

void ZRFdrv::SetIOTable(const ACC_IO_ENTRY* table, int lengthBytes) {
    if (device == nullptr) return;
    // Whichever comes first ends the count: the byte length or a kind-0 row.
    int n = lengthBytes / static_cast<int>(sizeof(ACC_IO_ENTRY));
    for (int i = 0; i < n; ++i) {
        if (table[i].kind == 0) {
            n = i;
            break;
        }
    }
    auto* copy = static_cast<ACC_IO_ENTRY*>(std::malloc(sizeof(ACC_IO_ENTRY) * (n + 1)));
    if (copy == nullptr) throw std::bad_alloc();
    CopyEntries(device, copy, table, n);
    // The old table is freed only after the new copy is complete.
    std::free(device->ioTable);
    device->ioTable = copy;
}

void ZRFdrv::AppendIOTable(const ACC_IO_ENTRY* entries) {
    if (device == nullptr) return;
    const int have = CountEntries(device->ioTable);
    const int add = CountEntries(entries);
    void* grown = std::realloc(device->ioTable, sizeof(ACC_IO_ENTRY) * (have + add + 1));
    if (grown == nullptr) throw std::bad_alloc();
    device->ioTable = static_cast<ACC_IO_ENTRY*>(grown);
    // Copying starts at the old terminator, which is overwritten; CopyEntries writes the new one
    // at the end.
    CopyEntries(device, device->ioTable + have, entries, add);
}

ACC_IO_ENTRY* ZRFdrv::GetIOTable(int* columns, int* rows) {
    int cols = 0, most = 0, inColumn = 0;
    ACC_IO_ENTRY* table = device != nullptr ? device->ioTable : nullptr;
    for (const ACC_IO_ENTRY* e = table; e != nullptr && e->kind != 0; ++e) {
        // A kind-100 row starts a new column and counts as its title row; after that, only named
        // rows add to the column's height. For example, a title with three named rows gives 4
        // rows.
        if (e->kind == 100) {
            ++cols;
            inColumn = 1;  // the title
        } else if (e->name != nullptr) {
            ++inColumn;
        }
        if (inColumn > most) most = inColumn;
    }
    if (columns) *columns = cols;
    if (rows) *rows = most;
    return table;
}

// Returns 0 with no device or a null signal, and also when no row matches.
uint32_t ZRFdrv::FindSignal(const char* signal, int direction) {
    if (device == nullptr || signal == nullptr) return 0;
    bool transmit = false;
    int pdo = 0, bit = 0;
    for (const ACC_IO_ENTRY* e = device->ioTable; e != nullptr && e->kind != 0; ++e) {
        const int32_t k = e->kind;
        if (k == 100) continue;
        // Kinds 101–110 start a receive PDO and kinds above 110 a transmit PDO; either way the bit
        // offset goes back to 0.
        if (k >= 101 && k <= 110) {
            transmit = false;
            pdo = k - 101;
            bit = 0;
            continue;
        }
        if (k > 110) {
            transmit = true;
            pdo = k - 111;
            bit = 0;
            continue;
        }
        // Direction 0 accepts either kind of PDO, 1 only transmit, and 2 only receive.
        const bool dirOk = direction == 0 || (direction == 1 && transmit) || (direction == 2 && !transmit);
        if (e->name != nullptr && dirOk && strcasecmp(e->name, signal) == 0) {
            // Packs the result as bit 0 transmit, bits 1–3 line, 4–9 node, 10–13 PDO, 14–20 bit
            // offset and 21–26 kind.
            return (transmit ? 1u : 0u) | (static_cast<uint32_t>(device->line & 7) << 1) |
                   (static_cast<uint32_t>(device->node & 63) << 4) | (static_cast<uint32_t>(pdo & 15) << 10) |
                   (static_cast<uint32_t>(bit & 127) << 14) | (static_cast<uint32_t>(k & 63) << 21);
        }
        // Every non-header row, named or not, moves the offset on by its kind's absolute value.
        // For example, rows of kinds 8 and −4 put the next row at bit 12.
        bit += k < 0 ? -k : k;
    }
    return 0;
}

void ZRFdrv::SetPdoSetting(const char* signal, uint32_t value) {
    if (device == nullptr) return;
    const uint32_t d = FindSignal(signal, 0);
    // Only the low three bits of the PDO field are used to pick the refresh slot.
    device->refresh[(d >> 10) & 7] = static_cast<int32_t>(value);
}

void ZRFdrv::WatchPdo(int pdo, int shift, int mask, int threshold, int low, int high) {
    // pdo counts from 1; anything outside 1..kPdos is ignored.
    if (device == nullptr || pdo < 1 || pdo > ACC_DEV::kPdos) return;
    ACC_PDO_PROBE& p = device->probes[pdo - 1];
    p.enabled = 1;
    p.shift = shift;
    p.mask = mask;
    p.minimum = threshold;
    p.low = low;
    p.high = high;
}

void ZRFdrv::SimulatePdo(int kind, int pdo, uint64_t value) {
    if (!ZRFmcDebugAuto() || device == nullptr || pdo < 1 || pdo > ACC_DEV::kPdos) return;
    // Only in debug automation. Receive values are stored through atomic_ref; transmit values are
    // plain stores.
    if (kind == 1) std::atomic_ref<uint64_t>(device->rx[pdo - 1].value).store(value);
    if (kind == 2) device->tx[pdo - 1].value = value;
}

// ---- axis commands ----

namespace {

template <typename T>
void Keep(T* field, int32_t value) {
    // ZRF_KEEP leaves the field as it was, so callers can change only some of the parameters.
    if (value != ZRF_KEEP) *field = static_cast<T>(value);
}
void SetDone(ZRFdrvAxis* a, bool on) {
    // An axis without a done event is skipped silently.
    if (a->done == nullptr) return;
    if (on)
        a->done->Set();
    else
        a->done->Reset();
}

}  // namespace

void ZRFdrv::Torque(int index, int on, int32_t p1, int32_t p2, int32_t p3, int32_t p4) {
    ZRFdrvAxis* a = AxisAt(index);
    if (a == nullptr) return;
    a->errorCode = 0;
    a->errorDetail = 0;
    a->stopMode = 0;
    // Switching torque off when it is already off completes at once: done is set and nothing else
    // changes.
    if (!on && !commands[index].torque) {
        SetDone(a, true);
        return;
    }
    SetDone(a, false);
    Keep(&a->torqueMode, p1);
    Keep(&a->torque[0], p2);
    Keep(&a->torque[1], p3);
    Keep(&a->torque[2], p4);
    commands[index].torque = on != 0;
}

bool ZRFdrv::Move(int index, int mode, int32_t target, int32_t p1, int32_t p2, int32_t p3, int32_t p4) {
    ZRFdrvAxis* a = AxisAt(index);
    // Always returns true, even for a missing axis.
    if (a == nullptr) return true;
    SetDone(a, false);
    a->errorCode = 0;
    a->errorDetail = 0;
    // Mode 3 becomes a quick stop. done has already been reset and the move parameters are left
    // untouched.
    if (mode == 3) {
        QuickStop(index);
        return true;
    }
    a->stopMode = 0;
    a->moveMode = static_cast<uint8_t>(mode);
    a->moveTarget = target;
    Keep(&a->move[0], p1);
    Keep(&a->move[1], p2);
    Keep(&a->move[2], p3);
    Keep(&a->move4, p4);
    commands[index].move = 1;
    return true;
}

void ZRFdrv::Jog(int index, int32_t p1, int32_t p2) {
    ZRFdrvAxis* a = AxisAt(index);
    if (a == nullptr) return;
    SetDone(a, false);
    a->errorCode = 0;
    a->errorDetail = 0;
    Keep(&a->jog[0], p1);
    Keep(&a->jog[1], p2);
    commands[index].jog = 1;
}

void ZRFdrv::Home(int index, int on, int32_t p1, int32_t p2, int32_t p3) {
    ZRFdrvAxis* a = AxisAt(index);
    if (a == nullptr) return;
    a->errorCode = 0;
    a->errorDetail = 0;
    a->stopMode = 0;
    // As in Torque, switching off homing that is not running only sets done.
    if (!on && !commands[index].homing) {
        SetDone(a, true);
        return;
    }
    SetDone(a, false);
    Keep(&a->homingMethod, p1);
    Keep(&a->homing[0], p2);
    Keep(&a->homing[1], p3);
    commands[index].homing = on != 0;
}

void ZRFdrv::Halt(int index) {
    if (ZRFdrvAxis* a = AxisAt(index)) a->haltRequest = 1;
}

void ZRFdrv::Stop(int index, int32_t deceleration) {
    ZRFdrvAxis* a = AxisAt(index);
    if (a == nullptr) return;
    a->stopDeceleration = deceleration;
    // Stop mode 2 uses the given deceleration and QuickStop uses mode 1; both clear the torque
    // command.
    a->stopMode = 2;
    commands[index].torque = 0;
}

void ZRFdrv::QuickStop(int index) {
    ZRFdrvAxis* a = AxisAt(index);
    if (a == nullptr) return;
    a->stopMode = 1;
    commands[index].torque = 0;
}

int ZRFdrv::GetAxisState(int index) {
    ZRFdrvAxis* a = AxisAt(index);
    if (a == nullptr) return 0;
    // Checked in priority order; for example, an axis with both torque and move commands reports
    // 3.
    if (a->fault) return -1;
    if (commands[index].jog) return 2;
    if (commands[index].torque) return 3;
    if (commands[index].move) return 4;
    if (commands[index].homing) return 5;
    return 0;
}

bool ZRFdrv::IsAxisBusy(int index) {
    if (AxisAt(index) == nullptr) return false;
    const AxisCommand& c = commands[index];
    return c.jog || c.move || c.torque || c.homing;
}
bool ZRFdrv::IsTorqueOn(int index) {
    return AxisAt(index) != nullptr && commands[index].torque;
}
bool ZRFdrv::IsMoving(int index) {
    return AxisAt(index) != nullptr && commands[index].move;
}
bool ZRFdrv::IsHoming(int index) {
    return AxisAt(index) != nullptr && commands[index].homing;
}

// ---- waits ----

int ZRFdrv::WaitAxes(uint32_t timeoutMs, ZRFdrvAxis* const* list, int count, bool all) {
    // Longer lists are cut to kMaxWait axes, and an empty list returns 0 without waiting.
    if (count > kMaxWait) count = kMaxWait;
    if (count <= 0) return 0;
    ZRFevent* events[kMaxWait];
    for (int i = 0; i < count; ++i) {
        // An axis without a done event cannot be waited on: the wait fails as on an error.
        if (list[i] == nullptr || list[i]->done == nullptr) return -1;
        events[i] = list[i]->done;
    }
    const int r = ZRFevent::Wait(events, count, all, timeoutMs);
    // An error code on any listed axis gives −1 once the wait ends, even if only some axes were
    // awaited.
    for (int i = 0; i < count; ++i)
        if (list[i]->errorCode != 0) return -1;
    // Otherwise a non-negative wait result gives 1, and any other result gives 0.
    return r >= 0 ? 1 : 0;
}

namespace {

int WaitItems(uint32_t timeoutMs, bool all, va_list args) {
    ZRFdrvAxis* list[ZRFdrv::kMaxWait];
    int n = 0;
    // The list ends at the first null argument; no more than kMaxWait arguments are read.
    while (n < ZRFdrv::kMaxWait) {
        void* item = va_arg(args, void*);
        if (item == nullptr) break;
        int32_t tag = 0;
        // An item whose first 32 bits equal ZRFdrvAxis::kTag is taken as an axis; any other item
        // is taken as a driver, and its first axis is waited on.
        std::memcpy(&tag, item, sizeof(tag));
        list[n++] =
            tag == ZRFdrvAxis::kTag ? static_cast<ZRFdrvAxis*>(item) : &static_cast<ZRFdrv*>(item)->axes[0];
    }
    return ZRFdrv::WaitAxes(timeoutMs, list, n, all);
}

}  // namespace

int ZRFdrv::WaitAll(uint32_t timeoutMs, ...) {
    va_list args;
    va_start(args, timeoutMs);
    // The argument list must end with a null pointer.
    const int r = WaitItems(timeoutMs, true, args);
    va_end(args);
    return r;
}

int ZRFdrv::WaitAny(uint32_t timeoutMs, ...) {
    va_list args;
    va_start(args, timeoutMs);
    const int r = WaitItems(timeoutMs, false, args);
    va_end(args);
    return r;
}

bool ZRFdrv::WaitAxis(ZRFdrvAxis* a) {
    if (a == nullptr || a->done == nullptr) return false;
    a->done->Wait(ZRF_INFINITE);
    return !a->fault && a->errorCode == 0;
}

uint32_t ZRFdrv::ReadyMask(ZRFdrv* first, ...) {
    va_list args;
    va_start(args, first);
    uint32_t mask = 0;
    ZRFdrv* d = first;
    for (int i = 0; i < kMaxWait && d != ZRF_END; ++i) {
        // Bit i stands for the i-th argument. A null driver leaves its bit clear, and the list
        // ends at ZRF_END. For example, (d1, nullptr, d3, ZRF_END) with both drivers ready gives
        // 5.
        if (d != nullptr && d->axes[0].ready) mask |= 1u << i;
        d = va_arg(args, ZRFdrv*);
    }
    va_end(args);
    return mask;
}

uint32_t ZRFdrv::AxisReadyMask(ZRFdrv* first, ...) {
    va_list args;
    va_start(args, first);
    uint32_t mask = 0;
    ZRFdrv* d = first;
    for (int i = 0; i < kMaxWait && d != ZRF_END; ++i) {
        // The arguments alternate between driver and axis index; an index outside the axis range
        // leaves the bit clear.
        const int index = va_arg(args, int);
        if (d != nullptr && index >= 0 && index < kAxes && d->axes[index].ready) mask |= 1u << i;
        d = va_arg(args, ZRFdrv*);
    }
    va_end(args);
    return mask;
}

int ZRFdrv::JogAndWait(uint32_t timeoutMs, ZRFdrv* driver, int index, int32_t p1, int32_t p2) {
    // −2 means no driver. With a timeout of 0 the command is sent and 2 is returned without
    // waiting. A missing axis gives −1; otherwise the result comes from WaitAxes.
    if (driver == nullptr) return -2;
    driver->Jog(index, p1, p2);
    if (timeoutMs == 0) return 2;
    ZRFdrvAxis* a = driver->AxisAt(index);
    return a != nullptr ? WaitAxes(timeoutMs, &a, 1, false) : -1;
}

int ZRFdrv::TorqueAndWait(uint32_t timeoutMs, ZRFdrv* driver, int index, int on, int32_t p1, int32_t p2,
                          int32_t p3, int32_t p4) {
    if (driver == nullptr) return -2;
    driver->Torque(index, on, p1, p2, p3, p4);
    if (timeoutMs == 0) return 2;
    ZRFdrvAxis* a = driver->AxisAt(index);
    return a != nullptr ? WaitAxes(timeoutMs, &a, 1, false) : -1;
}

int ZRFdrv::MoveAndWait(uint32_t timeoutMs, ZRFdrv* driver, int index, int mode, int32_t target, int32_t p1,
                        int32_t p2, int32_t p3, int32_t p4) {
    if (driver == nullptr) return -2;
    driver->Move(index, mode, target, p1, p2, p3, p4);
    if (timeoutMs == 0) return 2;
    ZRFdrvAxis* a = driver->AxisAt(index);
    return a != nullptr ? WaitAxes(timeoutMs, &a, 1, false) : -1;
}

// ---- status texts ----

const char* ZRFdrv::GetAxisStatusText(ZRFdrv* driver, int index, int* code) {
    static const char kOffline[] = "Offline";
    // The codes are −1 offline, −3 error, −2 warning, 1 ready and 0 not ready.
    ZRFdrvAxis* a = driver != nullptr ? driver->AxisAt(index) : nullptr;
    if (a == nullptr) {
        if (code) *code = -1;
        return kOffline;
    }
    char text[100] = {};
    int c;
    const char* prefix = "";
    if (driver->GetVariable("ErrorMessage", text, index)) {
        c = -3;
        prefix = "Error: ";
    } else if (std::memset(text, 0, sizeof(text)), driver->GetVariable("WarningMessage", text, index)) {
        c = -2;
        prefix = "Warning: ";
    } else {
        c = a->ready ? 1 : 0;
        prefix = a->ready ? "Ready" : "Not ready!";
        // Ready or not-ready states show only the prefix.
        text[0] = 0;
    }
    text[sizeof(text) - 1] = 0;
    // Cut to the 80 characters of the status text.
    size_t n = 0;
    // The text is kept in the axis's own buffer, so the returned pointer is valid until the next
    // call for that axis. Prefix and text are cut to fit, leaving room for the terminator.
    for (const char* p = prefix; *p != 0 && n + 1 < sizeof(a->statusText); ++p) a->statusText[n++] = *p;
    for (const char* p = text; *p != 0 && n + 1 < sizeof(a->statusText); ++p) a->statusText[n++] = *p;
    a->statusText[n] = 0;
    if (code) *code = c;
    return a->statusText;
}

const char* ZRFdrv::GetErrorMessage(ZRFdrv* driver) {
    // The buffer is static and shared by all calls, so each call overwrites the previous answer.
    // It is empty when there is no driver or no message. Only axis 0's message is read.
    static char buffer[128];
    buffer[0] = 0;
    if (driver != nullptr) {
        char text[128] = {};
        if (driver->GetVariable("ErrorMessage", text, 0))
            std::snprintf(buffer, sizeof(buffer), "%.*s", 127, text);
    }
    return buffer;
}

const char* ZRFdrv::GetWarningMessage(ZRFdrv* driver) {
    static char buffer[128];
    buffer[0] = 0;
    if (driver != nullptr) {
        char text[128] = {};
        if (driver->GetVariable("WarningMessage", text, 0))
            std::snprintf(buffer, sizeof(buffer), "%.*s", 127, text);
    }
    return buffer;
}

// ---- alarms ----

void ZRFdrv::RaiseAxisAlarm(int index, int code, int value1, int value2, int value3) {
    ZRFdrvAxis* a = AxisAt(index);
    if (a != nullptr) a->errorCode = code;
    // An index with no axis is posted as a driver-wide alarm with axis −1.
    PostAxisAlarm(this, a != nullptr ? index : -1, code, value1, value2, value3, nullptr);
}

void ZRFdrv::RaiseAlarm(int code, int value1, int value2, int value3) {
    // A driver-wide alarm is recorded on axis 0, so waits on that axis fail afterwards.
    axes[0].errorCode = code;
    PostAxisAlarm(this, -1, code, value1, value2, value3, nullptr);
}

void ZRFdrv::PostAlarm(int code, int value1, int value2, int value3, const char* message) {
    PostAxisAlarm(this, -1, code, value1, value2, value3, message);
}

bool ZRFdrv::PostAxisAlarm(ZRFdrv* driver, int index, int code, int value1, int value2, int value3,
                           const char* message) {
    ZRFerrorEntry alarm;
    // With no driver, the alarm is posted for unit 0 with no unit name.
    alarm.unit = driver != nullptr ? driver->unit : 0;
    alarm.unitName = driver != nullptr ? driver->name : nullptr;
    alarm.axis = index;
    // An axis name is added only for an index inside the axis range.
    if (driver != nullptr && index >= 0 && index < kAxes) alarm.axisName = driver->axes[index].name;
    alarm.code = code;
    alarm.p1 = value1;
    alarm.p2 = value2;
    alarm.p3 = value3;
    // A null message is posted as the empty string; the function always returns true.
    alarm.message = message != nullptr ? message : "";
    ZRFmcPostAlarm(alarm);
    return true;
}
