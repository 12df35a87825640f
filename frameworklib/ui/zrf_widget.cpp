// ZRFwidget: creation, binding, touch handling and setters. Drawing is in zrf_widget_draw.cpp.
#include "frameworklib/ui/zrf_widget.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>

#include "frameworklib/app/zrf_app.h"
#include "frameworklib/parameters/zrf_parm.h"
#include "frameworklib/ui/zrf_keyboard.h"
#include "frameworklib/ui/zrf_page.h"
#include "frameworklib/ui/zrf_panel.h"
#include "frameworklib/ui/zrf_popup.h"
#include "frameworklib/ui/zrf_skin.h"
#include "frameworklib/ui/zrf_wnd.h"
#include "frameworklib/ui/zrf_wtext.h"

// Shared hooks to the layout editor; every pointer stays null until the editor installs it, so
// each use below tests the pointer before calling it.
ZRFwidgetEditor ZRFwidget::Editor;

namespace {

// Copies src into a fixed buffer, cutting it to the buffer (never overflowing it).
void CopyText(char* dst, size_t size, const char* src, size_t limit = SIZE_MAX) {
    if (!src) src = "";
    // Copies at most size - 1 characters, and never more than limit, so there is always room for
    // the terminating zero. For example, size 160, limit 80 and a 200-character source copy 80
    // characters. size must be at least 1 because size - 1 is unsigned. memmove lets src overlap
    // dst, as when a widget's own label is passed back in.
    size_t n = std::min(std::strlen(src), std::min(size - 1, limit));
    std::memmove(dst, src, n);
    dst[n] = 0;
}

bool EditorActive() {
    // False while the hook is not installed, so widgets behave normally when no editor exists.
    return ZRFwidget::Editor.active && ZRFwidget::Editor.active();
}

// Long-press and hold states of a touch (kept per widget in holdState).
constexpr uint8_t kHoldNone = 0, kHoldWaiting = 1, kHoldActed = 2, kHoldReleased = 3;

}  // namespace

ZRFwidget::ZRFwidget() = default;
ZRFwidget::~ZRFwidget() = default;

int ZRFwidget::CurrentLevel() {
    // Without an application object the level is 0, so any widget with a non-zero requiredLevel
    // counts as out of reach.
    return theApp ? theApp->CurrentLevel() : 0;
}

bool ZRFwidget::HasItemList() const {
    // A parameter with labels is chosen from a pop-up list instead of being toggled or shown as a
    // number.
    return parameter && parameter->LabelCount() > 0;
}

// ---- creation and binding ----

void ZRFwidget::Translate(const char* text, bool split) {
    // With split, the translated text is cut at its first newline: "A\nB" gives firstLine "A" and
    // mainLine "B". Without a newline, or without split, firstLine is empty.
    const ZRFtranslated t = ZRFtranslate(text);
    std::wstring first, main = t.text;
    if (split) {
        const size_t nl = main.find(L'\n');
        if (nl != std::wstring::npos) {
            first = main.substr(0, nl);
            main = main.substr(nl + 1);
        }
    }
    ZRFcopyWide(firstLine, 80, first);
    ZRFcopyWide(mainLine, 80, main);
    // A non-zero colour is packed as 0xBBGGRR; for example, 0x0000FF gives red 255. A zero colour
    // leaves the current text colour, which Bind resets.
    if (t.colour) {
        textColourOn = true;
        textR = t.colour & 0xFF;
        textG = (t.colour >> 8) & 0xFF;
        textB = (t.colour >> 16) & 0xFF;
    }
}

void ZRFwidget::Create(ZRFwnd* wnd, double gx, double gy, double gw, double gh, const char* text,
                       const char* iconText, int wid, const char* wname, uint32_t wflags, ZRFparm* parm) {
    // Bind first resets the record; everything below then lays out the widget and loads its font,
    // texts and icon.
    Bind(wnd, wid, wname, wflags, parm);
    scrollPos = scrollVisible = scrollStep = scrollTotal = 0;
    thumbOffset = thumbLength = scrollZone = grabPoint = grabThumbOffset = 0;
    if (wnd) wnd->GridToPixels(gx, gy, &x, &y);
    CopyText(label, sizeof label, text);
    Translate(text, true);
    if (kind == UI_KIND_INPUT && parameter)
        CopyText(valueText, sizeof valueText, parameter->Text(true).c_str());
    // Flag bits 3 to 5 index the skin's fonts; UI_FONT_BIG (0x20) picks font 4. All three bits set
    // (UI_FONT_NONE) means no font, which also disables auto-sizing below.
    font = ((wflags & UI_FONT_NONE) == UI_FONT_NONE) ? nullptr : ZRFgetSkin().fonts[(wflags >> 3) & 7].get();

    if (wnd) wnd->GridToSize(gw, gh, &width, &height);
    platform::gfx::Size ext{};
    // A zero grid width or height is taken from the main line's extent. The font is swapped in
    // only for the measurement and restored, under the window's drawing mutex. Bit 0x400, set in
    // the button, scrollbar and text kinds, adds 4 pixels.
    if (mainLine[0] && font && wnd) {
        std::lock_guard<std::recursive_mutex> lock(wnd->drawMutex);
        const platform::gfx::Font* before = wnd->screen.GetFont();
        wnd->screen.SetFont(font);
        ext = wnd->screen.GetTextExtentW(mainLine, -1);
        wnd->screen.SetFont(before);
        if (gw == 0) width = ext.w + 10 + ((wflags & 0x400) ? 4 : 0);
        if (gh == 0) height = ext.h;
    }
    // The window records this widget's bottom-right corner before the LED and icon sizing below
    // change width and height.
    if (wnd) {
        wnd->lastX = x + width;
        wnd->lastY = y + height;
    }
    if (kind == UI_KIND_LED) {
        lit = 1;
        // An LED box is 13 or 17 pixels. A captioned LED is ext.w + 27 wide and at least as tall
        // as the box.
        const int size = (wflags & UI_SMALL) ? 13 : 17;
        if (gw == 0) width = mainLine[0] ? ext.w + 27 : 17;
        if (gh == 0) height = std::max(mainLine[0] ? ext.h : 0, size);
        // With bit 0x040 or 0x100 of the alignment set, the widget grows leftward: x + width ends
        // at the old x + 17.
        if (wflags & 0x140) x += 17 - width;
        hasLedColour = 0;
    } else {
        hasLedColour = (wflags & 7) != 0;
        if (kind == UI_KIND_BUTTON) {
            marginH = 7;
            marginV = 5;
        }
        // With an icon and either grid size left at zero, both sizes come from the image.
        if (iconText && *iconText) {
            CopyText(iconName, sizeof iconName, iconText);
            icon = ZRFloadImage(iconName, true, true);
            if (icon && (gw == 0 || gh == 0)) {
                width = icon->width();
                height = icon->height();
            }
        }
    }
}

// Resets everything tied to a binding (state, icon, colours, margins, hold state) so that a reused
// slot carries nothing from its last widget. Position, size, visible and exists are kept.
void ZRFwidget::Bind(ZRFwnd* wnd, int wid, const char* wname, uint32_t wflags, ZRFparm* parm) {
    window = wnd;
    id = wid;
    CopyText(name, sizeof name, wname);
    flags = wflags;
    kind = wflags & UI_KIND_MASK;
    // Flag bits 21 to 23 (UI_LEVEL_MASK) give the level; for example, flags 0x400000 give level 2.
    requiredLevel = static_cast<int32_t>((wflags >> 21) & 7);
    parameter = parm;
    lit = 0;
    pressed = false;
    shadowCast = false;
    row = nullptr;
    icon.reset();
    iconName[0] = 0;
    valueText[0] = 0;
    font = nullptr;  // Create picks the font; a rebound slot is not drawn
    fillOn = false;
    fillR = fillG = fillB = fillAlpha = 0;
    textColourOn = false;
    textR = textG = textB = 0;
    marginH = marginV = 0;
    enabled = 1;
    holdState = kHoldNone;
    hasLedColour = (kind != UI_KIND_LED && (wflags & 7) != 0) ? 1 : 0;
}

void ZRFwidget::SyncValue() {
    // lit mirrors the parameter's value, except for inputs and list parameters, which show text
    // instead. A blinking LED in its off phase stays dark.
    if (!parameter || kind == UI_KIND_INPUT || HasItemList()) return;
    lit = static_cast<int32_t>(parameter->Value());
    if (kind == UI_KIND_LED && (flags & UI_BLINK) && blinkOff) lit = 0;
}

void ZRFwidget::LoadStateImages(const char* baseName) {
    // Images 1 and 2 both load the "enabled" file; names are "<base>_<state>", cut to 255
    // characters.
    static const char* const kStates[5] = {"disabled", "enabled", "enabled", "pressed", "hilight"};
    char buf[256];
    for (int i = 0; i < 5; ++i) {
        std::snprintf(buf, sizeof buf, "%s_%s", baseName ? baseName : "", kStates[i]);
        stateImages[i] = ZRFloadImage(buf, true, true);
    }
}

// ---- touch ----

bool ZRFwidget::IsAccessible() const {
    return window != nullptr && CurrentLevel() >= requiredLevel;
}

int ZRFwidget::HitBorder(platform::gfx::Point p) const {
    // Returns 0 outside the box. Otherwise it returns a mask of the edges within 7 pixels: 1
    // bottom, 2 top, 4 right, 8 left. An inner point gives 15, so a drag moves all four edges.
    // With x 100 and width 50, point x 103 gives 8 and x 125 gives 15.
    if (!(p.x > x && p.x < x + width && p.y >= y && p.y < y + height)) return 0;
    int edges = 0;
    if (p.y >= y + height - 7) edges |= 1;
    if (p.y < y + 7) edges |= 2;
    if (p.x >= x + width - 7) edges |= 4;
    if (p.x < x + 7) edges |= 8;
    return edges ? edges : 15;
}

void ZRFwidget::TryTouchDown(platform::gfx::Point p) {
    // Touches do not act on widgets while the editor is active.
    if (!EditorActive()) TouchDown(0, p);
}

void ZRFwidget::TouchDown(uint32_t, platform::gfx::Point p) {
    if (!visible) return;
    // In edit mode, a touch on any widget other than the selected one only selects it. A touch on
    // the selected one records the start point, its rectangle and the edges TouchMove will drag.
    if (EditorActive()) {
        ZRFwidget* selected = Editor.selected ? Editor.selected() : nullptr;
        if (selected != this) {
            if (Editor.select) Editor.select(this);
            return;
        }
        editLastX = p.x;
        editLastY = p.y;
        editLeft = x;
        editTop = y;
        editRight = x + width;
        editBottom = y + height;
        editMode = static_cast<uint8_t>(HitBorder(p));
        return;
    }
    // Each new touch clears the acted or released hold of the previous one.
    holdState = kHoldNone;
    if (kind == UI_KIND_SCROLLBAR) {
        // A disabled bar, or one whose content is all visible, ignores touches.
        if (!enabled || scrollVisible >= scrollTotal) return;
        ComputeThumb();
        const bool horizontal = width > height;
        const int t = horizontal ? height : width;
        const int L = horizontal ? width : height;
        const int d = horizontal ? p.x - x : p.y - y;
        // The thickness t is also the arrow length. The last t pixels are the forward arrow, the
        // first t the back arrow, and the thumb splits the rest. With height 200, width 20, 10 of
        // 30 visible and pos 0, the thumb spans 17 to 83: d 50 grabs it, d 100 pages forward, d
        // 190 steps forward.
        if (d > L - t)
            scrollZone = ZRF_ZONE_FORWARD;
        else if (d < t)
            scrollZone = ZRF_ZONE_BACK;
        else if (d < thumbOffset)
            scrollZone = ZRF_ZONE_PAGE_BACK;
        else if (d >= thumbOffset + thumbLength)
            scrollZone = ZRF_ZONE_PAGE_FORWARD;
        else {
            // A grab only saves where the thumb was held; TouchMove does the scrolling, and no
            // repeat timer starts.
            scrollZone = ZRF_ZONE_THUMB;
            grabPoint = d;
            grabThumbOffset = thumbOffset;
            return;
        }
        // The other zones step once now; the repeat timer, which calls Repeat, keeps stepping.
        if (window) window->set_timer(ZRF_TIMER_REPEAT_FIRST, ZRF_REPEAT_FIRST_MS);
        Press(0);
        return;
    }
    if ((flags & (UI_HOLD_TO_SET | UI_HOLD_TO_CLEAR)) && CurrentLevel() >= requiredLevel) {
        const bool zero = parameter ? parameter->Value() == 0 : true;
        // Inputs and widgets without a parameter are always hold-protected. Otherwise HOLD_TO_SET
        // protects only a zero value and HOLD_TO_CLEAR only a non-zero one, so HOLD_TO_SET with
        // value 1 acts at once.
        const bool hold = kind == UI_KIND_INPUT || !parameter || (zero && (flags & UI_HOLD_TO_SET)) ||
                          (!zero && (flags & UI_HOLD_TO_CLEAR));
        if (hold) {
            // The widget is drawn pressed and the action is left to the 3000 ms long-press timer;
            // an earlier release cancels it.
            holdState = kHoldWaiting;
            if (window) window->SetUserTimer(ZRF_TIMER_LONGPRESS, ZRF_HOLD_MS, 0);
            pressed = true;
            Draw();
            return;
        }
    }
    Press(0);
}

void ZRFwidget::Toggle() {
    if (!parameter) return;
    const int v = static_cast<int>(parameter->Value());
    // Two-state: 0 becomes 1 and any non-zero value becomes 0. Tristate cycles 0, 1, 2, 0.
    const int next = (flags & UI_TRISTATE) ? (v + 1) % 3 : (v == 0 ? 1 : 0);
    parameter->SetValue(next, true);
}

void ZRFwidget::Press(int source) {
    if (!enabled) return;
    // A hold acts once: the long-press timer keeps firing while the finger stays down.
    if (holdState == kHoldReleased && source == 0) return;
    // Marks that the hold has acted, so that Release leaves the acted state for later presses to
    // see.
    if (holdState == kHoldWaiting) holdState = kHoldActed;
    // The level check comes after the hold update, so a refused hold also counts as acted. Without
    // the level, only the login is offered.
    if (CurrentLevel() < requiredLevel) {
        if (thePanel) thePanel->Login(0, nullptr);
        return;
    }
    if (!window) return;
    const bool labelOrButton = kind == UI_KIND_LABEL || kind == UI_KIND_BUTTON;
    // With source 1, labels and buttons toggle, redraw and go on to the Execute at the end. Inputs
    // notify and execute here. Every other kind ignores the press.
    if (source == 1) {
        if (labelOrButton) {
            if (parameter && !HasItemList()) {
                Toggle();
                lit = static_cast<int32_t>(parameter->Value());
            }
            if (parameter) window->ValueChanged(this);
            pressed = true;
            Draw();
        } else if (kind == UI_KIND_INPUT) {
            window->ValueChanged(this);
            window->Execute(id, static_cast<int>(flags), true);
            Draw();
            return;
        } else {
            return;
        }
    } else if (kind == UI_KIND_SCROLLBAR) {
        // A page step is scrollStep, or the visible count while that is 0. The result is clamped
        // to 0..total - visible: pos 25 with step 10 and 10 of 30 visible pages to 20. The page
        // executes only when the position changed.
        const int step = scrollStep ? scrollStep : scrollVisible;
        int pos = scrollPos;
        switch (scrollZone) {
            case ZRF_ZONE_BACK:
                pos -= 1;
                break;
            case ZRF_ZONE_PAGE_BACK:
                pos -= step;
                break;
            case ZRF_ZONE_PAGE_FORWARD:
                pos += step;
                break;
            case ZRF_ZONE_FORWARD:
                pos += 1;
                break;
            default:
                break;
        }
        pos = std::clamp(pos, 0, std::max(0, scrollTotal - scrollVisible));
        if (pos != scrollPos) {
            scrollPos = pos;
            Draw();
            window->Execute(id, static_cast<int>(flags), false);
        }
        return;
    } else if (kind == UI_KIND_INPUT) {
        if (!parameter || (flags & UI_NO_EDIT)) {
            window->Execute(id, static_cast<int>(flags), false);
            return;
        }
        // The list pop-up gets the parameter itself, the keyboard edits it. valueText is refreshed
        // even on cancel; only a result of 1 notifies and executes.
        bool confirmed = false;
        if (HasItemList()) {
            std::vector<const char*> items;
            const char* const* labels = parameter->Labels();
            for (int i = 0; labels && labels[i]; ++i) items.push_back(labels[i]);
            items.push_back(nullptr);
            confirmed = ZRFpopup::Show(this, label, items.data(), parameter, ZRF_WIDGET_POPUP_ROW) == 1;
        } else {
            confirmed = ZRFkeyboard::Run(label, parameter, false) == 1;
        }
        CopyText(valueText, sizeof valueText, parameter->Text(true).c_str());
        if (confirmed) {
            window->ValueChanged(this);
            window->Execute(id, static_cast<int>(flags), false);
        }
        Draw();
        return;
    } else if (parameter) {
        if (HasItemList()) {
            std::vector<const char*> items;
            const char* const* labels = parameter->Labels();
            for (int i = 0; labels && labels[i]; ++i) items.push_back(labels[i]);
            items.push_back(nullptr);
            // The choice is 1-based, and 0 or less is a cancel: picking the third item sets value
            // 2. A cancel returns before the Execute below.
            const int chosen = ZRFpopup::Show(this, label, items.data(), nullptr, ZRF_WIDGET_POPUP_ROW);
            if (chosen <= 0) return;
            parameter->SetValue(chosen - 1, true);
            window->ValueChanged(this);
        } else {
            Toggle();
            window->ValueChanged(this);
            pressed = true;
            Draw();
        }
    } else {
        pressed = true;
        Draw();
    }
    // Only labels and buttons execute and notify subscribers on a press; an LED with a parameter
    // toggles without executing.
    if (labelOrButton) {
        window->Execute(id, static_cast<int>(flags), source == 1);
        if (thePanel) thePanel->NotifyWidgetSubscribers(id, true);
    }
}

void ZRFwidget::Repeat() {
    // Release sets a scrollbar's zone to ZRF_ZONE_NONE, which makes Press step nowhere, so a late
    // repeat changes nothing.
    Press(0);
}

void ZRFwidget::Release(int source) {
    // Ending an editor drag only clears the edge mask; the widget's own release action is skipped.
    if (editMode) {
        editMode = 0;
        return;
    }
    if (kind == UI_KIND_SCROLLBAR) {
        scrollZone = ZRF_ZONE_NONE;
        return;
    }
    if (holdState == kHoldWaiting || holdState == kHoldReleased) {
        // Released before the hold time, or the timer's release after the hold acted; the
        // acted state stays until the next touch so that the held finger acts no more.
        if (holdState == kHoldWaiting) holdState = kHoldNone;
        pressed = false;
        if (visible) Draw();
        return;
    }
    // After an acted hold, further timer presses with source 0 return without acting.
    if (holdState == kHoldActed) holdState = kHoldReleased;
    pressed = false;
    // A momentary widget puts its parameter back to 0 on release, then executes again with
    // subscribers told of the release.
    if ((flags & UI_MOMENTARY) && parameter) parameter->SetValue(0, true);
    if (visible) Draw();
    if ((flags & UI_MOMENTARY) && window) {
        window->Execute(id, static_cast<int>(flags), source == 1);
        if (thePanel) thePanel->NotifyWidgetSubscribers(id, false);
    }
    if (window) window->set_focus();
}

void ZRFwidget::TouchMove(uint32_t, platform::gfx::Point p) {
    if (EditorActive() && editMode) {
        // Only the edges in the mask follow the finger; mask 15 moves the whole box.
        const int dx = p.x - editLastX, dy = p.y - editLastY;
        if (editMode & 8) editLeft += dx;
        if (editMode & 4) editRight += dx;
        if (editMode & 2) editTop += dy;
        if (editMode & 1) editBottom += dy;
        // A position below 0 would read back as "continue after the previous widget": a
        // moved widget stops at the edge with its size, a resized edge stops there.
        if (editLeft < 0) {
            if (editMode & 4) editRight -= editLeft;
            editLeft = 0;
        }
        if (editTop < 0) {
            if (editMode & 1) editBottom -= editTop;
            editTop = 0;
        }
        editRight = std::max(editLeft, editRight);
        editBottom = std::max(editTop, editBottom);
        // Each stored value is offset by 4096; left 20 is stored as 4116. The page is then shown
        // again and the editor's window redrawn.
        if (row && row->owner)
            row->owner->SetOverride(id, editLeft + 4096, editTop + 4096, editRight - editLeft + 4096,
                                    editBottom - editTop + 4096, flags);
        editLastX = p.x;
        editLastY = p.y;
        if (thePanel) thePanel->ShowPage(nullptr);
        if (Editor.redraw) Editor.redraw();
        return;
    }
    // Only a thumb grabbed in TouchDown follows the finger.
    if (kind != UI_KIND_SCROLLBAR || scrollZone != ZRF_ZONE_THUMB) return;
    ComputeThumb();
    const bool horizontal = width > height;
    const int t = horizontal ? height : width;
    const int L = horizontal ? width : height;
    const int track = L - 2 * t + 6;
    const int range = scrollTotal - scrollVisible;
    const int divisor = track - thumbLength;
    // A bar too short for its thumb to travel cannot be dragged.
    if (range <= 0 || divisor <= 0) return;
    const int pointer = horizontal ? p.x : p.y;
    const int origin = horizontal ? x : y;
    const int pos =
        std::clamp(range * (pointer - 3 + grabThumbOffset - origin - grabPoint - t) / divisor, 0, range);
    if (window) {
        window->lastX = p.x;
        window->lastY = p.y;
    }
    if (pos != scrollPos) {
        scrollPos = pos;
        Draw();
        if (window) window->Execute(id, static_cast<int>(flags), false);
    }
}

void ZRFwidget::ComputeThumb() {
    // The track overlaps each arrow by 3 pixels, and the thumb starts at t - 3. The thumb is at
    // least 1.5 * t long and shrinks 5 pixels per hidden item. With height 200, width 20, 10 of 30
    // visible and pos 10: track 166, thumb max(30, 66) = 66, offset 17 + 100 * 10 / 20 = 67.
    const bool horizontal = width > height;
    const int t = horizontal ? height : width;
    const int L = horizontal ? width : height;
    const int track = L - 2 * t + 6;
    thumbLength = std::max(static_cast<int>(1.5 * t), track - 5 * (scrollTotal - scrollVisible));
    if (scrollVisible < scrollTotal) {
        const int range = scrollTotal - scrollVisible;
        thumbOffset = t - 3 + (track - thumbLength) * std::clamp(scrollPos, 0, range) / range;
    } else {
        thumbOffset = 0;
    }
}

// ---- setters ----

namespace {
bool MayRedraw(const ZRFwidget& w) {
    // Draws only widgets that exist with a non-zero id, or any widget while the window builds its
    // pages.
    return (w.exists && w.id) || (w.window && w.window->buildingPages);
}
}  // namespace

void ZRFwidget::Enable(bool enable) {
    if ((enabled != 0) == enable) return;
    enabled = enable ? 1 : 0;
    if (MayRedraw(*this)) Draw();
}

void ZRFwidget::Show(bool show) {
    // While the editor shows all widgets, a hide request is turned into a show, so hidden widgets
    // stay visible for editing.
    if (!show && Editor.showsAll && Editor.showsAll()) show = true;
    if (visible == show) return;
    visible = show;
    if (MayRedraw(*this)) Draw();
}

void ZRFwidget::SetHighlight(int value) {
    // lit is always stored, but a redraw happens only when it flips between zero and non-zero;
    // going from 1 to 2 is stored without a redraw.
    const bool changed = (lit != 0) != (value != 0);
    lit = value;
    if (changed) Draw();
}

static void SetBlinkMembership(ZRFwidget* w, bool blink) {
    const bool was = (w->flags & UI_BLINK) != 0;
    if (was == blink) return;
    // A widget that is the panel's own slot for its id leaves the flag change to the panel's
    // SetBlink. Any other widget flips the flag itself, and clearing it also clears blinkOff so
    // that the widget is not left dark.
    if (thePanel && w->id > 0 && w->id < ZRF_WIDGET_SLOTS && &thePanel->slots[w->id] == w) {
        thePanel->SetBlink(blink, w->id, 0);
    } else if (blink) {
        w->flags |= UI_BLINK;
    } else {
        w->flags &= ~UI_BLINK;
        w->blinkOff = false;
    }
}

void ZRFwidget::SetIcon(const char* iconText, bool blink) {
    bool changed = false;
    if (!iconText) {
        if (icon || iconName[0]) changed = true;
        icon.reset();
        iconName[0] = 0;
    } else if (std::strncmp(iconName, iconText, ZRF_WIDGET_ICON_NAME_MAX) != 0) {
        CopyText(iconName, sizeof iconName, iconText);
        icon = ZRFloadImage(iconName, true, true);
        changed = true;
    }
    if (((flags & UI_BLINK) != 0) != blink) {
        SetBlinkMembership(this, blink);
        changed = true;
    }
    if (changed) Draw();
}

void ZRFwidget::SetLed(int value, int colour, bool blink) {
    bool changed = lit != value;
    lit = value;
    // Only colours 1 to 5 replace the low three flag bits; 0 or any other value keeps the current
    // colour.
    if (colour >= 1 && colour <= 5 && static_cast<uint32_t>(colour) != (flags & 7)) {
        flags = (flags & ~7u) | static_cast<uint32_t>(colour);
        changed = true;
    }
    if (((flags & UI_BLINK) != 0) != blink) {
        SetBlinkMembership(this, blink);
        changed = true;
    }
    if (changed) Draw();
}

void ZRFwidget::SetFlags(uint32_t set, uint32_t mask) {
    // Bits in mask are cleared, then set is OR'd in, including any bits of set outside mask. For
    // example, flags 0x0F with set 0x30 and mask 0x07 give 0x38.
    const uint32_t next = set | (flags & ~mask);
    if (next == flags) return;
    flags = next;
    Draw();
}

void ZRFwidget::SetText(const char* text, bool force) {
    // Without force, only kinds with bit 0x800 (input and scrollbar) take new text; it is cut to
    // 80 characters.
    if (!force && !(flags & 0x800)) return;
    CopyText(label, sizeof label, text, ZRF_WIDGET_SETTEXT_MAX);
    Translate(label, true);
    Draw();
}

void ZRFwidget::SetTextColor(int r, int g, int b) {
    textColourOn = true;
    // Each component keeps its low 8 bits: 300 becomes 44.
    textR = static_cast<uint8_t>(r);
    textG = static_cast<uint8_t>(g);
    textB = static_cast<uint8_t>(b);
    Draw();
}

void ZRFwidget::SetTextMargin(int horizontal, int vertical) {
    marginH = horizontal;
    marginV = vertical;
    Draw();
}

void ZRFwidget::SetFillColor(int r, int g, int b, int alpha) {
    // A negative red turns the fill off, keeping the previous components for a later call.
    fillOn = r >= 0;
    if (fillOn) {
        fillR = static_cast<uint8_t>(r);
        fillG = static_cast<uint8_t>(g);
        fillB = static_cast<uint8_t>(b);
        fillAlpha = static_cast<uint8_t>(alpha);
    }
    Draw();
}

void ZRFwidget::SetColumns(uint32_t first, ...) {
    va_list args;
    va_start(args, first);
    int n = 0;
    // Reads entries until a 0 or 16 entries; index n always gets the ending 0, which fits because
    // the array has 17 places.
    for (uint32_t c = first; c != 0 && n < ZRF_WIDGET_COLUMNS; c = va_arg(args, uint32_t)) columns[n++] = c;
    va_end(args);
    columns[n] = 0;
}

void ZRFwidget::UpdateValue() {
    if (parameter) {
        CopyText(valueText, sizeof valueText, parameter->Text(true).c_str());
        // Only a bound parameter refreshes the text and sends web event 2; the redraw happens
        // either way.
        if (theApp) theApp->NotifyWebEvent(2);
    }
    Draw();
}

int ZRFwidget::Printf(const char* format, ...) {
    char buffer[ZRF_WIDGET_PRINTF_BUFFER];
    va_list args;
    va_start(args, format);
    // n is the untruncated length, which is also returned; -1 means formatting failed.
    const int n = std::vsnprintf(buffer, sizeof buffer, format ? format : "", args);
    va_end(args);
    if (n < 0) return -1;
    if (kind == UI_KIND_INPUT) {
        // Input values are cut to 79 characters and stored only when changed. The parameter is
        // looked up by the widget's id, not through the bound pointer. ValueChanged follows only
        // for a named or bound parameter.
        buffer[ZRF_WIDGET_VALUE_MAX] = 0;
        if (std::strcmp(buffer, valueText) != 0) {
            CopyText(valueText, sizeof valueText, buffer);
            if (parameter) {
                if (ZRFparm* p = ZRFparm::ById(id); ZRFparm::IsValid(p)) {
                    p->SetText(valueText, true);
                    if ((p->Name() && p->Name()[0]) || p->Bound())
                        if (window) window->ValueChanged(this);
                }
            }
        }
    } else {
        // Other kinds are cut to 159 characters and translated without the newline split, so the
        // text becomes one main line.
        buffer[ZRF_WIDGET_LABEL_MAX] = 0;
        if (std::strcmp(buffer, label) != 0) {
            CopyText(label, sizeof label, buffer);
            Translate(label, false);
            firstLine[0] = 0;
        }
    }
    // The widget is drawn even when the text did not change, but not while hidden, not before it
    // exists and not in a blink-off phase.
    if (exists && visible && !blinkOff) Draw();
    return n;
}

// ---- getters ----

void ZRFwidget::GetText(wchar_t* buffer, int size) const {
    if (!buffer || size <= 0) return;
    // The two-line form is cut by swprintf to size; a single line keeps at most 78 characters.
    if (firstLine[0])
        std::swprintf(buffer, static_cast<size_t>(size), L"%ls\n%ls", firstLine, mainLine);
    else {
        const int n = std::min<int>(static_cast<int>(std::wcslen(mainLine)), std::min(78, size - 1));
        std::wmemcpy(buffer, mainLine, static_cast<size_t>(n));
        buffer[n] = 0;
    }
}

std::wstring ZRFwidget::GetText() const {
    // 170 wide characters hold two 79-character lines, the newline and the terminator.
    wchar_t b[170];
    GetText(b, 170);
    return b;
}
