// The HUD window base: placement, painting, see-through composition, close dot, title-bar
// items, dragging by the title bar and the value timer.
#include <gtest/gtest.h>

#include <vector>

#include "frameworklib/ui/zrf_hudwnd.h"
#include "widgets_fixture.h"

namespace gui = platform::gui;
using namespace wtest;

namespace {

class Probe : public HUDwnd {
  public:
    void Close() override {
        ++closes;
        HUDwnd::Close();
    }
    void DrawValues(HUDdc*) override { values.push_back(fullPaint); }
    void OnMenu(int item) override { menus.push_back(item); }
    void OnClick(unsigned, platform::gfx::Point p) override { clicks.push_back(p.y); }
    int closes = 0;
    std::vector<bool> values;
    std::vector<int> menus, clicks;
};

void Press(int x, int y) {
    now += 1000;
    Input().mouse_down(x, y);
    Input().mouse_up(x, y);
    gui::System::pump();
}

}  // namespace

TEST(Hud, PlacementPaintingAndSeeThroughComposition) {
    TestPanel panel;
    Probe hud;
    hud.Create(-10, 100, 250, 150, "Probe");
    ASSERT_TRUE(hud.IsOpen());
    EXPECT_EQ(hud.rect().x, 1660);  // counted from the display's right edge
    EXPECT_EQ(hud.rect().y, 100);
    hud.Create(0, 0, 10, 10, "again");  // open: nothing happens
    EXPECT_EQ(hud.rect().w, 250);
    const auto* fb = hud.framebuffer();
    EXPECT_EQ(fb->pixel(120, 5) & 0xFFFFFF, 0x282828u);    // title bar
    EXPECT_EQ(fb->pixel(120, 100) & 0xFFFFFF, 0x808080u);  // body
    EXPECT_EQ(fb->pixel(10, 7) & 0xFFFFFF, 0xFFFFFFu);     // close dot
    EXPECT_EQ(hud.values, std::vector<bool>{true});        // after the layout, in the full paint
    // On the screen the body is mixed with what lies below at 240/255; black corners vanish.
    gui::System::pump();
    const platform::gfx::Bitmap screen = Input().screen();
    const uint32_t below = panel.framebuffer()->pixel(1660, 100) & 0xFFFFFF;
    EXPECT_EQ(screen.pixel(1660, 100) & 0xFFFFFF, below);
    const uint32_t body = screen.pixel(1660 + 120, 200);
    const uint32_t under = panel.framebuffer()->pixel(1660 + 120, 200);
    const int expect = (0x80 * 240 + static_cast<int>(under & 0xFF) * 15 + 127) / 255;
    EXPECT_EQ(static_cast<int>(body & 0xFF), expect);
    // The timer draws the values only.
    Step(HUD_TIMER_MS);
    ASSERT_EQ(hud.values.size(), 2u);
    EXPECT_FALSE(hud.values[1]);
}

TEST(Hud, CloseDotTitleItemsDragAndBody) {
    TestPanel panel;
    Probe hud;
    hud.Create(300, 200, 250, 150, "Probe");
    hud.itemCount = 3;
    hud.items[0] = {200, 220};
    hud.items[1] = {170, 190};
    hud.items[2] = {140, 160};
    Press(300 + 205, 200 + 5);
    EXPECT_EQ(hud.menus, std::vector<int>{2});  // the item stored first
    Press(300 + 30, 200 + 60);
    EXPECT_EQ(hud.clicks, std::vector<int>{60});
    // A press on the free title bar drags the window with the pointer.
    now += 1000;
    Input().mouse_down(300 + 20, 200 + 5);
    Input().mouse_move(300 + 120, 200 + 55);
    gui::System::pump();
    EXPECT_TRUE(hud.dragging);
    EXPECT_EQ(hud.rect().x, 400);
    EXPECT_EQ(hud.rect().y, 250);
    Input().mouse_up(300 + 120, 200 + 55);
    Input().mouse_move(300 + 220, 200 + 55);
    gui::System::pump();
    EXPECT_FALSE(hud.dragging);
    EXPECT_EQ(hud.rect().x, 400);
    // (19, 19) is still the close dot; it can be opened again afterwards.
    Press(400 + 19, 250 + 19);
    EXPECT_EQ(hud.closes, 1);
    EXPECT_FALSE(hud.IsOpen());
    EXPECT_FALSE(hud.exists());
    hud.Create(10, 10, 100, 100, "Again");
    EXPECT_TRUE(hud.IsOpen());
}
