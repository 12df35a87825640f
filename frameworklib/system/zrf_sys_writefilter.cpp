// Write-filter front: every writer of a file on the protected system disk commits it here.
//
// The flags are written at start-up (WriteFilterInit) and read from any thread afterwards; the
// library serialises its own calls.
#include <atomic>
#include <string>

#include "frameworklib/log/zrf_log.h"
#include "frameworklib/system/zrf_sys.h"
#include "frameworklib/system/zrf_writefilter_api.h"

namespace {

// Set by the first WriteFilterInitOnly and cleared by WriteFilterCleanup; while it is set, later
// init calls return false.
std::atomic<bool> g_initialized{false};
// When set, commits, enable and disable go to the library; when clear, commits succeed without it.
std::atomic<bool> g_active{false};
// ZR_EMBEDDED as read by SetMachineFlags.
std::atomic<bool> g_embedded{false};
std::atomic<int> g_channel{0};

int Channel() {
    return g_channel.load();
}

// Fits the library's C callback type; the level is not used.
void MessageCallback(const char* message, int32_t level) {
    ZRFsys::WriteFilterMessage(message, level);
}

}  // namespace

namespace ZRFsys {

void WriteFilterMessage(const char* text, int32_t /*level*/) {
    ZRFlog::Instance()->Print(Channel(), "writefilterlib: '%s'", text ? text : "");
}

bool WriteFilterInitOnly() {
    // exchange lets only one caller through until WriteFilterCleanup runs.
    if (g_initialized.exchange(true)) return false;
    ZRFlog* log = ZRFlog::Instance();
    g_channel = log->RegisterChannel("WriteFilter");
    const char* version = zr_writefilterlib_version();
    log->Print(Channel(), "writefilterlib: version '%s' initializing...", version ? version : "");
    zr_writefilterlib_config_t config{};
    config.flags = 0;
    config.callback = &MessageCallback;
    const int32_t result = zr_writefilterlib_init(&config);
    if (result >= 0) {
        g_active = true;
        log->Print(Channel(), "writefilterlib: initialization completed");
        return true;
    }
    // With no filter on this machine, commits are skipped, and this counts as success except on an
    // embedded machine.
    if (result == -2) {
        g_active = false;
        log->Print(Channel(), "writefilterlib: write filter not available on this machine");
        return !IsEmbeddedWindows();
    }
    // Commits still go to the library: it may recover, and a lost commit is worse than a
    // failed one.
    g_active = true;
    log->Print(Channel(), "writefilterlib: initialization failed (%d)", result);
    return false;
}

bool SetMachineFlags() {
    g_embedded = IsEmbeddedWindows();
    ZRFlog::Instance()->RegisterChannel("System");
    return true;
}

// SetMachineFlags runs only after a successful init, so otherwise g_embedded stays false.
bool WriteFilterInit() {
    if (!WriteFilterInitOnly()) return false;
    return SetMachineFlags();
}

bool WriteFilterCommit(const char* path) {
    // When inactive, there is nothing to commit, so the answer is true. Otherwise the path is made
    // absolute before it reaches the library.
    if (!g_active.load()) return true;
    if (path == nullptr) return false;
    const std::string absolute = AbsolutePath(std::string(path));
    const int32_t result = zr_writefilterlib_commit_file(absolute.c_str());
    if (result < 0) {
        ZRFlog::Instance()->Print(Channel(), "writefilterlib: '%s' commit failed (%d)", absolute.c_str(),
                                  result);
        return false;
    }
    return true;
}

bool WriteFilterCommitFile(const char* path) {
    return WriteFilterCommit(path);
}

bool WriteFilterCommitFolder(const char* folder) {
    // Stops at the first failing file and leaves the rest uncommitted; an empty folder gives true.
    for (const std::wstring& file : ListFilesRecursive(Utf8ToWide(folder ? folder : ""))) {
        if (!WriteFilterCommit(WideToUtf8(file).c_str())) return false;
    }
    return true;
}

bool WriteFilterEnable() {
    return g_active.load() && zr_writefilterlib_enable() >= 0;
}

bool WriteFilterDisable() {
    return g_active.load() && zr_writefilterlib_disable() >= 0;
}

bool WriteFilterIsEnabled() {
    if (!g_active.load()) return false;
    bool current = false;
    bool next = false;
    // Only the current state is returned; the second state the library reports is dropped.
    if (zr_writefilterlib_get_state(&current, &next) < 0) return false;
    return current;
}

void WriteFilterCleanup() {
    // The library is cleaned up whatever the flags say, and clearing the flags lets init run
    // again.
    zr_writefilterlib_cleanup();
    g_initialized = false;
    g_active = false;
}

bool WriteFilterInitialized() {
    return g_initialized.load();
}
bool WriteFilterActive() {
    return g_active.load();
}
bool EmbeddedMachine() {
    return g_embedded.load();
}

}  // namespace ZRFsys
