// Drawing onto a Bitmap through cairo: copies, scaled copies, alpha blends, fills, clip
// regions, text and simple shapes. A canvas may have an origin (a child window's place on
// its top-level framebuffer) and a base clip it can never draw outside of.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/gfx/bitmap.h"
#include "platform/gfx/font.h"
#include "platform/gfx/region.h"

namespace platform::gfx {

// Text format bits (the values the framework stores in its widget flags and format words).
namespace text {
inline constexpr unsigned kTop = 0x0;
inline constexpr unsigned kLeft = 0x0;
inline constexpr unsigned kCenter = 0x1;
inline constexpr unsigned kRight = 0x2;
inline constexpr unsigned kVCenter = 0x4;
inline constexpr unsigned kBottom = 0x8;
inline constexpr unsigned kWordBreak = 0x10;
inline constexpr unsigned kSingleLine = 0x20;
inline constexpr unsigned kNoClip = 0x100;
inline constexpr unsigned kCalcRect = 0x400;
inline constexpr unsigned kEndEllipsis = 0x8000;
}  // namespace text

// One line of text as a canvas drew it, in target pixels: the text as shown (after any
// ellipsis), the box its glyphs' ink covers, and whether all of that ink shows (inside the
// text's rectangle unless drawn unclipped, inside the clip and inside the target).
struct DrawnText {
    std::string text;
    Rect ink;
    bool whole = true;
    const Bitmap* target = nullptr;
    int size = 0;  // the font's line height in pixels (0: no font set)
};
// Observer of every drawn line, for checks of text placement; an empty function stops it.
// Set it only while no other thread draws.
void set_text_observer(std::function<void(const DrawnText&)> observer);

struct Pen {
    Rgb colour;
    int width = 1;
    bool dashed = false;
};

class Canvas {
  public:
    // Draws on target; origin is added to every coordinate; base_clip (in target pixels,
    // empty = the whole target) limits every operation.
    explicit Canvas(Bitmap& target, Point origin = {}, const Region* base_clip = nullptr);
    ~Canvas();
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    Bitmap& target() { return target_; }

    // Clip in canvas coordinates; null removes it (the base clip stays).
    void set_clip(const Region* clip);

    // Opaque copy of src's rectangle to (dst_x, dst_y).
    void copy(int dst_x, int dst_y, const Bitmap& src, const Rect& src_rect);
    // Scaled opaque copy; smooth picks a filtering scale (the halftone stretch) over nearest.
    void stretch_copy(const Rect& dst, const Bitmap& src, const Rect& src_rect, bool smooth);
    // Premultiplied OVER of src's rectangle scaled to dst, with a constant alpha (0-255) and
    // optionally the bitmap's own alpha (without it the source counts as opaque).
    void blend(const Rect& dst, const Bitmap& src, const Rect& src_rect, int const_alpha, bool pixel_alpha);

    void fill(const Rect& r, Rgb c);
    void fill_alpha(const Rect& r, Rgb c, int alpha);
    void frame_rect(const Rect& r, Rgb c);
    void round_rect(const Rect& r, int rx, int ry, const Pen* pen, const Rgb* brush);
    void ellipse(const Rect& r, const Pen* pen, const Rgb* brush);
    void line(int x0, int y0, int x1, int y1, const Pen& pen);

    // Text in UTF-8. Returns the height of the drawn text (what DrawText answers); with
    // text::kCalcRect nothing is drawn and rect receives the measured block.
    int draw_text(std::string_view utf8, Rect& rect, unsigned format);
    Size measure_text(std::string_view utf8);
    void set_font(const Font* font) { font_ = font; }
    const Font* font() const { return font_; }
    void set_text_colour(Rgb c) { text_colour_ = c; }
    Rgb text_colour() const { return text_colour_; }
    // Opaque text background (false = transparent, the default).
    void set_text_background(bool opaque, Rgb c = {}) {
        opaque_bg_ = opaque;
        bg_colour_ = c;
    }

    struct Impl;

  private:
    Bitmap& target_;
    Point origin_;
    const Font* font_ = nullptr;
    Rgb text_colour_;
    bool opaque_bg_ = false;
    Rgb bg_colour_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::gfx
