// The start-up and main pages: the hand-over both ways, the view and filter buttons, the
// texts, the disk bar's segments and the debug strip, and off-screen rebuilds.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "frameworklib/parameters/zrf_parm.h"
#include "frameworklib/ui/zrf_keyboard.h"
#include "operator/layout_pages.h"
#include "operator/queue_load.h"
#include "operator/ui_pages.h"
#include "panel_fixture.h"
#include "printserver/jobstore/job_store_env.h"
#include "printserver/jobstore/queue_dbase.h"
#include "printserver/vn_parm_ids.h"
#include "tests/support/drawn_texts.h"

using namespace ptest;

namespace {

const char* Shown(VNpanel& p) {
    return p.shownCount > 0 && p.shownPages[0] != nullptr ? p.shownPages[0]->name : "";
}

int Count(const std::vector<std::pair<int, int>>& posted, int code) {
    int n = 0;
    for (const auto& p : posted) n += p.first == code;
    return n;
}

class Pages : public PanelTest {
  protected:
    void SetUp() override {
        PanelTest::SetUp();
        for (int id : {VN_PARM_OUTQ_VIEW_MODE, VN_PARM_SOURCEQ_VIEW_MODE})
            parms_.push_back(
                std::make_unique<ZRFparm>("", 0, 0, 2, static_cast<int32_t*>(nullptr), id, "%.0lf"));
    }
    void TearDown() override {
        parms_.clear();
        PanelTest::TearDown();
    }
    std::vector<std::unique_ptr<ZRFparm>> parms_;
};

}  // namespace

TEST_F(Pages, StartupHandsOverAndTakesBackWithTheControllerState) {
    server_->state = 0;
    panel_->ShowPage("StartupPage");
    StoreQueues().outActive->Append(LayoutEntry("1700000700-1", 1), false);
    panel_->RefreshPage(panel_.get(), true);
    EXPECT_STREQ(Shown(*panel_), "StartupPage");
    EXPECT_FALSE(server_->WasPosted(ID_START_PRINT));

    // The print server is up: an entry left in Out_Active.db is started again, then the main page.
    server_->state = 2;
    panel_->RefreshPage(panel_.get(), true);
    EXPECT_STREQ(Shown(*panel_), "MainPage");
    EXPECT_EQ(Count(server_->Posted(), ID_START_PRINT), 1);
    // The main page's texts.
    EXPECT_EQ(panel_->slots[VN_W_INFO_BAR1].GetText(), L"Version 4.5.7");
    EXPECT_EQ(panel_->slots[VN_W_JOBS_FILTER_OUT].GetText(), L"0");

    // The link drops: back to the start-up page; nothing is posted while it waits.
    server_->state = 0;
    panel_->RefreshPage(panel_.get(), true);
    EXPECT_STREQ(Shown(*panel_), "StartupPage");
    panel_->RefreshPage(panel_.get(), true);
    EXPECT_EQ(Count(server_->Posted(), ID_START_PRINT), 1);
}

TEST_F(Pages, OffscreenRebuildsNeitherPostNorSwitch) {
    server_->state = 0;
    panel_->ShowPage("StartupPage");
    StoreQueues().outActive->Append(LayoutEntry("1700000700-2", 1), false);
    server_->state = 2;
    panel_->buildingPages = true;  // the framework rebuilding hidden pages for the web clients
    StartupPage().Update(true);
    EXPECT_FALSE(server_->WasPosted(ID_START_PRINT));
    panel_->buildingPages = false;
    EXPECT_STREQ(Shown(*panel_), "StartupPage");
}

TEST_F(Pages, ViewButtonsCycleAndFiltersHighlightTheirQueue) {
    server_->state = 2;
    panel_->ShowPage("MainPage");
    ASSERT_STREQ(Shown(*panel_), "MainPage");
    std::vector<int> modes;
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(MainPage().Command(VN_W_JOBS_VIEW, false));
        modes.push_back(static_cast<int>(ZRFparm::ById(VN_PARM_OUTQ_VIEW_MODE)->Value()));
    }
    EXPECT_EQ(modes, (std::vector<int>{1, 2, 0}));
    EXPECT_STREQ(panel_->slots[VN_W_JOBS_VIEW].GetIconName(), "ListTypeIcon1");
    EXPECT_EQ(Count(server_->Posted(), ID_OUTQ_VIEW_CHANGED), 3);
    EXPECT_TRUE(MainPage().Command(VN_W_SOURCE_VIEW, false));
    EXPECT_EQ(ZRFparm::ById(VN_PARM_SOURCEQ_VIEW_MODE)->Value(), 1);
    EXPECT_EQ(Count(server_->Posted(), ID_SOURCEQ_VIEW_CHANGED), 1);

    EXPECT_TRUE(MainPage().Command(VN_W_JOBS_FILTER_ARCHIVE, false));
    EXPECT_EQ(out_.Shown(), VNshownQueue::Archive);
    for (int id = VN_W_JOBS_FILTER_OUT; id <= VN_W_JOBS_FILTER_TRASH; ++id)
        EXPECT_EQ(panel_->slots[id].lit != 0, id == VN_W_JOBS_FILTER_ARCHIVE) << id;
    EXPECT_TRUE(MainPage().Command(VN_W_SOURCEQ_FILTER_TRASH, false));
    EXPECT_EQ(src_.Shown(), VNshownQueue::Trash);
    EXPECT_FALSE(MainPage().Command(ID_PRINT, false));  // passed on to the panel
}

TEST(DiskBar, SegmentsAreShareOfTheWholeDiskAndStayInTheBar) {
    struct Case {
        float mb[3];
        float total;
        int want[3];
    };
    const Case cases[] = {
        {{0, 0, 0}, 1000, {0, 0, 0}},
        {{250, 100, 50}, 1000, {100, 40, 20}},
        {{10, 10, 10}, 0, {0, 0, 0}},           // no disk figures yet
        {{900, 900, 900}, 1000, {360, 40, 0}},  // never past the bar
    };
    for (const Case& c : cases) {
        int w[3];
        UI_PAGE_MainPage::DiskSegments(c.mb, c.total, w);
        EXPECT_EQ(w[0], c.want[0]);
        EXPECT_EQ(w[1], c.want[1]);
        EXPECT_EQ(w[2], c.want[2]);
    }
}

TEST_F(Pages, DebugStripIsTintedWhileTheSourceDumpIsOn) {
    server_->state = 2;
    panel_->ShowPage("MainPage");
    auto pixel = [&] { return panel_->screenBitmap->pixel(760, 1040); };
    const uint32_t off = pixel();
    JobStoreEnv::SetDumpSource(true);
    MainPage().Update(true);
    EXPECT_NE(pixel(), off);
    JobStoreEnv::SetDumpSource(false);
    MainPage().Update(true);
    EXPECT_EQ(pixel(), off);
}

TEST_F(Pages, EveryMainPageTextFitsItsWidget) {
    server_->state = 2;
    panel_->ShowPage("MainPage");
    MainPage().Update(false);
    int checked = 0;
    for (const ZRFwidget* w : panel_->widgets) {
        if (!w->visible || w->font == nullptr || w->mainLine[0] == 0) continue;
        ++checked;
        EXPECT_TRUE(w->TextFits()) << w->name << " (" << w->width << " x " << w->height << ")";
    }
    EXPECT_GE(checked, 6);  // the four captions, the version and the clock at least
    EXPECT_EQ(panel_->slots[VN_W_INFO_BAR1].font, panel_->slots[VN_W_INFO_BAR2].font);
}

// A stored media width (1200 mm) wider than the controller's media (1000 mm): the settings page
// says the width in use inside the Layout frame, its text whole and clear of every other text
// and of the next frame.
TEST_F(Pages, TheMediaWidthInUseIsSaidInsideTheLayoutFrame) {
    FloatingPageParameters parameters;
    parameters.mediaWidth = 1200;
    server_->info.mediaWidth = 1000;
    uitest::DrawnTexts drawn;
    RegisterLayoutPages();
    ZRFpage* page = ZRFpage::Find("Settings");
    ASSERT_NE(page, nullptr);
    {
        ZRFfloatpage floating(page);
        // A text frame's outline as the framework draws it around its row's cells.
        auto frame = [&](const std::string& caption) {
            for (const ZRFwidgetDef* r = page->rows; r != nullptr && r->text != nullptr; ++r) {
                if ((r->flags & UI_KIND_MASK) != UI_KIND_TEXT || caption != r->text) continue;
                int x = 0, y = 0, w = 0, h = 0;
                floating.GridToPixels(r->x, r->y, &x, &y);
                floating.GridToSize(r->width, r->height, &w, &h);
                return platform::gfx::Rect{x - 13, y - 13, w + 26, h + 24};
            }
            ADD_FAILURE() << caption << " not on the page";
            return platform::gfx::Rect{};
        };
        platform::gfx::DrawnText line;
        for (const auto& d : drawn.Lines())
            if (d.text == "In use: 1000 mm") line = d;
        ASSERT_FALSE(line.text.empty()) << drawn.All();
        EXPECT_TRUE(line.whole);
        const platform::gfx::Rect layout = frame("<Layout>"), inside = line.ink.intersect(layout);
        EXPECT_TRUE(inside.x == line.ink.x && inside.y == line.ink.y && inside.w == line.ink.w &&
                    inside.h == line.ink.h)
            << "ink " << line.ink.x << "," << line.ink.y << " " << line.ink.w << "x" << line.ink.h
            << ", frame " << layout.x << "," << layout.y << " " << layout.w << "x" << layout.h;
        EXPECT_TRUE(line.ink.intersect(frame("<Auto nesting>")).empty());
        for (const auto& d : drawn.Lines())
            if (d.text != line.text && !d.ink.empty())
                EXPECT_TRUE(line.ink.intersect(d.ink).empty()) << "over \"" << d.text << "\"";
    }
    panel_->Present(0, 0, 0, 0);
    server_->info.mediaWidth = 0;
}

// Every text the pages draw shows whole, or shortened with an ellipsis: judged on the glyphs'
// ink as drawn, against the box and clip each text was drawn in.
TEST_F(Pages, EveryTextOfTheMainAndFloatingPagesShowsWhole) {
    FloatingPageParameters parameters;
    uitest::DrawnTexts drawn;
    server_->state = 2;
    panel_->ShowPage("MainPage");
    MainPage().Update(false);
    EXPECT_EQ(drawn.Cut(*panel_->screenBitmap), "") << "main page";
    // The disk legend's names are translated: no raw key shows.
    const std::string main = drawn.All();
    EXPECT_NE(main.find("Recent (0)"), std::string::npos) << main;
    EXPECT_NE(main.find("Trashcan (0)"), std::string::npos) << main;
    EXPECT_EQ(main.find('<'), std::string::npos) << main;

    RegisterLayoutPages();
    for (const char* name : {"Settings", "ImageProperties"}) {
        drawn.Clear();
        ZRFpage* page = ZRFpage::Find(name);
        ASSERT_NE(page, nullptr) << name;
        {
            ZRFfloatpage floating(page);
            EXPECT_EQ(drawn.Cut(*floating.screenBitmap), "") << name;
            const std::string all = drawn.All();
            EXPECT_EQ(all.find('<'), std::string::npos) << name << ": " << all;
        }
        panel_->Present(0, 0, 0, 0);
    }
}
