// The remote display page: the panel as a JPEG over HTTP, presses posted to it, and the page
// itself loaded in a headless browser (skipped where none is installed).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "frameworklib/app/zrf_app.h"
#include "frameworklib/http/zrf_http.h"
#include "frameworklib/ui/zrf_msgbox.h"
#include "frameworklib/ui/zrf_rpanel.h"
#include "panel_fixture.h"
#include "platform/gfx/image_io.h"
#include "platform/os/clock.h"
#include "tests/frameworklib/http/http_client.h"
#include "tests/support/xvfb.h"

extern char** environ;
using namespace uitest;
using namespace std::chrono_literals;

namespace {

constexpr int kBlockX = 1000, kBlockY = 500, kBlockW = 200, kBlockH = 100;

void PaintBlock(platform::gfx::Bitmap& b) {
    for (int y = kBlockY; y < kBlockY + kBlockH; ++y)
        for (int x = kBlockX; x < kBlockX + kBlockW; ++x) {
            uint8_t* px = b.bits() + (static_cast<size_t>(y) * b.width() + x) * 4;
            px[0] = 0, px[1] = 0, px[2] = 255, px[3] = 255;
        }
}

bool IsRed(const platform::gfx::Bitmap& b, int x, int y) {
    if (x >= b.width() || y >= b.height()) return false;
    const uint8_t* px = b.bits() + (static_cast<size_t>(y) * b.width() + x) * 4;
    return px[2] > 200 && px[1] < 60 && px[0] < 60;
}

std::string Browser() {
    for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (::access(p, X_OK) == 0) return p;
    return {};
}

// Runs a program, waiting at most limit; false when it failed or had to be killed.
bool RunProgram(const std::vector<std::string>& args, std::chrono::seconds limit) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return false;
        }
        // The server answers the browser on its own threads; the panel needs no pumping.
        std::this_thread::sleep_for(20ms);
    }
}

// Pumps the panel until `done` holds, at most `limit` of real time.
bool PumpUntil(const std::function<bool()>& done, std::chrono::seconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        Step(1);
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A program left running (killed and reaped by the destructor).
struct Background {
    pid_t pid = -1;
    Background(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<std::string> envText(extraEnv);
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "DISPLAY=", 8) != 0) envText.emplace_back(*e);
        std::vector<char*> envp;
        for (std::string& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Background() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
};

// A client of the remote panel over TCP: it reads (and drops) the pictures the panel sends, and
// sends presses and releases as 8-byte events.
class RemotePanelClient {
  public:
    explicit RemotePanelClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tv{0, 200'000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (ok_)
            reader_ = std::thread([this] {
                char buf[65536];
                while (!stop_) {
                    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
                }
            });
    }
    ~RemotePanelClient() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        if (reader_.joinable()) reader_.join();
        ::close(fd_);
    }
    bool ok() const { return ok_; }
    bool Send(bool down, int x, int y) {
        const uint16_t m = down ? 0x201 : 0x202;
        const uint8_t e[8] = {static_cast<uint8_t>(m),
                              static_cast<uint8_t>(m >> 8),
                              0,
                              0,
                              static_cast<uint8_t>(x),
                              static_cast<uint8_t>(x >> 8),
                              static_cast<uint8_t>(y),
                              static_cast<uint8_t>(y >> 8)};
        return ::send(fd_, e, sizeof e, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof e);
    }

  private:
    int fd_;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

// The page in headless Chromium driven by Selenium (remote_page_driver.py): a command a line,
// an answer a line, the panel running while the page is waited for (unless told not to).
class PageDriver {
  public:
    PageDriver(const std::string& url, const std::filesystem::path& profile) {
        const std::string python = "/usr/bin/python3";  // Debian's, where python3-selenium installs
        if (::access(python.c_str(), X_OK) != 0) {
            first_ = "skip no python3";
            return;
        }
        int in[2], out[2];
        if (::pipe(in) != 0) return;
        if (::pipe(out) != 0) {
            ::close(in[0]), ::close(in[1]);
            return;
        }
        const std::string script =
            std::string(VARNOLT_SOURCE_DIR) + "/tests/frameworklib/ui/remote_page_driver.py";
        const std::string folder = profile.string();
        std::vector<char*> argv = {const_cast<char*>(python.c_str()), const_cast<char*>(script.c_str()),
                                   const_cast<char*>(url.c_str()), const_cast<char*>(folder.c_str()),
                                   nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]), ::close(out[1]);
        to_ = in[1], from_ = out[0];
        ::fcntl(from_, F_SETFL, ::fcntl(from_, F_GETFL) | O_NONBLOCK);
        if (pid_ > 0) first_ = Line(true, 90s);  // the browser started and the first frame shown
    }
    ~PageDriver() {
        if (to_ >= 0) ::close(to_);  // the end of the commands: the driver closes the browser
        if (pid_ > 0) {
            int status = 0;
            const auto end = std::chrono::steady_clock::now() + 30s;
            while (::waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > end) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(20ms);
            }
        }
        if (from_ >= 0) ::close(from_);
    }
    // "ready" once the page shows the panel; "skip ..." where it cannot run here.
    const std::string& first() const { return first_; }
    std::string Ask(const std::string& command, bool runPanel = true) {
        const std::string line = command + "\n";
        if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "(not sent)";
        return Line(runPanel, 60s);
    }

  private:
    std::string Line(bool runPanel, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const size_t eol = buffer_.find('\n');
            if (eol != std::string::npos) {
                std::string line = buffer_.substr(0, eol);
                buffer_.erase(0, eol + 1);
                return line;
            }
            char chunk[4096];
            const ssize_t n = ::read(from_, chunk, sizeof chunk);
            if (n > 0) {
                buffer_.append(chunk, static_cast<size_t>(n));
                continue;
            }
            if (n == 0) return "(the driver ended)";
            if (std::chrono::steady_clock::now() > end) return "(no answer)";
            if (runPanel) Step(1);
            std::this_thread::sleep_for(5ms);
        }
    }
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string buffer_, first_ = "(the driver did not start)";
};

// The note of the page as the driver reads it: its box, the viewport's size and its words.
struct Note {
    int left = 0, top = 0, right = 0, bottom = 0, width = 0, height = 0;
    std::string text;
    explicit Note(const std::string& answer) {
        int used = 0;
        if (std::sscanf(answer.c_str(), "%d %d %d %d %d %d %n", &left, &top, &right, &bottom, &width, &height,
                        &used) == 6)
            text = answer.substr(static_cast<size_t>(used));
    }
    bool InView() const {
        return left >= 0 && top >= 0 && right <= width && bottom <= height && right > left && bottom > top;
    }
};

// A panel that also records where each touch went down and up ("down x,y", "up x,y").
class PointsPanel : public TestPanel {
  public:
    void TouchDown(int free, int x, int y) override {
        TestPanel::TouchDown(free, x, y);
        touches.push_back(Point("down", x, y));
    }
    void DoubleTouch(int free, int x, int y) override {
        TestPanel::DoubleTouch(free, x, y);
        touches.push_back(Point("down", x, y));
    }
    void TouchUp(int free, int x, int y) override {
        TestPanel::TouchUp(free, x, y);
        touches.push_back(Point("up", x, y));
    }
    static std::string Point(const char* what, int x, int y) {
        return std::string(what) + " " + std::to_string(x) + "," + std::to_string(y);
    }
    std::vector<std::string> touches;
};

class RemoteDisplay : public ::testing::Test {
  protected:
    void SetUp() override {
        panel_ = std::make_unique<PointsPanel>();
        app_ = std::make_unique<ZRFapp>();
        app_->DataPath = std::string(VARNOLT_SOURCE_DIR) + "/frameworklib/data";
        ASSERT_EQ(app_->AddUser(1, "dev", "devpw", "devpw", 5), 0);
        app_->StartHttpServer("/varnolt/", 0);
        ASSERT_NE(app_->HttpServer, nullptr);
        port_ = app_->HttpServer->LocalPort();
        auth_ = httptest::Basic("dev:devpw");
        // The server reads the screen under the drawing lock, on its own threads.
        std::lock_guard<std::recursive_mutex> draw(panel_->drawMutex);
        PaintBlock(*panel_->screenBitmap);
    }
    void TearDown() override {
        if (rpanel_) {
            panel_->remotePanel = nullptr;
            rpanel_.reset();
        }
        app_->HttpServer->Disconnect();
        delete app_->HttpServer;
        app_->HttpServer = nullptr;
        ZRFhttp::SetAppLink({});
        app_.reset();
        panel_.reset();
    }
    // A remote page's request about the mouse, answered while the panel runs: the server
    // answers a press with the panel's own verdict, which the panel gives as it takes it up.
    httptest::Response Mouse(const std::string& query, const std::string& headers) {
        auto answer = std::async(std::launch::async, [this, query, headers] {
            return httptest::Get(port_, "/varnolt/remote?mouse=" + query, headers);
        });
        PumpUntil([&] { return answer.wait_for(0s) == std::future_status::ready; }, 30s);
        return answer.get();
    }
    // The remote panel over TCP beside the pages, with a client connected to it.
    std::unique_ptr<RemotePanelClient> ConnectRemotePanel() {
        rpanel_ = std::make_unique<ZRFrpanel>(-ZRFrpanel::kBasePort);  // port 0: a free one
        if (!rpanel_->Listening()) return nullptr;
        panel_->remotePanel = rpanel_.get();
        auto client = std::make_unique<RemotePanelClient>(rpanel_->LocalPort());
        if (!client->ok() || !PumpUntil([] { return ZRFrpanel::Active(); })) return nullptr;
        return client;
    }
    std::string PageUrl() const {
        return "http://dev:devpw@127.0.0.1:" + std::to_string(port_) + "/varnolt/remote";
    }
    // A fresh profile for each browser the test runs.
    std::filesystem::path BrowserProfile() const {
        const std::filesystem::path dir = WorkFolder() / "browser-driven";
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        return dir;
    }
    std::unique_ptr<PointsPanel> panel_;
    std::unique_ptr<ZRFapp> app_;
    std::unique_ptr<ZRFrpanel> rpanel_;
    int port_ = 0;
    std::string auth_;
};

TEST_F(RemoteDisplay, TemplateFrameAndPresses) {
    httptest::Response r = httptest::Get(port_, "/varnolt/remote", auth_);
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("remote?frame=1"), std::string::npos);
    EXPECT_NE(r.body.find("'X-Varnolt-Request': '1'"), std::string::npos);  // its presses

    r = httptest::Get(port_, "/varnolt/remote?frame=1", auth_);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-type"), "image/jpeg");
    const platform::gfx::Bitmap shot = platform::gfx::decode_jpeg({r.body.begin(), r.body.end()});
    ASSERT_EQ(shot.width(), 1920);
    ASSERT_EQ(shot.height(), 1080);
    EXPECT_TRUE(IsRed(shot, kBlockX + 100, kBlockY + 50));
    EXPECT_FALSE(IsRed(shot, kBlockX - 20, kBlockY + 50));

    // From another site's page, a Developer's credentials press nothing.
    const std::string at = "&x=" + std::to_string(kButtonX) + "&y=" + std::to_string(kButtonY);
    // The credentials alone (an <img> of that page) press nothing either.
    const std::string crossSite = auth_ + httptest::kOwnPage + "Sec-Fetch-Site: cross-site\r\n";
    EXPECT_EQ(httptest::Get(port_, "/varnolt/remote?mouse=down" + at, crossSite).status, 401);
    EXPECT_EQ(httptest::Get(port_, "/varnolt/remote?mouse=up" + at, crossSite).status, 401);
    EXPECT_EQ(httptest::Get(port_, "/varnolt/remote?mouse=down" + at, auth_).status, 401);
    EXPECT_EQ(httptest::Get(port_, "/varnolt/remote?mouse=up" + at, auth_).status, 401);
    // A press and a release on the button from the remote page reach the panel's top window.
    EXPECT_EQ(Mouse("down" + at, auth_ + httptest::kOwnPage).status, 200);
    EXPECT_EQ(Mouse("up" + at, auth_ + httptest::kOwnPage).status, 200);
    const auto end = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        Step(1);
        std::lock_guard<std::mutex> lock(panel_->page.m);
        if (!panel_->page.commands.empty() || std::chrono::steady_clock::now() > end) break;
    }
    Step(5);
    std::lock_guard<std::mutex> lock(panel_->page.m);
    ASSERT_EQ(panel_->page.commands.size(), 1u);  // the same-site press only
    EXPECT_EQ(panel_->page.commands.front().first, kButton);
}

TEST_F(RemoteDisplay, PageShowsThePanelInAHeadlessBrowser) {
    const std::string browser = Browser();
    if (browser.empty()) GTEST_SKIP() << "no chromium installed";
    const std::filesystem::path dir = WorkFolder() / "browser";
    std::filesystem::create_directories(dir);
    const std::string png = (dir / "remote.png").string();
    const std::string url = "http://dev:devpw@127.0.0.1:" + std::to_string(port_) + "/varnolt/remote";
    ASSERT_TRUE(
        RunProgram({browser, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                    "--no-first-run", "--user-data-dir=" + (dir / "profile").string(),
                    "--window-size=1920,1080", "--virtual-time-budget=3000", "--screenshot=" + png, url},
                   90s));
    const platform::gfx::Bitmap shot = platform::gfx::load_image(png);
    ASSERT_GT(shot.width(), kBlockX + kBlockW);
    EXPECT_TRUE(IsRed(shot, kBlockX + 100, kBlockY + 50));
    EXPECT_FALSE(IsRed(shot, kBlockX - 20, kBlockY + 50));
}

// A remote press whose release never comes holds no touch for good: the remote client's next
// press ends it first (where it went down) and is a touch of its own, and one left alone is
// released after the limit; a press of the screen meanwhile is refused, never ends it.
TEST_F(RemoteDisplay, ARemotePressWithoutItsReleaseIsEndedByTheNextPressOrAfterTheLimit) {
    panel_->armLongPress = false;
    auto count = [&](const std::string& hook) {
        return std::count(panel_->hooks.begin(), panel_->hooks.end(), hook);
    };
    ASSERT_EQ(Mouse("down&x=700&y=700", auth_ + httptest::kOwnPage).status, 200);
    ASSERT_TRUE(PumpUntil([&] { return count("TD1") == 1; }));
    Step(300);
    // One hand at a time: a press of the screen meanwhile is refused, and neither it nor its
    // release ends the remote press.
    Input().mouse_down(800, 800);
    Step(1);
    Input().mouse_up(800, 800);
    Step(300);
    EXPECT_EQ(panel_->hooks, (std::vector<std::string>{"TD1"}));

    // A second press of the remote client ends its own press first.
    ASSERT_EQ(Mouse("down&x=700&y=700", auth_ + httptest::kOwnPage).status, 200);
    ASSERT_TRUE(PumpUntil([&] { return count("TD1") == 2; }));
    EXPECT_EQ(panel_->hooks, (std::vector<std::string>{"TD1", "TU1", "TD1"}));
    for (uint64_t t = 0; t + 500 < ZRFwnd::kPostedPressLimitMs; t += 500) Step(500);
    EXPECT_EQ(count("TU1"), 1) << "released before the limit";
    for (int i = 0; i < 4; ++i) Step(500);
    EXPECT_EQ(count("TU1"), 2) << "the remote press is still open";
}

// The screen's finger refused while a page presses is told so on the glass: a line over the
// picture while the page's hand is down, gone with that hand (the page's release, or the bound
// of a press whose release never came), and the window's own picture is back under it. Before,
// nothing showed: only the log said why the finger did nothing.
TEST_F(RemoteDisplay, TheFingerRefusedWhileAPagePressesIsToldOnTheGlass) {
    panel_->armLongPress = false;
    constexpr int kNoteX = 960, kNoteY = 20;  // within the line, centred at the top
    auto noteShown = [] {
        const platform::gfx::Bitmap shot = Input().screen();
        const uint8_t* px = shot.bits() + (static_cast<size_t>(kNoteY) * shot.width() + kNoteX) * 4;
        return px[2] == 0xB0 && px[1] == 0x20 && px[0] == 0x20;
    };
    const std::filesystem::path dir = WorkFolder() / "glass";
    std::filesystem::create_directories(dir);
    for (const bool released : {true, false}) {
        SCOPED_TRACE(released ? "the page lets go" : "the page's release never comes");
        ASSERT_EQ(Mouse("down&x=700&y=700&c=p1", auth_ + httptest::kOwnPage).status, 200);
        Step(50);
        EXPECT_FALSE(noteShown());
        Input().mouse_down(800, 800);
        Step(20);
        EXPECT_TRUE(noteShown());
        Input().mouse_up(800, 800);
        Step(300);
        EXPECT_TRUE(noteShown()) << "the line stays while the page's hand is down";
        if (released) Input().save_screen_png((dir / "refused.png").string());
        if (released) {
            ASSERT_EQ(Mouse("up&x=700&y=700&c=p1", auth_ + httptest::kOwnPage).status, 200);
            Step(50);
        } else {
            for (uint64_t t = 0; t < ZRFwnd::kPostedPressLimitMs + 1000; t += 500) Step(500);
        }
        EXPECT_FALSE(noteShown());
        // Nothing of the line is left on the glass: the window's own picture is back under it.
        const platform::gfx::Bitmap shot = Input().screen();
        std::lock_guard<std::recursive_mutex> draw(panel_->drawMutex);
        const platform::gfx::Bitmap& own = *panel_->screenBitmap;
        int differ = 0;
        for (int y = 0; y < 70; ++y)
            for (int x = 560; x < 1360; ++x)
                differ += std::memcmp(shot.bits() + (static_cast<size_t>(y) * shot.width() + x) * 4,
                                      own.bits() + (static_cast<size_t>(y) * own.width() + x) * 4, 3) != 0;
        EXPECT_EQ(differ, 0);
    }
    // The finger is taken again once the page let go.
    const size_t before = panel_->hooks.size();
    Input().mouse_down(800, 800);
    Step(20);
    Input().mouse_up(800, 800);
    Step(300);
    EXPECT_GT(panel_->hooks.size(), before);
    EXPECT_FALSE(noteShown());
}

// Two remote pages are two hands: while one page's press is open, another page's press is
// refused (422) and never ends it, and that page's release moves nothing; once the first page
// lets go, the other one presses.
// Two pages are two hands, whatever their ids have in common (ids alike in their first 64
// characters were taken as one page: the second page's press ended the first one's).
TEST_F(RemoteDisplay, ASecondRemotePageIsRefusedWhileTheFirstPresses) {
    panel_->armLongPress = false;
    auto count = [&](const std::string& hook) {
        return std::count(panel_->hooks.begin(), panel_->hooks.end(), hook);
    };
    auto mouse = [&](const std::string& query) { return Mouse(query, auth_ + httptest::kOwnPage).status; };
    const std::string alike(64, 'p');
    for (const auto& [first, second] :
         {std::pair<std::string, std::string>{"first", "second"}, {alike + "1", alike + "2"}}) {
        SCOPED_TRACE(second);
        Step(1000);
        panel_->hooks.clear();
        ASSERT_EQ(mouse("down&x=700&y=700&c=" + first), 200);
        ASSERT_TRUE(PumpUntil([&] { return count("TD1") == 1; }));
        EXPECT_EQ(mouse("down&x=800&y=800&c=" + second), 422);
        EXPECT_EQ(mouse("up&x=800&y=800&c=" + second), 200);
        Step(300);
        EXPECT_EQ(panel_->hooks, (std::vector<std::string>{"TD1"}))
            << "the second page ended the first one's press";

        EXPECT_EQ(mouse("up&x=700&y=700&c=" + first), 200);
        ASSERT_TRUE(PumpUntil([&] { return count("TU1") == 1; }));
        EXPECT_EQ(mouse("down&x=800&y=800&c=" + second), 200);
        ASSERT_TRUE(PumpUntil([&] { return count("TD1") == 2; }));
        EXPECT_EQ(mouse("up&x=800&y=800&c=" + second), 200);
        ASSERT_TRUE(PumpUntil([&] { return count("TU1") == 2; }));
    }
}

// A double touch is two presses of one hand: a press and release of one remote client, then a
// press 100 ms later of the same client is a double touch; of another page or of the remote
// panel's TCP client it is a touch of its own (another page's opened the image's properties in
// place of taking the image).
TEST_F(RemoteDisplay, ADoubleTouchIsTwoPressesOfOneHand) {
    panel_->armLongPress = false;
    std::unique_ptr<RemotePanelClient> tcp = ConnectRemotePanel();
    ASSERT_TRUE(tcp) << "the remote panel did not take the client";
    // A hand: a page's id, or "" for the remote panel's client.
    auto act = [&](const std::string& hand, bool down) {
        const size_t before = panel_->hooks.size();
        if (hand.empty()) {
            ASSERT_TRUE(tcp->Send(down, 700, 700));
        } else {
            ASSERT_EQ(Mouse(std::string(down ? "down" : "up") + "&x=700&y=700&c=" + hand,
                            auth_ + httptest::kOwnPage)
                          .status,
                      200);
        }
        ASSERT_TRUE(PumpUntil([&] { return panel_->hooks.size() > before; }))
            << hand << (down ? " down" : " up");
    };
    struct Case {
        const char *first, *second;
        const char* hooks;
    } cases[] = {
        {"a", "a", "TD1 TU1 DT1 TU1"}, {"a", "b", "TD1 TU1 TD1 TU1"}, {"a", "", "TD1 TU1 TD1 TU1"},
        {"", "a", "TD1 TU1 TD1 TU1"},  {"", "", "TD1 TU1 DT1 TU1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("first '") + c.first + "', second '" + c.second + "'");
        Step(1000);
        panel_->hooks.clear();
        act(c.first, true);
        act(c.first, false);
        Step(100);
        act(c.second, true);
        act(c.second, false);
        std::string hooks;
        for (const std::string& h : panel_->hooks) hooks += (hooks.empty() ? "" : " ") + h;
        EXPECT_EQ(hooks, c.hooks);
    }
}

// The remote panel's TCP client is a hand of its own beside the pages: while a page's press is
// open, the client's press is refused and neither it nor the client's release ends that press;
// while the client's press is open, a page's press is refused (422) and the page's release
// leaves it open; each one's own release ends its own press.
TEST_F(RemoteDisplay, TheRemotePanelIsAHandOfItsOwnBesideThePages) {
    panel_->armLongPress = false;
    std::unique_ptr<RemotePanelClient> tcp = ConnectRemotePanel();
    ASSERT_TRUE(tcp) << "the remote panel did not take the client";
    auto mouse = [&](const std::string& query) { return Mouse(query, auth_ + httptest::kOwnPage).status; };

    ASSERT_EQ(mouse("down&x=700&y=700&c=a"), 200);
    ASSERT_TRUE(PumpUntil([&] { return panel_->hooks.size() == 1; }));
    ASSERT_TRUE(tcp->Send(true, 733, 744));
    EXPECT_TRUE(PumpUntil([] { return LogHas("at 733, 744 refused: another remote panel is pressing"); }));
    ASSERT_TRUE(tcp->Send(false, 733, 744));
    for (int i = 0; i < 60; ++i) Step(5), std::this_thread::sleep_for(5ms);  // the release arrives
    EXPECT_EQ(panel_->hooks, (std::vector<std::string>{"TD1"})) << "the remote panel ended the page's press";
    EXPECT_TRUE(ZRFwnd::HandDown());
    EXPECT_EQ(mouse("up&x=700&y=700&c=a"), 200);
    ASSERT_TRUE(PumpUntil([&] { return panel_->hooks.size() == 2; }));
    EXPECT_FALSE(ZRFwnd::HandDown());

    panel_->hooks.clear();
    Step(1000);
    ASSERT_TRUE(tcp->Send(true, 700, 700));
    ASSERT_TRUE(PumpUntil([&] { return panel_->hooks.size() == 1; }));
    EXPECT_EQ(mouse("down&x=800&y=800&c=a"), 422);
    EXPECT_EQ(mouse("up&x=800&y=800&c=a"), 200);
    Step(300);
    EXPECT_EQ(panel_->hooks, (std::vector<std::string>{"TD1"})) << "a page ended the remote panel's press";
    EXPECT_TRUE(ZRFwnd::HandDown());
    ASSERT_TRUE(tcp->Send(false, 700, 700));
    ASSERT_TRUE(PumpUntil([&] { return panel_->hooks.size() == 2; }));
    EXPECT_EQ(panel_->hooks, (std::vector<std::string>{"TD1", "TU1"}));
    EXPECT_FALSE(ZRFwnd::HandDown());
}

// A page's second press refused (a finger on the screen) or dropped (a command ran as it came)
// leaves that page's first press open at the panel, and its hand too: another page's release
// neither ends that press nor lifts the hand, another page's press is refused, and the first
// page's own release ends it.
TEST_F(RemoteDisplay, APagesRefusedSecondPressKeepsItsHandFromOtherPages) {
    panel_->armLongPress = false;
    auto mouse = [&](const std::string& query) { return Mouse(query, auth_ + httptest::kOwnPage).status; };
    const std::vector<std::pair<const char*, std::function<void(bool)>>> ways = {
        {"refused", [&](bool on) { on ? Input().mouse_down(800, 800) : Input().mouse_up(800, 800); }},
        {"dropped", [&](bool on) { panel_->lastExecuteTime = on ? platform::tick_ms() + 60'000 : 0; }},
    };
    for (const auto& [way, secondPressFails] : ways) {
        SCOPED_TRACE(way);
        panel_->hooks.clear();
        ASSERT_EQ(mouse("down&x=700&y=700&c=first"), 200);
        ASSERT_TRUE(PumpUntil([&] { return panel_->hooks.size() == 1; }));
        secondPressFails(true);
        Step(1);
        EXPECT_EQ(mouse("down&x=710&y=710&c=first"), 422);
        secondPressFails(false);
        Step(1);
        EXPECT_EQ(mouse("up&x=800&y=800&c=second"), 200);
        EXPECT_EQ(mouse("down&x=800&y=800&c=second"), 422);
        EXPECT_EQ(mouse("up&x=800&y=800&c=second"), 200);
        Step(300);
        EXPECT_EQ(panel_->hooks, (std::vector<std::string>{"TD1"})) << "another page ended the press";
        EXPECT_TRUE(ZRFwnd::HandDown()) << "another page lifted the hand";
        EXPECT_EQ(mouse("up&x=710&y=710&c=first"), 200);
        ASSERT_TRUE(PumpUntil([&] { return panel_->hooks.size() == 2; }));
        EXPECT_EQ(panel_->hooks, (std::vector<std::string>{"TD1", "TU1"}));
        EXPECT_FALSE(ZRFwnd::HandDown());
    }
}

// The client is answered with what the panel did. A finger put on the screen after the server
// looked for one but before its press reached the panel: the panel refuses the press, and the
// client hears so (it was answered 200 while nothing happened). A press the panel did not take
// up within the server's wait is answered refused too, and never acts later, nor its release.
TEST_F(RemoteDisplay, ARemotePressIsAnsweredWithThePanelsVerdict) {
    panel_->armLongPress = false;
    const std::string page = auth_ + httptest::kOwnPage;
    {
        // The server stops between its look for a finger and its post (it holds the top window
        // to post); the finger goes down and the panel takes it meanwhile.
        std::unique_lock<std::mutex> between(panel_->windowStackMutex);
        auto answer = std::async(std::launch::async, [&] {
            return httptest::Get(port_, "/varnolt/remote?mouse=down&x=700&y=700&c=a", page);
        });
        std::this_thread::sleep_for(300ms);
        Input().mouse_down(800, 800);
        platform::gui::System::pump();
        between.unlock();
        ASSERT_TRUE(PumpUntil([&] { return answer.wait_for(0s) == std::future_status::ready; }, 30s));
        const httptest::Response r = answer.get();
        EXPECT_EQ(r.status, 422);
        EXPECT_NE(r.body.find("being touched"), std::string::npos) << r.body;
    }
    EXPECT_EQ(Mouse("up&x=700&y=700&c=a", page).status, 200);
    Input().mouse_up(800, 800);
    Step(300);
    EXPECT_EQ(panel_->hooks, (std::vector<std::string>{"TD1", "TU1"}));  // the finger's own touch only

    // Nobody runs the panel while the server waits: refused, and later it does nothing.
    panel_->hooks.clear();
    const httptest::Response late = httptest::Get(port_, "/varnolt/remote?mouse=down&x=700&y=700&c=b", page);
    EXPECT_EQ(late.status, 422);
    EXPECT_NE(late.body.find("in time"), std::string::npos) << late.body;
    EXPECT_EQ(Mouse("up&x=700&y=700&c=b", page).status, 200);
    Step(300);
    EXPECT_TRUE(panel_->hooks.empty());
    // The next press of that page is taken as usual.
    EXPECT_EQ(Mouse("down&x=700&y=700&c=b", page).status, 200);
    EXPECT_EQ(Mouse("up&x=700&y=700&c=b", page).status, 200);
    ASSERT_TRUE(PumpUntil([&] { return panel_->hooks.size() == 2; }));
    EXPECT_EQ(panel_->hooks, (std::vector<std::string>{"TD1", "TU1"}));
}

// A remote press the panel drops as it arrives is answered so and leaves nothing open: a box
// that went on top between the press's post and its taking up (before, the page under the box
// took it, 200, while its release went to the box and was lost: the page's touch stayed open
// until the 10 s bound released it there), and a press stamped before a synchronous command
// ended (before, 200 and the hand down though nothing was pressed).
TEST_F(RemoteDisplay, ARemotePressDroppedAsItArrivesIsAnsweredSoAndLeavesNothingOpen) {
    static const char* const kOk[] = {"<OK>", nullptr};
    panel_->armLongPress = false;
    const std::string page = auth_ + httptest::kOwnPage;
    {
        auto answer = std::async(std::launch::async, [&] {
            return httptest::Get(port_, "/varnolt/remote?mouse=down&x=700&y=700&c=a", page);
        });
        std::this_thread::sleep_for(300ms);  // posted to the panel, not yet taken up
        ZRFmsgbox box(ZRF_BOX_ERROR, "Error", nullptr, kOk, nullptr);
        ASSERT_TRUE(PumpUntil([&] { return answer.wait_for(0s) == std::future_status::ready; }, 30s));
        const httptest::Response r = answer.get();
        EXPECT_EQ(r.status, 422);
        // Dropped as it came up under the box; a build slow to open the box (a sanitizer's) may
        // run past the server's wait first, and the press is then dropped as not taken in time.
        EXPECT_TRUE(r.body.find("dropped") != std::string::npos ||
                    r.body.find("in time") != std::string::npos)
            << r.body;
        EXPECT_EQ(Mouse("up&x=700&y=700&c=a", page).status, 200);
        Step(300);
        EXPECT_FALSE(panel_->buttonDown) << "the page under the box keeps the press open";
        EXPECT_FALSE(ZRFwnd::HandDown());
    }
    Step(300);
    EXPECT_TRUE(panel_->hooks.empty());  // nothing pressed, nothing released later

    panel_->lastExecuteTime = platform::tick_ms() + 60'000;  // a command ends after the press
    const httptest::Response stale = Mouse("down&x=700&y=700&c=b", page);
    EXPECT_EQ(stale.status, 422);
    EXPECT_NE(stale.body.find("dropped"), std::string::npos) << stale.body;
    EXPECT_FALSE(panel_->buttonDown);
    EXPECT_FALSE(ZRFwnd::HandDown());
    EXPECT_EQ(Mouse("up&x=700&y=700&c=b", page).status, 200);
    panel_->lastExecuteTime = 0;
    Step(300);
    EXPECT_TRUE(panel_->hooks.empty());

    // The next press is taken as usual.
    EXPECT_EQ(Mouse("down&x=700&y=700&c=b", page).status, 200);
    EXPECT_EQ(Mouse("up&x=700&y=700&c=b", page).status, 200);
    ASSERT_TRUE(PumpUntil([&] { return panel_->hooks.size() == 2; }));
    EXPECT_EQ(panel_->hooks, (std::vector<std::string>{"TD1", "TU1"}));
}

// Frames are read on the server's threads from whatever window is on top, while boxes open and
// end on the panel's thread: a box never goes while its pixels are read (under ThreadSanitizer
// and AddressSanitizer the window stack was read unguarded and a box freed under the reader).
TEST_F(RemoteDisplay, FramesWhileBoxesOpenAndEnd) {
    static const char* const kOk[] = {"<OK>", nullptr};
    std::atomic<bool> stop{false};
    std::atomic<int> frames{0}, bad{0};
    std::thread reader([&] {
        while (!stop) {
            // A frame waits for the box being drawn: under a sanitizer on a loaded machine that
            // is seconds, longer than the usual answer's bound.
            const int fd = httptest::ConnectLoopback(port_);
            httptest::Response r;
            if (fd >= 0 && httptest::SendAll(fd, "GET /varnolt/remote?frame=1 HTTP/1.1\r\nHost: localhost\r\n" +
                                                     auth_ + "\r\n"))
                r = httptest::ReadResponse(fd, 60'000);
            if (fd >= 0) ::close(fd);
            ++(r.status == 200 && r.Header("content-type") == "image/jpeg" ? frames : bad);
        }
    });
    for (int i = 0; i < 15; ++i) {
        {
            ZRFmsgbox box(ZRF_BOX_INFO, "Image removed", nullptr, kOk, nullptr);
            Step(1);
            std::this_thread::sleep_for(2ms);
        }
        Step(1);
    }
    ASSERT_TRUE(PumpUntil([&] { return frames >= 5; }, 30s));
    stop = true;
    reader.join();
    EXPECT_EQ(bad, 0);
}

// The page in a real browser window: a press on the picture released off it (the window is
// larger than the picture) ends with a release on the panel.
TEST_F(RemoteDisplay, APressReleasedOffThePictureEndsWithARelease) {
    const std::string browser = Browser();
    if (browser.empty()) GTEST_SKIP() << "no chromium installed";
    if (!uitest::HaveXdotool()) GTEST_SKIP() << "xdotool is not installed";
    if (!uitest::CanGrabScreen()) GTEST_SKIP() << "built without Xlib";
    uitest::Xvfb x("2600x1500x24");
    if (!x.Start()) GTEST_SKIP() << "Xvfb is not available";
    panel_->armLongPress = false;
    const std::filesystem::path dir = WorkFolder() / "browser-window";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string url = "http://dev:devpw@127.0.0.1:" + std::to_string(port_) + "/varnolt/remote";
    Background chromium({browser, "--no-sandbox", "--disable-gpu", "--no-first-run", "--hide-scrollbars",
                         "--user-data-dir=" + (dir / "profile").string(), "--window-position=0,0",
                         "--window-size=2600,1500", "--app=" + url},
                        {"DISPLAY=" + x.display()});
    ASSERT_GT(chromium.pid, 0);
    // The picture is shown once its red block is on the screen (below whatever bar the
    // browser shows over the page).
    ASSERT_TRUE(PumpUntil(
        [&] {
            const platform::gfx::Bitmap screen = uitest::GrabScreen(x.display(), 2600, 1500);
            for (int dy = 0; dy <= 200 && !screen.empty(); dy += 10)
                if (IsRed(screen, kBlockX + 100, kBlockY + 50 + dy)) return true;
            return false;
        },
        60s))
        << "the browser does not show the panel";

    ASSERT_TRUE(uitest::Xdotool(x.display(), {"mousemove", "300", "300", "mousedown", "1"}));
    ASSERT_TRUE(PumpUntil([&] { return !panel_->hooks.empty(); })) << "the press did not arrive";
    EXPECT_EQ(panel_->hooks, (std::vector<std::string>{"TD1"}));
    ASSERT_TRUE(uitest::Xdotool(x.display(), {"mousemove", "1200", "800", "sleep", "0.1", "mousemove", "2300",
                                              "1300", "sleep", "0.1", "mouseup", "1"}));
    EXPECT_TRUE(PumpUntil([&] { return panel_->hooks.size() >= 2; })) << "no release arrived";
    EXPECT_EQ(panel_->hooks, (std::vector<std::string>{"TD1", "TU1"}));
}

// The page in headless Chromium: every press and release of 20 clicks at one point reaches the
// panel at that point, half of them while the next frame is on its way (the picture being
// swapped has no size of its own: presses and releases went to the panel's corner, 0, 0).
TEST_F(RemoteDisplay, EveryClickOfThePageNamesItsPointWhileFramesLoad) {
    panel_->armLongPress = false;
    PageDriver page(PageUrl(), BrowserProfile());
    if (page.first().rfind("skip", 0) == 0) GTEST_SKIP() << page.first();
    ASSERT_EQ(page.first(), "ready");
    // The page shows the picture at its own size at its top-left corner.
    const std::string at = " " + std::to_string(kBlockX + 100) + " " + std::to_string(kBlockY + 50);
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) {
        for (const bool down : {true, false}) {
            {
                // A frame held up: the server copies the screen under the drawing lock.
                std::unique_lock<std::recursive_mutex> slow(panel_->drawMutex, std::defer_lock);
                if (i % 2 == 1) {
                    slow.lock();
                    std::this_thread::sleep_for(400ms);  // the page has asked for its next frame
                }
                ASSERT_EQ(page.Ask(down ? "press" + at : "release", false), "ok");
            }
            expected.push_back(PointsPanel::Point(down ? "down" : "up", kBlockX + 100, kBlockY + 50));
            ASSERT_TRUE(PumpUntil([&] { return panel_->touches.size() >= expected.size(); }))
                << "click " << i << (down ? ": no press" : ": no release") << " reached the panel";
        }
        Step(300);  // the next click is a touch of its own, not a double touch
    }
    EXPECT_EQ(panel_->touches, expected);
}

// The page in headless Chromium: the left button alone presses. A right click opens the
// browser's menu, which takes that button's release: its press stayed open at the panel until
// the remote bound, the screen's finger refused meanwhile; a middle click pressed likewise. Each
// button is held here as the menu holds it. A left press open when another button goes down is
// ended there, as the menu would take the left button's release too.
TEST_F(RemoteDisplay, OnlyTheLeftButtonOfThePagePresses) {
    panel_->armLongPress = false;
    PageDriver page(PageUrl(), BrowserProfile());
    if (page.first().rfind("skip", 0) == 0) GTEST_SKIP() << page.first();
    ASSERT_EQ(page.first(), "ready");
    const std::string at = " " + std::to_string(kBlockX + 100) + " " + std::to_string(kBlockY + 50);
    const std::vector<std::string> clickAt = {PointsPanel::Point("down", kBlockX + 100, kBlockY + 50),
                                              PointsPanel::Point("up", kBlockX + 100, kBlockY + 50)};
    for (const std::string button : {"right", "middle"}) {
        SCOPED_TRACE(button);
        Step(300);
        panel_->touches.clear();
        ASSERT_EQ(page.Ask("press" + at + " " + button), "ok");
        ASSERT_EQ(page.Ask("settle"), "ok");  // whatever the page sent is answered
        EXPECT_TRUE(panel_->touches.empty()) << "the " << button << " button pressed";
        EXPECT_FALSE(ZRFwnd::HandDown());
        // The screen's finger, the button still held.
        Input().mouse_down(800, 800);
        Step(1);
        Input().mouse_up(800, 800);
        Step(1);
        ASSERT_EQ(page.Ask("release " + button), "ok");
        ASSERT_EQ(page.Ask("settle"), "ok");
        EXPECT_EQ(panel_->touches, (std::vector<std::string>{PointsPanel::Point("down", 800, 800),
                                                             PointsPanel::Point("up", 800, 800)}));
    }

    Step(300);
    panel_->touches.clear();
    ASSERT_EQ(page.Ask("click" + at), "ok");
    ASSERT_TRUE(PumpUntil([&] { return panel_->touches.size() >= 2; }))
        << "the left click did not reach the panel";
    EXPECT_EQ(panel_->touches, clickAt);

    Step(300);
    panel_->touches.clear();
    ASSERT_EQ(page.Ask("press" + at), "ok");
    ASSERT_EQ(page.Ask("press" + at + " right"), "ok");
    ASSERT_EQ(page.Ask("settle"), "ok");
    EXPECT_EQ(panel_->touches, clickAt);
    EXPECT_FALSE(ZRFwnd::HandDown());
    ASSERT_EQ(page.Ask("release right"), "ok");
    ASSERT_EQ(page.Ask("release"), "ok");
}

// A press the panel refuses is said in the panel's own words (the answer's body), in a note in
// view over the picture in a window smaller than the picture, until the press is released; a
// refusal answered after its release stays until the next press taken.
TEST_F(RemoteDisplay, ARefusedPressIsSaidInThePanelsWordsInViewUntilReleased) {
    panel_->armLongPress = false;
    PageDriver page(PageUrl(), BrowserProfile());
    if (page.first().rfind("skip", 0) == 0) GTEST_SKIP() << page.first();
    ASSERT_EQ(page.first(), "ready");
    const std::string at = " " + std::to_string(kBlockX + 100) + " " + std::to_string(kBlockY + 50);
    auto expectNote = [&](const std::string& words) {
        const std::string answer = page.Ask("note shown");
        const Note note(answer);
        EXPECT_EQ(note.text, words) << answer;
        EXPECT_TRUE(note.InView()) << answer;
    };

    // The screen's finger holds the panel.
    Input().mouse_down(800, 800);
    Step(1);
    ASSERT_EQ(page.Ask("press" + at), "ok");
    expectNote("The panel is being touched on its screen: the press was refused");
    ASSERT_EQ(page.Ask("release"), "ok");
    EXPECT_EQ(page.Ask("note gone"), "gone");
    Input().mouse_up(800, 800);
    Step(300);

    // Another page holds the panel; a click is let go before the panel answers its press.
    const std::string other = auth_ + httptest::kOwnPage;
    ASSERT_EQ(Mouse("down&x=700&y=700&c=other", other).status, 200);
    ASSERT_EQ(page.Ask("click" + at, false), "ok");
    expectNote("Another remote panel is pressing: the press was refused");
    ASSERT_EQ(Mouse("up&x=700&y=700&c=other", other).status, 200);
    Step(300);
    panel_->touches.clear();
    ASSERT_EQ(page.Ask("press" + at), "ok");
    EXPECT_EQ(page.Ask("note gone"), "gone");
    ASSERT_EQ(page.Ask("release"), "ok");
    ASSERT_TRUE(PumpUntil([&] { return panel_->touches.size() >= 2; }));
    EXPECT_EQ(panel_->touches,
              (std::vector<std::string>{PointsPanel::Point("down", kBlockX + 100, kBlockY + 50),
                                        PointsPanel::Point("up", kBlockX + 100, kBlockY + 50)}));
}

}  // namespace
