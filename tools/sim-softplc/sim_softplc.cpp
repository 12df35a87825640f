/*
 * Simulates a soft-PLC runtime over POSIX shared memory. Start creates the info-read and log
 * memories and starts a thread that calls Pass every periodMs. Each pass opens the PC's info,
 * command and status memories once they exist and takes a copy of the info memory. It then fills
 * the info-read memory with version, status, module entries and alive counter, and when mirroring
 * copies changed command words into the status memory. Every member that touches the mappings or
 * the snapshot holds mutex_. Stop joins the thread before unmapping.
 */
#include "tools/sim-softplc/sim_softplc.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/os/shared_memory.h"

namespace simplc {

namespace {

// Only the first two are created here; indices 3 to 5 are opened without creating, and index 2 is
// only unlinked by RemoveMemories.
const char* const kNames[] = {"_CODESYS_SM_InfoWyRead", "_CODESYS_SM_PlcLog", "_CODESYS_SM_Config",
                              "_CODESYS_SM_Info",       "_CODESYS_SM_Cmd",    "_CODESYS_SM_Status"};

// Little-endian 16-bit access, used for every two-byte field of the memories.
uint16_t Get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

SoftPlcSim::SoftPlcSim(Settings settings)
    : settings_(std::move(settings)), version_(settings_.structureVersion) {}

SoftPlcSim::~SoftPlcSim() {
    Stop();
}

// A size of 0 opens an existing memory and maps all of it, and fails if that memory is empty. A
// nonzero size grows a smaller memory with ftruncate. On any failure the descriptor is closed and
// m is left unchanged.
bool SoftPlcSim::Map(const char* name, size_t size, bool create, Mapping* m) {
    const std::string full = platform::shm_full_name(name);
    const int fd = ::shm_open(full.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return false;
    }
    if (size == 0) size = static_cast<size_t>(st.st_size);  // an existing memory: all of it
    if (size == 0 ||
        (static_cast<size_t>(st.st_size) < size && ::ftruncate(fd, static_cast<off_t>(size)) != 0)) {
        ::close(fd);
        return false;
    }
    void* v = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (v == MAP_FAILED) {
        ::close(fd);
        return false;
    }
    m->fd = fd;
    m->view = static_cast<uint8_t*>(v);
    m->size = size;
    return true;
}

void SoftPlcSim::Unmap(Mapping* m) {
    if (m->view != nullptr) ::munmap(m->view, m->size);
    if (m->fd >= 0) ::close(m->fd);
    *m = Mapping{};
}

void SoftPlcSim::RemoveMemories() {
    for (const char* n : kNames) ::shm_unlink(platform::shm_full_name(n).c_str());
}

// When a mapping fails, false is returned without starting the thread; a first mapping that
// succeeded stays mapped until Stop.
bool SoftPlcSim::Start() {
    {
        std::lock_guard lock(mutex_);
        if (!Map(kNames[0], kInfoReadSize, true, &infoRead_) ||
            !Map(kNames[1], kLogEntries * kLogEntrySize, true, &log_))
            return false;
    }
    running_ = true;
    thread_ = std::thread(&SoftPlcSim::Run, this);
    return true;
}

// The thread is joined before mutex_ is taken because Pass locks it; joining while holding the
// lock could deadlock.
void SoftPlcSim::Stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    for (Mapping* m : {&infoRead_, &log_, &info_, &cmd_, &status_}) Unmap(m);
}

// Time elapsed since the thread started drives the status ramp.
void SoftPlcSim::Run() {
    const auto t0 = std::chrono::steady_clock::now();
    while (running_) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                .count();
        Pass(ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(settings_.periodMs));
    }
}

void SoftPlcSim::Pass(int64_t elapsedMs) {
    std::lock_guard lock(mutex_);
    // The PC's memories appear once it connects.
    if (info_.view == nullptr) Map(kNames[3], 0, false, &info_);
    if (info_.view != nullptr && info_.size >= static_cast<size_t>(kInfoSize)) {
        infoSeen_ = true;
        infoSnapshot_.assign(info_.view, info_.view + kInfoSize);
        moduleCount_ = Get16(info_.view + kInCount);
        const int toggle = info_.view[kInWatchdog];
        // The first value seen is only stored; every later change of the watchdog byte counts as
        // one toggle.
        if (lastToggle_ >= 0 && toggle != lastToggle_) ++toggles_;
        lastToggle_ = toggle;
    }
    // Module counts above kIrMaxModules are clamped so entries stay inside the info-read memory.
    const int modules = moduleCount_.load() > kIrMaxModules ? kIrMaxModules : moduleCount_.load();
    if (modules > 0 && cmd_.view == nullptr) Map(kNames[4], 0, false, &cmd_);
    if (modules > 0 && status_.view == nullptr) Map(kNames[5], 0, false, &status_);

    uint8_t* ir = infoRead_.view;
    if (answering_) {
        uint16_t status = 0;
        // Every entry whose start time has passed overwrites status, so the last such entry wins.
        // For example, with ramp entries (1 from 0 ms) and (3 from 2000 ms), status is 3 at 2500
        // ms; it is 0 before any entry starts.
        for (const auto& [s, from] : settings_.ramp)
            if (elapsedMs >= from) status = s;
        if (statusOverride_ >= 0) status = static_cast<uint16_t>(statusOverride_.load());
        Put16(ir + kIrMajor, settings_.major);
        Put16(ir + kIrMinor, settings_.minor);
        Put16(ir + kIrPatch, settings_.patch);
        Put16(ir + kIrStatus, status);
        Put16(ir + kIrError, settings_.machineError);
        for (int i = 0; i < kIrMaxModules; ++i) {
            uint8_t* e = ir + kIrModules + i * kIrModuleSize;
            const bool present = i < modules && !infoSnapshot_.empty();
            // Byte 2 of each entry takes byte 1 of the matching info-memory module entry; absent
            // modules are zeroed.
            e[2] = present ? infoSnapshot_[kInModules + i * kInModuleSize + 1] : 0;  // type = node id
            e[3] = present ? 1 : 0;
        }
        // With alive off, the counter stops but is still written, so readers see a frozen value.
        if (alive_) ++aliveCounter_;
        ir[kIrAlive] = aliveCounter_;
        Put16(ir + kIrVersion, version_);
    } else {
        std::memset(ir, 0, kInfoReadSize);
    }

    // Each module's command and status regions start at the offsets in bytes 2 and 4 of its info
    // entry. A region ends where the next module's region starts, or at the end of the memory.
    // Inconsistent offsets skip the module. For example, command offsets 0 and 16 give two 8-byte
    // words to copy.
    if (mirror_ && modules > 0 && cmd_.view != nullptr && status_.view != nullptr && !infoSnapshot_.empty()) {
        for (int i = 0; i < modules; ++i) {
            const uint8_t* e = infoSnapshot_.data() + kInModules + i * kInModuleSize;
            const size_t tx = Get16(e + 2), rx = Get16(e + 4);
            const size_t txEnd = i + 1 < modules ? Get16(e + kInModuleSize + 2) : cmd_.size;
            const size_t rxEnd = i + 1 < modules ? Get16(e + kInModuleSize + 4) : status_.size;
            if (txEnd < tx || rxEnd < rx || txEnd > cmd_.size || rxEnd > status_.size) continue;
            const size_t n = std::min((txEnd - tx) / 8, (rxEnd - rx) / 8);
            for (size_t k = 0; k < n; ++k) {
                uint64_t v;
                std::memcpy(&v, cmd_.view + tx + 8 * k, 8);
                uint64_t old;
                std::memcpy(&old, status_.view + rx + 8 * k, 8);
                if (v == old) continue;
                std::memcpy(status_.view + rx + 8 * k, &v, 8);
                ++mirrored_;
            }
        }
    }
}

// Positions wrap modulo kLogEntries, so two lines written at kLogEntries-1 fill the last entry and
// then the first. Text starts at byte 8 and is cut to kLogEntrySize-9 bytes, leaving a terminating
// zero. The flag at byte 0 is set with release order after the text is written.
void SoftPlcSim::WriteLog(int position, const std::vector<std::string>& lines) {
    std::lock_guard lock(mutex_);
    if (log_.view == nullptr) return;
    for (size_t i = 0; i < lines.size(); ++i) {
        uint8_t* e = log_.view + ((position + static_cast<int>(i)) % kLogEntries) * kLogEntrySize;
        std::memset(e + 8, 0, kLogEntrySize - 8);
        std::memcpy(e + 8, lines[i].data(), std::min<size_t>(lines[i].size(), kLogEntrySize - 9));
        const int32_t one = 1;
        std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(e)).store(one, std::memory_order_release);
    }
}

// Counts the entries whose flag word is nonzero.
int SoftPlcSim::PendingLog() const {
    std::lock_guard lock(mutex_);
    if (log_.view == nullptr) return 0;
    int n = 0;
    for (int i = 0; i < kLogEntries; ++i)
        if (std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(log_.view + i * kLogEntrySize)).load() != 0)
            ++n;
    return n;
}

std::vector<uint8_t> SoftPlcSim::InfoSnapshot() const {
    std::lock_guard lock(mutex_);
    return infoSnapshot_;
}

// Reads the 8-byte word at the module's command offset plus 8 per PDO. It returns 0 when the
// memory is unmapped, no snapshot exists, the module is out of range, or the word runs past the
// end.
uint64_t SoftPlcSim::Command(int module, int pdo) const {
    std::lock_guard lock(mutex_);
    if (cmd_.view == nullptr || infoSnapshot_.empty() || module < 0 || module >= kIrMaxModules) return 0;
    const size_t at = Get16(infoSnapshot_.data() + kInModules + module * kInModuleSize + 2) + 8 * pdo;
    if (at + 8 > cmd_.size) return 0;
    uint64_t v;
    std::memcpy(&v, cmd_.view + at, 8);
    return v;
}

}  // namespace simplc
