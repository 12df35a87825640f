/*
 * Implements the window system declared in the header around one global State that System::init
 * publishes atomically. The message queue, timer table and stack of modal frames sit behind one
 * mutex; the window map and top-level list change under it, and input, focus and capture state
 * belong to the user-interface thread. post() and flush() queue messages under the lock and wake
 * the backend. System::pump polls backend input, routes it into the queue (mouse events to the
 * capture window or the deepest visible child, keys to focus), then dispatches one message at a
 * time without the lock, and queues due timers only once the queue drains. run_modal pumps until
 * its frame or an outer frame has ended, and destroy purges a window's messages, timers and frames
 * before clearing its id.
 */
#include "platform/gui/window.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/gui/headless.h"
#include "platform/os/clock.h"

namespace platform::gui {
namespace {

// Longest a modal loop sleeps before looking at the clock again (the clock may be a test's).
constexpr uint64_t kMaxWaitMs = 20;
// Upper bound of messages one pump dispatches, so a handler that keeps posting cannot hang it.
constexpr int kMaxPumpMessages = 100000;
// A second press on the same window within this time and distance is a double click.
constexpr uint64_t kDoubleClickMs = 500;
// Each axis is compared on its own: a second press 4 px right and 4 px down still counts, while 5
// px on either axis does not.
constexpr int kDoubleClickPx = 4;
// Internal message: show a framebuffer rectangle (posted by flush on other threads).
constexpr uint32_t kMsgFlush = 0x7FFF0001;
// Internal message without a window: a function to run on the user-interface thread.
constexpr uint32_t kMsgCall = 0x7FFF0002;

// Payload of a kMsgCall message, held by the message's shared_ptr so it stays alive until pump has
// run it and dropped the entry.
struct Call {
    void (*fn)(void*) = nullptr;
    void* arg = nullptr;
};

// Queue entry; post_call queues with window 0, and every other entry names a window id that pump
// looks up again at dispatch.
struct Queued {
    uint32_t window = 0;
    Message msg;
};

// period is at least 1 ms, because set_timer clamps it. due is the absolute tick of the next
// firing; pump moves it to now + period, so a late pump fires a timer once rather than once per
// missed period.
struct Timer {
    uint32_t window = 0;
    int id = 0;
    uint32_t period = 0;
    uint64_t due = 0;
};

// One run_modal loop, living on that call's stack; State::frames lists them outermost first, so a
// frame's nested loops are the entries after it.
struct Frame {
    uint32_t window = 0;
    bool ended = false;
    int code = 0;
};

struct State {
    std::mutex m;
    std::deque<Queued> queue;
    std::vector<Timer> timers;
    std::vector<Frame*> frames;
    std::map<uint32_t, Window*> windows;  // live windows by id
    std::vector<uint32_t> top_levels;     // creation order
    // Starts at 1 and only grows, so 0 can mean no window for capture, focus, exists() and queue
    // entries.
    uint32_t next_id = 1;
    std::unique_ptr<Backend> backend;
    // Points into backend when it is a HeadlessBackend, which backend owns; null otherwise.
    HeadlessBackend* headless = nullptr;
    std::thread::id ui_thread;
    // UI-thread state.
    uint32_t capture = 0;
    // Receives key and char messages; create sets it to each new top-level window, and destroy
    // moves it to the newest surviving top level.
    uint32_t focus = 0;
    // Starts at 0, so the cursor shows; two show_cursor(false) calls need two show_cursor(true)
    // calls before it shows again.
    int cursor_counter = 0;
    CursorShape cursor_shape = CursorShape::Arrow;
    // Updated for every key event, even with no focus window, so key_down() follows the input
    // routed so far.
    std::set<uint32_t> keys_down;
    uint64_t message_time = 0;
    bool left_down = false;
    // Window, time and position of the previous plain press, used for double-click matching; the
    // window is reset to 0 after a double click, so a third press starts a new pair.
    uint32_t last_down_window = 0;
    uint64_t last_down_time = 0;
    int last_down_x = -1000, last_down_y = -1000;
};

// Published with release once built, so post(), end_modal() and wake() on other threads see a
// whole state; read through state().
std::atomic<State*> g_state_{nullptr};

// The acquire pairs with the release store in init, so any thread that sees a non-null pointer
// sees a fully built State; it is null before init and after shutdown.
State* state() {
    return g_state_.load(std::memory_order_acquire);
}

// Returns null for 0 and for ids destroy has erased, which is how stale capture, focus and queue
// entries are skipped.
Window* find_window(uint32_t id) {
    auto it = state()->windows.find(id);
    return it == state()->windows.end() ? nullptr : it->second;
}

// Offset of w's client area on its top-level framebuffer.
gfx::Point offset_in_top(const Window* w) {
    gfx::Point p;
    for (const Window* c = w; c && c->parent(); c = c->parent()) {
        p.x += c->rect().x;
        p.y += c->rect().y;
    }
    return p;
}

// Walks children top-most first (children_ runs bottom to top) and descends into the first visible
// one containing the point, converting the point into that child's client coordinates; returns w
// when no child contains it. kids is passed in because only Window::Node can read children_.
Window* deepest_at(Window* w, int x, int y, const std::vector<Window*>& (*kids)(Window*)) {
    const auto& ch = kids(w);
    for (auto it = ch.rbegin(); it != ch.rend(); ++it) {
        Window* c = *it;
        if (!c->visible() || !c->exists()) continue;
        if (c->rect().contains(x, y)) return deepest_at(c, x - c->rect().x, y - c->rect().y, kids);
    }
    return w;
}

// Caller holds state()->m. This does not wake the backend, so callers wake it after unlocking.
void post_locked(uint32_t window, Message msg) {
    state()->queue.push_back({window, std::move(msg)});
}

}  // namespace

// Gives the helpers in this file read access to a window's private children list.
struct Window::Node {
    static const std::vector<Window*>& children(Window* w) { return w->children_; }
};

namespace {

// A child going away: siblings draw only where nothing above them lies, so those it
// lay over repaint to show again what it covered.
void ExposeBeneath(Window* child) {
    // Siblings before child in children_ lie below it, and the loop stops at child itself, so only
    // lower siblings overlapping its rect get kPaint.
    for (Window* s : Window::Node::children(child->parent())) {
        if (s == child) break;
        if (s->visible() && s->exists() && !s->rect().intersect(child->rect()).empty()) s->post(msg::kPaint);
    }
}

}  // namespace

// ---- Window ----

Window::Window() = default;

// The kDestroy that destroy() sends from here reaches Window::handle_message rather than an
// override, because the derived part of the object is already gone.
Window::~Window() {
    destroy();
}

// Fails when the system is not running or the window already exists. The id is taken and
// registered under the lock so post() on other threads can see it; only top-level windows get a
// framebuffer, a backend window and focus.
bool Window::create(Window* parent, const gfx::Rect& rect, const std::string& title, unsigned style_bits) {
    if (!state() || exists()) return false;
    style_ = style_bits;
    rect_ = rect;
    visible_ = !(style_bits & style::kHidden);
    parent_ = parent;
    {
        std::lock_guard<std::mutex> lock(state()->m);
        id_ = state()->next_id++;
        state()->windows[id_] = this;
        if (!parent) state()->top_levels.push_back(id_);
    }
    if (parent) {
        parent->children_.push_back(this);
    } else {
        // Sized to the client rect; children draw into it at their offset_in_top.
        fb_ = std::make_unique<gfx::Bitmap>(rect.w, rect.h);
        state()->backend->open_window(id_, rect, title, (style_bits & style::kCaption) != 0);
        state()->focus = id_;
    }
    // Sent only after the window is in the map and its parent's list, so the handler can post,
    // create children or draw.
    send(msg::kCreate);
    return true;
}

// Order matters. kDestroy goes out while the window still exists, children are destroyed depth
// first, and then, under the lock, its queued messages and timers are dropped, its modal frames
// are ended and id_ becomes 0, so a concurrent post() fails.
void Window::destroy() {
    if (!state() || !exists()) return;
    const uint32_t id = id_;
    send(msg::kDestroy);
    // Iterates a copy because each child's destroy erases it from children_.
    for (Window* c : std::vector<Window*>(children_)) c->destroy();
    {
        std::lock_guard<std::mutex> lock(state()->m);
        state()->windows.erase(id);
        auto& q = state()->queue;
        q.erase(std::remove_if(q.begin(), q.end(), [id](const Queued& e) { return e.window == id; }),
                q.end());
        auto& t = state()->timers;
        t.erase(std::remove_if(t.begin(), t.end(), [id](const Timer& e) { return e.window == id; }), t.end());
        auto& tl = state()->top_levels;
        tl.erase(std::remove(tl.begin(), tl.end(), id), tl.end());
        // Only marks the frames; each loop returns when it next checks its frame after the wake
        // below.
        for (Frame* f : state()->frames)
            if (f->window == id) f->ended = true;
        id_ = 0;  // post() reads it under the lock
    }
    if (state()->capture == id) state()->capture = 0;
    if (state()->focus == id) state()->focus = state()->top_levels.empty() ? 0 : state()->top_levels.back();
    if (parent_) {
        auto& pc = parent_->children_;
        // Runs before the erase because ExposeBeneath finds the lower siblings by their position
        // relative to this window in children_.
        if (visible_) ExposeBeneath(this);
        pc.erase(std::remove(pc.begin(), pc.end(), this), pc.end());
        if (visible_) parent_->post(msg::kPaint);
    } else {
        state()->backend->close_window(id);
        fb_.reset();
    }
    parent_ = nullptr;
    state()->backend->wake();
}

int64_t Window::handle_message(const Message&) {
    return 0;
}

// The existence check holds the same lock that destroy uses to purge the queue and clear id_, so
// nothing is queued for a window after that purge. The message time is the tick at posting.
bool Window::post(uint32_t id, int64_t wparam, int64_t lparam, std::shared_ptr<void> payload) {
    if (!state()) return false;
    {
        std::lock_guard<std::mutex> lock(state()->m);
        if (id_ == 0 || !state()->windows.count(id_)) return false;
        Message m;
        m.id = id;
        m.wparam = wparam;
        m.lparam = lparam;
        m.time = platform::tick_ms();
        m.payload = std::move(payload);
        post_locked(id_, std::move(m));
    }
    state()->backend->wake();
    return true;
}

// Bypasses the queue and the lock: the handler runs at once on the calling thread, its result is
// returned, and System::message_time is left unchanged.
int64_t Window::send(uint32_t id, int64_t wparam, int64_t lparam) {
    Message m;
    m.id = id;
    m.wparam = wparam;
    m.lparam = lparam;
    m.time = state() ? platform::tick_ms() : 0;
    return handle_message(m);
}

// Setting an existing id replaces its period and restarts it from now instead of adding a second
// timer, and a 0 period becomes 1 ms. Example: set_timer(7, 0) at tick 1000 is due at 1001.
void Window::set_timer(int id, uint32_t period_ms) {
    if (!state() || !exists()) return;
    std::lock_guard<std::mutex> lock(state()->m);
    const uint64_t due = platform::tick_ms() + std::max<uint32_t>(period_ms, 1);
    for (Timer& t : state()->timers)
        if (t.window == id_ && t.id == id) {
            t.period = std::max<uint32_t>(period_ms, 1);
            t.due = due;
            return;
        }
    state()->timers.push_back({id_, id, std::max<uint32_t>(period_ms, 1), due});
}

// Unknown ids are ignored; after destroy, id_ is 0 and the window's timers are already gone.
void Window::kill_timer(int id) {
    if (!state()) return;
    std::lock_guard<std::mutex> lock(state()->m);
    auto& t = state()->timers;
    const uint32_t me = id_;
    t.erase(std::remove_if(t.begin(), t.end(), [&](const Timer& e) { return e.window == me && e.id == id; }),
            t.end());
}

// Returns -1 at once when the window does not exist. The frame is registered under the lock so
// end_modal on any thread can mark it, and it is unregistered before returning.
int Window::run_modal() {
    if (!state() || !exists()) return -1;
    Frame frame;
    frame.window = id_;
    {
        std::lock_guard<std::mutex> lock(state()->m);
        state()->frames.push_back(&frame);
    }
    // A loop ends when it is ended or when a loop it runs inside has ended (then with -1, as a
    // box ended unanswered): the loop that was ended can only return once those inside it have,
    // so a box left open (or opened late) cannot keep the program's own loop from ending.
    while (true) {
        // Pumps before the first check, so messages already queued are dispatched even when the
        // loop was ended before it began.
        System::pump();
        uint64_t wait_ms = kMaxWaitMs;
        {
            std::lock_guard<std::mutex> lock(state()->m);
            if (frame.ended) break;
            const auto& frames = state()->frames;
            const auto mine = std::find(frames.begin(), frames.end(), &frame);
            // Frames before this one belong to outer loops; if any has ended, this one ends with
            // -1 so the outer loop can unwind.
            if (std::any_of(frames.begin(), mine, [](const Frame* f) { return f->ended; })) {
                frame.ended = true;
                frame.code = -1;
                break;
            }
            // More is queued, so pump again at once; the continue leaves the block and releases
            // the lock first.
            if (!state()->queue.empty()) continue;
            const uint64_t now = platform::tick_ms();
            // Waits until the nearest timer is due, at most kMaxWaitMs, and an overdue timer gives
            // 0, which skips the wait. Example: now 100 with timers due at 105 and 140 gives 5 ms.
            for (const Timer& t : state()->timers) wait_ms = std::min(wait_ms, t.due > now ? t.due - now : 0);
        }
        if (wait_ms > 0) state()->backend->wait(wait_ms);
    }
    std::lock_guard<std::mutex> lock(state()->m);
    state()->frames.erase(std::remove(state()->frames.begin(), state()->frames.end(), &frame),
                          state()->frames.end());
    return frame.code;
}

// Searches from the newest frame and ends only the innermost not-yet-ended loop of this window;
// with no such loop nothing changes, apart from a wake.
void Window::end_modal(int code) {
    if (!state()) return;
    {
        std::lock_guard<std::mutex> lock(state()->m);
        for (auto it = state()->frames.rbegin(); it != state()->frames.rend(); ++it)
            if ((*it)->window == id_ && !(*it)->ended) {
                (*it)->ended = true;
                (*it)->code = code;
                break;
            }
    }
    state()->backend->wake();
}

// Frames after the window's innermost frame are nested in it. Each of them not yet ended gets
// code, while the window's own frame keeps running. Example: frames [A, B, C] with A the window's
// end B and C. Nothing happens when the window has no frame.
void System::end_modals_above(const Window& window, int code) {
    if (!state()) return;
    {
        std::lock_guard<std::mutex> lock(state()->m);
        auto& frames = state()->frames;
        // The innermost loop of the window; everything pushed after it is nested inside.
        auto own = std::find_if(frames.rbegin(), frames.rend(),
                                [&](const Frame* f) { return f->window == window.id_; });
        if (own == frames.rend()) return;
        for (auto it = frames.rbegin(); it != own; ++it)
            if (!(*it)->ended) {
                (*it)->ended = true;
                (*it)->code = code;
            }
    }
    state()->backend->wake();
}

// Adds every ancestor's rect, the top level's included, since a top level's rect is in screen
// coordinates.
gfx::Rect Window::screen_rect() const {
    gfx::Rect r = rect_;
    for (const Window* p = parent_; p; p = p->parent_) {
        r.x += p->rect_.x;
        r.y += p->rect_.y;
    }
    return r;
}

// A top-level window gets a new framebuffer only when its size changes, and then waits for kPaint
// to redraw it. A child also repaints its parent so the area it left is redrawn.
void Window::move(const gfx::Rect& rect) {
    rect_ = rect;
    if (!parent_ && exists()) {
        if (!fb_ || fb_->width() != rect.w || fb_->height() != rect.h)
            fb_ = std::make_unique<gfx::Bitmap>(rect.w, rect.h);
        state()->backend->move_window(id_, rect);
        post(msg::kPaint);
    } else if (parent_) {
        parent_->post(msg::kPaint);
        post(msg::kPaint);
    }
}

// Hiding repaints only the parent; showing repaints both the parent and this window.
void Window::show(bool visible) {
    if (visible_ == visible) return;
    visible_ = visible;
    if (parent_) parent_->post(msg::kPaint);
    if (visible) post(msg::kPaint);
}

void Window::set_layered(int alpha, bool black_transparent) {
    if (!state() || !exists() || parent_) return;
    state()->backend->set_layered(id_, alpha, black_transparent);
}

// The end of children_ is the top for hit testing, clipping and ExposeBeneath; top-level windows
// are not reordered.
void Window::raise() {
    if (!parent_) return;
    auto& pc = parent_->children_;
    pc.erase(std::remove(pc.begin(), pc.end(), this), pc.end());
    pc.push_back(this);
}

Window* Window::top_level() {
    Window* w = this;
    while (w->parent_) w = w->parent_;
    return w;
}

// Null when this window's top level has no framebuffer, such as before create or after destroy.
gfx::Bitmap* Window::framebuffer() {
    return top_level()->fb_.get();
}

// Builds the visible region in framebuffer coordinates. It starts from this window's rect, then
// for each ancestor intersects it with that ancestor's rect and subtracts that ancestor's visible
// children lying above the current chain; finally it clips to the framebuffer and subtracts this
// window's own visible children.
std::unique_ptr<gfx::Canvas> Window::window_canvas() {
    gfx::Bitmap* fb = framebuffer();
    // Lets callers always get a canvas, even for a window without a framebuffer.
    static gfx::Bitmap empty;
    if (!fb) return std::make_unique<gfx::Canvas>(empty);
    const gfx::Point off = offset_in_top(this);
    gfx::Region vis(gfx::Rect{off.x, off.y, rect_.w, rect_.h});
    // Ancestors clip, and so do siblings above this window and above each ancestor.
    const Window* c = this;
    gfx::Point coff = off;
    while (c->parent_) {
        const Window* p = c->parent_;
        // The parent's offset is the child's offset minus the child's position. Example: off
        // (15,25) for a child at (10,20) puts the parent at (5,5).
        const gfx::Point poff{coff.x - c->rect_.x, coff.y - c->rect_.y};
        vis.combine(gfx::Region(gfx::Rect{poff.x, poff.y, p->rect_.w, p->rect_.h}), gfx::RegionOp::And);
        bool above = false;
        // Siblings after c in children_ lie above it and clip it; those before it lie below and do
        // not.
        for (const Window* s : p->children_) {
            if (s == c) {
                above = true;
                continue;
            }
            if (above && s->visible_)
                vis.combine(
                    gfx::Region(gfx::Rect{poff.x + s->rect_.x, poff.y + s->rect_.y, s->rect_.w, s->rect_.h}),
                    gfx::RegionOp::Diff);
        }
        // A hidden ancestor hides everything beneath it.
        if (!p->visible_) vis = gfx::Region();
        coff = poff;
        c = p;
    }
    vis.combine(gfx::Region(fb->rect()), gfx::RegionOp::And);
    for (const Window* k : children_)
        if (k->visible_)
            vis.combine(
                gfx::Region(gfx::Rect{off.x + k->rect_.x, off.y + k->rect_.y, k->rect_.w, k->rect_.h}),
                gfx::RegionOp::Diff);
    if (!visible_) vis = gfx::Region();
    return std::make_unique<gfx::Canvas>(*fb, off, &vis);
}

// Converts the client rect to framebuffer coordinates and clips it. Example: (0,0,50,50) in a
// child at offset (15,25) becomes (15,25,50,50). Off the UI thread it queues kMsgFlush to the top
// level for pump to present.
void Window::flush(const gfx::Rect& rect) {
    if (!state() || !exists()) return;
    Window* top = top_level();
    if (!top->fb_) return;
    const gfx::Point off = offset_in_top(this);
    gfx::Rect r{rect.x + off.x, rect.y + off.y, rect.w, rect.h};
    r = r.intersect(top->fb_->rect());
    if (r.empty()) return;
    if (!System::is_ui_thread()) {
        // Backends show pixels from the user-interface thread only (SDL's video is not
        // thread-safe); the pixels are already in the framebuffer.
        {
            std::lock_guard<std::mutex> lock(state()->m);
            Message m;
            m.id = kMsgFlush;
            m.payload = std::make_shared<gfx::Rect>(r);
            post_locked(top->id_, std::move(m));
        }
        state()->backend->wake();
        return;
    }
    state()->backend->present(top->id_, *top->fb_, r);
}

// Plain store without the lock; per the header, this belongs to the UI thread.
void Window::set_capture() {
    if (state()) state()->capture = id_;
}

// Clears capture, whichever window holds it.
void Window::release_capture() {
    if (state()) state()->capture = 0;
}

void Window::set_focus() {
    if (state()) state()->focus = id_;
}

// The backend pointer position minus screen_rect's origin, so the result is negative or beyond the
// client size when the pointer is outside.
gfx::Point Window::cursor_pos() const {
    if (!state()) return {};
    gfx::Point p = state()->backend->cursor_pos();
    const gfx::Rect s = screen_rect();
    return {p.x - s.x, p.y - s.y};
}

// ---- System ----

namespace {

// Runs with state()->m held (see route_all). Finds the top-level window and turns the event into
// at most one queued message; an event with no target is dropped, though key state is still
// recorded.
void route(const InputEvent& e, uint64_t now) {
    State& st = *state();
    // The top-level window the event belongs to; headless events carry screen coordinates.
    Window* top = nullptr;
    int x = e.x, y = e.y;
    if (e.window != 0) {
        top = find_window(e.window);
    } else {
        // With no window id, the newest visible top level containing the point wins; failing that,
        // the newest top level takes the event anyway, and coordinates become relative to
        // whichever was chosen.
        for (auto it = st.top_levels.rbegin(); it != st.top_levels.rend() && !top; ++it) {
            Window* w = find_window(*it);
            if (w && w->visible() && w->rect().contains(e.x, e.y)) top = w;
        }
        if (!top && !st.top_levels.empty()) top = find_window(st.top_levels.back());
        if (top) {
            x -= top->rect().x;
            y -= top->rect().y;
        }
    }
    Message m;
    // The backend's own time when it gives one, else the poll time shared by the whole batch.
    m.time = e.time ? e.time : now;
    switch (e.kind) {
        case InputEvent::Kind::MouseMove:
        case InputEvent::Kind::MouseDown:
        case InputEvent::Kind::MouseUp: {
            if (!top) return;
            // Capture overrides hit testing: the captured window gets mouse messages even outside
            // its rect, with coordinates relative to it that may be negative.
            Window* target = st.capture ? find_window(st.capture) : nullptr;
            if (!target) target = deepest_at(top, x, y, &Window::Node::children);
            const gfx::Point off = offset_in_top(target);
            const int cx = x - off.x, cy = y - off.y;
            if (e.kind == InputEvent::Kind::MouseDown) {
                st.left_down = true;
                m.id = msg::kLButtonDown;
                // Needs kDoubleClicks on the target, the same target as the last plain press,
                // under 500 ms and at most 4 px per axis. Example: a press at (10,10) at t=1000,
                // then (13,12) at t=1300, gives kLButtonDblClk; at t=1500 the second is a plain
                // press.
                if ((target->style_bits() & style::kDoubleClicks) && st.last_down_window == target->id() &&
                    m.time - st.last_down_time < kDoubleClickMs &&
                    std::abs(cx - st.last_down_x) <= kDoubleClickPx &&
                    std::abs(cy - st.last_down_y) <= kDoubleClickPx) {
                    m.id = msg::kLButtonDblClk;
                    st.last_down_window = 0;
                } else {
                    st.last_down_window = target->id();
                    st.last_down_time = m.time;
                    st.last_down_x = cx;
                    st.last_down_y = cy;
                }
            } else if (e.kind == InputEvent::Kind::MouseUp) {
                st.left_down = false;
                m.id = msg::kLButtonUp;
            } else {
                m.id = msg::kMouseMove;
            }
            // Reflects the button after this event: set on a press and on moves while held, 0 on
            // release.
            m.wparam = st.left_down ? kMouseLeftDown : 0;
            m.lparam = make_point_param(cx, cy);
            post_locked(target->id(), std::move(m));
            break;
        }
        case InputEvent::Kind::KeyDown:
        case InputEvent::Kind::KeyUp: {
            if (e.kind == InputEvent::Kind::KeyDown)
                st.keys_down.insert(e.key);
            else
                st.keys_down.erase(e.key);
            Window* f = find_window(st.focus);
            if (!f) return;
            m.id = e.kind == InputEvent::Kind::KeyDown ? msg::kKeyDown : msg::kKeyUp;
            m.wparam = e.key;
            m.lparam = 1;
            post_locked(f->id(), std::move(m));
            break;
        }
        case InputEvent::Kind::Char: {
            Window* f = find_window(st.focus);
            if (!f) return;
            m.id = msg::kChar;
            m.wparam = e.key;
            m.lparam = 1;
            post_locked(f->id(), std::move(m));
            break;
        }
        case InputEvent::Kind::Close:
            if (!top) return;
            m.id = msg::kClose;
            post_locked(top->id(), std::move(m));
            break;
        case InputEvent::Kind::DropFile:
            if (!top) return;
            m.id = msg::kDropFiles;
            m.payload = std::make_shared<std::string>(e.text);
            post_locked(top->id(), std::move(m));
            break;
    }
}

// One lock and one timestamp for the whole batch; clearing events lets pump reuse the vector.
void route_all(std::vector<InputEvent>& events) {
    if (events.empty()) return;
    const uint64_t now = platform::tick_ms();
    std::lock_guard<std::mutex> lock(state()->m);
    for (const auto& e : events) route(e, now);
    events.clear();
}

}  // namespace

// Later calls return true and change nothing. Auto tries SDL only when DISPLAY or WAYLAND_DISPLAY
// is non-empty; when no SDL backend results, Auto falls back to headless, while Sdl fails. The
// calling thread becomes the UI thread.
bool System::init(BackendKind kind, gfx::Size headless_display) {
    if (state()) return true;
    auto st = std::make_unique<State>();
    if (kind == BackendKind::Sdl || kind == BackendKind::Auto) {
        const char* d = std::getenv("DISPLAY");
        const char* wd = std::getenv("WAYLAND_DISPLAY");
        if (kind == BackendKind::Sdl || (d && *d) || (wd && *wd)) st->backend = make_sdl_backend();
        if (!st->backend && kind == BackendKind::Sdl) return false;
    }
    if (!st->backend) {
        auto h = std::make_unique<HeadlessBackend>(headless_display);
        st->headless = h.get();
        st->backend = std::move(h);
    }
    st->ui_thread = std::this_thread::get_id();
    // Published only once complete; the release pairs with the acquire in state().
    g_state_.store(st.release(), std::memory_order_release);
    return true;
}

// Copies the top levels first because destroy edits top_levels, and children go with their
// parents. Window objects are unregistered, not deleted, and running() is false afterwards.
void System::shutdown() {
    if (!state()) return;
    std::vector<Window*> tops;
    for (uint32_t id : state()->top_levels)
        if (Window* w = find_window(id)) tops.push_back(w);
    for (Window* w : tops) w->destroy();
    delete g_state_.exchange(nullptr, std::memory_order_acq_rel);
}

bool System::running() {
    return state() != nullptr;
}
Backend* System::backend() {
    return state() ? state()->backend.get() : nullptr;
}
HeadlessBackend* System::headless() {
    return state() ? state()->headless : nullptr;
}
bool System::is_ui_thread() {
    return state() && state()->ui_thread == std::this_thread::get_id();
}
uint64_t System::message_time() {
    return state() ? state()->message_time : 0;
}

// Each round polls and routes input, then pops one entry under the lock and dispatches it
// unlocked, so handlers may post, create windows or run nested modal loops. An empty queue queues
// the due timers once, and the next empty queue ends the pump. Stops after kMaxPumpMessages
// counted dispatches.
int System::pump() {
    if (!state()) return 0;
    State& st = *state();
    int count = 0;
    std::vector<InputEvent> events;
    bool timers_done = false;
    while (count < kMaxPumpMessages) {
        st.backend->poll(events);
        route_all(events);
        Queued q;
        {
            std::lock_guard<std::mutex> lock(st.m);
            if (st.queue.empty()) {
                if (timers_done) break;
                // Timers are the lowest priority: one round when nothing else is queued.
                timers_done = true;
                const uint64_t now = platform::tick_ms();
                for (Timer& t : st.timers) {
                    if (t.due > now) continue;
                    t.due = now + t.period;
                    Message m;
                    m.id = msg::kTimer;
                    m.wparam = t.id;
                    m.time = now;
                    st.queue.push_back({t.window, std::move(m)});
                }
                continue;
            }
            q = std::move(st.queue.front());
            st.queue.pop_front();
        }
        // Calls count toward the limit, while flushes and entries for vanished windows do not.
        if (q.window == 0 && q.msg.id == kMsgCall) {
            if (auto* c = static_cast<Call*>(q.msg.payload.get()); c && c->fn) c->fn(c->arg);
            ++count;
            continue;
        }
        Window* w = nullptr;
        {
            std::lock_guard<std::mutex> lock(st.m);
            w = find_window(q.window);
        }
        if (!w) continue;
        if (q.msg.id == kMsgFlush) {
            if (auto* r = static_cast<gfx::Rect*>(q.msg.payload.get()); r && w->framebuffer())
                st.backend->present(w->id(), *w->framebuffer(), *r);
            continue;
        }
        // Restored after the handler, so a nested pump inside it, such as run_modal, leaves
        // System::message_time reporting this message again once it returns.
        const uint64_t saved = st.message_time;
        st.message_time = q.msg.time;
        w->handle_message(q.msg);
        st.message_time = saved;
        ++count;
    }
    return count;
}

// Example: from 0, false gives -1 and hides the cursor; true then gives 0 and shows it.
int System::show_cursor(bool show) {
    if (!state()) return 0;
    state()->cursor_counter += show ? 1 : -1;
    state()->backend->set_cursor(state()->cursor_counter >= 0, state()->cursor_shape);
    return state()->cursor_counter;
}

// Keeps the visibility the counter gives and changes only the shape.
void System::set_cursor_shape(CursorShape shape) {
    if (!state()) return;
    state()->cursor_shape = shape;
    state()->backend->set_cursor(state()->cursor_counter >= 0, shape);
}

bool System::key_down(uint32_t vk) {
    return state() && state()->keys_down.count(vk) > 0;
}
bool System::left_button_down() {
    return state() && state()->left_down;
}
gfx::Size System::display_size() {
    return state() ? state()->backend->display_size() : gfx::Size{};
}
bool System::has_touch() {
    return state() && state()->backend->has_touch();
}

void System::wake() {
    if (state()) state()->backend->wake();
}

// fn and arg travel in a shared Call as the payload of a window-0 message, and fn runs from
// whichever UI-thread pump dispatches next, a modal loop's included. arg is passed through
// untouched and is not owned.
bool System::post_call(void (*fn)(void*), void* arg) {
    if (!state() || !fn) return false;
    auto call = std::make_shared<Call>();
    call->fn = fn;
    call->arg = arg;
    {
        std::lock_guard<std::mutex> lock(state()->m);
        Message m;
        m.id = kMsgCall;
        m.time = platform::tick_ms();
        m.payload = std::move(call);
        post_locked(0, std::move(m));
    }
    state()->backend->wake();
    return true;
}

}  // namespace platform::gui
