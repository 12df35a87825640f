// PLC: one soft-PLC runtime on this PC, reached through named shared memories; ACC_DEV_PLC:
// one module (node) of it.
//
// Memories: the PC writes transmit PDOs into the command memory
// and reads receive PDOs from the status memory, publishes the module table and a watchdog
// toggle in the info memory, reads the runtime's state from the info-read memory, hands the
// modules' configuration blocks over in the configuration memory and copies the runtime's log
// lines from the log memory.
//
// Life: a PLC is created with its first module (ACC::CreateDevice) and deleted with its last
// (PLC::Release). ACC::ConnectPlc opens the memories and starts the watchdog thread;
// ACC::DisconnectPlc tells the runtime there are no modules, stops the thread and closes the
// memories. Connection state: 0 idle, 1 running; the watchdog thread runs while it is 1.
//
// Threads: the watchdog thread (every 100 ms) writes the info memory and reads the info-read
// and log memories; the loop thread writes the command memory and reads the status memory;
// the runtime works on the same memories from its own process. No locks on the memories: every
// PDO is one aligned 8-byte word, the log entries are handed over by their flag word. The local
// copy of the info-read block is refreshed by the watchdog thread and by the connecting thread
// while it waits for the runtime, so it is only touched under its own lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "machine/acc.h"
#include "platform/os/shared_memory.h"

class ACC_DEV_PLC;

class PLC {
  public:
    static constexpr int kInfoRead = 384;
    static constexpr int kInfo = 268;
    static constexpr int kLogEntries = 100;
    static constexpr int kLogEntry = 208;
    static constexpr int kLog = kLogEntries * kLogEntry;
    static constexpr int kStructureVersion = 7;
    // The info block's module table ends where its flags begin (byte 242), the info-read
    // block's module table where its alive counter is (byte 376).
    static constexpr int kMaxModules = 30;
    static constexpr int kReportedModules = 29;
    static constexpr int kOffsets = 65;
    static constexpr int kAliveTimeoutMs = 2999;
    static constexpr int kWatchdogPassMs = 100;
    static constexpr int kReadyWaitSteps = 60;
    static constexpr const char* kServiceName = "CODESYS Control RTE V3";

    // Connect results.
    static constexpr int kConnecting = 1, kConnected = 2, kServiceNotRunning = 6, kNotAnswering = 7;
    // Memories, in the order they are opened.
    enum MemoryId { InfoRead, Log, Config, Info, Cmd, Status, kMemories };
    static const char* const kMemoryNames[kMemories];

    PLC(const char* name, int number);
    ~PLC();
    PLC(const PLC&) = delete;
    PLC& operator=(const PLC&) = delete;

    int Connect();
    int Reconnect();
    void Disconnect();
    // 0 or the system error; on failure nothing stays open.
    static int OpenSharedMemory(const char* name, size_t size, platform::SharedMemory* memory);
    static int CreateSharedMemory(const char* name, size_t size, platform::SharedMemory* memory);
    static void CloseSharedMemory(platform::SharedMemory* memory);
    bool WriteInfo();
    void WriteConfig();
    int WaitReady();
    int WaitMachineStatus(int minimum);
    bool ReportModules();
    void StartWatchdog();
    void StopWatchdog();
    void RegisterAlarms();
    // Offsets of the modules' PDOs and configuration blocks, and the memories' sizes.
    void ComputeOffsets();
    // Adds a module; false when the info block has no room for it.
    bool AddModule(ACC_DEV_PLC* device);
    // A module's device is destroyed: at the last one the PLC goes (the caller's slot cleared).
    void Release(ACC_DEV_PLC* device);
    // Reads the info-read memory into the local copy.
    void ReadInfoRead();
    // A little-endian word and a byte of the local info-read copy.
    uint16_t InfoReadWord(int at) const;
    uint8_t InfoReadByte(int at) const;
    // One watchdog pass's log copy (also called by tests).
    void CopyLog();

    uint16_t MachineStatus() const;
    uint16_t StructureVersion() const;
    uint8_t* Memory(MemoryId m) { return static_cast<uint8_t*>(memories[m].view); }
    size_t MemorySize(MemoryId m) const { return memories[m].view != nullptr ? memories[m].size : 0; }

    std::atomic<uint16_t> state{0};
    uint8_t info[kInfo] = {};
    char name[32] = {};
    int32_t logPosition = 0;
    int32_t connectResult = 0;
    platform::SharedMemory memories[kMemories];
    std::thread watchdog;
    int32_t modules = 0;
    int32_t number = 0;
    int32_t logChannel = 0;
    int32_t verbosity = 2;
    int32_t txOffsets[kOffsets] = {};
    int32_t rxOffsets[kOffsets] = {};
    int32_t cfgOffsets[kOffsets] = {};
    int32_t configSize = 0;
    std::vector<ACC_DEV_PLC*> moduleList;
    int32_t lastSystemError = 0;
    // Transmit statistics shown by the automation monitor ([0] average, [1] peak, µs) and
    // cleared by its click; nothing measures them yet, so they stay 0.
    int32_t txStatistics[12] = {};

  private:
    void WatchdogThread();
    mutable std::mutex infoReadMutex_;
    uint8_t infoRead_[kInfoRead] = {};  // under infoReadMutex_
    std::mutex stopMutex_;
    std::condition_variable stopWake_;
    bool stopRequest_ = false;
    uint8_t aliveSeen_ = 0;
    int64_t aliveTick_ = 0;
    bool aliveReported_ = false;
};

class ACC_DEV_PLC : public ACC_DEV {
  public:
    // nullptr when the address has no PLC number at its 5th and node number at its 8th
    // character, or the PLC has no room for another module.
    static ACC_DEV_PLC* Create(const char* address);
    ~ACC_DEV_PLC() override;

    bool SendPdos() override;
    bool Stop() override { return true; }
    bool Disconnect() override;
    bool SendSDO(int index, int sub, int size, const void* data) override { return true; }
    void WriteConfig() override;
    int ReadSDO(int index, int sub, int size, void* buffer, bool report) override { return 1; }
    // Takes the direct receive PDOs that changed in the status memory; true when any did (the
    // caller then sets the PDO event, once per cycle: it is a system call).
    bool PollStatus();

    int32_t plcNumber = 0;
    int32_t index = 0;                // within the PLC
    const uint8_t* config = nullptr;  // configuration block, set by the driver (borrowed)
    int32_t configSize = 0;
    PLC* plc = nullptr;

  private:
    ACC_DEV_PLC(const char* address, int plcNumber, int nodeNumber);
};
