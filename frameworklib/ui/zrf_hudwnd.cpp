/*
 * Runs a small top-most diagnostics window. Create sizes and places the window, makes it layered,
 * builds its fonts, starts the timer and paints once. OnPaint redraws the frame and title, then
 * calls DrawLayout and DrawValues with fullPaint true; OnTimer calls only DrawValues, with
 * fullPaint false. handle_message passes paint and timer messages on and handles left presses: the
 * close dot, title-bar items, dragging the window, or else OnClick. The open flag gates every
 * repaint and any repeated Create or Close, and ReleaseObjects frees the fonts and the off-screen
 * bitmap on Close and in the destructor.
 */
#include "frameworklib/ui/zrf_hudwnd.h"

#include <algorithm>
#include <cstdio>

#include "frameworklib/system/zrf_sys.h"
#include "frameworklib/ui/zrf_panel.h"

namespace gui = platform::gui;
namespace gfx = platform::gfx;

namespace {
// Id of the single periodic timer that Create starts and that the kTimer message answers with
// OnTimer.
constexpr int kTimerId = 1;
const gfx::Rgb kTitleColour{0x28, 0x28, 0x28};
const gfx::Rgb kBodyColour{0x80, 0x80, 0x80};
const gfx::Rgb kWhite{0xFF, 0xFF, 0xFF};
}  // namespace

HUDwnd::HUDwnd() = default;

// Frees the fonts and bitmap, then destroys the window whether or not Close already ran.
HUDwnd::~HUDwnd() {
    ReleaseObjects();
    destroy();
}

void HUDwnd::ReleaseObjects() {
    titleFont.reset();
    smallFont.reset();
    memoryBitmap.reset();
}

void HUDwnd::Create(int x, int y, int w, int h, const char* text) {
    // A second Create while open changes nothing, neither the size nor the title.
    if (open) return;
    height = h;
    width = w;
    // The title is cut to 63 characters plus the terminator; a null text gives an empty title.
    std::snprintf(title, sizeof title, "%s", text ? text : "");
    const gfx::Size display = gui::System::display_size();
    // Negative coordinates count from the far edge: on a 1280-pixel display, width 300 and x = -10
    // give x = -10 + 980 = 970, ten pixels in from the right.
    if (x < 0) x += display.w - width;
    if (y < 0) y += display.h - height;
    // Embedded machines always put the window at (5, 5), overriding any position worked out above.
    if (ZRFsys::EmbeddedMachine()) x = y = 5;
    // If creation fails the window stays closed, with no fonts, timer or bitmap.
    if (!create(nullptr, {x, y, width, height}, "HUD Debug", gui::style::kTopMost)) return;
    set_layered(HUD_ALPHA, true);
    titleFont = std::make_unique<gfx::Font>(gfx::FontDesc{"Arial", 14, 0, 700});
    smallFont = std::make_unique<gfx::Font>(gfx::FontDesc{"Arial", 10, 0, 700});
    clientRect = {0, 0, width, height};
    titleRect = {0, 0, width, HUD_TITLE_HEIGHT};
    // open must be set before OnPaint runs, because OnPaint returns at once while the window is
    // not open.
    open = true;
    set_timer(kTimerId, HUD_TIMER_MS);
    // The keyboard keeps going to the panel.
    if (thePanel && thePanel->exists()) thePanel->set_focus();
    // The off-screen bitmap exists before the first OnPaint, so DrawLayout and DrawValues may use
    // it.
    memoryBitmap = std::make_unique<gfx::Bitmap>(width, height);
    OnPaint();
}

void HUDwnd::Close() {
    // Clearing dragging keeps a later mouse move from moving a window that was opened again; the
    // fonts and bitmap are freed, and Create may run again.
    if (!open) return;
    destroy();
    open = false;
    dragging = false;
    ReleaseObjects();
}

void HUDwnd::SetTitle(const char* text) {
    std::snprintf(title, sizeof title, "%s", text ? text : "");
}

void HUDwnd::Resize(int w, int h) {
    // The stored rectangles change even while closed; the window, bitmap and repaint change only
    // when it is open. The current position is kept.
    width = w;
    height = h;
    clientRect = {0, 0, width, height};
    titleRect = {0, 0, width, HUD_TITLE_HEIGHT};
    if (!open || !exists()) return;
    const gfx::Rect at = rect();
    move({at.x, at.y, width, height});
    memoryBitmap = std::make_unique<gfx::Bitmap>(width, height);
    OnPaint();
}

void HUDwnd::DrawBitmap(HUDdc* dc, int x, int y, const gfx::Bitmap& bitmap) {
    // The whole source is blended 1:1 at full constant opacity.
    dc->blend({x, y, bitmap.width(), bitmap.height()}, bitmap, {0, 0, bitmap.width(), bitmap.height()}, 255, true);
}

void HUDwnd::DrawValues(HUDdc*) {}
void HUDwnd::Sample() {}
void HUDwnd::DrawLayout(HUDdc*) {}
void HUDwnd::OnClick(unsigned, gfx::Point) {}
void HUDwnd::OnMenu(int) {}
int HUDwnd::TitleRight(HUDdc*) {
    // The 20 pixels kept here match the title's 20-pixel left inset in OnPaint, so a centred title
    // stays centred on the window.
    return clientRect.right() - 20;
}

void HUDwnd::OnPaint() {
    if (!open || !exists()) return;
    auto dc = window_canvas();
    const gfx::Pen bodyPen{kBodyColour, 1, false};
    const gfx::Pen titlePen{kTitleColour, 1, false};
    dc->fill(clientRect, {0, 0, 0});  // the corners outside the rounded frame stay see-through
    dc->round_rect(clientRect, 15, 15, &bodyPen, &kBodyColour);
    dc->round_rect(titleRect, 15, 15, &titlePen, &kTitleColour);
    // Squares off the lower rounded corners of the title bar, from y 8 to 16, where it meets the
    // body.
    dc->fill({0, 8, width, 8}, kTitleColour);
    // Close dot, inside the 19-pixel square that handle_message tests for presses.
    dc->ellipse({5, 2, 11, 11}, &framePen, &brushes[1]);
    dc->set_font(titleFont.get());
    dc->set_text_colour(kWhite);
    dc->set_text_background(false);
    // max(0) keeps the title width from going negative when TitleRight returns less than 20.
    gfx::Rect t{20, 1, std::max(0, TitleRight(dc.get()) - 20), 19};
    dc->draw_text(title, t, titleFormat | gfx::text::kSingleLine | gfx::text::kEndEllipsis);
    // An opaque body-coloured text background lets each value that DrawValues draws cover the one
    // drawn before it.
    dc->set_text_background(true, kBodyColour);
    // Tells DrawValues that the whole window was just redrawn.
    fullPaint = true;
    DrawLayout(dc.get());
    DrawValues(dc.get());
    flush(clientRect);
}

void HUDwnd::OnTimer() {
    if (!open || !exists()) return;
    auto dc = window_canvas();
    dc->set_font(titleFont.get());
    dc->set_text_colour(kWhite);
    dc->set_text_background(true, kBodyColour);
    // The frame is not redrawn here, so with fullPaint false a derived class repaints only its
    // values.
    fullPaint = false;
    DrawValues(dc.get());
    flush(clientRect);
}

int64_t HUDwnd::handle_message(const gui::Message& m) {
    const int x = gui::point_param_x(m.lparam), y = gui::point_param_y(m.lparam);
    switch (m.id) {
        case gui::msg::kPaint:
            OnPaint();
            return 0;
        case gui::msg::kTimer:
            OnTimer();
            return 0;
        case gui::msg::kLButtonDown:
            // A press with both x and y at most 19 hits the close dot.
            if (x <= HUD_CLOSE_DOT && y <= HUD_CLOSE_DOT) {
                Close();
            } else if (y < HUD_TITLE_BAR) {
                // Items are tested up to itemCount, capped at HUD_ITEMS. The index is reversed for
                // OnMenu: with 3 items, a hit on items[0] calls OnMenu(2).
                for (int i = 0; i < itemCount && i < HUD_ITEMS; ++i)
                    if (items[i].left <= x && x <= items[i].right) {
                        OnMenu(itemCount - 1 - i);
                        return 0;
                    }
                // Keeps the grab offset within the window and takes capture, so moves outside the
                // window still arrive.
                grabX = x;
                grabY = y;
                const gfx::Rect s = screen_rect();
                lastX = s.x + x;
                lastY = s.y + y;
                dragging = true;
                set_capture();
            } else {
                OnClick(static_cast<unsigned>(m.wparam), {x, y});
            }
            return 0;
        case gui::msg::kMouseMove:
            if (dragging) {
                const gfx::Rect s = screen_rect();
                const int sx = s.x + x, sy = s.y + y;
                // New origin = pointer on screen minus grab offset: grabbed at (40, 5) with the
                // pointer at (500, 300) on screen, the window moves to (460, 295).
                move({sx - grabX, sy - grabY, clientRect.w, clientRect.h});
                lastX = sx;
                lastY = sy;
            }
            return 0;
        case gui::msg::kLButtonUp:
            // Capture is released only when a drag took it.
            if (dragging) release_capture();
            dragging = false;
            return 0;
        default:
            return 0;
    }
}
