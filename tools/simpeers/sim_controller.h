// A simulated printer controller for tests, benchmarks and the demo.
//
// It listens on three consecutive ports of a port base on loopback:
//   base      data port: sends a 32-byte challenge, checks the 'A' answer (MD5 over the
//             challenge and a 22-byte key), parses the X frames and rebuilds the printed
//             raster per job, line and channel;
//   base + 1  status port: one-byte requests, length-prefixed replies from a scriptable table;
//   base + 2  control port: the print server's boot link ("vn_connect" + version, then the
//             256-byte info record pushed on every change) or a relayed RIP command.
// Every accepted connection is served on a thread of its own; stop() closes every socket
// and joins every thread. All recorded state is guarded by one mutex; waiters use a
// condition variable, so tests wait for what they expect instead of sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/simpeers/wire.h"

namespace sim {

// One job of a print connection (a print may carry several joined layouts, split at 'J').
struct ReceivedJob {
    std::string name;          // 'J'
    std::string text_command;  // 'U'
    int32_t width = 0;         // 'S'
    int32_t lines = 0;
    uint32_t unix_time = 0;
    uint16_t copies = 0;
    std::vector<uint32_t> y_values;                         // 'Y' frames
    std::vector<std::map<int, std::vector<uint8_t>>> rows;  // per line: channel -> line bytes
};

struct ReceivedPrint {
    bool answered = false;        // the challenge answer was right
    bool pass_through = false;    // ... and made with the pass-through key
    uint16_t xres = 0, yres = 0;  // 'R'
    std::vector<uint8_t> mode;    // 'P' payload
    std::vector<uint8_t> levels;  // 'G' payload
    std::vector<ReceivedJob> jobs;
    std::vector<std::pair<char, std::vector<uint8_t>>> frames;  // every frame but 'D', in order
    int end = -1;                                               // 'E' value, -1 when none came
    uint64_t data_bytes = 0;                                    // raw line bytes received
    bool closed = false;                                        // the connection has ended
    // When the connection was accepted, its first and its last end of line came.
    std::chrono::steady_clock::time_point accepted{}, first_line{}, last_line{};
};

struct ControlCommand {
    std::string word;
    std::vector<uint8_t> params;  // parameters after the field, as received
};

class SimController {
  public:
    struct Options {
        uint16_t port_base = 0;  // 0: pick a free base
        std::string key = std::string(kDefaultHandshakeKey);
        std::string pass_key = std::string(kDefaultPassThroughKey);
        std::vector<PrintModeRecord> modes;
        std::string letters = "JUY";
        InfoRecord info;
        bool count_only = false;  // throughput runs: count line bytes, keep no raster
    };

    explicit SimController(Options opt);
    ~SimController();
    SimController(const SimController&) = delete;
    SimController& operator=(const SimController&) = delete;

    bool start();
    void stop();
    uint16_t port_base() const { return base_; }

    // Status port.
    void setPrinterState(uint8_t state);                       // byte 0 of XR_STATUS
    void setStatusReply(int code, std::vector<uint8_t> body);  // overrides one code's reply
    void setStatusSilent(bool silent);  // close status connections instead of answering
    // The next `count` requests of `code` are answered only after `delay`, or never (a delay
    // below 0: that connection is read on but answered no more), a controller that hangs.
    void holdStatusReplies(int code, int count, std::chrono::milliseconds delay);
    // Data connections stop reading once their handshake is done (a controller that hangs);
    // they read again when cleared.
    void setDataStalled(bool stalled);
    // Data connections reset the connection once every line the job announced has come, before
    // the end frame (a controller that breaks off).
    void setDataResetAtEnd(bool reset);
    // Data connections send only the first n bytes of their 32-byte challenge (a controller
    // that hangs in the handshake); 32 by default.
    void setChallengeBytes(int n);
    // Data connections take no challenge answer as right (a controller that does not know the
    // key): each is closed after its answer.
    void setRefuseAnswers(bool on) { refuse_answers_ = on; }
    // A refused answer closes the connection this long after it came (0: at once), reading
    // nothing more: a controller slow to refuse.
    void setRefuseDelay(std::chrono::milliseconds delay) { refuse_delay_ms_ = delay.count(); }
    // How a data connection is cut: an orderly close (FIN, reading nothing after it, the close
    // 200 ms later or once the other side closed), a reset, a shutdown of both ways followed at
    // once by the close, or the close alone (the close resets what lay unread).
    enum class Cut { kClose, kReset, kShutdown, kCloseNow };
    // Data connections end once n lines have come (counted over the connection, every copy and
    // joined job), cut so: a controller that breaks a print off part-way. Until the cut or the
    // end of such a connection, XR_STATUS replies wait for it (up to 5 s), as a controller
    // reports what its data side has done. n <= 0: never.
    void setDataCutAfterLines(int n, Cut how);
    void setDataCutAfterLines(int n, bool reset) { setDataCutAfterLines(n, reset ? Cut::kReset : Cut::kClose); }
    // XR_STATUS carries the printed length (uint32 mm at byte 48) of a print only once its data
    // connection has ended (rows received x 25.4 / its y resolution, rounded down), and 0 from
    // the start of the next one.
    void setLengthAfterEnd(bool on);
    // Data connections take each line only after this pause (a controller that reads at its
    // printing speed); 0 by default.
    void setDataLineDelay(std::chrono::microseconds delay) { line_delay_us_ = delay.count(); }
    // Data connections take at most about this many bytes into their receive buffer (SO_RCVBUF)
    // ahead of what they have read: what a controller acknowledges beyond the lines it took.
    // 0: the system's default.
    void setDataReceiveBuffer(int bytes) { data_receive_buffer_ = bytes; }
    // Data connections take at most this many bytes out of the socket at a time (0: 1 MiB), so
    // what they have not read yet stays in the system's receive queue: a close then resets it.
    void setDataReadChunk(int bytes) { data_read_chunk_ = bytes; }
    // After the end frame, data connections close (FIN) having read every byte: a controller
    // that ends a print's connection itself.
    void setCloseAfterEnd(bool on) { close_after_end_ = on; }
    // After the end frame, XR_STATUS reports printing (state 9) for this long, with the length
    // of that print's lines, while the data connection stays open: a controller that still
    // prints what it took. 0: never.
    void setBusyAfterEnd(std::chrono::milliseconds busy);
    int statusRequests(int code) const;

    // Control port: the boot link.
    void setState(uint8_t state);          // info byte 128, pushed
    void flipToggle();                     // info byte 129, pushed
    void setInfo(const InfoRecord& info);  // replaced and pushed
    InfoRecord info() const;
    std::string bootVersion() const;
    int bootConnections() const;
    bool waitBootConnections(int n, std::chrono::milliseconds timeout) const;
    void dropBootLinks();  // closes the live boot links (a controller restart)
    // Connections open on any of the three ports now.
    int openConnections() const;

    // Control port: relayed RIP commands.
    std::vector<ControlCommand> commands() const;
    bool waitCommands(size_t n, std::chrono::milliseconds timeout) const;
    // Relayed RIP commands are taken (and counted) but never answered: a controller that hangs.
    void setControlSilent(bool silent) { control_silent_ = silent; }

    // Data port.
    std::vector<ReceivedPrint> prints() const;
    bool waitPrints(size_t n, std::chrono::milliseconds timeout) const;  // n prints ended
    uint64_t dataBytes() const;

  private:
    void acceptLoop(int listen_fd, int kind);
    void serveStatus(int fd);
    void serveControl(int fd);
    void serveData(int fd);
    std::vector<uint8_t> statusReply(int code);
    void pushInfoLocked();
    void track(int fd);
    void untrack(int fd);

    Options opt_;
    uint16_t base_ = 0;
    int listen_[3] = {-1, -1, -1};
    std::atomic<bool> running_{false};  // read by the accept loops while stop() clears it

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<std::thread> threads_;
    std::vector<int> open_fds_;
    std::vector<int> boot_fds_;
    uint8_t printer_state_ = 8;
    bool status_silent_ = false;
    std::atomic<bool> data_stalled_{false};
    std::atomic<bool> control_silent_{false};
    std::atomic<bool> data_reset_at_end_{false};
    std::atomic<int> challenge_bytes_{32};
    std::atomic<bool> refuse_answers_{false};
    std::atomic<int64_t> refuse_delay_ms_{0};
    std::atomic<int> cut_after_lines_{0};
    std::atomic<Cut> cut_how_{Cut::kClose};
    int cuts_pending_ = 0;  // data connections armed to cut that have not cut or ended
    std::atomic<bool> length_after_end_{false};
    std::atomic<int64_t> line_delay_us_{0};
    std::atomic<int> data_receive_buffer_{0};
    std::atomic<int> data_read_chunk_{0};
    std::atomic<bool> close_after_end_{false};
    std::atomic<int64_t> busy_after_end_ms_{0};
    std::chrono::steady_clock::time_point busy_until_{};  // guarded by mu_
    uint32_t busy_length_mm_ = 0;                         // guarded by mu_
    uint32_t last_length_mm_ = 0;
    std::map<int, std::vector<uint8_t>> status_override_;
    std::map<int, int> status_counts_;
    std::map<int, std::pair<int, std::chrono::milliseconds>> status_holds_;  // code: count, delay
    std::string boot_version_;
    int boot_connections_ = 0;
    std::vector<ControlCommand> commands_;
    std::vector<ReceivedPrint> prints_;
    size_t ended_prints_ = 0;
    uint64_t data_bytes_ = 0;
};

}  // namespace sim
