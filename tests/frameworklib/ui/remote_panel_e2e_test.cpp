// The remote panel on loopback: a client receives the hello, the whole screen and the changed
// regions, and moves the panel with presses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "frameworklib/ui/zrf_rpanel.h"
#include "panel_fixture.h"
#include "platform/gfx/image_io.h"

using namespace uitest;

namespace {

using namespace std::chrono_literals;

struct Record {
    int type = -1;
    int x = 0, y = 0, w = 0, h = 0;
    std::vector<uint8_t> jpeg;
};

class Client {
  public:
    explicit Client(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Client() { Close(); }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool ok() const { return ok_; }
    // The next record; type -1 when the connection ended or nothing came in 10 s.
    Record Read() {
        Record r;
        uint8_t head[12];
        if (!ReadAll(head, 12)) return r;
        auto s16 = [&](int o) {
            return static_cast<int>(static_cast<int16_t>(head[o] | (head[o + 1] << 8)));
        };
        const size_t length = head[1] | (head[2] << 8) | (head[3] << 16);
        r.jpeg.resize(length);
        if (length && !ReadAll(r.jpeg.data(), length)) return r;
        r.type = head[0];
        r.x = s16(4), r.y = s16(6), r.w = s16(8), r.h = s16(10);
        return r;
    }
    void Event(uint16_t message, int16_t x, int16_t y) {
        uint8_t e[8] = {static_cast<uint8_t>(message),
                        static_cast<uint8_t>(message >> 8),
                        0,
                        0,
                        static_cast<uint8_t>(x),
                        static_cast<uint8_t>(x >> 8),
                        static_cast<uint8_t>(y),
                        static_cast<uint8_t>(y >> 8)};
        ASSERT_EQ(::send(fd_, e, 8, MSG_NOSIGNAL), 8);
    }
    void Bytes(const void* bytes, size_t n) {
        ASSERT_EQ(::send(fd_, bytes, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
    }
    // True when something (or the end) can be read within ms.
    bool Readable(int ms) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, ms) == 1;
    }

  private:
    bool ReadAll(uint8_t* out, size_t n) {
        size_t got = 0;
        while (got < n) {
            const ssize_t r = ::recv(fd_, out + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }
    int fd_ = -1;
    bool ok_ = false;
};

// The headless window system runs on the test thread: pump until done or 10 s have passed.
template <class F>
bool PumpUntil(F done) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        Step(1);
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class RemotePanel : public ::testing::Test {
  protected:
    void SetUp() override {
        panel_ = std::make_unique<TestPanel>();
        // Panel number -9200 gives port 0: the system picks a free one.
        server_ = std::make_unique<ZRFrpanel>(-ZRFrpanel::kBasePort);
        ASSERT_TRUE(server_->Listening());
        panel_->remotePanel = server_.get();
        port_ = server_->LocalPort();
    }
    void TearDown() override {
        panel_->remotePanel = nullptr;
        server_.reset();
        panel_.reset();
    }
    std::unique_ptr<TestPanel> panel_;
    std::unique_ptr<ZRFrpanel> server_;
    int port_ = 0;
};

TEST_F(RemotePanel, ClientSeesTheScreenAndItsChangesAndPressesTheButton) {
    TestPanel& p = *panel_;
    ASSERT_EQ(p.TopWindow(), &p);
    // A red block the client must see.
    {
        auto* bits = p.screenBitmap->bits();
        for (int y = 500; y < 600; ++y)
            for (int x = 1000; x < 1200; ++x) {
                uint8_t* px = bits + (static_cast<size_t>(y) * 1920 + x) * 4;
                px[0] = 0, px[1] = 0, px[2] = 255, px[3] = 255;
            }
    }
    Client c(port_);
    ASSERT_TRUE(c.ok());
    const Record hello = c.Read();
    EXPECT_EQ(hello.type, ZRFrpanel::kHello);
    EXPECT_EQ(hello.w, 1920);
    EXPECT_EQ(hello.h, 1080);
    EXPECT_TRUE(hello.jpeg.empty());

    const Record whole = c.Read();
    ASSERT_EQ(whole.type, ZRFrpanel::kFrame);
    EXPECT_EQ(std::vector<int>({whole.x, whole.y, whole.w, whole.h}), std::vector<int>({0, 0, 1920, 1080}));
    platform::gfx::Bitmap shot = platform::gfx::decode_jpeg(whole.jpeg);
    ASSERT_EQ(shot.width(), 1920);
    const uint8_t* red = shot.bits() + (static_cast<size_t>(550) * 1920 + 1100) * 4;
    EXPECT_GT(red[2], 230);  // blue, green, red byte order
    EXPECT_LT(red[1], 30);
    ASSERT_TRUE(PumpUntil([] { return ZRFrpanel::Active(); }));

    // Presented regions follow, clipped to the screen; a negative y sends nothing.
    struct Case {
        int x, y, w, h;
        std::vector<int> sent;
    } cases[] = {
        {10, 20, 30, 40, {10, 20, 30, 40}},
        {-5, 0, 20, 10, {0, 0, 15, 10}},
        {1910, 1075, 50, 50, {1910, 1075, 10, 5}},
        {0, -1, 10, 10, {}},
        {5, 5, 1, 1, {5, 5, 1, 1}},
    };
    for (const Case& k : cases) ZRFrpanel::Update(k.x, k.y, k.w, k.h, p.screenBitmap.get());
    for (const Case& k : cases) {
        if (k.sent.empty()) continue;
        const Record r = c.Read();
        ASSERT_EQ(r.type, ZRFrpanel::kFrame);
        EXPECT_EQ(std::vector<int>({r.x, r.y, r.w, r.h}), k.sent);
        EXPECT_EQ(platform::gfx::decode_jpeg(r.jpeg).width(), k.sent[2]);
    }
    // A present of the top window goes out as a frame too.
    p.Present(100, 100, 8, 8);
    const Record presented = c.Read();
    EXPECT_EQ(std::vector<int>({presented.x, presented.y, presented.w, presented.h}),
              std::vector<int>({100, 100, 8, 8}));

    // A mouse move is ignored; a press and release on the button run its command.
    c.Event(0x200, kButtonX, kButtonY);
    c.Event(0x201, kButtonX, kButtonY);
    c.Event(0x202, kButtonX, kButtonY);
    EXPECT_TRUE(PumpUntil([&] {
        std::lock_guard<std::mutex> lock(p.page.m);
        return !p.page.commands.empty();
    }));
    std::lock_guard<std::mutex> lock(p.page.m);
    ASSERT_FALSE(p.page.commands.empty());
    EXPECT_EQ(p.page.commands.front().first, kButton);
}

TEST_F(RemotePanel, OneClientAtATimeOtherEventsIgnoredAPartialEventEndsAConnection) {
    TestPanel& p = *panel_;
    Client first(port_);
    ASSERT_EQ(first.Read().type, ZRFrpanel::kHello);
    ASSERT_EQ(first.Read().type, ZRFrpanel::kFrame);
    Client second(port_);
    ASSERT_TRUE(second.ok());
    EXPECT_FALSE(second.Readable(100));  // not served while the first is

    // Other messages and presses off the screen are ignored: the press after them still counts.
    const struct {
        uint16_t message;
        int16_t x, y;
    } ignored[] = {{0x0000, 1, 1},   {0x0100, 1, 1}, {0x1234, 1, 1},  {0x201, -1, 5},
                   {0x201, 1920, 5}, {0x202, 5, -1}, {0x202, 5, 1080}};
    for (const auto& e : ignored) first.Event(e.message, e.x, e.y);
    first.Event(0x201, kButtonX, kButtonY);
    first.Event(0x202, kButtonX, kButtonY);
    EXPECT_TRUE(PumpUntil([&] {
        std::lock_guard<std::mutex> lock(p.page.m);
        return !p.page.commands.empty();
    }));
    {
        std::lock_guard<std::mutex> lock(p.page.m);
        ASSERT_FALSE(p.page.commands.empty());
        EXPECT_EQ(p.page.commands.front().first, kButton);
    }
    EXPECT_FALSE(second.Readable(100));

    // Half an event and the end of the stream: the first connection ends, the second is served.
    first.Bytes("\x01\x02\x00", 3);
    first.Close();
    EXPECT_EQ(second.Read().type, ZRFrpanel::kHello);
    EXPECT_EQ(second.Read().type, ZRFrpanel::kFrame);
    EXPECT_TRUE(LogHas("EVENT read failed"));
    EXPECT_TRUE(LogHas("connected (127.0.0.1)"));
}

}  // namespace
