/*
 * Wraps each entry of the coplib library so that it is entered only while the library is open.
 * Init opens the library at most once until Cleanup closes it, and the two atomic flags hold that
 * state for every thread. Each board, node, PDO and SDO wrapper goes through Call, which returns
 * -1 without entering the library when it is closed and otherwise logs a nonzero result with its
 * own message. Generation and ConfiguredGeneration pick library generation 4, 5 or 6 from an
 * environment variable or the program path.
 */
#include "machine/acc_cop.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <string>

#include "machine/zrf_machine_internal.h"

namespace {

// Set only after a successful zrCoplibInit and cleared before zrCoplibCleanup; every wrapper
// checks it.
std::atomic<bool> initialised{false};
// Makes a second Init fail until Cleanup has finished unloading the library.
std::atomic<bool> initialisedOnce{false};
int copChannel = 0;

// Registers the "COP" log channel on first use and keeps it; 0 means not yet registered.
int Channel() {
    if (copChannel == 0) copChannel = ZRFmcChannel("COP");
    return copChannel;
}

// Calls one library entry when the library is open and logs a failure with its result.
template <class Fn>
int Call(const char* failure, Fn&& fn) {
    // A closed library gives -1 here, so callers see a failure without any log line.
    if (!initialised.load(std::memory_order_acquire)) return -1;
    const int r = fn();
    // A null failure text silences logging, as in ReleaseSDO-free calls like ReadPDO and
    // GetEmergencyObj.
    if (r != 0 && failure != nullptr) ZRFmcLog(Channel(), failure, r);
    return r;
}

}  // namespace

// Matching is case-insensitive and "cop6" is tested first: "C:\Tools\COP6\run64.exe" gives 6,
// "run64.exe" gives 5, while null or a path of three characters or fewer gives 4.
int AccCop::Generation(const char* path) {
    if (path == nullptr) return 4;
    std::string p(path);
    if (p.size() <= 3) return 4;
    for (char& c : p) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (p.find("cop6") != std::string::npos) return 6;
    if (p.find("64.exe") != std::string::npos) return 5;
    return 4;
}

// The variable is taken only when it parses to 4, 5 or 6; "5x" parses as 5, while "abc" parses as
// 0, is logged and falls back to the path.
int AccCop::ConfiguredGeneration(const char* exePath) {
    if (const char* s = std::getenv("ZR_COPLIB_GENERATION"); s != nullptr && *s != 0) {
        const long g = std::strtol(s, nullptr, 10);
        if (g >= 4 && g <= 6) return static_cast<int>(g);
        ZRFmcLog(Channel(), "coplib: ZR_COPLIB_GENERATION='%s' is not 4, 5 or 6; taken from the program path",
                 s);
    }
    return Generation(exePath);
}

bool AccCop::Init(const zrCoplibConfig* config, const char** libraryName) {
    // Fails without logging while an earlier Init is still in effect.
    if (initialisedOnce.load()) return false;
    ZRFmcLog(Channel(), "coplib: version '%s' initializing...", zrCoplibVersion());
    const int r = zrCoplibInit(config, libraryName);
    // Only a negative result is a failure; zero or any positive result opens the library.
    if (r < 0) {
        ZRFmcLog(Channel(), "coplib: initialization failed (%d)", r);
        return false;
    }
    // Opened before being marked as done, so the flags are never "done" while calls are refused by
    // a failed Init.
    initialised.store(true, std::memory_order_release);
    initialisedOnce.store(true);
    ZRFmcLog(Channel(), "coplib: initialization completed");
    return true;
}

void AccCop::Cleanup() {
    // Closed first, so no call from a callback thread enters the library while it unloads.
    initialised.store(false, std::memory_order_release);
    zrCoplibCleanup();
    // Cleared last, so a new Init cannot start while the library is still unloading.
    initialisedOnce.store(false);
}

bool AccCop::IsInitialised() {
    return initialised.load(std::memory_order_acquire);
}

// Both arguments are ignored; nothing is logged.
void AccCop::LogCallback(const char* text, int32_t level) {
    (void)text;
    (void)level;
}

int AccCop::InitBoard(CopBoard* b) {
    return Call("coplib: board init failed (%d)", [&] { return zrCoplibInitBoard(b); });
}
// Returns 0 whatever the library reports, and a failed release is not logged.
int AccCop::ReleaseBoard(CopBoard* b) {
    Call(nullptr, [&] { return zrCoplibReleaseBoard(b); });
    return 0;
}
int AccCop::GetStatus(CopBoard* b, CopStatus* s) {
    return Call("coplib: board status failed (%d)", [&] { return zrCoplibGetStatus(b, s); });
}
int AccCop::CheckSync(CopBoard* b, CopSync* s) {
    return Call("coplib: check sync failed (%d)", [&] { return zrCoplibCheckSync(b, s); });
}
int AccCop::ResetComm(CopBoard* b, CopNode* n) {
    return Call("coplib: comm reset failed (%d)", [&] { return zrCoplibResetComm(b, n); });
}
// The library receives the address of this call's own copy of ms.
int AccCop::SetCommTimeOut(CopBoard* b, uint16_t ms) {
    return Call("coplib: comm timeout failed (%d)", [&] { return zrCoplibSetCommTimeOut(b, &ms); });
}
int AccCop::DefineCallbacks(CopBoard* b, CopCallbacks* c) {
    return Call("coplib: define callbacks failed (%d)", [&] { return zrCoplibDefineCallbacks(b, c); });
}
int AccCop::DeleteNode(CopBoard* b, CopNode* n) {
    return Call("coplib: node delete failed (%d)", [&] { return zrCoplibDeleteNode(b, n); });
}
int AccCop::GetEmergencyObj(CopBoard* b, CopNode* n, CopEmergency* e) {
    // Failures are not logged; the caller sees only the result.
    return Call(nullptr, [&] { return zrCoplibGetEmergencyObj(b, n, e); });
}
int AccCop::EnterPreOperational(CopBoard* b, CopNode* n) {
    return Call("coplib: enter pre operational failed (%d)",
                [&] { return zrCoplibEnterPreOperational(b, n); });
}
int AccCop::GetEvent(CopBoard* b, CopEvent* e) {
    return Call("coplib: get event failed (%d)", [&] { return zrCoplibGetEvent(b, e); });
}
int AccCop::InitInterface(CopBoard* b, CopInterface* i) {
    return Call("coplib: interface init failed (%d)", [&] { return zrCoplibInitInterface(b, i); });
}
int AccCop::AddNode(CopBoard* b, CopNode* n) {
    return Call("coplib: node add failed (%d)", [&] { return zrCoplibAddNode(b, n); });
}
int AccCop::ResetNode(CopBoard* b, CopNode* n) {
    return Call("coplib: node reset failed (%d)", [&] { return zrCoplibResetNode(b, n); });
}
int AccCop::SearchNode(CopBoard* b, CopNode* n) {
    return Call("coplib: node search failed (%d)", [&] { return zrCoplibSearchNode(b, n); });
}
int AccCop::StartNode(CopBoard* b, CopNode* n) {
    return Call("coplib: node start failed (%d)", [&] { return zrCoplibStartNode(b, n); });
}
int AccCop::GetNodeState(CopBoard* b, CopNode* n) {
    return Call("coplib: board status failed (%d)", [&] { return zrCoplibGetNodeState(b, n); });
}
int AccCop::StopNode(CopBoard* b, CopNode* n) {
    return Call("coplib: node stop failed (%d)", [&] { return zrCoplibStopNode(b, n); });
}
int AccCop::CreatePDO(CopBoard* b, CopNode* n, CopPDO* p) {
    return Call("coplib: pdo create failed (%d)", [&] { return zrCoplibCreatePDO(b, n, p); });
}
int AccCop::ReadPDO(CopBoard* b, CopNode* n, CopPDO* p) {
    // Failures are not logged here.
    return Call(nullptr, [&] { return zrCoplibReadPDO(b, n, p); });
}
int AccCop::RequestPDO(CopBoard* b, CopNode* n, CopPDO* p) {
    return Call("coplib: pdo request failed (%d)", [&] { return zrCoplibRequestPDO(b, n, p); });
}
int AccCop::WritePDO(CopBoard* b, CopNode* n, CopPDO* p) {
    return Call("coplib: pdo write failed (%d)", [&] { return zrCoplibWritePDO(b, n, p); });
}
int AccCop::ReadSDO(CopBoard* b, CopNode* n, CopSDO* s) {
    return Call("coplib: sdo read failed (%d)", [&] { return zrCoplibReadSDO(b, n, s); });
}
// As with SetCommTimeOut, ms is passed by the address of the local copy.
int AccCop::SetSDOTimeOut(CopBoard* b, uint16_t ms) {
    return Call("coplib: sdo timeout failed (%d)", [&] { return zrCoplibSetSDOTimeOut(b, &ms); });
}
int AccCop::WriteSDO(CopBoard* b, CopNode* n, CopSDO* s) {
    return Call("coplib: sdo write failed (%d)", [&] { return zrCoplibWriteSDO(b, n, s); });
}
