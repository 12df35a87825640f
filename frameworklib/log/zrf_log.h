// ZRFlog: the program's one log.
//
// Any thread prints a printf-style line tagged with a channel (0 = "ZRF", 1..63 registered by
// name). The line lands at once in a RAM ring of 8192 entries; the writer thread
// (WriteLogThread) copies the ring into "Logs/*.log" in batches, splits files at 1 MiB into
// numbered parts, keeps the folder under 100 MiB (CleanLog) and appends to the two index files
// "Logs/errors.index" and "Logs/history.index" once CreateErrorLogThread has checked them.
//
// Threads and locks:
//   - mutex_ guards the write counter, the ring entry being filled, the hook and the wake-up
//     semaphore's count. The writer copies finished entries out under the same mutex (a short
//     memcpy), so a slot being refilled by a printer is never read half written.
//   - The file handles, the current file name, the first-line text and the per-file counters
//     belong to the writer thread once it runs; OpenFile and Stop take fileMutex_ to hand
//     them over safely.
//   - Counters are 64-bit: they never wrap in the life of a process.
//
// Floods: a line that repeats exactly (the same channel and the same whole text) is folded, so a
// flood of one line cannot push what came before it out of the folder; lines that differ in
// anything are distinct events and each is stored (the folder's size rules bound those).
// A source prints up to ZRFlogLimits::foldBurst lines at once and then one per foldRefillMs;
// the others are counted and written as "N more like this ..." at most once per foldReportMs
// (by the writer, or at Stop). The fold table is guarded by mutex_ and holds kFoldSources
// sources; the one used longest ago makes room (its count said first).
//
// Clients: a line a client's requests cause of themselves (its connection accepted or refused,
// a missing resource or refused path, its own errors: an answer it did not take, a request that
// failed) is printed with PrintClientNoise, which names the client's address; only such lines
// are bounded, per address and in all: each address may print clientBurst lines at once and then
// one per clientRefillMs, all addresses together clientTotalBurst and then one per
// clientTotalRefillMs; the lines beyond are left out and counted, said as one line at most once
// per foldReportMs. So no client rotates other records out of the folder. Every other line is
// kept, whoever's request printed it. A site that is not sure its line is the client's own
// noise prints it kept.
//
// Records: the lines of what was done (a parameter changed or a value refused) are printed with
// PrintRecord: never folded nor left out, each stored whole in its order (one longer than a line
// goes on in the lines right after it, each begun with "... ", up to kRecordMax characters). A failed log-in is a
// record that anybody can cause without an account, from as many addresses as they have:
// PrintAnonymousRecord keeps it whatever clients' noise came before and never folds it, but all
// such lines together are bounded (anonymousBurst at once, then one per anonymousRefillMs), the
// lines beyond counted and said as one line at most once per foldReportMs; so a crowd of
// addresses guessing cannot fill the folder and rotate the records of what was done out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// One line of the ring.
struct ZRFlogEntry {
    int32_t time;     // seconds since 1970, cut to 32 bits
    uint16_t ms;      // milliseconds
    uint8_t channel;  // 0..63
    char text[120];   // begins with one blank, at most 118 characters
};

// Timing and size limits of the writer. Tests shorten them; the program keeps the defaults.
struct ZRFlogLimits {
    int waitMs = 500;                  // writer's wake-up period
    int maxLatencySec = 1;             // a line reaches the file at the latest after this
    uint64_t batchThreshold = 6144;    // three quarters of the ring pending: write at once
    long splitBytes = 1048576;         // a file above this continues in a new part
    uint64_t folderBytes = 104857600;  // CleanLog keeps the newest files within this
    int zipTimeoutMs = 120000;         // ZipLogs gives the zip program this long
    // Folding of repeated lines (see ZRFlog): each source may print foldBurst lines at once,
    // then one more every foldRefillMs; the lines beyond are counted and said as one line at
    // most every foldReportMs. foldBurst 0 turns folding off.
    int foldBurst = 50;
    int foldRefillMs = 10000;
    int foldReportMs = 60000;
    // Lines of clients' own noise (PrintClientNoise): per address, and of all addresses.
    int clientBurst = 20;
    int clientRefillMs = 30000;
    int clientTotalBurst = 200;
    int clientTotalRefillMs = 1000;
    // Records anybody can cause (PrintAnonymousRecord), all together.
    int anonymousBurst = 2000;
    int anonymousRefillMs = 1000;
};

class ZRFlog {
  public:
    static constexpr int kRingSize = 8192;
    static constexpr int kChannels = 64;
    static constexpr int kChannelNameMax = 15;  // characters kept of a channel name
    static constexpr int kMessageBuffer = 119;  // snprintf buffer of the caller's text
    static constexpr int kTextMax = 118;        // stored text: a blank and at most 117 characters
    static constexpr int kRecordMax = 1024;     // a record's text, over as many lines as it takes
    static constexpr int kVersionMax = 15;
    static constexpr int kFoldSources = 256;
    static constexpr int kClientSources = 1024;

    // Lines of clients left out so far (counted in a "left out" line).
    uint64_t ClientLinesLeftOut() const { return clientLeftOut_.load(); }

    using Hook = void (*)(void* argument);

    // The one log of the process, built on first use and never destroyed.
    static ZRFlog* Instance();

    // Builds a log in the current directory ("Logs" is created) and starts its writer.
    // The program uses Instance(); tests build their own in a temporary folder.
    ZRFlog();
    explicit ZRFlog(const ZRFlogLimits& limits);
    ZRFlog(const ZRFlog&) = delete;
    ZRFlog& operator=(const ZRFlog&) = delete;
    // Ends the writer (as Stop does, also when no file was opened) and closes the files.
    ~ZRFlog();

    // Registers a channel name (cut to 15 characters); the same name gives the same number;
    // 0 when all 63 slots hold other names.
    int RegisterChannel(const char* name);

    // Formats and stores one line; returns the stored text (valid until the ring comes round).
    const char* Print(int channel, const char* format, ...) __attribute__((format(printf, 3, 4)));
    const char* PrintV(int channel, const char* format, va_list args);
    // A line the client at `address` (IPv4, network byte order) caused of itself, bounded by
    // that client's budget and all clients' (see Clients above); address 0: kept as Print.
    const char* PrintClientNoise(uint32_t address, int channel, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    // A record of what was done: stored whole, never folded nor left out (see Records above).
    const char* PrintRecord(int channel, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // A record anybody can cause without an account (a failed log-in): never folded, bounded
    // only with all others of its kind (see Records above).
    const char* PrintAnonymousRecord(int channel, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Records of that kind left out so far (counted in a "left out" line).
    uint64_t AnonymousRecordsLeftOut() const { return anonymousLeftOut_.load(); }

    // Wakes the writer and waits until every line printed so far is in the file (returns at
    // once when no log file is open).
    void Flush();

    // Flushes, ends the writer and closes the files; nothing when no file was ever opened.
    void Stop();

    // Opens a new log file (nothing when one is open). continued: next part of this run.
    void OpenFile(bool continued);
    // Why the last OpenFile could open no file (an errno value); 0 when it could or none ran.
    int FileOpenError() const;

    // Starts the rebuild and opening of the index files on a thread of its own.
    void StartErrorLogThread();
    // Waits for that thread (nothing when none was started). Stop and the end of the process
    // call it.
    void WaitErrorLogThread();

    // Zips the "Logs" folder with the zip program and returns the archive's bytes (empty on
    // failure); *size receives the length (0 on failure). A failure is logged on channel 0 and
    // its reason given in *reason when asked for.
    std::unique_ptr<uint8_t[]> ZipLogs(int* size, std::string* reason = nullptr);

    // Version text shown in the first line of each run ("Starting log Version %s").
    void SetVersion(const char* version);

    // The log window's hook: called with its argument after every stored line.
    void SetHook(Hook hook, void* argument);

    // Channel name of a number ("" for a free slot or a number outside 0..63).
    std::string ChannelName(int channel) const;

    // Copies the entry for write counter value w (tests and the log pages).
    bool GetEntry(uint64_t w, ZRFlogEntry* out) const;

    uint64_t WriteCount() const;
    // Grows by one with every channel registration (the log window widens its column then).
    int ChannelRegistrations() const;

    // For the crash screen, which may run on a thread that died inside the log: the lock is
    // only tried for up to waitMs, so a lock the dead thread holds cannot stop it.
    // TryPrint stores a line (false when the lock stayed taken); CopyLast copies up to max of
    // the newest entries, oldest first (read as they are when the lock stayed taken), and
    // returns their number; FlushFor waits at most waitMs for the lines to reach the file.
    bool TryPrint(int channel, const char* text, int waitMs) noexcept;
    int CopyLast(ZRFlogEntry* out, int max, int waitMs) const noexcept;
    bool FlushFor(int waitMs) noexcept;
    // Channel name without the channel lock (names are written whole, never shortened).
    const char* ChannelNameNoLock(int channel) const noexcept;
    uint64_t ReadCount() const { return readCounter_.load(); }
    uint32_t PartNumber() const { return partNumber_.load(); }
    bool IsFileOpen() const;
    std::string CurrentFileName() const;
    bool Running() const { return running_.load(); }
    uint64_t LostLines() const { return lostLines_.load(); }
    // Another burst for the folding (0 turns it off): tests that fill the ring on purpose.
    void SetFoldBurst(int burst) { foldBurst_ = burst; }
    // Lines folded so far (not stored, counted in a "more like this" line).
    uint64_t FoldedLines() const { return foldedLines_.load(); }
    const ZRFlogLimits& Limits() const { return limits_; }

  private:
    enum class WaitResult { Signalled, TimedOut, Closed };

    friend void WriteLogThread(ZRFlog* log);
    friend void CreateErrorLogThread(ZRFlog* log);

    // Channel byte flag of a line the writer has already put into the file itself.
    static constexpr uint8_t kInFile = 0x80;
    static constexpr uint8_t kChannelMask = 0x3f;

    struct FoldSource {
        uint64_t key = 0;  // 0: free
        int64_t lastUseMs = 0;
        int64_t refilledMs = 0;  // tokens were last counted up to here
        int tokens = 0;
        uint64_t folded = 0;  // lines counted since the last report
        int64_t firstFoldedMs = 0;
        uint8_t channel = 0;
        char last[kMessageBuffer] = {};  // the last folded line
    };
    // Print's work; client: the address whose budget the line counts against (0: none).
    enum class Kind { Plain, ClientNoise, Record, AnonymousRecord };
    const char* PrintFor(Kind kind, uint32_t client, int channel, const char* format, va_list args);
    const char* Store(uint8_t channelByte, const char* message, ZRFlogEntry* copy);
    // True when the line of this source is to be stored; else it was counted. mutex_ held.
    bool PassesFoldLocked(uint8_t channel, uint64_t key, const char* message, int64_t nowMs);
    // Writes the "more like this" line of a source and empties its count. mutex_ held.
    void ReportFoldLocked(FoldSource& source, int64_t nowMs);
    // Writes the reports that are due (all with everything). Takes mutex_.
    void ReportFolds(bool everything);
    // mutex_ held. *taken (when given): the characters of message the line holds.
    const char* StoreLocked(uint8_t channelByte, const char* message, size_t* taken = nullptr);
    void WriteLine(const ZRFlogEntry& entry, const char (*names)[16]);  // fileMutex_ held
    void Release();           // semaphore release (count at most 100)
    WaitResult Wait(int ms);  // semaphore wait
    void CloseSemaphore();
    void WriterLoop();
    void WritePending();                  // one batch; writer thread only
    void SplitFile();                     // writer thread only
    void OpenFileLocked(bool continued);  // fileMutex_ held
    void WriteHistoryLine();              // fileMutex_ held
    void JoinThreads();

    ZRFlogLimits limits_;
    char version_[16] = {};
    char channels_[kChannels][16] = {};

    mutable std::mutex fileMutex_;
    std::FILE* logFile_ = nullptr;
    std::FILE* errorsIndex_ = nullptr;
    std::FILE* historyIndex_ = nullptr;
    char fileName_[80] = {};
    char firstLine_[40] = {};
    uint32_t linesInFile_ = 0;
    int32_t errorLinesInFile_ = 0;
    bool fileEverOpened_ = false;
    int fileOpenError_ = 0;

    std::atomic<bool> running_{false};
    mutable std::mutex mutex_;
    std::condition_variable semCv_;  // wake-up semaphore (waits on mutex_)
    int semCount_ = 0;
    bool semClosed_ = false;
    std::condition_variable drainedCv_;  // the writer finished a batch
    std::thread writer_;
    std::mutex indexMutex_;  // guards starting and joining indexThread_
    std::thread indexThread_;

    uint64_t writeCounter_ = 0;
    std::atomic<uint64_t> readCounter_{0};
    std::atomic<uint64_t> lostLines_{0};
    std::atomic<uint64_t> foldedLines_{0};
    std::atomic<int> foldBurst_{0};  // limits_.foldBurst, or what SetFoldBurst gave
    FoldSource folds_[kFoldSources];  // guarded by mutex_
    struct ClientSource {
        uint32_t address = 0;  // 0: free
        int64_t lastUseMs = 0;
        int64_t refilledMs = 0;
        int tokens = 0;
        uint64_t leftOut = 0;  // since the last report
    };
    // True when a line of the client at `address` is to be stored; else it is counted.
    // mutex_ held.
    bool PassesClientLocked(uint32_t address, int64_t nowMs);
    // Says the clients' lines left out (once their first is foldReportMs old, or everything).
    // mutex_ held.
    void ReportClientsLocked(int64_t nowMs, bool everything);
    ClientSource clients_[kClientSources];  // guarded by mutex_
    ClientSource clientsTotal_;             // the budget of all addresses (guarded by mutex_)
    uint64_t clientLeftOutPending_ = 0;     // guarded by mutex_
    int64_t clientFirstLeftOutMs_ = 0;      // guarded by mutex_
    std::atomic<uint64_t> clientLeftOut_{0};
    // The budget of records anybody can cause, and those left out since the last report (all
    // guarded by mutex_).
    ClientSource anonymous_;
    int64_t anonymousFirstLeftOutMs_ = 0;
    char anonymousLast_[kMessageBuffer] = {};
    // Says the records left out (once the first is foldReportMs old, or everything). mutex_ held.
    void ReportAnonymousLocked(int64_t nowMs, bool everything);
    std::atomic<uint64_t> anonymousLeftOut_{0};
    std::atomic<uint32_t> partNumber_{1};
    int32_t registrations_ = 0;
    std::mutex channelMutex_;

    Hook hook_ = nullptr;
    void* hookArgument_ = nullptr;

    ZRFlogEntry ring_[kRingSize];
};

// Deletes the oldest "Logs/*.log" files beyond 100 MiB; prints "CleanLog failed %d files" when
// some deletions failed. The second form takes the limit (the writer passes its own).
void CleanLog();
void CleanLog(uint64_t folderBytes);

// Thread procedures of the log (the writer is started by the constructor; the index rebuild by
// StartErrorLogThread, or called directly).
void WriteLogThread(ZRFlog* log);
void CreateErrorLogThread(ZRFlog* log);
