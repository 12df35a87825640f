// ZRFlog: channels, the ring, the wake-up semaphore, Flush and Stop.
#include "frameworklib/log/zrf_log.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

#include "frameworklib/system/zrf_web_event.h"
#include "platform/os/paths.h"

namespace {
constexpr int kSemaphoreMax = 100;  // releases beyond this are dropped, as with the Windows semaphore
// Event number passed to ZRFnotifyWebEvent after every stored line or summary.
constexpr int kWebEventLog = 7;
}  // namespace

ZRFlog* ZRFlog::Instance() {
    // Built on first use and never destroyed: threads may print during process exit. The index
    // rebuild is a job of its own length, so the end of the process waits for it.
    static ZRFlog* const log = new ZRFlog();
    // This static is built after the log, so its destructor runs at process exit and only waits
    // for the index thread; the log object itself stays alive.
    static const struct IndexThreadJoiner {
        ~IndexThreadJoiner() { log->WaitErrorLogThread(); }
    } joiner;
    return log;
}

ZRFlog::ZRFlog() : ZRFlog(ZRFlogLimits{}) {}

// Channel 0, named "ZRF", is the fallback for out-of-range channels and receives the log's own
// summaries and messages.
ZRFlog::ZRFlog(const ZRFlogLimits& limits) : limits_(limits), foldBurst_(limits.foldBurst) {
    std::memset(ring_, 0, sizeof ring_);
    // "Logs" is made when the first file goes into it (OpenFile, the index thread): a program
    // that ends before that (a refused second instance) leaves no folder behind.
    std::snprintf(channels_[0], sizeof channels_[0], "ZRF");
    running_ = true;
    writer_ = std::thread(WriteLogThread, this);
    Print(0, "Starting log");
}

// The order matters: the writer is told to stop, woken by closing the semaphore, and joined before
// the files it writes are closed under fileMutex_.
ZRFlog::~ZRFlog() {
    running_ = false;
    CloseSemaphore();
    JoinThreads();
    std::lock_guard<std::mutex> files(fileMutex_);
    for (std::FILE** f : {&logFile_, &errorsIndex_, &historyIndex_}) {
        if (*f) std::fclose(*f);
        *f = nullptr;
    }
}

void ZRFlog::JoinThreads() {
    if (writer_.joinable()) writer_.join();
    WaitErrorLogThread();
}

// Slot 0 is never handed out. A name already present gets its own slot back, and a new one takes
// the first empty slot. A full table returns 0, so those lines go to channel 0. Each call, repeats
// included, counts in registrations_.
int ZRFlog::RegisterChannel(const char* name) {
    char cut[kChannelNameMax + 1] = {};
    std::snprintf(cut, sizeof cut, "%s", name ? name : "");
    std::lock_guard<std::mutex> lock(channelMutex_);
    for (int slot = 1; slot < kChannels; ++slot) {
        if (channels_[slot][0] == '\0' || std::strcmp(channels_[slot], cut) == 0) {
            std::memcpy(channels_[slot], cut, sizeof cut);
            ++registrations_;
            return slot;
        }
    }
    return 0;
}

// Returns a copy made under the lock; an out-of-range channel gives an empty string.
std::string ZRFlog::ChannelName(int channel) const {
    if (channel < 0 || channel >= kChannels) return {};
    std::lock_guard<std::mutex> lock(const_cast<std::mutex&>(channelMutex_));
    return channels_[channel];
}

void ZRFlog::SetVersion(const char* version) {
    std::lock_guard<std::mutex> lock(fileMutex_);
    std::snprintf(version_, sizeof version_, "%s", version ? version : "");
}

// Callers copy the hook and its argument under mutex_ and call it only after releasing it, so a
// hook can print without blocking on mutex_.
void ZRFlog::SetHook(Hook hook, void* argument) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = hook;
    hookArgument_ = argument;
}

// The returned text points into a ring slot or a thread-local buffer, which later lines overwrite.
const char* ZRFlog::Print(int channel, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const char* text = PrintV(channel, format, args);
    va_end(args);
    return text;
}

namespace {
int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The source of a line: its channel and its whole text. Only a line that repeats exactly is
// folded; lines that differ in anything (an address, a name, a count) are distinct events and
// each keeps its own line. Never 0.
uint64_t FoldKey(uint8_t channel, const char* message) {
    // Seeding the hash with the channel makes the same text on two channels two separate sources.
    uint64_t h = 1469598103934665603ull ^ channel;  // FNV-1a
    for (const char* p = message; *p != '\0'; ++p)
        h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
    // 0 marks a free slot in folds_, so it is never returned as a key.
    return h == 0 ? 1 : h;
}
}  // namespace

// Refills `tokens` by one per `refillMs` since `refilledMs`, up to `burst`.
static void Refill(int& tokens, int64_t& refilledMs, int burst, int refillMs, int64_t nowMs) {
    // With refillMs 1000, burst 5, 2 tokens and refilledMs 10000, a call at 12500 gives periods 2,
    // tokens 4 and refilledMs 12000, keeping the 500 ms remainder for the next call; a refill of 0
    // or less counts as 1 ms.
    const int64_t refill = std::max(refillMs, 1);
    if (nowMs <= refilledMs) {
        refilledMs = nowMs;
        return;
    }
    const int64_t periods = (nowMs - refilledMs) / refill;
    if (tokens + periods >= burst) {
        tokens = burst;
        refilledMs = nowMs;
    } else {
        tokens += static_cast<int>(periods);
        refilledMs += periods * refill;
    }
}

// The caller holds mutex_. A line passes only when both the address's bucket and the bucket shared
// by all addresses have a token, and it then takes one from each; address 0 marks a free slot in
// clients_.
bool ZRFlog::PassesClientLocked(uint32_t address, int64_t nowMs) {
    ClientSource* source = nullptr;
    ClientSource* oldest = &clients_[0];
    for (ClientSource& c : clients_) {
        if (c.address == address) {
            source = &c;
            break;
        }
        // Ends with a free slot if there is one, else the slot used longest ago.
        if (c.address == 0 || (oldest->address != 0 && c.lastUseMs < oldest->lastUseMs)) oldest = &c;
    }
    if (source == nullptr) {
        // The address used longest ago makes room: one that came back starts with a full budget
        // again, which the budget of all addresses still bounds.
        *oldest = ClientSource{};
        source = oldest;
        source->address = address;
        source->tokens = limits_.clientBurst;
        source->refilledMs = nowMs;
    }
    source->lastUseMs = nowMs;
    Refill(source->tokens, source->refilledMs, limits_.clientBurst, limits_.clientRefillMs, nowMs);
    // An address of 0 means that the total bucket was never used; 1 marks it started with a full
    // burst.
    if (clientsTotal_.address == 0) {
        clientsTotal_.address = 1;
        clientsTotal_.tokens = limits_.clientTotalBurst;
        clientsTotal_.refilledMs = nowMs;
    }
    Refill(clientsTotal_.tokens, clientsTotal_.refilledMs, limits_.clientTotalBurst,
           limits_.clientTotalRefillMs, nowMs);
    if (source->tokens > 0 && clientsTotal_.tokens > 0) {
        --source->tokens;
        --clientsTotal_.tokens;
        return true;
    }
    // The first refusal since the last report starts the reporting window.
    if (clientLeftOutPending_ == 0) clientFirstLeftOutMs_ = nowMs;
    ++clientLeftOutPending_;
    ++source->leftOut;
    ++clientLeftOut_;
    return false;
}

// Once foldReportMs has passed since the first refused line, or at once when everything is set,
// stores one summary on channel 0 naming the address with the most refusals. It then clears the
// per-address and pending counts, while clientLeftOut_ keeps the running total.
void ZRFlog::ReportClientsLocked(int64_t nowMs, bool everything) {
    if (clientLeftOutPending_ == 0) return;
    if (!everything && nowMs - clientFirstLeftOutMs_ < limits_.foldReportMs) return;
    const ClientSource* most = nullptr;
    for (const ClientSource& c : clients_)
        if (c.address != 0 && c.leftOut > 0 && (most == nullptr || c.leftOut > most->leftOut)) most = &c;
    char line[kMessageBuffer + 64];
    // Rounds up to whole seconds with a floor of 1, so 1500 ms gives 2 s and 0 ms gives 1 s.
    const long long seconds = std::max<long long>((nowMs - clientFirstLeftOutMs_ + 999) / 1000, 1);
    if (most != nullptr) {
        // The four bytes of the address are printed in memory order.
        const uint8_t* ip = reinterpret_cast<const uint8_t*>(&most->address);
        std::snprintf(line, sizeof line,
                      "%llu lines of clients' requests left out in %lld s, %llu of them from %d.%d.%d.%d",
                      static_cast<unsigned long long>(clientLeftOutPending_), seconds,
                      static_cast<unsigned long long>(most->leftOut), ip[0], ip[1], ip[2], ip[3]);
    } else {
        std::snprintf(line, sizeof line, "%llu lines of clients' requests left out in %lld s",
                      static_cast<unsigned long long>(clientLeftOutPending_), seconds);
    }
    StoreLocked(0, line);
    for (ClientSource& c : clients_) c.leftOut = 0;
    clientLeftOutPending_ = 0;
}

const char* ZRFlog::PrintV(int channel, const char* format, va_list args) {
    return PrintFor(Kind::Plain, 0, channel, format, args);
}

const char* ZRFlog::PrintClientNoise(uint32_t address, int channel, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Address 0 means no client, so the line goes the plain way, without the per-client limit.
    const char* text = PrintFor(address != 0 ? Kind::ClientNoise : Kind::Plain, address, channel, format, args);
    va_end(args);
    return text;
}

const char* ZRFlog::PrintRecord(int channel, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const char* text = PrintFor(Kind::Record, 0, channel, format, args);
    va_end(args);
    return text;
}

const char* ZRFlog::PrintAnonymousRecord(int channel, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const char* text = PrintFor(Kind::AnonymousRecord, 0, channel, format, args);
    va_end(args);
    return text;
}

// Like ReportClientsLocked, but for the single bucket shared by all records without an account;
// the summary quotes the last refused text.
void ZRFlog::ReportAnonymousLocked(int64_t nowMs, bool everything) {
    if (anonymous_.leftOut == 0) return;
    if (!everything && nowMs - anonymousFirstLeftOutMs_ < limits_.foldReportMs) return;
    char line[kMessageBuffer + 64];
    const long long seconds = std::max<long long>((nowMs - anonymousFirstLeftOutMs_ + 999) / 1000, 1);
    std::snprintf(line, sizeof line, "%llu more records of clients without an account in %lld s, the last: %s",
                  static_cast<unsigned long long>(anonymous_.leftOut), seconds, anonymousLast_);
    StoreLocked(0, line);
    anonymous_.leftOut = 0;
}

// Records skip every limit and are split over several lines. Anonymous records pass one shared
// bucket, and client noise passes its address buckets, the shared client bucket and then folding.
// Plain lines only meet folding. A refused line is not stored, and the caller gets a thread-local
// copy with the same leading blank as an entry's text.
const char* ZRFlog::PrintFor(Kind kind, uint32_t client, int channel, const char* format, va_list args) {
    // A channel outside the table would make the writer read past the names: it becomes 0.
    if (channel < 0 || channel >= kChannels) channel = 0;
    const uint8_t ch = static_cast<uint8_t>(channel);
    if (kind == Kind::Record) {
        // Whole: a record longer than a line goes on in the lines right after it, each begun
        // with "... ".
        char record[kRecordMax];
        std::vsnprintf(record, sizeof record, format ? format : "", args);
        Hook hook = nullptr;
        void* argument = nullptr;
        const char* first = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            size_t taken = 0;
            first = StoreLocked(ch, record, &taken);
            // taken counts the bytes of `more` that fit, "... " included, so 4 is taken off to
            // advance within rest; if the first entry held 100 bytes, rest starts at record+100.
            for (const char* rest = record + taken; *rest != '\0'; rest += taken) {
                char more[kMessageBuffer];
                std::snprintf(more, sizeof more, "... %s", rest);
                StoreLocked(ch, more, &taken);
                taken = taken > 4 ? taken - 4 : std::strlen(rest);  // never stands still
            }
            hook = hook_;
            argument = hookArgument_;
        }
        // The hook and the web event fire once per record, after the lock is released.
        if (hook) hook(argument);
        ZRFnotifyWebEvent(kWebEventLog);
        return first;
    }
    char message[kMessageBuffer];
    std::vsnprintf(message, sizeof message, format ? format : "", args);
    if (kind == Kind::AnonymousRecord) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const int64_t now = SteadyMs();
            // An address of 0 means that the anonymous bucket was never used; the first use fills
            // it.
            if (anonymous_.address == 0) {
                anonymous_.address = 1;
                anonymous_.tokens = limits_.anonymousBurst;
                anonymous_.refilledMs = now;
            }
            Refill(anonymous_.tokens, anonymous_.refilledMs, limits_.anonymousBurst, limits_.anonymousRefillMs,
                   now);
            if (anonymous_.tokens <= 0) {
                if (anonymous_.leftOut == 0) anonymousFirstLeftOutMs_ = now;
                ++anonymous_.leftOut;
                ++anonymousLeftOut_;
                // Only the last refused text is kept, for the summary line.
                std::snprintf(anonymousLast_, sizeof anonymousLast_, "%s", message);
                thread_local char leftOut[kTextMax + 1];
                std::snprintf(leftOut, sizeof leftOut, " %s", message);
                return leftOut;
            }
            --anonymous_.tokens;
        }
        return Store(ch, message, nullptr);
    }
    // A clientBurst of 0 or less turns the per-client limit off.
    if (kind == Kind::ClientNoise && limits_.clientBurst > 0) {
        bool passes = true;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            passes = PassesClientLocked(client, SteadyMs());
        }
        if (!passes) {
            thread_local char leftOut[kTextMax + 1];
            std::snprintf(leftOut, sizeof leftOut, " %s", message);
            return leftOut;
        }
    }
    // A foldBurst_ of 0 or less turns folding off; it is atomic, so this check needs no lock.
    if (foldBurst_.load() > 0) {
        const uint64_t key = FoldKey(ch, message);
        bool passes = true;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            passes = PassesFoldLocked(ch, key, message, SteadyMs());
        }
        if (!passes) {
            // Not stored: the caller gets the text it would have had.
            thread_local char folded[kTextMax + 1];
            std::snprintf(folded, sizeof folded, " %s", message);
            return folded;
        }
    }
    return Store(ch, message, nullptr);
}

// Keeps one token bucket per source (channel and exact text) in folds_, with a burst of at least
// 1. A new source takes a free slot or the one used longest ago, after that slot's pending count
// is reported so that no refused lines go unmentioned.
bool ZRFlog::PassesFoldLocked(uint8_t channel, uint64_t key, const char* message, int64_t nowMs) {
    const int burst = std::max(foldBurst_.load(), 1);
    FoldSource* source = nullptr;
    FoldSource* oldest = &folds_[0];
    for (FoldSource& f : folds_) {
        if (f.key == key) {
            source = &f;
            break;
        }
        if (f.key == 0 || (oldest->key != 0 && f.lastUseMs < oldest->lastUseMs)) oldest = &f;
    }
    if (source == nullptr) {
        // A new source takes the free slot or the one used longest ago, whose count is said first.
        if (oldest->key != 0 && oldest->folded != 0) ReportFoldLocked(*oldest, nowMs);
        *oldest = FoldSource{};
        source = oldest;
        source->key = key;
        source->channel = channel;
        source->tokens = burst;
        source->refilledMs = nowMs;
    }
    source->lastUseMs = nowMs;
    // Tokens come back one per refill period, up to the burst (a clock that stood still or went
    // back gives none).
    const int64_t refill = std::max(limits_.foldRefillMs, 1);
    if (nowMs > source->refilledMs) {
        const int64_t periods = (nowMs - source->refilledMs) / refill;
        if (source->tokens + periods >= burst) {
            source->tokens = burst;
            source->refilledMs = nowMs;
        } else {
            source->tokens += static_cast<int>(periods);
            source->refilledMs += periods * refill;
        }
    } else {
        source->refilledMs = nowMs;
    }
    if (source->tokens > 0) {
        --source->tokens;
        return true;
    }
    // The first fold starts the report window; last keeps the newest text for the summary.
    if (source->folded == 0) source->firstFoldedMs = nowMs;
    ++source->folded;
    ++foldedLines_;
    std::snprintf(source->last, sizeof source->last, "%s", message);
    return false;
}

// The summary goes on the source's own channel, and the count restarts at 0.
void ZRFlog::ReportFoldLocked(FoldSource& source, int64_t nowMs) {
    if (source.folded == 0) return;
    char line[kMessageBuffer + 64];
    const long long seconds = std::max<long long>((nowMs - source.firstFoldedMs + 999) / 1000, 1);
    std::snprintf(line, sizeof line, "%llu more like this in %lld s, the last: %s",
                  static_cast<unsigned long long>(source.folded), seconds, source.last);
    StoreLocked(source.channel, line);
    source.folded = 0;
}

// Emits summaries whose foldReportMs window has run out, or every pending one when everything is
// true; the hook and the web event fire once, and only if something was stored.
void ZRFlog::ReportFolds(bool everything) {
    bool stored = false;
    Hook hook = nullptr;
    void* argument = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hook = hook_;
        argument = hookArgument_;
        const int64_t now = SteadyMs();
        for (FoldSource& f : folds_) {
            if (f.key == 0 || f.folded == 0) continue;
            if (!everything && now - f.firstFoldedMs < limits_.foldReportMs) continue;
            ReportFoldLocked(f, now);
            stored = true;
        }
        if (clientLeftOutPending_ > 0 &&
            (everything || now - clientFirstLeftOutMs_ >= limits_.foldReportMs)) {
            ReportClientsLocked(now, everything);
            stored = true;
        }
        if (anonymous_.leftOut > 0 && (everything || now - anonymousFirstLeftOutMs_ >= limits_.foldReportMs)) {
            ReportAnonymousLocked(now, everything);
            stored = true;
        }
    }
    if (!stored) return;
    if (hook) hook(argument);
    ZRFnotifyWebEvent(kWebEventLog);
}

// The caller holds mutex_. Writes into slot writeCounter_ % kRingSize, overwriting the oldest
// entry once the ring has wrapped. A tab takes two characters and byte 0x01 takes four. taken
// receives how many message bytes fit, which PrintFor uses to continue a record.
const char* ZRFlog::StoreLocked(uint8_t channelByte, const char* message, size_t* taken) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    ZRFlogEntry& entry = ring_[writeCounter_ % kRingSize];
    // One blank, then at most 117 characters of the message. An entry is one line of the log
    // file: control characters (a line end from a web request, say) are written escaped, as
    // "\n", "\r", "\t" or "\xNN", never cut in half.
    entry.text[0] = ' ';
    size_t n = 1;
    const char* p = message;
    for (; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        char escaped[5] = {};
        if (c == '\n' || c == '\r' || c == '\t')
            std::snprintf(escaped, sizeof escaped, "\\%c", c == '\n' ? 'n' : (c == '\r' ? 'r' : 't'));
        else if (c < 0x20 || c == 0x7f)
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
        const size_t length = escaped[0] != '\0' ? std::strlen(escaped) : 1;
        // Stops before an escape that would not fit whole, so no entry ends in half an escape.
        if (n + length > static_cast<size_t>(kTextMax)) break;
        if (escaped[0] != '\0')
            std::memcpy(entry.text + n, escaped, length);
        else
            entry.text[n] = *p;
        n += length;
    }
    entry.text[n] = '\0';
    if (taken) *taken = static_cast<size_t>(p - message);
    entry.channel = channelByte;
    // Wall-clock seconds truncated to int32, plus the milliseconds of the same reading.
    entry.time = static_cast<int32_t>(now.tv_sec);
    entry.ms = static_cast<uint16_t>(now.tv_nsec / 1000000);
    // The counter only grows; GetEntry and CopyLast compare it with kRingSize to tell which
    // entries are still in the ring.
    ++writeCounter_;
    return entry.text;
}

const char* ZRFlog::Store(uint8_t channelByte, const char* message, ZRFlogEntry* copy) {
    Hook hook = nullptr;
    void* argument = nullptr;
    const char* text = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        text = StoreLocked(channelByte, message);
        hook = hook_;
        argument = hookArgument_;
        // writeCounter_ - 1 is the slot just written, copied under the same lock so no other line
        // can replace it first.
        if (copy) *copy = ring_[(writeCounter_ - 1) % kRingSize];
    }
    if (hook) hook(argument);
    ZRFnotifyWebEvent(kWebEventLog);
    return text;
}

uint64_t ZRFlog::WriteCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writeCounter_;
}

int ZRFlog::ChannelRegistrations() const {
    std::lock_guard<std::mutex> lock(const_cast<std::mutex&>(channelMutex_));
    return registrations_;
}

namespace {
// Tries a lock for up to waitMs (1 ms steps); nanosleep is safe in a signal handler.
template <class M>
bool TryLockFor(M& m, int waitMs) {
    for (int i = 0;; ++i) {
        if (m.try_lock()) return true;
        if (i >= waitMs) return false;
        timespec ts{0, 1000000};
        nanosleep(&ts, nullptr);
    }
}
}  // namespace

// Waits for the lock at most about waitMs and skips the limits, folding, hook and web event. It
// wakes the writer by raising the semaphore count itself, capped at kSemaphoreMax.
bool ZRFlog::TryPrint(int channel, const char* text, int waitMs) noexcept {
    if (channel < 0 || channel >= kChannels) channel = 0;
    if (!TryLockFor(mutex_, waitMs)) return false;
    StoreLocked(static_cast<uint8_t>(channel), text ? text : "");
    if (!semClosed_ && semCount_ < kSemaphoreMax) ++semCount_;
    mutex_.unlock();
    semCv_.notify_one();
    return true;
}

int ZRFlog::CopyLast(ZRFlogEntry* out, int max, int waitMs) const noexcept {
    if (!out || max <= 0) return 0;
    // The copy goes ahead even if the lock was not obtained within waitMs; the masking and the
    // terminator below keep each copied entry bounded.
    const bool locked = TryLockFor(mutex_, waitMs);
    const uint64_t count = writeCounter_;
    // With 5 lines written and max 10, n is 5 and slots 0 to 4 are copied, oldest first.
    const uint64_t n = std::min<uint64_t>({count, static_cast<uint64_t>(max), kRingSize});
    for (uint64_t i = 0; i < n; ++i) {
        out[i] = ring_[(count - n + i) % kRingSize];
        out[i].channel &= kChannelMask;
        out[i].text[sizeof out[i].text - 1] = '\0';  // a line read while being written stays bounded
    }
    if (locked) mutex_.unlock();
    return static_cast<int>(n);
}

// Returns true at once when no file is open. Otherwise it waits about waitMs for readCounter_ to
// reach the count taken at entry, raising the semaphore every 50 ms if the lock is free, and
// returns whether the target was reached.
bool ZRFlog::FlushFor(int waitMs) noexcept {
    if (!TryLockFor(fileMutex_, waitMs)) return false;
    const bool open = logFile_ != nullptr;
    fileMutex_.unlock();
    if (!open) return true;
    if (!TryLockFor(mutex_, waitMs)) return false;
    const uint64_t target = writeCounter_;
    mutex_.unlock();
    for (int i = 0; i <= waitMs; ++i) {
        if (readCounter_.load() >= target) return true;
        if (i % 50 == 0 && TryLockFor(mutex_, 0)) {
            if (!semClosed_ && semCount_ < kSemaphoreMax) ++semCount_;
            mutex_.unlock();
            semCv_.notify_one();
        }
        timespec ts{0, 1000000};
        nanosleep(&ts, nullptr);
    }
    return readCounter_.load() >= target;
}

// Reads without any lock, so it can be used where channelMutex_ cannot be taken.
const char* ZRFlog::ChannelNameNoLock(int channel) const noexcept {
    if (channel < 0 || channel >= kChannels) return "";
    return channels_[channel];
}

// Fails when w has not been written yet or more than kRingSize lines have been written since, so
// its slot was reused.
bool ZRFlog::GetEntry(uint64_t w, ZRFlogEntry* out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (out == nullptr || w >= writeCounter_ || writeCounter_ - w > kRingSize) return false;
    *out = ring_[w % kRingSize];
    out->channel &= kChannelMask;
    return true;
}

bool ZRFlog::IsFileOpen() const {
    std::lock_guard<std::mutex> lock(fileMutex_);
    return logFile_ != nullptr;
}

std::string ZRFlog::CurrentFileName() const {
    std::lock_guard<std::mutex> lock(fileMutex_);
    return fileName_;
}

// Emulates a counting semaphore: the count is capped at kSemaphoreMax and not raised once closed.
void ZRFlog::Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!semClosed_ && semCount_ < kSemaphoreMax) ++semCount_;
    semCv_.notify_one();
}

// A closed semaphore wins over a pending count, so a waiting writer sees Closed even with releases
// left.
ZRFlog::WaitResult ZRFlog::Wait(int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    semCv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return semClosed_ || semCount_ > 0; });
    if (semClosed_) return WaitResult::Closed;
    if (semCount_ > 0) {
        --semCount_;
        return WaitResult::Signalled;
    }
    return WaitResult::TimedOut;
}

// Wakes every waiter on both condition variables so that Wait and Flush return.
void ZRFlog::CloseSemaphore() {
    std::lock_guard<std::mutex> lock(mutex_);
    semClosed_ = true;
    semCv_.notify_all();
    drainedCv_.notify_all();
}

void ZRFlog::Flush() {
    if (!IsFileOpen()) return;
    // Wait for the lines printed up to now; lines other threads keep printing do not hold us.
    const uint64_t target = WriteCount();
    // Each 100 ms timeout below raises the count again so the writer is woken once more; the loop
    // ends when the log stops, the semaphore closes or the target is read.
    Release();
    std::unique_lock<std::mutex> lock(mutex_);
    while (running_.load() && !semClosed_ && readCounter_.load() < target) {
        if (drainedCv_.wait_for(lock, std::chrono::milliseconds(100), [&] {
                return !running_.load() || semClosed_ || readCounter_.load() >= target;
            }))
            break;
        if (!semClosed_ && semCount_ < kSemaphoreMax) ++semCount_;
        semCv_.notify_one();
    }
}

// Pending summaries are stored and flushed before the writer is stopped, and the files are closed
// only after it has been joined. A log whose file never opened returns early and keeps its writer
// running.
void ZRFlog::Stop() {
    // The index rebuild opens the index files this closes.
    WaitErrorLogThread();
    {
        std::lock_guard<std::mutex> lock(fileMutex_);
        if (!fileEverOpened_) return;
    }
    ReportFolds(true);
    Flush();
    running_ = false;
    CloseSemaphore();
    Print(0, "Waiting WriteLogThread termination...");
    if (writer_.joinable()) writer_.join();
    Print(0, "WriteLogThread terminated.");
    std::lock_guard<std::mutex> lock(fileMutex_);
    for (std::FILE** f : {&logFile_, &errorsIndex_, &historyIndex_}) {
        if (*f) std::fclose(*f);
        *f = nullptr;
    }
}
