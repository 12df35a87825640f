// ZRFwnd: the framework's window. Two screen-size layers (background and screen) presented
// with one copy, the widget list with hit testing, the touch model, timers, the pages it
// shows and its own command thread.
//
// Touch model (user-interface thread): idle -> pressed (buttonDown; on a widget or on the
// free area) -> moved any number of times -> released. A free-area press within 200 ms of
// the previous free-area press is a DoubleTouch; the long-press timer 671 fires LongPress
// when the finger stayed within 10 px; repeat timers 669/670 repeat a held widget. Presses
// stamped before the end of the last synchronous command are dropped.
//
// One hand at a time (design note). Invariant: the panel takes presses from one hand at once,
// the local screen's or one remote client's, and a double touch is two presses of that one hand;
// while one hand is down a press of any other is refused and never used to end the press that is
// down. The remote clients are hands of their own, each told apart by its id: every remote
// display page (by the id the page sends with each press and release) and the remote panel over
// TCP (one client at a time: one id). Their presses and releases come through PostMouse with
// that id, and the panel (user-interface thread) alone judges them: no client keeps a hand of
// its own elsewhere.
//   States of the hand (process-wide, every window): none -> local (a local press; until the
//   window system says the finger is up) | remote, with the id of the client that pressed (a
//   posted press; until that client's posted release or the bound of kPostedPressLimitMs) ->
//   none. A refused press leaves the state as it was, and its moves and its release are
//   dropped with it. Every refusal is said to the hand refused, in the panel's own words: a page
//   gets 422 with the reason as the answer's body, shown beside the picture until its next
//   accepted press or its release; the screen's finger gets a line on the glass while the remote
//   hand holds (gone when that hand is lifted: its release or its bound); the remote panel's
//   protocol has no answer: the log.
//   A page presses with the left button only, and sends only points it can name: the click's
//   place in the picture as shown, scaled by the last frame's size (the picture being swapped
//   has none), never a default; before its first frame it sends no press.
//   Each remote client has one finger: a second press of it refused or dropped while its first
//   is open (the screen's finger was refused and is still down, a box went on top) leaves that
//   first press open, and the client's one release lifts its hand and ends that press; eating
//   it kept the remote hand down until its bound, refusing the operator's finger for up to 10 s
//   after the client had let go.
//   A second press of the owning client (a page whose release never came) still ends that
//   client's open press first. A press of another client while one client's press is open is
//   refused (a page's: 422 "another remote panel is pressing"), and its release is dropped: a
//   release ends only the press of its own hand (the remote panel's release ended a page's
//   press, and its press ended one, bypassing the check the web server made per page).
//   A double touch is two presses of one hand within the double-touch time: the screen's twice,
//   or one client's twice. A press of another hand starts anew (page A's press and release,
//   then page B's press 150 ms later, opened the image's properties in place of taking the
//   image; so did a remote press and the screen's).
//   The touch (the open press, buttonDown) and the hand are apart: code may end the touch while
//   the hand stays down. Every rule that waits for "the finger" asks HandDown(): the owning
//   source's hand (the RIP's image commands waiting in the layout editor, the remove zone's hold
//   ended by a box or page change, the boxes' own release).
//   Paths that end a touch, and whose:
//     - release: a local release ends a local touch only; a posted release ends only the touch
//       of its own client (a release of another hand, or of a refused local press, is dropped; a
//       client's release lifts its hand whichever press of that client it follows);
//     - a box or the keyboard opening (a release sent with kCodeRelease): ends whichever
//       source's touch is open; the hand stays down until that source lifts it. A remote press
//       posted to the top window and taken up after a box went on top of it (the window is no
//       longer the top) is dropped before it opens, as that box would have ended it: nothing is
//       pressed, the client is answered 422 and its release (sent to the box) is dropped; so no
//       touch is left open under a box for the remote's bound to end;
//     - a page change or a controller restart (the operator's CancelTouch): whichever source's;
//       the hand stays down likewise;
//     - the remote's bound (refresh timer): ends a remote touch and the remote hand only;
//     - a new press of the same hand whose release never came: that hand's own touch (never
//       another client's: its press is refused);
//     - the remote panel's client leaving: nothing; its press left open ends by the bound;
//     - the program's end: the windows go with whatever was open; nothing waits for a hand;
//     - a crash (the crash screen holds the process until its double-click): the panel takes
//       no press any more. The web server keeps no state of the local hand of its own that such
//       an end could leave set (it once refused every remote press as "being touched" from a
//       flag the crash left): a remote press is answered by the panel's verdict alone, so a
//       panel that stopped refuses it as not taken in time, and a live one as it decides.
//   A page is answered as the panel decided: the web server posts its press with a verdict
//   the user-interface thread gives as it takes or refuses it (RefusePress: another client's
//   hand down, or the screen's), and answers 200 only when taken, 422 with the reason when
//   refused or dropped (a box opened over it, or it was stamped before the end of a
//   synchronous command: decided before the hand is given, so a dropped press leaves the hand
//   as it was); a press not decided within
//   kPressVerdictMs is withdrawn (the panel drops it and its release when it comes later) and
//   answered 422 likewise. No press the client was told is refused ever acts, and none it was
//   told is taken was dropped. The remote panel's protocol has no answer: its press is posted
//   without a verdict and judged the same way, a refusal said in the log.
//   Tests: Touch.EventScriptsProduceTheHooks (a remote press and the screen's 150 ms later; the
//   client's release after its second press was refused, then the screen's press taken);
//   TouchEnd.ARemoteReleaseAfterARefusedSecondPressFreesThePanelForTheFinger (the
//   client's release after a second press refused as the screen's finger was down: the finger's
//   next drag removes an image, which the RIP's job then does not print);
//   a local drag held with xdotool, a remote press and release meanwhile, a waiting RIP
//   job printed once only after the local release (the whole program, counted at the simulated
//   controller); the random-schedule panel soak (scripts/panel-soak) mixing the screen and two
//   remote pages (quick taps of one page, then the other) with boxes, page changes, restarts
//   and RIP jobs.
//   RemoteDisplay.APagesRefusedSecondPressKeepsItsHandFromOtherPages (a page's second press
//   refused by the screen's finger or dropped as a command ran: another page's release and
//   press leave its first press open and its hand down; its own release ends them).
//   RemoteDisplay.ADoubleTouchIsTwoPressesOfOneHand (a table: a page's press and release, then
//   a press 150 ms later of the same page, of another page, of the remote panel's TCP client; of
//   the remote panel twice: a double touch only where both presses are of one hand).
//   RemoteDisplay.TheRemotePanelIsAHandOfItsOwnBesideThePages (a TCP client of the remote panel
//   beside a page: each one's press is refused while the other's is down, each one's release
//   leaves the other's press open, and each one's own release ends its own).
//   Tests of the verdict (RemoteDisplay.ARemotePressIsAnsweredWithThePanelsVerdict): a finger
//   put on the screen while a remote press is on its way to the panel (answered 422, nothing
//   pressed); a panel that does not take the press up in time (answered 422, never acting later,
//   its release dropped); a box pushed between the post of a remote press and its taking up,
//   and a press stamped before a synchronous command ended (answered 422, nothing pressed, no
//   touch open nor hand down after, its release dropped).
//
// Other threads and the windows (design note). Invariant: no thread draws with, or reads the
// pixels of, a window or a font that may be freed under it.
//   - Fonts: a font a widget, a box, the keyboard or a dc was given lives as long as the
//     program. A skin reload (the controller's name posted again at every reconnect reloads the
//     skin) keeps each font whose description did not change and retires the others into the
//     skin's kept list, from which a later reload takes an equal one back; nothing is freed.
//     Before, every reconnect freed all skin fonts while an open box's buttons still held them:
//     a press on the box then drew with a freed font (the soak's cairo abort).
//   - The window stack (the top window the remote panel and the remote display page show and
//     post to) is guarded: other threads hold the top window (HoldTopWindow) while they copy
//     its pixels or post to it, and a window leaving the stack (a box ending) waits until no
//     thread holds it; the stack lock is never held while a window's draw lock is waited for.
//   Tests: MessageBox.SkinReloadWhileOpenKeepsTheButtonsFont (a reload with a box open, its
//   button drawn after; under AddressSanitizer the freed font was reported); RemoteDisplay
//   frames fetched while boxes open and close (ThreadSanitizer runs of the remote tests).
//
// Command thread: idle (asyncCommand 0) -> queued/running -> idle. The UI thread writes the
// command and wakes the thread under cmdMutex; the shared flags are atomics. The destructor
// stops and joins the thread, so a window is never freed under a running command.
//
// Locks: drawing into the screen bitmap and copying it out are under one lock, drawMutex
// (recursive: a widget draws its child while holding it): every draw into the layers (widgets,
// the pages' own drawing, a background restored, the screen stack pushed or popped) and every
// copy (the present, the remote panel's and the remote display's frames). An application's
// own locks (a queue's) are taken before it, never while it is held.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "frameworklib/ui/zrf_dc.h"
#include "frameworklib/ui/zrf_page.h"
#include "frameworklib/ui/zrf_widget.h"
#include "platform/gui/window.h"

// Fixed timer ids of a window.
inline constexpr int ZRF_TIMER_CURSOR = 666;
inline constexpr int ZRF_TIMER_REFRESH = 667;
inline constexpr int ZRF_TIMER_BUSY = 668;
inline constexpr int ZRF_TIMER_REPEAT_FIRST = 669;
inline constexpr int ZRF_TIMER_REPEAT = 670;
inline constexpr int ZRF_TIMER_LONGPRESS = 671;
inline constexpr int ZRF_TIMER_USER_FIRST = 672;
inline constexpr int ZRF_TIMER_USER_LAST = 703;

inline constexpr uint32_t ZRF_REFRESH_MS = 500;
inline constexpr uint32_t ZRF_BUSY_BLINK_MS = 150;
inline constexpr uint32_t ZRF_REPEAT_MS = 100;
inline constexpr uint32_t ZRF_LONGPRESS_MS = 2000;
inline constexpr uint64_t ZRF_DOUBLE_TOUCH_MS = 199;  // a second press within this is a double touch
inline constexpr int ZRF_LONGPRESS_TOLERANCE = 10;
inline constexpr int ZRF_SWIPE_MIN_DX = 350;
inline constexpr int ZRF_SWIPE_MAX_DY = 80;
inline constexpr int ZRF_WIDGET_LIST_STEP = 50;
inline constexpr int ZRF_SCREEN_STACK = 5;
inline constexpr int ZRF_SHOWN_PAGES = 10;
inline constexpr uint64_t ZRF_ASYNC_WAIT_MS = 499;
// Screens wider than this blur each colour channel on its own thread.
inline constexpr int ZRF_BLUR_THREAD_WIDTH = 1024;

// The panel's verdict on a press a remote client posted: the web server waits for it and
// answers the client with it. Pending -> Taken, Refused (the screen's hand is down), OtherHand
// (another remote client's hand is down) or Dropped (user-interface thread, as it takes the
// press up; a dropped press was never opened: a box went on top after its post, or it is
// stamped before a synchronous command ended) or Withdrawn (the web server, when no verdict
// came in time: the press is then dropped when it arrives, and its release with it).
struct ZRFpressVerdict {
    enum State : int { Pending, Taken, Refused, Withdrawn, Dropped, OtherHand };
    std::mutex m;
    std::condition_variable cv;
    State state = Pending;
    // Web server: the verdict within ms; a press still pending then is withdrawn.
    State Wait(uint64_t ms);
};

class ZRFwnd : public platform::gui::Window {
  public:
    ZRFwnd();
    ~ZRFwnd() override;

    // Hooks, in their order.
    virtual void TouchDown(int free, int x, int y);
    virtual void Reserved();
    virtual void LongPress(int free, int x, int y);
    virtual void TouchMove(int free, int x, int y);
    virtual void TouchUp(int free, int x, int y);
    virtual void DoubleTouch(int free, int x, int y);
    virtual void UserTimer(int id);
    virtual void ValueChanged(ZRFwidget* widget);
    virtual void Refresh(bool tick);
    virtual void Command(int id, int value, int async) = 0;
    virtual void Refreshed();

    // Commands.
    uint32_t Execute(int id, int ignored, bool allPages);
    void ExecuteAsync(int id, bool markWidget);
    int GetAsyncCommand() const { return asyncCommand.load(); }

    // Layers.
    void Present(int x, int y, int w, int h);
    void RestoreBackground(int x, int y, int w, int h);
    void SetBackground(const ZRFbitmap* bitmap);
    void PushScreen();
    void PopScreen();
    // Page content redrawn in place while screens are pushed: it restores from the page's own
    // background (RestoreBackground would bring back the pushed screen, old texts included)
    // and, once drawn, goes into the pushed screens too, so that what they restore later shows
    // it as it is now. Without a pushed screen the two are RestoreBackground and nothing.
    void RestorePageBackground(int x, int y, int w, int h);
    void KeepInPushedScreens(int x, int y, int w, int h);
    void BlurScreen(const ZRFbitmap* overlay, int radius, int x, int y, int w, int h);
    // Blurs the red, green and blue channels of rect in a w x h screen buffer (one channel
    // per thread when threads is 3); alpha becomes 255.
    static void BlurPixels(uint8_t* pixels, int screenW, int screenH, int radius, int x, int y, int w, int h,
                           int threads);

    // Widgets.
    void AddWidget(ZRFwidget* widget);
    void ClearWidgets();
    ZRFwidget* FindWidget(int id);
    ZRFwidget* FindListedWidget(int id);
    ZRFwidget* HitTest(ZRFwidget* widget, platform::gfx::Point point);
    void RedrawWidgets();
    ZRFwidget* CreateWidget(double x, double y, double w, double h, const char* text, const char* icon,
                            int id, const char* name, uint32_t flags, bool visible);
    void CreateWidgets(ZRFwidget* slots, const ZRFwidgetDef* table, int highlightId, bool visible);
    void CreateOwnWidgets(const ZRFwidgetDef* table, int highlightId, bool visible);
    void CreateWidgetsSynced(ZRFwidget* slots, const ZRFwidgetDef* table, int highlightId, bool visible);
    void GridToPixels(double x, double y, int* px, int* py) const;
    void GridToSize(double w, double h, int* pw, int* ph) const;

    // Timers and input.
    void SetUserTimer(int id, uint32_t ms, int16_t count);
    void KillUserTimer(int id);
    // False when the window is gone. A press posted with a verdict is answered through it; hand
    // is the id of the remote client that posts (one hand at a time: its release ends only its
    // own press, and two presses make a double touch only when both are of one hand).
    bool PostMouse(uint32_t message, int x, int y, std::shared_ptr<ZRFpressVerdict> verdict = {},
                   std::string hand = {});
    // wParam of the mouse messages PostMouse posts, and how long such a press may stay open.
    static constexpr int64_t kPostedMouse = 4;
    static constexpr uint64_t kPostedPressLimitMs = 10000;
    // How long the web server waits for the panel's verdict on a remote press.
    static constexpr uint64_t kPressVerdictMs = 1500;
    // wParam of the release a box or the keyboard sends to end the open touch by code.
    static constexpr int64_t kCodeRelease = 8;
    // Whose hand is down: the source that owns the presses now (one hand at a time).
    enum class Hand : int { None = 0, Local = 1, Remote = 2 };
    static Hand HandOwner();
    // The owning source's hand is still down (user-interface thread).
    static bool HandDown();

    int64_t handle_message(const platform::gui::Message& m) override;

    // Hands a presented region of the top window to the remote panel (set by that area).
    static void (*RemoteFrameHook)(ZRFwnd* window, int x, int y, int w, int h);

    // Fields (public like the record they come from; the panel and the widgets use them).
    std::unique_ptr<ZRFbitmap> backgroundBitmap;
    std::unique_ptr<ZRFbitmap> screenBitmap;
    ZRFdc background;
    ZRFdc screen;
    int32_t lastX = 0, lastY = 0;
    int32_t originX = 0, originY = 0;
    int32_t cellWidth = 0, cellHeight = 0;
    double zoom = 0;
    uint32_t refreshTicks = 0;
    std::atomic<bool> eventStream{false};
    int32_t pressX = 0, pressY = 0;
    std::vector<ZRFwidget*> widgets;  // borrowed, or owned through ownWidgets
    std::set<int16_t> blinkIds;
    std::array<ZRFpage**, ZRF_PAGE_TABLE_SIZE> pageSlots{};
    std::array<ZRFpage*, ZRF_SHOWN_PAGES> shownPages{};
    int32_t shownCount = 0;
    ZRFwidget* pressedWidget = nullptr;
    std::array<std::unique_ptr<ZRFbitmap>, ZRF_SCREEN_STACK> screenStack;
    int32_t screenDepth = 0;
    std::recursive_mutex drawMutex;
    bool presentEnabled = false;
    std::atomic<bool> busy{false};
    std::atomic<bool> buildingPages{false};
    bool buttonDown = false;
    uint64_t lastExecuteTime = 0;
    uint64_t lastFreePressTime = 0;
    std::atomic<ZRFwidget*> busyWidget{nullptr};
    std::atomic<int32_t> busyWidgetId{0};
    std::atomic<int32_t> asyncCommand{0};
    std::array<int16_t, 32> userTimerCounts{};
    // Threads holding the window as the panel's top one (under the panel's windowStackMutex).
    int32_t windowHolders = 0;

  protected:
    int64_t OnCreate();
    void OnPaint();
    void OnTimer(int id);
    void OnMouseMove(int x, int y, bool leftDown);
    void OnLButtonDown(int x, int y);
    void OnLButtonUp(int x, int y);
    void OnLButtonDblClk(int x, int y);
    // Message time of the message being handled, 64 bits.
    uint64_t MessageTime() const;

  private:
    void CommandThread();
    void OfferCommand(int id, bool async, bool allPages);
    void ToPointer(int64_t lparam, int* x, int* y) const;
    bool postedPress_ = false;      // the open press came from PostMouse (a remote client)
    bool lastPressPosted_ = false;  // the hand of the last press taken: posted, and whose
    std::string lastPressHand_;
    // A local press refused while the remote hand was down: its moves and release go too.
    static bool refusedLocal_;
    ZRFpressVerdict::State RefusePress(bool posted, const std::string& hand, int x, int y);
    bool TakeRelease(bool posted, const std::string& hand);
    void EndRemoteHandAfterBound();
    uint64_t pressedAt_ = 0;  // platform::tick_ms of the open press
    ZRFwidget* HitList(platform::gfx::Point p);
    std::vector<std::unique_ptr<ZRFwidget>> ownWidgets;
    std::thread cmdThread;
    std::mutex cmdMutex;
    std::condition_variable cmdWake;
    bool cmdPending = false;
    bool cmdStop = false;
    bool pushedOnStack = false;
    // Set while a user timer runs with count 0 ("forever").
    std::array<bool, 32> userTimerForever{};
};
