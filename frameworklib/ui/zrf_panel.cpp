/*
 * The panel is the main window. It owns a fixed array of widget slots indexed by widget id and
 * keeps pointers to the global page table. It tracks the shown pages, with index 0 being the page
 * that was activated. The constructor publishes the panel and picks the Default skin. Run parses
 * the command line, sets up the grid and the display, creates the window, loads fonts, skin images
 * and page layouts, then runs the modal loop. Page changes and rebuilds asked from other threads
 * are posted as messages and handled on the user-interface thread by handle_message. A pop-up
 * stack and a window stack with holder counts are shared with web server threads under their own
 * mutexes.
 */
#include "frameworklib/ui/zrf_panel.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>

#include "frameworklib/app/zrf_app.h"
#include "frameworklib/log/zrf_log.h"
#include "frameworklib/parameters/zrf_parm.h"
#include "frameworklib/system/zrf_sys.h"
#include "frameworklib/ui/zrf_keyboard.h"
#include "frameworklib/ui/zrf_logwnd.h"
#include "frameworklib/ui/zrf_msgbox.h"
#include "frameworklib/ui/zrf_uieditor.h"
#include "platform/os/clock.h"

namespace gui = platform::gui;

// Set by the constructor and cleared by the destructor only while it still points at that panel.
ZRFpanel* thePanel = nullptr;
// thePanel for the threads that post to it (thePanel itself belongs to the user-interface thread).
static std::atomic<ZRFpanel*> g_postPanel{nullptr};

// Every hook starts null, and each call site in this file checks it first. Without a hook,
// ShowError and the restart notice fall back to the log, and the other hooks are just skipped.
void (*ZRFpanel::ShowLogHook)() = nullptr;
void (*ZRFpanel::CreateLogWindowHook)(ZRFpanel*) = nullptr;
void (*ZRFpanel::CreateEditorHook)(ZRFpanel*) = nullptr;
void (*ZRFpanel::MonitorToggleHook)(int) = nullptr;
void (*ZRFpanel::EditorToggleHook)() = nullptr;
void (*ZRFpanel::EditorKeyHook)(unsigned, bool) = nullptr;
void (*ZRFpanel::WidgetSubscribersHook)(int, bool) = nullptr;
int (*ZRFpanel::ShowErrorBoxHook)(ZRFerror*) = nullptr;
int (*ZRFpanel::InfoBoxHook)(const char*) = nullptr;
bool (*ZRFpanel::AskPasswordHook)(std::string*) = nullptr;

namespace {

// Off-screen page rebuilds asked from other threads run on the user-interface thread.
constexpr uint32_t kMsgUpdateAllPages = gui::msg::kApp + 0x50;
// A page shown from another thread (the boot thread); the name, if any, is the payload.
constexpr uint32_t kMsgShowPage = gui::msg::kApp + 0x51;
// Pause before the loop's restart code is returned, so the web answer gets out.
constexpr uint32_t kRestartPauseMs = 2500;
// Longest skin name (the panel's field holds 40 characters).
constexpr size_t kSkinNameMax = 39;

// One phase shared by all blinking widgets, so they blink in step. RefreshPage flips it on every
// tick and copies it into each widget's blinkOff.
bool g_blinkPhase = false;

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes at level 0 of the log instance. When no log instance exists, the message is dropped
// without a word.
void Log(const char* format, ...) {
    ZRFlog* log = ZRFlog::Instance();
    if (!log) return;
    va_list args;
    va_start(args, format);
    log->PrintV(0, format, args);
    va_end(args);
}

ZRFparm* ParameterOf(int id) {
    if (id <= 0 || id > ZRFparm::HighestId()) return nullptr;
    ZRFparm* p = ZRFparm::ById(id);
    return ZRFparm::IsValid(p) ? p : nullptr;
}

// Scans the null-terminated page table and stops at the first empty slot. With duplicate names,
// the first match wins. A null name or an unknown name gives null.
ZRFpage* FindPage(const char* name) {
    if (!name) return nullptr;
    for (ZRFpage* p : ZRFpageTable) {
        if (!p) break;
        if (std::strcmp(p->name, name) == 0) return p;
    }
    return nullptr;
}

// Value after a switch such as "-xlog=" in the command line, as atoi reads it.
bool SwitchValue(const std::string& cmd, const char* key, int* value) {
    // The number is read right after the key. For example "-xpos=30" gives 30, while "-xpos=abc"
    // gives 0 and still returns true, because atoi yields 0 for text that is not a number.
    const size_t at = ZRFapp::SwitchAt(cmd, key);
    if (at == std::string::npos) return false;
    *value = std::atoi(cmd.c_str() + at + std::strlen(key));
    return true;
}

// With no application object, the command line is empty, so every switch is absent.
std::string CommandLine() {
    return theApp ? theApp->CommandLine : std::string();
}

}  // namespace

// Returns false while no panel exists or after it was destroyed. The acquire load pairs with the
// release store in the constructor.
bool ZRFpostToPanel(uint32_t message, int64_t wParam, int64_t lParam, std::shared_ptr<void> payload) {
    // post() looks for the window under the window system's lock.
    ZRFpanel* panel = g_postPanel.load(std::memory_order_acquire);
    return panel != nullptr && panel->post(message, wParam, lParam, std::move(payload));
}

// ---- construction ----

ZRFpanel::ZRFpanel() : slots(std::make_unique<ZRFwidget[]>(ZRF_WIDGET_SLOTS)) {
    // Each page slot points at the matching entry of the global table, not at a copy. Pages
    // registered later show up through it.
    for (int i = 0; i < ZRF_PAGE_TABLE_SIZE; ++i) pageSlots[i] = &ZRFpageTable[i];
    thePanel = this;
    // The post pointer is published here, before the hooks and the skin are set up.
    g_postPanel.store(this, std::memory_order_release);
    ZRFinstallModalHooks();
    ZRFinstallLogWindowHooks();
    ZRFinstallEditorHooks();
    // SelectSkin reloads images and fonts only when exists() is true. Otherwise it just records
    // the folders, and Run loads the images later.
    SelectSkin("Default");
    // Until ParseSwitches runs, the log area is as wide as the panel window. ParseSwitches resets
    // it the same way before applying -xlog.
    logWidth = windowWidth;
}

// The compare-exchange clears the post pointer only if it still names this panel, so a newer panel
// stays reachable.
ZRFpanel::~ZRFpanel() {
    windowStack.clear();
    if (thePanel == this) thePanel = nullptr;
    ZRFpanel* self = this;
    g_postPanel.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

// Does nothing here. Run calls it before RegisterTouch in full-screen mode and after it in
// windowed mode.
void ZRFpanel::InitPanel() {}

// The hook's result is returned when a hook is set. Otherwise the code and text are logged and 0
// is returned; a null error logs nothing.
int ZRFpanel::ShowError(ZRFerror* error) {
    if (ShowErrorBoxHook) return ShowErrorBoxHook(error);
    if (error) Log("Error %d: %s", error->code, error->messageText);
    return 0;
}

// Returning false lets OnChar go on with its own Escape and cursor keys.
bool ZRFpanel::KeyChar(unsigned, unsigned, unsigned) {
    return false;
}

// Every value is narrowed to 16 bits. The window size is reset to the panel size, and the cell
// sizes only change when UpdateGrid runs.
void ZRFpanel::SetGeometry(int w, int h, int columns, int rows) {
    width = static_cast<int16_t>(w);
    height = static_cast<int16_t>(h);
    gridColumns = static_cast<int16_t>(columns);
    gridRows = static_cast<int16_t>(rows);
    windowWidth = width;
    windowHeight = height;
}

void ZRFpanel::SetWindowSize(int w, int h) {
    windowWidth = static_cast<int16_t>(w);
    windowHeight = static_cast<int16_t>(h);
}

// Falls back to the display size while no panel exists. When the GUI system is not running either,
// it uses the fixed 1920 by 1080.
int ZRFpanel::GetScreenWidth() {
    if (thePanel) return thePanel->width;
    return gui::System::running() ? gui::System::display_size().w : 1920;
}

int ZRFpanel::GetScreenHeight() {
    if (thePanel) return thePanel->height;
    return gui::System::running() ? gui::System::display_size().h : 1080;
}

// CleanLog runs before the error log thread starts and before the log file is opened. The file is
// skipped when -no_logs is given.
void ZRFpanel::ParseSwitches() {
    const std::string cmd = CommandLine();
    CleanLog();
    if (ZRFlog* log = ZRFlog::Instance()) {
        log->StartErrorLogThread();
        if (ZRFapp::SwitchAt(cmd, "-no_logs") == std::string::npos) log->OpenFile(false);
    }
    if (ZRFapp::SwitchAt(cmd, "-showcursor") != std::string::npos) cursorVisible = true;
    if (ZRFapp::SwitchAt(cmd, "-headless") != std::string::npos) headless = true;
    logWidth = windowWidth;
    int v = 0;
    if (SwitchValue(cmd, "-xlog=", &v)) logWidth = static_cast<int16_t>(v);
    if (SwitchValue(cmd, "-xpos=", &v)) windowX = static_cast<int16_t>(v);
    if (SwitchValue(cmd, "-ypos=", &v)) windowY = static_cast<int16_t>(v);
}

// A grid with zero or negative columns or rows keeps the old cell sizes. For example, a width of
// 800 with 10 columns gives cells 800/10-1 = 79 wide and a left margin of (800-790)/2 = 5, which
// centres the grid.
void ZRFpanel::UpdateGrid() {
    if (gridColumns <= 0 || gridRows <= 0) return;
    cellWidth = static_cast<int16_t>(width / gridColumns - 1);
    cellHeight = static_cast<int16_t>(height / gridRows - 1);
    marginX = static_cast<int16_t>((width - gridColumns * cellWidth) / 2);
    marginY = static_cast<int16_t>((height - gridRows * cellHeight) / 2);
}

// ---- running ----

int ZRFpanel::RunFullScreen() {
    // A null title makes Run name the window after the executable.
    return Run(nullptr, true);
}

int ZRFpanel::RunWindowed(const char* title) {
    // Only a null title falls back to the executable name. A null here becomes "", so the window
    // gets an empty name.
    return Run(title ? title : "", false);
}

int ZRFpanel::Run(const char* title, bool fullScreen) {
    ParseSwitches();
    UpdateGrid();
    // The log area only widens a full-screen window. For example, a 1024 wide window with a 400
    // wide log is 1424 wide.
    const int fullWidth = windowWidth + (fullScreen ? logWidth : 0);
    // The GUI system starts only once. A full-screen display is sized to reach the window's far
    // corner, and a windowed display gets 200 pixels more each way. If the preferred backend
    // fails, a headless one is tried, and its result is not checked.
    if (!gui::System::running()) {
        const gui::BackendKind kind = headless ? gui::BackendKind::Headless : gui::BackendKind::Auto;
        const platform::gfx::Size display =
            fullScreen ? platform::gfx::Size{windowX + fullWidth, windowY + windowHeight}
                       : platform::gfx::Size{width + 200, height + 200};
        if (!gui::System::init(kind, display)) gui::System::init(gui::BackendKind::Headless, display);
    }
    // The flag follows the backend that actually came up, not the switch, so a failed start also
    // counts as headless.
    headless = gui::System::headless() != nullptr;
    const std::string name =
        title ? title : (theApp && !theApp->ExeName.empty() ? theApp->ExeName : "varnolt");
    if (fullScreen)
        create(nullptr, {windowX, windowY, fullWidth, windowHeight}, name, 0);
    else
        create(nullptr, {100, 100, width, height}, name, gui::style::kCaption);
    if (CreateLogWindowHook) CreateLogWindowHook(this);
    // In full screen the cursor is hidden unless -showcursor was given, and a cursor timer runs at
    // the refresh period. All other cases get the arrow shape.
    if (fullScreen && !cursorVisible) {
        set_timer(ZRF_TIMER_CURSOR, ZRF_REFRESH_MS);
        gui::System::show_cursor(false);
    } else {
        gui::System::set_cursor_shape(gui::CursorShape::Arrow);
    }
    LoadFonts();
    LoadSkinImages();
    if (fullScreen) {
        InitPanel();
        RegisterTouch();
    } else {
        RegisterTouch();
        InitPanel();
    }
    set_focus();
    if (theApp) theApp->StartApplication();
    // run_modal returns whatever code end_modal was given. On a restart, the pause lets the web
    // answer leave before the caller acts.
    const int code = run_modal();
    if (code == ZRF_END_RESTART) platform::sleep_ms(kRestartPauseMs);
    return code;
}

void ZRFpanel::RegisterTouch() {
    // Touches arrive as mouse messages; the query only tells whether a digitizer is there.
    (void)gui::System::has_touch();
}

// ---- pages ----

void ZRFpanel::ShowPage(const char* name) {
    // The shown-page state belongs to the user-interface thread.
    if (gui::System::running() && !gui::System::is_ui_thread()) {
        // The name is copied into a shared string, so the caller's buffer may go away before the
        // user-interface thread handles the message.
        post(kMsgShowPage, 0, 0, name ? std::make_shared<std::string>(name) : nullptr);
        return;
    }
    // A null name re-activates the current page, as SelectSkin does after a skin change.
    if (!name) {
        if (shownCount > 0 && shownPages[0]) ActivatePage(shownPages[0]);
        return;
    }
    // Ignored while UpdateAllPages or PublishPages walk the page table, because those loops reuse
    // shownCount. An unknown name changes nothing.
    if (buildingPages) return;
    if (ZRFpage* p = FindPage(name)) ActivatePage(p);
}

// Page activation hides the old pages and clears their widgets. It then has the page describe and
// build its table, applies each shown page's overrides, and creates the widgets. The result is
// presented once at the end.
void ZRFpanel::ActivatePage(ZRFpage* page) {
    if (buildingPages) return;
    // Draws made while the page is rebuilt are not presented until the final Present below.
    presentEnabled = false;
    if (shownCount > 0) {
        for (int i = 0; i < shownCount; ++i)
            if (shownPages[i]) shownPages[i]->Hidden();
        ClearWidgets();
        shownCount = 0;
    }
    if (page) {
        // The page becomes the only shown page before Describe, so embedded pages can join after
        // it.
        shownPages[0] = page;
        shownCount = 1;
        page->window = this;
        page->Describe(page, false);
        page->BuildWidgets();
        // Embedded pages joined the shown pages during Describe; each applies its overrides.
        for (int i = 0; i < shownCount; ++i)
            if (shownPages[i]) shownPages[i]->ApplyOverrides(page->rows);
        // The blink set is rebuilt only from rows flagged UI_BLINK. The table ends at the first
        // row whose text is null.
        blinkIds.clear();
        if (page->rows)
            for (const ZRFwidgetDef* r = page->rows; r->text; ++r)
                if (r->flags & UI_BLINK) blinkIds.insert(r->id);
        {
            // The command thread may be drawing a widget of the old page: the background and
            // the captions are drawn under the same lock as every widget draw.
            std::lock_guard<std::recursive_mutex> lock(drawMutex);
            page->DrawBackground(this);
            CreateWidgets(slots.get(), page->rows, page->highlightId, true);
        }
        page->Shown();
    }
    // When page is null, shownCount is 0 here, so no page is updated and the cleared panel is
    // presented.
    for (int i = 0; i < shownCount; ++i)
        if (shownPages[i]) shownPages[i]->Update(false);
    Refresh(false);
    Refreshed();
    for (ZRFwidget* w : widgets)
        if (w->visible) w->Draw();
    presentEnabled = true;
    Present(0, 0, 0, 0);
}

// A null name rebuilds the current page without touching pagesBuilt. A named page clears
// pagesBuilt first, even when the name is not found.
void ZRFpanel::BuildPage(const char* name) {
    if (!name) {
        if (shownCount > 0 && shownPages[0]) RebuildPage(shownPages[0]);
        return;
    }
    pagesBuilt = false;
    if (ZRFpage* p = FindPage(name)) RebuildPage(p);
}

// Builds the page's widgets into the slots without calling Hidden, Shown, ApplyOverrides or
// ClearWidgets. Blink ids are added to the existing set rather than replacing it.
void ZRFpanel::RebuildPage(ZRFpage* page) {
    if (!page) return;
    shownCount = 0;
    shownPages[0] = page;
    shownCount = 1;
    page->window = this;
    page->Describe(page, false);
    page->BuildWidgets();
    if (page->rows)
        for (const ZRFwidgetDef* r = page->rows; r->text; ++r)
            if (r->flags & UI_BLINK) blinkIds.insert(r->id);
    CreateWidgets(slots.get(), page->rows, page->highlightId, true);
    for (int i = 0; i < shownCount; ++i)
        if (shownPages[i]) shownPages[i]->Update(false);
    Refresh(false);
    Refreshed();
}

// Builds every page that is not shown off screen, so each slot binds to its widget and takes its
// value. It then re-activates the shown page and redraws one widget.
void ZRFpanel::UpdateAllPages(int id) {
    // Other threads (the command thread, the HTTP server) hand the rebuild to the
    // user-interface thread: it rebinds the slots that page activation walks.
    if (gui::System::running() && !gui::System::is_ui_thread()) {
        // The widget id travels in wParam, so the redraw at the end still happens on the
        // user-interface thread.
        post(kMsgUpdateAllPages, id, 0);
        return;
    }
    // Nothing happens without an event stream or a shown page.
    if (!eventStream || shownCount == 0 || !shownPages[0]) return;
    ZRFpage* shown = shownPages[0];
    // On the remote page, the web is only notified and the pages count as built, with no
    // off-screen pass.
    if (std::strcmp(shown->name, "RemoteModePage") == 0) {
        // The remote page shows the panel itself: only the web hears of the widgets.
        if (theApp) theApp->NotifyWebEvent(1);
        pagesBuilt = true;
        return;
    }
    // The flag stops a nested call, and ShowPage and ActivatePage ignore requests while it is set.
    // After a nested call, only the re-activation below still runs.
    if (!buildingPages) {
        buildingPages = true;
        for (ZRFpage* p : ZRFpageTable) {
            if (!p) break;
            if (p == shown) continue;
            // With shownCount at 0, only pages embedded during this Describe become shown, so
            // Update reaches this page's own set.
            shownCount = 0;
            p->window = this;
            p->Describe(p, true);
            p->BuildWidgets();
            ZRFwidget* previous = nullptr;
            if (p->rows)
                for (const ZRFwidgetDef* r = p->rows; r->text; ++r) {
                    // Text-only rows and ids outside 1..ZRF_WIDGET_SLOTS-1 get no slot. Slots are
                    // shared by id, so a later page binding the same id takes the slot over.
                    if ((r->flags & UI_KIND_MASK) == UI_KIND_TEXT) continue;
                    if (r->id <= 0 || r->id >= ZRF_WIDGET_SLOTS) continue;
                    ZRFwidget* w = &slots[r->id];
                    w->Bind(this, r->id, r->name, r->flags, ParameterOf(r->id));
                    w->tag = r->tag;
                    w->visible = true;
                    AddWidget(w);
                    w->row = r;
                    if (p->highlightId && p->highlightId == r->id) w->SetHighlight(1);
                    // A row flagged UI_ATTACHED becomes the child of the widget bound just before
                    // it on the same page.
                    if ((r->flags & UI_ATTACHED) && previous) previous->child = w;
                    w->SyncValue();
                    previous = w;
                }
            // LogsPage is not updated during this pass. Each page is refreshed and then hidden
            // again.
            if (std::strcmp(p->name, "LogsPage") != 0) p->Update(false);
            Refresh(false);
            Refreshed();
            p->Hidden();
        }
        buildingPages = false;
        shown->Update(false);
        // The shown page is updated before the off-screen widgets are cleared. The shown page is
        // then restored and activated anew.
        ClearWidgets();
    }
    shownPages[0] = shown;
    shownCount = 1;
    ActivatePage(shown);
    if (id > 0 && id < ZRF_WIDGET_SLOTS) slots[id].Draw();
    pagesBuilt = true;
}

// Once pages are built, pages that are not shown get a tick update and the web hears events 0, 1
// and 2. On the remote page the web only hears event 0.
void ZRFpanel::PublishPages() {
    if (!eventStream || shownCount == 0 || !pagesBuilt) return;
    // The shown list is null-terminated when there is room after the last entry.
    if (shownCount < ZRF_SHOWN_PAGES) shownPages[shownCount] = nullptr;
    const bool remote = shownPages[0] && std::strcmp(shownPages[0]->name, "RemoteModePage") == 0;
    if (!remote) {
        if (!buildingPages) {
            buildingPages = true;
            for (ZRFpage* p : ZRFpageTable) {
                if (!p) break;
                bool isShown = false;
                for (int i = 0; i < shownCount; ++i) isShown = isShown || shownPages[i] == p;
                if (!isShown) p->Update(true);
            }
            buildingPages = false;
        }
        if (theApp) {
            theApp->NotifyWebEvent(0);
            theApp->NotifyWebEvent(1);
            theApp->NotifyWebEvent(2);
        }
    } else if (theApp) {
        theApp->NotifyWebEvent(0);
    }
}

// Only a tick on the panel itself checks the log-in expiry. When it expires, the current page is
// activated again.
void ZRFpanel::RefreshPage(ZRFwnd* w, bool tick) {
    if (!w) return;
    // An expired log-in ends here too, so the page drops what needed it without a touch.
    if (tick && w == this && theApp && theApp->ExpireLogin(static_cast<int64_t>(std::time(nullptr))) &&
        shownCount > 0 && shownPages[0])
        ActivatePage(shownPages[0]);
    // On each tick the shared phase flips, and every visible blinking slot listed by the window is
    // drawn on or off with it.
    if (tick) {
        g_blinkPhase = !g_blinkPhase;
        for (int16_t id : w->blinkIds) {
            if (id <= 0 || id >= ZRF_WIDGET_SLOTS) continue;
            ZRFwidget& s = slots[id];
            if (!s.visible) continue;
            s.blinkOff = g_blinkPhase;
            s.Draw();
        }
    }
    // A floating page is only ever updated with false (its window's Refresh does that).
    if (!dynamic_cast<ZRFfloatpage*>(w))
        for (int i = 0; i < w->shownCount && i < ZRF_SHOWN_PAGES; ++i)
            if (w->shownPages[i]) w->shownPages[i]->Update(tick);
    w->Refresh(tick);
    w->Refreshed();
}

// ---- slots ----

int ZRFpanel::EnableWidgets(bool enable, int id, ...) {
    va_list args;
    va_start(args, id);
    for (int i = id; i != 0; i = va_arg(args, int))
        if (i > 0 && i < ZRF_WIDGET_SLOTS) slots[i].Enable(enable);
    va_end(args);
    return 0;
}

int ZRFpanel::ShowWidgets(bool show, int id, ...) {
    va_list args;
    va_start(args, id);
    for (int i = id; i != 0; i = va_arg(args, int))
        if (i > 0 && i < ZRF_WIDGET_SLOTS) slots[i].Show(show);
    va_end(args);
    return 0;
}

// Turning blink on only marks the widget, and the next tick draws it. Turning it off clears
// blinkOff and redraws right away, so a widget caught in its off phase does not stay dark.
void ZRFpanel::SetBlink(bool on, int id, ...) {
    va_list args;
    va_start(args, id);
    for (int i = id; i != 0; i = va_arg(args, int)) {
        if (i <= 0 || i >= ZRF_WIDGET_SLOTS) continue;
        ZRFwidget& w = slots[i];
        if (on) {
            w.flags |= UI_BLINK;
            blinkIds.insert(static_cast<int16_t>(i));
        } else {
            w.flags &= ~UI_BLINK;
            blinkIds.erase(static_cast<int16_t>(i));
            w.blinkOff = false;
            w.Draw();
        }
    }
    va_end(args);
}

// Only the visible flags change. Nothing is redrawn, and an unknown page or one with no table is
// ignored.
void ZRFpanel::HidePageWidgets(const char* name) {
    ZRFpage* p = FindPage(name);
    if (!p || !p->rows) return;
    for (const ZRFwidgetDef* r = p->rows; r->text; ++r)
        if (r->id > 0 && r->id < ZRF_WIDGET_SLOTS) slots[r->id].visible = false;
}

// The pop-up stack is a fixed array. A stamp of 0 marks a free entry, and the newest pop-up holds
// the highest stamp.
ZRFwnd* ZRFpanel::TopPopup() {
    std::lock_guard<std::mutex> lock(popupStack.lock);
    int best = -1;
    for (int i = 0; i < ZRF_POPUP_STACK; ++i)
        if (popupStack.stamps[i] != 0 && (best < 0 || popupStack.stamps[i] > popupStack.stamps[best]))
            best = i;
    return best < 0 ? nullptr : popupStack.windows[best];
}

// Takes the first free entry and gives it the next stamp. Returns the entry index, or -1 when
// every entry is in use.
int ZRFpanel::PushPopup(ZRFwnd* w) {
    std::lock_guard<std::mutex> lock(popupStack.lock);
    for (int i = 0; i < ZRF_POPUP_STACK; ++i)
        if (popupStack.stamps[i] == 0) {
            popupStack.windows[i] = w;
            popupStack.stamps[i] = ++popupStack.stamp;
            return i;
        }
    return -1;
}

// Clears every entry that holds the window, so a window pushed twice is removed completely.
void ZRFpanel::PopPopup(ZRFwnd* w) {
    std::lock_guard<std::mutex> lock(popupStack.lock);
    for (int i = 0; i < ZRF_POPUP_STACK; ++i)
        if (popupStack.windows[i] == w && popupStack.stamps[i] != 0) {
            popupStack.windows[i] = nullptr;
            popupStack.stamps[i] = 0;
        }
}

void ZRFpanel::PushWindow(ZRFwnd* w) {
    std::lock_guard<std::mutex> lock(windowStackMutex);
    windowStack.push_back(w);
}

// Removes every copy of the window. It then blocks until each HoldTopWindow on it has been
// released; the condition is rechecked under the same mutex that guards the counts.
void ZRFpanel::RemoveWindow(ZRFwnd* w) {
    std::unique_lock<std::mutex> lock(windowStackMutex);
    windowStack.erase(std::remove(windowStack.begin(), windowStack.end(), w), windowStack.end());
    // A web server thread copying its pixels or posting to it finishes first.
    windowReleased.wait(lock, [w] { return w->windowHolders == 0; });
}

ZRFwnd* ZRFpanel::TopWindow() {
    std::lock_guard<std::mutex> lock(windowStackMutex);
    return windowStack.empty() ? nullptr : windowStack.back();
}

// The holder count rises under the stack mutex, so RemoveWindow cannot finish with this window
// until ReleaseWindow is called.
ZRFwnd* ZRFpanel::HoldTopWindow() {
    std::lock_guard<std::mutex> lock(windowStackMutex);
    ZRFwnd* top = windowStack.empty() ? nullptr : windowStack.back();
    if (top) ++top->windowHolders;
    return top;
}

// The count drops under the mutex, but the waiters are woken after the lock is released.
void ZRFpanel::ReleaseWindow(ZRFwnd* w) {
    if (!w) return;
    {
        std::lock_guard<std::mutex> lock(windowStackMutex);
        --w->windowHolders;
    }
    windowReleased.notify_all();
}

// ---- log-in ----

std::string ZRFpanel::ServicePassword(int year, int month, int day, int weekday) {
    (void)year;
    // A short word, the day as two digits, the month as a letter, the weekday as a digit.
    char text[16];
    // The year is unused. Month 1 gives 'a' and month 12 gives 'l', and month 0 wraps to 'l'. The
    // day is taken modulo 100 and the weekday modulo 7.
    std::snprintf(text, sizeof text, "svc%02d%c%d", day % 100, 'a' + (month - 1 + 12) % 12, weekday % 7);
    return text;
}

// Modes 1 and 3 log the user out. Every other mode checks a password. Modes 0 and 1 then
// re-activate the current page so its widgets follow the new access level.
void ZRFpanel::Login(int mode, const char* password) {
    if (mode == 1 || mode == 3) {
        if (theApp) theApp->SetCurrentUser(nullptr, 0, false);
    } else {
        std::string entered;
        if (password) {
            entered = password;
        } else if (!AskPasswordHook || !AskPasswordHook(&entered)) {
            // A cancelled prompt also skips the page re-activation at the end.
            return;  // cancelled: nothing changes
        }
        std::string service = servicePasswordSetting;
        // The settings may hold it as a parameter; its default keeps the date rule.
        if (ZRFparm* setting = ZRFparm::Find("ZRF.ServicePassword"); ZRFparm::IsValid(setting))
            if (const char* text = setting->GetText(false)) service = text;
        // The literal "<date>" selects the date rule, applied to the local date.
        if (service == "<date>") {
            const std::time_t now = std::time(nullptr);
            std::tm lt{};
            localtime_r(&now, &lt);
            service = ServicePassword(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_wday);
        }
        int level = 0;
        char name[32] = {};
        // An empty service password never matches. A failed check still sets the current user,
        // with level 0.
        if (!service.empty() && entered == service) {
            level = 3;
            std::strcpy(name, "tAdmin");
        } else if (theApp) {
            level = theApp->CheckUser(name, entered.c_str(), false);
        }
        if (theApp) theApp->SetCurrentUser(name, level, false);
        // The text entered is never logged, right or wrong.
        if (level != 0)
            Log("Logged as '%s' with access level %d", name, level);
        else
            Log("Access denied, authentication failed");
    }
    if ((mode == 0 || mode == 1) && shownCount > 0 && shownPages[0]) ActivatePage(shownPages[0]);
}

// ---- skins ----

std::string ZRFpanel::SkinsRoot() {
    // "Skins" in the working directory; a program run from elsewhere finds the skins of the
    // build it comes from. Neither is said once, on the terminal too.
    std::error_code ec;
    // The working directory comes first, then the build's skin folder. When neither exists,
    // "Skins" is still returned, and the notice is printed and logged only once per process.
    if (std::filesystem::is_directory("Skins", ec)) return "Skins";
#ifdef VARNOLT_SKINS_DIR
    if (std::filesystem::is_directory(VARNOLT_SKINS_DIR, ec)) return VARNOLT_SKINS_DIR;
#endif
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) {
        std::fprintf(stderr,
                     "%s: no skin folder: \"Skins\" is missing in %s; the panel is drawn without images\n",
                     program_invocation_short_name, std::filesystem::current_path(ec).c_str());
        Log("Skin folder missing: Skins");
    }
    return "Skins";
}

// A refused name keeps the current skin. An accepted one is copied into the shared skin record.
// When the window exists, the image cache is cleared and images, fonts and the current page are
// reloaded.
void ZRFpanel::SelectSkin(const char* name) {
    std::string n = name ? name : "Default";
    // The name becomes a folder below "Skins": no separators, no parent steps.
    if (n.empty() || n.size() > kSkinNameMax || n.find_first_of("/\\") != std::string::npos ||
        n.find("..") != std::string::npos) {
        Log("Skin name refused: %.40s", n.c_str());
        return;
    }
    skinName = n;
    const std::string root = SkinsRoot();
    skinFolder = root + "/" + n;
    defaultSkinFolder = root + "/Default";
    ZRFskin& skin = ZRFgetSkin();
    skin.skinName = skinName;
    skin.skinFolder = skinFolder;
    skin.defaultSkinFolder = defaultSkinFolder;
    if (theApp) skin.dataFolder = theApp->DataPath;
    skin.embedded = ZRFsys::EmbeddedMachine();
    if (exists()) {
        ZRFclearImageCache();
        LoadSkinImages();
        LoadFonts();
        ShowPage(nullptr);
    }
}

void ZRFpanel::LoadFonts() {
    ZRFloadFonts();
}

ZRFimage ZRFpanel::LoadImage(const char* name, bool useCache, bool optional) {
    // A null name gives a null image without calling the loader.
    return name ? ZRFloadImage(name, useCache, optional) : nullptr;
}

ZRFimage ZRFpanel::LoadImage(const std::string& name, bool useCache, bool optional) {
    return ZRFloadImage(name, useCache, optional);
}

// A null name gives just the "ZRF/" prefix.
std::string ZRFpanel::FrameworkImagePath(const char* name) {
    return std::string("ZRF/") + (name ? name : "");
}

std::unique_ptr<platform::gfx::Font> ZRFpanel::CreatePrivateFont(const char* family, int size,
                                                                 const char* style) {
    return ZRFcreatePrivateFont(family, size, style);
}

// The background comes from the skin, where it may be missing, and falls back to the framework
// image. The other images come from the framework folder without the cache. The last step reloads
// every page's layout, so overrides follow the skin.
void ZRFpanel::LoadSkinImages() {
    ZRFskin& s = ZRFgetSkin();
    auto zrf = [](const std::string& n) { return ZRFloadImage(FrameworkImagePath(n.c_str()), false, false); };
    char buf[128];
    s.background = ZRFloadImage("BackGround", false, true);
    if (!s.background) s.background = zrf("BackGround");
    s.popupGround = zrf("Popup_ground");
    s.popupFrame = zrf("Popup_frame");
    s.popupSeparator = zrf("Popup_separator");
    static const char* const kScroll[7] = {"Scrollbar_container", "Scrollbar_up",    "Scrollbar_down",
                                           "Scrollbar_left",      "Scrollbar_right", "Scrollbar_handle_h",
                                           "Scrollbar_handle"};
    for (int i = 0; i < 7; ++i) s.scrollbar[i] = zrf(kScroll[i]);
    s.errorGround = zrf("Error_ground");
    s.errorFrame = zrf("Error_frame");
    s.confirmGround = zrf("Confirm_ground");
    s.confirmFrame = zrf("Confirm_frame");
    s.infoGround = zrf("Info_ground");
    s.infoFrame = zrf("Info_frame");
    // Entries 1 and 2 use the same "enabled" name, so both states share one image, for example
    // "Button1_enabled".
    static const char* const kStates[5] = {"disabled", "enabled", "enabled", "pressed", "hilight"};
    for (int style = 0; style < 2; ++style)
        for (int st = 0; st < 5; ++st) {
            std::snprintf(buf, sizeof buf, "%s%d_%s", "Button", style + 1, kStates[st]);
            s.button[style][st] = zrf(buf);
        }
    static const char* const kBarColours[5] = {"FFD0D0D1", "FF00FF00", "FFFF0000", "FFFFFF00", "FF0000FF"};
    for (int c = 0; c < 5; ++c) {
        std::snprintf(buf, sizeof buf, "%s_led#%s", "Button", kBarColours[c]);
        s.barLed[c] = zrf(buf);
        std::snprintf(buf, sizeof buf, "%s_vled#%s", "Button", kBarColours[c]);
        s.vbarLed[c] = zrf(buf);
    }
    s.buttonLock = zrf("Button_lock");
    s.buttonMenu = zrf("Button_menu");
    s.buttonClock = zrf("Button_clock");
    static const char* const kInput[2] = {"disabled", "enabled"};
    static const char* const kFill[2] = {"empty", "filled"};
    for (int style = 0; style < 2; ++style)
        for (int k = 0; k < 2; ++k) {
            std::snprintf(buf, sizeof buf, "%s%d_%s", "InputField", style + 1, kInput[k]);
            s.inputField[style][k] = zrf(buf);
            std::snprintf(buf, sizeof buf, "%s%d_%s", "Rect", style + 1, kFill[k]);
            s.rect[style][k] = zrf(buf);
        }
    for (int style = 0; style < 3; ++style)
        for (int k = 0; k < 2; ++k) {
            std::snprintf(buf, sizeof buf, "%s%d_%s", "Bevel", style + 1, kFill[k]);
            s.bevel[style][k] = zrf(buf);
        }
    static const char* const kLedColours[6] = {"80808080", "FF00EE00", "FFFF0000",
                                               "FFFFFF00", "FF0000FF", "FFB0B0B0"};
    // For each colour entry, the even index gets the "[17,17]" name and the odd index gets the
    // "[13,13]" name.
    for (int c = 0; c < 6; ++c) {
        std::snprintf(buf, sizeof buf, "%s[17,17]#%s", "Led_Round", kLedColours[c]);
        s.ledRound[2 * c] = zrf(buf);
        std::snprintf(buf, sizeof buf, "%s[13,13]#%s", "Led_Round", kLedColours[c]);
        s.ledRound[2 * c + 1] = zrf(buf);
    }
    s.keyboardGround = ZRFloadImage(FrameworkImagePath("Keyboard_ground"), false, true);
    // The keyboard may have no image of its own, and then it uses the background.
    if (!s.keyboardGround) s.keyboardGround = s.background;
    if (CreateEditorHook) CreateEditorHook(this);
    for (ZRFpage* p : ZRFpageTable) {
        if (!p) break;
        p->LoadLayout();
    }
}

// The values combine edge bits: 1 or 2 alone gives a vertical resize and 4 or 8 alone a horizontal
// one. Pairs such as 5 (1|4) or 6 (2|4) give the two diagonals. 15 gives a move, 0 the arrow, and
// any other value no cursor.
gui::CursorShape ZRFpanel::EditorCursor(int edges) {
    switch (edges) {
        case 0:
            return gui::CursorShape::Arrow;
        case 1:
        case 2:
            return gui::CursorShape::SizeNS;
        case 4:
        case 8:
            return gui::CursorShape::SizeWE;
        case 5:
        case 10:
            return gui::CursorShape::SizeNWSE;
        case 6:
        case 9:
            return gui::CursorShape::SizeNESW;
        case 15:
            return gui::CursorShape::SizeAll;
        default:
            return gui::CursorShape::None;
    }
}

// ---- messages ----

int64_t ZRFpanel::handle_message(const gui::Message& m) {
    switch (m.id) {
        case WM_ZRF_COMMAND:
            if (m.wparam == ZRF_COMMAND_RESTART) {
                if (InfoBoxHook)
                    InfoBoxHook("Please,\nRESTART the machine\n(TURNING OFF)!");
                else
                    Log("Please, RESTART the machine (TURNING OFF)!");
            } else if (m.wparam == ZRF_COMMAND_VALUE_CHANGED) {
                // For a value change, the slot's value is refreshed from its parameter before
                // Command sees the id. Ids outside the slot range go to Command unrefreshed.
                if (m.lparam > 0 && m.lparam < ZRF_WIDGET_SLOTS) slots[m.lparam].UpdateValue();
                Command(static_cast<int>(m.lparam), 0, 0);
            } else {
                Command(static_cast<int>(m.wparam), static_cast<int>(m.lparam), 0);
            }
            return 0;
        case WM_ZRF_ERROR: {
            // The record travels as the payload; a bare pointer in lParam is taken over.
            std::unique_ptr<ZRFerror> owned;
            auto* error = static_cast<ZRFerror*>(m.payload.get());
            if (!error && m.lparam) {
                owned.reset(reinterpret_cast<ZRFerror*>(m.lparam));
                error = owned.get();
            }
            if (error) ShowError(error);
            return 0;
        }
        case WM_ZRF_BUTTON:
            OnButtonMessage(m.wparam, m.lparam);
            return 0;
        case WM_ZRF_POPUP:
            // Commands for pop-ups go to the newest one, and are dropped when none is open.
            if (ZRFwnd* top = TopPopup())
                top->Command(static_cast<int>(m.wparam), static_cast<int>(m.lparam), 0);
            return 0;
        case kMsgUpdateAllPages:
            UpdateAllPages(static_cast<int>(m.wparam));
            return 0;
        case kMsgShowPage: {
            const auto* name = static_cast<const std::string*>(m.payload.get());
            ShowPage(name ? name->c_str() : nullptr);
            return 0;
        }
        case gui::msg::kKeyDown:
            OnKeyDown(static_cast<unsigned>(m.wparam));
            return 0;
        case gui::msg::kChar:
            // Only the low 16 bits of lParam are passed on, as the repeat count.
            OnChar(static_cast<unsigned>(m.wparam), static_cast<unsigned>(m.lparam & 0xFFFF), 0);
            return 0;
        case gui::msg::kClose:
            // A stop asked while a box (or pop-up, keyboard) is open ends it unanswered first.
            gui::System::end_modals_above(*this, -1);
            end_modal(ZRF_END_EXIT);
            return 0;
        default:
            return ZRFwnd::handle_message(m);
    }
}

// Values at or past the slot count are key codes, and negative values are ignored. A press arrives
// as lParam above 0. On a hold-to-set or hold-to-clear widget, a press is ignored unless lParam is
// 2. Releases always pass.
void ZRFpanel::OnButtonMessage(int64_t wParam, int64_t lParam) {
    if (wParam >= ZRF_WIDGET_SLOTS) {
        OnKeyDown(static_cast<unsigned>(wParam));
        return;
    }
    if (wParam < 0) return;  // not a slot
    ZRFwidget& w = slots[wParam];
    const bool holdFlags = (w.flags & (UI_HOLD_TO_SET | UI_HOLD_TO_CLEAR)) != 0;
    const bool holdApplies = w.kind == UI_KIND_INPUT || !w.parameter ||
                             (!w.lit && (w.flags & UI_HOLD_TO_SET)) ||
                             (w.lit && (w.flags & UI_HOLD_TO_CLEAR));
    if (lParam > 0 && lParam != 2 && holdFlags && holdApplies) return;
    w.pressed = lParam > 0;
    w.UpdateValue();
    if (lParam > 0) {
        pressedWidget = &w;
        w.Press(1);
    } else {
        w.Release(1);
    }
}

void ZRFpanel::OnKeyDown(unsigned key) {
    switch (key) {
        // Codes 0x70 to 0x72 pass 0, 1 or 2 to the monitor hook.
        case 0x70:
        case 0x71:
        case 0x72:
            if (MonitorToggleHook) MonitorToggleHook(static_cast<int>(key - 0x70));
            break;
        case 0x73:
            if (EditorToggleHook) EditorToggleHook();
            break;
        case 0x7A:
            if (theApp) theApp->dump_errors(nullptr);
            break;
        default:
            break;
    }
    // Arrow keys move or size the widget the UI editor has selected (the editor decides).
    if (key >= gui::vk::kLeft && key <= gui::vk::kDown && EditorKeyHook)
        EditorKeyHook(key, gui::System::key_down(gui::vk::kShift));
}

// A derived KeyChar that returns true stops the handling here. Otherwise Escape ends the loop with
// the exit code, H or h hides the cursor, and S or s shows it.
void ZRFpanel::OnChar(unsigned key, unsigned repeat, unsigned flags) {
    if (KeyChar(key, repeat, flags)) return;
    if (key == 27)
        end_modal(ZRF_END_EXIT);
    else if (key == 'H' || key == 'h')
        gui::System::show_cursor(false);
    else if (key == 'S' || key == 's')
        gui::System::show_cursor(true);
}
