// The whole program in its real window under a private Xvfb, with synthetic pointer input
// (xdotool) and the simulated RIP and controller as independent peers: touches that end
// without the finger being lifted (a controller restart changes the page, an error box opens)
// while the RIP's "add to layout, then queue" job waits, and the media width the controller
// reports going down and back up. What is printed is judged by the controller's own record.
// VARNOLT_SCREENSHOTS=<folder> keeps the screens taken, to look at them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "frameworklib/app/zrf_app.h"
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

struct Box {
    int x, y, w, h;
};
// Where the Default skin puts things on a 1920 x 1080 main page.
constexpr Box kEditor = {487, 70, 945, 935};
constexpr Box kMessage = {560, 340, 800, 400};  // where a box shows
constexpr int kLockButton[2] = {1394, 1042};
constexpr int kGrab[2] = {545, 125};  // inside an image placed at the media's top left
constexpr int kZone[2] = {300, 600};  // left of the editor: the remove zone

// The status of a GET on the loopback web port (0 when no answer came within 10 s).
int HttpStatus(int port, const std::string& target, const std::string& headers) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string request =
            "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
            char buffer[256];
            ssize_t n = 0;
            while (answer.size() < 12 && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
                answer.append(buffer, n);
        }
    }
    ::close(fd);
    return answer.rfind("HTTP/1.1 ", 0) == 0 && answer.size() >= 12 ? std::atoi(answer.c_str() + 9) : 0;
}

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

// The screen once `box` stopped changing and `ready` holds; empty after `limit`.
Bitmap Settled(const std::string& display, const Box& box, const std::function<bool(const Bitmap&)>& ready,
               std::chrono::seconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    Bitmap last;
    while (std::chrono::steady_clock::now() < end) {
        Bitmap now = uitest::GrabScreen(display, kW, kH);
        if (!now.empty() && ready(now) && !last.empty() && Differ(now, last, box) == 0) return now;
        last = std::move(now);
        std::this_thread::sleep_for(100ms);
    }
    return {};
}

bool IsMainPage(const Bitmap& b) {
    const uint32_t p = b.pixel(kEditor.x + 400, kEditor.y + 400);
    return ((p >> 16) & 0xFF) > 200 && ((p >> 8) & 0xFF) > 200 && (p & 0xFF) > 200;
}

class TouchEnd : public ::testing::Test {
  protected:
    bool Start(sim::SimController::Options options, const std::string& settings = "",
               std::vector<std::string> env = {}) {
        const std::string program = std::string(VARNOLT_BINARY_DIR) + "/app/varnolt";
        if (!fs::exists(program)) return Skip("varnolt not built");
        if (!uitest::CanGrabScreen()) return Skip("built without Xlib");
        if (!uitest::HaveXdotool()) return Skip("xdotool is not installed");
        if (!x_.Start()) return Skip("Xvfb is not available");
        std::error_code ec;
        fs::create_directory_symlink(fs::path(VARNOLT_BINARY_DIR) / "Skins", ws_.path() / "Skins", ec);
        EXPECT_FALSE(ec) << ec.message();
        if (!settings.empty()) std::ofstream(ws_.path() / "Settings.par") << settings;
        sim::PrintModeRecord mode;
        mode.name = "Standard";
        options.modes = {mode};
        sim_ = std::make_unique<sim::SimController>(options);
        EXPECT_TRUE(sim_->start());
        env.push_back("ZR_DRIVE_D=" + ws_.drive().string());
        env.push_back("DISPLAY=" + x_.display());
        child_ = std::make_unique<boottest::VarnoltChild>(
            ws_.path().string(),
            std::vector<std::string>{"-no_logs", "-ip:127.0.0.1",
                                     "-printer_port:" + std::to_string(sim_->port_base()), "-rip_port:0",
                                     "-http_port:0"},
            env);
        EXPECT_TRUE(child_->started());
        const auto ports = child_->Ports(30s);
        EXPECT_EQ(ports.size(), 5u) << child_->Output();
        if (ports.size() != 5u) return false;
        EXPECT_TRUE(sim_->waitBootConnections(1, 30s));
        main_ = Settled(display(), {0, 0, kW, 1000}, IsMainPage);
        EXPECT_FALSE(main_.empty()) << "no main page";
        rip_ = std::make_unique<sim::SimRip>("127.0.0.1", uint16_t(ports.at("data")),
                                             uint16_t(ports.at("status")), uint16_t(ports.at("control")),
                                             uint16_t(ports.at("discovery")));
        return !main_.empty();
    }

    bool Skip(const char* why) {
        skip_ = why;
        return false;
    }

    void TearDown() override {
        if (child_) {
            EXPECT_EQ(child_->Stop(SIGTERM, 30s), std::optional<int>(0)) << child_->Output();
        }
        if (sim_) sim_->stop();
    }

    // A job of `widthMm` x `lengthMm` at 600 dpi; flags: bit 0 add to the layout, bit 1 queue it.
    std::optional<sim::SentJob> Send(const std::string& name, double widthMm, uint8_t flags,
                                     double lengthMm) {
        sim::JobSpec order;
        order.name = name;
        order.width = static_cast<int32_t>(widthMm * 600 / 25.4);
        order.height = static_cast<int32_t>(lengthMm * 600 / 25.4);
        order.channels = 0x01;
        order.flags = flags;
        order.preview_w = 48;
        order.preview_h = 48;
        return rip_->sendJob(order);
    }

    // An image in the editor, unlocked, pressed and carried into the remove zone; the finger
    // stays down. Returns the screen of the hold.
    // `beforeHold` runs once the image is there and unlocked.
    Bitmap HoldAnImageOverTheRemoveZone(const std::function<void()>& beforeHold = {}) {
        EXPECT_TRUE(Send("held", 200, 1, 100));
        const Bitmap edited =
            Settled(display(), kEditor, [&](const Bitmap& b) { return Differ(b, main_, kEditor) > 500; });
        EXPECT_FALSE(edited.empty()) << "the image did not reach the editor";
        EXPECT_TRUE(Tap(kLockButton[0], kLockButton[1]));
        if (beforeHold) beforeHold();
        std::vector<std::string> hold = {"mousemove", std::to_string(kGrab[0]), std::to_string(kGrab[1]),
                                         "mousedown", "1"};
        for (int i = 1; i <= 12; ++i)
            hold.insert(hold.end(), {"sleep", "0.02", "mousemove",
                                     std::to_string(kGrab[0] + (kZone[0] - kGrab[0]) * i / 12),
                                     std::to_string(kGrab[1] + (kZone[1] - kGrab[1]) * i / 12)});
        EXPECT_TRUE(uitest::Xdotool(display(), hold));
        return Settled(display(), {0, 0, kW, 1000},
                       [&](const Bitmap& b) { return Differ(b, edited, kEditor) > 500; });
    }

    // After the finger is lifted: exactly one print, holding the RIP's job alone.
    void ExpectOnlyTheRipJobPrinted(const sim::SentJob& sent) {
        ASSERT_TRUE(sim_->waitPrints(1, 60s)) << child_->Output();
        std::this_thread::sleep_for(2s);  // time for a print that should not come
        const auto prints = sim_->prints();
        ASSERT_EQ(prints.size(), 1u);
        ASSERT_EQ(prints[0].jobs.size(), 1u);
        EXPECT_EQ(prints[0].jobs[0].name, "rip-print") << "what the operator was removing was printed";
        EXPECT_EQ(prints[0].jobs[0].width, sent.order.width);
        EXPECT_EQ(prints[0].jobs[0].rows.size(), static_cast<std::size_t>(sent.order.height));
    }

    bool Tap(int x, int y) {
        return uitest::Xdotool(display(), {"mousemove", std::to_string(x), std::to_string(y), "mousedown",
                                           "1", "sleep", "0.05", "mouseup", "1"});
    }
    Bitmap Grab() { return uitest::GrabScreen(display(), kW, kH); }
    void Keep(const Bitmap& shot, const std::string& name) {
        if (const char* dir = std::getenv("VARNOLT_SCREENSHOTS"); dir != nullptr && !shot.empty())
            platform::gfx::save_png(shot, (fs::path(dir) / (name + ".png")).string());
    }
    const std::string& display() const { return x_.display(); }

    uitest::Xvfb x_;
    boottest::TempWorkspace ws_;
    std::unique_ptr<sim::SimController> sim_;
    std::unique_ptr<boottest::VarnoltChild> child_;
    std::unique_ptr<sim::SimRip> rip_;
    Bitmap main_;
    std::string skip_;
};

#define START_OR_SKIP(...)                             \
    do {                                               \
        if (!Start(__VA_ARGS__)) {                     \
            if (!skip_.empty()) GTEST_SKIP() << skip_; \
            FAIL() << "the program did not come up";   \
        }                                              \
    } while (0)

// A controller restart while the finger holds an image over the remove zone: the page change
// ends the touch, but nothing is printed until the finger is lifted, and then only the RIP's
// image: the one being removed is not put back into the layout.
TEST_F(TouchEnd, ARestartDuringARemoveZoneHoldPrintsOnlyTheRipImageOnceTheFingerIsUp) {
    START_OR_SKIP(sim::SimController::Options{});
    const Bitmap holding = HoldAnImageOverTheRemoveZone();
    Keep(holding, "remove_zone_hold");
    ASSERT_FALSE(holding.empty()) << "the hold shows nothing";
    const auto sent = Send("rip-print", 150, 3, 50);
    ASSERT_TRUE(sent);

    sim_->setState(0);
    sim_->dropBootLinks();
    ASSERT_TRUE(sim_->waitBootConnections(2, 30s));
    const Bitmap startup = Settled(
        display(), kEditor, [](const Bitmap& b) { return !IsMainPage(b); }, 60s);
    ASSERT_FALSE(startup.empty()) << "the start-up page did not show";
    sim_->setState(2);
    const Bitmap back = Settled(display(), kEditor, IsMainPage, 60s);
    ASSERT_FALSE(back.empty()) << "the main page did not come back";
    EXPECT_FALSE(sim_->waitPrints(1, 4s)) << "printed while the finger was still down";
    Keep(Grab(), "remove_zone_restart_finger_down");

    ASSERT_TRUE(uitest::Xdotool(display(), {"mouseup", "1"}));
    ExpectOnlyTheRipJobPrinted(*sent);
    Keep(Settled(display(), kEditor, [](const Bitmap&) { return true; }), "remove_zone_restart_released");
}

// An error box (a queue that cannot be saved) opens while the finger holds an image over the
// remove zone: the box releases the touch, but the RIP's job waits for the finger itself.
TEST_F(TouchEnd, AnErrorBoxDuringARemoveZoneHoldWaitsForTheFinger) {
    const fs::path shim = fs::path(VARNOLT_BINARY_DIR) / "tools/fault-shim/libfault-shim.so";
    if (!fs::exists(shim)) GTEST_SKIP() << "fault shim not built";
    const fs::path full = ws_.path() / "disk-full";
    // A sanitizer runtime would otherwise refuse to come after the preloaded library.
    std::string asan = "verify_asan_link_order=0";
    if (const char* a = std::getenv("ASAN_OPTIONS")) asan = std::string(a) + ":" + asan;
    START_OR_SKIP(sim::SimController::Options{}, "",
                  {"LD_PRELOAD=" + shim.string(), "FAULT_SHIM_PATH=*/Varnolt/Source.db*",
                   "FAULT_SHIM_CONTROL=" + full.string(), "ASAN_OPTIONS=" + asan});
    ASSERT_FALSE(HoldAnImageOverTheRemoveZone().empty()) << "the hold shows nothing";
    const auto sent = Send("rip-print", 150, 3, 50);
    ASSERT_TRUE(sent);

    std::ofstream(full) << "on\n";
    Send("filler", 50, 0, 10);  // refused: its queue cannot be saved, and the error box opens
    const Bitmap box =
        Settled(display(), kMessage, [&](const Bitmap& b) { return Differ(b, main_, kMessage) > 5000; });
    fs::remove(full);
    Keep(box.empty() ? Grab() : box, "remove_zone_error_box");
    ASSERT_FALSE(box.empty()) << "no box on the screen";
    EXPECT_FALSE(sim_->waitPrints(1, 4s)) << "printed while the finger was still down";

    ASSERT_TRUE(uitest::Xdotool(display(), {"mouseup", "1"}));
    ExpectOnlyTheRipJobPrinted(*sent);
    ASSERT_TRUE(uitest::Xdotool(display(), {"key", "Return"}));  // the operator acknowledges the box
}

// The remote display page presses while the operator's finger drags an image in the editor
// and the RIP's "add to layout, then queue" job waits: the remote press is refused (the page
// is told so) and neither ends the drag nor counts as the finger lifted, so nothing is printed
// while the finger is down, and the RIP's job is printed once after the operator's release.
TEST_F(TouchEnd, ARemotePressDuringALocalDragIsRefusedAndThePrintWaitsForTheLocalRelease) {
    {
        ZRFapp accounts;  // an account that may press on the remote display page
        ASSERT_EQ(accounts.AddUser(1, "dev", "devpw", "devpw", 5), 0);
    }
    START_OR_SKIP(sim::SimController::Options{});
    const int http = child_->Ports(10s).at("http");
    const Bitmap holding = HoldAnImageOverTheRemoveZone();
    ASSERT_FALSE(holding.empty()) << "the hold shows nothing";
    const auto sent = Send("rip-print", 150, 3, 50);
    ASSERT_TRUE(sent);
    std::this_thread::sleep_for(2s);  // the RIP's command reaches the panel and waits there

    const std::string page = "X-Varnolt-Request: 1\r\nAuthorization: Basic ZGV2OmRldnB3\r\n";  // dev:devpw
    const int down = HttpStatus(http, "/varnolt/remote?mouse=down&x=1700&y=500", page);
    const int up = HttpStatus(http, "/varnolt/remote?mouse=up&x=1700&y=500", page);
    EXPECT_EQ(down, 422) << "the remote press was not refused";
    EXPECT_EQ(up, 200);
    EXPECT_FALSE(sim_->waitPrints(1, 4s)) << "printed while the operator's finger was still down";
    // The drag goes on: the image follows the finger back over the editor.
    ASSERT_TRUE(
        uitest::Xdotool(display(), {"mousemove", "700", "400", "sleep", "0.3", "mousemove", "705", "405"}));
    const Bitmap moved =
        Settled(display(), kEditor, [&](const Bitmap& b) { return Differ(b, holding, kEditor) > 500; });
    Keep(moved.empty() ? Grab() : moved, "remote_press_refused_drag_goes_on");
    EXPECT_FALSE(moved.empty()) << "the drag stopped at the remote press";
    EXPECT_FALSE(sim_->waitPrints(1, 2s)) << "printed while the operator's finger was still down";

    ASSERT_TRUE(uitest::Xdotool(display(), {"mouseup", "1"}));
    ASSERT_TRUE(sim_->waitPrints(1, 60s)) << child_->Output();
    std::this_thread::sleep_for(2s);  // time for a print that should not come
    const auto prints = sim_->prints();
    ASSERT_EQ(prints.size(), 1u);
    ASSERT_EQ(prints[0].jobs.size(), 1u);
    // The operator's layout, the held image and the RIP's, named after both.
    EXPECT_EQ(prints[0].jobs[0].name, "held+rip-print");
}

// The remote page's press is taken; the operator's finger, put down meanwhile, is refused, and
// so is the page's second press (the finger is on the screen); the finger lifts, then the
// page's. The page's hand is up: the operator's next drag carries an image into the remove zone,
// and the RIP's "add to layout, then queue" job prints without it.
TEST_F(TouchEnd, ARemoteReleaseAfterARefusedSecondPressFreesThePanelForTheFinger) {
    {
        ZRFapp accounts;  // an account that may press on the remote display page
        ASSERT_EQ(accounts.AddUser(1, "dev", "devpw", "devpw", 5), 0);
    }
    START_OR_SKIP(sim::SimController::Options{});
    const int http = child_->Ports(10s).at("http");
    const std::string page = "X-Varnolt-Request: 1\r\nAuthorization: Basic ZGV2OmRldnB3\r\n";  // dev:devpw
    const Bitmap holding = HoldAnImageOverTheRemoveZone([&] {
        // On the editor's empty part, where a press does nothing.
        EXPECT_EQ(HttpStatus(http, "/varnolt/remote?mouse=down&x=1200&y=800", page), 200);
        EXPECT_TRUE(uitest::Xdotool(display(), {"mousemove", "1250", "800", "mousedown", "1"}));
        EXPECT_EQ(HttpStatus(http, "/varnolt/remote?mouse=down&x=1200&y=820", page), 422);
        EXPECT_TRUE(uitest::Xdotool(display(), {"mouseup", "1"}));
        EXPECT_EQ(HttpStatus(http, "/varnolt/remote?mouse=up&x=1200&y=820", page), 200);
    });
    EXPECT_FALSE(holding.empty()) << "the finger's drag did nothing after the remote page let go";
    ASSERT_TRUE(uitest::Xdotool(display(), {"mouseup", "1"}));
    const auto sent = Send("rip-print", 150, 3, 50);
    ASSERT_TRUE(sent);
    ExpectOnlyTheRipJobPrinted(*sent);
}

// The controller's media width goes down below the stored one and back up: the narrower media
// is used meanwhile, and the operator's 1600 mm is used again once the controller reports it,
// without being typed again: a 1223 mm layout the RIP queues then is printed.
TEST_F(TouchEnd, TheStoredMediaWidthIsUsedAgainWhenTheControllerReportsItAgain) {
    sim::SimController::Options options;
    options.info.media_width_mm = 1000;
    START_OR_SKIP(options, "Settings.Layout.MediaWidth=1600\n");
    EXPECT_TRUE(child_->WaitLine("wider than the controller's 1000 mm", 10s)) << child_->Output();

    sim::InfoRecord wide = sim_->info();
    wide.media_width_mm = 1600;
    sim_->setInfo(wide);
    sim_->dropBootLinks();
    ASSERT_TRUE(sim_->waitBootConnections(2, 30s));
    ASSERT_FALSE(Settled(display(), kEditor, IsMainPage, 60s).empty()) << "the main page did not come back";

    // The new cycle opens the RIP's ports again, on new free ports (-rip_port:0).
    auto lastPort = [&](const std::string& what) {
        const std::string out = child_->Output(), key = "RIP " + what + " listening on ";
        std::size_t at = out.rfind(key), count = 0;
        for (std::size_t p = out.find(key); p != std::string::npos; p = out.find(key, p + 1)) ++count;
        if (count < 2) return 0;
        at = out.find("port ", at + key.size());
        return std::atoi(out.c_str() + at + 5);
    };
    const auto end = std::chrono::steady_clock::now() + 30s;
    while ((lastPort("data port") == 0 || lastPort("discovery") == 0) &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(100ms);
    ASSERT_NE(lastPort("discovery"), 0) << child_->Output();
    rip_ = std::make_unique<sim::SimRip>("127.0.0.1", uint16_t(lastPort("data port")),
                                         uint16_t(lastPort("status port")),
                                         uint16_t(lastPort("control port")), uint16_t(lastPort("discovery")));
    const auto sent = Send("wide", 1223, 2, 10);
    ASSERT_TRUE(sent) << child_->Output();
    ASSERT_TRUE(sim_->waitPrints(1, 30s)) << child_->Output();
    Keep(Grab(), "media_width_back_up");
    const auto prints = sim_->prints();
    ASSERT_EQ(prints.size(), 1u);
    ASSERT_EQ(prints[0].jobs.size(), 1u);
    EXPECT_EQ(prints[0].jobs[0].name, "wide");
    EXPECT_EQ(prints[0].jobs[0].width, sent->order.width);
}

}  // namespace
