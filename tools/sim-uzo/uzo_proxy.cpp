// The reply-holding stand-in between the PC and a board (see uzo_proxy.h).
#include "tools/sim-uzo/uzo_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace uzosim {

namespace {

// Poll timeout in ms: the longest a thread blocked in poll takes to notice stop_ or silent_.
constexpr int kPollMs = 20;

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Loops over partial sends and retries after EINTR; MSG_NOSIGNAL turns a closed peer into a false
// return rather than SIGPIPE.
bool SendAll(int fd, const uint8_t* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads exactly size bytes (none while silent); false when the connection ends or the stop is set.
bool ReadAll(int fd, uint8_t* data, size_t size, const std::atomic<bool>& stop, const std::atomic<bool>& silent) {
    // Bytes already read stay in data across a silence, so a frame cut in half by SetSilent is
    // completed once it ends.
    size_t done = 0;
    while (done < size) {
        if (stop) return false;
        if (silent) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        const int n = poll(&p, 1, kPollMs);
        if (n < 0 && errno != EINTR) return false;
        if (n <= 0 || silent) continue;  // bytes come during a poll begun before the silence
        const ssize_t got = recv(fd, data + done, size - done, 0);
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

// With *port 0 the system picks a port; getsockname writes the bound port back, which is how
// CommandPort() and EventPort() report it.
int Listen(const std::string& address, uint16_t* port, std::string* error) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A relay started again on the ports of one stopped a moment ago.
    const int one = 1;
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(*port);
    if (fd < 0 || inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 8) != 0) {
        *error = address + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return -1;
    }
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

}  // namespace

ReplyProxy::ReplyProxy(std::string address, uint16_t boardCommandPort, uint16_t boardEventPort,
                       uint16_t commandPort, uint16_t eventPort)
    : address_(std::move(address)),
      boardCommandPort_(boardCommandPort),
      boardEventPort_(boardEventPort),
      commandPort_(commandPort),
      eventPort_(eventPort) {}

ReplyProxy::~ReplyProxy() {
    Stop();
}

// The event listener is opened only when the command listener is; if either fails, both are closed
// and the ports keep the values they had.
bool ReplyProxy::Start(std::string* error) {
    std::string why;
    commandListen_ = Listen(address_, &commandPort_, &why);
    eventListen_ = commandListen_ < 0 ? -1 : Listen(address_, &eventPort_, &why);
    if (eventListen_ < 0) {
        if (commandListen_ >= 0) close(commandListen_);
        commandListen_ = -1;
        if (error != nullptr) *error = why;
        return false;
    }
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    return true;
}

// exchange makes a second call (the destructor after an explicit Stop) return at once; the accept
// thread is joined first so no new worker can be spawned during the teardown.
void ReplyProxy::Stop() {
    if (stop_.exchange(true)) return;
    if (acceptThread_.joinable()) acceptThread_.join();
    {
        std::lock_guard lock(mutex_);
        // Shutdown wakes the workers blocked on these sockets, and closed plus notify wakes each
        // Release waiting on its cv.
        for (int fd : fds_) shutdown(fd, SHUT_RDWR);
        for (auto& p : pairs_) {
            std::lock_guard pl(p->m);
            p->closed = true;
            p->cv.notify_all();
        }
    }
    // Joined outside mutex_, because Replies and Commands take mutex_ and would otherwise
    // deadlock.
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    std::lock_guard lock(mutex_);
    // Descriptors are closed only after every thread using them has ended, so no number is reused
    // under a live thread.
    for (int fd : fds_) close(fd);
    fds_.clear();
    if (commandListen_ >= 0) close(commandListen_);
    if (eventListen_ >= 0) close(eventListen_);
    commandListen_ = eventListen_ = -1;
}

void ReplyProxy::SetHold(HoldRule rule) {
    std::lock_guard lock(mutex_);
    rule_ = std::move(rule);
}

void ReplyProxy::SetStall(std::function<int(const std::array<uint8_t, 64>&)> rule) {
    std::lock_guard lock(mutex_);
    stall_ = std::move(rule);
}

void ReplyProxy::SetStray(std::function<bool()> rule) {
    std::lock_guard lock(mutex_);
    stray_ = std::move(rule);
}

// Counts every reply read from the board, held or dropped, under the same lock Replies(Pair*)
// increments it.
int ReplyProxy::Replies() {
    std::lock_guard lock(mutex_);
    return replies_;
}

int ReplyProxy::Dropped() {
    std::lock_guard lock(mutex_);
    return dropped_;
}

// Each thread is kept here so that Stop can join it.
void ReplyProxy::Spawn(std::thread t) {
    std::lock_guard lock(mutex_);
    threads_.push_back(std::move(t));
}

// Every descriptor is kept until Stop; the close helpers only shut them down.
void ReplyProxy::Track(int fd) {
    std::lock_guard lock(mutex_);
    fds_.push_back(fd);
}

// Connects to the board at the proxy's own address; TCP_NODELAY sends each 64-byte frame at once
// rather than letting it wait to be merged.
int ReplyProxy::Connect(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address_.c_str(), &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

// Shutting both ends makes Commands and Replies see the connection end; the descriptors themselves
// are closed in Stop.
void ReplyProxy::CloseCommandConnections() {
    std::lock_guard lock(mutex_);
    for (auto& p : pairs_) {
        shutdown(p->pc, SHUT_RDWR);
        shutdown(p->board, SHUT_RDWR);
    }
}

void ReplyProxy::CloseEventConnections() {
    std::lock_guard lock(mutex_);
    for (int fd : eventFds_) shutdown(fd, SHUT_RDWR);
}

// Waits up to about 5 s (5000 steps of 1 ms) for the accept loop to close or reopen the listeners,
// and returns early if Stop has begun.
void ReplyProxy::SetSilent(bool silent) {
    silent_ = silent;
    // The accept loop closes the listeners and opens them again itself.
    for (int i = 0; i < 5000 && listenersClosed_ != silent && !stop_; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The listeners are opened and closed only on this thread, so no descriptor is closed while it is
// being polled.
void ReplyProxy::AcceptLoop() {
    while (!stop_) {
        if (silent_) {
            if (commandListen_ >= 0) close(commandListen_);
            if (eventListen_ >= 0) close(eventListen_);
            commandListen_ = eventListen_ = -1;
            listenersClosed_ = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        // After a silence the listeners are rebound on the ports saved in commandPort_ and
        // eventPort_, retrying every ms until the bind succeeds.
        if (commandListen_ < 0 || eventListen_ < 0) {
            std::string why;
            uint16_t commandPort = commandPort_, eventPort = eventPort_;  // the same ports again
            if (commandListen_ < 0) commandListen_ = Listen(address_, &commandPort, &why);
            if (eventListen_ < 0) eventListen_ = Listen(address_, &eventPort, &why);
            if (commandListen_ < 0 || eventListen_ < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
        }
        // Cleared only once both listeners are open, so SetSilent(false) returns when connections
        // can be made again.
        listenersClosed_ = false;
        pollfd fds[2] = {{commandListen_, POLLIN, 0}, {eventListen_, POLLIN, 0}};
        if (poll(fds, 2, kPollMs) <= 0) continue;
        // The command connection first: the board takes the event connection only after it.
        if (fds[0].revents & POLLIN) {
            // Each PC connection gets its own connection to the board; if the board refuses, the
            // PC side is shut down so the PC sees it end.
            const int pc = accept4(commandListen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (pc >= 0) {
                Track(pc);
                const int board = Connect(boardCommandPort_);
                if (board < 0) {
                    shutdown(pc, SHUT_RDWR);
                } else {
                    Track(board);
                    const int one = 1;
                    setsockopt(pc, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                    // pairs_ owns the Pair until the proxy is destroyed, so the raw pointer handed
                    // to the three threads stays valid until Stop has joined them.
                    auto pair = std::make_unique<Pair>();
                    pair->pc = pc;
                    pair->board = board;
                    Pair* p = pair.get();
                    {
                        std::lock_guard lock(mutex_);
                        pairs_.push_back(std::move(pair));
                    }
                    Spawn(std::thread([this, p] { Commands(p); }));
                    Spawn(std::thread([this, p] { Replies(p); }));
                    Spawn(std::thread([this, p] { Release(p); }));
                }
            }
        }
        if (fds[1].revents & POLLIN) {
            const int pc = accept4(eventListen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (pc < 0) continue;
            Track(pc);
            const int board = Connect(boardEventPort_);
            if (board < 0) {
                shutdown(pc, SHUT_RDWR);
                continue;
            }
            Track(board);
            {
                std::lock_guard lock(mutex_);
                eventFds_.push_back(pc);
                eventFds_.push_back(board);
            }
            // One pump for each direction; only the board-to-PC pump is subject to
            // HoldEventRecords and the retry delay.
            Spawn(std::thread([this, pc, board] { Pump(pc, board, false); }));
            Spawn(std::thread([this, pc, board] { Pump(board, pc, true); }));
        }
    }
}

// While silent or held, nothing is read, so the bytes wait in the socket buffer and pass in order
// later; wasSilent records only a silence, not a hold, so only a silence adds the retry delay
// (eventRetryMs_ 200: the board's bytes pass at least 200 ms after it ends).
void ReplyProxy::Pump(int from, int to, bool fromBoard) {
    uint8_t buffer[4096];
    bool wasSilent = false;
    while (!stop_) {
        if (silent_ || (fromBoard && eventRecordsHeld_)) {
            wasSilent = wasSilent || silent_;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (wasSilent && fromBoard) {
            for (const int64_t until = NowMs() + eventRetryMs_; NowMs() < until && !stop_ && !silent_;)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (silent_) continue;
        }
        wasSilent = false;
        pollfd p{from, POLLIN, 0};
        const int n = poll(&p, 1, kPollMs);
        if (n < 0 && errno != EINTR) break;
        // Rechecked after poll because a silence or hold may have begun during the poll.
        if (n <= 0 || silent_ || (fromBoard && eventRecordsHeld_)) continue;
        const ssize_t got = recv(from, buffer, sizeof(buffer), 0);
        if (got <= 0 || !SendAll(to, buffer, static_cast<size_t>(got))) break;
    }
    // Shutting down both sockets makes the opposite pump see the connection end too.
    shutdown(from, SHUT_RDWR);
    shutdown(to, SHUT_RDWR);
}

// The stray frame (0xEE, 0xEE, then 62 zero bytes) goes out before any command is read, so the PC
// receives it before any real reply.
void ReplyProxy::Commands(Pair* p) {
    std::array<uint8_t, 64> c;
    bool stray = false;
    {
        std::lock_guard lock(mutex_);
        stray = stray_ && stray_();
    }
    if (stray) {
        std::lock_guard lock(p->m);
        const std::array<uint8_t, 64> junk{0xEE, 0xEE};
        SendAll(p->pc, junk.data(), 64);
    }
    while (ReadAll(p->pc, c.data(), 64, stop_, silent_)) {
        int stall = 0;
        {
            std::lock_guard lock(mutex_);
            if (stall_) stall = stall_(c);
        }
        // After a stall, SO_ERROR shows whether the PC reset the connection meanwhile; if so this
        // command and all later ones are not delivered.
        if (stall > 0) {
            for (const int64_t until = NowMs() + stall; NowMs() < until && !stop_;)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            int error = 0;
            socklen_t size = sizeof(error);
            getsockopt(p->pc, SOL_SOCKET, SO_ERROR, &error, &size);
            if (error == ECONNRESET) break;
        }
        // The command code is bytes 0 to 3, little-endian; code 13 gets no reply, so it is kept
        // out of sent: after 13 then 7, the next reply pairs with 7.
        const uint32_t code = c[0] | c[1] << 8 | c[2] << 16 | static_cast<uint32_t>(c[3]) << 24;
        if (code != 13) {
            std::lock_guard lock(p->m);
            p->sent.push_back(c);
        }
        // Recorded before it is forwarded, so the reply that comes back always finds its command
        // in sent.
        if (!SendAll(p->board, c.data(), 64)) break;
    }
    shutdown(p->pc, SHUT_RDWR);
    shutdown(p->board, SHUT_RDWR);
}

// Each reply is paired with the oldest unanswered command, or with 64 zero bytes if none is
// waiting; the rule sees index as the count before this reply, so the first reply has index 0.
void ReplyProxy::Replies(Pair* p) {
    std::array<uint8_t, 64> r;
    while (ReadAll(p->board, r.data(), 64, stop_, silent_)) {
        std::array<uint8_t, 64> command{};
        {
            std::lock_guard lock(p->m);
            if (!p->sent.empty()) {
                command = p->sent.front();
                p->sent.pop_front();
            }
        }
        int hold = 0;
        {
            std::lock_guard lock(mutex_);
            if (rule_) hold = rule_(command, replies_);
            ++replies_;
            if (hold == kNever) ++dropped_;
        }
        if (hold == kNever) continue;
        std::lock_guard lock(p->m);
        // A reply never overtakes one held before it.
        const int64_t at = std::max(NowMs() + hold, p->lastRelease);
        p->lastRelease = at;
        p->out.push_back({at, r});
        p->cv.notify_all();
    }
    // Lets Release end once everything still queued has been sent.
    std::lock_guard lock(p->m);
    p->closed = true;
    p->cv.notify_all();
}

// Waits in slices of at most kPollMs; during a silence the wait is forced to 1 ms so even a due
// reply stays queued, and the send runs outside p->m so Replies can keep queuing while it blocks.
void ReplyProxy::Release(Pair* p) {
    std::unique_lock lock(p->m);
    while (!stop_) {
        if (p->out.empty()) {
            if (p->closed) break;
            p->cv.wait_for(lock, std::chrono::milliseconds(kPollMs));
            continue;
        }
        const int64_t wait = silent_ ? 1 : p->out.front().releaseMs - NowMs();
        if (wait > 0) {
            p->cv.wait_for(lock, std::chrono::milliseconds(std::min<int64_t>(wait, kPollMs)));
            continue;
        }
        const Held h = p->out.front();
        p->out.pop_front();
        lock.unlock();
        const bool sent = SendAll(p->pc, h.bytes.data(), 64);
        lock.lock();
        if (!sent) break;
    }
}

}  // namespace uzosim
