// The application object's own services: versions, time texts, update search, random numbers,
// command-line options and the application start.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app_fixture.h"
#include "frameworklib/log/zrf_log.h"
#include "frameworklib/parameters/zrf_parm.h"

namespace {

class Services : public apptest::InTempDir {
  protected:
    void SetUp() override {
        InTempDir::SetUp();
        app_ = std::make_unique<ZRFapp>();
    }
    void TearDown() override {
        app_.reset();
        InTempDir::TearDown();
    }
    std::unique_ptr<ZRFapp> app_;
};

TEST_F(Services, ComponentVersions) {
    app_->SetComponentVersion("CoreLib", "1.1.26");
    app_->SetComponentVersion("Core", "9");          // a prefix of another name: a row of its own
    app_->SetComponentVersion("CoreLib", "1.1.27");  // the same component: its row is replaced
    EXPECT_STREQ(app_->VersionTable[0], "CoreLib: 1.1.27");
    EXPECT_STREQ(app_->VersionTable[1], "Core: 9");
    EXPECT_STREQ(app_->VersionTable[2], "");
    for (int i = 0; i < 70; ++i) app_->SetComponentVersion(("C" + std::to_string(i)).c_str(), "1");
    EXPECT_STREQ(app_->VersionTable[63], "C61: 1");  // the table holds 64 rows, no more
}

TEST(FormatTime, Texts) {
    setenv("TZ", "UTC", 1);
    tzset();
    const int64_t t = 1700000000;  // 14/11/2023 22:13:20 UTC
    struct Case {
        int flags;
        int64_t seconds;
        int ms;
        const char* text;
    } cases[] = {
        {1, 0, 0, "00/00/00"},
        {32, 0, 0, "00/00/0000"},
        {1 | 64, 0, 0, "00/00/00 00:00"},
        {8, 90061, 0, "1:01:01:01"},
        {8, 3661, 0, "1:01:01"},
        {8 | 1, 59, 0, "0:00:59"},  // a duration ignores the other flags
        {1 | 2, t, 0, "14/11/23 22:13:20"},
        {32 | 2 | 4, t, 7, "14/11/2023 22:13:20.007"},
        {16, t, 0, "231114"},
        {1 | 64, t, 0, "14/11/23 22:13"},
    };
    char buffer[40];
    for (const Case& c : cases)
        EXPECT_STREQ(ZRFapp::FormatTime(buffer, c.flags, c.seconds, c.ms, true), c.text);
    // Without a buffer the rotating static buffers keep the last texts apart.
    const char* a = ZRFapp::FormatTime(nullptr, 16, t, 0, true);
    const char* b = ZRFapp::FormatTime(nullptr, 8, 5, 0, true);
    EXPECT_STREQ(a, "231114");
    EXPECT_STREQ(b, "0:00:05");
}

TEST_F(Services, FindUpdateTakesTheHighestNumber) {
    app_->DataPath = "data";
    std::filesystem::create_directories("data/Updates");
    std::filesystem::create_directories("Updates/fw-99.bin");  // a folder: skipped
    for (const char* f : {"data/Updates/fw-7.bin", "data/Updates/fw-12.bin", "Updates/fw-12.bin",
                          "Updates/.fw-50.bin", "Updates/fw-3.txt", "Updates/fwx-40.bin"})
        WriteFile(f, "x");
    std::string path;
    EXPECT_EQ(ZRFapp::FindUpdate("fw", "bin", &path), 12);
    EXPECT_EQ(path, "data\\Updates/fw-12.bin");  // a tie keeps the earlier folder
    WriteFile("Updates/FW-13.BIN", "x");         // names compare without regard to case
    EXPECT_EQ(ZRFapp::FindUpdate("fw", "bin", &path), 13);
    EXPECT_EQ(path, "Updates/FW-13.BIN");
    EXPECT_EQ(ZRFapp::FindUpdate("none", "bin", nullptr), 0);
}

TEST(Random, SeededSequencesRepeatAndStayInRange) {
    ZRFapp::SeedRandom(42);
    std::vector<int> first;
    for (int i = 0; i < 100; ++i) first.push_back(ZRFapp::Random());
    ZRFrandom object(42);
    for (int v : first) {
        EXPECT_GE(v, 0);
        EXPECT_EQ(object.Next(), v);
    }
    ZRFrandom other(43);
    EXPECT_NE(other.Next(), first[0]);
    // Each thread walks the table from its own starting positions.
    ZRFapp::SeedRandom(42);
    int here = ZRFapp::Random();
    int there = -1;
    ZRFapp::SeedRandom(42);
    std::thread([&] { there = ZRFapp::Random(); }).join();
    EXPECT_EQ(here, there);
}

TEST_F(Services, CommandLineOptionsAndVave) {
    app_->SetArguments("varnolt", {"-ip:1.2.3.4", "-key=a=b", "/empty=", "plain=1", "-VAVE=1"});
    ZRFapp::ParseCommandLine(app_->Arguments, app_->CmdInfo.get());
    const auto& options = app_->CmdInfo->options;
    EXPECT_EQ(options.size(), 3u);
    EXPECT_EQ(options.at("key"), "a=b");
    EXPECT_EQ(options.at("VAVE"), "1");
    EXPECT_EQ(options.at("empty"), "");
    EXPECT_EQ(app_->CmdInfo->Find("plain"), nullptr);
    EXPECT_EQ(app_->GetVaveSwitch(), 1);
    // A switch is a whole word; one that takes a value begins a word.
    EXPECT_TRUE(app_->HasSwitch("-ip:"));
    EXPECT_TRUE(app_->HasSwitch("-VAVE=1"));
    EXPECT_FALSE(app_->HasSwitch("-ip:1.2.3"));
    EXPECT_FALSE(app_->HasSwitch("-VAVE"));
    EXPECT_FALSE(app_->HasSwitch("ip:"));
}

class BootApp : public ZRFapp {
  public:
    ~BootApp() override { JoinBootThread(); }  // before the members its boot thread uses go
    void CreateParameters() override {
        parametersCreated = ZRFparm::Find("ZRF.AdminsLogoutTimer") != nullptr;
    }
    void BootThread() override {
        std::lock_guard lock(mutex);
        booted = true;
        cv.notify_all();
    }
    bool parametersCreated = false;
    bool booted = false;
    std::mutex mutex;
    std::condition_variable cv;
};

TEST_F(Services, StartApplicationMakesSettingsThenStartsTheBootThread) {
    BootApp app;
    app.StartApplication();
    {
        std::unique_lock lock(app.mutex);
        app.cv.wait(lock, [&] { return app.booted; });
    }
    EXPECT_TRUE(app.parametersCreated);
    EXPECT_EQ(app.AdminsLogoutTimer, 10);
    EXPECT_EQ(app.DisableXmlAuthentication, 1);
    EXPECT_EQ(app.DisableHttpAuthentication, 0);
    EXPECT_NE(ZRFparm::Find("ZRF.UZO204.PowerDownTimeout"), nullptr);
    EXPECT_NE(ZRFparm::Find("ZRF.DisableHTTPAuthentication"), nullptr);
}

TEST_F(Services, TheLogOutTimerFollowsItsSettingWhileTheSettingChanges) {
    // The setting is changed through a parameter bound to it (as set_parm changes it) while
    // another thread runs the log-out timer; each reading gives a log-out exactly when the
    // minutes then set ran out.
    ZRFparm setting("Test.AdminsLogoutTimer", 1, 10, 100, &app_->AdminsLogoutTimer, 0, "%.0lf");
    setting.SetValue(40);
    std::atomic<bool> stop{false};
    std::thread setter([&] {
        for (int i = 0; !stop.load(); ++i) setting.SetValue(i % 2 == 0 ? 30 : 40);
    });
    int wrong = 0;
    for (int i = 0; i < 2000; ++i) {
        app_->SetCurrentUser("admin", 3, false);
        // 20 minutes are within either setting, 50 beyond both.
        if (app_->ExpireLogin(app_->UserLoginTime + 20 * 60)) ++wrong;
        if (!app_->ExpireLogin(app_->UserLoginTime + 50 * 60)) ++wrong;
    }
    stop = true;
    setter.join();
    EXPECT_EQ(wrong, 0);
}

}  // namespace
