// ZRFwidget: one control of the touch panel. This file holds the record and the calls the
// windows and the panel make on it (layout, binding, touch entry points, redraw); the full
// behaviour of the kinds (touch actions, setters, drawing of every kind) belongs to the
// widgets area, which extends these same two files.
#pragma once

#include <cstdint>

#include "frameworklib/ui/zrf_dc.h"
#include "platform/gfx/bitmap.h"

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

class ZRFwidget {
  public:
    ZRFwidget();
    virtual ~ZRFwidget();

    // Layout from grid units (window's grid) and set-up; parameter may be null.
    void Create(ZRFwnd* window, double x, double y, double w, double h, const char* text, const char* icon,
                int id, const char* name, uint32_t flags, ZRFparm* parameter);
    void Bind(ZRFwnd* window, int id, const char* name, uint32_t flags, ZRFparm* parameter);
    void SyncValue();

    void Draw();
    void TouchDown(uint32_t flags, platform::gfx::Point point);
    void Press(int source);
    void Repeat();
    void Release(int source);
    void TouchMove(uint32_t flags, platform::gfx::Point point);
    int HitBorder(platform::gfx::Point point) const;
    void UpdateValue();
    void SetHighlight(int value);
    void Enable(bool enable);
    void Show(bool show);
    void SetText(const char* text, bool force);

    // Record (see the widgets area for every field's use).
    char name[128] = {};
    bool exists = false;
    bool visible = false;
    bool pressed = false;
    bool blinkOff = false;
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
    ZRFimage icon;
    char label[160] = {};
};
