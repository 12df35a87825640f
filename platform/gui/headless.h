// The headless backend's own controls: input injected by tests or the remote display, the
// framebuffers it keeps, and PNG dumps.
#pragma once

#include <string>

#include "platform/gfx/bitmap.h"
#include "platform/gui/backend.h"

namespace platform::gui {

class HeadlessBackend : public Backend {
  public:
    explicit HeadlessBackend(gfx::Size display);
    ~HeadlessBackend() override;

    const char* name() const override { return "headless"; }
    bool open_window(uint32_t id, const gfx::Rect& screen_rect, const std::string& title,
                     bool captioned) override;
    void close_window(uint32_t id) override;
    void move_window(uint32_t id, const gfx::Rect& screen_rect) override;
    void set_layered(uint32_t id, int alpha, bool black_key) override;
    void present(uint32_t id, const gfx::Bitmap& framebuffer, const gfx::Rect& rect) override;
    void wait(uint64_t timeout_ms) override;
    void poll(std::vector<InputEvent>& out) override;
    void wake() override;
    void set_cursor(bool visible, CursorShape shape) override;
    gfx::Size display_size() override { return display_; }
    bool has_touch() override { return touch_; }
    gfx::Point cursor_pos() override;

    // Input, in screen pixels; any thread.
    void inject(const InputEvent& e);
    void mouse_down(int x, int y);
    void mouse_move(int x, int y);
    void mouse_up(int x, int y);
    void key_down(uint32_t vk);
    void key_up(uint32_t vk);
    void character(uint32_t ch);
    void set_touch(bool on) { touch_ = on; }

    // What was presented so far: the desktop composed of every open window (screen size).
    gfx::Bitmap screen() const;
    bool save_screen_png(const std::string& path) const;
    int present_count() const;
    bool cursor_visible() const;
    CursorShape cursor_shape() const;

    struct Impl;

  private:
    gfx::Size display_;
    bool touch_ = false;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::gui
