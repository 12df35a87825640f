// The gallery: one screenshot of each kind of window the touch panel shows, drawn headless
// with the Default skin into <build>/gallery for a person to look at, and the simple facts
// an operator would notice checked on them: a box's text inside its frame and away from the
// buttons, no pixel of the page through a pop-up list, lit LEDs in colour.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "frameworklib/app/zrf_app.h"
#include "frameworklib/parameters/zrf_parm.h"
#include "frameworklib/ui/zrf_keyboard.h"
#include "frameworklib/ui/zrf_msgbox.h"
#include "frameworklib/ui/zrf_popup.h"
#include "frameworklib/ui/zrf_skin.h"
#include "operator/vn_panel.h"
#include "platform/gfx/canvas.h"
#include "platform/gfx/image_io.h"
#include "tests/support/drawn_texts.h"
#include "widgets_fixture.h"

namespace fs = std::filesystem;
namespace gui = platform::gui;
using platform::gfx::Bitmap;
using platform::gfx::Rect;
using namespace wtest;

namespace {

// The gallery folder under the build directory is made once, on the first call; every later call
// returns the same path.
const fs::path& Gallery() {
    static const fs::path dir = [] {
        fs::path d = fs::path(VARNOLT_BINARY_DIR) / "gallery";
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

void Shot(const Bitmap& b, const std::string& name) {
    // A failed save fails the test and names the picture that was not written.
    EXPECT_TRUE(platform::gfx::save_png(b, (Gallery() / (name + ".png")).string())) << name;
}

// Saturation is the spread between the largest and smallest of R, G and B. Grey gives 0; the
// filled label's colour (124, 164, 210) gives 210 - 124 = 86.
int Saturation(uint32_t px) {
    const int r = (px >> 16) & 255, g = (px >> 8) & 255, b = px & 255;
    return std::max({r, g, b}) - std::min({r, g, b});
}

// The most saturated pixel of an area.
int MaxSaturation(const Bitmap& b, const Rect& r) {
    // best starts at 0, so an area of no pixels gives 0.
    int best = 0;
    for (int y = r.y; y < r.y + r.h; ++y)
        for (int x = r.x; x < r.x + r.w; ++x) best = std::max(best, Saturation(b.pixel(x, y)));
    return best;
}

// Bounding box of the pixels where two screens differ; w = 0 when none.
Rect Difference(const Bitmap& a, const Bitmap& b) {
    // b is read at a's coordinates. l and t start at the far edges and r and bo at 0, so they move
    // only where a pixel differs, and r and bo are exclusive. One differing pixel at (5, 7) gives
    // {5, 7, 1, 1}.
    int l = a.width(), t = a.height(), r = 0, bo = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (a.pixel(x, y) != b.pixel(x, y)) {
                l = std::min(l, x);
                t = std::min(t, y);
                r = std::max(r, x + 1);
                bo = std::max(bo, y + 1);
            }
    // With no difference r stays 0 and l stays at the width, so r > l fails and the empty
    // rectangle is returned.
    return r > l ? Rect{l, t, r - l, bo - t} : Rect{0, 0, 0, 0};
}

double Px(int v) {
    // Adding 4096 marks a coordinate as absolute pixels rather than grid cells, the form the
    // editor test checks in its stored overrides. Px(40) is 4136.
    return 4096 + v;
}

// Both button lists end with nullptr.
const char* const kOk[] = {"<Ok>", nullptr};
const char* const kRetryIgnore[] = {"<Retry>", "<Ignore>", nullptr};

// A page of every widget kind in its states.
class WidgetsPage : public RecordingPage {
  public:
    WidgetsPage() : RecordingPage("Gallery") {
        // The row ids become the panel's slot indices used below: 0 is the title, 100-106 buttons,
        // 111-134 bar LEDs, 140-143 more buttons, 150-154 labels, 160-164 inputs, 170-172
        // scrollbars and 180-195 round LEDs.
        const uint32_t button = UI_KIND_BUTTON | UI_CENTER | UI_FONT_MEDIUM;
        // The frame's caption sits on its top edge: low enough for the whole caption to show.
        Row(0, UI_KIND_TEXT | UI_FONT_BIG | UI_LEFT, Px(40), Px(40), Px(900), Px(36), "Widgets");
        const char* names[] = {"Enabled", "Pressed", "Disabled", "Lit", "Shadow", "Hold", "Locked"};
        for (int i = 0; i < 7; ++i) {
            uint32_t f = button;
            if (i == 4) f |= UI_SHADOW;
            if (i == 5) f |= UI_HOLD_TO_SET;
            if (i == 6) f |= 3u << 21;
            Row(100 + i, f, Px(40 + 200 * i), Px(90), Px(180), Px(64), names[i]);
        }
        // Bar LEDs: colours 1-4 unlit and lit, a tri-state one at 2, vertical ones.
        for (int c = 1; c <= 4; ++c) {
            // c is ORed into the flags as the LED colour, 1 to 4. Rows 111-114 stay unlit and rows
            // 121-124 carry UI_TRISTATE.
            Row(110 + c, UI_KIND_BUTTON | UI_LEFT | UI_FONT_SMALL | static_cast<uint32_t>(c),
                Px(40 + 200 * (c - 1)), Px(180), Px(180), Px(56), "  Off");
            Row(120 + c, UI_KIND_BUTTON | UI_LEFT | UI_FONT_SMALL | UI_TRISTATE | static_cast<uint32_t>(c),
                Px(40 + 200 * (c - 1)), Px(250), Px(180), Px(56), "  On");
            Row(130 + c,
                UI_KIND_BUTTON | UI_LEFT | UI_FONT_SMALL | UI_LED_VERTICAL | static_cast<uint32_t>(c),
                Px(840 + 200 * (c - 1)), Px(180), Px(180), Px(56), "Vertical");
        }
        Row(140, button | UI_ICON_LEFT | UI_RIGHT, Px(840), Px(250), Px(180), Px(56), "Print",
            "Icon_Print_play");
        // This button has an empty label and only an icon.
        Row(141, button, Px(1040), Px(250), Px(180), Px(56), "", "Toolbar_trashcan");
        Row(142, UI_KIND_BUTTON | UI_CENTER | UI_FONT_MEDIUM | UI_ALTERNATE_SKIN, Px(1240), Px(250), Px(180),
            Px(56), "Alternate");
        Row(143, UI_KIND_BUTTON | UI_CENTER | UI_FONT_MEDIUM, Px(1440), Px(250), Px(180), Px(56), "Speed");
        // Labels.
        const uint32_t label = UI_KIND_LABEL | UI_FONT_MEDIUM;
        Row(150, label | UI_LEFT, Px(40), Px(340), Px(260), Px(50), "Left label");
        Row(151, label | UI_CENTER | UI_SHADOW, Px(320), Px(340), Px(260), Px(50), "Shadowed");
        Row(152, label | UI_CENTER, Px(600), Px(330), Px(260), Px(70), "First line\nSecond line");
        Row(153, label | UI_RIGHT, Px(880), Px(340), Px(260), Px(50), "Right label");
        Row(154, label | UI_CENTER, Px(1160), Px(340), Px(260), Px(50), "Filled");
        // Input fields.
        Row(160, UI_KIND_INPUT | UI_FONT_SMALL, Px(40), Px(420), Px(260), Px(70), "Media width");
        Row(161, UI_KIND_INPUT | UI_FONT_SMALL | UI_RIGHT, Px(320), Px(420), Px(260), Px(70), "Copies");
        Row(162, UI_KIND_INPUT | UI_FONT_SMALL, Px(600), Px(420), Px(260), Px(70), "Disabled");
        Row(163, UI_KIND_INPUT | UI_FONT_SMALL | UI_CENTER, Px(880), Px(420), Px(260), Px(70), "Print mode");
        Row(164, UI_KIND_INPUT | UI_FONT_SMALL | UI_SMALL, Px(1160), Px(420), Px(260), Px(70), "Small field");
        // Scrollbars and round LEDs.
        Row(170, UI_KIND_SCROLLBAR, Px(40), Px(520), Px(40), Px(300), "");
        Row(171, UI_KIND_SCROLLBAR, Px(120), Px(520), Px(400), Px(40), "");
        Row(172, UI_KIND_SCROLLBAR, Px(120), Px(600), Px(400), Px(40), "");
        const char* leds[] = {"Off", "Green", "Red", "Yellow", "Blue", "Grey"};
        for (int c = 0; c < 6; ++c) {
            // The round LEDs are given width and height 0, and colours 0 to 5 that follow the leds
            // names. Rows 190-195 repeat them with UI_SMALL.
            Row(180 + c, UI_KIND_LED | UI_FONT_SMALL | static_cast<uint32_t>(c), Px(600), Px(520 + 40 * c), 0,
                0, leds[c]);
            Row(190 + c, UI_KIND_LED | UI_FONT_SMALL | UI_SMALL | static_cast<uint32_t>(c), Px(800),
                Px(520 + 40 * c), 0, 0, leds[c]);
        }
    }
};

// Members are built in declaration order. app comes before p, so the panel takes the application's
// data folder, and the constructor body then points the skin back at the build directory's
// generated one. parms is initialised before the body runs, after the variables it points to.
struct GalleryPanel {
    GalleryPanel() {
        // A panel made while an application object exists takes the application's data
        // folder: back to the generated skin, loaded again.
        ZRFskin& skin = ZRFgetSkin();
        skin.skinFolder = skin.defaultSkinFolder = "Skins/Default";
        skin.dataFolder = VARNOLT_BINARY_DIR;
        ZRFclearImageCache();
        p.LoadSkinImages();
        p.Show(page);
        // The slots follow the WidgetsPage ids: 101 is pressed, 102 disabled, 103 lit and 154
        // filled blue.
        ZRFwidget* s = p.slots.get();
        s[101].pressed = true;
        s[102].Enable(false);
        s[103].SetHighlight(1);
        s[154].SetFillColor(124, 164, 210, 255);
        s[162].Enable(false);
        // Scrollbar 170 shows 8 of 30 from position 10, 171 shows 4 of 12, and 172 shows all 4 of
        // 4.
        s[170].scrollTotal = 30;
        s[170].scrollVisible = 8;
        s[170].scrollPos = 10;
        s[171].scrollTotal = 12;
        s[171].scrollVisible = 4;
        s[172].scrollTotal = s[172].scrollVisible = 4;
        // These four have their fields set directly, and only they are drawn again afterwards.
        for (int i : {101, 170, 171, 172}) s[i].Draw();
    }
    ZRFapp app;
    TestPanel p;
    WidgetsPage page;
    // values[0] backs the unlit bar LEDs at 0 and values[1] the tri-state ones at 2. Index 0 of
    // each row is unused, since the colours start at 1.
    int32_t values[2][5] = {{0, 0, 0, 0, 0}, {0, 2, 2, 2, 2}};
    int32_t vertical[5] = {0, 1, 0, 1, 0};
    int32_t ledOn[6] = {1, 1, 1, 1, 1, 1};
    double width = 1620.5;
    int32_t copies = 3;
    uint8_t mode = 1;
    char text[32] = "Layout 12";
    static constexpr const char* kModes[] = {"Quality", "Standard", "Draft", nullptr};
    std::vector<std::unique_ptr<ZRFparm>> parms = [this] {
        std::vector<std::unique_ptr<ZRFparm>> v;
        for (int c = 1; c <= 4; ++c) {
            // Each parm ties one of the variables above to the slot id given after its pointer.
            // The round LEDs 180+c and 190+c share ledOn[c].
            v.push_back(std::make_unique<ZRFparm>("", 0, 0, 2, &values[0][c], 110 + c));
            v.push_back(std::make_unique<ZRFparm>("", 0, 2, 2, &values[1][c], 120 + c));
            v.push_back(std::make_unique<ZRFparm>("", 0, vertical[c], 1, &vertical[c], 130 + c));
        }
        for (int c = 0; c < 6; ++c) {
            v.push_back(std::make_unique<ZRFparm>("", 0, 1, 1, &ledOn[c], 180 + c));
            v.push_back(std::make_unique<ZRFparm>("", 0, 1, 1, &ledOn[c], 190 + c));
        }
        v.push_back(std::make_unique<ZRFparm>("Media width", 100.0, 1620.5, 3200.0, &width, 160, "%.1f mm"));
        v.push_back(std::make_unique<ZRFparm>("Copies", 1, 3, 999, &copies, 161, "%.0f"));
        v.push_back(std::make_unique<ZRFparm>("", 1, 3, 999, &copies, 162, "%.0f"));
        v.push_back(std::make_unique<ZRFparm>("Print mode", 0, 1, 2, &mode, 163, kModes));
        v.push_back(std::make_unique<ZRFparm>("Small", 1, 3, 999, &copies, 164, "%.0f"));
        // Slots 163 and 143 share mode and the kModes names.
        v.push_back(std::make_unique<ZRFparm>("Speed", 0, 1, 2, &mode, 143, kModes));
        return v;
    }();
};

// A confirm, error or information box with its text, and the same box without it.
struct BoxShots {
    Bitmap blank, shown;
    Rect frame;
    std::vector<Rect> buttons;
};

BoxShots ShootBox(ZRFpanel& p, int kind, const char* text, const char* second, const char* const* buttons,
                  const char* const* icons) {
    BoxShots s;
    // Present shows the page alone before each box. The empty box is destroyed at the end of its
    // block, before the box with text is opened.
    p.Present(0, 0, 0, 0);
    {
        ZRFmsgbox box(kind, "", nullptr, buttons, icons);
        s.blank = *box.screenBitmap;
    }
    p.Present(0, 0, 0, 0);
    ZRFmsgbox box(kind, text, second, buttons, icons);
    s.shown = *box.screenBitmap;
    ZRFskin& skin = ZRFgetSkin();
    // The frame image is chosen by kind; any kind other than confirm or error gets the info frame.
    const ZRFbitmap* f = (kind == ZRF_BOX_CONFIRM ? skin.confirmFrame
                          : kind == ZRF_BOX_ERROR ? skin.errorFrame
                                                  : skin.infoFrame)
                             .get();
    // The frame is centred across the box, and down within its first rows - 2 cells. For example,
    // a box 800 wide with a frame 700 wide gives boxX + 50.
    s.frame = {box.boxX + (box.boxW - f->width()) / 2,
               box.boxY + ((box.rows - 2) * box.cellHeight - f->height()) / 2, f->width(), f->height()};
    // Buttons are looked up by ids counting up from ZRF_MODAL_ID_BASE; an id with no widget is
    // skipped.
    for (int i = 0; i < box.buttonCount; ++i)
        if (const ZRFwidget* b = box.FindListedWidget(ZRF_MODAL_ID_BASE + i))
            s.buttons.push_back({b->x, b->y, b->width, b->height});
    return s;
}

void CheckBox(const BoxShots& s, const std::string& name) {
    // The text's bounds are the pixels that changed between the empty box and the filled one. They
    // must stay 10 pixels inside the frame's left, top and right, and end at least 8 pixels above
    // every button; each button must lie within the frame's left and bottom.
    const Rect text = Difference(s.blank, s.shown);
    ASSERT_GT(text.w, 0) << name;
    EXPECT_GE(text.x, s.frame.x + 10) << name;
    EXPECT_GE(text.y, s.frame.y + 10) << name;
    EXPECT_LE(text.x + text.w, s.frame.x + s.frame.w - 10) << name;
    for (const Rect& b : s.buttons) {
        EXPECT_LE(text.y + text.h, b.y - 8) << name;
        EXPECT_GE(b.x, s.frame.x) << name;
        EXPECT_LE(b.y + b.h, s.frame.y + s.frame.h) << name;
    }
}

}  // namespace

TEST(Gallery, PageOfEveryWidgetKind) {
    // drawn records texts as they are drawn, and Cut reports those cut off on the given bitmap, so
    // an empty string means every text showed whole.
    uitest::DrawnTexts drawn;
    GalleryPanel g;
    // Every text shows whole, the page's own title included.
    EXPECT_EQ(drawn.Cut(*g.p.screenBitmap), "");
    const Bitmap& screen = *g.p.screenBitmap;
    Shot(screen, "widgets");
    ZRFwidget* s = g.p.slots.get();
    // For each colour, a 30 by 6 strip 4 pixels inside the LED is sampled: unlit must stay below
    // 40, lit must go above 120. The tri-state one is checked at two heights, y + 4 and y + 12.
    for (int c = 1; c <= 4; ++c) {
        // Unlit bar LEDs are grey, lit ones (and both of a tri-state one at 2) coloured.
        EXPECT_LT(MaxSaturation(screen, {s[110 + c].x + 4, s[110 + c].y + 4, 30, 6}), 40) << c;
        EXPECT_GT(MaxSaturation(screen, {s[120 + c].x + 4, s[120 + c].y + 4, 30, 6}), 120) << c;
        EXPECT_GT(MaxSaturation(screen, {s[120 + c].x + 4, s[120 + c].y + 12, 30, 6}), 120) << c;
        // Only round LEDs 181-184 are checked, in their left 20 columns. 180 ("Off") and 185
        // ("Grey") are not.
        EXPECT_GT(MaxSaturation(screen, {s[180 + c].x, s[180 + c].y, 20, s[180 + c].height}), 120) << c;
    }
}

TEST(Gallery, BoxesWithShortAndLongTexts) {
    GalleryPanel g;
    std::string longText;
    while (longText.size() < 150) longText += "The ink pressure of channel 3 is low: check the tank ";
    longText.resize(150);
    std::string longest;
    while (longest.size() < 250) longest += "Print head 4 reports a temperature fault, check it ";
    longest.resize(250);
    const char* const noYes[] = {"<No>", "<Yes>", nullptr};
    const char* const noYesIcons[] = {"ZRF/Icon_Cancel[40,40]", "ZRF/Icon_OK[40,40]", nullptr};
    struct Case {
        const char* name;
        int kind;
        const char* text;
        const char* second;
        const char* const* buttons;
        const char* const* icons;
    } cases[] = {
        {"confirm-short", ZRF_BOX_CONFIRM, "Delete job?", nullptr, noYes, noYesIcons},
        {"confirm-long", ZRF_BOX_CONFIRM, longText.c_str(), nullptr, noYes, noYesIcons},
        {"error-short", ZRF_BOX_ERROR, "Ink pressure low", "E 12", kRetryIgnore, nullptr},
        {"error-long", ZRF_BOX_ERROR, longText.c_str(), "E 12", kRetryIgnore, nullptr},
        {"error-longest", ZRF_BOX_ERROR, longest.c_str(), "E 12", kRetryIgnore, nullptr},
        {"info-short", ZRF_BOX_INFO, "Job printed", nullptr, kOk, nullptr},
        {"info-long", ZRF_BOX_INFO, longText.c_str(), nullptr, kOk, nullptr},
    };
    // Each picture is saved before its layout is checked, so a failing box still leaves its image
    // in the gallery.
    for (const Case& c : cases) {
        const BoxShots s = ShootBox(g.p, c.kind, c.text, c.second, c.buttons, c.icons);
        Shot(s.shown, c.name);
        CheckBox(s, c.name);
    }
}

TEST(Gallery, PopupListOverWidgets) {
    GalleryPanel g;
    ZRFwidget* s = g.p.slots.get();
    const char* items[] = {"Quality", "Standard", "Draft", "Fast draft", "Calibration", nullptr};
    // The list opens from the filled label 154, whose blue is the only saturated colour the check
    // counts.
    ZRFpopup list(&s[154], "Print mode", items, nullptr, 35);
    const Bitmap& screen = *list.screenBitmap;
    Shot(screen, "popup");
    // The rows cover what lies under them: the page behind the list shows nowhere inside it.
    const Bitmap& page = *g.p.screenBitmap;
    int under = 0, through = 0;
    // Across the list's area, the pixels where the page below is saturated (60 or more, the
    // label's 86) are counted. Any of them still saturated on the list's screen would be the page
    // showing through.
    for (int y = list.listTop; y < list.listBottom; ++y)
        for (int x = list.listLeft; x < list.listRight; ++x) {
            if (Saturation(page.pixel(x, y)) < 60) continue;  // the filled label's blue
            ++under;
            if (Saturation(screen.pixel(x, y)) >= 60) ++through;
        }
    EXPECT_GT(under, 1000);  // the list does lie over the filled label
    EXPECT_EQ(through, 0);
}

TEST(Gallery, TextKeyboardKeypadAndFloatingPage) {
    GalleryPanel g;
    // name is the buffer the text parm edits. Each edit is cancelled inside its block, while the
    // keyboard still exists.
    char name[40] = "Layout 12";
    ZRFparm text("Layout name", "Layout 12", name, 0);
    {
        ZRFkeyboard kb("Layout name", &text, false);
        Shot(*kb.screenBitmap, "keyboard");
        for (int id : {ZRF_KEY_ENTER, ZRF_KEY_BACKSPACE}) {
            const ZRFwidget* k = kb.FindListedWidget(id);
            // The Enter and Backspace keys must each carry a loaded icon that is not empty.
            ASSERT_TRUE(k && k->icon && !k->icon->empty()) << id;
        }
        text.CancelEdit();
    }
    int32_t copies = 3;
    ZRFparm number("Copies", 1, 3, 999, &copies, 0, "%.0f");
    g.p.Present(0, 0, 0, 0);  // each window over the page alone
    {
        ZRFkeyboard pad("Copies", &number, false);
        Shot(*pad.screenBitmap, "keypad");
        number.CancelEdit();
    }
    // A panel of 1024 pixels or less gets the full-screen keyboard.
    g.p.SetGeometry(1024, 768, 12, 12);
    g.p.UpdateGrid();
    g.p.Present(0, 0, 0, 0);
    {
        ZRFkeyboard kb("Layout name", &text, false);
        EXPECT_FALSE(kb.floating);
        Bitmap shot(1024, 768);
        platform::gfx::Canvas(shot).copy(0, 0, *kb.screenBitmap, {0, 0, 1024, 768});
        Shot(shot, "keyboard-full-screen");
        text.CancelEdit();
    }
    // The panel goes back to 1920 by 1080 before the floating page is built.
    g.p.SetGeometry(1920, 1080, 24, 18);
    g.p.UpdateGrid();
    RecordingPage page("Settings");
    page.floatWidth = 6;
    page.floatHeight = 5;
    // Without Px these rows are in grid cells, fractions allowed, inside a floating page 6 cells
    // wide and 5 high.
    page.Row(0, UI_KIND_TEXT | UI_FONT_MEDIUM | UI_CENTER, 0.2, 0.2, 5.6, 0.8, "Settings");
    page.Row(70, UI_KIND_INPUT | UI_FONT_SMALL, 0.5, 1.2, 5, 1.2, "Media width");
    page.Row(71, UI_KIND_BUTTON | UI_CENTER | UI_FONT_MEDIUM, 3.5, 3.4, 2, 1, "Close");
    ZRFpage::Register(&page, "Settings");
    // The press point is set to the centre of the 1920 by 1080 screen before the floating page
    // opens.
    g.p.pressX = 960;
    g.p.pressY = 540;
    g.p.Present(0, 0, 0, 0);
    // The frame check compares one pixel just inside the floating page's left edge, halfway down,
    // with the page behind it.
    ZRFfloatpage f(&page);
    Shot(*f.screenBitmap, "floating-page");
    // The floating frame is drawn round the page.
    EXPECT_NE(f.screenBitmap->pixel(f.x + 1, f.y + f.height / 2),
              g.p.screenBitmap->pixel(f.x + 1, f.y + f.height / 2));
}

TEST(Gallery, OperatorYesNoBoxAsksAndAnswers) {
    wtest::Setup();
    VNpanel v;
    v.SetGeometry(1920, 1080, 24, 18);
    v.UpdateGrid();
    v.create(nullptr, {0, 0, 1920, 1080}, "varnolt", 0);
    v.LoadFonts();
    v.LoadSkinImages();
    // The modal hooks are installed only after the operator panel is created and its fonts and
    // skin images are loaded.
    ZRFinstallModalHooks();
    gui::System::pump();
    // Button i of an 800 x 480 box centred on the screen: the first ("<No>") is the rightmost.
    auto button = [](int i) { return platform::gfx::Point{560 + 800 - 270 - 210 * i + 96, 300 + 360 + 30}; };
    // The hook is a lambda without captures, so it can reach only a static. shown keeps the screen
    // of the last box that became ready.
    static Bitmap shown;
    ZRFmodalReadyHook = [](ZRFwnd* w) { shown = *w->screenBitmap; };
    // The tap is queued before YesNoBox is called, and the box's own wait picks it up. Button 1
    // answers yes and button 0 answers no.
    for (auto [tap, answer] : {std::pair{1, true}, std::pair{0, false}}) {
        Input().mouse_down(button(tap).x, button(tap).y);
        Input().mouse_up(button(tap).x, button(tap).y);
        EXPECT_EQ(v.YesNoBox("<Delete job?>"), answer);
    }
    ZRFmodalReadyHook = nullptr;
    // The saved picture is the second box, the one answered with "<No>".
    Shot(shown, "operator-yes-no");
    ASSERT_FALSE(shown.empty());
}
