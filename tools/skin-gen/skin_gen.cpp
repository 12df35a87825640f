// Draws the "Default" skin: every image the framework loads (under "ZRF/"), a page
// background, the skin's font files and "Fonts.txt".
//
//   skin-gen <skin folder> [font files...]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/gfx/bitmap.h"
#include "platform/gfx/canvas.h"
#include "platform/gfx/font.h"
#include "platform/gfx/image_io.h"

namespace fs = std::filesystem;

int DrawPanelImages(const std::string& folder);
using platform::gfx::Bitmap;
using platform::gfx::Canvas;
using platform::gfx::Pen;
using platform::gfx::Rect;
using platform::gfx::Rgb;

namespace {

fs::path g_out;
int g_failures = 0;

void Save(const Bitmap& b, const std::string& name) {
    const fs::path p = g_out / (name + ".png");
    fs::create_directories(p.parent_path());
    if (!platform::gfx::save_png(b, p.string())) {
        std::fprintf(stderr, "skin-gen: cannot write %s\n", p.c_str());
        ++g_failures;
    }
}

// Plain (not premultiplied) colour with alpha into a premultiplied pixel.
uint32_t Px(int r, int g, int b, int a) {
    return (static_cast<uint32_t>(a) << 24) | (static_cast<uint32_t>(r * a / 255) << 16) |
           (static_cast<uint32_t>(g * a / 255) << 8) | static_cast<uint32_t>(b * a / 255);
}

// A rounded frame image for nine-slice drawing: border colour, fill (alpha 0 = empty) and a
// vertical shade on the fill.
Bitmap Frame(int size, Rgb border, Rgb fill, int fillAlpha, int radius, int shade) {
    Bitmap b(size, size);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            // Distance outside the rounded rectangle's corner arcs.
            const double cx = x < radius           ? radius - x - 0.5
                              : x >= size - radius ? x - (size - radius) + 0.5
                                                   : 0;
            const double cy = y < radius           ? radius - y - 0.5
                              : y >= size - radius ? y - (size - radius) + 0.5
                                                   : 0;
            const double d = std::sqrt(cx * cx + cy * cy);
            if (d > radius) continue;
            const double edge =
                std::min({static_cast<double>(x), static_cast<double>(y), size - 1.0 - x, size - 1.0 - y});
            const bool onBorder = edge < 2 || d > radius - 2;
            if (onBorder) {
                b.set_pixel(x, y, Px(border.r, border.g, border.b, 255));
            } else if (fillAlpha > 0) {
                const int s = shade * (size / 2 - y) / size;
                auto cl = [](int v) { return v < 0 ? 0 : v > 255 ? 255 : v; };
                b.set_pixel(x, y, Px(cl(fill.r + s), cl(fill.g + s), cl(fill.b + s), fillAlpha));
            }
        }
    return b;
}

// A saturated red disc shaded from top to bottom. The loader's colour part replaces a pixel's
// hue and scales its saturation, so the LED image must be saturated for its colours to show.
Bitmap Disc(int size) {
    Bitmap b(size, size);
    const double c = (size - 1) / 2.0, r = size / 2.0;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const double d = std::hypot(x - c, y - c);
            if (d > r) continue;
            const int a = d > r - 1 ? static_cast<int>(255 * (r - d)) : 255;
            const int v = 255 - static_cast<int>(80 * (y / static_cast<double>(size)));
            b.set_pixel(x, y, Px(v, 0, 0, a));
        }
    return b;
}

Bitmap Bar(int w, int h) {
    Bitmap b(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int v = 255 - 60 * y / h;
            b.set_pixel(x, y, Px(v, v, v, 255));
        }
    return b;
}

Bitmap Background(int w, int h) {
    Bitmap b(w, h);
    for (int y = 0; y < h; ++y) {
        const int v = 236 - 40 * y / h;
        const uint32_t p = Px(v - 8, v - 4, v, 255);
        for (int x = 0; x < w; ++x) b.set_pixel(x, y, p);
    }
    return b;
}

Bitmap Mark(int size, Rgb colour, int kind) {
    Bitmap b(size, size);
    Canvas c(b);
    Pen pen{colour, 2, false};
    if (kind == 0) {  // lock: body and shackle
        c.fill({size / 4, size / 2, size / 2, size / 2 - 1}, colour);
        c.ellipse({size / 3, size / 6, size / 3, size / 2}, &pen, nullptr);
    } else if (kind == 1) {  // menu: three bars
        for (int i = 0; i < 3; ++i) c.fill({2, 3 + i * size / 3, size - 4, 2}, colour);
    } else {  // clock: circle and hands
        c.ellipse({1, 1, size - 2, size - 2}, &pen, nullptr);
        c.line(size / 2, size / 2, size / 2, 4, pen);
        c.line(size / 2, size / 2, size - 5, size / 2, pen);
    }
    return b;
}

Bitmap Arrow(int size, int dir) {
    Bitmap b = Frame(size, {90, 90, 100}, {210, 210, 220}, 255, 4, 30);
    Canvas c(b);
    const Rgb dark{40, 40, 50};
    for (int i = 0; i < size / 3; ++i) {
        const int len = 2 * i + 1, mid = size / 2, start = size / 3;
        if (dir == 0) c.fill({mid - i, start + i, len, 1}, dark);             // up
        if (dir == 1) c.fill({mid - i, size - start - i - 1, len, 1}, dark);  // down
        if (dir == 2) c.fill({start + i, mid - i, 1, len}, dark);             // left
        if (dir == 3) c.fill({size - start - i - 1, mid - i, 1, len}, dark);  // right
    }
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: skin-gen <skin folder> [font files...]\n");
        return 2;
    }
    g_out = argv[1];
    fs::create_directories(g_out / "ZRF");
    const Rgb border{70, 80, 95}, light{235, 238, 242}, blue{120, 170, 230};

    Save(Background(1920, 1080), "ZRF/BackGround");
    Save(Frame(40, border, {250, 250, 250}, 255, 8, 0), "ZRF/Popup_ground");
    Save(Frame(40, border, {0, 0, 0}, 0, 8, 0), "ZRF/Popup_frame");
    Save(Bar(40, 2), "ZRF/Popup_separator");
    Save(Frame(30, border, {215, 218, 224}, 255, 6, 0), "ZRF/Scrollbar_container");
    Save(Arrow(30, 0), "ZRF/Scrollbar_up");
    Save(Arrow(30, 1), "ZRF/Scrollbar_down");
    Save(Arrow(30, 2), "ZRF/Scrollbar_left");
    Save(Arrow(30, 3), "ZRF/Scrollbar_right");
    Save(Frame(30, border, {170, 175, 185}, 255, 6, 30), "ZRF/Scrollbar_handle_h");
    Save(Frame(30, border, {170, 175, 185}, 255, 6, 30), "ZRF/Scrollbar_handle");
    Save(Frame(48, {160, 30, 30}, {255, 225, 225}, 255, 10, 0), "ZRF/Error_ground");
    Save(Frame(48, {160, 30, 30}, {0, 0, 0}, 0, 10, 0), "ZRF/Error_frame");
    Save(Frame(48, {170, 130, 20}, {255, 245, 215}, 255, 10, 0), "ZRF/Confirm_ground");
    Save(Frame(48, {170, 130, 20}, {0, 0, 0}, 0, 10, 0), "ZRF/Confirm_frame");
    Save(Frame(48, {30, 80, 150}, {225, 236, 255}, 255, 10, 0), "ZRF/Info_ground");
    Save(Frame(48, {30, 80, 150}, {0, 0, 0}, 0, 10, 0), "ZRF/Info_frame");

    const char* states[] = {"disabled", "enabled", "pressed", "hilight"};
    const Rgb fills[2][4] = {{{200, 200, 200}, light, {170, 185, 205}, blue},
                             {{190, 190, 180}, {245, 240, 225}, {205, 195, 165}, {240, 200, 120}}};
    for (int style = 0; style < 2; ++style)
        for (int s = 0; s < 4; ++s) {
            char name[64];
            std::snprintf(name, sizeof name, "ZRF/Button%d_%s", style + 1, states[s]);
            Save(Frame(40, border, fills[style][s], 255, 10, s == 2 ? -40 : 40), name);
        }
    Save(Bar(40, 10), "ZRF/Button_led");
    Save(Bar(10, 40), "ZRF/Button_vled");
    Save(Mark(16, {60, 60, 70}, 0), "ZRF/Button_lock");
    Save(Mark(16, {60, 60, 70}, 1), "ZRF/Button_menu");
    Save(Mark(16, {60, 60, 70}, 2), "ZRF/Button_clock");
    for (int style = 0; style < 2; ++style) {
        char name[64];
        std::snprintf(name, sizeof name, "ZRF/InputField%d_disabled", style + 1);
        Save(Frame(32, {150, 150, 150}, {225, 225, 225}, 255, 4, 0), name);
        std::snprintf(name, sizeof name, "ZRF/InputField%d_enabled", style + 1);
        Save(Frame(32, border, {255, 255, 255}, 255, 4, 0), name);
        std::snprintf(name, sizeof name, "ZRF/Rect%d_empty", style + 1);
        Save(Frame(32, style ? Rgb{120, 100, 60} : border, {0, 0, 0}, 0, 6, 0), name);
        std::snprintf(name, sizeof name, "ZRF/Rect%d_filled", style + 1);
        Save(Frame(32, style ? Rgb{120, 100, 60} : border, {248, 248, 250}, 200, 6, 0), name);
    }
    for (int style = 0; style < 3; ++style) {
        char name[64];
        std::snprintf(name, sizeof name, "ZRF/Bevel%d_empty", style + 1);
        Save(Frame(30, {static_cast<uint8_t>(100 + 30 * style), 100, 110}, {0, 0, 0}, 0, 3 + 3 * style, 0),
             name);
        std::snprintf(name, sizeof name, "ZRF/Bevel%d_filled", style + 1);
        Save(Frame(30, {static_cast<uint8_t>(100 + 30 * style), 100, 110}, {230, 232, 236}, 255,
                   3 + 3 * style, 20),
             name);
    }
    Save(Disc(34), "ZRF/Led_Round");
    Save(Frame(40, border, {200, 205, 212}, 255, 6, 0), "ZRF/Keyboard_ground");
    // The operator panel's own images (panel_images.cpp).
    g_failures += DrawPanelImages(g_out.string());

    // Fonts: the files go to "Fonts", and "Fonts.txt" names their families.
    fs::create_directories(g_out / "Fonts");
    std::string family = "DejaVu Sans";
    bool first = true;
    for (int i = 2; i < argc; ++i) {
        const fs::path src(argv[i]);
        std::error_code ec;
        fs::copy_file(src, g_out / "Fonts" / src.filename(), fs::copy_options::overwrite_existing, ec);
        if (ec) {
            std::fprintf(stderr, "skin-gen: cannot copy %s\n", argv[i]);
            ++g_failures;
            continue;
        }
        if (first) {
            const std::string f = platform::gfx::font_file_family(src.string());
            if (!f.empty()) family = f;
            first = false;
        }
    }
    std::ofstream txt(g_out / "Fonts.txt");
    txt << "DEFAULT," << family << ",24\n"
        << "TINY," << family << ",16\n"
        << "SMALL," << family << ",20\n"
        << "MEDIUM," << family << ",28\n"
        << "BIG," << family << ",36\n"
        << "HUGE," << family << ",56\n"
        << "BOOT," << family << ",48\n";
    if (!txt) ++g_failures;
    return g_failures ? 1 : 0;
}
