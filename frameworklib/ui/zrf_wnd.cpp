/*
 * Turns the window's GUI messages into touches, timers and commands, and keeps the two full-screen
 * picture layers that widgets draw into. A press reaches OnLButtonDown only after handle_message
 * has judged it: presses posted by remote clients and presses from the screen share a single
 * process-wide hand, so only one source can press at a time, and a remote client waiting on a
 * ZRFpressVerdict is told the outcome. Synchronous commands stamp lastExecuteTime, and presses
 * queued before that stamp are dropped. Asynchronous commands run one at a time on the window's
 * own thread, while a marked widget blinks as busy. Widgets draw into the screen layer and restore
 * their area from the background layer; PushScreen and PopScreen stack backgrounds for boxes shown
 * over a page, and Present copies the screen layer to the window, scaled by zoom.
 */
#include "frameworklib/ui/zrf_wnd.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <string>

#include "frameworklib/app/zrf_app.h"
#include "frameworklib/log/zrf_log.h"
#include "frameworklib/parameters/zrf_parm.h"
#include "frameworklib/ui/zrf_panel.h"
#include "frameworklib/ui/zrf_skin.h"
#include "platform/os/clock.h"

namespace gui = platform::gui;
using platform::gfx::Rect;

namespace {

// Ticks of the cursor-hiding timer after which it stops (process-wide).
constexpr int kCursorHideTicks = 40;
// Counts ticks of ZRF_TIMER_CURSOR across all windows; the timer is killed on the tick that makes
// it equal kCursorHideTicks.
int g_cursorTicks = 0;

int ScreenW() {
    return ZRFpanel::GetScreenWidth();
}
int ScreenH() {
    return ZRFpanel::GetScreenHeight();
}

// Writes at level 0 when a log instance exists and does nothing otherwise.
void Log(const char* format, int a, int b) {
    if (ZRFlog* log = ZRFlog::Instance()) log->Print(0, format, a, b);
}

// What a posted mouse message carries: the verdict a press is answered with, and the id of the
// remote client's hand.
struct PostedMouse {
    // Shared so that the posting thread can wait on it while the user-interface thread answers;
    // null when the poster wants no answer.
    std::shared_ptr<ZRFpressVerdict> verdict;
    // Compared with g_remoteHand, so a press from a second client is refused while the first
    // client's hand is down.
    std::string hand;
};

// Returns null for id 0, for negative ids, for ids above HighestId, and for a parameter that fails
// IsValid.
ZRFparm* ParameterOf(int id) {
    if (id <= 0 || id > ZRFparm::HighestId()) return nullptr;
    ZRFparm* p = ZRFparm::ById(id);
    return ZRFparm::IsValid(p) ? p : nullptr;
}

}  // namespace

// Present calls it with unzoomed coordinates, and only when the panel has a remote panel and this
// window is on top.
void (*ZRFwnd::RemoteFrameHook)(ZRFwnd* window, int x, int y, int w, int h) = nullptr;

ZRFwnd::ZRFwnd() {
    widgets.reserve(ZRF_WIDGET_LIST_STEP);
    // The thread captures this, so the destructor has to stop and join it before any member it
    // uses is destroyed.
    cmdThread = std::thread([this] { CommandThread(); });
}

// The order matters: the command thread is stopped first, then the window leaves the panel's
// stack, then the refresh timer is killed and the native window destroyed.
ZRFwnd::~ZRFwnd() {
    // Stop and join the command thread before anything it may touch goes away.
    {
        // cmdStop is set under cmdMutex so that the wait predicates in CommandThread and
        // ExecuteAsync see it; notify happens after the unlock.
        std::lock_guard<std::mutex> lock(cmdMutex);
        cmdStop = true;
    }
    cmdWake.notify_all();
    // When a command is still running, the join waits for OfferCommand to return.
    if (cmdThread.joinable()) cmdThread.join();
    if (pushedOnStack && thePanel) thePanel->RemoveWindow(this);
    kill_timer(ZRF_TIMER_REFRESH);
    destroy();
}

// ---- hooks ----

void ZRFwnd::TouchDown(int, int, int) {}
void ZRFwnd::Reserved() {}
void ZRFwnd::LongPress(int, int, int) {}
void ZRFwnd::TouchMove(int, int, int) {}
void ZRFwnd::TouchUp(int, int, int) {}
// The default implementation hands the second press to TouchDown, so a subclass that only
// overrides TouchDown still sees both presses.
void ZRFwnd::DoubleTouch(int free, int x, int y) {
    TouchDown(free, x, y);
}
void ZRFwnd::UserTimer(int) {}
void ZRFwnd::ValueChanged(ZRFwidget*) {}
void ZRFwnd::Refresh(bool) {}
void ZRFwnd::Refreshed() {}

// ---- messages ----

int64_t ZRFwnd::handle_message(const gui::Message& m) {
    int x = 0, y = 0;
    switch (m.id) {
        case gui::msg::kCreate:
            return OnCreate();
        case gui::msg::kPaint:
            OnPaint();
            return 0;
        case gui::msg::kTimer:
            OnTimer(static_cast<int>(m.wparam));
            return 0;
        case gui::msg::kMouseMove:
            // The coordinates come back already divided by zoom, in layer pixels.
            ToPointer(m.lparam, &x, &y);
            // The local pointer moves nothing of a remote press, nor of a refused local one.
            OnMouseMove(
                x, y,
                (m.wparam & gui::kMouseLeftDown) != 0 && !refusedLocal_ && !(buttonDown && postedPress_));
            return 0;
        case gui::msg::kLButtonDown: {
            ToPointer(m.lparam, &x, &y);
            // kPostedMouse in wparam marks a message sent by PostMouse; its payload is a
            // PostedMouse.
            const bool posted = m.wparam == kPostedMouse;
            const auto* post = posted ? static_cast<const PostedMouse*>(m.payload.get()) : nullptr;
            ZRFpressVerdict* verdict = post ? post->verdict.get() : nullptr;
            const std::string noHand;
            // A local press compares and stores as an empty hand.
            const std::string& hand = post ? post->hand : noHand;
            // A posted press is dropped, its release with it, before it gives the hand: when a
            // box went on top of this window after the press was posted (the box would have
            // ended it), or when it is stamped before the end of a synchronous command.
            const char* dropped = nullptr;
            // Both checks apply to posted presses only; local presses are checked against
            // lastExecuteTime in OnLButtonDown.
            if (posted) {
                if (pushedOnStack && thePanel && thePanel->TopWindow() != this)
                    dropped = "a box opened over it";
                else if (MessageTime() < lastExecuteTime)
                    dropped = "a command ran as it came";
            }
            // With a verdict, the answer is written under the verdict's lock, so Wait either sees
            // it or has already withdrawn.
            if (verdict) {
                // The client is answered with what happens here: taken, refused, or dropped
                // (also when its answer was given up waiting: dropped with its release).
                ZRFpressVerdict::State said;
                {
                    std::lock_guard<std::mutex> lock(verdict->m);
                    // Wait timed out and set Withdrawn. The press is ignored before RefusePress
                    // runs, so the hand state stays untouched.
                    if (verdict->state == ZRFpressVerdict::Withdrawn) {
                        ZRFlog::Instance()->Print(
                            0, "Remote press at %d, %d dropped: its answer was not waited for", x, y);
                        return 0;
                    }
                    // RefusePress runs only for a press that is not dropped, because on Taken it
                    // claims the hand.
                    said = dropped ? ZRFpressVerdict::Dropped : RefusePress(posted, hand, x, y);
                    verdict->state = said;
                }
                verdict->cv.notify_all();
                // Taken continues; Refused or OtherHand stops here; Dropped falls through to the
                // log below.
                if (said != ZRFpressVerdict::Taken && !dropped) return 0;
            } else if (dropped == nullptr && RefusePress(posted, hand, x, y) != ZRFpressVerdict::Taken) {
                return 0;
            }
            // A dropped press never claims the hand and opens no touch.
            if (dropped) {
                ZRFlog::Instance()->Print(0, "Remote press at %d, %d dropped: %s", x, y, dropped);
                return 0;
            }
            // A double touch is two presses of one hand: a press of another hand starts anew.
            if (posted != lastPressPosted_ || (posted && hand != lastPressHand_)) lastFreePressTime = 0;
            // Stored after the comparison above, so the next press is compared with this one.
            lastPressPosted_ = posted;
            lastPressHand_ = posted ? hand : std::string();
            // OnLButtonDown can return early without opening a touch, so postedPress_ and
            // pressedAt_ are set only when buttonDown shows a touch was opened.
            OnLButtonDown(x, y);
            if (buttonDown) {
                postedPress_ = posted;
                // The refresh timer releases a posted touch that is older than
                // kPostedPressLimitMs, counting from this time.
                pressedAt_ = platform::tick_ms();
            }
            return 0;
        }
        case gui::msg::kLButtonUp: {
            ToPointer(m.lparam, &x, &y);
            // kCodeRelease skips TakeRelease, so a release sent by code changes neither the hand
            // owner nor refusedLocal_.
            const bool posted = m.wparam == kPostedMouse;
            const auto* post = posted ? static_cast<const PostedMouse*>(m.payload.get()) : nullptr;
            // A release sent by code ends whichever source's touch is open; the hand stays down.
            if (m.wparam == kCodeRelease || TakeRelease(posted, post ? post->hand : std::string()))
                OnLButtonUp(x, y);
            return 0;
        }
        case gui::msg::kLButtonDblClk:
            ToPointer(m.lparam, &x, &y);
            // A double click is always judged as a local press, so while the remote hand is down
            // it is refused and the glass note shows.
            if (RefusePress(false, {}, x, y) != ZRFpressVerdict::Taken) return 0;
            OnLButtonDblClk(x, y);
            return 0;
        default:
            return gui::Window::handle_message(m);
    }
}

// Truncates after dividing. For example, with zoom 1.5 a device point at x 300 becomes 200.
void ZRFwnd::ToPointer(int64_t lparam, int* x, int* y) const {
    *x = gui::point_param_x(lparam);
    *y = gui::point_param_y(lparam);
    if (zoom > 0) {
        *x = static_cast<int>(*x / zoom);
        *y = static_cast<int>(*y / zoom);
    }
}

// ---- one hand at a time (design note in zrf_wnd.h) ----

namespace {
// The hand state is the panel's, whichever of its windows (page, box, keyboard) is on top:
// written and read on the user-interface thread (the web server asks it through a press verdict).
std::atomic<int> g_hand{0};
// HandDown and EndRemoteHandAfterBound both measure kPostedPressLimitMs from this time; it is
// renewed by every taken press of the remote client.
uint64_t g_remoteDownAt = 0;  // platform::tick_ms of the remote hand's press
// Read only while g_hand is Remote; a release does not clear it.
std::string g_remoteHand;     // the id of the remote client whose hand is down

// The line on the glass that tells the screen's finger its press was refused, shown over the top
// window's picture (never drawn into its layers) while the remote hand holds the panel. Set on
// the user-interface thread, read by whichever thread presents.
std::atomic<bool> g_glassNote{false};
constexpr const char* kGlassNoteText = "A remote panel is pressing: the press was refused";

// The width is capped at 760, the strip is centred, sits 12 px from the top and is 48 px high. A
// 1024 px screen gives x 132 and w 760; a 600 px screen gives x 0 and w 600. The values are
// unzoomed, and Present scales them.
Rect GlassNoteRect() {
    const int w = std::min(760, ScreenW());
    return {(ScreenW() - w) / 2, 12, w, 48};
}

// The top window shows the note's place again: with the note while it is on, without it after.
void PresentGlassNote() {
    // Present draws the note while g_glassNote is on; once it is off, the copied screen layer
    // covers the strip and the note is gone.
    if (!thePanel) return;
    if (ZRFwnd* top = thePanel->TopWindow()) {
        const Rect r = GlassNoteRect();
        top->Present(r.x, r.y, r.w, r.h);
    }
}

void SetGlassNote(bool on) {
    // exchange returns the previous value, so repeated refusals present the strip only once.
    if (g_glassNote.exchange(on) != on) PresentGlassNote();
}
}  // namespace

// Static, so it is shared by all windows, like the hand state.
bool ZRFwnd::refusedLocal_ = false;

// 0 is written to clear the hand. HandDown treats any value other than Remote and Local as no
// hand.
ZRFwnd::Hand ZRFwnd::HandOwner() {
    return static_cast<Hand>(g_hand.load());
}

// A remote hand counts as down only within its bound. A local hand counts as down only while the
// system reports the left button down.
bool ZRFwnd::HandDown() {
    switch (HandOwner()) {
        case Hand::Remote:
            return platform::tick_ms() - g_remoteDownAt < kPostedPressLimitMs;
        case Hand::Local:
            return gui::System::left_button_down();
        default:
            return false;
    }
}

// Taken, or why the press is refused: another hand is down (the screen's, or another remote
// client's; hand is the posting client's id).
ZRFpressVerdict::State ZRFwnd::RefusePress(bool posted, const std::string& hand, int x, int y) {
    // A local owner whose button is no longer down is cleared first, so a release that never
    // arrived does not keep blocking remote presses.
    if (HandOwner() == Hand::Local && !gui::System::left_button_down()) g_hand = 0;  // lifted meanwhile
    // Enforces the remote bound before the owner is read; this can release an open posted touch.
    EndRemoteHandAfterBound();
    const Hand owner = HandOwner();
    if (posted) {
        // A repeat press from the same client whose hand is down is taken, and it renews
        // g_remoteDownAt.
        if (owner == Hand::Remote && hand != g_remoteHand) {
            ZRFlog::Instance()->Print(0, "Remote press at %d, %d refused: another remote panel is pressing",
                                      x, y);
            return ZRFpressVerdict::OtherHand;
        }
        // The physical button is also checked, so a screen touch blocks a remote press even when
        // the hand was cleared.
        if (owner == Hand::Local || gui::System::left_button_down()) {
            ZRFlog::Instance()->Print(0, "Remote press at %d, %d refused: the screen is being touched", x, y);
            return ZRFpressVerdict::Refused;
        }
        // The hand, the client id and the bound's start are set together.
        g_hand = static_cast<int>(Hand::Remote);
        g_remoteHand = hand;
        g_remoteDownAt = platform::tick_ms();
        return ZRFpressVerdict::Taken;
    }
    // refusedLocal_ makes TakeRelease swallow this press's release; the note tells the finger on
    // the screen why nothing happened.
    if (owner == Hand::Remote) {
        refusedLocal_ = true;
        ZRFlog::Instance()->Print(0, "Press at %d, %d refused: the remote panel is pressing", x, y);
        SetGlassNote(true);
        return ZRFpressVerdict::Refused;
    }
    // A second local press while the hand is already Local is taken as well.
    refusedLocal_ = false;
    g_hand = static_cast<int>(Hand::Local);
    return ZRFpressVerdict::Taken;
}

// A release of a hand: true when it ends the open touch (its own hand's).
bool ZRFwnd::TakeRelease(bool posted, const std::string& hand) {
    if (posted) {
        // Each remote client has one finger: its release lifts its hand whichever of its presses
        // it follows (a second press refused or dropped leaves the first one open, and the
        // client, told so, lifts once), so the panel is not kept from another hand.
        if (HandOwner() != Hand::Remote || hand != g_remoteHand) return false;  // not its press
        // The hand and the note are cleared for any release from the owning client, even when no
        // touch of it is open.
        g_hand = 0;
        SetGlassNote(false);
        // True only when the open touch is a posted one; a local touch that is open is left alone.
        return buttonDown && postedPress_;
    }
    // The release of a refused local press is swallowed once and clears the flag.
    if (refusedLocal_) {
        refusedLocal_ = false;
        return false;
    }
    // Only a Local owner is cleared; a remote hand stays down.
    if (HandOwner() == Hand::Local) g_hand = 0;
    // A local release never ends an open posted touch.
    return !(buttonDown && postedPress_);
}

// A remote press whose release never came ends with its bound: the touch and the hand.
void ZRFwnd::EndRemoteHandAfterBound() {
    // Unsigned tick difference; returns unless a remote hand has been down for at least
    // kPostedPressLimitMs.
    if (HandOwner() != Hand::Remote || platform::tick_ms() - g_remoteDownAt < kPostedPressLimitMs) return;
    g_hand = 0;
    SetGlassNote(false);
    // The hand is cleared in any case; the touch is ended only when this window's open touch is
    // posted.
    if (buttonDown && postedPress_) {
        ZRFlog::Instance()->Print(0, "Remote press at %d, %d not released after %d s: released there", pressX,
                                  pressY, static_cast<int>(kPostedPressLimitMs / 1000));
        // The touch is released at its press point, not at the last move.
        OnLButtonUp(pressX, pressY);
    }
}

uint64_t ZRFwnd::MessageTime() const {
    return gui::System::message_time();
}

// Both layers are screen sized. The push onto the panel's stack sets pushedOnStack, which the
// destructor checks.
int64_t ZRFwnd::OnCreate() {
    const int w = ScreenW(), h = ScreenH();
    screenBitmap = std::make_unique<ZRFbitmap>(w, h);
    screen.SelectBitmap(screenBitmap.get());
    backgroundBitmap = std::make_unique<ZRFbitmap>(w, h);
    background.SelectBitmap(backgroundBitmap.get());
    set_timer(ZRF_TIMER_REFRESH, ZRF_REFRESH_MS);
    if (thePanel) {
        thePanel->PushWindow(this);
        pushedOnStack = true;
    }
    return 0;
}

// Zero width and height make Present cover the whole screen.
void ZRFwnd::OnPaint() {
    // The whole screen layer; skipped like every present while a page is being switched.
    Present(0, 0, 0, 0);
}

// Invariant: at most one press is open, and a press posted by a remote client is never open
// for longer than kPostedPressLimitMs: its release may never come (a page closed or left).
void ZRFwnd::OnLButtonDown(int x, int y) {
    const uint64_t t = MessageTime();
    // With no touch opened, buttonDown stays false, and handle_message then leaves postedPress_
    // unchanged.
    if (t < lastExecuteTime) return;  // queued while a synchronous command ran
    // A press whose release never came (a remote page's) ends where it went down first, so
    // this press is a touch of its own and no move of it carries what that one held.
    if (buttonDown) OnLButtonUp(pressX, pressY);
    // pressX and pressY are the point where long press, swipe and bound releases measure from or
    // release at.
    pressX = x;
    pressY = y;
    buttonDown = true;
    // A press on a widget calls TouchDown with free 0 and then the widget's own TouchDown; a press
    // on empty space uses free 1 below.
    if (ZRFwidget* hit = HitList({x, y})) {
        TouchDown(0, x, y);
        pressedWidget = hit;
        hit->TouchDown(static_cast<uint32_t>(gui::kMouseLeftDown), {x, y});
        if (hit->id == 10000 && theApp) theApp->NotifyWebEvent(1);
        return;
    }
    // Two free presses within ZRF_DOUBLE_TOUCH_MS make a double touch. Resetting lastFreePressTime
    // to 0 afterwards makes a third press start anew, and handle_message also zeroes it when the
    // source or hand changes.
    if (t - lastFreePressTime > ZRF_DOUBLE_TOUCH_MS) {
        TouchDown(1, x, y);
        lastFreePressTime = t;
    } else {
        DoubleTouch(1, x, y);
        lastFreePressTime = 0;
    }
}

void ZRFwnd::OnMouseMove(int x, int y, bool leftDown) {
    // Over the widget the UI editor edits, the cursor tells which edges a drag moves.
    if (ZRFwidget::Editor.active && ZRFwidget::Editor.active() && ZRFwidget::Editor.selected)
        if (ZRFwidget* s = ZRFwidget::Editor.selected())
            gui::System::set_cursor_shape(ZRFpanel::EditorCursor(s->HitBorder({x, y})));
    // Moves count only while a touch is open and the caller reported the button down;
    // handle_message reports false for a refused local press and for the local pointer during a
    // posted press.
    if (leftDown && buttonDown) {
        // A leftward move of more than ZRF_SWIPE_MIN_DX with vertical drift under ZRF_SWIPE_MAX_DY
        // opens the log when the panel allows it.
        if (pressX - x > ZRF_SWIPE_MIN_DX && std::abs(pressY - y) < ZRF_SWIPE_MAX_DY && thePanel &&
            thePanel->swipeOpensLog)
            thePanel->ShowLog();
        TouchMove(pressedWidget == nullptr, x, y);
    }
    // The pressed widget also gets moves with the button up, marked by 0.
    if (pressedWidget) pressedWidget->TouchMove(leftDown ? 1 : 0, {x, y});
}

void ZRFwnd::OnLButtonUp(int x, int y) {
    // The guard makes a second call harmless, which matters because the bound checks and a new
    // press can all end the same touch.
    if (!buttonDown) return;
    buttonDown = false;
    if (pressedWidget) pressedWidget->Release(0);
    TouchUp(pressedWidget == nullptr, x, y);
    pressedWidget = nullptr;
    // The press timers are killed so that repeat and long press cannot fire after the touch has
    // ended.
    kill_timer(ZRF_TIMER_REPEAT_FIRST);
    kill_timer(ZRF_TIMER_REPEAT);
    kill_timer(ZRF_TIMER_LONGPRESS);
}

// Does not set buttonDown, so moves reach the widget only through the pressedWidget test in
// OnMouseMove.
void ZRFwnd::OnLButtonDblClk(int x, int y) {
    pressX = x;
    pressY = y;
    if (ZRFwidget* hit = HitList({x, y})) {
        pressedWidget = hit;
        hit->TouchDown(static_cast<uint32_t>(gui::kMouseLeftDown), {x, y});
    }
}

void ZRFwnd::OnTimer(int id) {
    switch (id) {
        case ZRF_TIMER_CURSOR:
            // The cursor is hidden again on every tick until the timer stops.
            if (++g_cursorTicks == kCursorHideTicks) kill_timer(ZRF_TIMER_CURSOR);
            gui::System::show_cursor(false);
            break;
        case ZRF_TIMER_REFRESH:
            ++refreshTicks;
            EndRemoteHandAfterBound();
            // Ends a posted touch of this window that has been open too long, even when the hand
            // was already cleared by another window.
            if (buttonDown && postedPress_ && platform::tick_ms() - pressedAt_ >= kPostedPressLimitMs) {
                ZRFlog::Instance()->Print(0, "Remote press at %d, %d not released after %d s: released there",
                                          pressX, pressY, static_cast<int>(kPostedPressLimitMs / 1000));
                OnLButtonUp(pressX, pressY);
            }
            // Pages are published before the page refresh.
            if (thePanel) {
                thePanel->PublishPages();
                thePanel->RefreshPage(this, true);
            }
            break;
        case ZRF_TIMER_BUSY:
            // busy alternates between 1 and 2, which DrawKind shows as black and white value text;
            // the timer stops once CommandThread clears busyWidget.
            if (ZRFwidget* w = busyWidget.load()) {
                w->busy = w->busy == 1 ? 2 : 1;
                w->Draw();
            } else {
                kill_timer(ZRF_TIMER_BUSY);
                busyWidget = nullptr;
            }
            break;
        // The first delay fires once, then the steady ZRF_REPEAT_MS timer takes over.
        case ZRF_TIMER_REPEAT_FIRST:
            if (pressedWidget) {
                kill_timer(ZRF_TIMER_REPEAT_FIRST);
                pressedWidget->Repeat();
                set_timer(ZRF_TIMER_REPEAT, ZRF_REPEAT_MS);
            }
            break;
        case ZRF_TIMER_REPEAT:
            if (pressedWidget) pressedWidget->Repeat();
            break;
        case ZRF_TIMER_LONGPRESS:
            if (pressedWidget) {
                // pressedWidget is checked again after Press because it runs widget code.
                pressedWidget->Press(0);
                if (pressedWidget) pressedWidget->Release(0);
            } else {
                // A free long press counts only if the cursor, unzoomed, is still within
                // ZRF_LONGPRESS_TOLERANCE of the press point on each axis.
                platform::gfx::Point p = cursor_pos();
                if (zoom > 0) {
                    p.x = static_cast<int>(p.x / zoom);
                    p.y = static_cast<int>(p.y / zoom);
                }
                if (std::abs(pressX - p.x) < ZRF_LONGPRESS_TOLERANCE &&
                    std::abs(pressY - p.y) < ZRF_LONGPRESS_TOLERANCE)
                    LongPress(1, pressX, pressY);
                kill_timer(ZRF_TIMER_LONGPRESS);
            }
            break;
        default:
            if (id >= ZRF_TIMER_USER_FIRST && id <= ZRF_TIMER_USER_LAST) {
                const int i = id - ZRF_TIMER_USER_FIRST;
                // A count of 0 runs until killed (it does not wrap round and stop).
                if (!userTimerForever[i]) {
                    // For a count of 3, the ticks see 3, 2 and 1; the third tick kills the timer
                    // and stores 0. UserTimer still runs on that last tick, and a negative count
                    // stops after the first tick.
                    const int16_t c = userTimerCounts[i];
                    userTimerCounts[i] = static_cast<int16_t>(c - 1);
                    if (c <= 1) {
                        userTimerCounts[i] = 0;
                        kill_timer(id);
                    }
                }
                UserTimer(id);
            }
            break;
    }
}

// A long press with ms 0 takes ZRF_LONGPRESS_MS. Ids outside the long press and the user range are
// ignored.
void ZRFwnd::SetUserTimer(int id, uint32_t ms, int16_t count) {
    if (id == ZRF_TIMER_LONGPRESS) {
        set_timer(id, ms ? ms : ZRF_LONGPRESS_MS);
    } else if (id >= ZRF_TIMER_USER_FIRST && id <= ZRF_TIMER_USER_LAST) {
        userTimerCounts[id - ZRF_TIMER_USER_FIRST] = count;
        userTimerForever[id - ZRF_TIMER_USER_FIRST] = count == 0;
        set_timer(id, ms);
    }
}

// Bookkeeping is cleared only for user timers, but any id is killed.
void ZRFwnd::KillUserTimer(int id) {
    if (id >= ZRF_TIMER_USER_FIRST && id <= ZRF_TIMER_USER_LAST) {
        userTimerCounts[id - ZRF_TIMER_USER_FIRST] = 0;
        userTimerForever[id - ZRF_TIMER_USER_FIRST] = false;
    }
    kill_timer(id);
}

// The verdict may be null; the result is whether post accepted the message.
bool ZRFwnd::PostMouse(uint32_t message, int x, int y, std::shared_ptr<ZRFpressVerdict> verdict,
                       std::string hand) {
    return post(message, kPostedMouse, gui::make_point_param(x, y),
                std::make_shared<PostedMouse>(PostedMouse{std::move(verdict), std::move(hand)}));
}

// If the state is still Pending when the time runs out, it becomes Withdrawn under the same lock,
// and handle_message then drops the press instead of answering.
ZRFpressVerdict::State ZRFpressVerdict::Wait(uint64_t ms) {
    std::unique_lock<std::mutex> lock(m);
    cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return state != Pending; });
    if (state == Pending) state = Withdrawn;
    return state;
}

// ---- commands ----

void ZRFwnd::OfferCommand(int id, bool async, bool allPages) {
    // Shown pages come first, then all page slots up to the first empty one; the first page whose
    // Command returns true takes the command.
    for (int i = 0; i < shownCount && i < ZRF_SHOWN_PAGES; ++i)
        if (shownPages[i] && shownPages[i]->Command(id, async)) return;
    if (allPages) {
        for (ZRFpage** slot : pageSlots) {
            if (!slot || !*slot) break;
            if ((*slot)->Command(id, async)) return;
        }
    }
    // Unclaimed commands reach the window's own Command with 0 and the async flag as an int.
    Command(id, 0, async ? 1 : 0);
}

// Stamped after the command returns, so presses whose message time is earlier are dropped. The
// return value is the low 32 bits of the stamp.
uint32_t ZRFwnd::Execute(int id, int, bool allPages) {
    OfferCommand(id, false, allPages);
    lastExecuteTime = platform::tick_ms();
    return static_cast<uint32_t>(lastExecuteTime);
}

void ZRFwnd::ExecuteAsync(int id, bool markWidget) {
    {
        std::unique_lock<std::mutex> lock(cmdMutex);
        // Waits up to ZRF_ASYNC_WAIT_MS plus 1 for the previous command to finish, and also wakes
        // when the thread is stopping.
        cmdWake.wait_for(lock, std::chrono::milliseconds(ZRF_ASYNC_WAIT_MS + 1),
                         [this] { return asyncCommand.load() == 0 || cmdStop; });
        if (asyncCommand.load() != 0) {
            // Said in the log so an operator's press that did nothing can be traced.
            Log("Async command %d dropped: command %d still running", id, asyncCommand.load());
            return;
        }
    }
    // The marks of the previous command are cleared before new ones are set.
    busyWidget = nullptr;
    busyWidgetId = 0;
    if (markWidget) {
        // A busy window makes HitTest return null, so no widget can be pressed until CommandThread
        // clears it.
        busy = true;
        busyWidgetId = id;
        if (thePanel && id > 0 && id < ZRF_WIDGET_SLOTS) thePanel->slots[id].busy = 1;
        busyWidget = FindListedWidget(id);
        // The blink timer starts only when the widget is listed in this window.
        if (busyWidget.load()) set_timer(ZRF_TIMER_BUSY, ZRF_BUSY_BLINK_MS);
    }
    {
        std::lock_guard<std::mutex> lock(cmdMutex);
        // The id and the pending flag are set under the lock, so the thread sees both.
        asyncCommand = id;
        cmdPending = true;
    }
    cmdWake.notify_all();
    if (theApp) theApp->NotifyWebEvent(1);
}

void ZRFwnd::CommandThread() {
    while (true) {
        {
            std::unique_lock<std::mutex> lock(cmdMutex);
            // Stop wins over a pending command.
            cmdWake.wait(lock, [this] { return cmdPending || cmdStop; });
            if (cmdStop) return;
            cmdPending = false;
        }
        // Read outside the lock; ExecuteAsync does not replace it until it is back to 0.
        const int id = asyncCommand.load();
        Log("Start async execution ID:%d.%d", id, 0);
        // Exceptions derived from std::exception are logged, and the cleanup below still runs.
        try {
            OfferCommand(id, true, true);
        } catch (const std::exception& e) {
            if (ZRFlog* log = ZRFlog::Instance()) log->Print(0, "Async command %d failed: %s", id, e.what());
        }
        // Read before asyncCommand is cleared, while ExecuteAsync still cannot replace the marks.
        const int marked = busyWidgetId.load();
        {
            std::lock_guard<std::mutex> lock(cmdMutex);
            asyncCommand = 0;
        }
        if (marked > 0) {
            if (thePanel && marked < ZRF_WIDGET_SLOTS) thePanel->slots[marked].busy = 0;
            // Redraws from this thread; Draw serialises through drawMutex.
            if (ZRFwidget* w = busyWidget.load(); w && w->exists) w->Draw();
            busyWidget = nullptr;
            busyWidgetId = 0;
            if (thePanel) thePanel->UpdateAllPages(-1);
        }
        // busy is cleared after every command, marked or not; the notify then wakes an
        // ExecuteAsync that is waiting.
        busy = false;
        cmdWake.notify_all();
    }
}

// ---- layers ----

void ZRFwnd::Present(int x, int y, int w, int h) {
    // Nothing is presented while presenting is disabled, while pages are being built, or before
    // OnCreate.
    if (!presentEnabled || buildingPages || !screenBitmap) return;
    if (w == 0) w = ScreenW();
    if (h == 0) h = ScreenH();
    // Recursive, because Draw holds it and calls Present.
    std::lock_guard<std::recursive_mutex> lock(drawMutex);
    auto canvas = window_canvas();
    Rect shown{x, y, w, h};
    // With zoom 2, the layer rectangle (10, 20, 100, 50) is stretched onto (20, 40, 200, 100) of
    // the window.
    if (zoom > 0) {
        shown = {static_cast<int>(x * zoom), static_cast<int>(y * zoom), static_cast<int>(w * zoom),
                 static_cast<int>(h * zoom)};
        canvas->stretch_copy(shown, *screenBitmap, {x, y, w, h}, true);
    } else {
        canvas->copy(x, y, *screenBitmap, {x, y, w, h});
    }
    // The refusal's line on the glass, over what the top window shows.
    if (g_glassNote && thePanel && thePanel->TopWindow() == this) {
        // Created on first use and kept for the life of the process.
        static const auto* font = new platform::gfx::Font(platform::gfx::FontDesc{"Arial", 30, 0, 700});
        const Rect n = GlassNoteRect();
        // Scaled so that it lands on the same place of the zoomed picture.
        const double z = zoom > 0 ? zoom : 1.0;
        Rect on{static_cast<int>(n.x * z), static_cast<int>(n.y * z), static_cast<int>(n.w * z),
                static_cast<int>(n.h * z)};
        canvas->fill(on, {0xB0, 0x20, 0x20});
        canvas->frame_rect(on, {0xFF, 0xFF, 0xFF});
        canvas->set_font(font);
        canvas->set_text_colour({0xFF, 0xFF, 0xFF});
        canvas->set_text_background(false);
        canvas->draw_text(kGlassNoteText, on,
                          platform::gfx::text::kCenter | platform::gfx::text::kVCenter |
                              platform::gfx::text::kSingleLine);
    }
    // The canvas is released before the flush.
    canvas.reset();
    flush(shown);
    if (RemoteFrameHook && thePanel && thePanel->remotePanel && thePanel->TopWindow() == this)
        RemoteFrameHook(this, x, y, w, h);
}

// Zero width or height means the full screen size from x or y.
void ZRFwnd::RestoreBackground(int x, int y, int w, int h) {
    std::lock_guard<std::recursive_mutex> lock(drawMutex);
    if (!backgroundBitmap || !screen.GetCanvas()) return;
    if (w == 0) w = ScreenW();
    if (h == 0) h = ScreenH();
    screen.GetCanvas()->copy(x, y, *backgroundBitmap, {x, y, w, h});
}

// A null bitmap means the skin's background; one screen-sized area is copied from its origin.
void ZRFwnd::SetBackground(const ZRFbitmap* bitmap) {
    std::lock_guard<std::recursive_mutex> lock(drawMutex);
    if (!bitmap) bitmap = ZRFgetSkin().background.get();
    if (!bitmap || !background.GetCanvas()) return;
    background.GetCanvas()->copy(0, 0, *bitmap, {0, 0, ScreenW(), ScreenH()});
}

// The current background goes onto the stack, and the screen as shown becomes the new background,
// so a box drawn on top restores onto the page it covers. Past ZRF_SCREEN_STACK, nothing happens.
void ZRFwnd::PushScreen() {
    std::lock_guard<std::recursive_mutex> lock(drawMutex);
    if (screenDepth >= ZRF_SCREEN_STACK || !screenBitmap) return;
    screenStack[screenDepth] = std::move(backgroundBitmap);
    backgroundBitmap = std::make_unique<ZRFbitmap>(*screenBitmap);
    background.SelectBitmap(backgroundBitmap.get());
    ++screenDepth;
}

// Only the background layer is swapped back; the screen layer keeps its pixels until it is
// redrawn.
void ZRFwnd::PopScreen() {
    std::lock_guard<std::recursive_mutex> lock(drawMutex);
    if (screenDepth <= 0) return;
    --screenDepth;
    backgroundBitmap = std::move(screenStack[screenDepth]);
    background.SelectBitmap(backgroundBitmap.get());
}

// Restores from screenStack[0], the page's own background, so a widget redrawn under a box does
// not show its old picture from a pushed snapshot.
void ZRFwnd::RestorePageBackground(int x, int y, int w, int h) {
    std::lock_guard<std::recursive_mutex> lock(drawMutex);
    if (screenDepth <= 0 || !screenStack[0]) {
        RestoreBackground(x, y, w, h);
        return;
    }
    if (!screen.GetCanvas()) return;
    if (w == 0) w = ScreenW();
    if (h == 0) h = ScreenH();
    screen.GetCanvas()->copy(x, y, *screenStack[0], {x, y, w, h});
}

// Copies a redrawn area into the snapshots pushed over the page, so they show the widget as it is
// now when boxes are popped.
void ZRFwnd::KeepInPushedScreens(int x, int y, int w, int h) {
    std::lock_guard<std::recursive_mutex> lock(drawMutex);
    if (screenDepth <= 0 || !screenBitmap) return;
    if (w == 0) w = ScreenW();
    if (h == 0) h = ScreenH();
    // The current background and every pushed screen above the page's own background.
    for (int i = 1; i <= screenDepth; ++i) {
        // With depth 2, stack[1] and the current background are updated, and stack[0] is left as
        // it is.
        ZRFbitmap* layer =
            i < screenDepth ? screenStack[static_cast<size_t>(i)].get() : backgroundBitmap.get();
        if (!layer) continue;
        platform::gfx::Canvas c(*layer);
        c.copy(x, y, *screenBitmap, {x, y, w, h});
    }
}

// Pixels have 4 bytes. Channels 0 to 2 are blurred independently from a into b within r, clipped
// to the screen, with one thread per channel when threads is at least 3; bytes outside r keep
// their values. Alpha is set to 255 everywhere, even when r is empty.
void ZRFwnd::BlurPixels(uint8_t* pixels, int screenW, int screenH, int radius, int x, int y, int w, int h,
                        int threads) {
    const Rect r = Rect{x, y, w, h}.intersect({0, 0, screenW, screenH});
    const size_t bytes = static_cast<size_t>(screenW) * screenH * 4;
    // The source copy stays unblurred, so each channel reads original data.
    std::vector<uint8_t> a(pixels, pixels + bytes);
    std::vector<uint8_t> b(a);
    if (!r.empty()) {
        auto channel = [&](int c) {
            ZRFdc::GaussianBlur(a.data() + c, b.data() + c, r.x, r.y, r.w, r.h, radius, screenW);
        };
        if (threads >= 3) {
            std::thread t0(channel, 0), t1(channel, 1), t2(channel, 2);
            t0.join();
            t1.join();
            t2.join();
        } else {
            for (int c = 0; c < 3; ++c) channel(c);
        }
    }
    for (size_t i = 3; i < bytes; i += 4) b[i] = 255;
    std::copy(b.begin(), b.end(), pixels);
}

// Fills the background from what the window shows on the framebuffer, blurs the area, blends the
// overlay at (x, y), and copies the whole background to the screen layer; it does not present.
void ZRFwnd::BlurScreen(const ZRFbitmap* overlay, int radius, int x, int y, int w, int h) {
    std::lock_guard<std::recursive_mutex> lock(drawMutex);
    if (!backgroundBitmap || !screenBitmap) return;
    const int sw = ScreenW(), sh = ScreenH();
    if (w == 0) w = sw;
    if (h == 0) h = sh;
    // What the window shows now, from its place on the framebuffer.
    if (ZRFbitmap* fb = framebuffer()) {
        // The window's offset inside its top-level window locates its pixels in the framebuffer.
        const Rect me = screen_rect();
        const Rect top = top_level()->screen_rect();
        background.GetCanvas()->copy(0, 0, *fb, {me.x - top.x, me.y - top.y, sw, sh});
    }
    // Radius 0 skips the blur; three threads are used only for screens wider than
    // ZRF_BLUR_THREAD_WIDTH.
    if (radius != 0)
        BlurPixels(backgroundBitmap->bits(), sw, sh, radius, x, y, w, h, sw > ZRF_BLUR_THREAD_WIDTH ? 3 : 1);
    if (overlay && !overlay->empty())
        background.GetCanvas()->blend({x, y, overlay->width(), overlay->height()}, *overlay, overlay->rect(),
                                      255, true);
    screen.GetCanvas()->copy(0, 0, *backgroundBitmap, backgroundBitmap->rect());
}

// ---- widgets ----

void ZRFwnd::AddWidget(ZRFwidget* widget) {
    if (!widget) return;
    // Capacity grows in steps of ZRF_WIDGET_LIST_STEP; duplicates are not checked.
    if (widgets.size() == widgets.capacity()) widgets.reserve(widgets.size() + ZRF_WIDGET_LIST_STEP);
    widget->exists = true;
    widgets.push_back(widget);
}

void ZRFwnd::ClearWidgets() {
    // Widgets are only marked as not existing; slot widgets and ownWidgets stay allocated.
    for (ZRFwidget* w : widgets) w->exists = false;
    widgets.clear();
}

// Never returns null: a miss gives one static default widget shared by all windows. exists is not
// checked.
ZRFwidget* ZRFwnd::FindWidget(int id) {
    for (ZRFwidget* w : widgets)
        if (w->id == id) return w;
    static ZRFwidget empty;
    return &empty;
}

ZRFwidget* ZRFwnd::FindListedWidget(int id) {
    for (ZRFwidget* w : widgets)
        if (w->id == id && w->exists) return w;
    return nullptr;
}

// A busy window refuses every hit. An attached child is tested first and wins over its parent. The
// edges are excluded: with x 10 and width 100, points 11 to 109 hit.
ZRFwidget* ZRFwnd::HitTest(ZRFwidget* widget, platform::gfx::Point p) {
    if (!widget || busy) return nullptr;
    if (widget->child && widget->child->exists)
        if (ZRFwidget* c = HitTest(widget->child, p)) return c;
    if (widget->x < p.x && p.x < widget->x + widget->width && widget->y < p.y &&
        p.y < widget->y + widget->height)
        return widget;
    return nullptr;
}

// The first visible widget in list order wins.
ZRFwidget* ZRFwnd::HitList(platform::gfx::Point p) {
    for (ZRFwidget* w : widgets) {
        if (!w->visible) continue;
        if (ZRFwidget* h = HitTest(w, p)) return h;
    }
    return nullptr;
}

void ZRFwnd::RedrawWidgets() {
    for (ZRFwidget* w : widgets)
        if (w->visible) w->Draw();
}

ZRFwidget* ZRFwnd::CreateWidget(double x, double y, double w, double h, const char* text, const char* icon,
                                int id, const char*, uint32_t flags, bool visible) {
    // ownWidgets owns the widget; the name argument is not used, and "" is passed on.
    ownWidgets.push_back(std::make_unique<ZRFwidget>());
    ZRFwidget* widget = ownWidgets.back().get();
    widget->Create(this, x, y, w, h, text, icon, id, "", flags, ParameterOf(id));
    widget->visible = visible;
    AddWidget(widget);
    return widget;
}

// -1 means the last caption position; 4096 and up carries a pixel value in its low 12 bits;
// otherwise the value is cells times cell size plus margin. With cell width 100 and margin 10, x
// 2.5 gives 260; 4396 gives 300. originX and originY are added in every case.
void ZRFwnd::GridToPixels(double x, double y, int* px, int* py) const {
    const int cw = cellWidth ? cellWidth : (thePanel ? thePanel->cellWidth : 0);
    const int ch = cellHeight ? cellHeight : (thePanel ? thePanel->cellHeight : 0);
    const int mx = thePanel ? thePanel->marginX : 0;
    const int my = thePanel ? thePanel->marginY : 0;
    int X, Y;
    if (x == -1)
        X = lastX - originX;
    else if (x >= 4096)
        X = static_cast<int>(x) & 0xFFF;
    else
        X = static_cast<int>(cw * x + mx);
    if (y == -1)
        Y = lastY - originY;
    else if (y >= 4096)
        Y = static_cast<int>(y) & 0xFFF;
    else
        Y = static_cast<int>(ch * y + my);
    if (px) *px = X + originX;
    if (py) *py = Y + originY;
}

void ZRFwnd::GridToSize(double w, double h, int* pw, int* ph) const {
    const int cw = cellWidth ? cellWidth : (thePanel ? thePanel->cellWidth : 0);
    const int ch = cellHeight ? cellHeight : (thePanel ? thePanel->cellHeight : 0);
    // 0 means one cell; unlike positions, sizes get no margin.
    if (pw) *pw = w >= 4096 ? (static_cast<int>(w) & 0xFFF) : w == 0 ? cw : static_cast<int>(cw * w);
    if (ph) *ph = h >= 4096 ? (static_cast<int>(h) & 0xFFF) : h == 0 ? ch : static_cast<int>(ch * h);
}

// The table ends at the first row with null text.
static void MakeWidgets(ZRFwnd* wnd, ZRFwidget* slots, const ZRFwidgetDef* table, int highlightId,
                        bool visible, bool synced) {
    if (!table) return;
    // Captions are drawn into the background (and copied to the screen) as the rows are read.
    std::lock_guard<std::recursive_mutex> lock(wnd->drawMutex);
    bool captions = false;
    ZRFwidget* previous = nullptr;
    for (const ZRFwidgetDef* row = table; row->text; ++row) {
        // Caption rows draw a frame and its title into the background; they are skipped when
        // syncing.
        if ((row->flags & UI_KIND_MASK) == UI_KIND_TEXT) {
            if (synced) continue;
            std::wstring wide;
            int colour = 0;
            // Without an app, bytes are widened one by one; Translate returns a colour, and 0
            // keeps black.
            if (theApp)
                colour = theApp->Translate(row->text, &wide);
            else
                for (const char* p = row->text; *p; ++p) wide.push_back(static_cast<unsigned char>(*p));
            int X, Y, W, H;
            wnd->GridToPixels(row->x, row->y, &X, &Y);
            // Only caption rows set lastX and lastY, which a later row placed at -1 reuses.
            wnd->lastX = X;
            wnd->lastY = Y;
            wnd->GridToSize(row->width, row->height, &W, &H);
            int indent = 0;
            if (row->flags & UI_LED_ROUND) {
                const int c = row->flags & 7;
                // Odd table entries are the small round LEDs of colours 0 to 5; the indent makes
                // room for the LED beside the title.
                if (c < 6) wnd->background.DrawBitmap(X, Y - 16, ZRFgetSkin().ledRound[2 * c + 1].get(), 255);
                indent = 12;
            }
            platform::gfx::Size ext;
            if (!wide.empty()) {
                wnd->background.SetBkMode(true);
                wnd->background.SelectFont(row->flags);
                wnd->background.SetTextColor(0, 0, 0);
                // The difference clip keeps the frame's line out of the strip where the title
                // goes; the clip is cleared after the frame is drawn.
                ext = wnd->background.GetTextExtentW(wide.c_str(), -1);
                wnd->background.SetClip(X + 10 - indent, Y - ext.h / 2 - 10, ext.w + indent + 10, ext.h,
                                        ZRF_RGN_DIFF);
            }
            const int style = (row->flags & UI_ALTERNATE_SKIN) ? 1 : 0;
            const int filled = (row->flags & UI_FILLED) ? 1 : 0;
            wnd->background.DrawFrame(X - 13, Y - 13, W + 26, H + 24, ZRFgetSkin().rect[style][filled].get(),
                                      255);
            if (!wide.empty()) {
                wnd->background.SetClip(0, 0, 0, 0, 0);
                if (colour)
                    wnd->background.SetTextColor(colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF);
                Rect r{X + 10, Y - ext.h / 2 - 10, ext.w + 10, ext.h};
                wnd->background.DrawTextW(wide.c_str(), -1, &r, DT_SINGLELINE | DT_VCENTER | DT_CENTER);
            }
            captions = true;
            continue;
        }
        ZRFwidget* w = nullptr;
        if (slots) {
            // Slot rows whose ids are outside 1 to ZRF_WIDGET_SLOTS minus 1 are skipped.
            if (row->id <= 0 || row->id >= ZRF_WIDGET_SLOTS) continue;
            w = &slots[row->id];
            w->Create(wnd, row->x, row->y, row->width, row->height, row->text, row->icon, row->id, row->name,
                      row->flags, ParameterOf(row->id));
            w->visible = visible;
            wnd->AddWidget(w);
        } else {
            w = wnd->CreateWidget(row->x, row->y, row->width, row->height, row->text, row->icon, row->id,
                                  row->name, row->flags, visible);
        }
        w->row = row;
        w->tag = row->tag;
        if (highlightId != 0 && highlightId == row->id) w->SetHighlight(1);
        // UI_ATTACHED links the widget to the previous widget row, never to a caption row; HitTest
        // and DrawKind follow that link.
        if ((row->flags & UI_ATTACHED) && previous) previous->child = w;
        if (synced) w->SyncValue();
        previous = w;
    }
    // Captions reach the screen with one full copy at the end, still under drawMutex.
    if (captions && wnd->screen.GetCanvas() && wnd->backgroundBitmap)
        wnd->screen.GetCanvas()->copy(0, 0, *wnd->backgroundBitmap, wnd->backgroundBitmap->rect());
}

void ZRFwnd::CreateWidgets(ZRFwidget* slots, const ZRFwidgetDef* table, int highlightId, bool visible) {
    MakeWidgets(this, slots, table, highlightId, visible, false);
}

void ZRFwnd::CreateOwnWidgets(const ZRFwidgetDef* table, int highlightId, bool visible) {
    // With null slots, every row becomes a widget owned by the window.
    CreateWidgets(nullptr, table, highlightId, visible);
}

void ZRFwnd::CreateWidgetsSynced(ZRFwidget* slots, const ZRFwidgetDef* table, int highlightId, bool visible) {
    MakeWidgets(this, slots, table, highlightId, visible, true);
}
