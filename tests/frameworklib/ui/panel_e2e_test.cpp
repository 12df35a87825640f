// The framework test application end to end: a panel run with RunFullScreen, headless and
// in a real window under a private Xvfb.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "panel_fixture.h"
#include "platform/gfx/image_io.h"
#include "tests/support/xvfb.h"

namespace gui = platform::gui;
using namespace uitest;

extern char** environ;

namespace {

constexpr uint32_t kMsgScript = gui::msg::kApp + 0x60;

// The application's panel: InitPanel shows the test page and posts a script to itself,
// which runs inside the user-interface loop.
class AppPanel : public ZRFpanel {
  public:
    explicit AppPanel(std::function<void(AppPanel&)> script) : script_(std::move(script)) {
        SetGeometry(1920, 1080, 24, 18);
    }
    ~AppPanel() override { ZRFpageTable[0] = nullptr; }
    void InitPanel() override {
        ZRFpageTable[0] = &page;
        ZRFpageTable[1] = nullptr;
        ShowPage("TestPage");
        post(kMsgScript);
    }
    int64_t handle_message(const gui::Message& m) override {
        if (m.id == kMsgScript) {
            script_(*this);
            return 0;
        }
        return ZRFpanel::handle_message(m);
    }
    void TouchDown(int free, int, int) override { hooks.push_back("TD" + std::to_string(free)); }
    void DoubleTouch(int free, int, int) override { hooks.push_back("DT" + std::to_string(free)); }
    void TouchUp(int free, int, int) override { hooks.push_back("TU" + std::to_string(free)); }
    void Command(int id, int value, int) override { commands.push_back(id * 1000 + value); }

    TestPage page;
    std::vector<std::string> hooks;
    std::vector<int> commands;
    platform::gfx::Bitmap shot;

  private:
    std::function<void(AppPanel&)> script_;
};

std::string Join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& e : v) s += (s.empty() ? "" : " ") + e;
    return s;
}

// Pixels of the panel area that differ in colour (alpha ignored).
int Differences(const platform::gfx::Bitmap& a, const platform::gfx::Bitmap& b, int w, int h) {
    int n = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) n += (a.pixel(x, y) & 0xFFFFFF) != (b.pixel(x, y) & 0xFFFFFF);
    return n;
}

}  // namespace

TEST(FrameworkApp, RunsHeadlessShowsThePageAndHandlesTouchesCommandsAndEsc) {
    uitest::Setup();
    AppPanel app([](AppPanel& p) {
        Input().mouse_down(1000, 600);
        Input().mouse_up(1000, 600);
        gui::System::pump();
        now += 150;
        Input().mouse_down(1000, 600);
        Input().mouse_up(1000, 600);
        gui::System::pump();
        now += 500;
        Input().mouse_down(kButtonX, kButtonY);
        gui::System::pump();
        p.shot = Input().screen();  // the button is drawn pressed
        Input().mouse_up(kButtonX, kButtonY);
        std::thread([] { ZRFpostToPanel(WM_ZRF_COMMAND, 77, 3); }).join();
        gui::System::pump();
        Input().character(27);
    });
    EXPECT_EQ(app.RunFullScreen(), ZRF_END_EXIT);
    EXPECT_EQ(app.cellWidth, 79);
    EXPECT_EQ(Join(app.hooks), "TD1 TU1 DT1 TU1 TD0 TU0");
    EXPECT_EQ(app.commands, std::vector<int>{77003});
    ASSERT_FALSE(app.page.commands.empty());
    EXPECT_EQ(app.page.commands[0].first, kButton);
    // Skin and fonts are loaded; the page shows its background and its button.
    ASSERT_NE(ZRFgetSkin().fonts[0], nullptr);
    ASSERT_TRUE(ZRFgetSkin().button[0][3]);
    EXPECT_FALSE(ZRFgetSkin().button[0][3]->empty());
    ASSERT_EQ(app.shot.width(), 1920);
    EXPECT_EQ(app.shot.pixel(1500, 1000), ZRFgetSkin().background->pixel(1500, 1000));
    EXPECT_NE(app.shot.pixel(kButtonX, 70), ZRFgetSkin().background->pixel(kButtonX, 70));
    platform::gfx::save_png(app.shot, (WorkFolder() / "headless.png").string());
}

TEST(FrameworkApp, RunsInACaptionedWindow) {
    uitest::Setup();
    AppPanel app([](AppPanel& p) { p.end_modal(ZRF_END_EXIT); });
    EXPECT_EQ(app.RunWindowed("Framework test"), ZRF_END_EXIT);
    EXPECT_EQ(app.rect().x, 100);
    EXPECT_EQ(app.rect().y, 100);
    EXPECT_EQ(app.rect().w, 1920);
    EXPECT_EQ(app.rect().h, 1080);
    EXPECT_TRUE(app.style_bits() & gui::style::kCaption);
    EXPECT_EQ(app.page.shown, 1);
}

TEST(FrameworkApp, RealWindowUnderXvfbShowsWhatTheHeadlessFramebufferHolds) {
    if (!CanGrabScreen()) GTEST_SKIP() << "built without Xlib";
    uitest::Setup();
    AppPanel headless([](AppPanel& p) {
        p.shot = *p.framebuffer();
        p.end_modal(ZRF_END_EXIT);
    });
    ASSERT_EQ(headless.RunFullScreen(), ZRF_END_EXIT);
    const platform::gfx::Bitmap expected = headless.shot;

    uitest::Xvfb x("3840x1080x24");
    if (!x.Start()) GTEST_SKIP() << "Xvfb is not available";
    gui::System::shutdown();
    setenv("DISPLAY", x.display().c_str(), 1);
    const bool sdl = gui::System::init(gui::BackendKind::Sdl);
    int code = -1;
    platform::gfx::Bitmap shot;
    if (sdl) {
        AppPanel real([&](AppPanel& p) {
            p.Present(0, 0, 0, 0);
            p.shot = GrabScreen(x.display(), 1920, 1080);
            p.end_modal(ZRF_END_EXIT);
        });
        code = real.RunFullScreen();
        shot = real.shot;
        EXPECT_STREQ(gui::System::backend()->name(), "sdl");
        real.destroy();
    }
    gui::System::shutdown();
    unsetenv("DISPLAY");
    gui::System::init(gui::BackendKind::Headless, {1920, 1080});
    if (!sdl) GTEST_SKIP() << "SDL cannot open the Xvfb display";
    EXPECT_EQ(code, ZRF_END_EXIT);
    ASSERT_EQ(shot.width(), 1920);
    EXPECT_EQ(Differences(expected, shot, 1920, 1080), 0);
}
