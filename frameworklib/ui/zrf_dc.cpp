/*
 * Draws onto a selected ZRFbitmap through a platform Canvas. SelectBitmap builds a new canvas, and
 * Rebuild replays the stored font, text colours and clip onto it, so setters called with no bitmap
 * selected still take effect later. Every drawing call does nothing without a canvas. Skin images
 * are drawn as nine-slice frames, with corners at native size and edges and centre stretched.
 * Shadows are alpha written into a bitmap enlarged by three radii on each side, blurred with three
 * box passes that approach a Gaussian, and blended back, while narrow and wide text both reach the
 * canvas as UTF-8.
 */
#include "frameworklib/ui/zrf_dc.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frameworklib/app/zrf_app.h"
#include "frameworklib/ui/zrf_skin.h"

using platform::gfx::Canvas;
using platform::gfx::Rect;
using platform::gfx::Region;
using platform::gfx::RegionOp;

namespace {

// Nine-slice border width of skin frames.
constexpr int kFrameBorder = 10;
// PrintText formats into a buffer of this many characters.
constexpr int kPrintTextMax = 512;

// A negative count reads up to the terminating 0. Each wchar_t is taken as one code point and
// written as one to four bytes, so U+00E9 becomes C3 A9.
std::string wide_to_utf8(const wchar_t* text, int count) {
    std::string out;
    if (!text) return out;
    for (int i = 0; count < 0 ? text[i] != 0 : i < count; ++i) {
        auto c = static_cast<uint32_t>(text[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// A negative count takes the whole string; otherwise at most count bytes are taken, stopping at an
// earlier terminator.
std::string narrow(const char* text, int count) {
    if (!text) return {};
    return count < 0 ? std::string(text) : std::string(text, strnlen(text, static_cast<size_t>(count)));
}

// Running-sum box blur of n values read from in (step bytes apart) into out; values outside
// stand for the first and last value.
void BoxLine(const uint8_t* in, uint8_t* out, int n, int r, size_t step) {
    const int fv = in[0], lv = in[(n - 1) * step];
    const double div = 2.0 * r + 1.0;
    // The sum starts as the window for position -1: r + 1 copies of the first value plus the first
    // r values. Each step then adds in[p + r] and drops in[p - r - 1]. With r = 1 and values 10,
    // 20, 30, the outputs are 13, 20 and 27 (80 / 3 rounded).
    long sum = static_cast<long>(r + 1) * fv;
    // With 2r < n, every read index in the three loops stays inside the line, so no checks are
    // needed.
    if (2 * r < n) {
        for (int k = 0; k < r; ++k) sum += in[k * step];
        int p = 0;
        for (; p <= r; ++p) {  // the window still reaches before the start
            sum += in[(p + r) * step] - fv;
            out[p * step] = static_cast<uint8_t>(static_cast<int>(sum / div + 0.5));
        }
        for (; p < n - r; ++p) {
            sum += in[(p + r) * step] - in[(p - r - 1) * step];
            out[p * step] = static_cast<uint8_t>(static_cast<int>(sum / div + 0.5));
        }
        for (; p < n; ++p) {  // and past the end
            sum += lv - in[(p - r - 1) * step];
            out[p * step] = static_cast<uint8_t>(static_cast<int>(sum / div + 0.5));
        }
        return;
    }
    // A line shorter than the box: every access checked.
    auto val = [&](int k) -> int { return k < 0 ? fv : k >= n ? lv : in[k * step]; };
    for (int k = 0; k < r; ++k) sum += val(k);
    for (int p = 0; p < n; ++p) {
        sum += val(p + r) - val(p - r - 1);
        out[p * step] = static_cast<uint8_t>(static_cast<int>(sum / div + 0.5));
    }
}

// One box-blur pass of one channel (radius r) from src into dst, inside the rectangle.
void BoxBlurPass(uint8_t* src, uint8_t* dst, int x, int y, int w, int h, int r, int stride) {
    // Rows 0 to y + h - 1 start as a copy, so what lies outside the rectangle is kept.
    const size_t count = static_cast<size_t>(y + h) * stride;
    // Values sit four bytes apart, so only one channel of each 4-byte pixel is touched, and stride
    // counts pixels.
    for (size_t i = 0; i < count; ++i) dst[4 * i] = src[4 * i];
    const size_t row = 4 * static_cast<size_t>(stride);
    // Horizontal: dst -> src; vertical: src -> dst.
    for (int j = y; j < y + h; ++j) {
        const size_t at = j * row + 4 * static_cast<size_t>(x);
        // The horizontal result overwrites src, so the caller's source is not kept.
        BoxLine(dst + at, src + at, w, r, 4);
    }
    // Vertical sums for all columns at once, walking the rows in memory order.
    const double div = 2.0 * r + 1.0;
    // One running sum per column, started the same way as in BoxLine; rows past the bottom of a
    // short rectangle count as the last row.
    std::vector<long> sum(static_cast<size_t>(w));
    const uint8_t* first = src + y * row + 4 * static_cast<size_t>(x);
    const uint8_t* last = src + (y + h - 1) * row + 4 * static_cast<size_t>(x);
    for (int i = 0; i < w; ++i) {
        long s0 = static_cast<long>(r + 1) * first[4 * i];
        for (int k = 0; k < r; ++k) s0 += k < h ? first[k * row + 4 * i] : last[4 * i];
        sum[i] = s0;
    }
    for (int p = 0; p < h; ++p) {
        // The added row clamps to the last row and the dropped row to the first, the same edge
        // rule as in BoxLine.
        const uint8_t* add = p + r < h ? first + (p + r) * row : last;
        const uint8_t* sub = p - r - 1 >= 0 ? first + (p - r - 1) * row : first;
        uint8_t* out = dst + (y + p) * row + 4 * static_cast<size_t>(x);
        for (int i = 0; i < w; ++i) {
            sum[i] += add[4 * i] - sub[4 * i];
            out[4 * i] = static_cast<uint8_t>(static_cast<int>(sum[i] / div + 0.5));
        }
    }
}

}  // namespace

ZRFdc::ZRFdc() = default;
ZRFdc::~ZRFdc() = default;

// Returns the previous target. target_ holds only the pointer, so the bitmap must outlive its
// selection, and null drops the canvas.
ZRFbitmap* ZRFdc::SelectBitmap(ZRFbitmap* bitmap) {
    ZRFbitmap* old = target_;
    target_ = bitmap;
    Rebuild();
    return old;
}

void ZRFdc::Rebuild() {
    canvas_.reset();
    if (!target_) return;
    // A fresh canvas starts without the stored settings, so each one is replayed.
    canvas_ = std::make_unique<Canvas>(*target_);
    if (hasClip_) canvas_->set_clip(&clip_);
    canvas_->set_font(font_);
    canvas_->set_text_colour(textColour_);
    canvas_->set_text_background(!bkTransparent_, bkColour_);
}

void ZRFdc::DrawFrame(int x, int y, int w, int h, const ZRFbitmap* image, int alpha) {
    if (!canvas_ || !image || image->empty()) return;
    const int W = image->width(), H = image->height();
    // A zero width or height means the image's own size. At exactly that size the image is drawn
    // in one piece, and copied when alpha is negative.
    if (w == 0) w = W;
    if (h == 0) h = H;
    if (w == W && h == H) {
        if (alpha < 0)
            canvas_->copy(x, y, *image, image->rect());
        else
            canvas_->blend({x, y, w, h}, *image, image->rect(), alpha, true);
        return;
    }
    // Stretched frames always blend, and a negative alpha means opaque. A 40×30 image drawn at
    // 100×50 keeps its 10×10 corners, stretches the top edge from {10, 0, 20, 10} to {x + 10, y,
    // 80, 10}, and stretches the centre from {10, 10, 20, 10} to {x + 10, y + 10, 80, 30}.
    const int a = alpha < 0 ? 255 : alpha;
    const int b = kFrameBorder;
    // Pieces whose size comes out zero or negative (frames or rectangles below the border
    // sizes) are left out rather than drawn mirrored.
    auto piece = [&](Rect dst, Rect src) {
        if (dst.empty() || src.empty()) return;
        canvas_->blend(dst, *image, src, a, true);
    };
    piece({x, y, b, b}, {0, 0, b, b});
    piece({x + w - b, y, b, b}, {W - b, 0, b, b});
    piece({x, y + h - b, b, b}, {0, H - b, b, b});
    piece({x + w - b, y + h - b, b, b}, {W - b, H - b, b, b});
    piece({x, y + b, b, h - 2 * b}, {0, b, b, H - 2 * b});
    piece({x + w - b, y + b, b, h - 2 * b}, {W - b, b, b, H - 2 * b});
    piece({x + b, y, w - 2 * b, b}, {b, 0, W - 2 * b, b});
    piece({x + b, y + h - b, w - 2 * b, b}, {b, H - b, W - 2 * b, b});
    piece({x + b, y + b, w - 2 * b, h - 2 * b}, {b, b, W - 2 * b, H - 2 * b});
}

void ZRFdc::DrawBevel(int x, int y, int w, int h, int style, bool filled) {
    // Styles 0 to 2, each with an unfilled and a filled image. Alpha 255 makes even a native-size
    // frame blend rather than copy.
    if (style < 0 || style > 2) return;
    DrawFrame(x, y, w, h, ZRFgetSkin().bevel[style][filled ? 1 : 0].get(), 255);
}

void ZRFdc::DrawButton(int x, int y, int w, int h, int style, int state) {
    // Two styles with five states each; other values draw nothing.
    if (style < 0 || style > 1 || state < 0 || state > 4) return;
    DrawFrame(x, y, w, h, ZRFgetSkin().button[style][state].get(), 255);
}

void ZRFdc::DrawRectFrame(int x, int y, int w, int h, int style, bool filled) {
    if (style < 0 || style > 1) return;
    // The frame is drawn 3 pixels outside the given rectangle on each side.
    DrawFrame(x - 3, y - 3, w + 6, h + 6, ZRFgetSkin().rect[style][filled ? 1 : 0].get(), 255);
}

void ZRFdc::DrawBitmap(int x, int y, const ZRFbitmap* bitmap, int alpha) {
    if (!canvas_ || !bitmap || bitmap->empty()) return;
    if (alpha < 0)
        canvas_->copy(x, y, *bitmap, bitmap->rect());
    else
        canvas_->blend({x, y, bitmap->width(), bitmap->height()}, *bitmap, bitmap->rect(), alpha, true);
}

void ZRFdc::DrawBitmapStretched(int x, int y, int w, int h, const ZRFbitmap* bitmap, int alpha, bool skip) {
    // With skip set nothing is drawn; otherwise the whole bitmap is stretched into w by h.
    if (!canvas_ || !bitmap || bitmap->empty() || skip) return;
    canvas_->blend({x, y, w, h}, *bitmap, bitmap->rect(), alpha < 0 ? 255 : alpha, true);
}

void ZRFdc::FillRectAlpha(int x, int y, int w, int h, int r, int g, int b, int alpha) {
    if (!canvas_) return;
    // Colour parts are cut to 8 bits, so 256 becomes 0.
    canvas_->fill_alpha({x, y, w, h},
                        {static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b)}, alpha);
}

int ZRFdc::DrawTextA(const char* text, int count, Rect* rect, unsigned format) {
    if (!canvas_ || !text || !rect) return 0;
    // Returns the canvas's result, or 0 when there is no canvas, text or rectangle.
    return canvas_->draw_text(narrow(text, count), *rect, format);
}

int ZRFdc::DrawTextW(const wchar_t* text, int count, Rect* rect, unsigned format) {
    if (!canvas_ || !text || !rect) return 0;
    return canvas_->draw_text(wide_to_utf8(text, count), *rect, format);
}

int ZRFdc::DrawTextBoxA(const char* text, int x, int y, int w, int h, unsigned format) {
    Rect r{x, y, w, h};
    return DrawTextA(text, -1, &r, format);
}

int ZRFdc::DrawTextBoxW(const wchar_t* text, int x, int y, int w, int h, unsigned format) {
    Rect r{x, y, w, h};
    return DrawTextW(text, -1, &r, format);
}

void ZRFdc::PrintText(int x, int y, int w, int h, const char* format, ...) {
    // The formatted text is cut at 511 characters plus its terminator.
    char buffer[kPrintTextMax];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    std::wstring wide;
    // With an application, the text goes through its translation; without one, each byte becomes
    // the code point of the same value.
    if (theApp) {
        theApp->Translate(buffer, &wide);
    } else {
        for (const char* p = buffer; *p; ++p) wide.push_back(static_cast<unsigned char>(*p));
    }
    DrawTextBoxW(wide.c_str(), x, y, w, h, DT_SINGLELINE | DT_VCENTER | DT_LEFT);
}

platform::gfx::Size ZRFdc::GetTextExtentA(const char* text, int count) {
    if (!canvas_ || !text) return {};
    return canvas_->measure_text(narrow(text, count));
}

platform::gfx::Size ZRFdc::GetTextExtentW(const wchar_t* text, int count) {
    if (!canvas_ || !text) return {};
    return canvas_->measure_text(wide_to_utf8(text, count));
}

void ZRFdc::SelectFont(uint32_t flags) {
    // Bits 3 to 5 of flags pick one of eight skin fonts, so 0x18 picks font 3; an empty slot keeps
    // the current font.
    const auto& f = ZRFgetSkin().fonts[(flags >> 3) & 7];
    if (f) SetFont(f.get());
}

void ZRFdc::SetFont(const platform::gfx::Font* font) {
    font_ = font;
    if (canvas_) canvas_->set_font(font);
}

void ZRFdc::SetTextColor(int r, int g, int b) {
    textColour_ = {static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b)};
    if (canvas_) canvas_->set_text_colour(textColour_);
}

void ZRFdc::SetBkMode(bool transparent, int r, int g, int b) {
    bkTransparent_ = transparent;
    bkColour_ = {static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b)};
    if (canvas_) canvas_->set_text_background(!transparent, bkColour_);
}

void ZRFdc::SetClip(int x, int y, int w, int h, int mode) {
    // A zero width or height removes the clip whatever the mode; an unknown mode changes nothing.
    if (w == 0 || h == 0) {
        hasClip_ = false;
        if (canvas_) canvas_->set_clip(nullptr);
        return;
    }
    if (mode < ZRF_RGN_AND || mode > ZRF_RGN_COPY) return;
    const Region rect(Rect{x, y, w, h});
    // The first clip combines with the whole target, so AND on an 800×600 target with {700, 500,
    // 200, 200} gives {700, 500, 100, 100}. OR starts from an empty region, so it yields just the
    // rectangle.
    if (!hasClip_) {
        // Without a clip the whole target is the current region.
        clip_ = target_ ? Region(target_->rect()) : Region();
        if (mode == ZRF_RGN_OR) clip_ = Region();
    }
    // The ZRF_RGN_ mode is passed straight through as a RegionOp.
    clip_.combine(rect, static_cast<RegionOp>(mode));
    hasClip_ = true;
    if (canvas_) canvas_->set_clip(&clip_);
}

std::unique_ptr<ZRFbitmap> ZRFdc::MakeShadowBitmap(const ZRFbitmap* source, int radius, int opacity,
                                                   int mode) {
    // A null source or a negative radius gives an empty bitmap.
    if (!source || radius < 0) return std::make_unique<ZRFbitmap>();
    const int W = source->width(), H = source->height();
    // Three radii on each side leave room for the blur's spread.
    const int SW = W + 6 * radius, SH = H + 6 * radius;
    auto shadow = std::make_unique<ZRFbitmap>(SW, SH);
    if (shadow->empty()) return shadow;
    uint8_t* d = shadow->bits();
    const uint8_t* s = source->bits();
    // Source pixels are read as 4 bytes each with no row padding, and only the alpha byte of the
    // shadow is written.
    for (int j = 0; j < H; ++j)
        for (int i = 0; i < W; ++i) {
            const uint8_t* p = s + 4 * (static_cast<size_t>(j) * W + i);
            int a = 0;
            // Mode 0 scales the source alpha, and mode 1 scales the mean of its colour bytes, so
            // opacity 192 with colour (255, 255, 0) gives 128. Any other mode leaves the shadow
            // clear.
            if (mode == 0)
                a = opacity * p[3] / 255;
            else if (mode == 1)
                a = opacity * (p[0] + p[1] + p[2]) / 765;
            d[4 * (static_cast<size_t>(3 * radius + j) * SW + 3 * radius + i) + 3] = static_cast<uint8_t>(a);
        }
    auto work = std::make_unique<ZRFbitmap>(*shadow);
    // The radius is used as sigma, and the three alternating passes leave the result in work.
    GaussianBlur(shadow->bits() + 3, work->bits() + 3, 0, 0, SW, SH, radius, SW);
    return work;
}

void ZRFdc::DrawShadow(int x, int y, const ZRFbitmap* source, int radius, int offsetMode, int mode) {
    auto shadow = MakeShadowBitmap(source, radius, 192, mode);
    // A non-negative offsetMode moves the shadow radius pixels right and down. The -3 radius
    // offset puts an unshifted shadow exactly under the source.
    const int X = offsetMode < 0 ? x : x + radius;
    const int Y = offsetMode < 0 ? y : y + radius;
    if (canvas_ && !shadow->empty())
        canvas_->blend({X - 3 * radius, Y - 3 * radius, shadow->width(), shadow->height()}, *shadow,
                       shadow->rect(), 255, true);
}

// Works like DrawShadow, but blurs a solid rectangle of the given alpha instead of a source image.
void ZRFdc::DrawRectShadow(int x, int y, int w, int h, int radius, int offsetMode, int alpha) {
    if (w <= 0 || h <= 0 || radius < 0) return;
    ZRFbitmap buffer(w + 6 * radius, h + 6 * radius);
    if (buffer.empty()) return;
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i)
            buffer.bits()[4 * (static_cast<size_t>(3 * radius + j) * buffer.width() + 3 * radius + i) + 3] =
                static_cast<uint8_t>(alpha);
    ZRFbitmap blurred(buffer);
    GaussianBlur(buffer.bits() + 3, blurred.bits() + 3, 0, 0, buffer.width(), buffer.height(), radius,
                 buffer.width());
    const int X = offsetMode < 0 ? x : x + radius;
    const int Y = offsetMode < 0 ? y : y + radius;
    if (canvas_)
        canvas_->blend({X - 3 * radius, Y - 3 * radius, blurred.width(), blurred.height()}, blurred,
                       blurred.rect(), 255, true);
}

// Picks three odd box widths whose repeated averaging approximates a Gaussian of the given sigma.
// The ideal width sqrt(4σ² + 1) is rounded down to odd as wl; m boxes use wl and the rest wl + 2.
// Sigma 3 gives sqrt(37) ≈ 6.08, wl 5, m 2 and boxes 5, 5, 7. Sigma 0 gives 1, 1, 1, which makes a
// plain copy.
void ZRFdc::BlurBoxes(int sigma, int boxes[3]) {
    const double s2 = static_cast<double>(sigma) * sigma;
    const double wIdeal = std::sqrt(4.0 * s2 + 1.0);
    int wl = static_cast<int>(wIdeal);
    if (wl % 2 == 0) --wl;
    const int m = static_cast<int>((12.0 * s2 - 3.0 * wl * wl - 12.0 * wl - 9.0) / (-4.0 * wl - 4.0) + 0.5);
    for (int i = 0; i < 3; ++i) boxes[i] = i < m ? wl : wl + 2;
}

void ZRFdc::GaussianBlur(uint8_t* data, uint8_t* work, int x, int y, int w, int h, int sigma, int stride) {
    if (!data || !work || w <= 0 || h <= 0 || x < 0 || y < 0) return;
    // A stride of 0 means rows of exactly w pixels. The rectangle must fit within a row, and both
    // buffers are overwritten.
    if (stride == 0) stride = w;
    if (x + w > stride) return;
    int boxes[3];
    BlurBoxes(sigma, boxes);
    uint8_t* src = data;
    uint8_t* dst = work;
    for (int pass = 0; pass < 3; ++pass) {
        // A box width of 5 gives radius 2, and 7 gives radius 3.
        BoxBlurPass(src, dst, x, y, w, h, (boxes[pass] - 1) / 2, stride);
        std::swap(src, dst);
    }
    // Three passes alternate data -> work -> data -> work: the result is in work.
}
