// Error registry: template choice, placeholder expansion, code texts, the application's
// filter and posting to the panel.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "app_fixture.h"
#include "frameworklib/http/zrf_http_resource.h"
#include "frameworklib/ui/zrf_messages.h"
#include "machine/zrf_auto.h"
#include "machine/zrf_drv.h"

namespace {

// One captured call to the post hook: message id, the two word values and the payload the post
// carries.
struct Posted {
    uint32_t message;
    int64_t w, l;
    std::shared_ptr<void> payload;
};
// Points at the current fixture's vector only between SetUp and TearDown; RecordPost ignores posts
// while it is null.
std::vector<Posted>* posted = nullptr;

bool RecordPost(uint32_t message, int64_t w, int64_t l, std::shared_ptr<void> payload) {
    if (posted != nullptr) posted->push_back({message, w, l, std::move(payload)});
    // Reporting success makes the posting functions' results depend only on their own checks.
    return true;
}

class FilterApp : public ZRFapp {
  public:
    bool SetError(ZRFerror* e) override {
        seen.push_back(e->code);
        // Returning false stops the post: PostError then returns 0 and nothing reaches RecordPost.
        return e->code != 13;  // the application drops code 13
    }
    std::vector<int> seen;
};

class Errors : public apptest::InTempDir {
  protected:
    void SetUp() override {
        InTempDir::SetUp();
        app_ = std::make_unique<FilterApp>();
        // The framework's and drivers' templates are registered before the post hook is set, so
        // each test sees the full registry, such as 514 and 509.
        ZRFauto::InstallFrameworkHooks();
        app_->RegisterFrameworkErrors();
        ZRFauto::RegisterDriverAlarms();
        posted = &posts_;
        ZRFapp::SetPostHook(RecordPost);
    }
    void TearDown() override {
        // The hook is cleared before the pointer so no post can land in a destroyed fixture.
        ZRFapp::SetPostHook(nullptr);
        posted = nullptr;
        app_.reset();
        InTempDir::TearDown();
    }
    std::unique_ptr<ZRFerror> Format(int code, int p1, int p2, int p3, const char* custom,
                                     bool list = false) {
        ZRFerrorEntry q;
        q.code = code;
        q.p1 = p1;
        q.p2 = p2;
        q.p3 = p3;
        q.message = custom;
        return std::unique_ptr<ZRFerror>(app_->FormatError(&q, list));
    }
    std::unique_ptr<FilterApp> app_;
    std::vector<Posted> posts_;
};

TEST_F(Errors, TemplatesAndCodeTexts) {
    app_->RegisterError(700, "<Plain>", 1);
    app_->RegisterError(701, "P1=$1 P2=$2 P3=$3 C=$c E=$e $x$", 2);
    app_->RegisterError(702, "$u$a$d", 0);
    app_->RegisterError(703, "Hex", 0x10000 | 4);
    struct Case {
        int code, p1, p2, p3;
        const char* custom;
        const char* message;
        const char* codeText;
        int flags;
    } cases[] = {
        {904, 0, 0, 0, "Link A", "Link A|Queue Overrun!", "#904", 32},
        {900, 0, 0, 0, nullptr, "", "#900", 32},                          // no custom text: ""
        {514, 1, 0, 0, "", "|<Min. limit switch reached>", "#514,1", 0},  // the specific template
        {514, 3, 0, 0, "", "|<Limit switch reached>", "#514,3", 0},       // the general one
        {514, 0, 0, 0, "", "|<Limit switch reached>", "#514", 0},
        {77, 0, 5, 0, "M", "Error #77,5|M", "#77,0,5", 0},  // no template at all
        {77, 0, 0, 0, "", "Error #77", "#77", 0},
        {700, 0, 0, 0, " and more", "<Plain> and more", "#700", 1},  // custom text appended
        {701, 4, 5, 6, "", "P1=4 P2=5 P3=6 C=701 E=#701,4,5,6 ", "#701,4,5,6", 2},
        {702, 0, 0, 0, "", "", "#702", 0},  // names absent: nothing
        {703, 255, 0, 16, "", "Hex", "#703,0xFF,0x0,0x10", 0x10004},
    };
    // From the cases: codeText is "#" with the code and the parameters up to the last nonzero one
    // (77 with 0,5,0 gives "#77,0,5"); flag 0x10000 writes them in hex and stays in the flags;
    // $1..$3 are parameters, $c the code, $e the code text, and $x expands to nothing.
    for (const Case& c : cases) {
        auto e = Format(c.code, c.p1, c.p2, c.p3, c.custom);
        EXPECT_STREQ(e->message, c.message) << c.code;
        EXPECT_STREQ(e->codeText, c.codeText) << c.code;
        EXPECT_EQ(e->flags, c.flags) << c.code;
    }
}

TEST_F(Errors, DriverUnitsAndAxes) {
    ZRFdrv drv;
    std::strcpy(drv.name, "Feeder");
    drv.unit = 3;
    std::strcpy(drv.axes[1].name, "X");
    // An axis template is keyed by unit, axis and code; $d becomes "<Feeder:X unit>", and the code
    // text adds "U3:1" for unit 3, axis 1.
    app_->RegisterAxisError(&drv, 1, 600, "$d stalled", 16);
    app_->RegisterUnitError(&drv, 601, "$u hot, $a", 0);

    ZRFerrorEntry q;
    q.code = 600;
    q.unit = 3;
    q.unitName = drv.name;
    q.axis = 1;
    q.axisName = drv.axes[1].name;
    std::unique_ptr<ZRFerror> e(app_->FormatError(&q, false));
    EXPECT_STREQ(e->message, "<Feeder:X unit> stalled");
    EXPECT_STREQ(e->codeText, "#600,U3:1");
    EXPECT_EQ(e->flags, 16);

    // Another unit's axis does not take the unit's template; the drive alarm for any unit does.
    q.code = 509;
    // Unit 4 misses the unit-3 key, so 600 falls back to "Error #600" with flags 0, while 509 from
    // RegisterDriverAlarms matches any unit; both still take the unit:axis prefix from the entry's
    // names.
    q.unit = 4;
    e.reset(app_->FormatError(&q, false));
    EXPECT_STREQ(e->message, "<Feeder:X unit>|<Following error>");
    q.code = 600;
    e.reset(app_->FormatError(&q, false));
    EXPECT_STREQ(e->message, "<Feeder:X unit>|Error #600");
    EXPECT_EQ(e->flags, 0);

    q.code = 601;
    q.unit = 3;
    // Without an axis, $u gives "<Feeder unit>" and $a expands to nothing, leaving the trailing ",
    // ".
    q.axis = -1;
    q.axisName = nullptr;
    e.reset(app_->FormatError(&q, false));
    EXPECT_STREQ(e->message, "<Feeder unit> hot, ");

    // Registering the same key again replaces the template.
    int before = app_->ErrorCount();
    // An unchanged count shows the entry was replaced, not appended.
    app_->RegisterAxisError(&drv, 1, 600, "$d replaced", 0);
    EXPECT_EQ(app_->ErrorCount(), before);
}

TEST_F(Errors, ExpansionIsBoundedAndNeverRecursive) {
    // Custom texts (link names from peers) may hold '$': they are copied, never expanded.
    auto e = Format(904, 0, 0, 0, "$m$m$e");
    // Only the template is expanded; custom text is copied as is, so a '$' from a peer cannot pull
    // in further names.
    EXPECT_STREQ(e->message, "$m$m$e|Queue Overrun!");
    app_->RegisterError(710, "Text ", 0);
    e = Format(710, 7, 0, 0, "$1");
    EXPECT_STREQ(e->message, "Text $1");

    // A long custom text is cut to what the record holds.
    std::string longText(2000, 'x');
    e = Format(905, 0, 0, 0, longText.c_str());
    // The message holds at most 511 characters plus the terminator; the 2000-character text is cut
    // there.
    EXPECT_EQ(std::strlen(e->message), 511u);
    EXPECT_EQ(std::string(e->message), std::string(511, 'x'));
}

TEST_F(Errors, PostErrorGoesThroughTheApplicationsFilter) {
    // PostError returns 1 when posted and 0 when the filter dropped the record; the filter still
    // saw both codes, in order.
    EXPECT_EQ(app_->PostError(904, 0, 0, 0, "Link"), 1);
    EXPECT_EQ(app_->PostError(13, 1, 2, 3, "dropped"), 0);
    EXPECT_EQ(app_->seen, (std::vector<int>{904, 13}));
    ASSERT_EQ(posts_.size(), 1u);
    EXPECT_EQ(posts_[0].message, WM_ZRF_ERROR);
    EXPECT_EQ(posts_[0].w, ZRF_ERROR_TAG);
    // The l value carries the record's address, and the shared payload owns that same record.
    auto* rec = reinterpret_cast<ZRFerror*>(static_cast<intptr_t>(posts_[0].l));
    EXPECT_EQ(rec, posts_[0].payload.get());
    EXPECT_STREQ(rec->message, "Link|Queue Overrun!");

    ZRFerror out;
    // GetError formats into the caller's record without posting; messageText points at the same
    // buffer as message.
    EXPECT_TRUE(app_->GetError(&out, 77, 0, 5, 0, "M"));
    EXPECT_STREQ(out.message, "Error #77,5|M");
    EXPECT_EQ(out.message, out.messageText);
    EXPECT_STREQ(out.codeText, "#77,0,5");
}

TEST_F(Errors, PostCommandAndTaggedMessages) {
    EXPECT_TRUE(app_->PostCommand(55, -3));
    EXPECT_TRUE(app_->PostTagged(0x42555454, 12, 1));
    EXPECT_TRUE(app_->PostTagged(0x434F4D4D, 10001, 0));
    // An unrecognized tag returns false and posts nothing, leaving three posts; the two known tags
    // map to the button and popup messages.
    EXPECT_FALSE(app_->PostTagged(0x41424344, 1, 1));
    ASSERT_EQ(posts_.size(), 3u);
    EXPECT_EQ(posts_[0].message, WM_ZRF_COMMAND);
    EXPECT_EQ(posts_[0].w, 55);
    EXPECT_EQ(posts_[0].l, -3);
    EXPECT_EQ(posts_[1].message, WM_ZRF_BUTTON);
    EXPECT_EQ(posts_[2].message, WM_ZRF_POPUP);
}

TEST_F(Errors, DumpListsEveryTemplateSorted) {
    std::strcpy(app_->Identification, "test");
    app_->RegisterError(950, "Z<Last>", 0);
    // LogMark sets a point in the log so only the lines dump_errors writes are checked.
    uint64_t mark = apptest::LogMark();
    // With no page the list goes to "errors (" + Identification + ").txt" in the working folder,
    // each line the code padded to a column, then the template.
    app_->dump_errors(nullptr);
    const std::string text = ReadFile("errors (test).txt");
    EXPECT_NE(text.find("#509                     [Unit:Axis]|Following error\n"), std::string::npos) << text;
    EXPECT_NE(text.find("#900                     [custom_message]\n"), std::string::npos);
    EXPECT_LT(text.find("#501 "), text.find("#900 "));
    EXPECT_LT(text.find("#900 "), text.find("#950 "));
    auto lines = apptest::LogLinesSince(mark);
    // 28 entries include the 950 registered above.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "dump_errors(28 entries)"), lines.end());
    // The registry itself keeps its order and the translation check stays as it was.
    EXPECT_EQ(app_->ErrorEntry(0).code, 900);
    EXPECT_FALSE(app_->CheckLocalization);

    // The web page's form of the list.
    ZRFhttpresource page;
    app_->dump_errors(&page);
    const std::string html(page.Output(), page.OutputLength());
    // For a page the same lines end in "<br>" and go to the resource's output instead of the file.
    EXPECT_NE(html.find("#509                     [Unit:Axis]|Following error<br>\n"), std::string::npos);
}

}  // namespace
