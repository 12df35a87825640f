// ZRFwidget: one control of the touch panel (push button, input field, scrollbar, LED with a
// caption, label or icon). A widget's id is its panel slot, the id of the parameter it shows
// and the command id its page receives. Widgets are laid out from grid units, drawn from the
// skin's images into the window's screen layer and touched through the window.
//
// Threads: touches, presses and releases arrive on the user-interface thread; setters may
// also run on the window's command thread and on threads that update values. Every draw
// holds the window's (recursive) drawing mutex from restoring the background to presenting.
#pragma once

#include <cstdint>
#include <string>

#include "frameworklib/ui/zrf_dc.h"
#include "platform/gfx/bitmap.h"
#include "platform/gfx/font.h"

class ZRFwnd;
class ZRFparm;
struct ZRFwidgetDef;
// ZRFwidgetFlags
inline constexpr uint32_t UI_LED_COLOUR_MASK = 0x7;
inline constexpr uint32_t UI_FONT_DEFAULT = 0x00;
inline constexpr uint32_t UI_FONT_TINY = 0x08;
inline constexpr uint32_t UI_FONT_SMALL = 0x10;
inline constexpr uint32_t UI_FONT_MEDIUM = 0x18;
inline constexpr uint32_t UI_FONT_BIG = 0x20;
inline constexpr uint32_t UI_FONT_HUGE = 0x28;
inline constexpr uint32_t UI_FONT_BOOT = 0x30;
inline constexpr uint32_t UI_FONT_NONE = 0x38;
inline constexpr uint32_t UI_BOTTOMLEFT = 0x000;
inline constexpr uint32_t UI_BOTTOMCENTER = 0x040;
inline constexpr uint32_t UI_BOTTOMRIGHT = 0x080;
inline constexpr uint32_t UI_LEFT = 0x0c0;
inline constexpr uint32_t UI_CENTER = 0x100;
inline constexpr uint32_t UI_RIGHT = 0x140;
inline constexpr uint32_t UI_TOPLEFT = 0x180;
inline constexpr uint32_t UI_TOPCENTER = 0x1c0;
inline constexpr uint32_t UI_TOPRIGHT = 0x200;
inline constexpr uint32_t UI_LEFT_ELLIPSIS = 0x240;
inline constexpr uint32_t UI_LEFT_FIT = 0x280;
inline constexpr uint32_t UI_KIND_MASK = 0x1c00;
inline constexpr uint32_t UI_KIND_LABEL = 0x0000;
inline constexpr uint32_t UI_KIND_BUTTON = 0x0400;
inline constexpr uint32_t UI_KIND_INPUT = 0x0800;
inline constexpr uint32_t UI_KIND_SCROLLBAR = 0x0c00;
inline constexpr uint32_t UI_KIND_LED = 0x1000;
inline constexpr uint32_t UI_KIND_TEXT = 0x1400;
inline constexpr uint32_t UI_SMALL = 0x2000;
inline constexpr uint32_t UI_TRISTATE = 0x4000;
inline constexpr uint32_t UI_ALTERNATE_SKIN = 0x8000;
inline constexpr uint32_t UI_FILLED = 0x10000;
inline constexpr uint32_t UI_SHADOW = 0x20000;
inline constexpr uint32_t UI_ATTACHED = 0x40000;
inline constexpr uint32_t UI_ICON_FIXED = 0x80000;
inline constexpr uint32_t UI_MOMENTARY = 0x100000;
inline constexpr uint32_t UI_LEVEL_MASK = 0xe00000;
inline constexpr uint32_t UI_ICON_LEFT = 0x1000000;
inline constexpr uint32_t UI_ICON_RIGHT = 0x2000000;
inline constexpr uint32_t UI_HOLD_TO_SET = 0x4000000;
inline constexpr uint32_t UI_HOLD_TO_CLEAR = 0x8000000;
inline constexpr uint32_t UI_LED_ROUND = 0x10000000;
inline constexpr uint32_t UI_BLINK = 0x20000000;
inline constexpr uint32_t UI_LED_VERTICAL = 0x40000000;
inline constexpr uint32_t UI_NO_EDIT = 0x80000000;

// Widget slots of the panel; ids from 2048 on are keys in WM_ZRF_BUTTON.
inline constexpr int ZRF_WIDGET_SLOTS = 2048;
// Ids from here on belong to the framework's own modal windows.
inline constexpr int ZRF_MODAL_ID_BASE = 10000;

// Text limits of the record (characters, terminating zero excluded).
inline constexpr int ZRF_WIDGET_NAME_MAX = 127;
inline constexpr int ZRF_WIDGET_LABEL_MAX = 159;
inline constexpr int ZRF_WIDGET_VALUE_MAX = 79;
inline constexpr int ZRF_WIDGET_LINE_MAX = 79;
inline constexpr int ZRF_WIDGET_ICON_NAME_MAX = 119;
inline constexpr int ZRF_WIDGET_SETTEXT_MAX = 80;
inline constexpr int ZRF_WIDGET_PRINTF_BUFFER = 1024;
inline constexpr int ZRF_WIDGET_COLUMNS = 16;

// Touch timing of a widget.
inline constexpr uint32_t ZRF_HOLD_MS = 3000;
inline constexpr uint32_t ZRF_REPEAT_FIRST_MS = 400;
// Row height of the pop-up lists that widgets open.
inline constexpr int ZRF_WIDGET_POPUP_ROW = 35;

// Scrollbar zones under the finger.
enum ZRFscrollZone : int32_t {
    ZRF_ZONE_NONE = 0,
    ZRF_ZONE_BACK = 1,
    ZRF_ZONE_PAGE_BACK = 2,
    ZRF_ZONE_THUMB = 3,
    ZRF_ZONE_PAGE_FORWARD = 4,
    ZRF_ZONE_FORWARD = 5
};

class ZRFwidget;

// What a widget needs of the UI editor (set by the editor when it exists; null = inactive).
struct ZRFwidgetEditor {
    bool (*active)() = nullptr;          // the editor edits the layout
    bool (*showsAll)() = nullptr;        // hidden widgets are shown
    bool (*showsFrames)() = nullptr;     // a frame is drawn round every widget
    ZRFwidget* (*selected)() = nullptr;  // the widget being edited
    void (*select)(ZRFwidget* widget) = nullptr;
    void (*overrideChanged)(bool hasOverride) = nullptr;
    void (*redraw)() = nullptr;
};

class ZRFwidget {
  public:
    ZRFwidget();
    virtual ~ZRFwidget();

    // ---- creation and binding ----
    // Layout from grid units (window's grid) and set-up; parameter may be null.
    void Create(ZRFwnd* window, double x, double y, double w, double h, const char* text, const char* icon,
                int id, const char* name, uint32_t flags, ZRFparm* parameter);
    void Bind(ZRFwnd* window, int id, const char* name, uint32_t flags, ZRFparm* parameter);
    void SyncValue();
    void LoadStateImages(const char* baseName);

    // ---- drawing ----
    void Draw();
    // state: 0 disabled, non-zero enabled/pressed/busy, -1 the white shadow pass.
    void DrawTexts(ZRFdc& dc, int x, int y, int state);
    // Whether the one-line text (an input's caption, a label's or button's text) fits the box
    // it is drawn in, with the font it is drawn with; true without text or font.
    bool TextFits() const;
    // The font an input's caption is drawn with: the widget's own, or the next smaller skin
    // font (never below the tiny one) while the caption would not fit above the field.
    const platform::gfx::Font* CaptionFont() const;
    // The value text an input shows.
    std::wstring ValueShown() const;

    // ---- touch ----
    void TouchDown(uint32_t flags, platform::gfx::Point point);
    void TryTouchDown(platform::gfx::Point point);
    void Press(int source);
    void Repeat();
    void Release(int source);
    void TouchMove(uint32_t flags, platform::gfx::Point point);
    int HitBorder(platform::gfx::Point point) const;
    bool IsAccessible() const;

    // ---- setters ----
    void Enable(bool enable);
    void Show(bool show);
    void SetHighlight(int value);
    void SetIcon(const char* name, bool blink);
    void SetLed(int value, int colour, bool blink);
    void SetFlags(uint32_t set, uint32_t mask);
    void SetText(const char* text, bool force);
    void SetTextColor(int r, int g, int b);
    void SetTextMargin(int horizontal, int vertical);
    void SetFillColor(int r, int g, int b, int alpha);
    // Column entries (width << 16 | alignment bits), ended by 0; at most 16 are kept.
    void SetColumns(uint32_t first, ...);
    void UpdateValue();
    int Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // ---- getters ----
    // "%s\n%s" of the two lines, or the main line; size in wide characters.
    void GetText(wchar_t* buffer, int size) const;
    std::wstring GetText() const;
    const char* GetLabel() const { return label; }
    const char* GetIconName() const { return iconName; }

    // Scrollbar geometry as Draw computes it (thumbLength, thumbOffset); exposed for the
    // touch code and the tests.
    void ComputeThumb();

    // The current operator's access level (0 without an application object).
    static int CurrentLevel();
    static ZRFwidgetEditor Editor;

    // ---- record ----
    char name[128] = {};
    bool exists = false;
    bool visible = false;
    bool pressed = false;
    bool blinkOff = false;
    // UI_SHADOW buttons: the shadow was cast into the window's layers (once per page).
    bool shadowCast = false;
    platform::gfx::Rect shadowArea;
    int32_t lit = 0;
    int32_t x = 0, y = 0, width = 0, height = 0;
    int32_t id = 0;
    uint32_t flags = 0;
    int32_t scrollPos = 0, scrollVisible = 0, scrollStep = 0, scrollTotal = 0;
    int32_t requiredLevel = 0;
    const ZRFwidgetDef* row = nullptr;
    ZRFwidget* child = nullptr;
    ZRFwnd* window = nullptr;
    ZRFparm* parameter = nullptr;
    uint32_t kind = 0;
    int32_t enabled = 0;
    int32_t busy = 0;
    int32_t hasLedColour = 0;
    uint8_t tag = 0;
    ZRFimage stateImages[5];
    bool fillOn = false;
    uint8_t fillR = 0, fillG = 0, fillB = 0, fillAlpha = 0;
    bool textColourOn = false;
    uint8_t textR = 0, textG = 0, textB = 0;
    int32_t marginH = 0, marginV = 0;
    uint32_t columns[ZRF_WIDGET_COLUMNS + 1] = {};
    ZRFimage icon;
    const platform::gfx::Font* font = nullptr;
    // Inputs of one non-zero group in a window (a pair of fields) show their values in one size:
    // the largest in which every shown one fits.
    int32_t fitGroup = 0;
    char iconName[120] = {};
    char valueText[80] = {};
    wchar_t firstLine[80] = {};
    wchar_t mainLine[80] = {};
    char label[160] = {};
    uint8_t editMode = 0;
    int32_t editLastX = 0, editLastY = 0;
    int32_t editLeft = 0, editTop = 0, editRight = 0, editBottom = 0;
    int32_t thumbOffset = 0, thumbLength = 0, scrollZone = 0, grabPoint = 0, grabThumbOffset = 0;

  private:
    void Translate(const char* text, bool split);
    uint8_t holdState = 0;  // hold-protected touch: none, waiting, acted, released
    void Toggle();
    bool HasItemList() const;
    void DrawKind(ZRFdc& dc, int state);
    platform::gfx::Rect CastShadow(int state);
};
