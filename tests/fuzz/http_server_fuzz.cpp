// libFuzzer target for the HTTP server around the request parser. The first input byte picks
// the part (modulo 4), the rest is its input:
//   0 one client connection served whole: routing to resources, authentication, the static-file
//     path check and the static files themselves;
//   1 the answer of the web server requests are forwarded to, for two forwarded requests of a
//     client (the other server is a loopback listener of this process);
//   2 event-stream data: the text an event resource stores, and the event as sent;
//   3 a path as the static-file and template readers check it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "frameworklib/http/zrf_http.h"
#include "frameworklib/http/zrf_http_internal.h"
#include "frameworklib/http/zrf_http_request.h"
#include "frameworklib/http/zrf_http_resource.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr const char* kRoot = "/varnolt/";

// Answers with what it read of the request, as HTML, JSON or a reason to refuse.
class EchoResource final : public ZRFhttpresource {
  public:
    ~EchoResource() override { Withdraw(); }
    ZRFhttpResult Handle(ZRFhttprequest* request) override {
        const int mode = request->GetInt("mode", 0);
        switch (mode) {
            case 1:
                SetContentType("application/json", nullptr);
                BeginObject(nullptr);
                WriteString("path", request->path ? request->path : "");
                WriteString("name", request->GetString("name", "", true));
                WriteInt("index", request->GetInt("index", 0));
                EndBlock();
                return ZRF_HTTP_OK;
            case 2: SetReason(request->GetString("name", "", true)); return ZRF_HTTP_UNPROCESSABLE;
            case 3: return ZRF_HTTP_AUTH_REQUIRED;
            case 4: return ZRF_HTTP_NOT_HANDLED;
            default:
                HtmlBody("echo", nullptr);
                HtmlRow("url", "%s", request->url);
                HtmlRow("name", "%s", request->GetString("name", "", true));
                HtmlBody(nullptr, nullptr);
                return ZRF_HTTP_OK;
        }
    }
};

// The event stream's resource: stores the text of the current input as event data.
class EventResource final : public ZRFhttpresource {
  public:
    ~EventResource() override { Withdraw(); }
    std::string text;
    ZRFhttpResult Handle(ZRFhttprequest*) override {
        ZRFhttp::SetEventData(ZRF_EVENT_Status, text);
        ZRFhttp::SetEventData(ZRF_EVENT_log, text.substr(text.size() / 2));
        return ZRF_HTTP_OK;
    }
};

struct World {
    std::filesystem::path dir = fuzz::ScratchFolder();
    EchoResource echo, admin;
    EventResource events;
    int listener = -1;
    int port = 0;
    int wake = -1;  // readable once the client's connection is over
    World() {
        fuzz::InFolder here(dir);
        std::filesystem::create_directories("Http/css");
        const char page[] = "<html><body>static</body></html>";
        fuzz::WriteFile("Http/index.html", reinterpret_cast<const uint8_t*>(page), sizeof page - 1);
        fuzz::WriteFile("Http/css/site.css", reinterpret_cast<const uint8_t*>("p{}"), 3);
        echo.Register("/api/*;/page.html", 0, 0);
        admin.Register("/admin/*", 3, 1);
        events.Register("/sse", 0, 1);
        ZRFhttp::SetAppLink(ZRFhttpAppLink{
            [](char* name, const char* password) {
                return std::strcmp(name, "admin") == 0 && std::strcmp(password, "secret") == 0 ? 4 : 0;
            },
            nullptr, [] { return std::string("data"); }});
        ZRFhttp::SetCorsAllowList("http://panel.local");
        // The other web server of forwarded requests.
        listener = fuzz::LoopbackListener(8, &port);
        wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) std::abort();
    }
};

void Connection(const uint8_t* data, size_t size) {
    fuzz::ServeBuffer(data, size, [](int fd) {
        ZRFhttp server;
        server.SetRoot(kRoot);
        server.Attach(fd);
        server.Serve(&server);
        server.OnDisconnect(&server);
    });
}

// The other server: the first connection gets the input as its answer, later ones (the server
// connecting again after a close) are closed at once. It serves until woken at the end of the
// client's connection.
void Forwarding(World& world, const uint8_t* data, size_t size) {
    fuzz::Helper& other = fuzz::Helper::Get(1);
    other.Start([&] {
        bool first = true;
        for (;;) {
            pollfd p[2] = {{world.listener, POLLIN, 0}, {world.wake, POLLIN, 0}};
            if (::poll(p, 2, -1) <= 0) continue;
            if (p[1].revents != 0) {
                uint64_t count = 0;
                if (::read(world.wake, &count, sizeof count) < 0) std::abort();
                // Connections still waiting belong to this input: none is left for the next.
                pollfd waiting{world.listener, POLLIN, 0};
                while (::poll(&waiting, 1, 0) > 0) {
                    const int fd = ::accept4(world.listener, nullptr, nullptr, SOCK_CLOEXEC);
                    if (fd < 0) break;
                    ::close(fd);
                }
                return;
            }
            const int fd = ::accept4(world.listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            if (first) {
                first = false;
                fuzz::SendAll(fd, data, size);
                ::shutdown(fd, SHUT_WR);
                fuzz::Drain(fd);
            }
            ::close(fd);
        }
    });
    static const char kRequests[] =
        "GET /status/page.html?x=1 HTTP/1.1\r\nHost: printer\r\n\r\n"
        "HEAD /status/next HTTP/1.1\r\nHost: printer\r\n\r\n";
    fuzz::ServeBuffer(reinterpret_cast<const uint8_t*>(kRequests), sizeof kRequests - 1, [&](int fd) {
        ZRFhttp server;
        server.SetRoot(kRoot);
        server.SetForwarding("*", "127.0.0.1", world.port);
        server.Attach(fd);
        server.Serve(&server);
    });
    const uint64_t one = 1;
    if (::write(world.wake, &one, sizeof one) != sizeof one) std::abort();
    other.Wait();
}

void Events(World& world, const uint8_t* data, size_t size) {
    world.events.text.assign(reinterpret_cast<const char*>(data), size);
    ZRFhttp::NotifyEvent(ZRF_EVENT_Status);
    const std::string stored = ZRFhttp::GetEventData(ZRF_EVENT_Status);
    ZRFhttp::SetEventData(ZRF_EVENT_Media, world.events.text);
    for (int id : {ZRF_EVENT_Status, ZRF_EVENT_Media, ZRF_EVENT_log}) {
        // Every line of an event is a field of it: data cannot end the event or add fields.
        const std::string event = ZRFhttp::FormatEvent(id);
        size_t start = 0, lines = 0;
        for (;;) {
            const size_t nl = event.find('\n', start);
            if (nl == std::string::npos) break;
            const std::string line = event.substr(start, nl - start);
            ++lines;
            if (lines == 1 ? line.rfind("event: ", 0) != 0
                           : !(line.rfind("data: ", 0) == 0 || (line.empty() && nl + 1 == event.size())))
                std::abort();
            if (line.find('\r') != std::string::npos && line.rfind("data: ", 0) != 0) std::abort();
            start = nl + 1;
        }
        if (start != event.size()) std::abort();
    }
    (void)stored;
}

void StaticPath(const uint8_t* data, size_t size) {
    std::string path(reinterpret_cast<const char*>(data), size);
    const bool safe = ZRFhttpSafeRelativePath(path);
    if (safe && (path.find("..") != std::string::npos && (path == ".." || path.rfind("../", 0) == 0)))
        std::abort();
    path = path.c_str();
    ZRFhttpTemplate t = ZRFhttpTemplate::Load(path.c_str());
    if (t.text && static_cast<int32_t>(std::strlen(t.text)) > t.size) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World* world = new World();
    unsigned part = 0;
    if (!fuzz::TakeSelector(data, size, 4, &part)) return 0;
    // The log-in guard is process-wide: no input inherits the failures of the ones before.
    ZRFhttpLoginGuard::Instance().Clear();
    fuzz::InFolder here(world->dir);
    switch (part) {
        case 0: Connection(data, size); break;
        case 1: Forwarding(*world, data, size); break;
        case 2: Events(*world, data, size); break;
        default: StaticPath(data, size); break;
    }
    return 0;
}
