// UIeditor: the panel's on-screen layout editor (F4). While it is open the panel is in edit
// mode: a touched widget becomes the selected one, which is moved and resized by dragging or
// with the arrow keys and restyled by clicks in the editor's window (font, alignment, flags);
// every change is stored as a layout override of the widget's page, SAVE_LAYOUT writes the
// override files.
//
// States: closed (editMode off) -> open (editMode on, borders shown, nothing selected) ->
// a widget selected -> edits stored as overrides -> saved -> closed (F4 or the close dot).
// Options keep their values between openings, except SHOW_BORDERS, set on every opening.
// Threads: the user-interface thread only.
#pragma once

#include <cstdint>

#include "frameworklib/ui/zrf_hudwnd.h"

class ZRFpage;
class ZRFwidget;

inline constexpr int UI_EDITOR_WIDTH = 260;
inline constexpr int UI_EDITOR_HEIGHT = 389;
inline constexpr int UI_EDITOR_ROW = 14;
// Rows of the editor's window that act on a click.
inline constexpr int UI_EDITOR_ROW_FONT = 12;
inline constexpr int UI_EDITOR_ROW_ALIGNMENT = 13;
inline constexpr int UI_EDITOR_ROW_FLAGS = 14;  // 14 to 21
inline constexpr int UI_EDITOR_ROW_REMOVE = 23;
inline constexpr int UI_EDITOR_ROW_SAVE = 25;

class UIeditor : public HUDwnd {
  public:
    UIeditor();

    void Toggle();
    void Close() override;
    void DrawLayout(HUDdc* dc) override;
    void OnClick(unsigned flags, platform::gfx::Point point) override;
    void SelectWidget(int slot, platform::gfx::Point point);
    // Arrow keys: 1 pixel move, or with Shift held 1 pixel of width or height.
    void OnArrowKey(unsigned key);
    static bool HasOverride(int id, ZRFpage* page);

    // The row's text and whether it is drawn as "on" (white), for row r (tests, drawing).
    bool RowText(int row, char* text, int size, bool* on);

    bool hasOverride = false;
    int32_t lastSelected = 0;
    int32_t selected = 0;
    bool editMode = false;
    bool showBorders = false;
    bool showIds = false;
    bool showAuthLevel = false;
    bool showAllWidgets = false;
    bool checkTranslation = false;

  private:
    ZRFwidget* Selected() const;
    ZRFpage* PageShown() const;
    // Stores the selected widget's rectangle (pixels, clamped) and flags as its override.
    void StoreOverride(int x, int y, int w, int h, uint32_t flags);
};

// The panel's editor (null until the panel loaded its skin images).
UIeditor* ZRFuiEditor();
// Sets the panel's and the widgets' hooks that reach the editor.
void ZRFinstallEditorHooks();
