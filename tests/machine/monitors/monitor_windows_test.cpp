// The monitor windows' logic: rows and tags, clicks and title items to their actions, fading,
// forcing and editing of driver fields, and the trend rings with their marks and gaps.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <thread>

#include "machine/zrf_pid.h"
#include "monitors_fixture.h"
#include "platform/gui/headless.h"
#include "platform/gui/window.h"

using namespace montest;
using zrfmon::Format;
namespace gfx = platform::gfx;

namespace {

// A click on the middle of a row of a column.
gfx::Point At(int columnWidth, int column, int row) {
    return {column * columnWidth + 20, ZRF_MONITOR_TOP + row * ZRF_MONITOR_ROW + 7};
}

std::vector<std::string> Labels(const std::vector<ZRFautoMonitor::Row>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.label);
    return out;
}

class Block : public ZRFblockView {
  public:
    std::string Name() override { return "Dancer"; }
    void SetOutputRefresh(int value) override { refresh.push_back(value); }
    void Prepare() override { ++prepared; }
    std::vector<Value> Signals() override { return {{"In", 3, false}, {"Out", -2, false}}; }
    std::vector<Value> Computed() override { return {}; }
    std::vector<Value> Parameters() override { return {{"Gain", 1.5, true}}; }
    std::vector<int> refresh;
    int prepared = 0;
};

}  // namespace

TEST_F(MonitorTest, AutomationMonitorRowsTagsAndWindowSize) {
    // No scheduler: the fixed labels, no values, no driver rows.
    std::vector<ZRFautoMonitor::Row> rows = autoMonitor.Rows();
    ASSERT_EQ(rows.size(), 10u);
    for (const auto& r : rows) EXPECT_TRUE(r.value.empty()) << r.label;
    autoMonitor.Toggle();
    ASSERT_TRUE(autoMonitor.IsOpen());
    EXPECT_EQ(autoMonitor.width, 250);
    EXPECT_EQ(autoMonitor.height, 10 * 14 + 25);
    EXPECT_EQ(autoMonitor.rect().x, 1920 - 10 - 250);  // top right
    autoMonitor.Toggle();
    EXPECT_FALSE(autoMonitor.IsOpen());

    ZRFpid loop("Web");
    Driver("Drive");
    Driver("PLC", ACC_TYPE_PLC);
    boards_.push_back({3, "Left", {}, {"Dancer", "Winder"}});
    boards_.back().stats.loopTime = 250;
    boards_.back().stats.maxLoopTime = 900;
    boards_.back().stats.canAverageRate[1] = 12;
    boards_.back().stats.canMaxAverageRate[1] = 20;
    boards_.back().stats.canMaxInstantRate[1] = 45;
    plcs_ = 1;
    plcStats_[0] = 17;
    plcStats_[1] = 80;
    Scheduler();
    rows = autoMonitor.Rows();
    // 12 + 1 PID, 2 drivers, one board with 2 blocks (+5), a soft PLC (+4).
    ASSERT_EQ(rows.size(), 13u + 2 + 7 + 4);
    EXPECT_EQ(Labels(rows)[8], "Web PID:");
    EXPECT_EQ(Labels(rows)[13], "Drive:");
    EXPECT_EQ(Labels(rows)[14], "PLC (shm)");
    EXPECT_EQ(Labels(rows)[16], "------------------------------ UZO204[3] (Left) ------------------------------");
    EXPECT_EQ(rows[17].value, Format("%20d / %d us", 250, 900));
    EXPECT_EQ(rows[19].value, Format("%20d / %d / %d %%", 12, 20, 45));
    EXPECT_EQ(Labels(rows)[21], "Winder:");
    EXPECT_EQ(rows[0].value, Format("%20d ms", 2));
    EXPECT_EQ(rows[5].value, Format("%20.2lf ms", 3.125));
    EXPECT_EQ(rows[14].value, "");  // a soft PLC's driver has no PDO counts
    EXPECT_EQ(rows[25].value, Format("%20d / %d us", 17, 80));
    std::vector<uint32_t> tags;
    for (const auto& r : rows) tags.push_back(r.tag);
    const std::vector<uint32_t> expected = {0, 0, 0, 0, 1, 2, 0, 0, 0x4000, 0, 0, 0, 0, 0x8000, 0x8001, 0, 0,
                                            0, 0, 0, 0xC000 + 3000, 0xC000 + 3001, 0, 0, 0, 3};
    EXPECT_EQ(tags, expected);

    autoMonitor.Toggle();
    EXPECT_EQ(autoMonitor.height, 26 * 14 + 25);
    EXPECT_EQ(std::vector<uint32_t>(autoMonitor.tags, autoMonitor.tags + 26), expected);
}

TEST_F(MonitorTest, AutomationMonitorClicksResetCountersAndOpenWindows) {
    ZRFpid loop("Web");
    mctest::TestDriver& drive = Driver("Drive");
    Block block;
    boards_.push_back({20, "Left", {}, {"Dancer"}});  // a block tag past 16 bits
    ZRFmonitorSource().block = [&](int slot, int b) -> ZRFblockView* {
        return slot == 20 && b == 0 ? &block : nullptr;
    };
    plcs_ = 1;
    plcStats_[0] = plcStats_[11] = 5;
    ZRFauto& s = Scheduler();
    autoMonitor.Toggle();
    auto click = [](int row) { autoMonitor.OnClick(0, At(250, 0, row)); };
    click(4);
    EXPECT_EQ(s.maxAverageCycle, 0);
    EXPECT_NE(s.maxCycleTime, 0);
    click(5);
    EXPECT_EQ(s.maxCycleTime, 0);
    click(8);  // the PID row
    EXPECT_TRUE(pidMonitors[0].IsOpen());
    EXPECT_EQ(pidMonitors[0].pid, &loop);
    EXPECT_EQ(pidMonitors[0].rect().x, 20 * 8 - 100);
    click(8);
    EXPECT_FALSE(pidMonitors[0].IsOpen());
    click(13);  // the driver row
    EXPECT_TRUE(drvMonitors[0].IsOpen());
    EXPECT_EQ(drvMonitors[0].driver, &drive);
    EXPECT_EQ(drvMonitors[0].rect().x, 20 * (13 - 1) - 140);
    click(19);  // the block row
    EXPECT_TRUE(fbMonitors[0].IsOpen());
    EXPECT_EQ(block.refresh, std::vector<int>{5});
    fbMonitors[0].Close();
    EXPECT_EQ(block.refresh, (std::vector<int>{5, 0}));
    click(23);  // "Tx- Avg / Peak:"
    EXPECT_EQ(plcStats_[0], 0);
    EXPECT_EQ(plcStats_[11], 0);
    click(30);  // past the rows
    click(-1);
}

// A timer refresh draws a value that got shorter exactly as a fresh window does: no digit of
// the longer value it replaces stays in its cell.
TEST_F(MonitorTest, AutomationMonitorValuesThatShrinkLeaveNoOldDigits) {
    auto* screen = platform::gui::System::headless();
    ASSERT_NE(screen, nullptr);
    ZRFauto& s = Scheduler();
    const auto shot = [&] {
        platform::gui::System::pump();
        const gfx::Rect at = autoMonitor.screen_rect();
        const gfx::Bitmap all = screen->screen();
        std::vector<uint32_t> pixels;
        for (int y = at.y; y < at.bottom(); ++y)
            for (int x = at.x; x < at.right(); ++x) pixels.push_back(all.pixel(x, y));
        return pixels;
    };
    s.pdoSentWindow = 1007;
    s.maxAverageCycle = 10.0f;
    autoMonitor.Toggle();
    autoMonitor.RefreshValues();
    s.pdoSentWindow = 7;  // "7 / 80"
    s.maxAverageCycle = 2.25f;
    autoMonitor.RefreshValues();
    const std::vector<uint32_t> refreshed = shot();
    autoMonitor.Toggle();
    autoMonitor.Toggle();  // a fresh window with the same values
    EXPECT_TRUE(refreshed == shot());
}

TEST_F(MonitorTest, AutomationMonitorTagsStopAtTheirTable) {
    std::vector<std::unique_ptr<ZRFpid>> loops;
    for (int i = 0; i < 60; ++i) loops.push_back(std::make_unique<ZRFpid>(("L" + std::to_string(i)).c_str()));
    Scheduler();
    autoMonitor.Toggle();
    EXPECT_EQ(autoMonitor.rows, 72);
    EXPECT_EQ(autoMonitor.columns, 2);
    EXPECT_EQ(autoMonitor.tags[63], 0x4000 + 55);
    // A click on a row past the tag table does nothing; the cell in the second column is row 37.
    autoMonitor.OnClick(0, At(250, 1, 34));
    autoMonitor.OnClick(0, At(250, 1, 0));
    EXPECT_TRUE(pidMonitors[29].IsOpen());
    // Loops past the 32 windows open none.
    autoMonitor.OnClick(0, At(250, 1, 3));
    autoMonitor.OnClick(0, At(250, 1, 20));
    for (int i = 0; i < 32; ++i) EXPECT_EQ(pidMonitors[i].IsOpen(), i == 29) << i;
}

TEST_F(MonitorTest, PhaseAndGatewayClicks) {
    ZRFphase a("A", "x", "y", nullptr), b("B", "x", "y", nullptr), c("C", "x", "y", nullptr);
    int rows = 0, columns = 0;
    ZRFphaseMonitor::Geometry(3, 1080, &rows, &columns);
    EXPECT_EQ(rows, 3);
    EXPECT_EQ(columns, 1);
    ZRFphaseMonitor::Geometry(150, 1080, &rows, &columns);  // 73 per column
    EXPECT_EQ(columns, 3);
    EXPECT_EQ(rows, (150 + 3) / 3);
    phaseMonitor.Toggle();
    EXPECT_EQ(phaseMonitor.height, 3 * 14 + 25);
    phaseMonitor.OnClick(0, At(250, 0, 1));
    EXPECT_TRUE(b.log);
    phaseMonitor.OnClick(0, At(250, 0, 3));  // past the phases
    phaseMonitor.OnClick(0, At(250, 1, 0));
    EXPECT_FALSE(a.log || c.log);
    // A phase more: the window is made over on its next timer.
    ZRFphase d("D", "x", "y", nullptr);
    phaseMonitor.send(platform::gui::msg::kTimer, 1);
    EXPECT_EQ(phaseMonitor.height, 4 * 14 + 25);

    boards_.push_back({2, "First", {}, {}});
    boards_.push_back({7, "Second", {}, {}});
    gatewayMonitor.Toggle();
    EXPECT_EQ(gatewayMonitor.width, 400);
    EXPECT_EQ(gatewayMonitor.height, 263);
    gatewayMonitor.OnClick(0, At(200, 1, 5));
    gatewayMonitor.OnClick(0, At(200, 0, 6));
    gatewayMonitor.OnClick(0, At(200, 0, 4));
    gatewayMonitor.OnClick(0, At(200, 2, 5));
    EXPECT_EQ(resets_, (std::vector<std::pair<int, int>>{{7, 0}, {2, 1}}));
    // Every label reads the statistic it names.
    ZRFboardStats st;
    st.temperature = 41;
    st.maxPdoSent = 7;
    st.canCounterHigh[0] = 8;
    st.canMaxInstantRate[1] = 9;
    int32_t v = 0;
    const std::vector<std::pair<int, int>> cases = {{0, 41}, {4, 7}, {8, 8}, {15, 9}};
    for (const auto& [row, want] : cases) {
        ASSERT_TRUE(ZRFgatewayMonitor::Value(st, row, &v)) << row;
        EXPECT_EQ(v, want) << ZRFgatewayMonitor::kLabels[row];
    }
    EXPECT_FALSE(ZRFgatewayMonitor::Value(st, 3, &v));
}

TEST_F(MonitorTest, FunctionBlockRows) {
    Block block;
    fbMonitors[1].Toggle(10, 10, &block);
    EXPECT_EQ(fbMonitors[1].height, 4 * 14 + 25);
    const auto rows = fbMonitors[1].Rows(true);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[1].name, "Out:");
    EXPECT_EQ(rows[1].value, Format("%22d", -2));
    EXPECT_TRUE(rows[2].blank);
    EXPECT_EQ(rows[3].value, Format("%22.4f", 1.5));
    EXPECT_GT(block.prepared, 0);
    fbMonitors[1].Close();  // while the block it shows still exists
}

// A long title is shortened before the title-bar items: over the items' span the bar looks
// the same with the long title as with an empty one.
TEST_F(MonitorTest, LongTitlesEndBeforeTheTitleItems) {
    auto* screen = platform::gui::System::headless();
    ASSERT_NE(screen, nullptr);
    const auto itemsBand = [&](HUDwnd& w) {
        platform::gui::System::pump();
        int left = w.width;
        for (int i = 0; i < w.itemCount; ++i) left = std::min<int>(left, w.items[i].left);
        const gfx::Rect at = w.screen_rect();
        const gfx::Bitmap all = screen->screen();
        std::vector<uint32_t> pixels;
        for (int y = 0; y < HUD_TITLE_BAR; ++y)
            for (int x = left - 2; x < w.width; ++x) pixels.push_back(all.pixel(at.x + x, at.y + y));
        return pixels;
    };
    mctest::TestDriver& d = Driver("Driver with a name long enough");
    ZRFpid loop("A loop whose name is very long");
    struct Case {
        HUDwnd& window;
        std::function<void()> toggle;
        char* name;
    } cases[] = {{drvMonitors[0], [&] { drvMonitors[0].Toggle(100, 100, &d); }, d.name},
                 {pidMonitors[0], [&] { pidMonitors[0].Toggle(100, 100, &loop); }, loop.name}};
    for (Case& c : cases) {
        c.toggle();
        ASSERT_TRUE(c.window.IsOpen());
        const std::vector<uint32_t> long_title = itemsBand(c.window);
        c.toggle();
        c.name[0] = '\0';
        c.toggle();
        EXPECT_TRUE(long_title == itemsBand(c.window)) << c.window.title;
        c.toggle();
    }
}

TEST_F(MonitorTest, DriverMonitorCellsFadeAndTitleItems) {
    mctest::TestDriver& d = Driver("Drive");
    ACC_DEV* bare = Driver("Bare").device;
    std::free(bare->ioTable);
    bare->ioTable = nullptr;
    ZRFdrvMonitor& none = drvMonitors[1];
    none.Toggle(0, 0, drivers_[1].get());
    EXPECT_FALSE(none.IsOpen());  // no I/O table, no window

    ZRFdrvMonitor& m = drvMonitors[0];
    m.Toggle(100, 100, &d);
    ASSERT_TRUE(m.IsOpen());
    EXPECT_EQ(m.width, 2 * 160);
    EXPECT_EQ(m.height, 6 * 14 + 25);  // the title, the PDO and four fields
    const ZRFdrvMonitor::Cell* pdo = m.CellAt(0, 1);
    ASSERT_NE(pdo, nullptr);
    EXPECT_EQ(m.CellText(*pdo), "RX1: 0x0000000000000000 ");
    ZRFdrvMonitor::Cell* position = m.CellAt(0, 5);
    ASSERT_NE(position, nullptr);
    EXPECT_EQ(position->offset, 24);
    *d.device->rx[0].variable = 0xFFFFFFFEull << 24 | 0x1;
    EXPECT_EQ(m.CellText(*position), "         -2");
    EXPECT_EQ(m.CellText(*m.CellAt(0, 2)), "bit 0");
    EXPECT_EQ(m.CellText(*m.CellAt(1, 3)), "         0");  // "Mode", unsigned

    // A change is drawn on the next 55 timer refreshes, 255 down to 201, then only in full.
    m.Refresh(false);
    *d.device->rx[0].variable ^= 1;
    std::vector<int> levels;
    for (int i = 0; i < 60; ++i) {
        const std::vector<int> drawn = m.Refresh(false);
        const int at = static_cast<int>(pdo - m.cells.data());
        if (std::find(drawn.begin(), drawn.end(), at) != drawn.end()) levels.push_back(m.cells[at].drawnLevel);
    }
    ASSERT_EQ(levels.size(), 55u);
    EXPECT_EQ(levels.front(), 255);
    EXPECT_EQ(levels.back(), 201);
    EXPECT_EQ(pdo->level, 199);

    // Title items: "3" sets level 3 and writes "debug.dat"; TX switches the device's log.
    const std::vector<ZRFmenuItem> before = m.MenuItems();
    ASSERT_EQ(before.size(), 9u);
    EXPECT_STREQ(before[8].text, "DICT");
    m.OnMenu(3);
    EXPECT_EQ(d.debugLevel, 3);
    EXPECT_TRUE(m.MenuItems()[0].lit);
    EXPECT_TRUE(m.MenuItems()[3].lit);
    EXPECT_TRUE(std::filesystem::exists("debug.dat"));
    EXPECT_EQ(std::filesystem::file_size("debug.dat"), static_cast<uintmax_t>(ZRFauto::kDebugFlags));
    m.OnMenu(6);
    EXPECT_TRUE(d.device->logTx);
    m.OnMenu(0);
    EXPECT_EQ(d.debugLevel, 0);
    EXPECT_FALSE(m.MenuItems()[0].lit);
}

TEST_F(MonitorTest, DriverMonitorForcesAndEditsFields) {
    mctest::TestDriver& d = Driver("Drive");
    ACC_DEV& dev = *d.device;
    ZRFdrvMonitor& m = drvMonitors[0];
    m.Toggle(0, 0, &d);
    *dev.rx[0].variable = 0x0005'0002;  // Fault on, Speed 5
    constexpr unsigned kCtrl = 0x0008;

    // Without Ctrl an unforced field does nothing.
    m.OnClick(0, At(160, 0, 3));
    EXPECT_EQ(dev.rx[0].mask, ~uint64_t{0});
    // Ctrl: forcing on freezes the value and takes the bits out of the mask.
    m.OnClick(kCtrl, At(160, 0, 3));
    EXPECT_EQ(dev.rx[0].mask, ~uint64_t{2});
    EXPECT_EQ(dev.rx[0].force, 2u);
    EXPECT_TRUE(dev.options & ACC_PDO_MASKFORCE);
    // A click toggles the forced bit, in the force value and the live value.
    m.OnClick(0, At(160, 0, 3));
    EXPECT_EQ(dev.rx[0].force, 0u);
    EXPECT_EQ(*dev.rx[0].variable, 0x0005'0000u);

    // A wider forced field takes a number typed into the edit box.
    m.OnClick(kCtrl, At(160, 0, 4));  // Speed
    m.OnClick(0, At(160, 0, 4));
    ASSERT_TRUE(m.edit.open);
    EXPECT_EQ(m.edit.Place().x, 100);
    for (const char ch : std::string("12x3\r")) m.send(platform::gui::msg::kChar, ch);
    EXPECT_FALSE(m.edit.open);
    EXPECT_EQ((*dev.rx[0].variable >> 8) & 0xFFFF, 123u);
    EXPECT_EQ((dev.rx[0].force >> 8) & 0xFFFF, 123u);
    // A transmitted PDO's field is written in the force value only.
    m.OnClick(kCtrl, At(160, 1, 3));  // Mode
    m.OnClick(0, At(160, 1, 3));
    m.edit.OnChar('9');
    m.edit.OnChar('\r');
    EXPECT_EQ((dev.tx[0].force >> 8) & 0xFF, 9u);
    EXPECT_EQ(*dev.tx[0].variable, 0u);

    // Forcing off puts the bits back; with no received field forced the flag goes.
    m.OnClick(kCtrl, At(160, 0, 3));
    m.OnClick(kCtrl, At(160, 0, 4));
    EXPECT_EQ(dev.rx[0].mask, ~uint64_t{0});
    EXPECT_EQ(dev.rx[0].force, 0u);
    EXPECT_FALSE(dev.options & ACC_PDO_MASKFORCE);
}

// A driver window left open while the automation stops on another thread (which removes the
// devices): it shows the device gone, and a forcing click or a typed value touches nothing;
// after a reload it shows the new device and forces its fields.
TEST_F(MonitorTest, DriverMonitorOutlivesItsDeviceAndFollowsAReload) {
    static const ACC_IO_ENTRY table[] = {{100, "In"},   {101, nullptr}, {1, "Ready"},
                                         {15, nullptr}, {16, "Speed"},  {0, nullptr}};
    uint64_t in = 0x0007'0000, out = 0;
    auto device = [&] {
        ACC_DEV* dev = Acc.CreateDevice("Reloaded", "virtual:can0:21", nullptr);
        dev->AddRxPdo(&in, 0, 0);
        dev->AddTxPdo(&out, 0);
        return dev;
    };
    mctest::TestDriver driver("Reloaded", device());
    driver.SetIOTable(table, sizeof table);
    ZRFauto scheduler;
    scheduler.period = 2;
    scheduler.AddDriver(&driver);
    ASSERT_TRUE(scheduler.Start());
    ZRFdrvMonitor& m = drvMonitors[3];
    m.Toggle(0, 0, &driver);
    ASSERT_TRUE(m.IsOpen());
    ASSERT_EQ(m.cells.size(), 4u);
    constexpr unsigned kCtrl = 0x0008;

    std::atomic<bool> stopped{false};
    std::thread other([&] {
        scheduler.Stop();
        stopped = true;
    });
    for (int i = 0; i < 20000 && !stopped; ++i) m.RefreshValues();
    other.join();
    ASSERT_EQ(driver.device, nullptr);
    m.RefreshValues();
    EXPECT_TRUE(m.cells.empty());  // nothing of the old device is kept
    m.OnClick(kCtrl, At(160, 0, 3));
    m.OnClick(0, At(160, 0, 3));
    m.edit.open = true;
    m.edit.column = 0;
    m.edit.row = 3;
    m.edit.OnChar('5');
    m.edit.OnChar('\r');
    m.OnMenu(7);
    EXPECT_FALSE(m.MenuItems()[7].lit);

    // The reload: the same driver with a new device.
    ACC_DEV* again = device();
    driver.device = again;
    again->owner = &driver;
    driver.SetIOTable(table, sizeof table);
    m.RefreshValues();
    ASSERT_EQ(m.cells.size(), 4u);
    EXPECT_EQ(m.CellText(*m.CellAt(0, 3)), "         7");
    m.OnClick(kCtrl, At(160, 0, 3));  // Speed forced on the new device
    EXPECT_EQ(again->rx[0].mask, ~(uint64_t{0xFFFF} << 16));
    m.Close();
}

TEST_F(MonitorTest, PidMonitorItemsSetTheTrendAndTracePlot) {
    ZRFpid loop("Web");
    ZRFpidMonitor& m = pidMonitors[0];
    m.Toggle(10, 10, &loop);
    ASSERT_TRUE(m.IsOpen());
    EXPECT_EQ(m.width, 520);
    EXPECT_STREQ(m.title, "Web PID Monitor");
    EXPECT_EQ(loop.samplePeriod, 100);  // RUN on, 100 ms
    EXPECT_TRUE(m.channels[2] && m.channels[3]);
    m.OnMenu(10);  // 500ms
    EXPECT_EQ(loop.samplePeriod, 500);
    m.OnMenu(1);  // RUN off
    EXPECT_EQ(loop.samplePeriod, 0);
    m.OnMenu(1);
    m.OnMenu(3);  // x2
    EXPECT_EQ(m.scale, 50);
    m.OnClick(0, At(0, 0, 1));  // the IN channel's square
    EXPECT_TRUE(m.channels[0]);

    // Three samples at 500 ms: the newest at the right end, a second's start marked.
    loop.scaledInput = 50;
    for (int i = 0; i < 4; ++i) loop.TrendSample(1'000'000 + i * 5'000'000LL);
    const auto trace = m.Trace(0);
    ASSERT_EQ(trace.size(), 3u);
    EXPECT_EQ(trace[0].x, 369);
    EXPECT_EQ(trace[2].x, 367);
    EXPECT_EQ(trace[0].y, ZRFplot::Y(50, 182, 50));
    EXPECT_EQ(trace[0].y, 0);  // x2: 50 % is the top
    EXPECT_EQ(m.SecondLines(), (std::vector<int>{369, 367}));
    m.Close();
    EXPECT_EQ(loop.samplePeriod, 0);
}

// A loop destroyed on another thread while its window is open and refreshing: the window lets
// it go and shows no loop; its title items and its close touch nothing.
TEST_F(MonitorTest, PidMonitorLetsGoOfALoopThatGoes) {
    auto loop = std::make_unique<ZRFpid>("Gone");
    ZRFpidMonitor& m = pidMonitors[2];
    m.Toggle(10, 10, loop.get());
    ASSERT_TRUE(m.IsOpen());
    std::atomic<bool> freed{false};
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        loop.reset();
        freed = true;
    });
    for (int i = 0; i < 2000 && !freed; ++i) {
        m.RefreshValues();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    other.join();
    EXPECT_EQ(m.pid, nullptr);
    m.RefreshValues();
    m.OnMenu(1);
    m.OnMenu(10);
    EXPECT_TRUE(m.Trace(3).empty());
    m.Close();
    EXPECT_FALSE(m.IsOpen());
}

// PID loops made and destroyed on another thread while the automation monitor lists them: each
// row is read from a whole loop (the address sanitizer tells a freed one).
TEST_F(MonitorTest, AutomationMonitorListsLoopsThatGoOnAnotherThread) {
    std::atomic<bool> done{false};
    std::thread other([&] {
        for (int i = 0; i < 300; ++i) {
            auto loop = std::make_unique<ZRFpid>("Passing loop with a long name");
            std::this_thread::yield();
        }
        done = true;
    });
    size_t longest = 0;
    while (!done) {
        std::vector<ZRFautoMonitor::Row> rows = autoMonitor.Rows();
        longest = std::max(longest, rows.size());
        for (const auto& r : rows)
            if (r.label.find("Passing") != std::string::npos)
                EXPECT_EQ(r.label, "Passing loop with a long name PID:");
    }
    other.join();
    EXPECT_EQ(autoMonitor.Rows().size(), 10u);
    EXPECT_GE(longest, 10u);
}

TEST_F(MonitorTest, GraphSamplesMarksGapsAndSecondLines) {
    ZRFgraph g;
    int32_t speed = 0, level = 50;
    g.AddChannel("Speed", &speed, -100, 100, false);
    g.AddChannel("Level", &level, 0, 200, true);
    g.AddChannel("Speed", &level, 0, 1, false);  // the name is taken
    EXPECT_EQ(g.channelCount, 2);
    g.SampleAt(1000);  // RUN off: nothing
    EXPECT_EQ(g.shared, 0);
    g.run = true;
    g.period = 10;
    speed = 50;
    for (int i = 0; i < 150; ++i) g.SampleAt(10'000 + i * 10);
    g.SampleAt(10'000 + 150 * 10 + 35);  // late: a gap before it
    EXPECT_EQ(g.shared, 151);
    EXPECT_EQ(g.channels[0].ring[0].value, 75);  // symmetric limits: 50 is three quarters
    EXPECT_EQ(g.channels[0].ring[0].mark, 1);
    EXPECT_EQ(g.channels[0].ring[1].mark, 0);
    EXPECT_EQ(g.channels[0].ring[100].mark, 1);
    EXPECT_EQ(g.channels[0].ring[150].mark, 2);
    EXPECT_EQ(g.channels[1].count, 0);  // on demand only
    g.SampleChannelAt(1, 20'000);
    g.SampleChannelAt(1, 20'100);
    EXPECT_EQ(g.channels[1].ring[0].value, 25);
    EXPECT_EQ(g.channels[1].ring[1].mark, 2);

    // Time-scaled: whole seconds 100 pixels apart at 10 ms, 200 with Zx2; the gap is a band.
    g.channels[1].displayed = false;
    ZRFgraph::Plot p = g.MakePlot();
    ASSERT_GE(p.secondLines.size(), 2u);
    EXPECT_EQ(p.secondLines[0] - p.secondLines[1], 100);
    ASSERT_EQ(p.gaps.size(), 1u);
    EXPECT_EQ(p.gaps[0].second, 720);
    EXPECT_EQ(p.gaps[0].second - p.gaps[0].first, 4);  // 45 ms at 10 ms
    EXPECT_TRUE(p.tenthLines.empty());
    g.zoom = true;
    g.grid = true;
    p = g.MakePlot();
    EXPECT_EQ(p.secondLines[0] - p.secondLines[1], 200);
    EXPECT_FALSE(p.tenthLines.empty());
    // Normal mode: one pixel per sample, a line where a second starts.
    g.timeScaled = false;
    p = g.MakePlot();
    EXPECT_EQ(p.traces[0].size(), 151u);
    EXPECT_EQ(p.traces[0].front().x, 719);
    EXPECT_EQ(p.secondLines, (std::vector<int>{719 - 50, 719 - 150}));

    // Title items and clicks.
    g.OnMenu(8);  // 5ms
    EXPECT_EQ(g.period, 5);
    g.OnMenu(1);
    EXPECT_FALSE(g.run);
    g.OnClick(0, {5, ZRF_MONITOR_TOP + 14 + 7});  // channel 1's square
    EXPECT_TRUE(g.channels[1].displayed);
    g.OnClick(0, {30, ZRF_MONITOR_TOP + 7});
    EXPECT_EQ(g.selected, 0);
    g.OnClick(0, {30, ZRF_MONITOR_TOP + 7});
    EXPECT_EQ(g.selected, -1);
    g.OnClick(0, {5, ZRF_MONITOR_TOP + 10 * 14});  // below the channels: RUN
    EXPECT_TRUE(g.run);
    g.AddChannel(nullptr, nullptr, 0, 0, false);
    EXPECT_EQ(g.channelCount, 0);
    EXPECT_EQ(g.shared, 0);
}

TEST_F(MonitorTest, GraphSamplerRunsWhileOpenAndStopsOnClose) {
    ZRFgraph g;
    int32_t v = 10;
    g.AddChannel("V", &v, 0, 100, false);
    g.Open(10, 10);
    ASSERT_TRUE(g.IsOpen());
    g.period = 1;
    g.run = true;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g.shared.load() < 3 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_GE(g.shared.load(), 3);
    g.Close();
    const int after = g.shared.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(g.shared.load(), after);
}
