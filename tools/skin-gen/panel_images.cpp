// The operator panel's images of the "Default" skin: boot pictures, list and menu buttons,
// toolbar and editor icons, scroll bar and ruler parts, the logo. Flat shapes in the colours of
// the rest of the skin; every image a page or the panel names is here.
#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/gfx/bitmap.h"
#include "platform/gfx/canvas.h"
#include "platform/gfx/image_io.h"

namespace {

using platform::gfx::Bitmap;
using platform::gfx::Canvas;
using platform::gfx::Pen;
using platform::gfx::Rgb;

int g_failures = 0;
std::string g_folder;

// Writes b as "<folder>/<name>.png". A failed write is reported on stderr and counted rather than
// thrown, so drawing goes on with the next image. The folder is not created here, so it must
// already exist.
void Save(const Bitmap& b, const std::string& name) {
    const std::string path = g_folder + "/" + name + ".png";
    if (!platform::gfx::save_png(b, path)) {
        std::fprintf(stderr, "skin-gen: cannot write %s\n", path.c_str());
        ++g_failures;
    }
}

// A w x h bitmap filled edge to edge with one colour, with no frame and no mark.
Bitmap Plain(int w, int h, Rgb c) {
    Bitmap b(w, h);
    Canvas(b).fill({0, 0, w, h}, c);
    return b;
}

// A square icon: a frame of the colour with a light inside and a mark (0 bar, 1 plus, 2 cross,
// 3 triangle, 4 two bars, 5 disc, 6 grid, 7 arrow left, 8 arrow right).
Bitmap Icon(int w, int h, Rgb c, int mark) {
    Bitmap b(w, h);
    Canvas k(b);
    // The full fill turns into a 2-pixel frame once the light rectangle below covers everything
    // but 2 pixels on each side; a 24 x 24 icon keeps a 20 x 20 light inside.
    k.fill({0, 0, w, h}, c);
    k.fill({2, 2, w - 4, h - 4}, {245, 246, 248});
    // r is a quarter of the shorter side, so marks span about half the icon: 40 x 40 gives r = 10
    // and a 20-pixel mark, and 80 x 100 gives r = 20.
    const int cx = w / 2, cy = h / 2, r = std::min(w, h) / 4;
    Pen pen{c, 3, false};
    switch (mark) {
        case 0:
            // A horizontal bar 2r wide and 4 pixels tall, centred on the icon.
            k.fill({cx - r, cy - 2, 2 * r, 4}, c);
            break;
        case 1:
            k.fill({cx - r, cy - 2, 2 * r, 4}, c);
            k.fill({cx - 2, cy - r, 4, 2 * r}, c);
            break;
        case 2:
            k.line(cx - r, cy - r, cx + r, cy + r, pen);
            k.line(cx - r, cy + r, cx + r, cy - r, pen);
            break;
        case 3:
            // The triangle is built from one-pixel rows. Each row is one pixel narrower than the
            // last, and its left end moves right every second row, so the rows stay centred and
            // the point faces down. For r = 6 the top row is 13 pixels wide and the twelfth row is
            // 2.
            for (int i = 0; i < 2 * r; ++i) k.fill({cx - r + i / 2, cy - r + i, 1 + (2 * r - i), 1}, c);
            break;
        case 4:
            // Two bars, each r/2 + 1 wide: one at the left edge of the mark and one starting r/2
            // right of the centre.
            k.fill({cx - r, cy - r, r / 2 + 1, 2 * r}, c);
            k.fill({cx + r / 2, cy - r, r / 2 + 1, 2 * r}, c);
            break;
        case 5:
            k.ellipse({cx - r, cy - r, 2 * r, 2 * r}, nullptr, &c);
            break;
        case 6:
            // Three horizontal and three vertical lines, each 2 pixels thick, at offsets -r/2, 0
            // and +r/2 from the centre.
            for (int i = -1; i <= 1; ++i) {
                k.fill({cx - r, cy + i * r / 2, 2 * r, 2}, c);
                k.fill({cx + i * r / 2, cy - r, 2, 2 * r}, c);
            }
            break;
        case 7:
            k.line(cx + r, cy, cx - r, cy, pen);
            k.line(cx - r, cy, cx, cy - r, pen);
            k.line(cx - r, cy, cx, cy + r, pen);
            break;
        // Mark 8, and any value not listed above, draws the right arrow.
        default:
            k.line(cx - r, cy, cx + r, cy, pen);
            k.line(cx + r, cy, cx, cy - r, pen);
            k.line(cx + r, cy, cx, cy + r, pen);
            break;
    }
    return b;
}

Bitmap Boot(int w, int h, Rgb top, Rgb mark) {
    Bitmap b(w, h);
    Canvas k(b);
    for (int y = 0; y < h; ++y) {
        // f falls from 255 on the top row toward 135 at the bottom and scales every channel of
        // top. For h = 1080 the last row gets 255 - 119 = 136, a little over half brightness.
        const int f = 255 - 120 * y / h;
        k.fill({0, y, w, 1}, {static_cast<uint8_t>(top.r * f / 255), static_cast<uint8_t>(top.g * f / 255),
                              static_cast<uint8_t>(top.b * f / 255)});
    }
    // A centred cross. On 1920 x 1080 the horizontal bar covers x 760 to 1159 and y 520 to 559.
    k.fill({w / 2 - 200, h / 2 - 20, 400, 40}, mark);
    k.fill({w / 2 - 20, h / 2 - 200, 40, 400}, mark);
    return b;
}

}  // namespace

// Draws the panel's images into the skin folder; the number of images that failed.
int DrawPanelImages(const std::string& folder) {
    // Save reads g_folder, so it is set before the first image. Resetting g_failures makes the
    // return value count only this call.
    g_folder = folder;
    g_failures = 0;
    const Rgb blue{40, 110, 190}, green{40, 150, 80}, red{200, 60, 60}, orange{230, 140, 30},
        grey{110, 115, 125}, violet{130, 90, 200};

    // The two boot pictures differ only in their ground and cross colours.
    Save(Boot(1920, 1080, {60, 90, 140}, {230, 235, 245}), "BootGround");
    Save(Boot(1920, 1080, {120, 60, 60}, {245, 235, 230}), "BootGround_WY");
    Save(Plain(80, 100, grey), "OverObject");
    Save(Plain(80, 100, blue), "OverObjectCurrent");
    const struct {
        const char* name;
        Rgb colour;
        int mark;
    } menus[] = {{"delete", red, 2},       {"trashcan", orange, 0}, {"archive", blue, 3},
                 {"archive_out", blue, 7}, {"play", green, 8},      {"pause", orange, 4},
                 {"skip", grey, 1},        {"abort", red, 2},       {"stop", orange, 5}};
    // Each entry becomes an 80 x 100 icon named "Menu_" followed by the entry's name.
    for (const auto& m : menus) {
        // The medium rows ask for "[40,50]": the loader scales this one.
        Save(Icon(80, 100, m.colour, m.mark), std::string("Menu_") + m.name);
    }
    Save(Icon(32, 32, green, 8), "Icon_play");
    Save(Icon(32, 32, orange, 4), "Icon_pause");
    Save(Icon(32, 32, grey, 1), "Icon_skip");
    Save(Icon(24, 24, grey, 3), "Icon_RulerUp");
    Save(Icon(24, 24, grey, 3), "Icon_RulerDown");
    Save(Icon(24, 24, blue, 3), "Icon_RulerNextUp");
    Save(Icon(24, 24, blue, 3), "Icon_RulerNextDown");
    Save(Plain(16, 64, {215, 218, 224}), "ScrollBar_Background");
    Save(Plain(16, 64, blue), "ScrollBar_Color");
    Save(Plain(16, 64, {150, 155, 165}), "Scrollbar_handle2");
    Save(Plain(472, 210, {235, 240, 236}), "Sfondo_Active");
    Save(Plain(472, 210, {228, 230, 234}), "Sfondo_Active_Empty");
    Save(Plain(64, 50, {250, 250, 240}), "Ruler_Background");
    Save(Plain(64, 50, {240, 240, 232}), "Ruler_h_bkg");
    Save(Plain(50, 64, {240, 240, 232}), "Ruler_v_bkg");
    Save(Plain(64, 2, {190, 192, 198}), "separatore");
    Save(Icon(32, 32, red, 5), "ObjMemoryLeak");
    Save(Icon(60, 60, red, 2), "Icon_RemoveImage");

    // Main-page widgets.
    Save(Icon(40, 40, blue, 8), "OutQ_Q_Icon");
    Save(Icon(40, 40, green, 5), "OutQ_P_Icon");
    Save(Icon(40, 40, blue, 3), "OutQ_A_Icon");
    Save(Icon(40, 40, orange, 0), "OutQ_T_Icon");
    Save(Icon(40, 40, violet, 5), "SourceQ_R_icon");
    Save(Icon(40, 40, blue, 3), "SourceQ_A_icon");
    Save(Icon(40, 40, red, 0), "SourceQ_T_icon");
    // i = 1, 2 and 3 pick the grid, two-bar and single-bar marks, giving ListTypeIcon1 to
    // ListTypeIcon3.
    for (int i = 1; i <= 3; ++i)
        Save(Icon(40, 40, grey, i == 1 ? 6 : i == 2 ? 4 : 0), "ListTypeIcon" + std::to_string(i));
    const struct {
        const char* name;
        Rgb colour;
        int mark;
    } tools[] = {{"select_all", blue, 1}, {"unselect_all", grey, 0}, {"trashcan", orange, 0},
                 {"delete", red, 2},      {"archive", blue, 3},      {"archive_out", blue, 7},
                 {"play", green, 8},      {"pause", orange, 4},      {"skip", grey, 1}};
    // Toolbar icons are 48 x 48 and named "Toolbar_" followed by the entry's name.
    for (const auto& t : tools) Save(Icon(48, 48, t.colour, t.mark), std::string("Toolbar_") + t.name);
    Save(Icon(64, 64, green, 8), "Icon_Print_play");
    Save(Icon(64, 64, orange, 4), "Icon_Print_pause");
    Save(Icon(64, 64, blue, 3), "Icon_Archive");
    Save(Icon(64, 64, grey, 5), "Icon_Settings2");
    Save(Icon(64, 64, grey, 6), "Icon_Grid");
    Save(Icon(64, 64, violet, 1), "Icon_Puzzle");
    Save(Icon(64, 64, red, 0), "Icon_Wipe");
    Save(Icon(64, 64, grey, 7), "Icon_Undo");
    Save(Icon(64, 64, grey, 8), "Icon_Redo");
    Save(Icon(64, 64, orange, 5), "Icon_Layout_Lock");
    Save(Icon(220, 60, blue, 5), "logo");
    Save(Icon(220, 60, red, 5), "logo_WY");
    const char* states[] = {"disabled", "enabled", "pressed", "hilight"};
    const Rgb fills[] = {{205, 205, 205}, {236, 238, 242}, {180, 192, 210}, {190, 215, 245}};
    // One 40 x 40 slate square for each state. Its inside, inset by 2 pixels, takes that state's
    // fill, and states and fills pair by index.
    for (int s = 0; s < 4; ++s) {
        Bitmap b = Plain(40, 40, {90, 100, 115});
        Canvas(b).fill({2, 2, 36, 36}, fills[s]);
        Save(b, std::string("Button_Background_") + states[s]);
    }
    // Zero when every image was written.
    return g_failures;
}
