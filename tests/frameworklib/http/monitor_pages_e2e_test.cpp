// The monitor pages and their feeds with a stand-in for machine control, and without one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frameworklib/app/zrf_app.h"
#include "frameworklib/http/zrf_http.h"
#include "frameworklib/http/zrf_http_monitor.h"
#include "frameworklib/json/zrf_json.h"
#include "http_client.h"

using httptest::Basic;
using httptest::Get;
using httptest::Response;

namespace {

// One driver with one column: RX1 then fields, and TX2.
struct FakeMachine {
    // The low byte 0x01 sets the "ready" bit, the seven-bit gap stays zero, and the next two
    // 16-bit fields are all ones. That is why torque reads -1 and speed reads 65535, while tx2's
    // 0x12 shows as state 18.
    uint64_t rx1 = 0x000000FFFFFFFF01ull, tx2 = 0x12;
    int8_t debugLevel = 0;
    bool logTx = false, logRx = false;
    // Each named row's cell id is c1r followed by its table index plus one. For example, "Drive"
    // at index 0 is c1r1 and "torque" at index 4 is c1r5. The entry with a null name is the
    // unnamed gap, and the zeroed last entry ends the table.
    ZRFioEntry table[9] = {{100, "Drive"}, {101, &rx1}, {1, "ready"}, {7, nullptr}, {-16, "torque"},
                           {16, "speed"},  {112, &tx2}, {8, "state"}, {0, nullptr}};
    std::vector<std::pair<int, bool>> setLog;
    std::vector<int> toggled;

    // Every callback captures this, so the link stays usable only while this FakeMachine lives;
    // TearDown clears it after each test. Only index 0 yields a driver, so any other id finds
    // none.
    ZRFmonitorLink Link() {
        ZRFmonitorLink l;
        l.getDriver = [this](int i, ZRFmonitorDriver* d) {
            if (i != 0) return false;
            d->name = "Axis<1>";
            d->debugLevel = &debugLevel;
            d->table = table;
            d->logTx = &logTx;
            d->logRx = &logRx;
            // This reads the whole 64-bit word behind the entry's pointer, so it applies only to
            // the rx1 and tx2 entries.
            d->pdoValue = [](const ZRFioEntry& e) { return *static_cast<const uint64_t*>(e.pointer); };
            return true;
        };
        // The calls are recorded in order so the tests can compare them with the phase ids and
        // flags the server derived.
        l.setPhaseLog = [this](int i, bool on) { setLog.emplace_back(i, on); };
        l.togglePhaseLog = [this](int i) { toggled.push_back(i); };
        // The reply is fixed, so a GET of the phase feed can be checked byte for byte.
        l.writePhaseJson = [](ZRFhttpresource* r) {
            r->SetContentType("application/json", nullptr);
            r->Printf("{\"pair\":[]}");
        };
        return l;
    }
};

// Success means json_parse returns a positive count within the 256-token buffer; zero or a
// negative error code counts as invalid.
bool ValidJson(const std::string& text) {
    std::vector<json_token> t(256);
    json_parser p;
    json_parser_init(&p);
    return json_parse(&p, text.data(), text.size(), t.data(), 256) > 0;
}

class MonitorPages : public ::testing::Test {
  protected:
    void SetUp() override {
        app = std::make_unique<ZRFapp>();
        // This base name appears in page titles such as "(varnolt)".
        std::snprintf(app->ExeBaseName, sizeof app->ExeBaseName, "varnolt");
        ASSERT_EQ(app->AddUser(1, "dev", "devpw", "devpw", 5), 0);
        // The server is started with port 0, so the port is read back through LocalPort before any
        // request is sent.
        app->StartHttpServer("/varnolt/", 0);
        ASSERT_NE(app->HttpServer, nullptr);
        port = app->HttpServer->LocalPort();
        // This user exists only because of the AddUser call above; requests without this header
        // test the refusal path.
        auth = Basic("dev:devpw");
    }
    void TearDown() override {
        // The monitor link is cleared before the server goes away, so a later test never reaches a
        // FakeMachine that has already been destroyed.
        ZRFhttpSetMonitorLink({});
        app->HttpServer->Disconnect();
        delete app->HttpServer;
        app->HttpServer = nullptr;
        ZRFhttp::SetAppLink({});
        app.reset();
    }
    // A script's POST (with the header of the server's own pages and scripts unless ownPage is false).
    Response Post(const std::string& target, const std::string& body, bool ownPage = true) {
        // Content-Length is taken from the body, so a body with a truncated or broken JSON text
        // still arrives whole and reaches the parser.
        return httptest::Exchange(port, "POST " + target +
                                            " HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                                            "application/json\r\n" + (ownPage ? httptest::kOwnPage : "") +
                                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    httptest::TempCwd cwd;
    std::unique_ptr<ZRFapp> app;
    int port = 0;
    std::string auth;
};

TEST_F(MonitorPages, FramesAndScriptsWithoutMachineControl) {
    Response r = Get(port, "/varnolt/auto_monitor", auth);
    ASSERT_EQ(r.status, 200);
    const std::string head =
        "<!DOCTYPE HTML>\r\n<html><head>\r\n<meta http-equiv='content-type' "
        "content='text/html;charset=ISO-8859-1'>\r\n<meta http-equiv='cache-control' content='no-cache'>\r\n"
        "<meta Hhttp-equiv='pragma' content='no-cache'>\r\n<script src='js/jquery-3.3.1.min.js'></script>\r\n"
        "<link href='css/hud.css' rel='stylesheet'/>\r\n";
    // This guards the literal's length, so the substr below compares the complete head and not
    // just part of it.
    ASSERT_EQ(head.size(), 299u);
    EXPECT_EQ(r.body.substr(0, 299), head);
    EXPECT_NE(r.body.find("ZRFauto monitor (varnolt)</td>"), std::string::npos);
    EXPECT_NE(
        r.body.find("data.pair[i].id).text(data.pair[i].val); } );\r\n\tsetTimeout(updatePage, 500, url);"),
        std::string::npos);
    EXPECT_NE(r.body.find("$(document).ready(updatePage('json/auto_monitor'));</script>\r\n</html>"),
              std::string::npos);

    // No scheduler: the feeds write nothing, no PID has a name, the PDO page has no table.
    EXPECT_EQ(Get(port, "/varnolt/json/auto_monitor").body, "");
    // With no link, pid_index only passes through into the script's feed URL, and the title's name
    // stays empty.
    r = Get(port, "/varnolt/pid_monitor?pid_index=3", auth);
    EXPECT_NE(r.body.find("ZRPID monitor ()</td>"), std::string::npos);
    EXPECT_NE(r.body.find("updatePage('json/pid_monitor?pid_index=3')"), std::string::npos);
    r = Get(port, "/varnolt/pdo_monitor?id=0", auth);
    EXPECT_EQ(r.body.find("dev-name"), std::string::npos);
    r = Get(port, "/varnolt/json/pdo_monitor?id=0");
    EXPECT_TRUE(ValidJson(r.body)) << r.body;
    EXPECT_EQ(r.body.find("\"id\""), std::string::npos);

    // Levels: the PDO page asks for an administrator, its feed for nobody.
    EXPECT_EQ(Get(port, "/varnolt/pdo_monitor?id=0").status, 401);
    // The remote page also refuses a request that carries no credentials.
    EXPECT_EQ(Get(port, "/varnolt/remote").status, 401);
}

TEST_F(MonitorPages, PhaseFeedReadsThePostedObject) {
    FakeMachine m;
    ZRFhttpSetMonitorLink(m.Link());
    struct Case {
        std::string body;
        std::string answer;
        std::vector<std::pair<int, bool>> setLog;
    } cases[] = {
        {R"({"log_id":3,"log_enable":TRUE})", "", {{2, true}}},
        {R"({"log_enable":"true","log_id":"1"})", "", {{0, true}}},
        {R"({"log_id":2,"log_enable":false,"colour":1})",
         "Unexpected key: colour\nUnexpected key: 1\n",
         {{1, false}}},
        {R"([1,2])", "Object expected\n", {}},
        {R"({"log_id":)", "Failed to parse JSON: -3\n", {}},
        {"{\"log_id\":\"\\x\"}", "Failed to parse JSON: -2\n", {}},
        {R"({"log_id"})", "", {{-1, false}}},  // a key without value reads as empty
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        m.setLog.clear();
        const Response r = Post("/varnolt/json/phase_monitor", c.body);
        EXPECT_EQ(r.status, 200);
        // Even the plain-text error lines come with the JSON content type.
        EXPECT_EQ(r.Header("content-type"), "application/json");
        EXPECT_EQ(r.body, c.answer);
        EXPECT_EQ(m.setLog, c.setLog);
    }
    // A GET of the feed hands the writing over to writePhaseJson.
    EXPECT_EQ(Get(port, "/varnolt/json/phase_monitor").body, "{\"pair\":[]}");
    // Without the header of the server's own pages (another site's page, say) nothing is set.
    m.setLog.clear();
    EXPECT_EQ(Post("/varnolt/json/phase_monitor", R"({"log_id":3,"log_enable":true})", false).status, 401);
    EXPECT_TRUE(m.setLog.empty());

    // The page toggles the log of the phase it is asked for, and -1 when it is asked nothing;
    // a toggle without the header is refused and toggles nothing.
    EXPECT_EQ(Get(port, "/varnolt/phase_monitor?toggle_log=5", auth).status, 401);
    // Unlike the POSTed log_id, toggle_log is passed through without the minus one: 4 toggles
    // phase 4.
    Get(port, "/varnolt/phase_monitor?toggle_log=4", auth + httptest::kOwnPage);
    // With no toggle_log the page still calls togglePhaseLog, using -1.
    Get(port, "/varnolt/phase_monitor", auth);
    EXPECT_EQ(m.toggled, std::vector<int>({4, -1}));
}

TEST_F(MonitorPages, PdoPageAndFeedShowTheIoTable) {
    FakeMachine m;
    ZRFhttpSetMonitorLink(m.Link());
    // Without the header of the server's own pages nothing changes.
    EXPECT_EQ(Get(port, "/varnolt/pdo_monitor?id=0&log_level=3&toggle=rx", auth).status, 401);
    EXPECT_FALSE(m.logRx);
    EXPECT_NE(m.debugLevel, 3);
    // The log_level is applied as well as the toggles, so debugLevel turns into 3.
    Response r = Get(port, "/varnolt/pdo_monitor?id=0&log_level=3&toggle=rx&toggle=tx", auth + httptest::kOwnPage);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(m.debugLevel, 3);
    EXPECT_TRUE(m.logRx);  // the first toggle pair only
    EXPECT_FALSE(m.logTx);
    const std::string& b = r.body;
    // The driver name is HTML-escaped, so "Axis<1>" cannot inject markup into the title.
    EXPECT_NE(b.find("<title>PDOmonitor: Axis&lt;1&gt; (varnolt)</title>"), std::string::npos);
    // A cell's change says it comes from the page, then the page is shown again.
    EXPECT_NE(b.find("<td class='on' onclick='var x = new XMLHttpRequest(); x.open(\"GET\", "
                     "\"pdo_monitor?id=0&log_level=3\"); x.setRequestHeader(\"X-Varnolt-Request\", \"1\"); "
                     "x.onloadend = function() { location.replace(\"pdo_monitor?id=0\"); }; x.send();'>&nbsp;3&nbsp;</td>"),
              std::string::npos);
    // The RX cell is marked on because logRx was just switched on by the request above.
    EXPECT_NE(b.find("<td class='on' onclick='var x = new XMLHttpRequest(); x.open(\"GET\", "
                     "\"pdo_monitor?id=0&toggle=rx\"); x.setRequestHeader(\"X-Varnolt-Request\", \"1\"); "
                     "x.onloadend = function() { location.replace(\"pdo_monitor?id=0\"); }; x.send();'>&nbsp;RX&nbsp;"),
              std::string::npos);
    for (const char* row : {
             "<tr><td class='left' colspan=3>Drive</td></tr>",
             "<tr><td id=c1r2 class='left' colspan=3>RX1: 0x000000FFFFFFFF01</td></tr>",
             "<tr><td class='item'>ready</td><td class='bit' id=c1r3 width='15px'>&#x2B24</td><td "
             "width='65px'>bit 0</td></tr>",
             "<td colspan=2 id=c1r5 width='80px'>-1</td>",     // -16 with all bits set
             "<td colspan=2 id=c1r6 width='80px'>65535</td>",  // 16 with all bits set
             "<tr><td id=c1r7 class='left' colspan=3>TX2: 0x0000000000000012</td></tr>",
             "<td colspan=2 id=c1r8 width='80px'>18</td>",
         })
        EXPECT_NE(b.find(row), std::string::npos) << row;
    EXPECT_NE(b.find("updatePage('json/pdo_monitor?id=0'));"), std::string::npos);

    // The feed needs no credentials, unlike the page that holds the same values.
    r = Get(port, "/varnolt/json/pdo_monitor?id=0");
    EXPECT_EQ(r.Header("content-type"), "application/json");
    EXPECT_TRUE(ValidJson(r.body)) << r.body;
    for (const char* item :
         {"{ \"id\" : \"c1r1\", \"val\" : \"Drive\" }", "{ \"id\" : \"c1r3\", \"val\" : \"\\u2B24\" }",
          "{ \"id\" : \"c1r5\", \"val\" : \"-1\" }",
          "{ \"id\" : \"c1r7\", \"val\" : \"TX2: 0x0000000000000012\" }"})
        EXPECT_NE(r.body.find(item), std::string::npos) << item;
    // A null-named entry takes up its bits and its index but produces no cell, which is why ids
    // jump from c1r3 to c1r5.
    EXPECT_EQ(r.body.find("c1r4"), std::string::npos);  // the unnamed gap shows nothing

    // An id past the end of the driver list finds no driver.
    r = Get(port, "/varnolt/json/pdo_monitor?id=1000000");
    EXPECT_TRUE(ValidJson(r.body)) << r.body;
    EXPECT_EQ(r.body.find("c1r1"), std::string::npos);
    // A negative id finds no driver, and its log_level is not applied, so debugLevel keeps the 3
    // set earlier.
    EXPECT_EQ(Get(port, "/varnolt/pdo_monitor?id=-3&log_level=1", auth + httptest::kOwnPage).body.find("dev-name"),
              std::string::npos);
    EXPECT_EQ(m.debugLevel, 3);
}

}  // namespace
