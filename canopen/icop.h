// The CANopen master interface: one implementation per generation of the vendor's library
// (canopen/cop_backends.h). Operations report failure by throwing CopLibException.
#pragma once

#include <cstdint>

#include "canopen/zr_coplib.h"

class ICop {
  public:
    virtual ~ICop() {}

    // Loads the vendor library and resolves its procedures; on success libraryName (when not
    // null) points at the library's file name.
    virtual void load(const char** libraryName) = 0;
    virtual void unload() = 0;

    virtual void initBoard(CopBoard* board) = 0;
    virtual void initInterface(CopBoard* board, CopInterface* interface_) = 0;
    virtual void defineCallbacks(CopBoard* board, CopCallbacks* callbacks) = 0;
    virtual void setSDOTimeOut(CopBoard* board, uint16_t* milliseconds) = 0;
    virtual void setCommTimeOut(CopBoard* board, uint16_t* milliseconds) = 0;
    virtual void addNode(CopBoard* board, CopNode* node) = 0;
    virtual void createPDO(CopBoard* board, CopNode* node, CopPDO* pdo) = 0;
    virtual void resetComm(CopBoard* board, CopNode* node) = 0;
    virtual void searchNode(CopBoard* board, CopNode* node) = 0;
    virtual void writeSDO(CopBoard* board, CopNode* node, CopSDO* sdo) = 0;
    virtual void startNode(CopBoard* board, CopNode* node) = 0;
    virtual void stopNode(CopBoard* board, CopNode* node) = 0;
    virtual void resetNode(CopBoard* board, CopNode* node) = 0;
    // The vendor's result; a failed release also throws.
    virtual int32_t releaseBoard(CopBoard* board) = 0;
    virtual void readPDO(CopBoard* board, CopNode* node, CopPDO* pdo) = 0;
    virtual void getEmergencyObj(CopBoard* board, CopNode* node, CopEmergency* emergency) = 0;
    virtual void checkSync(CopBoard* board, CopSync* sync) = 0;
    virtual void getEvent(CopBoard* board, CopEvent* event) = 0;
    virtual void enterPreOperational(CopBoard* board, CopNode* node) = 0;
    virtual void writePDO(CopBoard* board, CopNode* node, CopPDO* pdo) = 0;
    virtual void requestPDO(CopBoard* board, CopNode* node, CopPDO* pdo) = 0;
    virtual void readSDO(CopBoard* board, CopNode* node, CopSDO* sdo) = 0;
    virtual void deleteNode(CopBoard* board, CopNode* node) = 0;
    virtual void getStatus(CopBoard* board, CopStatus* status) = 0;
    virtual void getNodeState(CopBoard* board, CopNode* node) = 0;
};
