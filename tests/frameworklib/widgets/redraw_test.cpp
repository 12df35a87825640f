// What the modal windows leave on the screen: the keyboard's keys after the key set changes,
// and the window under a keyboard or pop-up list after it closes. Judged on the pixels the
// headless window system shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frameworklib/parameters/zrf_parm.h"
#include "frameworklib/ui/zrf_keyboard.h"
#include "frameworklib/ui/zrf_msgbox.h"
#include "frameworklib/ui/zrf_popup.h"
#include "widgets_fixture.h"

using namespace wtest;
namespace gui = platform::gui;
namespace gfx = platform::gfx;

namespace {

int Ch(char c) {
    return ZRF_KEY_CHAR + static_cast<unsigned char>(c);
}

// The pixels of r on the screen the window system shows.
std::vector<uint32_t> Shown(const gfx::Rect& r) {
    const gfx::Bitmap screen = Input().screen();
    std::vector<uint32_t> px;
    for (int y = r.y; y < r.y + r.h; ++y)
        for (int x = r.x; x < r.x + r.w; ++x) px.push_back(screen.pixel(x, y));
    return px;
}

gfx::Rect RectOf(const ZRFwidget& w) {
    return {w.x, w.y, w.width, w.height};
}

}  // namespace

// Every letter key shows after shift and caps lock change the key set: the hidden twin in
// the same place must not wipe the key that is shown.
TEST(KeyboardRedraw, LetterKeysShowAfterShiftAndCapsLock) {
    TestPanel p;
    const char* const lower = "()qwertyuiop+*!asdfghjkl#zxcvbnm.-";
    const char* const upper = "[]QWERTYUIOP=%?ASDFGHJKL@ZXCVBNM:_";
    struct Case {
        const char* name;
        std::vector<int> keys;
        const char* shown;
    } cases[] = {
        {"shift, then Q", {ZRF_KEY_SHIFT_LEFT, Ch('Q')}, lower},
        {"caps lock on and off", {ZRF_KEY_CAPS, ZRF_KEY_CAPS}, lower},
        {"shift twice", {ZRF_KEY_SHIFT_LEFT, ZRF_KEY_SHIFT_RIGHT}, lower},
        {"caps lock on", {ZRF_KEY_CAPS}, upper},
        {"shift", {ZRF_KEY_SHIFT_RIGHT}, upper},
    };
    // Each key's picture as a keyboard shows its set: lower case at the start, upper case
    // after caps lock.
    std::vector<std::vector<uint32_t>> lowerKeys, upperKeys;
    {
        char bound[64] = {};
        ZRFparm parm("Name", "", bound, 0);
        p.Present(0, 0, 0, 0);
        ZRFkeyboard kb("Name", &parm, false);
        for (const char* c = lower; *c; ++c) lowerKeys.push_back(Shown(RectOf(*kb.FindListedWidget(Ch(*c)))));
        Tap(*kb.FindListedWidget(ZRF_KEY_CAPS));
        for (const char* c = upper; *c; ++c) upperKeys.push_back(Shown(RectOf(*kb.FindListedWidget(Ch(*c)))));
        parm.CancelEdit();
    }
    for (const Case& c : cases) {
        char bound[64] = {};
        ZRFparm parm("Name", "", bound, 0);
        p.Present(0, 0, 0, 0);
        ZRFkeyboard kb("Name", &parm, false);
        for (int id : c.keys) {
            ZRFwidget* k = kb.FindListedWidget(id);
            ASSERT_TRUE(k && k->visible) << c.name << " " << id;
            Tap(*k);
        }
        const auto& expected = c.shown == lower ? lowerKeys : upperKeys;
        for (size_t i = 0; c.shown[i]; ++i) {
            const ZRFwidget* k = kb.FindListedWidget(Ch(c.shown[i]));
            ASSERT_TRUE(k && k->visible) << c.name << " " << c.shown[i];
            EXPECT_TRUE(Shown(RectOf(*k)) == expected[i]) << c.name << ": key " << c.shown[i] << " not shown";
        }
        parm.CancelEdit();
    }
}

// A keyboard or pop-up list closing over a floating page gives the page's picture back.
TEST(FloatingPageRedraw, KeyboardAndListLeaveNothingBehind) {
    TestPanel p;
    RecordingPage page("Over");
    page.floatWidth = 8;
    page.floatHeight = 8;
    page.Row(71, UI_KIND_BUTTON, 1, 1, 2, 1, "Inside");
    ZRFpage::Register(&page, "Over");
    p.pressX = 960;
    p.pressY = 540;
    ZRFfloatpage f(&page);
    const gfx::Rect all{0, 0, 1920, 1080};
    const std::vector<uint32_t> before = Shown(all);
    char bound[64] = {};
    ZRFparm parm("Width", "12", bound, 0);
    const char* items[] = {"One", "Two", "Three", nullptr};
    struct Case {
        const char* what;
        void (*ready)(ZRFwnd*);
        int (*run)(ZRFwidget* anchor, ZRFparm* parm, const char* const* items);
    } cases[] = {
        {"keyboard", [](ZRFwnd*) { Input().character(27); },
         [](ZRFwidget*, ZRFparm* parm, const char* const*) {
             return ZRFkeyboard::Run("Width", parm, false);
         }},
        {"list",
         [](ZRFwnd*) {
             Input().mouse_down(5, 5);
             Input().mouse_up(5, 5);
         },
         [](ZRFwidget* anchor, ZRFparm*, const char* const* items) {
             return ZRFpopup::Show(anchor, "List", items, nullptr, 35);
         }},
    };
    for (const Case& c : cases) {
        ZRFmodalReadyHook = c.ready;
        EXPECT_EQ(c.run(f.FindListedWidget(71), &parm, items), 0) << c.what;
        ZRFmodalReadyHook = nullptr;
        gui::System::pump();
        EXPECT_TRUE(Shown(all) == before) << c.what << " left its picture on the floating page";
    }
}
