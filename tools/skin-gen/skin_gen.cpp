// Draws the "Default" skin: every image the framework loads (under "ZRF/"), the operator
// panel's images (in the skin folder itself), the skin's font files and "Fonts.txt".
//
//   skin-gen <skin folder> [font files...]
//
// Shapes are drawn with 4 x 4 supersampling into premultiplied 32-bit images. Sizes follow
// the layouts that draw them: message-box frames hold the text area and the buttons, grounds
// cover the screen, nine-slice frames are at least 21 pixels, LED images are saturated so
// that the loader's recolouring gives them their colours.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/gfx/bitmap.h"
#include "platform/gfx/font.h"
#include "platform/gfx/image_io.h"

namespace fs = std::filesystem;
using platform::gfx::Bitmap;

namespace {

// Root skin folder that Save writes under. main sets it from the first argument before any image
// is saved.
fs::path g_out;
// Counts failed image writes, failed font copies and a failed Fonts.txt. main turns any nonzero
// count into exit status 1.
int g_failures = 0;

constexpr double kPi = 3.14159265358979323846;

// A straight, not premultiplied, colour with channels in 0..255. Over multiplies by coverage as it
// writes, so callers never pass premultiplied values.
struct Colour {
    int r, g, b;
};

// Palette of the panel: slate frames, light steel faces, one blue accent.
constexpr Colour kInk{34, 42, 54};
constexpr Colour kEdge{72, 86, 106};
constexpr Colour kEdgeLight{160, 168, 180};
constexpr Colour kAccent{36, 110, 190};
constexpr Colour kWhite{255, 255, 255};
constexpr Colour kGreen{46, 160, 67};
constexpr Colour kRed{200, 50, 45};
constexpr Colour kAmber{230, 150, 20};
constexpr Colour kGrey{120, 128, 140};
// The dark ground behind the active job (the boot picture's navy).
constexpr Colour kWell{20, 30, 46};
constexpr Colour kWellBottom{10, 16, 26};

// Writes b as "<root>/<name>.png" and first creates any subfolder in the name, such as "ZRF". A
// failed write is reported and counted so the other images are still drawn. create_directories
// without an error_code argument throws on failure instead of counting it.
void Save(const Bitmap& b, const std::string& name) {
    const fs::path p = g_out / (name + ".png");
    fs::create_directories(p.parent_path());
    if (!platform::gfx::save_png(b, p.string())) {
        std::fprintf(stderr, "skin-gen: cannot write %s\n", p.c_str());
        ++g_failures;
    }
}

// Linear blend from a at t = 0 to b at t = 1. t is clamped, so shades asked for outside their
// range keep the end colour. Channels are truncated: Mix(black, white, 0.5) gives 127 in each.
Colour Mix(Colour a, Colour b, double t) {
    t = std::clamp(t, 0.0, 1.0);
    return {static_cast<int>(a.r + (b.r - a.r) * t), static_cast<int>(a.g + (b.g - a.g) * t),
            static_cast<int>(a.b + (b.b - a.b) * t)};
}

// Composites colour c at coverage alpha (0..1) over pixel (x, y), premultiplied.
void Over(Bitmap& b, int x, int y, Colour c, double alpha) {
    // Points outside the bitmap and zero coverage are ignored, so shapes may reach past the edges
    // without harm to memory.
    if (alpha <= 0 || x < 0 || y < 0 || x >= b.width() || y >= b.height()) return;
    alpha = std::min(alpha, 1.0);
    // Pixels are 4 bytes each, row after row, with blue, green, red and alpha at offsets 0 to 3,
    // as the writes below show.
    uint8_t* p = b.bits() + (static_cast<size_t>(y) * b.width() + x) * 4;
    // Source-over into premultiplied storage: each byte becomes the new value times alpha plus the
    // old byte times 1 - alpha. White at 0.5 over an empty pixel stores 128 in all four bytes.
    const double k = 1.0 - alpha;
    p[0] = static_cast<uint8_t>(std::lround(c.b * alpha + p[0] * k));
    p[1] = static_cast<uint8_t>(std::lround(c.g * alpha + p[1] * k));
    p[2] = static_cast<uint8_t>(std::lround(c.r * alpha + p[2] * k));
    p[3] = static_cast<uint8_t>(std::lround(255 * alpha + p[3] * k));
}

using Inside = std::function<bool(double x, double y)>;
using Shade = std::function<Colour(double x, double y)>;

// Fills the pixels inside a shape (4 x 4 samples a pixel), coloured by shade, at alpha.
void Paint(Bitmap& b, const Inside& inside, const Shade& shade, double alpha = 1.0) {
    // Every pixel is tested, so cost grows with bitmap area times the cost of inside. shade is
    // called once per touched pixel, at the pixel's centre.
    for (int y = 0; y < b.height(); ++y)
        for (int x = 0; x < b.width(); ++x) {
            // Pixels whose centre and corners agree are wholly in or out; edges are sampled.
            const bool centre = inside(x + 0.5, y + 0.5);
            if (centre == inside(x, y) && centre == inside(x + 1, y) && centre == inside(x, y + 1) &&
                centre == inside(x + 1, y + 1)) {
                if (centre) Over(b, x, y, shade(x + 0.5, y + 0.5), alpha);
                continue;
            }
            // Edge pixels take 16 samples at the centres of a 4 x 4 subgrid, and coverage is hits
            // / 16. Six hits paint at 0.375 of alpha.
            int hits = 0;
            for (int sy = 0; sy < 4; ++sy)
                for (int sx = 0; sx < 4; ++sx)
                    if (inside(x + (sx + 0.5) / 4, y + (sy + 0.5) / 4)) ++hits;
            if (hits) Over(b, x, y, shade(x + 0.5, y + 0.5), alpha * hits / 16.0);
        }
}

// Solid-colour overload that wraps c in a shade returning it everywhere.
void Paint(Bitmap& b, const Inside& inside, Colour c, double alpha = 1.0) {
    Paint(
        b, inside, [c](double, double) { return c; }, alpha);
}

// ---- shapes (pixel coordinates) ----

Inside RoundRect(double x0, double y0, double x1, double y1, double r) {
    return [=](double x, double y) {
        // Bounds are inclusive on every edge.
        if (x < x0 || x > x1 || y < y0 || y > y1) return false;
        // (cx, cy) is the nearest point of the rectangle shrunk by r on each side. A point is
        // inside when it lies within r of that point, which rounds only the corners; r = 0 gives a
        // plain rectangle.
        const double cx = x < x0 + r ? x0 + r : x > x1 - r ? x1 - r : x;
        const double cy = y < y0 + r ? y0 + r : y > y1 - r ? y1 - r : y;
        return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
    };
}

Inside Circle(double cx, double cy, double r) {
    return [=](double x, double y) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r; };
}

// A band between radii r0 and r1, optionally limited to the arc from fromDeg to toDeg.
Inside Ring(double cx, double cy, double r0, double r1, double fromDeg = 0, double toDeg = 360) {
    return [=](double x, double y) {
        const double d = std::hypot(x - cx, y - cy);
        if (d < r0 || d > r1) return false;
        // With y pointing down, 0 degrees is to the right, 90 is below the centre and 270 above,
        // so angles grow clockwise on screen.
        double a = std::atan2(y - cy, x - cx) * 180 / kPi;
        if (a < 0) a += 360;
        // When fromDeg is larger than toDeg, the arc wraps through 0. For example, 340 to 180
        // keeps 340..360 and 0..180.
        return fromDeg <= toDeg ? a >= fromDeg && a <= toDeg : a >= fromDeg || a <= toDeg;
    };
}

// A capsule: every point within width / 2 of the segment from A to B, with round ends.
Inside Segment(double ax, double ay, double bx, double by, double width) {
    return [=](double x, double y) {
        const double dx = bx - ax, dy = by - ay;
        const double len2 = dx * dx + dy * dy;
        // t is the projection of the point onto AB. Clamping it to 0..1 measures distance to the
        // nearer end beyond the segment, which makes round caps. A zero-length segment becomes a
        // disc around A.
        double t = len2 > 0 ? ((x - ax) * dx + (y - ay) * dy) / len2 : 0;
        t = std::clamp(t, 0.0, 1.0);
        return std::hypot(x - (ax + t * dx), y - (ay + t * dy)) <= width / 2;
    };
}

// Even-odd point-in-polygon test. The vertex list is held by the closure, and vertices may wind
// either way.
Inside Polygon(std::vector<std::pair<double, double>> pts) {
    return [pts](double x, double y) {
        bool in = false;
        for (size_t i = 0, j = pts.size() - 1; i < pts.size(); j = i++) {
            const auto [xi, yi] = pts[i];
            const auto [xj, yj] = pts[j];
            // A ray to the right crosses edge j-i when the edge straddles y and the crossing lies
            // right of x. Each crossing toggles in. The straddle test skips horizontal edges, so
            // yj - yi is never zero in the division.
            if ((yi > y) != (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi) in = !in;
        }
        return in;
    };
}

// Union of the parts: true as soon as one part contains the point.
Inside Any(std::vector<Inside> parts) {
    return [parts](double x, double y) {
        for (const Inside& p : parts)
            if (p(x, y)) return true;
        return false;
    };
}

Inside Minus(Inside a, Inside b) {
    // Difference: inside a but not inside b.
    return [a, b](double x, double y) { return a(x, y) && !b(x, y); };
}

Shade Vertical(Colour top, Colour bottom, double y0, double y1) {
    // Colour by height from top at y0 to bottom at y1, held at the ends by Mix's clamp. max(1.0,
    // ...) keeps a zero-height range from dividing by zero.
    return [=](double, double y) { return Mix(top, bottom, (y - y0) / std::max(1.0, y1 - y0)); };
}

// ---- framework images ----

// A nine-slice frame: a rounded face inset by margin, its border, a vertical gradient and a
// one-pixel highlight under the top edge. faceAlpha 0 leaves the inside empty.
Bitmap Frame(int w, int h, int margin, double radius, Colour border, Colour top, Colour bottom,
             double faceAlpha, double borderWidth = 1.2, bool highlight = true) {
    Bitmap b(w, h);
    // margin insets all four sides. For a 40-pixel frame with margin 2, the face runs from 2 to
    // 38.
    const double x0 = margin, y0 = margin, x1 = w - margin, y1 = h - margin;
    if (faceAlpha > 0) {
        Paint(b, RoundRect(x0, y0, x1, y1, radius), Vertical(top, bottom, y0, y1), faceAlpha);
        // The highlight is the face shrunk by 1, minus the same shape moved down 1.2 further. That
        // leaves a sliver about 1.2 pixels tall under the top edge, painted at 80% of the face
        // alpha.
        if (highlight)
            Paint(b,
                  Minus(RoundRect(x0 + 1, y0 + 1, x1 - 1, y1 - 1, radius - 1),
                        RoundRect(x0 + 1, y0 + 2.2, x1 - 1, y1 - 1, radius - 1)),
                  kWhite, 0.8 * faceAlpha);
    }
    // The border is painted last so it covers the face's anti-aliased edge. It is the band between
    // the outer shape and one inset by borderWidth, whose radius shrinks by the same amount and is
    // held at 0 or more.
    Paint(b,
          Minus(RoundRect(x0, y0, x1, y1, radius),
                RoundRect(x0 + borderWidth, y0 + borderWidth, x1 - borderWidth, y1 - borderWidth,
                          std::max(0.0, radius - borderWidth))),
          border);
    return b;
}

// A saturated red bar, lit from above: the loader's colour part gives it any hue.
Bitmap BarLed(int w, int h) {
    Bitmap b(w, h);
    // A radius of half the short side makes the ends fully round: 34 x 7 gives r = 3.5.
    const double r = std::min(w, h) / 2.0;
    // Orientation chooses the gradient's axis and where the gloss strip goes.
    const bool horizontal = w > h;
    // A dark rim first. The face inset by 0.8 covers all of it but a thin outline.
    Paint(b, RoundRect(0, 0, w, h, r), Colour{110, 0, 0});
    Paint(b, RoundRect(0.8, 0.8, w - 0.8, h - 0.8, r - 0.8), [&](double x, double y) {
        // The gradient runs across the short side: bright at the top of a horizontal bar, or at
        // the left of a vertical one.
        const double t = horizontal ? y / h : x / w;
        return Mix(Colour{255, 40, 40}, Colour{170, 0, 0}, t);
    });
    // Gloss: a lighter, less saturated strip.
    if (horizontal)
        Paint(b, RoundRect(2, 1.2, w - 2, h * 0.45, h * 0.2), Colour{255, 170, 170}, 0.7);
    else
        Paint(b, RoundRect(1.2, 2, w * 0.45, h - 2, w * 0.2), Colour{255, 170, 170}, 0.7);
    return b;
}

Bitmap RoundLed(int size) {
    Bitmap b(size, size);
    const double c = size / 2.0;
    // Dark disc whose outer 1.5 pixels stay visible as a rim.
    Paint(b, Circle(c, c, c), Colour{90, 0, 0});
    Paint(b, Circle(c, c, c - 1.5), [&](double x, double y) {
        // The face is brightest near (0.8c, 0.7c), up and left of the centre, and darkens with
        // distance measured in radii. Mix clamps beyond one radius.
        const double d = std::hypot(x - c * 0.8, y - c * 0.7) / c;
        return Mix(Colour{255, 60, 60}, Colour{150, 0, 0}, d);
    });
    // A pale spot at 80% for the specular highlight, also up and left of the centre.
    Paint(b, Circle(c * 0.75, c * 0.6, c * 0.32), Colour{255, 200, 200}, 0.8);
    return b;
}

Bitmap Veil(int w, int h, Colour c, int alpha) {
    Bitmap b(w, h);
    // One premultiplied pixel packed with alpha in the top byte and red, green and blue below,
    // each scaled by alpha / 255. {18, 26, 38} at 90 stores channels 6, 9 and 13 under alpha 90.
    const uint32_t px =
        (static_cast<uint32_t>(alpha) << 24) | (static_cast<uint32_t>(c.r * alpha / 255) << 16) |
        (static_cast<uint32_t>(c.g * alpha / 255) << 8) | static_cast<uint32_t>(c.b * alpha / 255);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) b.set_pixel(x, y, px);
    return b;
}

Bitmap Gradient(int w, int h, Colour top, Colour bottom) {
    Bitmap b(w, h);
    for (int y = 0; y < h; ++y) {
        // t = y / (h - 1), so the first row is exactly top and the last exactly bottom. max(1,
        // ...) covers h = 1. Rows are fully opaque.
        const Colour c = Mix(top, bottom, static_cast<double>(y) / std::max(1, h - 1));
        const uint32_t px = 0xFF000000u | (static_cast<uint32_t>(c.r) << 16) |
                            (static_cast<uint32_t>(c.g) << 8) | static_cast<uint32_t>(c.b);
        for (int x = 0; x < w; ++x) b.set_pixel(x, y, px);
    }
    return b;
}

// ---- glyphs, drawn in a size x size square at (ox, oy) ----

enum class Glyph {
    // Every enumerator needs a case in DrawGlyph. An unhandled one leaves shape empty, and Paint's
    // call to it throws std::bad_function_call.
    Play,
    Pause,
    Skip,
    Stop,
    Cross,
    Check,
    Trash,
    Archive,
    ArchiveOut,
    Up,
    Down,
    Left,
    Right,
    UpUp,
    DownDown,
    Undo,
    Redo,
    Grid,
    Puzzle,
    Gear,
    Lock,
    Wipe,
    SelectAll,
    UnselectAll,
    List,
    Thumbs,
    Rows,
    Queue,
    Printer,
    Clock,
    Menu,
    Question,
    Exclamation,
    Info,
    Backspace,
    Enter,
    Remove,
    Leak
};

void DrawGlyph(Bitmap& b, Glyph g, double ox, double oy, double s, Colour c) {
    // Shapes are given in unit coordinates u, v in 0..1 and mapped to ox + u * s, oy + v * s, so
    // one description serves every size. P makes polygon vertices this way.
    auto P = [&](double u, double v) { return std::make_pair(ox + u * s, oy + v * s); };
    auto seg = [&](double u0, double v0, double u1, double v1, double w) {
        // Stroke widths are fractions of s too, so strokes keep their proportions at every size.
        return Segment(ox + u0 * s, oy + v0 * s, ox + u1 * s, oy + v1 * s, w * s);
    };
    // The default corner radius is 0.02 of the glyph size. Callers pass 0 for square cuts.
    auto rect = [&](double u0, double v0, double u1, double v1, double r = 0.02) {
        return RoundRect(ox + u0 * s, oy + v0 * s, ox + u1 * s, oy + v1 * s, r * s);
    };
    auto circle = [&](double u, double v, double r) { return Circle(ox + u * s, oy + v * s, r * s); };
    auto ring = [&](double u, double v, double r0, double r1, double a0 = 0, double a1 = 360) {
        return Ring(ox + u * s, oy + v * s, r0 * s, r1 * s, a0, a1);
    };
    Inside shape;
    switch (g) {
        case Glyph::Play:
            shape = Polygon({P(0.3, 0.18), P(0.3, 0.82), P(0.82, 0.5)});
            break;
        case Glyph::Pause:
            shape = Any({rect(0.25, 0.2, 0.42, 0.8), rect(0.58, 0.2, 0.75, 0.8)});
            break;
        case Glyph::Skip:
            // Skip: a play triangle followed by a bar.
            shape = Any({Polygon({P(0.2, 0.2), P(0.2, 0.8), P(0.62, 0.5)}), rect(0.66, 0.2, 0.8, 0.8)});
            break;
        case Glyph::Stop:
            shape = rect(0.24, 0.24, 0.76, 0.76, 0.06);
            break;
        case Glyph::Cross:
            shape = Any({seg(0.25, 0.25, 0.75, 0.75, 0.13), seg(0.75, 0.25, 0.25, 0.75, 0.13)});
            break;
        case Glyph::Check:
            shape = Any({seg(0.2, 0.52, 0.42, 0.74, 0.14), seg(0.42, 0.74, 0.8, 0.28, 0.14)});
            break;
        case Glyph::Trash:
            // Trash: a body with two slots cut out, a lid bar and a handle on top.
            shape = Any({Minus(rect(0.27, 0.3, 0.73, 0.86, 0.06),
                               Any({rect(0.37, 0.4, 0.43, 0.78), rect(0.57, 0.4, 0.63, 0.78)})),
                         rect(0.18, 0.2, 0.82, 0.27), rect(0.4, 0.12, 0.6, 0.2)});
            break;
        case Glyph::Archive:
            // Archive: a lid bar over a box with a handle slot cut into it.
            shape = Any({rect(0.15, 0.18, 0.85, 0.34),
                         Minus(rect(0.2, 0.38, 0.8, 0.84), rect(0.4, 0.46, 0.6, 0.53))});
            break;
        case Glyph::ArchiveOut:
            // Archive out: the box moved down, with an up-pointing arrow, head and shaft, rising
            // above the lid.
            shape = Any({Minus(rect(0.2, 0.5, 0.8, 0.88), rect(0.4, 0.56, 0.6, 0.62)),
                         rect(0.15, 0.4, 0.85, 0.47), Polygon({P(0.5, 0.06), P(0.3, 0.26), P(0.7, 0.26)}),
                         rect(0.45, 0.2, 0.55, 0.38)});
            break;
        case Glyph::Up:
            shape = Polygon({P(0.5, 0.25), P(0.18, 0.7), P(0.82, 0.7)});
            break;
        case Glyph::Down:
            shape = Polygon({P(0.5, 0.75), P(0.18, 0.3), P(0.82, 0.3)});
            break;
        case Glyph::Left:
            shape = Polygon({P(0.25, 0.5), P(0.7, 0.18), P(0.7, 0.82)});
            break;
        case Glyph::Right:
            shape = Polygon({P(0.75, 0.5), P(0.3, 0.18), P(0.3, 0.82)});
            break;
        case Glyph::UpUp:
            shape = Any({Polygon({P(0.5, 0.12), P(0.2, 0.48), P(0.8, 0.48)}),
                         Polygon({P(0.5, 0.48), P(0.2, 0.84), P(0.8, 0.84)})});
            break;
        case Glyph::DownDown:
            shape = Any({Polygon({P(0.5, 0.52), P(0.2, 0.16), P(0.8, 0.16)}),
                         Polygon({P(0.5, 0.88), P(0.2, 0.52), P(0.8, 0.52)})});
            break;
        case Glyph::Undo:
            // Undo: an arc from 0 to 200 degrees (below the centre and up the left side) with an
            // arrow head at its left end.
            shape = Any({ring(0.55, 0.56, 0.2, 0.31, 0, 200),
                         Polygon({P(0.08, 0.46), P(0.36, 0.28), P(0.36, 0.62)})});
            break;
        case Glyph::Redo:
            // Redo mirrors Undo. Its arc wraps from 340 through 0 to 180, and the head sits on the
            // right.
            shape = Any({ring(0.45, 0.56, 0.2, 0.31, 340, 180),
                         Polygon({P(0.92, 0.46), P(0.64, 0.28), P(0.64, 0.62)})});
            break;
        case Glyph::Grid: {
            std::vector<Inside> parts;
            for (int i = 0; i < 4; ++i) {
                // Four lines at 0.16, 0.386, 0.612 and 0.838 of the size, 0.226 apart between the
                // 0.16 and 0.84 margins, each 0.06 thick.
                const double t = 0.16 + i * 0.226;
                parts.push_back(seg(t, 0.16, t, 0.84, 0.06));
                parts.push_back(seg(0.16, t, 0.84, t, 0.06));
            }
            shape = Any(parts);
            break;
        }
        case Glyph::Puzzle:
            shape = Any({rect(0.12, 0.12, 0.46, 0.46), rect(0.54, 0.12, 0.88, 0.34),
                         rect(0.54, 0.42, 0.88, 0.88), rect(0.12, 0.54, 0.46, 0.88)});
            break;
        case Glyph::Gear: {
            // The centre is in pixels, because this lambda tests pixel coordinates directly
            // instead of going through the unit-space helpers.
            const double cx = ox + 0.5 * s, cy = oy + 0.5 * s;
            shape = Minus(
                [=](double x, double y) {
                    const double d = std::hypot(x - cx, y - cy), a = std::atan2(y - cy, x - cx);
                    // A body of radius 0.3, with teeth out to 0.42 wherever cos(8a) > 0.1. That
                    // gives eight teeth a little narrower than their gaps. The hole of radius 0.13
                    // is then cut from the middle.
                    return d < 0.3 * s || (d < 0.42 * s && std::cos(8 * a) > 0.1);
                },
                Circle(cx, cy, 0.13 * s));
            break;
        }
        case Glyph::Lock:
            // Body, shackle as the upper half of a ring (180 to 360 lies above the centre when y
            // points down), and two legs joining the shackle to the body.
            shape = Any({rect(0.22, 0.45, 0.78, 0.88, 0.06), ring(0.5, 0.45, 0.14, 0.24, 180, 360),
                         rect(0.26, 0.3, 0.36, 0.46, 0), rect(0.64, 0.3, 0.74, 0.46, 0)});
            // The keyhole is cut from the union, so it passes through the body.
            shape = Minus(shape, rect(0.46, 0.58, 0.54, 0.75, 0));
            break;
        case Glyph::Wipe:
            // Wipe: an eraser outline over a base line, with a diagonal groove cut across the
            // eraser.
            shape = Any({Polygon({P(0.15, 0.62), P(0.5, 0.22), P(0.85, 0.52), P(0.55, 0.86), P(0.35, 0.86)}),
                         seg(0.3, 0.9, 0.9, 0.9, 0.05)});
            shape = Minus(shape, seg(0.34, 0.5, 0.66, 0.78, 0.05));
            break;
        case Glyph::SelectAll:
        case Glyph::UnselectAll: {
            auto box = [&](double u, double v) {
                // A box outline 0.3 wide with a 0.06 border and a square inner cut.
                return Minus(rect(u, v, u + 0.3, v + 0.3, 0.04),
                             rect(u + 0.06, v + 0.06, u + 0.24, v + 0.24, 0));
            };
            std::vector<Inside> parts = {box(0.12, 0.12), box(0.58, 0.12), box(0.12, 0.58), box(0.58, 0.58)};
            // Only SelectAll adds a filled square inside each of the four boxes. UnselectAll keeps
            // the empty outlines.
            if (g == Glyph::SelectAll)
                for (auto [u, v] : {std::pair{0.12, 0.12}, {0.58, 0.12}, {0.12, 0.58}, {0.58, 0.58}})
                    parts.push_back(rect(u + 0.09, v + 0.09, u + 0.21, v + 0.21, 0));
            shape = Any(parts);
            break;
        }
        case Glyph::List:
            shape =
                Any({rect(0.15, 0.2, 0.85, 0.3), rect(0.15, 0.45, 0.85, 0.55), rect(0.15, 0.7, 0.85, 0.8)});
            break;
        case Glyph::Thumbs:
            shape =
                Any({rect(0.12, 0.15, 0.32, 0.35), rect(0.4, 0.2, 0.88, 0.3), rect(0.12, 0.42, 0.32, 0.62),
                     rect(0.4, 0.47, 0.88, 0.57), rect(0.12, 0.69, 0.32, 0.89), rect(0.4, 0.74, 0.88, 0.84)});
            break;
        case Glyph::Rows:
            shape = Any({rect(0.12, 0.14, 0.45, 0.46), rect(0.55, 0.14, 0.88, 0.46),
                         rect(0.12, 0.54, 0.45, 0.86), rect(0.55, 0.54, 0.88, 0.86)});
            break;
        case Glyph::Queue:
            shape = Any(
                {rect(0.15, 0.15, 0.85, 0.33), rect(0.15, 0.41, 0.85, 0.59), rect(0.15, 0.67, 0.85, 0.85)});
            // Slots are cut into the top two bars only, so the bottom bar stays solid.
            shape = Minus(shape, Any({rect(0.2, 0.2, 0.8, 0.28, 0), rect(0.2, 0.46, 0.8, 0.54, 0)}));
            break;
        case Glyph::Printer:
            // Printer: a body with a paper slot cut from its lower part, a paper tray on top, and
            // a sheet coming out the front.
            shape = Any({Minus(rect(0.12, 0.36, 0.88, 0.7, 0.06), rect(0.26, 0.56, 0.74, 0.72, 0)),
                         rect(0.28, 0.12, 0.72, 0.32), rect(0.3, 0.6, 0.7, 0.88)});
            break;
        case Glyph::Clock:
            shape = Any(
                {ring(0.5, 0.5, 0.32, 0.42), seg(0.5, 0.5, 0.5, 0.26, 0.08), seg(0.5, 0.5, 0.68, 0.5, 0.08)});
            break;
        case Glyph::Menu:
            shape = Any(
                {rect(0.15, 0.22, 0.85, 0.32), rect(0.15, 0.45, 0.85, 0.55), rect(0.15, 0.68, 0.85, 0.78)});
            break;
        case Glyph::Question:
            // The hook's ring runs from 150 through 0 to 90 degrees, leaving open only the gap
            // under its lower left. The stem and the dot sit below it.
            shape = Any({ring(0.5, 0.36, 0.13, 0.23, 150, 90), seg(0.5, 0.56, 0.5, 0.64, 0.1),
                         circle(0.5, 0.8, 0.065)});
            break;
        case Glyph::Exclamation:
            shape = Any({Polygon({P(0.43, 0.18), P(0.57, 0.18), P(0.535, 0.64), P(0.465, 0.64)}),
                         circle(0.5, 0.78, 0.07)});
            break;
        case Glyph::Info:
            shape = Any({circle(0.5, 0.24, 0.07), rect(0.43, 0.38, 0.57, 0.82, 0.02),
                         rect(0.36, 0.38, 0.5, 0.45, 0), rect(0.36, 0.76, 0.64, 0.82, 0)});
            break;
        case Glyph::Backspace:
            // The key outline is the outer key shape minus the inner one. The cross is added
            // afterwards so it is not cut away.
            shape = Minus(
                Polygon({P(0.04, 0.5), P(0.3, 0.18), P(0.96, 0.18), P(0.96, 0.82), P(0.3, 0.82)}),
                Any({Polygon({P(0.12, 0.5), P(0.33, 0.25), P(0.89, 0.25), P(0.89, 0.75), P(0.33, 0.75)})}));
            shape = Any({shape, seg(0.48, 0.36, 0.74, 0.64, 0.07), seg(0.74, 0.36, 0.48, 0.64, 0.07)});
            break;
        case Glyph::Enter:
            shape = Any({seg(0.78, 0.15, 0.78, 0.62, 0.1), seg(0.78, 0.62, 0.3, 0.62, 0.1),
                         Polygon({P(0.1, 0.62), P(0.36, 0.42), P(0.36, 0.82)})});
            break;
        case Glyph::Remove:
            shape =
                Any({ring(0.5, 0.5, 0.36, 0.44), seg(0.3, 0.3, 0.7, 0.7, 0.1), seg(0.7, 0.3, 0.3, 0.7, 0.1)});
            break;
        case Glyph::Leak:
            shape = Any({Polygon({P(0.5, 0.1), P(0.26, 0.55), P(0.74, 0.55)}), circle(0.5, 0.62, 0.24)});
            break;
    }
    // All parts are unioned before this one Paint, so overlapping parts get single coverage
    // instead of darker seams.
    Paint(b, shape, c);
}

// An icon: the glyph alone, dark, on a transparent square.
Bitmap Icon(int size, Glyph g, Colour c = kInk) {
    Bitmap b(size, size);
    // The glyph fills the whole square, from the top-left corner at scale size.
    DrawGlyph(b, g, 0, 0, size, c);
    return b;
}

// A round badge with a white glyph.
Bitmap Badge(int size, Glyph g, Colour c) {
    Bitmap b(size, size);
    const double r = size / 2.0;
    // A radius of r - 0.5 keeps the anti-aliased edge inside the bitmap. The disc runs from 25%
    // lighter at the top to 20% darker at the bottom.
    Paint(b, Circle(r, r, r - 0.5), Vertical(Mix(c, kWhite, 0.25), Mix(c, kInk, 0.2), 0, size));
    // The glyph is inset 12% on each side, so it is 76% of the badge and centred.
    DrawGlyph(b, g, size * 0.12, size * 0.12, size * 0.76, kWhite);
    return b;
}

// A swipe-menu tile: a coloured face with a white glyph.
Bitmap Tile(int w, int h, Glyph g, Colour c) {
    Bitmap b(w, h);
    // The face is inset 1 pixel with corners of radius 6. The glyph is 60% of the shorter side and
    // centred: an 80 x 100 tile gets a 48-pixel glyph at (16, 26).
    Paint(b, RoundRect(1, 1, w - 1, h - 1, 6), Vertical(Mix(c, kWhite, 0.15), Mix(c, kInk, 0.2), 0, h));
    const double s = std::min(w, h) * 0.6;
    DrawGlyph(b, g, (w - s) / 2, (h - s) / 2, s, kWhite);
    return b;
}

// A message-box frame: 800 x 500, the kind's symbol left of the text area, the buttons' band
// at the bottom (the box places its text 300 px right of the frame's corner and 165 px down,
// and its buttons from 430 px down).
Bitmap BoxFrame(Colour accent, Glyph symbol) {
    const int w = 800, h = 500;
    Bitmap b(w, h);
    // Near-white body, covering the whole frame.
    Paint(b, RoundRect(0, 0, w, h, 16), Colour{250, 251, 253});
    // Title strip and button band.
    Paint(b, Minus(RoundRect(0, 0, w, 60, 16), RoundRect(0, 44, w, 60, 0)),
          Vertical(Mix(accent, kWhite, 0.2), accent, 0, 44));
    // A 4-pixel darker rule from 44 to 48 under the title strip painted above it. That strip is a
    // 60-pixel rounded rectangle cut off at 44, so only its top corners are round.
    Paint(b, RoundRect(0, 44, w, 48, 0), Mix(accent, kInk, 0.3));
    // Button band: a rounded rectangle from 410 minus its top 10 pixels gives rounded bottom
    // corners. The flat 410..420 strip below fills the gap in the same colour, so the band's top
    // edge is square.
    Paint(b, Minus(RoundRect(0, 410, w, h, 16), RoundRect(0, 410, w, 420, 0)), Colour{234, 238, 243});
    Paint(b, RoundRect(0, 410, w, 420, 0), Colour{234, 238, 243});
    // A thin separator line on the band's top edge, inset 20 pixels from each side.
    Paint(b, RoundRect(20, 409, w - 20, 410.5, 0), kEdgeLight);
    // Symbol, centred on the text area's height.
    Bitmap badge = Badge(150, symbol, accent);
    // Badge pixels are premultiplied, so each colour channel is divided by its alpha to get
    // straight colour back before Over multiplies again. The badge spans x 75 to 224, left of the
    // text area at 300.
    for (int y = 0; y < 150; ++y)
        for (int x = 0; x < 150; ++x) {
            const uint32_t px = badge.pixel(x, y);
            const double a = (px >> 24) / 255.0;
            if (a > 0)
                Over(b, 75 + x, 180 + y,
                     {static_cast<int>(((px >> 16) & 255) / a), static_cast<int>(((px >> 8) & 255) / a),
                      static_cast<int>((px & 255) / a)},
                     a);
        }
    // The 2-pixel outer border goes last so it lies over the title strip and the button band.
    Paint(b, Minus(RoundRect(0, 0, w, h, 16), RoundRect(2, 2, w - 2, h - 2, 14)), Mix(accent, kInk, 0.35));
    return b;
}

// The boot picture: a dark ground with the colour bands of a print head's inks.
Bitmap Boot(int w, int h, bool alternate) {
    // Navy ground, darkening toward the bottom.
    Bitmap b = Gradient(w, h, Colour{24, 38, 60}, Colour{8, 14, 24});
    const Colour inks[] = {{0, 174, 239}, {236, 0, 140}, {255, 241, 0}, {30, 30, 30}};
    for (int i = 0; i < 4; ++i) {
        // Four bands, 8 pixels tall and 14 apart, start at 62% of the height and span the middle
        // 40% of the width. On 1080 rows the first band starts at 669.6.
        const double y0 = h * 0.62 + i * 14;
        // The alternate picture lightens each ink 30% toward white.
        Paint(b, RoundRect(w * 0.3, y0, w * 0.7, y0 + 8, 4), alternate ? Mix(inks[i], kWhite, 0.3) : inks[i]);
    }
    // A ring of radius 90 to 104 around a 120-pixel printer glyph centred on the same point, at
    // 40% of the height.
    Paint(b, Ring(w / 2.0, h * 0.4, 90, 104), Colour{200, 214, 232});
    DrawGlyph(b, Glyph::Printer, w / 2.0 - 60, h * 0.4 - 60, 120, Colour{200, 214, 232});
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    // Without a skin folder, print usage and return 2, which is distinct from the 1 returned for
    // failed writes.
    if (argc < 2) {
        std::fprintf(stderr, "usage: skin-gen <skin folder> [font files...]\n");
        return 2;
    }
    g_out = argv[1];
    fs::create_directories(g_out / "ZRF");
    // Screen size used for the grounds and veils.
    const int W = 1920, H = 1080;

    // ---- framework images ("ZRF/") ----
    const Bitmap background = Gradient(W, H, Colour{216, 223, 232}, Colour{186, 196, 209});
    // The same bitmap is written twice, once under "ZRF/" and once in the skin folder.
    Save(background, "ZRF/BackGround");
    // The skin's own page background: every page is drawn on it, so it carries no page's
    // furniture (the main page's dark active-job well is "Sfondo_Active_Empty").
    Save(background, "BackGround");

    // Pop-up list: a light veil over the screen, opaque white cells.
    Save(Veil(W, H, Colour{20, 30, 45}, 36), "ZRF/Popup_ground");
    // Square-cornered cell: margin 0 and radius 0, fully opaque white to near-white face,
    // 1.2-pixel border, no highlight.
    Save(Frame(24, 24, 0, 0, kEdge, kWhite, Colour{244, 247, 250}, 1.0, 1.2, false), "ZRF/Popup_frame");
    {
        Bitmap sep(40, 2);
        // A 1-pixel line in the top row. The bitmap's second row stays transparent.
        Paint(sep, RoundRect(0, 0, 40, 1, 0), kEdgeLight);
        Save(sep, "ZRF/Popup_separator");
    }

    // Scrollbars: an inset track, dark arrow glyphs, grip lines for the thumb.
    Save(Frame(30, 30, 0, 6, kEdgeLight, Colour{196, 204, 214}, Colour{214, 221, 230}, 1.0, 1.2, false),
         "ZRF/Scrollbar_container");
    // Arrow glyphs use Icon's default dark colour.
    Save(Icon(20, Glyph::Up), "ZRF/Scrollbar_up");
    Save(Icon(20, Glyph::Down), "ZRF/Scrollbar_down");
    Save(Icon(20, Glyph::Left), "ZRF/Scrollbar_left");
    Save(Icon(20, Glyph::Right), "ZRF/Scrollbar_right");
    {
        // Grip lines centred in 22 x 22 (drawn centred on the thumb).
        Bitmap v(22, 22), h(22, 22);
        for (int i = 0; i < 3; ++i) {
            // Three bars 1.6 pixels thick at rows 6, 10 and 14, spanning 4 to 18. The
            // horizontal-thumb image has the same bars turned upright.
            Paint(v, RoundRect(4, 6 + 4 * i, 18, 7.6 + 4 * i, 0.8), kEdge);
            Paint(h, RoundRect(6 + 4 * i, 4, 7.6 + 4 * i, 18, 0.8), kEdge);
        }
        Save(v, "ZRF/Scrollbar_handle");
        Save(h, "ZRF/Scrollbar_handle_h");
    }

    // Message boxes: a dark veil (the box blurs the screen under it) and 800 x 500 frames.
    Save(Veil(W, H, Colour{18, 26, 38}, 90), "ZRF/Confirm_ground");
    // The error veil is reddish and denser (alpha 100) than the confirm (90) and info (80) veils.
    Save(Veil(W, H, Colour{40, 14, 14}, 100), "ZRF/Error_ground");
    Save(Veil(W, H, Colour{18, 26, 38}, 80), "ZRF/Info_ground");
    // Each kind pairs an accent colour with its badge glyph.
    Save(BoxFrame(kAccent, Glyph::Question), "ZRF/Confirm_frame");
    Save(BoxFrame(kRed, Glyph::Exclamation), "ZRF/Error_frame");
    Save(BoxFrame(Colour{40, 140, 120}, Glyph::Info), "ZRF/Info_frame");

    // Push buttons: style 1 steel, style 2 amber; 2 px transparent margin for the shadow.
    const char* states[] = {"disabled", "enabled", "pressed", "hilight"};
    struct Face {
        Colour border, top, bottom;
    };
    // Indexed [style][state], with the states in the same order as the states array.
    const Face faces[2][4] = {{{kEdgeLight, {226, 229, 233}, {212, 216, 222}},
                               {kEdge, {252, 253, 254}, {210, 218, 229}},
                               {{40, 60, 90}, {168, 184, 205}, {196, 210, 226}},
                               {{30, 70, 130}, {170, 208, 246}, {96, 156, 222}}},
                              {{kEdgeLight, {230, 227, 220}, {216, 212, 204}},
                               {{120, 90, 30}, {255, 240, 200}, {240, 204, 120}},
                               {{100, 70, 20}, {222, 180, 96}, {240, 206, 130}},
                               {{110, 70, 10}, {255, 214, 130}, {236, 160, 40}}}};
    for (int style = 0; style < 2; ++style)
        for (int s = 0; s < 4; ++s) {
            const Face& f = faces[style][s];
            char name[64];
            std::snprintf(name, sizeof name, "ZRF/Button%d_%s", style + 1, states[s]);
            // Names such as "ZRF/Button1_enabled". Each is 40 x 40 with a 2-pixel margin, radius 7
            // and a 1.3-pixel border; the pressed state (s == 2) has no highlight.
            Save(Frame(40, 40, 2, 7, f.border, f.top, f.bottom, 1.0, 1.3, s != 2), name);
        }

    // Bar LEDs and round LEDs: saturated red, recoloured by the loader.
    Save(BarLed(34, 7), "ZRF/Button_led");
    Save(BarLed(7, 34), "ZRF/Button_vled");
    Save(RoundLed(34), "ZRF/Led_Round");

    // Widget marks.
    Save(Icon(16, Glyph::Lock), "ZRF/Button_lock");
    Save(Icon(16, Glyph::Menu), "ZRF/Button_menu");
    Save(Icon(16, Glyph::Clock), "ZRF/Button_clock");

    // Input fields, Rect frames, bevels.
    for (int style = 0; style < 2; ++style) {
        char name[64];
        // Style 1 uses the slate edge and style 2 a brown one.
        const Colour edge = style ? Colour{130, 100, 40} : kEdge;
        std::snprintf(name, sizeof name, "ZRF/InputField%d_disabled", style + 1);
        // The disabled fields of both styles use the light edge, whatever the style.
        Save(Frame(32, 32, 0, 4, kEdgeLight, Colour{226, 229, 233}, Colour{234, 236, 240}, 1.0, 1.2, false),
             name);
        std::snprintf(name, sizeof name, "ZRF/InputField%d_enabled", style + 1);
        Save(Frame(32, 32, 0, 4, edge, Colour{236, 240, 245}, kWhite, 1.0, 1.4, false), name);
        std::snprintf(name, sizeof name, "ZRF/Rect%d_empty", style + 1);
        // faceAlpha 0 draws only the border, so an "empty" rect is a transparent frame. "filled"
        // adds a face at 94% opacity under the same border.
        Save(Frame(32, 32, 1, 6, edge, kWhite, kWhite, 0, 1.5), name);
        std::snprintf(name, sizeof name, "ZRF/Rect%d_filled", style + 1);
        Save(Frame(32, 32, 1, 6, edge, Colour{252, 253, 254}, Colour{240, 243, 247}, 0.94, 1.5), name);
    }
    for (int style = 0; style < 3; ++style) {
        char name[64];
        const Colour edge = style == 0 ? kEdge : style == 1 ? Colour{96, 110, 130} : kAccent;
        // Corner radius 4, 7 and 10 for Bevel1 to Bevel3.
        const double radius = 4 + 3 * style;
        std::snprintf(name, sizeof name, "ZRF/Bevel%d_empty", style + 1);
        Save(Frame(30, 30, 0, radius, edge, kWhite, kWhite, 0, 1.5), name);
        std::snprintf(name, sizeof name, "ZRF/Bevel%d_filled", style + 1);
        // Bevel1's filled face lightens toward the bottom and keeps the highlight. Bevel2 and
        // Bevel3 darken toward the bottom and have none.
        Save(Frame(30, 30, 0, radius, edge, style == 0 ? Colour{238, 241, 245} : Colour{246, 248, 251},
                   style == 0 ? kWhite : Colour{232, 236, 241}, 1.0, 1.5, style != 0),
             name);
    }

    // Keyboard and floating windows.
    Save(Gradient(64, 64, Colour{206, 214, 224}, Colour{172, 183, 198}), "ZRF/Keyboard_ground");
    // Floating window ground: 10-pixel corners and a 2-pixel border.
    Save(Frame(40, 40, 0, 10, kEdge, Colour{236, 240, 245}, Colour{214, 221, 230}, 1.0, 2.0),
         "ZRF/Floating_ground");
    Save(Icon(48, Glyph::Backspace), "ZRF/Keyboard_bks");
    Save(Icon(40, Glyph::Enter), "ZRF/Keyboard_enter");
    // 64-pixel badges for close, OK and cancel.
    Save(Badge(64, Glyph::Cross, kGrey), "ZRF/Icon_CloseWnd");
    Save(Badge(64, Glyph::Check, kGreen), "ZRF/Icon_OK");
    Save(Badge(64, Glyph::Cross, kRed), "ZRF/Icon_Cancel");

    // ---- operator panel images (the skin folder itself) ----
    Save(Boot(W, H, false), "BootGround");
    // Alternate boot picture, with lightened ink bands.
    Save(Boot(W, H, true), "BootGround_WY");
    struct MenuTile {
        const char* name;
        Glyph glyph;
        Colour colour;
    };
    const MenuTile tiles[] = {{"Menu_delete", Glyph::Cross, kRed},
                              {"Menu_trashcan", Glyph::Trash, kGrey},
                              {"Menu_archive", Glyph::Archive, kAccent},
                              {"Menu_archive_out", Glyph::ArchiveOut, kAccent},
                              {"Menu_abort", Glyph::Cross, Colour{170, 30, 30}},
                              {"Menu_stop", Glyph::Stop, kAmber},
                              {"Menu_play", Glyph::Play, kGreen},
                              {"Menu_pause", Glyph::Pause, kAmber},
                              {"Menu_skip", Glyph::Skip, kGrey}};
    // 80 x 100 tiles, saved under the names listed.
    for (const MenuTile& t : tiles) Save(Tile(80, 100, t.glyph, t.colour), t.name);
    Save(Icon(32, Glyph::Play, kGreen), "Icon_play");
    Save(Icon(32, Glyph::Pause, kAmber), "Icon_pause");
    Save(Icon(32, Glyph::Skip, kGrey), "Icon_skip");
    Save(Icon(24, Glyph::Up), "Icon_RulerUp");
    Save(Icon(24, Glyph::Down), "Icon_RulerDown");
    Save(Icon(24, Glyph::UpUp), "Icon_RulerNextUp");
    Save(Icon(24, Glyph::DownDown), "Icon_RulerNextDown");
    // Square-ended track with a 1-pixel border and no highlight.
    Save(Frame(16, 64, 0, 4, kEdgeLight, Colour{206, 212, 220}, Colour{222, 227, 234}, 1.0, 1.0, false),
         "ScrollBar_Background");
    Save(Frame(16, 64, 0, 4, Colour{30, 80, 140}, Colour{110, 164, 226}, Colour{50, 116, 192}, 1.0, 1.0),
         "ScrollBar_Color");
    // The thumb is 40 pixels tall, against the 64-pixel track images.
    Save(Frame(16, 40, 0, 4, kEdge, Colour{250, 251, 253}, Colour{210, 218, 229}, 1.0), "Scrollbar_handle2");
    // The active job's card: deep blue, so its light grey and white texts stand out.
    Save(Gradient(400, 80, Colour{30, 70, 120}, Colour{18, 44, 82}), "Sfondo_Active");
    // The empty active-job area: a dark well, so the grey "ready" text over it stays readable.
    Save(Gradient(400, 80, kWell, kWellBottom), "Sfondo_Active_Empty");
    {
        // OverObject is accent blue and OverObjectCurrent grey. Both fill 64 x 64 with 4-pixel
        // corners.
        Bitmap over(64, 64), current(64, 64);
        Paint(over, RoundRect(0, 0, 64, 64, 4), kAccent);
        Paint(current, RoundRect(0, 0, 64, 64, 4), kGrey);
        Save(over, "OverObject");
        Save(current, "OverObjectCurrent");
        // 400 x 2 separator, drawn like the pop-up one: a line in the top row only.
        Bitmap line(400, 2);
        Paint(line, RoundRect(0, 0, 400, 1, 0), kEdgeLight);
        Save(line, "separatore");
    }
    Save(Gradient(64, 40, Colour{244, 246, 249}, Colour{222, 227, 234}), "Ruler_Background");
    // The horizontal ruler ground is 2400 pixels wide and shades from top to bottom.
    Save(Gradient(2400, 40, Colour{246, 248, 251}, Colour{220, 226, 234}), "Ruler_h_bkg");
    {
        // Gradient only shades from top to bottom, so the vertical ruler is built pixel by pixel.
        // x / 39.0 gives column 0 the first colour and column 39 the second, the same pair as the
        // horizontal ruler.
        Bitmap v(40, 2400);
        for (int y = 0; y < 2400; ++y)
            for (int x = 0; x < 40; ++x) {
                const Colour c = Mix(Colour{246, 248, 251}, Colour{220, 226, 234}, x / 39.0);
                v.set_pixel(x, y,
                            0xFF000000u | (static_cast<uint32_t>(c.r) << 16) |
                                (static_cast<uint32_t>(c.g) << 8) | static_cast<uint32_t>(c.b));
            }
        Save(v, "Ruler_v_bkg");
    }
    // 32-pixel red drop for the leak marker.
    Save(Icon(32, Glyph::Leak, kRed), "ObjMemoryLeak");
    // A 96-pixel red badge with the trash glyph.
    Save(Badge(96, Glyph::Trash, kRed), "Icon_RemoveImage");
    {
        Bitmap shading(64, 24);
        // White at the top fading to slate at the bottom, composited at 60% so the image stays
        // translucent.
        Paint(shading, RoundRect(0, 0, 64, 24, 0), Vertical(Colour{255, 255, 255}, Colour{60, 70, 90}, 0, 24),
              0.6);
        Save(shading, "IconLayoutShading2");
    }
    // State images of the main page's tool buttons.
    for (int s = 0; s < 4; ++s) {
        // The main page's tool buttons reuse the steel faces of Button1, with the same geometry.
        const Face& f = faces[0][s];
        Save(Frame(40, 40, 2, 7, f.border, f.top, f.bottom, 1.0, 1.3, s != 2),
             std::string("Button_Background_") + states[s]);
    }
    struct Named {
        const char* name;
        Glyph glyph;
        Colour colour;
    };
    const Named icons[] = {{"Toolbar_select_all", Glyph::SelectAll, kInk},
                           {"Toolbar_unselect_all", Glyph::UnselectAll, kInk},
                           {"Toolbar_trashcan", Glyph::Trash, kInk},
                           {"Toolbar_delete", Glyph::Cross, kRed},
                           {"Toolbar_archive", Glyph::Archive, kInk},
                           {"Toolbar_archive_out", Glyph::ArchiveOut, kInk},
                           {"Toolbar_play", Glyph::Play, kGreen},
                           {"Toolbar_pause", Glyph::Pause, kAmber},
                           {"Toolbar_skip", Glyph::Skip, kInk},
                           {"Icon_Undo", Glyph::Undo, kInk},
                           {"Icon_Redo", Glyph::Redo, kInk},
                           {"Icon_Grid", Glyph::Grid, kInk},
                           {"Icon_Puzzle", Glyph::Puzzle, kInk},
                           {"Icon_Settings2", Glyph::Gear, kInk},
                           {"Icon_Layout_Lock", Glyph::Lock, kInk},
                           {"Icon_Wipe", Glyph::Wipe, kInk},
                           {"Icon_Archive", Glyph::Archive, kInk},
                           {"Icon_Print_play", Glyph::Printer, kGreen},
                           {"Icon_Print_pause", Glyph::Printer, kAmber},
                           {"ListTypeIcon1", Glyph::List, kInk},
                           {"ListTypeIcon2", Glyph::Thumbs, kInk},
                           {"ListTypeIcon3", Glyph::Rows, kInk},
                           {"OutQ_Q_Icon", Glyph::Queue, kInk},
                           {"OutQ_P_Icon", Glyph::Printer, kInk},
                           {"OutQ_A_Icon", Glyph::Archive, kInk},
                           {"OutQ_T_Icon", Glyph::Trash, kInk},
                           {"SourceQ_R_icon", Glyph::Clock, kInk},
                           {"SourceQ_A_icon", Glyph::Archive, kInk},
                           {"SourceQ_T_icon", Glyph::Trash, kInk}};
    // Every entry is drawn 36 x 36 in its listed colour.
    for (const Named& n : icons) Save(Icon(36, n.glyph, n.colour), n.name);

    // ---- fonts: the files go to "Fonts", and "Fonts.txt" names their families ----
    fs::create_directories(g_out / "Fonts");
    // Fallback family, kept when no font is given or when the first copied file's family comes
    // back empty.
    std::string family = "DejaVu Sans";
    bool first = true;
    // Font files are the arguments after the skin folder.
    for (int i = 2; i < argc; ++i) {
        const fs::path src(argv[i]);
        std::error_code ec;
        // Errors come back through ec instead of an exception. A failed copy is reported, counted
        // and skipped, and it also takes no part in choosing the family.
        fs::copy_file(src, g_out / "Fonts" / src.filename(), fs::copy_options::overwrite_existing, ec);
        if (ec) {
            std::fprintf(stderr, "skin-gen: cannot copy %s\n", argv[i]);
            ++g_failures;
            continue;
        }
        // Only the first successfully copied file chooses the family. Later files are copied but
        // not read.
        if (first) {
            const std::string f = platform::gfx::font_file_family(src.string());
            if (!f.empty()) family = f;
            first = false;
        }
    }
    // Each line holds a name, the family and a size.
    std::ofstream txt(g_out / "Fonts.txt");
    txt << "DEFAULT," << family << ",24\n"
        << "TINY," << family << ",16\n"
        << "SMALL," << family << ",20\n"
        << "MEDIUM," << family << ",28\n"
        << "BIG," << family << ",36\n"
        << "HUGE," << family << ",56\n"
        << "BOOT," << family << ",48\n";
    // A stream that failed at opening or writing counts as one failure.
    if (!txt) ++g_failures;
    // Exit status 1 if anything failed, otherwise 0.
    return g_failures ? 1 : 0;
}
