// The C entry: guards, the one-time initialisation, and exceptions turned into results.
//
// State: the stored configuration and the instance slot, written only by zrCoplibInit and
// zrCoplibCleanup (which the caller never overlaps with other calls) and read by every other
// function from any thread. The slot is an atomic pointer so that a thread that reads it sees
// the instance complete; no lock is taken. An instance left in the slot at program end is not
// cleaned up: its vendor library stays loaded until the process ends, because the vendor's
// threads may still be running.
#include "canopen/zr_coplib.h"

#include <atomic>
#include <exception>

#include "canopen/cop_app.h"
#include "canopen/cop_lib_exception.h"

namespace {

constexpr const char* kVersion = "1.0.11";
constexpr const char* kLevelNames[] = {"Info", "Error", "Warning", "Debug"};

zrCoplibConfig g_config{};
std::atomic<CopApp*> g_instance{nullptr};

void report(const char* text) {
    if (g_config.log) g_config.log(text, 1);
}

// Runs body and turns what it throws into the result.
template <class Body>
int32_t guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (const CopLibException& e) {
        report(e.what());
        return e.code();
    } catch (const std::exception& e) {
        report(e.what());
        return -1;
    } catch (...) {
        return -1;
    }
}

CopApp& instance() {
    CopApp* app = g_instance.load(std::memory_order_acquire);
    if (!app) throw CopLibException("bad api call (coplib library not initialized)", -1);
    if (!app->hasImplementation())
        throw CopLibException("bad api call (coplib no implementation instance)", -1);
    return *app;
}

template <class Op>
int32_t forward(Op&& op) noexcept {
    return guarded([&] {
        op(instance());
        return 0;
    });
}

}  // namespace

extern "C" {

const char* zrCoplibVersion(void) {
    return kVersion;
}

const char* zrCoplibLevelName(int32_t level) {
    if (level < 0 || level > 3) return "Unknown";
    return kLevelNames[level];
}

int32_t zrCoplibInit(const zrCoplibConfig* config, const char** libraryName) {
    return guarded([&] {
        if (g_instance.load(std::memory_order_acquire))
            throw CopLibException("bad api call (called zrCoplibInit function more than once)", -1);
        // Stored first, so a failure below already reaches the callback this call brought.
        if (config)
            g_config = *config;
        else
            g_config.generation = 0;
        auto app = std::make_unique<CopApp>(g_config.generation);
        app->init(libraryName);
        g_instance.store(app.release(), std::memory_order_release);
        return 0;
    });
}

int32_t zrCoplibCleanup(void) {
    return guarded([] {
        CopApp* app = g_instance.exchange(nullptr, std::memory_order_acq_rel);
        if (!app) return 0;
        std::unique_ptr<CopApp> owned(app);
        owned->cleanup();
        return 0;
    });
}

int32_t zrCoplibInitBoard(CopBoard* b) {
    return forward([&](CopApp& a) { a.initBoard(b); });
}
int32_t zrCoplibInitInterface(CopBoard* b, CopInterface* i) {
    return forward([&](CopApp& a) { a.initInterface(b, i); });
}
int32_t zrCoplibDefineCallbacks(CopBoard* b, CopCallbacks* c) {
    return forward([&](CopApp& a) { a.defineCallbacks(b, c); });
}
int32_t zrCoplibSetSDOTimeOut(CopBoard* b, uint16_t* ms) {
    return forward([&](CopApp& a) { a.setSDOTimeOut(b, ms); });
}
int32_t zrCoplibSetCommTimeOut(CopBoard* b, uint16_t* ms) {
    return forward([&](CopApp& a) { a.setCommTimeOut(b, ms); });
}
int32_t zrCoplibAddNode(CopBoard* b, CopNode* n) {
    return forward([&](CopApp& a) { a.addNode(b, n); });
}
int32_t zrCoplibCreatePDO(CopBoard* b, CopNode* n, CopPDO* p) {
    return forward([&](CopApp& a) { a.createPDO(b, n, p); });
}
int32_t zrCoplibResetComm(CopBoard* b, CopNode* n) {
    return forward([&](CopApp& a) { a.resetComm(b, n); });
}
int32_t zrCoplibSearchNode(CopBoard* b, CopNode* n) {
    return forward([&](CopApp& a) { a.searchNode(b, n); });
}
int32_t zrCoplibWriteSDO(CopBoard* b, CopNode* n, CopSDO* s) {
    return forward([&](CopApp& a) { a.writeSDO(b, n, s); });
}
int32_t zrCoplibStartNode(CopBoard* b, CopNode* n) {
    return forward([&](CopApp& a) { a.startNode(b, n); });
}
int32_t zrCoplibStopNode(CopBoard* b, CopNode* n) {
    return forward([&](CopApp& a) { a.stopNode(b, n); });
}
int32_t zrCoplibReleaseBoard(CopBoard* b) {
    // The board is given up whatever the vendor answers: its failure is reported, not returned.
    return guarded([&] {
        CopApp& a = instance();
        try {
            a.releaseBoard(b);
        } catch (const CopLibException& e) {
            report(e.what());
        }
        return 0;
    });
}
int32_t zrCoplibResetNode(CopBoard* b, CopNode* n) {
    return forward([&](CopApp& a) { a.resetNode(b, n); });
}
int32_t zrCoplibReadPDO(CopBoard* b, CopNode* n, CopPDO* p) {
    return forward([&](CopApp& a) { a.readPDO(b, n, p); });
}
int32_t zrCoplibGetEmergencyObj(CopBoard* b, CopNode* n, CopEmergency* e) {
    return forward([&](CopApp& a) { a.getEmergencyObj(b, n, e); });
}
int32_t zrCoplibCheckSync(CopBoard* b, CopSync* s) {
    return forward([&](CopApp& a) { a.checkSync(b, s); });
}
int32_t zrCoplibGetEvent(CopBoard* b, CopEvent* e) {
    return forward([&](CopApp& a) { a.getEvent(b, e); });
}
int32_t zrCoplibEnterPreOperational(CopBoard* b, CopNode* n) {
    return forward([&](CopApp& a) { a.enterPreOperational(b, n); });
}
int32_t zrCoplibWritePDO(CopBoard* b, CopNode* n, CopPDO* p) {
    return forward([&](CopApp& a) { a.writePDO(b, n, p); });
}
int32_t zrCoplibRequestPDO(CopBoard* b, CopNode* n, CopPDO* p) {
    return forward([&](CopApp& a) { a.requestPDO(b, n, p); });
}
int32_t zrCoplibReadSDO(CopBoard* b, CopNode* n, CopSDO* s) {
    return forward([&](CopApp& a) { a.readSDO(b, n, s); });
}
int32_t zrCoplibDeleteNode(CopBoard* b, CopNode* n) {
    return forward([&](CopApp& a) { a.deleteNode(b, n); });
}
int32_t zrCoplibGetStatus(CopBoard* b, CopStatus* s) {
    return forward([&](CopApp& a) { a.getStatus(b, s); });
}
int32_t zrCoplibGetNodeState(CopBoard* b, CopNode* n) {
    return forward([&](CopApp& a) { a.getNodeState(b, n); });
}

}  // extern "C"
