// The skin: images the framework draws with, the panel fonts, the image loader and its
// cache. Loaded and used on the user-interface thread; drawing reads the images from any
// thread under a window's drawing mutex.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "frameworklib/ui/zrf_dc.h"
#include "platform/gfx/font.h"

// Font slots, by the font bits of a widget's flag word ((flags >> 3) & 7).
inline constexpr int UI_FONT_SLOT_COUNT = 8;

// Image cache bound: beyond it new names are loaded but not cached.
inline constexpr size_t ZRF_IMAGE_CACHE_MAX = 512;
// Longest image base name searched as a file.
inline constexpr size_t ZRF_IMAGE_BASE_MAX = 255;
// Private font files taken from a skin's "Fonts" folder.
inline constexpr int ZRF_PRIVATE_FONTS_MAX = 8;
// "Fonts.txt" is read in pieces of this many characters.
inline constexpr int ZRF_FONTS_TXT_CHUNK = 63;

struct ZRFskin {
    ZRFimage background;
    ZRFimage popupGround, popupFrame, popupSeparator;
    // container, up, down, left, right, handle_h, handle
    std::array<ZRFimage, 7> scrollbar;
    ZRFimage errorGround, errorFrame, confirmGround, confirmFrame, infoGround, infoFrame;
    ZRFimage button[2][5];           // style, state (disabled, enabled, enabled, pressed, hilight)
    ZRFimage barLed[5], vbarLed[5];  // by LED colour 0-4
    ZRFimage buttonLock, buttonMenu, buttonClock;
    ZRFimage inputField[2][2];  // style, disabled/enabled
    ZRFimage rect[2][2];        // style, empty/filled
    ZRFimage bevel[3][2];       // style, empty/filled
    ZRFimage ledRound[12];      // 2 * colour + (0 large 17 px, 1 small 13 px)
    ZRFimage keyboardGround;

    // Panel fonts; null where "Fonts.txt" defined none. Widgets, boxes and dcs keep plain
    // pointers to them: a reload keeps a slot's font while its description and file stay the
    // same, and moves a replaced one to keptFonts (never freed while the program runs), from
    // which a later reload takes an equal one back.
    std::array<std::unique_ptr<platform::gfx::Font>, UI_FONT_SLOT_COUNT> fonts;
    std::vector<std::unique_ptr<platform::gfx::Font>> keptFonts;
    // Font files of the skin, added for this process only.
    std::vector<std::string> privateFonts;

    // Folders (relative to a search root).
    std::string skinName = "Default";
    std::string skinFolder = "Skins/Default";
    std::string defaultSkinFolder = "Skins/Default";
    // Search roots after the working folder (the framework data folder); empty = none.
    std::string dataFolder;
    // Embedded edition: only the working folder is searched.
    bool embedded = false;
};

// The process-wide skin.
ZRFskin& ZRFgetSkin();

// Image loader (name syntax base[w,h]#AARRGGBB(x,y), "+" compositions). Shared bitmaps: the
// cache holds one reference, callers hold theirs, so nothing is freed under a user.
ZRFimage ZRFloadImage(const std::string& name, bool useCache, bool optional);
void ZRFclearImageCache();
size_t ZRFimageCacheSize();
// The file a base name resolves to (search order of the loader), or empty.
std::string ZRFfindImageFile(const std::string& base);
// Recolours a premultiplied bitmap in place with the colour part AARRGGBB.
void ZRFrecolour(ZRFbitmap& bitmap, uint8_t a, uint8_t r, uint8_t g, uint8_t b);

// Fonts: reads the private font files and "Fonts.txt" of the skin into ZRFgetSkin().
void ZRFloadFonts();
// Applies the lines of a "Fonts.txt" text to the font slots (exposed for tests).
void ZRFparseFontsTxt(const std::string& text);
// Font of the private font files (family, pixel size, "Bold" or regular); falls back to
// a generic sans-serif face.
std::unique_ptr<platform::gfx::Font> ZRFcreatePrivateFont(const char* family, int size, const char* style);
