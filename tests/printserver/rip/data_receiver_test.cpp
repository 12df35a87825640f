// The job data port: jobs stored end to end, automatic commands, work requests, pass-through,
// and every way a stream can fail.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>

#include "printserver/jobstore/image_job.h"
#include "printserver/jobstore/maintenance.h"
#include "printserver/jobstore/queue_file.h"
#include "printserver/jobstore/store_paths.h"
#include "rip_fixture.h"

namespace {

std::string SourceName(QueueDbase& q, int i) {
    std::lock_guard<QueueDbase> lock(q);
    return std::string(q.Entry(i)->Name());
}

std::vector<Posted> ImageCommands(TestContext& ctx) {
    std::vector<Posted> out;
    for (const auto& p : ctx.Posts())
        if (p.command != rip::kIdQueuesChanged) out.push_back(p);
    return out;
}

}  // namespace

TEST_F(RipTest, JobLandsInSourceQueueWithFilesIndexAndPreview) {
    sim::JobSpec order = JobOrder("landing", 70, 12);
    order.preview_w = 10;
    order.preview_h = 6;
    order.drop_trailing_zeros = true;
    order.blank_every = 4;
    order.channels = 0x8B;
    order.text = "hello";
    order.copies = 3;
    order.origin = std::array<int32_t, 2>{5, 7};
    order.repeat = std::array<int32_t, 4>{100, 200, 3, 4};
    const auto sent = rip_->sendJob(order);
    ASSERT_TRUE(sent);

    ASSERT_EQ(ctx_.source->Count(), 1);
    EXPECT_EQ(ctx_.receiving.Count(), 0);
    const std::string name = SourceName(*ctx_.source, 0);
    for (const auto& [folder, ext] :
         {std::pair{kStoreData, ".data"}, {kStoreData, ".index"}, {kStoreSource, ".image"}})
        EXPECT_TRUE(std::filesystem::exists(StoreFile(folder, name, ext))) << folder << ext;

    ImageJob job(name.c_str());
    EXPECT_EQ(job.state, kJobComplete);
    EXPECT_STREQ(job.header.name, "landing");
    EXPECT_STREQ(job.header.text, "hello");
    EXPECT_EQ(job.header.width, 70);
    EXPECT_EQ(job.header.height, 12);
    EXPECT_EQ(job.header.copies, 3);
    EXPECT_EQ(job.header.originX, 5);
    EXPECT_EQ(job.header.originY, 7);
    EXPECT_EQ(job.header.repeatLength, 200);
    EXPECT_EQ(job.header.stepY, 4);
    EXPECT_EQ(job.header.previewWidth, 10);
    EXPECT_EQ(job.preview, sent->preview);

    ASSERT_TRUE(job.OpenForPrint(nullptr, 0));
    const int32_t bpl = sent->bytes_per_line;
    ASSERT_EQ(job.bytesPerLine, bpl);
    for (int y = 0; y < order.height; ++y) {
        const ChannelLines got = job.ReadLine(y, 0, y % kLineSlots);
        for (int c = 0; c < kLineChannels; ++c) {
            ASSERT_NE(got[c], nullptr);
            auto it = sent->rows[y].find(c);
            if (it == sent->rows[y].end()) {
                EXPECT_EQ(got[c][0], 0) << y << "/" << c;
            } else {
                ASSERT_NE(got[c][0], 0) << y << "/" << c;
                EXPECT_TRUE(std::equal(it->second.begin(), it->second.end(), got[c] + 1)) << y << "/" << c;
            }
        }
    }
    job.CloseFiles();

    const auto posts = ctx_.Posts();
    EXPECT_EQ(std::count_if(posts.begin(), posts.end(), [](const Posted& p) { return p.command == 55; }), 2);
    EXPECT_TRUE(ImageCommands(ctx_).empty());
    ASSERT_EQ(ctx_.Ended().size(), 1u);
    EXPECT_EQ(ctx_.Ended()[0].state, kJobComplete);
}

TEST_F(RipTest, SeveralConnectionsReceiveAtOnce) {
    std::vector<std::thread> senders;
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i)
        senders.emplace_back([&, i] {
            sim::JobSpec order = JobOrder("parallel" + std::to_string(i), 200, 40);
            order.seed = static_cast<uint32_t>(i + 1);
            if (rip_->sendJob(order)) ++ok;
        });
    for (auto& t : senders) t.join();
    EXPECT_EQ(ok.load(), 4);
    EXPECT_EQ(ctx_.source->Count(), 4);
    EXPECT_EQ(ctx_.receiving.Count(), 0);
}

TEST_F(RipTest, EndFlagsPostTheAutomaticCommandByStoredName) {
    const struct {
        uint8_t flags;
        int command;
    } cases[] = {
        {0, 0}, {1, rip::kIdAddImageToLayout}, {2, rip::kIdAddImageToQueue}, {3, rip::kIdAddImageAndPrint}};
    int stored = 0;
    for (const auto& c : cases) {
        ctx_.Clear();
        sim::JobSpec order = JobOrder("auto" + std::to_string(c.flags));
        order.flags = c.flags;
        ASSERT_TRUE(rip_->sendJob(order));
        ++stored;
        ASSERT_EQ(ctx_.source->Count(), stored);
        const auto cmds = ImageCommands(ctx_);
        if (c.command == 0) {
            EXPECT_TRUE(cmds.empty());
            continue;
        }
        ASSERT_EQ(cmds.size(), 1u) << int(c.flags);
        EXPECT_EQ(cmds[0].command, c.command);
        const int32_t index = ctx_.source->IndexOf(cmds[0].storedName);
        EXPECT_EQ(cmds[0].value, index);
        EXPECT_EQ(SourceName(*ctx_.source, index), cmds[0].storedName);
        ImageJob job(cmds[0].storedName.c_str());
        EXPECT_EQ(job.header.endFlags, c.flags);
    }
}

// A data file that cannot grow (a full disk, here a file size limit): the job ends at once with
// the file named, its files are gone, and the server goes on.
TEST_F(RipTest, AFailedDataWriteStopsTheJobAndNamesTheFile) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = 256 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    sim::JobSpec order = JobOrder("full", 4096, 2000);  // about 8 MB of noise
    const auto sent = rip_->sendJob(order);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    EXPECT_FALSE(sent.has_value());
    const auto ended = ctx_.Ended();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].state, kJobError);
    EXPECT_EQ(ended[0].message, "<Error writing data file!>");
    EXPECT_TRUE(ctx_.HasLog("XL: data file write error"));
    EXPECT_TRUE(std::filesystem::is_empty(StoreFolder(kStoreReceiving)));
    EXPECT_EQ(ctx_.source->Count(), 0);
    ASSERT_TRUE(rip_->sendJob(JobOrder("after")));
    EXPECT_EQ(ctx_.source->Count(), 1);
}

// Receptions that fail after their first line stay in the receiving queue with their error,
// but only the latest few, and without their previews.
TEST_F(RipTest, FailedReceptionsKeptAreBounded) {
    ctx_.timeouts.lineMs = 10000;
    const auto stream = Cat({HeaderFrames(64, 4), LineFrame(0, std::vector<uint8_t>(16, 3)), Frame('L', {0}),
                             std::vector<uint8_t>{'Y', 'J', 1, 0}});
    const int runs = DataReceiver::kMaxFailedReceptions + 4;
    for (int i = 0; i < runs; ++i) ASSERT_TRUE(rip_->sendRawAnswered(stream));
    std::lock_guard<QueueDbase> lock(ctx_.receiving);
    EXPECT_EQ(ctx_.receiving.Count(), DataReceiver::kMaxFailedReceptions);
    for (int32_t i = 0; i < ctx_.receiving.Count(); ++i) {
        const QueueEntry* e = ctx_.receiving.Entry(i);
        ASSERT_TRUE(e->job);
        EXPECT_EQ(e->job->state, kJobError);
        EXPECT_TRUE(e->job->preview.empty());
    }
}

TEST_F(RipTest, EndOfDataWaitsWhileTheSourceViewIsBusy) {
    ctx_.busy = true;
    std::thread sender([&] { EXPECT_TRUE(rip_->sendJob(JobOrder("waiting"))); });
    ASSERT_TRUE(ctx_.WaitBusyPolls(3));
    EXPECT_EQ(ctx_.source->Count(), 0);
    EXPECT_EQ(ctx_.receiving.Count(), 1);
    ctx_.busy = false;
    sender.join();
    EXPECT_EQ(ctx_.source->Count(), 1);
    EXPECT_EQ(ctx_.receiving.Count(), 0);
}

// A work request finds the first job in queue order whose name begins with the name sent.
TEST_F(RipTest, WorkRequestFindsAJobByAPrefixOfItsName) {
    ASSERT_TRUE(rip_->sendJob(JobOrder("alpha10")));
    ASSERT_TRUE(rip_->sendJob(JobOrder("alpha1x")));
    ctx_.Clear();
    EXPECT_EQ(rip_->workRequest("alpha2"), 0);
    EXPECT_TRUE(ctx_.HasLog("image file alpha2 is not in current database"));
    EXPECT_EQ(rip_->workRequest("alpha10x"), 0);  // longer than every stored name
    EXPECT_EQ(rip_->workRequest("alpha1"), 1);
    EXPECT_EQ(rip_->workRequest("alpha1x"), 1);
    EXPECT_EQ(rip_->workRequest("alpha1x", "wrong key, 22 bytes..."), -1);
    // A connection that carried only work requests ends normally when the RIP ends it.
    const auto replies =
        rip_->sendRawAnswered(Cat({Frame('W', {'n', 'o'}), Frame('W', {'n', 'o', 'n', 'e'})}));
    EXPECT_EQ(replies, std::vector<uint8_t>({0, 0}));
    EXPECT_FALSE(rip_->lastEndedWithReset());
    const auto cmds = ImageCommands(ctx_);
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0].command, rip::kIdAddImageAndPrint);
    EXPECT_EQ(cmds[0].value, 0);
    EXPECT_EQ(cmds[0].storedName, SourceName(*ctx_.source, 0));
    EXPECT_EQ(cmds[1].value, 1);
    EXPECT_EQ(cmds[1].storedName, SourceName(*ctx_.source, 1));
    // The source queue was left unlocked: another thread can take it.
    std::thread other([&] { std::lock_guard<QueueDbase> lock(*ctx_.source); });
    other.join();
}

// Source.db's save fails at one step: before the rename the job is not kept and the RIP sees a
// reset; from the rename on (the folder's sync failing) the file holds the job, so it is kept
// and the connection ends normally.
TEST_F(RipTest, AJobIsKeptAndEndsNormallyOnceSourceDbsFileHoldsIt) {
    struct FailingOps : QueueFileOps {
        bool rename = false;  // else the folder's sync fails
        bool Rename(const std::string& from, const std::string& to) override {
            return !rename && QueueFileOps::Rename(from, to);
        }
        bool SyncFolder(const std::string& folder) override {
            return rename && QueueFileOps::SyncFolder(folder);
        }
    } ops;
    for (const bool rename : {true, false}) {
        SCOPED_TRACE(rename ? "rename fails" : "folder sync fails");
        ops.rename = rename;
        const int before = ctx_.source->Count();
        set_queue_file_ops(&ops);
        sim::JobSpec order = JobOrder(rename ? "not-kept" : "kept");
        order.flags = 2;
        const bool accepted = rip_->sendJob(order).has_value();
        set_queue_file_ops(nullptr);
        EXPECT_EQ(accepted, !rename);
        EXPECT_EQ(rip_->lastEndedWithReset(), rename);
        EXPECT_EQ(ctx_.source->Count(), before + (rename ? 0 : 1));
    }
}

// Source.db owes at most one print per image: a work request is answered 1 only when it is
// saved there as owed and nothing was owed before; while one is owed (a job's own request, or a
// work request's whose layout is not queued yet), a further one is answered 0 and posts nothing.
TEST_F(RipTest, AWorkRequestIsRefusedWhileOneIsOwed) {
    struct NoRename : QueueFileOps {
        bool Rename(const std::string&, const std::string&) override { return false; }
    } ops;
    sim::JobSpec order = JobOrder("owed");
    order.flags = 2;  // the job's end asks for a print
    ASSERT_TRUE(rip_->sendJob(order));
    ASSERT_TRUE(rip_->sendJob(JobOrder("plain")));
    const std::string owedName = SourceName(*ctx_.source, 0);
    const std::string plainName = SourceName(*ctx_.source, 1);
    const JobQueues queues{.source = ctx_.source.get()};
    ctx_.Clear();

    EXPECT_EQ(rip_->workRequest("owed"), 0);
    EXPECT_TRUE(ctx_.HasLog("image file owed still has a layout to be queued; not printed again"));
    set_queue_file_ops(&ops);
    EXPECT_EQ(rip_->workRequest("plain"), 0);  // not saved: nothing owed
    set_queue_file_ops(nullptr);
    EXPECT_EQ(ctx_.source->Entry(1)->PendingCommand(), 0);
    EXPECT_EQ(rip_->workRequest("plain"), 1);
    const uint64_t mark = ctx_.source->Entry(1)->RequestMark();
    EXPECT_NE(mark, 0u);
    EXPECT_EQ(rip_->workRequest("plain"), 0);
    EXPECT_EQ(ctx_.source->Entry(1)->RequestMark(), mark);

    // Once the panel has queued the layouts, each image takes a request again.
    SettleImageCommand(queues, owedName, ctx_.source->Entry(0)->RequestMark());
    SettleImageCommand(queues, plainName, mark);
    EXPECT_EQ(rip_->workRequest("plain"), 1);
    EXPECT_EQ(rip_->workRequest("owed"), 1);
    EXPECT_NE(ctx_.source->Entry(1)->RequestMark(), mark);
    const auto cmds = ImageCommands(ctx_);
    ASSERT_EQ(cmds.size(), 3u);
    EXPECT_EQ(cmds[0].storedName, plainName);
    EXPECT_EQ(cmds[1].storedName, plainName);
    EXPECT_EQ(cmds[2].storedName, owedName);
}

// A RIP may send its answer again, before the lines and between a line's data and its end: the
// connection goes on with the line it was receiving (it used to wait for ever for another line
// buffer, or store the line without its data).
TEST_F(RipTest, RepeatedAnswerKeepsTheLineBeingReceived) {
    const int fd = sim::connect_tcp("127.0.0.1", static_cast<uint16_t>(data_.LocalPort()));
    ASSERT_GE(fd, 0);
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    uint8_t challenge[DataReceiver::kChallengeSize];
    ASSERT_TRUE(sim::recv_all(fd, challenge, sizeof challenge));
    const auto a = sim::challenge_answer(challenge, sim::kDefaultHandshakeKey);
    const auto answer = Frame('A', {a.begin(), a.end()});
    const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const auto stream =
        Cat({answer, answer, HeaderFrames(64, 2), LineFrame(0, bytes), answer, Frame('L', {0}),
             LineFrame(1, bytes), Frame('L', {0}), answer, Frame('E', {0, 0})});
    ASSERT_TRUE(sim::send_all(fd, stream.data(), stream.size()));
    ::shutdown(fd, SHUT_WR);
    uint8_t sink[64];
    ssize_t n;
    while ((n = ::recv(fd, sink, sizeof sink, 0)) > 0) {
    }
    const bool closed = n == 0;
    ::close(fd);
    ASSERT_TRUE(closed) << "the server did not end the connection";
    ASSERT_EQ(ctx_.source->Count(), 1);
    ImageJob job(SourceName(*ctx_.source, 0).c_str());
    ASSERT_TRUE(job.OpenForPrint(nullptr, 0));
    for (int y = 0; y < 2; ++y) {
        const ChannelLines got = job.ReadLine(y, 0, y);
        ASSERT_NE(got[y][0], 0) << y;
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), got[y] + 1)) << y;
    }
}

TEST_F(RipTest, HeaderFramesBoundedAndShortLinesZeroFilled) {
    // 'J' keeps 120 characters; N = 0 is read as 1 and eats the next byte; a short 'D' leaves
    // zeros; a second 'D' of the same channel in a line replaces the first.
    std::vector<uint8_t> longName(200, 'n');
    std::vector<uint8_t> first(16, 0xFF), second(5, 0x11);
    const auto stream = Cat({Frame('J', longName),
                             HeaderFrames(64, 1),
                             Frame('J', std::vector<uint8_t>(200, 'n')),
                             {'X', 'K', 0, 'Z'},  // ignored letter with N = 0: 'Z' is its payload
                             LineFrame(0, first),
                             LineFrame(0, second),
                             Frame('L', {0}),
                             Frame('E', {0, 0})});
    // HeaderFrames renamed the job "test"; the last 'J' sets the long name again.
    ASSERT_TRUE(rip_->sendRawAnswered(stream));
    ASSERT_EQ(ctx_.source->Count(), 1);
    ImageJob job(SourceName(*ctx_.source, 0).c_str());
    EXPECT_EQ(std::string(job.header.name), std::string(120, 'n'));
    ASSERT_TRUE(job.OpenForPrint(nullptr, 0));
    const ChannelLines got = job.ReadLine(0, 0, 0);
    std::vector<uint8_t> want(16, 0);
    std::fill_n(want.begin(), 5, 0x11);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got[0] + 1));
}

// Lines are stored by a coder thread while the next ones arrive: every line keeps its own
// bytes and zeros after a short 'D' (whatever a line before it left in the buffers), and a
// frame between lines changes the job only after the lines before it are stored.
TEST_F(RipTest, LinesStoredBehindTheReceptionKeepTheirBytesAndOrder) {
    constexpr int kLines = 23;
    std::vector<std::vector<uint8_t>> parts = {HeaderFrames(64, kLines)};
    std::vector<std::vector<uint8_t>> want;
    for (int y = 0; y < kLines; ++y) {
        // Lengths go up and down, so a short line follows longer ones in every buffer.
        const size_t n = static_cast<size_t>((y * 7) % 17);
        std::vector<uint8_t> data(n);
        for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(y * 31 + i + 1);
        std::vector<uint8_t> line(16, 0);
        std::copy(data.begin(), data.end(), line.begin());
        want.push_back(line);
        parts.push_back(LineFrame(0, data));
        if (y % 5 == 0) parts.push_back(LineFrame(3, std::vector<uint8_t>(16, static_cast<uint8_t>(y))));
        // Lines far longer than the job's: read whole, the line's own bytes stored.
        if (y % 9 == 4) {
            std::vector<uint8_t> longer(70000 + y, 0xEE);
            std::fill_n(longer.begin(), 16, static_cast<uint8_t>(y + 100));
            parts.push_back(LineFrame(5, longer));
        }
        parts.push_back(Frame('L', {0}));
        if (y == 11) parts.push_back(Frame('C', {'m', 'i', 'd'}));
    }
    parts.push_back(Frame('E', {0, 0}));
    std::vector<uint8_t> stream;
    for (const auto& p : parts) stream.insert(stream.end(), p.begin(), p.end());
    ASSERT_TRUE(rip_->sendRawAnswered(stream));
    ASSERT_EQ(ctx_.source->Count(), 1);
    ImageJob job(SourceName(*ctx_.source, 0).c_str());
    EXPECT_STREQ(job.header.text, "mid");
    ASSERT_TRUE(job.OpenForPrint(nullptr, 0));
    for (int y = 0; y < kLines; ++y) {
        const ChannelLines got = job.ReadLine(y, 0, 0);
        ASSERT_EQ(got[0][0], 1) << y;
        EXPECT_EQ(std::vector<uint8_t>(got[0] + 1, got[0] + 17), want[static_cast<size_t>(y)])
            << "line " << y;
        EXPECT_EQ(got[3][0], y % 5 == 0 ? 1 : 0) << "line " << y;
        if (y % 5 == 0) EXPECT_EQ(got[3][16], y) << "line " << y;
        EXPECT_EQ(got[5][0], y % 9 == 4 ? 1 : 0) << "line " << y;
        if (y % 9 == 4) {
            EXPECT_EQ(std::vector<uint8_t>(got[5] + 1, got[5] + 17),
                      std::vector<uint8_t>(16, static_cast<uint8_t>(y + 100)))
                << "line " << y;
        }
    }
}

// ---------------------------------------------------------------- stored results

// Streams a real RIP sends that must be stored as the lines say: line 0 of channel 0 holds
// `want` (the rest of the line zero), and the preview has the given size.
struct StoredCase {
    const char* title;
    std::vector<uint8_t> stream;
    int dotsPerPixel;
    std::vector<uint8_t> want;  // bytes per line of the stored line 0, channel 0
    int previewWidth, previewHeight;
};

void PrintTo(const StoredCase& c, std::ostream* os) {
    *os << c.title;
}

class RipStoredTest : public RipTest, public ::testing::WithParamInterface<StoredCase> {};

std::vector<uint8_t> Filled(size_t n, std::initializer_list<std::pair<size_t, uint8_t>> runs) {
    std::vector<uint8_t> v(n, 0);
    size_t at = 0;
    for (auto [count, value] : runs) {
        std::fill_n(v.begin() + static_cast<std::ptrdiff_t>(at), count, value);
        at += count;
    }
    return v;
}

std::vector<StoredCase> StoredCases() {
    using T = RipTest;
    const auto end = [](int lines) {
        std::vector<uint8_t> out;
        for (int i = 0; i < lines; ++i) out = T::Cat({out, T::Frame('L', {0})});
        return T::Cat({out, T::Frame('E', {0, 0})});
    };
    // 64 pixels: 16 bytes at 2 dots per pixel, 32 bytes at 4.
    const auto jsr = [](char letter) {
        std::vector<uint8_t> s(8);
        sim::put_u32(s.data(), 64);
        sim::put_u32(s.data() + 4, 2);
        return T::Cat({T::Frame('J', {'l'}), T::Frame('S', s), T::Frame('R', {0x58, 2, 0x58, 2}),
                       T::Frame('P', {0, 0, static_cast<uint8_t>(letter), 0})});
    };
    return {
        {"longer line cut to the line",
         T::Cat({T::HeaderFrames(64, 2), T::LineFrame(0, std::vector<uint8_t>(40, 7)), end(2)}), 2,
         std::vector<uint8_t>(16, 7), 1000, 31},
        {"letter picks a mode with more dots",
         T::Cat({T::HeaderFrames(64, 2, 'B', 2), T::LineFrame(0, std::vector<uint8_t>(32, 9)), end(2)}), 4,
         std::vector<uint8_t>(32, 9), 1000, 31},
        {"letter only, no dot sizes", T::Cat({jsr('B'), T::LineFrame(0, {1, 2, 3}), end(2)}), 4,
         Filled(32, {{1, 1}, {1, 2}, {1, 3}}), 1000, 31},
        {"padded line past the bytes per line",
         T::Cat({jsr('A'),
                 T::LineFrame(0, T::Cat({std::vector<uint8_t>(16, 5), std::vector<uint8_t>(100, 0)})),
                 end(2)}),
         2, std::vector<uint8_t>(16, 5), 1000, 31},
        {"preview without area is no preview",
         T::Cat({T::HeaderFrames(64, 2), T::Frame('I', {0, 0, 5, 0}), T::LineFrame(0, {4}), end(2)}), 2,
         Filled(16, {{1, 4}}), 1000, 31},
    };
}

TEST_P(RipStoredTest, IsStoredAsTheLinesSay) {
    const StoredCase& c = GetParam();
    ASSERT_TRUE(rip_->sendRawAnswered(c.stream));
    ASSERT_EQ(ctx_.source->Count(), 1) << (ctx_.Ended().empty() ? "" : ctx_.Ended()[0].message);
    ImageJob job(SourceName(*ctx_.source, 0).c_str());
    EXPECT_EQ(job.header.dotsPerPixel, c.dotsPerPixel);
    // The default preview: s = max(width / 1000, height / 5000), each side divided by s.
    EXPECT_EQ(job.header.previewWidth, c.previewWidth);
    EXPECT_EQ(job.header.previewHeight, c.previewHeight);
    ASSERT_TRUE(job.OpenForPrint(nullptr, 0));
    const ChannelLines got = job.ReadLine(0, 0, 0);
    ASSERT_NE(got[0], nullptr);
    EXPECT_EQ(std::vector<uint8_t>(got[0] + 1, got[0] + 1 + c.want.size()), c.want);
}

INSTANTIATE_TEST_SUITE_P(Streams, RipStoredTest, ::testing::ValuesIn(StoredCases()), [](const auto& info) {
    std::string n = info.param.title;
    for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
});

// ---------------------------------------------------------------- failure table

struct FailureCase {
    const char* title;
    std::vector<uint8_t> stream;
    bool answered;    // a right 'A' is sent first
    bool halfClose;   // the RIP closes its side after the stream (else the server's time-out ends it)
    const char* log;  // exact line, or prefix when it ends with '*'
    uint8_t state;
    const char* message;
    int receiving = 0;  // entries left in the receiving queue
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.title;
}

class RipFailureTest : public RipTest, public ::testing::WithParamInterface<FailureCase> {};

std::vector<uint8_t> Bytes(std::initializer_list<int> b) {
    std::vector<uint8_t> v;
    for (int x : b) v.push_back(static_cast<uint8_t>(x));
    return v;
}

std::vector<FailureCase> FailureCases() {
    const auto hdr = RipTest::HeaderFrames(64, 4);
    const auto line =
        RipTest::Cat({RipTest::LineFrame(0, std::vector<uint8_t>(16, 3)), RipTest::Frame('L', {0})});
    std::vector<uint8_t> lines3 = RipTest::Cat({line, line, line});
    return {
        {"closed", RipTest::Frame('J', {'a'}), true, true, "DataReceiver connection closed by RIP", 4,
         "<Job aborted by RIP!>"},
        {"timeout", RipTest::Frame('J', {'a'}), true, false, "DataReceiver read timeout", 4,
         "<RIP connection timeout!>"},
        {"bad marker", Bytes({'Y', 'J', 1, 0}), true, true, "DataReceiver command error", 4,
         "<Command error!>"},
        {"short payload", Bytes({'X', 'J', 'A', 'a', 'b'}), true, true, "DataReceiver read error (*", 4,
         "<Parameter error!>"},
        {"answer length", RipTest::Frame('A', std::vector<uint8_t>(15, 0)), false, true,
         "DataReceiver authentication data len error", 4, "<Parameter error!>"},
        {"wrong answer", RipTest::Frame('A', std::vector<uint8_t>(16, 0)), false, true,
         "DataReceiver authentication failed", 4, "<Authentication error!>"},
        {"no answer", RipTest::Frame('J', {'a'}), false, true,
         "DataReceiver authentication missing, command J", 4, "<Authentication error!>"},
        {"compression", RipTest::Cat({hdr, RipTest::Frame('D', {0, 1, 1, 0, 0}), Bytes({0})}), true, true,
         "XD: invalid parameters", 4, "<Invalid data compression!>", 0},
        {"channel 8", RipTest::Cat({hdr, RipTest::LineFrame(8, {1, 2, 3, 4})}), true, true,
         "XD: invalid parameters (channel 8, 4 bytes)", 4, "<Parameter error!>", 0},
        {"length beyond buffer", RipTest::Cat({hdr, RipTest::Frame('D', {2, 0, 0xFF, 0xFF, 0xFF})}), true,
         true, "XD: invalid parameters (channel 2, 16777215 bytes)", 4, "<Parameter error!>", 0},
        {"width too large", RipTest::Cat({RipTest::HeaderFrames(2000000, 4), RipTest::LineFrame(0, {1})}),
         true, true, "XD: line of 500000 bytes too long", 4, "<Invalid image size!>", 0},
        {"line data closed", RipTest::Cat({hdr, RipTest::Frame('D', {0, 0, 16, 0, 0}), Bytes({1, 2})}), true,
         true, "DataPort read line error", 4, "<Job aborted by RIP!>", 0},
        {"line data timeout", RipTest::Cat({hdr, RipTest::Frame('D', {0, 0, 16, 0, 0}), Bytes({1, 2})}), true,
         false, "Dataport read line timeout", 4, "<RIP connection timeout!>", 0},
        {"level 0", RipTest::Frame('G', {2, 1, 0}), true, true, "XG: invalid parameters", 4,
         "<Parameter error!>"},
        {"level 5", RipTest::Frame('G', {2, 5, 1}), true, true, "XG: invalid parameters", 4,
         "<Parameter error!>"},
        {"four levels", RipTest::Frame('G', {4, 1, 2, 3, 4}), true, true, "XG: invalid parameters", 4,
         "<Parameter error!>"},
        {"preview short", RipTest::Cat({RipTest::Frame('I', {2, 0, 2, 0}), Bytes({1, 2, 3})}), true, true,
         "XI: read error", 4, "<Receiving preview error!>"},
        {"preview too large", RipTest::Frame('I', {0xFF, 0xFF, 0xFF, 0xFF}), true, true,
         "XI: invalid size 65535x65535", 4, "<Receiving preview error!>"},
        {"files not created", RipTest::Cat({RipTest::HeaderFrames(64, 0), RipTest::Frame('L', {0})}), true,
         true, "XL: create file error", 4, "<Invalid image size!>", 0},
        {"lines missing", RipTest::Cat({hdr, lines3, RipTest::Frame('E', {0, 3})}), true, true,
         "XE: end of data", 4, "<Incomplete job!>", 0},
        {"lines beyond height", RipTest::Cat({hdr, lines3, lines3, RipTest::Frame('E', {0, 3})}), true, true,
         "XL: line beyond the image height 4", 4, "<Incomplete job!>", 0},
        {"size changed after the first line", RipTest::Cat({hdr, line, RipTest::HeaderFrames(64, 400)}), true,
         true, "XS: size changed after the first line", 4, "<Parameter error!>", 1},
        {"failure after the last line", RipTest::Cat({hdr, line, line, line, line}), true, false,
         "DataReceiver read timeout", 4, "<RIP connection timeout!>", 1},
        {"failure after the first line", RipTest::Cat({hdr, line, Bytes({'Y', 'J', 1, 0})}), true, true,
         "DataReceiver command error", 4, "<Command error!>", 1},
    };
}

TEST_P(RipFailureTest, EndsTheConnectionWithItsLogLineStateAndMessage) {
    const FailureCase& c = GetParam();
    ctx_.timeouts.headerMs = 300;
    ctx_.timeouts.lineMs = 300;
    const auto got =
        c.answered ? rip_->sendRawAnswered(c.stream, c.halfClose) : rip_->sendRaw(c.stream, c.halfClose);
    // sendRaw returns once the server has closed the connection.
    ASSERT_TRUE(got.has_value());
    // Whatever the phase, a job that failed is never ended as if it had been stored.
    EXPECT_TRUE(rip_->lastEndedWithReset());
    const std::string log = c.log;
    if (log.back() == '*')
        EXPECT_TRUE(ctx_.HasLogPrefix(log.substr(0, log.size() - 1))) << log;
    else
        EXPECT_TRUE(ctx_.HasLog(log)) << log;
    EXPECT_TRUE(ctx_.HasLog("DataReceiver ended"));
    const auto ended = ctx_.Ended();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].state, c.state);
    EXPECT_EQ(ended[0].message, c.message);
    EXPECT_EQ(ctx_.source->Count(), 0);
    EXPECT_EQ(ctx_.receiving.Count(), c.receiving);
    for (const auto& p : ctx_.Posts()) EXPECT_EQ(p.command, rip::kIdQueuesChanged);
    // Nothing is left in the receiving folder, whatever the phase the stream failed in.
    EXPECT_TRUE(std::filesystem::is_empty(StoreFolder(kStoreReceiving)));

    // The server goes on serving.
    ctx_.timeouts.headerMs = 10000;
    ASSERT_TRUE(rip_->sendJob(JobOrder("after")));
    EXPECT_FALSE(rip_->lastEndedWithReset());  // a stored job's connection ends normally
    EXPECT_EQ(ctx_.source->Count(), 1);
}

INSTANTIATE_TEST_SUITE_P(Streams, RipFailureTest, ::testing::ValuesIn(FailureCases()), [](const auto& info) {
    std::string n = info.param.title;
    for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
});

TEST_F(RipTest, PassThroughConnectionFailureEndsTheJob) {
    // A port that is ours but not listening: connections to it are refused, and nobody else
    // can take it while the test runs.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    ctx_.portBase = ntohs(a.sin_port);
    ASSERT_TRUE(rip_->sendRawAnswered(Frame('Q', {1})));
    EXPECT_TRUE(ctx_.HasLog("PassThrough create error"));
    EXPECT_TRUE(ctx_.HasLog("PassThrough ENDED!"));
    ASSERT_EQ(ctx_.Ended().size(), 1u);
    EXPECT_EQ(ctx_.Ended()[0].message, "<PassThrough error!>");
    EXPECT_TRUE(rip_->lastEndedWithReset());  // the job was not relayed
    sim::close_fd(fd);
}

TEST_F(RipTest, PassThroughRelaysToTheControllerWithThePassThroughKey) {
    sim::JobSpec order = JobOrder("relayed", 40, 6);
    order.answer = false;
    order.text = "dropped text";
    order.copies = 2;
    order.repeat = std::array<int32_t, 4>{1, 2, 3, 4};
    order.preview_w = 3;
    order.preview_h = 2;
    order.text_command = "cmd";
    const sim::SentJob job = sim::make_job(order);
    const auto stream = Cat({Frame('Q', {1}), sim::encode_job(job, nullptr), Frame('E', {0, 0})});
    ASSERT_TRUE(rip_->sendRawAnswered(stream));
    ASSERT_TRUE(controller_->waitPrints(1, std::chrono::seconds(20)));
    const auto prints = controller_->prints();
    ASSERT_EQ(prints.size(), 1u);
    const sim::ReceivedPrint& p = prints[0];
    EXPECT_TRUE(p.answered);
    EXPECT_TRUE(p.pass_through);
    ASSERT_EQ(p.jobs.size(), 1u);
    EXPECT_EQ(p.jobs[0].name, "relayed");
    EXPECT_EQ(p.jobs[0].text_command, "cmd");
    ASSERT_EQ(p.jobs[0].rows.size(), job.rows.size());
    for (size_t y = 0; y < job.rows.size(); ++y) EXPECT_EQ(p.jobs[0].rows[y], job.rows[y]) << y;
    for (const auto& [letter, payload] : p.frames) {
        EXPECT_NE(letter, 'C');
        EXPECT_NE(letter, 'N');
        EXPECT_NE(letter, 'T');
        EXPECT_NE(letter, 'I');
    }
    // 'E' did not end the connection: the second one was relayed as well.
    EXPECT_EQ(std::count_if(p.frames.begin(), p.frames.end(), [](const auto& f) { return f.first == 'E'; }),
              2);
    EXPECT_TRUE(ctx_.HasLog("PassThrough ENABLED!"));
    EXPECT_TRUE(ctx_.HasLog("PassThrough ENDED!"));
    EXPECT_FALSE(rip_->lastEndedWithReset());  // relayed whole, ended by the RIP
    EXPECT_EQ(ctx_.source->Count(), 0);
}

TEST_F(RipTest, ClosingTheServerEndsTheWaitForTheSourceView) {
    ctx_.busy = true;
    std::thread sender([&] { rip_->sendJob(JobOrder("closing")); });
    ASSERT_TRUE(ctx_.WaitBusyPolls(2));
    data_.Disconnect();  // returns only once the connection has ended
    sender.join();
    EXPECT_TRUE(ctx_.HasLog("XE: end of data"));
}

// A stop of the server while a job's header is being received: the RIP, which wrote its header
// and waits, sees a reset, not the end of a stored job.
TEST_F(RipTest, AStopDuringAJobEndsItsConnectionByReset) {
    std::optional<std::vector<uint8_t>> got;
    std::thread sender([&] { got = rip_->sendRawAnswered(HeaderFrames(64, 4), false); });
    for (int i = 0; i < 500 && !ctx_.HasLogPrefix("Receiving job: w="); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(ctx_.HasLogPrefix("Receiving job: w="));
    data_.Disconnect();  // returns only once the connection has ended
    sender.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(rip_->lastEndedWithReset());
}

TEST_F(RipTest, EndOfDataBeforeAnyLineLeavesNoEntry) {
    ASSERT_TRUE(rip_->sendRawAnswered(Cat({HeaderFrames(64, 4), Frame('E', {0, 3})})));
    EXPECT_EQ(ctx_.source->Count(), 0);
    EXPECT_EQ(ctx_.receiving.Count(), 0);
    const auto posts = ctx_.Posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].command, rip::kIdQueuesChanged);
    EXPECT_TRUE(ctx_.HasLog("XE: end of data"));
}
