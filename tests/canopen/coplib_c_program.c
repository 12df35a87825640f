/* Loads the CANopen library's shared object with dlopen and drives one board on the simulated
 * network: open, write and read SDOs, write a PDO and receive the node's answer through the
 * receive callback, close. Usage: coplib_c_program <library> <generation>. Exit status 0 when
 * everything held; otherwise the failed step is said on stderr. */
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "canopen/zr_coplib.h"

/* Returns 1 from the enclosing function, so it is used only in main; prints the step and the
   condition's own text. */
#define CHECK(cond, what)                                                       \
    do {                                                                        \
        if (!(cond)) {                                                          \
            fprintf(stderr, "coplib_c_program: %s failed (%s)\n", what, #cond); \
            return 1;                                                           \
        }                                                                       \
    } while (0)

/* The library is opened at run time, so each entry point is reached through a pointer of its exact
   type. */
typedef const char* (*VersionFn)(void);
typedef int32_t (*InitFn)(const zrCoplibConfig*, const char**);
typedef int32_t (*CleanupFn)(void);
typedef int32_t (*BoardFn)(CopBoard*);
typedef int32_t (*InterfaceFn)(CopBoard*, CopInterface*);
typedef int32_t (*CallbacksFn)(CopBoard*, CopCallbacks*);
typedef int32_t (*TimeOutFn)(CopBoard*, uint16_t*);
typedef int32_t (*NodeFn)(CopBoard*, CopNode*);
typedef int32_t (*PdoFn)(CopBoard*, CopNode*, CopPDO*);
typedef int32_t (*SdoFn)(CopBoard*, CopNode*, CopSDO*);

/* Global because the receive callback needs it; it is set before the callbacks are defined. */
static PdoFn readPDO;
/* The lock and condition guard received and the received* fields, written by on_rx_pdo and read by
   main. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t arrived = PTHREAD_COND_INITIALIZER;
static int received;
static uint8_t receivedNode, receivedPdo, receivedCount, receivedData[ZR_COPLIB_PDO_DATA_MAX];
/* Holds the latest log text; CHECK uses it as the step text, so a failed call prints the library's
   own message. */
static char lastText[256];

static void on_log(const char* text, int32_t level) {
    (void)level;
    /* Texts longer than 255 characters are cut short. */
    snprintf(lastText, sizeof lastText, "%s", text);
}

/* Reads PDOs until readPDO returns nonzero, since one notification may stand for several queued
   PDOs; each read overwrites the received fields and increments the counter. */
static void on_rx_pdo(uint16_t handle) {
    uint16_t h = handle;
    CopBoard board = {&h, 0, 0, 0, 0, NULL};
    for (;;) {
        uint8_t node = 0, pdoNumber = 0, count = 0;
        uint8_t data[ZR_COPLIB_PDO_DATA_MAX];
        CopNode n = {&node, 0, 0, 0, NULL, 0};
        CopPDO p = {&pdoNumber, 0, 0, 0, 0, NULL, (uint64_t)(uintptr_t)&count, data, 0};
        if (readPDO(&board, &n, &p) != 0) break;
        pthread_mutex_lock(&lock);
        receivedNode = node;
        receivedPdo = pdoNumber;
        receivedCount = count;
        memcpy(receivedData, data, count);
        received++;
        /* Broadcast wakes main, which waits for received to become nonzero. */
        pthread_cond_broadcast(&arrived);
        pthread_mutex_unlock(&lock);
    }
}

static void on_other(uint16_t handle) {
    (void)handle;
}

/* Reports a missing name and returns NULL, so every lookup is made and reported before the single
   CHECK. */
static void* need(void* module, const char* name) {
    void* p = dlsym(module, name);
    if (!p) fprintf(stderr, "coplib_c_program: %s missing from the library\n", name);
    return p;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: coplib_c_program <library> <generation>\n");
        return 2;
    }
    /* RTLD_NOW resolves every symbol at load; RTLD_LOCAL keeps the library's symbols out of the
       global namespace. */
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "coplib_c_program: cannot load %s: %s\n", argv[1], dlerror());
        return 1;
    }
    VersionFn version = (VersionFn)need(lib, "zrCoplibVersion");
    InitFn init = (InitFn)need(lib, "zrCoplibInit");
    CleanupFn cleanup = (CleanupFn)need(lib, "zrCoplibCleanup");
    BoardFn initBoard = (BoardFn)need(lib, "zrCoplibInitBoard");
    BoardFn releaseBoard = (BoardFn)need(lib, "zrCoplibReleaseBoard");
    InterfaceFn initInterface = (InterfaceFn)need(lib, "zrCoplibInitInterface");
    CallbacksFn defineCallbacks = (CallbacksFn)need(lib, "zrCoplibDefineCallbacks");
    TimeOutFn sdoTimeOut = (TimeOutFn)need(lib, "zrCoplibSetSDOTimeOut");
    NodeFn addNode = (NodeFn)need(lib, "zrCoplibAddNode");
    NodeFn searchNode = (NodeFn)need(lib, "zrCoplibSearchNode");
    NodeFn startNode = (NodeFn)need(lib, "zrCoplibStartNode");
    PdoFn createPDO = (PdoFn)need(lib, "zrCoplibCreatePDO");
    PdoFn writePDO = (PdoFn)need(lib, "zrCoplibWritePDO");
    PdoFn requestPDO = (PdoFn)need(lib, "zrCoplibRequestPDO");
    SdoFn writeSDO = (SdoFn)need(lib, "zrCoplibWriteSDO");
    SdoFn readSDO = (SdoFn)need(lib, "zrCoplibReadSDO");
    readPDO = (PdoFn)need(lib, "zrCoplibReadPDO");
    CHECK(version && init && cleanup && initBoard && releaseBoard && initInterface && defineCallbacks &&
              sdoTimeOut && addNode && searchNode && startNode && createPDO && writePDO && requestPDO &&
              writeSDO && readSDO && readPDO,
          "looking up the entry points");
    /* Only the library's own names are exported. */
    CHECK(dlsym(lib, "_ZN6CopAppD2Ev") == NULL, "hiding the library's inner names");
    CHECK(strcmp(version(), "1.0.11") == 0, "version");

    uint16_t handle = 0, sdoTime = 400;
    /* The opening's storage: a zeroed value (generation 4) or a scratch area (5 and 6). */
    uint64_t initStorage[8] = {0};
    uint8_t boardId[16] = {0};
    /* The second and third init words both point at the same zeroed scratch area. */
    CopBoard board = {&handle, 0,   (uint64_t)(uintptr_t)initStorage, (uint64_t)(uintptr_t)initStorage,
                      0,       NULL};
    /* The generation argument selects a plain value for generation 4 and the address of boardId
       otherwise. */
    board.initWord1 = atoi(argv[2]) == 4 ? 0x01020700 : (uint64_t)(uintptr_t)boardId;
    /* Before any init: refused, and there is no callback to hear about it yet. */
    CHECK(initBoard(&board) == -1, "a call before init");

    /* The log callback is registered here, so texts from this call onward reach lastText. */
    zrCoplibConfig config = {atoi(argv[2]), on_log};
    const char* libraryName = NULL;
    CHECK(init(&config, &libraryName) == 0, lastText);
    CHECK(libraryName != NULL, "naming the vendor library");
    printf("vendor library %s\n", libraryName);

    uint8_t nodeId = 2, pdoNumber = 1, all = 0;
    CopInterface iface = {0, 2, 127, 0, 0, 0};
    /* Only the PDO receive callback acts; the other three do nothing. */
    CopCallbacks callbacks = {on_rx_pdo, on_other, on_other, on_other, NULL};
    CopNode node = {&nodeId, 1, 1000, 0, NULL, 0};
    /* Node id 0, used below to start every node in one call. */
    CopNode everyone = {&all, 0, 0, 0, NULL, 0};
    CHECK(initBoard(&board) == 0, lastText);
    CHECK(initInterface(&board, &iface) == 0, lastText);
    CHECK(sdoTimeOut(&board, &sdoTime) == 0, lastText);
    CHECK(defineCallbacks(&board, &callbacks) == 0, lastText);
    CHECK(addNode(&board, &node) == 0, lastText);
    CopPDO rx = {&pdoNumber, 0, 0xFE, 8, 0x182, NULL, 0, NULL, 0};
    CopPDO tx = {&pdoNumber, 1, 0xFE, 8, 0x202, NULL, 0, NULL, 0};
    CHECK(createPDO(&board, &node, &rx) == 0, lastText);
    CHECK(createPDO(&board, &node, &tx) == 0, lastText);
    CHECK(searchNode(&board, &node) == 0, lastText);

    /* SDO: heartbeat consumer entry written, then read back with the in/out length. */
    uint8_t consumer[4] = {0xE8, 0x03, 0x7F, 0x00};
    CopSDO write = {1, 0, 0x1016, 1, 4, consumer, 0, NULL, 0};
    CHECK(writeSDO(&board, &node, &write) == 0, lastText);
    uint8_t back[8] = {0};
    /* In and out: set to the buffer's size before the read, then expected to hold 4, the number of
       bytes written. */
    uint32_t length = sizeof back;
    CopSDO read = {1, 0, 0x1016, 1, 0, NULL, 0, back, (uint64_t)(uintptr_t)&length};
    CHECK(readSDO(&board, &node, &read) == 0, lastText);
    CHECK(length == 4 && memcmp(back, consumer, 4) == 0, "reading the SDO back");

    CHECK(startNode(&board, &everyone) == 0, lastText);

    /* PDO: the node echoes what it received when asked; the answer comes through the callback. */
    uint8_t out[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    tx.data = out;
    CHECK(writePDO(&board, &node, &tx) == 0, lastText);
    CHECK(requestPDO(&board, &node, &rx) == 0, lastText);
    struct timespec deadline;
    /* pthread_cond_timedwait takes an absolute CLOCK_REALTIME time, so the deadline is now plus 10
       seconds. */
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 10;
    pthread_mutex_lock(&lock);
    int waited = 0;
    while (received == 0 && waited != ETIMEDOUT) waited = pthread_cond_timedwait(&arrived, &lock, &deadline);
    /* Copied under the lock so the value checked is the one reached when the wait ended. */
    const int got = received;
    pthread_mutex_unlock(&lock);
    /* Exactly one PDO must arrive; zero means the wait timed out. */
    CHECK(got == 1, "receiving the PDO through the callback");
    CHECK(receivedNode == 2 && receivedPdo == 1 && receivedCount == 8 && memcmp(receivedData, out, 8) == 0,
          "the PDO's content");

    CHECK(releaseBoard(&board) == 0, lastText);
    CHECK(cleanup() == 0, lastText);
    /* After cleanup the log callback still receives the refusal text, unlike the call made before
       init. */
    CHECK(initBoard(&board) == -1, "a call after cleanup");
    CHECK(strcmp(lastText, "bad api call (coplib library not initialized)") == 0, "the text after cleanup");
    dlclose(lib);
    printf("ok\n");
    return 0;
}
