/*
 * Simulates a printer controller on three consecutive TCP ports, serving data, status and control.
 * start binds the ports and runs one accept thread per port. Each accepted connection gets its own
 * thread running the server for that port. All threads share the recorded prints, commands and
 * settings under mu_, and they signal cv_ so the waiting queries wake when progress is made. stop,
 * which the destructor also calls, closes the listeners, shuts down the open connections and joins
 * every thread.
 */
#include "tools/simpeers/sim_controller.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

namespace sim {
namespace {

// These are offsets from the base port and also the kind that acceptLoop dispatches on.
enum Kind { kData = 0, kStatus = 1, kControl = 2 };

// Line data of one channel cannot be longer than a 24-bit length allows.
constexpr uint32_t kMaxLineBytes = 0xFFFFFF;

// Reads up to the first zero byte. A field with no zero gives all 16 bytes.
std::string field_word(const uint8_t* field16) {
    size_t n = 0;
    while (n < 16 && field16[n]) ++n;
    return std::string(reinterpret_cast<const char*>(field16), n);
}

// rfind starting at position 0 can only match at the start, so this is a prefix test.
bool starts_with(const std::string& s, const char* word) {
    return s.rfind(word, 0) == 0;
}

// Reads a connection through a buffer, so the many small frame headers of a print cost no
// system call each (throughput runs measure the sender, not the simulator).
class BufferedReader {
  public:
    // chunk: the most one receive takes from the socket (0: 1 MiB).
    explicit BufferedReader(int fd, size_t chunk = 0) : fd_(fd), buf_(chunk > 0 ? chunk : kSize) {}
    // Refills the buffer whenever it runs empty. It returns false if the socket ends before n
    // bytes arrive, and any bytes already copied stay in out.
    bool read(void* out, size_t n) {
        auto* dst = static_cast<uint8_t*>(out);
        while (n > 0) {
            if (pos_ == end_ && !fill()) return false;
            const size_t take = std::min(n, end_ - pos_);
            std::memcpy(dst, buf_.data() + pos_, take);
            pos_ += take;
            dst += take;
            n -= take;
        }
        return true;
    }
    // Consumes n bytes without handing them out.
    bool skip(size_t n) {
        while (n > 0) {
            if (pos_ == end_ && !fill()) return false;
            const size_t take = std::min(n, end_ - pos_);
            pos_ += take;
            n -= take;
        }
        return true;
    }

  private:
    // Refills the empty buffer from the socket; false at its end or on an error.
    bool fill() {
        // An interrupted receive is retried. A result of 0 means the peer has closed.
        for (;;) {
            const ssize_t r = ::recv(fd_, buf_.data(), buf_.size(), 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            pos_ = 0;
            end_ = size_t(r);
            return true;
        }
    }

    static constexpr size_t kSize = 1 << 20;
    int fd_;
    std::vector<uint8_t> buf_;
    size_t pos_ = 0, end_ = 0;
};

}  // namespace

SimController::SimController(Options opt) : opt_(std::move(opt)) {}

SimController::~SimController() {
    stop();
}

// Returns false if a given port_base cannot bind, or if 200 random bases all fail.
bool SimController::start() {
    // Three consecutive ports; with no base given, try bases until all three bind. Bases are
    // drawn below the system's range of ports for outgoing connections: a base in it may be
    // taken by some connection's local end while the controller is stopped for a restart.
    int outgoingFirst = 32768;
    {
        std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
        // Only the first number, the low end of the range, is read. If the file cannot be read,
        // the value stays 32768.
        range >> outgoingFirst;
    }
    // The 3 is subtracted so that base + 2 stays below the outgoing range. For 32768, bases run
    // from 10000 to 32765, so the ports reach 32767 at most.
    const int low = 10000, high = std::max(low + 1000, outgoingFirst) - 3;
    std::mt19937 rng(std::random_device{}());
    for (int attempt = 0; attempt < 200; ++attempt) {
        uint16_t base = opt_.port_base ? opt_.port_base
                                       : uint16_t(std::uniform_int_distribution<int>(low, high)(rng));
        bool ok = true;
        for (int i = 0; i < 3 && ok; ++i) {
            uint16_t p = uint16_t(base + i);
            listen_[i] = listen_tcp(p);
            ok = listen_[i] >= 0;
        }
        if (ok) {
            base_ = base;
            break;
        }
        // Any port that did bind is closed so the next base starts clean. A fixed base is not
        // retried.
        for (int& fd : listen_) close_fd(fd);
        if (opt_.port_base) return false;
    }
    if (base_ == 0) return false;
    // Set before the accept threads start, so they do not take it as a stop.
    running_ = true;
    std::lock_guard<std::mutex> lock(mu_);
    for (int k = 0; k < 3; ++k) threads_.emplace_back(&SimController::acceptLoop, this, listen_[k], k);
    return true;
}

void SimController::stop() {
    // Only the first call after a successful start does any work.
    if (!running_) return;
    {
        std::lock_guard<std::mutex> lock(mu_);  // a held status reply sees it
        running_ = false;
    }
    // Wakes status threads that wait on cuts or holds, so they see the stop.
    cv_.notify_all();
    // Closing the listeners makes accept fail, and acceptLoop then returns because running_ is
    // false.
    for (int& fd : listen_) close_fd(fd);
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Shutdown, not close: each serving thread closes its own descriptor in untrack. Shutdown
        // only makes its blocked receive return.
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // Connection threads may still be added by accept loops that are ending: join until none left.
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (threads_.empty()) break;
            // Joining happens outside the lock, because ending threads take mu_ in untrack and
            // serveData.
            threads.swap(threads_);
        }
        for (auto& t : threads) t.join();
        threads.clear();
        std::lock_guard<std::mutex> lock(mu_);
        // Catches connections that were tracked after the first shutdown pass.
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
}

void SimController::track(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    open_fds_.push_back(fd);
}

// Descriptors are removed and closed while mu_ is held, so shutdown loops under the lock never
// reach a number that close has freed for reuse.
void SimController::untrack(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    boot_fds_.erase(std::remove(boot_fds_.begin(), boot_fds_.end(), fd), boot_fds_.end());
    ::close(fd);
}

void SimController::acceptLoop(int listen_fd, int kind) {
    for (;;) {
        // The loop ends when stop closes the listener, or on any accept error other than EINTR or
        // ECONNABORTED.
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (!running_) return;
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        // A connection accepted just as stop begins is closed without being served.
        if (!running_) {
            ::close(fd);
            return;
        }
        track(fd);
        // The thread is added under the lock, so stop's join loop sees it.
        std::lock_guard<std::mutex> lock(mu_);
        switch (kind) {
            case kData:
                threads_.emplace_back(&SimController::serveData, this, fd);
                break;
            case kStatus:
                threads_.emplace_back(&SimController::serveStatus, this, fd);
                break;
            default:
                threads_.emplace_back(&SimController::serveControl, this, fd);
                break;
        }
    }
}

// ---------------------------------------------------------------- status port

std::vector<uint8_t> SimController::statusReply(int code) {
    // Every request is counted, including overridden ones. An override replaces the whole built
    // reply for its code.
    std::lock_guard<std::mutex> lock(mu_);
    status_counts_[code]++;
    auto it = status_override_.find(code);
    if (it != status_override_.end()) return it->second;
    std::vector<uint8_t> r;
    switch (code) {
        // Code 1 gives a 64-byte record: byte 0 is the state and bytes 48 to 51 are a length in
        // mm. During the busy time after an end, the state reads 9 and the length is the busy
        // length.
        case 1:
            r.assign(64, 0);
            r[0] = printer_state_;
            if (length_after_end_) put_u32(&r[48], last_length_mm_);
            if (std::chrono::steady_clock::now() < busy_until_) {
                r[0] = 9;
                put_u32(&r[48], busy_length_mm_);
            }
            break;
        // Code 2 gives 16 zero bytes. Codes not listed here, 3 among them, get an empty body
        // unless overridden.
        case 2:
            r.assign(16, 0);
            break;
        case 4:
            r.assign({'S', 'i', 'm', ' ', 'c', 'o', 'n', 't', 'r', 'o', 'l', 'l', 'e', 'r'});
            break;
        case 5:
            // Code 5 gives the bytes of each mode in turn.
            for (const auto& m : opt_.modes) {
                auto b = m.bytes();
                r.insert(r.end(), b.begin(), b.end());
            }
            break;
        case 6:
            r.assign(opt_.letters.begin(), opt_.letters.end());
            break;
        case 7: {
            auto b = opt_.info.bytes();
            r.assign(b.begin(), b.end());
            break;
        }
        default:
            break;
    }
    return r;
}

void SimController::serveStatus(int fd) {
    // Each request is one code byte, answered with a length and then the body. With silence set,
    // the connection closes without answering.
    for (;;) {
        uint8_t code = 0;
        if (!recv_all(fd, &code, 1)) break;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (status_silent_) break;
        }
        // While data cuts are set, code 1 waits up to 5 s for pending cuts to be reported, so its
        // reply reflects the cut print.
        if (code == 1 && cut_after_lines_ > 0) {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait_for(lock, std::chrono::seconds(5),
                         [this] { return cuts_pending_ == 0 || !running_.load(); });
        }
        auto body = statusReply(code);
        {
            std::unique_lock<std::mutex> lock(mu_);
            // A hold is a pair: how many replies are still to delay, and the delay. A negative
            // delay means the reply is never sent.
            auto hold = status_holds_.find(code);
            if (hold != status_holds_.end() && hold->second.first > 0) {
                --hold->second.first;
                const std::chrono::milliseconds delay = hold->second.second;
                if (delay.count() < 0) {
                    // Never answered: the connection is read until it ends.
                    lock.unlock();
                    uint8_t ignored = 0;
                    while (recv_all(fd, &ignored, 1)) {
                    }
                    break;
                }
                // The wait ends early only when stop runs.
                cv_.wait_for(lock, delay, [this] { return !running_.load(); });
                if (!running_) break;
            }
        }
        // Code 3 gets a 4-byte length. All other codes get a 2-byte length capped at 0xFFFF.
        if (code == 3) {
            uint8_t len[4];
            put_u32(len, uint32_t(body.size()));
            if (!send_all(fd, len, 4)) break;
        } else {
            uint8_t len[2];
            put_u16(len, uint16_t(std::min<size_t>(body.size(), 0xFFFF)));
            if (!send_all(fd, len, 2)) break;
        }
        if (!body.empty() && !send_all(fd, body.data(), body.size())) break;
    }
    untrack(fd);
}

void SimController::setPrinterState(uint8_t state) {
    std::lock_guard<std::mutex> lock(mu_);
    printer_state_ = state;
}

void SimController::setStatusReply(int code, std::vector<uint8_t> body) {
    std::lock_guard<std::mutex> lock(mu_);
    status_override_[code] = std::move(body);
}

void SimController::setStatusSilent(bool silent) {
    std::lock_guard<std::mutex> lock(mu_);
    status_silent_ = silent;
}

void SimController::holdStatusReplies(int code, int count, std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(mu_);
    // A new hold replaces any earlier hold for the same code.
    status_holds_[code] = {count, delay};
}

int SimController::statusRequests(int code) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = status_counts_.find(code);
    return it == status_counts_.end() ? 0 : it->second;
}

// ---------------------------------------------------------------- control port

void SimController::serveControl(int fd) {
    // The first 16-byte word decides the connection type: a vn_connect boot link or a command
    // connection.
    uint8_t field[16];
    if (!recv_all(fd, field, 16)) {
        untrack(fd);
        return;
    }
    std::string word = field_word(field);
    // The boot link's descriptor is kept in boot_fds_, so setState, flipToggle and setInfo can
    // send the updated record on it.
    if (starts_with(word, "vn_connect")) {
        uint8_t version[16];
        if (recv_all(fd, version, 16)) {
            std::lock_guard<std::mutex> lock(mu_);
            boot_version_ = field_word(version);
            boot_connections_++;
            boot_fds_.push_back(fd);
            auto rec = opt_.info.bytes();
            send_all(fd, rec.data(), rec.size());
            cv_.notify_all();
        }
        // Hold the link until the peer closes it or the controller drops it.
        uint8_t sink[64];
        while (::recv(fd, sink, sizeof sink, 0) > 0) {
        }
        untrack(fd);
        return;
    }

    // A relayed RIP command connection: one command after another.
    for (;;) {
        ControlCommand cmd;
        cmd.word = word;
        const uint8_t one = 1;
        bool keep = true;
        // When control is silent, the command is recorded with only its word. The connection is
        // then drained until the peer closes and is never acknowledged.
        if (control_silent_) {
            {
                std::lock_guard<std::mutex> lock(mu_);
                commands_.push_back(std::move(cmd));
                cv_.notify_all();
            }
            uint8_t sink[64];
            while (::recv(fd, sink, sizeof sink, 0) > 0) {
            }
            break;
        }
        // Appends n received bytes to params and returns whether all of them arrived.
        auto read_param = [&](size_t n) {
            size_t at = cmd.params.size();
            cmd.params.resize(at + n);
            return recv_all(fd, cmd.params.data() + at, n);
        };
        // Reads a 4-byte length and then that many bytes. A length above 64 MiB fails the command
        // and ends the connection.
        auto read_blob = [&]() {
            if (!read_param(4)) return false;
            uint32_t len = get_u32(&cmd.params[cmd.params.size() - 4]);
            if (len > 64u * 1024 * 1024) return false;
            return read_param(len);
        };
        if (starts_with(word, "fw_update")) {
            // keep is always false, so the connection ends after a firmware blob and a single
            // acknowledgement.
            keep = read_blob() && send_all(fd, &one, 1) && false;
        } else if (starts_with(word, "copyfile")) {
            // Afterwards params holds 64 bytes, the 4-byte length, then the blob.
            keep = send_all(fd, &one, 1) && read_param(64) && read_blob() && send_all(fd, &one, 1);
        } else if (starts_with(word, "set_date")) {
            keep = send_all(fd, &one, 1) && read_param(16) && send_all(fd, &one, 1);
        } else {
            keep = send_all(fd, &one, 1);
        }
        {
            // The command is recorded even when a step failed, with whatever params had arrived.
            std::lock_guard<std::mutex> lock(mu_);
            commands_.push_back(std::move(cmd));
            cv_.notify_all();
        }
        if (!keep || !recv_all(fd, field, 16)) break;
        word = field_word(field);
    }
    untrack(fd);
}

// The caller must hold mu_.
void SimController::pushInfoLocked() {
    auto rec = opt_.info.bytes();
    for (int fd : boot_fds_) send_all(fd, rec.data(), rec.size());
}

void SimController::setState(uint8_t state) {
    std::lock_guard<std::mutex> lock(mu_);
    opt_.info.state = state;
    pushInfoLocked();
}

void SimController::flipToggle() {
    std::lock_guard<std::mutex> lock(mu_);
    opt_.info.toggle ^= 1;
    pushInfoLocked();
}

void SimController::setInfo(const InfoRecord& info) {
    std::lock_guard<std::mutex> lock(mu_);
    opt_.info = info;
    pushInfoLocked();
}

InfoRecord SimController::info() const {
    std::lock_guard<std::mutex> lock(mu_);
    return opt_.info;
}

std::string SimController::bootVersion() const {
    std::lock_guard<std::mutex> lock(mu_);
    return boot_version_;
}

int SimController::openConnections() const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(open_fds_.size());
}

int SimController::bootConnections() const {
    std::lock_guard<std::mutex> lock(mu_);
    return boot_connections_;
}

// Returns true if n boot connections were seen before the timeout.
bool SimController::waitBootConnections(int n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return boot_connections_ >= n; });
}

// The boot threads then see their receive end and untrack their links.
void SimController::dropBootLinks() {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : boot_fds_) ::shutdown(fd, SHUT_RDWR);
}

std::vector<ControlCommand> SimController::commands() const {
    std::lock_guard<std::mutex> lock(mu_);
    return commands_;
}

bool SimController::waitCommands(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return commands_.size() >= n; });
}

// ---------------------------------------------------------------- data port

void SimController::setDataStalled(bool stalled) {
    // Applies only to connections past the handshake, and is checked before each frame.
    data_stalled_ = stalled;
}

void SimController::setDataResetAtEnd(bool reset) {
    data_reset_at_end_ = reset;
}

void SimController::setChallengeBytes(int n) {
    // 32 is the size of the challenge buffer in serveData.
    challenge_bytes_ = std::clamp(n, 0, 32);
}

// serveData reads these once per connection, so only connections accepted after the call are cut.
void SimController::setDataCutAfterLines(int n, Cut how) {
    cut_how_ = how;
    cut_after_lines_ = n;
}

void SimController::setBusyAfterEnd(std::chrono::milliseconds busy) {
    std::lock_guard<std::mutex> lock(mu_);
    busy_after_end_ms_ = busy.count();
    // Stored as milliseconds. A value of zero or less also clears any busy time still running.
    if (busy.count() <= 0) busy_until_ = {};  // a print still under way ends now
}

void SimController::setLengthAfterEnd(bool on) {
    length_after_end_ = on;
}

void SimController::serveData(int fd) {
    // A value of 0 or less leaves the system default receive buffer.
    if (const int size = data_receive_buffer_.load(); size > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    size_t index;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // The print is reached by index under mu_, because prints_ may grow while this connection
        // runs.
        index = prints_.size();
        prints_.emplace_back();
        prints_.back().accepted = std::chrono::steady_clock::now();
    }
    auto with = [&](auto fn) {
        std::lock_guard<std::mutex> lock(mu_);
        fn(prints_[index]);
    };

    // A snapshot of the cut settings, so changes made later do not affect this connection.
    const int cut_after = cut_after_lines_;
    const Cut cut_how = cut_how_;
    const bool cut_reset = cut_how == Cut::kReset;
    const bool cut_pending = cut_after > 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // cuts_pending_ must drop exactly once for this print. cut_counted below tracks whether it
        // already has.
        if (cut_pending) ++cuts_pending_;
        // A controller that gives the length after the end counts each print from its start.
        if (length_after_end_) last_length_mm_ = 0;
    }
    int lines_in = 0;
    bool cut = false;

    uint8_t challenge[32];
    std::random_device rd;
    // The answer is checked against all 32 bytes, even when only challenge_bytes of them are sent.
    for (auto& b : challenge) b = uint8_t(rd());
    const int challenge_bytes = challenge_bytes_;
    bool ok = challenge_bytes == 0 || send_all(fd, challenge, size_t(challenge_bytes));

    std::map<int, std::vector<uint8_t>> row;
    std::vector<uint8_t> payload, line;
    bool answered = false;
    std::string pending_text;  // a 'U' that came before its job's 'J'
    BufferedReader in(fd, size_t(std::max(data_read_chunk_.load(), 0)));
    bool reset = false;
    bool line_taken = false;  // the frame before was an end of line
    bool end_close = false;   // the end frame came and the connection is to close after it
    while (ok && !reset && !cut && !end_close) {
        if (line_taken && line_delay_us_ > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(line_delay_us_.load()));
        line_taken = false;
        while (answered && data_stalled_ && running_)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        uint8_t head[3];
        // A frame is 'X', a letter, a payload length from 0 to 255, then the payload.
        if (!in.read(head, 3) || head[0] != 'X') break;
        const char letter = char(head[1]);
        payload.resize(head[2]);
        if (head[2] && !in.read(payload.data(), head[2])) break;

        if (!answered) {
            // Nothing but the answer is accepted before the handshake.
            if (letter != 'A' || payload.size() != 16) break;
            auto want = challenge_answer(challenge, opt_.key);
            auto pass = challenge_answer(challenge, opt_.pass_key);
            const bool refuse = refuse_answers_;
            // good means the answer matches key, and pt means it matches pass_key. With
            // refuse_answers_ set, both are false.
            bool good = !refuse && std::equal(want.begin(), want.end(), payload.begin());
            bool pt = !refuse && !good && std::equal(pass.begin(), pass.end(), payload.begin());
            with([&](ReceivedPrint& p) {
                p.answered = good || pt;
                p.pass_through = pt;
            });
            if (!good && !pt) {
                // Waits before the close for a refused answer.
                if (const int64_t delay = refuse_delay_ms_; delay > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                break;
            }
            answered = true;
            continue;
        }

        if (letter == 'D') {
            // Line data follows the payload on the stream. payload[0] is the channel, and bytes 2
            // to 4 are a little-endian 24-bit length; 00 10 00 means 4096 bytes.
            if (payload.size() < 5) break;
            const int channel = payload[0];
            const uint32_t len =
                uint32_t(payload[2]) | (uint32_t(payload[3]) << 8) | (uint32_t(payload[4]) << 16);
            if (len > kMaxLineBytes) break;
            if (opt_.count_only) {
                if (len && !in.skip(len)) break;
            } else {
                line.resize(len);
                if (len && !in.read(line.data(), len)) break;
            }
            std::lock_guard<std::mutex> lock(mu_);
            data_bytes_ += len;
            prints_[index].data_bytes += len;
            // A second line of the same channel before 'L' replaces the first.
            if (!opt_.count_only) row[channel] = line;
            continue;
        }

        std::lock_guard<std::mutex> lock(mu_);
        ReceivedPrint& p = prints_[index];
        p.frames.emplace_back(letter, payload);
        // S, Y or L frames that come before any J go to an unnamed job made here.
        auto job = [&]() -> ReceivedJob& {
            if (p.jobs.empty()) p.jobs.emplace_back();
            return p.jobs.back();
        };
        switch (letter) {
            case 'J': {
                ReceivedJob j;
                // The name ends at the first zero byte, or at the end of the payload.
                j.name.assign(payload.begin(), std::find(payload.begin(), payload.end(), uint8_t(0)));
                j.text_command = std::move(pending_text);
                pending_text.clear();
                p.jobs.push_back(std::move(j));
                break;
            }
            case 'U':
                // The print server sends it before its job's 'J', the RIP's stream after it.
                if (!p.jobs.empty() && p.jobs.back().rows.empty())
                    p.jobs.back().text_command.assign(payload.begin(), payload.end());
                else
                    pending_text.assign(payload.begin(), payload.end());
                break;
            case 'S':
                if (payload.size() >= 14) {
                    auto& j = job();
                    j.width = int32_t(get_u32(&payload[0]));
                    j.lines = int32_t(get_u32(&payload[4]));
                    j.unix_time = get_u32(&payload[8]);
                    j.copies = get_u16(&payload[12]);
                }
                break;
            case 'R':
                if (payload.size() >= 4) {
                    p.xres = get_u16(&payload[0]);
                    p.yres = get_u16(&payload[2]);
                }
                break;
            case 'P':
                p.mode = payload;
                break;
            case 'G':
                p.levels = payload;
                break;
            case 'Y':
                if (payload.size() >= 4) job().y_values.push_back(get_u32(&payload[0]));
                break;
            case 'L':
                p.last_line = std::chrono::steady_clock::now();
                if (p.first_line == std::chrono::steady_clock::time_point{}) p.first_line = p.last_line;
                if (!opt_.count_only)
                    job().rows.push_back(std::move(row));
                else
                    job().rows.emplace_back();
                row.clear();
                // Resets once the job's stated line count has arrived, if reset at end is set. A
                // job with no S frame never triggers it.
                reset = data_reset_at_end_ && job().lines > 0 &&
                        job().rows.size() >= static_cast<size_t>(job().lines);
                // lines_in counts L frames across every job of the print.
                cut = cut_after > 0 && ++lines_in >= cut_after;
                break;
            case 'E': {
                p.end = payload.empty() ? 0 : payload[0];
                end_close = close_after_end_;
                if (const int64_t busy = busy_after_end_ms_; busy > 0) {
                    size_t rows = 0;
                    for (const auto& j : p.jobs) rows += j.rows.size();
                    // The length is rows × 25.4 / yres. 6000 rows at 600 gives 6000 × 254 / 6000 =
                    // 254 mm.
                    busy_length_mm_ =
                        p.yres > 0 ? static_cast<uint32_t>(rows * 254 / (10 * size_t(p.yres))) : 0;
                    busy_until_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy);
                }
                break;
            }
            default:
                break;
        }
        if (letter == 'E') {
            // The controller prints the rest while the server may already close.
            cv_.notify_all();
        }
        line_taken = letter == 'L';
    }
    bool cut_counted = false;
    if (cut && (cut_how == Cut::kShutdown || cut_how == Cut::kCloseNow)) {
        // Both ways shut down, then closed: the FIN goes first and the close right behind it.
        if (cut_how == Cut::kShutdown) ::shutdown(fd, SHUT_RDWR);
        std::lock_guard<std::mutex> lock(mu_);
        --cuts_pending_;
        cut_counted = true;
        cv_.notify_all();
    } else if (cut && !cut_reset) {
        // An orderly close: the FIN goes first, and nothing is read after it, so what the
        // controller acknowledges stays what its receive buffer took, never the print's rest.
        // The cut is reported at once; the socket is closed once the other side has closed
        // too, or 200 ms later, and the close then resets what was left unread.
        ::shutdown(fd, SHUT_WR);
        {
            std::lock_guard<std::mutex> lock(mu_);
            --cuts_pending_;
            cut_counted = true;
            cv_.notify_all();
        }
        // Waits up to about 200 ms, in 20 ms polls, for the peer to close.
        for (int waited = 0; waited < 200 && running_; waited += 20) {
            pollfd p{fd, POLLRDHUP, 0};
            if (::poll(&p, 1, 20) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) break;
        }
    }
    // With a linger time of zero, close sends a reset instead of an orderly end.
    const bool abortive = reset || (cut && cut_reset);
    if (abortive) {
        // The close resets the connection, and has done so when the print is reported ended.
        const linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    // A cut or reset connection is closed before the print is marked ended, so waiters find it
    // gone. Other connections are closed after.
    if (cut || reset) untrack(fd);
    {
        std::lock_guard<std::mutex> lock(mu_);
        ReceivedPrint& p = prints_[index];
        p.closed = true;
        ended_prints_++;
        if (cut_pending && !cut_counted) --cuts_pending_;
        size_t rows = 0;
        for (const auto& j : p.jobs) rows += j.rows.size();
        // The last length is updated only when a resolution was received.
        if (p.yres > 0) last_length_mm_ = static_cast<uint32_t>(rows * 254 / (10 * size_t(p.yres)));
        cv_.notify_all();
    }
    if (!cut && !reset) untrack(fd);
}

std::vector<ReceivedPrint> SimController::prints() const {
    std::lock_guard<std::mutex> lock(mu_);
    return prints_;
}

bool SimController::waitPrints(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    // ended_prints_ counts connections that have finished, however they ended.
    return cv_.wait_for(lock, timeout, [&] { return ended_prints_ >= n; });
}

uint64_t SimController::dataBytes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return data_bytes_;
}

}  // namespace sim
