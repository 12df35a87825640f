// Status relay, control relay with the server's own update package, and discovery.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "rip_fixture.h"

namespace {

std::vector<uint8_t> U32(uint32_t v) {
    std::vector<uint8_t> b(4);
    sim::put_u32(b.data(), v);
    return b;
}

// An update package with one compressed file entry (kind 7) named `path`.
std::vector<uint8_t> MakePackage(const std::string& path, const std::string& content) {
    uLongf packedSize = compressBound(content.size());
    std::vector<uint8_t> packed(packedSize);
    compress2(packed.data(), &packedSize, reinterpret_cast<const Bytef*>(content.data()), content.size(), 6);
    packed.resize(packedSize);
    std::vector<uint8_t> pkg(packed);
    const uint32_t dir = static_cast<uint32_t>(pkg.size());
    std::vector<uint8_t> entry(516, 0);
    entry[0] = 7;
    sim::put_u32(&entry[4], 0);
    sim::put_u32(&entry[8], static_cast<uint32_t>(packed.size()));
    std::memcpy(&entry[16], path.data(), path.size());
    pkg.insert(pkg.end(), entry.begin(), entry.end());
    std::vector<uint8_t> trailer(128, 0);
    std::memcpy(trailer.data(), "RVQINST", 8);
    sim::put_u32(&trailer[116], dir);
    sim::put_u16(&trailer[124], 1);
    pkg.insert(pkg.end(), trailer.begin(), trailer.end());
    return pkg;
}

std::vector<uint8_t> Join(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST_F(RipTest, StatusRequestsAreRelayedOrAnsweredHere) {
    controller_->setPrinterState(9);
    bool ok = false;
    auto status = rip_->status(1, &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(status.size(), 64u);
    EXPECT_EQ(status[0], 8);  // printing, shown as ready

    auto letters = rip_->status(6, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(std::string(letters.begin(), letters.end()), "NUOCIT");
    EXPECT_EQ(controller_->statusRequests(6), 0);

    auto info = rip_->status(4, &ok);
    EXPECT_EQ(std::string(info.begin(), info.end()), "Sim controller");

    std::vector<uint8_t> big(70000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    controller_->setStatusReply(3, big);
    EXPECT_EQ(rip_->status(3, &ok), big);
    EXPECT_TRUE(ok);

    // An empty status reply reaches the RIP as length 0 (nothing is written into it).
    controller_->setStatusReply(1, {});
    status = rip_->status(1, &ok);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(status.empty());
    EXPECT_TRUE(ctx_.HasLog("StatusPort: xrq=1, reply_len=0"));
    EXPECT_TRUE(ctx_.HasLog("StatusPort connection closed"));
}

TEST_F(RipTest, StatusWithoutControllerGivesLengthZeroAndGoesOn) {
    controller_->stop();
    // One connection, several requests: the connection survives the missing replies.
    int fd = sim::connect_tcp("127.0.0.1", static_cast<uint16_t>(status_.LocalPort()));
    ASSERT_GE(fd, 0);
    for (uint8_t code : {1, 3, 6}) {
        ASSERT_TRUE(sim::send_all(fd, &code, 1));
        const size_t width = code == 3 ? 4 : 2;
        uint8_t len[4] = {};
        ASSERT_TRUE(sim::recv_all(fd, len, width)) << int(code);
        const uint32_t n = width == 4 ? sim::get_u32(len) : sim::get_u16(len);
        if (code == 6) {
            ASSERT_EQ(n, 6u);
            char text[6];
            ASSERT_TRUE(sim::recv_all(fd, text, 6));
            EXPECT_EQ(std::string(text, 6), "NUOCIT");
        } else {
            EXPECT_EQ(n, 0u) << int(code);
        }
    }
    sim::close_fd(fd);
}

// Garbage on the status port: each run of bad request codes is one log line with its count,
// not a line per byte; the known requests between them are logged as before.
TEST_F(RipTest, RunsOfBadStatusRequestsAreLoggedOnceWithTheirCount) {
    controller_->stop();  // every relayed request is answered with length 0 at once
    int fd = sim::connect_tcp("127.0.0.1", static_cast<uint16_t>(status_.LocalPort()));
    ASSERT_GE(fd, 0);
    const timeval limit{30, 0};
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    std::vector<uint8_t> sent(20000, 0xFF);
    sent.push_back(1);
    sent.insert(sent.end(), 300, 0);
    sent.insert(sent.end(), 200, 0x80);
    ASSERT_TRUE(sim::send_all(fd, sent.data(), sent.size()));
    std::vector<uint8_t> replies(2 * sent.size());
    ASSERT_TRUE(sim::recv_all(fd, replies.data(), replies.size()));
    sim::close_fd(fd);
    for (int i = 0; i < 1000 && !ctx_.HasLog("StatusPort connection closed"); ++i) ::usleep(10000);
    ASSERT_TRUE(ctx_.HasLog("StatusPort connection closed"));
    std::vector<std::string> lines;
    for (const auto& l : ctx_.Logs())
        if (l.rfind("StatusPort: ", 0) == 0) lines.push_back(l);
    EXPECT_EQ(lines, (std::vector<std::string>{"StatusPort: 20000 bad requests (first xrq=255)",
                                               "StatusPort: xrq=1, reply_len=0",
                                               "StatusPort: 500 bad requests (first xrq=0)"}));
}

TEST_F(RipTest, ControlCommandsAreRelayedToTheController) {
    EXPECT_EQ(rip_->control("localXYZ", {}), std::vector<uint8_t>{1});
    EXPECT_EQ(rip_->control("something", {}), std::vector<uint8_t>{1});

    std::vector<uint8_t> name(64, 0);
    std::memcpy(name.data(), "file.bin", 8);
    const std::vector<uint8_t> body = {1, 2, 3, 4, 5};
    EXPECT_EQ(rip_->control("copyfile", Join(Join(name, U32(5)), body), 2), (std::vector<uint8_t>{1, 1}));

    std::vector<uint8_t> date(16, 0);
    const uint16_t fields[8] = {2026, 12, 6, 12, 15, 30, 45, 0};
    for (int i = 0; i < 8; ++i) sim::put_u16(&date[i * 2], fields[i]);
    ctx_.embedded = true;
    EXPECT_EQ(rip_->control("set_date", date, 2), (std::vector<uint8_t>{1, 1}));

    std::vector<uint8_t> firmware(200000, 0xA5);
    EXPECT_EQ(rip_->control("fw_update", Join(U32(200000), firmware), 2), std::vector<uint8_t>{1});

    ASSERT_TRUE(controller_->waitCommands(5, std::chrono::seconds(20)));
    const auto cmds = controller_->commands();
    ASSERT_EQ(cmds.size(), 5u);
    EXPECT_EQ(cmds[0].word, "localXYZ");
    EXPECT_EQ(cmds[2].word, "copyfile");
    EXPECT_EQ(cmds[2].params, Join(Join(name, U32(5)), body));
    EXPECT_EQ(cmds[3].word, "set_date");
    EXPECT_EQ(cmds[3].params, date);
    EXPECT_EQ(cmds[4].word, "fw_update");
    EXPECT_EQ(cmds[4].params, Join(U32(200000), firmware));

    const auto clocks = ctx_.Clocks();
    ASSERT_EQ(clocks.size(), 1u);
    EXPECT_EQ(clocks[0].year, 2026);
    EXPECT_EQ(clocks[0].minute, 30);
}

TEST_F(RipTest, UpdatePackageStoredOnlyWhenItPassesItsChecks) {
    const std::filesystem::path path = ctx_.updatePath;
    // Not a package (an empty one included): refused, nothing stored, the program goes on.
    for (const std::vector<uint8_t>& bad :
         {std::vector<uint8_t>{}, std::vector<uint8_t>(300, 7), MakePackage("../../etc/evil", "x")}) {
        EXPECT_EQ(rip_->control("vn_update", Join(U32(static_cast<uint32_t>(bad.size())), bad)),
                  std::vector<uint8_t>{0});
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    // Above the size limit: refused before any byte is read.
    EXPECT_EQ(rip_->control("vn_update", U32(ControlChannel::kMaxUpdatePackageBytes + 1)),
              std::vector<uint8_t>{0});
    // Cut short: neither stored nor answered.
    EXPECT_TRUE(rip_->control("vn_update", Join(U32(1000), std::vector<uint8_t>(10, 1)), 1, true).empty());
    EXPECT_TRUE(ctx_.UiEnds().empty());
    EXPECT_FALSE(std::filesystem::exists(path));

    const auto pkg = MakePackage("bin\\varnolt", "new program");
    // Not committed by the write filter: a power loss would lose it, so the RIP is not told it
    // is stored, and the program goes on.
    // Each one tried again at once is taken and tried as the first was (none refused as another
    // package being taken).
    ctx_.commitFails = true;
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(rip_->control("vn_update", Join(U32(static_cast<uint32_t>(pkg.size())), pkg)),
                  std::vector<uint8_t>{0});
    EXPECT_EQ(ctx_.Commits().size(), 10u);
    EXPECT_FALSE(ctx_.HasLog("vn_update: refused, another update package is being taken"));
    EXPECT_TRUE(ctx_.UiEnds().empty());
    EXPECT_FALSE(std::filesystem::exists(path));
    ctx_.commitFails = false;

    EXPECT_EQ(rip_->control("vn_update", Join(U32(static_cast<uint32_t>(pkg.size())), pkg)),
              std::vector<uint8_t>{1});
    // The update's connection has ended; the next RIP's command is answered.
    EXPECT_EQ(rip_->control("local", {}), std::vector<uint8_t>{1});
    // The package's session asks the program's end just after its answer, beside that command.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         ctx_.UiEnds().empty() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(std::filesystem::exists(path));
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> stored((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(stored, pkg);
    EXPECT_EQ(ctx_.UiEnds(), std::vector<int>{rip::kUiEndUpdatePackage});
    EXPECT_EQ(ctx_.Commits(), std::vector<std::string>(11, path.string()));
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".part"));
}

namespace {

// A control-port client of the test's own: every read bounded in time.
class ControlClient {
  public:
    explicit ControlClient(int port) : fd_(sim::connect_tcp("127.0.0.1", static_cast<uint16_t>(port))) {
        timeval tv{20, 0};
        if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    ~ControlClient() { sim::close_fd(fd_); }
    bool ok() const { return fd_ >= 0; }
    bool Send(const std::vector<uint8_t>& bytes) { return sim::send_all(fd_, bytes.data(), bytes.size()); }
    // The start of "vn_update": the command field and the package's length.
    bool BeginUpdate(uint32_t length) { return Begin("vn_update", length); }
    // A command field, and a length when the command takes one (fw_update, vn_update).
    bool Begin(const std::string& word, std::optional<uint32_t> length = std::nullopt) {
        std::vector<uint8_t> field(16, 0);
        std::memcpy(field.data(), word.data(), std::min<size_t>(word.size(), 15));
        return Send(length ? Join(field, U32(*length)) : field);
    }
    // The answer byte, or -1 when the connection ended without one.
    int Answer() {
        uint8_t b = 0;
        return sim::recv_all(fd_, &b, 1) ? b : -1;
    }

  private:
    int fd_ = -1;
};

std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

// The upload files beside the package.
std::vector<std::filesystem::path> PartFiles(const std::filesystem::path& package) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(package.parent_path(), ec))
        if (e.path().extension() == ".part") out.push_back(e.path());
    return out;
}

// A package with content that does not compress away, so it is large enough to send in parts.
std::vector<uint8_t> BigPackage(const std::string& path, uint32_t seed) {
    std::string content(1u << 20, '\0');
    for (char& c : content) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 24);
    }
    return MakePackage(path, content);
}

}  // namespace

// Sessions outlive a boot cycle: one begun before the control port closed and listened again,
// one begun after, upload at once. The first holds the update; the second is refused and said
// in the log; the package stored is the first one exactly as it was sent.
TEST_F(RipTest, TwoSessionsUploadingAtOnceStoreOnePackageWhole) {
    const std::filesystem::path path = ctx_.updatePath;
    const auto a = BigPackage("bin\\varnolt", 1), b = BigPackage("bin\\varnolt", 2);
    ControlClient first(control_.LocalPort());
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(first.BeginUpdate(static_cast<uint32_t>(a.size())));
    const size_t half = a.size() / 2;
    ASSERT_TRUE(first.Send(std::vector<uint8_t>(a.begin(), a.begin() + half)));
    // The first upload is under way once its file has bytes.
    bool writing = false;
    for (int i = 0; i < 2000 && !writing; ++i) {
        for (const auto& f : PartFiles(path)) writing = writing || std::filesystem::file_size(f) > 0;
        if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(writing);

    control_.Disconnect();  // the end of a boot cycle, and the next one's port
    ASSERT_TRUE(control_.Listen("rip-control", 0, true, false, false));
    ControlClient second(control_.LocalPort());
    ASSERT_TRUE(second.ok());
    ASSERT_TRUE(second.BeginUpdate(static_cast<uint32_t>(b.size())));
    (void)second.Send(b);  // a refusal may come before all of it is taken
    EXPECT_EQ(second.Answer(), 0);
    EXPECT_TRUE(ctx_.HasLog("vn_update: refused, another update package is being taken"));

    ASSERT_TRUE(first.Send(std::vector<uint8_t>(a.begin() + half, a.end())));
    EXPECT_EQ(first.Answer(), 1);
    EXPECT_EQ(ReadFile(path), a);
    EXPECT_EQ(ctx_.UiEnds(), std::vector<int>{rip::kUiEndUpdatePackage});
    EXPECT_TRUE(PartFiles(path).empty());

    // Stored and the program ending to install it: a later package does not replace it.
    ControlClient third(control_.LocalPort());
    ASSERT_TRUE(third.BeginUpdate(static_cast<uint32_t>(b.size())));
    (void)third.Send(b);
    EXPECT_EQ(third.Answer(), 0);
    EXPECT_EQ(ReadFile(path), a);
}

// An upload that ends in the middle gives the update up to the next one; the files of uploads
// a stop cut short (the old fixed name too) neither block it nor stay.
TEST_F(RipTest, UploadCutShortOrLeftByAStopDoesNotBlockTheNext) {
    const std::filesystem::path path = ctx_.updatePath;
    std::filesystem::create_directories(path.parent_path());
    for (const char* stray : {"fw_update.pkg.part", "fw_update.pkg.k3J9xq.part"})
        std::ofstream(path.parent_path() / stray) << "half a package";
    std::ofstream(path.parent_path() / "other.part") << "not ours";
    const auto pkg = BigPackage("bin\\varnolt", 3);
    {
        ControlClient cut(control_.LocalPort());
        ASSERT_TRUE(cut.BeginUpdate(static_cast<uint32_t>(pkg.size())));
        ASSERT_TRUE(cut.Send(std::vector<uint8_t>(pkg.begin(), pkg.begin() + 1000)));
    }  // the RIP goes away mid-upload
    // Once the cut session has given its upload up, the next package is taken.
    for (int i = 0; i < 2000 && !ctx_.HasLog("vn_update: package not received whole"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ControlClient next(control_.LocalPort());
    ASSERT_TRUE(next.BeginUpdate(static_cast<uint32_t>(pkg.size())));
    ASSERT_TRUE(next.Send(pkg));
    EXPECT_EQ(next.Answer(), 1);
    EXPECT_EQ(ReadFile(path), pkg);
    EXPECT_EQ(PartFiles(path), std::vector<std::filesystem::path>{path.parent_path() / "other.part"});
}

// A RIP that announces a large package and then sends nothing loses the update once no byte
// came for a command's time, not after the time the whole length would take: meanwhile another
// RIP's package is refused at once, afterwards it is taken.
TEST_F(RipTest, AnUploadThatStopsSendingGivesThePortAndTheUpdateUp) {
    ctx_.timeouts.commandMs = 300;
    ControlClient silent(control_.LocalPort());
    ASSERT_TRUE(silent.BeginUpdate(ControlChannel::kMaxUpdatePackageBytes));
    // Its upload is under way once its file exists.
    for (int i = 0; i < 2000 && PartFiles(ctx_.updatePath).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(PartFiles(ctx_.updatePath).empty());
    const auto pkg = MakePackage("bin\\varnolt", "new program");
    {
        ControlClient early(control_.LocalPort());
        ASSERT_TRUE(early.BeginUpdate(static_cast<uint32_t>(pkg.size())));
        EXPECT_EQ(early.Answer(), 0);
    }
    EXPECT_EQ(silent.Answer(), -1);
    ControlClient next(control_.LocalPort());
    ASSERT_TRUE(next.BeginUpdate(static_cast<uint32_t>(pkg.size())));
    ASSERT_TRUE(next.Send(pkg));
    EXPECT_EQ(next.Answer(), 1);
    EXPECT_EQ(ReadFile(ctx_.updatePath), pkg);
}

// A RIP that trickles the data of a relayed firmware block announced at 0xFFFF0000 bytes, or
// of its own update package, each piece well within a command's time but far below the
// minimum average rate: another RIP's command is answered meanwhile, and the trickler loses
// its connection (and the update) once the grace has passed, so the next package is taken.
TEST_F(RipTest, ATricklingRipGivesThePortUp) {
    // A grace of 1.5 s; 256 KB/s at least; a piece of 64 KiB may take 1.76 s.
    ctx_.timeouts.commandMs = 1500;
    ctx_.timeouts.minBytesPerMs = 256;
    const auto pkg = MakePackage("bin\\varnolt", "new program");
    for (const auto& [word, announced] : {std::pair<std::string, uint32_t>{"fw_update", 0xFFFF0000u},
                                          {"vn_update", ControlChannel::kMaxUpdatePackageBytes}}) {
        ControlClient trickler(control_.LocalPort());
        ASSERT_TRUE(trickler.Begin(word, announced)) << word;
        std::atomic<bool> done{false};
        std::atomic<int> pieces{0};
        std::thread trickle([&] {  // a whole piece every second: 64 KB/s
            const std::vector<uint8_t> piece(ControlChannel::kChunkSize, 0x5A);
            while (!done && trickler.Send(piece)) {
                ++pieces;
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
        });
        ControlClient other(control_.LocalPort());
        ASSERT_TRUE(other.Begin("local"));
        EXPECT_EQ(other.Answer(), 1) << word << " after " << pieces << " pieces";
        EXPECT_EQ(trickler.Answer(), -1) << word;
        done = true;
        trickle.join();
    }
    ControlClient next(control_.LocalPort());
    ASSERT_TRUE(next.BeginUpdate(static_cast<uint32_t>(pkg.size())));
    ASSERT_TRUE(next.Send(pkg));
    EXPECT_EQ(next.Answer(), 1);
    EXPECT_EQ(ReadFile(ctx_.updatePath), pkg);
    EXPECT_TRUE(ctx_.HasLogPrefix("ControlPort: command data too slow"));
}

// A refused upload (one announced beyond the largest package, or once a package is stored) is
// answered 0 and closed while the RIP is still sending: nothing of what it announced is read, so
// the connection is gone within the linger, whatever its length; a RIP that reads as it sends
// has the answer.
TEST_F(RipTest, ARefusedUploadIsAnsweredAndClosedWithoutBeingRead) {
    const auto pkg = MakePackage("bin\\varnolt", "new program");
    for (const bool stored : {false, true}) {
        if (stored)
            ASSERT_EQ(rip_->control("vn_update", Join(U32(static_cast<uint32_t>(pkg.size())), pkg)),
                      std::vector<uint8_t>{1});
        const uint32_t announced = stored ? 16u << 20 : 0xFFFFFFFFu;
        ControlClient rip(control_.LocalPort());
        ASSERT_TRUE(rip.BeginUpdate(announced));
        // Sends at about 1 MB/s, far more than the sockets buffer over the test's time, until
        // the connection fails.
        std::atomic<bool> done{false}, failed{false};
        std::thread sender([&] {
            const std::vector<uint8_t> piece(16384, 0xC3);
            while (!done) {
                if (!rip.Send(piece)) {
                    failed = true;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(16));
            }
        });
        EXPECT_EQ(rip.Answer(), 0) << stored;
        EXPECT_EQ(rip.Answer(), -1) << stored;  // then the end, nothing more
        // The sender hears of the close within seconds, not once its announced length is sent.
        for (int i = 0; i < 100 && !failed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        done = true;
        sender.join();
        EXPECT_TRUE(failed) << stored;
    }
    EXPECT_EQ(ReadFile(ctx_.updatePath), pkg);
}

TEST_F(RipTest, DiscoveryAnswersWithTheRipFacingAddress) {
    auto reply = rip_->discover();
    ASSERT_EQ(reply.size(), 64u);
    EXPECT_STREQ(reinterpret_cast<const char*>(reply.data()), "TARnaby");
    EXPECT_STREQ(reinterpret_cast<const char*>(reply.data() + 8), "HereIM");
    EXPECT_EQ(reply[15], 0x5A);
    EXPECT_EQ(reply[16], 0);  // the controller info was not read yet

    ctx_.SetRipAddress("192.168.100.7");
    reply = rip_->discover();
    ASSERT_EQ(reply.size(), 64u);
    EXPECT_STREQ(reinterpret_cast<const char*>(reply.data() + 16), "192.168.100.7");
    EXPECT_EQ(reply[17 + 13], 17 + 13);  // bytes after the terminator as received

    // Another word is not answered: the first reply on this socket is the one to the later request.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(responder_.LocalPort()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    uint8_t req[64] = {};
    std::memcpy(req, "TARnaby", 8);
    std::memcpy(req + 8, "WhoAmI", 7);
    req[15] = 1;
    ASSERT_EQ(::sendto(fd, req, 64, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 64);
    std::memcpy(req + 8, "WhoRU\0\0", 7);
    req[15] = 2;
    ASSERT_EQ(::sendto(fd, req, 64, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 64);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    uint8_t got[64];
    ASSERT_EQ(::recv(fd, got, sizeof got, 0), 64);
    EXPECT_EQ(got[15], 2);
    ::close(fd);
}
