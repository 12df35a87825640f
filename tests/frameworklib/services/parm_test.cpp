// Parameters: registry, binding and editing, text and JSON forms, group files and the saver.
#include <atomic>
#include <filesystem>
#include <thread>

#include "frameworklib/log/zrf_log.h"
#include "frameworklib/parameters/zrf_parm.h"
#include "services_fixture.h"

namespace fs = std::filesystem;

namespace {

// Fixture for every test below: SetUp and TearDown both empty the registry, so the names, IDs and
// groups registered by one test are never visible to Find, ById, Groups or Save in the next.
class ParmTest : public TempDirTest {
  protected:
    // The base set-up runs before the registry is reset. The group files are then read and written
    // under relative names such as "Alpha.par".
    void SetUp() override {
        TempDirTest::SetUp();
        ZRFparm::ResetRegistry();
        // Saver timing shared by most tests. SaverPollWritesDirectChanges replaces it with {50,
        // 10} when it needs the background saver's passes to come quickly.
        ZRFparm::SetSaverTiming(ZRFparmTiming{60000, 200});
    }
    // Teardown runs in the reverse order of SetUp: the registry is emptied before the base
    // tear-down runs.
    void TearDown() override {
        ZRFparm::ResetRegistry();
        TempDirTest::TearDown();
    }
};

// Label list for enum parameters, ended by nullptr. Index 0 is "Off" and index 1 is "On", so
// LabelCount() reports 2 and the value 1 displays as "On".
const char* const kOffOn[] = {"Off", "On", nullptr};

// ---------------------------------------------------------------- registry and values

TEST_F(ParmTest, ConstructionRegistersAndWritesTheBoundVariable) {
    // The numeric constructor takes the name, then min, default and max, then the bound variable
    // and the ID. Building it writes the default 1 into flag at once.
    uint8_t flag = 0;
    ZRFparm p("G.Flag", 0, 1, 1, &flag, 3);
    EXPECT_EQ(flag, 1);
    // Get and ById both look up by ID. Only ById answers an unknown ID with &Dummy; Get throws, as
    // the table below shows.
    EXPECT_EQ(ZRFparm::Get(&ZRFparms, 3), &p);
    EXPECT_EQ(ZRFparm::ById(3), &p);
    EXPECT_EQ(ZRFparm::ById(999), &ZRFparm::Dummy);

    // Two unnamed parameters may share ID 5, and the later one replaces the earlier in the table.
    // A named parameter on an ID already in use throws instead.
    ZRFparm first("", "a", 5, "", nullptr);
    ZRFparm second("", "b", 5, "", nullptr);
    EXPECT_EQ(ZRFparm::Get(&ZRFparms, 5), &second);
    EXPECT_THROW(ZRFparm("G.Other", "x", 3, "", nullptr), std::logic_error);  // two named on one ID

    // ID 4 lies inside the table but was never registered. ID 1000 lies past the table's bound, so
    // each case gets its own message.
    struct Bad {
        int id;
        const char* message;
    } bad[] = {{4, "Invalid parameter ID"}, {1000, "Parameter ID out of bound"}};
    for (const Bad& b : bad) {
        try {
            ZRFparm::Get(&ZRFparms, b.id);
            ADD_FAILURE() << b.id;
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), b.message);
        }
    }
    // A 64-character name is refused, and so is a 32-character group before the dot.
    EXPECT_THROW(ZRFparm(std::string(64, 'n').c_str(), "", 0, "", nullptr), std::logic_error);
    EXPECT_THROW(ZRFparm((std::string(32, 'g') + ".k").c_str(), "", 0, "", nullptr), std::logic_error);
}

TEST_F(ParmTest, GetBeforeAnyIdAndNamedAfterLoad) {
    // No parameter has an ID yet. Get therefore refuses with a message that points at Load.
    try {
        ZRFparm::Get(&ZRFparms, 1);
        ADD_FAILURE();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Cannot access parameter before calling 'Load()'");
    }
    ZRFparm named("G.A", "x", 0, "", nullptr);
    // Names become searchable only once Load has run. Before that, even a registered name resolves
    // to Dummy.
    EXPECT_EQ(ZRFparm::Find("G.A"), &ZRFparm::Dummy) << "names are found only after Load";
    ZRFparm::Load();
    EXPECT_EQ(ZRFparm::Find("G.A"), &named);
    EXPECT_EQ(ZRFparm::Find("G.B"), &ZRFparm::Dummy);
    // A failed Find leaves the searched name on Dummy. Callers tell the miss apart with IsValid,
    // not by reading the name.
    EXPECT_STREQ(ZRFparm::Dummy.Name(), "G.B");
    EXPECT_FALSE(ZRFparm::IsValid(ZRFparm::Find("G.B")));
    try {
        // After Load only unnamed parameters may still be created, because named ones belong to
        // groups that have already been read.
        ZRFparm late("G.Late", "x", 0, "", nullptr);
        ADD_FAILURE();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Cannot create new named parms after 'Load()'");
    }
    ZRFparm unnamed("", "x", 0, "", nullptr);  // accepted
    // Sorted counts only the one named parameter; the unnamed one does not appear in it.
    EXPECT_EQ(ZRFparm::Sorted().size(), 1u);
    {
        ZRFparm temporary("", "t", 7, "", nullptr);
        EXPECT_EQ(ZRFparm::ById(7), &temporary);
    }
    EXPECT_EQ(ZRFparm::ById(7), &ZRFparm::Dummy) << "a destroyed parameter leaves the registry";
}

TEST_F(ParmTest, ValuesBindingAndEditing) {
    int32_t speed = 0;
    ZRFparm p("G.Speed", 0, 5, 10, &speed, 0, "%.0lf");
    // SetValue stores 20 although max is 10. Range checks happen only in SetText and Load.
    EXPECT_TRUE(p.SetValue(20));  // no range check
    EXPECT_EQ(speed, 20);
    EXPECT_EQ(p.Value(), 20);

    // While editing, SetText changes only the parameter's own value. CancelEdit restores it, and
    // only EndEdit copies the edited value into the bound variable.
    p.BeginEdit();
    EXPECT_TRUE(p.SetText("7", false));
    EXPECT_EQ(speed, 20) << "the binding is frozen while editing";
    p.CancelEdit();
    EXPECT_EQ(p.Value(), 20);
    EXPECT_EQ(speed, 20);

    p.BeginEdit();
    p.SetText("8", false);
    p.EndEdit();
    EXPECT_EQ(speed, 8);

    speed = 9;
    // VariableChanged notices the direct write speed = 9. ReadVariable then copies that value into
    // the parameter.
    EXPECT_TRUE(p.VariableChanged());
    p.ReadVariable();
    EXPECT_EQ(p.Value(), 9);
    p.ResetToDefault();
    EXPECT_EQ(speed, 5);

    uint32_t big = 0;
    ZRFparm u("G.Big", 0, 0, 0, &big, 0);
    // 4000000000 exceeds int32 but fits uint32. Going through double loses nothing, because double
    // holds every 32-bit integer exactly.
    u.SetValue(4000000000.0);
    EXPECT_EQ(big, 4000000000u);
    int8_t small = 0;
    ZRFparm s("G.Small", 0, 0, 0, &small, 0);
    s.SetValue(-3.9);
    EXPECT_EQ(small, -3) << "truncates toward zero";

    // At this point speed is 5 from ResetToDefault. The first call reports the display as changed
    // and the second does not. The direct write speed = 6 makes it report a change again without
    // ReadVariable, and the arithmetic then uses 6: 3 * 6 = 18 and 6 * 0.5 = 3.0.
    EXPECT_TRUE(p.DisplayChanged());
    EXPECT_FALSE(p.DisplayChanged());
    speed = 6;
    EXPECT_TRUE(p.DisplayChanged());
    EXPECT_EQ(3 * p, 18);
    EXPECT_DOUBLE_EQ(p * 0.5, 3.0);
    EXPECT_TRUE(5 < p);
    EXPECT_TRUE(p && true);
}

// ---------------------------------------------------------------- text forms

TEST_F(ParmTest, TimeAndDateForms) {
    char time[64] = {};
    // The "%T" format makes this a time parameter held as HHMMSS text in the buffer. A short entry
    // such as "1234" is padded to "123400". Value is seconds since midnight: 12 * 3600 + 34 * 60 =
    // 45240.
    ZRFparm t("G.Time", "000000", time, 0, "%T");
    EXPECT_EQ(t.Type(), ZRF_PARM_TIME);
    ASSERT_TRUE(t.SetText("1234", false));
    EXPECT_STREQ(time, "123400");
    EXPECT_EQ(t.Value(), 12 * 3600 + 34 * 60);
    // GetText(true) gives the display form with colons. GetText(false) gives the stored digits.
    EXPECT_STREQ(t.GetText(true), "12:34:00");
    EXPECT_STREQ(t.GetText(false), "123400");
    // "246000" is refused because hour 24 is out of range. Both the value and the buffer keep
    // 123400.
    EXPECT_FALSE(t.SetText("246000", false));
    EXPECT_EQ(t.Value(), 12 * 3600 + 34 * 60) << "a refused time keeps the last good one";
    EXPECT_STREQ(time, "123400");

    // "%D" makes a date parameter entered as DDMMYY. "310423" fails because April has 30 days, and
    // "011307" fails on month 13. "000000" passes as the empty date, while "000123", with a zero
    // day and month but a nonzero year, fails.
    ZRFparm d("G.Date", "000000", 0, "%D", nullptr);
    struct Case {
        const char* text;
        bool ok;
    } dates[] = {{"290223", true},  {"310423", false}, {"311223", true}, {"000000", true},
                 {"011307", false}, {"010107", false}, {"000123", false}};
    for (const Case& c : dates) EXPECT_EQ(d.SetText(c.text, false), c.ok) << c.text;
    ASSERT_TRUE(d.SetText("311223", false));
    // 1704067200 is the first second of 2024. Subtracting one day of 86400 seconds gives the
    // Value, so dates count Unix seconds at midnight UTC.
    EXPECT_EQ(d.Value(), 1704067200 - 86400);  // 31/12/2023 00:00 UTC
    EXPECT_STREQ(d.GetText(true), "31/12/23");
}

TEST_F(ParmTest, NumericLabelAndAddressForms) {
    int32_t bound = 0;
    ZRFparm ranged("G.Ranged", 0, 0, 10, &bound, 0, "%.0lf");
    // Unlike SetValue, SetText checks the range: 12 is above max 10 and is refused.
    EXPECT_FALSE(ranged.SetText("12", false));
    EXPECT_STREQ(ranged.GetText(true), "0") << "bound and not edited: shows the variable";
    ranged.BeginEdit();
    EXPECT_TRUE(ranged.SetText("7", false));
    EXPECT_FALSE(ranged.SetText("12", false));
    // A refused entry during an edit keeps the last accepted one. EndEdit then writes that 7 to
    // the variable.
    EXPECT_STREQ(ranged.GetText(true), "7") << "while edited: the last good value";
    ranged.EndEdit();
    EXPECT_EQ(bound, 7);

    ZRFparm unbound("G.Unbound", 0, 0, 10, static_cast<int32_t*>(nullptr), 0, "%.0lf");
    EXPECT_FALSE(unbound.SetText("12", false));
    EXPECT_STREQ(unbound.GetText(true), "0");
    // A lone "-" is accepted as zero and keeps its sign in the display ("-0"). The word "on" is
    // read as 1, while "nan" is refused.
    EXPECT_TRUE(unbound.SetText("-", false));
    EXPECT_EQ(unbound.Value(), 0);
    EXPECT_STREQ(unbound.GetText(true), "-0");
    EXPECT_TRUE(unbound.SetText("on", false));
    EXPECT_EQ(unbound.Value(), 1);
    EXPECT_FALSE(unbound.SetText("nan", false));

    double negated = 0;
    // A format that starts with '-' negates the display only. Entering "-5" stores 5, the display
    // shows "-5", and the raw text is the plain stored 5 printed with %f.
    ZRFparm neg("G.Neg", 0, 0, 0, &negated, 0, "-%.0lf");
    ASSERT_TRUE(neg.SetText("-5", false));
    EXPECT_EQ(negated, 5);
    EXPECT_STREQ(neg.GetText(true), "-5");
    EXPECT_STREQ(neg.GetText(false), "5.000000");

    uint8_t mode = 0;
    ZRFparm labels("G.Mode", 0, 0, 1, &mode, 0, kOffOn, "");
    // An enum accepts either the exact label or its index as digits. "On " with a trailing space
    // matches neither, so it is refused.
    EXPECT_TRUE(labels.SetText("On", false, true));
    EXPECT_EQ(mode, 1);
    EXPECT_STREQ(labels.GetText(true), "On");
    EXPECT_TRUE(labels.SetText("0", false, true));
    EXPECT_EQ(mode, 0);
    EXPECT_TRUE(labels.SetText("1", false, true));
    EXPECT_EQ(labels.Value(), 1);
    EXPECT_FALSE(labels.SetText("On ", false, true));
    EXPECT_EQ(labels.LabelCount(), 2);

    ZRFparm ip("G.Ip", "192.168.0.1", 0, "%N", nullptr);
    // An address whose first octet is 0 is refused, and so is any octet above 255. IsRejectedChar
    // lets only digits and dots through, so a letter or '-' is rejected.
    EXPECT_FALSE(ip.SetText("0.1.2.3", false));
    EXPECT_FALSE(ip.SetText("1.2.3.256", false));
    EXPECT_TRUE(ip.SetText("10.0.0.254", false));
    EXPECT_STREQ(ip.GetText(true), "10.0.0.254");
    EXPECT_TRUE(ip.IsRejectedChar('a'));
    EXPECT_TRUE(ip.IsRejectedChar('-'));
    EXPECT_FALSE(ip.IsRejectedChar('.'));

    char name[64] = {};
    // The last argument lists rejected characters, which are dropped rather than refused. "a<b>c"
    // becomes "abc". The result is cut to 63 characters (3 letters plus 60 x), one short of the
    // 64-byte buffer.
    ZRFparm text("G.Name", "abc", name, 0, "%s", "<>");
    const std::string input = "a<b>c" + std::string(80, 'x');
    EXPECT_TRUE(text.SetText(input.c_str(), false));
    EXPECT_EQ(std::string(name), "abc" + std::string(60, 'x'));
    EXPECT_TRUE(text.IsRejectedChar('<'));
    EXPECT_FALSE(text.IsRejectedChar('a'));
}

TEST_F(ParmTest, JsonForms) {
    uint8_t mode = 1;
    ZRFparm labels("Print.Mode", 0, 0, 1, &mode, 4, kOffOn, "");
    labels.SetValue(1);
    // ToJson separates fields with CRLF. It takes the group from the part before the dot, uses the
    // full name as both paramKey and id, and gives an enum's value and default as labels followed
    // by the whole label list.
    EXPECT_EQ(labels.ToJson(),
              "{\r\n\"group\": \"Print\",\r\n\"paramKey\": \"Print.Mode\",\r\n\"id\": \"Print.Mode\",\r\n"
              "\"value\": \"On\",\r\n\"type\": \"enum\",\r\n\"default\": \"Off\",\r\n"
              "\"accepted_values\": [\"Off\",\"On\"]\r\n}");
    // ToJsonKeyed is the compact form under the given key. Its id field is the numeric ID (4) as a
    // string, and its fields come in a different order.
    EXPECT_EQ(labels.ToJsonKeyed("mode"),
              "\"mode\":{\"id\": \"4\",\"paramKey\": \"Print.Mode\",\"group\": \"Print\",\"value\": \"On\","
              "\"type\": \"enum\",\"default\": \"Off\",\"accepted_values\": [\"Off\",\"On\"]}");

    uint16_t count = 0;
    ZRFparm unsignedParm("Print.Count", 1, 2, 9, &count, 0);
    // Limits appear because min 1 and max 9 are not both zero. A non-negative number is preceded
    // by a space after the colon.
    EXPECT_EQ(unsignedParm.ToJson(),
              "{\r\n\"group\": \"Print\",\r\n\"paramKey\": \"Print.Count\",\r\n\"id\": \"Print.Count\",\r\n"
              "\"value\": 2,\r\n\"type\": \"int\",\r\n\"min\": 1,\r\n\"max\": 9,\r\n\"default\": 2\r\n}");

    int32_t offset = 0;
    ZRFparm signedParm("Print.Offset", -5, 3, 5, &offset, 0, "-%.0lf");
    // A negative number follows the colon with no space. The negated display turns the stored 3
    // into -3, and the limits -5..5 map onto themselves.
    EXPECT_EQ(signedParm.ToJson(),
              "{\r\n\"group\": \"Print\",\r\n\"paramKey\": \"Print.Offset\",\r\n\"id\": \"Print.Offset\",\r\n"
              "\"value\":-3,\r\n\"type\": \"int\",\r\n\"min\":-5,\r\n\"max\": 5,\r\n\"default\":-3\r\n}");

    // A negated display of a negative number: the sign flips, it never doubles.
    double shift = 0;
    // Stored min -2.5, default -1.5 and max 0 are shown negated: value and default 1.5, min -0
    // (from max 0) and max 2.5 (from min -2.5). ToJson prints with %f, while the keyed value uses
    // the display format "-%.1lf", giving 1.5.
    ZRFparm negative("Print.Shift", -2.5, -1.5, 0, &shift, 3, "-%.1lf");
    EXPECT_EQ(negative.ToJson(),
              "{\r\n\"group\": \"Print\",\r\n\"paramKey\": \"Print.Shift\",\r\n\"id\": \"Print.Shift\",\r\n"
              "\"value\": 1.500000,\r\n\"type\": \"real\",\r\n\"min\":-0.000000,\r\n\"max\": 2.500000,\r\n"
              "\"default\": 1.500000\r\n}");
    EXPECT_EQ(negative.ToJsonKeyed("s"),
              "\"s\":{\"id\": \"3\",\"paramKey\": \"Print.Shift\",\"group\": \"Print\",\"value\": 1.5,"
              "\"type\": \"real\",\"min\":-0.000000,\"max\": 2.500000,\"default\": 1.500000}");

    double width = 0;
    // A name without a dot is its own group. Min and max are both 0, so no limits are emitted. The
    // " mm" suffix of the format never reaches the JSON.
    ZRFparm real("Width", 0, 1.5, 0, &width, 9, "%.1lf mm");
    EXPECT_EQ(real.ToJson(),
              "{\r\n\"group\": \"Width\",\r\n\"paramKey\": \"Width\",\r\n\"id\": \"Width\",\r\n"
              "\"value\": 1.500000,\r\n\"type\": \"real\",\r\n\"default\": 1.500000\r\n}");
    EXPECT_EQ(real.ToJsonKeyed("w"),
              "\"w\":{\"id\": \"9\",\"paramKey\": \"Width\",\"group\": \"Width\",\"value\": 1.5,"
              "\"type\": \"real\",\"default\": 1.500000}");

    // Quotes inside a text value and its default are escaped with a backslash.
    ZRFparm text("Print.Title", "say \"hi\"", 0, "%s", nullptr);
    EXPECT_EQ(
        text.ToJson(),
        "{\r\n\"group\": \"Print\",\r\n\"paramKey\": \"Print.Title\",\r\n\"id\": \"Print.Title\",\r\n"
        "\"value\": \"say \\\"hi\\\"\",\r\n\"type\": \"string\",\r\n\"default\": \"say \\\"hi\\\"\"\r\n}");
}

TEST_F(ParmTest, RemoteCopiesRefuseUnsafeFormats) {
    ZRFparm copy;
    // Remote copies are refused if the format contains %n, if it is %d for a double, or if it is a
    // numeric format for a string. Only a matching float format such as "%.1lf" is accepted.
    EXPECT_FALSE(copy.InitFromRemote(ZRF_PARM_DOUBLE, 0, 0, 1, 10, "2", "", "%s%n", "", nullptr));
    EXPECT_FALSE(copy.InitFromRemote(ZRF_PARM_DOUBLE, 0, 0, 1, 10, "2", "", "%d", "", nullptr));
    EXPECT_FALSE(copy.InitFromRemote(ZRF_PARM_STRING, 0, 0, 0, 0, "x", "", "%.2lf", "", nullptr));
    ASSERT_TRUE(copy.InitFromRemote(ZRF_PARM_DOUBLE, 0, 0, 1, 10, "2.5", "", "%.1lf", "", nullptr));
    EXPECT_STREQ(copy.GetText(true), "2.5");
    // Remote labels arrive as one block of null-separated strings. The default text "High"
    // resolves to index 1.
    const char labels[] = "Low\0High\0";
    ZRFparm list;
    ASSERT_TRUE(list.InitFromRemote(ZRF_PARM_UINT8, 0, 0, 0, 1, "High", "", "", "", labels));
    EXPECT_EQ(list.LabelCount(), 2);
    EXPECT_EQ(list.Value(), 1);
    EXPECT_STREQ(list.GetText(true), "High");
}

// ---------------------------------------------------------------- files and saving

TEST_F(ParmTest, FirstStartWritesEveryGroupWithDefaults) {
    int32_t a = 0;
    char b[64] = {};
    double c = 0;
    ZRFparm pa("Alpha.A", 0, 4, 10, &a, 1);
    ZRFparm pb("Alpha.B", "text", b, 0, "%s");
    ZRFparm pc("Beta", 0, 0.25, 1, &c, 2);
    g_fakeWriteFilter.Reset();
    // With no group files on disk, Load returns false. Every parameter then counts as modified (2
    // in Alpha), so the first Save writes each group.
    EXPECT_FALSE(ZRFparm::Load());
    const auto groups = ZRFparm::Groups();
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_STREQ(groups[0].fileName, "Alpha.par");
    EXPECT_EQ(groups[0].count, 2);
    EXPECT_EQ(groups[0].modified, 2);
    EXPECT_TRUE(ZRFparm::Save(false));
    // Each group goes to "<group>.par" as name=value lines ended by '\n'. A double is written with
    // %f ("0.250000") whatever its display format.
    EXPECT_EQ(ReadWholeFile("Alpha.par"), "Alpha.A=4\nAlpha.B=text\n");
    EXPECT_EQ(ReadWholeFile("Beta.par"), "Beta=0.250000\n");
    // ReadFromFile reads the saved value back from the group file. A name that has no line gives
    // an empty string.
    EXPECT_EQ(ZRFparm::ReadFromFile("Alpha.B"), "text");
    EXPECT_EQ(ZRFparm::ReadFromFile("Alpha.C"), "");
    // Writing goes through a ".tmp" file that does not remain once Save succeeds.
    EXPECT_FALSE(fs::exists("Alpha.par.tmp"));
}

TEST_F(ParmTest, RefusedValuesNeverReachTheFile) {
    ZRFparm number("R.Number", 0, 3, 10, static_cast<int32_t*>(nullptr), 0, "%.0lf");
    ZRFparm address("R.Address", "10.0.0.1", 0, "%N", nullptr);
    ZRFparm time("R.Time", "120000", 0, "%T", nullptr);
    ZRFparm date("R.Date", "010124", 0, "%D", nullptr);
    ZRFparm other("R.Other", 0, 0, 100, static_cast<int32_t*>(nullptr), 0);
    EXPECT_FALSE(ZRFparm::Load());
    ASSERT_TRUE(ZRFparm::Save(false));
    const std::string good = ReadWholeFile("R.par");

    // With save requested (second argument true), each refused SetText is rejected and marks
    // nothing. The only difference in the rewritten file is the one made by SetValue on R.Other.
    EXPECT_FALSE(number.SetText("12", true));
    EXPECT_FALSE(number.SetText("-1", true));
    EXPECT_FALSE(address.SetText("0.1.2.3", true));
    EXPECT_FALSE(time.SetText("246000", true));
    EXPECT_FALSE(date.SetText("310424", true));
    other.SetValue(5);  // the group is saved again
    ASSERT_TRUE(ZRFparm::Save(false));
    // 9 is the length of "R.Other=0", so the expected text swaps exactly that line for
    // "R.Other=5".
    EXPECT_EQ(ReadWholeFile("R.par"), std::string(good).replace(good.find("R.Other=0"), 9, "R.Other=5"));
    EXPECT_EQ(number.Value(), 3);
    EXPECT_STREQ(address.GetText(true), "10.0.0.1");
}

// A stored value outside its limits gives way to the default, unless the default itself lies
// outside them (a range not known yet, widened later by the program): then it stays as read.
// A value refused when it is set leaves the parameter as it was.
TEST_F(ParmTest, StoredValuesOutsideTheirLimitsTakeTheDefaultUnlessTheRangeIsNotKnownYet) {
    // W.Width has min 10, default 0 and max 1800. Its default lies outside its own range, so the
    // stored 2000 is kept. W.Bound's stored 50 exceeds max 10, and W.Ip and W.Time hold refused
    // texts, so each of those takes its default.
    WriteWholeFile("W.par", "W.Bound=50\nW.Ip=0.1.2.3\nW.Time=246000\nW.Width=2000\n");
    int32_t bound = 0;
    ZRFparm width("W.Width", 10, 0, 1800, static_cast<int32_t*>(nullptr), 0, "%.0lf");
    ZRFparm boundParm("W.Bound", 0, 4, 10, &bound, 0, "%.0lf");
    ZRFparm address("W.Ip", "10.0.0.1", 0, "%N", nullptr);
    ZRFparm time("W.Time", "120000", 0, "%T", nullptr);
    ASSERT_TRUE(ZRFparm::Load());
    EXPECT_EQ(width.Value(), 2000);
    EXPECT_EQ(boundParm.Value(), 4);
    // The default replacing an out-of-range stored value is also written to the bound variable.
    EXPECT_EQ(bound, 4);
    EXPECT_STREQ(address.GetText(false), "10.0.0.1");
    EXPECT_STREQ(time.GetText(false), "120000");
    EXPECT_EQ(ZRFparm::Groups()[0].modified, 0) << "the file is left as it is";
    width.SetMax(2500);  // the program widens the range
    EXPECT_EQ(width.Value(), 2000);
    // Even after SetMax widens the range to 2500, 3000 is refused and the kept 2000 stays.
    EXPECT_FALSE(width.SetText("3000", true));
    EXPECT_EQ(width.Value(), 2000) << "refused when set: the value stays as it was";
    width.SetValue(2000);
    ASSERT_TRUE(ZRFparm::Save(false));
    EXPECT_NE(ReadWholeFile("W.par").find("W.Width=2000\n"), std::string::npos);
}

// A text parameter never holds a control character, so its file line reads back the same and
// sets nothing else.
TEST_F(ParmTest, ControlCharactersInTextsAreRefused) {
    char peers[64] = {};
    int32_t spacing = 0;
    ZRFparm text("C.Peers", "", peers, 0, "%s");
    // Empty rejected-character list: even with the filter, control characters are refused rather
    // than stripped.
    ZRFparm filtered("C.Filtered", "", 0, "", "");  // a rejected-character list keeps only what passes
    ZRFparm address("C.Address", "10.0.0.1", 0, "%N", nullptr);
    ZRFparm other("C.Spacing", 0, 10, 3200, &spacing, 0, "%.0lf");
    ZRFparm::Load();
    for (ZRFparm* p : {&text, &filtered})
        for (const char* t : {"x\nC.Spacing=3199", "x\rC.Spacing=3199", "a\tb", "a\x01", "a\x7f"}) {
            EXPECT_FALSE(p->SetText(t, true)) << p->Name() << " " << t;
            EXPECT_STREQ(p->GetText(false), "") << p->Name();
        }
    EXPECT_FALSE(address.SetText("10.0.0.2\nC.Spacing=3199", true));
    EXPECT_STREQ(address.GetText(false), "10.0.0.1");
    EXPECT_TRUE(text.SetText("peer-1 peer-2", true));
    ASSERT_TRUE(ZRFparm::Save(false));
    ZRFparm::ResetRegistry();

    ZRFparm again("C.Peers", "", peers, 0, "%s");
    ZRFparm otherAgain("C.Spacing", 0, 10, 3200, &spacing, 0, "%.0lf");
    ZRFparm::Load();
    EXPECT_STREQ(peers, "peer-1 peer-2");
    // After reloading, spacing keeps its default 10. This proves that no injected "C.Spacing=3199"
    // line reached C.par.
    EXPECT_EQ(spacing, 10);
}

// Every type survives its file form: written by one run, read back by the next.
TEST_F(ParmTest, EveryTypeRoundTripsThroughItsGroupFile) {
    struct Case {
        const char* name;
        const char* text;     // set before saving
        const char* display;  // shown after reloading
    };
    const Case cases[] = {
        {"All.Int8", "-12", "-12"},
        {"All.Uint8", "On", "On"},
        {"All.Int16", "-3000", "-3000"},
        {"All.Uint16", "65000", "65000"},
        {"All.Int32", "-2000000", "-2000000"},
        {"All.Uint32", "4000000000", "4000000000"},
        {"All.Float", "1.25", "1.25"},
        {"All.Double", "-0.125", "-0.125"},
        {"All.String", "a b=c", "a b=c"},
        {"All.Ip", "10.1.2.3", "10.1.2.3"},
        {"All.Time", "235958", "23:59:58"},
        {"All.Date", "290224", "29/02/24"},
    };
    // Builds the same parameter set twice, one per simulated run. Int8 and Int16 have real ranges,
    // and Uint8 uses the Off/On labels. The others have min and max 0, so SetText checks no range.
    auto make = [](std::vector<std::unique_ptr<ZRFparm>>& out) {
        out.push_back(
            std::make_unique<ZRFparm>("All.Int8", -100, 0, 100, static_cast<int8_t*>(nullptr), 0, "%.0lf"));
        out.push_back(
            std::make_unique<ZRFparm>("All.Uint8", 0, 0, 1, static_cast<uint8_t*>(nullptr), 0, kOffOn, ""));
        out.push_back(std::make_unique<ZRFparm>("All.Int16", -30000, 0, 30000, static_cast<int16_t*>(nullptr),
                                                0, "%.0lf"));
        out.push_back(
            std::make_unique<ZRFparm>("All.Uint16", 0, 0, 0, static_cast<uint16_t*>(nullptr), 0, "%.0lf"));
        out.push_back(
            std::make_unique<ZRFparm>("All.Int32", 0, 0, 0, static_cast<int32_t*>(nullptr), 0, "%.0lf"));
        out.push_back(
            std::make_unique<ZRFparm>("All.Uint32", 0, 0, 0, static_cast<uint32_t*>(nullptr), 0, "%.0lf"));
        out.push_back(std::make_unique<ZRFparm>("All.Float", 0, 0, 0, static_cast<float*>(nullptr), 0, "%g"));
        out.push_back(
            std::make_unique<ZRFparm>("All.Double", 0, 0, 0, static_cast<double*>(nullptr), 0, "%g"));
        out.push_back(std::make_unique<ZRFparm>("All.String", "", 0, "%s", nullptr));
        out.push_back(std::make_unique<ZRFparm>("All.Ip", "1.1.1.1", 0, "%N", nullptr));
        out.push_back(std::make_unique<ZRFparm>("All.Time", "000000", 0, "%T", nullptr));
        out.push_back(std::make_unique<ZRFparm>("All.Date", "000000", 0, "%D", nullptr));
    };
    {
        std::vector<std::unique_ptr<ZRFparm>> first;
        make(first);
        // No file exists yet, so this Load returns false. The second run's Load asserts true
        // because Save has written All.par.
        ZRFparm::Load();
        for (const Case& c : cases) ASSERT_TRUE(ZRFparm::Find(c.name)->SetText(c.text, false)) << c.name;
        ASSERT_TRUE(ZRFparm::Save(false));
        ZRFparm::ResetRegistry();
    }
    std::vector<std::unique_ptr<ZRFparm>> second;
    make(second);
    ASSERT_TRUE(ZRFparm::Load());
    for (const Case& c : cases) {
        ZRFparm* p = ZRFparm::Find(c.name);
        EXPECT_STREQ(p->GetText(true), c.display) << c.name;
        const std::string json = p->ToJson();
        EXPECT_NE(json.find("\"paramKey\": \"" + std::string(c.name) + "\""), std::string::npos) << json;
    }
    // The exact comparison relies on double holding 4000000000 without rounding.
    EXPECT_EQ(ZRFparm::Find("All.Uint32")->Value(), 4000000000.0);
}

TEST_F(ParmTest, LoadReadsLinesWithAnyLineEnd) {
    // Both CRLF and LF line ends are read. The unknown name G.Unknown and the line with no '=' are
    // skipped. G.Name is split at its first '=', so it gets "x=y". The final line has no line end,
    // and G.B still reads as 5.
    WriteWholeFile("G.par", "G.A=7\r\nG.Unknown=1\nno equals sign\nG.Name=x=y\r\nG.B=5");
    int32_t a = 0, b = 0;
    char name[64] = {};
    ZRFparm pa("G.A", 0, 0, 0, &a, 0);
    ZRFparm pb("G.B", 0, 0, 0, &b, 0);
    ZRFparm pn("G.Name", "", name, 0, "%s");
    EXPECT_TRUE(ZRFparm::Load());
    EXPECT_EQ(a, 7);
    EXPECT_EQ(b, 5) << "the last line keeps its last character";
    EXPECT_STREQ(name, "x=y");
    // Reading a file that matches every registered name leaves nothing modified.
    EXPECT_EQ(ZRFparm::Groups()[0].modified, 0);
    pa.SetValue(8, false);
    EXPECT_TRUE(ZRFparm::Save(false));
    // The rewrite lists only registered names, sorted, so G.Unknown disappears from the file.
    EXPECT_EQ(ReadWholeFile("G.par"), "G.A=8\nG.B=5\nG.Name=x=y\n") << "unknown names are dropped";
}

TEST_F(ParmTest, SaverCoalescesABurstIntoOneWrite) {
    WriteWholeFile("Burst.par", "Burst.A=0\nBurst.B=0\nBurst.C=0\n");
    int32_t a = 0, b = 0, c = 0;
    ZRFparm pa("Burst.A", 0, 0, 0, &a, 0);
    ZRFparm pb("Burst.B", 0, 0, 0, &b, 0);
    ZRFparm pc("Burst.C", 0, 0, 0, &c, 0);
    ASSERT_TRUE(ZRFparm::Load());
    // Both counters are taken before any change. The log check and the saver wait then see only
    // what follows.
    const uint64_t from = ZRFlog::Instance()->WriteCount();
    const uint64_t passes = ZRFparm::SaverPasses();
    pa.SetValue(1);
    pb.SetText("2", true);
    pc.BeginEdit();
    pc.SetText("3", true);
    pc.EndEdit();
    // Three changes of different kinds (SetValue, SetText with save, and an edit ended by EndEdit)
    // must land in one background pass. The single "saving" line with "3 items modified" shows
    // they were merged into one write. WaitSaverPass returns false if no pass follows in time.
    ASSERT_TRUE(ZRFparm::WaitSaverPass(passes, 10000));
    EXPECT_EQ(ReadWholeFile("Burst.par"), "Burst.A=1\nBurst.B=2\nBurst.C=3\n");
    const auto lines = LogLinesSince(from, "saving ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], " saving Burst.par (3 items modified)");
}

TEST_F(ParmTest, PollingFindsDirectChangesOfBoundVariables) {
    int32_t a = 0;
    ZRFparm pa("Poll.A", 0, 0, 0, &a, 0);
    ZRFparm::Load();
    ZRFparm::Save(false);
    a = 42;
    // Save(true) first polls the bound variables. The direct write a = 42 is found and saved
    // without any call on the parameter.
    EXPECT_TRUE(ZRFparm::Save(true));
    EXPECT_EQ(ReadWholeFile("Poll.par"), "Poll.A=42\n");
}

TEST_F(ParmTest, SaverPollWritesDirectChanges) {
    // Short timing so that the background saver passes come quickly.
    ZRFparm::SetSaverTiming(ZRFparmTiming{50, 10});
    int32_t a = 0;
    ZRFparm pa("Poll.A", 0, 0, 0, &a, 0);
    ZRFparm::Load();
    a = 7;
    // Each pass either polls or writes; a handful of passes must carry the change to the file.
    for (int i = 0; i < 20 && ReadWholeFile("Poll.par") != "Poll.A=7\n"; ++i)
        ASSERT_TRUE(ZRFparm::WaitSaverPass(ZRFparm::SaverPasses(), 10000));
    EXPECT_EQ(ReadWholeFile("Poll.par"), "Poll.A=7\n");
}

TEST_F(ParmTest, FailedWriteKeepsTheChangesForTheNextSave) {
    int32_t a = 0;
    ZRFparm pa("Keep.A", 0, 0, 0, &a, 0);
    ZRFparm::Load();
    // A directory standing at the temporary path makes the write fail before Keep.par is touched.
    fs::create_directories("Keep.par.tmp");  // the temporary file cannot be made
    const uint64_t from = ZRFlog::Instance()->WriteCount();
    EXPECT_FALSE(ZRFparm::Save(false));
    // The failure is logged with the system error, and the group stays marked as modified.
    EXPECT_EQ(LogLinesSince(from, "Keep.par: Is a directory; its changes are kept").size(), 1u);
    EXPECT_FALSE(fs::exists("Keep.par"));
    fs::remove("Keep.par.tmp");
    // Once the directory is gone, the kept change is written without being set again.
    EXPECT_TRUE(ZRFparm::Save(false));
    EXPECT_EQ(ReadWholeFile("Keep.par"), "Keep.A=0\n");
}

TEST_F(ParmTest, ConcurrentChangesAndSavesStayConsistent) {
    char name[64] = {};
    int32_t n = 0;
    ZRFparm text("Mt.Text", "", name, 0, "%s");
    ZRFparm number("Mt.Number", 0, 0, 0, &n, 0);
    ZRFparm::Load();
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    // Four writers each run 2000 rounds. Each writes a 40-character text of its own letter ('a' to
    // 'd'), sets the number to the round index and reads the text back, while a fifth thread saves
    // in a loop.
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            const std::string a(40, static_cast<char>('a' + t));
            for (int i = 0; i < 2000; ++i) {
                text.SetText(a.c_str(), true);
                number.SetValue(i);
                (void)text.Text(true);
            }
        });
    }
    std::thread saver([&] {
        while (!stop.load()) ZRFparm::Save(false);
    });
    for (auto& w : writers) w.join();
    stop = true;
    saver.join();
    // A final Save after all threads stop writes the settled state. Every writer ends on round
    // 1999, so the number is 1999 whichever thread finished last.
    ZRFparm::Save(false);
    const auto lines = SplitLines(ReadWholeFile("Mt.par"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Mt.Number=1999");
    const std::string value = lines[1].substr(std::string("Mt.Text=").size());
    ASSERT_EQ(value.size(), 40u);
    // Exactly one writer's text must appear whole: 40 copies of a single letter, never a mix of
    // two threads' writes.
    EXPECT_EQ(value, std::string(40, value[0])) << "never a torn text";
}

}  // namespace
