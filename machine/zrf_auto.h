// ZRFauto: the automation scheduler. One object per process owns the drivers, the user cyclic
// functions and the cyclic loop thread that exchanges process data with the field-bus manager
// and runs every driver once per cycle.
//
// Life: built (instance set) -> drivers and cyclic functions added -> Start (loop thread
// running) -> Stop (running cleared, thread joined, field bus disconnected, devices deleted).
// A fatal field-bus error (419, 420, 421, 427) ends the loop by itself: the drivers are
// unloaded and the lists cleared; running stays set and the thread stays recorded until Stop.
// A Start that fails stops what it had started (loop thread, field bus) before returning false.
//
// Threads: the loop thread alone runs the drivers' cycle operations, the copy lists and the
// cyclic functions. The statistics are plain fields read by monitors without a lock (torn
// reads accepted). Stop must be called from a thread other than the loop thread. The owner
// destroys the scheduler, never its own loop (a driver or cyclic function that wants the
// automation ended asks the owner): the destructor stops and joins the loop, so no loop thread
// outlives its scheduler; destroyed on the loop thread it ends the process with a message.
// Drivers are added, released and unloaded while the loop does not run, or by the loop's own end.
//
// Loop wait: a periodic timerfd (first expiry at once) and, in timer mode 0, the manager's PDO
// eventfd, waited with poll. Ticks are the 10 MHz machine-control ticks (zrf_sync.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

class ZRFdrv;
struct ZRFerror;

class ZRFauto {
  public:
    static constexpr int kDrivers = 128;
    static constexpr int kCallbacks = 128;
    static constexpr int kDebugFlags = 384;
    static constexpr int kStatDrivers = 64;
    static constexpr int kWarmupCycles = 20;  // cyclic functions start with the 21st cycle

    using Callback = void (*)(void* argument);

    ZRFauto();
    virtual ~ZRFauto();
    ZRFauto(const ZRFauto&) = delete;
    ZRFauto& operator=(const ZRFauto&) = delete;

    // ---- virtual operations ----
    virtual bool AcceptAlarm(ZRFerror* error) { return true; }
    virtual void ShowProgress(const char* text) {}
    virtual bool ExtensionHook() { return false; }

    ZRFdrv* AddDriver(ZRFdrv* driver);
    ZRFdrv* GetDriver(int index) { return index >= 0 && index < kDrivers ? drivers[index] : nullptr; }
    // Drops one reference (the driver is destroyed at 0), takes it out of the list (the
    // drivers after it move down, so they keep running) and clears *driver.
    void ReleaseDriver(ZRFdrv** driver);
    void AddCallback(Callback function, void* argument);
    bool Start();
    void Stop();
    void UnloadAll();
    bool SaveDebugFlags();
    bool PostFieldbusError(int code, int value1, int value2, int value3, const char* message);

    // Registers the drive alarm texts 501..518 for any unit and any axis. Uses no member, so
    // start-up calls it without a scheduler.
    static void RegisterDriverAlarms();
    // Registers the field-bus alarm texts (Start does).
    static void RegisterFieldbusAlarms();
    // Progress callback of the field bus: ShowProgress of the instance.
    static void ReportProgress(const char* text);
    // Installs machine control's framework hooks (drive alarm texts, driver names for the
    // error registry, the log page's driver and PID entries, the monitor pages' link). The
    // program calls it before the framework starts.
    static void InstallFrameworkHooks();

    // The one scheduler of the process; none in a program without automation.
    static ZRFauto* instance;

    // ---- fields ----
    int32_t logChannel = 0;
    uint8_t debugFlags[kDebugFlags] = {};
    std::atomic<int32_t> cycleCount{0};
    int32_t slowCycles = 0;
    int32_t slowPercent = 0;
    int32_t period = 0;  // ms; 0 becomes 10 when the loop starts
    int32_t lateWakes = 0;
    int32_t fastCycles = 0;
    int32_t fastPercent = 0;
    int64_t lastCycleTime = 0;
    int64_t maxCycleTime = 0;
    float averageCycle = 0;
    float maxAverageCycle = 0;
    int32_t sdoWrittenTotal = 0, sdoBytesWrittenTotal = 0, sdoWrittenWindow = 0;
    int32_t sdoReadTotal = 0, sdoBytesReadTotal = 0, sdoReadWindow = 0;
    int32_t pdoSentWindow = 0;
    int32_t driverPdoSent[kStatDrivers] = {};
    int32_t pdoReceivedWindow = 0;
    int32_t driverPdoReceived[kStatDrivers] = {};
    int32_t plcSentWindow = 0, plcReceivedWindow = 0;
    int8_t timerMode = 0;
    ZRFdrv* drivers[kDrivers] = {};
    int32_t driverCount = 0;
    std::atomic<bool> running{false};
    std::thread loopThread;
    Callback callbacks[kCallbacks] = {};
    void* callbackArguments[kCallbacks] = {};

    // Timer period (ms) and whether the PDO event also wakes the loop, for a timer mode.
    static void TimerForMode(int8_t mode, int* periodMs, bool* pdoEvent);

  private:
    // Whether the caller is the loop thread. The loop thread records its own id before it
    // runs anything, so it never reads loopThread, which its starter assigns after the start.
    bool OnLoopThread() const {
        return loopId_.load(std::memory_order_acquire) == std::this_thread::get_id();
    }
    std::atomic<std::thread::id> loopId_{};
    static void LoopThread(ZRFauto* self);
    void Loop();
};
