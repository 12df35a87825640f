// The source-image list (design note in queue_views.h).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "frameworklib/app/zrf_app.h"
#include "frameworklib/log/zrf_log.h"
#include "frameworklib/ui/zrf_widget.h"
#include "operator/outq_print.h"
#include "operator/queue_load.h"
#include "operator/queue_view_draw.h"
#include "operator/queue_views.h"
#include "operator/vn_panel.h"
#include "printserver/jobstore/image_job.h"
#include "printserver/jobstore/queue_dbase.h"
#include "printserver/vn_parm_ids.h"

// The one record that every SourceQ_ function and the adapter work on; its queue pointers come
// from StoreQueues through SourceQ_Attach.
QueueView SourceQ;

namespace {
// The adapter's TouchUp sets these just before calling SourceQ_TouchUp, which passes them on to
// Drop.
int g_releaseX = 0, g_releaseY = 0;  // where the finger lifted (the drop point)
}  // namespace
// Null until the layout editor installs it; Drop then adds each name to the panel's editor
// directly.
int (*SourceQ_DropOnEditorHook)(const std::vector<std::string>& storedNames) = nullptr;

namespace {

using qview::Screen;

int Channel() {
    static const int channel = ZRFlog::Instance()->RegisterChannel("Varnolt");
    return channel;
}

int Left() {
    return SourceQ.listRect[0];
}
int Top() {
    return SourceQ.listRect[1];
}
int Width() {
    return SourceQ.listRect[2];
}
int Height() {
    return SourceQ.listRect[3];
}

// Linear search by stored name. A null queue, an empty name or a name no longer present gives -1,
// which is how gestures notice a row that has left the queue. Every caller holds the queue's lock.
int FindRow(QueueDbase* q, const std::string& name) {
    if (q == nullptr || name.empty()) return -1;
    for (int i = 0; i < q->Count(); ++i)
        if (q->Entry(i)->Name() == name) return i;
    return -1;
}

// Adds the uncommitted drag distance to the offset, so rows follow the finger during a scroll
// until TouchUp folds drag into offset.
int RowY(int row) {
    return row * SourceQ.pitch + Top() + SourceQ.scroll.offset + SourceQ.scroll.drag;
}

// Top of the receiving zone (the bar starts 6 px lower); the list's bottom when none.
int ReceivingLine(int n) {
    // Example: top 0, height 600 and two receiving rows give 600 - 212 - 26 = 362.
    return n > 0 ? Top() + Height() - n * kReceivingPitch - 26 : Top() + Height();
}

}  // namespace

int SourceQ_ViewMode() {
    // Clamped because the mode indexes the three-entry pitch and button tables.
    return std::clamp(qview::Parameter(VN_PARM_SOURCEQ_VIEW_MODE), 0, 2);
}

bool SourceQ_Busy() {
    // The receiver thread reads this, which is why both fields are atomics.
    return SourceQ.marking.load() != 0 || SourceQ.openItem.load() != 0;
}

int SourceQ_ReceivingShown() {
    const int n = SourceQ.receiving != nullptr ? SourceQ.receiving->Count() : 0;
    if (n <= 0) return 0;
    // Room for the bar and at least one list row stays; rows beyond it are not shown.
    const int room = (Height() - 26 - SourceQ.pitch) / kReceivingPitch;
    // Example: height 600 and pitch 106 give (600-26-106)/106 = 4, so six receiving images show
    // only four. A list too short for even one row gives 0.
    return std::clamp(n, 0, std::max(0, room));
}

void SourceQ_Attach() {
    const JobQueues& q = StoreQueues();
    SourceQ.receiving = q.receiving;
    SourceQ.source = q.source;
    SourceQ.archive = q.sourceArchive;
    SourceQ.trash = q.sourceTrash;
    // A chosen archive or trash view survives re-attaching; only a null shown queue defaults to
    // Source.db.
    if (SourceQ.shown == nullptr) SourceQ.shown = SourceQ.source;
    // Pitch and button width are filled only while still zero; SetGeometry overwrites them, so a
    // view-mode change takes effect there.
    if (SourceQ.pitch == 0) SourceQ.pitch = kSourceQPitch[SourceQ_ViewMode()];
    if (SourceQ.buttonWidth == 0) SourceQ.buttonWidth = kSourceQButton[SourceQ_ViewMode()];
}

void SourceQ_SetGeometry() {
    SourceQ_Attach();
    const int mode = SourceQ_ViewMode();
    SourceQ.pitch = kSourceQPitch[mode];
    SourceQ.buttonWidth = kSourceQButton[mode];
    if (VNpanel* panel = TheVNpanel()) {
        const int32_t* a = panel->areas[VN_AREA_SOURCEQ];
        // The panel area is stored as two corners; the list keeps x, y, width and height.
        SourceQ.listRect[0] = a[0], SourceQ.listRect[1] = a[1], SourceQ.listRect[2] = a[2] - a[0],
        SourceQ.listRect[3] = a[3] - a[1];
    }
    const int count = SourceQ.shown != nullptr ? SourceQ.shown->Count() : 0;
    SourceQ.scroll.Set(Top(), Height(), SourceQ.pitch, count);
    // A non-empty list opens scrolled to its end.
    if (count > 0) SourceQ.scroll.ScrollToEnd();
}

void SourceQ_Reset() {
    SourceQ_Attach();
    const int n = SourceQ_ReceivingShown();
    // The visible height leaves out the receiving rows and the 26 px band above them, matching
    // ReceivingLine.
    const int visible = n > 0 ? Height() - n * kReceivingPitch - 26 : Height();
    SourceQ.scroll.Set(Top(), visible, -1, SourceQ.shown != nullptr ? SourceQ.shown->Count() : 0);
    SourceQ_Draw();
}

// ---- drawing ----

namespace {

// Letter and levels of an entry (the letter lower-cased for an 's' variant).
char EntryLetter(const QueueEntry& e) {
    const PrintMode m = e.Mode();
    const std::string name = m.Name();
    char letter = m.letter != 0 ? m.letter : e.Header().modeLetter;
    // Example: a mode named "As" with letter 'A' gives 'a', while a mode named "A" keeps 'A'.
    if (name.size() > 1 && name[1] == 's')
        letter = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
    return letter;
}

int EntryLevels(const QueueEntry& e) {
    const JobHeader h = e.Header();
    // Bit i is set when level i is non-zero, so levels {3, 0, 1} give mask 0b101 = 5.
    int mask = 0;
    for (int i = 0; i < 3; ++i)
        if (h.levels[i] != 0) mask |= 1 << i;
    return mask;
}

std::string Badge(const QueueEntry& e) {
    const std::string name = e.Mode().Name();
    if (name.empty()) return std::string(1, e.Header().modeLetter ? e.Header().modeLetter : ' ');
    // Only A and B modes with an 's' second letter keep a two-letter badge. Other names show their
    // first letter, and an unnamed mode falls back to the header letter or a space.
    if (name.size() > 1 && (name[0] == 'A' || name[0] == 'B') && name[1] == 's') return name.substr(0, 2);
    return name.substr(0, 1);
}

std::string DateSize(const QueueEntry& e) {
    const JobHeader h = e.Header();
    // Pixels to millimetres are pixels * 25.4 / dots per inch; a zero resolution gives 0. Example:
    // 11811 px at 300 dpi is 999.998 mm, shown as "1000 mm" or "1.000 m".
    const double w = h.xResolution > 0 ? h.width * 25.4 / h.xResolution : 0;
    const double l = h.yResolution > 0 ? h.height * 25.4 / h.yResolution : 0;
    char when[48];
    ZRFapp::FormatTime(when, 65, e.Time(), 0, false);
    char b[160];
    // Repeat unit 1 selects metres and any other value millimetres. The angle-bracket words are
    // translator keys, translated when FittedText draws the line.
    if (qview::Parameter(VN_PARM_REPEAT_UNIT) == 1)
        std::snprintf(b, sizeof b, "%s - <Size>: %.3f x %.1f m", when, w / 1000.0, l / 1000.0);
    else
        std::snprintf(b, sizeof b, "%s - <Size>: %.0f x %.0f mm", when, w, l);
    std::string s = b;
    // Copies are appended only when non-zero.
    if (h.copies != 0) s += " - <Copies>: " + std::to_string(h.copies);
    return s;
}

std::string DirectionName(const QueueEntry& e, VNpanel* panel) {
    const int d = e.Header().direction;
    // Only directions 0 to 2 have names; any other value shows nothing.
    if (d < 0 || d > 2) return "";
    return panel != nullptr ? panel->directionNames[d] : "";
}

// The status of an image being received, read while its receiver writes it.
std::string ReceivingStatus(const QueueEntry& e) {
    if (!e.job) return "";
    ImageJob& job = *e.job;
    const uint8_t state = job.state.load();
    if (state == kJobReceiving) {
        const int lines = job.linesWritten.load();
        const int height = std::max(1, job.header.height);
        // Lines written over image height, widened to 64 bits before the multiplication by 100; a
        // zero height counts as 1. Example: 750 of 3000 lines shows "25 %".
        return "<Receiving job>: " + std::to_string(static_cast<int64_t>(lines) * 100 / height) + " %";
    }
    if (state == kJobComplete) return "<Ready>";
    // Any other state gives an empty status, and DrawRow then draws no status line.
    if (state == kJobError) return job.Message();
    return "";
}

bool Incompatible(const QueueEntry& e, VNpanel* panel) {
    // No panel, no layout letter, or an entry still tied to a receiving job is never incompatible.
    if (panel == nullptr || panel->layoutLetter == 0 || e.job) return false;
    // Otherwise the entry must match the layout's mode letter and, when the layout has levels,
    // exactly its level mask.
    return EntryLetter(e) != static_cast<char>(panel->layoutLetter) ||
           (panel->layoutLevels != 0 && EntryLevels(e) != panel->layoutLevels);
}

void SetMenu(QueueEntry* e) {
    // Rebuilt from the shown queue each time, with SourceQ_Action codes: delete and restore in the
    // trash, trash and restore in the archive, otherwise trash and archive. menu[1] is drawn next
    // to the row and menu[0] one button further left.
    e->menu[0] = e->menu[1] = e->menu[2] = e->menu[3] = 0;
    if (SourceQ.shown == SourceQ.trash) {
        e->menu[1] = 7, e->menu[0] = 1;
    } else if (SourceQ.shown == SourceQ.archive) {
        e->menu[1] = 7, e->menu[0] = 2;
    } else {
        e->menu[1] = 6, e->menu[0] = 2;
    }
}

const char* MenuImage(uint8_t code) {
    // Codes without an image draw no button.
    switch (code) {
        case 1:
            return "Menu_delete";
        case 2:
            return "Menu_trashcan";
        case 6:
            return "Menu_archive";
        case 7:
            return "Menu_archive_out";
        default:
            return nullptr;
    }
}

// The large rows' mode and date lines each keep one size down the list: the size that fits
// every row shown at the last full drawing (skin font slots, 0 = the lines' own font).
int g_modeSlot = 0, g_dateSlot = 0;

std::string ModeLine(const QueueEntry& e, VNpanel* panel) {
    return e.Mode().Name() + " - " + DirectionName(e, panel);
}

// Collects the mode and date lines of rows first to last-1 and picks one font slot for each
// column, measured in the small font the large rows use. The caller holds the shown queue's lock
// and keeps last at most Count.
void FitColumns(ZRFdc& dc, VNpanel* panel, int first, int last) {
    std::vector<std::string> modes, dates;
    for (int r = first; r < last; ++r) {
        const QueueEntry* e = SourceQ.shown->Entry(r);
        modes.push_back(ModeLine(*e, panel));
        dates.push_back(DateSize(*e));
    }
    const platform::gfx::Font* before = dc.GetFont();
    dc.SelectFont(UI_FONT_SMALL);
    g_modeSlot = qview::ColumnSlot(dc, modes, Width() - 156);
    g_dateSlot = qview::ColumnSlot(dc, dates, Width() - 156);
    dc.SetFont(before);
}

void DrawRow(ZRFdc& dc, VNpanel* panel, int x0, int y, QueueEntry* e, bool touched, int mode, bool onScreen) {
    // h is the pitch less 6 px; the separator is drawn in that gap.
    const int w = Width(), b = SourceQ.buttonWidth, h = SourceQ.pitch - 6;
    // Only large rows (mode 0) show a receiving status.
    const std::string status = mode == 0 ? ReceivingStatus(*e) : "";
    // On the page's own background, also while a held image keeps the screen pushed.
    if (touched && onScreen) panel->RestorePageBackground(x0, y, w, h);
    // Compact rows get no tint. A mark tints only while marking mode is on.
    if (mode < 2) {
        if (SourceQ.marking.load() > 0 && e->mark)
            dc.FillRectAlpha(x0, y, w, h, 180, 210, 185, 192);
        else if (e->Failed())
            dc.FillRectAlpha(x0, y, w, h, 255, 100, 100, 192);
    }
    // The content shifts right by the swipe offset and uncovers the two menu buttons drawn to its
    // left.
    const int x = x0 + e->swipe;
    SetMenu(e);
    if (e->swipe != 0 && mode < 2) {
        for (int k = 0; k < 2; ++k) {
            const char* image = MenuImage(e->menu[1 - k]);
            if (image == nullptr) continue;
            // Large rows draw the button image at its own size; medium rows stretch the name with
            // "[40,50]" appended to the button width and row height.
            if (mode == 0)
                qview::Skin(dc, image, x - (k + 1) * b, y, 255);
            else
                qview::SkinStretched(dc, (std::string(image) + "[40,50]").c_str(), x - (k + 1) * b, y, b, h,
                                     255);
        }
    }
    const int iconW = mode == 0 ? 100 : mode == 1 ? 50 : 20;
    // The icon is 100 px square in large rows, and 50 px or 20 px wide at row height in medium and
    // compact rows.
    qview::Icon(dc, *e, x, y, iconW, mode == 0 ? 100 : h);
    const JobHeader header = e->Header();
    // The name array need not be terminated, so strnlen bounds the copy to the array's size.
    const std::string name = header.name[0]
                                 ? std::string(header.name, strnlen(header.name, sizeof header.name))
                                 : "<Unknown job name>";
    const std::string profile = header.text[0]
                                    ? std::string(header.text, strnlen(header.text, sizeof header.text))
                                    : "<Undefined profile>";
    dc.SetBkMode(true);
    dc.SetTextColor(0, 0, 0);
    qview::Font(dc, panel, 1);
    const int nameX = mode == 0 ? 110 : mode == 1 ? 60 : 30;
    // The name is middle-shortened to the row width less 120 px; in compact mode its box is the
    // whole row height.
    qview::DrawShortened(dc, name, x + nameX, y, w - nameX - 10, mode == 2 ? h : 20, w - 120);
    if (mode == 0) {
        dc.SelectFont(UI_FONT_SMALL);
        qview::Text(dc, profile, x + 110, y + 20, w - 120, 20, DT_LEFT | DT_SINGLELINE | DT_END_ELLIPSIS);
        // The lines end at the row's right edge.
        qview::FittedText(dc, ModeLine(*e, panel), x + 146, y + 40, w - 156, 20, DT_LEFT, g_modeSlot);
        qview::FittedText(dc, DateSize(*e), x + 146, y + 60, w - 156, 20, DT_LEFT, g_dateSlot);
        if (!status.empty()) {
            qview::FittedText(dc, status, x + 146, y + 80, w - 156, 20, DT_LEFT);
            if (e->job && e->job->state.load() == kJobError)
                qview::Skin(dc, "Menu_abort", x + w - 80, y, 255);
        }
        dc.SelectFont(UI_FONT_BIG);
        // The badge fills a 38 px square at x+110 in the big font, stepped down when it does not
        // fit.
        qview::FittedText(dc, Badge(*e), x + 110, y + 40, 38, 38, DT_CENTER | DT_VCENTER);
    } else if (mode == 1) {
        dc.SelectFont(UI_FONT_TINY);
        qview::Text(dc, profile + " - " + e->Mode().Name() + " - " + DirectionName(*e, panel), x + 92, y + 16,
                    w - 102, 16, DT_LEFT | DT_SINGLELINE | DT_END_ELLIPSIS);
        qview::FittedText(dc, DateSize(*e), x + 92, y + 32, w - 102, 16, DT_LEFT);
        dc.SelectFont(UI_FONT_SMALL);
        dc.SetTextColor(25, 25, 100);
        qview::FittedText(dc, Badge(*e), x + 60, y + 16, 32, 32, DT_CENTER | DT_VCENTER);
    }
    const bool incompatible = Incompatible(*e, panel);
    // menu[4] is set again at each drawing. Incompatible rows get a white veil, which in large
    // mode starts at the swiped x.
    e->menu[4] = incompatible ? 1 : 0;
    if (incompatible) dc.FillRectAlpha(mode == 0 ? x : x0, y, w, h, 255, 255, 255, mode == 2 ? 128 : 192);
    // A touched row is copied into the pushed screens and presented at once.
    if (touched && onScreen) {
        panel->KeepInPushedScreens(x0, y, w, h);
        panel->Present(x0, y, w, h);
    }
}

void DrawRowLocked(ZRFdc& dc, VNpanel* panel, int row, bool touched) {
    // Rows outside 0 to Count-1 are ignored. The caller holds the shown queue's lock and the draw
    // lock.
    const int count = SourceQ.shown->Count();
    if (row < 0 || row >= count) return;
    const int y = RowY(row);
    // Clipped to the list's visible height, so a partly scrolled row cannot draw into the
    // receiving zone below it.
    dc.SetClip(Left(), Top(), Width(), SourceQ.scroll.visible, ZRF_RGN_COPY);
    DrawRow(dc, panel, Left(), y, SourceQ.shown->Entry(row), touched, SourceQ_ViewMode(), true);
    // No separator is drawn under the last row.
    if (row < count - 1) qview::SkinWide(dc, "separatore", Left(), y + SourceQ.pitch - 3, Width());
    dc.SetClip(0, 0, 0, 0, 0);
}

}  // namespace

void SourceQ_DrawEntry(int x, int y, QueueEntry* entry, bool touched, ZRFdc* dc) {
    VNpanel* panel = TheVNpanel();
    if (entry == nullptr) return;
    // Without a context the row goes straight to the screen under the draw lock. With one, the row
    // is drawn untouched and nothing is presented.
    if (dc == nullptr) {
        panel = Screen();
        if (panel == nullptr) return;
        std::lock_guard draw(panel->drawMutex);
        DrawRow(panel->screen, panel, x, y, entry, touched, SourceQ_ViewMode(), true);
        return;
    }
    DrawRow(*dc, panel, x, y, entry, false, SourceQ_ViewMode(), false);
}

void SourceQ_DrawItem(int row, bool touched, ZRFdc* dc) {
    VNpanel* panel = Screen();
    if (panel == nullptr || SourceQ.shown == nullptr) return;
    {
        // Queue lock first, then draw lock, as the lock order requires.
        std::lock_guard<QueueDbase> lock(*SourceQ.shown);
        std::lock_guard draw(panel->drawMutex);
        DrawRowLocked(dc != nullptr ? *dc : panel->screen, panel, row, touched);
        // A row redrawn untouched on the screen is kept in the pushed screens and presented for
        // the whole list area after both locks are released.
        if (!touched && dc == nullptr)
            panel->KeepInPushedScreens(Left(), Top(), Width(), SourceQ.scroll.visible);
    }
    if (!touched) panel->Present(Left(), Top(), Width(), SourceQ.scroll.visible);
}

void SourceQ_Draw() {
    VNpanel* panel = Screen();
    if (panel == nullptr || SourceQ.shown == nullptr || Width() <= 0) return;
    // One queue at a time: the job receiver takes the receiving queue and the shown one together.
    int count = 0;
    {
        std::lock_guard<QueueDbase> lock(*SourceQ.shown);
        std::lock_guard draw(panel->drawMutex);
        panel->RestorePageBackground(Left(), Top(), Width(), Height());
        count = SourceQ.shown->Count();
        // The scroll range follows the queue's count, except while a touch is open, so rows do not
        // jump under the finger.
        if (SourceQ.scroll.count != count && !panel->TouchOpen()) {
            SourceQ.scroll.count = count;
            SourceQ.scroll.Update(0);
        }
        // last is clamped to count because the scroll state can lag behind a queue that another
        // thread has changed.
        const int last = std::min(SourceQ.scroll.last, count);
        if (SourceQ_ViewMode() == 0)
            FitColumns(panel->screen, panel, std::max(0, SourceQ.scroll.first), last);
        for (int r = std::max(0, SourceQ.scroll.first); r < last; ++r)
            DrawRowLocked(panel->screen, panel, r, false);
    }
    // The receiving zone is drawn under its own lock, taken after the shown queue's lock is
    // released.
    if (SourceQ.receiving != nullptr) {
        std::lock_guard<QueueDbase> lock(*SourceQ.receiving);
        std::lock_guard draw(panel->drawMutex);
        ZRFdc& dc = panel->screen;
        const int n = SourceQ_ReceivingShown();
        if (n > 0) {
            // The 20 px bar sits 6 px below ReceivingLine, and the rows start 2 px under the bar.
            const int bar = Top() + Height() - n * kReceivingPitch - 20;
            dc.FillRectAlpha(Left(), bar, Width(), 20, 0, 255, 0, 64);
            dc.SetBkMode(true);
            dc.SetTextColor(0, 0, 0);
            dc.SelectFont(UI_FONT_SMALL);
            qview::Text(dc, "  <Receiving queue>", Left(), bar, Width(), 20,
                        DT_LEFT | DT_VCENTER | DT_SINGLELINE);
            const int pitch = SourceQ.pitch;
            // DrawRow reads SourceQ.pitch for the row height, so the pitch is swapped to the
            // receiving pitch for these rows and restored afterwards.
            SourceQ.pitch = kReceivingPitch;
            for (int j = 0; j < n && j < SourceQ.receiving->Count(); ++j) {
                // Receiving rows always use the large layout, whatever the view mode.
                DrawRow(dc, panel, Left(), bar + 22 + j * kReceivingPitch, SourceQ.receiving->Entry(j), false,
                        0, true);
                if (j < n - 1)
                    qview::SkinWide(dc, "separatore", Left(), bar + 123 + j * kReceivingPitch, Width());
            }
            SourceQ.pitch = pitch;
        }
    }
    {
        std::lock_guard draw(panel->drawMutex);
        // The scroll bar spans count*pitch px of content, with the first shown row giving its
        // position.
        panel->DrawScrollBar(&panel->screen, {Left(), Top(), Width(), SourceQ.scroll.visible},
                             count * SourceQ.pitch, std::max(0, SourceQ.scroll.first) * SourceQ.pitch, true);
        panel->KeepInPushedScreens(Left(), Top(), Width(), Height());
    }
    panel->Present(Left(), Top(), Width(), Height());
}

void SourceQ_UpdateToolbar() {
    VNpanel* panel = TheVNpanel();
    if (panel == nullptr || !panel->slots) return;
    if (SourceQ.marking.load() <= 0) {
        // Outside marking mode widgets 21 to 24 show and 25 to 30 hide; each list passed ends with
        // 0.
        panel->ShowWidgets(false, 25, 26, 27, 28, 29, 30, 0);
        panel->ShowWidgets(true, 21, 22, 23, 24, 0);
        return;
    }
    panel->ShowWidgets(false, 21, 22, 23, 24, 0);
    panel->ShowWidgets(true, 25, 26, 0);
    // In marking mode 29 shows only for the source queue and 30 otherwise; 28 shows only in the
    // trash and 27 otherwise.
    const bool source = SourceQ.shown == SourceQ.source, trash = SourceQ.shown == SourceQ.trash;
    panel->ShowWidgets(source, 29, 0);
    panel->ShowWidgets(!source, 30, 0);
    panel->ShowWidgets(trash, 28, 0);
    panel->ShowWidgets(!trash, 27, 0);
}

void SourceQ_SelectAll() {
    if (SourceQ.shown == nullptr) return;
    {
        std::lock_guard<QueueDbase> lock(*SourceQ.shown);
        const int n = SourceQ.shown->Count();
        for (int i = 0; i < n; ++i) {
            SourceQ.shown->Entry(i)->mark = 1;
            SourceQ.shown->Entry(i)->swipe = 0;
        }
        // marking counts the marked rows, so it equals n; an empty queue leaves marking mode off.
        SourceQ.marking = n;
    }
    if (VNpanel* panel = TheVNpanel()) panel->touchedItem = 0;
    SourceQ_UpdateToolbar();
}

void SourceQ_UnselectAll(int item) {
    if (SourceQ.shown == nullptr) return;
    // A negative item clears every mark and swipe and leaves marking mode. Otherwise only the row
    // with the open menu is closed, found again by its name.
    if (item < 0) {
        {
            std::lock_guard<QueueDbase> lock(*SourceQ.shown);
            for (int i = 0; i < SourceQ.shown->Count(); ++i) {
                SourceQ.shown->Entry(i)->mark = 0;
                SourceQ.shown->Entry(i)->swipe = 0;
            }
        }
        SourceQ.marking = 0;
        SourceQ.openItem = 0;
        SourceQ.openName.clear();
        SourceQ_UpdateToolbar();
        return;
    }
    if (SourceQ.openItem.load() == 0) return;
    int row = -1;
    {
        std::lock_guard<QueueDbase> lock(*SourceQ.shown);
        row = FindRow(SourceQ.shown, SourceQ.openName);
        if (row >= 0) {
            QueueEntry* e = SourceQ.shown->Entry(row);
            // In marking mode the open row keeps its mark; outside it, the mark the swipe set is
            // dropped.
            if (SourceQ.marking.load() == 0) e->mark = 0;
            e->swipe = 0;
        }
    }
    SourceQ.openItem = 0;
    SourceQ.openName.clear();
    // Redrawn only if the row is still in the queue.
    if (row >= 0) SourceQ_DrawItem(row, false, nullptr);
}

// ---- actions ----

void SourceQ_Action(int code) {
    VNpanel* panel = TheVNpanel();
    if (SourceQ.shown == nullptr) return;
    // Consumed, so the release that follows does nothing more.
    if (panel != nullptr) panel->dragMode = VN_DRAG_CONSUMED;
    // Without a panel no question can be asked, so every action is declined.
    auto ask = [panel](const char* text) { return panel != nullptr && panel->YesNoBox(text); };
    QueueDbase* shown = SourceQ.shown;
    QueueDbase* to = nullptr;
    switch (code) {
        case 1:
            if (ask("<Delete image?>")) {
                // Names are gathered under the lock, and the files are deleted after the lock is
                // released; RemoveMarked then drops the marked entries.
                std::vector<std::string> names;
                {
                    std::lock_guard<QueueDbase> lock(*shown);
                    for (int i = 0; i < shown->Count(); ++i)
                        if (shown->Entry(i)->mark) names.emplace_back(shown->Entry(i)->Name());
                }
                for (const std::string& n : names) DeleteImageFiles(n.c_str());
                shown->RemoveMarked(true);
            }
            break;
        case 2:
            if (ask("<Move image to trash?>")) to = SourceQ.trash;
            break;
        case 6:
            if (ask("<Archive image?>")) to = SourceQ.archive;
            break;
        case 7:
            if (ask("<Restore image?>")) to = SourceQ.source;
            break;
        default:
            break;
    }
    if (to != nullptr && to != shown && shown->Count() > 0) shown->MoveRangeTo(0, shown->Count(), *to, true);
    // Marks and menus are cleared and the scroll range is re-read after every action, including a
    // declined one.
    SourceQ_UnselectAll(-1);
    SourceQ.scroll.count = shown->Count();
    SourceQ.scroll.Update(0);
    SourceQ_Draw();
    if (panel != nullptr) {
        panel->UpdateDiskSpace();
        panel->RefreshPage(panel, false);
    }
}

void SourceQ_EmptyTrash() {
    VNpanel* panel = TheVNpanel();
    if (SourceQ.trash == nullptr || panel == nullptr ||
        !panel->YesNoBox("<Really remove all 'Source images' from trashcan?>"))
        return;
    {
        std::lock_guard<QueueDbase> lock(*SourceQ.trash);
        // Each entry's files are deleted while the trash's lock is held, and the queue is then
        // emptied in one call.
        for (int i = 0; i < SourceQ.trash->Count(); ++i)
            DeleteImageFiles(std::string(SourceQ.trash->Entry(i)->Name()).c_str());
        SourceQ.trash->Clear(true);
    }
    SourceQ_Reset();
    panel->UpdateDiskSpace();
}

// ---- touch ----

void SourceQ_TouchCancel() {
    // Marks and open menus are kept; only the gesture's own state is dropped.
    SourceQ.dragImage.reset();
    SourceQ.scrollGrab = 0;
    SourceQ.touchedName.clear();
}

bool SourceQ_HitTest(int area, int x, int y) {
    VNpanel* panel = TheVNpanel();
    // A drag picture left from an earlier gesture is dropped first.
    SourceQ.dragImage.reset();
    if (panel == nullptr || SourceQ.shown == nullptr) return false;
    SourceQ.touchedName.clear();
    const int n = SourceQ_ReceivingShown();
    // A press below ReceivingLine is in the receiving zone. Only its right 80 px, where DrawRow
    // puts the abort image, does anything: it removes an image whose receive failed. The list
    // itself is never touched from there.
    if (area == VN_AREA_SOURCEQ && n > 0 && y > ReceivingLine(n)) {
        if (x > Left() + Width() - 80 && SourceQ.receiving != nullptr) {
            // Example: with the zone at 362, a press at y=480 gives j = 118/106 = 1, the second
            // receiving row.
            const int j = (y - ReceivingLine(n)) / kReceivingPitch;
            bool removed = false;
            {
                std::lock_guard<QueueDbase> lock(*SourceQ.receiving);
                if (j >= 0 && j < SourceQ.receiving->Count()) {
                    const QueueEntry* e = SourceQ.receiving->Entry(j);
                    if (e->job && e->job->state.load() == kJobError) {
                        SourceQ.receiving->Remove(j, false);
                        removed = true;
                    }
                }
            }
            if (removed) SourceQ_Reset();
        }
        return false;
    }
    bool touched = false;
    uint8_t action = 0;
    std::string name;
    if (area == VN_AREA_SOURCEQ) {
        std::lock_guard<QueueDbase> lock(*SourceQ.shown);
        // The rightmost 48 px are the scroll bar. A press there grabs it, and TouchMove then
        // scrolls in proportion to the whole list.
        if (x > Left() + Width() - 48) {
            panel->touchArea = VN_AREA_SOURCEQ;
            SourceQ.scrollGrab = 1;
            ZRFlog::Instance()->Print(Channel(), "Touch HitTest: %d, %d Scrolling %d", x, y, 1);
        } else {
            // The row is found from the committed offset only; a press above the list gives -1.
            const int d = y - Top() - SourceQ.scroll.offset;
            const int r = d >= 0 && SourceQ.pitch > 0 ? d / SourceQ.pitch : -1;
            if (r >= 0 && r < SourceQ.shown->Count()) {
                QueueEntry* e = SourceQ.shown->Entry(r);
                name = std::string(e->Name());
                SourceQ.touchedName = name;
                panel->touchArea = VN_AREA_SOURCEQ;
                panel->touchedItem = r + 1;
                touched = true;
                // The long-press timer starts only outside marking mode, where a long press starts
                // marking.
                if (SourceQ.marking.load() == 0) panel->SetUserTimer(ZRF_TIMER_LONGPRESS, 600, 1);
                // A press on the row whose menu is open, matched by both index and name, may hit
                // one of its buttons; SetMenu first refreshes the codes for the shown queue.
                if (SourceQ.openItem.load() == r + 1 && SourceQ.openName == name) {
                    SetMenu(e);
                    action = panel->SwipeMenuHit(x, VN_AREA_SOURCEQ, SourceQ.buttonWidth, e);
                }
            }
        }
    }
    // The action runs after the queue lock is released, since SourceQ_Action takes that lock
    // itself.
    if (action != 0) {
        SourceQ_Action(action);
        return touched;
    }
    // Any other press while a menu is open only closes the menu and consumes the gesture.
    if (SourceQ.openItem.load() != 0) {
        panel->dragMode = VN_DRAG_CONSUMED;
        SourceQ_UnselectAll(SourceQ.openItem.load() - 1);
        SourceQ_Draw();
    }
    return touched;
}

void SourceQ_TouchMove(int x, int y) {
    VNpanel* panel = TheVNpanel();
    if (panel == nullptr || SourceQ.shown == nullptr) return;
    int dx = 0, dy = 0;
    const int dir = VNpanel::SwipeDirection(x, y, panel->presses[1].x, panel->presses[1].y, &dx, &dy);
    // The gesture is chosen once, on the first move whose direction classifies it. Later moves
    // keep dragMode and only stop the long-press timer.
    if (panel->dragMode != VN_DRAG_NONE) {
        panel->KillUserTimer(ZRF_TIMER_LONGPRESS);
    } else if (dir == 1) {
        if (panel->touchedItem > 0) panel->dragMode = VN_DRAG_SWIPE;
    } else if (dir == 2) {
        bool incompatible = true;
        int row = -1;
        {
            std::lock_guard<QueueDbase> lock(*SourceQ.shown);
            row = FindRow(SourceQ.shown, SourceQ.touchedName);
            // A drag out starts only for a row still present and compatible with the layout;
            // otherwise dragMode stays none, and a later move can still choose a gesture.
            if (row >= 0) incompatible = Incompatible(*SourceQ.shown->Entry(row), panel);
        }
        if (row >= 0 && !incompatible) {
            panel->dragMode = VN_DRAG_OUT;
            // The screen is pushed before the picture is drawn over it, and popped again on
            // release or cancel.
            panel->PushScreen();
            SourceQ.dragX = Left();
            SourceQ.dragPicY = RowY(row);
            SourceQ.dragImage = SourceQ_MakeDragImage();
        }
    } else if (dir == 3 || dir == 4) {
        panel->dragMode = VN_DRAG_SCROLL;
    }
    switch (panel->dragMode) {
        case VN_DRAG_SCROLL: {
            int drag = dy;
            const int count = SourceQ.shown->Count();
            // On the scroll bar, finger travel over the visible height maps to the whole list.
            // Example: 50 rows of 56 px, 560 px visible and a 56 px move give 50*56*56/560 = 280
            // px, five rows.
            if (SourceQ.scrollGrab && SourceQ.scroll.visible > 0)
                drag = static_cast<int>(static_cast<int64_t>(count) * SourceQ.pitch *
                                        (panel->presses[1].y - y) / SourceQ.scroll.visible);
            SourceQ.scroll.count = count;
            SourceQ.scroll.Update(drag);
            SourceQ_Draw();
            break;
        }
        case VN_DRAG_SWIPE: {
            // The compact view has no swipe menus.
            if (SourceQ_ViewMode() == 2) break;
            int row = -1;
            {
                std::lock_guard<QueueDbase> lock(*SourceQ.shown);
                row = FindRow(SourceQ.shown, SourceQ.touchedName);
                if (row >= 0) {
                    // The offset follows the finger up to two buttons' width and then bends,
                    // adding only (excess)^0.7; a leftward move gives 0. Example: button 80 and dx
                    // 260 give 160 + 100^0.7 ≈ 185.
                    const int limit = 2 * SourceQ.buttonWidth;
                    int off = std::max(0, dx);
                    if (off > limit) off = limit + static_cast<int>(std::pow(off - limit, 0.7));
                    SourceQ.shown->Entry(row)->swipe = static_cast<int16_t>(off);
                }
            }
            if (row >= 0) SourceQ_DrawItem(row, false, nullptr);
            break;
        }
        case VN_DRAG_OUT: {
            VNpanel* screen = Screen();
            if (screen == nullptr || !SourceQ.dragImage) break;
            const int ox = SourceQ.dragX, oy = SourceQ.dragPicY;
            const int w = SourceQ.dragImageWidth + 40, h = SourceQ.dragImageHeight + 40;
            // The row's y is looked up again in case the list moved. oy, the last picture
            // position, is where the old picture is erased.
            int rowY = oy;
            {
                std::lock_guard<QueueDbase> lock(*SourceQ.shown);
                const int row = FindRow(SourceQ.shown, SourceQ.touchedName);
                if (row >= 0) rowY = RowY(row);
            }
            {
                std::lock_guard draw(screen->drawMutex);
                // Erases the old picture with a 20 px margin, then draws the new one 8 px up and
                // left of the row position plus finger travel, matching the 8 px shadow border.
                screen->RestoreBackground(ox - 20, oy - 20, w, h);
                screen->screen.DrawBitmap(Left() + dx - 8, rowY + dy - 8, SourceQ.dragImage.get(), 255);
            }
            // Both the old and the new areas are presented after the draw lock is released.
            screen->Present(ox - 20, oy - 20, w, h);
            SourceQ.dragX = Left() + dx;
            SourceQ.dragPicY = rowY + dy;
            screen->Present(SourceQ.dragX - 20, SourceQ.dragPicY - 20, w, h);
            break;
        }
        default:
            break;
    }
}

namespace {

// The stored names a drag out carries: the pressed image, or every marked one.
std::vector<std::string> DraggedNames() {
    std::vector<std::string> names;
    std::lock_guard<QueueDbase> lock(*SourceQ.shown);
    // In marking mode every marked row goes, in queue order, whichever row was pressed; otherwise
    // only the pressed row, if it is still present.
    if (SourceQ.marking.load() > 0) {
        for (int i = 0; i < SourceQ.shown->Count(); ++i)
            if (SourceQ.shown->Entry(i)->mark) names.emplace_back(SourceQ.shown->Entry(i)->Name());
    } else if (FindRow(SourceQ.shown, SourceQ.touchedName) >= 0) {
        names.push_back(SourceQ.touchedName);
    }
    return names;
}

void Drop(VNpanel* panel, int x, int y) {
    const int area = panel->HitTestArea(x, y);
    // On the output list or the active card, each image is copied under the source lock and handed
    // to OutQ_AddImage without it; a refusal is only logged.
    if (area == VN_AREA_OUTQ || area == VN_AREA_ACTIVE) {
        for (const std::string& n : DraggedNames()) {
            std::unique_ptr<QueueEntry> copy;
            {
                std::lock_guard<QueueDbase> lock(*SourceQ.shown);
                if (const QueueEntry* e = SourceQ.shown->Find(n)) copy = std::make_unique<QueueEntry>(*e);
            }
            if (copy && OutQ_AddImage(copy.get()) != OutQAdd::Queued)
                ZRFlog::Instance()->Print(Channel(), "SourceQ_TouchUp: image %s not queued", n.c_str());
        }
        SourceQ_UnselectAll(-1);
        panel->OutputView().Reset();
        panel->RefreshPage(panel, false);
    } else if (area == VN_AREA_EDITOR) {
        // Names are taken before the hook runs, so the editor receives the same list that a
        // fallback would add.
        const std::vector<std::string> names = DraggedNames();
        if (SourceQ_DropOnEditorHook != nullptr) {
            SourceQ_DropOnEditorHook(names);
        } else {
            for (const std::string& n : names) panel->Editor().AddImage(n);
        }
        SourceQ_UnselectAll(-1);
        panel->RefreshPage(panel, false);
    }
}

}  // namespace

void SourceQ_TouchUp() {
    VNpanel* panel = TheVNpanel();
    SourceQ.dragImage.reset();
    if (panel == nullptr || SourceQ.shown == nullptr) return;
    switch (panel->dragMode) {
        case VN_DRAG_NONE:
            // A plain tap matters only in marking mode. It toggles the row's mark and the count,
            // incompatible rows cannot be marked, and the last unmark leaves marking mode.
            if (SourceQ.marking.load() > 0) {
                {
                    std::lock_guard<QueueDbase> lock(*SourceQ.shown);
                    const int row = FindRow(SourceQ.shown, SourceQ.touchedName);
                    if (row >= 0 && !Incompatible(*SourceQ.shown->Entry(row), panel)) {
                        QueueEntry* e = SourceQ.shown->Entry(row);
                        e->mark = e->mark ? 0 : 1;
                        SourceQ.marking += e->mark ? 1 : -1;
                    }
                }
                if (SourceQ.marking.load() <= 0) SourceQ_UnselectAll(-1);
            }
            break;
        case VN_DRAG_SCROLL:
            // The drag distance is folded into the offset, and the scroll state is clamped again
            // to the count.
            SourceQ.scroll.offset += SourceQ.scroll.drag;
            SourceQ.scroll.count = SourceQ.shown->Count();
            SourceQ.scroll.Update(0);
            break;
        case VN_DRAG_SWIPE: {
            if (SourceQ_ViewMode() == 2) break;
            std::lock_guard<QueueDbase> lock(*SourceQ.shown);
            const int row = FindRow(SourceQ.shown, SourceQ.touchedName);
            if (row >= 0) {
                QueueEntry* e = SourceQ.shown->Entry(row);
                const int limit = 2 * SourceQ.buttonWidth;
                // A released swipe snaps fully open only when dragged at least two buttons' width;
                // otherwise it closes. Opening records the row by name and index+1 and marks it,
                // which makes SourceQ_Busy true.
                e->swipe = static_cast<int16_t>(e->swipe >= limit ? limit : 0);
                if (e->swipe != 0) {
                    SourceQ.openName = SourceQ.touchedName;
                    SourceQ.openItem = row + 1;
                    e->mark = 1;
                }
            }
            break;
        }
        case VN_DRAG_OUT: {
            if (VNpanel* screen = Screen()) {
                // The pushed screen is popped before the drop redraws the page.
                screen->PopScreen();
                screen->Present(0, 0, 0, 0);
            }
            // The release point comes from the adapter, which stored it before calling this
            // function.
            Drop(panel, g_releaseX, g_releaseY);
            break;
        }
        default:
            break;
    }
    // Every release redraws the list, drops the scroll grab and forgets the pressed row.
    SourceQ_Draw();
    SourceQ.scrollGrab = 0;
    SourceQ.touchedName.clear();
}

int SourceQ_LongPress() {
    VNpanel* panel = TheVNpanel();
    if (panel == nullptr || SourceQ.shown == nullptr) return 0;
    // When already marking, in the compact view or with a gesture under way, nothing changes and
    // the current mark count is returned.
    if (SourceQ.marking.load() > 0 || SourceQ_ViewMode() == 2 || panel->dragMode != VN_DRAG_NONE)
        return SourceQ.marking.load();
    {
        std::lock_guard<QueueDbase> lock(*SourceQ.shown);
        const int row = FindRow(SourceQ.shown, SourceQ.touchedName);
        // A pressed row that has left the queue gives 0.
        if (row < 0) return 0;
        SourceQ.shown->Entry(row)->mark = 1;
        SourceQ.marking = 1;
    }
    SourceQ_Draw();
    SourceQ_UpdateToolbar();
    // Consumed, so the release after the long press does not toggle the new mark off again.
    panel->dragMode = VN_DRAG_CONSUMED;
    return 1;
}

// ---- drag picture ----

std::unique_ptr<platform::gfx::Bitmap> SourceQ_MakeDragImage() {
    VNpanel* panel = TheVNpanel();
    if (SourceQ.shown == nullptr || Width() <= 0 || SourceQ.pitch <= 6) return nullptr;
    std::vector<QueueEntry> rows;
    {
        std::lock_guard<QueueDbase> lock(*SourceQ.shown);
        if (SourceQ.marking.load() > 0) {
            // At most 100 marked rows are copied (size*10 < 1000), so stacking adds at most 990
            // px. Copies let drawing run without the queue's lock.
            for (int i = 0; i < SourceQ.shown->Count() && rows.size() * 10 < 1000; ++i)
                if (SourceQ.shown->Entry(i)->mark) rows.push_back(*SourceQ.shown->Entry(i));
        } else {
            const int row = FindRow(SourceQ.shown, SourceQ.touchedName);
            if (row >= 0) rows.push_back(*SourceQ.shown->Entry(row));
        }
    }
    if (rows.empty()) return nullptr;
    const int n = static_cast<int>(rows.size()) - 1;
    // Each extra row is stacked 10 px lower and further right. Example: width 400, pitch 106 and
    // three rows give a 420 x 120 picture.
    const int w = Width() + 10 * n, h = SourceQ.pitch - 6 + 10 * n;
    auto picture = std::make_unique<platform::gfx::Bitmap>(w, h);
    {
        ZRFdc dc;
        dc.SelectBitmap(picture.get());
        dc.FillRectAlpha(0, 0, w, h, 255, 255, 255, 255);
        for (int k = 0; k <= n; ++k) {
            rows[k].swipe = 0;
            dc.FillRectAlpha(10 * k, 10 * k, Width(), SourceQ.pitch - 6, 255, 255, 255, 255);
            DrawRow(dc, panel, 10 * k, 10 * k, &rows[k], false, SourceQ_ViewMode(), false);
            // The grey 1 px outlines are drawn only when more than one row is stacked.
            if (n > 0) {
                dc.FillRectAlpha(10 * k, 10 * k, Width(), 1, 122, 122, 122, 255);
                dc.FillRectAlpha(10 * k, 10 * k + SourceQ.pitch - 7, Width(), 1, 122, 122, 122, 255);
                dc.FillRectAlpha(10 * k, 10 * k, 1, SourceQ.pitch - 6, 122, 122, 122, 255);
                dc.FillRectAlpha(10 * k + Width() - 1, 10 * k, 1, SourceQ.pitch - 6, 122, 122, 122, 255);
            }
        }
        dc.SelectBitmap(nullptr);
    }
    // Opaque, then the corners outside the staircase of stacked rows cut away.
    uint8_t* px = picture->bits();
    for (int i = 0; i < w * h; ++i) px[4 * i + 3] = 255;
    for (int s = 10 * n, step = n; s >= 10; s -= 10, --step) {
        for (int yy = 10 * (step - 1); yy < 10 * step && yy < h; ++yy)
            for (int xx = w - s; xx < w; ++xx) std::fill_n(px + 4 * (yy * w + xx), 4, 0);
        for (int yy = h - 10 * step; yy < h - 10 * (step - 1) && yy >= 0; ++yy)
            for (int xx = 0; xx < s; ++xx) std::fill_n(px + 4 * (yy * w + xx), 4, 0);
    }
    ZRFdc dc;
    // The picture is drawn at (8, 8) inside the shadow, which TouchMove offsets by -8. When no
    // shadow can be made, an empty bitmap 16 px larger is used instead.
    std::unique_ptr<platform::gfx::Bitmap> shadow = dc.MakeShadowBitmap(picture.get(), 4, 128, 0);
    if (!shadow) shadow = std::make_unique<platform::gfx::Bitmap>(w + 16, h + 16);
    dc.SelectBitmap(shadow.get());
    dc.DrawBitmap(8, 8, picture.get(), 255);
    dc.SelectBitmap(nullptr);
    // The size without the shadow border, which TouchMove uses to size the area it erases.
    SourceQ.dragImageWidth = static_cast<int16_t>(w);
    SourceQ.dragImageHeight = static_cast<int16_t>(h);
    return shadow;
}

// ---- the adapter ----

namespace {

class SourceQView : public VNlistView {
  public:
    // The double-press flag is not used by this list.
    void HitTest(int area, int x, int y, bool) override { SourceQ_HitTest(area, x, y); }
    void TouchMove(int x, int y) override { SourceQ_TouchMove(x, y); }
    void TouchUp(int x, int y) override {
        g_releaseX = x;
        g_releaseY = y;
        SourceQ_TouchUp();
    }
    void LongPress() override { SourceQ_LongPress(); }
    void ReleaseGrab() override { SourceQ.scrollGrab = 0; }
    void TouchCancel() override {
        // A cancelled drag out pops the pushed screen as a release would, but drops nothing.
        if (VNpanel* panel = TheVNpanel(); panel != nullptr && panel->dragMode == VN_DRAG_OUT) {
            if (VNpanel* screen = Screen()) screen->PopScreen();
        }
        SourceQ_TouchCancel();
    }
    void CloseMenus() override {
        if (SourceQ.shown == nullptr) return;
        if (SourceQ.marking.load() > 0 || SourceQ.openItem.load() != 0) {
            SourceQ_UnselectAll(-1);
            SourceQ_Draw();
        }
    }
    bool MenuOpen() const override { return SourceQ_Busy(); }
    // Returns the record to its start state. Nulling shown before SourceQ_Attach makes the list
    // show Source.db again.
    void Zero() override {
        SourceQ_TouchCancel();
        SourceQ.scroll = ListScroll();
        SourceQ.openItem = 0;
        SourceQ.marking = 0;
        SourceQ.openName.clear();
        shown_ = VNshownQueue::Current;
        SourceQ.shown = nullptr;
        SourceQ_Attach();
    }
    void SetGeometry() override { SourceQ_SetGeometry(); }
    void Reset() override { SourceQ_Reset(); }
    void Draw() override { SourceQ_Draw(); }
    void SelectAll() override { SourceQ_SelectAll(); }
    void UnselectAll() override { SourceQ_UnselectAll(-1); }
    void Action(int code) override { SourceQ_Action(code); }
    void EmptyTrash() override { SourceQ_EmptyTrash(); }
    // Marks and menus on the old queue's entries are cleared before switching. Any value other
    // than Archive or Trash shows the source queue.
    void Show(VNshownQueue queue) override {
        shown_ = queue;
        SourceQ_Attach();
        if (SourceQ.shown != nullptr) SourceQ_UnselectAll(-1);
        SourceQ.shown = queue == VNshownQueue::Archive ? SourceQ.archive
                        : queue == VNshownQueue::Trash ? SourceQ.trash
                                                       : SourceQ.source;
    }
    void UpdateToolbar() override { SourceQ_UpdateToolbar(); }
};

}  // namespace

VNlistView* SourceQ_View() {
    // One adapter object for the whole program, created on the first call.
    static SourceQView view;
    return &view;
}
