#include "operator/ui_pages.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "frameworklib/app/zrf_app.h"
#include "frameworklib/parameters/zrf_parm.h"
#include "frameworklib/ui/zrf_keyboard.h"
#include "frameworklib/ui/zrf_skin.h"
#include "frameworklib/ui/zrf_widget.h"
#include "frameworklib/ui/zrf_wtext.h"
#include "operator/layout_view.h"
#include "operator/queue_load.h"
#include "operator/vn_panel.h"
#include "platform/gfx/font.h"
#include "printserver/jobstore/job_store_env.h"
#include "printserver/jobstore/queue_dbase.h"
#include "printserver/panel_command.h"
#include "printserver/vn_parm_ids.h"
#include "printserver/vn_print_server.h"

namespace {

// Flag words of the main page's rows.
constexpr uint32_t kFlagA = 0x80618;  // medium font, top right, button, fixed icon
constexpr uint32_t kFlagB = 0x80500;  // centre, button, fixed icon
constexpr uint32_t kFlagC = 0x500;    // centre, button
constexpr uint32_t kFlagD = 0x520;    // big font, centre, button
constexpr uint32_t kFlagE = 0x88d8;   // medium font, left, input, alternate skin
constexpr uint32_t kFlagF = 0x400;    // button
constexpr uint32_t kFlagG = 0x401;    // button, LED colour 1
constexpr uint32_t kFlagH = 0;        // plain
constexpr uint32_t kFlagI = 0x98;     // medium font, bottom right

struct Row {
    int id;
    const char* name;
    double x, y, w, h;
    const char* icon;
    uint32_t flags;
    const char* text;
};

// Positions and sizes in grid cells of the 24 x 18 grid.
constexpr Row kMainRows[] = {
    {4, "ID_JOBS_FILTER_OUT", 0.04, 4.36, 1.2375, 0.85, "OutQ_Q_Icon", kFlagA, ""},
    {5, "ID_JOBS_FILTER_PRINT", 1.29, 4.36, 1.2375, 0.85, "OutQ_P_Icon", kFlagA, ""},
    {6, "ID_JOBS_FILTER_ARCHIVE", 2.54, 4.36, 1.2375, 0.85, "OutQ_A_Icon", kFlagA, ""},
    {7, "ID_JOBS_FILTER_TRASH", 3.79, 4.36, 1.2375, 0.85, "OutQ_T_Icon", kFlagA, ""},
    {3, "ID_JOBS_VIEW_BUTTON", 5.15, 4.36, 0.7, 0.85, "ListTypeIcon1", kFlagC, ""},
    {8, "ID_OUTQ_SELECT_ALL", 0.04, 4.36, 0.814286, 0.9, "Toolbar_select_all", kFlagB, ""},
    {9, "ID_OUTQ_UNSELECT_ALL", 0.868571, 4.36, 0.814286, 0.9, "Toolbar_unselect_all", kFlagB, ""},
    {10, "ID_OUTQ_TRASH_JOB", 1.697143, 4.36, 0.814286, 0.9, "Toolbar_trashcan", kFlagB, ""},
    {11, "ID_OUTQ_DELETE_JOB", 1.697143, 4.36, 0.814286, 0.9, "Toolbar_delete", kFlagB, ""},
    {12, "ID_OUTQ_ARCHIVE_JOB", 2.525714, 4.36, 0.814286, 0.9, "Toolbar_archive", kFlagB, ""},
    {13, "ID_OUTQ_ARCHIVE_OUT_JOB", 2.525714, 4.36, 0.814286, 0.9, "Toolbar_archive_out", kFlagB, ""},
    {14, "ID_OUTQ_PLAY_JOB", 3.354286, 4.36, 0.814286, 0.9, "Toolbar_play", kFlagB, ""},
    {15, "ID_OUTQ_PAUSE_JOB", 4.182857, 4.36, 0.814286, 0.9, "Toolbar_pause", kFlagB, ""},
    {16, "ID_OUTQ_SKIP_JOB", 5.011429, 4.36, 0.814286, 0.9, "Toolbar_skip", kFlagB, ""},
    {17, "ID_LAYOUT_NAME", 6.0, 0, 5.5, 1.0, nullptr, kFlagE, "<Layout>"},
    {32, "ID_PRINT_MODE", 11.5, 0, 4.0, 1.0, nullptr, kFlagE, "<Selected print mode>"},
    {33, "ID_PRINT_DIR", 15.5, 0, 1.5, 1.0, nullptr, kFlagE, "<Direction>"},
    {34, "ID_COPIES", 17.0, 0, 1.0, 1.0, nullptr, kFlagE, "<Copies>"},
    {22, "ID_SOURCEQ_FILTER_RECENT", 18.14, 0.04, 1.65, 0.85, "SourceQ_R_icon", kFlagA, ""},
    {23, "ID_SOURCEQ_FILTER_ARCHIVE", 19.806667, 0.04, 1.65, 0.85, "SourceQ_A_icon", kFlagA, ""},
    {24, "ID_SOURCEQ_FILTER_TRASH", 21.473333, 0.04, 1.65, 0.85, "SourceQ_T_icon", kFlagA, ""},
    {21, "ID_SOURCE_VIEW_BUTTON", 23.25, 0.04, 0.7, 0.85, "ListTypeIcon1", kFlagD, ""},
    {25, "ID_SOURCEQ_SELECT_ALL", 18.14, 0.04, 0.814286, 0.9, "Toolbar_select_all", kFlagB, ""},
    {26, "ID_SOURCEQ_UNSELECT_ALL", 18.982857, 0.04, 0.814286, 0.9, "Toolbar_unselect_all", kFlagB, ""},
    {27, "ID_SOURCEQ_TRASH_JOB", 19.825714, 0.04, 0.814286, 0.9, "Toolbar_trashcan", kFlagB, ""},
    {28, "ID_SOURCEQ_DELETE_JOB", 19.825714, 0.04, 0.814286, 0.9, "Toolbar_delete", kFlagB, ""},
    {29, "ID_SOURCEQ_ARCHIVE_JOB", 20.668571, 0.04, 0.814286, 0.9, "Toolbar_archive", kFlagB, ""},
    {30, "ID_SOURCEQ_ARCHIVE_OUT_JOB", 20.668571, 0.04, 0.814286, 0.9, "Toolbar_archive_out", kFlagB, ""},
    {36, "ID_PRINT", 6.0, 17.0, 1.0, 1.0, "Icon_Print_play", kFlagF, ""},
    {37, "ID_PRINT_SUSPENDED", 7.0, 17.0, 1.0, 1.0, "Icon_Print_pause", kFlagF, ""},
    {38, "ID_SAVE", 8.0, 17.0, 1.0, 1.0, "Icon_Archive", kFlagF, ""},
    {44, "ID_SETTINGS", 11.0, 17.0, 1.0, 1.0, "Icon_Settings2", kFlagF, ""},
    {43, "ID_GRID", 12.0, 17.0, 1.0, 1.0, "Icon_Grid", kFlagF, ""},
    {42, "ID_PUZZLE", 13.0, 17.0, 1.0, 1.0, "Icon_Puzzle", kFlagF, ""},
    {41, "ID_CLEAR", 14.0, 17.0, 1.0, 1.0, "Icon_Wipe", kFlagF, ""},
    {39, "ID_UNDO", 15.0, 17.0, 1.0, 1.0, "Icon_Undo", kFlagF, ""},
    {40, "ID_REDO", 16.0, 17.0, 1.0, 1.0, "Icon_Redo", kFlagF, ""},
    {19, "ID_LAYOUT_LOCK", 17.0, 17.0, 1.0, 1.0, "Icon_Layout_Lock", kFlagG, ""},
    {48, "ID_DISKINFO", 18.1, 17.0, 5.9, 1.0, nullptr, kFlagH, ""},
    {49, "ID_INFO_BAR1", 3.8, 17.0, 2.0, 0.5, nullptr, kFlagI, "Version"},
    {50, "ID_INFO_BAR2", 3.8, 17.5, 2.0, 0.5, nullptr, kFlagI, "Time"},
    {51, "ID_LOGO", 0, 17.0, 0, 0, "logo", kFlagH, ""},
};

// The source list's filter buttons: recent, archive, trash.
constexpr VNshownQueue kSourceFilters[3] = {VNshownQueue::Current, VNshownQueue::Archive,
                                            VNshownQueue::Trash};

// Disk-bar colours: Recent, Archive, Trashcan, free.
constexpr int kBarColours[4][3] = {{169, 131, 252}, {39, 186, 247}, {255, 77, 124}, {200, 200, 200}};

bool Offscreen() {
    VNpanel* p = TheVNpanel();
    return p == nullptr || p->Offscreen();
}

uint8_t ControllerState() {
    const VNprintServer* s = VNprintServer::Instance();
    return s != nullptr ? s->ControllerState() : 0;
}

int ParameterValue(int id) {
    ZRFparm* p = ZRFparm::ById(id);
    if (!ZRFparm::IsValid(p)) return 0;
    std::lock_guard lock(ZRFparm::Mutex());
    return static_cast<int>(p->Value());
}

void SetParameter(int id, int value) {
    ZRFparm* p = ZRFparm::ById(id);
    if (!ZRFparm::IsValid(p)) return;
    std::lock_guard lock(ZRFparm::Mutex());
    p->SetValue(value, true);
}

int Count(QueueDbase* q) {
    return q != nullptr ? q->Count() : 0;
}

void SetWidgetIcon(VNpanel& panel, int id, int param) {
    char icon[32];
    std::snprintf(icon, sizeof icon, "ListTypeIcon%d", ParameterValue(param) + 1);
    panel.slots[id].SetIcon(icon, false);
}

// Ends a handled id of the main page: the panel's command, the web clients told.
bool Handled(int code) {
    if (theApp != nullptr) {
        theApp->PostCommand(code, 0);
        theApp->NotifyWebEvent(2);
    }
    return true;
}

}  // namespace

// ---- start-up page ----

void UI_PAGE_StartupPage::DrawBackground(ZRFwnd* wnd) {
    VNpanel* panel = TheVNpanel();
    if (wnd == nullptr || panel == nullptr) return;
    ZRFimage boot = ZRFpanel::LoadImage(panel->bootPicture, true, true);
    wnd->SetBackground(boot.get());
    wnd->RestoreBackground(0, 0, 0, 0);
    wnd->Present(0, 0, 0, 0);
}

void UI_PAGE_StartupPage::Update(bool) {
    VNpanel* panel = TheVNpanel();
    if (panel == nullptr || Offscreen()) return;
    if (ControllerState() < VNpanel::kControllerReady) return;
    panel->BuildPrintModeList(nullptr, nullptr);
    QueueDbase* active = StoreQueues().outActive;
    if (active != nullptr && active->Count() > 0 && theApp != nullptr) theApp->PostCommand(ID_START_PRINT, 0);
    panel->ShowPage("MainPage");
    panel->PostHeldBoxes();  // what a restart's page change had to say, now over the main page
}

bool UI_PAGE_StartupPage::Command(int id, bool async) {
    if (id == 1) {
        if (theApp != nullptr) theApp->NotifyWebEvent(2);
        return true;
    }
    return DefaultCommand(id, async);
}

void UI_PAGE_StartupPage::Describe(ZRFpage*, bool) {
    FreeWidgets();
    EndTable();
}

// ---- main page ----

void UI_PAGE_MainPage::Describe(ZRFpage*, bool) {
    FreeWidgets();
    const bool wy = theApp != nullptr && theApp->HasSwitch("-WY");
    for (const Row& r : kMainRows) {
        const char* icon = r.id == VN_W_LOGO ? (wy ? "logo_WY" : "logo") : r.icon;
        AddWidgets(1, 0, 0, r.x, r.y, r.w, r.h, icon, r.flags, r.id, r.name, r.text, nullptr);
    }
    EndTable();
}

void UI_PAGE_MainPage::DrawBackground(ZRFwnd* wnd) {
    VNpanel* panel = TheVNpanel();
    if (wnd == nullptr || panel == nullptr) return;
    wnd->SetBackground(nullptr);
    panel->SetMainTouchAreas();
    const int cw = panel->cellWidth, ch = panel->cellHeight, ox = panel->marginX, oy = panel->marginY;
    const int m = panel->areaMargin;
    const int col59 = static_cast<int>(5.9 * cw), col181 = static_cast<int>(18.1 * cw);
    {
        std::lock_guard lock(wnd->drawMutex);
        ZRFdc& dc = wnd->background;
        dc.DrawBevel(6 * cw + ox, ch + oy, 12 * cw, static_cast<int>(15.9 * ch), 1, true);
        dc.DrawBevel(ox, 4 * m + 250, col59, static_cast<int>(16.9 * ch) - 250, 1, true);
        dc.DrawBevel(col181 + ox, 2 * m, col59, 17 * ch - 2 * m, 1, true);
        dc.DrawBevel(col181 + ox, 17 * ch + oy, col59, ch, 1, true);
    }
    wnd->RestoreBackground(0, 0, 0, 0);
    panel->Editor().SetGeometry();
    panel->SourceView().SetGeometry();
    panel->OutputView().SetGeometry();
    debugDrawn = -1;
    waitNoteDrawn = -1;
}

void UI_PAGE_MainPage::Shown() {
    VNpanel* panel = TheVNpanel();
    if (panel == nullptr) return;
    ZRFwidget* s = panel->slots.get();
    for (int id : {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 15, 16, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30})
        s[id].LoadStateImages("Button_Background");
    for (int id : {4, 5, 6, 7, 22, 23, 24}) {
        s[id].SetTextMargin(5, 0);
        s[id].SetTextColor(128, 128, 128);
    }
    const VNshownQueue out = panel->OutputView().Shown(), src = panel->SourceView().Shown();
    for (int i = 0; i < 4; ++i) s[VN_W_JOBS_FILTER_OUT + i].SetHighlight(static_cast<int>(out) == i);
    for (int i = 0; i < 3; ++i) s[VN_W_SOURCEQ_FILTER_RECENT + i].SetHighlight(src == kSourceFilters[i]);
    s[ID_DISKINFO].Show(false);
    // Marking mode is off when the page shows: the filters, not the toolbar; the view shows
    // its toolbar once it marks.
    panel->ShowWidgets(false, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0);
    panel->OutputView().UpdateToolbar();
    panel->ShowWidgets(false, 25, 26, 27, 28, 29, 30, 0);
    s[VN_W_INFO_BAR1].SetTextColor(60, 60, 68);
    s[VN_W_INFO_BAR2].SetTextColor(60, 60, 68);
    SetWidgetIcon(*panel, VN_W_JOBS_VIEW, VN_PARM_OUTQ_VIEW_MODE);
    SetWidgetIcon(*panel, VN_W_SOURCE_VIEW, VN_PARM_SOURCEQ_VIEW_MODE);
}

void UI_PAGE_MainPage::Hidden() {
    VNpanel* panel = TheVNpanel();
    // A rebuild for the web clients hides the page off the screen (maybe off the
    // user-interface thread): the touch on the screen goes on.
    if (panel == nullptr || panel->Offscreen()) return;
    // A touch held while the page goes (a controller restart) would otherwise keep every view
    // undrawn when the page comes back: its drawing waits for the touch to end.
    panel->CancelTouch();
}

bool UI_PAGE_MainPage::Command(int id, bool async) {
    VNpanel* panel = TheVNpanel();
    if (panel == nullptr) return DefaultCommand(id, async);
    ZRFwidget* s = panel->slots.get();
    switch (id) {
        case VN_W_JOBS_VIEW:
            SetParameter(VN_PARM_OUTQ_VIEW_MODE, (ParameterValue(VN_PARM_OUTQ_VIEW_MODE) + 1) % 3);
            SetWidgetIcon(*panel, VN_W_JOBS_VIEW, VN_PARM_OUTQ_VIEW_MODE);
            return Handled(ID_OUTQ_VIEW_CHANGED);
        case VN_W_JOBS_FILTER_OUT:
        case VN_W_JOBS_FILTER_PRINT:
        case VN_W_JOBS_FILTER_ARCHIVE:
        case VN_W_JOBS_FILTER_TRASH:
            panel->OutputView().Show(static_cast<VNshownQueue>(id - VN_W_JOBS_FILTER_OUT));
            for (int i = VN_W_JOBS_FILTER_OUT; i <= VN_W_JOBS_FILTER_TRASH; ++i) s[i].SetHighlight(i == id);
            return Handled(ID_OUTQ_VIEW_CHANGED);
        case VN_W_SOURCE_VIEW:
            SetParameter(VN_PARM_SOURCEQ_VIEW_MODE, (ParameterValue(VN_PARM_SOURCEQ_VIEW_MODE) + 1) % 3);
            SetWidgetIcon(*panel, VN_W_SOURCE_VIEW, VN_PARM_SOURCEQ_VIEW_MODE);
            return Handled(ID_SOURCEQ_VIEW_CHANGED);
        case VN_W_SOURCEQ_FILTER_RECENT:
        case VN_W_SOURCEQ_FILTER_ARCHIVE:
        case VN_W_SOURCEQ_FILTER_TRASH:
            panel->SourceView().Show(kSourceFilters[id - VN_W_SOURCEQ_FILTER_RECENT]);
            for (int i = VN_W_SOURCEQ_FILTER_RECENT; i <= VN_W_SOURCEQ_FILTER_TRASH; ++i)
                s[i].SetHighlight(i == id);
            return Handled(ID_SOURCEQ_VIEW_CHANGED);
        default:
            return DefaultCommand(id, async);
    }
}

// The version and clock lines share one font: the largest skin font, from the rows' own medium
// one down to the tiny one, in which both fit their half-cell boxes.
static void FitInfoTexts(ZRFwidget& version, ZRFwidget& clock) {
    if (version.font == nullptr || clock.font == nullptr) return;
    const ZRFskin& skin = ZRFgetSkin();
    const platform::gfx::Font* before = version.font;
    const platform::gfx::Font* chosen = nullptr;
    for (int slot = static_cast<int>((version.flags >> 3) & 7); slot >= 1; --slot) {
        if (!skin.fonts[slot]) continue;
        chosen = skin.fonts[slot].get();
        version.font = clock.font = chosen;
        if (version.TextFits() && clock.TextFits()) break;
    }
    if (chosen == nullptr) chosen = before;
    version.font = clock.font = chosen;
    if (chosen != before) {
        version.Draw();
        clock.Draw();
    }
}

void UI_PAGE_MainPage::Update(bool tick) {
    VNpanel* panel = TheVNpanel();
    if (panel == nullptr) return;
    ZRFwidget* s = panel->slots.get();
    const VNprintServer* server = VNprintServer::Instance();
    s[VN_W_INFO_BAR1].Printf("Version %s", server != nullptr ? server->Version().c_str() : "");
    char now[64];
    s[VN_W_INFO_BAR2].Printf(
        "%s", ZRFapp::FormatTime(now, 1 | 2, static_cast<int64_t>(std::time(nullptr)), 0, false));
    FitInfoTexts(s[VN_W_INFO_BAR1], s[VN_W_INFO_BAR2]);
    // A floating page or keypad open over the page shows the clock running too.
    if (tick && !panel->Offscreen()) {
        const ZRFwidget& clock = s[VN_W_INFO_BAR2];
        ZRFcarryIntoFloating({clock.x, clock.y, clock.width, clock.height});
    }
    const JobQueues& q = StoreQueues();
    QueueDbase* outs[4] = {q.out, q.outPrinted, q.outArchive, q.outTrash};
    QueueDbase* sources[3] = {q.source, q.sourceArchive, q.sourceTrash};
    for (int i = 0; i < 4; ++i) s[VN_W_JOBS_FILTER_OUT + i].Printf("%d", Count(outs[i]));
    for (int i = 0; i < 3; ++i) s[VN_W_SOURCEQ_FILTER_RECENT + i].Printf("%d", Count(sources[i]));
    // Off the screen (a rebuild for the web clients) the texts are all there is to do.
    if (panel->Offscreen()) return;
    if (ControllerState() == 0) {
        panel->ShowPage("StartupPage");
        return;
    }
    if (!tick) DrawDiskBar();
    DrawDebugStrip();
    DrawWaitNote();
    // The buttons just redrawn lie under the remove icon a held image shows.
    if (VNlayoutView* view = VNlayoutView::Instance()) view->DrawRemoveIcon();
}

void UI_PAGE_MainPage::DiskSegments(const float queueMb[3], float diskTotalMb, int widths[3]) {
    int used = 0;
    for (int i = 0; i < 3; ++i) {
        int w = 0;
        if (diskTotalMb > 0 && queueMb[i] > 0)
            w = static_cast<int>(kDiskBarWidth * static_cast<double>(queueMb[i]) / diskTotalMb);
        // The segments stay inside the bar whatever the figures say.
        w = std::clamp(w, 0, kDiskBarWidth - used);
        widths[i] = w;
        used += w;
    }
}

void UI_PAGE_MainPage::DrawDiskBar() {
    VNpanel* panel = TheVNpanel();
    if (panel == nullptr) return;
    panel->UpdateDiskSpace();
    const int x = static_cast<int>(18.1 * panel->cellWidth) + panel->marginX + 55;
    const int y = 17 * panel->cellHeight + panel->marginY + 5;
    const JobQueues& q = StoreQueues();
    QueueDbase* sources[3] = {q.source, q.sourceArchive, q.sourceTrash};
    float mb[3];
    for (int i = 0; i < 3; ++i) mb[i] = sources[i] != nullptr ? sources[i]->TotalSize() : 0.0f;
    int widths[3];
    DiskSegments(mb, panel->DiskTotalMb(), widths);
    {
        std::lock_guard lock(panel->drawMutex);
        // Also while an image held in the editor's remove zone keeps the screen pushed: the
        // bar is drawn on the page's background, never over the pushed one's old figures.
        panel->RestorePageBackground(x, y, kDiskBarWidth, kDiskBarHeight);
        ZRFdc& dc = panel->screen;
        // The skin's tiny font is wider than the typeface the legend was laid out for: the
        // panel's small figure font keeps the four entries apart.
        if (const platform::gfx::Font* small = panel->PanelFont(0))
            dc.SetFont(small);
        else
            dc.SelectFont(UI_FONT_TINY);
        dc.SetBkMode(true);
        dc.FillRectAlpha(x, y + 25, kDiskBarWidth, 25, 200, 200, 200, 255);
        char texts[4][64];
        std::snprintf(texts[0], sizeof texts[0], "<Recent> (%d)", Count(sources[0]));
        std::snprintf(texts[1], sizeof texts[1], "<Archive> (%d)", Count(sources[1]));
        std::snprintf(texts[2], sizeof texts[2], "<Trashcan> (%d)", Count(sources[2]));
        std::snprintf(texts[3], sizeof texts[3], "%.0f GB free of %.0f", panel->DiskFreeMb() / 1024.0,
                      panel->DiskTotalMb() / 1024.0);
        for (int i = 0; i < 4; ++i) {
            const int lx = x + 87 * i;
            dc.FillRectAlpha(lx, y + 6, 12, 12, kBarColours[i][0], kBarColours[i][1], kBarColours[i][2], 255);
            dc.SetTextColor(60, 60, 68);
            // The legend's names are translation keys like every operator text.
            const std::wstring shown = ZRFtranslate(texts[i]).text;
            dc.DrawTextBoxW(shown.c_str(), lx + 15, y, i == 3 ? 120 : 100, 24,
                            DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS);
        }
        int sx = x;
        for (int i = 0; i < 3; ++i) {
            if (widths[i] > 0)
                dc.FillRectAlpha(sx, y + 25, widths[i], 25, kBarColours[i][0], kBarColours[i][1],
                                 kBarColours[i][2], 255);
            sx += widths[i];
        }
        panel->KeepInPushedScreens(x, y, kDiskBarWidth, kDiskBarHeight);
    }
    panel->Present(x, y, kDiskBarWidth, kDiskBarHeight);
}

platform::gfx::Rect UI_PAGE_MainPage::WaitNoteBox() {
    const VNpanel* panel = TheVNpanel();
    if (panel == nullptr) return {};
    // The free cells between the Save and Settings buttons.
    return {9 * panel->cellWidth + panel->marginX + 2, 17 * panel->cellHeight + panel->marginY + 2,
            2 * panel->cellWidth - 4, panel->cellHeight - 4};
}

// Invariant: the line shows exactly while at least one RIP image command waits for a touch to
// end, on the page's background and in every pushed screen, so a screen popped at the release
// neither wipes it nor brings it back.
void UI_PAGE_MainPage::DrawWaitNote() {
    VNpanel* panel = TheVNpanel();
    if (panel == nullptr) return;
    const int on = panel->WaitingImageCommands() > 0 ? 1 : 0;
    if (on == waitNoteDrawn) return;
    const bool drawn = waitNoteDrawn >= 1;
    waitNoteDrawn = on;
    if (!on && !drawn) return;  // the page's background is there already
    const platform::gfx::Rect box = WaitNoteBox();
    {
        std::lock_guard lock(panel->drawMutex);
        panel->RestorePageBackground(box.x, box.y, box.w, box.h);
        if (on) {
            // Read at arm's length: bold black on amber, filling the free cells, two lines.
            ZRFdc& dc = panel->screen;
            dc.FillRectAlpha(box.x, box.y, box.w, box.h, 40, 40, 40, 255);
            dc.FillRectAlpha(box.x + 2, box.y + 2, box.w - 4, box.h - 4, 255, 190, 0, 255);
            if (const platform::gfx::Font* bold = panel->PanelFont(1))
                dc.SetFont(bold);
            else
                dc.SelectFont(UI_FONT_SMALL);
            dc.SetBkMode(true);
            dc.SetTextColor(0, 0, 0);
            const std::wstring shown = ZRFtranslate("<RIP jobs wait for the touch to end>").text;
            dc.DrawTextBoxW(shown.c_str(), box.x + 4, box.y + 2, box.w - 8, box.h - 4,
                            DT_CENTER | DT_VCENTER | DT_WORDBREAK);
        }
        // The source-dump strip lies over the same cells.
        if (const platform::gfx::Rect both = box.intersect({kDebugX, kDebugY, kDebugW, kDebugH});
            debugDrawn == 1 && !both.empty())
            panel->screen.FillRectAlpha(both.x, both.y, both.w, both.h, 188, 40, 20, 128);
        panel->KeepInPushedScreens(box.x, box.y, box.w, box.h);
    }
    panel->Present(box.x, box.y, box.w, box.h);
}

void UI_PAGE_MainPage::DrawDebugStrip() {
    VNpanel* panel = TheVNpanel();
    if (panel == nullptr) return;
    const int on = JobStoreEnv::DumpSource() ? 1 : 0;
    if (on == debugDrawn) return;
    debugDrawn = on;
    if (waitNoteDrawn == 1) waitNoteDrawn = 2;  // the strip's background cut into the wait line
    {
        std::lock_guard lock(panel->drawMutex);
        panel->RestorePageBackground(kDebugX, kDebugY, kDebugW, kDebugH);
        // The strip lies over part of the editor's buttons (the Settings one): they come back
        // with the background.
        for (ZRFwidget* w : panel->widgets)
            if (w->visible && w->x < kDebugX + kDebugW && kDebugX < w->x + w->width &&
                w->y < kDebugY + kDebugH && kDebugY < w->y + w->height)
                w->Draw();
        if (on) panel->screen.FillRectAlpha(kDebugX, kDebugY, kDebugW, kDebugH, 188, 40, 20, 128);
        panel->KeepInPushedScreens(kDebugX, kDebugY, kDebugW, kDebugH);
    }
    panel->Present(kDebugX, kDebugY, kDebugW, kDebugH);
}

// ---- registration ----

UI_PAGE_StartupPage& StartupPage() {
    static UI_PAGE_StartupPage page;
    return page;
}

UI_PAGE_MainPage& MainPage() {
    static UI_PAGE_MainPage page;
    return page;
}

void RegisterOperatorPages() {
    if (ZRFpage::Find("StartupPage") == nullptr) ZRFpage::Register(&StartupPage(), "StartupPage");
    if (ZRFpage::Find("MainPage") == nullptr) ZRFpage::Register(&MainPage(), "MainPage");
}
