// The two lists with rows from jobs the simulated RIP sent over loopback: three receptions at
// once held at their end while rows are marked (the receiver's wait), the receiving rows they
// show, and reference pictures of both lists in their three modes, rendered by the project and
// compared with a tolerance. The references are rewritten only on purpose:
// VARNOLT_UPDATE_REFERENCES=1.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "operator/outq_print.h"
#include "platform/gfx/image_io.h"
#include "printserver/jobstore/image_job.h"
#include "printserver/print/print_keys.h"
#include "printserver/rip/data_receiver.h"
#include "printserver/rip/rip_context.h"
#include "queue_fixture.h"
#include "tools/simpeers/sim_rip.h"

using namespace ptest;
using namespace qtest;
namespace fs = std::filesystem;
using platform::gfx::Bitmap;

namespace {

constexpr int kChannelTolerance = 40;
constexpr double kPixelTolerance = 0.01;
constexpr uint32_t kFixedTime = 1767225600;  // the rows' dates, so that pictures compare

// The application's side of the data server, on the program's own queues.
class StoreRip : public rip::RipContext {
  public:
    QueueDbase& ReceivingQueue() override { return *StoreQueues().receiving; }
    QueueDbase& SourceQueue() override { return *StoreQueues().source; }
    void PostCommand(int, int) override {}
    void PostImageCommand(int, int, const std::string&) override {}
    bool SourceViewBusy() override {
        const bool busy = SourceQ_Busy();
        {
            std::lock_guard lock(mu);
            if (busy) ++busyPolls;
        }
        cv.notify_all();
        return busy;
    }
    void EndUiLoop(int) override {}
    std::string ControllerAddress() override { return "127.0.0.1"; }
    int PortBase() override { return 1; }
    std::string RipFacingAddress() override { return "127.0.0.1"; }
    std::optional<std::vector<uint8_t>> StatusRequest(uint8_t) override { return std::nullopt; }
    std::string HandshakeKey() override { return std::string(sim::kDefaultHandshakeKey); }
    std::string PassThroughKey() override { return std::string(sim::kDefaultPassThroughKey); }
    rip::Timeouts GetTimeouts() override {
        rip::Timeouts t;
        t.headerMs = t.lineMs = 10000;
        return t;
    }
    void Log(rip::LogChannel, const char*) override {}

    std::mutex mu;
    std::condition_variable cv;
    int busyPolls = 0;
};

sim::JobSpec Job(const std::string& name, int width, int height) {
    sim::JobSpec s;
    s.name = name;
    s.width = width;
    s.height = height;
    s.dpd = 2;
    s.levels = {1, 2};
    s.letter = 'A';
    s.text = "Profile " + name;
    s.copies = 2;
    return s;
}

// Fixed dates and icons (the icons follow the stored names, which follow the clock), so that
// pictures of different runs compare.
void FixTimes(QueueDbase* q) {
    std::lock_guard<QueueDbase> lock(*q);
    for (int i = 0; i < q->Count(); ++i) {
        QueueEntry* e = q->Entry(i);
        e->SetTime(kFixedTime);
        e->SetTimeEnd(kFixedTime);
        auto icon = e->Icon();
        for (std::size_t p = 0; p < icon.size(); p += 4) {
            const std::size_t x = (p / 4) % QueueEntry::kIconSide, y = (p / 4) / QueueEntry::kIconSide;
            icon[p] = static_cast<uint8_t>(40 * i + x);
            icon[p + 1] = static_cast<uint8_t>(2 * y);
            icon[p + 2] = static_cast<uint8_t>(200 - x);
            icon[p + 3] = 255;
        }
    }
}

Bitmap Crop(const Bitmap& screen, const int32_t r[4]) {
    Bitmap out(r[2], r[3]);
    for (int y = 0; y < r[3]; ++y)
        std::memcpy(out.bits() + y * out.stride(), screen.bits() + (r[1] + y) * screen.stride() + r[0] * 4,
                    static_cast<std::size_t>(r[2]) * 4);
    return out;
}

double Difference(const Bitmap& a, const Bitmap& b) {
    if (a.width() != b.width() || a.height() != b.height()) return 1.0;
    int64_t differ = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const uint32_t p = a.pixel(x, y), q = b.pixel(x, y);
            for (int s = 0; s < 24; s += 8)
                if (std::abs(static_cast<int>((p >> s) & 0xFF) - static_cast<int>((q >> s) & 0xFF)) >
                    kChannelTolerance) {
                    ++differ;
                    break;
                }
        }
    return static_cast<double>(differ) / (static_cast<double>(a.width()) * a.height());
}

void CheckAgainstReference(const Bitmap& shot, const std::string& name) {
    const fs::path ref = fs::path(VARNOLT_SOURCE_DIR) / "tests/operator/queues/reference" / (name + ".png");
    if (std::getenv("VARNOLT_UPDATE_REFERENCES") != nullptr) {
        fs::create_directories(ref.parent_path());
        ASSERT_TRUE(platform::gfx::save_png(shot, ref.string()));
        return;
    }
    const Bitmap expected = platform::gfx::load_image(ref.string());
    const double d = Difference(shot, expected);
    EXPECT_LE(d, kPixelTolerance) << name << ": " << d * 100 << "% of the pixels differ";
    if (d > kPixelTolerance)
        platform::gfx::save_png(shot, (fs::temp_directory_path() / (name + "_actual.png")).string());
}

class RipRows : public Queues {
  protected:
    void SetUp() override {
        Queues::SetUp();
        PrintMode a;
        a.letter = 'A';
        std::snprintf(a.name, sizeof a.name, "A: Standard 600");
        a.xResolution = a.yResolution = 600;
        a.dotsPerPixel = 2;
        a.direction = 1;
        SetCurrentPrintModes({a});
        server_->state = 2;
        panel_->ShowPage("MainPage");
        data_.SetContext(&rip_);
        ASSERT_TRUE(data_.Listen("rip-data", 0, true, false, false));
    }
    void TearDown() override {
        SourceQ_UnselectAll(-1);
        data_.Disconnect();
        SetCurrentPrintModes({});
        Queues::TearDown();
    }
    sim::SimRip Rip() { return sim::SimRip("127.0.0.1", data_.LocalPort(), 0, 0, 0); }

    StoreRip rip_;
    DataReceiver data_;
};

TEST_F(RipRows, ThreeReceptionsWaitForMarksAndShowAsReceivingRows) {
    const JobQueues& q = StoreQueues();
    ASSERT_TRUE(Rip().sendJob(Job("First image", 400, 60)).has_value());
    ASSERT_EQ(q.source->Count(), 1);

    // A row marked: the three receptions stop before they change the source queues.
    SourceQ_SelectAll();
    ASSERT_TRUE(SourceQ_Busy());
    std::vector<std::thread> senders;
    for (int i = 0; i < 3; ++i)
        senders.emplace_back([this, i] {
            Rip().sendJob(Job("Sent together " + std::to_string(i + 1), 300 + 100 * i, 40 + 20 * i));
        });
    {
        std::unique_lock lock(rip_.mu);
        EXPECT_TRUE(rip_.cv.wait_for(lock, std::chrono::seconds(8), [this] {
            return rip_.busyPolls >= 3 && StoreQueues().receiving->Count() == 3;
        }));
    }
    EXPECT_EQ(q.source->Count(), 1);
    FixTimes(q.receiving);
    FixTimes(q.source);
    SourceQ_Reset();
    EXPECT_EQ(SourceQ_ReceivingShown(), 3);
    EXPECT_EQ(SourceQ.scroll.visible, SourceQ.listRect[3] - 3 * 106 - 26);
    CheckAgainstReference(Crop(*panel_->screenBitmap, SourceQ.listRect), "source_receiving");

    // Marks gone: the receptions end and file their images.
    SourceQ_UnselectAll(-1);
    for (std::thread& t : senders) t.join();
    EXPECT_EQ(q.receiving->Count(), 0);
    EXPECT_EQ(q.source->Count(), 4);
}

// Malformed streams fail after their first line while the source list is drawn again and
// again: the receivers write each job's message while the panel reads it for the receiving
// rows (the pair runs under ThreadSanitizer too); every failed row keeps its whole message.
TEST_F(RipRows, FailedReceptionsKeepTheirMessageWhileTheListIsDrawn) {
    auto frame = [](char letter, std::vector<uint8_t> payload) {
        std::vector<uint8_t> out;
        sim::put_frame(out, letter, payload);
        return out;
    };
    std::vector<uint8_t> size(8);
    sim::put_u32(size.data(), 64);
    sim::put_u32(size.data() + 4, 8);
    std::vector<uint8_t> stream;
    for (const auto& part :
         {frame('J', {'b', 'a', 'd'}), frame('S', size), frame('R', {0x58, 2, 0x58, 2}), frame('P', {0, 0, 'A', 0}),
          frame('G', {2, 1, 2}), frame('D', {0, 0, 16, 0, 0}), std::vector<uint8_t>(16, 3), frame('L', {0}),
          frame('D', {0, 1, 16, 0, 0})})  // a compression this server does not know
        stream.insert(stream.end(), part.begin(), part.end());

    constexpr int kSenders = 4, kEach = 4;  // no more than the failed receptions that stay
    std::atomic<int> ended{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < kSenders; ++i)
        senders.emplace_back([&] {
            for (int j = 0; j < kEach; ++j) {
                Rip().sendRawAnswered(stream);
                ++ended;
            }
        });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ended < kSenders * kEach && std::chrono::steady_clock::now() < limit) {
        SourceQ_Reset();
        SourceQ_Draw();
    }
    for (std::thread& t : senders) t.join();
    const JobQueues& q = StoreQueues();
    int whole = 0;
    {
        std::lock_guard<QueueDbase> lock(*q.receiving);
        for (int i = 0; i < q.receiving->Count(); ++i) {
            const QueueEntry* e = q.receiving->Entry(i);
            if (e->job && e->job->state == kJobError && e->job->Message() == "<Invalid data compression!>")
                ++whole;
        }
    }
    EXPECT_EQ(whole, kSenders * kEach);
    EXPECT_EQ(q.source->Count(), 0);
}

TEST_F(RipRows, ReferencePicturesOfBothListsInTheirModes) {
    const JobQueues& q = StoreQueues();
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(
            Rip()
                .sendJob(Job("Image " + std::to_string(i + 1) + " with a rather long name for the row",
                             200 + 150 * i, 40 + 30 * i))
                .has_value());
    ASSERT_EQ(q.source->Count(), 4);
    // Every image as a one-image layout; the second one paused, the fourth skipped.
    for (int i = 0; i < 4; ++i) {
        std::unique_ptr<QueueEntry> e;
        {
            std::lock_guard<QueueDbase> lock(*q.source);
            e = std::make_unique<QueueEntry>(*q.source->Entry(i));
        }
        ASSERT_EQ(OutQ_AddImage(e.get()), OutQAdd::Queued);
    }
    {
        std::lock_guard<QueueDbase> lock(*q.out);
        q.out->Entry(1)->SetState(2);
        q.out->Entry(3)->SetState(3);
    }
    FixTimes(q.source);
    FixTimes(q.out);
    // One layout in the card, one printed.
    q.out->MoveTo(0, *q.outActive, true);
    FixTimes(q.outActive);
    for (int mode = 0; mode < 3; ++mode) {
        SetMode(mode, mode);
        OutQ_Reset();
        SourceQ_Reset();
        // An open menu in the output list and a marked row in the source list (not in small rows).
        if (mode < 2) Swipe(OutX(), OutRowY(0), 200);
        if (mode < 2) {
            std::lock_guard<QueueDbase> lock(*q.source);
            q.source->Entry(1)->mark = 1;
        }
        SourceQ.marking = mode < 2 ? 1 : 0;
        SourceQ_Draw();
        OutQ_Draw();
        CheckAgainstReference(Crop(*panel_->screenBitmap, SourceQ.listRect),
                              "source_mode" + std::to_string(mode));
        CheckAgainstReference(Crop(*panel_->screenBitmap, OutQ.listRect),
                              "output_mode" + std::to_string(mode));
        Down(OutX(), OutRowY(2));
        Up(OutX(), OutRowY(2));
        SourceQ_UnselectAll(-1);
    }
    CheckAgainstReference(Crop(*panel_->screenBitmap, OutQ.activeRect), "active_card");
}

}  // namespace
