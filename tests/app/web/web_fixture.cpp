/*
 * Gives each test the print server's application object with its RIP data server and HTTP server
 * on loopback port 0, inside a fresh temporary folder that also serves as the D: drive, and sends
 * the tests' requests to it. The data server's post hook wakes WaitSourceCount, which rechecks the
 * source queue under the shared mutex. The panel link stores end codes in an atomic that
 * LastEndCode reads. TearDown closes both servers before releasing the application object, then
 * removes the folder.
 */
#include "web_fixture.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "frameworklib/http/zrf_http.h"
#include "frameworklib/parameters/zrf_parm.h"
#include "operator/queue_load.h"
#include "platform/os/paths.h"
#include "printserver/jobstore/queue_dbase.h"
#include "printserver/print_mode.h"

namespace webtest {

namespace {

std::mutex g_mutex;
std::condition_variable g_cv;
// Stays -1 until a page ends the panel's loop; SetUp resets it so no earlier test's code is seen.
std::atomic<int> g_endCode{-1};

// Every post from the data server wakes all waiters, which then recheck their own condition.
bool Hook(uint32_t, int64_t, int64_t, std::shared_ptr<void>) {
    std::lock_guard lock(g_mutex);
    g_cv.notify_all();
    return true;
}

PrintMode Mode(char letter, const char* name) {
    PrintMode m;
    m.letter = letter;
    std::snprintf(m.name, sizeof m.name, "%s", name);
    m.xResolution = 600;
    m.yResolution = 600;
    m.dotsPerPixel = 2;
    return m;
}

}  // namespace

int LastEndCode() {
    return g_endCode.load();
}

void WebServerTest::SetUp() {
    // mkdtemp fills in the XXXXXX in place, so the template must be a writable array; each test
    // gets its own folder.
    char tmpl[] = "/tmp/varnolt-web-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ / "d");
    std::filesystem::current_path(dir_);
    platform::set_drive_root('D', (dir_ / "d").string());
    // The parameter registry is process-wide: the earlier test's saver and parameters go before
    // this test's application object creates its own.
    ZRFparm::StopSaverThread();
    ZRFparm::ResetRegistry();
    ZRFapp::SetPostHook(&Hook);
    g_endCode = -1;

    app_ = std::make_unique<VNapp>();
    app_->SetArguments("varnolt", {"-headless", "-no_printer", "-http_port:0"});
    app_->CreateFrameworkSettings();
    app_->CreateParameters();
    app_->BootStart();
    // The queue objects live as long as the process: a previous test's entries go.
    const JobQueues q = StoreQueues();
    // Queues that are null are skipped.
    for (QueueDbase* queue : {q.receiving, q.source, q.sourceArchive, q.sourceTrash, q.out, q.outActive,
                              q.outPrinted, q.outArchive, q.outTrash})
        if (queue) queue->Clear(false);
    SetCurrentPrintModes({Mode('A', "Standard <fast>")});
    ASSERT_TRUE(app_->dataServer.Listen("VN-DataPort", 0, true, false, true));
    dataPort_ = app_->dataServer.LocalPort();
    app_->OpenWebServer();
    ASSERT_NE(app_->HttpServer, nullptr);
    port_ = app_->HttpServer->LocalPort();
    ASSERT_GT(port_, 0);
    // The pages' calls into the panel are recorded.
    ZRFhttpPanelLink link = ZRFhttp::PanelLink();
    // Only endModalLoop is replaced; the link's other callbacks are kept as they were.
    link.endModalLoop = [](int code) { g_endCode = code; };
    ZRFhttp::SetPanelLink(link);

    ASSERT_EQ(app_->AddUser(0, "op", "oppw", "oppw", 1), 0);
    ASSERT_EQ(app_->AddUser(0, "boss", "bosspw", "bosspw", 3), 0);
}

void WebServerTest::TearDown() {
    // The fixture disconnects and deletes the HTTP server itself, then nulls the pointer.
    if (app_ && app_->HttpServer) {
        app_->HttpServer->Disconnect();
        delete app_->HttpServer;
        app_->HttpServer = nullptr;
    }
    if (app_) app_->dataServer.Disconnect();
    ZRFhttp::SetAppLink({});
    app_.reset();
    ZRFapp::SetPostHook(nullptr);
    ZRFparm::StopSaverThread();
    ZRFparm::ResetRegistry();
    std::error_code ec;
    // Leaves the folder before removing it; errors land in ec and are ignored.
    std::filesystem::current_path("/tmp", ec);
    std::filesystem::remove_all(dir_, ec);
}

bool WebServerTest::WaitSourceCount(int n) {
    std::unique_lock lock(g_mutex);
    // The queue is looked up again on each wake because it may still be null; gives false after 20
    // seconds.
    return g_cv.wait_for(lock, std::chrono::seconds(20), [&] {
        QueueDbase* q = StoreQueues().source;
        return q != nullptr && q->Count() >= n;
    });
}

httptest::Response WebServerTest::Get(const std::string& target, const std::string& credentials) {
    // Empty credentials send no extra header.
    return httptest::Get(port_, target, credentials.empty() ? "" : httptest::Act(credentials));
}

httptest::Response WebServerTest::Post(const std::string& target, const std::string& contentType,
                                       const std::string& body, const std::string& credentials) {
    // A 5-byte body gives "Content-Length: 5"; the credential header, if any, goes before the
    // blank line that ends the headers.
    std::string raw = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + contentType +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (!credentials.empty()) raw += httptest::Act(credentials);
    raw += "\r\n" + body;
    return httptest::Exchange(port_, raw);
}

}  // namespace webtest
