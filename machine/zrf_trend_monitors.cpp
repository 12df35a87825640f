// The two trend windows: a PID loop's monitor (its values and the loop's own trend ring) and
// the general trend window ZRFgraph with its sampler thread and rings of 1000 samples.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "machine/zrf_machine_internal.h"
#include "machine/zrf_monitors.h"
#include "machine/zrf_pid.h"

namespace gfx = platform::gfx;
using zrfmon::Format;

namespace {

const gfx::Rgb kPlotBackground{0x64, 0x64, 0x64};
const gfx::Rgb kGrid{0x80, 0x80, 0x80};
const gfx::Rgb kOff{0x37, 0x37, 0x37};
const gfx::Rgb kWhite{0xFF, 0xFF, 0xFF};

// Samples per second at a period; at least one (a period above a second marks every sample).
int PerSecond(int periodMs) {
    // E.g. 100 ms gives 10 samples per second, 2000 ms gives 0, raised to 1, and a period of 0 or
    // less gives 1.
    return periodMs > 0 ? std::max(1, 1000 / periodMs) : 1;
}

// A plot's background: the fill and the grid lines every 10 % with their labels.
void PlotBackground(HUDdc& dc, int w, int h, int scale, const gfx::Font* font) {
    dc.fill({0, 0, w, h}, kPlotBackground);
    dc.set_font(font);
    dc.set_text_colour(kWhite);
    dc.set_text_background(false);
    // Levels run from 100 down to -100 in steps of 10; those whose y falls outside the plot at the
    // current scale are skipped, line and label alike.
    for (int level = 100; level >= -100; level -= 10) {
        const int y = ZRFplot::Y(level, h, scale);
        if (y < 0 || y >= h) continue;
        dc.line(20, y, w, y, {kGrid, 1, false});
        gfx::Rect r{0, y - 6, 15, 12};
        dc.draw_text(Format("%d", level), r, gfx::text::kRight | gfx::text::kSingleLine);
    }
}

void Polyline(HUDdc& dc, const std::vector<gfx::Point>& points, gfx::Rgb colour) {
    for (size_t i = 1; i < points.size(); ++i)
        dc.line(points[i - 1].x, points[i - 1].y, points[i].x, points[i].y, {colour, 1, false});
}

}  // namespace

// ---- PID monitor ----

const uint32_t ZRFpidMonitor::kColours[kChannels] = {0x4A82AA, 0x0080FF, 0x0000FF, 0xFF0000,
                                                     0x00FF00, 0x00FFFF, 0xFF00FF, 0xFFFF00};

namespace {
// Item indices: 0 LOG, 1 RUN, 2 to 5 the scales of kPidScales, 6 to 11 the periods of kPidPeriods;
// MenuItems and OnMenu subtract 2 and 6 to index them.
const char* const kPidItems[ZRFpidMonitor::kItems] = {"LOG", "RUN",  "x1",    "x2",    "x4",    "x8",
                                                      "10ms", "50ms", "100ms", "200ms", "500ms", "1s"};
const int kPidScales[4] = {100, 50, 25, 12};
const int kPidPeriods[6] = {10, 50, 100, 200, 500, 1000};
// Thirteen rows: SET, then IN to FF, whose rows 1 to 8 match trend columns 0 to 7 and so channel
// row - 1, then the four gains.
const char* const kPidLabels[13] = {"SET:", "IN:", "FFREF:", "ERR:", "OUT:", "P:", "I:",
                                    "D:",   "FF:", "Kp:",    "Ki:",  "Kd:",  "Kff:"};
}  // namespace

// Called from ~ZRFpid under the life lock; a window left on the freed loop gets a null pid, and
// its draws and traces return early.
void ZRFpidMonitor::Forget(const ZRFpid* loop) {
    for (ZRFpidMonitor& m : pidMonitors)
        if (m.pid == loop) m.pid = nullptr;
}

// A call on an open window closes it whatever loop is given; otherwise it opens on loop with scale
// 25, ERR and OUT shown, RUN on and a 100 ms period.
void ZRFpidMonitor::Toggle(int x, int y, ZRFpid* loop) {
    std::lock_guard lock(ZRFmcLifeLock());
    if (IsOpen()) {
        Close();
        return;
    }
    if (loop == nullptr) return;
    pid = loop;
    scale = 25;
    std::fill(std::begin(channels), std::end(channels), false);
    channels[2] = channels[3] = true;  // ERR and OUT
    run = true;
    period = 100;
    titleFormat = gfx::text::kLeft;  // the title items take the right end
    Create(x, y, kWidth, kHeight, Format("%s PID Monitor", loop->name).c_str());
    if (IsOpen()) set_timer(1, 100);
}

std::vector<ZRFmenuItem> ZRFpidMonitor::MenuItems() const {
    std::vector<ZRFmenuItem> out;
    for (int i = 0; i < kItems; ++i) {
        bool lit = false;
        if (i == 1) lit = run;
        if (i >= 2 && i <= 5) lit = scale == kPidScales[i - 2];
        // An item lights when it names the current state: RUN while running, a scale or period
        // item when it equals the current value.
        if (i >= 6) lit = period == kPidPeriods[i - 6];
        out.push_back({kPidItems[i], lit});
    }
    return out;
}

void ZRFpidMonitor::OnMenu(int item) {
    std::lock_guard lock(ZRFmcLifeLock());
    if (item == 1) run = !run;
    if (item >= 2 && item <= 5) scale = kPidScales[item - 2];
    if (item >= 6 && item < kItems) period = kPidPeriods[item - 6];
    // Item 0 changes nothing here. The loop's samplePeriod follows the window: RUN off sets 0,
    // which stops the loop's trend so the plot stands still.
    if (pid != nullptr) pid->samplePeriod = run ? period : 0;
    if (IsOpen()) OnPaint();
}

void ZRFpidMonitor::OnClick(unsigned, gfx::Point p) {
    if (p.y < ZRF_MONITOR_TOP) return;
    // Rows start at ZRF_MONITOR_TOP; a click in the left 50 pixels on rows 1 to 8 toggles channel
    // row - 1, e.g. row 3, ERR, toggles channel 2, the error.
    const int row = (p.y - ZRF_MONITOR_TOP) / ZRF_MONITOR_ROW;
    if (p.x <= 49 && row >= 1 && row <= 8) {
        channels[row - 1] = !channels[row - 1];
        if (IsOpen()) OnPaint();
    }
}

void ZRFpidMonitor::Close() {
    std::lock_guard lock(ZRFmcLifeLock());
    // The loop's trend stops only if the window was open and still has a loop.
    if (pid != nullptr && IsOpen()) pid->samplePeriod = 0;
    HUDwnd::Close();
}

std::vector<gfx::Point> ZRFpidMonitor::Trace(int channel) const {
    std::vector<gfx::Point> out;
    if (pid == nullptr || channel < 0 || channel >= kChannels) return out;
    // The newest sample goes to the right edge and each older one a pixel further left, at most
    // kTrend of them: with sampleCount 400, k 0 reads slot 399 % 350 = 49.
    const int total = pid->sampleCount;
    const int n = std::min(total, ZRFpid::kTrend);
    for (int k = 0; k < n; ++k) {
        const int slot = (total - 1 - k) % ZRFpid::kTrend;
        out.push_back({kPlotWidth - 1 - k, ZRFplot::Y(pid->trend[slot][channel], kPlotHeight, scale)});
    }
    return out;
}

std::vector<int> ZRFpidMonitor::SecondLines() const {
    std::vector<int> out;
    if (pid == nullptr) return out;
    const int total = pid->sampleCount;
    const int n = std::min(total, ZRFpid::kTrend);
    for (int k = 0; k < n; ++k)
        if (pid->trendMarks[(total - 1 - k) % ZRFpid::kTrend] == 1) out.push_back(kPlotWidth - 1 - k);
    return out;
}

void ZRFpidMonitor::DrawLayout(HUDdc* dc) {
    std::lock_guard lock(ZRFmcLifeLock());
    zrfmon::DrawItems(this, dc, MenuItems());
    if (pid != nullptr) pid->samplePeriod = run ? period : 0;
    dc->set_font(smallFont.get());
    dc->set_text_background(false);
    dc->set_text_colour(kWhite);
    for (int i = 0; i < 13; ++i) {
        const int y = ZRF_MONITOR_TOP + i * ZRF_MONITOR_ROW;
        if (i >= 1 && i <= 8)
            dc->fill({5, y + 2, 10, 10}, channels[i - 1] ? zrfmon::Colour(kColours[i - 1]) : kOff);
        gfx::Rect r{18, y, 40, ZRF_MONITOR_ROW};
        dc->draw_text(kPidLabels[i], r, gfx::text::kLeft | gfx::text::kSingleLine);
    }
}

void ZRFpidMonitor::DrawValues(HUDdc* dc) {
    std::lock_guard lock(ZRFmcLifeLock());
    if (pid == nullptr) return;
    const ZRFpid& p = *pid;
    // Nine percent values and four gains, in the order of kPidLabels.
    const double percents[9] = {p.scaledSetPoint, p.scaledInput, p.scaledFeedForward, p.error, p.outputPercent,
                                p.P,              p.I,           p.D,                 p.FF};
    const double gains[4] = {p.Kp, p.Ki, p.Kd, p.Kff};
    dc->set_font(smallFont.get());
    dc->set_text_colour(kWhite);
    dc->set_text_background(true, {0x80, 0x80, 0x80});
    for (int i = 0; i < 13; ++i) {
        const std::string text = i < 9 ? Format("     %.3lf %%", percents[i]) : Format("     %.5f", gains[i - 9]);
        gfx::Rect r{55, ZRF_MONITOR_TOP + i * ZRF_MONITOR_ROW, 75, ZRF_MONITOR_ROW};
        dc->fill(r, {0x80, 0x80, 0x80});
        dc->draw_text(text, r, gfx::text::kRight | gfx::text::kSingleLine);
    }
    // The plot is drawn into its own bitmap, background first, then second lines, then traces on
    // top, and copied to (140, 20).
    gfx::Bitmap plot(kPlotWidth, kPlotHeight);
    {
        HUDdc pc(plot);
        PlotBackground(pc, kPlotWidth, kPlotHeight, scale, smallFont.get());
        for (const int x : SecondLines()) pc.line(x, 0, x, kPlotHeight, {kGrid, 1, false});
        for (int c = 0; c < kChannels; ++c)
            if (channels[c]) Polyline(pc, Trace(c), zrfmon::Colour(kColours[c]));
    }
    dc->copy(140, 20, plot, {0, 0, kPlotWidth, kPlotHeight});
}

// ---- ZRFgraph ----

const uint32_t ZRFgraph::kColours[kChannels] = {0x0000FF, 0xFF0000, 0x00FF00, 0xFF00FF,
                                                0x0080FF, 0x010101, 0x00FFFF, 0xFFFF00};

namespace {
// Item indices: 2 to 5 scales 100, 50, 25 and 12, 6 to 11 the periods of kGraphPeriods, 12
// time-scaled, 13 grid, 14 zoom.
const char* const kGraphItems[ZRFgraph::kItems] = {"LOG", "RUN",  "x1",   "x2",    "x4",  "x8",   "1ms", "2ms",
                                                   "5ms", "10ms", "20ms", "100ms", "T/S", "Grid", "Zx2"};
const int kGraphPeriods[6] = {1, 2, 5, 10, 20, 100};

// The sampler's wake-up, shared by the graphs of the process.
std::mutex g_samplerMutex;
std::condition_variable g_samplerWake;
}  // namespace

ZRFgraph::ZRFgraph() = default;

// The sampler is stopped and joined before the channels it writes are destroyed.
ZRFgraph::~ZRFgraph() {
    StopSampler();
}

int64_t ZRFgraph::NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void ZRFgraph::Open(int x, int y) {
    if (IsOpen()) return;
    // Each opening starts stopped, with nothing selected and the full scale; the sampler runs from
    // the start, but SampleAt records nothing until RUN is on.
    run = false;
    selected = -1;
    scale = 100;
    Create(x, y, kWidth, kHeight, "Graph");
    if (!IsOpen()) return;
    set_layered(255, true);
    samplerRun_ = true;
    sampler_ = std::thread(SamplerThread, this);
    set_timer(1, 120);
}

void ZRFgraph::AddChannel(const char* name, int32_t* variable, int32_t minimum, int32_t maximum, bool onDemand) {
    // A null name removes every channel: the count and the shared sample counter go to 0, and
    // every slot is marked displayed again.
    if (name == nullptr) {
        for (Channel& c : channels) c.displayed = true;
        channelCount = 0;
        shared = 0;
        return;
    }
    // A name already present, compared up to the buffer's length, is ignored, as is any channel
    // beyond kChannels.
    for (int i = 0; i < channelCount; ++i)
        if (std::strncmp(channels[i].name, name, sizeof channels[i].name - 1) == 0) return;
    if (channelCount >= kChannels) return;
    Channel& c = channels[channelCount];
    std::snprintf(c.name, sizeof c.name, "%s", name);
    c.variable = variable;
    c.minimum = minimum;
    c.maximum = maximum;
    // The span between the limits (also for limits on both sides of zero).
    c.range = maximum - minimum;
    c.displayed = true;
    c.onDemand = onDemand;
    c.count = 0;
    c.last = 0;
    ++channelCount;
    if (IsOpen()) OnPaint();
}

// Maps value to percent of the span above minimum: with limits -50 and 50, 0 gives 50 and 100
// gives 150; a zero span gives 0. The clamp keeps the conversion to int32 in range.
int32_t ZRFgraph::Percent(const Channel& c, int32_t value) const {
    if (c.range == 0) return 0;
    const double v = static_cast<double>(value - static_cast<int64_t>(c.minimum)) / c.range * 100.0;
    return static_cast<int32_t>(std::clamp(v, -1e9, 1e9));
}

void ZRFgraph::Sample() {
    SampleAt(NowMs());
}

void ZRFgraph::SampleAt(int64_t now) {
    if (!run) return;
    const int32_t n = shared.load();
    // Every continuous channel writes the same ring position, taken from the shared counter, so
    // their samples line up in time.
    const int position = n % kRing;
    const int p = period.load();
    const uint8_t mark = n % PerSecond(p) == 0 ? 1 : 0;
    for (int i = 0; i < channelCount; ++i) {
        Channel& c = channels[i];
        if (c.onDemand) continue;
        c.ring[position] = {c.variable ? Percent(c, *c.variable) : 0, now, mark};
        ++c.count;
    }
    // A sample more than two periods after the previous one marks channel 0's entry 2, a gap,
    // replacing its second mark: at 5 ms, one 12 ms late is a gap. Since lastSample survives a
    // stop, the first sample after RUN comes back on is one too.
    if (lastSample != 0 && now - lastSample > 2 * static_cast<int64_t>(p) && channelCount > 0)
        channels[0].ring[position].mark = 2;
    lastSample = now;
    // The counter moves on only after every entry at this position is written.
    shared = n + 1;
}

void ZRFgraph::SampleChannel(int channel) {
    SampleChannelAt(channel, NowMs());
}

void ZRFgraph::SampleChannelAt(int channel, int64_t now) {
    // Only on-demand channels sample here, each with its own count and last time, at moments the
    // caller chooses; gaps follow the same two-period rule.
    if (!run || channel < 0 || channel >= channelCount || !channels[channel].onDemand) return;
    Channel& c = channels[channel];
    const int position = c.count % kRing;
    uint8_t mark = c.count % PerSecond(period.load()) == 0 ? 1 : 0;
    if (c.last != 0 && now - c.last > 2 * static_cast<int64_t>(period.load())) mark = 2;
    c.ring[position] = {c.variable ? Percent(c, *c.variable) : 0, now, mark};
    c.last = now;
    ++c.count;
}

// Keeps a fixed schedule by adding one period to the last deadline, so sampling does not drift;
// when late, the next deadline restarts from now instead of catching up. The wait ends early only
// when samplerRun_ turns false, and a new period applies from the following deadline.
void ZRFgraph::SamplerThread(ZRFgraph* self) {
    using clock = std::chrono::steady_clock;
    auto next = clock::now();
    while (self->samplerRun_) {
        self->Sample();
        next += std::chrono::milliseconds(std::max(1, self->period.load()));
        const auto now = clock::now();
        if (next < now) next = now;  // late: the gap shows in the marks
        std::unique_lock lock(g_samplerMutex);
        g_samplerWake.wait_until(lock, next, [self] { return !self->samplerRun_; });
    }
}

void ZRFgraph::StopSampler() {
    {
        // Clearing the flag under the mutex means the sampler either sees it before waiting or is
        // waiting when the notify comes, so it cannot sleep through the stop.
        std::lock_guard lock(g_samplerMutex);
        samplerRun_ = false;
    }
    g_samplerWake.notify_all();
    // The sampler is always joined: it never outlives what it samples into.
    if (sampler_.joinable()) sampler_.join();
}

void ZRFgraph::Close() {
    StopSampler();
    HUDwnd::Close();
}

std::vector<ZRFmenuItem> ZRFgraph::MenuItems() const {
    std::vector<ZRFmenuItem> out;
    for (int i = 0; i < kItems; ++i) {
        bool lit = false;
        if (i == 1) lit = run;
        if (i >= 2 && i <= 5) lit = scale == (i == 2 ? 100 : i == 3 ? 50 : i == 4 ? 25 : 12);
        if (i >= 6 && i <= 11) lit = period == kGraphPeriods[i - 6];
        if (i == 12) lit = timeScaled;
        if (i == 13) lit = grid;
        if (i == 14) lit = zoom;
        out.push_back({kGraphItems[i], lit});
    }
    return out;
}

void ZRFgraph::OnMenu(int item) {
    switch (item) {
        case 1:
            run = !run;
            break;
        case 2:
        case 3:
        case 4:
        case 5:
            scale = item == 2 ? 100 : item == 3 ? 50 : item == 4 ? 25 : 12;
            break;
        case 12:
            timeScaled = !timeScaled;
            break;
        case 13:
            grid = !grid;
            break;
        case 14:
            zoom = !zoom;
            break;
        default:
            if (item >= 6 && item <= 11) {
                period = kGraphPeriods[item - 6];
                g_samplerWake.notify_all();
            }
            break;
    }
    if (IsOpen()) OnPaint();
}

void ZRFgraph::OnClick(unsigned, gfx::Point p) {
    if (p.y < ZRF_MONITOR_TOP) return;
    const int row = (p.y - ZRF_MONITOR_TOP) / ZRF_MONITOR_ROW;
    // Clicks left of x 16 toggle a channel's display, clicks on the names (21 to 129) select a
    // channel or clear the selection; rows below the channel rows toggle RUN. The position is kept
    // for the cursor readout.
    if (p.x < 16) {
        if (row < kChannels)
            channels[row].displayed = !channels[row].displayed;
        else
            run = !run;
    } else if (p.x >= 21 && p.x <= 129) {
        if (row < kChannels)
            selected = selected == row ? -1 : row;
        else
            run = !run;
    }
    cursor = p;
    if (IsOpen()) OnPaint();
}

ZRFgraph::Plot ZRFgraph::MakePlot() const {
    Plot plot;
    plot.traces.resize(kChannels);
    const int n = shared.load();
    const int p = std::max(1, period.load());
    auto y = [&](int32_t v) { return ZRFplot::Y(v, kPlotHeight, scale); };
    // Sample-indexed plot: one pixel per sample, newest at the right edge, at most kShown, with
    // second lines from channel 0's marks.
    if (!timeScaled) {
        const int shown = std::min(n, kShown);
        for (int k = 0; k < shown; ++k) {
            const int position = (n - 1 - k) % kRing;
            const int x = kPlotWidth - 1 - k;
            if (channelCount > 0 && channels[0].ring[position].mark == 1) plot.secondLines.push_back(x);
            for (int c = 0; c < channelCount; ++c)
                if (channels[c].displayed) plot.traces[c].push_back({x, y(channels[c].ring[position].value)});
        }
        // The readout needs a stopped graph and a selected channel; the click's x relative to the
        // plot at x 140 picks the sample k places back from the newest.
        if (!run && selected >= 0 && selected < channelCount) {
            const int cx = cursor.x - 140;
            const int k = kPlotWidth - 1 - cx;
            if (k >= 0 && k < shown) {
                const Channel& c = channels[selected];
                plot.cursor = true;
                plot.cursorX = cx;
                // The readout turns the percent back into units of the span: 50 % of limits 0 and
                // 2000 reads 1000.
                plot.readout = static_cast<int>(static_cast<int64_t>(c.ring[(n - 1 - k) % kRing].value) * c.range / 100);
            }
        }
        return plot;
    }
    if (n < 2) return plot;
    const int step = zoom ? 2 : 1;
    const int64_t newest = channelCount > 0 ? channels[0].ring[(n - 1) % kRing].time : 0;
    // In the time-scaled plot x follows each sample's time, one pixel per period or two with zoom:
    // at 10 ms, a sample 250 ms older than the newest lies 25 pixels left of the edge.
    auto xAt = [&](int64_t t) { return static_cast<int>(kPlotWidth - (newest - t) * step / p); };
    // Time lines from the newest sample's second back to the left edge.
    for (int64_t t = newest - newest % 100; xAt(t) > 20; t -= 100) {
        const int x = xAt(t);
        // Lines fall every 100 ms: full seconds get second lines, half seconds half lines, the
        // rest tenth lines only with the grid on and a period under 100 ms.
        if (t % 1000 == 0)
            plot.secondLines.push_back(x);
        else if (t % 500 == 0)
            plot.halfLines.push_back(x);
        else if (grid && p < 100)
            plot.tenthLines.push_back(x);
    }
    for (int c = 0; c < channelCount; ++c) {
        const Channel& ch = channels[c];
        if (!ch.displayed) continue;
        const int count = ch.onDemand ? ch.count : n;
        const int newestOfChannel = count - 1;
        int previousX = 0;
        for (int k = 0; k < std::min(count, kShown); ++k) {
            const SampleEntry& s = ch.ring[(newestOfChannel - k) % kRing];
            const int x = xAt(s.time);
            // A sample reaching the label area at x 20 or less ends the trace.
            if (x <= 20) break;
            plot.traces[c].push_back({x, y(s.value)});
            // Only channel 0 carries gap marks; the gap spans from the previous sample's x, held
            // at 20 or more, to this sample.
            if (c == 0 && k + 1 < count && s.mark == 2) {
                const SampleEntry& before = ch.ring[(newestOfChannel - k - 1) % kRing];
                plot.gaps.push_back({std::max(20, xAt(before.time)), x});
            }
            previousX = x;
        }
        (void)previousX;
    }
    return plot;
}

void ZRFgraph::DrawLayout(HUDdc* dc) {
    zrfmon::DrawItems(this, dc, MenuItems());
    dc->set_font(smallFont.get());
    dc->set_text_background(false);
    dc->set_text_colour(kWhite);
    for (int i = 0; i < channelCount; ++i) {
        const int y = 22 + 14 * i;
        if (i == selected) dc->fill({19, y, 70, 10}, {0xC8, 0x9B, 0x20});
        gfx::Rect r{20, y - 2, 95, 14};
        dc->draw_text(channels[i].name, r, gfx::text::kLeft | gfx::text::kSingleLine);
        dc->fill({5, y, 10, 10}, channels[i].displayed ? zrfmon::Colour(kColours[i]) : kOff);
    }
}

void ZRFgraph::DrawValues(HUDdc* dc) {
    dc->set_font(smallFont.get());
    dc->set_text_colour(kWhite);
    dc->set_text_background(true, {0x80, 0x80, 0x80});
    for (int i = 0; i < channelCount; ++i) {
        gfx::Rect r{55, 20 + 14 * i, 75, 14};
        // Shows the raw variable, not its percent; a channel without a variable shows 0.
        const std::string text = Format("     %d", channels[i].variable ? *channels[i].variable : 0);
        dc->draw_text(text, r, gfx::text::kRight | gfx::text::kSingleLine);
    }
    const Plot plot = MakePlot();
    gfx::Bitmap bitmap(kPlotWidth, kPlotHeight);
    {
        HUDdc pc(bitmap);
        PlotBackground(pc, kPlotWidth, kPlotHeight, scale, smallFont.get());
        for (const int x : plot.tenthLines) pc.line(x, 0, x, kPlotHeight, {{0x70, 0x70, 0x70}, 1, false});
        for (const int x : plot.halfLines) pc.line(x, 0, x, kPlotHeight, {{0x6E, 0x6E, 0x6E}, 1, false});
        for (const int x : plot.secondLines) pc.line(x, 0, x, kPlotHeight, {kGrid, 1, false});
        // Gaps are filled before the traces so the traces stay on top of them.
        for (const auto& [from, to] : plot.gaps)
            pc.fill({std::min(from, to), 2, std::abs(to - from), kPlotHeight - 4}, {0x16, 0x16, 0x16});
        for (int c = 0; c < kChannels; ++c) Polyline(pc, plot.traces[c], zrfmon::Colour(kColours[c]));
        if (plot.cursor) {
            pc.line(plot.cursorX, 0, plot.cursorX, kPlotHeight, {zrfmon::Colour(0x8080D4), 1, false});
            gfx::Rect r{30, kPlotHeight - 14, 50, 12};
            pc.set_text_background(false);
            pc.draw_text(Format("%d", plot.readout), r, gfx::text::kLeft | gfx::text::kSingleLine);
        }
    }
    dc->copy(140, 20, bitmap, {0, 0, kPlotWidth, kPlotHeight});
}
