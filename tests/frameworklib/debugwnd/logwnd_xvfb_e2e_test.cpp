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
#include "widgets_fixture.h"
#include "xgrab.h"

namespace gui = platform::gui;
using namespace wtest;
extern char** environ;

namespace {

// Pixels whose colour differs by more than the tolerance may make up this share (the time
// column shows the real time of the lines).
constexpr double kDifferentShare = 0.02;
constexpr int kChannelTolerance = 8;

// A private X server on a free display number; -displayfd says when it is ready.
class Xvfb {
  public:
    bool Start() {
        if (access("/usr/bin/Xvfb", X_OK) != 0) return false;
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        const char* argv[] = {"/usr/bin/Xvfb", "-displayfd", "3",   "-screen",  "0",
                              "1920x1080x24",  "-nolisten",  "tcp", "-noreset", nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
        const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            pid_ = -1;
            return false;
        }
        readFd_ = fds[0];
        char buf[16] = {};
        const ssize_t n = read(readFd_, buf, sizeof buf - 1);  // returns once the server is ready or gone
        if (n <= 0) return false;
        display_ = ":" + std::string(buf, std::strcspn(buf, "\n"));
        return true;
    }
    ~Xvfb() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (readFd_ >= 0) close(readFd_);
    }
    const std::string& display() const { return display_; }

  private:
    pid_t pid_ = -1;
    int readFd_ = -1;
    std::string display_;
};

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
    Xvfb x;
    if (!x.Start()) GTEST_SKIP() << "Xvfb is not available";
    gui::System::shutdown();
    setenv("DISPLAY", x.display().c_str(), 1);
    const bool sdl = gui::System::init(gui::BackendKind::Sdl);
    platform::gfx::Bitmap shot;
    if (sdl) {
        ShotPanel panel;
        ZRFpanel::CreateLogWindowHook(&panel);
        for (int i = 0; i < 100; ++i)
            ZRFlog::Instance()->Print(0, "Reference line %03d: the log window shows the newest entries", i);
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
