// ACC: the field-bus device manager; ACC_DEV: one field-bus device (a node with up to eight
// receive and eight transmit PDOs of 64 bits and SDO access to its objects).
//
// Threads and ownership:
//   - The one manager `Acc` is a static object. Devices are created by drivers through
//     ACC::CreateDevice and owned by the manager until ACC::RemoveDevices.
//   - The automation loop thread runs ACC::ReceivePdos, ACC::SendPdos and the drivers' SDO
//     calls. A transport's callback thread (one per device) delivers received PDOs through
//     ACC_DEV::DeliverRxPdo: the receive ring is single-producer (that thread) and
//     single-consumer (the loop), its indexes are atomics; direct entries are written and read
//     with atomic 64-bit accesses. A full ring drops the new value, counts it and latches 425:
//     nothing already queued is overwritten.
//   - The error latch keeps the first error until it is cleared (first writer wins, under its
//     own small lock). A fatal CAN error (source 1, codes 419-425) is not acted on in the
//     raising thread: the loop thread's next ACC::ReceivePdos takes the whole field bus down,
//     so no transport is re-entered from its own callback.
//   - The counters the monitors read are atomics or plain words read torn.
//   - The PDO event is an eventfd (auto-reset: reading it clears it); the loop polls it.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

class ZRFdrv;
class UZO_BOARD;
class PLC;

// Device kinds; the manager keeps the OR of the kinds present.
enum ACC_TYPE : uint16_t {
    ACC_TYPE_XAT = 1,     // CAN node on an IXXAT interface ("ixxat_can:")
    ACC_TYPE_UZO = 2,     // CAN node behind a gateway board ("kelpo_uzo:"); also the virtual device
    ACC_TYPE_MODBUS = 4,  // Modbus TCP device ("modbus:")
    ACC_TYPE_PLC = 8,     // soft-PLC device ("shm:")
};

// PDO flag bits.
constexpr uint8_t ACC_PDO_DIRECT = 1;     // the transport writes the entry; the cycle copies changes
constexpr uint8_t ACC_PDO_MASKFORCE = 2;  // (variable AND mask) OR force applied every cycle

// One process-data object of a device.
struct ACC_PDO {
    uint16_t cob = 0;
    uint8_t index = 0;  // 0-based
    uint8_t flags = 0;
    uint64_t value = 0;            // last received or last sent
    uint64_t* variable = nullptr;  // the driver's word (never null once added)
    uint64_t mask = ~uint64_t{0};
    uint64_t force = 0;
    int32_t time = 0;  // receive-PDO serial at arrival
    uint64_t lastLogged = 0;
};

// One entry of a device's I/O name table (kind 0 ends it).
struct ACC_IO_ENTRY {
    int32_t kind;
    const char* name;
};

// One receive PDO waiting in a device's ring.
struct ACC_RING_ENTRY {
    uint8_t index = 0;
    uint64_t value = 0;
    int32_t time = 0;
};

// Timing probe of one receive PDO (debug aid of the transports).
struct ACC_PDO_PROBE {
    int32_t enabled = 0;
    int32_t minimum = 0;  // µs
    int32_t mask = 0;
    int32_t shift = 0;
    int32_t low = 0;
    int32_t high = 0;
    int64_t last = 0;
};

// Last emergency record received.
struct ACC_EMERGENCY {
    uint16_t code = 0;
    uint8_t errorRegister = 0;
    uint8_t data[5] = {};
};

class ACC_DEV {
  public:
    static constexpr int kPdos = 8;
    static constexpr int kRing = 128;  // one slot stays free

    explicit ACC_DEV(const char* address);
    virtual ~ACC_DEV();
    ACC_DEV(const ACC_DEV&) = delete;
    ACC_DEV& operator=(const ACC_DEV&) = delete;

    // Transport operations (the base behaviour in brackets).
    virtual bool SendPdos();  // send the changed transmit PDOs [true]
    virtual void StartNode() {}
    virtual void EnterPreOperational() {}
    virtual bool Stop() { return true; }
    virtual bool Disconnect() { return true; }
    virtual bool SendSDO(int index, int sub, int size, const void* data) = 0;
    virtual void WriteConfig() {}
    // Bytes read, 0 on failure (1 for a disabled device).
    virtual int ReadSDO(int index, int sub, int size, void* buffer, bool report) = 0;
    virtual bool RequestPDO(int n) { return false; }
    virtual int UpdateFirmware(const char* file) { return 0; }

    // Drivers add their PDOs before the loop starts (at most eight of each; more are refused).
    bool AddRxPdo(uint64_t* variable, uint16_t cob, uint8_t flags);
    bool AddTxPdo(uint64_t* variable, uint16_t cob);
    // The framework's update search for "<firmware name>-<n>.mhx"; 0 when none.
    int FindFirmware(std::string* path);
    // The owner's ZRFdrv::Init result turned into an alarm (1 latches 400).
    void ReportInitResult(int code);

    // The receive rule of the CAN and gateway transports (their callback thread): a direct
    // entry takes the value at once, any other PDO goes through the ring. lookup is the value
    // reported with a ring overrun (the node's lookup index), latched with the transport's
    // error source. The receive log flag logs every value, or with changesOnly only a value
    // that differs from the one logged last for that PDO.
    void DeliverRxPdo(int pdoIndex, uint64_t value, int32_t lookup, int source = 0, bool changesOnly = false);
    // Whether the device added that receive PDO (0-based); one it did not is counted in
    // rxUnknown and dropped by the transport.
    bool HasRxPdo(int pdoIndex);
    // The transmit rule for one PDO: the value to send, and whether it changed since the last
    // send (then it is stored as sent).
    bool TakeTxChange(int pdoIndex, uint64_t* value);

    // Whether the device is on the bus. Transport threads clear the connected byte with atomic
    // stores, so every other thread reads it here.
    bool IsConnected() const {
        return std::atomic_ref<const uint8_t>(connected).load(std::memory_order_acquire) != 0;
    }

    // Tells this device from a later one built at the same address (the monitors compare it).
    const uint64_t serial;
    uint8_t enabled = 1;
    uint8_t connected = 0;
    uint16_t kind = 0;
    char name[68] = {};
    ZRFdrv* owner = nullptr;
    char firmware[16] = {};
    uint8_t board = 0, line = 0, node = 0;
    uint8_t nodeOptions = 0;  // bit 2 reset communication, bit 4 guarding, bit 5 heartbeat
    uint8_t booted = 0;
    uint8_t gateway[8] = {};      // marker 14, then one byte per receive PDO (0x80, 0x88 once added)
    int32_t refresh[kPdos] = {};  // per-PDO setting words (ZRFdrv::SetPdoSetting)
    ACC_EMERGENCY emergency;
    std::atomic<int32_t> rxCount{0};
    std::atomic<int32_t> txCount{0};
    uint32_t changed = 0;  // bit n: receive PDO n delivered this cycle
    uint32_t options = 0;  // OR of the receive PDOs' flags
    ACC_RING_ENTRY ring[kRing];
    std::atomic<int32_t> ringWrite{0};
    std::atomic<int32_t> ringRead{0};
    std::atomic<int32_t> ringDropped{0};  // receive PDOs lost to a full ring
    std::atomic<int32_t> rxUnknown{0};    // received PDO numbers the device did not add
    ACC_PDO rx[kPdos];
    ACC_PDO tx[kPdos];
    uint8_t rxPdos = 0, txPdos = 0;
    ACC_PDO_PROBE probes[kPdos];
    bool logTx = false, logRx = false;  // log every transmitted / received PDO
    int32_t logChannel = 0;
    ACC_IO_ENTRY* ioTable = nullptr;  // heap (malloc), owned; kind 0 ends it

    // The scheduler's copies of the PDO counters at its last statistics window.
    int32_t txAtWindow = 0, rxAtWindow = 0;

  private:
    uint64_t txCells_[kPdos] = {};  // variables of transmit PDOs added without one
    bool ringFullLogged_ = false;   // the ring's last entries were logged for this overrun
};

// A device that exists only in the program: every transfer succeeds. Address
// "virtual:" followed by "can0:", "can1:" or "can3:" and the node number.
class ACC_DEV_VIRTUAL : public ACC_DEV {
  public:
    explicit ACC_DEV_VIRTUAL(const char* address);
    bool SendPdos() override { return true; }
    bool Stop() override { return true; }
    bool Disconnect() override {
        connected = 0;
        return true;
    }
    bool SendSDO(int index, int sub, int size, const void* data) override { return true; }
    int ReadSDO(int index, int sub, int size, void* buffer, bool report) override { return size; }
    bool RequestPDO(int n) override { return true; }
};

// One row of ACC::WriteSdoTable (index 0 ends the table).
struct ACC_SDO_ROW {
    uint16_t index;
    uint8_t sub;
    uint8_t size;
    uint8_t skip;
    uint64_t value;
    const char* format;
};

// One mapping row of ACC::ConfigurePdos: 36 bytes, kind 0 ends the table.
struct ACC_PDO_MAP {
    uint16_t kind;        // 1 node receive PDO, 2 node transmit PDO
    uint16_t n;           // 1-based PDO number
    uint32_t objects[8];  // mapped objects, ended by 0
};
static_assert(sizeof(ACC_PDO_MAP) == 36);

// Communication row of ACC::ConfigurePdos: {kind, n, cob, transmission type, inhibit time,
// event time}, kind 0 ends the table.
struct ACC_PDO_COMM {
    int32_t kind, n, cob, transmission, inhibit, event;
};

// A prepared SDO transfer.
class ACC_SDO_REQUEST {
  public:
    static constexpr int kData = 128;
    ACC_SDO_REQUEST() = default;
    ACC_SDO_REQUEST(ACC_DEV* device, int index, int sub, int size, uint8_t kind, void* target = nullptr,
                    int copyLength = 0);
    void SetFormat(const char* text) { format = text; }
    bool Read(void* buffer = nullptr);
    bool Write(const void* data = nullptr);

    ACC_DEV* device = nullptr;
    int32_t index = 0;
    const char* format = nullptr;
    uint8_t sub = 0;
    uint8_t size = 0;
    uint8_t copyLength = 0;
    uint8_t kind = 0;  // 1 read, 2 write
    uint8_t data[kData] = {};
    void* target = nullptr;
};

// Copies between a caller's buffer and SDO data through a byte-order format ('1' one byte,
// '2' two bytes swapped, '4' four bytes reversed; others ignored). Stops at limit bytes.
void ACCreorder(const char* format, const uint8_t* from, uint8_t* to, int limit);

// SDO counters of the current cycle (reset by the scheduler every cycle).
struct ACC_SDO_STATS {
    std::atomic<int32_t> count{0};
    std::atomic<int32_t> time{0};  // ticks
    std::atomic<int32_t> bytes{0};
};

class ACC {
  public:
    static constexpr int kDevices = 64;
    static constexpr int kLookup = 12673;
    static constexpr int kVirtualBase = 6336;
    static constexpr int kBoards = 33;
    static constexpr int kPlcs = 4;

    ACC();
    ~ACC();
    ACC(const ACC&) = delete;
    ACC& operator=(const ACC&) = delete;

    // A device for the first kind prefix found in the address; nullptr when none is found,
    // the kind's transport is not part of this program, or all 64 places are taken.
    ACC_DEV* CreateDevice(const char* name, const char* address, ZRFdrv* owner);
    static ACC_DEV_VIRTUAL* NewVirtualDevice(const char* address);

    bool Connect(void (*progress)(const char* text));
    void Disconnect();
    // The CAN interface's open sequence, its NMT stop before the devices disconnect and the
    // board's release after (acc_dev_xat.cpp).
    bool ConnectXat();
    void StopXat();
    void ReleaseXat();
    // The Modbus TCP PLCs (acc_dev_modbus.cpp) and the soft PLCs (soft_plc.cpp).
    bool ConnectModbus();
    bool DisconnectModbus();
    bool ConnectPlc();
    bool DisconnectPlc();
    void WaitAfterDisconnect();
    // The gateway boards' start-up and shut-down, their scan lists and the cycle's PDO send
    // (uzo_board.cpp).
    bool ConnectUzo();
    bool DisconnectUzo();
    bool FlushUzoPdos();
    void SetScanList(int board, int line, const uint8_t* nodes);
    void RemoveDevices();
    bool ReceivePdos();
    bool SendPdos();
    bool RequestAllPdos();

    void SetError(int source, int code, int value1, int value2, int value3, const char* text);
    bool ClearError();
    // Latches 427 (detail 101) for a board in use whose heartbeat thread ended on a failed
    // write, when the latch is free.
    void RaiseLostHeartbeats();
    // The latched error (code 0: none).
    void GetError(int* code, int* value1, int* value2, int* value3, const char** text);
    int ErrorCode() const { return errorCode_.load(std::memory_order_acquire); }

    void ClearSdoStatistics();
    void SetBoardName(int slot, const char* text);
    void SetPlcReadyCallback(void (*callback)()) { plcReady = callback; }
    bool CanBoardMissing(const char* address);

    bool ConfigurePdos(ACC_DEV* device, const ACC_PDO_COMM* comm, const ACC_PDO_MAP* map);
    int ReadSdo(ACC_DEV* device, int index, int sub, int size, void* buffer, const char* format);
    bool WriteSdo(ACC_DEV* device, int index, int sub, int size, const void* data, const char* format);
    bool WriteSdoValue(ACC_DEV* device, int index, int sub, int size, uint64_t value, const char* format);
    // The rows are written to the device given (index 0 ends them).
    bool WriteSdoTable(ACC_DEV* device, const ACC_SDO_ROW* rows);
    // Counts one SDO transfer in the cycle's statistics.
    void CountSdo(bool write, int bytes, int64_t ticks);

    // The PDO-received event: set by the transports, waited on by the loop (mode 0).
    void SetPdoEvent();
    bool TakePdoEvent();  // true when it was set (and clears it)
    int PdoEventHandle() const { return pdoEvent_; }

    int32_t LogChannel();  // "FieldBus", registered on first use

    void (*plcReady)() = nullptr;
    uint8_t enabledByte = 0;
    uint16_t kindMask = 0;
    ACC_DEV* devs[kDevices] = {};
    int32_t count = 0;
    ACC_DEV* lookup[kLookup] = {};
    int32_t xatBitrate = 0, uzoBitrate = 0, guardTime = 0, lifeTimeFactor = 0;
    uint8_t keepNodes = 0;
    ACC_DEV* plcLookup[kPlcs * 4] = {};
    PLC* plcBoards[kPlcs] = {};  // a soft PLC lives from its first module's creation to its last's release

    // Statistics for the monitors.
    ACC_SDO_STATS sdoRead, sdoWrite;
    std::atomic<int32_t> rxSerial{0};
    std::atomic<int32_t> parseTime{0};  // written by every transport's receiving thread
    std::atomic<int32_t> txSent{0};
    int32_t sendTime = 0;
    std::atomic<int32_t> plcRxUpdates{0};
    int32_t txWhileDisconnected = 0;
    int32_t plcTxSent = 0;

    int32_t connectRetries = 10;
    UZO_BOARD* boards[kBoards] = {};
    std::vector<UZO_BOARD*> boardsInUse;
    uint8_t scanLists[kBoards][2][17] = {};
    uint8_t scanListSet[kBoards][2] = {};
    uint8_t recovery = 0;  // a missing node gets its firmware downloaded once
    char boardNames[kBoards][40] = {};
    char plcNames[kPlcs][40] = {};
    time_t lastDisconnect = 0;
    int64_t lastDisconnectTick = 0;
    int32_t reconnectPauseMs = 3000;  // a connect waits this long after a disconnect
    void (*progress)(const char* text) = nullptr;

  private:
    std::mutex errorMutex_;
    std::atomic<int32_t> errorCode_{0};
    int32_t errorValue1_ = 0, errorValue2_ = 0, errorValue3_ = 0;
    const char* errorText_ = nullptr;
    std::atomic<bool> busDownPending_{false};  // a fatal CAN error waits for the loop thread
    int pdoEvent_ = -1;
    int32_t logChannel_ = 0;
};

extern ACC Acc;

// Fatal latched codes: the manager refuses to clear them, the loop ends on them.
inline bool ACCisFatal(int code) {
    return code == 419 || code == 420 || code == 421 || code == 427;
}
