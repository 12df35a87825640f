/*
 * Exercises the simulated controller over real loopback TCP. SetUp starts one controller with two
 * print modes and a media width. Each test connects to a port relative to port_base(): the base
 * port for print data, base+1 for status and base+2 for the boot link. status_request and frame
 * build the wire formats the tests send, and Fd closes each socket when it leaves scope, even
 * after a failed ASSERT. The controller records what it sees, and the tests read that back through
 * its accessors after waiting, with a five-second limit, for the expected count.
 */
#include "tools/simpeers/sim_controller.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

struct Fd {
    int fd = -1;
    ~Fd() { sim::close_fd(fd); }
};

// Sends one code byte, then reads a two-byte length decoded by get_u16 and that many body bytes; a
// failed length read returns an empty vector, which looks the same as an empty reply.
std::vector<uint8_t> status_request(int fd, uint8_t code) {
    EXPECT_TRUE(sim::send_all(fd, &code, 1));
    uint8_t len[2];
    if (!sim::recv_all(fd, len, 2)) return {};
    std::vector<uint8_t> body(sim::get_u16(len));
    if (!body.empty()) {
        EXPECT_TRUE(sim::recv_all(fd, body.data(), body.size()));
    }
    return body;
}

// Appends 'X', the frame letter and a one-byte payload length, then the payload; the length byte
// truncates, so payloads must stay under 256 bytes.
void frame(std::vector<uint8_t>& out, char letter, std::vector<uint8_t> payload) {
    out.push_back('X');
    out.push_back(uint8_t(letter));
    out.push_back(uint8_t(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
}

class SimControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::SimController::Options o;
        // Mode A keeps the record defaults; B differs in xres, which the status test finds in the
        // second record.
        sim::PrintModeRecord a;
        a.letter = 'A';
        a.name = "Fast";
        sim::PrintModeRecord b;
        b.letter = 'B';
        b.name = "Fine";
        b.xres = 1200;
        o.modes = {a, b};
        o.info.media_width_mm = 1600;
        ctl = std::make_unique<sim::SimController>(o);
        ASSERT_TRUE(ctl->start());
    }
    std::unique_ptr<sim::SimController> ctl;
};

TEST_F(SimControllerTest, StatusPortAnswersEveryCode) {
    Fd s{sim::connect_tcp("127.0.0.1", uint16_t(ctl->port_base() + 1))};
    ASSERT_GE(s.fd, 0);
    auto modes = status_request(s.fd, 5);
    // The reply holds two mode records of 52 bytes each: the second starts at offset 52, and its
    // u16 at offset 40 holds B's xres of 1200.
    ASSERT_EQ(modes.size(), 104u);
    EXPECT_EQ(modes[0], 'A');
    EXPECT_EQ(modes[52], 'B');
    EXPECT_EQ(sim::get_u16(&modes[52 + 40]), 1200);
    EXPECT_EQ(status_request(s.fd, 6), (std::vector<uint8_t>{'J', 'U', 'Y'}));
    auto info = status_request(s.fd, 7);
    ASSERT_EQ(info.size(), 256u);
    // The info reply is 256 bytes, and its u16 at offset 130 carries the media_width_mm set in
    // SetUp.
    EXPECT_EQ(sim::get_u16(&info[130]), 1600);
    ctl->setPrinterState(9);
    EXPECT_EQ(status_request(s.fd, 1).at(0), 9);
    EXPECT_TRUE(status_request(s.fd, 42).empty());
    // statusRequests(1) counts only code-1 requests, and this socket sent exactly one.
    EXPECT_EQ(ctl->statusRequests(1), 1);
}

TEST_F(SimControllerTest, BootLinkGetsRecordsOnChange) {
    Fd c{sim::connect_tcp("127.0.0.1", uint16_t(ctl->port_base() + 2))};
    ASSERT_GE(c.fd, 0);
    uint8_t fields[32] = {};
    // The 32-byte opening is a 16-byte word field followed by a 16-byte version field, both
    // zero-padded.
    std::memcpy(fields, "vn_connect", 10);
    std::memcpy(fields + 16, "4.5.7", 5);
    ASSERT_TRUE(sim::send_all(c.fd, fields, 32));
    uint8_t rec[256];
    ASSERT_TRUE(sim::recv_all(c.fd, rec, 256));
    // Byte 129 of each 256-byte record follows the controller's toggle: it is 0 at connect and 1
    // after flipToggle pushes a fresh record unasked.
    EXPECT_EQ(rec[129], 0);
    // Waiting for the registration keeps bootVersion from being read before the controller has
    // stored the version.
    ASSERT_TRUE(ctl->waitBootConnections(1, 5s));
    EXPECT_EQ(ctl->bootVersion(), "4.5.7");
    ctl->flipToggle();
    ASSERT_TRUE(sim::recv_all(c.fd, rec, 256));
    EXPECT_EQ(rec[129], 1);
}

TEST_F(SimControllerTest, RelayedCommandsAreRecorded) {
    Fd c{sim::connect_tcp("127.0.0.1", uint16_t(ctl->port_base() + 2))};
    uint8_t field[16] = {};
    std::memcpy(field, "set_date", 8);
    // Each command is a 16-byte zero-padded word answered by one byte; set_date then takes 16
    // parameter bytes and answers again, here with 1.
    ASSERT_TRUE(sim::send_all(c.fd, field, 16));
    uint8_t b = 0;
    ASSERT_TRUE(sim::recv_all(c.fd, &b, 1));
    uint8_t when[16] = {0xEA, 0x07};
    ASSERT_TRUE(sim::send_all(c.fd, when, 16));
    ASSERT_TRUE(sim::recv_all(c.fd, &b, 1));
    EXPECT_EQ(b, 1);
    std::memset(field, 0, 16);
    std::memcpy(field, "localxyz", 8);
    ASSERT_TRUE(sim::send_all(c.fd, field, 16));
    ASSERT_TRUE(sim::recv_all(c.fd, &b, 1));
    // Commands come back in arrival order, each stored with its parameter block.
    ASSERT_TRUE(ctl->waitCommands(2, 5s));
    auto cmds = ctl->commands();
    EXPECT_EQ(cmds[0].word, "set_date");
    EXPECT_EQ(cmds[0].params.size(), 16u);
    EXPECT_EQ(cmds[1].word, "localxyz");
}

TEST_F(SimControllerTest, DataPortChecksAnswerAndRebuildsRaster) {
    // One session answers the challenge with the default key and one with a wrong key; both then
    // send the same job frames.
    for (bool good : {true, false}) {
        Fd d{sim::connect_tcp("127.0.0.1", ctl->port_base())};
        uint8_t challenge[32];
        ASSERT_TRUE(sim::recv_all(d.fd, challenge, 32));
        auto ans = sim::challenge_answer(challenge, good ? sim::kDefaultHandshakeKey : "wrong-key-wrong-key-22");
        std::vector<uint8_t> out;
        frame(out, 'A', {ans.begin(), ans.end()});
        frame(out, 'J', {'j', '1', 0});
        // The first two four-byte little-endian fields give the width 3 and the 2 lines checked
        // below.
        frame(out, 'S', {3, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, 0});
        for (uint8_t line = 0; line < 2; ++line) {
            // Each D frame is followed by three raw bytes outside any frame (the line index, then
            // 0xAA and 0x55), which come back as that line's row under key 1.
            frame(out, 'D', {1, 0, 3, 0, 0});
            out.insert(out.end(), {line, 0xAA, 0x55});
            frame(out, 'L', {0});
        }
        frame(out, 'E', {0});
        // The write side is half-closed so the controller reads end of input after the E frame.
        sim::send_all(d.fd, out.data(), out.size());
        ::shutdown(d.fd, SHUT_WR);
    }
    ASSERT_TRUE(ctl->waitPrints(2, 5s));
    auto prints = ctl->prints();
    ASSERT_EQ(prints.size(), 2u);
    // The two sessions can arrive in either order, so they are told apart by the answered flag.
    const auto& ok = prints[0].answered ? prints[0] : prints[1];
    const auto& bad = prints[0].answered ? prints[1] : prints[0];
    EXPECT_FALSE(bad.answered);
    // A wrong answer yields a recorded print with no jobs: the frames after it are not rebuilt.
    EXPECT_TRUE(bad.jobs.empty());
    ASSERT_EQ(ok.jobs.size(), 1u);
    EXPECT_EQ(ok.jobs[0].name, "j1");
    EXPECT_EQ(ok.jobs[0].width, 3);
    EXPECT_EQ(ok.jobs[0].lines, 2);
    ASSERT_EQ(ok.jobs[0].rows.size(), 2u);
    EXPECT_EQ(ok.jobs[0].rows[1].at(1), (std::vector<uint8_t>{1, 0xAA, 0x55}));
    EXPECT_EQ(ok.end, 0);
}

}  // namespace
