// Web resources: the answer writers, route registration and the codecs.
#include <gtest/gtest.h>

#include <string>

#include "frameworklib/http/zrf_http.h"
#include "frameworklib/http/zrf_http_resource.h"

namespace {

// Exposes the written output as a string. The destructor withdraws the page's routes, so no table
// keeps a pointer to a destroyed page.
class Page final : public ZRFhttpresource {
  public:
    ~Page() override { Withdraw(); }
    std::string Text() const {
        // Output() can be null when nothing was written; the empty literal then stands in, read
        // together with OutputLength().
        return std::string(Output() ? Output() : "", static_cast<size_t>(OutputLength()));
    }
};

// The content type chooses the writer, so the same calls give JSON or XML. The top-level name "a"
// becomes the XML root element but does not appear in the JSON.
TEST(HttpResource, JsonAndXmlWritersProduceTheDocumentedBytes) {
    Page json;
    json.SetContentType("application/json", nullptr);
    json.BeginObject("a");
    json.WriteInt("x", 1);
    json.WriteValue("y", "%s", "z");
    json.EndBlock();
    EXPECT_EQ(json.Text(), "{\r\n\r\n  \"x\": 1,\r\n  \"y\": \"z\"\r\n}");

    Page xml;
    xml.SetContentType("application/xml", nullptr);
    xml.BeginObject("a");
    xml.WriteInt("x", 1);
    xml.WriteValue("y", "%s", "z");
    xml.EndBlock();
    EXPECT_EQ(xml.Text(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<a>\r\n  <x>1</x>\r\n  <y>z</y>\r\n</a>\r\n");
}

TEST(HttpResource, NestedJsonArraysAndObjects) {
    Page p;
    p.SetContentType("application/json", nullptr);
    p.BeginObject("DebugLog");
    p.WriteInt("count", 2);
    p.BeginArray("log");
    p.BeginObject("entry");
    p.WriteString("msg", "a");
    p.EndBlock();
    p.BeginObject("entry");
    p.WriteBool("ok", true);
    p.EndBlock();
    p.EndBlock();
    p.EndBlock();
    EXPECT_EQ(
        p.Text(),
        "{\r\n\r\n  \"count\": 2,\r\n  \"log\": [\r\n    {\r\n      \"msg\": \"a\"\r\n    },\r\n    {\r\n"
        "      \"ok\": true\r\n    }\r\n  ]\r\n}");
}

// The expected texts pin each mode's escaping. JSON writes a quote as &quot;, writes some
// characters as 0X followed by hex digits, and doubles a backslash. XML uses the named entities
// for <, &, ' and >.
TEST(HttpResource, ValuesAreEscapedByMode) {
    struct Case {
        const char* type;
        const char* value;
        const char* expected;
    } cases[] = {
        {"application/json", "say \"hi\"", "[\r\n\r\n  \"say &quot;hi&quot;\"\r\n]"},
        {"application/json", "a~b", "[\r\n\r\n  \"a0X7Eb\"\r\n]"},
        {"application/json", "\xC3", "[\r\n\r\n  \"0XFFFFFFC3\"\r\n]"},
        {"application/json", "<b>\\", "[\r\n\r\n  \"<b>\\\\\"\r\n]"},
        {"application/json", "line\nfeed", "[\r\n\r\n  \"line0X0Afeed\"\r\n]"},
        {"application/xml", "<a&'b'>",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<L>\r\n  "
         "<V>&lt;a&amp;&apos;b&apos;&gt;</V>\r\n</L>\r\n"},
    };
    for (const auto& c : cases) {
        Page p;
        p.SetContentType(c.type, nullptr);
        p.BeginArray("L");
        p.WriteValue("V", nullptr, c.value);
        p.EndBlock();
        EXPECT_EQ(p.Text(), c.expected) << c.value;
    }
}

// Each quote expands to six bytes. The 3000 quotes would need 18000, but the output stays under
// 1100 bytes and still ends with the closing quote and bracket.
TEST(HttpResource, OverlongValuesAreCutNotOverflowed) {
    Page p;
    p.SetContentType("application/json", nullptr);
    p.BeginArray("L");
    std::string quotes(3000, '"');
    p.WriteValue("V", nullptr, quotes.c_str());
    p.EndBlock();
    const std::string text = p.Text();
    EXPECT_LT(text.size(), 1100u);
    EXPECT_EQ(text.substr(text.size() - 4), "\"\r\n]");
}

// The title and style go into the head after kDefaultHead. Reset brings back the default title and
// drops the style.
TEST(HttpResource, HtmlHeadAndBodyHandling) {
    Page html;
    html.SetTitle("T");
    html.SetStyle("s{}");
    html.Printf("x");
    const std::string head = std::string(ZRFhttpresource::kDefaultHead) +
                             "\r\n<title>T</title>\r\n<style>\r\ns{}\r\n</style>\r\n</head>\r\nx";
    EXPECT_EQ(html.Text(), head);
    html.Reset();
    html.Printf("y");  // back to the default title, no style
    EXPECT_NE(html.Text().find("<title>Halvern Systems</title>"), std::string::npos);
    EXPECT_EQ(html.Text().find("<style>"), std::string::npos);

    Page body;
    // The length 2 given with SetBody keeps the binary bytes, and a later Printf appends after
    // them.
    body.SetBody("\x01\x02", 2);
    body.Printf("%s", "abc");  // appends behind the binary body, no head
    EXPECT_EQ(body.Text(), std::string("\x01\x02"
                                       "abc",
                                       5));

    Page big;
    big.SetContentType("text/plain", nullptr);
    std::string long_text(100000, 'q');
    big.Printf("%s", long_text.c_str());  // more than the free space: grows, nothing cut
    EXPECT_EQ(big.Text(), long_text);
}

TEST(HttpResource, RegisterSplitsPatternsIntoRoutes) {
    Page p;
    // Splits on ';' into two exact routes of table 1, both at level 2.
    p.Register("/xml/devices;/json/devices", 2, 1);
    Page q;
    q.Register("/Logs-*", 0, 1);
    int mine = 0;
    for (const ZRFhttproute& r : ZRFhttproute::Table(1)) {
        if (r.resource == &p) {
            ++mine;
            EXPECT_FALSE(r.prefix);
        }
        if (r.resource == &q) {
            EXPECT_TRUE(r.prefix);
            // A trailing '*' makes a prefix route, and its length counts the characters before the
            // star: "/Logs-" is 6.
            EXPECT_EQ(r.length, 6);
            EXPECT_TRUE(ZRFhttp::MatchRoute("/Logs-machine-240101.zip", r));
            EXPECT_FALSE(ZRFhttp::MatchRoute("/Log", r));
        }
    }
    EXPECT_EQ(mine, 2);
    EXPECT_EQ(p.Level(), 2);
    ZRFhttproute exact;
    std::snprintf(exact.pattern, sizeof(exact.pattern), "/parameters");
    // Length 11 is strlen("/parameters"). The route matches when a '?' follows, but not when
    // another character follows, and it compares case-sensitively.
    exact.length = 11;
    EXPECT_TRUE(ZRFhttp::MatchRoute("/parameters?x=1", exact));
    EXPECT_FALSE(ZRFhttp::MatchRoute("/parameters2", exact));
    EXPECT_FALSE(ZRFhttp::MatchRoute("/Parameters", exact));
}

TEST(HttpResource, DestroyedResourcesLeaveTheTables) {
    size_t before = ZRFhttproute::Table(0).size();
    {
        Page p;
        p.Register("/gone;/gone2", 0, 0);
        EXPECT_EQ(ZRFhttproute::Table(0).size(), before + 2);
    }
    EXPECT_EQ(ZRFhttproute::Table(0).size(), before);
}

TEST(HttpCodec, Base64AndUrlCoding) {
    char out[64];
    // 16 characters decode to 12 bytes. Below, 10 characters give 6 bytes, because the trailing
    // group of 2 is dropped.
    EXPECT_EQ(ZRFhttp::DecodeBase64("YWRtaW46c2VjcmV0", out, sizeof(out)), 12);
    EXPECT_STREQ(out, "admin:secret");
    EXPECT_EQ(ZRFhttp::DecodeBase64("YWJjZGVm"
                                    "Zg",
                                    out, sizeof(out)),
              6);  // the incomplete last group is dropped
    EXPECT_STREQ(out, "abcdef");
    EXPECT_EQ(ZRFhttp::DecodeBase64("YWJjZA", out, sizeof(out)), 3);
    EXPECT_STREQ(out, "abc");
    // A small output buffer is never overrun.
    char tiny[5];
    // A full decode would be 9 bytes. Only whole groups that fit in 5 bytes together with the
    // terminating zero are written: 3 bytes plus the zero.
    EXPECT_EQ(ZRFhttp::DecodeBase64("YWJjZGVmZ2hp", tiny, sizeof(tiny)), 3);
    EXPECT_STREQ(tiny, "abc");

    EXPECT_EQ(ZRFhttp::UrlEncode("aZ09-_.~ /%\xC3"), "aZ09-_.~%20%2F%25%C3");
    // '+' becomes a space, while a malformed "%2x" and a lone trailing '%' are kept as written.
    EXPECT_EQ(ZRFhttp::UrlDecode("%41+B%2x%"), "A B%2x%");
}

// Invoke catches the handler's exception and reports ZRF_HTTP_ERROR instead of letting it escape.
TEST(HttpResource, InvokeTurnsExceptionsIntoErrors) {
    class Thrower : public ZRFhttpresource {
        ZRFhttpResult Handle(ZRFhttprequest*) override { throw std::runtime_error("boom"); }
    } t;
    ZRFhttprequest r;
    EXPECT_EQ(t.Invoke(&r), ZRF_HTTP_ERROR);
}

}  // namespace
