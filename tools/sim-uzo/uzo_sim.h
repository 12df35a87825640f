// A simulated gateway board for tests and the sim-uzo program: it listens on its own loopback
// address on a command port (64-byte commands and replies) and an event port (length-prefixed
// records to the PC, 16-byte PDO records from it), answers every command, streams heartbeat
// records, runs a boot-loader mode that takes firmware blocks and checks their sums, and
// injects faults (non-zero status, stalled and late replies, raw packets, missing heartbeats, a
// stalled start block, a corrupted echo).
//
// Threads: one accept thread for both listeners, one thread per accepted connection, one
// heartbeat thread. Everything the tests read or script is guarded by one mutex.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace uzosim {

struct Options {
    std::string address = "127.0.0.1";
    uint16_t commandPort = 0;  // 0: any free port (see CommandPort())
    uint16_t eventPort = 0;
    int32_t cpuVersion = 100;
    int32_t canVersion = 200;
    int32_t cpuVersionAfterDownload = 100;  // what a successful CPU (14) download installs
    int32_t canVersionAfterDownload = 200;  // and a CAN part (42) download
    bool bootLoader = false;                // only the event port answers
    int heartbeatMs = 100;                  // record 91 period; 0: none
    int frameDeadlineMs = 5000;             // a started frame must be complete within this
    // The board keeps its function blocks and mapped-in entries across command connections
    // (block numbers then go on); otherwise a new command connection starts with none.
    bool keepsBlocks = true;
    bool lowestFreeNumber = false;  // a new block takes the lowest free number, not the next one
    bool servesOlderConnections = false;  // a new command connection leaves the older ones served
    int reportMs = 0;  // period of a block's reports while its output entry has a rate; 0: none
    uint16_t resetCounter = 1;  // in its heartbeat records: a board started anew counts one more
};

struct PdoRecord {
    uint8_t line, node, pdo;
    uint64_t value;
};

struct Download {
    int startCode = 0;
    int announcedLines = 0;
    int line = 0, node = 0, mode = 0;
    std::vector<std::string> lines;  // as received, with CR LF
    uint32_t sumReceived = 0;        // the end block's
    uint32_t sumComputed = 0;        // counts plus line bytes
    std::vector<int> blocks;         // lines per data block
    bool completed = false;          // end block received and its sum matched
};

struct ErrorDetails {
    int32_t errorClass = 0;
    uint32_t flagsA = 0, flagsB = 0;
    uint8_t node = 0, module = 0;
    uint8_t counters[5] = {};
};

// Record builders (one record each, code and length included).
std::vector<uint8_t> HeartbeatRecord(uint8_t failure, const uint32_t words[11], uint16_t resetCounter);
std::vector<uint8_t> LineStateRecord(uint8_t general, uint32_t status0, uint32_t error0, uint32_t status1,
                                     uint32_t error1);
std::vector<uint8_t> BridgeRecord(uint8_t error, uint32_t status, uint32_t powerError);
std::vector<uint8_t> EmergencyRecord(uint8_t line, uint8_t node, uint16_t code, uint8_t reg, const uint8_t data[5]);
std::vector<uint8_t> PdoRecordBytes(uint8_t line, uint8_t node, uint8_t pdo, uint64_t value, uint8_t direction = 1);
std::vector<uint8_t> TimedPdoRecord(uint8_t line, uint8_t node, uint8_t pdo, uint64_t value, uint32_t boardMs);
// Function-block record with PDO 255: four 64-bit words.
std::vector<uint8_t> BlockRecord(uint8_t node, uint8_t direction, const uint64_t words[4]);
// A packet: the 16-bit length, then the records.
std::vector<uint8_t> Packet(const std::vector<std::vector<uint8_t>>& records);

class Board {
  public:
    explicit Board(Options options);
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Binds both ports and starts the threads; false with the reason on failure.
    bool Start(std::string* error);
    void Stop();
    uint16_t CommandPort() const { return commandPort_; }
    uint16_t EventPort() const { return eventPort_; }
    const Options& options() const { return options_; }

    // ---- scripting ----
    void SetBootLoader(bool on);  // takes effect before it returns
    bool InBootLoader();
    void SetVersions(int32_t cpu, int32_t can);
    void AddNode(int line, int node, uint32_t deviceType = 0x191);
    void RemoveNode(int line, int node);
    void SetObject(int line, int node, int index, int sub, const std::vector<uint8_t>& bytes);
    std::vector<uint8_t> Object(int line, int node, int index, int sub);
    // Answers of "get status" in turn (state byte, then the two line words); afterwards state 0.
    void QueueStatus(uint8_t state, uint32_t line0 = 0, uint32_t line1 = 0);
    // The answer of "get status" once the queue is empty.
    void SetStatus(uint8_t state, uint32_t line0 = 0, uint32_t line1 = 0);
    void SetErrorDetails(int line, const ErrorDetails& details);
    void FailCommand(int code, uint8_t status);  // status 0 clears
    void StallCommand(int code, bool on);        // read, never answered
    void DelayCommand(int code, int ms);         // the next reply to that code comes ms late
    void SetHeartbeats(bool on);
    // Raw bytes on the event connection (waiting for one to be accepted); false when none.
    bool SendPacket(const std::vector<uint8_t>& bytes);
    void StallStartBlocks(int count);                    // the next count start blocks get no answer
    void CorruptEcho(int block);                          // 0-based data block of the next download
    void CloseConnections();
    void SetKeepsBlocks(bool on);

    // ---- observation ----
    std::vector<std::array<uint8_t, 64>> Commands();  // every command block received, in order
    int CommandCount(int code);
    std::vector<PdoRecord> Pdos();
    int PdoSends();  // reads of the event connection that brought records
    bool WaitPdos(size_t count, int timeoutMs);
    bool WaitCommand(int code, int count, int timeoutMs);
    std::vector<Download> Downloads();
    bool WaitDownloads(size_t count, int timeoutMs);
    bool EventConnected();
    int Blocks();      // function blocks created
    int LiveBlocks();  // function blocks that exist now
    // Commands and records that break the board's rules (counted; only entry number 0 is
    // refused): a mapped-in entry number 0, an entry or a PDO record naming a block that does
    // not exist, an entry re-sent for another source while the one it names still exists. The
    // first few are described.
    int Violations();
    std::vector<std::string> ViolationTexts();
    int BlockReports();  // block output records sent because an entry asked for a rate

  private:
    void AcceptLoop();
    void CommandLoop(int fd);
    void EventLoop(int fd);
    void DownloadLoop(int fd);
    void HeartbeatLoop();
    bool Handle(const uint8_t* command, uint8_t* reply);
    int ReadFrame(int fd, uint8_t* data, int size, bool idleAllowed);
    bool SendAll(int fd, const uint8_t* data, size_t size);
    void ApplyListenMode();
    void Spawn(std::thread t);

    Options options_;
    uint16_t commandPort_ = 0, eventPort_ = 0;
    int commandListen_ = -1, eventListen_ = -1;
    std::atomic<bool> stop_{false};
    std::thread acceptThread_, heartbeatThread_;
    std::mutex threadsMutex_;
    std::vector<std::thread> threads_;

    std::mutex mutex_;
    std::condition_variable changed_;
    bool bootLoader_ = false;
    bool listening_ = false;  // command port accepts connections
    bool heartbeats_ = true;
    int commandFd_ = -1;  // live command connection
    int eventFd_ = -1;    // its event connection
    std::mutex eventSendMutex_;
    std::set<int> openFds_;
    std::set<std::tuple<int, int>> nodes_;
    std::map<std::tuple<int, int, int, int>, std::vector<uint8_t>> objects_;
    std::vector<std::array<uint8_t, 4 * 3>> statusQueue_;
    std::array<uint8_t, 4 * 3> status_{};
    ErrorDetails details_[2];
    std::map<int, uint8_t> failures_;
    std::set<int> stalls_;
    std::map<int, int> delays_;  // code -> ms, for its next reply only
    std::vector<std::array<uint8_t, 64>> commands_;
    std::map<int, int> commandCounts_;
    std::vector<PdoRecord> pdos_;
    int pdoSends_ = 0;
    std::vector<Download> downloads_;
    int stallStarts_ = 0;
    int corruptEcho_ = -1;
    int blocks_ = 0;
    std::set<int> liveBlocks_;
    int lastBlock_ = 0;
    struct Entry {
        int line, node, group, pdo, refresh;
    };
    std::map<int, Entry> entries_;
    int violations_ = 0;
    std::vector<std::string> violationTexts_;
    int blockReports_ = 0;
    uint64_t reportCounter_ = 0;
    void Violation(const std::string& text);  // under mutex_
    bool SourceExists(int line, int node);    // under mutex_
    void SendReports();
    uint16_t resetCounter_ = 1;
};

}  // namespace uzosim
