/* Simulated CANopen master libraries: what tests and demos use to steer them.
 *
 * The simulated library stands in for the CAN board vendor's CANopen master library of one
 * generation (4, 5 or 6). Besides the vendor's COP_ procedures it exports the SimCop_ functions
 * below; a program reaches them by opening the same library file with dlopen (RTLD_NOLOAD gives
 * the instance already loaded) and looking them up with dlsym.
 *
 * The simulated network: nodes 1, 2 and 3 are on the bus after SimCop_Reset and at load, each
 * in pre-operational state with a small object dictionary:
 *   0x1000/0 u32 0x000F0191 (read-only)   0x1001/0 u8 0 (read-only)
 *   0x1008/0 "SIMNODE" 7 bytes (read-only) 0x100C/0 u16 0   0x100D/0 u8 0
 *   0x1016/1 u32 0   0x1017/0 u16 0       0x1018/1 u32 0x00005A1D (read-only)   0x2000/0 u32 0
 * Each node is a loop-back I/O node: it holds one 8-byte value per PDO number; a PDO the master
 * writes to it (operational only) sets that value, and the node transmits the value of a PDO
 * number when the master requests it or SimCop_SendPdo makes it send.
 *
 * Procedure behaviour: COP_InitBoard needs, besides the handle address, the caller's storage
 * in its third argument (generation 4: the address of a zeroed uint32; generations 5 and 6: the
 * address of a scratch area) and fails with SIMCOP_ERR_PARAMETER when it is 0. Every other
 * procedure needs the board handle COP_InitBoard stored (SIMCOP_BOARD_HANDLE); node
 * procedures need the node added (COP_AddNode); node id 0 of the NMT procedures addresses every
 * added node on the bus. COP_ResetNode and COP_ResetComm make the node send its boot-up (event
 * kind 1, detail 2). SDO transfers need the node on the bus and not stopped; PDOs pass only in
 * operational state. The receive queues are bounded
 * (SIMCOP_QUEUE_MAX entries each; the oldest entry is dropped when full).
 *
 * Lengths: COP_ReadPDO's fourth argument is the address of a uint8 that receives the PDO's data
 * length (at most 8); COP_ReadSDO's eighth argument is the address of a uint32 that holds the
 * buffer's size on entry and receives the object's length; an object larger than the buffer
 * fails with SIMCOP_ERR_BUFFER and nothing is stored. The last argument of both SDO procedures,
 * when not 0, is the address of a uint32 that receives the SDO abort code of a failure.
 * Generation 6's sixth COP_ReadPDO argument, when not 0, is the address of a uint8 that receives
 * how many PDOs are still queued (at most 255).
 *
 * Callbacks: after COP_DefineCallbacks a thread of the library calls the rxPdo, emergency, event
 * and sync callbacks with the board handle whenever something new is queued, outside the
 * library's lock; COP_ReleaseBoard ends that thread. The read procedures answer
 * SIMCOP_ERR_EMPTY when their queue is empty. */
#ifndef SIM_COP_CONTROL_H
#define SIM_COP_CONTROL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIMCOP_BOARD_HANDLE 7
#define SIMCOP_QUEUE_MAX 256
#define SIMCOP_MAX_ARGS 10

/* The simulated vendor's error numbers. */
#define SIMCOP_ERR_HANDLE 1    /* no board open, or another handle */
#define SIMCOP_ERR_PARAMETER 2 /* a value out of range or a needed address that is 0 */
#define SIMCOP_ERR_STATE 3     /* the call does not fit the board's state */
#define SIMCOP_ERR_NO_NODE 5   /* the node is not added, not on the bus or does not answer */
#define SIMCOP_ERR_NO_PDO 6    /* no such PDO created for the node in that direction */
#define SIMCOP_ERR_EMPTY 9     /* nothing more pending */
#define SIMCOP_ERR_SDO_ABORT 10
#define SIMCOP_ERR_BUFFER 11 /* the object is larger than the read buffer */

/* The arguments of the last call of one procedure, each widened to 64 bits as it was passed
 * (addresses as numbers). */
typedef struct SimCopCall {
    uint32_t count; /* calls since the last reset */
    uint32_t argc;
    uint64_t args[SIMCOP_MAX_ARGS];
} SimCopCall;

typedef int32_t (*SimCopGenerationFn)(void);
typedef void (*SimCopResetFn)(void);
typedef int32_t (*SimCopLastCallFn)(const char* procedure, SimCopCall* call);
typedef int32_t (*SimCopScriptResultFn)(const char* procedure, uint16_t result, int32_t times);
typedef int32_t (*SimCopScriptReportedLengthFn)(const char* procedure, uint32_t length);
typedef int32_t (*SimCopSetNodePresentFn)(uint8_t node, int32_t present);
typedef int32_t (*SimCopNodeStateFn)(uint8_t node);
typedef int32_t (*SimCopSetObjectFn)(uint8_t node, uint16_t index, uint8_t sub, const void* data,
                                     uint32_t length);
typedef int32_t (*SimCopGetObjectFn)(uint8_t node, uint16_t index, uint8_t sub, void* data,
                                     uint32_t capacity);
typedef int32_t (*SimCopPdoValueFn)(uint8_t node, uint8_t pdo, void* data8);
typedef int32_t (*SimCopSendPdoFn)(uint8_t node, uint8_t pdo, const void* data, uint32_t length);
typedef int32_t (*SimCopSendEmergencyFn)(uint8_t node, uint16_t code, uint8_t reg, const uint8_t* data5);
typedef int32_t (*SimCopSendEventFn)(uint8_t kind, uint8_t detail, uint8_t node);
typedef int32_t (*SimCopSendSyncFn)(void);

/* The generation this library simulates. */
int32_t SimCop_Generation(void);
/* Back to the state at load: board closed (callback thread ended), default network, no
 * scripts, no recorded calls. */
void SimCop_Reset(void);
/* 0 and the last call's arguments, or -1 when the procedure was not called since the reset. */
int32_t SimCop_LastCall(const char* procedure, SimCopCall* call);
/* The next `times` calls of the procedure return `result` without doing anything else (their
 * arguments are still recorded). -1 for an unknown procedure name. */
int32_t SimCop_ScriptResult(const char* procedure, uint16_t result, int32_t times);
/* The next successful COP_ReadPDO or COP_ReadSDO reports `length` as the data length, whatever
 * it stored (it never stores more than the buffer takes): a faulty vendor library. */
int32_t SimCop_ScriptReportedLength(const char* procedure, uint32_t length);
/* Puts a node (1 to 127) on the bus in pre-operational state with the default dictionary, or
 * takes it off. */
int32_t SimCop_SetNodePresent(uint8_t node, int32_t present);
/* The node's NMT state (0x7F pre-operational, 5 operational, 4 stopped), -1 when not on the bus. */
int32_t SimCop_NodeState(uint8_t node);
/* Sets (creates, writable) or reads one object; reading gives its length or -1. Objects hold at
 * most 64 bytes. */
int32_t SimCop_SetObject(uint8_t node, uint16_t index, uint8_t sub, const void* data, uint32_t length);
int32_t SimCop_GetObject(uint8_t node, uint16_t index, uint8_t sub, void* data, uint32_t capacity);
/* Copies the node's 8-byte value of a PDO number (1 to 8); -1 when out of range or not on the bus. */
int32_t SimCop_PdoValue(uint8_t node, uint8_t pdo, void* data8);
/* The node sets its value of a PDO number and sends it (up to 8 bytes): 0 when it reached the
 * master's queue, -1 when the master did not create that receive PDO or the node is not on the
 * bus and operational. */
int32_t SimCop_SendPdo(uint8_t node, uint8_t pdo, const void* data, uint32_t length);
/* Queue an emergency message, a node event or a SYNC report for the master (board open). */
int32_t SimCop_SendEmergency(uint8_t node, uint16_t code, uint8_t reg, const uint8_t* data5);
int32_t SimCop_SendEvent(uint8_t kind, uint8_t detail, uint8_t node);
int32_t SimCop_SendSync(void);

#ifdef __cplusplus
}
#endif

#endif
