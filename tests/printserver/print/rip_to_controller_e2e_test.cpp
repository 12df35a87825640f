// The whole road of a job: the simulated RIP sends it to the data server, which stores it in
// "Source.db"; it is placed in a layout, queued in "Out.db", scheduled and printed to the
// simulated controller, whose raster must equal the composition of what the RIP sent.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "print_fixture.h"
#include "printserver/jobstore/image_job.h"
#include "printserver/jobstore/layout.h"
#include "printserver/jobstore/queue_dbase.h"
#include "printserver/print/job_sender.h"
#include "printserver/print/print_keys.h"
#include "printserver/print/print_status.h"
#include "printserver/rip/data_receiver.h"
#include "printserver/rip/rip_context.h"
#include "tools/simpeers/sim_controller.h"
#include "tools/simpeers/sim_rip.h"

namespace {

using namespace std::chrono_literals;

// The application's side of the data server, as far as storing a job needs it.
class StoreContext : public rip::RipContext {
  public:
    // Both queues live in this context, so the server files the received job into them and the
    // test can count Source afterwards.
    QueueDbase& ReceivingQueue() override { return receiving; }
    QueueDbase& SourceQueue() override { return source; }
    // The command, UI and status hooks do nothing or return fixed loopback values; only reception
    // and storage are exercised.
    void PostCommand(int, int) override {}
    void PostImageCommand(int, int, const std::string&) override {}
    bool SourceViewBusy() override { return false; }
    void EndUiLoop(int) override {}
    std::string ControllerAddress() override { return "127.0.0.1"; }
    int PortBase() override { return 1; }
    std::string RipFacingAddress() override { return "127.0.0.1"; }
    std::optional<std::vector<uint8_t>> StatusRequest(uint8_t) override { return std::nullopt; }
    // The key is read from PrintKeys on each call and copied byte for byte, so the server answers
    // with whatever key store is loaded at that moment.
    std::string HandshakeKey() override {
        const auto k = PrintKeys::HandshakeKey();
        return std::string(k.begin(), k.end());
    }
    std::string PassThroughKey() override {
        const auto k = PrintKeys::PassThroughKey();
        return std::string(k.begin(), k.end());
    }
    // Runs when a reception ends: a complete job records its stored name, and any other end
    // records an empty string, so a failure still wakes WaitJobs but shows up as an empty name.
    void JobEnded(const ImageJob& job) override {
        std::lock_guard<std::mutex> lock(mu);
        stored.push_back(job.state == kJobComplete ? std::string(job.storedName) : std::string());
        cv.notify_all();
    }
    // Waits at most 10 seconds and returns false on timeout; the predicate also covers JobEnded
    // having run before the wait began.
    bool WaitJobs(std::size_t n) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, 10s, [&] { return stored.size() >= n; });
    }

    // Receiving has no file name, while Source is backed by Source.db.
    QueueDbase receiving{nullptr, true, true};
    QueueDbase source{"Source.db", true, false};
    // mu guards stored, and cv is signalled on each addition.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> stored;
};

class RipToControllerTest : public PrintStoreTest {};

TEST_F(RipToControllerTest, AJobFromTheRipIsPrintedBitForBit) {
    StoreContext rip;
    DataReceiver server;
    server.SetContext(&rip);
    // Port 0 lets the system choose a free port; LocalPort below tells the simulated RIP which one
    // it got.
    ASSERT_TRUE(server.Listen("VN-DataPort", 0, true, false, false));

    sim::SimController::Options opt;
    sim::PrintModeRecord mode;
    mode.mode0 = 1;
    opt.modes = {mode};
    // The controller's one print mode has mode0 = 1, and the order below uses the same value.
    sim::SimController controller(opt);
    ASSERT_TRUE(controller.start());

    sim::JobSpec order;
    order.name = "from the rip";
    order.width = 90;
    order.height = 24;
    order.mode0 = 1;
    order.channels = 0xB5;
    order.blank_every = 7;
    order.seed = 42;
    order.text_command = "clean heads";
    // The RIP connects to the port the server actually bound.
    sim::SimRip simRip("127.0.0.1", static_cast<uint16_t>(server.LocalPort()), 0, 0, 0);
    const std::optional<sim::SentJob> sent = simRip.sendJob(order);
    ASSERT_TRUE(sent.has_value());
    // A return from sendJob does not show that the job was stored; only JobEnded does.
    ASSERT_TRUE(rip.WaitJobs(1));
    const std::string image = rip.stored[0];
    ASSERT_FALSE(image.empty());
    EXPECT_EQ(rip.source.Count(), 1);

    // The reference compositor works from what the RIP sent.
    Raster raster;
    // The reference raster is rebuilt from the rows the RIP sent, with each row's channel data put
    // at its channel index. It is registered under the stored name, which the placement below
    // refers to.
    raster.width = order.width;
    raster.height = order.height;
    for (const auto& row : sent->rows) {
        RasterLine line;
        for (const auto& [c, bytes] : row) line[static_cast<std::size_t>(c)] = bytes;
        raster.lines.push_back(line);
    }
    rasters_[image] = raster;

    // Three copies across with a step, repeated along the media with a shift, printed twice.
    const std::vector<Placement> placements = {{image, 0, 0, 230, 60, 6, 5}};
    const std::string layoutName = SaveLayout(placements, 2, "rip layout");
    ASSERT_FALSE(layoutName.empty());
    // These are the three Out queues the print path uses; printed is checked at the end for the
    // finished record.
    QueueDbase out("Out.db", true, false), active("Out_Active.db", true, true),
        printed("Out_Printed.db", true, false);
    {
        Layout layout(layoutName.c_str());
        out.AddLayout(layout, QueueEntry::kStatePlay, true);
    }
    // An entry must be scheduled into active before PrintJob_Run, which works only from the queues
    // set in ctx.
    ASSERT_TRUE(ScheduleNextPrint(out, active));

    PrintStatus status;
    PrintContext ctx;
    // The controller's port base points the sender at the simulated controller.
    ctx.portBase = controller.port_base();
    ctx.extendedLetters = [] { return std::string("JUY"); };
    ctx.status = &status;
    ctx.out = &out;
    ctx.outActive = &active;
    ctx.outPrinted = &printed;
    ctx.timings.endPollMs = 20;
    // PrintJob_Run runs on the test thread; the controller's record of the print is awaited
    // afterwards.
    PrintJob_Run(ctx);

    ASSERT_TRUE(controller.waitPrints(1, 10s));
    const auto prints = controller.prints();
    ASSERT_EQ(prints.size(), 1u);
    ASSERT_EQ(prints[0].jobs.size(), 1u);
    const sim::ReceivedJob& job = prints[0].jobs[0];
    EXPECT_EQ(job.text_command, "clean heads");  // one placement: its text command goes first
    EXPECT_EQ(job.name, "rip layout");
    // Matched by its letter: one pass of the data, the controller repeats it ('Y').
    ASSERT_EQ(job.rows.size(), 60u);
    // 120 is the 60 sent rows times the two prints.
    EXPECT_EQ(job.y_values, std::vector<uint32_t>{120});
    Layout layout(layoutName.c_str());
    // Two bits per dot, rounded up to whole bytes: for example, a width of 230 gives (460 + 7) / 8
    // = 58 bytes.
    const int32_t lineBytes = (layout.width * 2 + 7) / 8;
    for (std::size_t row = 0; row < job.rows.size(); ++row) {
        const auto want = Expected(placements, static_cast<int64_t>(row), layout.height, lineBytes, 2);
        for (int c = 0; c < kLineChannels; ++c) {
            const auto it = job.rows[row].find(c);
            // The first byte of each expected channel flags whether it has data; when it is zero,
            // the controller must have received nothing for that channel.
            if (want[c][0] == 0) {
                EXPECT_EQ(it, job.rows[row].end()) << "row " << row << " channel " << c;
                continue;
            }
            ASSERT_NE(it, job.rows[row].end()) << "row " << row << " channel " << c;
            // The bytes after the flag must equal the received line exactly.
            ASSERT_EQ(it->second, std::vector<uint8_t>(want[c].begin() + 1, want[c].end()))
                << "row " << row << " channel " << c;
        }
    }
    // Once printed, the entry is filed in Out_Printed with the printed state.
    ASSERT_EQ(printed.Count(), 1);
    EXPECT_EQ(printed.Entry(0)->State(), QueueEntry::kStatePrinted);
    server.Disconnect();
}

}  // namespace
