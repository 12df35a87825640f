// The gateway-board monitor (one column of statistics per board) and the function-block
// monitor (one block's signal words, computed values and parameters).
#include <algorithm>
#include <string>

#include "machine/zrf_monitor_sources.h"
#include "machine/zrf_monitors.h"

namespace gfx = platform::gfx;
using zrfmon::Format;

// ---- gateway monitor ----

const char* const ZRFgatewayMonitor::kLabels[16] = {
    "Temperature:",          "Instant.Loop Time:",     "Max Loop Time:",         "",
    "Max PDO sent/cycle:",   "Max PDO recv/cycle:",    "",                       "Can0 Average Rate:",
    "Can0 Counter High:",    "Can0 Max Average Rate:", "Can0 Max Instant.Rate:", "",
    "Can1 Average Rate:",    "Can1 Counter High:",     "Can1 Max Average Rate:", "Can1 Max Instant.Rate:"};

// A label row's index is its position in kLabels. The blank rows 3, 6 and 11, and any row outside
// 0–15, return false, and no value cell is drawn for them.
bool ZRFgatewayMonitor::Value(const ZRFboardStats& s, int labelRow, int32_t* value) {
    // Each label reads the statistic it names.
    switch (labelRow) {
        case 0: *value = s.temperature; return true;
        case 1: *value = s.loopTime; return true;
        case 2: *value = s.maxLoopTime; return true;
        case 4: *value = s.maxPdoSent; return true;
        case 5: *value = s.maxPdoReceived; return true;
        case 7: *value = s.canAverageRate[0]; return true;
        case 8: *value = s.canCounterHigh[0]; return true;
        case 9: *value = s.canMaxAverageRate[0]; return true;
        case 10: *value = s.canMaxInstantRate[0]; return true;
        case 12: *value = s.canAverageRate[1]; return true;
        case 13: *value = s.canCounterHigh[1]; return true;
        case 14: *value = s.canMaxAverageRate[1]; return true;
        case 15: *value = s.canMaxInstantRate[1]; return true;
        default: return false;
    }
}

void ZRFgatewayMonitor::Toggle() {
    if (IsOpen()) {
        Close();
        return;
    }
    const int boards = static_cast<int>(ZRFmonitorSource().Boards().size());
    // The width holds one column per board, but at least one column when there are no boards.
    Create(100, 100, std::max(1, boards) * kColumnWidth, 263, "UZO204 Monitor");
    // The 250 ms timer is set only if the window was actually created.
    if (IsOpen()) set_timer(1, 250);
}

void ZRFgatewayMonitor::OnClick(unsigned, gfx::Point p) {
    if (p.y < ZRF_MONITOR_TOP || p.x < 0) return;
    // The board names fill grid row 0 and label i sits on row i + 1. So row 5 is "Max PDO
    // sent/cycle:" and row 6 is "Max PDO recv/cycle:", and they are passed to the reset callback
    // as 0 and 1.
    const int column = p.x / kColumnWidth, row = (p.y - ZRF_MONITOR_TOP) / ZRF_MONITOR_ROW;
    const ZRFmonitorSources& src = ZRFmonitorSource();
    const std::vector<ZRFboardView> boards = src.Boards();
    // Clicks past the last board, on any other row, or when no reset callback is set do nothing.
    if (column >= static_cast<int>(boards.size()) || (row != 5 && row != 6) || !src.resetBoardMaximum) return;
    src.resetBoardMaximum(boards[column].number, row == 5 ? 0 : 1);
}

void ZRFgatewayMonitor::DrawLayout(HUDdc* dc) {
    dc->set_font(smallFont.get());
    dc->set_text_background(false);
    dc->set_text_colour({0xFF, 0xFF, 0xFF});
    const std::vector<ZRFboardView> boards = ZRFmonitorSource().Boards();
    for (size_t b = 0; b < boards.size(); ++b) {
        const int x = static_cast<int>(b) * kColumnWidth;
        gfx::Rect title{x + 5, ZRF_MONITOR_TOP, kColumnWidth - 10, ZRF_MONITOR_ROW};
        dc->draw_text(boards[b].name, title, gfx::text::kCenter | gfx::text::kSingleLine);
        for (int i = 0; i < 16; ++i) {
            // Labels start one row below the board title and are 120 px wide; DrawValues puts its
            // value boxes just to their right, at x + 125.
            gfx::Rect r{x + 5, ZRF_MONITOR_TOP + (i + 1) * ZRF_MONITOR_ROW, 120, ZRF_MONITOR_ROW};
            dc->draw_text(kLabels[i], r, gfx::text::kLeft | gfx::text::kSingleLine);
        }
    }
}

void ZRFgatewayMonitor::DrawValues(HUDdc* dc) {
    dc->set_font(smallFont.get());
    dc->set_text_background(true, {0x80, 0x80, 0x80});
    const std::vector<ZRFboardView> boards = ZRFmonitorSource().Boards();
    for (size_t b = 0; b < boards.size(); ++b) {
        const int x = static_cast<int>(b) * kColumnWidth;
        for (int i = 0; i < 16; ++i) {
            int32_t v = 0;
            if (!Value(boards[b].stats, i, &v)) continue;
            gfx::Rect r{x + 125, ZRF_MONITOR_TOP + (i + 1) * ZRF_MONITOR_ROW, 70, ZRF_MONITOR_ROW};
            // The box is filled before drawing, so a shorter number does not leave digits of an
            // older, longer one.
            dc->fill(r, {0x80, 0x80, 0x80});
            std::string text = Format("%12d", v);
            // A %12d result always has at least one digit, so the search always finds a position
            // to cut from.
            text = text.substr(text.find_first_not_of(' '));
            dc->draw_text(text, r, gfx::text::kRight | gfx::text::kSingleLine);
        }
    }
}

// ---- function-block monitor ----

void ZRFfbMonitor::Toggle(int x, int y, ZRFblockView* view) {
    if (IsOpen()) {
        Close();
        return;
    }
    if (view == nullptr) return;
    // block must be set before Rows, which returns nothing without it; the window height comes
    // from the rows that are not values.
    block = view;
    const int rowCount = static_cast<int>(Rows(false).size());
    Create(x, y, kWidth, rowCount * ZRF_MONITOR_ROW + 25, view->Name().c_str());
    // If the window could not be created, no timer or output refresh is started, and Close would
    // have nothing to undo.
    if (!IsOpen()) return;
    set_timer(1, 100);
    // Close sets the refresh back to 0, so every successful open is paired with that reset.
    block->SetOutputRefresh(5);
}

int64_t ZRFfbMonitor::handle_message(const platform::gui::Message& m) {
    // The check runs on each timer tick (100 ms from Toggle), before the base class handles the
    // message.
    if (m.id == platform::gui::msg::kTimer && block != nullptr && !block->Exists()) {
        // Its block was released or made anew (a reload): the window does not show whatever
        // now holds the block's place.
        Close();
        return 0;
    }
    return HUDwnd::handle_message(m);
}

void ZRFfbMonitor::Close() {
    // The refresh is reset while the window still counts as open, before the base Close.
    if (IsOpen() && block != nullptr) block->SetOutputRefresh(0);
    HUDwnd::Close();
}

std::vector<ZRFfbMonitor::Row> ZRFfbMonitor::Rows(bool values) const {
    std::vector<Row> out;
    if (block == nullptr) return out;
    // Prepare runs only when values are wanted, so layout and sizing do not ask the block for
    // fresh values.
    if (values) block->Prepare();
    auto text = [](const ZRFblockView::Value& v) {
        // Non-float values are truncated to int; for example, 2.75 shows as 2.
        return v.isFloat ? Format("%22.4f", v.value) : Format("%22d", static_cast<int>(v.value));
    };
    // Empty groups add no rows. The computed and parameter groups get a blank row in front, which
    // comes first in the list when there are no signals.
    auto add = [&](const std::vector<ZRFblockView::Value>& list, bool blankFirst) {
        if (list.empty()) return;
        if (blankFirst) out.push_back({"", "", true});
        for (const auto& v : list) out.push_back({v.name + ":", values ? text(v) : std::string(), false});
    };
    add(block->Signals(), false);
    add(block->Computed(), true);
    add(block->Parameters(), true);
    return out;
}

void ZRFfbMonitor::DrawLayout(HUDdc* dc) {
    dc->set_font(smallFont.get());
    dc->set_text_background(false);
    dc->set_text_colour({0xFF, 0xFF, 0xFF});
    const std::vector<Row> rows = Rows(false);
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].blank) continue;
        gfx::Rect r{5, ZRF_MONITOR_TOP + static_cast<int>(i) * ZRF_MONITOR_ROW, 90, ZRF_MONITOR_ROW};
        dc->draw_text(rows[i].name, r, gfx::text::kRight | gfx::text::kSingleLine);
    }
}

void ZRFfbMonitor::DrawValues(HUDdc* dc) {
    dc->set_font(smallFont.get());
    dc->set_text_background(true, {0x80, 0x80, 0x80});
    const std::vector<Row> rows = Rows(true);
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].blank) continue;
        // Values go to an 80 px box at x 95, right next to the labels, which DrawLayout
        // right-aligns in the 90 px starting at x 5.
        gfx::Rect r{95, ZRF_MONITOR_TOP + static_cast<int>(i) * ZRF_MONITOR_ROW, 80, ZRF_MONITOR_ROW};
        dc->fill(r, {0x80, 0x80, 0x80});
        const size_t start = rows[i].value.find_first_not_of(' ');
        dc->draw_text(start == std::string::npos ? "" : rows[i].value.substr(start), r,
                      gfx::text::kRight | gfx::text::kSingleLine);
    }
}
