// The maintenance menu against real queue files, and files dropped on the panel.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "operator/queue_load.h"
#include "operator/queue_views.h"
#include "panel_fixture.h"
#include "platform/gui/headless.h"
#include "platform/gui/window.h"
#include "printserver/jobstore/image_job.h"
#include "printserver/jobstore/queue_dbase.h"

using namespace ptest;
namespace fs = std::filesystem;

namespace {

using V = std::vector<std::string>;

int g_item = 0;

// A folder outside the job store holding what an operator drops.
class Drops : public PanelTest {
  protected:
    void SetUp() override {
        PanelTest::SetUp();
        dir_ = Store().parent_path().parent_path() / "dropped";
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    std::string Put(const std::string& name, const std::string& bytes) {
        WriteFile(dir_ / name, bytes);
        return (dir_ / name).string();
    }
    fs::path dir_;
};

}  // namespace

TEST_F(PanelTest, MaintenanceQuestionsGateTheProceduresOnRealQueueFiles) {
    VNpanel::MaintenancePopupHook = [](const char* const* items) {
        EXPECT_STREQ(items[6], "Purge invalid 'Source images'");
        EXPECT_STREQ(items[2], "");
        return g_item;
    };
    QueueDbase* source = StoreQueues().source;
    // An entry whose image files are gone: purged once the operator confirmed.
    source->Append(ImageEntry("1700000400-1"), true);
    struct Case {
        int item;
        std::vector<bool> answers;
        size_t questions;
        int sourceCount;
    };
    const Case cases[] = {
        {7, {false}, 1, 1},        // declined: nothing runs
        {4, {true, false}, 2, 1},  // the second question declined
        {7, {true}, 1, 0},         // purge: the missing image's entry goes
        {3, {}, 0, 0},             // a separator
        {0, {}, 0, 0},             // dismissed
    };
    for (const Case& c : cases) {
        g_item = c.item;
        answers.assign(c.answers.begin(), c.answers.end());
        asked.clear();
        panel_->MaintenanceMenu();
        ASSERT_TRUE(VNpanel::WaitMaintenance(std::chrono::seconds(20)));
        EXPECT_EQ(asked.size(), c.questions) << "item " << c.item;
        EXPECT_EQ(source->Count(), c.sourceCount) << "item " << c.item;
    }
    // The queue file on disk says the same.
    EXPECT_EQ(ReadFile(Store() / "Source.db").size(), 0u);

    // Rebuild, both questions confirmed: the complete image on disk is filed into Source.db.
    MakeImageFiles("1700000400-2");
    g_item = 4;
    answers = {true, true};
    panel_->MaintenanceMenu();
    ASSERT_TRUE(VNpanel::WaitMaintenance(std::chrono::seconds(20)));
    EXPECT_EQ(Names(source), (V{"1700000400-2"}));
    EXPECT_EQ(ReadFile(Store() / "Source.db").size(), QueueEntry::kSize);
    // The trash emptyings go to their views.
    g_item = 1;
    panel_->MaintenanceMenu();
    g_item = 2;
    panel_->MaintenanceMenu();
    EXPECT_EQ(src_.calls.back(), "EmptyTrash");
    EXPECT_EQ(out_.calls.back(), "EmptyTrash");
}

// A rebuild or purge changes the queues behind the views: when it ends, both lists are read
// again (counts, rows, the disk strip) without waiting for a new job or a filter press.
TEST_F(PanelTest, ViewsAreReadAgainWhenAMaintenanceRunEnds) {
    VNpanel::MaintenancePopupHook = [](const char* const*) { return g_item; };
    MakeImageFiles("1700000400-3");
    const auto has = [](const std::vector<std::string>& calls, const std::string& call) {
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    };
    for (int item : {4, 8}) {
        g_item = item;
        answers = {true, true};
        src_.calls.clear();
        out_.calls.clear();
        panel_->MaintenanceMenu();
        ASSERT_TRUE(VNpanel::WaitMaintenance(std::chrono::seconds(20)));
        platform::gui::System::pump();
        EXPECT_TRUE(has(src_.calls, "Reset")) << "item " << item;
        EXPECT_TRUE(has(out_.calls, "Reset")) << "item " << item;
    }
}

TEST_F(PanelTest, MaintenanceMenuOpensOnADoubleTouchOfTheInformationStrip) {
    g_item = 0;
    int shown = 0;
    static int* counter = nullptr;
    counter = &shown;
    VNpanel::MaintenancePopupHook = [](const char* const*) {
        ++*counter;
        return 0;
    };
    panel_->SetMainTouchAreas();
    const int x = panel_->areas[VN_AREA_INFO][0] + 40, y = panel_->areas[VN_AREA_INFO][1] + 20;
    Press(x, y);
    Release(x, y);
    now += 50;  // within the double-touch time
    platform::gui::System::headless()->mouse_down(x, y);
    platform::gui::System::pump();
    Release(x, y);
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(panel_->touchArea, 0);
}

TEST_F(Drops, AGoodEntryIsImportedWithItsCompanions) {
    const std::string stored = "1700000500-7";
    const std::string path = Put("Source.db_" + stored, EntryBytes(ImageEntry(stored)));
    Put(stored + ".image+__source", "image");
    Put(stored + ".data+__data", "data");
    Put(stored + ".index+__data", "index");
    Put("1700000500-70.data+__data", "other image's");  // another image's file that starts alike
    EXPECT_TRUE(panel_->DropFile(path));
    EXPECT_EQ(Names(StoreQueues().source), (V{stored}));
    EXPECT_EQ(ReadFile(Store() / "source" / (stored + ".image")), "image");
    EXPECT_EQ(ReadFile(Store() / "data" / (stored + ".data")), "data");
    EXPECT_EQ(ReadFile(Store() / "data" / (stored + ".index")), "index");
    EXPECT_FALSE(fs::exists(Store() / "data" / "1700000500-70.data"));

    // A layout dropped into Out.db in state 1 (play) arrives in state 0: a drop never prints.
    const std::string out = Put("Out.db_1700000500-8", EntryBytes(LayoutEntry("1700000500-8", 1)));
    EXPECT_TRUE(panel_->DropFile(out));
    EXPECT_EQ(States(StoreQueues().out), (std::vector<int>{0}));
    panel_->Refresh(true);
    EXPECT_EQ(StoreQueues().outActive->Count(), 0);
}

// The record says whose entry it is: a file renamed after saving (a browser's " (1)", another
// stored name) brings the record's companions, and never touches another entry's files.
TEST_F(Drops, CompanionsFollowTheStoredNameOfTheRecordNotOfTheFileName) {
    const std::string record = "1700000700-1", other = "1700000700-2";
    fs::create_directories(Store() / "data");
    WriteFile(Store() / "data" / (other + ".data"), "the store's own");
    Put(record + ".data+__data", "record's");
    Put(other + ".data+__data", "named by the file only");
    EXPECT_TRUE(panel_->DropFile(Put("Source.db_" + other, EntryBytes(ImageEntry(record)))));
    EXPECT_EQ(Names(StoreQueues().source), (V{record}));
    EXPECT_EQ(ReadFile(Store() / "data" / (record + ".data")), "record's");
    EXPECT_EQ(ReadFile(Store() / "data" / (other + ".data")), "the store's own");

    const std::string copy = "1700000700-3";
    Put(copy + ".data+__data", "saved twice");
    EXPECT_TRUE(panel_->DropFile(Put("Source.db_" + copy + " (1)", EntryBytes(ImageEntry(copy)))));
    EXPECT_EQ(ReadFile(Store() / "data" / (copy + ".data")), "saved twice");
}

// An entry whose stored name the store already holds (the same saved file dropped twice, or
// into another queue of its family) is refused: emptying a trash never removes the files of an
// entry that stays.
TEST_F(Drops, AnEntryAlreadyInTheStoreIsNotTakenTwice) {
    const std::string image = "1700000800-1", layout = "1700000800-2";
    Put(image + ".image+__source", "image");
    Put(image + ".data+__data", "data");
    Put(image + ".index+__data", "index");
    Put(layout + ".layout+__layout", "layout");
    const std::string imageBytes = EntryBytes(ImageEntry(image));
    const std::string layoutBytes = EntryBytes(LayoutEntry(layout, 0));
    struct Case {
        std::string file, bytes;
        bool taken;
    };
    const Case cases[] = {
        {"Source.db_" + image, imageBytes, true},           {"Source.db_" + image + " (1)", imageBytes, false},
        {"Source_Trash.db_" + image, imageBytes, false},    {"Source_Archive.db_" + image, imageBytes, false},
        {"Out_Archive.db_" + layout, layoutBytes, true},    {"Out_Archive.db_" + layout, layoutBytes, false},
        {"Out_Trash.db_" + layout, layoutBytes, false},     {"Out.db_" + layout, layoutBytes, false},
    };
    int taken = 0, refused = 0;
    for (const Case& c : cases) {
        const bool got = panel_->DropFile(Put(c.file, c.bytes));
        EXPECT_EQ(got, c.taken) << c.file;
        ++(got ? taken : refused);
    }
    EXPECT_EQ(taken, 2);
    EXPECT_EQ(refused, 6);
    const JobQueues& q = StoreQueues();
    EXPECT_EQ(Names(q.source), (V{image}));
    EXPECT_EQ(Names(q.outArchive), (V{layout}));
    for (QueueDbase* other : {q.sourceArchive, q.sourceTrash, q.out, q.outTrash}) EXPECT_EQ(other->Count(), 0);

    // The trashes emptied: the entries that stay keep their files.
    answers = {true, true};
    SourceQ_Reset();
    OutQ_Reset();
    SourceQ_EmptyTrash();
    OutQ_EmptyTrash();
    EXPECT_EQ(ReadFile(Store() / "source" / (image + ".image")), "image");
    EXPECT_EQ(ReadFile(Store() / "data" / (image + ".data")), "data");
    EXPECT_EQ(ReadFile(Store() / "data" / (image + ".index")), "index");
    EXPECT_EQ(ReadFile(Store() / "layout" / (layout + ".layout")), "layout");
}

TEST_F(Drops, BadEntriesAndCompanionsAreRefused) {
    const std::string stored = "1700000600-1";
    QueueEntry badName = ImageEntry("x/../y");
    std::string unterminated = EntryBytes(ImageEntry(stored));
    for (size_t i = 0; i < QueueEntry::kNameSize; ++i) unterminated[i] = '1';
    struct Case {
        const char* what;
        std::string file, bytes;
    };
    const Case cases[] = {
        {"short", "Source.db_" + stored, EntryBytes(ImageEntry(stored)).substr(0, 40000)},
        {"long", "Source.db_" + stored, EntryBytes(ImageEntry(stored)) + "x"},
        {"layout into a source queue", "Source.db_" + stored, EntryBytes(LayoutEntry(stored, 0))},
        {"image into an output queue", "Out_Archive.db_" + stored, EntryBytes(ImageEntry(stored))},
        {"name with a path", "Source.db_" + stored, EntryBytes(badName)},
        {"name without terminator", "Source.db_" + stored, unterminated},
        {"no queue named", "Other.db_" + stored, EntryBytes(ImageEntry(stored))},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(panel_->DropFile(Put(c.file, c.bytes))) << c.what;
        fs::remove(dir_ / c.file);
    }
    EXPECT_EQ(StoreQueues().source->Count(), 0);
    EXPECT_EQ(StoreQueues().outArchive->Count(), 0);
    EXPECT_FALSE(panel_->DropFile(std::string(201, 'a') + "Source.db_1-1"));

    // A good entry: its companions go only into the job store's own folders.
    Put(stored + ".data+__..", "escape");
    Put(stored + "+__data", "no extension: the stored name itself");
    Put(stored + ".data", "no plus: not a companion");
    Put(stored + ".x+__layout", "fine");
    EXPECT_TRUE(panel_->DropFile(Put("Source_Trash.db_" + stored, EntryBytes(ImageEntry(stored)))));
    EXPECT_EQ(Names(StoreQueues().sourceTrash), (V{stored}));
    EXPECT_FALSE(fs::exists(Store().parent_path() / (stored + ".data")));  // "..": refused
    EXPECT_FALSE(fs::exists(Store() / "data" / (stored + ".data")));
    EXPECT_EQ(ReadFile(Store() / "layout" / (stored + ".x")), "fine");
    EXPECT_EQ(ReadFile(Store() / "data" / stored), "no extension: the stored name itself");
}
