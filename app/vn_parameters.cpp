// The print server's and the operator interface's parameters. Named ones ("Settings.") are
// stored in their group file; unnamed ones are run-time values reached by their ID.
#include <memory>

#include "app/vn_app.h"
#include "frameworklib/parameters/zrf_parm.h"
#include "operator/vn_panel.h"

namespace {

// Each label list ends in nullptr, so a reader can find its length by scanning to the end.
const char* const kUnitLabels[] = {"<inch>", "cm", "mm", nullptr};
const char* const kRepeatUnitLabels[] = {"<Millimetres>", "<Meters>", nullptr};
const char* const kImperialLabels[] = {"<Inches>", nullptr};
const char* const kStepLabels[] = {"0", "1/2", "1/3", "1/4", "1/5", "1/6", "1/7", "1/8", "<Other>", nullptr};

// Formats for showing values: whole numbers with no decimals, and reals with three.
constexpr const char* kNumber = "%.0lf";
constexpr const char* kDouble = "%.3lf";

// These return typed null pointers. The pointer's type picks the ZRFparm constructor overload,
// which a bare nullptr could not do among the int32_t*, uint8_t* and double* forms.
int32_t* NoInt() {
    return nullptr;
}
uint8_t* NoByte() {
    return nullptr;
}
double* NoDouble() {
    return nullptr;
}

}  // namespace

void VNapp::CreateParameters() {
    // Without a panel, the lists the panel would supply are replaced by built-in fallback lists.
    const char* const* modeLabels = panel ? panel->printModeList : kEmptyLabels;
    const char* const* directionLabels = panel ? panel->directionList : kEmptyLabels;
    const char* const* profileLabels = panel ? panel->profileList : kProfileLabels;

    // Each parameter is owned by parms_ and is added in the order written here.
    auto add = [this](std::unique_ptr<ZRFparm> p) { parms_.push_back(std::move(p)); };
    using P = ZRFparm;
    // A text parameter shown with "%s"; it has no range and no label list.
    add(std::make_unique<P>("", "", VN_PARM_LAYOUT_NAME, "%s", nullptr));
    add(std::make_unique<P>("", 1, 1, 5000, NoInt(), VN_PARM_COPIES, kNumber));
    add(std::make_unique<P>("Settings.OutQ.ViewMode", 0, 0, 2, NoInt(), VN_PARM_OUTQ_VIEW_MODE, kNumber));
    add(std::make_unique<P>("Settings.SourceQ.ViewMode", 0, 0, 2, NoInt(), VN_PARM_SOURCEQ_VIEW_MODE,
                            kNumber));
    // These list parameters get their choices from the labels and take 0 for each number before
    // the pointer.
    add(std::make_unique<P>("", 0, 0, 0, NoByte(), VN_PARM_PROFILE, profileLabels, kNumber));
    add(std::make_unique<P>("", 0, 0, 0, NoByte(), VN_PARM_PRINT_MODE, modeLabels, kNumber));
    add(std::make_unique<P>("", 0, 0, 0, NoByte(), VN_PARM_PRINT_DIR, directionLabels, kNumber));
    add(std::make_unique<P>("Settings.Layout.Grid", 0, 0, 1, NoByte(), VN_PARM_LAYOUT_GRID, nullptr,
                            kNumber));
    // Starts at 0, below its minimum: no width known yet; the boot thread fills it in.
    add(std::make_unique<P>("Settings.Layout.MediaWidth", 10, 0, 1800, NoInt(), VN_PARM_MEDIA_WIDTH,
                            kNumber));
    // The range takes every label, so "mm" is kept over a restart.
    add(std::make_unique<P>("Settings.Layout.Unit", 0, 1, 2, NoByte(), VN_PARM_LAYOUT_UNIT, kUnitLabels,
                            kNumber));
    add(std::make_unique<P>("Settings.Layout.Lock", 0, 1, 1, NoByte(), VN_PARM_LAYOUT_LOCK, nullptr,
                            kNumber));
    add(std::make_unique<P>("Settings.Nesting.Xspacing", 0, 10, 3200, NoInt(), VN_PARM_NEST_X, kNumber));
    add(std::make_unique<P>("Settings.Nesting.Yspacing", 0, 10, 3200, NoInt(), VN_PARM_NEST_Y, kNumber));
    add(std::make_unique<P>("Settings.Layout.RepeatUnit", 0, 0, 1, NoByte(), VN_PARM_REPEAT_UNIT,
                            kRepeatUnitLabels, kNumber));
    add(std::make_unique<P>("", 0, 0, 0, NoByte(), VN_PARM_REPEAT_UNIT_IMPERIAL, kImperialLabels, kNumber));
    // These three are tied to VNapp members by address and take 0 in the ID place, not a VN_PARM_
    // ID.
    add(std::make_unique<P>("Settings.Printing.MemoryCheck", 0, 0, 1, &memoryCheck, 0, nullptr, kNumber));
    add(std::make_unique<P>("Settings.Printing.ImagePreload", -1, 256, 1024, &imagePreload, 0, kNumber));
    add(std::make_unique<P>("Settings.Printing.SkipOriginCommand", 0, 1, 1, &skipOrigin, 0, nullptr,
                            kNumber));
    // The repeat distances hold reals, so they pass a double pointer and use the three-decimal
    // format.
    add(std::make_unique<P>("", 0, 0, 3200, NoDouble(), VN_PARM_REP_X, kDouble));
    add(std::make_unique<P>("", 0, 0, 10000000, NoDouble(), VN_PARM_REP_Y, kDouble));
    add(std::make_unique<P>("", 0, 0, 10000, NoInt(), VN_PARM_STEP_X, kNumber));
    add(std::make_unique<P>("", 0, 0, 10000, NoInt(), VN_PARM_STEP_Y, kNumber));
    add(std::make_unique<P>("", 0, 0, 100, NoInt(), VN_PARM_REP_X_N, kNumber));
    add(std::make_unique<P>("", 0, 0, 10000000, NoInt(), VN_PARM_REP_Y_N, kNumber));
    // Both step parameters choose from the same fraction labels, which end in an entry of their
    // own after "1/8".
    add(std::make_unique<P>("", 0, 0, 0, NoByte(), VN_PARM_STEP_X_N, kStepLabels, kNumber));
    add(std::make_unique<P>("", 0, 0, 0, NoByte(), VN_PARM_STEP_Y_N, kStepLabels, kNumber));
    add(std::make_unique<P>("", "", VN_PARM_XXX1, "%s", nullptr));
}
