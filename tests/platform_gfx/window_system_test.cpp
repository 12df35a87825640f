/*
 * Exercises the GUI layer on its headless backend: cross-thread posting, timers, nested modal
 * loops, mouse and key routing, child clipping and the cursor count. The suite installs a tick
 * source reading g_now before initialising the system at 800x600, and undoes both after the last
 * test, so time moves only when a test adds to g_now. Recorder windows log each message with its
 * parameters and the system's message time. An optional callback lets a test act from inside
 * dispatch. Input is injected through the headless backend and delivered by pumping.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/gui/headless.h"
#include "platform/gui/window.h"
#include "platform/os/clock.h"

namespace gui = platform::gui;
using platform::gfx::Rect;

namespace {

// The suite's clock in milliseconds; tests move time only by adding to it.
std::atomic<uint64_t> g_now{1000000};

class Recorder : public gui::Window {
  public:
    struct Seen {
        uint32_t id;
        int64_t w, l;
        uint64_t time;
    };
    std::vector<Seen> seen;
    // Logs the message before the callback runs, so a callback finds its own message already in
    // seen; every message returns 0.
    int64_t handle_message(const gui::Message& m) override {
        seen.push_back({m.id, m.wparam, m.lparam, gui::System::message_time()});
        if (on_message) on_message(m);
        return 0;
    }
    std::function<void(const gui::Message&)> on_message;
    int count(uint32_t id) const {
        int n = 0;
        for (auto& s : seen) n += s.id == id;
        return n;
    }
};

class WindowSystem : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Set before init, so the system reads g_now from the start.
        platform::set_tick_source([] { return g_now.load(); });
        ASSERT_TRUE(gui::System::init(gui::BackendKind::Headless, {800, 600}));
    }
    static void TearDownTestSuite() {
        gui::System::shutdown();
        platform::set_tick_source(nullptr);
    }
    // Valid only because the suite initialised the headless backend.
    gui::HeadlessBackend& input() { return *gui::System::headless(); }
};

}  // namespace

TEST_F(WindowSystem, PostsFromOtherThreadsArriveInOrder) {
    Recorder w;
    ASSERT_TRUE(w.create(nullptr, {0, 0, 100, 100}, "t", 0));
    std::thread t([&] {
        // i goes in wparam, which the check below reads back in posting order.
        for (int i = 0; i < 100; ++i) w.post(gui::msg::kApp + 1, i);
    });
    t.join();
    // One pump on the test thread delivers everything the finished thread queued.
    gui::System::pump();
    std::vector<int64_t> got;
    for (auto& s : w.seen)
        if (s.id == gui::msg::kApp + 1) got.push_back(s.w);
    ASSERT_EQ(got.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
    w.destroy();
    // Posting to a destroyed window fails.
    EXPECT_FALSE(w.post(gui::msg::kApp + 1));
}

TEST_F(WindowSystem, TimersFollowTheClockAndCanBeKilled) {
    Recorder w;
    w.create(nullptr, {0, 0, 100, 100}, "t", 0);
    // Timer id 5, due every 100 ms of g_now.
    w.set_timer(5, 100);
    gui::System::pump();
    EXPECT_EQ(w.count(gui::msg::kTimer), 0);
    g_now += 100;
    gui::System::pump();
    EXPECT_EQ(w.count(gui::msg::kTimer), 1);
    g_now += 1000;  // a late tick is delivered once, not caught up
    gui::System::pump();
    EXPECT_EQ(w.count(gui::msg::kTimer), 2);
    // After kill_timer no tick arrives, although 1000 ms pass.
    w.kill_timer(5);
    g_now += 1000;
    gui::System::pump();
    EXPECT_EQ(w.count(gui::msg::kTimer), 2);
}

TEST_F(WindowSystem, NestedModalLoopsEndFromAnyThread) {
    Recorder outer, inner;
    outer.create(nullptr, {0, 0, 100, 100}, "o", 0);
    inner.create(&outer, {10, 10, 20, 20}, "i", gui::style::kChild);
    int innerCode = 0;
    std::thread ender;
    // The inner loop's first message starts a thread that ends it: the loop is running then.
    inner.on_message = [&](const gui::Message& m) {
        // Only started here and joined at the end of the test; end_modal from this thread must
        // wake the inner loop.
        if (m.id == gui::msg::kApp + 8) ender = std::thread([&] { inner.end_modal(11); });
    };
    outer.on_message = [&](const gui::Message& m) {
        if (m.id == gui::msg::kApp + 7) {
            inner.post(gui::msg::kApp + 8);
            // Nests inside the outer handler and returns 11 once the ender ends it; only then does
            // outer end with 22.
            innerCode = inner.run_modal();
            outer.end_modal(22);
        }
    };
    outer.post(gui::msg::kApp + 7);
    EXPECT_EQ(outer.run_modal(), 22);
    EXPECT_EQ(innerCode, 11);
    ender.join();
}

TEST_F(WindowSystem, MouseGoesToTheDeepestChildWithClientCoordinatesAndDoubleClicks) {
    Recorder top, child, dbl;
    top.create(nullptr, {0, 0, 400, 300}, "top", 0);
    child.create(&top, {100, 50, 100, 100}, "c", gui::style::kChild);
    dbl.create(&top, {300, 0, 50, 50}, "d", gui::style::kChild | gui::style::kDoubleClicks);
    // The press and release at (110,60) fall inside child at (100,50), and the press at (10,10)
    // lands on top itself.
    input().mouse_down(110, 60);
    input().mouse_up(110, 60);
    input().mouse_down(10, 10);
    gui::System::pump();
    ASSERT_EQ(child.count(gui::msg::kLButtonDown), 1);
    const auto down = *std::find_if(child.seen.begin(), child.seen.end(),
                                    [](const Recorder::Seen& s) { return s.id == gui::msg::kLButtonDown; });
    // Client coordinates: 110 − 100 = 10 and 60 − 50 = 10.
    EXPECT_EQ(gui::point_param_x(down.l), 10);
    EXPECT_EQ(gui::point_param_y(down.l), 10);
    // Message time is the clock's value, as no time has been added yet.
    EXPECT_EQ(down.time, g_now.load());
    EXPECT_EQ(top.count(gui::msg::kLButtonDown), 1);
    input().mouse_up(10, 10);
    // Double clicks only for windows that ask for them.
    for (Recorder* r : {&child, &dbl}) {
        const int x = r == &child ? 120 : 310;
        // Two clicks 100 ms apart on one spot: child at screen (120,70), dbl at (310,20).
        input().mouse_down(x, 20 + (r == &child ? 50 : 0));
        input().mouse_up(x, 20 + (r == &child ? 50 : 0));
        g_now += 100;
        input().mouse_down(x, 20 + (r == &child ? 50 : 0));
        input().mouse_up(x, 20 + (r == &child ? 50 : 0));
        gui::System::pump();
    }
    EXPECT_EQ(child.count(gui::msg::kLButtonDblClk), 0);
    // For dbl the second press arrives as a double click instead of a second button-down, so one
    // down is counted.
    EXPECT_EQ(dbl.count(gui::msg::kLButtonDblClk), 1);
    EXPECT_EQ(dbl.count(gui::msg::kLButtonDown), 1);
}

TEST_F(WindowSystem, WindowCanvasNeverPaintsOverChildrenOrHigherSiblings) {
    Recorder top, a, b;
    top.create(nullptr, {0, 0, 100, 100}, "top", 0);
    a.create(&top, {10, 10, 40, 40}, "a", gui::style::kChild);
    b.create(&top, {30, 30, 40, 40}, "b", gui::style::kChild);
    // Window canvases draw into the shared framebuffer, each clipped to its own window.
    top.window_canvas()->fill({0, 0, 100, 100}, {255, 0, 0});
    a.window_canvas()->fill({0, 0, 100, 100}, {0, 255, 0});
    auto* fb = top.framebuffer();
    EXPECT_EQ(fb->pixel(5, 5), 0xFFFF0000u);
    EXPECT_EQ(fb->pixel(15, 15), 0xFF00FF00u);  // a's own area
    EXPECT_EQ(fb->pixel(35, 35), 0u);           // b lies above a, and the top clips children
    EXPECT_EQ(fb->pixel(60, 60), 0u);
    // In b's client coordinates, (0,0)..(9,9) covers top's (30,30)..(39,39), so (35,35) turns
    // blue.
    b.window_canvas()->fill({0, 0, 10, 10}, {0, 0, 255});
    // Copies the framebuffer area to the headless screen that the check reads.
    top.flush({0, 0, 100, 100});
    EXPECT_EQ(input().screen().pixel(35, 35), 0xFF0000FFu);
}

TEST_F(WindowSystem, KeysReachTheFocusWindowAndCursorCounts) {
    Recorder w;
    w.create(nullptr, {0, 0, 10, 10}, "k", 0);
    input().key_down(gui::vk::kShift);
    input().character('a');
    gui::System::pump();
    // Key state follows the delivered key events.
    EXPECT_TRUE(gui::System::key_down(gui::vk::kShift));
    EXPECT_EQ(w.count(gui::msg::kKeyDown), 1);
    EXPECT_EQ(w.count(gui::msg::kChar), 1);
    input().key_up(gui::vk::kShift);
    gui::System::pump();
    EXPECT_FALSE(gui::System::key_down(gui::vk::kShift));
    // Hiding from the initial count 0 returns -1 and hides the cursor, and showing again returns 0
    // and makes it visible.
    EXPECT_EQ(gui::System::show_cursor(false), -1);
    EXPECT_FALSE(input().cursor_visible());
    EXPECT_EQ(gui::System::show_cursor(true), 0);
    EXPECT_TRUE(input().cursor_visible());
}
