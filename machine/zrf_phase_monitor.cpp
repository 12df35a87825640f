// The phase monitor: every registered phase with its current state and its log switch, in as
// many columns as the display's height needs; and the phase web page.
#include <algorithm>
#include <string>

#include "frameworklib/http/zrf_http_resource.h"
#include "machine/zrf_monitors.h"
#include "machine/zrf_pid.h"
#include "platform/gui/window.h"

namespace gfx = platform::gfx;
using zrfmon::Format;

namespace {

// Yields null for an index outside 0 to ZRFphase::count - 1, so the log switches ignore an index
// that no longer names a phase.
ZRFphase* Phase(int index) {
    return index >= 0 && index < ZRFphase::count ? ZRFphase::list[index] : nullptr;
}

std::string Json(const char* text) {
    std::string out;
    for (const char* p = text; p && *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += *p;
        } else if (c < 0x20) {
            out += Format("\\u%04x", c);
        } else {
            out += *p;
        }
    }
    return out;
}

}  // namespace

void ZRFphaseMonitor::Geometry(int count, int displayHeight, int* rowsOut, int* columnsOut) {
    // Rows that fit under the title. For example, a 768-pixel display gives (768 - 50) / 14 = 51
    // rows per column.
    const int perColumn = std::max(1, (displayHeight - 50) / ZRF_MONITOR_ROW);
    const int cols = std::max(1, (count + perColumn - 1) / perColumn);
    int r = std::min(perColumn, count);
    // With several columns the rows are spread evenly. For example, 120 phases at 51 per column
    // give 3 columns of (120 + 3) / 3 = 41 rows.
    if (cols > 1) r = (count + cols) / cols;
    *rowsOut = std::max(1, r);
    *columnsOut = cols;
}

void ZRFphaseMonitor::Toggle() {
    if (IsOpen()) {
        Close();
        return;
    }
    // The count the geometry is built for; DrawValues and the timer compare it with the live count
    // to notice phases that came or went.
    phases = ZRFphase::count;
    Geometry(phases, platform::gui::System::display_size().h, &rows, &columns);
    Create(10, 10, columns * kColumnWidth + 10, rows * ZRF_MONITOR_ROW + 25, "ZRFphase Monitor");
    // The 100 ms timer is what drives handle_message's check for a changed phase count.
    if (IsOpen()) set_timer(1, 100);
}

int ZRFphaseMonitor::PhaseAt(gfx::Point p) const {
    if (p.y < ZRF_MONITOR_TOP || p.x < 0) return -1;
    // Column-major, as drawn: with 41 rows, a click at (260, 48) is column 1, row 2, phase 43.
    const int index = (p.x / kColumnWidth) * rows + (p.y - ZRF_MONITOR_TOP) / ZRF_MONITOR_ROW;
    return index >= 0 && index < ZRFphase::count ? index : -1;
}

void ZRFphaseMonitor::OnClick(unsigned, gfx::Point p) {
    const int index = PhaseAt(p);
    if (index < 0) return;
    ToggleLog(index);
    OnPaint();
}

void ZRFphaseMonitor::DrawLayout(HUDdc* dc) {
    dc->set_font(smallFont.get());
    dc->set_text_background(false);
    const gfx::Rgb frame{0xC8, 0xC8, 0xC8}, white{0xFF, 0xFF, 0xFF}, dark{0x01, 0x01, 0x01};
    for (int i = 0; i < ZRFphase::count; ++i) {
        const ZRFphase* ph = ZRFphase::list[i];
        if (ph == nullptr) continue;
        // Phase i sits in column i / rows at row i % rows, the same mapping PhaseAt inverts.
        const int x = (i / rows) * kColumnWidth, y = ZRF_MONITOR_TOP + (i % rows) * ZRF_MONITOR_ROW;
        dc->set_text_colour(white);
        gfx::Rect name{x + 5, y, 95, ZRF_MONITOR_ROW};
        dc->draw_text(ph->name, name, gfx::text::kRight | gfx::text::kSingleLine);
        gfx::Rect box{x + 220, y + 1, 26, 12};
        // A lit switch is a filled box with dark text; an unlit one is only framed and keeps the
        // white text.
        if (ph->log) {
            dc->fill(box, frame);
            dc->set_text_colour(dark);
        } else {
            dc->frame_rect(box, frame);
        }
        dc->draw_text("LOG", box, gfx::text::kCenter | gfx::text::kSingleLine);
    }
    // Restores the text colour a lit LOG box left dark.
    dc->set_text_colour(white);
    for (int c = 1; c < columns; ++c)
        dc->line(c * kColumnWidth, 22, c * kColumnWidth, height - 5, {frame, 1, false});
}

void ZRFphaseMonitor::DrawValues(HUDdc* dc) {
    // Phases came or went: the next timer message makes the window over (Relayout).
    if (ZRFphase::count != phases) return;
    dc->set_font(smallFont.get());
    dc->set_text_background(true, {0x80, 0x80, 0x80});
    for (int i = 0; i < ZRFphase::count; ++i) {
        const ZRFphase* ph = ZRFphase::list[i];
        if (ph == nullptr) continue;
        const int x = (i / rows) * kColumnWidth, y = ZRF_MONITOR_TOP + (i % rows) * ZRF_MONITOR_ROW;
        gfx::Rect r{x + 105, y, 115, ZRF_MONITOR_ROW};
        // Pads the state to 48 characters so the filled background covers a longer state drawn
        // before.
        const std::string text = Format("%-48s", ph->current ? ph->current : "");
        dc->draw_text(text, r, gfx::text::kLeft | gfx::text::kSingleLine);
    }
}

void ZRFphaseMonitor::Relayout() {
    phases = ZRFphase::count;
    Geometry(phases, platform::gui::System::display_size().h, &rows, &columns);
    Resize(columns * kColumnWidth + 10, rows * ZRF_MONITOR_ROW + 25);
}

int64_t ZRFphaseMonitor::handle_message(const platform::gui::Message& m) {
    if (m.id == platform::gui::msg::kTimer && IsOpen() && ZRFphase::count != phases) {
        // Resizes for the new count; the next paint then draws with the new rows and columns.
        Relayout();
        return 0;
    }
    return HUDwnd::handle_message(m);
}

void ZRFphaseMonitor::WriteHtml(ZRFhttpresource* r) {
    r->Printf("<table><tbody>\r\n");
    for (int i = 0; i < ZRFphase::count; ++i) {
        const ZRFphase* ph = ZRFphase::list[i];
        if (ph == nullptr) continue;
        r->Printf("<tr>\r\n");
        // The name holds its colon.
        r->Printf("<td style='width:150px;'>%s</td>\r\n", ZRFhttpresource::Escape(ph->name).c_str());
        // The cell id l<i> is the one the JSON page's pair of the same id fills.
        r->Printf("<td style='width:130px; text-align:left;' id='l%d'></td>\r\n", i);
        // Switching the log is a change: the request says it comes from this page (the server
        // acts on no other), then the page is shown again.
        r->Printf("<td class='%s' onclick='var x = new XMLHttpRequest(); "
                  "x.open(\"GET\", \"phase_monitor?toggle_log=%d\"); x.setRequestHeader(\"X-Varnolt-Request\", \"1\"); "
                  "x.onloadend = function() { location.replace(\"phase_monitor\"); }; x.send();'>&nbsp;LOG&nbsp;</td>\r\n",
                  ph->log ? "on" : "off", i);
        r->Printf("</tr>\r\n");
    }
    r->Printf("</tbody></table>\r\n");
}

void ZRFphaseMonitor::WriteJson(ZRFhttpresource* r) {
    r->SetContentType("application/json", nullptr);
    r->BeginObject("PhaseMonitorData");
    r->BeginArray("pair");
    for (int i = 0; i < ZRFphase::count; ++i) {
        const ZRFphase* ph = ZRFphase::list[i];
        // One pair per list slot; a null phase or no current state sends an empty value.
        r->Printf("{ \"id\" : \"l%d\", \"val\" : \"%s\" },\r\n", i,
                  Json(ph && ph->current ? ph->current : "").c_str());
    }
    // A closing pair one past the last phase ends the array without a trailing comma.
    r->Printf("{ \"id\" : \"l%d\", \"val\" : \"\" }\r\n", ZRFphase::count);
    r->EndBlock();
    r->EndBlock();
}

void ZRFphaseMonitor::ToggleLog(int index) {
    // Does nothing for an index out of range or an empty slot; the web request's index goes
    // through here unchecked otherwise.
    if (ZRFphase* p = Phase(index)) p->log = !p->log;
}

void ZRFphaseMonitor::SetLog(int index, bool value) {
    if (ZRFphase* p = Phase(index)) p->log = value;
}
