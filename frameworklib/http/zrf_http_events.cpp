// The event stream: client list, event data, notifications and the event sender.
//
// Threads: connection threads open streams and leave them (OnDisconnect); any thread notifies
// (ZRFapp::NotifyWebEvent, e.g. every log line); the event sender (the HTTP server's
// once-per-process background operation) sends.
// Locks: eventLock guards the client list (with each client's outbox), the new-client flag
// and the sender's waiting; rateLock the last notification times; dataLock the texts.
// Pending flags are atomic. Nobody holds eventLock while running the event resource or
// printing to the log (printing raises the "log" event).
// A client's socket is only shut down or written while it is in the list, under eventLock;
// its connection removes it (OnDisconnect, under eventLock) before closing the socket.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "frameworklib/http/zrf_http.h"
#include "frameworklib/http/zrf_http_internal.h"

namespace {

const char* const kEventNames[ZRF_EVENT_COUNT] = {"Status",      "Widgets",    "Parameters",
                                                  "Environment", "InksStatus", "HeadsStatus",
                                                  "Media",       "log",        "BackupFiles"};

struct Client {
    ZRFhttp* connection;
    int fd;
    std::string outbox;  // bytes the socket has not taken yet
};

struct EventState {
    std::mutex eventLock;
    std::condition_variable cv;
    std::vector<Client> clients;
    bool newClient = false;
    bool senderStop = false;  // the server stops: the sender returns (under eventLock)
    std::atomic<bool> started{false};

    std::mutex rateLock;
    int64_t lastNotify[ZRF_EVENT_COUNT] = {};
    // A notification that came within the interval after the previous one: the sender runs it
    // when the interval ends, so the last change of a burst is not lost (under rateLock).
    bool deferred[ZRF_EVENT_COUNT] = {};

    std::mutex dataLock;
    std::string current[ZRF_EVENT_COUNT];
    std::string last[ZRF_EVENT_COUNT];
    std::atomic<uint8_t> pending[ZRF_EVENT_COUNT] = {};

    std::atomic<ZRFhttpresource*> resource{nullptr};

    std::mutex configLock;
    ZRFhttpEventTiming timing;
    ZRFhttpPanelLink panel;
};

// Used by threads that may outlive every other object of the process: never destroyed.
EventState& Events() {
    static EventState* state = new EventState;
    return *state;
}

ZRFhttpEventTiming Timing() {
    EventState& e = Events();
    std::lock_guard<std::mutex> lock(e.configLock);
    return e.timing;
}

ZRFhttpPanelLink Panel() {
    EventState& e = Events();
    std::lock_guard<std::mutex> lock(e.configLock);
    return e.panel;
}

void Wake() {
    EventState& e = Events();
    { std::lock_guard<std::mutex> lock(e.eventLock); }
    e.cv.notify_all();
}

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// When the earliest deferred notification is due (steady-clock nanoseconds), or INT64_MAX.
int64_t DeferredDue(EventState& e) {
    const int64_t interval = static_cast<int64_t>(Timing().notifyIntervalMs) * 1000000;
    std::lock_guard<std::mutex> lock(e.rateLock);
    int64_t due = INT64_MAX;
    for (int id = 0; id < ZRF_EVENT_COUNT; ++id)
        if (e.deferred[id]) due = std::min(due, e.lastNotify[id] + interval);
    return due;
}

bool AnyPending(EventState& e) {
    for (auto& p : e.pending)
        if (p.load()) return true;
    return false;
}

// An outbox emptied keeps at most this much room.
constexpr size_t kKeptOutbox = 65536;

// Sends what each client's socket takes now; a client that falls too far behind is dropped
// (its connection sees the shutdown and ends). eventLock held.
void FlushClients(EventState& e) {
    for (size_t i = 0; i < e.clients.size();) {
        Client& c = e.clients[i];
        bool failed = false;
        while (!c.outbox.empty()) {
            ssize_t n = ::send(c.fd, c.outbox.data(), c.outbox.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                c.outbox.erase(0, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            failed = true;
            break;
        }
        if (failed || c.outbox.size() > ZRFhttp::kMaxClientBacklog) {
            ::shutdown(c.fd, SHUT_RDWR);
            e.clients.erase(e.clients.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        // A caught-up client gives back what a burst made its outbox grow to.
        if (c.outbox.empty() && c.outbox.capacity() > kKeptOutbox) std::string().swap(c.outbox);
        ++i;
    }
    // All outboxes together stay within kMaxEventBacklog: the client furthest behind goes
    // first, so a crowd of streams that never read holds a bounded amount, not one each.
    size_t total = 0;
    for (const Client& c : e.clients) total += c.outbox.capacity();
    while (total > ZRFhttp::kMaxEventBacklog) {
        auto worst = std::max_element(e.clients.begin(), e.clients.end(), [](const Client& a, const Client& b) {
            return a.outbox.size() < b.outbox.size();
        });
        ::shutdown(worst->fd, SHUT_RDWR);
        total -= worst->outbox.capacity();
        e.clients.erase(worst);
    }
}

bool OutboxesEmpty(EventState& e) {
    for (auto& c : e.clients)
        if (!c.outbox.empty()) return false;
    return true;
}

}  // namespace

void ZRFhttpForgetEventResource(ZRFhttpresource* resource) {
    ZRFhttpresource* expected = resource;
    Events().resource.compare_exchange_strong(expected, nullptr);
}

const char* ZRFhttp::EventName(int id) {
    return (id >= 0 && id < ZRF_EVENT_COUNT) ? kEventNames[id] : "";
}

void ZRFhttp::SetEventTiming(const ZRFhttpEventTiming& timing) {
    EventState& e = Events();
    {
        std::lock_guard<std::mutex> lock(e.configLock);
        e.timing = timing;
    }
    {
        // A new timing starts without notifications held back by the old one.
        std::lock_guard<std::mutex> lock(e.rateLock);
        for (int id = 0; id < ZRF_EVENT_COUNT; ++id) {
            e.lastNotify[id] = 0;
            e.deferred[id] = false;
        }
    }
    Wake();
}

void ZRFhttp::SetPanelLink(ZRFhttpPanelLink link) {
    EventState& e = Events();
    std::lock_guard<std::mutex> lock(e.configLock);
    e.panel = std::move(link);
}

ZRFhttpPanelLink ZRFhttp::PanelLink() {
    return Panel();
}

void ZRFhttp::SetEventData(int id, const std::string& text) {
    if (id < 0 || id >= ZRF_EVENT_COUNT) return;
    EventState& e = Events();
    {
        std::lock_guard<std::mutex> lock(e.dataLock);
        if (e.last[id] == text) return;
        e.last[id] = text;
        e.current[id] = text;
        e.pending[id].store(1);
    }
    Wake();
}

std::string ZRFhttp::GetEventData(int id) {
    if (id < 0 || id >= ZRF_EVENT_COUNT) return {};
    EventState& e = Events();
    std::lock_guard<std::mutex> lock(e.dataLock);
    return e.current[id];
}

std::string ZRFhttp::FormatEvent(int id) {
    std::string data = GetEventData(id);
    // Every line of the data gets its own "data: " field, so a line break cannot end the event.
    std::string out = "event: ";
    out += EventName(id);
    out += "\n";
    size_t start = 0;
    for (;;) {
        size_t nl = data.find('\n', start);
        std::string line = data.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out += "data: " + line + "\n";
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    out += "\n";
    return out;
}

void ZRFhttp::NotifyEvent(int id) {
    if (id < 0 || id >= ZRF_EVENT_COUNT) return;
    EventState& e = Events();
    if (!e.resource.load()) return;
    const int64_t now = NowNs();
    const int64_t interval = static_cast<int64_t>(Timing().notifyIntervalMs) * 1000000;
    bool run = false, deferNow = false;
    {
        std::lock_guard<std::mutex> lock(e.rateLock);
        if (e.lastNotify[id] == 0 || now - e.lastNotify[id] >= interval) {
            e.lastNotify[id] = now;
            e.deferred[id] = false;
            run = true;
        } else if (!e.deferred[id]) {
            e.deferred[id] = deferNow = true;
        }
    }
    if (!run) {
        if (deferNow) Wake();  // the sender runs it when the interval is over
        return;
    }
    // Pinned, so the resource cannot go away while it runs.
    ZRFhttpresource* resource = nullptr;
    ZRFhttpWithRoutesLocked([&] {
        resource = e.resource.load();
        if (resource) resource->Pin();
    });
    if (!resource) return;
    auto request = std::make_unique<ZRFhttprequest>();
    std::snprintf(request->url, sizeof(request->url), "%s", EventName(id));
    resource->Invoke(request.get());
    resource->Unpin();
}

int ZRFhttp::EventClientCount() {
    EventState& e = Events();
    std::lock_guard<std::mutex> lock(e.eventLock);
    return static_cast<int>(e.clients.size());
}

int ZRFhttp::OpenEventStreamIfNew(ZRFhttprequest& request, const char* path) {
    EventState& e = Events();
    {
        std::lock_guard<std::mutex> lock(e.eventLock);
        if (!e.clients.empty() && e.clients.back().connection == this) return 0;
    }
    ZRFhttpPanelLink panel = Panel();
    if (panel.setEventStreamFlag) panel.setEventStreamFlag(true);

    // The event resource is the last route of the tables that passes for this path; it is
    // stored under the tables' lock, so a resource going away clears it safely.
    e.resource.store(nullptr);
    ZRFhttpForEachRoute([&](const ZRFhttproute& route) {
        if (MatchRoute(path, route)) e.resource.store(route.resource);
        return true;
    });

    if (!EnableKeepAlive()) return -1;
    SetReceiveTimeout(0);  // a browser sends nothing on an event stream: no idle limit
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: "
        "keep-alive\r\n";
    if (OriginAllowed(request.origin))
        head +=
            "Access-Control-Allow-Credentials: true\r\nAccess-Control-Allow-Headers: Content-Type, "
            "authorization\r\n" +
            CorsHeader(request.origin);
    head += "\r\n";
    if (Send(head.data(), static_cast<int>(head.size())) < 0) return -1;

    if (!e.started.load()) {
        if (panel.updateAllPages) panel.updateAllPages();
        e.started.store(true);
    }
    {
        std::lock_guard<std::mutex> lock(e.eventLock);
        e.clients.push_back(Client{this, Handle(), {}});
        e.newClient = true;
    }
    for (int id = 0; id < ZRF_EVENT_COUNT; ++id) NotifyEvent(id);
    Wake();
    return 1;
}

void ZRFhttp::OnDisconnect(ZRFsocket* connection) {
    EventState& e = Events();
    bool emptied = false;
    {
        std::lock_guard<std::mutex> lock(e.eventLock);
        const size_t before = e.clients.size();
        for (size_t i = 0; i < e.clients.size();) {
            if (e.clients[i].connection == this || e.clients[i].fd == Handle())
                e.clients.erase(e.clients.begin() + static_cast<std::ptrdiff_t>(i));
            else
                ++i;
        }
        emptied = before > 0 && e.clients.empty();
    }
    if (emptied) {
        ZRFhttpPanelLink panel = Panel();
        if (panel.setEventStreamFlag) panel.setEventStreamFlag(false);
    }
}

void ZRFhttp::StopBackground() {
    EventState& e = Events();
    {
        std::lock_guard<std::mutex> lock(e.eventLock);
        e.senderStop = true;
    }
    e.cv.notify_all();
}

void ZRFhttp::BackgroundThread() {
    EventState& e = Events();
    std::unique_lock<std::mutex> lock(e.eventLock);
    // A stop is used up by the sender it ends, so that a later server can start another.
    for (;;) {
        if (e.senderStop) {
            e.senderStop = false;
            return;
        }
        ZRFhttpEventTiming timing = Timing();
        if (!e.started.load()) {
            e.cv.wait_for(lock, std::chrono::milliseconds(timing.idleWaitMs));
            continue;
        }
        // While some client has unsent bytes, look again soon rather than after the
        // keep-alive period.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timing.keepAliveMs);
        bool woken = false;
        for (;;) {
            if (e.senderStop) break;
            if (e.newClient || AnyPending(e)) {
                woken = true;
                break;
            }
            auto until = deadline;
            if (!OutboxesEmpty(e))
                until = std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
            const int64_t due = DeferredDue(e);
            if (due != INT64_MAX) {
                if (due <= NowNs()) {
                    woken = true;
                    break;
                }
                until = std::min(until, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(due)));
            }
            if (e.cv.wait_until(lock, until) == std::cv_status::timeout) {
                if (std::chrono::steady_clock::now() >= deadline) break;
                FlushClients(e);
            }
        }
        if (e.senderStop) continue;
        if (woken) {
            // Let the event resource refresh the pending events first.
            lock.unlock();
            const int64_t now = NowNs();
            const int64_t interval = static_cast<int64_t>(Timing().notifyIntervalMs) * 1000000;
            for (int id = 0; id < ZRF_EVENT_COUNT; ++id) {
                bool due = false;
                {
                    std::lock_guard<std::mutex> rate(e.rateLock);
                    due = e.deferred[id] && now - e.lastNotify[id] >= interval;
                    if (due) e.deferred[id] = false;
                }
                if (due || e.pending[id].load()) NotifyEvent(id);
            }
            lock.lock();
            const bool all = e.newClient;
            e.newClient = false;
            for (int id = 0; id < ZRF_EVENT_COUNT; ++id) {
                const bool pending = e.pending[id].exchange(0) != 0;
                if (!pending && !all) continue;
                const std::string text = FormatEvent(id);
                for (auto& c : e.clients) c.outbox += text;
            }
        } else {
            for (auto& c : e.clients) c.outbox += "keep-alive\n\n";
        }
        FlushClients(e);
    }
}
