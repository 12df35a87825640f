// The request loop of the HTTP server: refusals, forwarding, CORS, routes, static files.
#include "frameworklib/http/zrf_http.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "frameworklib/app/zrf_app.h"
#include "frameworklib/http/zrf_http_internal.h"
#include "frameworklib/log/zrf_log.h"
#include "platform/os/paths.h"

namespace {

// Header lines of a forwarded answer: more than any web server sends.
constexpr int kMaxForwardHeaderLines = 200;
// Bodies up to this size go out in one send with their header (no extra round trip).
constexpr int kCoalesceLimit = 65536;
// The other web server gets this long to answer a relayed request.
constexpr int kForwardReceiveTimeoutMs = 30000;

std::mutex g_linkMutex;
ZRFhttpAppLink g_appLink;

std::mutex g_corsMutex;
std::vector<std::string> g_corsAllowList;

std::string Trim(const char* text) {
    std::string s = text ? text : "";
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return {};
    size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(s.data(), s.size() + 1, format, again);
    va_end(again);
    return s;
}

const char* StaticContentType(const std::string& name) {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) return nullptr;
    std::string ext = name.substr(dot + 1);
    static const struct {
        const char* ext;
        const char* type;
    } kTypes[] = {{"css", "text/css"},       {"html", "text/html"}, {"ico", "image/png"},
                  {"js", "text/javascript"}, {"ttf", "font/ttf"},   {"woff", "font/woff"},
                  {"woff2", "font/woff2"}};
    for (const auto& t : kTypes)
        if (ext == t.ext) return t.type;
    return nullptr;
}

// A download name goes between double quotes in a header: nothing may end it early.
std::string SafeHeaderValue(const char* text) {
    std::string s = text ? text : "";
    for (char& c : s)
        if (c == '"' || c == '\\' || c == '\r' || c == '\n' || static_cast<unsigned char>(c) < 0x20) c = '_';
    return s;
}

}  // namespace

bool ZRFhttpSafeRelativePath(std::string_view path) {
    if (path.empty()) return true;
    if (path.front() == '/' || path.front() == '\\') return false;
    if (path.find('\\') != std::string_view::npos || path.find(':') != std::string_view::npos ||
        path.find('\0') != std::string_view::npos)
        return false;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

namespace {

// The system's shared, read-only data: the web content links to the packaged scripts, style
// sheets and fonts there (jQuery, Bootstrap), which hold nothing private.
constexpr std::string_view kSharedData = "/usr/share/";

// True when the open file's own path (what its links led to) lies inside the folder's, or in
// the system's shared data.
bool OpenFileInside(int fd, const std::string& folder) {
    char target[PATH_MAX + 1];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, PATH_MAX);
    if (n <= 0) return false;
    const std::string_view opened(target, static_cast<size_t>(n));
    if (opened.substr(0, kSharedData.size()) == kSharedData) return true;
    char* root = ::realpath(folder.c_str(), nullptr);
    if (root == nullptr) return false;
    std::string prefix = root;
    std::free(root);
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    return opened.substr(0, prefix.size()) == prefix;
}

}  // namespace

bool ZRFhttpIsRegularFile(const std::string& nativePath) {
    struct stat st;
    return ::stat(nativePath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Static files are read on every request: one open, fstat and read, with the size and the
// kind taken from the open file itself. The open does not wait (a named pipe would wait for a
// writer); a regular file reads the same either way.
bool ZRFhttpReadFile(const std::string& nativePath, std::string* data, const std::string& folder) {
    const int fd = ::open(nativePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (!folder.empty() && !OpenFileInside(fd, folder))) {
        ::close(fd);
        return false;
    }
    // The file as long as it was when opened; one that shrinks meanwhile ends early.
    data->resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < data->size()) {
        const ssize_t n = ::read(fd, data->data() + got, data->size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            data->clear();
            return false;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    data->resize(got);
    return true;
}

// ---------------------------------------------------------------------------------------

// Browsers open many connections at once: as many as the server serves may wait to be
// accepted, so a burst is not dropped by the listen queue (and retried seconds later). One
// address holds at most kAddressLimit of them (a parameter of the program); a newcomer beyond
// it hears at once when to try again.
ZRFhttp::ZRFhttp() {
    SetListenBacklog(kMaxConnections);
    SetAddressLimit(kAddressLimit);
    SetRefusal(
        "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 10\r\nContent-Length: 0\r\nConnection: "
        "close\r\n\r\n");
}

// The rule is set during start-up while the accept thread may already copy the server.
static std::mutex g_forwardMutex;

ZRFhttp::ZRFhttp(const ZRFhttp& other) : ZRFsocket(other) {
    std::memcpy(m_root, other.m_root, sizeof(m_root));
    std::lock_guard<std::mutex> lock(g_forwardMutex);
    m_forwardRule = other.m_forwardRule;
    m_forward = *m_forwardRule;
}

ZRFhttp::~ZRFhttp() {
    // Stop the accept thread while this object is still whole: it clones it.
    StopServing();
}

ZRFhttp* ZRFhttp::Clone() const {
    return new ZRFhttp(*this);
}

void ZRFhttp::SetRoot(const char* root) {
    std::snprintf(m_root, sizeof(m_root), "%s", root ? root : "/");
}

void ZRFhttp::SetForwarding(const char* prefix, const char* host, int port) {
    auto rule = std::make_shared<ZRFhttpforward>();
    std::snprintf(rule->prefix, sizeof(rule->prefix), "%s", prefix ? prefix : "");
    std::snprintf(rule->host, sizeof(rule->host), "%s", host ? host : "");
    rule->port = port;
    std::lock_guard<std::mutex> lock(g_forwardMutex);
    m_forward = rule;
    *m_forwardRule = std::move(rule);
}

const char* ZRFhttp::PathOf(const char* url) const {
    size_t skip = std::strlen(m_root);
    if (skip > 0) --skip;
    if (std::strlen(url) < skip) return "";
    return url + skip;
}

void ZRFhttp::SetAppLink(ZRFhttpAppLink link) {
    std::lock_guard<std::mutex> lock(g_linkMutex);
    g_appLink = std::move(link);
}

ZRFhttpAppLink ZRFhttp::AppLink() {
    std::lock_guard<std::mutex> lock(g_linkMutex);
    return g_appLink;
}

void ZRFhttp::SetCorsAllowList(const char* origins) {
    std::vector<std::string> list;
    std::string s = origins ? origins : "";
    for (char& c : s)
        if (c == ',' || c == ';' || c == '\t') c = ' ';
    std::istringstream in(s);
    std::string item;
    while (in >> item) list.push_back(item);
    std::lock_guard<std::mutex> lock(g_corsMutex);
    g_corsAllowList = std::move(list);
}

bool ZRFhttp::OriginAllowed(const char* origin) {
    const std::string o = Trim(origin);
    if (o.empty()) return false;
    std::lock_guard<std::mutex> lock(g_corsMutex);
    for (const auto& allowed : g_corsAllowList)
        if (allowed == o) return true;
    return false;
}

void ZRFhttp::LogNoise(int channel, const char* format, ...) const {
    char line[ZRFlog::kMessageBuffer];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    ZRFlog::Instance()->PrintClientNoise(PeerIPv4(), channel, "%s", line);
}

std::string ZRFhttp::CorsHeader(const char* origin) const {
    if (!OriginAllowed(origin)) return {};
    return Format("Access-Control-Allow-Origin: %s\r\n", Trim(origin).c_str());
}

bool ZRFhttp::MatchRoute(const char* path, const ZRFhttproute& route) {
    if (route.prefix) return std::strncmp(path, route.pattern, static_cast<size_t>(route.length)) == 0;
    size_t n = std::strcspn(path, "?");
    return n == std::strlen(route.pattern) && std::strncmp(path, route.pattern, n) == 0;
}

// ---------------------------------------------------------------------------------------
// Line readers

bool ZRFhttp::ReadLine(ZRFsocket* socket, char* buffer, int size) {
    int n = 0;
    for (;;) {
        char c;
        if (socket->Receive(&c, 1, true) != 1) {
            buffer[n] = 0;
            return false;
        }
        if (c == '\n') break;
        if (c == '\r') continue;
        if (n >= size - 1) {
            buffer[n] = 0;
            return false;
        }
        buffer[n++] = c;
    }
    buffer[n] = 0;
    return true;
}

int ZRFhttp::ReceiveAll(ZRFsocket* socket, char* buffer, int length) {
    return socket->Receive(buffer, length, true);
}

const char* ZRFhttp::NextLine(const char* text, char* buffer, int size) {
    int n = 0;
    const char* p = text;
    while (*p && *p != '\n') {
        if (*p != '\r' && n < size - 1) buffer[n++] = *p;
        ++p;
    }
    buffer[n] = 0;
    return *p == '\n' ? p + 1 : p;
}

// ---------------------------------------------------------------------------------------
// Answers

bool ZRFhttp::SendResponse(const void* body, int length, const char* extraHeaders, int compression) {
    const char* data = static_cast<const char*>(body);
    if (!data || length < 0) length = 0;
    std::vector<unsigned char> packed;
    const char* encoding = nullptr;
    if (data && length > 0 && (compression & (ZRFhttprequest::kDeflate | ZRFhttprequest::kGzip))) {
        z_stream z{};
        const bool gzip = (compression & ZRFhttprequest::kDeflate) == 0;
        if (deflateInit2(&z, 9, Z_DEFLATED, gzip ? 31 : 15, 8, Z_DEFAULT_STRATEGY) == Z_OK) {
            packed.resize(deflateBound(&z, static_cast<uLong>(length)) + 10000);
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
            z.avail_in = static_cast<uInt>(length);
            z.next_out = packed.data();
            z.avail_out = static_cast<uInt>(packed.size());
            if (deflate(&z, Z_FINISH) == Z_STREAM_END) {
                packed.resize(z.total_out);
                data = reinterpret_cast<const char*>(packed.data());
                length = static_cast<int>(packed.size());
                encoding = gzip ? "Content-Encoding: gzip\r\n" : "Content-Encoding: deflate\r\n";
            }
            deflateEnd(&z);
        }
    }
    std::string head = Format("HTTP/1.1 200 OK\r\nContent-Length: %d\r\n", length);
    if (extraHeaders) head += extraHeaders;
    if (encoding) head += encoding;
    head += "\r\n";
    if (m_headOnly) length = 0;  // the length is announced, the body is not sent
    if (length > 0 && length <= kCoalesceLimit) {
        head.append(data, static_cast<size_t>(length));
        if (Send(head.data(), static_cast<int>(head.size())) < 0) {
            LogNoise(0, "HTTP: write error (1)");
            return false;
        }
        return true;
    }
    if (Send(head.data(), static_cast<int>(head.size())) < 0) {
        LogNoise(0, "HTTP: write error (1)");
        return false;
    }
    if (length > 0 && Send(data, length) < 0) {
        LogNoise(0, "HTTP: write error (2)");
        return false;
    }
    return true;
}

bool ZRFhttp::SendError(int status, const char* text, const char* extraHeaders, const char* body) {
    static const struct {
        int status;
        const char* line;
        const char* body;
    } kAnswers[] = {
        {400, "Bad Request", "Bad Request"},
        {401, "Unauthorized", "Unauthorized"},
        {403, "Forbidden", "Forbidden"},
        {404, "Not Found", "Not found"},
        {411, "Length Required", "Length Required"},
        {413, "Content Too Large", "Content Too Large"},
        {414, "URI Too Long", "URI Too Long"},
        {422, "Unprocessable Content", "Unprocessable Content"},
        {429, "Too Many Requests", "Too many failed log-ins: try again later"},
        {431, "Request Header Fields Too Large", "Request Header Fields Too Large"},
        {500, "Internal Server Error", "Internal server error"},
        {504, "Gateway Timeout", "Gateway Timeout"},
    };
    const char* line = text ? text : "Error";
    const char* bodyText = line;
    for (const auto& a : kAnswers)
        if (a.status == status) {
            line = a.line;
            bodyText = a.body;
        }
    std::string page = Format("<html><body><h1>%d: %s</h1>%s</body></html>\r\n", status, bodyText,
                              body ? body : "");
    std::string answer = Format("HTTP/1.1 %d %s\r\n", status, line);
    if (extraHeaders) answer += extraHeaders;
    answer += Format("Content-Length: %zu\r\n\r\n", page.size());
    if (!m_headOnly) answer += page;
    return Send(answer.data(), static_cast<int>(answer.size())) >= 0;
}

void ZRFhttp::SendUnauthorized(bool challenge, const std::string& why) {
    SendError(401, nullptr, challenge ? "WWW-Authenticate: Basic realm=\"Authentication required\"\r\n" : nullptr,
              why.empty() ? nullptr : why.c_str());
}

bool ZRFhttp::SendFile(const char* path, const char* downloadName) {
    const std::string native = platform::native_path(path ? path : "");
    if (!ZRFhttpIsRegularFile(native)) {
        LogNoise(LogChannel(), "Missing resource '%s'", path ? path : "");
        SendError(404, nullptr);
        return true;
    }
    std::FILE* f = std::fopen(native.c_str(), "rb");
    if (!f) {
        // Not an empty download: the client must see that it did not get the file.
        SendError(500, nullptr);
        return true;
    }
    struct stat st;
    long long size = (::fstat(fileno(f), &st) == 0) ? static_cast<long long>(st.st_size) : 0;
    std::string head = Format(
        "HTTP/1.1 200 OK\r\nContent-Length: %lld\r\nCache-Control: max-age=12\r\nContent-Type: "
        "application/octet-stream\r\nContent-Disposition: attachment; filename=\"%s\"\r\n\r\n",
        size, SafeHeaderValue(downloadName).c_str());
    if (Send(head.data(), static_cast<int>(head.size())) < 0) {
        LogNoise(0, "HTTP: write error (1)");
        std::fclose(f);
        return false;
    }
    if (m_headOnly) {
        std::fclose(f);
        return true;
    }
    std::unique_ptr<char[]> chunk(new char[static_cast<size_t>(std::min<long long>(size, kFileChunk)) + 1]);
    long long sent = 0;
    bool ok = true;
    while (sent < size) {
        size_t want = static_cast<size_t>(std::min<long long>(size - sent, kFileChunk));
        size_t got = std::fread(chunk.get(), 1, want, f);
        if (got == 0) break;
        if (Send(chunk.get(), static_cast<int>(got)) < 0) {
            LogNoise(0, "HTTP: write error (2)");
            ok = false;
            break;
        }
        sent += static_cast<long long>(got);
    }
    std::fclose(f);
    // A file that shrank while being sent leaves the announced length unmet: end the
    // connection so the client does not wait for the rest.
    return ok && sent == size;
}

bool ZRFhttp::SendStaticFile(const char* path) {
    const std::string name = path ? path : "";
    std::string data;
    const bool read = ZRFhttpReadFile(platform::native_path(name), &data);
    return SendStaticFile(name, read ? &data : nullptr);
}

bool ZRFhttp::SendStaticFile(const std::string& name, const std::string* data) {
    if (!data) {
        LogNoise(LogChannel(), "Missing resource '%s'", name.c_str());
        SendError(404, nullptr);
        return true;
    }
    std::string headers = "Cache-Control: max-age=3600\r\n";
    if (const char* type = StaticContentType(name)) headers += Format("Content-Type: %s\r\n", type);
    return SendResponse(data->data(), static_cast<int>(data->size()), headers.c_str(), 0);
}

// ---------------------------------------------------------------------------------------
// Forwarding

bool ZRFhttp::Forwarded(const char* url) const {
    if (!m_forward || m_forward->host[0] == 0) return false;
    if (std::strcmp(m_forward->prefix, "*") == 0) return std::strncmp(url, m_root, std::strlen(m_root)) != 0;
    return std::strncmp(url, m_forward->prefix, std::strlen(m_forward->prefix)) == 0;
}

// Relays one request and its answer. false ends the client connection.
// A connection's waits for the other server (connects, and answers to begin) together stay
// within kForwardBudgetMs; a connect that fails ends the connection, so requests queued behind
// it do not each wait their own connect; and the server's stop cuts every wait (the upstream
// socket is tied to the connection).
bool ZRFhttp::ForwardRequest(ZRFhttprequest& request, ZRFsocket& upstream, int64_t& budgetMs) {
    using Clock = std::chrono::steady_clock;
    auto spend = [&budgetMs](Clock::time_point since) {
        budgetMs -= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
    };
    // A kept-alive connection the other server has closed shows either at the send or as an
    // end of stream before the first answer byte: then connect again once and send the request
    // again (nothing has reached the client yet). A fresh connection, or an answer that does
    // not come in time, is not tried again: the request may have been acted on.
    char line[ZRFhttprequest::kLineSize];
    for (int attempt = 0;; ++attempt) {
        if (budgetMs < 1000) {
            LogNoise(LogChannel(), "HTTP: forwarding of this connection took %d s: ended",
                     kForwardBudgetMs / 1000);
            upstream.Disconnect();
            SendError(504, nullptr, "Connection: close\r\n");
            return false;
        }
        const auto start = Clock::now();
        const bool reused = upstream.IsConnected();
        if (!reused) {
            const int connectSeconds = static_cast<int>(std::min<int64_t>(3, budgetMs / 1000));
            if (!upstream.Connect("HTTP-Fwd", m_forward->host, m_forward->port, connectSeconds, false)) {
                spend(start);
                SendError(404, nullptr, "Connection: close\r\n");
                return false;
            }
            upstream.SetReceiveBuffer(kReceiveBuffer);
            upstream.SetReceiveTimeout(kForwardReceiveTimeoutMs);
            // A server that takes nothing of a relayed body holds the connection no longer.
            upstream.SetSendTimeout(kForwardReceiveTimeoutMs);
        }
        int got = -1;
        char c = 0;
        // The request's header part as it came, then its body.
        if (upstream.Send(request.rawCopy.data(), static_cast<int>(request.rawCopy.size())) >= 0 &&
            (request.contentLength <= 0 || upstream.Send(request.body.data(), request.contentLength) >= 0)) {
            upstream.SetReceiveDeadline(static_cast<int>(std::min<int64_t>(budgetMs, INT32_MAX)));
            got = upstream.Receive(&c, 1, true);
            upstream.SetReceiveDeadline(0);
        }
        spend(start);
        if (got == 1) {
            // The rest of the status line.
            line[0] = 0;
            if (c != '\n') {
                const int held = c == '\r' ? 0 : 1;
                line[0] = c;
                const bool ok = ReadLine(&upstream, line + held, static_cast<int>(sizeof(line)) - held);
                if (!ok) {
                    upstream.Disconnect();
                    return false;
                }
            }
            break;
        }
        upstream.Disconnect();
        if (attempt == 0 && reused && got < 0) continue;
        SendError(404, nullptr);
        return true;
    }

    long long contentLength = -1;
    bool chunked = false;
    int status = 0;
    bool first = true;
    for (int lines = 0;; ++lines) {
        if (!first && (lines > kMaxForwardHeaderLines || !ReadLine(&upstream, line, sizeof(line)))) {
            upstream.Disconnect();
            return false;
        }
        if (first) {
            std::sscanf(line, "%*s %d", &status);
            first = false;
        }
        if (strncasecmp(line, "Content-Length:", 15) == 0) {
            contentLength = std::strtoll(line + 15, nullptr, 10);
            if (contentLength < 0 || contentLength > kMaxForwardBody) {
                upstream.Disconnect();
                return false;
            }
        }
        if (strncasecmp(line, "Transfer-Encoding:", 18) == 0 && strcasestr(line, "chunked")) chunked = true;
        std::string out = std::string(line) + "\r\n";
        if (Send(out.data(), static_cast<int>(out.size())) < 0) {
            upstream.Disconnect();
            return false;
        }
        if (line[0] == 0) break;
    }

    const bool noBody = strcasecmp(request.method, "HEAD") == 0 || status == 204 || status == 304 ||
                        (status >= 100 && status < 200);
    char buffer[kForwardChunk];
    auto relay = [&](long long count) {
        while (count > 0) {
            int piece = static_cast<int>(std::min<long long>(count, kForwardChunk));
            if (upstream.Receive(buffer, piece, true) != piece) return false;
            if (Send(buffer, piece) < 0) return false;
            count -= piece;
        }
        return true;
    };
    if (noBody) return true;
    if (chunked) {
        // Chunk-size lines, their data and the trailer go through unchanged.
        for (;;) {
            if (!ReadLine(&upstream, line, sizeof(line))) break;
            std::string out = std::string(line) + "\r\n";
            if (Send(out.data(), static_cast<int>(out.size())) < 0) break;
            char* end = nullptr;
            long long size = std::strtoll(line, &end, 16);
            if (end == line || size < 0 || size > kMaxForwardBody) break;
            if (size == 0) {
                for (;;) {  // trailer up to the empty line
                    if (!ReadLine(&upstream, line, sizeof(line))) break;
                    out = std::string(line) + "\r\n";
                    Send(out.data(), static_cast<int>(out.size()));
                    if (line[0] == 0) return true;
                }
                break;
            }
            if (!relay(size + 2)) break;  // data and its CRLF
        }
        upstream.Disconnect();
        return false;
    }
    if (contentLength >= 0) {
        if (!relay(contentLength)) {
            upstream.Disconnect();
            return false;
        }
        return true;
    }
    // Neither length nor chunks: the body ends when the other server closes, and so must the
    // client's connection.
    int held = 0;
    for (;;) {
        if (upstream.Receive(buffer + held, 1, true) != 1) break;
        if (++held == kForwardChunk) {
            if (Send(buffer, held) < 0) break;
            held = 0;
        }
    }
    if (held > 0) Send(buffer, held);
    upstream.Disconnect();
    return false;
}

// ---------------------------------------------------------------------------------------
// Routes

ZRFhttp::RouteOutcome ZRFhttp::Route(ZRFhttprequest& request, const char* path) {
    ZRFhttpPinnedRoutes matches(path);
    for (ZRFhttpresource* resource : matches.Resources()) {
        if (request.level < resource->Level()) {
            // A logged-in account below the page's level is told which level the page needs.
            std::string why;
            if (request.level > 0)
                why = Format("<p>This page needs access level %d (%s); this account has level %d (%s).</p>",
                             resource->Level(), ZRFapp::AccessLevelName(resource->Level()), request.level,
                             ZRFapp::AccessLevelName(request.level));
            SendUnauthorized(true, why);
            return RouteOutcome::Answered;
        }
        std::unique_lock<std::recursive_mutex> lock(resource->Mutex());
        ZRFhttpresource::ResetGuard guard(*resource);
        const ZRFhttpResult result = resource->Invoke(&request);
        switch (result) {
            case ZRF_HTTP_OK: {
                if (resource->File()[0] != 0) {
                    if (!SendFile(resource->File(), resource->DownloadName()))
                        return RouteOutcome::EndConnection;
                    return RouteOutcome::Answered;
                }
                std::string headers = Format("Content-Type: %s\r\n", resource->ContentType());
                if (resource->Disposition())
                    headers += Format("Content-Disposition: %s\r\n", resource->Disposition());
                headers += CorsHeader(request.origin);
                if (std::strncmp(path, "/access_logout", 14) == 0)
                    headers +=
                        "Clear-Site-Data: \"cookies\"\r\nCache-Control: no-store, no-cache, must-revalidate, "
                        "max-age=0\r\nPragma: no-cache\r\nExpires: 0\r\n";
                SendResponse(resource->Output(), resource->OutputLength(), headers.c_str(), 0);
                return RouteOutcome::Answered;
            }
            case ZRF_HTTP_AUTH_REQUIRED:
                SendUnauthorized(true);
                return RouteOutcome::Answered;
            case ZRF_HTTP_DENIED:
                SendUnauthorized(false);
                return RouteOutcome::Answered;
            case ZRF_HTTP_ERROR:
                LogNoise(LogChannel(), "HTTP thread failure (ZRF_HTTP_ERROR)! '%s'", request.url);
                SendError(500, nullptr);
                return RouteOutcome::EndConnection;
            case ZRF_HTTP_UNPROCESSABLE:
            case ZRF_HTTP_NOT_FOUND:
            case ZRF_HTTP_FAILED: {
                const bool failed = result == ZRF_HTTP_FAILED;
                const bool missing = result == ZRF_HTTP_NOT_FOUND;
                const int status = failed ? 500 : missing ? 404 : 422;
                const char* line = failed    ? "Internal Server Error"
                                   : missing ? "Not Found"
                                             : "Unprocessable Content";
                const char* reason = resource->File();
                std::string answer;
                if (reason[0] != 0) {
                    std::string body = Format("<html><body><h1>%d: %s. %s</h1></body></html>\r\n", status,
                                              failed ? "Internal server error" : line,
                                              ZRFhttpresource::Escape(reason).c_str());
                    answer = Format("HTTP/1.1 %d %s\r\nContent-Length: %zu\r\n\r\n", status, line, body.size());
                    if (!m_headOnly) answer += body;
                    Send(answer.data(), static_cast<int>(answer.size()));
                } else {
                    SendError(status, nullptr);
                }
                return RouteOutcome::Answered;
            }
            default:
                break;
        }
    }
    return RouteOutcome::NotFound;
}

void ZRFhttp::Serve(ZRFsocket* connection) {
    int on = 1;
    ::setsockopt(Handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    SetReceiveBuffer(kReceiveBuffer);
    SetReceiveTimeout(kIdleTimeoutMs);
    // A client that takes nothing of its answers for the head's time gives its slot up: one
    // that never reads could hold it for good, and a few addresses all of them.
    SetSendTimeout(ZRFhttprequest::HeadTimeout());
    auto request = std::make_unique<ZRFhttprequest>();
    request->rawCopyEnabled = m_forward != nullptr;
    ZRFsocket upstream;
    // The server's stop cuts a wait for the other server.
    Tie(&upstream);
    int64_t forwardBudgetMs = kForwardBudgetMs;

    // An ended connection acts on no request it still holds; one whose client asked for its
    // end (or spoke HTTP/1.0 without keep-alive) closes after the answer.
    for (bool open = true; open; open = (request->flags & ZRFhttprequest::kClose) == 0) {
        if (!request->Read(this) || Ended()) break;
        m_headOnly = strcasecmp(request->method, "HEAD") == 0;
        try {
            if (request->rejectStatus != 0) {
                SendError(request->rejectStatus, request->rejectReason, "Connection: close\r\n");
                break;
            }
            const char* path = PathOf(request->url);
            request->path = path;

            if (Forwarded(request->url)) {
                if (!ForwardRequest(*request, upstream, forwardBudgetMs)) break;
                continue;
            }

            // Credentials are looked at only for this server's own requests. Within a pause of
            // the log-in guard they are not checked: the client hears at once when to try again.
            if (const int64_t waitMs = request->Authenticate(); waitMs > 0) {
                const std::string retry =
                    Format("Retry-After: %lld\r\n", static_cast<long long>((waitMs + 999) / 1000));
                SendError(429, nullptr, retry.c_str());
                continue;
            }

            if (request->level < 1) {
                const ZRFhttpAppLink app = AppLink();
                if (app.authenticationDisabled && app.authenticationDisabled()) request->level = 1;
            }

            if (request->flags & ZRFhttprequest::kCorsPreflight) {
                std::string headers = "Allow: GET, POST, DELETE\r\n";
                if (OriginAllowed(request->origin))
                    headers += CorsHeader(request->origin) +
                               "Access-Control-Allow-Methods: GET, POST, DELETE\r\n"
                               "Access-Control-Allow-Headers: Content-Type, authorization\r\n"
                               "Access-Control-Allow-Credentials: true\r\n"
                               "Access-Control-Allow-Private-Network: true\r\n";
                SendResponse(nullptr, 0, headers.c_str(), 0);
                continue;
            }

            if (std::strcmp(path, "/sse") == 0 || std::strcmp(request->url, "/sse") == 0) {
                int result = OpenEventStreamIfNew(*request, path);
                if (result < 0) return;
                if (result > 0) continue;
            }

            RouteOutcome outcome = Route(*request, path);
            if (outcome == RouteOutcome::EndConnection) break;
            if (outcome == RouteOutcome::Answered) continue;

            // Static file: below "Http" when a file is there (readable or not), else below the
            // framework's data folder.
            std::string rel = path;
            if (size_t q = rel.rfind('?'); q != std::string::npos) rel.resize(q);
            std::string relative = rel;
            while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
            if (!ZRFhttpSafeRelativePath(relative)) {
                LogNoise(LogChannel(), "Refused path '%s'", request->url);
                SendError(404, nullptr);
                continue;
            }
            // A file is served only from inside its web folder, wherever its links lead.
            std::string name = ("Http" + rel).substr(0, kStaticNameSize - 1);
            std::string native = platform::native_path(name);
            std::string data;
            bool read = ZRFhttpReadFile(native, &data, platform::native_path("Http"));
            if (!read && !ZRFhttpIsRegularFile(native)) {
                const std::string folder = ZRFhttpJoinPath(ZRFhttpDataPath(), "Http");
                name = (folder + rel).substr(0, kStaticNameSize - 1);
                read = ZRFhttpReadFile(platform::native_path(name), &data, platform::native_path(folder));
            }
            if (!SendStaticFile(name, read ? &data : nullptr)) break;
        } catch (const std::exception& e) {
            LogNoise(LogChannel(), "HTTP thread failure (exception)! '%s'", request->url);
            SendError(500, nullptr);
            break;
        }
    }
    if (m_forward) upstream.Disconnect();
}
