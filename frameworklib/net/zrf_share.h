// ZRFshare: a link between two framework instances over TCP through which one side mirrors and
// changes the other's parameters, shared variables and panel items.
//
// Roles and threads
//   Server: StartServer(node) listens on port 51666 + node; every accepted connection is a
//   copy (Clone) that runs a sender thread (SendLoop) and, on the connection thread, the
//   receiver (ReceiveLoop). Client: StartClient starts the client thread, which connects,
//   starts the receiver thread, sends the link name, every registration and message 17, then
//   runs the sender until the link drops; with connect time-out 0 it connects again.
//
// Handles on the wire are never pointers. Each link keeps a table of the objects it exposes to
// its peer (the client: its registrations; the server: what the peer subscribed to); a handle
// is a 1-based index into that table and every handle received is checked against it (kind
// and range) before anything is touched. Remote handles the peer gave us are stored and sent
// back unchanged.
//
// Locks
//   - Subscriber lists: one process-wide mutex (ZRFshareSubscribers::Mutex), taken by the
//     receivers that add and remove links and by the notifiers that walk the lists; a link
//     leaves every list it joined before it is destroyed, so a notifier never sees a dead link.
//     Never held while a parameter's lock is taken (order: parameter -> subscribers -> ring).
//   - Per link: the ring mutex guards the ring and its counts; the semaphore (a counter with a
//     close flag) hands queued messages to the sender; the send mutex keeps the receiver's
//     direct replies and the sender's messages from interleaving on the socket.
//
// Queue: 128 entries of 128 bytes; a message is copied into its entry under the ring mutex.
// When 128 messages wait, the new message is dropped (error 904 is raised once per overrun);
// no unsent message is ever overwritten.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frameworklib/net/zrf_socket.h"

class ZRFparm;
class ZRFshare;
class ZRFshvar;

// The 24-byte header of every message (little-endian on the wire).
struct ZRFshareMessage {
    static constexpr int kSize = 24;
    uint8_t type = 0;
    uint8_t arg = 0;
    uint16_t length = 0;  // text bytes that follow (message 11)
    uint32_t reserved = 0;
    uint64_t handle = 0;
    uint64_t value = 0;

    void Write(uint8_t* out) const;
    static ZRFshareMessage Read(const uint8_t* in);
};

// Message types.
enum ZRFshareType : uint8_t {
    ZRF_SHARE_OK = 0,
    ZRF_SHARE_NAME = 1,
    ZRF_SHARE_SUB_VARIABLE = 2,
    ZRF_SHARE_VARIABLE_REPLY = 3,
    ZRF_SHARE_SUB_PARAMETER = 4,
    ZRF_SHARE_DESCRIPTION = 5,
    ZRF_SHARE_PARAMETER_REPLY = 6,
    ZRF_SHARE_SUB_ITEM = 7,
    ZRF_SHARE_ITEM_REPLY = 8,
    ZRF_SHARE_ERROR = 9,
    ZRF_SHARE_VALUE = 10,
    ZRF_SHARE_TEXT = 11,
    ZRF_SHARE_EVENT = 12,
    ZRF_SHARE_SYNCHRONISED = 17,
};

// Error codes of message 9 and of the error registry.
inline constexpr int ZRF_SHARE_ERR_FULL = 900;  // the object already has 8 subscribers
inline constexpr int ZRF_SHARE_ERR_NOT_FOUND = 901;
inline constexpr int ZRF_SHARE_ERR_TYPE = 902;
inline constexpr int ZRF_SHARE_ERR_ACCESS = 903;
inline constexpr int ZRF_SHARE_ERR_OVERRUN = 904;
inline constexpr int ZRF_SHARE_ERR_LOST = 905;

// Offsets in the 2080-byte payload of message 5 (a parameter's description).
struct ZRFshareDescription {
    static constexpr int kType = 0, kFormat = 1, kFormatSize = 47;
    static constexpr int kMin = 48, kDefault = 56, kMax = 64, kValue = 72;
    static constexpr int kDefaultText = 80, kDisplayText = 144, kRejected = 208, kTextSize = 64;
    static constexpr int kLabels = 272, kLabelsSize = 1808;

    static void Build(ZRFparm* parameter, uint8_t* payload);
    // Builds the mirror from a description; false when the peer's description is refused.
    static bool Apply(const uint8_t* payload, ZRFparm* mirror);
};

// The links that follow one object: 8 entries {link, remote handle}.
class ZRFshareSubscribers {
  public:
    static constexpr int kEntries = 8;
    struct Entry {
        ZRFshare* link = nullptr;  // null = free
        uint64_t handle = 0;
    };

    void Init();
    // False (nothing written) when all 8 entries are taken.
    bool Add(ZRFshare* link, uint64_t handle);
    // The first entry of that link becomes free.
    void Remove(ZRFshare* link);
    // Entries in use.
    int Count() const;
    // Queue message 11 / 10 / 12 to every synchronised link (every link when forced).
    void NotifyText(ZRFparm* parameter, bool force);
    void NotifyValue(ZRFshvar* variable, bool force);
    void NotifyEvent(int value);

    static std::mutex& Mutex();

    std::unique_ptr<Entry[]> table;  // made on the first Add
    uint8_t count = 0;               // positions used
    uint8_t free = 0;                // free positions below count
};

// A shared variable that is not a parameter.
class ZRFshvar {
  public:
    virtual ~ZRFshvar() = default;
    virtual void GetValue(uint8_t value[8]) = 0;
    virtual void SetValue(const uint8_t value[8]) = 0;
    // ZRFshare::PublishVariable hands name and flag here.
    virtual void PublishAs(const char* name, bool flag) = 0;
    // Enters the process-wide list of published variables (once) with its writable flag.
    void Publish(bool writable);

    ZRFshareSubscribers subscribers;
    std::string name;
    uint8_t attribute = 0;
    uint8_t type = 0;
    bool writable = false;
    bool published = false;
};

// Timing of the links; tests shorten it.
struct ZRFshareTiming {
    int lossWaitMs = 2000;        // pause after a link fails before it leaves the lists
    int sendWaitMs = 1000;        // the sender's wait for a queued message
    int frameDeadlineMs = 10000;  // a started message must arrive whole within this
};

class ZRFshare : public ZRFsocket {
  public:
    static constexpr int kBasePort = 51666;
    static constexpr int kRingEntries = 128;
    static constexpr int kEntrySize = 128;
    static constexpr int kPayloadSize = 2080;
    static constexpr int kLinkNameSize = 40;  // link and object names: at most 39 characters
    static constexpr int kTextSize = 100;     // message 11's text
    static constexpr int kMaxExposed = 1024;  // objects one server link exposes to its peer
    static constexpr int kPollMs = 250;       // receive poll while waiting for a message

    enum Kind : uint8_t { kParameter = 0, kVariable = 1, kItem = 2 };

    ZRFshare();
    ZRFshare(const ZRFshare& other);
    ~ZRFshare() override;

    ZRFshare* Clone() const override;
    void Serve(ZRFsocket* connection) override;

    // (51666 + node) modulo 65536.
    static int PortOf(int node);
    bool StartServer(int node);
    void StartClient(const char* linkName, int node, bool local, int connectTimeout);

    // Before StartClient.
    void SubscribeParameter(const char* name, ZRFparm* mirror, bool push);
    void SubscribeVariable(const char* name, ZRFshvar* variable, bool writable);
    void SubscribeItem(const char* name, int index, int arg);

    // Serving side.
    static void PublishParameter(const char* name, ZRFparm* parameter, bool push);
    static void PublishVariable(const char* name, ZRFshvar* variable, bool flag);
    static void PublishItem(const char* name, int index);
    static ZRFshvar* FindVariable(const char* name);
    static ZRFparm* FindParameter(const char* name);
    static int FindItem(const char* name);  // widget slot, -1 when not published

    // The subscribers of a widget slot (null outside the slots).
    static ZRFshareSubscribers* ItemSubscribers(int index);

    // One message to this link with a remote handle.
    void PushText(ZRFparm* parameter, uint64_t handle);
    void PushValue(ZRFshvar* variable, uint64_t handle);
    void PushEvent(uint64_t handle, int value);
    // Copies a whole message into the ring and wakes the sender; false (after error 904)
    // when 128 messages wait.
    bool QueueMessage(const void* bytes, int length);

    static void SetTiming(const ZRFshareTiming& timing);
    // Serves one peer on an already open stream descriptor (taken over) until it ends, as an
    // accepted connection would be served (tests and fuzzing).
    static void ServeStream(int fd);

    bool Synchronised() const { return m_synchronised.load(); }
    std::string LinkName() const;
    bool Running() const { return m_running.load(); }

  private:
    struct Registration {
        uint8_t kind;
        uint8_t arg;
        std::string name;
        void* object;  // ZRFparm* or ZRFshvar*
        int index;     // widget slot of an item
    };
    struct Exposed {
        uint8_t kind;
        void* object;
        int index;
    };
    class Semaphore {
      public:
        void Reset();
        void Release();
        // 1 signalled, 0 timed out, -1 closed.
        int Wait(int ms);
        void Close();

      private:
        std::mutex m_mutex;
        std::condition_variable m_cv;
        int m_count = 0;
        bool m_closed = false;
    };

    void ClientThread();
    void RunClient();
    void SendLoop();
    void ReceiveLoop();
    void ResetRing();
    bool Dispatch(const ZRFshareMessage& m, const uint8_t* payload, const char* text,
                  std::vector<ZRFshareSubscribers*>* joined);
    void AnswerVariable(const ZRFshareMessage& m, const uint8_t* payload,
                        std::vector<ZRFshareSubscribers*>* joined);
    void AnswerParameter(const ZRFshareMessage& m, const uint8_t* payload,
                         std::vector<ZRFshareSubscribers*>* joined);
    void AnswerItem(const ZRFshareMessage& m, const uint8_t* payload,
                    std::vector<ZRFshareSubscribers*>* joined);
    void Reply(uint8_t type, uint64_t handle, uint64_t value, const uint8_t* payload);
    bool SendDirect(const void* a, int lengthA, const void* b, int lengthB);
    // Reads exactly length bytes; started: a message has begun (its deadline runs).
    bool ReadFull(uint8_t* out, int length, bool started);
    uint64_t Expose(uint8_t kind, void* object, int index);
    const Exposed* Lookup(uint64_t handle, uint8_t kind) const;
    void LogLine(const char* format, ...) const __attribute__((format(printf, 2, 3)));

    std::atomic<bool> m_running{false};
    char m_linkName[kLinkNameSize] = {};
    mutable std::mutex m_nameMutex;
    bool m_serverSide = false;
    std::vector<Registration> m_registrations;
    int32_t m_node = 0;
    int32_t m_connectTimeout = 0;
    bool m_local = false;
    std::atomic<bool> m_synchronised{false};

    std::mutex m_ringMutex;
    Semaphore m_semaphore;
    uint8_t m_ring[kRingEntries][kEntrySize] = {};
    int32_t m_writeCount = 0, m_readCount = 0;
    bool m_overrun = false;  // error 904 raised since the last message that fitted

    std::mutex m_sendMutex;
    std::vector<Exposed> m_exposed;  // receiver thread only
    std::atomic<bool> m_stopping{false};
    std::mutex m_fdMutex;  // the client's connected descriptor, shut down by the destructor
    int m_liveFd = -1;
    std::thread m_clientThread;
    std::thread m_receiver;
    std::mutex m_waitMutex;
    std::condition_variable m_waitCv;
};
