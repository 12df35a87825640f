// What the panel shows after it changes: the editor's picture of a new image, the debug strip
// switched off, and the image-properties fields after a value they follow changed.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frameworklib/parameters/zrf_parm.h"
#include "frameworklib/ui/zrf_keyboard.h"
#include "operator/layout_pages.h"
#include "operator/layout_view.h"
#include "operator/ui_pages.h"
#include "panel_fixture.h"
#include "printserver/jobstore/image_job.h"
#include "printserver/jobstore/job_store_env.h"
#include "printserver/panel_command.h"
#include "printserver/print_mode.h"
#include "printserver/vn_parm_ids.h"

namespace ptest {
namespace {

namespace gfx = platform::gfx;

std::vector<uint32_t> Pixels(const gfx::Bitmap& b, const gfx::Rect& r) {
    std::vector<uint32_t> px;
    for (int y = r.y; y < r.y + r.h; ++y)
        for (int x = r.x; x < r.x + r.w; ++x) px.push_back(b.pixel(x, y));
    return px;
}

// The panel's own layout editor with print mode 'A'; the image files go with the test.
class EditorPanel : public PanelTest {
  protected:
    void SetUp() override {
        PanelTest::SetUp();
        PrintMode a;
        a.letter = 'A';
        std::snprintf(a.name, sizeof a.name, "A 600");
        a.xResolution = a.yResolution = 600;
        a.dotsPerPixel = 2;
        SetCurrentPrintModes({a});
        panel_->AttachViews(&out_, &src_, nullptr);
        panel_->SetMainTouchAreas();
        view_ = panel_->LayoutView();
        ASSERT_NE(view_, nullptr);
    }
    void TearDown() override {
        for (const std::string& n : made_) DeleteImageFiles(n.c_str());
        SetCurrentPrintModes({});
        PanelTest::TearDown();
    }
    void Make(const std::string& name, int32_t w, int32_t h, uint8_t r, uint8_t g, uint8_t b) {
        MakeImageWithPreview(name, "job " + name, w, h, r, g, b, PreviewFill::Solid);
        made_.push_back(name);
    }
    VNlayoutView* view_ = nullptr;
    std::vector<std::string> made_;
};

// Counts the pixels of image 0's tile in the editor that are near a colour.
int Near(const VNlayoutView& view, const gfx::Bitmap& screen, int r, int g, int b) {
    const LayoutEditor& ed = const_cast<VNlayoutView&>(view).Editor();
    const PlacedImage& e = ed.images[0];
    int n = 0;
    for (int y = ed.originY + e.y + 2; y < ed.originY + e.y + e.h - 2; ++y)
        for (int x = ed.originX + e.x + 2; x < ed.originX + e.x + e.w - 2; ++x) {
            const uint32_t p = screen.pixel(x, y);
            const int pr = (p >> 16) & 255, pg = (p >> 8) & 255, pb = p & 255;
            n += std::abs(pr - r) < 40 && std::abs(pg - g) < 40 && std::abs(pb - b) < 40;
        }
    return n;
}

// An image added after Clear shows its own picture, not the one of the image it replaced.
TEST_F(EditorPanel, ImageAddedAfterClearShowsItsOwnPicture) {
    Make("1700000200-1", 3000, 3000, 200, 30, 30);
    Make("1700000200-2", 3000, 3000, 30, 60, 200);
    panel_->ImageCommand(ID_ADD_IMAGE_TO_LAYOUT, "1700000200-1");
    ASSERT_EQ(view_->Editor().Count(), 1);
    view_->Draw();
    EXPECT_GT(Near(*view_, *panel_->screenBitmap, 200, 30, 30), 100);
    view_->Clear();
    panel_->ImageCommand(ID_ADD_IMAGE_TO_LAYOUT, "1700000200-2");
    ASSERT_EQ(view_->Editor().Count(), 1);
    view_->Draw();
    EXPECT_GT(Near(*view_, *panel_->screenBitmap, 30, 60, 200), 100);
    EXPECT_EQ(Near(*view_, *panel_->screenBitmap, 200, 30, 30), 0) << "the first image's picture";
}

// The media width keypad in the ruler's corner: "Def" keeps the width (its default, 0, lies
// below the minimum the controller's width brought), and a setting of 0 (none) makes the
// editor take the controller's width, never a built-in one.
TEST_F(EditorPanel, MediaWidthIsTheControllersWhenTheSettingHasNone) {
    int32_t width = 600;
    ZRFparm media("", 500, 0, 600, &width, VN_PARM_MEDIA_WIDTH, "%.0lf");
    media.SetValue(600);
    server_->info.mediaWidth = 600;
    static int key;
    VNlayoutView::MediaWidthKeyboardHook = [](VNlayoutView*) {
        ZRFkeyboard kb("Media width", ZRFparm::ById(VN_PARM_MEDIA_WIDTH), false);
        kb.Command(key, 0, 0);
        kb.Command(key == ZRF_KEY_ESC ? ZRF_KEY_ESC : ZRF_KEY_ENTER, 0, 0);
        return true;
    };
    struct Unhook {
        ~Unhook() { VNlayoutView::MediaWidthKeyboardHook = nullptr; }
    } unhook;
    const LayoutEditor& ed = view_->Editor();
    auto tapMediaWidth = [&](int k) {
        key = k;
        Press(ed.originX + ed.width - 20, ed.originY - 20);
        Release(ed.originX + ed.width - 20, ed.originY - 20);
    };
    tapMediaWidth(ZRF_KEY_DEFAULT);
    EXPECT_EQ(width, 600);
    EXPECT_NEAR(ed.MediaWidthMm(), 600, 1e-6);
    media.SetValue(0);
    tapMediaWidth(ZRF_KEY_ESC);
    EXPECT_NEAR(ed.MediaWidthMm(), 600, 1e-6);
}

// The debug strip lies over part of the Settings button: switched off, the button is back.
TEST_F(PanelTest, DebugStripOffRestoresTheButtonsUnderIt) {
    server_->state = 2;
    panel_->ShowPage("MainPage");
    MainPage().Update(false);
    const gfx::Rect strip{UI_PAGE_MainPage::kDebugX, UI_PAGE_MainPage::kDebugY, UI_PAGE_MainPage::kDebugW,
                          UI_PAGE_MainPage::kDebugH};
    const ZRFwidget& gear = panel_->slots[ID_SETTINGS];
    ASSERT_TRUE(gear.visible);
    ASSERT_LT(gear.x, strip.x + strip.w);  // the case this is about
    const std::vector<uint32_t> before = Pixels(*panel_->screenBitmap, strip);
    JobStoreEnv::SetDumpSource(true);
    MainPage().Update(true);
    EXPECT_FALSE(Pixels(*panel_->screenBitmap, strip) == before);
    JobStoreEnv::SetDumpSource(false);
    MainPage().Update(true);
    EXPECT_TRUE(Pixels(*panel_->screenBitmap, strip) == before);
}

// The image-properties fields show the values the page sets while it is open.
TEST_F(EditorPanel, ImagePropertiesFieldsFollowTheValuesSet) {
    static const char* const kRepeatUnits[] = {"<Millimetres>", "<Meters>", nullptr};
    static const char* const kInches[] = {"<Inches>", nullptr};
    static const char* const kSteps[] = {"0",   "1/2", "1/3", "1/4",     "1/5",
                                         "1/6", "1/7", "1/8", "<Other>", nullptr};
    std::vector<std::unique_ptr<ZRFparm>> parms;
    auto number = [&](int id, double max, const char* format) {
        parms.push_back(std::make_unique<ZRFparm>("", 0, 0, max, static_cast<double*>(nullptr), id, format));
    };
    number(VN_PARM_REP_X, 3200, "%.3lf");
    number(VN_PARM_REP_Y, 10000000, "%.3lf");
    for (int id : {VN_PARM_STEP_X, VN_PARM_STEP_Y, VN_PARM_REP_X_N, VN_PARM_REP_Y_N})
        parms.push_back(
            std::make_unique<ZRFparm>("", 0, 0, 10000000, static_cast<int32_t*>(nullptr), id, "%.0lf"));
    for (int id : {VN_PARM_STEP_X_N, VN_PARM_STEP_Y_N})
        parms.push_back(
            std::make_unique<ZRFparm>("", 0, 0, 0, static_cast<uint8_t*>(nullptr), id, kSteps, "%.0lf"));
    parms.push_back(std::make_unique<ZRFparm>("", 0, 0, 1, static_cast<uint8_t*>(nullptr),
                                              VN_PARM_REPEAT_UNIT, kRepeatUnits, "%.0lf"));
    parms.push_back(std::make_unique<ZRFparm>("", 0, 0, 0, static_cast<uint8_t*>(nullptr),
                                              VN_PARM_REPEAT_UNIT_IMPERIAL, kInches, "%.0lf"));

    Make("1700000201-1", 2400, 1200, 200, 30, 30);  // 101.6 x 50.8 mm
    panel_->ImageCommand(ID_ADD_IMAGE_TO_LAYOUT, "1700000201-1");
    ASSERT_EQ(view_->Editor().Count(), 1);
    view_->Editor().unit = 2;  // millimetres
    view_->Editor().repeatUnit = 0;
    view_->SetPropertiesIndex(0);
    UI_PAGE_ImageProperties& page = ImagePropertiesPage();
    ZRFfloatpage f(&page);
    ZRFwidget* repeatX = f.FindListedWidget(VN_PARM_REP_X);
    ASSERT_NE(repeatX, nullptr);
    const gfx::Rect field{repeatX->x, repeatX->y, repeatX->width, repeatX->height};
    std::vector<uint32_t> shown = Pixels(*f.screenBitmap, field);
    // The repeat fields show whole millimetres, or metres with two decimals.
    struct Step {
        int id;
        double value;
        const char* repeatX;
    } steps[] = {
        {VN_PARM_REP_X_N, 3, "304"}, {VN_PARM_REPEAT_UNIT, 1, "0.30"}, {VN_PARM_REPEAT_UNIT, 0, "304"}};
    for (const Step& s : steps) {
        ZRFparm::ById(s.id)->SetValue(s.value, false);
        page.Command(s.id, false);
        for (int id : {VN_PARM_REP_X, VN_PARM_REP_Y, VN_PARM_REP_X_N}) {
            const ZRFwidget* w = f.FindListedWidget(id);
            ASSERT_NE(w, nullptr);
            EXPECT_EQ(std::string(w->valueText), ZRFparm::ById(id)->Text(true)) << s.id << " field " << id;
        }
        const std::vector<uint32_t> now = Pixels(*f.screenBitmap, field);
        EXPECT_FALSE(now == shown) << "X repeat not redrawn after " << s.id;
        shown = now;
        EXPECT_EQ(ZRFparm::ById(VN_PARM_REP_X)->Text(true), s.repeatX) << s.id;
    }
}

}  // namespace
}  // namespace ptest
