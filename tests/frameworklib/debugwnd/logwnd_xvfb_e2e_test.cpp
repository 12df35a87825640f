// The panel with its log window open in a real window under a private Xvfb, read back from
// the X screen and compared with the reference image the project keeps. Regenerate it on
// purpose with VARNOLT_UPDATE_REFERENCES=1 in the environment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "frameworklib/log/zrf_log.h"
#include "frameworklib/ui/zrf_logwnd.h"
#include "platform/gfx/image_io.h"
#include "tests/support/xvfb.h"
#include "widgets_fixture.h"

namespace gui = platform::gui;
using namespace wtest;
extern char** environ;

namespace {

// Pixels whose colour differs by more than the tolerance may make up this share (the time
// column shows the real time of the lines).
constexpr double kDifferentShare = 0.02;
constexpr int kChannelTolerance = 8;

// The panel as an application makes it, in whatever window system runs.
class ShotPanel : public ZRFpanel {
  public:
    ShotPanel() {
        SetGeometry(1920, 1080, 24, 18);
        UpdateGrid();
        create(nullptr, {0, 0, 1920, 1080}, "log window", 0);
        LoadFonts();
        LoadSkinImages();
        gui::System::pump();
    }
    void Command(int, int, int) override {}
};

}  // namespace

TEST(LogWindowScreen, ThePanelWithItsLogWindowOpenUnderXvfb) {
    if (!uitest::CanGrabScreen()) GTEST_SKIP() << "built without Xlib";
    wtest::Setup();
    uitest::Xvfb x;
    if (!x.Start()) GTEST_SKIP() << "Xvfb is not available";
    gui::System::shutdown();
    setenv("DISPLAY", x.display().c_str(), 1);
    const bool sdl = gui::System::init(gui::BackendKind::Sdl);
    platform::gfx::Bitmap shot;
    if (sdl) {
        ShotPanel panel;
        ZRFpanel::CreateLogWindowHook(&panel);
        // Lines alike, more than the log's folding of floods lets through: it is off meanwhile.
        ZRFlog::Instance()->SetFoldBurst(0);
        for (int i = 0; i < 100; ++i)
            ZRFlog::Instance()->Print(0, "Reference line %03d: the log window shows the newest entries", i);
        ZRFlog::Instance()->SetFoldBurst(ZRFlogLimits{}.foldBurst);
        panel.ShowLog();
        gui::System::pump();
        now += ZRF_LOG_TIMER_MS;
        gui::System::pump();
        shot = uitest::GrabScreen(x.display(), 1920, 1080);
    }
    gui::System::shutdown();
    unsetenv("DISPLAY");
    gui::System::init(gui::BackendKind::Headless, {1920, 1080});
    if (!sdl) GTEST_SKIP() << "SDL cannot open the Xvfb display";
    ASSERT_EQ(shot.width(), 1920);

    const std::string path =
        std::string(VARNOLT_SOURCE_DIR) + "/tests/frameworklib/debugwnd/reference/log-window.png";
    if (std::getenv("VARNOLT_UPDATE_REFERENCES")) {
        ASSERT_TRUE(platform::gfx::save_png(shot, path)) << path;
        return;
    }
    const platform::gfx::Bitmap expected = platform::gfx::load_image(path);
    ASSERT_EQ(expected.width(), 1920) << path << " missing: run with VARNOLT_UPDATE_REFERENCES=1";
    ASSERT_EQ(expected.height(), 1080);
    size_t different = 0;
    for (int yy = 0; yy < 1080; ++yy)
        for (int xx = 0; xx < 1920; ++xx) {
            const uint32_t a = shot.pixel(xx, yy), b = expected.pixel(xx, yy);
            int worst = 0;
            for (int s = 0; s < 24; s += 8)
                worst = std::max(
                    worst, std::abs(static_cast<int>((a >> s) & 0xFF) - static_cast<int>((b >> s) & 0xFF)));
            different += worst > kChannelTolerance;
        }
    const bool ok = different <= kDifferentShare * 1920 * 1080;
    if (!ok) platform::gfx::save_png(shot, std::string(VARNOLT_BINARY_DIR) + "/log-window-actual.png");
    EXPECT_TRUE(ok) << different << " pixels differ";
    // The buttons are where the table puts them: grey at the right edge, "Close log" at the bottom.
    EXPECT_EQ(shot.pixel(1920 - 150, 10) & 0xFFFFFF, 0x808080u);
    EXPECT_EQ(shot.pixel(1920 - 150, 1080 - 38) & 0xFFFFFF, 0x808080u);
}
