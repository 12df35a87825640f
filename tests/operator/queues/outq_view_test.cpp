// The output-queue list and the active-job card: swipe and snap, the row menus, every action
// on real queue files, reorder, marking and the toolbar, the card's buttons with Out_Active.db's
// lock balanced, the copies keyboard, and a queue that the job sender changes mid-gesture.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "frameworklib/ui/zrf_skin.h"
#include "operator/ui_pages.h"
#include "printserver/panel_command.h"
#include "printserver/print/print_status.h"
#include "queue_fixture.h"

using namespace ptest;
using namespace qtest;

namespace {

using NameList = std::vector<std::string>;

QueueDbase* Q(VNshownQueue q) {
    const JobQueues& s = StoreQueues();
    switch (q) {
        case VNshownQueue::Printed:
            return s.outPrinted;
        case VNshownQueue::Archive:
            return s.outArchive;
        case VNshownQueue::Trash:
            return s.outTrash;
        default:
            return s.out;
    }
}

int Swiped(QueueDbase* q, const std::string& name) {
    std::lock_guard<QueueDbase> lock(*q);
    return q->Find(name)->swipe;
}

class OutView : public Queues {
  protected:
    void Show(VNshownQueue q) {
        OutQ_View()->Show(q);
        OutQ_SetGeometry();
    }
};

TEST_F(OutView, SwipeSnapsPerQueueAndMode) {
    struct Case {
        VNshownQueue queue;
        int mode, dx, want;
    };
    const Case cases[] = {
        {VNshownQueue::Current, 0, 5, 0},        // below the 10 px threshold
        {VNshownQueue::Current, 0, 79, 0},       // two left buttons: closes below 160
        {VNshownQueue::Current, 0, 81, 0},       //
        {VNshownQueue::Current, 0, 200, 160},    // opens at 2b
        {VNshownQueue::Current, 0, -100, 0},     // right buttons: closes above -160
        {VNshownQueue::Current, 0, -200, -160},  //
        {VNshownQueue::Archive, 0, 79, 0},       // one left button: opens at b
        {VNshownQueue::Archive, 0, 81, 80},      //
        {VNshownQueue::Trash, 1, 45, 40},        // medium rows: b = 40
        {VNshownQueue::Printed, 1, 60, 0},       //
        {VNshownQueue::Printed, 1, 90, 80},      //
        {VNshownQueue::Current, 2, 200, 0},      // small rows never swipe
    };
    for (const Case& c : cases) {
        SetMode(c.mode, 0);
        QueueDbase* q = Q(c.queue);
        q->Clear(true);
        Fill(q, {"1700000001-1", "1700000001-2"});
        Show(c.queue);
        std::string row1;  // the printed view shows the newest first
        {
            std::lock_guard<QueueDbase> lock(*q);
            row1 = std::string(q->Entry(1)->Name());
        }
        Swipe(OutX(), OutRowY(1), c.dx);
        EXPECT_EQ(Swiped(q, row1), c.want) << int(c.queue) << " mode " << c.mode << " dx " << c.dx;
        EXPECT_EQ(OutQ.openItem.load(), c.want != 0 ? 2 : 0);
        // An open menu marks its row (its action applies to it); the next press closes it.
        if (c.want != 0) {
            std::lock_guard<QueueDbase> lock(*q);
            EXPECT_EQ(q->Find(row1)->mark, 1);
        }
        Down(OutX(), OutRowY(0));
        Up(OutX(), OutRowY(0));
        EXPECT_EQ(OutQ.openItem.load(), 0);
        EXPECT_EQ(Swiped(q, row1), 0);
    }
}

TEST_F(OutView, MenuBytesFollowTheQueueAndState) {
    struct Case {
        VNshownQueue queue;
        uint8_t state;
        std::array<uint8_t, 4> menu;
    };
    const Case cases[] = {
        {VNshownQueue::Current, 1, {2, 6, 9, 10}},  {VNshownQueue::Current, 2, {2, 6, 8, 10}},
        {VNshownQueue::Current, 3, {2, 6, 8, 9}},   {VNshownQueue::Current, 7, {2, 6, 0, 0}},
        {VNshownQueue::Printed, 7, {2, 6, 11, 12}}, {VNshownQueue::Archive, 1, {0, 2, 11, 12}},
        {VNshownQueue::Trash, 1, {0, 1, 3, 4}},
    };
    for (const Case& c : cases) {
        Show(c.queue);
        QueueEntry e = LayoutEntry("1700000002-1", c.state);
        OutQ_SetMenu(&e);
        EXPECT_EQ((std::array<uint8_t, 4>{e.menu[0], e.menu[1], e.menu[2], e.menu[3]}), c.menu)
            << int(c.queue) << " state " << int(c.state);
    }
    // The card: from the print state.
    QueueEntry e = LayoutEntry("1700000002-2", 1);
    OutQ_SetActiveMenu(&e, kPrintBusy);
    EXPECT_EQ(e.menu[1], 14);
    EXPECT_EQ(e.menu[2], 15);
    OutQ_SetActiveMenu(&e, kPrintIdle);
    EXPECT_EQ(e.menu[1], 1);
    EXPECT_EQ(e.menu[2], 16);
}

TEST_F(OutView, ActionsChangeTheQueueFiles) {
    const JobQueues& s = StoreQueues();
    struct Case {
        VNshownQueue from;
        int type;
        bool ask;
        QueueDbase* to;  // where the marked entries end (null: dropped or staying)
        int state;       // the state they end in (-1: unchanged)
    };
    const Case cases[] = {
        {VNshownQueue::Current, 2, true, s.outTrash, 1},   {VNshownQueue::Trash, 3, false, s.out, 1},
        {VNshownQueue::Trash, 4, false, s.out, 2},         {VNshownQueue::Trash, 5, false, s.out, 3},
        {VNshownQueue::Current, 6, true, s.outArchive, 1}, {VNshownQueue::Archive, 7, true, s.out, 1},
        {VNshownQueue::Current, 9, false, nullptr, 2},     {VNshownQueue::Printed, 12, false, s.out, 2},
    };
    for (const Case& c : cases) {
        for (QueueDbase* q : {s.out, s.outPrinted, s.outArchive, s.outTrash}) q->Clear(true);
        QueueDbase* from = Q(c.from);
        Fill(from, {"1700000003-1", "1700000003-2", "1700000003-3"});
        Show(c.from);
        Mark(from, {"1700000003-1", "1700000003-3"});
        OutQ.marking = 2;
        asked.clear();
        answers = {true};
        EXPECT_TRUE(OutQ_Action(c.type)) << c.type;
        EXPECT_EQ(asked.size(), c.ask ? 1u : 0u) << c.type;
        EXPECT_EQ(OutQ.marking.load(), 0);
        QueueDbase* end = c.to != nullptr ? c.to : from;
        const Stored stored = ReadQueueFile(end);
        // Copies from the printed view come in its order, the newest first.
        const NameList want = c.type >= 11      ? NameList{"1700000003-3", "1700000003-1"}
                              : c.to == nullptr ? NameList{"1700000003-1", "1700000003-2", "1700000003-3"}
                                                : NameList{"1700000003-1", "1700000003-3"};
        EXPECT_EQ(stored.names, want) << c.type;
        if (c.to == nullptr)
            EXPECT_EQ(stored.states, (std::vector<int>{c.state, 1, c.state})) << c.type;
        else
            EXPECT_EQ(stored.states, std::vector<int>(2, c.state)) << c.type;
        // The source file: copies leave it whole, moves keep only the unmarked entry.
        if (c.to != nullptr) {
            const NameList left = c.type >= 11 ? NameList{"1700000003-1", "1700000003-2", "1700000003-3"}
                                               : NameList{"1700000003-2"};
            EXPECT_EQ(ReadQueueFile(from).names, left) << c.type;
        }
    }
}

TEST_F(OutView, DeclinedQuestionsChangeNothing) {
    QueueDbase* out = StoreQueues().out;
    Fill(out, {"1700000004-1", "1700000004-2"});
    Show(VNshownQueue::Current);
    Mark(out, {"1700000004-2"});
    OutQ.marking = 1;
    for (int type : {2, 6}) {
        answers = {false};
        EXPECT_FALSE(OutQ_Action(type));
        EXPECT_EQ(ReadQueueFile(out).names, (NameList{"1700000004-1", "1700000004-2"}));
        EXPECT_EQ(OutQ.marking.load(), 1);  // marks kept
    }
    // A declined permanent delete keeps the entries and their files, and clears the marks.
    MakeLayoutFile("1700000004-2");
    answers = {false};
    EXPECT_TRUE(OutQ_Action(1));
    EXPECT_EQ(out->Count(), 2);
    EXPECT_TRUE(std::filesystem::exists(LayoutFile("1700000004-2")));
    EXPECT_EQ(OutQ.marking.load(), 0);
}

TEST_F(OutView, PermanentDeleteKeepsALayoutAnotherEntryNames) {
    const JobQueues& s = StoreQueues();
    // A copy appended to Out.db names the same stored layout as the entry in the trash.
    Fill(s.outTrash, {"1700000005-1", "1700000005-2"});
    Fill(s.out, {"1700000005-1"});
    for (const char* n : {"1700000005-1", "1700000005-2"}) MakeLayoutFile(n);
    Show(VNshownQueue::Trash);
    Mark(s.outTrash, {"1700000005-1", "1700000005-2"});
    OutQ.marking = 2;
    answers = {true};
    EXPECT_TRUE(OutQ_Action(1));
    EXPECT_TRUE(ReadQueueFile(s.outTrash).names.empty());
    EXPECT_TRUE(std::filesystem::exists(LayoutFile("1700000005-1")));
    EXPECT_FALSE(std::filesystem::exists(LayoutFile("1700000005-2")));

    // Emptying the trash follows the same rule.
    Fill(s.outTrash, {"1700000005-1"});
    answers = {true};
    OutQ_EmptyTrash();
    EXPECT_EQ(s.outTrash->Count(), 0);
    EXPECT_TRUE(std::filesystem::exists(LayoutFile("1700000005-1")));
    s.out->Clear(true);
    Fill(s.outTrash, {"1700000005-1"});
    answers = {true};
    OutQ_EmptyTrash();
    EXPECT_FALSE(std::filesystem::exists(LayoutFile("1700000005-1")));
}

TEST_F(OutView, RowMenuActsOnItsOwnRowOnly) {
    QueueDbase* out = StoreQueues().out;
    Fill(out, {"1700000006-1", "1700000006-2", "1700000006-3"});
    Show(VNshownQueue::Current);
    // Marking mode with row 0 marked, then row 2's menu opened and its trash button pressed.
    Mark(out, {"1700000006-1"});
    OutQ.marking = 1;
    Swipe(OutX(), OutRowY(2), 200);
    ASSERT_EQ(Swiped(out, "1700000006-3"), 160);
    answers = {true};
    Down(OutQ.listRect[0] + 160 - 120, OutRowY(2));  // the far-left button (trash)
    Up(OutQ.listRect[0] + 40, OutRowY(2));
    EXPECT_EQ(asked, (std::vector<std::string>{"<Move layout to trash?>"}));
    EXPECT_EQ(ReadQueueFile(out).names, (NameList{"1700000006-1", "1700000006-2"}));
    EXPECT_EQ(ReadQueueFile(StoreQueues().outTrash).names, (NameList{"1700000006-3"}));
}

TEST_F(OutView, ReorderMovesTheDraggedEntryAndSaves) {
    QueueDbase* out = StoreQueues().out;
    Fill(out, {"1700000007-1", "1700000007-2", "1700000007-3", "1700000007-4"});
    Show(VNshownQueue::Current);
    const int handle = panel_->areas[VN_AREA_OUTQ][2] - 10;
    // Dropped on its own place: nothing changes.
    Down(handle, OutRowY(1));
    MoveTo(handle, OutRowY(1) + 20);
    Up(handle, OutRowY(1) + 20);
    EXPECT_EQ(ReadQueueFile(out).names,
              (NameList{"1700000007-1", "1700000007-2", "1700000007-3", "1700000007-4"}));
    // Row 0 dragged two rows down takes row 2's place.
    Down(handle, OutRowY(0));
    MoveTo(handle, OutRowY(0) + 20);
    EXPECT_EQ(panel_->dragMode, VN_DRAG_REORDER);
    MoveTo(handle, OutRowY(2));
    EXPECT_EQ(OutQ.reorderTarget, 3);
    Up(handle, OutRowY(2));
    EXPECT_EQ(ReadQueueFile(out).names,
              (NameList{"1700000007-2", "1700000007-3", "1700000007-1", "1700000007-4"}));
    EXPECT_EQ(OutQ.reorderTarget, 0);
}

TEST_F(OutView, QueueChangedBySenderDuringGestures) {
    const JobQueues& s = StoreQueues();
    Fill(s.out, {"1700000008-1", "1700000008-2", "1700000008-3"});
    Show(VNshownQueue::Current);
    const int handle = panel_->areas[VN_AREA_OUTQ][2] - 10;
    // A reorder of row 1 while the sender takes row 0 to Out_Active.db: row 1's entry is the
    // one that moves, to the place it was dropped on.
    Down(handle, OutRowY(1));
    MoveTo(handle, OutRowY(1) + 20);
    s.out->MoveTo(0, *s.outActive, true);
    MoveTo(handle, OutRowY(2));
    Up(handle, OutRowY(2));
    EXPECT_EQ(Names(s.out), (NameList{"1700000008-3", "1700000008-2"}));
    EXPECT_EQ(ReadQueueFile(s.out).names, Names(s.out));

    // A swipe whose row left the queue opens nothing on the row that slid into its place.
    s.outActive->Clear(true);
    Down(OutX(), OutRowY(1));
    s.out->MoveTo(1, *s.outActive, true);
    MoveTo(OutX() + 12, OutRowY(1));
    MoveTo(OutX() + 200, OutRowY(1));
    Up(OutX() + 200, OutRowY(1));
    EXPECT_EQ(OutQ.openItem.load(), 0);
    EXPECT_EQ(Swiped(s.out, "1700000008-3"), 0);
    // Drawing with a scroll state older than the queue reads no row past its end.
    OutQ.scroll.last = 10;
    OutQ_Draw();

    // Entries the sender or a received image added: the next drawing shows them.
    Fill(s.out, {"1700000008-7", "1700000008-8"});
    OutQ_Draw();
    EXPECT_EQ(OutQ.scroll.count, s.out->Count());
    EXPECT_EQ(OutQ.scroll.last, s.out->Count());

    // A long press on a row that left: no marking.
    Down(OutX(), OutRowY(0));
    s.out->Clear(true);
    OutQ_LongPress();
    EXPECT_EQ(OutQ.marking.load(), 0);
    Up(OutX(), OutRowY(0));
}

TEST_F(OutView, MarkingAndToolbar) {
    QueueDbase* out = StoreQueues().out;
    server_->state = 2;
    panel_->ShowPage("MainPage");
    Fill(out, {"1700000009-1", "1700000009-2", "1700000009-3"});
    Show(VNshownQueue::Current);
    auto visible = [this](std::initializer_list<int> ids) {
        std::vector<int> v;
        for (int id : ids)
            if (panel_->slots[id].visible) v.push_back(id);
        return v;
    };
    // A long press starts marking; the toolbar replaces the filters.
    Down(OutX(), OutRowY(0));
    OutQ_LongPress();
    Up(OutX(), OutRowY(0));
    EXPECT_EQ(OutQ.marking.load(), 1);
    EXPECT_EQ(visible({3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}),
              (std::vector<int>{8, 9, 10, 12, 14, 15, 16}));
    // Taps toggle; the last mark removed ends marking and brings the filters back.
    Down(OutX(), OutRowY(2));
    Up(OutX(), OutRowY(2));
    EXPECT_EQ(OutQ.marking.load(), 2);
    for (int r : {2, 0}) {
        Down(OutX(), OutRowY(r));
        Up(OutX(), OutRowY(r));
    }
    EXPECT_EQ(OutQ.marking.load(), 0);
    EXPECT_EQ(visible({3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}), (std::vector<int>{3, 4, 5, 6, 7}));

    // The trash and the archive show their own buttons.
    struct Case {
        VNshownQueue queue;
        std::vector<int> shown;
        bool enabled12;
    };
    for (const Case& c : {Case{VNshownQueue::Trash, {8, 9, 11, 12, 14, 15, 16}, false},
                          Case{VNshownQueue::Archive, {8, 9, 10, 13, 14, 15, 16}, false},
                          Case{VNshownQueue::Printed, {8, 9, 10, 12, 14, 15, 16}, true}}) {
        Fill(Q(c.queue), {"1700000009-7"});
        Show(c.queue);
        OutQ_SelectAll();
        EXPECT_EQ(visible({3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}), c.shown) << int(c.queue);
        EXPECT_EQ(panel_->slots[12].enabled, c.enabled12) << int(c.queue);
        OutQ_UnselectAll(-1);
    }
    // Small rows: no marking.
    Show(VNshownQueue::Current);
    SetMode(2, 0);
    Down(OutX(), OutRowY(0));
    OutQ_LongPress();
    Up(OutX(), OutRowY(0));
    EXPECT_EQ(OutQ.marking.load(), 0);
}

class ActiveCard : public OutView {
  protected:
    void SetUp() override {
        OutView::SetUp();
        Fill(StoreQueues().outActive, {"1700000010-1"}, 2);
        Show(VNshownQueue::Current);
    }
    int Left() const { return panel_->areas[VN_AREA_ACTIVE][0]; }
    int Right() const { return panel_->areas[VN_AREA_ACTIVE][2]; }
    int Y() const { return panel_->areas[VN_AREA_ACTIVE][1] + 100; }
    // Opens the card's left (dx > 0) or right button and presses it.
    void PressCardButton(bool left) {
        Swipe(Left() + 150, Y(), left ? 120 : -120);
        const int x = left ? Left() + 40 : Right() - 40;
        Down(x, Y());
        Up(x, Y());
    }
};

TEST_F(ActiveCard, ButtonsFollowThePrintStateWithTheLockBalanced) {
    const JobQueues& s = StoreQueues();
    struct Case {
        uint8_t printState;
        bool left, answer;
        const char* question;
        std::vector<int> requests;
    };
    const Case cases[] = {
        {kPrintBusy, true, true, "<Abort job?>", {4}},  {kPrintBusy, false, true, "<Stop job?>", {3}},
        {kPrintBusy, false, false, "<Stop job?>", {}},  {kPrintIdle, false, false, "<Start job?>", {}},
        {kPrintIdle, true, false, "<Delete job?>", {}},
    };
    for (const Case& c : cases) {
        server_->status.state = c.printState;
        server_->requests.clear();
        server_->requestEntries.clear();
        asked.clear();
        answers = {c.answer};
        PressCardButton(c.left);
        EXPECT_EQ(asked, (std::vector<std::string>{c.question}));
        EXPECT_EQ(server_->requests, c.requests) << c.question;
        // A request names the entry the card showed, so the sender takes it for that one only.
        EXPECT_EQ(server_->requestEntries,
                  std::vector<std::string>(c.requests.size(), "1700000010-1")) << c.question;
        EXPECT_EQ(s.outActive->Count(), 1);
        EXPECT_TRUE(LockFree(s.outActive)) << c.question;
        EXPECT_FALSE(panel_->TouchOpen());
    }
    // Start: the entry plays and printing is asked for.
    server_->status.state = kPrintIdle;
    answers = {true};
    PressCardButton(false);
    EXPECT_EQ(ReadQueueFile(s.outActive).states, (std::vector<int>{1}));
    EXPECT_TRUE(server_->WasPosted(ID_START_PRINT));
    EXPECT_TRUE(LockFree(s.outActive));
    // Delete: to the trash.
    answers = {true};
    PressCardButton(true);
    EXPECT_EQ(s.outActive->Count(), 0);
    EXPECT_EQ(ReadQueueFile(s.outTrash).names, (NameList{"1700000010-1"}));
    EXPECT_TRUE(LockFree(s.outActive));
    // An empty card: presses do nothing.
    asked.clear();
    PressCardButton(true);
    EXPECT_TRUE(asked.empty());
}

// A finger held on the card mid-swipe holds no queue: the print takes the active queue and Out.db
// together meanwhile (a print's end, a RIP job queued during the hold). The entry swiped is the
// one pressed: once it left the card, the rest of the gesture acts on nothing.
TEST_F(ActiveCard, AFingerHeldOnTheCardHoldsNoQueue) {
    const JobQueues& s = StoreQueues();
    const int x = Left() + 150;
    Down(x, Y());
    MoveTo(x + 60, Y());
    const bool free = PairFree(s.outActive, s.out, [&] { panel_->CancelTouch(); });
    EXPECT_TRUE(free) << "the held card keeps the print waiting";
    if (free) {
        MoveTo(x + 120, Y());
        Up(x + 120, Y());
        ASSERT_EQ(s.outActive->Count(), 1);
        EXPECT_GT(s.outActive->Entry(0)->swipe, 0) << "the swipe did not reach the entry pressed";
    }
    EXPECT_FALSE(panel_->TouchOpen());

    // The entry leaves the card (its print ended) while the finger swipes it.
    s.outActive->Entry(0)->swipe = 0;
    Down(x, Y());
    MoveTo(x + 60, Y());
    s.outActive->MoveByName("1700000010-1", *s.outPrinted, true);
    Fill(s.outActive, {"1700000010-2"}, 2);
    MoveTo(x + 120, Y());
    Up(x + 120, Y());
    EXPECT_EQ(s.outActive->Entry(0)->swipe, 0) << "the next entry on the card was swiped";
    EXPECT_FALSE(panel_->TouchOpen());
    EXPECT_TRUE(LockFree(s.outActive));
}

// Abort or Stop answered after the entry asked on left the card (its print ended, the next one
// started meanwhile): the next print goes on untouched.
TEST_F(ActiveCard, AnAnswerForAnEntryThatLeftTheCardTouchesNoOtherPrint) {
    static const JobQueues* s;
    s = &StoreQueues();
    for (const bool abort : {true, false}) {
        server_->status.state = kPrintBusy;
        server_->requests.clear();
        asked.clear();
        VNpanel::YesNoBoxHook = [](const char* text) {
            asked.emplace_back(text);
            const std::string on = std::string(s->outActive->Entry(0)->Name());
            s->outActive->MoveByName(on, *s->outPrinted, true);
            Fill(s->outActive, {on + "0"}, 1);
            return true;
        };
        PressCardButton(abort);
        EXPECT_EQ(asked, (std::vector<std::string>{abort ? "<Abort job?>" : "<Stop job?>"}));
        EXPECT_TRUE(server_->requests.empty()) << asked.front();
        EXPECT_FALSE(panel_->TouchOpen());
    }
}

TEST_F(ActiveCard, PrintStartingDuringTheQuestionKeepsTheEntry) {
    // The card was drawn while idle (delete offered); printing starts while the question is open.
    server_->status.state = kPrintIdle;
    OutQ_DrawActiveJob();
    static PrintStatus* status;
    status = &server_->status;
    VNpanel::YesNoBoxHook = [](const char* text) {
        asked.emplace_back(text);
        status->state = kPrintBusy;
        return true;
    };
    PressCardButton(true);
    EXPECT_EQ(asked, (std::vector<std::string>{"<Delete job?>"}));
    EXPECT_EQ(StoreQueues().outActive->Count(), 1);
    EXPECT_EQ(StoreQueues().outTrash->Count(), 0);
    EXPECT_TRUE(LockFree(StoreQueues().outActive));
}

TEST_F(ActiveCard, CopiesKeyboardNeedsTheYCommand) {
    static std::vector<int> shown;
    static PrintStatus* status;
    static int reply;
    status = &server_->status;
    shown.clear();
    OutQ_CopiesKeyboardHook = [](int value, int minimum, int maximum) {
        shown = {value, minimum, maximum, status->pause.load()};
        return reply;
    };
    server_->status.state = kPrintBusy;
    server_->status.copiesDone = 3;
    server_->status.copiesTotal = 4;
    // Without 'Y' a double press is a single one: no keyboard.
    Down(Left() + 150, Y(), true);
    Up(Left() + 150, Y());
    EXPECT_TRUE(shown.empty());
    EXPECT_TRUE(LockFree(StoreQueues().outActive));

    server_->extended = "XYZ";
    for (int r : {-1, 12}) {
        reply = r;
        Down(Left() + 150, Y(), true);
        Up(Left() + 150, Y());
        EXPECT_EQ(shown, (std::vector<int>{5, 5, 5000, 1}));  // paused while it is open
        EXPECT_EQ(server_->status.pause.load(), 0);
        EXPECT_EQ(server_->status.copiesTotal.load(), r < 0 ? 4 : 12);
    }
    EXPECT_TRUE(LockFree(StoreQueues().outActive));
}

}  // namespace

namespace {

double Luminance(double r, double g, double b) {
    auto lin = [](double c) {
        c /= 255;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

// Lowest contrast ratio between a text colour and the pixels of image in the box, each pixel
// first darkened by black at alpha veil.
double LowestContrast(const ZRFimage& image, int x0, int y0, int x1, int y1, int grey, int veil) {
    const double text = Luminance(grey, grey, grey);
    const double keep = 1.0 - veil / 255.0;
    double lowest = 100;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const uint32_t p = image->pixel(x, y);
            const double l = Luminance((p >> 16 & 255) * keep, (p >> 8 & 255) * keep, (p & 255) * keep);
            lowest = std::min(lowest, (std::max(l, text) + 0.05) / (std::min(l, text) + 0.05));
        }
    return lowest;
}

}  // namespace

// The active-job area's texts keep their colours; the Default skin's pixels behind them must
// leave them readable: the "ready" grey over the empty area's picture darkened by the area's
// veil, and the card's light grey and white texts over the card image.
TEST_F(OutView, ActiveAreaTextsStandOutFromTheDefaultSkin) {
    ZRFimage empty = ZRFloadImage("Sfondo_Active_Empty", false, true);
    ASSERT_TRUE(empty);
    EXPECT_GE(LowestContrast(empty, 0, 0, empty->width(), empty->height(), 133, 96), 4.5);
    ZRFimage card = ZRFloadImage("Sfondo_Active", false, true);
    ASSERT_TRUE(card);
    for (int grey : {191, 211, 255})
        EXPECT_GE(LowestContrast(card, 0, 0, card->width(), card->height(), grey, 0), 4.5) << grey;
}

// In large rows of Out.db the entry's state icon (play, pause, skip) shows whole beside the
// reorder handle: what tells the operator that a paused entry holds printing back.
TEST_F(OutView, LargeRowsShowTheStateIconWholeBesideTheHandle) {
    Show(VNshownQueue::Current);
    ASSERT_EQ(OutQ_ViewMode(), 0);
    QueueDbase* q = StoreQueues().out;
    Fill(q, {"1700000400-1"});
    auto drawn = [&](uint8_t state) {
        {
            std::lock_guard<QueueDbase> lock(*q);
            q->Entry(0)->SetState(state);
        }
        OutQ_Reset();
        OutQ_Draw();
        return *panel_->screenBitmap;
    };
    const platform::gfx::Bitmap none = drawn(0), pause = drawn(2);
    // Where the rows with and without a state icon differ: the icon, wider than a sliver.
    const int x0 = OutQ.listRect[0], x1 = x0 + OutQ.listRect[2];
    const int y0 = OutRowY(0) - OutQ.pitch / 2, y1 = y0 + OutQ.pitch;
    int left = x1, right = x0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            if (none.pixel(x, y) != pause.pixel(x, y)) {
                left = std::min(left, x);
                right = std::max(right, x + 1);
            }
    EXPECT_GE(right - left, 8);  // the pause glyph's two bars, not 4 px of them
    EXPECT_LE(right, x1 - 16);   // clear of the handle
}
