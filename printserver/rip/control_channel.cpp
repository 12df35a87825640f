#include "printserver/rip/control_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "frameworklib/app/zrf_update_package.h"

using rip::LogChannel;

namespace {

// A controller that takes longer than this to answer a command is taken as gone.
constexpr int kControllerAnswerMs = 60000;
// After a refused upload's answer, how long the connection waits for the RIP to close before it
// closes itself (what the RIP still sends is not read).
constexpr int kRefusalLingerMs = 1000;

bool HasWord(const uint8_t* field, const char* word) {
    return std::strncmp(reinterpret_cast<const char*>(field), word, std::strlen(word)) == 0;
}

uint32_t U32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// True while the peer of a connection has neither closed it nor been shut down.
bool StillOpen(const ZRFsocket& s) {
    pollfd p{s.Handle(), POLLRDHUP, 0};
    if (::poll(&p, 1, 0) < 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0;
}

class ControlSession {
  public:
    ControlSession(ZRFsocket& rip, rip::RipContext& ctx) : rip_(rip), ctx_(ctx) {}
    void Run();

  private:
    // Waits for the next command to begin: false when the RIP closed the connection, stayed
    // idle for the idle time, or a newcomer took its slot (it waits as an idle connection).
    bool WaitForCommand();
    // Bounds the rest of the current command: its fixed part plus `extraBytes` of data, whose
    // average rate is counted from now.
    void CommandDeadline(uint32_t extraBytes);
    // Reads one piece of a command's data, within the earliest of: the command's deadline; a
    // command's time for this piece (a RIP that announced much and stopped sending lets the
    // port go at once); and the minimum average rate over the data so far, after a grace of a
    // command's time (a RIP that trickles lets it go in minutes, whatever length it announced).
    bool ReceivePiece(uint8_t* buffer, int length);
    // A refused update: the RIP is told 0, and the connection ends without reading what it
    // announced.
    void RefuseUpdate();
    bool ConnectController();
    uint8_t ControllerAnswer();
    bool Forward(const void* data, int length);
    // Reads `length` bytes from the RIP and forwards them in pieces; false when the RIP failed.
    bool RelayBytes(uint32_t length);
    bool RelayBlob();
    // "vn_update": false ends the connection (after any answer was sent).
    void StoreUpdate();

    ZRFsocket& rip_;
    rip::RipContext& ctx_;
    ZRFsocket ctrl_;
    bool up_ = false;
    std::chrono::steady_clock::time_point commandEnd_{};
    // The current command's data: when it began, and the bytes of it received so far.
    std::chrono::steady_clock::time_point dataStart_{};
    uint64_t dataReceived_ = 0;
    std::unique_ptr<uint8_t[]> chunk_ = std::make_unique<uint8_t[]>(ControlChannel::kChunkSize);
};

bool ControlSession::WaitForCommand() {
    rip_.SetReceiveDeadline(0);
    const int idleMs = ctx_.GetTimeouts().idleMs;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(idleMs);
    for (;;) {
        pollfd p{rip_.Handle(), POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                .count();
        if (left <= 0) {
            ctx_.Log(LogChannel::Network, "ControlPort: idle connection closed");
            return false;
        }
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        // A command, the end of the stream or an error (the read tells).
        if (r > 0) return !rip_.Ended();
    }
}

int MinBytesPerMs(const rip::Timeouts& t) {
    return std::max(1, t.minBytesPerMs);
}

void ControlSession::CommandDeadline(uint32_t extraBytes) {
    const rip::Timeouts t = ctx_.GetTimeouts();
    const int64_t ms = static_cast<int64_t>(t.commandMs) + extraBytes / MinBytesPerMs(t);
    rip_.SetReceiveDeadline(static_cast<int>(std::min<int64_t>(ms, 1 << 30)));
    dataStart_ = std::chrono::steady_clock::now();
    dataReceived_ = 0;
    commandEnd_ = dataStart_ + std::chrono::milliseconds(std::min<int64_t>(ms, 1 << 30));
}

// Invariant: once a command's grace has passed, its data holds the port only while at least
// minBytesPerMs bytes a millisecond have come on average since the data began.
bool ControlSession::ReceivePiece(uint8_t* buffer, int length) {
    const rip::Timeouts t = ctx_.GetTimeouts();
    const int64_t rate = MinBytesPerMs(t);
    const auto now = std::chrono::steady_clock::now();
    const auto piece = now + std::chrono::milliseconds(static_cast<int64_t>(t.commandMs) + length / rate);
    const auto average =
        dataStart_ + std::chrono::milliseconds(static_cast<int64_t>(t.commandMs) +
                                               static_cast<int64_t>((dataReceived_ + length) / rate));
    const auto end = std::min({piece, commandEnd_, average});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
    const int got = left > 0 ? (rip_.SetReceiveDeadline(static_cast<int>(std::min<int64_t>(left, 1 << 30))),
                                rip_.Receive(buffer, length, true))
                             : 0;
    if (got == length) {
        dataReceived_ += static_cast<uint64_t>(length);
        return true;
    }
    if (got >= 0)  // the time ran out (a closed or reset connection says nothing here)
        ctx_.Logf(LogChannel::Network,
                  "ControlPort: command data too slow (%llu bytes in %lld ms, at least %lld bytes/s "
                  "after %d s); connection closed",
                  static_cast<unsigned long long>(dataReceived_ + static_cast<uint64_t>(got)),
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - dataStart_)
                                             .count()),
                  static_cast<long long>(rate * 1000), t.commandMs / 1000);
    return false;
}

bool ControlSession::ConnectController() {
    const std::string address = ctx_.ControllerAddress();
    const int port = ctx_.PortBase() + 2;
    // Waits until the controller accepts, for as long as the RIP stays connected.
    while (!ctrl_.Connect("PrinterControl", address.c_str(), port, ctx_.GetTimeouts().controlConnectSec,
                          false)) {
        if (!StillOpen(rip_) || rip_.Ended()) return false;
    }
    ctrl_.SetReceiveTimeout(kControllerAnswerMs);
    // A controller that stops reading cannot hold the port either.
    ctrl_.SetSendTimeout(kControllerAnswerMs);
    return true;
}

uint8_t ControlSession::ControllerAnswer() {
    if (!up_) return 0;
    // The wait ends with the RIP's connection too: shut-down ends the connections it serves and
    // must not wait for a controller that does not answer.
    for (;;) {
        pollfd p[2] = {{ctrl_.Handle(), POLLIN, 0}, {rip_.Handle(), 0, 0}};
        const int r = ::poll(p, 2, kControllerAnswerMs);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) return 0;  // no answer in time, as a read that timed out
        if (r > 0 && (p[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && p[0].revents == 0) {
            up_ = false;
            return 0;
        }
        break;  // an answer, the controller's end, or its time: the read tells
    }
    uint8_t answer = 0;
    const int r = ctrl_.Receive(&answer, 1, true);
    if (r < 1) {
        if (r < 0) up_ = false;
        return 0;
    }
    return answer;
}

bool ControlSession::Forward(const void* data, int length) {
    if (up_ && ctrl_.Send(data, length) != length) up_ = false;
    return up_;
}

bool ControlSession::RelayBytes(uint32_t length) {
    while (length > 0) {
        const int part = static_cast<int>(std::min<uint32_t>(length, ControlChannel::kChunkSize));
        if (!ReceivePiece(chunk_.get(), part)) return false;
        Forward(chunk_.get(), part);
        length -= static_cast<uint32_t>(part);
    }
    return true;
}

bool ControlSession::RelayBlob() {
    uint8_t len[4];
    if (rip_.Receive(len, 4, true) < 4) return false;
    Forward(len, 4);
    CommandDeadline(U32(len));
    return RelayBytes(U32(len));
}

// One update package is taken at a time per package path: a session opened before a restart
// toggle and one opened after are served side by side. The first to begin holds the path until
// its package failed, or for good once it is stored (the program ends to install it).
class UpdateClaim {
  public:
    explicit UpdateClaim(std::string path) : path_(std::move(path)) {
        std::lock_guard lock(Mutex());
        held_ = Paths().insert(path_).second;
    }
    ~UpdateClaim() {
        if (!held_ || kept_) return;
        std::lock_guard lock(Mutex());
        Paths().erase(path_);
    }
    UpdateClaim(const UpdateClaim&) = delete;
    UpdateClaim& operator=(const UpdateClaim&) = delete;
    bool Held() const { return held_; }
    void Keep() { kept_ = true; }
    // Given up before the refusal is answered: a RIP that tries again at once is not refused.
    void Release() {
        if (!held_ || kept_) return;
        std::lock_guard lock(Mutex());
        Paths().erase(path_);
        held_ = false;
    }

  private:
    static std::mutex& Mutex() {
        static std::mutex m;
        return m;
    }
    static std::set<std::string>& Paths() {
        static std::set<std::string> paths;
        return paths;
    }
    std::string path_;
    bool held_ = false;
    bool kept_ = false;
};

// A file the upload writes into: "<package>.<random>.part", its own for each upload.
bool IsUploadFile(const std::string& name, const std::string& package) {
    const std::string suffix = ".part";
    return name.size() >= package.size() + suffix.size() &&
           name.compare(0, package.size() + 1, package + ".") == 0 &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Invariant: a refused upload holds the port no longer than its answer and a short linger:
// nothing of what it announced is read. The answer 0 and the end of the stream go out first, and
// the close waits up to the linger for the RIP to end its side, so a RIP that reads as it sends
// has the answer before a close over unread data resets the connection.
void ControlSession::RefuseUpdate() {
    const uint8_t refused = 0;
    if (rip_.Send(&refused, 1) != 1) return;
    ::shutdown(rip_.Handle(), SHUT_WR);  // the answer is all: the RIP reads it, then the end
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRefusalLingerMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                .count();
        if (left <= 0) return;
        pollfd p{rip_.Handle(), POLLRDHUP, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        return;  // the RIP closed, the connection failed, or the linger is over
    }
}

void ControlSession::StoreUpdate() {
    uint8_t len[4];
    if (rip_.Receive(len, 4, true) < 4) return;
    const uint32_t length = U32(len);
    const uint8_t refused = 0;
    if (length > ControlChannel::kMaxUpdatePackageBytes) {
        ctx_.Logf(LogChannel::Network, "vn_update: package of %u bytes refused", length);
        RefuseUpdate();
        return;
    }
    const std::string path = ctx_.UpdatePackagePath();
    UpdateClaim claim(path);
    if (!claim.Held()) {
        ctx_.Log(LogChannel::Network, "vn_update: refused, another update package is being taken");
        RefuseUpdate();
        return;
    }
    ControlChannel::RemoveStrayUploads(path);
    CommandDeadline(length);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::string part = path + ".XXXXXX.part";
    const int fd = ::mkostemps(part.data(), 5, O_CLOEXEC);
    std::FILE* f = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (!f) {
        if (fd >= 0) {
            ::close(fd);
            std::remove(part.c_str());
        }
        ctx_.Logf(LogChannel::Network, "vn_update: cannot create %s", part.c_str());
        claim.Release();
        RefuseUpdate();
        return;
    }
    bool written = true;
    for (uint32_t left = length; left > 0;) {
        const int n = static_cast<int>(std::min<uint32_t>(left, ControlChannel::kChunkSize));
        if (!ReceivePiece(chunk_.get(), n)) {
            // Not received whole: not stored and not answered.
            std::fclose(f);
            std::remove(part.c_str());
            ctx_.Log(LogChannel::Network, "vn_update: package not received whole");
            return;
        }
        if (written && std::fwrite(chunk_.get(), 1, static_cast<size_t>(n), f) != static_cast<size_t>(n))
            written = false;
        left -= static_cast<uint32_t>(n);
    }
    if (std::fflush(f) != 0 || ::fsync(::fileno(f)) != 0) written = false;
    if (std::fclose(f) != 0) written = false;

    // Acted on only when the package passes its own checks.
    bool valid = false;
    if (written) {
        ZRFupdatePackage package;
        valid = package.Open(part.c_str());
        for (int i = 0; valid && i < package.EntryCount(); ++i)
            valid = ZRFupdatePackage::SafePath(package.GetEntry(i).path);
        if (valid) valid = !package.AnyRequiredMissing();
        package.Close();
    }
    if (!valid || std::rename(part.c_str(), path.c_str()) != 0) {
        std::remove(part.c_str());
        claim.Release();
        ctx_.Log(LogChannel::Network, written ? "vn_update: package refused" : "vn_update: write error");
        rip_.Send(&refused, 1);
        return;
    }
    // Told stored only once it outlives a power loss.
    if (!ctx_.CommitFile(path)) {
        std::remove(path.c_str());
        claim.Release();
        ctx_.Log(LogChannel::Network, "vn_update: package refused, the write filter did not commit it");
        rip_.Send(&refused, 1);
        return;
    }
    // The program ends to install this package: no later upload replaces it.
    claim.Keep();
    ctx_.Logf(LogChannel::Network, "vn_update: package of %u bytes stored", length);
    const uint8_t stored = 1;
    rip_.Send(&stored, 1);
    ctx_.EndUiLoop(rip::kUiEndUpdatePackage);
}

void ControlSession::Run() {
    if (!ConnectController()) return;
    up_ = true;
    for (;;) {
        uint8_t field[ControlChannel::kFieldSize];
        if (!WaitForCommand()) break;
        // From its first byte on, the command has a deadline as a whole: a RIP that trickles
        // cannot hold the port.
        CommandDeadline(0);
        if (rip_.Receive(field, sizeof field, true) < static_cast<int>(sizeof field)) break;
        uint8_t answer = 0;
        if (Forward(field, sizeof field)) {
            if (HasWord(field, "local")) {
                answer = ControllerAnswer();
            } else if (HasWord(field, "fw_update")) {
                if (!RelayBlob()) break;
                answer = ControllerAnswer();
                rip_.Send(&answer, 1);
                break;
            } else if (HasWord(field, "vn_update")) {
                StoreUpdate();
                break;
            } else if (HasWord(field, "copyfile")) {
                const uint8_t first = ControllerAnswer();
                if (rip_.Send(&first, 1) != 1) break;
                uint8_t name[ControlChannel::kCopyNameSize];
                if (rip_.Receive(name, sizeof name, true) < static_cast<int>(sizeof name)) break;
                Forward(name, sizeof name);
                if (!RelayBlob()) break;
                answer = ControllerAnswer();
            } else if (HasWord(field, "set_date")) {
                const uint8_t first = ControllerAnswer();
                if (rip_.Send(&first, 1) != 1) break;
                uint8_t time[16];
                if (rip_.Receive(time, sizeof time, true) < static_cast<int>(sizeof time)) break;
                Forward(time, sizeof time);
                const rip::SystemTimeRecord t = rip::SystemTimeRecord::Parse(time);
                if (ctx_.IsEmbedded()) {
                    if (t.Valid())
                        ctx_.SetSystemClock(t);
                    else
                        ctx_.Log(LogChannel::Network, "set_date: invalid date");
                }
                answer = ControllerAnswer();
            } else {
                answer = ControllerAnswer();
            }
        }
        if (rip_.Send(&answer, 1) != 1) break;
    }
    ctrl_.Disconnect();
}

}  // namespace

ControlChannel::~ControlChannel() {
    StopServing();
}

int ControlChannel::RemoveStrayUploads(const std::string& packagePath) {
    // Left by a stop in the middle of an upload (a kill, a power cut); the old fixed name too.
    const std::filesystem::path package(packagePath);
    const std::string name = package.filename().string();
    std::error_code ec;
    int removed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(package.parent_path(), ec)) {
        const std::string entryName = entry.path().filename().string();
        if (!IsUploadFile(entryName, name) || !entry.is_regular_file(ec)) continue;
        if (std::filesystem::remove(entry.path(), ec)) ++removed;
    }
    return removed;
}

ControlChannel* ControlChannel::Clone() const {
    return new ControlChannel(*this);
}

void ControlChannel::Serve(ZRFsocket* connection) {
    if (!m_context || !connection) return;
    ControlSession session(*connection, *m_context);
    session.Run();
}
