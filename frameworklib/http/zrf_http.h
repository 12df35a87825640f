// ZRFhttp: the framework's embedded HTTP/1.1 server, with its event stream.
//
// Request loop (one thread per connection, requests of a connection in turn):
//   read request -> refused (4xx, connection ends) | forwarded to another web server |
//   CORS preflight | event stream ("/sse") | first matching resource of route tables 0, 1 |
//   static file from "Http" (or the framework's data folder) | 404.
//
// Event stream: connections that asked for "/sse" are kept in a process-wide client list.
// ZRFapp::NotifyWebEvent runs the event resource (the one registered for "/sse"), which
// stores data with SetEventData; a changed text marks the event pending and wakes the event
// sender (BackgroundThread), which sends "event:"/"data:" blocks to every client, and
// "keep-alive" lines after 30 s of silence.
//   Locks: the event lock (client list, new-client flag, sender's waiting), the rate lock
//   (last notification times) and the data lock (event texts); pending flags are atomic.
//   The sender never holds the event lock while it runs the event resource.
//   Sends to clients never block: each client has an outbox; what the socket does not take
//   at once waits there, and a client whose outbox passes kMaxClientBacklog is dropped, as is
//   the client furthest behind while all outboxes together pass kMaxEventBacklog.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "frameworklib/http/zrf_http_request.h"
#include "frameworklib/http/zrf_http_resource.h"
#include "frameworklib/http/zrf_http_result.h"
#include "frameworklib/net/zrf_socket.h"

// Event ids of the event stream.
enum ZRFhttpEvent : int {
    ZRF_EVENT_Status = 0,
    ZRF_EVENT_Widgets = 1,
    ZRF_EVENT_Parameters = 2,
    ZRF_EVENT_Environment = 3,
    ZRF_EVENT_InksStatus = 4,
    ZRF_EVENT_HeadsStatus = 5,
    ZRF_EVENT_Media = 6,
    ZRF_EVENT_log = 7,
    ZRF_EVENT_BackupFiles = 8,
    ZRF_EVENT_COUNT = 9,
};

// One forwarding rule: requests under prefix ("*": everything outside the root) go to
// host:port. Owned by the listening server, shared by its connections.
struct ZRFhttpforward {
    char prefix[64] = {};
    char host[64] = {};
    int32_t port = 0;
};

// Timing of the event stream; tests shorten it.
struct ZRFhttpEventTiming {
    int notifyIntervalMs = 100;  // at most one notification per event in this time
    int idleWaitMs = 1000;       // sender's wait before the first stream ever opened
    int keepAliveMs = 30000;     // keep-alive line after this much silence
};

// What the event stream needs of the panel; the panel installs these at start-up.
struct ZRFhttpPanelLink {
    std::function<void(bool)> setEventStreamFlag;            // panel's event-stream flag
    std::function<void()> updateAllPages;                    // ZRFpanel::UpdateAllPages(-1)
    std::function<void(int* width, int* height)> panelSize;  // for the remote panel's window
    std::function<void()> valueChanged;                      // a parameter changed from a page
    std::function<void(int code)> endModalLoop;              // ends the panel's loop (7: restart)
};

// What the server needs of the application object. ZRFapp::StartHttpServer fills it from the
// application; without it nobody authenticates and there is no data folder.
struct ZRFhttpAppLink {
    std::function<int(char* name, const char* password)> checkUser;  // level, 0 = refused
    std::function<bool()> authenticationDisabled;                    // "ZRF.DisableHTTPAuthentication"
    std::function<std::string()> dataPath;                           // the framework's data folder
};

class ZRFhttp : public ZRFsocket {
  public:
    static constexpr int kRootSize = 64;
    static constexpr int kStaticNameSize = 260;  // "Http" + path, at most 259
    static constexpr int kFileChunk = 10485760;  // downloads go out in 10 MiB pieces
    static constexpr int kForwardChunk = 2048;   // relay pieces of a forwarded body
    static constexpr int kReceiveBuffer = 8192;  // read-ahead of a connection
    // A connection that sends nothing for this long is closed (event streams excepted), so
    // idle clients cannot hold all connection slots.
    static constexpr int kIdleTimeoutMs = 120000;
    static constexpr size_t kMaxClientBacklog = 1 << 20;   // unsent event bytes per client
    static constexpr size_t kMaxEventBacklog = 16 << 20;   // room of all clients' outboxes
    static constexpr int64_t kMaxForwardBody = 1LL << 31;  // answer body of the other server
    // What one client connection may wait in all for the other server (connecting and waiting
    // for answers to begin, over all its forwarded requests); then it is answered 504 and ends.
    static constexpr int kForwardBudgetMs = 30000;
    // Connections one client address may hold open by default (a browser opens six or so).
    static constexpr int kAddressLimit = 16;

    ZRFhttp();
    ZRFhttp(const ZRFhttp& other);
    ~ZRFhttp() override;

    ZRFhttp* Clone() const override;
    void BackgroundThread() override;
    void Serve(ZRFsocket* connection) override;
    void OnDisconnect(ZRFsocket* connection) override;
    void StopBackground() override;

    // Root prefix of resources and static files, ending in "/" (for example "/varnolt/").
    void SetRoot(const char* root);
    const char* Root() const { return m_root; }
    // Creates the forwarding rule on first call and stores the values.
    void SetForwarding(const char* prefix, const char* host, int port);

    // Answer writers on a connection. compression: bit 2 deflate (zlib), bit 1 gzip.
    bool SendResponse(const void* body, int length, const char* extraHeaders, int compression);
    bool SendFile(const char* path, const char* downloadName);
    bool SendStaticFile(const char* path);
    // A complete error answer with a small HTML body ("<status>: <text>").
    bool SendError(int status, const char* text, const char* extraHeaders = nullptr, const char* body = nullptr);

    static bool MatchRoute(const char* path, const ZRFhttproute& route);

    // Line readers: CR dropped, LF ends; false when the socket fails or the line is too long.
    static bool ReadLine(ZRFsocket* socket, char* buffer, int size = ZRFhttprequest::kLineSize);
    static int ReceiveAll(ZRFsocket* socket, char* buffer, int length);
    // Copies the next line of text (without CR, at most size - 1 characters) and returns the
    // position after its LF (or the end).
    static const char* NextLine(const char* text, char* buffer, int size);

    // Codecs. DecodeBase64 writes at most outSize - 1 bytes plus a zero; returns the length.
    static int DecodeBase64(const char* text, char* out, int outSize);
    static void UrlDecode(const char* text, char* out);  // out may equal text
    static std::string UrlEncode(std::string_view text);
    static std::string UrlDecode(std::string_view text);

    // Origins whose cross-origin requests carry credentials (blank- or comma-separated).
    // Empty (the default) = none: only same-origin pages get credentials.
    static void SetCorsAllowList(const char* origins);
    static bool OriginAllowed(const char* origin);

    // -- event stream --
    static void SetEventData(int id, const std::string& text);
    static std::string GetEventData(int id);
    static std::string FormatEvent(int id);
    static const char* EventName(int id);
    static void NotifyEvent(int id);  // ZRFapp::NotifyWebEvent's work
    static int EventClientCount();
    static void SetEventTiming(const ZRFhttpEventTiming& timing);
    static void SetPanelLink(ZRFhttpPanelLink link);
    static ZRFhttpPanelLink PanelLink();
    static void SetAppLink(ZRFhttpAppLink link);
    static ZRFhttpAppLink AppLink();

    // Path below the root prefix of a URL (the URL without its first rootLength - 1
    // characters; empty when shorter).
    const char* PathOf(const char* url) const;

  private:
    // name as the client asked for it (logs, content type); data the file's bytes, nullptr
    // when it is missing.
    bool SendStaticFile(const std::string& name, const std::string* data);
    // budgetMs: what the connection may still wait for the other server (lowered by the wait).
    bool ForwardRequest(ZRFhttprequest& request, ZRFsocket& upstream, int64_t& budgetMs);
    bool Forwarded(const char* url) const;
    // Opens an event stream unless this connection is already the newest client:
    // 1 opened, 0 not (route the request as usual), -1 failed (end the connection).
    int OpenEventStreamIfNew(ZRFhttprequest& request, const char* path);
    enum class RouteOutcome { NotFound, Answered, EndConnection };
    RouteOutcome Route(ZRFhttprequest& request, const char* path);
    // `why`, when given, is the page's text (an account whose level is below the page's).
    void SendUnauthorized(bool challenge, const std::string& why = {});
    std::string CorsHeader(const char* origin) const;
    // Logs a line this connection's client caused of itself (a missing resource, a refused
    // path, an answer it did not take, its request's failure): bounded by its budget
    // (ZRFlog::PrintClientNoise). Every other line a request causes is printed kept.
    void LogNoise(int channel, const char* format, ...) const __attribute__((format(printf, 3, 4)));

    char m_root[kRootSize] = {};
    bool m_headOnly = false;  // the request being answered is a HEAD: headers without body
    std::shared_ptr<ZRFhttpforward> m_forward;
    // The rule of the server, its copies included: a connection takes the rule of the moment
    // it begins (set during start-up, after the server listens).
    std::shared_ptr<std::shared_ptr<ZRFhttpforward>> m_forwardRule =
        std::make_shared<std::shared_ptr<ZRFhttpforward>>();
};
