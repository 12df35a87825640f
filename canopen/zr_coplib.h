/* CANopen master library: C entry.
 *
 * One programming interface to the CANopen master of the CAN board's vendor, whichever of its
 * three library generations (4, 5 or 6) is installed. zrCoplibInit loads the generation's vendor
 * library; every operation then fills the vendor procedure's arguments from the call records
 * below and calls it.
 *
 * Results: 0 on success; -1 on misuse (texts beginning "bad api call") or an error of the
 * library; -2 when the vendor library cannot be loaded; otherwise the vendor procedure's 16-bit
 * error number, sign-extended (0xFFFF gives -1, 0x8000 gives -32768). Every failure text goes to
 * the configuration's log callback at level 1 when one is set. No exception leaves a function.
 *
 * Vendor libraries are loaded only from the folder named by the environment variable
 * ZR_COPLIB_VENDOR_DIR (an absolute path), never through a search path; see
 * canopen/vendor_library.h for how the vendor's file names map to files there.
 *
 * Threads: zrCoplibInit and zrCoplibCleanup must not overlap any other call (the caller sees to
 * that). Between them every operation may be called from any thread, also from inside the
 * CopCallbacks functions, which the vendor library calls from threads of its own. The library
 * itself starts no thread and takes no lock.
 *
 * Records belong to the caller and are read during the call only; the library does not test the
 * record pointers, or the pointers inside them that a procedure uses, for null (only the config
 * and libraryName arguments of zrCoplibInit may be null). */
#ifndef ZR_COPLIB_H
#define ZR_COPLIB_H

#include <stdint.h>

#if defined(__GNUC__)
#define ZR_COPLIB_API __attribute__((visibility("default")))
#else
#define ZR_COPLIB_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Levels: 0 information, 1 error, 2 warning, 3 debug (zrCoplibLevelName gives their names). */
typedef void (*zrCoplibLogCallback)(const char* text, int32_t level);

typedef struct zrCoplibConfig {
    int32_t generation;      /* 4, 5 or 6; any other value: an instance without implementation */
    zrCoplibLogCallback log; /* every failure at level 1; may be null */
} zrCoplibConfig;

/* The first argument of every operation. h below is *handle, read afresh at every call. */
typedef struct CopBoard {
    uint16_t* handle;        /* COP_InitBoard stores the board handle here */
    uint64_t initWord1;      /* COP_InitBoard's second argument */
    uint64_t initWord2;      /* its third argument, generation 4 only */
    uint64_t initWord3;      /* its third argument, generations 5 and 6 */
    int32_t initValue;       /* its fourth argument, generations 5 and 6 */
    zrCoplibLogCallback log; /* board and interface success lines at level 0; may be null */
} CopBoard;

typedef struct CopInterface {
    uint8_t interfaceByte1;
    uint8_t interfaceByte2; /* bit-rate code */
    uint8_t masterNodeId;
    uint16_t interfaceWord; /* supervision word */
    uint32_t interfaceLong;
    uint64_t reserved; /* passed to no procedure */
} CopInterface;

/* Called by the vendor library, possibly from threads of its own, with the board handle when
 * something is pending; the callback drains with the matching read until it returns non-zero
 * (9 means nothing more is pending). */
typedef void (*CopCallback)(uint16_t handle);

typedef struct CopCallbacks {
    CopCallback rxPdo;     /* a received PDO: zrCoplibReadPDO */
    CopCallback emergency; /* an emergency message: zrCoplibGetEmergencyObj */
    CopCallback event;     /* a node event: zrCoplibGetEvent */
    CopCallback sync;      /* a SYNC report: zrCoplibCheckSync */
    void* reserved;        /* passed to no procedure */
} CopCallbacks;

/* id below is *nodeId, read afresh at every call; 0 addresses all nodes where the procedure
 * allows it (start, stop, reset). */
typedef struct CopNode {
    uint8_t* nodeId; /* ReadPDO and GetEmergencyObj store the sender's id here */
    uint8_t monitorMode;
    uint16_t monitorTime; /* milliseconds */
    uint8_t lifeTimeFactor;
    uint8_t* state; /* GetNodeState stores the node's state here */
    uint64_t reserved;
} CopNode;

/* The largest number of data bytes one PDO carries. */
#define ZR_COPLIB_PDO_DATA_MAX 8

typedef struct CopPDO {
    uint8_t* pdoNumber; /* 1-based; ReadPDO stores the received PDO's number here */
    uint8_t direction;  /* CreatePDO: 0 the master receives it, 1 the master sends it */
    uint8_t transmissionType;
    uint8_t length; /* CreatePDO: data bytes */
    uint16_t cobId;
    void* data; /* WritePDO: the bytes to send */
    /* ReadPDO: the address of a uint8 that receives the number of data bytes stored in readData.
     * The library fails the read (-1) when the vendor reports more than ZR_COPLIB_PDO_DATA_MAX,
     * so a caller may copy that many bytes from readData once the read succeeded. 0: no count. */
    uint64_t readInfo;
    void* readData;     /* ReadPDO: a buffer of ZR_COPLIB_PDO_DATA_MAX bytes */
    uint64_t readExtra; /* ReadPDO, generation 6 only */
} CopPDO;

/* SDO read length. zrCoplibReadSDO carries its in/out length in readInfo: the address of a
 * uint32 that holds the size of readData in bytes on entry and the number of bytes read on
 * return. The vendor library stores no more than that size (a larger object fails the read);
 * the library refuses a readInfo of 0 and fails a read whose reported length exceeds the size
 * given. The field `length` is for writes only. */
typedef struct CopSDO {
    uint8_t mode1;
    uint8_t mode2;
    uint16_t index;
    uint8_t subIndex;
    uint16_t length; /* WriteSDO: bytes to write (passed widened to 32 bits) */
    void* data;      /* WriteSDO: the bytes */
    /* Both: the address of a uint32 that receives the SDO abort code of a failed transfer, or 0. */
    uint64_t transferInfo;
    void* readData;    /* ReadSDO: the buffer */
    uint64_t readInfo; /* ReadSDO: address of the uint32 in/out length (above) */
} CopSDO;

typedef struct CopEmergency {
    uint16_t* errorCode;
    uint8_t* errorRegister;
    uint8_t* data; /* five manufacturer-specific bytes */
} CopEmergency;

typedef struct CopEvent {
    uint8_t* kind; /* 1 node event (detail 1 guarding, 2 boot-up, 3 heartbeat); 2 to 5 bus faults */
    uint8_t* detail;
    uint8_t* node;
    uint64_t extra;
} CopEvent;

typedef struct CopSync {
    uint64_t syncArg; /* generation 6 only */
} CopSync;

typedef struct CopStatus {
    uint64_t statusWord1;
    uint64_t statusWord2;
} CopStatus;

/* "1.0.11" */
ZR_COPLIB_API const char* zrCoplibVersion(void);
/* "Info", "Error", "Warning", "Debug" for 0 to 3; "Unknown" for any other level. */
ZR_COPLIB_API const char* zrCoplibLevelName(int32_t level);

/* Once; a second call fails until zrCoplibCleanup. When libraryName is not null it receives the
 * vendor library's file name (a static text) once the library is loaded, also when a procedure
 * is then missing. */
ZR_COPLIB_API int32_t zrCoplibInit(const zrCoplibConfig* config, const char** libraryName);
/* Unloads the vendor library; returns 0 when not initialised. */
ZR_COPLIB_API int32_t zrCoplibCleanup(void);

ZR_COPLIB_API int32_t zrCoplibInitBoard(CopBoard* board);
ZR_COPLIB_API int32_t zrCoplibInitInterface(CopBoard* board, CopInterface* interface_);
ZR_COPLIB_API int32_t zrCoplibDefineCallbacks(CopBoard* board, CopCallbacks* callbacks);
ZR_COPLIB_API int32_t zrCoplibSetSDOTimeOut(CopBoard* board, uint16_t* milliseconds);
ZR_COPLIB_API int32_t zrCoplibSetCommTimeOut(CopBoard* board, uint16_t* milliseconds);
ZR_COPLIB_API int32_t zrCoplibAddNode(CopBoard* board, CopNode* node);
ZR_COPLIB_API int32_t zrCoplibCreatePDO(CopBoard* board, CopNode* node, CopPDO* pdo);
ZR_COPLIB_API int32_t zrCoplibResetComm(CopBoard* board, CopNode* node);
ZR_COPLIB_API int32_t zrCoplibSearchNode(CopBoard* board, CopNode* node);
ZR_COPLIB_API int32_t zrCoplibWriteSDO(CopBoard* board, CopNode* node, CopSDO* sdo);
ZR_COPLIB_API int32_t zrCoplibStartNode(CopBoard* board, CopNode* node);
ZR_COPLIB_API int32_t zrCoplibStopNode(CopBoard* board, CopNode* node);
/* Reports a failed release like any other failure. */
ZR_COPLIB_API int32_t zrCoplibReleaseBoard(CopBoard* board);
ZR_COPLIB_API int32_t zrCoplibResetNode(CopBoard* board, CopNode* node);
ZR_COPLIB_API int32_t zrCoplibReadPDO(CopBoard* board, CopNode* node, CopPDO* pdo);
ZR_COPLIB_API int32_t zrCoplibGetEmergencyObj(CopBoard* board, CopNode* node, CopEmergency* emergency);
ZR_COPLIB_API int32_t zrCoplibCheckSync(CopBoard* board, CopSync* sync);
ZR_COPLIB_API int32_t zrCoplibGetEvent(CopBoard* board, CopEvent* event);
ZR_COPLIB_API int32_t zrCoplibEnterPreOperational(CopBoard* board, CopNode* node);
ZR_COPLIB_API int32_t zrCoplibWritePDO(CopBoard* board, CopNode* node, CopPDO* pdo);
ZR_COPLIB_API int32_t zrCoplibRequestPDO(CopBoard* board, CopNode* node, CopPDO* pdo);
ZR_COPLIB_API int32_t zrCoplibReadSDO(CopBoard* board, CopNode* node, CopSDO* sdo);
ZR_COPLIB_API int32_t zrCoplibDeleteNode(CopBoard* board, CopNode* node);
/* Generation 4 has no status procedure: there the call fails with -1. */
ZR_COPLIB_API int32_t zrCoplibGetStatus(CopBoard* board, CopStatus* status);
ZR_COPLIB_API int32_t zrCoplibGetNodeState(CopBoard* board, CopNode* node);

#ifdef __cplusplus
}
#endif

#endif
