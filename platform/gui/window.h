// The window system: a tree of windows on top-level framebuffers, one message queue for the
// user-interface thread that any thread can post to, timers, nested modal loops that any
// thread can end, input routing with capture and double clicks, keyboard state and cursor.
//
// Threads: everything except post(), end_modal() and wake() belongs to the thread that
// called System::init (the user-interface thread). The queue, the timer table and the modal
// frames are guarded by one mutex; messages are dispatched without holding it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/gfx/bitmap.h"
#include "platform/gfx/canvas.h"
#include "platform/gfx/region.h"
#include "platform/gui/backend.h"
#include "platform/gui/message.h"

namespace platform::gui {

class HeadlessBackend;

// Window styles the framework asks for.
namespace style {
inline constexpr unsigned kChild = 0x1;         // lives inside its parent's framebuffer
inline constexpr unsigned kCaption = 0x2;       // top-level window with a title bar
inline constexpr unsigned kDoubleClicks = 0x4;  // receives kLButtonDblClk
inline constexpr unsigned kHidden = 0x8;
inline constexpr unsigned kTopMost = 0x10;
}  // namespace style

class Window {
  public:
    Window();
    virtual ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Makes the window: rect is relative to the parent (screen for top-level windows).
    // Delivers kCreate synchronously; false when the system is not running.
    bool create(Window* parent, const gfx::Rect& rect, const std::string& title, unsigned style);
    void destroy();
    bool exists() const { return id_ != 0; }
    uint32_t id() const { return id_; }

    // Message handler; the default answers 0 (and kClose destroys nothing).
    virtual int64_t handle_message(const Message& m);

    // Any thread. False when the window does not exist.
    bool post(uint32_t id, int64_t wparam = 0, int64_t lparam = 0, std::shared_ptr<void> payload = {});
    // Calls the handler at once on this thread.
    int64_t send(uint32_t id, int64_t wparam = 0, int64_t lparam = 0);

    void set_timer(int id, uint32_t period_ms);
    void kill_timer(int id);

    // Runs a nested loop until end_modal(code) for this window, or until a loop it runs inside
    // has ended (then -1); returns the code.
    int run_modal();
    // Any thread.
    void end_modal(int code);

    gfx::Rect rect() const { return rect_; }  // relative to the parent
    gfx::Rect screen_rect() const;
    gfx::Size client_size() const { return {rect_.w, rect_.h}; }
    void move(const gfx::Rect& rect);
    void show(bool visible);
    bool visible() const { return visible_; }
    void raise();
    // Top-level windows: constant opacity (0-255) and black as the see-through colour.
    void set_layered(int alpha, bool black_transparent);
    Window* parent() const { return parent_; }
    Window* top_level();
    unsigned style_bits() const { return style_; }

    // Canvas on the framebuffer of the top-level window at this window's place, clipped to
    // what of it is not covered by its children or higher siblings.
    std::unique_ptr<gfx::Canvas> window_canvas();
    // Shows rect (client coordinates) of what was drawn on the framebuffer.
    void flush(const gfx::Rect& rect);
    gfx::Bitmap* framebuffer();

    // Mouse capture: every mouse message goes to this window until released.
    void set_capture();
    static void release_capture();
    // Keyboard messages go to the focus window (default: the last top-level window made).
    void set_focus();
    // Pointer position in client coordinates.
    gfx::Point cursor_pos() const;

    struct Node;

  private:
    friend class System;
    uint32_t id_ = 0;
    unsigned style_ = 0;
    gfx::Rect rect_;
    bool visible_ = true;
    Window* parent_ = nullptr;
    std::vector<Window*> children_;    // bottom to top
    std::unique_ptr<gfx::Bitmap> fb_;  // top-level windows only
};

enum class BackendKind { Auto, Headless, Sdl };

class System {
  public:
    // Starts the window system on the calling thread. Auto = SDL when a display is present,
    // else headless. headless_display is the headless screen size.
    static bool init(BackendKind kind = BackendKind::Auto, gfx::Size headless_display = {1920, 1080});
    static void shutdown();
    static bool running();
    static Backend* backend();
    static HeadlessBackend* headless();  // null unless headless
    static bool is_ui_thread();

    // Dispatches what is queued now and the timers due now (input first); does not wait.
    // Returns the number of messages dispatched.
    static int pump();
    // Time of the message being dispatched (the 64-bit tick of its posting).
    static uint64_t message_time();

    // The cursor display counter: show(true) adds one, show(false) takes one; the cursor
    // is visible while the counter is >= 0. Returns the new counter.
    static int show_cursor(bool show);
    static void set_cursor_shape(CursorShape shape);
    static bool key_down(uint32_t vk);  // current state of a key
    // The pointer's left button as the input routed so far left it (a press a window was
    // never told of the release of, such as one a box took over, still counts as down).
    static bool left_button_down();
    static gfx::Size display_size();
    static bool has_touch();
    static void wake();
    // Ends every modal loop nested inside the innermost one of `window` with `code` (boxes,
    // pop-ups and keyboards opened over it), so that its own loop can end too.
    static void end_modals_above(const Window& window, int code);
    // Any thread: runs fn(arg) on the user-interface thread when it next dispatches.
    // False when the system is not running.
    static bool post_call(void (*fn)(void*), void* arg);
};

}  // namespace platform::gui
