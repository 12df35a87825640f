// The whole program in its real window under a private Xvfb, driven by synthetic pointer and
// key input (xdotool), with the simulated RIP and controller as independent peers: what an
// operator sees of the output queue and the active-job card, and what the controller is sent.
// The screens are judged by their pixels, the prints by the controller's own record.
// VARNOLT_SCREENSHOTS=<folder> keeps the screens the tests judged, to look at them.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "boot_fixture.h"
#include "platform/gfx/image_io.h"
#include "tests/support/varnolt_child.h"
#include "tests/support/xvfb.h"
#include "tools/simpeers/sim_controller.h"
#include "tools/simpeers/sim_rip.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::gfx::Bitmap;

constexpr int kW = 1920, kH = 1080;
constexpr int kChannelTolerance = 40;

// Where the Default skin puts things on a 1920 x 1080 main page.
struct Box {
    int x, y, w, h;
};
constexpr Box kCard = {2, 48, 468, 206};            // the active-job card (touch area 4)
constexpr Box kCardValues = {216, 52, 230, 100};    // its length, width, copies and start lines
constexpr Box kOutRow[2] = {{5, 324, 460, 100},     // the first two rows of the output list
                            {5, 430, 460, 100}};
constexpr Box kEditor = {487, 70, 945, 935};
constexpr Box kBox = {560, 340, 800, 400};          // where a message box shows
constexpr int kPauseButton[2] = {604, 1042};        // queue the edited layout paused
constexpr int kSourceScroll[2] = {1897, 600};       // the source list's scroll strip

// Pixels of `box` that differ by more than the channel tolerance.
int64_t Differ(const Bitmap& a, const Bitmap& b, const Box& box) {
    if (a.empty() || b.empty()) return int64_t{box.w} * box.h;
    int64_t n = 0;
    for (int y = box.y; y < box.y + box.h; ++y)
        for (int x = box.x; x < box.x + box.w; ++x) {
            const uint32_t p = a.pixel(x, y), q = b.pixel(x, y);
            for (int s = 0; s < 24; s += 8)
                if (std::abs(int((p >> s) & 0xFF) - int((q >> s) & 0xFF)) > kChannelTolerance) {
                    ++n;
                    break;
                }
        }
    return n;
}

// The screen once `box` stopped changing (two equal grabs in a row) and `ready` holds; empty
// when that did not happen within `limit`.
Bitmap Settled(const std::string& display, const Box& box, const std::function<bool(const Bitmap&)>& ready,
               std::chrono::seconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    Bitmap last;
    while (std::chrono::steady_clock::now() < end) {
        Bitmap now = uitest::GrabScreen(display, kW, kH);
        if (!now.empty() && ready(now) && !last.empty() && Differ(now, last, box) == 0) return now;
        last = std::move(now);
        std::this_thread::sleep_for(100ms);  // the program draws on its own: nothing tells us when
    }
    return {};
}

void Keep(const Bitmap& shot, const std::string& name) {
    if (const char* dir = std::getenv("VARNOLT_SCREENSHOTS"); dir != nullptr && !shot.empty())
        platform::gfx::save_png(shot, (fs::path(dir) / (name + ".png")).string());
}

// The main page: the editor's light media (the start-up page is dark there).
bool IsMainPage(const Bitmap& b) {
    const uint32_t p = b.pixel(kEditor.x + 400, kEditor.y + 400);
    return ((p >> 16) & 0xFF) > 200 && ((p >> 8) & 0xFF) > 200 && (p & 0xFF) > 200;
}

bool Tap(const std::string& display, int x, int y) {
    return uitest::Xdotool(display, {"mousemove", std::to_string(x), std::to_string(y), "mousedown", "1", "sleep",
                                     "0.05", "mouseup", "1"});
}

// The program with its own X server, work folder, controller and RIP.
class OperatorShift : public ::testing::Test {
  protected:
    // Starts everything; false (with the reason in `skip_`) when the machine cannot run it.
    bool Start(sim::SimController::Options options, const std::string& settings = "") {
        const std::string program = std::string(VARNOLT_BINARY_DIR) + "/app/varnolt";
        if (!fs::exists(program)) return Skip("varnolt not built");
        if (!uitest::CanGrabScreen()) return Skip("built without Xlib");
        if (!uitest::HaveXdotool()) return Skip("xdotool is not installed");
        if (!x_.Start()) return Skip("Xvfb is not available");
        std::error_code ec;
        fs::create_directory_symlink(fs::path(VARNOLT_BINARY_DIR) / "Skins", ws_.path() / "Skins", ec);
        EXPECT_FALSE(ec) << ec.message();
        if (!settings.empty()) std::ofstream(ws_.path() / "Settings.par") << settings;
        sim::PrintModeRecord mode;  // letter 'A', 600 x 600, 2 bits: what the simulated RIP sends
        mode.name = "Standard";
        options.modes = {mode};
        sim_ = std::make_unique<sim::SimController>(options);
        EXPECT_TRUE(sim_->start());
        child_ = std::make_unique<boottest::VarnoltChild>(
            ws_.path().string(),
            std::vector<std::string>{"-no_logs", "-ip:127.0.0.1", "-printer_port:" + std::to_string(sim_->port_base()),
                                     "-rip_port:0", "-http_port:0"},
            std::vector<std::string>{"ZR_DRIVE_D=" + ws_.drive().string(), "DISPLAY=" + x_.display()});
        EXPECT_TRUE(child_->started());
        const auto ports = child_->Ports(30s);
        EXPECT_EQ(ports.size(), 5u) << child_->Output();
        if (ports.size() != 5u) return false;
        EXPECT_TRUE(sim_->waitBootConnections(1, 30s));
        main_ = Settled(display(), {0, 0, kW, 1000}, IsMainPage);
        EXPECT_FALSE(main_.empty()) << "no main page";
        rip_ = std::make_unique<sim::SimRip>("127.0.0.1", uint16_t(ports.at("data")), uint16_t(ports.at("status")),
                                             uint16_t(ports.at("control")), uint16_t(ports.at("discovery")));
        return !main_.empty();
    }

    bool Skip(const char* why) {
        skip_ = why;
        return false;
    }

    void TearDown() override {
        if (child_) EXPECT_EQ(child_->Stop(SIGTERM, 30s), std::optional<int>(0)) << child_->Output();
        if (sim_) sim_->stop();
    }

    // A job of `widthMm` x `lengthMm` at 600 dpi; flags: bit 0 add to the layout, bit 1 queue it.
    bool Send(const std::string& name, double widthMm, uint8_t flags, double lengthMm = 10) {
        sim::JobSpec order;
        order.name = name;
        order.width = static_cast<int32_t>(widthMm * 600 / 25.4);
        order.height = static_cast<int32_t>(lengthMm * 600 / 25.4);
        order.channels = 0x01;
        order.flags = flags;
        order.preview_w = 48;
        order.preview_h = 48;
        return rip_->sendJob(order).has_value();
    }

    Bitmap Grab() { return uitest::GrabScreen(display(), kW, kH); }
    const std::string& display() const { return x_.display(); }

    uitest::Xvfb x_;
    boottest::TempWorkspace ws_;
    std::unique_ptr<sim::SimController> sim_;
    std::unique_ptr<boottest::VarnoltChild> child_;
    std::unique_ptr<sim::SimRip> rip_;
    Bitmap main_;
    std::string skip_;
};

#define START_OR_SKIP(...)                                   \
    do {                                                     \
        if (!Start(__VA_ARGS__)) {                           \
            if (!skip_.empty()) GTEST_SKIP() << skip_;       \
            FAIL() << "the program did not come up";         \
        }                                                    \
    } while (0)

// A stored media width of 1600 mm on a controller whose media is 1000 mm: a 1223 mm layout the
// RIP queues is refused with a message and never reaches the controller; a 900 mm one prints.
TEST_F(OperatorShift, NothingWiderThanTheControllersMediaIsSent) {
    sim::SimController::Options options;
    options.info.media_width_mm = 1000;
    START_OR_SKIP(options, "Settings.Layout.MediaWidth=1600\n");
    EXPECT_TRUE(child_->WaitLine("wider than the controller's 1000 mm", 10s)) << child_->Output();

    ASSERT_TRUE(Send("wide", 1223, 2));
    EXPECT_TRUE(child_->WaitLine("1223 mm wide, the media is 1000 mm", 20s)) << child_->Output();
    const Bitmap box = Settled(display(), kBox, [&](const Bitmap& b) { return Differ(b, main_, kBox) > 5000; });
    Keep(box, "media_refused");
    EXPECT_FALSE(box.empty()) << "no message on the screen";
    ASSERT_TRUE(uitest::Xdotool(display(), {"key", "Return"}));  // the operator acknowledges it

    ASSERT_TRUE(Send("narrow", 900, 2));
    ASSERT_TRUE(sim_->waitPrints(1, 60s)) << child_->Output();
    std::this_thread::sleep_for(2s);  // time for a print that should not come (the queue's tick is 0.5 s)
    const auto prints = sim_->prints();
    ASSERT_EQ(prints.size(), 1u);
    ASSERT_EQ(prints[0].jobs.size(), 1u);
    EXPECT_EQ(prints[0].jobs[0].name, "narrow");
    int wider = 0;
    for (const auto& p : prints)
        for (const auto& j : p.jobs)
            if (p.xres == 0 || j.width * 25.4 / p.xres > 1000.0 + 1e-6) ++wider;
    EXPECT_EQ(wider, 0) << "jobs wider than the media";
}

// A layout the RIP queues behind a paused one shows as the list's second row at once: no print
// starts (the pause holds it), and no tap redraws the list.
TEST_F(OperatorShift, ALayoutQueuedBehindAPausedOneShowsWithoutATap) {
    START_OR_SKIP(sim::SimController::Options{});
    ASSERT_TRUE(Send("first", 200, 1, 100));  // into the editor
    const Bitmap edited = Settled(display(), kEditor, [&](const Bitmap& b) { return Differ(b, main_, kEditor) > 500; });
    ASSERT_FALSE(edited.empty()) << "the image did not reach the editor";
    ASSERT_TRUE(Tap(display(), kPauseButton[0], kPauseButton[1]));
    const Bitmap one = Settled(display(), kOutRow[0], [&](const Bitmap& b) { return Differ(b, main_, kOutRow[0]) > 500; });
    ASSERT_FALSE(one.empty()) << "the paused layout does not show";

    ASSERT_TRUE(Send("second", 150, 2));  // queued to play, behind the paused one
    const Bitmap two = Settled(display(), kOutRow[1], [&](const Bitmap& b) { return Differ(b, one, kOutRow[1]) > 500; }, 10s);
    Keep(two.empty() ? Grab() : two, "queued_behind_pause");
    EXPECT_FALSE(two.empty()) << "the second row does not show";
    EXPECT_EQ(sim_->prints().size(), 0u) << "a print started past the paused layout";
}

// The active-job card on a controller that is not ready (the print waits): copies raised on
// the card show on it, and a controller restart while a finger is held on the screen leaves
// the card drawn once the main page is back.
TEST_F(OperatorShift, TheActiveCardShowsRaisedCopiesAndComesBackAfterARestartDuringAHold) {
    START_OR_SKIP(sim::SimController::Options{});
    sim_->setPrinterState(0);  // not ready: the layout waits on the card
    ASSERT_TRUE(Send("card", 300, 2));
    const Bitmap card = Settled(display(), kCard, [&](const Bitmap& b) { return Differ(b, main_, kCard) > 2000; });
    ASSERT_FALSE(card.empty()) << "the card does not show the layout";

    // A double tap opens the copies keypad; Return takes its first value (copies done + 2).
    ASSERT_TRUE(uitest::Xdotool(display(), {"mousemove", "236", "150", "click", "--repeat", "2", "--delay", "60", "1"}));
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(uitest::Xdotool(display(), {"key", "Return"}));
    const Bitmap raised = Settled(display(), kCardValues, [&](const Bitmap& b) {
        return Differ(b, card, kCardValues) > 20 && Differ(b, main_, kBox) == 0;  // the keypad is gone
    }, 10s);
    Keep(raised.empty() ? Grab() : raised, "card_copies");
    ASSERT_FALSE(raised.empty()) << "the card still shows the old copies";

    // A finger held on the source list's scroll strip while the controller restarts.
    ASSERT_TRUE(uitest::Xdotool(display(), {"mousemove", std::to_string(kSourceScroll[0]),
                                            std::to_string(kSourceScroll[1]), "mousedown", "1"}));
    std::this_thread::sleep_for(300ms);
    sim_->setState(0);
    sim_->dropBootLinks();
    ASSERT_TRUE(sim_->waitBootConnections(2, 30s));
    const Bitmap startup = Settled(display(), kEditor, [&](const Bitmap& b) { return !IsMainPage(b); }, 60s);
    if (startup.empty()) Keep(Grab(), "restart_no_startup");
    ASSERT_FALSE(startup.empty()) << "the start-up page did not show";
    sim_->setState(2);
    const Bitmap back = Settled(display(), kEditor, IsMainPage, 60s);
    ASSERT_FALSE(back.empty()) << "the main page did not come back";
    ASSERT_TRUE(uitest::Xdotool(display(), {"mouseup", "1"}));
    const Bitmap after = Settled(display(), kCard, [&](const Bitmap& b) { return Differ(b, raised, kCard) == 0; }, 10s);
    Keep(after.empty() ? Grab() : after, "card_after_restart");
    EXPECT_FALSE(after.empty()) << "the card is not drawn after the restart";
    EXPECT_EQ(sim_->prints().size(), 0u);
}

}  // namespace
