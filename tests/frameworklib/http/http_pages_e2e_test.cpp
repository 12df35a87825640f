// The framework's built-in pages, served by a server started through the application object.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "frameworklib/app/zrf_app.h"
#include "frameworklib/http/zrf_http.h"
#include "frameworklib/log/zrf_log.h"
#include "frameworklib/ui/zrf_panel.h"
#include "http_client.h"

using httptest::Act;
using httptest::Basic;
using httptest::kOwnPage;
using httptest::Get;
using httptest::Response;

namespace {

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

class HttpPagesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        app = std::make_unique<ZRFapp>();
        std::snprintf(app->VersionTable[0], ZRFapp::kVersionText, "Framework: 3.1");
        std::snprintf(app->VersionTable[1], ZRFapp::kVersionText, "Head <driver>: 2.0");
        app->DataPath = cwd.Path() + "/data";
        ASSERT_EQ(app->AddUser(1, "chief", "chiefpw", "chiefpw", 4), 0);
        ASSERT_EQ(app->AddUser(1, "dev", "devpw", "devpw", 5), 0);
        ASSERT_EQ(app->AddUser(0, "op", "oppw", "oppw", 1), 0);
        app->StartHttpServer("/varnolt/", 0);
        ASSERT_NE(app->HttpServer, nullptr);
        port = app->HttpServer->LocalPort();
        ASSERT_GT(port, 0);
    }
    void TearDown() override {
        app->HttpServer->Disconnect();
        delete app->HttpServer;
        app->HttpServer = nullptr;
        ZRFhttp::SetAppLink({});
        app.reset();
    }
    httptest::TempCwd cwd;
    std::unique_ptr<ZRFapp> app;
    int port = 0;
};

TEST_F(HttpPagesTest, DevicesInfoAndTemplates) {
    Response r = Get(port, "/varnolt/json/devices");
    EXPECT_EQ(r.Header("content-type"), "application/json");
    EXPECT_EQ(r.body, "[\r\n\r\n  \"Framework: 3.1\",\r\n  \"Head <driver>: 2.0\"\r\n]");
    r = Get(port, "/varnolt/xml/devices");
    EXPECT_EQ(r.Header("content-type"), "application/xml");
    EXPECT_NE(
        r.body.find(
            "<Devices>\r\n  <Device>Framework: 3.1</Device>\r\n  <Device>Head &lt;driver&gt;: 2.0</Device>"),
        std::string::npos);

    r = Get(port, "/varnolt/info.html");
    EXPECT_NE(r.body.find("&nbsp;Firmware / Devices</div>"), std::string::npos);
    EXPECT_NE(r.body.find("<td class=\"text-justify\">Head &lt;driver&gt;: 2.0</td>"), std::string::npos);
    EXPECT_EQ(r.body.substr(r.body.size() - 9), "</html>\r\n");

    EXPECT_EQ(Get(port, "/varnolt/").status, 500);  // no template anywhere: an error, not an empty page
    httptest::WriteFile("data/Http/frame.html", "<p>frame</p>");
    httptest::WriteFile("Http/parms.html", "<p>parms</p>");
    EXPECT_EQ(Get(port, "/varnolt/").body, "<p>frame</p>");
    EXPECT_EQ(Get(port, "/varnolt/parameters?x=1").body, "<p>parms</p>");
}

class BarePanel : public ZRFpanel {
  public:
    void Command(int, int, int) override {}
};

TEST_F(HttpPagesTest, ThePanelFollowsTheEventStream) {
    BarePanel panel;
    panel.width = 1024;
    panel.height = 600;
    // The log page opens the remote panel in a window of the panel's size.
    EXPECT_NE(Get(port, "/varnolt/log.html", Basic("dev:devpw")).body.find("width=1064,height=640"),
              std::string::npos);

    // An event-stream client switches the panel's publishing on; its leaving switches it off.
    EXPECT_FALSE(panel.eventStream.load());
    int fd = httptest::ConnectLoopback(port);
    httptest::SendAll(fd, "GET /varnolt/sse HTTP/1.1\r\n\r\n");
    EXPECT_NE(httptest::ReadUntil(fd, "event: BackupFiles\n").find("event: Status\n"), std::string::npos);
    EXPECT_TRUE(panel.eventStream.load());
    httptest::Close(fd);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (panel.eventStream.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_FALSE(panel.eventStream.load());
}

TEST_F(HttpPagesTest, DebugLogFeed) {
    ZRFlog* log = ZRFlog::Instance();
    const int channel = log->RegisterChannel("FeedTest");
    // More lines alike than the log lets through from one source: folding is off meanwhile.
    log->SetFoldBurst(0);
    for (int i = 0; i < 3000; ++i) log->Print(channel, "line %d <tag>", i);
    log->Print(channel, "last \"quoted\"");
    log->SetFoldBurst(ZRFlogLimits{}.foldBurst);
    Response r = Get(port, "/varnolt/json/logs/debug?index=0");
    EXPECT_EQ(r.Header("content-type"), "application/json");
    EXPECT_EQ(Count(r.body, "\"entry\" : {"), 0u);  // entries inside an array carry no name
    EXPECT_EQ(Count(r.body, "\"msg\": "), 2048u);
    EXPECT_NE(r.body.find("\"mod\": \"FeedTest\""), std::string::npos);
    EXPECT_NE(r.body.find("\"msg\": \"last &quot;quoted&quot;\""), std::string::npos);
    EXPECT_NE(r.body.find("\"msg\": \"line 2999 tag\""), std::string::npos);

    const long long count = static_cast<long long>(log->WriteCount());
    EXPECT_EQ(Get(port, "/varnolt/json/logs/debug?index=" + std::to_string(count + 100)).body, "");
}

TEST_F(HttpPagesTest, ActivityLogPage) {
    Response r = Get(port, "/varnolt/log.html?auth=yes");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.Header("www-authenticate"), "Basic realm=\"Authentication required\"");

    r = Get(port, "/varnolt/log.html", Basic("chief:chiefpw"));
    EXPECT_NE(r.body.find("Debug windows"), std::string::npos);
    EXPECT_EQ(r.body.find("Remote Panel"), std::string::npos);
    EXPECT_NE(r.body.find("$(document).ready(initPage('live'));"), std::string::npos);
    r = Get(port, "/varnolt/log.html", Basic("dev:devpw"));
    EXPECT_NE(r.body.find("Remote Panel"), std::string::npos);
    r = Get(port, "/varnolt/log.html");
    EXPECT_NE(r.body.find("value='Login'"), std::string::npos);

    httptest::WriteFile("Logs/errors.index",
                        "a.log;3;01/02/24 10:00:00 HTTP: first: SetError: old\n"
                        "b.log;7;02/02/24 11:00:00 HTTP: second: SetError: <new>\n"
                        "broken line\n");
    r = Get(port, "/varnolt/log.html?mode=errors");
    size_t newer = r.body.find("file=b.log&line=7#l7'>02/02/24 11:00:00");
    size_t older = r.body.find("file=a.log&line=3#l3'>01/02/24 10:00:00");
    ASSERT_NE(newer, std::string::npos);
    ASSERT_NE(older, std::string::npos);
    EXPECT_LT(newer, older);
    EXPECT_NE(r.body.find("<td> SetError: new</td>"), std::string::npos);

    httptest::WriteFile("Logs/history.index", "full.log;4096;2;Started\nempty.log;0;0;Nothing\nbad;line\n");
    r = Get(port, "/varnolt/log.html?mode=history");
    EXPECT_NE(r.body.find("<td style='color:lightgray;'colspan=4>empty.log Empty log</td>"),
              std::string::npos);
    EXPECT_NE(r.body.find("<td class='text-right'>4 KB</td>"), std::string::npos);
    EXPECT_NE(r.body.find("<td style='color:red;'>2 errors</td>"), std::string::npos);

    httptest::WriteFile("Logs/run.log",
                        "01/02/24 10:00:00.000 ZRF: started\n01/02/24 10:00:01.000 HTTP: SetError: x\n");
    httptest::WriteFile("secret.log", "01/02/24 10:00:00.000 ZRF: SECRET\n");
    r = Get(port, "/varnolt/log.html?mode=stored&file=run.log&line=0");
    EXPECT_NE(r.body.find("<td style='background-color:yellow;' id=l0> started</td>"), std::string::npos);
    EXPECT_NE(r.body.find("<td style='color:red;' id=l1> SetError: x</td>"), std::string::npos);
    // Only log files inside "Logs"; what the request names is escaped where it is shown.
    r = Get(port, "/varnolt/log.html?mode=stored&file=../secret.log");
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos);
    r = Get(port, "/varnolt/log.html?mode=stored&file=%3Cscript%3E.log");
    EXPECT_EQ(r.body.find("<script>.log"), std::string::npos);
    EXPECT_NE(r.body.find("&lt;script&gt;.log"), std::string::npos);
    r = Get(port, "/varnolt/log.html?mode=x');alert(1);//");
    EXPECT_NE(r.body.find("initPage('live')"), std::string::npos);
}

TEST_F(HttpPagesTest, AccessControlCommandsUnderTheRootPrefix) {
    // Authenticating at a level above the request's own asks for credentials.
    EXPECT_EQ(Get(port, "/varnolt/access_authenticate?level=5", Act("chief:chiefpw")).status, 401);
    Response r = Get(port, "/varnolt/access_authenticate?level=3", Act("chief:chiefpw"));
    EXPECT_EQ(r.status, 200);
    EXPECT_STREQ(app->UserName, "Admin");
    EXPECT_EQ(app->UserLevel, 3);
    EXPECT_NE(r.body.find("Logged as: chief (ZR-Admin)"), std::string::npos);
    EXPECT_NE(r.body.find("Machine authentication Admin (Admin)"), std::string::npos);

    // A user cannot remove an administrator; an administrator can.
    EXPECT_EQ(Get(port, "/varnolt/access_remove_user?user=chief", Act("op:oppw")).status, 401);
    EXPECT_TRUE(app->UserExists("chief"));
    EXPECT_EQ(Get(port, "/varnolt/access_remove_user?user=op", Act("chief:chiefpw")).status, 200);
    EXPECT_FALSE(app->UserExists("op"));

    // New accounts; names are escaped in the listing.
    EXPECT_EQ(Get(port, "/varnolt/access_create_user?user=%3Cb%3Ex&level=2", Act("chief:chiefpw")).status,
              200);
    EXPECT_TRUE(app->UserExists("<b>x"));
    r = Get(port, "/varnolt/access", Basic("chief:chiefpw"));
    EXPECT_EQ(r.body.find("<b>x"), std::string::npos);
    EXPECT_NE(r.body.find("&nbsp;&lt;b&gt;x</td>"), std::string::npos);
    r = Get(port, "/varnolt/access_create_user?user=chief&level=1", Act("chief:chiefpw"));
    EXPECT_NE(r.body.find("<script>alert('User already exist!');</script>"), std::string::npos);

    // Switching authentication off needs an administrator.
    EXPECT_EQ(Get(port, "/varnolt/access_toggle_html_auth", Act("dev:devpw")).status, 200);
    EXPECT_EQ(app->DisableHttpAuthentication, 1);
    // With authentication off anybody sees the page, but changes still need credentials.
    EXPECT_EQ(Get(port, "/varnolt/access").status, 200);
    EXPECT_EQ(Get(port, "/varnolt/access_create_user?user=anon&level=1", kOwnPage).status, 401);
    EXPECT_FALSE(app->UserExists("anon"));
    EXPECT_EQ(Get(port, "/varnolt/access_toggle_html_auth", kOwnPage).status, 401);
    // Another site's page cannot use the browser's credentials for a change.
    EXPECT_EQ(Get(port, "/varnolt/access_create_user?user=csrf&level=1",
                  Basic("chief:chiefpw") + "Sec-Fetch-Site: cross-site\r\nOrigin: http://evil\r\n")
                  .status,
              401);
    EXPECT_FALSE(app->UserExists("csrf"));

    r = Get(port, "/varnolt/access_logout", Act("chief:chiefpw"));
    EXPECT_EQ(app->UserLevel, 0);
    EXPECT_EQ(r.Header("clear-site-data"), "\"cookies\"");
    EXPECT_EQ(r.body.find("Machine side authentication"), std::string::npos);
}

// A name HTTP Basic could never carry whole is refused and said, not taken as an account no
// one can log in to.
TEST_F(HttpPagesTest, NamesThatCouldNeverLogInAreNotMade) {
    struct Case {
        const char* query;
        const char* name;
        const char* said;
    } cases[] = {
        {"x%3Ay", "x:y", "holds no &#39;:&#39;"},
        {"%20sp", " sp", "neither begins nor ends with a blank"},
        {"sp%20", "sp ", "neither begins nor ends with a blank"},
        {"a%09b", "a\tb", "no tab or other control character"},
        {"a%7Fb",
         "a\x7F"
         "b",
         "no tab or other control character"},
        {"ann%C3%A4", "ann\xC3\xA4", "only ASCII"},
        {"x%00y", "x", "a NUL byte cannot be in a name"},  // cut at the NUL: another name
        {"", "", "the name is empty"},
        {"abcdefghijklmnopqrstuvwxyz0123456789", "abcdefghijklmnopqrstuvwxyz0123456789", "at most 30 characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const Response r = Get(port, std::string("/varnolt/access_create_user?user=") + c.query + "&level=1",
                               Act("chief:chiefpw"));
        EXPECT_EQ(r.status, 200);
        EXPECT_FALSE(app->UserExists(c.name));
        EXPECT_NE(r.body.find("This name cannot log in"), std::string::npos) << r.body;
        EXPECT_NE(r.body.find(c.said), std::string::npos) << r.body;
        EXPECT_EQ(r.body.find("<script>alert('User already exist!');</script>"), std::string::npos);
    }
}

TEST_F(HttpPagesTest, ChangesAreActedOnOnlyFromTheServersOwnOrigin) {
    // A change is acted on only when the request proves it comes from the server's own pages or
    // a script: the header they send, which another origin's page cannot send. What a browser
    // says about the request's origin can still refuse it (the requests here address "Host:
    // localhost"); an origin on the allowed list acts as the server's own. A browser sends the
    // credentials it keeps for this server with any request, an <img> of another site's page
    // with no Origin, Referer or Sec-Fetch-* header at all: headers missing prove nothing.
    ZRFhttp::SetCorsAllowList("http://panel.example:8080");
    struct Case {
        const char* headers;
        bool ownPage;  // with the header of the server's own pages
        bool acted;
    } cases[] = {
        {"", false, false},
        {"Sec-Fetch-Site: same-origin\r\n", false, false},
        {"Origin: http://localhost\r\n", false, false},
        {"Referer: http://localhost/varnolt/access\r\n", false, false},
        {"", true, true},
        {"Sec-Fetch-Site: same-origin\r\n", true, true},
        {"Sec-Fetch-Site: none\r\n", true, true},
        {"Sec-Fetch-Site: same-site\r\n", true, false},
        {"Sec-Fetch-Site: cross-site\r\n", true, false},
        {"Sec-Fetch-Site: whatever\r\n", true, false},
        {"Origin: http://localhost\r\n", true, true},
        {"Origin: http://LocalHost:80\r\n", true, true},
        {"Origin: http://localhost:8081\r\n", true, false},
        {"Origin: https://localhost\r\n", true, false},
        {"Origin: null\r\n", true, false},
        {"Referer: http://localhost/varnolt/access\r\n", true, true},
        {"Referer: http://localhost:80?x\r\n", true, true},
        {"Referer: http://localhost:8081/page.html\r\n", true, false},
        {"Referer: http://localhost.evil/\r\n", true, false},
        {"Referer: http://localhost@evil/\r\n", true, false},
        {"Sec-Fetch-Site: same-origin\r\nOrigin: http://localhost:8081\r\n", true, false},
        {"Sec-Fetch-Site: same-origin\r\nReferer: http://127.0.0.1:8081/\r\n", true, false},
        {"Origin: http://localhost\r\nReferer: http://localhost:8081/\r\n", true, false},
        {"Sec-Fetch-Site: same-origin\r\nOrigin: http://localhost\r\nReferer: http://localhost/\r\n", true, true},
        {"Sec-Fetch-Site: cross-site\r\nOrigin: http://panel.example:8080\r\n", false, true},
    };
    int row = 0;
    for (const Case& c : cases) {
        const std::string name = "row" + std::to_string(++row);
        const std::string headers = Basic("chief:chiefpw") + c.headers + (c.ownPage ? kOwnPage : "");
        const Response r = Get(port, "/varnolt/access_create_user?user=" + name + "&level=1", headers);
        EXPECT_EQ(app->UserExists(name.c_str()), c.acted) << name << ": " << c.headers;
        // Refused, the page is not asked to log in again: its credentials are not what is missing.
        if (!c.acted) EXPECT_EQ(r.status, 401) << name << ": " << c.headers;
        EXPECT_EQ(r.Header("www-authenticate"), "") << name << ": " << c.headers;
        // The operator's log-in on the panel: granted and logged out alike.
        app->SetCurrentUser("panel", 2, false);
        Get(port, "/varnolt/access_logout", headers);
        EXPECT_EQ(app->UserLevel == 0, c.acted) << name << ": " << c.headers;
        app->SetCurrentUser(nullptr, 0, false);
        Get(port, "/varnolt/access_authenticate?level=3", headers);
        EXPECT_EQ(app->UserLevel == 3, c.acted) << name << ": " << c.headers;
    }
    ZRFhttp::SetCorsAllowList("");
}

TEST_F(HttpPagesTest, DownloadsAndErrorList) {
    Response r = Get(port, "/varnolt/Meteor-x-240101.zip");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-type"), "application/octet-stream");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(Get(port, "/varnolt/errors").status, 200);
}

// A log archive that could not be made is an error with its reason, never an empty download.
TEST_F(HttpPagesTest, FailedLogArchiveAnswersAnErrorWithItsReason) {
    const char* oldPath = std::getenv("PATH");
    const std::string saved = oldPath ? oldPath : "";
    ::setenv("PATH", cwd.Path().c_str(), 1);  // no zip program there
    ZRFlog* log = ZRFlog::Instance();
    const uint64_t before = log->WriteCount();
    Response r = Get(port, "/varnolt/Logs-x-240101.zip");
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("Logs not archived: the zip program could not be run"), std::string::npos) << r.body;
    bool logged = false;
    for (uint64_t w = before; w < log->WriteCount(); ++w) {
        ZRFlogEntry e{};
        if (log->GetEntry(w, &e) && std::strstr(e.text, "ZipLogs: the zip program could not be run")) logged = true;
    }
    EXPECT_TRUE(logged);
}

}  // namespace

namespace {

TEST(HttpStart, PortFromTheCommandLine) {
    // A port that is free now, below the kernel's range of client ports so that no connection
    // another test makes meanwhile can take it: bind to it and let it go again.
    int free = 0;
    for (int attempt = 0; attempt < 200 && free == 0; ++attempt) {
        const int candidate = 20000 + static_cast<int>((::getpid() * 7919 + attempt * 104729) % 12000);
        int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(candidate));
        if (::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) free = candidate;
        ::close(probe);
    }
    ASSERT_NE(free, 0);

    ZRFapp app;
    app.CommandLine = "-run_once -http_port:" + std::to_string(free) + " -KT";
    app.StartHttpServer("/varnolt/", 80);
    ASSERT_NE(app.HttpServer, nullptr);
    EXPECT_EQ(app.HttpServer->LocalPort(), free);
    EXPECT_EQ(httptest::Get(free, "/varnolt/json/devices").status, 200);
    app.StartHttpServer("/other/", 81);  // only one server per application
    EXPECT_STREQ(app.HttpServer->Root(), "/varnolt/");
    app.HttpServer->Disconnect();
    delete app.HttpServer;
    app.HttpServer = nullptr;
    ZRFhttp::SetAppLink({});
}

}  // namespace
