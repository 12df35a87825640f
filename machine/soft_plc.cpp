// The soft PLC over shared memories (design notes in soft_plc.h).
#include "machine/soft_plc.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "corelib/system/service_manager.h"
#include "frameworklib/app/zrf_app.h"
#include "machine/zrf_drv.h"
#include "machine/zrf_machine_internal.h"
#include "machine/zrf_sync.h"
#include "platform/os/clock.h"

namespace {

// Info-read block (runtime to PC), little-endian.
constexpr int kIrVersion = 0, kIrMajor = 2, kIrMinor = 4, kIrPatch = 6, kIrStatus = 8, kIrError = 10;
// Offsets in the info-read block. Module entries of 12 bytes start at byte 24: ReportModules
// compares byte 2 of each with the node and takes byte 3 as its state. The watchdog watches the
// byte at 376 for change.
constexpr int kIrModules = 24, kIrModuleSize = 12, kIrAlive = 376;
// Info block (PC to runtime).
constexpr int kInCount = 0, kInModules = 2, kInModuleSize = 8;
// Offsets in the info block. The module count is at 0, with 8-byte module entries from 2: byte 0
// is set to 1, byte 1 is the node, then come 16-bit transmit, receive and config offsets. The
// machine type, the toggled watchdog byte, the simulation flag and the 16-bit variant sit at these
// offsets.
constexpr int kInMachineType = 242, kInWatchdog = 245, kInSimulation = 246, kInVariant = 264;
// Written as the machine type when the application has the -ibrida switch; 0 is written otherwise.
constexpr uint8_t kHybridMachine = 17;
// Log entry: flag word, text from byte 8.
constexpr int kLogText = 8;

// Passed as the error source for errors 470, 471 and 483.
constexpr int kSource = 4;  // error source of the soft PLC
// Pauses between connect attempts: the shorter follows a service found not running, the longer any
// other failure.
constexpr int kServiceRetryMs = 2000, kAnswerRetryMs = 4000;
// The time the runtime is given after the service check and again before WaitReady, before the
// info-read block is read.
constexpr int kAnswerWaitMs = 100;
// Slot 0 can hold a PLC object, but ConnectPlc leaves it out.
constexpr int kFirstSlot = 1;  // PLC slots 1 to 3 are connected

// The PLCs the last ConnectPlc selected; DisconnectPlc walks it, and a PLC removes itself on
// deletion so the list does not keep a deleted one.
std::vector<PLC*> inUse;

// Little-endian: bytes 0x34, 0x12 read as 0x1234.
uint16_t Get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
// Low byte first; bits above 16 are dropped, so 0x12345 stores 0x45, 0x23.
void Put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
// Reads a whole 64-bit PDO in one atomic acquire load; atomic_ref requires p to be 8-byte aligned,
// which offsets in multiples of 8 keep when the memory itself starts aligned.
uint64_t Load64(const uint8_t* p) {
    return std::atomic_ref<const uint64_t>(*reinterpret_cast<const uint64_t*>(p))
        .load(std::memory_order_acquire);
}
// The matching release store, writing a whole PDO at once.
void Store64(uint8_t* p, uint64_t v) {
    std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(p)).store(v, std::memory_order_release);
}
// Copies between a memory another process writes and a local buffer, byte by byte (no torn
// word matters for these blocks; the bytes are read once).
void CopyIn(uint8_t* to, const volatile uint8_t* from, size_t n) {
    for (size_t i = 0; i < n; ++i) to[i] = from[i];
}
void CopyOut(volatile uint8_t* to, const uint8_t* from, size_t n) {
    for (size_t i = 0; i < n; ++i) to[i] = from[i];
}

// False when no application exists.
bool Switch(const char* text) {
    return theApp != nullptr && theApp->HasSwitch(text);
}

}  // namespace

// Looked up with the same identifier that indexes memories, as ConnectPlc does.
const char* const PLC::kMemoryNames[kMemories] = {"_CODESYS_SM_InfoWyRead", "_CODESYS_SM_PlcLog",
                                                  "_CODESYS_SM_Config",     "_CODESYS_SM_Info",
                                                  "_CODESYS_SM_Cmd",        "_CODESYS_SM_Status"};

// ---- PLC ----

PLC::PLC(const char* plcName, int plcNumber) : number(plcNumber) {
    std::snprintf(name, sizeof(name), "%s", plcName != nullptr ? plcName : "");
    char channel[16];
    // The log channel is PLC[n] for PLC number n, so each PLC logs separately.
    std::snprintf(channel, sizeof(channel), "PLC[%d]", number);
    logChannel = ZRFmcChannel(channel);
    RegisterAlarms();
}

PLC::~PLC() {
    // State goes to 0 before the watchdog is stopped, so its loop also ends by its own condition.
    // The memories are unmapped only after the thread that reads them has joined. The PLC then
    // leaves inUse so DisconnectPlc does not reach it.
    state = 0;
    StopWatchdog();
    for (platform::SharedMemory& m : memories) CloseSharedMemory(&m);
    std::erase(inUse, this);
}

// Error 470 is registered twice: once with the kServiceNotRunning sub-code and once in the form
// without a sub-code. The watchdog raises 471; ConnectPlc raises 470 and 483.
void PLC::RegisterAlarms() {
    ZRFapp* app = theApp;
    if (app == nullptr) return;
    app->RegisterError(470, number, kServiceNotRunning, "<PLC connection failed>|PLC service not in run", 18);
    app->RegisterError(470, number, "<PLC connection failed>|Connect error code=$2", 18);
    app->RegisterError(471, number, "<PLC connection LOST>|Plc:$1, nAdsState:$2", 18);
    app->RegisterError(472, number, "<PLC not ready>", 1042);
    app->RegisterError(473, number, "<EtherCAT general failure>", 18);
    app->RegisterError(474, number, "<SharedMemory general failure>", 18);
    app->RegisterError(475, number, "<Unknown PLC error>", 18);
    app->RegisterError(476, number, "<EtherCAT: device not connected>", 18);
    app->RegisterError(477, number, "SHM|<PDO write failure> Errcode:$2, Plc:$1", 18);
    app->RegisterError(478, number, "SHM|<PDO read failure> Errcode:$2, Plc:$1", 18);
    app->RegisterError(479, number, "SHM|<sDO write failure> Errcode:$2, Plc:$1", 18);
    app->RegisterError(480, number, "SHM|<sDO read failure> Errcode:$2, Plc:$1", 18);
    app->RegisterError(482, number, "SHM|<ShmInfo write failure> Errcode:$2, Plc:$1", 18);
    app->RegisterError(483, number, "SHM|<ShmInfo wrong info structure version>", 50);
}

int PLC::OpenSharedMemory(const char* memoryName, size_t size, platform::SharedMemory* memory) {
    return platform::shm_map(memoryName, size, true, memory);
}

// Opening and creating map the memory with the same call and the same flag.
int PLC::CreateSharedMemory(const char* memoryName, size_t size, platform::SharedMemory* memory) {
    return platform::shm_map(memoryName, size, true, memory);
}

void PLC::CloseSharedMemory(platform::SharedMemory* memory) {
    platform::shm_unmap(memory);
}

// The lock is needed because the watchdog thread refreshes infoRead_ while other threads read it.
// Reading both bytes under the lock keeps a word from mixing two refreshes.
uint16_t PLC::InfoReadWord(int at) const {
    std::lock_guard lock(infoReadMutex_);
    return Get16(infoRead_ + at);
}
uint8_t PLC::InfoReadByte(int at) const {
    std::lock_guard lock(infoReadMutex_);
    return infoRead_[at];
}
// Status and version come from the local copy, so they are only as new as the last ReadInfoRead.
uint16_t PLC::MachineStatus() const {
    return InfoReadWord(kIrStatus);
}
uint16_t PLC::StructureVersion() const {
    return InfoReadWord(kIrVersion);
}

// Refreshes the whole local copy in one locked step. With the memory unmapped, the copy keeps its
// earlier values.
void PLC::ReadInfoRead() {
    std::lock_guard lock(infoReadMutex_);
    if (uint8_t* m = Memory(InfoRead)) CopyIn(infoRead_, m, kInfoRead);
}

// The version in the shared block is zeroed first, so a nonzero version read after the wait can
// only come from the runtime having written it since.
int PLC::Connect() {
    {
        std::lock_guard lock(infoReadMutex_);
        Put16(infoRead_ + kIrVersion, 0);
        if (uint8_t* m = Memory(InfoRead)) CopyOut(m, infoRead_, kInfoRead);
    }
    // Anything but a successful query with status value 4 ends the attempt as kServiceNotRunning,
    // without waiting.
    zr::system::ServiceManager<zr::DWORD> service(kServiceName, "");
    const auto status = service.status();
    if (status.status != 0 || status.value != 4) return kServiceNotRunning;
    platform::sleep_ms(kAnswerWaitMs);
    ReadInfoRead();
    if (StructureVersion() == 0) return kNotAnswering;
    ZRFmcLog(logChannel, "PLC::Connect() ok: PLC detected");
    // State 1 is what the watchdog loop runs on and what ConnectPlc checks before starting it.
    state = 1;
    return kConnected;
}

// Offsets are recomputed only after a successful connect, so a failed one leaves the previous
// layout.
int PLC::Reconnect() {
    const int r = Connect();
    if (r == kConnected) ComputeOffsets();
    return r;
}

// Only the state changes: the watchdog loop ends at its next check, and the memories stay mapped.
void PLC::Disconnect() {
    state = 0;
    ZRFmcLog(logChannel, "Disconnect");
}

// Prefix sums over the modules: each entry is where a module's block starts, and the next entry is
// where it ends. Two modules with 2 and 3 transmit PDOs give txOffsets 0, 16, 40. Config sizes 10
// and 6 give cfgOffsets 0, 10, 16 and configSize 16. At most kOffsets - 1 modules are counted, so
// i + 1 stays inside the arrays.
void PLC::ComputeOffsets() {
    int32_t config = 0;
    const int n = std::min<int>(static_cast<int>(moduleList.size()), kOffsets - 1);
    txOffsets[0] = rxOffsets[0] = 0;
    for (int i = 0; i < n; ++i) {
        const ACC_DEV_PLC* d = moduleList[i];
        txOffsets[i + 1] = txOffsets[i] + 8 * d->txPdos;
        rxOffsets[i + 1] = rxOffsets[i] + 8 * d->rxPdos;
        cfgOffsets[i] = config;
        config += d->configSize;
        ZRFmcLog(logChannel, "Shm dev id:%2d POS Tx:%4d,Rx:%4d,Cfg:%4d", d->node, txOffsets[i], rxOffsets[i],
                 cfgOffsets[i]);
    }
    // The end of the last block is stored too; ConnectPlc sizes the Cmd and Status memories from
    // txOffsets[n] and rxOffsets[n].
    cfgOffsets[n] = config;
    configSize = config;
}

bool PLC::AddModule(ACC_DEV_PLC* device) {
    const int at = static_cast<int>(moduleList.size());
    // A module takes the next free entry; when all kMaxModules are taken it is refused, and
    // ACC_DEV_PLC::Create discards it.
    if (at >= kMaxModules) {
        ZRFmcLog(logChannel, "Module node %d: the PLC has no room for more than %d modules", device->node,
                 kMaxModules);
        return false;
    }
    // Only the local info image changes here; the runtime sees the entry after WriteInfo. The
    // module's index is its entry and selects its offsets in SendPdos and PollStatus.
    uint8_t* e = info + kInModules + at * kInModuleSize;
    e[0] = 1;
    e[1] = device->node;
    device->index = at;
    moduleList.push_back(device);
    modules = at + 1;
    Put16(info + kInCount, static_cast<uint32_t>(modules));
    return true;
}

// Every occurrence of the device is removed, then the table is rebuilt so the entries stay
// contiguous. Removing the first of three modules moves the others to entries 0 and 1 and
// renumbers their index. The offsets are not recomputed here.
void PLC::Release(ACC_DEV_PLC* device) {
    std::erase(moduleList, device);
    modules = static_cast<int32_t>(moduleList.size());
    // The remaining modules close up in the table.
    std::memset(info + kInModules, 0, kMaxModules * kInModuleSize);
    for (int i = 0; i < modules; ++i) {
        uint8_t* e = info + kInModules + i * kInModuleSize;
        e[0] = 1;
        e[1] = moduleList[i]->node;
        moduleList[i]->index = i;
    }
    Put16(info + kInCount, static_cast<uint32_t>(modules));
}

bool PLC::WriteInfo() {
    // The whole local info block is copied; with the Info memory unmapped, nothing is written and
    // only a log line remains.
    uint8_t* m = Memory(Info);
    if (m == nullptr) {
        ZRFmcLog(logChannel, "bytebufferInfo==NULL");
        return false;
    }
    CopyOut(m, info, kInfo);
    return false;
}

// Each module's configuration goes to its offset from ComputeOffsets. A module without
// configuration is skipped, and so is one whose block would pass the end of the mapped memory; the
// others are still written.
void PLC::WriteConfig() {
    uint8_t* m = Memory(Config);
    if (m == nullptr) return;
    const size_t size = MemorySize(Config);
    for (size_t i = 0; i < moduleList.size() && i + 1 < kOffsets; ++i) {
        const ACC_DEV_PLC* d = moduleList[i];
        if (d->config == nullptr || d->configSize <= 0) continue;
        const size_t at = static_cast<size_t>(cfgOffsets[i]);
        if (at + static_cast<size_t>(d->configSize) > size) continue;
        CopyOut(m + at, d->config, static_cast<size_t>(d->configSize));
    }
}

// Polls up to kReadyWaitSteps times, one second apart, until the status exceeds minimum. The
// status returned is the last one read, whether or not it got there.
int PLC::WaitMachineStatus(int minimum) {
    for (int i = 0; i < kReadyWaitSteps; ++i) {
        ReadInfoRead();
        if (MachineStatus() > minimum) break;
        ZRFmcLog(logChannel, "stShmInfoWyRead.MachieStatus > %d.  MachieStatus=%d", minimum, MachineStatus());
        platform::sleep_ms(1000);
    }
    return MachineStatus();
}

// Waits in the same way for a status above 2. Then it writes the configuration and marks every
// module connected before the status is judged.
int PLC::WaitReady() {
    ZRFmcLog(logChannel, "plc[%d] %s, version: %d.%d.%d.  ShmVers:%d", number, name,
             InfoReadWord(kIrMajor), InfoReadWord(kIrMinor), InfoReadWord(kIrPatch),
             StructureVersion());
    for (int i = 0; i < kReadyWaitSteps; ++i) {
        ReadInfoRead();
        if (MachineStatus() > 2) break;
        platform::sleep_ms(1000);
        ZRFmcLog(logChannel, "Waiting Ethercat fieldbus initilizing. MachieStatus=%d", MachineStatus());
    }
    WriteConfig();
    for (ACC_DEV_PLC* d : moduleList)
        std::atomic_ref<uint8_t>(d->connected).store(1, std::memory_order_release);
    const int status = MachineStatus();
    ZRFmcLog(logChannel, ">>>stShmInfoWyRead.MachieStatus=%d, stShmInfoWyRead.MachineError=%d", status,
             InfoReadWord(kIrError));
    // Status 2 or less raises axis alarm 428 and status 3 raises error 400, both returning 8.
    // Status 4 or 5 returns 5, the only value ConnectPlc accepts; any other status returns -1.
    if (status <= 2) {
        ZRFdrv::PostAxisAlarm(nullptr, -1, 428, number, status, 0, nullptr);
        return 8;
    }
    if (status == 3) {
        Acc.SetError(0, 400, 0, number, 0, nullptr);
        return 8;
    }
    if (status == 4 || status == 5) return 5;
    return -1;
}

// Only the first kReportedModules modules have entries in the info-read block; later ones read as
// type 0 and are logged as a mismatch. The result is true in every case.
bool PLC::ReportModules() {
    for (size_t i = 0; i < moduleList.size(); ++i) {
        const ACC_DEV_PLC* d = moduleList[i];
        uint8_t type = 0, moduleState = 0;
        if (i < kReportedModules) {
            type = InfoReadByte(kIrModules + static_cast<int>(i) * kIrModuleSize + 2);
            moduleState = InfoReadByte(kIrModules + static_cast<int>(i) * kIrModuleSize + 3);
        }
        if (type == 0 || type != d->node)
            ZRFmcLog(logChannel, "stShmInfoWyRead.ModulesError[%d].ModuleType=%d,  dev->can.node_id=%d ",
                     static_cast<int>(i), type, d->node);
        ZRFmcLog(logChannel, moduleState != 0 ? "    +------ %s node_id:%d" : "    +--//-- %s node_id:%d",
                 d->name, d->node);
    }
    return true;
}

// The log memory is a ring of kLogEntries entries, where a nonzero flag word marks an entry the
// runtime wrote and no one has copied yet. The walk starts at logPosition, skips empty entries
// until the first full one, then stops at the next empty one.
void PLC::CopyLog() {
    uint8_t* m = Memory(Log);
    if (m == nullptr || MemorySize(Log) < static_cast<size_t>(kLog)) return;
    bool logged = false;
    int at = logPosition;
    // Take logPosition 5 with entry 5 empty, 6 and 7 full and 8 empty. Entry 5 is skipped, 6 and 7
    // are logged and cleared, and the walk stops at 8, which becomes logPosition. After a full
    // circle of logged entries, the position is back at its start.
    for (int walked = 0; walked < kLogEntries; ++walked, at = (at + 1) % kLogEntries) {
        uint8_t* e = m + at * kLogEntry;
        auto flag = std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(e));
        if (flag.load(std::memory_order_acquire) == 0) {
            if (logged) break;
            continue;
        }
        // The runtime's text may lack its terminator: at most the entry's room is taken.
        char text[kLogEntry - kLogText + 1];
        CopyIn(reinterpret_cast<uint8_t*>(text), e + kLogText, kLogEntry - kLogText);
        text[kLogEntry - kLogText] = 0;
        ZRFmcLog(logChannel, "%s", text);
        // Cleared only after the text was copied, with release order, so the runtime can reuse the
        // entry only once its text was taken.
        flag.store(0, std::memory_order_release);
        logged = true;
    }
    if (logged) logPosition = at;
}

// Any running watchdog is joined first, so at most one thread runs per PLC. The alive baseline is
// taken now, so the time-out counts from the start.
void PLC::StartWatchdog() {
    StopWatchdog();
    {
        std::lock_guard lock(stopMutex_);
        stopRequest_ = false;
    }
    aliveSeen_ = InfoReadByte(kIrAlive);
    aliveTick_ = ZRFtick();
    aliveReported_ = false;
    watchdog = std::thread(&PLC::WatchdogThread, this);
}

// The flag is set under the mutex before the notify, so a thread between its check and its wait
// cannot miss it. With no thread running, only the flag is set.
void PLC::StopWatchdog() {
    {
        std::lock_guard lock(stopMutex_);
        stopRequest_ = true;
    }
    stopWake_.notify_all();
    if (watchdog.joinable()) watchdog.join();
}

void PLC::WatchdogThread() {
    ZRFmcLog(logChannel, "WdcThreadMetodo started");
    // Runs while state is 1. Each pass waits kWatchdogPassMs or until a stop request, which ends
    // the thread at once.
    for (int pass = 1; state.load() == 1; ++pass) {
        {
            std::unique_lock lock(stopMutex_);
            stopWake_.wait_for(lock, std::chrono::milliseconds(kWatchdogPassMs),
                               [&] { return stopRequest_; });
            if (stopRequest_) break;
        }
        // Every third pass toggles the watchdog byte between 0 and 1 and writes the info block,
        // then reads the alive counter back.
        if (pass % 3 == 0) {
            info[kInWatchdog] = info[kInWatchdog] != 0 ? 0 : 1;
            WriteInfo();
            ReadInfoRead();
            const uint8_t alive = InfoReadByte(kIrAlive);
            const int64_t now = ZRFtick();
            // A changed counter resets the time-out. An unchanged one past kAliveTimeoutMs raises
            // 471 once, and again only after the counter has moved and stalled anew.
            if (alive != aliveSeen_) {
                aliveSeen_ = alive;
                aliveTick_ = now;
                aliveReported_ = false;
            } else if (!aliveReported_ &&
                       now - aliveTick_ > static_cast<int64_t>(kAliveTimeoutMs) * ZRF_TICK_FREQUENCY / 1000) {
                Acc.SetError(kSource, 471, number, state.load(), 0, nullptr);
                aliveReported_ = true;
            }
        }
        // The runtime's log is copied on every pass.
        CopyLog();
    }
    ZRFmcLog(logChannel, "nShmConnesso non più SHMSTATE_RUN.  WdcThreadMetodo exit");
}

// ---- the module device ----

ACC_DEV_PLC* ACC_DEV_PLC::Create(const char* address) {
    // The address needs at least 8 characters. Its fifth character gives the PLC number, 0 to
    // kPlcs - 1, and its eighth the node, 0 to 9. Any other text gives nullptr.
    if (address == nullptr || std::strlen(address) < 8) return nullptr;
    const char p = address[4], n = address[7];
    if (p < '0' || p >= '0' + ACC::kPlcs || n < '0' || n > '9') return nullptr;
    const int plcNumber = p - '0';
    // The first module of a PLC number creates that PLC's object, and later modules of the same
    // number join it.
    PLC*& slot = Acc.plcBoards[plcNumber];
    const bool created = slot == nullptr;
    if (created) slot = new PLC("softplc", plcNumber);
    auto* d = new ACC_DEV_PLC(address, plcNumber, n - '0');
    d->plc = slot;
    // On refusal, plc is cleared before the device is deleted, so its destructor does not release
    // it. A PLC created just for this device is deleted again, leaving the slot empty.
    if (!slot->AddModule(d)) {
        d->plc = nullptr;
        delete d;
        if (created) {
            delete slot;
            slot = nullptr;
        }
        return nullptr;
    }
    return d;
}

ACC_DEV_PLC::ACC_DEV_PLC(const char* address, int plc, int nodeNumber) : ACC_DEV(address) {
    kind = ACC_TYPE_PLC;
    board = static_cast<uint8_t>(plc);
    line = 0;
    node = static_cast<uint8_t>(nodeNumber);
    plcNumber = plc;
}

ACC_DEV_PLC::~ACC_DEV_PLC() {
    // A device whose creation failed has no PLC and does nothing here. The last module to go
    // deletes the PLC and clears every slot that held it.
    if (plc == nullptr) return;
    plc->Release(this);
    if (plc->modules == 0) {
        for (PLC*& slot : Acc.plcBoards)
            if (slot == plc) slot = nullptr;
        delete plc;
    }
}

bool ACC_DEV_PLC::Disconnect() {
    // Stored atomically with release order, as WaitReady sets it to 1.
    std::atomic_ref<uint8_t>(connected).store(0, std::memory_order_release);
    return true;
}

void ACC_DEV_PLC::WriteConfig() {
    if (plc != nullptr) plc->WriteConfig();
}

// Each changed transmit PDO n is stored in the Cmd memory at the module's transmit offset plus
// 8·n; with txOffsets[1] 16, module 1's PDO 2 goes to byte 32. A change is taken but not written
// when the memory is unmapped or the write would pass its end. The result is true in every case.
bool ACC_DEV_PLC::SendPdos() {
    uint8_t* m = plc != nullptr ? plc->Memory(PLC::Cmd) : nullptr;
    const size_t size = plc != nullptr ? plc->MemorySize(PLC::Cmd) : 0;
    const size_t base =
        index < PLC::kOffsets ? static_cast<size_t>(plc != nullptr ? plc->txOffsets[index] : 0) : 0;
    for (int n = 0; n < txPdos; ++n) {
        uint64_t v = 0;
        if (!TakeTxChange(n, &v)) continue;
        const size_t at = base + 8 * static_cast<size_t>(n);
        if (m != nullptr && at + 8 <= size) Store64(m + at, v);
    }
    return true;
}

bool ACC_DEV_PLC::PollStatus() {
    const uint8_t* m = plc != nullptr ? plc->Memory(PLC::Status) : nullptr;
    // An unmapped Status memory, or an index without an offset entry, reports no change.
    if (m == nullptr || index >= PLC::kOffsets - 1) return false;
    const size_t size = plc->MemorySize(PLC::Status);
    const size_t base = static_cast<size_t>(plc->rxOffsets[index]);
    bool any = false;
    // Only direct receive PDOs are read, and the walk stops at the first PDO past the memory's
    // end. A PDO whose value differs from the last one seen is stored and counted in plcRxUpdates;
    // the result says whether any changed.
    for (int n = 0; n < rxPdos; ++n) {
        ACC_PDO& p = rx[n];
        if (!(p.flags & ACC_PDO_DIRECT)) continue;
        const size_t at = base + 8 * static_cast<size_t>(n);
        if (at + 8 > size) break;
        const uint64_t v = Load64(m + at);
        if (v == p.value) continue;
        p.value = v;
        any = true;
        Acc.plcRxUpdates.fetch_add(1, std::memory_order_relaxed);
    }
    if (logRx && any)
        ZRFmcLog(logChannel, "RxPDO= 0x%016llX 0x%016llX 0x%016llX 0x%016llX 0x%016llX",
                 static_cast<unsigned long long>(rx[0].value), static_cast<unsigned long long>(rx[1].value),
                 static_cast<unsigned long long>(rx[2].value), static_cast<unsigned long long>(rx[3].value),
                 static_cast<unsigned long long>(rx[4].value));
    return any;
}

// ---- the manager's soft-PLC connect and disconnect ----

bool ACC::ConnectPlc() {
    // Only slots 1 and up that hold a PLC object are taken. An empty selection succeeds without
    // touching any memory.
    inUse.clear();
    for (int slot = 0; slot < kPlcs; ++slot) {
        if (plcBoards[slot] == nullptr) continue;
        if (slot < kFirstSlot) {
            ZRFmcLog(LogChannel(),
                     "plc_boards[%d]: PLC number 0 is not connected; its modules stay off the bus", slot);
            continue;
        }
        inUse.push_back(plcBoards[slot]);
    }
    if (inUse.empty()) return true;
    const int lc = LogChannel();
    // Every selected PLC gets the simulation flag before any of them is connected.
    for (PLC* plc : inUse) plc->info[kInSimulation] = theApp != nullptr && theApp->PlcSimulation ? 1 : 0;

    for (PLC* plc : inUse) {
        const int slot = plc->number;
        int result = 0;
        // There are connectRetries + 1 attempts: with 2, up to three attempts and two pauses. Each
        // attempt remaps the info-read memory and zeroes it before Connect. A success computes the
        // offsets that the later memory sizes depend on.
        for (int retry = 0; retry <= connectRetries; ++retry) {
            PLC::CloseSharedMemory(&plc->memories[PLC::InfoRead]);
            const int e = PLC::OpenSharedMemory(PLC::kMemoryNames[PLC::InfoRead], PLC::kInfoRead,
                                                &plc->memories[PLC::InfoRead]);
            if (e != 0) {
                plc->lastSystemError = e;
                ZRFmcLog(lc, "plc_boards[%d] CreateSM( WyRead ) returns 0x%X (%d), retry=%d", slot, e, e,
                         retry);
                result = PLC::kNotAnswering;
            } else {
                std::memset(plc->Memory(PLC::InfoRead), 0, PLC::kInfoRead);
                result = PLC::kConnecting;
                result = plc->Connect();
                if (result == PLC::kConnected) {
                    plc->ComputeOffsets();
                    break;
                }
            }
            plc->connectResult = result;
            ZRFmcLog(lc, "plc_boards[%d] returns 0x%X (%d) , retry=%d", slot, result, result, retry);
            if (retry < connectRetries)
                platform::sleep_ms(result == PLC::kServiceNotRunning ? kServiceRetryMs : kAnswerRetryMs);
        }
        plc->connectResult = result;
        // A PLC that never connects raises 470 with its last result and system error, and
        // ConnectPlc ends; the PLCs after it are not tried.
        if (result != PLC::kConnected) {
            SetError(kSource, 470, slot, result, plc->lastSystemError, nullptr);
            return false;
        }

        // The sizes come from ComputeOffsets. Config is the total of the module configurations;
        // Cmd and Status are the total transmit and receive PDO bytes. Two modules with 2 and 3
        // transmit PDOs get a 40-byte Cmd memory.
        struct {
            PLC::MemoryId memory;
            size_t size;
            bool clear;
            const char* failure;
        } const opens[] = {
            {PLC::Log, PLC::kLog, true, "plc_boards[%d] CreateSM( WyRead ) returns 0x%X (%d)"},
            {PLC::Config, static_cast<size_t>(plc->configSize), true,
             "plc_boards[%d] LocalSysCreateNamedShm() returns 0x%X (%d)"},
            {PLC::Info, PLC::kInfo, true, "plc_boards[%d] CreateSM( Info ) returns 0x%X (%d)"},
            {PLC::Cmd, static_cast<size_t>(plc->txOffsets[std::min<int>(plc->modules, PLC::kOffsets - 1)]),
             true, "plc_boards[%d] CreateSM( _CODESYS_SM_Cmd ) returns 0x%X (%d)"},
            {PLC::Status, static_cast<size_t>(plc->rxOffsets[std::min<int>(plc->modules, PLC::kOffsets - 1)]),
             true, "plc_boards[%d] CreateSM( _CODESYS_SM_Status ) returns 0x%X (%d)"},
        };
        // A memory that fails to map ends ConnectPlc at once. The system error is kept in
        // lastSystemError and logged, and SetError is not called.
        for (const auto& o : opens) {
            PLC::CloseSharedMemory(&plc->memories[o.memory]);
            const int e =
                PLC::OpenSharedMemory(PLC::kMemoryNames[o.memory], o.size, &plc->memories[o.memory]);
            if (e != 0) {
                plc->lastSystemError = e;
                ZRFmcLog(lc, o.failure, slot, e, e);
                return false;
            }
            // The log memory's first 384 bytes are cleared, the others whole.
            const size_t clear = o.memory == PLC::Log ? PLC::kInfoRead : plc->MemorySize(o.memory);
            std::memset(plc->Memory(o.memory), 0, clear);
        }

        if (theApp != nullptr) {
            char version[32];
            std::snprintf(version, sizeof(version), "%d.%d.%d", plc->InfoReadWord(kIrMajor),
                          plc->InfoReadWord(kIrMinor), plc->InfoReadWord(kIrPatch));
            theApp->SetComponentVersion("PLC SW", version);
        }
        // The info block is completed before it is written: machine type, variant and each
        // module's three offsets, which Put16 stores in their low 16 bits.
        plc->info[kInMachineType] = Switch("-ibrida") ? kHybridMachine : 0;
        Put16(plc->info + kInVariant, static_cast<uint32_t>(theApp != nullptr ? theApp->GetVaveSwitch() : 0));
        for (int i = 0; i < plc->modules && i < PLC::kMaxModules; ++i) {
            uint8_t* e = plc->info + kInModules + i * kInModuleSize;
            Put16(e + 2, static_cast<uint32_t>(plc->txOffsets[i]));
            Put16(e + 4, static_cast<uint32_t>(plc->rxOffsets[i]));
            Put16(e + 6, static_cast<uint32_t>(plc->cfgOffsets[i]));
        }
        // A structure version other than the expected one raises 483, but the connect goes on.
        if (plc->StructureVersion() != PLC::kStructureVersion)
            SetError(kSource, 483, slot, plc->StructureVersion(), 0, nullptr);

        // Waits for any status above 0 before the ready callback and the first write of the info
        // block.
        plc->WaitMachineStatus(0);
        if (plcReady != nullptr) plcReady();
        plc->WriteInfo();
        // The watchdog starts only when the info-read memory is mapped, the PLC is connected and a
        // version was seen.
        if (plc->Memory(PLC::InfoRead) != nullptr && plc->state.load() == 1 && plc->StructureVersion() != 0)
            plc->StartWatchdog();
        platform::sleep_ms(kAnswerWaitMs);
        // WaitReady must return 5, or ConnectPlc fails and the PLCs after this one are not
        // started.
        if (plc->WaitReady() != 5) return false;
    }
    return true;
}

bool ACC::DisconnectPlc() {
    for (PLC* plc : inUse) {
        // The watchdog stops first, so its last write cannot bring the module count back.
        plc->state = 0;
        plc->StopWatchdog();
        Put16(plc->info + kInCount, 0);
        plc->WriteInfo();  // the runtime sees no modules
        ZRFmcLog(plc->logChannel, "Disconnect");
        for (platform::SharedMemory& m : plc->memories) PLC::CloseSharedMemory(&m);
        // The module count stays in the local image for the next connect.
        Put16(plc->info + kInCount, static_cast<uint32_t>(plc->modules));
    }
    // Emptied so a later DisconnectPlc touches no PLC until ConnectPlc selects them again.
    inUse.clear();
    return true;
}
