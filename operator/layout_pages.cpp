/*
 * Builds the layout editor's two floating pages from fixed widget tables, and keeps the
 * image-properties arithmetic in ImagePropertiesForm, which needs no window. Open fills the form
 * from the editor and the selected image. Changed recomputes the fields that depend on the one the
 * operator edited. Apply writes the result back into the image and reports whether anything
 * differs. On the image page, Describe opens the form for the view's PropertiesIndex and copies it
 * into the parameters. Every field command reads the parameters back, runs Changed and writes them
 * out again. Close finds the image by its job, applies the form and pushes one undo step. The
 * settings page only lays out its rows and keeps the media-in-use line current.
 */
#include "operator/layout_pages.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "frameworklib/app/zrf_app.h"
#include "frameworklib/log/zrf_log.h"
#include "frameworklib/parameters/zrf_parm.h"
#include "frameworklib/ui/zrf_panel.h"
#include "operator/layout_view.h"
#include "operator/outq_print.h"
#include "operator/undo_stack.h"
#include "operator/vn_panel.h"
#include "printserver/jobstore/image_job.h"
#include "printserver/vn_parm_ids.h"

namespace {

// Flag words of the two pages' widgets.
constexpr uint32_t kTitle = 0x120;   // big font, centred
constexpr uint32_t kFrame = 0x1418;  // medium font, text frame
constexpr uint32_t kLabel = 0xd8;    // medium font, left
constexpr uint32_t kNumber = 0x978;  // input, right
constexpr uint32_t kUnit = 0x8c0;    // input, left
constexpr uint32_t kChoice = 0x940;  // input, right
constexpr uint32_t kButton = 0x518;  // medium font, centred button

// Widget id of the Close button in both tables. Both pages' Command treats this id as closing the
// page.
constexpr int kClose = 72;
constexpr int kMediaInUse = 85;  // the settings page's line under the media width, in its frame

// One widget of a page table, passed straight to AddWidgets: its id (0 for frames, which take no
// commands), its name, its position and size, its flag word and its text.
struct Row {
    int id;
    const char* name;
    double x, y, w, h;
    uint32_t flags;
    const char* text;
};

// Widgets are added in table order. Rows 80 and 81 share one place, and Shown makes only one of
// them visible.
constexpr Row kImageRows[] = {
    {82, "ID_TEXT1", 0, 0, 5.8, 1.0, kTitle, "Image properties"},
    {0, "", 0.5, 1.3, 4.8, 2.5, kFrame, "Repeat"},
    {92, "ID_TEXT11", 0.6, 1.5, 1.4, 0.5, kLabel, "X"},
    {60, "ID_IMAGE_PROP_REP_X", 0.5, 2.0, 1.4, 0.5, kNumber, "X repeat"},
    {93, "ID_TEXT12", 2.1, 1.5, 1.4, 0.5, kLabel, "Y"},
    {61, "ID_IMAGE_PROP_REP_Y", 2.0, 2.0, 1.4, 0.5, kNumber, "Y repeat"},
    {80, "ID_REPEAT_UNIT", 3.5, 2.0, 1.6, 0.5, kUnit, "<Unit>"},
    {81, "ID_REPEAT_UNIT_IMPERIAL", 3.5, 2.0, 1.6, 0.5, kUnit, "<Unit>"},
    {64, "ID_IMAGE_PROP_REP_X_N", 0.5, 3.0, 1.4, 0.5, kNumber, "Tiling X"},
    {65, "ID_IMAGE_PROP_REP_Y_N", 2.0, 3.0, 1.4, 0.5, kNumber, "Tiling Y"},
    {84, "ID_TEXT3", 3.5, 3.0, 1.4, 0.5, kLabel, "Tiles"},
    {0, "", 0.5, 4.6, 4.8, 2.5, kFrame, "Step"},
    {94, "ID_TEXT13", 0.6, 4.7, 1.4, 0.5, kLabel, "X"},
    {62, "ID_IMAGE_PROP_STEP_X", 0.5, 5.2, 1.4, 0.5, kNumber, "Step X"},
    {95, "ID_TEXT14", 2.1, 4.7, 1.4, 0.5, kLabel, "Y"},
    {63, "ID_IMAGE_PROP_STEP_Y", 2.0, 5.2, 1.4, 0.5, kNumber, "Step Y"},
    {88, "ID_TEXT7", 3.5, 5.2, 1.4, 0.5, kLabel, "Pixels"},
    {66, "ID_IMAGE_PROP_STEP_X_N", 0.5, 6.2, 1.4, 0.5, kChoice, ""},
    {67, "ID_IMAGE_PROP_STEP_Y_N", 2.0, 6.2, 1.4, 0.5, kChoice, ""},
    {89, "ID_TEXT8", 3.5, 6.2, 1.4, 0.5, kLabel, "Fraction"},
    {kClose, "ID_CLOSEWINDOW", 3.7, 7.7, 1.5, 0.75, kButton, "Close"},
};

// The settings page's rows. Update fills the kMediaInUse label's text afterwards.
constexpr Row kSettingsRows[] = {
    {82, "ID_TEXT1", 0, 0, 4.0, 1.0, kTitle, "<Settings>"},
    {0, "", 0.5, 1.5, 3.0, 1.5, kFrame, "<Layout>"},
    {74, "ID_PRINTING_WIDTH", 0.5, 1.5, 1.5, 1.0, kChoice, "<Media width>"},
    {98, "ID_XXX1", 2.0, 1.5, 1.5, 1.0, kChoice, "<Unit>"},
    {kMediaInUse, "ID_TEXT4", 0.5, 2.5, 3.0, 0.5, kLabel, ""},
    {0, "", 0.5, 4.0, 3.0, 1.0, kFrame, "<Auto nesting>"},
    {78, "ID_NEST_X", 0.5, 4.0, 1.5, 1.0, kChoice, "<X Spacing (mm)>"},
    {79, "ID_NEST_Y", 2.0, 4.0, 1.5, 1.0, kChoice, "<Y Spacing (mm)>"},
    {0, "", 0.5, 6.0, 3.0, 1.0, kFrame, "<Repeat unit>"},
    {80, "ID_REPEAT_UNIT", 0.5, 6.0, 3.0, 1.0, kChoice, "<Unit>"},
    {kClose, "ID_CLOSEWINDOW", 2.0, 7.5, 1.5, 0.75, kButton, "Close"},
};

// Returns nullptr when the id has no valid parameter, so every helper below can skip missing
// parameters.
ZRFparm* Parm(int id) {
    ZRFparm* p = ZRFparm::ById(id);
    return ZRFparm::IsValid(p) ? p : nullptr;
}

// A missing parameter reads as 0.
double Value(int id) {
    const ZRFparm* p = Parm(id);
    return p != nullptr ? p->Value() : 0;
}

// Writes only when the parameter exists. A missing one is skipped without a message.
void Set(int id, double v) {
    if (ZRFparm* p = Parm(id)) p->SetValue(v, false);
}

// Registered on the first call only, through a function-local static. Later calls return the same
// channel.
int LogChannel() {
    static const int channel = ZRFlog::Instance()->RegisterChannel("Varnolt");
    return channel;
}

// Does nothing while theApp is null.
void NotifyWeb() {
    if (theApp != nullptr) theApp->NotifyWebEvent(2);
}

// Redraws the editor, source and output views together, and only when the panel exists.
void RedrawViews() {
    if (VNpanel* panel = TheVNpanel()) {
        panel->Editor().Draw();
        panel->SourceView().Draw();
        panel->OutputView().Draw();
    }
}

// The repeat fields show hundredths when the repeat unit is metres, else whole units.
void SetRepeatFormats() {
    // For example, repeat unit 1 gives "%.2f", so 1.5 shows as "1.50". Any other value gives
    // "%.0f", so 254.4 shows as "254".
    const char* format = Value(VN_PARM_REPEAT_UNIT) == 1 ? "%.2f" : "%.0f";
    for (int id : {VN_PARM_REP_X, VN_PARM_REP_Y})
        if (ZRFparm* p = Parm(id)) p->SetFormat(format);
}

// Fields side by side show their values in one size.
void GroupPairs(ZRFpage& page, std::initializer_list<std::pair<int, int>> pairs) {
    // Each pair gets its own group number, counting from 1 in the order given. A widget the page
    // lacks is skipped, and its number is still used up.
    int group = 0;
    for (const auto& [a, b] : pairs) {
        ++group;
        for (int id : {a, b})
            if (ZRFwidget* w = page.FindWidget(id)) w->fitGroup = group;
    }
}

// Where the entry `placed` stands now in the editor; -1 when it is gone. An entry is its image
// object: every placement opens its own, and the page's copy keeps it alive, so it cannot be
// mistaken for a new one made at the same address.
int PlaceOf(const LayoutEditor& editor, const PlacedImage& placed) {
    // An entry without a job matches nothing, so it reads as gone.
    if (!placed.job) return -1;
    // Linear search that compares job pointers, not positions. An image that moved to another
    // place is still found.
    for (int i = 0; i < editor.Count(); ++i)
        if (editor.images[static_cast<std::size_t>(i)].job == placed.job) return i;
    return -1;
}

void EndWindow(ZRFpage& page) {
    // Ends the modal loop only when the page runs in its own window, not when it is drawn inside
    // thePanel.
    if (page.window != nullptr && page.window != thePanel) page.window->end_modal(0);
}

}  // namespace

// ---- the arithmetic ----

double ImagePropertiesForm::Unit(int layoutUnit, int repeatUnit) {
    // Millimetres per repeat unit. Layout unit 0 (inch) gives 25.4 whatever the repeat unit.
    // Otherwise repeat unit 1 (metres) gives 1000, and any other gives 1 (mm).
    if (layoutUnit == 0) return 25.4;
    return repeatUnit == 1 ? 1000.0 : 1.0;
}

// Integer division, truncating. With 1200 dots: step 400 gives 1200/400-1 = 2, step 600 gives 1,
// step 1200 gives 0, and step 100 gives 11, clamped to kMaxFraction 8. Step 0 returns 0 before
// dividing.
int ImagePropertiesForm::Fraction(int32_t dots, int32_t step) {
    if (step == 0) return 0;
    return std::clamp(dots / step - 1, 0, kMaxFraction);
}

void ImagePropertiesForm::Open(const LayoutEditor& editor, const PlacedImage& e) {
    // u must be set first, because the repeat fields below are divided by it.
    u = Unit(editor.unit, editor.repeatUnit);
    metres = editor.unit != 0 && editor.repeatUnit == 1;
    scale = editor.scale;
    editorWidth = editor.width;
    imageX = e.x;
    // At least 1 pixel, so the tile counts here and in Changed never divide by zero.
    widthPx = std::max(1, e.w);
    heightPx = std::max(1, e.h);
    widthMm = e.WidthMm();
    lengthMm = e.LengthMm();
    widthDots = e.job ? e.job->header.width : 0;
    heightDots = e.job ? e.job->header.height : 0;
    // The entry holds repeats in mm and the form holds them in the repeat unit. For example, 1250
    // mm with u 1000 shows as 1.25.
    repeatX = e.repeatWidth / u;
    // Room right of the image, in pixels times scale (mm per pixel, as ApplyMediaWidth sets it).
    // For example, width 1000, x 200 and scale 1.6 give 1280 mm, which is 1.28 with u 1000.
    repeatXMax = (editorWidth - imageX) * scale / u;
    // Repeat in mm, over scale, gives pixels; over the image width it gives tiles. For example,
    // 480 mm / 1.6 = 300 px, and 300 / 100 px = 3 tiles.
    tilesX = e.repeatWidth / scale / widthPx;
    repeatY = e.repeatLength / u;
    tilesY = e.repeatLength / scale / heightPx;
    stepX = e.stepX;
    stepY = e.stepY;
    fractionX = Fraction(widthDots, stepX);
    fractionY = Fraction(heightDots, stepY);
}

// Only the field named by id is taken as new. The others are derived from it, so callers must load
// the operator's values before this runs.
void ImagePropertiesForm::Changed(int id, int choice) {
    switch (id) {
        case VN_PARM_REP_X:
            // Repeat converted to mm, then pixels, then tiles of the image's pixel width.
            tilesX = repeatX * u / scale / widthPx;
            break;
        case VN_PARM_REP_Y:
            tilesY = repeatY * u / scale / heightPx;
            break;
        case VN_PARM_REP_X_N: {
            // Tiles become whole millimetres, capped at the room right of the image. For example,
            // 2.5 tiles of 101.6 mm give 254 mm; with room 320 mm it stays 254, which is 0.254 m.
            double mm = std::trunc(tilesX * widthMm);
            const double limit = std::trunc((editorWidth - imageX) * scale);
            if (mm > limit) mm = limit;
            repeatX = mm / u;
            break;
        }
        case VN_PARM_REP_Y_N:
            // The Y repeat has no room limit, only the editor's longest repeat.
            repeatY = std::min(tilesY * lengthMm, LayoutEditor::kMaxRepeatMm) / u;
            break;
        case VN_PARM_STEP_X:
            // Only one axis is stepped at a time: a nonzero X step clears the Y step. A zero step
            // leaves the other axis alone and keeps the old fraction.
            if (stepX != 0) {
                stepY = 0;
                fractionY = 0;
                fractionX = Fraction(widthDots, stepX);
            }
            break;
        case VN_PARM_STEP_Y:
            if (stepY != 0) {
                stepX = 0;
                fractionX = 0;
                fractionY = Fraction(heightDots, stepY);
            }
            break;
        case VN_PARM_STEP_X_N:
            // A chosen fraction sets the step as the inverse of Fraction. For example, 1200 dots
            // with fraction 2 gives a step of 400. Fraction 0 removes the step.
            fractionX = std::clamp(choice, 0, kMaxFraction);
            if (fractionX == 0) {
                stepX = 0;
            } else {
                if (stepY != 0) {
                    stepY = 0;
                    fractionY = 0;
                }
                stepX = widthDots / (fractionX + 1);
            }
            break;
        case VN_PARM_STEP_Y_N:
            // The same as the X fraction, with the axes swapped.
            fractionY = std::clamp(choice, 0, kMaxFraction);
            if (fractionY == 0) {
                stepY = 0;
            } else {
                if (stepX != 0) {
                    stepX = 0;
                    fractionX = 0;
                }
                stepY = heightDots / (fractionY + 1);
            }
            break;
        case VN_PARM_REPEAT_UNIT: {
            // A switch between mm and m rescales the shown repeats so the length stays the same,
            // for example 1.25 m becomes 1250 mm. The tile counts need no change. repeatXMax is
            // recomputed in the new unit.
            const bool toMetres = choice == 1;
            if (u == 25.4 || toMetres == metres) break;  // inch layouts have no metric unit
            const double factor = toMetres ? 0.001 : 1000;
            repeatX *= factor;
            repeatY *= factor;
            metres = toMetres;
            u = toMetres ? 1000.0 : 1.0;
            repeatXMax = (editorWidth - imageX) * scale / u;
            break;
        }
        default:
            break;
    }
}

bool ImagePropertiesForm::Apply(PlacedImage& e) const {
    // The repeat is a length the editor and a stored layout hold, whatever the page was given.
    auto length = [](double mm) { return mm == mm ? std::clamp(mm, 0.0, LayoutEditor::kMaxRepeatMm) : 0.0; };
    // The new values are built in a copy, so e is only written when something changed.
    PlacedImage n = e;
    n.repeatWidth = length(repeatX * u);
    n.repeatLength = length(repeatY * u);
    n.stepX = stepX;
    n.stepY = stepY;
    // A repeat of 0 falls back to the image's own pixel size. Any other repeat is its pixel length
    // at the current scale, at least 1.
    n.repeatWidthPx = n.repeatWidth == 0 ? e.w : std::max(1, LayoutEditor::Px(n.repeatWidth / scale));
    n.repeatLengthPx = n.repeatLength == 0 ? e.h : std::max(1, LayoutEditor::Px(n.repeatLength / scale));
    // The repeat went through a divide and a multiply by the unit: a hair's difference is none.
    auto same = [](double a, double b) { return std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(b)); };
    // Repeats are compared with a relative tolerance. For a 1000 mm repeat, differences up to 1e-6
    // mm count as equal.
    const bool changed = !same(n.repeatWidth, e.repeatWidth) || !same(n.repeatLength, e.repeatLength) ||
                         n.stepX != e.stepX || n.stepY != e.stepY || n.repeatWidthPx != e.repeatWidthPx ||
                         n.repeatLengthPx != e.repeatLengthPx;
    if (changed) e = n;
    return changed;
}

// ---- the image-properties page ----

UI_PAGE_ImageProperties::UI_PAGE_ImageProperties() {
    // Size of the floating window.
    floatWidth = 6.2;
    floatHeight = 9.0;
}

void UI_PAGE_ImageProperties::ToParameters() {
    // The formats are set before the values, so the text read back below uses them.
    SetRepeatFormats();
    Set(VN_PARM_REP_X, form.repeatX);
    if (ZRFparm* p = Parm(VN_PARM_REP_X)) {
        p->SetMin(0);
        // An image past the editor's width gives a negative room, shown as a maximum of 0.
        p->SetMax(std::max(0.0, form.repeatXMax));
    }
    Set(VN_PARM_REP_Y, form.repeatY);
    if (ZRFparm* p = Parm(VN_PARM_REP_Y)) {
        // The limit is a length: in metres or inches it is the same length converted.
        p->SetMin(0);
        p->SetMax(LayoutEditor::kMaxRepeatMm / form.u);
    }
    Set(VN_PARM_REP_X_N, form.tilesX);
    if (ZRFparm* p = Parm(VN_PARM_REP_X_N)) {
        p->SetMin(0);
        // Integer division. For example, a 1000 px editor with a 300 px image allows up to 3 + 1 =
        // 4 tiles.
        p->SetMax(form.editorWidth / form.widthPx + 1);
    }
    Set(VN_PARM_REP_Y_N, form.tilesY);
    Set(VN_PARM_STEP_X, form.stepX);
    Set(VN_PARM_STEP_Y, form.stepY);
    Set(VN_PARM_STEP_X_N, form.fractionX);
    Set(VN_PARM_STEP_Y_N, form.fractionY);
    // A field draws the text it keeps, not its parameter's: shown ones take the values just set.
    if (window == nullptr) return;
    // Each shown field gets its parameter's text, cut to the widget's buffer by snprintf.
    for (int id : {VN_PARM_REP_X, VN_PARM_REP_Y, VN_PARM_REP_X_N, VN_PARM_REP_Y_N, VN_PARM_STEP_X,
                   VN_PARM_STEP_Y, VN_PARM_STEP_X_N, VN_PARM_STEP_Y_N, VN_PARM_REPEAT_UNIT})
        if (ZRFwidget* w = window->FindListedWidget(id); w != nullptr && w->parameter != nullptr)
            std::snprintf(w->valueText, sizeof w->valueText, "%s", w->parameter->Text(true).c_str());
}

// Reads back only what the operator can edit. The unit, scale and image sizes stay as Open set
// them. Steps and fractions are truncated to integers, and missing parameters read as 0.
void UI_PAGE_ImageProperties::FromParameters() {
    form.repeatX = Value(VN_PARM_REP_X);
    form.repeatY = Value(VN_PARM_REP_Y);
    form.tilesX = Value(VN_PARM_REP_X_N);
    form.tilesY = Value(VN_PARM_REP_Y_N);
    form.stepX = static_cast<int32_t>(Value(VN_PARM_STEP_X));
    form.stepY = static_cast<int32_t>(Value(VN_PARM_STEP_Y));
    form.fractionX = static_cast<int>(Value(VN_PARM_STEP_X_N));
    form.fractionY = static_cast<int>(Value(VN_PARM_STEP_Y_N));
}

void UI_PAGE_ImageProperties::Describe(ZRFpage*, bool offscreen) {
    // index is reset on every describe. An offscreen describe leaves before as it was and opens no
    // form.
    FreeWidgets();
    index = -1;
    if (!offscreen) before = PlacedImage{};
    VNlayoutView* view = VNlayoutView::Instance();
    if (!offscreen && view != nullptr) {
        const LayoutEditor& ed = view->Editor();
        const int i = view->PropertiesIndex();
        // A properties index out of range leaves the page with no image.
        if (i >= 0 && i < ed.Count()) {
            index = i;
            before = ed.images[static_cast<std::size_t>(i)];
            form.Open(ed, before);
            ToParameters();
        }
    }
    // With no image, only the formats are set. The parameters keep whatever values they held.
    if (index < 0) SetRepeatFormats();
    for (const Row& r : kImageRows)
        AddWidgets(1, 0, 0, r.x, r.y, r.w, r.h, nullptr, r.flags, r.id, r.name, r.text, nullptr);
    EndTable();
}

void UI_PAGE_ImageProperties::Shown() {
    // One of the two repeat-unit widgets shows: the metric one unless the layout is in inches.
    const bool inch = form.u == 25.4;
    if (ZRFwidget* w = FindWidget(VN_PARM_REPEAT_UNIT)) w->visible = !inch;
    if (ZRFwidget* w = FindWidget(VN_PARM_REPEAT_UNIT_IMPERIAL)) w->visible = inch;
    // The pairs are X and Y of repeat, tiling, step and fraction, one group each.
    GroupPairs(*this, {{VN_PARM_REP_X, VN_PARM_REP_Y},
                       {VN_PARM_REP_X_N, VN_PARM_REP_Y_N},
                       {VN_PARM_STEP_X, VN_PARM_STEP_Y},
                       {VN_PARM_STEP_X_N, VN_PARM_STEP_Y_N}});
}

bool UI_PAGE_ImageProperties::Command(int id, bool async) {
    switch (id) {
        case VN_PARM_REP_X:
        case VN_PARM_REP_Y:
        case VN_PARM_REP_X_N:
        case VN_PARM_REP_Y_N:
        case VN_PARM_STEP_X:
        case VN_PARM_STEP_Y:
        case VN_PARM_STEP_X_N:
        case VN_PARM_STEP_Y_N:
        case VN_PARM_REPEAT_UNIT: {
            // The edited value must reach the form before Changed derives the other fields from
            // it.
            FromParameters();
            ZRFlog* log = ZRFlog::Instance();
            if (id == VN_PARM_REP_X) log->Print(LogChannel(), "X repeat changed to %.3f", form.repeatX);
            if (id == VN_PARM_REP_Y) log->Print(LogChannel(), "Y repeat changed to %.3f", form.repeatY);
            if (id == VN_PARM_REP_X_N)
                log->Print(LogChannel(), "X N repeat changed to %d", static_cast<int>(form.tilesX));
            if (id == VN_PARM_REP_Y_N)
                log->Print(LogChannel(), "Y N repeat changed to %d", static_cast<int>(form.tilesY));
            // Both branches read the field's own value, truncated. It serves as the fraction index
            // for the fraction fields and as the new unit for the repeat-unit field.
            const int choice = id == VN_PARM_REPEAT_UNIT ? static_cast<int>(Value(VN_PARM_REPEAT_UNIT))
                                                         : static_cast<int>(Value(id));
            form.Changed(id, choice);
            // The repeat unit is also stored in the editor, so later opens and ReadBoundSettings
            // see the same unit.
            if (VNlayoutView* view = VNlayoutView::Instance(); view && id == VN_PARM_REPEAT_UNIT)
                view->Editor().repeatUnit = static_cast<uint8_t>(choice);
            // The derived values go back to the parameters and the shown texts before the window
            // redraws.
            ToParameters();
            if (window != nullptr) window->RedrawWidgets();
            NotifyWeb();
            return true;
        }
        case kClose: {
            // The page writes into the image it was opened for, found by the image itself (not
            // by its place, which another image may hold once the RIP replaced the layout
            // while the page was open), or into nothing when that image is gone.
            VNlayoutView* view = VNlayoutView::Instance();
            const int at = view != nullptr ? PlaceOf(view->Editor(), before) : -1;
            if (at >= 0) {
                FromParameters();
                PlacedImage& e = view->Editor().images[static_cast<std::size_t>(at)];
                // Undo is recorded only when Apply reports a change. The step holds the image's
                // place and its state when the page opened.
                if (form.Apply(e))
                    view->Editor().Undo().Push(std::make_unique<UndoAction_ImageProperties>(at, before));
            } else if (index >= 0) {
                ZRFlog::Instance()->Print(LogChannel(), "Image properties: the image is no longer in the layout");
            }
            index = -1;
            before = PlacedImage{};  // the image is not held open by the closed page
            EndWindow(*this);
            RedrawViews();
            NotifyWeb();
            return true;
        }
        default:
            return DefaultCommand(id, async);
    }
}

// ---- the settings page ----

UI_PAGE_Settings::UI_PAGE_Settings() {
    // Narrower than the image page; the same height.
    floatWidth = 4.3;
    floatHeight = 9.0;
}

// The settings page has no per-image state, so the offscreen flag makes no difference.
void UI_PAGE_Settings::Describe(ZRFpage*, bool) {
    FreeWidgets();
    for (const Row& r : kSettingsRows)
        AddWidgets(1, 0, 0, r.x, r.y, r.w, r.h, nullptr, r.flags, r.id, r.name, r.text, nullptr);
    EndTable();
}

void UI_PAGE_Settings::Shown() {
    // The unit field beside the media width is shown but cannot be used.
    if (ZRFwidget* w = FindWidget(VN_PARM_XXX1)) w->Enable(false);
    GroupPairs(*this, {{VN_PARM_MEDIA_WIDTH, VN_PARM_XXX1}, {VN_PARM_NEST_X, VN_PARM_NEST_Y}});
    // Fills the media-in-use line as soon as the page shows.
    Update(false);
}

// The media width stored is what the field shows; the width in use (never wider than the
// controller's media) is said under it whenever the two differ.
void UI_PAGE_Settings::Update(bool) {
    ZRFwidget* line = FindWidget(kMediaInUse);
    if (line == nullptr) return;
    // Rounded to whole mm, so 609.6 counts as 610.
    const int stored = static_cast<int>(std::lround(Value(VN_PARM_MEDIA_WIDTH)));
    const int inUse = OutQ_MediaWidthMm();
    char text[96] = "";
    // For example, stored 1600 and in use 1300 gives "In use: 1300 mm". Equal widths, or a width
    // of 0 or less, give an empty line.
    if (inUse > 0 && inUse != stored) std::snprintf(text, sizeof text, "In use: %d mm", inUse);
    // An unchanged text is not set again.
    if (std::string_view(line->GetLabel()) == text) return;
    line->SetText(text, true);
}

bool UI_PAGE_Settings::Command(int id, bool async) {
    // Every id except Close goes to the framework's handling.
    if (id != kClose) return DefaultCommand(id, async);
    EndWindow(*this);
    RedrawViews();
    NotifyWeb();
    return true;
}

UI_PAGE_ImageProperties& ImagePropertiesPage() {
    // One page object for the whole run, made on first call. Registration hands out its address.
    static UI_PAGE_ImageProperties page;
    return page;
}

UI_PAGE_Settings& SettingsPage() {
    static UI_PAGE_Settings page;
    return page;
}

void RegisterLayoutPages() {
    // Each name is registered only if no page has it yet, so repeated calls add nothing.
    if (ZRFpage::Find("ImageProperties") == nullptr)
        ZRFpage::Register(&ImagePropertiesPage(), "ImageProperties");
    if (ZRFpage::Find("Settings") == nullptr) ZRFpage::Register(&SettingsPage(), "Settings");
}
