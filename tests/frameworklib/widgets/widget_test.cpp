// Widgets by kind and flag: touches, presses, releases, holds, access levels, parameter
// binding, scrollbars, layout from grid units and the setters' text limits.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "frameworklib/app/zrf_app.h"
#include "frameworklib/parameters/zrf_parm.h"
#include "widgets_fixture.h"

using namespace wtest;
namespace gui = platform::gui;

namespace {

constexpr int kId = 5;

// One touch script step: finger down, wait, finger up.
struct Script {
    uint64_t holdMs;  // time between down and up
};

struct Case {
    const char* what;
    uint32_t flags;
    bool bound;  // a parameter (id 5) is bound
    int start;   // its value before the touch
    int level;   // operator's access level
    Script script;
    int expectValue;     // parameter value after the touch
    int expectCommands;  // commands the page received
    int expectLogins;    // log-in prompts
};

int g_logins = 0;

}  // namespace

TEST(WidgetKinds, TouchTableOfKindsAndFlags) {
    ZRFapp app;
    const Case cases[] = {
        {"button", UI_KIND_BUTTON, false, 0, 0, {0}, 0, 1, 0},
        {"button toggles 0 to 1", UI_KIND_BUTTON, true, 0, 0, {0}, 1, 1, 0},
        {"button toggles 1 to 0", UI_KIND_BUTTON, true, 1, 0, {0}, 0, 1, 0},
        {"label toggles too", UI_KIND_LABEL, true, 0, 0, {0}, 1, 1, 0},
        {"tri-state 0 -> 1", UI_KIND_BUTTON | UI_TRISTATE, true, 0, 0, {0}, 1, 1, 0},
        {"tri-state 1 -> 2", UI_KIND_BUTTON | UI_TRISTATE, true, 1, 0, {0}, 2, 1, 0},
        {"tri-state 2 -> 0", UI_KIND_BUTTON | UI_TRISTATE, true, 2, 0, {0}, 0, 1, 0},
        {"momentary: set on press, 0 on release, two commands",
         UI_KIND_BUTTON | UI_MOMENTARY,
         true,
         0,
         0,
         {0},
         0,
         2,
         0},
        {"hold-to-set released early", UI_KIND_BUTTON | UI_HOLD_TO_SET, true, 0, 0, {2999}, 0, 0, 0},
        {"hold-to-set held 3 s", UI_KIND_BUTTON | UI_HOLD_TO_SET, true, 0, 0, {3000}, 1, 1, 0},
        {"hold-to-set held 7 s acts once", UI_KIND_BUTTON | UI_HOLD_TO_SET, true, 0, 0, {7000}, 1, 1, 0},
        {"hold-to-set held 13 s acts once", UI_KIND_BUTTON | UI_HOLD_TO_SET, true, 0, 0, {13000}, 1, 1, 0},
        {"hold without parameter held 13 s acts once",
         UI_KIND_BUTTON | UI_HOLD_TO_SET,
         false,
         0,
         0,
         {13000},
         0,
         1,
         0},
        {"hold-to-set at 1 acts at once", UI_KIND_BUTTON | UI_HOLD_TO_SET, true, 1, 0, {0}, 0, 1, 0},
        {"hold-to-clear at 1 waits", UI_KIND_BUTTON | UI_HOLD_TO_CLEAR, true, 1, 0, {100}, 1, 0, 0},
        {"hold without parameter always waits",
         UI_KIND_BUTTON | UI_HOLD_TO_CLEAR,
         false,
         0,
         0,
         {3000},
         0,
         1,
         0},
        {"input without editing sends its command", UI_KIND_INPUT | UI_NO_EDIT, true, 3, 0, {0}, 3, 1, 0},
        {"input without parameter", UI_KIND_INPUT, false, 0, 0, {0}, 0, 1, 0},
        {"level 2 with operator level 0 asks for log-in",
         UI_KIND_BUTTON | (2u << 21),
         true,
         0,
         0,
         {0},
         0,
         0,
         1},
        {"level 2 with operator level 3", UI_KIND_BUTTON | (2u << 21), true, 0, 3, {0}, 1, 1, 0},
        {"LED toggles its parameter without a command", UI_KIND_LED, true, 0, 0, {0}, 1, 0, 0},
    };
    // ValueChanged calls of the window, case by case.
    const size_t valueChanges[] = {0, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 0, 1, 0, 0, 0, 0, 0, 1, 1};
    static_assert(std::size(valueChanges) == std::size(cases));
    for (size_t n = 0; n < std::size(cases); ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE(c.what);
        TestPanel p;
        ZRFpanel::AskPasswordHook = [](std::string*) {
            ++g_logins;
            return false;
        };
        int32_t value = c.start;
        std::unique_ptr<ZRFparm> parm;
        if (c.bound) {
            parm = std::make_unique<ZRFparm>("", 0, 0, 2, &value, kId);
            parm->SetValue(c.start, false);
        }
        app.UserLevel = static_cast<int8_t>(c.level);
        app.UserLoginTime = static_cast<int64_t>(std::time(nullptr));  // a log-in just made
        g_logins = 0;
        RecordingPage page;
        page.Row(kId, c.flags, 2, 2, 2, 1, "Press");
        p.Show(page);
        ZRFwidget& w = p.slots[kId];
        ASSERT_TRUE(w.exists);
        EXPECT_EQ(w.parameter != nullptr, c.bound);
        Input().mouse_down(w.x + 10, w.y + 10);
        gui::System::pump();
        for (uint64_t t = 0; t < c.script.holdMs; t += 100)
            Step(std::min<uint64_t>(100, c.script.holdMs - t));
        Input().mouse_up(w.x + 10, w.y + 10);
        gui::System::pump();
        if (parm) {
            EXPECT_EQ(static_cast<int>(parm->Value()), c.expectValue);
        }
        EXPECT_EQ(static_cast<int>(page.commands.size()), c.expectCommands);
        EXPECT_EQ(g_logins, c.expectLogins);
        EXPECT_EQ(p.valueChanges.size(), valueChanges[n]);
        EXPECT_FALSE(w.pressed);
    }
    app.UserLevel = 0;
}

TEST(WidgetKinds, PressFromOutsideTogglesAndCallsValueChanged) {
    TestPanel p;
    int32_t value = 0;
    ZRFparm parm("", 0, 0, 1, &value, kId);
    RecordingPage page;
    page.Row(kId, UI_KIND_BUTTON, 2, 2, 2, 1, "Remote");
    p.Show(page);
    ZRFwidget& w = p.slots[kId];
    w.Press(1);
    EXPECT_EQ(parm.Value(), 1);
    EXPECT_EQ(w.lit, 1);
    EXPECT_TRUE(w.pressed);
    ASSERT_EQ(p.valueChanges.size(), 1u);
    w.Release(1);
    EXPECT_EQ(page.commands.size(), 1u);
}

TEST(WidgetLayout, SizesFromTextIconLedAndGridUnits) {
    TestPanel p;
    RecordingPage page;
    page.Row(10, UI_KIND_LABEL, 2, 1, 0, 0, "");            // one cell
    page.Row(11, UI_KIND_LABEL, 2, 2, 0, 1, "Some text");   // text width + 10
    page.Row(12, UI_KIND_BUTTON, 2, 3, 0, 1, "Some text");  // + 4 for bit 0x400
    page.Row(13, UI_KIND_LED, 2, 4, 0, 0, "");              // 17 x 17
    page.Row(14, UI_KIND_LED | UI_RIGHT, 10, 4, 0, 0, "Right LED");
    page.Row(15, UI_KIND_LABEL, 2, 6, 3, 1, "a");
    page.Row(16, UI_KIND_LABEL, -1, -1, 1, 1, "b");  // continues at the right/bottom edge
    page.Row(17, UI_KIND_LABEL, 4096 + 300, 4096 + 7, 4096 + 40, 4096 + 20, "px");
    p.Show(page);
    ZRFwidget* s = p.slots.get();
    EXPECT_EQ(s[10].width, p.cellWidth);
    EXPECT_EQ(s[10].height, p.cellHeight);
    EXPECT_GT(s[11].width, 30);
    EXPECT_EQ(s[12].width, s[11].width + 4);
    EXPECT_EQ(s[13].width, 17);
    EXPECT_EQ(s[13].height, 17);
    // The LED stays near the given x and its text extends to the left.
    EXPECT_EQ(s[14].x + s[14].width, 10 * p.cellWidth + p.marginX + 17);
    EXPECT_EQ(s[16].x, s[15].x + s[15].width);
    EXPECT_EQ(s[16].y, s[15].y + s[15].height);
    EXPECT_EQ(s[17].x, 300);
    EXPECT_EQ(s[17].y, 7);
    EXPECT_EQ(s[17].width, 40);
    EXPECT_EQ(s[17].height, 20);
}

TEST(WidgetScrollbar, ZonesRepeatAndThumbDrag) {
    TestPanel p;
    RecordingPage page;
    page.Row(20, UI_KIND_SCROLLBAR, 2, 2, 4096 + 40, 4096 + 400, "");
    page.Row(21, UI_KIND_SCROLLBAR, 6, 2, 4096 + 20, 4096 + 64, "");  // too short for its thumb to travel
    p.Show(page);
    ZRFwidget& bar = p.slots[20];
    bar.scrollTotal = 50;
    bar.scrollVisible = 10;
    bar.ComputeThumb();
    // Track 400 - 80 + 6 = 326, thumb max(60, 326 - 200) = 126.
    EXPECT_EQ(bar.thumbLength, 126);
    // Holding the forward arrow: once at once, again after 400 ms, then every 100 ms.
    Input().mouse_down(bar.x + 20, bar.y + 390);
    gui::System::pump();
    EXPECT_EQ(bar.scrollPos, 1);
    Step(399);
    EXPECT_EQ(bar.scrollPos, 1);
    Step(1);
    EXPECT_EQ(bar.scrollPos, 2);
    Step(100);
    Step(100);
    EXPECT_EQ(bar.scrollPos, 4);
    Input().mouse_up(bar.x + 20, bar.y + 390);
    gui::System::pump();
    // Page forward steps by the visible count when the step is 0; clamped at the end.
    bar.ComputeThumb();
    Tap(bar.x + 20, bar.y + bar.thumbOffset + bar.thumbLength + 5);
    EXPECT_EQ(bar.scrollPos, 14);
    bar.scrollStep = 100;
    bar.ComputeThumb();
    Tap(bar.x + 20, bar.y + bar.thumbOffset + bar.thumbLength + 5);
    EXPECT_EQ(bar.scrollPos, 40);
    // Dragging the thumb back to the start.
    bar.ComputeThumb();
    const int grab = bar.y + bar.thumbOffset + 10;
    Input().mouse_down(bar.x + 20, grab);
    Input().mouse_move(bar.x + 20, grab - 1000);
    Input().mouse_up(bar.x + 20, grab - 1000);
    gui::System::pump();
    EXPECT_EQ(bar.scrollPos, 0);

    // A bar whose thumb fills the track cannot be dragged (and does not divide by zero).
    ZRFwidget& shortBar = p.slots[21];
    shortBar.scrollTotal = 3;
    shortBar.scrollVisible = 1;
    shortBar.ComputeThumb();
    Input().mouse_down(shortBar.x + 10, shortBar.y + shortBar.thumbOffset + 2);
    Input().mouse_move(shortBar.x + 10, shortBar.y + 60);
    Input().mouse_up(shortBar.x + 10, shortBar.y + 60);
    gui::System::pump();
    EXPECT_EQ(shortBar.scrollPos, 0);

    // As many items as shown: touches are ignored.
    const size_t commands = page.commands.size();
    bar.scrollTotal = bar.scrollVisible = 10;
    bar.scrollPos = 0;
    Tap(bar.x + 20, bar.y + 390);
    EXPECT_EQ(bar.scrollPos, 0);
    EXPECT_EQ(page.commands.size(), commands);
}

TEST(WidgetSetters, ChangesTextsAndLimits) {
    TestPanel p;
    int32_t value = 0;
    ZRFparm parm("", 0, 0, 100000, &value, 31);
    RecordingPage page;
    page.Row(30, UI_KIND_BUTTON, 2, 2, 2, 1, "Button");
    page.Row(31, UI_KIND_INPUT, 2, 4, 3, 1, "Input");
    page.Row(32, UI_KIND_LABEL, 2, 6, 3, 1, "First\nSecond");
    p.Show(page);
    ZRFwidget& b = p.slots[30];
    ZRFwidget& in = p.slots[31];
    ZRFwidget& l = p.slots[32];

    b.SetText("Other", false);  // not an input field: nothing
    EXPECT_STREQ(b.label, "Button");
    b.SetText("Other", true);
    EXPECT_STREQ(b.label, "Other");
    EXPECT_EQ(l.GetText(), L"First\nSecond");
    EXPECT_STREQ(l.firstLine, L"First");

    b.SetHighlight(1);
    const int presents = Input().present_count();
    b.SetHighlight(5);  // same truth value: no redraw
    EXPECT_EQ(Input().present_count(), presents);
    EXPECT_EQ(b.lit, 5);
    b.SetHighlight(0);
    EXPECT_EQ(b.lit, 0);

    // Printf on an input field parses into the parameter of the widget's id.
    EXPECT_EQ(in.Printf("%d", 1234), 4);
    EXPECT_EQ(parm.Value(), 1234);
    EXPECT_STREQ(in.valueText, "1234");

    // Texts longer than their buffers are cut, never overflowed.
    const std::string longText(3000, 'x');
    EXPECT_EQ(l.Printf("%s", longText.c_str()), 3000);
    EXPECT_EQ(std::strlen(l.label), 159u);
    EXPECT_EQ(std::wcslen(l.mainLine), 79u);
    EXPECT_EQ(in.Printf("%s", longText.c_str()), 3000);
    EXPECT_EQ(std::strlen(in.valueText), 79u);
    b.SetText(longText.c_str(), true);
    EXPECT_EQ(std::strlen(b.label), 80u);
    const std::string longIcon(500, 'i');
    b.SetIcon(longIcon.c_str(), false);
    EXPECT_EQ(std::strlen(b.iconName), 119u);

    b.SetColumns(1u << 16, 2u << 16, 3u << 16, 4u << 16, 5u << 16, 6u << 16, 7u << 16, 8u << 16, 9u << 16,
                 10u << 16, 11u << 16, 12u << 16, 13u << 16, 14u << 16, 15u << 16, 16u << 16, 17u << 16, 0u);
    EXPECT_EQ(b.columns[15], 16u << 16);
    EXPECT_EQ(b.columns[16], 0u);

    b.SetFlags(UI_SHADOW, UI_SHADOW);
    EXPECT_TRUE(b.flags & UI_SHADOW);
    b.SetLed(1, 3, true);
    EXPECT_EQ(b.flags & 7, 3u);
    EXPECT_TRUE(b.flags & UI_BLINK);
    EXPECT_TRUE(p.blinkIds.count(30));
    b.SetLed(1, 0, false);
    EXPECT_FALSE(p.blinkIds.count(30));

    EXPECT_EQ(l.HitBorder({l.x, l.y + 5}), 0);  // the left edge is outside
    EXPECT_EQ(l.HitBorder({l.x + 1, l.y + 1}), 2 | 8);
    EXPECT_EQ(l.HitBorder({l.x + 50, l.y + 20}), 15);
}

TEST(WidgetEditor, DragStoresAnAbsoluteOverrideNeverBelowZero) {
    TestPanel p;
    RecordingPage page;
    page.Row(kId, UI_KIND_BUTTON | UI_FONT_BIG, 4096 + 5, 4096 + 8, 4096 + 100, 4096 + 40, "Edit");
    p.Show(page);
    static ZRFwidget* selected = nullptr;
    ZRFwidget::Editor.active = [] { return true; };
    ZRFwidget::Editor.selected = [] { return selected; };
    ZRFwidget::Editor.select = [](ZRFwidget* w) { selected = w; };
    ZRFwidget& w = p.slots[kId];
    Tap(w);  // the first touch selects
    EXPECT_EQ(selected, &w);
    EXPECT_TRUE(page.commands.empty());
    // Moving the whole widget 50 px left and up keeps it at 0, not at -1 ("continue").
    const int cx = w.x + 50, cy = w.y + 20;
    Input().mouse_down(cx, cy);
    Input().mouse_move(cx - 50, cy - 50);
    Input().mouse_up(cx - 50, cy - 50);
    platform::gui::System::pump();
    ZRFwidget::Editor = {};
    selected = nullptr;
    ASSERT_EQ(page.overrideCount, 1);
    const ZRFlayoutOverride& o = page.overrides[0];
    EXPECT_EQ(o.id, kId);
    EXPECT_EQ(o.x, 4096);
    EXPECT_EQ(o.y, 4096);
    EXPECT_EQ(o.width, 4096 + 100);
    EXPECT_EQ(o.height, 4096 + 40);
    // Shown again with the override applied.
    EXPECT_EQ(w.x, 0);
    EXPECT_EQ(w.y, 0);
}

namespace {

// A page whose background drawing checks that no other thread could draw meanwhile.
class LockProbePage : public RecordingPage {
  public:
    LockProbePage() : RecordingPage("LockProbe") {}
    void DrawBackground(ZRFwnd* w) override {
        std::thread other([&] {
            if (w->drawMutex.try_lock()) {
                w->drawMutex.unlock();
                unlocked = true;
            }
        });
        other.join();
        ZRFpage::DrawBackground(w);
        ++drawn;
    }
    bool unlocked = false;
    int drawn = 0;
};

}  // namespace

TEST(WidgetPages, PageChangeDrawsUnderTheDrawingLock) {
    TestPanel p;
    LockProbePage page;
    page.Row(9, UI_KIND_BUTTON, 2, 2, 2, 1, "Press");
    p.Show(page);
    EXPECT_EQ(page.drawn, 1);
    EXPECT_FALSE(page.unlocked);
}
