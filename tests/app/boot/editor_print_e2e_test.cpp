// The whole program in its real window under a private Xvfb, driven by synthetic pointer input
// (xdotool): the simulated RIP sends two jobs, the operator drags both from the source list
// into the layout editor, nests them, queues the layout to play, and the simulated controller
// receives exactly the composed layout. The editor with its images is compared with a
// reference image the project renders (tests/app/boot/reference), regenerated only on purpose:
// VARNOLT_UPDATE_REFERENCES=1.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "boot_fixture.h"
#include "platform/gfx/image_io.h"
#include "printserver/jobstore/layout.h"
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
constexpr double kPixelTolerance = 0.005;

// Where the Default skin puts things on a 1920 x 1080 main page.
struct Box {
    int x, y, w, h;
};
constexpr Box kEditor = {487, 70, 945, 935};      // the editor's touch area, rulers included
constexpr Box kSourceList = {1444, 62, 460, 930};  // the source list's rows
constexpr int kRowX = 1700, kRowY[2] = {117, 224};  // the middles of the first two rows
constexpr int kNestButton[2] = {1077, 1042};
constexpr int kPlayButton[2] = {524, 1042};
constexpr int kLockButton[2] = {1394, 1042};
constexpr Box kEditorShot = {487, 0, 945, 1005};  // the editor with the name, mode and copies above

// Share of the pixels of `box` that differ by more than the channel tolerance.
double Difference(const Bitmap& a, const Bitmap& b, const Box& box) {
    if (a.empty() || b.empty()) return 1.0;
    int64_t differ = 0;
    for (int y = box.y; y < box.y + box.h; ++y)
        for (int x = box.x; x < box.x + box.w; ++x) {
            const uint32_t p = a.pixel(x, y), q = b.pixel(x, y);
            for (int s = 0; s < 24; s += 8)
                if (std::abs(int((p >> s) & 0xFF) - int((q >> s) & 0xFF)) > kChannelTolerance) {
                    ++differ;
                    break;
                }
        }
    return static_cast<double>(differ) / (int64_t(box.w) * box.h);
}

Bitmap Crop(const Bitmap& screen, const Box& box) {
    Bitmap out(box.w, box.h);
    for (int y = 0; y < box.h; ++y)
        for (int x = 0; x < box.w; ++x) out.set_pixel(x, y, screen.pixel(box.x + x, box.y + y));
    return out;
}

// The screen once `box` stopped changing (two equal grabs in a row) and `ready` holds.
Bitmap Settled(const std::string& display, const Box& box, const std::function<bool(const Bitmap&)>& ready,
               std::chrono::seconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    Bitmap last;
    while (std::chrono::steady_clock::now() < end) {
        Bitmap now = uitest::GrabScreen(display, kW, kH);
        if (!now.empty() && ready(now) && !last.empty() && Difference(now, last, box) == 0.0) return now;
        last = std::move(now);
        std::this_thread::sleep_for(100ms);  // the program draws on its own: nothing tells us when
    }
    return {};
}

void CheckAgainstReference(const Bitmap& shot, const char* name) {
    const fs::path ref = fs::path(VARNOLT_SOURCE_DIR) / "tests/app/boot/reference" / (std::string(name) + ".png");
    if (std::getenv("VARNOLT_UPDATE_REFERENCES") != nullptr) {
        ASSERT_TRUE(platform::gfx::save_png(shot, ref.string()));
        return;
    }
    const Bitmap expected = platform::gfx::load_image(ref.string());
    ASSERT_EQ(expected.width(), shot.width()) << ref;
    ASSERT_EQ(expected.height(), shot.height()) << ref;
    const double d = Difference(shot, expected, {0, 0, shot.width(), shot.height()});
    EXPECT_LE(d, kPixelTolerance) << name << ": " << d * 100 << "% of the pixels differ";
    if (d > kPixelTolerance)
        platform::gfx::save_png(shot, (fs::temp_directory_path() / (std::string(name) + "_actual.png")).string());
}

// A press, a path of moves and a release, as a finger does it.
bool Drag(const std::string& display, int x0, int y0, int x1, int y1, int steps = 12) {
    std::vector<std::string> a = {"mousemove", std::to_string(x0), std::to_string(y0), "mousedown", "1"};
    for (int i = 1; i <= steps; ++i) {
        a.insert(a.end(), {"sleep", "0.02", "mousemove", std::to_string(x0 + (x1 - x0) * i / steps),
                           std::to_string(y0 + (y1 - y0) * i / steps)});
    }
    a.insert(a.end(), {"sleep", "0.05", "mouseup", "1"});
    return uitest::Xdotool(display, a);
}

bool Tap(const std::string& display, const int (&at)[2]) {
    return uitest::Xdotool(display, {"mousemove", std::to_string(at[0]), std::to_string(at[1]), "mousedown", "1",
                                     "sleep", "0.05", "mouseup", "1"});
}

// ---- the composed layout, from the stored layout file and the rasters the RIP sent ----

int GetPixel(const uint8_t* bytes, int64_t i) {
    const int64_t bit = i * 2;
    return (bytes[bit / 8] >> (6 - bit % 8)) & 3;
}

void SetPixel(uint8_t* bytes, int64_t i, int v) {
    const int64_t bit = i * 2;
    const int shift = static_cast<int>(6 - bit % 8);
    bytes[bit / 8] = static_cast<uint8_t>((bytes[bit / 8] & ~(3 << shift)) | (v << shift));
}

struct Placed {
    LayoutImage at;
    const sim::SentJob* job;
};

std::vector<LayoutImage> ReadPlacements(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<LayoutImage> out;
    if (b.size() < kLayoutFilePlacements) return out;
    int32_t count = 0;
    std::memcpy(&count, b.data() + kLayoutFileCount, 4);
    for (int32_t i = 0; i < count && kLayoutFilePlacements + (i + 1) * kLayoutImageSize <= b.size(); ++i)
        out.push_back(LayoutImage::Parse(
            std::span<const uint8_t>(b).subspan(kLayoutFilePlacements + i * kLayoutImageSize).first<kLayoutImageSize>()));
    return out;
}

// Channel -> line bytes of one printed line: each image's pixels at its place (from its byte
// boundary), tiled over its repeat; a channel is there when an image of the line has it.
std::map<int, std::vector<uint8_t>> ComposedLine(const std::vector<Placed>& placed, int64_t line,
                                                 int32_t lineBytes) {
    std::map<int, std::vector<uint8_t>> out;
    for (const Placed& p : placed) {
        const int64_t w = p.job->order.width, h = p.job->order.height;
        const int64_t rows = p.at.repeatLength ? p.at.repeatLength : h;
        if (line < p.at.y || line >= p.at.y + rows) continue;
        const auto& src = p.job->rows[static_cast<std::size_t>((line - p.at.y) % h)];
        const int64_t span = p.at.repeatWidth ? p.at.repeatWidth : w;
        const int64_t start = p.at.x / 4 * 4;
        for (const auto& [c, bytes] : src) {
            auto& dst = out[c];
            dst.resize(static_cast<std::size_t>(lineBytes), 0);
            for (int64_t X = 0; X < span && (start + X) < int64_t(lineBytes) * 4; ++X)
                SetPixel(dst.data(), start + X, GetPixel(bytes.data(), X % w));
        }
    }
    return out;
}

TEST(EditorPrint, TwoJobsDraggedIntoTheEditorNestedQueuedAndPrintedBitForBit) {
    const std::string program = std::string(VARNOLT_BINARY_DIR) + "/app/varnolt";
    if (!fs::exists(program)) GTEST_SKIP() << "varnolt not built";
    if (!uitest::CanGrabScreen()) GTEST_SKIP() << "built without Xlib";
    if (!uitest::HaveXdotool()) GTEST_SKIP() << "xdotool is not installed";
    uitest::Xvfb x;
    if (!x.Start()) GTEST_SKIP() << "Xvfb is not available";
    const std::string& display = x.display();

    boottest::TempWorkspace ws;
    std::error_code ec;
    fs::create_directory_symlink(fs::path(VARNOLT_BINARY_DIR) / "Skins", ws.path() / "Skins", ec);
    ASSERT_FALSE(ec) << ec.message();
    sim::SimController::Options options;
    options.info.media_width_mm = 300;  // the images take some room in the editor
    sim::PrintModeRecord mode;  // letter 'A', 600 x 600, 2 bits: what the simulated RIP sends
    mode.name = "Standard";
    options.modes = {mode};
    sim::SimController sim(options);
    ASSERT_TRUE(sim.start());
    boottest::VarnoltChild child(ws.path().string(),
                                 {"-no_logs", "-ip:127.0.0.1", "-printer_port:" + std::to_string(sim.port_base()),
                                  "-rip_port:0", "-http_port:0"},
                                 {"ZR_DRIVE_D=" + ws.drive().string(), "DISPLAY=" + display});
    ASSERT_TRUE(child.started());
    const auto ports = child.Ports(30s);
    ASSERT_EQ(ports.size(), 5u) << child.Output();
    ASSERT_TRUE(sim.waitBootConnections(1, 30s));

    // The main page, with its empty editor and source list.
    const Bitmap empty = Settled(display, {0, 0, kW, 1000}, [](const Bitmap& b) {
        return (b.pixel(kEditor.x + 400, kEditor.y + 400) & 0xFFFFFF) != 0;
    });
    ASSERT_FALSE(empty.empty()) << "no main page";

    sim::SimRip rip("127.0.0.1", uint16_t(ports.at("data")), uint16_t(ports.at("status")),
                    uint16_t(ports.at("control")), uint16_t(ports.at("discovery")));
    std::vector<sim::SentJob> sent;
    for (int i = 0; i < 2; ++i) {
        sim::JobSpec order;
        order.name = "editor-" + std::to_string(i);
        order.width = i == 0 ? 1200 : 750;
        order.height = i == 0 ? 600 : 900;
        order.channels = i == 0 ? 0x0F : 0x05;
        order.data = sim::DataKind::kHalftone;
        order.preview_w = 48;
        order.preview_h = 48;
        order.seed = uint32_t(11 + i);
        auto job = rip.sendJob(order);
        ASSERT_TRUE(job) << order.name;
        sent.push_back(*job);
    }
    const Box secondRow = {kSourceList.x, kRowY[1] - 50, kSourceList.w, 100};
    const Bitmap listed = Settled(display, kSourceList, [&](const Bitmap& b) {
        return Difference(b, empty, secondRow) > 0.05;
    });
    ASSERT_FALSE(listed.empty()) << "the source list shows no rows";

    // Each row dragged out to the left onto the editor; the editor changes with each drop.
    Bitmap before = listed;
    for (int row = 0; row < 2; ++row) {
        ASSERT_TRUE(Drag(display, kRowX, kRowY[row], kEditor.x + 400, kEditor.y + 500)) << "row " << row;
        const Bitmap after = Settled(display, kEditor, [&](const Bitmap& b) {
            return Difference(b, before, kEditor) > 0.001;
        });
        ASSERT_FALSE(after.empty()) << "row " << row << " did not reach the editor";
        before = after;
    }
    // Unlocked, the second image is dragged away down the media; nesting puts it back.
    ASSERT_TRUE(Tap(display, kLockButton));
    const int grabX = 745, grabY = 165;  // inside the second image
    ASSERT_TRUE(Drag(display, grabX, grabY, grabX + 300, grabY + 400));
    const Bitmap moved = Settled(display, kEditor, [&](const Bitmap& b) {
        return Difference(b, before, kEditor) > 0.001;
    });
    ASSERT_FALSE(moved.empty()) << "the image did not move";
    ASSERT_TRUE(Tap(display, kNestButton));
    const Bitmap nested = Settled(display, kEditor, [&](const Bitmap& b) {
        return Difference(b, moved, kEditor) > 0.001;
    });
    ASSERT_FALSE(nested.empty()) << "nesting changed nothing";
    EXPECT_EQ(Difference(nested, before, kEditor), 0.0) << "nesting did not put the image back";
    CheckAgainstReference(Crop(nested, kEditorShot), "editor_two_images");

    // Queued to play: the scheduling tick starts the print.
    ASSERT_TRUE(Tap(display, kPlayButton));
    ASSERT_TRUE(sim.waitPrints(1, 60s)) << child.Output();
    const auto prints = sim.prints();
    ASSERT_EQ(prints.size(), 1u);
    ASSERT_TRUE(prints[0].answered);
    ASSERT_EQ(prints[0].jobs.size(), 1u);
    const sim::ReceivedJob& job = prints[0].jobs[0];
    EXPECT_EQ(job.name, "editor-0+editor-1");

    // The layout the editor stored: both images side by side, nested with the spacing.
    std::vector<fs::path> files;
    for (const auto& f : fs::directory_iterator(ws.drive() / "Varnolt" / "layout"))
        if (f.path().extension() == ".layout") files.push_back(f.path());
    ASSERT_EQ(files.size(), 1u);
    const std::vector<LayoutImage> stored = ReadPlacements(files[0]);
    ASSERT_EQ(stored.size(), 2u);
    std::vector<Placed> placed;
    for (const LayoutImage& li : stored) {
        const sim::SentJob* from = nullptr;
        for (const auto& s : sent)
            if (s.order.width == li.width && s.order.height == li.height) from = &s;
        ASSERT_NE(from, nullptr) << "a placement of " << li.width << " x " << li.height;
        placed.push_back({li, from});
    }
    EXPECT_EQ(placed[0].job, &sent[0]);
    EXPECT_EQ(stored[0].x, 0);
    EXPECT_EQ(stored[0].y, 0);
    EXPECT_EQ(stored[1].y, 0);
    const int spacingDots = 10 * 600 * 10 / 254;  // the default spacing, 10 mm
    EXPECT_GE(stored[1].x, stored[0].x + stored[0].width + spacingDots - 12) << "one editor pixel is ~12 dots";
    EXPECT_LE(stored[1].x + stored[1].width, 300 * 600 * 10 / 254) << "inside the media width";

    // Every printed line is the composed layout, bit for bit.
    const int32_t width = std::max(stored[0].x + stored[0].width, stored[1].x + stored[1].width);
    const int32_t height = std::max(stored[0].height, stored[1].height);
    EXPECT_EQ(job.width, width);
    ASSERT_EQ(job.rows.size(), static_cast<std::size_t>(height));
    const int32_t lineBytes = (width * 2 + 7) / 8;
    int differing = 0;
    for (int32_t y = 0; y < height && differing < 5; ++y) {
        const auto want = ComposedLine(placed, y, lineBytes);
        if (job.rows[y] != want) {
            ++differing;
            ADD_FAILURE() << "line " << y << " differs";
        }
    }

    EXPECT_EQ(child.Stop(SIGTERM, 30s), std::optional<int>(0)) << child.Output();
    sim.stop();
}

// The operator holds an image in the remove zone (finger down, outside the editor) when the RIP
// sends a job to "add to layout then to queue". What the controller prints is the layout as the
// operator leaves it at the release: the RIP's image alone, its length and width exactly; and the
// editor drawn afterwards is the empty editor (no old image under the grid).
TEST(EditorPrint, RipPrintDuringARemoveZoneHoldPrintsOnlyWhatTheOperatorKept) {
    const std::string program = std::string(VARNOLT_BINARY_DIR) + "/app/varnolt";
    if (!fs::exists(program)) GTEST_SKIP() << "varnolt not built";
    if (!uitest::CanGrabScreen()) GTEST_SKIP() << "built without Xlib";
    if (!uitest::HaveXdotool()) GTEST_SKIP() << "xdotool is not installed";
    uitest::Xvfb x;
    if (!x.Start()) GTEST_SKIP() << "Xvfb is not available";
    const std::string& display = x.display();

    boottest::TempWorkspace ws;
    std::error_code ec;
    fs::create_directory_symlink(fs::path(VARNOLT_BINARY_DIR) / "Skins", ws.path() / "Skins", ec);
    ASSERT_FALSE(ec) << ec.message();
    sim::SimController::Options options;
    options.info.media_width_mm = 300;
    sim::PrintModeRecord mode;
    mode.name = "Standard";
    options.modes = {mode};
    sim::SimController sim(options);
    ASSERT_TRUE(sim.start());
    boottest::VarnoltChild child(ws.path().string(),
                                 {"-no_logs", "-ip:127.0.0.1", "-printer_port:" + std::to_string(sim.port_base()),
                                  "-rip_port:0", "-http_port:0"},
                                 {"ZR_DRIVE_D=" + ws.drive().string(), "DISPLAY=" + display});
    ASSERT_TRUE(child.started());
    const auto ports = child.Ports(30s);
    ASSERT_EQ(ports.size(), 5u) << child.Output();
    ASSERT_TRUE(sim.waitBootConnections(1, 30s));
    const Bitmap empty = Settled(display, {0, 0, kW, 1000}, [](const Bitmap& b) {
        return (b.pixel(kEditor.x + 400, kEditor.y + 400) & 0xFFFFFF) != 0;
    });
    ASSERT_FALSE(empty.empty()) << "no main page";

    sim::SimRip rip("127.0.0.1", uint16_t(ports.at("data")), uint16_t(ports.at("status")),
                    uint16_t(ports.at("control")), uint16_t(ports.at("discovery")));
    sim::JobSpec held;
    held.name = "held";
    held.width = 1200;
    held.height = 600;
    held.data = sim::DataKind::kHalftone;
    held.preview_w = held.preview_h = 48;
    held.seed = 21;
    ASSERT_TRUE(rip.sendJob(held));
    const Box firstRow = {kSourceList.x, kRowY[0] - 50, kSourceList.w, 100};
    const Bitmap listed = Settled(display, kSourceList, [&](const Bitmap& b) {
        return Difference(b, empty, firstRow) > 0.05;
    });
    ASSERT_FALSE(listed.empty()) << "the source list shows no row";
    ASSERT_TRUE(Drag(display, kRowX, kRowY[0], kEditor.x + 400, kEditor.y + 500));
    const Bitmap placed = Settled(display, kEditor, [&](const Bitmap& b) {
        return Difference(b, listed, kEditor) > 0.001;
    });
    ASSERT_FALSE(placed.empty()) << "the image did not reach the editor";
    ASSERT_TRUE(Tap(display, kLockButton));

    // Pressed on the image (at the drawing area's top left) and carried out to the left: held.
    const int grabX = 600, grabY = 180, zoneX = 300, zoneY = 600;
    std::vector<std::string> hold = {"mousemove", std::to_string(grabX), std::to_string(grabY), "mousedown", "1"};
    for (int i = 1; i <= 12; ++i)
        hold.insert(hold.end(), {"sleep", "0.02", "mousemove", std::to_string(grabX + (zoneX - grabX) * i / 12),
                                 std::to_string(grabY + (zoneY - grabY) * i / 12)});
    ASSERT_TRUE(uitest::Xdotool(display, hold));
    const Bitmap holding = Settled(display, {0, 0, kW, 1000}, [&](const Bitmap& b) {
        return Difference(b, placed, kEditor) > 0.001;
    });
    ASSERT_FALSE(holding.empty()) << "the hold shows nothing";

    sim::JobSpec order;
    order.name = "rip-print";
    order.width = 750;
    order.height = 900;
    order.channels = 0x05;
    order.data = sim::DataKind::kHalftone;
    order.preview_w = order.preview_h = 48;
    order.seed = 22;
    order.flags = 3;  // add to layout, then to the queue
    const auto sent = rip.sendJob(order);
    ASSERT_TRUE(sent);
    // Nothing may print while the finger is down (a bounded look).
    EXPECT_FALSE(sim.waitPrints(1, 5s)) << "printed while the operator held an image for removal";
    fs::create_directories(fs::path(VARNOLT_BINARY_DIR) / "artefacts");
    platform::gfx::save_png(uitest::GrabScreen(display, kW, kH),
                            (fs::path(VARNOLT_BINARY_DIR) / "artefacts" / "e2e-remove-zone-held.png").string());
    ASSERT_TRUE(uitest::Xdotool(display, {"mouseup", "1"}));

    ASSERT_TRUE(sim.waitPrints(1, 60s)) << child.Output();
    const auto prints = sim.prints();
    ASSERT_EQ(prints.size(), 1u);
    ASSERT_EQ(prints[0].jobs.size(), 1u);
    const sim::ReceivedJob& job = prints[0].jobs[0];
    EXPECT_EQ(job.name, "rip-print") << "the removed image was printed with it";
    EXPECT_EQ(job.width, order.width);
    EXPECT_EQ(job.rows.size(), static_cast<std::size_t>(order.height)) << "the printed length";
    const Bitmap after = Settled(display, kEditor, [](const Bitmap&) { return true; });
    ASSERT_FALSE(after.empty());
    platform::gfx::save_png(after, (fs::path(VARNOLT_BINARY_DIR) / "artefacts" / "e2e-remove-zone-after.png").string());
    // Judged against the empty editor as it stood once the first job was listed: by then the
    // controller's media width has reached the editor (the start-up shot may come before it).
    EXPECT_EQ(Difference(after, listed, kEditor), 0.0) << "the editor shows old images";

    EXPECT_EQ(child.Stop(SIGTERM, 30s), std::optional<int>(0)) << child.Output();
    sim.stop();
    EXPECT_EQ(sim.prints().size(), 1u) << "every print exactly once";
}

}  // namespace
