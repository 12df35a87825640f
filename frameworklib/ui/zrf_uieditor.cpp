/*
 * Provides a layout editor window for the panel's widgets. ZRFinstallEditorHooks connects the
 * panel and widget hooks to one editor instance made on first use. The panel toggles the editor,
 * widgets report selection through SelectWidget, and clicks and arrow keys become layout overrides
 * stored on the page that owns the selected widget. After each change the page is shown again and
 * the editor's rows, built by RowText, are repainted by DrawLayout. The selection is a slot index
 * into thePanel->slots, where 0 or any out-of-range value means nothing is selected.
 */
#include "frameworklib/ui/zrf_uieditor.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "frameworklib/ui/zrf_page.h"
#include "frameworklib/ui/zrf_panel.h"
#include "frameworklib/ui/zrf_widget.h"

namespace gui = platform::gui;
namespace gfx = platform::gfx;

namespace {

// Created by CreateEditorHook and kept until the program ends; ZRFuiEditor returns null until
// then.
std::unique_ptr<UIeditor> g_editor;

// Indexed by the three font bits, (flags & 0x38) >> 3, which range over 0..7, so every value has a
// name.
const char* const kFontNames[8] = {"UI_FONT_DEFAULT", "UI_FONT_TINY", "UI_FONT_SMALL", "UI_FONT_MEDIUM",
                                   "UI_FONT_BIG",     "UI_FONT_HUGE", "UI_FONT_BOOT",  "UI_FONT_NONE"};
constexpr int kAlignments = 11;
// Indexed by (flags & 0x3c0) >> 6; that four-bit field can hold 0..15 but only 0..10 are named, so
// RowText shows "" for 11..15.
const char* const kAlignmentNames[kAlignments] = {
    "UI_BOTTOMLEFT", "UI_BOTTOMCENTER", "UI_BOTTOMRIGHT", "UI_LEFT",          "UI_CENTER",  "UI_RIGHT",
    "UI_TOPLEFT",    "UI_TOPCENTER",    "UI_TOPRIGHT",    "UI_LEFT_ELLIPSIS", "UI_LEFT_FIT"};
constexpr uint32_t kFontMask = 0x38;
constexpr uint32_t kAlignmentMask = 0x3c0;
// The eight single-bit flags drawn as rows UI_EDITOR_ROW_FLAGS onward, in this order, each toggled
// by OnClick.
const struct {
    const char* name;
    uint32_t bit;
} kFlagRows[8] = {{"UI_SMALL", UI_SMALL},           {"UI_ALTERNATE_SKIN", UI_ALTERNATE_SKIN},
                  {"UI_FILLED", UI_FILLED},         {"UI_SHADOW", UI_SHADOW},
                  {"UI_BLINK", UI_BLINK},           {"UI_ICON_LEFT", UI_ICON_LEFT},
                  {"UI_ICON_RIGHT", UI_ICON_RIGHT}, {"UI_LED_ROUND", UI_LED_ROUND}};
// Rows 1..5 in order, matching the options array in RowText and the toggles in OnClick.
const char* const kOptionNames[5] = {"SHOW_IDS", "SHOW_BORDERS", "SHOW_AUTH_LEVEL", "CHECK_TRANSLATION",
                                     "SHOW_ALL_WIDGETS"};
// Absolute pixel values of an override carry this bit; they must stay in 0..4095, or the
// stored value would read back as something else (-1 is "after the previous widget").
constexpr int kAbsolute = 4096;
// The largest stored value is therefore 4095 | 4096 = 8191.
constexpr int kPixelMax = 4095;

// Does nothing while thePanel is null; called after each change so the panel shows the page again.
void ShowPageAgain() {
    if (thePanel) thePanel->ShowPage(nullptr);
}

}  // namespace

UIeditor* ZRFuiEditor() {
    return g_editor.get();
}

UIeditor::UIeditor() = default;

ZRFwidget* UIeditor::Selected() const {
    // Slot 0 and indices outside the slot table mean no selection.
    if (!thePanel || selected <= 0 || selected >= ZRF_WIDGET_SLOTS) return nullptr;
    return &thePanel->slots[selected];
}

ZRFpage* UIeditor::PageShown() const {
    // Prefers the page that owns the selected widget's row, else the panel's first shown page,
    // else null.
    if (const ZRFwidget* w = Selected(); w && w->row && w->row->owner) return w->row->owner;
    return thePanel && thePanel->shownCount > 0 ? thePanel->shownPages[0] : nullptr;
}

bool UIeditor::HasOverride(int id, ZRFpage* page) {
    if (!page) return false;
    for (const ZRFlayoutOverride& o : page->overrides)
        if (o.id == id) return true;
    return false;
}

// A second call closes the editor. Opening turns edit mode and borders on, clears the selection,
// and places the window 10 px to the right of the panel's screen width.
void UIeditor::Toggle() {
    if (open) {
        Close();
        return;
    }
    editMode = true;
    showBorders = true;
    selected = lastSelected = 0;
    hasOverride = false;
    ShowPageAgain();
    Create(ZRFpanel::GetScreenWidth() + 10, 10, UI_EDITOR_WIDTH, UI_EDITOR_HEIGHT, "UI Editor");
}

void UIeditor::Close() {
    // Edit mode goes off first so the widget hooks (active, showsFrames, showsAll) already answer
    // false when the page is shown again.
    editMode = false;
    ShowPageAgain();
    HUDwnd::Close();
}

void UIeditor::SelectWidget(int slot, gfx::Point) {
    selected = slot;
    DrawLayout(nullptr);
    ShowPageAgain();
}

// Returns false for rows to skip: widget rows while nothing is selected and unknown rows. *on
// chooses white or near-black text; for example, row 3 gives "SHOW_AUTH_LEVEL" with on =
// showAuthLevel.
bool UIeditor::RowText(int row, char* text, int size, bool* on) {
    const auto n = static_cast<size_t>(size);
    *on = true;
    text[0] = '\0';
    const ZRFwidget* w = Selected();
    if (row == 0) {
        const ZRFpage* page = PageShown();
        std::snprintf(text, n, "Page: %-40s", page ? page->name : "");
        return true;
    }
    if (row >= 1 && row <= 5) {
        const bool options[5] = {showIds, showBorders, showAuthLevel, checkTranslation, showAllWidgets};
        std::snprintf(text, n, "%s", kOptionNames[row - 1]);
        *on = options[row - 1];
        return true;
    }
    if (!w) return false;
    switch (row) {
        case 7:
            std::snprintf(text, n, "Widget: %-50s", w->name);
            return true;
        case 8:
            std::snprintf(text, n, "POS X: %d     ", w->x);
            return true;
        case 9:
            std::snprintf(text, n, "POS Y: %d     ", w->y);
            return true;
        case 10:
            std::snprintf(text, n, "WIDTH: %d     ", w->width);
            return true;
        case 11:
            std::snprintf(text, n, "HEIGHT: %d    ", w->height);
            return true;
        case UI_EDITOR_ROW_FONT:
            std::snprintf(text, n, "%-50s", kFontNames[(w->flags & kFontMask) >> 3]);
            return true;
        case UI_EDITOR_ROW_ALIGNMENT: {
            const uint32_t a = (w->flags & kAlignmentMask) >> 6;
            std::snprintf(text, n, "%-50s", a < kAlignments ? kAlignmentNames[a] : "");
            return true;
        }
        case UI_EDITOR_ROW_REMOVE:
            std::snprintf(text, n, "REMOVE_OVERRIDE");
            *on = hasOverride;
            return true;
        case UI_EDITOR_ROW_SAVE:
            std::snprintf(text, n, "SAVE_LAYOUT");
            return true;
        default:
            if (row >= UI_EDITOR_ROW_FLAGS && row < UI_EDITOR_ROW_FLAGS + 8) {
                const auto& f = kFlagRows[row - UI_EDITOR_ROW_FLAGS];
                std::snprintf(text, n, "%s", f.name);
                *on = (w->flags & f.bit) != 0;
                return true;
            }
            return false;
    }
}

void UIeditor::DrawLayout(HUDdc* dc) {
    if (selected > ZRF_WIDGET_SLOTS - 1) return;
    // Returns early when the selection is out of range. While the editor is closed, Toggle opens
    // it, and opening resets the selection to 0.
    if (!open) Toggle();  // opening paints, and the paint draws the layout
    if (!open || !exists()) return;
    std::unique_ptr<gfx::Canvas> own;
    // Called from events without a canvas, the method paints on its own window canvas and flushes
    // it at the end; a paint passes its canvas in.
    if (!dc) {
        own = window_canvas();
        dc = own.get();
    }
    // The override lookup runs again only after the selection changes; lastSelected takes the
    // widget's id, or 0 for an empty selection.
    if (selected != lastSelected) {
        hasOverride = false;
        const ZRFwidget* w = Selected();
        lastSelected = w ? w->id : 0;
        if (lastSelected != 0) hasOverride = HasOverride(lastSelected, PageShown());
    }
    const gfx::Font* previous = dc->font();
    dc->set_font(titleFont.get());
    dc->set_text_background(true, {0x80, 0x80, 0x80});
    // Rows 0..UI_EDITOR_ROW_SAVE, each UI_EDITOR_ROW pixels high, starting at y = 20; flag rows
    // stop 60 px short of the right edge.
    for (int r = 0; r <= UI_EDITOR_ROW_SAVE; ++r) {
        char text[96];
        bool on = true;
        if (!RowText(r, text, sizeof text, &on)) continue;
        dc->set_text_colour(on ? gfx::Rgb{0xFF, 0xFF, 0xFF} : gfx::Rgb{0x01, 0x01, 0x01});
        const int right = r >= UI_EDITOR_ROW_FLAGS ? width - 60 : width - 5;
        gfx::Rect box{5, 20 + UI_EDITOR_ROW * r, right - 5, UI_EDITOR_ROW};
        dc->fill(box, {0x80, 0x80, 0x80});
        dc->draw_text(text, box, gfx::text::kLeft | gfx::text::kSingleLine);
    }
    dc->set_font(previous);
    if (own) flush(clientRect);
}

// Ignores widgets with no owning page. Example: x = -3 becomes 0 and is stored as 4096; a width of
// 0 becomes 1.
void UIeditor::StoreOverride(int x, int y, int w, int h, uint32_t flags) {
    ZRFwidget* widget = Selected();
    if (!widget || !widget->row || !widget->row->owner) return;
    x = std::clamp(x, 0, kPixelMax);
    y = std::clamp(y, 0, kPixelMax);
    w = std::clamp(w, 1, kPixelMax);
    h = std::clamp(h, 1, kPixelMax);
    widget->row->owner->SetOverride(widget->id, x | kAbsolute, y | kAbsolute, w | kAbsolute, h | kAbsolute,
                                    flags);
}

void UIeditor::OnClick(unsigned, gfx::Point point) {
    // Inverse of DrawLayout's layout. Integer division truncates toward zero, so a point slightly
    // above y = 20 also lands on row 0, which toggles nothing.
    const int row = (point.y - 20) / UI_EDITOR_ROW;
    switch (row) {
        case 1:
            showIds = !showIds;
            break;
        case 2:
            showBorders = !showBorders;
            break;
        case 3:
            showAuthLevel = !showAuthLevel;
            break;
        case 4:
            checkTranslation = !checkTranslation;
            break;
        case 5:
            showAllWidgets = !showAllWidgets;
            break;
        default:
            break;
    }
    // Any row without its own branch, the option rows included, stores the widget's current
    // geometry and flags as an override when a widget is selected.
    if (ZRFwidget* w = Selected(); w && w->row && w->row->owner) {
        uint32_t flags = w->flags;
        bool store = true;
        if (row == UI_EDITOR_ROW_FONT) {
            // Cycles the font index 0..7 and wraps, so 7 becomes 0.
            flags = (flags & ~kFontMask) | ((((flags & kFontMask) >> 3) + 1) % 8) << 3;
        } else if (row == UI_EDITOR_ROW_ALIGNMENT) {
            const uint32_t a = (flags & kAlignmentMask) >> 6;
            // Cycles the alignment 0..10; 10 becomes 0, and an unnamed 12 becomes 2.
            flags = (flags & ~kAlignmentMask) | (((a + 1) % kAlignments) << 6);
        } else if (row >= UI_EDITOR_ROW_FLAGS && row < UI_EDITOR_ROW_FLAGS + 8) {
            flags ^= kFlagRows[row - UI_EDITOR_ROW_FLAGS].bit;
        } else if (row == UI_EDITOR_ROW_REMOVE) {
            w->row->owner->RemoveOverride(w->id);
            store = false;
        } else if (row == UI_EDITOR_ROW_SAVE) {
            // Saves every shown page, bounded by both shownCount and the array size.
            if (thePanel)
                for (int i = 0; i < thePanel->shownCount && i < ZRF_SHOWN_PAGES; ++i)
                    if (ZRFpage* p = thePanel->shownPages[i]) p->SaveLayout();
            store = false;
        }
        if (store) StoreOverride(w->x, w->y, w->width, w->height, flags);
    }
    ShowPageAgain();
    DrawLayout(nullptr);
}

void UIeditor::OnArrowKey(unsigned key) {
    ZRFwidget* w = Selected();
    if (!w) return;
    // Shift is read when the key is handled: with it the key resizes, without it the widget moves
    // by one pixel.
    const bool shift = gui::System::key_down(gui::vk::kShift);
    int x = w->x, y = w->y, width = w->width, height = w->height;
    switch (key) {
        case gui::vk::kLeft:
            shift ? --width : --x;
            break;
        case gui::vk::kRight:
            shift ? ++width : ++x;
            break;
        case gui::vk::kUp:
            shift ? --height : --y;
            break;
        case gui::vk::kDown:
            shift ? ++height : ++y;
            break;
        default:
            return;
    }
    // StoreOverride clamps the values, so repeated presses stop at x = 0 or a width of 1 instead
    // of going negative.
    StoreOverride(x, y, width, height, w->flags);
    ShowPageAgain();
    DrawLayout(nullptr);
}

// Every hook checks g_editor, so the hooks do nothing until the panel's CreateEditorHook has made
// the editor.
void ZRFinstallEditorHooks() {
    ZRFpanel::CreateEditorHook = [](ZRFpanel* panel) {
        if (!g_editor) g_editor = std::make_unique<UIeditor>();
        panel->uiEditor = g_editor.get();
    };
    ZRFpanel::EditorToggleHook = [] {
        if (g_editor) g_editor->Toggle();
    };
    ZRFpanel::EditorKeyHook = [](unsigned key, bool) {
        if (g_editor && g_editor->editMode) g_editor->OnArrowKey(key);
    };
    ZRFwidgetEditor& e = ZRFwidget::Editor;
    // The widget code asks these hooks; each answers false or null unless the editor exists, and
    // all except selected and select also require edit mode.
    e.active = [] { return g_editor && g_editor->editMode; };
    e.showsAll = [] { return g_editor && g_editor->editMode && g_editor->showAllWidgets; };
    e.showsFrames = [] { return g_editor && g_editor->editMode && g_editor->showBorders; };
    e.selected = []() -> ZRFwidget* {
        if (!g_editor || !thePanel || g_editor->selected <= 0 || g_editor->selected >= ZRF_WIDGET_SLOTS)
            return nullptr;
        return &thePanel->slots[g_editor->selected];
    };
    e.select = [](ZRFwidget* w) {
        // The widget's id is used as the slot index of the selection.
        if (g_editor && w) g_editor->SelectWidget(w->id, {w->x, w->y});
    };
    e.overrideChanged = [](bool has) {
        if (g_editor) g_editor->hasOverride = has;
    };
    e.redraw = [] {
        // Redraws only while the window is open, since DrawLayout on a closed editor would open
        // it.
        if (g_editor && g_editor->IsOpen()) g_editor->DrawLayout(nullptr);
    };
}
