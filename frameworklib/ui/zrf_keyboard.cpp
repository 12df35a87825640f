// On-screen keyboard.
#include "frameworklib/ui/zrf_keyboard.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

#include "frameworklib/log/zrf_log.h"
#include "frameworklib/parameters/zrf_parm.h"
#include "frameworklib/parameters/zrf_parm_registry.h"
#include "frameworklib/ui/zrf_msgbox.h"
#include "frameworklib/ui/zrf_panel.h"
#include "frameworklib/ui/zrf_skin.h"
#include "frameworklib/ui/zrf_wtext.h"

namespace gui = platform::gui;
using platform::gfx::Rect;

namespace {

// Cell and window sizes of the floating keyboard, used when the screen is wider than
// ZRF_KEYBOARD_FULL_WIDTH; the grid later divides the width by 100 and the height by 60 to match
// these cells.
constexpr int kFloatCellW = 100, kFloatCellH = 60;
constexpr int kFloatHeight = 550;
constexpr int kFloatWidthNumeric = 550, kFloatWidthText = 1024;
constexpr int kBlurRadius = 10;
constexpr int kShadowRadius = 5;
constexpr int kShadowAlpha = 128;
// Side of the clear-mark square in a text field; DrawEntry draws it and TouchDown tests presses
// against the same square.
constexpr int kClearMark = 40;
// Drawn in place of each character of a hidden entry.
constexpr wchar_t kBullet = 0x2022;
constexpr uint32_t kKey = UI_KIND_BUTTON | UI_CENTER | UI_FONT_BIG;
constexpr uint32_t kSmallKey = UI_KIND_BUTTON | UI_CENTER | UI_FONT_SMALL;

// Characters whose keys are disabled when the parameter rejects them.
constexpr const char* kCheckedChars =
    "+-.()*!#<[]=%?@>:_\\/abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

int ParmsChannel() {
    // Registered once, on the first call; if no log existed at that moment the channel stays 0 for
    // good.
    static int channel = ZRFlog::Instance() ? ZRFlog::Instance()->RegisterChannel("Parms") : 0;
    return channel;
}

}  // namespace

// ---- shared backdrop ----

void ZRFfloatingBackdrop(ZRFwnd* w, const Rect& r) {
    // The recursive draw mutex is held through the blur, shadow, frame and copy so they compose in
    // one piece.
    std::lock_guard<std::recursive_mutex> lock(w->drawMutex);
    w->BlurScreen(nullptr, kBlurRadius, r.x, r.y, r.w, r.h);
    w->background.DrawRectShadow(r.x, r.y, r.w, r.h, kShadowRadius, 0, kShadowAlpha);
    w->background.DrawFrame(r.x, r.y, r.w, r.h,
                            ZRFloadImage(ZRFpanel::FrameworkImagePath("Floating_ground"), true, true).get(),
                            255);
    // The composed background is copied onto the screen bitmap only when both exist.
    if (w->screen.GetCanvas() && w->backgroundBitmap)
        w->screen.GetCanvas()->copy(0, 0, *w->backgroundBitmap, w->backgroundBitmap->rect());
}

// The floating page highest on the window stack, or null.
static const ZRFfloatpage* TopFloatingPage() {
    if (!thePanel) return nullptr;
    std::lock_guard<std::mutex> lock(thePanel->windowStackMutex);
    // Walks from the end of the stack, the topmost window, downward.
    for (auto it = thePanel->windowStack.rbegin(); it != thePanel->windowStack.rend(); ++it)
        if (const auto* f = dynamic_cast<const ZRFfloatpage*>(*it)) return f;
    return nullptr;
}

// Copies a panel region into the floating windows stacked above the panel. The walk stops at the
// first window that is neither a floating page nor a floating keyboard, and at the first one whose
// frame, widened by its shadow, meets the region. So windows above a blocking one are not updated
// either.
void ZRFcarryIntoFloating(const Rect& region) {
    if (!thePanel || !thePanel->screenBitmap || region.empty()) return;
    std::deque<ZRFwnd*> stack;
    {
        std::lock_guard<std::mutex> lock(thePanel->windowStackMutex);
        // Works on a copy of the stack, so windowStackMutex is not held while drawing.
        stack = thePanel->windowStack;
    }
    for (ZRFwnd* w : stack) {
        if (w == thePanel) continue;
        Rect covers;
        if (const auto* f = dynamic_cast<const ZRFfloatpage*>(w))
            covers = {f->x, f->y, f->width, f->height};
        else if (const auto* k = dynamic_cast<const ZRFkeyboard*>(w); k && k->floating)
            covers = {k->x, k->y, k->width, k->height};
        else
            return;
        // m is 20: a page at (100, 100, 400, 300) blocks any region meeting (80, 80, 440, 340).
        const int m = 4 * kShadowRadius;  // the frame's shadow lies around it
        if (!Rect{covers.x - m, covers.y - m, covers.w + 2 * m, covers.h + 2 * m}.intersect(region).empty())
            return;
        if (!w->screenBitmap || !w->backgroundBitmap) return;
        {
            // Both draw mutexes are taken together. The pixels go into the background as well as
            // the screen bitmap, so the window's stored ground matches what it shows.
            std::scoped_lock lock(thePanel->drawMutex, w->drawMutex);
            w->background.GetCanvas()->copy(region.x, region.y, *thePanel->screenBitmap, region);
            w->screen.GetCanvas()->copy(region.x, region.y, *thePanel->screenBitmap, region);
        }
        w->Present(region.x, region.y, region.w, region.h);
    }
}

// ---- keyboard ----

void ZRFkeyboard::AddKey(int id, const char* keyText, const char* icon, int px, int py, int w, int h,
                         uint32_t f, bool shown) {
    // Negative positions are clamped to 0, and widths and heights to at least 1, before the widget
    // is made.
    ZRFwidget* k = CreateWidget(4096 + std::max(0, px), 4096 + std::max(0, py), 4096 + std::max(1, w),
                                4096 + std::max(1, h), keyText, nullptr, id, "", f, shown);
    if (icon) {
        k->SetIcon(icon, false);
    }
}

ZRFkeyboard::ZRFkeyboard(const char* titleText, ZRFparm* parm, bool hide)
    : parameter(parm), title(titleText), hidden(hide ? 1 : 0) {
    // Without a parameter no window is created, so the keyboard does not exist.
    if (!parameter) return;
    // Numeric when the parameter asks for numeric input or is not a text.
    numeric = parameter->NumericInput() || !parameter->IsText();
    if (parameter->Name() && parameter->Name()[0]) {
        // Cut to the field: a long name and value shorten the log line, nothing more.
        const std::string prefix =
            std::string(parameter->Name()) + " changed from " + parameter->Text(true) + " to";
        // %.*s cuts the prefix to the field's size less one for the terminator.
        std::snprintf(logPrefix, sizeof logPrefix, "%.*s", static_cast<int>(sizeof logPrefix - 1),
                      prefix.c_str());
    }
    extraPage = parameter->LinkedPage();
    // Describe runs before the size is worked out, which reads the page's extentX and extentY.
    if (extraPage) extraPage->Describe(extraPage, false);

    const int sw = ZRFpanel::GetScreenWidth(), sh = ZRFpanel::GetScreenHeight();
    // A narrow screen gets a full-screen keyboard on the panel's own grid.
    if (sw <= ZRF_KEYBOARD_FULL_WIDTH && thePanel) {
        x = y = 0;
        width = static_cast<int16_t>(sw);
        height = static_cast<int16_t>(sh);
        cellW = thePanel->cellWidth;
        cellH = thePanel->cellHeight;
        marginX = thePanel->marginX;
        marginY = thePanel->marginY;
        columns = thePanel->gridColumns;
        rows = thePanel->gridRows;
    } else {
        floating = true;
        cellW = kFloatCellW;
        cellH = kFloatCellH;
        int w = numeric ? kFloatWidthNumeric : kFloatWidthText, h = kFloatHeight;
        if (extraPage) {
            // The linked page can widen it: a text keyboard with extentX 12 gets max(1024, 1200) +
            // 20 = 1220, then is capped at the screen width.
            w = std::max(w, static_cast<int>(100 * extraPage->extentX)) + 20;
            h = std::max(h, static_cast<int>(60 * extraPage->extentY));
        }
        width = static_cast<int16_t>(std::min(w, sw));
        height = static_cast<int16_t>(std::min(h, sh));
        x = static_cast<int16_t>((sw - width) / 2);
        y = static_cast<int16_t>((sh - height) / 2);
        // Opened from a floating page (the settings), the keypad stands beside it, not over it:
        // the operator keeps seeing the page's lines about the value (the width in use) while
        // entering it. Right of the page where it fits, else left; else centred as before.
        if (const ZRFfloatpage* page = TopFloatingPage()) {
            const int gap = 16;
            int px = -1;
            // Right side first: on a 1920-pixel screen, a page at x 200 and 800 wide with a
            // 550-wide keypad needs 200 + 800 + 16 + 550 = 1566 ≤ 1904, so px = 1016.
            if (page->x + page->width + gap + width <= sw - gap)
                px = page->x + page->width + gap;
            else if (page->x - gap - width >= gap)
                px = page->x - gap - width;
            if (px >= 0) {
                x = static_cast<int16_t>(px);
                // The keypad's bottom lines up with the page's bottom, kept at least 16 from the
                // screen edges; the max keeps the clamp range valid when the keypad is taller than
                // the screen less both gaps.
                y = static_cast<int16_t>(
                    std::clamp(page->y + page->height - height, gap, std::max(gap, sh - height - gap)));
            }
        }
        columns = static_cast<int16_t>(width / 100);
        rows = static_cast<int16_t>(height / 60);
        marginX = thePanel ? thePanel->marginX : 0;
        marginY = thePanel ? thePanel->marginY : 0;
        cellWidth = cellW;
        cellHeight = cellH;
    }

    // The window covers the whole screen as a child of the panel, and the floating frame is drawn
    // inside it; if creation fails, Run sees that no window exists and cancels the edit.
    if (!create(thePanel, {0, 0, sw, sh}, "", thePanel ? gui::style::kChild : 0)) return;
    raise();
    // Before this window takes over input, the panel gets a button-up at its last press point with
    // the release code.
    if (thePanel)
        thePanel->send(gui::msg::kLButtonUp, ZRFwnd::kCodeRelease,
                       gui::make_point_param(thePanel->pressX, thePanel->pressY));
    if (floating) {
        ZRFfloatingBackdrop(this, {x, y, width, height});
    } else {
        std::lock_guard<std::recursive_mutex> lock(drawMutex);
        BlurScreen(nullptr, 0, 0, 0, 0, 0);
        background.DrawBitmapStretched(0, 0, sw, sh, ZRFgetSkin().keyboardGround.get(), 255, false);
        if (screen.GetCanvas() && backgroundBitmap)
            screen.GetCanvas()->copy(0, 0, *backgroundBitmap, backgroundBitmap->rect());
    }

    // The title key fills the keyboard's top cell row.
    AddKey(ZRF_KEY_TITLE, title ? title : "", nullptr, x, y, width, cellH,
           UI_SHADOW | UI_CENTER | UI_FONT_MEDIUM, true);

    const std::string bks = ZRFpanel::FrameworkImagePath("Keyboard_bks");
    const std::string enter = ZRFpanel::FrameworkImagePath("Keyboard_enter");
    if (numeric) {
        // The keypad is 4 cells wide and centred; its keys fill rows 3 to 7. Enter spans rows 6
        // and 7, and 0 spans two columns.
        const int left = x + (width - 4 * cellW) / 2;
        auto top = [&](int row) { return y + marginY + row * cellH; };
        struct K {
            int id;
            const char* t;
            int col, row, w, h;
        };
        const K keys[] = {
            {ZRF_KEY_ESC, "Esc", 0, 3, 1, 1},      {ZRF_KEY_DEFAULT, "Def", 1, 3, 1, 1},
            {ZRF_KEY_CLEAR, "AC", 2, 3, 1, 1},     {ZRF_KEY_BACKSPACE, "", 3, 3, 1, 1},
            {ZRF_KEY_CHAR + '1', "1", 0, 4, 1, 1}, {ZRF_KEY_CHAR + '2', "2", 1, 4, 1, 1},
            {ZRF_KEY_CHAR + '3', "3", 2, 4, 1, 1}, {ZRF_KEY_CHAR + '-', "-", 3, 4, 1, 1},
            {ZRF_KEY_CHAR + '4', "4", 0, 5, 1, 1}, {ZRF_KEY_CHAR + '5', "5", 1, 5, 1, 1},
            {ZRF_KEY_CHAR + '6', "6", 2, 5, 1, 1}, {ZRF_KEY_CHAR + '+', "+", 3, 5, 1, 1},
            {ZRF_KEY_CHAR + '7', "7", 0, 6, 1, 1}, {ZRF_KEY_CHAR + '8', "8", 1, 6, 1, 1},
            {ZRF_KEY_CHAR + '9', "9", 2, 6, 1, 1}, {ZRF_KEY_ENTER, "", 3, 6, 1, 2},
            {ZRF_KEY_CHAR + '0', "0", 0, 7, 2, 1}, {ZRF_KEY_CHAR + '.', ".", 2, 7, 1, 1},
        };
        for (const K& k : keys)
            AddKey(k.id, k.t,
                   k.id == ZRF_KEY_BACKSPACE ? bks.c_str()
                   : k.id == ZRF_KEY_ENTER   ? enter.c_str()
                                             : nullptr,
                   left + k.col * cellW, top(k.row), k.w * cellW, k.h * cellH, kKey, true);
    } else {
        // One unit is 1/14 of the width (less 60 when floating), and each row adds up to 14 units:
        // in row 3, Esc 1.5 + 11 characters + backspace 1.5.
        const int u = floating ? (width - 60) / 14 : width / 14;
        const int left = x + (width - 14 * u) / 2;
        auto top = [&](int row) { return y + row * cellH; };
        // Puts each character one unit after the last, from start. The upper set starts hidden and
        // shares its places with the lower set. setFlag is not used.
        auto run = [&](int row, double start, const char* chars, bool shownSet, int setFlag) {
            double at = start;
            for (const char* c = chars; *c; ++c, at += 1) {
                char t[2] = {*c, 0};
                (void)setFlag;
                AddKey(ZRF_KEY_CHAR + static_cast<unsigned char>(*c), t, nullptr,
                       left + static_cast<int>(at * u), top(row), u, cellH, kKey, shownSet);
            }
        };
        AddKey(ZRF_KEY_ESC, "Esc", nullptr, left, top(3), static_cast<int>(1.5 * u), cellH, kKey, true);
        run(3, 1.5, "1234567890/", true, 0);
        AddKey(ZRF_KEY_BACKSPACE, "", bks.c_str(), left + static_cast<int>(12.5 * u), top(3),
               static_cast<int>(1.5 * u), cellH, kKey, true);
        run(4, 0, "()qwertyuiop+*", true, 0);
        run(4, 0, "[]QWERTYUIOP=%", false, 1);
        AddKey(ZRF_KEY_CAPS, "Caps lock", nullptr, left, top(5), static_cast<int>(1.5 * u), cellH,
               kSmallKey | 1, true);
        run(5, 1.5, "!asdfghjkl#", true, 0);
        run(5, 1.5, "?ASDFGHJKL@", false, 1);
        AddKey(ZRF_KEY_ENTER, "", enter.c_str(), left + static_cast<int>(12.5 * u), top(5),
               static_cast<int>(1.5 * u), cellH, kKey, true);
        AddKey(ZRF_KEY_SHIFT_LEFT, "Shift", nullptr, left, top(6), 2 * u, cellH, kSmallKey, true);
        // The upper row starts one unit later, so Z covers z, and the apostrophe at 2 has no upper
        // twin; UpdateKeys leaves it out of both lists, so it always stays shown.
        run(6, 2, "'zxcvbnm.-", true, 0);
        run(6, 3, "ZXCVBNM:_", false, 1);
        AddKey(ZRF_KEY_SHIFT_RIGHT, "Shift", nullptr, left + 12 * u, top(6), 2 * u, cellH, kSmallKey, true);
        AddKey(ZRF_KEY_CHAR + ' ', "", nullptr, left + static_cast<int>(3.5 * u), top(7), 7 * u, cellH,
               kSmallKey, true);
    }

    // The linked page draws into this keyboard until the destructor gives back its saved window.
    if (extraPage) {
        savedWindow = extraPage->window;
        extraPage->window = this;
        extraPage->keyboard = this;
        extraPage->Describe(extraPage, false);
        extraPage->BuildWidgets();
        if (!floating) extraPage->DrawBackground(this);
        CreateOwnWidgets(extraPage->rows, 0, true);
        extraPage->Shown();
        extraPage->Update(false);
    }

    // Only characters in kCheckedChars are tested; the keys of rejected ones stay but are
    // disabled.
    for (const char* c = kCheckedChars; *c; ++c)
        if (parameter->IsRejectedChar(static_cast<unsigned char>(*c)))
            if (ZRFwidget* k = FindListedWidget(ZRF_KEY_CHAR + static_cast<unsigned char>(*c)))
                k->enabled = 0;

    // A default the limits refuse is not offered: its key would do nothing.
    if (!parameter->DefaultSettable())
        if (ZRFwidget* k = FindListedWidget(ZRF_KEY_DEFAULT)) k->enabled = 0;

    // The field starts from the parameter's edit text, with the cursor at its end.
    const char* begin = parameter->BeginEdit();
    std::snprintf(text, sizeof text, "%s", begin ? begin : "");
    cursor = length = static_cast<uint8_t>(std::strlen(text));

    // 4 cells wide for numbers, columns - 2 cells for text, one row under the title: with cellW
    // 100 a numeric field is 400 wide, at x + (550 - 400) / 2 = x + 75.
    const int fw = (numeric ? 4 : columns - 2) * cellW;
    field = {x + (width - fw) / 2, y + marginY + cellH, fw, cellH};
    presentEnabled = true;
    RedrawWidgets();
    DrawEntry();
    set_focus();
    if (ZRFmodalReadyHook) ZRFmodalReadyHook(this);
}

ZRFkeyboard::~ZRFkeyboard() {
    if (extraPage) {
        extraPage->window = savedWindow;
        extraPage->keyboard = nullptr;
    }
}

int ZRFkeyboard::Run(const char* titleText, ZRFparm* parm, bool hide) {
    // Returns 1 after Enter, 0 after Esc, an invalid parameter or a failed window.
    if (!ZRFparm::IsValid(parm)) return 0;
    int code = 0;
    {
        // Scoped so the keyboard is destroyed, and the linked page given back its window, before
        // the panel presents.
        ZRFkeyboard kb(titleText, parm, hide);
        if (!kb.exists()) {
            parm->CancelEdit();
            return 0;
        }
        code = kb.run_modal();
    }
    if (thePanel) thePanel->Present(0, 0, 0, 0);
    return code;
}

// A limit as the field shows values: in the parameter's display format when it has a plain
// numeric one.
std::string ZRFkeyboard::LimitText(const ZRFparm* p, double v) {
    char buf[64];
    const char* format = p->Format();
    // The parameter's format is used only for types up to DOUBLE and only when it is acceptable;
    // otherwise types below FLOAT print whole (2.7 → "2"), and others use %g.
    if (format && format[0] && p->Type() <= ZRF_PARM_DOUBLE && ZRFparmFormatAcceptable(p->Type(), format))
        std::snprintf(buf, sizeof buf, format, v);
    else if (p->Type() < ZRF_PARM_FLOAT)
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
    else
        std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

void ZRFkeyboard::SetValue(int value) {
    parameter->SetValue(value, true);
    valid = 1;
    DrawEntry();
}

void ZRFkeyboard::DrawEntry() {
    std::lock_guard<std::recursive_mutex> lock(drawMutex);
    const Rect f = field;
    // The restored 10-pixel border clears what the last drawing left around the field.
    RestoreBackground(f.x - 10, f.y - 10, f.w + 20, f.h + 20);
    screen.DrawBevel(f.x, f.y, f.w, f.h, 0, true);
    // The shown text comes from the parameter, not from the typed buffer.
    std::wstring shown = ZRFwiden(parameter->Text(true).c_str());
    if (hidden) shown.assign(shown.size(), kBullet);
    screen.SetBkMode(true);
    screen.SetTextColor(0, 0, 0);
    ZRFskin& skin = ZRFgetSkin();
    // A numeric field's limits stand at its left, whole, in the small font (the tiny one when
    // they would take more than half the field); the value has the room right of them.
    int valueLeft = f.x + 10;
    std::string maxText, minText;
    const platform::gfx::Font* limitFont = nullptr;
    int limitW = 0;
    // Limits are shown only when min and max differ.
    if (numeric && parameter->Min() != parameter->Max()) {
        maxText = "Max: " + LimitText(parameter, parameter->Max());
        minText = "Min: " + LimitText(parameter, parameter->Min());
        // Tries the small font, then the tiny one, stopping at the first that fits half the field
        // less 30 (185 pixels for a 400-wide field); if neither fits, the tiny font stays and the
        // width is capped at f.w - 30.
        for (int slot : {static_cast<int>(UI_FONT_SMALL >> 3), static_cast<int>(UI_FONT_TINY >> 3)}) {
            if (!skin.fonts[slot]) continue;
            limitFont = skin.fonts[slot].get();
            screen.SetFont(limitFont);
            limitW = std::max(screen.GetTextExtentA(maxText.c_str(), -1).w,
                              screen.GetTextExtentA(minText.c_str(), -1).w);
            if (limitW <= (f.w - 30) / 2) break;
        }
        limitW = std::min(limitW, f.w - 30);
        valueLeft += limitW + 10;
    }
    // A text field keeps 60 pixels at its right for the clear mark.
    const int valueRight = numeric ? f.x + f.w - 20 : f.x + f.w - 60;
    const int avail = std::max(0, valueRight - valueLeft);
    // The largest skin font that fits the value wins; if none fits, the last one tried stays
    // selected.
    for (int slot = static_cast<int>(UI_FONT_HUGE >> 3); slot >= static_cast<int>(UI_FONT_TINY >> 3);
         --slot) {
        if (!skin.fonts[slot]) continue;
        screen.SetFont(skin.fonts[slot].get());
        if (screen.GetTextExtentW(shown.c_str(), -1).w <= avail) break;
    }
    if (numeric) {
        // A value too long even in the tiny font is shortened, never drawn over the limits.
        screen.DrawTextBoxW(shown.c_str(), valueLeft, f.y + 3, avail, f.h - 9,
                            DT_SINGLELINE | DT_VCENTER | DT_RIGHT | DT_END_ELLIPSIS);
        if (limitFont != nullptr) {
            screen.SetFont(limitFont);
            screen.DrawTextBoxA(maxText.c_str(), f.x + 10, f.y + 3, limitW, 18,
                                DT_SINGLELINE | DT_TOP | DT_LEFT | DT_END_ELLIPSIS);
            screen.DrawTextBoxA(minText.c_str(), f.x + 10, f.y + f.h - 23, limitW, 20,
                                DT_SINGLELINE | DT_BOTTOM | DT_LEFT | DT_END_ELLIPSIS);
        }
    } else {
        screen.DrawTextBoxW(shown.c_str(), f.x + 10, f.y + 3, f.w - 70, f.h - 9,
                            DT_SINGLELINE | DT_VCENTER | DT_LEFT);
        // The clear mark shows only while the typed buffer is not empty, at the same square
        // TouchDown tests.
        if (text[0])
            screen.DrawBitmap(
                f.x + f.w - 50, f.y + (cellH - kClearMark) / 2,
                ZRFloadImage(ZRFpanel::FrameworkImagePath("Icon_CloseWnd[40, 40]"), true, true).get(), 255);
    }
    Present(0, 0, 0, 0);
    // Enter is enabled only while the last SetText or default reset succeeded.
    if (ZRFwidget* e = FindListedWidget(ZRF_KEY_ENTER)) e->Enable(valid != 0);
    if (extraPage) extraPage->Update(false);
}

void ZRFkeyboard::UpdateKeys() {
    // Upper case when exactly one of shift and caps lock is on.
    const bool upper = (shift != 0) != (capsLock != 0);
    static const char kLower[] = "()qwertyuiop+*!asdfghjkl#zxcvbnm.-";
    static const char kUpper[] = "[]QWERTYUIOP=%?ASDFGHJKL@ZXCVBNM:_";
    if (!numeric) {
        for (const char* c = kLower; *c; ++c)
            if (ZRFwidget* k = FindListedWidget(ZRF_KEY_CHAR + static_cast<unsigned char>(*c)))
                k->visible = !upper;
        for (const char* c = kUpper; *c; ++c)
            if (ZRFwidget* k = FindListedWidget(ZRF_KEY_CHAR + static_cast<unsigned char>(*c)))
                k->visible = upper;
    }
    if (ZRFwidget* k = FindListedWidget(ZRF_KEY_CAPS)) k->lit = capsLock;
    if (ZRFwidget* k = FindListedWidget(ZRF_KEY_SHIFT_LEFT)) k->lit = shift;
    if (ZRFwidget* k = FindListedWidget(ZRF_KEY_SHIFT_RIGHT)) k->lit = shift;
    // The two key sets share their places: drawing a hidden key would wipe the shown one.
    RedrawWidgets();
    DrawEntry();
}

void ZRFkeyboard::Changed() {
    // The parameter judges the whole text; its answer decides whether Enter is enabled.
    valid = parameter->SetText(text, true) ? 1 : 0;
    cursor = length = static_cast<uint8_t>(std::strlen(text));
    DrawEntry();
}

bool ZRFkeyboard::Type(unsigned c, bool screenKey) {
    // Texts are UTF-8: a character beyond ASCII is stored as its byte sequence.
    if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    char bytes[4];
    size_t size = 0;
    // Encodes as UTF-8, e.g. U+00E9 gives 0xC3 0xA9.
    if (c < 0x80) {
        bytes[size++] = static_cast<char>(c);
    } else if (c < 0x800) {
        bytes[size++] = static_cast<char>(0xC0 | (c >> 6));
        bytes[size++] = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        bytes[size++] = static_cast<char>(0xE0 | (c >> 12));
        bytes[size++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        bytes[size++] = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        bytes[size++] = static_cast<char>(0xF0 | (c >> 18));
        bytes[size++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        bytes[size++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        bytes[size++] = static_cast<char>(0x80 | (c & 0x3F));
    }
    const size_t n = std::strlen(text);
    // In a numeric field a sign is accepted only as the first character; in a text field only the
    // rejected list stops it.
    if (c == '+' || c == '-') {
        if (parameter->IsRejectedChar(static_cast<int>(c)) || (numeric && n > 0)) return false;
    } else if (c >= 0x80) {
        if (numeric) return false;  // numbers are ASCII; the rejected lists are too
    } else if (parameter->IsRejectedChar(static_cast<int>(c))) {
        return false;
    }
    const int maxLength = parameter->MaxTextLength();
    // Both limits count bytes: with maxLength 8 and 7 bytes typed, a two-byte character is
    // refused.
    if ((maxLength > 0 && static_cast<int>(n + size) > maxLength) || n + size > ZRF_KEYBOARD_TEXT_MAX)
        return false;
    std::memcpy(text + n, bytes, size);
    text[n + size] = 0;
    // A shift used from a screen key is one-shot; TouchUp clears it.
    if (screenKey && shift) shiftUsed = 1;
    Changed();
    return true;
}

void ZRFkeyboard::Command(int id, int, int) {
    // The linked page sees every command before the keyboard.
    if (extraPage) extraPage->Command(id, false);
    switch (id) {
        case ZRF_KEY_ENTER:
            if (!valid) return;
            parameter->EndEdit();
            // A hidden entry (a password) never reaches the log.
            if (!hidden && logPrefix[0])
                if (ZRFlog* log = ZRFlog::Instance())
                    log->PrintRecord(ParmsChannel(), "%s %s", logPrefix, parameter->Text(true).c_str());
            end_modal(1);
            return;
        case ZRF_KEY_ESC:
            parameter->CancelEdit();
            end_modal(0);
            return;
        case ZRF_KEY_DEFAULT:
            if (parameter->ResetToDefault()) valid = 1;
            DrawEntry();
            return;
        case ZRF_KEY_BACKSPACE: {
            // The last character, with all its UTF-8 bytes.
            size_t n = std::strlen(text);
            while (n > 0 && (static_cast<unsigned char>(text[n - 1]) & 0xC0) == 0x80) --n;
            // For "aé" (a, 0xC3, 0xA9), the loop steps back over 0xA9 to n = 2, then this step
            // makes n = 1, leaving "a".
            if (n > 0) --n;
            text[n] = 0;
            Changed();
            return;
        }
        case ZRF_KEY_CLEAR:
            text[0] = 0;
            Changed();
            return;
        case ZRF_KEY_CAPS:
            capsLock = !capsLock;
            UpdateKeys();
            return;
        case ZRF_KEY_SHIFT_LEFT:
        case ZRF_KEY_SHIFT_RIGHT:
            shift = !shift;
            UpdateKeys();
            return;
        default:
            // Character keys carry the character in their offset from ZRF_KEY_CHAR, in 1 to 255.
            if (id > ZRF_KEY_CHAR && id <= ZRF_KEY_CHAR + 0xFF)
                Type(static_cast<unsigned>(id - ZRF_KEY_CHAR), true);
            return;
    }
}

void ZRFkeyboard::TouchDown(int free, int px, int py) {
    // Only a text field with text shows the clear mark, so only then is the press tested.
    if (!free || numeric || !text[0]) return;
    const int mx = field.x + field.w - 50, my = field.y + (cellH - kClearMark) / 2;
    if (px >= mx && px < mx + kClearMark && py >= my && py < my + kClearMark) Command(ZRF_KEY_CLEAR, 0, 0);
}

void ZRFkeyboard::TouchUp(int, int, int) {
    // Releases a one-shot shift once the typing touch ends.
    if (shiftUsed) {
        shift = 0;
        shiftUsed = 0;
        UpdateKeys();
    }
}

void ZRFkeyboard::Refresh(bool tick) {
    if (tick && extraPage) extraPage->Update(true);
}

int64_t ZRFkeyboard::handle_message(const gui::Message& m) {
    if (m.id == gui::msg::kChar) {
        const auto c = static_cast<unsigned>(m.wparam);
        // Carriage return, Escape and Backspace act as their keys; other printable input is typed
        // with screenKey false, so it does not use up a one-shot shift.
        if (c == '\r')
            Command(ZRF_KEY_ENTER, 0, 0);
        else if (c == 27)
            Command(ZRF_KEY_ESC, 0, 0);
        else if (c == 8)
            Command(ZRF_KEY_BACKSPACE, 0, 0);
        else if (c >= 0x20)
            Type(c, false);
        return 0;
    }
    // A paint takes the focus back, so physical keys keep coming here.
    if (m.id == gui::msg::kPaint) set_focus();
    return ZRFwnd::handle_message(m);
}

bool ZRFaskPassword(std::string* password) {
    // An unnamed, unregistered text parameter: nothing about the entry is logged or saved.
    ZRFparm entry;
    const int code = ZRFkeyboard::Run("Enter password", &entry, true);
    // The text is read only after Enter.
    if (code == 1 && password) *password = entry.Text(false);
    return code == 1;
}

bool ZRFpanel::ShowKeyboard(const char* titleText, ZRFparm* parm, bool hide) {
    const bool confirmed = ZRFkeyboard::Run(titleText, parm, hide) == 1;
    if (confirmed) {
        const int id = parm ? parm->Id() : 0;
        // ValueChanged gets the parameter's slot only when its id is in range and the slot exists,
        // else null.
        ValueChanged(id > 0 && id < ZRF_WIDGET_SLOTS && slots[id].exists ? &slots[id] : nullptr);
    }
    Present(0, 0, 0, 0);
    return confirmed;
}

void ZRFpanel::ShowFloatingPage(const char* name, double w, double h) {
    ZRFfloatpage::Show(name, w, h);
}

// ---- floating page ----

ZRFfloatpage::ZRFfloatpage(ZRFpage* shownPage) : page(shownPage) {
    if (!page) return;
    page->window = this;
    const int sw = ZRFpanel::GetScreenWidth(), sh = ZRFpanel::GetScreenHeight();
    // Cells of 79 by 59 stand in when there is no panel.
    const int cw = thePanel ? thePanel->cellWidth : 79, ch = thePanel ? thePanel->cellHeight : 59;
    // Width and height are the page's float size in cells, capped 32 under the screen size.
    width = static_cast<int16_t>(std::min(static_cast<int>(cw * page->floatWidth), sw - 32));
    height = static_cast<int16_t>(std::min(static_cast<int>(ch * page->floatHeight), sh - 32));
    const int touchX = thePanel ? thePanel->pressX : sw / 2, touchY = thePanel ? thePanel->pressY : sh / 2;
    // Centred on the last press and at least 16 from the left and top, then pulled back when past
    // the right or bottom: sw 1280, width 600 and touchX 1100 give px 800, past the edge, so px =
    // 1280 - 600 - 16 = 664.
    int px = std::max(16, touchX - width / 2), py = std::max(16, touchY - height / 2);
    if (px + width > sw) px = sw - width - 16;
    if (py + height > sh) py = sh - height - 16;
    x = static_cast<int16_t>(px);
    y = static_cast<int16_t>(py);
    originX = x;
    originY = y;

    if (!create(thePanel, {0, 0, sw, sh}, "", thePanel ? gui::style::kChild : 0)) return;
    raise();
    if (thePanel)
        thePanel->send(gui::msg::kLButtonUp, ZRFwnd::kCodeRelease,
                       gui::make_point_param(thePanel->pressX, thePanel->pressY));
    ZRFfloatingBackdrop(this, {x, y, width, height});

    // Each page listed here gets Shown now and Hidden in the destructor.
    shownPages[0] = page;
    shownCount = 1;
    page->Describe(page, false);
    page->BuildWidgets();
    CreateOwnWidgets(page->rows, 0, true);
    for (int i = 0; i < shownCount; ++i) shownPages[static_cast<size_t>(i)]->Shown();
    page->Update(false);
    presentEnabled = true;
    RedrawWidgets();
    Present(0, 0, 0, 0);
    if (ZRFmodalReadyHook) ZRFmodalReadyHook(this);
}

ZRFfloatpage::~ZRFfloatpage() {
    for (int i = 0; i < shownCount; ++i)
        if (shownPages[static_cast<size_t>(i)]) shownPages[static_cast<size_t>(i)]->Hidden();
    // The page goes back to the panel only while it still points at this window.
    if (page && page->window == this) page->window = thePanel;
}

int ZRFfloatpage::Run() {
    return exists() ? run_modal() : 0;
}

void ZRFfloatpage::Show(const char* name, double w, double h) {
    ZRFpage* p = ZRFpage::Find(name);
    if (!p) return;
    // A size of 0 keeps the page's stored float size.
    if (w != 0) p->floatWidth = w;
    if (h != 0) p->floatHeight = h;
    {
        // Scoped so the page is hidden and handed back before the panel presents.
        ZRFfloatpage f(p);
        f.Run();
    }
    if (thePanel) thePanel->Present(0, 0, 0, 0);
}

void ZRFfloatpage::TouchDown(int, int px, int py) {
    // A touch outside the frame closes the page with code 0.
    if (px < x || px >= x + width || py < y || py >= y + height) end_modal(0);
}

void ZRFfloatpage::Refresh(bool tick) {
    if (tick && page) page->Update(false);
}

// Commands are ignored.
void ZRFfloatpage::Command(int, int, int) {}
