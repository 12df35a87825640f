// The UI editor on a headless panel: selecting, dragging and resizing a widget, arrow keys,
// the editor's rows, saving the overrides and showing the page again with them.
#include <gtest/gtest.h>

#include <filesystem>

#include "frameworklib/ui/zrf_uieditor.h"
#include "widgets_fixture.h"

namespace gui = platform::gui;
using namespace wtest;

namespace {

constexpr int kId = 40, kOther = 41, kEdge = 42;

class Editor : public ::testing::Test {
  protected:
    void SetUp() override {
        panel = std::make_unique<TestPanel>();
        page.Row(kId, UI_KIND_BUTTON | UI_CENTER, 4, 4, 3, 2, "Edit me");
        page.Row(kOther, UI_KIND_BUTTON, 10, 4, 2, 1, "Other");
        page.Row(kEdge, UI_KIND_BUTTON, 4096 + 0, 4096 + 0, 4096 + 120, 4096 + 60, "Corner");
        std::filesystem::remove_all("Skins/Default/Layout");
        panel->Show(page);
        editor = ZRFuiEditor();
        ASSERT_NE(editor, nullptr);
        ZRFpanel::EditorToggleHook();
        ASSERT_TRUE(editor->editMode);
    }
    void TearDown() override {
        if (editor->IsOpen()) editor->Toggle();
        Input().key_up(gui::vk::kShift);
        gui::System::pump();
        panel.reset();
    }
    ZRFwidget& W(int id) { return panel->slots[id]; }
    void Click(int row) {
        editor->send(gui::msg::kLButtonDown, 0, gui::make_point_param(50, 20 + UI_EDITOR_ROW * row + 5));
    }
    void Key(uint32_t vk) {
        Input().key_down(vk);
        Input().key_up(vk);
        gui::System::pump();
    }
    std::unique_ptr<TestPanel> panel;
    RecordingPage page{"EditorPage"};
    UIeditor* editor = nullptr;
};

}  // namespace

TEST_F(Editor, OpensSelectsDragsAndResizesAWidget) {
    EXPECT_TRUE(editor->IsOpen());
    EXPECT_TRUE(editor->showBorders);
    EXPECT_EQ(editor->selected, 0);
    const int x = W(kId).x, y = W(kId).y, w = W(kId).width, h = W(kId).height;
    Tap(W(kId));  // the first touch selects
    EXPECT_EQ(editor->selected, kId);
    // The cursor shows what a drag would do there.
    Input().mouse_move(x + w - 2, y + h / 2);
    gui::System::pump();
    EXPECT_EQ(Input().cursor_shape(), gui::CursorShape::SizeWE);
    Input().mouse_move(x + w / 2, y + h / 2);
    gui::System::pump();
    EXPECT_EQ(Input().cursor_shape(), gui::CursorShape::SizeAll);
    // A drag from the middle moves it; from its right edge it resizes.
    now += 1000;
    Input().mouse_down(x + w / 2, y + h / 2);
    Input().mouse_move(x + w / 2 + 30, y + h / 2 + 20);
    Input().mouse_up(x + w / 2 + 30, y + h / 2 + 20);
    gui::System::pump();
    EXPECT_EQ(W(kId).x, x + 30);
    EXPECT_EQ(W(kId).y, y + 20);
    EXPECT_EQ(W(kId).width, w);
    now += 1000;
    Input().mouse_down(x + 30 + w - 3, y + 20 + h / 2);
    Input().mouse_move(x + 30 + w - 3 + 40, y + 20 + h / 2);
    Input().mouse_up(x + 30 + w - 3 + 40, y + 20 + h / 2);
    gui::System::pump();
    EXPECT_EQ(W(kId).x, x + 30);
    EXPECT_EQ(W(kId).width, w + 40);
    EXPECT_TRUE(editor->hasOverride);
    // Closing leaves edit mode; touches press widgets again.
    ZRFpanel::EditorToggleHook();
    EXPECT_FALSE(editor->editMode);
    EXPECT_FALSE(editor->IsOpen());
}

TEST_F(Editor, ArrowKeysMoveAndSizeByOnePixelAndNeverStoreTheContinueMarker) {
    Tap(W(kId));
    const int x = W(kId).x, y = W(kId).y, h = W(kId).height;
    Key(gui::vk::kRight);
    Key(gui::vk::kRight);
    Key(gui::vk::kUp);
    EXPECT_EQ(W(kId).x, x + 2);
    EXPECT_EQ(W(kId).y, y - 1);
    Input().key_down(gui::vk::kShift);
    Key(gui::vk::kDown);
    Input().key_up(gui::vk::kShift);
    gui::System::pump();
    EXPECT_EQ(W(kId).height, h + 1);
    ASSERT_FALSE(page.overrides.empty());
    EXPECT_EQ(page.overrides[0].x, (x + 2) | 4096);  // absolute pixels
    // A widget at the left edge stays at 0: -1 would read back as "after the previous one".
    Tap(W(kEdge));
    ASSERT_EQ(editor->selected, kEdge);
    ASSERT_EQ(W(kEdge).x, 0);
    Key(gui::vk::kLeft);
    Key(gui::vk::kUp);
    EXPECT_EQ(W(kEdge).x, 0);
    EXPECT_EQ(W(kEdge).y, 0);
    for (const ZRFlayoutOverride& o : page.overrides) {
        EXPECT_GE(o.x, 4096);
        EXPECT_GE(o.y, 4096);
    }
}

TEST_F(Editor, RowsToggleOptionsAndRestyleTheSelectedWidget) {
    Click(1);  // SHOW_IDS without a widget: only the option
    EXPECT_TRUE(editor->showIds);
    EXPECT_TRUE(page.overrides.empty());
    Tap(W(kId));
    Click(1);  // with a widget selected its rectangle and flags are stored as well
    EXPECT_FALSE(editor->showIds);
    ASSERT_EQ(page.overrides.size(), 1u);
    EXPECT_TRUE(editor->hasOverride);
    const uint32_t font = W(kId).flags & 0x38;
    for (int i = 0; i < 8; ++i) Click(UI_EDITOR_ROW_FONT);
    EXPECT_EQ(W(kId).flags & 0x38, font);  // eight fonts round
    Click(UI_EDITOR_ROW_FONT);
    EXPECT_EQ(W(kId).flags & 0x38, (font + 8) & 0x38);
    Click(UI_EDITOR_ROW_ALIGNMENT);
    EXPECT_EQ(W(kId).flags & 0x3c0, UI_RIGHT);  // after UI_CENTER
    Click(UI_EDITOR_ROW_FLAGS);                 // UI_SMALL
    Click(UI_EDITOR_ROW_FLAGS + 7);             // UI_LED_ROUND
    EXPECT_TRUE(W(kId).flags & UI_SMALL);
    EXPECT_TRUE(W(kId).flags & UI_LED_ROUND);
    char text[96];
    bool on = false;
    ASSERT_TRUE(editor->RowText(UI_EDITOR_ROW_FLAGS, text, sizeof text, &on));
    EXPECT_STREQ(text, "UI_SMALL");
    EXPECT_TRUE(on);
    ASSERT_TRUE(editor->RowText(0, text, sizeof text, &on));
    EXPECT_EQ(std::string(text).substr(0, 16), "Page: EditorPage");
    Click(UI_EDITOR_ROW_REMOVE);
    EXPECT_TRUE(page.overrides.empty());
    EXPECT_FALSE(editor->hasOverride);
}

TEST_F(Editor, SavedOverridesComeBackWhenThePageIsLoadedAgain) {
    Tap(W(kId));
    Key(gui::vk::kDown);
    Click(UI_EDITOR_ROW_FLAGS + 3);  // UI_SHADOW
    const int x = W(kId).x, y = W(kId).y;
    Click(UI_EDITOR_ROW_SAVE);
    ASSERT_TRUE(std::filesystem::exists(page.LayoutPath()));
    ZRFpanel::EditorToggleHook();
    // A fresh page of the same name reads the file and shows the widget where it was left.
    panel.reset();
    panel = std::make_unique<TestPanel>();
    RecordingPage again{"EditorPage"};
    again.Row(kId, UI_KIND_BUTTON | UI_CENTER, 4, 4, 3, 2, "Edit me");
    ZRFpage::Register(&again, again.name);
    again.LoadLayout();
    ASSERT_EQ(again.overrides.size(), 1u);
    panel->Show(again);
    EXPECT_EQ(W(kId).x, x);
    EXPECT_EQ(W(kId).y, y);
    EXPECT_TRUE(W(kId).flags & UI_SHADOW);
    for (ZRFpage*& p : ZRFpageTable) p = nullptr;
}
