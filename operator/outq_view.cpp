// The output-queue list and the active-job card (design note in queue_views.h).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "frameworklib/app/zrf_app.h"
#include "frameworklib/log/zrf_log.h"
#include "frameworklib/parameters/zrf_parm.h"
#include "frameworklib/ui/zrf_widget.h"
#include "operator/queue_load.h"
#include "operator/queue_view_draw.h"
#include "operator/queue_views.h"
#include "operator/vn_panel.h"
#include "printserver/jobstore/layout.h"
#include "printserver/jobstore/queue_dbase.h"
#include "printserver/panel_command.h"
#include "printserver/vn_parm_ids.h"
#include "printserver/vn_print_server.h"

// The view state that every function below reads and writes: the shown queue and the queues it can
// switch to, the geometry, the scroll, the marking and the names a gesture keeps.
QueueView OutQ;
// When set, ActiveCopies asks this for the new copy count as (value, minimum, maximum) instead of
// the panel's parameter editor; an answer outside minimum..5000 changes nothing.
int (*OutQ_CopiesKeyboardHook)(int value, int minimum, int maximum) = nullptr;
// When set, a double press on a row hands it the entry's stored name; a false answer leads to the
// question whether to delete the entry. While unset, the layout counts as complete.
bool (*OutQ_OpenLayoutHook)(const std::string& storedName) = nullptr;

namespace {

using qview::Screen;

// Registered on the first call only, through the function-local static.
int Channel() {
    static const int channel = ZRFlog::Instance()->RegisterChannel("Varnolt");
    return channel;
}

// listRect holds x, y, width and height, converted from the panel's corner coordinates by
// OutQ_SetGeometry.
int ListX() {
    return OutQ.listRect[0];
}
int ListY() {
    return OutQ.listRect[1];
}
int ListW() {
    return OutQ.listRect[2];
}
int ListH() {
    return OutQ.listRect[3];
}

// A null shown queue matches none of these, so nothing is drawn or handled as if it belonged to
// Out.db.
bool ShowsOut() {
    return OutQ.shown != nullptr && OutQ.shown == OutQ.out;
}
bool ShowsPrinted() {
    return OutQ.shown != nullptr && OutQ.shown == OutQ.printed;
}
bool ShowsArchiveOrTrash() {
    return OutQ.shown != nullptr && (OutQ.shown == OutQ.archive || OutQ.shown == OutQ.trash);
}
// How many button widths a right swipe may open: one in the archive and trash, whose menus fill
// only menu[1], and two elsewhere, where menu[0] is filled as well. OutQ_BendOffset and
// OutQ_SnapOffset take it as k.
int SwipeK() {
    return ShowsArchiveOrTrash() ? 1 : 2;
}

// Null while no print server exists; the callers then draw nothing or fall back to idle.
PrintStatus* Status() {
    VNprintServer* server = VNprintServer::Instance();
    return server != nullptr ? &server->Status() : nullptr;
}

uint8_t PrintState() {
    const PrintStatus* s = Status();
    // kPrintIdle stands in while there is no server, so the card offers the buttons of an idle
    // print.
    return s != nullptr ? s->state.load() : kPrintIdle;
}

// Index of the entry of that stored name in the queue, -1 when it left (caller holds the lock).
int FindRow(QueueDbase* q, const std::string& name) {
    // Rows are found by name because entries can be added, taken or moved between a press and its
    // later use, which would make a saved index point at another entry.
    if (q == nullptr || name.empty()) return -1;
    for (int i = 0; i < q->Count(); ++i)
        if (q->Entry(i)->Name() == name) return i;
    return -1;
}

int RowAt(int y) {
    // A zero pitch, before any geometry is set, hits no row at all.
    if (OutQ.pitch <= 0) return -1;
    // Uses the committed offset only, not the drag in progress. Example: ListY 100, offset -40,
    // pitch 120 and y 250 give d 190, which is row 1. The row may lie past the end, so callers
    // compare it with Count().
    const int d = y - ListY() - OutQ.scroll.offset;
    if (d < 0) return -1;
    return d / OutQ.pitch;
}

void DrawRowsLocked(ZRFdc& dc);

}  // namespace

int OutQ_ViewMode() {
    // Clamped to 0..2 so that it can index kOutQPitch and kOutQButton: 0 selects the large rows, 1
    // the medium ones and 2 the small ones (DrawEntry).
    return std::clamp(qview::Parameter(VN_PARM_OUTQ_VIEW_MODE), 0, 2);
}

void OutQ_Attach() {
    // The five queue pointers are taken from the store on every call. Shown, pitch and button
    // width are filled in only while still unset, so a queue the user picked and the current
    // geometry survive.
    const JobQueues& q = StoreQueues();
    OutQ.out = q.out;
    OutQ.active = q.outActive;
    OutQ.printed = q.outPrinted;
    OutQ.archive = q.outArchive;
    OutQ.trash = q.outTrash;
    if (OutQ.shown == nullptr) OutQ.shown = OutQ.out;
    if (OutQ.pitch == 0) OutQ.pitch = kOutQPitch[OutQ_ViewMode()];
    if (OutQ.buttonWidth == 0) OutQ.buttonWidth = kOutQButton[OutQ_ViewMode()];
}

void OutQ_SetGeometry() {
    // Unlike OutQ_Attach, the pitch and button width are taken from the current view mode every
    // time, so a changed mode takes effect here.
    OutQ_Attach();
    const int mode = OutQ_ViewMode();
    OutQ.pitch = kOutQPitch[mode];
    OutQ.buttonWidth = kOutQButton[mode];
    if (VNpanel* panel = TheVNpanel()) {
        const int32_t* a = panel->areas[VN_AREA_ACTIVE];
        const int32_t* l = panel->areas[VN_AREA_OUTQ];
        // The panel's areas are corner pairs (left, top, right, bottom); the rects keep a width
        // and height instead.
        OutQ.activeRect[0] = a[0], OutQ.activeRect[1] = a[1], OutQ.activeRect[2] = a[2] - a[0],
        OutQ.activeRect[3] = a[3] - a[1];
        OutQ.listRect[0] = l[0], OutQ.listRect[1] = l[1], OutQ.listRect[2] = l[2] - l[0],
        OutQ.listRect[3] = l[3] - l[1];
    }
    // The scroll's origin is the list's top, the same y that RowAt measures from, and its count is
    // the shown queue's current length.
    OutQ.scroll.Set(ListY(), ListH(), OutQ.pitch, OutQ.shown != nullptr ? OutQ.shown->Count() : 0);
}

void OutQ_Reset() {
    OutQ_Attach();
    // A pitch of -1 keeps the scroll's pitch; only the origin, the height and the row count are
    // renewed before the list is redrawn.
    OutQ.scroll.Set(ListY(), ListH(), -1, OutQ.shown != nullptr ? OutQ.shown->Count() : 0);
    OutQ_Draw();
}

// ---- menus and offsets ----

void OutQ_SetMenu(QueueEntry* e) {
    // menu holds four action codes: [0] and [1] for the buttons a right swipe uncovers, [2] and
    // [3] for those a left swipe uncovers (DrawButtons); 0 is no button, and MenuImage picks each
    // code's picture.
    if (e == nullptr) return;
    // Cleared first, so no code left from another queue or state survives.
    e->menu = {};
    const QueueDbase* s = OutQ.shown;
    if (s == OutQ.out || s == OutQ.printed) {
        e->menu[1] = 6;  // archive
        e->menu[0] = 2;  // trash
    } else if (s == OutQ.archive) {
        e->menu[1] = 2;
    } else if (s == OutQ.trash) {
        e->menu[1] = 1;
    }
    if (s == OutQ.out) {
        // In Out.db the left-swipe pair depends on the entry's state; an entry in any other state
        // gets no left buttons.
        switch (e->State()) {
            case QueueEntry::kStatePlay:
                e->menu[2] = 9, e->menu[3] = 10;
                break;
            case QueueEntry::kStatePause:
                e->menu[2] = 8, e->menu[3] = 10;
                break;
            case QueueEntry::kStateSkip:
                e->menu[2] = 8, e->menu[3] = 9;
                break;
            default:
                break;
        }
    } else if (s == OutQ.printed || s == OutQ.archive) {
        e->menu[2] = 11, e->menu[3] = 12;
    } else if (s == OutQ.trash) {
        e->menu[2] = 3, e->menu[3] = 4;
    }
}

void OutQ_SetActiveMenu(QueueEntry* e, uint8_t printState) {
    // The card has one button on each side: menu[1] for a right swipe and menu[2] for a left one
    // (OutQ_DrawActiveJob), chosen from the print state rather than the entry's own state.
    if (e == nullptr) return;
    e->menu = {};
    if (printState == kPrintBusy) {
        e->menu[1] = 14;  // abort
        e->menu[2] = 15;  // stop
    } else {
        e->menu[1] = 1;   // delete
        e->menu[2] = 16;  // start
    }
}

int OutQ_BendOffset(int dx, int b, int k) {
    // The row follows the finger up to k button widths to the right and two to the left; past that
    // it moves with the rubber band. Example: b 100, k 2 and dx 300 give 200 + trunc(100^0.7) =
    // 225.
    const int right = k * b, left = 2 * b;
    if (dx > right) return right + static_cast<int>(std::pow(dx - right, ListScroll::kRubberBand));
    if (dx < -left) return -left - static_cast<int>(std::pow(-dx - left, ListScroll::kRubberBand));
    return dx;
}

int OutQ_SnapOffset(int offset, int b, int k) {
    // On release a swipe snaps shut or open: short of the full width it closes to 0, at or past it
    // opens to exactly k*b or -2*b. Example: b 100 and k 1 take 90 to 0 and 130 to 100.
    if (offset < 0) return offset > -2 * b ? 0 : -2 * b;
    if (offset > 0) return offset < k * b ? 0 : k * b;
    return 0;
}

bool OutQ_LayoutUnshared(const std::string& name, QueueDbase* skipMarkedIn) {
    // True when no entry of any output queue names the layout, leaving out the marked entries of
    // skipMarkedIn (the ones about to be removed); a null skipMarkedIn counts every match. The
    // queues are locked one after another, never two at once.
    const JobQueues& q = StoreQueues();
    for (QueueDbase* queue : {q.out, q.outActive, q.outPrinted, q.outArchive, q.outTrash}) {
        if (queue == nullptr) continue;
        std::lock_guard<QueueDbase> lock(*queue);
        for (int i = 0; i < queue->Count(); ++i) {
            const QueueEntry* e = queue->Entry(i);
            if (e->Name() != name) continue;
            if (queue == skipMarkedIn && e->mark) continue;
            return false;
        }
    }
    return true;
}

// ---- drawing ----

namespace {

// The reorder handle at a row's right edge and the entry's state icon.
constexpr int kHandleWidth = 16;
constexpr int kStateIcon = 20;

void Tint(ZRFdc& dc, const QueueEntry& e, int y) {
    // pitch - 6 stops the tint above the separator that DrawRowLocked draws at pitch - 3.
    const int h = OutQ.pitch - 6;
    // A mark is tinted only while marking is on; otherwise a failed entry gets its own tint, and
    // other rows get none.
    if (OutQ.marking.load() > 0 && e.mark)
        dc.FillRectAlpha(ListX(), y, ListW(), h, 180, 210, 185, 192);
    else if (e.Failed())
        dc.FillRectAlpha(ListX(), y, ListW(), h, 255, 100, 100, 192);
}

// The skin picture of an action code. Several codes share one picture, and an unknown code gives
// null, which DrawButtons skips.
const char* MenuImage(uint8_t code) {
    switch (code) {
        case 1:
            return "Menu_delete";
        case 2:
            return "Menu_trashcan";
        case 3:
        case 8:
        case 11:
        case 16:
            return "Menu_play";
        case 4:
        case 9:
        case 12:
            return "Menu_pause";
        case 5:
        case 10:
        case 13:
            return "Menu_skip";
        case 6:
            return "Menu_archive";
        case 7:
            return "Menu_archive_out";
        case 14:
            return "Menu_abort";
        case 15:
            return "Menu_stop";
        default:
            return nullptr;
    }
}

void DrawButtons(ZRFdc& dc, const QueueEntry& e, int x, int y, int w, int b, int h, bool small) {
    // Nothing is drawn for a closed row; the buttons fill only the space that the shifted row
    // uncovers.
    if (e.swipe == 0) return;
    auto draw = [&](uint8_t code, int bx) {
        const char* image = MenuImage(code);
        if (image == nullptr) return;
        // small asks the skin for a sized variant of the same picture, for the medium and small
        // rows.
        if (small)
            qview::SkinStretched(dc, (std::string(image) + "[40,50]").c_str(), bx, y, b, h, 255);
        else
            qview::SkinStretched(dc, image, bx, y, b, h, 255);
    };
    // A right swipe shows menu[1] beside the row's left edge and menu[0] one width further out,
    // which is why SwipeK allows two widths only where menu[0] is filled; a left swipe shows
    // menu[2] and menu[3] to the right of the row.
    if (e.swipe > 0) {
        draw(e.menu[1], x - b);
        draw(e.menu[0], x - 2 * b);
    } else {
        draw(e.menu[2], x + w);
        draw(e.menu[3], x + w + b);
    }
}

// The state icons are 20 x 20 whatever size the skin draws them in.
const char* StateIcon(uint8_t state) {
    // Entries in any other state get no icon; the callers test for null before drawing.
    switch (state) {
        case QueueEntry::kStatePlay:
            return "Icon_play[20,20]";
        case QueueEntry::kStatePause:
            return "Icon_pause[20,20]";
        case QueueEntry::kStateSkip:
            return "Icon_skip[20,20]";
        default:
            return nullptr;
    }
}

// The mode name after "X: " and its letter part.
std::string ModeName(const QueueEntry& e) {
    const std::string name = e.Mode().Name();
    const auto colon = name.find(':');
    if (colon == std::string::npos) return name;
    std::size_t from = colon + 1;
    // One space after the colon is dropped: "X: name" gives "name", and a name without a colon is
    // returned whole.
    if (from < name.size() && name[from] == ' ') ++from;
    return name.substr(from);
}

// The letter part of "X: name"; of a name without one, its first character (as the smaller
// rows and the source list show it), never the whole name.
std::string ModeLetter(const QueueEntry& e) {
    const std::string name = e.Mode().Name();
    const auto colon = name.find(':');
    return colon != std::string::npos ? name.substr(0, colon) : name.substr(0, 1);
}

std::string Direction(const QueueEntry& e) {
    // Directions outside 0..2 give an empty text, so the mode line then ends in " - ".
    static const char* const kNames[3] = {"Uni", "Bidi", "SmartBidi"};
    const int d = e.Mode().direction;
    return d >= 0 && d < 3 ? kNames[d] : "";
}

bool Metres() {
    // A repeat-unit parameter of 1 selects metres; any other value keeps millimetres.
    return qview::Parameter(VN_PARM_REPEAT_UNIT) == 1;
}

std::string SizeText(const QueueEntry& e) {
    char b[96];
    // The width gets three decimals, the millimetre, and the length one: 1600 by 25000 mm reads
    // "1.600 x 25.0 m".
    if (Metres())
        std::snprintf(b, sizeof b, "<Size>: %.3f x %.1f m", e.WidthMm() / 1000.0, e.LengthMm() / 1000.0);
    else
        std::snprintf(b, sizeof b, "<Size>: %.0f x %.0f mm", e.WidthMm(), e.LengthMm());
    return b;
}

// A time of 0 is no time (a print that never started): nothing is shown for it.
std::string TimeText(uint32_t t) {
    if (t == 0) return "";
    char b[48];
    return ZRFapp::FormatTime(b, 1 | 64, t, 0, false);
}

std::string Duration(const QueueEntry& e) {
    // No start, or an end not after the start, shows nothing; the difference is taken in 64 bits.
    if (e.Time() == 0 || e.TimeEnd() <= e.Time()) return "";
    char b[48];
    return ZRFapp::FormatTime(b, 8, static_cast<int64_t>(e.TimeEnd()) - e.Time(), 0, false);
}

// The entry's time, with the print's duration in the printed list.
std::string TimeLine(const QueueEntry& e) {
    std::string line = TimeText(e.Time());
    if (ShowsPrinted()) {
        const std::string d = Duration(e);  // only with a time
        if (!d.empty()) line += " (" + d + ")";
    }
    return line;
}

// " - N images" for a layout of more than one image.
std::string ImagesText(const QueueEntry& e) {
    // A single image, or none, adds nothing to the line.
    return e.ImageCount() > 1 ? " - " + std::to_string(e.ImageCount()) + " <Images>" : "";
}

// The list, the card and the header are drawn on the page's own background, also while an
// image held in the editor's remove zone keeps the screen pushed, and go into the pushed
// screen as drawn (what the drop restores shows them as they are now).
void Erase(VNpanel* panel, int y) {
    // Only the strip of one row pitch at y is restored, the strip a single-row redraw paints.
    panel->RestorePageBackground(ListX(), y, ListW(), OutQ.pitch);
}

// Common start of a row: erase, tint, menu bytes, swipe buttons; returns the shifted x.
int RowStart(ZRFdc& dc, VNpanel* panel, int x, int y, QueueEntry* e, bool erase, bool smallButtons) {
    if (erase) Erase(panel, y);
    Tint(dc, *e, y);
    OutQ_SetMenu(e);
    // The small rows (mode 2) show no swipe buttons, and OutQ_TouchMove refuses the swipe there
    // too.
    if (OutQ_ViewMode() != 2)
        DrawButtons(dc, *e, x + e->swipe, y, ListW(), OutQ.buttonWidth, OutQ.pitch - 6, smallButtons);
    // The row's own content is drawn shifted by the swipe, next to the buttons it uncovers.
    return x + e->swipe;
}

// The time right-aligned at the end of a row's line (x + right), in the current font; returns
// the room left for the line's own text from x + left.
int TimeEndingTheLine(ZRFdc& dc, const std::string& time, int x, int y, int h, int left, int right) {
    if (time.empty()) return right - left;
    // The time gets at most half the room. Example: left 110, right 500 and a 300 px time give a
    // 195 px time and leave 390 - 195 - 10 = 185 for the text, after a 10 px gap.
    const int timeW = std::min(qview::TextWidth(dc, time), (right - left) / 2);
    qview::FittedText(dc, time, x + right - timeW, y, timeW, h, DT_LEFT | DT_VCENTER);
    return right - left - timeW - 10;
}

// The large rows' mode line keeps one size down the list: the size that fits every row shown
// at the last full drawing (a skin font slot, 0 = the line's own font).
int g_modeSlot = 0;

std::string ModeLine(const QueueEntry& e) {
    return ModeName(e) + " - " + Direction(e);
}

// The large rows' lines end before the state icon and the handle at the row's right edge.
int LargeLineWidth() {
    // The line starts at x + 155, after the large mode letter, and stops before the handle and a 2
    // px gap.
    return ListW() - 155 - kHandleWidth - 2;
}

// The copies or meters line at the row's foot, its text right-aligned; returns the x its text
// starts at (the box's right end when there is none).
int Progress(ZRFdc& dc, const QueueEntry& e, int x, int y, int w) {
    // The bar runs from x + 110 to x + w - 20.
    const int len = w - 130;
    char text[96] = "";
    const double metres = e.LengthMm() / 1000.0;
    // A single copy shows its metres in Out.db; in the printed list it shows the metres printed,
    // with a bar split at their share. Example: 5 of 20 m fills a quarter of the bar.
    if (e.Copies() < 2) {
        if (ShowsOut()) {
            std::snprintf(text, sizeof text, "<Single copy>: %.1f <meters>", metres);
        } else if (ShowsPrinted() && e.Metres() > 0) {
            std::snprintf(text, sizeof text, "<Meters>: %.1f", e.Metres());
            const double share = metres > 0 ? std::clamp(e.Metres() / metres, 0.0, 1.0) : 0.0;
            const int done = static_cast<int>(len * share);
            dc.FillRectAlpha(x + 110, y + 80, done, 19, 133, 222, 133, 128);
            dc.FillRectAlpha(x + 110 + done, y + 80, len - done, 19, 200, 155, 155, 128);
        }
    } else if (ShowsPrinted()) {
        const int copies = e.Copies(), done = std::min<int>(e.CopiesPrinted(), copies);
        std::snprintf(text, sizeof text, "<Copies>: %d/%d", done, copies);
        // One segment per copy only while each would be wider than 9 px. Example: len 470 and 10
        // copies give 47 px segments, drawn 45 wide. Otherwise a single bar is split at
        // done/copies.
        if (len / copies > 9) {
            const int seg = len / copies;
            for (int c = 0; c < copies; ++c) {
                if (c < done)
                    dc.FillRectAlpha(x + 110 + c * seg, y + 80, seg - 2, 19, 133, 200, 133, 128);
                else
                    dc.FillRectAlpha(x + 110 + c * seg, y + 80, seg - 2, 19, 200, 155, 155, 128);
            }
        } else {
            const int d = len * done / copies;
            dc.FillRectAlpha(x + 110, y + 80, d, 19, 133, 200, 133, 128);
            dc.FillRectAlpha(x + 110 + d, y + 80, len - d, 19, 200, 155, 155, 128);
        }
    } else {
        // Several copies outside the printed list show their count and the total length, copies
        // times the layout's length.
        std::snprintf(text, sizeof text, " %d <Copies>: %.1f meters", e.Copies(), e.Copies() * metres);
    }
    const int right = x + w - 38;
    // A row with no text (one copy in the archive or trash, or a printed one with no metres yet)
    // leaves the whole foot line to the size.
    if (text[0] == 0) return right;
    qview::Text(dc, text, x + 142, y + 80, w - 180, 20, DT_RIGHT | DT_SINGLELINE | DT_VCENTER);
    // The text's width is capped at the box it was drawn in, w - 180, so the returned left edge
    // never lies left of that box.
    return right - std::min(qview::TextWidth(dc, text), w - 180);
}

}  // namespace

void OutQ_DrawItemLarge(int x0, int y, QueueEntry* e, bool erase) {
    VNpanel* panel = Screen();
    if (panel == nullptr || e == nullptr) return;
    ZRFdc& dc = panel->screen;
    const int w = ListW();
    // RowStart erases and tints the row and draws its swipe buttons; every x below is the shifted
    // one.
    const int x = RowStart(dc, panel, x0, y, e, erase, false);
    qview::Icon(dc, *e, x, y, 100, 100);
    dc.SetBkMode(true);
    dc.SetTextColor(0, 0, 0);
    qview::Font(dc, panel, 1);
    qview::DrawShortened(dc, std::string(e->LayoutName()), x + 110, y, w - 135, 20, w - 135);
    // In the printed list the time, the print's duration and the images have the line under the
    // mode, and the size opens the foot line, left of the copies or meters printed; elsewhere the
    // time ends the profile line (before the handle) and the size has the line under the mode.
    const int lineW = LargeLineWidth();
    dc.SelectFont(UI_FONT_TINY);
    const std::string time = TimeLine(*e);
    const int profileW =
        ShowsPrinted() ? w - 135 : TimeEndingTheLine(dc, time, x, y + 20, 20, 110, w - kHandleWidth - 2);
    dc.SelectFont(UI_FONT_SMALL);
    const std::string profile =
        e->LayoutText().empty() ? "<Undefined profile>" : std::string(e->LayoutText());
    qview::Text(dc, profile, x + 110, y + 20, profileW, 20, DT_LEFT | DT_SINGLELINE | DT_END_ELLIPSIS);
    // g_modeSlot is the size DrawRowsLocked found for every visible row, so a row redrawn alone by
    // OutQ_DrawItem keeps the size of its neighbours.
    qview::FittedText(dc, ModeLine(*e), x + 155, y + 40, lineW, 20, DT_LEFT, g_modeSlot);
    dc.SelectFont(UI_FONT_SMALL);
    // Progress runs before the printed list's size text because that text must end where the
    // copies or metres text begins.
    const int progress = Progress(dc, *e, x, y, w);
    dc.SelectFont(UI_FONT_TINY);
    if (ShowsPrinted()) {
        qview::FittedText(dc, time + ImagesText(*e), x + 155, y + 60, lineW, 20, DT_LEFT);
        qview::FittedText(dc, SizeText(*e), x + 110, y + 80, progress - 8 - (x + 110), 20, DT_LEFT);
    } else {
        qview::FittedText(dc, SizeText(*e) + ImagesText(*e), x + 155, y + 60, lineW, 20, DT_LEFT);
    }
    dc.SelectFont(UI_FONT_BIG);
    // The big letter sits in a 38 px square left of the mode line at x + 155.
    qview::FittedText(dc, ModeLetter(*e), x + 110, y + 40, 38, 38, DT_CENTER | DT_VCENTER);
    if (ShowsOut()) {
        // The state icon sits left of the reorder handle (16 px at the right edge), whole.
        if (const char* icon = StateIcon(e->State()))
            qview::Skin(dc, icon, x + w - kHandleWidth - 2 - kStateIcon, y + OutQ.pitch - 26, 255);
        // The reorder handle is hidden while any row is marked.
        if (OutQ.marking.load() == 0)
            qview::SkinStretched(dc, "Scrollbar_handle2", x + w - kHandleWidth, y, kHandleWidth,
                                 OutQ.pitch - 6, 255);
    }
}

void OutQ_DrawItemMedium(int x0, int y, QueueEntry* e, bool erase) {
    VNpanel* panel = Screen();
    if (panel == nullptr || e == nullptr) return;
    ZRFdc& dc = panel->screen;
    const int w = ListW();
    const int x = RowStart(dc, panel, x0, y, e, erase, true);
    qview::Icon(dc, *e, x, y, 50, OutQ.pitch - 6);
    dc.SetBkMode(true);
    dc.SetTextColor(0, 0, 0);
    // The name line ends in the time (with the print's duration in the printed list); the lines
    // end at the handle in Out.db, where the state icon sits at the foot line's end.
    const int right = ShowsOut() ? w - kHandleWidth - 2 : w - 2;
    dc.SelectFont(UI_FONT_TINY);
    const int nameW = TimeEndingTheLine(dc, TimeLine(*e), x, y, 18, 60, right);
    qview::Font(dc, panel, 1);
    qview::DrawShortened(dc, std::string(e->LayoutName()), x + 60, y, nameW, 18, nameW);
    dc.SelectFont(UI_FONT_SMALL);
    // Only the letter's first character fits the 32 px square of the medium row.
    const std::string letter = ModeLetter(*e).substr(0, 1);
    qview::FittedText(dc, letter, x + 60, y + 18, 32, 32, DT_CENTER | DT_VCENTER);
    dc.SelectFont(UI_FONT_TINY);
    const std::string profile =
        e->LayoutText().empty() ? "<Undefined profile>" : std::string(e->LayoutText());
    qview::Text(dc, ModeName(*e) + " - " + Direction(*e) + " - " + profile, x + 92, y + 18, right - 92, 16,
                DT_LEFT | DT_SINGLELINE | DT_END_ELLIPSIS);
    char copies[48];
    if (ShowsPrinted())
        std::snprintf(copies, sizeof copies, " - <Copies>: %d/%d", e->CopiesPrinted(), e->Copies());
    else
        std::snprintf(copies, sizeof copies, " - <Copies>: %d", e->Copies());
    // In Out.db the foot line stops at w - 150, before the state icon drawn at x + w - 50.
    qview::FittedText(dc, SizeText(*e) + copies, x + 92, y + 34, ShowsOut() ? w - 150 : right - 92, 16,
                      DT_LEFT);
    if (ShowsOut()) {
        if (const char* icon = StateIcon(e->State()))
            qview::Skin(dc, icon, x + w - 50, y + OutQ.pitch - 6 - kStateIcon, 255);
        if (OutQ.marking.load() == 0)
            qview::SkinStretched(dc, "Scrollbar_handle2", x + w - 16, y, 16, OutQ.pitch - 6, 255);
    }
}

void OutQ_DrawItemSmall(int x0, int y, QueueEntry* e, bool erase) {
    VNpanel* panel = Screen();
    if (panel == nullptr || e == nullptr) return;
    ZRFdc& dc = panel->screen;
    const int w = ListW();
    const int x = RowStart(dc, panel, x0, y, e, erase, true);
    qview::Icon(dc, *e, x, y, 20, OutQ.pitch - 6);
    dc.SetBkMode(true);
    dc.SetTextColor(0, 0, 0);
    dc.SelectFont(UI_FONT_SMALL);
    const std::string letter = ModeLetter(*e).substr(0, 1);
    // The letter is drawn in a 24 px column between the 20 px icon and the name.
    qview::FittedText(dc, letter, x + 30, y, 24, OutQ.pitch - 6, DT_LEFT | DT_VCENTER);
    qview::Font(dc, panel, 1);
    qview::DrawShortened(dc, std::string(e->LayoutName()), x + 60, y, w - 120, OutQ.pitch - 6, w - 120);
    if (ShowsOut()) {
        if (const char* icon = StateIcon(e->State())) qview::Skin(dc, icon, x + w - 50, y + 2, 255);
        qview::SkinStretched(dc, "Scrollbar_handle2", x + w - 16, y, 16, OutQ.pitch - 6, 255);
    }
}

namespace {

void DrawEntry(int x, int y, QueueEntry* e, bool erase) {
    // The mode is clamped to 0..2, so the default branch draws the small rows of mode 2.
    switch (OutQ_ViewMode()) {
        case 0:
            OutQ_DrawItemLarge(x, y, e, erase);
            break;
        case 1:
            OutQ_DrawItemMedium(x, y, e, erase);
            break;
        default:
            OutQ_DrawItemSmall(x, y, e, erase);
            break;
    }
}

int RowY(int row) {
    // Unlike RowAt, the drag in progress counts here. Example: row 2, pitch 120, origin 100,
    // offset -40 and drag 10 give y 310.
    return row * OutQ.pitch + OutQ.scroll.origin + OutQ.scroll.offset + OutQ.scroll.drag;
}

void DrawRowLocked(ZRFdc& dc, int row, bool erase) {
    const int count = OutQ.shown->Count();
    // Rows outside the queue's current length are skipped, which covers a first/last window older
    // than the queue.
    if (row < 0 || row >= count) return;
    const int y = RowY(row);
    // Clipped to the list, so that rows partly scrolled out do not draw over the card or the
    // header; the clip is cleared again after the row.
    dc.SetClip(ListX(), ListY(), ListW(), ListH(), ZRF_RGN_COPY);
    DrawEntry(ListX(), y, OutQ.shown->Entry(row), erase);
    // Each row but the last gets a separator in the 6 px gap at its foot.
    if (row < count - 1) qview::SkinWide(dc, "separatore", ListX(), y + OutQ.pitch - 3, ListW());
    dc.SetClip(0, 0, 0, 0, 0);
}

void DrawRowsLocked(ZRFdc& dc) {
    // The queue may have changed since the last scroll update: clamp to what it holds now.
    const int count = OutQ.shown->Count();
    const int last = std::min(OutQ.scroll.last, count);
    // Only the large rows share one mode-line size: the mode lines of the visible rows are
    // measured in the small font against LargeLineWidth, and the caller's font is put back
    // afterwards.
    if (OutQ_ViewMode() == 0) {
        std::vector<std::string> modes;
        for (int r = std::max(0, OutQ.scroll.first); r < last; ++r)
            modes.push_back(ModeLine(*OutQ.shown->Entry(r)));
        const platform::gfx::Font* before = dc.GetFont();
        dc.SelectFont(UI_FONT_SMALL);
        g_modeSlot = qview::ColumnSlot(dc, modes, LargeLineWidth());
        dc.SetFont(before);
    }
    for (int r = std::max(0, OutQ.scroll.first); r < last; ++r) DrawRowLocked(dc, r, false);
}

}  // namespace

void OutQ_DrawItem(int row, bool erase) {
    VNpanel* panel = Screen();
    if (panel == nullptr || OutQ.shown == nullptr) return;
    {
        // The queue's lock is taken before the draw mutex, the order that OutQ_Draw and
        // OutQ_DrawActiveJob keep too.
        std::lock_guard<QueueDbase> lock(*OutQ.shown);
        std::lock_guard draw(panel->drawMutex);
        DrawRowLocked(panel->screen, row, erase);
        // The whole list area, not just the row, goes into the pushed screens and is presented
        // after the locks are released.
        panel->KeepInPushedScreens(ListX(), ListY(), ListW(), ListH());
    }
    panel->Present(ListX(), ListY(), ListW(), ListH());
}

void OutQ_Draw() {
    // The card is drawn first and under its own locks, so it is refreshed even when the list has
    // no geometry yet.
    OutQ_DrawActiveJob();
    VNpanel* panel = Screen();
    if (panel == nullptr || OutQ.shown == nullptr || ListW() <= 0) return;
    {
        std::lock_guard<QueueDbase> lock(*OutQ.shown);
        std::lock_guard draw(panel->drawMutex);
        ZRFdc& dc = panel->screen;
        // The whole area is restored, so the rows below are drawn without erasing their own
        // strips.
        panel->RestorePageBackground(ListX(), ListY(), ListW(), ListH());
        // Entries added or taken since the last reset: the rows follow, unless a finger is on
        // the list (its gesture keeps the scroll state it started with; its release catches up).
        if (OutQ.scroll.count != OutQ.shown->Count() && panel->touchArea != VN_AREA_OUTQ) {
            OutQ.scroll.count = OutQ.shown->Count();
            OutQ.scroll.Update(0);
        }
        DrawRowsLocked(dc);
        const int count = OutQ.shown->Count();
        // touchedItem is 1-based; 0 means no row was touched.
        const int touched = panel->touchedItem - 1;
        // While reordering, the target row gets a highlight (reorderTarget is 1-based, 0 while the
        // finger is over the row's own place), the source row a fainter one, and a copy of the
        // dragged entry is drawn last at dragY, above everything else.
        if (panel->dragMode == VN_DRAG_REORDER && touched >= 0 && touched < count) {
            dc.SetClip(ListX(), ListY(), ListW(), ListH(), ZRF_RGN_COPY);
            if (OutQ.reorderTarget > 0)
                qview::SkinStretched(dc, "OverObject", ListX(), RowY(OutQ.reorderTarget - 1), ListW(),
                                     OutQ.pitch - 6, 128);
            qview::SkinStretched(dc, "OverObjectCurrent", ListX(), RowY(touched), ListW(), OutQ.pitch - 6,
                                 92);
            DrawEntry(ListX(), OutQ.dragY, OutQ.shown->Entry(touched), false);
            dc.SetClip(0, 0, 0, 0, 0);
        }
        // The scroll bar shows only outside Out.db, matching OutQ_TouchMove, whose right-edge grab
        // scrolls only there; its position comes from the first row drawn, not from the offset.
        if (!ShowsOut())
            panel->DrawScrollBar(&dc, {ListX(), ListY(), ListW(), ListH()}, count * OutQ.pitch,
                                 std::max(0, OutQ.scroll.first) * OutQ.pitch, true);
        panel->KeepInPushedScreens(ListX(), ListY(), ListW(), ListH());
    }
    panel->Present(ListX(), ListY(), ListW(), ListH());
}

void OutQ_DrawActiveJob() {
    VNpanel* panel = Screen();
    if (panel == nullptr || OutQ.active == nullptr || OutQ.activeRect[2] <= 0) return;
    const int x0 = OutQ.activeRect[0], y = OutQ.activeRect[1], w = OutQ.activeRect[2], h = OutQ.activeRect[3];
    // The print state is read before any lock is taken; it picks the card's buttons and the
    // aborted greying.
    const uint8_t state = PrintState();
    {
        std::lock_guard<QueueDbase> lock(*OutQ.active);
        std::lock_guard draw(panel->drawMutex);
        ZRFdc& dc = panel->screen;
        panel->RestorePageBackground(x0, y, w, h);
        dc.SetClip(x0, y, w, h, ZRF_RGN_COPY);
        dc.SetBkMode(true);
        if (OutQ.active->Count() > 0) {
            QueueEntry* e = OutQ.active->Entry(0);
            OutQ_SetActiveMenu(e, state);
            // The card moves with its swipe, and the uncovered button is kActiveButton wide on
            // either side.
            const int x = x0 + e->swipe;
            if (e->swipe > 0)
                qview::SkinStretched(dc, MenuImage(e->menu[1]), x - kActiveButton, y, kActiveButton, h, 255);
            if (e->swipe < 0)
                qview::SkinStretched(dc, MenuImage(e->menu[2]), x + w, y, kActiveButton, h, 255);
            qview::SkinStretched(dc, "Sfondo_Active", x, y, w, h, 255);
            qview::Icon(dc, *e, x + 3, y + 2, 100, 100);
            qview::Font(dc, panel, 2);
            dc.SetTextColor(211, 211, 211);
            // The labels are right-aligned in a column, and the values drawn at x + 214 follow
            // them in the same order: length, width, copies and start time.
            qview::Text(dc, "<Length>:\n<Width>:\n<Copies>:\n<Started>:", x + 118, y + 4, 90, 102, DT_RIGHT);
            dc.SetTextColor(191, 191, 191);
            qview::Text(dc, "<Mode>:\n<Calibration>:", x + 118, y + 108, 90, 50, DT_RIGHT);
            qview::Font(dc, panel, 3);
            dc.SetTextColor(255, 255, 255);
            char values[256];
            char images[64] = "";
            if (e->ImageCount() >= 2)
                std::snprintf(images, sizeof images, " (%d images in the layout)", e->ImageCount());
            // Metres give the length one decimal and the width three; millimetres give whole
            // numbers for both.
            if (Metres())
                std::snprintf(values, sizeof values, "%.1f m\n%.3f m\n%d%s\n%s", e->LengthMm() / 1000.0,
                              e->WidthMm() / 1000.0, e->Copies(), images, TimeText(e->Time()).c_str());
            else
                std::snprintf(values, sizeof values, "%.0f mm\n%.0f mm\n%d%s\n%s", e->LengthMm(),
                              e->WidthMm(), e->Copies(), images, TimeText(e->Time()).c_str());
            dc.DrawTextBoxA(values, x + 214, y + 4, 236, 102, DT_LEFT);
            const std::string profile =
                e->LayoutText().empty() ? "<Undefined profile>" : std::string(e->LayoutText());
            qview::Text(dc, profile, x + 214, y + 132, 236, 24, DT_LEFT | DT_SINGLELINE | DT_END_ELLIPSIS);
            qview::Font(dc, panel, 4);
            qview::FittedText(dc, ModeName(*e) + " - " + Direction(*e), x + 214, y + 108, 236, 24, DT_LEFT);
            qview::Font(dc, panel, 5);
            dc.DrawTextBoxA(std::string(e->LayoutName()).c_str(), x + 4, y + 164, w - 8, 40,
                            DT_LEFT | DT_SINGLELINE | DT_END_ELLIPSIS);
            qview::Font(dc, panel, 6);
            qview::FittedText(dc, ModeLetter(*e), x + 4, y + 100, 100, 60, DT_LEFT);
        } else {
            // The skin's empty-area picture lies under the darkening (the page background is
            // the light one every page shares).
            qview::SkinStretched(dc, "Sfondo_Active_Empty", x0, y, w, h, 255);
            dc.FillRectAlpha(x0, y, w, h, 0, 0, 0, 96);
            qview::Font(dc, panel, 6);
            dc.SetTextColor(133, 133, 133);
            dc.DrawTextBoxA("READY TO PRINT", x0, y + 40, w, 60, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
        }
        // An aborted print greys the whole card, whether it holds an entry or shows the empty
        // picture.
        if (state == kPrintAborted) dc.FillRectAlpha(x0, y, w, h, 128, 128, 128, 128);
        dc.SetClip(0, 0, 0, 0, 0);
        panel->KeepInPushedScreens(x0, y, w, h);
    }
    panel->Present(x0, y, w, h);
}

void OutQ_DrawActiveJobHeader() {
    VNpanel* panel = Screen();
    const PrintStatus* status = Status();
    if (panel == nullptr || status == nullptr || ListW() <= 0) return;
    // The strip runs from y 12 to 40, across the list's width.
    const int x = ListX(), y = 2 * 6, right = ListX() + ListW(), h = 40 - y;
    const int percent = std::clamp(status->percent.load(), 0, 100);
    // The done part ends at p. Example: x 10, right 610 and 25 % give p 160; under 1 % it stays at
    // x.
    const int p = percent >= 1 ? x + (right - x) * percent / 100 : x;
    // The colour is packed with its low byte first, given to FillRectAlpha as the first of its
    // three colour arguments.
    const uint32_t c = status->colour.load();
    const std::string text = status->Text();
    {
        std::lock_guard draw(panel->drawMutex);
        ZRFdc& dc = panel->screen;
        panel->RestorePageBackground(x, y, right - x, h);
        // With a status text, the rest of the strip is tinted translucent and the done part is
        // drawn solid; without one, the whole strip is tinted.
        if (!text.empty()) {
            dc.FillRectAlpha(p, y, right - p, h, c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF, 64);
            if (percent > 0) dc.FillRectAlpha(x, y, p - x, h, 0, 255, 0, 255);
        } else {
            dc.FillRectAlpha(x, y, right - x, h, c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF, 64);
        }
        qview::Font(dc, panel, 3);
        dc.SetBkMode(true);
        dc.SetTextColor(0, 0, 0);
        qview::Text(dc, text.empty() ? "<Active job>" : "<Active job>: " + text, x + 5, 12, right - x - 10,
                    h - 2, DT_LEFT | DT_SINGLELINE | DT_VCENTER);
        panel->KeepInPushedScreens(x, y, right - x, h);
    }
    panel->Present(x, y, right - x, h);
}

void OutQ_UpdateToolbar() {
    VNpanel* panel = TheVNpanel();
    // Nothing happens before the panel's widgets exist.
    if (panel == nullptr || !panel->slots) return;
    if (OutQ.marking.load() <= 0) {
        // Outside marking, widgets 3 to 7 show and 8 to 16 hide; each widget list is closed by 0.
        panel->ShowWidgets(false, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0);
        panel->ShowWidgets(true, 3, 4, 5, 6, 7, 0);
        return;
    }
    // In the archive and trash, widget 12 is shown or hidden but never enabled.
    const bool other = !ShowsArchiveOrTrash();
    panel->EnableWidgets(other, 12, 0);
    // Restoring from the archive is what its button is for: widget 13 stays usable there.
    panel->EnableWidgets(other || OutQ.shown == OutQ.archive, 13, 0);
    panel->ShowWidgets(false, 3, 4, 5, 6, 7, 0);
    panel->ShowWidgets(true, 8, 9, 14, 15, 16, 0);
    // The archive shows 13 in place of 12, and the trash shows 11 in place of 10.
    const bool archive = OutQ.shown == OutQ.archive, trash = OutQ.shown == OutQ.trash;
    panel->ShowWidgets(archive, 13, 0);
    panel->ShowWidgets(!archive, 12, 0);
    panel->ShowWidgets(trash, 11, 0);
    panel->ShowWidgets(!trash, 10, 0);
}

// ---- marking ----

void OutQ_SelectAll() {
    if (OutQ.shown == nullptr) return;
    int n = 0;
    {
        std::lock_guard<QueueDbase> lock(*OutQ.shown);
        n = OutQ.shown->Count();
        for (int i = 0; i < n; ++i) OutQ.shown->Entry(i)->mark = 1;
        // marking counts the marked rows; OutQ_TouchUp adds to it and takes from it as rows are
        // tapped.
        OutQ.marking = n;
    }
    // The first row counts as touched once anything is marked.
    if (VNpanel* panel = TheVNpanel()) panel->touchedItem = n > 0 ? 1 : 0;
    // The toolbar's buttons are drawn once the queue's lock is let go.
    OutQ_UpdateToolbar();
}

void OutQ_UnselectAll(int item) {
    if (OutQ.shown == nullptr) return;
    VNpanel* panel = TheVNpanel();
    // A negative item clears every mark and swipe, closes the row menu and ends marking; any other
    // value closes only the open row menu, found by openName.
    if (item < 0) {
        {
            std::lock_guard<QueueDbase> lock(*OutQ.shown);
            for (int i = 0; i < OutQ.shown->Count(); ++i) {
                QueueEntry* e = OutQ.shown->Entry(i);
                e->mark = 0;
                e->swipe = 0;
            }
        }
        OutQ.openItem = 0;
        OutQ.openName.clear();
        OutQ.marking = 0;
        if (panel != nullptr) panel->touchedItem = 0;
        OutQ_UpdateToolbar();
        return;
    }
    int row = -1;
    {
        std::lock_guard<QueueDbase> lock(*OutQ.shown);
        row = FindRow(OutQ.shown, OutQ.openName);
        if (row >= 0) {
            QueueEntry* e = OutQ.shown->Entry(row);
            e->swipe = 0;
            // While marking is on, the row keeps its mark: the mark that OutQ_TouchUp set when the
            // menu opened is dropped only outside marking.
            if (OutQ.marking.load() == 0) e->mark = 0;
        }
    }
    OutQ.openItem = 0;
    OutQ.openName.clear();
    // Drawn after the lock is let go, since OutQ_DrawItem takes the queue's lock itself.
    if (row >= 0) OutQ_DrawItem(row, true);
}

// ---- actions ----

namespace {

// Marks only the entry of that name (a row menu acts on its own row); returns the marks as
// they were, to put back when the question is declined.
std::vector<std::string> MarkOnly(const std::string& name) {
    std::vector<std::string> before;
    std::lock_guard<QueueDbase> lock(*OutQ.shown);
    for (int i = 0; i < OutQ.shown->Count(); ++i) {
        QueueEntry* e = OutQ.shown->Entry(i);
        if (e->mark) before.emplace_back(e->Name());
        e->mark = e->Name() == name ? 1 : 0;
    }
    return before;
}

void RestoreMarks(const std::vector<std::string>& names) {
    // Marks are put back by name, so rows that moved meanwhile keep their own marks and names no
    // longer in the queue are passed over.
    std::lock_guard<QueueDbase> lock(*OutQ.shown);
    for (int i = 0; i < OutQ.shown->Count(); ++i) {
        QueueEntry* e = OutQ.shown->Entry(i);
        e->mark = std::find(names.begin(), names.end(), e->Name()) != names.end() ? 1 : 0;
    }
}

bool Ask(const char* text) {
    VNpanel* panel = TheVNpanel();
    // Without a panel every question counts as declined.
    return panel != nullptr && panel->YesNoBox(text);
}

void MoveMarked(QueueDbase* to) {
    // Nothing moves into the shown queue itself or into an absent one, and an empty queue makes no
    // call.
    if (to == nullptr || to == OutQ.shown) return;
    const int n = OutQ.shown->Count();
    if (n > 0) OutQ.shown->MoveRangeTo(0, n, *to, true);
}

bool RunAction(int type) {
    // Returns false only when the trash, archive or restore question is declined; the caller then
    // keeps the marks and the drawing as they were.
    QueueDbase* shown = OutQ.shown;
    switch (type) {
        case 1: {
            if (!Ask("<Permanently delete layout?>")) break;
            // The names are gathered under the lock, and the files are deleted after it is
            // released.
            std::vector<std::string> names;
            {
                std::lock_guard<QueueDbase> lock(*shown);
                for (int i = 0; i < shown->Count(); ++i)
                    if (shown->Entry(i)->mark) names.emplace_back(shown->Entry(i)->Name());
            }
            // A layout file another entry still names (a copy, a stopped print's entry) stays.
            for (const std::string& n : names)
                if (OutQ_LayoutUnshared(n, shown)) DeleteLayoutFile(n.c_str());
            // The marked entries are removed only after the file check, since OutQ_LayoutUnshared
            // leaves out exactly these marked entries of the shown queue.
            shown->RemoveMarked(true);
            break;
        }
        case 2:
            if (!Ask("<Move layout to trash?>")) return false;
            MoveMarked(OutQ.trash);
            break;
        case 3:
        case 4:
        // Marked entries take state type - 2 (type 4 gives state 2) and then go to Out.db.
        case 5: {
            {
                std::lock_guard<QueueDbase> lock(*shown);
                for (int i = 0; i < shown->Count(); ++i)
                    if (shown->Entry(i)->mark) shown->Entry(i)->SetState(static_cast<uint8_t>(type - 2));
            }
            MoveMarked(OutQ.out);
            break;
        }
        case 6:
            if (!Ask("<Archive layout?>")) return false;
            MoveMarked(OutQ.archive);
            break;
        case 7:
            if (!Ask("<Restore layout?>")) return false;
            MoveMarked(OutQ.out);
            break;
        case 8:
        case 9:
        case 10:
            // The status type - 7 goes to the whole range of the shown queue (type 9 gives 2).
            shown->SetStatus(0, shown->Count(), static_cast<uint8_t>(type - 7), true);
            break;
        case 11:
        case 12:
        case 13: {
            if (OutQ.out == nullptr) break;
            // Both queues are locked together. The copies are gathered before any is appended, and
            // the originals stay where they are.
            QueueLocks locks({shown, OutQ.out});
            std::vector<QueueEntry> copies;
            for (int i = 0; i < shown->Count(); ++i)
                if (shown->Entry(i)->mark) copies.push_back(*shown->Entry(i));
            for (QueueEntry& c : copies) {
                // Each copy starts afresh in state type - 10, with no copies or metres printed,
                // and the queue is saved once after all are appended.
                c.SetState(static_cast<uint8_t>(type - 10));
                c.SetCopiesPrinted(0);
                c.SetMetres(0);
                OutQ.out->Append(c, false);
            }
            OutQ.out->Save(-1);
            break;
        }
        default:
            break;
    }
    return true;
}

}  // namespace

bool OutQ_Action(int type) {
    if (OutQ.shown == nullptr) return false;
    VNpanel* panel = TheVNpanel();
    // The press is marked as consumed, so its release does nothing more.
    if (panel != nullptr) panel->dragMode = VN_DRAG_CONSUMED;
    if (!RunAction(type)) return false;
    OutQ_UnselectAll(-1);
    // The rows removed or moved show at once: the scroll takes the new count before the list is
    // redrawn.
    OutQ.scroll.count = OutQ.shown->Count();
    OutQ.scroll.Update(0);
    OutQ_Draw();
    return true;
}

void OutQ_EmptyTrash() {
    if (OutQ.trash == nullptr || !Ask("<Really remove all 'Job queue' from trashcan?>")) return;
    {
        // Every output queue is asked whether it still names a layout: all of them are held,
        // in the global order, while the trash is emptied.
        const JobQueues& q = StoreQueues();
        // The trash appears both through the store and through OutQ.
        QueueLocks locks({q.out, q.outActive, q.outPrinted, q.outArchive, q.outTrash, OutQ.trash});
        std::vector<std::string> names;
        for (int i = 0; i < OutQ.trash->Count(); ++i) {
            // Every trash entry is marked, so that OutQ_LayoutUnshared leaves the trash's own
            // entries out and a layout file goes only when no other queue names it.
            OutQ.trash->Entry(i)->mark = 1;
            names.emplace_back(OutQ.trash->Entry(i)->Name());
        }
        for (const std::string& n : names)
            if (OutQ_LayoutUnshared(n, OutQ.trash)) DeleteLayoutFile(n.c_str());
        OutQ.trash->Clear(true);
    }
    OutQ_Reset();
}

// ---- touch ----

namespace {

void ActiveCopies(VNpanel* panel) {
    PrintStatus* status = Status();
    if (status == nullptr) return;
    int old = 0, done = 0;
    std::string name;
    {
        std::lock_guard<QueueDbase> lock(*OutQ.active);
        if (OutQ.active->Count() == 0) return;
        const QueueEntry* e = OutQ.active->Entry(0);
        name = std::string(e->Name());
        // The old count is the print's own total once it reports one, otherwise the entry's
        // request; the count done is the larger of the print's and the entry's.
        old = status->copiesTotal.load() > 0 ? status->copiesTotal.load() : e->Copies();
        done = std::max(status->copiesDone.load(), static_cast<int>(e->CopiesPrinted()));
    }
    // The new count must be at least two above the copies done, up to the 5000 limit: with 3 done,
    // 5 is the least accepted.
    const int minimum = std::min(done + 2, 5000);
    // The print's pause stays set while the number is asked for and is cleared once the answer is
    // handled, whatever it was.
    status->pause = 1;
    int value = -1;
    if (OutQ_CopiesKeyboardHook != nullptr) {
        value = OutQ_CopiesKeyboardHook(minimum, minimum, 5000);
    } else if (panel != nullptr) {
        int32_t bound = minimum;
        // The editor writes the chosen value into bound, within minimum..5000.
        ZRFparm parameter("", minimum, minimum, 5000, &bound, 0, "%.0lf");
        if (panel->EditParameter("Copies", &parameter)) value = bound;
    }
    if (value >= minimum && value <= 5000) {
        // The card shows the entry's requested copies: the entry asks for the new number too
        // (the print reads it when it has not begun yet, and files it when it ends). An entry
        // that left the card while the keypad was open is not the one the number was typed for.
        bool still = false;
        {
            std::lock_guard<QueueDbase> lock(*OutQ.active);
            if (QueueEntry* e = OutQ.active->Find(name)) {
                e->SetCopies(static_cast<uint16_t>(value));
                status->copiesTotal = value;
                still = true;
            }
        }
        if (still)
            ZRFlog::Instance()->Print(Channel(), "OutQ_HitTest: changed number of requested copies %d=>%d", old,
                                      value);
        else
            ZRFlog::Instance()->Print(Channel(), "OutQ_HitTest: %s left the card, copies not changed",
                                      name.c_str());
        OutQ_DrawActiveJob();
    }
    status->pause = 0;
}

// The answer to a card's question is for the entry it was asked on: one whose print ended while
// the question was open took its buttons with it (the next print on the card is not touched).
bool StillOnCard(const std::string& name, const char* what) {
    bool still = false;
    {
        std::lock_guard<QueueDbase> lock(*OutQ.active);
        still = OutQ.active->Find(name) != nullptr;
    }
    if (!still)
        ZRFlog::Instance()->Print(Channel(), "OutQ_HitTest: %s left the card, not %s", name.c_str(), what);
    return still;
}

void ActivePress(VNpanel* panel, int x, bool isDouble) {
    if (OutQ.active == nullptr || OutQ.active->Count() == 0) return;
    VNprintServer* server = VNprintServer::Instance();
    // A double press edits the copies only when the controller's extended commands include 'Y';
    // otherwise it is handled as a single press.
    if (isDouble && server != nullptr && server->ExtendedCommands().find('Y') != std::string::npos) {
        ActiveCopies(panel);
        return;
    }
    panel->touchArea = VN_AREA_ACTIVE;
    panel->touchedItem = 1;
    uint8_t action = 0;
    std::string name;
    {
        std::lock_guard<QueueDbase> lock(*OutQ.active);
        if (OutQ.active->Count() > 0) {
            QueueEntry* e = OutQ.active->Entry(0);
            // The buttons follow the print state now, not what the card showed when drawn.
            OutQ_SetActiveMenu(e, PrintState());
            // The hit is judged under the lock, against the buttons of the current print state.
            action = panel->SwipeMenuHit(x, VN_AREA_ACTIVE, kActiveButton, e);
            name = std::string(e->Name());
        }
    }
    // Kept for OutQ_TouchMove and OutQ_TouchUp, which find the card's entry by this name.
    OutQ.activeName = name;
    switch (action) {
        case 1:
            if (!panel->YesNoBox("<Delete job?>")) return;
            // The print may have started while the question was open: a printing entry stays.
            if (PrintState() == kPrintBusy) {
                ZRFlog::Instance()->Print(Channel(), "OutQ_HitTest: %s is printing, not deleted",
                                          name.c_str());
                return;
            }
            // The entry moves to the trash by name, so an entry that left meanwhile moves nothing;
            // both queues are then saved.
            if (OutQ.trash != nullptr) OutQ.active->MoveByName(name, *OutQ.trash, true), OutQ.trash->Save(-1);
            OutQ.active->Save(-1);
            OutQ_DrawActiveJob();
            return;
        case 14:
            // Each request carries the name, and is made only when the same entry is still on the
            // card after the question.
            if (!panel->YesNoBox("<Abort job?>") || !StillOnCard(name, "aborted")) return;
            if (server != nullptr) server->SetPrintRequest(kRequestAbort, kStatusOrange, "<Aborting job>...", name);
            return;
        case 15:
            if (!panel->YesNoBox("<Stop job?>") || !StillOnCard(name, "stopped")) return;
            if (server != nullptr) server->SetPrintRequest(kRequestStop, kStatusOrange, "<Stopping job>...", name);
            return;
        case 16: {
            if (!panel->YesNoBox("<Start job?>")) return;
            bool started = false;
            {
                std::lock_guard<QueueDbase> lock(*OutQ.active);
                // The state and the start command are given only to the entry the question was
                // asked on.
                if (QueueEntry* e = OutQ.active->Find(name)) {
                    e->SetState(QueueEntry::kStatePlay);
                    e->swipe = 0;
                    started = true;
                }
            }
            if (started) {
                OutQ.active->Save(-1);
                if (theApp != nullptr) theApp->PostCommand(ID_START_PRINT, 0);
            }
            return;
        }
        default:
            break;
    }
}

}  // namespace

void OutQ_TouchCancel() {
    // Only the gesture's names and targets are dropped; dragMode and the scroll are left as they
    // are.
    OutQ.activeName.clear();
    OutQ.scrollGrab = 0;
    OutQ.reorderTarget = 0;
    OutQ.touchedName.clear();
}

void OutQ_HitTest(int area, int x, int y, bool isDouble) {
    VNpanel* panel = TheVNpanel();
    if (panel == nullptr || OutQ.shown == nullptr) return;
    OutQ.touchedName.clear();
    if (area == VN_AREA_ACTIVE) {
        ActivePress(panel, x, isDouble);
        // A double press on the card ends here; a single press goes on to close the menus below.
        if (isDouble) return;
    } else if (area == VN_AREA_OUTQ && y > ListY()) {
        // A press within 48 px of the list's right edge takes the scroll grab, which
        // OutQ_TouchMove uses only outside Out.db.
        if (x > ListX() + ListW() - 48) {
            OutQ.scrollGrab = 1;
            panel->touchArea = VN_AREA_OUTQ;
        }
        panel->touchArea = VN_AREA_OUTQ;
        int row = RowAt(y);
        uint8_t action = 0;
        std::string name;
        {
            std::lock_guard<QueueDbase> lock(*OutQ.shown);
            // A press below the last row touches no row.
            if (row >= OutQ.shown->Count()) row = -1;
            if (row >= 0) {
                QueueEntry* e = OutQ.shown->Entry(row);
                name = std::string(e->Name());
                OutQ.touchedName = name;
                panel->touchedItem = row + 1;
                // The long-press timer starts on any row press; a move cancels it once a gesture
                // begins, and OutQ_LongPress handles it if it fires.
                panel->SetUserTimer(ZRF_TIMER_LONGPRESS, 600, 1);
                if (!isDouble) {
                    // A press within 30 px of the area's right edge, on the handle, arms a
                    // reorder; OutQ_TouchMove starts one only in Out.db.
                    if (x > panel->areas[VN_AREA_OUTQ][2] - 30) OutQ.reorderTarget = row + 1;
                    // A button can be hit only while that row's menu is open.
                    if (e->swipe != 0) {
                        OutQ_SetMenu(e);
                        action = panel->SwipeMenuHit(x, VN_AREA_OUTQ, OutQ.buttonWidth, e);
                    }
                }
            }
        }
        if (isDouble && row >= 0) {
            const bool complete = OutQ_OpenLayoutHook == nullptr || OutQ_OpenLayoutHook(name);
            if (!complete &&
                panel->YesNoBox("<Some images in this layout are not available anymore.>\n<Delete job?>")) {
                {
                    std::lock_guard<QueueDbase> lock(*OutQ.shown);
                    // The row is found again by name, since the queue may have changed while the
                    // question was open.
                    const int now = FindRow(OutQ.shown, name);
                    if (now >= 0) OutQ.shown->Remove(now, true);
                }
                OutQ_Reset();
            }
            return;
        }
        if (action != 0) {
            // A row menu acts on its own row only, whatever else is marked.
            const std::vector<std::string> before = MarkOnly(name);
            if (!OutQ_Action(action)) {
                RestoreMarks(before);
                return;
            }
        }
    }
    // Every press: the card's menu closes and an open row menu closes.
    if (OutQ.active != nullptr) {
        bool redraw = false;
        {
            std::lock_guard<QueueDbase> lock(*OutQ.active);
            if (OutQ.active->Count() > 0 && OutQ.active->Entry(0)->swipe != 0) {
                OutQ.active->Entry(0)->swipe = 0;
                redraw = true;
            }
        }
        if (redraw) OutQ_DrawActiveJob();
    }
    // openItem is 1-based, so the open row menu is the one closed here.
    if (OutQ.openItem.load() != 0) {
        panel->dragMode = VN_DRAG_CONSUMED;
        OutQ_UnselectAll(OutQ.openItem.load() - 1);
        OutQ_Draw();
    }
}

void OutQ_TouchMove(int x, int y) {
    VNpanel* panel = TheVNpanel();
    if (panel == nullptr || OutQ.shown == nullptr) return;
    int dx = 0, dy = 0;
    // The direction is taken against the press; 1 or 2 start a swipe and 3 or 4 a scroll.
    const int dir = VNpanel::SwipeDirection(x, y, panel->presses[1].x, panel->presses[1].y, &dx, &dy);
    if (panel->touchArea == VN_AREA_ACTIVE) {
        if (dir == 1 || dir == 2) panel->dragMode = VN_DRAG_SWIPE;
        if (panel->dragMode == VN_DRAG_SWIPE && !OutQ.activeName.empty()) {
            int off = dx;
            // The card bends past kActiveButton on both sides with the same 0.7 exponent as the
            // list.
            if (dx > kActiveButton) off = kActiveButton + static_cast<int>(std::pow(dx - kActiveButton, 0.7));
            if (dx < -kActiveButton)
                off = -kActiveButton - static_cast<int>(std::pow(-dx - kActiveButton, 0.7));
            {
                // The entry pressed, if it is still on the card (a print's end takes it).
                std::lock_guard<QueueDbase> lock(*OutQ.active);
                if (QueueEntry* e = OutQ.active->Find(OutQ.activeName)) e->swipe = static_cast<int16_t>(off);
            }
            OutQ_DrawActiveJob();
        }
        return;
    }
    if (panel->touchArea != VN_AREA_OUTQ) return;
    // A reorder needs a press on the handle, the Out.db list and a touched row.
    const bool reorder = OutQ.reorderTarget != 0 && ShowsOut() && panel->touchedItem > 0;
    if (!reorder) {
        // Once a gesture is under way, a move only cancels the long-press timer.
        if (panel->dragMode != VN_DRAG_NONE) {
            panel->KillUserTimer(ZRF_TIMER_LONGPRESS);
        } else if (dir == 1 || dir == 2) {
            // A swipe needs a touched row and no small rows; otherwise the horizontal move does
            // nothing.
            if (panel->touchedItem > 0 && OutQ_ViewMode() != 2) panel->dragMode = VN_DRAG_SWIPE;
        } else if (dir == 3 || dir == 4) {
            panel->dragMode = VN_DRAG_SCROLL;
        }
    } else if (dir != 0 || panel->dragMode == VN_DRAG_REORDER) {
        if (panel->dragMode != VN_DRAG_REORDER) panel->KillUserTimer(ZRF_TIMER_LONGPRESS);
        panel->dragMode = VN_DRAG_REORDER;
    }
    switch (panel->dragMode) {
        case VN_DRAG_SCROLL: {
            int drag = dy;
            const int count = OutQ.shown->Count();
            // With the scroll grab, the finger's travel is scaled from the bar to the content.
            // Example: 50 rows of 100 px, a 500 px list and a move of 20 px give a drag of 200.
            if (OutQ.scrollGrab && !ShowsOut() && OutQ.scroll.visible > 0)
                drag = static_cast<int>(static_cast<int64_t>(count) * OutQ.pitch * (panel->presses[1].y - y) /
                                        OutQ.scroll.visible);
            // The count follows the queue during the scroll, although OutQ_Draw does not update it
            // while the finger is on the list.
            OutQ.scroll.count = count;
            OutQ.scroll.Update(drag);
            break;
        }
        case VN_DRAG_SWIPE: {
            if (OutQ_ViewMode() == 2) break;
            int row = -1;
            {
                std::lock_guard<QueueDbase> lock(*OutQ.shown);
                row = FindRow(OutQ.shown, OutQ.touchedName);
                if (row >= 0)
                    OutQ.shown->Entry(row)->swipe =
                        static_cast<int16_t>(OutQ_BendOffset(dx, OutQ.buttonWidth, SwipeK()));
            }
            if (row >= 0) OutQ_DrawItem(row, true);
            return;
        }
        case VN_DRAG_REORDER: {
            int touched = 0;
            {
                std::lock_guard<QueueDbase> lock(*OutQ.shown);
                touched = FindRow(OutQ.shown, OutQ.touchedName);
                if (touched < 0) break;
                panel->touchedItem = touched + 1;
                const int count = OutQ.shown->Count();
                // The dragged row's top in list coordinates. Example: pitch 100, row 3 and dy -250
                // give top 50, so the target is row 0, stored as 1.
                const int top = touched * OutQ.pitch + OutQ.scroll.drag + dy;
                // A floor division, so that a top of -1 gives row -1 rather than 0 before the
                // clamp.
                int t = top >= 0 ? top / OutQ.pitch : -1 - (-top - 1) / OutQ.pitch;
                t = std::clamp(t, 0, std::max(0, count - 1));
                // 0 while the row is over its own place, so releasing it there moves nothing.
                OutQ.reorderTarget = t == touched ? 0 : t + 1;
                OutQ.dragY =
                    touched * OutQ.pitch + OutQ.scroll.origin + OutQ.scroll.offset + OutQ.scroll.drag + dy;
            }
            break;
        }
        default:
            break;
    }
    OutQ_Draw();
}

void OutQ_TouchUp(int x, int y) {
    VNpanel* panel = TheVNpanel();
    if (panel == nullptr || OutQ.shown == nullptr) return;
    if (panel->touchArea == VN_AREA_ACTIVE) {
        if (panel->dragMode == VN_DRAG_SWIPE && !OutQ.activeName.empty()) {
            std::lock_guard<QueueDbase> lock(*OutQ.active);
            if (QueueEntry* e = OutQ.active->Find(OutQ.activeName))
                e->swipe = static_cast<int16_t>(
                    std::abs(e->swipe) < kActiveButton ? 0 : (e->swipe > 0 ? kActiveButton : -kActiveButton));
        }
        OutQ.activeName.clear();
        OutQ_DrawActiveJob();
        panel->dragMode = VN_DRAG_NONE;
        return;
    }
    if (panel->touchArea != VN_AREA_OUTQ) return;
    switch (panel->dragMode) {
        case VN_DRAG_SCROLL:
            // The drag is committed into the offset, and Update(0) springs the offset back inside
            // the content.
            OutQ.scroll.offset += OutQ.scroll.drag;
            OutQ.scroll.count = OutQ.shown->Count();
            OutQ.scroll.Update(0);
            break;
        case VN_DRAG_SWIPE: {
            if (OutQ_ViewMode() == 2) break;
            int row = -1;
            {
                std::lock_guard<QueueDbase> lock(*OutQ.shown);
                row = FindRow(OutQ.shown, OutQ.touchedName);
                if (row >= 0) {
                    QueueEntry* e = OutQ.shown->Entry(row);
                    e->swipe = static_cast<int16_t>(OutQ_SnapOffset(e->swipe, OutQ.buttonWidth, SwipeK()));
                    if (e->swipe != 0) {
                        // The open menu is remembered as a 1-based row and by name, and the row is
                        // marked for the action its buttons take.
                        OutQ.openItem = row + 1;
                        OutQ.openName = OutQ.touchedName;
                        e->mark = 1;
                    }
                }
            }
            if (row >= 0) OutQ_DrawItem(row, true);
            break;
        }
        case VN_DRAG_REORDER: {
            std::lock_guard<QueueDbase> lock(*OutQ.shown);
            const int from = FindRow(OutQ.shown, OutQ.touchedName);
            const int to = OutQ.reorderTarget - 1;
            // The dragged entry is found by name: rows the sender took meanwhile move nothing.
            if (from >= 0 && to >= 0 && to < OutQ.shown->Count() && to != from)
                OutQ.shown->Move(from, to, true);
            break;
        }
        case VN_DRAG_NONE:
            // A plain tap while marking toggles the row's mark and the count; when the count drops
            // to zero, marking ends.
            if (OutQ.marking.load() > 0) {
                {
                    std::lock_guard<QueueDbase> lock(*OutQ.shown);
                    const int row = RowAt(y);
                    if (row >= 0 && row < OutQ.shown->Count()) {
                        QueueEntry* e = OutQ.shown->Entry(row);
                        e->mark = e->mark ? 0 : 1;
                        OutQ.marking += e->mark ? 1 : -1;
                    }
                }
                if (OutQ.marking.load() <= 0) OutQ_UnselectAll(-1);
            }
            break;
        default:
            break;
    }
    // The gesture's state is cleared on every release in the list, whatever the gesture was.
    OutQ.reorderTarget = 0;
    OutQ.scrollGrab = 0;
    OutQ.touchedName.clear();
    panel->dragMode = VN_DRAG_NONE;
    // The gesture is over: rows added or taken while it lasted are shown now.
    OutQ.scroll.count = OutQ.shown->Count();
    OutQ.scroll.Update(0);
    OutQ_Draw();
}

void OutQ_LongPress() {
    VNpanel* panel = TheVNpanel();
    if (panel == nullptr || OutQ.shown == nullptr) return;
    // Ignored while marking, in the small rows, or once a gesture has begun.
    if (OutQ.marking.load() > 0 || OutQ_ViewMode() == 2 || panel->dragMode != VN_DRAG_NONE) return;
    {
        std::lock_guard<QueueDbase> lock(*OutQ.shown);
        const int row = FindRow(OutQ.shown, OutQ.touchedName);
        if (row < 0) return;
        OutQ.shown->Entry(row)->mark = 1;
        OutQ.marking = 1;
    }
    OutQ.reorderTarget = 0;
    OutQ_Draw();
    OutQ_UpdateToolbar();
    // Consumed, so the release does not toggle the new mark straight back.
    panel->dragMode = VN_DRAG_CONSUMED;
}

// ---- the adapter ----

namespace {

// Forwards the panel's list calls to the OutQ_ functions, which all work on the one OutQ state.
class OutQView : public VNlistView {
  public:
    void HitTest(int area, int x, int y, bool isDouble) override { OutQ_HitTest(area, x, y, isDouble); }
    void TouchMove(int x, int y) override { OutQ_TouchMove(x, y); }
    void TouchUp(int x, int y) override { OutQ_TouchUp(x, y); }
    void LongPress() override { OutQ_LongPress(); }
    void ReleaseGrab() override { OutQ.scrollGrab = 0; }
    void TouchCancel() override { OutQ_TouchCancel(); }
    void CloseMenus() override {
        if (OutQ.shown == nullptr) return;
        if (OutQ.marking.load() > 0 || OutQ.openItem.load() != 0) {
            OutQ_UnselectAll(-1);
            OutQ_Draw();
        }
    }
    bool MenuOpen() const override { return OutQ.openItem.load() != 0; }
    void Zero() override {
        OutQ_TouchCancel();
        // Everything returns to its first state; with shown nulled, OutQ_Attach picks Out.db
        // again.
        OutQ.scroll = ListScroll();
        OutQ.openItem = 0;
        OutQ.marking = 0;
        OutQ.openName.clear();
        OutQ.reorderTarget = OutQ.dragY = OutQ.scrollGrab = 0;
        shown_ = VNshownQueue::Current;
        OutQ.shown = nullptr;
        OutQ_Attach();
    }
    void SetGeometry() override { OutQ_SetGeometry(); }
    void Reset() override { OutQ_Reset(); }
    void Draw() override { OutQ_Draw(); }
    void SelectAll() override { OutQ_SelectAll(); }
    void UnselectAll() override { OutQ_UnselectAll(-1); }
    void Action(int type) override { OutQ_Action(type); }
    void EmptyTrash() override { OutQ_EmptyTrash(); }
    void Show(VNshownQueue queue) override {
        shown_ = queue;
        OutQ_Attach();
        // The old queue's marks and open menu are cleared before the shown queue switches.
        if (OutQ.shown != nullptr) OutQ_UnselectAll(-1);
        switch (queue) {
            case VNshownQueue::Printed:
                OutQ.shown = OutQ.printed;
                break;
            case VNshownQueue::Archive:
                OutQ.shown = OutQ.archive;
                break;
            case VNshownQueue::Trash:
                OutQ.shown = OutQ.trash;
                break;
            default:
                OutQ.shown = OutQ.out;
                break;
        }
    }
    void UpdateToolbar() override { OutQ_UpdateToolbar(); }
    void DrawActiveJobHeader() override { OutQ_DrawActiveJobHeader(); }
    void DrawActiveJob() override { OutQ_DrawActiveJob(); }
};

}  // namespace

VNlistView* OutQ_View() {
    // A single instance serves every caller.
    static OutQView view;
    return &view;
}
