// ZRFdrv: base of every machine-control driver, the application logic bound to one field-bus
// device that the automation scheduler runs once per cycle.
//
// Axis command protocol: a command (Torque, Move, Jog, Home) stores its parameters, resets the
// axis's done event and raises the matching flag; the subclass's CycleExecute sees the flag,
// drives the hardware, and when the command ends clears the flag and sets the done event (on
// failure it raises an axis alarm first, whose error code makes every wait return -1). Waits
// look only at done events and error codes.
//
// Threads: commands, waits and binds run on application threads; the cycle operations and
// the copy lists on the loop thread. Flags and parameters are plain bytes and integers, the
// done events carry completion between threads. Binds and I/O-table edits reallocate the lists
// and happen before the loop starts. A driver handed to the error registry must outlive it.
#pragma once

#include <cstdint>

#include "machine/acc.h"
#include "machine/zrf_sync.h"

// Command parameter meaning "keep the stored value".
constexpr int32_t ZRF_KEEP = static_cast<int32_t>(0x80000000u);

struct ZRFdrvAxis {
    static constexpr int32_t kTag = 0x41584953;  // 'AXIS': tells an axis from a driver
    int32_t tag = kTag;
    char name[36] = {};
    ZRFevent* done = nullptr;  // created by the subclass for the axes it drives; the base deletes it
    uint8_t haltRequest = 0;
    uint8_t power = 0, halt = 0, unlockBrake = 0, externalStop = 0;  // outputs
    char statusText[80] = {};
    uint8_t refDone = 0, ready = 0, emergency = 0, fault = 0;  // inputs
    int32_t value = 0;
    int32_t errorCode = 0;
    int32_t errorDetail = 0;
    uint8_t home = 0, negLimit = 0, posLimit = 0, haltInput = 0;  // inputs
    uint8_t torqueMode = 0;
    int32_t torque[3] = {};  // torque parameters 2 to 4
    uint8_t homingMethod = 0;
    int32_t homing[2] = {};  // homing parameters 2 and 3
    int32_t jog[2] = {};
    uint8_t moveMode = 0;
    uint8_t stopMode = 0;  // 0 none, 1 quick stop, 2 stop with deceleration
    int32_t move[3] = {};  // move parameters 1 to 3
    int32_t moveTarget = 0;
    int32_t move4 = 0;
    int32_t stopDeceleration = 0;
};

// A device object of a parameter list (index 0 ends a list).
struct ZRFdrvObjectDesc {
    uint16_t index;
    uint8_t subindex;
    const char* comment;
};

// A device object with the value to write (index 0 ends a list). A comment beginning with '1'
// marks an object whose writing needs a restart of the device.
struct ZRFdrvObjectValue {
    uint16_t index;
    uint8_t subindex;
    uint8_t size;
    int32_t expected;  // read-back expected; 0 = the value
    int32_t value;
    const char* comment;
};

class ZRFdrv {
  public:
    static constexpr int kAxes = 6;
    static constexpr int kObjectLists = 8;
    static constexpr int kMaxWait = 32;

    ZRFdrv();
    virtual ~ZRFdrv();
    ZRFdrv(const ZRFdrv&) = delete;
    ZRFdrv& operator=(const ZRFdrv&) = delete;

    // ---- virtual operations, in their order ----
    virtual int Reserved1() { return 0; }
    virtual int SetParameter(const char* name, const char* value) { return 0; }
    // text: at least 100 characters.
    virtual bool GetVariable(const char* name, char* text, int index) { return false; }
    virtual bool Reserved4() { return true; }
    virtual bool Reserved5() { return true; }
    virtual bool Reserved6() { return true; }
    virtual bool Reserved7() { return false; }
    virtual void BindAxisValue(int axis, int32_t* variable);
    virtual void BindAxisOutput(int axis, const char* name, uint8_t* variable);
    virtual void BindAxisInput(int axis, const char* name, uint8_t* variable);
    virtual void BindDigitalInput(int module, int channel, uint8_t* variable, const char* label);
    virtual void MapDigitalInput(int module, int channel, uint8_t* variable) {}
    virtual void MapDigitalOutput(int module, int channel, uint8_t* variable) {}
    virtual void MapAnalogInput(int module, int channel, int16_t* variable) {}
    virtual void MapAnalogOutput(int module, int channel, int16_t* variable) {}
    virtual int ReadObject(int index, int subindex, int size, void* buffer) { return 0; }
    virtual bool WriteObject(int index, int subindex, int size, const void* data) { return false; }
    virtual void Torque(int axis, int on, int32_t p1, int32_t p2, int32_t p3, int32_t p4);
    virtual bool Move(int axis, int mode, int32_t target, int32_t p1, int32_t p2, int32_t p3, int32_t p4);
    virtual void Jog(int axis, int32_t p1, int32_t p2);
    virtual void Home(int axis, int on, int32_t p1, int32_t p2, int32_t p3);
    virtual void Halt(int axis);
    virtual void Stop(int axis, int32_t deceleration);
    virtual void QuickStop(int axis);
    virtual int GetAxisState(int axis);
    virtual bool IsAxisBusy(int axis);
    virtual bool IsTorqueOn(int axis);
    virtual bool IsMoving(int axis);
    virtual bool IsHoming(int axis);
    virtual void CycleRead() {}
    virtual void CycleExecute() {}
    virtual void CycleWrite() {}
    virtual void unload() {}
    virtual int Init() { return 0; }
    virtual void RaiseAxisAlarm(int axis, int code, int value1, int value2, int value3);
    virtual void RaiseAlarm(int code, int value1, int value2, int value3);

    // ---- signals and I/O ----
    void BindDigitalOutput(int module, int channel, uint8_t* variable, const char* label);
    void BindAnalogInput(int module, int channel, int16_t* variable, const char* label);
    void BindAnalogOutput(int module, int channel, int16_t* variable, const char* label);
    void MapDigitalInputs(int count, int module, int first, int step, uint8_t* variables);
    void MapDigitalOutputs(int count, int module, int first, int step, uint8_t* variables);
    void MapAnalogInputs(int count, int module, int first, int step, int16_t* variables);
    void MapAnalogOutputs(int count, int module, int first, int step, int16_t* variables);
    void MapDigitalInputs(int count, int first, int step, uint8_t* variables) {
        MapDigitalInputs(count, 0, first, step, variables);
    }
    void MapDigitalOutputs(int count, int first, int step, uint8_t* variables) {
        MapDigitalOutputs(count, 0, first, step, variables);
    }
    void MapAnalogInputs(int count, int first, int step, int16_t* variables) {
        MapAnalogInputs(count, 0, first, step, variables);
    }
    void MapAnalogOutputs(int count, int first, int step, int16_t* variables) {
        MapAnalogOutputs(count, 0, first, step, variables);
    }
    // Entries of the copy lists (subclasses' Map operations append with pointers into the
    // device's PDO values).
    void AddDigitalInputCopy(uint8_t* destination, const uint8_t* sourceByte, int bit);
    void AddDigitalOutputCopy(uint8_t* destinationByte, const uint8_t* source, int bit);
    void AddAnalogInputCopy(int16_t* destination, const int16_t* source);
    void AddAnalogOutputCopy(int16_t* destination, const int16_t* source);

    bool SetIOLabel(const char* name, const char* label);
    void SetIOTable(const ACC_IO_ENTRY* table, int lengthBytes);
    void AppendIOTable(const ACC_IO_ENTRY* entries);
    ACC_IO_ENTRY* GetIOTable(int* columns, int* rows);
    // 0 when not found; direction 0 any, 1 transmitted, 2 received.
    uint32_t FindSignal(const char* name, int direction);
    void SetPdoSetting(const char* name, uint32_t value);
    void WatchPdo(int pdo, int shift, int mask, int threshold, int low, int high);
    void SimulatePdo(int kind, int pdo, uint64_t value);

    // ---- waits ----
    // Items: drivers or axes, ended by nullptr (at most 32). -1 when an item's axis has an
    // error code after the wait, 1 when all (any) were done, 0 on timeout.
    static int WaitAll(uint32_t timeoutMs, ...);
    static int WaitAny(uint32_t timeoutMs, ...);
    static int WaitAxes(uint32_t timeoutMs, ZRFdrvAxis* const* axes, int count, bool all);
    static bool WaitAxis(ZRFdrvAxis* axis);
    // Drivers ended by the marker ZRF_END (at most 32): bit i = ready input of the i-th
    // driver's axis 0. AxisReadyMask takes driver, axis pairs.
    static uint32_t ReadyMask(ZRFdrv* first, ...);
    static uint32_t AxisReadyMask(ZRFdrv* first, ...);
    static int JogAndWait(uint32_t timeoutMs, ZRFdrv* driver, int axis, int32_t p1, int32_t p2);
    static int TorqueAndWait(uint32_t timeoutMs, ZRFdrv* driver, int axis, int on, int32_t p1, int32_t p2,
                             int32_t p3, int32_t p4);
    static int MoveAndWait(uint32_t timeoutMs, ZRFdrv* driver, int axis, int mode, int32_t target, int32_t p1,
                           int32_t p2, int32_t p3, int32_t p4);

    // ---- status texts ----
    static const char* GetAxisStatusText(ZRFdrv* driver, int axis, int* code);
    static const char* GetErrorMessage(ZRFdrv* driver);
    static const char* GetWarningMessage(ZRFdrv* driver);

    // ---- objects and parameter files ----
    bool AddObjectList(const ZRFdrvObjectDesc* list, const char* extension);
    bool WriteDeviceObject(int index, int subindex, int size, const void* data, const char* layout);
    bool WriteDeviceValue(int index, int subindex, int size, uint64_t value, const char* layout);
    bool WriteObjects(const ZRFdrvObjectValue* list, bool* restart);
    bool CompareObjects(const ZRFdrvObjectValue* list, bool* mismatch);
    void DumpParameters();
    int LoadParameters(const char* path, bool onlyChanged, bool* changed);
    int LoadObjects(const char* path);

    // ---- alarms ----
    void PostAlarm(int code, int value1, int value2, int value3, const char* message);
    static bool PostAxisAlarm(ZRFdrv* driver, int axis, int code, int value1, int value2, int value3,
                              const char* message);

    void AddRef() { ++refCount; }

    // ---- fields ----
    struct ObjectList {
        const ZRFdrvObjectDesc* list;
        const char* extension;
    };
    struct AxisCommand {
        uint8_t jog, move, torque, homing;
    };
    template <typename D, typename S>
    struct Copy {
        D* destination;
        S* source;
        int32_t bit;
    };
    template <typename T>
    struct List {
        T* items = nullptr;  // grown by one entry per addition (realloc)
        int32_t count = 0;
    };

    ACC_DEV* device = nullptr;
    ObjectList objectLists[kObjectLists] = {};
    char name[32] = {};
    char version[128] = {};
    int32_t unit = 0;
    ZRFdrvAxis axes[kAxes];
    ZRFdrvAxis* axis[kAxes];
    uint8_t logChannel = 0;
    int8_t debugLevel = 0;  // 0 to 7
    AxisCommand commands[kAxes] = {};
    List<Copy<int32_t, const int32_t>> axisValues;  // variable = axis value
    List<Copy<int16_t, const int16_t>> analogIn;
    List<Copy<int16_t, const int16_t>> analogOut;
    List<Copy<uint8_t, const uint8_t>> digitalIn;    // destination = (source >> bit) & 1
    List<Copy<uint8_t, const uint8_t>> digitalOut;   // destination's bit = source != 0
    List<Copy<uint8_t, const uint8_t>> axisOutputs;  // axis signal = variable
    List<Copy<uint8_t, const uint8_t>> axisInputs;   // variable = axis signal
    int32_t refCount = 1;

  private:
    template <typename T>
    static void Append(List<T>* list, const T& item);
    ZRFdrvAxis* AxisAt(int index) { return index >= 0 && index < kAxes ? &axes[index] : nullptr; }
    bool BindIO(const char* kind, int module, int channel, const char* label);
};

// End marker of ZRFdrv::ReadyMask and ZRFdrv::AxisReadyMask.
inline ZRFdrv* const ZRF_END = reinterpret_cast<ZRFdrv*>(static_cast<intptr_t>(-1));
