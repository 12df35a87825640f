// The monitor windows of machine control: small floating windows (HUDwnd) that show the
// automation live. Each keeps what it shows (rows, tags, cells, fade levels, trend rings) in
// plain members computed by operations of its own, and its drawing only paints them, so the
// monitors can be checked without looking at pixels.
//
//   ZRFautoMonitor     loop timing, PID loops, PDO/SDO counters per driver, gateway boards with
//                      their blocks, soft PLCs; opens the other windows; writes the automation
//                      and PID web pages
//   ZRFdrvMonitor      one driver's process data bit by bit, with forcing
//   ZRFfbMonitor       one function block of a gateway board
//   ZRFgatewayMonitor  the statistics of every gateway board
//   ZRFphaseMonitor    the automation phases with their log switches; writes the phase page
//   ZRFpidMonitor      one PID loop with its trend plot
//   ZRFgraph           a general trend window with its own sampler thread
//
// Threads: everything runs on the user-interface thread and reads the automation's data
// without locks, except ZRFgraph's sampler (its own thread; the drawing reads the rings while
// it writes them, torn samples accepted). The web writers run on the HTTP server's threads
// and only read.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "frameworklib/ui/zrf_hudwnd.h"

class ZRFhttpresource;
class ZRFdrv;
class ZRFpid;
class ZRFblockView;
struct ACC_PDO;
class ACC_DEV;
struct ACC_IO_ENTRY;
struct ZRFboardStats;

inline constexpr int ZRF_MONITOR_ROW = 14;  // pixels per row
inline constexpr int ZRF_MONITOR_TOP = 20;  // y of the first row

// A title-bar item: its text and whether it is lit.
struct ZRFmenuItem {
    const char* text;
    bool lit;
};

namespace zrfmon {
// Where the title-bar items begin on the left, less their gap: the title's right limit.
int ItemsLeft(HUDwnd* w, HUDdc* dc, const std::vector<ZRFmenuItem>& items);
}  // namespace zrfmon

// ---------------------------------------------------------------------------------------------

class ZRFautoMonitor : public HUDwnd {
  public:
    static constexpr int kRowsPerColumn = 37;
    static constexpr int kColumnWidth = 250;
    static constexpr int kLeft = 5;
    static constexpr int kTags = 64;

    // Row tags. A block's tag (board * 1000 + block above kTagBlock) needs more than 16 bits
    // for the boards from 17 on, so tags are 32-bit.
    static constexpr uint32_t kTagResetAverage = 1;
    static constexpr uint32_t kTagResetCycle = 2;
    static constexpr uint32_t kTagResetPlc = 3;
    static constexpr uint32_t kTagPid = 0x4000;
    static constexpr uint32_t kTagDriver = 0x8000;
    static constexpr uint32_t kTagBlock = 0xC000;

    // One row: its label, where the label goes (0 the whole cell, 1 the label part) and the
    // value drawn in the value part (empty: none).
    struct Row {
        std::string label;
        int part = 1;
        uint32_t tag = 0;
        std::string value;
    };

    // The rows shown now; values only with a scheduler that has run a cycle.
    std::vector<Row> Rows() const;
    void Toggle();

    void DrawValues(HUDdc* dc) override;
    void DrawLayout(HUDdc* dc) override;
    void OnClick(unsigned flags, platform::gfx::Point point) override;

    // Cell drawing: part 0 whole cell, 1 label part, 2 value part.
    void DrawCell(HUDdc* dc, int cell, const char* text, unsigned format) { DrawCellPart(dc, cell, text, format, 0); }
    void DrawLabel(HUDdc* dc, int cell, const char* text, unsigned format) { DrawCellPart(dc, cell, text, format, 1); }
    void DrawValueCell(HUDdc* dc, int cell, const char* text, unsigned format) {
        DrawCellPart(dc, cell, text, format, 2);
    }
    void DrawCellPart(HUDdc* dc, int cell, const char* text, unsigned format, int part);
    void DrawRightCell(HUDdc* dc, int row, const char* text);
    // The rectangle of a cell's part.
    static platform::gfx::Rect CellRect(int cell, int part);

    // Web pages: the automation page's body and data, one PID loop's body and data.
    void WriteHtml(ZRFhttpresource* r);
    void WriteJson(ZRFhttpresource* r);
    void WritePidHtml(ZRFhttpresource* r, int index);
    void WritePidJson(ZRFhttpresource* r, int index);

    uint32_t tags[kTags] = {};
    int32_t rows = 0, columns = 0;
};

// ---------------------------------------------------------------------------------------------

class ZRFdrvMonitor;

// The edit box of a driver monitor: digits typed over a field's value, Enter writes them.
class ZRFdrvMonitorEditBox {
  public:
    static constexpr int kControlId = 10001;

    bool open = false;
    int column = 0, row = 0;
    std::string text;
    ZRFdrvMonitor* owner = nullptr;
    // A character typed into the box: digits are kept, Backspace removes one, Enter writes the
    // number and closes the box, Esc closes it.
    void OnChar(unsigned ch);
    platform::gfx::Rect Place() const;
};

class ZRFdrvMonitor : public HUDwnd {
  public:
    static constexpr int kColumnWidth = 160;
    static constexpr int kPeriodMs = 100;
    static constexpr int kFadeFull = 255, kFadeDrawn = 200, kFadeLow = 199;

    // One drawn item of the I/O table.
    struct Cell {
        enum Kind { kTitle, kPdo, kField } kind = kField;
        int column = 0, row = 0;
        const char* name = nullptr;
        ACC_PDO* pdo = nullptr;
        bool received = false;
        int number = 0;  // PDO number (1-8)
        int code = 0;    // the table entry's kind (fields: width, negative for signed)
        int width = 0, offset = 0;
        bool forced = false;
        uint64_t shown = 0;  // the value drawn last (fade)
        int level = kFadeDrawn;
        int drawnLevel = kFadeDrawn;  // the level of the last refresh
        bool seen = false;
    };
    // The title items, right to left as drawn: index 0 "LOG" ... 8 "DICT".
    static constexpr int kItems = 9;

    void Toggle(int x, int y, ZRFdrv* driver);
    // A driver that is destroyed: every window showing it lets it go (under the life lock).
    static void Forget(const ZRFdrv* driver);
    // Rebuilds the cell table from the driver's I/O table.
    void BuildCells();
    // Brings the cells in line with the driver's device, under the life lock (held by the
    // caller): no device (it was removed, or the driver went) empties them and marks the
    // device gone; another device or I/O table than the cells were built for (a reload)
    // rebuilds them. False when there is no device to show.
    bool Sync();
    // One refresh of the values: levels and texts of every cell; the cells to draw.
    std::vector<int> Refresh(bool full);
    // A field's value and its text.
    uint64_t FieldValue(const Cell& c) const;
    std::string CellText(const Cell& c) const;
    static uint64_t PdoLive(const Cell& c);
    Cell* CellAt(int column, int row);
    std::vector<ZRFmenuItem> MenuItems() const;

    // Switches forcing of a field (the Ctrl click).
    void SwitchForcing(Cell& c);
    // Writes a number into a field's bits.
    void WriteField(Cell& c, uint64_t value);

    void DrawValues(HUDdc* dc) override;
    void DrawLayout(HUDdc* dc) override;
    void OnClick(unsigned flags, platform::gfx::Point point) override;
    void OnMenu(int item) override;
    int TitleRight(HUDdc* dc) override { return zrfmon::ItemsLeft(this, dc, MenuItems()); }
    int64_t handle_message(const platform::gui::Message& m) override;

    ZRFdrv* driver = nullptr;
    std::vector<Cell> cells;
    ZRFdrvMonitorEditBox edit;
    bool dictLit = false;
    bool deviceGone = false;  // the window shows that its device no longer exists
    // What the cells were built for.
    const ACC_DEV* builtDevice = nullptr;
    uint64_t builtSerial = 0;
    const ACC_IO_ENTRY* builtTable = nullptr;
};

// ---------------------------------------------------------------------------------------------

class ZRFfbMonitor : public HUDwnd {
  public:
    static constexpr int kWidth = 180;
    // The rows: named signal words, a blank row and the computed values, a blank row and the
    // parameters (blank rows only before a list that has entries).
    struct Row {
        std::string name;
        std::string value;
        bool blank = false;
    };
    void Toggle(int x, int y, ZRFblockView* block);
    std::vector<Row> Rows(bool values) const;
    void Close() override;
    // The timer: a window whose block is gone closes (outside any drawing).
    int64_t handle_message(const platform::gui::Message& m) override;
    void DrawValues(HUDdc* dc) override;
    void DrawLayout(HUDdc* dc) override;

    ZRFblockView* block = nullptr;
};

// ---------------------------------------------------------------------------------------------

class ZRFgatewayMonitor : public HUDwnd {
  public:
    static constexpr int kColumnWidth = 200;
    static constexpr int kRows = 17;
    // The 16 label rows under a board's name (empty: a blank row).
    static const char* const kLabels[16];
    // A label row's value; false for a blank row.
    static bool Value(const ZRFboardStats& s, int labelRow, int32_t* value);

    void Toggle();
    void DrawValues(HUDdc* dc) override;
    void DrawLayout(HUDdc* dc) override;
    void OnClick(unsigned flags, platform::gfx::Point point) override;
};

// ---------------------------------------------------------------------------------------------

class ZRFphaseMonitor : public HUDwnd {
  public:
    static constexpr int kColumnWidth = 250;

    void Toggle();
    // Rows per column and columns for a phase count on a display of a height.
    static void Geometry(int phases, int displayHeight, int* rows, int* columns);
    // The phase at a point of the window (-1: none).
    int PhaseAt(platform::gfx::Point point) const;

    void DrawValues(HUDdc* dc) override;
    void DrawLayout(HUDdc* dc) override;
    void OnClick(unsigned flags, platform::gfx::Point point) override;
    int64_t handle_message(const platform::gui::Message& m) override;
    // New geometry for the current phase count; resizes and repaints.
    void Relayout();

    void WriteHtml(ZRFhttpresource* r);
    void WriteJson(ZRFhttpresource* r);
    static void ToggleLog(int index);
    static void SetLog(int index, bool value);

    int32_t phases = 0;  // the count the geometry was made for
    int32_t rows = 1, columns = 1;
};

// ---------------------------------------------------------------------------------------------

// The trend plot's shared arithmetic.
struct ZRFplot {
    // y of a value in percent on a plot of a height at a vertical scale.
    static int Y(double percent, int height, int scale) {
        const double factor = static_cast<double>(height) * 100.0 / scale;
        return static_cast<int>(height / 2 - percent * factor / 200.0);
    }
};

class ZRFpidMonitor : public HUDwnd {
  public:
    static constexpr int kWidth = 520, kHeight = 207;
    static constexpr int kPlotWidth = 370, kPlotHeight = 182;
    static constexpr int kChannels = 8;
    static const uint32_t kColours[kChannels];  // COLORREF, channel 1 first
    static constexpr int kItems = 12;            // "LOG" ... "1s"

    void Toggle(int x, int y, ZRFpid* pid);
    // A loop that is destroyed: every window showing it lets it go (under the life lock).
    static void Forget(const ZRFpid* loop);
    std::vector<ZRFmenuItem> MenuItems() const;
    // A channel's polyline over the last samples of the trend ring, newest at the right.
    std::vector<platform::gfx::Point> Trace(int channel) const;
    // x of each sample that starts a second.
    std::vector<int> SecondLines() const;

    void Close() override;
    void DrawValues(HUDdc* dc) override;
    void DrawLayout(HUDdc* dc) override;
    void OnClick(unsigned flags, platform::gfx::Point point) override;
    void OnMenu(int item) override;
    int TitleRight(HUDdc* dc) override { return zrfmon::ItemsLeft(this, dc, MenuItems()); }

    ZRFpid* pid = nullptr;
    int32_t scale = 25;
    int32_t period = 100;
    bool run = true;
    bool channels[kChannels] = {};
};

// ---------------------------------------------------------------------------------------------

class ZRFgraph : public HUDwnd {
  public:
    static constexpr int kChannels = 8;
    static constexpr int kRing = 1000;
    static constexpr int kWidth = 870, kHeight = 285;
    static constexpr int kPlotWidth = 720, kPlotHeight = 260;
    static constexpr int kShown = 700;  // samples drawn
    static constexpr int kItems = 15;   // "LOG" ... "Zx2"
    static const uint32_t kColours[kChannels];

    struct SampleEntry {
        int32_t value = 0;  // percent
        int64_t time = 0;   // ms
        uint8_t mark = 0;   // 1 starts a second, 2 a gap before it
    };
    struct Channel {
        char name[32] = {};
        int32_t* variable = nullptr;
        int32_t minimum = 0, maximum = 0, range = 0;
        bool displayed = true;
        bool onDemand = false;
        int32_t count = 0;
        int64_t last = 0;  // time of the last on-demand sample
        SampleEntry ring[kRing];
    };

    ZRFgraph();
    ~ZRFgraph() override;

    void Open(int x, int y);
    void AddChannel(const char* name, int32_t* variable, int32_t minimum, int32_t maximum, bool onDemand);
    // One periodic sample of every channel not on demand (nothing while RUN is off).
    void Sample() override;
    void SampleAt(int64_t nowMs);
    // One sample of an on-demand channel, called by the application.
    void SampleChannel(int channel);
    void SampleChannelAt(int channel, int64_t nowMs);
    // The percent a channel's variable maps to.
    int32_t Percent(const Channel& c, int32_t value) const;
    std::vector<ZRFmenuItem> MenuItems() const;

    // What the values pass draws on the plot.
    struct Plot {
        std::vector<std::vector<platform::gfx::Point>> traces;  // per channel (empty: not drawn)
        std::vector<int> secondLines, halfLines, tenthLines;
        std::vector<std::pair<int, int>> gaps;  // x from, x to
        bool cursor = false;
        int cursorX = 0;
        int readout = 0;
    };
    Plot MakePlot() const;

    void Close() override;
    void DrawValues(HUDdc* dc) override;
    void DrawLayout(HUDdc* dc) override;
    void OnClick(unsigned flags, platform::gfx::Point point) override;
    void OnMenu(int item) override;
    int TitleRight(HUDdc* dc) override { return zrfmon::ItemsLeft(this, dc, MenuItems()); }

    int32_t channelCount = 0;
    Channel channels[kChannels];
    std::atomic<int32_t> shared{0};  // samples taken
    std::atomic<int32_t> period{20};  // ms
    int32_t scale = 100;
    std::atomic<bool> run{false};
    bool timeScaled = true, grid = false, zoom = false;
    int32_t selected = -1;
    platform::gfx::Point cursor{};
    int64_t lastSample = 0;

  private:
    static void SamplerThread(ZRFgraph* self);
    void StopSampler();
    static int64_t NowMs();
    std::thread sampler_;
    std::atomic<bool> samplerRun_{false};
};

// ---------------------------------------------------------------------------------------------

extern ZRFautoMonitor autoMonitor;
extern ZRFdrvMonitor drvMonitors[64];
extern ZRFfbMonitor fbMonitors[64];
extern ZRFgatewayMonitor gatewayMonitor;
extern ZRFphaseMonitor phaseMonitor;
extern ZRFpidMonitor pidMonitors[32];

// The panel's keys and log buttons: 0 automation, 1 phase, 2 gateway monitor.
void ZRFtoggleMonitor(int which);

// Shared drawing of the monitors.
namespace zrfmon {
// Title-bar items right to left from the bar's right end; fills the window's item list.
void DrawItems(HUDwnd* w, HUDdc* dc, const std::vector<ZRFmenuItem>& items);
platform::gfx::Rgb Colour(uint32_t colorref);
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
}  // namespace zrfmon
