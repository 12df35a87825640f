/*
 * Implements the log window's buttons, its drawing of the log ring and the panel's ways of placing
 * it. The log calls Hook on any printing thread; under g_hookMutex this reaches the current
 * window's OnLogPrinted, which only posts a message. The window's own thread then runs
 * FollowNewEntries to move the view and ask for a repaint. Dragging, swiping, taps and double
 * clicks change topLine and userScrolled, and Draw turns topLine into ring entries. Some scroll
 * and repaint values are static and shared by every window, and g_logWindow owns the window the
 * panel's hook creates.
 */
#include "frameworklib/ui/zrf_logwnd.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "frameworklib/app/zrf_app.h"
#include "frameworklib/log/zrf_log.h"
#include "frameworklib/ui/zrf_panel.h"
#include "platform/os/clock.h"

namespace gui = platform::gui;
namespace gfx = platform::gfx;

namespace {

// Posted by the hook: new entries were printed.
constexpr uint32_t kMsgLogPrinted = gui::msg::kApp + 0x70;
// handle_message reacts only to timer messages carrying this id, which the constructor arms.
constexpr int kTimerId = 1;
// The hook repaints a scrolled window at most this often.
constexpr uint64_t kRepaintMs = 100;
// Dragging stops with this many entries still in view.
constexpr int kDragKeep = 10;
// A drag to the right of more than this many pixels parks the window.
constexpr int kSwipeRight = 200;
// The top-right corner that parks the window and checks the buttons.
constexpr int kCorner = 64;
// Buttons are stacked 40 px apart: 35 px high with a 5 px gap.
constexpr int kButtonW = 150, kButtonH = 35;
// Buttons 1 to 7 need an access level above this.
constexpr int kDebugLevel = 3;
// Button 5 prints a line of this many dashes.
constexpr int kMarkerLength = 163;

// Button labels 1.. (an empty label makes no button but keeps its index and place).
const char* const kLabels[] = {
    "ZRFauto Monitor", "ZRFphase Monitor", "UZO204 Monitor", "", "Insert marker", nullptr};

// The window the log's hook reaches; guarded so the window can go while threads print.
std::mutex g_hookMutex;
// Set by the constructor and cleared by the destructor, both under g_hookMutex, so Hook finds
// either a live window or null.
ZRFlogwnd* g_hookTarget = nullptr;
std::unique_ptr<ZRFlogwnd> g_logWindow;

// The context argument is ignored; the lock stays held while OnLogPrinted posts.
void Hook(void*) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    if (g_hookTarget) g_hookTarget->OnLogPrinted();
}

// Gives 0 while the GUI system is not running, so every `x < DisplayWidth()` test comes out false
// and the window counts as off screen.
int DisplayWidth() {
    return gui::System::running() ? gui::System::display_size().w : 0;
}

// d is the distance in rows from the first or last entry, clamped to 0..20; for example d = 0
// gives (255,128,0), d = 10 gives (128,64,0) and d = 20 or more gives black.
gfx::Rgb IndicatorColour(int d) {
    d = std::clamp(d, 0, 20);
    return {static_cast<uint8_t>(255 - 255 * d / 20), static_cast<uint8_t>(128 - 128 * d / 20), 0};
}

}  // namespace

int ZRFlogwnd::columnWidth = 40;
uint64_t ZRFlogwnd::countAtLastTick = 0;
bool ZRFlogwnd::jumpToEnd = false;
uint64_t ZRFlogwnd::lastRepaint = 0;

// ---- buttons ----

bool LOGbutton::Create(ZRFlogwnd* parent, int x, int y, int w, int h, const char* text, int buttonIndex) {
    owner_ = parent;
    // A null text becomes an empty label; longer text is cut to fit label.
    std::snprintf(label, sizeof label, "%s", text ? text : "");
    width = w;
    height = h;
    index = buttonIndex;
    if (!create(parent, {x, y, w, h}, "", gui::style::kChild)) return false;
    DrawItem();
    return true;
}

void LOGbutton::Enable(bool enable) {
    // UpdateButtons runs on every timer tick, so an unchanged state must not repaint the button.
    if (enabled == enable) return;
    enabled = enable;
    if (exists()) DrawItem();
}

void LOGbutton::DrawItem() {
    if (!exists()) return;
    auto canvas = window_canvas();
    canvas->fill({0, 0, width, height}, {0x80, 0x80, 0x80});
    canvas->set_font(owner_ ? owner_->font.get() : nullptr);
    // A disabled button keeps its place; its label is greyed.
    canvas->set_text_colour(enabled ? gfx::Rgb{0, 0, 0} : gfx::Rgb{0xB0, 0xB0, 0xB0});
    canvas->set_text_background(false);
    // The label is drawn inset 8 px from the top and bottom.
    gfx::Rect r{0, 8, width, height - 16};
    canvas->draw_text(label, r, gfx::text::kCenter | gfx::text::kSingleLine);
    flush({0, 0, width, height});
}

int64_t LOGbutton::handle_message(const gui::Message& m) {
    switch (m.id) {
        case gui::msg::kPaint:
            DrawItem();
            return 0;
        case gui::msg::kLButtonDown:
            // Clicks on a disabled button are dropped; enabled ones go to the owner by index.
            if (enabled && owner_) owner_->OnButton(index);
            return 0;
        default:
            return 0;
    }
}

// ---- window ----

ZRFlogwnd::ZRFlogwnd(ZRFpanel* p) : panel(p) {
    const int W = p->width, H = p->height;
    topLine = shownCount = 0;
    userScrolled = light = false;
    // The window starts beside the panel at x = W and counts as on screen only when that spot lies
    // inside the display.
    onScreen = p->windowX + W < DisplayWidth();
    // For example, H = 480 gives 40 rows.
    linesPerPage = H / ZRF_LOG_ROW;
    font = std::make_unique<gfx::Font>(gfx::FontDesc{"Arial", ZRF_LOG_ROW, 0, 700});
    create(p, {W, 0, p->logWidth, H}, "", gui::style::kChild | gui::style::kDoubleClicks);
    buttons[0].Create(this, W - 155, H - 40, kButtonW, kButtonH, "Close log", 0);
    // Button i takes kLabels[i - 1] until the null entry; the empty fourth label leaves index 4
    // without a button, while index 5 keeps its place five rows down.
    for (int i = 1; kLabels[i - 1] && i < ZRF_LOG_BUTTONS; ++i)
        if (kLabels[i - 1][0])
            buttons[i].Create(this, W - 155, 5 + 40 * (i - 1), kButtonW, kButtonH, kLabels[i - 1], i);
    // The debug buttons follow the operator's access level from the start.
    UpdateButtons();
    // The count is taken before the hook is installed, so the first FollowNewEntries counts
    // evictions only for entries printed after this point.
    if (ZRFlog* log = ZRFlog::Instance()) countAtLastHook_ = log->WriteCount();
    {
        std::lock_guard<std::mutex> lock(g_hookMutex);
        // The target is set before SetHook so that the first hook call already finds this window.
        g_hookTarget = this;
    }
    if (ZRFlog* log = ZRFlog::Instance()) log->SetHook(Hook, nullptr);
    set_timer(kTimerId, ZRF_LOG_TIMER_MS);
}

ZRFlogwnd::~ZRFlogwnd() {
    {
        // Taking the lock waits for any Hook call in progress; the target is cleared only if it
        // still points here.
        std::lock_guard<std::mutex> lock(g_hookMutex);
        if (g_hookTarget == this) g_hookTarget = nullptr;
    }
    for (LOGbutton& b : buttons) b.destroy();
    destroy();
}

uint64_t ZRFlogwnd::EntryCount() const {
    ZRFlog* log = ZRFlog::Instance();
    return log ? log->WriteCount() : 0;
}

void ZRFlogwnd::UpdateButtons() {
    // Button 0 (Close) is never disabled.
    const bool allowed = theApp && theApp->CurrentLevel() > kDebugLevel;
    for (int i = 1; i < ZRF_LOG_BUTTONS; ++i)
        if (buttons[i].exists()) buttons[i].Enable(allowed);
}

void ZRFlogwnd::OnButton(int buttonIndex) {
    switch (buttonIndex) {
        case 0:
            if (panel) panel->HideLog();
            break;
        case 1:
        case 2:
        case 3:
            // Buttons 1 to 3 select monitors 0 to 2, and only if the panel's hook is set.
            if (ZRFpanel::MonitorToggleHook) ZRFpanel::MonitorToggleHook(buttonIndex - 1);
            break;
        case 4:
            if (theApp) theApp->dump_errors(nullptr);
            break;
        case 5:
            if (ZRFlog* log = ZRFlog::Instance())
                log->Print(0, "%s", std::string(kMarkerLength, '-').c_str());
            break;
        default:
            break;
    }
}

void ZRFlogwnd::Draw() {
    ZRFlog* log = ZRFlog::Instance();
    if (!log || !exists() || !panel) return;
    const uint64_t count = log->WriteCount();
    // For example, 10000 entries written gives 8192 shown.
    shownCount = static_cast<int32_t>(std::min<uint64_t>(count, ZRF_LOG_RING));
    const int W = panel->width, H = panel->height;
    const gfx::Size size = client_size();
    const gfx::Rgb background = light ? gfx::Rgb{0xF0, 0xF0, 0xF0} : gfx::Rgb{0, 0, 0};
    auto canvas = window_canvas();
    canvas->set_font(font.get());
    canvas->set_text_background(false);
    canvas->set_text_colour(light ? gfx::Rgb{0, 0, 0} : gfx::Rgb{0xC0, 0xC0, 0xC0});
    // A channel registered since the last draw may widen the column; it never shrinks.
    if (const int reg = log->ChannelRegistrations(); reg != channelRegistrations_) {
        channelRegistrations_ = reg;
        for (int c = 0; c < ZRFlog::kChannels; ++c) {
            const std::string name = log->ChannelName(c);
            if (!name.empty()) columnWidth = std::max(columnWidth, canvas->measure_text(name).w + 10);
        }
    }
    // The write number of the oldest entry still in the ring: 10000 written gives 1808, so row r
    // shows entry 1808 + r.
    const uint64_t offset = count > ZRF_LOG_RING ? count - ZRF_LOG_RING : 0;
    const unsigned fmt = gfx::text::kLeft | gfx::text::kSingleLine;
    for (int j = 0; j < linesPerPage; ++j) {
        const int y = ZRF_LOG_ROW * j;
        // Each row is cleared first, so rows past the end or whose GetEntry fails stay blank.
        canvas->fill({0, y, size.w, ZRF_LOG_ROW}, background);
        if (topLine + j >= shownCount || topLine + j < 0) continue;
        ZRFlogEntry e{};
        if (!log->GetEntry(offset + static_cast<uint64_t>(topLine + j), &e)) continue;
        char time[40];
        ZRFapp::FormatTime(time, 6, e.time, e.ms, false);
        // The columns are time (70 px), then channel (columnWidth), then the text up to the panel
        // width.
        gfx::Rect t{0, y, 70, ZRF_LOG_ROW};
        canvas->draw_text(time, t, fmt);
        gfx::Rect c{70, y, columnWidth, ZRF_LOG_ROW};
        canvas->draw_text(log->ChannelName(e.channel), c, fmt);
        gfx::Rect x{70 + columnWidth, y, W - 70 - columnWidth, ZRF_LOG_ROW};
        canvas->draw_text(e.text, x, fmt);
    }
    // This clears the strip below the last whole row; for example, a height of 100 holds 8 rows
    // and leaves 4 px.
    if (linesPerPage * ZRF_LOG_ROW < size.h)
        canvas->fill({0, linesPerPage * ZRF_LOG_ROW, size.w, size.h - linesPerPage * ZRF_LOG_ROW},
                     background);
    // Orange at the very first or last entry, fading to black 20 rows away.
    if (topLine < 20) canvas->fill({0, 0, W, 2}, IndicatorColour(topLine));
    // d counts the entries below the page; for example 100 shown, topLine 80 and 40 rows gives a
    // negative d, which is clamped to 0 (full orange).
    if (const int d = shownCount - topLine - linesPerPage; d < 20)
        canvas->fill({0, H - 2, W, 2}, IndicatorColour(d));
    flush({0, 0, size.w, size.h});
}

void ZRFlogwnd::OnLogPrinted() {
    // exchange returns the old flag, so only the first print since the flag was last cleared posts
    // a message.
    if (!printedPending_.exchange(true)) post(kMsgLogPrinted);
}

void ZRFlogwnd::FollowNewEntries() {
    // The flag is cleared before reading the count, so prints that arrive during this call post
    // again.
    printedPending_ = false;
    const uint64_t count = EntryCount();
    const uint64_t before = countAtLastHook_;
    countAtLastHook_ = count;
    const int sc = static_cast<int>(std::min<uint64_t>(count, ZRF_LOG_RING));
    if (userScrolled) {
        // Every entry that pushed an old one out of the ring moves the shown ones up by one.
        const uint64_t evicted = count > std::max<uint64_t>(before, ZRF_LOG_RING)
                                     ? count - std::max<uint64_t>(before, ZRF_LOG_RING)
                                     : 0;
        const int64_t t = static_cast<int64_t>(topLine) - static_cast<int64_t>(evicted);
        // If the view still fits, it returns without asking for a repaint; if the view slid past
        // the oldest entry, it is pinned to 0.
        if (t >= 0) {
            topLine = static_cast<int32_t>(t);
            return;
        }
        topLine = 0;
    } else if (topLine + linesPerPage < sc) {
        // The view moves only forward so the newest entries fill the last page; for example, 500
        // entries and 40 rows gives topLine 460.
        topLine = sc - linesPerPage;
    }
    const uint64_t now = platform::tick_ms();
    // The first call only records the time; later calls post a paint at most once per kRepaintMs,
    // and the timer is shared by all windows.
    if (lastRepaint == 0) {
        lastRepaint = now;
    } else if (now - lastRepaint >= kRepaintMs) {
        lastRepaint = now;
        post(gui::msg::kPaint);
    }
}

void ZRFlogwnd::Park() {
    const gfx::Rect r = rect();
    // Keeps the size, y becomes 0.
    move({ZRF_LOG_PARK_X, 0, r.w, r.h});
    show(true);
}

void ZRFlogwnd::OnLButtonDown(int x, int y) {
    // With capture, moves and the release arrive even outside the window.
    set_capture();
    dragStartX = x;
    dragStartY = y;
    dragging_ = true;
    dragTopLine = topLine;
}

void ZRFlogwnd::OnMouseMove(int x, int y, bool leftDown) {
    if (!dragging_) return;
    const int sc = static_cast<int>(std::min<uint64_t>(EntryCount(), ZRF_LOG_RING));
    // Dragging upward scrolls forward; 36 px up with 12 px rows adds 3 rows, and truncation
    // ignores partial rows.
    int t = dragTopLine + (dragStartY - y) / ZRF_LOG_ROW;
    // The top line is kept between 0 and count - kDragKeep; with fewer than 10 entries it stays at
    // 0.
    t = std::max(std::min(t, sc - kDragKeep), 0);
    if (t != topLine) {
        topLine = t;
        userScrolled = true;
        Draw();
    }
    // The swipe is measured from where the press started, not from the last move.
    if (leftDown && x - dragStartX > kSwipeRight) {
        onScreen = false;
        Park();
    }
}

void ZRFlogwnd::OnLButtonUp(int x, int y) {
    dragStartX = dragStartY = 0;
    dragging_ = false;
    release_capture();
    const int W = panel ? panel->width : 0;
    // The top-right corner square is measured against the panel width, and this is skipped in the
    // light placement that ShowLogAt sets.
    if (x > W - kCorner && y < kCorner && !light) {
        onScreen = W < DisplayWidth();
        Park();
        UpdateButtons();
    }
    const int sc = static_cast<int>(std::min<uint64_t>(EntryCount(), ZRF_LOG_RING));
    // A release whose page reaches the last entry returns the window to following.
    if (topLine + linesPerPage >= sc) userScrolled = false;
}

void ZRFlogwnd::OnLButtonDblClk() {
    const int sc = static_cast<int>(std::min<uint64_t>(EntryCount(), ZRF_LOG_RING));
    if (jumpToEnd) {
        // Outside the last page, this jumps to 5 rows past the end; for example, 1000 entries and
        // 40 rows gives topLine 965, leaving 5 blank rows. Already inside the last page, it stays
        // put.
        if (topLine < sc - linesPerPage) topLine = sc - linesPerPage + 5;
    } else {
        topLine = 0;
    }
    // The flag is static and starts false, so the first double click in any window goes to the
    // top.
    jumpToEnd = !jumpToEnd;
    // Away from the end the window stops following, as after a drag.
    userScrolled = topLine + linesPerPage < sc;
    Draw();
}

int64_t ZRFlogwnd::handle_message(const gui::Message& m) {
    // Coordinates are decoded for every message but used only by the mouse cases.
    const int x = gui::point_param_x(m.lparam), y = gui::point_param_y(m.lparam);
    switch (m.id) {
        case kMsgLogPrinted:
            FollowNewEntries();
            return 0;
        case gui::msg::kPaint:
            if (onScreen) {
                Draw();
                // Moved over the panel, the buttons show again.
                for (LOGbutton& b : buttons) b.DrawItem();
            }
            return 0;
        case gui::msg::kTimer:
            if (m.wparam == kTimerId) {
                const uint64_t count = EntryCount();
                // Redraws happen only while following and when the count changed since the
                // previous tick, which is shared by all windows.
                if (!userScrolled && count != countAtLastTick) Draw();
                countAtLastTick = count;
                // Access-level changes reach the buttons within one tick.
                UpdateButtons();
            }
            return 0;
        case gui::msg::kLButtonDown:
            OnLButtonDown(x, y);
            return 0;
        case gui::msg::kMouseMove:
            OnMouseMove(x, y, (m.wparam & gui::kMouseLeftDown) != 0);
            return 0;
        case gui::msg::kLButtonUp:
            OnLButtonUp(x, y);
            return 0;
        case gui::msg::kLButtonDblClk:
            OnLButtonDblClk();
            return 0;
        default:
            return 0;
    }
}

// ---- placement by the panel ----

void ZRFpanel::ShowLogAt(int x, int y, int w, int h) {
    // The light placement also switches off the top-right corner park in OnLButtonUp; the window
    // is neither raised nor shown here.
    ZRFlogwnd* lw = logWindow;
    if (!lw) return;
    lw->onScreen = true;
    lw->light = true;
    lw->move({x, y, w, h});
    lw->linesPerPage = h / ZRF_LOG_ROW;
    lw->post(gui::msg::kPaint);
}

void ZRFpanel::HideLog() {
    ZRFlogwnd* lw = logWindow;
    if (!lw) return;
    // Back beside the panel with its full height; the user's scroll is dropped, so it follows new
    // entries again.
    lw->move({width, 0, logWidth, height});
    lw->onScreen = width < DisplayWidth();
    lw->light = false;
    lw->userScrolled = false;
    lw->linesPerPage = height / ZRF_LOG_ROW;
    lw->post(gui::msg::kPaint);
}

void ZRFinstallLogWindowHooks() {
    ZRFpanel::CreateLogWindowHook = [](ZRFpanel* p) {
        // The old window is destroyed first, so its destructor clears g_hookTarget before the new
        // constructor sets it.
        g_logWindow.reset();
        g_logWindow = std::make_unique<ZRFlogwnd>(p);
        p->logWindow = g_logWindow.get();
    };
    ZRFpanel::ShowLogHook = [] {
        ZRFpanel* p = thePanel;
        ZRFlogwnd* lw = p ? p->logWindow : nullptr;
        if (!lw) return;
        lw->onScreen = true;
        lw->light = false;
        // Over the panel at its origin in the dark colours, raised and shown.
        lw->move({0, 0, p->logWidth, p->height});
        lw->raise();
        lw->show(true);
        lw->linesPerPage = p->height / ZRF_LOG_ROW;
        lw->post(gui::msg::kPaint);
    };
}
