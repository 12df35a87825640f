// Sockets over loopback: receive time-outs, buffered sending, serving models, UDP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frameworklib/log/zrf_log.h"
#include "frameworklib/net/zrf_socket.h"
#include "http_client.h"
#include "tests/support/slowdown.h"

namespace {

// As the program does at its start, the tests take the open-file limit they may have: an
// ordinary user's soft limit (often 1024) is below the connections these tests open.
const bool kOpenFilesRaised = (ZRFsocket::RaiseOpenFileLimit(), true);

// A raw loopback listener and the two ends of one connection: a ZRFsocket client and the
// raw accepted peer.
struct Pair {
    int listener = -1;
    int peer = -1;
    ZRFsocket client;

    Pair() {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::listen(listener, 1);
        socklen_t len = sizeof(addr);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
        EXPECT_TRUE(client.Connect("pair", "127.0.0.1", ntohs(addr.sin_port), 2, false));
        peer = ::accept(listener, nullptr, nullptr);
    }
    ~Pair() {
        client.Disconnect();
        ::close(peer);
        ::close(listener);
    }
    // Bytes the peer can read within ms (the wait only bounds a check for absence).
    std::string PeerRead(int ms) {
        std::string out;
        char buf[4096];
        pollfd p{peer, POLLIN, 0};
        while (::poll(&p, 1, ms) > 0) {
            ssize_t n = ::recv(peer, buf, sizeof(buf), 0);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
            ms = 20;
        }
        return out;
    }
};

TEST(Socket, ReceiveTimeoutKeepsBytesAlreadyRead) {
    {
        Pair p;
        p.client.SetReceiveTimeout(100);
        ASSERT_EQ(::send(p.peer, "abcd", 4, 0), 4);
        char buf[16] = {};
        // Unbuffered: the four bytes that arrived come back instead of vanishing.
        EXPECT_EQ(p.client.Receive(buf, 10, true), 4);
        EXPECT_EQ(std::string(buf, 4), "abcd");
        // Nothing there: a plain time-out.
        EXPECT_EQ(p.client.Receive(buf, 10, true), 0);
    }
    {
        Pair p;
        p.client.SetReceiveTimeout(100);
        p.client.SetReceiveBuffer(64);
        ASSERT_EQ(::send(p.peer, "abcd", 4, 0), 4);
        char buf[16] = {};
        // Buffered: a time-out returns 0 and keeps the bytes for the next call.
        EXPECT_EQ(p.client.Receive(buf, 10, true), 0);
        ASSERT_EQ(::send(p.peer, "efghij", 6, 0), 6);
        EXPECT_EQ(p.client.Receive(buf, 10, true), 10);
        EXPECT_EQ(std::string(buf, 10), "abcdefghij");
    }
}

TEST(Socket, BufferedReceiveHandsLargeAndSmallPiecesInOrder) {
    // Large pieces are read past the buffer, small ones through it; a read that brings a large
    // piece and what follows it must keep the rest for the next calls.
    const std::vector<int> sizes = {4, 5000, 4, 1, 70000, 4, 3000, 1023, 1024, 1025, 4, 200000, 8};
    std::vector<uint8_t> stream;
    for (size_t i = 0; i < sizes.size(); ++i)
        for (int b = 0; b < sizes[i]; ++b) stream.push_back(static_cast<uint8_t>(i * 37 + b * 7 + b / 251));
    Pair p;
    p.client.SetReceiveTimeout(10000);
    p.client.SetReceiveBuffer(1024);
    std::thread writer([&] {
        for (size_t at = 0; at < stream.size();) {
            const ssize_t n = ::send(p.peer, stream.data() + at, stream.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return;
            at += static_cast<size_t>(n);
        }
    });
    std::vector<uint8_t> got;
    for (int size : sizes) {
        std::vector<uint8_t> piece(static_cast<size_t>(size));
        ASSERT_EQ(p.client.Receive(piece.data(), size, true), size) << size;
        got.insert(got.end(), piece.begin(), piece.end());
    }
    writer.join();
    EXPECT_TRUE(got == stream);
    ::shutdown(p.peer, SHUT_WR);
    char c;
    EXPECT_EQ(p.client.Receive(&c, 1, true), -1);
}

TEST(Socket, ReceiveWithoutWaitReturnsWhatArrived) {
    Pair p;
    ASSERT_EQ(::send(p.peer, "wxyz", 4, 0), 4);
    char buf[16];
    EXPECT_EQ(p.client.Receive(buf, 10, false), 4);
    ::shutdown(p.peer, SHUT_WR);
    EXPECT_EQ(p.client.Receive(buf, 10, false), -1);  // closed by the peer
}

TEST(Socket, BufferedSendFlushesOnlyWhenFull) {
    Pair p;
    p.client.EnableOverlappedSend(8);
    EXPECT_EQ(p.client.Send("12345678", 8), 8);  // exactly the free space: stays buffered
    EXPECT_EQ(p.PeerRead(50), "");
    EXPECT_EQ(p.client.Send("9", 1), 1);  // one more byte sends the full buffer first
    EXPECT_EQ(p.PeerRead(2000), "12345678");
    EXPECT_EQ(p.client.Send(nullptr, 0), 0);  // flush
    EXPECT_EQ(p.PeerRead(2000), "9");
    // Longer than a buffer: split, in order; the rest goes out with Disconnect.
    std::string big(1000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(p.client.Send(big.data(), static_cast<int>(big.size())), 1000);
    p.client.Disconnect();
    EXPECT_EQ(httptest::ReadUntilClose(p.peer, 2000), big);
}

// The send time-out is the time the peer takes nothing, counted from the last byte it took: a
// peer that took part of a send and then stopped has failed the send, plain or overlapped,
// though the send as a whole had been going on for longer. The peer stays stopped until the
// send gives up (or far longer than any time-out): on loopback with a small receive buffer the
// kernel may still free some room now and then while the peer reads nothing, so the moment the
// stall is seen is not fixed.
TEST(Socket, SendTimeoutCountsTheTimeWithoutProgress) {
    constexpr int kTimeoutMs = 400;
    constexpr size_t kTotal = 8u << 20, kTakenFirst = 1536u << 10;
    for (const bool overlapped : {false, true}) {
        SCOPED_TRACE(overlapped);
        Pair p;
        const int small = 64 << 10;
        ::setsockopt(p.client.Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::setsockopt(p.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        p.client.SetSendTimeout(kTimeoutMs);
        if (overlapped) p.client.EnableOverlappedSend(1u << 20);
        std::atomic<bool> senderDone{false};
        std::thread peer([&] {
            std::vector<char> buf(64 << 10);
            size_t got = 0;
            bool stalled = false;
            pollfd pf{p.peer, POLLIN, 0};
            while (::poll(&pf, 1, 5000) > 0) {
                const size_t want = stalled ? buf.size() : std::min(buf.size(), kTakenFirst - got);
                const ssize_t n = ::recv(p.peer, buf.data(), want, 0);
                if (n <= 0) break;
                got += static_cast<size_t>(n);
                if (!stalled && got >= kTakenFirst) {
                    stalled = true;
                    for (int i = 0; i < 100 && !senderDone; ++i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(kTimeoutMs / 2));
                }
            }
        });
        const std::vector<char> data(kTotal, 'x');
        const bool sent = p.client.Send(data.data(), static_cast<int>(kTotal)) > 0 &&
                          p.client.Send(nullptr, 0) >= 0 && p.client.Send(nullptr, 0) >= 0;
        senderDone = true;
        EXPECT_FALSE(sent);
        ::shutdown(p.peer, SHUT_RDWR);
        peer.join();
    }
}

TEST(Socket, TextAndValueForms) {
    Pair p;
    EXPECT_EQ(p.client.Send("hello", 0), 5);  // length 0: up to the terminating zero
    EXPECT_EQ(p.client.SendValue(0x11223344u, 2), 2);
    EXPECT_EQ(p.client.SendValue(0x01020304u, 4), 4);
    EXPECT_EQ(p.PeerRead(2000), std::string("hello\x44\x33\x04\x03\x02\x01", 11));
}

// Echoes bytes until the client closes; counts how many serve at once.
std::atomic<int> g_serving{0};
std::atomic<int> g_maxServing{0};

class EchoServer : public ZRFsocket {
  public:
    EchoServer* Clone() const override { return new EchoServer(*this); }
    void Serve(ZRFsocket* c) override {
        int now = ++g_serving;
        int seen = g_maxServing.load();
        while (now > seen && !g_maxServing.compare_exchange_weak(seen, now)) {
        }
        char b;
        while (c->Receive(&b, 1, false) == 1) c->Send(&b, 1);
        --g_serving;
    }
};

TEST(Socket, ServerWithoutThreadPerConnectionServesOneAtATime) {
    g_maxServing = 0;
    EchoServer server;
    ASSERT_TRUE(server.Listen("echo", 0, false, false, false));
    const int port = server.LocalPort();
    ASSERT_GT(port, 0);
    int a = httptest::ConnectLoopback(port);
    int b = httptest::ConnectLoopback(port);
    ASSERT_TRUE(httptest::SendAll(a, "a"));
    EXPECT_EQ(httptest::ReadUntil(a, "a"), "a");
    ASSERT_TRUE(httptest::SendAll(b, "b"));
    pollfd pb{b, POLLIN, 0};
    EXPECT_EQ(::poll(&pb, 1, 100), 0);  // the second client waits for the first
    ::close(a);
    EXPECT_EQ(httptest::ReadUntil(b, "b"), "b");
    ::close(b);
    server.Disconnect();
    EXPECT_EQ(g_maxServing.load(), 1);
}

// Closing a server (Disconnect) closes its listener only: the connections it serves go on,
// in both serving models, and the object can listen again meanwhile. StopServing ends them.
TEST(Socket, ClosingAServerLetsItsConnectionsGoOnStoppingEndsThem) {
    for (const bool threadPerConnection : {true, false}) {
        SCOPED_TRACE(threadPerConnection ? "thread per connection" : "one at a time");
        EchoServer server;
        ASSERT_TRUE(server.Listen("echo", 0, threadPerConnection, false, false));
        const int port = server.LocalPort();
        int a = httptest::ConnectLoopback(port);
        ASSERT_TRUE(httptest::SendAll(a, "x"));
        EXPECT_EQ(httptest::ReadUntil(a, "x"), "x");

        server.Disconnect();
        EXPECT_FALSE(server.IsServer());
        EXPECT_EQ(httptest::ConnectLoopback(port), -1);  // the listener is gone
        ASSERT_TRUE(httptest::SendAll(a, "y"));
        EXPECT_EQ(httptest::ReadUntil(a, "y"), "y");  // the connection is still served
        EXPECT_EQ(server.ConnectionCount(), 1);

        ASSERT_TRUE(server.Listen("echo", 0, threadPerConnection, false, false));
        int b = httptest::ConnectLoopback(server.LocalPort());
        ASSERT_TRUE(httptest::SendAll(b, "b"));
        EXPECT_EQ(httptest::ReadUntil(b, "b"), "b");
        ASSERT_TRUE(httptest::SendAll(a, "z"));
        EXPECT_EQ(httptest::ReadUntil(a, "z"), "z");

        server.StopServing();  // returns only when both connections have ended
        EXPECT_EQ(g_serving.load(), 0);
        EXPECT_EQ(httptest::ReadUntilClose(a, 2000), "");
        EXPECT_EQ(httptest::ReadUntilClose(b, 2000), "");
        ::close(a);
        ::close(b);
    }
}

// A connection whose Serve does not wake with its socket (it waits for something else): a
// bounded stop gives up at its deadline and says so; a later stop waits for it again.
class StuckServer : public ZRFsocket {
  public:
    StuckServer* Clone() const override { return new StuckServer(*this); }
    void Serve(ZRFsocket* c) override {
        char b;
        c->Receive(&b, 1, true);  // ends with the stop
        std::unique_lock lock(Gate().mutex);
        ++Gate().entered;
        Gate().cv.notify_all();
        Gate().cv.wait(lock, [] { return Gate().open; });
    }
    struct GateState {
        std::mutex mutex;
        std::condition_variable cv;
        bool open = false;
        int entered = 0;
    };
    static GateState& Gate() {
        static GateState g;
        return g;
    }
};

TEST(Socket, BoundedStopGivesUpOnAConnectionThatDoesNotEnd) {
    StuckServer server;
    ASSERT_TRUE(server.Listen("stuck", 0, true, false, false));
    const int a = httptest::ConnectLoopback(server.LocalPort());
    ASSERT_GE(a, 0);
    for (int i = 0; i < 2000 && server.ConnectionCount() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(server.ConnectionCount(), 1);
    EXPECT_FALSE(server.StopServing(std::chrono::steady_clock::now() + std::chrono::milliseconds(200)));
    {
        std::unique_lock lock(StuckServer::Gate().mutex);
        // Woken from its read, held elsewhere.
        EXPECT_TRUE(StuckServer::Gate().cv.wait_for(lock, std::chrono::seconds(60),
                                                    [] { return StuckServer::Gate().entered == 1; }));
        StuckServer::Gate().open = true;
    }
    StuckServer::Gate().cv.notify_all();
    EXPECT_TRUE(server.StopServing(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
    EXPECT_EQ(server.ConnectionCount(), 0);
    ::close(a);
}

int ThreadsOfProcess() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// An ended thread can still be listed for a moment: a detached thread counts itself out of
// its server just before it returns, the kernel removes its entry a little later. Waits (bounded) for the
// count to fall.
int ThreadsOfProcessOnceSettled(int expected) {
    int n = ThreadsOfProcess();
    for (int i = 0; i < 500 && n > expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        n = ThreadsOfProcess();
    }
    return n;
}

// The threads of the process once their number holds still: the detached connection threads
// of earlier tests' servers may still be leaving.
int ThreadsOfProcessOnceStill() {
    int before = ThreadsOfProcess();
    for (int i = 0; i < 250; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int now = ThreadsOfProcess();
        if (now == before) break;
        before = now;
    }
    return before;
}

// An echo server whose background operation runs until the server asks it to stop.
class BackgroundEcho : public EchoServer {
  public:
    BackgroundEcho* Clone() const override { return new BackgroundEcho(*this); }
    void BackgroundThread() override {
        std::unique_lock lock(mutex);
        running = true;
        cv.notify_all();
        cv.wait(lock, [] { return stop; });
        running = false;
    }
    void StopBackground() override {
        std::lock_guard lock(mutex);
        stop = true;
        cv.notify_all();
    }
    static inline std::mutex mutex;
    static inline std::condition_variable cv;
    static inline bool running = false, stop = false;
};

TEST(Socket, StoppingAServerEndsEveryThreadItStarted) {
    ZRFlog::Instance();  // its writer is not the server's
    const int before = ThreadsOfProcessOnceStill();
    {
        BackgroundEcho server;
        ASSERT_TRUE(server.Listen("echo", 0, true, true, false));
        int a = httptest::ConnectLoopback(server.LocalPort());
        int b = httptest::ConnectLoopback(server.LocalPort());
        ASSERT_TRUE(httptest::SendAll(a, "x"));
        ASSERT_TRUE(httptest::SendAll(b, "y"));
        EXPECT_EQ(httptest::ReadUntil(a, "x"), "x");
        EXPECT_EQ(httptest::ReadUntil(b, "y"), "y");
        ::close(a);  // this connection's thread ends before the server stops
        {
            std::unique_lock lock(BackgroundEcho::mutex);
            ASSERT_TRUE(BackgroundEcho::cv.wait_for(lock, std::chrono::seconds(20),
                                                    [] { return BackgroundEcho::running; }));
        }
        server.Disconnect();
        std::lock_guard lock(BackgroundEcho::mutex);
        EXPECT_FALSE(BackgroundEcho::running);
        ::close(b);
    }
    EXPECT_EQ(ThreadsOfProcessOnceSettled(before), before);
}

// While the process ends, a stopped server's connection threads do not exit (each exit would
// serialise with thousands of others): they wait, counted out, for the process's exit; the
// stop still waits for their procedures. Let go, they exit and none is left.
TEST(Socket, WhileTheProcessEndsAStoppedServersThreadsWaitForTheExitAndGoOnceLetGo) {
    ZRFlog::Instance();  // its writer is not the server's
    const int before = ThreadsOfProcessOnceStill();
    ZRFsocket::SetProcessEnding(true);
    {
        EchoServer server;
        ASSERT_TRUE(server.Listen("echo", 0, true, false, false));
        int fds[3];
        for (int& fd : fds) {
            fd = httptest::ConnectLoopback(server.LocalPort());
            ASSERT_TRUE(httptest::SendAll(fd, "x"));
            EXPECT_EQ(httptest::ReadUntil(fd, "x"), "x");
        }
        server.StopServing();  // every procedure has counted out
        EXPECT_EQ(g_serving.load(), 0);
        for (int i = 0; i < 2000 && ZRFsocket::ParkedThreads() < 3; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(ZRFsocket::ParkedThreads(), 3);
        for (int fd : fds) ::close(fd);
    }
    ZRFsocket::SetProcessEnding(false);
    for (int i = 0; i < 2000 && ZRFsocket::ParkedThreads() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ZRFsocket::ParkedThreads(), 0);
    EXPECT_EQ(ThreadsOfProcessOnceSettled(before), before);
}

// True once the peer ended the connection within ms: by a reset (*reset true) or a normal end
// (what came before is kept in *got).
bool EndsWithin(int fd, int ms, bool* reset, std::string* got) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
        char buf[512];
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            got->append(buf, static_cast<size_t>(n));
            continue;
        }
        *reset = n < 0 && errno == ECONNRESET;
        return n == 0 || *reset;
    }
}

// Set by the log hook when the accept thread says it found no descriptor. (Plain mutex and
// condition: nothing that needs a descriptor or a shared state while none is left.)
std::mutex g_acceptMutex;
std::condition_variable g_acceptCv;
bool g_watchAccept = false;
bool g_noDescriptorSaid = false;

void WatchNoDescriptor(void*) {
    ZRFlog* log = ZRFlog::Instance();
    ZRFlogEntry entry;
    if (log->GetEntry(log->WriteCount() - 1, &entry) && std::strstr(entry.text, "no descriptor free")) {
        std::lock_guard<std::mutex> lock(g_acceptMutex);
        if (g_watchAccept) g_noDescriptorSaid = true;
        g_acceptCv.notify_all();
    }
}

// With no descriptor free, a newcomer is not left waiting in silence: it is accepted on the
// descriptor the servers keep spare and refused at once (a reset: this server has no refusal
// text), and that is said in the log. The server goes on: once descriptors are free, a newcomer
// is served. (An accept already waiting holds a descriptor for the next connection: the
// newcomer is the second one after the limit is taken.)
TEST(Socket, ANewcomerFindingNoDescriptorIsRefusedAtOnceAndTheServerGoesOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizer runtimes open descriptors of their own (to probe memory, to report), which
    // this test takes away on purpose.
    GTEST_SKIP() << "runs without sanitizers only";
#endif
    EchoServer server;
    ASSERT_TRUE(server.Listen("echo-limit", 0, true, false, true));
    {
        std::lock_guard<std::mutex> lock(g_acceptMutex);
        g_watchAccept = true;
        g_noDescriptorSaid = false;
    }
    ZRFlog::Instance()->SetHook(&WatchNoDescriptor, nullptr);
    // Sockets made before the descriptor limit is lowered can still connect afterwards.
    const int first = ::socket(AF_INET, SOCK_STREAM, 0);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(highest + 1);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;  // no descriptor left for accept
    for (int f; (f = ::open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(f);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(server.LocalPort()));
    const int firstRc = ::connect(first, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    bool reset = false;
    std::string got;
    const bool refused = rc == 0 && EndsWithin(fd, 10000, &reset, &got) && reset;
    bool said;
    {
        std::unique_lock<std::mutex> lock(g_acceptMutex);
        said = g_acceptCv.wait_for(lock, std::chrono::seconds(5), [] { return g_noDescriptorSaid; });
        g_watchAccept = false;
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    for (int f : fillers) ::close(f);
    ZRFlog::Instance()->SetHook(nullptr, nullptr);
    ::close(first);
    ::close(fd);
    EXPECT_EQ(firstRc, 0);
    EXPECT_TRUE(refused) << "connect " << rc << ", got \"" << got << "\"";
    EXPECT_TRUE(said);
    const int next = httptest::ConnectLoopback(server.LocalPort());
    ASSERT_GE(next, 0);
    ASSERT_TRUE(httptest::SendAll(next, "z"));
    EXPECT_EQ(httptest::ReadUntil(next, "z"), "z");  // served once descriptors are free again
    ::close(next);
    server.Disconnect();
}

// Reads until the connection ends (its client closes it: the time-out is longer than the
// slowest machine takes to open a total cap's worth of connections).
class IdleServer : public ZRFsocket {
  public:
    IdleServer* Clone() const override { return new IdleServer(*this); }
    void Serve(ZRFsocket*) override {
        SetReceiveTimeout(600000);
        char c;
        while (Receive(&c, 1, true) == 1) {
        }
    }
};

// A newcomer beyond its address's limit is refused at once (reset, or the server's refusal
// text and a normal end), a newcomer from another address is served, and no connection is
// ever ended to make room: the first ones stay open.
TEST(Socket, ANewcomerBeyondItsAddressLimitIsRefusedAndNoConnectionEndsForIt) {
    for (const std::string& refusal : {std::string(), std::string("busy\n")}) {
        IdleServer server;
        server.SetAddressLimit(4);
        server.SetRefusal(refusal);
        ASSERT_TRUE(server.Listen("idle", 0, true, false, false));
        std::vector<int> held;
        for (int i = 0; i < 4; ++i) {
            held.push_back(httptest::ConnectLoopback(server.LocalPort(), "127.0.4.1"));
            ASSERT_GE(held.back(), 0);
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (server.ConnectionCount() < 4 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(server.ConnectionCount(), 4);
        int refused = 0;
        for (int i = 0; i < 20; ++i) {
            const int fd = httptest::ConnectLoopback(server.LocalPort(), "127.0.4.1");
            if (fd < 0 && errno == ECONNRESET && refusal.empty()) {
                ++refused;  // reset before the connect had returned (a loaded machine)
                continue;
            }
            ASSERT_GE(fd, 0) << std::strerror(errno);
            bool reset = false;
            std::string got;
            refused += EndsWithin(fd, 10000, &reset, &got) && reset == refusal.empty() && got == refusal;
            ::close(fd);
        }
        EXPECT_EQ(refused, 20) << refusal;
        const int other = httptest::ConnectLoopback(server.LocalPort(), "127.0.4.2");
        ASSERT_GE(other, 0);
        while (server.ConnectionCount() < 5 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(server.ConnectionCount(), 5) << refusal;
        int open = 0;
        for (int fd : held) {
            pollfd p{fd, POLLIN, 0};
            open += ::poll(&p, 1, 0) == 0;
        }
        EXPECT_EQ(open, 4) << refusal;
        for (int fd : held) ::close(fd);
        ::close(other);
        server.StopServing();
    }
}

// Opens the server's whole total cap, four connections from each of 1024 addresses (under an
// address cap of 4), and waits until the server holds them all.
void FillTotalCap(const ZRFsocket& server, std::vector<int>& held) {
    for (int i = 0; i < ZRFsocket::kMaxConnections; ++i) {
        const std::string from =
            "127.0." + std::to_string(10 + i / 4 / 250) + "." + std::to_string(1 + i / 4 % 250);
        held.push_back(httptest::ConnectLoopback(server.LocalPort(), from.c_str()));
        ASSERT_GE(held.back(), 0) << i;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30 * testsupport::kSlowdown);
    while (server.ConnectionCount() < ZRFsocket::kMaxConnections && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(server.ConnectionCount(), ZRFsocket::kMaxConnections);
}

// The total cap: with kMaxConnections open (from many addresses, each under its own cap), a
// newcomer from a fresh address is refused and none of them ends for it; once one of them
// closes, the next newcomer is served.
TEST(Socket, ANewcomerPastTheTotalCapIsRefusedAndServedOnceOneCloses) {
    IdleServer server;
    server.SetAddressLimit(4);
    server.SetListenBacklog(ZRFsocket::kMaxConnections);
    ASSERT_TRUE(server.Listen("idle", 0, true, false, false));
    std::vector<int> held;
    ASSERT_NO_FATAL_FAILURE(FillTotalCap(server, held));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const int newcomer = httptest::ConnectLoopback(server.LocalPort(), "127.0.9.1");
    ASSERT_GE(newcomer, 0);
    bool reset = false;
    std::string got;
    EXPECT_TRUE(EndsWithin(newcomer, 10000, &reset, &got) && reset);
    ::close(newcomer);
    std::vector<pollfd> polls;
    for (int fd : held) polls.push_back({fd, POLLIN, 0});
    EXPECT_EQ(::poll(polls.data(), polls.size(), 0), 0);
    ::close(held.back());
    held.pop_back();
    while (server.ConnectionCount() >= ZRFsocket::kMaxConnections && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int next = httptest::ConnectLoopback(server.LocalPort(), "127.0.9.2");
    ASSERT_GE(next, 0);
    EXPECT_FALSE(EndsWithin(next, 300, &reset, &got));
    ::close(next);
    for (int fd : held) ::close(fd);
    server.StopServing();
}

// Ends its procedure as soon as its client closes, but its thread takes long to run to its end
// afterwards (a loaded server's: the copy's end is not run for a while).
class SlowExitServer : public ZRFsocket {
  public:
    SlowExitServer() = default;
    SlowExitServer(const SlowExitServer& other) : ZRFsocket(other), copy_(true) {}
    ~SlowExitServer() override {
        if (copy_) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    SlowExitServer* Clone() const override { return new SlowExitServer(*this); }
    void Serve(ZRFsocket*) override {
        SetReceiveTimeout(600000);  // as IdleServer
        char c;
        while (Receive(&c, 1, true) == 1) {
        }
    }

  private:
    bool copy_ = false;
};

// Connections whose clients have left and whose procedures have ended hold no place under the
// total cap while their threads run to their end: a newcomer beside a full house of them is
// served, not refused.
TEST(Socket, ConnectionsOnTheirWayOutLeaveTheTotalCapToNewcomers) {
    SlowExitServer server;
    server.SetAddressLimit(4);
    server.SetListenBacklog(ZRFsocket::kMaxConnections);
    ASSERT_TRUE(server.Listen("slow exit", 0, true, false, false));
    std::vector<int> held;
    ASSERT_NO_FATAL_FAILURE(FillTotalCap(server, held));
    for (int fd : held) ::close(fd);
    // Their procedures end at once; their threads take 1.5 s more each.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int served = 0;
    for (int i = 0; i < 4; ++i) {
        const int newcomer = httptest::ConnectLoopback(server.LocalPort(), "127.0.9.1");
        ASSERT_GE(newcomer, 0);
        bool reset = false;
        std::string got;
        served += !EndsWithin(newcomer, 300, &reset, &got);
        ::close(newcomer);
    }
    EXPECT_EQ(served, 4);
    server.StopServing();
}

// Answers 'q' with 'y' and reads on until its client's end; then, once the test opens the latch,
// sends "z" (the rest of its answer, owed past a client's half-close) and returns.
class LatchedEndServer : public ZRFsocket {
  public:
    struct Latch {
        std::mutex mutex;
        std::condition_variable cv;
        bool open = false;
    };
    explicit LatchedEndServer(Latch* latch) : latch_(latch) {}
    LatchedEndServer* Clone() const override { return new LatchedEndServer(*this); }
    void Serve(ZRFsocket*) override {
        SetReceiveTimeout(10000);
        char c;
        if (Receive(&c, 1, true) != 1 || Send("y", 1) != 1) return;
        while (Receive(&c, 1, true) == 1) {
        }
        {
            std::unique_lock<std::mutex> lock(latch_->mutex);
            latch_->cv.wait_for(lock, std::chrono::seconds(20), [this] { return latch_->open; });
        }
        Send("z", 1);
    }

  private:
    Latch* latch_;
};

// A connection counts against its address until its procedure returns, whatever its client
// did: four whose clients have closed, or half-closed to wait for the rest of their answers,
// hold their address's cap of 4 while their procedures run. A fifth from it is refused, none
// of the four is ended for it (the half-closed ones get their answers whole), and once the
// procedures have returned the address is served again.
TEST(Socket, AConnectionCountsAgainstItsAddressUntilItsProcedureReturns) {
    for (const bool halfClose : {false, true}) {
        SCOPED_TRACE(halfClose ? "half-closed" : "closed");
        LatchedEndServer::Latch latch;
        LatchedEndServer server(&latch);
        server.SetAddressLimit(4);
        ASSERT_TRUE(server.Listen("latched end", 0, true, false, false));
        const auto ask = [&server] {
            const int fd = httptest::ConnectLoopback(server.LocalPort(), "127.0.4.9");
            const timeval limit{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            char c = 0;
            const bool answered =
                fd >= 0 && ::send(fd, "q", 1, MSG_NOSIGNAL) == 1 && ::recv(fd, &c, 1, 0) == 1;
            return std::make_pair(fd, answered && c == 'y');
        };
        std::vector<int> held;
        for (int i = 0; i < 4; ++i) {
            const auto [fd, answered] = ask();
            ASSERT_TRUE(answered) << i;
            if (halfClose) {
                ::shutdown(fd, SHUT_WR);
                held.push_back(fd);
            } else {
                ::close(fd);
            }
        }
        const int fifth = httptest::ConnectLoopback(server.LocalPort(), "127.0.4.9");
        ASSERT_GE(fifth, 0);
        bool reset = false;
        std::string got;
        EXPECT_TRUE(EndsWithin(fifth, 10000, &reset, &got) && reset) << "the fifth was served";
        ::close(fifth);
        {
            std::lock_guard<std::mutex> lock(latch.mutex);
            latch.open = true;
        }
        latch.cv.notify_all();
        for (int fd : held) {
            EXPECT_EQ(httptest::ReadUntilClose(fd, 10000), "z");
            ::close(fd);
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (server.ConnectionCount() > 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto [next, answered] = ask();
        EXPECT_TRUE(answered) << "refused once the procedures had returned";
        ::close(next);
        server.StopServing();
    }
}

// Answers each connection's one byte with 'y' and counts its procedures. While `hold` is set
// the accept thread waits in the copy of the next connection, taking nothing more meanwhile.
class HoldingServer : public ZRFsocket {
  public:
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        bool hold = false;
        bool holding = false;
        std::atomic<int> served{0};
    };
    explicit HoldingServer(Shared* shared) : shared_(shared) {}
    HoldingServer* Clone() const override {
        std::unique_lock<std::mutex> lock(shared_->mutex);
        shared_->holding = shared_->hold;
        shared_->cv.notify_all();
        shared_->cv.wait(lock, [this] { return !shared_->hold; });
        return new HoldingServer(*this);
    }
    void Serve(ZRFsocket*) override {
        ++shared_->served;
        SetReceiveTimeout(10000);
        char c;
        if (Receive(&c, 1, true) == 1) Send("y", 1);
    }

  private:
    Shared* shared_;
};

// Connections whose clients left before they were accepted (closed, or reset, with nothing
// sent) are never served: with the accept thread held, 200 of them from one address queue
// ahead of a request sent and half-closed and of a newcomer from that address under a cap of
// 4; only those two (and the connection that held the thread) are served, both answered.
TEST(Socket, ConnectionsWhoseClientsLeftBeforeTheyWereAcceptedAreNeverServed) {
    HoldingServer::Shared shared;
    HoldingServer server(&shared);
    server.SetAddressLimit(4);
    server.SetListenBacklog(1024);
    ASSERT_TRUE(server.Listen("holding", 0, true, false, false));
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.hold = true;
    }
    const int holder = httptest::ConnectLoopback(server.LocalPort(), "127.0.4.20");
    ASSERT_GE(holder, 0);
    {
        std::unique_lock<std::mutex> lock(shared.mutex);
        ASSERT_TRUE(shared.cv.wait_for(lock, std::chrono::seconds(10), [&] { return shared.holding; }));
    }
    for (int i = 0; i < 200; ++i) {
        const int fd = httptest::ConnectLoopback(server.LocalPort(), "127.0.4.21");
        ASSERT_GE(fd, 0);
        if (i % 2 == 1) {
            const linger reset{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        ::close(fd);
    }
    std::vector<int> asking;
    for (const bool halfClose : {true, false}) {
        const int fd = httptest::ConnectLoopback(server.LocalPort(), "127.0.4.21");
        ASSERT_GE(fd, 0);
        const timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ASSERT_EQ(::send(fd, "q", 1, MSG_NOSIGNAL), 1);
        if (halfClose) ::shutdown(fd, SHUT_WR);
        asking.push_back(fd);
    }
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.hold = false;
    }
    shared.cv.notify_all();
    int answered = 0;
    for (int fd : asking) {
        char c = 0;
        answered += ::recv(fd, &c, 1, 0) == 1 && c == 'y';
        ::close(fd);
    }
    ::close(holder);
    server.StopServing();
    EXPECT_EQ(answered, 2);
    EXPECT_EQ(shared.served.load(), 3) << "connections served, the holder's included";
}

// A server whose own class does not stop it in its destructor: the accept thread, which may be
// copying the server for a newcomer right then, must never touch the object being destroyed
// (a thread-sanitized run sees the race).
TEST(Socket, AServerEndsItsAcceptThreadBeforeItGoesWhoeverOwnsIt) {
    for (int round = 0; round < 40; ++round) {
        auto server = std::make_unique<IdleServer>();
        ASSERT_TRUE(server->Listen("idle", 0, true, false, false));
        std::vector<int> clients;
        for (int i = 0; i < 4; ++i) clients.push_back(httptest::ConnectLoopback(server->LocalPort()));
        server.reset();
        for (int fd : clients)
            if (fd >= 0) ::close(fd);
    }
}

class CopyProbe : public ZRFsocket {
  public:
    CopyProbe* Clone() const override { return new CopyProbe(*this); }
    void Serve(ZRFsocket* c) override {
        std::string text = std::string(c->Name()) + ":" + std::to_string(c->LogChannel());
        c->Send(text.c_str(), 0);
    }
};

TEST(Socket, ConnectionCopyKeepsNameAndChannel) {
    CopyProbe server;
    ASSERT_TRUE(server.Listen("probe", 0, true, false, true));
    ASSERT_NE(server.LogChannel(), 0);
    int fd = httptest::ConnectLoopback(server.LocalPort());
    EXPECT_EQ(httptest::ReadUntilClose(fd), "probe:" + std::to_string(server.LogChannel()));
    ::close(fd);
}

TEST(Socket, ConnectGivesUpAfterItsTimeout) {
    // A port nobody listens on: take a free one and close it again.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    ZRFsocket s;
    EXPECT_FALSE(s.Connect("refused", "127.0.0.1", ntohs(addr.sin_port), 1, false));
    EXPECT_FALSE(s.IsConnected());
    EXPECT_EQ(s.Handle(), ZRFsocket::kNoSocket);
    EXPECT_FALSE(s.Connect("bad", "not-an-address", 80, 1, false));
}

class UdpEcho : public ZRFsocket {
  public:
    UdpEcho* Clone() const override { return new UdpEcho(*this); }
    void Serve(ZRFsocket* c) override {
        char buf[512];
        ZRFsocketAddress peer;
        for (;;) {
            int n = c->ReceiveFrom(&peer, buf, sizeof(buf));
            if (n <= 0) return;
            c->SendTo(&peer, buf, n);
        }
    }
};

TEST(Socket, UdpServerAnswersDatagrams) {
    UdpEcho server;
    ASSERT_TRUE(server.OpenUdp("udp", 0, false));
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(server.LocalPort()));
    ASSERT_EQ(::sendto(fd, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 4);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    char buf[16] = {};
    EXPECT_EQ(::recv(fd, buf, sizeof(buf), 0), 4);
    EXPECT_STREQ(buf, "ping");
    ::close(fd);
    server.Disconnect();
}

}  // namespace
