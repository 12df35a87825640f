/*
 * Drives the panel window through scripted touches, posted messages, keys, timers and worker
 * threads, and checks the hooks, commands, pixels and log lines that result. Each test builds its
 * own TestPanel, but the clock `now` is shared and only moves when a test adds to it, so every
 * time gap is exact. Queued input and cross-thread messages are handled only when
 * gui::System::pump() runs, and several tests check the state on both sides of that call. Tests
 * that set a process-wide hook, page-table entry or cursor count put it back before they end, so
 * later tests start from the same state.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "frameworklib/app/zrf_app.h"
#include "panel_fixture.h"

namespace gui = platform::gui;
using namespace uitest;

namespace {

// Joins the recorded hook names with single spaces so a whole sequence compares as one string; an
// empty vector gives "", which is what a test expects when no hook fired.
std::string Join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& e : v) s += (s.empty() ? "" : " ") + e;
    return s;
}

// One step of an input script: the clock moves by dt first, then the event of the given kind is
// sent.
struct Ev {
    uint64_t dt;  // ms before the event
    char kind;    // d down, u up, m move, w wait only; D down, U up posted by a remote client
    int x, y;
};

// Pumps once after every event so that each one is handled at its own clock value; a timer due in
// the gap fires on that pump. For example, {1999, 'w'} followed by {1, 'w'} reaches exactly 2000
// ms after a press.
void Play(const std::vector<Ev>& script) {
    for (const Ev& e : script) {
        now += e.dt;
        if (e.kind == 'd') Input().mouse_down(e.x, e.y);
        if (e.kind == 'u') Input().mouse_up(e.x, e.y);
        if (e.kind == 'm') Input().mouse_move(e.x, e.y);
        // Remote presses come through the panel's own posting path rather than the local input
        // device, so the panel sees two separate sources.
        if (e.kind == 'D' || e.kind == 'U')
            thePanel->PostMouse(e.kind == 'D' ? gui::msg::kLButtonDown : gui::msg::kLButtonUp, e.x, e.y);
        gui::System::pump();
    }
}

constexpr int FX = 1000, FY = 600;  // a point of the free area

}  // namespace

TEST(Grid, PanelGridAndConversions) {
    TestPanel p;
    EXPECT_EQ(p.cellWidth, 79);
    EXPECT_EQ(p.cellHeight, 59);
    EXPECT_EQ(p.marginX, 12);
    EXPECT_EQ(p.marginY, 9);
    struct Case {
        double x, y;
        int px, py;
    } pos[] = {{2, 1, 170, 68}, {4096 + 300, 4096 + 7, 300, 7}, {0.5, 0, 51, 9}};
    for (const Case& c : pos) {
        int px, py;
        p.GridToPixels(c.x, c.y, &px, &py);
        EXPECT_EQ(px, c.px);
        EXPECT_EQ(py, c.py);
    }
    p.lastX = 500;
    p.lastY = 400;
    p.originX = 10;
    p.originY = 20;
    int px, py, w, h;
    // (-1, -1) returns the continuation point lastX/lastY unchanged, without the origin. A grid
    // position does get the origin added: 79+12+10.
    p.GridToPixels(-1, -1, &px, &py);
    EXPECT_EQ(px, 500);
    EXPECT_EQ(py, 400);
    p.GridToPixels(1, 1, &px, &py);
    EXPECT_EQ(px, 79 + 12 + 10);
    // A width of 0 yields one full cell (79), and 4096+50 is taken as 50 px. Fractions truncate,
    // so 1.5*79 = 118.5 gives 118.
    p.GridToSize(0, 4096 + 50, &w, &h);
    EXPECT_EQ(w, 79);
    EXPECT_EQ(h, 50);
    p.GridToSize(1.5, 2, &w, &h);
    EXPECT_EQ(w, 118);
    EXPECT_EQ(h, 118);
}

TEST(Grid, CaptionsSetTheContinuationPointAndDrawIntoTheBackground) {
    TestPanel p;
    // Slot 6 holds the widget that follows the caption. It sits at x = 4*79+12 = 328, y = 4*59+9 =
    // 245, and the caption leaves lastX at that widget's right edge.
    ZRFwidget& next = p.slots[6];
    EXPECT_EQ(next.x, 79 * 4 + 12);  // x = -1 continues from the caption's position
    EXPECT_EQ(next.y, 59 * 4 + 9);
    EXPECT_EQ(p.lastX, next.x + next.width);
    // The caption's frame lies 13 px outside its position, in both layers.
    const int fx = 79 * 4 + 12 - 13, fy = 59 * 4 + 9 - 13;
    // The test checks a pixel inside the caption frame: it must differ from the plain skin
    // background, and the screen must match the background layer there.
    EXPECT_NE(p.backgroundBitmap->pixel(fx + 1, fy + 20), ZRFgetSkin().background->pixel(fx + 1, fy + 20));
    EXPECT_EQ(p.screenBitmap->pixel(fx + 1, fy + 20), p.backgroundBitmap->pixel(fx + 1, fy + 20));
}

// Hook names as the cases use them: TD/TU for press/release, DT for a double touch, LP@x,y for a
// long press. The digit is 1 for the free area and 0 when a widget took the press. A second press
// less than 200 ms after the first is a double touch (199 ms is, 200 ms is not), and a third press
// starts over. Holding for 2000 ms gives a long press at the press point, and a move of 10 px
// cancels it while 9 px does not.
TEST(Touch, EventScriptsProduceTheHooks) {
    struct Case {
        const char* name;
        std::vector<Ev> script;
        const char* hooks;
    } cases[] = {
        {"double touch within 200 ms, third press new",
         {{0, 'd', FX, FY},
          {10, 'u', FX, FY},
          {140, 'd', FX, FY},
          {10, 'u', FX, FY},
          {140, 'd', FX, FY},
          {10, 'u', FX, FY}},
         "TD1 TU1 DT1 TU1 TD1 TU1"},
        {"presses 200 ms apart",
         {{0, 'd', FX, FY}, {0, 'u', FX, FY}, {200, 'd', FX, FY}, {0, 'u', FX, FY}},
         "TD1 TU1 TD1 TU1"},
        {"presses 199 ms apart",
         {{0, 'd', FX, FY}, {0, 'u', FX, FY}, {199, 'd', FX, FY}, {0, 'u', FX, FY}},
         "TD1 TU1 DT1 TU1"},
        {"a widget press is never a double touch",
         {{0, 'd', kButtonX, kButtonY},
          {10, 'u', kButtonX, kButtonY},
          {40, 'd', kButtonX, kButtonY},
          {10, 'u', kButtonX, kButtonY}},
         "TD0 TU0 TD0 TU0"},
        {"long press held still",
         {{0, 'd', FX, FY}, {1999, 'w'}, {1, 'w'}, {2000, 'w'}, {0, 'u', FX, FY}},
         "TD1 LP1@1000,600 TU1"},
        {"long press within the tolerance",
         {{0, 'd', FX, FY}, {100, 'm', FX + 9, FY - 9}, {1900, 'w'}, {0, 'u', FX + 9, FY - 9}},
         "TD1 LP1@1000,600 TU1"},
        {"moved 10 px: no long press",
         {{0, 'd', FX, FY}, {100, 'm', FX + 10, FY}, {1900, 'w'}, {2000, 'w'}, {0, 'u', FX, FY}},
         "TD1 TU1"},
        {"released before the long press", {{0, 'd', FX, FY}, {1500, 'u', FX, FY}, {1000, 'w'}}, "TD1 TU1"},
        {"a remote press, then the screen's 150 ms later: two hands, no double touch",
         {{0, 'D', FX, FY}, {10, 'U', FX, FY}, {140, 'd', FX, FY}, {10, 'u', FX, FY}},
         "TD1 TU1 TD1 TU1"},
        {"the remote client lifts after its second press was refused: the screen's press is taken",
         {{0, 'D', FX, FY},
          {300, 'd', FX + 100, FY},  // refused: the remote hand is down
          {10, 'D', FX, FY + 20},    // refused: the finger is on the screen
          {10, 'u', FX + 100, FY},
          {10, 'U', FX, FY + 20},
          {300, 'd', FX, FY},
          {10, 'u', FX, FY}},
         "TD1 TU1 TD1 TU1"},
        {"edge pixel of a widget is the free area",
         {{0, 'd', 91, 90}, {0, 'u', 91, 90}, {0, 'd', 92, 90}, {0, 'u', 92, 90}},
         "TD1 TU1 TD0 TU0"},
    };
    for (const Case& c : cases) {
        // Jumping the clock 10 s ahead puts every press of the script far from the previous case's
        // presses on the shared clock.
        TestPanel p;
        now += 10000;
        Play(c.script);
        EXPECT_EQ(Join(p.hooks), c.hooks) << c.name;
    }
}

// A held widget gets one press command and then one more per 2000 ms period, so after 4000 ms
// there are 3. The release stops the repeats: no further command arrives during another 4000 ms.
TEST(Touch, HeldWidgetRepeatsPressAndReleaseEveryLongPressPeriod) {
    TestPanel p;
    Play({{0, 'd', kButtonX, kButtonY}, {2000, 'w'}, {2000, 'w'}});
    EXPECT_EQ(p.page.commands.size(), 3u);  // the press, then one per period
    EXPECT_FALSE(p.slots[kButton].pressed);
    Play({{0, 'u', kButtonX, kButtonY}, {4000, 'w'}});
    EXPECT_EQ(p.page.commands.size(), 3u);  // the release stopped the timer
}

// Going from (1500, 500) to (1149, 579) is 351 px to the left with 79 px of drift, which opens the
// log only when swipeOpensLog is set. The move hook counts once either way.
TEST(Touch, SwipeLeftOpensTheLogOnlyWithTheSwitch) {
    for (bool sw : {true, false}) {
        TestPanel p;
        p.swipeOpensLog = sw;
        Play({{0, 'd', 1500, 500}, {50, 'm', 1149, 579}, {50, 'u', 1149, 579}});
        EXPECT_EQ(p.logOpened, sw ? 1 : 0);
        EXPECT_EQ(p.moves, 1);
    }
    TestPanel p;
    // The path ends 400 px to the left but with 80 px of vertical travel, and that much vertical
    // travel keeps the log closed.
    Play({{0, 'd', 1500, 500}, {50, 'm', 1150, 500}, {0, 'm', 1100, 580}, {50, 'u', 1100, 580}});
    EXPECT_EQ(p.logOpened, 0);  // 350 px, then 80 px of vertical travel
}

// The press carries the clock value at which it was queued. The synchronous command runs 5 ms
// later, so the press is older than the command's end when the pump handles it, and no touch hook
// fires.
TEST(Touch, PressQueuedDuringASynchronousCommandIsDropped) {
    TestPanel p;
    Input().mouse_down(FX, FY);  // stamped now
    now += 5;
    p.Execute(99, 0, false);  // ends later than the press
    gui::System::pump();
    Input().mouse_up(FX, FY);
    gui::System::pump();
    EXPECT_EQ(Join(p.hooks), "");
    ASSERT_FALSE(p.commands.empty());
    // No page handled command 99, so it ends in the window's own Command, which records it in
    // p.commands.
    EXPECT_EQ(std::get<0>(p.commands.back()), 99);  // no page took it: the window's Command
}

// The page's command blocks on page.cv until release is set. Waiting for `blocked` ensures the
// command thread is inside command 7 before the busy state is checked.
TEST(Commands, AsyncCommandRunsOnTheCommandThreadAndMarksTheWindowBusy) {
    TestPanel p;
    p.ExecuteAsync(7, true);
    {
        std::unique_lock<std::mutex> lock(p.page.m);
        p.page.cv.wait(lock, [&] { return p.page.blocked; });
    }
    EXPECT_EQ(p.GetAsyncCommand(), 7);
    EXPECT_EQ(p.slots[7].busy, 1);
    Play({{0, 'd', kButtonX, kButtonY}, {0, 'u', kButtonX, kButtonY}});
    // While the command is running, slot 7 is marked busy and a press on the button counts as free
    // area (digit 1).
    EXPECT_EQ(Join(p.hooks), "TD1 TU1");  // no widget can be hit while busy
    {
        std::lock_guard<std::mutex> lock(p.page.m);
        p.page.release = true;
    }
    p.page.cv.notify_all();
    while (p.GetAsyncCommand() != 0 || p.busy) std::this_thread::yield();
    EXPECT_EQ(p.slots[7].busy, 0);
    EXPECT_TRUE(LogHas("Start async execution ID:7.0"));
    {
        std::lock_guard<std::mutex> lock(p.page.m);
        ASSERT_FALSE(p.page.commands.empty());
        EXPECT_EQ(p.page.commands.front(), std::make_pair(7, true));
    }
    p.hooks.clear();
    Play({{0, 'd', kButtonX, kButtonY}, {0, 'u', kButtonX, kButtonY}});
    EXPECT_EQ(Join(p.hooks), "TD0 TU0");
}

// With command 7 blocked, a second ExecuteAsync is dropped and logged rather than queued. The
// release at the end lets the command thread finish before the panel is destroyed.
TEST(Commands, SecondAsyncCommandWhileBusyIsDroppedAndLogged) {
    TestPanel p;
    p.ExecuteAsync(7, false);
    {
        std::unique_lock<std::mutex> lock(p.page.m);
        p.page.cv.wait(lock, [&] { return p.page.blocked; });
    }
    p.ExecuteAsync(8, false);  // waits its half second, then gives up
    EXPECT_EQ(p.GetAsyncCommand(), 7);
    EXPECT_TRUE(LogHas("Async command 8 dropped"));
    {
        std::lock_guard<std::mutex> lock(p.page.m);
        p.page.release = true;
    }
    p.page.cv.notify_all();
    while (p.GetAsyncCommand() != 0) std::this_thread::yield();
}

// User timer ids 672 and 673 count into userTicks[0] and [1]. A count of 3 stops after three 100
// ms ticks; a count of 0 keeps ticking until KillUserTimer. Id 704 is outside the user range and
// is ignored.
TEST(Timers, UserTimersCountDownOrRunUntilKilled) {
    TestPanel p;
    p.SetUserTimer(672, 100, 3);
    p.SetUserTimer(673, 100, 0);
    for (int i = 0; i < 10; ++i) Step(100);
    EXPECT_EQ(p.userTicks[0], 3);
    EXPECT_EQ(p.userTicks[1], 10);
    p.KillUserTimer(673);
    Step(100);
    EXPECT_EQ(p.userTicks[1], 10);
    p.SetUserTimer(704, 100, 1);  // not a user timer: nothing
    Step(100);
}

// Each 500 ms step produces one refresh tick, which flips the blink phase of blinking widgets.
// Switching blinking off clears blinkOff and takes the id out of blinkIds.
TEST(Timers, RefreshTickBlinksAndUpdatesThePage) {
    TestPanel p;
    p.SetBlink(true, kButton, 0);
    const uint32_t before = p.refreshTicks;
    Step(500);
    EXPECT_EQ(p.refreshTicks, before + 1);
    const bool phase = p.slots[kButton].blinkOff;
    Step(500);
    EXPECT_NE(p.slots[kButton].blinkOff, phase);
    p.SetBlink(false, kButton, 0);
    EXPECT_FALSE(p.slots[kButton].blinkOff);
    EXPECT_EQ(p.blinkIds.count(kButton), 0u);
}

TEST(Timers, CursorTimerHidesTheCursorFortyTimesThenStops) {
    TestPanel p;
    // show_cursor(true) returns the count after raising it, so subtracting 1 reads the current
    // count; the following show_cursor(false) undoes the raise.
    const int before = gui::System::show_cursor(true) - 1;
    gui::System::show_cursor(false);
    p.set_timer(ZRF_TIMER_CURSOR, ZRF_REFRESH_MS);
    // 45 ticks are more than the 40 hides the timer performs, so the count staying 40 lower shows
    // that the timer stopped by itself.
    for (int i = 0; i < 45; ++i) Step(500);
    EXPECT_EQ(gui::System::show_cursor(true) - 1, before - 40);
    // Raising the count 40 times restores the cursor count for the later tests.
    for (int i = 0; i < 40; ++i) gui::System::show_cursor(true);
}

TEST(Layers, PresentFromTheCommandThreadReachesTheScreenThroughTheUiThread) {
    TestPanel p;
    // The fill is opaque blue (r 0, g 0, b 255, alpha 255), which reads back as 0xFF0000FF.
    p.screen.FillRectAlpha(0, 0, 8, 8, 0, 0, 255, 255);
    // Present called from another thread only queues the update. The device screen changes when
    // the user-interface thread pumps.
    std::thread([&] { p.Present(0, 0, 8, 8); }).join();
    EXPECT_NE(Input().screen().pixel(2, 2), 0xFF0000FFu);  // not shown yet
    gui::System::pump();
    EXPECT_EQ(Input().screen().pixel(2, 2), 0xFF0000FFu);
}

// Slot 6 is made into an opaque red child of the button. The screen pixel at its centre (410, 305)
// is sampled before any drawing and compared at the end.
TEST(Layers, WidgetDrawsItsChildUnderTheRecursiveDrawingLock) {
    TestPanel p;
    ZRFwidget& parent = p.slots[kButton];
    ZRFwidget& child = p.slots[6];
    child.window = &p;
    child.id = 6;
    child.exists = child.visible = true;
    child.x = 400, child.y = 300, child.width = 20, child.height = 10;
    child.fillOn = true;
    child.fillR = 255, child.fillAlpha = 255;
    parent.child = &child;
    gui::System::pump();
    const uint32_t background = Input().screen().pixel(410, 305);
    // The command thread's way, then the user-interface thread's: the child is drawn while
    // the parent holds the drawing lock. A lock that is not recursive would stop the thread,
    // so the wait for it has a limit.
    std::promise<void> drawn;
    auto done = drawn.get_future();
    std::thread command([&] {
        parent.Draw();
        drawn.set_value();
    });
    const bool finished = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    ASSERT_TRUE(finished) << "drawing the child blocked on the parent's lock";
    command.join();
    parent.Draw();
    // The child link is removed and the slot marked as not existing before the pump, so the panel
    // holds no reference to it after the test.
    parent.child = nullptr;
    child.exists = false;
    gui::System::pump();
    EXPECT_NE(Input().screen().pixel(410, 305), background) << "the child was drawn";
}

// ---- panel messages and keys ----

namespace {
// Process-wide values written by the panel's hooks, which are captureless lambdas, so the results
// are kept here.
int g_infoBoxes = 0, g_errorCode = 0, g_monitor = -1;
// Popup records every Command it receives, so a test can tell which popup took a message.
struct Popup : ZRFwnd {
    void Command(int id, int value, int async) override { got.emplace_back(id, value, async); }
    std::vector<std::tuple<int, int, int>> got;
};
}  // namespace

// Messages posted from a worker thread are handled on the next pump. VALUE_CHANGED becomes a
// command (widget id, 0, 0), and RESTART shows the info box without becoming a command, so exactly
// 2 commands are recorded.
TEST(PanelMessages, CommandsFromAnyThread) {
    TestPanel p;
    ZRFpanel::InfoBoxHook = [](const char* text) {
        g_infoBoxes += std::string(text) == "Please,\nRESTART the machine\n(TURNING OFF)!";
        return 0;
    };
    std::thread([] {
        ZRFpostToPanel(WM_ZRF_COMMAND, 42, 7);
        ZRFpostToPanel(WM_ZRF_COMMAND, ZRF_COMMAND_VALUE_CHANGED, kButton);
        ZRFpostToPanel(WM_ZRF_COMMAND, ZRF_COMMAND_RESTART, 0);
    }).join();
    gui::System::pump();
    ASSERT_EQ(p.commands.size(), 2u);
    EXPECT_EQ(p.commands[0], std::make_tuple(42, 7, 0));
    EXPECT_EQ(p.commands[1], std::make_tuple(kButton, 0, 0));
    EXPECT_EQ(g_infoBoxes, 1);
    ZRFpanel::InfoBoxHook = nullptr;
}

TEST(PanelMessages, ErrorRecordIsShownAndFreed) {
    TestPanel p;
    ZRFpanel::ShowErrorBoxHook = [](ZRFerror* e) {
        g_errorCode = e->code;
        return 0;
    };
    // A weak_ptr watches the error record after it is moved into the message; once the pump has
    // handled the message the record is expired, so the panel released its last reference.
    auto error = std::make_shared<ZRFerror>();
    error->code = 1234;
    std::weak_ptr<ZRFerror> watch = error;
    ASSERT_TRUE(ZRFpostToPanel(WM_ZRF_ERROR, ZRF_ERROR_TAG, 0, std::move(error)));
    gui::System::pump();
    EXPECT_EQ(g_errorCode, 1234);
    EXPECT_TRUE(watch.expired());
    ZRFpanel::ShowErrorBoxHook = nullptr;
}

// lParam against the hold flags, as the cases set them: with UI_HOLD_TO_SET only 2 acts, while 1
// and 0 do not. With no flags, 1 acts. With UI_HOLD_TO_CLEAR, 1 does not act whether the button is
// lit or not. When the message acts, the page gets one command and the widget becomes
// pressedWidget.
TEST(PanelMessages, ButtonMessagesHonourHoldProtection) {
    struct Case {
        uint32_t flags;
        int lit;
        int64_t lParam;
        bool acts;
    } cases[] = {
        {UI_HOLD_TO_SET, 0, 1, false},   {UI_HOLD_TO_SET, 0, 2, true},
        {UI_HOLD_TO_CLEAR, 0, 1, false}, {0, 0, 1, true},
        {UI_HOLD_TO_SET, 0, 0, false},   {UI_HOLD_TO_CLEAR, 1, 1, false},
    };
    for (const Case& c : cases) {
        TestPanel p;
        ZRFwidget& w = p.slots[kButton];
        w.flags |= c.flags;
        w.lit = c.lit;
        p.page.commands.clear();
        ZRFpostToPanel(WM_ZRF_BUTTON, kButton, c.lParam);
        gui::System::pump();
        EXPECT_EQ(p.page.commands.size(), c.acts ? 1u : 0u) << c.flags << " " << c.lParam;
        if (c.acts) EXPECT_EQ(p.pressedWidget, &w);
    }
    TestPanel p;
    ZRFpanel::MonitorToggleHook = [](int which) { g_monitor = which; };
    // An index at or past ZRF_WIDGET_SLOTS, or a negative one, is not handled as a widget, and
    // neither posting reaches the monitor hook.
    ZRFpostToPanel(WM_ZRF_BUTTON, ZRF_WIDGET_SLOTS + 0x70, 1);  // a key code, not an F-key
    ZRFpostToPanel(WM_ZRF_BUTTON, -3, 1);                       // not a slot: ignored
    gui::System::pump();
    EXPECT_EQ(g_monitor, -1);
    // A real key-down of 0x72 reaches MonitorToggleHook with 2, unlike the posted button message
    // that carries a key code.
    Input().key_down(0x72);
    gui::System::pump();
    EXPECT_EQ(g_monitor, 2);
    ZRFpanel::MonitorToggleHook = nullptr;
}

// Popups form a stack. WM_ZRF_POPUP goes only to the top one, and popping returns the one below,
// then nullptr.
TEST(PanelMessages, PopupMessageGoesToTheTopPopup) {
    TestPanel p;
    Popup a, b;
    p.PushPopup(&a);
    p.PushPopup(&b);
    EXPECT_EQ(p.TopPopup(), &b);
    ZRFpostToPanel(WM_ZRF_POPUP, 10001, 3);
    gui::System::pump();
    ASSERT_EQ(b.got.size(), 1u);
    EXPECT_EQ(b.got[0], std::make_tuple(10001, 3, 0));
    EXPECT_TRUE(a.got.empty());
    p.PopPopup(&b);
    EXPECT_EQ(p.TopPopup(), &a);
    p.PopPopup(&a);
    EXPECT_EQ(p.TopPopup(), nullptr);
}

TEST(PanelMessages, KeysHideAndShowTheCursorAndEscEndsTheLoop) {
    TestPanel p;
    const int base = gui::System::show_cursor(true) - 1;
    gui::System::show_cursor(false);
    // A typed character hides the cursor and shows it again, so the count ends where it started
    // (base).
    Input().character('h');
    gui::System::pump();
    EXPECT_EQ(gui::System::show_cursor(true), base);  // one down, one up
    // Esc queued before run_modal makes the loop return ZRF_END_EXIT; a posted close message does
    // the same.
    Input().character(27);
    EXPECT_EQ(p.run_modal(), ZRF_END_EXIT);
    p.post(gui::msg::kClose);
    EXPECT_EQ(p.run_modal(), ZRF_END_EXIT);
}

TEST(PanelMessages, ArrowKeysReachTheUiEditorWithTheShiftState) {
    TestPanel p;
    static std::vector<std::pair<unsigned, bool>> keys;
    keys.clear();
    ZRFpanel::EditorKeyHook = [](unsigned key, bool shift) { keys.emplace_back(key, shift); };
    // One at a time: the Shift state is read when the arrow's message is handled.
    for (auto [down, key] : std::vector<std::pair<bool, uint32_t>>{{true, gui::vk::kLeft},
                                                                   {false, gui::vk::kLeft},
                                                                   {true, gui::vk::kShift},
                                                                   {true, gui::vk::kDown},
                                                                   {false, gui::vk::kDown},
                                                                   {false, gui::vk::kShift},
                                                                   {true, gui::vk::kF11 + 1}}) {
        // Pumping after each key means the arrow's handler reads the Shift state as it is at that
        // moment. Only arrow key-downs reach the editor hook: key-ups, Shift itself and kF11+1 do
        // not.
        down ? Input().key_down(key) : Input().key_up(key);
        gui::System::pump();
    }
    ZRFpanel::EditorKeyHook = nullptr;
    const std::vector<std::pair<unsigned, bool>> expected = {{gui::vk::kLeft, false}, {gui::vk::kDown, true}};
    EXPECT_EQ(keys, expected);
}

// ---- pages, layers, log-in ----

TEST(Pages, OffScreenRebuildForTheWebVisitsTheOtherPagesAndShowsTheCurrentOneAgain) {
    // Registering the second page in ZRFpageTable[1] and setting eventStream lets the rebuild for
    // the web visit it. Both are reset at the end.
    TestPanel p;
    TestPage other;
    std::strcpy(other.name, "Other");
    other.table[0].id = 9;  // its own widget slot
    ZRFpageTable[1] = &other;
    p.eventStream = true;
    const int shown = p.page.shown;
    // With an event-stream client, -1 describes every other page off-screen (the other page is
    // described and hidden, never shown) and shows the current page once more. Afterwards slot 9,
    // which belongs to the other page, no longer exists.
    p.UpdateAllPages(-1);
    EXPECT_EQ(other.describedOffscreen, 1);
    EXPECT_EQ(other.hidden, 1);
    EXPECT_EQ(other.shown, 0);
    EXPECT_EQ(p.page.describedOffscreen, 0);
    EXPECT_EQ(p.page.shown, shown + 1);  // shown again from scratch
    EXPECT_TRUE(p.pagesBuilt);
    EXPECT_FALSE(p.buildingPages);
    EXPECT_FALSE(p.slots[9].exists);  // the other page's widgets are not listed any more
    // The refresh tick publishes: hidden pages get Update(true).
    const int ticks = other.ticks;
    p.PublishPages();
    EXPECT_EQ(other.ticks, ticks + 1);
    // From another thread the rebuild is handed to the user-interface thread.
    std::thread([&] { p.UpdateAllPages(-1); }).join();
    EXPECT_EQ(other.describedOffscreen, 1);
    gui::System::pump();
    EXPECT_EQ(other.describedOffscreen, 2);
    ZRFpageTable[1] = nullptr;
    p.eventStream = false;
}

TEST(Pages, ShowPageRebuildsAndUnknownNamesDoNothing) {
    TestPanel p;
    EXPECT_EQ(p.page.shown, 1);
    // An unknown name changes nothing. nullptr hides the current page and shows it again. While
    // buildingPages is set, ShowPage does nothing.
    p.ShowPage("NoSuchPage");
    EXPECT_EQ(p.page.shown, 1);
    p.ShowPage(nullptr);
    EXPECT_EQ(p.page.hidden, 1);
    EXPECT_EQ(p.page.shown, 2);
    p.buildingPages = true;
    p.ShowPage("TestPage");
    EXPECT_EQ(p.page.shown, 2);
    p.buildingPages = false;
    EXPECT_TRUE(p.slots[kButton].exists);
    EXPECT_TRUE(p.slots[kButton].visible);
    EXPECT_EQ(p.widgets.size(), 2u);
    p.UpdateAllPages(-1);  // no event-stream client: nothing
    EXPECT_EQ(p.page.shown, 2);
}

TEST(Layers, PresentOnlyWhenEnabledAndBlurLeavesBothLayersOpaque) {
    TestPanel p;
    // With presentEnabled false, Present does not reach the device at all, so the present count is
    // unchanged.
    const int presents = Input().present_count();
    p.presentEnabled = false;
    p.Present(0, 0, 0, 0);
    EXPECT_EQ(Input().present_count(), presents);
    p.presentEnabled = true;
    p.screen.FillRectAlpha(0, 0, 10, 10, 255, 0, 0, 255);
    p.Present(0, 0, 10, 10);
    EXPECT_EQ(Input().present_count(), presents + 1);
    EXPECT_EQ(Input().screen().pixel(5, 5), 0xFFFF0000u);

    ZRFbitmap* before = p.backgroundBitmap.get();
    // PushScreen raises screenDepth to 1. BlurScreen draws the overlay at (0, 0) and leaves the
    // rest opaque, identical in both layers. PopScreen brings back the original background bitmap.
    p.PushScreen();
    EXPECT_EQ(p.screenDepth, 1);
    auto overlay = std::make_shared<ZRFbitmap>(uitest::Solid(20, 20, 0xFF00FF00));
    p.BlurScreen(overlay.get(), 8, 0, 0, 0, 0);
    EXPECT_EQ(p.screenBitmap->pixel(5, 5), 0xFF00FF00u);  // the overlay, at (0, 0)
    EXPECT_EQ(p.screenBitmap->pixel(300, 300) >> 24, 0xFFu);
    EXPECT_EQ(p.screenBitmap->pixel(300, 300), p.backgroundBitmap->pixel(300, 300));
    p.PopScreen();
    EXPECT_EQ(p.backgroundBitmap.get(), before);
}

TEST(Login, ServicePasswordFromTheDateAndAccountsWithoutLoggingTheText) {
    ZRFapp app;
    TestPanel p;
    // A fixed date pins the password derivation. The date for today comes from local time, with
    // tm_year counted from 1900, tm_mon from 0, and tm_wday as the weekday.
    EXPECT_EQ(ZRFpanel::ServicePassword(2026, 12, 5, 6), "svc05l6");
    const std::time_t t = std::time(nullptr);
    std::tm lt{};
    localtime_r(&t, &lt);
    const std::string today =
        ZRFpanel::ServicePassword(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_wday);
    // A failed log-in leaves level 0 and logs the denial, but never logs the text that was typed.
    p.Login(2, "wrong-secret");
    EXPECT_EQ(app.UserLevel, 0);
    EXPECT_TRUE(LogHas("Access denied, authentication failed"));
    EXPECT_FALSE(LogHas("wrong-secret"));
    const int shown = p.page.shown;
    p.Login(2, today.c_str());
    EXPECT_EQ(app.UserLevel, 3);
    EXPECT_STREQ(app.UserName, "tAdmin");
    EXPECT_TRUE(LogHas("Logged as 'tAdmin' with access level 3"));
    // Mode 2 logs in without showing the page again; mode 1 logs out and shows it again.
    EXPECT_EQ(p.page.shown, shown);  // mode 2 keeps the page
    p.Login(1, nullptr);
    EXPECT_EQ(app.UserLevel, 0);
    EXPECT_EQ(p.page.shown, shown + 1);  // mode 1 shows it again
    // Once servicePasswordSetting is set, only that text is accepted and the date-based password
    // fails.
    p.servicePasswordSetting = "fixed-pass";
    p.Login(2, today.c_str());
    EXPECT_EQ(app.UserLevel, 0);
    p.Login(2, "fixed-pass");
    EXPECT_EQ(app.UserLevel, 3);
    ZRFpanel::AskPasswordHook = nullptr;
    // With no AskPasswordHook, mode 0 cannot ask for a password, so it is cancelled and the level
    // stays 3.
    p.Login(0, nullptr);  // no keyboard: cancelled, nothing changes
    EXPECT_EQ(app.UserLevel, 3);
}

TEST(Login, LogOutTimerEndsALogInAndTheTickRedrawsThePage) {
    ZRFapp app;
    TestPanel p;
    p.servicePasswordSetting = "fixed-pass";
    struct Case {
        int16_t minutes;
        int64_t elapsed;
        bool loggedOut;
    } cases[] = {{1, 59, false}, {1, 60, true}, {10, 599, false}, {10, 3600, true}, {100, 5999, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.minutes * 1000 + c.elapsed);
        app.AdminsLogoutTimer = c.minutes;
        p.Login(2, "fixed-pass");
        ASSERT_EQ(app.UserLevel, 3);
        EXPECT_EQ(app.ExpireLogin(app.UserLoginTime + c.elapsed), c.loggedOut);
        EXPECT_EQ(app.UserLevel, c.loggedOut ? 0 : 3);
        p.Login(3, nullptr);
    }
    // A level granted from the web ends alike; the panel's refresh tick ends it and shows the
    // page again, and the level read by widgets is the ended one.
    app.AdminsLogoutTimer = 1;
    auto grantFromTheWeb = [&] {
        std::snprintf(app.UserName, sizeof app.UserName, "%s", "ZR-Admin");
        app.UserLevel = 4;
        app.UserWebGranted = true;
        // The log-in time is 61 s in the past, beyond the 1-minute timer, so the log-in is already
        // expired.
        app.UserLoginTime = static_cast<int64_t>(std::time(nullptr)) - 61;
    };
    grantFromTheWeb();
    // The level that widgets read for this expired log-in is 0.
    EXPECT_EQ(ZRFwidget::CurrentLevel(), 0);
    // The web grant is given again so that RefreshPage has an expired log-in to end.
    grantFromTheWeb();
    const int shown = p.page.shown;
    // The refresh tick ends it: level 0, empty name, web flag cleared. It also shows the page
    // again and logs the reason.
    p.RefreshPage(&p, true);
    EXPECT_EQ(app.UserLevel, 0);
    EXPECT_EQ(app.UserName[0], 0);
    EXPECT_FALSE(app.UserWebGranted);
    EXPECT_EQ(p.page.shown, shown + 1);
    EXPECT_TRUE(LogHas("logged out: log-out timer of 1 minutes ran out"));
}

// Log-ins on the panel's thread against the level that pages drawn on other threads read (the
// web's, the remote panel's): a reader that saw a fresh log-in's level with the time of the
// one before would take it for an expired log-in and end it.
TEST(Login, ReadsOnOtherThreadsNeverEndAFreshLogIn) {
    ZRFapp app;
    TestPanel p;
    p.servicePasswordSetting = "fixed-pass";
    app.AdminsLogoutTimer = 1;
    // Three reader threads call CurrentLevel in a loop for the whole test, racing with every
    // log-in.
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&] {
            while (!stop.load()) (void)ZRFwidget::CurrentLevel();
        });
    int ended = 0;
    for (int round = 0; round < 50000; ++round) {
        p.Login(2, "fixed-pass");
        // Every log-in must be seen at level 3 right away; any other value counts as a log-in that
        // was ended too soon.
        if (app.CurrentLevel() != 3) ++ended;
        // The timer ends it, so the next log-in starts from a log-in time of 0.
        app.ExpireLogin(static_cast<int64_t>(std::time(nullptr)) + 3600);
    }
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(ended, 0);
}

TEST(Switches, CommandLineSetsWindowPlaceLogWidthAndCursor) {
    ZRFapp app;
    struct Case {
        const char* line;
        int logWidth, x, y;
        bool cursor;
    } cases[] = {
        {"-no_logs", 1920, 0, 0, false},
        {"-no_logs -xlog=400 -xpos=10 -ypos=20 -showcursor", 400, 10, 20, true},
        {"-no_logs -xlog=abc", 0, 0, 0, false},  // atoi of no digits
    };
    // With "-no_logs" the log width is 1920, the width of the headless screen. "-xlog=abc" gives
    // 0, because the number is parsed with atoi.
    for (const Case& c : cases) {
        TestPanel p;
        app.CommandLine = c.line;
        p.ParseSwitches();
        EXPECT_EQ(p.logWidth, c.logWidth) << c.line;
        EXPECT_EQ(p.windowX, c.x) << c.line;
        EXPECT_EQ(p.windowY, c.y) << c.line;
        EXPECT_EQ(p.cursorVisible, c.cursor) << c.line;
    }
}
