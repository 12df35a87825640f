#include "printserver/controller/printer_status_channel.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

const char* const kRequestNames[PrinterStatusChannel::kRequestCount + 1] = {
    "",
    "XR_STATUS",
    "XR_INKCONFIG",
    "",
    "XR_PRINTERINFO",
    "XR_PRINTMODE_LIST",
    "XR_EXTENDED_COMMANDS",
    "XR_VARNOLT_INFO",
    nullptr,
};

// Largest replay file taken (a reply of the 16-bit framing is at most 65535 bytes; code 3
// has no replay name).
constexpr std::uintmax_t kMaxReplayFile = 0xFFFF;

}  // namespace

PrinterStatusChannel::PrinterStatusChannel() = default;

PrinterStatusChannel::PrinterStatusChannel(const PrinterStatusChannel& other)
    : ZRFsocket(other), replay_(other.replay_), replayFolder_(other.replayFolder_) {}

PrinterStatusChannel::~PrinterStatusChannel() {
    std::lock_guard lock(mutex_);
    DropLocked();
}

const char* PrinterStatusChannel::RequestName(int code) {
    if (code < 0 || code > kRequestCount) return nullptr;
    return kRequestNames[code];
}

void PrinterStatusChannel::SetReplayFolder(std::string folder) {
    std::lock_guard lock(mutex_);
    replayFolder_ = std::move(folder);
}

std::string PrinterStatusChannel::ReplayFile(int code) const {
    const char* name = RequestName(code);
    if (name == nullptr || name[0] == 0) return {};
    if (replayFolder_.empty()) return name;
    return (std::filesystem::path(replayFolder_) / name).string();
}

bool PrinterStatusChannel::Open(const char* address, int port, int timeoutSeconds) {
    std::unique_lock lock(mutex_);
    address_ = address != nullptr ? address : "";
    port_ = port;
    const uint64_t generation = ++generation_;
    return ConnectUnlocked(lock, address_, port, timeoutSeconds, generation);
}

// Invariant: no request waits for a connect attempt; while one runs, or for the reopen pause
// after one failed, a request on a link that is not connected fails at once.
bool PrinterStatusChannel::ConnectUnlocked(std::unique_lock<std::mutex>& lock, const std::string& address,
                                           int port, int timeoutSeconds, uint64_t generation) {
    if (aborted_) return false;
    ++connecting_;
    lock.unlock();
    ZRFsocket fresh;
    const bool connected = fresh.Connect("PrinterStatus", address.c_str(), port, timeoutSeconds, false);
    lock.lock();
    --connecting_;
    if (!connected) {
        if (generation == generation_)
            nextReopen_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReopenPauseMs);
        return false;
    }
    // Opened or closed meanwhile (a newer link, shut-down): this connection is not the link.
    if (generation != generation_ || aborted_) return false;
    if (Handle() != kNoSocket) DropLocked();
    static_cast<ZRFsocket&>(*this) = fresh;  // name and connected flag
    Attach(fresh.Handle());
    fresh.Reset();  // the descriptor is the link's now
    SetReceiveTimeout(replyTimeoutMs_);
    nextReopen_ = {};
    std::lock_guard fdLock(fdMutex_);
    liveFd_ = Handle();
    // An abort that came while connecting found no descriptor to shut down.
    if (aborted_) ::shutdown(liveFd_, SHUT_RDWR);
    return true;
}

void PrinterStatusChannel::DropLocked() {
    std::lock_guard fdLock(fdMutex_);
    liveFd_ = -1;
    Disconnect();
}

bool PrinterStatusChannel::PeerClosed() const {
    pollfd p{Handle(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void PrinterStatusChannel::FailLocked(bool timedOut) {
    if (timedOut) ++failures_;
    DropLocked();
}

void PrinterStatusChannel::Close() {
    std::lock_guard lock(mutex_);
    address_.clear();
    ++generation_;
    DropLocked();
}

void PrinterStatusChannel::Abort() {
    aborted_ = true;
    std::lock_guard fdLock(fdMutex_);
    if (liveFd_ >= 0) ::shutdown(liveFd_, SHUT_RDWR);
}

void PrinterStatusChannel::ReopenLocked(std::unique_lock<std::mutex>& lock) {
    if (IsConnected() || !reopen_ || aborted_ || address_.empty() || connecting_ > 0) return;
    if (std::chrono::steady_clock::now() < nextReopen_) return;
    // Only a controller that cannot be reached makes the next requests fail without trying.
    const std::string address = address_;
    ConnectUnlocked(lock, address, port_, kReopenSeconds, generation_);
}

std::unique_ptr<uint8_t[]> PrinterStatusChannel::Request(int code, int32_t* length) {
    const uint64_t failuresBefore = failures_;
    std::unique_lock lock(mutex_);
    if (length != nullptr) *length = 0;
    if (replay_) return ReplayRequest(code, length);
    if (failures_ != failuresBefore) return nullptr;  // queued behind an exchange that failed
    // A controller that closed the link between requests has not failed one: a reopening link
    // connects again instead of failing this request and those queued behind it.
    if (reopen_ && IsConnected() && PeerClosed()) DropLocked();
    ReopenLocked(lock);
    return LiveRequest(code, length);
}

std::unique_ptr<uint8_t[]> PrinterStatusChannel::ReplayRequest(int code, int32_t* length) const {
    const std::string path = ReplayFile(code);
    if (path.empty()) return nullptr;
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec || size > kMaxReplayFile) return nullptr;
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    auto buffer = std::make_unique<uint8_t[]>(size + 1);  // never a zero-size allocation
    if (size > 0 && !in.read(reinterpret_cast<char*>(buffer.get()), static_cast<std::streamsize>(size)))
        return nullptr;
    if (length != nullptr) *length = static_cast<int32_t>(size);
    return buffer;
}

std::unique_ptr<uint8_t[]> PrinterStatusChannel::LiveRequest(int code, int32_t* length) {
    if (!IsConnected() || aborted_) return nullptr;
    const uint8_t request = static_cast<uint8_t>(code);
    if (Send(&request, 1) != 1) {
        FailLocked(false);
        return nullptr;
    }
    // Controllers write the length and the body separately; acknowledging at once lets the
    // body follow without waiting for a delayed acknowledgement.
    int on = 1;
    ::setsockopt(Handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof(on));
    uint8_t prefix[4] = {};
    const int prefixSize = code == XR_RAW_LONG ? 4 : 2;
    // A reply cut short by the time-out is a failed exchange: what arrives later would be read
    // as the answer to the next request, so the link is closed and opened again.
    const int prefixGot = Receive(prefix, prefixSize, true);
    if (prefixGot != prefixSize) {
        FailLocked(prefixGot >= 0);
        return nullptr;
    }
    uint32_t n = static_cast<uint32_t>(prefix[0]) | (static_cast<uint32_t>(prefix[1]) << 8);
    if (prefixSize == 4) {
        n |= (static_cast<uint32_t>(prefix[2]) << 16) | (static_cast<uint32_t>(prefix[3]) << 24);
        if (n > kMaxLongReply) {
            FailLocked(false);
            return nullptr;
        }
    }
    // An empty reply is a buffer, not null. The body is read over the buffer, which is not
    // cleared first: a long reply announced costs no zeroing before its bytes come.
    auto buffer = std::make_unique_for_overwrite<uint8_t[]>(n + 1);
    buffer[n] = 0;
    ::setsockopt(Handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof(on));
    const int bodyGot = n > 0 ? Receive(buffer.get(), static_cast<int>(n), true) : 0;
    if (bodyGot != static_cast<int>(n)) {
        FailLocked(bodyGot >= 0);
        return nullptr;
    }
    if (length != nullptr) *length = static_cast<int32_t>(n);
    return buffer;
}

int PrinterStatusChannel::RecordReplies() {
    int code = 1;
    for (; RequestName(code) != nullptr; ++code) {
        if (RequestName(code)[0] == 0) continue;
        int32_t n = 0;
        auto reply = Request(code, &n);
        if (!reply) continue;
        std::string path;
        {
            std::lock_guard lock(mutex_);
            path = ReplayFile(code);
        }
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(reply.get()), n);
    }
    return code;
}
