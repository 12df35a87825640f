// PrinterStatusChannel: client of the printer controller's status port.
//
// A request is one byte (the code); the reply is a little-endian uint16 length n and n bytes
// (code 3: a uint32 length). In replay mode no connection is made and each request is
// answered from a file named exactly like the request (no extension), recorded earlier by
// RecordReplies.
//
// Threads: one link is shared by the boot thread and every RIP status connection, so a
// request and its reply run under the channel's mutex and never interleave with another's.
// A failed exchange leaves the byte stream out of step, so the link is closed; when the reply
// did not come in time, the requests that waited for the link meanwhile fail with it. A link made to reopen
// (the shared one) connects again at the next request, so a late or missing reply costs those requests only;
// after an attempt that could not connect, requests fail at once for a pause, so a controller that is gone
// does not hold every request for a connect time-out. Connecting (Open, or a request's reopen) runs outside
// the lock: while the link is being connected, requests fail at once instead of waiting for the attempt.
// Otherwise later requests fail at once until the link is connected anew. Abort, from any thread, ends a
// request under way and every later one (shut-down).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "frameworklib/net/zrf_socket.h"

// Status request codes.
enum PrinterStatusRequest : int {
    XR_STATUS = 1,
    XR_INKCONFIG = 2,
    XR_RAW_LONG = 3,  // unnamed: replied with a 32-bit length, relayed as it is
    XR_PRINTERINFO = 4,
    XR_PRINTMODE_LIST = 5,
    XR_EXTENDED_COMMANDS = 6,
    XR_VARNOLT_INFO = 7,
};

class PrinterStatusChannel : public ZRFsocket {
  public:
    static constexpr int kRequestCount = 8;  // codes 0..7; the table ends with a null entry
    // Longest reply taken for the 32-bit length of code 3; a larger one ends the link.
    static constexpr uint32_t kMaxLongReply = 16u << 20;
    // How long one reply may take before the link counts as dead.
    static constexpr int kReplyTimeoutMs = 10000;
    // A reopening link that could not connect tries again after this pause; each attempt is
    // bounded by kReopenSeconds.
    static constexpr int kReopenPauseMs = 1000;
    static constexpr int kReopenSeconds = 1;

    PrinterStatusChannel();
    // Copies the socket base's copy (no connection) and the replay settings; a fresh lock.
    PrinterStatusChannel(const PrinterStatusChannel& other);
    ~PrinterStatusChannel() override;
    PrinterStatusChannel* Clone() const override { return new PrinterStatusChannel(*this); }

    // One request. Returns the reply (empty but not null for a reply of length 0) or null on
    // any failure; *length gets the reply's length.
    std::unique_ptr<uint8_t[]> Request(int code, int32_t* length);

    // Every named code is requested and its reply written to a file named like the request in
    // the replay folder. Returns the first code without a table entry (8).
    int RecordReplies();

    // Connects the link (time limit in seconds, 0 = retry until it succeeds) and sets the reply
    // time-out. The attempt holds no lock: requests meanwhile fail at once, and after a failed
    // attempt for the reopen pause.
    bool Open(const char* address, int port, int timeoutSeconds);
    // Closes the link under the channel's lock (requests running elsewhere finish first); a
    // reopening link stays closed until the next Open.
    void Close();
    // The link connects again at the next request after a failed exchange (see above).
    void SetReopen(bool on) { reopen_ = on; }
    // The time a reply may take from the next Open on (tests shorten it).
    void SetReplyTimeout(int milliseconds) { replyTimeoutMs_ = milliseconds; }
    // Shut-down: ends a request waiting for its reply at once, and every later request fails
    // without connecting. Any thread.
    void Abort();

    void SetReplay(bool on) { replay_ = on; }
    bool Replay() const { return replay_; }
    // Folder of the replay files; empty = the working directory.
    void SetReplayFolder(std::string folder);
    std::string ReplayFile(int code) const;

    // The request's name ("" for codes without one, null past the table).
    static const char* RequestName(int code);

  private:
    std::unique_ptr<uint8_t[]> ReplayRequest(int code, int32_t* length) const;
    std::unique_ptr<uint8_t[]> LiveRequest(int code, int32_t* length);
    // Caller holds `lock` on mutex_, which is released while connecting (connecting_ is held up
    // meanwhile). The new connection replaces the link unless the link was opened or closed
    // since (`generation` moved) or aborted; it is published for Abort. True when connected.
    bool ConnectUnlocked(std::unique_lock<std::mutex>& lock, const std::string& address, int port,
                         int timeoutSeconds, uint64_t generation);
    // Caller holds mutex_. Closes the link.
    void DropLocked();
    // Caller holds mutex_. Closes the link after a failed exchange; after a reply that did not
    // come in time the requests that waited behind it fail too (a link that ended at once costs
    // them nothing to try again).
    void FailLocked(bool timedOut);
    // True when the controller closed the open link (nothing of a reply can be pending).
    bool PeerClosed() const;
    // Caller holds `lock` on mutex_ (released while connecting). A reopening link that lost its
    // connection connects again, unless a connect attempt runs or failed within the pause.
    void ReopenLocked(std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    bool replay_ = false;
    std::string replayFolder_;
    std::atomic<bool> reopen_{false};
    std::atomic<int> replyTimeoutMs_{kReplyTimeoutMs};
    std::atomic<bool> aborted_{false};
    // Counts failed exchanges: a request that waited for the link while one failed fails at
    // once, so a controller that stopped answering costs the requests queued at that time one
    // reply's time, not one each.
    std::atomic<uint64_t> failures_{0};
    // Where the link was last opened (guarded by mutex_); empty after Close.
    std::string address_;
    int port_ = 0;
    std::chrono::steady_clock::time_point nextReopen_{};
    // Guarded by mutex_: connect attempts under way, and a count of Open and Close calls.
    int connecting_ = 0;
    uint64_t generation_ = 0;
    // The open descriptor as Abort may shut it down: it is closed only under fdMutex_, so Abort
    // never reaches a descriptor number that was reused meanwhile.
    std::mutex fdMutex_;
    int liveFd_ = -1;
};
