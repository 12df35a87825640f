// Job sender end to end: layouts of images written through the job store, queued in "Out.db",
// scheduled into "Out_Active.db" and printed over loopback to the simulated controller, whose
// rebuilt raster must equal the reference composition bit for bit.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "print_fixture.h"
#include "printserver/jobstore/image_job.h"
#include "printserver/jobstore/job_store_env.h"
#include "printserver/jobstore/layout.h"
#include "printserver/jobstore/maintenance.h"
#include "printserver/jobstore/queue_dbase.h"
#include "printserver/jobstore/queue_file.h"
#include "printserver/print/job_sender.h"
#include "printserver/print/print_status.h"
#include "tools/simpeers/sim_controller.h"
#include "tests/support/slowdown.h"

namespace {

using namespace std::chrono_literals;

sim::PrintModeRecord SimMode(char letter, uint16_t res, uint8_t dpd) {
    sim::PrintModeRecord m;
    m.letter = letter;
    m.name = std::string(1, letter) + ": mode";
    m.xres = m.yres = res;
    m.dpd = dpd;
    m.mode0 = 1;
    return m;
}

class JobSenderTest : public PrintStoreTest {
  protected:
    void SetUp() override {
        PrintStoreTest::SetUp();
        sim::SimController::Options opt;
        opt.modes = {SimMode('A', 600, 2), SimMode('B', 1200, 4)};
        controller_ = std::make_unique<sim::SimController>(opt);
        ASSERT_TRUE(controller_->start());
        out_ = std::make_unique<QueueDbase>("Out.db", true, false);
        active_ = std::make_unique<QueueDbase>("Out_Active.db", true, true);
        printed_ = std::make_unique<QueueDbase>("Out_Printed.db", true, false);
        ctx_.controllerAddress = "127.0.0.1";
        ctx_.portBase = controller_->port_base();
        ctx_.extendedLetters = [this] { return letters_; };
        ctx_.status = &status_;
        ctx_.out = out_.get();
        ctx_.outActive = active_.get();
        ctx_.outPrinted = printed_.get();
        ctx_.postCommand = [this](int32_t id, int32_t) {
            std::lock_guard<std::mutex> lock(mu_);
            posted_.push_back(id);
        };
        ctx_.timings.statusPollMs = 20;
        ctx_.timings.imageWaitMs = 20;
        ctx_.timings.endPollMs = 20;
        ctx_.timings.pauseStepMs = 5;
        ctx_.timings.receiveStepMs = 50;
        ctx_.timings.figureWaitMs = 100;
        // Every connection takes the key at once, unless a test of a late refusal says otherwise.
        ctx_.timings.refuseWindowMs = 0;
        JobStoreEnv::SetLogSink([this](const char* line) {
            std::function<void(const std::string&)> hook;
            {
                std::lock_guard<std::mutex> lock(mu_);
                hook = hook_;
            }
            if (hook) hook(line);
        });
    }
    void TearDown() override {
        JobStoreEnv::SetLogSink(nullptr);
        set_queue_file_ops(nullptr);
        StoreSaveScope::ResumeSaves();
        controller_->stop();
        PrintStoreTest::TearDown();
    }

    // Runs on the sender's thread at every log line it writes.
    void OnLog(std::function<void(const std::string&)> hook) {
        std::lock_guard<std::mutex> lock(mu_);
        hook_ = std::move(hook);
    }

    void Queue(const std::string& layout, uint8_t state = QueueEntry::kStatePlay) {
        Layout l(layout.c_str());
        out_->AddLayout(l, state, true);
    }

    // The scheduling rule, then the print, on this thread.
    void Print() {
        ASSERT_TRUE(ScheduleNextPrint(*out_, *active_));
        PrintJob_Run(ctx_);
    }

    // The print on a thread of its own, for a controller that may hold it: false when it did not
    // end within the limit (an abort then ends it, so the test can go on).
    bool PrintEnds() {
        if (!ScheduleNextPrint(*out_, *active_)) return false;
        std::mutex m;
        std::condition_variable cv;
        bool ended = false;
        std::thread sender([&] {
            PrintJob_Run(ctx_);
            std::lock_guard<std::mutex> lock(m);
            ended = true;
            cv.notify_all();
        });
        bool inTime;
        {
            std::unique_lock<std::mutex> lock(m);
            inTime = cv.wait_for(lock, 20s, [&] { return ended; });
        }
        if (!inTime) status_.request.store(kRequestAbort);
        sender.join();
        return inTime;
    }

    // A print the controller cut off on a connection that had taken the key: the connection that
    // carried it (the first after `first`), and no other (nothing sent again, no check of the key).
    sim::ReceivedPrint CutPrint(size_t first = 0) {
        EXPECT_TRUE(controller_->waitPrints(first + 1, 10s));
        const auto prints = controller_->prints();
        EXPECT_EQ(prints.size(), first + 1) << "the cut print alone";
        return prints.size() > first ? prints[first] : sim::ReceivedPrint{};
    }

    // The lines the controller has received on its connections from the `first`th on.
    int RowsSince(std::size_t first) const {
        int rows = 0;
        const std::vector<sim::ReceivedPrint> received = controller_->prints();
        for (std::size_t i = first; i < received.size(); ++i)
            for (const auto& j : received[i].jobs) rows += static_cast<int>(j.rows.size());
        return rows;
    }

    sim::ReceivedPrint OnlyPrint() {
        EXPECT_TRUE(controller_->waitPrints(1, 10s));
        auto prints = controller_->prints();
        EXPECT_EQ(prints.size(), 1u);
        return prints.empty() ? sim::ReceivedPrint{} : prints[0];
    }

    // The rows of a received job against the reference, for print lines first .. first + n - 1.
    void ExpectRows(const sim::ReceivedJob& job, const std::vector<Placement>& placements,
                    const std::string& layout, int64_t first, int64_t n, int bpp = 2) {
        Layout l(layout.c_str());
        const int32_t lineBytes = (l.width * bpp + 7) / 8;
        ASSERT_GE(int64_t(job.rows.size()), first + n);
        for (int64_t row = 0; row < n; ++row) {
            const auto want = Expected(placements, row, l.height, lineBytes, bpp);
            const auto& got = job.rows[static_cast<std::size_t>(first + row)];
            for (int c = 0; c < kLineChannels; ++c) {
                auto it = got.find(c);
                if (want[c][0] == 0) {
                    EXPECT_EQ(it, got.end()) << "row " << row << " channel " << c << " sent without data";
                    continue;
                }
                ASSERT_NE(it, got.end()) << "row " << row << " channel " << c;
                ASSERT_EQ(it->second, std::vector<uint8_t>(want[c].begin() + 1, want[c].end()))
                    << "row " << row << " channel " << c;
            }
        }
    }

    std::vector<uint8_t> FramePayload(const sim::ReceivedPrint& p, char letter, int nth = 0) {
        for (const auto& f : p.frames)
            if (f.first == letter && nth-- == 0) return f.second;
        return {};
    }
    int CountFrames(const sim::ReceivedPrint& p, char letter) {
        int n = 0;
        for (const auto& f : p.frames) n += f.first == letter;
        return n;
    }
    // The controller reports ready with this printed length (mm) from now on.
    void SetPrintedLength(uint32_t mm) {
        std::vector<uint8_t> reply(64, 0);
        reply[0] = kControllerReady;
        reply[39] = 100;
        for (int i = 0; i < 4; ++i) reply[48 + i] = static_cast<uint8_t>(mm >> (8 * i));
        controller_->setStatusReply(1, reply);
    }
    // Prints cut off by the controller after n lines (closed or reset), run after run.
    void CutOffPrintsAreNeverFiledAsPrinted(bool reset, int firstSeed);
    // Two joined layouts cut off by the controller (closed or reset), run after run.
    void JoinedLayoutsCutOffAreFiledAsReceived(bool reset, int firstSeed);
    bool Posted(int32_t id) {
        std::lock_guard<std::mutex> lock(mu_);
        return std::find(posted_.begin(), posted_.end(), id) != posted_.end();
    }
    int PostedCount(int32_t id) {
        std::lock_guard<std::mutex> lock(mu_);
        return static_cast<int>(std::count(posted_.begin(), posted_.end(), id));
    }

    std::unique_ptr<sim::SimController> controller_;
    std::unique_ptr<QueueDbase> out_, active_, printed_;
    PrintStatus status_;
    PrintContext ctx_;
    std::string letters_ = "JUY";
    std::mutex mu_;
    std::vector<int32_t> posted_;
    std::function<void(const std::string&)> hook_;
};

bool Starts(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

TEST_F(JobSenderTest, PrintsRepeatsStepsTilesAndCopiesBitForBit) {
    const std::string a = StoreImage(100, 30, 2, false, 1);
    const std::string b = StoreImage(37, 23, 2, false, 2, 3);
    const std::vector<Placement> placements = {
        {a, 0, 0, 250, 45, 3, 7}, {b, 120, 10, 80, 0, 0, 4}, {b, 230, 0}};
    const std::string layout = SaveLayout(placements, 2, "two images");
    Queue(layout);
    Print();

    const sim::ReceivedPrint p = OnlyPrint();
    EXPECT_TRUE(p.answered);
    ASSERT_EQ(p.jobs.size(), 1u);
    const sim::ReceivedJob& job = p.jobs[0];
    Layout l(layout.c_str());
    EXPECT_EQ(job.name, "two images");
    EXPECT_EQ(job.width, l.width);
    EXPECT_EQ(job.lines, 2 * l.height);  // matched by resolution: the lines go twice
    EXPECT_EQ(job.copies, 2);
    EXPECT_TRUE(job.y_values.empty());
    EXPECT_EQ(p.xres, 600);
    EXPECT_EQ(p.mode, (std::vector<uint8_t>{1, 0, 'A', 0}));
    EXPECT_EQ(p.levels, (std::vector<uint8_t>{3, 1, 2, 3}));
    EXPECT_EQ(p.end, 0);
    ASSERT_EQ(int64_t(job.rows.size()), 2 * int64_t(l.height));
    ExpectRows(job, placements, layout, 0, 2 * l.height);

    EXPECT_EQ(active_->Count(), 0);
    ASSERT_EQ(printed_->Count(), 1);
    EXPECT_EQ(printed_->Entry(0)->State(), QueueEntry::kStatePrinted);
    EXPECT_EQ(printed_->Entry(0)->CopiesPrinted(), 2);
    EXPECT_NE(printed_->Entry(0)->Time(), 0u);
    EXPECT_EQ(status_.state.load(), kPrintCompleted);
    EXPECT_TRUE(Posted(ID_PRINT_ENDED));
    // Filed durably: a reload sees it.
    QueueDbase reloaded("Out_Printed.db", true, false);
    EXPECT_EQ(reloaded.Count(), 1);
}

TEST_F(JobSenderTest, LetterMatchedCopiesAreRepeatedByTheController) {
    const std::string a = StoreImage(64, 20, 2, true, 3);
    const std::vector<Placement> placements = {{a, 0, 0, 150, 0, 0, 5}};
    const std::string layout = SaveLayout(placements, 5, "repeat");
    Queue(layout);
    Print();
    const sim::ReceivedPrint p = OnlyPrint();
    ASSERT_EQ(p.jobs.size(), 1u);
    EXPECT_EQ(p.jobs[0].lines, 20);
    EXPECT_EQ(p.jobs[0].y_values, std::vector<uint32_t>{100});
    ASSERT_EQ(p.jobs[0].rows.size(), 20u);
    ExpectRows(p.jobs[0], placements, layout, 0, 20);
    ASSERT_EQ(printed_->Count(), 1);
    EXPECT_EQ(printed_->Entry(0)->State(), QueueEntry::kStatePrinted);
}

// Copies raised on the active card while a repeat print is sending: the controller repeats the
// one pass, so it gets the new line count, and the pass does not go out again for each copy.
TEST_F(JobSenderTest, CopiesRaisedDuringARepeatPrintAreANewLineCountNotMorePasses) {
    const std::string a = StoreImage(64, 20, 2, true, 3);
    const std::vector<Placement> placements = {{a, 0, 0, 150, 0, 0, 5}};
    const std::string layout = SaveLayout(placements, 5, "repeat");
    Queue(layout);
    std::atomic<bool> raised{false};
    OnLog([this, &raised](const std::string& line) {
        if (Starts(line, "Sending copy 1 of") && !raised.exchange(true)) status_.copiesTotal.store(8);
    });
    Print();
    const sim::ReceivedPrint p = OnlyPrint();
    ASSERT_EQ(p.jobs.size(), 1u);
    EXPECT_EQ(p.jobs[0].y_values, (std::vector<uint32_t>{100, 160}));
    ASSERT_EQ(p.jobs[0].rows.size(), 20u);  // one pass, not one per copy
    ExpectRows(p.jobs[0], placements, layout, 0, 20);
    ASSERT_EQ(printed_->Count(), 1);
    EXPECT_EQ(printed_->Entry(0)->State(), QueueEntry::kStatePrinted);
    EXPECT_EQ(printed_->Entry(0)->Copies(), 8);
}

TEST_F(JobSenderTest, FourBitModeSendsTheDotsPerPixel) {
    const std::string a = StoreImage(51, 12, 4, false, 4);
    const std::vector<Placement> placements = {{a, 0, 0, 120, 0, 5, 0}};
    const std::string layout = SaveLayout(placements, 1, "fine", 4);
    Queue(layout);
    Print();
    const sim::ReceivedPrint p = OnlyPrint();
    EXPECT_EQ(p.levels, std::vector<uint8_t>{4});
    EXPECT_EQ(p.xres, 1200);
    ASSERT_EQ(p.jobs.size(), 1u);
    ExpectRows(p.jobs[0], placements, layout, 0, 12, 4);
}

TEST_F(JobSenderTest, CopiesChangedWhileSendingEndAfterTheNewCount) {
    const std::string a = StoreImage(40, 10, 2, false, 5);
    const std::vector<Placement> placements = {{a, 0, 0, 0, 25, 9, 0}};
    const std::string layout = SaveLayout(placements, 5, "copies");
    Queue(layout);
    OnLog([this](const std::string& line) {
        if (Starts(line, "Sending copy 2 of 5")) status_.copiesTotal.store(3);
    });
    Print();
    const sim::ReceivedPrint p = OnlyPrint();
    ASSERT_EQ(p.jobs.size(), 1u);
    EXPECT_EQ(p.jobs[0].lines, 125);
    EXPECT_EQ(p.jobs[0].y_values, std::vector<uint32_t>{75});
    ASSERT_EQ(p.jobs[0].rows.size(), 75u);
    ExpectRows(p.jobs[0], placements, layout, 0, 75);
    ASSERT_EQ(printed_->Count(), 1);
    EXPECT_EQ(printed_->Entry(0)->Copies(), 3);
    EXPECT_EQ(printed_->Entry(0)->CopiesPrinted(), 3);
}

TEST_F(JobSenderTest, JoinsTheNextLayoutWithoutANewHandshake) {
    const std::string a = StoreImage(48, 16, 2, false, 6);
    const std::string b = StoreImage(30, 9, 2, false, 7, 2);
    const std::vector<Placement> first = {{a, 0, 0, 100, 0, 0, 3}};
    const std::vector<Placement> second = {{b, 0, 0, 0, 20, 4, 0}, {a, 40, 2}};
    const std::string l1 = SaveLayout(first, 1, "first");
    const std::string l2 = SaveLayout(second, 2, "second");
    Queue(l1);
    Queue(l2);
    Print();
    const sim::ReceivedPrint p = OnlyPrint();
    ASSERT_EQ(p.jobs.size(), 2u);
    EXPECT_EQ(p.jobs[0].name, "first");
    EXPECT_EQ(p.jobs[1].name, "second");
    for (char letter : {'R', 'P', 'G'}) EXPECT_EQ(CountFrames(p, letter), 1) << letter;
    EXPECT_EQ(CountFrames(p, 'E'), 1);
    ExpectRows(p.jobs[0], first, l1, 0, 16);
    Layout second_layout(l2.c_str());
    ASSERT_EQ(int64_t(p.jobs[1].rows.size()), 2 * int64_t(second_layout.height));
    ExpectRows(p.jobs[1], second, l2, 0, 2 * second_layout.height);
    EXPECT_TRUE(Posted(ID_JOB_JOINED));
    EXPECT_EQ(out_->Count(), 0);
    EXPECT_EQ(active_->Count(), 0);
    ASSERT_EQ(printed_->Count(), 2);
    EXPECT_EQ(printed_->Entry(0)->State(), QueueEntry::kStatePrinted);
    EXPECT_EQ(printed_->Entry(1)->State(), QueueEntry::kStatePrinted);
}

// A joined layout is filed as printed once the controller has taken it, while the next one
// still goes out: the controller reads at its printing speed and acknowledges little beyond what
// it read, and the next layout fits this side's send buffer beside it but not the system's
// socket, so the sender waits for its buffered send to go out for as long as the controller takes to print it.
TEST_F(JobSenderTest, AJoinedLayoutIsFiledOnceTakenWhileTheNextStillGoesOut) {
    Queue(SaveLayout({{StoreImage(4000, 600, 2, false, 130)}}, 1, "first"));
    Queue(SaveLayout({{StoreImage(4000, 500, 2, false, 131)}}, 1, "second"));
    controller_->setDataReceiveBuffer(16 * 1024);
    controller_->setDataReadChunk(64 * 1024);
    controller_->setDataLineDelay(1000us);
    std::mutex m;
    std::vector<std::string> said;
    OnLog([&](const std::string& line) {
        // Only the first is ever held: the second ends the print.
        const bool filed = Starts(line, "Print: joined layout ") &&
                           line.find("; filed as printed") != std::string::npos;
        if (!filed && !Starts(line, "Print end")) return;
        std::lock_guard<std::mutex> lock(m);
        said.push_back(filed ? "first filed as printed" : "print end");
    });
    const bool ended = PrintEnds();
    OnLog(nullptr);
    controller_->setDataLineDelay(0us);
    controller_->setDataReadChunk(0);
    controller_->setDataReceiveBuffer(0);
    ASSERT_TRUE(ended);
    EXPECT_EQ(said, (std::vector<std::string>{"first filed as printed", "print end"}));
    ASSERT_EQ(printed_->Count(), 2);
    for (int32_t i = 0; i < 2; ++i) EXPECT_EQ(printed_->Entry(i)->State(), QueueEntry::kStatePrinted) << i;
    EXPECT_EQ(active_->Count(), 0);
}

// A stop or the program's end that comes once the next layout is joined, before anything of it
// went out: the controller's print is the layout before, sent whole, and its end says completed,
// as the filing does; the joined one waits paused at the head of Out.db.
TEST_F(JobSenderTest, AStopBeforeAJoinedLayoutSentAnythingEndsThePrintBeforeAsCompleted) {
    const std::string a = StoreImage(48, 16, 2, false, 6);
    const std::string l1 = SaveLayout({{a}}, 1, "first");
    const std::string l2 = SaveLayout({{a}}, 1, "second");
    struct Case {
        const char* name;
        std::function<void(PrintStatus&)> stop;
    } cases[] = {{"operator stop", [](PrintStatus& s) { s.request.store(kRequestStop); }},
                 {"program ending", [](PrintStatus& s) { s.ending.store(true); }}};
    size_t prints = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        status_.ending.store(false);
        const int32_t filedBefore = printed_->Count();
        OnLog([this, &c](const std::string& line) {
            if (Starts(line, "==> joined to")) c.stop(status_);
        });
        Queue(l1);
        Queue(l2);
        ASSERT_TRUE(PrintEnds());
        OnLog(nullptr);
        ASSERT_TRUE(controller_->waitPrints(++prints, 10s));
        const sim::ReceivedPrint p = controller_->prints().back();
        ASSERT_EQ(p.jobs.size(), 1u);
        EXPECT_EQ(p.jobs[0].name, "first");
        EXPECT_EQ(p.jobs[0].rows.size(), 16u);
        EXPECT_EQ(p.end, 0) << "the end frame said the whole layout was not completed";
        ASSERT_EQ(printed_->Count(), filedBefore + 1);
        EXPECT_EQ(std::string(printed_->Entry(filedBefore)->LayoutName()), "first");
        EXPECT_EQ(printed_->Entry(filedBefore)->State(), QueueEntry::kStatePrinted);
        EXPECT_EQ(active_->Count(), 0);
        ASSERT_EQ(out_->Count(), 1);
        EXPECT_EQ(std::string(out_->Entry(0)->LayoutName()), "second");
        EXPECT_EQ(out_->Entry(0)->State(), QueueEntry::kStatePause);
        std::lock_guard<QueueDbase> lock(*out_);
        out_->Remove(0, true);
    }
}

// The next layout's move cannot be saved (a full disk), a stop or the program's end coming then:
// the controller's print is the layout before, sent whole, and its end says completed, as the
// filing does; the next one waits in Out.db and is printed once later.
TEST_F(JobSenderTest, AStopWhenTheJoinCannotBeSavedEndsThePrintBeforeAsCompleted) {
    const std::string a = StoreImage(48, 16, 2, false, 7);
    const std::string l1 = SaveLayout({{a}}, 1, "first");
    const std::string l2 = SaveLayout({{a}}, 1, "second");
    struct FullDisk : QueueFileOps {
        std::atomic<bool> full{false};
        bool Write(int fd, const uint8_t* data, size_t size) override {
            if (full.load()) {
                errno = ENOSPC;
                return false;
            }
            return QueueFileOps::Write(fd, data, size);
        }
    } disk;
    set_queue_file_ops(&disk);
    struct Case {
        const char* name;
        std::function<void(PrintStatus&)> stop;
    } cases[] = {{"operator stop", [](PrintStatus& s) { s.request.store(kRequestStop); }},
                 {"program ending", [](PrintStatus& s) { s.ending.store(true); }},
                 {"nothing asked", [](PrintStatus&) {}}};
    size_t prints = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        status_.request.store(kRequestNone);
        status_.ending.store(false);
        const int32_t filedBefore = printed_->Count();
        bool refused = false;
        OnLog([this, &c, &disk, &refused](const std::string& line) {
            if (Starts(line, "Print: joining jobs")) disk.full.store(true);
            if (line.find("not joined, the output queues could not be saved") != std::string::npos) {
                refused = true;
                disk.full.store(false);
                c.stop(status_);
            }
        });
        Queue(l1);
        Queue(l2);
        ASSERT_TRUE(PrintEnds());
        OnLog(nullptr);
        ASSERT_TRUE(refused) << "the join's move was saved";
        ASSERT_TRUE(controller_->waitPrints(++prints, 10s));
        sim::ReceivedPrint p = controller_->prints().back();
        ASSERT_EQ(p.jobs.size(), 1u);
        EXPECT_EQ(p.jobs[0].name, "first");
        EXPECT_EQ(p.jobs[0].rows.size(), 16u);
        EXPECT_EQ(p.end, 0) << "the end frame said the whole layout was not completed";
        ASSERT_EQ(printed_->Count(), filedBefore + 1);
        EXPECT_EQ(std::string(printed_->Entry(filedBefore)->LayoutName()), "first");
        EXPECT_EQ(printed_->Entry(filedBefore)->State(), QueueEntry::kStatePrinted);
        EXPECT_EQ(active_->Count(), 0);
        ASSERT_EQ(out_->Count(), 1);
        EXPECT_EQ(std::string(out_->Entry(0)->LayoutName()), "second");
        EXPECT_EQ(out_->Entry(0)->State(), QueueEntry::kStatePlay);

        // The next layout is printed once, by a print of its own (the tick has saved the queues).
        status_.request.store(kRequestNone);
        status_.ending.store(false);
        for (QueueDbase* q : {out_.get(), active_.get()}) {
            std::lock_guard<QueueDbase> lock(*q);
            if (q->SavePending()) ASSERT_TRUE(q->Save());
        }
        ASSERT_TRUE(PrintEnds());
        ASSERT_TRUE(controller_->waitPrints(++prints, 10s));
        p = controller_->prints().back();
        ASSERT_EQ(p.jobs.size(), 1u);
        EXPECT_EQ(p.jobs[0].name, "second");
        EXPECT_EQ(p.end, 0);
        ASSERT_EQ(printed_->Count(), filedBefore + 2);
        EXPECT_EQ(std::string(printed_->Entry(filedBefore + 1)->LayoutName()), "second");
        EXPECT_EQ(printed_->Entry(filedBefore + 1)->State(), QueueEntry::kStatePrinted);
        EXPECT_EQ(out_->Count(), 0);
        EXPECT_EQ(active_->Count(), 0);
    }
    EXPECT_EQ(controller_->prints().size(), prints);
}

TEST_F(JobSenderTest, ALayoutOfAnotherPrintModeIsNotJoined) {
    const std::string a = StoreImage(48, 8, 2, false, 11);
    const std::string deep = StoreImage(48, 8, 4, false, 12);
    Queue(SaveLayout({{a}}, 1, "two dots"));
    Queue(SaveLayout({{deep}}, 1, "four dots", 4));
    Print();
    const sim::ReceivedPrint p = OnlyPrint();
    ASSERT_EQ(p.jobs.size(), 1u);
    EXPECT_EQ(p.jobs[0].name, "two dots");
    EXPECT_FALSE(Posted(ID_JOB_JOINED));
    // The other layout waits in the queue for a print of its own.
    ASSERT_EQ(out_->Count(), 1);
    EXPECT_EQ(out_->Entry(0)->State(), QueueEntry::kStatePlay);
    ASSERT_EQ(printed_->Count(), 1);
}

TEST_F(JobSenderTest, WithoutTheJoinLetterEachLayoutIsItsOwnPrint) {
    letters_ = "UY";
    const std::string a = StoreImage(48, 8, 2, false, 8);
    Queue(SaveLayout({{a}}, 1, "one"));
    Queue(SaveLayout({{a}}, 1, "two"));
    Print();
    EXPECT_EQ(out_->Count(), 1);
    EXPECT_FALSE(Posted(ID_JOB_JOINED));
}

TEST_F(JobSenderTest, StopWhileSendingFilesTheEntryAndPausesACopy) {
    const std::string a = StoreImage(40, 30, 2, false, 9);
    Queue(SaveLayout({{a}}, 3, "stopped"));
    OnLog([this](const std::string& line) {
        if (Starts(line, "Sending copy 1 of")) status_.request.store(kRequestStop);
    });
    Print();
    const sim::ReceivedPrint p = OnlyPrint();
    EXPECT_EQ(p.end, 1);
    EXPECT_EQ(active_->Count(), 0);
    ASSERT_EQ(printed_->Count(), 1);
    EXPECT_EQ(printed_->Entry(0)->State(), QueueEntry::kStateStopped);
    ASSERT_EQ(out_->Count(), 1);
    EXPECT_EQ(out_->Entry(0)->State(), QueueEntry::kStatePause);
    EXPECT_EQ(status_.state.load(), kPrintIdle);
}

TEST_F(JobSenderTest, StopBeforeAnythingWasSentLeavesNoPrintedRecord) {
    const std::string a = StoreImage(40, 10, 2, false, 10);
    Queue(SaveLayout({{a}}, 1, "never"));
    controller_->setPrinterState(kControllerPrinting);  // busy: the sender waits for it
    OnLog([this](const std::string& line) {
        if (Starts(line, "Print: check printer status")) status_.request.store(kRequestStop);
    });
    Print();
    EXPECT_EQ(active_->Count(), 0);
    EXPECT_EQ(printed_->Count(), 0);
    ASSERT_EQ(out_->Count(), 1);
    EXPECT_EQ(out_->Entry(0)->State(), QueueEntry::kStatePause);
}

TEST_F(JobSenderTest, AbortWhilePausedEndsThePrint) {
    const std::string a = StoreImage(40, 30, 2, false, 11);
    Queue(SaveLayout({{a}}, 2, "aborted"));
    std::mutex m;
    std::condition_variable cv;
    bool paused = false;
    OnLog([&](const std::string& line) {
        if (!Starts(line, "Sending copy 1 of")) return;
        status_.pause.store(1);
        std::lock_guard<std::mutex> lock(m);
        paused = true;
        cv.notify_all();
    });
    ASSERT_TRUE(ScheduleNextPrint(*out_, *active_));
    std::thread sender([this] { PrintJob_Run(ctx_); });
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return paused; }));
    }
    status_.request.store(kRequestAbort);
    sender.join();
    const sim::ReceivedPrint p = OnlyPrint();
    EXPECT_EQ(p.end, 1);
    ASSERT_EQ(printed_->Count(), 1);
    EXPECT_EQ(printed_->Entry(0)->State(), QueueEntry::kStateAborted);
    EXPECT_EQ(out_->Count(), 0);
    EXPECT_EQ(active_->Count(), 0);
}

TEST_F(JobSenderTest, PauseHoldsTheSenderUntilReleased) {
    const std::string a = StoreImage(40, 12, 2, false, 12);
    const std::vector<Placement> placements = {{a}};
    const std::string layout = SaveLayout(placements, 2, "paused");
    Queue(layout);
    std::mutex m;
    std::condition_variable cv;
    bool paused = false;
    OnLog([&](const std::string& line) {
        if (!Starts(line, "Sending copy 2 of")) return;
        status_.pause.store(1);
        std::lock_guard<std::mutex> lock(m);
        paused = true;
        cv.notify_all();
    });
    ASSERT_TRUE(ScheduleNextPrint(*out_, *active_));
    std::thread sender([this] { PrintJob_Run(ctx_); });
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return paused; }));
    }
    EXPECT_EQ(status_.state.load(), kPrintBusy);
    status_.pause.store(0);
    sender.join();
    const sim::ReceivedPrint p = OnlyPrint();
    ASSERT_EQ(p.jobs.size(), 1u);
    ExpectRows(p.jobs[0], placements, layout, 0, 24);
    EXPECT_EQ(printed_->Entry(0)->State(), QueueEntry::kStatePrinted);
}

TEST_F(JobSenderTest, EntryNotInPlayIsReturnedInsteadOfStallingTheQueue) {
    const std::string a = StoreImage(40, 10, 2, false, 13);
    Queue(SaveLayout({{a}}, 1, "paused entry"), QueueEntry::kStatePause);
    ASSERT_EQ(out_->MoveTo(0, *active_, true), 0);
    PrintJob_Run(ctx_);
    EXPECT_EQ(active_->Count(), 0);
    ASSERT_EQ(out_->Count(), 1);
    EXPECT_EQ(out_->Entry(0)->State(), QueueEntry::kStatePause);
    EXPECT_TRUE(Posted(ID_PRINT_ENDED));
    EXPECT_TRUE(controller_->prints().empty());
}

// A controller that is offline: the entry waits in Out_Active.db, in play, said on the status
// line, until the operator stops it (then it waits paused at the head of Out.db, never filed).
TEST_F(JobSenderTest, OfflineControllerLeavesTheEntryActive) {
    ctx_.timings.startRetryMs = 20;
    const std::string a = StoreImage(40, 10, 2, false, 14);
    Queue(SaveLayout({{a}}, 1, "offline"));
    controller_->stop();
    std::atomic<bool> said{false};
    OnLog([&](const std::string& line) {
        if (line.find("is tried again") != std::string::npos) said = true;
    });
    ASSERT_TRUE(ScheduleNextPrint(*out_, *active_));
    std::thread sender([&] { PrintJob_Run(ctx_); });
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!said && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(said.load());
    EXPECT_EQ(status_.state.load(), kPrintError);
    EXPECT_EQ(status_.Text(), "<Printer offline!>");
    ASSERT_EQ(active_->Count(), 1);
    EXPECT_EQ(active_->Entry(0)->State(), QueueEntry::kStatePlay);
    status_.request = kRequestStop;
    sender.join();
    EXPECT_TRUE(Posted(ID_PRINT_ENDED));
    EXPECT_EQ(active_->Count(), 0);
    EXPECT_EQ(printed_->Count(), 0);
    ASSERT_EQ(out_->Count(), 1);
    EXPECT_EQ(out_->Entry(0)->State(), QueueEntry::kStatePause);
}

TEST_F(JobSenderTest, LongNamesAreCutToWhatTheNameFrameCarries) {
    const std::string a = StoreImage(16, 4, 2, false, 15);
    const std::string name(255, 'n');
    Queue(SaveLayout({{a}}, 1, name.c_str()));
    Print();
    const sim::ReceivedPrint p = OnlyPrint();
    const std::vector<uint8_t> j = FramePayload(p, 'J');
    ASSERT_EQ(j.size(), 255u);
    EXPECT_EQ(j.back(), 0);
    ASSERT_EQ(p.jobs.size(), 1u);
    EXPECT_EQ(p.jobs[0].name, std::string(254, 'n'));
    EXPECT_EQ(p.jobs[0].rows.size(), 4u);
}

TEST_F(JobSenderTest, MissingImagesEndThePrintAsNotCompleted) {
    const std::string a = StoreImage(16, 4, 2, false, 16);
    const std::string layout = SaveLayout({{a}}, 1, "broken");
    DeleteImageFiles(a.c_str());
    Queue(layout);
    Print();
    const sim::ReceivedPrint p = OnlyPrint();
    EXPECT_TRUE(p.jobs.empty());
    // Aborted from the printer: filed in Out_Printed, and the next print can start.
    ASSERT_EQ(printed_->Count(), 1);
    EXPECT_EQ(printed_->Entry(0)->State(), QueueEntry::kStateAborted);
    EXPECT_EQ(active_->Count(), 0);
    const std::string b = StoreImage(16, 4, 2, false, 19);
    Queue(SaveLayout({{b}}, 1, "next"));
    Print();
    ASSERT_TRUE(controller_->waitPrints(2, 10s));
    ASSERT_EQ(printed_->Count(), 2);
    EXPECT_EQ(printed_->Entry(1)->State(), QueueEntry::kStatePrinted);
}

// A controller that stops reading: the print ends as not completed after the send time-out,
// with a log line, instead of waiting for ever; it is never filed as printed. So too while a
// layout joined to the print waits to be taken: the controller's system taking in a little now
// and then does not keep the print going.
TEST_F(JobSenderTest, AControllerThatTakesNoDataEndsThePrintAsNotCompleted) {
    const std::string a = StoreImage(2000, 200, 2, false, 20);  // about 500 KB a copy
    Queue(SaveLayout({{a}}, 100, "stalled"));
    ctx_.timings.sendTimeoutMs = 300;
    controller_->setDataStalled(true);
    std::atomic<bool> logged{false};
    OnLog([&](const std::string& line) {
        if (Starts(line, "Print: sending line")) logged = true;
    });
    Print();
    controller_->setDataStalled(false);
    EXPECT_TRUE(logged.load());
    ASSERT_EQ(printed_->Count(), 1);
    EXPECT_EQ(printed_->Entry(0)->State(), QueueEntry::kStateAborted);
    EXPECT_EQ(active_->Count(), 0);

    ctx_.timings.sendTimeoutMs = 1000;
    controller_->setDataReceiveBuffer(64 * 1024);
    Queue(SaveLayout({{StoreImage(4000, 400, 2, false, 21)}}, 1, "first"));
    Queue(SaveLayout({{StoreImage(4000, 1000, 2, false, 22)}}, 1, "second"));
    controller_->setDataStalled(true);
    const bool ended = PrintEnds();
    controller_->setDataStalled(false);
    controller_->setDataReceiveBuffer(0);
    ASSERT_TRUE(ended);
    ASSERT_GE(printed_->Count(), 2);
    EXPECT_EQ(printed_->Entry(1)->LayoutName(), "first");
    EXPECT_EQ(printed_->Entry(1)->State(), QueueEntry::kStateAborted);
    EXPECT_EQ(active_->Count(), 0);
}

// A controller that stops reading while a joined layout waits to be taken, with more of the print
// than the system's send buffers hold still to go: the print ends cut off within a few send
// time-outs (not one per line), nothing of it filed printed.
TEST_F(JobSenderTest, AControllerThatStopsReadingBeyondTheSendBuffersEndsThePrint) {
    ctx_.timings.sendTimeoutMs = 300;
    controller_->setDataReceiveBuffer(64 * 1024);
    Queue(SaveLayout({{StoreImage(4000, 400, 2, false, 23)}}, 1, "first"));
    Queue(SaveLayout({{StoreImage(4000, 6000, 2, false, 24)}}, 1, "second"));  // 6 MB
    controller_->setDataStalled(true);
    const bool ended = PrintEnds();
    controller_->setDataStalled(false);
    controller_->setDataReceiveBuffer(0);
    ASSERT_TRUE(ended) << "the print went on with a controller that took nothing";
    int firstFiled = 0;
    for (int32_t i = 0; i < printed_->Count(); ++i) {
        EXPECT_NE(printed_->Entry(i)->State(), QueueEntry::kStatePrinted) << printed_->Entry(i)->LayoutName();
        firstFiled += printed_->Entry(i)->LayoutName() == "first";
    }
    EXPECT_LE(firstFiled, 1);
    EXPECT_EQ(active_->Count(), 0);
}

// A controller that stops taking data once the whole print and its end frame are handed to the
// connection, part of them still in this side's send queue: the print is filed cut off, and
// what was never taken never reaches the controller afterwards (when it reads again it finds the
// connection reset, never the rest of the print and an end that says it completed).
TEST_F(JobSenderTest, APrintFiledCutOffForAStalledControllerNeverReachesItWhole) {
    const std::string a = StoreImage(2000, 200, 2, false, 22);  // about 500 KB
    Queue(SaveLayout({{a}}, 1, "stalled at the end"));
    ctx_.timings.sendTimeoutMs = 300;
    controller_->setDataReceiveBuffer(16 * 1024);
    controller_->setDataStalled(true);
    Print();
    ASSERT_EQ(printed_->Count(), 1);
    EXPECT_EQ(printed_->Entry(0)->State(), QueueEntry::kStateAborted);
    controller_->setDataStalled(false);
    ASSERT_TRUE(controller_->waitPrints(1, 10s));
    const sim::ReceivedPrint p = controller_->prints().at(0);
    EXPECT_NE(p.end, 0) << "the controller got the end of a print filed cut off";
    EXPECT_LT(p.jobs.empty() ? 0u : p.jobs[0].rows.size(), 200u) << "the controller got the whole print";
    controller_->setDataReceiveBuffer(0);
}

// A controller that takes every line and then breaks the connection off, before the end: its
// status says ready, but the print is not filed as printed, nor logged as completed; the key's
// check that settles it sends nothing again.
TEST_F(JobSenderTest, AConnectionBrokenOffBeforeTheEndIsNotAPrint) {
    const std::string a = StoreImage(40, 10, 2, false, 21);
    Queue(SaveLayout({{a}}, 1, "broken off"));
    controller_->setDataResetAtEnd(true);
    // The letters are asked for before the name frame ('U') and once the lines are out (to
    // join a next layout): by the second time the controller has reset the connection.
    int asked = 0;
    ctx_.extendedLetters = [&] {
        if (++asked > 1) EXPECT_TRUE(controller_->waitPrints(1, 10s));
        return letters_;
    };
    std::vector<std::string> ends;
    OnLog([&](const std::string& line) {
        if (Starts(line, "Print end")) ends.push_back(line);
    });
    Print();
    EXPECT_EQ(ends, std::vector<std::string>{"Print end (not completed)"});
    EXPECT_EQ(CutPrint().jobs.at(0).rows.size(), 10u);
    ASSERT_EQ(printed_->Count(), 1);
    EXPECT_EQ(printed_->Entry(0)->State(), QueueEntry::kStateAborted);
    EXPECT_EQ(active_->Count(), 0);
}

// A controller that breaks the print off part-way, with an orderly close (FIN) or a reset,
// after n lines: the lines sent after it land in this side's buffers and "succeed". The print
// is filed as not printed, with fewer copies than asked for and no more than the controller
// received whole, in every run (a race with the close would show in some). The controller
// acknowledges little beyond what it read (its receive buffer is small, the lines wide), so its
// close comes before it has acknowledged the print: a close after that would be a normal end.
// Nothing of it is sent again.
void JobSenderTest::CutOffPrintsAreNeverFiledAsPrinted(bool reset, int firstSeed) {
    struct Case {
        const char* name;
        int32_t height;
        int32_t copies;
        bool byLetter;  // repeat mode: one pass, the controller repeats it
        int cutAfter;
    } cases[] = {{"5 of 100 x 3", 100, 3, false, 5},
                 {"150 of 100 x 3", 100, 3, false, 150},
                 // One line short: a reset drops it; closing, the controller takes lines into its
                 // receive buffer, so its close comes earlier in the last copy.
                 {reset ? "299 of 100 x 3" : "280 of 100 x 3", 100, 3, false, reset ? 299 : 280},
                 {"repeated 30 times, 5 of 20", 20, 30, true, 5}};
    constexpr int kRuns = 6;
    int seed = firstSeed;
    size_t prints = 0;
    controller_->setDataReceiveBuffer(16 * 1024);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string a = StoreImage(16000, c.height, 2, c.byLetter, ++seed);
        const std::string layout = SaveLayout({{a}}, c.copies, c.name);
        controller_->setDataCutAfterLines(c.cutAfter, reset);
        int filedPrinted = 0, allCopies = 0, moreThanReceived = 0, withMetres = 0;
        for (int run = 0; run < kRuns; ++run) {
            Queue(layout);
            ASSERT_TRUE(PrintEnds());
            const sim::ReceivedPrint p = CutPrint(prints++);
            const size_t rows = p.jobs.empty() ? 0 : p.jobs[0].rows.size();
            ASSERT_EQ(rows, static_cast<size_t>(c.cutAfter));
            const int whole = c.byLetter ? (rows >= size_t(c.height) ? c.copies : 0)
                                         : static_cast<int>(rows / static_cast<size_t>(c.height));
            ASSERT_EQ(active_->Count(), 0);
            ASSERT_EQ(printed_->Count(), static_cast<int32_t>(prints));
            const QueueEntry& e = *printed_->Entry(printed_->Count() - 1);
            filedPrinted += e.State() != QueueEntry::kStateAborted;
            allCopies += e.CopiesPrinted() == c.copies;
            moreThanReceived += e.CopiesPrinted() > whole;
            withMetres += e.Metres() != 0.0f;
        }
        EXPECT_EQ(filedPrinted, 0) << "runs of " << kRuns << " not filed as aborted";
        EXPECT_EQ(allCopies, 0) << "runs of " << kRuns << " filed with every copy";
        EXPECT_EQ(moreThanReceived, 0) << "runs of " << kRuns << " filed with copies never received";
        EXPECT_EQ(withMetres, 0) << "runs of " << kRuns << " filed with a length";
    }
    controller_->setDataCutAfterLines(0, false);
    controller_->setDataReceiveBuffer(0);
}

TEST_F(JobSenderTest, APrintTheControllerClosedPartWayIsNeverFiledAsPrinted) {
    CutOffPrintsAreNeverFiledAsPrinted(false, 70);
}

TEST_F(JobSenderTest, APrintTheControllerResetPartWayIsNeverFiledAsPrinted) {
    CutOffPrintsAreNeverFiledAsPrinted(true, 80);
}

// Two joined layouts, the controller breaking the connection off (closed or reset) after n
// lines: inside the first once the sender has gone on to the second (the first's tail still in
// this side's buffers, never taken), or inside the second (the first taken whole). Each layout
// is filed as printed exactly when the controller received all of its lines, and one it received
// nothing of is not filed but waits in Out.db, in every run; nothing is sent again.
void JobSenderTest::JoinedLayoutsCutOffAreFiledAsReceived(bool reset, int firstSeed) {
    const std::string a = StoreImage(4000, 400, 2, false, firstSeed);
    const std::string b = StoreImage(4000, 1000, 2, false, firstSeed + 1);
    const std::string l1 = SaveLayout({{a}}, 1, "first");
    const std::string l2 = SaveLayout({{b}}, 1, "second");
    const std::map<std::string, size_t> height = {{"first", 400}, {"second", 1000}};
    // The controller acknowledges little beyond what it has read (a few lines; far less than the
    // first layout's tail).
    controller_->setDataReceiveBuffer(64 * 1024);
    struct Case {
        const char* name;
        int cutAfter;
    } cases[] = {{"inside the first", 20}, {"inside the second", 900}};
    constexpr int kRuns = 4;
    size_t prints = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        controller_->setDataCutAfterLines(c.cutAfter, reset);
        int misfiled = 0, joinedAhead = 0;
        for (int run = 0; run < kRuns; ++run) {
            const int32_t filedBefore = printed_->Count();
            const int joinsBefore = PostedCount(ID_JOB_JOINED);
            // The controller reads nothing until the sender has joined the second layout (or
            // given up trying): the first's lines are then all handed to the connection.
            controller_->setDataStalled(true);
            std::thread release([&] {
                for (int i = 0; i < 300 && PostedCount(ID_JOB_JOINED) == joinsBefore; ++i)
                    std::this_thread::sleep_for(10ms);
                joinedAhead += PostedCount(ID_JOB_JOINED) > joinsBefore;
                controller_->setDataStalled(false);
            });
            Queue(l1);
            Queue(l2);
            const bool ended = PrintEnds();
            release.join();
            ASSERT_TRUE(ended);
            const sim::ReceivedPrint p = CutPrint(prints);
            prints += 1;
            std::map<std::string, size_t> rows;
            for (const auto& j : p.jobs) rows[j.name] += j.rows.size();
            ASSERT_EQ(rows["first"] + rows["second"], static_cast<size_t>(c.cutAfter));
            ASSERT_EQ(active_->Count(), 0);
            {
                // A layout the print never reached waits in Out.db, to play; the next run starts
                // afresh.
                std::lock_guard<QueueDbase> lock(*out_);
                const int32_t waiting = out_->Count();
                misfiled += waiting != (rows["second"] == 0 ? 1 : 0);
                if (waiting == 1)
                    misfiled += out_->Entry(0)->LayoutName() != "second" ||
                                out_->Entry(0)->State() != QueueEntry::kStatePlay;
                while (out_->Count() > 0) out_->Remove(0, true);
            }
            for (int32_t i = filedBefore; i < printed_->Count(); ++i) {
                const QueueEntry& e = *printed_->Entry(i);
                const std::string name(e.LayoutName());
                const bool whole = rows[name] == height.at(name);
                misfiled += (e.State() == QueueEntry::kStatePrinted) != whole;
                misfiled += whole && e.CopiesPrinted() != 1;
            }
            // The first is filed once, whatever became of it.
            int firstRecords = 0;
            for (int32_t i = filedBefore; i < printed_->Count(); ++i)
                firstRecords += std::string(printed_->Entry(i)->LayoutName()) == "first";
            EXPECT_EQ(firstRecords, 1);
        }
        EXPECT_EQ(misfiled, 0) << "records of " << kRuns
                               << " runs filed against what the controller received";
        EXPECT_EQ(joinedAhead, kRuns)
            << "runs in which the second layout was joined before the controller read";
    }
    controller_->setDataCutAfterLines(0, false);
    controller_->setDataReceiveBuffer(0);
}

TEST_F(JobSenderTest, JoinedLayoutsTheControllerClosedPartWayAreFiledAsReceived) {
    JoinedLayoutsCutOffAreFiledAsReceived(false, 110);
}

TEST_F(JobSenderTest, JoinedLayoutsTheControllerResetPartWayAreFiledAsReceived) {
    JoinedLayoutsCutOffAreFiledAsReceived(true, 120);
}

// The controller reads a joined layout whole and ends the connection right after it, each way
// it can (an orderly close, a reset, both ways shut down then closed, a close at once), while
// the sender is not looking: the operator paused it as the next layout began, and it goes on
// only once the connection has ended; with a key window, the controller reads nothing until the
// window has passed, so the sender never saw the connection open after it. The layout is filed
// printed once; the next, cut off.
TEST_F(JobSenderTest, AJoinedLayoutTakenWholeIsPrintedWhenTheEndIsSeenLater) {
    const std::string first = SaveLayout({{StoreImage(4000, 400, 2, false, 125)}}, 1, "first");
    const std::string second = SaveLayout({{StoreImage(4000, 1000, 2, false, 126)}}, 1, "second");
    controller_->setDataReceiveBuffer(64 * 1024);
    using Cut = sim::SimController::Cut;
    const std::pair<Cut, const char*> ways[] = {
        {Cut::kClose, "closed"}, {Cut::kReset, "reset"}, {Cut::kShutdown, "shut down"}, {Cut::kCloseNow, "closed at once"}};
    size_t prints = 0;
    int misfiled = 0;
    for (const int windowMs : {0, 1000}) {
        ctx_.timings.refuseWindowMs = windowMs;
        for (const auto& [how, name] : ways) {
            SCOPED_TRACE(std::string(name) + ", key window " + std::to_string(windowMs) + " ms");
            controller_->setDataCutAfterLines(400, how);
            const int32_t filedBefore = printed_->Count();
            const int joinsBefore = PostedCount(ID_JOB_JOINED);
            controller_->setDataStalled(true);
            std::thread operatorHand([&] {
                for (int i = 0; i < 500 && PostedCount(ID_JOB_JOINED) == joinsBefore; ++i)
                    std::this_thread::sleep_for(10ms);
                status_.pause.store(true);
                std::this_thread::sleep_for(std::chrono::milliseconds(windowMs * 3 / 2));
                controller_->setDataStalled(false);
                controller_->waitPrints(prints + 1, 10s);
                status_.pause.store(false);
            });
            Queue(first);
            Queue(second);
            const bool ended = PrintEnds();
            operatorHand.join();
            ASSERT_TRUE(ended);
            const sim::ReceivedPrint p = CutPrint(prints++);
            std::map<std::string, size_t> rows;
            for (const auto& j : p.jobs) rows[j.name] += j.rows.size();
            ASSERT_EQ(rows["first"], 400u);
            ASSERT_EQ(rows["second"], 0u);
            std::map<std::string, std::vector<uint8_t>> filed;
            for (int32_t i = filedBefore; i < printed_->Count(); ++i)
                filed[std::string(printed_->Entry(i)->LayoutName())].push_back(printed_->Entry(i)->State());
            misfiled += filed["first"] != std::vector<uint8_t>{QueueEntry::kStatePrinted};
            EXPECT_EQ(filed["first"], std::vector<uint8_t>{QueueEntry::kStatePrinted});
            EXPECT_TRUE(filed["second"].empty() ||
                        filed["second"] == std::vector<uint8_t>{QueueEntry::kStateAborted});
            EXPECT_EQ(active_->Count(), 0);
            std::lock_guard<QueueDbase> lock(*out_);
            while (out_->Count() > 0) out_->Remove(0, true);
        }
    }
    EXPECT_EQ(misfiled, 0) << "of 8 layouts taken whole, filed other than printed once";
    controller_->setDataCutAfterLines(0, false);
    controller_->setDataReceiveBuffer(0);
}

// Small joined layouts sit whole in the controller's buffers when it breaks the first off early,
// within the key window, by a reset or by an orderly close whose close resets what it left
// unread: acknowledged is not read before the proof, so once the check finds the key taken none
// of them is filed printed; none is lost or left in Out_Active.db, and nothing is sent again.
TEST_F(JobSenderTest, SmallJoinedLayoutsCutWithinTheKeyWindowAreNotFiledPrinted) {
    ctx_.timings.answerWaitMs = 50;
    ctx_.timings.refuseWindowMs = 3000 * testsupport::kSlowdown;
    ctx_.timings.startRetryMs = 20;
    int seed = 140;
    for (const auto how : {sim::SimController::Cut::kReset, sim::SimController::Cut::kClose}) {
        const std::string tag = how == sim::SimController::Cut::kReset ? "reset" : "closed";
        SCOPED_TRACE(tag);
        const std::size_t before = controller_->prints().size();
        const std::vector<std::string> names = {tag + " #0", tag + " #1", tag + " #2"};
        for (const auto& n : names) Queue(SaveLayout({{StoreImage(256, 258, 2, false, ++seed)}}, 1, n.c_str()));
        controller_->setDataCutAfterLines(174, how);
        // The check's connection carries no line: the cut is disarmed once the first has ended.
        std::thread disarm([&] {
            controller_->waitPrints(before + 1, 20s);
            controller_->setDataCutAfterLines(0, false);
        });
        const bool ended = PrintEnds();
        disarm.join();
        ASSERT_TRUE(ended);
        EXPECT_EQ(RowsSince(before), 174) << "lines received";
        std::map<std::string, std::vector<uint8_t>> filed;
        for (int32_t i = 0; i < printed_->Count(); ++i)
            filed[std::string(printed_->Entry(i)->LayoutName())].push_back(printed_->Entry(i)->State());
        std::map<std::string, int> waiting;
        for (int32_t i = 0; i < out_->Count(); ++i) ++waiting[std::string(out_->Entry(i)->LayoutName())];
        for (const auto& n : names) {
            EXPECT_EQ(std::count(filed[n].begin(), filed[n].end(), QueueEntry::kStatePrinted), 0) << n;
            EXPECT_EQ(filed[n].size() + static_cast<std::size_t>(waiting[n]), 1u) << n << ": filed or waiting once";
        }
        EXPECT_EQ(active_->Count(), 0);
        std::lock_guard<QueueDbase> lock(*out_);
        while (out_->Count() > 0) out_->Remove(0, true);
        while (printed_->Count() > 0) printed_->Remove(0, true);
    }
}

// The same connection, reset within the key window, with the operator's stop or abort as the print
// ends, as the check of the key begins or within it, asked on the card (the layout being sent) or not: as
// before the first byte, nothing is filed; a stop leaves both layouts paused at the head of Out.db
// in their order, an abort removes the one being sent and leaves the first paused.
TEST_F(JobSenderTest, ARequestOnAConnectionResetWithinTheKeyWindowFilesNothing) {
    ctx_.timings.answerWaitMs = 50;
    ctx_.timings.refuseWindowMs = 3000 * testsupport::kSlowdown;
    ctx_.timings.startRetryMs = 20;
    int seed = 150, runs = 0;
    for (const uint8_t request : {kRequestStop, kRequestAbort})
        for (const bool onCard : {true, false})
            for (const auto& [at, nth] : {std::pair<const char*, int>{"Print end", 1},
                                          {"Print: the printer ended the data connection", 1},
                                          {"Print: check printer status", 2}}) {
                const std::string tag = std::string(request == kRequestStop ? "stop" : "abort") +
                                        (onCard ? " on the card at \"" : " at \"") + at + "\" " + std::to_string(nth);
                SCOPED_TRACE(tag);
                const std::size_t before = controller_->prints().size();
                const std::string names[2] = {tag + " #0", tag + " #1"};
                for (int i = 0; i < 2; ++i)
                    Queue(SaveLayout({{StoreImage(4000, 300, 2, false, ++seed)}}, 1, names[i].c_str()));
                controller_->setDataCutAfterLines(450, sim::SimController::Cut::kReset);
                std::thread disarm([&] {
                    controller_->waitPrints(before + 1, 20s);
                    controller_->setDataCutAfterLines(0, false);
                });
                bool asked = false;
                int seen = 0;
                OnLog([&](const std::string& line) {
                    if (asked || !Starts(line, at) || ++seen < nth) return;
                    asked = true;
                    std::string card;
                    {
                        std::lock_guard<QueueDbase> lock(*active_);
                        if (active_->Count() > 0) card = std::string(active_->Entry(0)->Name());
                    }
                    if (onCard)
                        status_.Ask(request, card);
                    else
                        status_.request.store(request);
                });
                const bool ended = PrintEnds();
                OnLog(nullptr);
                disarm.join();
                ASSERT_TRUE(ended);
                ASSERT_TRUE(asked);
                ++runs;
                EXPECT_EQ(printed_->Count(), 0) << "filed";
                EXPECT_EQ(active_->Count(), 0) << "left in Out_Active.db";
                std::vector<std::string> waiting;
                for (int32_t i = 0; i < out_->Count(); ++i) {
                    waiting.push_back(std::string(out_->Entry(i)->LayoutName()));
                    EXPECT_EQ(out_->Entry(i)->State(), QueueEntry::kStatePause) << waiting.back();
                }
                const std::vector<std::string> want =
                    request == kRequestStop ? std::vector<std::string>{names[0], names[1]} : std::vector<std::string>{names[0]};
                EXPECT_EQ(waiting, want);
                status_.ClearRequest();
                std::lock_guard<QueueDbase> lock(*out_);
                while (out_->Count() > 0) out_->Remove(0, true);
                while (printed_->Count() > 0) printed_->Remove(0, true);
            }
    EXPECT_EQ(runs, 12);
}

// The operator stops while the controller, having taken the whole print and its end, still
// reports printing: no copy goes back to Out.db to print it again; it is filed printed once.
TEST_F(JobSenderTest, AStopAfterThePrinterTookTheWholePrintFilesItAsPrinted) {
    const std::string a = StoreImage(40, 50, 2, false, 130);
    Queue(SaveLayout({{a}}, 1, "taken whole"));
    OnLog([this](const std::string& line) {
        if (line.find("Print end (completed)") != std::string::npos)
            controller_->setPrinterState(kControllerPrinting);
    });
    std::thread stopper([this] {
        // The end wait's text ("<Printing> n%"), not the sending's ("... - <Meters> ...").
        const auto waitingForTheEnd = [this] {
            const std::string text = status_.Text();
            return text.rfind("<Printing>", 0) == 0 && text.find("<Meters>") == std::string::npos;
        };
        for (int i = 0; i < 1000 && !waitingForTheEnd(); ++i) std::this_thread::sleep_for(10ms);
        status_.request.store(kRequestStop);
    });
    const bool ended = PrintEnds();
    stopper.join();
    ASSERT_TRUE(ended);
    const sim::ReceivedPrint p = OnlyPrint();
    ASSERT_EQ(p.jobs.size(), 1u);
    ASSERT_EQ(p.jobs[0].rows.size(), 50u);
    ASSERT_EQ(p.end, 0);
    EXPECT_EQ(out_->Count(), 0) << "a paused copy would print it again";
    EXPECT_EQ(active_->Count(), 0);
    ASSERT_EQ(printed_->Count(), 1);
    EXPECT_EQ(printed_->Entry(0)->State(), QueueEntry::kStatePrinted);
}

// A controller that gives a print's length only once its data connection has ended (0 from the
// start of the next): each of two prints is filed with its length, not 0 m, and its copy.
TEST_F(JobSenderTest, APrintedLengthGivenAfterTheDataConnectionEndedIsFiled) {
    const std::string a = StoreImage(40, 600, 2, false, 90);  // 600 lines at 600 dpi: 25.4 mm
    const std::string layout = SaveLayout({{a}}, 1, "late length");
    controller_->setLengthAfterEnd(true);
    for (size_t n = 1; n <= 2; ++n) {
        SCOPED_TRACE(n);
        Queue(layout);
        Print();
        ASSERT_TRUE(controller_->waitPrints(n, 10s));
        const sim::ReceivedPrint p = controller_->prints().back();
        ASSERT_EQ(p.jobs.size(), 1u);
        ASSERT_GT(p.yres, 0);
        // What the controller reports: the rows it received, in whole millimetres.
        const uint32_t mm = static_cast<uint32_t>(p.jobs[0].rows.size() * 254 / (10 * size_t(p.yres)));
        ASSERT_EQ(mm, 25u);
        ASSERT_EQ(printed_->Count(), static_cast<int32_t>(n));
        const QueueEntry& e = *printed_->Entry(printed_->Count() - 1);
        EXPECT_EQ(e.State(), QueueEntry::kStatePrinted);
        EXPECT_FLOAT_EQ(e.Metres(), mm / 1000.0f);
        EXPECT_EQ(e.CopiesPrinted(), 1);
    }
}

// The sender as the panel runs it: the scheduling rule and the print, again and again, until
// both output queues are empty or the test ends it (the program's end).
class QueueRunner {
  public:
    QueueRunner(PrintContext& ctx, QueueDbase& out, QueueDbase& active) {
        thread_ = std::thread([&ctx, &out, &active, this] {
            while (!stop_) {
                ScheduleNextPrint(out, active);
                if (active.Count() == 0) {
                    if (out.Count() == 0) break;
                    std::this_thread::sleep_for(5ms);
                    continue;
                }
                PrintJob_Run(ctx);
            }
            std::lock_guard<std::mutex> lock(m_);
            ended_ = true;
            cv_.notify_all();
        });
    }
    ~QueueRunner() {
        stop_ = true;
        thread_.join();
    }
    bool WaitEnded(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, limit, [&] { return ended_; });
    }
    void Stop() { stop_ = true; }

  private:
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::condition_variable cv_;
    bool ended_ = false;
    std::thread thread_;
};

// A start fault of the controller and its end.
struct StartFault {
    const char* name;
    const char* said;  // the status line while it waits
    std::function<void(sim::SimController&, std::atomic<bool>&badKey)> on, off;
};

std::vector<StartFault> StartFaults() {
    return {
        {"status unanswered", "<Can't get printer status!>",
         [](sim::SimController& c, std::atomic<bool>&) {
             c.holdStatusReplies(1, 1000, std::chrono::milliseconds(-1));
         },
         [](sim::SimController& c, std::atomic<bool>&) {
             c.holdStatusReplies(1, 0, std::chrono::milliseconds(0));
         }},
        {"status connection closed", "<Can't get printer status!>",
         [](sim::SimController& c, std::atomic<bool>&) { c.setStatusSilent(true); },
         [](sim::SimController& c, std::atomic<bool>&) { c.setStatusSilent(false); }},
        {"no challenge", "<No challenge from printer!>",
         [](sim::SimController& c, std::atomic<bool>&) { c.setChallengeBytes(0); },
         [](sim::SimController& c, std::atomic<bool>&) { c.setChallengeBytes(32); }},
        {"half a challenge", "<No challenge from printer!>",
         [](sim::SimController& c, std::atomic<bool>&) { c.setChallengeBytes(16); },
         [](sim::SimController& c, std::atomic<bool>&) { c.setChallengeBytes(32); }},
        {"key refused", "<Printer refused the key!>",
         [](sim::SimController&, std::atomic<bool>& bad) { bad = true; },
         [](sim::SimController&, std::atomic<bool>& bad) { bad = false; }},
        // Later than the verdict wait: the layout's frames are on their way, unread.
        {"key refused late", "<Printer refused the key!>",
         [](sim::SimController& c, std::atomic<bool>&) {
             c.setRefuseAnswers(true);
             c.setRefuseDelay(std::chrono::milliseconds(800));
         },
         [](sim::SimController& c, std::atomic<bool>&) {
             c.setRefuseAnswers(false);
             c.setRefuseDelay(std::chrono::milliseconds(0));
         }},
    };
}

// Invariant: a print that sent nothing is never filed. Three layouts queued while the controller
// does not answer at a print's start (each fault of the start in turn): none is filed, the wait
// is said once on the status line and in the log, and once the controller answers each layout
// prints exactly once, counted at the controller.
TEST_F(JobSenderTest, APrinterThatDoesNotAnswerAtTheStartHoldsTheQueueAndEveryLayoutPrintsOnce) {
    ctx_.timings.refuseWindowMs = 2000;  // beyond the late refusal's 800 ms
    // Short, so that the waits are tried again often; with room for a sanitizer's build.
    ctx_.timings.challengeTimeoutMs = 200 * testsupport::kSlowdown;
    ctx_.timings.statusReplyMs = 300 * testsupport::kSlowdown;
    ctx_.timings.startRetryMs = 20;
    ctx_.timings.startRetryMaxMs = 80;
    std::atomic<bool> badKey{false};
    ctx_.handshakeKey = [&] {
        PrintKeys::Key k = PrintKeys::HandshakeKey();
        if (badKey) k[0] ^= 0x5A;
        return k;
    };
    letters_ = "UY";  // each layout its own print
    std::atomic<int> saidWaits{0};
    OnLog([&](const std::string& line) {
        if (line.find("is tried again") != std::string::npos) ++saidWaits;
    });
    int seed = 50;
    for (const StartFault& f : StartFaults()) {
        SCOPED_TRACE(f.name);
        const std::size_t before = controller_->prints().size();
        std::vector<std::string> names;
        for (int i = 0; i < 3; ++i) {
            names.push_back(std::string(f.name) + " " + std::to_string(i));
            Queue(SaveLayout({{StoreImage(16, 4, 2, false, ++seed)}}, 1, names.back().c_str()));
        }
        saidWaits = 0;
        f.on(*controller_, badKey);
        QueueRunner runner(ctx_, *out_, *active_);
        // It waits: said, nothing filed, the entry still in Out_Active.db.
        const auto limit = std::chrono::steady_clock::now() + 20s;
        while (saidWaits == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
        ASSERT_EQ(saidWaits.load(), 1);
        std::this_thread::sleep_for(300ms);  // several attempts
        EXPECT_EQ(status_.Text(), f.said);
        EXPECT_EQ(printed_->Count(), 0);
        EXPECT_EQ(active_->Count(), 1);
        EXPECT_EQ(out_->Count(), 2);
        f.off(*controller_, badKey);
        ASSERT_TRUE(runner.WaitEnded(30s));
        EXPECT_EQ(saidWaits.load(), 1) << "the wait is said once";
        // Counted at the controller: each layout taken exactly once, by an accepted connection.
        std::map<std::string, int> received;
        for (std::size_t i = before; i < controller_->prints().size(); ++i) {
            const sim::ReceivedPrint p = controller_->prints()[i];
            if (!p.answered) {
                EXPECT_TRUE(p.jobs.empty()) << "a refused connection carried a layout";
                continue;
            }
            for (const auto& j : p.jobs) ++received[j.name];
        }
        for (const std::string& n : names) EXPECT_EQ(received[n], 1) << n;
        ASSERT_EQ(printed_->Count(), 3);
        for (int32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(printed_->Entry(i)->State(), QueueEntry::kStatePrinted);
            EXPECT_EQ(printed_->Entry(i)->LayoutName(), names[static_cast<std::size_t>(i)]);
        }
        while (printed_->Count() > 0) printed_->Remove(0, true);
    }
}

// The operator's stop and abort and the program's end, during each wait of the start: they end
// the wait at once (a status request included, whose reply time is far beyond the test's limit),
// and nothing is filed: a stop or the program's end leaves the entry paused at the head of
// Out.db, an abort removes it.
TEST_F(JobSenderTest, AStopDuringAWaitAtTheStartLeavesTheEntryPausedAndUnfiled) {
    ctx_.timings.challengeTimeoutMs = 60000;
    ctx_.timings.statusReplyMs = 60000;
    std::atomic<bool> badKey{false};
    ctx_.handshakeKey = [&] {
        PrintKeys::Key k = PrintKeys::HandshakeKey();
        if (badKey) k[0] ^= 0x5A;
        return k;
    };
    std::atomic<int> waits{0};
    OnLog([&](const std::string& line) {
        if (line.find("check printer status") != std::string::npos ||
            line.find("key refused") != std::string::npos)
            ++waits;
    });
    int seed = 70;
    for (const StartFault& f : StartFaults()) {
        for (const int how : {0, 1, 2}) {  // stop, abort, the program's end
            SCOPED_TRACE(std::string(f.name) + (how == 0 ? " stop" : how == 1 ? " abort" : " end"));
            const std::string name = std::string(f.name) + " " + std::to_string(how);
            Queue(SaveLayout({{StoreImage(16, 4, 2, false, ++seed)}}, 1, name.c_str()));
            Queue(SaveLayout({{StoreImage(16, 4, 2, false, ++seed)}}, 1, "behind"));
            f.on(*controller_, badKey);
            waits = 0;
            status_.ending = false;
            ASSERT_TRUE(ScheduleNextPrint(*out_, *active_));
            std::thread sender([&] { PrintJob_Run(ctx_); });
            // In the wait: the status request (or the challenge) under way, or the key refused.
            const auto limit = std::chrono::steady_clock::now() + 20s;
            while (waits == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
            std::this_thread::sleep_for(100ms);
            if (how == 2)
                status_.ending = true;
            else
                status_.request = how == 0 ? kRequestStop : kRequestAbort;
            const auto ended = std::chrono::steady_clock::now();
            sender.join();
            EXPECT_LT(std::chrono::steady_clock::now() - ended, 20s) << "the wait did not end on the request";
            f.off(*controller_, badKey);
            EXPECT_EQ(printed_->Count(), 0);
            EXPECT_EQ(active_->Count(), 0);
            if (how == 1) {
                ASSERT_EQ(out_->Count(), 1);
                EXPECT_EQ(out_->Entry(0)->LayoutName(), "behind");
            } else {
                ASSERT_EQ(out_->Count(), 2);
                EXPECT_EQ(out_->Entry(0)->LayoutName(), name);
                EXPECT_EQ(out_->Entry(0)->State(), QueueEntry::kStatePause);
            }
            for (const auto& p : controller_->prints()) EXPECT_TRUE(p.jobs.empty());
            while (out_->Count() > 0) out_->Remove(0, true);
        }
    }
    status_.ending = false;
}

// A key file that cannot be used leaves the built-in key in use, which is not the site's: the
// sender never offers it to the printer (no data connection), says the key file as the cause,
// and prints once the keys are the site's again.
TEST_F(JobSenderTest, AnUnusableKeyFileSendsNoKeyAndIsSaidAsTheCause) {
    ctx_.timings.startRetryMs = 20;
    ctx_.timings.startRetryMaxMs = 80;
    std::atomic<int> saidWaits{0};
    OnLog([&](const std::string& line) {
        if (line.find("the key file varnolt_keys.json is not a readable key file") != std::string::npos)
            ++saidWaits;
    });
    const std::filesystem::path folder = MakeTempDir("keys");
    const std::string keys = (folder / "varnolt_keys.json").string();
    std::ofstream(keys) << "{ \"handshake_key\": ";  // cut short
    ASSERT_FALSE(PrintKeys::Load(keys));
    Queue(SaveLayout({{StoreImage(64, 56, 2, false, 7)}}, 1, "unusable keys"));
    QueueRunner runner(ctx_, *out_, *active_);
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (status_.Text() != "<Key file unusable!>" && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(status_.Text(), "<Key file unusable!>");
    std::this_thread::sleep_for(200ms);  // several tries of the start
    EXPECT_EQ(controller_->prints().size(), 0u) << "a data connection was made with the built-in key";
    EXPECT_EQ(saidWaits.load(), 1);
    PrintKeys::ResetToDefaults();
    ASSERT_TRUE(runner.WaitEnded(30s));
    EXPECT_EQ(printed_->Count(), 1);
    std::filesystem::remove_all(folder);
}

// A controller that refuses the key later than the sender waits for its verdict (the layout's
// frames already on their way, a short print whole in the buffers): nothing of the layout was
// taken, so it is not filed; it waits, said as the refused key, and prints once when the key is
// taken. Refusals from 0.4 s to 1 s after the answer, within the key window.
TEST_F(JobSenderTest, AKeyRefusedAfterTheVerdictWaitIsStillAStartThatFailed) {
    ctx_.timings.startRetryMs = 20;
    ctx_.timings.startRetryMaxMs = 80;
    ctx_.timings.answerWaitMs = 50;
    ctx_.timings.refuseWindowMs = 2000;
    std::atomic<int> saidWaits{0};
    OnLog([&](const std::string& line) {
        if (line.find("is tried again") != std::string::npos) ++saidWaits;
    });
    int seed = 91;
    for (const auto delay : {400ms, 500ms, 1000ms}) {
        SCOPED_TRACE(delay.count());
        const std::string name = "late refusal " + std::to_string(delay.count());
        controller_->setRefuseAnswers(true);
        controller_->setRefuseDelay(delay);
        saidWaits = 0;
        const std::size_t before = controller_->prints().size();
        Queue(SaveLayout({{StoreImage(64, 56, 2, false, ++seed)}}, 2, name.c_str()));
        QueueRunner runner(ctx_, *out_, *active_);
        const auto limit = std::chrono::steady_clock::now() + 20s;
        while (controller_->prints().size() < before + 3 && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(5ms);
        EXPECT_GE(controller_->prints().size(), before + 3) << "the start is not tried again";
        EXPECT_EQ(printed_->Count(), 0) << "filed though the controller took nothing of it";
        EXPECT_EQ(active_->Count(), 1);
        EXPECT_EQ(status_.Text(), "<Printer refused the key!>");
        controller_->setRefuseAnswers(false);
        ASSERT_TRUE(runner.WaitEnded(30s));
        EXPECT_EQ(saidWaits.load(), 1);
        ASSERT_EQ(printed_->Count(), 1);
        EXPECT_EQ(printed_->Entry(0)->State(), QueueEntry::kStatePrinted);
        int taken = 0;
        for (const auto& p : controller_->prints()) {
            if (!p.answered) continue;
            for (const auto& j : p.jobs) taken += j.name == name;
        }
        EXPECT_EQ(taken, 1);
        printed_->Remove(0, true);
    }
}

// The operator answers "Stop job?" or "Abort job?" on the card of the layout being sent just as
// the sender joins the next one (the card changes under the question). The request names the
// layout it was asked on, which went out whole: the joined layout prints, and both are filed
// printed. Asked on the joined layout's card, it is carried out on that one.
TEST_F(JobSenderTest, ARequestAskedOnTheCardBeforeAJoinIsNotTheJoinedLayouts) {
    int seed = 900;
    for (const uint8_t request : {kRequestStop, kRequestAbort})
        for (const bool onJoined : {false, true}) {
            const std::string tag = std::string(request == kRequestStop ? "stop" : "abort") +
                                    (onJoined ? " on the joined card" : " on the card before");
            SCOPED_TRACE(tag);
            const int32_t filedBefore = printed_->Count();
            const std::size_t before = controller_->prints().size();
            const std::string names[2] = {tag + " #0", tag + " #1"};
            std::string stored[2];
            for (int i = 0; i < 2; ++i) {
                Queue(SaveLayout({{StoreImage(4000, 200, 2, false, ++seed)}}, 1, names[i].c_str()));
                std::lock_guard<QueueDbase> lock(*out_);
                stored[i] = std::string(out_->Entry(out_->Count() - 1)->Name());
            }
            OnLog([&](const std::string& line) {
                if (Starts(line, "Print: joining jobs")) status_.Ask(request, stored[onJoined ? 1 : 0]);
            });
            const bool ended = PrintEnds();
            OnLog(nullptr);
            ASSERT_TRUE(ended);
            ASSERT_TRUE(controller_->waitPrints(before + 1, 10s));
            std::map<std::string, int> whole;
            const std::vector<sim::ReceivedPrint> received = controller_->prints();
            for (std::size_t i = before; i < received.size(); ++i)
                for (const auto& j : received[i].jobs) whole[j.name] += j.rows.size() == 200u;
            std::map<std::string, std::vector<uint8_t>> filed;
            for (int32_t i = filedBefore; i < printed_->Count(); ++i)
                filed[std::string(printed_->Entry(i)->LayoutName())].push_back(printed_->Entry(i)->State());
            EXPECT_EQ(whole[names[0]], 1);
            EXPECT_EQ(filed[names[0]], std::vector<uint8_t>{QueueEntry::kStatePrinted});
            if (onJoined) {
                EXPECT_EQ(whole[names[1]], 0);
                EXPECT_TRUE(filed[names[1]].empty() ||
                            filed[names[1]] == std::vector<uint8_t>{request == kRequestStop ? QueueEntry::kStateStopped
                                                                                        : QueueEntry::kStateAborted});
            } else {
                EXPECT_EQ(whole[names[1]], 1);
                EXPECT_EQ(filed[names[1]], std::vector<uint8_t>{QueueEntry::kStatePrinted});
                EXPECT_EQ(out_->Count(), 0);
            }
            EXPECT_EQ(active_->Count(), 0);
            status_.ClearRequest();
            std::lock_guard<QueueDbase> lock(*out_);
            while (out_->Count() > 0) out_->Remove(0, true);
        }
}

// A controller that refuses the key late (it resets the connection 800 ms after the answer, having
// read nothing) while three layouts are joined, the operator stopping or aborting at a point of
// the print (in the first layout, in a later one, as the sender joins the next: -1, or once the
// refusal has come while it joins: -2): the controller took nothing, so nothing is filed; a stop
// leaves all three in Out.db, an abort the two it was not aimed at (the layout being sent: the one
// joined last as it came, or the next when it came as the join was made).
TEST_F(JobSenderTest, AStopOrAbortOnARefusedConnectionFilesNothing) {
    ctx_.timings.answerWaitMs = 50;
    // Well beyond the refusal's 800 ms: a controller's thread held up on a loaded machine must not
    // refuse after the window.
    ctx_.timings.refuseWindowMs = 2500 * testsupport::kSlowdown;
    controller_->setDataLineDelay(std::chrono::microseconds(2500));
    controller_->setRefuseDelay(800ms);
    int seed = 800, runs = 0, faults = 0;
    std::string why;
    for (const uint8_t request : {kRequestStop, kRequestAbort}) {
        // The last: layouts the buffers cannot hold, so that the end's frame waits for room until
        // the refusal's reset.
        for (const int atMs : {0, 100, 300, 500, 700, -1, -2, 101}) {
            const bool big = atMs == 101;
            const std::string tag = std::string(request == kRequestStop ? "stop " : "abort ") +
                                    (atMs == -1   ? std::string("at the join")
                                     : atMs == -2 ? std::string("at the join, refused meanwhile")
                                                  : std::to_string(atMs)) +
                                    (big ? " big" : "");
            SCOPED_TRACE(tag);
            const int32_t filedBefore = printed_->Count();
            std::vector<std::string> names;
            for (int i = 0; i < 3; ++i) {
                names.push_back(tag + " #" + std::to_string(i));
                Queue(SaveLayout({{StoreImage(big ? 16000 : 4000, big ? 2000 : 300, 2, false, ++seed)}}, 1,
                                 names.back().c_str()));
            }
            std::atomic<bool> started{false};
            std::atomic<int> joins{0}, aimed{-1};
            OnLog([&](const std::string& line) {
                if (Starts(line, "Start new print")) started = true;
                if (!Starts(line, "Print: joining jobs")) return;
                // On the sender's thread: after the join is decided, before it is made.
                if (++joins == 1 && atMs < 0) {
                    // The sender held past the refusal's reset (a slow join).
                    if (atMs == -2) std::this_thread::sleep_for(1300ms * testsupport::kSlowdown);
                    aimed = 1;
                    status_.request.store(request);
                }
            });
            controller_->setRefuseAnswers(true);
            std::thread hand([&] {
                if (atMs < 0) return;
                for (int i = 0; i < 2000 && !started; ++i) std::this_thread::sleep_for(5ms);
                std::this_thread::sleep_for(std::chrono::milliseconds(atMs));
                aimed = joins.load();
                status_.request.store(request);
            });
            const bool ended = PrintEnds();
            hand.join();
            OnLog(nullptr);
            ++runs;
            std::string bad;
            for (int32_t i = filedBefore; i < printed_->Count(); ++i)
                bad += " filed " + std::string(printed_->Entry(i)->LayoutName()) + "=" +
                       std::to_string(printed_->Entry(i)->State()) + ";";
            std::set<std::string> queued;
            for (int32_t i = 0; i < out_->Count(); ++i) queued.insert(std::string(out_->Entry(i)->LayoutName()));
            std::string gone;
            for (int i = 0; i < 3; ++i)
                if (!queued.count(names[i])) gone += " #" + std::to_string(i);
            // An abort's layout is the one being sent as it came, or the next when it came as the
            // join was being made (before its line in the log).
            const int a = aimed.load();
            const std::string one = " #" + std::to_string(a), next = " #" + std::to_string(a + 1);
            if (request == kRequestStop ? !gone.empty()
                                        : !(gone == one || (atMs >= 0 && a < 2 && gone == next)))
                bad += " not in Out.db:" + gone + " (the request aimed at #" + std::to_string(a) + ");";
            if (!ended) bad += " did not end;";
            if (!bad.empty()) {
                ++faults;
                why += "\n  " + tag + ":" + bad;
            }
            status_.request.store(0);
            controller_->setRefuseAnswers(false);
            std::lock_guard<QueueDbase> lock(*out_);
            while (out_->Count() > 0) out_->Remove(0, true);
            std::lock_guard<QueueDbase> lock2(*active_);
            while (active_->Count() > 0) active_->Remove(0, true);
        }
    }
    EXPECT_EQ(faults, 0) << "of " << runs << " runs:" << why;
    controller_->setDataLineDelay(0us);
}

// Short prints, whole in the socket buffers before the controller has read much of them, that
// the controller breaks off after line 5 in each of the three ways, reading at different speeds
// so that its cut falls before, at and after this side's end: none is ever filed printed, each
// is filed cut off once, and its lines are never sent again. (A controller that sends its FIN
// and holds its close past the judgement is a limit: nothing tells it from an orderly end.)
TEST_F(JobSenderTest, AShortPrintBrokenOffIsNeverFiledPrinted) {
    ctx_.timings.refuseWindowMs = 300;
    ctx_.timings.startRetryMs = 20;
    struct Way {
        const char* name;
        sim::SimController::Cut how;
    } ways[] = {{"shutdown then close", sim::SimController::Cut::kShutdown},
                {"close with bytes unread", sim::SimController::Cut::kCloseNow},
                {"reset", sim::SimController::Cut::kReset}};
    struct Print {
        int32_t height, copies;
    } shapes[] = {{100, 3}, {56, 1}};
    const std::chrono::microseconds speeds[] = {0us, 200us, 500us, 1000us, 2000us, 4000us};
    // It reads a frame at a time, so what it has not read stays in its socket's receive queue.
    controller_->setDataReadChunk(64);
    int seed = 300;
    for (const Way& w : ways) {
        SCOPED_TRACE(w.name);
        controller_->setDataCutAfterLines(5, w.how);
        int prints = 0, filedPrinted = 0, misfiled = 0, sentAgain = 0;
        for (const Print& shape : shapes) {
            const std::string layout = SaveLayout({{StoreImage(64, shape.height, 2, false, ++seed)}}, shape.copies,
                                                  ("short " + std::to_string(shape.height)).c_str());
            for (const auto speed : speeds) {
                controller_->setDataLineDelay(speed);
                const std::size_t before = controller_->prints().size();
                const int32_t filedBefore = printed_->Count();
                Queue(layout);
                ASSERT_TRUE(PrintEnds());
                ++prints;
                sentAgain += RowsSince(before) != 5;
                ASSERT_EQ(active_->Count(), 0);
                ASSERT_EQ(out_->Count(), 0);
                misfiled += printed_->Count() != filedBefore + 1;
                for (int32_t i = filedBefore; i < printed_->Count(); ++i) {
                    filedPrinted += printed_->Entry(i)->State() == QueueEntry::kStatePrinted;
                    misfiled += printed_->Entry(i)->CopiesPrinted() != 0;
                }
            }
        }
        EXPECT_EQ(filedPrinted, 0) << "of " << prints << " prints broken off after 5 lines filed printed";
        EXPECT_EQ(misfiled, 0) << "of " << prints << " prints not filed once, cut off, without copies";
        EXPECT_EQ(sentAgain, 0) << "of " << prints << " prints whose lines went out again";
    }
    controller_->setDataCutAfterLines(0, false);
    controller_->setDataLineDelay(0us);
    controller_->setDataReadChunk(0);
}

// A controller that breaks a print off with an orderly close (FIN) long after the key window,
// the rest of the print already acknowledged and unread in its socket, and closes for good (the
// reset of what it left unread) only once this side has closed or 200 ms later. Its status says
// it no longer prints at its FIN. The layout it was reading is filed cut off, one it read whole
// before it (joined) printed, in every run; so too with the operator's stop just after the FIN
// (stopped, its paused copy at the head of Out.db).
TEST_F(JobSenderTest, APrintClosedInOrderWithItsTailUnreadIsCutOff) {
    // The window well beyond the controller's 200 ms, and the cut well beyond the window.
    ctx_.timings.refuseWindowMs = 600 * testsupport::kSlowdown;
    controller_->setDataReadChunk(64);
    controller_->setDataLineDelay(std::chrono::microseconds(8000 * testsupport::kSlowdown));
    controller_->setDataCutAfterLines(150, sim::SimController::Cut::kClose);
    struct Case {
        const char* name;
        std::vector<std::pair<int32_t, int32_t>> layouts;  // height, copies
        std::vector<uint8_t> filed;
        bool stop;  // the operator's stop 50 ms after the controller read its last line
    } cases[] = {{"alone, in its second copy", {{100, 3}}, {QueueEntry::kStateAborted}, false},
                 {"joined, in the second layout", {{100, 1}, {100, 1}},
                  {QueueEntry::kStatePrinted, QueueEntry::kStateAborted}, false},
                 {"alone, stopped after the FIN", {{100, 3}}, {QueueEntry::kStateStopped}, true},
                 {"joined, stopped after the FIN", {{100, 1}, {100, 1}},
                  {QueueEntry::kStatePrinted, QueueEntry::kStateStopped}, true}};
    constexpr int kRuns = 3;
    int seed = 700;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> layouts;
        for (std::size_t i = 0; i < c.layouts.size(); ++i)
            layouts.push_back(SaveLayout({{StoreImage(64, c.layouts[i].first, 2, false, ++seed)}}, c.layouts[i].second,
                                         ("closed " + std::to_string(i)).c_str()));
        int misfiled = 0;
        for (int run = 0; run < kRuns; ++run) {
            const int32_t filedBefore = printed_->Count();
            const std::size_t before = controller_->prints().size();
            for (const auto& l : layouts) Queue(l);
            std::atomic<bool> ended{false};
            std::thread hand([&] {
                if (!c.stop) return;
                for (int i = 0; i < 5000 && !ended; ++i, std::this_thread::sleep_for(2ms)) {
                    if (RowsSince(before) < 150) continue;
                    std::this_thread::sleep_for(50ms);
                    status_.request.store(kRequestStop);
                    return;
                }
            });
            const bool inTime = PrintEnds();
            ended = true;
            hand.join();
            ASSERT_TRUE(inTime);
            ASSERT_EQ(RowsSince(before), 150) << "lines read by the controller";
            std::vector<uint8_t> filed;
            for (int32_t i = filedBefore; i < printed_->Count(); ++i) filed.push_back(printed_->Entry(i)->State());
            if (filed != c.filed) {
                ++misfiled;
                ADD_FAILURE() << "run " << run << " filed " << ::testing::PrintToString(filed);
            }
            EXPECT_EQ(active_->Count(), 0);
            std::lock_guard<QueueDbase> lock(*out_);
            EXPECT_EQ(out_->Count(), c.stop ? 1 : 0) << "a paused copy of the one stopped";
            while (out_->Count() > 0) out_->Remove(0, true);
        }
        EXPECT_EQ(misfiled, 0) << "of " << kRuns << " runs filed other than the controller read";
    }
    controller_->setDataCutAfterLines(0, false);
    controller_->setDataLineDelay(0us);
    controller_->setDataReadChunk(0);
}

// Three layouts joined on one connection, the controller breaking it off after line 5 of the
// first (a shutdown then a close) while the later two wait unacknowledged in this side's
// buffers: the first is filed cut off; the other two, of which the controller took nothing, are
// never filed but wait at the head of Out.db in their order, and each prints once afterwards,
// counted at the controller.
TEST_F(JobSenderTest, JoinedLayoutsThePrinterGotNothingOfGoBackToTheQueue) {
    const std::vector<std::string> names = {"joined 1", "joined 2", "joined 3"};
    for (int i = 0; i < 3; ++i)
        Queue(SaveLayout({{StoreImage(4000, 200, 2, false, 400 + i)}}, 1, names[static_cast<std::size_t>(i)].c_str()));
    controller_->setDataReceiveBuffer(16 * 1024);
    controller_->setDataCutAfterLines(5, sim::SimController::Cut::kShutdown);
    // The controller reads nothing until both joins are made: every layout is then handed over.
    controller_->setDataStalled(true);
    std::thread release([&] {
        for (int i = 0; i < 500 && PostedCount(ID_JOB_JOINED) < 2; ++i) std::this_thread::sleep_for(10ms);
        controller_->setDataStalled(false);
    });
    const bool ended = PrintEnds();
    release.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(PostedCount(ID_JOB_JOINED), 2);
    ASSERT_EQ(printed_->Count(), 1) << "the layouts the printer got nothing of were filed";
    EXPECT_EQ(printed_->Entry(0)->LayoutName(), names[0]);
    EXPECT_EQ(printed_->Entry(0)->State(), QueueEntry::kStateAborted);
    EXPECT_EQ(active_->Count(), 0);
    ASSERT_EQ(out_->Count(), 2);
    for (int32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(out_->Entry(i)->LayoutName(), names[static_cast<std::size_t>(i + 1)]);
        EXPECT_EQ(out_->Entry(i)->State(), QueueEntry::kStatePlay);
    }
    controller_->setDataCutAfterLines(0, false);
    controller_->setDataReceiveBuffer(0);
    {
        QueueRunner runner(ctx_, *out_, *active_);
        ASSERT_TRUE(runner.WaitEnded(30s));
    }
    // The controller records a print once it has read its connection to the end, which may come
    // just after the print was filed.
    std::map<std::string, int> whole;
    for (const auto until = std::chrono::steady_clock::now() + 10s;; std::this_thread::sleep_for(20ms)) {
        whole.clear();
        for (const auto& p : controller_->prints())
            for (const auto& j : p.jobs) whole[j.name] += j.rows.size() == 200u;
        if ((whole[names[1]] >= 1 && whole[names[2]] >= 1) || std::chrono::steady_clock::now() >= until) break;
    }
    EXPECT_EQ(whole[names[0]], 0);
    EXPECT_EQ(whole[names[1]], 1);
    EXPECT_EQ(whole[names[2]], 1);
    ASSERT_EQ(printed_->Count(), 3);
    for (int32_t i = 1; i < 3; ++i) {
        EXPECT_EQ(printed_->Entry(i)->LayoutName(), names[static_cast<std::size_t>(i)]);
        EXPECT_EQ(printed_->Entry(i)->State(), QueueEntry::kStatePrinted);
    }
}

// A print that fails before its first line is filed with its own copies, none of them done,
// not with the figures of the print before it.
TEST_F(JobSenderTest, APrintThatFailsBeforeItsFirstLineHasNoCopiesDone) {
    const std::string a = StoreImage(16, 4, 2, false, 41);
    const std::string b = StoreImage(16, 4, 2, false, 42);
    Queue(SaveLayout({{a}}, 1, "printed"));
    Print();
    const std::string broken = SaveLayout({{b}}, 3, "broken");
    DeleteImageFiles(b.c_str());
    Queue(broken);
    Print();
    ASSERT_EQ(printed_->Count(), 2);
    EXPECT_EQ(printed_->Entry(0)->CopiesPrinted(), 1);
    EXPECT_EQ(printed_->Entry(1)->State(), QueueEntry::kStateAborted);
    EXPECT_EQ(printed_->Entry(1)->CopiesPrinted(), 0);
    EXPECT_EQ(printed_->Entry(1)->Copies(), 3);
}

TEST_F(JobSenderTest, AbortEndsTheWaitForAControllerThatKeepsPrinting) {
    const std::string a = StoreImage(40, 10, 2, false, 17);
    Queue(SaveLayout({{a}}, 1, "stuck"));
    OnLog([this](const std::string& line) {
        if (!Starts(line, "Print end")) return;
        // From here on the controller reports "printing" for ever.
        controller_->setPrinterState(kControllerPrinting);
        status_.request.store(kRequestAbort);
    });
    Print();
    EXPECT_EQ(OnlyPrint().end, 0);
    ASSERT_EQ(printed_->Count(), 1);
    EXPECT_EQ(printed_->Entry(0)->State(), QueueEntry::kStateAborted);
    EXPECT_EQ(active_->Count(), 0);
}

TEST_F(JobSenderTest, PrintedLengthFromTheControllerIsFiled) {
    const std::string a = StoreImage(40, 60, 2, false, 18);  // 60 lines at 600 dpi = 2.54 mm
    Queue(SaveLayout({{a}}, 4, "metres"));
    SetPrintedLength(4);  // the print before's
    OnLog([this](const std::string& line) {
        // 7 mm printed: 165 lines, 2 whole copies of 60 lines
        if (Starts(line, "Print end")) SetPrintedLength(7);
    });
    Print();
    ASSERT_EQ(printed_->Count(), 1);
    EXPECT_EQ(printed_->Entry(0)->CopiesPrinted(), 2);
    // Filed as at most the layout's own length (2.54 mm), as the single-copy progress shows it.
    EXPECT_NEAR(printed_->Entry(0)->Metres(), 0.00254, 1e-6);
}

// A controller whose printed length still holds the print before's (7 mm: 165 lines): this
// print is filed with what it sent, its own copies asked for, and no length of its own.
TEST_F(JobSenderTest, TheControllersFiguresOfThePrintBeforeAreNotFiled) {
    SetPrintedLength(7);
    struct Case {
        const char* name;
        int32_t height;
        int32_t copies;
        bool byLetter;  // repeat mode: the controller repeats the copies itself
        bool broken;    // its image is gone: nothing of it is sent
        uint16_t done;
    } cases[] = {{"sent nothing", 4, 1, false, true, 0},
                 {"forty copies", 60, 40, false, false, 40},
                 {"thirty repeated", 20, 30, true, false, 30},
                 {"a thousand repeated", 20, 1000, true, false, 1000}};
    int seed = 50;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string a = StoreImage(40, c.height, 2, c.byLetter, ++seed);
        const std::string layout = SaveLayout({{a}}, c.copies, c.name);
        if (c.broken) DeleteImageFiles(a.c_str());
        Queue(layout);
        Print();
        ASSERT_TRUE(controller_->waitPrints(static_cast<size_t>(seed - 50), 10s));
        const sim::ReceivedPrint p = controller_->prints().back();
        const size_t rows = c.broken ? 0 : static_cast<size_t>(c.byLetter ? c.height : c.height * c.copies);
        ASSERT_EQ(p.jobs.empty() ? 0u : p.jobs[0].rows.size(), rows);
        ASSERT_GE(printed_->Count(), 1);
        const QueueEntry& e = *printed_->Entry(printed_->Count() - 1);
        EXPECT_EQ(std::string(e.LayoutName()), c.name);
        EXPECT_EQ(e.State(), c.broken ? QueueEntry::kStateAborted : QueueEntry::kStatePrinted);
        EXPECT_EQ(e.Copies(), c.copies);
        EXPECT_EQ(e.CopiesPrinted(), c.done);
        EXPECT_EQ(e.Metres(), 0.0f);
    }
}

// The filing of a printed layout is cut off after each of its saves (the files as they stand
// then are what a stop there leaves): at the next start the layout is filed once, as printed,
// queued nowhere, and a layout queued after it prints.
TEST_F(JobSenderTest, AStopAtAnyPointOfTheFilingLeavesThePrintFiledOnce) {
    printed_->SetViewOrder(1);
    const std::string a = StoreImage(40, 10, 2, false, 60);
    const std::string layout = SaveLayout({{a}}, 1, "filed");
    Queue(layout);
    letters_ = "UY";
    const std::filesystem::path store = drive_ / "Varnolt";
    // The filing begins once the print is completed.
    auto filing = [this] { return status_.state.load() == kPrintCompleted; };
    // After every queue file a save renames into place while the print is filed, the queue
    // files as they stand.
    struct Snapshots : QueueFileOps {
        std::function<bool()> when;
        std::filesystem::path store;
        std::vector<std::map<std::string, std::string>> taken;
        bool Rename(const std::string& from, const std::string& to) override {
            const bool ok = QueueFileOps::Rename(from, to);
            if (ok && when() && std::filesystem::path(to).extension() == ".db") {
                std::map<std::string, std::string> files;
                for (const auto& f : std::filesystem::directory_iterator(store))
                    if (f.path().extension() == ".db") {
                        std::ifstream in(f.path(), std::ios::binary);
                        files[f.path().filename().string()] =
                            std::string(std::istreambuf_iterator<char>(in), {});
                    }
                taken.push_back(std::move(files));
            }
            return ok;
        }
    } ops;
    ops.when = filing;
    ops.store = store;
    set_queue_file_ops(&ops);
    Print();
    set_queue_file_ops(nullptr);
    ASSERT_EQ(printed_->Count(), 1);
    ASSERT_GE(ops.taken.size(), 2u);  // the filing is more than one save

    for (size_t cut = 0; cut < ops.taken.size(); ++cut) {
        SCOPED_TRACE("stopped after save " + std::to_string(cut + 1));
        for (const auto& f : std::filesystem::directory_iterator(store))
            if (f.path().extension() == ".db") std::filesystem::remove(f.path());
        for (const auto& [name, bytes] : ops.taken[cut])
            std::ofstream(store / name, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        // The next start: the queues loaded from the files, then reconciled.
        JobQueues q;
        QueueDbase out("Out.db", true, false), active("Out_Active.db", true, true),
            printed("Out_Printed.db", true, false);
        printed.SetViewOrder(1);
        q.out = &out;
        q.outActive = &active;
        q.outPrinted = &printed;
        ReconcileStore(q);
        EXPECT_EQ(out.Count(), 0);
        ASSERT_EQ(printed.Count(), 1);
        EXPECT_EQ(std::string(printed.Entry(0)->Name()), layout);
        EXPECT_EQ(printed.Entry(0)->State(), QueueEntry::kStatePrinted);
        EXPECT_EQ(QueueDbase("Out_Active.db", true, false).Count(), 0);

        const std::string next = SaveLayout({{a}}, 1, "next");
        Layout l(next.c_str());
        out.AddLayout(l, QueueEntry::kStatePlay, true);
        ctx_.out = &out;
        ctx_.outActive = &active;
        ctx_.outPrinted = &printed;
        ASSERT_TRUE(ScheduleNextPrint(out, active));
        PrintJob_Run(ctx_);
        ctx_.out = out_.get();
        ctx_.outActive = active_.get();
        ctx_.outPrinted = printed_.get();
        ASSERT_EQ(printed.Count(), 2);
        EXPECT_EQ(std::string(printed.Entry(0)->Name()), next);
        EXPECT_EQ(printed.Entry(0)->State(), QueueEntry::kStatePrinted);
    }
}

// The next start judges a filing a stop cut off by the mark the filing keeps, never by the
// clock: a reprint cut off after the clock was set back during the earlier print goes back
// paused; two prints of one layout within one second, stopped after the second filing's first
// save, keep both records.
TEST_F(JobSenderTest, TheStartUpJudgesAnInterruptedFilingByItsMarkNotByTheClock) {
    printed_->SetViewOrder(1);
    const std::string a = StoreImage(40, 10, 2, false, 62);
    const std::string layout = SaveLayout({{a}}, 1, "again");
    Queue(layout);
    letters_ = "UY";
    Print();
    ASSERT_EQ(printed_->Count(), 1);
    // The operator prints the filed layout again (a copy of its record, back to play).
    auto reprint = [&] {
        QueueEntry copy = *printed_->Entry(0);
        copy.SetState(QueueEntry::kStatePlay);
        copy.SetCopiesPrinted(0);
        copy.SetMetres(0);
        out_->Append(copy, true);
    };
    // The store as the files leave it, reconciled as the next start does.
    struct Restart {
        QueueDbase out{"Out.db", true, false}, active{"Out_Active.db", true, true},
            printed{"Out_Printed.db", true, false};
        explicit Restart() {
            printed.SetViewOrder(1);
            JobQueues q;
            q.out = &out;
            q.outActive = &active;
            q.outPrinted = &printed;
            ReconcileStore(q);
        }
    };
    auto write = [](const char* file, const std::vector<QueueEntry>& entries) {
        QueueDbase q(file, true, true);
        for (const QueueEntry& e : entries) q.Insert(e, q.Count(), false);
        ASSERT_TRUE(q.Save(-1));
    };
    {
        SCOPED_TRACE("clock set back during the earlier print, reprint cut off");
        QueueEntry earlier = *printed_->Entry(0);
        const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
        earlier.SetTime(now + 3600);  // began an hour ahead, ended after the clock was put right
        earlier.SetTimeEnd(now);
        write("Out_Printed.db", {earlier});
        QueueDbase printed("Out_Printed.db", true, false);
        printed_->TakeEntries(printed, false);
        reprint();
        ASSERT_TRUE(ScheduleNextPrint(*out_, *active_));  // then the stop, before any filing
        Restart r;
        EXPECT_EQ(r.out.Count(), 1);
        if (r.out.Count() == 1) {
            EXPECT_EQ(std::string(r.out.Entry(0)->Name()), layout);
            EXPECT_EQ(r.out.Entry(0)->State(), QueueEntry::kStatePause);
        }
        EXPECT_EQ(r.printed.Count(), 1);
    }
    {
        SCOPED_TRACE("two prints within one second, stopped after the second's first save");
        write("Out.db", {});
        write("Out_Active.db", {});
        out_->Clear(false);
        active_->Clear(false);
        reprint();
        Print();
        ASSERT_EQ(printed_->Count(), 2);
        // After its first save the second print's record is in Out_Active.db only; the first
        // print's record has the same times, as two prints of one second have.
        QueueEntry second = *printed_->Entry(0), first = *printed_->Entry(1);
        first.SetTime(second.Time());
        first.SetTimeEnd(second.TimeEnd());
        write("Out_Printed.db", {first});
        write("Out_Active.db", {second});
        Restart r;
        EXPECT_EQ(r.out.Count(), 0);
        ASSERT_EQ(r.printed.Count(), 2);
        EXPECT_EQ(r.printed.Entry(0)->State(), QueueEntry::kStatePrinted);
        EXPECT_EQ(r.printed.Entry(1)->State(), QueueEntry::kStatePrinted);
    }
}

// The program ends while a print is being filed: the end waits for the whole filing, so the
// layout is in Out_Printed and out of Out_Active, never in both.
TEST_F(JobSenderTest, TheEndDuringTheFilingWaitsForAllOfIt) {
    const std::string a = StoreImage(40, 10, 2, false, 61);
    const std::string layout = SaveLayout({{a}}, 1, "ending");
    Queue(layout);
    // The filing begins once the print is completed.
    auto filing = [this] { return status_.state.load() == kPrintCompleted; };
    struct EndAtFirstSave : QueueFileOps {
        std::function<bool()> when;
        bool ended = false, endedAtOnce = true;
        bool Rename(const std::string& from, const std::string& to) override {
            if (!ended && when()) {
                ended = true;
                // Asked on this thread, inside the filing: it cannot end at once.
                endedAtOnce = StoreSaveScope::EndSaves(std::chrono::milliseconds(0));
            }
            return QueueFileOps::Rename(from, to);
        }
    } ops;
    ops.when = filing;
    set_queue_file_ops(&ops);
    Print();
    set_queue_file_ops(nullptr);
    EXPECT_TRUE(ops.ended);
    EXPECT_FALSE(ops.endedAtOnce);
    // Saves after the end are refused; the files are what the whole filing left.
    QueueDbase active("Out_Active.db", true, false), printed("Out_Printed.db", true, false);
    StoreSaveScope::ResumeSaves();
    EXPECT_EQ(active.Count(), 0);
    ASSERT_EQ(printed.Count(), 1);
    EXPECT_EQ(std::string(printed.Entry(0)->Name()), layout);
    EXPECT_EQ(printed.Entry(0)->State(), QueueEntry::kStatePrinted);
    EXPECT_FALSE(std::filesystem::exists(drive_ / "Varnolt" / "Out_Printed.db.tmp"));
}

TEST_F(JobSenderTest, WithoutAPrinterLinkTheStatusComesFromReplayFiles) {
    const std::string a = StoreImage(24, 6, 2, false, 19);
    const std::vector<Placement> placements = {{a}};
    const std::string layout = SaveLayout(placements, 1, "replayed");
    Queue(layout);
    const std::filesystem::path replay = drive_ / "replay";
    std::filesystem::create_directories(replay);
    std::vector<char> ready(64, 0);
    ready[0] = static_cast<char>(kControllerReady);
    std::ofstream(replay / "XR_STATUS", std::ios::binary).write(ready.data(), 64);
    ctx_.noPrinter = true;
    ctx_.replayFolder = replay.string();
    controller_->setPrinterState(kControllerPrinting);  // would hold a live status link forever
    Print();
    const sim::ReceivedPrint p = OnlyPrint();
    ASSERT_EQ(p.jobs.size(), 1u);
    ExpectRows(p.jobs[0], placements, layout, 0, 6);
    EXPECT_EQ(controller_->statusRequests(1), 0);
    EXPECT_EQ(printed_->Entry(0)->State(), QueueEntry::kStatePrinted);
}

TEST_F(JobSenderTest, LineCountsBeyondTheFrameFieldsAreRefusedBeforePrinting) {
    // 40000 lines x 60000 copies = 2.4e9 lines: more than the 'S' frame's int32 carries.
    const std::string a = StoreImage(4, 40000, 2, false, 20, 0);
    Queue(SaveLayout({{a}}, 60000, "too long"));
    bool refused = false;
    OnLog([&](const std::string& line) {
        refused = refused || line.find("does not fit") != std::string::npos;
    });
    Print();
    const sim::ReceivedPrint p = OnlyPrint();
    EXPECT_TRUE(refused);
    // The handshake is the connection's, made before the layout is loaded: nothing of the
    // layout went out.
    EXPECT_TRUE(p.jobs.empty());
    EXPECT_EQ(CountFrames(p, 'S'), 0);
    ASSERT_EQ(printed_->Count(), 1);
    EXPECT_EQ(printed_->Entry(0)->State(), QueueEntry::kStateAborted);
}

}  // namespace
