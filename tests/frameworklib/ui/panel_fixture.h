// A recording panel and page for the window and panel tests.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "frameworklib/ui/zrf_panel.h"
#include "platform/gui/headless.h"
#include "ui_fixture.h"

namespace uitest {

// Widget 5 is a button at grid (1, 1) size (2, 1): pixels (91, 68) to (249, 127).
inline constexpr int kButton = 5;
inline constexpr int kButtonX = 150, kButtonY = 90;

class TestPage : public ZRFpage {
  public:
    TestPage();
    bool Command(int id, bool async) override;
    void Shown() override { ++shown; }
    void Hidden() override { ++hidden; }
    void Describe(ZRFpage*, bool offscreen) override { ++(offscreen ? describedOffscreen : described); }
    void Update(bool tick) override { ++(tick ? ticks : updates); }
    int described = 0, describedOffscreen = 0, updates = 0, ticks = 0;
    std::vector<std::pair<int, bool>> commands;
    int shown = 0, hidden = 0;
    // Command 7 on the command thread waits here until released.
    std::mutex m;
    std::condition_variable cv;
    bool release = false, blocked = false;
    ZRFwidgetDef table[4];
};

class TestPanel : public ZRFpanel {
  public:
    TestPanel();
    ~TestPanel() override;
    void TouchDown(int free, int x, int y) override;
    void LongPress(int free, int x, int y) override;
    void TouchMove(int free, int, int) override { ++moves; }
    void TouchUp(int free, int, int) override { hooks.push_back("TU" + std::to_string(free)); }
    void DoubleTouch(int free, int, int) override { hooks.push_back("DT" + std::to_string(free)); }
    void UserTimer(int id) override { ++userTicks[id - ZRF_TIMER_USER_FIRST]; }
    void Command(int id, int value, int async) override;
    void ShowLog() override { ++logOpened; }

    std::vector<std::string> hooks;
    std::mutex cm;
    std::vector<std::tuple<int, int, int>> commands;
    int moves = 0, logOpened = 0;
    int userTicks[32] = {};
    bool armLongPress = true;
    TestPage page;
};

platform::gui::HeadlessBackend& Input();
// Advances the test clock and runs what is due.
void Step(uint64_t ms);
// True when one of the last lines of the framework log contains text.
bool LogHas(const std::string& text);

}  // namespace uitest
