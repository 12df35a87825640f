// HUDwnd: a small floating, top-most diagnostics window. A dark title bar with a close dot and
// optional title-bar items, a grey body in which a derived class draws its labels once
// (DrawLayout) and its changing values periodically (DrawValues), dragged by the title bar.
// The base of the UI editor and of machine control's monitor windows.
//
// States: constructed (closed) -> open (Create: window, fonts, timer) -> closed (Close) ->
// may be opened again. Threads: the user-interface thread, except Sample, which a derived
// class may call from a sampling thread of its own.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/gfx/bitmap.h"
#include "platform/gfx/canvas.h"
#include "platform/gfx/font.h"
#include "platform/gui/window.h"

// What a HUD window draws with: a canvas on its framebuffer.
using HUDdc = platform::gfx::Canvas;

inline constexpr int HUD_TITLE_HEIGHT = 15;
inline constexpr int HUD_TITLE_BAR = 20;  // presses above this line hit the title bar
inline constexpr int HUD_CLOSE_DOT = 19;  // presses within this square hit the close dot
inline constexpr int HUD_ITEMS = 16;
inline constexpr uint32_t HUD_TIMER_MS = 500;
inline constexpr int HUD_ALPHA = 240;  // constant opacity; black is the transparent colour

class HUDwnd : public platform::gui::Window {
  public:
    HUDwnd();
    ~HUDwnd() override;

    // Opens the window (nothing when open): x < 0 counts from the display's right edge,
    // y < 0 from its bottom edge.
    void Create(int x, int y, int width, int height, const char* title);
    bool IsOpen() const { return open; }

    virtual void Close();
    virtual void DrawValues(HUDdc* dc);
    virtual void Sample();
    virtual void DrawLayout(HUDdc* dc);
    virtual void OnClick(unsigned flags, platform::gfx::Point point);
    virtual void OnMenu(int item);
    // Where the title must end (x): windows with title-bar items end it before them, so a long
    // title is shortened rather than run under the items. dc has the title font selected.
    virtual int TitleRight(HUDdc* dc);

    // Copies the title text.
    void SetTitle(const char* text);
    // New size: window, client and title-bar rectangles and the off-screen bitmap; repaints.
    void Resize(int width, int height);
    // Draws a 32-bit bitmap with its per-pixel alpha at (x, y).
    static void DrawBitmap(HUDdc* dc, int x, int y, const platform::gfx::Bitmap& bitmap);
    // Draws the values now (as the timer does), when the window exists.
    void RefreshValues() { OnTimer(); }

    // Draws the whole window (frame, title, layout and values).
    void OnPaint();
    void OnTimer();
    int64_t handle_message(const platform::gui::Message& m) override;

    bool fullPaint = false;
    std::unique_ptr<platform::gfx::Font> titleFont;
    std::unique_ptr<platform::gfx::Font> smallFont;
    platform::gfx::Pen framePen{{0xC8, 0xC8, 0xC8}, 1, false};
    platform::gfx::Rgb brushes[2] = {{0x80, 0x80, 0x80}, {0xFF, 0xFF, 0xFF}};
    platform::gfx::Rect clientRect;
    platform::gfx::Rect titleRect;
    char title[64] = {};
    // Off-screen bitmap of the window's size for derived classes.
    std::unique_ptr<platform::gfx::Bitmap> memoryBitmap;
    struct Item {
        int16_t left = 0, right = 0;
    } items[HUD_ITEMS];
    int32_t itemCount = 0;
    int32_t width = 0, height = 0;
    uint32_t titleFormat = platform::gfx::text::kCenter;
    int32_t grabX = 0, grabY = 0;
    int32_t lastX = 0, lastY = 0;
    bool dragging = false;
    bool open = false;

  protected:
    void ReleaseObjects();
};
