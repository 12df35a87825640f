// Two links in one process over loopback: a serving node and a client node, plus a raw peer
// that speaks the wire format by hand for the hostile cases.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frameworklib/app/zrf_app.h"
#include "frameworklib/log/zrf_log.h"
#include "frameworklib/net/zrf_share.h"
#include "frameworklib/parameters/zrf_parm.h"
#include "frameworklib/ui/zrf_messages.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 10s;  // every wait of these tests ends after this

// A shared 8-byte integer.
class Counter : public ZRFshvar {
  public:
    explicit Counter(uint8_t t) { type = t; }
    void GetValue(uint8_t out[8]) override {
        std::lock_guard<std::mutex> lock(m);
        std::memcpy(out, &v, 8);
    }
    void SetValue(const uint8_t in[8]) override {
        std::lock_guard<std::mutex> lock(m);
        std::memcpy(&v, in, 8);
    }
    void PublishAs(const char* n, bool flag) override {
        name = n;
        Publish(flag);
    }
    int64_t Get() {
        std::lock_guard<std::mutex> lock(m);
        return v;
    }
    void Set(int64_t x) {
        {
            std::lock_guard<std::mutex> lock(m);
            v = x;
        }
        subscribers.NotifyValue(this, false);
    }
    std::mutex m;
    int64_t v = 0;
};

// What the serving node publishes, once per process (published lists keep their objects).
struct Served {
    double speed = 12.5;
    ZRFparm speedParm{"Share.Speed", 0, 10, 100, &speed, 501, "%.1lf"};
    Counter counter{3};
    Counter readOnly{3};
    static constexpr int kItemSlot = 42;
    Served() {
        ZRFshare::PublishParameter("Speed", &speedParm, true);
        ZRFshare::PublishVariable("Counter", &counter, true);
        ZRFshare::PublishVariable("Fixed", &readOnly, false);
        ZRFshare::PublishItem("Start", kItemSlot);
    }
};
Served& Server() {
    static Served* s = new Served();
    return *s;
}

// Records posted commands and raised errors of both nodes.
class ShareApp : public ZRFapp {
  public:
    bool SetError(ZRFerror* e) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            errors.push_back(e->code);
        }
        cv.notify_all();
        return false;
    }
    static bool Post(uint32_t message, int64_t w, int64_t l, std::shared_ptr<void>) {
        ShareApp* app = static_cast<ShareApp*>(theApp);
        if (message == WM_ZRF_COMMAND && app) {
            {
                std::lock_guard<std::mutex> lock(app->mutex);
                app->commands.emplace_back(static_cast<int>(w), static_cast<int>(l));
            }
            app->cv.notify_all();
        }
        return true;
    }
    bool WaitFor(const std::function<bool()>& done) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, kWait, done);
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex);
        commands.clear();
    }
    bool HasCommand(int id, int value) {
        for (auto& c : commands)
            if (c.first == id && c.second == value) return true;
        return false;
    }
    bool HasError(int code) {
        for (int c : errors)
            if (c == code) return true;
        return false;
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<int, int>> commands;
    std::vector<int> errors;
};

// Polls a condition that nothing signals (a value set by another thread), with a limit.
bool Eventually(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

bool LogHas(const std::string& text) {
    ZRFlog* log = ZRFlog::Instance();
    const uint64_t n = log->WriteCount();
    for (uint64_t k = n > 200 ? n - 200 : 0; k < n; ++k) {
        ZRFlogEntry e;
        if (log->GetEntry(k, &e) && std::strstr(e.text, text.c_str())) return true;
    }
    return false;
}

// A peer that writes and reads messages by hand.
class RawPeer {
  public:
    explicit RawPeer(int port, int receiveBuffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawPeer() { ::close(fd_); }
    bool connected() const { return connected_; }
    void Send(ZRFshareMessage m, const std::string& payload = {}, bool fullPayload = false) {
        uint8_t head[ZRFshareMessage::kSize];
        m.Write(head);
        std::string bytes(reinterpret_cast<char*>(head), sizeof head);
        std::string body = payload;
        if (fullPayload) body.resize(ZRFshare::kPayloadSize, '\0');
        bytes += body;
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    void Subscribe(uint8_t type, uint64_t handle, const char* name, uint8_t varType = 3,
                   uint8_t writable = 0) {
        std::string p(ZRFshare::kPayloadSize, '\0');
        std::memcpy(p.data(), name, std::strlen(name));
        p[40] = static_cast<char>(varType);
        p[42] = static_cast<char>(writable);
        ZRFshareMessage m;
        m.type = type;
        m.handle = handle;
        Send(m, p);
    }
    // The next message; type 255 when the connection ended or nothing came in time.
    ZRFshareMessage Read(std::string* payload = nullptr) {
        uint8_t head[ZRFshareMessage::kSize];
        ZRFshareMessage none;
        none.type = 255;
        if (!ReadAll(head, sizeof head)) return none;
        ZRFshareMessage m = ZRFshareMessage::Read(head);
        int extra = 0;
        if (m.type == 1 || m.type == 2 || m.type == 4 || m.type == 5 || m.type == 7 || m.type == 9)
            extra = ZRFshare::kPayloadSize;
        else if (m.type == 11)
            extra = m.length;
        std::string body(extra, '\0');
        if (extra && !ReadAll(reinterpret_cast<uint8_t*>(body.data()), extra)) return none;
        if (payload) *payload = body;
        return m;
    }
    // Reads until a message of that type; type 255 when none came.
    ZRFshareMessage ReadType(uint8_t type, std::string* payload = nullptr) {
        for (;;) {
            ZRFshareMessage m = Read(payload);
            if (m.type == type || m.type == 255) return m;
        }
    }

  private:
    bool ReadAll(uint8_t* out, int n) {
        int got = 0;
        while (got < n) {
            const ssize_t r = ::recv(fd_, out + got, static_cast<size_t>(n - got), 0);
            if (r <= 0) return false;
            got += static_cast<int>(r);
        }
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
};

class SharedVariables : public ::testing::Test {
  protected:
    void SetUp() override {
        ZRFshare::SetTiming({50, 100, 2000});
        Server();
        app_ = std::make_unique<ShareApp>();
        ZRFapp::SetPostHook(&ShareApp::Post);
        server_ = std::make_unique<ZRFshare>();
        // A node number whose port comes out as 0 lets the system pick a free port.
        ASSERT_TRUE(server_->StartServer(65536 - ZRFshare::kBasePort));
        port_ = server_->LocalPort();
        node_ = port_ - ZRFshare::kBasePort;
    }
    void TearDown() override {
        server_.reset();
        ZRFapp::SetPostHook(nullptr);
        app_.reset();
    }
    std::unique_ptr<ShareApp> app_;
    std::unique_ptr<ZRFshare> server_;
    int port_ = 0, node_ = 0;
};

TEST_F(SharedVariables, TwoNodesMirrorValuesParametersAndCommands) {
    Served& s = Server();
    s.speedParm.SetValue(12.5, false);
    s.counter.Set(5);
    ZRFparm mirror;
    mirror.InitDouble("", 0, 0, 0, "", 502);
    Counter local(3);
    constexpr int kLocalSlot = 7;

    ZRFshare client;
    client.SubscribeParameter("Speed", &mirror, true);
    client.SubscribeVariable("Counter", &local, true);
    client.SubscribeItem("Start", kLocalSlot, 0);
    client.StartClient("NodeB", node_, true, 5);

    // Subscribing brings the description, the current text and the current value.
    ASSERT_TRUE(Eventually([&] { return mirror.Text(true) == "12.5" && local.Get() == 5; }));
    EXPECT_EQ(mirror.Type(), ZRF_PARM_DOUBLE);
    EXPECT_EQ(mirror.Max(), 100);
    ASSERT_TRUE(Eventually([&] { return client.Synchronised(); }));
    // The client's change arrives after its message 17: the server side is synchronised too.
    local.Set(6);
    ASSERT_TRUE(Eventually([&] { return s.counter.Get() == 6; }));

    // Server changes reach the client, and client changes the server, both ways.
    app_->Clear();
    s.speedParm.SetValue(33.0, true);
    ASSERT_TRUE(app_->WaitFor([&] { return app_->HasCommand(-1, 502); }));
    EXPECT_EQ(mirror.Text(true), "33.0");
    ASSERT_TRUE(mirror.SetText("44.5", true));
    ASSERT_TRUE(app_->WaitFor([&] { return app_->HasCommand(-1, 501); }));
    EXPECT_DOUBLE_EQ(s.speedParm.Value(), 44.5);

    s.counter.Set(7);
    ASSERT_TRUE(Eventually([&] { return local.Get() == 7; }));
    local.Set(9);
    ASSERT_TRUE(Eventually([&] { return s.counter.Get() == 9; }));

    // Panel items post commands on the other side with that side's own slot.
    ZRFshare::ItemSubscribers(Served::kItemSlot)->NotifyEvent(1);
    ASSERT_TRUE(app_->WaitFor([&] { return app_->HasCommand(kLocalSlot, 1); }));
    ZRFshare::ItemSubscribers(kLocalSlot)->NotifyEvent(0);
    ASSERT_TRUE(app_->WaitFor([&] { return app_->HasCommand(Served::kItemSlot, 0); }));
}

TEST_F(SharedVariables, RefusedSubscriptionsAreAnsweredWithTheirCode) {
    RawPeer peer(port_);
    ASSERT_TRUE(peer.connected());
    struct Case {
        const char* name;
        uint8_t type;
        uint8_t varType, writable;
        uint32_t code;
    } cases[] = {
        {"Missing", ZRF_SHARE_SUB_PARAMETER, 0, 0, 901},
        {"Missing", ZRF_SHARE_SUB_ITEM, 0, 0, 901},
        {"Counter", ZRF_SHARE_SUB_VARIABLE, 4, 0, 902},  // wrong type
        {"Fixed", ZRF_SHARE_SUB_VARIABLE, 3, 1, 903},    // writable asked of a read-only one
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer.Subscribe(c.type, 77, c.name, c.varType, c.writable);
        std::string payload;
        const ZRFshareMessage m = peer.ReadType(ZRF_SHARE_ERROR, &payload);
        ASSERT_EQ(m.type, ZRF_SHARE_ERROR);
        EXPECT_EQ(m.value, c.code);
        EXPECT_EQ(payload.substr(0, std::strlen(c.name)), c.name);  // the request echoed
        EXPECT_EQ(static_cast<uint8_t>(payload[42]), c.writable);
    }

    // A client logs the refusal with the name.
    ZRFparm mirror;
    ZRFshare client;
    client.SubscribeParameter("Unknown.Name", &mirror, false);
    client.StartClient("NodeC", node_, true, 5);
    EXPECT_TRUE(Eventually([] { return LogHas("link error! (Unknown.Name)"); }));
}

TEST_F(SharedVariables, HostileMessagesAreRefusedAndTheNodeKeepsServing) {
    Served& s = Server();
    s.counter.Set(1);
    RawPeer peer(port_);
    ASSERT_TRUE(peer.connected());
    // A writable subscription: the peer learns the handle of the server's counter.
    peer.Subscribe(ZRF_SHARE_SUB_VARIABLE, 5, "Counter", 3, 1);
    const ZRFshareMessage reply = peer.ReadType(ZRF_SHARE_VARIABLE_REPLY);
    ASSERT_EQ(reply.type, ZRF_SHARE_VARIABLE_REPLY);
    const uint64_t counterHandle = reply.value;

    auto message = [](uint8_t type, uint64_t handle, uint64_t value = 0, uint16_t length = 0) {
        ZRFshareMessage m;
        m.type = type;
        m.handle = handle;
        m.value = value;
        m.length = length;
        return m;
    };
    const uint64_t pointerLike = 0x00007ffd12345678ull;
    peer.Send(message(ZRF_SHARE_VALUE, pointerLike, 666));                   // a handle never given
    peer.Send(message(ZRF_SHARE_VALUE, counterHandle + 1, 666));             // one past the table
    peer.Send(message(ZRF_SHARE_TEXT, counterHandle, 0, 4), "12.0");         // right handle, wrong kind
    peer.Send(message(ZRF_SHARE_EVENT, pointerLike, 0));                     // a command nobody published
    peer.Send(message(ZRF_SHARE_TEXT, 1, 0, 5000), std::string(5000, '9'));  // text past its field
    peer.Send(message(ZRF_SHARE_NAME, 0), std::string(ZRFshare::kPayloadSize, 'N'));  // name unterminated
    peer.Send(message(ZRF_SHARE_VALUE, counterHandle, 8));                            // the one valid change
    ASSERT_TRUE(Eventually([&] { return s.counter.Get() == 8; }));
    {
        std::lock_guard<std::mutex> lock(app_->mutex);
        EXPECT_TRUE(app_->commands.empty());
    }

    // Eight subscriptions fill the counter's table; the ninth is refused, nothing overwritten.
    for (int i = 1; i < ZRFshareSubscribers::kEntries; ++i) {
        peer.Subscribe(ZRF_SHARE_SUB_VARIABLE, 100 + i, "Counter");
        ASSERT_EQ(peer.ReadType(ZRF_SHARE_VARIABLE_REPLY).type, ZRF_SHARE_VARIABLE_REPLY);
    }
    EXPECT_EQ(s.counter.subscribers.Count(), ZRFshareSubscribers::kEntries);
    peer.Subscribe(ZRF_SHARE_SUB_VARIABLE, 200, "Counter");
    const ZRFshareMessage full = peer.ReadType(ZRF_SHARE_ERROR);
    EXPECT_EQ(full.type, ZRF_SHARE_ERROR);
    EXPECT_EQ(full.handle, 200u);

    // Still serving: this peer and a new one get their answers.
    peer.Subscribe(ZRF_SHARE_SUB_PARAMETER, 9, "Speed");
    EXPECT_EQ(peer.ReadType(ZRF_SHARE_DESCRIPTION).type, ZRF_SHARE_DESCRIPTION);

    // Texts of another length than the field's are refused; the parameter keeps its text.
    const ZRFshareMessage speedReply = peer.ReadType(ZRF_SHARE_PARAMETER_REPLY);
    ASSERT_EQ(speedReply.type, ZRF_SHARE_PARAMETER_REPLY);
    const std::string speedText = s.speedParm.GetText(true);
    peer.Send(message(ZRF_SHARE_TEXT, speedReply.value, 0, 0));
    peer.Send(message(ZRF_SHARE_TEXT, speedReply.value, 0, 4), "55.0");
    peer.Send(message(ZRF_SHARE_TEXT, speedReply.value, 0, 99), "56.0" + std::string(95, '\0'));
    peer.Send(message(ZRF_SHARE_VALUE, counterHandle, 9));  // handled after the texts
    ASSERT_TRUE(Eventually([&] { return s.counter.Get() == 9; }));
    EXPECT_EQ(s.speedParm.GetText(true), speedText);
    RawPeer second(port_);
    second.Subscribe(ZRF_SHARE_SUB_ITEM, 3, "Start");
    EXPECT_EQ(second.ReadType(ZRF_SHARE_ITEM_REPLY).type, ZRF_SHARE_ITEM_REPLY);
}

TEST_F(SharedVariables, FullQueueDropsNewMessagesAndKeepsTheWaitingOnes) {
    Served& s = Server();
    s.counter.Set(1);
    // A peer that subscribes and then reads nothing, with a small window.
    RawPeer peer(port_, 2048);
    peer.Subscribe(ZRF_SHARE_SUB_VARIABLE, 1, "Counter");
    ZRFshareMessage sync;
    sync.type = ZRF_SHARE_SYNCHRONISED;
    peer.Send(sync);
    // Messages are handled in order: this answer means the link is synchronised.
    peer.Subscribe(ZRF_SHARE_SUB_PARAMETER, 2, "Speed");
    ASSERT_EQ(peer.ReadType(ZRF_SHARE_DESCRIPTION).type, ZRF_SHARE_DESCRIPTION);

    int64_t next = 1000;
    const auto end = std::chrono::steady_clock::now() + kWait;
    bool overrun = false;
    while (!overrun && std::chrono::steady_clock::now() < end) {
        for (int i = 0; i < 256; ++i) s.counter.Set(++next);
        std::lock_guard<std::mutex> lock(app_->mutex);
        overrun = app_->HasError(ZRF_SHARE_ERR_OVERRUN);
    }
    ASSERT_TRUE(overrun);

    // The peer reads again. What arrives is in order: dropped messages leave gaps, none was
    // overwritten by a newer one. A final value, repeated until it gets through, ends the read.
    const int64_t final = next + 1000000;
    std::atomic<bool> done{false};
    std::vector<int64_t> values;
    std::thread reader([&] {
        for (;;) {
            const ZRFshareMessage m = peer.Read();
            if (m.type == 255) break;
            if (m.type != ZRF_SHARE_VALUE) continue;
            values.push_back(static_cast<int64_t>(m.value));
            if (static_cast<int64_t>(m.value) == final) break;
        }
        done = true;
    });
    const auto stop = std::chrono::steady_clock::now() + kWait;
    while (!done && std::chrono::steady_clock::now() < stop) {
        s.counter.Set(final);
        std::this_thread::sleep_for(5ms);
    }
    reader.join();
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.back(), final);
    for (size_t i = 1; i < values.size(); ++i) ASSERT_GT(values[i], values[i - 1]) << "at " << i;
    EXPECT_GT(values.size(), 100u);  // the queued ones were delivered
}

TEST_F(SharedVariables, ClientReconnectsAndSubscribesAgainAfterLoss) {
    Served& s = Server();
    s.speedParm.SetValue(20.0, false);
    ZRFparm mirror;
    mirror.InitDouble("", 0, 0, 0, "", 503);
    ZRFshare client;
    client.SubscribeParameter("Speed", &mirror, false);
    client.StartClient("NodeD", node_, true, 0);  // retry for ever
    ASSERT_TRUE(Eventually([&] { return mirror.Text(true) == "20.0" && client.Synchronised(); }));

    server_.reset();  // the peer goes away
    ASSERT_TRUE(app_->WaitFor([&] { return app_->HasError(ZRF_SHARE_ERR_LOST); }));
    EXPECT_FALSE(client.Synchronised());

    s.speedParm.SetValue(21.0, false);
    server_ = std::make_unique<ZRFshare>();
    ASSERT_TRUE(server_->StartServer(node_));  // the same port again
    ASSERT_TRUE(Eventually([&] { return mirror.Text(true) == "21.0" && client.Synchronised(); }));
    // Until the new server link has read message 17 a change is not sent: repeat it.
    EXPECT_TRUE(Eventually([&] {
        s.speedParm.SetValue(22.0, true);
        return mirror.Text(true) == "22.0";
    }));
}

TEST(ShareSubscribers, SameLinkTwiceAndAFullTable) {
    ZRFshareSubscribers list;
    ZRFshare* a = reinterpret_cast<ZRFshare*>(0x10);
    ZRFshare* b = reinterpret_cast<ZRFshare*>(0x20);
    EXPECT_TRUE(list.Add(a, 1));
    EXPECT_TRUE(list.Add(a, 2));
    list.Remove(a);
    EXPECT_EQ(list.Count(), 1);
    EXPECT_EQ(list.table[0].link, nullptr);  // only the first entry of the link was freed
    EXPECT_EQ(list.table[1].handle, 2u);
    EXPECT_TRUE(list.Add(b, 3));  // the free position is reused
    EXPECT_EQ(list.table[0].link, b);
    for (int i = 2; i < ZRFshareSubscribers::kEntries; ++i) EXPECT_TRUE(list.Add(b, 10 + i));
    EXPECT_FALSE(list.Add(b, 99));
    EXPECT_EQ(list.Count(), ZRFshareSubscribers::kEntries);
}

}  // namespace
