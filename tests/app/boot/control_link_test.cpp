/*
 * Exercises PrinterControlLink and SystemClock against a loopback peer. A Peer listens, the link
 * opens to it and announces itself, and the peer then feeds info records in pieces or cut short.
 * Other tests check how long version text is clipped in a field, and which dates the clock
 * records.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "printserver/controller/printer_control_link.h"
#include "printserver/controller/system_clock.h"
#include "tools/simpeers/wire.h"

namespace {

// A one-connection peer on loopback standing in for the controller's control port.
class Peer {
  public:
    // listen_tcp is handed port_, and port() later gives that port to the link.
    Peer() { listen_ = sim::listen_tcp(port_); }
    ~Peer() {
        sim::close_fd(conn_);
        sim::close_fd(listen_);
    }
    bool Accept() {
        conn_ = ::accept(listen_, nullptr, nullptr);
        return conn_ >= 0;
    }
    uint16_t port() const { return port_; }
    int conn() const { return conn_; }
    void Close() { sim::close_fd(conn_); }

  private:
    uint16_t port_ = 0;
    int listen_ = -1;
    int conn_ = -1;
};

TEST(PrinterControlLink, AnnouncesItselfThenReadsWholeRecords) {
    Peer peer;
    PrinterControlLink link;
    // Open runs on its own thread so that the test thread can accept at the same time. The join
    // comes before any bytes are read.
    std::thread t([&] { ASSERT_TRUE(link.Open("127.0.0.1", peer.port(), 5, "4.5.7")); });
    ASSERT_TRUE(peer.Accept());
    t.join();

    uint8_t fields[32];
    ASSERT_TRUE(sim::recv_all(peer.conn(), fields, sizeof(fields)));
    // The expected announcement is two zero-padded 16-byte fields: "vn_connect", then the version
    // text.
    uint8_t expected[32] = {};
    std::memcpy(expected, "vn_connect", 10);
    std::memcpy(expected + 16, "4.5.7", 5);
    EXPECT_EQ(std::memcmp(fields, expected, 32), 0);

    sim::InfoRecord r;
    r.state = 2;
    r.toggle = 5;
    const auto bytes = r.bytes();
    // Sent in two pieces: the link still reads one whole record.
    ASSERT_TRUE(sim::send_all(peer.conn(), bytes.data(), 100));
    // 100 + 156 bytes make the whole 256-byte record.
    ASSERT_TRUE(sim::send_all(peer.conn(), bytes.data() + 100, 156));
    VarnoltInfo info;
    ASSERT_TRUE(link.ReadRecord(&info));
    EXPECT_EQ(info.state, 2);
    EXPECT_EQ(info.toggle, 5);

    // A record cut short by the controller closing the link ends the link.
    ASSERT_TRUE(sim::send_all(peer.conn(), bytes.data(), 10));
    peer.Close();
    EXPECT_FALSE(link.ReadRecord(&info));
}

TEST(PrinterControlLink, LongVersionTextStaysTerminated) {
    uint8_t field[PrinterControlLink::kFieldSize];
    // The 19 characters are clipped to the first 15, leaving byte 15 as the terminator.
    PrinterControlLink::MakeField("0123456789abcdefXYZ", field);
    EXPECT_EQ(field[15], 0);
    EXPECT_EQ(std::memcmp(field, "0123456789abcde", 15), 0);
}

TEST(SystemClock, NetworkDatesAreRecordedAndOnlyValidOnes) {
    SystemClock::ClearReceived();
    // This machine does not allow clock changes (no ZR_ALLOW_CLOCK_SET): recorded only.
    ASSERT_EQ(std::getenv("ZR_ALLOW_CLOCK_SET"), nullptr);
    EXPECT_EQ(SystemClock::Set({2030, 1, 2, 15, 10, 20, 30, 400}), SystemClock::Outcome::Recorded);
    // Each entry breaks one range: 13 in the second field, 0 in the fourth, 24 in the fifth, year
    // 1969, 1000 milliseconds, or all zeros.
    const SystemTime bad[] = {
        {2030, 13, 0, 1, 0, 0, 0, 0}, {2030, 1, 0, 0, 0, 0, 0, 0},    {2030, 1, 0, 1, 24, 0, 0, 0},
        {1969, 1, 0, 1, 0, 0, 0, 0},  {2030, 1, 0, 1, 0, 0, 0, 1000}, {0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const SystemTime& t : bad) EXPECT_EQ(SystemClock::Set(t), SystemClock::Outcome::Invalid) << t.year;
    // Only the one valid date was recorded; the invalid ones were not.
    ASSERT_EQ(SystemClock::Received().size(), 1u);
    EXPECT_EQ(SystemClock::Received()[0].milliseconds, 400);
    for (int i = 0; i < 40; ++i) SystemClock::Set({2030, 1, 2, 15, 10, 20, 30, 0});
    // After 41 valid dates, the record holds no more than kKeep of them.
    EXPECT_EQ(SystemClock::Received().size(), static_cast<size_t>(SystemClock::kKeep));
}

}  // namespace
