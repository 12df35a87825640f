// ZRFsocket: the framework's one socket class (blocking IPv4 TCP or UDP) and the serving
// machinery every server of the system uses.
//
// Serving model
//   A server object calls Listen (TCP) or OpenUdp (UDP). Listen starts an accept thread on
//   the server object. For every accepted connection the accept thread makes a copy of the
//   server with Clone(), hands it the connected socket and runs the connection procedure
//   (Serve, OnDisconnect, close, delete) on a thread of its own (thread per connection) or
//   inline. A subclass that serves overrides Clone() (returning a copy of its own class) and
//   Serve(); it may override BackgroundThread() and OnDisconnect().
//
// Threads and ownership
//   - The accept thread belongs to the listening object. Disconnect() on a listening object
//     closes the listener and ends the accept thread; the connections being served go on
//     until they end by themselves (a server that closes and listens again does not cut its
//     clients off). StopServing() (and the destructor) also wakes every connection still
//     open, of this listen and earlier ones (shutdown), and waits until their procedures
//     have ended. A UDP server's reader ends with Disconnect().
//   - A connection copy is owned by its connection procedure and destroyed by it. Connection
//     threads are detached: a stop waits until every procedure has counted itself out, never
//     for hundreds of threads to be joined one by one, so the program's end waits on no client.
//   - The program's end is bounded by the procedures' count, never by the threads' own exits.
//     A thread that exits gives its stack back to the C library, which serialises every such
//     exit on one lock and the address space's lock (about a millisecond each under load); in
//     a crowd of thousands that held every other thread of the process, and the end, for
//     seconds after the last procedure had counted out. So once the process is ending
//     (SetProcessEnding, which the program calls before it stops its servers), a connection
//     thread that has counted itself out waits, holding nothing, until the process's exit
//     ends it with the rest. States of a connection thread: serving -> counted out -> exited,
//     or, while the process is ending, counted out -> parked (until the exit, or until
//     SetProcessEnding(false) lets it exit). Every stop still waits for the count, so nothing a
//     connection was doing (a job being stored) is cut short. Test: scripts/crowd-soak (the
//     end within 2 s of SIGTERM in crowds of up to 3600 connections on the RIP ports),
//     socket_test (connection threads of a stop while the process ends are parked, and
//     exit once let go).
//   - BackgroundThread() runs once at a time in the process, on a dedicated Clone() of the
//     first listening object that asks for it, owned by that server: Disconnect() asks it to
//     end (StopBackground on the copy), joins it and destroys the copy; a server that starts
//     listening afterwards may start it again.
//   - A socket object is used by one thread at a time; the class has no lock of its own.
//
// Sharing a server between its clients: limits and time-outs, never a ranking
//   Invariant: a newcomer from an address under its cap is served while the total is under its
//   cap, and a connection ends only by its own time-out, its own error, its client, or the
//   program's end. No connection is ever ended to make room for another.
//   States of a connection: refused (never served) -> open (its procedure runs) -> gone.
//   - The counts belong to the port, not to one listening object: every listen of a port (a
//     listener made again by a boot cycle included) shares one count per address and one total
//     with the connections of earlier listens that still live (each listen's state holds the
//     port's counts; the process's table of ports holds them weakly, so a port nothing holds
//     any more starts afresh).
//   - Accept: a newcomer whose address already holds SetAddressLimit() open connections of
//     the port (a parameter of each port: 16 on the web port, 4 on each RIP port), or that finds
//     the port's total cap open in all, is refused at once: the server's refusal (SetRefusal: an
//     HTTP 503 with Retry-After on the web port) or a reset when it has none. A refusal is said
//     in the log once per address and minute. Otherwise it is open. A connection counts against
//     its address and the total until its procedure returns (its answer sent, or its time-out).
//   - The total cap follows the process's own limits: the program raises its soft open-file
//     limit to the hard one at start; each port's total cap is kMaxConnections (4096), or less
//     when the limit, less a reserve for the store, the logs and the links, shared by the ports
//     listening and two descriptors to a connection, is smaller (said at start). A newcomer
//     that finds no descriptor even so is still answered: a spare descriptor is given up for it
//     to be accepted and refused, then taken again (said in the log at most once a minute).
//   - Open -> gone only by: its own time-out or minimum rate (the request head; a body, at a
//     minimum rate over every window of the head's time, so no credit is saved; a command on a
//     RIP port; an idle keep-alive; a forward's connect and answer, within the connection's forward budget; an event stream ends when
//     its client stops reading, by the send time-out), its own error, its client closing, or
//     the server's stop (StopServing, the program's end). Each open connection runs on a
//     thread of its own with a small stack, so the total cap costs address space, not memory.
//   - Memory is bounded by a budget of buffered body bytes (ZRFhttprequest), not by the number
//     of connections: a body that would pass the budget waits, its connection not read,
//     until room is free or the server stops; it is not refused. Test: http_server_e2e_test
//     (two bodies that fill it, sent fast and stopped one byte short of their end, give it back
//     within a window: another client's POST waiting for room is answered).
//   - The log (ZRFlog): the lines a client's requests cause of themselves (missing resources,
//     refusals, its own errors) are bounded per address and in all, the rest counted; the
//     records of what was done (parameter changes) are never bounded nor folded; failed
//     log-ins, which anybody can cause from many addresses, are bounded only all together.
//   - The listen queue: a newcomer waits in it only behind connections whose clients are still
//     there. A port made for bursts lets thousands wait to be accepted (SetListenBacklog: 4096
//     on the web port); clients that connect and leave again faster than a loaded server
//     accepts would fill it with connections nobody waits for, each costing the accept thread
//     a copy, a log line and a thread, while a newcomer behind them waits seconds. So right
//     after accept, before anything is counted or logged, the accept thread looks without
//     waiting (a peek of one byte): a connection with no byte waiting whose client has closed
//     it (end of stream) or reset it is closed at once, unserved: no thread, never counted
//     against its address nor the total cap, no line of its own in the log (their count is
//     said at most once a minute, and once more at the accept thread's end). A connection with
//     bytes waiting is served as any other, even when its client closed its sending side after
//     its request (it may still read the answer); so is one whose client is there and silent.
//     States of an accepted connection: queued -> looked at -> gone (closed unserved) or
//     counted (then refused or open, as above).
//     Paths that meet the rule: the caps (a gone connection is never counted, so it neither
//     refuses a newcomer); a request sent and half-closed (bytes
//     waiting: served, its answer sent); the stop and SIGTERM (a gone connection holds
//     nothing a stop waits for; the accept loop still ends on the closed listener).
//     Tests: web_crowd_e2e_test (the program held while thousands of clients connect and
//     leave, then fresh visitors queued behind them: every one served within its wait, none
//     of the gone ones taken up, and SIGTERM ends it), socket_test (with the accept thread
//     held, gone connections from one address queued ahead of a request half-closed and of a
//     newcomer from that address under a small cap: only those two are served, both
//     answered).
//     A limit: connections that carry a request are served in the order they came, whether
//     or not their clients are still there to read the answer (a request followed by the end
//     of its sending side looks the same either way). A crowd of many addresses that queues
//     requests faster than the server starts their threads makes a newcomer wait its turn
//     behind them, at most the queue's depth at the server's accept rate: a fraction of a
//     second in the program's own build, some seconds in a build slowed by a sanitizer.
//   - The accept thread never touches the listening object: it clones a prototype taken at
//     Listen, owned by the server's state; the object's end (Disconnect, StopServing, the
//     destructor, whoever owns the object) stops and joins the accept thread before it goes.
//   Tests (from outside, the real program, crowds from many 127.x.y.z addresses):
//   web_crowd_e2e_test (256 addresses x one slow body; forwards to a silent address; a visitor
//   with its stream beside 255 one-stream addresses; a fresh visitor in a stream crowd;
//   failed log-ins through a flood; parameter changes after floods of page loads, from the
//   administrator's address and from 12 others; Connection: close and HTTP/1.0; HTTP/1.0
//   requests half-closed at their address's cap answered whole, the 17th refused; 64 addresses
//   x 16 idle under an open-file limit of 1024: a RIP's job stored, a visitor answered),
//   hostile_process_e2e_test (256 one-byte control connections from one address; status
//   requests on a silent controller; an address's cap held across a controller restart),
//   socket_test (cap per address, total cap, refusal, a connection counted until its procedure
//   returns, no descriptor free, the accept thread's end), scripts/crowd-soak (random crowd
//   shapes, the invariant checked after every trial).
//
// Linux notes: -1 is "no socket"; shutdown() comes before close() so blocked accept and recv
// calls wake; listeners use SO_REUSEADDR; sends use MSG_NOSIGNAL.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The abstract root of the serving objects: a virtual destructor and Clone().
class ZRFclonable {
  public:
    virtual ~ZRFclonable() = default;
    // Returns a new heap copy of the object; the caller owns it.
    virtual ZRFclonable* Clone() const = 0;
};

// Peer address of the UDP calls: an IPv4 socket address and its length (16).
struct ZRFsocketAddress {
    sockaddr_in addr{};
    int32_t length = sizeof(sockaddr_in);
};

class ZRFsocket : public ZRFclonable {
  public:
    static constexpr int kNoSocket = -1;
    static constexpr int kNameSize = 32;  // name buffer, at most 31 characters
    static constexpr int kListenBacklog = 5;
    // Pause between two connect attempts, so a refused peer does not turn into a busy loop.
    static constexpr int kConnectRetryPauseMs = 200;
    // Open connections per port, from all addresses together: far above what a site's
    // clients need, so that filling it takes thousands of addresses. Further clients are
    // refused at once (see SetRefusal). Lower when the open-file limit asks (PortCap).
    static constexpr int kMaxConnections = 4096;
    // Descriptors of the open-file limit left out of the ports' share: the store's files, the
    // logs, the links to the controller and the listeners themselves.
    static constexpr int kReservedFiles = 256;
    // Stack of a connection's thread: the total cap costs address space, not memory.
    static constexpr size_t kConnectionStack = 1 << 20;

    ZRFsocket();
    // Copies name, connected flag and log channel; the copy holds no socket and no buffers.
    ZRFsocket(const ZRFsocket& other);
    ZRFsocket& operator=(const ZRFsocket& other);
    ~ZRFsocket() override;

    // -- virtual operations, in this order --
    ZRFsocket* Clone() const override;
    // Runs on a thread of its own, one at a time in the process (see Listen).
    virtual void BackgroundThread() {}
    // Handles one accepted TCP connection, or the UDP socket, until it returns.
    virtual void Serve(ZRFsocket* connection) {}
    // Called on the connection copy right after Serve returns, before the socket is closed.
    virtual void OnDisconnect(ZRFsocket* connection) {}
    // Called from the stopping server's thread: makes a running BackgroundThread return soon.
    virtual void StopBackground() {}

    // Client link. timeoutSeconds 0 retries for ever. address is a dotted IPv4 text.
    bool Connect(const char* name, const char* address, int port, int timeoutSeconds, bool registerChannel);
    // TCP server on any local address. Port 0 picks a free port (see LocalPort).
    bool Listen(const char* name, int port, bool threadPerConnection, bool backgroundOnce,
                bool registerChannel);
    // Address the next Listen binds (host byte order); any local address by default.
    void SetListenAddress(uint32_t address) { m_listenAddress = address; }
    // Connections the next Listen lets wait to be accepted; kListenBacklog by default.
    void SetListenBacklog(int backlog) { m_listenBacklog = backlog; }
    // Before Listen: connections one client address may hold open at once on this port;
    // a newcomer beyond it is refused at once. 0 (the default): only the port's cap bounds.
    void SetAddressLimit(int limit) { m_addressLimit = limit > 0 ? limit : 0; }
    int AddressLimit() const { return m_addressLimit; }
    // Before Listen: what a refused newcomer is sent before its connection is closed (for
    // example an HTTP 503 with Retry-After); empty (the default): it is reset.
    void SetRefusal(std::string text) { m_refusal = std::move(text); }
    // Before Listen: a stop of the server ends its connections by their receiving side only,
    // so that nothing is sent to a client that the connection has not decided to send (the
    // client tells a finished exchange from a failed one by how the connection ends).
    void SetEndConnectionsByReadSide(bool on) { m_endByReadSide = on; }
    // A connection of a server: whether the server is being stopped.
    bool ServerStopping() const;
    // The process is ending: from now on a connection thread that has counted itself out
    // waits for the process's exit instead of exiting (see the note). false lets the waiting
    // ones exit.
    static void SetProcessEnding(bool ending);
    // Connection threads waiting so.
    static int ParkedThreads();
    // The program's start: raises the soft open-file limit to the hard one.
    static void RaiseOpenFileLimit();
    // Open connections each port takes in all: kMaxConnections, or less when the open-file
    // limit (less kReservedFiles, shared by the ports listening, two descriptors to a
    // connection: its own and a link it may hold) is smaller. *limit gets that open-file limit.
    static int PortCap(int* limit = nullptr);
    // UDP server: Serve runs on a copy that shares the socket, on a thread of its own.
    bool OpenUdp(const char* name, int port, bool registerChannel);

    // Flushes buffered sending, closes the socket, logs "Disconnected". On a listening
    // object also stops the accept thread; its open connections go on (see StopServing).
    void Disconnect();
    // On a server: Disconnect() when still listening, then ends every connection it still
    // serves and waits until their procedures have returned. A serving subclass calls it in
    // its own destructor, before its part is gone.
    void StopServing();
    // As StopServing, waiting for the connections only until the deadline: false when some
    // still run then (they were woken; a later stop waits for them again). Shut-down bounds
    // its wait so.
    bool StopServing(std::chrono::steady_clock::time_point deadline);
    bool IsConnected() const { return m_connected; }

    // Bytes read; 0 on a receive time-out with nothing read in this call; -1 on error or
    // when the peer closed or reset the connection. A time-out after a partial read
    // returns the bytes read so far (unbuffered) or keeps them for the next call (buffered).
    int Receive(void* buffer, int length, bool waitForAll);
    int ReceiveFrom(ZRFsocketAddress* peer, void* buffer, int size);
    // Bytes sent or buffered, -1 on failure. length 0 sends the text up to its zero.
    // data == nullptr is a flush in buffered mode (returns length) and sends nothing else.
    int Send(const void* data, int length);
    // Sends the low size bytes (1, 2 or 4) of value, least significant first.
    int SendValue(uint32_t value, int size);
    int SendTo(const ZRFsocketAddress* peer, const void* data, int length);

    // Bounds the total time of the receives from now on: once it has passed, Receive reports
    // a time-out. 0 removes the bound. The socket's per-receive time-out applies as well.
    void SetReceiveDeadline(int milliseconds);
    // On a server's connection: true once the server's stop has ended it (its socket is shut
    // down; what its client sent before may still be in the receive buffer and must not be
    // acted on).
    bool Ended() const;
    // On a server's connection: `link`, a socket this connection connects out with, ends with
    // it. Once the server's stop has ended the connection (or when it ends later), the link's Connect fails
    // at once and its connected socket is shut down, so a wait for another server never holds the server's
    // stop. The link must be closed before the connection ends.
    void Tie(ZRFsocket* link);

    int SetReceiveTimeout(int milliseconds);
    // Bounds the time a send waits while the peer takes no data (counted from the last byte
    // it took, across the partial sends of one buffer); 0 waits for ever.
    int SetSendTimeout(int milliseconds);
    void SetReceiveBuffer(int size);
    void EnableOverlappedSend(uint32_t size);
    // Buffered sending: whether a send of `length` bytes (0: a flush) would wait for the buffer
    // still going out, once it has waited up to `milliseconds` for it (false at once when it
    // would not, or when sending is not buffered). A failed buffer is not in flight: the send
    // reports the failure. Called by the thread that sends.
    bool SendWouldWait(int length, int milliseconds);
    // Bytes of this connection the system has taken for sending (written into its send queue),
    // buffered sends included once they are written; any thread may read it. With the send
    // queue's length (SIOCOUTQ, read after it) it gives a lower bound of what the peer has
    // acknowledged.
    uint64_t BytesWritten() const { return m_bytesWritten.load(); }

    // Forgets handle, connected flag, log channel, receive and send state without closing
    // the socket.
    void Reset();

    // -- helpers for servers and tests --
    int Handle() const { return m_socket; }
    // The connected peer's address as text (IPv4 or IPv6); empty when there is none.
    std::string PeerAddress() const;
    // On a server's connection: its client's IPv4 address (network byte order).
    uint32_t PeerIPv4() const { return m_peerAddress; }
    // True on an object whose Listen or OpenUdp succeeded and that was not disconnected.
    bool IsServer() const;
    // Takes ownership of an open descriptor (an accepted connection).
    void Attach(int fd);
    // On a listening object: its connections whose procedures are running (those of earlier
    // listens that still go on included).
    int ConnectionCount() const;
    // Port the socket is bound to (after Listen or OpenUdp with port 0), 0 when none.
    int LocalPort() const;
    const char* Name() const { return m_name; }
    int LogChannel() const { return m_logChannel; }
    void SetLogChannel(int channel) { m_logChannel = channel; }
    // Switches TCP keep-alive on; false when the option cannot be set.
    bool EnableKeepAlive();

    struct ServerState;  // shared between a listening object and its connections
    struct PortCounts;   // shared by every listen of a port and their connections
    class AsyncSender;   // the double-buffered send in flight

  protected:
    // Logs a line on the socket's channel, only when it has one.
    void Log(const char* format, ...) const __attribute__((format(printf, 2, 3)));

  private:
    // Runs on the server's state only (never on the listening object, which may be going):
    // connections are copies of the prototype taken at Listen.
    static void AcceptThread(std::shared_ptr<ServerState> state);
    // Caller holds the port's counts' mutex: refuses the newcomer (refusal text or reset),
    // said once per address and minute; `limit` is the cap it met.
    static void RefuseLocked(ServerState& state, int fd, uint32_t address, int limit, const char* why);
    // On a link: notes its socket with the connection it is tied to (kNoSocket: none any
    // more); false when that connection has ended (then the socket must not be used).
    bool NoteTiedSocket(int fd);
    // Wakes the connections of one listen (or the UDP reader) and waits until they are gone,
    // or until the deadline (false: some still run).
    static bool EndConnections(
        const std::shared_ptr<ServerState>& state,
        std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
    // Runs on a detached connection thread of the server's, or inline on the accept thread.
    static void RunConnection(ZRFsocket* copy, std::shared_ptr<ServerState> state);
    void CloseHandle();
    int ReceiveUnbuffered(char* out, int length, bool waitForAll);
    // One read into the parts: recvmsg's result, or kDeadlinePassed.
    static constexpr ssize_t kDeadlinePassed = -2;
    ssize_t ReadSome(struct iovec* parts, int count);
    // false when the receive deadline passes before data arrives.
    bool WaitBeforeDeadline();
    int ReceiveBuffered(char* out, int length);
    int SendUnbuffered(const char* data, int length);
    int SendBuffered(const char* data, int length);
    int SwitchSendBuffers();
    void FreeBuffers();

    int m_socket = kNoSocket;
    bool m_connected = false;
    int32_t m_logChannel = 0;
    char m_name[kNameSize] = {};
    bool m_threadPerConnection = false;
    bool m_backgroundOnce = false;
    uint32_t m_listenAddress = INADDR_ANY;
    std::atomic<int> m_listenPort{0};  // a TCP listener's port while it listens
    int m_listenBacklog = kListenBacklog;
    bool m_endByReadSide = false;
    uint32_t m_peerAddress = 0;  // on a server's connection: its client's IPv4 address
    int m_addressLimit = 0;
    std::string m_refusal;

    std::chrono::steady_clock::time_point m_receiveDeadline{};
    std::atomic<uint64_t> m_bytesWritten{0};
    int32_t m_receivePosition = 0;
    int32_t m_receiveCount = 0;
    int32_t m_receiveSize = 0;
    std::unique_ptr<char[]> m_receiveBuffer;

    struct SendBuffer {
        uint32_t used = 0;
        std::unique_ptr<char[]> data;
    };
    std::unique_ptr<AsyncSender> m_sender;
    SendBuffer m_sendBuffers[2];
    uint32_t m_sendCapacity = 0;
    uint32_t m_sendIndex = 0;
    int m_sendTimeoutMs = 0;  // see SetSendTimeout; belongs to the open socket

    std::shared_ptr<ServerState> m_server;  // set on listening objects and their connections
    // On a server object: earlier listens whose connections may still be served.
    std::vector<std::shared_ptr<ServerState>> m_finishing;
    // On a connection: the socket of its tied link (guarded by the server state's mutex).
    int m_tiedSocket = kNoSocket;
    int m_serverKey = kNoSocket;  // on a server's connection: its key in the server's table
    // On a link: the connection it is tied to, and that connection's server state.
    ZRFsocket* m_tiedTo = nullptr;
    std::shared_ptr<ServerState> m_tiedState;
};
