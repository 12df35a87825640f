// A stand-in for the network between the PC and a gateway board: it passes the command and the
// event connection through to a board and holds the board's command replies as a rule says
// (each for a chosen time, or for ever: the reply is then dropped). Held replies keep their
// order, as in one TCP stream. The board's replies are matched to the commands it was sent in
// order; the unanswered watchdog block (code 13) has none.
//
// Threads: one accept thread, two pumps per event connection, and per command connection one
// thread forwarding commands, one reading replies and one releasing them. Counters and the
// rule are guarded by one mutex.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace uzosim {

class ReplyProxy {
  public:
    static constexpr int kNever = -1;
    // How long to hold the reply to this command (ms), or kNever. index counts the replies
    // seen so far (from 0).
    using HoldRule = std::function<int(const std::array<uint8_t, 64>& command, int index)>;

    // Listens on address (on the ports given; 0: ports of its own) and connects to the board at
    // the same address.
    ReplyProxy(std::string address, uint16_t boardCommandPort, uint16_t boardEventPort,
               uint16_t commandPort = 0, uint16_t eventPort = 0);
    ~ReplyProxy();
    ReplyProxy(const ReplyProxy&) = delete;
    ReplyProxy& operator=(const ReplyProxy&) = delete;

    bool Start(std::string* error);
    void Stop();
    uint16_t CommandPort() const { return commandPort_; }
    uint16_t EventPort() const { return eventPort_; }
    void SetHold(HoldRule rule);
    // Closes (shuts down both ends of) the command or the event connections passed so far.
    void CloseCommandConnections();
    void CloseEventConnections();
    // While silent nothing passes either way and no connection is made (the ports refuse: across
    // a network that drops every packet none is ever made), as across such a network: the
    // connections are kept, and what waits passes once it speaks again. Returns once it is so.
    void SetSilent(bool silent);
    // Commands the rule names wait that many ms on their way to the board (those after them on
    // their connection behind them), as on a connection whose segment was lost and is sent
    // again; a connection the PC has reset meanwhile delivers none of them (what was never
    // acknowledged goes with the reset).
    void SetStall(std::function<int(const std::array<uint8_t, 64>& command)> rule);
    // After a silence, what the board sent on an event connection meanwhile passes on this many
    // ms later, as a segment lost and sent again on the board's retransmission timer (0: at once).
    void SetEventRetryMs(int ms) { eventRetryMs_ = ms; }
    // While held, the board's records wait on the event connections (that way only).
    void HoldEventRecords(bool hold) { eventRecordsHeld_ = hold; }
    // As a command connection is taken, 64 bytes that answer no command are sent on it when the
    // rule says so.
    void SetStray(std::function<bool()> rule);

    int Replies();  // replies read from the board
    int Dropped();  // replies never passed on

  private:
    struct Held {
        int64_t releaseMs;
        std::array<uint8_t, 64> bytes;
    };
    struct Pair {
        int pc = -1, board = -1;
        std::mutex m;
        std::condition_variable cv;
        std::deque<std::array<uint8_t, 64>> sent;  // commands waiting for their reply
        std::deque<Held> out;                      // replies waiting for their time
        int64_t lastRelease = 0;
        bool closed = false;
    };
    void AcceptLoop();
    void Commands(Pair* p);
    void Replies(Pair* p);
    void Release(Pair* p);
    void Pump(int from, int to, bool fromBoard);
    int Connect(uint16_t port);
    void Spawn(std::thread t);
    void Track(int fd);

    std::string address_;
    uint16_t boardCommandPort_, boardEventPort_;
    uint16_t commandPort_ = 0, eventPort_ = 0;
    int commandListen_ = -1, eventListen_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> silent_{false}, listenersClosed_{false};
    std::atomic<bool> eventRecordsHeld_{false};
    std::atomic<int> eventRetryMs_{0};
    std::thread acceptThread_;
    std::mutex mutex_;
    HoldRule rule_;
    std::function<bool()> stray_;
    std::function<int(const std::array<uint8_t, 64>&)> stall_;
    int replies_ = 0, dropped_ = 0;
    std::vector<int> fds_;
    std::vector<int> eventFds_;  // both ends of each event connection
    std::vector<std::thread> threads_;
    std::vector<std::unique_ptr<Pair>> pairs_;
};

}  // namespace uzosim
