// Set-up of the widget, page and modal window tests: a test clock, the headless window
// system, a temporary working folder, the generated Default skin and a recording panel that
// shows one page built from a table the test gives.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "frameworklib/ui/zrf_panel.h"
#include "platform/gui/headless.h"

namespace wtest {

extern std::atomic<uint64_t> now;

void Setup();
const std::filesystem::path& WorkFolder();
platform::gui::HeadlessBackend& Input();
// Advances the test clock and runs what is due.
void Step(uint64_t ms);
// A touch (down and up) at a point, run at once.
void Tap(int x, int y);
void Tap(const ZRFwidget& w);
// True when one of the last lines of the framework log contains text.
bool LogHas(const std::string& text);

// A page whose table the test fills; it records the commands it receives.
class RecordingPage : public ZRFpage {
  public:
    explicit RecordingPage(const char* name = "WidgetsPage");
    bool Command(int id, bool async) override;
    void Update(bool tick) override { tick ? ++ticks : ++updates; }
    std::vector<int> commands;
    int ticks = 0, updates = 0;
    std::vector<ZRFwidgetDef> table;
    // Appends a row (grid units) and keeps the table ended.
    void Row(int id, uint32_t flags, double x, double y, double w, double h, const char* text,
             const char* icon = nullptr);
};

class TestPanel : public ZRFpanel {
  public:
    TestPanel();
    ~TestPanel() override;
    void Command(int id, int value, int async) override { commands.emplace_back(id, value, async); }
    void ValueChanged(ZRFwidget* w) override { valueChanges.push_back(w ? w->id : 0); }
    // Shows page (made from its table).
    void Show(RecordingPage& page);
    std::vector<std::tuple<int, int, int>> commands;
    std::vector<int> valueChanges;
};

}  // namespace wtest
