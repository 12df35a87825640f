/*
 * Binds a vendor CANopen library's exported procedures at load time and wraps each one in a typed
 * call that checks its 16-bit result. load opens the library with dlopen and resolves the names in
 * kNames into table_.procs in a fixed order; on any failure it closes the library again. Each
 * wrapper fetches its procedure with proc<Fn> and passes the board handle and node id, read
 * through the CopBoard and CopNode pointers. It then hands the result to check, which throws a
 * CopLibException worded by failurePrefix. Cop4, Cop5 and Cop6 fix the generation and the library
 * file name, and load throws if called twice without unload.
 */
#include "canopen/cop_backends.h"

#include <dlfcn.h>

#include <array>

#include "canopen/cop_lib_exception.h"
#include "canopen/vendor_library.h"

namespace {

// Procedure signatures as the vendor library exports them; every procedure returns a 16-bit
// result (0 success).
using H = uint16_t;
using U8 = uint8_t;
using U16 = uint16_t;
using U32 = uint32_t;
using W = uint64_t;
using InitBoard4Fn = U16 (*)(uint16_t* handle, W word1, W word2);
using InitBoard56Fn = U16 (*)(uint16_t* handle, W word1, W word3, int32_t value);
using InitInterfaceFn = U16 (*)(H, U8, U8, U8, U16, U32);
using DefineCallbacksFn = U16 (*)(H, CopCallback, CopCallback, CopCallback, CopCallback);
using TimeOutFn = U16 (*)(H, U16);
using AddNodeFn = U16 (*)(H, U8 id, U8 mode, U16 time, U8 lifeTimeFactor);
using CreatePDOFn = U16 (*)(H, U8 id, U8 pdo, U8 direction, U8 transmissionType, U8 length, U16 cobId);
using NodeFn = U16 (*)(H, U8 id);
using WriteSDOFn = U16 (*)(H, U8 id, U8, U8, U16 index, U8 sub, U32 length, void* data, W transferInfo);
using ReleaseBoardFn = U16 (*)(H);
using ReadPDO5Fn = U16 (*)(H, U8* id, U8* pdo, W readInfo, void* readData);
using ReadPDO6Fn = U16 (*)(H, U8* id, U8* pdo, W readInfo, void* readData, W readExtra);
using GetEmergencyObjFn = U16 (*)(H, U8* id, U16* code, U8* reg, U8* data);
using CheckSync5Fn = U16 (*)(H);
using CheckSync6Fn = U16 (*)(H, W);
using GetEventFn = U16 (*)(H, U8* kind, U8* detail, U8* node, W extra);
using WritePDOFn = U16 (*)(H, U8 id, U8 pdo, void* data);
using RequestPDOFn = U16 (*)(H, U8 id, U8 pdo);
using ReadSDOFn = U16 (*)(H, U8 id, U8, U8, U16 index, U8 sub, void* data, W readInfo, W transferInfo);
using GetStatusFn = U16 (*)(H, W, W);
using GetNodeStateFn = U16 (*)(H, U8 id, U8* state);

// Indexed by Slot value in procedureName, failurePrefix, load and the error texts, so the entries
// must follow the Slot enum's order exactly.
constexpr std::array<const char*, CopBackend::kSlotCount> kNames = {"COP_InitBoard",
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

// The vendor's failure texts are not uniform: some lack the "=", two say "vfailed".
enum class Form { Regular, NoEquals, VFailed };

// Picks the wording per slot and generation. For example, kWritePDO is Regular for generation 4
// but VFailed for 5 and 6, and kInitBoard drops the "=" only for 6.
Form form_of(CopBackend::Slot slot, int generation) {
    switch (slot) {
        case CopBackend::kInitBoard:
            return generation == 6 ? Form::NoEquals : Form::Regular;
        case CopBackend::kSetSDOTimeOut:
            return generation == 5 ? Form::NoEquals : Form::Regular;
        case CopBackend::kReadPDO:
            return generation == 6 ? Form::NoEquals : Form::Regular;
        case CopBackend::kWritePDO:
            return generation == 4 ? Form::Regular : Form::VFailed;
        case CopBackend::kResetComm:
        case CopBackend::kSearchNode:
        case CopBackend::kWriteSDO:
        case CopBackend::kStopNode:
        case CopBackend::kResetNode:
        case CopBackend::kGetEvent:
            return Form::NoEquals;
        default:
            return Form::Regular;
    }
}

// Reads the handle through the board's pointer on every call. initBoard passes that same pointer
// to COP_InitBoard, so later calls pass whatever value it holds then.
uint16_t h(const CopBoard* board) {
    return *board->handle;
}
uint8_t id(const CopNode* node) {
    return *node->nodeId;
}
// Reinterprets the 16-bit result as signed: 0xFFFF becomes -1, 0x8001 becomes -32767, and 5 stays
// 5.
int32_t widen(uint16_t result) {
    return static_cast<int16_t>(result);
}

}  // namespace

const char* CopBackend::procedureName(Slot slot) {
    return kNames[slot];
}

// For example, kResetComm with generation 5 gives "COP_ResetComm 5 failed with error code " (no
// "="). kWritePDO with generation 6 gives "COP_WritePDO 6 vfailed with error code = ". The final
// return is reached only for a Form outside the three cases.
std::string CopBackend::failurePrefix(Slot slot, int generation) {
    std::string text = std::string(kNames[slot]) + " " + std::to_string(generation);
    switch (form_of(slot, generation)) {
        case Form::Regular:
            return text + " failed with error code = ";
        case Form::NoEquals:
            return text + " failed with error code ";
        case Form::VFailed:
            return text + " vfailed with error code = ";
    }
    return text;
}

CopBackend::CopBackend(int generation, const char* dllName) : generation_(generation), dllName_(dllName) {}

CopBackend::~CopBackend() = default;

Cop4::Cop4() : CopBackend(4, "cop40un6.dll") {}
Cop5::Cop5() : CopBackend(5, "XatCOP50-64.dll") {}
Cop6::Cop6() : CopBackend(6, "XatCOP60-64.dll") {}

// A second load while a module is open throws with code -1. An empty path or a failed dlopen
// throws with code -2. *libraryName is set as soon as the open succeeds, so it is filled even when
// a later lookup fails.
void CopBackend::load(const char** libraryName) {
    if (table_.module)
        throw CopLibException("bad api call (cop" + std::to_string(generation_) + "lib already initialized)",
                              -1);
    try {
        const std::string path = cop_vendor_library_path(dllName_);
        // RTLD_NOW: every reference of the vendor library is bound here, not later on one of its
        // callback threads.
        if (!path.empty()) table_.module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!table_.module) throw CopLibException(std::string("cannot load library '") + dllName_ + "'", -2);
        if (libraryName) *libraryName = dllName_;

        // Slots are taken in enum order from kInitBoard on. Generation 4 skips kGetStatus, leaving
        // n = kSlotCount - 1 and that slot unresolved; Cop4::getStatus throws instead of calling
        // it.
        std::array<Slot, kSlotCount> order{};
        int n = 0;
        for (int s = kInitBoard; s < kSlotCount; ++s) {
            if (s == kGetStatus && generation_ == 4) continue;
            order[n++] = static_cast<Slot>(s);
        }
        // The swap applies only where kStopNode is directly followed by kResetNode in the list
        // built above, as in kNames.
        if (generation_ == 6) {
            // This generation resolves COP_ResetNode before COP_StopNode.
            for (int i = 0; i + 1 < n; ++i)
                if (order[i] == kStopNode && order[i + 1] == kResetNode) std::swap(order[i], order[i + 1]);
        }
        // The first name that dlsym cannot find aborts the load, so the error names the first
        // missing procedure in this order.
        for (int i = 0; i < n; ++i) {
            void* p = ::dlsym(table_.module, kNames[order[i]]);
            if (!p)
                throw CopLibException(std::string("cannot find procedure '") + kNames[order[i]] +
                                          "' in library '" + dllName_ + "'",
                                      -1);
            table_.procs[order[i]] = p;
        }
    } catch (...) {
        // Any throw from the open or the lookups closes the module and clears the pointer, so a
        // later load call is not refused as already initialized.
        if (table_.module) ::dlclose(table_.module);
        table_.module = nullptr;
        throw;
    }
}

// Does nothing when no module is open, so calling it twice is harmless.
void CopBackend::unload() {
    if (!table_.module) return;
    ::dlclose(table_.module);
    table_.module = nullptr;
}

// Zero passes. Otherwise the result is widened and used both in the text and as the exception
// code. For example, 0xFFFE from kStartNode with generation 5 throws "COP_StartNode 5 failed with
// error code = -2" with code -2.
void CopBackend::check(Slot slot, uint16_t result) const {
    if (result == 0) return;
    const int32_t r = widen(result);
    throw CopLibException(failurePrefix(slot, generation_) + std::to_string(r), r);
}

// Called only after a successful InitBoard or InitInterface; with no log callback on the board it
// writes nothing.
void CopBackend::reportSuccess(const CopBoard* board, Slot slot) const {
    if (!board->log) return;
    const std::string line = std::string(kNames[slot]) + " " + std::to_string(generation_) + " success";
    board->log(line.c_str(), 0);
}

// The generation-4 signature, with two init words. The handle pointer itself is passed, so the
// library can write the handle that h() reads later.
void CopBackend::initBoard4(CopBoard* board) {
    check(kInitBoard, proc<InitBoard4Fn>(kInitBoard)(board->handle, board->initWord1, board->initWord2));
    reportSuccess(board, kInitBoard);
}

// The signature with word1, word3 and initValue; as in initBoard4, the handle is passed by
// pointer.
void CopBackend::initBoard56(CopBoard* board) {
    check(kInitBoard, proc<InitBoard56Fn>(kInitBoard)(board->handle, board->initWord1, board->initWord3,
                                                      board->initValue));
    reportSuccess(board, kInitBoard);
}

void CopBackend::initInterface(CopBoard* board, CopInterface* i) {
    check(kInitInterface,
          proc<InitInterfaceFn>(kInitInterface)(h(board), i->interfaceByte1, i->interfaceByte2,
                                                i->masterNodeId, i->interfaceWord, i->interfaceLong));
    reportSuccess(board, kInitInterface);
}

void CopBackend::defineCallbacks(CopBoard* board, CopCallbacks* c) {
    check(kDefineCallbacks,
          proc<DefineCallbacksFn>(kDefineCallbacks)(h(board), c->rxPdo, c->emergency, c->event, c->sync));
}

void CopBackend::setSDOTimeOut(CopBoard* board, uint16_t* milliseconds) {
    check(kSetSDOTimeOut, proc<TimeOutFn>(kSetSDOTimeOut)(h(board), *milliseconds));
}

void CopBackend::setCommTimeOut(CopBoard* board, uint16_t* milliseconds) {
    check(kSetCommTimeOut, proc<TimeOutFn>(kSetCommTimeOut)(h(board), *milliseconds));
}

void CopBackend::addNode(CopBoard* board, CopNode* node) {
    check(kAddNode, proc<AddNodeFn>(kAddNode)(h(board), id(node), node->monitorMode, node->monitorTime,
                                              node->lifeTimeFactor));
}

void CopBackend::createPDO(CopBoard* board, CopNode* node, CopPDO* pdo) {
    // The PDO number is read through its pointer here; readPDO instead passes the pointers
    // themselves for the library to fill.
    check(kCreatePDO, proc<CreatePDOFn>(kCreatePDO)(h(board), id(node), *pdo->pdoNumber, pdo->direction,
                                                    pdo->transmissionType, pdo->length, pdo->cobId));
}

void CopBackend::resetComm(CopBoard* board, CopNode* node) {
    check(kResetComm, proc<NodeFn>(kResetComm)(h(board), id(node)));
}

void CopBackend::searchNode(CopBoard* board, CopNode* node) {
    check(kSearchNode, proc<NodeFn>(kSearchNode)(h(board), id(node)));
}

void CopBackend::writeSDO(CopBoard* board, CopNode* node, CopSDO* sdo) {
    // The SDO length is narrowed to 32 bits for the vendor signature.
    check(kWriteSDO,
          proc<WriteSDOFn>(kWriteSDO)(h(board), id(node), sdo->mode1, sdo->mode2, sdo->index, sdo->subIndex,
                                      static_cast<uint32_t>(sdo->length), sdo->data, sdo->transferInfo));
}

void CopBackend::startNode(CopBoard* board, CopNode* node) {
    check(kStartNode, proc<NodeFn>(kStartNode)(h(board), id(node)));
}

void CopBackend::stopNode(CopBoard* board, CopNode* node) {
    check(kStopNode, proc<NodeFn>(kStopNode)(h(board), id(node)));
}

void CopBackend::resetNode(CopBoard* board, CopNode* node) {
    check(kResetNode, proc<NodeFn>(kResetNode)(h(board), id(node)));
}

// A failed release is reported like every other failure: a board left open is worth knowing.
int32_t CopBackend::releaseBoard(CopBoard* board) {
    const uint16_t result = proc<ReleaseBoardFn>(kReleaseBoard)(h(board));
    check(kReleaseBoard, result);
    return widen(result);
}

// withExtra selects the signature with readExtra; otherwise readExtra is not passed. The node id
// and PDO number go as pointers, so the library can fill in which node and PDO the data came from.
void CopBackend::readPDO(CopBoard* board, CopNode* node, CopPDO* pdo, bool withExtra) {
    const uint16_t result = withExtra
                                ? proc<ReadPDO6Fn>(kReadPDO)(h(board), node->nodeId, pdo->pdoNumber,
                                                             pdo->readInfo, pdo->readData, pdo->readExtra)
                                : proc<ReadPDO5Fn>(kReadPDO)(h(board), node->nodeId, pdo->pdoNumber,
                                                             pdo->readInfo, pdo->readData);
    check(kReadPDO, result);
    // The caller copies as many bytes as the vendor reports: never more than a PDO holds.
    if (pdo->readInfo) {
        auto* count = reinterpret_cast<uint8_t*>(pdo->readInfo);
        const unsigned n = *count;
        if (n > ZR_COPLIB_PDO_DATA_MAX) {
            *count = 0;
            throw CopLibException(std::string(kNames[kReadPDO]) + " " + std::to_string(generation_) +
                                      " reported " + std::to_string(n) + " data bytes, more than a PDO holds",
                                  -1);
        }
    }
}

void CopBackend::getEmergencyObj(CopBoard* board, CopNode* node, CopEmergency* e) {
    check(kGetEmergencyObj, proc<GetEmergencyObjFn>(kGetEmergencyObj)(h(board), node->nodeId, e->errorCode,
                                                                      e->errorRegister, e->data));
}

// withArg selects the signature that also takes syncArg.
void CopBackend::checkSync(CopBoard* board, CopSync* sync, bool withArg) {
    check(kCheckSync, withArg ? proc<CheckSync6Fn>(kCheckSync)(h(board), sync->syncArg)
                              : proc<CheckSync5Fn>(kCheckSync)(h(board)));
}

void CopBackend::getEvent(CopBoard* board, CopEvent* e) {
    check(kGetEvent, proc<GetEventFn>(kGetEvent)(h(board), e->kind, e->detail, e->node, e->extra));
}

void CopBackend::enterPreOperational(CopBoard* board, CopNode* node) {
    check(kEnterPreOperational, proc<NodeFn>(kEnterPreOperational)(h(board), id(node)));
}

void CopBackend::writePDO(CopBoard* board, CopNode* node, CopPDO* pdo) {
    check(kWritePDO, proc<WritePDOFn>(kWritePDO)(h(board), id(node), *pdo->pdoNumber, pdo->data));
}

void CopBackend::requestPDO(CopBoard* board, CopNode* node, CopPDO* pdo) {
    check(kRequestPDO, proc<RequestPDOFn>(kRequestPDO)(h(board), id(node), *pdo->pdoNumber));
}

// The read's in/out length travels in readInfo (see CopSDO in zr_coplib.h).
void CopBackend::readSDO(CopBoard* board, CopNode* node, CopSDO* sdo) {
    // readInfo must point to a uint32 holding the buffer's capacity on entry; the library
    // overwrites it with the number of bytes read.
    if (!sdo->readInfo) throw CopLibException("bad api call (CopSDO readInfo holds no read length)", -1);
    auto* length = reinterpret_cast<uint32_t*>(sdo->readInfo);
    const uint32_t capacity = *length;
    check(kReadSDO,
          proc<ReadSDOFn>(kReadSDO)(h(board), id(node), sdo->mode1, sdo->mode2, sdo->index, sdo->subIndex,
                                    sdo->readData, sdo->readInfo, sdo->transferInfo));
    // A reported length above the capacity is zeroed before the throw. For example, capacity 8 and
    // a report of 12 give "reported 12 bytes read into a buffer of 8".
    if (*length > capacity) {
        const uint32_t reported = *length;
        *length = 0;
        throw CopLibException(std::string(kNames[kReadSDO]) + " " + std::to_string(generation_) +
                                  " reported " + std::to_string(reported) + " bytes read into a buffer of " +
                                  std::to_string(capacity),
                              -1);
    }
}

void CopBackend::deleteNode(CopBoard* board, CopNode* node) {
    check(kDeleteNode, proc<NodeFn>(kDeleteNode)(h(board), id(node)));
}

// Calls COP_GetStatus with both status words; load resolves that procedure only for generations
// other than 4.
void CopBackend::getStatus56(CopBoard* board, CopStatus* status) {
    check(kGetStatus, proc<GetStatusFn>(kGetStatus)(h(board), status->statusWord1, status->statusWord2));
}

void CopBackend::getNodeState(CopBoard* board, CopNode* node) {
    check(kGetNodeState, proc<GetNodeStateFn>(kGetNodeState)(h(board), id(node), node->state));
}

// Throws without calling the library, because generation 4's load never resolves COP_GetStatus.
void Cop4::getStatus(CopBoard*, CopStatus*) {
    throw CopLibException("bad api call (cop4lib has no COP_GetStatus)", -1);
}
