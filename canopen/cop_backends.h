// The three back-ends, one per generation of the vendor's CANopen master library.
//
// Each loads its vendor library at run time (from the folder of canopen/vendor_library.h),
// resolves the exported COP_ procedures into its table and implements every operation by one
// procedure call with the arguments taken from the call records. A procedure returns a 16-bit
// result: 0 success, anything else an error number, which becomes a CopLibException with the
// procedure's failure text and the number sign-extended as its code.
//
// The generations differ in file name, in the arguments of COP_InitBoard, COP_ReadPDO and
// COP_CheckSync, in the order procedures are resolved, and generation 4 has no COP_GetStatus.
//
// No lock: the table is written by load and unload only (inside the C entry's init and
// cleanup) and read by the operations, which may run on several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "canopen/icop.h"

class CopBackend : public ICop {
  public:
    // Procedure slots, in the interface's order.
    enum Slot : int {
        kInitBoard,
        kInitInterface,
        kDefineCallbacks,
        kSetSDOTimeOut,
        kSetCommTimeOut,
        kAddNode,
        kCreatePDO,
        kResetComm,
        kSearchNode,
        kWriteSDO,
        kStartNode,
        kStopNode,
        kResetNode,
        kReleaseBoard,
        kReadPDO,
        kGetEmergencyObj,
        kCheckSync,
        kGetEvent,
        kEnterPreOperational,
        kWritePDO,
        kRequestPDO,
        kReadSDO,
        kDeleteNode,
        kGetStatus,
        kGetNodeState,
        kSlotCount
    };

    // The exported name of a slot's procedure, e.g. "COP_AddNode".
    static const char* procedureName(Slot slot);
    // The text a failed procedure reports, before the number.
    static std::string failurePrefix(Slot slot, int generation);

    // Frees the table; does not unload the vendor library (unload does).
    ~CopBackend() override;

    void load(const char** libraryName) override;
    void unload() override;

    void initInterface(CopBoard* board, CopInterface* interface_) override;
    void defineCallbacks(CopBoard* board, CopCallbacks* callbacks) override;
    void setSDOTimeOut(CopBoard* board, uint16_t* milliseconds) override;
    void setCommTimeOut(CopBoard* board, uint16_t* milliseconds) override;
    void addNode(CopBoard* board, CopNode* node) override;
    void createPDO(CopBoard* board, CopNode* node, CopPDO* pdo) override;
    void resetComm(CopBoard* board, CopNode* node) override;
    void searchNode(CopBoard* board, CopNode* node) override;
    void writeSDO(CopBoard* board, CopNode* node, CopSDO* sdo) override;
    void startNode(CopBoard* board, CopNode* node) override;
    void stopNode(CopBoard* board, CopNode* node) override;
    void resetNode(CopBoard* board, CopNode* node) override;
    int32_t releaseBoard(CopBoard* board) override;
    void getEmergencyObj(CopBoard* board, CopNode* node, CopEmergency* emergency) override;
    void getEvent(CopBoard* board, CopEvent* event) override;
    void enterPreOperational(CopBoard* board, CopNode* node) override;
    void writePDO(CopBoard* board, CopNode* node, CopPDO* pdo) override;
    void requestPDO(CopBoard* board, CopNode* node, CopPDO* pdo) override;
    void readSDO(CopBoard* board, CopNode* node, CopSDO* sdo) override;
    void deleteNode(CopBoard* board, CopNode* node) override;
    void getNodeState(CopBoard* board, CopNode* node) override;

  protected:
    CopBackend(int generation, const char* dllName);

    template <class Fn>
    Fn proc(Slot slot) const {
        return reinterpret_cast<Fn>(table_.procs[slot]);
    }
    // Throws the slot's failure for a non-zero result.
    void check(Slot slot, uint16_t result) const;
    // Success line of board and interface initialisation, to the board's callback.
    void reportSuccess(const CopBoard* board, Slot slot) const;

    // Operations whose arguments differ between generations.
    void initBoard4(CopBoard* board);
    void initBoard56(CopBoard* board);
    void readPDO(CopBoard* board, CopNode* node, CopPDO* pdo, bool withExtra);
    void checkSync(CopBoard* board, CopSync* sync, bool withArg);
    void getStatus56(CopBoard* board, CopStatus* status);

  private:
    const int generation_;
    const char* const dllName_;
    struct CopProcTable {
        void* module = nullptr;        // the loaded vendor library, null when none
        void* procs[kSlotCount] = {};  // null until resolved
    };
    CopProcTable table_;
};

class Cop4 final : public CopBackend {
  public:
    Cop4();
    void initBoard(CopBoard* board) override { initBoard4(board); }
    void readPDO(CopBoard* board, CopNode* node, CopPDO* pdo) override {
        CopBackend::readPDO(board, node, pdo, false);
    }
    void checkSync(CopBoard* board, CopSync* sync) override { CopBackend::checkSync(board, sync, false); }
    // This generation has no status procedure: fails with -1.
    void getStatus(CopBoard* board, CopStatus* status) override;
};

class Cop5 final : public CopBackend {
  public:
    Cop5();
    void initBoard(CopBoard* board) override { initBoard56(board); }
    void readPDO(CopBoard* board, CopNode* node, CopPDO* pdo) override {
        CopBackend::readPDO(board, node, pdo, false);
    }
    void checkSync(CopBoard* board, CopSync* sync) override { CopBackend::checkSync(board, sync, false); }
    void getStatus(CopBoard* board, CopStatus* status) override { getStatus56(board, status); }
};

class Cop6 final : public CopBackend {
  public:
    Cop6();
    void initBoard(CopBoard* board) override { initBoard56(board); }
    void readPDO(CopBoard* board, CopNode* node, CopPDO* pdo) override {
        CopBackend::readPDO(board, node, pdo, true);
    }
    void checkSync(CopBoard* board, CopSync* sync) override { CopBackend::checkSync(board, sync, true); }
    void getStatus(CopBoard* board, CopStatus* status) override { getStatus56(board, status); }
};
