// AccCop: machine control's thin call layer over the CANopen master library. Every call is
// gated by the initialised flag (-1 without calling while the library is closed) and a failure
// is logged with its result on the "COP" channel; the result is passed through unchanged.
#pragma once

#include <cstdint>

#include "canopen/zr_coplib.h"

class AccCop {
  public:
    // The generation of the vendor library for the executable's path: "cop6" -> 6, otherwise
    // "64.exe" -> 5, otherwise 4 (also for paths of 3 characters or less); case-insensitive.
    static int Generation(const char* path);
    // The generation this program uses: the environment setting ZR_COPLIB_GENERATION (4, 5 or
    // 6) when given, because Linux executables carry no ".exe" name; otherwise from the path.
    static int ConfiguredGeneration(const char* exePath);

    static bool Init(const zrCoplibConfig* config, const char** libraryName);
    static void Cleanup();
    static bool IsInitialised();
    // The library's log callback: it takes the text and level and shows nothing.
    static void LogCallback(const char* text, int32_t level);

    static int InitBoard(CopBoard* board);
    static int ReleaseBoard(CopBoard* board);
    static int GetStatus(CopBoard* board, CopStatus* status);
    static int CheckSync(CopBoard* board, CopSync* sync);
    static int ResetComm(CopBoard* board, CopNode* node);
    static int SetCommTimeOut(CopBoard* board, uint16_t milliseconds);
    static int DefineCallbacks(CopBoard* board, CopCallbacks* callbacks);
    static int DeleteNode(CopBoard* board, CopNode* node);
    static int GetEmergencyObj(CopBoard* board, CopNode* node, CopEmergency* emergency);
    static int EnterPreOperational(CopBoard* board, CopNode* node);
    static int GetEvent(CopBoard* board, CopEvent* event);
    static int InitInterface(CopBoard* board, CopInterface* interface_);
    static int AddNode(CopBoard* board, CopNode* node);
    static int ResetNode(CopBoard* board, CopNode* node);
    static int SearchNode(CopBoard* board, CopNode* node);
    static int StartNode(CopBoard* board, CopNode* node);
    static int GetNodeState(CopBoard* board, CopNode* node);
    static int StopNode(CopBoard* board, CopNode* node);
    static int CreatePDO(CopBoard* board, CopNode* node, CopPDO* pdo);
    static int ReadPDO(CopBoard* board, CopNode* node, CopPDO* pdo);
    static int RequestPDO(CopBoard* board, CopNode* node, CopPDO* pdo);
    static int WritePDO(CopBoard* board, CopNode* node, CopPDO* pdo);
    static int ReadSDO(CopBoard* board, CopNode* node, CopSDO* sdo);
    static int SetSDOTimeOut(CopBoard* board, uint16_t milliseconds);
    static int WriteSDO(CopBoard* board, CopNode* node, CopSDO* sdo);
};
