// The automation monitor: its rows (labels, tags, values), its cell grid, its clicks, and the
// automation and PID web pages written from the same data.
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>

#include "frameworklib/http/zrf_http_resource.h"
#include "machine/acc.h"
#include "machine/zrf_auto.h"
#include "machine/zrf_drv.h"
#include "machine/zrf_machine_internal.h"
#include "machine/zrf_monitor_sources.h"
#include "machine/zrf_monitors.h"
#include "machine/zrf_pid.h"
#include "machine/zrf_sync.h"

namespace gfx = platform::gfx;
using zrfmon::Format;

namespace {

// The scheduler whose values are shown: none before its first cycle.
ZRFauto* RunningScheduler() {
    ZRFauto* s = ZRFauto::instance;
    return s != nullptr && s->cycleCount.load() != 0 ? s : nullptr;
}

// Converts scheduler ticks to milliseconds by scaling to thousandths of a second before dividing,
// so a tick count equal to ZRF_TICK_FREQUENCY gives 1000.0 ms.
double TicksToMs(int64_t ticks) {
    return static_cast<double>(ticks) * 1000.0 / ZRF_TICK_FREQUENCY;
}

// The drivers that have a device, with their list index.
std::vector<std::pair<int, ZRFdrv*>> DeviceDrivers() {
    // Each pair keeps the driver's position in the scheduler's list rather than its position in
    // the result, so callers can index the per-driver counters with it.
    std::vector<std::pair<int, ZRFdrv*>> out;
    ZRFauto* s = ZRFauto::instance;
    if (s == nullptr) return out;
    for (int i = 0; i < ZRFauto::kDrivers; ++i) {
        ZRFdrv* d = s->GetDriver(i);
        // The scan stops at the first empty slot, so a driver placed after a gap is never listed.
        if (d == nullptr) break;
        if (d->device != nullptr) out.emplace_back(i, d);
    }
    return out;
}

bool IsPlc(const ZRFdrv* d) {
    return d->device != nullptr && d->device->kind == ACC_TYPE_PLC;
}
bool IsModbus(const ZRFdrv* d) {
    return d->device != nullptr && d->device->kind == ACC_TYPE_MODBUS;
}

std::string Html(const char* text) {
    // A null text is escaped as the empty string.
    return ZRFhttpresource::Escape(text ? text : "");
}

// Text for a JSON string: quotes, backslashes and control characters escaped.
std::string Json(const std::string& text) {
    std::string out;
    for (const char ch : text) {
        // The byte is read as unsigned, so bytes of 0x80 and above are not taken for control
        // characters and pass through unchanged.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            out += Format("\\u%04x", c);
        } else {
            out += ch;
        }
    }
    return out;
}

// The elements of a monitor's JSON answer; every element but the last ends with a comma.
class PairWriter {
  public:
    // Holds one element back until the next Add or End shows whether a comma must follow it; this
    // is how the rule in the class comment is kept.
    explicit PairWriter(ZRFhttpresource* r) : r_(r) {}
    void Add(int id, const std::string& value) {
        Flush(true);
        pending_ = true;
        id_ = id;
        value_ = Json(value);
    }
    // Writes the last element held (or the empty one with this id).
    void End(int emptyId = -1) {
        // With an id, the held element gets its comma and an element with an empty value closes
        // the array; without one, the held element is written last, and nothing is written if no
        // element is held.
        if (emptyId >= 0) {
            Flush(true);
            r_->Printf("{ \"id\" : \"l%d\", \"val\" : \"\" }\r\n", emptyId);
        } else {
            Flush(false);
        }
    }

  private:
    void Flush(bool more) {
        // Calling this with nothing held writes nothing, so the first Add does not produce a stray
        // comma.
        if (!pending_) return;
        if (more)
            r_->Printf("{ \"id\" : \"l%d\", \"val\" : \"%s\" },\r\n", id_, value_.c_str());
        else
            r_->Printf("{ \"id\" : \"l%d\", \"val\" : \"%s\" }\r\n", id_, value_.c_str());
        pending_ = false;
    }
    ZRFhttpresource* r_;
    bool pending_ = false;
    int id_ = 0;
    std::string value_;
};

void BeginPairs(ZRFhttpresource* r, const char* name) {
    // Opens two blocks, the named object and the "pair" array inside it; EndPairs closes both, so
    // every BeginPairs needs exactly one EndPairs.
    r->BeginObject(name);
    r->BeginArray("pair");
}

void EndPairs(ZRFhttpresource* r) {
    r->EndBlock();
    r->EndBlock();
}

void Line(ZRFhttpresource* r, const char* label, int id, int width = 90) {
    // The value cell is left empty with id 'l<id>' for the JSON answer to fill, so the ids used
    // here must follow the numbering in WriteJson.
    r->Printf("<tr><td style='width:150px;'>%s</td><td style='width:%dpx;' id='l%d'></td></tr>\r\n",
              Html(label).c_str(), width, id);
}

}  // namespace

std::vector<ZRFautoMonitor::Row> ZRFautoMonitor::Rows() const {
    // Loops, drivers' devices and soft PLCs go on other threads under the life lock.
    std::lock_guard life(ZRFmcLifeLock());
    // A row's position in this list is its cell number, so Toggle, DrawLayout, DrawValues and
    // OnClick all rely on building the rows in the same order.
    std::vector<Row> out;
    ZRFauto* s = RunningScheduler();
    // Part 0 marks a title or spacer that spans the cell, and part 1 marks a label with a value.
    // Before the first cycle every value is dropped, including board statistics that do not come
    // from the scheduler.
    auto add = [&](std::string label, int part = 1, uint32_t tag = 0, std::string value = {}) {
        out.push_back({std::move(label), part, tag, s ? std::move(value) : std::string()});
    };
    // A spacer has an empty label, and DrawLayout skips it.
    auto blank = [&] { add("", 0); };
    add("Slow Counter Threshold:", 1, 0, s ? Format("%20d ms", s->period) : "");
    add("Slow Cycles Counter:", 1, 0, s ? Format("%20d (%d%%)", s->slowCycles, s->slowPercent) : "");
    add("Fast Cycles Counter:", 1, 0, s ? Format("%20d (%d%%)", s->fastCycles, s->fastPercent) : "");
    add("Average Cycle Time:", 1, 0, s ? Format("%20.2f ms", s->averageCycle) : "");
    add("Max Average Cycle Time:", 1, kTagResetAverage, s ? Format("%20.2f ms", s->maxAverageCycle) : "");
    add("Max Absolute Cycle Time:", 1, kTagResetCycle, s ? Format("%20.2lf ms", TicksToMs(s->maxCycleTime)) : "");
    if (ZRFpid::count > 0) {
        blank();
        add("------------------------------- PID monitor -------------------------------", 0);
        for (int i = 0; i < ZRFpid::count; ++i) {
            const ZRFpid* p = ZRFpid::list[i];
            if (p == nullptr) continue;
            // The tag uses the list index i, so a click still finds the right PID when empty list
            // entries before it were skipped.
            add(Format("%s PID:", p->name), 1, kTagPid + static_cast<uint32_t>(i),
                Format("   %.2lf ms", TicksToMs(p->loopTicks)));
        }
    }
    blank();
    add("------------------------------ PDO/SDO monitor ( Tx / Rx ) ------------------------------", 0);
    add("Total SDO:", 1, 0, s ? Format("%20d / %d", s->sdoWrittenWindow, s->sdoReadWindow) : "");
    add("Total PDO:", 1, 0, s ? Format("%20d / %d", s->pdoSentWindow, s->pdoReceivedWindow) : "");
    for (const auto& [i, d] : DeviceDrivers()) {
        std::string label = IsPlc(d) ? Format("%s (shm)", d->name)
                            : IsModbus(d) ? Format("%s (mbus):", d->name)
                                          : Format("%s:", d->name);
        std::string value;
        // A PLC-backed driver shows no counters, and neither does a driver at or past
        // kStatDrivers, because the per-driver counter arrays have only that many entries.
        if (s && !IsPlc(d) && i < ZRFauto::kStatDrivers)
            value = Format("%20d / %d", s->driverPdoSent[i], s->driverPdoReceived[i]);
        add(std::move(label), 1, kTagDriver + static_cast<uint32_t>(i), std::move(value));
    }
    const ZRFmonitorSources& sources = ZRFmonitorSource();
    for (const ZRFboardView& b : sources.Boards()) {
        const ZRFboardStats& st = b.stats;
        blank();
        add(Format("------------------------------ UZO204[%d] (%s) ------------------------------", b.number,
                   b.name.c_str()),
            0);
        add("Loop time ( Current / Max ):", 1, 0, Format("%20d / %d us", st.loopTime, st.maxLoopTime));
        for (int line = 0; line < 2; ++line)
            add(line == 0 ? "CAN0 ( Avg / Max / Peak ):" : "CAN1 ( Avg / Max / Peak ):", 1, 0,
                Format("%20d / %d / %d %%", st.canAverageRate[line], st.canMaxAverageRate[line],
                       st.canMaxInstantRate[line]));
        // The tag packs the board number and the block index. For example, block 5 of board 2 gets
        // kTagBlock + 2005, which OnClick splits again with /1000 and %1000.
        for (size_t k = 0; k < b.blocks.size(); ++k)
            add(Format("%s:", b.blocks[k].c_str()), 1,
                kTagBlock + static_cast<uint32_t>(b.number * 1000 + static_cast<int>(k)));
    }
    const int plcs = sources.PlcCount();
    if (plcs > 0) {
        blank();
        for (int n = 0; n < plcs; ++n) {
            // A missing callback or a null answer shows 0 / 0 rather than an empty cell.
            const int32_t* stats = sources.plcStatistics ? sources.plcStatistics(n) : nullptr;
            add(Format("------------------------------ Ads Monitor [%d] ------------------------------", n), 0);
            // Every PLC section shows the same scheduler-wide tx/rx totals.
            add("Total tx/rx:", 1, 0, s ? Format("%20d / %d", s->plcSentWindow, s->plcReceivedWindow) : "");
            add("Tx- Avg / Peak:", 1, kTagResetPlc,
                stats ? Format("%20d / %d us", stats[0], stats[1]) : Format("%20d / %d us", 0, 0));
        }
    }
    return out;
}

void ZRFautoMonitor::Toggle() {
    // Opening takes a snapshot of the row count and the tags; OnClick uses this snapshot until the
    // window is reopened.
    if (IsOpen()) {
        Close();
        return;
    }
    const std::vector<Row> list = Rows();
    rows = static_cast<int32_t>(list.size());
    // Adding one column even after an exact division means a row count of exactly kRowsPerColumn
    // opens two columns.
    columns = rows / kRowsPerColumn + 1;
    // Clearing the table first stops rows from an earlier, longer snapshot from keeping their
    // tags.
    std::fill(std::begin(tags), std::end(tags), 0u);
    // Rows past the tag table carry no tag: clicks on them do nothing.
    for (int i = 0; i < rows && i < kTags; ++i) tags[i] = list[i].tag;
    // The height fits a single column of rows and the width fits all the columns, so rows wrap
    // into later columns.
    Create(-10, 10, columns * kColumnWidth, std::min(rows, kRowsPerColumn) * ZRF_MONITOR_ROW + 25,
           "ZRFauto Monitor");
}

gfx::Rect ZRFautoMonitor::CellRect(int cell, int part) {
    // Cells are numbered down each column and then across, so cell kRowsPerColumn is the first row
    // of the second column.
    const int column = cell / kRowsPerColumn, row = cell % kRowsPerColumn;
    const int x = kLeft + column * kColumnWidth, y = ZRF_MONITOR_TOP + row * ZRF_MONITOR_ROW;
    // Part 1 uses this value as its width and part 2 uses it as its x offset, so the label and
    // value parts meet with no gap. Any other part spans the whole cell.
    const int labelRight = 2 * kColumnWidth / 3 - 9;
    switch (part) {
        case 1:
            return {x, y, labelRight, ZRF_MONITOR_ROW};
        case 2:
            return {x + labelRight, y, kColumnWidth - 10 - labelRight, ZRF_MONITOR_ROW};
        default:
            return {x, y, kColumnWidth - 10, ZRF_MONITOR_ROW};
    }
}

void ZRFautoMonitor::DrawCellPart(HUDdc* dc, int cell, const char* text, unsigned format, int part) {
    gfx::Rect r = CellRect(cell, part);
    dc->draw_text(text, r, format | gfx::text::kSingleLine | gfx::text::kVCenter);
}

void ZRFautoMonitor::DrawRightCell(HUDdc* dc, int row, const char* text) {
    // The box is placed from the window's right edge, whatever the number of columns.
    gfx::Rect r{width - 80, ZRF_MONITOR_TOP + row * ZRF_MONITOR_ROW, 70, ZRF_MONITOR_ROW};
    dc->draw_text(text, r, gfx::text::kRight | gfx::text::kSingleLine);
}

void ZRFautoMonitor::DrawLayout(HUDdc* dc) {
    dc->set_font(smallFont.get());
    dc->set_text_background(false);
    const std::vector<Row> list = Rows();
    for (size_t i = 0; i < list.size(); ++i) {
        const Row& row = list[i];
        // Spacer rows are skipped; titles (part 0) are passed with kCenter over the whole cell,
        // and labels with kLeft.
        if (row.label.empty()) continue;
        if (row.part == 0)
            DrawCell(dc, static_cast<int>(i), row.label.c_str(), gfx::text::kCenter);
        else
            DrawLabel(dc, static_cast<int>(i), row.label.c_str(), gfx::text::kLeft);
    }
}

void ZRFautoMonitor::DrawValues(HUDdc* dc) {
    // Before the first cycle nothing is drawn, not even the grey cell backgrounds.
    if (RunningScheduler() == nullptr) return;
    const gfx::Rgb body{0x80, 0x80, 0x80};
    dc->set_font(smallFont.get());
    dc->set_text_background(true, body);
    const std::vector<Row> list = Rows();
    for (size_t i = 0; i < list.size(); ++i)
        if (!list[i].value.empty()) {
            // The text only covers itself: a shorter value would leave digits of the longer
            // one it replaces, so the whole cell is cleared first.
            dc->fill(CellRect(static_cast<int>(i), 2), body);
            // Leading blanks of the formats are trimmed: the part is right-aligned.
            const std::string& v = list[i].value;
            // A value made only of blanks gives npos, and an empty string is drawn.
            const size_t start = v.find_first_not_of(' ');
            DrawValueCell(dc, static_cast<int>(i), start == std::string::npos ? "" : v.c_str() + start,
                          gfx::text::kRight);
        }
}

void ZRFautoMonitor::OnClick(unsigned, gfx::Point p) {
    // Clicks above the grid are ignored before the lock is taken.
    if (p.y < ZRF_MONITOR_TOP) return;
    // Held because the actions below reset scheduler and PLC counters and read the PID, driver and
    // board lists.
    std::lock_guard life(ZRFmcLifeLock());
    // For example, a click in the second column on grid row 3 gives cell kRowsPerColumn + 3.
    const int cell = (p.x / kColumnWidth) * kRowsPerColumn + (p.y - ZRF_MONITOR_TOP) / ZRF_MONITOR_ROW;
    // The cell is checked against both the tag table and the row count taken when the window
    // opened.
    if (cell < 0 || cell >= kTags || cell >= rows) return;
    const uint32_t tag = tags[cell];
    ZRFauto* s = ZRFauto::instance;
    if (tag == kTagResetAverage) {
        if (s) s->maxAverageCycle = 0;
    } else if (tag == kTagResetCycle) {
        if (s) s->maxCycleTime = 0;
    } else if (tag == kTagResetPlc) {
        const ZRFmonitorSources& src = ZRFmonitorSource();
        if (int32_t* stats = src.plcStatistics ? src.plcStatistics(0) : nullptr)
            std::fill(stats, stats + 12, 0);
    } else if (tag >= kTagPid && tag < kTagDriver) {
        const int index = tag - kTagPid;
        // Only the first 32 PIDs have monitor windows. Each window opens 20 pixels further along
        // per cell, so windows from neighbouring rows do not open on top of each other.
        if (index < ZRFpid::count && index < 32 && ZRFpid::list[index] != nullptr)
            pidMonitors[index].Toggle(20 * cell - 100, 20 * cell - 100, ZRFpid::list[index]);
    } else if (tag >= kTagDriver && tag < kTagBlock) {
        const int index = tag - kTagDriver;
        ZRFdrv* d = s ? s->GetDriver(index) : nullptr;
        if (d != nullptr && index < 64) {
            // The offset leaves out the PID rows before the driver rows. For example, with 2 PIDs,
            // cell 10 gives 20 × 8 − 140 = 20.
            const int at = 20 * (cell - ZRFpid::count) - 140;
            drvMonitors[index].Toggle(at, at, d);
        }
    } else if (tag >= kTagBlock) {
        const int code = tag - kTagBlock;
        const int slot = code / 1000, block = code % 1000;
        // Block windows are numbered over all boards' blocks in order.
        int number = 0;
        for (const ZRFboardView& b : ZRFmonitorSource().Boards()) {
            if (b.number == slot) {
                number += block;
                break;
            }
            number += static_cast<int>(b.blocks.size());
        }
        const ZRFmonitorSources& src = ZRFmonitorSource();
        ZRFblockView* view = src.block ? src.block(slot, block) : nullptr;
        // Only the first 64 window numbers have a block monitor.
        if (view != nullptr && number < 64) fbMonitors[number].Toggle(20 * cell - 100, 20 * cell - 100, view);
    }
}

// ---- web pages ----

void ZRFautoMonitor::WriteHtml(ZRFhttpresource* r) {
    std::lock_guard life(ZRFmcLifeLock());
    r->Printf("<table><tbody>\r\n");
    static const char* const kLabels[6] = {"Slow Counter Threshold:", "Slow Cycles Counter:",
                                           "Fast Cycles Counter:",    "Average Cycle Time:",
                                           "Max Average Cycle Time:", "Max Absolute Cycle Time:"};
    // The ids count the rows of the monitor. The six headline rows take 0–5, and each spacer plus
    // title pair uses up two ids (the id += 2 steps) without writing a cell.
    int id = 0;
    for (const char* label : kLabels) Line(r, label, id++);
    if (ZRFpid::count > 0) {
        r->Printf("<tr><td colspan=2>&nbsp;</td></tr>\r\n");
        r->Printf(
            "<tr><td class='title' colspan=2>-------------------------- PID monitor "
            "-----------------------------</td></tr>\r\n");
        id += 2;
        // The id advances for empty PID entries too, so PID i always has id 8 + i, as in
        // WriteJson.
        for (int i = 0; i < ZRFpid::count; ++i, ++id) {
            const ZRFpid* p = ZRFpid::list[i];
            if (p == nullptr) continue;
            r->Printf("<tr><td style='width:150px;'>%s:</td><td style='width:90px;' id='l%d'></td></tr>\r\n",
                      Html(p->name).c_str(), id);
            // The sub-row ids add the digits 01 and 02 after the PID's id; for example, id 8 gives
            // 'l801', which WriteJson fills with element 8 × 100 + 1.
            r->Printf("<tr><td id='l%d01' style='width:150px;' colspan=2>Kp=%.3f Ki=%.3f Kff=%.3f</td></tr>\r\n", id,
                      p->Kp, p->Ki, p->Kff);
            r->Printf("<tr><td id='l%d02' style='width:150px;' colspan=2>Err=%.3f Int.=%.3f</td></tr>\r\n", id,
                      p->error, p->I);
        }
    }
    r->Printf("<tr><td colspan=2>&nbsp;</td></tr>\r\n");
    r->Printf(
        "<tr><td class='title' colspan=2>---------------- PDO/SDO monitor ( Tx / Rx ) "
        "---------------------</td></tr>\r\n");
    // With no PIDs this gives 6 + 2 = 8, and otherwise 10 + count; WriteJson reaches the same ids
    // through c + 2.
    id += 2;
    Line(r, "Total SDO:", id++);
    Line(r, "Total PDO:", id++);
    for (const auto& [i, d] : DeviceDrivers()) {
        const std::string name = Html(d->name);
        if (IsPlc(d))
            r->Printf("<tr><td style='width:150px;'>%s (shm):</td><td style='width:90px;' id='l%d'></td></tr>\r\n",
                      name.c_str(), id);
        else if (IsModbus(d))
            r->Printf("<tr><td style='width:150px;'>%s (mbus):</td><td style='width:90px;' id='l%d'></td></tr>\r\n",
                      name.c_str(), id);
        else
            r->Printf("<tr><td style='width:150px;'>%s:</td><td style='width:90px;' id='l%d'></td></tr>\r\n",
                      name.c_str(), id);
        // Each driver row takes one id, including PLC rows that WriteJson leaves without a value.
        ++id;
    }
    r->Printf("<tr><td colspan=2>&nbsp;</td></tr>\r\n");
    r->Printf(
        "<tr><td class='title' colspan=2>----------------  ADS monitor ( Tx / Rx ) "
        "---------------------</td></tr>\r\n");
    // The ADS rows get ids e + 2 and e + 3 in WriteJson's numbering.
    id += 2;
    Line(r, "Total tx/rx:", id++);
    Line(r, "Tx- Avg / Peak:", id++);
    r->Printf("</tbody></table>\r\n");
}

void ZRFautoMonitor::WriteJson(ZRFhttpresource* r) {
    std::lock_guard life(ZRFmcLifeLock());
    ZRFauto* s = RunningScheduler();
    // Before the first cycle, neither a content type nor a body is written.
    if (s == nullptr) return;
    r->SetContentType("application/json", nullptr);
    BeginPairs(r, "AutoMonitorData");
    PairWriter w(r);
    // Unlike Rows, these formats are not padded to width 20, since the page does not align values
    // by leading blanks.
    w.Add(0, Format("%d ms", s->period));
    w.Add(1, Format("%d (%d%%)", s->slowCycles, s->slowPercent));
    w.Add(2, Format("%d (%d%%)", s->fastCycles, s->fastPercent));
    w.Add(3, Format("   %.2f ms", s->averageCycle));
    w.Add(4, Format("   %.2f ms", s->maxAverageCycle));
    w.Add(5, Format("   %.2lf ms", TicksToMs(s->maxCycleTime)));
    int c = 6;
    if (ZRFpid::count > 0) {
        for (int i = 0; i < ZRFpid::count; ++i) {
            const ZRFpid* p = ZRFpid::list[i];
            if (p == nullptr) continue;
            // n keeps the HTML numbering 8 + i, and n × 100 + 1 and n × 100 + 2 fill the 'l<n>01'
            // and 'l<n>02' sub-rows.
            const int n = 8 + i;
            w.Add(n, Format("   %.2lf ms", TicksToMs(p->loopTicks)));
            w.Add(n * 100 + 1, Format("Err:%.3f Out:%.0f%%", p->error, p->outputPercent));
            w.Add(n * 100 + 2, Format("Prop:%.3f Int:%.3f FF:%.3f", p->P, p->I, p->feedForward));
        }
        // Empty PID entries still take their ids, so the next section starts after all count
        // entries.
        c = 8 + ZRFpid::count;
    }
    // The + 2 skips the ids of the spacer and title rows, as the HTML numbering does.
    w.Add(c + 2, Format("     %d / %d", s->sdoWrittenWindow, s->sdoReadWindow));
    w.Add(c + 3, Format("     %d / %d", s->pdoSentWindow, s->pdoReceivedWindow));
    int id = c + 4;
    for (const auto& [i, d] : DeviceDrivers()) {
        if (!IsPlc(d) && i < ZRFauto::kStatDrivers)
            w.Add(id, Format("     %d / %d", s->driverPdoSent[i], s->driverPdoReceived[i]));
        ++id;
    }
    // e is the id after the last driver row, so the ADS ids follow however many drivers there are.
    const int e = id;
    w.Add(e + 2, Format("     %d / %d", s->plcSentWindow, s->plcReceivedWindow));
    const ZRFmonitorSources& src = ZRFmonitorSource();
    if (src.PlcCount() > 0) {
        const int32_t* stats = src.plcStatistics ? src.plcStatistics(0) : nullptr;
        // Only PLC 0's statistics are sent; without any PLC, element e + 3 is left out.
        w.Add(e + 3, Format("     %d / %d", stats ? stats[0] : 0, stats ? stats[1] : 0));
    }
    // Closing with an empty element means every real element, the last included, is written with a
    // trailing comma.
    w.End(e + 4);
    EndPairs(r);
}

void ZRFautoMonitor::WritePidHtml(ZRFhttpresource* r, int) {
    // The index is not used, so every PID page has the same layout; ids 0–10 match the elements of
    // WritePidJson.
    r->Printf("<table><tbody>\r\n");
    static const char* const kLabels[11] = {"Set point:", "IN %:", "Error:", "OUT %:", "Prop.:", "Integr.:",
                                            "Feed forward:", "Kp:", "Ki:", "Kff:", "Loop ms:"};
    for (int i = 0; i < 11; ++i) Line(r, kLabels[i], i, 120);
    r->Printf("</tbody></table>\r\n");
}

void ZRFautoMonitor::WritePidJson(ZRFhttpresource* r, int index) {
    std::lock_guard life(ZRFmcLifeLock());
    // Unlike WriteJson, the content type is set before the scheduler check, so before the first
    // cycle the answer is typed but empty.
    r->SetContentType("application/json", nullptr);
    if (RunningScheduler() == nullptr) return;
    BeginPairs(r, "PIDMonitorData");
    // An index outside the list, or pointing at an empty entry, gives an empty pair array.
    if (index >= 0 && index < ZRFpid::count && ZRFpid::list[index] != nullptr) {
        const ZRFpid* p = ZRFpid::list[index];
        PairWriter w(r);
        w.Add(0, Format("   %.3f", p->setPoint));
        w.Add(1, Format("   %.1f%%", p->scaledInput));
        w.Add(2, Format("   %.3f", p->error));
        w.Add(3, Format("   %.0f%%", p->outputPercent));
        w.Add(4, Format("   %.3f", p->P));
        w.Add(5, Format("   %.3f", p->I));
        w.Add(6, Format("   %.3f", p->feedForward));
        w.Add(7, Format("   %.3f", p->Kp));
        w.Add(8, Format("   %.3f", p->Ki));
        w.Add(9, Format("   %.3f", p->Kff));
        w.Add(10, Format("   %.2lf ms", TicksToMs(p->loopTicks)));
        w.End();
    }
    EndPairs(r);
}
