// The whole panel as the operator meets it: the two lists, the panel's own layout editor and
// its floating pages on the headless screen, driven only through the window system's input
// (presses, moves, releases, a double tap within 200 ms) and its refresh timer on the test
// clock. A page opened from a touch must not leave the touch open (printing waits while one
// is); an image held in the remove zone must not smear what is redrawn meanwhile; the last
// image dropped there leaves the layout's buttons greyed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frameworklib/http/zrf_http.h"

#include "frameworklib/ui/zrf_msgbox.h"
#include "operator/layout_view.h"
#include "operator/ui_pages.h"
#include "platform/gfx/image_io.h"
#include "platform/gui/headless.h"
#include "platform/gui/window.h"
#include "frameworklib/ui/zrf_keyboard.h"
#include "printserver/jobstore/image_job.h"
#include "printserver/jobstore/layout.h"
#include "printserver/panel_command.h"
#include "printserver/print_mode.h"
#include "printserver/vn_parm_ids.h"
#include "queue_fixture.h"
#include "tests/frameworklib/http/http_client.h"

using namespace ptest;
using namespace qtest;
namespace gui = platform::gui;
namespace gfx = platform::gfx;

namespace {

std::vector<uint32_t> Pixels(const gfx::Bitmap& b, int x, int y, int w, int h) {
    std::vector<uint32_t> px;
    for (int j = y; j < y + h; ++j)
        for (int i = x; i < x + w; ++i) px.push_back(b.pixel(i, j));
    return px;
}

// Saved into <build>/artefacts for a person to look at.
void Shot(const gfx::Bitmap& screen, const std::string& name) {
    const std::filesystem::path dir = std::filesystem::path(VARNOLT_BINARY_DIR) / "artefacts";
    std::filesystem::create_directories(dir);
    EXPECT_TRUE(gfx::save_png(screen, (dir / (name + ".png")).string())) << name;
}

std::vector<uint32_t> WidgetPixels(VNpanel& panel, int id) {
    const ZRFwidget& w = panel.slots[id];
    return Pixels(*panel.screenBitmap, w.x, w.y, w.width, w.height);
}

// What the floating page does once it is up: the release of the tap that opened it, then a
// tap on its Close button. Counted, so that a test knows the page was there.
int g_pagesShown = 0;
void ReleaseThenClose(ZRFwnd* window) {
    ++g_pagesShown;
    gui::System::headless()->mouse_up(window->pressX, window->pressY);
    if (ZRFwidget* close = window->FindListedWidget(72)) {
        const int x = close->x + close->width / 2, y = close->y + close->height / 2;
        gui::System::headless()->mouse_down(x, y);
        gui::System::headless()->mouse_up(x, y);
    }
}

class WholePanel : public Queues {
  protected:
    void SetUp() override {
        Queues::SetUp();
        PrintMode a;
        a.letter = 'A';
        std::snprintf(a.name, sizeof a.name, "A: Standard 600");
        a.xResolution = a.yResolution = 600;
        a.dotsPerPixel = 2;
        a.direction = 1;
        SetCurrentPrintModes({a});
        lock_ = std::make_unique<ZRFparm>("", 0, 0, 1, &unlocked_, VN_PARM_LAYOUT_LOCK, nullptr, "%.0lf");
        panel_->AttachViews(OutQ_View(), SourceQ_View(), nullptr);
        server_->state = 2;
        panel_->ShowPage("MainPage");
        view_ = panel_->LayoutView();
        ASSERT_NE(view_, nullptr);
        g_pagesShown = 0;
        // Information boxes (an image removed when a touch is ended by code says so) are
        // answered at once: nobody presses their button in these runs.
        ZRFpanel::InfoBoxHook = [](const char*) { return 0; };
    }
    void TearDown() override {
        ZRFmodalReadyHook = nullptr;
        for (const std::string& n : made_) DeleteImageFiles(n.c_str());
        SetCurrentPrintModes({});
        lock_.reset();
        Queues::TearDown();  // the finger lifted there may still post a box
        ZRFpanel::InfoBoxHook = nullptr;
    }
    // A complete image in Source.db.
    void Receive(const std::string& name, uint8_t r, uint8_t g, uint8_t b) {
        MakeImageWithPreview(name, "job " + name, 2400, 1800, r, g, b, PreviewFill::Solid);
        made_.push_back(name);
        StoreQueues().source->Append(ImageEntry(name), true);
        SourceQ_Reset();
    }
    // Runs the window system's 500 ms refresh timer once.
    void Tick() {
        now += 600;
        gui::System::pump();
    }
    // Centre of placed image i on the screen.
    gfx::Point ImageCentre(int i) {
        const LayoutEditor& ed = view_->Editor();
        const PlacedImage& e = ed.images[static_cast<std::size_t>(i)];
        return {ed.originX + e.x + e.w / 2, ed.originY + e.y + ed.vscroll + e.h / 2};
    }
    // Source row 0 dragged out to the left and dropped on the editor.
    void DragFirstRowOntoTheEditor() {
        const int x = SrcX(), y = SrcRowY(0);
        const LayoutEditor& ed = view_->Editor();
        Press(x, y);
        Move(x - 20, y);
        Move(x - 300, y);
        Move(ed.originX + 200, ed.originY + 200);
        Release(ed.originX + 200, ed.originY + 200);
    }
    // A press on image 0, moved out to the left of the editor into the remove zone and held.
    gfx::Point HoldImageInTheRemoveZone() {
        const gfx::Point c = ImageCentre(0);
        const gfx::Point zone{view_->Editor().originX - VNlayoutView::kRemoveMargin - 150, 600};
        Press(c.x, c.y);
        Move(c.x - 30, c.y);
        Move(zone.x + 40, zone.y);
        Move(zone.x, zone.y);
        return zone;
    }

    uint8_t unlocked_ = 0;
    std::unique_ptr<ZRFparm> lock_;
    FloatingPageParameters pageParameters_;
    VNlayoutView* view_ = nullptr;
    std::vector<std::string> made_;
};

// The operator's case: an image dragged onto the editor, a double tap opens its properties,
// Close; a job then sent to print at once must start with no further touch.
TEST_F(WholePanel, PrintingStartsAfterImagePropertiesOpenedByADoubleTapIsClosed) {
    Receive("1700000400-1", 200, 30, 30);
    Receive("1700000400-2", 30, 60, 200);
    DragFirstRowOntoTheEditor();
    ASSERT_EQ(view_->Editor().Count(), 1) << "the drag did not reach the editor";
    ASSERT_FALSE(panel_->TouchOpen());

    ZRFmodalReadyHook = ReleaseThenClose;
    const gfx::Point c = ImageCentre(0);
    Press(c.x, c.y);
    Release(c.x, c.y);
    now += 50;  // the second press within 200 ms: a double tap
    gui::System::headless()->mouse_down(c.x, c.y);
    gui::System::pump();  // the page runs its own loop until Close
    ZRFmodalReadyHook = nullptr;
    ASSERT_EQ(g_pagesShown, 1) << "Image properties did not open";
    EXPECT_FALSE(panel_->TouchOpen()) << "the touch that opened the page is still open";

    // The RIP's "Add to queue": a one-image layout to play, which the refresh starts.
    panel_->ImageCommand(ID_ADD_IMAGE_TO_QUEUE, "1700000400-2");
    for (int i = 0; i < 3 && StoreQueues().outActive->Count() == 0; ++i) Tick();
    EXPECT_EQ(StoreQueues().outActive->Count(), 1) << "nothing was started";
    EXPECT_TRUE(server_->WasPosted(ID_START_PRINT));
    EXPECT_EQ(StoreQueues().out->Count(), 0);

    // The next tap is a tap again: a press on the image selects it for a drag.
    Press(c.x, c.y);
    EXPECT_TRUE(panel_->TouchOpen());
    Release(c.x, c.y);
    EXPECT_FALSE(panel_->TouchOpen());
}

// The media-width keyboard opened from the ruler of a scrolled editor, over an image: the
// keyboard takes the release, so the press may not turn into a drag that never ends.
TEST_F(WholePanel, MediaWidthKeyboardFromAScrolledRulerLeavesNoTouchOpen) {
    // As wide as the media allows and 10 m long.
    MakeImageWithPreview("1700000401-1", "job tall", 42000, 240000, 30, 160, 60);
    made_.push_back("1700000401-1");
    StoreQueues().source->Append(ImageEntry("1700000401-1"), true);
    panel_->ImageCommand(ID_ADD_IMAGE_TO_LAYOUT, "1700000401-1");
    ASSERT_EQ(view_->Editor().Count(), 1);
    LayoutEditor& ed = view_->Editor();
    ed.vscroll = -2000;  // the image lies under the top ruler's width field
    view_->Draw();
    int keyboards = 0;
    static int* shown = nullptr;
    shown = &keyboards;
    ZRFmodalReadyHook = [](ZRFwnd* w) {
        ++*shown;
        gui::System::headless()->mouse_up(w->pressX, w->pressY);
        gui::System::headless()->character(27);  // Esc: cancelled
    };
    const int x = view_->Editor().originX + view_->Editor().width - 20, y = view_->Editor().originY - 20;
    Press(x, y);
    ZRFmodalReadyHook = nullptr;
    ASSERT_EQ(keyboards, 1) << "no keyboard";
    const PlacedImage& e = ed.images[0];
    ASSERT_LT(e.x, x - ed.originX);
    ASSERT_GT(e.x + e.w, x - ed.originX) << "the press is not over the image";
    EXPECT_FALSE(panel_->TouchOpen());
    Tick();
    EXPECT_FALSE(panel_->TouchOpen());
}

// An image held in the remove zone while the page redraws a count and a print's end redraws
// the output list: both show as drawn without the hold, during the hold and after the drop (no
// old figure under the new, no old list brought back).
TEST_F(WholePanel, TextsRedrawnWhileAnImageIsHeldInTheRemoveZoneDoNotSmear) {
    Receive("1700000402-1", 200, 30, 30);
    panel_->ImageCommand(ID_ADD_IMAGE_TO_LAYOUT, "1700000402-1");
    ASSERT_EQ(view_->Editor().Count(), 1);
    MainPage().Update(false);
    HoldImageInTheRemoveZone();
    ASSERT_TRUE(view_->Editor().images[0].removeOnDrop);

    // A layout arrives in Out.db: its count goes from 0 to 11 on the next refresh.
    Fill(StoreQueues().out,
         {"1700000403-1", "1700000403-2", "1700000403-3", "1700000403-4", "1700000403-5", "1700000403-6",
          "1700000403-7", "1700000403-8", "1700000403-9", "1700000403-10", "1700000403-11"},
         2);
    const std::vector<uint32_t> before = WidgetPixels(*panel_, VN_W_JOBS_FILTER_OUT);
    panel_->Command(ID_PRINT_ENDED, 0, 0);
    Tick();
    const std::vector<uint32_t> held = WidgetPixels(*panel_, VN_W_JOBS_FILTER_OUT);
    Shot(*panel_->screenBitmap, "remove-zone-held");
    Release(view_->Editor().originX - VNlayoutView::kRemoveMargin - 150, 600);
    ASSERT_EQ(view_->Editor().Count(), 0);
    const std::vector<uint32_t> dropped = WidgetPixels(*panel_, VN_W_JOBS_FILTER_OUT);
    const int32_t* list = panel_->areas[VN_AREA_OUTQ];
    auto listPixels = [&] { return Pixels(*panel_->screenBitmap, list[0], list[1], list[2] - list[0], 300); };
    const std::vector<uint32_t> listDropped = listPixels();
    OutQ_Draw();
    EXPECT_TRUE(listPixels() == listDropped) << "the drop brought back the list as it was before the hold";
    panel_->slots[VN_W_JOBS_FILTER_OUT].Draw();  // as drawn with nothing held
    const std::vector<uint32_t> clean = WidgetPixels(*panel_, VN_W_JOBS_FILTER_OUT);
    ASSERT_TRUE(clean != before) << "the count was not redrawn";
    EXPECT_TRUE(held == clean) << "the count drawn during the hold is not the count alone";
    EXPECT_TRUE(dropped == clean) << "the drop brought back the count as it was before the hold";
}

// The last image dropped in the remove zone: Print, Pause, Save, Puzzle and Clear are greyed
// as Clear leaves them.
TEST_F(WholePanel, LastImageDroppedInTheRemoveZoneGreysTheLayoutButtons) {
    Receive("1700000404-1", 200, 30, 30);
    const int kButtons[] = {ID_PRINT, ID_PRINT_SUSPENDED, ID_SAVE, ID_PUZZLE, ID_CLEAR};
    auto shown = [&] {
        std::vector<std::vector<uint32_t>> px;
        for (int id : kButtons) px.push_back(WidgetPixels(*panel_, id));
        return px;
    };
    // How Clear leaves them.
    panel_->ImageCommand(ID_ADD_IMAGE_TO_LAYOUT, "1700000404-1");
    ASSERT_EQ(view_->Editor().Count(), 1);
    const auto enabled = shown();
    for (int id : kButtons) ASSERT_TRUE(panel_->slots[id].enabled) << id;
    panel_->Command(ID_CLEAR, 0, 0);
    const auto cleared = shown();
    for (int id : kButtons) ASSERT_FALSE(panel_->slots[id].enabled) << id;
    ASSERT_TRUE(cleared != enabled);

    panel_->ImageCommand(ID_ADD_IMAGE_TO_LAYOUT, "1700000404-1");
    ASSERT_EQ(view_->Editor().Count(), 1);
    ASSERT_TRUE(shown() == enabled);
    const gfx::Point zone = HoldImageInTheRemoveZone();
    Release(zone.x, zone.y);
    ASSERT_EQ(view_->Editor().Count(), 0);
    for (int id : kButtons) EXPECT_FALSE(panel_->slots[id].enabled) << id;
    EXPECT_TRUE(shown() == cleared) << "the buttons are not drawn as Clear leaves them";
    Shot(*panel_->screenBitmap, "remove-zone-emptied");
    Tick();
    EXPECT_TRUE(shown() == cleared);
}

// The layouts queued (Out_Active.db, then Out.db): for each, the stored names of its images and
// its length.
struct Queued {
    std::vector<std::string> images;
    float lengthMm;
};
std::vector<Queued> QueuedLayouts() {
    std::vector<Queued> out;
    for (QueueDbase* q : {StoreQueues().outActive, StoreQueues().out})
    for (int32_t i = 0; i < q->Count(); ++i) {
        const QueueEntry* e = q->Entry(i);
        Layout layout;
        if (e == nullptr || !layout.Load(std::string(e->Name()).c_str())) {
            out.push_back({{"<unreadable>"}, 0});
            continue;
        }
        Queued one{{}, e->LengthMm()};
        for (const LayoutImage& li : layout.placements)
            one.images.emplace_back(li.storedName, strnlen(li.storedName, sizeof li.storedName));
        out.push_back(one);
    }
    return out;
}

// The RIP's "add to layout then to queue" comes while the operator holds an image in the
// remove zone: the layout queued is the one the operator leaves at the release (the held image
// removed, the RIP's image added), and the editor drawn afterwards shows no trace of the old
// images (the screen pushed for the hold is popped).
TEST_F(WholePanel, AddAndQueueDuringARemoveZoneHoldQueuesTheLayoutAsLeft) {
    Receive("1700000405-1", 200, 30, 30);
    Receive("1700000405-2", 30, 60, 200);
    const LayoutEditor& ed = view_->Editor();
    auto editorPixels = [&] { return Pixels(*panel_->screenBitmap, ed.originX, ed.originY, ed.width, ed.height); };
    view_->Draw();
    const std::vector<uint32_t> empty = editorPixels();
    panel_->ImageCommand(ID_ADD_IMAGE_TO_LAYOUT, "1700000405-1");
    ASSERT_EQ(ed.Count(), 1);
    const gfx::Point zone = HoldImageInTheRemoveZone();
    ASSERT_TRUE(ed.images[0].removeOnDrop);

    panel_->ImageCommand(ID_ADD_IMAGE_AND_PRINT, "1700000405-2");
    Tick();
    EXPECT_EQ(StoreQueues().out->Count() + StoreQueues().outActive->Count(), 0)
        << "a layout was queued while the operator held an image for removal";
    Shot(*panel_->screenBitmap, "remove-zone-held-rip-print-waits");

    Release(zone.x, zone.y);
    const std::vector<Queued> queued = QueuedLayouts();
    ASSERT_EQ(queued.size(), 1u);
    {
        EXPECT_EQ(queued[0].images, std::vector<std::string>{"1700000405-2"});
        EXPECT_NEAR(queued[0].lengthMm, 1800 * 25.4 / 600, 0.5) << "the length of the RIP's image alone";
    }
    EXPECT_EQ(ed.Count(), 0) << "the editor is cleared once the layout is queued";
    EXPECT_FALSE(panel_->TouchOpen());
    // Redraws after the hold (a refresh, a new image added and removed) show the empty editor.
    Tick();
    view_->Draw();
    EXPECT_TRUE(editorPixels() == empty) << "the editor shows what was there before the hold";
    panel_->ImageCommand(ID_ADD_IMAGE_TO_LAYOUT, "1700000405-1");
    ASSERT_EQ(ed.Count(), 1);
    panel_->Command(ID_CLEAR, 0, 0);
    EXPECT_TRUE(editorPixels() == empty) << "the cleared editor shows old images";
    Shot(*panel_->screenBitmap, "remove-zone-after-rip-print");
}

// The remove icon on an image held over the remove zone is drawn whole, also on an image smaller
// than the icon: its part beyond the image is drawn too (not cut down to the image).
TEST_F(WholePanel, TheRemoveIconOnAHeldImageIsDrawnWhole) {
    Receive("1700000409-1", 200, 30, 30);
    panel_->ImageCommand(ID_ADD_IMAGE_TO_LAYOUT, "1700000409-1");
    const LayoutEditor& ed = view_->Editor();
    ASSERT_EQ(ed.Count(), 1);
    view_->Draw();
    const int side = VNlayoutView::kIconSide;
    // The image ends up where the finger carried it: the square is read once it is known.
    const std::vector<uint32_t> empty = Pixels(*panel_->screenBitmap, ed.originX, ed.originY, ed.width, ed.height);
    HoldImageInTheRemoveZone();
    const PlacedImage& e = ed.images[0];
    ASSERT_TRUE(e.removeOnDrop);
    ASSERT_LT(e.w, side);
    ASSERT_LT(e.h, side);
    Shot(*panel_->screenBitmap, "remove-zone-icon");
    const std::vector<uint32_t> held = Pixels(*panel_->screenBitmap, ed.originX, ed.originY, ed.width, ed.height);
    int beyond = 0, drawn = 0;
    for (int y = e.y + ed.vscroll; y < e.y + ed.vscroll + side && y < ed.height - 1; ++y)
        for (int x = e.x; x < e.x + side && x < ed.width; ++x) {
            if (x < e.x + e.w && y < e.y + ed.vscroll + e.h) continue;  // the image itself
            const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(ed.width) + x;
            ++beyond;
            if (held[i] != empty[i]) ++drawn;
        }
    ASSERT_GT(beyond, side * side / 2);
    EXPECT_GT(drawn, beyond / 2) << "the icon is cut down to the image";
}

// A touch ended by code (what a box or a page change does) while the finger holds an image over
// the remove zone and the RIP's "add to layout then to queue" waits: the held image is removed,
// not put back; nothing is queued while the finger stays down, and after the bounded wait the
// RIP's image is queued alone. The finger lifted afterwards queues nothing more.
TEST_F(WholePanel, AHoldEndedByCodeWaitsForTheFingerAtMostTheBound) {
    Receive("1700000408-1", 200, 30, 30);
    Receive("1700000408-2", 30, 60, 200);
    const LayoutEditor& ed = view_->Editor();
    panel_->ImageCommand(ID_ADD_IMAGE_TO_LAYOUT, "1700000408-1");
    ASSERT_EQ(ed.Count(), 1);
    const gfx::Point zone = HoldImageInTheRemoveZone();
    panel_->ImageCommand(ID_ADD_IMAGE_AND_PRINT, "1700000408-2");
    panel_->CancelTouch();
    EXPECT_EQ(ed.Count(), 0) << "the image held for removal was put back";
    Tick();
    EXPECT_TRUE(QueuedLayouts().empty()) << "queued while the finger was still down";
    now += VNpanel::kEndedTouchWaitMs;
    Tick();
    std::vector<Queued> queued = QueuedLayouts();
    ASSERT_EQ(queued.size(), 1u) << "still waiting after the bound";
    EXPECT_EQ(queued[0].images, std::vector<std::string>{"1700000408-2"});
    Release(zone.x, zone.y);
    Tick();
    EXPECT_EQ(QueuedLayouts().size(), 1u);
}

// The screen says while RIP commands wait for a touch to end: the line shows during the hold
// (also through the pushed screen of the remove zone) and is gone once the commands ran, after
// the finger's release and after a touch ended by code once the bounded wait is over.
TEST_F(WholePanel, TheScreenSaysWhileRipCommandsWaitForTheTouch) {
    Receive("1700000410-1", 200, 30, 30);
    Receive("1700000410-2", 30, 60, 200);
    const LayoutEditor& ed = view_->Editor();
    const gfx::Rect box = UI_PAGE_MainPage::WaitNoteBox();
    auto note = [&] { return Pixels(*panel_->screenBitmap, box.x, box.y, box.w, box.h); };
    for (const bool endedByCode : {false, true}) {
        SCOPED_TRACE(endedByCode ? "touch ended by code" : "finger released");
        panel_->ImageCommand(ID_ADD_IMAGE_TO_LAYOUT, "1700000410-1");
        ASSERT_EQ(ed.Count(), 1);
        Tick();
        const std::vector<uint32_t> idle = note();
        const gfx::Point zone = HoldImageInTheRemoveZone();
        panel_->ImageCommand(ID_ADD_IMAGE_AND_PRINT, "1700000410-2");
        Tick();
        ASSERT_EQ(panel_->WaitingImageCommands(), 1u);
        EXPECT_TRUE(note() != idle) << "nothing on the screen says the RIP's job waits";
        Shot(*panel_->screenBitmap, endedByCode ? "rip-waits-ended-by-code" : "rip-waits-for-the-finger");
        if (endedByCode) {
            panel_->CancelTouch();
            Tick();
            EXPECT_TRUE(note() != idle) << "the line went while the finger is still down";
            now += VNpanel::kEndedTouchWaitMs;
            Tick();
            EXPECT_EQ(panel_->WaitingImageCommands(), 0u);
            EXPECT_TRUE(note() == idle) << "the line stays after the bounded wait";
            Release(zone.x, zone.y);
        } else {
            Release(zone.x, zone.y);
            EXPECT_EQ(panel_->WaitingImageCommands(), 0u);
            Tick();
            EXPECT_TRUE(note() == idle) << "the line stays after the release";
        }
        Tick();
        EXPECT_TRUE(note() == idle);
    }
}

// Image properties opened on an image; while the page is up the RIP queues and clears the
// layout and adds a new image in its place. Close writes into nothing: the new image keeps its
// own size, and no properties step is recorded.
VNpanel* g_panel = nullptr;
TEST_F(WholePanel, ImagePropertiesClosedAfterTheRipReplacedTheLayoutLeavesTheNewImageAlone) {
    Receive("1700000406-1", 200, 30, 30);  // 101.6 x 76.2 mm
    Receive("1700000406-2", 30, 60, 200);
    MakeImageWithPreview("1700000406-3", "job tall", 1200, 3000, 30, 160, 60, PreviewFill::Solid);
    made_.push_back("1700000406-3");
    StoreQueues().source->Append(ImageEntry("1700000406-3"), true);
    panel_->ImageCommand(ID_ADD_IMAGE_TO_LAYOUT, "1700000406-1");
    ASSERT_EQ(view_->Editor().Count(), 1);

    g_panel = panel_.get();
    ZRFmodalReadyHook = [](ZRFwnd* window) {
        ++g_pagesShown;
        gui::System::headless()->mouse_up(window->pressX, window->pressY);
        // Meanwhile the RIP: "add to layout then to queue", then "add to layout".
        g_panel->ImageCommand(ID_ADD_IMAGE_AND_PRINT, "1700000406-2");
        g_panel->ImageCommand(ID_ADD_IMAGE_TO_LAYOUT, "1700000406-3");
        if (ZRFwidget* close = window->FindListedWidget(72)) {
            const int x = close->x + close->width / 2, y = close->y + close->height / 2;
            gui::System::headless()->mouse_down(x, y);
            gui::System::headless()->mouse_up(x, y);
        }
    };
    const gfx::Point c = ImageCentre(0);
    Press(c.x, c.y);
    Release(c.x, c.y);
    now += 50;  // a double tap
    gui::System::headless()->mouse_down(c.x, c.y);
    gui::System::pump();
    ZRFmodalReadyHook = nullptr;
    ASSERT_EQ(g_pagesShown, 1) << "Image properties did not open";

    const LayoutEditor& ed = view_->Editor();
    ASSERT_EQ(ed.Count(), 1);
    const PlacedImage& e = ed.images[0];
    ASSERT_EQ(std::string(e.job->storedName), "1700000406-3");
    EXPECT_NEAR(e.repeatWidth, 1200 * 25.4 / 600, 1e-6) << "the old image's repeat was written into the new one";
    EXPECT_NEAR(e.repeatLength, 3000 * 25.4 / 600, 1e-6) << "the old image's repeat was written into the new one";
    const std::vector<Queued> queued = QueuedLayouts();
    ASSERT_EQ(queued.size(), 1u);
}

// Y repeat typed on the keypad of Image properties, in millimetres, metres and inches: the
// keypad's limit is the same length in each unit and takes nothing beyond it; what it takes is
// printed with its true length. A layout longer than a stored layout holds (from the RIP's own
// repeat) is refused with a message, and the editor goes on working.
TEST_F(WholePanel, YRepeatKeypadLimitIsOneLengthInEveryUnitAndLongLayoutsAreRefused) {
    Receive("1700000407-1", 200, 30, 30);
    double layoutUnit = 1;
    ZRFparm unitParm("", 0, 1, 2, &layoutUnit, VN_PARM_LAYOUT_UNIT, "%.0lf");
    struct Case {
        int layoutUnit, repeatUnit;
        const char* typed;
        const char* maxShown;
        bool taken;
        double lengthMm;  // the queued layout's length when taken
    } cases[] = {
        {1, 1, "100000", "Max: 10000.00", false, 0},
        {1, 1, "9999999", "Max: 10000.00", false, 0},
        {1, 1, "10000", "Max: 10000.00", true, 10'000'000},
        {1, 1, "2.5", "Max: 10000.00", true, 2500},
        {1, 0, "10000001", "Max: 10000000", false, 0},
        {1, 0, "10000000", "Max: 10000000", true, 10'000'000},
        {0, 0, "393701", "Max: 393701", false, 0},
        {0, 0, "1000", "Max: 393701", true, 25'400},
    };
    static struct {
        const char* typed;
        std::string maxShown;
        bool valid;
        int keypads;
    } seen;
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.typed) + (k.layoutUnit == 0 ? " in" : k.repeatUnit == 1 ? " m" : " mm"));
        panel_->Command(ID_CLEAR, 0, 0);
        for (int i = StoreQueues().out->Count() - 1; i >= 0; --i) StoreQueues().out->Remove(i, true);
        unitParm.SetValue(k.layoutUnit, false);
        ZRFparm::ById(VN_PARM_REPEAT_UNIT)->SetValue(k.repeatUnit, false);
        panel_->ImageCommand(ID_ADD_IMAGE_TO_LAYOUT, "1700000407-1");
        ASSERT_EQ(view_->Editor().Count(), 1);
        const double before = view_->Editor().images[0].repeatLength;
        seen = {k.typed, "", false, 0};
        g_pagesShown = 0;
        // The page: the keypad of its Y repeat field on the value typed, then Enter, or Esc when
        // Enter is not offered; then the release of the double tap and a tap on Close.
        ZRFmodalReadyHook = [](ZRFwnd* window) {
            if (auto* kb = dynamic_cast<ZRFkeyboard*>(window)) {
                ++seen.keypads;
                seen.maxShown = "Max: " + ZRFkeyboard::LimitText(kb->parameter, kb->parameter->Max());
                kb->Command(ZRF_KEY_CLEAR, 0, 0);
                for (const char* c = seen.typed; *c; ++c) kb->Command(ZRF_KEY_CHAR + *c, 0, 0);
                seen.valid = kb->IsValid();
                if (seen.keypads == 1 && std::string(seen.typed) == "100000")
                    Shot(*kb->screenBitmap, "keypad-y-repeat-metres");
                gui::System::headless()->character(seen.valid ? '\r' : 27);
                return;
            }
            ++g_pagesShown;
            ZRFwidget* field = window->FindListedWidget(VN_PARM_REP_Y);
            ZRFwidget* close = window->FindListedWidget(72);
            if (field == nullptr || close == nullptr) return;
            if (ZRFkeyboard::Run("Y repeat", field->parameter, false) == 1)
                window->Execute(VN_PARM_REP_Y, 0, false);
            gui::System::headless()->mouse_up(window->pressX, window->pressY);
            now += 1000;
            const int x = close->x + close->width / 2, y = close->y + close->height / 2;
            gui::System::headless()->mouse_down(x, y);
            gui::System::headless()->mouse_up(x, y);
        };
        const gfx::Point c = ImageCentre(0);
        Press(c.x, c.y);
        Release(c.x, c.y);
        now += 50;
        gui::System::headless()->mouse_down(c.x, c.y);
        gui::System::pump();
        ZRFmodalReadyHook = nullptr;
        ASSERT_EQ(g_pagesShown, 1);
        ASSERT_EQ(seen.keypads, 1) << "no keypad";
        EXPECT_EQ(seen.maxShown, k.maxShown);
        EXPECT_EQ(seen.valid, k.taken);
        const PlacedImage& e = view_->Editor().images[0];
        EXPECT_GT(e.repeatLengthPx, 0);
        if (!k.taken) {
            EXPECT_DOUBLE_EQ(e.repeatLength, before);
            continue;
        }
        EXPECT_NEAR(e.repeatLength, k.lengthMm, 1e-6 * k.lengthMm);
        panel_->Command(ID_PRINT, 0, 0);
        const std::vector<Queued> queued = QueuedLayouts();
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_NEAR(queued[0].lengthMm, k.lengthMm, 1e-4 * k.lengthMm);
    }

    // The RIP's own repeat, across the media, runs to the end of what 32-bit dots hold; an image nested below it
    // starts beyond: Print is refused with a message, nothing is queued, and the editor works.
    panel_->Command(ID_CLEAR, 0, 0);
    for (int i = StoreQueues().out->Count() - 1; i >= 0; --i) StoreQueues().out->Remove(i, true);
    unitParm.SetValue(1, false);
    MakeImageWithPreview("1700000407-2", "job endless", 42000, 1800, 30, 160, 60, PreviewFill::Solid,
                         INT32_MAX - 100);
    made_.push_back("1700000407-2");
    StoreQueues().source->Append(ImageEntry("1700000407-2"), true);
    static std::vector<std::string> boxes;
    boxes.clear();
    int (*previous)(const char*) = ZRFpanel::InfoBoxHook;
    ZRFpanel::InfoBoxHook = [](const char* text) {
        boxes.emplace_back(text);
        return 0;
    };
    panel_->ImageCommand(ID_ADD_IMAGE_TO_LAYOUT, "1700000407-2");
    panel_->ImageCommand(ID_ADD_IMAGE_TO_LAYOUT, "1700000407-1");
    ASSERT_EQ(view_->Editor().Count(), 2);
    EXPECT_GT(view_->Editor().images[1].y, 0);
    panel_->Command(ID_PRINT, 0, 0);
    EXPECT_EQ(StoreQueues().out->Count(), 0) << "a layout longer than its format holds was queued";
    EXPECT_EQ(boxes, std::vector<std::string>{LayoutEditor::kTooLongText});
    // The editor still works: without the endless image the layout prints.
    panel_->ImageCommand(ID_ADD_IMAGE_AND_PRINT, "1700000407-1");
    EXPECT_EQ(StoreQueues().out->Count(), 0) << "the RIP's print of a layout too long was queued";
    // The RIP's image leaves the refused layout again: the operator's stays as it was, and
    // does not take in every later RIP job.
    EXPECT_EQ(view_->Editor().Count(), 2) << "the RIP's image stayed in a refused layout";
    panel_->Command(ID_CLEAR, 0, 0);
    panel_->ImageCommand(ID_ADD_IMAGE_AND_PRINT, "1700000407-1");
    const std::vector<Queued> queued = QueuedLayouts();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_NEAR(queued[0].lengthMm, 1800 * 25.4 / 600, 0.5);
    EXPECT_EQ(view_->Editor().Count(), 0);
    ZRFpanel::InfoBoxHook = previous;
}

// The web server of the application on a free loopback port, and a thread fetching the remote
// display's frames from it (the copy of the panel's screen) until the end of the scope.
class RemoteFrameReader {
  public:
    explicit RemoteFrameReader(ZRFapp& app) : app_(app) {
        // The remote display asks for a user of level 5 (the account goes into the work folder).
        if (app_.AddUser(1, "dev", "devpw", "devpw", 5) != 0) return;
        app_.StartHttpServer("/varnolt/", 0);
        if (app_.HttpServer == nullptr) return;
        const int port = app_.HttpServer->LocalPort();
        const std::string request = "GET /varnolt/remote?frame=1 HTTP/1.1\r\nHost: localhost\r\n" +
                                    httptest::Basic("dev:devpw") + "\r\n";
        reader_ = std::thread([this, port, request] {
            while (!stop_) {
                // An answer may wait for a long draw on a loaded machine (ThreadSanitizer).
                const int fd = httptest::ConnectLoopback(port);
                if (fd >= 0) httptest::SendAll(fd, request);
                const httptest::Response r = fd >= 0 ? httptest::ReadResponse(fd, 30000) : httptest::Response{};
                if (fd >= 0) httptest::Close(fd);
                if (r.status == 200 && r.Header("content-type") == "image/jpeg") {
                    ++frames;
                } else {
                    ++bad;
                    badStatus = r.status;
                }
            }
        });
    }
    ~RemoteFrameReader() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        if (app_.HttpServer != nullptr) {
            app_.HttpServer->Disconnect();
            delete app_.HttpServer;
            app_.HttpServer = nullptr;
        }
        ZRFhttp::SetAppLink({});
    }
    bool Running() const { return reader_.joinable(); }
    std::atomic<int> frames{0}, bad{0}, badStatus{0};

  private:
    ZRFapp& app_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

// Frames of the remote display are copied on the web server's threads while the layout editor
// draws on the panel's: an image carried into the remove zone (the editor and its rulers drawn,
// the screen pushed, the icon drawn over it) and back (the screen popped), dropped, the grid
// toggled and the main page shown again. Every such draw shares the panel's drawing lock with
// the copy (under ThreadSanitizer a draw outside it is reported against the frame's copy).
TEST_F(WholePanel, RemoteFramesWhileTheLayoutEditorDraws) {
    Receive("1700000410-1", 200, 30, 30);
    Receive("1700000410-2", 30, 60, 200);
    panel_->ImageCommand(ID_ADD_IMAGE_TO_LAYOUT, "1700000410-1");
    panel_->ImageCommand(ID_ADD_IMAGE_TO_LAYOUT, "1700000410-2");
    const LayoutEditor& ed = view_->Editor();
    ASSERT_EQ(ed.Count(), 2);
    RemoteFrameReader reader(*server_);
    ASSERT_TRUE(reader.Running());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; i < 8 || (reader.frames < 5 && std::chrono::steady_clock::now() < end); ++i) {
        HoldImageInTheRemoveZone();
        ASSERT_TRUE(ed.images[0].removeOnDrop);
        const gfx::Point back{ed.originX + 100 + 10 * (i % 8), ed.originY + 100};
        Move(back.x, back.y);
        ASSERT_FALSE(ed.images[0].removeOnDrop);
        Release(back.x, back.y);
        panel_->Command(ID_GRID, 0, 0);
        if (i % 4 == 3) panel_->ShowPage("MainPage");
    }
    EXPECT_GE(reader.frames, 5);
    EXPECT_EQ(reader.bad, 0) << "answered " << reader.badStatus;
    EXPECT_EQ(ed.Count(), 2);
}

}  // namespace
