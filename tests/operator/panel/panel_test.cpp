// The main panel headless: touch areas and dispatch, the gate, questions asked during a touch,
// the command table, the refresh's scheduling rule.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frameworklib/log/zrf_log.h"
#include "operator/outq_print.h"
#include "operator/queue_load.h"
#include "panel_fixture.h"
#include "platform/gui/window.h"
#include "printserver/jobstore/job_store_env.h"
#include "printserver/jobstore/queue_dbase.h"
#include "printserver/print_mode.h"
#include "printserver/vn_parm_ids.h"

using namespace ptest;

namespace {

using V = std::vector<std::string>;

bool Has(const V& calls, const std::string& c) {
    for (const auto& s : calls)
        if (s == c) return true;
    return false;
}

}  // namespace

TEST(PanelGeometry, HitTestIsStrictAndSwipesHaveThresholds) {
    struct Swipe {
        int dx, dy, want;
    };
    for (const Swipe& s : {Swipe{9, -9, 0}, Swipe{10, 0, 1}, Swipe{-10, 3, 2}, Swipe{5, 10, 4},
                           Swipe{3, -12, 3}, Swipe{10, 10, 4}, Swipe{-10, -10, 3}}) {
        int dx = 0, dy = 0;
        EXPECT_EQ(VNpanel::SwipeDirection(100 + s.dx, 100 + s.dy, 100, 100, &dx, &dy), s.want)
            << s.dx << "," << s.dy;
        EXPECT_EQ(dx, s.dx);
        EXPECT_EQ(dy, s.dy);
    }
}

TEST_F(PanelTest, TouchAreasFollowTheGridAndHitStrictly) {
    // The framework's grid: 79 x 59 cells with margins on 1920 x 1080.
    EXPECT_EQ(panel_->cellWidth, 79);
    EXPECT_EQ(panel_->cellHeight, 59);
    panel_->SetMainTouchAreas();
    const auto& a = panel_->areas;
    // The three work areas lie side by side and apart; the strips where they belong.
    EXPECT_LT(a[VN_AREA_OUTQ][2], a[VN_AREA_EDITOR][0]);
    EXPECT_LT(a[VN_AREA_EDITOR][2], a[VN_AREA_SOURCEQ][0]);
    EXPECT_LE(a[VN_AREA_SOURCEQ][2], 1920);
    EXPECT_LE(a[VN_AREA_ACTIVE][3], a[VN_AREA_OUTQ][1]);
    EXPECT_GE(a[VN_AREA_INFO][1], a[VN_AREA_SOURCEQ][3]);
    EXPECT_LE(a[VN_AREA_INFO][3], 1080);
    EXPECT_EQ(a[0][2], 0);
    EXPECT_EQ(a[5][2], 0);

    panel_->SetTouchArea(VN_AREA_OUTQ, 3, 322, 466, 698);
    struct Hit {
        int x, y, want;
    };
    for (const Hit& h : {Hit{3, 400, 0}, Hit{4, 400, 1}, Hit{468, 400, 1}, Hit{469, 400, 0}, Hit{100, 322, 0},
                         Hit{100, 323, 1}, Hit{100, 1019, 1}, Hit{100, 1020, 0}, Hit{800, 1040, 7}})
        EXPECT_EQ(panel_->HitTestArea(h.x, h.y), h.want) << h.x << "," << h.y;
}

TEST_F(PanelTest, SwipeMenuHitPicksNearAndFarButtons) {
    panel_->SetTouchArea(VN_AREA_OUTQ, 100, 300, 400, 600);  // left 100, right 500
    QueueEntry e;
    e.menu = {11, 12, 13, 14, 0};  // far left, near left, near right, far right
    struct Case {
        int x, swipe, want;
    };
    for (const Case& c :
         {Case{99, 0, 12}, Case{20, 0, 12}, Case{19, 0, 11}, Case{-60, 0, 11}, Case{-61, 0, 0},
          Case{300, 0, 0}, Case{501, 0, 13}, Case{580, 0, 13}, Case{581, 0, 14}, Case{661, 0, 0},
          Case{181, 100, 12}, Case{601, 100, 13}, Case{101, -100, 0}, Case{-1, -100, 12}}) {
        e.swipe = static_cast<int16_t>(c.swipe);  // the row is drawn shifted by its swipe
        EXPECT_EQ(panel_->SwipeMenuHit(c.x, VN_AREA_OUTQ, 80, &e), c.want) << c.x << " swipe " << c.swipe;
    }
}

TEST_F(PanelTest, PressesActOnlyWithTheServerUpAndOnTheFreeArea) {
    panel_->SetMainTouchAreas();
    const int x = panel_->areas[VN_AREA_OUTQ][0] + 50, y = panel_->areas[VN_AREA_OUTQ][1] + 50;
    server_->state = 1;
    panel_->TouchDown(1, x, y);
    EXPECT_EQ(panel_->presses[1].down, 1);     // recorded ...
    EXPECT_FALSE(Has(out_.calls, "HitTest"));  // ... not acted on
    panel_->TouchUp(1, x, y);

    server_->state = 2;
    panel_->TouchDown(0, x, y);  // on a widget: the widget's
    EXPECT_EQ(panel_->touchArea, 0);
    EXPECT_FALSE(Has(out_.calls, "HitTest"));

    out_.calls.clear();
    src_.calls.clear();
    Press(x, y);
    EXPECT_EQ(panel_->touchArea, VN_AREA_OUTQ);
    EXPECT_EQ(out_.calls, (V{"HitTest"}));
    EXPECT_EQ(src_.calls, (V{"CloseMenus", "HitTest"}));  // a press elsewhere closes the other list
    Move(x + 30, y + 40);
    panel_->TouchDown(1, x, y);  // a second press while the touch runs: ignored
    Release(x + 30, y + 40);
    EXPECT_EQ(out_.calls, (V{"HitTest", "TouchMove", "ReleaseGrab", "TouchUp"}));
    EXPECT_EQ(panel_->touchArea, 0);
    EXPECT_EQ(panel_->dragMode, 0);
    EXPECT_EQ(panel_->presses[1].down, 0);
}

TEST_F(PanelTest, DebugStripSwipesAskBeforeSwitchingOn) {
    JobStoreEnv::SetDumpSource(false);
    struct Case {
        int dx;
        std::vector<bool> answers;
        bool before, after;
        size_t questions;
    };
    const Case cases[] = {
        {150, {}, false, false, 0},       // exactly 150: nothing
        {151, {false}, false, false, 1},  // asked, declined
        {151, {true}, false, true, 1},    // asked, confirmed
        {151, {}, true, true, 0},         // already on: no question
        {-151, {}, true, false, 0},       // off without asking
    };
    for (const Case& c : cases) {
        JobStoreEnv::SetDumpSource(c.before);
        answers.assign(c.answers.begin(), c.answers.end());
        asked.clear();
        Press(760, 1040);
        EXPECT_EQ(panel_->touchArea, VN_AREA_DEBUG);
        Move(760 + c.dx, 1040);
        Release(760 + c.dx, 1040);
        EXPECT_EQ(JobStoreEnv::DumpSource(), c.after) << c.dx;
        EXPECT_EQ(asked.size(), c.questions) << c.dx;
        EXPECT_EQ(panel_->touchArea, 0);
    }
    JobStoreEnv::SetDumpSource(false);
}

TEST_F(PanelTest, AQuestionDuringATouchLeavesStateAndLockBalanced) {
    panel_->SetMainTouchAreas();
    const int x = panel_->areas[VN_AREA_OUTQ][0] + 50, y = panel_->areas[VN_AREA_OUTQ][1] + 50;
    out_.locks = true;
    out_.ask = "<Delete job?>";
    QueueDbase* active = StoreQueues().outActive;
    for (bool answer : {true, false}) {
        for (bool releaseArrives : {true, false}) {
            answers = {answer};
            out_.calls.clear();
            Press(x, y);
            EXPECT_EQ(out_.answer, answer);
            // The question ended the touch: the lock is free for another thread, nothing is open.
            auto probe = std::make_shared<std::promise<void>>();
            std::future<void> locked = probe->get_future();
            std::thread([active, probe] {
                active->Lock();
                active->Unlock();
                probe->set_value();
            }).detach();
            EXPECT_EQ(locked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
            EXPECT_EQ(panel_->touchArea, 0);
            EXPECT_EQ(panel_->dragMode, 0);
            if (releaseArrives) Release(x, y);
            EXPECT_FALSE(Has(out_.calls, "TouchUp"));  // nothing of the ended touch is released twice
            // The next press works normally.
            out_.ask = nullptr;
            out_.locks = false;
            Press(x, y);  // without a release in between when it never arrived
            EXPECT_EQ(panel_->touchArea, VN_AREA_OUTQ);
            Release(x, y);
            EXPECT_TRUE(Has(out_.calls, "TouchUp"));
            out_.ask = "<Delete job?>";
            out_.locks = true;
        }
    }
}

TEST_F(PanelTest, ATouchEndedByAQuestionDoesNotSwallowTheNextRelease) {
    panel_->SetMainTouchAreas();
    const int x = panel_->areas[VN_AREA_OUTQ][0] + 50, y = panel_->areas[VN_AREA_OUTQ][1] + 50;
    out_.ask = "<Delete job?>";
    answers = {false};
    Press(x, y);  // asks and ends the touch; its release never comes
    out_.ask = nullptr;
    JobStoreEnv::SetDumpSource(true);
    Press(760, 1040);  // the debug strip acts at its release
    Move(600, 1040);
    Release(600, 1040);
    EXPECT_FALSE(JobStoreEnv::DumpSource());
    EXPECT_EQ(panel_->touchArea, 0);
}

TEST_F(PanelTest, CommandTableReachesTheViews) {
    struct Case {
        int code, value;
        VNshownQueue shown;
        int images;
        V out, src, editor;
    };
    const auto C = VNshownQueue::Current, T = VNshownQueue::Trash, A = VNshownQueue::Archive;
    const Case cases[] = {
        {2, 0, C, 0, {"SetGeometry", "Reset", "UnselectAll"}, {}, {}},
        {8, 0, C, 0, {"SelectAll", "Draw"}, {}, {}},
        {9, 0, C, 0, {"UnselectAll", "Draw"}, {}, {}},
        {10, 0, C, 0, {"Action:2"}, {}, {}},
        {11, 0, C, 0, {"Action:1"}, {}, {}},
        {12, 0, C, 0, {"Action:6"}, {}, {}},
        {13, 0, C, 0, {"Action:7"}, {}, {}},
        {14, 0, C, 0, {"Action:8"}, {}, {}},
        {14, 0, T, 0, {"Action:3"}, {}, {}},
        {14, 0, A, 0, {"Action:11"}, {}, {}},
        {15, 0, C, 0, {"Action:9"}, {}, {}},
        {15, 0, T, 0, {"Action:4"}, {}, {}},
        {15, 0, A, 0, {"Action:12"}, {}, {}},
        {16, 0, C, 0, {"Action:10"}, {}, {}},
        {16, 0, T, 0, {"Action:5"}, {}, {}},
        {16, 0, VNshownQueue::Printed, 0, {"Action:13"}, {}, {}},
        {20, 0, C, 0, {}, {"SetGeometry", "Reset", "CloseMenus"}, {}},
        {25, 0, C, 0, {}, {"SelectAll", "Draw"}, {}},
        {26, 0, C, 0, {}, {"UnselectAll", "Draw"}, {}},
        {27, 0, C, 0, {}, {"Action:2"}, {}},
        {28, 0, C, 0, {}, {"Action:1"}, {}},
        {29, 0, C, 0, {}, {"Action:6"}, {}},
        {30, 0, C, 0, {}, {"Action:7"}, {}},
        {36, 0, C, 0, {}, {}, {}},  // no images: nothing queued
        {36, 0, C, 2, {}, {}, {"Queue:1"}},
        {37, 0, C, 2, {}, {}, {"Queue:2"}},
        {38, 0, C, 0, {}, {}, {}},
        {38, 0, C, 1, {"Reset"}, {}, {"Archive"}},
        {39, 0, C, 0, {}, {}, {"Undo"}},
        {40, 0, C, 0, {}, {}, {"Redo"}},
        {42, 0, C, 0, {}, {}, {"Nest"}},
        {43, 0, C, 0, {}, {}, {"Grid"}},
        {41, 0, C, 0, {"Draw"}, {"Draw"}, {"Clear"}},  // then the page is refreshed
        {54, 0, C, 0, {"Reset"}, {}, {}},
        {55, 0, C, 0, {"Draw"}, {"Reset", "Draw"}, {}},
        {59, 0, C, 0, {"Reset"}, {}, {}},
        {3, 0, C, 0, {}, {}, {}},  // the page's own
        {53, 0, C, 0, {}, {}, {}},
    };
    for (const Case& c : cases) {
        out_.calls.clear();
        src_.calls.clear();
        editor_.calls.clear();
        out_.Show(c.shown);
        editor_.images = c.images;
        panel_->Command(c.code, c.value, 0);
        EXPECT_EQ(out_.calls, c.out) << "code " << c.code;
        EXPECT_EQ(src_.calls, c.src) << "code " << c.code;
        EXPECT_EQ(editor_.calls, c.editor) << "code " << c.code;
    }
}

TEST_F(PanelTest, AutomaticCommandsNameTheImageAndIndexZeroCounts) {
    QueueDbase* source = StoreQueues().source;
    source->Append(ImageEntry("1700000000-1"), true);
    source->Append(ImageEntry("1700000000-2"), true);
    // Code 57 posted with index 0 reaches the editor with the first image's stored name.
    panel_->Command(ID_ADD_IMAGE_TO_LAYOUT, 0, 0);
    EXPECT_EQ(editor_.calls, (V{"Add:1700000000-1"}));
    // With the name travelling beside a stale index, the name decides.
    editor_.calls.clear();
    panel_->ImageCommand(ID_ADD_IMAGE_TO_LAYOUT, "1700000000-2");
    EXPECT_EQ(editor_.calls, (V{"Add:1700000000-2"}));
    // Code 58 adds to the operator's layout, queues it to play and clears it; code 56 never
    // touches the layout.
    editor_.images = 3;
    editor_.calls.clear();
    panel_->ImageCommand(ID_ADD_IMAGE_AND_PRINT, "1700000000-2");
    EXPECT_EQ(editor_.calls, (V{"Add:1700000000-2", "Queue:1", "Clear"}));
    editor_.calls.clear();
    panel_->ImageCommand(ID_ADD_IMAGE_TO_QUEUE, "1700000000-9");  // not in Source.db: nothing
    EXPECT_TRUE(editor_.calls.empty());
    EXPECT_EQ(StoreQueues().out->Count(), 0);  // the image files are not there: nothing queued

    // With the first image's files there, code 56 at index 0 queues it as a layout to play;
    // with nothing printing it is started at once, not at the next refresh tick.
    PrintMode a;
    a.letter = 'A';
    std::snprintf(a.name, sizeof a.name, "A 600");
    a.xResolution = a.yResolution = 600;
    a.dotsPerPixel = 2;
    SetCurrentPrintModes({a});
    MakeImageFiles("1700000000-1");
    panel_->Command(ID_ADD_IMAGE_TO_QUEUE, 0, 0);
    SetCurrentPrintModes({});
    EXPECT_EQ(StoreQueues().out->Count(), 0);
    EXPECT_EQ(States(StoreQueues().outActive), (std::vector<int>{1}));
    EXPECT_TRUE(editor_.calls.empty());
}

TEST_F(PanelTest, SchedulingMovesTheFirstPlayBeforeAnyPause) {
    QueueDbase* out = StoreQueues().out;
    QueueDbase* active = StoreQueues().outActive;
    struct Case {
        const char* what;
        std::vector<uint8_t> states;
        bool touched, menu, busyActive;
        uint8_t controller;
        bool moved;
    };
    const Case cases[] = {
        {"pause holds what follows", {2, 1}, false, false, false, 2, false},
        {"skip is passed over", {3, 1}, false, false, false, 2, true},
        {"play first", {1, 1}, false, false, false, 2, true},
        {"an output item touched", {1}, true, false, false, 2, false},
        {"an item's menu open", {1}, false, true, false, 2, false},
        {"Out_Active.db not empty", {1}, false, false, true, 2, false},
        {"print server not up", {1}, false, false, false, 1, false},
    };
    for (const Case& c : cases) {
        out->Clear(true);
        active->Clear(false);
        for (size_t i = 0; i < c.states.size(); ++i)
            out->Append(LayoutEntry("1700000100-" + std::to_string(i), c.states[i]), true);
        if (c.busyActive) active->Append(LayoutEntry("1700000100-99", 1), true);
        server_->state = c.controller;
        panel_->touchedItem = c.touched ? 1 : 0;
        out_.menuOpen = c.menu;
        const size_t postedBefore = server_->Posted().size();
        panel_->Refresh(true);
        const bool moved = !c.busyActive && active->Count() == 1;
        EXPECT_EQ(moved, c.moved) << c.what;
        EXPECT_EQ(server_->Posted().size() > postedBefore, c.moved) << c.what;
        if (c.moved) {
            EXPECT_EQ(server_->Posted().back(), (std::pair<int, int>{ID_START_PRINT, 0})) << c.what;
            EXPECT_EQ(Names(active)[0], c.states[0] == 3 ? "1700000100-1" : "1700000100-0") << c.what;
        }
    }
    panel_->touchedItem = 0;
    out_.menuOpen = false;
}

TEST_F(PanelTest, OffscreenRebuildHasNoSideEffects) {
    StoreQueues().out->Append(LayoutEntry("1700000200-1", 1), true);
    editor_.images = 0;
    out_.calls.clear();
    panel_->buildingPages = true;
    const size_t before = server_->Posted().size();
    panel_->Refresh(true);
    panel_->Refresh(false);
    EXPECT_EQ(StoreQueues().outActive->Count(), 0);
    EXPECT_EQ(server_->Posted().size(), before);
    EXPECT_TRUE(out_.calls.empty());
    panel_->buildingPages = false;
}

TEST_F(PanelTest, OkBoxFromAnotherThreadIsShownByTheInterfaceThread) {
    static std::vector<std::string> shown;
    static std::thread::id shownOn;
    shown.clear();
    int (*previous)(const char*) = ZRFpanel::InfoBoxHook;
    ZRFpanel::InfoBoxHook = [](const char* text) {
        shown.emplace_back(text);
        shownOn = std::this_thread::get_id();
        return 0;
    };
    // The job store asks from the boot thread: the caller goes on at once.
    std::thread([this] { EXPECT_EQ(panel_->OkBox("<Print mode not compatible>"), 0); }).join();
    EXPECT_TRUE(shown.empty());
    platform::gui::System::pump();
    EXPECT_EQ(shown, (V{"<Print mode not compatible>"}));
    EXPECT_EQ(shownOn, std::this_thread::get_id());
    ZRFpanel::InfoBoxHook = previous;
}

// The window's command thread runs the print only: any other code it offers is handed to the
// user-interface thread, so no view is called from two threads at once. Prints started while
// the user-interface thread keeps handling commands count every command once.
TEST_F(PanelTest, OnlyThePrintRunsOnTheCommandThread) {
    auto idle = [this] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (panel_->GetAsyncCommand() != 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return panel_->GetAsyncCommand() == 0;
    };
    out_.calls.clear();
    panel_->ExecuteAsync(ID_OUTQ_SELECT_ALL, false);
    ASSERT_TRUE(idle());
    EXPECT_TRUE(out_.calls.empty()) << "a view was called on the command thread";
    EXPECT_TRUE(server_->WasPosted(ID_OUTQ_SELECT_ALL)) << "the command was not handed on";

    const int before = panel_->CommandsHandled();
    constexpr int kRounds = 100;
    for (int i = 0; i < kRounds; ++i) {
        panel_->ExecuteAsync(ID_START_PRINT, false);  // Out_Active.db is empty: ends at once
        panel_->Command(ID_OUTQ_UNSELECT_ALL, 0, 0);
        ASSERT_TRUE(idle());
    }
    EXPECT_EQ(panel_->CommandsHandled() - before, 2 * kRounds);
}

// A layout already queued that is wider than the media in use (the controller's 1000 mm, below
// the stored 1600 mm) never starts: the scheduling sets it to skip with a message and starts the
// one behind it; one waiting in Out_Active.db goes back to the head of Out.db, set to skip.
TEST_F(PanelTest, AQueuedLayoutWiderThanTheMediaIsPassedOverWithAMessage) {
    static std::vector<std::string> shown;
    shown.clear();
    int (*previous)(const char*) = ZRFpanel::InfoBoxHook;
    ZRFpanel::InfoBoxHook = [](const char* text) {
        shown.emplace_back(text);
        return 0;
    };
    int32_t stored = 1600;
    ZRFparm width("", 0, 1600, 1800, &stored, VN_PARM_MEDIA_WIDTH, "%.0lf");
    server_->info.mediaWidth = 1000;
    PrintMode mode;
    mode.letter = 'A';
    mode.xResolution = mode.yResolution = 600;
    auto entry = [&](const std::string& name, float widthMm) {
        QueueEntry e = LayoutEntry(name, QueueEntry::kStatePlay);
        e.SetMode(mode);
        e.SetWidthMm(widthMm);
        return e;
    };
    QueueDbase* out = StoreQueues().out;
    QueueDbase* active = StoreQueues().outActive;
    out->Clear(true);
    active->Clear(false);
    out->Append(entry("1700000300-0", 1223.0f), true);
    out->Append(entry("1700000300-1", 999.9f), true);
    panel_->Refresh(true);
    EXPECT_EQ(Names(active), (V{"1700000300-1"}));
    EXPECT_EQ(States(out), (std::vector<int>{QueueEntry::kStateSkip}));
    EXPECT_EQ(shown,
              (V{"<The layout is wider than the media!>\nLayout layout 1700000300-0: 1223 mm > 1000 mm"}));

    // Waiting on the card from before: the command thread sends it back instead of printing.
    active->Clear(false);
    out->Clear(true);
    active->Append(entry("1700000300-2", 1223.0f), true);
    out->Append(entry("1700000300-3", 500.0f), true);
    OutQ_PrintActive();
    EXPECT_EQ(active->Count(), 0);
    EXPECT_EQ(Names(out), (V{"1700000300-2", "1700000300-3"}));
    EXPECT_EQ(States(out), (std::vector<int>{QueueEntry::kStateSkip, QueueEntry::kStatePlay}));
    EXPECT_TRUE(server_->WasPosted(ID_PRINT_ENDED));
    EXPECT_EQ(shown.size(), 2u);
    out->Clear(true);
    server_->info.mediaWidth = 0;
    ZRFpanel::InfoBoxHook = previous;
}
