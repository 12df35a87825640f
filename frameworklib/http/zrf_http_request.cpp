// Parsing of one HTTP request. Every field read from the wire is bounded; a request that
// breaks a limit is marked with a 4xx status and reaches no page.
#include "frameworklib/http/zrf_http_request.h"

#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>

#include "frameworklib/http/zrf_http.h"
#include "frameworklib/log/zrf_log.h"
#include "frameworklib/net/zrf_socket.h"

namespace {

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Whole header part (request line included): more than any browser sends.
constexpr int kMaxHeaderBytes = 65536;
// Leading empty lines tolerated before the request line (a CRLF after a previous body).
constexpr int kMaxLeadingEmptyLines = 4;

std::atomic<int> g_headTimeoutMs{ZRFhttprequest::kHeadTimeoutMs};
std::atomic<int> g_minBodyRate{ZRFhttprequest::kMinBodyRate};

// Bytes held by the bodies of all requests of the process: a body's memory grows piece by
// piece as its bytes arrive, and every piece is charged here before it is made usable.
std::atomic<int64_t> g_bodiesInFlight{0};
constexpr int kBodyPiece = 65536;

std::mutex g_bodiesMutex;
std::condition_variable g_bodiesFreed;

bool ChargeBodies(int64_t bytes) {
    int64_t held = g_bodiesInFlight.load();
    do {
        if (held + bytes > ZRFhttprequest::kMaxBodiesInFlight) return false;
    } while (!g_bodiesInFlight.compare_exchange_weak(held, held + bytes));
    return true;
}

void ReleaseBodies(int64_t bytes) {
    if (bytes == 0) return;
    g_bodiesInFlight -= bytes;
    std::lock_guard<std::mutex> lock(g_bodiesMutex);
    g_bodiesFreed.notify_all();
}

// Charges `bytes`, waiting (the connection not read) while the budget has no room: false when
// the source ends meanwhile or the request's waits for room, `waitedMs` so far (this wait
// added), come to kBodyRoomWaitMs: a body given a little room now and then waits no longer in
// all than one that gets none.
bool ChargeBodiesWaiting(int64_t bytes, ZRFhttpByteSource& source, int64_t& waitedMs) {
    if (ChargeBodies(bytes)) return true;
    const auto start = std::chrono::steady_clock::now();
    const auto until =
        start + std::chrono::milliseconds(std::max<int64_t>(0, ZRFhttprequest::kBodyRoomWaitMs - waitedMs));
    bool charged = false;
    {
        std::unique_lock<std::mutex> lock(g_bodiesMutex);
        while (!(charged = ChargeBodies(bytes)) && !source.Ending() &&
               std::chrono::steady_clock::now() < until)
            g_bodiesFreed.wait_for(lock, std::chrono::milliseconds(100));
    }
    const int64_t waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    waitedMs += waited;
    source.Waited(waited);
    return charged;
}

// Reads a request from a connection: from its first byte on, the header part has
// HeadTimeout() to arrive. A body keeps coming at MinBodyRate() at every moment, not on
// average: it is read in windows of HeadTimeout(), each of which must bring the bytes due in it
// (the rate times the window) before it closes; the next window opens when they have come, so
// bytes sent early save no credit for later, and a body that stops is ended within one window.
// Time spent waiting for room in the bodies' budget (the connection not read) is not counted.
class SocketSource : public ZRFhttpByteSource {
  public:
    explicit SocketSource(ZRFsocket* s) : m_s(s) {}
    ~SocketSource() override { HeadComplete(); }
    int ReadByte() override {
        unsigned char c;
        if (m_s->Receive(&c, 1, true) != 1) return -1;
        if (!m_started) {
            m_started = true;
            m_s->SetReceiveDeadline(ZRFhttprequest::HeadTimeout());
        }
        return c;
    }
    void HeadComplete() override {
        if (m_started) m_s->SetReceiveDeadline(0);
        m_started = false;
    }
    bool Ending() const override { return m_s->Ended() || m_s->ServerStopping(); }
    void Waited(int64_t milliseconds) override {
        if (m_bodyBegun) m_windowStart += std::chrono::milliseconds(milliseconds);
    }
    int ReadBytes(char* out, int length) override {
        using Clock = std::chrono::steady_clock;
        const int64_t windowMs = ZRFhttprequest::HeadTimeout();
        const int64_t due = std::max<int64_t>(1, int64_t{ZRFhttprequest::MinBodyRate()} * windowMs / 1000);
        if (!m_bodyBegun) {
            m_bodyBegun = true;
            m_windowStart = Clock::now();
            m_windowBytes = 0;
        }
        int total = 0;
        while (total < length) {
            const int64_t leftMs =
                windowMs -
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_windowStart).count();
            if (leftMs <= 0) break;  // the window closed short of its bytes
            m_s->SetReceiveDeadline(static_cast<int>(std::min<int64_t>(leftMs, INT32_MAX)));
            // At most the window's due bytes in one receive: those beyond open no credit.
            const int want = static_cast<int>(std::min<int64_t>(length - total, due - m_windowBytes));
            const int n = m_s->Receive(out + total, want, true);
            if (n <= 0) break;
            total += n;
            m_windowBytes += n;
            if (m_windowBytes >= due) {
                m_windowStart = Clock::now();
                m_windowBytes = 0;
            }
        }
        m_s->SetReceiveDeadline(0);
        return total;
    }

  private:
    ZRFsocket* m_s;
    bool m_started = false;
    bool m_bodyBegun = false;
    int64_t m_windowBytes = 0;  // bytes of the open window so far
    std::chrono::steady_clock::time_point m_windowStart{};
};

// Copies the text after the first ':' of a line (blank kept), without CR or LF.
// false when it does not fit.
bool CopyAfterColon(const char* line, char* out, size_t size) {
    const char* p = std::strchr(line, ':');
    if (!p) {
        out[0] = 0;
        return true;
    }
    ++p;
    size_t n = std::strcspn(p, "\r\n");
    if (n >= size) return false;
    std::memcpy(out, p, n);
    out[n] = 0;
    return true;
}

}  // namespace

size_t ZRFhttpBody::UsableFor(size_t size) {
    static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return (size + page - 1) / page * page;
}

bool ZRFhttpBody::Reserve(size_t limit) {
    clear();
    const size_t range = UsableFor(std::max<size_t>(limit, 1));
    // No access and no commitment yet: address space only.
    void* p = ::mmap(nullptr, range, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    m_base = static_cast<char*>(p);
    m_reserved = range;
    return true;
}

bool ZRFhttpBody::Resize(size_t size) {
    const size_t want = UsableFor(size);
    if (want > m_reserved) return false;
    if (want > m_usable) {
        if (::mprotect(m_base + m_usable, want - m_usable, PROT_READ | PROT_WRITE) != 0) return false;
        m_usable = want;
    }
    m_size = size;
    return true;
}

void ZRFhttpBody::clear() {
    if (m_base != nullptr) ::munmap(m_base, m_reserved);
    m_base = nullptr;
    m_reserved = m_usable = m_size = 0;
}

ZRFhttprequest::ZRFhttprequest() = default;
ZRFhttprequest::~ZRFhttprequest() {
    ReleaseBody();
}

void ZRFhttprequest::ReleaseBody() {
    body.clear();
    formCopy.reset();
    ReleaseBodies(m_bodyCharged);
    m_bodyCharged = 0;
}

int64_t ZRFhttprequest::BodiesInFlight() {
    return g_bodiesInFlight.load();
}

void ZRFhttprequest::Clear() {
    queryCopy.reset();
    formCopy.reset();
    ReleaseBody();
    contentLength = 0;
    m_lengthSeen = false;
    m_closeAsked = false;
    boundary[0] = 0;
    pairCount = 0;
    for (auto& p : pairs) p = ZRFhttpPair{};
    multipart = nullptr;
    multipartLength = 0;
    flags = 0;
    method[0] = 0;
    url[0] = 0;
    path = url;
    user[0] = 0;
    level = 0;
    authLevel = 0;
    origin[0] = 0;
    host[0] = 0;
    refererOrigin[0] = 0;
    volatile char* wipe = m_credentials;
    for (size_t i = 0; i < sizeof(m_credentials); ++i) wipe[i] = 0;
    isPost = false;
    isForm = false;
    rawCopy.clear();
    if (rawCopyEnabled) rawCopy.reserve(kRawCopySize);
    rejectStatus = 0;
    rejectReason = "";
    m_oldBrowser = false;
    m_browserVersion = 100;
}

void ZRFhttprequest::Reject(int status, const char* reason) {
    if (rejectStatus == 0) {
        rejectStatus = status;
        rejectReason = reason;
    }
}

bool ZRFhttprequest::ReadLine(ZRFhttpByteSource& source, char* buffer, bool* tooLong, bool* bareCr) {
    int n = 0;
    *tooLong = false;
    *bareCr = false;
    bool afterCr = false;
    for (;;) {
        int c = source.ReadByte();
        if (c < 0) {
            buffer[n] = 0;
            return false;
        }
        if (rawCopyEnabled) rawCopy.push_back(static_cast<char>(c));
        if (c == '\n') break;
        if (afterCr) {
            // Stop here: the request is refused and the connection ends.
            *bareCr = true;
            break;
        }
        if (c == '\r') {
            afterCr = true;
            continue;
        }
        if (n >= kLineSize - 1) {
            // Stop reading here: the request is refused and the connection ends.
            *tooLong = true;
            break;
        }
        buffer[n++] = static_cast<char>(c);
    }
    buffer[n] = 0;
    return true;
}

void ZRFhttprequest::SetHeadTimeout(int milliseconds) {
    g_headTimeoutMs = milliseconds > 0 ? milliseconds : kHeadTimeoutMs;
}

int ZRFhttprequest::HeadTimeout() {
    return g_headTimeoutMs.load();
}

void ZRFhttprequest::SetMinBodyRate(int bytesPerSecond) {
    g_minBodyRate = bytesPerSecond > 0 ? bytesPerSecond : kMinBodyRate;
}

int ZRFhttprequest::MinBodyRate() {
    return g_minBodyRate.load();
}

bool ZRFhttprequest::Read(ZRFsocket* socket) {
    if (peer[0] == 0 && socket) std::snprintf(peer, sizeof(peer), "%s", socket->PeerAddress().c_str());
    SocketSource source(socket);
    return Read(source);
}

bool ZRFhttprequest::Read(ZRFhttpByteSource& source) {
    Clear();
    char line[kLineSize];
    bool tooLong = false;
    bool bareCr = false;
    int headerBytes = 0;

    // Request line.
    int empties = 0;
    for (;;) {
        if (!ReadLine(source, line, &tooLong, &bareCr)) return false;
        if (bareCr) {
            Reject(400, "Bad Request");
            return true;
        }
        if (tooLong) {
            Reject(414, "URI Too Long");
            return true;
        }
        if (line[0] != 0) break;
        if (++empties > kMaxLeadingEmptyLines) {
            Reject(400, "Bad Request");
            return true;
        }
    }
    headerBytes += static_cast<int>(std::strlen(line));
    {
        const char* p = line;
        size_t m = std::strcspn(p, " \t");
        if (m == 0 || m >= sizeof(method)) {
            Reject(400, "Bad Request");
            return true;
        }
        std::memcpy(method, p, m);
        method[m] = 0;
        p += m;
        p += std::strspn(p, " \t");
        size_t u = std::strcspn(p, " \t");
        if (u == 0) {
            Reject(400, "Bad Request");
            return true;
        }
        if (u >= sizeof(url)) {
            Reject(414, "URI Too Long");
            return true;
        }
        std::memcpy(url, p, u);
        url[u] = 0;
        // HTTP/1.0 closes after the answer unless the client asks to keep the connection.
        p += u;
        p += std::strspn(p, " \t");
        if (strncasecmp(p, "HTTP/1.0", 8) == 0) flags |= kClose;
    }
    isPost = strcasecmp(method, "POST") == 0;

    // Header lines.
    int lines = 0;
    for (;;) {
        if (!ReadLine(source, line, &tooLong, &bareCr)) return false;
        if (bareCr) {
            Reject(400, "Bad Request");
            return true;
        }
        if (tooLong) {
            Reject(431, "Request Header Fields Too Large");
            return true;
        }
        if (line[0] == 0) {
            source.HeadComplete();
            break;
        }
        headerBytes += static_cast<int>(std::strlen(line));
        if (++lines > kMaxHeaderLines || headerBytes > kMaxHeaderBytes) {
            Reject(431, "Request Header Fields Too Large");
            return true;
        }
        ParseHeaderLine(line);
        if (rejectStatus) return true;
    }

    if (m_oldBrowser) flags &= ~kDeflate;
    if (m_browserVersion < 8) flags &= ~kGzip;

    // Body: read for every method that announces one, so the next request starts in step.
    // The memory a body holds is at most what arrived plus the piece being received (whole
    // pages), never what was announced, and all bodies together stay within kMaxBodiesInFlight
    // (charged before the memory is usable).
    int64_t roomWaitedMs = 0;  // this request's waits for room in the budget, in all
    if (contentLength > 0) {
        if (!body.Reserve(static_cast<size_t>(contentLength) + 1)) {
            Reject(503, "Service Unavailable");
            return true;
        }
        int got = 0;
        while (got < contentLength) {
            const int piece = std::min(kBodyPiece, contentLength - got);
            const size_t size = static_cast<size_t>(got + piece) + (got + piece == contentLength ? 1 : 0);
            const int64_t extra = static_cast<int64_t>(ZRFhttpBody::UsableFor(size)) - m_bodyCharged;
            if (extra > 0 && !ChargeBodiesWaiting(extra, source, roomWaitedMs)) {
                Reject(503, "Service Unavailable");
                return true;
            }
            if (extra > 0) m_bodyCharged += extra;
            if (!body.Resize(size)) {
                Reject(503, "Service Unavailable");
                return true;
            }
            const int n = source.ReadBytes(body.data() + got, piece);
            if (n < piece) return false;
            got += piece;
        }
        body.data()[contentLength] = 0;
    }

    // Pairs: the query's first, then a form body's.
    if (const char* q = std::strchr(url, '?')) {
        size_t n = std::strlen(q + 1);
        queryCopy = std::make_unique<char[]>(n + 1);
        std::memcpy(queryCopy.get(), q + 1, n + 1);
        if (!ParseArguments(queryCopy.get(), '&')) {
            Reject(400, "Bad Request");
            return true;
        }
    }
    if (isPost && isForm && contentLength > 0) {
        // The pairs point into a copy (the body goes out unchanged when forwarded): charged too.
        if (!ChargeBodiesWaiting(static_cast<int64_t>(contentLength) + 1, source, roomWaitedMs)) {
            Reject(503, "Service Unavailable");
            return true;
        }
        m_bodyCharged += static_cast<int64_t>(contentLength) + 1;
        formCopy = std::make_unique<char[]>(static_cast<size_t>(contentLength) + 1);
        std::memcpy(formCopy.get(), body.data(), static_cast<size_t>(contentLength) + 1);
        if (!ParseArguments(formCopy.get(), '&')) {
            Reject(400, "Bad Request");
            return true;
        }
    }
    if (isPost && boundary[0] != 0) ParseMultipart();
    return true;
}

void ZRFhttprequest::ParseHeaderLine(const char* line) {
    // Field names are matched without regard to case. A name must reach its colon without
    // blanks (a folded line or "Name : value" is read differently by other servers, which a
    // forwarded request would meet), else the request is refused.
    const char* colon = std::strchr(line, ':');
    const size_t nameLength = colon ? static_cast<size_t>(colon - line) : 0;
    if (nameLength == 0 || std::strcspn(line, " \t") < nameLength) {
        Reject(400, "Bad Request");
        return;
    }
    auto is = [&](const char* name) {
        return std::strlen(name) == nameLength && strncasecmp(line, name, nameLength) == 0;
    };
    const char* value = colon + 1;
    value += std::strspn(value, " \t");
    std::string trimmed = value;
    while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t')) trimmed.pop_back();

    if (is("Content-Length")) {
        char* end = nullptr;
        errno = 0;
        long long v = std::strtoll(value, &end, 10);
        if (end == value || !std::isdigit(static_cast<unsigned char>(*value)) || errno == ERANGE || v < 0 ||
            *(end + std::strspn(end, " \t")) != 0) {
            Reject(400, "Bad Request");
            return;
        }
        if (v > kMaxBody) {
            Reject(413, "Content Too Large");
            return;
        }
        // Two lengths that differ leave the end of the body open to either reading.
        if (m_lengthSeen && contentLength != v) {
            Reject(400, "Bad Request");
            return;
        }
        m_lengthSeen = true;
        contentLength = static_cast<int32_t>(v);
    } else if (is("Transfer-Encoding")) {
        // No transfer coding is decoded here: only bodies framed by their length are read,
        // anything else would put this stream, or a forwarded one, out of step.
        Reject(411, "Length Required");
    } else if (is("Content-Type")) {
        if (!isPost) return;
        if (strncasecmp(value, "application/x-www-form-urlencoded", 33) == 0) isForm = true;
        if (const char* b = strcasestr(value, "boundary=")) {
            b += std::strlen("boundary=");
            size_t n = std::strcspn(b, "\r\n");
            if (n == 0 || n >= sizeof(boundary)) {
                Reject(400, "Bad Request");
                return;
            }
            std::memcpy(boundary, b, n);
            boundary[n] = 0;
        }
    } else if (is("Authorization")) {
        if (strncasecmp(value, "Basic ", 6) != 0) return;
        // The word after the scheme; checked once the head is complete.
        const char* p = value + 6;
        p += std::strspn(p, " ");
        size_t n = std::strcspn(p, " \t");
        if (n > 0 && n <= static_cast<size_t>(kMaxCredentials)) {
            std::memcpy(m_credentials, p, n);
            m_credentials[n] = 0;
        }
    } else if (is("Origin")) {
        if (!CopyAfterColon(line, origin, sizeof(origin))) Reject(431, "Request Header Fields Too Large");
    } else if (is("User-Agent")) {
        const char* w = std::strstr(value, "MSIE");
        const char* t = std::strstr(value, "Trident");
        if (t) {
            m_oldBrowser = true;
            m_browserVersion = 0;
        } else if (w) {
            m_oldBrowser = true;
            m_browserVersion = (std::strlen(w) > 5) ? std::atoi(w + 5) : 0;
        }
    } else if (is("Accept-Encoding")) {
        if (strcasestr(value, "deflate")) flags |= kDeflate;
        if (strcasestr(value, "gzip")) flags |= kGzip;
    } else if (is("Sec-Fetch-Mode")) {
        if (strcasecmp(trimmed.c_str(), "cors") == 0)
            flags |= strcasecmp(method, "OPTIONS") == 0 ? kCorsPreflight : kCors;
    } else if (is("Sec-Fetch-Site")) {
        if (strcasecmp(trimmed.c_str(), "same-origin") != 0 && strcasecmp(trimmed.c_str(), "none") != 0)
            flags |= kCrossSite;
    } else if (is(kOwnPageHeader)) {
        flags |= kOwnPage;
    } else if (is("Connection")) {
        // A list of options: "close" ends the connection after the answer, whatever else came.
        std::string options = trimmed;
        for (char& c : options) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t start = 0;
        while (start <= options.size()) {
            size_t end = options.find(',', start);
            if (end == std::string::npos) end = options.size();
            std::string option = options.substr(start, end - start);
            option.erase(0, option.find_first_not_of(" \t"));
            option.erase(option.find_last_not_of(" \t") + 1);
            if (option == "close") {
                m_closeAsked = true;
                flags |= kClose;
            } else if (option == "keep-alive" && !m_closeAsked) {
                flags &= ~kClose;
            }
            start = end + 1;
        }
    } else if (is("Host")) {
        if (trimmed.size() < sizeof(host)) std::snprintf(host, sizeof(host), "%s", trimmed.c_str());
    } else if (is("Referer")) {
        // Only its origin is kept; one that does not fit can match no host kept here.
        flags |= kRefererSent;
        const size_t scheme = trimmed.find("://");
        const size_t end = scheme == std::string::npos ? trimmed.size() : trimmed.find_first_of("/?#", scheme + 3);
        const std::string o = trimmed.substr(0, end);
        std::snprintf(refererOrigin, sizeof(refererOrigin), "%s", o.size() < sizeof(refererOrigin) ? o.c_str() : "");
    }
}

int64_t ZRFhttprequest::Authenticate() {
    if (m_credentials[0] == 0) return 0;
    char decoded[kMaxCredentials];
    ZRFhttp::DecodeBase64(m_credentials, decoded, sizeof(decoded));
    std::string sent = m_credentials;
    volatile char* wipeSent = m_credentials;
    for (size_t i = 0; i < sizeof(m_credentials); ++i) wipeSent[i] = 0;
    int64_t wait = 0;
    if (char* colon = std::strchr(decoded, ':')) {
        *colon = 0;
        const char* password = colon + 1;
        char name[64] = {};
        const ZRFhttpAppLink app = ZRFhttp::AppLink();
        if (app.checkUser) {
            ZRFhttpLoginGuard& guard = ZRFhttpLoginGuard::Instance();
            const std::string address = peer;
            // Names beyond the account limit can never match one: they count as one name.
            const std::string account = std::strlen(decoded) < 32 ? decoded : std::string(32, '*');
            wait = guard.WaitFor(address, account, sent, NowMs());
            if (wait == 0) {
                // Names and passwords beyond the account limits can never match an account.
                int lv = 0;
                if (std::strlen(decoded) < 32 && std::strlen(password) <= static_cast<size_t>(kMaxPassword)) {
                    std::snprintf(name, sizeof(name), "%s", decoded);
                    lv = app.checkUser(name, password);
                }
                if (lv != 0) {
                    guard.Succeeded(address, account, sent, NowMs());
                    level = static_cast<int8_t>(lv);
                    authLevel = level;
                    std::snprintf(user, sizeof(user), "%s", name);
                } else {
                    const int failures = guard.Failed(address, account, sent, NowMs());
                    // The record of guesses is no client's noise; bounded only with all others.
                    // The name may be a password typed in the wrong field: only the address is said.
                    ZRFlog::Instance()->PrintAnonymousRecord(0, "HTTP: log-in failed from %s (%d in a row)",
                                                             address.empty() ? "?" : address.c_str(), failures);
                }
            }
        }
    }
    // The password does not stay in memory.
    volatile char* wipe = decoded;
    for (size_t i = 0; i < sizeof(decoded); ++i) wipe[i] = 0;
    volatile char* wipeCopy = sent.data();
    for (size_t i = 0; i < sent.size(); ++i) wipeCopy[i] = 0;
    return wait;
}

bool ZRFhttprequest::MayAct(int required) const {
    return authLevel >= std::max(required, 1) && FromOwnOrigin();
}

namespace {
// "host[:port]" in lower case with the port http takes by default (80) written out.
std::string Authority(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t bracket = text.rfind(']');
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) text += ":80";
    return text;
}

// True when origin ("scheme://host[:port]") is this server's as the client addressed it.
bool IsServersOrigin(const char* origin, const char* host) {
    if (host[0] == 0) return false;  // the client did not say whom it addressed
    std::string o = origin;  // the header's value as it came, blanks around it left out
    o.erase(0, o.find_first_not_of(" \t"));
    o.erase(o.find_last_not_of(" \t") + 1);
    if (o.size() <= 7 || strncasecmp(o.c_str(), "http://", 7) != 0) return false;
    return Authority(o.substr(7)) == Authority(host);
}
}  // namespace

bool ZRFhttprequest::FromOwnOrigin() const {
    if (origin[0] != 0 && ZRFhttp::OriginAllowed(origin)) return true;
    if (flags & kCrossSite) return false;
    if (origin[0] != 0 && !IsServersOrigin(origin, host)) return false;
    if ((flags & kRefererSent) && !IsServersOrigin(refererOrigin, host)) return false;
    return (flags & kOwnPage) != 0;
}

// The guard's keys: "A" and the address for the address as a whole; "P", the address, a
// separator no address holds and the account name for one account from the address; "K", the
// address and a digest for credentials that succeeded from it.
namespace {
std::string AddressKey(const std::string& address) {
    return "A" + address;
}
std::string AccountKey(const std::string& address, const std::string& account) {
    return "P" + address + "|" + account;
}
}  // namespace

ZRFhttpLoginGuard::ZRFhttpLoginGuard()
    : m_salt((static_cast<uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}()) {}

std::string ZRFhttpLoginGuard::KnownKey(const std::string& address, const std::string& credentials) const {
    const size_t digest =
        std::hash<std::string>{}(std::to_string(m_salt) + "|" + address + "|" + credentials);
    return "K" + address + "|" + std::to_string(digest);
}

ZRFhttpLoginGuard& ZRFhttpLoginGuard::Instance() {
    static ZRFhttpLoginGuard guard;
    return guard;
}

int64_t ZRFhttpLoginGuard::PauseAfter(int failures, int free) {
    if (failures < free) return 0;
    const int doublings = std::min(failures - free, 16);
    return std::min(kFirstPauseMs << doublings, kMaxPauseMs);
}

ZRFhttpLoginGuard::Entry* ZRFhttpLoginGuard::FindLocked(const std::string& key, int64_t nowMs) {
    auto it = m_entries.find(key);
    if (it == m_entries.end()) return nullptr;
    if (nowMs - it->second.lastUseMs >= kForgetMs && nowMs >= it->second.pauseUntilMs) {
        m_entries.erase(it);
        return nullptr;
    }
    return &it->second;
}

ZRFhttpLoginGuard::Entry& ZRFhttpLoginGuard::EntryLocked(const std::string& key, int64_t nowMs) {
    if (Entry* e = FindLocked(key, nowMs)) return *e;
    if (m_entries.size() >= kMaxEntries) {
        // An entry within its pause goes last: else a crowd of fresh names and addresses would
        // push the paused one out and give it its free attempts again.
        auto oldest =
            std::min_element(m_entries.begin(), m_entries.end(), [nowMs](const auto& a, const auto& b) {
                const bool pausedA = a.second.pauseUntilMs > nowMs, pausedB = b.second.pauseUntilMs > nowMs;
                if (pausedA != pausedB) return pausedB;
                return a.second.lastUseMs < b.second.lastUseMs;
            });
        m_entries.erase(oldest);
    }
    Entry& e = m_entries[key];
    e.lastUseMs = nowMs;
    return e;
}

int64_t ZRFhttpLoginGuard::WaitFor(const std::string& address, const std::string& account,
                                   const std::string& credentials, int64_t nowMs) {
    std::lock_guard lock(m_mutex);
    auto known = m_known.find(KnownKey(address, credentials));
    if (known != m_known.end()) {
        if (nowMs - known->second < kForgetMs) {
            known->second = nowMs;
            return 0;
        }
        m_known.erase(known);
    }
    Entry* whole = FindLocked(AddressKey(address), nowMs);
    Entry* one = FindLocked(AccountKey(address, account), nowMs);
    int64_t wait = 0;
    for (Entry* e : {whole, one})
        if (e) wait = std::max(wait, e->pauseUntilMs - nowMs);
    if (wait > 0) return wait;
    // This attempt takes the turn: attempts side by side wait for the next one.
    if (whole) whole->pauseUntilMs = nowMs + PauseAfter(whole->failures, kFreeAddressFailures);
    if (one) one->pauseUntilMs = nowMs + PauseAfter(one->failures);
    return 0;
}

int ZRFhttpLoginGuard::Failed(const std::string& address, const std::string& account,
                              const std::string& credentials, int64_t nowMs) {
    std::lock_guard lock(m_mutex);
    m_known.erase(KnownKey(address, credentials));  // they no longer work
    int total = 0;
    for (const bool whole : {true, false}) {
        Entry& e = EntryLocked(whole ? AddressKey(address) : AccountKey(address, account), nowMs);
        ++e.failures;
        e.lastUseMs = nowMs;
        e.pauseUntilMs = nowMs + PauseAfter(e.failures, whole ? kFreeAddressFailures : kFreeFailures);
        if (whole) total = e.failures;
    }
    return total;
}

void ZRFhttpLoginGuard::Succeeded(const std::string& address, const std::string& account,
                                  const std::string& credentials, int64_t nowMs) {
    std::lock_guard lock(m_mutex);
    m_entries.erase(AccountKey(address, account));
    // Only successes take room from successes: a crowd of failures cannot make the guard forget
    // the credentials that work from an address under attack.
    const std::string key = KnownKey(address, credentials);
    if (m_known.find(key) == m_known.end() && m_known.size() >= kMaxKnown) {
        auto oldest = std::min_element(m_known.begin(), m_known.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
        m_known.erase(oldest);
    }
    m_known[key] = nowMs;
}

int ZRFhttpLoginGuard::Failures(const std::string& address, const char* account) {
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(account ? AccountKey(address, account) : AddressKey(address));
    return it == m_entries.end() ? 0 : it->second.failures;
}

size_t ZRFhttpLoginGuard::Size() {
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

size_t ZRFhttpLoginGuard::KnownSize() {
    std::lock_guard lock(m_mutex);
    return m_known.size();
}

void ZRFhttpLoginGuard::Clear() {
    std::lock_guard lock(m_mutex);
    m_entries.clear();
    m_known.clear();
}

void ZRFhttprequest::ParseMultipart() {
    const size_t blen = std::strlen(boundary);
    const char* start = body.data();
    const char* end = start + contentLength;
    const char* pos = start;
    // Each part that starts with the boundary loses its header lines (up to the empty line).
    while (static_cast<size_t>(end - pos) >= blen + 2 && std::strncmp(pos + 2, boundary, blen) == 0) {
        bool emptyLine = false;
        while (pos < end) {
            const char* lf = static_cast<const char*>(std::memchr(pos, '\n', static_cast<size_t>(end - pos)));
            if (!lf) {
                pos = end;
                break;
            }
            const bool empty = (lf == pos) || (lf == pos + 1 && *pos == '\r');
            pos = lf + 1;
            if (empty) {
                emptyLine = true;
                break;
            }
        }
        if (!emptyLine) {
            Reject(400, "Bad Request");
            return;
        }
    }
    // The part's data ends where the delimiter that follows it begins: CRLF, "--", boundary.
    const std::string delimiter = std::string("\r\n--") + boundary;
    const void* found =
        pos < end ? ::memmem(pos, static_cast<size_t>(end - pos), delimiter.data(), delimiter.size())
                  : nullptr;
    if (pos == start || !found) {
        Reject(400, "Bad Request");
        return;
    }
    multipart = pos;
    multipartLength = static_cast<int32_t>(static_cast<const char*>(found) - pos);
}

bool ZRFhttprequest::ParseArguments(char* text, char separator) {
    if (!text) return true;
    char* key = text;
    char* value = nullptr;
    bool keyOpen = true;
    auto add = [&](char* k, char* v) {
        if (pairCount >= kMaxPairs) return false;
        if (std::strlen(k) > static_cast<size_t>(kMaxPairText) ||
            std::strlen(v) > static_cast<size_t>(kMaxPairText))
            return false;
        pairs[pairCount].key = k;
        pairs[pairCount].value = v;
        ++pairCount;
        return true;
    };
    const int first = pairCount;
    for (char* p = text; *p; ++p) {
        const char c = *p;
        if (!value) {
            if (keyOpen) {
                if (c == '=') {
                    *p = 0;
                    value = p + 1;
                } else if (p == key && c == ' ') {
                    ++key;
                }
            } else if (c == '?' || c == separator) {
                key = p + 1;
                keyOpen = true;
            }
        } else if (c == separator || c == '\r' || c == '\n') {
            *p = 0;
            if (!add(key, value)) return false;
            value = nullptr;
            if (c == separator) {
                key = p + 1;
                keyOpen = true;
            } else {
                keyOpen = false;
            }
        }
    }
    if (value && !add(key, value)) return false;
    for (int i = first; i < pairCount; ++i) ZRFhttp::UrlDecode(pairs[i].value, pairs[i].value);
    return true;
}

namespace {
const char* FindValue(ZRFhttprequest* r, const char* key) {
    if (!key) return nullptr;
    for (int i = 0; i < r->pairCount; ++i)
        if (std::strcmp(r->pairs[i].key, key) == 0) return r->pairs[i].value;
    return nullptr;
}
}  // namespace

int ZRFhttprequest::GetInt(const char* key, int defaultValue) {
    const char* v = FindValue(this, key);
    return v ? std::atoi(v) : defaultValue;
}

double ZRFhttprequest::GetDouble(const char* key, double defaultValue) {
    const char* v = FindValue(this, key);
    return v ? std::atof(v) : defaultValue;
}

const char* ZRFhttprequest::GetString(const char* key, const char* defaultValue, bool stripQuotes) {
    for (int i = 0; i < pairCount; ++i) {
        if (std::strcmp(pairs[i].key, key) != 0) continue;
        char* v = pairs[i].value;
        if (stripQuotes && v[0] == '"') {
            ++v;
            if (char* q = std::strchr(v, '"')) *q = 0;
            pairs[i].value = v;
        }
        return v;
    }
    return defaultValue;
}
