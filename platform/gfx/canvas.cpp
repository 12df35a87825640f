/*
 * Renders onto a Bitmap by wrapping its bytes in a cairo ARGB32 surface that lives as long as the
 * canvas, so drawing writes straight into the bitmap. Each cairo call saves the state, applies the
 * base clip and the user clip, adds the canvas origin to its coordinates, draws and restores, so
 * no clip, transform or operator carries into the next call. Unclipped copies between two
 * different bitmaps skip cairo and copy rows. Text is split, wrapped or ellipsized per line with
 * the font's scaled cairo font, and each drawn line can be reported to one process-wide observer.
 */
#include "platform/gfx/canvas.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "platform/gfx/font_impl.h"

namespace platform::gfx {

struct Canvas::Impl {
    cairo_surface_t* surface = nullptr;
    cairo_t* cr = nullptr;
    bool has_base = false;
    Region base;  // target pixels
    bool has_clip = false;
    Region clip;  // target pixels (origin applied)
    ~Impl() {
        if (cr) cairo_destroy(cr);
        if (surface) cairo_surface_destroy(surface);
    }
    // Applies base clip and user clip; caller has done cairo_save.
    void apply_clip() {
        // Base clip first, then the user clip; cairo intersects successive clips, so drawing lands
        // only where both allow.
        if (has_base) clip_to(base);
        if (has_clip) clip_to(clip);
    }
    void clip_to(const Region& r) {
        // Clears any pending path so only the region's rectangles form the clip; an empty region
        // clips everything away.
        cairo_new_path(cr);
        for (const Rect& rc : r.rects()) cairo_rectangle(cr, rc.x, rc.y, rc.w, rc.h);
        cairo_clip(cr);
    }
    bool clipped() const { return has_base || has_clip; }
};

namespace {

// A cairo surface viewing a bitmap; opaque views ignore the alpha bytes.
cairo_surface_t* view(const Bitmap& b, bool opaque) {
    // The surface borrows the bitmap's bytes; the canvas's own view lasts as long as the canvas,
    // so the target must not be reallocated meanwhile. RGB24 makes cairo treat every pixel as
    // opaque.
    return cairo_image_surface_create_for_data(const_cast<uint8_t*>(b.bits()),
                                               opaque ? CAIRO_FORMAT_RGB24 : CAIRO_FORMAT_ARGB32, b.width(),
                                               b.height(), b.stride());
}

void set_rgb(cairo_t* cr, Rgb c) {
    cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0);
}

// UTF-8 split into lines at '\n' (a '\r' before it is dropped).
std::vector<std::string> split_lines(std::string_view s) {
    // An empty string gives one empty line and a trailing '\n' a final empty one: "a\r\nb\n"
    // becomes "a", "b", "".
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t nl = s.find('\n', start);
        std::string line(s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(std::move(line));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

}  // namespace

Canvas::Canvas(Bitmap& target, Point origin, const Region* base_clip)
    : target_(target), origin_(origin), impl_(std::make_unique<Impl>()) {
    // An empty target gets a private 1x1 surface so the context always exists; shapes and lines,
    // which do not test for an empty target, draw into that pixel.
    if (!target.empty()) {
        impl_->surface = view(target, false);
    } else {
        impl_->surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    }
    impl_->cr = cairo_create(impl_->surface);
    if (base_clip) {
        impl_->has_base = true;
        impl_->base = *base_clip;
    }
}

Canvas::~Canvas() {
    // Pushes pending cairo drawing into the bitmap bytes; Impl's destructor then frees the context
    // and surface.
    if (impl_->surface) cairo_surface_flush(impl_->surface);
}

void Canvas::set_clip(const Region* clip) {
    // The origin is added once here, so later calls apply the user clip in target pixels as is,
    // like the base clip.
    impl_->has_clip = clip != nullptr;
    if (clip) {
        impl_->clip = *clip;
        impl_->clip.translate(origin_.x, origin_.y);
    }
}

void Canvas::copy(int dst_x, int dst_y, const Bitmap& src, const Rect& src_rect) {
    if (src.empty() || target_.empty()) return;
    Rect s = src_rect.intersect(src.rect());
    if (s.empty()) return;
    // A source rectangle cut on its left moves the destination by the cut: dst_x 10, origin x 100
    // and src_rect.x -5 give s.x 0 and dx 115.
    int dx = dst_x + origin_.x + (s.x - src_rect.x);
    int dy = dst_y + origin_.y + (s.y - src_rect.y);
    // A bitmap copied onto itself goes through cairo, since memcpy must not see overlapping bytes.
    if (!impl_->clipped() && &src != &target_) {
        // Plain row copies: exact and fast for the layer and present paths.
        Rect d = Rect{dx, dy, s.w, s.h}.intersect(target_.rect());
        if (d.empty()) return;
        const int sx = s.x + (d.x - dx), sy = s.y + (d.y - dy);
        for (int row = 0; row < d.h; ++row)
            std::memcpy(target_.bits() + (static_cast<size_t>(d.y + row) * target_.width() + d.x) * 4,
                        src.bits() + (static_cast<size_t>(sy + row) * src.width() + sx) * 4,
                        static_cast<size_t>(d.w) * 4);
        return;
    }
    cairo_t* cr = impl_->cr;
    cairo_surface_t* ss = view(src, false);
    cairo_save(cr);
    impl_->apply_clip();
    // SOURCE replaces destination pixels, alpha included, matching the plain row copy.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    // The offset lines source pixel (s.x, s.y) up with (dx, dy).
    cairo_set_source_surface(cr, ss, dx - s.x, dy - s.y);
    cairo_rectangle(cr, dx, dy, s.w, s.h);
    cairo_fill(cr);
    cairo_restore(cr);
    cairo_surface_destroy(ss);
}

void Canvas::stretch_copy(const Rect& dst, const Bitmap& src, const Rect& sr, bool smooth) {
    if (src.empty() || dst.empty() || sr.empty() || target_.empty()) return;
    // Equal sizes are a plain copy, which may take the exact row path.
    if (dst.w == sr.w && dst.h == sr.h) {
        copy(dst.x, dst.y, src, sr);
        return;
    }
    cairo_t* cr = impl_->cr;
    cairo_surface_t* ss = view(src, false);
    cairo_save(cr);
    impl_->apply_clip();
    cairo_rectangle(cr, dst.x + origin_.x, dst.y + origin_.y, dst.w, dst.h);
    cairo_clip(cr);
    cairo_translate(cr, dst.x + origin_.x, dst.y + origin_.y);
    // Maps sr's size onto dst: sr 100 wide into dst 50 halves every x; the source offset -sr.x is
    // then in source pixels.
    cairo_scale(cr, static_cast<double>(dst.w) / sr.w, static_cast<double>(dst.h) / sr.h);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, ss, -sr.x, -sr.y);
    cairo_pattern_t* p = cairo_get_source(cr);
    cairo_pattern_set_filter(p, smooth ? CAIRO_FILTER_GOOD : CAIRO_FILTER_NEAREST);
    // PAD repeats the source's edge pixels so filtered borders do not fade toward transparent.
    cairo_pattern_set_extend(p, CAIRO_EXTEND_PAD);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_destroy(ss);
}

void Canvas::blend(const Rect& dst, const Bitmap& src, const Rect& sr, int const_alpha, bool pixel_alpha) {
    if (src.empty() || dst.empty() || sr.empty() || target_.empty()) return;
    // A negative alpha counts as 255, above 255 is clamped, and 0 draws nothing.
    if (const_alpha < 0) const_alpha = 255;
    if (const_alpha > 255) const_alpha = 255;
    if (const_alpha == 0) return;
    cairo_t* cr = impl_->cr;
    // A sub-surface keeps scaled edges from sampling pixels outside the source rectangle.
    cairo_surface_t* whole = view(src, !pixel_alpha);
    cairo_surface_t* ss = cairo_surface_create_for_rectangle(whole, sr.x, sr.y, sr.w, sr.h);
    cairo_save(cr);
    impl_->apply_clip();
    cairo_rectangle(cr, dst.x + origin_.x, dst.y + origin_.y, dst.w, dst.h);
    cairo_clip(cr);
    cairo_translate(cr, dst.x + origin_.x, dst.y + origin_.y);
    const bool scaled = dst.w != sr.w || dst.h != sr.h;
    if (scaled) cairo_scale(cr, static_cast<double>(dst.w) / sr.w, static_cast<double>(dst.h) / sr.h);
    cairo_set_source_surface(cr, ss, 0, 0);
    cairo_pattern_t* p = cairo_get_source(cr);
    // Unscaled blends sample nearest pixels and stay exact; scaled ones filter.
    cairo_pattern_set_filter(p, scaled ? CAIRO_FILTER_GOOD : CAIRO_FILTER_NEAREST);
    cairo_pattern_set_extend(p, CAIRO_EXTEND_PAD);
    // The operator stays cairo's default OVER, so the premultiplied source composites over the
    // target.
    if (const_alpha == 255)
        cairo_paint(cr);
    else
        cairo_paint_with_alpha(cr, const_alpha / 255.0);
    cairo_restore(cr);
    cairo_surface_destroy(ss);
    cairo_surface_destroy(whole);
}

void Canvas::fill(const Rect& r, Rgb c) {
    if (r.empty() || target_.empty()) return;
    cairo_t* cr = impl_->cr;
    cairo_save(cr);
    impl_->apply_clip();
    set_rgb(cr, c);
    // SOURCE writes the colour fully opaque, replacing the pixels' alpha.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_rectangle(cr, r.x + origin_.x, r.y + origin_.y, r.w, r.h);
    cairo_fill(cr);
    cairo_restore(cr);
}

void Canvas::fill_alpha(const Rect& r, Rgb c, int alpha) {
    if (r.empty() || target_.empty() || alpha <= 0) return;
    cairo_t* cr = impl_->cr;
    cairo_save(cr);
    impl_->apply_clip();
    // The rectangle becomes a clip that paint fills, blending OVER at alpha/255; alpha above 255
    // counts as 255.
    cairo_rectangle(cr, r.x + origin_.x, r.y + origin_.y, r.w, r.h);
    cairo_clip(cr);
    set_rgb(cr, c);
    cairo_paint_with_alpha(cr, std::min(alpha, 255) / 255.0);
    cairo_restore(cr);
}

void Canvas::frame_rect(const Rect& r, Rgb c) {
    // Four one-pixel fills on the inner edges: a {0,0,4,3} frame fills rows 0 and 2 and columns 0
    // and 3.
    if (r.empty()) return;
    fill({r.x, r.y, r.w, 1}, c);
    fill({r.x, r.bottom() - 1, r.w, 1}, c);
    fill({r.x, r.y, 1, r.h}, c);
    fill({r.right() - 1, r.y, 1, r.h}, c);
}

namespace {
void stroke_fill(cairo_t* cr, const Pen* pen, const Rgb* brush) {
    // The fill goes first so the outline is stroked on top; the preserve calls keep the path, and
    // the final new_path drops it.
    if (brush) {
        set_rgb(cr, *brush);
        cairo_fill_preserve(cr);
    }
    if (pen) {
        set_rgb(cr, pen->colour);
        cairo_set_line_width(cr, pen->width);
        if (pen->dashed) {
            // Dash lengths 6 on, 3 off, 2 on, 3 off; the caller's cairo_restore removes the dash
            // again.
            const double d[] = {6, 3, 2, 3};
            cairo_set_dash(cr, d, 4, 0);
        }
        cairo_stroke_preserve(cr);
    }
    cairo_new_path(cr);
}
}  // namespace

void Canvas::round_rect(const Rect& r, int rx, int ry, const Pen* pen, const Rgb* brush) {
    if (r.empty()) return;
    cairo_t* cr = impl_->cr;
    cairo_save(cr);
    impl_->apply_clip();
    // The half-pixel shift and one-pixel smaller size put a 1-pixel outline on pixel centres
    // inside r.
    const double x = r.x + origin_.x + 0.5, y = r.y + origin_.y + 0.5, w = r.w - 1, h = r.h - 1;
    // rx and ry are corner diameters, halved to radii and capped at half the box.
    const double ax = std::min(rx / 2.0, w / 2), ay = std::min(ry / 2.0, h / 2);
    cairo_new_path(cr);
    cairo_save(cr);
    cairo_translate(cr, x, y);
    if (ax > 0 && ay > 0) {
        // Scaling by the radii makes each corner a unit-circle arc; W and H are the box in radius
        // units, so w 20 with ax 5 gives W 4 and arc centres at x 1 and 3.
        cairo_scale(cr, ax, ay);
        const double W = w / ax, H = h / ay;
        cairo_arc(cr, W - 1, 1, 1, -M_PI / 2, 0);
        cairo_arc(cr, W - 1, H - 1, 1, 0, M_PI / 2);
        cairo_arc(cr, 1, H - 1, 1, M_PI / 2, M_PI);
        cairo_arc(cr, 1, 1, 1, M_PI, 3 * M_PI / 2);
        cairo_close_path(cr);
    } else {
        cairo_rectangle(cr, 0, 0, w, h);
    }
    // The scale is dropped before stroking so the pen width is not scaled by the radii.
    cairo_restore(cr);
    stroke_fill(cr, pen, brush);
    cairo_restore(cr);
}

void Canvas::ellipse(const Rect& r, const Pen* pen, const Rgb* brush) {
    if (r.empty()) return;
    cairo_t* cr = impl_->cr;
    cairo_save(cr);
    impl_->apply_clip();
    cairo_new_path(cr);
    cairo_save(cr);
    // The unit circle is scaled to the half-sizes, and the scale is restored before stroking so
    // the pen keeps its width.
    cairo_translate(cr, r.x + origin_.x + r.w / 2.0, r.y + origin_.y + r.h / 2.0);
    cairo_scale(cr, r.w / 2.0, r.h / 2.0);
    cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
    cairo_restore(cr);
    stroke_fill(cr, pen, brush);
    cairo_restore(cr);
}

void Canvas::line(int x0, int y0, int x1, int y1, const Pen& pen) {
    cairo_t* cr = impl_->cr;
    cairo_save(cr);
    impl_->apply_clip();
    // Odd widths shift half a pixel so a 1-pixel horizontal or vertical line covers one pixel row
    // fully instead of two at half strength.
    const double off = (pen.width % 2) ? 0.5 : 0.0;
    cairo_move_to(cr, x0 + origin_.x + off, y0 + origin_.y + off);
    cairo_line_to(cr, x1 + origin_.x + off, y1 + origin_.y + off);
    stroke_fill(cr, &pen, nullptr);
    cairo_restore(cr);
}

namespace {

std::function<void(const DrawnText&)>& TextObserver() {
    static std::function<void(const DrawnText&)> observer;
    return observer;
}

// Pixels of r that a region covers (its rectangles do not overlap).
long long Covered(const Region& region, const Rect& r) {
    // The sum equals the covered area only because the region's rectangles do not overlap.
    long long area = 0;
    for (const Rect& rc : region.rects()) {
        const Rect i = rc.intersect(r);
        area += static_cast<long long>(i.w) * i.h;
    }
    return area;
}

struct TextMetrics {
    cairo_scaled_font_t* font = nullptr;
    // Without a font or its scaled font, text uses the context's current font with these fixed
    // metrics.
    int ascent = 12;
    int line_h = 16;
};

TextMetrics metrics(cairo_t* cr, const Font* f) {
    TextMetrics m;
    if (f && f->impl() && f->impl()->scaled) {
        m.font = f->impl()->scaled;
        m.ascent = f->ascent();
        m.line_h = f->ascent() + f->descent();
    }
    return m;
}

double advance(const TextMetrics& m, cairo_t* cr, const std::string& s) {
    if (s.empty()) return 0;
    cairo_text_extents_t te;
    if (m.font)
        cairo_scaled_font_text_extents(m.font, s.c_str(), &te);
    else
        cairo_text_extents(cr, s.c_str(), &te);
    // The pen advance, not the ink width, so trailing spaces count.
    return te.x_advance;
}

std::string ellipsize(const TextMetrics& m, cairo_t* cr, const std::string& s, int width) {
    if (advance(m, cr, s) <= width) return s;
    std::string cut = s;
    // Removes one UTF-8 character per pass by stepping back over continuation bytes to the lead
    // byte, until the rest plus "..." fits; when nothing fits only "..." remains.
    while (!cut.empty()) {
        size_t i = cut.size() - 1;
        while (i > 0 && (static_cast<unsigned char>(cut[i]) & 0xC0) == 0x80) --i;
        cut.erase(i);
        if (advance(m, cr, cut + "...") <= width) break;
    }
    return cut + "...";
}

std::vector<std::string> wrap(const TextMetrics& m, cairo_t* cr, const std::string& line, int width) {
    std::vector<std::string> out;
    std::string cur;
    size_t i = 0;
    while (i < line.size()) {
        size_t j = line.find(' ', i);
        std::string word = line.substr(i, j == std::string::npos ? std::string::npos : j - i);
        std::string trial = cur.empty() ? word : cur + " " + word;
        // A line's first word is never tested, so a word wider than width stays whole on its own
        // line; two spaces yield an empty word, and an empty input one empty line.
        if (!cur.empty() && advance(m, cr, trial) > width) {
            out.push_back(cur);
            cur = word;
        } else {
            cur = trial;
        }
        if (j == std::string::npos) break;
        i = j + 1;
    }
    out.push_back(cur);
    return out;
}

}  // namespace

Size Canvas::measure_text(std::string_view utf8) {
    TextMetrics m = metrics(impl_->cr, font_);
    int w = 0, n = 0;
    for (const std::string& l : split_lines(utf8)) {
        // Widest line rounded up by line count times line height: "ab\ncd" with a 16-pixel line is
        // 32 high.
        w = std::max(w, static_cast<int>(std::ceil(advance(m, impl_->cr, l))));
        ++n;
    }
    return {w, n * m.line_h};
}

int Canvas::draw_text(std::string_view utf8, Rect& rect, unsigned format) {
    cairo_t* cr = impl_->cr;
    TextMetrics m = metrics(cr, font_);
    std::vector<std::string> lines;
    // CR and LF are removed and the pieces joined without a separator.
    if (format & text::kSingleLine) {
        std::string one;
        for (char c : utf8)
            if (c != '\n' && c != '\r') one.push_back(c);
        lines.push_back(one);
    } else {
        for (const std::string& l : split_lines(utf8)) {
            if (format & text::kWordBreak) {
                for (auto& w : wrap(m, cr, l, rect.w)) lines.push_back(w);
            } else {
                lines.push_back(l);
            }
        }
    }
    if (format & text::kEndEllipsis)
        for (auto& l : lines) l = ellipsize(m, cr, l, rect.w);
    int block_w = 0;
    for (auto& l : lines) block_w = std::max(block_w, static_cast<int>(std::ceil(advance(m, cr, l))));
    const int block_h = static_cast<int>(lines.size()) * m.line_h;
    // Measuring sets only rect's size; its position stays and nothing is drawn.
    if (format & text::kCalcRect) {
        rect.w = block_w;
        rect.h = block_h;
        return block_h;
    }
    int top = rect.y;
    // Vertical alignment applies only to single-line text; other text starts at rect.y.
    if (format & text::kSingleLine) {
        if (format & text::kBottom)
            top = rect.bottom() - block_h;
        else if (format & text::kVCenter)
            top = rect.y + (rect.h - block_h) / 2;
    }
    cairo_save(cr);
    impl_->apply_clip();
    if (!(format & text::kNoClip)) {
        cairo_rectangle(cr, rect.x + origin_.x, rect.y + origin_.y, rect.w, rect.h);
        cairo_clip(cr);
    }
    if (m.font) cairo_set_scaled_font(cr, m.font);
    int y = top;
    for (auto& l : lines) {
        const int w = static_cast<int>(std::ceil(advance(m, cr, l)));
        int x = rect.x;
        if (format & text::kRight)
            x = rect.right() - w;
        else if (format & text::kCenter)
            x = rect.x + (rect.w - w) / 2;
        // The opaque background covers each line's advance and one line height, not the whole
        // rect.
        if (opaque_bg_) {
            set_rgb(cr, bg_colour_);
            cairo_rectangle(cr, x + origin_.x, y + origin_.y, w, m.line_h);
            cairo_fill(cr);
        }
        set_rgb(cr, text_colour_);
        // y is the line's top; the baseline lies ascent pixels below it.
        cairo_move_to(cr, x + origin_.x, y + origin_.y + m.ascent);
        cairo_show_text(cr, l.c_str());
        if (TextObserver() && !l.empty()) {
            cairo_text_extents_t te;
            if (m.font)
                cairo_scaled_font_text_extents(m.font, l.c_str(), &te);
            else
                cairo_text_extents(cr, l.c_str(), &te);
            DrawnText d;
            d.text = l;
            d.target = &target_;
            d.size = font_ != nullptr ? font_->line_height() : 0;
            const double left = x + origin_.x + te.x_bearing, top = y + origin_.y + m.ascent + te.y_bearing;
            const int l0 = static_cast<int>(std::floor(left)), t0 = static_cast<int>(std::floor(top));
            d.ink = {l0, t0, static_cast<int>(std::ceil(left + te.width)) - l0,
                     static_cast<int>(std::ceil(top + te.height)) - t0};
            if (!d.ink.empty()) {
                // The outermost pixel column or row of antialiased ink may fall outside.
                const Rect core{d.ink.x + 1, d.ink.y + 1, std::max(1, d.ink.w - 2), std::max(1, d.ink.h - 2)};
                const long long area = static_cast<long long>(core.w) * core.h;
                Rect allowed{0, 0, target_.width(), target_.height()};
                if (!(format & text::kNoClip))
                    allowed = allowed.intersect({rect.x + origin_.x, rect.y + origin_.y, rect.w, rect.h});
                const Rect seen = allowed.intersect(core);
                // Whole only when the core lies inside the target, the text rectangle unless
                // kNoClip, and both clip regions.
                d.whole = static_cast<long long>(seen.w) * seen.h == area &&
                          (!impl_->has_base || Covered(impl_->base, core) == area) &&
                          (!impl_->has_clip || Covered(impl_->clip, core) == area);
                TextObserver()(d);
            }
        }
        y += m.line_h;
    }
    cairo_restore(cr);
    // The height counts every line, including those the clip hides.
    return block_h;
}

void set_text_observer(std::function<void(const DrawnText&)> observer) {
    TextObserver() = std::move(observer);
}

}  // namespace platform::gfx
