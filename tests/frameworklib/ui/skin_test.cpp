#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

#include "frameworklib/ui/zrf_panel.h"
#include "frameworklib/ui/zrf_skin.h"
#include "ui_fixture.h"

namespace fs = std::filesystem;
using platform::gfx::Bitmap;

namespace {

// A skin tree in the working folder ("Skins/Custom", "Skins/Default") and one below a
// separate data folder, with small generated images.
class Loader : public ::testing::Test {
  protected:
    void SetUp() override {
        uitest::Setup();
        root = uitest::WorkFolder() / "loader";
        data = uitest::WorkFolder() / "data";
        fs::remove_all(root);
        fs::remove_all(data);
        const fs::path custom = root / "Skins/Custom", def = root / "Skins/Default";
        uitest::WritePng(custom / "Img.png", uitest::Solid(200, 200, 0xFF0000FF));
        Bitmap icon(20, 20);
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 20; ++x) {
                const uint32_t a = 60 + 10 * x;  // alpha 60..250, grey with some colour
                icon.set_pixel(x, y, (a << 24) | ((a * 3 / 4) << 16) | ((a / 2) << 8) | (a / 4));
            }
        uitest::WritePng(custom / "Icon.png", icon);
        uitest::WritePng(custom / "Grey.png", uitest::Solid(8, 8, 0xC8646464));
        uitest::WritePng(custom / "Over.png", uitest::Solid(4, 4, 0xFFFF0000));
        uitest::WritePng(def / "Order.png", uitest::Solid(2, 2, 0xFF00FF00));
        uitest::WritePng(custom / "Order.png", uitest::Solid(2, 2, 0xFFFF0000));
        uitest::WritePng(def / "Order2.png", uitest::Solid(2, 2, 0xFF00FF00));
        uitest::WritePng(custom / "Order2.tif", uitest::Solid(2, 2, 0xFFFF0000));  // decoded by content
        uitest::WritePng(data / "Skins/Custom/OnlyData.png", uitest::Solid(2, 2, 0xFF123456));
        fs::current_path(root);
        ZRFskin& s = ZRFgetSkin();
        s.skinFolder = "Skins/Custom";
        s.defaultSkinFolder = "Skins/Default";
        s.dataFolder = data.string();
        s.embedded = false;
        ZRFclearImageCache();
    }
    void TearDown() override {
        fs::current_path(uitest::WorkFolder());
        uitest::UseDefaultSkin();
    }
    fs::path root, data;
};

}  // namespace

TEST_F(Loader, SizePartFitsAndCentresTheImage) {
    ZRFimage b = ZRFloadImage("Img[100,50]", false, false);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->width(), 100);
    EXPECT_EQ(b->height(), 50);
    EXPECT_EQ(b->pixel(24, 25), 0u);
    EXPECT_EQ(b->pixel(25, 25), 0xFF0000FFu);
    EXPECT_EQ(b->pixel(74, 25), 0xFF0000FFu);
    EXPECT_EQ(b->pixel(75, 25), 0u);
}

TEST_F(Loader, ColourPartRecolours) {
    ZRFimage plain = ZRFloadImage("Icon", false, false);
    ZRFimage red = ZRFloadImage("Icon#00FF0000", false, false);
    ZRFimage tint = ZRFloadImage("Icon#80FF0000", false, false);
    for (int x = 0; x < 20; x += 3) {
        const uint32_t a = plain->pixel(x, 5) >> 24;
        // Silhouette: flat red with the image's own alpha.
        EXPECT_EQ(red->pixel(x, 5), (a << 24) | (a << 16)) << x;
        // Tint: about half the alpha, red dominating, colour never above alpha.
        const uint32_t t = tint->pixel(x, 5);
        EXPECT_EQ(t >> 24, 0x80 * a / 255) << x;
        EXPECT_GT((t >> 16) & 0xFF, (t >> 8) & 0xFF);
        for (int shift : {0, 8, 16}) EXPECT_LE((t >> shift) & 0xFF, t >> 24);
    }
    // The grey branch of the tint (no saturation) keeps colour at or below alpha as well.
    ZRFimage grey = ZRFloadImage("Grey#FFFFFFFF", false, false);
    const uint32_t g = grey->pixel(3, 3);
    for (int shift : {0, 8, 16}) EXPECT_LE((g >> shift) & 0xFF, g >> 24);
}

TEST_F(Loader, CacheSharesBitmapsAndCompositionsAreAlwaysCached) {
    ZRFimage a = ZRFloadImage("Icon[10,10]#FF00EE00", true, false);
    ZRFimage b = ZRFloadImage("Icon[10,10]#FF00EE00", true, false);
    ZRFimage c = ZRFloadImage("Icon[10,10]#FF00EE00", false, false);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_NE(a.get(), c.get());
    ZRFimage comp = ZRFloadImage("Img[40,40]+Over(12,4)", false, false);
    ASSERT_TRUE(comp);
    EXPECT_EQ(comp->pixel(12, 4), 0xFFFF0000u);
    EXPECT_EQ(comp->pixel(11, 4), 0xFF0000FFu);
    EXPECT_EQ(comp->pixel(16, 8), 0xFF0000FFu);
    EXPECT_EQ(ZRFloadImage("Img[40,40]+Over(12,4)", false, false).get(), comp.get());
    // The cache is bounded; names past the bound still load.
    for (int i = 0; i < 600; ++i)
        ASSERT_TRUE(ZRFloadImage("Over[" + std::to_string(i + 1) + ",4]", true, false));
    EXPECT_LE(ZRFimageCacheSize(), ZRF_IMAGE_CACHE_MAX);
}

TEST_F(Loader, SearchOrderAndMissingFiles) {
    EXPECT_EQ(ZRFloadImage("Order", false, false)->pixel(0, 0), 0xFFFF0000u);  // skin before Default
    // Folders come before extensions: the skin's .tif wins over Default's .png.
    EXPECT_EQ(ZRFloadImage("Order2", false, false)->pixel(0, 0), 0xFFFF0000u);
    EXPECT_EQ(ZRFloadImage("OnlyData", false, false)->pixel(0, 0), 0xFF123456u);
    EXPECT_EQ(ZRFloadImage("Missing", false, true), nullptr);
    ZRFimage empty = ZRFloadImage("Missing", false, false);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    ZRFgetSkin().embedded = true;  // only below the working folder
    EXPECT_EQ(ZRFloadImage("OnlyData", false, true), nullptr);
}

TEST_F(Loader, DefaultSkinHasEveryFrameworkImage) {
    fs::current_path(uitest::WorkFolder());
    uitest::UseDefaultSkin();
    ZRFpanel::LoadImage("x", false, true);  // no panel needed for loading
    const char* names[] = {"BackGround",          "Popup_ground",     "Scrollbar_handle", "Error_frame",
                           "Button1_hilight",     "Button2_disabled", "Button_vled",      "Button_clock",
                           "InputField2_enabled", "Rect2_filled",     "Bevel3_empty",     "Led_Round",
                           "Keyboard_ground"};
    for (const char* n : names) {
        ZRFimage b = ZRFloadImage(ZRFpanel::FrameworkImagePath(n), false, true);
        ASSERT_TRUE(b) << n;
        EXPECT_FALSE(b->empty()) << n;
        if (std::string(n).find("_") != std::string::npos && std::string(n) != "Popup_separator" &&
            std::string(n).find("led") == std::string::npos &&
            std::string(n).find("Button_") == std::string::npos && std::string(n) != "Led_Round") {
            EXPECT_GE(b->width(), 21) << n;  // frames are drawn nine-slice
            EXPECT_GE(b->height(), 21) << n;
        }
    }
}

namespace {

// Every image name the sources ask the skin for, found by the calls and prefixes that name
// skin images, plus the names the framework builds from parts when it loads the skin.
const char* const kStates[] = {"disabled", "enabled", "pressed", "hilight"};

std::set<std::string> SkinNamesInSources() {
    std::set<std::string> names;
    for (int style = 1; style <= 2; ++style)
        for (const char* state : kStates) names.insert("ZRF/Button" + std::to_string(style) + "_" + state);
    for (const char* n : {"BackGround",
                          "Popup_ground",
                          "Popup_frame",
                          "Popup_separator",
                          "Scrollbar_container",
                          "Scrollbar_up",
                          "Scrollbar_down",
                          "Scrollbar_left",
                          "Scrollbar_right",
                          "Scrollbar_handle_h",
                          "Scrollbar_handle",
                          "Error_ground",
                          "Error_frame",
                          "Confirm_ground",
                          "Confirm_frame",
                          "Info_ground",
                          "Info_frame",
                          "Button_led",
                          "Button_vled",
                          "Button_lock",
                          "Button_menu",
                          "Button_clock",
                          "InputField1_disabled",
                          "InputField1_enabled",
                          "InputField2_disabled",
                          "InputField2_enabled",
                          "Rect1_empty",
                          "Rect1_filled",
                          "Rect2_empty",
                          "Rect2_filled",
                          "Bevel1_empty",
                          "Bevel1_filled",
                          "Bevel2_empty",
                          "Bevel2_filled",
                          "Bevel3_empty",
                          "Bevel3_filled",
                          "Led_Round",
                          "Keyboard_ground"})
        names.insert(std::string("ZRF/") + n);
    // A name as given: the folder kept, size, colour and offset parts cut off.
    auto base = [](std::string n) { return n.substr(0, n.find_first_of("#([")); };
    static const std::regex literal(
        R"re("((?:ZRF/)?[A-Za-z][A-Za-z0-9_]*(?:\[[0-9, ]*\])?(?:#[0-9A-Fa-f]{8})?)")re");
    static const std::regex framework(R"re(FrameworkImagePath\("([^"]+)"\))re");
    static const std::regex states(R"re(LoadStateImages\("([^"]+)"\))re");
    static const std::regex prefixed(
        "^((ZRF/"
        ")?(Icon|Toolbar|Menu|OutQ|SourceQ|Keyboard|Floating|Popup|Scrollbar|ScrollBar|Ruler|Sfondo)_.+|"
        "ListTypeIcon[0-9]+|BootGround.*|OverObject.*|IconLayout.*)$");
    const fs::path source(VARNOLT_SOURCE_DIR);
    for (const char* folder : {"frameworklib", "operator", "printserver", "app"}) {
        if (!fs::exists(source / folder)) continue;
        for (const auto& e : fs::recursive_directory_iterator(source / folder)) {
            const std::string ext = e.path().extension().string();
            if (ext != ".cpp" && ext != ".h") continue;
            std::ifstream in(e.path());
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            for (std::sregex_iterator m(text.begin(), text.end(), framework), end; m != end; ++m)
                names.insert("ZRF/" + base((*m)[1]));
            for (std::sregex_iterator m(text.begin(), text.end(), states), end; m != end; ++m)
                for (const char* state : kStates) names.insert(base((*m)[1]) + "_" + state);
            for (std::sregex_iterator m(text.begin(), text.end(), literal), end; m != end; ++m) {
                std::string n = base((*m)[1]);
                // The framework asks only its own folder for its images.
                if (std::string(folder) == "frameworklib" && n.rfind("ZRF/", 0) != 0) n = "ZRF/" + n;
                if (std::regex_match(n, prefixed)) names.insert(n);
            }
        }
    }
    return names;
}

}  // namespace

TEST_F(Loader, DefaultSkinHoldsEveryImageTheSourcesName) {
    fs::current_path(uitest::WorkFolder());
    uitest::UseDefaultSkin();
    const std::set<std::string> names = SkinNamesInSources();
    // The scan sees the framework's own asks and the operator panel's.
    for (const char* known : {"ZRF/Keyboard_bks", "ZRF/Keyboard_enter", "ZRF/Icon_CloseWnd",
                              "ZRF/Floating_ground", "ZRF/Icon_OK", "ZRF/Icon_Cancel"})
        EXPECT_TRUE(names.count(known)) << known;
    std::string missing;
    for (const std::string& n : names)
        if (ZRFfindImageFile(n).empty()) missing += " " + n;
    EXPECT_EQ(missing, "");
    // Frames drawn nine-slice are at least 21 pixels; the box frames hold the text area
    // (300 + 430 wide, 165 + 180 high) and the buttons' row below it.
    for (const char* n : {"Popup_frame", "Floating_ground", "Scrollbar_container", "Button1_enabled",
                          "InputField1_enabled", "Rect1_filled", "Bevel1_filled"}) {
        ZRFimage b = ZRFloadImage(ZRFpanel::FrameworkImagePath(n), false, true);
        ASSERT_TRUE(b) << n;
        EXPECT_GE(std::min(b->width(), b->height()), 21) << n;
    }
    for (const char* n : {"Confirm_frame", "Error_frame", "Info_frame"}) {
        ZRFimage b = ZRFloadImage(ZRFpanel::FrameworkImagePath(n), false, true);
        ASSERT_TRUE(b) << n;
        EXPECT_GE(b->width(), 760) << n;
        EXPECT_GE(b->height(), 480) << n;
    }
    // The page background every page is drawn on is light all over, so black text reads on
    // it anywhere (the skin's own "BackGround" comes before the framework's).
    for (const char* n : {"BackGround", "ZRF/BackGround"}) {
        ZRFimage b = ZRFloadImage(n, false, true);
        ASSERT_TRUE(b) << n;
        int darkest = 3 * 255;
        for (int y = 0; y < b->height(); y += 4)
            for (int x = 0; x < b->width(); x += 4) {
                const uint32_t px = b->pixel(x, y);
                darkest = std::min<int>(darkest, ((px >> 16) & 255) + ((px >> 8) & 255) + (px & 255));
            }
        EXPECT_GT(darkest, 3 * 150) << n;
    }
    // Pop-up frames are opaque inside.
    ZRFimage popup = ZRFloadImage(ZRFpanel::FrameworkImagePath("Popup_frame"), false, true);
    ASSERT_TRUE(popup);
    for (int y = 0; y < popup->height(); ++y)
        for (int x = 0; x < popup->width(); ++x) ASSERT_EQ(popup->pixel(x, y) >> 24, 255u) << x << "," << y;
}

// ---- fonts ----

class Fonts : public ::testing::Test {
  protected:
    void SetUp() override {
        uitest::Setup();
        for (auto& f : ZRFgetSkin().fonts) f.reset();
    }
};

TEST_F(Fonts, FontsTxtLinesByTable) {
    ZRFparseFontsTxt(
        "TINY,DejaVu Sans\n"           // two fields: ignored
        "tiny,DejaVu Sans,12\n"        // wrong case: ignored
        "HUGE2,DejaVu Sans,12\n"       // unknown key
        ",,SMALL,,DejaVu Sans,,-12\n"  // empty fields are skipped
        "DEFAULT,DejaVu Sans,24\n"
        "BIG,Liberation Sans,20 \r\n"
        "BIG,DejaVu Sans,30\n");  // a later line replaces an earlier one
    const ZRFskin& s = ZRFgetSkin();
    EXPECT_EQ(s.fonts[1], nullptr);
    EXPECT_EQ(s.fonts[5], nullptr);
    ASSERT_NE(s.fonts[2], nullptr);
    EXPECT_EQ(s.fonts[2]->desc().height, -12);
    EXPECT_DOUBLE_EQ(s.fonts[2]->pixel_size(), 12.0);  // negative: the character height
    ASSERT_NE(s.fonts[0], nullptr);
    EXPECT_EQ(s.fonts[0]->desc().face, "DejaVu Sans");
    EXPECT_LT(s.fonts[0]->pixel_size(), 24.0);  // positive: the cell height
    EXPECT_NEAR(s.fonts[0]->line_height(), 24, 2);
    ASSERT_NE(s.fonts[4], nullptr);
    EXPECT_EQ(s.fonts[4]->desc().height, 30);
    // A line read in pieces of 63 characters: the first piece lacks its height.
    ZRFparseFontsTxt("TINY," + std::string(70, 'x') + ",12\n");
    EXPECT_EQ(s.fonts[1], nullptr);
}

TEST_F(Fonts, SkinFontsArePrivateAndMissingFileKeepsFonts) {
    uitest::UseDefaultSkin();
    ZRFloadFonts();
    const ZRFskin& s = ZRFgetSkin();
    EXPECT_GE(s.privateFonts.size(), 2u);
    EXPECT_LE(s.privateFonts.size(), static_cast<size_t>(ZRF_PRIVATE_FONTS_MAX));
    ASSERT_NE(s.fonts[0], nullptr);
    EXPECT_EQ(platform::gfx::font_file_family(s.privateFonts[0]), s.fonts[0]->family());
    EXPECT_EQ(s.fonts[7], nullptr);  // NONE is not defined by the Default skin
    auto bold = ZRFcreatePrivateFont("DejaVu Sans", 20, "Bold");
    EXPECT_EQ(bold->desc().face, "DejaVu Sans");
    EXPECT_EQ(bold->desc().weight, 700);
    EXPECT_EQ(ZRFcreatePrivateFont("No Such Face", 20, nullptr)->desc().face, "Sans");
    const platform::gfx::Font* before = s.fonts[0].get();
    ZRFgetSkin().skinFolder = "Skins/Nothing";
    ZRFgetSkin().dataFolder = uitest::WorkFolder().string();
    ZRFloadFonts();
    EXPECT_EQ(s.fonts[0].get(), before);
    uitest::UseDefaultSkin();
}
