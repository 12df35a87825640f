// The automation scheduler: drivers, cyclic functions, start and stop, the cyclic loop and its
// statistics (design notes in zrf_auto.h).
#include "machine/zrf_auto.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "frameworklib/app/zrf_app.h"
#include "frameworklib/app/zrf_app_internal.h"
#include "frameworklib/system/zrf_sys.h"
#include "frameworklib/ui/zrf_messages.h"
#include "machine/acc.h"
#include "machine/zrf_drv.h"
#include "machine/zrf_machine_internal.h"
#include "machine/zrf_sync.h"
#include "platform/os/clock.h"

// Set by the constructor. The destructor clears it only while it still points at the object being
// destroyed, so a newer scheduler keeps its registration.
ZRFauto* ZRFauto::instance = nullptr;

namespace {

// Read by Start and written by SaveDebugFlags as kDebugFlags raw bytes, one byte per line and node
// slot.
constexpr const char* kDebugFile = "debug.dat";
// Used only when the period field is still 0 as the loop starts.
constexpr int kDefaultPeriodMs = 10;
// Length of one statistics window. With 10 MHz ticks this is 100,000,000 ticks.
constexpr int kWindowSeconds = 10;
constexpr int kSettleMs = 500;  // after the field bus is up, before the loop starts
constexpr int kExitPauseMs = 100;
constexpr int kRestartPauseMs = 1000;  // between connection attempts while a board restarts
constexpr int kRealTimePriority = 20;  // SCHED_FIFO priority asked for the loop thread
// Layout of one debugFlags byte: bits 0..2 hold the driver's debug level, 0x10 turns on logging of
// sent frames and 0x20 of received frames. Other bits are kept as read.
constexpr uint8_t kFlagLevel = 0x07, kFlagTx = 0x10, kFlagRx = 0x20;
// Start calls Init only for devices of this kind.
constexpr uint32_t kPlcKind = 8;

int FlagIndex(const ACC_DEV* d) {
    return d->line * 128 + d->node;
}

}  // namespace

// The record is formatted first. Then the scheduler, when one exists, may refuse it, and the
// application must accept it too. A refused record is deleted here. An accepted one is posted
// owned by the shared pointer, with its address also in the numeric argument.
void ZRFmcPostAlarm(const ZRFerrorEntry& alarm) {
    ZRFapp* app = theApp;
    if (app == nullptr) return;
    ZRFerror* rec = app->FormatError(&alarm, false);
    ZRFauto* scheduler = ZRFauto::instance;
    // Short-circuit evaluation: SetError is not called when AcceptAlarm refuses the record.
    const bool accepted = (scheduler == nullptr || scheduler->AcceptAlarm(rec)) && app->SetError(rec);
    if (!accepted) {
        delete rec;
        return;
    }
    auto l = static_cast<int64_t>(reinterpret_cast<intptr_t>(rec));
    ZRFappPost(WM_ZRF_ERROR, ZRF_ERROR_TAG, l, std::shared_ptr<ZRFerror>(rec));
}

ZRFauto::ZRFauto() {
    instance = this;
}

ZRFauto::~ZRFauto() {
    if (OnLoopThread()) {
        // The loop would go on running on a destroyed scheduler: its owner ends it instead.
        std::fprintf(stderr, "ZRFauto destroyed on its own loop thread: the owner must stop and destroy it\n");
        std::abort();
    }
    Stop();  // joins the loop
    if (instance == this) instance = nullptr;  // nothing may reach a scheduler that is gone
}

// The driver is returned in every case, also when the list is full and it was not added. Its log
// channel, and its device's, is set only when it was added.
ZRFdrv* ZRFauto::AddDriver(ZRFdrv* driver) {
    if (driver == nullptr) return nullptr;
    // With 128 entries at most 127 drivers are kept. The entry after the last driver is therefore
    // null, and every cycle walk stops there.
    if (driverCount >= kDrivers - 1) {  // the list stays null-terminated
        ZRFmcLog(logChannel, "AddDriver %s: no room for another driver", driver->name);
        return driver;
    }
    drivers[driverCount++] = driver;
    const int channel = ZRFmcChannel(driver->name);
    driver->logChannel = static_cast<uint8_t>(channel);
    if (driver->device != nullptr) driver->device->logChannel = channel;
    return driver;
}

void ZRFauto::ReleaseDriver(ZRFdrv** driver) {
    if (driver == nullptr || *driver == nullptr) return;
    ZRFdrv* d = *driver;
    for (int i = 0; i < driverCount; ++i) {
        if (drivers[i] != d) continue;
        // The drivers after it move down: an empty entry would end every later cycle's walk.
        for (int j = i; j + 1 < kDrivers; ++j) drivers[j] = drivers[j + 1];
        drivers[kDrivers - 1] = nullptr;
        --driverCount;
        break;
    }
    // The reference is dropped whether or not the driver was found in the list.
    if (--d->refCount <= 0) delete d;
    *driver = nullptr;
}

// Slots fill from the front and are emptied only all at once by UnloadAll. So an identical
// function and argument pair is always found before the first free slot and is not added twice.
// When every slot holds another pair, the call does nothing.
void ZRFauto::AddCallback(Callback function, void* argument) {
    if (function == nullptr) return;
    for (int i = 0; i < kCallbacks; ++i) {
        if (callbacks[i] == nullptr) {
            callbacks[i] = function;
            callbackArguments[i] = argument;
            return;
        }
        if (callbacks[i] == function && callbackArguments[i] == argument) return;
    }
}

void ZRFauto::ReportProgress(const char* text) {
    if (instance != nullptr) instance->ShowProgress(text);
}

// Steps: log channel, debug flags, field-bus alarm texts, connection attempts, loop thread, then
// driver initialization while the loop already cycles. When ZRFmcNoAuto holds, no connection is
// tried and no thread starts. started stays all null, so Start returns true at once.
bool ZRFauto::Start() {
    logChannel = ZRFmcChannel("A.Loop");
    ZRFdrv* started[kDrivers] = {};

    // A file shorter than the array leaves the later bytes as they were. A missing file sets every
    // byte to 2: level 2 with no frame logging.
    if (FILE* f = std::fopen(kDebugFile, "rb")) {
        (void)!std::fread(debugFlags, 1, sizeof(debugFlags), f);
        std::fclose(f);
    } else {
        std::memset(debugFlags, 2, sizeof(debugFlags));
    }
    // Only the first 64 drivers take flags, the same drivers that have statistics slots.
    for (int i = 0; i < kStatDrivers && i < driverCount; ++i) {
        ZRFdrv* d = drivers[i];
        if (d == nullptr || d->device == nullptr) continue;
        const int at = FlagIndex(d->device);
        if (at >= kDebugFlags) continue;  // line 3 has no flags
        d->debugLevel = static_cast<int8_t>(debugFlags[at] & kFlagLevel);
        d->device->logRx = (debugFlags[at] & kFlagRx) != 0;
        d->device->logTx = (debugFlags[at] & kFlagTx) != 0;
    }

    RegisterFieldbusAlarms();

    const bool debugAuto = ZRFmcDebugAuto();
    // With debugAuto the field bus is not connected, but the settle pause and the thread start
    // still happen.
    for (int attempt = 1; !ZRFmcNoAuto(); ++attempt) {
        if (debugAuto || Acc.Connect(&ZRFauto::ReportProgress)) {
            platform::sleep_ms(kSettleMs);
            // The loop clears the list when it ends on an error: the drivers are initialized
            // from this copy.
            std::copy(std::begin(drivers), std::end(drivers), std::begin(started));
            running = true;
            loopThread = std::thread(&ZRFauto::LoopThread, this);
            break;
        }
        // Reached only after a failed Connect.
        int code = 0, v1 = 0, v2 = 0, v3 = 0;
        const char* text = nullptr;
        Acc.GetError(&code, &v1, &v2, &v3, &text);
        if (code == 400 && attempt < Acc.connectRetries) {
            // A board restarts: try again after a pause, a bounded number of times.
            ZRFmcLog(logChannel, "Acc.Connect: restart required...");
            platform::sleep_ms(kRestartPauseMs);
            continue;
        }
        if (code == 400)
            ZRFmcLog(logChannel, "Acc.Connect: restart required, giving up after %d attempts", attempt);
        PostFieldbusError(code, v1, v2, v3, text);
        UnloadAll();
        Acc.Disconnect();
        Acc.RemoveDevices();
        return false;
    }

    bool restart = false;
    // Init runs on this thread while the loop is already cycling. It is skipped in debug mode and
    // for devices of any kind but 8; those drivers count as result 0 but still report their
    // version.
    for (int i = 0; i < kDrivers && started[i] != nullptr; ++i) {
        ZRFdrv* d = started[i];
        int result = 0;
        if (!ZRFmcNoAuto() && !debugAuto && d->device != nullptr && d->device->kind == kPlcKind)
            result = d->Init();
        if (d->version[0] != 0 && theApp != nullptr) theApp->SetComponentVersion(d->name, d->version);
        if (result == 0) continue;
        if (d->device != nullptr) d->device->ReportInitResult(result);
        // Result 9 does not end the start. After every driver has been gone through, one command
        // (-2, 1) is posted to the application.
        if (result == 9) {
            restart = true;
            continue;
        }
        // A failed start leaves nothing running behind it.
        ZRFmcLog(logChannel, "Driver %s: initialization failed (%d)", d->name, result);
        // Stop ends the loop, and the loop's own end unloads the drivers. Without a thread, the
        // teardown is done here directly.
        if (loopThread.joinable()) {
            Stop();
        } else {
            UnloadAll();
            Acc.Disconnect();
            Acc.RemoveDevices();
        }
        return false;
    }
    if (restart && theApp != nullptr) theApp->PostCommand(-2, 1);
    return true;
}

// Order matters: running is cleared so the loop leaves at its next check. The join waits for its
// final UnloadAll and SendPdos, and only then are the field bus disconnected and the devices
// removed. A scheduler never started returns at once.
void ZRFauto::Stop() {
    if (OnLoopThread()) {
        ZRFmcLog(logChannel, "Stop called on the automation loop thread: ignored");
        return;
    }
    if (!loopThread.joinable()) return;
    running = false;
    loopThread.join();
    // Clearing the recorded id keeps OnLoopThread false for every thread afterwards, including one
    // that reuses the id.
    loopId_.store(std::thread::id{}, std::memory_order_release);
    Acc.Disconnect();
    Acc.RemoveDevices();
}

// Drivers are unloaded but not deleted, only dropped from the list. Every cyclic function is
// forgotten too, so a later Start begins with empty lists.
void ZRFauto::UnloadAll() {
    for (int i = 0; i < driverCount; ++i) {
        if (drivers[i] != nullptr)
            drivers[i]->unload();
        else
            ZRFmcLog(logChannel, "Internal error: drvs[%d]->unload = NULL", i);
    }
    for (int i = 0; i < kCallbacks; ++i) {
        callbacks[i] = nullptr;
        callbackArguments[i] = nullptr;
    }
    for (ZRFdrv*& d : drivers) d = nullptr;
    driverCount = 0;
}

// Writes the current level and Tx/Rx logging of the first 64 drivers back into their bytes,
// keeping the other bits. A byte 0x82 with level 3 and Tx logging on becomes 0x93.
bool ZRFauto::SaveDebugFlags() {
    for (int i = 0; i < kStatDrivers && i < driverCount; ++i) {
        ZRFdrv* d = drivers[i];
        if (d == nullptr || d->device == nullptr) continue;
        const int at = FlagIndex(d->device);
        if (at >= kDebugFlags) continue;
        uint8_t f = debugFlags[at] & static_cast<uint8_t>(~(kFlagLevel | kFlagTx | kFlagRx));
        f |= d->debugLevel & kFlagLevel;
        if (d->device->logTx) f |= kFlagTx;
        if (d->device->logRx) f |= kFlagRx;
        debugFlags[at] = f;
    }
    if (FILE* f = std::fopen(kDebugFile, "wb")) {
        (void)!std::fwrite(debugFlags, 1, sizeof(debugFlags), f);
        std::fclose(f);
        ZRFsys::WriteFilterCommit(kDebugFile);
    }
    return true;
}

// The manager's error is cleared before the alarm is posted, and the alarm is posted either way.
// The result is whether the clearing succeeded; the loop ends when it did not.
bool ZRFauto::PostFieldbusError(int code, int value1, int value2, int value3, const char* message) {
    const bool cleared = Acc.ClearError();
    ZRFerrorEntry alarm;
    alarm.unit = 0;
    alarm.axis = -1;
    alarm.code = code;
    alarm.p1 = value1;
    alarm.p2 = value2;
    alarm.p3 = value3;
    alarm.message = message != nullptr ? message : "";
    ZRFmcPostAlarm(alarm);
    return cleared;
}

// Mode 0 gives 1 ms and also waits on the PDO event. Mode 3 gives 2 ms. Mode 1, 6 or a negative
// mode gives 5 ms.
void ZRFauto::TimerForMode(int8_t mode, int* periodMs, bool* pdoEvent) {
    *pdoEvent = mode == 0;
    if (mode == 0)
        *periodMs = 1;
    else if (mode >= 2 && mode <= 5)
        *periodMs = mode - 1;
    else
        *periodMs = 5;
}

// The id is recorded before anything else so Stop and the destructor can recognize a call from
// inside the loop. A refused SCHED_FIFO request only logs, and the loop runs anyway.
void ZRFauto::LoopThread(ZRFauto* self) {
    self->loopId_.store(std::this_thread::get_id(), std::memory_order_release);
    sched_param sp{};
    sp.sched_priority = kRealTimePriority;
    const int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
    if (rc != 0)
        ZRFmcLog(self->logChannel,
                 "Automation loop: real-time priority refused (%s), running at normal priority",
                 std::strerror(rc));
    self->Loop();
}

// Each cycle: wait, receive PDOs, driver reads, input copies, output-axis copies, execute, cyclic
// functions, output copies, driver writes, send PDOs, statistics. The timestamps t0..t5 split the
// cycle into these phases for the slow-cycle log.
void ZRFauto::Loop() {
    constexpr int64_t F = ZRF_TICK_FREQUENCY;
    if (period == 0) period = kDefaultPeriodMs;
    // Computed from the member period before the local itimerspec of the same name hides it. 10 ms
    // at 10 MHz gives 100,000 ticks.
    const int64_t periodTicks = F * period / 1000;
    const int64_t windowTicks = F * kWindowSeconds;
    int timerMs = 5;
    bool waitPdo = false;
    TimerForMode(timerMode, &timerMs, &waitPdo);

    // If timerfd_create fails, each cycle sleeps timerMs instead, and the PDO event is never
    // waited on.
    const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    itimerspec period{};
    period.it_value.tv_nsec = 1;  // due at once
    period.it_interval.tv_sec = timerMs / 1000;
    period.it_interval.tv_nsec = static_cast<long>(timerMs % 1000) * 1000000L;
    if (timer >= 0) timerfd_settime(timer, 0, &period, nullptr);
    pollfd fds[2] = {{timer, POLLIN, 0}, {Acc.PdoEventHandle(), POLLIN, 0}};
    // poll watches only the timer unless waitPdo is set, so outside mode 0 the PDO handle is
    // listed but not waited on.
    const nfds_t handles = waitPdo ? 2 : 1;

    // Snapshots taken at each window start; the window figures are differences from them.
    int32_t slowAtWindow = slowCycles, fastAtWindow = fastCycles;
    int32_t sdoWAtWindow = sdoWrittenTotal, sdoRAtWindow = sdoReadTotal;
    int32_t txAtWindow = Acc.txSent.load(), rxAtWindow = Acc.rxSerial.load();
    int32_t plcTxAtWindow = Acc.plcTxSent, plcRxAtWindow = Acc.plcRxUpdates.load();
    int64_t windowStart = ZRFtick();
    int32_t windowCycles = 0;

    while (running.load(std::memory_order_acquire)) {
        const int64_t t0 = ZRFtick();
        // Cleared at the top of the cycle, so the SDO values read after SendPdos cover this cycle
        // only.
        Acc.ClearSdoStatistics();
        const int32_t cycle = cycleCount.fetch_add(1, std::memory_order_relaxed) + 1;

        if (timer < 0) {
            platform::sleep_ms(static_cast<uint32_t>(timerMs));
        } else {
            for (;;) {
                fds[0].revents = fds[1].revents = 0;
                // EINTR retries the wait. Any other failure leaves the wait, and the cycle runs
                // without having waited.
                if (poll(fds, handles, -1) > 0) break;
                if (errno != EINTR) break;
            }
            // Reading the timer resets its expiration count, so the next poll blocks until the
            // next period. When both handles are ready the timer wins, and the PDO event stays
            // pending for the next wait.
            if (fds[0].revents & POLLIN) {
                uint64_t expirations = 0;
                (void)!read(timer, &expirations, sizeof(expirations));
            } else if (handles == 2 && (fds[1].revents & POLLIN)) {
                Acc.TakePdoEvent();
                // Counts the cycles woken by the PDO event rather than by the timer.
                ++fastCycles;
            }
        }
        const int64_t t1 = ZRFtick();

        // When the error cannot be cleared, the loop ends and its end unloads the drivers.
        if (!Acc.ReceivePdos()) {
            int code = 0, v1 = 0, v2 = 0, v3 = 0;
            const char* text = nullptr;
            Acc.GetError(&code, &v1, &v2, &v3, &text);
            if (!PostFieldbusError(code, v1, v2, v3, text)) break;
        }

        const int64_t t2 = ZRFtick();
        // Every driver reads before any copy is made, and every copy is made before any driver
        // executes.
        for (int i = 0; i < kDrivers && drivers[i] != nullptr; ++i) drivers[i]->CycleRead();
        for (int i = 0; i < kDrivers && drivers[i] != nullptr; ++i) {
            ZRFdrv* d = drivers[i];
            for (int k = 0; k < d->axisValues.count; ++k)
                *d->axisValues.items[k].destination = *d->axisValues.items[k].source;
            for (int k = 0; k < d->axisInputs.count; ++k)
                *d->axisInputs.items[k].destination = *d->axisInputs.items[k].source;
            // A digital input takes one bit of its source: a source of 0x0C with bit 2 gives 1.
            for (int k = 0; k < d->digitalIn.count; ++k) {
                const auto& c = d->digitalIn.items[k];
                *c.destination = static_cast<uint8_t>((*c.source >> c.bit) & 1);
            }
            for (int k = 0; k < d->analogIn.count; ++k)
                *d->analogIn.items[k].destination = *d->analogIn.items[k].source;
        }
        for (int i = 0; i < kDrivers && drivers[i] != nullptr; ++i) {
            ZRFdrv* d = drivers[i];
            // Axis outputs are copied before CycleExecute. Drivers therefore execute with values
            // that the previous cycle's cyclic functions set.
            for (int k = 0; k < d->axisOutputs.count; ++k)
                *d->axisOutputs.items[k].destination = *d->axisOutputs.items[k].source;
        }
        for (int i = 0; i < kDrivers && drivers[i] != nullptr; ++i) drivers[i]->CycleExecute();

        const int64_t t3 = ZRFtick();
        // The cyclic functions skip the first 20 cycles and stop at the first empty slot.
        if (cycle > kWarmupCycles)
            for (int i = 0; i < kCallbacks && callbacks[i] != nullptr; ++i)
                callbacks[i](callbackArguments[i]);
        for (int i = 0; i < kDrivers && drivers[i] != nullptr; ++i) {
            ZRFdrv* d = drivers[i];
            // Sets or clears one bit of the destination and leaves its other bits. A destination
            // of 0x05 with bit 1 and a nonzero source gives 0x07.
            for (int k = 0; k < d->digitalOut.count; ++k) {
                const auto& c = d->digitalOut.items[k];
                const uint8_t bit = static_cast<uint8_t>(1u << c.bit);
                *c.destination = *c.source != 0 ? (*c.destination | bit) : (*c.destination & ~bit);
            }
            for (int k = 0; k < d->analogOut.count; ++k)
                *d->analogOut.items[k].destination = *d->analogOut.items[k].source;
        }
        for (int i = 0; i < kDrivers && drivers[i] != nullptr; ++i) drivers[i]->CycleWrite();

        const int64_t t4 = ZRFtick();
        if (!Acc.SendPdos()) {
            int code = 0, v1 = 0, v2 = 0;
            Acc.GetError(&code, &v1, &v2, nullptr, nullptr);
            if (!PostFieldbusError(code, v1, v2, 0, nullptr)) break;
        }

        const int64_t t5 = ZRFtick();
        lastCycleTime = static_cast<int32_t>(t5 - t0);
        if (lastCycleTime > maxCycleTime) maxCycleTime = lastCycleTime;
        const int32_t sdoWrites = Acc.sdoWrite.count.load(), sdoReads = Acc.sdoRead.count.load();
        sdoWrittenTotal += sdoWrites;
        sdoBytesWrittenTotal += Acc.sdoWrite.bytes.load();
        sdoReadTotal += sdoReads;
        sdoBytesReadTotal += Acc.sdoRead.bytes.load();
        ++windowCycles;

        // windowCycles is at least 1 here because it was just incremented, so the divisions cannot
        // be by zero.
        if (t5 - windowStart > windowTicks) {
            slowPercent = (slowCycles - slowAtWindow) * 100 / windowCycles;
            fastPercent = (fastCycles - fastAtWindow) * 100 / windowCycles;
            // Milliseconds per cycle. 1000 cycles over 100,010,000 ticks gives 100,010,000 * 1000
            // / 1000 = 100,010,000, divided by 10,000,000: 10.001 ms.
            averageCycle =
                static_cast<float>(static_cast<double>((t5 - windowStart) * 1000 / windowCycles) / F);
            if (averageCycle > maxAverageCycle) maxAverageCycle = averageCycle;
            sdoWrittenWindow = sdoWrittenTotal - sdoWAtWindow;
            sdoReadWindow = sdoReadTotal - sdoRAtWindow;
            const int32_t tx = Acc.txSent.load(), rx = Acc.rxSerial.load();
            pdoSentWindow = tx - txAtWindow;
            pdoReceivedWindow = rx - rxAtWindow;
            plcSentWindow = Acc.plcTxSent - plcTxAtWindow;
            plcReceivedWindow = Acc.plcRxUpdates.load() - plcRxAtWindow;
            for (int i = 0; i < kDrivers && drivers[i] != nullptr; ++i) {
                ACC_DEV* dev = drivers[i]->device;
                if (dev == nullptr) continue;
                const int32_t dtx = dev->txCount.load(), drx = dev->rxCount.load();
                // Every device's marks move on, including those of drivers past the first 64 that
                // have no slot.
                if (i < kStatDrivers) {  // later drivers have no statistics slot
                    driverPdoSent[i] = dtx - dev->txAtWindow;
                    driverPdoReceived[i] = drx - dev->rxAtWindow;
                }
                dev->txAtWindow = dtx;
                dev->rxAtWindow = drx;
            }
            slowAtWindow = slowCycles;
            fastAtWindow = fastCycles;
            sdoWAtWindow = sdoWrittenTotal;
            sdoRAtWindow = sdoReadTotal;
            txAtWindow = tx;
            rxAtWindow = rx;
            plcTxAtWindow = Acc.plcTxSent;
            plcRxAtWindow = Acc.plcRxUpdates.load();
            windowStart = t5;
            windowCycles = 0;
        }

        // A cycle is slow when it took longer than the period. lateWakes counts slow cycles whose
        // wait alone exceeded the period. The log is written only when the time outside SDO
        // transfers still exceeds the period.
        if (lastCycleTime > periodTicks) {
            ++slowCycles;
            if (t1 - t0 > periodTicks) ++lateWakes;
            const int32_t readTime = Acc.sdoRead.time.load(), writeTime = Acc.sdoWrite.time.load();
            if (lastCycleTime - readTime - writeTime > periodTicks) {
                ZRFmcLog(logChannel, "Cycle Abs:%dms, MxAbs:%dms, Avg:%.1fms, MxAvg:%.1fms, SC:%d FL:%d",
                         static_cast<int>(lastCycleTime * 1000 / F),
                         static_cast<int>(maxCycleTime * 1000 / F), averageCycle, maxAverageCycle, slowCycles,
                         fastCycles);
                if (sdoWrites != 0 || sdoReads != 0)
                    ZRFmcLog(logChannel, "TxSdo: %d=%dms, RxSdo: %d=%dms", sdoWrites,
                             static_cast<int>(writeTime * 1000 / F), sdoReads,
                             static_cast<int>(readTime * 1000 / F));
                ZRFmcLog(logChannel, "Slp: %.3f Rcv: %.3f, Rd+Exc: %.3f, Fnc+Wr: %.3f, Send: %.3f",
                         static_cast<float>(ZRFticksToMs(t1 - t0)), static_cast<float>(ZRFticksToMs(t2 - t1)),
                         static_cast<float>(ZRFticksToMs(t3 - t2)), static_cast<float>(ZRFticksToMs(t4 - t3)),
                         static_cast<float>(ZRFticksToMs(t5 - t4)));
            }
        }
    }

    // Reached after Stop or after an uncleared error. The drivers are unloaded and one more PDO
    // send is made before the timer is closed.
    UnloadAll();
    Acc.SendPdos();
    if (timer >= 0) close(timer);
    platform::sleep_ms(kExitPauseMs);
    ZRFmcLog(logChannel, "Automation loop exit OK");
}
