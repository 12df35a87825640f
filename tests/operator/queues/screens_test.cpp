// The screens an operator meets, drawn headless with the Default skin and saved as PNG into
// <build>/artefacts for a person to look at: start-up, main page, the editor after Clear and a
// second image, Settings, Image properties, the keyboard after Shift and Caps lock, a keypad
// with long limits, and both lists with rows in their three sizes. On every one, each drawn
// text shows whole (or ends with an ellipsis), judged on the glyphs as drawn against the box and
// clip they were drawn in; like texts side by side or down a column show in one size.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <span>
#include <string>

#include "frameworklib/ui/zrf_keyboard.h"
#include "operator/layout_pages.h"
#include "operator/ui_pages.h"
#include "platform/gfx/image_io.h"
#include "printserver/jobstore/image_job.h"
#include "printserver/panel_command.h"
#include "printserver/print_mode.h"
#include "queue_fixture.h"
#include "tests/support/drawn_texts.h"

using namespace ptest;
using namespace qtest;
namespace fs = std::filesystem;

namespace {

void Shot(const platform::gfx::Bitmap& screen, const std::string& name) {
    const fs::path dir = fs::path(VARNOLT_BINARY_DIR) / "artefacts";
    fs::create_directories(dir);
    EXPECT_TRUE(platform::gfx::save_png(screen, (dir / (name + ".png")).string())) << name;
}

class Screens : public Queues {
  protected:
    void SetUp() override {
        Queues::SetUp();
        PrintMode a;
        a.letter = 'A';
        // A name without the letter part's ':' and a long one: the rows' tightest case.
        std::snprintf(a.name, sizeof a.name, "Standard 600 x 1200 high quality");
        a.xResolution = a.yResolution = 600;
        a.dotsPerPixel = 2;
        a.direction = 1;
        SetCurrentPrintModes({a});
    }
    void TearDown() override {
        for (const char* n : kImages) DeleteImageFiles(n);
        SetCurrentPrintModes({});
        Queues::TearDown();
    }
    static constexpr const char* kImages[] = {"1700000300-1", "1700000300-2", "1700000300-3"};
};

// The rows of the output queue and of the printed list, in each of the three sizes, show the
// mode, its letter, the time, the size and the copies whole (no ellipsis, no glyph cut) for
// values as they come: the simulated controller's mode names with and without a letter part,
// sizes up to 4 digits wide and 5 long, 12 of 12 copies, a print of hours.
TEST_F(Screens, ListRowsShowTheirModeAndSizeWholeInEverySize) {
    struct Value {
        const char* mode;
        uint8_t direction;
        float width, length;
        uint16_t copies;
        uint32_t seconds;
    };
    const Value values[] = {
        {"Standard 600x600", 0, 1000, 500, 3, 42},
        {"Standard 600x600", 2, 9999, 99999, 12, 45296},
        {"B: High quality 1200x1200", 1, 1600, 12500, 12, 9000},
    };
    const JobQueues& q = StoreQueues();
    uitest::DrawnTexts drawn;
    for (VNshownQueue shown : {VNshownQueue::Current, VNshownQueue::Printed}) {
        QueueDbase* queue = shown == VNshownQueue::Current ? q.out : q.outPrinted;
        queue->Clear(false);
        int n = 0;
        for (const Value& v : values) {
            QueueEntry e = LayoutEntry("1700000500-" + std::to_string(n), 1);
            PrintMode m;
            m.letter = v.mode[0] == 'B' ? 'B' : 'A';
            std::snprintf(m.name, sizeof m.name, "%s", v.mode);
            m.direction = v.direction;
            e.SetMode(m);
            e.SetWidthMm(v.width);
            e.SetLengthMm(v.length);
            e.SetCopies(v.copies);
            e.SetCopiesPrinted(v.copies);
            e.SetTime(1767225600);
            e.SetTimeEnd(1767225600 + v.seconds);
            queue->Insert(e, n++, false);  // as filed: its own times
        }
        OutQ_View()->Show(shown);
        for (int mode = 0; mode < 3; ++mode) {
            SetMode(mode, 0);
            OutQ_Reset();
            drawn.Clear();
            OutQ_Draw();
            const platform::gfx::Bitmap& screen = *panel_->screenBitmap;
            const platform::gfx::Rect list{OutQ.listRect[0], OutQ.listRect[1], OutQ.listRect[2],
                                           OutQ.listRect[3]};
            const std::string where = std::string(shown == VNshownQueue::Current ? "out" : "printed") +
                                      " list, row size " + std::to_string(mode);
            std::string texts;
            for (const auto& d : drawn.Lines()) {
                if (d.target != &screen || d.ink.intersect(list).empty()) continue;
                texts += d.text + "|";
                EXPECT_FALSE(d.text.size() >= 3 && d.text.compare(d.text.size() - 3, 3, "...") == 0)
                    << where << ": \"" << d.text << "\" is cut";
            }
            EXPECT_EQ(drawn.Cut(screen), "") << where;
            if (mode < 2) {
                EXPECT_NE(texts.find("Size: 9999 x 99999 mm"), std::string::npos) << where << ": " << texts;
            }
            if (mode == 1 && shown == VNshownQueue::Printed) {
                EXPECT_NE(texts.find("Copies: 12/12"), std::string::npos) << where << ": " << texts;
            }
        }
        queue->Clear(false);
    }
    OutQ_View()->Show(VNshownQueue::Current);
    SetMode(0, 0);
}

TEST_F(Screens, EveryScreenSavedWithItsTextsWhole) {
    uitest::DrawnTexts drawn;
    // The sizes of the lines drawn on `screen` right of `left` that hold `part`.
    auto sizes = [&](const platform::gfx::Bitmap& screen, const std::string& part, int left) {
        std::set<int> found;
        for (const auto& d : drawn.Lines())
            if (d.target == &screen && d.ink.x >= left && d.text.find(part) != std::string::npos)
                found.insert(d.size);
        return found;
    };
    // The last drawing of a text on `screen`.
    auto last = [&](const platform::gfx::Bitmap& screen, const std::string& text) {
        platform::gfx::DrawnText found;
        for (const auto& d : drawn.Lines())
            if (d.target == &screen && d.text == text) found = d;
        EXPECT_FALSE(found.text.empty()) << "\"" << text << "\" not drawn";
        return found;
    };
    auto check = [&](const std::string& name, const platform::gfx::Bitmap& screen) {
        Shot(screen, name);
        EXPECT_EQ(drawn.Cut(screen), "") << name;
        drawn.Clear();
    };

    server_->state = 0;
    panel_->ShowPage("StartupPage");
    check("startup", *panel_->screenBitmap);

    // Images in the source list, layouts in the output queue (one paused, one skipped), one
    // printed and one in the active card.
    const JobQueues& q = StoreQueues();
    const auto longName = [](const char* n) {
        return std::string("job ") + n + " with a long name from the RIP";
    };
    MakeImageWithPreview(kImages[0], longName(kImages[0]), 6000, 3000, 200, 30, 30);
    MakeImageWithPreview(kImages[1], longName(kImages[1]), 3000, 6000, 30, 120, 200);
    MakeImageWithPreview(kImages[2], longName(kImages[2]), 30000, 300000, 30, 160, 60);  // 1.27 x 12.7 m
    // Date lines of different lengths down the source list: copies on one, a long size on another.
    for (const char* n : kImages) {
        QueueEntry e = ImageEntry(n);
        JobHeader h = e.Header();
        if (n == kImages[1]) h.copies = 1200;
        if (n == kImages[2]) h.width = h.height = 2400000;
        e.SetHeader(h);
        q.source->Append(e, false);
    }
    q.source->Save(-1);
    Fill(q.out, {"1700000301-1", "1700000301-2", "1700000301-3"});
    {
        std::lock_guard<QueueDbase> lock(*q.out);
        q.out->Entry(1)->SetState(2);
        q.out->Entry(2)->SetState(3);
    }
    Fill(q.outActive, {"1700000301-4"});
    server_->state = 2;
    panel_->ShowPage("MainPage");
    MainPage().Update(false);
    OutQ_Reset();
    SourceQ_Reset();
    check("main", *panel_->screenBitmap);

    for (int mode = 0; mode < 3; ++mode) {
        SetMode(mode, mode);
        OutQ_Reset();
        SourceQ_Reset();
        OutQ_Draw();
        SourceQ_Draw();
        const int sourceLeft = panel_->areas[VN_AREA_SOURCEQ][0];
        EXPECT_LE(sizes(*panel_->screenBitmap, "Size:", sourceLeft).size(), 1u)
            << "source dates, mode " << mode;
        check("lists-mode" + std::to_string(mode), *panel_->screenBitmap);
    }
    // Printed rows without an end time show no empty "()" for the print time.
    Fill(q.outPrinted, {"1700000301-5"}, 5);
    OutQ_View()->Show(VNshownQueue::Printed);
    SetMode(1, 1);
    OutQ_Reset();
    drawn.Clear();
    OutQ_Draw();
    EXPECT_EQ(drawn.All().find("()"), std::string::npos) << drawn.All();
    check("printed-mode1", *panel_->screenBitmap);
    // A print that never started (filed with start time 0) shows neither a time nor a duration,
    // in either row size that has them.
    q.outPrinted->Clear(false);
    Fill(q.outPrinted, {"1700000301-6"}, 7);
    {
        std::lock_guard<QueueDbase> lock(*q.outPrinted);
        q.outPrinted->Entry(0)->SetTime(0);
        q.outPrinted->Entry(0)->SetTimeEnd(1767225600);
    }
    for (int mode = 0; mode < 2; ++mode) {
        SetMode(mode, mode);
        OutQ_Reset();
        drawn.Clear();
        OutQ_Draw();
        const std::string texts = drawn.All();
        EXPECT_EQ(texts.find("00/00/00"), std::string::npos) << texts;
        EXPECT_EQ(texts.find(" ("), std::string::npos) << texts;
        EXPECT_NE(texts.find("|Size: "), std::string::npos) << "the size opens the line: " << texts;
        check("printed-never-started-mode" + std::to_string(mode), *panel_->screenBitmap);
    }
    OutQ_View()->Show(VNshownQueue::Current);
    SetMode(0, 0);

    // The editor: one image, Clear, then another.
    panel_->AttachViews(OutQ_View(), SourceQ_View(), nullptr);
    panel_->ShowPage("MainPage");
    panel_->ImageCommand(ID_ADD_IMAGE_TO_LAYOUT, kImages[0]);
    panel_->Command(ID_CLEAR, 0, 0);
    panel_->ImageCommand(ID_ADD_IMAGE_TO_LAYOUT, kImages[1]);
    panel_->ImageCommand(ID_ADD_IMAGE_TO_LAYOUT, kImages[2]);
    drawn.Clear();
    panel_->RefreshPage(panel_.get(), false);
    check("editor", *panel_->screenBitmap);

    // The floating pages with the program's parameters.
    // Repeats of very different lengths: the pair still shows in one size.
    FloatingPageParameters parameters;
    parameters.repeat[0] = 50.8;
    parameters.repeat[1] = 9876543.2;
    RegisterLayoutPages();
    for (const char* name : {"Settings", "ImageProperties"}) {
        {
            ZRFfloatpage floating(ZRFpage::Find(name));
            if (std::string(name) == "ImageProperties")
                EXPECT_EQ(last(*floating.screenBitmap, "51").size,
                          last(*floating.screenBitmap, "9876543").size);
            check(name, *floating.screenBitmap);
        }
        panel_->Present(0, 0, 0, 0);
        drawn.Clear();
    }

    // The keyboard of the layout name after Shift, then Caps lock.
    char text[64] = "Layout 12";
    ZRFparm name("Layout name", "Layout 12", text, 0);
    {
        ZRFkeyboard kb("<Layout>", &name, false);
        kb.Command(ZRF_KEY_SHIFT_LEFT, 0, 0);
        kb.Command(ZRF_KEY_CAPS, 0, 0);
        check("keyboard", *kb.screenBitmap);
        name.CancelEdit();
    }

    // A keypad with long limits and a long value: the limits whole, the value right of them.
    double yRepeat = 0;
    ZRFparm repeat("Y repeat", 0, 0, 10000000, &yRepeat, 0, "%.3lf");
    {
        ZRFkeyboard kb("Y repeat", &repeat, false);
        for (char c : std::string("2000000")) kb.Command(ZRF_KEY_CHAR + c, 0, 0);
        const auto value = last(*kb.screenBitmap, "2000000.000");
        for (const char* limit : {"Max: 10000000.000", "Min: 0.000"})
            EXPECT_TRUE(value.ink.intersect(last(*kb.screenBitmap, limit).ink).empty()) << limit;
        check("keypad", *kb.screenBitmap);
        repeat.CancelEdit();
    }
}

}  // namespace
