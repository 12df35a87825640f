#include "frameworklib/net/zrf_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "frameworklib/log/zrf_log.h"

// What every listen of one port shares with the connections of its earlier listens that still
// live: the counts its caps are checked against (all guarded by mutex). Lock order: a server
// state's mutex before this one.
struct ZRFsocket::PortCounts {
    std::mutex mutex;
    // Open connections per client address; an address leaves at 0.
    std::unordered_map<uint32_t, int> perAddress;
    // The sum of perAddress: what the port's total cap counts. A connection whose procedure has
    // returned but whose thread has not yet run to its end is no longer in it, so connections
    // on their way out never lock a newcomer out.
    int held = 0;
    // When each refused address was last said in the log.
    std::unordered_map<uint32_t, std::chrono::steady_clock::time_point> refusalSaid;
};

// What a listening object shares with its connection copies, so that stopping the server can
// wake and wait for them.
struct ZRFsocket::ServerState {
    std::mutex mutex;
    std::condition_variable cv;
    // Open connections by descriptor, with their copies (guarded by mutex). A copy is removed
    // here before its descriptor is closed, so a descriptor found here is still its own.
    std::map<int, ZRFsocket*> connections;
    int active = 0;  // connection procedures still running
    // The port's counts (a TCP server's; none on a UDP one).
    std::shared_ptr<PortCounts> counts;
    int addressLimit = 0;  // 0: none but the port's cap
    std::string refusal;   // sent to a refused newcomer; empty: a reset
    bool threadPerConnection = false;
    bool backgroundOnce = false;
    bool endByReadSide = false;  // a stop shuts the connections' receiving side only
    bool stopping = false;
    // The stop has ended the connections: none acts on a request any more, and a link tied to
    // one does not connect (written under mutex).
    std::atomic<bool> ending{false};
    // The accept thread runs a connection itself (one connection at a time): the server's
    // Disconnect leaves it to end after that connection (guarded by mutex).
    bool servingInline = false;
    bool udp = false;
    ZRFsocket* owner = nullptr;  // the listening object (never touched by the accept thread)
    // The copy of the listening object, taken at Listen, that connections are cloned from.
    std::unique_ptr<ZRFsocket> prototype;
    int listenFd = kNoSocket;  // written under mutex once the accept thread can read it
    std::thread acceptThread;
    // The connection threads (and the UDP reader) are detached: a stop waits for active to
    // reach 0, which each thread counts down as the last thing it does with the state, so no
    // stop (nor the program's end) waits for hundreds of threads to be joined one by one.
    // The process's background operation, when this server started it, on a copy of its own.
    std::unique_ptr<ZRFsocket> backgroundCopy;
    std::thread background;
};

// A buffered Receive of at least this many bytes reads them past the receive buffer.
constexpr int kDirectReceive = 4096;

namespace {

// Sends all bytes. With stallMs > 0 it gives up once the peer has taken nothing for that long,
// counted from the last byte it took: a deadline per send call would start again after every
// partial send and let a stalled peer hold the sender for several times the limit.
// `written` (when given) counts the bytes the system took for sending.
bool SendAllWithin(int fd, const char* data, size_t length, int stallMs,
                   std::atomic<uint64_t>* written = nullptr) {
    using Clock = std::chrono::steady_clock;
    auto lastProgress = Clock::now();
    const int flags = MSG_NOSIGNAL | (stallMs > 0 ? MSG_DONTWAIT : 0);
    while (length > 0) {
        const ssize_t n = ::send(fd, data, length, flags);
        if (n > 0) {
            if (written) written->fetch_add(static_cast<uint64_t>(n));
            data += n;
            length -= static_cast<size_t>(n);
            lastProgress = Clock::now();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && stallMs > 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const auto idle =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastProgress).count();
            if (idle >= stallMs) return false;
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, static_cast<int>(stallMs - idle)) < 0 && errno != EINTR) return false;
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace

// The overlapped send of one buffer, done by a worker thread: Start hands a buffer over and
// returns at once, Wait blocks until it is on the wire (or failed).
class ZRFsocket::AsyncSender {
  public:
    AsyncSender() : m_worker([this] { Run(); }) {}
    ~AsyncSender() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_quit = true;
        }
        m_cv.notify_all();
        m_worker.join();
    }

    void Start(int fd, const char* data, size_t length, int stallMs, std::atomic<uint64_t>* written) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_written = written;
        m_fd = fd;
        m_data = data;
        m_length = length;
        m_stallMs = stallMs;
        m_result = 0;
        m_busy = true;
        m_cv.notify_all();
    }

    // 0 when nothing is in flight or it was sent completely, -1 when it failed.
    int Wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return !m_busy; });
        return m_result;
    }

    // Waits at most `milliseconds`: true when nothing is in flight any more.
    bool WaitFor(int milliseconds) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(std::max(milliseconds, 0)),
                             [this] { return !m_busy; });
    }

  private:
    void Run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_cv.wait(lock, [this] { return m_busy || m_quit; });
            if (m_busy) {
                const int fd = m_fd;
                const char* p = m_data;
                const size_t length = m_length;
                const int stallMs = m_stallMs;
                std::atomic<uint64_t>* written = m_written;
                lock.unlock();
                const int result = SendAllWithin(fd, p, length, stallMs, written) ? 0 : -1;
                lock.lock();
                m_result = result;
                m_busy = false;
                m_cv.notify_all();
            } else if (m_quit) {
                return;
            }
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_fd = kNoSocket;
    const char* m_data = nullptr;
    size_t m_length = 0;
    int m_stallMs = 0;
    std::atomic<uint64_t>* m_written = nullptr;
    int m_result = 0;
    bool m_busy = false;
    bool m_quit = false;
    std::thread m_worker;
};

namespace {

// Only one background operation runs at a time: the first listening object that asks for it
// starts it, and it ends with that server.
std::atomic<bool> g_backgroundStarted{false};

bool IsTimeout(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

// Accept errors after which the listener is still usable: wait a little and go on.
bool IsTransientAcceptError(int error) {
    switch (error) {
        case EINTR:
        case ECONNABORTED:
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
        case ETIMEDOUT:
            return true;
        default:
            return false;
    }
}

constexpr int kAcceptRetryPauseMs = 100;

// An accepted connection whose client has left already: nothing waits to be read and its
// client closed it (end of stream) or reset it. One that has bytes waiting (a request, its
// sending side closed after it or not) or whose client is there and silent is not gone.
bool ClientGone(int fd) {
    char c;
    for (;;) {
        const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) return true;
        if (n > 0) return false;
        if (errno == EINTR) continue;
        return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

void ShutdownAndClose(int fd) {
    if (fd == ZRFsocket::kNoSocket) return;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

// A refused newcomer: reset when there is no refusal text; else sent it without waiting (it
// fits any empty send queue), then the normal end. What the client has sent already is read
// and dropped (a little, without waiting): a close with unread bytes would reset the
// connection and could lose the refusal on its way.
void Refuse(int fd, const std::string& refusal) {
    if (refusal.empty()) {
        const linger abortive{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        ::close(fd);
        return;
    }
    ::send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    char drop[4096];
    for (int i = 0; i < 16 && ::recv(fd, drop, sizeof drop, MSG_DONTWAIT) > 0; ++i) {
    }
    ::close(fd);
}

// The ports listened on, each with the counts its listens share (held by their states and
// connections; a port whose counts have gone is listened on afresh).
std::mutex g_portsMutex;
std::unordered_map<int, std::weak_ptr<ZRFsocket::PortCounts>> g_ports;  // guarded by g_portsMutex
std::atomic<int> g_portCap{ZRFsocket::kMaxConnections};
std::atomic<int> g_openFileLimit{0};

// The counts of `port`, shared with its earlier listens whose connections still live; the caps
// follow the open-file limit and the ports listened on now.
std::shared_ptr<ZRFsocket::PortCounts> CountsOfPort(int port) {
    std::lock_guard<std::mutex> lock(g_portsMutex);
    std::erase_if(g_ports, [](const auto& entry) { return entry.second.expired(); });
    std::shared_ptr<ZRFsocket::PortCounts> counts = g_ports[port].lock();
    if (!counts) {
        counts = std::make_shared<ZRFsocket::PortCounts>();
        g_ports[port] = counts;
    }
    rlimit files{};
    long long limit = INT_MAX;
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
        limit = std::min<long long>(static_cast<long long>(files.rlim_cur), INT_MAX);
    const long long share = (limit - ZRFsocket::kReservedFiles) / 2 / static_cast<long long>(g_ports.size());
    g_portCap = static_cast<int>(std::clamp<long long>(share, 1, ZRFsocket::kMaxConnections));
    g_openFileLimit = static_cast<int>(limit);
    return counts;
}

// One descriptor kept aside, so that a newcomer that finds none free can still be accepted and
// told its refusal (guarded by g_spareMutex; -1 while it is given up or could not be taken).
std::mutex g_spareMutex;
int g_spareFd = -1;

void KeepSpareLocked() {
    if (g_spareFd < 0) g_spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Waits up to a short pause, needing no descriptor, until a newcomer waits to be accepted.
bool NewcomerWaits(int listenFd) {
    pollfd p{listenFd, POLLIN, 0};
    return ::poll(&p, 1, kAcceptRetryPauseMs) == 1 && (p.revents & POLLIN) != 0;
}

// accept() found no descriptor free for a newcomer that waits: the spare is given up for it,
// the newcomer accepted and refused, and the spare taken again. False when it could not be.
bool RefuseOnSpare(int listenFd, const std::string& refusal) {
    std::lock_guard<std::mutex> lock(g_spareMutex);
    KeepSpareLocked();
    if (g_spareFd < 0) return false;
    ::close(g_spareFd);
    g_spareFd = -1;
    // The listener waits no longer than the queue holds someone.
    const int flags = ::fcntl(listenFd, F_GETFL);
    ::fcntl(listenFd, F_SETFL, flags | O_NONBLOCK);
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    ::fcntl(listenFd, F_SETFL, flags);
    if (fd >= 0) Refuse(fd, refusal);
    KeepSpareLocked();
    return fd >= 0;
}

// The process is ending (SetProcessEnding): connection threads that are done wait on it.
// Plain atomics: nothing a waiting thread holds is destroyed at the process's exit.
std::atomic<bool> g_processEnding{false};
std::atomic<int> g_parkedThreads{0};

// After a connection thread's work, holding nothing: while the process is ending the thread
// waits for the exit, which ends it with the rest at once, instead of giving its stack back
// (an exit that serialises with every other one; see the note).
void ParkWhileProcessEnds() {
    if (!g_processEnding.load()) return;
    ++g_parkedThreads;
    while (g_processEnding.load()) g_processEnding.wait(true);
    --g_parkedThreads;
}

// A detached thread with a stack of kConnectionStack running `work`; false when none could
// start.
bool StartSmallThread(std::function<void()> work) {
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return false;
    ::pthread_attr_setstacksize(&attr, ZRFsocket::kConnectionStack);
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t id;
    auto* task = new std::function<void()>(std::move(work));
    const int rc = ::pthread_create(
        &id, &attr,
        [](void* p) -> void* {
            {
                std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
                (*f)();
            }
            ParkWhileProcessEnds();
            return nullptr;
        },
        task);
    ::pthread_attr_destroy(&attr);
    if (rc != 0) delete task;
    return rc == 0;
}

}  // namespace

ZRFsocket::ZRFsocket() = default;

ZRFsocket::ZRFsocket(const ZRFsocket& other)
    : m_connected(other.m_connected), m_logChannel(other.m_logChannel) {
    std::memcpy(m_name, other.m_name, sizeof(m_name));
}

ZRFsocket& ZRFsocket::operator=(const ZRFsocket& other) {
    if (this != &other) {
        std::memcpy(m_name, other.m_name, sizeof(m_name));
        m_connected = other.m_connected;
        m_logChannel = other.m_logChannel;
    }
    return *this;
}

ZRFsocket::~ZRFsocket() {
    if ((m_server && m_server->owner == this) || !m_finishing.empty()) {
        StopServing();
    } else if (m_socket != kNoSocket) {
        if (m_sender) m_sender->Wait();
        CloseHandle();
    }
    m_sender.reset();
    FreeBuffers();
}

ZRFsocket* ZRFsocket::Clone() const {
    return new ZRFsocket(*this);
}

void ZRFsocket::Log(const char* format, ...) const {
    if (m_logChannel == 0) return;
    va_list args;
    va_start(args, format);
    ZRFlog::Instance()->PrintV(m_logChannel, format, args);
    va_end(args);
}

void ZRFsocket::Reset() {
    // Forgets the descriptor without closing it (its owner closes it); the buffers are this
    // object's own and are freed.
    m_socket = kNoSocket;
    m_sendTimeoutMs = 0;
    m_connected = false;
    m_logChannel = 0;
    if (m_sender) m_sender->Wait();
    m_sender.reset();
    FreeBuffers();
    m_sendIndex = 0;
}

void ZRFsocket::Attach(int fd) {
    CloseHandle();
    m_socket = fd;
}

void ZRFsocket::SetReceiveDeadline(int milliseconds) {
    m_receiveDeadline = milliseconds > 0
                            ? std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds)
                            : std::chrono::steady_clock::time_point{};
}

bool ZRFsocket::WaitBeforeDeadline() {
    if (m_receiveDeadline == std::chrono::steady_clock::time_point{}) return true;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              m_receiveDeadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return false;
        pollfd p{m_socket, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
        if (r > 0) return true;  // data, end of stream or error: recv tells which
        if (r == 0) return false;
        if (errno != EINTR) return true;
    }
}

int ZRFsocket::ConnectionCount() const {
    int count = 0;
    auto add = [&count](const std::shared_ptr<ServerState>& state) {
        std::lock_guard<std::mutex> lock(state->mutex);
        count += state->active;
    };
    if (m_server && m_server->owner == this) add(m_server);
    for (const auto& state : m_finishing) add(state);
    return count;
}

bool ZRFsocket::Ended() const {
    const std::shared_ptr<ServerState> state = m_server;
    return state && state->owner != this && state->ending.load();
}

void ZRFsocket::Tie(ZRFsocket* link) {
    if (link == nullptr || !m_server || m_server->owner == this) return;
    link->m_tiedTo = this;
    link->m_tiedState = m_server;
}

bool ZRFsocket::NoteTiedSocket(int fd) {
    if (m_tiedTo == nullptr) return true;
    std::lock_guard<std::mutex> lock(m_tiedState->mutex);
    if (fd != kNoSocket && m_tiedState->ending) return false;
    m_tiedTo->m_tiedSocket = fd;
    return true;
}

void ZRFsocket::CloseHandle() {
    if (m_socket != kNoSocket) {
        // Untied first: the server's stop must never shut down a descriptor number reused.
        NoteTiedSocket(kNoSocket);
        ShutdownAndClose(m_socket);
        m_socket = kNoSocket;
    }
    m_sendTimeoutMs = 0;
}

void ZRFsocket::FreeBuffers() {
    m_receiveBuffer.reset();
    m_receivePosition = m_receiveCount = m_receiveSize = 0;
    for (auto& b : m_sendBuffers) {
        b.data.reset();
        b.used = 0;
    }
    m_sendCapacity = 0;
}

int ZRFsocket::LocalPort() const {
    // A listener's port is kept apart, so another thread may ask while its owner ends it.
    if (const int port = m_listenPort.load(std::memory_order_acquire)) return port;
    const int fd = m_socket;
    if (fd == kNoSocket) return 0;
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

bool ZRFsocket::EnableKeepAlive() {
    int on = 1;
    return ::setsockopt(m_socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) == 0;
}

// ---------------------------------------------------------------------------------------
// Client

bool ZRFsocket::Connect(const char* name, const char* address, int port, int timeoutSeconds,
                        bool registerChannel) {
    if (registerChannel) m_logChannel = ZRFlog::Instance()->RegisterChannel(name);
    std::snprintf(m_name, sizeof(m_name), "%s", name ? name : "");
    CloseHandle();
    m_bytesWritten.store(0);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (!address || ::inet_pton(AF_INET, address, &addr.sin_addr) != 1) {
        ZRFlog::Instance()->Print(m_logChannel, "connect %s:%d failed error code %d", address ? address : "",
                                  port, EINVAL);
        return false;
    }

    const auto start = std::chrono::steady_clock::now();
    int lastError = 0;
    int lastLoggedSecond = -1;
    for (;;) {
        const int elapsed = static_cast<int>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
                .count());
        if (timeoutSeconds > 0 && elapsed >= timeoutSeconds) {
            ZRFlog::Instance()->Print(m_logChannel, "connect %s:%d failed error code %d", address, port,
                                      lastError);
            return false;
        }
        // One line per second at most: a refused peer must not flood the log.
        if (elapsed != lastLoggedSecond) {
            lastLoggedSecond = elapsed;
            if (timeoutSeconds == 0 || elapsed == 0)
                Log("connecting to %s:%d", address, port);
            else
                Log("connecting to %s:%d (elapsed time %d/%d)", address, port, elapsed, timeoutSeconds);
        }

        // A socket whose connect failed is not reusable on Linux: one socket per attempt.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && !NoteTiedSocket(fd)) {
            // The connection this link serves has ended: no new wait begins for it.
            ::close(fd);
            Log("connect %s:%d given up: the connection it serves has ended", address, port);
            return false;
        }
        if (fd < 0) {
            lastError = errno;
        } else {
            int rc;
            if (timeoutSeconds > 0) {
                // An unreachable host would hold a blocking connect for minutes: wait only for
                // what is left of the time-out.
                const int flags = ::fcntl(fd, F_GETFL, 0);
                ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
                rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
                if (rc != 0 && errno == EINPROGRESS) {
                    const auto left =
                        std::chrono::seconds(timeoutSeconds) - (std::chrono::steady_clock::now() - start);
                    pollfd p{fd, POLLOUT, 0};
                    int waitMs = static_cast<int>(std::max<int64_t>(
                        1, std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
                    int error = ETIMEDOUT;
                    if (::poll(&p, 1, waitMs) == 1) {
                        socklen_t len = sizeof(error);
                        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
                    }
                    rc = error == 0 ? 0 : -1;
                    errno = error;
                }
                ::fcntl(fd, F_SETFL, flags);
            } else {
                rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
            }
            if (rc == 0) {
                m_socket = fd;
                break;
            }
            lastError = errno;
            NoteTiedSocket(kNoSocket);
            ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kConnectRetryPauseMs));
    }
    Log("connected to %s:%d", address, port);
    m_connected = true;
    return true;
}

// ---------------------------------------------------------------------------------------
// Servers

bool ZRFsocket::Listen(const char* name, int port, bool threadPerConnection, bool backgroundOnce,
                       bool registerChannel) {
    std::snprintf(m_name, sizeof(m_name), "%s", name ? name : "");
    m_threadPerConnection = threadPerConnection;
    m_backgroundOnce = backgroundOnce;
    if (registerChannel) m_logChannel = ZRFlog::Instance()->RegisterChannel(name);

    // A failure names the port and the reason, and leaves errno for the caller to say it too.
    auto failed = [&](const char* call, int fd) {
        const int error = errno;
        if (fd >= 0) ::close(fd);
        Log("%s() of port %d failed: %s", call, port, std::strerror(error));
        errno = error;
        return false;
    };
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failed("socket", -1);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(m_listenAddress);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return failed("bind", fd);
    if (::listen(fd, m_listenBacklog) != 0) return failed("listen", fd);
    socklen_t boundLen = sizeof(addr);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &boundLen) == 0)
        m_listenPort.store(ntohs(addr.sin_port), std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(g_spareMutex);
        KeepSpareLocked();
    }

    auto state = std::make_shared<ServerState>();
    state->owner = this;
    state->listenFd = fd;
    state->counts = CountsOfPort(ntohs(addr.sin_port));
    state->endByReadSide = m_endByReadSide;
    state->addressLimit = m_addressLimit;
    state->refusal = m_refusal;
    state->threadPerConnection = threadPerConnection;
    state->backgroundOnce = backgroundOnce;
    // Taken here, on the caller's thread: the accept thread never touches this object, which
    // its owner may end (and destroy) at any time.
    state->prototype.reset(Clone());
    m_server = state;
    state->acceptThread = std::thread(&ZRFsocket::AcceptThread, state);
    return true;
}

void ZRFsocket::AcceptThread(std::shared_ptr<ServerState> state) {
    ZRFsocket* const prototype = state->prototype.get();
    prototype->Log("waiting connection...");
    // Connections closed unserved, their clients gone: counted, said at most once a minute
    // and once more when the accept thread ends.
    uint64_t gone = 0;
    std::chrono::steady_clock::time_point goneSaid{};
    const auto sayGone = [&](bool ending) {
        const auto now = std::chrono::steady_clock::now();
        if (gone == 0 || (!ending && goneSaid != std::chrono::steady_clock::time_point{} &&
                          now - goneSaid < std::chrono::minutes(1)))
            return;
        prototype->Log("%llu connections closed unserved: their clients had gone before they were accepted",
                       static_cast<unsigned long long>(gone));
        gone = 0;
        goneSaid = now;
    };
    // Newcomers refused for want of a descriptor, and accepts that failed so: said as above.
    uint64_t noDescriptor = 0, failed = 0;
    bool newcomerWaits = false;  // seen while no descriptor was free
    std::chrono::steady_clock::time_point noDescriptorSaid{};
    const auto sayNoDescriptor = [&](bool ending) {
        const auto now = std::chrono::steady_clock::now();
        if ((noDescriptor == 0 && failed == 0) ||
            (!ending && noDescriptorSaid != std::chrono::steady_clock::time_point{} &&
             now - noDescriptorSaid < std::chrono::minutes(1)))
            return;
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        prototype->Log(
            "no descriptor free (open-file limit %llu): %llu newcomers refused, %llu accepts failed",
            static_cast<unsigned long long>(files.rlim_cur), static_cast<unsigned long long>(noDescriptor),
            static_cast<unsigned long long>(failed));
        noDescriptor = failed = 0;
        noDescriptorSaid = now;
    };
    for (;;) {
        sockaddr_in peer{};
        socklen_t len = sizeof(peer);
        int fd = ::accept4(state->listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            bool stopping;
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                stopping = state->stopping;
            }
            // Without a descriptor a newcomer would wait in silence: once one waits and the
            // accept tried again still finds none, it is refused on the spare.
            if (!stopping && (error == EMFILE || error == ENFILE)) {
                if (!newcomerWaits) {
                    newcomerWaits = NewcomerWaits(state->listenFd);
                    continue;
                }
                newcomerWaits = false;
                if (RefuseOnSpare(state->listenFd, state->refusal)) {
                    ++noDescriptor;
                } else {
                    ++failed;
                    std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptRetryPauseMs));
                }
                sayNoDescriptor(false);
                continue;
            }
            // One failed accept must not end a server: only a closed listener does.
            if (!stopping && IsTransientAcceptError(error)) {
                if (error != EINTR && error != ECONNABORTED) {
                    prototype->Log("accept() failed");
                    std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptRetryPauseMs));
                }
                continue;
            }
            sayGone(true);
            sayNoDescriptor(true);
            prototype->Log("accept() failed");
            return;
        }
        newcomerWaits = false;
        if (ClientGone(fd)) {
            // Nobody waits for it: closed unserved, uncounted, no thread, no line of its own.
            ::close(fd);
            ++gone;
            sayGone(false);
            continue;
        }
        const uint32_t address = peer.sin_addr.s_addr;
        if (prototype->m_logChannel != 0) {
            // A client's connections are its own noise: bounded per address in the log.
            const uint8_t* ip = reinterpret_cast<const uint8_t*>(&address);
            ZRFlog::Instance()->PrintClientNoise(address, prototype->m_logChannel,
                                                 "connection accepted  from %d.%d.%d.%d", ip[0], ip[1], ip[2],
                                                 ip[3]);
        }
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (state->stopping) {
                ShutdownAndClose(fd);
                continue;
            }
        }
        {
            // The caps, over the port's connections of every listen: a newcomer is refused, never
            // served by ending another connection. One let in counts from here on.
            PortCounts& counts = *state->counts;
            std::lock_guard<std::mutex> lock(counts.mutex);
            const auto held = counts.perAddress.find(address);
            if (state->addressLimit > 0 && held != counts.perAddress.end() &&
                held->second >= state->addressLimit) {
                RefuseLocked(*state, fd, address, state->addressLimit, "connections from this address");
                continue;
            }
            if (const int cap = g_portCap.load(); counts.held >= cap) {
                RefuseLocked(*state, fd, address, cap, "connections in all");
                continue;
            }
            ++counts.perAddress[address];
            ++counts.held;
        }
        ZRFsocket* copy = prototype->Clone();
        copy->m_server = state;
        copy->m_peerAddress = address;
        copy->m_socket = fd;
        copy->m_serverKey = fd;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            // A descriptor number a connection that closed its own socket left behind is this
            // connection's now.
            state->connections.insert_or_assign(fd, copy);
            ++state->active;
            if (!state->threadPerConnection) state->servingInline = true;
        }

        if (state->backgroundOnce && !g_backgroundStarted.exchange(true)) {
            // The background operation may run as long as the server, on a copy of its own
            // that the server stops and destroys (see Disconnect).
            state->backgroundCopy.reset(prototype->Clone());
            state->background = std::thread([copy = state->backgroundCopy.get()] {
                copy->BackgroundThread();
                copy->CloseHandle();
            });
        }

        if (state->threadPerConnection) {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (!StartSmallThread([copy, state]() mutable { RunConnection(copy, std::move(state)); })) {
                // No thread to serve it: it ends at once, as a refused one.
                state->connections.erase(fd);
                --state->active;
                copy->m_socket = kNoSocket;
                copy->m_server.reset();
                delete copy;
                PortCounts& counts = *state->counts;
                std::lock_guard<std::mutex> countsLock(counts.mutex);
                --counts.held;
                if (--counts.perAddress[address] <= 0) counts.perAddress.erase(address);
                RefuseLocked(*state, fd, address, counts.held, "threads");
            }
        } else {
            RunConnection(copy, state);
            // The server may have been closed (and even destroyed) meanwhile: then this thread
            // was let go and touches nothing but the state.
            std::lock_guard<std::mutex> lock(state->mutex);
            state->servingInline = false;
            if (state->stopping) {
                sayGone(true);
                sayNoDescriptor(true);
                return;
            }
        }
    }
}

void ZRFsocket::RefuseLocked(ServerState& state, int fd, uint32_t address, int limit, const char* why) {
    Refuse(fd, state.refusal);
    PortCounts& counts = *state.counts;
    const auto now = std::chrono::steady_clock::now();
    auto it = counts.refusalSaid.find(address);
    if (it != counts.refusalSaid.end() && now - it->second < std::chrono::minutes(1)) return;
    if (counts.refusalSaid.size() >= 4096)
        std::erase_if(counts.refusalSaid,
                      [now](const auto& e) { return now - e.second >= std::chrono::minutes(1); });
    counts.refusalSaid[address] = now;
    const uint8_t* ip = reinterpret_cast<const uint8_t*>(&address);
    ZRFlog::Instance()->PrintClientNoise(address, state.prototype->m_logChannel,
                                         "%d.%d.%d.%d refused: %d %s open (said once a minute)", ip[0], ip[1],
                                         ip[2], ip[3], limit, why);
}

void ZRFsocket::RunConnection(ZRFsocket* copy, std::shared_ptr<ServerState> state) {
    try {
        copy->Serve(copy);
    } catch (const std::exception& e) {
        ZRFlog::Instance()->Print(copy->m_logChannel, "connection failure: %s", e.what());
    } catch (...) {
        ZRFlog::Instance()->Print(copy->m_logChannel, "connection failure");
    }
    try {
        copy->OnDisconnect(copy);
    } catch (...) {
    }
    // Invariant: the server's table names only connections that are alive: each leaves it under
    // the number it entered with (its own socket may be closed and that number reused by then).
    const int fd = copy->m_serverKey;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (auto it = state->connections.find(fd); it != state->connections.end() && it->second == copy)
            state->connections.erase(it);
    }
    // Its procedure has returned: its place under the port's caps is free.
    if (state->counts) {
        PortCounts& counts = *state->counts;
        std::lock_guard<std::mutex> lock(counts.mutex);
        --counts.held;
        if (--counts.perAddress[copy->m_peerAddress] <= 0) counts.perAddress.erase(copy->m_peerAddress);
    }
    if (copy->m_sender) copy->m_sender->Wait();
    copy->CloseHandle();
    copy->m_server.reset();
    delete copy;
    // The count goes down last, with no reference to the state left here: the stop that sees 0
    // may let the state go at once, and this thread (detached) touches nothing after it.
    ServerState* const s = state.get();
    state.reset();
    std::lock_guard<std::mutex> lock(s->mutex);
    --s->active;
    s->cv.notify_all();
}

bool ZRFsocket::OpenUdp(const char* name, int port, bool registerChannel) {
    if (registerChannel) m_logChannel = ZRFlog::Instance()->RegisterChannel(name);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        const int error = errno;
        ::close(fd);
        Log("bind() of UDP port %d failed: %s", port, std::strerror(error));
        errno = error;
        return false;
    }
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    // The copy gets a descriptor of its own for the same socket, so each side closes its own.
    int copyFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copyFd < 0) {
        ::close(fd);
        return false;
    }
    CloseHandle();
    m_socket = fd;
    auto state = std::make_shared<ServerState>();
    state->owner = this;
    state->udp = true;
    state->active = 1;
    m_server = state;
    ZRFsocket* copy = Clone();
    copy->m_socket = copyFd;
    copy->m_serverKey = copyFd;
    copy->m_server = state;
    std::lock_guard<std::mutex> lock(state->mutex);
    state->connections.insert_or_assign(copyFd, copy);
    if (!StartSmallThread([copy, state]() mutable { RunConnection(copy, std::move(state)); })) {
        state->connections.erase(copyFd);
        state->active = 0;
        delete copy;
        m_server.reset();
        CloseHandle();
        return false;
    }
    return true;
}

void ZRFsocket::Disconnect() {
    if (m_server && m_server->owner == this) {
        // A server: stop accepting. The connections being served go on (a UDP server's reader
        // is its socket and ends with it).
        std::shared_ptr<ServerState> state = m_server;
        bool servingInline;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->stopping = true;
            servingInline = state->servingInline;
        }
        if (state->listenFd != kNoSocket) ::shutdown(state->listenFd, SHUT_RDWR);
        if (state->acceptThread.joinable()) {
            if (servingInline)
                state->acceptThread.detach();  // ends once its connection has (it sees stopping)
            else if (state->acceptThread.get_id() != std::this_thread::get_id())
                state->acceptThread.join();
            else
                state->acceptThread.detach();
        }
        if (state->background.joinable()) {
            state->backgroundCopy->StopBackground();
            state->background.join();
            state->backgroundCopy.reset();
            g_backgroundStarted = false;  // the next listening object that asks starts another
        }
        int listenFd;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            listenFd = state->listenFd;
            state->listenFd = kNoSocket;
        }
        if (listenFd != kNoSocket) ::close(listenFd);
        if (state->udp) {
            if (m_socket != kNoSocket) ::shutdown(m_socket, SHUT_RDWR);  // wakes the reader
            EndConnections(state);
        } else {
            // Earlier listens whose connections have all ended are let go here.
            std::erase_if(m_finishing, [](const std::shared_ptr<ServerState>& old) {
                {
                    std::lock_guard<std::mutex> lock(old->mutex);
                    if (old->active != 0) return false;
                }
                EndConnections(old);
                return true;
            });
            m_finishing.push_back(state);
        }
        m_listenPort.store(0, std::memory_order_release);
        m_server.reset();
    }
    if (m_sender && m_socket != kNoSocket) {
        if (m_sender->Wait() == 0) {
            SendBuffer& current = m_sendBuffers[m_sendIndex];
            if (current.used > 0) {
                m_sender->Start(m_socket, current.data.get(), current.used, m_sendTimeoutMs, &m_bytesWritten);
                m_sender->Wait();
                current.used = 0;
            }
        }
    }
    CloseHandle();
    m_connected = false;
    ZRFlog::Instance()->Print(m_logChannel, "Disconnected");
}

void ZRFsocket::StopServing() {
    StopServing(std::chrono::steady_clock::time_point::max());
}

void ZRFsocket::SetProcessEnding(bool ending) {
    g_processEnding = ending;
    if (!ending) g_processEnding.notify_all();
}

int ZRFsocket::ParkedThreads() {
    return g_parkedThreads.load();
}

void ZRFsocket::RaiseOpenFileLimit() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
}

int ZRFsocket::PortCap(int* limit) {
    if (limit) *limit = g_openFileLimit.load();
    return g_portCap.load();
}

bool ZRFsocket::ServerStopping() const {
    const std::shared_ptr<ServerState> state = m_server;
    if (!state) return false;
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->stopping;
}

bool ZRFsocket::StopServing(std::chrono::steady_clock::time_point deadline) {
    if (m_server && m_server->owner == this) Disconnect();
    std::vector<std::shared_ptr<ServerState>> finishing;
    finishing.swap(m_finishing);
    bool ended = true;
    for (const auto& state : finishing) {
        if (EndConnections(state, deadline)) continue;
        ended = false;
        m_finishing.push_back(state);  // a later stop waits for them again
    }
    return ended;
}

bool ZRFsocket::EndConnections(const std::shared_ptr<ServerState>& state,
                               std::chrono::steady_clock::time_point deadline) {
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        state->ending = true;
        for (const auto& [fd, connection] : state->connections) {
            ::shutdown(fd, state->endByReadSide ? SHUT_RD : SHUT_RDWR);
            // A wait for another server on the connection's behalf ends with it.
            if (connection->m_tiedSocket != kNoSocket) ::shutdown(connection->m_tiedSocket, SHUT_RDWR);
        }
        auto ended = [&] { return state->active == 0; };
        if (deadline == std::chrono::steady_clock::time_point::max())
            state->cv.wait(lock, ended);
        else if (!state->cv.wait_until(lock, deadline, ended))
            return false;  // a later stop waits for them again
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Receiving

int ZRFsocket::Receive(void* buffer, int length, bool waitForAll) {
    if (length <= 0 || !buffer) return 0;
    char* out = static_cast<char*>(buffer);
    if (m_receiveSize > 0) return ReceiveBuffered(out, length);
    return ReceiveUnbuffered(out, length, waitForAll);
}

ssize_t ZRFsocket::ReadSome(iovec* parts, int count) {
    if (m_receiveDeadline != std::chrono::steady_clock::time_point{} &&
        std::chrono::steady_clock::now() >= m_receiveDeadline)
        return kDeadlinePassed;
    msghdr m{};
    m.msg_iov = parts;
    m.msg_iovlen = static_cast<std::size_t>(count);
    // What has arrived is taken at once; only an empty socket costs a wait (and a poll when a
    // deadline bounds it).
    const ssize_t n = ::recvmsg(m_socket, &m, MSG_DONTWAIT);
    if (n >= 0 || !IsTimeout(errno)) return n;
    if (!WaitBeforeDeadline()) return kDeadlinePassed;
    return ::recvmsg(m_socket, &m, 0);
}

int ZRFsocket::ReceiveUnbuffered(char* out, int length, bool waitForAll) {
    int total = 0;
    for (;;) {
        iovec part{out + total, static_cast<size_t>(length - total)};
        const ssize_t n = ReadSome(&part, 1);
        if (n == kDeadlinePassed) return total;
        if (n > 0) {
            total += static_cast<int>(n);
            if (!waitForAll || total == length) return total;
            continue;
        }
        if (n == 0) return -1;  // the peer closed the connection
        const int error = errno;
        if (error == EINTR) continue;
        // A time-out hands back what has arrived: those bytes are gone from the socket.
        if (IsTimeout(error)) return total;
        if (error != ECONNRESET && error != 0) Log("error code: %d", error);
        return -1;
    }
}

int ZRFsocket::ReceiveBuffered(char* out, int length) {
    char* buf = m_receiveBuffer.get();
    if (length > m_receiveSize || (length >= kDirectReceive && length > m_receiveCount)) {
        // Large pieces (line data): hand over what is held and read the rest straight into the
        // caller's buffer; what the same read brings beyond the piece lands in this buffer.
        int got = m_receiveCount;
        std::memcpy(out, buf + m_receivePosition, static_cast<size_t>(got));
        m_receivePosition = m_receiveCount = 0;
        while (got < length) {
            const size_t rest = static_cast<size_t>(length - got);
            iovec parts[2] = {{out + got, rest}, {buf, static_cast<size_t>(m_receiveSize)}};
            const ssize_t n = ReadSome(parts, 2);
            if (n == kDeadlinePassed) return got;
            if (n > 0) {
                if (static_cast<size_t>(n) > rest) {
                    m_receiveCount = static_cast<int>(static_cast<size_t>(n) - rest);
                    return length;
                }
                got += static_cast<int>(n);
                continue;
            }
            if (n == 0) return -1;
            const int error = errno;
            if (error == EINTR) continue;
            if (IsTimeout(error)) return got;
            if (error != ECONNRESET && error != 0) Log("error code: %d", error);
            return -1;
        }
        return got;
    }
    while (m_receiveCount < length) {
        if (m_receivePosition > 0) {
            std::memmove(buf, buf + m_receivePosition, static_cast<size_t>(m_receiveCount));
            m_receivePosition = 0;
        }
        iovec part{buf + m_receiveCount, static_cast<size_t>(m_receiveSize - m_receiveCount)};
        const ssize_t n = ReadSome(&part, 1);
        if (n == kDeadlinePassed) return 0;
        if (n > 0) {
            m_receiveCount += static_cast<int>(n);
            continue;
        }
        if (n == 0) return -1;
        const int error = errno;
        if (error == EINTR) continue;
        // A time-out keeps the bytes held for the next call.
        if (IsTimeout(error)) return 0;
        if (error != ECONNRESET && error != 0) Log("error code: %d", error);
        return -1;
    }
    std::memcpy(out, buf + m_receivePosition, static_cast<size_t>(length));
    m_receivePosition += length;
    m_receiveCount -= length;
    return length;
}

std::string ZRFsocket::PeerAddress() const {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    char text[INET6_ADDRSTRLEN] = {};
    if (::getpeername(m_socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
    if (address.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, text, sizeof(text));
    else if (address.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr, text, sizeof(text));
    return text;
}

int ZRFsocket::ReceiveFrom(ZRFsocketAddress* peer, void* buffer, int size) {
    ZRFsocketAddress local;
    ZRFsocketAddress* p = peer ? peer : &local;
    socklen_t len = sizeof(p->addr);
    ssize_t n;
    do {
        n = ::recvfrom(m_socket, buffer, static_cast<size_t>(size > 0 ? size : 0), 0,
                       reinterpret_cast<sockaddr*>(&p->addr), &len);
    } while (n < 0 && errno == EINTR);
    p->length = static_cast<int32_t>(len);
    if (n >= 0 && m_logChannel != 0) {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &p->addr.sin_addr, text, sizeof(text));
        Log("UDP from %s:%d", text, ntohs(p->addr.sin_port));
    }
    return static_cast<int>(n);
}

// ---------------------------------------------------------------------------------------
// Sending

int ZRFsocket::Send(const void* data, int length) {
    const char* bytes = static_cast<const char*>(data);
    if (bytes && length == 0) length = static_cast<int>(std::strlen(bytes));
    if (length < 0) return -1;
    if (m_sendCapacity > 0) return SendBuffered(bytes, length);
    if (!bytes) return 0;
    return SendUnbuffered(bytes, length);
}

int ZRFsocket::SendUnbuffered(const char* data, int length) {
    return SendAllWithin(m_socket, data, static_cast<size_t>(length), m_sendTimeoutMs, &m_bytesWritten)
               ? length
               : -1;
}

int ZRFsocket::SwitchSendBuffers() {
    if (m_sender->Wait() != 0) return -1;
    SendBuffer& current = m_sendBuffers[m_sendIndex];
    if (current.used > 0)
        m_sender->Start(m_socket, current.data.get(), current.used, m_sendTimeoutMs, &m_bytesWritten);
    m_sendIndex ^= 1u;
    m_sendBuffers[m_sendIndex].used = 0;
    return 0;
}

bool ZRFsocket::SendWouldWait(int length, int milliseconds) {
    if (m_sendCapacity == 0 || !m_sender || length < 0) return false;
    const uint32_t piece = std::min<uint32_t>(static_cast<uint32_t>(length), m_sendCapacity);
    // A flush, or a send that does not fit the buffer being filled, switches the buffers.
    if (length > 0 && m_sendBuffers[m_sendIndex].used + piece <= m_sendCapacity) return false;
    return !m_sender->WaitFor(milliseconds);
}

int ZRFsocket::SendBuffered(const char* data, int length) {
    if (!data) return SwitchSendBuffers() < 0 ? -1 : length;
    // A send longer than a buffer goes out in buffer-sized pieces.
    int done = 0;
    while (done < length) {
        const uint32_t piece = std::min<uint32_t>(static_cast<uint32_t>(length - done), m_sendCapacity);
        SendBuffer& current = m_sendBuffers[m_sendIndex];
        if (current.used + piece > m_sendCapacity) {
            if (SwitchSendBuffers() < 0) return -1;
        }
        SendBuffer& target = m_sendBuffers[m_sendIndex];
        std::memcpy(target.data.get() + target.used, data + done, piece);
        target.used += piece;
        done += static_cast<int>(piece);
    }
    return length;
}

int ZRFsocket::SendValue(uint32_t value, int size) {
    uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                        static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    if (size == 0) size = static_cast<int>(strnlen(reinterpret_cast<const char*>(bytes), 4));
    if (size < 0 || size > 4) return -1;
    if (size == 0) return 0;
    return Send(bytes, size);
}

int ZRFsocket::SendTo(const ZRFsocketAddress* peer, const void* data, int length) {
    if (!peer || !data || length < 0) return -1;
    return static_cast<int>(::sendto(m_socket, data, static_cast<size_t>(length), MSG_NOSIGNAL,
                                     reinterpret_cast<const sockaddr*>(&peer->addr), sizeof(peer->addr)));
}

int ZRFsocket::SetReceiveTimeout(int milliseconds) {
    timeval tv{milliseconds / 1000, (milliseconds % 1000) * 1000};
    return ::setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

int ZRFsocket::SetSendTimeout(int milliseconds) {
    timeval tv{milliseconds / 1000, (milliseconds % 1000) * 1000};
    const int rc = ::setsockopt(m_socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    if (rc == 0) m_sendTimeoutMs = std::max(milliseconds, 0);
    return rc;
}

void ZRFsocket::SetReceiveBuffer(int size) {
    m_receiveBuffer.reset();
    m_receivePosition = m_receiveCount = m_receiveSize = 0;
    if (size > 0) {
        m_receiveBuffer = std::make_unique<char[]>(static_cast<size_t>(size));
        m_receiveSize = size;
    }
}

void ZRFsocket::EnableOverlappedSend(uint32_t size) {
    if (m_sendCapacity > 0 || size == 0) return;
    m_sendCapacity = size;
    m_sender = std::make_unique<AsyncSender>();
    for (auto& b : m_sendBuffers) {
        // Left uninitialised: only bytes written into a buffer are ever sent.
        b.data = std::make_unique_for_overwrite<char[]>(size);
        b.used = 0;
    }
    m_sendIndex = 0;
}

bool ZRFsocket::IsServer() const {
    return m_server && m_server->owner == this;
}
