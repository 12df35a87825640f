// The print-mode and direction choice lists against the controller's table, interleaved
// tables and a table replaced by a reconnect included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frameworklib/parameters/zrf_parm.h"
#include "panel_fixture.h"
#include "printserver/jobstore/image_job.h"
#include "printserver/print_mode.h"
#include "printserver/vn_parm_ids.h"

using namespace ptest;

namespace {

PrintMode Mode(char letter, const char* name, uint8_t direction = 1) {
    PrintMode m;
    m.letter = letter;
    std::memcpy(m.name, name, std::min(std::strlen(name), sizeof m.name));
    m.xResolution = m.yResolution = 600;
    m.direction = direction;
    return m;
}

std::vector<std::string> Labels(const char* const* list) {
    std::vector<std::string> out;
    for (int i = 0; list[i] != nullptr; ++i) out.emplace_back(list[i]);
    return out;
}

// The parameters the lists write, as the application makes them.
class Lists : public PanelTest {
  protected:
    void SetUp() override {
        PanelTest::SetUp();
        parms_.push_back(std::make_unique<ZRFparm>("", 0, 0, 0, static_cast<uint8_t*>(nullptr),
                                                   VN_PARM_PRINT_MODE, panel_->printModeList, "%.0lf"));
        parms_.push_back(std::make_unique<ZRFparm>("", 0, 0, 0, static_cast<uint8_t*>(nullptr),
                                                   VN_PARM_PRINT_DIR, panel_->directionList, "%.0lf"));
    }
    void TearDown() override {
        SetCurrentPrintModes({});
        parms_.clear();
        PanelTest::TearDown();
    }
    static int Value(int id) { return static_cast<int>(ZRFparm::ById(id)->Value()); }
    static void Set(int id, int v) { ZRFparm::ById(id)->SetValue(v, false); }
    std::vector<std::unique_ptr<ZRFparm>> parms_;
};

}  // namespace

TEST_F(Lists, InterleavedTableSelectsTheChosenRecord) {
    SetCurrentPrintModes({Mode('A', "A fast"), Mode('B', "B only"), Mode('A', "A fine", 2), Mode('C', "C")});
    editor_.images = 1;
    panel_->layoutLetter = 'A';
    panel_->BuildPrintModeList(nullptr, nullptr);
    EXPECT_EQ(Labels(panel_->printModeList), (std::vector<std::string>{"A fast", "A fine"}));
    EXPECT_EQ(panel_->firstMatchingMode, 0);
    EXPECT_EQ(panel_->PrintModeTableIndex(0), 0);
    EXPECT_EQ(panel_->PrintModeTableIndex(1), 2);
    EXPECT_EQ(panel_->PrintModeTableIndex(2), -1);

    // The second "A" position is the third record, not "B only" (first match + position).
    Set(VN_PARM_PRINT_MODE, 1);
    PrintMode chosen;
    ASSERT_TRUE(panel_->ChosenPrintMode(&chosen));
    EXPECT_EQ(chosen.Name(), "A fine");
    // Its smart bidi shows as a third direction.
    panel_->BuildDirectionList(nullptr);
    EXPECT_EQ(Labels(panel_->directionList), (std::vector<std::string>{"Uni", "Bidi", "SmartBidi"}));

    // A mode without smart bidi: two choices, and a direction of 2 comes down to 1.
    Set(VN_PARM_PRINT_MODE, 0);
    Set(VN_PARM_PRINT_DIR, 2);
    panel_->BuildDirectionList(nullptr);
    EXPECT_EQ(Labels(panel_->directionList), (std::vector<std::string>{"Uni", "Bidi"}));
    EXPECT_EQ(Value(VN_PARM_PRINT_DIR), 1);
}

TEST_F(Lists, JobNameSelectsAndEmptyCasesClearTheLists) {
    SetCurrentPrintModes({Mode('B', "B1"), Mode('A', "A1"), Mode('A', "A2"), Mode('A', "A3")});
    editor_.images = 1;
    panel_->layoutLetter = 'A';
    ImageJob job("1700000300-1");
    job.printMode = Mode('A', "A3");
    job.header.direction = 1;
    panel_->BuildPrintModeList(&job, nullptr);
    EXPECT_EQ(Value(VN_PARM_PRINT_MODE), 2);
    EXPECT_EQ(panel_->firstMatchingMode, 1);
    EXPECT_EQ(Value(VN_PARM_PRINT_DIR), 1);

    // No record of the layout's letter: an empty list, no first match.
    panel_->layoutLetter = 'Z';
    panel_->BuildPrintModeList(nullptr, nullptr);
    EXPECT_EQ(Labels(panel_->printModeList), (std::vector<std::string>{""}));
    EXPECT_EQ(panel_->firstMatchingMode, -1);
    EXPECT_FALSE(panel_->ChosenPrintMode(nullptr));

    // No image in the layout: both lists empty, both parameters 0.
    editor_.images = 0;
    panel_->layoutLetter = 'A';
    panel_->BuildPrintModeList(nullptr, nullptr);
    EXPECT_EQ(Labels(panel_->printModeList), (std::vector<std::string>{""}));
    EXPECT_EQ(Labels(panel_->directionList), (std::vector<std::string>{""}));
    EXPECT_EQ(Value(VN_PARM_PRINT_MODE), 0);
    EXPECT_EQ(Value(VN_PARM_PRINT_DIR), 0);
}

TEST_F(Lists, LabelsOutliveAReplacedTableAndNamesAreBounded) {
    // A name of all 39 bytes has no terminator in the record.
    const std::string longName(kPrintModeNameSize, 'n');
    PrintModeList table{Mode('A', "first")};
    PrintMode full = Mode('A', "");
    std::memcpy(full.name, longName.data(), kPrintModeNameSize);
    table.push_back(full);
    SetCurrentPrintModes(table);
    editor_.images = 1;
    panel_->layoutLetter = 'A';
    panel_->BuildPrintModeList(nullptr, nullptr);
    // A reconnect replaces the table; the list keeps its own copies.
    SetCurrentPrintModes({Mode('B', "other")});
    EXPECT_EQ(Labels(panel_->printModeList), (std::vector<std::string>{"first", longName}));
    Set(VN_PARM_PRINT_MODE, 1);
    PrintMode chosen;
    ASSERT_TRUE(panel_->ChosenPrintMode(&chosen));
    EXPECT_EQ(chosen.Name(), longName);

    // More than 39 modes of one letter: the list holds 39 and its end mark.
    PrintModeList many;
    for (int i = 0; i < 45; ++i) many.push_back(Mode('A', ("m" + std::to_string(i)).c_str()));
    SetCurrentPrintModes(many);
    panel_->BuildPrintModeList(nullptr, nullptr);
    EXPECT_EQ(Labels(panel_->printModeList).size(), 39u);
}
