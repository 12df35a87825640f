// The operator's two screens: the start-up page ("StartupPage") shows the boot picture until the
// print server is up, then hands over to the main page ("MainPage"), the working screen with the
// frames of the three work areas, the toolbars, filters, layout fields, editor buttons, status
// texts, the disk bar and the debug-strip marker. Each page is one object registered under its
// name (RegisterOperatorPages, once at start).
//
// Start-up -> main when an update sees the controller state at 2 or more (an entry still in
// "Out_Active.db" is started again first); main -> start-up when the state falls to 0.
// Off-screen rebuilds for the web clients (the framework's buildingPages) only describe the
// widgets: no page change, no print request, no parameter change, no drawing.
#pragma once

#include "frameworklib/ui/zrf_page.h"
#include "platform/gfx/bitmap.h"

class ZRFwnd;

// Widget ids of the main page that only the page uses.
enum VNmainWidget : int {
    VN_W_JOBS_VIEW = 3,
    VN_W_JOBS_FILTER_OUT = 4,
    VN_W_JOBS_FILTER_PRINT = 5,
    VN_W_JOBS_FILTER_ARCHIVE = 6,
    VN_W_JOBS_FILTER_TRASH = 7,
    VN_W_LAYOUT_LOCK = 19,
    VN_W_SOURCE_VIEW = 21,
    VN_W_SOURCEQ_FILTER_RECENT = 22,
    VN_W_SOURCEQ_FILTER_ARCHIVE = 23,
    VN_W_SOURCEQ_FILTER_TRASH = 24,
    VN_W_INFO_BAR1 = 49,
    VN_W_INFO_BAR2 = 50,
    VN_W_LOGO = 51,
};

class UI_PAGE_StartupPage : public ZRFpage {
  public:
    void DrawBackground(ZRFwnd* wnd) override;
    void Update(bool tick) override;
    bool Command(int id, bool async) override;
    void Describe(ZRFpage* target, bool offscreen) override;
};

class UI_PAGE_MainPage : public ZRFpage {
  public:
    // The disk bar's box and the debug strip (screen pixels).
    static constexpr int kDiskBarWidth = 400, kDiskBarHeight = 50;
    static constexpr int kDebugX = 735, kDebugY = 1010, kDebugW = 220, kDebugH = 60;

    void DrawBackground(ZRFwnd* wnd) override;
    void Shown() override;
    // The page leaves the screen (the controller went down, the page is shown anew): a touch
    // still open on it ends, so the page shown next draws every view.
    void Hidden() override;
    void Update(bool tick) override;
    bool Command(int id, bool async) override;
    void Describe(ZRFpage* target, bool offscreen) override;

    // Segment widths of the disk bar for the three source queues (tests).
    static void DiskSegments(const float queueMb[3], float diskTotalMb, int widths[3]);
    int debugDrawn = -1;  // the source-dump flag as last drawn (-1 never)
    // The box of the line that says RIP commands wait for a touch to end (screen pixels).
    static platform::gfx::Rect WaitNoteBox();
    int waitNoteDrawn = -1;  // that line as last drawn: 0 gone, 1 shown, 2 partly covered, -1 never

  private:
    void DrawDiskBar();
    void DrawDebugStrip();
    void DrawWaitNote();
};

// The two pages, registered under "StartupPage" and "MainPage" (idempotent).
void RegisterOperatorPages();
UI_PAGE_StartupPage& StartupPage();
UI_PAGE_MainPage& MainPage();
