// The narrow interface between the window system and where pixels and input really go.
// One implementation per file: headless_backend.cpp, sdl_backend.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/gfx/bitmap.h"

namespace platform::gui {

enum class CursorShape { Arrow, SizeNS, SizeWE, SizeNWSE, SizeNESW, SizeAll, None };

struct InputEvent {
    enum class Kind { MouseMove, MouseDown, MouseUp, KeyDown, KeyUp, Char, Close, DropFile };
    Kind kind = Kind::MouseMove;
    uint32_t window = 0;  // backend window id (0 = the first top-level window)
    int x = 0;            // screen pixels
    int y = 0;
    uint32_t key = 0;   // virtual-key code, or the character for Char
    std::string text;   // dropped file path
    uint64_t time = 0;  // tick_ms() when the input arrived (0 = when it is routed)
};

class Backend {
  public:
    virtual ~Backend() = default;
    virtual const char* name() const = 0;
    virtual bool open_window(uint32_t id, const gfx::Rect& screen_rect, const std::string& title,
                             bool captioned) = 0;
    virtual void close_window(uint32_t id) = 0;
    virtual void move_window(uint32_t id, const gfx::Rect& screen_rect) = 0;
    // A see-through window: constant opacity (0-255) and, with black_key, black pixels not
    // shown at all. Backends that cannot compose windows show it opaque.
    virtual void set_layered(uint32_t, int, bool) {}
    // Shows rect of the window's framebuffer.
    virtual void present(uint32_t id, const gfx::Bitmap& framebuffer, const gfx::Rect& rect) = 0;
    // Waits up to timeout_ms for input or a wake-up (input stays queued for poll).
    virtual void wait(uint64_t timeout_ms) = 0;
    // Appends the input that arrived to out.
    virtual void poll(std::vector<InputEvent>& out) = 0;
    // Ends a wait from any thread.
    virtual void wake() = 0;
    virtual void set_cursor(bool visible, CursorShape shape) = 0;
    virtual gfx::Size display_size() = 0;
    virtual bool has_touch() = 0;
    virtual gfx::Point cursor_pos() = 0;
};

std::unique_ptr<Backend> make_headless_backend(gfx::Size display);
// Null when SDL cannot open a display.
std::unique_ptr<Backend> make_sdl_backend();

}  // namespace platform::gui
