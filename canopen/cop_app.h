// The library instance: owns the back-end chosen by the configured generation.
//
// Born without implementation; init gives it the generation's back-end with its vendor library
// loaded (or none for an unknown generation), cleanup unloads and deletes it. Destroying a
// CopApp that still holds a back-end does not unload the vendor library: the C entry always
// runs cleanup first, except at program end, when the library stays loaded until the process
// ends.
#pragma once

#include <cstdint>
#include <memory>

#include "canopen/icop.h"

class CopApp {
  public:
    explicit CopApp(int32_t generation) : generation_(generation) {}

    // Generations 4, 5 and 6 get their back-end, loaded; any other leaves no implementation.
    // A failed load deletes the back-end again and rethrows.
    void init(const char** libraryName);
    // Throws the no-implementation text when there is none; otherwise unloads and deletes it.
    void cleanup();
    bool hasImplementation() const { return implementation_ != nullptr; }

    void initBoard(CopBoard* b) { impl().initBoard(b); }
    void initInterface(CopBoard* b, CopInterface* i) { impl().initInterface(b, i); }
    void defineCallbacks(CopBoard* b, CopCallbacks* c) { impl().defineCallbacks(b, c); }
    void setSDOTimeOut(CopBoard* b, uint16_t* ms) { impl().setSDOTimeOut(b, ms); }
    void setCommTimeOut(CopBoard* b, uint16_t* ms) { impl().setCommTimeOut(b, ms); }
    void addNode(CopBoard* b, CopNode* n) { impl().addNode(b, n); }
    void createPDO(CopBoard* b, CopNode* n, CopPDO* p) { impl().createPDO(b, n, p); }
    void resetComm(CopBoard* b, CopNode* n) { impl().resetComm(b, n); }
    void searchNode(CopBoard* b, CopNode* n) { impl().searchNode(b, n); }
    void writeSDO(CopBoard* b, CopNode* n, CopSDO* s) { impl().writeSDO(b, n, s); }
    void startNode(CopBoard* b, CopNode* n) { impl().startNode(b, n); }
    void stopNode(CopBoard* b, CopNode* n) { impl().stopNode(b, n); }
    int32_t releaseBoard(CopBoard* b) { return impl().releaseBoard(b); }
    void resetNode(CopBoard* b, CopNode* n) { impl().resetNode(b, n); }
    void readPDO(CopBoard* b, CopNode* n, CopPDO* p) { impl().readPDO(b, n, p); }
    void getEmergencyObj(CopBoard* b, CopNode* n, CopEmergency* e) { impl().getEmergencyObj(b, n, e); }
    void checkSync(CopBoard* b, CopSync* s) { impl().checkSync(b, s); }
    void getEvent(CopBoard* b, CopEvent* e) { impl().getEvent(b, e); }
    void enterPreOperational(CopBoard* b, CopNode* n) { impl().enterPreOperational(b, n); }
    void writePDO(CopBoard* b, CopNode* n, CopPDO* p) { impl().writePDO(b, n, p); }
    void requestPDO(CopBoard* b, CopNode* n, CopPDO* p) { impl().requestPDO(b, n, p); }
    void readSDO(CopBoard* b, CopNode* n, CopSDO* s) { impl().readSDO(b, n, s); }
    void deleteNode(CopBoard* b, CopNode* n) { impl().deleteNode(b, n); }
    void getStatus(CopBoard* b, CopStatus* s) { impl().getStatus(b, s); }
    void getNodeState(CopBoard* b, CopNode* n) { impl().getNodeState(b, n); }

  private:
    ICop& impl();

    int32_t generation_;
    std::unique_ptr<ICop> implementation_;
};
