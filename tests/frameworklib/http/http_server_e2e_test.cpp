// The HTTP server over loopback with a real client: routes and levels, Basic authentication,
// CORS, answers, static files, forwarding, refusals and the event stream.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frameworklib/http/zrf_http.h"
#include "frameworklib/log/zrf_log.h"
#include "http_client.h"
#include "tests/support/slowdown.h"

using httptest::Basic;
using httptest::Get;
using httptest::Response;

namespace {

// As the program does at its start, the tests take the open-file limit they may have: an
// ordinary user's soft limit (often 1024) is below the connections these tests open.
const bool kOpenFilesRaised = (ZRFsocket::RaiseOpenFileLimit(), true);

// A page that answers with a fixed text, or with the result it was given.
class TestPage final : public ZRFhttpresource {
  public:
    TestPage(const char* patterns, int level, int table, ZRFhttpResult result, std::string text = "")
        : m_result(result), m_text(std::move(text)) {
        Register(patterns, level, table);
    }
    ~TestPage() override { Withdraw(); }
    ZRFhttpResult Handle(ZRFhttprequest* r) override {
        ++calls;
        if (m_result == ZRF_HTTP_UNPROCESSABLE && !m_text.empty()) SetReason(m_text.c_str());
        if (m_result == ZRF_HTTP_OK) {
            SetContentType("text/plain", nullptr);
            Printf("%s|user=%s|level=%d", m_text.c_str(), r->user, r->level);
        }
        return m_result;
    }
    std::atomic<int> calls{0};

  private:
    ZRFhttpResult m_result;
    std::string m_text;
};

class Thrower final : public ZRFhttpresource {
  public:
    Thrower() { Register("/throw", 0, 0); }
    ~Thrower() override { Withdraw(); }
    ZRFhttpResult Handle(ZRFhttprequest*) override { throw std::runtime_error("boom"); }
};

class Download final : public ZRFhttpresource {
  public:
    explicit Download(std::string path) : m_path(std::move(path)) { Register("/download", 0, 0); }
    ~Download() override { Withdraw(); }
    ZRFhttpResult Handle(ZRFhttprequest*) override {
        SetFile(m_path.c_str(), "job\"1.bin");
        return ZRF_HTTP_OK;
    }

  private:
    std::string m_path;
};

class HttpServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        httptest::WriteFile("Http/css/site.css", "body{}");
        httptest::WriteFile("data/Http/js/app.js", "var x;");
        httptest::WriteFile("users.dat", "SECRET-ACCOUNTS");
        httptest::WriteFile("big.bin", std::string(300000, 'B'));
        ZRFhttp::SetAppLink(ZRFhttpAppLink{
            [](char* name, const char* password) {
                if (std::strcmp(name, "admin") == 0 && std::strcmp(password, "secret") == 0) return 4;
                if (std::strcmp(name, "op") == 0 && std::strcmp(password, "pw") == 0) return 1;
                return 0;
            },
            [this] { return authDisabled.load(); },
            [this] { return cwd.Path() + "/data"; },
        });
        ZRFhttpLoginGuard::Instance().Clear();
        server = std::make_unique<ZRFhttp>();
        server->SetRoot("/varnolt/");
        ASSERT_TRUE(server->Listen("HTTP", 0, true, true, false));
        port = server->LocalPort();
    }
    void TearDown() override {
        server->Disconnect();
        server.reset();
        ZRFhttp::SetAppLink({});
        ZRFhttp::SetCorsAllowList("");
    }

    httptest::TempCwd cwd;
    std::atomic<bool> authDisabled{false};
    std::unique_ptr<ZRFhttp> server;
    int port = 0;

    TestPage info{"/info.html", 0, 0, ZRF_HTTP_OK, "info"};
    TestPage secure{"/secure*", 4, 0, ZRF_HTTP_OK, "secure"};
    TestPage user{"/user", 1, 0, ZRF_HTTP_OK, "user"};
    TestPage denied{"/denied", 0, 0, ZRF_HTTP_DENIED};
    TestPage auth{"/auth", 0, 0, ZRF_HTTP_AUTH_REQUIRED};
    TestPage reason{"/reason", 0, 0, ZRF_HTTP_UNPROCESSABLE, "abc"};
    TestPage noReason{"/noreason", 0, 0, ZRF_HTTP_UNPROCESSABLE};
    TestPage fail{"/fail", 0, 0, ZRF_HTTP_ERROR};
    TestPage pass{"/pass", 0, 0, ZRF_HTTP_NOT_HANDLED};
    TestPage second{"/pass", 0, 0, ZRF_HTTP_OK, "second"};
    TestPage logout{"/access*", 1, 0, ZRF_HTTP_OK, "access"};
    Thrower thrower;
};

TEST_F(HttpServerTest, RoutesLevelsAndBasicAuthentication) {
    // The root prefix is skipped by length only.
    EXPECT_EQ(Get(port, "/varnolt/info.html").body, "info|user=|level=0");
    EXPECT_EQ(Get(port, "/xxxxxxx/info.html").body, "info|user=|level=0");
    EXPECT_EQ(Get(port, "/varnolt/info.html?x=1").status, 200);

    Response r = Get(port, "/varnolt/secure/page");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.Header("www-authenticate"), "Basic realm=\"Authentication required\"");
    EXPECT_EQ(r.body, "<html><body><h1>401: Unauthorized</h1></body></html>\r\n");
    EXPECT_EQ(Get(port, "/varnolt/secure/page", Basic("admin:secret")).body, "secure|user=admin|level=4");
    EXPECT_EQ(Get(port, "/varnolt/secure/page", Basic("admin:wrong")).status, 401);
    EXPECT_EQ(Get(port, "/varnolt/secure/page", Basic("op:pw")).status, 401);  // level 1 < 4
    EXPECT_EQ(Get(port, "/varnolt/user", Basic("op:pw")).body, "user|user=op|level=1");
    EXPECT_EQ(Get(port, "/varnolt/secure", Basic("admin:" + std::string(40, 'x'))).status, 401);

    // With HTTP authentication switched off every request counts as level 1, no more.
    authDisabled = true;
    EXPECT_EQ(Get(port, "/varnolt/user").status, 200);
    EXPECT_EQ(Get(port, "/varnolt/secure").status, 401);
}

bool RecentLogHas(const std::string& text) {
    ZRFlog* log = ZRFlog::Instance();
    const uint64_t count = log->WriteCount();
    ZRFlogEntry entry;
    for (uint64_t i = count > 50 ? count - 50 : 0; i < count; ++i)
        if (log->GetEntry(i, &entry) && std::strstr(entry.text, text.c_str())) return true;
    return false;
}

TEST_F(HttpServerTest, FailedLogInsAreLoggedWithTheAddressAndThenSlowed) {
    ZRFhttpLoginGuard& guard = ZRFhttpLoginGuard::Instance();
    for (int i = 1; i <= ZRFhttpLoginGuard::kFreeFailures; ++i) {
        EXPECT_EQ(Get(port, "/varnolt/secure", Basic("admin:guess" + std::to_string(i))).status, 401);
        EXPECT_TRUE(RecentLogHas("HTTP: log-in failed from 127.0.0.1 (" + std::to_string(i) + " in a row)"))
            << i;
    }
    EXPECT_FALSE(RecentLogHas("guess"));
    EXPECT_EQ(guard.Failures("127.0.0.1", "admin"), ZRFhttpLoginGuard::kFreeFailures);
    // Within the pause even the right password is not checked: the answer says when to come back.
    Response r = Get(port, "/varnolt/secure", Basic("admin:secret"));
    ASSERT_EQ(r.status, 429);
    const int retry = std::atoi(r.Header("retry-after").c_str());
    EXPECT_GE(retry, 1);
    ASSERT_LE(retry, 30);
    // Then it gets in, and that account's failures are cleared.
    std::this_thread::sleep_for(std::chrono::seconds(retry));
    EXPECT_EQ(Get(port, "/varnolt/secure", Basic("admin:secret")).body, "secure|user=admin|level=4");
    EXPECT_EQ(guard.Failures("127.0.0.1", "admin"), 0);
}

TEST(HttpLoginGuard, PausesGrowPerAccountAndAddressAndATurnIsTakenOnce) {
    struct Case {
        int failures;
        int64_t pause;
    } pauses[] = {{0, 0}, {4, 0}, {5, 500}, {6, 1000}, {8, 4000}, {12, 30000}, {1000, 30000}};
    for (const Case& c : pauses) EXPECT_EQ(ZRFhttpLoginGuard::PauseAfter(c.failures), c.pause) << c.failures;
    EXPECT_EQ(ZRFhttpLoginGuard::PauseAfter(ZRFhttpLoginGuard::kFreeAddressFailures,
                                            ZRFhttpLoginGuard::kFreeAddressFailures),
              500);

    ZRFhttpLoginGuard guard;
    const std::string a = "192.0.2.1", b = "192.0.2.2";
    for (int i = 0; i < ZRFhttpLoginGuard::kFreeFailures; ++i) {
        EXPECT_EQ(guard.WaitFor(a, "admin", "x", 1000), 0);
        guard.Failed(a, "admin", "x", 1000);
    }
    EXPECT_EQ(guard.WaitFor(b, "admin", "x", 1000), 0);    // other addresses are not held up
    EXPECT_EQ(guard.WaitFor(a, "op", "y", 1000), 0);       // nor other accounts of the address
    EXPECT_EQ(guard.WaitFor(a, "admin", "x", 1000), 500);  // refused, not queued
    EXPECT_EQ(guard.WaitFor(a, "admin", "x", 1200), 300);
    EXPECT_EQ(guard.WaitFor(a, "admin", "x", 1500), 0);    // its turn: taken by this attempt...
    EXPECT_EQ(guard.WaitFor(a, "admin", "x", 1500), 500);  // ...so the one beside it waits
    EXPECT_EQ(guard.Failed(a, "admin", "x", 1600), 6);
    EXPECT_EQ(guard.WaitFor(a, "admin", "x", 2000), 600);  // 1 s after the sixth failure
    // Another account's success does not clear the one being guessed.
    guard.Succeeded(a, "op", "op:pw", 2000);
    EXPECT_EQ(guard.Failures(a, "admin"), 6);
    EXPECT_GT(guard.WaitFor(a, "admin", "x", 2000), 0);
    // Credentials that succeeded from the address are checked at once even within a pause.
    for (int i = 0; i < 3; ++i) guard.Failed(a, "op", "op:bad", 2000);
    guard.Failed(a, "op", "op:bad2", 2000);
    guard.Failed(a, "op", "op:bad3", 2000);
    EXPECT_GT(guard.WaitFor(a, "op", "op:bad", 2000), 0);
    EXPECT_EQ(guard.WaitFor(a, "op", "op:pw", 2000), 0);
    // Names tried in turn from one address: the address as a whole is paused.
    for (int i = 0; i < ZRFhttpLoginGuard::kFreeAddressFailures; ++i)
        guard.Failed(b, "name" + std::to_string(i), "n", 3000);
    EXPECT_GT(guard.WaitFor(b, "fresh", "n", 3000), 0);
    // A long quiet forgets.
    EXPECT_EQ(guard.WaitFor(a, "admin", "x", 3000 + ZRFhttpLoginGuard::kForgetMs), 0);
    EXPECT_EQ(guard.Failures(a, "admin"), 0);
}

TEST(HttpLoginGuard, TheTableStaysBoundedWhateverNamesAndAddressesCome) {
    ZRFhttpLoginGuard guard;
    // An attacker cycling addresses and names: the table keeps its bound, and the address
    // guessing right now keeps its count.
    for (int i = 0; i < 10000; ++i) {
        const std::string address = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) +
                                    "." + std::to_string(i % 256);
        guard.Failed(address, "name" + std::to_string(i), "c", 1000 + i);
        if (i % 100 == 0) guard.Failed("192.0.2.9", "admin", "c", 1000 + i);
        if (i % 1000 == 0) guard.Succeeded(address, "x", "x:" + std::to_string(i), 1000 + i);
    }
    EXPECT_LE(guard.Size(), ZRFhttpLoginGuard::kMaxEntries);
    EXPECT_EQ(guard.Failures("192.0.2.9", "admin"), 100);
    EXPECT_GT(guard.WaitFor("192.0.2.9", "admin", "c", 11000), 0);
}

TEST(HttpLoginGuard, AFloodOfNamesDoesNotPushAPausedAddressOut) {
    // An address at its longest pause keeps it while a crowd of other addresses sprays names
    // (each stopping short of its own pause) to fill the table.
    ZRFhttpLoginGuard guard;
    const std::string guesser = "192.0.2.7";
    for (int i = 0; i < ZRFhttpLoginGuard::kFreeAddressFailures + 8; ++i)
        guard.Failed(guesser, "name" + std::to_string(i), "c", 1000);
    for (int i = 0; i < 2 * static_cast<int>(ZRFhttpLoginGuard::kMaxEntries); ++i) {
        const std::string address =
            "10.1." + std::to_string(i / 16 / 256) + "." + std::to_string(i / 16 % 256);
        guard.Failed(address, "spray" + std::to_string(i), "c", 2000);
    }
    EXPECT_LE(guard.Size(), ZRFhttpLoginGuard::kMaxEntries);
    EXPECT_GT(guard.WaitFor(guesser, "fresh", "c", 3000), 0);
    EXPECT_EQ(guard.Failures(guesser), ZRFhttpLoginGuard::kFreeAddressFailures + 8);
}

TEST(HttpLoginGuard, AFloodOfFailuresDoesNotMakeItForgetCredentialsThatWork) {
    // A user logged in from an address that is then guessed from (a shared NAT address), while
    // 300 other addresses guess 16 names each: the user's credentials still pass at once.
    ZRFhttpLoginGuard guard;
    const std::string attacked = "192.0.2.7";
    guard.Succeeded(attacked, "admin", "admin:right", 1000);
    for (int i = 0; i < ZRFhttpLoginGuard::kFreeAddressFailures + 8; ++i)
        guard.Failed(attacked, "name" + std::to_string(i), "c", 1500);
    int64_t now = 2000;
    for (int a = 0; a < 300; ++a)
        for (int n = 0; n < 16; ++n)
            guard.Failed("10.2." + std::to_string(a / 256) + "." + std::to_string(a % 256), "guess" + std::to_string(n),
                         "g", now++);
    EXPECT_LE(guard.Size(), ZRFhttpLoginGuard::kMaxEntries);
    EXPECT_GT(guard.WaitFor(attacked, "fresh", "c", now), 0);
    EXPECT_EQ(guard.WaitFor(attacked, "admin", "admin:right", now), 0);
    // Successes keep a bound of their own; the newest of them stay.
    for (int i = 0; i < 2 * static_cast<int>(ZRFhttpLoginGuard::kMaxKnown); ++i)
        guard.Succeeded("10.3." + std::to_string(i / 256) + "." + std::to_string(i % 256), "u", "u:" + std::to_string(i),
                        ++now);
    EXPECT_EQ(guard.KnownSize(), ZRFhttpLoginGuard::kMaxKnown);
    EXPECT_EQ(guard.WaitFor("10.3.7.255", "u", "u:2047", now), 0);
}

TEST_F(HttpServerTest, HandlerResultsGiveTheirAnswers) {
    Response r = Get(port, "/varnolt/denied");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.Header("www-authenticate"), "");
    EXPECT_EQ(Get(port, "/varnolt/auth").Header("www-authenticate"),
              "Basic realm=\"Authentication required\"");

    r = Get(port, "/varnolt/reason");
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.Header("content-length"), "68");
    EXPECT_EQ(r.body, "<html><body><h1>422: Unprocessable Content. abc</h1></body></html>\r\n");
    EXPECT_EQ(Get(port, "/varnolt/noreason").Header("content-length"), "63");

    // Not handled: the next matching route answers.
    EXPECT_EQ(Get(port, "/varnolt/pass").body, "second|user=|level=0");
    EXPECT_EQ(pass.calls.load(), 1);

    // An error or an exception answers 500 and ends the connection.
    for (const char* target : {"/varnolt/fail", "/varnolt/throw"}) {
        int fd = httptest::ConnectLoopback(port);
        httptest::SendAll(
            fd, std::string("GET ") + target + " HTTP/1.1\r\n\r\nGET /varnolt/info.html HTTP/1.1\r\n\r\n");
        std::string all = httptest::ReadUntilClose(fd);
        EXPECT_EQ(all.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << target;
        EXPECT_EQ(all.find("info|"), std::string::npos) << target;
        ::close(fd);
    }

    // Requests of one connection are answered in turn on the same connection.
    int fd = httptest::ConnectLoopback(port);
    httptest::SendAll(fd, "GET /varnolt/info.html HTTP/1.1\r\n\r\nGET /varnolt/user HTTP/1.1\r\n" +
                              Basic("op:pw") + "\r\n");
    EXPECT_EQ(httptest::ReadResponse(fd).body, "info|user=|level=0");
    EXPECT_EQ(httptest::ReadResponse(fd).body, "user|user=op|level=1");
    ::close(fd);

    r = Get(port, "/varnolt/access_logout", Basic("op:pw"));
    EXPECT_EQ(r.Header("clear-site-data"), "\"cookies\"");
    EXPECT_EQ(r.Header("cache-control"), "no-store, no-cache, must-revalidate, max-age=0");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Get(port, "/varnolt/access", Basic("op:pw")).Header("clear-site-data"), "");
}

TEST_F(HttpServerTest, FileDownloads) {
    Download download(cwd.Path() + "/big.bin");
    Response r = Get(port, "/varnolt/download");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::string(300000, 'B'));
    EXPECT_EQ(r.Header("content-type"), "application/octet-stream");
    // A quote in the name cannot break out of the header value.
    EXPECT_EQ(r.Header("content-disposition"), "attachment; filename=\"job_1.bin\"");
}

TEST_F(HttpServerTest, HeadAnswersCarryHeadersOnly) {
    Download download(cwd.Path() + "/big.bin");
    int fd = httptest::ConnectLoopback(port);
    httptest::SendAll(fd,
                      "HEAD /varnolt/info.html HTTP/1.1\r\n\r\nHEAD /varnolt/css/site.css HTTP/1.1\r\n\r\n"
                      "HEAD /varnolt/download HTTP/1.1\r\n\r\nHEAD /varnolt/missing.html HTTP/1.1\r\n\r\n"
                      "HEAD /varnolt/reason HTTP/1.1\r\n\r\nGET /varnolt/info.html HTTP/1.1\r\n\r\n");
    // The GET's answer comes right after the five header blocks: no body stands in between.
    const std::string all = httptest::ReadUntil(fd, "info|user=|level=0");
    ::close(fd);
    size_t blocks = 0;
    for (size_t at = 0; (at = all.find("\r\n\r\n", at)) != std::string::npos; at += 4) {
        ++blocks;
        if (blocks < 6) EXPECT_EQ(all.compare(at + 4, 9, "HTTP/1.1 "), 0) << all;
    }
    EXPECT_EQ(blocks, 6u) << all;
    EXPECT_NE(all.find("Content-Length: 6\r\n"), std::string::npos) << "the length is still announced";
    EXPECT_NE(all.find("Content-Length: 300000\r\n"), std::string::npos);
    EXPECT_NE(all.find("HTTP/1.1 404 Not Found\r\n"), std::string::npos);
}

TEST_F(HttpServerTest, CorsOnlyForAllowedOrigins) {
    const std::string preflight = "OPTIONS /varnolt/info.html HTTP/1.1\r\nSec-Fetch-Mode: cors\r\nOrigin: ";
    Response r = httptest::Exchange(port, preflight + "http://evil.example\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("allow"), "GET, POST, DELETE");
    EXPECT_EQ(r.Header("access-control-allow-origin"), "");
    EXPECT_EQ(r.Header("access-control-allow-credentials"), "");
    EXPECT_EQ(Get(port, "/varnolt/info.html", "Origin: http://evil.example\r\n")
                  .Header("access-control-allow-origin"),
              "");

    ZRFhttp::SetCorsAllowList("http://panel.local:8080, http://other");
    r = httptest::Exchange(port, preflight + "http://panel.local:8080\r\n\r\n");
    EXPECT_EQ(r.Header("access-control-allow-origin"), "http://panel.local:8080");
    EXPECT_EQ(r.Header("access-control-allow-methods"), "GET, POST, DELETE");
    EXPECT_EQ(r.Header("access-control-allow-headers"), "Content-Type, authorization");
    EXPECT_EQ(r.Header("access-control-allow-credentials"), "true");
    EXPECT_EQ(r.Header("access-control-allow-private-network"), "true");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(
        Get(port, "/varnolt/info.html", "Origin: http://other\r\n").Header("access-control-allow-origin"),
        "http://other");
    EXPECT_EQ(Get(port, "/varnolt/info.html", "Origin: http://panel.local:8080.evil\r\n")
                  .Header("access-control-allow-origin"),
              "");
    // OPTIONS without the CORS mode header is routed like any request.
    EXPECT_EQ(httptest::Exchange(port, "OPTIONS /varnolt/info.html HTTP/1.1\r\n\r\n").body,
              "info|user=|level=0");
}

TEST_F(HttpServerTest, StaticFilesStayInsideTheirFolders) {
    Response r = Get(port, "/varnolt/css/site.css?v=3");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "body{}");
    EXPECT_EQ(r.Header("content-type"), "text/css");
    EXPECT_EQ(r.Header("cache-control"), "max-age=3600");
    r = Get(port, "/varnolt/js/app.js");  // from the framework's data folder
    EXPECT_EQ(r.body, "var x;");
    EXPECT_EQ(r.Header("content-type"), "text/javascript");
    r = Get(port, "/varnolt/missing.html");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "<html><body><h1>404: Not found</h1></body></html>\r\n");
    // Only regular files are served: a folder or a named pipe (never waited on) is missing.
    ASSERT_EQ(::mkfifo("Http/pipe", 0600), 0);
    for (const char* target : {"/varnolt/css", "/varnolt/pipe"})
        EXPECT_EQ(Get(port, target).status, 404) << target;
    // A server that waits on the pipe nonetheless goes on, so the failure does not hang the test.
    if (int writer = ::open("Http/pipe", O_WRONLY | O_NONBLOCK); writer >= 0) ::close(writer);

    // Links are followed only while they stay inside the web folder.
    httptest::WriteFile("Http/css/inner.css", "inner{}");
    ASSERT_EQ(::symlink("..", "Http/up"), 0);
    ASSERT_EQ(::symlink("/", "Http/rootdir"), 0);
    ASSERT_EQ(::symlink("../users.dat", "Http/accounts.css"), 0);
    ASSERT_EQ(::symlink("../../users.dat", "data/Http/js/accounts.js"), 0);
    ASSERT_EQ(::symlink("css/inner.css", "Http/alias.css"), 0);
    EXPECT_EQ(Get(port, "/varnolt/alias.css").body, "inner{}");
    for (const char* target : {"/varnolt/up/users.dat", "/varnolt/rootdir/etc/passwd",
                               "/varnolt/accounts.css", "/varnolt/js/accounts.js"}) {
        r = Get(port, target);
        EXPECT_EQ(r.status, 404) << target;
        EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << target;
        EXPECT_EQ(r.body.find("root:"), std::string::npos) << target;
    }

    for (const char* target :
         {"/varnolt/../users.dat", "/varnolt/css/../../users.dat", "/varnolt/..%2fusers.dat",
          "/varnolt/css/..\\..\\users.dat", "/varnolt//etc/passwd", "/varnolt/C:/users.dat"}) {
        r = Get(port, target);
        EXPECT_EQ(r.status, 404) << target;
        EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << target;
    }
}

TEST_F(HttpServerTest, CompressedAnswers) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ZRFhttp connection;
    connection.Attach(sv[0]);
    const std::string body(5000, 'z');
    for (int compression : {ZRFhttprequest::kGzip, ZRFhttprequest::kDeflate}) {
        ASSERT_TRUE(connection.SendResponse(body.data(), static_cast<int>(body.size()),
                                            "Content-Type: text/plain\r\n", compression));
        Response r = httptest::ReadResponse(sv[1]);
        EXPECT_EQ(r.Header("content-encoding"), compression == ZRFhttprequest::kGzip ? "gzip" : "deflate");
        EXPECT_LT(r.body.size(), body.size());
        z_stream z{};
        ASSERT_EQ(inflateInit2(&z, compression == ZRFhttprequest::kGzip ? 31 : 15), Z_OK);
        std::string out(body.size() + 10, '\0');
        z.next_in = reinterpret_cast<Bytef*>(r.body.data());
        z.avail_in = static_cast<uInt>(r.body.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
        out.resize(z.total_out);
        inflateEnd(&z);
        EXPECT_EQ(out, body);
    }
    ::close(sv[1]);
}

TEST_F(HttpServerTest, HostileRequestsAreRefusedAndTheServerStaysUp) {
    std::string thousand;
    for (int i = 0; i < 1000; ++i) thousand += (i ? "&k" : "k") + std::to_string(i) + "=v";
    const std::string badPart = "--B\r\nContent-Disposition: form-data\r\n";
    struct Case {
        const char* what;
        std::string raw;
        int status;
    } cases[] = {
        {"over-long request line", "GET /" + std::string(5000, 'a') + " HTTP/1.1\r\n\r\n", 414},
        {"over-long header line", "GET / HTTP/1.1\r\nX-A: " + std::string(5000, 'a') + "\r\n\r\n", 431},
        {"huge content length", "POST /varnolt/info.html HTTP/1.1\r\nContent-Length: 9999999999999\r\n\r\n",
         413},
        {"negative content length", "POST /varnolt/info.html HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
        {"bad multipart",
         "POST /varnolt/info.html HTTP/1.1\r\nContent-Type: multipart/form-data; "
         "boundary=B\r\nContent-Length: " +
             std::to_string(badPart.size()) + "\r\n\r\n" + badPart,
         400},
        {"a thousand pairs",
         "POST /varnolt/info.html HTTP/1.1\r\nContent-Type: "
         "application/x-www-form-urlencoded\r\nContent-Length: " +
             std::to_string(thousand.size()) + "\r\n\r\n" + thousand,
         400},
        {"long method", std::string(64, 'G') + " / HTTP/1.1\r\n\r\n", 400},
        {"lower-case chunked", "POST /varnolt/info.html HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n", 411},
        {"identity then chunked",
         "POST /varnolt/info.html HTTP/1.1\r\nTransfer-Encoding: identity, chunked\r\n\r\n", 411},
        {"blank before the colon", "POST /varnolt/info.html HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n",
         400},
        {"bare CR in a header", "POST /varnolt/info.html HTTP/1.1\r\nContent-Length: 1\r0\r\n\r\n0123456789",
         400},
        {"bare CR in the request line", "GET /varnolt/info.html\rX HTTP/1.1\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        int fd = httptest::ConnectLoopback(port);
        ASSERT_GE(fd, 0);
        httptest::SendAll(fd, c.raw);
        Response r = httptest::ReadResponse(fd);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.Header("connection"), "close") << c.what;
        EXPECT_EQ(httptest::ReadUntilClose(fd), "") << c.what;  // the connection ends
        ::close(fd);
        EXPECT_EQ(Get(port, "/varnolt/info.html").status, 200) << "after " << c.what;
    }
    // A body framed by a lower-case length is a body, never a request of its own.
    const std::string hidden = "GET /varnolt/secure HTTP/1.1\r\n\r\n";
    int fd = httptest::ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    httptest::SendAll(fd,
                      "POST /varnolt/info.html HTTP/1.1\r\ncontent-length: " + std::to_string(hidden.size()) +
                          "\r\n\r\n" + hidden + "GET /varnolt/user HTTP/1.1\r\n\r\n");
    EXPECT_EQ(httptest::ReadResponse(fd).body, "info|user=|level=0");
    EXPECT_EQ(httptest::ReadResponse(fd).status, 401);  // /varnolt/user, not /varnolt/secure
    EXPECT_EQ(secure.calls, 0);
    ::close(fd);
    // A client that goes away mid-request does not disturb the others.
    fd = httptest::ConnectLoopback(port);
    httptest::SendAll(fd, "POST /varnolt/info.html HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc");
    ::close(fd);
    EXPECT_EQ(Get(port, "/varnolt/info.html").status, 200);
}

TEST_F(HttpServerTest, SlowClientsCannotHoldTheConnectionSlots) {
    // A client trickling its request head one byte at a time is cut off once the head's time
    // is up, though every byte comes well within the idle limit.
    // The same for a body trickled after a whole head.
    ZRFhttprequest::SetHeadTimeout(200);
    for (const std::string& prefix :
         {std::string(), std::string("POST /varnolt/info.html HTTP/1.1\r\nContent-Length: 400\r\n\r\n")}) {
        int fd = httptest::ConnectLoopback(port);
        if (!prefix.empty()) httptest::SendAll(fd, prefix);
        const std::string head = prefix.empty()
                                     ? "GET /varnolt/info.html HTTP/1.1\r\nX-Slow: " + std::string(400, 'a')
                                     : std::string(400, 'b');
        bool closed = false;
        for (size_t i = 0; i < head.size() && !closed; ++i) {
            if (!httptest::SendAll(fd, head.substr(i, 1))) break;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 25) > 0) {
                char c;
                closed = ::recv(fd, &c, 1, 0) <= 0;
            }
        }
        EXPECT_TRUE(closed) << "the trickling client still holds its connection"
                            << (prefix.empty() ? "" : " (body)");
        ::close(fd);
    }
    ZRFhttprequest::SetHeadTimeout(0);

    // A body whose every piece comes within the head's time, but which as a whole comes slower
    // than the minimum rate, is cut off as well.
    ZRFhttprequest::SetHeadTimeout(1000);
    ZRFhttprequest::SetMinBodyRate(1 << 20);
    {
        int fd = httptest::ConnectLoopback(port);
        httptest::SendAll(fd, "POST /varnolt/info.html HTTP/1.1\r\nContent-Length: 60000000\r\n\r\n");
        const std::string piece(65536, 'b');
        bool closed = false;
        for (int i = 0; i < 40 && !closed; ++i) {
            if (!httptest::SendAll(fd, piece)) {
                closed = true;
                break;
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 250) > 0) {
                char c;
                closed = ::recv(fd, &c, 1, 0) <= 0;
            }
        }
        EXPECT_TRUE(closed) << "a body four times slower than the minimum still holds its connection";
        ::close(fd);
    }
    ZRFhttprequest::SetMinBodyRate(0);
    ZRFhttprequest::SetHeadTimeout(0);

    // 64 addresses, each holding as many unfinished requests as it may: a new client still
    // gets its answer. Their heads are given all the time the setting up takes (on a slow
    // machine the first ones would otherwise end before the last came).
    ZRFhttprequest::SetHeadTimeout(600000);
    std::vector<int> slow;
    const int perAddress = ZRFhttp::kAddressLimit;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60 * testsupport::kSlowdown);
    for (int i = 0; i < 64 * perAddress; ++i) {
        const std::string from = "127.0." + std::to_string(10 + i / perAddress / 200) + "." +
                                 std::to_string(1 + (i / perAddress) % 200);
        int s = httptest::ConnectLoopback(port, from.c_str());
        ASSERT_GE(s, 0);
        httptest::SendAll(s, "G");
        slow.push_back(s);
        // One at a time: a full accept queue would make the next connect wait for a retry.
        while (server->ConnectionCount() < i + 1 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(server->ConnectionCount(), 64 * perAddress);
    EXPECT_EQ(Get(port, "/varnolt/info.html").body, "info|user=|level=0");
    for (int s : slow) ::close(s);
    ZRFhttprequest::SetHeadTimeout(0);
}

// Two bodies that fill the budget of all bodies, sent fast and stopped one byte short of their
// end: bytes sent early save no credit, so each is ended within a window of the head's time
// once it stops, and another client's POST, waiting for room meanwhile, is answered.
TEST_F(HttpServerTest, BodiesStoppedShortOfTheirEndGiveTheBudgetBackWithinAWindow) {
    ZRFhttprequest::SetHeadTimeout(5000);  // the window; the minimum rate is the program's
    // Each body with its closing zero holds half the budget.
    const int64_t length = ZRFhttprequest::kMaxBodiesInFlight / 2 - 1;
    const std::string head =
        "POST /varnolt/info.html HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    const std::string body(static_cast<size_t>(length - 1), 'b');
    std::vector<int> stopped;
    for (const char* from : {"127.0.3.1", "127.0.3.2"}) {
        const int fd = httptest::ConnectLoopback(port, from);
        ASSERT_GE(fd, 0);
        timeval limit{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        stopped.push_back(fd);
    }
    std::vector<std::thread> senders;
    for (int fd : stopped)
        senders.emplace_back([fd, &head, &body] {
            if (httptest::SendAll(fd, head)) httptest::SendAll(fd, body);
        });
    for (std::thread& t : senders) t.join();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ZRFhttprequest::BodiesInFlight() < ZRFhttprequest::kMaxBodiesInFlight &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(ZRFhttprequest::BodiesInFlight(), ZRFhttprequest::kMaxBodiesInFlight)
        << "the bodies never held it all";

    const int fd = httptest::ConnectLoopback(port, "127.0.3.3");
    ASSERT_GE(fd, 0);
    httptest::SendAll(fd, "POST /varnolt/info.html HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
    const Response r = httptest::ReadResponse(fd, 25000);
    EXPECT_EQ(r.status, 200) << "the stopped bodies still hold the budget";
    EXPECT_EQ(r.body, "info|user=|level=0");
    httptest::Close(fd);
    for (int s : stopped) httptest::Close(s);
    ZRFhttprequest::SetHeadTimeout(0);
}

// A body given a little room in the full budget now and then, 64 KB at a time, waits no longer
// in all than one that gets none: once its waits come to kBodyRoomWaitMs it is answered 503,
// before room for all of it has come.
TEST_F(HttpServerTest, ABodyGivenRoomABitAtATimeWaitsNoLongerInAllThanTheBound) {
    ZRFhttprequest::SetHeadTimeout(600000);  // the holders are never ended for their pace
    constexpr int kBlock = 65536;            // a body is read 64 KB at a time
    constexpr int kHolders = 8;              // each holds one block
    // Bodies stopped one byte short of their end: two large ones and the small ones fill the
    // budget exactly (a body with its closing zero holds whole pages).
    std::vector<int64_t> lengths(kHolders, kBlock - 1);
    lengths.push_back(ZRFhttprequest::kMaxBody - 1);
    lengths.push_back(ZRFhttprequest::kMaxBodiesInFlight - ZRFhttprequest::kMaxBody - kHolders * kBlock - 1);
    std::vector<int> holders;
    std::vector<std::thread> senders;
    for (size_t i = 0; i < lengths.size(); ++i) {
        const std::string from = "127.0.14." + std::to_string(1 + i);
        const int fd = httptest::ConnectLoopback(port, from.c_str());
        ASSERT_GE(fd, 0);
        timeval limit{20 * testsupport::kSlowdown, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        holders.push_back(fd);
        senders.emplace_back([fd, length = lengths[i]] {
            if (httptest::SendAll(fd, "POST /varnolt/info.html HTTP/1.1\r\nContent-Length: " +
                                          std::to_string(length) + "\r\n\r\n"))
                httptest::SendAll(fd, std::string(static_cast<size_t>(length - 1), 'b'));
        });
    }
    for (std::thread& t : senders) t.join();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20 * testsupport::kSlowdown);
    while (ZRFhttprequest::BodiesInFlight() < ZRFhttprequest::kMaxBodiesInFlight &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(ZRFhttprequest::BodiesInFlight(), ZRFhttprequest::kMaxBodiesInFlight)
        << "the holders never held it all";

    // The visitor's body of six blocks, sent from a thread (the server reads it only as room
    // comes).
    constexpr int kBlocks = 6;
    const int visitor = httptest::ConnectLoopback(port, "127.0.14.100");
    ASSERT_GE(visitor, 0);
    timeval limit{70, 0};
    ::setsockopt(visitor, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::thread sender([visitor] {
        if (httptest::SendAll(visitor, "POST /varnolt/info.html HTTP/1.1\r\nContent-Length: " +
                                           std::to_string(kBlocks * kBlock) + "\r\n\r\n"))
            httptest::SendAll(visitor, std::string(kBlocks * kBlock, 'v'));
    });
    // A small holder goes every 8 seconds, each giving the visitor room for one block, until
    // the visitor is answered or room for all its blocks has come.
    int freed = 0;
    while (freed < kBlocks) {
        pollfd p{visitor, POLLIN, 0};
        if (::poll(&p, 1, 8000) > 0) break;
        httptest::Close(holders[freed]);
        holders[freed++] = -1;
    }
    const Response r = httptest::ReadResponse(visitor, 2000);
    EXPECT_LT(freed, kBlocks) << "the body was still waiting once room for all its blocks had come, "
                              << "one at a time (answered " << r.status << ")";
    EXPECT_EQ(r.status, 503);
    if (r.status == 503) EXPECT_EQ(httptest::ReadUntilClose(visitor, 5000), "");  // its connection ends
    ::shutdown(visitor, SHUT_RDWR);  // wakes the sender if the server never read it all
    sender.join();
    httptest::Close(visitor);
    for (int fd : holders)
        if (fd >= 0) httptest::Close(fd);
    ZRFhttprequest::SetHeadTimeout(0);
}

// The answers that come on a connection (at most count) until it closes or the time is up.
std::vector<Response> AnswersUntil(int fd, int count, std::chrono::steady_clock::time_point until) {
    std::vector<Response> answers;
    while (static_cast<int>(answers.size()) < count) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        Response r = httptest::ReadResponse(fd, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (r.status == 0) break;
        answers.push_back(r);
    }
    return answers;
}

TEST_F(HttpServerTest, PausedLogInsAreRefusedAtOnceAndHoldNoSlot) {
    const char* attacker = "127.0.0.2";
    for (int i = 0; i < ZRFhttpLoginGuard::kFreeFailures; ++i)
        ASSERT_EQ(Get(port, "/varnolt/secure", Basic("admin:guess"), attacker).status, 401);
    // 300 connections from the same address, each with three wrong guesses in a row.
    const std::string guess = "GET /varnolt/secure HTTP/1.1\r\nHost: x\r\n" + Basic("admin:wrong") + "\r\n";
    std::vector<int> crowd;
    for (int i = 0; i < 300; ++i) {
        const int fd = httptest::ConnectLoopback(port, attacker);
        if (fd < 0) continue;
        httptest::SendAll(fd, guess + guess + guess);
        crowd.push_back(fd);
    }
    // The guesses within a pause are answered at once, refused, with the seconds to wait.
    int refused = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int fd : crowd) {
        for (const Response& r : AnswersUntil(fd, 3, until)) {
            EXPECT_TRUE(r.status == 401 || r.status == 429 || r.status == 503) << r.status;
            if (r.status != 429) continue;
            ++refused;
            EXPECT_GE(std::atoi(r.Header("retry-after").c_str()), 1);
        }
    }
    EXPECT_GT(refused, 0);
    // With the crowd still connected, a visitor at another address is served, with
    // credentials or without, and the administrator behind the crowd's address hears at once
    // when to come back.
    EXPECT_EQ(Get(port, "/varnolt/info.html", "", "127.0.0.3").body, "info|user=|level=0");
    EXPECT_EQ(Get(port, "/varnolt/secure", Basic("admin:secret"), "127.0.0.3").body,
              "secure|user=admin|level=4");
    const Response admin = Get(port, "/varnolt/secure", Basic("admin:secret"), attacker);
    EXPECT_TRUE(admin.status == 429 || admin.status == 200 || admin.status == 503) << admin.status;
    for (int fd : crowd) httptest::Close(fd);
}

// 254 addresses holding one waiting connection each, beside a visitor whose address holds its
// event stream and a keep-alive connection: each newcomer from yet another address is served
// (and stays), and no connection is ended for it: the visitor's stream is kept.
TEST_F(HttpServerTest, ACrowdOfOneIdleConnectionPerAddressLocksNoNewcomerOutNorTakesAStream) {
    const char* visitor = "127.0.5.1";
    const int stream = httptest::ConnectLoopback(port, visitor);
    ASSERT_GE(stream, 0);
    httptest::SendAll(stream, "GET /varnolt/sse HTTP/1.1\r\n\r\n");
    ASSERT_NE(httptest::ReadUntil(stream, "\r\n\r\n").find(" 200 "), std::string::npos);
    const int keepAlive = httptest::ConnectLoopback(port, visitor);
    ASSERT_GE(keepAlive, 0);
    httptest::SendAll(keepAlive, "GET /varnolt/info.html HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(httptest::ReadResponse(keepAlive).body, "info|user=|level=0");

    auto waitForCount = [&](int count) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (server->ConnectionCount() < count && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return server->ConnectionCount() >= count;
    };
    std::vector<int> crowd;
    for (int i = 0; i < 254; ++i) {
        const std::string from = "127.0." + std::to_string(6 + i / 200) + "." + std::to_string(1 + i % 200);
        const int fd = httptest::ConnectLoopback(port, from.c_str());
        ASSERT_GE(fd, 0);
        crowd.push_back(fd);
        ASSERT_TRUE(waitForCount(i + 3));  // one at a time: the listen queue never overflows
    }
    // Each newcomer keeps its connection, so the next finds no free slot either.
    int served = 0;
    for (int i = 0; i < 10; ++i) {
        const std::string from = "127.0.9." + std::to_string(1 + i);
        const int fd = httptest::ConnectLoopback(port, from.c_str());
        ASSERT_GE(fd, 0);
        crowd.push_back(fd);
        httptest::SendAll(fd, "GET /varnolt/info.html HTTP/1.1\r\nHost: x\r\n\r\n");
        served += httptest::ReadResponse(fd).body == "info|user=|level=0";
    }
    EXPECT_EQ(served, 10);
    pollfd p{stream, POLLIN | POLLRDHUP, 0};
    char c;
    const bool streamEnded = ::poll(&p, 1, 0) > 0 && ((p.revents & POLLRDHUP) != 0 ||
                                                      ::recv(stream, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0);
    EXPECT_FALSE(streamEnded) << "a crowd newcomer took the visitor's event stream";
    for (int fd : crowd) httptest::Close(fd);
    httptest::Close(keepAlive);
    httptest::Close(stream);
}

TEST_F(HttpServerTest, AnotherAccountsSuccessLeavesTheGuessedOnePaused) {
    // Four guesses at the administrator, then a right log-in of another account, over and over:
    // the guesses still come to a pause.
    const char* from = "127.0.0.4";
    int refused = 0;
    for (int round = 0; round < 3 || (refused == 0 && round < 8); ++round) {
        for (int i = 0; i < 4; ++i) {
            const int status = Get(port, "/varnolt/secure", Basic("admin:guess"), from).status;
            EXPECT_TRUE(status == 401 || status == 429) << status;
            refused += status == 429;
        }
        // The account that logs in is not held up by the other's pause.
        EXPECT_EQ(Get(port, "/varnolt/user", Basic("op:pw"), from).body, "user|user=op|level=1") << round;
    }
    EXPECT_GT(refused, 0);
    // Names tried in turn from one address pause the address as a whole.
    const char* sprayer = "127.0.0.5";
    refused = 0;
    for (int i = 0; i < ZRFhttpLoginGuard::kFreeAddressFailures + 10; ++i)
        refused +=
            Get(port, "/varnolt/secure", Basic("name" + std::to_string(i) + ":pw"), sprayer).status == 429;
    EXPECT_GT(refused, 0);
}

TEST_F(HttpServerTest, NoAddressHoldsAllSlotsWithEventStreamsOrSlowBodies) {
    struct Case {
        const char* what;
        const char* crowd;
        const char* visitor;
        std::string opening;
    } cases[] = {
        {"event streams", "127.0.0.6", "127.0.0.7", "GET /varnolt/sse HTTP/1.1\r\n\r\n"},
        {"slow bodies", "127.0.0.8", "127.0.0.9",
         "POST /varnolt/info.html HTTP/1.1\r\nContent-Length: 60000000\r\n\r\n" + std::string(4096, 'b')},
    };
    for (const Case& c : cases) {
        // 256 connections from one address: its first kAddressLimit are served, every other is
        // refused at once and told when to try again.
        std::vector<int> crowd;
        int refused = 0;
        for (int i = 0; i < 256; ++i) {
            const int fd = httptest::ConnectLoopback(port, c.crowd);
            ASSERT_GE(fd, 0) << c.what;
            httptest::SendAll(fd, c.opening);
            crowd.push_back(fd);
            if (i < ZRFhttp::kAddressLimit) {
                // A stream is open once its head came.
                if (c.opening.find("sse") != std::string::npos) httptest::ReadUntil(fd, "\r\n\r\n");
                continue;
            }
            const Response r = httptest::ReadResponse(fd);
            refused += r.status == 503 && r.Header("retry-after") == "10";
        }
        EXPECT_EQ(refused, 256 - ZRFhttp::kAddressLimit) << c.what;
        EXPECT_EQ(server->ConnectionCount(), ZRFhttp::kAddressLimit) << c.what;
        // Connections are accepted in turn: the visitor comes after the whole crowd.
        EXPECT_EQ(Get(port, "/varnolt/info.html", "", c.visitor).body, "info|user=|level=0") << c.what;
        for (int fd : crowd) httptest::Close(fd);
        // The next case counts its own: these are gone first.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (server->ConnectionCount() > 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(server->ConnectionCount(), 0) << c.what;
    }
}

TEST_F(HttpServerTest, ClientsThatNeverReadTheirAnswersGiveTheirSlotsUp) {
    // Every slot taken, from as many addresses as it takes, by clients that ask for answers
    // larger than the socket buffers and never read them.
    httptest::WriteFile("Http/css/large.css", std::string(65536, 'L'));
    ZRFhttprequest::SetHeadTimeout(1000);
    std::string asks;
    for (int i = 0; i < 64; ++i) asks += "GET /varnolt/css/large.css HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<int> crowd;
    const int perAddress = ZRFhttp::kAddressLimit;
    for (int i = 0; i < 16 * perAddress; ++i) {
        const std::string from = "127.0.2." + std::to_string(1 + i / perAddress);
        const int fd = httptest::ConnectLoopback(port, from.c_str());
        ASSERT_GE(fd, 0);
        int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        (void)::send(fd, asks.data(), asks.size(), MSG_NOSIGNAL);
        crowd.push_back(fd);
    }
    // A visitor at another address is served once they have taken nothing for the head's time.
    bool served = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20 * testsupport::kSlowdown);
    while (!served && std::chrono::steady_clock::now() < until) {
        served = Get(port, "/varnolt/info.html", "", "127.0.2.99").body == "info|user=|level=0";
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(served) << "clients that never read hold every slot";
    for (int fd : crowd) httptest::Close(fd);
    ZRFhttprequest::SetHeadTimeout(0);
}

// A stand-in for the controller's web server: records each request, answers in three framings.
class Upstream : public ZRFsocket {
  public:
    Upstream* Clone() const override { return new Upstream(*this); }
    void Serve(ZRFsocket* c) override {
        ZRFhttprequest r;
        while (r.Read(c)) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                received += std::string(r.url);
                if (r.contentLength > 0) received += "[" + std::string(r.body.data()) + "]";
                received += "\n";
            }
            std::string answer;
            if (std::strstr(r.url, "chunked"))
                answer =
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n "
                    "world\r\n0\r\n\r\n";
            else if (std::strstr(r.url, "close"))
                answer = "HTTP/1.0 200 OK\r\n\r\nuntil close";
            else
                answer = std::string("HTTP/1.1 200 OK\r\nContent-Length: ") +
                         std::to_string(std::strlen(r.url) + 9) + "\r\n\r\nupstream:" + r.url;
            c->Send(answer.data(), static_cast<int>(answer.size()));
            // "drop": the connection ends after a complete answer, as a server ends an idle one.
            if (std::strstr(r.url, "close") || std::strstr(r.url, "drop")) return;
        }
    }
    static std::mutex mutex;
    static std::string received;
};
std::mutex Upstream::mutex;
std::string Upstream::received;

TEST_F(HttpServerTest, UnknownPathsAreForwardedToTheUpstreamServer) {
    Upstream upstream;
    ASSERT_TRUE(upstream.Listen("upstream", 0, true, false, false));
    server->SetForwarding("*", "127.0.0.1", upstream.LocalPort());
    // The forwarding rule is shared with connections made from now on.
    Response r = Get(port, "/cgi/status?a=1");
    EXPECT_EQ(r.body, "upstream:/cgi/status?a=1");
    EXPECT_EQ(Get(port, "/varnolt/info.html").body, "info|user=|level=0");  // under the root: served here

    int fd = httptest::ConnectLoopback(port);
    httptest::SendAll(fd, "GET /one HTTP/1.1\r\n\r\nGET /chunked HTTP/1.1\r\n\r\nGET /two HTTP/1.1\r\n\r\n");
    EXPECT_EQ(httptest::ReadResponse(fd).body, "upstream:/one");
    std::string chunked = httptest::ReadUntil(fd, "0\r\n\r\n");
    EXPECT_NE(chunked.find("5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"), std::string::npos);
    EXPECT_EQ(httptest::ReadResponse(fd).body, "upstream:/two");
    ::close(fd);

    // The other server closed the kept-alive connection: the next request goes out again on a
    // new one and is not lost.
    fd = httptest::ConnectLoopback(port);
    httptest::SendAll(fd, "GET /drop HTTP/1.1\r\n\r\n");
    EXPECT_EQ(httptest::ReadResponse(fd).body, "upstream:/drop");
    httptest::SendAll(fd, "GET /after HTTP/1.1\r\n\r\n");
    EXPECT_EQ(httptest::ReadResponse(fd).body, "upstream:/after");
    ::close(fd);

    // The forwarded request carries the body this server framed, and nothing passes as a
    // request of its own.
    fd = httptest::ConnectLoopback(port);
    const std::string hidden = "GET /smuggled HTTP/1.1\r\n\r\n";
    httptest::SendAll(fd, "POST /post HTTP/1.1\r\ncontent-length: " + std::to_string(hidden.size()) +
                              "\r\n\r\n" + hidden + "GET /next HTTP/1.1\r\n\r\n");
    EXPECT_EQ(httptest::ReadResponse(fd).body, "upstream:/post");
    EXPECT_EQ(httptest::ReadResponse(fd).body, "upstream:/next");
    ::close(fd);

    // A bare CR in a header is refused before anything is forwarded (read here as a length of
    // 10, it would be read as 1 elsewhere).
    fd = httptest::ConnectLoopback(port);
    httptest::SendAll(fd, "POST /cgi/bare HTTP/1.1\r\nContent-Length: 1\r0\r\n\r\n0123456789");
    EXPECT_EQ(httptest::ReadResponse(fd).status, 400);
    ::close(fd);

    // An answer that ends with the upstream connection ends the client connection too.
    fd = httptest::ConnectLoopback(port);
    httptest::SendAll(fd, "GET /close HTTP/1.1\r\n\r\n");
    EXPECT_NE(httptest::ReadUntilClose(fd).find("until close"), std::string::npos);
    ::close(fd);
    {
        std::lock_guard<std::mutex> lock(Upstream::mutex);
        EXPECT_EQ(Upstream::received, "/cgi/status?a=1\n/one\n/chunked\n/two\n/drop\n/after\n/post[" +
                                          hidden + "]\n/next\n/close\n");
        Upstream::received.clear();
    }
    // The controller's own pages reached through here: their credentials are that server's,
    // neither checked, nor counted, nor paused here.
    const int attempts = 2 * ZRFhttpLoginGuard::kFreeFailures;
    for (int i = 0; i < attempts; ++i) {
        EXPECT_EQ(Get(port, "/cgi/login", Basic("service:theirs"), "127.0.0.10").body, "upstream:/cgi/login")
            << i;
        EXPECT_FALSE(RecentLogHas("log-in failed from 127.0.0.10")) << i;
    }
    {
        std::lock_guard<std::mutex> lock(Upstream::mutex);
        std::string expected;
        for (int i = 0; i < attempts; ++i) expected += "/cgi/login\n";
        EXPECT_EQ(Upstream::received, expected);
    }
    upstream.Disconnect();
    // Upstream gone: 404.
    EXPECT_EQ(Get(port, "/elsewhere").status, 404);
}

// The controller's web server takes connections and never answers (its listener is never
// accepted from; the kernel completes the connections), while clients keep 40 requests for it in
// a row on each of 10 connections: stopping the server cuts every forward under way and answers
// no request still waiting behind it.
TEST_F(HttpServerTest, StoppingCutsEveryForwardUnderWay) {
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(silent, 64), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &length), 0);
    server->SetForwarding("*", "127.0.0.1", ntohs(addr.sin_port));

    std::string pipelined;
    for (int i = 0; i < 40; ++i) pipelined += "GET /cgi/" + std::to_string(i) + " HTTP/1.1\r\n\r\n";
    std::vector<int> clients;
    for (int i = 0; i < 10; ++i) {
        const int fd = httptest::ConnectLoopback(port);
        ASSERT_GE(fd, 0);
        httptest::SendAll(fd, pipelined);
        clients.push_back(fd);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server->ConnectionCount() < 10 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the forwards are waiting
    EXPECT_TRUE(server->StopServing(std::chrono::steady_clock::now() + std::chrono::seconds(20)))
        << "forwards still under way after the stop";
    int answers = 0;
    for (int fd : clients) {
        const std::string got = httptest::ReadUntilClose(fd);
        for (size_t at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1)) ++answers;
        ::close(fd);
    }
    EXPECT_EQ(answers, 0) << "requests answered after the stop began";
    if (!server->StopServing(std::chrono::steady_clock::now() + std::chrono::seconds(60)))
        ADD_FAILURE() << "the forwards never ended";
    ::close(silent);
}

// One address (a proxy, a load test) may hold as many connections as its server's limit per
// address allows, each connection served.
TEST_F(HttpServerTest, OneAddressMayHoldItsLimitOfConnections) {
    server.reset();
    server = std::make_unique<ZRFhttp>();
    server->SetRoot("/varnolt/");
    server->SetAddressLimit(256);
    ASSERT_TRUE(server->Listen("HTTP", 0, true, true, false));
    port = server->LocalPort();
    std::vector<int> fds;
    for (int i = 0; i < 256; ++i) {
        const int fd = httptest::ConnectLoopback(port, "127.0.3.1");
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    int served = 0;
    for (int fd : fds) {
        httptest::SendAll(fd, "GET /varnolt/info.html HTTP/1.1\r\n\r\n");
        if (httptest::ReadResponse(fd).body == "info|user=|level=0") ++served;
    }
    EXPECT_EQ(served, 256);
    for (int fd : fds) ::close(fd);
}

// The event resource of the stream: stores a text per event, counts its runs.
class EventPage final : public ZRFhttpresource {
  public:
    EventPage() { Register("/sse", 0, 1); }
    ~EventPage() override { Withdraw(); }
    ZRFhttpResult Handle(ZRFhttprequest* r) override {
        ++runs;
        for (int id = 0; id < ZRF_EVENT_COUNT; ++id)
            if (std::strcmp(r->url, ZRFhttp::EventName(id)) == 0)
                ZRFhttp::SetEventData(
                    id, id == ZRF_EVENT_Status ? "line1\nline2" : std::string("v-") + r->url + Suffix());
        return ZRF_HTTP_NOT_HANDLED;
    }
    std::string Suffix() const { return version ? "#" + std::to_string(version.load()) : ""; }
    std::atomic<int> runs{0};
    std::atomic<int> version{0};  // changes the data of every event but Status
};

TEST_F(HttpServerTest, EventStreamSendsTheLastChangeOfABurst) {
    ZRFhttp::SetEventTiming(ZRFhttpEventTiming{150, 50, 30000});
    auto page = std::make_unique<EventPage>();
    int a = httptest::ConnectLoopback(port);
    httptest::SendAll(a, "GET /varnolt/sse HTTP/1.1\r\n\r\n");
    httptest::ReadUntil(a, "data: v-BackupFiles\n\n");
    // Changes in quick succession, the last one inside the interval of the one before and none
    // after it: the last one still arrives when the interval ends.
    for (int v = 1; v <= 3; ++v) {
        page->version = v;
        ZRFhttp::NotifyEvent(ZRF_EVENT_Media);
    }
    EXPECT_NE(httptest::ReadUntil(a, "data: v-Media#3\n\n").find("data: v-Media#3\n\n"), std::string::npos);
    httptest::Close(a);
    page.reset();
    ZRFhttp::SetEventTiming(ZRFhttpEventTiming{});
    for (int id = 0; id < ZRF_EVENT_COUNT; ++id) ZRFhttp::SetEventData(id, "");  // the data is process-wide
}

// What a page that holds its answer shares with the test; it outlives the page.
struct Hold {
    std::atomic<bool> holding{false};  // the next run of the page holds until released
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> destroying{false};  // the page's own destructor has begun
    std::atomic<bool> ranWhileDestroying{false};
};

class HoldingPage final : public ZRFhttpresource {
  public:
    HoldingPage(const char* pattern, int table, Hold& hold) : m_hold(hold) { Register(pattern, 0, table); }
    ~HoldingPage() override {
        Withdraw();
        m_hold.destroying = true;
    }
    ZRFhttpResult Handle(ZRFhttprequest*) override {
        if (m_hold.holding.exchange(false)) {
            m_hold.entered.set_value();
            m_hold.released.wait_for(std::chrono::seconds(10));
        }
        if (m_hold.destroying) m_hold.ranWhileDestroying = true;
        return ZRF_HTTP_NOT_HANDLED;
    }

  private:
    Hold& m_hold;
};

// A page the server is running is not destroyed under it: its destruction waits until the run
// is over, whether a request runs it or an event notification (the event stream's page).
TEST_F(HttpServerTest, APageIsNotDestroyedWhileTheServerRunsIt) {
    ZRFhttp::SetEventTiming(ZRFhttpEventTiming{0, 50, 30000});  // every notification runs the page
    for (const bool event : {false, true}) {
        SCOPED_TRACE(event ? "event notification" : "request");
        Hold hold;
        auto page = std::make_unique<HoldingPage>(event ? "/sse" : "/held", event ? 1 : 0, hold);
        int stream = -1;
        std::future<void> run;
        if (event) {
            stream = httptest::ConnectLoopback(port);
            httptest::SendAll(stream, "GET /varnolt/sse HTTP/1.1\r\n\r\n");
            ASSERT_NE(httptest::ReadUntil(stream, "event: BackupFiles\n").find("event: BackupFiles\n"),
                      std::string::npos);
            hold.holding = true;
            run = std::async(std::launch::async, [] { ZRFhttp::NotifyEvent(ZRF_EVENT_Media); });
        } else {
            hold.holding = true;
            run = std::async(std::launch::async, [this] { Get(port, "/varnolt/held"); });
        }
        ASSERT_EQ(hold.entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
        auto destroyed = std::async(std::launch::async, [&page] { page.reset(); });
        // Time for a destruction that does not wait to begin.
        destroyed.wait_for(std::chrono::milliseconds(200));
        hold.release.set_value();
        ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_FALSE(hold.ranWhileDestroying);
        EXPECT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        if (stream >= 0) httptest::Close(stream);
    }
    ZRFhttp::SetEventTiming(ZRFhttpEventTiming{});
}

// Resident size of this process in bytes.
int64_t ResidentBytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    return 0;
}

// 128 event streams (16 from each of 8 addresses) whose clients never read, while large event texts keep
// changing: what the server holds for them stays near the limit of all outboxes together, not a megabyte
// each.
TEST_F(HttpServerTest, EventStreamsThatNeverReadHoldABoundedBacklog) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory and quarantine make the resident size no measure";
#endif
    ZRFhttp::SetEventTiming(ZRFhttpEventTiming{10, 50, 60000});
    std::vector<int> streams;
    for (int i = 0; i < 128; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        // From eight addresses: each holds as many connections as it may.
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 0x80100 + i / ZRFhttp::kAddressLimit);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        httptest::SendAll(fd, "GET /varnolt/sse HTTP/1.1\r\n\r\n");
        streams.push_back(fd);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ZRFhttp::EventClientCount() < 128 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(ZRFhttp::EventClientCount(), 128);
    const int64_t base = ResidentBytes();
    int64_t peak = base;
    for (int i = 0; i < 40; ++i) {
        ZRFhttp::SetEventData(ZRF_EVENT_Media, std::string(256 * 1024, static_cast<char>('a' + i % 26)));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        peak = std::max(peak, ResidentBytes());
    }
    // Beside the backlog, the allocator's per-thread arenas of 128 serving threads keep pages
    // resident (up to about 34 MiB seen with every core busy); unbounded backlogs grew by 159 MiB.
    EXPECT_LT(peak - base, static_cast<int64_t>(ZRFhttp::kMaxEventBacklog) + (48LL << 20))
        << "resident " << (base >> 20) << " MiB before, peak " << (peak >> 20) << " MiB";
    for (int fd : streams) ::close(fd);
    ZRFhttp::SetEventData(ZRF_EVENT_Media, "");
    ZRFhttp::SetEventTiming(ZRFhttpEventTiming{});
}

TEST_F(HttpServerTest, EventStreamDeliversChanges) {
    std::promise<void> lastClientGone;
    std::atomic<bool> flag{false};
    ZRFhttp::SetPanelLink(ZRFhttpPanelLink{[&](bool on) {
                                               flag = on;
                                               if (!on) lastClientGone.set_value();
                                           },
                                           nullptr});
    ZRFhttp::SetEventTiming(ZRFhttpEventTiming{60000, 50, 300});

    // Without an event resource: every event once with empty data, then keep-alive lines.
    int a = httptest::ConnectLoopback(port);
    httptest::SendAll(a, "GET /varnolt/sse HTTP/1.1\r\n\r\n");
    std::string got = httptest::ReadUntil(a, "event: BackupFiles\ndata: \n\n");
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n", 0), 0u);
    size_t at = got.find("\r\n\r\n");
    ASSERT_NE(at, std::string::npos);
    std::string expected;
    for (int id = 0; id < ZRF_EVENT_COUNT; ++id)
        expected += std::string("event: ") + ZRFhttp::EventName(id) + "\ndata: \n\n";
    EXPECT_EQ(got.substr(at + 4), expected);
    EXPECT_TRUE(flag.load());
    EXPECT_NE(httptest::ReadUntil(a, "keep-alive\n\n").find("keep-alive\n\n"), std::string::npos);

    // With an event resource: its data reaches the clients; a multi-line text stays one event.
    EventPage page;
    int b = httptest::ConnectLoopback(port);
    httptest::SendAll(b, "GET /varnolt/sse HTTP/1.1\r\n\r\n");
    got = httptest::ReadUntil(b, "data: v-BackupFiles\n\n");
    EXPECT_NE(got.find("event: Status\ndata: line1\ndata: line2\n\n"), std::string::npos);
    EXPECT_NE(got.find("event: Parameters\ndata: v-Parameters\n\n"), std::string::npos);
    EXPECT_NE(httptest::ReadUntil(a, "data: v-BackupFiles\n\n").find("event: Media\ndata: v-Media\n\n"),
              std::string::npos);
    EXPECT_EQ(page.runs.load(), ZRF_EVENT_COUNT);

    // Notifications within the interval do not run the resource again.
    ZRFhttp::NotifyEvent(ZRF_EVENT_Media);
    ZRFhttp::NotifyEvent(ZRF_EVENT_Media);
    EXPECT_EQ(page.runs.load(), ZRF_EVENT_COUNT);

    // A changed text is sent to every client.
    ZRFhttp::SetEventData(ZRF_EVENT_Media, "roll 2");
    EXPECT_NE(httptest::ReadUntil(a, "data: roll 2\n\n").find("event: Media\ndata: roll 2\n\n"),
              std::string::npos);
    EXPECT_NE(httptest::ReadUntil(b, "data: roll 2\n\n").find("event: Media\ndata: roll 2\n\n"),
              std::string::npos);

    // "/sse" again on the newest client's connection is an ordinary request.
    httptest::SendAll(b, "GET /varnolt/sse HTTP/1.1\r\n\r\n");
    EXPECT_NE(httptest::ReadUntil(b, "404: Not found").find("HTTP/1.1 404 Not Found"), std::string::npos);

    EXPECT_EQ(ZRFhttp::EventClientCount(), 2);
    ::close(a);
    ::close(b);
    EXPECT_EQ(lastClientGone.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(flag.load());
    EXPECT_EQ(ZRFhttp::EventClientCount(), 0);
    ZRFhttp::SetPanelLink({});
    ZRFhttp::SetEventTiming(ZRFhttpEventTiming{});
}

}  // namespace
