// The whole program in a real window under its own Xvfb: the start-up page while the
// simulated controller reports state 0, then the main page once it reports 2. Each screen is
// compared with a reference image the project renders (tests/app/boot/reference), with a
// tolerance and without the clock and disk figures. The references are regenerated only on
// purpose: VARNOLT_UPDATE_REFERENCES=1.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "boot_fixture.h"
#include "platform/gfx/image_io.h"
#include "tests/support/varnolt_child.h"
#include "tests/support/xvfb.h"
#include "tools/simpeers/sim_controller.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::gfx::Bitmap;

constexpr int kW = 1920, kH = 1080;
// Pixels may differ by this much per channel (font rendering, scaling) ...
constexpr int kChannelTolerance = 40;
// ... and this share of the compared pixels may differ more.
constexpr double kPixelTolerance = 0.005;

// Regions left out of the comparison: the clock and version texts, the disk bar's figures.
bool Masked(int x, int y) {
    const bool infoTexts = x >= 290 && x < 470 && y >= 1000;
    const bool diskBar = x >= 1440 && y >= 1000;
    return infoTexts || diskBar;
}

// Share of the compared pixels that differ by more than the channel tolerance.
double Difference(const Bitmap& a, const Bitmap& b) {
    int64_t differ = 0, compared = 0;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            if (Masked(x, y)) continue;
            ++compared;
            const uint32_t p = a.pixel(x, y), q = b.pixel(x, y);
            for (int s = 0; s < 24; s += 8)
                if (std::abs(static_cast<int>((p >> s) & 0xFF) - static_cast<int>((q >> s) & 0xFF)) >
                    kChannelTolerance) {
                    ++differ;
                    break;
                }
        }
    return compared ? static_cast<double>(differ) / compared : 1.0;
}

bool Same(const Bitmap& a, const Bitmap& b) {
    return !a.empty() && !b.empty() && Difference(a, b) == 0.0;
}

// The screen once it stopped changing (two equal grabs in a row) and satisfies `ready`.
Bitmap SettledScreen(const std::string& display, const std::function<bool(const Bitmap&)>& ready,
                     std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    Bitmap last;
    while (std::chrono::steady_clock::now() < end) {
        Bitmap now = uitest::GrabScreen(display, kW, kH);
        if (!now.empty() && ready(now) && Same(now, last)) return now;
        last = std::move(now);
        std::this_thread::sleep_for(200ms);  // the program draws on its own: nothing tells us when
    }
    return {};
}

void CheckAgainstReference(const Bitmap& shot, const char* name) {
    const fs::path ref =
        fs::path(VARNOLT_SOURCE_DIR) / "tests/app/boot/reference" / (std::string(name) + ".png");
    if (std::getenv("VARNOLT_UPDATE_REFERENCES") != nullptr) {
        fs::create_directories(ref.parent_path());
        ASSERT_TRUE(platform::gfx::save_png(shot, ref.string()));
        return;
    }
    const Bitmap expected = platform::gfx::load_image(ref.string());
    ASSERT_EQ(expected.width(), kW) << ref;
    const double d = Difference(shot, expected);
    EXPECT_LE(d, kPixelTolerance) << name << ": " << d * 100 << "% of the pixels differ";
    if (d > kPixelTolerance)
        platform::gfx::save_png(shot,
                                (fs::temp_directory_path() / (std::string(name) + "_actual.png")).string());
}

TEST(PanelScreens, StartupPageThenMainPageOnceTheControllerIsUp) {
    const std::string program = std::string(VARNOLT_BINARY_DIR) + "/app/varnolt";
    if (!fs::exists(program)) GTEST_SKIP() << "varnolt not built";
    if (!uitest::CanGrabScreen()) GTEST_SKIP() << "built without Xlib";
    uitest::Xvfb x;
    if (!x.Start()) GTEST_SKIP() << "Xvfb is not available";

    boottest::TempWorkspace ws;
    std::error_code ec;
    fs::create_directory_symlink(fs::path(VARNOLT_BINARY_DIR) / "Skins", ws.path() / "Skins", ec);
    ASSERT_FALSE(ec) << ec.message();
    sim::SimController::Options options;
    options.modes = {sim::PrintModeRecord{}};
    options.info.state = 0;  // the print server is not up yet
    sim::SimController sim(options);
    ASSERT_TRUE(sim.start());

    // The child ends with the test on every path: a failed assertion kills it too.
    boottest::VarnoltChild child(
        ws.path().string(),
        {"-no_logs", "-ip:127.0.0.1", "-printer_port:" + std::to_string(sim.port_base()), "-rip_port:0",
         "-http_port:0"},
        {"ZR_DRIVE_D=" + ws.drive().string(), "DISPLAY=" + x.display()});
    ASSERT_TRUE(child.started());

    ASSERT_TRUE(sim.waitBootConnections(1, 60s));
    auto notBlack = [](const Bitmap& b) { return (b.pixel(960, 540) & 0xFFFFFF) != 0; };
    const Bitmap startup = SettledScreen(x.display(), notBlack, 60s);
    ASSERT_FALSE(startup.empty()) << "no start-up page";
    CheckAgainstReference(startup, "startup_page");

    sim.setState(2);
    const Bitmap main = SettledScreen(
        x.display(), [&](const Bitmap& b) { return Difference(b, startup) > 0.2; }, 60s);
    ASSERT_FALSE(main.empty()) << "no main page";
    CheckAgainstReference(main, "main_page");

    EXPECT_EQ(child.Stop(SIGTERM, 30s), std::optional<int>(0)) << child.Output();
    sim.stop();
}

TEST(PanelScreens, AWindowWithoutASessionBusLaunchesNone) {
    // The desktop gives no session bus (no address, no socket in the runtime folder). Asked for
    // one, the bus library forks the program to run "dbus-launch", looked for along PATH too:
    // the one found first here only notes that it ran. The program must not fork for a bus at
    // all (a child forked from many threads can stick on a lock the forking thread never held).
    const std::string program = std::string(VARNOLT_BINARY_DIR) + "/app/varnolt";
    if (!fs::exists(program)) GTEST_SKIP() << "varnolt not built";
    uitest::Xvfb x;
    if (!x.Start()) GTEST_SKIP() << "Xvfb is not available";

    boottest::TempWorkspace ws;
    std::error_code ec;
    fs::create_directory_symlink(fs::path(VARNOLT_BINARY_DIR) / "Skins", ws.path() / "Skins", ec);
    ASSERT_FALSE(ec) << ec.message();
    fs::create_directories(ws.path() / "bin");
    fs::create_directories(ws.path() / "runtime");
    const fs::path ran = ws.path() / "dbus-launch-ran";
    {
        std::ofstream script(ws.path() / "bin" / "dbus-launch");
        script << "#!/bin/sh\necho \"$@\" >> '" << ran.string() << "'\nexit 1\n";
    }
    fs::permissions(ws.path() / "bin" / "dbus-launch", fs::perms::owner_all);
    sim::SimController::Options options;
    options.modes = {sim::PrintModeRecord{}};
    sim::SimController sim(options);
    ASSERT_TRUE(sim.start());
    const char* path = std::getenv("PATH");
    boottest::VarnoltChild child(
        ws.path().string(),
        {"-no_logs", "-ip:127.0.0.1", "-printer_port:" + std::to_string(sim.port_base()), "-rip_port:0",
         "-http_port:0"},
        {"ZR_DRIVE_D=" + ws.drive().string(), "DISPLAY=" + x.display(), "DBUS_SESSION_BUS_ADDRESS",
         "XDG_RUNTIME_DIR=" + (ws.path() / "runtime").string(),
         "PATH=" + (ws.path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")});
    ASSERT_TRUE(child.started());
    // The window is up before the boot thread opens the ports.
    ASSERT_EQ(child.Ports(60s).size(), 5u) << child.Output();
    EXPECT_EQ(child.Stop(SIGTERM, 30s), std::optional<int>(0)) << child.Output();
    EXPECT_FALSE(fs::exists(ran)) << "dbus-launch was run";
    sim.stop();
}

}  // namespace
