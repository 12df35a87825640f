// The source-image list: swipe menus that open fully or not at all, marking, incompatible rows,
// the actions on real queue files and image files, the drag out onto the output list and the
// editor, the receiving rows and what the RIP receiver waits on.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "printserver/jobstore/image_job.h"
#include "queue_fixture.h"

using namespace ptest;
using namespace qtest;

namespace {

using NameList = std::vector<std::string>;

QueueEntry Image(const std::string& name, char letter = 'A') {
    QueueEntry e = ImageEntry(name);
    PrintMode m;
    m.letter = letter;
    std::snprintf(m.name, sizeof m.name, "%s", letter == 'A' ? "Standard" : "Bright");  // not the letter
    e.SetMode(m);
    return e;
}

void FillImages(QueueDbase* q, const NameList& names) {
    for (const std::string& n : names) q->Append(Image(n), false);
    q->Save(-1);
}

class SrcView : public Queues {
  protected:
    void Show(VNshownQueue q) {
        SourceQ_View()->Show(q);
        SetMode(0, SourceQ_ViewMode());
    }
    int Swiped(const std::string& name) {
        std::lock_guard<QueueDbase> lock(*SourceQ.shown);
        return SourceQ.shown->Find(name)->swipe;
    }
};

TEST_F(SrcView, SwipeMenuOpensFullyOrNotAtAll) {
    FillImages(StoreQueues().source, {"1700000020-1", "1700000020-2"});
    struct Case {
        int mode, dx, want;
    };
    for (const Case& c :
         {Case{0, 150, 0}, Case{0, 170, 160}, Case{1, 79, 0}, Case{1, 90, 80}, Case{2, 200, 0}}) {
        SetMode(0, c.mode);
        Swipe(SrcX(), SrcRowY(1), c.dx);
        EXPECT_EQ(Swiped("1700000020-2"), c.want) << c.mode << " " << c.dx;
        EXPECT_EQ(SourceQ_Busy(), c.want != 0);
        Down(SrcX(), SrcRowY(0));  // closes it, and unmarks outside marking mode
        Up(SrcX(), SrcRowY(0));
        EXPECT_FALSE(SourceQ_Busy());
        std::lock_guard<QueueDbase> lock(*SourceQ.shown);
        EXPECT_EQ(SourceQ.shown->Find("1700000020-2")->mark, 0);
    }
}

TEST_F(SrcView, ActionsMoveAndDeleteImages) {
    const JobQueues& s = StoreQueues();
    for (const char* n : {"1700000021-1", "1700000021-2", "1700000021-3"}) MakeImageFiles(n);
    FillImages(s.source, {"1700000021-1", "1700000021-2", "1700000021-3"});
    // Row 1's menu: archive (near button).
    Swipe(SrcX(), SrcRowY(1), 170);
    answers = {true};
    Down(SourceQ.listRect[0] + 120, SrcRowY(1));
    Up(SourceQ.listRect[0] + 120, SrcRowY(1));
    EXPECT_EQ(asked, (NameList{"<Archive image?>"}));
    EXPECT_EQ(ReadQueueFile(s.source).names, (NameList{"1700000021-1", "1700000021-3"}));
    EXPECT_EQ(ReadQueueFile(s.sourceArchive).names, (NameList{"1700000021-2"}));
    // Marked rows to the trash from the toolbar; a No leaves everything and ends marking.
    Mark(s.source, {"1700000021-1", "1700000021-3"});
    SourceQ.marking = 2;
    answers = {false};
    SourceQ_Action(2);
    EXPECT_EQ(s.source->Count(), 2);
    EXPECT_FALSE(SourceQ_Busy());
    Mark(s.source, {"1700000021-1", "1700000021-3"});
    SourceQ.marking = 2;
    answers = {true};
    SourceQ_Action(2);
    EXPECT_TRUE(ReadQueueFile(s.source).names.empty());
    EXPECT_EQ(ReadQueueFile(s.sourceTrash).names, (NameList{"1700000021-1", "1700000021-3"}));
    // In the trash: delete removes the entry and the image's files.
    Show(VNshownQueue::Trash);
    Mark(s.sourceTrash, {"1700000021-1"});
    SourceQ.marking = 1;
    answers = {true};
    SourceQ_Action(1);
    EXPECT_EQ(ReadQueueFile(s.sourceTrash).names, (NameList{"1700000021-3"}));
    EXPECT_FALSE(std::filesystem::exists(Store() / "source" / "1700000021-1.image"));
    EXPECT_TRUE(std::filesystem::exists(Store() / "source" / "1700000021-3.image"));
    answers = {true};
    SourceQ_EmptyTrash();
    EXPECT_TRUE(ReadQueueFile(s.sourceTrash).names.empty());
    EXPECT_FALSE(std::filesystem::exists(Store() / "source" / "1700000021-3.image"));
}

// A long press held on a row holds no queue: the job receiver takes the receiving queue and
// Source.db together meanwhile (an image's end of data while the finger stays down).
TEST_F(SrcView, ALongPressHeldHoldsNoQueue) {
    QueueDbase* src = StoreQueues().source;
    src->Append(Image("1700000023-1", 'A'), false);
    SourceQ_Draw();
    Down(SrcX(), SrcRowY(0));
    EXPECT_EQ(SourceQ_LongPress(), 1);
    const bool free = PairFree(StoreQueues().receiving, src, [&] { panel_->CancelTouch(); });
    EXPECT_TRUE(free) << "the long press keeps the receiver waiting";
    if (free) Up(SrcX(), SrcRowY(0));
    EXPECT_EQ(SourceQ.marking.load(), 1);
    std::lock_guard<QueueDbase> lock(*src);
    EXPECT_EQ(src->Find("1700000023-1")->mark, 1);
}

TEST_F(SrcView, MarkingSkipsIncompatibleRows) {
    QueueDbase* src = StoreQueues().source;
    src->Append(Image("1700000022-1", 'A'), false);
    src->Append(Image("1700000022-2", 'B'), false);
    src->Append(Image("1700000022-3", 'A'), true);
    panel_->layoutLetter = 'A';
    SourceQ_Draw();  // the incompatible flags are worked out as the rows are drawn
    Down(SrcX(), SrcRowY(0));
    EXPECT_EQ(SourceQ_LongPress(), 1);
    Up(SrcX(), SrcRowY(0));
    EXPECT_TRUE(LockFree(src));  // the long press's lock ends with its touch
    for (int r : {1, 2}) {
        Down(SrcX(), SrcRowY(r));
        Up(SrcX(), SrcRowY(r));
    }
    EXPECT_EQ(SourceQ.marking.load(), 2);
    {
        std::lock_guard<QueueDbase> lock(*src);
        EXPECT_EQ(src->Find("1700000022-2")->mark, 0);
    }
    // An incompatible row cannot be dragged out.
    SourceQ_UnselectAll(-1);
    Down(SrcX(), SrcRowY(1));
    MoveTo(SrcX() - 40, SrcRowY(1));
    EXPECT_NE(panel_->dragMode, VN_DRAG_OUT);
    Up(SrcX() - 40, SrcRowY(1));
    // Small rows: no marking.
    SetMode(0, 2);
    Down(SrcX(), SrcRowY(0));
    EXPECT_EQ(SourceQ_LongPress(), 0);
    Up(SrcX(), SrcRowY(0));
}

TEST_F(SrcView, DragOutQueuesLayoutsOrFeedsTheEditor) {
    const JobQueues& s = StoreQueues();
    PrintMode a;
    a.letter = 'A';
    std::snprintf(a.name, sizeof a.name, "A 600");
    a.xResolution = a.yResolution = 600;
    a.dotsPerPixel = 2;
    SetCurrentPrintModes({a});
    for (const char* n : {"1700000023-1", "1700000023-2"}) MakeImageFiles(n);
    FillImages(s.source, {"1700000023-1", "1700000023-2"});
    // One row dropped on the output list: a one-image layout queued to play.
    const int outX = OutQ.listRect[0] + 100, outY = OutQ.listRect[1] + 100;
    Down(SrcX(), SrcRowY(1));
    MoveTo(SrcX() - 30, SrcRowY(1));
    ASSERT_EQ(panel_->dragMode, VN_DRAG_OUT);
    ASSERT_TRUE(SourceQ.dragImage != nullptr);
    MoveTo(outX, outY);
    Up(outX, outY);
    ASSERT_EQ(s.out->Count(), 1);
    EXPECT_EQ(ReadQueueFile(s.out).states, (std::vector<int>{1}));
    {
        std::lock_guard<QueueDbase> lock(*s.out);
        EXPECT_EQ(s.out->Entry(0)->LayoutName(), "job 1700000023-2");
    }
    // Both rows marked, dropped on the editor: the editor gets both names in order.
    static NameList dropped;
    SourceQ_DropOnEditorHook = [](const NameList& names) {
        dropped = names;
        return static_cast<int>(names.size());
    };
    Mark(s.source, {"1700000023-1", "1700000023-2"});
    SourceQ.marking = 2;
    const int edX = panel_->areas[VN_AREA_EDITOR][0] + 200, edY = panel_->areas[VN_AREA_EDITOR][1] + 200;
    Down(SrcX(), SrcRowY(0));
    MoveTo(SrcX() - 30, SrcRowY(0));
    ASSERT_TRUE(SourceQ.dragImage != nullptr);
    // The picture stacks both rows: 10 px wider and higher, plus the shadow's margin.
    EXPECT_EQ(SourceQ.dragImageWidth, SourceQ.listRect[2] + 10);
    MoveTo(edX, edY);
    Up(edX, edY);
    EXPECT_EQ(dropped, (NameList{"1700000023-1", "1700000023-2"}));
    EXPECT_EQ(SourceQ.marking.load(), 0);
    SetCurrentPrintModes({});
}

TEST_F(SrcView, ReceivingRowsAreCappedAndFailedOnesRemovable) {
    QueueDbase* receiving = StoreQueues().receiving;
    FillImages(StoreQueues().source, {"1700000024-1"});
    std::vector<std::shared_ptr<ImageJob>> jobs;
    for (int i = 0; i < 12; ++i) {
        QueueEntry e = Image("1700000024-" + std::to_string(100 + i));
        auto job = std::make_shared<ImageJob>(nullptr);
        job->header.height = 100;
        job->state = i == 0 ? kJobError : kJobReceiving;
        job->linesWritten = 50;
        e.job = job;
        jobs.push_back(job);
        receiving->Append(e, false);
        {
            std::lock_guard<QueueDbase> lock(*receiving);
            receiving->Entry(receiving->Count() - 1)->job = job;
        }
    }
    SourceQ_Reset();
    // Never more rows than leave the list a row of its own; never above the list.
    const int shown = SourceQ_ReceivingShown();
    EXPECT_GT(shown, 0);
    EXPECT_LT(shown, 12);
    EXPECT_GE(SourceQ.scroll.visible, SourceQ.pitch);
    const int line = SourceQ.listRect[1] + SourceQ.listRect[3] - shown * 106 - 26;
    const int right = SourceQ.listRect[0] + SourceQ.listRect[2] - 20;
    // A press in the right 80 px of a receiving row: nothing; of the failed one: removed.
    Down(right, line + 6 + 106 + 50);
    Up(right, line + 6 + 106 + 50);
    EXPECT_EQ(receiving->Count(), 12);
    Down(right, line + 50);
    Up(right, line + 50);
    EXPECT_EQ(receiving->Count(), 11);
    receiving->Clear(false);
}

}  // namespace
