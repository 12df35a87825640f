#include "printserver/rip/data_receiver.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/clock.h"
#include "platform/os/thread.h"
#include "printserver/jobstore/image_job.h"
#include "printserver/jobstore/maintenance.h"
#include "printserver/jobstore/queue_dbase.h"
#include "printserver/jobstore/zeroed_pages.h"
#include "printserver/rip/challenge.h"

using rip::LogChannel;

namespace {

constexpr int kLowestPriority = 1;
constexpr int kFrameHeaderSize = 4;  // 'X', letter, N, first payload byte
constexpr int kMaxPayload = 255;
constexpr int kMaxPreviewRead = 1 << 20;  // pass-through previews are dropped in pieces of this size
constexpr int kDropPiece = 65536;         // line bytes past the job's line are dropped in pieces of this size

uint16_t U16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
int32_t I32(const uint8_t* p) {
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                                (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24));
}

// A connection of the port, or the pass-through link to the controller (which it owns).
class SocketLink : public rip::DataLink {
  public:
    explicit SocketLink(ZRFsocket& s) : s_(s) {}
    explicit SocketLink(std::unique_ptr<ZRFsocket> owned) : owned_(std::move(owned)), s_(*owned_) {}

    int Receive(void* buffer, int length) override { return s_.Receive(buffer, length, true); }
    int Send(const void* data, int length) override { return s_.Send(data, length); }
    void SetReceiveTimeout(int milliseconds) override { s_.SetReceiveTimeout(milliseconds); }
    void SetReceiveDeadline(int milliseconds) override { s_.SetReceiveDeadline(milliseconds); }
    // With `abortive`, a close of the connection (also the one the system makes when the
    // process dies) resets it instead of ending it normally, so the RIP can tell a job that was
    // not stored from one that was.
    void SetAbortiveClose(bool abortive) override {
        const linger l{abortive ? 1 : 0, 0};
        ::setsockopt(s_.Handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    // The connection stays open as a handle, closed later as usual.
    void Reset() override {
        sockaddr unspecified{};
        unspecified.sa_family = AF_UNSPEC;
        ::connect(s_.Handle(), &unspecified, sizeof unspecified);
    }
    bool ShutDown() override {
        if (s_.ServerStopping() || s_.Ended()) return true;
        pollfd p{s_.Handle(), 0, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLNVAL)) != 0;
    }
    std::unique_ptr<rip::DataLink> ConnectController(const std::string& address, int port, int timeoutSeconds,
                                                     int receiveTimeoutMs) override {
        auto pass = std::make_unique<ZRFsocket>();
        if (!pass->Connect("PassThrough", address.c_str(), port, timeoutSeconds, true)) return nullptr;
        pass->SetReceiveTimeout(receiveTimeoutMs);
        return std::make_unique<SocketLink>(std::move(pass));
    }

  private:
    std::unique_ptr<ZRFsocket> owned_;
    ZRFsocket& s_;
};

// One line as received: the 8 channel buffers (flag byte, then the line's bytes) and how far
// each holds non-zero bytes. The buffers come zeroed from the system, so pages never written
// cost neither memory nor a clearing.
struct LineSet {
    ZeroedPages pages;
    uint8_t* lines[DataReceiver::kChannels] = {};
    int32_t dirty[DataReceiver::kChannels] = {};  // bytes from here on are zero in the buffer

    bool Allocate() {
        if (!pages.Allocate(std::size_t{DataReceiver::kChannels} * DataReceiver::kLineBufferSize))
            return false;
        for (int c = 0; c < DataReceiver::kChannels; ++c)
            lines[c] = pages.data() + static_cast<std::size_t>(c) * DataReceiver::kLineBufferSize;
        return true;
    }
};

// Stores the received lines of one connection on a thread of its own, in order (or at once on
// the connection's thread, for a link that asks so). The connection fills a free set, hands it
// over (Put) and takes the next free one (Take); Drain waits until every handed set is stored.
// The two sides meet in batches, not per line: the coder sleeps until half the ring is filled
// (or the connection drains it) and stores all filled sets at once, so a wake-up on either side
// carries many lines.
class LineCoder {
  public:
    // onThread false: every handed set is stored at once, on the caller's thread, and one set
    // is all the ring needs.
    LineCoder(ImageJob& job, rip::RipContext& ctx, bool onThread)
        : job_(job), ctx_(ctx), onThread_(onThread) {}
    ~LineCoder() { Stop(); }

    // Makes up to `sets` line sets usable (the first for the header phase, the others once a
    // job's lines come, so an idle connection holds no more than one); false when not even
    // one could be had. Fewer sets only make the ring shorter.
    bool Allocate(int sets) {
        std::lock_guard<std::mutex> lock(mutex_);
        const int most = onThread_ ? DataReceiver::kLineRing : 1;
        for (; allocated_ < std::min(sets, most); ++allocated_) {
            if (!sets_[static_cast<std::size_t>(allocated_)].Allocate()) break;
            free_.push_back(allocated_);
        }
        batch_ = std::max(1, allocated_ / 2);
        return allocated_ > 0;
    }
    void Start() {
        if (onThread_) thread_ = std::thread([this] { Run(); });
    }
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    // The set the connection fills next; waits while every set is being stored.
    LineSet& Take() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (free_.empty()) {
            // Every set is filled: the coder must not wait for more.
            draining_ = true;
            wake_.notify_one();
            done_.wait(lock, [this] { return !free_.empty(); });
            draining_ = false;
        }
        current_ = free_.front();
        free_.pop_front();
        return sets_[static_cast<std::size_t>(current_)];
    }
    // The filled set goes to be stored.
    void Put() {
        if (!onThread_) {
            Store({current_});
            std::lock_guard<std::mutex> lock(mutex_);
            free_.push_back(current_);
            current_ = -1;
            return;
        }
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            filled_.push_back(current_);
            current_ = -1;
            wake = waiting_ && static_cast<int>(filled_.size()) >= batch_;
        }
        if (wake) wake_.notify_one();
    }
    void Drain() {
        std::unique_lock<std::mutex> lock(mutex_);
        draining_ = true;
        wake_.notify_one();
        done_.wait(lock, [this] { return filled_.empty() && !busy_; });
        draining_ = false;
    }
    // A line could not be written: the reception cannot complete any more.
    bool WriteFailed() const { return writeFailed_.load(); }

  private:
    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        std::vector<int> batch;
        for (;;) {
            waiting_ = true;
            wake_.wait(lock, [this] {
                return stop_ || static_cast<int>(filled_.size()) >= batch_ || (draining_ && !filled_.empty());
            });
            waiting_ = false;
            if (filled_.empty()) return;  // stopped with nothing left
            batch.assign(filled_.begin(), filled_.end());
            filled_.clear();
            busy_ = true;
            lock.unlock();
            Store(batch);
            lock.lock();
            busy_ = false;
            free_.insert(free_.end(), batch.begin(), batch.end());
            done_.notify_all();
        }
    }
    void Store(const std::vector<int>& batch) {
        ImageJob::LineChannels lines[DataReceiver::kLineRing];
        for (std::size_t i = 0; i < batch.size(); ++i)
            lines[i] = sets_[static_cast<std::size_t>(batch[i])].lines;
        const int32_t before = job_.linesWritten;
        const int count = static_cast<int>(batch.size());
        if (!job_.WriteLines(lines, count)) {
            if (job_.WriteFailed())
                writeFailed_.store(true);
            else if (before <= job_.header.height && job_.header.height < before + count)
                ctx_.Logf(LogChannel::Network, "XL: line beyond the image height %d", job_.header.height);
        }
        for (int i : batch)
            for (uint8_t* line : sets_[static_cast<std::size_t>(i)].lines) line[0] = 0;
    }

    ImageJob& job_;
    rip::RipContext& ctx_;
    const bool onThread_;
    std::array<LineSet, DataReceiver::kLineRing> sets_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::deque<int> free_, filled_;  // under mutex_
    int current_ = -1;               // the set the connection fills
    int allocated_ = 0;              // sets with buffers, under mutex_
    int batch_ = 1;                  // filled sets that wake the coder, under mutex_
    bool waiting_ = false;           // the coder sleeps, under mutex_
    bool draining_ = false;          // the connection waits for the coder, under mutex_
    bool busy_ = false;              // a batch is being stored, under mutex_
    bool stop_ = false;
    std::atomic<bool> writeFailed_{false};
    std::thread thread_;
};

// The state of one connection; lives for one call of Serve.
class Session {
  public:
    Session(rip::DataLink& link, rip::RipContext& ctx, std::shared_ptr<ImageJob> job)
        : link_(link),
          ctx_(ctx),
          jobRef_(std::move(job)),
          job_(*jobRef_),
          coder_(job_, ctx_, link.StoreOnCoderThread()) {}

    void Run();
    // The connection ends normally only when the job it carried is kept, or when it carried no
    // job of its own (work requests, a pass-through) and the RIP itself ended the stream; every
    // other end (a failure of the server or of the job, a time-out, a stop) is a reset, so a RIP
    // that writes its whole job before reading never takes a lost job for a stored one.
    bool EndsNormally() const { return stored_ || (endedByRip_ && (passThrough_ || !jobBegun_)); }

  private:
    enum class Step { Next, Stop };

    // Job state 4 with its operator message, the log line on the network channel.
    Step Fail(const char* message, const char* format, ...) __attribute__((format(printf, 3, 4)));
    Step ReadFailure(int result, const char* timeoutLog, const char* errorLog);

    Step Dispatch(char letter, int n);
    Step DispatchPassThrough(char letter, int n);
    Step Authenticate(int n);
    Step LineData(int n);
    Step EndOfLine();
    Step EndOfData(int n);
    Step Preview(bool keep);
    Step WorkRequest(int n);
    Step StartPassThrough();
    Step RelayFrame(int n);
    Step RelayLineData(int n);

    void CopyText(char* dst, size_t size, int n) {
        const size_t count = std::min(static_cast<size_t>(n), size - 1);
        std::memcpy(dst, payload_, count);
        dst[count] = 0;
    }

    rip::DataLink& link_;
    rip::RipContext& ctx_;
    std::shared_ptr<ImageJob> jobRef_;
    ImageJob& job_;
    LineCoder coder_;
    LineSet* set_ = nullptr;  // the line being received
    bool coding_ = false;     // the coder thread runs (from the first line on)

    uint8_t head_[kFrameHeaderSize] = {};
    uint8_t payload_[kMaxPayload + 1] = {};
    uint8_t challenge_[DataReceiver::kChallengeSize] = {};
    bool authenticated_ = false;
    bool filesCreated_ = false;
    bool ended_ = false;       // 'E' was handled
    bool stored_ = false;      // the job reached the source queue
    bool jobBegun_ = false;    // a frame of a job of its own arrived (not 'A', 'W', 'Q')
    bool endedByRip_ = false;  // the RIP closed the stream between frames, the server not stopping
    bool passThrough_ = false;
    std::unique_ptr<rip::DataLink> pass_;
    std::unique_ptr<uint8_t[]> relay_;
    std::unique_ptr<uint8_t[]> drop_;  // line bytes past the job's line size
    int32_t bytesPerLine_ = 0;
};

Session::Step Session::Fail(const char* message, const char* format, ...) {
    char text[200];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    ctx_.Log(LogChannel::Network, text);
    job_.SetMessage(message);  // before the state that shows it
    job_.state = kJobError;
    return Step::Stop;
}

Session::Step Session::ReadFailure(int result, const char* timeoutLog, const char* errorLog) {
    if (result < 0) return Fail("<Job aborted by RIP!>", "%s", errorLog);
    return Fail("<RIP connection timeout!>", "%s", timeoutLog);
}

void Session::Run() {
    const rip::Timeouts timeouts = ctx_.GetTimeouts();
    link_.SetReceiveTimeout(timeouts.headerMs);
    // Until its job is stored, the connection ends with a reset, whatever ends it: a normal end
    // tells the RIP that the job is in the source queue.
    link_.SetAbortiveClose(true);

    // Every frame (with its line or preview data) must arrive whole within the phase's
    // time-out, so a RIP that trickles bytes cannot hold the port.
    if (!rip::MakeChallenge(challenge_)) {
        Fail("<Command error!>", "DataReceiver challenge error");
    } else if (link_.Send(challenge_, sizeof challenge_) == static_cast<int>(sizeof challenge_)) {
        for (;;) {
            link_.SetReceiveDeadline(filesCreated_ ? timeouts.lineMs : timeouts.headerMs);
            const int r = link_.Receive(head_, kFrameHeaderSize);
            if (r < 0) {
                endedByRip_ = !link_.ShutDown();
                Fail("<Job aborted by RIP!>", "DataReceiver connection closed by RIP");
                break;
            }
            if (r < kFrameHeaderSize) {
                Fail("<RIP connection timeout!>", "DataReceiver read timeout");
                break;
            }
            if (head_[0] != 'X') {
                Fail("<Command error!>", "DataReceiver command error");
                break;
            }
            const char letter = static_cast<char>(head_[1]);
            // N = 0 is read as 1: every frame carries at least one payload byte.
            const int n = std::max<int>(head_[2], 1);
            std::memset(payload_, 0, sizeof payload_);
            payload_[0] = head_[3];
            if (n > 1) {
                const int got = link_.Receive(payload_ + 1, n - 1);
                if (got < n - 1) {
                    Fail("<Parameter error!>", "DataReceiver read error (%d), command %c%c%c", got, head_[0],
                         head_[1], head_[2]);
                    break;
                }
            }
            if (!authenticated_ && letter != 'A') {
                Fail("<Authentication error!>", "DataReceiver authentication missing, command %c", letter);
                break;
            }
            // Anything but line data waits until the lines before it are stored: the coder
            // thread is the only one touching the job meanwhile.
            if (coding_ && letter != 'D' && letter != 'L') coder_.Drain();
            if (!passThrough_ && letter != 'A' && letter != 'W' && letter != 'Q') jobBegun_ = true;
            const Step step = passThrough_ ? DispatchPassThrough(letter, n) : Dispatch(letter, n);
            if (step == Step::Stop) break;
        }
    } else {
        Fail("<Job aborted by RIP!>", "DataReceiver connection closed by RIP");
    }

    if (coding_) {
        coder_.Drain();
        coder_.Stop();
        coding_ = false;
    }
    if (filesCreated_ && !ended_) {
        // Failed in the line phase: the job cannot be completed any more, so its files go now
        // (closing it later could file a job whose stream failed after its last line). The
        // receiving entry keeps the job with its error for the operator.
        const std::string message = job_.Message();
        job_.linesWritten = job_.header.height + 1;
        job_.CloseFiles();
        job_.state = kJobError;
        job_.SetMessage(message.c_str());
    }
    if (EndsNormally()) link_.SetAbortiveClose(false);
    relay_.reset();
    pass_.reset();
    if (passThrough_) ctx_.Log(LogChannel::Network, "PassThrough ENDED!");
    ctx_.Log(LogChannel::Network, "DataReceiver ended");
}

Session::Step Session::Authenticate(int n) {
    if (n != DataReceiver::kAnswerSize)
        return Fail("<Parameter error!>", "DataReceiver authentication data len error");
    const auto expected = rip::AnswerChallenge(challenge_, ctx_.HandshakeKey());
    if (!rip::AnswersEqual(expected.data(), payload_))
        return Fail("<Authentication error!>", "DataReceiver authentication failed");
    authenticated_ = true;
    // The first line set, once; a repeated answer keeps the line being received. Its pages are
    // backed only as line data arrives: a client that only connects costs no more than its
    // connection.
    if (!set_) {
        if (!coder_.Allocate(1))
            return Fail("<Job aborted by RIP!>", "DataReceiver: no memory for the line buffers");
        set_ = &coder_.Take();
    }
    return Step::Next;
}

Session::Step Session::Dispatch(char letter, int n) {
    JobHeader& h = job_.header;
    const uint8_t* p = payload_;
    switch (letter) {
        case 'A':
            return Authenticate(n);
        case 'C':
            CopyText(h.text, sizeof h.text, n);
            break;
        case 'D':
            return LineData(n);
        case 'E':
            return EndOfData(n);
        case 'G':
            // The job's files, index and line size were made from the header at the first line.
            if (filesCreated_)
                return Fail("<Parameter error!>", "XG: dots per pixel changed after the first line");
            h.dotsPerPixel = p[0];
            if (n == p[0] + 1) {
                ctx_.Logf(LogChannel::Network, "XG: dpd=%d levels=%d,%d,%d", p[0], p[1], p[2], p[3]);
                // The header holds three levels; a longer list cannot be stored.
                if (p[0] > DataReceiver::kMaxLevels)
                    return Fail("<Parameter error!>", "XG: invalid parameters");
                for (int i = 0; i < p[0]; ++i) {
                    const uint8_t level = p[i + 1];
                    if (level == 0 || level > DataReceiver::kMaxLevel)
                        return Fail("<Parameter error!>", "XG: invalid parameters");
                    h.levels[i] = level;
                }
            } else {
                ctx_.Logf(LogChannel::Network, "XG: dpd=%d", p[0]);
            }
            break;
        case 'I':
            return Preview(true);
        case 'J':
            CopyText(h.name, sizeof h.name, std::min(n, DataReceiver::kMaxNameLength));
            ctx_.Logf(LogChannel::Network, "Receiving job: %.60s", h.name);
            break;
        case 'L':
            return EndOfLine();
        case 'N':
            h.copies = static_cast<int16_t>(U16(p));
            break;
        case 'O':
            h.originX = I32(p);
            h.originY = I32(p + 4);
            break;
        case 'P':
            h.modeByte0 = p[0];
            if (n > 1) h.direction = p[1];
            if (n > 2) h.modeLetter = static_cast<char>(p[2]);
            if (n > 3) h.modeByte3 = p[3];
            break;
        case 'Q':
            if (n == 1 && p[0] == 1) return StartPassThrough();
            break;
        case 'R':
            h.xResolution = static_cast<int16_t>(U16(p));
            h.yResolution = static_cast<int16_t>(U16(p + 2));
            break;
        case 'S':
            if (filesCreated_) return Fail("<Parameter error!>", "XS: size changed after the first line");
            h.width = I32(p);
            h.height = I32(p + 4);
            ctx_.Logf(LogChannel::Network, "Receiving job: w=%d, h=%d pixels", h.width, h.height);
            break;
        case 'T':
            h.repeatWidth = I32(p);
            h.repeatLength = I32(p + 4);
            h.stepX = I32(p + 8);
            h.stepY = I32(p + 12);
            break;
        case 'U':
            CopyText(h.textCommand, sizeof h.textCommand, std::min(n, DataReceiver::kMaxTextCommandLength));
            break;
        case 'W':
            return WorkRequest(n);
        default:
            break;  // letters without an entry: payload already read
    }
    return Step::Next;
}

Session::Step Session::LineData(int /*n*/) {
    const uint8_t* p = payload_;
    if (p[1] != 0) return Fail("<Invalid data compression!>", "XD: invalid parameters");
    const int c = p[0];
    const int32_t length = p[2] | (p[3] << 8) | (p[4] << 16);
    if (c >= DataReceiver::kChannels || length > DataReceiver::kMaxLineBytes)
        return Fail("<Parameter error!>", "XD: invalid parameters (channel %d, %d bytes)", c, length);
    if (bytesPerLine_ == 0) {
        // A mode matched by its letter brings its own dots per pixel, so the line size is fixed
        // with the mode the job will be stored with. Without a match the job fails at its first
        // end of line; its state and message are left for that.
        const uint8_t state = job_.state;
        const std::string message = job_.Message();
        if (!job_.MatchPrintMode()) {
            job_.state = state;
            job_.SetMessage(message.c_str());
        }
        const int64_t bpl = BytesPerLine(job_.header.width, job_.header.dotsPerPixel);
        if (bpl > DataReceiver::kMaxLineBytes)
            return Fail("<Invalid image size!>", "XD: line of %lld bytes too long",
                        static_cast<long long>(bpl));
        if (bpl > 0) bytesPerLine_ = static_cast<int32_t>(bpl);
    }
    // Only the line's own bytes are stored: once the job's line size is fixed, the bytes of a
    // longer line past it are read and dropped, so the ring's buffers hold no more than a line.
    uint8_t* line = set_->lines[c];
    line[0] = 1;
    const int32_t keep = filesCreated_ ? std::min(length, bytesPerLine_) : length;
    if (keep > 0) {
        const int r = link_.Receive(line + 1, keep);
        if (r < keep) return ReadFailure(r, "Dataport read line timeout", "DataPort read line error");
    }
    for (int32_t left = length - keep; left > 0;) {
        if (!drop_) drop_ = std::make_unique<uint8_t[]>(kDropPiece);
        const int part = std::min(left, kDropPiece);
        const int r = link_.Receive(drop_.get(), part);
        if (r < part) return ReadFailure(r, "Dataport read line timeout", "DataPort read line error");
        left -= part;
    }
    // Bytes after the received ones read as zero, so a RIP may drop trailing zero bytes.
    int32_t& dirty = set_->dirty[c];
    if (dirty > keep) std::memset(line + 1 + keep, 0, static_cast<size_t>(dirty - keep));
    dirty = keep;
    return Step::Next;
}

Session::Step Session::EndOfLine() {
    if (!filesCreated_) {
        if (!job_.CreateFiles()) {
            ctx_.Log(LogChannel::Network, "XL: create file error");
            return Step::Stop;
        }
        // The print mode matched by letter may change the dots per pixel the lines were read with.
        if (bytesPerLine_ != 0 && bytesPerLine_ != job_.bytesPerLine) {
            const int32_t received = bytesPerLine_;
            job_.CloseFiles();
            return Fail("<Print mode mismatch!>", "XL: %d bytes per line received, print mode has %d",
                        received, job_.bytesPerLine);
        }
        bytesPerLine_ = job_.bytesPerLine;
        filesCreated_ = true;
        ctx_.Log(LogChannel::Varnolt, "Network: receiving new job");
        QueueDbase& receiving = ctx_.ReceivingQueue();
        {
            std::lock_guard<QueueDbase> lock(receiving);
            receiving.AddImage(job_, false);
            if (QueueEntry* entry = receiving.Find(job_.storedName)) entry->job = jobRef_;
        }
        ctx_.PostCommand(rip::kIdQueuesChanged, 0);
        link_.SetReceiveTimeout(ctx_.GetTimeouts().lineMs);
        const int sets = DataReceiver::kLineRingBytes / (DataReceiver::kChannels * (bytesPerLine_ + 1));
        coder_.Allocate(std::clamp(sets, 4, DataReceiver::kLineRing));
        coder_.Start();
        coding_ = true;
    }
    // The job cannot be stored any more: the RIP hears it now, not after its last line.
    if (coder_.WriteFailed()) {
        coder_.Drain();
        return Fail("<Error writing data file!>", "XL: data file write error");
    }
    coder_.Put();
    set_ = &coder_.Take();
    return Step::Next;
}

Session::Step Session::EndOfData(int n) {
    // Queue indexes must not move under an operator who has rows marked or a menu open.
    // A server being closed (its connections shut down) does not wait.
    // The wait is bounded: an operator who leaves rows marked does not stall every RIP job (the
    // views find their rows by stored name, so a queue that changes meanwhile is safe).
    for (int waited = 0; waited < DataReceiver::kBusyWaitMaxMs && ctx_.SourceViewBusy() && !link_.ShutDown();
         waited += DataReceiver::kBusyWaitMs)
        platform::sleep_ms(DataReceiver::kBusyWaitMs);
    if (n > 1) job_.header.endFlags = payload_[1];
    ended_ = true;

    int command = 0;
    int index = -1;
    const std::string name = job_.storedName;
    QueueDbase& receiving = ctx_.ReceivingQueue();
    QueueDbase& source = ctx_.SourceQueue();
    if (filesCreated_) {
        job_.CloseFiles();
        if (job_.state == kJobComplete) {
            const uint8_t flags = job_.header.endFlags;
            if (flags & kJobFlagAddToLayout)
                command = (flags & kJobFlagAddToOutput) ? rip::kIdAddImageAndPrint : rip::kIdAddImageToLayout;
            else if (flags & kJobFlagAddToOutput)
                command = rip::kIdAddImageToQueue;
        }
        {
            std::lock_guard<QueueDbase> lock(receiving);
            if (QueueEntry* entry = receiving.Find(name)) {
                entry->SetSizeMb(job_.size);
                // The entry shows what the stored info file holds, end flags included.
                if (job_.state == kJobComplete) entry->SetHeader(job_.header);
                // A layout the RIP asks to be queued is owed from the moment the RIP hears the
                // job was stored: Source.db carries the command until the panel has done it,
                // and the next start does it when a stop came first.
                if (command == rip::kIdAddImageAndPrint || command == rip::kIdAddImageToQueue) {
                    entry->SetPendingCommand(static_cast<uint8_t>(command));
                    entry->SetRequestMark(NewRequestMark());
                }
                receiving.SetTotalSize(receiving.TotalSize() + job_.size);
            }
        }
        bool saved = false;
        if (job_.state == kJobComplete) {
            // Invariant: the RIP hears that a job was stored (a normal end of the connection)
            // from the instant Source.db's file holds it (nothing but the socket option lies
            // between the rename and the change of the end); a job it is told failed is not kept, so
            // neither a resend nor the next start's filing back stores it twice. Both queues
            // stay locked until a job that failed to be saved is out again, so no other save
            // writes it meanwhile.
            // The connection's end turns normal the moment Source.db's new file takes its
            // name, before anything else can stop the program: from then on the job is kept,
            // even when the folder's sync that follows fails (the queue's save is retried).
            QueueLockPair locks(receiving, source);
            bool renamed = false;
            source.SetAfterRename([&] {
                renamed = true;
                link_.SetAbortiveClose(false);
            });
            receiving.MoveByName(name, source, true, &saved);
            source.SetAfterRename(nullptr);
            saved = saved || renamed;
            if (!saved) {
                const int32_t i = source.IndexOf(name);
                if (i >= 0) source.Remove(i, false);
                DeleteImageFiles(name.c_str());
            }
        }
        if (job_.state == kJobComplete && !saved) {
            command = 0;
            Fail("<Error saving queue file!>", "XE: %s not stored, %s could not be saved", name.c_str(),
                 source.Name());
        } else if (job_.state == kJobComplete) {
            stored_ = true;
            if (command) index = source.IndexOf(name);
        } else if (job_.linesWritten != job_.header.height) {
            // Lines missing (or beyond the height): the job was not stored and leaves no entry.
            std::lock_guard<QueueDbase> lock(receiving);
            const int32_t i = receiving.IndexOf(name);
            if (i >= 0) receiving.Remove(i, false);
        }
        // Otherwise the files could not be completed: the entry stays with the job's error.
    }
    CheckSourceDb(source);
    ctx_.PostCommand(rip::kIdQueuesChanged, 0);
    if (command) {
        const char* what = command == rip::kIdAddImageToLayout  ? "Add to layout"
                           : command == rip::kIdAddImageToQueue ? "Add to queue"
                                                                : "Add to layout then to queue";
        ctx_.Logf(LogChannel::Network, "XE: auto command %s (imageIndex=%d)", what, index);
        ctx_.PostImageCommand(command, index, name);
    }
    ctx_.Log(LogChannel::Network, "XE: end of data");
    return Step::Stop;
}

Session::Step Session::Preview(bool keep) {
    const int w = U16(payload_);
    const int h = U16(payload_ + 2);
    const int64_t bytes = static_cast<int64_t>(w) * h * 3;
    if (keep) {
        // A preview without area (one side 0) is no preview: the job gets the default one.
        if (w == 0 || h == 0) {
            job_.header.previewWidth = job_.header.previewHeight = 0;
            job_.preview.clear();
            return Step::Next;
        }
        if (!PreviewSizeValid(w, h))
            return Fail("<Receiving preview error!>", "XI: invalid size %dx%d", w, h);
        std::vector<uint8_t> rgb(static_cast<size_t>(bytes));
        if (bytes > 0 && link_.Receive(rgb.data(), static_cast<int>(bytes)) < bytes)
            return Fail("<Receiving preview error!>", "XI: read error");
        if (!job_.SetPreview(w, h, rgb.data(), rgb.size()))
            return Fail("<Receiving preview error!>", "XI: invalid size %dx%d", w, h);
        return Step::Next;
    }
    // Pass-through: the pixels are read and dropped.
    for (int64_t left = bytes; left > 0;) {
        const int chunk = static_cast<int>(std::min<int64_t>(left, kMaxPreviewRead));
        const int part = std::min(chunk, DataReceiver::kRelayBufferSize);
        if (link_.Receive(relay_.get(), part) < part)
            return Fail("<Receiving preview error!>", "XI: read error");
        left -= part;
    }
    return Step::Next;
}

Session::Step Session::WorkRequest(int n) {
    char name[DataReceiver::kMaxNameLength + 1];
    const int length = std::min(n, DataReceiver::kMaxNameLength);
    CopyText(name, sizeof name, length);
    const std::string_view wanted(name, std::strlen(name));
    // Compared over the received length, as far as the received name goes: a stored name that
    // begins with it matches ("job-3" finds "job-3-6b1e0435b96"); a name ended early by a zero
    // inside the payload must match whole.
    const bool whole = wanted.size() < static_cast<size_t>(length);
    ctx_.Logf(LogChannel::Network, "Request to send work: %.60s", name);
    QueueDbase& source = ctx_.SourceQueue();
    int found = -1;
    bool saved = false;
    bool owed = false;
    std::string storedName;
    {
        std::lock_guard<QueueDbase> lock(source);
        const int32_t count = source.Count();
        for (int32_t i = 0; i < count; ++i) {
            QueueEntry* e = source.Entry(i);
            const auto bytes = e->HeaderBytes();
            const char* jobName = reinterpret_cast<const char*>(bytes.data());
            const std::string_view stored(jobName, strnlen(jobName, kJobNameSize));
            if (whole ? stored == wanted : stored.starts_with(wanted)) {
                found = i;
                storedName = std::string(e->Name());
                // Source.db holds one owed request per image: while one is owed, the RIP is
                // refused a further one, so every request it was answered 1 for is carried out
                // once, also across a stop.
                if (e->PendingCommand() != 0) {
                    owed = true;
                    break;
                }
                // The print the RIP is answered 1 for is owed from then on: Source.db carries
                // it, with a mark of its own, until the panel has queued the layout made for
                // it (or the next start does). A failed save leaves what was owed before.
                const uint8_t command = e->PendingCommand();
                const uint64_t mark = e->RequestMark();
                e->SetPendingCommand(rip::kIdAddImageAndPrint);
                e->SetRequestMark(NewRequestMark());
                saved = source.Save(-1);
                if (!saved) {
                    e->SetPendingCommand(command);
                    e->SetRequestMark(mark);
                }
                break;
            }
        }
    }
    uint8_t reply = 0;
    if (owed) {
        ctx_.Logf(LogChannel::Network, "image file %.60s still has a layout to be queued; not printed again",
                  name);
    } else if (found >= 0 && !saved) {
        ctx_.Logf(LogChannel::Network, "image file %.60s found, but %s could not be saved; not printed", name,
                  source.Name());
    } else if (found >= 0) {
        ctx_.PostImageCommand(rip::kIdAddImageAndPrint, found, storedName);
        reply = 1;
    } else {
        ctx_.Logf(LogChannel::Network, "image file %.60s is not in current database", name);
    }
    link_.Send(&reply, 1);
    return Step::Next;
}

Session::Step Session::StartPassThrough() {
    if (passThrough_) return Step::Next;
    passThrough_ = true;
    ctx_.Log(LogChannel::Network, "PassThrough ENABLED!");
    // Always written before it is read: no need to clear it.
    relay_ = std::make_unique_for_overwrite<uint8_t[]>(DataReceiver::kRelayBufferSize);
    const rip::Timeouts timeouts = ctx_.GetTimeouts();
    pass_ = link_.ConnectController(ctx_.ControllerAddress(), ctx_.PortBase(), timeouts.passThroughSec,
                                    timeouts.headerMs);
    if (!pass_) return Fail("<PassThrough error!>", "PassThrough create error");
    uint8_t challenge[DataReceiver::kChallengeSize];
    if (pass_->Receive(challenge, sizeof challenge) < static_cast<int>(sizeof challenge))
        return Fail("<PassThrough error!>", "PassThrough create error");
    const auto answer = rip::AnswerChallenge(challenge, ctx_.PassThroughKey());
    uint8_t frame[3 + 16] = {'X', 'A', 16};
    std::memcpy(frame + 3, answer.data(), answer.size());
    if (pass_->Send(frame, sizeof frame) != static_cast<int>(sizeof frame))
        return Fail("<PassThrough error!>", "PassThrough create error");
    return Step::Next;
}

Session::Step Session::RelayFrame(int n) {
    uint8_t frame[3 + kMaxPayload];
    frame[0] = 'X';
    frame[1] = head_[1];
    frame[2] = static_cast<uint8_t>(n);
    std::memcpy(frame + 3, payload_, static_cast<size_t>(n));
    if (pass_->Send(frame, 3 + n) != 3 + n) return Fail("<PassThrough error!>", "PassThrough send error");
    return Step::Next;
}

Session::Step Session::RelayLineData(int n) {
    payload_[1] = 0;
    if (RelayFrame(n) == Step::Stop) return Step::Stop;
    int32_t left = payload_[2] | (payload_[3] << 8) | (payload_[4] << 16);
    while (left > 0) {
        const int part = std::min<int32_t>(left, DataReceiver::kRelayBufferSize);
        const int r = link_.Receive(relay_.get(), part);
        if (r < part) return ReadFailure(r, "Dataport read line timeout", "DataPort read line error");
        if (pass_->Send(relay_.get(), part) != part)
            return Fail("<PassThrough error!>", "PassThrough send error");
        left -= part;
    }
    return Step::Next;
}

Session::Step Session::DispatchPassThrough(char letter, int n) {
    switch (letter) {
        case 'A':
            return Authenticate(n);
        case 'C':
        case 'N':
        case 'T':
            return Step::Next;  // dropped
        case 'D':
            return RelayLineData(n);
        case 'I':
            return Preview(false);
        case 'E':
        case 'G':
        case 'J':
        case 'L':
        case 'O':
        case 'P':
        case 'R':
        case 'S':
        case 'U':
            return RelayFrame(n);
        case 'Q':
            return Step::Next;
        case 'W':
            return WorkRequest(n);
        default:
            return Step::Next;
    }
}

}  // namespace

DataReceiver::DataReceiver(const DataReceiver& other)
    : ZRFsocket(other), m_context(other.m_context), m_job(other.m_job) {}

DataReceiver::~DataReceiver() {
    StopServing();
}

DataReceiver* DataReceiver::Clone() const {
    return new DataReceiver(*this);
}

void DataReceiver::Serve(ZRFsocket* connection) {
    if (!m_context || !connection) return;
    // A job's reception gives way to the printing and the panel.
    platform::set_thread_priority(platform::current_thread_id(), kLowestPriority);
    // Frames are small and many: read the stream in large pieces rather than a call per field.
    connection->SetReceiveBuffer(kReceiveBufferSize);
    SocketLink link(*connection);
    ServeLink(link);
}

void DataReceiver::ServeLink(rip::DataLink& link) {
    if (!m_context) return;
    m_job = std::make_shared<ImageJob>();
    bool refused = false;
    {
        Session session(link, *m_context, m_job);
        session.Run();
        refused = !session.EndsNormally();
    }
    m_context->JobEnded(*m_job);
    if (m_job->state == kJobError) ForgetFailedReception();
    // Last, as the RIP takes the end of the connection for the end of the job's handling (a
    // normal end of the stream would come first on the way out).
    if (refused) link.Reset();
    // The receiving-queue entry keeps the job when it was entered there.
    m_job.reset();
}

void DataReceiver::ForgetFailedReception() {
    QueueDbase& receiving = m_context->ReceivingQueue();
    {
        // The entry shows the error: the preview and its bitmap are not needed any more. Views
        // read the entry's job under the queue's lock.
        std::lock_guard<QueueDbase> lock(receiving);
        m_job->preview.clear();
        m_job->preview.shrink_to_fit();
        m_job->previewBitmap = Bitmap32{};
    }
    if (m_job->storedName[0] == 0) return;  // never entered in the receiving queue
    static std::mutex mutex;
    static std::deque<std::string> failed;  // oldest first
    std::vector<std::string> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex);
        failed.emplace_back(m_job->storedName);
        while (failed.size() > static_cast<std::size_t>(kMaxFailedReceptions)) {
            dropped.push_back(std::move(failed.front()));
            failed.pop_front();
        }
    }
    if (dropped.empty()) return;
    {
        std::lock_guard<QueueDbase> lock(receiving);
        for (const std::string& name : dropped) {
            const int32_t i = receiving.IndexOf(name);
            if (i >= 0) receiving.Remove(i, false);
        }
    }
    m_context->PostCommand(rip::kIdQueuesChanged, 0);
}
