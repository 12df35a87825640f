// ZRFhttprequest: one parsed HTTP request (one record per connection, reused per request).
//
// The parser reads the header part line by line and bounds everything it reads; a request
// that breaks a limit is not handed to the pages: Read() still returns true (the connection
// works) and rejectStatus holds the 4xx status the server answers with before it closes the
// connection.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class ZRFsocket;

// Where the parser takes its bytes from: a connection, or memory (tests, fuzzing).
class ZRFhttpByteSource {
  public:
    virtual ~ZRFhttpByteSource() = default;
    // One byte (0..255), or -1 when the source failed or ended.
    virtual int ReadByte() = 0;
    // Exactly length bytes; the count read (less when the source failed or ended).
    virtual int ReadBytes(char* out, int length) = 0;
    // The request's header part has been read (its empty line included).
    virtual void HeadComplete() {}
    // True once the source will never give more (the server's stop has ended its connection).
    virtual bool Ending() const { return false; }
    // The body waited this long for room in the bodies' budget: its reading time starts later.
    virtual void Waited(int64_t milliseconds) {}
};

// A request body's bytes, in memory of its own that follows what arrived: Reserve takes an
// address range for the announced length with no memory behind it, Resize makes the first
// bytes usable in whole pages as they come (resident only once written), clear gives it all
// back to the system at once. So a body that stops part way holds what it received and a page,
// never a multiple of it, and nothing stays behind in the allocator when it goes.
class ZRFhttpBody {
  public:
    ZRFhttpBody() = default;
    ~ZRFhttpBody() { clear(); }
    ZRFhttpBody(const ZRFhttpBody&) = delete;
    ZRFhttpBody& operator=(const ZRFhttpBody&) = delete;
    // Room for at most limit bytes, none usable yet (what was held is released first).
    bool Reserve(size_t limit);
    // The first size bytes usable (size at most the reserved limit; a shrink keeps the pages).
    bool Resize(size_t size);
    // Bytes Resize would make usable for size: whole pages.
    static size_t UsableFor(size_t size);
    char* data() { return m_base; }
    const char* data() const { return m_base; }
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    // Bytes made usable so far.
    size_t capacity() const { return m_usable; }
    void clear();

  private:
    char* m_base = nullptr;
    size_t m_reserved = 0;
    size_t m_usable = 0;
    size_t m_size = 0;
};

struct ZRFhttpPair {
    char* key = nullptr;
    char* value = nullptr;
};

// Failed log-ins, counted per client address and per account name tried from that address.
// After kFreeFailures failures of one account from an address (or kFreeAddressFailures of any
// accounts from it), that account (or every account) is checked from the address only once per
// pause, which doubles with every further failure up to kMaxPauseMs. An attempt within the
// pause is refused at once, unchecked, and costs no failure: nothing waits, no thread and no
// connection is held. A success clears the failures of its own account from its address only
// (a known account cannot wipe the count of the one being guessed), and the credentials that
// succeeded are checked again from that address without waiting for a pause (a browser sends
// them with every request; whoever sends them knows them already). kForgetMs without use
// forgets an entry. The table holds at most kMaxEntries entries: when full, the one used
// longest ago makes room, one within its pause only when all are. Credentials that succeeded are
// remembered in a table of their own (at most kMaxKnown, the longest unused making room), so
// failures, from however many addresses, never push a remembered success out.
class ZRFhttpLoginGuard {
  public:
    static constexpr int kFreeFailures = 5;
    static constexpr int kFreeAddressFailures = 20;  // names tried in turn from one address
    static constexpr int64_t kFirstPauseMs = 500;
    static constexpr int64_t kMaxPauseMs = 30000;
    static constexpr int64_t kForgetMs = 15 * 60 * 1000;
    static constexpr size_t kMaxEntries = 4096;
    static constexpr size_t kMaxKnown = 1024;
    ZRFhttpLoginGuard();
    static ZRFhttpLoginGuard& Instance();
    // 0 when the attempt may be checked now (its turn is then taken); else the milliseconds
    // until it may. credentials: the text as sent, to know those that succeeded before.
    int64_t WaitFor(const std::string& address, const std::string& account, const std::string& credentials,
                    int64_t nowMs);
    // Notes a failure; the address's failures so far (all accounts).
    int Failed(const std::string& address, const std::string& account, const std::string& credentials,
               int64_t nowMs);
    void Succeeded(const std::string& address, const std::string& account, const std::string& credentials,
                   int64_t nowMs);
    // Failures of the account from the address; of the address as a whole when account is null.
    int Failures(const std::string& address, const char* account = nullptr);
    // Entries of the failure table (Size) and remembered successes (KnownSize).
    size_t Size();
    size_t KnownSize();
    void Clear();
    static int64_t PauseAfter(int failures, int free = kFreeFailures);

  private:
    struct Entry {
        int failures = 0;
        int64_t lastUseMs = 0;
        int64_t pauseUntilMs = 0;
    };
    // Caller holds m_mutex. The entry of a key, made (room made first) when missing or stale.
    Entry& EntryLocked(const std::string& key, int64_t nowMs);
    // Caller holds m_mutex. The key's entry unless missing or stale (then forgotten).
    Entry* FindLocked(const std::string& key, int64_t nowMs);
    std::string KnownKey(const std::string& address, const std::string& credentials) const;
    std::mutex m_mutex;
    std::unordered_map<std::string, Entry> m_entries;
    // Remembered successes: digest key -> last use. Only successes add to it.
    std::unordered_map<std::string, int64_t> m_known;
    const uint64_t m_salt;  // keeps the digests of known credentials this process's own
};

class ZRFhttprequest {
  public:
    // Limits of the parser, each with its reason.
    static constexpr int kLineSize = 2048;           // a line holds at most 2047 characters
    static constexpr int kMethodSize = 20;           // "OPTIONS" and friends fit easily
    static constexpr int kUrlSize = 2048;            // request target as sent
    static constexpr int kMaxHeaderLines = 100;      // more than any browser sends
    static constexpr int kMaxPairs = 512;            // key=value pairs per request
    static constexpr int kMaxPairText = 4096;        // bytes of one key or one value
    static constexpr int kMaxCredentials = 127;      // base64 characters of Basic credentials
    static constexpr int kMaxPassword = 30;          // longer passwords are never valid accounts
    static constexpr int kOriginSize = 128;          // Origin value, at most 127 characters
    static constexpr int kBoundarySize = 128;        // multipart boundary, at most 127
    static constexpr int64_t kMaxBody = 64LL << 20;  // uploads are parameter backups: small
    // Bytes all requests of the process may hold in bodies at once (a body's usable pages, and
    // the copy a form's pairs are parsed from). A body that would pass it waits, its connection
    // not read, until room is free; once its waits for room come to kBodyRoomWaitMs in all, it
    // is answered 503 and its connection ends (so bodies that all wait for each other give way).
    static constexpr int64_t kMaxBodiesInFlight = 2 * kMaxBody;
    static int64_t BodiesInFlight();
    static constexpr int kBodyRoomWaitMs = 20000;
    // Once a request's first byte has come, its whole header part must follow within this
    // time, so a client trickling bytes cannot hold a connection slot.
    static constexpr int kHeadTimeoutMs = 20000;
    // For tests: a shorter head time (0 restores kHeadTimeoutMs).
    static void SetHeadTimeout(int milliseconds);
    static int HeadTimeout();
    // A body must keep coming at this rate at every moment, not on average: each window of the
    // head's time must bring the bytes due in it (this rate times the window), the next window
    // opening when they have come. So bytes sent early save no credit, and a body that stops
    // (one byte short of its end, or anywhere) is ended within one window and gives its room in
    // the bodies' budget back: a client cannot hold a connection or the budget for long. Time
    // the body waits for room in the budget (its connection not read) is not counted.
    static constexpr int kMinBodyRate = 16384;  // bytes per second
    // For tests: another minimum rate (0 restores kMinBodyRate).
    static void SetMinBodyRate(int bytesPerSecond);
    static int MinBodyRate();
    static constexpr int kRawCopySize = 8192;  // header part of a forwarded request

    // flags
    static constexpr int kGzip = 1;
    static constexpr int kDeflate = 2;
    static constexpr int kCorsPreflight = 4;
    static constexpr int kCors = 8;
    // "Sec-Fetch-Site" other than "same-origin" or "none": a page of another site, or of
    // another port or scheme of this host ("same-site"), sent it.
    static constexpr int kCrossSite = 16;
    static constexpr int kRefererSent = 32;  // a "Referer" came (its origin in refererOrigin)
    // The header kOwnPageHeader came: the server's own pages send it with every request that
    // changes something, and scripts send it too. A page of another origin cannot: the browser
    // would first ask the server (a CORS preflight), which allows no origin off the list.
    static constexpr int kOwnPage = 64;
    // The connection ends after the answer: "Connection: close", or HTTP/1.0 without
    // "Connection: keep-alive".
    static constexpr int kClose = 128;
    static constexpr const char* kOwnPageHeader = "X-Varnolt-Request";

    ZRFhttprequest();
    ~ZRFhttprequest();
    ZRFhttprequest(const ZRFhttprequest&) = delete;
    ZRFhttprequest& operator=(const ZRFhttprequest&) = delete;

    // Reads one request from a connection; false when the connection failed or closed.
    bool Read(ZRFsocket* socket);
    // The same from any byte source.
    bool Read(ZRFhttpByteSource& source);
    // Back to an empty request (keeps the raw-copy setting).
    void Clear();
    // Checks the Basic credentials the request carried against the accounts, through the
    // log-in guard; the server calls it once it knows the request is its own (a forwarded
    // request's credentials belong to the other server). 0 when checked, or when none came;
    // else nothing was checked and this is the milliseconds until the guard lets the client's
    // address try that account again.
    int64_t Authenticate();
    // A request that acts (changes state, presses the panel) must come with the level proven
    // by its own credentials (not the level every request gets when HTTP authentication is
    // off) and FromOwnOrigin.
    bool MayAct(int level) const;
    // True only when the request proves it comes from the server's own pages or a script: it
    // carries kOwnPageHeader, and no browser header says another origin's page sent it
    // ("Sec-Fetch-Site" same-origin or none, "Origin" and the origin of "Referer" this server's:
    // the scheme "http", the host and port of "Host", wherever they were sent). An "Origin" on
    // the allowed list (ZRFhttp::SetCorsAllowList) passes too. A browser sends its credentials
    // with any request, so a request that lacks these headers proves nothing and fails.
    bool FromOwnOrigin() const;

    // Splits text (modified in place, must stay alive) into pairs; values are url-decoded.
    // false when the pair count or a pair's length exceeds its limit.
    bool ParseArguments(char* text, char separator);
    int GetInt(const char* key, int defaultValue);
    double GetDouble(const char* key, double defaultValue);
    // With stripQuotes a value starting with '"' loses it and ends at the next '"'.
    const char* GetString(const char* key, const char* defaultValue, bool stripQuotes = true);

    // Reads one line: CR LF or LF ends it, feeds the raw copy. false when the source failed;
    // sets tooLong when the line exceeded kLineSize - 1 characters and bareCr when a CR stood
    // anywhere but before the LF (other servers read that as a line end, this one would not):
    // both stop the line there.
    bool ReadLine(ZRFhttpByteSource& source, char* buffer, bool* tooLong, bool* bareCr);

    // -- the record --
    std::unique_ptr<char[]> queryCopy;
    std::unique_ptr<char[]> formCopy;
    ZRFhttpBody body;  // Content-Length bytes plus a terminating zero
    int32_t contentLength = 0;
    char boundary[kBoundarySize] = {};
    int32_t pairCount = 0;
    ZRFhttpPair pairs[kMaxPairs];
    const char* multipart = nullptr;  // first part's data inside body
    int32_t multipartLength = 0;
    int32_t flags = 0;
    char method[kMethodSize] = {};
    char url[kUrlSize] = {};
    const char* path = url;  // the URL below the server's root prefix (set by the server)
    char user[64] = {};
    int8_t level = 0;      // access level granted for this request
    int8_t authLevel = 0;  // level proven by the request's own credentials
    char origin[kOriginSize] = {};
    char host[kOriginSize] = {};           // "Host" value ("" when absent or too long)
    char refererOrigin[kOriginSize] = {};  // "scheme://host:port" of "Referer" (see kRefererSent)
    char peer[48] = {};  // the client's address (set by Read from a connection)
    bool isPost = false;
    bool isForm = false;

    bool rawCopyEnabled = false;
    std::vector<char> rawCopy;  // byte-exact copy of the header part for forwarding (the body is in body)

    // 0, or the status of a refused request (400, 411, 413, 414, 431; 503 when bodies in
    // flight are at their limit).
    int rejectStatus = 0;
    const char* rejectReason = "";

  private:
    void Reject(int status, const char* reason);
    void ParseHeaderLine(const char* line);
    void ParseMultipart();
    void ReleaseBody();
    bool m_oldBrowser = false;
    bool m_lengthSeen = false;
    bool m_closeAsked = false;                     // "Connection: close" came
    char m_credentials[kMaxCredentials + 1] = {};  // Basic credentials as sent, for Authenticate
    int64_t m_bodyCharged = 0;                     // bytes of body charged to the process-wide total
    int m_browserVersion = 100;
};
