// Pages: tables built by AddWidgets and descriptions, embedded pages, the registry and the
// layout override files.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "widgets_fixture.h"

using namespace wtest;
namespace fs = std::filesystem;

namespace {

// Reads the whole file into a string so saved layout text can be compared. A file that cannot be
// opened yields an empty string.
std::string Read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the parent folders first so a layout file can be written into a folder that does not
// exist yet. The temporary stream closes at the end of the statement, so LoadLayout sees the full
// text.
void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// Describes three buttons either into itself or into the page that embeds it. Its own rows are
// freed only when it describes itself; freeing them when embedded would wipe the host's table.
class TablePage : public ZRFpage {
  public:
    void Describe(ZRFpage* target, bool) override {
        if (target == this) FreeWidgets();
        // Three buttons spaced 2 apart, starting at x 1 and y 1, each 2 wide, with ids 40 to 42
        // and texts A, B and C. Their position follows the argument order traced in the first
        // test: count, steps, place, size.
        target->AddWidgets(3, 2, 0, 1, 1, 2, 1, nullptr, UI_KIND_BUTTON, 40, "Keys", "A", "B", "C", nullptr);
        target->EndTable();
    }
};

// Adds one button with id 60, then embeds the registered "Keys page" so that the keys' rows follow
// the host's own row in the host's table.
class HostPage : public ZRFpage {
  public:
    void Describe(ZRFpage*, bool) override {
        FreeWidgets();
        AddWidgets(1, 0, 0, 1, 8, 2, 1, nullptr, UI_KIND_BUTTON, 60, "Host", "Host", nullptr);
        // EmbedPage finds the page by its registered name and returns nullptr for an unknown one.
        // The 41 becomes the host's highlightId, and slot 41 is shown lit.
        embedded = EmbedPage("Keys page", 41);
        EndTable();
    }
    ZRFpage* embedded = nullptr;
};

}  // namespace

// Three rows from id 100 with step 1.5 and x 2. The last row's x is 2 + 2 × 1.5 = 5, so extentX is
// 5 + width 1 = 6, and extentY is y 1 + height 1 = 2. The row after the last one has a null text.
TEST(PageTables, AddWidgetsNamesTextsGrowthAndExtent) {
    ZRFpage page;
    EXPECT_EQ(page.AddWidgets(3, 1.5, 0, 2, 1, 1, 1, "icon", UI_KIND_BUTTON, 100, "Key", "x", "y", nullptr),
              3);
    EXPECT_STREQ(page.rows[0].name, "Key (100)");
    EXPECT_STREQ(page.rows[1].name, "Key+1 (101)");
    EXPECT_STREQ(page.rows[2].text, "x");  // no third text: the first one
    EXPECT_STREQ(page.rows[1].text, "y");
    EXPECT_DOUBLE_EQ(page.rows[2].x, 5);
    EXPECT_EQ(page.rows[2].id, 102);
    EXPECT_EQ(page.rows[0].owner, &page);
    EXPECT_DOUBLE_EQ(page.extentX, 6);
    EXPECT_DOUBLE_EQ(page.extentY, 2);
    EXPECT_EQ(page.rows[3].text, nullptr);
    // Long names with five-digit ids and two-digit indexes fit their allocation.
    page.AddWidgets(16, 0, 0.5, 0, 0, 1, 1, nullptr, 0, 20000, "Long", "t", nullptr);
    // Rows 3 to 18 hold the second call's sixteen rows. The name of row 18 has the longest shape a
    // five-digit id and a two-digit index give.
    EXPECT_STREQ(page.rows[3 + 15].name, "Long+15 (20015)");
    for (int i = 0; i < 10; ++i) page.AddWidgets(1, 0, 0, 0, 0, 1, 1, nullptr, 0, 1, "n", "t", nullptr);
    // 3 + 16 + 10 rows. The table has grown to 50 slots and still keeps a row with null text after
    // the last one.
    EXPECT_EQ(page.count, 29);
    EXPECT_EQ(page.capacity, 50);
    EXPECT_EQ(page.rows[29].text, nullptr);

    // Copies carry no id suffix in their names. The row owns copies of its name and text, which
    // FreeWidgets releases before it empties the table.
    ZRFpage copies;
    copies.AddWidgetCopies(2, 1, 0, 0, 0, 1, 1, nullptr, 0, 7, "Copy", "first", "second", nullptr);
    EXPECT_STREQ(copies.rows[0].name, "Copy");
    EXPECT_STREQ(copies.rows[1].name, "Copy+1");
    EXPECT_STREQ(copies.rows[1].text, "second");
    EXPECT_EQ(copies.rows[1].ownership, ZRF_ROW_OWNS_NAME | ZRF_ROW_OWNS_TEXT);
    copies.FreeWidgets();
    EXPECT_EQ(copies.rows, nullptr);
    EXPECT_EQ(copies.count, 0);
}

// A row repeated 3 times becomes ids 30 to 32, with its text split at '|'. The third row's x is 2
// + 2 × 1.5 = 5. A row with repeat 0 adds nothing, yet the rows after it are still read.
TEST(PageTables, DescriptionsFlattenRepeatedAndGroupRows) {
    static ZRFwidgetDef group[] = {
        {.id = 50,
         .repeat = 1,
         .flags = UI_KIND_BUTTON,
         .x = 1,
         .y = 1,
         .width = 1,
         .height = 1,
         .name = const_cast<char*>("g"),
         .text = const_cast<char*>("G")},
        {},
    };
    group[1].repeat = 0;
    static ZRFwidgetDef description[] = {
        {.id = 30,
         .repeat = 3,
         .flags = UI_KIND_BUTTON,
         .stepX = 1.5,
         .x = 2,
         .y = 3,
         .width = 1,
         .height = 1,
         .name = const_cast<char*>("Rep"),
         .text = const_cast<char*>("a|b|c")},
        {.id = 33, .repeat = 0, .text = const_cast<char*>("none")},
        {.id = 7,
         .repeat = 1,
         .flags = ZRF_ROW_GROUP,
         .x = 10,
         .y = 5,
         .text = reinterpret_cast<char*>(group)},
        {},
    };
    description[3].repeat = 0;
    ZRFpage page;
    page.staticDescription = description;
    page.BuildWidgets();
    ASSERT_NE(page.rows, nullptr);
    EXPECT_EQ(page.count, 0);
    EXPECT_STREQ(page.rows[0].name, "Rep");
    EXPECT_STREQ(page.rows[1].name, "Rep+1");
    EXPECT_STREQ(page.rows[2].text, "c");
    EXPECT_DOUBLE_EQ(page.rows[2].x, 5);
    EXPECT_EQ(page.rows[2].id, 32);
    // The group row's own place (10, 5) is added to the group entry's place (1, 1), giving 11 and
    // 6. The group row's id becomes the page's highlightId.
    EXPECT_EQ(page.rows[3].id, 50);  // the group's row, moved by the group row's place
    EXPECT_DOUBLE_EQ(page.rows[3].x, 11);
    EXPECT_DOUBLE_EQ(page.rows[3].y, 6);
    EXPECT_EQ(page.highlightId, 7);
    EXPECT_EQ(page.rows[4].text, nullptr);
    // Added directly, the group keeps its own place x 1. It is appended at index 4, after the four
    // built rows.
    EXPECT_EQ(page.AddDescription(group), 1);
    EXPECT_EQ(page.rows[4].id, 50);
    EXPECT_DOUBLE_EQ(page.rows[4].x, 1);
    EXPECT_EQ(page.rows[5].text, nullptr);
}

TEST(PageTables, EmbeddedPageAddsItsRowsAndBecomesShown) {
    TestPanel p;
    TablePage keys;
    HostPage host;
    // Both pages must be registered before ShowPage, because the host's Describe looks up "Keys
    // page" by name.
    ZRFpage::Register(&keys, "Keys page");
    ZRFpage::Register(&host, "Host page");
    EXPECT_EQ(ZRFpage::Find("Host page"), &host);
    p.ShowPage("Host page");
    EXPECT_EQ(host.embedded, &keys);
    EXPECT_EQ(p.shownCount, 2);
    EXPECT_EQ(p.shownPages[1], &keys);
    EXPECT_EQ(host.highlightId, 41);
    EXPECT_EQ(host.rows[2].owner, &keys);
    EXPECT_TRUE(p.slots[41].exists);
    EXPECT_EQ(p.slots[41].lit, 1);
    EXPECT_STREQ(p.slots[42].label, "C");
    EXPECT_EQ(host.EmbedPage("No such page", 0), nullptr);
}

// The registry takes 63 pages and refuses the 64th, leaving slot 63 null.
TEST(PageRegistry, HoldsSixtyThreePages) {
    std::vector<std::unique_ptr<ZRFpage>> pages;
    for (int i = 0; i < 64; ++i) {
        pages.push_back(std::make_unique<ZRFpage>());
        const bool ok = ZRFpage::Register(pages.back().get(), ("P" + std::to_string(i)).c_str());
        EXPECT_EQ(ok, i < 63) << i;
    }
    EXPECT_EQ(ZRFpageTable[63], nullptr);
    EXPECT_EQ(ZRFpage::Find("P62"), pages[62].get());
    pages.clear();  // pages leave the table with their objects
    EXPECT_EQ(ZRFpageTable[0], nullptr);
}

TEST(LayoutOverrides, WrittenAndReadBackWithBlanksInNames) {
    TestPanel p;
    RecordingPage page("Overridden");
    ZRFpage::Register(&page, "Overridden");
    // Gives slot 40 a name with a blank and parentheses, so the saved override's name must be
    // escaped to keep the record one token wide.
    std::strcpy(p.slots[40].name, "Keys+1 (41)");
    page.SetOverride(40, 4096 + 10, 4096 + 20, 4096 + 30, 4096 + 40,
                     UI_KIND_BUTTON | UI_FONT_BIG | UI_CENTER | UI_BLINK);
    page.SetOverride(41, 4096, 4096, 4096 + 5, 4096 + 5, 0);
    // Same id as the first call: that override is replaced, moving x from 4106 to 4107.
    page.SetOverride(40, 4096 + 11, 4096 + 20, 4096 + 30, 4096 + 40, UI_FONT_BIG | UI_CENTER | UI_BLINK);
    EXPECT_EQ(page.overrideCount, 2);  // replaced in place
    ASSERT_EQ(page.SaveLayout(), 1);
    const std::string text = Read(page.LayoutPath());
    // The file starts with the override count, then has one line per override: name, x, y, width,
    // height and flag names. A blank in a name is written as %20.
    EXPECT_EQ(text.substr(0, 2), "2\n");
    EXPECT_NE(text.find("Keys+1%20(41) 4107 4116 4126 4136 UI_FONT_BIG|UI_CENTER|UI_BLINK\n"),
              std::string::npos);
    EXPECT_NE(text.find("\n%00 4096 4096 4101 4101 UI_FONT_DEFAULT|UI_BOTTOMLEFT\n"), std::string::npos);

    RecordingPage again("Overridden");
    again.LoadLayout();
    ASSERT_EQ(again.overrideCount, 2);
    EXPECT_STREQ(again.overrides[0].name, "Keys+1 (41)");
    // Ids are not saved; a loaded override has id 0 until ApplyOverrides matches it by name.
    EXPECT_EQ(again.overrides[0].id, 0);
    EXPECT_EQ(again.overrides[0].x, 4107);

    // Applied by name: the row takes place, size, font, alignment and blink; its kind,
    // colour, access level and other bits stay.
    ZRFwidgetDef rows[3] = {};
    rows[0].id = 39;
    rows[0].name = const_cast<char*>("Other");
    rows[0].text = const_cast<char*>("o");
    rows[1].id = 41;
    rows[1].name = const_cast<char*>("Keys+1 (41)");
    rows[1].text = const_cast<char*>("k");
    rows[1].flags = UI_KIND_BUTTON | 2 | (3u << 21) | UI_SMALL | UI_MOMENTARY | UI_FONT_SMALL;
    again.ApplyOverrides(rows);
    EXPECT_EQ(again.overrides[0].id, 41);
    EXPECT_DOUBLE_EQ(rows[1].x, 4107);
    // UI_SMALL and UI_FONT_SMALL are dropped. The override's big font, centring and blink are
    // added.
    EXPECT_EQ(rows[1].flags,
              UI_KIND_BUTTON | 2 | (3u << 21) | UI_MOMENTARY | UI_FONT_BIG | UI_CENTER | UI_BLINK);
    EXPECT_DOUBLE_EQ(rows[0].x, 0);

    again.RemoveOverride(12345);  // unknown: nothing
    EXPECT_EQ(again.overrideCount, 2);
    again.RemoveOverride(41);
    // The second override matched no row, so it still has the id 0 it got from loading.
    again.RemoveOverride(0);
    EXPECT_EQ(again.overrideCount, 0);
    ASSERT_EQ(again.SaveLayout(), 1);
    EXPECT_EQ(Read(again.LayoutPath()), "0\n");
}

// Each round sets the same id 5, so exactly one override exists before loading. A count still at 1
// afterwards shows the damaged file left the overrides unchanged.
TEST(LayoutOverrides, DamagedFilesAreRefusedWhole) {
    TestPanel p;
    RecordingPage page("Damaged");
    const fs::path path = page.LayoutPath();
    const std::string longToken(5000, 'n');
    const char* const bad[] = {
        "-1\n",
        "99999999\n",
        "abc\n",
        "2\nname 1 2 3 4 UI_CENTER\n",      // fewer records than counted
        "1\nname 1 2 x 4 UI_CENTER\n",      // not a number
        "1\nname 1 2 3 99999 UI_CENTER\n",  // out of the 16-bit range
    };
    for (const char* text : bad) {
        page.SetOverride(5, 1, 2, 3, 4, 0);
        Write(path, text);
        page.LoadLayout();
        EXPECT_EQ(page.overrideCount, 1) << text;  // the previous overrides stay
    }
    // A 5000-character name, and below a 5000-character flag token, are refused like the other
    // damaged records.
    Write(path, "1\n" + longToken + " 1 2 3 4 UI_CENTER\n");
    page.LoadLayout();
    EXPECT_EQ(page.overrideCount, 1);
    Write(path, "1\nname 1 2 3 4 UI_CENTER|" + longToken + "\n");
    page.LoadLayout();
    EXPECT_EQ(page.overrideCount, 1);
    // Unknown flag names are ignored; "0" gives a page without overrides.
    Write(path, "1\nname 1 2 3 4 UI_UNKNOWN|UI_SHADOW\n");
    page.LoadLayout();
    ASSERT_EQ(page.overrideCount, 1);
    EXPECT_EQ(page.overrides[0].flags, static_cast<int32_t>(UI_SHADOW));
    Write(path, "0\n");
    page.LoadLayout();
    EXPECT_EQ(page.overrideCount, 0);
    // A file that cannot be written reports 0.
    fs::remove(path);
    // A folder in the file's place makes the file impossible to open for writing. remove_all then
    // clears it so the layout path can be written again.
    fs::create_directories(path);
    EXPECT_EQ(page.SaveLayout(), 0);
    fs::remove_all(path);
}

TEST(LayoutOverrides, FlagNamesAlwaysCarryOneFontAndOneAlignment) {
    EXPECT_EQ(ZRFflagNames(0), "UI_FONT_DEFAULT|UI_BOTTOMLEFT");
    // The names come out in a fixed order — font, alignment, then the others — whatever order the
    // bits were given in.
    EXPECT_EQ(ZRFflagNames(UI_FONT_NONE | UI_LEFT_FIT | UI_LED_ROUND | UI_SMALL),
              "UI_FONT_NONE|UI_LEFT_FIT|UI_SMALL|UI_LED_ROUND");
    // Bits with no name are left out, giving the same text as 0.
    EXPECT_EQ(ZRFflagNames(0x3c0), "UI_FONT_DEFAULT|UI_BOTTOMLEFT");
}
