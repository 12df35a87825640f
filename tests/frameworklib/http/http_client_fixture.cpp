/*
 * Implements blocking loopback socket helpers for the HTTP tests: connecting, sending, timed reads
 * and parsing one HTTP answer by its Content-Length. The reads share a per-descriptor leftover
 * buffer under a mutex: bytes read past a searched text or past a body are stored there and handed
 * first to the next read on the same descriptor. Because of that, a connection read through these
 * helpers should end with Close, which also drops its leftover. The file also encodes Basic
 * credentials, writes files, and registers a gtest environment that runs the whole process inside
 * a temporary working directory.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "http_client.h"

namespace httptest {

int ConnectLoopback(int port, const char* from) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (::inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        // ::close may overwrite errno, so it is saved and restored around the close.
        const int error = errno;  // the caller may look at why
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Loops because send may take fewer bytes than asked; MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE.
bool SendAll(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

namespace {
// One read with a time-out: bytes read, 0 when closed, -1 on time-out or error.
int ReadSome(int fd, char* buf, size_t size, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    // Both a time-out (poll returns 0) and a poll error give -1, so callers cannot tell them
    // apart; each call waits the full timeoutMs afresh.
    if (::poll(&p, 1, timeoutMs) <= 0) return -1;
    ssize_t n = ::recv(fd, buf, size, 0);
    return n < 0 ? -1 : static_cast<int>(n);
}
}  // namespace

namespace {
// Bytes read past the end of an answer (a pipelined next answer), per connection.
std::mutex g_leftoverMutex;
// Keyed by descriptor number, so a stale entry would be read by a later socket that reuses the
// number.
std::map<int, std::string> g_leftover;
}  // namespace

// Removes the entry, so read-ahead bytes are handed over only once.
std::string TakeLeftover(int fd) {
    std::lock_guard<std::mutex> lock(g_leftoverMutex);
    auto it = g_leftover.find(fd);
    if (it == g_leftover.end()) return {};
    std::string data = std::move(it->second);
    g_leftover.erase(it);
    return data;
}

void Close(int fd) {
    TakeLeftover(fd);
    ::close(fd);
}

// The loop ends only after timeoutMs without data, so a peer that keeps sending keeps it reading.
std::string ReadUntilClose(int fd, int timeoutMs) {
    std::string out = TakeLeftover(fd);
    char buf[8192];
    for (;;) {
        int n = ReadSome(fd, buf, sizeof(buf), timeoutMs);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Leftover comes first, so a text already read ahead is found without waiting.
std::string ReadUntil(int fd, const std::string& text, int timeoutMs) {
    std::string out = TakeLeftover(fd);
    char buf[4096];
    while (out.find(text) == std::string::npos) {
        int n = ReadSome(fd, buf, sizeof(buf), timeoutMs);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    // What follows the text belongs to the next read.
    const size_t at = out.find(text);
    // Example: text "\n\n" and out "a\n\nb" give at 1: "a\n\n" is returned and "b" is kept for the
    // fd; when the text never appears, everything read is returned.
    if (at != std::string::npos && at + text.size() < out.size()) {
        std::lock_guard<std::mutex> lock(g_leftoverMutex);
        g_leftover[fd] = out.substr(at + text.size());
        out.resize(at + text.size());
    }
    return out;
}

std::string Response::Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

Response ReadResponse(int fd, int timeoutMs) {
    Response r;
    std::string data = TakeLeftover(fd);
    char buf[8192];
    size_t headerEnd;
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
        int n = ReadSome(fd, buf, sizeof(buf), timeoutMs);
        if (n <= 0) return r;
        data.append(buf, static_cast<size_t>(n));
    }
    std::string head = data.substr(0, headerEnd);
    data.erase(0, headerEnd + 4);
    size_t lineEnd = head.find("\r\n");
    std::string status = head.substr(0, lineEnd);
    // For "HTTP/1.1 200 OK" the code starts at offset 9; a status line of 12 characters or fewer
    // leaves status at 0.
    if (status.size() > 12) r.status = std::atoi(status.c_str() + 9);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            // Names are lowered so Header lookups use lower case; a repeated header keeps its last
            // value.
            std::transform(name.begin(), name.end(), name.begin(), ::tolower);
            std::string value = line.substr(colon + 1);
            // Only leading spaces are removed from the value.
            value.erase(0, value.find_first_not_of(' '));
            r.headers[name] = value;
        }
        pos = e + 2;
    }
    // A missing or non-numeric Content-Length gives 0: the body is empty and every byte after the
    // head becomes leftover.
    size_t length = static_cast<size_t>(std::atoll(r.Header("content-length").c_str()));
    while (data.size() < length) {
        int n = ReadSome(fd, buf, sizeof(buf), timeoutMs);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    // False when the peer closed or a read timed out before the whole body arrived.
    r.complete = data.size() >= length;
    r.body = data.substr(0, length);
    if (data.size() > length) {
        std::lock_guard<std::mutex> lock(g_leftoverMutex);
        g_leftover[fd] = data.substr(length);
    }
    return r;
}

Response Exchange(int port, const std::string& raw, const char* from) {
    int fd = ConnectLoopback(port, from);
    // A failed connection yields a default Response: status 0, complete false.
    if (fd < 0) return {};
    SendAll(fd, raw);
    Response r = ReadResponse(fd);
    ::close(fd);
    return r;
}

Response Get(int port, const std::string& target, const std::string& headers, const char* from) {
    // Each extra header line must end in "\r\n"; the final "\r\n" ends the head.
    return Exchange(port, "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n", from);
}

// Base64 with padding: each 3 bytes become 4 characters, e.g. "ab" gives v 0x616200, groups 24,
// 22, 8, so "YWI=".
std::string Basic(const std::string& credentials) {
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < credentials.size(); i += 3) {
        uint32_t v = (uint8_t(credentials[i]) << 16) | (uint8_t(credentials[i + 1]) << 8) |
                     uint8_t(credentials[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
    }
    size_t rest = credentials.size() - i;
    if (rest) {
        uint32_t v = uint8_t(credentials[i]) << 16;
        if (rest == 2) v |= uint8_t(credentials[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return "Authorization: Basic " + out + "\r\n";
}

TempCwd::TempCwd() {
    m_old = std::filesystem::current_path().string();
    std::string tmpl = (std::filesystem::temp_directory_path() / "varnolt-http-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    // On mkdtemp failure m_path keeps the template with its XXXXXX.
    m_path = made ? made : tmpl;
    // This changes the working directory of the whole process, not of one thread.
    std::filesystem::current_path(m_path);
}

TempCwd::~TempCwd() {
    std::error_code ec;
    // The error_code overloads keep the destructor from throwing; the old directory is restored
    // first so the process is not inside the folder being removed.
    std::filesystem::current_path(m_old, ec);
    std::filesystem::remove_all(m_path, ec);
}

void WriteFile(const std::string& path, const std::string& data) {
    std::filesystem::path p(path);
    // Parent folders are created first, so paths like "data/Http/frame.html" work in a fresh
    // directory.
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << data;
}

}  // namespace httptest

namespace {
// Every test process works in a temporary folder of its own (the log creates "Logs" in the
// working directory on first use).
class TempWorkingDirectory : public ::testing::Environment {
  public:
    // gtest calls SetUp once before the first test and TearDown after the last.
    void SetUp() override { m_cwd = std::make_unique<httptest::TempCwd>(); }
    void TearDown() override { m_cwd.reset(); }

  private:
    std::unique_ptr<httptest::TempCwd> m_cwd;
};
// Registered during static initialization; gtest takes ownership of the environment object.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new TempWorkingDirectory);
}  // namespace
