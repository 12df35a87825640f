// DataReceiver: the server behind the RIP's job data port (TCP 9100).
//
// One connection carries one job as a stream of X frames ('X', letter, N = 1..255, N payload
// bytes; line data and preview pixels follow their frame raw). The server sends a 32-byte
// challenge and requires the RIP's 'A' answer (MD5 over the challenge and the handshake key)
// before anything else. It fills the job's header from the frames, creates the job's files at
// the first end of line, enters the job in the receiving queue, stores every line and, at the
// end of data, moves a complete job to the source queue and tells the panel. A work request
// ('W') puts an already stored image into the print flow; pass-through ('Q') relays the rest of
// the stream to the controller's data port.
//
// Every value taken from the stream is bounded before it sizes or indexes anything: channel
// 0..7, line length within the line buffer and the job's bytes per line, at most three 'G'
// levels, width and height through JobGeometryValid, preview through PreviewSizeValid.
//
// Threads: the listener is opened with a thread per connection; every connection is a Clone()
// with its own job and buffers. Connections share the two queues (locked) and the context. From
// the first line on, a socket connection's lines go through a small ring to a coder thread of
// its own, which stores them (ImageJob::WriteLines) in batches while the connection reads on;
// the connection waits for the ring to empty before anything else touches the job (other
// frames, the end of data, a failure).
//
// A connection reads and answers through a DataLink: the port's connections use their socket;
// ServeLink runs one connection over any other link (a fuzzer's, with the stream in memory).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "frameworklib/net/zrf_socket.h"
#include "printserver/rip/rip_context.h"

class ImageJob;

namespace rip {

// The byte stream of one data connection as the receiver uses it, and its way out to the
// controller's data port for pass-through.
class DataLink {
  public:
    virtual ~DataLink() = default;
    // Reads exactly length bytes: length; fewer (0 or more) on a time-out; -1 once the stream
    // ended or failed.
    virtual int Receive(void* buffer, int length) = 0;
    // Bytes sent, -1 on failure.
    virtual int Send(const void* data, int length) = 0;
    // The time-out of each read, and the bound on the total time of the reads from now on
    // (0: none); see ZRFsocket.
    virtual void SetReceiveTimeout(int milliseconds) = 0;
    virtual void SetReceiveDeadline(int milliseconds) = 0;
    // With abortive, the end of the link resets it instead of ending it normally.
    virtual void SetAbortiveClose(bool abortive) = 0;
    // Resets the link now.
    virtual void Reset() = 0;
    // True once the server shut the link down (it is closing).
    virtual bool ShutDown() = 0;
    // A link to the controller's data port (receive time-out set); nullptr when none was made.
    virtual std::unique_ptr<DataLink> ConnectController(const std::string& address, int port,
                                                        int timeoutSeconds, int receiveTimeoutMs) = 0;
    // True when lines are to be stored on a thread of their own while the next ones are read
    // (a socket); false stores each line on the reading thread as it completes (a link whose
    // bytes are all at hand gains nothing from the overlap).
    virtual bool StoreOnCoderThread() const { return true; }
};

}  // namespace rip

class DataReceiver : public ZRFsocket {
  public:
    static constexpr int kChannels = 8;
    // Byte 0 of a line buffer is the channel's flag; bytes 1.. hold at most this many line bytes.
    static constexpr int kLineBufferSize = 262144;
    static constexpr int kMaxLineBytes = kLineBufferSize - 1;
    static constexpr int kChallengeSize = 32;
    static constexpr int kAnswerSize = 16;
    static constexpr int kMaxNameLength = 120;        // 'J' and 'W'
    static constexpr int kMaxTextCommandLength = 39;  // 'U'
    static constexpr int kMaxLevels = 3;              // 'G' levels the header holds
    static constexpr int kMaxLevel = 4;
    static constexpr int kRelayBufferSize = 262144;  // pass-through chunks
    static constexpr int kBusyWaitMs = 100;
    // The operator's marks and open menus hold an ending job this long at most.
    static constexpr int kBusyWaitMaxMs = 10000;
    // Failed receptions kept in the receiving queue for the operator; older ones are dropped,
    // so a RIP that keeps failing cannot grow memory without bound.
    static constexpr int kMaxFailedReceptions = 16;
    static constexpr int kReceiveBufferSize = 65536;  // the connection's read-ahead
    // Lines received and not yet stored: the connection reads the next lines while a coder
    // thread of its own codes and writes the last ones, half a ring at a time. The ring holds
    // at most kLineRing lines and, for wide lines, as many as fit kLineRingBytes of line data
    // (at least 4).
    static constexpr int kLineRing = 32;
    static constexpr int kLineRingBytes = 8 << 20;

    // A stop of the server ends its connections by their receiving side: the RIP hears how its
    // job ended from the connection's own end (normal: stored; reset: not), never from the stop.
    DataReceiver() { SetEndConnectionsByReadSide(true); }
    DataReceiver(const DataReceiver& other);
    ~DataReceiver() override;

    DataReceiver* Clone() const override;
    void Serve(ZRFsocket* connection) override;
    // Runs one connection over link, on this thread at its own priority (a connection of the
    // port runs at the lowest), with the context set (SetContext).
    void ServeLink(rip::DataLink& link);

    // Must be set before Listen; copied into every connection.
    void SetContext(rip::RipContext* context) { m_context = context; }
    rip::RipContext* Context() const { return m_context; }

  private:
    void ForgetFailedReception();

    rip::RipContext* m_context = nullptr;
    std::shared_ptr<ImageJob> m_job;
};
