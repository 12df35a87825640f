// A simulated CANopen master library of one vendor generation (SIM_COP_GENERATION), with its
// simulated network. See sim_cop_control.h for the behaviour and the control functions.
//
// Threads: every procedure runs on its caller's thread under one mutex; the callback thread
// waits on a condition for new queue entries and calls the callbacks with the mutex released,
// so a callback may call the read procedures. The thread is started by COP_DefineCallbacks and
// joined by COP_ReleaseBoard, SimCop_Reset and at unload; when the release comes from inside a
// callback, the thread is only told to stop and is joined later.
#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim_cop_control.h"

#ifndef SIM_COP_GENERATION
#error "SIM_COP_GENERATION must be 4, 5 or 6"
#endif

// Gives the procedures C linkage and default visibility, so they can be looked up by their plain
// names in the built library even when other symbols are hidden.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Callback = void (*)(uint16_t);

// NMT states held in Node::state and handed out unchanged by COP_GetNodeState and
// SimCop_NodeState; a node starts in kPreOperational and returns to it on boot-up.
constexpr uint8_t kPreOperational = 0x7F;
constexpr uint8_t kOperational = 5;
constexpr uint8_t kStopped = 4;
// Node ids run from 1 to kMaxNode; the per-node arrays have kMaxNode + 1 slots so the id is the
// index, and id 0 is used only as "every node" in nmt.
constexpr int kMaxNode = 127;
// PDO numbers run from 1 to kMaxPdo; slot 0 of each PDO array is never used.
constexpr int kMaxPdo = 8;
// COP_CreatePDO and SimCop_SendPdo refuse lengths above this, so every copy into a pdoValue entry
// stays within its 8 bytes.
constexpr size_t kPdoBytes = 8;
constexpr size_t kEmergencyBytes = 5;
// SimCop_SetObject refuses longer objects, and the defaults in resetNode are all shorter.
constexpr size_t kObjectMax = 64;  // the largest object the simulated nodes hold

// SDO abort codes reported through the transfer-info address.
constexpr uint32_t kAbortTimeout = 0x05040000;
// Written through put_u32 by COP_WriteSDO and COP_ReadSDO, next to an SDO_ABORT or BUFFER result.
constexpr uint32_t kAbortReadOnly = 0x06010002;
constexpr uint32_t kAbortNoObject = 0x06020000;
constexpr uint32_t kAbortLength = 0x06070010;
constexpr uint32_t kAbortTooLong = 0x06070012;

// The names SimCop_ScriptResult accepts; each must match the string its procedure passes to BEGIN,
// or a script set for it would never be consulted.
const char* const kProcedures[] = {"COP_InitBoard",
                                   "COP_InitInterface",
                                   "COP_DefineCallbacks",
                                   "COP_SetSDOTimeOut",
                                   "COP_SetCommTimeOut",
                                   "COP_AddNode",
                                   "COP_CreatePDO",
                                   "COP_ResetComm",
                                   "COP_SearchNode",
                                   "COP_WriteSDO",
                                   "COP_StartNode",
                                   "COP_StopNode",
                                   "COP_ResetNode",
                                   "COP_ReleaseBoard",
                                   "COP_ReadPDO",
                                   "COP_GetEmergencyObj",
                                   "COP_CheckSync",
                                   "COP_GetEvent",
                                   "COP_EnterPreOperational",
                                   "COP_WritePDO",
                                   "COP_RequestPDO",
                                   "COP_ReadSDO",
                                   "COP_DeleteNode",
                                   "COP_GetStatus",
                                   "COP_GetNodeState"};

bool known_procedure(const std::string& name) {
    return std::find(std::begin(kProcedures), std::end(kProcedures), name) != std::end(kProcedures);
}

// Index in bits 8 to 23 and subindex in the low byte, e.g. key(0x1018, 1) is 0x101801; each pair
// gets its own key, and the map orders by index and then subindex.
uint32_t key(uint16_t index, uint8_t sub) {
    return (uint32_t(index) << 8) | sub;
}

// COP_WriteSDO aborts on readOnly objects; objects stored through SimCop_SetObject are always
// writable.
struct Object {
    std::vector<uint8_t> bytes;
    bool readOnly = false;
};

// present says whether the simulated node is on the bus at all, apart from whether the master
// added it; pdoValue is indexed by PDO number and holds what the node last took or was given.
struct Node {
    bool present = false;
    uint8_t state = kPreOperational;
    std::map<uint32_t, Object> dictionary;
    std::array<std::array<uint8_t, kPdoBytes>, kMaxPdo + 1> pdoValue{};
};

// Set by COP_CreatePDO; length is how many bytes a write or transmit copies, cobId is only stored.
struct PdoDef {
    bool defined = false;
    uint8_t length = 0;
    uint16_t cobId = 0;
};

// A snapshot of the node's value taken when it transmits, so later changes to the value do not
// alter queued frames.
struct RxPdo {
    uint8_t node, pdo, length;
    std::array<uint8_t, kPdoBytes> data;
};
struct Emergency {
    uint8_t node;
    uint16_t code;
    uint8_t reg;
    std::array<uint8_t, kEmergencyBytes> data;
};
struct Event {
    uint8_t kind, detail, node;
};

// While remaining is above zero, each call to the procedure returns result instead of running;
// e.g. {7, 2} makes the next two calls return 7 and the third run normally.
struct Script {
    uint16_t result = 0;
    int32_t remaining = 0;
};

template <class T>
void push_bounded(std::deque<T>& q, T v) {
    // Drops the oldest entry when full, so a queue never exceeds SIMCOP_QUEUE_MAX and a reader
    // that falls behind loses the earliest frames first.
    if (q.size() >= SIMCOP_QUEUE_MAX) q.pop_front();
    q.push_back(v);
}

void put_u32(uint64_t address, uint32_t value) {
    // The address arrives as an integer from the caller; zero means the caller gave none and
    // nothing is written.
    if (address) std::memcpy(reinterpret_cast<void*>(address), &value, sizeof value);
}

class Sim {
  public:
    // Starts with nodes 1, 2 and 3 present in their default state.
    Sim() { resetNetwork(); }
    // At unload the callback thread is told to stop and joined.
    ~Sim() { stopThread(); }

    std::mutex mutex;

    // --- state, guarded by mutex ---
    bool boardOpen = false;
    bool interfaceUp = false;
    uint16_t sdoTimeOut = 0, commTimeOut = 0;
    // Indexed by kRx, kEmcy, kEvent and kSync below; any entry may be null.
    std::array<Callback, 4> callbacks{};  // rxPdo, emergency, event, sync
    // Ids the master declared with COP_AddNode; most procedures need both this and Node::present.
    std::array<bool, kMaxNode + 1> added{};
    // [node][pdo][direction]
    std::array<std::array<std::array<PdoDef, 2>, kMaxPdo + 1>, kMaxNode + 1> pdos{};
    std::array<Node, kMaxNode + 1> nodes;
    std::deque<RxPdo> rx;
    std::deque<Emergency> emergencies;
    std::deque<Event> events;
    uint32_t syncs = 0;
    // The call count and latest arguments per procedure, read back by SimCop_LastCall.
    std::map<std::string, SimCopCall> calls;
    std::map<std::string, Script> scripts;
    // A one-shot override of the length the next COP_ReadPDO or COP_ReadSDO reports.
    std::map<std::string, uint32_t> reportedLength;

    // Runs before scripting and handle checks, so refused and scripted calls are counted too;
    // unused argument slots are zeroed so a longer earlier call leaves nothing behind, and
    // arguments past SIMCOP_MAX_ARGS are dropped.
    void record(const char* name, std::initializer_list<uint64_t> args) {
        SimCopCall& c = calls[name];
        c.count++;
        c.argc = static_cast<uint32_t>(std::min<size_t>(args.size(), SIMCOP_MAX_ARGS));
        std::fill(std::begin(c.args), std::end(c.args), 0);
        std::copy_n(args.begin(), c.argc, c.args);
    }

    std::optional<uint16_t> scripted(const char* name) {
        auto it = scripts.find(name);
        if (it == scripts.end() || it->second.remaining <= 0) return std::nullopt;
        it->second.remaining--;
        return it->second.result;
    }

    // Erased when taken, so only the one next read reports the override.
    std::optional<uint32_t> takeReportedLength(const char* name) {
        auto it = reportedLength.find(name);
        if (it == reportedLength.end()) return std::nullopt;
        uint32_t v = it->second;
        reportedLength.erase(it);
        return v;
    }

    // Exactly one handle value is valid, and only between COP_InitBoard and COP_ReleaseBoard or
    // SimCop_Reset.
    bool handleOk(uint16_t h) const { return boardOpen && h == SIMCOP_BOARD_HANDLE; }
    // Checks only range and COP_AddNode; callers that need the node itself also test present.
    bool nodeUsable(uint8_t id) const { return id >= 1 && id <= kMaxNode && added[id]; }

    // Replaces the whole Node, so objects added through SimCop_SetObject and all PDO values are
    // lost and the state returns to pre-operational.
    void resetNode(uint8_t id) {
        Node& n = nodes[id];
        n = Node{};
        n.present = true;
        auto set = [&n](uint16_t index, uint8_t sub, std::vector<uint8_t> bytes, bool ro) {
            n.dictionary[key(index, sub)] = Object{std::move(bytes), ro};
        };
        set(0x1000, 0, {0x91, 0x01, 0x0F, 0x00}, true);
        set(0x1001, 0, {0}, true);
        set(0x1008, 0, {'S', 'I', 'M', 'N', 'O', 'D', 'E'}, true);
        set(0x100C, 0, {0, 0}, false);
        set(0x100D, 0, {0}, false);
        set(0x1016, 1, {0, 0, 0, 0}, false);
        set(0x1017, 0, {0, 0}, false);
        set(0x1018, 1, {0x1D, 0x5A, 0, 0}, true);
        set(0x2000, 0, {0, 0, 0, 0}, false);
    }

    // Every node is first made absent; only nodes 1 to 3 come back.
    void resetNetwork() {
        for (auto& n : nodes) n = Node{};
        for (uint8_t id : {1, 2, 3}) resetNode(id);
    }

    // Clears only the master's side: the nodes keep their dictionaries, states and PDO values, and
    // the timeouts stay until SimCop_Reset.
    void closeBoard() {
        boardOpen = false;
        interfaceUp = false;
        callbacks = {};
        added = {};
        pdos = {};
        rx.clear();
        emergencies.clear();
        events.clear();
        syncs = 0;
    }

    // Marks kinds pending and wakes the callback thread. Called with the mutex held.
    void notify(int kind) {
        // Flags coalesce: three PDOs queued before the thread wakes give one rxPdo callback, so a
        // callback has to drain its queue with the read procedures.
        pending_[kind] = true;
        wake_.notify_all();
    }

    // Called with the mutex held.
    void startThread(std::unique_lock<std::mutex>& lock) {
        // A thread told to stop from inside its own callback is joined here first; a thread still
        // running is kept, and it uses the new callbacks because run copies them each round.
        joinStopped(lock);
        if (thread_.joinable()) return;
        stop_ = false;
        thread_ = std::thread([this] { run(); });
    }

    // Tells the thread to stop; joins it unless called from it. Called with the mutex held.
    void stopThread(std::unique_lock<std::mutex>& lock) {
        // The thread leaves its wait as soon as it sees stop_, before any further callbacks, so
        // notifications still pending at that point are dropped.
        stop_ = true;
        wake_.notify_all();
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
            // The thread is moved out before the mutex is released so no other caller joins it
            // twice; the mutex must be free during the join, since the thread needs it to leave
            // its wait and a running callback may be inside a procedure.
            std::thread t = std::move(thread_);
            lock.unlock();
            t.join();
            lock.lock();
        }
    }

    void stopThread() {
        std::unique_lock<std::mutex> lock(mutex);
        stopThread(lock);
        lock.unlock();
        // A thread told to stop from inside a callback is joined here, at the latest.
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    }

  private:
    void joinStopped(std::unique_lock<std::mutex>& lock) {
        // Only a stopped thread is joined; from the thread itself nothing is done and the join
        // waits for a later call.
        if (thread_.joinable() && stop_ && thread_.get_id() != std::this_thread::get_id()) {
            std::thread t = std::move(thread_);
            lock.unlock();
            t.join();
            lock.lock();
        }
    }

    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake_.wait(lock,
                       [this] { return stop_ || pending_[0] || pending_[1] || pending_[2] || pending_[3]; });
            if (stop_) return;
            // The flags and callbacks are copied under the mutex and called with it released, so a
            // callback may call procedures, and COP_DefineCallbacks during a callback takes effect
            // in the next round.
            std::array<bool, 4> due = pending_;
            pending_ = {};
            const std::array<Callback, 4> cbs = callbacks;
            lock.unlock();
            for (int k = 0; k < 4; ++k)
                if (due[k] && cbs[k]) cbs[k](SIMCOP_BOARD_HANDLE);
            lock.lock();
        }
    }

    std::condition_variable wake_;
    std::array<bool, 4> pending_{};
    bool stop_ = false;
    std::thread thread_;
};

Sim& sim() {
    // Built on first use and destroyed at program exit, which runs the destructor's join.
    static Sim s;
    return s;
}

// Indices into callbacks and the pending flags.
constexpr int kRx = 0, kEmcy = 1, kEvent = 2, kSync = 3;

// Pointers are recorded as integers alongside the plain arguments.
uint64_t addr(const void* p) {
    return reinterpret_cast<uintptr_t>(p);
}

// The common start of a procedure: record, take a scripted result, check the handle.
#define BEGIN(name, check_handle, ...)          \
    Sim& s = sim();                             \
    std::unique_lock<std::mutex> lock(s.mutex); \
    s.record(name, {__VA_ARGS__});              \
    if (auto r = s.scripted(name)) return *r;   \
    if (check_handle && !s.handleOk(h)) return SIMCOP_ERR_HANDLE;

// The NMT procedures: one node, or every added node on the bus for id 0.
template <class Apply>
uint16_t nmt(Sim& s, uint8_t id, Apply apply) {
    // Id 0 applies to each node both added and present and skips the rest without error, so it
    // returns 0 even when no node is touched.
    if (id == 0) {
        for (int n = 1; n <= kMaxNode; ++n)
            if (s.added[n] && s.nodes[n].present) apply(static_cast<uint8_t>(n));
        return 0;
    }
    if (!s.nodeUsable(id)) return SIMCOP_ERR_NO_NODE;
    if (!s.nodes[id].present) return SIMCOP_ERR_NO_NODE;
    apply(id);
    return 0;
}

// The node returns to pre-operational and announces itself through the event queue and callback.
void boot_up(Sim& s, uint8_t id) {
    s.nodes[id].state = kPreOperational;
    push_bounded(s.events, Event{1, 2, id});
    s.notify(kEvent);
}

// word: the caller's storage the vendor call needs besides the handle (generation 4: a zeroed
// 32-bit value; generations 5 and 6: a scratch area), refused when null as the vendor does.
uint16_t init_board(uint16_t* handle, uint64_t word) {
    Sim& s = sim();
    // Opening again while open is accepted; nothing besides the open flag is reset.
    if (!handle || !word) return SIMCOP_ERR_PARAMETER;
    s.boardOpen = true;
    *handle = SIMCOP_BOARD_HANDLE;
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The vendor's procedures.

#if SIM_COP_GENERATION == 4
EXPORT uint16_t COP_InitBoard(uint16_t* handle, uint64_t word1, uint64_t word2) {
    // BEGIN refers to an h in scope; with check_handle false it is never tested.
    const uint16_t h = 0;
    BEGIN("COP_InitBoard", false, addr(handle), word1, word2);
    (void)h;
    return init_board(handle, word2);
}
#else
EXPORT uint16_t COP_InitBoard(uint16_t* handle, uint64_t word1, uint64_t word3, int32_t value) {
    const uint16_t h = 0;
    // The signed value is widened with its sign before recording, so -1 shows as
    // 0xFFFFFFFFFFFFFFFF in the recorded arguments.
    BEGIN("COP_InitBoard", false, addr(handle), word1, word3,
          static_cast<uint64_t>(static_cast<int64_t>(value)));
    (void)h;
    return init_board(handle, word3);
}
#endif

EXPORT uint16_t COP_InitInterface(uint16_t h, uint8_t b1, uint8_t b2, uint8_t master, uint16_t word,
                                  uint32_t lng) {
    BEGIN("COP_InitInterface", true, h, b1, b2, master, word, lng);
    // Only recorded besides this flag, which COP_AddNode requires.
    s.interfaceUp = true;
    return 0;
}

EXPORT uint16_t COP_DefineCallbacks(uint16_t h, Callback rxPdo, Callback emergency, Callback event,
                                    Callback sync) {
    BEGIN("COP_DefineCallbacks", true, h, addr(reinterpret_cast<void*>(rxPdo)),
          addr(reinterpret_cast<void*>(emergency)), addr(reinterpret_cast<void*>(event)),
          addr(reinterpret_cast<void*>(sync)));
    s.callbacks = {rxPdo, emergency, event, sync};
    // Starts the callback thread, or keeps the one already running.
    s.startThread(lock);
    return 0;
}

EXPORT uint16_t COP_SetSDOTimeOut(uint16_t h, uint16_t ms) {
    BEGIN("COP_SetSDOTimeOut", true, h, ms);
    // Both timeouts are only stored.
    s.sdoTimeOut = ms;
    return 0;
}

EXPORT uint16_t COP_SetCommTimeOut(uint16_t h, uint16_t ms) {
    BEGIN("COP_SetCommTimeOut", true, h, ms);
    s.commTimeOut = ms;
    return 0;
}

EXPORT uint16_t COP_AddNode(uint16_t h, uint8_t id, uint8_t mode, uint16_t time, uint8_t factor) {
    BEGIN("COP_AddNode", true, h, id, mode, time, factor);
    // The node need not be present: an id with no node behind it can still be added, and mode,
    // time and factor are only recorded.
    if (!s.interfaceUp) return SIMCOP_ERR_STATE;
    if (id < 1 || id > kMaxNode) return SIMCOP_ERR_PARAMETER;
    s.added[id] = true;
    return 0;
}

EXPORT uint16_t COP_CreatePDO(uint16_t h, uint8_t id, uint8_t pdo, uint8_t direction, uint8_t type,
                              uint8_t length, uint16_t cobId) {
    BEGIN("COP_CreatePDO", true, h, id, pdo, direction, type, length, cobId);
    if (!s.nodeUsable(id)) return SIMCOP_ERR_NO_NODE;
    if (pdo < 1 || pdo > kMaxPdo || direction > 1 || length > kPdoBytes) return SIMCOP_ERR_PARAMETER;
    // A second definition of the same PDO and direction replaces the first; type is only recorded.
    s.pdos[id][pdo][direction] = PdoDef{true, length, cobId};
    return 0;
}

EXPORT uint16_t COP_ResetComm(uint16_t h, uint8_t id) {
    BEGIN("COP_ResetComm", true, h, id);
    // Only the state and a boot-up event; unlike COP_ResetNode the dictionary and PDO values stay.
    return nmt(s, id, [&](uint8_t n) { boot_up(s, n); });
}

EXPORT uint16_t COP_SearchNode(uint16_t h, uint8_t id) {
    BEGIN("COP_SearchNode", true, h, id);
    if (!s.nodeUsable(id) || !s.nodes[id].present) return SIMCOP_ERR_NO_NODE;
    return 0;
}

EXPORT uint16_t COP_WriteSDO(uint16_t h, uint8_t id, uint8_t m1, uint8_t m2, uint16_t index, uint8_t sub,
                             uint32_t length, void* data, uint64_t transferInfo) {
    BEGIN("COP_WriteSDO", true, h, id, m1, m2, index, sub, length, addr(data), transferInfo);
    // A stopped node answers as a missing one would, with a timeout abort; m1 and m2 are only
    // recorded.
    if (!s.nodeUsable(id) || !s.nodes[id].present || s.nodes[id].state == kStopped) {
        put_u32(transferInfo, kAbortTimeout);
        return SIMCOP_ERR_NO_NODE;
    }
    auto it = s.nodes[id].dictionary.find(key(index, sub));
    uint32_t abort = 0;
    // The first failing check wins: writing 2 bytes to the read-only 4-byte 0x1000 gives the
    // read-only abort, not the length one.
    if (it == s.nodes[id].dictionary.end())
        abort = kAbortNoObject;
    else if (it->second.readOnly)
        abort = kAbortReadOnly;
    else if (length != it->second.bytes.size())
        abort = kAbortLength;
    else if (length > 0 && !data)
        return SIMCOP_ERR_PARAMETER;
    if (abort) {
        put_u32(transferInfo, abort);
        return SIMCOP_ERR_SDO_ABORT;
    }
    // The length equals the object's, which holds at most kObjectMax bytes.
    std::memcpy(it->second.bytes.data(), data, length);
    return 0;
}

EXPORT uint16_t COP_StartNode(uint16_t h, uint8_t id) {
    BEGIN("COP_StartNode", true, h, id);
    // Start, stop and pre-operational move a node from any state, with no boot-up event.
    return nmt(s, id, [&](uint8_t n) { s.nodes[n].state = kOperational; });
}

EXPORT uint16_t COP_StopNode(uint16_t h, uint8_t id) {
    BEGIN("COP_StopNode", true, h, id);
    return nmt(s, id, [&](uint8_t n) { s.nodes[n].state = kStopped; });
}

EXPORT uint16_t COP_ResetNode(uint16_t h, uint8_t id) {
    BEGIN("COP_ResetNode", true, h, id);
    // The node starts afresh: default dictionary, PDO values cleared.
    return nmt(s, id, [&](uint8_t n) {
        s.resetNode(n);
        boot_up(s, n);
    });
}

EXPORT uint16_t COP_ReleaseBoard(uint16_t h) {
    BEGIN("COP_ReleaseBoard", true, h);
    // Callbacks under way finish their drain on the open board first.
    s.stopThread(lock);
    s.closeBoard();
    return 0;
}

namespace {

// Copies the PDO's defined length; readInfo receives that length as one byte, and readExtra how
// many frames remain, capped at 255 (300 left gives 255).
uint16_t read_pdo(uint8_t* id, uint8_t* pdo, uint64_t readInfo, void* readData, uint64_t readExtra) {
    Sim& s = sim();
    if (!id || !pdo || !readData) return SIMCOP_ERR_PARAMETER;
    // An empty queue leaves every output untouched.
    if (s.rx.empty()) return SIMCOP_ERR_EMPTY;
    const RxPdo r = s.rx.front();
    s.rx.pop_front();
    *id = r.node;
    *pdo = r.pdo;
    std::memcpy(readData, r.data.data(), std::min<size_t>(r.length, kPdoBytes));
    if (readInfo) {
        const auto reported = s.takeReportedLength("COP_ReadPDO");
        *reinterpret_cast<uint8_t*>(readInfo) = static_cast<uint8_t>(reported ? *reported : r.length);
    }
    if (readExtra)
        *reinterpret_cast<uint8_t*>(readExtra) = static_cast<uint8_t>(std::min<size_t>(s.rx.size(), 255));
    return 0;
}

}  // namespace

#if SIM_COP_GENERATION == 6
EXPORT uint16_t COP_ReadPDO(uint16_t h, uint8_t* id, uint8_t* pdo, uint64_t readInfo, void* readData,
                            uint64_t readExtra) {
    BEGIN("COP_ReadPDO", true, h, addr(id), addr(pdo), readInfo, addr(readData), readExtra);
    return read_pdo(id, pdo, readInfo, readData, readExtra);
}
#else
// Generations 4 and 5 have no readExtra argument, so nothing is written there.
EXPORT uint16_t COP_ReadPDO(uint16_t h, uint8_t* id, uint8_t* pdo, uint64_t readInfo, void* readData) {
    BEGIN("COP_ReadPDO", true, h, addr(id), addr(pdo), readInfo, addr(readData));
    return read_pdo(id, pdo, readInfo, readData, 0);
}
#endif

EXPORT uint16_t COP_GetEmergencyObj(uint16_t h, uint8_t* id, uint16_t* code, uint8_t* reg, uint8_t* data) {
    BEGIN("COP_GetEmergencyObj", true, h, addr(id), addr(code), addr(reg), addr(data));
    if (!id || !code || !reg || !data) return SIMCOP_ERR_PARAMETER;
    if (s.emergencies.empty()) return SIMCOP_ERR_EMPTY;
    const Emergency e = s.emergencies.front();
    s.emergencies.pop_front();
    *id = e.node;
    *code = e.code;
    *reg = e.reg;
    // All 5 data bytes are always copied, zero where the sender gave none.
    std::memcpy(data, e.data.data(), kEmergencyBytes);
    return 0;
}

namespace {
// A counter rather than a queue: after three SimCop_SendSync calls, four checks give 0, 0, 0 and
// then EMPTY.
uint16_t check_sync(Sim& s) {
    if (s.syncs == 0) return SIMCOP_ERR_EMPTY;
    s.syncs--;
    return 0;
}
}  // namespace

#if SIM_COP_GENERATION == 6
// The extra argument is only recorded.
EXPORT uint16_t COP_CheckSync(uint16_t h, uint64_t arg) {
    BEGIN("COP_CheckSync", true, h, arg);
    return check_sync(s);
}
#else
EXPORT uint16_t COP_CheckSync(uint16_t h) {
    BEGIN("COP_CheckSync", true, h);
    return check_sync(s);
}
#endif

EXPORT uint16_t COP_GetEvent(uint16_t h, uint8_t* kind, uint8_t* detail, uint8_t* node, uint64_t extra) {
    // extra is recorded but never written.
    BEGIN("COP_GetEvent", true, h, addr(kind), addr(detail), addr(node), extra);
    if (!kind || !detail || !node) return SIMCOP_ERR_PARAMETER;
    if (s.events.empty()) return SIMCOP_ERR_EMPTY;
    const Event e = s.events.front();
    s.events.pop_front();
    *kind = e.kind;
    *detail = e.detail;
    *node = e.node;
    return 0;
}

EXPORT uint16_t COP_EnterPreOperational(uint16_t h, uint8_t id) {
    BEGIN("COP_EnterPreOperational", true, h, id);
    return nmt(s, id, [&](uint8_t n) { s.nodes[n].state = kPreOperational; });
}

EXPORT uint16_t COP_WritePDO(uint16_t h, uint8_t id, uint8_t pdo, void* data) {
    BEGIN("COP_WritePDO", true, h, id, pdo, addr(data));
    if (!s.nodeUsable(id)) return SIMCOP_ERR_NO_NODE;
    if (pdo < 1 || pdo > kMaxPdo || !s.pdos[id][pdo][1].defined) return SIMCOP_ERR_NO_PDO;
    const uint8_t length = s.pdos[id][pdo][1].length;
    // A zero-length PDO needs no data pointer.
    if (length > 0 && !data) return SIMCOP_ERR_PARAMETER;
    // The frame goes out either way; a node takes it only when operational.
    Node& n = s.nodes[id];
    if (n.present && n.state == kOperational) {
        // Zeroed first so a shorter PDO leaves the rest clear: length 2 leaves bytes 2 to 7 at
        // zero.
        n.pdoValue[pdo] = {};
        std::memcpy(n.pdoValue[pdo].data(), data, length);
    }
    return 0;
}

namespace {
// The node sends its value of a PDO number; false when the master would not receive it.
bool transmit(Sim& s, uint8_t id, uint8_t pdo) {
    // Uses the direction-0 definition, which COP_RequestPDO and SimCop_SendPdo both go through.
    const PdoDef& def = s.pdos[id][pdo][0];
    const Node& n = s.nodes[id];
    if (!s.added[id] || !def.defined || !n.present || n.state != kOperational) return false;
    push_bounded(s.rx, RxPdo{id, pdo, def.length, n.pdoValue[pdo]});
    s.notify(kRx);
    return true;
}
}  // namespace

EXPORT uint16_t COP_RequestPDO(uint16_t h, uint8_t id, uint8_t pdo) {
    BEGIN("COP_RequestPDO", true, h, id, pdo);
    if (!s.nodeUsable(id)) return SIMCOP_ERR_NO_NODE;
    if (pdo < 1 || pdo > kMaxPdo || !s.pdos[id][pdo][0].defined) return SIMCOP_ERR_NO_PDO;
    // Succeeds even when the node is absent or not operational; the master then simply receives no
    // frame.
    transmit(s, id, pdo);
    return 0;
}

EXPORT uint16_t COP_ReadSDO(uint16_t h, uint8_t id, uint8_t m1, uint8_t m2, uint16_t index, uint8_t sub,
                            void* data, uint64_t readInfo, uint64_t transferInfo) {
    BEGIN("COP_ReadSDO", true, h, id, m1, m2, index, sub, addr(data), readInfo, transferInfo);
    // readInfo is in and out: on entry the capacity of data in bytes, on success the length read
    // or the scripted override.
    if (!readInfo || !data) return SIMCOP_ERR_PARAMETER;
    if (!s.nodeUsable(id) || !s.nodes[id].present || s.nodes[id].state == kStopped) {
        put_u32(transferInfo, kAbortTimeout);
        return SIMCOP_ERR_NO_NODE;
    }
    auto it = s.nodes[id].dictionary.find(key(index, sub));
    if (it == s.nodes[id].dictionary.end()) {
        put_u32(transferInfo, kAbortNoObject);
        return SIMCOP_ERR_SDO_ABORT;
    }
    auto* length = reinterpret_cast<uint32_t*>(readInfo);
    const std::vector<uint8_t>& bytes = it->second.bytes;
    // Reading the 7-byte 0x1008 into 4 bytes gives the too-long abort and leaves the length
    // unchanged.
    if (bytes.size() > *length) {
        put_u32(transferInfo, kAbortTooLong);
        return SIMCOP_ERR_BUFFER;
    }
    std::memcpy(data, bytes.data(), bytes.size());
    const auto reported = s.takeReportedLength("COP_ReadSDO");
    *length = reported ? *reported : static_cast<uint32_t>(bytes.size());
    return 0;
}

EXPORT uint16_t COP_DeleteNode(uint16_t h, uint8_t id) {
    BEGIN("COP_DeleteNode", true, h, id);
    if (!s.nodeUsable(id)) return SIMCOP_ERR_NO_NODE;
    // The node itself stays present in its current state, and frames it already queued stay
    // queued.
    s.added[id] = false;
    s.pdos[id] = {};
    return 0;
}

#if SIM_COP_GENERATION != 4 && !defined(SIM_COP_WITHOUT_GETSTATUS)
// Present only in generations 5 and 6 unless left out at build time; it does nothing but record.
EXPORT uint16_t COP_GetStatus(uint16_t h, uint64_t word1, uint64_t word2) {
    BEGIN("COP_GetStatus", true, h, word1, word2);
    return 0;
}
#endif

EXPORT uint16_t COP_GetNodeState(uint16_t h, uint8_t id, uint8_t* state) {
    BEGIN("COP_GetNodeState", true, h, id, addr(state));
    if (!state) return SIMCOP_ERR_PARAMETER;
    // Absent nodes report no node rather than a state.
    if (!s.nodeUsable(id) || !s.nodes[id].present) return SIMCOP_ERR_NO_NODE;
    *state = s.nodes[id].state;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Control.

EXPORT int32_t SimCop_Generation(void) {
    return SIM_COP_GENERATION;
}

EXPORT void SimCop_Reset(void) {
    Sim& s = sim();
    std::unique_lock<std::mutex> lock(s.mutex);
    // Everything, scripts and call records included, goes back to the start; called from a
    // callback the thread is only told to stop.
    s.stopThread(lock);
    s.closeBoard();
    s.resetNetwork();
    s.calls.clear();
    s.scripts.clear();
    s.reportedLength.clear();
    s.sdoTimeOut = s.commTimeOut = 0;
}

EXPORT int32_t SimCop_LastCall(const char* procedure, SimCopCall* call) {
    Sim& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.calls.find(procedure ? procedure : "");
    // -1 when the procedure has not been called since the last reset; a null call pointer only
    // tests for that.
    if (it == s.calls.end()) return -1;
    if (call) *call = it->second;
    return 0;
}

EXPORT int32_t SimCop_ScriptResult(const char* procedure, uint16_t result, int32_t times) {
    if (!procedure || !known_procedure(procedure) || times < 0) return -1;
    Sim& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Replaces any script already set for that procedure; times 0 ends it at once.
    s.scripts[procedure] = Script{result, times};
    return 0;
}

EXPORT int32_t SimCop_ScriptReportedLength(const char* procedure, uint32_t length) {
    if (!procedure || (std::string(procedure) != "COP_ReadPDO" && std::string(procedure) != "COP_ReadSDO"))
        return -1;
    Sim& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Replaces an override not yet taken.
    s.reportedLength[procedure] = length;
    return 0;
}

EXPORT int32_t SimCop_SetNodePresent(uint8_t node, int32_t present) {
    if (node < 1 || node > kMaxNode) return -1;
    Sim& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Present resets the node to its defaults even if it is already present; absent makes
    // SimCop_NodeState return -1. Neither touches added or the PDO definitions.
    if (present)
        s.resetNode(node);
    else
        s.nodes[node] = Node{};
    return 0;
}

EXPORT int32_t SimCop_NodeState(uint8_t node) {
    if (node < 1 || node > kMaxNode) return -1;
    Sim& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.nodes[node].present ? s.nodes[node].state : -1;
}

EXPORT int32_t SimCop_SetObject(uint8_t node, uint16_t index, uint8_t sub, const void* data,
                                uint32_t length) {
    // Adds or replaces; a replaced read-only default becomes writable.
    if (node < 1 || node > kMaxNode || length > kObjectMax || (length > 0 && !data)) return -1;
    Sim& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.nodes[node].present) return -1;
    const auto* p = static_cast<const uint8_t*>(data);
    s.nodes[node].dictionary[key(index, sub)] = Object{std::vector<uint8_t>(p, p + length), false};
    return 0;
}

EXPORT int32_t SimCop_GetObject(uint8_t node, uint16_t index, uint8_t sub, void* data, uint32_t capacity) {
    if (node < 1 || node > kMaxNode) return -1;
    Sim& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto& d = s.nodes[node].dictionary;
    auto it = d.find(key(index, sub));
    // Absent nodes have empty dictionaries, so they give -1 here; on success the object's size is
    // returned.
    if (it == d.end() || it->second.bytes.size() > capacity || (capacity > 0 && !data)) return -1;
    std::memcpy(data, it->second.bytes.data(), it->second.bytes.size());
    return static_cast<int32_t>(it->second.bytes.size());
}

EXPORT int32_t SimCop_PdoValue(uint8_t node, uint8_t pdo, void* data8) {
    if (node < 1 || node > kMaxNode || pdo < 1 || pdo > kMaxPdo || !data8) return -1;
    Sim& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.nodes[node].present) return -1;
    // Always the full 8 bytes, zero past the length last written.
    std::memcpy(data8, s.nodes[node].pdoValue[pdo].data(), kPdoBytes);
    return 0;
}

EXPORT int32_t SimCop_SendPdo(uint8_t node, uint8_t pdo, const void* data, uint32_t length) {
    if (node < 1 || node > kMaxNode || pdo < 1 || pdo > kMaxPdo || length > kPdoBytes ||
        (length > 0 && !data))
        return -1;
    Sim& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.boardOpen || !s.nodes[node].present) return -1;
    // The value is stored even when transmit refuses it; -1 then only says the master did not
    // receive it.
    s.nodes[node].pdoValue[pdo] = {};
    std::memcpy(s.nodes[node].pdoValue[pdo].data(), data, length);
    return transmit(s, node, pdo) ? 0 : -1;
}

EXPORT int32_t SimCop_SendEmergency(uint8_t node, uint16_t code, uint8_t reg, const uint8_t* data5) {
    Sim& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.boardOpen) return -1;
    Emergency e{node, code, reg, {}};
    // A null data5 sends five zero bytes; the node id is not checked.
    if (data5) std::memcpy(e.data.data(), data5, kEmergencyBytes);
    push_bounded(s.emergencies, e);
    s.notify(kEmcy);
    return 0;
}

EXPORT int32_t SimCop_SendEvent(uint8_t kind, uint8_t detail, uint8_t node) {
    Sim& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.boardOpen) return -1;
    // Any kind, detail and node values pass through unchecked.
    push_bounded(s.events, Event{kind, detail, node});
    s.notify(kEvent);
    return 0;
}

EXPORT int32_t SimCop_SendSync(void) {
    Sim& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.boardOpen) return -1;
    // Capped at SIMCOP_QUEUE_MAX, yet the sync callback is still flagged each time.
    if (s.syncs < SIMCOP_QUEUE_MAX) s.syncs++;
    s.notify(kSync);
    return 0;
}
