// Message boxes, error boxes, pop-up lists, the on-screen keyboard and floating pages, run
// headless: touches are queued before the modal loop runs and handled inside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "frameworklib/app/zrf_error.h"
#include "frameworklib/parameters/zrf_parm.h"
#include "frameworklib/ui/zrf_keyboard.h"
#include "frameworklib/ui/zrf_msgbox.h"
#include "frameworklib/ui/zrf_popup.h"
#include "frameworklib/ui/zrf_skin.h"
#include "tests/support/drawn_texts.h"
#include "widgets_fixture.h"

using namespace wtest;
namespace gui = platform::gui;

namespace {

// A 800 x 480 box centred on 1920 x 1080 with 120 x 60 cells: button i's centre.
platform::gfx::Point BoxButton(int i) {
    return {560 + 800 - 270 - 210 * i + 96, 300 + 480 - 120 + 30};
}

void Queue(platform::gfx::Point p) {
    Input().mouse_down(p.x, p.y);
    Input().mouse_up(p.x, p.y);
}

platform::gfx::Point Centre(const ZRFwidget* w) {
    return {w->x + w->width / 2, w->y + w->height / 2};
}

const char* const kNoYes[] = {"<No>", "<Yes>", nullptr};

}  // namespace

TEST(MessageBox, FirstButtonIsRightmostAndAnswersByIndex) {
    TestPanel p;
    {
        ZRFmsgbox box(ZRF_BOX_CONFIRM, "Delete the job?", nullptr, kNoYes, nullptr);
        ZRFwidget* no = box.FindListedWidget(10000);
        ZRFwidget* yes = box.FindListedWidget(10001);
        ASSERT_TRUE(no && yes);
        EXPECT_EQ(no->x - yes->x, 210);  // 1.75 cells to the left
        EXPECT_EQ(Centre(no).x, BoxButton(0).x);
        EXPECT_EQ(Centre(no).y, BoxButton(0).y);
        EXPECT_STREQ(box.buttonLabels[1], L"Yes");
    }
    Queue(BoxButton(1));
    EXPECT_EQ(ZRFmsgbox::Show(ZRF_BOX_CONFIRM, "Delete the job?", nullptr, kNoYes, nullptr), 1);
    Queue(BoxButton(0));
    EXPECT_EQ(ZRFmsgbox::Show(ZRF_BOX_INFO, "Done", "second", kNoYes, nullptr), 0);
    EXPECT_EQ(p.TopPopup(), nullptr);  // removed from the box stack
}

// The controller's name, posted again at every reconnect, reloads the skin while a box may be
// open: the box's buttons still draw with the fonts they were made with, so those must live on
// (a press on the button drew with a freed font and aborted in cairo).
TEST(MessageBox, SkinReloadWhileOpenKeepsTheButtonsFont) {
    TestPanel p;
    static const char* const kOk[] = {"<OK>", nullptr};
    ZRFmsgbox box(ZRF_BOX_ERROR, "Error saving queue file!", "201", kOk, nullptr);
    ZRFwidget* ok = box.FindListedWidget(10000);
    ASSERT_NE(ok, nullptr);
    const platform::gfx::Font* made = ok->font;
    ASSERT_NE(made, nullptr);
    p.SelectSkin("Default");
    const platform::gfx::Font* medium = ZRFgetSkin().fonts[UI_FONT_MEDIUM >> 3].get();
    ASSERT_NE(medium, nullptr);
    EXPECT_EQ(ok->font, medium);  // the same skin again: the same fonts
    uitest::DrawnTexts drawn;
    ok->pressed = true;
    ok->Draw();
    int labels = 0;
    for (const auto& d : drawn.Lines())
        if (d.target == box.screenBitmap.get() && d.text == "OK") {
            ++labels;
            EXPECT_EQ(d.size, medium->line_height());
        }
    EXPECT_EQ(labels, 1);
}

TEST(MessageBox, PostedCommandsAnswerTheTopBoxOnlyWithItsOwnButtons) {
    TestPanel p;
    // Out of the buttons' range: ignored; then the second button.
    ZRFpostToPanel(WM_ZRF_POPUP, 10009, 0);
    ZRFpostToPanel(WM_ZRF_POPUP, 77, 0);
    ZRFpostToPanel(WM_ZRF_POPUP, 10001, 0);
    EXPECT_EQ(ZRFmsgbox::Show(ZRF_BOX_CONFIRM, "Question", nullptr, kNoYes, nullptr), 1);
    EXPECT_TRUE(LogHas("Message box: command 10009 ignored"));
}

TEST(MessageBox, LongTextsWrapIntoAtMostNineLines) {
    TestPanel p;
    std::string hundred;
    while (hundred.size() < 100) hundred += "word ";
    hundred.resize(100);
    ZRFmsgbox medium(ZRF_BOX_INFO, hundred.c_str(), nullptr, kNoYes, nullptr);
    EXPECT_GT(medium.lines.size(), 1u);
    std::string huge;
    while (huge.size() < 5000) huge += "long words | and separators ";
    ZRFmsgbox big(ZRF_BOX_ERROR, huge.c_str(), huge.c_str(), kNoYes, nullptr);
    EXPECT_LE(big.lines.size(), 9u);
    EXPECT_EQ(std::wcslen(big.wideText), 255u);
    ZRFmsgbox single(ZRF_BOX_INFO, "Short", nullptr, kNoYes, nullptr);
    ASSERT_EQ(single.lines.size(), 1u);
    EXPECT_EQ(single.lines[0], L"Short");
}

TEST(ErrorBox, ButtonsByBitAndTheChosenBit) {
    TestPanel p;
    struct Case {
        int32_t bits;
        int tap;
        int expect;
        std::vector<const char*> texts;
    } cases[] = {
        {1 | 8, 1, 8, {"<Retry>", "<Ignore>"}},
        {1 | 8, 0, 1, {"<Retry>", "<Ignore>"}},
        {2 | 128, 1, 128, {"<Restart>", "<Restart>"}},
        {0, 0, 32, {"<Continue>"}},            // an error box can always be closed
        {64 | 0x400, 0, 32, {"<Continue>"}},   // bits without buttons
        {0x10000 | 256, 0, 256, {"<Reset>"}},  // the hex flag is no button
    };
    for (const Case& c : cases) {
        const auto buttons = ZRFerrorButtons(c.bits);
        ASSERT_EQ(buttons.size(), c.texts.size()) << c.bits;
        for (size_t i = 0; i < buttons.size(); ++i) EXPECT_STREQ(buttons[i].second, c.texts[i]);
        ZRFerror e;
        e.flags = c.bits;
        std::strcpy(e.messageText, "Ink pressure low");
        e.codeText = "E 12";
        Queue(BoxButton(c.tap));
        EXPECT_EQ(ZRFshowErrorBox(&e), c.expect) << c.bits;
    }
    // A posted error reaches the box through the panel's default.
    auto error = std::make_shared<ZRFerror>();
    error->flags = 8;
    ZRFpostToPanel(WM_ZRF_ERROR, ZRF_ERROR_TAG, 0, error);
    ZRFpostToPanel(WM_ZRF_POPUP, 10000, 0);
    gui::System::pump();
    EXPECT_EQ(p.TopPopup(), nullptr);
}

TEST(Popup, RowsColumnsPagingAndResults) {
    TestPanel p;
    RecordingPage page;
    page.Row(5, UI_KIND_BUTTON, 2, 2, 2, 1, "List");
    page.Row(6, UI_KIND_BUTTON, 22, 2, 1, 1, "Right");
    p.Show(page);
    std::vector<std::string> texts;
    for (int i = 0; i < 30; ++i) texts.push_back("Item " + std::to_string(i));
    std::vector<const char*> items;
    for (auto& t : texts) items.push_back(t.c_str());
    items.push_back(nullptr);
    {
        ZRFpopup two(&p.slots[5], "Title", items.data(), nullptr, 35);
        EXPECT_EQ(two.rowsPerColumn, 28);
        EXPECT_EQ(two.columns, 2);
        EXPECT_EQ(two.scrolling, 0);
        // Third row of the second column is item 30 (beyond the list): 0; item 28 there.
        Queue({two.listLeft + two.columnWidth + 5, two.listTop + 5});
        EXPECT_EQ(two.run_modal(), 29);
    }
    {
        ZRFpopup scrolls(&p.slots[6], nullptr, items.data(), nullptr, 35);
        EXPECT_EQ(scrolls.columns, 1);
        EXPECT_EQ(scrolls.scrolling, 1);
        EXPECT_EQ(scrolls.pages, 2);
        // Rows and arrow column, the whole list stays on the screen.
        EXPECT_LE(scrolls.listRight + ZRF_POPUP_ARROWS, 1920 - 10);
        EXPECT_GE(scrolls.listLeft, 0);
        // The arrow column pages and keeps the list open; then the first row shown is 28.
        Queue({scrolls.listRight + 20, scrolls.listBottom - 10});
        Queue({scrolls.listLeft + 5, scrolls.listTop + 5});
        EXPECT_EQ(scrolls.run_modal(), 29);
        EXPECT_EQ(scrolls.first, 28);
    }
    // Outside the list: 0.
    Queue({5, 1070});
    EXPECT_EQ(ZRFpopup::Show(&p.slots[5], "T", items.data(), nullptr, 35), 0);
    // With a parameter: 1 when the value changed, else 0 (and the value is set anyway).
    int32_t value = 2;
    ZRFparm parm("", 0, 2, 29, &value, 0);
    {
        ZRFpopup same(&p.slots[5], "T", items.data(), &parm, 35);
        Queue({same.listLeft + 5, same.listTop + 2 * 35 + 5});
        EXPECT_EQ(same.run_modal(), 0);
        EXPECT_EQ(parm.Value(), 2);
    }
    {
        ZRFpopup other(&p.slots[5], "T", items.data(), &parm, 35);
        Queue({other.listLeft + 5, other.listTop + 3 * 35 + 5});
        EXPECT_EQ(other.run_modal(), 1);
        EXPECT_EQ(parm.Value(), 3);
    }
    // No items: the warning box with one "OK" button, and -1.
    const char* none[] = {nullptr};
    Queue(BoxButton(0));
    EXPECT_EQ(ZRFpopup::Show(&p.slots[5], "Empty", none, nullptr, 35), -1);
    EXPECT_TRUE(LogHas("<No items to display>"));
    Queue(BoxButton(0));
    EXPECT_EQ(ZRFpopup::Show(nullptr, nullptr, items.data(), nullptr, 35), -1);
    EXPECT_TRUE(LogHas("[<Popup no title>]"));
}

TEST(Popup, InputFieldWithItemListEditsItsParameter) {
    TestPanel p;
    static const char* const labels[] = {"Off", "Slow", "Fast", nullptr};
    uint8_t value = 0;
    ZRFparm parm("Speed", 0, 0, 2, &value, 7, labels);
    RecordingPage page;
    page.Row(7, UI_KIND_INPUT, 2, 2, 3, 1, "Speed");
    p.Show(page);
    ZRFwidget& w = p.slots[7];
    // The list opens under the title; its third row is chosen.
    ZRFmodalReadyHook = [](ZRFwnd* window) {
        auto* list = dynamic_cast<ZRFpopup*>(window);
        if (list) Queue({list->listLeft + 10, list->listTop + 2 * 35 + 10});
    };
    Tap(w);
    ZRFmodalReadyHook = nullptr;
    EXPECT_EQ(parm.Value(), 2);
    EXPECT_STREQ(w.valueText, "Fast");
    EXPECT_EQ(page.commands.size(), 1u);
}

namespace {

int Finish(ZRFkeyboard& kb, int id) {
    ZRFwidget* k = kb.FindListedWidget(id);
    EXPECT_NE(k, nullptr) << id;
    if (k) Queue(Centre(k));
    return kb.run_modal();
}

void Key(ZRFkeyboard& kb, int id) {
    ZRFwidget* k = kb.FindListedWidget(id);
    ASSERT_NE(k, nullptr) << id;
    ASSERT_TRUE(k->visible) << id;
    Tap(*k);
}

// The clear mark at the right end of a text keyboard's field.
void ClearMark(ZRFkeyboard& kb) {
    Tap(kb.field.x + kb.field.w - 30, kb.field.y + (kb.cellH - 40) / 2 + 20);
}

int Ch(char c) {
    return ZRF_KEY_CHAR + static_cast<unsigned char>(c);
}

}  // namespace

TEST(Keyboard, NumericKeypadAcceptsASignOnlyFirst) {
    TestPanel p;
    int32_t value = 42;
    ZRFparm parm("Speed", 0, 42, 100, &value, 0, "%.0f");
    ZRFkeyboard kb("Speed", &parm, false);
    EXPECT_TRUE(kb.numeric);
    EXPECT_EQ(kb.width, 550);   // floating keypad on a wide screen
    EXPECT_STREQ(kb.text, "");  // a number is typed anew
    ZRFwidget* enter = kb.FindListedWidget(ZRF_KEY_ENTER);
    ASSERT_NE(enter, nullptr);
    EXPECT_EQ(enter->height, 2 * kb.cellH);
    EXPECT_EQ(kb.FindListedWidget(Ch('0'))->width, 2 * kb.cellW);
    EXPECT_EQ(kb.FindListedWidget(Ch('a')), nullptr);
    Key(kb, ZRF_KEY_CLEAR);
    Key(kb, Ch('7'));
    Key(kb, Ch('-'));  // a sign only leads a number
    Key(kb, Ch('5'));
    EXPECT_STREQ(kb.text, "75");
    EXPECT_EQ(parm.Value(), 75);
    Key(kb, Ch('5'));  // 755 is above the maximum: refused by the parameter, Enter disabled
    EXPECT_FALSE(kb.IsValid());
    EXPECT_FALSE(enter->enabled);
    Key(kb, ZRF_KEY_BACKSPACE);
    EXPECT_TRUE(kb.IsValid());
    EXPECT_EQ(Finish(kb, ZRF_KEY_ENTER), 1);
    EXPECT_EQ(value, 75);
    EXPECT_TRUE(LogHas("Speed changed from 42 to 75"));
}

TEST(Keyboard, TextKeysShiftCapsAndEscape) {
    TestPanel p;
    char bound[64] = {};
    ZRFparm parm("Name", "old", bound, 0);
    {
        ZRFkeyboard kb("Name", &parm, false);
        EXPECT_FALSE(kb.numeric);
        EXPECT_STREQ(kb.text, "old");
        ClearMark(kb);
        Key(kb, Ch('a'));
        Key(kb, Ch('b'));
        Key(kb, ZRF_KEY_BACKSPACE);
        Key(kb, ZRF_KEY_BACKSPACE);
        Key(kb, Ch('x'));
        EXPECT_STREQ(kb.text, "x");
        // Shift: one upper-case character, then lower case again.
        Key(kb, ZRF_KEY_SHIFT_LEFT);
        EXPECT_FALSE(kb.FindListedWidget(Ch('q'))->visible);
        EXPECT_TRUE(kb.FindListedWidget(Ch('\''))->visible);  // in both sets
        Key(kb, Ch('Q'));
        EXPECT_EQ(kb.shift, 0);
        EXPECT_TRUE(kb.FindListedWidget(Ch('q'))->visible);
        // Caps lock stays; caps lock with shift gives lower case.
        Key(kb, ZRF_KEY_CAPS);
        EXPECT_EQ(kb.FindListedWidget(ZRF_KEY_CAPS)->lit, 1);
        Key(kb, Ch('Q'));
        Key(kb, Ch('W'));
        Key(kb, ZRF_KEY_SHIFT_RIGHT);
        Key(kb, Ch('e'));
        EXPECT_STREQ(kb.text, "xQQWe");
        // A physical keyboard types what has no key, under the same rules.
        Input().character('<');
        gui::System::pump();
        EXPECT_STREQ(kb.text, "xQQWe<");
        EXPECT_EQ(Finish(kb, ZRF_KEY_ESC), 0);
    }
    EXPECT_STREQ(parm.GetText(true), "old");
    EXPECT_STREQ(bound, "old");
}

TEST(Keyboard, ClearThenEnterCommitsTheEmptyTextAndLogsIt) {
    TestPanel p;
    char bound[64] = {};
    ZRFparm parm("Operator", "anna", bound, 0);
    ZRFkeyboard kb("Operator", &parm, false);
    ClearMark(kb);
    EXPECT_STREQ(kb.text, "");
    EXPECT_EQ(Finish(kb, ZRF_KEY_ENTER), 1);
    EXPECT_STREQ(bound, "");
    EXPECT_TRUE(LogHas("Operator changed from anna to "));
}

TEST(Keyboard, HiddenEntryShowsBulletsAndIsNeverLogged) {
    TestPanel p;
    char bound[64] = {};
    ZRFparm parm("Secret", "", bound, 0);
    ZRFkeyboard kb("Password", &parm, true);
    for (char c : std::string("hunter7")) {
        Input().character(static_cast<unsigned char>(c));
        gui::System::pump();
    }
    EXPECT_STREQ(kb.text, "hunter7");
    EXPECT_EQ(kb.hidden, 1);
    Input().character('\r');
    EXPECT_EQ(kb.run_modal(), 1);
    EXPECT_STREQ(bound, "hunter7");
    EXPECT_FALSE(LogHas("hunter7"));
}

TEST(Keyboard, MaximumLengthAndRejectedCharacters) {
    TestPanel p;
    ZRFparm parm("Code", "", 0, "", "xyz");
    ZRFkeyboard kb("Code", &parm, false);
    EXPECT_FALSE(kb.FindListedWidget(Ch('x'))->enabled);
    EXPECT_FALSE(kb.Type('x', false));
    for (int i = 0; i < 200; ++i) kb.Type('a', false);
    EXPECT_LE(std::strlen(kb.text), 99u);
    EXPECT_LE(static_cast<int>(std::strlen(kb.text)), parm.MaxTextLength() > 0 ? parm.MaxTextLength() : 99);
    EXPECT_EQ(Finish(kb, ZRF_KEY_ESC), 0);
}

namespace {

class FloatPage : public RecordingPage {
  public:
    FloatPage() : RecordingPage("Float") {
        floatWidth = 6;
        floatHeight = 4;
        Row(70, UI_KIND_BUTTON, 1, 1, 2, 1, "Inside");
    }
    void Shown() override { ++shown; }
    int shown = 0;
};

}  // namespace

TEST(FloatingPage, PlacedNearTheTouchInsideTheScreen) {
    TestPanel p;
    FloatPage page;
    ZRFpage::Register(&page, "Float");
    struct Case {
        int touchX, touchY, x, y;
    } cases[] = {
        {0, 0, 16, 16},          {1919, 0, 1430, 16},  {0, 1079, 16, 828},
        {1919, 1079, 1430, 828}, {960, 540, 723, 422},
    };
    for (const Case& c : cases) {
        p.pressX = c.touchX;
        p.pressY = c.touchY;
        ZRFfloatpage f(&page);
        EXPECT_EQ(f.width, 474);
        EXPECT_EQ(f.height, 236);
        EXPECT_EQ(f.x, c.x) << c.touchX << "," << c.touchY;
        EXPECT_EQ(f.y, c.y) << c.touchX << "," << c.touchY;
    }
    // A touch on its widget reaches the page and keeps it open; one outside closes it.
    p.pressX = 960;
    p.pressY = 540;
    ZRFfloatpage f(&page);
    ZRFwidget* inside = f.FindListedWidget(70);
    ASSERT_NE(inside, nullptr);
    EXPECT_EQ(inside->x, 723 + p.cellWidth + p.marginX);
    Queue(Centre(inside));
    Queue({100, 100});
    EXPECT_EQ(f.Run(), 0);
    EXPECT_EQ(page.commands.size(), 1u);
    EXPECT_GT(page.shown, 0);
    // Unknown names do nothing.
    ZRFfloatpage::Show("No such page", 0, 0);
}

// The keypad opened from a floating page (the settings' media width) stands beside the page,
// so what the page says about the value (the width in use) stays in sight, wherever the page
// was opened; and inside the screen.
TEST(FloatingPage, KeypadOpenedFromItLeavesThePageInSight) {
    TestPanel p;
    FloatPage page;
    page.floatWidth = 4;  // as tall as the settings page
    page.floatHeight = 8;
    ZRFpage::Register(&page, "Float");
    int32_t width = 1600;
    ZRFparm parm("Media width", 500, 1000, 1000, &width, 8, "%.0f");
    for (const auto& touch : {std::pair{920, 1042}, std::pair{1800, 900}, std::pair{100, 300}}) {
        p.pressX = touch.first;
        p.pressY = touch.second;
        ZRFfloatpage f(&page);
        ZRFkeyboard kb("Media width", &parm, false);
        ASSERT_TRUE(kb.floating);
        const platform::gfx::Rect pageRect{f.x, f.y, f.width, f.height}, pad{kb.x, kb.y, kb.width, kb.height};
        EXPECT_TRUE(pageRect.intersect(pad).empty()) << touch.first << "," << touch.second;
        EXPECT_TRUE(pad.x >= 0 && pad.y >= 0 && pad.right() <= 1920 && pad.bottom() <= 1080) << touch.first;
    }
}

TEST(SmallScreen, KeyboardAndBoxesCoverThePanel) {
    TestPanel p;
    p.SetGeometry(1024, 768, 12, 12);
    p.UpdateGrid();
    char bound[64] = {};
    ZRFparm parm("Text", "", bound, 0);
    {
        ZRFkeyboard kb("Text", &parm, false);
        EXPECT_FALSE(kb.floating);
        EXPECT_EQ(kb.width, 1024);
        EXPECT_EQ(kb.cellH, p.cellHeight);
        const int u = 1024 / 14;
        ZRFwidget* space = kb.FindListedWidget(Ch(' '));
        ASSERT_NE(space, nullptr);
        EXPECT_EQ(space->width, 7 * u);
        EXPECT_EQ(space->x, (1024 - 14 * u) / 2 + static_cast<int>(3.5 * u));
        EXPECT_EQ(Finish(kb, ZRF_KEY_ESC), 0);
    }
    p.SetGeometry(800, 600, 10, 10);
    p.UpdateGrid();
    ZRFmsgbox box(ZRF_BOX_CONFIRM, "Small", nullptr, kNoYes, nullptr);
    EXPECT_EQ(box.boxW, 800);
    EXPECT_EQ(box.boxH, 600);
    EXPECT_EQ(box.cellWidth, p.cellWidth);
    p.SetGeometry(1920, 1080, 24, 18);
    p.UpdateGrid();
}

TEST(Keyboard, ExtraKeysPageJoinsTheKeyboardAndGetsItsCommands) {
    TestPanel p;
    RecordingPage extra("Extra keys");
    extra.Row(80, UI_KIND_BUTTON | UI_CENTER, 1, 1, 2, 1, "Extra");
    ZRFpage::Register(&extra, "Extra keys");
    char bound[64] = {};
    ZRFparm parm("Label", "", bound, 0);
    ZRFparm::LinkPage(&parm, "Extra keys");
    ASSERT_EQ(parm.LinkedPage(), &extra);
    ZRFwnd* before = extra.window;
    {
        ZRFkeyboard kb("Label", &parm, false);
        EXPECT_EQ(kb.width, 1024 + 20);
        EXPECT_EQ(extra.window, &kb);
        EXPECT_EQ(extra.keyboard, &kb);
        ZRFwidget* key = kb.FindListedWidget(80);
        ASSERT_NE(key, nullptr);
        Tap(*key);
        ASSERT_FALSE(extra.commands.empty());
        EXPECT_EQ(extra.commands.back(), 80);
        Key(kb, Ch('k'));
        EXPECT_EQ(extra.commands.back(), Ch('k'));  // every command goes to the page first
        EXPECT_STREQ(kb.text, "k");
        EXPECT_GE(extra.updates, 1);
        EXPECT_EQ(Finish(kb, ZRF_KEY_ENTER), 1);
    }
    EXPECT_EQ(extra.window, before);
    EXPECT_EQ(extra.keyboard, nullptr);
}

TEST(PanelBoxes, BoxesKeyboardAndFloatingPagesThroughThePanel) {
    TestPanel p;
    Queue(BoxButton(1));
    EXPECT_EQ(p.ConfirmBox("Print now?", kNoYes), 1);
    Queue(BoxButton(0));
    EXPECT_EQ(p.ErrorBox("Failed", "E 7", kNoYes), 0);
    const char* const ok[] = {"OK", nullptr};
    Queue(BoxButton(0));
    EXPECT_EQ(p.InfoBox("Done", ok, nullptr, 1, 2), 0);
    ZRFerror e;
    e.flags = 16;
    Queue(BoxButton(0));
    EXPECT_EQ(p.ShowErrorBox(&e), 16);
    // The restart request shows an information box with one "OK".
    ZRFmodalReadyHook = [](ZRFwnd*) { Queue(BoxButton(0)); };
    ZRFpostToPanel(WM_ZRF_COMMAND, ZRF_COMMAND_RESTART, 0);
    gui::System::pump();
    ZRFmodalReadyHook = nullptr;
    EXPECT_EQ(p.TopPopup(), nullptr);

    int32_t value = 1;
    ZRFparm parm("Copies", 1, 1, 9, &value, 8, "%.0f");
    ZRFmodalReadyHook = [](ZRFwnd*) {
        Input().character('4');
        Input().character('\r');
    };
    EXPECT_TRUE(p.ShowKeyboard("Copies", &parm, false));
    ZRFmodalReadyHook = nullptr;
    EXPECT_EQ(value, 4);
    EXPECT_EQ(p.valueChanges.size(), 1u);

    RecordingPage page("Settings");
    page.Row(71, UI_KIND_BUTTON, 1, 1, 2, 1, "Inside");
    ZRFpage::Register(&page, "Settings");
    p.pressX = 960;
    p.pressY = 540;
    Queue({5, 5});
    p.ShowFloatingPage("Settings", 5, 3);
    EXPECT_DOUBLE_EQ(page.floatWidth, 5);
    EXPECT_DOUBLE_EQ(page.floatHeight, 3);
    EXPECT_GE(page.updates, 1);
    p.ShowFloatingPage("Unknown", 5, 3);
}

TEST(Keyboard, HiddenFieldShowsOneBulletPerCharacter) {
    TestPanel p;
    auto field = [&p](const char* text, bool hidden) {
        p.Present(0, 0, 0, 0);  // the same screen behind every keyboard
        char bound[64] = {};
        ZRFparm parm("", text, bound, 0);
        ZRFkeyboard kb("Field", &parm, hidden);
        // The inside of the field (its rounded corners show the blurred screen behind).
        const platform::gfx::Rect f{kb.field.x + 4, kb.field.y + 4, kb.field.w - 8, kb.field.h - 8};
        platform::gfx::Bitmap b(f.w, f.h);
        for (int y = 0; y < f.h; ++y)
            std::copy_n(
                kb.screenBitmap->bits() + (static_cast<size_t>(f.y + y) * kb.screenBitmap->width() + f.x) * 4,
                static_cast<size_t>(f.w) * 4, b.bits() + static_cast<size_t>(y) * f.w * 4);
        parm.CancelEdit();
        return std::vector<uint8_t>(b.bytes().begin(), b.bytes().end());
    };
    EXPECT_EQ(field("abc", true), field("xyz", true));
    EXPECT_NE(field("abc", false), field("xyz", false));
    EXPECT_NE(field("abc", true), field("abcd", true));
    EXPECT_NE(field("abc", true), field("abc", false));
}

namespace {

struct Box {
    int left, top, right, bottom;  // right and bottom excluded
};

// The bounding box of the pixels where two screens differ (right < left when none).
Box Difference(const platform::gfx::Bitmap& a, const platform::gfx::Bitmap& b) {
    Box d{a.width(), a.height(), 0, 0};
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (a.pixel(x, y) != b.pixel(x, y)) {
                d.left = std::min(d.left, x);
                d.top = std::min(d.top, y);
                d.right = std::max(d.right, x + 1);
                d.bottom = std::max(d.bottom, y + 1);
            }
    return d;
}

}  // namespace

TEST(MessageBox, TextLiesInsideTheFrameAboveTheButtonsAndNothingStrays) {
    TestPanel p;
    RecordingPage page;
    p.Show(page);
    std::string longText;
    while (longText.size() < 150) longText += "The ink pressure is low, check it ";
    longText.resize(150);
    // The longest a box takes: eight lines in the box's fonts.
    std::string longest;
    while (longest.size() < 250) longest += "Print head 4 reports a temperature fault, check it ";
    longest.resize(250);
    ZRFskin& skin = ZRFgetSkin();
    for (int kind : {ZRF_BOX_CONFIRM, ZRF_BOX_ERROR, ZRF_BOX_INFO}) {
        platform::gfx::Bitmap blank;
        p.Present(0, 0, 0, 0);  // each box blurs the page, not the box before it
        {
            ZRFmsgbox box(kind, "", nullptr, kNoYes, nullptr);
            blank = *box.screenBitmap;
            // The ground lies over the whole screen alike: no square of it at the corner.
            for (int c = 0; c < 3; ++c) {
                const int corner = (blank.pixel(10, 10) >> (8 * c)) & 255;
                const int beside = (blank.pixel(400, 10) >> (8 * c)) & 255;
                EXPECT_NEAR(corner, beside, 6) << kind;
            }
        }
        const ZRFbitmap* frame = (kind == ZRF_BOX_CONFIRM ? skin.confirmFrame
                                  : kind == ZRF_BOX_ERROR ? skin.errorFrame
                                                          : skin.infoFrame)
                                     .get();
        ASSERT_TRUE(frame);
        for (const char* text : {"Done", longText.c_str(), longest.c_str()}) {
            p.Present(0, 0, 0, 0);
            ZRFmsgbox box(kind, text, nullptr, kNoYes, nullptr);
            const int A = box.boxX + (box.boxW - frame->width()) / 2;
            const int B = box.boxY + ((box.rows - 2) * box.cellHeight - frame->height()) / 2;
            const Box drawn = Difference(blank, *box.screenBitmap);
            ASSERT_LT(drawn.left, drawn.right) << kind << " " << text;
            EXPECT_GE(drawn.left, A + 10) << kind << " " << text;
            EXPECT_GE(drawn.top, B + 10) << kind << " " << text;
            EXPECT_LE(drawn.right, A + frame->width() - 10) << kind << " " << text;
            EXPECT_LE(drawn.bottom, B + 165 + 180) << kind << " " << text;  // inside the text area
            EXPECT_LE(box.lines.size(), 5u) << kind << " " << text;
            for (int i = 0; i < box.buttonCount; ++i) {
                const ZRFwidget* b = box.FindListedWidget(ZRF_MODAL_ID_BASE + i);
                ASSERT_TRUE(b);
                EXPECT_LE(drawn.bottom, b->y - 8) << kind << " " << text;
                // The frame holds its buttons.
                EXPECT_GE(b->x, A) << kind;
                EXPECT_LE(b->x + b->width, A + frame->width()) << kind;
                EXPECT_LE(b->y + b->height, B + frame->height()) << kind;
            }
        }
    }
}

// The error's code lies on the text area's fifth band: a long text keeps to the four above it.
TEST(MessageBox, LongTextStaysAboveTheErrorCode) {
    TestPanel p;
    RecordingPage page;
    p.Show(page);
    std::string longest;
    while (longest.size() < 250) longest += "Print head 4 reports a temperature fault, check it ";
    longest.resize(250);
    platform::gfx::Bitmap codeOnly;
    p.Present(0, 0, 0, 0);
    {
        ZRFmsgbox box(ZRF_BOX_ERROR, "", "E 12", kNoYes, nullptr);
        codeOnly = *box.screenBitmap;
    }
    p.Present(0, 0, 0, 0);
    ZRFmsgbox box(ZRF_BOX_ERROR, longest.c_str(), "E 12", kNoYes, nullptr);
    const ZRFbitmap* frame = ZRFgetSkin().errorFrame.get();
    ASSERT_TRUE(frame);
    const int B = box.boxY + ((box.rows - 2) * box.cellHeight - frame->height()) / 2;
    const Box drawn = Difference(codeOnly, *box.screenBitmap);
    ASSERT_LT(drawn.left, drawn.right);
    EXPECT_LE(drawn.bottom, B + 305);
    EXPECT_LE(box.lines.size(), 4u);
}

TEST(Popup, RowsHideTheWidgetsUnderThem) {
    TestPanel p;
    RecordingPage page;
    page.Row(5, UI_KIND_LABEL, 2, 2, 4, 6, "Under");
    p.Show(page);
    ZRFwidget& under = p.slots[5];
    under.SetFillColor(255, 0, 255, 255);
    under.Draw();
    const char* items[] = {"One", "Two", "Three", "Four", nullptr};
    ZRFpopup list(&under, "Title", items, nullptr, 35);
    const platform::gfx::Bitmap& b = *list.screenBitmap;
    int seen = 0;
    for (int y = list.titleTop; y < list.listBottom; ++y)
        for (int x = list.listLeft; x < list.listRight; ++x) {
            const uint32_t px = b.pixel(x, y);
            const int r = (px >> 16) & 255, g = (px >> 8) & 255, bl = px & 255;
            if (r > 150 && bl > 150 && g < r - 60) ++seen;
        }
    EXPECT_EQ(seen, 0);
}

TEST(Keyboard, CharactersBeyondAsciiAreStoredAsUtf8) {
    TestPanel p;
    char bound[64] = {};
    ZRFparm parm("Name", "", bound, 0);
    ZRFkeyboard kb("Name", &parm, false);
    Input().character(0xE9);    // e acute, two bytes
    Input().character(0x20AC);  // euro sign, three bytes
    Input().character('x');
    gui::System::pump();
    EXPECT_STREQ(kb.text, "\xC3\xA9\xE2\x82\xACx");
    EXPECT_EQ(parm.Text(false), "\xC3\xA9\xE2\x82\xACx");
    // Backspace takes whole characters.
    Input().character(8);
    Input().character(8);
    gui::System::pump();
    EXPECT_STREQ(kb.text, "\xC3\xA9");
    EXPECT_EQ(Finish(kb, ZRF_KEY_ESC), 0);

    // A numeric keypad takes none.
    int32_t value = 1;
    ZRFparm number("Count", 0, 1, 100, &value, 0, "%.0f");
    ZRFkeyboard pad("Count", &number, false);
    Input().character(0xB2);  // superscript two
    gui::System::pump();
    EXPECT_STREQ(pad.text, "");
    EXPECT_EQ(Finish(pad, ZRF_KEY_ESC), 0);
}

TEST(Keyboard, KeypadLimitsFollowTheDisplayFormat) {
    TestPanel p;
    int32_t whole = 5;
    double real = 1.5;
    ZRFparm plain("", 0, 5, 100, &whole, 0);
    ZRFparm fixed("", 0.0, 1.5, 12.5, &real, 0, "%.2f");
    ZRFparm unit("", 0.0, 1.5, 12.5, &real, 0, "%.1f mm");
    EXPECT_EQ(ZRFkeyboard::LimitText(&plain, plain.Max()), "100");
    EXPECT_EQ(ZRFkeyboard::LimitText(&fixed, fixed.Max()), "12.50");
    EXPECT_EQ(ZRFkeyboard::LimitText(&unit, unit.Min()), "0.0 mm");
}

// The limits beside a keypad's value show whole, and the value stays right of them; a value
// beyond the limits is refused (Enter disabled), the limit itself taken.
TEST(Keyboard, KeypadLimitsShowWholeBesideTheValue) {
    TestPanel p;
    struct Case {
        double max;
        const char* format;
        const char* typed;
        bool valid;
        const char* maxText;
    } cases[] = {
        {10000000, "%.3lf", "2000000", true, "Max: 10000000.000"},
        {10000000, "%.3lf", "10000000", true, "Max: 10000000.000"},
        {10000000, "%.3lf", "10000001", false, "Max: 10000000.000"},
        {1000, "%.0lf", "20000", false, "Max: 1000"},
        {1000, "%.0lf", "1000", true, "Max: 1000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        double value = 5;
        ZRFparm parm("Y repeat", 0, 0, c.max, &value, 0, c.format);
        uitest::DrawnTexts drawn;
        ZRFkeyboard kb("Y repeat", &parm, false);
        for (const char* ch = c.typed; *ch; ++ch) Key(kb, Ch(*ch));
        EXPECT_EQ(kb.IsValid(), c.valid);
        EXPECT_EQ(kb.FindListedWidget(ZRF_KEY_ENTER)->enabled != 0, c.valid);
        EXPECT_EQ(drawn.Cut(*kb.screenBitmap), "");
        // The last drawing of the field: the value and its two limits.
        const auto lines = drawn.Lines();
        auto last = [&](const std::string& text) {
            for (auto it = lines.rbegin(); it != lines.rend(); ++it)
                if (it->text == text) return *it;
            ADD_FAILURE() << "\"" << text << "\" not drawn";
            return platform::gfx::DrawnText{};
        };
        const auto shown = last(parm.Text(true));
        const auto max = last(c.maxText);
        const auto min = last(std::string("Min: ") + (c.max == 1000 ? "0" : "0.000"));
        for (const auto& limit : {max, min})
            EXPECT_TRUE(shown.ink.intersect(limit.ink).empty()) << shown.text << " over " << limit.text;
        EXPECT_EQ(Finish(kb, ZRF_KEY_ESC), 0);
    }
}

// "Def" sets the default only where the limits allow it: a default below the minimum (the
// media width's 0, "not known yet") leaves the value as it is, and its key is greyed rather
// than drawn as a key that does nothing.
TEST(Keyboard, DefaultOutsideTheLimitsIsNotTaken) {
    TestPanel p;
    int32_t width = 900;
    ZRFparm media("Media width", 500, 0, 1200, &width, 0, "%.0lf");
    media.SetValue(900);
    ZRFkeyboard kb("Media width", &media, false);
    EXPECT_EQ(kb.FindListedWidget(ZRF_KEY_DEFAULT)->enabled, 0);
    Key(kb, ZRF_KEY_DEFAULT);
    EXPECT_EQ(media.Value(), 900);
    EXPECT_TRUE(kb.IsValid());
    EXPECT_EQ(Finish(kb, ZRF_KEY_ENTER), 1);
    EXPECT_EQ(width, 900);

    int32_t speed = 70;
    ZRFparm inside("Speed", 0, 42, 100, &speed, 0, "%.0lf");
    inside.SetValue(70);
    ZRFkeyboard pad("Speed", &inside, false);
    EXPECT_NE(pad.FindListedWidget(ZRF_KEY_DEFAULT)->enabled, 0);
    Key(pad, Ch('5'));
    Key(pad, Ch('5'));
    Key(pad, Ch('5'));  // refused by the maximum
    EXPECT_FALSE(pad.IsValid());
    Key(pad, ZRF_KEY_DEFAULT);
    EXPECT_TRUE(pad.IsValid());
    EXPECT_EQ(Finish(pad, ZRF_KEY_ENTER), 1);
    EXPECT_EQ(speed, 42);
}

TEST(FloatingPage, TicksUpdateThePageWithFalseOnly) {
    TestPanel p;
    FloatPage page;
    ZRFpage::Register(&page, "Float");
    ZRFfloatpage f(&page);
    const int before = page.updates;
    for (int i = 0; i < 4; ++i) Step(500);
    EXPECT_EQ(page.ticks, 0);
    EXPECT_GE(page.updates, before + 3);
}
