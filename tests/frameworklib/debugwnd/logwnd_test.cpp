// The log window on a headless panel: following lines printed by several threads, scrolling
// by dragging (also while the ring comes round), placement, theme, buttons and access level.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "frameworklib/app/zrf_app.h"
#include "frameworklib/log/zrf_log.h"
#include "frameworklib/ui/zrf_logwnd.h"
#include "widgets_fixture.h"

namespace gui = platform::gui;
using namespace wtest;

namespace {

constexpr int kRows = 1080 / ZRF_LOG_ROW;  // 90

class LogWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        // The window is filled with many lines alike: the log's folding of floods is off.
        ZRFlog::Instance()->SetFoldBurst(0);
        app.UserLevel = 0;
        panel = std::make_unique<TestPanel>();
        ZRFpanel::CreateLogWindowHook(panel.get());
        lw = panel->logWindow;
        ASSERT_NE(lw, nullptr);
        ASSERT_TRUE(lw->exists());
        gui::System::pump();
    }
    void TearDown() override {
        panel.reset();
        ZRFlog::Instance()->SetFoldBurst(ZRFlogLimits{}.foldBurst);
    }

    static int Count() {
        return static_cast<int>(std::min<uint64_t>(ZRFlog::Instance()->WriteCount(), ZRF_LOG_RING));
    }
    static void Print(int n, const char* tag) {
        for (int i = 0; i < n; ++i) ZRFlog::Instance()->Print(0, "%s %d", tag, i);
    }
    // Window-relative pointer input (the window lies at the panel's origin once shown).
    void Drag(int x0, int y0, int x1, int y1, bool release = true) {
        now += 1000;  // never a double click with the press before
        Input().mouse_down(x0, y0);
        Input().mouse_move(x1, y1);
        if (release) Input().mouse_up(x1, y1);
        gui::System::pump();
    }
    uint32_t Pixel(int x, int y) { return panel->framebuffer()->pixel(x, y) & 0xFFFFFF; }

    ZRFapp app;
    std::unique_ptr<TestPanel> panel;
    ZRFlogwnd* lw = nullptr;
};

}  // namespace

TEST_F(LogWindow, FollowsLinesPrintedBySeveralThreads) {
    panel->ShowLog();
    gui::System::pump();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] { Print(300, ("thread" + std::to_string(t)).c_str()); });
    for (auto& t : threads) t.join();
    gui::System::pump();
    EXPECT_FALSE(lw->userScrolled);
    EXPECT_EQ(lw->topLine, Count() - kRows);  // the newest entry is in the last row
    // The timer draws the new entries: rows of text in grey on black.
    Step(ZRF_LOG_TIMER_MS);
    EXPECT_EQ(lw->shownCount, Count());
    int text = 0;
    for (int x = 0; x < 600; ++x) text += Pixel(x, (kRows - 1) * ZRF_LOG_ROW + 6) != 0;
    EXPECT_GT(text, 10);
}

TEST_F(LogWindow, DraggingScrollsStopsAtTheEndsAndFollowsAgainAtTheEnd) {
    Print(500, "fill");
    panel->ShowLog();
    gui::System::pump();
    const int end = Count() - kRows;
    ASSERT_EQ(lw->topLine, end);
    // Dragging down shows older entries (12 pixels a row) and stops following.
    Drag(300, 200, 300, 200 + 12 * 30);
    EXPECT_EQ(lw->topLine, end - 30);
    EXPECT_TRUE(lw->userScrolled);
    Print(50, "more");
    gui::System::pump();
    EXPECT_EQ(lw->topLine, end - 30);  // the view stays where the operator put it
    // Far down stops at the first entry; far up stops with 10 entries in view.
    for (int i = 0; i < 100 && lw->topLine > 0; ++i) Drag(300, 10, 300, 1070);
    EXPECT_EQ(lw->topLine, 0);
    for (int i = 0; i < 100 && lw->topLine < Count() - 10; ++i) Drag(300, 1070, 300, 10);
    // Scrolled to the end (10 entries left) the window follows again after the release.
    EXPECT_EQ(lw->topLine, Count() - 10);
    EXPECT_FALSE(lw->userScrolled);
    // The top indicator is orange at the first entry and fades out 20 rows away.
    for (int i = 0; i < 100 && lw->topLine > 0; ++i) Drag(300, 10, 300, 1070);
    EXPECT_EQ(Pixel(5, 0), 0xFF8000u);
    Drag(300, 500, 300, 500 - 12 * 20);
    EXPECT_EQ(lw->topLine, 20);
    EXPECT_EQ(Pixel(5, 0), 0x000000u);
}

TEST_F(LogWindow, AScrolledViewKeepsItsEntriesWhileTheRingComesRound) {
    Print(ZRF_LOG_RING + 10, "ring");
    panel->ShowLog();
    gui::System::pump();
    Drag(300, 100, 300, 100 + 12 * 70);
    ASSERT_TRUE(lw->userScrolled);
    const int top = lw->topLine;
    const uint64_t w = ZRFlog::Instance()->WriteCount() - ZRF_LOG_RING + static_cast<uint64_t>(top);
    ZRFlogEntry before{};
    ASSERT_TRUE(ZRFlog::Instance()->GetEntry(w, &before));
    Print(25, "push");
    gui::System::pump();
    EXPECT_EQ(lw->topLine, top - 25);  // one row up per entry that left the ring
    ZRFlogEntry after{};
    ASSERT_TRUE(ZRFlog::Instance()->GetEntry(
        ZRFlog::Instance()->WriteCount() - ZRF_LOG_RING + static_cast<uint64_t>(lw->topLine), &after));
    EXPECT_STREQ(after.text, before.text);
    Print(top + 100, "more");
    gui::System::pump();
    EXPECT_EQ(lw->topLine, 0);  // pinned at the oldest entry
}

TEST_F(LogWindow, PlacementAndThemeFollowThePanelOperations) {
    const platform::gfx::Rect beside = lw->rect();
    EXPECT_EQ(beside.x, 1920);
    EXPECT_EQ(beside.w, panel->logWidth);
    panel->ShowLog();
    gui::System::pump();
    EXPECT_EQ(lw->rect().x, 0);
    EXPECT_TRUE(lw->onScreen);
    EXPECT_EQ(Pixel(600, 540), 0x000000u);        // dark theme
    EXPECT_EQ(Pixel(1920 - 150, 10), 0x808080u);  // the buttons show over the panel
    panel->ShowLogAt(100, 50, 700, 480);
    gui::System::pump();
    EXPECT_TRUE(lw->light);
    EXPECT_EQ(lw->linesPerPage, 40);
    EXPECT_EQ(Pixel(600, 300), 0xF0F0F0u);  // light theme
    // A tap in the top-right corner of the light window does nothing special.
    Input().mouse_down(100 + 1900, 60);
    Input().mouse_up(100 + 1900, 60);
    gui::System::pump();
    EXPECT_EQ(lw->rect().x, 100);
    panel->HideLog();
    gui::System::pump();
    EXPECT_EQ(lw->rect().x, 1920);
    EXPECT_FALSE(lw->light);
    EXPECT_FALSE(lw->onScreen);  // beside the panel lies off the display
    // A right swipe of more than 200 pixels parks the window at x 800.
    panel->ShowLog();
    gui::System::pump();
    Drag(100, 500, 400, 500);
    EXPECT_EQ(lw->rect().x, ZRF_LOG_PARK_X);
}

TEST_F(LogWindow, DebugButtonsFollowTheAccessLevelFromTheStart) {
    panel->ShowLog();
    gui::System::pump();
    // Created at level 0: the debug buttons are off, the close button works.
    EXPECT_TRUE(lw->buttons[0].enabled);
    EXPECT_FALSE(lw->buttons[5].enabled);
    EXPECT_FALSE(lw->buttons[4].exists());  // the empty label makes no button
    int toggled = -1;
    static int* g_toggled = nullptr;
    g_toggled = &toggled;
    ZRFpanel::MonitorToggleHook = [](int which) { *g_toggled = which; };
    const platform::gfx::Rect b2 = lw->buttons[2].screen_rect();
    Input().mouse_down(b2.x + 10, b2.y + 10);
    Input().mouse_up(b2.x + 10, b2.y + 10);
    gui::System::pump();
    EXPECT_EQ(toggled, -1);
    // At level 4 the next tick enables them: the monitor toggles and the marker line.
    app.UserLevel = 4;
    app.UserLoginTime = static_cast<int64_t>(std::time(nullptr));  // a log-in just made
    Step(ZRF_LOG_TIMER_MS);
    EXPECT_TRUE(lw->buttons[5].enabled);
    Input().mouse_down(b2.x + 10, b2.y + 10);
    Input().mouse_up(b2.x + 10, b2.y + 10);
    gui::System::pump();
    EXPECT_EQ(toggled, 1);
    const platform::gfx::Rect b5 = lw->buttons[5].screen_rect();
    Input().mouse_down(b5.x + 10, b5.y + 10);
    Input().mouse_up(b5.x + 10, b5.y + 10);
    gui::System::pump();
    EXPECT_TRUE(LogHas(std::string(100, '-')));
    ZRFpanel::MonitorToggleHook = nullptr;
    // "Close log" puts the window back beside the panel.
    const platform::gfx::Rect b0 = lw->buttons[0].screen_rect();
    Input().mouse_down(b0.x + 10, b0.y + 10);
    Input().mouse_up(b0.x + 10, b0.y + 10);
    gui::System::pump();
    EXPECT_EQ(lw->rect().x, 1920);
}

TEST_F(LogWindow, ANewChannelWidensTheColumnWhichNeverShrinks) {
    panel->ShowLog();
    Step(ZRF_LOG_TIMER_MS);
    const int before = ZRFlogwnd::columnWidth;
    const int channel = ZRFlog::Instance()->RegisterChannel("AVeryLongChann");
    ZRFlog::Instance()->Print(channel, "on the new channel");
    Step(ZRF_LOG_TIMER_MS);
    EXPECT_GT(ZRFlogwnd::columnWidth, before);
}

TEST_F(LogWindow, DoubleClicksJumpToTheStartAndBackToTheEnd) {
    Print(300, "jump");
    panel->ShowLog();
    gui::System::pump();
    ZRFlogwnd::jumpToEnd = false;
    now += 1000;
    for (int i = 0; i < 2; ++i) {
        Input().mouse_down(400, 400);
        Input().mouse_up(400, 400);
    }
    gui::System::pump();
    EXPECT_EQ(lw->topLine, 0);
    EXPECT_TRUE(lw->userScrolled);
    now += 1000;
    for (int i = 0; i < 2; ++i) {
        Input().mouse_down(400, 400);
        Input().mouse_up(400, 400);
    }
    gui::System::pump();
    EXPECT_EQ(lw->topLine, Count() - kRows + 5);
    EXPECT_FALSE(lw->userScrolled);
}
