// Gateway boards: the command and event connections, the heartbeat and callback threads and
// the event records (design notes in uzo_board.h). The start-up and the firmware download are
// in uzo_startup.cpp.
//
// No command is sent while a reply is owed (see uzo_board.h): a late reply is read away before
// the next command within one more time-out, or the command connection is opened again in place.
#include "machine/uzo_board.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "frameworklib/app/zrf_app.h"
#include "frameworklib/parameters/zrf_parm.h"
#include "frameworklib/system/zrf_sys.h"
#include "machine/acc_dev_uzo.h"
#include "machine/uzo_fb.h"
#include "machine/zrf_machine_internal.h"
#include "platform/os/clock.h"

namespace {

const char* const kCommandNames[31] = {"UZO_GET_VERSION",
                                       "#UZO_LCAN_NODE_CONFIG",
                                       "#UZO_WRITE_SDO",
                                       "#UZO_READ_SDO",
                                       "UZO_LCAN_OPERATIONAL",
                                       "UZO_LCAN_REINIT_ALL",
                                       "UZO_LCAN_CONFIG_DONE",
                                       "UZO_LCAN_GET_STATUS",
                                       "UZO_LCAN_GET_ERROR_DETAILS",
                                       "UZO_BRIDGE_CAN_CONFIG",
                                       "#UZO_CONF_MAPPED_IN",
                                       "UZO_BRIDGE_CAN_NG_START",
                                       "UZO_BRIDGE_NMT_COMMAND",
                                       "UZO_ETH_WATCHDOG",
                                       "UZO_UPDATE_MAIN_FIRMWARE",
                                       "UZO_LCAN_NET_CONFIG",
                                       "UZO_RESET_BOARD",
                                       "17",
                                       "#UZO_FB_NEW",
                                       "UZO_FB_DELETE",
                                       "UZO_GET_SET_TEMPERATURE",
                                       "UZO_GET_SET_DATE_AND_TIME",
                                       "UZO_WRITE_EEPROM",
                                       "UZO_READ_EEPROM",
                                       "UZO_REFRESH_MAPPED_OBJECT",
                                       "UZO_STOP_CONNECTION",
                                       "UZO_PDO_TO_PDO_MAP",
                                       "27",
                                       "28",
                                       "29",
                                       "UZO_SET_BOARD_MODE"};

constexpr int kMaxSdoRead = 60;   // reply bytes 4-63
constexpr int kMaxSdoWrite = 52;  // command bytes 12-63
constexpr int kMaxPacketLogged = 1500;
// The watchdog time given to the board with each heartbeat: it stops the machine this long
// after the last heartbeat it received.
constexpr int kWatchdogMs = 1000;
// Event connections given up while silent and still read at once (the oldest is reset first).
constexpr size_t kMaxGivenUp = 32;

int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint32_t Get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint16_t Get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint64_t Get64(const uint8_t* p) {
    return static_cast<uint64_t>(Get32(p)) | static_cast<uint64_t>(Get32(p + 4)) << 32;
}

void SetTimeout(int socket, int option, int ms) {
    if (socket < 0) return;
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(socket, SOL_SOCKET, option, &tv, sizeof(tv));
}

// The board whose restore thread this is (nullptr on every other thread).
thread_local const UZO_BOARD* t_restoring = nullptr;

// UZO_FB_NEW commands gone out on each board number, counted under the board's command lock as
// each is written: the board takes a number only by one of them, so what its delete answers
// told holds only while this count stays as it was then.
std::atomic<uint64_t> g_blocksAsked[ACC::kBoards];
// This thread's block maybe made whose UZO_FB_NEW has not gone out yet (its board number, its note).
struct PendingNote {
    int board = -1;
    int id = 0;
};
thread_local PendingNote t_noted;
// After this thread's UZO_FB_NEW on the board number (sent or not): its note is marked asked.
void MarkBlockAsked(int board);

ACC_DEV* DeviceAt(int index) {
    return index >= 0 && index < ACC::kLookup ? Acc.lookup[index] : nullptr;
}

}  // namespace

UzoSettings UzoSettings::FromEnvironment() {
    UzoSettings s;
    if (const char* prefix = std::getenv("ZR_UZO_PREFIX")) {
        in_addr probe{};
        if (inet_pton(AF_INET, (std::string(prefix) + ".0").c_str(), &probe) == 1)
            s.prefix = prefix;
        else
            std::fprintf(stderr, "ZR_UZO_PREFIX=%s: not three address bytes; %s kept\n", prefix,
                         s.prefix.c_str());
    }
    for (auto [name, port] :
         {std::pair{"ZR_UZO_COMMAND_PORT", &s.commandPort}, {"ZR_UZO_EVENT_PORT", &s.eventPort}}) {
        const char* text = std::getenv(name);
        if (text == nullptr) continue;
        char* end = nullptr;
        const long v = std::strtol(text, &end, 10);
        if (end != text && *end == 0 && v > 0 && v < 65536)
            *port = static_cast<uint16_t>(v);
        else
            std::fprintf(stderr, "%s=%s: not a port number 1-65535; %u kept\n", name, text, *port);
    }
    return s;
}

UzoSettings& UzoConfig() {
    static UzoSettings settings = UzoSettings::FromEnvironment();
    return settings;
}

std::atomic<bool> UZO_BOARD::forceCpuUpdate{false};
std::atomic<bool> UZO_BOARD::forceCanUpdate{false};

// ---- UZO_CMD ----

int32_t UZO_CMD::Code() const {
    return static_cast<int32_t>(::Get32(bytes));
}
void UZO_CMD::Put16(int at, uint16_t v) {
    bytes[at] = static_cast<uint8_t>(v);
    bytes[at + 1] = static_cast<uint8_t>(v >> 8);
}
void UZO_CMD::Put32(int at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t UZO_CMD::Get16(int at) const {
    return ::Get16(bytes + at);
}
uint32_t UZO_CMD::Get32(int at) const {
    return ::Get32(bytes + at);
}
UZO_CMD UZO_CMD::Make(int32_t code) {
    UZO_CMD c;
    c.Put32(0, static_cast<uint32_t>(code));
    return c;
}

const char* UZOcommandName(int code, char* buffer, int size) {
    if (code >= 0 && code <= 30) return kCommandNames[code];
    std::snprintf(buffer, static_cast<size_t>(size), "CODE %d", code);
    return buffer;
}

// ---- construction ----

UZO_BOARD::UZO_BOARD(const char* boardName, int boardNumber, bool quiet) {
    std::snprintf(name, sizeof(name), "%s", boardName != nullptr ? boardName : "");
    number = boardNumber;
    char channel[40];
    std::snprintf(channel, sizeof(channel), "UZO204[%d]", boardNumber);
    logChannel = ZRFmcChannel(channel);
    verbosity = 2;
    if (!quiet) RegisterAlarms();
}

UZO_BOARD::~UZO_BOARD() {
    StopRestoreThread();
    heartbeatRunning = 0;
    WaitHeartbeatThread();
    Disconnect(false);
    WaitCallbackThread();
}

std::string UZO_BOARD::Address() const {
    return UzoConfig().prefix + "." + std::to_string(number);
}

const char* UZO_BOARD::AllocText(const std::string& text) {
    // The error registry keeps the pointers it is given, so the texts stay for the process.
    static std::mutex lock;
    static std::set<std::string> texts;
    std::lock_guard guard(lock);
    return texts.insert(text).first->c_str();
}

std::string UZO_BOARD::FormatText(const char* text) const {
    return std::string("FieldBus (") + name + ")|" + text;
}

void UZO_BOARD::RegisterAlarms() {
    ZRFapp* app = theApp;
    if (app == nullptr) return;
    const int b = number;
    auto text = [this](const char* t) { return AllocText(FormatText(t)); };
    app->RegisterError(441, b, text("<CPU connection failed>"), 18);
    app->RegisterError(443, b, text("<CPU command failed>|<Can't get detailed error info>"), 18);
    app->RegisterError(444, b, 1, text("<CAN:0 no devices found>"), 18);
    app->RegisterError(444, b, 2, text("<CAN:1 no devices found>"), 18);
    app->RegisterError(445, b, text("<Node not ready>|CAN:$2 Node:$3"), 1042);
    app->RegisterError(446, b, text("<Unexpected preoperational>|CAN:$2 Node:$3"), 18);
    app->RegisterError(447, b, text("<Node general failure>|CAN:$2 Node:$3"), 18);
    app->RegisterError(453, b, text("<Ethernet failure>"), 18);
    app->RegisterError(454, b, text("<Power failure>"), 18);
    app->RegisterError(459, b, text("<Unknown UZO204 error>"), 18);
    app->RegisterError(427, b, 94, 1, text("<Connection lost>|<CAN:0 error>"), 144);
    app->RegisterError(427, b, 94, 2, text("<Connection lost>|<CAN:1 error>"), 144);
    app->RegisterError(427, b, 95, text("<Connection lost>|<Master heartbeat lost>"), 144);
    app->RegisterError(427, b, 91, text("<Connection lost>|<Unhandled exception>"), 144);
    app->RegisterError(427, b, 101, text("<Connection lost>|<Heartbeat write failed>"), 144);
    app->RegisterError(427, b, 102, text("<Connection lost>|<Heartbeat read failed>"), 144);
    app->RegisterError(427, b, 103, text("<Connection lost>|<Command reply lost>"), 144);
    app->RegisterError(419, b, text("<Nodeguard failure>|CAN:$2 Node:$3"), 0);
    app->RegisterError(420, b, text("<Heartbeat failure>|CAN:$2 Node:$3"), 0);
}

// ---- connections ----

bool UZO_BOARD::SendRaw(int socket, const void* data, int size) {
    if (socket < 0) return false;
    const auto* p = static_cast<const uint8_t*>(data);
    int done = 0;
    while (done < size) {
        const ssize_t n = send(socket, p + done, static_cast<size_t>(size - done), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<int>(n);
    }
    return true;
}

bool UZO_BOARD::ReadExact(int socket, void* data, int size, bool* timedOut, int* got) {
    *timedOut = false;
    if (got != nullptr) *got = 0;
    if (socket < 0) return false;
    auto* p = static_cast<uint8_t*>(data);
    int done = 0;
    while (done < size) {
        const ssize_t n = recv(socket, p + done, static_cast<size_t>(size - done), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            *timedOut = true;
            return false;
        }
        if (n <= 0) return false;
        done += static_cast<int>(n);
        if (got != nullptr) *got = done;
    }
    return true;
}

void UZO_BOARD::SetCommandTimeout(int ms) {
    commandTimeoutMs_ = ms;
    SetTimeout(commandSocket, SO_RCVTIMEO, ms);
    SetTimeout(commandSocket, SO_SNDTIMEO, ms);
}

void UZO_BOARD::SetEventTimeout() {
    std::lock_guard event(eventMutex_);
    idleAllowed_ = false;
    SetTimeout(eventSocket, SO_RCVTIMEO, UzoConfig().eventTimeoutMs);
    SetTimeout(eventSocket, SO_SNDTIMEO, UzoConfig().eventTimeoutMs);
}

void UZO_BOARD::SetPacketDeadline() {
    std::lock_guard event(eventMutex_);
    idleAllowed_ = true;
    SetTimeout(eventSocket, SO_RCVTIMEO, UzoConfig().packetDeadlineMs);
    SetTimeout(eventSocket, SO_SNDTIMEO, UzoConfig().packetDeadlineMs);
}

bool UZO_BOARD::Sleep(int ms) {
    if (ms > 0) platform::sleep_ms(static_cast<uint32_t>(ms));
    return true;
}

int UZO_BOARD::Connect() {
    const UzoSettings& cfg = UzoConfig();
    ZRFmcLog(logChannel, "Connect");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (inet_pton(AF_INET, Address().c_str(), &addr.sin_addr) != 1) {
        ZRFmcLog(logChannel, "Connect: invalid address %s", Address().c_str());
        Acc.SetError(2, 441, number, EINVAL, 0, nullptr);
        return 0;
    }
    auto open = [this]() {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) {
            ZRFmcLog(logChannel, "Connect: socket failed (%d)", errno);
            Acc.SetError(2, 441, number, errno, 0, nullptr);
        } else {
            // A board that does not answer at all must not hold the start-up for minutes.
            SetTimeout(s, SO_SNDTIMEO, 3000);
        }
        return s;
    };
    int first = open();
    if (first < 0) return 0;
    bool commandUp = false;
    int64_t failedAt = -1;
    for (;;) {
        addr.sin_port = htons(cfg.commandPort);
        if (connect(first, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
            commandUp = true;
            break;
        }
        const int64_t now = NowUs();
        if (failedAt < 0) failedAt = now;
        if (now - failedAt >= static_cast<int64_t>(cfg.connectWindowMs) * 1000) break;
        close(first);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        first = open();
        if (first < 0) return 0;
    }
    const int second = open();
    if (second < 0) {
        close(first);
        return 0;
    }
    addr.sin_port = htons(cfg.eventPort);
    if (connect(second, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        const int error = errno;
        ZRFmcLog(logChannel, "Connect: %s:%d failed (%d)", Address().c_str(), cfg.eventPort, error);
        Acc.SetError(2, 441, number, error, 0, nullptr);
        close(first);
        close(second);
        return 0;
    }
    if (commandUp) {
        {
            std::lock_guard lock(mutex);
            std::lock_guard send(sendMutex_);
            commandSocket = first;
            BeatWritten(0, true);
            owedReplyBytes = 0;
            commandLost = false;
            streamInStep_ = true;
        }
        {
            std::lock_guard event(eventMutex_);
            eventSocket = second;
            eventLost_ = false;
        }
        const int one = 1, small = 64;
        setsockopt(eventSocket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        setsockopt(eventSocket, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        SetCommandTimeout(cfg.startupCommandTimeoutMs);
        ZRFmcLog(logChannel, "Connected to userproc");
        return 1;
    }
    close(first);
    close(second);
    ZRFmcLog(logChannel, "Connected to bootloader");
    return 2;
}

void UZO_BOARD::Disconnect(bool notify) {
    if (notify && commandSocket >= 0) {
        UZO_CMD c = UZO_CMD::Make(UZO_STOP_CONNECTION);
        c.Put32(4, 2);
        SendCmd(c, nullptr);
    }
    ZRFmcLog(logChannel, "Disconnect");
    {
        std::lock_guard lock(mutex);
        std::lock_guard send(sendMutex_);
        if (commandSocket >= 0) {
            shutdown(commandSocket, SHUT_RDWR);
            close(commandSocket);
            commandSocket = -1;
        }
    }
    std::lock_guard event(eventMutex_);
    if (eventSocket >= 0) {
        shutdown(eventSocket, SHUT_RDWR);
        // The callback thread may still be in a read: the descriptor is closed after it ends.
        if (!callbackThread_.joinable()) {
            close(eventSocket);
            eventSocket = -1;
        }
    }
}

bool UZO_BOARD::SendCmd(const UZO_CMD& command, UZO_CMD* reply) {
    const int code = command.Code();
    char buffer[16];
    const char* cmdName = UZOcommandName(code, buffer, sizeof(buffer));
    if (verbosity > 2 && cmdName[0] != '#') ZRFmcLog(logChannel, "%s", cmdName);
    UZO_CMD r;
    // A UZO_FB_NEW's note is marked asked once the command is done with, whatever came of it.
    struct Asked {
        int board;
        ~Asked() {
            if (board >= 0) MarkBlockAsked(board);
        }
    } asked{code == UZO_FB_NEW ? number : -1};
    // While the board is restoring every other command fails at once, without waiting for the
    // command lock the restore uses; the restore's own end when it is told to stop.
    if (t_restoring == this ? restoreStop_.load() : commandLost.load()) return false;
    {
        std::lock_guard lock(mutex);
        if (!ExchangeLocked(command, &r, cmdName)) return false;
    }
    commandCount.fetch_add(1, std::memory_order_relaxed);
    if (reply != nullptr) *reply = r;
    if (r.bytes[0] == 0) return true;
    if (code == UZO_WRITE_SDO || code == UZO_READ_SDO) {
        ZRFmcLog(logChannel, "%s can_id=%d node_id=%d COB=%X:%02X error!", cmdName + 1, command.Get8(4),
                 command.Get8(5), command.Get16(6), command.Get8(8));
    } else {
        ZRFmcLog(logChannel, "%s error!", cmdName);
    }
    // (A block delete the board refuses names a block it no longer has: no board error.)
    if (code != UZO_LCAN_GET_STATUS && code != UZO_LCAN_GET_ERROR_DETAILS && code != UZO_STOP_CONNECTION &&
        code != UZO_FB_DELETE)
        CheckError();
    return false;
}

bool UZO_BOARD::ExchangeLocked(const UZO_CMD& command, UZO_CMD* reply, const char* cmdName) {
    const int code = command.Code();
    if (commandSocket < 0 || !streamInStep_ || (commandLost && std::this_thread::get_id() != restorer_)) {
        ZRFmcLog(logChannel, "cmd code=%d (%s) not sent: no command connection in step", code, cmdName);
        return false;
    }
    if (!SettleLocked(code, cmdName)) return false;
    // Counted before any byte goes out (a write that fails part way may still make the block).
    if (code == UZO_FB_NEW && number >= 0 && number < ACC::kBoards) g_blocksAsked[number].fetch_add(1);
    bool sent;
    int64_t sentAt;
    {
        // Only the write is shared with the heartbeat: it never waits for a reply.
        std::lock_guard send(sendMutex_);
        sentAt = NowUs();
        sent = SendRaw(commandSocket, command.bytes, 64);
    }
    if (!sent) {
        ZRFmcLog(logChannel, "cmd code=%d (%s) write failed!", code, cmdName);
        // Part of the block may have gone out: the board's reading is out of step.
        LoseCommandStreamLocked("a command's write failed");
        return false;
    }
    int got = 0;
    const int rc = ReadUntil(commandSocket, reply->bytes, 64,
                             NowUs() + static_cast<int64_t>(commandTimeoutMs_.load()) * 1000, &got);
    if (rc == 1) {
        Fed(sentAt, false, true);
        return true;
    }
    if (rc == 0) {
        // The reply (or its rest) is owed: the next command reads it away first.
        owedReplyBytes = 64 - got;
        ZRFmcLog(logChannel, "cmd code=%d (%s) read failed! (timeout, %d of 64 bytes)", code, cmdName, got);
    } else {
        ZRFmcLog(logChannel, "cmd code=%d (%s) read failed!", code, cmdName);
        LoseCommandStreamLocked("the connection failed during a reply");
    }
    return false;
}

bool UZO_BOARD::SettleLocked(int code, const char* cmdName) {
    if (owedReplyBytes > 0) {
        uint8_t skip[64];
        int got = 0;
        const int owed = std::min(owedReplyBytes, 64);
        const int rc = ReadUntil(commandSocket, skip, owed,
                                 NowUs() + static_cast<int64_t>(commandTimeoutMs_.load()) * 1000, &got);
        if (rc != 1) {
            owedReplyBytes -= got;
            LoseCommandStreamLocked(rc == 0 ? "a late reply did not come within its extra wait"
                                            : "the connection failed during a late reply");
            return false;
        }
        owedReplyBytes = 0;
        ZRFmcLog(logChannel, "cmd code=%d (%s): the earlier command's late reply was read away", code,
                 cmdName);
    }
    // With no reply owed, any byte waiting answers no command.
    pollfd p{commandSocket, POLLIN, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        LoseCommandStreamLocked("bytes that answer no command, or the connection closed");
        return false;
    }
    return true;
}

void UZO_BOARD::LoseCommandStreamLocked(const char* why) {
    streamInStep_ = false;
    owedReplyBytes = 0;
    LoseLink(why, 103);
}

bool UZO_BOARD::CommandConnectionOpen() {
    std::lock_guard send(sendMutex_);
    if (commandSocket < 0) return false;
    pollfd p{commandSocket, POLLRDHUP, 0};
    return poll(&p, 1, 0) == 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0;
}

bool UZO_BOARD::RestoreActive() {
    std::lock_guard wake(restoreMutex_);
    return restoreRunning_;
}

void UZO_BOARD::BeatWritten(int64_t at, bool newConnection) {
    std::lock_guard feed(feedMutex_);
    if (newConnection) {
        beats_.clear();  // those never shown went with the connection given up
        measureAtPacket_ = true;
    }
    if (at == 0) return;
    beats_.push_back(at);
    if (beats_.size() > kBeatsKept) beats_.erase(beats_.begin() + 1);  // the first one counts
}

void UZO_BOARD::Fed(int64_t signUs, bool restarted, bool answered) {
    int64_t unfedUs;
    bool excused;
    {
        std::lock_guard feed(feedMutex_);
        // A restart excuses the unfed time measured next, whichever sign shows it.
        restartSeen_ = restartSeen_ || restarted;
        // A sign shows every heartbeat written before it on the current connection.
        size_t shown = 0;
        while (shown < beats_.size() && beats_[shown] <= signUs) ++shown;
        if (shown > 0) {
            const int64_t before = shownLastUs_ != 0 ? shownLastUs_ : fedUs_;
            unfedMostUs_ = std::max(unfedMostUs_, beats_.front() - before);
            shownLastUs_ = beats_[shown - 1];
            beats_.erase(beats_.begin(), beats_.begin() + static_cast<std::ptrdiff_t>(shown));
        }
        // Across a new command connection the board's first packet is waited for: it says
        // whether the board restarted meanwhile. What answers show until then stays shown.
        if (measureAtPacket_ && answered) return;
        measureAtPacket_ = false;
        if (shownLastUs_ == 0) return;
        unfedUs = unfedMostUs_;
        fedUs_ = shownLastUs_;
        shownLastUs_ = unfedMostUs_ = 0;
        excused = restartSeen_;
        restartSeen_ = false;
    }
    // Unfed for longer than the watchdog: the board tripped, and its own record of it may have
    // gone out on a connection given up since. A board that restarted did not: it is set up again.
    const int unfedMs = static_cast<int>(unfedUs / 1000);
    if (unfedMs <= kWatchdogMs || !heartbeatRunning || idleAllowed_ || excused) return;
    ZRFmcLog(logChannel, "No heartbeat known to reach the board for %d ms, past its watchdog (%d ms): it tripped", unfedMs,
             kWatchdogMs);
    std::fprintf(stderr, "%s: no heartbeat known to reach the board for %d ms, past its watchdog (%d ms): it tripped\n", name,
                 unfedMs, kWatchdogMs);
    Acc.SetError(2, 427, number, 95, 0, nullptr);
}

void UZO_BOARD::LoseLink(const char* why, int detail) {
    {
        std::lock_guard wake(restoreMutex_);
        ++losses_;
        // Said once each time the board leaves in step, however many losses its restore meets.
        if (!commandLost.exchange(true)) {
            linkLosses.fetch_add(1, std::memory_order_relaxed);
            lostDetail = detail;
            ZRFmcLog(logChannel, "Board out of step (%s): commands fail until it is restored", why);
            std::fprintf(stderr, "%s: board out of step (%s): commands fail until it is restored\n", name, why);
        }
    }
    restoreWake_.notify_all();
}

namespace {
// A connection to port of address within ms (blocking again once connected), or -1.
int OpenConnection(const std::string& address, uint16_t port, int ms) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) return -1;
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return -1;
    int rc = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{s, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof(error);
        rc = poll(&p, 1, std::max(1, ms)) == 1 && getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size) == 0 &&
                     error == 0
                 ? 0
                 : -1;
    }
    if (rc != 0) {
        close(s);
        return -1;
    }
    const int flags = fcntl(s, F_GETFL);
    fcntl(s, F_SETFL, flags & ~O_NONBLOCK);
    const int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return s;
}
}  // namespace

int UZO_BOARD::ConnectWaitMs() const {
    return std::max(1, std::min(commandTimeoutMs_.load(), UzoConfig().heartbeatPeriodMs));
}

bool UZO_BOARD::ReopenEventConnection() {
    const int fd = OpenConnection(Address(), UzoConfig().eventPort, ConnectWaitMs());
    if (fd < 0) {
        if (++connectFailures_ % 50 == 1)
            ZRFmcLog(logChannel, "Event connection: a new one could not be opened (%d attempts)",
                     connectFailures_);
        return false;
    }
    connectFailures_ = 0;
    const int small = 64;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    const int ms = idleAllowed_ ? UzoConfig().packetDeadlineMs : UzoConfig().eventTimeoutMs;
    SetTimeout(fd, SO_RCVTIMEO, ms);
    SetTimeout(fd, SO_SNDTIMEO, ms);
    {
        // The callback thread closes the old descriptor once it sees the new one.
        std::lock_guard event(eventMutex_);
        // Its reader is woken (but one given up while silent, still read beside this one).
        if (eventSocket >= 0 &&
            std::find(eventGivenUp_.begin(), eventGivenUp_.end(), eventSocket) == eventGivenUp_.end())
            shutdown(eventSocket, SHUT_RD);
        eventSocket = fd;
        eventLost_ = false;
        // Whether the board restarted meanwhile is known from its first packet on the new
        // connection: the devices' records wait for it.
        eventUnproven_ = !idleAllowed_;
    }
    ZRFmcLog(logChannel, "Event connection opened again");
    return true;
}

int UZO_BOARD::OpenCommandConnection() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(UzoConfig().commandPort);
    if (inet_pton(AF_INET, Address().c_str(), &addr.sin_addr) != 1) return -1;
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return -1;
    int rc = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{s, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof(error);
        rc = poll(&p, 1, ConnectWaitMs()) == 1 && getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size) == 0 &&
                     error == 0
                 ? 0
                 : -1;
    }
    if (rc != 0) {
        close(s);
        return -1;
    }
    const int flags = fcntl(s, F_GETFL);
    fcntl(s, F_SETFL, flags & ~O_NONBLOCK);
    const int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    SetTimeout(s, SO_RCVTIMEO, commandTimeoutMs_.load());
    SetTimeout(s, SO_SNDTIMEO, commandTimeoutMs_.load());
    return s;
}

bool UZO_BOARD::ReopenCommandConnection(const char* why) {
    const int fd = OpenCommandConnection();
    if (fd < 0) {
        if (++connectFailures_ % 50 == 1)
            ZRFmcLog(logChannel, "Command connection (%s): a new one could not be opened (%d attempts)", why,
                     connectFailures_);
        return false;
    }
    connectFailures_ = 0;
    int old;
    {
        std::lock_guard lock(mutex);
        std::lock_guard send(sendMutex_);
        // The board's watchdog is fed first: a board back after a loss has had no heartbeat
        // since, and trips one second after the last.
        const int64_t beatAt = NowUs();
        BeatWritten(heartbeatRunning && SendRaw(fd, HeartbeatBlock().bytes, 64) ? beatAt : 0, true);
        old = commandSocket;
        commandSocket = fd;
        owedReplyBytes = 0;
        streamInStep_ = true;
        // Without a restore thread (the start-up) the caller is the one who brings it back.
        if (restorer_ == std::thread::id()) commandLost = false;
        if (old >= 0) {
            // Given up with a reset: what is still queued on it and never acknowledged (a delete
            // asked again on the new one) is dropped, never reaching the board later.
            const linger abortive{1, 0};
            setsockopt(old, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
            close(old);
        }
    }
    commandReopens.fetch_add(1, std::memory_order_relaxed);
    ZRFmcLog(logChannel, "Command connection opened again in place (%s)", why);
    return true;
}

void UZO_BOARD::StartRestoreThread() {
    if (restoreThread_.joinable()) return;
    {
        // The devices' entries as the start-up made them: the restore thread sends them again
        // without touching a device (one may be removed while it runs).
        std::lock_guard setup(blockSetupMutex_);
        nodeConfig_ = NodeConfigCommands();
        deviceEntries_.clear();
        for (ACC_DEV_UZO* d : devices) {
            if (!d->enabled || d->line > 1 || !d->connected) continue;
            for (int k = 1; k <= d->rxPdos; ++k) {
                const int entry = MappedInEntry(d->line, d->node, 0, k, false);
                if (entry != 0)
                    deviceEntries_.push_back({entry, d->line, d->node, k, d->refresh[k - 1] & 0xFFFF});
            }
        }
    }
    {
        // A stream the start-up left out of step is brought back at once.
        std::lock_guard wake(restoreMutex_);
        restoreRunning_ = true;
        restoreStop_ = false;
        lossesAnswered_ = losses_ - (commandLost ? 1 : 0);
    }
    restoreThread_ = std::thread([this] { RestoreThread(); });
    std::lock_guard lock(mutex);
    restorer_ = restoreThread_.get_id();
}

void UZO_BOARD::StopRestoreThread() {
    restoreStop_ = true;
    {
        std::lock_guard wake(restoreMutex_);
        restoreRunning_ = false;
    }
    restoreWake_.notify_all();
    if (restoreThread_.joinable()) restoreThread_.join();
    std::lock_guard lock(mutex);
    restorer_ = std::thread::id();
}

void UZO_BOARD::RestoreThread() {
    const UzoSettings& cfg = UzoConfig();
    t_restoring = this;
    auto running = [this] {
        std::lock_guard wake(restoreMutex_);
        return restoreRunning_;
    };
    for (;;) {
        {
            std::unique_lock wake(restoreMutex_);
            restoreWake_.wait(wake, [this] { return !restoreRunning_ || losses_ != lossesAnswered_; });
            if (!restoreRunning_) return;
        }
        // Bounded by the connect window: a board not back in step within it is lost.
        const int64_t deadline = NowUs() + static_cast<int64_t>(cfg.connectWindowMs) * 1000;
        int pauseMs = 10;
        bool restored = false;
        int rounds = 0;
        connectFailures_ = 0;
        unansweredRounds_ = 0;
        while (running() && NowUs() < deadline) {
            ++rounds;
            // A loss from here on, whatever it meets, leaves this round short of in step.
            uint64_t begun;
            {
                std::lock_guard wake(restoreMutex_);
                begun = losses_;
            }
            // The command connection first: a board takes an event connection only after it.
            bool ok = ReopenCommandConnection("out of step");
            ok = ok && (!eventLost_ || ReopenEventConnection());
            if (!ok) {
                // Not reachable (yet): tried again at once, as the start-up's connect does, so a
                // board back within its watchdog is fed before it trips.
                std::unique_lock wake(restoreMutex_);
                restoreWake_.wait_for(wake, std::chrono::milliseconds(kReconnectPauseMs),
                                      [this] { return !restoreRunning_; });
                continue;
            }
            // A new event connection (this round's, or an earlier round's still unheard) is in
            // step once the board's records come on it (while heartbeats run the board sends them
            // without being asked); its first packet, read before anything is sent, tells whether
            // the board restarted meanwhile.
            // The wait ends at once when either connection closes: nothing feeds the board then.
            // Meanwhile the board's version is asked once a heartbeat period: its answers show the
            // heartbeats on this connection reached it, whatever connection comes after.
            if (eventUnproven_ && !idleAllowed_) {
                const int64_t until = NowUs() + static_cast<int64_t>(cfg.eventTimeoutMs) * 1000;
                const int64_t periodUs = static_cast<int64_t>(std::max(1, cfg.heartbeatPeriodMs)) * 1000;
                int64_t askAt = NowUs() + periodUs;
                while (eventUnproven_ && NowUs() < until && running() && !eventLost_ && CommandConnectionOpen()) {
                    if (NowUs() >= askAt) {
                        // Only its answer counts, not what it says: no board error is judged by it.
                        UZO_CMD version;
                        bool answered;
                        {
                            std::lock_guard lock(mutex);
                            answered = !restoreStop_ &&
                                       ExchangeLocked(UZO_CMD::Make(UZO_GET_VERSION), &version, "UZO_GET_VERSION");
                        }
                        if (!answered) break;
                        askAt = NowUs() + periodUs;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                ok = !eventUnproven_;
            }
            ok = ok && RestoreBoardState();
            if (ok && !eventLost_) {
                if (restoreStepHook) restoreStepHook(1);
                std::lock_guard lock(mutex);
                std::lock_guard wake(restoreMutex_);
                if (streamInStep_ && owedReplyBytes == 0 && losses_ == begun) {
                    commandLost = false;
                    lossesAnswered_ = begun;
                    restored = true;
                    ZRFmcLog(logChannel, "Board back in step (%d rounds)", rounds);
                    std::fprintf(stderr, "%s: board back in step\n", name);
                }
            }
            if (restored) {
                if (restoreStepHook) restoreStepHook(2);
                break;
            }
            // The pause only after a round that ended with both connections open, and only such
            // rounds double it: rounds that met a board away (each connection closed at once)
            // leave it short for the board's return.
            const bool bothOpen = !eventLost_ && CommandConnectionOpen();
            if (bothOpen) {
                ZRFmcLog(logChannel, "Restore round %d incomplete: again in %d ms", rounds, pauseMs);
                // The heartbeat feeds the board on the open command connection meanwhile; once
                // that one closes or fails nothing does, and the next round reconnects.
                const int64_t until = NowUs() + static_cast<int64_t>(pauseMs) * 1000;
                for (;;) {
                    const int64_t leftMs = (until - NowUs() + 999) / 1000;
                    if (leftMs <= 0 || !CommandConnectionOpen()) break;
                    std::unique_lock wake(restoreMutex_);
                    if (restoreWake_.wait_for(wake, std::chrono::milliseconds(std::min<int64_t>(leftMs, 5)),
                                              [this] { return !restoreRunning_; }))
                        break;
                }
                pauseMs = std::min(pauseMs * 2, 1000);
            } else {
                ZRFmcLog(logChannel, "Restore round %d incomplete: a connection closed or failed", rounds);
            }
            // Ended by a closed connection: the next connect comes at the 20 ms pace, as after one
            // that could not be opened, never at once (a board or relay that takes each
            // connection and closes it would be asked thousands of times a second).
            if (running() && (!bothOpen || !CommandConnectionOpen())) {
                std::unique_lock wake(restoreMutex_);
                restoreWake_.wait_for(wake, std::chrono::milliseconds(kReconnectPauseMs),
                                      [this] { return !restoreRunning_; });
            }
        }
        if (!running()) return;
        if (restored) {
            heartbeatLost = false;
            {
                std::lock_guard lock(blocksMutex);
                blocksStale = false;
            }
            // A block window's rate kept after the restore's own pass of them goes out now.
            SendRatesKeptDuringRestore();
        } else {
            ZRFmcLog(logChannel, "Board not back in step within %d ms: connection lost", cfg.connectWindowMs);
            std::fprintf(stderr, "%s: board not back in step within %d ms: connection lost\n", name,
                         cfg.connectWindowMs);
            // Latched again whenever the latch is cleared (ACC::ClearError), with the loss's detail;
            // the latch answers every loss until now.
            {
                std::lock_guard wake(restoreMutex_);
                lossesAnswered_ = losses_;
            }
            heartbeatLost = true;
            Acc.SetError(2, 427, number, lostDetail.load(), 0, nullptr);
        }
    }
}

bool UZO_BOARD::RestoreBoardState() {
    std::lock_guard setup(blockSetupMutex_);
    // A restarted board is set up as the start-up does: its network and nodes first, then
    // everything below, then it goes operational and the devices send every value again.
    // Owed until the board is operational again: a round that fails anywhere after the network's
    // set-up sets it up again in the next.
    const bool restarted = boardRestarted_.load();
    if (restarted && (!ConfigureNet() || !SendNodeConfig(nodeConfig_))) return false;
    std::vector<UZO_FB*> toMake;
    {
        std::lock_guard lock(blocksMutex);
        for (UZO_FB* b : blocks)
            if (b != nullptr) toMake.push_back(b);
        blocksStale = true;
    }
    {
        // The loop's PDO step under way (block inputs queued before the loss) ends before any
        // block is deleted.
        std::lock_guard event(eventMutex_);
    }
    // A board may have forgotten what the old connection made: the blocks made are deleted first
    // (a new connection opened by an unanswered delete loses nothing sent after it). Deletes not
    // all answered end the first such round (a slow answer is asked once more); in the next the
    // blocks are made as at a start: a block whose delete was not answered stays recorded and
    // keeps its entries (see FreeStaleBlockEntries and MapInAt).
    if (!DeleteBlocksMadeBefore() || (!deletesAnswered_ && unansweredRounds_++ == 0)) return false;
    for (const DeviceEntry& e : deviceEntries_)
        if (!SendMappedIn(e.entry, 1, e.line, e.node, e.pdo, 0, 14, e.refresh)) return false;
    FreeStaleBlockEntries();
    for (UZO_FB* candidate : toMake) {
        if (restoreStop_) return false;  // the board is stopped or goes
        UZO_FB* b = nullptr;
        {
            // Made only while it is still this board's; its destruction waits until it is made.
            std::lock_guard lock(blocksMutex);
            for (UZO_FB* x : blocks)
                if (x == candidate && x->board == this) b = making = x;
        }
        const bool made = b == nullptr || b->Create(this);
        {
            std::lock_guard lock(blocksMutex);
            making = nullptr;
            blockMade.notify_all();
        }
        if (!made) return false;
    }
    // Block windows opened or closed during the restore: their rates go out now.
    for (;;) {
        UZO_FB::RefreshPlan plan;
        int rate = 0;
        UZO_FB* b = nullptr;
        {
            std::lock_guard lock(blocksMutex);
            for (UZO_FB* x : blocks) {
                if (x != nullptr && x->board == this && x->signals != nullptr && x->outputReportId != 0 &&
                    std::atomic_ref<int32_t>(x->refreshRate).load() != x->sentRate) {
                    b = x;
                    rate = x->refreshRate;
                    plan = {x->outputReportId, x->alarmReportId, x->alarmPdo};
                    break;
                }
            }
        }
        if (b == nullptr) break;
        if (restoreStop_ || !UZO_FB::SendRefresh(this, plan, rate)) return false;
        std::lock_guard lock(blocksMutex);
        for (UZO_FB* x : blocks)
            if (x == b) x->sentRate = rate;
    }
    if (restarted) {
        if (!SetOperational()) return false;
        boardRestarted_ = false;
        holdDevicePdos_ = false;
        devicePdoEpoch.fetch_add(1, std::memory_order_release);
    }
    std::lock_guard lock(mutex);
    return streamInStep_ && owedReplyBytes == 0;
}

int UZO_BOARD::ReadUntil(int socket, void* data, int size, int64_t deadlineUs, int* got) {
    *got = 0;
    if (socket < 0) return -1;
    auto* p = static_cast<uint8_t*>(data);
    while (*got < size) {
        const int64_t left = deadlineUs - NowUs();
        if (left <= 0) return 0;
        pollfd pf{socket, POLLIN, 0};
        const int n = poll(&pf, 1, static_cast<int>(std::min<int64_t>((left + 999) / 1000, INT32_MAX)));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) continue;  // the deadline is checked above
        const ssize_t k = recv(socket, p + *got, static_cast<size_t>(size - *got), MSG_DONTWAIT);
        if (k < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return -1;
        }
        if (k == 0) return -1;
        *got += static_cast<int>(k);
    }
    return 1;
}

// ---- command operations ----

int UZO_BOARD::ReadSdo(int line, int node, int index, int sub, int length, void* buffer) {
    UZO_CMD c = UZO_CMD::Make(UZO_READ_SDO);
    c.Put8(4, static_cast<uint8_t>(line));
    c.Put8(5, static_cast<uint8_t>(node));
    c.Put16(6, static_cast<uint16_t>(index));
    c.Put8(8, static_cast<uint8_t>(sub));
    c.Put8(9, static_cast<uint8_t>(length));
    UZO_CMD r;
    if (!SendCmd(c, &r)) return 0;
    const int got = r.bytes[1];
    const int copy = std::min({got, length, kMaxSdoRead});
    if (buffer != nullptr && copy > 0) std::memcpy(buffer, r.bytes + 4, static_cast<size_t>(copy));
    return got;
}

bool UZO_BOARD::WriteSdo(int line, int node, int index, int sub, int length, const void* data) {
    if (length < 0 || length > kMaxSdoWrite) {
        ZRFmcLog(logChannel, "WriteSdo: %d bytes do not fit a command (at most %d)", length, kMaxSdoWrite);
        return false;
    }
    UZO_CMD c = UZO_CMD::Make(UZO_WRITE_SDO);
    c.Put8(4, static_cast<uint8_t>(line));
    c.Put8(5, static_cast<uint8_t>(node));
    c.Put16(6, static_cast<uint16_t>(index));
    c.Put8(8, static_cast<uint8_t>(sub));
    c.Put8(9, static_cast<uint8_t>(length));
    if (data != nullptr && length > 0) std::memcpy(c.bytes + 12, data, static_cast<size_t>(length));
    return SendCmd(c, nullptr);
}

int32_t UZO_BOARD::MappedInEntry(int line, int node, int group, int pdo, bool append) {
    const uint32_t want = static_cast<uint32_t>(line & 0xFF) << 8 | static_cast<uint32_t>(node & 0xFF) << 16 |
                          static_cast<uint32_t>(((group & 15) << 4) | (pdo & 15)) << 24;
    for (size_t i = 0; i < mappedIn.size(); ++i)
        if (mappedIn[i] == want) return static_cast<int32_t>(i + 1);
    if (!append) return 0;
    for (size_t i = 0; i < mappedIn.size(); ++i) {
        if (mappedIn[i] == 0) {  // an entry of a block that is gone
            mappedIn[i] = want;
            return static_cast<int32_t>(i + 1);
        }
    }
    if (mappedIn.size() >= 255) return 0;  // the entry number is one byte
    mappedIn.push_back(want);
    return static_cast<int32_t>(mappedIn.size());
}

bool UZO_BOARD::SendMappedIn(int entry, int mode, int line, int node, int pdo, int group, int kind,
                             int refresh) {
    UZO_CMD c = UZO_CMD::Make(UZO_CONF_MAPPED_IN);
    c.Put8(4, static_cast<uint8_t>(entry));
    c.Put8(5, static_cast<uint8_t>(mode));
    c.Put8(6, static_cast<uint8_t>(line));
    c.Put8(7, static_cast<uint8_t>(node));
    c.Put8(8, static_cast<uint8_t>(pdo == 15 ? 255 : pdo));
    c.Put8(9, static_cast<uint8_t>(group));
    c.Put8(10, static_cast<uint8_t>(kind));
    c.Put16(12, static_cast<uint16_t>(refresh));
    return SendCmd(c, nullptr);
}

int UZO_BOARD::MapIn(int line, int node, int group, int pdo, int kind, int refresh, int mode) {
    const int entry = MappedInEntry(line, node, group, pdo, true);
    if (entry == 0) return 0;
    return SendMappedIn(entry, mode, line, node, pdo, group, kind, refresh) ? entry : 0;
}

int UZO_BOARD::MapInAt(int entry, int line, int node, int group, int pdo, int kind, int refresh, int mode) {
    // The entry is taken again only when it is free or names the same source already: an entry
    // of a block the board may still hold is never given to another.
    const uint32_t source = static_cast<uint32_t>(line & 0xFF) << 8 |
                            static_cast<uint32_t>(node & 0xFF) << 16 |
                            static_cast<uint32_t>(group & 15) << 28;
    if (entry < 1 || entry > static_cast<int>(mappedIn.size()) ||
        (mappedIn[static_cast<size_t>(entry - 1)] != 0 &&
         (mappedIn[static_cast<size_t>(entry - 1)] & 0xF0FFFF00u) != source))
        return MapIn(line, node, group, pdo, kind, refresh, mode);
    mappedIn[static_cast<size_t>(entry - 1)] = static_cast<uint32_t>(line & 0xFF) << 8 |
                                               static_cast<uint32_t>(node & 0xFF) << 16 |
                                               static_cast<uint32_t>(((group & 15) << 4) | (pdo & 15)) << 24;
    return SendMappedIn(entry, mode, line, node, pdo, group, kind, refresh) ? entry : 0;
}

namespace {
// The block numbers this program made on each board number and did not see deleted: in memory
// across reconnects and board objects made anew (a reload), and in the file across runs, so a
// connect deletes exactly the blocks made before and a board that keeps its blocks never fills.
std::mutex g_madeMutex;
std::set<int> g_made[ACC::kBoards];
bool g_madeLoaded = false;  // the file was read in this run
// The record could not be read whole (missing, unreadable or cut short): blocks a run left may
// be on a board without their numbers, so the next start deletes every number not recorded.
bool g_madeUnknown = false;
bool g_sweptUnknown[ACC::kBoards] = {};
// UZO_FB_NEW commands noted whose answer has not come ("maybe made"): the board may hold a block
// whose number nothing records, so the next restore or start deletes every number not recorded.
// Written as "*" on the board's line. Each note is taken back by its answer, or by a sweep whose
// deletes came after its command went out: asked is the count of UZO_FB_NEW gone out (at least)
// once its own had (kNotAsked before; 0 for the note of an earlier run's record).
struct MaybeMade {
    int id;
    uint64_t asked;
};
constexpr uint64_t kNotAsked = UINT64_MAX;
std::vector<MaybeMade> g_maybeMade[ACC::kBoards];
int g_lastNote = 0;
// Numbers whose delete the board answered (deleted, or not on the board) when g_blocksAsked
// stood at g_answeredAt: while it still does the board holds none of these and a sweep leaves
// them out (a round cut during its deletes leaves the next only the rest); each UZO_FB_NEW
// going out makes them void.
std::set<int> g_answered[ACC::kBoards];
uint64_t g_answeredAt[ACC::kBoards] = {};
constexpr const char* kRecordEnd = "end";

std::string MadeFile() {
    std::string folder = theApp != nullptr ? theApp->DataPath : std::string();
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return folder + "UZO204Blocks.dat";
}

// Under g_madeMutex. Lines "<board number> <block number> ...", then "end".
void LoadMadeLocked() {
    if (g_madeLoaded) return;
    g_madeLoaded = true;
    for (bool& s : g_sweptUnknown) s = false;
    std::ifstream in(MadeFile());
    if (!in) {
        // None yet (a first run) is known to hold nothing; one that cannot be read or written
        // is not.
        const std::string path = MadeFile();
        const size_t slash = path.rfind('/');
        const std::string folder =
            slash == std::string::npos ? "." : path.substr(0, std::max<size_t>(slash, 1));
        g_madeUnknown = errno != ENOENT || access(folder.c_str(), W_OK) != 0;
        if (g_madeUnknown)
            std::fprintf(stderr,
                         "%s: the record of function blocks made could not be read (%s): every block"
                         " number it does not name is deleted at the start\n",
                         MadeFile().c_str(), std::strerror(errno));
        return;
    }
    std::string line;
    bool ended = false, damaged = false;
    while (std::getline(in, line)) {
        if (line == kRecordEnd) {
            ended = true;
            break;
        }
        std::istringstream fields(line);
        int board = -1, block = 0;
        if (!(fields >> board) || board < 0 || board >= ACC::kBoards) {
            damaged = true;
            continue;
        }
        std::string word;
        while (fields >> word) {
            if (word == "*") {
                if (g_maybeMade[board].empty()) g_maybeMade[board].push_back({++g_lastNote, 0});
                continue;
            }
            char* end = nullptr;
            block = static_cast<int>(std::strtol(word.c_str(), &end, 10));
            if (end == word.c_str() || *end != 0 || block < 1 || block > 255)
                damaged = true;
            else
                g_made[board].insert(block);
        }
    }
    g_madeUnknown = damaged || !ended;
    if (g_madeUnknown)
        std::fprintf(stderr,
                     "%s: the record of function blocks made is damaged or cut short: every block number"
                     " it does not name is deleted at the start\n",
                     MadeFile().c_str());
}

// Under g_madeMutex: the whole record to a new file, synced, put in the old one's place, and
// the folder synced.
void SaveMadeLocked() {
    const std::string path = MadeFile(), temporary = path + ".new";
    std::string text;
    for (int board = 0; board < ACC::kBoards; ++board) {
        if (g_made[board].empty() && g_maybeMade[board].empty()) continue;
        text += std::to_string(board);
        if (!g_maybeMade[board].empty()) text += " *";
        for (int block : g_made[board]) text += ' ' + std::to_string(block);
        text += '\n';
    }
    text += kRecordEnd;
    text += '\n';
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    ok = ok && fsync(fd) == 0;
    const int error = errno;
    if (fd >= 0) close(fd);
    if (!ok) {
        std::fprintf(stderr, "%s: the record of function blocks made could not be written (%s)\n",
                     temporary.c_str(), std::strerror(error));
        unlink(temporary.c_str());
        return;
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "%s: the record of function blocks made could not be saved (%s)\n", path.c_str(),
                     std::strerror(errno));
        unlink(temporary.c_str());
        return;
    }
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || fsync(dir) != 0)
        std::fprintf(stderr,
                     "%s: the folder of the record of function blocks made could not be synced (%s)\n",
                     folder.c_str(), std::strerror(errno));
    if (dir >= 0) close(dir);
}
}  // namespace

void UZO_BOARD::NoteBlockMade(int blockNumber) {
    if (number < 0 || number >= ACC::kBoards) return;
    std::lock_guard lock(g_madeMutex);
    LoadMadeLocked();
    if (g_made[number].insert(blockNumber).second) SaveMadeLocked();
}

int UZO_BOARD::NoteBlockExpected() {
    if (number < 0 || number >= ACC::kBoards) return 0;
    std::lock_guard lock(g_madeMutex);
    LoadMadeLocked();
    if (g_lastNote == INT32_MAX) g_lastNote = 0;
    const int id = ++g_lastNote;
    g_maybeMade[number].push_back({id, kNotAsked});
    t_noted = {number, id};
    if (g_maybeMade[number].size() == 1) SaveMadeLocked();
    return -id;
}

namespace {
void MarkBlockAsked(int board) {
    if (t_noted.board != board) return;
    std::lock_guard lock(g_madeMutex);
    for (MaybeMade& m : g_maybeMade[board])
        if (m.id == t_noted.id) m.asked = g_blocksAsked[board].load();
    t_noted = {};
}
}  // namespace

void UZO_BOARD::ForgetBlockMade(int blockNumber) {
    if (number < 0 || number >= ACC::kBoards) return;
    std::lock_guard lock(g_madeMutex);
    if (blockNumber < 0) {
        auto& maybe = g_maybeMade[number];
        const size_t before = maybe.size();
        std::erase_if(maybe, [&](const MaybeMade& m) { return m.id == -blockNumber; });
        if (before != 0 && maybe.empty()) SaveMadeLocked();
        return;
    }
    if (g_made[number].erase(blockNumber) != 0) SaveMadeLocked();
}

void UZO_BOARD::ForgetBlocksMade() {
    std::lock_guard lock(g_madeMutex);
    for (auto& made : g_made) made.clear();
    for (auto& maybe : g_maybeMade) maybe.clear();
    for (auto& answered : g_answered) answered.clear();
    g_madeLoaded = false;
    g_madeUnknown = false;
}

std::vector<int> UZO_BOARD::BlocksMade(int board) {
    std::lock_guard lock(g_madeMutex);
    LoadMadeLocked();
    if (board < 0 || board >= ACC::kBoards) return {};
    return {g_made[board].begin(), g_made[board].end()};
}

bool UZO_BOARD::DeleteBlocksLocked(const std::vector<int>& numbers, std::vector<uint8_t>* refused,
                                   int* answered) {
    *answered = 0;
    refused->assign(numbers.size(), 0);
    if (numbers.empty()) return true;
    // No connection in step to send them on (closed, failed, or bytes on it that answer no
    // command): the deletes never went out, a loss of the link as a failed answer is.
    if (commandSocket < 0 || !streamInStep_ || !SettleLocked(UZO_FB_DELETE, "UZO_FB_DELETE")) {
        deletesConnectionFailed_ = true;
        return false;
    }
    for (const int block : numbers) {
        UZO_CMD c = UZO_CMD::Make(UZO_FB_DELETE);
        c.Put32(4, static_cast<uint32_t>(block));
        bool sent;
        {
            std::lock_guard send(sendMutex_);
            sent = SendRaw(commandSocket, c.bytes, 64);
        }
        if (!sent) {
            LoseCommandStreamLocked("a delete's write failed");
            deletesConnectionFailed_ = true;
            return false;
        }
    }
    // One bound for all the answers: the run's command time-out and 2 ms a delete.
    const int64_t deadline = NowUs() + (static_cast<int64_t>(UzoConfig().commandTimeoutMs) +
                                        2 * static_cast<int64_t>(numbers.size())) *
                                           1000;
    for (size_t i = 0; i < numbers.size(); ++i) {
        UZO_CMD r;
        int got = 0;
        const int rc = ReadUntil(commandSocket, r.bytes, 64, deadline, &got);
        if (rc != 1) {
            // The rest is owed: this connection is given up by the caller. A connection closed
            // or failed is a loss of the link, not a board that leaves deletes unanswered.
            streamInStep_ = false;
            owedReplyBytes = 0;
            deletesConnectionFailed_ = rc < 0;
            return false;
        }
        commandCount.fetch_add(1, std::memory_order_relaxed);
        (*refused)[i] = r.bytes[0] != 0;
        ++*answered;
    }
    return true;
}

bool UZO_BOARD::DeleteBlocksMadeBefore() {
    if (number < 0 || number >= ACC::kBoards) return true;
    std::vector<int> made;
    bool sweep;
    // The UZO_FB_NEW gone out when the numbers to delete were taken: a sweep covers the blocks
    // maybe made by those, never by a later one.
    uint64_t listAsked = 0;
    {
        std::lock_guard lock(g_madeMutex);
        LoadMadeLocked();
        made.assign(g_made[number].begin(), g_made[number].end());
        // A record not read whole (once per board and run), or a block maybe made: every other
        // number the board may hold is deleted too.
        sweep = (g_madeUnknown && !g_sweptUnknown[number]) || !g_maybeMade[number].empty();
        listAsked = g_blocksAsked[number].load();
        if (g_answeredAt[number] != listAsked) g_answered[number].clear();
        if (sweep) {
            for (int block = 1; block <= 255; ++block)
                if (g_made[number].count(block) == 0 && g_answered[number].count(block) == 0)
                    made.push_back(block);
        }
    }
    deletesAnswered_ = true;
    if (made.empty()) return true;
    std::vector<uint8_t> refused;
    int answered = 0;
    bool all;
    uint64_t deletesAsked = 0;
    deletesConnectionFailed_ = false;
    {
        std::lock_guard lock(mutex);
        all = DeleteBlocksLocked(made, &refused, &answered);
        deletesAsked = g_blocksAsked[number].load();
    }
    {
        std::lock_guard lock(g_madeMutex);
        if (answered > 0 && g_answeredAt[number] != deletesAsked) {
            g_answered[number].clear();
            g_answeredAt[number] = deletesAsked;
        }
        for (int i = 0; i < answered; ++i) {
            g_made[number].erase(made[static_cast<size_t>(i)]);
            g_answered[number].insert(made[static_cast<size_t>(i)]);
        }
        if (answered > 0) SaveMadeLocked();
        if (sweep && all) {
            g_sweptUnknown[number] = true;
            // Only the notes whose UZO_FB_NEW went out before the numbers were taken: one still
            // to go out, or gone out since, may get a number this sweep left out.
            auto& maybe = g_maybeMade[number];
            const size_t before = maybe.size();
            std::erase_if(maybe, [&](const MaybeMade& m) { return m.asked <= listAsked; });
            if (before != 0 && maybe.empty()) SaveMadeLocked();
        }
    }
    int deleted = 0;
    for (int i = 0; i < answered; ++i) deleted += refused[static_cast<size_t>(i)] == 0;
    ZRFmcLog(logChannel, "Blocks made before: %d deleted, %d not on the board, %d not answered", deleted,
             answered - deleted, static_cast<int>(made.size()) - answered);
    // Not answered: those stay recorded (the board may still hold them) and cost this delete
    // only: the stream goes on on a new connection.
    deletesAnswered_ = all;
    // A restore whose connection closed during the answers ends its round: the next one deletes
    // them again on a new connection (going on would leave the blocks still recorded on a board
    // that may well answer).
    if (!all && deletesConnectionFailed_ && t_restoring == this) {
        std::lock_guard lock(mutex);
        LoseCommandStreamLocked("the connection failed during the deletes' answers");
        return false;
    }
    if (!all && !ReopenCommandConnection("deletes not answered")) return false;
    return true;
}

bool UZO_BOARD::DeleteBlocksNotRecorded() {
    if (number < 0 || number >= ACC::kBoards) return false;
    std::set<int> recorded;
    {
        std::lock_guard lock(g_madeMutex);
        LoadMadeLocked();
        recorded = g_made[number];
    }
    int deleted = 0;
    for (int block = 1; block <= 255; ++block) {
        if (recorded.count(block) != 0) continue;
        UZO_CMD c = UZO_CMD::Make(UZO_FB_DELETE);
        c.Put32(4, static_cast<uint32_t>(block));
        UZO_CMD r;
        bool answered;
        {
            std::lock_guard lock(mutex);
            answered = ExchangeLocked(c, &r, "UZO_FB_DELETE");
        }
        if (!answered) break;  // the stream is brought back as for any unanswered command
        commandCount.fetch_add(1, std::memory_order_relaxed);
        deleted += r.bytes[0] == 0;
    }
    ZRFmcLog(logChannel, "UZO_FB_NEW refused: %d blocks no record names deleted", deleted);
    std::fprintf(stderr, "%s: new function block refused: %d blocks no record names deleted\n", name,
                 deleted);
    return deleted > 0;
}

void UZO_BOARD::FreeStaleBlockEntries() {
    // After the deletes: the blocks still recorded may be on the board (their delete was not
    // answered), and their entries with them.
    std::set<int> mayHold;
    if (number >= 0 && number < ACC::kBoards) {
        std::lock_guard lock(g_madeMutex);
        mayHold = g_made[number];
    }
    for (uint32_t& e : mappedIn)
        if (((e >> 8) & 0xFF) == 5 && !mayHold.count(static_cast<int>((e >> 16) & 0xFF))) e = 0;
}

bool UZO_BOARD::SetMapInRate(int entry, int pdo, int kind, int refresh, int mode) {
    if (entry < 1 || entry > static_cast<int>(mappedIn.size())) return false;
    uint32_t& e = mappedIn[static_cast<size_t>(entry - 1)];
    const uint32_t gp = ((e >> 24) & 0xF0) | static_cast<uint32_t>(pdo & 15);
    e = (e & 0x00FFFFFFu) | gp << 24;
    return SendMappedIn(entry, mode, (e >> 8) & 0xFF, (e >> 16) & 0xFF, pdo, (gp >> 4) & 15, kind, refresh);
}

bool UZO_BOARD::MapPdoToPdo(uint32_t first, uint32_t second) {
    UZO_CMD c = UZO_CMD::Make(UZO_PDO_TO_PDO_MAP);
    c.Put32(4, 1);
    c.Put32(8, 0);
    c.Put32(12, first);
    c.Put32(16, second);
    return SendCmd(c, nullptr);
}

bool UZO_BOARD::SetOperational() {
    if ((lineMask & 3) == 0) return true;
    return SendCmd(UZO_CMD::Make(UZO_LCAN_OPERATIONAL), nullptr);
}

bool UZO_BOARD::SetBoardMode() {
    ZRFparm* p = ZRFparm::Find("ZRF.UZO204.PowerDownTimeout");
    UZO_CMD c = UZO_CMD::Make(UZO_SET_BOARD_MODE);
    c.Put32(4, 3);
    c.Put32(8, static_cast<uint32_t>(p != nullptr ? static_cast<int32_t>(p->Value()) : 0));
    return SendCmd(c, nullptr);
}

bool UZO_BOARD::Reset() {
    UZO_CMD c = UZO_CMD::Make(UZO_RESET_BOARD);
    c.Put32(4, static_cast<uint32_t>(-17));
    SendCmd(c, nullptr);
    Disconnect(false);
    Sleep(UzoConfig().resetWaitMs);
    return true;
}

void UZO_BOARD::AddDevice(ACC_DEV_UZO* device) {
    devices.push_back(device);
    ++deviceCount;
}

void UZO_BOARD::Release() {
    // The slot is cleared and the board deleted under the life lock: a monitor that found the
    // board under that lock keeps it whole until it is done.
    std::lock_guard life(ZRFmcLifeLock());
    if (--deviceCount > 0) return;
    // The restore thread ends first: a block it is making holds this board until it is done.
    StopRestoreThread();
    if (number >= 0 && number < ACC::kBoards && Acc.boards[number] == this) Acc.boards[number] = nullptr;
    auto& inUse = Acc.boardsInUse;
    inUse.erase(std::remove(inUse.begin(), inUse.end(), this), inUse.end());
    {
        std::lock_guard lock(blocksMutex);
        for (UZO_FB* b : blocks)
            if (b != nullptr && b->board == this) b->board = nullptr;
    }
    if (pins_ > 0) {
        released_ = true;  // the last pin deletes it
        return;
    }
    delete this;
}

void UZO_BOARD::Pin() {
    std::lock_guard life(ZRFmcLifeLock());
    ++pins_;
}

void UZO_BOARD::Unpin() {
    std::lock_guard life(ZRFmcLifeLock());
    if (--pins_ == 0 && released_) delete this;
}

void UZO_BOARD::SendOutputRefresh(uint64_t blockSerial, int rate) {
    // Never waits on a restore: while the board is restoring the rate is only kept; the restore
    // sends it, or the pass once the board is back in step. A rate kept after that pass looked
    // finds the board in step and is sent here.
    for (;;) {
        std::unique_lock setup(blockSetupMutex_, std::defer_lock);
        while (!setup.try_lock()) {
            if (commandLost) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        UZO_FB::RefreshPlan plan;
        {
            // Without blockSetupMutex_ the restore may be making the block (its entries are the
            // restore's to write then): only the rate is kept.
            std::lock_guard lock(blocksMutex);
            for (UZO_FB* b : blocks) {
                if (b == nullptr || b->serial != blockSerial) continue;
                if (setup.owns_lock())
                    plan = b->PlanRefresh(rate);
                else if (b->signals != nullptr)
                    std::atomic_ref<int32_t>(b->refreshRate).store(rate);
            }
        }
        if (!setup.owns_lock() || commandLost) {
            if (commandLost) return;
            continue;  // back in step since it was kept: sent as any other
        }
        // A block not made on the board yet gets its rate when it is made.
        if (plan.output != 0 && UZO_FB::SendRefresh(this, plan, rate)) {
            std::lock_guard lock(blocksMutex);
            for (UZO_FB* b : blocks)
                if (b != nullptr && b->serial == blockSerial) b->sentRate = rate;
        }
        return;
    }
}

void UZO_BOARD::SendRatesKeptDuringRestore() {
    std::vector<std::pair<uint64_t, int>> kept;
    {
        std::lock_guard lock(blocksMutex);
        for (UZO_FB* x : blocks)
            if (x != nullptr && x->board == this && x->signals != nullptr && x->outputReportId != 0 &&
                std::atomic_ref<int32_t>(x->refreshRate).load() != x->sentRate)
                kept.emplace_back(x->serial, std::atomic_ref<int32_t>(x->refreshRate).load());
    }
    for (const auto& [serial, rate] : kept) SendOutputRefresh(serial, rate);
}

bool UZO_BOARD::QueuePdo(const UZO_PDO_RECORD& record) {
    if (pdoFill + static_cast<int>(sizeof(record)) > kPdoBuffer) {
        ++pdoOverflow;
        return false;
    }
    std::memcpy(pdoBuffer + pdoFill, &record, sizeof(record));
    pdoFill += static_cast<int32_t>(sizeof(record));
    return true;
}

void UZO_BOARD::FlushPdos() {
    std::lock_guard event(eventMutex_);
    FlushPdosLocked();
}

void UZO_BOARD::FlushPdosLocked() {
    if (pdoFill == 0) return;
    const int32_t records = pdoFill / 16;
    if (records > maxPdoSent.load(std::memory_order_relaxed))
        maxPdoSent.store(records, std::memory_order_relaxed);
    if (holdDevicePdos_) {
        // A restarted board, until its nodes are set up again: it is sent every value then.
        pdoFill = 0;
        return;
    }
    // While a connection given up still holds output the board never acknowledged, none goes on
    // its replacement: the records wait, so no older value reaches the board after a newer (and
    // while the board restores, block inputs go as they do while the connection is gone).
    const bool held = std::any_of(eventGivenUp_.begin(), eventGivenUp_.end(), [](int fd) {
        int unacknowledged = 0;
        return ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0;
    });
    if (held && !commandLost) return;
    if (!held && !eventLost_ && !eventUnproven_ && SendRaw(eventSocket, pdoBuffer, pdoFill)) {
        pdoFill = 0;
        return;
    }
    if (!held && !eventLost_ && !eventUnproven_) {
        ZRFmcLog(logChannel, "PDO send failed (%d records, error %d)", records, errno);
        eventLost_ = true;
        if (RestoreActive()) LoseLink("a PDO write on the event connection failed", 102);
    }
    // The event connection is gone until the restore puts a new one in place: the devices'
    // records wait for it in order (once the buffer is full the devices keep their further
    // changes), so no output change made meanwhile is lost. Block inputs are dropped: a block
    // is made anew by the restore and takes every input again.
    int kept = 0;
    for (int at = 0; at + 16 <= pdoFill; at += 16) {
        if (pdoBuffer[at + 2] == 5) continue;
        if (kept != at) std::memmove(pdoBuffer + kept, pdoBuffer + at, 16);
        kept += 16;
    }
    pdoFill = kept;
}

void UZO_BOARD::SendBlockInputsAndFlush() {
    std::lock_guard event(eventMutex_);
    {
        std::lock_guard lock(blocksMutex);
        if (!blocksStale && !commandLost)
            for (UZO_FB* block : blocks)
                if (block != nullptr) block->SendInputs();
    }
    FlushPdosLocked();
}

bool UZO_BOARD::CheckError() {
    UZO_CMD r;
    if (!SendCmd(UZO_CMD::Make(UZO_LCAN_GET_STATUS), &r)) {
        Acc.SetError(2, 443, number, 0, 0, nullptr);
        return false;
    }
    const uint32_t l0 = r.Get32(4), l1 = r.Get32(8);
    if (r.bytes[1] == 0 && !(l0 & 0x20) && !(l1 & 0x20)) return true;
    const int line = (l0 & 0x20) ? 0 : (l1 & 0x20) ? 1 : -1;
    if (line < 0) {
        Acc.SetError(2, 459, 0, 0, 0, nullptr);
        return false;
    }
    UZO_CMD c = UZO_CMD::Make(UZO_LCAN_GET_ERROR_DETAILS);
    c.Put8(4, static_cast<uint8_t>(line));
    UZO_CMD d;
    if (!SendCmd(c, &d)) {
        Acc.SetError(2, 443, number, line + 1, 0, nullptr);
        return false;
    }
    const uint32_t flagsA = d.Get32(8);
    const int node = d.bytes[16];
    if (flagsA & (1u << 2)) {
        Acc.SetError(2, 444, number, line + 1, 0, nullptr);
    } else if (flagsA & (1u << 10)) {
        ACC_DEV* dev = DeviceAt(UZOlookupIndex(number, line, node));
        const char* text = AllocText(std::string(" (") + (dev != nullptr ? dev->name : "Unknown Node") + ")");
        Acc.SetError(2, 445, number, line, node, text);
    } else {
        Acc.SetError(2, 459, 0, 0, 0, nullptr);
    }
    return false;
}

// ---- statistics ----

int64_t UZO_BOARD::Statistic(const char* label) const {
    static const struct {
        const char* label;
        int word;  // status word, or -1 / -2 for the PDO maxima
    } kRows[] = {{"Temperature:", 0},           {"Instant.Loop Time:", 1},     {"Max Loop Time:", 2},
                 {"Max PDO sent/cycle:", -1},   {"Max PDO recv/cycle:", -2},   {"Can0 Average Rate:", 3},
                 {"Can0 Counter High:", 4},     {"Can0 Max Average Rate:", 5}, {"Can0 Max Instant.Rate:", 6},
                 {"Can1 Average Rate:", 7},     {"Can1 Counter High:", 8},     {"Can1 Max Average Rate:", 9},
                 {"Can1 Max Instant.Rate:", 10}};
    if (label == nullptr) return -1;
    for (const auto& row : kRows) {
        if (std::strcmp(row.label, label) != 0) continue;
        if (row.word == -1) return maxPdoSent.load(std::memory_order_relaxed);
        if (row.word == -2) return maxPdoParsed.load(std::memory_order_relaxed);
        return status[row.word].load(std::memory_order_relaxed);
    }
    return -1;
}

// ---- threads ----

void UZO_BOARD::StartCallbackThread() {
    runResetCounter_ = -1;
    {
        std::lock_guard feed(feedMutex_);
        fedUs_ = NowUs();  // unfed from here until a sign shows the first heartbeat reached it
        restartSeen_ = false;
        shownLastUs_ = unfedMostUs_ = 0;
    }
    if (callbackThread_.joinable()) return;
    callbackRunning_ = true;
    callbackThread_ = std::thread([this] { CallbackThread(); });
}

void UZO_BOARD::StartHeartbeatThread() {
    if (heartbeatThread_.joinable()) return;
    heartbeatRunning = 1;
    heartbeatThread_ = std::thread([this] { HeartbeatThread(); });
}

void UZO_BOARD::WaitCallbackThread() {
    if (callbackThread_.joinable()) callbackThread_.join();
    callbackRunning_ = false;
    std::lock_guard event(eventMutex_);
    if (eventSocket >= 0) {
        close(eventSocket);
        eventSocket = -1;
    }
}

void UZO_BOARD::WaitHeartbeatThread() {
    if (heartbeatThread_.joinable()) heartbeatThread_.join();
}

UZO_CMD UZO_BOARD::HeartbeatBlock() {
    UZO_CMD c = UZO_CMD::Make(UZO_ETH_WATCHDOG);
    c.Put32(4, kWatchdogMs);
    c.Put32(8, 0x21);
    c.Put32(12, 250);
    return c;
}

void UZO_BOARD::HeartbeatThread() {
    const UzoSettings& cfg = UzoConfig();
    {
        const int one = 1;
        std::lock_guard send(sendMutex_);
        if (commandSocket >= 0) setsockopt(commandSocket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    heartbeatLost = false;
    ZRFmcLog(logChannel, "Heartbeat Thread Started");
    bool first = true;
    const int64_t periodUs = static_cast<int64_t>(cfg.heartbeatPeriodMs) * 1000;
    int64_t due = NowUs(), sentAt = 0;
    while (heartbeatRunning) {
        const int64_t t0 = NowUs();
        if (sentAt != 0 && t0 - sentAt > 2 * periodUs)
            ZRFmcLog(logChannel, "Master Heartbeat Delayed (%d ms)", static_cast<int>((t0 - sentAt) / 1000));
        sentAt = t0;
        const UZO_CMD c = HeartbeatBlock();
        bool sent;
        {
            // The heartbeat's block goes between two commands' blocks, never into one; it is
            // not answered, so it does not wait for a command's reply.
            std::lock_guard send(sendMutex_);
            const int64_t beatAt = NowUs();
            sent = SendRaw(commandSocket, c.bytes, 64);
            if (sent) BeatWritten(beatAt, false);
        }
        if (!sent && RestoreActive()) {
            // The command connection closed or failed: the board is restored on a new one, which
            // the next heartbeats go to.
            LoseLink("the heartbeat's write failed", 101);
        } else if (!sent) {
            ZRFmcLog(logChannel, "Master Heartbeat Write failed!");
            lostDetail = 101;
            heartbeatLost = true;
            Acc.SetError(2, 427, number, 101, 0, nullptr);
            return;
        }
        if (first) {
            SetEventTimeout();
            first = false;
        }
        // Paced by a deadline, so what a sleep costs is never added up; a late one goes out at
        // once, never two together. Sleeps in short steps so a stop is seen at once.
        due += periodUs;
        if (due <= t0) due = t0 + periodUs;
        for (int64_t left = due - NowUs(); left > 0 && heartbeatRunning; left = due - NowUs())
            std::this_thread::sleep_for(std::chrono::microseconds(std::min<int64_t>(left, 10000)));
    }
    UZO_CMD off = UZO_CMD::Make(UZO_ETH_WATCHDOG);
    off.Put32(4, kWatchdogMs);
    {
        std::lock_guard send(sendMutex_);
        SendRaw(commandSocket, off.bytes, 64);
    }
    ZRFmcLog(logChannel, "Heartbeat Thread Ended");
}

void UZO_BOARD::CallbackThread() {
    ZRFmcLog(logChannel, "Callback Thread started!");
    linesOwed_ = 0;
    uint8_t packet[kPacketBuffer];
    // While the board's restore thread runs a failed event connection is restored: this thread
    // waits for the new one and reads it. Otherwise (the start-up) the failure ends it.
    int sock;
    {
        std::lock_guard event(eventMutex_);
        sock = eventSocket;
    }
    // A connection given up while silent between packets (its stream in step) is still read,
    // beside its replacement, until the board ends it, it fails, or, after the latest replacement
    // was put in place, as long as it has been cut and the event deadline more have passed; then
    // it is reset. A record the cut held, the board's
    // trip record above all, is taken; values are not (the replacement brings them fresh), and
    // its packets are no sign: they were held. At most a few buffers each time, so a connection
    // that never stops sending cannot keep this thread from its replacement or from a stop.
    struct GivenUp {
        int fd = -1;
        int64_t heardUs = 0;  // its last packet: the cut's start
        int64_t untilUs = 0;
        std::vector<uint8_t> held;
    };
    std::vector<GivenUp> givenUp;  // oldest first
    auto readGivenUp = [this](int fd, std::vector<uint8_t>& held) {
        uint8_t chunk[kPacketBuffer];
        for (int reads = 0; reads < 16; ++reads) {
            const ssize_t n = recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
            const int error = n < 0 ? errno : 0;
            if (n > 0) held.insert(held.end(), chunk, chunk + n);
            size_t at = 0;
            while (held.size() - at >= 2) {
                const int length = Get16(held.data() + at);
                if (length > kPacketBuffer) return false;  // no packet of the board: out of step
                if (held.size() - at < 2 + static_cast<size_t>(length)) break;
                ParsePacket(held.data() + at + 2, length, true);
                at += 2 + static_cast<size_t>(length);
            }
            held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(at));
            if (n == 0 || (n < 0 && error != EINTR)) return error == EAGAIN || error == EWOULDBLOCK;
        }
        return true;
    };
    // Reset: what this program queued on it never reaches the board late.
    auto reset = [](int fd) {
        const linger abortive{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
        close(fd);
    };
    // Marked as given up (no longer shut by the restore) or no longer so; under eventMutex_.
    auto unmark = [this](int fd) {
        eventGivenUp_.erase(std::remove(eventGivenUp_.begin(), eventGivenUp_.end(), fd), eventGivenUp_.end());
    };
    auto endGivenUp = [this, &givenUp, &reset, &unmark](size_t i) {
        std::lock_guard event(eventMutex_);
        unmark(givenUp[i].fd);
        reset(givenUp[i].fd);
        givenUp.erase(givenUp.begin() + static_cast<std::ptrdiff_t>(i));
    };
    // Waits up to waitMs on the connections given up (and on also, when it is one: true once it
    // has bytes), reading what comes; ends each once it ended or, while a replacement is in
    // place (timeRuns), its time passed.
    auto awaitGivenUp = [&givenUp, &readGivenUp, &endGivenUp](int also, int waitMs, bool timeRuns) {
        pollfd p[kMaxGivenUp + 1];
        nfds_t n = 0;
        int64_t leftMs = waitMs;
        for (const GivenUp& g : givenUp) {
            p[n++] = {g.fd, POLLIN, 0};
            if (timeRuns) leftMs = std::min<int64_t>(leftMs, std::max<int64_t>((g.untilUs - NowUs()) / 1000, 0));
        }
        if (also >= 0) p[n++] = {also, POLLIN, 0};
        if (n == 0 || poll(p, n, static_cast<int>(leftMs)) < 0) return false;
        const int64_t now = NowUs();
        for (size_t i = givenUp.size(); i-- > 0;) {
            const bool open = p[i].revents == 0 || readGivenUp(givenUp[i].fd, givenUp[i].held);
            if (!open || (timeRuns && now >= givenUp[i].untilUs)) endGivenUp(i);
        }
        return also >= 0 && p[n - 1].revents != 0;
    };
    // When the current connection last brought a packet, or was put in place: a cut's start.
    int64_t heardUs = NowUs();
    // timedOut: silent past its deadline, else it failed or ended; inStep: its stream is (what
    // came of a packet begun in partial).
    auto restored = [this, &sock, &heardUs, &readGivenUp, &givenUp, &reset, &unmark, &endGivenUp,
                     &awaitGivenUp](bool timedOut, bool inStep, std::vector<uint8_t> partial = {}) {
        const int mine = sock;
        // A stop: the release closes the current connection; one the restore replaced meanwhile
        // is this thread's to reset.
        auto stopped = [this, mine, &reset, &unmark] {
            std::lock_guard event(eventMutex_);
            if (mine >= 0 && eventSocket != mine) {
                unmark(mine);
                reset(mine);
            }
            return false;
        };
        if (!callbackRunning_ || !RestoreActive()) return stopped();
        bool readable = inStep && timedOut && mine >= 0;
        bool current;
        {
            std::lock_guard event(eventMutex_);
            current = eventSocket == mine;
            if (current) eventLost_ = true;
        }
        // Kept beside its replacement only when this thread saw it silent as the current one.
        const bool keep = current && readable;
        if (keep) {
            if (givenUp.size() + 1 >= kMaxGivenUp) {
                endGivenUp(0);
                // A record the oldest still held goes with it: said the first time, then counted.
                if (givenUpResets.fetch_add(1, std::memory_order_relaxed) == 0) {
                    const char* said =
                        "event connections given up and still read: the oldest is reset, a record it held "
                        "may be lost";
                    ZRFmcLog(logChannel, "%zu %s", kMaxGivenUp, said);
                    std::fprintf(stderr, "%s: %zu %s\n", name, kMaxGivenUp, said);
                }
            }
            std::lock_guard event(eventMutex_);
            eventGivenUp_.push_back(mine);
        }
        // One the restore replaced is no loss: its reader only moves to the new one.
        if (current)
            LoseLink(timedOut ? "the event connection was silent past its deadline"
                              : "the event connection failed",
                     102);
        std::vector<uint8_t> held = keep ? std::move(partial) : std::vector<uint8_t>{};
        for (;;) {
            if (!callbackRunning_ || !RestoreActive()) return stopped();
            bool replaced;
            {
                std::lock_guard event(eventMutex_);
                replaced = eventSocket != mine;
                if (replaced) sock = eventSocket;
            }
            if (readable) readable = readGivenUp(mine, held);
            if (replaced) {
                // Read on beside the replacement: the board's TCP sends what a cut held again,
                // its pauses doubling, within about as long as it has been cut once the link is
                // back, this time too for those given up before.
                const int64_t now = NowUs();
                const int64_t deadlineUs = static_cast<int64_t>(UzoConfig().eventTimeoutMs) * 1000;
                for (GivenUp& g : givenUp) g.untilUs = std::max(g.untilUs, now + (now - g.heardUs) + deadlineUs);
                if (readable && keep) {
                    givenUp.push_back({mine, heardUs, now + (now - heardUs) + deadlineUs, std::move(held)});
                } else if (mine >= 0) {
                    std::lock_guard event(eventMutex_);
                    unmark(mine);
                    reset(mine);
                }
                heardUs = now;
                return true;
            }
            if (readable || !givenUp.empty()) {
                awaitGivenUp(readable ? mine : -1, 5, false);  // no replacement yet
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    };
    for (;;) {
        // Beside a connection given up, both are waited on until the current one has bytes, the
        // current one's deadline running from the wait's start.
        bool silent = false;
        if (!givenUp.empty()) {
            const int64_t until = NowUs() + static_cast<int64_t>(UzoConfig().eventTimeoutMs) * 1000;
            bool ready = false;
            while (!ready && callbackRunning_ && !(silent = !idleAllowed_ && NowUs() >= until))
                ready = awaitGivenUp(sock, 5, true);
        }
        if (linesOwed_ != 0 && !commandLost) {
            const unsigned owed = linesOwed_;
            linesOwed_ = 0;
            for (int line = 0; line < 2; ++line)
                if (owed & (1u << line)) JudgeLineError(line);
        }
        uint8_t head[2];
        bool timedOut = silent;
        int got = 0;
        errno = 0;
        if (silent || !ReadExact(sock, head, 2, &timedOut, &got)) {
            // Without heartbeats the board may stay silent between packets; the deadline
            // then applies only to a packet that has begun.
            if (timedOut && got == 0 && idleAllowed_ && callbackRunning_) continue;
            if (restored(timedOut, true, std::vector<uint8_t>(head, head + got))) continue;
            if (timedOut && callbackRunning_) {
                ZRFmcLog(logChannel, "Read timeout");
                Acc.SetError(2, 427, number, 102, 0, nullptr);
            } else if (errno != 0 && callbackRunning_) {
                ZRFmcLog(logChannel, "Read error code: %d", errno);
            }
            break;
        }
        const int length = Get16(head);
        if (length > kMaxPacketLogged)
            ZRFmcLog(logChannel, "Callback: packet size larger than 1500 bytes! (rx_len=%d)", length);
        if (length > kPacketBuffer) {
            // Larger than any packet of the board: read past it and go on with the next one.
            ZRFmcLog(logChannel, "Callback: packet of %d bytes skipped (buffer %d)", length, kPacketBuffer);
            int left = length;
            bool ok = true;
            while (left > 0 && ok) {
                const int n = std::min(left, kPacketBuffer);
                ok = ReadExact(sock, packet, n, &timedOut);
                left -= n;
            }
            if (!ok) {
                if (restored(timedOut, false)) continue;
                if (timedOut && callbackRunning_) {
                    ZRFmcLog(logChannel, "Read timeout");
                    Acc.SetError(2, 427, number, 102, 0, nullptr);
                }
                break;
            }
            continue;
        }
        if (!ReadExact(sock, packet, length, &timedOut, &got)) {
            // A packet ended half-way: the connection ends; one silent within it is read on.
            std::vector<uint8_t> begun(head, head + 2);
            begun.insert(begun.end(), packet, packet + got);
            if (restored(timedOut, true, std::move(begun))) continue;
            if (timedOut && callbackRunning_) {
                ZRFmcLog(logChannel, "Read timeout");
                Acc.SetError(2, 427, number, 102, 0, nullptr);
            }
            break;
        }
        if (length > kMaxPacketLogged) {
            for (int at = 0; at + 2 <= length && packet[at + 1] != 0; at += packet[at + 1])
                ZRFmcLog(logChannel, "  record code=%d len=%d", packet[at], packet[at + 1]);
        }
        const int64_t t0 = NowUs();
        heardUs = t0;
        const int resetCounter = runResetCounter_;
        const int pdos = ParsePacket(packet, length);
        const bool restarted = resetCounter >= 0 && runResetCounter_ != resetCounter;
        Fed(t0, restarted, false);
        eventUnproven_ = false;  // a restart would have been seen in its records
        Acc.parseTime = static_cast<int32_t>(NowUs() - t0);
        if (pdos > maxPdoParsed.load(std::memory_order_relaxed))
            maxPdoParsed.store(pdos, std::memory_order_relaxed);
    }
    while (!givenUp.empty()) endGivenUp(0);
    {
        // One marked as it was given up, the stop coming before its replacement: the release
        // closes it (one replaced meanwhile was reset as the stop was seen).
        std::lock_guard event(eventMutex_);
        eventGivenUp_.clear();
    }
    linesOwed_ = 0;  // a run's own: the next connect starts anew
    ZRFmcLog(logChannel, "Callback Thread ended.");
}

// ---- event records ----

int UZO_BOARD::ParsePacket(const uint8_t* data, int length, bool happenedOnly) {
    int pdos = 0;
    int at = 0;
    while (at + 2 <= length) {
        const int recordLength = data[at + 1];
        if (recordLength < 2) {  // 0 ends the packet; 1 cannot hold the header
            ZRFmcLog(logChannel, "Callback: invalid data len (rx_len=%d)!", length);
            break;
        }
        if (at + recordLength > length) {
            ZRFmcLog(logChannel, "Callback: record %d of %d bytes runs past the packet (rx_len=%d)", data[at],
                     recordLength, length);
            break;
        }
        if (data[at] == 97 && recordLength >= 16) ++pdos;
        HandleRecord(data + at, recordLength, happenedOnly);
        at += recordLength;
    }
    return pdos;
}

void UZO_BOARD::HandleRecord(const uint8_t* r, int length, bool happenedOnly) {
    const int code = r[0];
    // Values (a device's inputs, the status words without a failure) are not what happened.
    if (happenedOnly && (code == 97 || (code == 91 && (length < 9 || r[8] == 0)))) return;
    static const struct {
        int code, minimum;
    } kMinimum[] = {{91, 58}, {94, 40}, {95, 20}, {96, 18}, {97, 16}};
    for (const auto& m : kMinimum) {
        if (m.code == code && length < m.minimum) {
            ZRFmcLog(logChannel, "Callback: record %d too short (len=%d, needs %d)", code, length, m.minimum);
            return;
        }
    }
    switch (code) {
        case 91: {
            if (verbosity > 2) ZRFmcLog(logChannel, "Callback 91 - HEARTBEAT");
            if (r[8] != 0) {
                if (Acc.ErrorCode() == 0) Acc.SetError(2, 427, number, 91, 0, nullptr);
                int32_t f[8];
                for (int i = 0; i < 8; ++i) {
                    f[i] = static_cast<int32_t>(Get32(r + 8 + 4 * i));
                    failureWords[i].store(f[i], std::memory_order_relaxed);
                }
                ZRFmcLog(logChannel, "Failure: %X,%X,%X,%X,%X,%X,%X,%X", f[0], f[1], f[2], f[3], f[4], f[5],
                         f[6], f[7]);
                return;
            }
            static const uint32_t kDivisors[kStatusWords] = {4, 500, 1, 500, 500, 500, 1, 500, 500, 1, 1};
            for (int i = 0; i < kStatusWords; ++i)
                status[i].store(static_cast<int32_t>(Get32(r + 12 + 4 * i) / kDivisors[i]),
                                std::memory_order_relaxed);
            if (!resetCounterSeen) {
                resetCounter = Get16(r + 56);
                resetCounterSeen = true;
                ZRFmcLog(logChannel, "ResetCounter=%d", resetCounter);
            }
            if (runResetCounter_ < 0) {
                runResetCounter_ = Get16(r + 56);
            } else if (runResetCounter_ != Get16(r + 56) && RestoreActive()) {
                // The board restarted: it forgot its network, nodes, entries and blocks.
                ZRFmcLog(logChannel, "ResetCounter=%d (was %d): the board restarted", Get16(r + 56),
                         runResetCounter_);
                std::fprintf(stderr, "%s: the board restarted: it is set up again\n", name);
                runResetCounter_ = Get16(r + 56);
                holdDevicePdos_ = true;
                boardRestarted_ = true;
                LoseLink("the board restarted", 103);
            }
            return;
        }
        case 94:
            HandleLineState(r, length);
            return;
        case 95: {
            const int error = r[8];
            const uint32_t st = Get32(r + 12), power = Get32(r + 16);
            ZRFmcLog(logChannel,
                     "Callback 95 - BRIDGE_STATE_CHANGED: Error=%d, Status=0x%X, PowerError=0x%X\n", error,
                     st, power);
            if (error == 1)
                Acc.SetError(2, 427, number, 95, 0, nullptr);
            else if ((st >> 16) == 8)
                Acc.SetError(2, (power & 0x8000) ? 454 : 453, number, 0, 0, nullptr);
            return;
        }
        case 96: {
            if (verbosity > 2) ZRFmcLog(logChannel, "Callback 96 - EMCY_OBJECT");
            ACC_DEV* d = DeviceAt(UZOlookupIndex(number, r[3], r[4]));
            if (d == nullptr) return;
            const uint16_t emergencyCode = Get16(r + 10);
            ZRFmcLog(d->logChannel, "EMCY: value=0x%04X, register=%d, err_data=%02X,%02X,%02X,%02X,%02X",
                     emergencyCode, r[12], r[13], r[14], r[15], r[16], r[17]);
            // The code is stored last: a reader that loads it with acquire sees the rest.
            d->emergency.errorRegister = r[12];
            std::memcpy(d->emergency.data, r + 13, sizeof(d->emergency.data));
            std::atomic_ref<uint16_t>(d->emergency.code).store(emergencyCode, std::memory_order_release);
            return;
        }
        case 97:
            HandlePdo(r, length);
            return;
        default:
            ZRFmcLog(logChannel, "Callback: unknown code %d (0x%X%X%X%X%X)", code, code, length,
                     length > 2 ? r[2] : 0, length > 3 ? r[3] : 0, length > 4 ? r[4] : 0);
    }
}

void UZO_BOARD::HandleLineState(const uint8_t* r, int length) {
    const int general = r[8];
    const uint32_t s0 = Get32(r + 12), e0 = Get32(r + 16), s1 = Get32(r + 20), e1 = Get32(r + 24);
    ZRFmcLog(logChannel, "Callback 94 - LCAN_STATE_CHANGED: %d, 0x%X, 0x%X, 0x%X, 0x%X", general, s0, e0, s1,
             e1);
    if (!(general == 1 || general == 8 || general == 10 || (s0 & 0x20) || (s1 & 0x20))) return;
    ZRFmcLog(logChannel, "LCanGenStatus: %d", general);
    ZRFmcLog(logChannel, "LCan0Status: 0x%X, LCan0Error: 0x%X, LCan1Status: 0x%X, LCan1Error: 0x%X", s0, e0,
             s1, e1);
    ZRFmcLog(logChannel, "GeneralInfo1: 0x%08X, GeneralInfo2: 0x%08X, GeneralInfo3: 0x%08X", Get32(r + 28),
             Get32(r + 32), Get32(r + 36));
    const uint32_t lines[2] = {s0, s1};
    for (int line = 0; line < 2; ++line)
        if (lines[line] & 0x20) JudgeLineError(line);
}

void UZO_BOARD::JudgeLineError(int line) {
    UZO_CMD c = UZO_CMD::Make(UZO_LCAN_GET_ERROR_DETAILS);
    c.Put8(4, static_cast<uint8_t>(line));
    UZO_CMD d;
    // Restoring as it was asked, or once it failed: the line is judged once the board is back in
    // step (also when it came back between the two).
    const bool restoring = commandLost;
    if (!SendCmd(c, &d)) {
        if ((restoring || commandLost) && RestoreActive()) linesOwed_ |= 1u << line;
        return;
    }
    const int32_t cls = static_cast<int32_t>(d.Get32(4));
    const uint32_t flagsB = d.Get32(12);
    const int node = d.bytes[16];
    ZRFmcLog(logChannel, "    Can: %d, Node: %d, Module: %d", line, node, d.bytes[17]);
    ZRFmcLog(logChannel, "    Level: %d,%d,%d", cls, static_cast<int32_t>(d.Get32(8)), static_cast<int32_t>(flagsB));
    ZRFmcLog(logChannel, "    Err/Warns: %d,%d,%d,%d,%d", d.bytes[19], d.bytes[20], d.bytes[21], d.bytes[22],
             d.bytes[23]);
    if (cls == 1001) {
        Acc.SetError(2, 427, number, 94, line + 1, nullptr);
    } else if (cls == 1002) {
        ACC_DEV* dev = DeviceAt(UZOlookupIndex(number, line, node));
        const char* text = AllocText(std::string(" (") + (dev != nullptr ? dev->name : "Unknown Node") + ")");
        const int alarm = (flagsB & (1u << 6)) ? 419 : (flagsB & (1u << 9)) ? 446 : 447;
        Acc.SetError(2, alarm, number, line, node, text);
    }
}

void UZO_BOARD::HandlePdo(const uint8_t* r, int length) {
    const int line = r[3], node = r[4], pdo = r[5], direction = r[6];
    if (verbosity > 2)
        ZRFmcLog(logChannel, "Callback 97 - RD_PDO_OBJECT can_id=%d, node_id=%d, in_out=%d, n_pdo=%d", line,
                 node, direction, pdo);
    pdoReceived.fetch_add(1, std::memory_order_relaxed);
    if (line == 5) {
        // The block is used under the list's lock: it cannot be destroyed meanwhile.
        std::lock_guard lock(blocksMutex);
        if (blocksStale) return;  // being made again: its numbers are not known yet
        UZO_FB* block = nullptr;
        for (UZO_FB* b : blocks)
            if (b != nullptr && b->blockNumber == node) block = b;
        if (block == nullptr) return;
        if (pdo == 255) {
            if (length < 40) return;
            for (int i = 0; i < 4; ++i) block->TakeWord(direction == 0, i, Get64(r + 8 + 8 * i));
        } else if (pdo >= 1 && pdo <= 4) {
            block->TakeWord(direction == 0, pdo - 1, Get64(r + 8));
        }
        return;
    }
    const int index = UZOlookupIndex(number, line, node);
    ACC_DEV* d = DeviceAt(index);
    if (d == nullptr || !d->HasRxPdo(pdo - 1)) return;
    const uint64_t value = Get64(r + 8);
    const int64_t now = NowUs();
    if (length == 20) {
        const int32_t boardMs = static_cast<int32_t>(Get32(r + 16));
        if (timing.samples == 0) {
            timing.baseUs = now;
            timing.baseBoardMs = boardMs;
            timing.averageDrift = 0;
            timing.samples = 1;
        } else {
            // The board's millisecond counter wraps: its advance is the 32-bit difference. The
            // rest is computed in 64 bits, so a board that sends any stamp cannot overflow it.
            const int32_t boardAdvance = static_cast<int32_t>(static_cast<uint32_t>(boardMs) -
                                                              static_cast<uint32_t>(timing.baseBoardMs));
            const int64_t drift = static_cast<int64_t>(boardAdvance) - (now - timing.baseUs) / 1000;
            const int64_t jitter = drift - timing.averageDrift;
            if (timing.samples < 50) {
                timing.averageDrift = static_cast<int32_t>(
                    std::clamp<int64_t>(timing.averageDrift + jitter / 2, INT32_MIN, INT32_MAX));
                ++timing.samples;
            } else if (now - timing.baseUs > 30LL * 60 * 1000 * 1000) {
                ZRFmcLog(logChannel, "Resyncing Timestamps");
                timing = Timing{};
            } else if (jitter > 10000) {
                ZRFmcLog(logChannel, "RxPDO%d-Jitter=%lld", pdo, static_cast<long long>(jitter));
            }
        }
    }
    ACC_PDO_PROBE& probe = d->probes[pdo - 1];
    if (probe.enabled) {
        const int64_t v =
            static_cast<int64_t>((value >> (probe.shift & 63)) & static_cast<uint32_t>(probe.mask));
        if (probe.low < v && v < probe.high) {
            const int64_t delta = now - probe.last;
            if (probe.last != 0 && delta > probe.minimum && delta < 1000000)
                ZRFmcLog(d->logChannel, "++++++++++++++++++++++++++++ PDO%d, delta=%d, val=%lld", pdo,
                         static_cast<int>(delta), static_cast<long long>(value));
            probe.last = now;
        }
    }
    d->DeliverRxPdo(pdo - 1, value, index, 2);
}

// ---- the manager's gateway operations ----

void ACC::RaiseLostHeartbeats() {
    for (UZO_BOARD* b : boardsInUse)
        if (b->heartbeatLost) SetError(2, 427, b->number, b->lostDetail.load(), 0, nullptr);
}

bool ACC::FlushUzoPdos() {
    for (UZO_BOARD* b : boardsInUse) b->SendBlockInputsAndFlush();
    return true;
}

void ACC::SetScanList(int board, int line, const uint8_t* nodes) {
    if (board < 0 || board >= kBoards || line < 0 || line > 1) return;
    if (nodes == nullptr) {
        scanListSet[board][line] = 0;
        return;
    }
    std::memcpy(scanLists[board][line], nodes, sizeof(scanLists[board][line]));
    scanListSet[board][line] = 1;
}
