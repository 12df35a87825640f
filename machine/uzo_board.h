// The link to a board (one state per board, one way out of each):
//
//     in step --(a loss)--> restoring --(a round all good, no loss since it began)--> in step
//                              \--(connect window passed)--> lost (427 latched)
//
// Invariant: a board is in step only when both connections are open and it holds every block
// and entry whole; every loss is followed by a restore or a latched error; no thread waits on a
// board that is not in step.
//
// - Every loss counts once (LoseLink): one count of losses per board, raised under the restore
//   lock by whichever thread sees it: a command's reply late past its extra wait or lost, bytes
//   that answer no command, a command's write failed, the command connection closed or reset
//   (a command, the heartbeat's write, the settle before a command), the event connection
//   closed, failed or silent past its deadline (the callback thread), a PDO write failed, the
//   board restarted. Each marks the board restoring; none latches an error. A connection the
//   restore itself replaced is no loss: its failure only moves its reader to the new one.
// - Restoring (the restore thread only) runs while the count is ahead of what it answered. A
//   round takes the count as it begins; it reopens the command connection and a lost event
//   connection (the callback thread and the loop's PDO writes move to the new event connection,
//   the heartbeat to the new command connection); sends every delete the block record names
//   without waiting on each answer, the answers read within one bound for all; makes every
//   device entry, block, parameter, link and report entry again and checks every reply. It says
//   "in step" under the restore lock only when every reply was good and the count has not moved
//   since it began. Else (anything refused, missing or unanswered but a delete, below, or a
//   loss) another round follows, as the steps below say. So a loss at any instant of a round,
//   its last included, is restored by the next, and one after "in step" starts a new restore. A
//   board not in step within the connect window from the loss is lost: 427 (detail 103)
//   latched, said on stderr.
// - A board unfed for longer than its watchdog time (1 s) tripped. Only heartbeats feed it, and
//   a sign of the board (a command it answered, a packet read from it) shows it had every
//   heartbeat written before the sign on the current command connection. Its unfed time runs
//   from the last heartbeat shown to the first shown after it (across a new command connection,
//   measured at the board's first packet, which says whether it restarted; meanwhile the
//   restore asks the board's version once a heartbeat period, and what answers show stays
//   shown, however many connections are given up before that packet); one never
//   shown (written after the last sign on a connection given up since) is taken as lost with the
//   connection, the safe side. When that time passes 1 s, 427 (detail 95) is latched, as the
//   board's own trip record does, unless the board's records say it restarted (it is set up
//   again). A packet goes out on the board's own clock: while only what the program sends is
//   lost, its records still show heartbeats it never had, and only its own trip record says the
//   trip. So that record is never thrown away with its connection: an event connection given up
//   while silent (between packets, or within one: what came of it is kept) is still read, beside its replacement (whose own deadline runs
//   meanwhile), until the board ends it, it fails, or, after the latest replacement was put in
//   place, as long as it has been cut (from its last packet) and the event deadline more have
//   passed (what a cut held comes when the board's TCP sends it again, its pauses doubling:
//   within about the cut's length once the link is back), then it is reset; several are read at
//   once (32 at most, the oldest reset first; a record the oldest still held may go with it, so
//   the first such reset in a link's life is said, in its log and on stderr, and each is
//   counted). It brings only
//   the board's records of what happened (a trip, a failure, a line's or a device's error), never
//   values (inputs, status words: its replacement brings them fresh), and none is a sign: the cut
//   held it. Every other connection given up is reset at once; while one still read holds output
//   the board never acknowledged, its replacement carries no device record: nothing the program
//   queued on a connection given up (a delete, a device's output) reaches the board after what
//   the new carries.
// - The heartbeat is paced by a deadline on the steady clock: one every period from the first,
//   whatever a sleep costs; a late one goes out at once, never two together.
// - Back within the board's watchdog (it stops the machine 1 s after the last heartbeat it
//   received): a board reachable again is fed before its watchdog trips. Only an open command
//   connection feeds it, so no wait of the restore outlasts the connection that feeds the board.
//   Restoring moves between three steps:
//     connecting --(both open, the heartbeat first)--> round --(all good, no loss)--> in step
//       ^    ^                                           |--(not in step, both open)-------> pause
//       |    '--(either connection closed or failed)-----'                                    |
//       '--(the pause passed, or the command connection closed or failed meanwhile)----------'
//   * connecting: a connection that cannot be opened (refused, or not accepted within a
//     heartbeat period) is tried again 20 ms later, as the start-up's connect tries it. The
//     first block on a new command connection is a heartbeat, sent as it is put in place,
//     before the event connection and any delete.
//   * round: the wait for a new event connection's first packet ends at once when either
//     connection closes or fails; the deletes' answers and a command's reply end when the
//     command connection does (a failed read), so no wait outlasts the feeding connection.
//   * pause: only after a round that ended with both connections open, and only such rounds
//     double it (from 10 ms, at most 1 s), the heartbeat feeding the board on the open
//     connection. It ends at once when that connection closes or fails (the heartbeat has
//     nowhere to go): the next round reconnects at the 20 ms pace.
//   So a board reachable again goes unfed only for the cut itself, one 20 ms pace and one
//   connect, whichever step the cut met (a link dropping again and again, each time just after
//   a round began, included). The old connections are reset once the new ones are in place; a
//   dead one costs no wait: a failed read or write on it is the loss, seen at once.
// - Deletes never answered, in a restore as in the start-up: every delete the record names goes
//   out at once and the answers are read within one bound for all (the run's command time-out
//   and 2 ms a delete); what is not answered stays recorded (the board may still hold it: it is
//   deleted by the next restore or start that gets an answer), the command connection is opened
//   again in place (the one given up is reset: a delete still queued on it, never acknowledged,
//   cannot reach the board after a block made anew took its number); a restore's first such
//   round ends (a slow answer is asked once more), the next goes on: the blocks are made again. A connection closed or failed before the deletes go
//   out (or bytes on it that answer no command), while they go out or during their answers is
//   a loss of the link, not deletes unanswered: a restore's round ends there (the next deletes
//   them again on a new connection after the 20 ms pace), so no round goes on past them.
// - The sweep: a block maybe made (or a damaged record) has every number not recorded deleted
//   too. Invariant: a sweep skips only numbers the board cannot hold. The board takes a number
//   only by a UZO_FB_NEW, and each one is counted as it is written, under the command lock (the
//   count of blocks asked), whichever thread sends it and whatever comes of it.
//   * A number: unknown --(its delete answered at count N)--> answered at N --(the count moves
//     on: a UZO_FB_NEW written)--> unknown. A sweep leaves out only the numbers answered at the
//     count it reads as it takes its numbers (a round cut during its deletes leaves the next
//     only the rest; a UZO_FB_NEW written meanwhile voids them all).
//   * A note of a block maybe made: noted (before its UZO_FB_NEW, recorded "maybe made")
//     --(its thread's UZO_FB_NEW done with, sent or not)--> asked at N (the count then)
//     --(its answer, or a sweep answered whole whose numbers were taken at a count of N or
//     more)--> gone. A note whose command is still to go out, or went out after a sweep took its
//     numbers, outlives that sweep: the next restore or start sweeps again.
//   Paths that meet it: a restore's or a start's sweep; a sweep cut part way; a block asked for
//   on another thread, noted before a restore's sweep and sent after the restore ended, its
//   answer lost (its block deleted by the next restore, not skipped as answered).
//   No entry of a block the board may still hold goes to another: after the deletes, an entry
//   of line 5 stays reserved while its block's number is still recorded, and a block made anew
//   takes its old entry only
//   when that entry is free or already names it, else the next free one (appended when none).
// - A board that restarted (its heartbeat record's reset counter is not the run's first) forgot
//   its network, nodes, entries and blocks: it is restoring, and the restore sets it up as the
//   start-up does (network, nodes, entries, blocks, operational); the new event connection's
//   first packet is read before anything but the version is sent (the loop's device records
//   wait for it in the PDO buffer too), so the restart is known in time. The set-up is owed until the board is
//   operational: a round that fails anywhere after the network's set-up does it all again in the
//   next. Meanwhile the loop's records are dropped; once set up, every device sends all its values
//   again. A device's change while only the event connection is gone waits in the PDO buffer for
//   the new one.
// - While restoring: every command but the restore thread's fails at once without taking the
//   board's command lock; a block window's refresh only records its rate (the restore sends it,
//   and a rate recorded after the restore's pass of them goes out once the board is back in
//   step: from the restore thread's last pass, or from the refresh itself when it finds the
//   board in step again after recording);
//   the loop sends no block inputs, the callback thread delivers no block records, and a line's
//   error record (whose details only the board's answer tells) is judged once it is in step; the loop's
//   PDO flush takes only the event write lock, never held across a board round trip; a stop or
//   release ends the restore within one command time-out.
// - The block record: the file UZO204Blocks.dat in the data folder, written whole to a new file,
//   synced, renamed in place and the folder synced. Before UZO_FB_NEW goes out the block number
//   the board is expected to give is recorded ("maybe made"); the answer replaces it with the
//   number given; no answer leaves it recorded, so the next restore or start deletes it. A record
//   that cannot be read whole (damaged) has every block number not recorded deleted at the start.
//
// Paths that meet the rule, and the test of each (tests/machine/uzo/uzo_replies_e2e_test.cpp):
//   slow restore vs loop, window call, stop  -> UzoLink.SlowRestoreNeverHoldsTheLoopOrAWindow
//   late UZO_FB_NEW / late parameter write   -> UzoLink.InStepOnlyWithEveryBlockWhole
//   lost UZO_FB_NEW reply (no orphan)        -> UzoLink.InStepOnlyWithEveryBlockWhole
//   event link closed during a restore       -> UzoLink.ClosedConnectionsAreRestored
//   command connection closed, none under way -> UzoLink.ClosedConnectionsAreRestored
//   record path, sync                        -> UzoLink.BlockRecordInTheDataFolder
//   damaged or missing record                -> UzoLink.ADamagedOrMissingRecordLeavesNoBlockBehind
//   unanswered deletes at later starts       -> UzoLink.UnansweredDeletesCostOneBound
//   unanswered deletes during a restore      -> UzoLink.UnansweredDeletesCostOneBound
//   a sweep answered in part (only the rest) -> UzoLink.ASweepAnsweredInPartLeavesTheNextRoundOnlyTheRest
//   a block asked for across a restore, its  -> UzoLink.ABlockAskedForAcrossARestoreLeavesNoOrphan
//   answer lost (no orphan)
//   both connections gone, back in 0.5 s     -> scripts/board-soak --peer DIR --case relay-cut
//                                               (the independent board's watchdog record)
//   the link dropping again and again, each  -> scripts/board-soak --peer DIR --case relay-flap
//   time just after a round began               (the board's watchdog record, its delete count)
//   each connection taken and closed at once -> scripts/board-soak --peer DIR --case relay-slam
//   (connects paced, no block left behind)      (connections asked for, the board's blocks)
//   a round's connection failed before its    -> UzoLink.ADeleteRoundOnAFailedConnectionMakesNoBlock
//   deletes, two rounds running (no old block beside a new one)
//   the connection closed during the deletes -> scripts/board-soak --peer DIR --case delete-cut
//   (the round ends, the next deletes again)     (the board's blocks, its delete count)
//   a device change while the board is away  -> UzoLink.ADeviceChangeWhileTheBoardIsAwayReachesIt
//   the board restarted, a set-up reply lost -> UzoLink.ARestartedBoardWithASetUpReplyLostIsBackInAFewRounds
//                                               (scripts/board-soak --peer DIR --case board-restart)
//   a round after one whose event connection -> UzoLink.NothingIsSentBeforeANewEventConnectionIsHeard
//   brought nothing (heard before set-up)
//   a loss as the restore says "in step", and -> UzoLink.ALossAsTheBoardComesBackInStepIsRestored
//   just after it did                           (scripts/board-soak --peer DIR --case aimed-cut)
//   silent past the watchdog, or gone past it -> UzoLink.ABoardUnheardPastItsWatchdogIsSaidTripped
//   (427/95 latched; a short silence: none)     (scripts/board-soak --peer DIR --case silent-cut)
//   the heartbeat's pace on a loaded machine  -> UzoCyclic.TheHeartbeatKeepsItsPeriodWhenSleepsOverrun
//   a delete held on a connection given up    -> UzoLink.ADeleteHeldOnAConnectionGivenUpNeverReachesTheBoard
//   the trip record held on an event          -> UzoLink.ABoardUnheardPastItsWatchdogIsSaidTripped
//   connection given up (passed on at once, or
//   after the replacement is in place; a line's
//   error record, judged once back in step),
//   answers across many connections before the first packet
//   the bound of 32 connections read at once  -> UzoLink.TheOldestGivenUpResetAtTheBoundIsSaidOnceAndCounted
//   (the oldest given up reset: said once,
//   counted every time)
//   random schedule of all of the above      -> scripts/board-soak (short form in the suite)
//
// UZO_BOARD: the PC side of one Ethernet-to-CAN gateway board ("UZO204"): a command connection
// (fixed 64-byte command and reply blocks), an event connection (length-prefixed records from
// the board, PDO records to it), a heartbeat thread, a callback thread, the board's start-up
// and its firmware download through the boot loader.
//
// Threads:
//   - The start-up (Init and everything it calls) runs on the caller's thread before the
//     board's threads exist.
//   - The callback thread reads the event connection and writes device rings, direct entries,
//     emergency records, function-block images and the statistics words (atomic words, each
//     read on its own by the monitors).
//   - Every command user takes the board's mutex for one complete exchange (its 64-byte
//     command and reply). The heartbeat thread's block is not answered: it takes only the
//     write lock (sendMutex_) for its 64 bytes, so a late reply never delays it.
//   - The block list is changed and walked under blocksMutex: a block leaves it under that lock
//     when it is destroyed, so the callback thread never delivers to a destroyed block. No
//     board round trip is made under blocksMutex or the life lock (the loop's PDO step, the
//     monitors' pages and the devices' lifetime take them): a block window's refresh takes
//     what it sends under them, then sends under blockSetupMutex_ only, with the board pinned.
//     Lock order: blockSetupMutex_, then blocksMutex or mutex (never both held at once);
//     eventMutex_ before blocksMutex. A window's refresh waits for blockSetupMutex_ only while
//     the board is in step.
//   - The PDO buffer is written and flushed by the automation loop only, under eventMutex_
//     (which guards the event connection's descriptor against the restore's replacing it).
//
// Every read on a board has a deadline from the first command on: the command connection gets
// the start-up time-out as soon as it is connected, the event connection the heartbeat's 750 ms
// once heartbeats run.
//
// The command connection: no command is sent while a reply is owed. Replies carry nothing that
// names their command, so the stream is only known to be in step while every command sent has
// had its reply read. A reply that misses its command's time-out is owed: before the next
// command goes out it is read away if it comes within one more time-out. When an owed reply
// does not come, or any byte waits that answers no command, the board is restoring (see the
// link states above). A value reaches a caller only from a reply read while the stream was in
// step.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "machine/acc.h"

class ACC_DEV_UZO;
class UZO_FB;

// Where the boards are and how long the waits of their start-up last. The defaults are the
// product's; tests shorten the waits and point the boards at loopback.
struct UzoSettings {
    std::string prefix = "192.168.10";  // the gateway network's first three address bytes
    uint16_t commandPort = 50000;
    uint16_t eventPort = 50001;
    int connectWindowMs = 40000;         // port 50000 is tried again until this has passed
    int connectPauseMs = 1000;           // after a failed connection attempt
    int startupCommandTimeoutMs = 5000;  // a command's reply during the start-up
    int commandTimeoutMs = 500;          // a command's reply once the board runs
    int resetWaitMs = 15000;             // after a reset of the board
    int restartWaitMs = 10000;           // after a successful download
    int nodeFirmwareWaitMs = 15000;      // before a node's download
    int scanWaitMs = 3000;               // before the network scan
    int statusPollMs = 500;              // between status queries answering INIT
    int nodeConfigTimeoutMs = 30000;     // the node configuration's status queries end here
    int settleMs = 250;                  // after the start-up
    int heartbeatPeriodMs = 250;
    int eventTimeoutMs = 750;       // the event connection's deadline while heartbeats run
    int packetDeadlineMs = 5000;    // a begun packet's deadline when heartbeats do not run
    int downloadTimeoutMs = 15000;  // an answer of the boot loader
    int arpPauseMs = 500;
    int maxRestarts = 4;  // downloads and re-scans that start the attempts again

    // The defaults with the environment's ZR_UZO_PREFIX, ZR_UZO_COMMAND_PORT and
    // ZR_UZO_EVENT_PORT applied (a bad value is reported on stderr and the default kept).
    static UzoSettings FromEnvironment();
};

// The settings in force (change them before connecting).
UzoSettings& UzoConfig();

// One command or reply block.
struct UZO_CMD {
    uint8_t bytes[64] = {};
    int32_t Code() const;
    void Put8(int at, uint8_t v) { bytes[at] = v; }
    void Put16(int at, uint16_t v);
    void Put32(int at, uint32_t v);
    uint8_t Get8(int at) const { return bytes[at]; }
    uint16_t Get16(int at) const;
    uint32_t Get32(int at) const;
    static UZO_CMD Make(int32_t code);
};

// The PC-to-board PDO record.
struct UZO_PDO_RECORD {
    uint8_t code = 0x62;
    uint8_t length = 14;
    uint8_t line = 0;
    uint8_t node = 0;
    uint8_t pdo = 0;  // 1-based
    uint8_t bytes = 8;
    uint8_t spare[2] = {};
    uint64_t value = 0;
};
static_assert(sizeof(UZO_PDO_RECORD) == 16);

// Command codes.
enum : int32_t {
    UZO_GET_VERSION = 0,
    UZO_LCAN_NODE_CONFIG = 1,
    UZO_WRITE_SDO = 2,
    UZO_READ_SDO = 3,
    UZO_LCAN_OPERATIONAL = 4,
    UZO_LCAN_REINIT_ALL = 5,
    UZO_LCAN_CONFIG_DONE = 6,
    UZO_LCAN_GET_STATUS = 7,
    UZO_LCAN_GET_ERROR_DETAILS = 8,
    UZO_CONF_MAPPED_IN = 10,
    UZO_ETH_WATCHDOG = 13,
    UZO_LCAN_NET_CONFIG = 15,
    UZO_RESET_BOARD = 16,
    UZO_FB_NEW = 18,
    UZO_FB_DELETE = 19,
    UZO_STOP_CONNECTION = 25,
    UZO_PDO_TO_PDO_MAP = 26,
    UZO_SET_BOARD_MODE = 30,
};

// The board's name of a command code ("CODE %d" outside 0-30, written to buffer).
const char* UZOcommandName(int code, char* buffer, int size);

// Board-side firmware checks: the S-record file as the download sends it, refused before the
// first block when its size, a line's form or a record's sum is wrong.
struct UzoFirmwareFile {
    std::vector<std::string> lines;  // without line ends
    std::string error;               // why it was refused (empty: good)
};
UzoFirmwareFile UZOreadFirmware(const char* path);

class UZO_BOARD {
  public:
    static constexpr int kPdoBuffer = 4096;
    static constexpr int kPacketBuffer = 4096;
    static constexpr int kStatusWords = 11;

    UZO_BOARD(const char* name, int number, bool quiet);
    ~UZO_BOARD();
    UZO_BOARD(const UZO_BOARD&) = delete;
    UZO_BOARD& operator=(const UZO_BOARD&) = delete;

    // ---- protocol ----
    int Connect();  // 0 failed, 1 application, 2 only the boot loader answers
    void Disconnect(bool notify);
    bool SendCmd(const UZO_CMD& command, UZO_CMD* reply);
    int ReadSdo(int line, int node, int index, int sub, int length, void* buffer);
    bool WriteSdo(int line, int node, int index, int sub, int length, const void* data);
    int MapIn(int line, int node, int group, int pdo, int kind, int refresh, int mode);
    // MapIn at the entry number given when it is one of the list's (a block's entry from
    // before, sent again for the block made anew) and free or naming the same line, node and
    // group already, else at the number found or added.
    int MapInAt(int entry, int line, int node, int group, int pdo, int kind, int refresh, int mode);
    // A block made on the board: deleted again before the blocks are made on the next
    // connection (a board may keep its blocks and entries across connections). The record of
    // block numbers made is kept per board number in memory and in the file "UZO204Blocks.dat"
    // of the data folder, so the next run deletes exactly what this one left.
    void NoteBlockMade(int blockNumber);
    // Forgets the record in memory, as a new run of the program starts (tests): the next connect
    // reads it from the file again.
    static void ForgetBlocksMade();
    // The block numbers recorded as made on board number board (tests).
    static std::vector<int> BlocksMade(int board);
    bool SetMapInRate(int entry, int pdo, int kind, int refresh, int mode);
    bool MapPdoToPdo(uint32_t first, uint32_t second);
    bool SetOperational();
    bool SetBoardMode();
    bool Reset();
    void AddDevice(ACC_DEV_UZO* device);
    void Release();  // at the last device the board deletes itself (or its last pin does)
    // Keeps the board from being deleted: Pin under the life lock, Unpin without it held by
    // the caller's own use (the last Unpin of a released board deletes it).
    void Pin();
    void Unpin();
    // Sends the refresh rate of the block's reports (a block window: 5 open, 0 closed) and
    // keeps it for the block's creation. Takes blockSetupMutex_, then the block-list lock only
    // to read the block: the caller holds neither and keeps the board pinned or alive.
    void SendOutputRefresh(uint64_t blockSerial, int rate);
    // Once the board is back in step: the rates kept while it restored that did not go out.
    void SendRatesKeptDuringRestore();
    void FlushPdos();
    // The loop's PDO step for this board: the block inputs queued and the buffer sent under the
    // event write lock, so nothing queued before a restore began goes out after its deletes.
    void SendBlockInputsAndFlush();
    void FlushPdosLocked();  // under eventMutex_
    // Before a UZO_FB_NEW goes out: the record notes a block maybe made (a number nothing
    // records), so a lost answer has every unrecorded number deleted at the next restore or
    // start; returns the note (a negative number), which ForgetBlockMade takes back once the
    // answer came. The calling thread's next UZO_FB_NEW on this board is the note's command.
    int NoteBlockExpected();
    void ForgetBlockMade(int blockNumber);
    // Appends a 16-byte record to the PDO buffer (false when the buffer is full: the record
    // waits for the next cycle).
    bool QueuePdo(const UZO_PDO_RECORD& record);
    bool CheckError();

    // ---- event records (the callback thread; public for the fuzz target) ----
    // Parses one packet body; returns the number of PDO records in it. happenedOnly: only the
    // records of what happened are taken (a trip, a failure, a line's or a device's error).
    int ParsePacket(const uint8_t* data, int length, bool happenedOnly = false);

    // ---- start-up and download ----
    int Init();
    bool ConfigureNet();
    bool ScanNetwork();
    bool ConfigureNodes();
    // The node configuration commands of the board's devices, and their sending with the
    // network's start that follows (ConfigureNodes is the two).
    std::vector<UZO_CMD> NodeConfigCommands();
    bool SendNodeConfig(const std::vector<UZO_CMD>& commands);
    bool UpdateFirmware(const char* title, const char* file, int startCode, int line, int node, int mode);
    void StartCallbackThread();
    void StartHeartbeatThread();
    // The thread that brings a command stream out of step back in step (see above).
    void StartRestoreThread();
    void StopRestoreThread();
    void WaitCallbackThread();
    void WaitHeartbeatThread();
    // The callback thread's read failures from now on are the stop, not a lost connection.
    void StopThreads() { callbackRunning_ = false; }
    void SetCommandTimeoutForRun() { SetCommandTimeout(UzoConfig().commandTimeoutMs); }
    void SetEventTimeout();
    // Without heartbeats: no deadline between packets, packetDeadlineMs within one.
    void SetPacketDeadline();

    // ---- texts and alarms ----
    void RegisterAlarms();
    // A text kept for the life of the process (the error registry keeps its pointer).
    const char* AllocText(const std::string& text);
    std::string FormatText(const char* text) const;

    // The board's statistics by label (the monitor's rows): -1 for an unknown label.
    int64_t Statistic(const char* label) const;
    std::string Address() const;

    // Process-wide force flags of the next start-up.
    static std::atomic<bool> forceCpuUpdate, forceCanUpdate;

    // ---- fields ----
    char name[40] = {};
    std::atomic<int32_t> state{0};  // 1 connecting, 2 running, 3 updating firmware, 7 failed
    std::atomic<int32_t> status[kStatusWords] = {};
    int32_t resetCounter = 0;  // the callback thread's
    std::atomic<int32_t> maxPdoSent{0};
    std::atomic<int32_t> maxPdoParsed{0};
    std::atomic<int32_t> failureWords[8] = {};
    std::atomic<uint8_t> heartbeatRunning{0};
    // The heartbeat thread ended because its write failed: the board has lost its master, and
    // its error is latched again whenever the latch is cleared (ACC::ClearError).
    std::atomic<bool> heartbeatLost{false};
    // The detail of the loss that moved the board to restoring (the lost error's).
    std::atomic<int32_t> lostDetail{101};
    int32_t deviceCount = 0;
    int32_t number = 0;
    uint32_t lineMask = 0;
    int32_t logChannel = 0;
    int32_t verbosity = 2;
    int commandSocket = -1;
    int eventSocket = -1;
    std::mutex mutex;  // one command and its reply at a time
    // Bytes of the reply that did not come within its command's time-out (at most one reply:
    // no command is sent while one is owed). Guarded by mutex.
    int owedReplyBytes = 0;
    // The command stream went out of step: every command but the restore thread's fails until
    // the restore thread has the board back in step (or the board is connected again).
    std::atomic<bool> commandLost{false};
    // Command streams brought back in step by a new command connection in place (tests).
    std::atomic<int32_t> commandReopens{0};
    // Moves of the board to restoring, one per loss however many rounds its restore takes (tests).
    std::atomic<int32_t> linkLosses{0};
    // Event connections given up that were reset as the oldest at the bound of 32 read at once
    // (only the first is said; tests).
    std::atomic<int32_t> givenUpResets{0};
    // Tests: called by the restore thread as it is about to say the board is in step (1) and
    // just after it did (2).
    std::function<void(int)> restoreStepHook;
    std::mutex blocksMutex;  // the blocks list
    uint8_t pdoBuffer[kPdoBuffer] = {};
    int32_t pdoFill = 0;
    int32_t pdoOverflow = 0;  // records that waited for a later cycle
    std::vector<ACC_DEV_UZO*> devices;
    // {spare, line, node, group << 4 | PDO}; 0 = a free entry. Kept across connections, so an
    // entry keeps its number on a board that keeps its entries; changed under blockSetupMutex_.
    std::vector<uint32_t> mappedIn;
    std::vector<UZO_FB*> blocks;
    std::atomic<int32_t> commandCount{0};
    std::atomic<int32_t> pdoReceived{0};
    // Counts the restores that set up a restarted board: a device whose last count differs
    // sends every transmit PDO again (the board holds none of their values).
    std::atomic<uint32_t> devicePdoEpoch{0};
    std::atomic<bool> resetCounterSeen{false};

    // Timing record of the board's PDO time stamps.
    struct Timing {
        int64_t baseUs = 0;
        int32_t baseBoardMs = 0;
        int32_t averageDrift = 0;
        int32_t samples = 0;
    } timing;

  private:
    void HeartbeatThread();
    void CallbackThread();
    void HandleRecord(const uint8_t* r, int length, bool happenedOnly);
    void HandleLineState(const uint8_t* r, int length);
    void JudgeLineError(int line);  // asks the board the line's details and latches what they say
    void HandlePdo(const uint8_t* r, int length);
    void RaiseDetail(int line);
    bool SendRaw(int socket, const void* data, int size);
    // One command and its reply on the command connection (under mutex): false when the
    // command was not sent, or its reply did not come whole and in step.
    bool ExchangeLocked(const UZO_CMD& command, UZO_CMD* reply, const char* cmdName);
    // Before a command goes out (under mutex): the owed reply is read away within one more
    // time-out and nothing else waits; otherwise the stream is given up (false).
    bool SettleLocked(int code, const char* cmdName);
    // Marks the stream out of step (under mutex): said once, other users' commands fail, the
    // restore thread is woken.
    void LoseCommandStreamLocked(const char* why);
    // Moves the board to restoring (said once per loss; no lock needed): every other user's
    // command fails at once from now on and the restore thread is woken.
    // detail: what the lost error says when the board is not back (101 the heartbeat's write,
    // 102 the event connection, 103 a command's reply).
    void LoseLink(const char* why, int detail);
    // Whether the restore thread runs (a loss is then restored, not latched).
    bool RestoreActive();
    // Whether the command connection is open: not closed or failed at the board's side (the
    // restore's waits end when it is not, as nothing feeds the board then).
    bool CommandConnectionOpen();
    // A new event connection in place of a failed one (the callback thread moves to it).
    bool ReopenEventConnection();
    // Deletes the blocks numbered, every delete sent before any answer is read and the answers
    // read within one command time-out in all (under mutex); answered[i] tells which were.
    // False when not all were answered (the stream is then out of step).
    bool DeleteBlocksLocked(const std::vector<int>& numbers, std::vector<uint8_t>* refused, int* answered);
    // A new command connection within ConnectWaitMs: its descriptor, or -1.
    int OpenCommandConnection();
    // How long a restore's connection attempt waits: the command time-out, at most a heartbeat
    // period (a board back within its watchdog is reached in time).
    int ConnectWaitMs() const;
    // The heartbeat's block (the board's watchdog on).
    static UZO_CMD HeartbeatBlock();
    // After a connection attempt that failed, the restore tries again after this pause.
    static constexpr int kReconnectPauseMs = 20;
    int connectFailures_ = 0;      // attempts failed in a row (the restore thread's; logged every 50th)
    bool deletesAnswered_ = true;  // the last DeleteBlocksMadeBefore's (under blockSetupMutex_)
    bool deletesConnectionFailed_ = false;  // its answers ended by a closed connection (same)
    int unansweredRounds_ = 0;              // a restore's rounds whose deletes were not all answered
    // Puts a new command connection in the place of the current one, in step (the heartbeat
    // writes to it from now on); false when none could be opened.
    bool ReopenCommandConnection(const char* why);
    void RestoreThread();
    // Sends again what the board must hold (restore thread, under blockSetupMutex_): true only
    // when every entry and block was confirmed made.
    bool RestoreBoardState();
    // Reads size bytes by the deadline (microseconds of the steady clock): 1 read, 0 the
    // deadline passed, -1 the connection failed; got counts the bytes read.
    int ReadUntil(int socket, void* data, int size, int64_t deadlineUs, int* got);
    // got: the bytes read before a failure.
    bool ReadExact(int socket, void* data, int size, bool* timedOut, int* got = nullptr);
    int32_t MappedInEntry(int line, int node, int group, int pdo, bool append);
    // Before the blocks are made (start-up, under blockSetupMutex_): the blocks made before
    // are deleted on the board, and the entries of blocks that are gone become free. A delete
    // refused or not answered costs only itself (the number stays recorded when not answered).
    bool DeleteBlocksMadeBefore();

  public:
    // When the board refuses a new block: every block number the record does not name is
    // deleted on the board (blocks a run left whose record was lost); false when none was.
    bool DeleteBlocksNotRecorded();

  private:
    // After the deletes: the line-5 entries whose block is no longer recorded become free; those
    // of blocks still recorded (a delete not answered) stay reserved.
    void FreeStaleBlockEntries();
    bool SendMappedIn(int entry, int mode, int line, int node, int pdo, int group, int kind, int refresh);
    bool DownloadAttempt(const UzoFirmwareFile& file, const char* title, int startCode, int line, int node,
                         int mode, bool* retry);
    void SetCommandTimeout(int ms);
    bool Sleep(int ms);  // false when the board is being taken down

    // Writes of whole 64-byte blocks on the command connection: commands (inside mutex) and
    // the heartbeat, which takes only this one. Lock order: mutex before sendMutex_.
    std::mutex sendMutex_;
    // The event connection's descriptor is replaced and written (the loop's PDO flush) under
    // this one; never held across a read.
    std::mutex eventMutex_;
    // The event connection failed: the callback thread waits for the restore's new one.
    std::atomic<bool> eventLost_{false};
    // The event connections given up while silent, still read by the callback thread; under
    // eventMutex_, which the callback thread holds to close one.
    std::vector<int> eventGivenUp_;
    // The lines (bit per line) a line error record named while the board was restoring, judged
    // once it is back in step (the callback thread's own).
    unsigned linesOwed_ = 0;
    // The board's feeding as this side knows it (steady clock), under feedMutex_ (held for no
    // I/O): the heartbeats written on the current command connection that no sign has shown yet
    // (oldest first), the last heartbeat shown, and when the oldest command still unanswered on
    // the connection was written (0: none).
    static constexpr size_t kBeatsKept = 64;
    std::mutex feedMutex_;
    std::deque<int64_t> beats_;
    int64_t fedUs_ = 0;
    bool restartSeen_ = false;  // the board's records said it restarted since the last measure
    bool measureAtPacket_ = false;  // a new command connection: measured at the next packet
    // Shown but not yet measured (a new connection's first packet awaited): the last heartbeat
    // shown (0: none) and the longest unfed time among them.
    int64_t shownLastUs_ = 0, unfedMostUs_ = 0;
    void BeatWritten(int64_t at, bool newConnection);
    void Fed(int64_t signUs, bool restarted, bool answered);
    // A stop or release ends the restore between two commands.
    std::atomic<bool> restoreStop_{false};
    std::thread callbackThread_, heartbeatThread_;
    std::atomic<bool> callbackRunning_{false};
    std::atomic<bool> idleAllowed_{false};
    std::atomic<int> commandTimeoutMs_{5000};  // a reply's time-out, and an owed reply's extra wait
    // The blocks' making (start-up) and their windows' refresh commands, one at a time.
    std::mutex blockSetupMutex_;
    // The restore thread (restoreMutex_ guards the count of losses, the stop and the move to in
    // step; taken after mutex only).
    std::thread restoreThread_;
    std::mutex restoreMutex_;
    std::condition_variable restoreWake_;
    uint64_t losses_ = 0;          // every loss of the link, counted once (LoseLink)
    uint64_t lossesAnswered_ = 0;  // those a restore has answered: in step, or lost and latched
    bool restoreRunning_ = false;
    std::thread::id restorer_;
    struct DeviceEntry {
        int entry, line, node, pdo, refresh;
    };
    std::vector<DeviceEntry> deviceEntries_;  // written before the restore thread starts
    std::vector<UZO_CMD> nodeConfig_;         // written before the restore thread starts
    // The board's heartbeat record came with another reset counter than the first one: the
    // board restarted and forgot its network, nodes, entries and blocks (set by the callback
    // thread, taken by the restore, which sets it all up again).
    std::atomic<bool> boardRestarted_{false};
    // From a restart seen until the restore has the board's nodes set up again: the loop's
    // records are dropped (the board does not know the nodes yet; every value goes out again
    // once they are set up, devicePdoEpoch).
    std::atomic<bool> holdDevicePdos_{false};
    // A new event connection before the board's first packet on it (see ReopenEventConnection).
    std::atomic<bool> eventUnproven_{false};
    int runResetCounter_ =
        -1;  // the reset counter of this run's first heartbeat record (the callback thread's)
    // The current command connection is in step (under mutex): false from a loss until a new
    // connection is in place.
    bool streamInStep_ = true;

  public:
    // While the restore thread makes the blocks again, the loop sends no block inputs and the
    // callback thread delivers no block records (under blocksMutex); making names the block
    // being made (its destruction waits for it: blockMade).
    bool blocksStale = false;
    UZO_FB* making = nullptr;
    std::condition_variable_any blockMade;

  private:
    int pins_ = 0;           // under the life lock
    bool released_ = false;  // under the life lock: the last device is gone
};

// The gateway device list lookup index of a node.
inline int UZOlookupIndex(int board, int line, int node) {
    return board * 198 + line * 64 + node;
}
