// SDL2 backend: real top-level windows drawn through SDL's software window surface (no GL,
// so it works under Xvfb), SDL's event queue as the input source, a user event as the
// cross-thread wake-up. Video and events stay on the user-interface thread.
#include <SDL2/SDL.h>

#include <cstring>
#include <map>
#include <mutex>

#include "platform/gui/backend.h"
#include "platform/gui/message.h"
#include "platform/os/clock.h"

namespace platform::gui {
namespace {

// Maps SDL key codes to the virtual-key codes of message.h. Letters become upper-case 'A'..'Z'
// (SDLK_c gives 'C'), digits become '0'..'9', and F1..F12 become kF1 onward (SDLK_F4 gives kF4).
// Keys not listed give 0, which convert drops.
uint32_t to_vk(SDL_Keycode k) {
    if (k >= SDLK_a && k <= SDLK_z) return static_cast<uint32_t>('A' + (k - SDLK_a));
    if (k >= SDLK_0 && k <= SDLK_9) return static_cast<uint32_t>('0' + (k - SDLK_0));
    if (k >= SDLK_F1 && k <= SDLK_F12) return vk::kF1 + static_cast<uint32_t>(k - SDLK_F1);
    switch (k) {
        case SDLK_BACKSPACE:
            return vk::kBack;
        case SDLK_TAB:
            return vk::kTab;
        case SDLK_RETURN:
        case SDLK_KP_ENTER:
            return vk::kReturn;
        case SDLK_LSHIFT:
        case SDLK_RSHIFT:
            return vk::kShift;
        case SDLK_LCTRL:
        case SDLK_RCTRL:
            return vk::kControl;
        case SDLK_ESCAPE:
            return vk::kEscape;
        case SDLK_SPACE:
            return vk::kSpace;
        case SDLK_LEFT:
            return vk::kLeft;
        case SDLK_UP:
            return vk::kUp;
        case SDLK_RIGHT:
            return vk::kRight;
        case SDLK_DOWN:
            return vk::kDown;
        case SDLK_DELETE:
            return vk::kDelete;
        default:
            return 0;
    }
}

// Decodes one UTF-8 code point; advances i.
uint32_t next_cp(const char* s, size_t& i) {
    const auto c = static_cast<unsigned char>(s[i++]);
    if (c < 0x80) return c;
    // The lead byte gives the count of continuation bytes: 110xxxxx means one, 1110xxxx two and
    // 11110xxx three. Any other byte starts no sequence and is returned as its low six bits.
    int extra = (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 0;
    // The mask keeps the payload bits of the lead byte. The loop stops at a terminating NUL, so a
    // cut-off sequence ends at the string's end. For example, C3 A9 gives 0x03 and then (0x03 <<
    // 6) | 0x29 = 0xE9.
    uint32_t cp = c & (0x3F >> extra);
    while (extra-- > 0 && s[i]) cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
    return cp;
}

class SdlBackend : public Backend {
  public:
    // Registers the user event type that wake pushes. convert has no case for it, so poll consumes
    // it and drops it.
    SdlBackend() { wake_event_ = SDL_RegisterEvents(1); }
    ~SdlBackend() override {
        // Windows and cached cursors are released before SDL_Quit shuts SDL down.
        for (auto& [id, w] : windows_) SDL_DestroyWindow(w);
        for (auto* c : cursors_)
            if (c) SDL_FreeCursor(c);
        SDL_Quit();  // also ends SDL's own helpers (its D-Bus connection)
    }
    const char* name() const override { return "sdl"; }

    bool open_window(uint32_t id, const gfx::Rect& r, const std::string& title, bool captioned) override {
        Uint32 flags = SDL_WINDOW_SHOWN;
        if (!captioned) flags |= SDL_WINDOW_BORDERLESS;
        SDL_Window* w = SDL_CreateWindow(title.c_str(), r.x, r.y, r.w, r.h, flags);
        if (!w) return false;
        windows_[id] = w;
        // Text input must be on for SDL to send SDL_TEXTINPUT, which convert turns into Char
        // events.
        SDL_StartTextInput();
        return true;
    }
    void close_window(uint32_t id) override {
        auto it = windows_.find(id);
        if (it == windows_.end()) return;
        SDL_DestroyWindow(it->second);
        windows_.erase(it);
    }
    void move_window(uint32_t id, const gfx::Rect& r) override {
        auto it = windows_.find(id);
        if (it == windows_.end()) return;
        SDL_SetWindowPosition(it->second, r.x, r.y);
        SDL_SetWindowSize(it->second, r.w, r.h);
    }
    void set_layered(uint32_t id, int alpha, bool) override {
        auto it = windows_.find(id);
        if (it == windows_.end()) return;
        // Needs a compositing window manager; without one the window stays opaque. The
        // see-through colour is not available for plain SDL windows.
        SDL_SetWindowOpacity(it->second, static_cast<float>(alpha) / 255.0f);
    }
    void present(uint32_t id, const gfx::Bitmap& fb, const gfx::Rect& rect) override {
        auto it = windows_.find(id);
        if (it == windows_.end()) return;
        SDL_Surface* s = SDL_GetWindowSurface(it->second);
        if (!s) return;
        // Clipped to both the window surface and the framebuffer, since their sizes may differ.
        gfx::Rect r = rect.intersect({0, 0, std::min(s->w, fb.width()), std::min(s->h, fb.height())});
        if (r.empty()) return;
        SDL_LockSurface(s);
        const uint8_t* src = fb.bits() + (static_cast<size_t>(r.y) * fb.width() + r.x) * 4;
        auto* dst = static_cast<uint8_t*>(s->pixels) + static_cast<size_t>(r.y) * s->pitch +
                    static_cast<size_t>(r.x) * s->format->BytesPerPixel;
        // SDL converts the framebuffer's 32-bit pixels, read as ARGB8888, into the window
        // surface's own format. Only rect is copied and then shown.
        SDL_ConvertPixels(r.w, r.h, SDL_PIXELFORMAT_ARGB8888, src, fb.stride(), s->format->format, dst,
                          s->pitch);
        SDL_UnlockSurface(s);
        SDL_Rect sr{r.x, r.y, r.w, r.h};
        SDL_UpdateWindowSurfaceRects(it->second, &sr, 1);
    }
    // A null event pointer makes SDL wait without removing the event, so the input stays queued
    // for poll.
    void wait(uint64_t timeout_ms) override { SDL_WaitEventTimeout(nullptr, static_cast<int>(timeout_ms)); }
    void poll(std::vector<InputEvent>& out) override {
        SDL_Event e;
        // Every event converted in this poll gets the same time stamp, taken after the queue is
        // drained.
        const size_t first = out.size();
        while (SDL_PollEvent(&e)) convert(e, out);
        const uint64_t now = platform::tick_ms();
        for (size_t i = first; i < out.size(); ++i) out[i].time = now;
    }
    void wake() override {
        SDL_Event e;
        std::memset(&e, 0, sizeof e);
        e.type = wake_event_;
        SDL_PushEvent(&e);
    }
    void set_cursor(bool visible, CursorShape shape) override {
        // Visibility is set before the shape check, so CursorShape::None still shows or hides the
        // pointer and keeps the current shape.
        SDL_ShowCursor(visible ? SDL_ENABLE : SDL_DISABLE);
        static const SDL_SystemCursor ids[] = {SDL_SYSTEM_CURSOR_ARROW,    SDL_SYSTEM_CURSOR_SIZENS,
                                               SDL_SYSTEM_CURSOR_SIZEWE,   SDL_SYSTEM_CURSOR_SIZENWSE,
                                               SDL_SYSTEM_CURSOR_SIZENESW, SDL_SYSTEM_CURSOR_SIZEALL};
        const auto i = static_cast<size_t>(shape);
        if (i >= 6) return;
        // System cursors are created on first use and stay cached in cursors_ until the
        // destructor.
        if (!cursors_[i]) cursors_[i] = SDL_CreateSystemCursor(ids[i]);
        if (cursors_[i]) SDL_SetCursor(cursors_[i]);
    }
    gfx::Size display_size() override {
        SDL_DisplayMode m;
        // If the display mode cannot be read, a 1920x1080 display is assumed.
        if (SDL_GetCurrentDisplayMode(0, &m) != 0) return {1920, 1080};
        return {m.w, m.h};
    }
    bool has_touch() override { return SDL_GetNumTouchDevices() > 0; }
    gfx::Point cursor_pos() override {
        int x = 0, y = 0;
        SDL_GetGlobalMouseState(&x, &y);
        return {x, y};
    }

  private:
    // Maps an SDL window id to ours. An unknown window falls back to the lowest of our ids, and to
    // 0 when no window is open.
    uint32_t our_id(Uint32 sdl_id) {
        SDL_Window* w = SDL_GetWindowFromID(sdl_id);
        for (auto& [id, win] : windows_)
            if (win == w) return id;
        return windows_.empty() ? 0 : windows_.begin()->first;
    }
    // SDL gives window-relative mouse coordinates; the window system wants screen ones for
    // window 0, so events name their window.
    void convert(const SDL_Event& e, std::vector<InputEvent>& out) {
        InputEvent ie;
        switch (e.type) {
            case SDL_MOUSEBUTTONDOWN:
            case SDL_MOUSEBUTTONUP:
                // Other buttons produce no event.
                if (e.button.button != SDL_BUTTON_LEFT) return;
                ie.kind =
                    e.type == SDL_MOUSEBUTTONDOWN ? InputEvent::Kind::MouseDown : InputEvent::Kind::MouseUp;
                ie.window = our_id(e.button.windowID);
                // x and y are relative to the window named by ie.window.
                ie.x = e.button.x;
                ie.y = e.button.y;
                break;
            case SDL_MOUSEMOTION:
                ie.kind = InputEvent::Kind::MouseMove;
                ie.window = our_id(e.motion.windowID);
                ie.x = e.motion.x;
                ie.y = e.motion.y;
                break;
            case SDL_KEYDOWN:
            case SDL_KEYUP: {
                ie.kind = e.type == SDL_KEYDOWN ? InputEvent::Kind::KeyDown : InputEvent::Kind::KeyUp;
                ie.key = to_vk(e.key.keysym.sym);
                // Keys that to_vk does not know produce no event.
                if (!ie.key) return;
                out.push_back(ie);
                // Keys that produce control characters also arrive as characters.
                if (e.type == SDL_KEYDOWN && (ie.key == vk::kBack || ie.key == vk::kReturn ||
                                              ie.key == vk::kEscape || ie.key == vk::kTab)) {
                    // These four virtual-key codes equal the control characters their keys type,
                    // so the code also serves as the character.
                    InputEvent c;
                    c.kind = InputEvent::Kind::Char;
                    c.key = ie.key;
                    out.push_back(c);
                }
                return;
            }
            case SDL_TEXTINPUT: {
                size_t i = 0;
                // A text event may carry several characters, and each code point becomes its own
                // Char event.
                while (e.text.text[i]) {
                    InputEvent c;
                    c.kind = InputEvent::Kind::Char;
                    c.key = next_cp(e.text.text, i);
                    out.push_back(c);
                }
                return;
            }
            case SDL_QUIT:
                // Quitting the application maps to Close for window 0.
                ie.kind = InputEvent::Kind::Close;
                break;
            case SDL_WINDOWEVENT:
                if (e.window.event != SDL_WINDOWEVENT_CLOSE) return;
                ie.kind = InputEvent::Kind::Close;
                ie.window = our_id(e.window.windowID);
                break;
            case SDL_DROPFILE:
                ie.kind = InputEvent::Kind::DropFile;
                ie.window = our_id(e.drop.windowID);
                if (e.drop.file) {
                    ie.text = e.drop.file;
                    // SDL hands over ownership of the dropped path, so it is freed once it has
                    // been copied.
                    SDL_free(e.drop.file);
                }
                break;
            default:
                return;
        }
        out.push_back(ie);
    }

    std::map<uint32_t, SDL_Window*> windows_;
    // Indexed by CursorShape, Arrow through SizeAll, and null until first use.
    SDL_Cursor* cursors_[6] = {};
    Uint32 wake_event_ = 0;
};

}  // namespace

std::unique_ptr<Backend> make_sdl_backend() {
    // Hints must be set before the video subsystem starts. Turning acceleration off keeps the
    // software window surface, and not bypassing the compositor keeps window opacity possible.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    // If SDL cannot start video and events, null is returned and no backend is made.
    if (SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) return nullptr;
    return std::make_unique<SdlBackend>();
}

}  // namespace platform::gui
