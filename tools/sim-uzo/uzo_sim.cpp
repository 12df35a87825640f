// The simulated gateway board (see uzo_sim.h).
#include "tools/sim-uzo/uzo_sim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

namespace uzosim {

namespace {

// Poll timeout in ms, bounding how long a thread takes to notice stop_.
constexpr int kPollMs = 20;
// A download line reaching this length without CR LF ends the download.
constexpr int kMaxLine = 252;  // 250 characters and CR LF

// Little-endian helpers: Put32(p, 0x01020304) stores 04 03 02 01.
void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
uint16_t Get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
// Low word first, matching Put64.
uint64_t Get64(const uint8_t* p) {
    return static_cast<uint64_t>(Get32(p)) | static_cast<uint64_t>(Get32(p + 4)) << 32;
}

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A socket bound to the address and port; listening when asked.
int BindSocket(const std::string& address, uint16_t port, bool listening, uint16_t* bound, std::string* error) {
    // SO_REUSEADDR lets the command port be bound again at once when ApplyListenMode swaps its
    // socket; getsockname reports the bound port, so port 0 resolves to a real one.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
        *error = "invalid address " + address;
        close(fd);
        return -1;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || (listening && listen(fd, 8) != 0)) {
        *error = address + ":" + std::to_string(port) + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *bound = ntohs(a.sin_port);
    return fd;
}

}  // namespace

// ---- record builders ----

std::vector<uint8_t> HeartbeatRecord(uint8_t failure, const uint32_t words[11], uint16_t resetCounter) {
    // 58 bytes: type 91 and length at bytes 0 and 1, failure at 8, eleven 32-bit words at 12 to
    // 55, reset counter at 56; a null words pointer gives zeros.
    std::vector<uint8_t> r(58, 0);
    r[0] = 91;
    r[1] = 58;
    r[8] = failure;
    for (int i = 0; i < 11; ++i) Put32(&r[12 + 4 * i], words != nullptr ? words[i] : 0);
    Put16(&r[56], resetCounter);
    return r;
}

std::vector<uint8_t> LineStateRecord(uint8_t general, uint32_t status0, uint32_t error0, uint32_t status1,
                                     uint32_t error1) {
    std::vector<uint8_t> r(40, 0);
    r[0] = 94;
    r[1] = 40;
    r[8] = general;
    Put32(&r[12], status0);
    Put32(&r[16], error0);
    Put32(&r[20], status1);
    Put32(&r[24], error1);
    return r;
}

std::vector<uint8_t> BridgeRecord(uint8_t error, uint32_t status, uint32_t powerError) {
    std::vector<uint8_t> r(20, 0);
    r[0] = 95;
    r[1] = 20;
    r[8] = error;
    Put32(&r[12], status);
    Put32(&r[16], powerError);
    return r;
}

// data must point to 5 readable bytes; it is copied to bytes 13 to 17 with no null check.
std::vector<uint8_t> EmergencyRecord(uint8_t line, uint8_t node, uint16_t code, uint8_t reg, const uint8_t data[5]) {
    std::vector<uint8_t> r(18, 0);
    r[0] = 96;
    r[1] = 18;
    r[3] = line;
    r[4] = node;
    Put16(&r[10], code);
    r[12] = reg;
    std::memcpy(&r[13], data, 5);
    return r;
}

// 16 bytes: line, node, PDO and direction at bytes 3 to 6, the 64-bit value at 8 to 15.
std::vector<uint8_t> PdoRecordBytes(uint8_t line, uint8_t node, uint8_t pdo, uint64_t value, uint8_t direction) {
    std::vector<uint8_t> r(16, 0);
    r[0] = 97;
    r[1] = 16;
    r[3] = line;
    r[4] = node;
    r[5] = pdo;
    r[6] = direction;
    Put64(&r[8], value);
    return r;
}

// The plain PDO record extended to 20 bytes, with the board time in ms at 16.
std::vector<uint8_t> TimedPdoRecord(uint8_t line, uint8_t node, uint8_t pdo, uint64_t value, uint32_t boardMs) {
    std::vector<uint8_t> r = PdoRecordBytes(line, node, pdo, value);
    r.resize(20);
    r[1] = 20;
    Put32(&r[16], boardMs);
    return r;
}

std::vector<uint8_t> BlockRecord(uint8_t node, uint8_t direction, const uint64_t words[4]) {
    std::vector<uint8_t> r(40, 0);
    r[0] = 97;
    r[1] = 40;
    r[3] = 5;
    r[4] = node;
    r[5] = 255;
    r[6] = direction;
    for (int i = 0; i < 4; ++i) Put64(&r[8 + 8 * i], words[i]);
    return r;
}

// A 2-byte little-endian length of the records that follow (not counting itself): one heartbeat
// record gives 60 bytes with length 58.
std::vector<uint8_t> Packet(const std::vector<std::vector<uint8_t>>& records) {
    std::vector<uint8_t> p(2, 0);
    for (const auto& r : records) p.insert(p.end(), r.begin(), r.end());
    Put16(p.data(), static_cast<uint16_t>(p.size() - 2));
    return p;
}

// ---- the board ----

Board::Board(Options options) : options_(std::move(options)) {
    // Both are copied into members because they change at run time: a download leaves the boot
    // loader and a reset command raises the counter.
    bootLoader_ = options_.bootLoader;
    resetCounter_ = options_.resetCounter;
}

Board::~Board() {
    Stop();
}

// The event port always listens, since downloads arrive on it; the command port is bound but
// listens only outside the boot loader, and a failure closes the event listener again.
bool Board::Start(std::string* error) {
    std::string why;
    eventListen_ = BindSocket(options_.address, options_.eventPort, true, &eventPort_, &why);
    if (eventListen_ < 0) {
        if (error) *error = why;
        return false;
    }
    commandListen_ = BindSocket(options_.address, options_.commandPort, !bootLoader_, &commandPort_, &why);
    if (commandListen_ < 0) {
        close(eventListen_);
        eventListen_ = -1;
        if (error) *error = why;
        return false;
    }
    listening_ = !bootLoader_;
    stop_ = false;
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    heartbeatThread_ = std::thread([this] { HeartbeatLoop(); });
    return true;
}

// Connections are shut down first to wake blocked threads; the accept thread is joined before the
// workers because it is the one that spawns them.
void Board::Stop() {
    if (stop_.exchange(true)) return;
    CloseConnections();
    if (acceptThread_.joinable()) acceptThread_.join();
    if (heartbeatThread_.joinable()) heartbeatThread_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(threadsMutex_);
        threads.swap(threads_);
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
    if (commandListen_ >= 0) close(commandListen_);
    if (eventListen_ >= 0) close(eventListen_);
    commandListen_ = eventListen_ = -1;
}

void Board::Spawn(std::thread t) {
    std::lock_guard lock(threadsMutex_);
    threads_.push_back(std::move(t));
}

// Only shuts the sockets down; each loop closes its own descriptor as it ends.
void Board::CloseConnections() {
    std::lock_guard lock(mutex_);
    for (int fd : openFds_) shutdown(fd, SHUT_RDWR);
}

// The command port refuses connections in the boot loader: its socket stays bound but does not
// listen (the accept thread swaps it, so no descriptor is closed under a poll).
void Board::ApplyListenMode() {
    // Runs only on the accept thread; it rebinds the command port with or without listen, then
    // wakes SetBootLoader, which waits on listening_.
    bool want;
    {
        std::lock_guard lock(mutex_);
        want = !bootLoader_;
        if (want == listening_) return;
    }
    std::string why;
    close(commandListen_);
    uint16_t port = 0;
    commandListen_ = BindSocket(options_.address, commandPort_, want, &port, &why);
    std::lock_guard lock(mutex_);
    listening_ = want;
    changed_.notify_all();
}

void Board::AcceptLoop() {
    while (!stop_) {
        ApplyListenMode();
        pollfd fds[2] = {{commandListen_, POLLIN, 0}, {eventListen_, POLLIN, 0}};
        bool commandLive;
        {
            std::lock_guard lock(mutex_);
            commandLive = listening_;
        }
        // In the boot loader only the event listener is polled (fds + 1).
        const int n = poll(commandLive ? fds : fds + 1, commandLive ? 2 : 1, kPollMs);
        if (n <= 0) continue;
        // The command connection first: a client connects it before its event connection.
        if (commandLive && (fds[0].revents & POLLIN)) {
            const int fd = accept4(commandListen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                std::lock_guard lock(mutex_);
                // One client at a time, unless the board serves every connection it has.
                if (commandFd_ >= 0 && !options_.servesOlderConnections) shutdown(commandFd_, SHUT_RDWR);
                if (!options_.keepsBlocks) {
                    // A board that forgets: the new connection finds no blocks and no entries.
                    liveBlocks_.clear();
                    lastBlock_ = 0;
                    entries_.clear();
                    for (auto it = objects_.begin(); it != objects_.end();)
                        it = std::get<0>(it->first) == 5 ? objects_.erase(it) : std::next(it);
                }
                // The event connection stays: a client may open its command connection again in
                // place of one whose replies went out of step.
                commandFd_ = fd;
                openFds_.insert(fd);
                Spawn(std::thread([this, fd] { CommandLoop(fd); }));
            }
        }
        // A connection on this port is an event connection only outside the boot loader and while
        // a command connection exists; otherwise it is taken as a firmware download.
        if (fds[1].revents & POLLIN) {
            const int fd = accept4(eventListen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            bool isEvent;
            {
                std::lock_guard lock(mutex_);
                // A client's new event connection takes the place of its last one.
                isEvent = !bootLoader_ && commandFd_ >= 0;
                // The old event connection is shut down; its EventLoop clears eventFd_ only if it
                // still holds that descriptor, so the new one survives.
                if (isEvent && eventFd_ >= 0) shutdown(eventFd_, SHUT_RDWR);
                if (isEvent) eventFd_ = fd;
                openFds_.insert(fd);
                changed_.notify_all();
            }
            if (isEvent) {
                const int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                Spawn(std::thread([this, fd] { EventLoop(fd); }));
            } else {
                Spawn(std::thread([this, fd] { DownloadLoop(fd); }));
            }
        }
    }
}

// 1: the frame was read; 0: closed, stopped, or a started frame missed its deadline. With
// idleAllowed the wait for the frame's first byte has no deadline.
int Board::ReadFrame(int fd, uint8_t* data, int size, bool idleAllowed) {
    // With frameDeadlineMs 100 and idleAllowed, the first byte may take any time, but the
    // remaining 63 must arrive within 100 ms of it (checked once per poll, so up to kPollMs late).
    int done = 0;
    int64_t deadline = idleAllowed ? -1 : NowMs() + options_.frameDeadlineMs;
    while (done < size) {
        if (stop_) return 0;
        if (deadline >= 0 && NowMs() > deadline) return 0;
        pollfd p{fd, POLLIN, 0};
        const int n = poll(&p, 1, kPollMs);
        if (n < 0 && errno != EINTR) return 0;
        if (n <= 0) continue;
        const ssize_t got = recv(fd, data + done, static_cast<size_t>(size - done), 0);
        if (got <= 0) return 0;
        if (done == 0 && deadline < 0) deadline = NowMs() + options_.frameDeadlineMs;
        done += static_cast<int>(got);
    }
    return 1;
}

bool Board::SendAll(int fd, const uint8_t* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Frames are handled one at a time, so a delayed reply holds every later command in the socket.
void Board::CommandLoop(int fd) {
    uint8_t command[64];
    while (ReadFrame(fd, command, 64, true) == 1) {
        uint8_t reply[64] = {};
        const bool answer = Handle(command, reply);
        // Code 16 is the reset command.
        const bool reset = Get32(command) == 16;
        int delayMs = 0;
        {
            std::lock_guard lock(mutex_);
            // A delay applies once, to the next answered command with that code; code 13 and
            // stalled codes are not answered and leave it in place.
            auto d = delays_.find(static_cast<int32_t>(Get32(command)));
            if (answer && d != delays_.end()) {
                delayMs = d->second;
                delays_.erase(d);
            }
        }
        // A late reply: the commands sent meanwhile wait in the connection, as on the board.
        const int64_t replyAt = NowMs() + delayMs;  // late by the time asked, however the sleeps run
        while (NowMs() < replyAt && !stop_)
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(10, replyAt - NowMs())));
        std::set<int> before;
        // The open descriptors are noted before the reply and shut down after it, so this client
        // sees the reply and then loses its command and event connections, while connections
        // accepted meanwhile survive; the counter rises first, so later heartbeats carry the new
        // count.
        if (reset) {
            // The board restarts: the connections open before its reply end, and new ones are
            // not this client's.
            std::lock_guard lock(mutex_);
            if (commandFd_ == fd) commandFd_ = -1;
            before = openFds_;
            ++resetCounter_;
        }
        if (answer && !SendAll(fd, reply, 64)) break;
        if (reset) {
            std::lock_guard lock(mutex_);
            for (int f : before)
                if (openFds_.count(f)) shutdown(f, SHUT_RDWR);
            break;
        }
    }
    std::lock_guard lock(mutex_);
    // The event connection stays until its client ends it: a client may open its command
    // connection again in place of this one.
    if (commandFd_ == fd) commandFd_ = -1;
    openFds_.erase(fd);
    close(fd);
    changed_.notify_all();
}

// Every command is recorded and counted, even when unanswered; false means no reply at all, and
// reply byte 0 is the status, 0 for success and 1 for failure.
bool Board::Handle(const uint8_t* c, uint8_t* reply) {
    const int code = static_cast<int32_t>(Get32(c));
    std::lock_guard lock(mutex_);
    std::array<uint8_t, 64> copy;
    std::memcpy(copy.data(), c, 64);
    commands_.push_back(copy);
    ++commandCounts_[code];
    changed_.notify_all();
    if (code == 13) return false;  // the PC's watchdog is never answered
    if (stalls_.count(code)) return false;
    const int line = c[4], node = c[5];
    switch (code) {
        case 0:
            Put32(reply + 4, static_cast<uint32_t>(options_.cpuVersion));
            Put32(reply + 12, static_cast<uint32_t>(options_.canVersion));
            break;
        case 2:  // write SDO
        case 3: {
            // Index at bytes 6 and 7, subindex at 8, length at 9, data from 12; a write holds at
            // most 52 bytes (64 − 12) and a read returns at most 60 (64 − 4).
            const int index = Get16(c + 6), sub = c[8], length = c[9];
            const bool present = line == 5 ? liveBlocks_.count(node) != 0 : nodes_.count({line, node}) != 0;
            if (!present || length > (code == 2 ? 52 : 60)) {
                reply[0] = 1;
                break;
            }
            auto key = std::make_tuple(line, node, index, sub);
            if (code == 2) {
                // The stored value becomes exactly the bytes written, replacing the old one.
                objects_[key] = std::vector<uint8_t>(c + 12, c + 12 + length);
            } else {
                auto it = objects_.find(key);
                if (it == objects_.end()) {
                    reply[0] = 1;
                    break;
                }
                const int n = std::min<int>(static_cast<int>(it->second.size()), 60);
                reply[1] = static_cast<uint8_t>(n);
                std::memcpy(reply + 4, it->second.data(), static_cast<size_t>(n));
            }
            break;
        }
        case 7: {
            // Queued statuses answer one command each, in order; after them the fixed status_ is
            // returned.
            auto s = status_;
            if (!statusQueue_.empty()) {
                s = statusQueue_.front();
                statusQueue_.erase(statusQueue_.begin());
            }
            reply[1] = s[0];
            std::memcpy(reply + 4, s.data() + 4, 8);
            break;
        }
        case 8: {
            const ErrorDetails& d = details_[line & 1];
            Put32(reply + 4, static_cast<uint32_t>(d.errorClass));
            Put32(reply + 8, d.flagsA);
            Put32(reply + 12, d.flagsB);
            reply[16] = d.node;
            reply[17] = d.module;
            std::memcpy(reply + 19, d.counters, 5);
            break;
        }
        case 10: {  // mapped-in entry {number, mode, line, node, PDO, group, kind, refresh}
            const int number = c[4];
            const Entry e{c[6], c[7], c[9], c[8], Get16(c + 12)};
            // Number 0 is rejected; an entry naming a missing block is counted as a violation but
            // still stored and answered with success.
            if (number == 0) {
                Violation("mapped-in entry number 0");
                reply[0] = 1;
                break;
            }
            if (e.line == 5 && !liveBlocks_.count(e.node)) {
                Violation("mapped-in entry " + std::to_string(number) + " names block " + std::to_string(e.node) +
                          ", which does not exist");
            }
            // Re-sending a number for another source counts as a violation only while its old
            // source still exists; one whose block was deleted may be reused.
            auto it = entries_.find(number);
            if (it != entries_.end() &&
                (it->second.line != e.line || it->second.node != e.node || it->second.group != e.group) &&
                SourceExists(it->second.line, it->second.node)) {
                Violation("mapped-in entry " + std::to_string(number) + " re-sent for line " +
                          std::to_string(e.line) + " node " + std::to_string(e.node) + " while it names line " +
                          std::to_string(it->second.line) + " node " + std::to_string(it->second.node));
            }
            entries_[number] = e;
            break;
        }
        case 18: {
            // Block numbers go on after the last one made (or from the lowest), skipping those that
            // exist (one byte).
            int n = 0;
            // lastBlock_ 254 with 255 live: k 1 gives 255 (taken), k 2 gives 255 % 255 + 1 = 1;
            // lastBlock_ 0 starts at 1; with all 255 live the reply fails.
            for (int k = 1; k <= 255 && n == 0; ++k) {
                const int candidate = options_.lowestFreeNumber ? k : (lastBlock_ + k - 1) % 255 + 1;
                if (!liveBlocks_.count(candidate)) n = candidate;
            }
            if (n == 0) {
                reply[0] = 1;
                break;
            }
            // blocks_ counts every creation; LiveBlocks() counts those not deleted.
            ++blocks_;
            lastBlock_ = n;
            liveBlocks_.insert(n);
            reply[1] = static_cast<uint8_t>(n);
            break;
        }
        case 19: {  // delete block {number}
            // The block number is a 32-bit value at byte 4; its objects go with it, while entries
            // naming it stay and then count as having no source.
            const int n = static_cast<int>(Get32(c + 4));
            if (!liveBlocks_.erase(n)) {
                reply[0] = 1;
                break;
            }
            for (auto it = objects_.begin(); it != objects_.end();)
                it = std::get<0>(it->first) == 5 && std::get<1>(it->first) == n ? objects_.erase(it) : std::next(it);
            break;
        }
        default:
            break;
    }
    // The forced status is set after the command took effect, so a failed block creation still
    // creates the block.
    auto f = failures_.find(code);
    if (f != failures_.end()) reply[0] = f->second;
    return true;
}

// Records from the PC are 16 bytes each; only those with type 0x62 and length 14 count, and the
// others are skipped.
void Board::EventLoop(int fd) {
    // Records are taken in whatever chunks arrive; a started record must be complete within
    // the frame deadline.
    uint8_t buffer[4096];
    size_t fill = 0;
    int64_t deadline = -1;
    while (!stop_) {
        if (deadline >= 0 && NowMs() > deadline) break;
        pollfd p{fd, POLLIN, 0};
        const int n = poll(&p, 1, kPollMs);
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        const ssize_t got = recv(fd, buffer + fill, sizeof(buffer) - fill, 0);
        if (got <= 0) break;
        fill += static_cast<size_t>(got);
        // 40 bytes in hand give whole = 32: two records are read, and the 8 left over move to the
        // front and must be completed within the deadline.
        const size_t whole = fill / 16 * 16;
        {
            std::lock_guard lock(mutex_);
            for (size_t at = 0; at < whole; at += 16) {
                const uint8_t* record = buffer + at;
                if (record[0] != 0x62 || record[1] != 14) continue;
                pdos_.push_back({record[2], record[3], record[4], Get64(record + 8)});
                if (record[2] == 5 && !liveBlocks_.count(record[3]))
                    Violation("PDO record for block " + std::to_string(record[3]) + ", which does not exist");
            }
            if (whole != 0) {
                // Counts reads that carried at least one whole record, not the records themselves.
                ++pdoSends_;
                changed_.notify_all();
            }
        }
        std::memmove(buffer, buffer + whole, fill - whole);
        fill -= whole;
        deadline = fill != 0 ? NowMs() + options_.frameDeadlineMs : -1;
    }
    // The send lock is taken before the close, so a sender holding it never writes to a closed or
    // reused descriptor; both paths take the send lock before mutex_.
    std::lock_guard send(eventSendMutex_);
    std::lock_guard lock(mutex_);
    if (eventFd_ == fd) eventFd_ = -1;
    openFds_.erase(fd);
    close(fd);
    changed_.notify_all();
}

// Start frame (code, announced line count, and for 48 line, node and mode), answer 1 for codes 14,
// 42 and 48, then blocks of 1 to 10 CR LF lines each echoed back, and finally an end frame
// carrying the sum at byte 4.
void Board::DownloadLoop(int fd) {
    Download d;
    uint8_t start[64];
    size_t slot = SIZE_MAX;
    // slot is SIZE_MAX until the start frame is registered, so a connection that ends earlier
    // records nothing.
    auto finish = [&]() {
        std::lock_guard lock(mutex_);
        if (slot < downloads_.size()) downloads_[slot] = d;
        openFds_.erase(fd);
        close(fd);
        changed_.notify_all();
    };
    if (ReadFrame(fd, start, 64, true) != 1) return finish();
    d.startCode = static_cast<int32_t>(Get32(start));
    d.announcedLines = static_cast<int32_t>(Get32(start + 4));
    if (d.startCode == 48) {
        d.line = start[8];
        d.node = start[9];
        d.mode = start[10];
    }
    int corrupt;
    bool stall;
    {
        std::lock_guard lock(mutex_);
        slot = downloads_.size();
        downloads_.push_back(d);
        // Each stalled download uses up one of stallStarts_; the echo corruption is taken by the
        // first download that is not stalled and then cleared.
        stall = stallStarts_ > 0;
        if (stall) --stallStarts_;
        corrupt = corruptEcho_;
        if (!stall) corruptEcho_ = -1;
        changed_.notify_all();
    }
    if (stall) {
        // No answer: the client gives up and closes.
        uint8_t sink;
        while (ReadFrame(fd, &sink, 1, true) == 1) {
        }
        return finish();
    }
    const bool known = d.startCode == 14 || d.startCode == 42 || d.startCode == 48;
    uint8_t answer[64] = {};
    answer[0] = known ? 1 : 0;
    // An unknown start code is answered with 0 and the connection closed.
    if (!SendAll(fd, answer, 64) || !known) return finish();
    for (int block = 0;; ++block) {
        uint8_t first;
        if (ReadFrame(fd, &first, 1, false) != 1) return finish();
        if (first == 37 || first == 43) {
            uint8_t end[64];
            end[0] = first;
            if (ReadFrame(fd, end + 1, 63, false) != 1) return finish();
            d.sumReceived = Get32(end + 4);
            // Good only if the sums match, the line count equals the announced one, and the end
            // code matches the start: 37 after 14, 43 after 42 or 48.
            const bool good = d.sumReceived == d.sumComputed && static_cast<int>(d.lines.size()) == d.announcedLines &&
                              Get32(end) == static_cast<uint32_t>(d.startCode == 14 ? 37 : 43);
            // The new firmware is in place before the answer, as after a real restart.
            if (good) {
                d.completed = true;
                std::lock_guard lock(mutex_);
                // A CPU download leaves the boot loader, so the accept thread's ApplyListenMode
                // makes the command port listen again; code 48 changes no version.
                if (d.startCode == 14) {
                    options_.cpuVersion = options_.cpuVersionAfterDownload;
                    bootLoader_ = false;
                } else if (d.startCode == 42) {
                    options_.canVersion = options_.canVersionAfterDownload;
                }
                downloads_[slot] = d;
                changed_.notify_all();
            }
            uint8_t result[64] = {};
            result[0] = good ? 1 : 0;
            SendAll(fd, result, 64);
            return finish();
        }
        // A count byte of 0 or above 10 ends the download without an answer.
        if (first == 0 || first > 10) return finish();
        std::vector<uint8_t> echo(1, first);
        bool end = false;
        for (int i = 0; i < first; ++i) {
            std::string line;
            while (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) {
                if (static_cast<int>(line.size()) >= kMaxLine) return finish();
                uint8_t ch;
                if (ReadFrame(fd, &ch, 1, false) != 1) return finish();
                line.push_back(static_cast<char>(ch));
            }
            if (line.size() >= 2 && line[0] == 'S' && (line[1] == '7' || line[1] == '8')) end = true;
            // The sum adds every line byte and each count byte: one block with "S9\r\n" gives 83 +
            // 57 + 13 + 10 + 1 = 164.
            for (char ch : line) d.sumComputed += static_cast<uint8_t>(ch);
            echo.insert(echo.end(), line.begin(), line.end());
            d.lines.push_back(std::move(line));
        }
        d.sumComputed += first;
        d.blocks.push_back(first);
        // The echoed count becomes 0xFE when the block held an S7 or S8 line or reached the
        // announced line count.
        if (end || static_cast<int>(d.lines.size()) >= d.announcedLines) echo[0] = 0xFE;
        // Flips bit 0x20 in the middle byte of the echo of the chosen block (counted from 0): a
        // 5-byte echo changes its byte 2.
        if (block == corrupt && echo.size() > 1) echo[echo.size() / 2] ^= 0x20;
        if (!SendAll(fd, echo.data(), echo.size())) return finish();
    }
}

// Reports and heartbeats each have their own schedule on one 5 ms tick; next is taken from the
// current time, so a late tick sends one heartbeat, not a burst.
void Board::HeartbeatLoop() {
    int64_t next = NowMs(), nextReport = NowMs();
    while (!stop_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (options_.reportMs > 0 && NowMs() >= nextReport) {
            nextReport = NowMs() + options_.reportMs;
            SendReports();
        }
        if (options_.heartbeatMs <= 0 || NowMs() < next) continue;
        next = NowMs() + options_.heartbeatMs;
        int fd;
        uint16_t counter;
        {
            std::lock_guard lock(mutex_);
            if (!heartbeats_) continue;
            fd = eventFd_;
            counter = resetCounter_;
        }
        if (fd < 0) continue;
        static const uint32_t kWords[11] = {160, 5000, 900, 50000, 1000, 60000, 77, 40000, 500, 88, 99};
        const auto p = Packet({HeartbeatRecord(0, kWords, counter)});
        // Under the send lock the descriptor is checked again, since EventLoop may have closed it
        // and a new connection may have the same number.
        std::lock_guard send(eventSendMutex_);
        bool same;
        {
            std::lock_guard lock(mutex_);
            same = eventFd_ == fd;
        }
        if (same) SendAll(fd, p.data(), p.size());
    }
}

void Board::SendReports() {
    std::vector<uint8_t> packet;
    int fd;
    {
        std::lock_guard lock(mutex_);
        fd = eventFd_;
        std::vector<std::vector<uint8_t>> records;
        for (const auto& [number, e] : entries_) {
            if (e.line != 5 || e.group != 0 || e.refresh == 0 || !liveBlocks_.count(e.node)) continue;
            const uint64_t words[4] = {++reportCounter_, 0, 0, 0};
            records.push_back(BlockRecord(static_cast<uint8_t>(e.node), 1, words));
        }
        if (fd < 0 || records.empty()) return;
        // blockReports_ counts records, not packets.
        blockReports_ += static_cast<int>(records.size());
        packet = Packet(records);
    }
    std::lock_guard send(eventSendMutex_);
    {
        std::lock_guard lock(mutex_);
        if (eventFd_ != fd) return;
    }
    SendAll(fd, packet.data(), packet.size());
}

// Always called with mutex_ held; every violation is counted, but only the first 20 texts are
// kept.
void Board::Violation(const std::string& text) {
    ++violations_;
    if (violationTexts_.size() < 20) violationTexts_.push_back(text);
}

// Sources on lines other than 5 always count as existing.
bool Board::SourceExists(int line, int node) {
    return line == 5 ? liveBlocks_.count(node) != 0 : true;
}

// ---- scripting ----

void Board::SetKeepsBlocks(bool on) {
    std::lock_guard lock(mutex_);
    options_.keepsBlocks = on;
}

// Entering the boot loader also shuts down every open connection; the call waits up to 5 s for the
// accept thread to change the command port, and returns early if the board stops.
void Board::SetBootLoader(bool on) {
    std::unique_lock lock(mutex_);
    bootLoader_ = on;
    if (on)
        for (int fd : openFds_) shutdown(fd, SHUT_RDWR);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return listening_ == !on || stop_; });
}

bool Board::InBootLoader() {
    std::lock_guard lock(mutex_);
    return bootLoader_;
}

void Board::SetVersions(int32_t cpu, int32_t can) {
    std::lock_guard lock(mutex_);
    options_.cpuVersion = cpu;
    options_.canVersion = can;
}

// Adds the device type as 4 little-endian bytes at 0x1000 sub 0 and the name at 0x1008 sub 0, with
// no terminator: node 3 gives "NODE3".
void Board::AddNode(int line, int node, uint32_t deviceType) {
    std::lock_guard lock(mutex_);
    nodes_.insert({line, node});
    std::vector<uint8_t> v(4);
    Put32(v.data(), deviceType);
    objects_[{line, node, 0x1000, 0}] = v;
    const std::string name = "NODE" + std::to_string(node);
    objects_[{line, node, 0x1008, 0}] = std::vector<uint8_t>(name.begin(), name.end());
}

// The node's objects stay, but SDO commands to it fail because presence is checked first.
void Board::RemoveNode(int line, int node) {
    std::lock_guard lock(mutex_);
    nodes_.erase({line, node});
}

void Board::SetObject(int line, int node, int index, int sub, const std::vector<uint8_t>& bytes) {
    std::lock_guard lock(mutex_);
    objects_[{line, node, index, sub}] = bytes;
}

std::vector<uint8_t> Board::Object(int line, int node, int index, int sub) {
    std::lock_guard lock(mutex_);
    auto it = objects_.find({line, node, index, sub});
    return it == objects_.end() ? std::vector<uint8_t>{} : it->second;
}

// Each queued status answers one status command (code 7), ahead of the one set by SetStatus.
void Board::QueueStatus(uint8_t state, uint32_t line0, uint32_t line1) {
    std::lock_guard lock(mutex_);
    std::array<uint8_t, 12> s{};
    s[0] = state;
    Put32(s.data() + 4, line0);
    Put32(s.data() + 8, line1);
    statusQueue_.push_back(s);
}

void Board::SetStatus(uint8_t state, uint32_t line0, uint32_t line1) {
    std::lock_guard lock(mutex_);
    status_ = {};
    status_[0] = state;
    Put32(status_.data() + 4, line0);
    Put32(status_.data() + 8, line1);
}

void Board::SetErrorDetails(int line, const ErrorDetails& details) {
    std::lock_guard lock(mutex_);
    details_[line & 1] = details;
}

// Status 0 removes the forced failure.
void Board::FailCommand(int code, uint8_t status) {
    std::lock_guard lock(mutex_);
    if (status == 0)
        failures_.erase(code);
    else
        failures_[code] = status;
}

// While on, commands with this code are recorded but never answered.
void Board::StallCommand(int code, bool on) {
    std::lock_guard lock(mutex_);
    if (on)
        stalls_.insert(code);
    else
        stalls_.erase(code);
}

// Applies to the next answered command with this code only; CommandLoop removes it once used.
void Board::DelayCommand(int code, int ms) {
    std::lock_guard lock(mutex_);
    delays_[code] = ms;
}

void Board::SetHeartbeats(bool on) {
    std::lock_guard lock(mutex_);
    heartbeats_ = on;
}

// Waits up to frameDeadlineMs for an event connection, then sends under the send lock; false if
// there is none or the send fails.
bool Board::SendPacket(const std::vector<uint8_t>& bytes) {
    int fd;
    {
        // A client's event connection may still be in the accept queue.
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(options_.frameDeadlineMs),
                          [&] { return eventFd_ >= 0 || stop_; });
    }
    std::lock_guard send(eventSendMutex_);
    {
        std::lock_guard lock(mutex_);
        fd = eventFd_;
    }
    // The descriptor stays open while the send lock is held (the event thread closes it
    // under that lock).
    return fd >= 0 && SendAll(fd, bytes.data(), bytes.size());
}

// The next count downloads get no answer to their start frame.
void Board::StallStartBlocks(int count) {
    std::lock_guard lock(mutex_);
    stallStarts_ = count;
}

// The block index (from 0) whose echo is damaged in the next download that is not stalled.
void Board::CorruptEcho(int block) {
    std::lock_guard lock(mutex_);
    corruptEcho_ = block;
}

// ---- observation ----

std::vector<std::array<uint8_t, 64>> Board::Commands() {
    std::lock_guard lock(mutex_);
    return commands_;
}

int Board::CommandCount(int code) {
    std::lock_guard lock(mutex_);
    auto it = commandCounts_.find(code);
    return it == commandCounts_.end() ? 0 : it->second;
}

std::vector<PdoRecord> Board::Pdos() {
    std::lock_guard lock(mutex_);
    return pdos_;
}

int Board::PdoSends() {
    std::lock_guard lock(mutex_);
    return pdoSends_;
}

bool Board::WaitPdos(size_t count, int timeoutMs) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pdos_.size() >= count; });
}

bool Board::WaitCommand(int code, int count, int timeoutMs) {
    std::unique_lock lock(mutex_);
    // operator[] adds a zero count for a code never seen, so the predicate works before any
    // command arrives.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return commandCounts_[code] >= count; });
}

std::vector<Download> Board::Downloads() {
    std::lock_guard lock(mutex_);
    return downloads_;
}

bool Board::WaitDownloads(size_t count, int timeoutMs) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return downloads_.size() >= count; });
}

bool Board::EventConnected() {
    std::lock_guard lock(mutex_);
    return eventFd_ >= 0;
}

int Board::Blocks() {
    std::lock_guard lock(mutex_);
    return blocks_;
}

int Board::LiveBlocks() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(liveBlocks_.size());
}

int Board::Violations() {
    std::lock_guard lock(mutex_);
    return violations_;
}

std::vector<std::string> Board::ViolationTexts() {
    std::lock_guard lock(mutex_);
    return violationTexts_;
}

int Board::BlockReports() {
    std::lock_guard lock(mutex_);
    return blockReports_;
}

}  // namespace uzosim
