// Every monitor window in a real window under a private Xvfb, read back from the X screen and
// compared with the reference images the project keeps (one per window). Regenerate them on
// purpose with VARNOLT_UPDATE_REFERENCES=1 in the environment.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>

#include "machine/zrf_pid.h"
#include "monitors_fixture.h"
#include "platform/gfx/image_io.h"
#include "platform/gui/window.h"
#include "tests/support/xvfb.h"

using namespace montest;
namespace gfx = platform::gfx;
namespace gui = platform::gui;

namespace {

// A shot passes when at most 2% of its pixels differ from the reference; the same bound decides
// whether the shot is written out for inspection.
constexpr double kDifferentShare = 0.02;
// A pixel counts as different only when one of its colour channels differs by more than 8 out of
// 255.
constexpr int kChannelTolerance = 8;

// A block view with constant values, so the block window draws the same content on every run; its
// name matches the block listed for board 0 below.
class Block : public ZRFblockView {
  public:
    std::string Name() override { return "Dancer"; }
    void SetOutputRefresh(int) override {}
    void Prepare() override {}
    std::vector<Value> Signals() override { return {{"Position", 1234, false}, {"Torque", -56, false}}; }
    std::vector<Value> Computed() override { return {{"Error", 0.125, true}}; }
    std::vector<Value> Parameters() override { return {{"Gain", 2.5, true}, {"Limit", 900, false}}; }
};

// Copies the rectangle r of from into a new bitmap of r's size; r must lie inside from, since
// nothing here clips it.
gfx::Bitmap Crop(const gfx::Bitmap& from, const gfx::Rect& r) {
    gfx::Bitmap out(r.w, r.h);
    for (int y = 0; y < r.h; ++y)
        for (int x = 0; x < r.w; ++x) out.set_pixel(x, y, from.pixel(r.x + x, r.y + y));
    return out;
}

// The share of pixels that differ from the reference beyond the tolerance (1 when the sizes
// differ).
double Difference(const gfx::Bitmap& a, const gfx::Bitmap& b) {
    // Bitmaps of different sizes count as wholly different, and so does an empty one, which also
    // keeps the division below from being by zero.
    if (a.width() != b.width() || a.height() != b.height() || a.width() == 0) return 1;
    size_t different = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const uint32_t p = a.pixel(x, y), q = b.pixel(x, y);
            int worst = 0;
            // Only the three low bytes are compared and the top byte is ignored; e.g. 0x00FF8040
            // against 0x00F88050 gives channel differences 16, 0 and 7, so the worst is 16 > 8 and
            // the pixel counts.
            for (int s = 0; s < 24; s += 8)
                worst = std::max(worst, std::abs(static_cast<int>((p >> s) & 0xFF) - static_cast<int>((q >> s) & 0xFF)));
            different += worst > kChannelTolerance;
        }
    // E.g. 150 differing pixels in a 100 x 50 shot give 0.03, above the 0.02 bound.
    return static_cast<double>(different) / (a.width() * a.height());
}

}  // namespace

TEST_F(MonitorTest, EveryMonitorWindowUnderXvfb) {
    if (!uitest::CanGrabScreen()) GTEST_SKIP() << "built without Xlib";
    uitest::Xvfb x;
    if (!x.Start()) GTEST_SKIP() << "Xvfb is not available";
    // The fixture's headless backend is shut down and DISPLAY pointed at the Xvfb first, so that
    // the SDL backend opens that display.
    gui::System::shutdown();
    setenv("DISPLAY", x.display().c_str(), 1);
    // When SDL cannot start, no windows are shown, but the headless backend is still restored
    // further down before the test skips.
    const bool sdl = gui::System::init(gui::BackendKind::Sdl);
    struct Shot {
        std::string name;
        gfx::Bitmap image;
    };
    std::vector<Shot> shots;
    if (sdl) {
        // What the windows show: a scheduler with two drivers, a PID loop with a trend, three
        // phases, two gateway boards with a block, a soft PLC and a graph with two channels.
        ZRFpid loop("Tension");
        loop.Kp = 1.25;
        loop.Ki = 0.5;
        loop.loopTicks = 4200;
        loop.samplePeriod = 100;
        // 300 trend samples with timestamps a million apart and curved input, error and output, so
        // the PID window has a trend to draw.
        for (int i = 0; i < 300; ++i) {
            loop.scaledInput = 40 * std::sin(i / 20.0);
            loop.error = 20 * std::cos(i / 15.0);
            loop.outputPercent = 10 + i / 10.0;
            loop.TrendSample(1'000'000 + i * 1'000'000LL);
        }
        ZRFphase feed("Feed", "Idle", "Running", nullptr), cut("Cut", "Open", "Closed", nullptr),
            wind("Wind", "Stopped", "Winding", nullptr);
        feed.Set(1);
        cut.log = true;
        mctest::TestDriver& drive = Driver("Drive");
        Driver("PLC", ACC_TYPE_PLC);
        *drive.device->rx[0].variable = 0x0000'2A00'0105'0001ull;
        drive.debugLevel = 2;
        Scheduler().driverPdoSent[0] = 100;
        Scheduler().driverPdoReceived[0] = 98;
        // These boards are what the fixture's board source hands out by number.
        boards_.push_back({0, "Left", {}, {"Dancer"}});
        boards_.push_back({1, "Right", {}, {}});
        boards_[0].stats.temperature = 41;
        boards_[0].stats.loopTime = 250;
        boards_[0].stats.maxLoopTime = 900;
        boards_[1].stats.canAverageRate[0] = 35;
        // With one soft PLC, plcStatistics(0) returns plcStats_.
        plcs_ = 1;
        plcStats_[0] = 120;
        plcStats_[1] = 480;
        Block block;
        ZRFgraph graph;
        int32_t speed = 0, level = 0;
        graph.AddChannel("Speed", &speed, -100, 100, false);
        graph.AddChannel("Level", &level, 0, 1000, false);
        graph.run = true;
        graph.period = 10;
        // 600 samples 10 apart, except that from sample 400 on each is 60 later: sample 399 is at
        // 103990 and sample 400 at 104060, a gap of 70 instead of 10.
        for (int i = 0; i < 600; ++i) {
            speed = static_cast<int32_t>(80 * std::sin(i / 40.0));
            level = i;
            graph.SampleAt(100'000 + i * 10 + (i >= 400 ? 60 : 0));
        }

        // Opens the window, pumps three times so it is drawn, grabs the whole 1920 x 1080 screen
        // and keeps the window's part; a grab of another width adds no shot, which the count check
        // below catches. An ASSERT failure here leaves only the lambda.
        auto take = [&](const std::string& name, HUDwnd& w, const std::function<void()>& open,
                        const std::function<void()>& close) {
            open();
            ASSERT_TRUE(w.IsOpen()) << name;
            for (int i = 0; i < 3; ++i) gui::System::pump();
            const gfx::Rect at = w.screen_rect();
            const gfx::Bitmap screen = uitest::GrabScreen(x.display(), 1920, 1080);
            if (screen.width() == 1920) shots.push_back({name, Crop(screen, at)});
            close();
            gui::System::pump();
        };
        // Each of these three windows opens on one Toggle and closes on the next.
        take("automation", autoMonitor, [] { autoMonitor.Toggle(); }, [] { autoMonitor.Toggle(); });
        take("phases", phaseMonitor, [] { phaseMonitor.Toggle(); }, [] { phaseMonitor.Toggle(); });
        take("gateway", gatewayMonitor, [] { gatewayMonitor.Toggle(); }, [] { gatewayMonitor.Toggle(); });
        take("driver", drvMonitors[0], [&] { drvMonitors[0].Toggle(200, 200, &drive); },
             [] { drvMonitors[0].Close(); });
        take("block", fbMonitors[0], [&] { fbMonitors[0].Toggle(200, 200, &block); }, [] { fbMonitors[0].Close(); });
        take("pid", pidMonitors[0], [&] { pidMonitors[0].Toggle(200, 200, &loop); }, [] { pidMonitors[0].Close(); });
        take("graph", graph, [&] { graph.Open(200, 200); }, [&] { graph.Close(); });
    }
    // The headless backend comes back before any skip or assertion, so the fixture's TearDown and
    // later tests have a window system.
    gui::System::shutdown();
    unsetenv("DISPLAY");
    gui::System::init(gui::BackendKind::Headless, {1920, 1080});
    if (!sdl) GTEST_SKIP() << "SDL cannot open the Xvfb display";
    // One shot for each of the seven windows taken above.
    ASSERT_EQ(shots.size(), 7u);
    const bool update = std::getenv("VARNOLT_UPDATE_REFERENCES") != nullptr;
    for (const Shot& s : shots) {
        const std::string path = std::string(VARNOLT_SOURCE_DIR) + "/tests/machine/monitors/reference/" + s.name + ".png";
        // With the variable set, the shots become the new references and nothing is compared.
        if (update) {
            EXPECT_TRUE(gfx::save_png(s.image, path)) << path;
            continue;
        }
        const gfx::Bitmap expected = gfx::load_image(path);
        const double share = Difference(s.image, expected);
        // A failing shot is kept in the build tree to compare with the reference by eye.
        if (share > kDifferentShare)
            gfx::save_png(s.image, std::string(VARNOLT_BINARY_DIR) + "/monitor-" + s.name + "-actual.png");
        EXPECT_LE(share, kDifferentShare) << s.name << ": " << path
                                          << " (missing: run with VARNOLT_UPDATE_REFERENCES=1)";
    }
}
