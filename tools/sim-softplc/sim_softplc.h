// A simulated soft-PLC runtime: it works on the same named shared memories as the real runtime.
//
// Every period it writes the info-read block (structure version, runtime version, machine
// status following a ramp, machine error, one module entry per module the PC announced, the
// alive counter), reads the PC's info block (module table, watchdog toggle), and mirrors each
// module's transmit PDOs from the command memory into its receive PDOs in the status memory.
// Tests put log lines into the log ring and stop the alive counter or the answers.
//
// One thread works the memories; the controls are atomics or taken under the mutex. Memories
// the PC creates (info, command, status) are opened when they appear.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace simplc {

// Byte layout of the memories, as the runtime sees it.
constexpr int kInfoReadSize = 384, kInfoSize = 268, kLogEntries = 100, kLogEntrySize = 208;
constexpr int kIrVersion = 0, kIrMajor = 2, kIrMinor = 4, kIrPatch = 6, kIrStatus = 8, kIrError = 10;
constexpr int kIrModules = 24, kIrModuleSize = 12, kIrAlive = 376, kIrMaxModules = 29;
constexpr int kInCount = 0, kInModules = 2, kInModuleSize = 8, kInMachineType = 242, kInWatchdog = 245,
              kInSimulation = 246, kInVariant = 264;

struct Settings {
    uint16_t structureVersion = 7;
    uint16_t major = 3, minor = 5, patch = 19;
    // Machine status by time since the start: {status, from ms}, in order. The usual start: 0 (no
    // program), 2 (field bus starting), 4 (running).
    std::vector<std::pair<uint16_t, int>> ramp = {{0, 0}, {2, 20}, {4, 40}};
    uint16_t machineError = 0;
    int periodMs = 5;
};

class SoftPlcSim {
  public:
    explicit SoftPlcSim(Settings settings = {});
    ~SoftPlcSim();
    SoftPlcSim(const SoftPlcSim&) = delete;
    SoftPlcSim& operator=(const SoftPlcSim&) = delete;

    // Creates the info-read and log memories and starts the thread; false when a memory
    // cannot be made.
    bool Start();
    void Stop();

    void SetAnswering(bool on) { answering_ = on; }           // off: the info-read block stays 0
    void SetAlive(bool on) { alive_ = on; }                   // off: the alive counter stops
    void SetMirror(bool on) { mirror_ = on; }                 // off: status is not written
    void SetStatus(int status) { statusOverride_ = status; }  // -1: follow the ramp
    void SetStructureVersion(uint16_t v) { version_ = v; }
    // Writes lines into the log ring from the entry position on (flag set, text from byte 8).
    void WriteLog(int position, const std::vector<std::string>& lines);
    // Entries whose flag is still set.
    int PendingLog() const;

    int WatchdogToggles() const { return toggles_.load(); }
    int ModuleCount() const { return moduleCount_.load(); }
    bool InfoSeen() const { return infoSeen_.load(); }
    std::vector<uint8_t> InfoSnapshot() const;
    uint64_t Mirrored() const { return mirrored_.load(); }
    // The transmit PDO the PC wrote for a module (its index in the module table), 0 if none.
    uint64_t Command(int module, int pdo) const;

    // Removes the six memory names of the current prefix.
    static void RemoveMemories();

  private:
    struct Mapping {
        int fd = -1;
        uint8_t* view = nullptr;
        size_t size = 0;
    };
    static bool Map(const char* name, size_t size, bool create, Mapping* m);
    static void Unmap(Mapping* m);
    void Run();
    void Pass(int64_t elapsedMs);

    Settings settings_;
    std::atomic<bool> running_{false};
    std::atomic<bool> answering_{true}, alive_{true}, mirror_{true};
    std::atomic<int> statusOverride_{-1};
    std::atomic<uint16_t> version_;
    std::atomic<int> toggles_{0}, moduleCount_{0};
    std::atomic<bool> infoSeen_{false};
    std::atomic<uint64_t> mirrored_{0};
    uint8_t aliveCounter_ = 0;
    int lastToggle_ = -1;
    mutable std::mutex mutex_;  // the mappings and the info snapshot
    Mapping infoRead_, log_, info_, cmd_, status_;
    std::vector<uint8_t> infoSnapshot_;
    std::thread thread_;
};

}  // namespace simplc
