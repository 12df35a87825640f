/*
 * Implements Backend without a display. Windows are kept as bitmaps in memory, and input comes
 * from inject and its helpers rather than from a device. One mutex in Impl guards all shared
 * state, so tests or a remote display may inject from another thread while the user-interface
 * thread waits, polls and presents. present copies rectangles into each window's own bitmap, and
 * screen composes those bitmaps onto a display-sized bitmap in id order, mixing layered windows
 * pixel by pixel. The condition variable connects inject and wake to wait.
 */
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/gfx/canvas.h"
#include "platform/gfx/image_io.h"
#include "platform/gui/headless.h"
#include "platform/os/clock.h"

namespace platform::gui {

struct HeadlessBackend::Impl {
    // m guards every field below, including each window's bitmap. It is mutable so that the const
    // queries can lock it.
    mutable std::mutex m;
    std::condition_variable cv;
    std::vector<InputEvent> pending;
    // Set by wake and cleared by the next wait, so one wake ends at most one wait.
    bool woken = false;
    struct Win {
        gfx::Rect rect;
        gfx::Bitmap shown;  // what was presented, window size
        int alpha = 255;    // constant opacity when composed
        bool blackKey = false;
    };
    std::map<uint32_t, Win> windows;  // id order = creation order
    int presents = 0;
    bool cursor_visible = true;
    CursorShape shape = CursorShape::Arrow;
    gfx::Point cursor;
};

HeadlessBackend::HeadlessBackend(gfx::Size display) : display_(display), impl_(std::make_unique<Impl>()) {}
HeadlessBackend::~HeadlessBackend() = default;

bool HeadlessBackend::open_window(uint32_t id, const gfx::Rect& r, const std::string&, bool) {
    std::lock_guard<std::mutex> lock(impl_->m);
    // Opening an id that is already in use replaces it with a blank window and resets its
    // layering.
    impl_->windows[id] = {r, gfx::Bitmap(r.w, r.h)};
    return true;
}

void HeadlessBackend::close_window(uint32_t id) {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->windows.erase(id);
}

void HeadlessBackend::move_window(uint32_t id, const gfx::Rect& r) {
    std::lock_guard<std::mutex> lock(impl_->m);
    auto it = impl_->windows.find(id);
    if (it == impl_->windows.end()) return;
    // The bitmap is reallocated, and so cleared, only when the size changes, so a pure move keeps
    // what was presented.
    if (it->second.rect.w != r.w || it->second.rect.h != r.h) it->second.shown = gfx::Bitmap(r.w, r.h);
    it->second.rect = r;
}

void HeadlessBackend::set_layered(uint32_t id, int alpha, bool black_key) {
    std::lock_guard<std::mutex> lock(impl_->m);
    auto it = impl_->windows.find(id);
    if (it == impl_->windows.end()) return;
    // Opacity is clamped to 0..255 because screen uses it directly as a mixing weight.
    it->second.alpha = alpha < 0 ? 0 : alpha > 255 ? 255 : alpha;
    it->second.blackKey = black_key;
}

void HeadlessBackend::present(uint32_t id, const gfx::Bitmap& fb, const gfx::Rect& rect) {
    std::lock_guard<std::mutex> lock(impl_->m);
    auto it = impl_->windows.find(id);
    if (it == impl_->windows.end()) return;
    gfx::Canvas c(it->second.shown);
    // Copies rect of the framebuffer to the same position in the window's bitmap. Ids never opened
    // are ignored and not counted.
    c.copy(rect.x, rect.y, fb, rect);
    ++impl_->presents;
}

void HeadlessBackend::wait(uint64_t timeout_ms) {
    std::unique_lock<std::mutex> lock(impl_->m);
    // The predicate guards against spurious wake-ups and returns at once if input is already
    // queued. The events stay in pending for poll.
    impl_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                       [&] { return impl_->woken || !impl_->pending.empty(); });
    // Because the flag is cleared after the wait, a wake that arrives before wait is called still
    // ends the next wait.
    impl_->woken = false;
}

void HeadlessBackend::poll(std::vector<InputEvent>& out) {
    std::lock_guard<std::mutex> lock(impl_->m);
    for (auto& e : impl_->pending) out.push_back(std::move(e));
    impl_->pending.clear();
}

void HeadlessBackend::wake() {
    {
        std::lock_guard<std::mutex> lock(impl_->m);
        // Setting the flag under the lock keeps it from slipping in between wait's predicate check
        // and its sleep, so the notify can follow outside the lock.
        impl_->woken = true;
    }
    impl_->cv.notify_all();
}

void HeadlessBackend::set_cursor(bool visible, CursorShape shape) {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->cursor_visible = visible;
    impl_->shape = shape;
}

gfx::Point HeadlessBackend::cursor_pos() {
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->cursor;
}

void HeadlessBackend::inject(const InputEvent& in) {
    InputEvent e = in;
    // A zero time is stamped with the arrival tick, as InputEvent documents.
    if (e.time == 0) e.time = platform::tick_ms();
    {
        std::lock_guard<std::mutex> lock(impl_->m);
        // Only mouse kinds move the remembered pointer, which cursor_pos then reports.
        if (e.kind == InputEvent::Kind::MouseDown || e.kind == InputEvent::Kind::MouseMove ||
            e.kind == InputEvent::Kind::MouseUp)
            impl_->cursor = {e.x, e.y};
        impl_->pending.push_back(e);
    }
    impl_->cv.notify_all();
}

void HeadlessBackend::mouse_down(int x, int y) {
    // The fields are given in declaration order: kind, window, x, y, key, text. time stays 0 so
    // that inject stamps it.
    inject({InputEvent::Kind::MouseDown, 0, x, y, 0, {}});
}
void HeadlessBackend::mouse_move(int x, int y) {
    inject({InputEvent::Kind::MouseMove, 0, x, y, 0, {}});
}
void HeadlessBackend::mouse_up(int x, int y) {
    inject({InputEvent::Kind::MouseUp, 0, x, y, 0, {}});
}
void HeadlessBackend::key_down(uint32_t vk) {
    inject({InputEvent::Kind::KeyDown, 0, 0, 0, vk, {}});
}
void HeadlessBackend::key_up(uint32_t vk) {
    inject({InputEvent::Kind::KeyUp, 0, 0, 0, vk, {}});
}
void HeadlessBackend::character(uint32_t ch) {
    inject({InputEvent::Kind::Char, 0, 0, 0, ch, {}});
}

gfx::Bitmap HeadlessBackend::screen() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    gfx::Bitmap out(display_.w, display_.h);
    gfx::Canvas c(out);
    // Windows are composed in ascending id, so where they overlap a higher id is drawn over lower
    // ones.
    for (const auto& [id, w] : impl_->windows) {
        // An opaque, unkeyed window is copied as it is.
        if (w.alpha == 255 && !w.blackKey) {
            c.copy(w.rect.x, w.rect.y, w.shown, w.shown.rect());
            continue;
        }
        // A layered window: black pixels are left out, the others mixed in at its opacity.
        for (int y = 0; y < w.shown.height(); ++y)
            for (int x = 0; x < w.shown.width(); ++x) {
                const int dx = w.rect.x + x, dy = w.rect.y + y;
                if (dx < 0 || dy < 0 || dx >= out.width() || dy >= out.height()) continue;
                const uint32_t s = w.shown.pixel(x, y);
                // Only the three low colour bytes are tested, and the top byte is ignored.
                if (w.blackKey && (s & 0xFFFFFF) == 0) continue;
                const uint32_t d = out.pixel(dx, dy);
                uint32_t mixed = 0xFF000000u;
                // Each colour byte is mixed as (s*alpha + d*(255-alpha) + 127) / 255. For example,
                // s = 200, d = 0 and alpha = 128 give 25727 / 255 = 100. The top byte of the
                // result is always 0xFF.
                for (int shift = 0; shift < 24; shift += 8) {
                    const uint32_t sc = (s >> shift) & 0xFF, dc = (d >> shift) & 0xFF;
                    mixed |= ((sc * static_cast<uint32_t>(w.alpha) +
                               dc * (255u - static_cast<uint32_t>(w.alpha)) + 127) /
                              255)
                             << shift;
                }
                out.set_pixel(dx, dy, mixed);
            }
    }
    return out;
}

// The screen is composed first, so the PNG shows the same picture that screen returns.
bool HeadlessBackend::save_screen_png(const std::string& path) const {
    return gfx::save_png(screen(), path);
}

int HeadlessBackend::present_count() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->presents;
}

bool HeadlessBackend::cursor_visible() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->cursor_visible;
}

CursorShape HeadlessBackend::cursor_shape() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->shape;
}

std::unique_ptr<Backend> make_headless_backend(gfx::Size display) {
    return std::make_unique<HeadlessBackend>(display);
}

}  // namespace platform::gui
